// The store misbehaving under push-dir and push-file-kob, through the built
// binary and the local object store, inside the sandbox; and an upload
// killed in the middle of its parts, continued with Resume.
//
// Every row checks the same promises: the command exits with status 0; a
// failure reaches the user as one "run err:" line and no success line; a
// success line is printed only when the store holds the object whole; and
// whatever object the store holds under the key is byte for byte the local
// file (never a partial or wrong object).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "fault_store.h"
#include "testutil.h"

namespace shiftpost::e2e {
namespace {

// A key of the right shape that the store does not accept; it must never
// show either.
const char kWrongSecretKey[] = "Wr0ngKEYneverSHOWNeither00000000";

// What the store holds under the key after the run.
enum class Holds {
  kNothing,     // no object and no unfinished upload
  kWhole,       // the object, byte for byte the local file
  kOpenUpload,  // no object; an unfinished multipart upload for the key
};

struct Expect {
  bool ok = true;
  Holds holds = Holds::kWhole;
  std::string says;  // part of the run error the user sees
};

const Expect kStored{true, Holds::kWhole, ""};

struct Row {
  const char* name;
  json rules;
  Expect one_put;           // a file of one part
  Expect parts;             // a multipart upload
  bool parts_only = false;  // the fault only touches multipart requests
  int clock_offset_s = 0;   // the store's clock runs this far ahead
  bool wrong_key = false;   // the client signs with a key the store does not know
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// One way an object reaches the store.
struct Road {
  const char* name;
  std::vector<std::string> args;
  std::string object;  // last element of the key
  bool multipart;
};

std::vector<Road> Roads() {
  return {
      {"push-dir, one put", {"push-dir", "--dirpath", "/tmp/in/logs", "--uuid", kUuid}, "shiftpost.zip", false},
      {"push-dir, parts", {"push-dir", "--dirpath", "/tmp/in/tree", "--uuid", kUuid}, "shiftpost.zip", true},
      {"push-file-kob, one put",
       {"push-file-kob", "--filepath", "/tmp/in/small.log", "--uuid", kUuid},
       "small.log",
       false},
      {"push-file-kob, parts", {"push-file-kob", "--filepath", "/tmp/in/big.bin", "--uuid", kUuid}, "big.bin", true},
  };
}

class FaultMatrixTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    run_.Put("/tmp/in/logs/a.log", "first log\n");
    run_.Put("/tmp/in/logs/b.log", std::string(5000, 'b'));
    run_.Put("/tmp/in/small.log", "a small file\n");
    // Above the 16 MiB automatic part size, in the archive as well.
    run_.Put("/tmp/in/tree/a.log", "tree log\n");
    run_.Put("/tmp/in/tree/blob.bin", RandomBytes(20 << 20, 1));
    run_.Put("/tmp/in/big.bin", RandomBytes(20 << 20, 2));
  }

  // Runs `road` against the store set up for `row` and checks every promise.
  void Check(const Row& row, const Road& road) {
    const Expect& want = road.multipart ? row.parts : row.one_put;
    run_.store().Reset();
    run_.store().SetFaults(row.rules);
    if (row.clock_offset_s != 0) {
      run_.store().Admin("POST", "/_admin/clock", json{{"offset_s", row.clock_offset_s}}.dump());
    }
    run_.RemoveArchives();

    Outcome out = run_.Start(road.args, row.wrong_key ? kWrongSecretKey : kStoreSecretKey)->Wait();

    std::string key = std::string(kPrefix) + road.object;
    std::string local;
    if (road.args[0] == "push-dir") {
      std::vector<std::string> archives = run_.Archives();
      ASSERT_EQ(archives.size(), 1u);
      local = ReadFile(archives[0]);
    } else {
      local = ReadFile(run_.Host(road.args[2]));
    }
    std::string first_line = (road.args[0] == "push-dir" ? "push dirs: " : "push files: ") + road.args[2] + "\n";

    EXPECT_EQ(out.status, 0);
    for (const std::string* text : {&out.out, &out.err}) {
      EXPECT_THAT(*text, Not(HasSubstr(kStoreSecretKey)));
      EXPECT_THAT(*text, Not(HasSubstr(kWrongSecretKey)));
    }
    if (want.ok) {
      EXPECT_EQ(out.err, "");
      std::string success = road.args[0] == "push-dir" ? "" : key + "\n";
      EXPECT_EQ(out.out, first_line + success + "kob_upload_uri: " + kPrefix + "\n");
    } else {
      // No success line of any kind: only what was printed before the upload.
      EXPECT_EQ(out.out, first_line);
      EXPECT_THAT(out.err, MatchesRegex("run err: failed to upload file: kob update rsp: "
                                        "(<nil>|&\\{Response:0x[0-9a-f]+\\}), err: (.|\n)*"));
      EXPECT_THAT(out.err, HasSubstr(want.says));
      EXPECT_THAT(out.err, EndsWith("\n\n"));
    }

    std::optional<std::string> stored = run_.Stored(key);
    if (stored) {
      // Whatever the outcome, an object under the key is the whole file.
      EXPECT_TRUE(*stored == local) << "stored " << stored->size() << " bytes of " << local.size();
    }
    json uploads = run_.Uploads();
    switch (want.holds) {
      case Holds::kNothing:
        EXPECT_FALSE(stored.has_value());
        EXPECT_THAT(uploads, IsEmpty());
        break;
      case Holds::kWhole:
        EXPECT_TRUE(stored.has_value());
        EXPECT_THAT(uploads, IsEmpty());
        break;
      case Holds::kOpenUpload:
        EXPECT_FALSE(stored.has_value());
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].at("key"), key);
        break;
    }
  }

  StoreRunner run_;
};

