// The agent push end to end: envelope built, serialised, compressed and
// appended, then taken apart by the simulator.
#include "agent/push.h"

#include <zlib.h>

#include <ctime>
#include <map>
#include <random>

#include "agent_test_util.h"
#include "common/utf8.h"
#include "testing/memory_stream.h"

namespace shiftpost::agent {
namespace {

namespace pb = velt::corvane::agent;
using nlohmann::json;
using testing::Base64Decode;
using testing::ChildResult;
using testing::RunInChild;
using testing::Simulator;
using testing::TempDir;
using testing::WriteFile;

// Copies the entry's tags into an ordered map, so two entries' tags compare by content whatever
// order the protobuf map iterates in.
std::map<std::string, std::string> TagsOf(const pb::LogEntry& e) { return {e.tags().begin(), e.tags().end()}; }

std::string Inflate(const std::string& z) {
  // Output room is fixed at 1 MiB (1 << 20 = 1048576 bytes); the largest input here is 100000
  // bytes, and anything bigger would make uncompress return an error instead of Z_OK.
  std::string out(1 << 20, '\0');
  // n goes in as the buffer's capacity and comes back as the inflated length, which the resize
  // below trims to.
  uLongf n = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()),
            Z_OK);
  out.resize(n);
  return out;
}

TEST(ZlibCompressTest, StandardStreamAtLevelSix) {
  // Even the empty string compresses to a header plus a trailer, so the two-byte check below holds
  // for every case.
  for (std::string raw : {std::string(), std::string("x"), std::string(100000, 'a')}) {
    SCOPED_TRACE(raw.size());
    Result<std::string> z = zlibCompress(raw);
    EXPECT_TRUE(z.err.ok());
    ASSERT_GE(z.value.size(), 2u);
    // 0x78 0x9C is the zlib header for deflate with a 32 KiB window at the default level, which is
    // level six.
    EXPECT_EQ(static_cast<uint8_t>(z.value[0]), 0x78);
    EXPECT_EQ(static_cast<uint8_t>(z.value[1]), 0x9C);
    EXPECT_EQ(Inflate(z.value), raw);  // also checks the Adler-32 trailer
  }
}

pb::LogEntry BatchEntry() {
  pb::LogEntry e;
  // A nonzero timestamp, unlike FileEntry, so field 1 comes first on the wire; the loop in
  // EnvelopeArrivesAsBuilt checks this.
  e.set_ts_ns(123456789);
  e.set_seq(7);
  e.set_name("leapp");
  (*e.mutable_tags())["shiftpost_ver"] = "v1.0.11";
  (*e.mutable_tags())["uuid"] = "task-1";
  (*e.mutable_tags())["stage"] = "upgrade";
  e.set_value("line one\nline two\n");
  return e;
}

pb::LogEntry FileEntry() {
  pb::LogEntry e;
  e.set_seq(1);
  e.set_name("report.json");
  (*e.mutable_tags())["uuid"] = "task-2";
  // The length is given explicitly so the leading NUL byte is kept: three raw bytes plus " binary"
  // makes 10.
  e.set_value(std::string("\x00\x01\xff binary", 10));
  return e;
}

// A push target whose objects are the simulator's and whose identity comes
// from a fresh cache record and a serial file in `dir`.
VardinTarget TargetFor(const Simulator& sim, const TempDir& dir, const std::string& ip, const std::string& serial) {
  VardinTarget t;
  t.sem_name = sim.sem_name();
  t.shm_name = sim.shm_name();
  t.identity.cache_file = dir.File("machine.ip");
  t.identity.serial_file = dir.File("serial");
  t.identity.tcp_table = dir.File("no-tcp-table");
  // The cache record is "address,seconds" stamped with the current time, so it counts as fresh.
  WriteFile(t.identity.cache_file, ip + "," + std::to_string(std::time(nullptr)));
  WriteFile(t.identity.serial_file, serial);
  return t;
}

