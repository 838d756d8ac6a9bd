/*
 * Runs commands inside one private mount namespace for the life of a Sandbox. The constructor
 * makes a scratch directory and starts a keeper through the sandbox script that records its PID
 * and then sleeps; Inside prefixes any command with nsenter into that PID's mount namespace, and
 * Start, Run and the shiftpost forms build on it. StartAgent runs the simulator there, writing to
 * a file in the scratch directory that Records parses, and the free functions pick entries out of
 * those records.
 */
#include "testing/sandbox.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "testing/files.h"

namespace shiftpost::testing {

std::string ShiftpostBinary() { return SHIFTPOST_BINARY_DIR "/shiftpost"; }
std::string AgentSimBinary() { return SHIFTPOST_BINARY_DIR "/agent-sim"; }
std::string SandboxScript() { return SHIFTPOST_SOURCE_DIR "/tools/sandbox/run.sh"; }

std::vector<std::string> CleanEnvCommand() {
  // env -i drops the inherited environment; each sanitizer setting passes through only when it is
  // set.
  std::vector<std::string> argv = {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) argv.push_back(std::string(name) + "=" + value);
  }
  return argv;
}

Sandbox::Sandbox() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "shiftpost-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  std::string pid_file = dir_ + "/.keeper-pid";
  // The keeper writes its shell PID under a temporary name and renames it, so stoi never reads a
  // partial file, and exec keeps that PID for sleep, the process nsenter later joins.
  keeper_ = std::make_unique<Process>(std::vector<std::string>{
      SandboxScript(), "--", "sh", "-c",
      "echo $$ > '" + pid_file + ".new' && mv '" + pid_file + ".new' '" + pid_file + "' && exec sleep 100000"});
  // The wait ends early if the keeper dies; the second check then reports that with its error
  // output.
  bool ready = WaitUntil([&] { return std::filesystem::exists(pid_file) || !keeper_->Running(); });
  if (!ready || !std::filesystem::exists(pid_file)) {
    throw std::runtime_error("sandbox did not start: " + keeper_->Err());
  }
  keeper_pid_ = std::stoi(ReadFile(pid_file));
}

// The agent is stopped first so it drains and exits before the keeper is killed and reaped and the
// directory removed.
Sandbox::~Sandbox() {
  if (agent_) StopAgent();
  keeper_->Signal(SIGKILL);
  keeper_->Wait();
  std::filesystem::remove_all(dir_);
}

std::vector<std::string> Sandbox::Inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"nsenter", "-m", "-t", std::to_string(keeper_pid_), "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::unique_ptr<Process> Sandbox::Start(const std::vector<std::string>& argv) const {
  return std::make_unique<Process>(Inside(argv));
}

Outcome Sandbox::Run(const std::vector<std::string>& argv, std::string_view input) const {
  return RunProcess(Inside(argv), input);
}

std::unique_ptr<Process> Sandbox::StartShiftpost(std::vector<std::string> args) const {
  args.insert(args.begin(), ShiftpostBinary());
  return Start(args);
}

Outcome Sandbox::RunShiftpost(std::vector<std::string> args, std::string_view input) const {
  args.insert(args.begin(), ShiftpostBinary());
  return Run(args, input);
}

void Sandbox::StartAgent(const std::vector<std::string>& extra) {
  std::string ready = Path(".agent-ready");
  // An old ready file is removed first so a previous run's file cannot count as ready.
  std::filesystem::remove(ready);
  records_path_ = Path("records.jsonl");
  std::vector<std::string> argv = {AgentSimBinary(), "--out", records_path_, "--ready-file", ready};
  argv.insert(argv.end(), extra.begin(), extra.end());
  agent_ = Start(argv);
  if (!WaitUntil([&] { return std::filesystem::exists(ready) || !agent_->Running(); }) ||
      !std::filesystem::exists(ready)) {
    throw std::runtime_error("agent-sim did not start: " + agent_->Err());
  }
}

int Sandbox::StopAgent() {
  agent_->Signal(SIGTERM);
  // SIGTERM makes the simulator drain once more and exit; the Process is then destroyed.
  int status = agent_->Wait().status;
  agent_.reset();
  return status;
}

std::vector<nlohmann::json> Sandbox::Records() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(records_path_));
  std::string line;
  // getline sets eof only when the last line has no newline, so for text "A\nB" line A is parsed
  // and B is left for a later call.
  while (std::getline(in, line)) {
    // A line still being written is picked up on the next look.
    if (line.empty() || in.eof()) continue;
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

const nlohmann::json& EntryOf(const nlohmann::json& record) { return record.at("envelope").at("data").at(0); }

std::vector<nlohmann::json> EntriesFor(const std::vector<nlohmann::json>& records, const std::string& uuid) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& r : records) {
    if (!r.contains("envelope")) continue;
    // Records without an envelope, such as corruption reports, are skipped; entries keep record
    // order, then their order within each record.
    for (const nlohmann::json& e : r["envelope"]["data"]) {
      if (e.contains("tags") && e["tags"].value("uuid", "") == uuid) out.push_back(e);
    }
  }
  return out;
}

std::string JoinedValues(const std::vector<nlohmann::json>& entries) {
  std::string out;
  // get<std::string> throws on an entry whose value is null, as the simulator prints for payloads
  // that are not valid UTF-8.
  for (const nlohmann::json& e : entries) out += e.at("value").get<std::string>();
  return out;
}

}  // namespace shiftpost::testing
