// Digests of uploaded bytes: the store's CRC-64 (the CRC-64/XZ parameter
// set: ECMA-182 polynomial, reflected, initial value and final xor all
// ones, as the store reports it in "x-kob-hash-crc64ecma"), MD5 and Base64.
//
// Hash objects are Writers, so they can sit behind a counting body and see
// every byte as it is sent. A hash belongs to one task; the free functions
// are thread-safe.
#ifndef SHIFTPOST_KOB_DIGEST_H_
#define SHIFTPOST_KOB_DIGEST_H_

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "kob/reader.h"

namespace shiftpost::kob {

// A running digest fed through Write.
class Hash : public Writer {
 public:
  // The digest of everything written so far, as raw bytes; writing may go
  // on afterwards.
  virtual std::string Sum() const = 0;
  virtual void Reset() = 0;
};

// A digest that is a 64-bit number.
class Hash64 : public Hash {
 public:
  virtual uint64_t Sum64() const = 0;
};

// CRC-64 as the store computes it. Sum() is the big-endian byte form of
// Sum64().
class Crc64 : public Hash64 {
 public:
  IoResult Write(const char* p, size_t n) override;
  std::string Sum() const override;
  uint64_t Sum64() const override { return crc_; }
  void Reset() override { crc_ = 0; }

  // Continues a CRC over more bytes.
  static uint64_t Update(uint64_t crc, const void* data, size_t n);
  // The CRC of the concatenation of two byte runs, from their CRCs and the
  // length of the second, without the bytes.
  static uint64_t Combine(uint64_t crc1, uint64_t crc2, uint64_t len2);

 private:
  uint64_t crc_ = 0;
};

class Md5 : public Hash {
 public:
  Md5();
  ~Md5() override;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  IoResult Write(const char* p, size_t n) override;
  std::string Sum() const override;
  void Reset() override;

 private:
  EVP_MD_CTX* ctx_;
};

// The CRC-64 of everything `r` holds, or the first read error.
Result<uint64_t> calCRC64(Reader* r);

// The 16-byte MD5 digest of `data`.
std::string calMD5Digest(std::string_view data);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view data);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_DIGEST_H_
