// Host identity: the pure parsers, the cache file, the TCP table, and
// discovery against the real kernel inside network namespaces the tests make.
#include "agent/identity.h"

#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <sstream>

#include "agent_test_util.h"

namespace shiftpost::agent {
namespace {

using testing::ChildResult;
using testing::ReadFile;
using testing::RunInChild;
using testing::Sh;
using testing::TempDir;
using testing::WriteFile;

TEST(IdentityParseTest, IsInternelIp) {
  struct Case {
    const char* ip;
    bool internal;
  };
  // clang-format off
  const Case cases[] = {
      {"127.0.0.1", true},       {"172.15.0.1", true},       {"172.32.0.1", true},
      {"172.0.0.0", true},       {"172.255.1.1", true},      {"172.16.0.1", false},
      {"172.31.255.255", false}, {"10.0.0.1", false},        {"127.0.0.2", false},
      {"192.168.1.1", false},    {"172.x.0.1", true},        {"x.16.0.1", false},
      {"172.15.0", false},       {"172.15.0.1.5", false},    {"", false},
      {"+172.15.0.1", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(isInternelIp(c.ip), c.internal);
  }
}

// isIpV4 accepts dotted quads and the ::ffff: form. It rejects parts over 255, leading zeros,
// surrounding whitespace and an embedded NUL. The NUL cases pass explicit lengths, so the string
// really holds the bytes after the NUL.
TEST(IdentityParseTest, IsIpV4) {
  struct Case {
    std::string text;
    bool v4;
  };
  // clang-format off
  const Case cases[] = {
      {"10.1.2.3", true},     {"::ffff:10.1.2.3", true}, {"0.0.0.0", true},
      {"::1", false},         {"fe80::1", false},        {"10.1.2", false},
      {"10.1.2.256", false},  {"01.1.2.3", false},       {"", false},
      {"10.1.2.3\n", false},  {" 10.1.2.3", false},      {"host", false},
      {std::string("10.1.2.3\0junk", 13), false},
      {std::string("::ffff:10.1.2.3\0", 16), false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isIpV4(c.text), c.v4);
  }
}

TEST(IdentityParseTest, ParseAddress) {
  struct Case {
    const char* field;
    const char* ip;
    uint16_t port;
    const char* err;
  };
  const Case cases[] = {
      {"0100007F:0016", "127.0.0.1", 22, ""},
      {"0A010203:2704", "3.2.1.10", 9988, ""},
      {"00000000:0000", "0.0.0.0", 0, ""},
      {"FFFFFFFF:FFFF", "255.255.255.255", 65535, ""},
      {"7f:1", "127.0.0.0", 1, ""},
      {"0100007F", "", 0, "invalid address format"},
      {"0100007F:0016:01", "", 0, "invalid address format"},
      {"1FFFFFFFF:0016", "", 0, "invalid IP format: parsing \"1FFFFFFFF\": value out of range"},
      {"zz:0016", "", 0, "invalid IP format: parsing \"zz\": invalid syntax"},
      {":0016", "", 0, "invalid IP format: parsing \"\": invalid syntax"},
      {"0100007F:10000", "", 0, "invalid port format: parsing \"10000\": value out of range"},
      {"0100007F:-1", "", 0, "invalid port format: parsing \"-1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ParsedAddress a = parseAddress(c.field);
    // An ok error compares as the empty string, so one column covers both success and every full
    // error message.
    EXPECT_EQ(a.err.ok() ? "" : a.err.message(), c.err);
    EXPECT_EQ(a.ip, c.ip);
    EXPECT_EQ(a.port, c.port);
  }
}

// A fresh directory per case keeps one case's file from reaching the next. An unparsable time (the
// trailing newline) leaves the timestamp at -1 but still returns the address. The missing-file
// message keeps its trailing space.
TEST(IpCacheTest, ReadsRecordsAndRejectsBadOnes) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string ip;
    int64_t timestamp;
    const char* err;
  };
  // clang-format off
  const Case cases[] = {
      {"good record", "10.1.2.3,1700000000", "10.1.2.3", 1700000000, ""},
      {"line end makes the time unparsable", "10.1.2.3,1700000000\n", "10.1.2.3", -1, ""},
      {"signed time", "10.1.2.3,+17", "10.1.2.3", 17, ""},
      {"missing file", std::nullopt, "", -1, "Cache file not exist "},
      {"no comma", "10.1.2.3", "", -1, "cache file not valid"},
      {"two commas", "10.1.2.3,1,2", "", -1, "cache file not valid"},
      {"empty address", ",1700000000", "", -1, "ip format invalid"},
      {"IPv6 address", "fe80::1,1700000000", "", -1, "ip format invalid"},
      {"address followed by NUL bytes", std::string("10.1.2.3\0\0,1700000000", 21), "", -1,
       "ip format invalid"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("machine.ip");
    if (c.content) WriteFile(path, *c.content);
    CachedIp got = getIpFromCache(path);
    EXPECT_EQ(got.err.ok() ? "" : got.err.message(), c.err);
    EXPECT_EQ(got.ip, c.ip);
    EXPECT_EQ(got.timestamp, c.timestamp);
  }
  // A directory at the cache path gives the read error, not the missing-file one.
  TempDir dir;
  EXPECT_EQ(getIpFromCache(dir.path()).err.message(), "failed to read cache file");
}

TEST(IpCacheTest, WriteReplacesWholeContentWithModes0755) {
  TempDir dir;
  std::string path = dir.File("var/machine.ip");
  // The umask is fixed at 022 so the mode checks do not depend on the runner's mask.
  mode_t old_mask = umask(022);

  // 17000000000 does not fit in 32 bits, so the time must be written from a 64-bit value. The var/
  // directory does not exist yet and is made by this call.
  ASSERT_TRUE(writeIpToCache(path, "255.255.255.255", 17000000000).ok());
  EXPECT_EQ(ReadFile(path), "255.255.255.255,17000000000");
  // The second record is shorter than the first. Any leftover bytes of the earlier write would
  // show after "5".
  ASSERT_TRUE(writeIpToCache(path, "1.2.3.4", 5).ok());
  EXPECT_EQ(ReadFile(path), "1.2.3.4,5") << "a shorter record must leave no tail";

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(dir.File("var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  umask(old_mask);

  // Only one level of directory is made.
  EXPECT_FALSE(writeIpToCache(dir.File("a/b/machine.ip"), "1.2.3.4", 5).ok());
}

// A forked child takes an exclusive flock on the cache file and holds it until a byte arrives on
// the release pipe. The ready pipe reports whether the lock was taken, so the write below runs
// only while the lock is held.
TEST(IpCacheTest, LockHeldElsewhereMeansNoWrite) {
  TempDir dir;
  std::string path = dir.File("machine.ip");
  WriteFile(path, "10.1.2.3,100");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(path.c_str(), O_RDONLY);
    char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // The child is released only after this call returns. If writeIpToCache waited for the lock, the
  // test would hang instead of getting the error.
  Error err = writeIpToCache(path, "1.2.3.4", 200);

  (void)!write(release[1], "x", 1);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(err.message(), "failed to lock file");
  // The refused write leaves the old record untouched.
  EXPECT_EQ(ReadFile(path), "10.1.2.3,100");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// What another user may leave at the cache's name in a shared folder: it is
// read without waiting and never written through; the new record replaces
// the name itself.
TEST(IpCacheTest, NonRegularFilesAtTheNameAreNotFollowedOrWaitedOn) {
  // Each case plants a non-regular file at the cache name. The read must fail with the read error;
  // for the FIFO, that means without blocking on the missing writer. The write must then put a
  // regular file at the name while the symlink's target keeps its content.
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& target)> plant;
  };
  // clang-format off
  const Case cases[] = {
      {"symbolic link to a record",
       [](const std::string& path, const std::string& target) {
         ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
       }},
      {"FIFO without a writer",
       [](const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("machine.ip");
    std::string target = dir.File("precious");
    WriteFile(target, "10.1.2.3,100");
    c.plant(path, target);

    EXPECT_EQ(getIpFromCache(path).err.message(), "failed to read cache file");
    ASSERT_TRUE(writeIpToCache(path, "1.2.3.4", 5).ok());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(path), "1.2.3.4,5");
    EXPECT_EQ(ReadFile(target), "10.1.2.3,100");
    // Only the record and the planted target are left: no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
  }
}

// The first line is a header; in each row the second and third fields are the local and remote
// addresses. Only rows whose remote port is 0x2704 (9988) count, and local addresses that
// isInternelIp calls internal are skipped. The second row of the "172.15" case has state 0A and is
// still taken, so the state column does not filter here.
TEST(TcpTableTest, FindsLocalAddressOfConnectionToAgentPort) {
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  struct Case {
    const char* name;
    std::string rows;
    const char* ip;
  };
  // clang-format off
  const Case cases[] = {
      {"match", "   0: 0302010A:9C40 0101010A:2704 01 0:0 00:0 0 0\n", "10.1.2.3"},
      {"loopback local skipped",
       "   0: 0100007F:9C40 0100007F:2704 01 0:0 00:0 0 0\n"
       "   1: 0302010A:9C41 0101010A:2704 01 0:0 00:0 0 0\n",
       "10.1.2.3"},
      {"172.15 local skipped",
       "   0: 01000FAC:9C40 0101010A:2704 01 0:0 00:0 0 0\n"
       "   1: 0302010A:9C41 0101010A:2704 0A 0:0 00:0 0 0\n",
       "10.1.2.3"},
      {"172.16 local kept", "   0: 010010AC:9C40 0101010A:2704 01 0:0 00:0 0 0\n", "172.16.0.1"},
      {"local port 9988 does not count", "   0: 0302010A:2704 0101010A:9C40 01 0:0 00:0 0 0\n",
       ""},
      {"malformed rows skipped",
       "   0: 0302010A 0101010A:2704\n   1: zz:1 0101010A:2704\nshort line\n"
       "   2: 0403020A:1 0101010A:2704 01\n",
       "10.2.3.4"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("tcp"), header + c.rows);
    Result<std::string> got = getIpFromTcp(dir.File("tcp"));
    EXPECT_EQ(got.value, c.ip);
    // The error is expected exactly when the case expects no address; *c.ip is false only for the
    // empty string.
    EXPECT_EQ(got.err.ok() ? "" : got.err.message(), *c.ip ? "" : "failed to find ip in /proc/net/tcp");
  }
  TempDir dir;
  EXPECT_FALSE(getIpFromTcp(dir.File("missing")).ok());
}

// Shell setup for a namespace: links that may be dummies (or veth pairs where
// the kernel has no dummy driver), each with addresses, all up.
std::string AddLink(const std::string& name, const std::vector<std::string>& addrs) {
  // The kernel may lack the dummy driver. In that case a veth pair stands in, and its peer is
  // brought up too.
  std::string s = "ip link add " + name + " type dummy 2>/dev/null || { ip link add " + name + " type veth peer name " +
                  name + "p && ip link set " + name + "p up; }\n";
  for (const auto& a : addrs) s += "ip addr add " + a + " dev " + name + "\n";
  s += "ip link set " + name + " up\n";
  return s;
}

// Opens a TCP connection from `from` to `to`:9988 and keeps both ends open
// for the life of the process. Returns false on failure.
bool ConnectToAgentPort(const char* from, const char* to) {
  // The listener binds to `to` on port 9988. The client binds `from` with port 0, so the kernel
  // chooses its port. Neither socket is closed and nothing is accepted; the connection completes
  // through the listen backlog and stays in the TCP table while discovery reads it.
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9988);
  inet_pton(AF_INET, to, &a.sin_addr);
  if (bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(srv, 4) != 0) {
    return false;
  }
  int cli = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  inet_pton(AF_INET, from, &b.sin_addr);
  return bind(cli, reinterpret_cast<sockaddr*>(&b), sizeof(b)) == 0 &&
         connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

// Runs discovery in a fresh network namespace set up by `script`, with a
// TCP connection to port 9988 from `tcp_from` when given, and returns the
// results as "routes=<ip|err> tcp=<ip|err> iface=<ip> getip=<ip> cache=<file>".
std::string DiscoverIn(const std::string& script, const char* tcp_from = nullptr, const char* tcp_to = nullptr) {
  // The directory is made in the parent and captured by reference. The child writes the cache
  // through the shared filesystem, and the parent's TempDir removes it afterwards.
  TempDir dir;
  ChildResult res = RunInChild(
      [&] {
        // Exit codes 10 and 11 separate a setup failure from a discovery result; DiscoverIn
        // expects 0.
        if (!Sh(script)) return 10;
        // Next to the real connection, one over loopback that must be skipped.
        if (tcp_from != nullptr &&
            (!ConnectToAgentPort(tcp_from, tcp_to) || !ConnectToAgentPort("127.0.0.1", "127.0.0.1"))) {
          return 11;
        }
        IdentityPaths paths;
        // The cache sits under var/, which writeIpToCache must create. tcp_table keeps its
        // default, so getIpFromTcp reads the namespace's own table.
        paths.cache_file = dir.File("var/machine.ip");
        paths.serial_file = dir.File("serial");
        Result<std::string> routes = getIpByRouteList();
        Result<std::string> tcp = getIpFromTcp(paths.tcp_table);
        std::string iface = getIpByInterface();
        // Passing 1000 as the current time makes each written record end in ",1000".
        std::string ip = getIp(paths, 1000);
        std::printf("routes=%s tcp=%s iface=%s getip=%s cache=%s",
                    routes.ok() ? routes.value.c_str() : routes.err.message().c_str(),
                    tcp.ok() ? tcp.value.c_str() : tcp.err.message().c_str(), iface.c_str(), ip.c_str(),
                    ReadFile(paths.cache_file).c_str());
        return 0;
      },
      testing::kPrivateNet);
  EXPECT_EQ(res.code, 0) << res.err;
  return res.out;
}

const char kLoUp[] = "ip link set lo up\n";

TEST(DiscoveryTest, RouteThroughEth1WinsOverTcp) {
  std::string out = DiscoverIn(std::string(kLoUp) + AddLink("eth0", {"10.5.5.5/24"}) +
                                   AddLink("eth2", {"10.1.1.1/24", "10.1.1.2/24"}) + AddLink("eth1", {"10.9.8.7/24"}),
                               "10.1.1.2", "10.1.1.1");
  EXPECT_EQ(out, "routes=10.9.8.7 tcp=10.1.1.2 iface=10.5.5.5 getip=10.9.8.7 cache=10.9.8.7,1000");
}

TEST(DiscoveryTest, ExplicitRouteWithPreferredSourceThroughBond1) {
  // The route through bond1 carries the preferred source 10.5.5.5. That address lives on eth0 and
  // bond1 has none, yet the route list returns it.
  std::string out = DiscoverIn(std::string(kLoUp) + AddLink("bond1", {}) + AddLink("eth0", {"10.5.5.5/24"}) +
                               "ip route add 10.77.0.0/16 dev bond1 src 10.5.5.5\n");
  EXPECT_EQ(out,
            "routes=10.5.5.5 tcp=failed to find ip in /proc/net/tcp iface=10.5.5.5 "
            "getip=10.5.5.5 cache=10.5.5.5,1000");
}

// An IPv6 preferred source qualifies and is cached; the next read of the
// cache rejects it, so discovery runs again.
TEST(DiscoveryTest, Ipv6PreferredSourceIsTakenAndCached) {
  std::string out = DiscoverIn(std::string(kLoUp) + AddLink("eth1", {}) +
                               "ip -6 addr add fd00::5/64 dev eth1 nodad\n"
                               "ip -6 route add fd01::/64 dev eth1 src fd00::5\n");
  EXPECT_EQ(out,
            "routes=fd00::5 tcp=failed to find ip in /proc/net/tcp iface= getip=fd00::5 "
            "cache=fd00::5,1000");
}

TEST(DiscoveryTest, RouteThroughAnotherLinkFallsBackToTcpSkippingLoopback) {
  std::string out = DiscoverIn(
      std::string(kLoUp) + AddLink("eth0", {"10.5.5.5/24"}) + AddLink("eth2", {"10.1.1.1/24", "10.1.1.2/24"}),
      "10.1.1.2", "10.1.1.1");
  EXPECT_EQ(out, "routes=not found ip tcp=10.1.1.2 iface=10.5.5.5 getip=10.1.1.2 cache=10.1.1.2,1000");
}

TEST(DiscoveryTest, InterfaceListSkipsInternalAddresses) {
  std::string out = DiscoverIn(std::string(kLoUp) + AddLink("eth0", {"172.40.0.1/24", "192.168.7.7/24"}));
  EXPECT_EQ(out,
            "routes=not found ip tcp=failed to find ip in /proc/net/tcp iface=192.168.7.7 "
            "getip=192.168.7.7 cache=192.168.7.7,1000");
}

TEST(DiscoveryTest, NothingFoundCachesAnEmptyAddress) {
  // With only a no-op script every source fails. getIp still returns, and writes an empty address
  // with the time.
  std::string out = DiscoverIn("true\n");
  EXPECT_EQ(out,
            "routes=not found ip tcp=failed to find ip in /proc/net/tcp iface= getip= "
            "cache=,1000");
}

// The cache boundary, with discovery in a namespace whose answer is known.
TEST(DiscoveryTest, CacheLifetimeBoundary) {
  struct Case {
    const char* name;
    std::string record;
    std::string ip;
    std::string file_after;
  };
  const int64_t now = 1800000000;
  // clang-format off
  const Case cases[] = {
      {"exactly 30 days old is used", "10.1.2.3," + std::to_string(now - 2592000), "10.1.2.3",
       "10.1.2.3," + std::to_string(now - 2592000)},
      {"one second older is rediscovered", "10.1.2.3," + std::to_string(now - 2592001),
       "10.9.8.7", "10.9.8.7," + std::to_string(now)},
      // A clock set back during the upgrade, or a forged record, must not
      // keep an address for years.
      {"future time is stale", "10.1.2.3," + std::to_string(now + 1), "10.9.8.7",
       "10.9.8.7," + std::to_string(now)},
      {"far future time is stale", "10.1.2.3,9223372036854775807", "10.9.8.7",
       "10.9.8.7," + std::to_string(now)},
      {"line end makes it stale", "10.1.2.3," + std::to_string(now) + "\n", "10.9.8.7",
       "10.9.8.7," + std::to_string(now)},
      {"empty address is retried", "," + std::to_string(now), "10.9.8.7",
       "10.9.8.7," + std::to_string(now)},
      {"age too large to compute is stale", "10.1.2.3,-9223372036854775808", "10.9.8.7",
       "10.9.8.7," + std::to_string(now)},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    IdentityPaths paths;
    paths.cache_file = dir.File("machine.ip");
    paths.serial_file = dir.File("serial");
    WriteFile(paths.cache_file, c.record);
    ChildResult at_now = RunInChild(
        [&] {
          if (!Sh(std::string(kLoUp) + AddLink("eth1", {"10.9.8.7/24"}))) return 10;
          std::printf("%s", getIp(paths, now).c_str());
          return 0;
        },
        testing::kPrivateNet);
    EXPECT_EQ(at_now.code, 0) << at_now.err;
    EXPECT_EQ(at_now.out, c.ip);
    EXPECT_EQ(ReadFile(paths.cache_file), c.file_after);
  }
}

// tcp_table points at a missing file and the namespace has nothing configured, so every discovery
// source fails. getIpAndUUID still reports ok with an empty address. The serial is trimmed of
// surrounding whitespace but keeps its inner space, and a missing serial file gives an empty uuid.
TEST(DiscoveryTest, IdentityNeverFails) {
  struct Case {
    const char* name;
    std::optional<std::string> serial;
    const char* uuid;
  };
  const Case cases[] = {
      {"serial trimmed", "\t SER 1 \n", "SER 1"},
      {"serial file missing", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    IdentityPaths paths;
    paths.cache_file = dir.File("machine.ip");
    paths.serial_file = dir.File("serial");
    paths.tcp_table = dir.File("tcp");
    if (c.serial) WriteFile(paths.serial_file, *c.serial);
    ChildResult res = RunInChild(
        [&] {
          IpAndUUID id = getIpAndUUID(paths);
          std::printf("ip=%s uuid=%s ok=%d", id.ip.c_str(), id.uuid.c_str(), id.err.ok());
          return 0;
        },
        testing::kPrivateNet);
    EXPECT_EQ(res.out, std::string("ip= uuid=") + c.uuid + " ok=1");
  }
}

}  // namespace
}  // namespace shiftpost::agent
