// The signing canonicalisation on arbitrary requests: query strings, header
// names and values, methods and paths. The canonical strings must stay
// unambiguous (every pair "name=value" with both sides percent-encoded, no
// raw separator inside), list exactly the names they sign, in order, and the
// Authorization value must keep its fixed layout.
//
// Input layout, fields separated by NUL bytes: the request URL, the method,
// then header name and value pairs.
#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "kob/auth.h"
#include "kob/header.h"
#include "kob/http.h"
#include "kob/url.h"

namespace kob = shiftpost::kob;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "signing: %s\n", what);
    std::abort();
  }
}

// The formatted pairs are well-formed and their names, in order, are the
// signed names.
void CheckFormatted(const kob::FormattedPairs& got) {
  static const RE2 pair("([a-z0-9._~-]|%[0-9a-f]{2})*=([A-Za-z0-9._~-]|%[0-9A-F]{2})*");
  std::vector<std::string> keys;
  if (!got.formatted.empty()) {
    for (const std::string& p : shiftpost::Split(got.formatted, '&')) {
      Check(RE2::FullMatch(p, pair), "canonical pair not fully encoded");
      keys.push_back(p.substr(0, p.find('=')));
      Check(kob::QueryUnescape(p.substr(p.find('=') + 1)).ok(), "canonical value does not decode");
    }
  }
  Check(keys == got.names, "signed names differ from the canonical pairs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields = shiftpost::Split(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  const std::string& url_text = fields[0];
  const std::string method = fields.size() > 1 ? fields[1] : "PUT";

  kob::Header header;
  kob::valuesSignMap map;
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    header.Add(fields[i], fields[i + 1]);
    map.Add(fields[i], fields[i + 1]);
  }
  (void)map.Encode();

  kob::FormattedPairs params = kob::genFormatParameters(url_text);
  CheckFormatted(params);
  kob::FormattedPairs headers = kob::genFormatHeaders(header);
  CheckFormatted(headers);
  for (const std::string& name : headers.names) {
    Check(kob::isSignHeader(name) || name.find('%') != std::string::npos, "unsigned header listed");
  }

  auto url = kob::Url::Parse(url_text);
  if (!url.ok()) return 0;
  kob::HttpRequest req;
  req.method = method;
  req.url = url.value;
  req.host = url.value.host();
  req.header = header;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::string auth = kob::newAuthorization("AKID", "secret", &req, kob::NewAuthTime(std::chrono::hours(1), t0), true);
  static const RE2 layout(
      "q-sign-algorithm=sha1&q-ak=AKID&q-sign-time=1700000000;1700003600&"
      "q-key-time=1700000000;1700003600&q-header-list=([^&]*)&q-url-param-list=([^&]*)&"
      "q-signature=[0-9a-f]{40}");
  std::string header_list;
  Check(RE2::FullMatch(auth, layout, &header_list), "Authorization value out of layout");
  Check(header_list.find("host") != std::string::npos, "host not signed");
  (void)kob::genFormatString(method, url.value, params.formatted, headers.formatted);
  return 0;
}
