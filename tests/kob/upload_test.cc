// Upload end to end against the local object store: the single-put and
// multipart roads, workers, failures that leave the upload open, resume,
// and the whole-object CRC-64 check.
#include "kob/upload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kob/digest.h"
#include "upload_store.h"

namespace shiftpost::kob {
namespace {

using testing::KobStore;
using testing::PartGate;
using testing::json;

// Keeps every progress event it is handed, under a mutex so callbacks from more than one thread
// cannot race on the vector. Tests read events only after Upload has returned.
class Recorder : public ProgressListener {
 public:
  void ProgressChangedCallback(const ProgressEvent& e) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<ProgressEvent> events;
};

// Computes the CRC-64 of the whole buffer from a zero seed. The tests compare it, through
// std::to_string, with the decimal crc64 string the store reports. An empty buffer gives 0.
uint64_t CrcOf(const std::string& data) { return Crc64::Update(0, data.data(), data.size()); }

// Builds the ETag expected for one part: the hex MD5 of its bytes in double quotes. The
// completion-body check later strips these quotes and writes them as &#34; instead.
std::string PartTag(const std::string& bytes) { return "\"" + HexEncode(calMD5Digest(bytes)) + "\""; }

class UploadTest : public testing::StoreTest {
 protected:
  // Writes the data under the fixture's temporary dir_ and returns the full path. Writing the same
  // name again overwrites the earlier file.
  std::string MakeFile(const std::string& name, const std::string& data) {
    std::string path = dir_ / name;
    testing::WriteFile(path, data);
    return path;
  }

  // The stored object's size and CRC-64 as the store reports them.
  json StoredObject(const std::string& key) {
    // Does a linear scan over the store's objects. A default (null) json comes back when no object
    // has the key, and callers test for that with is_null.
    for (const json& o : store_->Objects()) {
      if (o["key"] == key) return o;
    }
    return json();
  }

  // Part numbers of the part requests, in arrival order.
  std::vector<int> PartRequests() {
    std::vector<int> out;
    // The "partNumber=" filter keeps only part uploads, so a single whole-object PUT is not
    // counted. atoi yields 0 if the query has no partNumber.
    for (const json& e : store_->RequestsFor("PUT", "partNumber=")) {
      Values q = ParseQuery(e["query"].get<std::string>());
      out.push_back(std::atoi(q.Get("partNumber").c_str()));
    }
    return out;
  }
};

// Marks the size boundary between the two upload roads. With default options a file of up to 16
// MiB goes in one PUT, and anything larger is cut into 16 MiB parts.
constexpr int64_t k16MiB = 16 * kMiB;

TEST_F(UploadTest, SizeChoosesOnePutOrPartsAndTheStoredBytesMatch) {
  struct Case {
    const char* name;
    int64_t size;
    int puts;
    std::vector<int64_t> parts;
  };
  // An empty file and a file of exactly 16 MiB each take one PUT. One byte more gives a full 16
  // MiB part plus a 1-byte part, and no single PUT.
  const Case cases[] = {
      {"empty file", 0, 1, {}},
      {"exactly 16 MiB", k16MiB, 1, {}},
      {"16 MiB and one byte", k16MiB + 1, 0, {k16MiB, 1}},
  };
  auto client = store_->NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears stored objects, the request log and the failure rules, so each case counts only its
    // own requests.
    store_->Reset();
    // An empty body has CRC 0, so an answer without the CRC header passes.
    if (c.size == 0) store_->SetFaults(json::parse(R"([{"method":"PUT","action":"no_crc"}])"));
    std::string data = testing::RandomBytes(static_cast<size_t>(c.size), 7);
    std::string path = MakeFile("f", data);
    FileUploadOptions opt;
    // Only the content type is set. The single-put branch expects it on the PUT, while the
    // multipart branch expects it on the initiate request instead.
    opt.InitOptions = std::make_shared<InitiateMultipartUploadOptions>();
    opt.InitOptions->ObjectPutHeaderOptions = std::make_shared<ObjectPutHeaderOptions>();
    opt.InitOptions->ObjectPutHeaderOptions->ContentType = "application/octet-stream";

    UploadOutcome out = Upload(client->Object, Context::Background(), "/t/f.bin", path, &opt);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    ASSERT_NE(out.result, nullptr);
    ASSERT_NE(out.resp, nullptr);
    json stored = StoredObject("/t/f.bin");
    ASSERT_FALSE(stored.is_null());
    EXPECT_EQ(stored["size"], c.size);
    EXPECT_EQ(stored["crc64"], std::to_string(CrcOf(data)));

    // puts holds both whole-object and part PUTs. "uploads" picks out the initiate POST, and
    // "uploadId=" picks out the completion POST.
    auto puts = store_->RequestsFor("PUT");
    auto inits = store_->RequestsFor("POST", "uploads");
    auto completes = store_->RequestsFor("POST", "uploadId=");
    if (c.puts == 1) {
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts[0]["body_length"], c.size);
      EXPECT_EQ(puts[0]["header_map"]["content-type"][0], "application/octet-stream");
      EXPECT_TRUE(inits.empty());
      EXPECT_EQ(out.result->Key, "/t/f.bin");
      // The Location is the endpoint, a slash, then the key. Because the key itself begins with
      // "/", the result holds a double slash.
      EXPECT_EQ(out.result->Location, store_->endpoint() + "//t/f.bin");
      EXPECT_EQ(out.result->ETag, stored["etag"]);
    } else {
      ASSERT_EQ(puts.size(), c.parts.size());
      for (size_t i = 0; i < c.parts.size(); ++i) EXPECT_EQ(puts[i]["body_length"], c.parts[i]);
      ASSERT_EQ(inits.size(), 1u);
      EXPECT_EQ(inits[0]["header_map"]["content-type"][0], "application/octet-stream");
      EXPECT_EQ(completes.size(), 1u);
      EXPECT_EQ(out.result->Key, "/t/f.bin");
      EXPECT_EQ(out.result->ETag, stored["etag"]);
    }
  }
}

