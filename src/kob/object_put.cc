/*
 * Implements single puts and the send loop that multipart parts share. Put clones the caller's
 * options, measures the body with bodyLength and packs a RewindingSend for sendRewinding.
 * sendRewinding wraps the body in a fresh teeReader on each attempt, giving progress events and an
 * optional CRC-64 sink, and retries only a body it can seek back. PutFromSource adds an outer loop
 * of three attempts over a fresh FileSection, moving to the switched bucket host when a reply did
 * not come from the store. The Fields tables map each option field to the header name that
 * OptionsOf sends it under.
 */
#include "kob/object_put.h"

#include <utility>

#include "kob/auth.h"

namespace shiftpost::kob {

const OptionFields<ACLHeaderOptions>& ACLHeaderOptions::Fields() {
  using R = ACLHeaderOptions;
  // The table is built once and never destroyed. Each entry pairs a field with its header name,
  // and kOmitEmpty keeps empty values off the wire.
  static const auto* fields = new OptionFields<R>{
      {"XKobACL", &R::XKobACL, {HeaderWire("x-kob-acl", kOmitEmpty)}},
      {"XKobGrantRead", &R::XKobGrantRead, {HeaderWire("x-kob-grant-read", kOmitEmpty)}},
      {"XKobGrantWrite", &R::XKobGrantWrite, {HeaderWire("x-kob-grant-write", kOmitEmpty)}},
      {"XKobGrantFullControl", &R::XKobGrantFullControl, {HeaderWire("x-kob-grant-full-control", kOmitEmpty)}},
      {"XKobGrantReadACP", &R::XKobGrantReadACP, {HeaderWire("x-kob-grant-read-acp", kOmitEmpty)}},
      {"XKobGrantWriteACP", &R::XKobGrantWriteACP, {HeaderWire("x-kob-grant-write-acp", kOmitEmpty)}},
  };
  return *fields;
}

const OptionFields<ObjectPutHeaderOptions>& ObjectPutHeaderOptions::Fields() {
  using R = ObjectPutHeaderOptions;
  // The two map fields have a HeaderWire() with no name, so their entries go out under their own
  // names.
  static const auto* fields = new OptionFields<R>{
      {"CacheControl", &R::CacheControl, {HeaderWire("Cache-Control", kOmitEmpty)}},
      {"ContentDisposition", &R::ContentDisposition, {HeaderWire("Content-Disposition", kOmitEmpty)}},
      {"ContentEncoding", &R::ContentEncoding, {HeaderWire("Content-Encoding", kOmitEmpty)}},
      {"ContentType", &R::ContentType, {HeaderWire("Content-Type", kOmitEmpty)}},
      {"ContentMD5", &R::ContentMD5, {HeaderWire("Content-MD5", kOmitEmpty)}},
      {"ContentLength", &R::ContentLength, {HeaderWire("Content-Length", kOmitEmpty)}},
      {"ContentLanguage", &R::ContentLanguage, {HeaderWire("Content-Language", kOmitEmpty)}},
      {"Expect", &R::Expect, {HeaderWire("Expect", kOmitEmpty)}},
      {"Expires", &R::Expires, {HeaderWire("Expires", kOmitEmpty)}},
      {"XKobContentSHA1", &R::XKobContentSHA1, {HeaderWire("x-kob-content-sha1", kOmitEmpty)}},
      {"XKobMetaXXX", &R::XKobMetaXXX, {HeaderWire()}},
      {"XKobStorageClass", &R::XKobStorageClass, {HeaderWire("x-kob-storage-class", kOmitEmpty)}},
      {"XKobServerSideEncryption",
       &R::XKobServerSideEncryption,
       {HeaderWire("x-kob-server-side-encryption", kOmitEmpty)}},
      {"XKobSSECustomerAglo",
       &R::XKobSSECustomerAglo,
       {HeaderWire("x-kob-server-side-encryption-customer-algorithm", kOmitEmpty)}},
      {"XKobSSECustomerKey",
       &R::XKobSSECustomerKey,
       {HeaderWire("x-kob-server-side-encryption-customer-key", kOmitEmpty)}},
      {"XKobSSECustomerKeyMD5",
       &R::XKobSSECustomerKeyMD5,
       {HeaderWire("x-kob-server-side-encryption-customer-key-MD5", kOmitEmpty)}},
      {"XOptionHeader", &R::XOptionHeader, {HeaderWire()}},
      {"XKobTrafficLimit", &R::XKobTrafficLimit, {HeaderWire("x-kob-traffic-limit", kOmitEmpty)}},
  };
  return *fields;
}

const OptionFields<ObjectPutOptions>& ObjectPutOptions::Fields() {
  using R = ObjectPutOptions;
  // Neither sub-record gets a header name here; the names come from each sub-record's own table.
  static const auto* fields = new OptionFields<R>{
      {"ACLHeaderOptions", &R::ACLHeaderOptions, {HeaderWire()}},
      {"ObjectPutHeaderOptions", &R::ObjectPutHeaderOptions, {HeaderWire()}},
  };
  return *fields;
}

std::shared_ptr<Header> cloneHeader(const std::shared_ptr<Header>& header) {
  if (!header) return nullptr;
  // This copies the map's value, so later edits to either map do not reach the other.
  return std::make_shared<Header>(*header);
}

ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt) {
  ObjectPutOptions res;
  // Both sub-records are present even when `opt` is null, so callers such as Put can dereference
  // them without checks.
  res.ACLHeaderOptions = std::make_shared<ACLHeaderOptions>();
  res.ObjectPutHeaderOptions = std::make_shared<ObjectPutHeaderOptions>();
  if (opt == nullptr) return res;
  // Plain assignment copies the shared_ptr members, which would leave both maps shared; the lines
  // below replace them with copies of their own. The Listener pointer stays shared.
  if (opt->ACLHeaderOptions) *res.ACLHeaderOptions = *opt->ACLHeaderOptions;
  if (opt->ObjectPutHeaderOptions) {
    *res.ObjectPutHeaderOptions = *opt->ObjectPutHeaderOptions;
    res.ObjectPutHeaderOptions->XKobMetaXXX = cloneHeader(opt->ObjectPutHeaderOptions->XKobMetaXXX);
    res.ObjectPutHeaderOptions->XOptionHeader = cloneHeader(opt->ObjectPutHeaderOptions->XOptionHeader);
  }
  res.innerSwitchURL = opt->innerSwitchURL;
  return res;
}

