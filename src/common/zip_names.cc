/*
 * Sets the UTF-8 flag on an archive's non-ASCII, valid UTF-8 names by patching the finished file
 * in place. FindDirectory locates the central directory through the end record, or through its
 * 64-bit locator and record. MarkUtf8Names then walks the central entries in order; for each name
 * NeedsUtf8Flag picks, it finds the local header through LocalOffset and rewrites the flag word in
 * both headers. Every read and write uses pread or pwrite at an absolute offset, so the
 * descriptor's file position is never used or moved.
 */
#include "common/zip_names.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace shiftpost {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint16_t kUtf8Flag = 0x0800;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
// The end record plus the longest comment it may carry.
constexpr size_t kEndSearch = kEndSize + 0xffff;

// Little-endian read of n bytes, built from the last byte down: bytes {0x34, 0x12} give 0x1234.
uint64_t Le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Loops because pread may return fewer bytes than asked. An interrupted call is retried, and end
// of file before n bytes is an error, not a short read.
Error ReadAt(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::FromErrno("read", "zip archive", errno);
    if (r == 0) return Error::New("zip archive: unexpected end of file");
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return Error();
}

// A short write sets no errno, so it is reported as EIO.
Error WriteFlags(int fd, uint16_t flags, uint64_t off) {
  unsigned char b[2] = {static_cast<unsigned char>(flags & 0xff), static_cast<unsigned char>(flags >> 8)};
  ssize_t w = pwrite(fd, b, 2, static_cast<off_t>(off));
  if (w != 2) return Error::FromErrno("write", "zip archive", w < 0 ? errno : EIO);
  return Error();
}

struct Directory {
  uint64_t offset = 0;
  uint64_t entries = 0;
};

// Where the central directory starts and how many entries it holds, from
// the end record (or its 64-bit form when the writer needed one).
Result<Directory> FindDirectory(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Error::FromErrno("stat", "zip archive", errno);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kEndSize) return Error::New("zip archive: no end record");
  size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, kEndSearch));
  std::vector<unsigned char> tail(tail_len);
  if (Error e = ReadAt(fd, tail.data(), tail_len, size - tail_len); !e.ok()) return e;
  // Scans backward, so the record nearest the end wins; the first candidate starts 22 bytes before
  // the end of the file.
  for (size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (Le(&tail[i], 4) != kEndSig) continue;
    Directory d{Le(&tail[i + 16], 4), Le(&tail[i + 10], 2)};
    uint64_t end_at = size - tail_len + i;
    // An offset of all ones or a count of 0xffff means the short field overflowed. The search then
    // reads the 64-bit locator in the 20 bytes just before the end record; it holds the 64-bit
    // record's offset at byte 8.
    if (d.offset != 0xffffffff && d.entries != 0xffff) return d;
    unsigned char loc[20];
    if (end_at < sizeof loc) break;
    if (Error e = ReadAt(fd, loc, sizeof loc, end_at - sizeof loc); !e.ok()) return e;
    if (Le(loc, 4) != kEnd64LocatorSig) break;
    unsigned char end64[56];
    if (Error e = ReadAt(fd, end64, sizeof end64, Le(&loc[8], 8)); !e.ok()) return e;
    if (Le(end64, 4) != kEnd64Sig) break;
    // In the 64-bit record, the total entry count is at byte 32 and the directory offset at byte
    // 48.
    return {{Le(&end64[48], 8), Le(&end64[32], 8)}, Error()};
  }
  return Error::New("zip archive: no end record");
}

// The local header's offset: the 32-bit field, or the 64-bit value in the
// entry's extra field when the short one is saturated. The 64-bit extra
// field lists only the saturated values, in a fixed order.
uint64_t LocalOffset(const unsigned char* h, const std::vector<unsigned char>& extra) {
  uint64_t off = Le(&h[42], 4);
  if (off != 0xffffffff) return off;
  // Walks the extra field's id/length blocks; id 1 is the 64-bit block. A saturated uncompressed
  // size (h[24]), then compressed size (h[20]), each take 8 bytes ahead of the offset, so with
  // both saturated the offset is read at i + 20. An unusable block falls back to the 32-bit value.
  for (size_t i = 0; i + 4 <= extra.size();) {
    uint64_t id = Le(&extra[i], 2), len = Le(&extra[i + 2], 2);
    if (id == 1) {
      size_t at = i + 4;
      if (Le(&h[24], 4) == 0xffffffff) at += 8;
      if (Le(&h[20], 4) == 0xffffffff) at += 8;
      if (at + 8 <= i + 4 + len && at + 8 <= extra.size()) return Le(&extra[at], 8);
      break;
    }
    i += 4 + len;
  }
  return off;
}

}  // namespace

bool NeedsUtf8Flag(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
  return !ascii && IsValidUtf8(name);
}

Error MarkUtf8Names(int fd) {
  Result<Directory> dir = FindDirectory(fd);
  if (!dir.ok()) return dir.err;
  uint64_t at = dir.value.offset;
  std::string name;
  std::vector<unsigned char> extra;
  for (uint64_t n = 0; n < dir.value.entries; ++n) {
    unsigned char h[kCentralSize];
    if (Error e = ReadAt(fd, h, sizeof h, at); !e.ok()) return e;
    if (Le(h, 4) != kCentralSig) return Error::New("zip archive: bad central directory entry");
    uint16_t flags = static_cast<uint16_t>(Le(&h[8], 2));
    size_t name_len = Le(&h[28], 2), extra_len = Le(&h[30], 2), comment_len = Le(&h[32], 2);
    name.resize(name_len);
    extra.resize(extra_len);
    if (Error e = ReadAt(fd, name.data(), name_len, at + kCentralSize); !e.ok()) return e;
    if (Error e = ReadAt(fd, extra.data(), extra_len, at + kCentralSize + name_len); !e.ok()) return e;
    if (NeedsUtf8Flag(name) && (flags & kUtf8Flag) == 0) {
      uint64_t local = LocalOffset(h, extra);
      unsigned char lh[8];
      if (Error e = ReadAt(fd, lh, sizeof lh, local); !e.ok()) return e;
      if (Le(lh, 4) != kLocalSig) return Error::New("zip archive: bad local header");
      // The flag word is at byte 6 of the local header and byte 8 of the central entry. Both are
      // set, so readers of either header agree.
      if (Error e = WriteFlags(fd, static_cast<uint16_t>(Le(&lh[6], 2) | kUtf8Flag), local + 6); !e.ok()) return e;
      if (Error e = WriteFlags(fd, flags | kUtf8Flag, at + 8); !e.ok()) return e;
    }
    at += kCentralSize + name_len + extra_len + comment_len;
  }
  return Error();
}

}  // namespace shiftpost
