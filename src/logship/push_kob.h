// The two upload commands' entry points: push-dir zips its sources into one
// archive in /tmp and uploads it, push-file-kob uploads plain files one by
// one. Both file their objects under the key prefix
// "/os-migration/upgrade-logs/<uuid>/<host address>/" and end by printing
// that prefix on a "kob_upload_uri:" line.
//
// Called by the command actions, once per run, on the main thread. Each
// call builds its own store client from the deployment's store settings
// (the environment and the settings file they name) and keeps nothing
// afterwards except the archive, which stays in /tmp. Progress and skipped
// items go to standard output; the first failure that ends the command is
// returned.
//
// What the commands take from the machine (the archive folder, the host
// address files, the settings, the clock, the output streams) comes in one
// PushKobSetup, whose defaults are the program's; tests pass their own.
#ifndef SHIFTPOST_LOGSHIP_PUSH_KOB_H_
#define SHIFTPOST_LOGSHIP_PUSH_KOB_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "agent/identity.h"
#include "common/error.h"
#include "common/print.h"
#include "logship/worker.h"
#include "store/settings.h"

namespace shiftpost::logship {

// Where both commands file their objects.
inline constexpr char kKobKeyFormat[] = "/os-migration/upgrade-logs/{}/{}/{}";
// The key push-dir's archive is stored under, whatever its local name.
inline constexpr char kPushDirObjectName[] = "shiftpost.zip";
inline constexpr char kUploadContentType[] = "application/octet-stream";

// Everything the upload commands take from the machine they run on.
struct PushKobSetup {
  // Where push-dir writes its archive and leaves it; made when missing.
  std::string archive_dir = "/tmp";
  // The host address in every key comes through these files.
  agent::IdentityPaths identity;
  // The store settings: SHIFTPOST_KOB_CONFIG names the settings file, the
  // SHIFTPOST_KOB_* variables override it. With the process environment,
  // the secret key is gone from it once read (LoadKobConfigFromEnvironment).
  EnvLookup settings = ProcessEnv();
  // Seconds since the epoch: the archive's name and the address cache's age.
  std::function<int64_t()> now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  // Progress, stored keys and skipped items on `out`; settings warnings and
  // the live progress line (only when `err` is a terminal) on `err`.
  OutputStreams output;
};

// push-dir: `dirpath` holds files and directories separated by ";".
Error PushDirs(const std::string& dirpath, const std::string& uuid);

// push-file-kob: `filepath` holds files separated by ";".
Error PushFilesKob(const std::string& filepath, const std::string& uuid);

// The work behind PushDirs for the task of `worker` (only its uuid is
// used): zip the sources into <archive_dir>/shiftpost-<unix seconds>.zip (or
// a fresh name beside it when that one is taken) and upload it. A failure to zip,
// to make the store client or to upload ends the call; sources that are
// missing are only reported. An archive that holds no entry is removed and
// not uploaded ("nothing to upload: ..."), so it never replaces the archive
// an earlier run stored under the same key.
Error pushDirs(const logWorker& worker, const std::string& dirpath, const PushKobSetup& setup = {});

// The work behind PushFilesKob: upload each existing regular file in the
// order given, printing each stored key. Missing paths, unreadable
// statuses, directories, anything else that is not a regular file, and
// links not owned by root or by their target's owner are reported and
// skipped; the first failed upload ends the call. Each file is opened once,
// and exactly its bytes up to its size at that moment are uploaded and
// checked.
Error pushFilesKob(const logWorker& worker, const std::string& filepath, const PushKobSetup& setup = {});

}  // namespace shiftpost::logship

#endif  // SHIFTPOST_LOGSHIP_PUSH_KOB_H_