// LimitedReadCloser and other kinds are not listed here, so bodyLength never copies their length
// into ContentLength.
bool IsLenReader(Reader* r) {
  if (r == nullptr) return false;
  switch (r->kind()) {
    case ReaderKind::kFile:
    case ReaderKind::kString:
    case ReaderKind::kBytes:
    case ReaderKind::kBuffer: return true;
    default: return false;
  }
}

void teeReader::Notify(ProgressEventType type, int64_t rw, Error err) const {
  if (!listener_) return;
  progressCallback(listener_.get(), newProgressEvent(type, rw, consumedBytes_, totalBytes_, std::move(err)));
}

IoResult teeReader::Read(char* p, size_t n) {
  // Begin fires on every Read while nothing has been counted yet, so empty reads before the first
  // byte send Begin more than once.
  if (consumedBytes_ == 0) Notify(ProgressBegin, 0);
  IoResult r = reader_->Read(p, n);
  bool eof = r.err.Is(ErrEOF());
  // End of data is not a failure; it goes to the Finish branch below instead.
  if (!r.err.ok() && !eof) Notify(ProgressFail, 0, r.err);
  if (r.value > 0) {
    consumedBytes_ += static_cast<int64_t>(r.value);
    if (writer_) {
      IoResult w = writer_->Write(p, r.value);
      // A sink write error ends this read with the bytes already counted but no Advance event
      // sent.
      if (!w.err.ok()) return w;
    }
    Notify(ProgressAdvance, static_cast<int64_t>(r.value));
  }
  // Finish carries the byte count of this last read, which is nonzero when data and end of data
  // arrive together.
  if (eof) Notify(ProgressFinish, static_cast<int64_t>(r.value));
  return r;
}

