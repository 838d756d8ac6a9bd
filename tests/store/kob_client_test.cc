// The store client wrapper: where the bucket is reached, what refuses to
// make a client, and what an upload sends and answers, against the local
// object store.
#include "store/kob_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kob/domains.h"
#include "kob/errors.h"
#include "testing/files.h"
#include "testing/local_store.h"

namespace shiftpost::store {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::HeaderValues;
using testing::kStoreBucket;
using testing::kStoreSecretId;
using testing::kStoreSecretKey;
using testing::LocalStore;
using testing::TempDir;

const char kKey[] = "/os-migration/upgrade-logs/u/10.0.0.1/a.log";
const char kUploadType[] = "application/octet-stream";

// Fills in the local store's test account and bucket; an empty `endpoint` makes the client form
// the bucket URL from bucket, region and domains. Region and Internal keep KobConfig's defaults,
// and the cases that want a public URL clear Internal themselves. ConfigPath is fixed so that
// messages naming the settings file can be matched word for word.
KobConfig ConfigFor(const std::string& endpoint) {
  KobConfig c;
  c.BucketName = kStoreBucket;
  c.SecretId = kStoreSecretId;
  c.SecretKey = kStoreSecretKey;
  c.Endpoint = endpoint;
  c.ConfigPath = "/etc/shiftpost/kob.yaml";
  return c;
}

// Success maps to "", so a case table can use "" for "no error" and compare with EXPECT_EQ.
std::string MessageOf(const Error& err) { return err.ok() ? "" : err.message(); }

TEST(NewBucketURLTest, FormsThePublicURLOrRefusesTheName) {
  // The expected URLs below use the default domains; setting them first keeps this test
  // independent of a test that set others.
  kob::SetDomains(kob::kDefaultPublicDomain, kob::kDefaultStoreDomain);
  struct Case {
    std::string bucket, region;
    bool secure;
    std::string url;    // "" when no URL is expected
    std::string error;  // "" for success
  } cases[] = {
      {"logs-1250000000", "region-1", true, "https://logs-1250000000.kob.region-1.kobcloud.example", ""},
      {"logs-1250000000", "region-1", false, "http://logs-1250000000.kob.region-1.kobcloud.example", ""},
      // Only a hyphen is asked for; the id's form is the store client's
      // business later.
      {"a-b", "x", true, "https://a-b.kob.x.kobcloud.example", ""},
      {"logs-1250000000", "", true, "", "region[] is invalid"},
      {"", "region-1", true, "", "bucketName[] is invalid"},
      {"nohyphen", "region-1", true, "", "bucketName[nohyphen] is invalid"},
      // The region is checked first.
      {"nohyphen", "", true, "", "region[] is invalid"},
      // Text that does not parse: neither a URL nor an error.
      {"bad bucket-1", "region-1", true, "", ""},
      {"bad%zz-1", "region-1", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket + " / " + c.region);
    // Three outcomes: a URL, an error, or neither. For example, "bad bucket-1" has its hyphen and
    // a region, so no check refuses it, but the space keeps the URL from parsing, which yields no
    // value and no error.
    Result<std::optional<kob::Url>> r = NewBucketURL(c.bucket, c.region, c.secure);
    EXPECT_EQ(MessageOf(r.err), c.error);
    // The assertion guards the dereference below.
    ASSERT_EQ(r.value.has_value(), !c.url.empty());
    if (r.value) {
      EXPECT_EQ(r.value->String(), c.url);
    }
  }
}

TEST(NewKobClientTest, PicksTheEndpointFromTheSettings) {
  // Region set but Internal left at its default, which the expected URL shows to be the internal
  // endpoint under the default store domain.
  KobConfig internal = ConfigFor("");
  internal.Region = "north-1";
  KobConfig public_endpoint = internal;
  public_endpoint.Internal = false;
  KobConfig own_domains = public_endpoint;
  own_domains.PublicDomain = "cloud.test";
  own_domains.StoreDomain = "store.test";
  KobConfig own_internal = own_domains;
  own_internal.Internal = true;
  // An endpoint wins over bucket, region and domains, and is not checked
  // against them.
  KobConfig endpoint = ConfigFor("http://127.0.0.1:9/base");
  // An empty region would otherwise fail with "region[] is invalid"; here it shows that an
  // endpoint is not checked against region or bucket.
  endpoint.Region = "";
  endpoint.Internal = false;
  struct Case {
    const char* name;
    KobConfig config;
    std::string url;
  } cases[] = {
      {"internal", internal, "https://upgrade-logs-1250000000.kob-internal.north-1.kobstore.example"},
      {"public", public_endpoint, "https://upgrade-logs-1250000000.kob.north-1.kobcloud.example"},
      {"public, own domain", own_domains, "https://upgrade-logs-1250000000.kob.north-1.cloud.test"},
      {"internal, own domain", own_internal, "https://upgrade-logs-1250000000.kob-internal.north-1.store.test"},
      {"endpoint", endpoint, "http://127.0.0.1:9/base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<KobClient>> r = NewKobClient(c.config);
    ASSERT_TRUE(r.ok()) << r.err.message();
    const kob::Client* client = r.value->client();
    ASSERT_TRUE(client->BaseURL.BucketURL.has_value());
    EXPECT_EQ(client->BaseURL.BucketURL->String(), c.url);
    EXPECT_FALSE(client->BaseURL.BatchURL.has_value());
    // Timeout, retry count and no host switching are the same whichever way the endpoint was
    // chosen.
    EXPECT_EQ(client->client->timeout(), std::chrono::seconds(100));
    EXPECT_EQ(client->Conf.RetryOpt.Count, 3);
    EXPECT_FALSE(client->Conf.RetryOpt.AutoSwitchHost);
  }
  // The own-domain cases may leave other domains set process-wide; restoring the defaults keeps
  // later tests' expected URLs valid.
  kob::SetDomains(kob::kDefaultPublicDomain, kob::kDefaultStoreDomain);
}

TEST(NewKobClientTest, RefusesSettingsItCannotUse) {
  KobConfig no_secret = ConfigFor("");
  no_secret.SecretKey = "";
  // Nothing but the path is set, so the message lists all three missing settings in one go, in
  // this order.
  KobConfig nothing;
  nothing.ConfigPath = "/etc/shiftpost/kob.yaml";
  KobConfig empty_region = ConfigFor("");
  empty_region.Internal = false;
  empty_region.Region = "";
  KobConfig no_hyphen = ConfigFor("");
  no_hyphen.Internal = false;
  no_hyphen.BucketName = "logs";
  KobConfig relative_endpoint = ConfigFor("127.0.0.1:8080");
  KobConfig ftp_endpoint = ConfigFor("ftp://127.0.0.1/");
  // The CA file is read when the client is made, so the missing file fails construction before
  // port 1 is ever contacted.
  KobConfig no_ca = ConfigFor("https://127.0.0.1:1");
  no_ca.CaFile = "/nonexistent/ca.pem";
  // Plain http to a host that is neither loopback nor allowed is refused, and the message names
  // the endpoint and the three ways out.
  KobConfig clear_text = ConfigFor("http://store.example.net:8080");
  KobConfig clear_text_ip = ConfigFor("http://10.0.0.1");
  struct Case {
    const char* name;
    KobConfig config;
    std::string error;
  } cases[] = {
      {"no secret key", no_secret,
       "kob settings incomplete: missing secret_key; set them in the settings file "
       "/etc/shiftpost/kob.yaml (not found; SHIFTPOST_KOB_CONFIG names another) or in the "
       "environment variables SHIFTPOST_KOB_SECRET_KEY"},
      {"nothing", nothing, "missing bucket_name, secret_id, secret_key;"},
      {"empty region", empty_region, "region[] is invalid"},
      {"no hyphen", no_hyphen, "bucketName[logs] is invalid"},
      {"endpoint without scheme", relative_endpoint, "invalid kob setting endpoint"},
      {"ftp endpoint", ftp_endpoint, "must be an http or https URL with a host"},
      {"missing ca file", no_ca, "invalid kob setting ca_file: open /nonexistent/ca.pem"},
      {"http to another host", clear_text,
       "invalid kob setting endpoint \"http://store.example.net:8080\": http sends signatures and data in clear; "
       "use https, a loopback host, or allow_insecure_http: true"},
      {"http to an address that is not loopback", clear_text_ip, "http sends signatures and data in clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<KobClient>> r = NewKobClient(c.config);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_THAT(MessageOf(r.err), HasSubstr(c.error));
    // No failure message may carry the secret key; the key's odd text makes a plain substring
    // search enough.
    EXPECT_THAT(MessageOf(r.err), Not(HasSubstr(kStoreSecretKey)));
  }
}

// Plain http is for this machine, or for a deployment that says so.
TEST(NewKobClientTest, HttpEndpointsOnLoopbackOrWhenAllowed) {
  // Loopback covers any 127.x.y.z address, [::1] and the name localhost, all accepted without the
  // allowance; other hosts need AllowInsecureHttp, and https never does.
  struct Case {
    std::string endpoint;
    bool allow;
    // clang-format off
  } cases[] = {
      {"http://127.0.0.1:9", false},   {"http://127.9.8.7", false},
      {"http://[::1]:9/base", false},  {"http://localhost:9", false},
      {"http://store.example.net", true}, {"http://10.0.0.1:9", true},
      {"https://store.example.net", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    KobConfig config = ConfigFor(c.endpoint);
    config.AllowInsecureHttp = c.allow;
    Result<std::unique_ptr<KobClient>> r = NewKobClient(config);
    ASSERT_TRUE(r.ok()) << r.err.message();
    // The endpoint is used exactly as given, path included.
    EXPECT_EQ(r.value->client()->BaseURL.BucketURL->String(), c.endpoint);
  }
}

// A bucket name that the store client cannot address is no reason to fail
// construction; each upload then fails before sending anything, so no
// reply is named.
TEST(KobClientUploadTest, UnaddressableBucketFailsEveryUploadWithoutAReply) {
  TempDir dir;
  testing::WriteFile(dir / "a.log", "x");
  KobConfig bad_internal = ConfigFor("");
  bad_internal.BucketName = "Bad_Bucket";
  KobConfig no_digits = ConfigFor("");
  no_digits.BucketName = "logs-abc";
  KobConfig unparsable_public = ConfigFor("");
  unparsable_public.Internal = false;
  // With Internal false this name gets neither URL nor error from NewBucketURL, and construction
  // still succeeds.
  unparsable_public.BucketName = "bad bucket-1";
  for (const KobConfig& config : {bad_internal, no_digits, unparsable_public}) {
    SCOPED_TRACE(config.BucketName);
    Result<std::unique_ptr<KobClient>> client = NewKobClient(config);
    ASSERT_TRUE(client.ok()) << client.err.message();
    Result<std::string> r = client.value->Upload(kKey, dir / "a.log", kUploadType);
    // "<nil>" in place of a reply marks that nothing reached the store.
    EXPECT_EQ(r.value, "");
    EXPECT_THAT(MessageOf(r.err), StartsWith("kob update rsp: <nil>, err: "));
    EXPECT_THAT(MessageOf(r.err), EndsWith("invalid bucket format, please check your kob.BaseURL"));
  }
}

// Through the store: the key answered, the Content-Type sent (on the one
// put, or on the start of a multipart upload), the bytes stored.
TEST(KobClientUploadTest, StoresTheFileWithTheGivenContentType) {
  LocalStore store;
  TempDir dir;
  struct Case {
    const char* name;
    size_t size;
    std::string content_type;
    std::string first_request;  // the request that carries the object's headers
  } cases[] = {
      {"small, typed", 5, kUploadType, "PUT"},
      {"small, untyped", 5, "", "PUT"},
      {"multipart, typed", (17 << 20) + 3, kUploadType, "POST"},
      {"multipart, untyped", (17 << 20) + 3, "", "POST"},
  };
  Result<std::unique_ptr<KobClient>> client = NewKobClient(ConfigFor(store.endpoint()));
  ASSERT_TRUE(client.ok()) << client.err.message();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = "/os-migration/upgrade-logs/u/10.0.0.1/file-" + std::to_string(++n) + ".log";
    std::string content(c.size, 'a');
    // Every 4096th byte becomes a digit, so byte 8192 is '2'; parts stored out of order or twice
    // change the content read back.
    for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('0' + (i / 4096) % 10);
    testing::WriteFile(dir / "f", content);
    // The log grows across cases, so only entries from this index on belong to this upload.
    size_t before = store.Requests().size();

    Result<std::string> r = client.value->Upload(key, dir / "f", c.content_type);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, key);

    nlohmann::json log = store.Requests();
    ASSERT_GT(log.size(), before);
    const nlohmann::json& first = log[before];
    EXPECT_EQ(first.at("method"), c.first_request);
    std::vector<std::string> want_type;
    // An empty content type must send no Content-Type header at all, not a default one.
    if (!c.content_type.empty()) want_type.push_back(c.content_type);
    EXPECT_EQ(HeaderValues(first, "content-type"), want_type);
    // Every request of the upload, each part included, must pass the store's signature check.
    for (size_t i = before; i < log.size(); ++i) EXPECT_TRUE(log[i].at("auth_ok").get<bool>());
    store.SaveObject(key, dir / "back");
    EXPECT_TRUE(testing::ReadFile(dir / "back") == content);
  }
}

TEST(KobClientUploadTest, FailureNamesTheLastReplyOrNone) {
  LocalStore store;
  TempDir dir;
  testing::WriteFile(dir / "a.log", "payload");
  // Every PUT is answered with 403, so the refusal case gets a real reply, while the other two
  // cases fail before any PUT is answered.
  store.SetFaults(nlohmann::json::parse(R"([{"method": "PUT", "action": "status", "status": 403}])"));
  struct Case {
    const char* name;
    std::string endpoint;
    std::string path;
    // The reply is printed like a Go "%+v" of a pointer, so a real reply shows an address and no
    // reply shows <nil>.
    std::string response;  // regular expression for the "%+v" of the reply
  } cases[] = {
      {"store refusal", store.endpoint(), dir / "a.log", "&\\{Response:0x[0-9a-f]+\\}"},
      {"nothing listening", "http://127.0.0.1:1", dir / "a.log", "<nil>"},
      {"missing local file", store.endpoint(), dir / "missing.log", "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<KobClient>> client = NewKobClient(ConfigFor(c.endpoint));
    ASSERT_TRUE(client.ok()) << client.err.message();
    Result<std::string> r = client.value->Upload(kKey, c.path, kUploadType);
    EXPECT_EQ(r.value, "");
    std::string text = MessageOf(r.err);
    EXPECT_THAT(text, MatchesRegex("kob update rsp: " + c.response + ", err: .+"));
    EXPECT_THAT(text, Not(HasSubstr(kStoreSecretKey)));
    // The engine's error stays inside for callers that take it apart.
    EXPECT_NE(r.err.cause().message(), "");
    // The wrapper's text ends with the cause's message, so the two can be matched against each
    // other.
    EXPECT_THAT(text, EndsWith(r.err.cause().message()));
  }
  const kob::ErrorResponse* refusal = nullptr;
  {
    Result<std::unique_ptr<KobClient>> client = NewKobClient(ConfigFor(store.endpoint()));
    Result<std::string> r = client.value->Upload(kKey, dir / "a.log", kUploadType);
    // As finds the store's error response inside the error, carrying the 403 that the fault rule
    // set.
    refusal = r.err.As<kob::ErrorResponse>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->Response->status_code, 403);
  }
  // With every PUT refused, nothing was stored.
  EXPECT_TRUE(store.Objects().empty());
}

// The settings' CA file is what lets a client trust a store whose
// certificate no system authority signed.
TEST(KobClientUploadTest, TrustsTheSettingsCAFile) {
  // The HTTPS store's certificate is its own CA, so no system authority vouches for it.
  LocalStore store({.https = true});
  TempDir dir;
  testing::WriteFile(dir / "a.log", "over tls");
  KobConfig trusted = ConfigFor(store.endpoint());
  trusted.CaFile = store.ca_file();
  Result<std::unique_ptr<KobClient>> client = NewKobClient(trusted);
  ASSERT_TRUE(client.ok()) << client.err.message();
  Result<std::string> r = client.value->Upload(kKey, dir / "a.log", kUploadType);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, kKey);

  // Without CaFile the TLS handshake fails, so the upload gets no reply and stores nothing.
  Result<std::unique_ptr<KobClient>> untrusting = NewKobClient(ConfigFor(store.endpoint()));
  ASSERT_TRUE(untrusting.ok());
  r = untrusting.value->Upload("/other", dir / "a.log", kUploadType);
  EXPECT_THAT(MessageOf(r.err), StartsWith("kob update rsp: <nil>, err: "));
  // Only the trusted client's upload arrived.
  nlohmann::json objects = store.Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("key"), kKey);
}

}  // namespace
}  // namespace shiftpost::store
