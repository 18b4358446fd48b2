// jev figures beside the transport's own, in one run.
//
//   jev_bench [seconds-per-figure [cpu-a cpu-b]]
//       (default 0.8 s; the two CPUs default to the one this starts on and
//       the next one it may use, as in trelk_bench)
//
// Side by side, between two processes of this host pinned to the two CPUs:
//   - 64-byte jev message ping-pong, one-way latency (median round trip /
//     2): both sides busy (jev_wait without drive, a synchronous jev_op
//     send) against the transport's busy send ping-pong; both sides
//     fd-driven (jev_wait_fds, poll() on the descriptors, jev_procfds)
//     against the transport's ping-pong sleeping in its wait;
//   - 64-byte jev RDMA write latency (median of batches), jev_direct_op by
//     key to completion callback (the writer busy in jev_wait), against the
//     transport's RDMA write from post to completion notification;
//   - 64 KiB jev RDMA write bandwidth of the same loop against the
//     transport's.
// The ratio column is jev / transport (for the bandwidth, transport / jev),
// so 1.00 means jev adds nothing; the target is 1.3 or less. "line ns" is
// the time of one cache-line transfer between the two CPUs, measured just
// before the pair of figures: the figures move with it. The transport
// figures, the pinning and the line measure come from the same code as
// trelk_bench's (trelk_bench.h), so they follow whatever road the
// transport takes underneath.
#include <poll.h>

#include <string>

#include "jev.h"
#include "trelk_bench.h"

namespace {

using namespace tbench;

constexpr size_t kPayload = 64;

// ---- one jev side ---------------------------------------------------------------

int g_read;     // messages read by this process
int g_written;  // RDMA writes completed

int on_read(jev_aop *) {
  g_read++;
  return 1;
}
int on_written(jev_aop *) {
  g_written++;
  return 1;
}

struct Side {
  jev_ctx *ctx = nullptr;
  jev_ops *ops = nullptr;
  jev_que *lq = nullptr, *rq = nullptr;
  std::vector<uint8_t> name;
  bool fds = false;
  std::string msg = std::string(JEV_HDR_SIZE + kPayload, 'm');
  jev_vec v{};

