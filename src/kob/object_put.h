// Single put: storing one object with one PUT, from any reader or from a
// local file, with the request body counted, reported to a progress
// listener and fed through a CRC-64 sink that the request layer compares
// with the store's "x-kob-hash-crc64ecma".
//
// Also here: the put option records and the headers they become, their
// deep copies (a caller's record is never changed), the counting body
// `teeReader` and the bounded, closable file reader `LimitedReadCloser`
// that multipart parts are read through.
//
// Callers: the upload engine (upload.h) for files that fit one request, and
// the multipart part upload (object_part.h), which shares the rewinding
// send loop. Option records are plain values; a teeReader or
// LimitedReadCloser belongs to the one task that sends its request.
#ifndef SHIFTPOST_KOB_OBJECT_PUT_H_
#define SHIFTPOST_KOB_OBJECT_PUT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "kob/client.h"
#include "kob/context.h"
#include "kob/digest.h"
#include "kob/header.h"
#include "kob/options.h"
#include "kob/progress.h"
#include "kob/reader.h"
#include "kob/url.h"

namespace shiftpost::kob {

// Access headers of a new object; an empty field adds no header.
struct ACLHeaderOptions {
  std::string XKobACL;
  std::string XKobGrantRead;
  std::string XKobGrantWrite;
  std::string XKobGrantFullControl;
  std::string XKobGrantReadACP;
  std::string XKobGrantWriteACP;

  static const OptionFields<ACLHeaderOptions>& Fields();
};

// Object headers of a put (and of the start of a multipart upload). Empty
// strings, zero numbers and absent maps add no header.
struct ObjectPutHeaderOptions {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentType;
  std::string ContentMD5;
  int64_t ContentLength = 0;
  std::string ContentLanguage;
  std::string Expect;
  std::string Expires;
  std::string XKobContentSHA1;
  // User metadata, each entry under its own name.
  std::shared_ptr<Header> XKobMetaXXX;
  std::string XKobStorageClass;
  std::string XKobServerSideEncryption;
  std::string XKobSSECustomerAglo;
  std::string XKobSSECustomerKey;
  std::string XKobSSECustomerKeyMD5;
  // Extra headers, each entry under its own name.
  std::shared_ptr<Header> XOptionHeader;
  int XKobTrafficLimit = 0;
  // Hears the progress of this request's body; never sent.
  std::shared_ptr<ProgressListener> Listener;

  static const OptionFields<ObjectPutHeaderOptions>& Fields();
};

struct ObjectPutOptions {
  std::shared_ptr<::shiftpost::kob::ACLHeaderOptions> ACLHeaderOptions;
  std::shared_ptr<::shiftpost::kob::ObjectPutHeaderOptions> ObjectPutHeaderOptions;
  // When set, the request goes to this alternate bucket URL; never sent.
  std::shared_ptr<const Url> innerSwitchURL;

  static const OptionFields<ObjectPutOptions>& Fields();
};

// A new map holding a copy of every name and value list; absent stays
// absent.
std::shared_ptr<Header> cloneHeader(const std::shared_ptr<Header>& header);

// A new record with both sub-records present: copies of the caller's, or
// empty ones. The header maps are deep copies; innerSwitchURL is shared.
ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt);

// True for readers whose length the request can give exactly: files,
// strings, in-memory bytes and byte buffers.
bool IsLenReader(Reader* r);

// The body of a put or part request: every byte read from `reader` is
// counted, written to the sink (the CRC-64 digest when the client checks
// CRCs) and reported to the listener.
class teeReader : public Reader, public Closer, public FixedLengthReader, public Crc64Checked {
 public:
  teeReader(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer, int64_t total,
            std::shared_ptr<ProgressListener> listener)
      : reader_(std::move(reader)), writer_(std::move(writer)), totalBytes_(total), listener_(std::move(listener)) {}

  // Begin while nothing has arrived yet, Fail on a read error, Advance per
  // batch of bytes, Finish at the end of the data.
  IoResult Read(char* p, size_t n) override;
  // Closes the reader beneath when it can be closed.
  Error Close() override;
  // The expected length.
  int64_t Size() const override { return totalBytes_; }
  // The sink's value when it is a 64-bit hash, else 0.
  uint64_t Crc64() const override;
  // The sink's digest when it is a hash, else empty.
  std::string Sum() const;

