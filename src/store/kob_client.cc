#include "store/kob_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "common/quote.h"
#include "kob/auth.h"
#include "kob/curl_transport.h"
#include "kob/dial.h"
#include "kob/domains.h"
#include "kob/http.h"
#include "kob/object_part.h"
#include "kob/object_put.h"
#include "kob/upload.h"

namespace shiftpost::store {
namespace {

// Fills the "{{.Field}}" actions of a text template. Values go in as they
// are, unescaped: a bucket name that makes the text unparsable shows up
// when the text is parsed as a URL, not here.
Result<std::string> ExecuteTemplate(const char* name, const std::string& text,
                                    const std::map<std::string, std::string>& fields) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) {
      return Error::Format("template: {}: unclosed action", name);
    }
    out.append(text, pos, open - pos);
    std::string action = text.substr(open + 2, close - open - 2);
    auto field = action.size() > 1 && action[0] == '.' ? fields.find(action.substr(1)) : fields.end();
    if (field == fields.end()) {
      return Error::Format("template: {}: can't evaluate {}", name, action);
    }
    out += field->second;
    pos = close + 2;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Makes the settings' domains (empty: the build-time ones) the domains of
// every host pattern, before any request is formed.
void ApplyDomains(const KobConfig& config) {
  std::string public_domain = config.PublicDomain.empty() ? kob::kDefaultPublicDomain : config.PublicDomain;
  std::string store_domain = config.StoreDomain.empty() ? kob::kDefaultStoreDomain : config.StoreDomain;
  if (public_domain != kob::PublicDomain() || store_domain != kob::StoreDomain()) {
    kob::SetDomains(public_domain, store_domain);
  }
}

// True for a host that names this machine's loopback: "localhost" and the
// addresses 127.0.0.0/8 and ::1.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Result<std::optional<kob::Url>> ConfiguredEndpoint(const std::string& endpoint, bool allow_insecure_http) {
  Result<kob::Url> url = kob::Url::Parse(endpoint);
  if (!url.ok()) {
    return {std::nullopt, Error::Wrap(fmt::format("invalid kob setting endpoint: {}", url.err), url.err)};
  }
  const std::string& scheme = url.value.scheme();
  if ((scheme != "http" && scheme != "https") || url.value.host().empty()) {
    return {std::nullopt, Error::Format("invalid kob setting endpoint {}: must be an http or https URL with a host",
                                        Quote(endpoint))};
  }
  // Over plain http the signatures, the access key id and the data travel
  // in clear; that is only sound on this machine, or when the deployment
  // says so.
  if (scheme == "http" && !allow_insecure_http && !IsLoopbackHost(url.value.Hostname())) {
    return {std::nullopt, Error::Format("invalid kob setting endpoint {}: http sends signatures and data in clear; use "
                                        "https, a loopback host, or allow_insecure_http: true",
                                        Quote(endpoint))};
  }
  return std::move(url.value);
}

// The endpoint every request of the client goes to.
Result<std::optional<kob::Url>> BucketURLFor(const KobConfig& config) {
  if (!config.Endpoint.empty()) return ConfiguredEndpoint(config.Endpoint, config.AllowInsecureHttp);
  if (!config.Internal) return NewBucketURL(config.BucketName, config.Region, true);
  Result<kob::Url> url =
      kob::Url::Parse("https://" + config.BucketName + ".kob-internal." + config.Region + "." + kob::StoreDomain());
  if (!url.ok()) return {std::nullopt, url.err};
  return std::move(url.value);
}

// The two connection pools of a client, trusting `ca_file` as well: the
// internal endpoint's hosts keep their scattered dialing, every other host
// gets a pool with the default settings.
class CaFileTransport : public kob::RoundTripper {
 public:
  explicit CaFileTransport(const std::string& ca_file) {
    kob::TransportSettings internal = kob::InternalEndpointSettings(kob::DNSScatterDialContextFunc);
    internal.ca_file = ca_file;
    internal_ = std::make_shared<kob::CurlTransport>(std::move(internal));
    kob::TransportSettings other;
    other.ca_file = ca_file;
    other_ = std::make_shared<kob::CurlTransport>(std::move(other));
  }

  Result<std::shared_ptr<kob::HttpResponse>> RoundTrip(const kob::HttpRequest& req) override {
    bool internal = RE2::PartialMatch(req.url.Hostname(), *kob::CurrentHostPatterns()->internalHostPattern);
    return (internal ? internal_ : other_)->RoundTrip(req);
  }

