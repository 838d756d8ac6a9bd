// The request path against a scripted server that records the wire: the
// headers a request carries, body framing, XML bodies, options, error
// answers, the CRC-64 check, result decoding and transport failures.
#include "kob/client.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "fake_server.h"
#include "kob/digest.h"
#include "kob/domains.h"
#include "test_bodies.h"

namespace shiftpost::kob {
namespace {

using testing::FakeServer;
using testing::WireReply;
using testing::WireRequest;

// Only BucketURL is set. The parse result is taken as is, so callers pass well-formed bases. A
// null http argument goes to NewClient unchanged.
std::unique_ptr<Client> ClientFor(const std::string& base, std::shared_ptr<HttpClient> http = nullptr) {
  kob::BaseURL b;
  b.BucketURL = Url::Parse(base).value;
  return Client::NewClient(&b, std::move(http));
}

// Lowercased into a set, so comparisons ignore case and collapse repeated names; that is why Host
// is counted separately with All().
std::set<std::string> LowerNames(const WireRequest& r) {
  std::set<std::string> out;
  for (const auto& [n, v] : r.headers) {
    std::string l = n;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(l);
  }
  return out;
}

// Option fields mapped to headers with kOmitEmpty, so an empty string or a zero length sends no
// header. The table is built once on first use and kept for the rest of the process.
struct HeaderOpts {
  std::string ContentType;
  std::string Expect;
  std::string UserAgent;
  int64_t ContentLength = 0;
  static const OptionFields<HeaderOpts>& Fields() {
    static const auto* f = new OptionFields<HeaderOpts>{
        {"ContentType", &HeaderOpts::ContentType, {HeaderWire("Content-Type", kOmitEmpty)}},
        {"Expect", &HeaderOpts::Expect, {HeaderWire("Expect", kOmitEmpty)}},
        {"UserAgent", &HeaderOpts::UserAgent, {HeaderWire("User-Agent", kOmitEmpty)}},
        {"ContentLength", &HeaderOpts::ContentLength, {HeaderWire("Content-Length", kOmitEmpty)}},
    };
    return *f;
  }
};

// The same for query parameters: zero MaxUploads or an empty Prefix adds nothing to the target.
struct QueryOpts {
  int MaxUploads = 0;
  std::string Prefix;
  static const OptionFields<QueryOpts>& Fields() {
    static const auto* f = new OptionFields<QueryOpts>{
        {"MaxUploads", &QueryOpts::MaxUploads, {QueryWire("max-uploads", kOmitEmpty)}},
        {"Prefix", &QueryOpts::Prefix, {QueryWire("prefix", kOmitEmpty)}},
    };
    return *f;
  }
};

using testing::CrcBody;
using Opaque = testing::OpaqueBody;

// Hands the fixed text back as the marshaled XML, so the test knows the exact body bytes.
class XmlDoc : public XmlMarshaler {
 public:
  explicit XmlDoc(std::string text) : text_(std::move(text)) {}
  Result<std::string> MarshalXML() const override { return {text_, Error()}; }

