// What the upload drivers in tools/ (fault-driver, upload-bench) share: a
// store client whose account comes from the environment, and the upload
// options the program's own road uses.
//
// The account is read from KOB_SECRET_ID and KOB_SECRET_KEY so that the key
// never shows in the process list.
#ifndef SHIFTPOST_TOOLS_COMMON_ENGINE_DRIVER_H_
#define SHIFTPOST_TOOLS_COMMON_ENGINE_DRIVER_H_

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "kob/auth.h"
#include "kob/client.h"
#include "kob/upload.h"

namespace shiftpost::kob {

// A client on the bucket at `url`, signing with the environment's account,
// with the program's 100 s exchange limit unless `timeout` says otherwise
// (tests use a short one to see the limit's effects quickly). On failure prints
// "<tool>: <reason>" on standard error and returns nullptr.
inline std::unique_ptr<Client> DriverClient(const char* tool, const std::string& url,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(100)) {
  const char* id = std::getenv("KOB_SECRET_ID");
  const char* key = std::getenv("KOB_SECRET_KEY");
  if (id == nullptr || key == nullptr) {
    std::fprintf(stderr, "%s: KOB_SECRET_ID and KOB_SECRET_KEY must be set\n", tool);
    return nullptr;
  }
  Result<Url> parsed = Url::Parse(url);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s: %s\n", tool, parsed.err.message().c_str());
    return nullptr;
  }
  BaseURL endpoints;
  endpoints.BucketURL = parsed.value;
  auto http = std::make_shared<HttpClient>(std::make_shared<AuthorizationTransport>(id, key), timeout);
  return Client::NewClient(&endpoints, http);
}

// The program's upload options (content type application/octet-stream,
// automatic part size, one worker), with --part-size-mb and --workers from
// `flags` when given.
inline FileUploadOptions DriverUploadOptions(const std::map<std::string, std::string>& flags) {
  FileUploadOptions opt;
  opt.InitOptions = std::make_shared<InitiateMultipartUploadOptions>();
  opt.InitOptions->ObjectPutHeaderOptions = std::make_shared<ObjectPutHeaderOptions>();
  opt.InitOptions->ObjectPutHeaderOptions->ContentType = "application/octet-stream";
  if (auto it = flags.find("--part-size-mb"); it != flags.end()) opt.PartSizeMB = std::atoll(it->second.c_str());
  if (auto it = flags.find("--workers"); it != flags.end()) opt.WorkerCount = std::atoi(it->second.c_str());
  return opt;
}

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_TOOLS_COMMON_ENGINE_DRIVER_H_
