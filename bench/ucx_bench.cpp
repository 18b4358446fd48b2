// Between two hosts, ours against raw UCP over the same link, side by side
// in one run with their ratios:
//   - jev's 64-byte message latency against raw UCP active messages (one
//     way: half the median round trip over batches);
//   - 64 KiB one-sided write bandwidth: the transport's trelk_rdma writes (8
//     in flight, each done once its data landed at the owner, whose own
//     thread sleeps meanwhile) against raw UCP puts (8 in flight, one flush
//     at the end), the median of several runs.
//
// The two hosts are network namespaces of this machine joined by a veth
// pair (tests/ucx/ucx_hosts.h: made with addresses of their own and
// removed; needs root), UCX held to TCP on the veth.  Each measurement runs
// this program again in another mode in each namespace: the raw ones
// directly on UCP (one context and worker, busy progress; the latency's
// messages answered on the reply endpoint), ours through the public jev
// operations table and the transport with TRELK_HOST set in each namespace,
// the caller polling.
//
//   ucx_bench [ROUNDS [RUNS]]   ROUNDS round trips (20000), RUNS bandwidth
//                               runs (5); prints the figures and ratios
// The helper modes: raw-pong N, raw-ping HEXADDR N, jev-pong N,
// jev-ping HEXNAME N (latency); raw-owner, raw-put HEXADDR HEXRKEY ADDR N,
// trelk-owner, trelk-put HEXKEY N (bandwidth).
#include <jev.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ucp/api/ucp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/platform/trelk_util.h"
#include "../tests/ucx/child_proc.h"
#include "../tests/ucx/ucx_hosts.h"
#include "../tests/ucx/ucx_text.h"
#include "bench_clock.h"

namespace {

constexpr size_t kMsg = 64;
constexpr int kWarmup = 1000;
constexpr int kBatch = 100;
constexpr unsigned kAmBenchId = 3;
constexpr size_t kBlock = 64 * 1024;
constexpr unsigned kWindow = 8;
constexpr unsigned kPuts = 4000;

double now_us() { return static_cast<double>(bench::now_ns()) * 1e-3; }

// Round trips timed in batches: the median batch, per message one way.
struct Rounds {
  std::vector<double> batches;
  double one_way_us() {
    if (batches.empty()) return 0;
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2] / kBatch / 2;
  }
};

// ---- latency: raw UCP active messages ----

struct Raw {
  ucp_context_h ctx = nullptr;
  ucp_worker_h worker = nullptr;
  ucp_ep_h reply = nullptr;
  long got = 0;
};
Raw g_raw;

ucs_status_t raw_on_am(void *, const void *, size_t, void *, size_t, const ucp_am_recv_param_t *param) {
  if ((param->recv_attr & UCP_AM_RECV_ATTR_FIELD_REPLY_EP) != 0) g_raw.reply = param->reply_ep;
  g_raw.got++;
  return UCS_OK;
}

bool raw_start() {
  ucp_params_t p{};
  p.field_mask = UCP_PARAM_FIELD_FEATURES;
  p.features = UCP_FEATURE_AM;
  if (ucp_init(&p, nullptr, &g_raw.ctx) != UCS_OK) return false;
  ucp_worker_params_t wp{};
  wp.field_mask = UCP_WORKER_PARAM_FIELD_THREAD_MODE;
  wp.thread_mode = UCS_THREAD_MODE_SINGLE;
  if (ucp_worker_create(g_raw.ctx, &wp, &g_raw.worker) != UCS_OK) return false;
  ucp_am_handler_param_t hp{};
  hp.field_mask = UCP_AM_HANDLER_PARAM_FIELD_ID | UCP_AM_HANDLER_PARAM_FIELD_CB;
  hp.id = kAmBenchId;
  hp.cb = raw_on_am;
  return ucp_worker_set_am_recv_handler(g_raw.worker, &hp) == UCS_OK;
}

// Sends one message on ep and progresses until UCX is done with it.
void raw_send(ucp_ep_h ep) {
  static char msg[kMsg];
  ucp_request_param_t rp{};
  rp.op_attr_mask = UCP_OP_ATTR_FIELD_FLAGS;
  rp.flags = UCP_AM_SEND_FLAG_REPLY | UCP_AM_SEND_FLAG_EAGER;
  void *r = ucp_am_send_nbx(ep, kAmBenchId, nullptr, 0, msg, sizeof msg, &rp);
  if (UCS_PTR_IS_ERR(r)) {
    std::fprintf(stderr, "ucx_bench: raw send failed\n");
    std::exit(1);
  }
  if (r != nullptr) {
    while (ucp_request_check_status(r) == UCS_INPROGRESS) ucp_worker_progress(g_raw.worker);
    ucp_request_free(r);
  }
}

