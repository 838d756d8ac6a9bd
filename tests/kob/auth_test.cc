// Signing: canonical strings and signatures pinned against vectors computed
// independently from the signing rules, the header and parameter rules, and
// the transport's refusals and window.
#include "kob/auth.h"

#include <gtest/gtest.h>

#include <mutex>

namespace shiftpost::kob {
namespace {

// Fixed start at 1700000000 seconds; with the one-hour window below it yields the pinned sign and
// key time "1700000000;1700003600", so the vectors never depend on the clock.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
// The host is always signed, so the first vector's signature depends on this exact name.
const char kHost[] = "bucket-1250000000.kob.ap-test.kobcloud.example";

// Builds a bodiless request with a background context. A failed build records a non-fatal failure
// but still returns whatever value came back, so the case goes on running.
HttpRequest MakeRequest(const std::string& method, const std::string& url) {
  auto req = NewHttpRequest(Context::Background(), method, url, nullptr);
  EXPECT_TRUE(req.ok()) << req.err.message();
  return req.value;
}

// Splits "a=1&b=2" into its items.
std::map<std::string, std::string> AuthItems(const std::string& auth) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // Scans item by item and stops after the item with no '&' behind it. A trailing '&' gives one
  // more empty item. An item without '=' maps to itself as both key and value, because npos + 1
  // wraps to 0. A repeated key keeps its last value.
  while (pos <= auth.size()) {
    size_t amp = auth.find('&', pos);
    std::string item = auth.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = item.find('=');
    out[item.substr(0, eq)] = item.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

TEST(SignatureTest, MatchesIndependentlyComputedVectors) {
  {
    // User-Agent stays out of the header list. The list holds the lowercase names in sorted order,
    // and it includes host even though only the URL names the host.
    SCOPED_TRACE("put with two option headers and a user agent");
    HttpRequest req = MakeRequest("PUT", std::string("https://") + kHost + "/a/b.txt");
    req.header.Set("Content-Type", "text/plain");
    req.header.Set("Content-Length", "5");
    req.header.Set("User-Agent", "kob-sdk-v5/0.7.49");
    AddAuthorizationHeader("AKIDexample", "secretkey", "", &req, NewAuthTime(std::chrono::hours(1), kStart));
    EXPECT_EQ(req.header.Get("Authorization"),
              "q-sign-algorithm=sha1&q-ak=AKIDexample&q-sign-time=1700000000;1700003600&"
              "q-key-time=1700000000;1700003600&q-header-list=content-length;content-type;host&"
              "q-url-param-list=&q-signature=a4c4772f93d6e6f32273d8adebd8475233622740");
  }
  {
    // Names come out lowercased and sorted, the repeated metadata header is listed once per value,
    // X-Custom is not signed, and query names are lowercased. The port and the escaped path are
    // still covered by the pinned signature.
    SCOPED_TRACE("escaped path, query, metadata with two values, unsigned custom header, port");
    HttpRequest req =
        MakeRequest("PUT", std::string("https://") + kHost + ":8080/%2Fa%20b/c?partNumber=3&uploadId=U%2B1%2Fx");
    req.header.Add("X-Kob-Meta-Owner", "a/b c");
    req.header.Add("X-Kob-Meta-Tag", "b");
    req.header.Add("X-Kob-Meta-Tag", "A");
    req.header.Add("X-Custom", "no");
    AddAuthorizationHeader("AKIDexample", "secretkey", "", &req, NewAuthTime(std::chrono::hours(1), kStart));
    EXPECT_EQ(req.header.Get("Authorization"),
              "q-sign-algorithm=sha1&q-ak=AKIDexample&q-sign-time=1700000000;1700003600&"
              "q-key-time=1700000000;1700003600&q-header-list=host;x-kob-meta-owner;x-kob-meta-tag;x-kob-meta-tag&"
              "q-url-param-list=partnumber;uploadid&q-signature=5ff15d9717ff04bc31e6962e948c4967037d5679");
  }
}

TEST(SignatureTest, CanonicalStrings) {
  HttpRequest req = MakeRequest("PUT", "https://H/a/b.txt");
  req.header.Set("Content-Type", "text/plain");
  req.header.Set("Content-Length", "5");
  req.header.Set("User-Agent", "kob-sdk-v5/0.7.49");
  req.header.Set("Host", "H");
  FormattedPairs headers = genFormatHeaders(req.header);
  EXPECT_EQ(headers.formatted, "content-length=5&content-type=text%2Fplain&host=H");
  EXPECT_EQ(headers.names, (std::vector<std::string>{"content-length", "content-type", "host"}));
  FormattedPairs params = genFormatParameters(req.url.raw_query());
  EXPECT_EQ(params.formatted, "");
  EXPECT_TRUE(params.names.empty());
  // Layout: lowercase method, path, canonical parameters (empty here), canonical headers, each
  // followed by a newline.
  EXPECT_EQ(genFormatString(req.method, req.url, params.formatted, headers.formatted),
            "put\n/a/b.txt\n\ncontent-length=5&content-type=text%2Fplain&host=H\n");

  // Only names are lowercased; the value "U" keeps its case.
  FormattedPairs part = genFormatParameters("partNumber=3&uploadId=U");
  EXPECT_EQ(part.formatted, "partnumber=3&uploadid=U");
  EXPECT_EQ(part.names, (std::vector<std::string>{"partnumber", "uploadid"}));
}

TEST(SignatureTest, ParameterParsing) {
  struct Case {
    const char* query;
    const char* formatted;
    const char* names;
  } cases[] = {
      {"uploads", "uploads=", "uploads"},
      {"prefix=a+b&encoding-type=url", "encoding-type=url&prefix=a%20b", "encoding-type;prefix"},
      {"k=2&k=1", "k=1&k=2", "k;k"},
      {"bad=%zz&ok=1", "ok=1", "ok"},
      {"semi=a;b&ok=1", "ok=1", "ok"},
      {"&&x=1&", "x=1", "x"},
      {"Na%20me=V", "na%20me=V", "na%20me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    FormattedPairs p = genFormatParameters(c.query);
    EXPECT_EQ(p.formatted, c.formatted);
    std::string joined;
    // Joined with ';' so the result reads like the q-url-param-list item of the Authorization
    // value.
    for (const auto& n : p.names) joined += (joined.empty() ? "" : ";") + n;
    EXPECT_EQ(joined, c.names);
  }
}

TEST(SignatureTest, HeaderSelection) {
  struct Case {
    const char* name;
    bool is_signed;
    // clang-format off
  } cases[] = {
      {"host", true},          {"content-md5", true},    {"x-kob-meta-owner", true}, {"x-kob-anything", true},
      {"pic-operations", true}, {"user-agent", false},   {"authorization", false},   {"x-custom", false},
      {"x-kobmeta", false},     {"accept", false},       {"date", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSignHeader(c.name), c.is_signed);
  }
  // Pins the size of the signed-header list, so adding or removing a name fails here.
  EXPECT_EQ(SignedHeaderNames().size(), 26u);
}

// encodeURIComponent keeps !*'() raw while safeURLEncode escapes them; both use uppercase hex and
// turn '/' and '+' into escapes. The second argument to encodeURIComponent lists characters that
// stay raw, here '/'.
TEST(SignatureTest, Encoders) {
  struct Case {
    const char* in;
    const char* component;
    const char* safe;
  } cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"!*'()", "!*'()", "%21%2A%27%28%29"},
      {"/a b+c", "%2Fa%20b%2Bc", "%2Fa%20b%2Bc"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encodeURIComponent(c.in), c.component);
    EXPECT_EQ(safeURLEncode(c.in), c.safe);
  }
  EXPECT_EQ(encodeURIComponent("a/b c", "/"), "a/b%20c");
}

TEST(SignatureTest, WindowAndSessionToken) {
  HttpRequest plain = MakeRequest("GET", "https://H/k");
  HttpRequest with_token = plain;
  AuthTime t = NewAuthTime(std::chrono::hours(1), kStart);
  AddAuthorizationHeader("id", "key", "", &plain, t);
  AddAuthorizationHeader("id", "key", "tok", &with_token, t);
  EXPECT_EQ(with_token.header.Get("x-kob-security-token"), "tok");
  // The token is sent as its own header but does not change the signature.
  EXPECT_EQ(plain.header.Get("Authorization"), with_token.header.Get("Authorization"));
  auto items = AuthItems(plain.header.Get("Authorization"));
  EXPECT_EQ(items["q-sign-time"], "1700000000;1700003600");
  EXPECT_EQ(items["q-key-time"], items["q-sign-time"]);

  HttpRequest unsigned_req = MakeRequest("GET", "https://H/k");
  AddAuthorizationHeader("", "key", "tok", &unsigned_req, t);
  // An empty SecretID leaves the request unsigned; not even the token header is added.
  EXPECT_TRUE(unsigned_req.header.empty());
}

// Records what reaches the pool.
class RecordingTransport : public RoundTripper {
 public:
  // Records each request under the mutex, since the transport may call it from several threads,
  // and answers 200 with an empty body so callers see success.
  Result<std::shared_ptr<HttpResponse>> RoundTrip(const HttpRequest& req) override {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(req);
    auto resp = std::make_shared<HttpResponse>();
    resp->status_code = 200;
    resp->body = NewBytesReader("");
    return {resp, Error()};
  }
  std::mutex mu;
  std::vector<HttpRequest> seen;
};

// A leading or trailing space in either credential is refused before anything reaches the pool.
// The SecretID is checked first, which is why " id"/"key " reports the ID. A tab inside the key is
// not refused, so that request is sent.
TEST(AuthorizationTransportTest, RefusesSpacedCredentialsWithoutSending) {
  struct Case {
    const char* id;
    const char* key;
    const char* error;
    // clang-format off
  } cases[] = {
      {" id", "key", "SecretID is invalid"},
      {"id ", "key", "SecretID is invalid"},
      {" id", "key ", "SecretID is invalid"},
      {"id", "key ", "SecretKey is invalid"},
      {"id", " key", "SecretKey is invalid"},
      {"id", "k\tey", nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.key);
    auto inner = std::make_shared<RecordingTransport>();
    AuthorizationTransport t(c.id, c.key, "", inner);
    auto res = t.RoundTrip(MakeRequest("GET", "https://H/k"));
    if (c.error) {
      EXPECT_EQ(res.err.message(), c.error);
      EXPECT_TRUE(inner->seen.empty());
    } else {
      EXPECT_TRUE(res.ok());
      EXPECT_EQ(inner->seen.size(), 1u);
    }
  }
}

TEST(AuthorizationTransportTest, SignsACopyWithAFreshWindow) {
  auto inner = std::make_shared<RecordingTransport>();
  AuthorizationTransport t("id", "key", "", inner);
  HttpRequest req = MakeRequest("PUT", "https://H/k");
  req.header.Set("Content-Type", "text/plain");
  const Header before = req.header;
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(t.RoundTrip(req).ok());
  ASSERT_TRUE(t.RoundTrip(req).ok());
  // The caller's headers are unchanged after two sends, so signing works on a copy.
  EXPECT_EQ(req.header, before);
  ASSERT_EQ(inner->seen.size(), 2u);
  for (const auto& sent : inner->seen) {
    auto items = AuthItems(sent.header.Get("Authorization"));
    int64_t start = std::stoll(items["q-sign-time"]);
    int64_t end = std::stoll(items["q-sign-time"].substr(items["q-sign-time"].find(';') + 1));
    EXPECT_EQ(end - start, 3600);
    // Each send gets a new one-hour window that starts within 5 seconds of now, not a window
    // reused from construction.
    EXPECT_LE(std::abs(start - std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()), 5);
    // Content-Type is signed; the default User-Agent is not.
    EXPECT_EQ(items["q-header-list"], "content-type;host");
  }

  // A credential change applies to the next send: the new ID appears as q-ak and the token is
  // added as its own header.
  t.SetCredential("other", "key2", "tok");
  auto cred = t.GetCredential();
  EXPECT_EQ(cred.SecretID, "other");
  EXPECT_EQ(cred.SessionToken, "tok");
  ASSERT_TRUE(t.RoundTrip(req).ok());
  EXPECT_EQ(AuthItems(inner->seen.back().header.Get("Authorization"))["q-ak"], "other");
  EXPECT_EQ(inner->seen.back().header.Get("x-kob-security-token"), "tok");
}

}  // namespace
}  // namespace shiftpost::kob
