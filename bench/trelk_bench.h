// The transport stand-in's own figures and the frame every benchmark of
// this host runs in, shared by trelk_bench and the benchmarks that compare
// a layer above the transport with the transport alone:
//   - the two CPUs the two processes of a figure are pinned to (the
//     measuring process on the first, its forked peer on the second);
//   - the time of one cache-line transfer between those CPUs, printed
//     beside every figure (the figures move with it);
//   - a transport endpoint (context, port, posted buffers, notification
//     queues), the 64-byte send ping-pong between two processes, and the
//     one-sided write to a target process that only registered memory.
#pragma once

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bench_line.h"
#include "trelk/horvu.h"
#include "trelk/trelk.h"

namespace tbench {

// Seconds each figure is measured for (each benchmark sets its default).
inline double g_secs = 0.5;
// The two CPUs of every figure: the measuring process runs on the first,
// the peer it forks on the second.
inline int g_cpu[2] = {-1, -1};

// Pins the calling process to CPU g_cpu[side].
inline void pin(int side) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(g_cpu[side], &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    _exit(4);
  }
}

// A fork whose child runs on the second CPU.
inline pid_t fork_pinned() {
  pid_t pid = fork();
  if (pid == 0) pin(1);
  return pid;
}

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

// ---- the transport's send ping-pong ------------------------------------------

inline double trelk_pingpong(bool busy) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  pid_t pid = fork_pinned();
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

// ---- the line distance between the two CPUs -----------------------------------

// One cache-line transfer between the two CPUs (bench_line.h).
inline double line_ns() { return bench::line_ns(g_cpu[0], g_cpu[1], g_secs); }

// ---- one-sided writes ------------------------------------------------------------

struct Target {
  pid_t pid;
  uint64_t base;
  trelk_key key;
  int fd;
};

// A process that registers len bytes, from its shareable arena or from its
// heap, offers them and sleeps (it never calls the transport).
inline Target start_target(size_t len, bool shareable) {
  int sv[2];
  Target t{};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return t;
  pid_t pid = fork_pinned();
  if (pid == 0) {
    close(sv[0]);
    Ep ep;
    if (!ep.open()) _exit(2);
    char *mem;
    if (shareable) {
      horvu_memctx *root = trelk_get_horvu_mem_ctxt(ep.c);
      horvu_memctx *m = root ? root->ops->derive(root, HORVU_MEM_DERIVE_DEFAULT | HORVU_MEM_DERIVE_SHAREABLE) : nullptr;
      mem = m ? static_cast<char *>(m->ops->alloc(m, HORVU_MEM_FLAGS_DEFAULT, len, 0, "bench")) : nullptr;
      if (mem) std::memset(mem, 0, len);
    } else {
      mem = static_cast<char *>(calloc(1, len));
    }
    if (!mem) _exit(2);
    lrqs r{};
    trelk_key k{};
    if (ep.c->trelk_reg(&ep.e, &r, ep.c, ep.port, mem, len, &k, 0, 0) != TRELK_DONE) _exit(2);
    uint64_t base = reinterpret_cast<uintptr_t>(mem);
    put(sv[1], base);
    put(sv[1], k);
    char c;
    if (read(sv[1], &c, 1) < 0) _exit(0);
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

// Operations of len bytes, each started after the last one completed:
// the median time of one (over batches) in us, and the bytes per second.
template <class Op>
inline double batched(size_t len, double *bw, Op op) {
  const int batch = len <= 4096 ? 256 : 16;
  std::vector<double> per;
  long n = 0;
  double t0 = now(), end = t0 + g_secs;
  while (now() < end) {
    double a = now();
    for (int i = 0; i < batch; i++)
      if (!op(n + i)) return 0;
    per.push_back((now() - a) / batch);
    n += batch;
  }
  *bw = static_cast<double>(n) * static_cast<double>(len) / (now() - t0);
  return median(per) * 1e6;
}

inline double trelk_write(Ep &ep, const Target &t, size_t len, double *bw) {
  std::vector<char> src(len, 2);
  trelk_vec lv{reinterpret_cast<uintptr_t>(src.data()), len, nullptr};
  trelk_rspec rs{t.base, len, &t.key};
  trelk_rdma_req rq{};
  rq.lvec_trelk_rdma_req = &lv;
  rq.lcnt_trelk_rdma_req = 1;
  rq.rspec_trelk_rdma_req = &rs;
  rq.flags_trelk_rdma_req = TRELK_RQF_NCQ | TRELK_RQF_WRITE;
  trelk_notify nt[16];
  return batched(len, bw, [&](long i) {
    lrqs r{};
    rq.cookie_trelk_rdma_req = static_cast<uint64_t>(i);
    if (ep.c->trelk_rdma(&ep.e, &r, ep.c, ep.port, &rq, nullptr) != TRELK_INPROGRESS) return false;
    while (trelk_poll_ncq(ep.c, ep.scq, nt, 16) == 0) ep.drive(false);
    return true;
  });
}

// The CPUs to run on, from the command line [seconds [cpu-a cpu-b]]: the
// given ones, else the one this process is on and
// the next one it may use.
inline bool choose_cpus(int argc, char **argv) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  if (argc > 3) {
    g_cpu[0] = std::atoi(argv[2]);
    g_cpu[1] = std::atoi(argv[3]);
  } else {
    g_cpu[0] = sched_getcpu();
    for (int i = 1; i <= CPU_SETSIZE && g_cpu[1] < 0; i++) {
      int c = (g_cpu[0] + i) % CPU_SETSIZE;
      if (c != g_cpu[0] && CPU_ISSET(c, &set)) g_cpu[1] = c;
    }
  }
  return g_cpu[0] >= 0 && g_cpu[1] >= 0 && g_cpu[0] != g_cpu[1] && g_cpu[0] < CPU_SETSIZE && g_cpu[1] < CPU_SETSIZE &&
         CPU_ISSET(g_cpu[0], &set) && CPU_ISSET(g_cpu[1], &set);
}

}  // namespace tbench
