// Peer of the two-process operation tests. It opens its own jev context
// with a local queue and a registered buffer (the text "peer memory" at
// offset 0, the word 7 at offset 2048) and prints their network name and
// key ("name <hex>", "key <hex>"). Then it opens the test's queue as a
// remote queue from the network name in argv[1] (hex) and, with the key of
// the test's registered buffer in argv[2] (hex), submits through jev_op,
// every asynchronous operation waited for through its completion callback:
//   a synchronous send "sync", an asynchronous send "async";
//   an RDMA write of "written by the peer" at offset 0 of the buffer;
//   an RDMA read of 32 bytes at offset 1024, sent back as "read:<bytes>";
//   a fetch-and-add of 5 and a compare-and-swap 47 -> 100 on the word at
//   offset 2048;
//   an RDMA write with the key in the other byte order, which must be
//   refused with {1, 4} before the transport sees it.
// It prints "done" when all of it has finished (or "failed: ..." and ends
// with status 2). Then it serves until its standard input closes: every
// message "ping:<x>" that its queue receives is answered "pong:<x>" on the
// remote queue; a line "pause" on its standard input stops its passes
// until the next line ("paused" says it has stopped).
// argv[3], when given as "<group id>:<serial>", is the instance
// information of its context (its names and keys carry it).
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_grpstate.h"
#include "ops/jev_ops_int.h"
#include "peer_proc.h"
#include "queues/jev_queues_int.h"

namespace {

using peerproc::hex_of;
using peerproc::unhex;

// One completion: whether it came and with which status.
struct Done {
  bool fired = false;
  jev_rqs rs = {0, 0};
};
int ncb(jev_aop *aop) {
  Done *d = reinterpret_cast<Done *>(static_cast<uintptr_t>(aop->cookie_jev_aop));
  d->fired = true;
  d->rs = aop->rqs_jev_aop;
  return 1;
}

struct Peer {
  jev_ctx *ctx = nullptr;
  jev_ops *ops = nullptr;
  jev_que *rq = nullptr;
  std::string why;
  std::vector<std::string> pings;

  void pass() {
    trelk_ctx *l = ctx->lctx_jev_ctx;
    lrqs r = {0, 0};
    l->trelk_wait(ctx->lerr_jev_ctx, &r, l, 10, nullptr, nullptr, 0);
  }

  // Submits d on the remote queue (again while the transport asks to
  // retry) and, when it is in progress, waits for its callback. 0 when it
  // finished well, else its status's ret.
  uint32_t run(jev_aop *d) {
    Done done;
    d->cookie_jev_aop = reinterpret_cast<uintptr_t>(&done);
    uint32_t r = JEV_RETRY;
    for (int i = 0; i < 1000 && r == JEV_RETRY; i++) {
      r = ops->op_jev_ops(rq, d);
      if (r == JEV_RETRY) pass();
    }
    if (r != JEV_INPROGRESS) return r;
    for (int i = 0; i < 1000 && !done.fired; i++) pass();
    if (!done.fired) {
      why = "no completion";
      return JEV_FAIL;
    }
    if (done.rs.ret_jev_rqs != JEV_SUCC) why = "a failed completion " + std::to_string(done.rs.err_jev_rqs);
    return done.rs.ret_jev_rqs;
  }

  bool send(const std::string &payload, bool async) {
    std::string m(48, '\0');
    m += payload;
    jev_vec v = {reinterpret_cast<uintptr_t>(m.data()), m.size(), nullptr};
    jev_aop d;
    memset(&d, 0, sizeof d);
    d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION2;
    d.op_jev_aop = jevaopMsgSnd;
    d.icnt_regcnt_jev_aop = 1;
    d.ivec_jev_aop = &v;
    d.ncb_jev_aop = async ? ncb : nullptr;
    if (run(&d) != JEV_SUCC) {
      if (why.empty()) why = "send of " + payload;
      return false;
    }
    return true;
  }

