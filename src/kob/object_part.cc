#include "kob/object_part.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <pugixml.hpp>

#include "common/quote.h"
#include "kob/auth.h"

namespace shiftpost::kob {

const OptionFields<InitiateMultipartUploadOptions>& InitiateMultipartUploadOptions::Fields() {
  using R = InitiateMultipartUploadOptions;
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
      {"XKobSSECustomerAglo", &R::XKobSSECustomerAglo,
       {HeaderWire("x-kob-server-side-encryption-customer-algorithm", kOmitEmpty)}},
      {"XKobSSECustomerKey", &R::XKobSSECustomerKey,
       {HeaderWire("x-kob-server-side-encryption-customer-key", kOmitEmpty)}},
      {"XKobSSECustomerKeyMD5", &R::XKobSSECustomerKeyMD5,
       {HeaderWire("x-kob-server-side-encryption-customer-key-MD5", kOmitEmpty)}},
      {"XKobTrafficLimit", &R::XKobTrafficLimit, {HeaderWire("x-kob-traffic-limit", kOmitEmpty)}},
      {"XOptionHeader", &R::XOptionHeader, {HeaderWire()}},
  };
  return *fields;
}

ObjectUploadPartOptions CloneObjectUploadPartOptions(const ObjectUploadPartOptions* opt) {
  ObjectUploadPartOptions res;
  if (opt == nullptr) return res;
  res = *opt;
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
  std::sort(items.begin(), items.end(),
            [](const Object& a, const Object& b) { return a.PartNumber < b.PartNumber; });
}

// ---- XML writing ----

namespace {

// Escapes text content the way the store's own clients do: the five
// markup characters and the three whitespace controls as character
// references.
void AppendEscaped(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"': out->append("&#34;"); break;
      case '\'': out->append("&#39;"); break;
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '\t': out->append("&#x9;"); break;
      case '\n': out->append("&#xA;"); break;
      case '\r': out->append("&#xD;"); break;
      default: out->push_back(c);
    }
  }
}

void AppendElement(std::string* out, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  out->append("<").append(name).append(">");
  AppendEscaped(out, text);
  out->append("</").append(name).append(">");
}

void AppendNumber(std::string* out, std::string_view name, int64_t value) {
  if (value != 0) AppendElement(out, name, std::to_string(value));
}

void AppendOwner(std::string* out, const Owner& owner) {
  out->append("<Owner>");
  AppendElement(out, "uin", owner.UIN);
  AppendElement(out, "ID", owner.ID);
  AppendElement(out, "DisplayName", owner.DisplayName);
  out->append("</Owner>");
}

void AppendPart(std::string* out, const Object& o) {
  out->append("<Part>");
  AppendElement(out, "Key", o.Key);
  AppendElement(out, "ETag", o.ETag);
  AppendNumber(out, "Size", o.Size);
  AppendNumber(out, "PartNumber", o.PartNumber);
  AppendElement(out, "LastModified", o.LastModified);
  AppendElement(out, "StorageClass", o.StorageClass);
  if (o.Owner) AppendOwner(out, *o.Owner);
  AppendElement(out, "VersionId", o.VersionId);
  AppendElement(out, "StorageTier", o.StorageTier);
  AppendElement(out, "RestoreStatus", o.RestoreStatus);
  out->append("</Part>");
}

}  // namespace

std::string CompleteMultipartUploadOptions::MarshalXML() const {
  std::string out = "<CompleteMultipartUpload>";
  for (const Object& part : Parts) AppendPart(&out, part);
  out.append("</CompleteMultipartUpload>");
  return out;
}

// ---- XML reading ----

namespace {

// The character data directly inside `node`.
std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out.append(c.value());
  }
  return out;
}

