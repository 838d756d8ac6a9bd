// Helpers for tests that drive the built binary: start a process with a
// standard input the test writes and closes, capture its standard output
// and error and its exit status; keep a private mount namespace (the
// sandbox script) alive for a whole test and run processes inside it; start
// and stop the host-agent simulator there and read the records it drained.
//
// Header-only so that every end-to-end test file can use it without a
// build rule of its own. A Process is used from one test thread; its output
// is collected by a thread of its own.
#ifndef SHIFTPOST_TESTS_E2E_TESTUTIL_H_
#define SHIFTPOST_TESTS_E2E_TESTUTIL_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace shiftpost::e2e {

inline std::string ShiftpostBinary() { return SHIFTPOST_BINARY_DIR "/shiftpost"; }
inline std::string AgentSimBinary() { return SHIFTPOST_BINARY_DIR "/agent-sim"; }
inline std::string SandboxScript() { return SHIFTPOST_SOURCE_DIR "/tools/sandbox/run.sh"; }

// The start of a command that runs with an empty environment apart from a
// plain PATH and the sanitizer settings of a sanitized test run; the caller
// appends its own NAME=value pairs and the program.
inline std::vector<std::string> CleanEnvCommand() {
  std::vector<std::string> argv = {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) argv.push_back(std::string(name) + "=" + value);
  }
  return argv;
}

// Generous bound for anything a test waits for; reaching it is a failure,
// never a measurement.
inline constexpr std::chrono::seconds kPatience{120};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteWholeFile(const std::string& path, std::string_view content,
                           std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | std::ios::out | mode);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Polls `done` until it holds or kPatience runs out.
inline bool WaitUntil(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A child process with a standard input pipe that stays open until
// CloseStdin, and its output collected in the background.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    // A child that stops reading early must fail our writes, not kill us.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    collector_ = std::thread([this, o = out[0], e = err[0]] { Collect(o, e); });
  }

  ~Process() {
    CloseStdin();
    if (!waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // False when the child stopped reading.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(stdin_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // True while the child has not exited (it is not reaped here).
  bool Running() const {
    siginfo_t info{};
    return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  // Output so far.
  std::string Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return outcome_.out;
  }
  std::string Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return outcome_.err;
  }

  // Closes the input, waits for the end and returns everything.
  Outcome Wait() {
    CloseStdin();
    if (!waited_) {
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      if (collector_.joinable()) collector_.join();
      outcome_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      waited_ = true;
    }
    return outcome_;
  }

 private:
  void Collect(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        (i == 0 ? outcome_.out : outcome_.err).append(buf, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool waited_ = false;
  std::thread collector_;
  std::mutex mu_;
  Outcome outcome_;
};

// Runs `argv` to its end with `input` as its whole standard input.
inline Outcome RunProcess(const std::vector<std::string>& argv, std::string_view input = "") {
  Process p(argv);
  p.Write(input);
  return p.Wait();
}

// A private mount namespace (fresh /dev/shm, /usr/local/vardin and
// /var/log/upgrade-lumo) that lives as long as this object. Processes are
// started inside it by joining the namespace of a keeper process. `dir()` is
// a scratch directory with the same path inside and outside.
class Sandbox {
 public:
  Sandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "shiftpost-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::string pid_file = dir_ + "/.keeper-pid";
    keeper_ = std::make_unique<Process>(std::vector<std::string>{
        SandboxScript(), "--", "sh", "-c",
        "echo $$ > '" + pid_file + ".new' && mv '" + pid_file + ".new' '" + pid_file +
            "' && exec sleep 100000"});
    bool ready = WaitUntil([&] { return std::filesystem::exists(pid_file) || !keeper_->Running(); });
    if (!ready || !std::filesystem::exists(pid_file)) {
      throw std::runtime_error("sandbox did not start: " + keeper_->Err());
    }
    keeper_pid_ = std::stoi(ReadWholeFile(pid_file));
  }

  ~Sandbox() {
    if (agent_) StopAgent();
    keeper_->Signal(SIGKILL);
    keeper_->Wait();
    std::filesystem::remove_all(dir_);
  }

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // `argv` prefixed so that it runs inside the namespace.
  std::vector<std::string> Inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"nsenter", "-m", "-t", std::to_string(keeper_pid_), "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  std::unique_ptr<Process> Start(const std::vector<std::string>& argv) const {
    return std::make_unique<Process>(Inside(argv));
  }

  Outcome Run(const std::vector<std::string>& argv, std::string_view input = "") const {
    return RunProcess(Inside(argv), input);
  }

  // shiftpost with `args`, inside the namespace.
  std::unique_ptr<Process> StartShiftpost(std::vector<std::string> args) const {
    args.insert(args.begin(), ShiftpostBinary());
    return Start(args);
  }
  Outcome RunShiftpost(std::vector<std::string> args, std::string_view input = "") const {
    args.insert(args.begin(), ShiftpostBinary());
    return Run(args, input);
  }

  // Starts the host-agent simulator with `extra` options and waits until its
  // semaphore and region exist. Its records go to a file read by Records().
  void StartAgent(const std::vector<std::string>& extra = {}) {
    std::string ready = Path(".agent-ready");
    std::filesystem::remove(ready);
    records_path_ = Path("records.jsonl");
    std::vector<std::string> argv = {AgentSimBinary(), "--out", records_path_, "--ready-file",
                                     ready};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent_ = Start(argv);
    if (!WaitUntil([&] { return std::filesystem::exists(ready) || !agent_->Running(); }) ||
        !std::filesystem::exists(ready)) {
      throw std::runtime_error("agent-sim did not start: " + agent_->Err());
    }
  }

  // Stops the simulator (it drains once more first) and returns its status.
  int StopAgent() {
    agent_->Signal(SIGTERM);
    int status = agent_->Wait().status;
    agent_.reset();
    return status;
  }

  // Every record the simulator has printed so far, one JSON object each.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadWholeFile(records_path_));
    std::string line;
    while (std::getline(in, line)) {
      // A line still being written is picked up on the next look.
      if (line.empty() || in.eof()) continue;
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  std::string dir_;
  std::unique_ptr<Process> keeper_;
  int keeper_pid_ = -1;
  std::unique_ptr<Process> agent_;
  std::string records_path_;
};

// The first log entry of a drained record.
inline const nlohmann::json& EntryOf(const nlohmann::json& record) {
  return record.at("envelope").at("data").at(0);
}

// The entries whose "uuid" tag is `uuid`, in the order drained.
inline std::vector<nlohmann::json> EntriesFor(const std::vector<nlohmann::json>& records,
                                              const std::string& uuid) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& r : records) {
    if (!r.contains("envelope")) continue;
    for (const nlohmann::json& e : r["envelope"]["data"]) {
      if (e.contains("tags") && e["tags"].value("uuid", "") == uuid) out.push_back(e);
    }
  }
  return out;
}

// The values of `entries` joined, for text payloads.
inline std::string JoinedValues(const std::vector<nlohmann::json>& entries) {
  std::string out;
  for (const nlohmann::json& e : entries) out += e.at("value").get<std::string>();
  return out;
}

}  // namespace shiftpost::e2e

#endif  // SHIFTPOST_TESTS_E2E_TESTUTIL_H_
