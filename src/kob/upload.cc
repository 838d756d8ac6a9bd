#include "kob/upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "common/bounded_queue.h"
#include "kob/digest.h"
#include "kob/object_put.h"
#include "kob/progress.h"

namespace shiftpost::kob {

DivideResult DividePart(int64_t file_size, int64_t last_mb) {
  int64_t part_size = last_mb * kMiB;
  int64_t count = file_size / part_size;
  while (count > kMaxFullParts) {
    part_size *= 2;
    count = file_size / part_size;
  }
  return {count, part_size};
}

SplitResult SplitFileIntoChunks(const std::string& file_path, int64_t part_size) {
  SplitResult res;
  if (file_path.empty()) {
    res.err = Error::New("filePath invalid");
    return res;
  }
  auto file = FileReader::Open(file_path);
  if (!file.ok()) {
    res.err = file.err;
    return res;
  }
  auto size = file.value->KindLength();
  // Only the size was needed; closing a file opened for reading loses nothing.
  file.value->Close().IgnoreError();
  if (!size.ok()) {
    res.err = size.err;
    return res;
  }
  return SplitSizeIntoChunks(size.value, part_size);
}

SplitResult SplitSizeIntoChunks(int64_t size, int64_t part_size) {
  SplitResult res;
  int64_t count = 0;
  if (part_size > 0) {
    if (part_size < kMiB) {
      res.err = Error::New("partSize>=1048576 is required");
      return res;
    }
    count = size / part_size;
    if (count > kMaxFullParts) {
      res.err = Error::New("Too many parts, out of 10000");
      return res;
    }
  } else {
    DivideResult d = DividePart(size, kAutoPartSizeMB);
    count = d.part_count;
    part_size = d.part_size;
  }
  res.chunks.reserve(static_cast<size_t>(count) + 1);
  for (int64_t i = 0; i < count; ++i) {
    res.chunks.push_back(Chunk{static_cast<int>(i + 1), i * part_size, part_size, false, ""});
  }
  if (int64_t rest = size % part_size; rest > 0) {
    res.chunks.push_back(Chunk{static_cast<int>(count + 1), count * part_size, rest, false, ""});
    ++count;
  }
  res.total = size;
  res.part_count = static_cast<int>(count);
  return res;
}

namespace {

constexpr size_t kJobQueueCapacity = 100;
// The largest possible part count, so that a worker never waits to hand
// in a result.
constexpr size_t kResultQueueCapacity = 10000;
constexpr int kPartAttempts = 3;
constexpr char kCrcHeader[] = "x-kob-hash-crc64ecma";

// The error of a job that was never sent because an earlier part had
// already failed; it never becomes the upload's error.
const Error& ErrPartNotSent() {
  static const Error* e = new Error(Error::New("part not sent: an earlier part failed"));
  return *e;
}

using JobQueue = BoundedQueue<Jobs>;
using ResultQueue = BoundedQueue<Results>;

// One attempt at one part: the chunk's section of the upload's one open
// file (opened here only for a job that does not carry it), bounded to the
// chunk. The request closes the section once sent.
struct PartAttempt {
  CallResult res;
  bool opened = false;
};

PartAttempt sendPart(const ObjectService& s, const Context& ctx, const Jobs& job) {
  std::shared_ptr<const SourceFile> file = job.Source;
  if (!file) {
    auto opened = SourceFile::Open(job.FilePath);
    if (!opened.ok()) return {opened.err, false};
    file = opened.value;
  }
  auto section = std::make_shared<FileSection>(file, job.Chunk.OffSet, job.Chunk.Size);
  auto body = LimitReadCloser(section, job.Chunk.Size);
  CallResult res = UploadPart(s, ctx, job.Name, job.UploadId, job.Chunk.Number, body, &job.Opt);
  return {res, true};
}

// Set once a part has failed all its attempts: the upload can no longer
// finish, so no further part is started. Parts already on the wire finish
// or time out.
using StopFlag = std::atomic<bool>;

// Runs jobs until the queue is closed and empty, handing in exactly one
// result per job: the outcome of its last attempt, or, for a job taken
// after the stop flag was set, a result that says it was not sent. A part
// gets at most RetryTimes attempts with the client's retry pause between
// them; a file that cannot be opened gets none more.
void worker(const Context& ctx, const ObjectService& s, JobQueue* jobs, ResultQueue* results, StopFlag* stop) {
  while (std::optional<Jobs> job = jobs->Pop()) {
    if (stop->load()) {
      results->Push(Results{job->Chunk.Number, nullptr, ErrPartNotSent()});
      continue;
    }
    job->Opt.ContentLength = job->Chunk.Size;
    for (int attempt = 1;; ++attempt) {
      PartAttempt sent = sendPart(s, ctx, *job);
      if (sent.res.err.ok() || attempt >= job->RetryTimes || !sent.opened) {
        if (!sent.res.err.ok()) stop->store(true);
        results->Push(Results{job->Chunk.Number, sent.res.value, sent.res.err});
        break;
      }
      job->Opt.innerSwitchURL = switchedBucketURL(s, sent.res.value, job->Opt.innerSwitchURL);
      PauseBeforeRetry(ctx, s.client->Conf.RetryOpt, attempt);
    }
  }
}

// Puts one job per chunk not yet stored on the queue, in chunk order, and
// closes it.
void producer(const std::string& name, const std::string& uploadID, const std::shared_ptr<const SourceFile>& file,
              const std::vector<Chunk>& chunks, const FileUploadOptions& opt, JobQueue* jobs) {
  const ObjectPutHeaderOptions* headers = opt.InitOptions ? opt.InitOptions->ObjectPutHeaderOptions.get() : nullptr;
  for (const Chunk& chunk : chunks) {
    if (chunk.Done) continue;
    Jobs job;
    job.Name = name;
    job.UploadId = uploadID;
    job.FilePath = file->path();
    job.Source = file;
    job.RetryTimes = kPartAttempts;
    job.Chunk = chunk;
    if (headers != nullptr) {
      job.Opt.XKobSSECustomerAglo = headers->XKobSSECustomerAglo;
      job.Opt.XKobSSECustomerKey = headers->XKobSSECustomerKey;
      job.Opt.XKobSSECustomerKeyMD5 = headers->XKobSSECustomerKeyMD5;
      job.Opt.XKobTrafficLimit = headers->XKobTrafficLimit;
    }
    jobs->Push(std::move(job));
  }
  jobs->Close();
}

// The store's CRC-64 of an answer: "x-kob-hash-crc64ecma" as an unsigned
// decimal number, 0 when absent or not a number (with the reading error).
Result<uint64_t> storeCrc64(const Response& resp) { return ParseUint64(resp.header().Get(kCrcHeader)); }

ProgressListener* listenerOf(const FileUploadOptions& opt) {
  if (!opt.InitOptions || !opt.InitOptions->ObjectPutHeaderOptions) return nullptr;
  return opt.InitOptions->ObjectPutHeaderOptions->Listener.get();
}

// Events of the multipart road, delivered on the caller's task.
class UploadProgress {
 public:
  UploadProgress(ProgressListener* listener, int64_t total) : listener_(listener), total_(total) {}
  void Begin() { Emit(ProgressBegin, 0); }
  void Advance(int64_t bytes) {
    consumed_ += bytes;
    Emit(ProgressAdvance, bytes);
  }
  void Fail(const Error& err) { Emit(ProgressFail, 0, err); }
  void Finish() { Emit(ProgressFinish, 0); }