TEST_P(FaultMatrixTest, ThroughEveryRoad) {
  const Row& row = GetParam();
  for (const Road& road : Roads()) {
    if (row.parts_only && !road.multipart) continue;
    SCOPED_TRACE(road.name);
    Check(row, road);
  }
}

json Rule(json fields) { return json::array({std::move(fields)}); }

// clang-format off
const Row kRows[] = {
    {"BurstOf5xxShorterThanTheAttempts", Rule({{"action", "status"}, {"status", 503}, {"times", 2}}), kStored,
     kStored},
    {"BurstOf5xxOnOnePart",
     Rule({{"method", "PUT"}, {"query_re", "partNumber=2&"}, {"action", "status"}, {"status", 502}, {"times", 2}}),
     kStored, kStored, true},
    {"5xxOnEveryAnswer", Rule({{"action", "status"}, {"status", 503}}),
     {false, Holds::kNothing, "503 ServiceUnavailable"}, {false, Holds::kNothing, "503 ServiceUnavailable"}},
    {"5xxOnEveryAttemptOfOnePart",
     Rule({{"method", "PUT"}, {"query_re", "partNumber=2&"}, {"action", "status"}, {"status", 500}}), kStored,
     {false, Holds::kOpenUpload, "part 2 failed to get resp content. error: PUT "},
     true},
    {"ConnectionDroppedMidBodyOnce", Rule({{"method", "PUT"}, {"action", "drop"}, {"times", 1}}), kStored,
     kStored},
    {"ConnectionDroppedMidBodyEveryTime", Rule({{"method", "PUT"}, {"action", "drop"}}),
     {false, Holds::kNothing, "Connection reset by peer"},
     {false, Holds::kOpenUpload, "failed to get resp content. error: Put "}},
    // The store keeps what it received, but the client cannot tell that it
    // is whole, so it does not claim it.
    {"AnswersWithoutCrc64Header", Rule({{"action", "no_crc"}}),
     {false, Holds::kWhole, "verification failed, want:"},
     {false, Holds::kOpenUpload, "verification failed, want:"}},
    {"WrongCrc64HeaderOnce", Rule({{"method", "PUT"}, {"action", "bad_crc"}, {"times", 1}}), kStored, kStored},
    {"WrongCrc64OfTheFinishedObject",
     Rule({{"method", "POST"}, {"query_re", "uploadId="}, {"action", "bad_crc"}}), kStored,
     {false, Holds::kWhole, "verification failed, want:"},
     true},
    {"MalformedXmlAnswers", Rule({{"action", "bad_xml"}}), kStored, kStored},
    {"CompletionOf200CarryingAnError", Rule({{"action", "error_200"}}), kStored,
     {false, Holds::kOpenUpload, "response 200 OK, but body contains an error, ["},
     true},
    {"ExpiredSignature", json::array(), {false, Holds::kNothing, "403 RequestTimeTooSkewed"},
     {false, Holds::kNothing, "403 RequestTimeTooSkewed"}, false, 7200},
    {"WrongSignature", json::array(), {false, Holds::kNothing, "403 SignatureDoesNotMatch"},
     {false, Holds::kNothing, "403 SignatureDoesNotMatch"}, false, 0, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A store that reads each request and never answers: every attempt ends at
// the client's 100-second exchange limit, three attempts per put, so this
// takes five minutes or so. Both commands run at once to share the wait.
TEST(StoreStopsAnsweringTest, EveryAttemptEndsAtTheTimeLimitAndNothingIsClaimed) {
  StoreRunner run;
  run.Put("/tmp/in/logs/a.log", "first log\n");
  run.Put("/tmp/in/small.log", "a small file\n");
  run.store().SetFaults(Rule({{"action", "hang"}}));

  auto dir = run.Start({"push-dir", "--dirpath", "/tmp/in/logs", "--uuid", kUuid});
  auto file = run.Start({"push-file-kob", "--filepath", "/tmp/in/small.log", "--uuid", kUuid});
  Outcome dir_out = dir->Wait();
  Outcome file_out = file->Wait();

  const std::pair<const char*, const Outcome*> runs[] = {{"push-dir", &dir_out}, {"push-file-kob", &file_out}};
  for (const auto& [name, out] : runs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(out->status, 0);
    EXPECT_THAT(out->out, Not(HasSubstr("kob_upload_uri")));
    EXPECT_THAT(out->err, StartsWith("run err: failed to upload file: kob update rsp: <nil>, err: "));
    EXPECT_THAT(out->err, HasSubstr("Client.Timeout exceeded"));
  }
  EXPECT_THAT(run.store().Objects(), IsEmpty());
  // Three attempts each, none answered.
  json requests = run.store().Requests();
  EXPECT_EQ(requests.size(), 6u);
  for (const json& r : requests) EXPECT_TRUE(r.at("status").is_null()) << r.dump();
}

// The request lines of `log` from entry `from` on, without the upload id.
std::vector<std::string> RequestKinds(const json& log, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < log.size(); ++i) {
    std::string query = log[i].at("query");
    RE2::GlobalReplace(&query, "uploadId=[0-9a-f]+", "uploadId=U");
    out.push_back(log[i].at("method").get<std::string>() + " ?" + query);
  }
  return out;
}

// A process killed while one of its parts is on the wire leaves an
// unfinished upload; the next Upload with Resume continues it and sends
// only the parts the store does not have.
TEST(ResumeAfterKillTest, OnlyTheMissingPartsAreSent) {
  TempDir dir;
  LocalStore store;
  const std::string file = dir / "resume.bin";
  const std::string content = RandomBytes(8 << 20, 3);
  WriteFile(file, content);
  const std::string key = "/fault/resume.bin";
  // The driver takes the account from its environment.
  setenv("KOB_SECRET_ID", kStoreSecretId, 1);
  setenv("KOB_SECRET_KEY", kStoreSecretKey, 1);
  std::vector<std::string> argv = {std::string(SHIFTPOST_BINARY_DIR) + "/fault-driver",
                                   "--url",
                                   store.endpoint(),
                                   "--file",
                                   file,
                                   "--key",
                                   key,
                                   "--part-size-mb",
                                   "1"};

  // Part 5 is read by the store and never answered, so the driver is
  // certainly inside its upload when it is killed.
  store.SetFaults(Rule({{"method", "PUT"}, {"query_re", "partNumber=5&"}, {"action", "hang"}}));
  Process first(argv);
  ASSERT_TRUE(WaitUntil([&] {
    for (const json& r : store.Requests()) {
      if (r.at("query").get<std::string>().starts_with("partNumber=5&")) return true;
    }
    return !first.Running();
  }));
  first.Signal(SIGKILL);
  EXPECT_EQ(first.Wait().status, 128 + SIGKILL);

  json uploads = store.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<int> stored_parts;
  for (const json& p : uploads[0].at("parts")) stored_parts.push_back(p.at("part_number"));
  EXPECT_THAT(stored_parts, ::testing::ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(store.Objects(), IsEmpty());

  store.SetFaults(json::array());
  size_t before = store.Requests().size();
  argv.push_back("--resume");
  Outcome resumed = RunProcess(argv);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "stored " + key + "\n");
  EXPECT_THAT(RequestKinds(store.Requests(), before),
              ::testing::ElementsAre("GET ?uploads&encoding-type=url&prefix=%2Ffault%2Fresume.bin",
                                     "GET ?uploadId=U&encoding-type=url", "PUT ?partNumber=5&uploadId=U",
                                     "PUT ?partNumber=6&uploadId=U", "PUT ?partNumber=7&uploadId=U",
                                     "PUT ?partNumber=8&uploadId=U", "POST ?uploadId=U"));
  store.SaveObject(key, dir / "back.bin");
  EXPECT_TRUE(ReadFile(dir / "back.bin") == content);
  EXPECT_THAT(store.Uploads(), IsEmpty());
}

}  // namespace
}  // namespace shiftpost::e2e