// envelope_fields are field numbers in wire order: 4 appears once per attribute because attr
// always ends up holding exactly ip and uuid, and 11 is missing only when there are no records.
TEST(PushLogsDataTest, EnvelopeArrivesAsBuilt) {
  struct Case {
    const char* name;
    std::vector<pb::LogEntry> entries;
    std::map<std::string, std::string> attr;
    std::vector<int> envelope_fields;
  };
  // clang-format off
  const Case cases[] = {
      {"log batch", {BatchEntry()}, {}, {1, 2, 4, 4, 5, 10, 11}},
      {"whole file", {FileEntry()}, {}, {1, 2, 4, 4, 5, 10, 11}},
      {"no records", {}, {}, {1, 2, 4, 4, 5, 10}},
      {"caller's ip and uuid replaced",
       {BatchEntry()},
       {{"ip", "9.9.9.9"}, {"uuid", "old"}},
       {1, 2, 4, 4, 5, 10, 11}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator sim;
    TempDir dir;
    // The serial has surrounding blanks and a newline, yet the uuid expected below is "SN-42", so
    // it is trimmed before use.
    VardinTarget target = TargetFor(sim, dir, "10.1.2.3", "  SN-42\n");
    std::map<std::string, std::string> attr = c.attr;

    // The push runs in a child process, so attr's new contents are checked there and reported
    // through the exit code: 0 ok, 1 push failed, 2 wrong attributes.
    ChildResult res = RunInChild([&] {
      int rc = PushLogsData(target, "shiftpost", "v1.0.11", "", &attr, c.entries);
      // The caller's map must now hold what was sent.
      bool attr_ok = attr.size() == 2 && attr["ip"] == "10.1.2.3" && attr["uuid"] == "SN-42";
      return rc != 0 ? 1 : attr_ok ? 0 : 2;
    });
    // Stop returns one JSON record for each item the simulator drained from the region.
    auto lines = sim.Stop();

    EXPECT_EQ(res.code, 0);
    // The first stdout line comes from the region writer; only the push layer's own line after it
    // is compared.
    EXPECT_EQ(res.out.substr(res.out.find('\n') + 1), "push data success\n");
    ASSERT_EQ(lines.size(), 1u);
    const json& rec = lines[0];
    ASSERT_FALSE(rec.contains("error")) << rec.dump();
    std::string payload = Base64Decode(rec["payload_b64"]);
    // The region item is the compressed envelope, as its zlib header shows.
    EXPECT_EQ(payload.substr(0, 2), "\x78\x9C");
    const json& env = rec["envelope"];
    EXPECT_EQ(env["name"], "shiftpost");
    EXPECT_EQ(env["version"], "v1.0.11");
    EXPECT_EQ(env["ip"], "10.1.2.3");
    EXPECT_EQ(env["data_type"], 3);
    EXPECT_EQ(env["attr"], json({{"ip", "10.1.2.3"}, {"uuid", "SN-42"}}));
    EXPECT_EQ(rec["wire"]["envelope_fields"], json(c.envelope_fields));
    ASSERT_EQ(env["data"].size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const pb::LogEntry& want = c.entries[i];
      const json& got = env["data"][i];
      EXPECT_EQ(Base64Decode(got["bytes_b64"]), SerializeEntry(want));
      pb::LogEntry back;
      ASSERT_TRUE(back.ParseFromString(Base64Decode(got["bytes_b64"])));
      EXPECT_EQ(back.ts_ns(), want.ts_ns());
      EXPECT_EQ(back.seq(), want.seq());
      EXPECT_EQ(back.name(), want.name());
      EXPECT_EQ(TagsOf(back), TagsOf(want));
      EXPECT_EQ(back.value(), want.value());
      EXPECT_EQ(got["has_ts_ns"], want.ts_ns() != 0);
      // With ts_ns left at 0 the entry's first wire field is 2, so an unset timestamp is not
      // written.
      EXPECT_EQ(rec["wire"]["entries_fields"][i][0], want.ts_ns() != 0 ? 1 : 2);
      EXPECT_EQ(Base64Decode(got["value_b64"]), want.value());
    }
  }
}

// With no address anywhere (a fresh network namespace, no cache) the
// envelope carries no field 5, yet "ip" stays in the attributes.
TEST(PushLogsDataTest, EmptyAddressLeavesOutFieldFive) {
  Simulator sim;
  TempDir dir;
  VardinTarget target = TargetFor(sim, dir, "", "");
  // Removing both identity files leaves no cached address and no serial; kPrivateNet below gives
  // the child a network namespace with no address to find.
  std::remove(target.identity.cache_file.c_str());
  std::remove(target.identity.serial_file.c_str());

  ChildResult res = RunInChild(
      [&] {
        std::map<std::string, std::string> attr;
        // Negating the result turns success into exit code 0 and a -1 failure into 1.
        return -PushLogsData(target, "shiftpost", "v1.0.11", "", &attr, {BatchEntry()});
      },
      testing::kPrivateNet);
  auto lines = sim.Stop();

  EXPECT_EQ(res.code, 0) << res.out << res.err;
  ASSERT_EQ(lines.size(), 1u);
  // Field 5 is missing: an empty address is left out of the envelope while attr still carries "ip"
  // as an empty string.
  EXPECT_EQ(lines[0]["wire"]["envelope_fields"], json({1, 2, 4, 4, 10, 11}));
  EXPECT_EQ(lines[0]["envelope"]["attr"], json({{"ip", ""}, {"uuid", ""}}));
}

// File names and option values can be any bytes; the record must still be
// acceptable to the agent, while the payload bytes go through unchanged.
TEST(PushLogsDataTest, InvalidUtf8InStringFieldsIsReplaced) {
  Simulator sim;
  TempDir dir;
  // The serial ends in a lone 0xFF byte, which must come back as U+FFFD in the uuid attribute.
  VardinTarget target = TargetFor(sim, dir, "10.1.2.3", "SN\xff");
  pb::LogEntry e = FileEntry();
  e.set_name("r\xe9sum\xe9.txt");
  (*e.mutable_tags())["stage"] = "bad\xc3";

  ChildResult res = RunInChild([&] {
    std::map<std::string, std::string> attr;
    return -PushLogsData(target, "shiftpost", "v1.0.11", "", &attr, {e});
  });
  auto lines = sim.Stop();

  EXPECT_EQ(res.code, 0);
  // stderr must stay empty, which requires every string field to be valid UTF-8 before the entry
  // is serialized.
  EXPECT_EQ(res.err, "") << "the protobuf library complained";
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_FALSE(lines[0].contains("error")) << lines[0].dump();
  const json& got = lines[0]["envelope"]["data"][0];
  EXPECT_EQ(got["name"], "r\uFFFDsum\uFFFD.txt");
  EXPECT_EQ(got["tags"]["stage"], "bad\uFFFD");
  EXPECT_EQ(Base64Decode(got["value_b64"]), e.value());
  EXPECT_EQ(lines[0]["envelope"]["attr"]["uuid"], "SN\uFFFD");
}

TEST(PushLogsDataTest, WriterFailuresBecomeMinusOne) {
  // The fixed seed makes the noise repeatable; random bytes barely compress, so the compressed
  // envelope stays above the writer's 262143-byte item limit.
  std::mt19937 rng(1);
  std::string noise(300000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  pb::LogEntry huge = FileEntry();
  huge.set_value(noise);

  struct Case {
    const char* name;
    bool with_sim;
    pb::LogEntry entry;
    std::string last_line;
  };
  // clang-format off
  const Case cases[] = {
      {"no semaphore", false, BatchEntry(), "push data failed, return = -102\n"},
      {"compressed envelope over the item limit", true, huge,
       "push data failed, return = -3\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Simulator> sim;
    if (c.with_sim) sim.emplace();
    TempDir dir;
    VardinTarget target;
    // Without a simulator, fresh unique names match no existing object, so opening the semaphore
    // fails with -102.
    target.sem_name = sim ? sim->sem_name() : testing::UniqueName("nosem");
    target.shm_name = sim ? sim->shm_name() : testing::UniqueName("noshm");
    target.identity.cache_file = dir.File("machine.ip");
    WriteFile(target.identity.cache_file, "10.1.2.3," + std::to_string(std::time(nullptr)));
    testing::CapturedOutput output;
    // The streams are captured in this process because the call below runs without a child.
    target.output = output.streams();

    std::map<std::string, std::string> attr;
    // Whatever negative code the writer returns, PushLogsData gives -1; the code appears only in
    // its last output line.
    EXPECT_EQ(PushLogsData(target, "shiftpost", "v1.0.11", "", &attr, {c.entry}), -1);

    std::string out = output.out.Text();
    ASSERT_GE(out.size(), c.last_line.size());
    EXPECT_EQ(out.substr(out.size() - c.last_line.size()), c.last_line);
    EXPECT_EQ(out.find("push data success"), std::string::npos);
    if (sim) {
      // A refused push must leave nothing in the region for the simulator to drain.
      EXPECT_TRUE(sim->Stop().empty());
    }
  }
}

TEST(PushLogsDataTest, NoRegionGivesMinusOneAfterTheWriterLines) {
  // The semaphore exists but the region does not, so the writer stops at -103 after its two lines.
  testing::TestRegion r(/*with_sem=*/true, /*with_shm=*/false);
  TempDir dir;
  VardinTarget target;
  target.sem_name = r.sem_name();
  target.shm_name = r.shm_name();
  target.identity.cache_file = dir.File("machine.ip");
  WriteFile(target.identity.cache_file, "10.1.2.3," + std::to_string(std::time(nullptr)));
  testing::CapturedOutput output;
  target.output = output.streams();

  std::map<std::string, std::string> attr;
  EXPECT_EQ(PushLogsData(target, "shiftpost", "v1.0.11", "", &attr, {BatchEntry()}), -1);

  EXPECT_EQ(output.out.Text(), "Failed to get ipc mem\npush data failed, return = -103\n");
  EXPECT_EQ(output.err.Text(), "Failed to get shmget " + r.shm_name() + "\n");
}

TEST(Utf8Test, ReplacesEachIllFormedSubsequence) {
  struct Case {
    std::string in;
    std::string want;
  };
  // R is U+FFFD in UTF-8; each maximal ill-formed subsequence becomes one R, e.g. "\xE2\x82" is a
  // valid prefix cut short and gives one R, while "\xE0\x80\xAF" gives three because 0x80 cannot
  // follow 0xE0.
  const std::string R = "\xEF\xBF\xBD";
  // clang-format off
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                                    // truncated at the end
      {"\xE2\x82" "x", R + "x"},                      // truncated, one replacement
      {"\xC0\xAF", R + R},                            // overlong lead never valid
      {"\xE0\x80\xAF", R + R + R},                    // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                    // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},            // above U+10FFFF
      {"\x80\x80", R + R},                            // stray continuations
      {"\xF0\x9F\x98" "\xC3\xA9", R + "\xC3\xA9"},    // cut four-byte form
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToValidUtf8(c.in), c.want);
    // Input counts as valid exactly when conversion leaves it unchanged.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
    // Whatever goes in, the output is always valid UTF-8.
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in)));
  }
}

}  // namespace
}  // namespace shiftpost::agent