std::string ChildText(const pugi::xml_node& node, const char* name) {
  pugi::xml_node child = node.child(name);
  return child ? Text(child) : std::string();
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool ChildBool(const pugi::xml_node& node, const char* name) {
  std::string v = Trim(ChildText(node, name));
  return v == "true" || v == "True" || v == "TRUE" || v == "1" || v == "t" || v == "T";
}

// A number element; empty or not a number reads as 0.
int64_t ChildInt(const pugi::xml_node& node, const char* name) {
  std::string v = Trim(ChildText(node, name));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

std::shared_ptr<Owner> ChildOwner(const pugi::xml_node& node, const char* name) {
  pugi::xml_node child = node.child(name);
  if (!child) return nullptr;
  auto owner = std::make_shared<Owner>();
  owner->UIN = ChildText(child, "uin");
  owner->ID = ChildText(child, "ID");
  owner->DisplayName = ChildText(child, "DisplayName");
  return owner;
}

Object ReadObject(const pugi::xml_node& node) {
  Object o;
  o.Key = ChildText(node, "Key");
  o.ETag = ChildText(node, "ETag");
  o.Size = ChildInt(node, "Size");
  o.PartNumber = static_cast<int>(ChildInt(node, "PartNumber"));
  o.LastModified = ChildText(node, "LastModified");
  o.StorageClass = ChildText(node, "StorageClass");
  o.Owner = ChildOwner(node, "Owner");
  o.VersionId = ChildText(node, "VersionId");
  o.StorageTier = ChildText(node, "StorageTier");
  o.RestoreStatus = ChildText(node, "RestoreStatus");
  return o;
}

int LineOf(std::string_view body, ptrdiff_t offset) {
  size_t end = std::min(body.size(), static_cast<size_t>(std::max<ptrdiff_t>(offset, 0)));
  return 1 + static_cast<int>(std::count(body.begin(), body.begin() + static_cast<ptrdiff_t>(end), '\n'));
}

// Parses `body` and hands its root element to `fill` when the root has the
// expected name. A body that is not well-formed still fills what was read
// before the fault, and then reports it as an XMLSyntaxError.
template <typename Fill>
Error Decode(std::string_view body, const char* root_name, Fill fill) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (parsed.status == pugi::status_no_document_element) return ErrEOF();
  pugi::xml_node root = doc.document_element();
  if (root && std::string_view(root.name()) != root_name) {
    if (parsed) {
      return Error::Format("expected element type <{}> but have <{}>", root_name, root.name());
    }
  } else if (root) {
    fill(root);
  }
  if (!parsed) {
    auto detail = std::make_shared<XMLSyntaxError>(fmt::format(
        "XML syntax error on line {}: {}", LineOf(body, parsed.offset), parsed.description()));
    return Error::FromDetail(std::move(detail));
  }
  return Error();
}

}  // namespace

Error UnmarshalXML(std::string_view body, InitiateMultipartUploadResult* out) {
  return Decode(body, "InitiateMultipartUploadResult", [out](const pugi::xml_node& root) {
    out->Bucket = ChildText(root, "Bucket");
    out->Key = ChildText(root, "Key");
    out->UploadID = ChildText(root, "UploadId");
  });
}

Error UnmarshalXML(std::string_view body, ObjectListPartsResult* out) {
  return Decode(body, "ListPartsResult", [out](const pugi::xml_node& root) {
    out->Bucket = ChildText(root, "Bucket");
    out->EncodingType = ChildText(root, "Encoding-type");
    out->Key = ChildText(root, "Key");
    out->UploadID = ChildText(root, "UploadId");
    out->Initiator = ChildOwner(root, "Initiator");
    out->Owner = ChildOwner(root, "Owner");
    out->StorageClass = ChildText(root, "StorageClass");
    out->PartNumberMarker = ChildText(root, "PartNumberMarker");
    out->NextPartNumberMarker = ChildText(root, "NextPartNumberMarker");
    out->MaxParts = ChildText(root, "MaxParts");
    out->IsTruncated = ChildBool(root, "IsTruncated");
    for (pugi::xml_node part : root.children("Part")) out->Parts.push_back(ReadObject(part));
  });
}