void raw_wait(long n) {
  while (g_raw.got < n) ucp_worker_progress(g_raw.worker);
}

int raw_pong(long rounds) {
  if (!raw_start()) return 1;
  ucp_address_t *a = nullptr;
  size_t len = 0;
  if (ucp_worker_get_address(g_raw.worker, &a, &len) != UCS_OK) return 1;
  std::printf("%s\n", ucxt::hex_of(a, len).c_str());
  std::fflush(stdout);
  for (long i = 1; i <= rounds; i++) {
    raw_wait(i);
    raw_send(g_raw.reply);
  }
  // The last answer is on its way before the process ends.
  for (int i = 0; i < 1000; i++) ucp_worker_progress(g_raw.worker);
  return 0;
}

int raw_ping(const std::string &addr, long rounds) {
  if (!raw_start()) return 1;
  std::vector<uint8_t> a = ucxt::unhex(addr);
  ucp_ep_params_t ep{};
  ep.field_mask = UCP_EP_PARAM_FIELD_REMOTE_ADDRESS;
  ep.address = reinterpret_cast<const ucp_address_t *>(a.data());
  ucp_ep_h e = nullptr;
  if (ucp_ep_create(g_raw.worker, &ep, &e) != UCS_OK) return 1;
  Rounds r;
  double t0 = 0;
  for (long i = 1; i <= rounds; i++) {
    if (i > kWarmup && (i - kWarmup) % kBatch == 1) t0 = now_us();
    raw_send(e);
    raw_wait(i);
    if (i > kWarmup && (i - kWarmup) % kBatch == 0) r.batches.push_back(now_us() - t0);
  }
  std::printf("us %.3f\n", r.one_way_us());
  return 0;
}

// ---- latency: jev ----

struct Jev {
  jev_ctx *ctx = nullptr;
  jev_ops *ops = nullptr;
  jev_que *lq = nullptr, *rq = nullptr;
  std::vector<unsigned char> name;
  long got = 0;
  char first[512];
  uint64_t first_len = 0;
};
Jev g_jev;

int jev_on_read(jev_aop *aop) {
  if (g_jev.got == 0 && aop->icnt_regcnt_jev_aop > 0) {
    const jev_vec &v = aop->ivec_jev_aop[0];
    g_jev.first_len = std::min<uint64_t>(v.len_jev_vec, sizeof g_jev.first);
    std::memcpy(g_jev.first, reinterpret_cast<const void *>(static_cast<uintptr_t>(v.addr_jev_vec)), g_jev.first_len);
  }
  g_jev.got++;
  return 1;
}

bool jev_start() {
  jev_initargs args;
  std::memset(&args, 0, sizeof args);
  args.version_jev_initargs = 1;
  jev_rqs rs{0, 0};
  g_jev.ctx = jev_init(&rs, &args);
  if (g_jev.ctx == nullptr) return false;
  g_jev.ops = jev_ctx_ops(g_jev.ctx);
  g_jev.name.assign(g_jev.ops->sz_jev_ops(g_jev.ctx, 0), 0);
  g_jev.lq = g_jev.ops->create_jev_ops(g_jev.ctx, &rs, g_jev.name.data(), "bench", 512, 64, jev_on_read, 0, 1, nullptr,
                                       0, nullptr);
  return g_jev.lq != nullptr;
}

void jev_poll() {
  jev_rqs rs{0, 0};
  (void)g_jev.ops->wait_jev_ops(g_jev.ctx, &rs, 0, 0, 0, nullptr, nullptr, nullptr, 1, nullptr);
}

// Sends len bytes of payload (64 for the figures) on the remote queue.
void jev_send(const void *payload, uint64_t len) {
  static char buf[512];
  std::memcpy(buf + JEV_HDR_SIZE, payload, len);
  jev_vec v{reinterpret_cast<uintptr_t>(buf), JEV_HDR_SIZE + len, nullptr};
  for (;;) {
    jev_aop aop;
    std::memset(&aop, 0, sizeof aop);
    aop.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
    aop.op_jev_aop = jevaopMsgSnd;
    aop.icnt_regcnt_jev_aop = 1;
    aop.ivec_jev_aop = &v;
    uint32_t r = g_jev.ops->op_jev_ops(g_jev.rq, &aop);
    if (r == JEV_SUCC) return;
    if (r != JEV_RETRY) {
      std::fprintf(stderr, "ucx_bench: jev send failed: %u\n", aop.rqs_jev_aop.err_jev_rqs);
      std::exit(1);
    }
    jev_poll();
  }
}