 private:
  std::shared_ptr<kob::RoundTripper> internal_;
  std::shared_ptr<kob::RoundTripper> other_;
};

// A CA file that cannot be read would only show as a TLS failure of every
// request; say so before anything is sent.
Error CheckCaFile(const std::string& ca_file) {
  int fd = open(ca_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = Error::FromErrno("open", ca_file, errno);
    return Error::Wrap(fmt::format("invalid kob setting ca_file: {}", err), err);
  }
  close(fd);
  return Error();
}

}  // namespace

Result<std::optional<kob::Url>> NewBucketURL(const std::string& bucket_name, const std::string& region, bool secure) {
  if (region.empty()) return {std::nullopt, Error::Format("region[{}] is invalid", region)};
  if (bucket_name.find('-') == std::string::npos) {
    return {std::nullopt, Error::Format("bucketName[{}] is invalid", bucket_name)};
  }
  Result<std::string> text =
      ExecuteTemplate(kBucketURLFormatName, "{{.Schema}}://{{.BucketName}}.kob.{{.Region}}." + kob::PublicDomain(),
                      {{"Schema", secure ? "https" : "http"}, {"BucketName", bucket_name}, {"Region", region}});
  if (!text.ok()) return {std::nullopt, text.err};
  Result<kob::Url> url = kob::Url::Parse(text.value);
  if (!url.ok()) return std::nullopt;
  return std::move(url.value);
}

Result<std::optional<kob::Url>> KobBucketURL(const KobConfig& config) {
  ApplyDomains(config);
  return BucketURLFor(config);
}

Result<std::unique_ptr<KobClient>> NewKobClient(const KobConfig& config) {
  if (Error err = CheckKobConfig(config); !err.ok()) return err;
  if (!config.CaFile.empty()) {
    if (Error err = CheckCaFile(config.CaFile); !err.ok()) return err;
  }
  ApplyDomains(config);
  Result<std::optional<kob::Url>> bucket_url = BucketURLFor(config);
  if (!bucket_url.ok()) return bucket_url.err;

  // Without a CA file the signing transport picks the process-wide pools
  // itself; with one, the client gets pools of its own that trust it.
  std::shared_ptr<kob::RoundTripper> inner;
  if (!config.CaFile.empty()) inner = std::make_shared<CaFileTransport>(config.CaFile);
  auto transport = std::make_shared<kob::AuthorizationTransport>(config.SecretId, config.SecretKey, "", inner);
  auto http = std::make_shared<kob::HttpClient>(transport, kKobHttpTimeout);

  kob::BaseURL endpoints;
  endpoints.BucketURL = std::move(bucket_url.value);
  std::unique_ptr<kob::Client> client = kob::Client::NewClient(&endpoints, http);
  return std::unique_ptr<KobClient>(new KobClient(config, std::move(client)));
}

namespace {

kob::FileUploadOptions UploadOptions(const std::string& content_type, std::shared_ptr<kob::ProgressListener> listener) {
  kob::FileUploadOptions opt;
  if (!content_type.empty() || listener) {
    opt.InitOptions = std::make_shared<kob::InitiateMultipartUploadOptions>();
    opt.InitOptions->ObjectPutHeaderOptions = std::make_shared<kob::ObjectPutHeaderOptions>();
    opt.InitOptions->ObjectPutHeaderOptions->ContentType = content_type;
    opt.InitOptions->ObjectPutHeaderOptions->Listener = std::move(listener);
  }
  return opt;
}

Result<std::string> UploadAnswer(const kob::UploadOutcome& out) {
  if (!out.err.ok()) {
    return Error::Wrap(fmt::format("kob update rsp: {}, err: {}", kob::FormatResponse(out.resp), out.err), out.err);
  }
  return out.result ? out.result->Key : "";
}

}  // namespace

Result<std::string> KobClient::Upload(const std::string& name, const std::string& path, const std::string& content_type,
                                      std::shared_ptr<kob::ProgressListener> listener) const {
  kob::FileUploadOptions opt = UploadOptions(content_type, std::move(listener));
  return UploadAnswer(kob::Upload(client_->Object, ctx_, name, path, &opt));
}

Result<std::string> KobClient::Upload(const std::string& name, const std::shared_ptr<const kob::SourceFile>& file,
                                      const std::string& content_type,
                                      std::shared_ptr<kob::ProgressListener> listener) const {
  kob::FileUploadOptions opt = UploadOptions(content_type, std::move(listener));
  return UploadAnswer(kob::Upload(client_->Object, ctx_, name, file, &opt));
}

}  // namespace shiftpost::store
