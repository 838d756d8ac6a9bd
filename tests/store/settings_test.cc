/*
 * Checks how LoadKobConfig builds a KobConfig from a settings file (YAML or JSON), then the
 * SHIFTPOST_KOB_* variables, then the built-in defaults. It also checks how CheckKobConfig and
 * LoadKobConfigFromEnvironment report on the result. Most tests are tables of cases run in one
 * loop under SCOPED_TRACE. Each case reads a file written into the fixture's temporary directory
 * and an environment made by FakeEnv, so only one test touches the real process environment. Error
 * and warning texts are compared in full and are also searched for kSecret, which sits next to
 * every fault, so any quoted value would show up.
 */
#include "store/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/files.h"

namespace shiftpost::store {
namespace {

namespace fs = std::filesystem;

// Never expected in any text the settings code produces.
constexpr char kSecret[] = "S3cr3tK3yValue0123456789abcdefXY";

// Returns a lookup that owns its own copy of the map, so it stays valid after the caller's map is
// gone. A name that is absent gives nullopt, which the loader treats as an unset variable.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Each test gets a fresh TempDir, which is removed with everything in it when the test ends.
class KobSettingsTest : public ::testing::Test {
 protected:
  // Writing the same name again replaces the old content, because WriteFile truncates by default.
  // The loops below rely on this when they reuse one file name.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ / name;
    testing::WriteFile(path, content);
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(KobSettingsTest, FileEnvironmentAndDefaults) {
  // unknown_key is there to show that an unrecognised key does not make loading fail. The
  // expectations leave it out.
  const std::string yaml = Write("kob.yaml",
                                 "bucket_name: logs-bucket-1234567890\n"
                                 "region: file-region\n"
                                 "secret_id: file-id\n"
                                 "secret_key: file-key\n"
                                 "internal: false\n"
                                 "endpoint: http://127.0.0.1:9000\n"
                                 "unknown_key: ignored\n");
  // The same loader accepts JSON. Its internal: true matches the default, so from_json below does
  // not set Internal.
  const std::string json = Write("kob.json",
                                 R"({"bucket_name": "json-bucket-1", "secret_id": "json-id",
                                     "secret_key": "json-key", "internal": true,
                                     "ca_file": "/etc/ca.pem", "public_domain": "pub.test",
                                     "store_domain": "store.test"})");
  // This file is never created, so cases that use it get ConfigFileFound false and only the
  // environment or the defaults apply.
  const std::string missing = dir_ / "missing.yaml";

  struct Case {
    std::string name;
    std::string path;
    std::map<std::string, std::string> env;
    KobConfig want;
  };
  // Fields that are not assigned keep the KobConfig defaults. For example, PublicDomain and CaFile
  // stay at their defaults, because the YAML file does not set them.
  KobConfig from_yaml;
  from_yaml.BucketName = "logs-bucket-1234567890";
  from_yaml.Region = "file-region";
  from_yaml.SecretId = "file-id";
  from_yaml.SecretKey = "file-key";
  from_yaml.Internal = false;
  from_yaml.Endpoint = "http://127.0.0.1:9000";

  KobConfig from_json;
  from_json.BucketName = "json-bucket-1";
  from_json.SecretId = "json-id";
  from_json.SecretKey = "json-key";
  from_json.CaFile = "/etc/ca.pem";
  from_json.PublicDomain = "pub.test";
  from_json.StoreDomain = "store.test";

  // Region is not set here, so the default region is expected. Internal is false only because the
  // variable gives "false".
  KobConfig env_only;  // defaults, apart from what the environment sets
  env_only.BucketName = "env-bucket-9";
  env_only.SecretId = "env-id";
  env_only.SecretKey = "env-key";
  env_only.Internal = false;

  // Worked layering: starting from the YAML values, the environment replaces SecretKey, Internal
  // ("TRUE", in any letter case) and Endpoint. REGION is "" and counts as unset, so Region stays
  // "file-region" from the file.
  KobConfig mixed = from_yaml;
  mixed.SecretKey = "env-key";
  mixed.Internal = true;
  mixed.Endpoint = "https://proxy.test";