  // Whether the request layer compares Crc64() with the store's value:
  // only when a sink is set and the check is not disabled.
  bool CheckCrc64() const override { return writer_ != nullptr && !disableCheckSum_; }
  bool disableCheckSum() const { return disableCheckSum_; }
  void set_disableCheckSum(bool v) { disableCheckSum_ = v; }
  int64_t consumedBytes() const { return consumedBytes_; }

 private:
  void Notify(ProgressEventType type, int64_t rw, Error err = Error()) const;

  std::shared_ptr<Reader> reader_;
  std::shared_ptr<Writer> writer_;
  int64_t consumedBytes_ = 0;
  int64_t totalBytes_;
  std::shared_ptr<ProgressListener> listener_;
  bool disableCheckSum_ = false;
};

std::shared_ptr<teeReader> TeeReader(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer, int64_t total,
                                     std::shared_ptr<ProgressListener> listener);

// At most N bytes of the underlying reader, then end of data; closing it
// closes the underlying reader. A part's body: it owns the file handle the
// part is read from, and cannot be repositioned, so it serves one send.
class LimitedReadCloser : public Reader, public Closer {
 public:
  LimitedReadCloser(std::shared_ptr<Reader> reader, int64_t n) : reader_(reader), limited_(reader, n) {}

  IoResult Read(char* p, size_t n) override { return limited_.Read(p, n); }
  Error Close() override;
  ReaderKind kind() const override { return ReaderKind::kLimitedReadCloser; }
  Result<int64_t> KindLength() const override { return {remaining(), Error()}; }
  int64_t remaining() const { return limited_.remaining(); }

 private:
  std::shared_ptr<Reader> reader_;
  LimitedReader limited_;
};

std::shared_ptr<LimitedReadCloser> LimitReadCloser(std::shared_ptr<Reader> reader, int64_t n);

// The object operations take the client's object handle first; they are
// safe to run at once on one client.

// Stores the bytes of `r` under `name` with one PUT. Fails with "reader is
// nil" and, for a known length above 5 GiB, "The single object size you
// upload can not be larger than 5GB". Readers over memory are moved back
// and sent again after a failure that deserves another attempt, up to the
// client's attempt count, with the client's retry pause between attempts;
// a file is closed by its first send and is sent once. A store refusal comes back alone, any other failure as a
// RetryError of every attempt's error.
CallResult Put(const ObjectService& s, const Context& ctx, const std::string& name, std::shared_ptr<Reader> r,
               const ObjectPutOptions* opt);

// Stores the file at `filePath` under `name`: the file is opened once (a
// regular file is required; the open error ends the call) and sent by
// PutFromSource.
CallResult PutFromFile(const ObjectService& s, const Context& ctx, const std::string& name, const std::string& filePath,
                       const ObjectPutOptions* opt);
// Stores the opened file, up to its size when opened, under `name`: up to 3
// attempts, each reading it afresh from its start, whatever the failure, with
// the client's retry pause (RetryPause) between them.
CallResult PutFromSource(const ObjectService& s, const Context& ctx, const std::string& name,
                         const std::shared_ptr<const SourceFile>& file, const ObjectPutOptions* opt);

// What one body upload (a put or a part) sends.
struct RewindingSend {
  std::string uri;                         // escaped path and query
  std::shared_ptr<const Options> headers;  // header options
  std::shared_ptr<ProgressListener> listener;
  int64_t total = 0;                     // the body's length, for events
  std::shared_ptr<const Url> switchURL;  // alternate bucket URL, if any
};

// The bucket URL of the next attempt of a put or part: the store domain's
// host when switching is allowed and `resp` is not an answer of the store
// itself, else `current`.
std::shared_ptr<const Url> switchedBucketURL(const ObjectService& s, const std::shared_ptr<Response>& resp,
                                             std::shared_ptr<const Url> current);

// The send loop of puts and parts: each attempt wraps `body` in a fresh
// teeReader; another attempt follows when the retry rule allows it and the
// body can be moved back to where it started.
CallResult sendRewinding(const ObjectService& s, const Context& ctx, const std::shared_ptr<Reader>& body,
                         const RewindingSend& send);

// The length a put or part announces, and the body length its events
// report: the reader's length when it can be told (also written into
// `content_length` when that is 0 and the reader is a LenReader), else the
// caller's `content_length` when a listener waits for events.
Result<int64_t> bodyLength(Reader* r, bool has_listener, int64_t* content_length);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_OBJECT_PUT_H_