void jev_wait(long n) {
  while (g_jev.got < n) jev_poll();
}

bool jev_open(const void *name) {
  jev_rqs rs{0, 0};
  g_jev.rq = g_jev.ops->open_jev_ops(g_jev.ctx, static_cast<const jev_name *>(name), &rs, 0, 0);
  return g_jev.rq != nullptr;
}

int jev_pong(long rounds) {
  if (!jev_start()) return 1;
  std::printf("%s\n", ucxt::hex_of(g_jev.name.data(), g_jev.name.size()).c_str());
  std::fflush(stdout);
  jev_wait(1);  // the other side's name (the payload, without the header)
  if (g_jev.first_len != g_jev.name.size() || !jev_open(g_jev.first)) return 1;
  static const char msg[kMsg] = {};
  for (long i = 1; i <= rounds; i++) {
    jev_wait(i + 1);
    jev_send(msg, sizeof msg);
  }
  for (int i = 0; i < 1000; i++) jev_poll();
  return 0;
}

int jev_ping(const std::string &name, long rounds) {
  if (!jev_start()) return 1;
  std::vector<uint8_t> n = ucxt::unhex(name);
  if (n.size() != g_jev.name.size() || !jev_open(n.data())) return 1;
  jev_send(g_jev.name.data(), g_jev.name.size());
  static const char msg[kMsg] = {};
  Rounds r;
  double t0 = 0;
  for (long i = 1; i <= rounds; i++) {
    if (i > kWarmup && (i - kWarmup) % kBatch == 1) t0 = now_us();
    jev_send(msg, sizeof msg);
    jev_wait(i);
    if (i > kWarmup && (i - kWarmup) % kBatch == 0) r.batches.push_back(now_us() - t0);
  }
  std::printf("us %.3f\n", r.one_way_us());
  return 0;
}

bool stdin_open() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char c;
  return ::read(0, &c, 1) > 0;
}

// Runs n writes after a tenth of that to warm up, and prints the figure.
template <class Run>
int report(Run &run, unsigned n) {
  if (!run(n / 10)) return 1;
  const uint64_t t0 = bench::now_ns();
  if (!run(n)) return 1;
  const uint64_t t1 = bench::now_ns();
  std::printf("gbps %.3f\n", double(n) * kBlock / double(t1 - t0));
  std::fflush(stdout);
  return 0;
}

// ---- bandwidth: raw UCP puts -----------------------------------------------------------

// One UCP context with the RMA feature and a single-threaded worker.
struct Ucp {
  ucp_context_h ctx = nullptr;
  ucp_worker_h w = nullptr;
  bool start() {
    ucp_params_t p{};
    p.field_mask = UCP_PARAM_FIELD_FEATURES;
    p.features = UCP_FEATURE_RMA;
    if (ucp_init(&p, nullptr, &ctx) != UCS_OK) return false;
    ucp_worker_params_t wp{};
    wp.field_mask = UCP_WORKER_PARAM_FIELD_THREAD_MODE;
    wp.thread_mode = UCS_THREAD_MODE_SINGLE;
    return ucp_worker_create(ctx, &wp, &w) == UCS_OK;
  }
};

int raw_owner() {
  Ucp u;
  if (!u.start()) return 1;
  static std::vector<uint8_t> mem(kBlock * kWindow);
  ucp_mem_map_params_t mp{};
  mp.field_mask = UCP_MEM_MAP_PARAM_FIELD_ADDRESS | UCP_MEM_MAP_PARAM_FIELD_LENGTH;
  mp.address = mem.data();
  mp.length = mem.size();
  ucp_mem_h memh;
  void *rk = nullptr;
  size_t rklen = 0;
  ucp_address_t *a = nullptr;
  size_t alen = 0;
  if (ucp_mem_map(u.ctx, &mp, &memh) != UCS_OK || ucp_rkey_pack(u.ctx, memh, &rk, &rklen) != UCS_OK ||
      ucp_worker_get_address(u.w, &a, &alen) != UCS_OK)
    return 1;
  ucxt::say("raw " + ucxt::hex_of(a, alen) + " " + ucxt::hex_of(rk, rklen) + " " +
            std::to_string(reinterpret_cast<uintptr_t>(mem.data())));
  // The owner runs its worker (the TCP transport needs it for puts to land).
  while (stdin_open())
    for (int i = 0; i < 1000; i++) ucp_worker_progress(u.w);
  return 0;
}

