// Uploading one local file under one object key: the single entry point
// `Upload`, which stores a file of at most one part in one PUT and larger
// files as a multipart upload run by worker tasks, can continue an
// unfinished upload of the same key, and compares the store's CRC-64 of
// the finished object with the local file's.
//
// Called by the store client wrapper for every archive and file it ships.
// Owns nothing beyond one call: the chunk list, the job and result queues
// and the worker and producer tasks all end before Upload returns. The
// store client is shared read-only by the workers.
#ifndef SHIFTPOST_KOB_UPLOAD_H_
#define SHIFTPOST_KOB_UPLOAD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace shiftpost::kob {

// One numbered portion of the file.
struct Chunk {
  int Number = 0;       // part number, 1-based, in file order
  int64_t OffSet = 0;   // byte offset in the file
  int64_t Size = 0;     // length in bytes
  bool Done = false;    // already stored under the current upload id
  std::string ETag;     // the store's tag of that stored portion, when Done

  bool operator==(const Chunk&) const = default;
};

inline constexpr int64_t kMiB = 1 << 20;
// The automatic part size starts here and doubles until at most
// kMaxFullParts full parts remain.
inline constexpr int64_t kAutoPartSizeMB = 16;
inline constexpr int64_t kMaxFullParts = 9999;

struct SplitResult {
  int64_t total = 0;  // file size
  std::vector<Chunk> chunks;
  int part_count = 0;
  Error err;
};

// Cuts the file at `file_path` into chunks of `part_size` bytes (the last
// one holding the remainder); a part size of 0 or below picks one
// automatically (DividePart). Fails with "filePath invalid",
// "partSize>=1048576 is required", "Too many parts, out of 10000", or the
// open and status errors of the file. Never more than 10,000 chunks.
SplitResult SplitFileIntoChunks(const std::string& file_path, int64_t part_size);

struct DivideResult {
  int64_t part_count = 0;  // full parts
  int64_t part_size = 0;   // bytes
};

// The automatic part size for `file_size`: `last_mb` MiB, doubled while
// more than 9,999 full parts would result.
DivideResult DividePart(int64_t file_size, int64_t last_mb);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_UPLOAD_H_
