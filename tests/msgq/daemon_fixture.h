// Fixtures of the daemon tests: segment keys of the test's own (removed
// before and after, also when the test fails), free loopback ports, msgqd
// started as a child whose readiness is its "msgqd ready" line, and a
// daemon run on a thread of the test process.
#pragma once

#include "msgq_daemon.h"
#include "msgq_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace daemon_test {

constexpr const char *kLoopback = "127.0.0.1";
constexpr uint32_t kLoopbackNet = 0x0100007f;
// Generous bound of every handshake: a test that fails waits this long.
constexpr int kHandshakeMs = 30000;

// A SysV key of this test process and case: 0x6d followed by the low pid
// bits and the case number.
inline uint32_t test_key(uint32_t n) { return 0x6d000000u | ((uint32_t(getpid()) & 0xfffu) << 12) | (n & 0xfffu); }

inline void remove_segment(uint32_t key) {
  int id = shmget(key_t(key), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// The segment of a key, removed when the test starts and when it ends.
struct SegmentKey {
  uint32_t key;
  explicit SegmentKey(uint32_t n) : key(test_key(n)) { remove_segment(key); }
  ~SegmentKey() { remove_segment(key); }
  SegmentKey(const SegmentKey &) = delete;
  SegmentKey &operator=(const SegmentKey &) = delete;
  int shmid() const { return shmget(key_t(key), 0, 0); }
  // The segment attached in this process (NULL when there is none).
  msgq_seg_hdr *attach() const {
    int id = shmid();
    if (id < 0) return nullptr;
    void *a = shmat(id, nullptr, 0);
    return a == reinterpret_cast<void *>(-1) ? nullptr : static_cast<msgq_seg_hdr *>(a);
  }
  shmid_ds stat() const {
    shmid_ds ds{};
    shmctl(shmid(), IPC_STAT, &ds);
    return ds;
  }
};

// A loopback port nobody listens at right now.
inline uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = kLoopbackNet;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A TCP connection to the loopback port (-1 when refused).
inline int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = kLoopbackNet;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until n bytes, end of file or the handshake bound; the bytes read.
inline size_t read_full(int fd, void *buf, size_t n) {
  size_t got = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
  while (got < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  return got;
}

// An information request as a starting process sends it.
inline msgq_daemon_info info_request(uint32_t type = msgqdrqINFO) {
  msgq_daemon_info r{};
  r.type_msgq_daemon_info = type;
  return r;
}

// msgqd as a child process.
struct Msgqd {
  pid_t pid = -1;
  int out = -1;
  std::string err_path;
  std::string ready_line;
  int status = -1;

  Msgqd() = default;
  Msgqd(const Msgqd &) = delete;
  Msgqd &operator=(const Msgqd &) = delete;
  ~Msgqd() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (!err_path.empty()) unlink(err_path.c_str());
  }

  bool start(const std::vector<std::string> &args) {
    // A restart gives back what the previous run held (a test restarts the
    // daemon hundreds of times in one process).
    if (out >= 0) close(out);
    out = -1;
    if (!err_path.empty()) unlink(err_path.c_str());
    err_path.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    char tmpl[] = "/tmp/msgqd-test-XXXXXX";
    int efd = mkostemp(tmpl, O_CLOEXEC);
    if (efd < 0) return false;
    err_path = tmpl;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, efd, 2);
    std::vector<std::string> all{MSGQD_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, MSGQD_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    close(efd);
    out = fds[0];
    if (rc != 0) pid = -1;
    return rc == 0;
  }
  bool start(uint16_t port, uint32_t key, uint64_t size, const char *ip = kLoopback, const char *mode = nullptr) {
    std::vector<std::string> a{
        "--ip", ip, "--port", std::to_string(port), "--key", std::to_string(key), "--size", std::to_string(size)};
    if (mode) {
      a.push_back("--mode");
      a.push_back(mode);
    }
    return start(a);
  }

  // Waits for the ready line (false when msgqd ended first).
  bool wait_ready() {
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = read(out, &c, 1);
      if (n <= 0) return false;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("msgqd ready ", 0) == 0) {
        ready_line = line;
        return true;
      }
      line.clear();
    }
    return false;
  }

  // Waits for the end of msgqd; its exit status (-1: not ended, or by a signal).
  int wait_exit() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
    while (pid > 0 && std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
  }
  int stop(int sig = SIGTERM) {
    if (pid > 0) kill(pid, sig);
    return wait_exit();
  }
  // Killed without a chance to clean up.
  void kill9() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string err() const {
    std::string s;
    FILE *f = fopen(err_path.c_str(), "r");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
};

// A daemon on a free loopback port with a segment of its own: starts
// msgqd, trying other ports when one was taken meanwhile.
struct RunningDaemon {
  SegmentKey seg;
  uint64_t size;
  uint16_t port = 0;
  Msgqd d;
  explicit RunningDaemon(uint32_t n, uint64_t size_ = 8u << 20) : seg(n), size(size_) {}
  bool start() {
    for (int tries = 0; tries < 3; tries++) {
      port = free_port();
      if (!d.start(port, seg.key, size)) return false;
      if (d.wait_ready()) return true;
      if (d.wait_exit() != 1 || d.err().find("cannot listen") == std::string::npos) return false;
    }
    return false;
  }
};

// A daemon on a thread of the test process; stopped through its interrupt
// callback, whose first call tells that it serves.
struct ThreadDaemon {
  std::atomic<bool> serving{false}, returned{false}, stop{false};
  std::atomic<msgq_pctx *> pctx{nullptr};
  std::thread th;
  static int intr(void *c) {
    auto *self = static_cast<ThreadDaemon *>(c);
    self->serving = true;
    return self->stop ? 1 : 0;
  }
  // Runs msgq_process_begin with the daemon flag; true once it serves.
  bool start(uint16_t port, uint32_t key, uint64_t size, uint32_t mode = 0) {
    th = std::thread([this, port, key, size, mode] {
      msgq_callbacks cb{};
      cb.intr_cb = &ThreadDaemon::intr;
      pctx = msgq_process_begin(kLoopback, &cb, this, nullptr, MSGQ_PROCESS_FLAG_DAEMON, port, size, key, mode);
      returned = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
    while (!serving && !returned && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return serving;
  }
  // Stops it; the process context it returned (NULL when it failed).
  msgq_pctx *finish() {
    stop = true;
    if (th.joinable()) th.join();
    return pctx.exchange(nullptr);
  }
  ~ThreadDaemon() {
    msgq_pctx *p = finish();
    if (p) msgq_process_end(p, nullptr);
  }
};

}  // namespace daemon_test