TEST_F(UploadTest, WorkerCountBelowOneRunsPartsOneAtATimeInOrder) {
  // 3.5 MiB cut into 1 MiB parts gives four parts: three full ones and a half-MiB last one.
  std::string path = MakeFile("f", testing::RandomBytes(3 * kMiB + kMiB / 2, 1));
  for (int workers : {0, -3}) {
    SCOPED_TRACE(workers);
    store_->Reset();
    std::shared_ptr<PartGate> gate;
    // NewClient hands the inner transport to this factory, and the PartGate it returns wraps every
    // request. The test keeps that gate so it can read the in-flight peak afterwards.
    auto client = store_->NewClient([&](std::shared_ptr<RoundTripper> inner) {
      gate = std::make_shared<PartGate>(inner);
      return gate;
    });
    FileUploadOptions opt;
    opt.PartSizeMB = 1;
    opt.WorkerCount = workers;
    UploadOutcome out = Upload(client->Object, Context::Background(), "k", path, &opt);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    // A peak of one concurrent part request, together with numbering 1 to 4 in arrival order,
    // shows the parts were sent one after another.
    EXPECT_EQ(gate->max_in_flight(), 1);
    EXPECT_EQ(PartRequests(), (std::vector<int>{1, 2, 3, 4}));
  }
}

TEST_F(UploadTest, PartsFinishingOutOfOrderCompleteInAscendingOrder) {
  std::string data = testing::RandomBytes(3 * kMiB, 2);
  std::string path = MakeFile("f", data);
  std::shared_ptr<PartGate> gate;
  auto client = store_->NewClient([&](std::shared_ptr<RoundTripper> inner) {
    gate = std::make_shared<PartGate>(inner);
    return gate;
  });
  // Part 1 goes out only after the two others were answered.
  gate->Hold(1, 2);
  auto listener = std::make_shared<Recorder>();
  FileUploadOptions opt;
  opt.PartSizeMB = 1;
  opt.WorkerCount = 3;
  opt.InitOptions = std::make_shared<InitiateMultipartUploadOptions>();
  opt.InitOptions->ObjectPutHeaderOptions = std::make_shared<ObjectPutHeaderOptions>();
  opt.InitOptions->ObjectPutHeaderOptions->Listener = listener;

  UploadOutcome out = Upload(client->Object, Context::Background(), "k", path, &opt);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_GE(gate->max_in_flight(), 2);
  EXPECT_EQ(PartRequests().back(), 1);
  // Builds the completion body the store must receive. substr drops PartTag's own quotes, and the
  // XML writes them as &#34; around each part's MD5.
  std::string want = "<CompleteMultipartUpload>";
  for (int i = 0; i < 3; ++i) {
    std::string tag = PartTag(data.substr(static_cast<size_t>(i) * kMiB, kMiB));
    want += "<Part><ETag>&#34;" + tag.substr(1, tag.size() - 2) + "&#34;</ETag><PartNumber>" + std::to_string(i + 1) +
            "</PartNumber></Part>";
  }
  want += "</CompleteMultipartUpload>";
  EXPECT_EQ(gate->completion_body(), want);
  EXPECT_EQ(StoredObject("k")["crc64"], std::to_string(CrcOf(data)));

  // Progress comes on the caller's task, one advance per collected part.
  const int64_t total = 3 * kMiB;
  // Reduces each event to its type, RWBytes, ConsumedBytes and TotalBytes. For 3 MiB the expected
  // sequence is Begin at 0, three advances of 1 MiB reaching 1, 2 and 3 MiB, then Finish at 3 MiB.
  std::vector<std::tuple<int, int64_t, int64_t, int64_t>> got;
  for (const auto& e : listener->events) got.emplace_back(e.EventType, e.RWBytes, e.ConsumedBytes, e.TotalBytes);
  EXPECT_EQ(got, (std::vector<std::tuple<int, int64_t, int64_t, int64_t>>{{ProgressBegin, 0, 0, total},
                                                                          {ProgressAdvance, kMiB, kMiB, total},
                                                                          {ProgressAdvance, kMiB, 2 * kMiB, total},
                                                                          {ProgressAdvance, kMiB, 3 * kMiB, total},
                                                                          {ProgressFinish, 0, 3 * kMiB, total}}));
}

