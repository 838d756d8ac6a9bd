/*
 * Runs a fixed series of read-only diagnostics and records each as a CheckItem: an ok flag, a
 * one-line detail and a JSON facts object. RunCheck reads the settings once into a Settings value
 * that the settings, bucket URL, CA bundle and store items all share. BucketUrlItem fills an
 * optional URL that CaBundleItem and StoreItem then read, so it must run before them. The agent,
 * host and debug-log items stand alone and probe files with open, fstat, lstat and access,
 * creating nothing that outlives the call. The finished list is rendered by CheckText or
 * CheckJson, and RunCheck answers false if any item failed.
 */
#include "cli/check.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "agent/identity.h"
#include "agent/ipc/vardin_ipc.h"
#include "common/paths.h"
#include "common/quote.h"
#include "common/strings.h"
#include "kob/object_part.h"
#include "store/kob_client.h"
#include "store/settings.h"

namespace shiftpost::cli {
namespace {

// The agent region is looked for at this directory joined with the agent's shm name.
constexpr char kShmDir[] = "/dev/shm";
// The file --debug would write in the debug-log folder; it is checked only when that folder
// already exists.
constexpr char kDebugLogName[] = "shiftpost.log";

// Ok and Fail leave facts as an empty object; each item fills its facts after building the item.
CheckItem Ok(std::string name, std::string detail) { return {std::move(name), true, std::move(detail)}; }
CheckItem Fail(std::string name, std::string detail) { return {std::move(name), false, std::move(detail)}; }

// Keeps the permission and setuid/setgid/sticky bits and drops the file-type bits. For example,
// st_mode 0100640 of a regular file prints as "0640".
std::string Mode(unsigned mode) { return fmt::format("{:04o}", mode & 07777); }

// ---- settings -----------------------------------------------------------

// What the settings items need, read once.
struct Settings {
  // The settings path named by the environment variable, or the default; it is shown in messages
  // even when the file does not exist.
  std::string path;
  // Every settings-based item first tests ok() on this and fails with the load error, or "settings
  // not read", when loading failed.
  Result<store::KobConfig> config;
  // Keys whose environment variable was set before the loader removed the
  // secret key's.
  std::vector<std::string> env_keys;
};

// The environment is scanned before LoadKobConfigFromEnvironment is called, because the loader
// removes the secret key's variable. Reversing the order would lose the secret key's environment
// origin.
Settings ReadSettings() {
  Settings s;
  EnvLookup env = ProcessEnv();
  for (const std::string& key : store::KobConfigKeys()) {
    std::optional<std::string> v = env(store::KobEnvName(key));
    // An empty variable does not count as coming from the environment.
    if (v && !v->empty()) s.env_keys.push_back(key);
  }
  std::optional<std::string> path = env(store::kKobConfigEnv);
  s.path = path && !path->empty() ? *path : store::kDefaultKobConfigPath;
  s.config = store::LoadKobConfigFromEnvironment();
  return s;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A missing file is still ok, since values can come from the environment alone. A file that holds
// secret_key fails when group or others can read it: mode 0640 has S_IRGRP and fails, while 0600
// passes. The detail and facts found so far are kept.
CheckItem SettingsFileItem(const Settings& s) {
  const char* name = "settings file";
  if (!s.config.ok()) return Fail(name, s.config.err.message());
  const store::KobConfig& c = s.config.value;
  if (!c.ConfigFileFound) {
    CheckItem item = Ok(name, fmt::format("{} not found; values from the environment only", s.path));
    item.facts = {{"path", s.path}, {"found", false}};
    return item;
  }
  CheckItem item = Ok(name, fmt::format("{}, mode {}", s.path, Mode(c.ConfigFileMode)));
  item.facts = {{"path", s.path}, {"found", true}, {"mode", Mode(c.ConfigFileMode)}};
  if (Contains(c.FileKeys, "secret_key") && (c.ConfigFileMode & (S_IRGRP | S_IROTH)) != 0) {
    item.ok = false;
    item.detail += "; it holds secret_key and group or others can read it: make it 0600";
  }
  return item;
}

// For each known key the environment is named as the source ahead of the file when both set it.
// Keys set in neither place are left out of the detail and the facts. The item fails when
// CheckKobConfig reports a problem, and the list of present keys stays in front of that message.
CheckItem SettingsKeysItem(const Settings& s) {
  const char* name = "settings keys";
  if (!s.config.ok()) return Fail(name, "settings not read");
  const store::KobConfig& c = s.config.value;
  std::vector<std::string> parts;
  nlohmann::json sources = nlohmann::json::object();
  for (const std::string& key : store::KobConfigKeys()) {
    const char* from = Contains(s.env_keys, key) ? "environment" : Contains(c.FileKeys, key) ? "file" : nullptr;
    if (from == nullptr) continue;
    parts.push_back(fmt::format("{} ({})", key, from));
    sources[key] = from;
  }
  std::string present = parts.empty() ? "no key set" : fmt::format("{}", fmt::join(parts, ", "));
  CheckItem item = Ok(name, present);
  // The facts are set after this possible replacement, so a failed item still carries its sources.
  if (Error missing = store::CheckKobConfig(c); !missing.ok()) item = Fail(name, present + "; " + missing.message());
  item.facts = {{"sources", sources}};
  return item;
}

// Unknown keys have no effect on a run, but any of them fails this item so that a misspelt key
// shows up.
CheckItem UnknownKeysItem(const Settings& s) {
  const char* name = "unknown keys";
  if (!s.config.ok()) return Fail(name, "settings not read");
  const std::vector<std::string>& unknown = s.config.value.UnknownKeys;
  CheckItem item = unknown.empty()
                       ? Ok(name, "none")
                       : Fail(name, fmt::format("{} in {} (ignored; misspelt?)", fmt::join(unknown, ", "), s.path));
  item.facts = {{"keys", unknown}};
  return item;
}

// This item is always ok; it only reports values. Only secret_key and the two flags print
// unquoted, and every other value goes through Quote so that an empty value stays visible. The
// secret_key fact holds only the placeholder text.
CheckItem SettingsValuesItem(const Settings& s) {
  const char* name = "settings values";
  if (!s.config.ok()) return Fail(name, "settings not read");
  const store::KobConfig& c = s.config.value;
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // The secret key shows only as set or not set: not its length, not a
  // single character.
  // clang-format off
  std::vector<std::pair<std::string, std::string>> values = {
      {"bucket_name", c.BucketName},      {"region", c.Region},
      {"secret_id", c.SecretId},          {"secret_key", c.SecretKey.empty() ? "(not set)" : "(set, hidden)"},
      {"internal", flag(c.Internal)},     {"public_domain", c.PublicDomain},
      {"store_domain", c.StoreDomain},    {"endpoint", c.Endpoint},
      {"ca_file", c.CaFile},              {"allow_insecure_http", flag(c.AllowInsecureHttp)},
  };
  // clang-format on
  std::vector<std::string> parts;
  nlohmann::json facts = nlohmann::json::object();
  for (const auto& [key, value] : values) {
    bool plain = key == "secret_key" || key == "internal" || key == "allow_insecure_http";
    parts.push_back(fmt::format("{}={}", key, plain ? value : Quote(value)));
    facts[key] = value;
  }
  CheckItem item = Ok(name, fmt::format("{}", fmt::join(parts, " ")));
  item.facts = facts;
  return item;
}

// ---- store --------------------------------------------------------------

CheckItem BucketUrlItem(const Settings& s, std::optional<kob::Url>* url) {
  // On any failure the url out-parameter is left untouched, so the later items see nullopt. A
  // successful result whose optional is empty is also a failure.
  const char* name = "bucket URL";
  if (!s.config.ok()) return Fail(name, "settings not read");
  Result<std::optional<kob::Url>> r = store::KobBucketURL(s.config.value);
  if (!r.ok()) return Fail(name, r.err.message());
  if (!r.value) return Fail(name, "no URL can be formed from bucket_name and region");
  *url = r.value;
  CheckItem item = Ok(name, r.value->String());
  item.facts = {{"url", r.value->String()}};
  return item;
}

// O_NONBLOCK keeps open from blocking when the path is a FIFO. A path that opens but is not a
// regular file, such as a directory, gives "not a regular file", and so does a failed fstat.
Error ReadableFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular ? Error() : Error::Format("{}: not a regular file", path);
}

// The cases are tried in order: an http endpoint needs no bundle; a configured ca_file is reported
// with its origin; otherwise curl's compiled-in default path is used; and with none of these the
// built-in store is ok without any path. An unknown URL still goes on to the checks.
CheckItem CaBundleItem(const Settings& s, const std::optional<kob::Url>& url) {
  const char* name = "CA bundle";
  if (!s.config.ok()) return Fail(name, "settings not read");
  if (url && url->scheme() == "http") return Ok(name, "not used: the endpoint is http");
  std::string path = s.config.value.CaFile;
  std::string from = Contains(s.env_keys, "ca_file") ? "SHIFTPOST_KOB_CA_FILE" : "ca_file in the settings file";
  if (path.empty()) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    path = info->cainfo != nullptr ? info->cainfo : "";
    from = "the system's";
    if (path.empty()) return Ok(name, "the TLS library's built-in trust store");
  }
  CheckItem item = Ok(name, fmt::format("{} ({})", path, from));
  item.facts = {{"path", path}, {"from", from}};
  // A failure keeps the facts, but the detail is replaced by the path, its origin and the error.
  if (Error e = ReadableFile(path); !e.ok()) {
    item.ok = false;
    item.detail = fmt::format("{} ({}): {}", path, from, e);
  }
  return item;
}

// Makes one real signed request. MaxUploads = 1 keeps the listing small, and any error from it
// fails the item. The status is the response's status text, or empty when there is no response.
CheckItem StoreItem(const Settings& s, const std::optional<kob::Url>& url) {
  const char* name = "store";
  if (!s.config.ok() || !url) return Fail(name, "not tried: no usable settings");
  Result<std::unique_ptr<store::KobClient>> client = store::NewKobClient(s.config.value);
  if (!client.ok()) return Fail(name, "not tried: " + client.err.message());
  kob::ObjectListUploadsOptions opt;
  opt.MaxUploads = 1;
  kob::PartCall<kob::ObjectListUploadsResult> r =
      kob::ListUploads(client.value->client()->Object, kob::Context::Background(), &opt);
  if (!r.err.ok()) return Fail(name, r.err.message());
  std::string status = r.resp != nullptr ? r.resp->Status() : "";
  CheckItem item = Ok(name, fmt::format("reachable, credentials accepted (listing unfinished uploads: {})", status));
  item.facts = {{"status", status}};
  return item;
}

// ---- agent --------------------------------------------------------------

nlohmann::json ObjectFacts(const std::string& path, const struct stat& st) {
  // Shared by the semaphore and region items, so their JSON facts have the same fields.
  return {{"path", path}, {"owner_uid", st.st_uid}, {"mode", Mode(st.st_mode)}, {"size", st.st_size}};
}

// lstat judges a symlink itself and not its target. A missing object fails with a hint that the
// agent may not be running.
CheckItem AgentSemaphoreItem() {
  const char* name = "agent semaphore";
  std::string path = agent::SemaphoreFilePath(agent::kVardinSemName);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return Fail(name, fmt::format("{} (is the host agent running?)", Error::FromErrno("stat", path, errno)));
  }
  std::string facts = fmt::format("{}: owner uid {}, mode {}, {} bytes", path, st.st_uid, Mode(st.st_mode), st.st_size);
  CheckItem item = Ok(name, facts);
  item.facts = ObjectFacts(path, st);
  // The writer's own rule, so check passes exactly what a run accepts.
  std::string bad = agent::AgentObjectProblem(st, agent::AgentObject::kSemaphoreFile);
  // The replacement item keeps the facts already gathered.
  if (!bad.empty()) item = {name, false, facts + ": " + bad, item.facts};
  return item;
}

