/*
 * old-kernel: runs a command as it would run on Linux 3.10, the oldest
 * kernel of the hosts shiftpost is made for.
 *
 *   old-kernel CMD ARGS...
 *
 * A seccomp filter answers ENOSYS to every system call numbered 314 or more
 * (everything x86_64 gained after 3.10: getrandom, memfd_create, statx,
 * rseq, clone3, copy_file_range, close_range, openat2, pidfd_*, io_uring_*,
 * ...), and `uname` reports release "3.10.0". Libraries pick their fallbacks
 * by both (OpenSSL decides how to seed from the kernel version), so a
 * filter alone would make a combination no real host has.
 *
 * The filter hands `uname` to this process (SECCOMP_RET_TRACE), which
 * traces the command and every thread and child it starts, answers the
 * call itself with the real fields and the old release, and skips the real
 * call. Other signals pass through; SIGINT, SIGTERM and SIGHUP sent to this
 * process are passed on to the command. The exit status is the command's
 * (128 + signal number when it was killed); 125 when this helper fails.
 *
 * x86_64 only.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#define FIRST_NEW_SYSCALL 314
#define OLD_RELEASE "3.10.0"

static pid_t command_pid;

static void forward(int sig) {
  if (command_pid > 0) kill(command_pid, sig);
}

static int install_filter(void) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_uname, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
      /* x32 numbers (bit 30 set) are above the limit as well. */
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FIRST_NEW_SYSCALL, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {.len = sizeof(code) / sizeof(code[0]), .filter = code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0);
}

/* The tracee `pid` stopped before uname(buf): write the answer into its
 * memory and skip the call, which then returns 0 (or -EFAULT). */
static void answer_uname(pid_t pid) {
  struct user_regs_struct regs;
  if (ptrace(PTRACE_GETREGS, pid, 0, &regs) != 0) return;
  struct utsname u;
  uname(&u);
  memset(u.release, 0, sizeof(u.release));
  strcpy(u.release, OLD_RELEASE);
  struct iovec local = {&u, sizeof(u)};
  struct iovec remote = {(void *)regs.rdi, sizeof(u)};
  ssize_t n = process_vm_writev(pid, &local, 1, &remote, 1, 0);
  regs.orig_rax = -1; /* skip the real call */
  regs.rax = n == (ssize_t)sizeof(u) ? 0 : (unsigned long long)-EFAULT;
  ptrace(PTRACE_SETREGS, pid, 0, &regs);
}

static int supervise(void) {
  int exit_status = 125;
  for (;;) {
    int st;
    pid_t pid = waitpid(-1, &st, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      return exit_status; /* ECHILD: every traced task is gone */
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (pid == command_pid) exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      continue;
    }
    if (!WIFSTOPPED(st)) continue;
    int sig = WSTOPSIG(st);
    int event = (unsigned)st >> 16;
    int deliver = 0;
    if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
      answer_uname(pid);
    } else if (sig == SIGTRAP && event != 0) {
      /* clone, fork, vfork, exec: the new task is traced already */
    } else if (event == PTRACE_EVENT_STOP || sig == SIGSTOP) {
      /* the first stop of a newly traced task */
    } else {
      deliver = sig;
    }
    ptrace(PTRACE_CONT, pid, 0, deliver);
  }
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CMD ARGS...\n", argv[0]);
    return 2;
  }
  command_pid = fork();
  if (command_pid < 0) {
    perror("old-kernel: fork");
    return 125;
  }
  if (command_pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0 || raise(SIGSTOP) != 0) _exit(125);
    if (install_filter() != 0) {
      perror("old-kernel: seccomp filter");
      _exit(125);
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "old-kernel: %s: %s\n", argv[1], strerror(errno));
    _exit(127);
  }
  int st;
  if (waitpid(command_pid, &st, 0) != command_pid || !WIFSTOPPED(st)) return 125;
  long opts = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
              PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, command_pid, 0, opts) != 0) {
    perror("old-kernel: ptrace");
    return 125;
  }
  struct sigaction sa = {.sa_handler = forward};
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGHUP, &sa, NULL);
  ptrace(PTRACE_CONT, command_pid, 0, 0);
  return supervise();
}
