#include "kob/object_put.h"

#include <utility>

namespace shiftpost::kob {

const OptionFields<ACLHeaderOptions>& ACLHeaderOptions::Fields() {
  using R = ACLHeaderOptions;
  static const auto* fields = new OptionFields<R>{
      {"XKobACL", &R::XKobACL, {HeaderWire("x-kob-acl", kOmitEmpty)}},
      {"XKobGrantRead", &R::XKobGrantRead, {HeaderWire("x-kob-grant-read", kOmitEmpty)}},
      {"XKobGrantWrite", &R::XKobGrantWrite, {HeaderWire("x-kob-grant-write", kOmitEmpty)}},
      {"XKobGrantFullControl", &R::XKobGrantFullControl,
       {HeaderWire("x-kob-grant-full-control", kOmitEmpty)}},
      {"XKobGrantReadACP", &R::XKobGrantReadACP, {HeaderWire("x-kob-grant-read-acp", kOmitEmpty)}},
      {"XKobGrantWriteACP", &R::XKobGrantWriteACP, {HeaderWire("x-kob-grant-write-acp", kOmitEmpty)}},
  };
  return *fields;
}

const OptionFields<ObjectPutHeaderOptions>& ObjectPutHeaderOptions::Fields() {
  using R = ObjectPutHeaderOptions;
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
      {"XKobServerSideEncryption", &R::XKobServerSideEncryption,
       {HeaderWire("x-kob-server-side-encryption", kOmitEmpty)}},
      {"XKobSSECustomerAglo", &R::XKobSSECustomerAglo,
       {HeaderWire("x-kob-server-side-encryption-customer-algorithm", kOmitEmpty)}},
      {"XKobSSECustomerKey", &R::XKobSSECustomerKey,
       {HeaderWire("x-kob-server-side-encryption-customer-key", kOmitEmpty)}},
      {"XKobSSECustomerKeyMD5", &R::XKobSSECustomerKeyMD5,
       {HeaderWire("x-kob-server-side-encryption-customer-key-MD5", kOmitEmpty)}},
      {"XOptionHeader", &R::XOptionHeader, {HeaderWire()}},
      {"XKobTrafficLimit", &R::XKobTrafficLimit, {HeaderWire("x-kob-traffic-limit", kOmitEmpty)}},
  };
  return *fields;
}

const OptionFields<ObjectPutOptions>& ObjectPutOptions::Fields() {
  using R = ObjectPutOptions;
  static const auto* fields = new OptionFields<R>{
      {"ACLHeaderOptions", &R::ACLHeaderOptions, {HeaderWire()}},
      {"ObjectPutHeaderOptions", &R::ObjectPutHeaderOptions, {HeaderWire()}},
  };
  return *fields;
}

std::shared_ptr<Header> cloneHeader(const std::shared_ptr<Header>& header) {
  if (!header) return nullptr;
  return std::make_shared<Header>(*header);
}

ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt) {
  ObjectPutOptions res;
  res.ACLHeaderOptions = std::make_shared<ACLHeaderOptions>();
  res.ObjectPutHeaderOptions = std::make_shared<ObjectPutHeaderOptions>();
  if (opt == nullptr) return res;
  if (opt->ACLHeaderOptions) *res.ACLHeaderOptions = *opt->ACLHeaderOptions;
  if (opt->ObjectPutHeaderOptions) {
    *res.ObjectPutHeaderOptions = *opt->ObjectPutHeaderOptions;
    res.ObjectPutHeaderOptions->XKobMetaXXX = cloneHeader(opt->ObjectPutHeaderOptions->XKobMetaXXX);
    res.ObjectPutHeaderOptions->XOptionHeader = cloneHeader(opt->ObjectPutHeaderOptions->XOptionHeader);
  }
  res.innerSwitchURL = opt->innerSwitchURL;
  return res;
}

bool IsLenReader(Reader* r) {
  if (r == nullptr) return false;
  switch (r->kind()) {
    case ReaderKind::kFile:
    case ReaderKind::kString:
    case ReaderKind::kBytes:
    case ReaderKind::kBuffer:
      return true;
    default:
      return false;
  }
}

void teeReader::Notify(ProgressEventType type, int64_t rw, Error err) const {
  if (!listener_) return;
  progressCallback(listener_.get(), newProgressEvent(type, rw, consumedBytes_, totalBytes_, std::move(err)));
}

IoResult teeReader::Read(char* p, size_t n) {
  if (consumedBytes_ == 0) Notify(ProgressBegin, 0);
  IoResult r = reader_->Read(p, n);
  bool eof = r.err.Is(ErrEOF());
  if (!r.err.ok() && !eof) Notify(ProgressFail, 0, r.err);
  if (r.n > 0) {
    consumedBytes_ += static_cast<int64_t>(r.n);
    if (writer_) {
      IoResult w = writer_->Write(p, r.n);
      if (!w.err.ok()) return w;
    }
    Notify(ProgressAdvance, static_cast<int64_t>(r.n));
  }
  if (eof) Notify(ProgressFinish, static_cast<int64_t>(r.n));
  return r;
}

Error teeReader::Close() {
  if (Closer* c = AsCloser(reader_.get())) return c->Close();
  return Error();
}

uint64_t teeReader::Crc64() const {
  if (auto* h = dynamic_cast<const Hash64*>(writer_.get())) return h->Sum64();
  return 0;
}

std::string teeReader::Sum() const {
  if (auto* h = dynamic_cast<const Hash*>(writer_.get())) return h->Sum();
  return std::string();
}

std::shared_ptr<teeReader> TeeReader(std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer,
                                     int64_t total, std::shared_ptr<ProgressListener> listener) {
  return std::make_shared<teeReader>(std::move(reader), std::move(writer), total, std::move(listener));
}

IoResult LimitedReadCloser::Read(char* p, size_t n) {
  if (n_ <= 0) return {0, ErrEOF()};
  if (static_cast<int64_t>(n) > n_) n = static_cast<size_t>(n_);
  IoResult r = reader_->Read(p, n);
  n_ -= static_cast<int64_t>(r.n);
  return r;
}

Error LimitedReadCloser::Close() {
  if (Closer* c = AsCloser(reader_.get())) return c->Close();
  return Error();
}

std::shared_ptr<LimitedReadCloser> LimitReadCloser(std::shared_ptr<Reader> reader, int64_t n) {
  return std::make_shared<LimitedReadCloser>(std::move(reader), n);
}

}  // namespace shiftpost::kob