  const std::vector<Case> cases = {
      {"yaml file only", yaml, {}, from_yaml},
      {"json file only", json, {}, from_json},
      {"environment only, no file",
       missing,
       {{"SHIFTPOST_KOB_BUCKET_NAME", "env-bucket-9"},
        {"SHIFTPOST_KOB_SECRET_ID", "env-id"},
        {"SHIFTPOST_KOB_SECRET_KEY", "env-key"},
        {"SHIFTPOST_KOB_INTERNAL", "false"}},
       env_only},
      {"environment over file; empty variables count as unset",
       yaml,
       {{"SHIFTPOST_KOB_SECRET_KEY", "env-key"},
        {"SHIFTPOST_KOB_INTERNAL", "TRUE"},
        {"SHIFTPOST_KOB_ENDPOINT", "https://proxy.test"},
        {"SHIFTPOST_KOB_REGION", ""}},
       mixed},
      {"nothing anywhere", missing, {}, KobConfig()},
  };
  // The fields are compared one by one, so a failure names the exact field that differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<KobConfig> got = LoadKobConfig(c.path, FakeEnv(c.env));
    ASSERT_TRUE(got.ok()) << got.err.message();
    const KobConfig& g = got.value;
    EXPECT_EQ(g.BucketName, c.want.BucketName);
    EXPECT_EQ(g.Region, c.want.Region);
    EXPECT_EQ(g.SecretId, c.want.SecretId);
    EXPECT_EQ(g.SecretKey, c.want.SecretKey);
    EXPECT_EQ(g.Internal, c.want.Internal);
    EXPECT_EQ(g.PublicDomain, c.want.PublicDomain);
    EXPECT_EQ(g.StoreDomain, c.want.StoreDomain);
    EXPECT_EQ(g.Endpoint, c.want.Endpoint);
    EXPECT_EQ(g.CaFile, c.want.CaFile);
    // ConfigPath records the path that was asked for, even when that file does not exist.
    EXPECT_EQ(g.ConfigPath, c.path);
    EXPECT_EQ(g.ConfigFileFound, c.path != missing);
  }
}

// An explicit '' in the file sets an empty Region. A key with no value, or with ~, leaves the
// default, as the unset case shows: Region is kDefaultRegion and Internal is true. An empty
// environment variable, by contrast, counts as unset.
TEST_F(KobSettingsTest, ExplicitEmptyTextKeepsItsValueButNoValueKeepsTheDefault) {
  Result<KobConfig> empty = LoadKobConfig(Write("empty.yaml", "region: ''\n"), FakeEnv({}));
  ASSERT_TRUE(empty.ok()) << empty.err.message();
  EXPECT_EQ(empty.value.Region, "");
  Result<KobConfig> unset = LoadKobConfig(Write("unset.yaml", "region:\ninternal: ~\n"), FakeEnv({}));
  ASSERT_TRUE(unset.ok()) << unset.err.message();
  EXPECT_EQ(unset.value.Region, kDefaultRegion);
  EXPECT_TRUE(unset.value.Internal);
}

// Every spelling goes through both the environment and the file. "False" and "ON" show that the
// words are matched without regard to letter case.
TEST_F(KobSettingsTest, FlagSpellings) {
  // clang-format off
  const std::vector<std::pair<std::string, bool>> cases = {
      {"false", false}, {"False", false}, {"0", false}, {"no", false}, {"off", false},
      {"true", true},   {"1", true},      {"yes", true}, {"ON", true},
  };
  // clang-format on
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // dir_/"none" is never created, so only the variable decides the value.
    Result<KobConfig> from_env = LoadKobConfig(dir_ / "none", FakeEnv({{"SHIFTPOST_KOB_INTERNAL", text}}));
    ASSERT_TRUE(from_env.ok());
    EXPECT_EQ(from_env.value.Internal, want);
    Result<KobConfig> from_file = LoadKobConfig(Write("flag.yaml", "internal: " + text + "\n"), FakeEnv({}));
    ASSERT_TRUE(from_file.ok());
    EXPECT_EQ(from_file.value.Internal, want);
  }
}

