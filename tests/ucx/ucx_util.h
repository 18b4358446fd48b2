// Helpers of the UCX node tests: a sink that records what the node hands
// over, and the hex form of a worker address handed between processes.
#ifndef TESTS_UCX_UCX_UTIL_H
#define TESTS_UCX_UCX_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/tk_ucx.h"

struct Got {
  uint64_t peer;
  uint16_t kind;
  uint64_t conn;
  uint32_t seq;
  std::vector<uint8_t> body;
};

class RecordingSink : public tk::UcxSink {
 public:
  void deliver(uint64_t peer, const tk::AmView &v, const void *body, const tk::HelloView &) override {
    std::lock_guard<std::mutex> g(mu);
    const auto *b = static_cast<const uint8_t *>(body);
    got.push_back(Got{peer, v.kind, v.conn, v.seq, std::vector<uint8_t>(b, b + v.len)});
    cv.notify_all();
  }
  void lost(uint64_t peer) override {
    std::lock_guard<std::mutex> g(mu);
    lost_peers.push_back(peer);
    cv.notify_all();
  }
  // Waits until pred() holds (under the lock).
  template <class P>
  void wait(P pred) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, pred);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  std::vector<uint64_t> lost_peers;
};

inline std::string to_hex(const std::vector<uint8_t> &v) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

inline std::vector<uint8_t> from_hex(const std::string &s) {
  std::vector<uint8_t> v;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return v;
}

// A data frame of the transport carrying payload.
inline std::vector<uint8_t> data_frame(const std::string &payload) {
  tk::Frame f{tk::kFrameMagic, tk::kFrameData, 1, static_cast<uint32_t>(payload.size()), 0};
  std::vector<uint8_t> v(sizeof f + payload.size());
  std::memcpy(v.data(), &f, sizeof f);
  std::memcpy(v.data() + sizeof f, payload.data(), payload.size());
  return v;
}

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

#endif  // TESTS_UCX_UCX_UTIL_H
