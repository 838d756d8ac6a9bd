// CRC-64 (the store's parameter set), MD5 and Base64 against published
// check values, chained and combined CRCs, and read errors.
#include "kob/digest.h"

#include <gtest/gtest.h>

#include <random>

namespace shiftpost::kob {
namespace {

TEST(Crc64Test, CheckValues) {
  struct Case {
    std::string data;
    uint64_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0x995DC9BBDF1939FAULL},
      {"a", 0x330284772E652B05ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = NewStringReader(c.data);
    auto crc = calCRC64(r.get());
    ASSERT_TRUE(crc.ok());
    EXPECT_EQ(crc.value, c.crc);
  }
}

TEST(Crc64Test, ChainsAndCombines) {
  std::string data(300000, '\0');
  std::mt19937 gen(7);
  for (char& c : data) c = static_cast<char>(gen());
  uint64_t whole = Crc64::Update(0, data.data(), data.size());
  for (size_t cut : {size_t{0}, size_t{1}, size_t{4096}, size_t{123457}, data.size()}) {
    SCOPED_TRACE(cut);
    Crc64 h;
    // Hashing takes every byte it is given: a hash's Write does not fail.
    h.Write(data.data(), cut).IgnoreError();
    h.Write(data.data() + cut, data.size() - cut).IgnoreError();
    EXPECT_EQ(h.Sum64(), whole);
    uint64_t a = Crc64::Update(0, data.data(), cut);
    uint64_t b = Crc64::Update(0, data.data() + cut, data.size() - cut);
    EXPECT_EQ(Crc64::Combine(a, b, data.size() - cut), whole);
  }
  Crc64 h;
  h.Write("123456789", 9).IgnoreError();  // a hash's Write does not fail
  EXPECT_EQ(h.Sum(), std::string("\x99\x5D\xC9\xBB\xDF\x19\x39\xFA", 8));
}

// Gives some bytes, then fails.
class FailingReader : public Reader {
 public:
  IoResult Read(char* p, size_t n) override {
    if (given_) return {0, Error::New("disk on fire")};
    given_ = true;
    p[0] = 'x';
    return {1, Error()};
  }

 private:
  bool given_ = false;
};

TEST(Crc64Test, ReadErrorIsReturned) {
  FailingReader r;
  auto crc = calCRC64(&r);
  EXPECT_EQ(crc.err.message(), "disk on fire");
}

TEST(DigestTest, Md5AndBase64) {
  EXPECT_EQ(HexEncode(calMD5Digest("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HexEncode(calMD5Digest("abc")), "900150983cd24fb0d6963f7d28e17f72");
  Md5 m;
  // A hash's Write does not fail.
  m.Write("a", 1).IgnoreError();
  m.Write("bc", 2).IgnoreError();
  EXPECT_EQ(m.Sum(), calMD5Digest("abc"));
  EXPECT_EQ(m.Sum(), calMD5Digest("abc"));  // Sum does not disturb the running state
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace shiftpost::kob
