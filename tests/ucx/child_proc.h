// A child process of the tests between hosts (and of the benchmark between
// them), with pipes on its standard input and output.
#ifndef TESTS_UCX_CHILD_PROC_H
#define TESTS_UCX_CHILD_PROC_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// A child process running argv (its first word looked up in PATH), with
// pipes on its standard input and output; killed when it goes.
struct ChildProc {
  pid_t pid = -1;
  int in = -1;  // its standard input (our end)
  FILE *out = nullptr;
  bool start(const std::vector<std::string> &args) {
    int pin[2], pout[2];
    if (::pipe2(pin, O_CLOEXEC) != 0) return false;
    if (::pipe2(pout, O_CLOEXEC) != 0) {
      ::close(pin[0]);
      ::close(pin[1]);
      return false;
    }
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pin[0], 0);
      ::dup2(pout[1], 1);
      ::execvp(argv[0], const_cast<char *const *>(argv.data()));
      ::_exit(127);
    }
    ::close(pin[0]);
    ::close(pout[1]);
    in = pin[1];
    out = ::fdopen(pout[0], "r");
    return pid > 0 && out != nullptr;
  }
  // One line of its output; "" at its end.
  std::string line() {
    char buf[8192];
    if (out == nullptr || std::fgets(buf, sizeof buf, out) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Reads lines until one starts with prefix; "" at the end of output.
  std::string until(const std::string &prefix) {
    for (;;) {
      std::string s = line();
      if (s.empty() || s.rfind(prefix, 0) == 0) return s;
    }
  }
  void kill_now() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // Its exit status (-1: it did not exit).
  int wait_exit() {
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid) pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~ChildProc() {
    if (in >= 0) ::close(in);
    if (out != nullptr) std::fclose(out);
    kill_now();
  }
};

#endif  // TESTS_UCX_CHILD_PROC_H