// Reads the first four bytes as an int32 used-size word with pread at offset 0, and only from a
// regular file. The problems are tested in order: AgentObjectProblem, an unreadable word, then the
// range 4..kVardinShmSize. The first problem found is the one reported.
CheckItem AgentRegionItem() {
  const char* name = "agent region";
  std::string path = JoinPath(kShmDir, agent::kVardinShmName);
  // Read-only, without following a link or waiting on a FIFO: this only
  // looks.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return Fail(name, fmt::format("{} (is the host agent running?)", Error::FromErrno("open", path, errno)));
  }
  struct stat st;
  // -1 is below 4, so a word that was never read cannot pass the range test.
  int32_t used = -1;
  bool stat_ok = fstat(fd, &st) == 0;
  bool read_ok = stat_ok && S_ISREG(st.st_mode) && pread(fd, &used, sizeof used, 0) == sizeof used;
  close(fd);
  if (!stat_ok) return Fail(name, Error::FromErrno("stat", path, errno).message());
  std::string facts = fmt::format("{}: owner uid {}, mode {}, {} bytes", path, st.st_uid, Mode(st.st_mode), st.st_size);
  CheckItem item = Ok(name, facts);
  item.facts = ObjectFacts(path, st);
  std::string bad = agent::AgentObjectProblem(st, agent::AgentObject::kRegion);
  if (bad.empty() && !read_ok) bad = "the used-size word cannot be read";
  if (bad.empty() && (used < 4 || used > agent::kVardinShmSize)) {
    bad = fmt::format("used-size word {} is outside 4..{}", used, agent::kVardinShmSize);
  }
  // The word is shown whenever it was read, even when it is out of range, so the failure text
  // carries the bad value.
  if (read_ok) {
    item.facts["used_size"] = used;
    item.detail = facts + fmt::format(", used-size word {}", used);
  }
  if (!bad.empty()) item = {name, false, item.detail + ": " + bad, item.facts};
  return item;
}