 private:
  void Emit(ProgressEventType type, int64_t rw, Error err = Error()) {
    progressCallback(listener_, newProgressEvent(type, rw, consumed_, total_, std::move(err)));
  }

  ProgressListener* listener_;
  int64_t total_;
  int64_t consumed_ = 0;
};

// An entry of the finishing request's part list.
Object partEntry(int number, std::string etag) {
  Object o;
  o.PartNumber = number;
  o.ETag = std::move(etag);
  return o;
}

// Takes one result per chunk not yet stored and builds the part list. The
// first part that failed is the upload's failure; collection goes on until
// every job has handed in its result (jobs after the failure are not sent);
// progress stops advancing after the failure.
Error collectParts(const std::string& uploadID, const std::vector<Chunk>& chunks, ResultQueue* results,
                   UploadProgress* progress, ObjectList* parts) {
  Error failure;
  for (const Chunk& chunk : chunks) {
    if (chunk.Done) {
      parts->items.push_back(partEntry(chunk.Number, chunk.ETag));
      if (failure.ok()) progress->Advance(chunk.Size);
      continue;
    }
    std::optional<Results> res = results->Pop();
    if (!res) break;  // not reached: every job hands in one result
    if (res->err.Is(ErrPartNotSent())) continue;
    if (!res->Resp || !res->err.ok()) {
      if (!failure.ok()) continue;
      failure = Error::Wrap(fmt::format("UploadID {}, part {} failed to get resp content. error: {}", uploadID,
                                        res->PartNumber, res->err.message()),
                            res->err);
      continue;
    }
    parts->items.push_back(partEntry(res->PartNumber, res->Resp->header().Get("ETag")));
    if (failure.ok()) progress->Advance(chunks[static_cast<size_t>(res->PartNumber - 1)].Size);
  }
  return failure;
}

UploadOutcome singlePut(const ObjectService& s, const Context& ctx, const std::string& name,
                        const std::shared_ptr<const SourceFile>& file, const FileUploadOptions& opt,
                        std::optional<uint64_t> local_crc) {
  std::shared_ptr<ObjectPutOptions> put_opt;
  if (opt.InitOptions) {
    put_opt = std::make_shared<ObjectPutOptions>();
    put_opt->ACLHeaderOptions = opt.InitOptions->ACLHeaderOptions;
    put_opt->ObjectPutHeaderOptions = opt.InitOptions->ObjectPutHeaderOptions;
  }
  CallResult put = PutFromSource(s, ctx, name, file, put_opt.get());
  if (!put.err.ok()) return {nullptr, put.value, put.err};
  auto result = std::make_shared<CompleteMultipartUploadResult>();
  const auto& bucket = s.client->BaseURL.BucketURL;
  result->Location = fmt::format("{}/{}", bucket ? bucket->String() : std::string(), name);
  result->Key = name;
  result->ETag = put.value ? put.value->header().Get("ETag") : std::string();
  if (local_crc && put.value) {
    uint64_t remote = storeCrc64(*put.value).value;
    if (remote != *local_crc) {
      return {result, put.value,
              Error::Format("verification failed, want:{}, return:{}, header:{}", *local_crc, remote,
                            FormatHeaderMap(put.value->header()))};
    }
  }
  return {result, put.value, Error()};
}

// The upload id to send parts under: a resumable one whose stored parts
// all match the file (those chunks become Done), else a new one.
Result<std::string> uploadIDFor(const ObjectService& s, const Context& ctx, const std::string& name,
                                const std::shared_ptr<const SourceFile>& file, const FileUploadOptions& opt,
                                std::vector<Chunk>* chunks, int partNum) {
  if (opt.Resume) {
    auto id = getResumableUploadID(s, ctx, name);
    if (id.ok() && !id.value.empty() && checkUploadedParts(s, ctx, name, id.value, file, chunks, partNum).ok()) {
      return id;
    }
  }
  auto init = InitiateMultipartUpload(s, ctx, name, opt.InitOptions.get());
  return {init.result.UploadID, init.err};
}

CompleteMultipartUploadOptions completeOptionsFor(const FileUploadOptions& opt) {
  CompleteMultipartUploadOptions complete;
  if (opt.InitOptions) {
    // Headers that cannot be encoded are not carried.
    complete.XOptionHeader = deliverInitOptions(opt.InitOptions.get()).value;
  }
  return complete;
}

UploadOutcome multipart(const ObjectService& s, const Context& ctx, const std::string& name,
                        const std::shared_ptr<const SourceFile>& file, const FileUploadOptions& opt, SplitResult split,
                        std::optional<uint64_t> local_crc) {
  auto id = uploadIDFor(s, ctx, name, file, opt, &split.chunks, split.part_count);
  if (!id.ok()) return {nullptr, nullptr, id.err};
  const std::string& uploadID = id.value;

  JobQueue jobs(kJobQueueCapacity);
  ResultQueue results(kResultQueueCapacity);
  StopFlag stop{false};
  std::vector<std::thread> tasks;
  for (int i = 0; i < std::max(opt.WorkerCount, 1); ++i) {
    tasks.emplace_back(worker, ctx, std::cref(s), &jobs, &results, &stop);
  }
  CompleteMultipartUploadOptions complete = completeOptionsFor(opt);
  UploadProgress progress(listenerOf(opt), split.total);
  progress.Begin();
  tasks.emplace_back(producer, std::cref(name), std::cref(uploadID), std::cref(file), std::cref(split.chunks),
                     std::cref(opt), &jobs);

  ObjectList parts;
  Error failure = collectParts(uploadID, split.chunks, &results, &progress, &parts);
  results.Close();
  for (std::thread& t : tasks) t.join();
  if (!failure.ok()) {
    // The upload stays open in the store so that a later call can resume it.
    progress.Fail(failure);
    return {nullptr, nullptr, failure};
  }
  parts.Sort();
  complete.Parts = std::move(parts.items);
  progress.Finish();

  // Once every part is stored, finishing must not depend on the caller
  // still waiting: the completion runs on a context nothing cancels.
  auto done = CompleteMultipartUpload(s, Context::Background(), name, uploadID, complete);
  auto result = std::make_shared<CompleteMultipartUploadResult>(std::move(done.result));
  if (!done.err.ok()) return {result, done.resp, done.err};
  if (local_crc && done.resp) {
    auto remote = storeCrc64(*done.resp);
    if (remote.value != *local_crc) {
      return {result, done.resp,
              Error::Format("verification failed, want:{}, return:{}, x-kob-hash-crc64ecma: {}, err:{}, header:{}",
                            *local_crc, remote.value, done.resp->header().Get(kCrcHeader), remote.err,
                            FormatHeaderMap(done.resp->header()))};
    }
  }
  return {result, done.resp, Error()};
}

}  // namespace

UploadOutcome Upload(const ObjectService& s, const Context& ctx, const std::string& name, const std::string& filePath,
                     const FileUploadOptions* opt) {
  if (filePath.empty()) return {nullptr, nullptr, Error::New("filePath invalid")};
  auto file = SourceFile::Open(filePath);
  if (!file.ok()) return {nullptr, nullptr, file.err};
  return Upload(s, ctx, name, file.value, opt);
}

UploadOutcome Upload(const ObjectService& s, const Context& ctx, const std::string& name,
                     const std::shared_ptr<const SourceFile>& file, const FileUploadOptions* opt) {
  FileUploadOptions options = opt ? *opt : FileUploadOptions();
  // A part size too large to express in bytes means one part.
  int64_t part_size = options.PartSizeMB > (INT64_MAX >> 20) ? INT64_MAX : options.PartSizeMB * kMiB;
  SplitResult split = SplitSizeIntoChunks(file->size(), part_size);
  if (!split.err.ok()) return {nullptr, nullptr, split.err};

  // The CRC covers exactly the bytes the upload sends: the file up to its
  // size when it was opened.
  std::optional<uint64_t> local_crc;
  if (s.client->Conf.EnableCRC && !options.SkipCRC64Check) {
    FileSection whole(file, 0, file->size());
    auto crc = calCRC64(&whole);
    if (!crc.ok()) return {nullptr, nullptr, crc.err};
    local_crc = crc.value;
  }
  if (split.part_count <= 1) return singlePut(s, ctx, name, file, options, local_crc);
  return multipart(s, ctx, name, file, options, std::move(split), local_crc);
}

Result<std::string> getResumableUploadID(const ObjectService& s, const Context& ctx, const std::string& name) {
  ObjectListUploadsOptions opt;
  opt.Prefix = name;
  opt.EncodingType = "url";
  auto listed = ListUploads(s, ctx, &opt);
  if (!listed.err.ok()) return listed.err;
  const auto& uploads = listed.result.Upload;
  for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
    auto key = decodeURIComponent(it->Key);
    if (key.ok() && key.value == name) return decodeURIComponent(it->UploadID);
  }
  return "";
}

