// The put path's building blocks: option records and their copies, the
// counting request body and the bounded part reader.
#include "kob/object_put.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kob/digest.h"

namespace shiftpost::kob {
namespace {

namespace fs = std::filesystem;

// Hands out the bytes of `data` in reads of the given sizes, then EOF.
class ScriptedReader : public Reader {
 public:
  // Each Read returns the smallest of n, the next scripted size and the bytes left, and returns
  // EOF once either the script or the data runs out. For example, 10 bytes with sizes {4, 4, 2}
  // read as 4, 4, 2, then EOF.
  ScriptedReader(std::string data, std::vector<size_t> sizes) : data_(std::move(data)), sizes_(std::move(sizes)) {}
  IoResult Read(char* p, size_t n) override {
    if (step_ >= sizes_.size() || pos_ >= data_.size()) return {0, ErrEOF()};
    size_t count = std::min({n, sizes_[step_++], data_.size() - pos_});
    std::copy_n(data_.data() + pos_, count, p);
    pos_ += count;
    return {count, Error()};
  }

 private:
  std::string data_;
  std::vector<size_t> sizes_;
  size_t step_ = 0;
  size_t pos_ = 0;
};

class FailingReader : public Reader {
 public:
  // Every read fails with the same error and returns no bytes.
  IoResult Read(char*, size_t) override { return {0, Error::New("disk on fire")}; }
};

class Recorder : public ProgressListener {
 public:
  void ProgressChangedCallback(const ProgressEvent& e) override { events.push_back(e); }
  std::vector<ProgressEvent> events;
};

struct Ev {
  ProgressEventType type;
  int64_t rw, consumed, total;
};

// ASSERT_EQ on the sizes returns from this void helper, so a count mismatch skips the per-event
// checks.
void ExpectEvents(const std::vector<ProgressEvent>& got, const std::vector<Ev>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].EventType, want[i].type);
    EXPECT_EQ(got[i].RWBytes, want[i].rw);
    EXPECT_EQ(got[i].ConsumedBytes, want[i].consumed);
    EXPECT_EQ(got[i].TotalBytes, want[i].total);
  }
}

// Bytes are appended before the error is checked, so data returned together with an error is kept.
// The loop stops at the first non-ok result, EOF included.
std::string ReadThrough(Reader* r, size_t buf_size = 64) {
  std::string out;
  std::vector<char> buf(buf_size);
  for (;;) {
    IoResult res = r->Read(buf.data(), buf.size());
    out.append(buf.data(), res.value);
    if (!res.err.ok()) break;
  }
  return out;
}

TEST(TeeReader, ReportsBeginAdvanceAndFinishWhileFeedingTheCrc) {
  const std::string data = "0123456789";
  auto listener = std::make_shared<Recorder>();
  auto crc = std::make_shared<Crc64>();
  // The arguments are the source, a CRC sink, the total of 10 and a listener.
  auto body = TeeReader(std::make_shared<ScriptedReader>(data, std::vector<size_t>{4, 4, 2}), crc, 10, listener);
  EXPECT_EQ(ReadThrough(body.get()), data);
  // Begin comes before any bytes, with consumed 0. Each Advance carries that read's byte count and
  // the running total, and Finish arrives at EOF with 10 consumed.
  ExpectEvents(listener->events, {{ProgressBegin, 0, 0, 10},
                                  {ProgressAdvance, 4, 4, 10},
                                  {ProgressAdvance, 4, 8, 10},
                                  {ProgressAdvance, 2, 10, 10},
                                  {ProgressFinish, 0, 10, 10}});
  // The running CRC equals a single Update over all the bytes, and Sum matches the sink's own
  // value.
  EXPECT_EQ(body->Crc64(), Crc64::Update(0, data.data(), data.size()));
  EXPECT_EQ(body->Sum(), crc->Sum());
  EXPECT_EQ(body->Size(), 10);
  EXPECT_TRUE(body->CheckCrc64());
}

