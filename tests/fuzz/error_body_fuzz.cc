// The store's error replies on arbitrary input: a status, a content type,
// the request URL that the error text shows and the body, decoded by
// checkResponse as XML and, for JSON replies, as JSON; then the error text.
//
// Input layout: two bytes of status, one byte choosing the content type and
// reply headers, the request URL up to the first NUL byte, the body after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kob/client.h"
#include "kob/errors.h"
#include "kob/http.h"
#include "kob/reader.h"
#include "kob/url.h"

namespace kob = shiftpost::kob;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "error body: %s\n", what);
    std::abort();
  }
}

constexpr const char* kContentTypes[] = {
    "", "application/xml", "application/json", "   application/json; charset=utf-8", "text/html", "application/jsonx",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  auto resp = std::make_shared<kob::HttpResponse>();
  resp->status_code = 100 + ((data[0] << 8) | data[1]) % 500;
  const uint8_t pick = data[2];
  const char* type = kContentTypes[pick % std::size(kContentTypes)];  // JSON: 2, 3, 5
  if (*type != '\0') resp->header.Set("Content-Type", type);
  if (pick & 0x80) resp->header.Set("X-Kob-Request-Id", "hdr-request");
  if (pick & 0x40) resp->header.Set("X-Kob-Trace-Id", "hdr-trace");
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  size_t nul = rest.find('\0');
  std::string_view url_text = nul == std::string_view::npos ? std::string_view() : rest.substr(0, nul);
  std::string body(nul == std::string_view::npos ? rest : rest.substr(nul + 1));
  resp->request_method = "PUT";
  if (auto url = kob::Url::Parse(url_text); url.ok()) resp->request_url = url.value;
  resp->body = kob::NewStringReader(body);

  shiftpost::Error err = kob::checkResponse(resp);
  if (resp->status_code >= 200 && resp->status_code <= 299) {
    Check(err.ok(), "a 2xx reply was refused");
    return 0;
  }
  const kob::ErrorResponse* er = err.As<kob::ErrorResponse>();
  Check(er != nullptr, "a refusal without an ErrorResponse");
  Check(er->Response == resp, "ErrorResponse lost its reply");
  const size_t type_index = pick % std::size(kContentTypes);
  if (type_index == 2 || type_index == 3 || type_index == 5) {
    Check(!er->Code.empty(), "a JSON refusal without a code");
  }
  std::string text = err.message();
  Check(text.find(": " + std::to_string(resp->status_code) + " ") != std::string::npos, "error text lacks the status");

  // The two body decoders on their own.
  kob::ErrorResponse xml;
  if (kob::ParseXmlError(body, &xml)) (void)xml.Message();
  (void)kob::ParseJsonError(body);
  (void)kob::decodeURIComponent(url_text);
  return 0;
}
