// Peer of the two-process jev tests, through the public interface only:
//
//   lib_jev_pong busy|fds <parent's network name in hex>
//
// Creates a local queue and registers a region of 4096 bytes, opens a
// remote queue from the parent's name and sends a hello: 'H', its own name,
// its registration key. Then answers every message: 'P...' with 'p...'
// (the same text), 'R' with 'r' and the first 64 bytes of its region, 'Q'
// ends it (exit status 0). "busy" lends its thread with jev_wait and no
// drive call; "fds" with jev_wait_fds, poll() on the descriptors it hands
// out and jev_procfds. Any failure: a line on standard error and exit
// status 1; 30 s without a message: exit status 2.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "jev.h"
#include "jev_lib_util.h"

namespace {

constexpr uint64_t kMsgMax = 512;
constexpr int kQuietSeconds = 30;

jev_ctx *g_ctx;
jev_ops *g_ops;
jev_que *g_rq;
std::vector<std::string> g_in;  // messages not answered yet

int on_read(jev_aop *aop) {
  g_in.push_back(jevl::payload(aop));
  return 1;
}

[[noreturn]] void die(const char *what, const jev_rqs &rs) {
  fprintf(stderr, "jev_pong: %s failed: ret %u err %u\n", what, rs.ret_jev_rqs, rs.err_jev_rqs);
  exit(1);
}

bool g_fds = false;

// One turn of the thread lent to the context.
void turn() {
  jev_rqs rs{0, 0};
  if (!g_fds) {
    if (g_ops->wait_jev_ops(g_ctx, &rs, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr) == JEV_FAIL)
      die("jev_wait", rs);
    return;
  }
  int fds[8];
  uint32_t n = 0;
  const uint32_t r = g_ops->wait_fds_jev_ops(g_ctx, &rs, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, 0, fds, 8, &n);
  if (r == JEV_FAIL) die("jev_wait_fds", rs);
  if (r != JEV_RETRY || n == 0) return;
  pollfd p[8];
  for (uint32_t i = 0; i < n; i++) p[i] = {fds[i], POLLIN, 0};
  if (poll(p, n, 1000) > 0) (void)g_ops->procfds_jev_ops(g_ctx, reinterpret_cast<uintptr_t>(fds), n, 0);
}

void send_msg(const std::string &payload) {
  std::string buf(JEV_HDR_SIZE, '\0');
  buf += payload;
  jev_vec v{reinterpret_cast<uintptr_t>(buf.data()), buf.size(), nullptr};
  for (;;) {
    jev_aop aop;
    jevl::msg_aop(&aop, &v, nullptr);
    const uint32_t r = g_ops->op_jev_ops(g_rq, &aop);
    if (r == JEV_SUCC) return;
    if (r != JEV_RETRY) die("send", aop.rqs_jev_aop);
    turn();
  }
}

std::vector<uint8_t> unhex(const char *s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; s[i] != '\0' && s[i + 1] != '\0'; i += 2) {
    unsigned b = 0;
    if (sscanf(s + i, "%2x", &b) != 1) break;
    v.push_back(static_cast<uint8_t>(b));
  }
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 1;
  g_fds = strcmp(argv[1], "fds") == 0;
  const std::vector<uint8_t> parent = unhex(argv[2]);

  jev_initargs args;
  memset(&args, 0, sizeof args);
  args.version_jev_initargs = 1;
  args.flags_jev_initargs = jevfacilRDMA | jevfacilATOMIC;
  jev_rqs rs{0, 0};
  g_ctx = jev_init(&rs, &args);
  if (g_ctx == nullptr) die("jev_init", rs);
  g_ops = jev_ctx_ops(g_ctx);
  const uint64_t namesz = g_ops->sz_jev_ops(g_ctx, 0), keysz = g_ops->sz_jev_ops(g_ctx, 1);
  if (parent.size() != namesz) {
    fprintf(stderr, "jev_pong: a name of %zu bytes, not %llu\n", parent.size(), (unsigned long long)namesz);
    return 1;
  }
  std::vector<uint8_t> name(namesz);
  jev_que *lq = g_ops->create_jev_ops(g_ctx, &rs, name.data(), "pong", kMsgMax, 16, on_read, 0, 1, nullptr, 0, nullptr);
  if (lq == nullptr) die("create", rs);
  static char region[4096];
  jev_key *key = g_ops->register_jev_ops(g_ctx, &rs, region, sizeof region, 0, nullptr);
  if (key == nullptr) die("register", rs);
  g_rq = g_ops->open_jev_ops(g_ctx, reinterpret_cast<const jev_name *>(parent.data()), &rs, 0, 0);
  if (g_rq == nullptr) die("open", rs);

  std::string hello("H");
  hello.append(reinterpret_cast<const char *>(name.data()), namesz);
  hello.append(reinterpret_cast<const char *>(key), keysz);
  send_msg(hello);

  bool quit = false;
  double last = jevl::now();
  while (!quit) {
    if (g_in.empty()) {
      if (jevl::now() - last > kQuietSeconds) return 2;
      turn();
      continue;
    }
    last = jevl::now();
    const std::string m = g_in.front();
    g_in.erase(g_in.begin());
    if (m.empty()) continue;
    if (m[0] == 'P') {
      send_msg(jevl::tagged('p', m.substr(1)));
    } else if (m[0] == 'R') {
      send_msg(jevl::tagged('r', std::string(region, 64)));
    } else if (m[0] == 'Q') {
      quit = true;
    }
  }
  if (g_ops->close_jev_ops(g_rq, &rs, 0, nullptr) != 0) die("close", rs);
  if (g_ops->unregister_jev_ops(g_ctx, key, 0, 0) != 0) die("unregister", rs);
  if (g_ops->delete_jev_ops(lq, &rs, 0, nullptr) != 0) die("delete", rs);
  g_ops->fini_jev_ops(g_ctx, &rs, 0);
  if (rs.ret_jev_rqs != JEV_SUCC) die("fini", rs);
  return 0;
}
