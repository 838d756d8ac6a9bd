// Child processes for tests: one started with a standard input the test
// writes and closes and its standard output and error collected (Process),
// and the one-call forms that run a command to its end (RunProcess,
// Capture, RunCommand). Also the generous wait that the tests poll with.
//
// A Process is used from one test thread; its output is collected by a
// thread of its own.
#ifndef SHIFTPOST_TESTS_TESTING_PROCESS_H_
#define SHIFTPOST_TESTS_TESTING_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shiftpost::testing {

// Generous bound for anything a test waits for; reaching it is a failure,
// never a measurement.
inline constexpr std::chrono::seconds kPatience{120};

// Polls `done` until it holds or kPatience runs out.
bool WaitUntil(const std::function<bool()>& done);

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A child process with a standard input pipe that stays open until
// CloseStdin, and its output collected in the background. Throws when the
// pipes cannot be made; a program that cannot start exits with 127.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // False when the child stopped reading.
  bool Write(std::string_view data);
  void CloseStdin();
  void Signal(int sig);
  // True while the child has not exited (it is not reaped here).
  bool Running() const;

  // Output so far.
  std::string Out();
  std::string Err();

  // Closes the input, waits for the end and returns everything.
  Outcome Wait();

 private:
  void Collect(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool waited_ = false;
  std::thread collector_;
  std::mutex mu_;
  Outcome outcome_;
};

// Runs `argv` to its end with `input` as its whole standard input.
Outcome RunProcess(const std::vector<std::string>& argv, std::string_view input = "");

// Runs `argv` to its end with no input; answers its standard output, or
// throws when it ends with a non-zero status (or cannot start).
std::string Capture(const std::vector<std::string>& argv);

// Runs the shell command line `command` to its end; answers its standard
// output whatever its status.
std::string RunCommand(const std::string& command);

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_TESTING_PROCESS_H_