TEST(TeeReader, RepeatsBeginUntilTheFirstByteAndReportsReadFailures) {
  auto listener = std::make_shared<Recorder>();
  auto body = TeeReader(std::make_shared<FailingReader>(), nullptr, 7, listener);
  char buf[8];
  EXPECT_EQ(body->Read(buf, sizeof buf).err.message(), "disk on fire");
  EXPECT_EQ(body->Read(buf, sizeof buf).err.message(), "disk on fire");
  // No bytes have been read yet, so every failing read reports Begin again and then a Fail that
  // carries the error.
  ExpectEvents(listener->events,
               {{ProgressBegin, 0, 0, 7}, {ProgressFail, 0, 0, 7}, {ProgressBegin, 0, 0, 7}, {ProgressFail, 0, 0, 7}});
  EXPECT_EQ(listener->events[1].Err.message(), "disk on fire");
  // Without a sink there is nothing to compare.
  EXPECT_EQ(body->Crc64(), 0u);
  EXPECT_EQ(body->Sum(), "");
  EXPECT_FALSE(body->CheckCrc64());
}

class TempFile : public ::testing::Test {
 protected:
  // Each test gets a fresh directory holding a 26-letter file, and TearDown removes the directory.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "put-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "data").string();
    std::ofstream(path_) << "abcdefghijklmnopqrstuvwxyz";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

TEST_F(TempFile, LimitedReadCloserReadsItsWindowAndClosesTheFile) {
  auto file = FileReader::Open(path_);
  ASSERT_TRUE(file.ok());
  // Seeking to offset 5 and limiting to 7 gives the window "fghijkl", offsets 5 through 11.
  ASSERT_TRUE(file.value->Seek(5, SEEK_SET).ok());
  auto part = LimitReadCloser(file.value, 7);
  // GetReaderLen reports what is left in the window, 7 before reading and 0 after, even though the
  // limited reader is not a length reader.
  EXPECT_EQ(GetReaderLen(part.get()).value, 7);
  EXPECT_FALSE(IsLenReader(part.get()));
  // A 3-byte buffer reads the window as 3, 3, then 1 byte.
  EXPECT_EQ(ReadThrough(part.get(), 3), "fghijkl");
  EXPECT_EQ(GetReaderLen(part.get()).value, 0);
  char c;
  EXPECT_TRUE(part->Read(&c, 1).err.Is(ErrEOF()));

  // Closing the counting body closes the part, which closes the file.
  auto body = TeeReader(part, nullptr, 7, nullptr);
  EXPECT_TRUE(body->Close().ok());
  // Both a read and a second close of the file fail, which shows the close passed all the way
  // down.
  EXPECT_FALSE(file.value->Read(&c, 1).err.ok());
  EXPECT_FALSE(file.value->Close().ok());
}

TEST_F(TempFile, TeeReaderCloseLeavesMemoryReadersAlone) {
  auto mem = NewBytesReader("abc");
  auto body = TeeReader(mem, nullptr, 3, nullptr);
  EXPECT_TRUE(body->Close().ok());
  // The bytes reader is still readable from the start after the body is closed.
  EXPECT_EQ(ReadThrough(mem.get()), "abc");
}

TEST_F(TempFile, LenReadersAreFilesStringsBytesAndBuffers) {
  auto file = FileReader::Open(path_);
  ASSERT_TRUE(file.ok());
  BytesBuffer buffer("x");
  LimitedReader limited(NewStringReader("abc"), 2);
  ScriptedReader other("x", {1});
  // Files and string, bytes and buffer readers count as length readers; a LimitedReader, a custom
  // reader and null do not.
  EXPECT_TRUE(IsLenReader(file.value.get()));
  EXPECT_TRUE(IsLenReader(NewStringReader("a").get()));
  EXPECT_TRUE(IsLenReader(NewBytesReader("a").get()));
  EXPECT_TRUE(IsLenReader(&buffer));
  EXPECT_FALSE(IsLenReader(&limited));
  EXPECT_FALSE(IsLenReader(&other));
  EXPECT_FALSE(IsLenReader(nullptr));
}

TEST(CloneObjectPutOptions, AbsentGivesTwoEmptySubRecords) {
  // With no source, both sub-records exist but are empty and encode to no headers.
  ObjectPutOptions copy = CloneObjectPutOptions(nullptr);
  ASSERT_NE(copy.ACLHeaderOptions, nullptr);
  ASSERT_NE(copy.ObjectPutHeaderOptions, nullptr);
  EXPECT_EQ(copy.innerSwitchURL, nullptr);
  auto headers = EncodeHeaderOptions(*OptionsOf(copy));
  ASSERT_TRUE(headers.ok());
  EXPECT_TRUE(headers.value.empty());
}

TEST(CloneObjectPutOptions, CopiesDeeplyAndSharesTheSwitchUrl) {
  ObjectPutOptions orig;
  orig.ObjectPutHeaderOptions = std::make_shared<ObjectPutHeaderOptions>();
  orig.ObjectPutHeaderOptions->ContentType = "text/plain";
  orig.ObjectPutHeaderOptions->XKobMetaXXX = std::make_shared<Header>();
  orig.ObjectPutHeaderOptions->XKobMetaXXX->Add("x-kob-meta-a", "1");
  orig.ObjectPutHeaderOptions->XOptionHeader = std::make_shared<Header>();
  orig.ObjectPutHeaderOptions->XOptionHeader->Add("X-Extra", "e");
  orig.innerSwitchURL = std::make_shared<Url>(Url::Parse("http://b-1.kob.r.example").value);

  ObjectPutOptions copy = CloneObjectPutOptions(&orig);
  // Every change below goes to the copy only; the checks that follow show the original's records
  // and header maps kept their own values.
  copy.ObjectPutHeaderOptions->ContentType = "changed";
  copy.ObjectPutHeaderOptions->ContentLength = 5;
  copy.ObjectPutHeaderOptions->XKobMetaXXX->Add("x-kob-meta-a", "2");
  copy.ObjectPutHeaderOptions->XOptionHeader->Set("X-Extra", "changed");
  copy.ACLHeaderOptions->XKobACL = "private";

  EXPECT_EQ(orig.ObjectPutHeaderOptions->ContentType, "text/plain");
  EXPECT_EQ(orig.ObjectPutHeaderOptions->ContentLength, 0);
  EXPECT_EQ(orig.ObjectPutHeaderOptions->XKobMetaXXX->Values("x-kob-meta-a"), std::vector<std::string>{"1"});
  EXPECT_EQ(orig.ObjectPutHeaderOptions->XOptionHeader->Get("X-Extra"), "e");
  // The original's null ACL record stays null, while the copy has its own ACL record.
  EXPECT_EQ(orig.ACLHeaderOptions, nullptr);
  // The switch URL is the same shared pointer in both records, not a copy.
  EXPECT_EQ(copy.innerSwitchURL, orig.innerSwitchURL);
}

TEST(ObjectPutOptions, EncodeIntoTheirHeaderNamesLeavingEmptyFieldsOut) {
  ObjectPutOptions opt = CloneObjectPutOptions(nullptr);
  opt.ACLHeaderOptions->XKobACL = "private";
  opt.ACLHeaderOptions->XKobGrantReadACP = "id=1";
  auto& h = *opt.ObjectPutHeaderOptions;
  h.ContentType = "application/octet-stream";
  h.ContentLength = 42;
  h.XKobStorageClass = "COLD";
  h.XKobSSECustomerKeyMD5 = "md5";
  h.XKobTrafficLimit = 819200;
  h.XKobMetaXXX = std::make_shared<Header>();
  h.XKobMetaXXX->Add("x-kob-meta-owner", "a");
  h.XKobMetaXXX->Add("x-kob-meta-owner", "b");
  h.Listener = std::make_shared<Recorder>();

  // Fields become their header names with canonical case and empty fields are left out. Numbers
  // are written as decimal strings, both meta values are kept, and the Listener adds no header.
  auto encoded = EncodeHeaderOptions(*OptionsOf(opt));
  ASSERT_TRUE(encoded.ok());
  // clang-format off
  const Header::Map want = {
      {"Content-Length", {"42"}},
      {"Content-Type", {"application/octet-stream"}},
      {"X-Kob-Acl", {"private"}},
      {"X-Kob-Grant-Read-Acp", {"id=1"}},
      {"X-Kob-Meta-Owner", {"a", "b"}},
      {"X-Kob-Server-Side-Encryption-Customer-Key-Md5", {"md5"}},
      {"X-Kob-Storage-Class", {"COLD"}},
      {"X-Kob-Traffic-Limit", {"819200"}},
  };
  // clang-format on
  EXPECT_EQ(encoded.value.map(), want);
}

}  // namespace
}  // namespace shiftpost::kob
