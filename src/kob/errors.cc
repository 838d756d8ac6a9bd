/*
 * Builds, decodes and formats the store's errors. ErrorResponse::Message falls back to the reply
 * headers for ids the body lacked and passes every store-supplied text through StoreText.
 * ParseXmlError and ParseJsonError decode error bodies without throwing, and RetryError joins the
 * messages of its attempts.
 */
#include "kob/errors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "kob/xml_text.h"

namespace shiftpost::kob {

const Error& ErrInvalidBucket() {
  // Allocated once and never freed, so every call returns the same object.
  static const Error* e = new Error(Error::New("invalid bucket format, please check your kob.BaseURL"));
  return *e;
}

std::string ErrorResponse::Message() const {
  std::string request_id = RequestID;
  std::string trace_id = TraceID;
  std::string method;
  std::string url;
  int status = 0;
  if (Response) {
    if (request_id.empty()) request_id = Response->header.Get("X-Kob-Request-Id");
    if (trace_id.empty()) trace_id = Response->header.Get("X-Kob-Trace-Id");
    method = Response->request_method;
    url = Response->request_url.String();
    // The URL is shown unescaped when decoding succeeds and left as is otherwise.
    if (auto decoded = decodeURIComponent(url); decoded.ok()) url = decoded.value;
    status = Response->status_code;
  }
  // Without a Response the method and URL are empty and the status is 0.
  return fmt::format("{} {}: {} {}(Message: {}, RequestId: {}, TraceId: {})", method, url, status, StoreText(Code),
                     StoreText(Msg), StoreText(request_id), StoreText(trace_id));
}

std::string StoreText(std::string_view text) {
  size_t keep = text.size();
  if (keep > kMaxEchoedStoreText) {
    keep = kMaxEchoedStoreText;
    // Never end inside a UTF-8 sequence: back up over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 32);
  for (size_t i = 0; i < keep; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      // A newline, for example, becomes "\x0a"; bytes of 0x80 and above pass through unchanged.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (keep < text.size()) out += fmt::format("...({} more bytes)", text.size() - keep);
  return out;
}

bool ParseXmlError(std::string_view body, ErrorResponse* out) {
  pugi::xml_document doc;
  // On a parse failure or a root other than "Error", false is returned before `out` is touched.
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "Error") return false;
  for (pugi::xml_node child : root.children()) {
    // Only element children count, unknown names are ignored, and for a repeated element the last
    // value wins.
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    if (name == "Code")
      out->Code = Text(child);
    else if (name == "Message")
      out->Msg = Text(child);
    else if (name == "Resource")
      out->Resource = Text(child);
    else if (name == "RequestId")
      out->RequestID = Text(child);
    else if (name == "TraceId")
      out->TraceID = Text(child);
  }
  return true;
}

jsonError ParseJsonError(std::string_view body) {
  jsonError out;
  // With exceptions off, malformed input yields a discarded value rather than an object, so every
  // field stays empty.
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  // The code must be a JSON integer; "code": "42" leaves Code empty.
  if (auto it = doc.find("code"); it != doc.end() && it->is_number_integer()) out.Code = it->get<int64_t>();
  if (auto it = doc.find("message"); it != doc.end() && it->is_string()) out.Message = it->get<std::string>();
  if (auto it = doc.find("request_id"); it != doc.end() && it->is_string()) out.RequestID = it->get<std::string>();
  return out;
}

std::string RetryError::Message() const {
  std::string out;
  for (size_t i = 0; i < Errs.size(); ++i) {
    // Two errors "a" and "b" give "a; b"; an empty Errs gives an empty string.
    if (i > 0) out += "; ";
    out += Errs[i].message();
  }
  return out;
}

}  // namespace shiftpost::kob
