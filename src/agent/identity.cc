#include "agent/identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/paths.h"
#include "common/read_file.h"
#include "common/strings.h"

namespace shiftpost::agent {

namespace {

// The cache holds one short record; anything much longer is not one.
constexpr int64_t kMaxCacheRecord = 4096;

// Reads the cache record without following a link at the name and without
// waiting on a FIFO: only a regular file of at most kMaxCacheRecord bytes is
// read.
bool ReadCacheRecord(const std::string& path, std::string* out) {
  ReadFileOptions options;
  options.open_flags = O_NOFOLLOW | O_NONBLOCK;
  options.regular_only = true;
  options.max_bytes = kMaxCacheRecord;
  Result<std::string> record = ReadWholeFile(path, options);
  if (!record.ok()) return false;
  *out = std::move(record.value);
  return true;
}

// Creates a new file with an unpredictable name in the folder of `path`
// (O_EXCL, so nothing already there is opened), writes `content` to it and
// answers its name. `mode` is subject to the umask, as for the record itself.
Result<std::string> WriteNewFileBeside(const std::string& path, const std::string& content, mode_t mode) {
  std::string prefix = JoinPath(DirName(path), "." + BaseName(path) + ".");
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) {
      salt = static_cast<uint64_t>(getpid()) * 1000003u + static_cast<uint64_t>(attempt);
    }
    std::string name = prefix + fmt::format("{:016x}", salt);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Error::FromErrno("open", name, errno);
    ssize_t n = write(fd, content.data(), content.size());
    int err = n < 0 ? errno : 0;
    close(fd);
    if (n != static_cast<ssize_t>(content.size())) {
      unlink(name.c_str());
      return Error::FromErrno("write", name, err != 0 ? err : EIO);
    }
    return name;
  }
  return Error::FromErrno("open", prefix, EEXIST);
}

// A signed decimal with an optional sign, the whole text and nothing else.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// An unsigned hexadecimal number of at most `bits` bits, with the parser's
// complaint in `why` on failure.
bool ParseHex(std::string_view s, int bits, uint64_t* out, std::string* why) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  bool syntax_ok =
      !s.empty() && p == s.data() + s.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
  if (!syntax_ok) {
    *why = fmt::format("parsing \"{}\": invalid syntax", s);
    return false;
  }
  if (ec == std::errc::result_out_of_range || (bits < 64 && *out >> bits != 0)) {
    *why = fmt::format("parsing \"{}\": value out of range", s);
    return false;
  }
  return true;
}

}  // namespace

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isIpV4(const std::string& text) {
  // The parser reads a C string: without this, "10.1.2.3" followed by a NUL
  // and anything at all would pass as the address.
  if (text.find('\0') != std::string::npos) return false;
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
  in6_addr v6;
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
}

bool isInternelIp(const std::string& text) {
  if (text == "127.0.0.1") return true;
  std::vector<std::string> parts = Split(text, '.');
  if (parts.size() != 4) return false;
  int64_t first = 0, second = 0;
  if (!ParseInt64(parts[0], &first)) first = 0;
  if (!ParseInt64(parts[1], &second)) second = 0;
  return first == 172 && (second < 16 || second > 31);
}

ParsedAddress parseAddress(const std::string& field) {
  ParsedAddress r;
  std::vector<std::string> parts = Split(field, ':');
  if (parts.size() != 2) {
    r.err = Error::New("invalid address format");
    return r;
  }
  uint64_t ip = 0, port = 0;
  std::string why;
  if (!ParseHex(parts[0], 32, &ip, &why)) {
    r.err = Error::Format("invalid IP format: {}", why);
    return r;
  }
  if (!ParseHex(parts[1], 16, &port, &why)) {
    r.err = Error::Format("invalid port format: {}", why);
    return r;
  }
  // The kernel prints the address as a host-order word; on this platform the
  // least significant byte is the first octet.
  r.ip = fmt::format("{}.{}.{}.{}", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24);
  r.port = static_cast<uint16_t>(port);
  return r;
}