// Every failure names the file or variable at fault, and no failure text
// carries a value read from the settings: the secret sits next to each
// fault.
TEST_F(KobSettingsTest, BadSettingsFailWithoutQuotingValues) {
  // This line comes before the faulty line in each file, so the loader has already read the secret
  // when it fails.
  const std::string secret_line = std::string("secret_key: ") + kSecret + "\n";
  fs::create_directories(dir_ / "a-directory");
  struct Case {
    std::string name;
    std::string path;
    std::map<std::string, std::string> env;
    // When the expected text ends in ", ", only it is compared, as a prefix. Whatever follows
    // depends on the parser.
    std::string error;  // the whole text, or its start when it ends in ", "
  };
  const std::string broken = Write("broken.yaml", secret_line + "bucket_name: [unclosed\n");
  // \q is not a valid escape inside a double-quoted scalar, and the secret is in the same scalar.
  const std::string escape = Write("escape.yaml", "secret_key: \"" + std::string(kSecret) + "\\q\"\n");
  // The top level is a sequence, not a mapping.
  const std::string list = Write("list.yaml", "- " + std::string(kSecret) + "\n");
  // region gets a nested mapping where a single value is required.
  const std::string nested = Write("nested.yaml", secret_line + "region: {a: " + kSecret + "}\n");
  // The secret itself is given as the flag value, so an error that quoted the value would leak it.
  const std::string flag = Write("flag.yaml", secret_line + "internal: " + kSecret + "\n");
  // Reading a directory must fail with "not a regular file".
  const std::string dir = dir_ / "a-directory";
  // clang-format off
  const std::vector<Case> cases = {
      {"syntax", broken, {}, "failed to parse kob settings " + broken + ": not valid YAML or JSON at line 3, "},
      {"bad escape", escape, {}, "failed to parse kob settings " + escape + ": not valid YAML or JSON at line 1, "},
      {"not a mapping", list, {}, "failed to parse kob settings " + list + ": the document must map keys to values"},
      {"nested value", nested, {}, "failed to parse kob settings " + nested + ": region must be a single value"},
      {"bad flag in file", flag, {}, "failed to parse kob settings " + flag + ": internal must be true or false"},
      {"bad flag in environment", dir_ / "none", {{"SHIFTPOST_KOB_INTERNAL", kSecret}},
       "invalid kob setting SHIFTPOST_KOB_INTERNAL: must be true or false"},
      {"directory", dir, {}, "failed to read kob settings " + dir + ": read " + dir + ": not a regular file"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<KobConfig> got = LoadKobConfig(c.path, FakeEnv(c.env));
    // rfind(c.error, 0) == 0 checks that the message starts with the expected text.
    if (c.error.ends_with(", ")) {
      EXPECT_EQ(got.err.message().rfind(c.error, 0), 0u) << got.err.message();
    } else {
      EXPECT_EQ(got.err.message(), c.error);
    }
    // This check runs in every case, including the ones compared only by prefix.
    EXPECT_EQ(got.err.message().find(kSecret), std::string::npos);
  }
}

// CheckKobConfig runs on a config that loaded successfully. An empty message means the config is
// complete. The message lists the missing keys in the order bucket_name, secret_id, secret_key. It
// gives the file path and whether the file was found, and names the environment variables of the
// missing keys only.
TEST_F(KobSettingsTest, CheckNamesWhatIsMissingAndWhereSettingsComeFrom) {
  const std::string missing = dir_ / "kob.yaml";
  // The secret is present in this file, but neither check message may quote it.
  const std::string present = Write("present.yaml", std::string("secret_key: ") + kSecret + "\n");
  struct Case {
    std::string name;
    std::string path;
    std::map<std::string, std::string> env;
    std::string error;  // empty: complete
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"nothing at all", missing, {},
       "kob settings incomplete: missing bucket_name, secret_id, secret_key; set them in the "
       "settings file " + missing + " (not found; SHIFTPOST_KOB_CONFIG names another) or in the "
       "environment variables SHIFTPOST_KOB_BUCKET_NAME, SHIFTPOST_KOB_SECRET_ID, "
       "SHIFTPOST_KOB_SECRET_KEY"},
      {"only the secret", present, {},
       "kob settings incomplete: missing bucket_name, secret_id; set them in the settings file " +
           present + " (found; SHIFTPOST_KOB_CONFIG names another) or in the environment "
           "variables SHIFTPOST_KOB_BUCKET_NAME, SHIFTPOST_KOB_SECRET_ID"},
      {"secret missing", missing,
       {{"SHIFTPOST_KOB_BUCKET_NAME", "b-1"}, {"SHIFTPOST_KOB_SECRET_ID", "id"}},
       "kob settings incomplete: missing secret_key; set them in the settings file " + missing +
           " (not found; SHIFTPOST_KOB_CONFIG names another) or in the environment variables "
           "SHIFTPOST_KOB_SECRET_KEY"},
      {"complete", present,
       {{"SHIFTPOST_KOB_BUCKET_NAME", "b-1"}, {"SHIFTPOST_KOB_SECRET_ID", "id"}}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<KobConfig> got = LoadKobConfig(c.path, FakeEnv(c.env));
    ASSERT_TRUE(got.ok()) << got.err.message();
    Error err = CheckKobConfig(got.value);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.message().find(kSecret), std::string::npos);
  }
}

