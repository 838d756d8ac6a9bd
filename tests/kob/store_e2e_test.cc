// The store client against the local object store, whose own signature
// check (written separately from the signing rules) must accept every
// request: puts with the CRC-64 check, the multipart calls with query
// options and XML bodies, HTTPS with a test certificate, and the store's
// refusals and faults through the retry rule.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "kob/auth.h"
#include "kob/client.h"
#include "kob/curl_transport.h"
#include "kob/digest.h"
#include "test_bodies.h"
#include "testing/local_store.h"

namespace shiftpost::kob {
namespace {

using shiftpost::testing::LocalStore;

using testing::CrcBody;

// Header options for puts: Content-Type and Content-Length go out only when set, and each entry of
// XKobMetaXXX goes out under its own name.
struct PutHeaders {
  std::string ContentType;
  int64_t ContentLength = 0;
  std::shared_ptr<Header> XKobMetaXXX;
  static const OptionFields<PutHeaders>& Fields() {
    static const auto* f = new OptionFields<PutHeaders>{
        {"ContentType", &PutHeaders::ContentType, {HeaderWire("Content-Type", kOmitEmpty)}},
        {"ContentLength", &PutHeaders::ContentLength, {HeaderWire("Content-Length", kOmitEmpty)}},
        {"XKobMetaXXX", &PutHeaders::XKobMetaXXX, {HeaderWire()}},
    };
    return *f;
  }
};

// Query options for the list calls, each sent only when set, so ListOpts{.Prefix = "/a b"} adds
// the prefix alone.
struct ListOpts {
  std::string EncodingType;
  int MaxParts = 0;
  std::string Prefix;
  static const OptionFields<ListOpts>& Fields() {
    static const auto* f = new OptionFields<ListOpts>{
        {"EncodingType", &ListOpts::EncodingType, {QueryWire("encoding-type", kOmitEmpty)}},
        {"MaxParts", &ListOpts::MaxParts, {QueryWire("max-parts", kOmitEmpty)}},
        {"Prefix", &ListOpts::Prefix, {QueryWire("prefix", kOmitEmpty)}},
    };
    return *f;
  }
};

// Keeps the raw reply body. Element returns the text of the first <name>...</name> that holds no
// nested tag, or the empty string when none matches.
class Document : public XmlUnmarshaler {
 public:
  Error UnmarshalXML(std::string_view doc) override {
    text = std::string(doc);
    return Error();
  }
  std::string Element(const std::string& name) const {
    std::string v;
    RE2::PartialMatch(text, "<" + name + ">([^<]*)</" + name + ">", &v);
    return v;
  }
  std::string text;
};

// A fixed XML body that MarshalXML returns as given.
class XmlText : public XmlMarshaler {
 public:
  explicit XmlText(std::string t) : t_(std::move(t)) {}
  Result<std::string> MarshalXML() const override { return {t_, Error()}; }

 private:
  std::string t_;
};

// A client for the local store whose transport signs with the test secret id and the given key, so
// a wrong key still produces a signed request, which the store then refuses. pool is handed to the
// signing transport, as the HTTPS test does with its trusting transport.
std::unique_ptr<Client> SignedClient(const LocalStore& store,
                                     const std::string& key = shiftpost::testing::kStoreSecretKey,
                                     std::shared_ptr<RoundTripper> pool = nullptr) {
  kob::BaseURL b;
  b.BucketURL = Url::Parse(store.endpoint()).value;
  auto auth = std::make_shared<AuthorizationTransport>(shiftpost::testing::kStoreSecretId, key, "", std::move(pool));
  return Client::NewClient(&b, std::make_shared<HttpClient>(auth, std::chrono::seconds(100)));
}

// A call to the client's bucket URL; query strings travel inside uri.
CallSpec Spec(const Client& c, const std::string& uri, const std::string& method) {
  CallSpec s;
  s.targetURL = *c.BaseURL.BucketURL;
  s.uri = uri;
  s.method = method;
  return s;
}

// The store logs every request it saw, with whether its own signature check passed. There must be
// exactly count entries, and every one must have passed.
void ExpectAllSigned(LocalStore& store, size_t count) {
  auto log = store.Requests();
  ASSERT_TRUE(log.is_array());
  EXPECT_EQ(log.size(), count);
  for (const auto& entry : log) {
    EXPECT_TRUE(entry["auth_ok"].get<bool>()) << entry.dump();
  }
}

TEST(StoreEndToEndTest, PutAndMultipartCallsAreAccepted) {
  LocalStore store;
  auto c = SignedClient(store);
  // The key holds a space, a slash, a plus and non-ASCII bytes. The uri carries it escaped by
  // encodeURIComponent, and the store must list it unescaped.
  const std::string key = "/a b/c+d\xc3\xa9";
  const std::string uri = "/" + encodeURIComponent(key);
  const std::string data(300000, 'q');
  const Context ctx = Context::Background();

  CallSpec put = Spec(*c, uri, "PUT");
  // CrcBody gives a body that the client checks by CRC-64 against the store's reply.
  put.body = std::shared_ptr<Reader>(std::make_shared<CrcBody>(data));
  PutHeaders ph{.ContentType = "application/octet-stream", .ContentLength = static_cast<int64_t>(data.size())};
  ph.XKobMetaXXX = std::make_shared<Header>();
  ph.XKobMetaXXX->Add("X-Kob-Meta-Owner", "a/b c");
  ph.XKobMetaXXX->Add("X-Kob-Meta-Owner", "Z");
  put.headerOptions = OptionsOf(ph);
  // send makes a single attempt; the ETag is the quoted hex MD5 of the data.
  CallResult r = c->send(ctx, put);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.value->header().Get("ETag"), "\"" + HexEncode(calMD5Digest(data)) + "\"");

