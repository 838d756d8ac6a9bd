/*
 * Starts child processes with piped standard streams and collects their output, plus one-call
 * runners. A Process forks and execs in its constructor, keeps the write end of the child's input,
 * and hands the read ends of its output and error to a collector thread that appends into outcome_
 * under mu_, the lock Out and Err also take while the child runs. Wait closes the input, reaps the
 * child, joins the collector and sets the status. The destructor kills and waits for a child never
 * waited for, so the thread is joined before the object goes away.
 */
#include "testing/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace shiftpost::testing {

// done is checked before the deadline, so a condition already true returns at once; otherwise it
// is retried every 20 ms.
bool WaitUntil(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Process::Process(const std::vector<std::string>& argv) {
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
  // The parent drops the child's ends: holding out[1] or err[1] would keep the collector from ever
  // seeing end of file, and holding in[0] would keep writes from failing once the child stops
  // reading.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  collector_ = std::thread([this, o = out[0], e = err[0]] { Collect(o, e); });
}

Process::~Process() {
  CloseStdin();
  if (!waited_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

bool Process::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(stdin_, data.data(), data.size());
    // A short write loops with the rest; with SIGPIPE ignored, a child that closed its input makes
    // write fail, giving false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Process::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

void Process::Signal(int sig) { kill(pid_, sig); }

bool Process::Running() const {
  siginfo_t info{};
  // WNOWAIT leaves an exited child unreaped so Wait can still take its status; si_pid stays 0
  // while it runs.
  return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::string Process::Out() {
  std::lock_guard<std::mutex> lock(mu_);
  return outcome_.out;
}

std::string Process::Err() {
  std::lock_guard<std::mutex> lock(mu_);
  return outcome_.err;
}

Outcome Process::Wait() {
  CloseStdin();
  if (!waited_) {
    int st = 0;
    // The collector is joined only after the child is reaped; it ends once every holder of the
    // output pipes' write ends has closed them.
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    if (collector_.joinable()) collector_.join();
    // For example, exit(3) gives 3 and death by SIGKILL (9) gives 137.
    outcome_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    waited_ = true;
  }
  return outcome_;
}

void Process::Collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read as well, so a closed pipe reads 0 and is dropped; cleared
      // descriptors are skipped.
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

Outcome RunProcess(const std::vector<std::string>& argv, std::string_view input) {
  Process p(argv);
  p.Write(input);
  return p.Wait();
}

std::string Capture(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out[1], 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death or non-zero exit, including 127 from a failed exec, throws naming the program
  // and its first argument.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
  }
  return text;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace shiftpost::testing
