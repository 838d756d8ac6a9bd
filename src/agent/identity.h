// The host's identity: its network address (cached for 30 days in a file
// shared with the host agent) and the firmware's product serial number.
// Never fails: what cannot be found comes back empty.
//
// Called by the agent push for every envelope and by the uploads for the
// object key prefix. Nothing is kept in memory: each call reads the cache
// file again and, when it is missing, invalid or stale, rediscovers the
// address (routes through "eth1"/"bond1", then a TCP connection to port
// 9988, then the interface list) and replaces the file (a new file in the
// same folder, renamed over it) under an exclusive non-blocking flock. The
// cache lives in a folder other processes share: a link or a FIFO at its
// name is never followed or waited on. Safe to call from several threads
// and processes.
//
// The file paths are parameters (IdentityPaths) so tests can use their own
// files; the program uses the fixed defaults.
#ifndef SHIFTPOST_AGENT_IDENTITY_H_
#define SHIFTPOST_AGENT_IDENTITY_H_

#include <cstdint>
#include <string>

#include "common/error.h"

namespace shiftpost::agent {

struct IpAndUUID {
  std::string ip;
  std::string uuid;
  Error err;  // always empty
};

// Where the identity routines read and write.
struct IdentityPaths {
  std::string cache_file = "/usr/local/vardin/var/machine.ip";
  std::string serial_file = "/sys/devices/virtual/dmi/id/product_serial";
  std::string tcp_table = "/proc/net/tcp";
};

// How long a cached address stays valid, in seconds.
inline constexpr int64_t kIpCacheLifetime = 2592000;
// Remote port of the TCP connection whose local address names the host.
inline constexpr uint16_t kAgentServerPort = 9988;

// Address and serial number of this host, from the fixed system paths.
IpAndUUID getIpAndUUID();
IpAndUUID getIpAndUUID(const IdentityPaths& paths);

// The host address through the cache or discovery; empty when nothing
// yields one. `now` is seconds since the epoch. A cached record is used
// while it is 0 to kIpCacheLifetime seconds old; one stamped later than
// `now` is stale.
std::string getIp(const IdentityPaths& paths, int64_t now);

// The cached address and its time stamp (-1 when unparsable, which is not an
// error). On failure: empty address, -1 and one of "Cache file not exist ",
// "failed to read cache file", "cache file not valid", "ip format invalid".
// Only a regular file is read: a symbolic link, FIFO or device at the name
// is "failed to read cache file", without waiting.
struct CachedIp {
  std::string ip;
  int64_t timestamp = -1;
  Error err;
};
CachedIp getIpFromCache(const std::string& cache_file);

// Makes "<ip>,<now>" the whole content of the cache file (mode 0755, its
// directory created one level deep): written to a new file in the same
// folder and renamed into place, so a link planted at the name is replaced,
// never written through. Fails with "failed to lock file" when another
// holder has the lock on the present record, or with the error of creating,
// writing or renaming the new file.
Error writeIpToCache(const std::string& cache_file, const std::string& ip, int64_t now);

// The preferred source of the first main-table route whose output link is
// named exactly "eth1" or "bond1"; "not found ip" when none qualifies.
Result<std::string> getIpByRouteList();

// The local address of the first connection in the IPv4 TCP table `tcp_table`
// whose remote port is 9988, skipping internal local addresses.
Result<std::string> getIpFromTcp(const std::string& tcp_table);

// The first IPv4, non-internal address of any link; empty when none.
std::string getIpByInterface();

// One "HEXADDR:HEXPORT" field of the TCP table, e.g. 0100007F:0016 gives
// 127.0.0.1 and 22.
struct ParsedAddress {
  std::string ip;
  uint16_t port = 0;
  Error err;
};
ParsedAddress parseAddress(const std::string& field);

// True for IPv4 text, including the IPv4-mapped IPv6 form.
bool isIpV4(const std::string& text);

// True for addresses discovery skips: exactly "127.0.0.1", and 172.x.y.z
// with x below 16 or above 31.
bool isInternelIp(const std::string& text);

// True when `path` names an existing directory (symbolic links followed).
bool isDir(const std::string& path);

}  // namespace shiftpost::agent

#endif  // SHIFTPOST_AGENT_IDENTITY_H_