namespace {

// Every part the store lists under `uploadID`, page after page.
Result<std::vector<Object>> listAllParts(const ObjectService& s, const Context& ctx, const std::string& name,
                                         const std::string& uploadID) {
  std::vector<Object> parts;
  ObjectListPartsOptions opt;
  opt.EncodingType = "url";
  for (;;) {
    auto page = ListParts(s, ctx, name, uploadID, &opt);
    if (!page.err.ok()) return page.err;
    for (Object& o : page.result.Parts) parts.push_back(std::move(o));
    if (!page.result.IsTruncated) break;
    // A listing that claims more but does not move on would repeat itself
    // forever.
    if (page.result.NextPartNumberMarker.empty() || page.result.NextPartNumberMarker == opt.PartNumberMarker) {
      return Error::New("list parts: the part number marker does not advance");
    }
    opt.PartNumberMarker = page.result.NextPartNumberMarker;
  }
  return parts;
}

// The MD5 of a chunk of `file`, as the store writes part tags: lower-case
// hexadecimal in quotation marks. Read in bounded pieces.
Result<std::string> chunkETag(const std::shared_ptr<const SourceFile>& file, const Chunk& chunk) {
  Md5 md5;
  FileSection part(file, chunk.OffSet, chunk.Size);
  auto copied = Copy(&md5, &part);
  if (!copied.ok()) return copied.err;
  return "\"" + HexEncode(md5.Sum()) + "\"";
}

Error matchParts(const std::shared_ptr<const SourceFile>& file, const std::vector<Object>& parts,
                 std::vector<Chunk>* chunks, int partNum) {
  for (const Object& part : parts) {
    if (part.PartNumber < 1 || part.PartNumber > partNum || static_cast<size_t>(part.PartNumber) > chunks->size()) {
      return Error::New("Part Number is not consistent");
    }
    Chunk& chunk = (*chunks)[static_cast<size_t>(part.PartNumber - 1)];
    auto etag = chunkETag(file, chunk);
    if (!etag.ok()) return etag.err;
    if (etag.value != part.ETag) return Error::Format("CheckSum Failed in Part[{}]", part.PartNumber);
    chunk.Done = true;
    chunk.ETag = part.ETag;
  }
  return Error();
}

// matchParts, with every chunk left not Done when it fails: the fresh
// upload that follows must send every part.
Error matchAllParts(const std::shared_ptr<const SourceFile>& file, const std::vector<Object>& parts,
                    std::vector<Chunk>* chunks, int partNum) {
  Error err = matchParts(file, parts, chunks, partNum);
  if (!err.ok()) {
    for (Chunk& c : *chunks) {
      c.Done = false;
      c.ETag.clear();
    }
  }
  return err;
}

}  // namespace

Error checkUploadedParts(const ObjectService& s, const Context& ctx, const std::string& name,
                         const std::string& uploadID, const std::string& filePath, std::vector<Chunk>* chunks,
                         int partNum) {
  auto parts = listAllParts(s, ctx, name, uploadID);
  if (!parts.ok()) return parts.err;
  auto file = SourceFile::Open(filePath);
  if (!file.ok()) return file.err;
  return matchAllParts(file.value, parts.value, chunks, partNum);
}

Error checkUploadedParts(const ObjectService& s, const Context& ctx, const std::string& name,
                         const std::string& uploadID, const std::shared_ptr<const SourceFile>& file,
                         std::vector<Chunk>* chunks, int partNum) {
  auto parts = listAllParts(s, ctx, name, uploadID);
  if (!parts.ok()) return parts.err;
  return matchAllParts(file, parts.value, chunks, partNum);
}

}  // namespace shiftpost::kob
