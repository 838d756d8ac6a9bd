// The local object store and a sandboxed shiftpost pointed at it, for the
// fault and bad-input tests of push-dir and push-file-kob: the sandbox's
// /tmp and host-address cache are folders of the test (the cache names the
// host 10.20.30.40), the store settings come from the environment, and the
// store is looked at through its admin endpoints.
//
// Header-only; one StoreRunner per test, used from the test's thread.
#ifndef SHIFTPOST_TESTS_E2E_FAULT_STORE_H_
#define SHIFTPOST_TESTS_E2E_FAULT_STORE_H_

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "testutil.h"

namespace shiftpost::e2e {

inline constexpr char kUuid[] = "fault-task";
inline constexpr char kPrefix[] = "/os-migration/upgrade-logs/fault-task/10.20.30.40/";

// A sandboxed /tmp and host-address cache, the local store, and the
// settings that point shiftpost at it.
class StoreRunner {
 public:
  StoreRunner() {
    std::filesystem::create_directories(root_ / "tmp/in");
    std::filesystem::create_directories(root_ / "vardin/var");
    WriteFile(root_ / "vardin/var/machine.ip", "10.20.30.40," + std::to_string(std::time(nullptr)));
  }

  LocalStore& store() { return store_; }

  // The host path of a path under the sandbox's /tmp.
  std::string Host(const std::string& path) const { return root_ / path.substr(1); }

  void Put(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(Host(path)).parent_path());
    WriteFile(Host(path), content);
  }

  // shiftpost with `args` inside the sandbox, signing with `secret_key`.
  std::unique_ptr<Process> Start(const std::vector<std::string>& args,
                                 const std::string& secret_key = kStoreSecretKey) {
    std::vector<std::string> argv = {SandboxScript(), "--tmp", root_ / "tmp", "--vardin", root_ / "vardin", "--"};
    for (std::string& a : CleanEnvCommand()) argv.push_back(std::move(a));
    argv.insert(argv.end(),
                {"SHIFTPOST_KOB_CONFIG=/nonexistent/kob.yaml", std::string("SHIFTPOST_KOB_BUCKET_NAME=") + kStoreBucket,
                 std::string("SHIFTPOST_KOB_SECRET_ID=") + kStoreSecretId, "SHIFTPOST_KOB_SECRET_KEY=" + secret_key,
                 "SHIFTPOST_KOB_ENDPOINT=" + store_.endpoint(), ShiftpostBinary()});
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv);
  }

  // The archives push-dir left in the sandbox's /tmp.
  std::vector<std::string> Archives() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "tmp")) {
      std::string name = e.path().filename();
      if (RE2::FullMatch(name, R"(shiftpost-[0-9]+(-[A-Za-z0-9]{6})?\.zip)")) out.push_back(e.path());
    }
    return out;
  }

  void RemoveArchives() const {
    for (const std::string& a : Archives()) std::filesystem::remove(a);
  }

  // The stored bytes of `key`, or nullopt when there is no such object.
  std::optional<std::string> Stored(const std::string& key) {
    for (const nlohmann::json& o : store_.Objects()) {
      if (o.at("key") == key) {
        store_.SaveObject(key, root_ / "stored.bin");
        return ReadFile(root_ / "stored.bin");
      }
    }
    return std::nullopt;
  }

  nlohmann::json Uploads() { return store_.Uploads(); }

 private:
  TempDir root_;
  LocalStore store_;
};

}  // namespace shiftpost::e2e

#endif  // SHIFTPOST_TESTS_E2E_FAULT_STORE_H_
