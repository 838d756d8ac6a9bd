#include "store/settings.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/quote.h"
#include "common/read_file.h"
#include "common/strings.h"

namespace shiftpost::store {
namespace {

// A settings file is a handful of lines; anything far larger is a mistake.
constexpr int64_t kMaxSettingsBytes = 1 << 20;

// One settings key and the field it fills: a text or the one flag.
struct Key {
  const char* name;
  std::string KobConfig::*text;
  bool KobConfig::*flag;
};

// clang-format off
constexpr Key kKeys[] = {
    {"bucket_name", &KobConfig::BucketName, nullptr},
    {"region", &KobConfig::Region, nullptr},
    {"secret_id", &KobConfig::SecretId, nullptr},
    {"secret_key", &KobConfig::SecretKey, nullptr},
    {"internal", nullptr, &KobConfig::Internal},
    {"public_domain", &KobConfig::PublicDomain, nullptr},
    {"store_domain", &KobConfig::StoreDomain, nullptr},
    {"endpoint", &KobConfig::Endpoint, nullptr},
    {"ca_file", &KobConfig::CaFile, nullptr},
    {"allow_insecure_http", nullptr, &KobConfig::AllowInsecureHttp},
};
// clang-format on

std::string EnvName(std::string_view key) {
  std::string name = kKobEnvPrefix;
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::optional<bool> ParseFlag(std::string_view text) {
  std::string lower = Lower(text);
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

// Stores `value` into the field of `key`; false when a flag does not parse.
// The value itself never goes into a message: it may be the secret.
bool Assign(const Key& key, const std::string& value, KobConfig* config) {
  if (key.text != nullptr) {
    config->*key.text = value;
    return true;
  }
  std::optional<bool> flag = ParseFlag(value);
  if (!flag) return false;
  config->*key.flag = *flag;
  return true;
}

// The settings file may hold the secret key, and what it names decides
// where signed requests go: like an ssh key, a file that another user could
// have written (writable by group or other, or owned by someone other than
// root or this process's user) is not trusted.
Error CheckSettingsOwnership(const struct stat& st) {
  uid_t euid = geteuid();
  if (st.st_uid != 0 && st.st_uid != euid) {
    return Error::Format("owned by uid {}, neither root nor the effective user (uid {})", st.st_uid, euid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::Format("mode {:04o} lets group or others write it; make it 0600", st.st_mode & 07777);
  }
  return Error();
}

struct SettingsFile {
  std::string text;
  mode_t mode = 0;
};

Result<SettingsFile> ReadSettingsFile(const std::string& path) {
  SettingsFile file;
  ReadFileOptions options;
  options.open_flags = O_NONBLOCK;
  options.regular_only = true;
  options.check = [&file](const struct stat& st) {
    file.mode = st.st_mode & 07777;
    return CheckSettingsOwnership(st);
  };
  options.max_bytes = kMaxSettingsBytes;
  Result<std::string> text = ReadWholeFile(path, options);
  if (!text.ok()) return {{}, text.err};
  file.text = std::move(text.value);
  return {std::move(file), Error()};
}

bool IsKnownKey(std::string_view name) {
  for (const Key& key : kKeys) {
    if (name == key.name) return true;
  }
  return false;
}

// A misspelt key ("bucketname") would otherwise be ignored without a word,
// and the run fail later for want of the value it meant to give.
void NoteUnknownKeys(const std::string& path, const YAML::Node& root, KobConfig* config) {
  for (const auto& entry : root) {
    if (!entry.first.IsScalar() || IsKnownKey(entry.first.Scalar())) continue;
    config->UnknownKeys.push_back(entry.first.Scalar());
    config->Warnings.push_back(
        fmt::format("warning: kob settings {}: unknown key {} is ignored", path, Quote(entry.first.Scalar())));
  }
}

// Applies the keys present in the document. Parser messages are not passed
// on: some of them quote the text around the fault, which may be a secret.
Error ApplyDocument(const std::string& path, const std::string& text, KobConfig* config) {
  auto fail = [&](const std::string& why) { return Error::Format("failed to parse kob settings {}: {}", path, why); };
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsDefined() || root.IsNull()) return Error();
    if (!root.IsMap()) return fail("the document must map keys to values");
    NoteUnknownKeys(path, root, config);
    for (const Key& key : kKeys) {
      const YAML::Node value = root[key.name];
      if (!value.IsDefined() || value.IsNull()) continue;
      config->FileKeys.push_back(key.name);
      if (!value.IsScalar()) return fail(fmt::format("{} must be a single value", key.name));
      if (!Assign(key, value.Scalar(), config)) {
        return fail(fmt::format("{} must be true or false", key.name));
      }
    }
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("not valid YAML or JSON at line {}, column {}", e.mark.line + 1, e.mark.column + 1));
  }
  return Error();
}

Error ApplyEnvironment(const EnvLookup& env, KobConfig* config) {
  for (const Key& key : kKeys) {
    std::string name = EnvName(key.name);
    std::optional<std::string> value = env(name);
    if (!value || value->empty()) continue;
    if (!Assign(key, *value, config)) {
      return Error::Format("invalid kob setting {}: must be true or false", name);
    }
  }
  return Error();
}

}  // namespace

Result<KobConfig> LoadKobConfig(const std::string& path, const EnvLookup& env) {
  KobConfig config;
  config.ConfigPath = path;
  Result<SettingsFile> file = ReadSettingsFile(path);
  if (file.ok()) {
    config.ConfigFileFound = true;
    config.ConfigFileMode = file.value.mode;
    if (Error e = ApplyDocument(path, file.value.text, &config); !e.ok()) return e;
    if (!config.SecretKey.empty() && (file.value.mode & (S_IRGRP | S_IROTH)) != 0) {
      config.Warnings.push_back(
          fmt::format("warning: kob settings {} hold secret_key and are readable by group or others (mode {:04o}); "
                      "make the file 0600",
                      path, file.value.mode));
    }
  } else if (!file.err.IsNotExist()) {
    return Error::Wrap(fmt::format("failed to read kob settings {}: {}", path, file.err), file.err);
  }
  if (Error e = ApplyEnvironment(env, &config); !e.ok()) return e;
  return config;
}

Result<KobConfig> LoadKobConfigFrom(const EnvLookup& env) {
  std::optional<std::string> path = env(kKobConfigEnv);
  return LoadKobConfig(path && !path->empty() ? *path : kDefaultKobConfigPath, env);
}

Result<KobConfig> LoadKobConfigFromEnvironment() {
  Result<KobConfig> config = LoadKobConfigFrom(ProcessEnv());
  DropSecretKeyFromEnvironment();
  return config;
}

void DropSecretKeyFromEnvironment() {
  const std::string name = EnvName("secret_key");
  // The text sits in memory that outlives unsetenv (for the environment the
  // process started with, the block /proc/<pid>/environ shows): wipe it in
  // place first.
  if (char* value = std::getenv(name.c_str())) explicit_bzero(value, std::strlen(value));
  unsetenv(name.c_str());
}

std::vector<std::string> KobConfigKeys() {
  std::vector<std::string> names;
  for (const Key& key : kKeys) names.push_back(key.name);
  return names;
}

std::string KobEnvName(std::string_view key) { return EnvName(key); }

void KeepSecretsOutOfDumps() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

Error CheckKobConfig(const KobConfig& config) {
  std::vector<std::string> keys;
  if (config.BucketName.empty()) keys.push_back("bucket_name");
  if (config.SecretId.empty()) keys.push_back("secret_id");
  if (config.SecretKey.empty()) keys.push_back("secret_key");
  if (keys.empty()) return Error();
  std::vector<std::string> vars;
  for (const std::string& key : keys) vars.push_back(EnvName(key));
  return Error::Format(
      "kob settings incomplete: missing {}; set them in the settings file {} ({}; {} names "
      "another) or in the environment variables {}",
      fmt::join(keys, ", "), config.ConfigPath, config.ConfigFileFound ? "found" : "not found", kKobConfigEnv,
      fmt::join(vars, ", "));
}

}  // namespace shiftpost::store
