// The deployment's object-store settings, read at run time; nothing of them
// is built into the program.
//
// Source: a YAML or JSON file (a JSON document is valid YAML) whose path is
// the environment variable SHIFTPOST_KOB_CONFIG, by default
// /etc/shiftpost/kob.yaml, holding any of the keys
//
//   bucket_name  region  secret_id  secret_key  internal
//   public_domain  store_domain  endpoint  ca_file  allow_insecure_http
//
// Each key can be overridden by the environment variable SHIFTPOST_KOB_ and
// the key in upper case (SHIFTPOST_KOB_SECRET_KEY, SHIFTPOST_KOB_INTERNAL=
// false, ...); an empty variable counts as unset. A key written in the file
// with an empty text keeps that empty text; a key left out, or written
// without a value, keeps its default: "internal" true, "region"
// kDefaultRegion, everything else empty. Empty domains stand for the store
// client's build-time domains.
//
// A missing file is not an error (every value may come from the
// environment), and neither is a missing value: the loader only reads.
// A file that exists must be a regular file owned by root or the effective
// user and not writable by group or others, else it is refused ("failed to
// read kob settings <path>: <reason>"); one that holds secret_key and is
// readable by group or others is used, with a line in Warnings.
// Whether what a signed upload needs is there is answered by
// CheckKobConfig when the store client is made, so a command that never
// reaches the store never fails for want of settings.
//
// No text produced here (errors included) ever holds the secret key, or
// any other value read from the settings.
//
// Used by the store client wrapper. Plain functions over values; safe to
// call from any thread as long as the environment is not being changed.
#ifndef SHIFTPOST_STORE_SETTINGS_H_
#define SHIFTPOST_STORE_SETTINGS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/error.h"

namespace shiftpost::store {

inline constexpr char kKobConfigEnv[] = "SHIFTPOST_KOB_CONFIG";
inline constexpr char kDefaultKobConfigPath[] = "/etc/shiftpost/kob.yaml";
inline constexpr char kKobEnvPrefix[] = "SHIFTPOST_KOB_";
inline constexpr char kDefaultRegion[] = "region-1";

struct KobConfig {
  std::string BucketName;               // "bucket_name"
  std::string Region = kDefaultRegion;  // "region"
  std::string SecretId;                 // "secret_id"
  std::string SecretKey;                // "secret_key"; never printed
  bool Internal = true;                 // "internal": the store's internal endpoint
  // "public_domain" and "store_domain"; empty: the build-time domains.
  std::string PublicDomain;
  std::string StoreDomain;
  // "endpoint": when set, the bucket URL used as it is, instead of the one
  // formed from bucket, region and domain (private deployments, proxies).
  std::string Endpoint;
  // "ca_file": a CA bundle trusted for TLS in addition to the system's.
  std::string CaFile;
  // "allow_insecure_http": lets an http:// endpoint name a host that is not
  // a loopback one (signatures and data then travel in clear).
  bool AllowInsecureHttp = false;

  // Where these values were read from, for messages: the settings file's
  // path, and whether that file existed.
  std::string ConfigPath;
  bool ConfigFileFound = false;
  // The file's permission bits, when it was found.
  unsigned ConfigFileMode = 0;
  // The known keys the file gives a value, in the order of the key list,
  // and the keys it holds that mean nothing here (a misspelt name), in the
  // file's order; names only, never a value.
  std::vector<std::string> FileKeys;
  std::vector<std::string> UnknownKeys;
  // Lines for standard error about how the settings are kept (a file with
  // the secret key that others can read, an unknown key); never any value.
  std::vector<std::string> Warnings;
};

// Reads the settings file at `path` (a missing file reads as empty) and
// applies the overrides that `env` finds. Fails only on a file that exists
// but cannot be read or parsed, or on a value of the wrong kind.
Result<KobConfig> LoadKobConfig(const std::string& path, const EnvLookup& env);

// LoadKobConfig with the path `env` gives for SHIFTPOST_KOB_CONFIG (or the
// default) and the overrides `env` finds. Leaves the process environment
// alone.
Result<KobConfig> LoadKobConfigFrom(const EnvLookup& env);

// LoadKobConfig with the path from SHIFTPOST_KOB_CONFIG (or the default)
// and the process environment; afterwards SHIFTPOST_KOB_SECRET_KEY is gone
// from the environment (DropSecretKeyFromEnvironment), so a second call
// finds the key only in the file. Call it while no other thread reads or
// changes the environment.
Result<KobConfig> LoadKobConfigFromEnvironment();

// Wipes the value of SHIFTPOST_KOB_SECRET_KEY in place and removes the
// variable, so that neither the environment block nor a child process
// holds the key.
void DropSecretKeyFromEnvironment();

// Makes the process non-dumpable: no core file, and other users' processes
// cannot read its memory or environment through /proc or ptrace. Called by
// the commands that read the secret key, before they read it.
void KeepSecretsOutOfDumps();

// The settings keys, in their documented order.
std::vector<std::string> KobConfigKeys();

// The environment variable that overrides `key` (SHIFTPOST_KOB_ and the key
// in upper case).
std::string KobEnvName(std::string_view key);

// Empty when a signed upload has what it needs (bucket name, secret id and
// secret key); otherwise an error that names every missing item, the
// variable that would supply it, and the settings file read.
Error CheckKobConfig(const KobConfig& config);

}  // namespace shiftpost::store

#endif  // SHIFTPOST_STORE_SETTINGS_H_
