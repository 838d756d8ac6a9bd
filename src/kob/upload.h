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
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "kob/client.h"
#include "kob/context.h"
#include "kob/object_part.h"
#include "kob/options.h"
#include "kob/reader.h"

namespace shiftpost::kob {

// The caller's choices; an absent record behaves as one of zero values.
struct FileUploadOptions {
  // Request options of the object: the start request's headers, the
  // headers carried to the finishing request, the progress listener and
  // the customer-key and traffic-limit fields of every part; on the
  // single-put road, the put's headers.
  std::shared_ptr<InitiateMultipartUploadOptions> InitOptions;
  // Part size in MiB; 0 or below picks one automatically.
  int64_t PartSizeMB = 0;
  // Concurrent part uploads; below 1 means 1.
  int WorkerCount = 0;
  // Continue an unfinished multipart upload of the same key.
  bool Resume = false;
  // Skip the whole-file CRC-64 and its comparison with the store's (each
  // request's own CRC-64 check stays).
  bool SkipCRC64Check = false;
};

// One numbered portion of the file.
struct Chunk {
  int Number = 0;      // part number, 1-based, in file order
  int64_t OffSet = 0;  // byte offset in the file
  int64_t Size = 0;    // length in bytes
  bool Done = false;   // already stored under the current upload id
  std::string ETag;    // the store's tag of that stored portion, when Done

  bool operator==(const Chunk&) const = default;
};

inline constexpr int64_t kMiB = 1 << 20;
// The automatic part size starts here and doubles until at most
// kMaxFullParts full parts remain.
inline constexpr int64_t kAutoPartSizeMB = 16;
inline constexpr int64_t kMaxFullParts = 9999;

// One part to send, handed from the producer to a worker.
struct Jobs {
  std::string Name;  // object key
  std::string UploadId;
  std::string FilePath;
  // The file opened once for the whole upload; every attempt reads its
  // chunk from it. Opened afresh from FilePath when absent.
  std::shared_ptr<const SourceFile> Source;
  int RetryTimes = 0;                      // attempts allowed
  std::vector<std::string> VersionId;      // unused by uploads
  kob::Chunk Chunk;                        // a copy
  std::shared_ptr<Reader> Data;            // unused by uploads
  ObjectUploadPartOptions Opt;             // owned by the job's worker
  std::shared_ptr<const Options> DownOpt;  // unused by uploads
};

// A worker's answer for one job: the reply and error of its last attempt.
struct Results {
  int PartNumber = 0;
  std::shared_ptr<Response> Resp;
  Error err;
};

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

// The same cut for `size` bytes, without a file.
SplitResult SplitSizeIntoChunks(int64_t size, int64_t part_size);

struct DivideResult {
  int64_t part_count = 0;  // full parts
  int64_t part_size = 0;   // bytes
};

// The automatic part size for `file_size`: `last_mb` MiB, doubled while
// more than 9,999 full parts would result.
DivideResult DividePart(int64_t file_size, int64_t last_mb);

// The outcome of Upload: the result is present on success and on a
// whole-object CRC-64 mismatch (the object then exists in the store).
struct UploadOutcome {
  std::shared_ptr<CompleteMultipartUploadResult> result;
  std::shared_ptr<Response> resp;
  Error err;
};

// Stores the file at `filePath` under `name` (sent exactly as given; each
// request escapes it). Files of at most one part go in one put; larger ones
// as a multipart upload that ends at the first part to fail all its
// attempts (no later part is started; parts on the wire finish), reporting
// that part's failure and leaving the upload open for a later Resume. The finishing
// request runs on a context of its own that nothing cancels. With the
// client's CRC checking on and SkipCRC64Check off, the store's CRC-64 of
// the object must equal the file's.
//
// The file is opened once (a regular file is required) and everything is
// read from that one descriptor up to its size when opened: see SourceFile.
UploadOutcome Upload(const ObjectService& s, const Context& ctx, const std::string& name, const std::string& filePath,
                     const FileUploadOptions* opt);
// The same for a file the caller has opened.
UploadOutcome Upload(const ObjectService& s, const Context& ctx, const std::string& name,
                     const std::shared_ptr<const SourceFile>& file, const FileUploadOptions* opt);

// The id of the newest unfinished upload of exactly `name`, or "" when
// there is none.
Result<std::string> getResumableUploadID(const ObjectService& s, const Context& ctx, const std::string& name);

// Marks Done, with its tag, every chunk that the store lists under
// `uploadID` with the MD5 of the local bytes. Any mismatch or failure
// after the file was opened leaves every chunk not Done and is returned.
Error checkUploadedParts(const ObjectService& s, const Context& ctx, const std::string& name,
                         const std::string& uploadID, const std::string& filePath, std::vector<Chunk>* chunks,
                         int partNum);
Error checkUploadedParts(const ObjectService& s, const Context& ctx, const std::string& name,
                         const std::string& uploadID, const std::shared_ptr<const SourceFile>& file,
                         std::vector<Chunk>* chunks, int partNum);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_UPLOAD_H_
