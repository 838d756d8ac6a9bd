// The multipart answer decoders and the two pattern parsers for answers that
// are not well-formed XML, on arbitrary bodies. Besides not crashing:
// fallback results have the shapes their patterns allow, and the part tags
// read from a parts listing survive the finishing request's XML body
// unchanged (the body is read back with an XML parser).
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "kob/object_part.h"

namespace kob = shiftpost::kob;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "object part: %s\n", what);
    std::abort();
  }
}

bool Contains(std::string_view body, const std::string& part) { return body.find(part) != std::string_view::npos; }

void CheckInitFallback(std::string_view body) {
  kob::InitiateMultipartUploadResult r;
  shiftpost::Error err = kob::UnmarshalInitMultiUploadResult(body, &r);
  if (!err.ok()) {
    Check(err.message().rfind("Unmarshal failed, ", 0) == 0, "unexpected fallback error text");
    return;
  }
  Check(RE2::FullMatch(r.Bucket, "[a-z0-9-]+-[0-9]+"), "bucket outside its pattern");
  Check(RE2::FullMatch(r.UploadID, "[a-z0-9]+"), "upload id outside its pattern");
  Check(Contains(body, "<Key>" + r.Key + "</Key>"), "key not taken from the body");
}

void CheckCompleteFallback(std::string_view body) {
  kob::CompleteMultipartUploadResult r;
  shiftpost::Error err = kob::UnmarshalCompleteMultiUploadResult(body, &r);
  if (!err.ok()) {
    Check(err.message().rfind("Unmarshal ", 0) == 0, "unexpected fallback error text");
    Check(r.ETag.empty(), "failed parse filled the tag");
    return;
  }
  Check(r.ETag.size() >= 2 && r.ETag.front() == '"' && r.ETag.back() == '"', "tag not quoted");
  Check(Contains(body, "<ETag>&quot;" + r.ETag.substr(1, r.ETag.size() - 2) + "&quot;</ETag>"),
        "tag not taken from the body");
  Check(RE2::FullMatch(r.Bucket, "[a-z0-9-]+-[0-9]+"), "bucket outside its pattern");
}

// The tags of a parts listing, written into the finishing body and read back.
void CheckCompleteBodyRoundTrip(const kob::ObjectListPartsResult& listed) {
  kob::CompleteMultipartUploadOptions opt;
  for (const kob::Object& p : listed.Parts) {
    kob::Object part;
    part.ETag = p.ETag;
    part.PartNumber = p.PartNumber;
    opt.Parts.push_back(part);
  }
  std::string body = opt.MarshalXML();
  pugi::xml_document doc;
  // White-space-only text is data here, as it is to the store.
  Check(static_cast<bool>(doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata)),
        "finishing body is not well-formed");
  pugi::xml_node root = doc.child("CompleteMultipartUpload");
  Check(static_cast<bool>(root), "finishing body lacks its root");
  size_t i = 0;
  for (pugi::xml_node part : root.children("Part")) {
    Check(i < opt.Parts.size(), "more parts written than given");
    Check(opt.Parts[i].ETag == part.child_value("ETag"), "tag changed on its way into the body");
    ++i;
  }
  Check(i == opt.Parts.size(), "fewer parts written than given");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  {
    kob::InitiateMultipartUploadResult r;
    (void)kob::UnmarshalXML(body, &r);
  }
  {
    kob::ObjectListPartsResult r;
    if (kob::UnmarshalXML(body, &r).ok()) CheckCompleteBodyRoundTrip(r);
  }
  {
    kob::ObjectListUploadsResult r;
    (void)kob::UnmarshalXML(body, &r);
  }
  {
    kob::CompleteMultipartUploadResult r;
    (void)kob::UnmarshalXML(body, &r);
  }
  CheckInitFallback(body);
  CheckCompleteFallback(body);
  return 0;
}
