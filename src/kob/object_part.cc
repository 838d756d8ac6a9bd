/*
 * Maps each multipart-upload option record onto header or query names and runs the multipart
 * operations against the bucket URL. Each Fields() table pairs a member with its wire name.
 * Initiating, listing and completing build a CallSpec and go through the client's retrying call,
 * either decoding XML through an XmlInto adapter or collecting the raw reply for a second parser.
 * UploadPart instead streams its reader through the rewinding send. deliverInitOptions picks, out
 * of the initiate options, the headers carried on to the finishing request.
 */
#include "kob/object_part.h"

#include <algorithm>
#include <map>

#include "common/quote.h"
#include "common/strings.h"
#include "kob/auth.h"

namespace shiftpost::kob {

const OptionFields<InitiateMultipartUploadOptions>& InitiateMultipartUploadOptions::Fields() {
  using R = InitiateMultipartUploadOptions;
  // Built on first use, which the language makes thread-safe, and never freed, so the returned
  // reference stays valid for the life of the process; the other Fields() tables follow the same
  // pattern.
  static const auto* fields = new OptionFields<R>{
      {"ACLHeaderOptions", &R::ACLHeaderOptions, {HeaderWire()}},
      {"ObjectPutHeaderOptions", &R::ObjectPutHeaderOptions, {HeaderWire()}},
  };
  return *fields;
}

const OptionFields<ObjectUploadPartOptions>& ObjectUploadPartOptions::Fields() {
  using R = ObjectUploadPartOptions;
  static const auto* fields = new OptionFields<R>{
      {"Expect", &R::Expect, {HeaderWire("Expect", kOmitEmpty)}},
      {"XKobContentSHA1", &R::XKobContentSHA1, {HeaderWire("x-kob-content-sha1", kOmitEmpty)}},
      {"ContentLength", &R::ContentLength, {HeaderWire("Content-Length", kOmitEmpty)}},
      {"ContentMD5", &R::ContentMD5, {HeaderWire("Content-MD5", kOmitEmpty)}},
      {"XKobSSECustomerAglo",
       &R::XKobSSECustomerAglo,
       {HeaderWire("x-kob-server-side-encryption-customer-algorithm", kOmitEmpty)}},
      {"XKobSSECustomerKey",
       &R::XKobSSECustomerKey,
       {HeaderWire("x-kob-server-side-encryption-customer-key", kOmitEmpty)}},
      {"XKobSSECustomerKeyMD5",
       &R::XKobSSECustomerKeyMD5,
       {HeaderWire("x-kob-server-side-encryption-customer-key-MD5", kOmitEmpty)}},
      {"XKobTrafficLimit", &R::XKobTrafficLimit, {HeaderWire("x-kob-traffic-limit", kOmitEmpty)}},
      {"XOptionHeader", &R::XOptionHeader, {HeaderWire()}},
  };
  return *fields;
}

ObjectUploadPartOptions CloneObjectUploadPartOptions(const ObjectUploadPartOptions* opt) {
  ObjectUploadPartOptions res;
  // A null record gives default options.
  if (opt == nullptr) return res;
  res = *opt;
  // The copied record gets its XOptionHeader from cloneHeader rather than keeping the caller's.
  res.XOptionHeader = cloneHeader(opt->XOptionHeader);
  return res;
}

const OptionFields<ObjectListPartsOptions>& ObjectListPartsOptions::Fields() {
  using R = ObjectListPartsOptions;
  static const auto* fields = new OptionFields<R>{
      {"EncodingType", &R::EncodingType, {QueryWire("encoding-type", kOmitEmpty)}},
      {"MaxParts", &R::MaxParts, {QueryWire("max-parts", kOmitEmpty)}},
      {"PartNumberMarker", &R::PartNumberMarker, {QueryWire("part-number-marker", kOmitEmpty)}},
  };
  return *fields;
}

const OptionFields<ObjectListUploadsOptions>& ObjectListUploadsOptions::Fields() {
  using R = ObjectListUploadsOptions;
  static const auto* fields = new OptionFields<R>{
      {"Delimiter", &R::Delimiter, {QueryWire("delimiter", kOmitEmpty)}},
      {"EncodingType", &R::EncodingType, {QueryWire("encoding-type", kOmitEmpty)}},
      {"Prefix", &R::Prefix, {QueryWire("prefix", kOmitEmpty)}},
      {"MaxUploads", &R::MaxUploads, {QueryWire("max-uploads", kOmitEmpty)}},
      {"KeyMarker", &R::KeyMarker, {QueryWire("key-marker", kOmitEmpty)}},
      {"UploadIdMarker", &R::UploadIdMarker, {QueryWire("upload-id-marker", kOmitEmpty)}},
  };
  return *fields;
}

const OptionFields<CompleteMultipartUploadOptions>& CompleteMultipartUploadOptions::Fields() {
  using R = CompleteMultipartUploadOptions;
  static const auto* fields = new OptionFields<R>{
      {"XOptionHeader", &R::XOptionHeader, {HeaderWire()}},
  };
  return *fields;
}

void ObjectList::Sort() {
  // std::sort is not stable: items with equal PartNumber may end in either order.
  std::sort(items.begin(), items.end(), [](const Object& a, const Object& b) { return a.PartNumber < b.PartNumber; });
}

// ---- Headers carried to the finishing request ----

namespace {

// Further header names carried besides the "x-kob-" ones; none so far.
const std::map<std::string, bool>& DeliverHeaders() {
  // While this map is empty, isDeliverHeader accepts exactly the names starting with "x-kob-".
  static const auto* names = new std::map<std::string, bool>();
  return *names;
}

bool isDeliverHeader(const std::string& name) {
  // The prefix test ignores case, so "X-Kob-Meta-A" counts; the map lookup needs the exact
  // spelling and a true value.
  if (Lower(name).starts_with("x-kob-")) return true;
  auto it = DeliverHeaders().find(name);
  return it != DeliverHeaders().end() && it->second;
}

}  // namespace

Result<std::shared_ptr<Header>> deliverInitOptions(const InitiateMultipartUploadOptions* opt) {
  // No options gives success with a null Header, not an empty one, so callers must check for null.
  if (opt == nullptr) return nullptr;
  auto encoded = EncodeHeaderOptions(*OptionsOf(*opt));
  if (!encoded.ok()) return encoded.err;
  auto carried = std::make_shared<Header>();
  for (const auto& [name, values] : encoded.value.map()) {
    if (!isDeliverHeader(name)) continue;
    // Each carried name keeps all its values in order; Add canonicalises the name again.
    for (const auto& v : values) carried->Add(name, v);
  }
  return carried;
}

// ---- Operations ----

namespace {

// Adapters between the request layer's body and result interfaces and the
// plain records above.
class CompleteBody : public XmlMarshaler {
 public:
  explicit CompleteBody(const CompleteMultipartUploadOptions& opt) : opt_(opt) {}
  Result<std::string> MarshalXML() const override { return opt_.MarshalXML(); }