Error UnmarshalXML(std::string_view body, ObjectListUploadsResult* out) {
  return Decode(body, "ListMultipartUploadsResult", [out](const pugi::xml_node& root) {
    out->Bucket = ChildText(root, "Bucket");
    out->EncodingType = ChildText(root, "Encoding-Type");
    out->KeyMarker = ChildText(root, "KeyMarker");
    out->UploadIdMarker = ChildText(root, "UploadIdMarker");
    out->NextKeyMarker = ChildText(root, "NextKeyMarker");
    out->NextUploadIdMarker = ChildText(root, "NextUploadIdMarker");
    out->MaxUploads = ChildText(root, "MaxUploads");
    out->IsTruncated = ChildBool(root, "IsTruncated");
    out->Prefix = ChildText(root, "Prefix");
    out->Delimiter = ChildText(root, "Delimiter");
    for (pugi::xml_node up : root.children("Upload")) {
      ListUploadsResultUpload u;
      u.Key = ChildText(up, "Key");
      u.UploadID = ChildText(up, "UploadId");
      u.StorageClass = ChildText(up, "StorageClass");
      u.Initiator = ChildOwner(up, "Initiator");
      u.Owner = ChildOwner(up, "Owner");
      u.Initiated = ChildText(up, "Initiated");
      out->Upload.push_back(std::move(u));
    }
    for (pugi::xml_node cp : root.children("CommonPrefixes")) {
      for (pugi::xml_node p : cp.children("Prefix")) out->CommonPrefixes.push_back(Text(p));
    }
  });
}

Error UnmarshalXML(std::string_view body, CompleteMultipartUploadResult* out) {
  return Decode(body, "CompleteMultipartUploadResult", [out](const pugi::xml_node& root) {
    out->Location = ChildText(root, "Location");
    out->Bucket = ChildText(root, "Bucket");
    out->Key = ChildText(root, "Key");
    out->ETag = ChildText(root, "ETag");
  });
}

// ---- Pattern parsers ----

namespace {

// The fallback patterns, compiled once and shared read-only.
struct FallbackPatterns {
  RE2 bucket{"<Bucket>([a-z0-9-]+-[0-9]+)</Bucket>"};
  RE2 key{"<Key>(.*?)</Key>"};
  RE2 upload_id{"<UploadId>([a-z0-9]+)</UploadId>"};
  RE2 location{"<Location>(.*?)</Location>"};
  RE2 etag{"<ETag>&quot;(.*?)&quot;</ETag>"};
};

const FallbackPatterns& Patterns() {
  static const auto* patterns = new FallbackPatterns();
  return *patterns;
}

// The first match's group of `re` in `body`.
bool FirstGroup(std::string_view body, const RE2& re, std::string* out) {
  return RE2::PartialMatch(body, re, out);
}

}  // namespace

Error UnmarshalInitMultiUploadResult(std::string_view body, InitiateMultipartUploadResult* out) {
  const FallbackPatterns& p = Patterns();
  if (!FirstGroup(body, p.bucket, &out->Bucket) || !FirstGroup(body, p.key, &out->Key) ||
      !FirstGroup(body, p.upload_id, &out->UploadID)) {
    return Error::Format("Unmarshal failed, {}", body);
  }
  return Error();
}

Error UnmarshalCompleteMultiUploadResult(std::string_view body, CompleteMultipartUploadResult* out) {
  const FallbackPatterns& p = Patterns();
  if (!FirstGroup(body, p.location, &out->Location)) {
    return Error::Format("Unmarshal Location failed, {}", body);
  }
  if (!FirstGroup(body, p.bucket, &out->Bucket)) {
    return Error::Format("Unmarshal Bucket failed, {}", body);
  }
  if (!FirstGroup(body, p.key, &out->Key)) {
    return Error::Format("Unmarshal Key failed, {}", body);
  }
  std::string etag;
  if (!FirstGroup(body, p.etag, &etag)) {
    return Error::Format("Unmarshal Etag failed, {}", body);
  }
  out->ETag = "\"" + etag + "\"";
  return Error();
}

// ---- Headers carried to the finishing request ----

namespace {

// Further header names carried besides the "x-kob-" ones; none so far.
const std::map<std::string, bool>& DeliverHeaders() {
  static const auto* names = new std::map<std::string, bool>();
  return *names;
}

bool isDeliverHeader(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.rfind("x-kob-", 0) == 0) return true;
  auto it = DeliverHeaders().find(name);
  return it != DeliverHeaders().end() && it->second;
}

}  // namespace

