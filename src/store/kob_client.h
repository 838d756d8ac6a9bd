// The object-store client as the upload commands see it: NewKobClient
// builds one ready client from the deployment's KobConfig, and
// KobClient::Upload stores one local file under one object key and answers
// the key the store holds.
//
// NewKobClient decides where the bucket is reached (the endpoint named in
// the settings; else the store's internal endpoint or its public one),
// applies the settings' domains and CA bundle, hands the credentials to the
// signing transport and limits every whole HTTP exchange to 100 seconds.
// It refuses settings that lack what a signed upload needs before anything
// is sent. Nothing here prints; no text made here holds the secret key.
//
// Called by push-dir and push-file-kob, once per command. A KobClient owns
// its store client and is read-only after construction; the upload engine
// may run parts in parallel through it.
#ifndef SHIFTPOST_STORE_KOB_CLIENT_H_
#define SHIFTPOST_STORE_KOB_CLIENT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "kob/client.h"
#include "kob/context.h"
#include "kob/progress.h"
#include "kob/reader.h"
#include "kob/url.h"
#include "store/settings.h"

namespace shiftpost::store {

// The time limit of one whole exchange: connecting, sending, redirects and
// reading the reply.
inline constexpr std::chrono::seconds kKobHttpTimeout{100};

// The name of the text template that forms public bucket URLs.
inline constexpr char kBucketURLFormatName[] = "bucketURLFormat";

class KobClient {
 public:
  // Uploads the file at `path` under `name` (sent as given, leading "/"
  // included) with `content_type` as its Content-Type (none when empty).
  // Answers the key that the upload result names, or the error
  // "kob update rsp: <response>, err: <cause>" with the cause kept inside.
  // `listener`, when set, hears the upload's progress.
  Result<std::string> Upload(const std::string& name, const std::string& path, const std::string& content_type,
                             std::shared_ptr<kob::ProgressListener> listener = nullptr) const;
  // The same for a file the caller has opened: only that descriptor is
  // read, up to the file's size when it was opened.
  Result<std::string> Upload(const std::string& name, const std::shared_ptr<const kob::SourceFile>& file,
                             const std::string& content_type,
                             std::shared_ptr<kob::ProgressListener> listener = nullptr) const;

  const KobConfig& op() const { return op_; }
  kob::Client* client() const { return client_.get(); }

 private:
  friend Result<std::unique_ptr<KobClient>> NewKobClient(const KobConfig& config);
  KobClient(KobConfig op, std::unique_ptr<kob::Client> client) : op_(std::move(op)), client_(std::move(client)) {}

  KobConfig op_;
  std::unique_ptr<kob::Client> client_;
  // Never cancelled and without a deadline: the 100 s limit of each
  // exchange is the only bound on an upload.
  kob::Context ctx_ = kob::Context::Background();
};

// A client for `config`. Fails when CheckKobConfig does, when the settings'
// endpoint is not an absolute http(s) URL, when it is an http URL whose host
// is not a loopback one ("localhost", 127.0.0.0/8, ::1) unless
// AllowInsecureHttp is set, when the CA file cannot be read,
// and when the bucket URL cannot be formed (NewBucketURL's errors, or the
// parser's error for the internal endpoint's URL). A bucket name of the
// wrong form is not refused here: every upload then fails with the store
// client's invalid-bucket error, before anything is sent.
Result<std::unique_ptr<KobClient>> NewKobClient(const KobConfig& config);

// The bucket URL a client for `config` would send every request to, with
// the settings' domains applied first; fails as NewKobClient does on the
// endpoint or the bucket URL. Used by the check command.
Result<std::optional<kob::Url>> KobBucketURL(const KobConfig& config);

// The public bucket URL "<scheme>://<bucket>.kob.<region>.<PublicDomain>",
// formed by the "bucketURLFormat" template; the scheme is "https" when
// `secure`. Fails with "region[<region>] is invalid" for an empty region
// and "bucketName[<bucket>] is invalid" for a bucket name that is empty or
// holds no hyphen. A formed text that does not parse as a URL yields no URL
// and no error.
Result<std::optional<kob::Url>> NewBucketURL(const std::string& bucket_name, const std::string& region, bool secure);

}  // namespace shiftpost::store

#endif  // SHIFTPOST_STORE_KOB_CLIENT_H_
