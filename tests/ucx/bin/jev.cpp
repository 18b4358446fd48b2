// A jev process of the tests between two hosts, through the public
// operations table only.
//
// ucx_jev pong: creates a local queue, prints "name HEX" (its network
// name), then answers every ping "P..." that comes with "p..." on the queue
// named by the hello "H<name>" that came first, and exits 0 after "Q".
//
// ucx_jev ping N HEX: creates a local queue, opens the remote queue named
// HEX, sends the hello with its own name, then N pings each awaited (its
// send completed through the callback and its pong back), printing "pong I"
// for each; then "Q" and "done N".  A side that hears nothing for 20 s
// prints "timeout" and exits 1.
#include <jev.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ucx_util.h"

namespace {

constexpr uint64_t kMsgMax = 512;
constexpr double kWaitSeconds = 20;

jev_ctx *g_ctx;
jev_ops *g_ops;
jev_que *g_lq, *g_rq;
std::vector<unsigned char> g_name;
char g_in[kMsgMax];
uint64_t g_inlen;
int g_got, g_sent;

int on_read(jev_aop *aop) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < aop->icnt_regcnt_jev_aop; i++) {
    const jev_vec *v = &aop->ivec_jev_aop[i];
    uint64_t k = v->len_jev_vec < sizeof g_in - n ? v->len_jev_vec : sizeof g_in - n;
    std::memcpy(g_in + n, reinterpret_cast<const void *>(static_cast<uintptr_t>(v->addr_jev_vec)), k);
    n += k;
  }
  g_inlen = n;
  g_got++;
  return 1;
}

int on_sent(jev_aop *aop) {
  if (aop->rqs_jev_aop.ret_jev_rqs != JEV_SUCC) {
    std::printf("send failed %u\n", aop->rqs_jev_aop.err_jev_rqs);
    std::exit(1);
  }
  g_sent++;
  return 1;
}

[[noreturn]] void die(const char *what, const jev_rqs &rs) {
  std::printf("%s failed: ret %u err %u\n", what, rs.ret_jev_rqs, rs.err_jev_rqs);
  std::fflush(stdout);
  std::exit(1);
}

double now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void wait_for(const int *counter, int want) {
  const double end = now() + kWaitSeconds;
  while (*counter < want) {
    jev_rqs rs{0, 0};
    if (g_ops->wait_jev_ops(g_ctx, &rs, 0, 0, 100, nullptr, nullptr, nullptr, 1, nullptr) == JEV_FAIL) die("wait", rs);
    if (now() > end) {
      std::printf("timeout\n");
      std::fflush(stdout);
      std::exit(1);
    }
  }
}

void send_msg(const void *data, uint64_t len, jev_ncb_fn ncb) {
  static char buf[kMsgMax];
  static jev_vec v;
  static jev_aop aop;
  std::memcpy(buf + JEV_HDR_SIZE, data, len);
  v.addr_jev_vec = reinterpret_cast<uintptr_t>(buf);
  v.len_jev_vec = JEV_HDR_SIZE + len;
  v.key_jev_vec = nullptr;
  for (;;) {
    std::memset(&aop, 0, sizeof aop);
    aop.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
    aop.op_jev_aop = jevaopMsgSnd;
    aop.icnt_regcnt_jev_aop = 1;
    aop.ivec_jev_aop = &v;
    aop.ncb_jev_aop = ncb;
    uint32_t r = g_ops->op_jev_ops(g_rq, &aop);
    if (r == JEV_SUCC || r == JEV_INPROGRESS) return;
    if (r != JEV_RETRY) die("send", aop.rqs_jev_aop);
    jev_rqs rs{0, 0};
    (void)g_ops->wait_jev_ops(g_ctx, &rs, 0, 0, 1, nullptr, nullptr, nullptr, 1, nullptr);
  }
}

void start() {
  jev_initargs args;
  std::memset(&args, 0, sizeof args);
  args.version_jev_initargs = 1;
  jev_rqs rs{0, 0};
  g_ctx = jev_init(&rs, &args);
  if (g_ctx == nullptr) die("init", rs);
  g_ops = jev_ctx_ops(g_ctx);
  g_name.assign(g_ops->sz_jev_ops(g_ctx, 0), 0);
  g_lq = g_ops->create_jev_ops(g_ctx, &rs, g_name.data(), "q", kMsgMax, 16, on_read, 0, 1, nullptr, 0, nullptr);
  if (g_lq == nullptr) die("create", rs);
}

void open_peer(const void *name) {
  jev_rqs rs{0, 0};
  g_rq = g_ops->open_jev_ops(g_ctx, static_cast<const jev_name *>(name), &rs, 0, 0);
  if (g_rq == nullptr) die("open", rs);
}

int pong() {
  start();
  std::printf("name %s\n", to_hex(g_name).c_str());
  std::fflush(stdout);
  wait_for(&g_got, 1);
  if (g_in[0] != 'H' || g_inlen != 1 + g_name.size()) {
    std::printf("no hello\n");
    return 1;
  }
  open_peer(g_in + 1);
  for (int seen = 1;;) {
    wait_for(&g_got, seen + 1);
    seen = g_got;
    if (g_in[0] == 'Q') return 0;
    if (g_in[0] == 'P') {
      char reply[kMsgMax];
      std::memcpy(reply, g_in, g_inlen);
      reply[0] = 'p';
      send_msg(reply, g_inlen, nullptr);
    }
  }
}

int ping(int rounds, const std::string &peer) {
  start();
  std::vector<unsigned char> name = from_hex(peer);
  if (name.size() != g_name.size()) return 2;
  open_peer(name.data());
  std::vector<char> hello(1 + g_name.size());
  hello[0] = 'H';
  std::memcpy(hello.data() + 1, g_name.data(), g_name.size());
  send_msg(hello.data(), hello.size(), nullptr);
  for (int i = 1; i <= rounds; i++) {
    std::string m = "P";
    m += std::to_string(i);
    const int sent = g_sent, got = g_got;
    send_msg(m.data(), m.size(), on_sent);
    wait_for(&g_sent, sent + 1);
    wait_for(&g_got, got + 1);
    std::string want = "p";
    want += std::to_string(i);
    if (std::string(g_in, g_inlen) != want) {
      std::printf("wrong pong %.*s\n", static_cast<int>(g_inlen), g_in);
      return 1;
    }
    std::printf("pong %d\n", i);
  }
  // The quit is on its way before this process ends.
  const int sent = g_sent;
  send_msg("Q", 1, on_sent);
  wait_for(&g_sent, sent + 1);
  std::printf("done %d\n", rounds);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "pong") == 0) return pong();
  if (argc == 4 && std::strcmp(argv[1], "ping") == 0) return ping(std::atoi(argv[2]), argv[3]);
  return 2;
}