TEST_F(UploadTest, AFailedPartEndsTheUploadAndLeavesItOpen) {
  // 4 MiB plus 5 bytes in 1 MiB parts gives five parts. Parts 2 and 4 are set to answer 503 on
  // every attempt.
  std::string data = testing::RandomBytes(4 * kMiB + 5, 3);
  std::string path = MakeFile("f", data);
  auto client = store_->NewClient();
  store_->SetFaults(json::parse(R"([
      {"method":"PUT","query_re":"partNumber=2&","action":"status","status":503},
      {"method":"PUT","query_re":"partNumber=4&","action":"status","status":503}])"));
  auto listener = std::make_shared<Recorder>();
  FileUploadOptions opt;
  opt.PartSizeMB = 1;
  opt.InitOptions = std::make_shared<InitiateMultipartUploadOptions>();
  opt.InitOptions->ObjectPutHeaderOptions = std::make_shared<ObjectPutHeaderOptions>();
  opt.InitOptions->ObjectPutHeaderOptions->Listener = listener;

  UploadOutcome out = Upload(client->Object, Context::Background(), "k", path, &opt);
  ASSERT_FALSE(out.err.ok());
  EXPECT_EQ(out.result, nullptr);
  EXPECT_EQ(out.resp, nullptr);
  json uploads = store_->Uploads();
  // The failed upload stays open in the store: there is one upload, and it holds part 1 only.
  ASSERT_EQ(uploads.size(), 1u);
  std::string id = uploads[0]["upload_id"];
  // The message names the upload id and the failing part, followed by the request error that
  // carries the 503 status.
  const std::string prefix = "UploadID " + id + ", part 2 failed to get resp content. error: PUT ";
  EXPECT_EQ(out.err.message().substr(0, prefix.size()), prefix) << out.err.message();
  EXPECT_NE(out.err.message().find(": 503 ServiceUnavailable(Message: "), std::string::npos) << out.err.message();
  // Once part 2 has used its three attempts the upload cannot finish:
  // no later part is started, and nothing is finished.
  EXPECT_EQ(PartRequests(), (std::vector<int>{1, 2, 2, 2}));
  EXPECT_TRUE(store_->RequestsFor("POST", "uploadId=").empty());
  std::vector<int> stored;
  for (const json& p : uploads[0]["parts"]) stored.push_back(p["part_number"]);
  EXPECT_EQ(stored, (std::vector<int>{1}));
  // Progress advanced only until the first failure.
  ASSERT_EQ(listener->events.size(), 3u);
  EXPECT_EQ(listener->events[1].EventType, ProgressAdvance);
  EXPECT_EQ(listener->events[2].EventType, ProgressFail);
  EXPECT_EQ(listener->events[2].ConsumedBytes, kMiB);
  EXPECT_EQ(listener->events[2].Err.message(), out.err.message());
}