Error teeReader::Close() {
  if (Closer* c = AsCloser(reader_.get())) return c->Close();
  return Error();
}

uint64_t teeReader::Crc64() const {
  // The dynamic_cast picks out 64-bit hash sinks; any other writer, or no writer, gives 0.
  if (auto* h = dynamic_cast<const Hash64*>(writer_.get())) return h->Sum64();
  return 0;
}

std::string teeReader::Sum() const {
  if (auto* h = dynamic_cast<const Hash*>(writer_.get())) return h->Sum();
  return std::string();
}

std::shared_ptr<teeReader> TeeReader(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer, int64_t total,
                                     std::shared_ptr<ProgressListener> listener) {
  return std::make_shared<teeReader>(std::move(reader), std::move(writer), total, std::move(listener));
}

Error LimitedReadCloser::Close() {
  if (Closer* c = AsCloser(reader_.get())) return c->Close();
  return Error();
}

std::shared_ptr<LimitedReadCloser> LimitReadCloser(std::shared_ptr<Reader> reader, int64_t n) {
  return std::make_shared<LimitedReadCloser>(std::move(reader), n);
}

Result<int64_t> bodyLength(Reader* r, bool has_listener, int64_t* content_length) {
  // When the length cannot be told, there are three outcomes. With no listener the result is 0 and
  // no error. With a listener and a content_length of 0 the result is the length error. With a
  // listener and a nonzero content_length the result is that length. For a known length of 100
  // from a file reader with content_length 0, content_length becomes 100 and 100 is returned.
  auto len = GetReaderLen(r);
  if (!len.ok()) {
    if (!has_listener) return 0;
    if (*content_length == 0) return {0, len.err};
    return *content_length;
  }
  if (*content_length == 0 && IsLenReader(r)) *content_length = len.value;
  return len;
}

CallResult sendRewinding(const ObjectService& s, const Context& ctx, const std::shared_ptr<Reader>& body,
                         const RewindingSend& send) {
  const Client& c = *s.client;
  // A body gets one attempt by default. Only a seekable body whose current position can be read
  // gets the configured count, which is at least 1.
  int count = 1;
  int64_t start = 0;
  Seeker* seeker = AsSeeker(body.get());
  if (seeker != nullptr) {
    auto pos = seeker->Seek(0, SEEK_CUR);
    if (pos.ok()) {
      // Retries rewind to this remembered position rather than to 0, so a body that was already
      // partly consumed restarts where it stood.
      start = pos.value;
      count = c.Conf.RetryOpt.Count <= 0 ? 1 : c.Conf.RetryOpt.Count;
    }
  }
  // The alternate URL wins; otherwise the configured bucket URL is used, else an empty Url.
  Url target = send.switchURL ? *send.switchURL : c.BaseURL.BucketURL.value_or(Url());
  auto collected = std::make_shared<RetryError>();
  CallResult res;
  for (int i = 0;; ++i) {
    std::shared_ptr<Writer> sink;
    // A new CRC sink is made per attempt so that a retried body is not hashed twice.
    if (c.Conf.EnableCRC) sink = std::make_shared<kob::Crc64>();
    CallSpec spec;
    spec.targetURL = target;
    spec.uri = send.uri;
    spec.method = "PUT";
    // A new teeReader is made per attempt so that its consumed count and progress events restart
    // from zero.
    spec.body = std::shared_ptr<Reader>(TeeReader(body, sink, send.total, send.listener));
    spec.headerOptions = send.headers;
    res = c.send(ctx, spec);
    if (!res.err.ok()) collected->Add(res.err);
    // The last argument is true from the second-to-last attempt on. With a count of 3 it is false
    // for i=0 and true for i=1; with a count of 1 it is already true at i=0.
    auto [next, retry] = c.CheckRetrieable(target, res.value.get(), res.err, i >= count - 2);
    // The seeker is dereferenced only when count is above 1, and count is above 1 only when a
    // seeker was found. A failed rewind ends the loop.
    if (!retry || i + 1 >= count || !seeker->Seek(start, SEEK_SET).ok()) break;
    target = next;
    // The pause index starts at 1 for the first retry.
    PauseBeforeRetry(ctx, c.Conf.RetryOpt, i + 1);
  }
  // A success or a store refusal (ErrorResponse) is returned as it is. Any other final error is
  // replaced by the RetryError of every attempt's error, and the reply is kept.
  if (res.err.ok() || res.err.As<ErrorResponse>() != nullptr) return res;
  return {res.value, Error::FromDetail(collected)};
}

