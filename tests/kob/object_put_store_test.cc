// Single puts against the local object store: attempts of memory and file
// bodies under store refusals, lost connections and missing CRCs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kob/object_put.h"
#include "upload_store.h"

namespace shiftpost::kob {
namespace {

using testing::json;
using testing::KobStore;

using PutTest = testing::StoreTest;

// Kind sorts a put's error into final store refusal, retry failure, or anything else, which counts
// as kNone.
enum class Kind { kNone, kStoreError, kRetryError };

Kind KindOf(const Error& err) {
  if (err.ok()) return Kind::kNone;
  // RetryError is tested first, so an error that is a RetryError counts as kRetryError.
  if (err.As<RetryError>() != nullptr) return Kind::kRetryError;
  if (err.As<ErrorResponse>() != nullptr) return Kind::kStoreError;
  return Kind::kNone;
}

// Each case gives the faults JSON for the store, the number of PUTs the store should see, and the
// expected error kind.
struct AttemptCase {
  const char* name;
  const char* faults;
  size_t sends;
  Kind kind;
};

// A memory body is rewound before each attempt. A 503 is tried again up to three sends in total,
// while a 403 or a success status without a CRC header ends after one send.
TEST_F(PutTest, MemoryBodiesAreMovedBackAndSentAgainByTheRetryRule) {
  const std::string data = "rewind me, please";
  // clang-format off
  const AttemptCase cases[] = {
      {"two 503 then success", R"([{"method":"PUT","action":"status","status":503,"times":2}])", 3, Kind::kNone},
      {"503 every time", R"([{"method":"PUT","action":"status","status":503}])", 3, Kind::kStoreError},
      {"a 4xx refusal is final", R"([{"method":"PUT","action":"status","status":403,"code":"AccessDenied"}])", 1,
       Kind::kStoreError},
      {"CRC missing: a success status is not retried", R"([{"method":"PUT","action":"no_crc"}])", 1,
       Kind::kRetryError},
  };
  // clang-format on
  for (const AttemptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset clears the store between cases, so RequestsFor counts only this case's sends.
    store_->Reset();
    store_->SetFaults(json::parse(c.faults));
    CallResult res = Put(client_->Object, Context::Background(), "m", NewStringReader(data), nullptr);
    EXPECT_EQ(KindOf(res.err), c.kind) << res.err.message();
    // Even a failed put has a response, since the store did answer.
    EXPECT_NE(res.value, nullptr);
    auto sends = store_->RequestsFor("PUT");
    ASSERT_EQ(sends.size(), c.sends);
    // Every send carries the full body length, which shows the reader was rewound before each one.
    for (const json& s : sends) EXPECT_EQ(s["body_length"], data.size()) << s.dump();
    if (c.kind == Kind::kNone) {
      EXPECT_EQ(store_->Object("m"), data);
    }
  }
}

// PutFromFile always makes three sends when the put keeps failing, even for a 403 or a missing
// CRC, unlike Put with a memory body.
TEST_F(PutTest, FilesAreSentOncePerPutAndThreeTimesByPutFromFile) {
  std::string path = dir_ / "f";
  testing::WriteFile(path, "file body");
  // clang-format off
  const AttemptCase cases[] = {
      {"503 every time", R"([{"method":"PUT","action":"status","status":503}])", 3, Kind::kStoreError},
      {"a 4xx refusal is tried again", R"([{"method":"PUT","action":"status","status":403}])", 3,
       Kind::kStoreError},
      {"CRC missing", R"([{"method":"PUT","action":"no_crc"}])", 3, Kind::kRetryError},
      {"one 503, then success", R"([{"method":"PUT","action":"status","status":503,"times":1}])", 2, Kind::kNone},
  };
  // clang-format on
  for (const AttemptCase& c : cases) {
    SCOPED_TRACE(c.name);
    store_->Reset();
    store_->SetFaults(json::parse(c.faults));
    CallResult res = PutFromFile(client_->Object, Context::Background(), "f", path, nullptr);
    EXPECT_EQ(KindOf(res.err), c.kind) << res.err.message();
    EXPECT_NE(res.value, nullptr);
    EXPECT_EQ(store_->RequestsFor("PUT").size(), c.sends);
  }

  // A plain Put of a file: the send closes the file, so there is no second.
  store_->Reset();
  store_->SetFaults(json::parse(R"([{"method":"PUT","action":"status","status":503}])"));
  auto file = FileReader::Open(path);
  ASSERT_TRUE(file.ok());
  CallResult once = Put(client_->Object, Context::Background(), "f", file.value, nullptr);
  EXPECT_EQ(KindOf(once.err), Kind::kStoreError);
  EXPECT_EQ(store_->RequestsFor("PUT").size(), 1u);
}

TEST_F(PutTest, TheMissingCrcMessageNamesBothValuesAndTheHeaders) {
  store_->SetFaults(json::parse(R"([{"method":"PUT","action":"no_crc"}])"));
  const std::string data = "0123456789";
  CallResult res = Put(client_->Object, Context::Background(), "m", NewBytesReader(data), nullptr);
  const RetryError* retry = res.err.As<RetryError>();
  ASSERT_NE(retry, nullptr) << res.err.message();
  ASSERT_EQ(retry->Errs.size(), 1u);
  // The wanted value is the CRC64 of the data starting from 0. The store returns no CRC header, so
  // parsing "" fails. Only this prefix is checked because a dump of the header map follows it.
  const std::string want = "verification failed, want:" + std::to_string(Crc64::Update(0, data.data(), data.size())) +
                           ", return:0, x-kob-hash-crc64ecma:, err:parsing \"\": invalid syntax, header:map[";
  EXPECT_EQ(retry->Errs[0].message().substr(0, want.size()), want);
}

TEST_F(PutTest, NoAnswerAtAllGivesEveryAttemptsError) {
  // A port that refuses: bound, then closed again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  auto client = KobStore::NewClientAt("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  // With no answer at all there is no response value.
  CallResult res = Put(client->Object, Context::Background(), "m", NewStringReader("x"), nullptr);
  EXPECT_EQ(res.value, nullptr);
  const RetryError* retry = res.err.As<RetryError>();
  ASSERT_NE(retry, nullptr) << res.err.message();
  ASSERT_EQ(retry->Errs.size(), 3u);
  // The RetryError message joins the messages of all three attempts with "; ".
  EXPECT_EQ(res.err.message(),
            retry->Errs[0].message() + "; " + retry->Errs[1].message() + "; " + retry->Errs[2].message());
}

TEST_F(PutTest, RefusedBeforeSending) {
  std::string big = dir_ / "big";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  // ftruncate makes a sparse file one byte over kSingleUploadMaxSize without writing any data.
  ASSERT_EQ(ftruncate(fd, kSingleUploadMaxSize + 1), 0);
  ::close(fd);
  auto file = FileReader::Open(big);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(Put(client_->Object, Context::Background(), "b", file.value, nullptr).err.message(),
            "The single object size you upload can not be larger than 5GB");
  EXPECT_EQ(Put(client_->Object, Context::Background(), "b", nullptr, nullptr).err.message(), "reader is nil");
  std::string missing = dir_ / "missing";
  CallResult res = PutFromFile(client_->Object, Context::Background(), "b", missing, nullptr);
  EXPECT_EQ(res.err.message(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(res.value, nullptr);
  // None of the three rejected puts reached the store.
  EXPECT_TRUE(store_->SettledRequests().empty());
}

TEST_F(PutTest, ALengthLessStreamNeedsTheCallersLengthWhenListened) {
  // A reader whose length nobody can tell.
  class Opaque : public Reader {
   public:
    // This reader returns a single 'z' and then EOF, and it is not a kind whose length can be
    // known in advance.
    IoResult Read(char* p, size_t n) override {
      if (done_ || n == 0) return {0, ErrEOF()};
      done_ = true;
      p[0] = 'z';
      return {1, Error()};
    }

   private:
    bool done_ = false;
  };
  struct Counter : ProgressListener {
    void ProgressChangedCallback(const ProgressEvent& e) override { totals.push_back(e.TotalBytes); }
    std::vector<int64_t> totals;
  };
  ObjectPutOptions opt;
  opt.ObjectPutHeaderOptions = std::make_shared<ObjectPutHeaderOptions>();
  auto listener = std::make_shared<Counter>();
  opt.ObjectPutHeaderOptions->Listener = listener;
  CallResult res = Put(client_->Object, Context::Background(), "o", std::make_shared<Opaque>(), &opt);
  // Without a ContentLength this put is refused before anything is sent.
  EXPECT_EQ(res.err.message(), "can't get reader content length, unkown reader type");
  EXPECT_TRUE(store_->SettledRequests().empty());

  // Once the caller gives a length, the put goes out and the listener's last total is 1.
  opt.ObjectPutHeaderOptions->ContentLength = 1;
  res = Put(client_->Object, Context::Background(), "o", std::make_shared<Opaque>(), &opt);
  ASSERT_TRUE(res.err.ok()) << res.err.message();
  EXPECT_EQ(store_->Object("o"), "z");
  ASSERT_FALSE(listener->totals.empty());
  EXPECT_EQ(listener->totals.back(), 1);
  // The caller's record keeps its own values.
  EXPECT_EQ(opt.ObjectPutHeaderOptions->ContentLength, 1);
}

}  // namespace
}  // namespace shiftpost::kob
