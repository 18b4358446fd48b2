// Transport stand-in figures beside their floors.
//
//   trelk_bench [seconds-per-figure [cpu-a cpu-b]]
//       (default 0.5 s; the two CPUs default to the one this starts on and
//       the next one it may use; the whole run stays well under 30 s)
//
// Every figure is measured between two processes of this host pinned to
// the two CPUs, side by side with its floor:
//   - 64-byte send ping-pong, one-way latency (median of the round trips
//     / 2), busy polling and sleeping in the wait, against a raw
//     shared-memory ring ping-pong of the same bytes (busy: spinning on the
//     ring; sleeping: a "sleeping" word and a futex) and against a raw
//     SOCK_SEQPACKET ping-pong (the socket road's floor);
//   - 64-byte message rate, against a raw SOCK_SEQPACKET stream;
//   - 64-byte one-sided write, post to completion notification (median of
//     batches), to a registration in the owner's shareable arena against a
//     plain memcpy through a shared mapping plus its completion (a
//     notification record written into a queue and read out), and to one
//     in its heap against a raw process_vm_writev;
//   - 64 KiB one-sided write bandwidth, the same pairs.
// The ratio column is stand-in / floor (for rates and bandwidths, floor /
// stand-in), so 1.00 is the floor; a figure with a target says whether the
// ratio meets it.  "line ns" is the time of one cache-line transfer between
// the two CPUs, measured by a line ping-pong just before the figure: the
// figures move with it.
#include "trelk/trelk.h"

#include "trelk/horvu.h"

#include "bench_line.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double g_secs = 0.5;
int g_cpu[2] = {-1, -1};

// Pins the calling process to CPU g_cpu[side].
void pin(int side) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(g_cpu[side], &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    _exit(4);
  }
}

// A fork whose child runs on the second CPU.
pid_t fork_pinned() {
  pid_t pid = fork();
  if (pid == 0) pin(1);
  return pid;
}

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
  const char *floor_name;
  double target;  // the ratio it must not pass; 0: none
  double line_ns;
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
  pid_t pid = fork_pinned();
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

// ---- message rate ---------------------------------------------------------------

double raw_rate() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return 0;
  pid_t pid = fork_pinned();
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
  pid_t pid = fork_pinned();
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

// ---- the shared-memory floors ------------------------------------------------

// One cache-line transfer between the two CPUs (bench_line.h).
double line_ns() { return bench::line_ns(g_cpu[0], g_cpu[1], g_secs); }

// A single-producer single-consumer ring of 64-byte messages in shared
// memory, its positions on lines of their own; a consumer that may sleep
// says so in a word the producer looks at after publishing (a futex).
struct alignas(64) Lane {
  std::atomic<uint64_t> tail;
  char pad1[56];
  std::atomic<uint64_t> head;
  char pad2[56];
  std::atomic<uint32_t> sleeping;
  char pad3[60];
  char slot[64][64];
};

