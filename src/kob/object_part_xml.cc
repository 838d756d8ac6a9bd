/*
 * Builds the finishing request's XML body by hand and reads the four answer bodies with pugixml,
 * with regex fallbacks for the start and finish answers. Writing goes through AppendPart and
 * AppendElement, which leave out empty strings and zero numbers, so a part holding only PartNumber
 * and ETag writes just those two elements. Reading goes through Decode: it parses once, checks the
 * root name and hands the root to a per-record lambda built from ChildText, ChildInt, ChildBool
 * and ChildOwner lookups. The XMLSyntaxError detail that Decode returns is what lets a caller
 * switch to the pattern parsers, whose compiled patterns are shared by every call.
 */
#include "kob/object_part.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

#include "common/strings.h"
#include "kob/xml_text.h"

// The XML codec of the multipart records: the finishing request's body, the
// lenient decoding of the answers, and the pattern parsers for answers that
// are not well-formed XML.

namespace shiftpost::kob {

// ---- XML writing ----

namespace {

// Escapes text content the way the store's own clients do: the five
// markup characters and the three whitespace controls as character
// references.
void AppendEscaped(std::string* out, std::string_view text) {
  // Escaping works byte by byte, so UTF-8 sequences pass through unchanged. For example, "a<b"
  // followed by a newline becomes "a&lt;b&#xA;".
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
  // An empty value writes nothing at all rather than an empty element, so the reader later sees
  // the field as absent.
  if (text.empty()) return;
  out->append("<").append(name).append(">");
  AppendEscaped(out, text);
  out->append("</").append(name).append(">");
}

void AppendNumber(std::string* out, std::string_view name, int64_t value) {
  // Zero is treated as absent, so a PartNumber or Size of 0 is left out of the body entirely.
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
  // The Owner block appears only when the pointer is set. Its empty fields are still omitted, so
  // an Owner with every field empty writes "<Owner></Owner>".
  if (o.Owner) AppendOwner(out, *o.Owner);
  AppendElement(out, "VersionId", o.VersionId);
  AppendElement(out, "StorageTier", o.StorageTier);
  AppendElement(out, "RestoreStatus", o.RestoreStatus);
  out->append("</Part>");
}

}  // namespace

std::string CompleteMultipartUploadOptions::MarshalXML() const {
  std::string out = "<CompleteMultipartUpload>";
  // Parts are written in vector order and nothing is sorted here. Ascending order
  // (ObjectList::Sort) has to be established before marshalling.
  for (const Object& part : Parts) AppendPart(&out, part);
  out.append("</CompleteMultipartUpload>");
  return out;
}

// ---- XML reading ----

namespace {

std::string ChildText(const pugi::xml_node& node, const char* name) {
  pugi::xml_node child = node.child(name);
  // A missing child and an empty child both yield an empty string.
  return child ? Text(child) : std::string();
}

bool ChildBool(const pugi::xml_node& node, const char* name) {
  std::string v(Trim(ChildText(node, name)));
  // Only these six spellings read as true. Any other text, or a missing element, reads as false.
  return v == "true" || v == "True" || v == "TRUE" || v == "1" || v == "t" || v == "T";
}

// A number element; empty or not a number reads as 0.
int64_t ChildInt(const pugi::xml_node& node, const char* name) {
  std::string v(Trim(ChildText(node, name)));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole trimmed text must be a number: " 12 " gives 12, while "12abc" or "" gives 0. A value
  // outside the int64 range also gives 0, because from_chars reports it as an error.
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

std::shared_ptr<Owner> ChildOwner(const pugi::xml_node& node, const char* name) {
  pugi::xml_node child = node.child(name);
  // An absent element leaves the pointer null, so callers can tell a missing Owner or Initiator
  // from an empty one.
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
  // A body with no root element at all is reported as "EOF" rather than as a syntax error.
  if (parsed.status == pugi::status_no_document_element) return ErrEOF();
  pugi::xml_node root = doc.document_element();
  // When the root has the wrong name, a well-formed body fails naming both elements. A malformed
  // body falls through to the syntax error instead, without filling anything.
  if (root && std::string_view(root.name()) != root_name) {
    if (parsed) {
      return Error::Format("expected element type <{}> but have <{}>", root_name, root.name());
    }
  } else if (root) {
    // pugixml keeps the nodes parsed before a fault, so a truncated answer still fills the fields
    // that came before the cut.
    fill(root);
  }
  // This check comes after the fill so that partial data reaches `out` before the error is
  // returned.
  if (!parsed) {
    auto detail = std::make_shared<XMLSyntaxError>(
        fmt::format("XML syntax error on line {}: {}", LineOf(body, parsed.offset), parsed.description()));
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
    // Parts are appended to whatever out->Parts already holds, in body order, so a reused record
    // accumulates entries.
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
      // Each CommonPrefixes element may hold several Prefix children. All of them are flattened
      // into one list, in body order.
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
  // This only accepts bucket text of lowercase letters, digits and hyphens that ends in a hyphen
  // followed by digits.
  RE2 bucket{"<Bucket>([a-z0-9-]+-[0-9]+)</Bucket>"};
  // The non-greedy group captures up to the first closing tag, so "<Key>a</Key><Key>b</Key>"
  // yields "a".
  RE2 key{"<Key>(.*?)</Key>"};
  RE2 upload_id{"<UploadId>([a-z0-9]+)</UploadId>"};
  RE2 location{"<Location>(.*?)</Location>"};
  // The ETag must be wrapped in &quot; entities; an ETag in bare quote characters does not match.
  RE2 etag{"<ETag>&quot;(.*?)&quot;</ETag>"};
};

const FallbackPatterns& Patterns() {
  // The patterns are built on the first call (function-static initialisation runs once) and are
  // never destroyed.
  static const auto* patterns = new FallbackPatterns();
  return *patterns;
}

// The first match's group of `re` in `body`.
bool FirstGroup(std::string_view body, const RE2& re, std::string* out) { return RE2::PartialMatch(body, re, out); }

}  // namespace

Error UnmarshalInitMultiUploadResult(std::string_view body, InitiateMultipartUploadResult* out) {
  const FallbackPatterns& p = Patterns();
  // Fields are tried in order and matching stops at the first failure. A body with a Bucket and
  // Key but no matching UploadId leaves Bucket and Key set, and the error carries the whole body.
  if (!FirstGroup(body, p.bucket, &out->Bucket) || !FirstGroup(body, p.key, &out->Key) ||
      !FirstGroup(body, p.upload_id, &out->UploadID)) {
    return Error::Format("Unmarshal failed, {}", body);
  }
  return Error();
}

Error UnmarshalCompleteMultiUploadResult(std::string_view body, CompleteMultipartUploadResult* out) {
  const FallbackPatterns& p = Patterns();
  // Each field is checked on its own so that the error names the field that failed to match.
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
  // The pattern captures only the text between the entities, so the quotes are restored to match
  // what the XML path yields. For example, "&quot;abc&quot;" becomes "\"abc\"".
  out->ETag = "\"" + etag + "\"";
  return Error();
}

}  // namespace shiftpost::kob