// ---- host ---------------------------------------------------------------

// The firmware's serial number as a run sends it: the file's text without
// surrounding blanks; empty when it cannot be read.
std::string ReadSerial(const std::string& path) {
  // A single read of at most 256 bytes is made, so longer content is cut off. A file that cannot
  // be opened or read gives "".
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  // A read error (-1) becomes an empty view instead of a negative length.
  return std::string(Trim(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
}

// The address a run would send, found the way a run finds it but without
// writing the cache.
CheckItem HostIdentityItem() {
  // The sources are tried in order: a fresh cache entry, the route list, the TCP table, then the
  // interface list. The cache counts only when its age is between 0 and kIpCacheLifetime. For
  // example, now 1000 and timestamp 900 give age 100, which is accepted with a lifetime of 300. A
  // timestamp in the future gives a negative age, and an overflowing subtraction is also rejected.
  const char* name = "host identity";
  agent::IdentityPaths paths;
  std::string ip, from;
  agent::CachedIp cached = agent::getIpFromCache(paths.cache_file);
  int64_t age = 0;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (cached.err.ok() && !__builtin_sub_overflow(now, cached.timestamp, &age) && age >= 0 &&
      age <= agent::kIpCacheLifetime) {
    ip = cached.ip;
    from = "the cache " + paths.cache_file;
  } else if (Result<std::string> r = agent::getIpByRouteList(); r.ok()) {
    ip = r.value;
    from = "the route through eth1 or bond1";
  } else if (Result<std::string> t = agent::getIpFromTcp(paths.tcp_table); t.ok()) {
    ip = t.value;
    from = fmt::format("a TCP connection to port {}", agent::kAgentServerPort);
  } else {
    // The last resort may return an empty address, and then the item fails.
    ip = agent::getIpByInterface();
    from = "the interface list";
  }
  // A missing serial is shown as "(none)" but does not fail the item.
  std::string serial = ReadSerial(paths.serial_file);
  std::string detail = fmt::format("address {} (from {}), serial {}", ip.empty() ? "(none)" : ip, from,
                                   serial.empty() ? "(none)" : Quote(serial));
  CheckItem item = ip.empty() ? Fail(name, detail + ": no address found") : Ok(name, detail);
  item.facts = {{"address", ip}, {"from", from}, {"serial", serial}};
  return item;
}

// ---- debug log ----------------------------------------------------------

// Whether a file can be made in `dir`: one without a name, gone at close.
// Where the file system has no such files, the permission check stands in.
Error TryWrite(const std::string& dir) {
  // O_TMPFILE makes an unnamed file that disappears at close. EOPNOTSUPP, EISDIR and EINVAL mean
  // such files are not available, so access(W_OK|X_OK) decides instead. Other errors, such as
  // EACCES or EROFS, are reported directly.
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return Error();
  }
  int err = errno;
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return Error::FromErrno("create a file in", dir, err);
  if (access(dir.c_str(), W_OK | X_OK) != 0) return Error::FromErrno("access", dir, errno);
  return Error();
}

// Walks up with DirName until stat succeeds or "/" or empty is reached. For example, if
// /var/log/upgrade-lumo is missing but /var/log exists, /var/log is tested for writing and the
// detail says the folder would be made there. A nearest existing entry that is not a directory
// fails.
CheckItem DebugLogItem(const std::string& dir) {
  const char* name = "debug log folder";
  struct stat st;
  std::string existing = dir;
  // A missing folder is made (with its parents) by --debug: the nearest
  // folder that exists must take it.
  while (stat(existing.c_str(), &st) != 0 && existing != "/" && !existing.empty()) existing = DirName(existing);
  if (!S_ISDIR(st.st_mode)) return Fail(name, fmt::format("{}: {} is not a directory", dir, existing));
  if (Error e = TryWrite(existing); !e.ok()) return Fail(name, fmt::format("{}: {}", dir, e));
  std::string log = JoinPath(dir, kDebugLogName);
  // The log file is looked at only when the folder exists. lstat makes a symlink or directory
  // named shiftpost.log fail as not a regular file.
  if (existing == dir && lstat(log.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(name, fmt::format("{}: not a regular file", log));
  }
  CheckItem item = existing == dir ? Ok(name, dir + " writable")
                                   : Ok(name, fmt::format("{} missing; would be made in {}, writable", dir, existing));
  item.facts = {{"path", dir}, {"exists", existing == dir}};
  return item;
}

}  // namespace

// The status is left-justified in four columns. The summary names the failed items in list order,
// for example "check: 2 of 11 items FAIL (store, agent region)".
std::string CheckText(const std::vector<CheckItem>& items) {
  std::string out;
  std::vector<std::string> failed;
  for (const CheckItem& item : items) {
    out += fmt::format("{:<4} {}: {}\n", item.ok ? "ok" : "FAIL", item.name, item.detail);
    if (!item.ok) failed.push_back(item.name);
  }
  if (failed.empty()) {
    out += fmt::format("check: all {} items ok\n", items.size());
  } else {
    out += fmt::format("check: {} of {} items FAIL ({})\n", failed.size(), items.size(), fmt::join(failed, ", "));
  }
  return out;
}

// facts is left out of an entry when it is an empty object. The top level gives ok, the failed
// count and the total.
nlohmann::json CheckJson(const std::vector<CheckItem>& items) {
  nlohmann::json list = nlohmann::json::array();
  size_t failed = 0;
  for (const CheckItem& item : items) {
    nlohmann::json one = {{"item", item.name}, {"ok", item.ok}, {"detail", item.detail}};
    if (!item.facts.empty()) one["facts"] = item.facts;
    list.push_back(std::move(one));
    if (!item.ok) ++failed;
  }
  return {{"ok", failed == 0}, {"failed", failed}, {"total", items.size()}, {"items", std::move(list)}};
}

bool RunCheck(const CheckOptions& opts, FILE* out) {
  // The settings may hold the secret key: no core file may keep it.
  store::KeepSecretsOutOfDumps();
  Settings settings = ReadSettings();
  std::optional<kob::Url> url;
  std::vector<CheckItem> items;
  items.push_back(SettingsFileItem(settings));
  items.push_back(SettingsKeysItem(settings));
  items.push_back(UnknownKeysItem(settings));
  items.push_back(SettingsValuesItem(settings));
  // Must come before the CA bundle and store items, because it fills url for them.
  items.push_back(BucketUrlItem(settings, &url));
  items.push_back(CaBundleItem(settings, url));
  items.push_back(StoreItem(settings, url));
  items.push_back(AgentSemaphoreItem());
  items.push_back(AgentRegionItem());
  items.push_back(HostIdentityItem());
  items.push_back(DebugLogItem(opts.debug_log_path));
  // The JSON object is dumped compactly on one line and followed by a newline.
  std::string text = opts.json ? CheckJson(items).dump() + "\n" : CheckText(items);
  std::fputs(text.c_str(), out);
  std::fflush(out);
  // The verdict is taken only after printing, so a failed item never cuts the report short.
  for (const CheckItem& item : items) {
    if (!item.ok) return false;
  }
  return true;
}

}  // namespace shiftpost::cli