Result<std::shared_ptr<Header>> deliverInitOptions(const InitiateMultipartUploadOptions* opt) {
  if (opt == nullptr) return nullptr;
  auto encoded = EncodeHeaderOptions(*OptionsOf(*opt));
  if (!encoded.ok()) return encoded.err;
  auto carried = std::make_shared<Header>();
  for (const auto& [name, values] : encoded.value.map()) {
    if (!isDeliverHeader(name)) continue;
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
  const CompleteMultipartUploadOptions& opt_;
};

template <typename T>
class XmlInto : public XmlUnmarshaler {
 public:
  explicit XmlInto(T* out) : out_(out) {}
  Error UnmarshalXML(std::string_view document) override { return kob::UnmarshalXML(document, out_); }

 private:
  T* out_;
};

template <typename T>
std::shared_ptr<const Options> HeaderOptionsOf(const T* opt) {
  if (opt == nullptr) return nullptr;
  return OptionsOf(*opt);
}

CallSpec BucketCall(const ObjectService& s, std::string method, std::string uri) {
  CallSpec spec;
  spec.targetURL = s.client->BaseURL.BucketURL.value_or(Url());
  spec.method = std::move(method);
  spec.uri = std::move(uri);
  return spec;
}

bool IsSyntaxError(const Error& err) { return err.As<XMLSyntaxError>() != nullptr; }

}  // namespace

PartCall<InitiateMultipartUploadResult> InitiateMultipartUpload(const ObjectService& s, const Context& ctx,
                                                                const std::string& name,
                                                                const InitiateMultipartUploadOptions* opt) {
  PartCall<InitiateMultipartUploadResult> out;
  BytesBuffer body;
  CallSpec spec = BucketCall(s, "POST", "/" + encodeURIComponent(name) + "?uploads");
  spec.headerOptions = HeaderOptionsOf(opt);
  spec.result = static_cast<Writer*>(&body);
  CallResult res = s.client->doRetry(ctx, spec);
  out.resp = res.resp;
  if (!res.err.ok()) {
    out.err = res.err;
    return out;
  }
  out.err = UnmarshalXML(body.View(), &out.result);
  if (IsSyntaxError(out.err)) out.err = UnmarshalInitMultiUploadResult(body.View(), &out.result);
  return out;
}

CallResult UploadPart(const ObjectService& s, const Context& ctx, const std::string& name,
                      const std::string& uploadID, int partNumber, std::shared_ptr<Reader> r,
                      const ObjectUploadPartOptions* opt) {
  if (!r) return {nullptr, Error::New("reader is nil")};
  if (Error err = CheckReaderLen(r.get()); !err.ok()) return {nullptr, err};
  auto options = std::make_shared<ObjectUploadPartOptions>(CloneObjectUploadPartOptions(opt));
  auto total = bodyLength(r.get(), options->Listener != nullptr, &options->ContentLength);
  if (!total.ok()) return {nullptr, total.err};
  RewindingSend send;
  send.uri = fmt::format("/{}?partNumber={}&uploadId={}", encodeURIComponent(name), partNumber, uploadID);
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
  spec.queryOptions = HeaderOptionsOf(opt);
  spec.result = static_cast<XmlUnmarshaler*>(&into);
  CallResult res = s.client->doRetry(ctx, spec);
  out.resp = res.resp;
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
  out.resp = res.resp;
  out.err = res.err;
  return out;
}

PartCall<CompleteMultipartUploadResult> CompleteMultipartUpload(const ObjectService& s, const Context& ctx,
                                                                const std::string& name,
                                                                const std::string& uploadID,
                                                                const CompleteMultipartUploadOptions& opt) {
  PartCall<CompleteMultipartUploadResult> out;
  BytesBuffer body;
  CallSpec spec = BucketCall(s, "POST", fmt::format("/{}?uploadId={}", encodeURIComponent(name), uploadID));
  spec.body = std::shared_ptr<const XmlMarshaler>(std::make_shared<CompleteBody>(opt));
  spec.headerOptions = HeaderOptionsOf(&opt);
  spec.result = static_cast<Writer*>(&body);
  CallResult res = s.client->doRetry(ctx, spec);
  out.resp = res.resp;
  if (!res.err.ok() || res.resp == nullptr || res.resp->StatusCode() != 200) {
    out.err = res.err;
    return out;
  }
  // A store may answer 200 and still report a failure in the body, so the
  // body must name the new object's tag.
  Error err = UnmarshalXML(body.View(), &out.result);
  if (IsSyntaxError(err)) err = UnmarshalCompleteMultiUploadResult(body.View(), &out.result);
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