CachedIp getIpFromCache(const std::string& cache_file) {
  CachedIp r;
  struct stat st;
  if (stat(cache_file.c_str(), &st) != 0) {
    r.err = Error::New("Cache file not exist ");
    return r;
  }
  std::string content;
  if (!ReadCacheRecord(cache_file, &content)) {
    r.err = Error::New("failed to read cache file");
    return r;
  }
  std::vector<std::string> parts = Split(content, ',');
  if (parts.size() != 2) {
    r.err = Error::New("cache file not valid");
    return r;
  }
  if (!isIpV4(parts[0])) {
    r.err = Error::New("ip format invalid");
    return r;
  }
  // Not trimmed: a record with a line end is unparsable, hence stale, and
  // gets rewritten in the exact format.
  if (!ParseInt64(parts[1], &r.timestamp)) r.timestamp = -1;
  r.ip = parts[0];
  return r;
}

Error writeIpToCache(const std::string& cache_file, const std::string& ip, int64_t now) {
  std::string dir = DirName(cache_file);
  if (!isDir(dir)) mkdir(dir.c_str(), 0755);
  std::string record = fmt::format("{},{}", ip, now);

  // The lock is taken on the record in place, when there is one that is a
  // plain file, so that writers on the host still take turns. Whatever else
  // sits at the name (a link, a FIFO planted by another user) is neither
  // opened nor written through: the rename below replaces the name itself.
  int lock_fd = open(cache_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (lock_fd >= 0) {
    struct stat st;
    if (fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(lock_fd);
      lock_fd = -1;
    } else if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      close(lock_fd);
      return Error::New("failed to lock file");
    }
  }
  // A new file beside the record, renamed over it: readers see the old
  // record or the new one, never a part of either.
  Result<std::string> tmp = WriteNewFileBeside(cache_file, record, 0755);
  Error err = tmp.err;
  if (err.ok() && rename(tmp.value.c_str(), cache_file.c_str()) != 0) {
    err = Error::FromErrno("rename", cache_file, errno);
    unlink(tmp.value.c_str());
  }
  if (lock_fd >= 0) {
    flock(lock_fd, LOCK_UN);
    close(lock_fd);
  }
  return err;
}

Result<std::string> getIpFromTcp(const std::string& tcp_table) {
  std::ifstream in(tcp_table);
  if (!in) return Error::FromErrno("open", tcp_table, errno);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields_in(line);
    std::vector<std::string> fields;
    for (std::string f; fields_in >> f;) fields.push_back(f);
    if (fields.size() < 3) continue;
    if (fields[1].find(':') == std::string::npos || fields[2].find(':') == std::string::npos) {
      continue;
    }
    ParsedAddress local = parseAddress(fields[1]);
    if (!local.err.ok() || isInternelIp(local.ip)) continue;
    ParsedAddress remote = parseAddress(fields[2]);
    if (remote.err.ok() && remote.port == kAgentServerPort) return local.ip;
  }
  return Error::New("failed to find ip in /proc/net/tcp");
}

std::string getIp(const IdentityPaths& paths, int64_t now) {
  CachedIp cached = getIpFromCache(paths.cache_file);
  // The file is shared and may hold any number: a time stamp so far in the
  // past that the age does not fit is stale, not fresh by wrap-around, and
  // so is one later than now (a clock set back during the upgrade, or a
  // forged record), which would otherwise stay fresh for years.
  int64_t age = 0;
  if (cached.err.ok() && !__builtin_sub_overflow(now, cached.timestamp, &age) && age >= 0 && age <= kIpCacheLifetime) {
    return cached.ip;
  }

  std::string ip;
  if (Result<std::string> r = getIpByRouteList(); r.ok()) {
    ip = r.value;
  } else if (Result<std::string> t = getIpFromTcp(paths.tcp_table); t.ok()) {
    ip = t.value;
  } else {
    ip = getIpByInterface();
  }
  // An empty address is cached too; the next read rejects it and retries.
  // The cache only saves the next call a lookup: when it cannot be written,
  // that call looks the address up again.
  writeIpToCache(paths.cache_file, ip, now).IgnoreError();
  return ip;
}

IpAndUUID getIpAndUUID(const IdentityPaths& paths) {
  IpAndUUID r;
  r.ip = getIp(paths, static_cast<int64_t>(std::time(nullptr)));
  Result<std::string> serial = ReadWholeFile(paths.serial_file);
  if (serial.ok()) r.uuid = TrimSpace(serial.value);
  return r;
}

IpAndUUID getIpAndUUID() { return getIpAndUUID(IdentityPaths{}); }

}  // namespace shiftpost::agent
