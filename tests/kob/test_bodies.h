// Request bodies shared by the request-path tests: a stream that hides its
// length, and a counting body that computes the CRC-64 of what it hands
// out, the way upload bodies do.
#ifndef SHIFTPOST_TESTS_KOB_TEST_BODIES_H_
#define SHIFTPOST_TESTS_KOB_TEST_BODIES_H_

#include <memory>
#include <string>

#include "kob/digest.h"
#include "kob/reader.h"

namespace shiftpost::kob::testing {

class OpaqueBody : public Reader {
 public:
  explicit OpaqueBody(std::string data) : inner_(NewStringReader(std::move(data))) {}
  IoResult Read(char* p, size_t n) override { return inner_->Read(p, n); }

 private:
  std::shared_ptr<MemoryReader> inner_;
};

class CrcBody : public Reader, public Crc64Checked {
 public:
  explicit CrcBody(std::string data, bool check = true) : inner_(NewStringReader(std::move(data))), check_(check) {}
  IoResult Read(char* p, size_t n) override {
    IoResult r = inner_->Read(p, n);
    crc_.Write(p, r.value).IgnoreError();  // a hash's Write does not fail
    return r;
  }
  bool CheckCrc64() const override { return check_; }
  uint64_t Crc64() const override { return crc_.Sum64(); }

 private:
  std::shared_ptr<MemoryReader> inner_;
  kob::Crc64 crc_;
  bool check_;
};

}  // namespace shiftpost::kob::testing

#endif  // SHIFTPOST_TESTS_KOB_TEST_BODIES_H_