 private:
  // Only a reference: the options passed in must outlive every call to MarshalXML.
  const CompleteMultipartUploadOptions& opt_;
};

template <typename T>
class XmlInto : public XmlUnmarshaler {
 public:
  explicit XmlInto(T* out) : out_(out) {}
  // Decodes into the record out_ points at; nothing is copied back afterwards.
  Error UnmarshalXML(std::string_view document) override { return kob::UnmarshalXML(document, out_); }

 private:
  // Not owned; ListParts and ListUploads point it at their own out.result, which lives for the
  // whole call.
  T* out_;
};

template <typename T>
std::shared_ptr<const Options> HeaderOptionsOf(const T* opt) {
  if (opt == nullptr) return nullptr;
  // Null stays null, so a call without options sends no extra headers or query parameters from
  // them.
  return OptionsOf(*opt);
}

CallSpec BucketCall(const ObjectService& s, std::string method, std::string uri) {
  CallSpec spec;
  // Without a bucket URL an empty Url is used.
  spec.targetURL = s.client->BaseURL.BucketURL.value_or(Url());
  spec.method = std::move(method);
  spec.uri = std::move(uri);
  return spec;
}

// True when the error or a cause wrapped inside it is an XMLSyntaxError.
bool IsSyntaxError(const Error& err) { return err.As<XMLSyntaxError>() != nullptr; }

}  // namespace

PartCall<InitiateMultipartUploadResult> InitiateMultipartUpload(const ObjectService& s, const Context& ctx,
                                                                const std::string& name,
                                                                const InitiateMultipartUploadOptions* opt) {
  PartCall<InitiateMultipartUploadResult> out;
  // Collected raw instead of decoded so the reply can go to a second parser.
  BytesBuffer body;
  CallSpec spec = BucketCall(s, "POST", "/" + encodeURIComponent(name) + "?uploads");
  spec.headerOptions = HeaderOptionsOf(opt);
  spec.result = static_cast<Writer*>(&body);
  CallResult res = s.client->doRetry(ctx, spec);
  // The reply is kept even on failure so callers can inspect its status.
  out.resp = res.value;
  if (!res.err.ok()) {
    out.err = res.err;
    return out;
  }
  out.err = UnmarshalXML(body.View(), &out.result);
  // Only a syntax error leads to the second parser; any other decoding error is returned as it is.
  if (IsSyntaxError(out.err)) out.err = UnmarshalInitMultiUploadResult(body.View(), &out.result);
  return out;
}

CallResult UploadPart(const ObjectService& s, const Context& ctx, const std::string& name, const std::string& uploadID,
                      int partNumber, std::shared_ptr<Reader> r, const ObjectUploadPartOptions* opt) {
  if (!r) return Error::New("reader is nil");
  if (Error err = CheckReaderLen(r.get()); !err.ok()) return err;
  // Works on a copy because bodyLength may write ContentLength; the caller's record is not
  // changed.
  auto options = std::make_shared<ObjectUploadPartOptions>(CloneObjectUploadPartOptions(opt));
  auto total = bodyLength(r.get(), options->Listener != nullptr, &options->ContentLength);
  if (!total.ok()) return total.err;
  RewindingSend send;
  // The name is passed through encodeURIComponent; partNumber and uploadID go in as given, so part
  // 3 gives "/{name}?partNumber=3&uploadId={id}".
  send.uri = fmt::format("/{}?partNumber={}&uploadId={}", encodeURIComponent(name), partNumber, uploadID);
  // Built from the copy, so the headers carry the ContentLength that bodyLength settled on.
  send.headers = OptionsOf(std::shared_ptr<const ObjectUploadPartOptions>(options));
  send.listener = options->Listener;
  send.total = total.value;
  send.switchURL = options->innerSwitchURL;
  return sendRewinding(s, ctx, r, send);
}

PartCall<ObjectListPartsResult> ListParts(const ObjectService& s, const Context& ctx, const std::string& name,
                                          const std::string& uploadID, const ObjectListPartsOptions* opt) {
  PartCall<ObjectListPartsResult> out;
  XmlInto<ObjectListPartsResult> into(&out.result);
  CallSpec spec = BucketCall(s, "GET", fmt::format("/{}?uploadId={}", encodeURIComponent(name), uploadID));
  // HeaderOptionsOf only wraps the record; here it supplies the query parameters.
  spec.queryOptions = HeaderOptionsOf(opt);
  // The same pointer type is used for ListUploads; the reply is decoded straight into out.result.
  spec.result = static_cast<XmlUnmarshaler*>(&into);
  CallResult res = s.client->doRetry(ctx, spec);
  out.resp = res.value;
  out.err = res.err;
  return out;
}

PartCall<ObjectListUploadsResult> ListUploads(const ObjectService& s, const Context& ctx,
                                              const ObjectListUploadsOptions* opt) {
  PartCall<ObjectListUploadsResult> out;
  XmlInto<ObjectListUploadsResult> into(&out.result);
  CallSpec spec = BucketCall(s, "GET", "/?uploads");
  spec.queryOptions = HeaderOptionsOf(opt);
  spec.result = static_cast<XmlUnmarshaler*>(&into);
  CallResult res = s.client->doRetry(ctx, spec);
  out.resp = res.value;
  out.err = res.err;
  return out;
}

PartCall<CompleteMultipartUploadResult> CompleteMultipartUpload(const ObjectService& s, const Context& ctx,
                                                                const std::string& name, const std::string& uploadID,
                                                                const CompleteMultipartUploadOptions& opt) {
  PartCall<CompleteMultipartUploadResult> out;
  BytesBuffer body;
  CallSpec spec = BucketCall(s, "POST", fmt::format("/{}?uploadId={}", encodeURIComponent(name), uploadID));
  // The completion list is marshalled from opt when the request body is written, so opt must stay
  // alive until doRetry returns.
  spec.body = std::shared_ptr<const XmlMarshaler>(std::make_shared<CompleteBody>(opt));
  spec.headerOptions = HeaderOptionsOf(&opt);
  spec.result = static_cast<Writer*>(&body);
  CallResult res = s.client->doRetry(ctx, spec);
  out.resp = res.value;
  // A failed call, a missing reply or a status other than 200 returns only the call's own error,
  // and the body is not parsed.
  if (!res.err.ok() || res.value == nullptr || res.value->StatusCode() != 200) {
    out.err = res.err;
    return out;
  }
  // A store may answer 200 and still report a failure in the body, so the
  // body must name the new object's tag.
  Error err = UnmarshalXML(body.View(), &out.result);
  if (IsSyntaxError(err)) err = UnmarshalCompleteMultiUploadResult(body.View(), &out.result);
  // Success is judged by ETag alone: a body that parses but names no ETag, or that neither parser
  // reads, becomes this error, replacing any parse error.
  if (out.result.ETag.empty()) {
    // The body is echoed as its byte values; only its head, so that a huge
    // answer cannot flood the message.
    std::string_view head = body.View().substr(0, kMaxEchoedStoreText);
    err = Error::Format("response 200 OK, but body contains an error, {}", ByteList(head));
  }
  out.err = err;
  return out;
}

}  // namespace shiftpost::kob