CallResult Put(const ObjectService& s, const Context& ctx, const std::string& name, std::shared_ptr<Reader> r,
               const ObjectPutOptions* opt) {
  if (!r) return Error::New("reader is nil");
  if (Error err = CheckReaderLen(r.get()); !err.ok()) return err;
  // Put works on a clone so that bodyLength's write to ContentLength never touches the caller's
  // record.
  auto options = std::make_shared<ObjectPutOptions>(CloneObjectPutOptions(opt));
  ObjectPutHeaderOptions& headers = *options->ObjectPutHeaderOptions;
  auto total = bodyLength(r.get(), headers.Listener != nullptr, &headers.ContentLength);
  if (!total.ok()) return total.err;
  RewindingSend send;
  send.uri = "/" + encodeURIComponent(name);
  // The headers are built from the clone after bodyLength has run, so any length filled in there
  // is sent.
  send.headers = OptionsOf(std::shared_ptr<const ObjectPutOptions>(options));
  send.listener = headers.Listener;
  send.total = total.value;
  send.switchURL = options->innerSwitchURL;
  return sendRewinding(s, ctx, r, send);
}

namespace {

// A store answer that carries the store's request id; a reply without one
// came from something in front of the store.
bool FromStore(const std::shared_ptr<Response>& resp) {
  // A null reply counts as not coming from the store.
  return resp != nullptr && !resp->header().Get("X-Kob-Request-Id").empty();
}

}  // namespace

std::shared_ptr<const Url> switchedBucketURL(const ObjectService& s, const std::shared_ptr<Response>& resp,
                                             std::shared_ptr<const Url> current) {
  const Client& c = *s.client;
  // The current URL is kept when switching is off, when the reply came from the store, or when no
  // bucket URL is configured. A null reply switches the host whenever switching is allowed.
  if (!c.Conf.RetryOpt.AutoSwitchHost || FromStore(resp) || !c.BaseURL.BucketURL) return current;
  return std::make_shared<const Url>(toSwitchHost(*c.BaseURL.BucketURL));
}

CallResult PutFromFile(const ObjectService& s, const Context& ctx, const std::string& name, const std::string& filePath,
                       const ObjectPutOptions* opt) {
  auto file = SourceFile::Open(filePath);
  if (!file.ok()) return file.err;
  return PutFromSource(s, ctx, name, file.value, opt);
}

CallResult PutFromSource(const ObjectService& s, const Context& ctx, const std::string& name,
                         const std::shared_ptr<const SourceFile>& file, const ObjectPutOptions* opt) {
  ObjectPutOptions options = CloneObjectPutOptions(opt);
  CallResult last;
  // The count of 3 attempts is fixed and does not depend on the retry count. Each attempt gets a
  // new FileSection from offset 0 up to the size recorded at open.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Closed by its send, like a file, so each attempt sends it once.
    last = Put(s, ctx, name, std::make_shared<FileSection>(file, 0, file->size()), &options);
    if (last.err.ok()) return last;
    // Once switched, the URL stays switched, because a later reply from the store returns the
    // switched `current` unchanged.
    options.innerSwitchURL = switchedBucketURL(s, last.value, options.innerSwitchURL);
    // Pauses happen only between attempts. If attempt 0 fails there is pause(1), if attempt 1
    // fails there is pause(2), and if attempt 2 fails the last result is returned with no pause.
    if (attempt + 1 < 3) PauseBeforeRetry(ctx, s.client->Conf.RetryOpt, attempt + 1);
  }
  return last;
}

}  // namespace shiftpost::kob