TEST_F(UploadTest, ResumeSendsOnlyMissingPartsAndMismatchStartsAFreshUpload) {
  std::string data = testing::RandomBytes(4 * kMiB + 5, 4);
  std::string path = MakeFile("f", data);
  auto client = store_->NewClient();
  FileUploadOptions opt;
  opt.PartSizeMB = 1;
  opt.Resume = true;

  // Each case runs twice with Resume on. The first run always fails at the completion, leaving an
  // open upload. The second run has no failure rules and must finish, either by reusing that
  // upload or by starting a new one.
  struct Case {
    const char* name;
    std::string fault_query;  // part left out of the first run ("" for none)
    bool change_file;
    std::vector<int> resumed_parts;
    bool same_id;
  };
  const Case cases[] = {
      {"every part stored", "", false, {}, true},
      // The first run ends at part 4, which fails for good; 5 is never sent.
      {"parts 4 and 5 missing", "partNumber=4&", false, {4, 5}, true},
      {"a stored part differs", "", true, {1, 2, 3, 4, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->Reset();
    // Restores the original bytes, because an earlier case may have changed the file. Reset clears
    // the store but leaves local files alone.
    testing::WriteFile(path, data);
    // First run: the finish (and the chosen parts) keep failing.
    json rules = json::parse(R"([{"method":"POST","query_re":"uploadId=","action":"status","status":503}])");
    if (!c.fault_query.empty()) {
      rules.push_back({{"method", "PUT"}, {"query_re", c.fault_query}, {"action", "status"}, {"status", 503}});
    }
    store_->SetFaults(rules);
    UploadOutcome first = Upload(client->Object, Context::Background(), "k", path, &opt);
    ASSERT_FALSE(first.err.ok());
    // Records the id of the upload left open by the first run, so the second run's completion can
    // be matched against it.
    std::string first_id = store_->Uploads()[0]["upload_id"];

    store_->SetFaults(json::array());
    std::string now = data;
    // Flipping the byte at 1 MiB + 10 changes part 2, which covers [1 MiB, 2 MiB). Its MD5 then no
    // longer matches the stored part, so all five parts go out under a new upload.
    if (c.change_file) now[kMiB + 10] ^= 0x55;
    testing::WriteFile(path, now);
    // Requests logged before this index belong to the first run and are skipped in the counts
    // below.
    size_t log_start = store_->SettledRequests().size();
    UploadOutcome second = Upload(client->Object, Context::Background(), "k", path, &opt);
    ASSERT_TRUE(second.err.ok()) << second.err.message();
    EXPECT_EQ(StoredObject("k")["crc64"], std::to_string(CrcOf(now)));

    std::vector<int> parts;
    int inits = 0;
    std::string completed_query;
    json log = store_->SettledRequests();
    for (size_t i = log_start; i < log.size(); ++i) {
      std::string q = log[i]["query"];
      if (log[i]["method"] == "PUT") parts.push_back(std::atoi(ParseQuery(q).Get("partNumber").c_str()));
      if (log[i]["method"] == "POST" && q == "uploads") ++inits;
      // rfind with position 0 is a prefix test. If more than one completion request appears, the
      // last one is kept.
      if (log[i]["method"] == "POST" && q.rfind("uploadId=", 0) == 0) completed_query = q;
    }
    EXPECT_EQ(parts, c.resumed_parts);
    EXPECT_EQ(inits, c.same_id ? 0 : 1);
    EXPECT_EQ(completed_query == "uploadId=" + first_id, c.same_id) << completed_query;
  }
}

TEST_F(UploadTest, CancellingTheCallerAfterEveryPartIsStoredDoesNotStopTheFinish) {
  // 2 MiB plus 1 byte gives three parts. The caller's context is cancelled once the last part has
  // been answered.
  std::string data = testing::RandomBytes(2 * kMiB + 1, 5);
  std::string path = MakeFile("f", data);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::shared_ptr<PartGate> gate;
  auto client = store_->NewClient([&](std::shared_ptr<RoundTripper> inner) {
    gate = std::make_shared<PartGate>(inner);
    return gate;
  });
  // The init-capture copies cancel into the callback. It fires when the gate sees part 3's answer,
  // which is after every part is stored but before the completion is sent.
  gate->OnAnswered([&, cancel = cancel](int part) {
    if (part == 3) cancel();
  });
  FileUploadOptions opt;
  opt.PartSizeMB = 1;
  UploadOutcome out = Upload(client->Object, ctx, "k", path, &opt);
  // Done confirms the cancel really happened. The upload must nevertheless succeed, with exactly
  // one completion request and a matching whole-object CRC.
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(store_->RequestsFor("POST", "uploadId=").size(), 1u);
  EXPECT_EQ(StoredObject("k")["crc64"], std::to_string(CrcOf(data)));
}

TEST_F(UploadTest, WholeObjectCrcComparisonAndItsSkip) {
  // kMiB + 3 bytes gives two parts, so the upload takes the multipart road and ends in a
  // completion.
  std::string data = testing::RandomBytes(kMiB + 3, 6);
  std::string path = MakeFile("f", data);
  auto client = store_->NewClient();
  FileUploadOptions opt;
  opt.PartSizeMB = 1;

  // The finish answers without its CRC: the object is there, the call
  // still fails, with the result and the reply.
  store_->SetFaults(json::parse(R"([{"method":"POST","query_re":"uploadId=","action":"no_crc"}])"));
  UploadOutcome out = Upload(client->Object, Context::Background(), "k", path, &opt);
  ASSERT_FALSE(out.err.ok());
  ASSERT_NE(out.result, nullptr);
  ASSERT_NE(out.resp, nullptr);
  EXPECT_EQ(out.result->ETag, StoredObject("k")["etag"]);
  // The message carries the expected CRC, 0 as the returned value, the empty header value, and the
  // parse error for "". It ends with the reply's header map, which is why only the prefix and the
  // closing ']' are checked.
  const std::string want = "verification failed, want:" + std::to_string(CrcOf(data)) +
                           ", return:0, x-kob-hash-crc64ecma: , err:parsing \"\": invalid syntax, header:map[";
  EXPECT_EQ(out.err.message().substr(0, want.size()), want) << out.err.message();
  EXPECT_EQ(out.err.message().back(), ']');

  // Skipped: no whole-object comparison, but every request still checks
  // its own CRC, so a part answered without one is sent again.
  store_->Reset();
  // "times":1 limits the part-1 rule to a single answer. The completion still lacks its CRC, but
  // with SkipCRC64Check set the upload succeeds. The expected part requests 1, 1, 2 show that part
  // 1 was sent again.
  store_->SetFaults(json::parse(R"([{"method":"POST","query_re":"uploadId=","action":"no_crc"},
      {"method":"PUT","query_re":"partNumber=1&","action":"no_crc","times":1}])"));
  opt.SkipCRC64Check = true;
  out = Upload(client->Object, Context::Background(), "k", path, &opt);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(PartRequests(), (std::vector<int>{1, 1, 2}));
}

TEST_F(UploadTest, StartOptionsReachTheStartThePartsAndTheFinishAsEachNeeds) {
  std::string path = MakeFile("f", testing::RandomBytes(kMiB + 1, 8));
  auto client = store_->NewClient();
  FileUploadOptions opt;
  opt.PartSizeMB = 1;
  opt.InitOptions = std::make_shared<InitiateMultipartUploadOptions>();
  // Creates the header options, stores them in InitOptions, and binds h to them in one expression.
  auto& h = *(opt.InitOptions->ObjectPutHeaderOptions = std::make_shared<ObjectPutHeaderOptions>());
  h.ContentType = "text/plain";
  h.XKobStorageClass = "COLD";
  h.XKobTrafficLimit = 8192000;
  UploadOutcome out = Upload(client->Object, Context::Background(), "k", path, &opt);
  ASSERT_TRUE(out.err.ok()) << out.err.message();

  // The initiate request carries content type and storage class. Parts carry only the traffic
  // limit, printed as a decimal string. The completion keeps the storage class but sends its own
  // XML content type.
  json init = store_->RequestsFor("POST", "uploads")[0]["header_map"];
  EXPECT_EQ(init["content-type"][0], "text/plain");
  EXPECT_EQ(init["x-kob-storage-class"][0], "COLD");
  for (const json& part : store_->RequestsFor("PUT", "partNumber=")) {
    EXPECT_EQ(part["header_map"]["x-kob-traffic-limit"][0], "8192000");
    EXPECT_FALSE(part["header_map"].contains("x-kob-storage-class"));
    EXPECT_FALSE(part["header_map"].contains("content-type"));
  }
  json finish = store_->RequestsFor("POST", "uploadId=")[0]["header_map"];
  EXPECT_EQ(finish["x-kob-storage-class"][0], "COLD");
  EXPECT_EQ(finish["content-type"][0], "application/xml");
}

TEST_F(UploadTest, LocalFileProblemsComeBackUnchanged) {
  auto client = store_->NewClient();
  std::string missing = dir_ / "missing";
  // Options may be null. A missing file's open error is returned as the error message, with the
  // path in it.
  UploadOutcome out = Upload(client->Object, Context::Background(), "k", missing, nullptr);
  EXPECT_EQ(out.err.message(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(out.result, nullptr);
  out = Upload(client->Object, Context::Background(), "k", "", nullptr);
  EXPECT_EQ(out.err.message(), "filePath invalid");
  // Neither local failure may reach the store, so the request log stays empty.
  EXPECT_TRUE(store_->SettledRequests().empty());
}

}  // namespace
}  // namespace shiftpost::kob
