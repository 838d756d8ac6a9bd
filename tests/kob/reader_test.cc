// Body streams: the lengths GetReaderLen reports by kind, the single-put
// size limit at its edge (sparse files and limited readers, nothing
// written), and the file reader's close and seek behaviour.
#include "kob/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/files.h"

namespace shiftpost::kob {
namespace {

// Files of a test in a scratch directory of its own.
class Files {
 public:
  // Writes data to a file in this test's directory and returns the full path, ready for
  // FileReader::Open.
  std::string File(const std::string& name, const std::string& data) const {
    std::string p = dir_ / name;
    shiftpost::testing::WriteFile(p, data);
    return p;
  }
  // A sparse file of `size` bytes: no data blocks are written.
  std::string Sparse(const std::string& name, int64_t size) const {
    std::string p = dir_ / name;
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // Extending the newly created empty file to size gives it that length without writing any
    // data, so a 5 GiB file costs the test no written bytes.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }

 private:
  shiftpost::testing::TempDir dir_;
};

// Reports a fixed Size through FixedLengthReader but yields no bytes, so it shows GetReaderLen and
// CheckReaderLen taking the declared size as given.
class Sized : public Reader, public FixedLengthReader {
 public:
  explicit Sized(int64_t n) : n_(n) {}
  IoResult Read(char*, size_t) override { return {0, ErrEOF()}; }
  int64_t Size() const override { return n_; }

 private:
  int64_t n_;
};

// Has no length interface at all: GetReaderLen refuses it, while CheckReaderLen lets it through.
class Opaque : public Reader {
 public:
  IoResult Read(char*, size_t) override { return {0, ErrEOF()}; }
};

// A single Read must return exactly n bytes. The ASSERT inside this helper ends only the helper,
// not the calling test.
void Consume(Reader* r, size_t n) {
  std::string buf(n, '\0');
  ASSERT_EQ(r->Read(buf.data(), n).value, n);
}

TEST(GetReaderLenTest, ByKind) {
  Files dir;
  auto str = NewStringReader("hello world");
  Consume(str.get(), 6);
  auto past = NewBytesReader("abc");
  ASSERT_TRUE(past->Seek(10, SEEK_SET).ok());
  BytesBuffer buf("0123456789");
  Consume(&buf, 3);
  auto file = FileReader::Open(dir.File("f", "0123456789")).value;
  Consume(file.get(), 4);
  LimitedReader limited(NewStringReader("0123456789"), 4);
  Consume(&limited, 1);
  Sized sized(77);

  // The expected lengths: the 11-byte string minus 6 read is 5; a 3-byte reader seeked to 10 gives
  // 0, not a negative; the 10-byte buffer minus 3 read is 7; the file reports its whole 10 despite
  // 4 read; the limited reader reports its limit of 4 minus 1 read, 3, though its source holds 10.
  struct Case {
    const char* name;
    Reader* reader;
    int64_t len;
  } cases[] = {
      {"string reader, partly read: unread bytes", str.get(), 5},
      {"byte reader past its end", past.get(), 0},
      {"buffer: unread bytes", &buf, 7},
      {"file, partly read: whole size", file.get(), 10},
      {"limited reader: remaining limit", &limited, 3},
      {"fixed length", &sized, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto len = GetReaderLen(c.reader);
    ASSERT_TRUE(len.ok()) << len.err.message();
    EXPECT_EQ(len.value, c.len);
  }

  Opaque opaque;
  EXPECT_EQ(GetReaderLen(&opaque).err.message(), "can't get reader content length, unkown reader type");
  ASSERT_TRUE(file->Close().ok());
  // Once the file is closed its size can't be taken, and the error carries the prefix checked
  // below.
  auto closed = GetReaderLen(file.get());
  EXPECT_EQ(closed.err.message().rfind("can't get reader length: ", 0), 0u) << closed.err.message();
}

TEST(CheckReaderLenTest, FiveGiBEdge) {
  Files dir;
  // 5 GiB is 5368709120 bytes. The limit itself is allowed and one byte more is refused, both for
  // files and for limited readers. The limited readers have empty sources, which shows that only
  // their limit counts.
  const int64_t limit = int64_t{5} * 1024 * 1024 * 1024;
  auto at_limit = FileReader::Open(dir.Sparse("at", limit)).value;
  auto over_limit = FileReader::Open(dir.Sparse("over", limit + 1)).value;
  LimitedReader limited_at(NewStringReader(""), limit);
  LimitedReader limited_over(NewStringReader(""), limit + 1);
  Sized sized_over(limit + 1);
  // A reader of unknown length is let through, since there is no size to compare.
  Opaque unknown;
  struct Case {
    const char* name;
    Reader* reader;
    bool refused;
    // clang-format off
  } cases[] = {
      {"file of exactly 5 GiB", at_limit.get(), false},
      {"file one byte over", over_limit.get(), true},
      {"limited reader at 5 GiB", &limited_at, false},
      {"limited reader one byte over", &limited_over, true},
      {"fixed length one byte over", &sized_over, true},
      {"unknown length", &unknown, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckReaderLen(c.reader);
    if (c.refused) {
      EXPECT_EQ(err.message(), "The single object size you upload can not be larger than 5GB");
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
    }
  }
}

// Seek returns the new offset, so after 4 bytes are read, Seek(1) leaves "bcdef" to read. At the
// end, a read returns ErrEOF. After Close, reads name the closed file and seeks fail.
TEST(FileReaderTest, ReadSeekClose) {
  Files dir;
  auto f = FileReader::Open(dir.File("f", "abcdef")).value;
  char buf[4];
  EXPECT_EQ(f->Read(buf, 4).value, 4u);
  EXPECT_EQ(f->Seek(1, SEEK_SET).value, 1);
  auto all = ReadAll(f.get());
  EXPECT_EQ(all.value, "bcdef");
  EXPECT_TRUE(f->Read(buf, 4).err.Is(ErrEOF()));
  EXPECT_TRUE(f->Close().ok());
  EXPECT_NE(f->Read(buf, 4).err.message().find("file already closed"), std::string::npos);
  EXPECT_FALSE(f->Seek(0, SEEK_SET).ok());

  // Appending ".missing" to a created file's path names a file that does not exist, and Open
  // reports this through IsNotExist.
  auto missing = FileReader::Open(dir.File("x", "") + ".missing");
  EXPECT_TRUE(missing.err.IsNotExist());
}

// Len counts unread bytes, so it is 0 after ReadAll. Seek(0) rewinds, so the same body can be sent
// again, and a negative position is refused.
TEST(MemoryReaderTest, RewindsForResend) {
  auto r = NewBytesReader("payload");
  EXPECT_EQ(ReadAll(r.get()).value, "payload");
  EXPECT_EQ(r->Len(), 0);
  EXPECT_EQ(r->Seek(0, SEEK_SET).value, 0);
  EXPECT_EQ(ReadAll(r.get()).value, "payload");
  EXPECT_FALSE(r->Seek(-1, SEEK_SET).ok());
}

}  // namespace
}  // namespace shiftpost::kob