  Document init;
  CallSpec start = Spec(*c, uri + "?uploads", "POST");
  start.result = &init;
  // A POST with ?uploads starts a multipart upload; the UploadId in its reply names the upload in
  // the calls that follow.
  r = c->doRetry(ctx, start);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  const std::string upload_id = init.Element("UploadId");
  ASSERT_FALSE(upload_id.empty()) << init.text;

  // The upload id is escaped because it is placed into the query string by hand.
  CallSpec part = Spec(*c, uri + "?partNumber=1&uploadId=" + encodeURIComponent(upload_id), "PUT");
  part.body = std::shared_ptr<Reader>(std::make_shared<CrcBody>("part-one"));
  r = c->send(ctx, part);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  const std::string etag = r.value->header().Get("ETag");

  Document parts;
  CallSpec list = Spec(*c, uri + "?uploadId=" + encodeURIComponent(upload_id), "GET");
  // The options are added to a uri that already carries uploadId.
  list.queryOptions = OptionsOf(ListOpts{.EncodingType = "url", .MaxParts = 1000});
  list.result = &parts;
  ASSERT_TRUE(c->doRetry(ctx, list).err.ok());
  EXPECT_EQ(parts.Element("PartNumber"), "1");

  Document uploads;
  CallSpec listing = Spec(*c, "/?uploads", "GET");
  // "/a b" is the start of the unescaped key, so the one open upload is listed.
  listing.queryOptions = OptionsOf(ListOpts{.Prefix = "/a b"});
  listing.result = &uploads;
  ASSERT_TRUE(c->doRetry(ctx, listing).err.ok());
  EXPECT_EQ(uploads.Element("UploadId"), upload_id);

  Document done;
  CallSpec complete = Spec(*c, uri + "?uploadId=" + encodeURIComponent(upload_id), "POST");
  // The completion body names the one part by its number and by the ETag its put returned.
  complete.body = std::shared_ptr<const XmlMarshaler>(
      std::make_shared<XmlText>("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + etag +
                                "</ETag></Part></CompleteMultipartUpload>"));
  complete.result = &done;
  r = c->doRetry(ctx, complete);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_FALSE(done.Element("ETag").empty()) << done.text;

  // There are six requests in all: the put, the start, the part, two lists and the completion,
  // each accepted by the store's signature check.
  ExpectAllSigned(store, 6);
  auto objects = store.Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["key"], key);
  // The completed object's CRC-64 is that of its sole part's 8 bytes, computed from a starting
  // value of 0.
  EXPECT_EQ(objects[0]["crc64"], std::to_string(Crc64::Update(0, "part-one", 8)));
}

