// The transport stand-in's own figures, shared by the benchmarks that
// compare a layer above it with the transport alone: an endpoint of the
// transport (context, port, posted buffers, notification queues), the send
// ping-pong between two processes, and the RDMA write to a target process
// that only registered memory.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trelk/trelk.h"

namespace tbench {

// Seconds each figure is measured for.
inline double g_secs = 0.8;

inline double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- a transport endpoint -------------------------------------------------

struct Ep {
  alignas(16) unsigned char mem[1024];
  trelk_ctx *c = nullptr;
  trelk_err e{};
  trelk_ncq *scq = nullptr, *rcq = nullptr;
  alignas(16) unsigned char port[TRELK_PORT_SIZE];
  trelk_pid addr{};
  std::vector<char> bufs;
  static constexpr int kBufs = 256;
  static constexpr int kBufLen = 128;

  bool open() {
    if (trelk_cini(&e, mem, nullptr, nullptr) != TRELK_DONE) return false;
    c = reinterpret_cast<trelk_ctx *>(mem);
    lrqs r{};
    scq = trelk_alloc_ncq(c, &r, "SCQ", 0, 0);
    rcq = trelk_alloc_ncq(c, &r, "RCQ", 0, 0);
    trelkext rec{};
    rec.version_trelkext = 1;
    rec.one_trelkext = 1;
    rec.type_trelkext = reservedTRELKEXTTYPE;
    rec.rev1_trelkext = ncqTRELKEXTRESERVEDTYPES;
    rec.rev2_trelkext = 1;
    rec.payload_trelkext = rec.data_trelkext;
    std::memcpy(rec.data_trelkext, &scq, 8);
    std::memcpy(rec.data_trelkext + 8, &rcq, 8);
    if (c->trelk_pcreate(&e, &r, c, port, &addr, 0, nullptr, nullptr, nullptr, 3, 0, 2048, 0, 200, 200, 0, &rec) !=
        TRELK_DONE)
      return false;
    bufs.resize(static_cast<size_t>(kBufs) * kBufLen);
    for (int i = 0; i < kBufs; i++) post(static_cast<uint64_t>(i));
    return true;
  }
  void post(uint64_t i) {
    trelk_vec v{reinterpret_cast<uintptr_t>(&bufs[i * kBufLen]), kBufLen, nullptr};
    lrqs r{};
    c->trelk_post_recv(&e, &r, c, port, &v, 1, 0, 1, i, 0, 0);
  }
  ~Ep() {
    if (c && trelk_ctx_ok(c)) c->trelk_cdel(&e, c, 0);
  }
  uint32_t send(const trelk_pid &to, const void *p, uint64_t len) {
    trelk_vec v{reinterpret_cast<uintptr_t>(p), len, nullptr};
    lrqs r{};
    uint32_t st;
    while ((st = c->trelk_send(&e, &r, c, port, &to, &v, 1, 0, 0, 0, 0, 0, nullptr, nullptr)) == TRELK_RETRY)
      drive(false);
    return st;
  }
  void drive(bool sleep) {
    lrqs r{};
    c->trelk_wait(&e, &r, c, sleep ? 1000 : 0, nullptr, nullptr, 0);
  }
  // Receives up to max messages (at least one), reposting their buffers.
  int recv(bool sleep, int max = 16) {
    trelk_notify n[16];
    for (;;) {
      uint32_t k = trelk_poll_ncq(c, rcq, n, static_cast<uint32_t>(std::min(max, 16)));
      if (k) {
        for (uint32_t i = 0; i < k; i++) post(n[i].opcookie_trelk_notify);
        return static_cast<int>(k);
      }
      drive(sleep);
    }
  }
};

template <class T>
inline void put(int fd, const T &v) {
  if (write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(3);
}
template <class T>
inline void get(int fd, T *v) {
  if (read(fd, v, sizeof *v) != static_cast<ssize_t>(sizeof *v)) _exit(3);
}

// ---- the transport's ping-pong and RDMA write --------------------------------

// One-way latency in microseconds of a 64-byte send ping-pong between two
// processes (median round trip / 2); busy polls, else sleeps in the wait.
inline double trelk_pingpong(bool busy) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    Ep ep;
    if (!ep.open()) _exit(2);
    put(sv[1], ep.addr);
    trelk_pid peer;
    get(sv[1], &peer);
    char msg[64] = {};
    for (;;) {
      ep.recv(!busy, 1);
      if (ep.send(peer, msg, 64) != TRELK_DONE) _exit(0);
    }
  }
  close(sv[1]);
  Ep ep;
  if (!ep.open()) return 0;
  trelk_pid peer;
  get(sv[0], &peer);
  put(sv[0], ep.addr);
  char msg[64] = {};
  std::vector<double> rtt;
  double end = now() + g_secs;
  while (now() < end) {
    double t0 = now();
    ep.send(peer, msg, 64);
    ep.recv(!busy, 1);
    rtt.push_back(now() - t0);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(sv[0]);
  return median(rtt) / 2 * 1e6;
}

// ---- RDMA write ----------------------------------------------------------------

struct Target {
  pid_t pid;
  uint64_t base;
  trelk_key key;
  int fd;
};

inline Target start_target(size_t len) {
  int sv[2];
  Target t{};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return t;
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    Ep ep;
    if (!ep.open()) _exit(2);
    char *mem = static_cast<char *>(calloc(1, len));
    lrqs r{};
    trelk_key k{};
    if (ep.c->trelk_reg(&ep.e, &r, ep.c, ep.port, mem, len, &k, 0, 0) != TRELK_DONE) _exit(2);
    uint64_t base = reinterpret_cast<uintptr_t>(mem);
    put(sv[1], base);
    put(sv[1], k);
    char c;
    if (read(sv[1], &c, 1) < 0) _exit(0);  // sleeps: never calls the transport
    _exit(0);
  }
  close(sv[1]);
  t.pid = pid;
  t.fd = sv[0];
  get(sv[0], &t.base);
  get(sv[0], &t.key);
  return t;
}

inline void stop_target(Target &t) {
  close(t.fd);
  waitpid(t.pid, nullptr, 0);
}

// Latency (median, microseconds) of len-byte RDMA writes from post to
// completion notification; *bw the bytes per second of the same loop.
inline double trelk_write(Ep &ep, const Target &t, size_t len, double *bw) {
  std::vector<char> src(len, 2);
  trelk_vec lv{reinterpret_cast<uintptr_t>(src.data()), len, nullptr};
  trelk_rspec rs{t.base, len, &t.key};
  trelk_rdma_req rq{};
  rq.lvec_trelk_rdma_req = &lv;
  rq.lcnt_trelk_rdma_req = 1;
  rq.rspec_trelk_rdma_req = &rs;
  rq.flags_trelk_rdma_req = TRELK_RQF_NCQ | TRELK_RQF_WRITE;
  std::vector<double> lat;
  long n = 0;
  double t0 = now(), end = t0 + g_secs;
  trelk_notify nt[16];
  while (now() < end) {
    double a = now();
    lrqs r{};
    rq.cookie_trelk_rdma_req = static_cast<uint64_t>(n);
    if (ep.c->trelk_rdma(&ep.e, &r, ep.c, ep.port, &rq, nullptr) != TRELK_INPROGRESS) return 0;
    while (trelk_poll_ncq(ep.c, ep.scq, nt, 16) == 0) ep.drive(false);
    lat.push_back(now() - a);
    n++;
  }
  *bw = static_cast<double>(n) * static_cast<double>(len) / (now() - t0);
  return median(lat) * 1e6;
}

}  // namespace tbench