void lane_send(Lane *l, const char *msg, bool sleepy) {
  uint64_t t = l->tail.load(std::memory_order_relaxed);
  while (t - l->head.load(std::memory_order_acquire) >= 64) {
  }
  std::memcpy(l->slot[t & 63], msg, 64);
  l->tail.store(t + 1, std::memory_order_release);
  if (!sleepy) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (l->sleeping.load(std::memory_order_relaxed) && l->sleeping.exchange(0))
    syscall(SYS_futex, &l->sleeping, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void lane_recv(Lane *l, char *msg, bool sleepy) {
  uint64_t h = l->head.load(std::memory_order_relaxed);
  while (l->tail.load(std::memory_order_acquire) == h) {
    if (!sleepy) continue;
    l->sleeping.store(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (l->tail.load(std::memory_order_acquire) != h) {
      l->sleeping.store(0, std::memory_order_relaxed);
      break;
    }
    syscall(SYS_futex, &l->sleeping, FUTEX_WAIT, 1, nullptr, nullptr, 0);
  }
  std::memcpy(msg, l->slot[h & 63], 64);
  l->head.store(h + 1, std::memory_order_release);
}

double ring_pingpong(bool sleepy) {
  void *m = mmap(nullptr, 2 * sizeof(Lane), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 0;
  Lane *ab = new (m) Lane(), *ba = new (static_cast<Lane *>(m) + 1) Lane();
  pid_t pid = fork_pinned();
  if (pid == 0) {
    char msg[64];
    for (;;) {
      lane_recv(ab, msg, sleepy);
      lane_send(ba, msg, sleepy);
    }
  }
  char msg[64] = {};
  std::vector<double> rtt;
  double end = now() + g_secs;
  while (now() < end) {
    double t0 = now();
    lane_send(ab, msg, sleepy);
    lane_recv(ba, msg, sleepy);
    rtt.push_back(now() - t0);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  munmap(m, 2 * sizeof(Lane));
  return median(rtt) / 2 * 1e6;
}

// ---- one-sided writes ------------------------------------------------------------

struct Target {
  pid_t pid;
  uint64_t base;
  trelk_key key;
  int fd;
};

// A process that registers len bytes, from its shareable arena or from its
// heap, offers them and sleeps (it never calls the transport).
Target start_target(size_t len, bool shareable) {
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

void stop_target(Target &t) {
  close(t.fd);
  waitpid(t.pid, nullptr, 0);
}

// Operations of len bytes, each started after the last one completed:
// the median time of one (over batches) in us, and the bytes per second.
template <class Op>
double batched(size_t len, double *bw, Op op) {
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

double raw_vm_write(const Target &t, size_t len, double *bw) {
  std::vector<char> src(len, 1);
  iovec l{src.data(), len}, r{reinterpret_cast<void *>(t.base), len};
  return batched(len, bw, [&](long) { return process_vm_writev(t.pid, &l, 1, &r, 1, 0) == static_cast<ssize_t>(len); });
}

// A memcpy into a shared mapping, then its completion: a notification
// record written into a queue of this process and read out of it.
double raw_memcpy_write(size_t len, double *bw) {
  void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 0;
  char *dst = static_cast<char *>(m);
  std::vector<char> src(len, 1);
  static trelk_notify queue[64];
  trelk_notify out{};
  double us = batched(len, bw, [&](long i) {
    std::memcpy(dst, src.data(), len);
    trelk_notify &n = queue[i & 63];
    n.opcookie_trelk_notify = static_cast<uint64_t>(i);
    n.bytes_trelk_notify = len;
    n.status_trelk_notify = TRELK_DONE;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the record is really written and read
    out = queue[i & 63];
    return out.opcookie_trelk_notify == static_cast<uint64_t>(i);
  });
  munmap(m, len);
  return us;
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
  trelk_notify nt[16];
  return batched(len, bw, [&](long i) {
    lrqs r{};
    rq.cookie_trelk_rdma_req = static_cast<uint64_t>(i);
    if (ep.c->trelk_rdma(&ep.e, &r, ep.c, ep.port, &rq, nullptr) != TRELK_INPROGRESS) return false;
    while (trelk_poll_ncq(ep.c, ep.scq, nt, 16) == 0) ep.drive(false);
    return true;
  });
}

// The CPUs to run on: the given ones, else the one this process is on and
// the next one it may use.
bool choose_cpus(int argc, char **argv) {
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

void row(const char *what, double standin, double floor, const char *unit, bool higher_better, const char *floor_name,
         double target, double line) {
  g_rows.push_back({what, standin, floor, unit, higher_better, floor_name, target, line});
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_secs = std::max(0.05, std::min(5.0, std::atof(argv[1])));
  if (!choose_cpus(argc, argv)) {
    std::fprintf(stderr, "trelk_bench: needs two different CPUs this process may use\n");
    return 2;
  }
  pin(0);
  std::printf("transport stand-in against its floors (%.2f s per figure, CPUs %d and %d)\n", g_secs, g_cpu[0],
              g_cpu[1]);
  std::fflush(stdout);  // the figures fork
  double line = line_ns();
  row("64 B send one-way, busy", trelk_pingpong(true), ring_pingpong(false), "us", false, "shm ring", 1.5, line);
  line = line_ns();
  row("64 B send one-way, sleeping", trelk_pingpong(false), ring_pingpong(true), "us", false, "shm ring+futex", 1.5,
      line);
  line = line_ns();
  row("64 B send one-way, busy", trelk_pingpong(true), raw_pingpong(true), "us", false, "seqpacket", 0, line);
  line = line_ns();
  row("64 B send one-way, sleeping", trelk_pingpong(false), raw_pingpong(false), "us", false, "seqpacket", 0, line);
  line = line_ns();
  row("64 B message rate", trelk_rate() / 1e6, raw_rate() / 1e6, "M msg/s", true, "seqpacket", 0, line);
  for (bool shareable : {true, false}) {
    Target t = start_target(64 * 1024, shareable);
    Ep ep;
    if (t.pid > 0 && ep.open()) {
      double bw1 = 0, bw2 = 0;
      line = line_ns();
      double s = trelk_write(ep, t, 64, &bw1);
      double f = shareable ? raw_memcpy_write(64, &bw2) : raw_vm_write(t, 64, &bw2);
      row(shareable ? "64 B write, shareable registration" : "64 B write, heap registration", s * 1e3, f * 1e3, "ns",
          false, shareable ? "memcpy+completion" : "process_vm_writev", shareable ? 2.0 : 0, line);
      line = line_ns();
      trelk_write(ep, t, 64 * 1024, &bw1);
      if (shareable)
        raw_memcpy_write(64 * 1024, &bw2);
      else
        raw_vm_write(t, 64 * 1024, &bw2);
      row(shareable ? "64 KiB write bw, shareable registration" : "64 KiB write bw, heap registration", bw1 / 1e9,
          bw2 / 1e9, "GB/s", true, shareable ? "memcpy+completion" : "process_vm_writev", 0, line);
    }
    stop_target(t);
  }
  std::printf("%-40s %10s %10s %7s %7s %-8s %-8s %8s  %s\n", "figure", "stand-in", "floor", "ratio", "target", "",
              "unit", "line ns", "floor");
  for (const Row &r : g_rows) {
    double ratio =
        r.higher_better ? (r.standin > 0 ? r.floor / r.standin : 0) : (r.floor > 0 ? r.standin / r.floor : 0);
    char target[16] = "-";
    if (r.target > 0) std::snprintf(target, sizeof target, "%.1f", r.target);
    const char *verdict = r.target <= 0 ? "" : ratio <= r.target ? "met" : "NOT met";
    std::printf("%-40s %10.3f %10.3f %7.2f %7s %-8s %-8s %8.1f  %s\n", r.what, r.standin, r.floor, ratio, target,
                verdict, r.unit, r.line_ns, r.floor_name);
  }
  std::printf("UCX: skipped (not installed)\n");
  return 0;
}
