// Between two hosts: jev's 64-byte message latency against raw UCP active
// messages over the same link, side by side in one run.
//
// The two hosts are network namespaces of this machine joined by a veth
// pair, which this program makes (with addresses of its own) and removes;
// UCX is held to TCP on the veth in both measurements.  Each measurement
// is a ping-pong between a process in each namespace (this program again,
// in another mode): the raw one written directly on UCP (one context and
// worker, busy progress, 64-byte active messages answered on the reply
// endpoint, as ucx_perftest's am latency test does), the jev one through
// the public operations table with TRELK_HOST set in each namespace, the
// caller polling (jev_wait with no timeout).  Figures are one-way latency:
// half the median round trip over batches.  Needs root (namespaces).
//
//   ucx_bench [ROUNDS]          runs both and prints figures and the ratio
#include <jev.h>

#include <fcntl.h>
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

namespace {

constexpr size_t kMsg = 64;
constexpr int kWarmup = 1000;
constexpr int kBatch = 100;
constexpr unsigned kAmBenchId = 3;

double now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

std::string hex(const void *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    auto b = static_cast<const unsigned char *>(p)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

std::vector<unsigned char> unhex(const std::string &s) {
  std::vector<unsigned char> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    v.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}

// Round trips timed in batches: the median batch, per message one way.
struct Rounds {
  std::vector<double> batches;
  double one_way_us() {
    if (batches.empty()) return 0;
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2] / kBatch / 2;
  }
};

// ---- raw UCP ----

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
  std::printf("%s\n", hex(a, len).c_str());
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
  std::vector<unsigned char> a = unhex(addr);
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

// ---- jev ----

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
  std::printf("%s\n", hex(g_jev.name.data(), g_jev.name.size()).c_str());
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
  std::vector<unsigned char> n = unhex(name);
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

// ---- the two hosts ----

int sh(const std::string &cmd) {
  int r = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

struct Hosts {
  std::string a, b, va, vb, ipa, ipb;
  bool made = false;
  bool make() {
    const unsigned id = static_cast<unsigned>(::getpid()) % 100000;
    a = "tkbencha" + std::to_string(id);
    b = "tkbenchb" + std::to_string(id);
    va = "tkbva" + std::to_string(id);
    vb = "tkbvb" + std::to_string(id);
    const std::string net = "10.249." + std::to_string(id % 250);
    ipa = net + ".1";
    ipb = net + ".2";
    if (sh("ip netns add " + a) != 0) return false;
    made = true;
    if (sh("ip netns add " + b) != 0 ||
        sh("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b) != 0 ||
        sh("ip -n " + a + " addr add " + ipa + "/30 dev " + va) != 0 ||
        sh("ip -n " + b + " addr add " + ipb + "/30 dev " + vb) != 0 ||
        sh("ip -n " + a + " link set " + va + " up") != 0 || sh("ip -n " + b + " link set " + vb + " up") != 0 ||
        sh("ip -n " + a + " link set lo up") != 0 || sh("ip -n " + b + " link set lo up") != 0)
      return false;
    while (sh("ip -n " + a + " link show dev " + va + " | grep -q LOWER_UP") != 0 ||
           sh("ip -n " + b + " link show dev " + vb + " | grep -q LOWER_UP") != 0)
      ::usleep(10000);
    return true;
  }
  ~Hosts() {
    if (made) {
      sh("ip netns del " + a);
      sh("ip netns del " + b);
    }
  }
};

// This program in namespace ns with args; its standard output.
FILE *start(const Hosts &h, bool on_a, const std::vector<std::string> &args, pid_t *pid) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  std::vector<std::string> argv{"ip",
                                "netns",
                                "exec",
                                on_a ? h.a : h.b,
                                "env",
                                "UCX_TLS=tcp",
                                "UCX_NET_DEVICES=" + (on_a ? h.va : h.vb),
                                "TRELK_HOST=" + (on_a ? h.ipa : h.ipb),
                                "/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<const char *> av;
  static std::string self;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return nullptr;
  self.assign(buf, static_cast<size_t>(n));
  argv[8] = self;
  for (const std::string &s : argv) av.push_back(s.c_str());
  av.push_back(nullptr);
  *pid = ::fork();
  if (*pid == 0) {
    ::dup2(p[1], 1);
    ::execvp(av[0], const_cast<char *const *>(av.data()));
    ::_exit(127);
  }
  ::close(p[1]);
  return ::fdopen(p[0], "r");
}

std::string line(FILE *f) {
  char buf[16384];
  if (f == nullptr || std::fgets(buf, sizeof buf, f) == nullptr) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One ping-pong of kind ("raw" or "jev"): the one-way latency in us, 0
// when it failed.
double measure(const Hosts &h, const std::string &kind, long rounds) {
  pid_t pp = -1, pi = -1;
  FILE *pong = start(h, true, {kind + "-pong", std::to_string(rounds)}, &pp);
  std::string addr = line(pong);
  double us = 0;
  if (!addr.empty()) {
    FILE *ping = start(h, false, {kind + "-ping", addr, std::to_string(rounds)}, &pi);
    std::string r = line(ping);
    if (r.rfind("us ", 0) == 0) us = std::atof(r.c_str() + 3);
    if (ping != nullptr) std::fclose(ping);
    if (pi > 0) ::waitpid(pi, nullptr, 0);
  }
  if (pong != nullptr) std::fclose(pong);
  if (pp > 0) ::waitpid(pp, nullptr, 0);
  return us;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "raw-pong") == 0) return raw_pong(std::atol(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "raw-ping") == 0) return raw_ping(argv[2], std::atol(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "jev-pong") == 0) return jev_pong(std::atol(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "jev-ping") == 0) return jev_ping(argv[2], std::atol(argv[3]));
  const long rounds = kWarmup + (argc == 2 ? std::max(std::atol(argv[1]), 1L * kBatch) : 20000L);
  if (::geteuid() != 0) {
    std::printf("ucx_bench: skipped: not root (the two hosts are network namespaces)\n");
    return 0;
  }
  Hosts h;
  if (!h.make()) {
    std::printf("ucx_bench: skipped: the two test hosts (namespaces and veth) cannot be made\n");
    return 0;
  }
  const double raw = measure(h, "raw", rounds);
  const double jev = measure(h, "jev", rounds);
  std::printf("between two namespaces over a veth pair, UCX on TCP, %ld round trips\n", rounds - kWarmup);
  std::printf("%-34s %10s %10s %8s %s\n", "figure", "jev", "raw UCP", "ratio", "unit");
  const double ratio = raw > 0 ? jev / raw : 0;
  std::printf("%-34s %10.2f %10.2f %8.2f %s%s\n", "64 B message latency (one way)", jev, raw, ratio, "us",
              ratio > 1.3 ? "  (above 1.3x)" : "");
  return raw > 0 && jev > 0 ? 0 : 1;
}