unsigned g_done = 0;
void on_put(void *req, ucs_status_t, void *) {
  g_done++;
  ucp_request_free(req);
}

int raw_put(const std::string &ahex, const std::string &rkhex, uint64_t raddr, unsigned n) {
  Ucp u;
  if (!u.start()) return 1;
  std::vector<uint8_t> addr = ucxt::unhex(ahex), rkb = ucxt::unhex(rkhex);
  ucp_ep_params_t ep{};
  ep.field_mask = UCP_EP_PARAM_FIELD_REMOTE_ADDRESS;
  ep.address = reinterpret_cast<const ucp_address_t *>(addr.data());
  ucp_ep_h e;
  ucp_rkey_h rk;
  if (ucp_ep_create(u.w, &ep, &e) != UCS_OK || ucp_ep_rkey_unpack(e, rkb.data(), &rk) != UCS_OK) return 1;
  std::vector<uint8_t> src(kBlock * kWindow, 0x5a);
  auto flush = [&] {
    ucp_request_param_t fp{};
    void *f = ucp_ep_flush_nbx(e, &fp);
    if (UCS_PTR_IS_PTR(f)) {
      while (ucp_request_check_status(f) == UCS_INPROGRESS) ucp_worker_progress(u.w);
      ucp_request_free(f);
    }
  };
  auto run = [&](unsigned count) {
    unsigned posted = 0;
    g_done = 0;
    while (g_done < count) {
      while (posted < count && posted - g_done < kWindow) {
        ucp_request_param_t rp{};
        rp.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK;
        rp.cb.send = on_put;
        const size_t slot = posted % kWindow;
        void *q = ucp_put_nbx(e, src.data() + slot * kBlock, kBlock, raddr + slot * kBlock, rk, &rp);
        if (UCS_PTR_IS_ERR(q)) return false;
        if (q == nullptr) g_done++;
        posted++;
      }
      ucp_worker_progress(u.w);
    }
    flush();
    return true;
  };
  return report(run, n);
}

// ---- bandwidth: the transport -------------------------------------------------------

int trelk_owner() {
  tkt::Ctx x;
  if (!x.c) return 1;
  tkt::Port port(x, nullptr, nullptr);
  if (!port.ok) return 1;
  static std::vector<uint8_t> mem(kBlock * kWindow);
  trelk_key key{};
  if (port.reg(mem.data(), mem.size(), &key) != TRELK_DONE) return 1;
  ucxt::say("key " + ucxt::hex_of(&key, sizeof key));
  // Asleep in this read: the transport's progress thread takes the writes.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int trelk_put(const std::string &khex, unsigned n) {
  tkt::Ctx x;
  if (!x.c) return 1;
  trelk_ncq *scq = x.ncq("SCQ");
  tkt::Port port(x, scq, nullptr);
  if (!port.ok) return 1;
  trelk_key key{};
  std::vector<uint8_t> kb = ucxt::unhex(khex);
  if (kb.size() != sizeof key) return 1;
  std::memcpy(&key, kb.data(), sizeof key);
  std::vector<uint8_t> src(kBlock * kWindow, 0x5a);
  auto run = [&](unsigned count) {
    unsigned posted = 0, done = 0;
    while (done < count) {
      while (posted < count && posted - done < kWindow) {
        const size_t slot = posted % kWindow;
        if (port.rdma(true, src.data() + slot * kBlock, kBlock, key.base_trelk_key + slot * kBlock, &key, posted + 1) !=
            TRELK_INPROGRESS)
          return false;
        posted++;
      }
      x.wait(0);
      trelk_notify nt[16];
      uint32_t k = trelk_poll_ncq(x.c, scq, nt, 16);
      for (uint32_t i = 0; i < k; i++)
        if (nt[i].status_trelk_notify != TRELK_DONE) return false;
      done += k;
    }
    return true;
  };
  return report(run, n);
}

// ---- the driver ----------------------------------------------------------