// This is the only test that uses the real process environment. SHIFTPOST_KOB_CONFIG chooses the
// file. The environment's secret_id replaces the file's value, and the key comes from the
// environment only.
TEST_F(KobSettingsTest, ProcessEnvironmentChoosesTheFile) {
  const std::string path = Write("chosen.yaml", "bucket_name: from-file-1\nsecret_id: file-id\n");
  setenv("SHIFTPOST_KOB_CONFIG", path.c_str(), 1);
  setenv("SHIFTPOST_KOB_SECRET_ID", "env-id", 1);
  setenv("SHIFTPOST_KOB_SECRET_KEY", kSecret, 1);
  Result<KobConfig> got = LoadKobConfigFromEnvironment();
  // Read once, the key leaves the environment.
  EXPECT_EQ(getenv("SHIFTPOST_KOB_SECRET_KEY"), nullptr);
  // These two are removed before the ASSERT below, so a failed load still leaves no variables for
  // later tests in the same binary.
  unsetenv("SHIFTPOST_KOB_CONFIG");
  unsetenv("SHIFTPOST_KOB_SECRET_ID");
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value.ConfigPath, path);
  EXPECT_EQ(got.value.BucketName, "from-file-1");
  EXPECT_EQ(got.value.SecretId, "env-id");
  EXPECT_EQ(got.value.SecretKey, kSecret);
}

// The flag is false only when neither source sets it. In case 2, "yes" in the environment
// overrides false in the file, so the expectation is i != 0.
TEST_F(KobSettingsTest, InsecureHttpOnlyWhenAskedFor) {
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
      {"", {}},
      {"allow_insecure_http: true\n", {}},
      {"allow_insecure_http: false\n", {{"SHIFTPOST_KOB_ALLOW_INSECURE_HTTP", "yes"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Result<KobConfig> got = LoadKobConfig(Write("insecure.yaml", cases[i].first), FakeEnv(cases[i].second));
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.AllowInsecureHttp, i != 0);
  }
}

// The file's mode and owner, as ssh checks a key: refused when another user
// could have written it, a warning when others can read the secret in it.
TEST_F(KobSettingsTest, FileThatOthersCouldWriteIsRefusedOneTheyCanReadWarns) {
  // Each case has a mode, an owner and content with or without secret_key. Group or world write
  // access, or an owner other than root or the effective user, is refused. Read access for others
  // only warns, and only when the file holds secret_key: 0644 without the key gives no warning.
  const std::string with_key = std::string("secret_key: ") + kSecret + "\n";
  struct Case {
    std::string content;
    mode_t mode;
    uid_t owner;
    std::string error;    // "" when accepted
    std::string warning;  // "" when none
  } cases[] = {
      {with_key, 0600, 0, "", ""},
      {with_key, 0644, 0, "", "(mode 0644)"},
      {"region: r-1\n", 0644, 0, "", ""},
      {with_key, 0620, 0, "mode 0620 lets group or others write it; make it 0600", ""},
      {"region: r-1\n", 0666, 0, "mode 0666 lets group or others write it; make it 0600", ""},
      {with_key, 0600, 65534, "owned by uid 65534, neither root nor the effective user (uid 0)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
    std::string path = Write("mode.yaml", c.content);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // Changing a file's owner to another uid needs root privilege. The expected "(uid 0)" text
    // also assumes the test runs as root.
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    Result<KobConfig> got = LoadKobConfig(path, FakeEnv({}));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.err.message();
      if (c.warning.empty()) {
        EXPECT_TRUE(got.value.Warnings.empty());
      } else {
        ASSERT_EQ(got.value.Warnings.size(), 1u);
        EXPECT_EQ(got.value.Warnings[0], "warning: kob settings " + path +
                                             " hold secret_key and are readable by group or others " + c.warning +
                                             "; make the file 0600");
      }
    } else {
      EXPECT_EQ(got.err.message(), "failed to read kob settings " + path + ": " + c.error);
    }
    EXPECT_EQ(got.err.message().find(kSecret), std::string::npos);
    // The file is removed so that the next Write makes a new file. Truncating an existing file
    // would keep the previous case's mode and owner.
    fs::remove(path);
  }
}

// Unknown keys are reported in file order, by name only. Their values, such as "typo-value-1",
// never appear.
TEST_F(KobSettingsTest, UnknownKeysAreNamedWithTheirFileAndNeverAValue) {
  std::string path = Write("typo.yaml",
                           "bucketname: typo-value-1\nbucket_name: b-1\nsecret_key: s3cr3t\n"
                           "other: x\n");
  // Mode 0600 stops a readability warning from joining Warnings, so only the two unknown-key
  // warnings are expected.
  chmod(path.c_str(), 0600);
  Result<KobConfig> got = LoadKobConfig(path, FakeEnv({}));
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value.UnknownKeys, (std::vector<std::string>{"bucketname", "other"}));
  EXPECT_EQ(got.value.FileKeys, (std::vector<std::string>{"bucket_name", "secret_key"}));
  EXPECT_EQ(got.value.ConfigFileMode, 0600u);
  EXPECT_EQ(got.value.Warnings,
            (std::vector<std::string>{"warning: kob settings " + path + ": unknown key \"bucketname\" is ignored",
                                      "warning: kob settings " + path + ": unknown key \"other\" is ignored"}));
}

}  // namespace
}  // namespace shiftpost::store
