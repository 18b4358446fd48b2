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
#include <linux/futex.h>
#include <sys/syscall.h>

#include "trelk_bench.h"

namespace {

using namespace tbench;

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

void row(const char *what, double standin, double floor, const char *unit, bool higher_better, const char *floor_name,
         double target, double line) {
  g_rows.push_back({what, standin, floor, unit, higher_better, floor_name, target, line});
}

}  // namespace

int main(int argc, char **argv) {
  g_secs = 0.5;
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
