// The built programs run the way the hosts run them: inside a private mount
// namespace (tools/sandbox/run.sh) kept alive for a whole test, with the
// host-agent simulator started there and the records it drained read back.
//
// A Sandbox is used from one test thread. Needs root.
#ifndef SHIFTPOST_TESTS_TESTING_SANDBOX_H_
#define SHIFTPOST_TESTS_TESTING_SANDBOX_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/process.h"

namespace shiftpost::testing {

// The built binary, the host-agent simulator and the sandbox script.
std::string ShiftpostBinary();
std::string AgentSimBinary();
std::string SandboxScript();

// The start of a command that runs with an empty environment apart from a
// plain PATH and the sanitizer settings of a sanitized test run; the caller
// appends its own NAME=value pairs and the program.
std::vector<std::string> CleanEnvCommand();

// A private mount namespace (fresh /dev/shm, /usr/local/vardin and
// /var/log/upgrade-lumo) that lives as long as this object. Processes are
// started inside it by joining the namespace of a keeper process. `dir()` is
// a scratch directory with the same path inside and outside.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // `argv` prefixed so that it runs inside the namespace.
  std::vector<std::string> Inside(const std::vector<std::string>& argv) const;

  std::unique_ptr<Process> Start(const std::vector<std::string>& argv) const;
  Outcome Run(const std::vector<std::string>& argv, std::string_view input = "") const;

  // shiftpost with `args`, inside the namespace.
  std::unique_ptr<Process> StartShiftpost(std::vector<std::string> args) const;
  Outcome RunShiftpost(std::vector<std::string> args, std::string_view input = "") const;

  // Starts the host-agent simulator with `extra` options and waits until its
  // semaphore and region exist. Its records go to a file read by Records().
  void StartAgent(const std::vector<std::string>& extra = {});

  // Stops the simulator (it drains once more first) and returns its status.
  int StopAgent();

  // Every record the simulator has printed so far, one JSON object each.
  std::vector<nlohmann::json> Records() const;

 private:
  std::string dir_;
  std::unique_ptr<Process> keeper_;
  int keeper_pid_ = -1;
  std::unique_ptr<Process> agent_;
  std::string records_path_;
};

// The first log entry of a drained record.
const nlohmann::json& EntryOf(const nlohmann::json& record);

// The entries whose "uuid" tag is `uuid`, in the order drained.
std::vector<nlohmann::json> EntriesFor(const std::vector<nlohmann::json>& records, const std::string& uuid);

// The values of `entries` joined, for text payloads.
std::string JoinedValues(const std::vector<nlohmann::json>& entries);

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_TESTING_SANDBOX_H_
