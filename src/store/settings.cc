#include "store/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace shiftpost {
namespace {

// A settings file is a handful of lines; anything far larger is a mistake.
constexpr size_t kMaxSettingsBytes = 1 << 20;

// One settings key and the field it fills: a text or the one flag.
struct Key {
  const char* name;
  std::string KobConfig::*text;
  bool KobConfig::*flag;
};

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
};

std::string EnvName(std::string_view key) {
  std::string name = kKobEnvPrefix;
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::optional<bool> ParseFlag(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

Result<std::string> ReadSettingsFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Error::FromErrno("open", path, errno)};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return {"", Error::FromErrno("stat", path, err)};
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return {"", Error::Format("read {}: not a regular file", path)};
  }
  std::string text;
  char buf[8192];
  while (text.size() <= kMaxSettingsBytes) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return {"", Error::FromErrno("read", path, err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (text.size() > kMaxSettingsBytes) {
    return {"", Error::Format("read {}: larger than {} bytes", path, kMaxSettingsBytes)};
  }
  return {std::move(text), Error()};
}

// Applies the keys present in the document. Parser messages are not passed
// on: some of them quote the text around the fault, which may be a secret.
Error ApplyDocument(const std::string& path, const std::string& text, KobConfig* config) {
  auto fail = [&](const std::string& why) {
    return Error::Format("failed to parse kob settings {}: {}", path, why);
  };
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsDefined() || root.IsNull()) return Error();
    if (!root.IsMap()) return fail("the document must map keys to values");
    for (const Key& key : kKeys) {
      const YAML::Node value = root[key.name];
      if (!value.IsDefined() || value.IsNull()) continue;
      if (!value.IsScalar()) return fail(fmt::format("{} must be a single value", key.name));
      if (!Assign(key, value.Scalar(), config)) {
        return fail(fmt::format("{} must be true or false", key.name));
      }
    }
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("not valid YAML or JSON at line {}, column {}", e.mark.line + 1,
                            e.mark.column + 1));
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

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<KobConfig> LoadKobConfig(const std::string& path, const EnvLookup& env) {
  KobConfig config;
  config.ConfigPath = path;
  Result<std::string> text = ReadSettingsFile(path);
  if (text.ok()) {
    config.ConfigFileFound = true;
    if (Error e = ApplyDocument(path, text.value, &config); !e.ok()) return {{}, e};
  } else if (!text.err.IsNotExist()) {
    return {{}, Error::Wrap(fmt::format("failed to read kob settings {}: {}", path, text.err),
                            text.err)};
  }
  if (Error e = ApplyEnvironment(env, &config); !e.ok()) return {{}, e};
  return {std::move(config), Error()};
}

Result<KobConfig> LoadKobConfigFromEnvironment() {
  EnvLookup env = ProcessEnv();
  std::optional<std::string> path = env(kKobConfigEnv);
  return LoadKobConfig(path && !path->empty() ? *path : kDefaultKobConfigPath, env);
}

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
      fmt::join(keys, ", "), config.ConfigPath, config.ConfigFileFound ? "found" : "not found",
      kKobConfigEnv, fmt::join(vars, ", "));
}

}  // namespace shiftpost
