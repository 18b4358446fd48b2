// The transport between two hosts against raw UCP over the same link: two
// network namespaces joined by a veth pair (made and removed here, with
// addresses of their own; needs root), UCX held to TCP on the veth.
//
// 64 KiB one-sided write bandwidth: the transport's trelk_rdma writes (8 in
// flight, each done once its data landed at the owner, whose own thread
// sleeps meanwhile) against ucx_perftest-style raw UCP puts (8 in flight,
// one flush at the end), side by side, each run several times; the medians
// and their ratio are printed.
//
// ucx_rma_bench [ROUNDS]: the driver.  The other modes are its helpers, run in
// one namespace each: raw-owner, raw-put HEXADDR HEXRKEY ADDR N,
// trelk-owner, trelk-put HEXKEY N.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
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

constexpr size_t kMsg = 64 * 1024;
constexpr unsigned kWindow = 8;
constexpr unsigned kPuts = 4000;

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
  std::printf("gbps %.3f\n", double(n) * kMsg / double(t1 - t0));
  std::fflush(stdout);
  return 0;
}

// ---- raw UCP -----------------------------------------------------------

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
  static std::vector<uint8_t> mem(kMsg * kWindow);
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
  std::vector<uint8_t> src(kMsg * kWindow, 0x5a);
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
        void *q = ucp_put_nbx(e, src.data() + slot * kMsg, kMsg, raddr + slot * kMsg, rk, &rp);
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

// ---- the transport -------------------------------------------------------

int trelk_owner() {
  tkt::Ctx x;
  if (!x.c) return 1;
  tkt::Port port(x, nullptr, nullptr);
  if (!port.ok) return 1;
  static std::vector<uint8_t> mem(kMsg * kWindow);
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
  std::vector<uint8_t> src(kMsg * kWindow, 0x5a);
  auto run = [&](unsigned count) {
    unsigned posted = 0, done = 0;
    while (done < count) {
      while (posted < count && posted - done < kWindow) {
        const size_t slot = posted % kWindow;
        if (port.rdma(true, src.data() + slot * kMsg, kMsg, key.base_trelk_key + slot * kMsg, &key, posted + 1) !=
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

double gbps_of(const std::string &l) {
  double g = 0;
  return std::sscanf(l.c_str(), "gbps %lf", &g) == 1 ? g : 0;
}

// A helper mode of this program in host a or b.
std::vector<std::string> in(const ucxt::TwoHosts &h, bool on_a, const std::string &self,
                            const std::vector<std::string> &args) {
  std::vector<std::string> v = h.in(on_a);
  v.push_back(self);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// The owner's first line, then the writer's figure (0 when it failed).
double run_pair(const ucxt::TwoHosts &h, const std::string &self, const std::vector<std::string> &owner,
                std::vector<std::string> (*writer)(const std::string &line)) {
  ChildProc o, i;
  if (!o.start(in(h, true, self, owner))) return 0;
  std::vector<std::string> w = writer(o.line());
  if (w.empty() || !i.start(in(h, false, self, w))) return 0;
  return gbps_of(i.line());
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "raw-owner") == 0) return raw_owner();
  if (argc == 6 && std::strcmp(argv[1], "raw-put") == 0)
    return raw_put(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), static_cast<unsigned>(std::atoi(argv[5])));
  if (argc >= 2 && std::strcmp(argv[1], "trelk-owner") == 0) return trelk_owner();
  if (argc == 4 && std::strcmp(argv[1], "trelk-put") == 0)
    return trelk_put(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
  if (::geteuid() != 0) {
    ucxt::say("ucx_rma_bench: not root: the two test hosts (network namespaces) cannot be made; nothing measured");
    return 0;
  }
  ucxt::TwoHosts h;
  std::string why;
  if (!h.make("tkbn", "10.252", &why)) {
    ucxt::say("ucx_rma_bench: " + why + "; nothing measured");
    return 0;
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  std::vector<double> raw, ours;
  for (int r = 0; r < rounds; r++) {
    raw.push_back(run_pair(h, self, {"raw-owner"}, raw_writer));
    ours.push_back(run_pair(h, self, {"trelk-owner"}, trelk_writer));
  }
  const double mr = median(raw), mo = median(ours);
  std::printf(
      "64 KiB one-sided write bandwidth between two namespaces (TCP over veth), %u writes, %u in flight, "
      "median of %d\n",
      kPuts, kWindow, rounds);
  std::printf("  raw UCP put      %8.3f GB/s\n", mr);
  std::printf("  trelk_rdma write %8.3f GB/s\n", mo);
  std::printf("  ratio raw/ours   %8.2fx (target 1.3x)\n", mo > 0 ? mr / mo : 0.0);
  return 0;
}