// A helper mode of this program in host a or b.
std::vector<std::string> in(const ucxt::TwoHosts &h, bool on_a, const std::string &self,
                            const std::vector<std::string> &args) {
  std::vector<std::string> v = h.in(on_a);
  v.push_back(self);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// The first side (host a) answers one line; writer makes the second side's
// arguments from it (host b), whose one line is the figure's.
std::string run_pair(const ucxt::TwoHosts &h, const std::string &self, const std::vector<std::string> &first,
                     std::vector<std::string> (*second)(const std::string &line)) {
  ChildProc o, i;
  if (!o.start(in(h, true, self, first))) return "";
  std::vector<std::string> w = second(o.line());
  if (w.empty() || !i.start(in(h, false, self, w))) return "";
  std::string figure = i.line();
  i.wait_exit();
  return figure;
}

long g_rounds = 0;

std::vector<std::string> raw_pinger(const std::string &l) {
  if (l.empty()) return {};
  return {"raw-ping", l, std::to_string(g_rounds)};
}

std::vector<std::string> jev_pinger(const std::string &l) {
  if (l.empty()) return {};
  return {"jev-ping", l, std::to_string(g_rounds)};
}

std::vector<std::string> raw_writer(const std::string &l) {
  char a[1 << 12], rk[1 << 12];
  unsigned long long addr = 0;
  if (l.size() > sizeof a || std::sscanf(l.c_str(), "raw %4095s %4095s %llu", a, rk, &addr) != 3) return {};
  return {"raw-put", a, rk, std::to_string(addr), std::to_string(kPuts)};
}

std::vector<std::string> trelk_writer(const std::string &l) {
  if (l.rfind("key ", 0) != 0) return {};
  return {"trelk-put", l.substr(4), std::to_string(kPuts)};
}

// The number after word in a helper's figure line (0 when it failed).
double figure_of(const std::string &l, const char *word) {
  double v = 0;
  const std::string fmt = std::string(word) + " %lf";
  return std::sscanf(l.c_str(), fmt.c_str(), &v) == 1 ? v : 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "raw-pong") == 0) return raw_pong(std::atol(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "raw-ping") == 0) return raw_ping(argv[2], std::atol(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "jev-pong") == 0) return jev_pong(std::atol(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "jev-ping") == 0) return jev_ping(argv[2], std::atol(argv[3]));
  if (argc >= 2 && std::strcmp(argv[1], "raw-owner") == 0) return raw_owner();
  if (argc == 6 && std::strcmp(argv[1], "raw-put") == 0)
    return raw_put(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), static_cast<unsigned>(std::atoi(argv[5])));
  if (argc >= 2 && std::strcmp(argv[1], "trelk-owner") == 0) return trelk_owner();
  if (argc == 4 && std::strcmp(argv[1], "trelk-put") == 0)
    return trelk_put(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
  g_rounds = kWarmup + (argc >= 2 ? std::max(std::atol(argv[1]), 1L * kBatch) : 20000L);
  const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5;
  if (::geteuid() != 0) {
    ucxt::say("ucx_bench: not root: the two test hosts (network namespaces) cannot be made; nothing measured");
    return 0;
  }
  ucxt::TwoHosts h;
  std::string why;
  if (!h.make("tkbn", "10.252", &why)) {
    ucxt::say("ucx_bench: " + why + "; nothing measured");
    return 0;
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  const std::string pong = std::to_string(g_rounds);
  const double lraw = figure_of(run_pair(h, self, {"raw-pong", pong}, raw_pinger), "us");
  const double ljev = figure_of(run_pair(h, self, {"jev-pong", pong}, jev_pinger), "us");
  std::vector<double> braw, bours;
  for (int r = 0; r < runs; r++) {
    braw.push_back(figure_of(run_pair(h, self, {"raw-owner"}, raw_writer), "gbps"));
    bours.push_back(figure_of(run_pair(h, self, {"trelk-owner"}, trelk_writer), "gbps"));
  }
  const double braw_m = median(braw), bours_m = median(bours);
  std::printf(
      "between two namespaces over a veth pair, UCX on TCP: %ld round trips; %u writes of 64 KiB, %u in "
      "flight, median of %d runs\n",
      g_rounds - kWarmup, kPuts, kWindow, runs);
  std::printf("%-40s %10s %10s %8s %s\n", "figure", "ours", "raw UCP", "ratio",
              "unit (ratio: times slower, target 1.3)");
  const double lr = lraw > 0 ? ljev / lraw : 0;
  const double br = bours_m > 0 ? braw_m / bours_m : 0;
  std::printf("%-40s %10.2f %10.2f %8.2f %s%s\n", "jev 64 B message latency (one way)", ljev, lraw, lr, "us",
              lr > 1.3 ? "  (above 1.3x)" : "");
  std::printf("%-40s %10.3f %10.3f %8.2f %s%s\n", "trelk_rdma 64 KiB write bandwidth", bours_m, braw_m, br, "GB/s",
              br > 1.3 ? "  (above 1.3x)" : "");
  return lraw > 0 && ljev > 0 && braw_m > 0 && bours_m > 0 ? 0 : 1;
}
