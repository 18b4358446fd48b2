// Transport stand-in figures beside their floors.
//
//   trelk_bench [seconds-per-figure]   (default 0.8; the whole run stays
//                                        well under 20 s)
//
// Side by side, between two processes of this host:
//   - 64-byte send ping-pong, one-way latency (median of the round trips
//     / 2), busy polling and sleeping in the wait, against a raw
//     SOCK_SEQPACKET ping-pong of the same frames;
//   - 64-byte message rate, against a raw SOCK_SEQPACKET stream;
//   - 64-byte RDMA write latency (post to completion notification) and
//     64 KiB RDMA write bandwidth, against a raw process_vm_writev loop.
// The ratio column is stand-in / floor (for the rate and the bandwidth,
// floor / stand-in), so 1.00 is the floor and the target is 1.2 or less.
#include "trelk/trelk.h"

#include <errno.h>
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

namespace {

double g_secs = 0.8;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  const char *what;
  double standin, floor;
  const char *unit;
  bool higher_better;
};
std::vector<Row> g_rows;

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
void put(int fd, const T &v) {
  if (write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(3);
}
template <class T>
void get(int fd, T *v) {
  if (read(fd, v, sizeof *v) != static_cast<ssize_t>(sizeof *v)) _exit(3);
}

// ---- ping-pong ----------------------------------------------------------------

double raw_pingpong(bool busy) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return 0;
  char msg[64] = {};
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    for (;;) {
      ssize_t n;
      do n = recv(sv[1], msg, sizeof msg, busy ? MSG_DONTWAIT : 0);
      while (n < 0 && errno == EAGAIN);
      if (n <= 0) _exit(0);
      send(sv[1], msg, 64, 0);
    }
  }
  close(sv[1]);
  std::vector<double> rtt;
  double end = now() + g_secs;
  while (now() < end) {
    double t0 = now();
    send(sv[0], msg, 64, 0);
    ssize_t n;
    do n = recv(sv[0], msg, sizeof msg, busy ? MSG_DONTWAIT : 0);
    while (n < 0 && errno == EAGAIN);
    rtt.push_back(now() - t0);
  }
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return median(rtt) / 2 * 1e6;
}

double trelk_pingpong(bool busy) {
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

// ---- message rate ---------------------------------------------------------------

double raw_rate() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return 0;
  pid_t pid = fork();
  char msg[64] = {};
  if (pid == 0) {
    close(sv[0]);
    long n = 0;
    while (recv(sv[1], msg, sizeof msg, 0) > 0) n++;
    put(sv[1], n);
    _exit(0);
  }
  long sent = 0;
  double t0 = now(), end = t0 + g_secs;
  while (now() < end)
    for (int i = 0; i < 256; i++, sent++) send(sv[0], msg, 64, 0);
  shutdown(sv[0], SHUT_WR);
  long got = 0;
  get(sv[0], &got);
  double t = now() - t0;
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(got) / t;
}

double trelk_rate() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    Ep ep;
    if (!ep.open()) _exit(2);
    put(sv[1], ep.addr);
    // Counts messages until one that starts with 1 (the end marker).
    long total = 0;
    trelk_notify n[16];
    for (bool end = false; !end;) {
      uint32_t k = trelk_poll_ncq(ep.c, ep.rcq, n, 16);
      for (uint32_t i = 0; i < k; i++) {
        uint64_t b = n[i].opcookie_trelk_notify;
        if (ep.bufs[b * Ep::kBufLen] == 1) end = true;
        total++;
        ep.post(b);
      }
      if (!k) ep.drive(false);
    }
    put(sv[1], total);
    _exit(0);
  }
  close(sv[1]);
  Ep ep;
  if (!ep.open()) return 0;
  trelk_pid peer;
  get(sv[0], &peer);
  char msg[64] = {};
  double t0 = now(), end = t0 + g_secs;
  while (now() < end)
    for (int i = 0; i < 64; i++) ep.send(peer, msg, 64);
  msg[0] = 1;
  ep.send(peer, msg, 64);
  long got = 0;
  get(sv[0], &got);
  double t = now() - t0;
  waitpid(pid, nullptr, 0);
  close(sv[0]);
  return static_cast<double>(got) / t;
}

// ---- RDMA write ----------------------------------------------------------------

struct Target {
  pid_t pid;
  uint64_t base;
  trelk_key key;
  int fd;
};

Target start_target(size_t len) {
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

void stop_target(Target &t) {
  close(t.fd);
  waitpid(t.pid, nullptr, 0);
}

double raw_write(const Target &t, size_t len, double *bw) {
  std::vector<char> src(len, 1);
  iovec l{src.data(), len}, r{reinterpret_cast<void *>(t.base), len};
  std::vector<double> lat;
  long n = 0;
  double t0 = now(), end = t0 + g_secs;
  while (now() < end) {
    double a = now();
    if (process_vm_writev(t.pid, &l, 1, &r, 1, 0) != static_cast<ssize_t>(len)) return 0;
    lat.push_back(now() - a);
    n++;
  }
  *bw = static_cast<double>(n) * static_cast<double>(len) / (now() - t0);
  return median(lat) * 1e6;
}

double trelk_write(Ep &ep, const Target &t, size_t len, double *bw) {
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

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_secs = std::max(0.05, std::min(5.0, std::atof(argv[1])));
  std::printf("transport stand-in against its floors (%.2f s per figure)\n", g_secs);
  std::fflush(stdout);  // the figures fork
  g_rows.push_back({"64 B ping-pong one-way, busy", trelk_pingpong(true), raw_pingpong(true), "us", false});
  g_rows.push_back({"64 B ping-pong one-way, sleeping", trelk_pingpong(false), raw_pingpong(false), "us", false});
  g_rows.push_back({"64 B message rate", trelk_rate() / 1e6, raw_rate() / 1e6, "M msg/s", true});
  {
    Target t = start_target(64 * 1024);
    Ep ep;
    if (t.pid > 0 && ep.open()) {
      double bw1 = 0, bw2 = 0;
      double s = trelk_write(ep, t, 64, &bw1);
      double f = raw_write(t, 64, &bw2);
      g_rows.push_back({"64 B RDMA write latency", s, f, "us", false});
      s = trelk_write(ep, t, 64 * 1024, &bw1);
      raw_write(t, 64 * 1024, &bw2);
      g_rows.push_back({"64 KiB RDMA write bandwidth", bw1 / 1e9, bw2 / 1e9, "GB/s", true});
    }
    stop_target(t);
  }
  std::printf("%-36s %12s %12s %8s  %s\n", "figure", "stand-in", "floor", "ratio", "unit");
  for (const Row &r : g_rows) {
    double ratio =
        r.higher_better ? (r.standin > 0 ? r.floor / r.standin : 0) : (r.floor > 0 ? r.standin / r.floor : 0);
    std::printf("%-36s %12.3f %12.3f %8.2f  %s%s\n", r.what, r.standin, r.floor, ratio, r.unit,
                ratio > 1.2 ? "  (above 1.2x)" : "");
  }
  std::printf("UCX: skipped (not installed)\n");
  return 0;
}
