/*
 * Provides CRC-64 and MD5 as Writers, plus one-shot helpers. Crc64 keeps a running value updated
 * through isa-l. Combine joins two CRCs without the bytes by applying a zero-shift operator matrix
 * built up through repeated squaring. Md5 owns an OpenSSL digest context, created in the
 * constructor and freed in the destructor, and Sum finishes a copy of it so writing can continue
 * afterwards. calCRC64 streams a reader through a Crc64, and Base64Encode and HexEncode format raw
 * bytes.
 */
#include "kob/digest.h"

#include <isa-l/crc64.h>

namespace shiftpost::kob {

uint64_t Crc64::Update(uint64_t crc, const void* data, size_t n) {
  // The reflected ECMA routine applies the initial and final inversion
  // itself, so a running value chains directly.
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), n);
}

namespace {

// Multiplies a 64x64 GF(2) matrix by a vector (the zlib-style combine).
uint64_t MatrixTimes(const uint64_t* mat, uint64_t vec) {
  // XORs together the rows picked out by the set bits of vec, starting at the low bit, and stops
  // as soon as no bits remain.
  uint64_t sum = 0;
  for (int i = 0; vec != 0; ++i, vec >>= 1) {
    if (vec & 1) sum ^= mat[i];
  }
  return sum;
}

void MatrixSquare(uint64_t* square, const uint64_t* mat) {
  // Squares the matrix, turning the operator for k zero bits into the one for 2k.
  for (int n = 0; n < 64; ++n) square[n] = MatrixTimes(mat, mat[n]);
}

}  // namespace

uint64_t Crc64::Combine(uint64_t crc1, uint64_t crc2, uint64_t len2) {
  // A zero-length second run returns crc1 unchanged and ignores crc2.
  if (len2 == 0) return crc1;
  uint64_t even[64];
  uint64_t odd[64];
  // Operator for one zero bit.
  odd[0] = 0xC96C5795D7870F42ULL;
  // Rows 1 to 63 each move one bit down a place, completing the one-zero-bit operator.
  uint64_t row = 1;
  for (int n = 1; n < 64; ++n) {
    odd[n] = row;
    row <<= 1;
  }
  MatrixSquare(even, odd);  // two zero bits
  MatrixSquare(odd, even);  // four zero bits
  // The first `even` here covers 8 zero bits, one byte, and each later square doubles that, so bit
  // k of len2 applies the operator for 2^k bytes. For example, len2 = 5 applies the 1-byte and the
  // 4-byte operators.
  do {
    MatrixSquare(even, odd);
    if (len2 & 1) crc1 = MatrixTimes(even, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
    MatrixSquare(odd, even);
    if (len2 & 1) crc1 = MatrixTimes(odd, crc1);
    len2 >>= 1;
  } while (len2 != 0);
  // Once crc1 has been carried past len2 zero bytes, XOR with crc2 gives the CRC of the
  // concatenation.
  return crc1 ^ crc2;
}

IoResult Crc64::Write(const char* p, size_t n) {
  crc_ = Update(crc_, p, n);
  // Every byte is consumed, so the count written is always n.
  return n;
}

std::string Crc64::Sum() const {
  std::string out(8, '\0');
  // Big-endian: byte 0 holds the top 8 bits of crc_.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(crc_ >> (56 - 8 * i));
  return out;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) { Reset(); }

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

IoResult Md5::Write(const char* p, size_t n) {
  EVP_DigestUpdate(ctx_, p, n);
  return n;
}

std::string Md5::Sum() const {
  // Finishing consumes the state, so finish a copy.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  // The copy absorbs the finalization, leaving ctx_ open for more Write calls.
  EVP_MD_CTX_copy_ex(copy, ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, out, &len);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(out), len);
}

void Md5::Reset() { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }

// Returns the first read error from Copy, otherwise the 64-bit sum of everything read.
Result<uint64_t> calCRC64(Reader* r) {
  Crc64 crc;
  auto copied = Copy(&crc, r);
  if (!copied.ok()) return {0, copied.err};
  return crc.Sum64();
}

std::string calMD5Digest(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Base64Encode(std::string_view data) {
  // Four characters per three input bytes, rounded up: 5 bytes take 8 characters including
  // padding.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // High nibble first, so the byte 0xAB becomes "ab".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace shiftpost::kob