  bool init(bool with_queue) {
    jev_initargs a;
    memset(&a, 0, sizeof a);
    a.version_jev_initargs = 1;
    a.flags_jev_initargs = jevfacilRDMA;
    jev_rqs rs{0, 0};
    ctx = jev_init(&rs, &a);
    if (ctx == nullptr) return false;
    ops = jev_ctx_ops(ctx);
    name.assign(ops->sz_jev_ops(ctx, 0), 0);
    if (with_queue)
      lq = ops->create_jev_ops(ctx, &rs, name.data(), "bench", 256, 64, on_read, 0, 1, nullptr, 0, nullptr);
    v = {reinterpret_cast<uintptr_t>(msg.data()), msg.size(), nullptr};
    return !with_queue || lq != nullptr;
  }
  bool open(const std::vector<uint8_t> &peer) {
    jev_rqs rs{0, 0};
    rq = ops->open_jev_ops(ctx, reinterpret_cast<const jev_name *>(peer.data()), &rs, 0, 0);
    return rq != nullptr;
  }
  // One turn of the thread lent to the context.
  void turn() {
    jev_rqs rs{0, 0};
    if (!fds) {
      (void)ops->wait_jev_ops(ctx, &rs, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr);
      return;
    }
    int f[8];
    uint32_t n = 0;
    if (ops->wait_fds_jev_ops(ctx, &rs, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, 0, f, 8, &n) != JEV_RETRY || n == 0)
      return;
    pollfd p[8];
    for (uint32_t i = 0; i < n; i++) p[i] = {f[i], POLLIN, 0};
    if (poll(p, n, 1000) > 0) (void)ops->procfds_jev_ops(ctx, reinterpret_cast<uintptr_t>(f), n, 0);
  }
  // A synchronous 64-byte send (the transport busy: a turn, then again).
  bool send() {
    for (;;) {
      jev_aop d;
      memset(&d, 0, sizeof d);
      d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
      d.op_jev_aop = jevaopMsgSnd;
      d.icnt_regcnt_jev_aop = 1;
      d.ivec_jev_aop = &v;
      const uint32_t r = ops->op_jev_ops(rq, &d);
      if (r == JEV_SUCC) return true;
      if (r != JEV_RETRY) return false;
      turn();
    }
  }
  void wait_read(int n) {
    while (g_read < n) turn();
  }
  ~Side() {
    if (ctx == nullptr) return;
    jev_rqs rs{0, 0};
    if (rq != nullptr) ops->close_jev_ops(rq, &rs, 0, nullptr);
    if (lq != nullptr) ops->delete_jev_ops(lq, &rs, 0, nullptr);
    ops->fini_jev_ops(ctx, &rs, 0);
  }
};

void put_bytes(int fd, const std::vector<uint8_t> &b) {
  const uint64_t n = b.size();
  put(fd, n);
  if (write(fd, b.data(), n) != static_cast<ssize_t>(n)) _exit(3);
}
std::vector<uint8_t> get_bytes(int fd) {
  uint64_t n = 0;
  get(fd, &n);
  std::vector<uint8_t> b(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t k = read(fd, b.data() + got, n - got);
    if (k <= 0) _exit(3);
    got += static_cast<size_t>(k);
  }
  return b;
}

// ---- ping-pong ------------------------------------------------------------------

double jev_pingpong(bool fds) {
  g_read = 0;  // of this figure, in both processes
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  std::fflush(stdout);
  pid_t pid = fork_pinned();
  if (pid == 0) {
    close(sv[0]);
    Side s;
    s.fds = fds;
    if (!s.init(true)) _exit(2);
    put_bytes(sv[1], s.name);
    if (!s.open(get_bytes(sv[1]))) _exit(2);
    for (int n = 1;; n++) {
      s.wait_read(n);
      if (!s.send()) _exit(0);
    }
  }
  close(sv[1]);
  std::vector<double> rtt;
  {
    Side s;
    s.fds = fds;
    if (!s.init(true)) return 0;
    std::vector<uint8_t> peer = get_bytes(sv[0]);
    put_bytes(sv[0], s.name);
    if (!s.open(peer)) return 0;
    const double end = now() + g_secs;
    for (int n = 1; now() < end; n++) {
      const double t0 = now();
      if (!s.send()) break;
      s.wait_read(n);
      rtt.push_back(now() - t0);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(sv[0]);
  return median(rtt) / 2 * 1e6;
}

// ---- RDMA write ---------------------------------------------------------------

struct JevTarget {
  pid_t pid = -1;
  int fd = -1;
  std::vector<uint8_t> key;
};

// A process that registers len bytes through jev, hands out the key and
// sleeps (it never calls the library again).
JevTarget start_jev_target(size_t len) {
  JevTarget t;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return t;
  std::fflush(stdout);
  pid_t pid = fork_pinned();
  if (pid == 0) {
    close(sv[0]);
    Side s;
    if (!s.init(false)) _exit(2);
    char *mem = static_cast<char *>(calloc(1, len));
    jev_rqs rs{0, 0};
    jev_key *k = s.ops->register_jev_ops(s.ctx, &rs, mem, len, 0, nullptr);
    if (k == nullptr) _exit(2);
    const uint8_t *kb = reinterpret_cast<const uint8_t *>(k);
    put_bytes(sv[1], std::vector<uint8_t>(kb, kb + s.ops->sz_jev_ops(s.ctx, 1)));
    char c;
    if (read(sv[1], &c, 1) < 0) _exit(0);
    _exit(0);
  }
  close(sv[1]);
  t.pid = pid;
  t.fd = sv[0];
  t.key = get_bytes(sv[0]);
  return t;
}

double jev_write(const JevTarget &t, size_t len, double *bw) {
  Side s;
  if (!s.init(false)) return 0;
  std::vector<uint8_t> key(t.key);
  jev_key *k = reinterpret_cast<jev_key *>(key.data());
  std::vector<char> src(len, 3);
  jev_vec lv{reinterpret_cast<uintptr_t>(src.data()), len, nullptr};
  // The same batches as the transport's write, so the two figures compare
  // like with like.
  return batched(len, bw, [&](long) {
    jev_aop d;
    memset(&d, 0, sizeof d);
    d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
    d.op_jev_aop = jevaopRdmaWrite;
    d.lcnt_jev_aop = 1;
    d.lvec_jev_aop = &lv;
    d.rkey_jev_aop = k;
    d.rva_jev_aop = k->addr_jev_key;
    d.ncb_jev_aop = on_written;
    const int before = g_written;
    if (s.ops->direct_op_jev_ops(s.ctx, &d, nullptr) != JEV_INPROGRESS) return false;
    while (g_written == before) s.turn();
    return true;
  });
}

struct Row {
  const char *what;
  double jev, trelk;
  const char *unit;
  bool higher_better;
  double line_ns;
};

}  // namespace

int main(int argc, char **argv) {
  g_secs = 0.8;
  if (argc > 1) g_secs = std::max(0.05, std::min(5.0, std::atof(argv[1])));
  if (!choose_cpus(argc, argv)) {
    std::fprintf(stderr, "jev_bench: needs two different CPUs this process may use\n");
    return 2;
  }
  pin(0);
  std::printf("jev against the transport alone (%.2f s per figure, CPUs %d and %d)\n", g_secs, g_cpu[0], g_cpu[1]);
  std::fflush(stdout);  // the figures fork
  std::vector<Row> rows;
  double line = line_ns();
  rows.push_back({"64 B ping-pong one-way, busy", jev_pingpong(false), trelk_pingpong(true), "us", false, line});
  line = line_ns();
  rows.push_back({"64 B ping-pong one-way, fd-driven", jev_pingpong(true), trelk_pingpong(false), "us", false, line});
  {
    JevTarget jt = start_jev_target(64 * 1024);
    Target tt = start_target(64 * 1024, false);
    Ep ep;
    if (jt.pid > 0 && tt.pid > 0 && ep.open()) {
      double jbw = 0, tbw = 0;
      line = line_ns();
      const double j = jev_write(jt, 64, &jbw);
      const double t = trelk_write(ep, tt, 64, &tbw);
      rows.push_back({"64 B RDMA write latency", j, t, "us", false, line});
      line = line_ns();
      (void)jev_write(jt, 64 * 1024, &jbw);
      (void)trelk_write(ep, tt, 64 * 1024, &tbw);
      rows.push_back({"64 KiB RDMA write bandwidth", jbw / 1e9, tbw / 1e9, "GB/s", true, line});
    }
    stop_target(tt);
    if (jt.pid > 0) {
      close(jt.fd);
      waitpid(jt.pid, nullptr, 0);
    }
  }
  std::printf("%-36s %12s %12s %8s %-5s %8s\n", "figure", "jev", "transport", "ratio", "unit", "line ns");
  for (const Row &r : rows) {
    const double ratio = r.higher_better ? (r.jev > 0 ? r.trelk / r.jev : 0) : (r.trelk > 0 ? r.jev / r.trelk : 0);
    std::printf("%-36s %12.3f %12.3f %8.2f %-5s %8.1f%s\n", r.what, r.jev, r.trelk, ratio, r.unit, r.line_ns,
                ratio > 1.3 ? "  (above 1.3x)" : "");
  }
  return 0;
}