  static jev_aop one_sided(uint32_t op, jev_key *key, uint64_t rva, jev_vec *lv) {
    jev_aop d;
    memset(&d, 0, sizeof d);
    d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
    d.op_jev_aop = op;
    d.ncb_jev_aop = ncb;
    d.rkey_jev_aop = key;
    d.rva_jev_aop = rva;
    d.lcnt_jev_aop = lv != nullptr ? 1 : 0;
    d.lvec_jev_aop = lv;
    return d;
  }
};

Peer g_peer;

int rd(jev_aop *aop) {
  std::string s;
  for (uint32_t i = 0; i < aop->icnt_regcnt_jev_aop; i++)
    s.append(reinterpret_cast<const char *>(aop->ivec_jev_aop[i].addr_jev_vec), aop->ivec_jev_aop[i].len_jev_vec);
  if (s.compare(0, 5, "ping:") == 0) g_peer.pings.push_back(s.substr(5));
  return 1;
}

int fail(const Peer &p, const char *what) {
  printf("failed: %s (%s)\n", what, p.why.c_str());
  fflush(stdout);
  return 2;
}

// Answers the pings received so far, in order.
bool answer(Peer &p) {
  std::vector<std::string> todo;
  todo.swap(p.pings);
  for (const std::string &x : todo)
    if (!p.send("pong:" + x, true)) return false;
  return true;
}

// A line of standard input: 1 read, 0 none yet, -1 closed.
int stdin_line(std::string *line, int tmo_ms) {
  pollfd pf = {0, POLLIN, 0};
  if (poll(&pf, 1, tmo_ms) <= 0) return 0;
  line->clear();
  char c;
  for (;;) {
    ssize_t n = read(0, &c, 1);
    if (n <= 0) return -1;
    if (c == '\n') return 1;
    *line += c;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::vector<uint8_t> name = unhex(argv[1]);
  std::vector<uint8_t> keyb = unhex(argv[2]);
  if (keyb.size() < JEV_KEY_HDRLEN) return 2;
  jev_key *key = reinterpret_cast<jev_key *>(keyb.data());
  const uint64_t base = key->addr_jev_key;

  jev_initargs a;
  memset(&a, 0, sizeof a);
  a.version_jev_initargs = 1;
  a.trans_jev_initargs = 3;
  a.flags_jev_initargs = jevinitFORCE | jevfacilRDMA | jevfacilATOMIC;
  trelkext inst;
  if (argc > 3) {
    unsigned grpid = 0, ser = 0;
    if (sscanf(argv[3], "%u:%u", &grpid, &ser) != 2) return 2;
    host_grpinst_ext(&inst, grpid, ser, 1, 0, nullptr);
    a.ext_jev_initargs = &inst;
  }
  jev_rqs rs = {9, 9};
  Peer &p = g_peer;
  p.ctx = jev_init(&rs, &a);
  if (p.ctx == nullptr) return fail(p, "jev_init");
  p.ops = jev_ctx_ops(p.ctx);

  std::vector<uint8_t> own(p.ops->sz_jev_ops(p.ctx, 0));
  jev_que *lq = p.ops->create_jev_ops(p.ctx, &rs, own.data(), "peer", 256, 4, rd, 0, 0, nullptr, 0, nullptr);
  if (lq == nullptr) return fail(p, "create");
  alignas(64) static uint8_t mem[4096];
  strcpy(reinterpret_cast<char *>(mem), "peer memory");
  const uint64_t seven = 7;
  memcpy(mem + 2048, &seven, sizeof seven);
  jev_key *own_key = p.ops->register_jev_ops(p.ctx, &rs, mem, sizeof mem, 0, nullptr);
  if (own_key == nullptr) return fail(p, "register");
  printf("name %s\nkey %s\n", hex_of(own.data(), own.size()).c_str(),
         hex_of(own_key, p.ops->sz_jev_ops(p.ctx, 1)).c_str());
  fflush(stdout);

  p.rq = p.ops->open_jev_ops(p.ctx, reinterpret_cast<const jev_name *>(name.data()), &rs, 0, 0);
  if (p.rq == nullptr) return fail(p, "open");

  if (!p.send("sync", false)) return fail(p, "synchronous send");
  if (!p.send("async", true)) return fail(p, "asynchronous send");

  std::string w = "written by the peer";
  jev_vec wl = {reinterpret_cast<uintptr_t>(w.data()), w.size(), nullptr};
  jev_aop d = Peer::one_sided(jevaopRdmaWrite, key, base, &wl);
  if (p.run(&d) != JEV_SUCC) return fail(p, "RDMA write");

  char got[32] = {};
  jev_vec rl = {reinterpret_cast<uintptr_t>(got), sizeof got, nullptr};
  d = Peer::one_sided(jevaopRdmaRead, key, base + 1024, &rl);
  if (p.run(&d) != JEV_SUCC) return fail(p, "RDMA read");
  if (!p.send("read:" + std::string(got, strnlen(got, sizeof got)), true)) return fail(p, "read-back send");

  uint64_t old = 0;
  d = Peer::one_sided(jevaopAtomFadd, key, base + 2048, nullptr);
  d.opnd1_jev_aop = 5;
  d.arva_jev_aop = reinterpret_cast<uintptr_t>(&old);
  if (p.run(&d) != JEV_SUCC || old != 42) return fail(p, "fetch and add");
  d = Peer::one_sided(jevaopAtomCas, key, base + 2048, nullptr);
  d.opnd1_jev_aop = 47;
  d.opnd2_jev_aop = 100;
  d.arva_jev_aop = reinterpret_cast<uintptr_t>(&old);
  if (p.run(&d) != JEV_SUCC || old != 47) return fail(p, "compare and swap");

  std::vector<uint8_t> swapped = keyb;
  reinterpret_cast<jev_key *>(swapped.data())->estr_jev_key = 0x04030201u;
  d = Peer::one_sided(jevaopRdmaWrite, reinterpret_cast<jev_key *>(swapped.data()), base + 3000, &wl);
  if (p.run(&d) != JEV_FAIL || d.rqs_jev_aop.err_jev_rqs != JEV_ERR_INVAL)
    return fail(p, "a key of the other byte order was not refused");

  printf("done\n");
  fflush(stdout);

  for (;;) {
    std::string line;
    const int r = stdin_line(&line, 0);
    if (r < 0) break;
    if (r > 0 && line == "pause") {
      printf("paused\n");
      fflush(stdout);
      if (stdin_line(&line, -1) < 0) break;
    }
    p.pass();
    if (!answer(p)) return fail(p, "answer");
  }
  p.ops->close_jev_ops(p.rq, &rs, 0, nullptr);
  p.ops->fini_jev_ops(p.ctx, &rs, 0);
  return 0;
}
