// A store that stalls, fails for good or turns hostile, through the built
// binary: the internal endpoint's handshake and dialing limits (inside a
// network namespace of the test, whose /etc/hosts and resolver name the
// internal host), an upload that ends at its first part that failed for
// good, the pause between attempts, refused redirects and error answers
// that are read and echoed only in part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "fault_store.h"
#include "testutil.h"

namespace shiftpost::e2e {
namespace {

json Rule(json fields) { return json::array({std::move(fields)}); }

// The part numbers of the part uploads in the store's log, in arrival order.
std::vector<int> PartRequests(const json& log) {
  std::vector<int> parts;
  for (const json& r : log) {
    int n = 0;
    if (RE2::PartialMatch(r.at("query").get<std::string>(), "partNumber=([0-9]+)&", &n)) parts.push_back(n);
  }
  return parts;
}

// ---- the internal endpoint ------------------------------------------------

// The internal host of the settings below; inside the namespace it is
// 127.0.0.1 (when listed in /etc/hosts) or unknown to a resolver that
// never answers.
const char kRegion[] = "ap-limits";
std::string InternalHost() { return std::string(kStoreBucket) + ".kob-internal." + kRegion + ".kobstore.example"; }

// Runs `argv` in a new network namespace with only loopback, where a
// listener on 127.0.0.1:443 accepts connections (the kernel completes the
// TCP handshake) and never says a word, and a DNS server on 127.0.0.1:53
// never answers; `hosts` and `resolv` replace /etc/hosts and
// /etc/resolv.conf for the command (in a mount namespace of its own when
// `sandbox` is false, else inside the project's sandbox with `tmp` as /tmp,
// where they are /tmp/hosts and /tmp/resolv.conf).
Outcome RunInSilentNetwork(const TempDir& dir, const std::vector<std::string>& argv, bool sandbox) {
  const std::string silent =
      "import os, socket, time\n"
      "parent = os.getppid()\n"
      "tcp = socket.socket(); tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "tcp.bind(('127.0.0.1', 443)); tcp.listen(64)\n"
      "udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); udp.bind(('127.0.0.1', 53))\n"
      "open(os.environ['READY'], 'w').close()\n"
      "while os.getppid() == parent: time.sleep(0.2)\n";
  WriteFile(dir / "tmp/silent.py", silent);
  const std::string ready = dir / "tmp/silent.ready";
  std::string mounts = "mount --bind \"$H\" /etc/hosts && mount --bind \"$R\" /etc/resolv.conf && exec \"$@\"";
  std::string files = sandbox ? "H=/tmp/hosts R=/tmp/resolv.conf "
                              : "H='" + dir / "tmp/hosts" + "' R='" + dir / "tmp/resolv.conf" + "' ";
  std::string inner = sandbox ? "'" + SandboxScript() + "' --tmp '" + dir / "tmp" + "' --vardin '" + dir / "vardin" +
                                    "' -- env " + files + "sh -c '" + mounts + "' sh"
                              : "env " + files + "unshare -m --propagation private -- sh -c '" + mounts + "' sh";
  std::string script =
      "ip link set lo up || exit 90\n"
      "READY='" +
      ready + "' python3 '" + dir / "tmp/silent.py" +
      "' &\n"
      "while [ ! -e '" +
      ready +
      "' ]; do sleep 0.05; done\n"
      "exec " +
      inner + " \"$@\"\n";
  std::vector<std::string> full = {"unshare", "-n", "--", "sh", "-c", script, "sh"};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProcess(full);
}

class InternalEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp/in");
    fs::create_directories(dir_ / "vardin/var");
    WriteFile(dir_ / "vardin/var/machine.ip", "10.20.30.40," + std::to_string(std::time(nullptr)));
    WriteFile(dir_ / "tmp/in/small.log", "a small file\n");
    // The resolver asks the silent server, and keeps asking for long.
    WriteFile(dir_ / "tmp/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  }

  TempDir dir_;
};

// A store that accepts the connection and never completes the TLS
// handshake: each attempt ends at the pool's 10 s handshake limit, not at
// the exchange's 100 s.
TEST_F(InternalEndpointTest, AHandshakeThatNeverCompletesEndsAtTheHandshakeLimit) {
  WriteFile(dir_ / "tmp/hosts", "127.0.0.1 localhost\n127.0.0.1 " + InternalHost() + "\n");
  std::vector<std::string> argv = CleanEnvCommand();
  argv.insert(argv.end(),
              {"SHIFTPOST_KOB_CONFIG=/nonexistent/kob.yaml", std::string("SHIFTPOST_KOB_BUCKET_NAME=") + kStoreBucket,
               std::string("SHIFTPOST_KOB_REGION=") + kRegion, std::string("SHIFTPOST_KOB_SECRET_ID=") + kStoreSecretId,
               std::string("SHIFTPOST_KOB_SECRET_KEY=") + kStoreSecretKey, ShiftpostBinary(), "push-file-kob",
               "--filepath", "/tmp/in/small.log", "--uuid", kUuid});
  Outcome out = RunInSilentNetwork(dir_, argv, /*sandbox=*/true);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_THAT(out.out, Not(HasSubstr("kob_upload_uri")));
  EXPECT_THAT(out.err, StartsWith("run err: failed to upload file: kob update rsp: <nil>, err: "));
  EXPECT_THAT(out.err, HasSubstr(InternalHost()));
  EXPECT_THAT(out.err, HasSubstr("net/http: TLS handshake timeout"));
  EXPECT_THAT(out.err, Not(HasSubstr("Client.Timeout exceeded")));
}

// Name resolution that never gets an answer belongs to the exchange: it is
// given up when the exchange's time is over (a short limit here, through
// the engine driver), not after the resolver's own minutes.
TEST_F(InternalEndpointTest, NameResolutionEndsWithTheExchange) {
  WriteFile(dir_ / "tmp/hosts", "127.0.0.1 localhost\n");
  setenv("KOB_SECRET_ID", kStoreSecretId, 1);
  setenv("KOB_SECRET_KEY", kStoreSecretKey, 1);
  Outcome out =
      RunInSilentNetwork(dir_,
                         {std::string(SHIFTPOST_BINARY_DIR) + "/fault-driver", "--url", "https://" + InternalHost(),
                          "--file", dir_ / "tmp/in/small.log", "--key", "/limits/small.log", "--timeout-ms", "1500"},
                         /*sandbox=*/false);
  EXPECT_EQ(out.status, 1) << out.err;
  EXPECT_THAT(out.err, HasSubstr("Put \"https://" + InternalHost() + "/%2Flimits%2Fsmall.log\": "));
  EXPECT_THAT(out.err, HasSubstr("Client.Timeout exceeded"));
  EXPECT_THAT(out.err, Not(HasSubstr("name resolution")));
}

// ---- a store that stops answering -------------------------------------------

// Once a part has used all its attempts the upload cannot finish: no later
// part is sent, and the error is that part's. The attempts of one part are
// spaced by the growing pause (0.5 s, then 1 s, +-20 %).
TEST(FailedPartTest, NoLaterPartIsSentAndAttemptsArePaused) {
  StoreRunner run;
  run.Put("/tmp/in/big.bin", RandomBytes((32 << 20) + 5, 11));  // three parts of 16 MiB
  run.store().SetFaults(
      Rule({{"method", "PUT"}, {"query_re", "partNumber=1&"}, {"action", "status"}, {"status", 500}}));
  Outcome out = run.Start({"push-file-kob", "--filepath", "/tmp/in/big.bin", "--uuid", kUuid})->Wait();
  EXPECT_EQ(out.status, 0);
  EXPECT_THAT(out.err, HasSubstr("part 1 failed to get resp content. error: PUT "));
  json log = run.store().Requests();
  EXPECT_THAT(PartRequests(log), ::testing::ElementsAre(1, 1, 1));
  std::vector<double> arrivals;
  for (const json& r : log) {
    if (r.at("query").get<std::string>().starts_with("partNumber=1&")) arrivals.push_back(r.at("arrived_s"));
  }
  ASSERT_EQ(arrivals.size(), 3u);
  // Lower bounds only, which the client's own pauses guarantee (at least
  // 0.4 s, then 0.8 s); a slow machine only makes the gaps longer.
  EXPECT_GE(arrivals[1] - arrivals[0], 0.35);
  EXPECT_GE(arrivals[2] - arrivals[1], 0.75);
}

// Parts that hang: the hung part ends at the exchange limit (short here,
// through the engine driver) on each attempt and the parts after it are
// never started.
TEST(FailedPartTest, AHangingPartEndsTheUpload) {
  TempDir dir;
  LocalStore store;
  WriteFile(dir / "hang.bin", RandomBytes(5 << 20, 5));
  store.SetFaults(Rule({{"method", "PUT"}, {"query_re", "partNumber=2&"}, {"action", "hang"}}));
  setenv("KOB_SECRET_ID", kStoreSecretId, 1);
  setenv("KOB_SECRET_KEY", kStoreSecretKey, 1);
  Outcome out =
      RunProcess({std::string(SHIFTPOST_BINARY_DIR) + "/fault-driver", "--url", store.endpoint(), "--file",
                  dir / "hang.bin", "--key", "/limits/hang.bin", "--part-size-mb", "1", "--timeout-ms", "1500"});
  EXPECT_EQ(out.status, 1);
  EXPECT_THAT(out.err, HasSubstr("part 2 failed to get resp content. error: "));
  EXPECT_THAT(out.err, HasSubstr("Client.Timeout exceeded"));
  EXPECT_THAT(PartRequests(store.Requests()), ::testing::ElementsAre(1, 2, 2, 2));
  EXPECT_THAT(store.Objects(), IsEmpty());
}

// ---- a hostile store ----------------------------------------------------------

// A redirect to another host would take the signed request (and the access
// key id) there: it is refused, naming the location, and nothing is sent to
// it. "localhost" is the same store under another name, so a followed
// redirect would show in its log.
TEST(HostileStoreTest, RedirectToAnotherHostIsRefused) {
  StoreRunner run;
  run.Put("/tmp/in/small.log", "a small file\n");
  const std::string port = run.store().endpoint().substr(run.store().endpoint().rfind(':') + 1);
  const std::string location = "http://localhost:" + port + "/elsewhere";
  // (A 307 is not followed at all with a file body, which cannot be sent
  // twice.)
  const int codes[] = {301, 302, 303};
  for (int code : codes) {
    SCOPED_TRACE(code);
    run.store().SetFaults(Rule({{"action", "status"}, {"status", code}, {"location", location}}));
    size_t before = run.store().Requests().size();
    Outcome out = run.Start({"push-file-kob", "--filepath", "/tmp/in/small.log", "--uuid", kUuid})->Wait();
    EXPECT_EQ(out.status, 0);
    EXPECT_THAT(out.err, HasSubstr("refusing redirect to \"" + location + "\": it leads to another host"));
    json log = run.store().Requests();
    ASSERT_GT(log.size(), before);
    for (size_t i = before; i < log.size(); ++i) EXPECT_NE(log[i].at("path"), "/elsewhere");
  }
  EXPECT_THAT(run.store().Objects(), IsEmpty());
}

// Error answers: only their head is read, the store's text is echoed cut
// to about 1 KiB, and control bytes in it reach the terminal escaped (no
// cursor movement, no forged line).
TEST(HostileStoreTest, ErrorAnswersAreReadAndEchoedOnlyInPart) {
  // XML reads the carriage return as a line feed.
  const std::string forged = "\x1b[2K\rkob_upload_uri: /forged\n";
  struct Case {
    const char* name;
    int repeat;           // copies of the forged text in the Message
    bool echoes_message;  // small enough to be read whole and decoded
  } cases[] = {
      {"answer under the read limit", 1000, true},
      {"answer of 8 MiB", (8 << 20) / 28, false},
  };
  StoreRunner run;
  run.Put("/tmp/in/small.log", "a small file\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.store().SetFaults(Rule({{"action", "status"},
                                {"status", 403},
                                {"code", "Forged\x07"},
                                {"message", forged},
                                {"message_repeat", c.repeat}}));
    Outcome out = run.Start({"push-file-kob", "--filepath", "/tmp/in/small.log", "--uuid", kUuid})->Wait();
    EXPECT_EQ(out.status, 0);
    EXPECT_THAT(out.out, Not(HasSubstr("/forged")));
    ASSERT_THAT(out.err, StartsWith("run err: failed to upload file: "));
    // One line of bounded length, no control byte before its end.
    EXPECT_LT(out.err.size(), 8u << 10);
    std::string line = out.err;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
    })) << line.substr(0, 2000);
    if (c.echoes_message) {
      EXPECT_THAT(out.err, HasSubstr("403 Forged\\x07(Message: \\x1b[2K\\x0akob_upload_uri: /forged\\x0a"));
      EXPECT_THAT(out.err, HasSubstr("more bytes)"));
    }
  }
}

}  // namespace
}  // namespace shiftpost::e2e
