/*
 * Builds, sends and checks store API calls. send turns a CallSpec into a request through
 * newRequest, which checks the base URL, appends query and header options, encodes the body and
 * fills default headers. doAPI then runs the request through the HttpClient under a cancellable
 * context and applies checkResponse, the CRC-64 check and result decoding in that order. Once a
 * reply exists, it returns the response alongside any error.
 */
#include "kob/client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/quote.h"
#include "kob/digest.h"
#include "kob/domains.h"

namespace shiftpost::kob {

namespace {

constexpr char kCrcHeader[] = "x-kob-hash-crc64ecma";

// The body of a request built from a CallSpec body.
struct EncodedBody {
  std::shared_ptr<Reader> reader;
  std::string content_md5;
  std::string content_type;
};

// A stream is used as is. An XML record is marshalled and carries its base64 MD5 and the XML
// content type. A null record gives an empty body.
Result<EncodedBody> EncodeBody(const RequestBody& body) {
  EncodedBody out;
  if (auto* stream = std::get_if<std::shared_ptr<Reader>>(&body)) {
    out.reader = *stream;
  } else if (auto* record = std::get_if<std::shared_ptr<const XmlMarshaler>>(&body); record && *record) {
    auto xml = (*record)->MarshalXML();
    if (!xml.ok()) return {out, xml.err};
    out.content_md5 = Base64Encode(calMD5Digest(xml.value));
    out.content_type = "application/xml";
    out.reader = NewBytesReader(std::move(xml.value));
  }
  return out;
}

// The CRC-64 comparison of an upload's bytes with the store's value.
Error VerifyCrc64(const HttpRequest& req, const Response& resp, bool enabled) {
  // Only bodies that compute a CRC-64 and have it switched on are checked. An absent or unparsable
  // response header parses as 0, which matches only a local CRC of 0.
  auto* body = dynamic_cast<Crc64Checked*>(req.body.get());
  if (!enabled || body == nullptr || !body->CheckCrc64()) return Error();
  std::string text = resp.header().Get(kCrcHeader);
  auto remote = ParseUint64(text);
  uint64_t local = body->Crc64();
  if (local == remote.value) return Error();
  return Error::Format("verification failed, want:{}, return:{}, x-kob-hash-crc64ecma:{}, err:{}, header:{}", local,
                       remote.value, text, remote.err, FormatHeaderMap(resp.header()));
}

Error DecodeResult(const HttpResponse& http, const ResultSink& result) {
  // A writer sink receives the raw body. An XML record is filled only from a non-empty body, so an
  // empty 2xx reply leaves it untouched.
  if (auto* sink = std::get_if<Writer*>(&result); sink && *sink) {
    return Copy(*sink, http.body.get()).err;
  }
  if (auto* record = std::get_if<XmlUnmarshaler*>(&result); record && *record) {
    auto body = ReadAll(http.body.get());
    if (!body.ok()) return body.err;
    if (body.value.empty()) return Error();
    return (*record)->UnmarshalXML(body.value);
  }
  return Error();
}

}  // namespace

// Renders as "&{Response:0x...}" with the HttpResponse's address; the doubled braces are fmt's
// escape for literal ones.
std::string Response::PlusV() const { return fmt::format("&{{Response:{}}}", fmt::ptr(http_.get())); }

std::shared_ptr<Response> newResponse(std::shared_ptr<HttpResponse> http) {
  return std::make_shared<Response>(std::move(http));
}

std::string FormatResponse(const std::shared_ptr<Response>& resp) { return resp ? resp->PlusV() : "<nil>"; }

Result<uint64_t> ParseUint64(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Result<uint64_t>{0, Error::Format("parsing {}: {}", Quote(text), why)};
  };
  if (text.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: with digit d, v may be at most (UINT64_MAX - d) / 10. For
    // "18446744073709551616", v = 1844674407370955161 and d = 6 give a bound of
    // 1844674407370955160, so it fails; a final 5 passes.
    if (v > (UINT64_MAX - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  return v;
}

std::unique_ptr<Client> Client::NewClient(const kob::BaseURL* uri, std::shared_ptr<HttpClient> httpClient) {
  std::unique_ptr<Client> c(new Client());
  c->client = httpClient ? std::move(httpClient) : std::make_shared<HttpClient>();
  if (uri != nullptr) c->BaseURL = *uri;
  if (!c->BaseURL.ServiceURL) {
    c->BaseURL.ServiceURL = Url::Parse(fmt::format("http://service.kob.{}", PublicDomain())).value;
  }
  // Each service keeps a raw pointer back to the client, which stays valid because the
  // unique_ptr's Client never moves.
  for (service* s : {&c->Service, &c->Bucket, &c->Batch, &c->CI}) s->client = c.get();
  return c;
}

bool checkURL(const std::optional<Url>& u) {
  if (!u || u->scheme().empty() || u->Hostname().empty()) return false;
  auto patterns = CurrentHostPatterns();
  std::string text = u->String();
  // A URL that does not look like a store URL is accepted; one that does must also match the
  // strict pattern.
  if (!RE2::PartialMatch(text, *patterns->storePattern)) return true;
  return RE2::PartialMatch(text, *patterns->strictPattern);
}

Result<std::string> addURLOptions(const std::string& uri, const Options* opt) {
  if (opt == nullptr) return uri;
  auto u = Url::Parse(uri);
  if (!u.ok()) return u.err;
  auto values = EncodeQueryOptions(*opt);
  if (!values.ok()) return values.err;
  std::string encoded = values.value.Encode();
  if (!encoded.empty()) {
    std::string query = u.value.raw_query();
    // Options are appended after any existing query with '&', so parameters already in `uri` are
    // kept.
    u.value.set_raw_query(query.empty() ? encoded : query + "&" + encoded);
  }
  return u.value.String();
}

Result<Header> addHeaderOptions(const Context&, Header header, const Options* opt) {
  if (opt == nullptr) return header;
  auto encoded = EncodeHeaderOptions(*opt);
  if (!encoded.ok()) return encoded.err;
  for (const auto& [name, values] : encoded.value.map()) {
    // Add rather than Set, so option values join any existing values of the same header.
    for (const auto& v : values) header.Add(name, v);
  }
  return header;
}

Result<HttpRequest> Client::newRequest(const Context& ctx, const std::optional<Url>& baseURL, const std::string& uri,
                                       const std::string& method, const RequestBody& body, const Options* queryOptions,
                                       const Options* headerOptions) const {
  if (!checkURL(baseURL)) return ErrInvalidBucket();
  auto full_uri = addURLOptions(uri, queryOptions);
  if (!full_uri.ok()) return full_uri.err;
  auto ref = Url::Parse(full_uri.value);
  if (!ref.ok()) return ref.err;
  Url u = baseURL->ResolveReference(ref.value);

  auto encoded = EncodeBody(body);
  if (!encoded.ok()) return encoded.err;
  // Built on a background context; the caller's context is attached only in doAPI.
  auto made = NewHttpRequest(Context::Background(), method, u.String(), encoded.value.reader);
  if (!made.ok()) return made;
  HttpRequest req = std::move(made.value);

  auto header = addHeaderOptions(ctx, std::move(req.header), headerOptions);
  if (!header.ok()) return header.err;
  req.header = std::move(header.value);

  // A length of 0 may mean unknown. A non-zero Content-Length header then supplies it, and an
  // unparsable value or one above INT64_MAX leaves 0.
  if (req.content_length == 0) {
    std::string cl = req.header.Get("Content-Length");
    if (!cl.empty() && cl != "0") {
      auto n = ParseUint64(cl);
      req.content_length = n.ok() && n.value <= INT64_MAX ? static_cast<int64_t>(n.value) : 0;
    }
  }
  // A stream whose length nobody told goes out chunked (or, if it turns
  // out empty, with length 0).
  if (req.body && req.content_length == 0) req.content_length = -1;

  if (!encoded.value.content_md5.empty()) req.header.Set("Content-MD5", encoded.value.content_md5);
  std::string ua = req.header.Get("User-Agent");
  // Replaced unless it already starts with kUserAgent, and only when the client has a non-empty
  // UserAgent.
  if ((ua.empty() || ua.rfind(kUserAgent, 0) != 0) && !UserAgent.empty()) req.header.Set("User-Agent", UserAgent);
  if (req.header.Get("Content-Type").empty() && !encoded.value.content_type.empty()) {
    req.header.Set("Content-Type", encoded.value.content_type);
  }
  if (!Host.empty()) req.host = Host;
  if (Conf.RequestBodyClose) req.close = true;
  return req;
}

CallResult Client::doAPI(const Context& ctx, HttpRequest req, const ResultSink& result) const {
  // The guard cancels the derived context on every return path of doAPI.
  auto [call_ctx, cancel] = Context::WithCancel(ctx);
  struct CancelAtEnd {
    std::function<void()> cancel;
    ~CancelAtEnd() { cancel(); }
  } guard{cancel};
  req.ctx = call_ctx;

  auto done = client->Do(req);
  if (!done.ok()) return done.err;
  auto resp = newResponse(done.value);
  if (Error err = checkResponse(done.value); !err.ok()) return {resp, err};
  if (Error err = VerifyCrc64(req, *resp, Conf.EnableCRC); !err.ok()) return {resp, err};
  if (Error err = DecodeResult(*done.value, result); !err.ok()) return {resp, err};
  return resp;
}

CallResult Client::send(const Context& ctx, const CallSpec& spec) const {
  auto req = newRequest(ctx, spec.targetURL, spec.uri, spec.method, spec.body, spec.queryOptions.get(),
                        spec.headerOptions.get());
  if (!req.ok()) return req.err;
  return doAPI(ctx, std::move(req.value), spec.result);
}

Error checkResponse(const std::shared_ptr<HttpResponse>& resp) {
  if (resp->status_code >= 200 && resp->status_code <= 299) return Error();
  auto er = std::make_shared<ErrorResponse>();
  er->Response = resp;
  auto body = ReadAll(resp->body.get());
  if (body.ok()) {
    ErrorResponse parsed = *er;
    // The XML is parsed into a copy, so unless the parse succeeds the record holds only Response.
    if (ParseXmlError(body.value, &parsed)) *er = parsed;
  }
  const std::string type = resp->header.Get("Content-Type");
  const size_t start = type.find_first_not_of(' ');
  // The JSON fallback runs only when XML gave no code and the Content-Type, after leading spaces,
  // begins with application/json. A missing JSON code becomes "0".
  if (er->Code.empty() && start != std::string::npos && type.compare(start, 16, "application/json") == 0) {
    jsonError je = ParseJsonError(body.value);
    er->Code = fmt::format("{}", je.Code.value_or(0));
    er->Msg = je.Message;
    er->RequestID = je.RequestID;
  }
  return Error::FromDetail(er);
}

}  // namespace shiftpost::kob