TEST(StoreEndToEndTest, HttpsWithATestCertificate) {
  LocalStore store({.https = true});
  TransportSettings trusting;
  // The transport trusts the store's test CA file, so the TLS handshake succeeds.
  trusting.ca_file = store.ca_file();
  auto c = SignedClient(store, shiftpost::testing::kStoreSecretKey, std::make_shared<CurlTransport>(trusting));
  CallSpec put = Spec(*c, "/tls-object", "PUT");
  put.body = std::shared_ptr<Reader>(std::make_shared<CrcBody>("secret bytes"));
  // 12 is the length of "secret bytes".
  put.headerOptions = OptionsOf(PutHeaders{.ContentLength = 12});
  CallResult r = c->send(Context::Background(), put);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  ExpectAllSigned(store, 1);

  // The system's trust store does not know the test certificate: no reply.
  auto untrusting = SignedClient(store);
  // No reply comes back, and the error starts with the capitalised method and the quoted URL. The
  // store's log still holds only the first put.
  CallResult refused = untrusting->send(Context::Background(), Spec(*untrusting, "/tls-object", "PUT"));
  EXPECT_EQ(refused.value, nullptr);
  EXPECT_EQ(refused.err.message().rfind("Put \"" + store.endpoint() + "/tls-object\": ", 0), 0u)
      << refused.err.message();
  EXPECT_EQ(store.Requests().size(), 1u);
}

TEST(StoreEndToEndTest, RefusalsAndFaults) {
  LocalStore store;
  auto c = SignedClient(store);
  const Context ctx = Context::Background();
  {
    SCOPED_TRACE("wrong secret key");
    auto wrong = SignedClient(store, "not-the-key");
    // A wrong key is refused with 403 SignatureDoesNotMatch. A 4xx is not retried, so the store
    // logs one request, and the refusal still carries a request id.
    CallResult r = wrong->doRetry(ctx, Spec(*wrong, "/?uploads", "GET"));
    const ErrorResponse* er = r.err.As<ErrorResponse>();
    ASSERT_NE(er, nullptr) << r.err.message();
    EXPECT_EQ(er->Code, "SignatureDoesNotMatch");
    EXPECT_EQ(r.value->StatusCode(), 403);
    EXPECT_FALSE(er->RequestID.empty());
    EXPECT_EQ(store.Requests().size(), 1u);
  }
  // Reset clears the store's log and faults between sections.
  store.Reset();
  {
    SCOPED_TRACE("503 three times");
    // Each GET is answered 503 three times. All three attempts are signed, and the last refusal's
    // message includes the request id from its reply header.
    store.SetFaults(nlohmann::json::parse(R"([{"method":"GET","action":"status","status":503,"times":3}])"));
    CallResult r = c->doRetry(ctx, Spec(*c, "/?uploads", "GET"));
    const ErrorResponse* er = r.err.As<ErrorResponse>();
    ASSERT_NE(er, nullptr) << r.err.message();
    EXPECT_EQ(er->Code, "ServiceUnavailable");
    EXPECT_NE(r.err.message().find(", RequestId: " + r.value->header().Get("X-Kob-Request-Id") + ","),
              std::string::npos);
    ExpectAllSigned(store, 3);
  }
  store.Reset();
  {
    SCOPED_TRACE("every connection dropped");
    // Every POST is dropped, so no reply arrives, and each of the three attempts leaves an error
    // in the RetryError.
    store.SetFaults(nlohmann::json::parse(R"([{"method":"POST","action":"drop"}])"));
    CallSpec s = Spec(*c, "/k?uploads", "POST");
    CallResult r = c->doRetry(ctx, s);
    EXPECT_EQ(r.value, nullptr);
    const RetryError* re = r.err.As<RetryError>();
    ASSERT_NE(re, nullptr) << r.err.message();
    EXPECT_EQ(re->Errs.size(), 3u);
    // A request that dies on a reused keep-alive connection before any
    // answer is sent once more on a fresh one by the transport, so the store
    // may count more arrivals than the client counts attempts.
    EXPECT_GE(store.Requests().size(), 3u);
  }
  store.Reset();
  {
    SCOPED_TRACE("put answered without its CRC-64");
    // The put's reply lacks x-kob-hash-crc64ecma. The client fails to parse the empty value,
    // compares its own checksum with 0, and returns the reply together with the verification
    // error.
    store.SetFaults(nlohmann::json::parse(R"([{"method":"PUT","action":"no_crc","times":1}])"));
    CallSpec s = Spec(*c, "/k", "PUT");
    s.body = std::shared_ptr<Reader>(std::make_shared<CrcBody>("123456789"));
    s.headerOptions = OptionsOf(PutHeaders{.ContentLength = 9});
    CallResult r = c->send(ctx, s);
    ASSERT_NE(r.value, nullptr);
    EXPECT_EQ(r.err.message().rfind("verification failed, want:11051210869376104954, return:0, "
                                    "x-kob-hash-crc64ecma:, err:parsing \"\": invalid syntax, header:map[",
                                    0),
              0u)
        << r.err.message();
  }
}

}  // namespace
}  // namespace shiftpost::kob