 private:
  std::string text_;
};

// Keeps the last document and counts calls. It fails with an XML-style error whenever "<Bad"
// appears, which lets a case force a decode error.
class XmlSink : public XmlUnmarshaler {
 public:
  Error UnmarshalXML(std::string_view doc) override {
    got = std::string(doc);
    ++calls;
    return doc.find("<Bad") != std::string_view::npos ? Error::New("XML syntax error") : Error();
  }
  std::string got;
  int calls = 0;
};

CallSpec Spec(const std::string& base, const std::string& uri, const std::string& method) {
  CallSpec s;
  s.targetURL = Url::Parse(base).value;
  s.uri = uri;
  s.method = method;
  return s;
}

TEST(RequestPathTest, WireCarriesOnlyTheRequestsHeaders) {
  FakeServer server([](const WireRequest&) { return WireReply{}; });
  ASSERT_TRUE(server.ok());
  auto c = ClientFor(server.base());
  // 2 MiB of 'z'.
  const std::string big(2 << 20, 'z');  // large enough for curl to want "Expect" by default

  struct Case {
    const char* name;
    RequestBody body;
    HeaderOpts opts;
    std::set<std::string> headers;
    std::string content_length;  // "" when chunked
    std::string sent;
    // clang-format off
  } cases[] = {
      {"string body", NewStringReader("hello"), {.ContentType = "text/plain"},
       {"host", "user-agent", "content-type", "content-length"}, "5", "hello"},
      {"large body: no Expect", NewBytesReader(big), {}, {"host", "user-agent", "content-length"},
       std::to_string(big.size()), big},
      {"stream of unknown length: chunked", std::shared_ptr<Reader>(std::make_shared<Opaque>("abc")), {},
       {"host", "user-agent", "transfer-encoding"}, "", "abc"},
      {"empty stream of unknown length", std::shared_ptr<Reader>(std::make_shared<Opaque>("")), {},
       {"host", "user-agent", "content-length"}, "0", ""},
      {"stream with a Content-Length option", std::shared_ptr<Reader>(std::make_shared<Opaque>("abcd")),
       {.ContentLength = 4}, {"host", "user-agent", "content-length"}, "4", "abcd"},
      {"no body", std::monostate(), {}, {"host", "user-agent", "content-length"}, "0", ""},
      {"Expect set by an option", NewStringReader("e"), {.Expect = "100-continue"},
       {"host", "user-agent", "content-length", "expect"}, "1", "e"},
  };
  // clang-format on
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CallSpec s = Spec(server.base(), "/k", "PUT");
    s.body = tc.body;
    s.headerOptions = OptionsOf(tc.opts);
    CallResult r = c->send(Context::Background(), s);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    // The server keeps every request; the last one is the one just sent.
    const WireRequest got = server.requests().back();
    EXPECT_EQ(LowerNames(got), tc.headers);
    EXPECT_EQ(got.All("Host").size(), 1u);
    EXPECT_EQ(got.Get("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got.Get("User-Agent"), kUserAgent);
    EXPECT_EQ(got.Get("Content-Length"), tc.content_length);
    // The body is chunked exactly when the case expects no Content-Length.
    EXPECT_EQ(got.chunked, tc.content_length.empty());
    EXPECT_EQ(got.body, tc.sent);
  }
}

TEST(RequestPathTest, XmlBodyGetsDigestAndDefaultType) {
  FakeServer server([](const WireRequest&) { return WireReply{}; });
  auto c = ClientFor(server.base());
  const std::string doc = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>";
  struct Case {
    const char* name;
    std::string option_type;
    std::string want_type;
  } cases[] = {{"default type", "", "application/xml"}, {"option wins", "text/plain", "text/plain"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CallSpec s = Spec(server.base(), "/k?uploadId=U", "POST");
    s.body = std::shared_ptr<const XmlMarshaler>(std::make_shared<XmlDoc>(doc));
    s.headerOptions = OptionsOf(HeaderOpts{.ContentType = tc.option_type});
    ASSERT_TRUE(c->send(Context::Background(), s).err.ok());
    WireRequest got = server.requests().back();
    EXPECT_EQ(got.body, doc);
    // The digest is the base64 of the MD5 of the exact body bytes.
    EXPECT_EQ(got.Get("Content-MD5"), Base64Encode(calMD5Digest(doc)));
    // A single Content-Type: application/xml by default, or the option's value instead of it,
    // never both.
    EXPECT_EQ(got.All("Content-Type"), std::vector<std::string>{tc.want_type});
    EXPECT_EQ(got.Get("Content-Length"), std::to_string(doc.size()));
  }
}

TEST(RequestPathTest, QueryOptionsFollowTheUrisOwnQuery) {
  FakeServer server([](const WireRequest&) { return WireReply{}; });
  auto c = ClientFor(server.base());
  struct Case {
    const char* uri;
    std::shared_ptr<const Options> opts;
    const char* target;
    // clang-format off
  } cases[] = {
      {"/k?uploads", nullptr, "/k?uploads"},
      {"/k?uploads", OptionsOf(std::shared_ptr<const QueryOpts>()), "/k?uploads"},
      {"/k?uploads", OptionsOf(QueryOpts{.MaxUploads = 10, .Prefix = "a b/"}), "/k?uploads&max-uploads=10&prefix=a+b%2F"},
      {"/%2Fa%2Fb", OptionsOf(QueryOpts{.MaxUploads = 1}), "/%2Fa%2Fb?max-uploads=1"},
      {"/k", OptionsOf(QueryOpts{}), "/k"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    CallSpec s = Spec(server.base(), tc.uri, "GET");
    s.queryOptions = tc.opts;
    ASSERT_TRUE(c->send(Context::Background(), s).err.ok());
    EXPECT_EQ(server.requests().back().target, tc.target);
  }
}

TEST(RequestPathTest, ClientSettingsShapeTheRequest) {
  FakeServer server([](const WireRequest&) { return WireReply{}; });
  auto c = ClientFor(server.base());
  // Host replaces the Host header taken from the URL, and RequestBodyClose adds "Connection:
  // close".
  c->Host = "bucket-1.kob.r.kobcloud.example";
  c->Conf.RequestBodyClose = true;
  struct Case {
    const char* option_ua;
    const char* wire_ua;
  } cases[] = {{"", kUserAgent}, {"other/1", kUserAgent}, {"kob-sdk-v5/0.7.49 extra", "kob-sdk-v5/0.7.49 extra"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.option_ua);
    CallSpec s = Spec(server.base(), "/k", "GET");
    s.headerOptions = OptionsOf(HeaderOpts{.UserAgent = tc.option_ua});
    ASSERT_TRUE(c->send(Context::Background(), s).err.ok());
    WireRequest got = server.requests().back();
    EXPECT_EQ(got.All("User-Agent"), std::vector<std::string>{tc.wire_ua});
    EXPECT_EQ(got.Get("Host"), "bucket-1.kob.r.kobcloud.example");
    EXPECT_EQ(got.Get("Connection"), "close");
  }
}

TEST(RequestPathTest, ErrorAnswers) {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 404;
  // The lambda captures by reference, so each case sets status, body and headers before it sends.
  FakeServer server([&](const WireRequest&) { return testing::Reply(status, body, headers); });
  auto c = ClientFor(server.base());
  // The message shows the path unescaped ("/a b") though the request targets "/a%20b".
  const std::string url = server.base() + "/a b";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string text;
    std::string code;
    // clang-format off
  } cases[] = {
      {"XML with its ids", 404,
       "<Error><Code>NoSuchKey</Code><Message>gone</Message><RequestId>r-body</RequestId><TraceId>t-body</TraceId></Error>",
       {{"X-Kob-Request-Id", "r-head"}, {"X-Kob-Trace-Id", "t-head"}},
       "PUT " + url + ": 404 NoSuchKey(Message: gone, RequestId: r-body, TraceId: t-body)", "NoSuchKey"},
      {"XML without ids: taken from the headers", 403,
       "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>no</Message></Error>",
       {{"X-Kob-Request-Id", "r-head"}, {"X-Kob-Trace-Id", "t-head"}},
       "PUT " + url + ": 403 AccessDenied(Message: no, RequestId: r-head, TraceId: t-head)", "AccessDenied"},
      {"JSON without a code", 400, R"({"message":"bad","request_id":"j1"})",
       {{"Content-Type", " application/json; charset=utf-8"}},
       "PUT " + url + ": 400 0(Message: bad, RequestId: j1, TraceId: )", "0"},
      {"JSON with a code", 500, R"({"code":42,"message":"m"})", {{"Content-Type", "application/json"}},
       "PUT " + url + ": 500 42(Message: m, RequestId: , TraceId: )", "42"},
      {"not a document", 502, "<html>oops", {}, "PUT " + url + ": 502 (Message: , RequestId: , TraceId: )", ""},
      // The store's text reaches a terminal: control bytes escaped, cut
      // after 1 KiB; the decoded fields keep what the store sent.
      {"control bytes and a long message", 400,
       "<Error><Code>C\x1b[2K\tX</Code><Message>" + std::string(1500, 'm') + "</Message></Error>", {},
       "PUT " + url + ": 400 C\\x1b[2K\\x09X(Message: " + std::string(1024, 'm') +
           "...(476 more bytes), RequestId: , TraceId: )",
       "C\x1b[2K\tX"},
      // Only the first 64 KiB of an error answer is read: this one no
      // longer decodes.
      {"an answer past the read limit", 500,
       "<Error><Code>Big</Code><Message>" + std::string(100 << 10, 'm') + "</Message></Error>", {},
       "PUT " + url + ": 500 (Message: , RequestId: , TraceId: )", ""},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    status = tc.status;
    body = tc.body;
    headers = tc.headers;
    CallSpec s = Spec(server.base(), "/a%20b", "PUT");
    CallResult r = c->send(Context::Background(), s);
    // The response comes back alongside the error, so callers can still read the status.
    ASSERT_NE(r.value, nullptr);
    EXPECT_EQ(r.value->StatusCode(), tc.status);
    const ErrorResponse* er = r.err.As<ErrorResponse>();
    ASSERT_NE(er, nullptr) << r.err.message();
    EXPECT_EQ(er->Code, tc.code);
    EXPECT_EQ(r.err.message(), tc.text);
  }
}

TEST(RequestPathTest, Crc64CheckOfUploadedBytes) {
  std::vector<std::pair<std::string, std::string>> headers;
  FakeServer server([&](const WireRequest&) { return testing::Reply(200, "", headers); });
  const std::string data = "123456789";
  // The string "123456789" as decimal.
  const std::string good = "11051210869376104954";  // 0x995DC9BBDF1939FA
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool enable_crc;
    bool body_checks;
    std::string error;
    // clang-format off
  } cases[] = {
      {"matching", {{"x-kob-hash-crc64ecma", good}}, true, true, ""},
      {"missing header", {{"X-Kob-Request-Id", "rq"}}, true, true,
       "verification failed, want:11051210869376104954, return:0, x-kob-hash-crc64ecma:, err:parsing \"\": invalid "
       "syntax, header:map[Content-Length:[0] X-Kob-Request-Id:[rq]]"},
      {"different", {{"x-kob-hash-crc64ecma", "12"}}, true, true,
       "verification failed, want:11051210869376104954, return:12, x-kob-hash-crc64ecma:12, err:<nil>, "
       "header:map[Content-Length:[0] X-Kob-Hash-Crc64ecma:[12]]"},
      {"missing header, checking off in the client", {}, false, true, ""},
      {"missing header, checking off in the body", {}, true, false, ""},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    headers = tc.headers;
    // A fresh client each case, since EnableCRC is changed on its Conf.
    auto c = ClientFor(server.base());
    c->Conf.EnableCRC = tc.enable_crc;
    CallSpec s = Spec(server.base(), "/k", "PUT");
    s.body = std::shared_ptr<Reader>(std::make_shared<CrcBody>(data, tc.body_checks));
    s.headerOptions = OptionsOf(HeaderOpts{.ContentLength = 9});
    CallResult r = c->send(Context::Background(), s);
    ASSERT_NE(r.value, nullptr);
    EXPECT_EQ(r.err.message(), tc.error);
  }
}

TEST(RequestPathTest, ResultDecoding) {
  std::string body;
  FakeServer server([&](const WireRequest&) { return testing::Reply(200, body); });
  auto c = ClientFor(server.base());
  {
    SCOPED_TRACE("byte sink");
    // A byte sink receives the raw body unchanged.
    body = "raw bytes";
    BytesBuffer sink;
    CallSpec s = Spec(server.base(), "/k", "GET");
    s.result = &sink;
    ASSERT_TRUE(c->send(Context::Background(), s).err.ok());
    EXPECT_EQ(sink.View(), "raw bytes");
  }
  struct Case {
    const char* body;
    int calls;
    bool fails;
  } cases[] = {{"<R><A>1</A></R>", 1, false}, {"", 0, false}, {"<Bad", 1, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    body = tc.body;
    XmlSink sink;
    CallSpec s = Spec(server.base(), "/k", "GET");
    s.result = &sink;
    CallResult r = c->send(Context::Background(), s);
    EXPECT_NE(r.value, nullptr);
    EXPECT_EQ(sink.calls, tc.calls);
    EXPECT_EQ(!r.err.ok(), tc.fails);
    if (tc.calls) {
      EXPECT_EQ(sink.got, tc.body);
    }
  }
}

// Takes the port of a short-lived server that is destroyed on return; the test relies on
// connections to that port then being refused.
int UnusedPort() {
  FakeServer probe([](const WireRequest&) { return WireReply{}; });
  return probe.port();
}

TEST(RequestPathTest, FailuresWithoutAReply) {
  const std::string base = "http://127.0.0.1:" + std::to_string(UnusedPort());
  auto c = ClientFor(base);
  struct Case {
    const char* method;
    const char* prefix;
  } cases[] = {{"PUT", "Put \""}, {"POST", "Post \""}, {"GET", "Get \""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    CallResult r = c->send(Context::Background(), Spec(base, "/a%20b", tc.method));
    EXPECT_EQ(r.value, nullptr);
    // Transport failures carry no response, and the message starts with the method with only its
    // first letter capitalised, then the quoted escaped URL.
    EXPECT_EQ(r.err.message().rfind(std::string(tc.prefix) + base + "/a%20b\": ", 0), 0u) << r.err.message();
  }
  EXPECT_EQ(FormatResponse(nullptr), "<nil>");

  FakeServer server([](const WireRequest&) { return WireReply{}; });
  CallResult ok = c->send(Context::Background(), Spec(server.base(), "/k", "GET"));
  ASSERT_NE(ok.value, nullptr);
  EXPECT_TRUE(RE2::FullMatch(FormatResponse(ok.value), R"(&\{Response:0x[0-9a-f]+\})")) << FormatResponse(ok.value);
  // The text holds the address of the underlying HTTP response, not of the wrapper.
  EXPECT_EQ(FormatResponse(ok.value), fmt::format("&{{Response:{}}}", fmt::ptr(ok.value->http().get())));
}

TEST(RequestPathTest, LengthMismatchFailsTheRequest) {
  FakeServer server([](const WireRequest&) { return WireReply{}; });
  auto c = ClientFor(server.base());
  CallSpec s = Spec(server.base(), "/k", "PUT");
  s.body = std::shared_ptr<Reader>(std::make_shared<Opaque>("12345"));
  s.headerOptions = OptionsOf(HeaderOpts{.ContentLength = 10});
  CallResult r = c->send(Context::Background(), s);
  EXPECT_EQ(r.value, nullptr);
  // The option promises 10 bytes but the stream has 5, so the request fails without a response.
  EXPECT_NE(r.err.message().find("http: ContentLength=10 with Body length 5"), std::string::npos) << r.err.message();
}

TEST(CheckURLTest, BucketLabelRules) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://mybucket-1250000000.kob.ap-guangzhou.kobcloud.example", true},
      {"https://mybucket-125.kob-internal.ap-guangzhou.kobstore.example", true},
      {"http://a-b-1.kob-website.r.kobcloud.example/path", true},
      {"mybucket-1.kob.r.kobcloud.example", false},  // no scheme
      {"https://kob.ap-guangzhou.kobcloud.example", true},
      {"https://mybucket.kob.ap-guangzhou.kobcloud.example", false},
      {"https://mybucket-12a.kob.r.kobcloud.example", false},
      {"https://x.mybucket-12.kob.r.kobcloud.example", false},
      {"https://Mybucket-12.kob.r.kobcloud.example", false},
      {"https://mybucket.file.kobstore.example", false},
      {"https://mybucket-1.ci.r.kobstore.example", true},
      {"https://mybucket.example.com", true},
      {"http://127.0.0.1:8080", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto u = Url::Parse(tc.url);
    // A URL that fails to parse is checked as nullopt, which is always rejected.
    EXPECT_EQ(checkURL(u.ok() ? std::optional<Url>(u.value) : std::nullopt), tc.ok);
  }
  EXPECT_FALSE(checkURL(std::nullopt));
}

// Records every request that reaches it; answers 200.
class Recorder : public RoundTripper {
 public:
  // Counts sends so a test can show that nothing left the client.
  Result<std::shared_ptr<HttpResponse>> RoundTrip(const HttpRequest&) override {
    ++calls;
    auto r = std::make_shared<HttpResponse>();
    r->status_code = 200;
    r->body = NewBytesReader("");
    return {r, Error()};
  }
  int calls = 0;
};

TEST(CheckURLTest, InvalidBucketSendsNothing) {
  auto rec = std::make_shared<Recorder>();
  const std::string base = "https://mybucket.kob-internal.ap-guangzhou.kobstore.example";
  auto c = ClientFor(base, std::make_shared<HttpClient>(rec));
  CallResult r = c->send(Context::Background(), Spec(base, "/k", "PUT"));
  // The bucket check runs before the transport, so nothing is sent.
  EXPECT_TRUE(r.err.Is(ErrInvalidBucket()));
  EXPECT_EQ(r.err.message(), "invalid bucket format, please check your kob.BaseURL");
  EXPECT_EQ(rec->calls, 0);
}

TEST(CheckURLTest, DomainsCanBeReplaced) {
  // Domains are process-wide state: the rules move to the new domain, and the old one becomes an
  // ordinary domain that passes.
  SetDomains("cloud.test", "store.test");
  EXPECT_FALSE(checkURL(Url::Parse("https://bucket.kob.r.cloud.test").value));
  EXPECT_TRUE(checkURL(Url::Parse("https://bucket.kob.r.kobcloud.example").value));
  EXPECT_EQ(PublicDomain(), "cloud.test");
  // Restored so later tests see the defaults; after that the missing numeric suffix is rejected
  // again.
  SetDomains(kDefaultPublicDomain, kDefaultStoreDomain);
  EXPECT_FALSE(checkURL(Url::Parse("https://bucket.kob.r.kobcloud.example").value));
}

}  // namespace
}  // namespace shiftpost::kob
