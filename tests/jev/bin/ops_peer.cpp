// Peer of the two-process operation test: opens its own jev context, reads
// the network name of the test's queue (hex, argv[1]) and the key of the
// test's registered buffer (hex, argv[2]), and submits through the
// dispatch, each asynchronous one with the cookie of an internal operation
// whose completion it waits for and matches by index and incarnation:
//   a synchronous send "sync", an asynchronous send "async";
//   an RDMA write of "written by the peer" at offset 0 of the buffer;
//   an RDMA read of 32 bytes at offset 1024, sent back as "read:<bytes>";
//   a fetch-and-add of 5 and a compare-and-swap 47 -> 100 on the word at
//   offset 2048;
//   an RDMA write with the key in the other byte order, which must be
//   refused with {1, 4} before the transport sees it.
// It prints "done" when all of it has finished (or "failed: ..." and ends
// with status 2), then waits for its standard input to close.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ops/jev_ops_int.h"
#include "peer_proc.h"
#include "queues/jev_queues_int.h"

namespace {

using peerproc::unhex;

int ncb(jev_aop *) { return 1; }

struct Peer {
  jev_ctx *ctx = nullptr;
  const void *target = nullptr;
  std::string why;

  void pass() {
    trelk_ctx *l = ctx->lctx_jev_ctx;
    lrqs r = {0, 0};
    l->trelk_wait(ctx->lerr_jev_ctx, &r, l, 10, nullptr, nullptr, 0);
  }

  // Waits for the one completion of op (by its cookie) and checks that the
  // cookie names it: its pool index and incarnation.
  bool completed(jev_iaop *op) {
    auto poll = JEV_LSYM(ctx, JEV_LSYM_POLL_NCQ, trelk_poll_ncq_fn);
    for (int i = 0; i < 1000; i++) {
      trelk_notify n[16];
      uint32_t k = poll(ctx->lctx_jev_ctx, ctx->scq_jev_ctx, n, 16);
      for (uint32_t j = 0; j < k; j++) {
        uint64_t c = n[j].opcookie_trelk_notify;
        uint32_t inc = 0;
        horvu_mpool *pool = ctx->iaoppool_jev_ctx;
        void *e = pool->ops->get_by_index(pool, static_cast<uint32_t>(c >> 32), &inc);
        if (e != op || static_cast<uint32_t>(c) != op->inc_jev_iaop || inc - JEV_IAOP_INC_BIAS != op->inc_jev_iaop) {
          why = "a completion whose cookie names another operation";
          return false;
        }
        if (n[j].status_trelk_notify != TRELK_DONE) {
          why = "a failed completion";
          return false;
        }
        return true;
      }
      pass();
    }
    why = "no completion";
    return false;
  }

  // Dispatches d (asynchronously when it has a callback); the result of
  // the operation as a whole: 0 done, else the dispatch's answer.
  uint32_t run(jev_aop *d) {
    jev_iaop *op = nullptr;
    if (d->ncb_jev_aop != nullptr) {
      op = jev_create_iaop(ctx, nullptr, d);
      if (op == nullptr) {
        why = "no internal operation";
        return JEV_DISP_FAILED;
      }
    }
    d->ctx_jev_aop = ctx;
    uint64_t bytes = 0;
    uint32_t r = JEV_DISP_RETRY;
    for (int i = 0; i < 1000 && r == JEV_DISP_RETRY; i++) {
      r = jev_dispatch_aop(ctx, d, ctx->lpt_jev_ctx, target, op != nullptr ? op->cookie_jev_iaop : 0, &bytes, nullptr,
                           0);
      if (r == JEV_DISP_RETRY) pass();
    }
    if (r == JEV_DISP_INPROG) r = completed(op) ? JEV_DISP_DONE : JEV_DISP_FAILED;
    if (op != nullptr) jev_destroy_iaop(ctx, op);
    return r;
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
    if (run(&d) != JEV_DISP_DONE) {
      if (why.empty()) why = "send of " + payload;
      return false;
    }
    return true;
  }

  jev_aop one_sided(uint32_t op, jev_key *key, uint64_t rva, jev_vec *lv) {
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

int fail(const Peer &p, const char *what) {
  printf("failed: %s (%s)\n", what, p.why.c_str());
  fflush(stdout);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::vector<uint8_t> name = unhex(argv[1]);
  std::vector<uint8_t> keyb = unhex(argv[2]);
  uint64_t base = 0;
  jev_key *key = reinterpret_cast<jev_key *>(keyb.data());
  if (keyb.size() < JEV_KEY_HDRLEN) return 2;
  base = key->addr_jev_key;

  jev_initargs a;
  memset(&a, 0, sizeof a);
  a.version_jev_initargs = 1;
  a.trans_jev_initargs = 3;
  a.flags_jev_initargs = jevinitFORCE | jevfacilRDMA | jevfacilATOMIC;
  jev_rqs rs = {9, 9};
  Peer p;
  p.ctx = jev_init(&rs, &a);
  if (p.ctx == nullptr) return fail(p, "jev_init");
  jev_name_view v;
  if (!jev_name_read(name.data(), name.size(), p.ctx->lpidsz_jev_ctx, &v)) return fail(p, "name");
  p.target = v.pid;

  if (!p.send("sync", false)) return fail(p, "synchronous send");
  if (!p.send("async", true)) return fail(p, "asynchronous send");

  std::string w = "written by the peer";
  jev_vec wl = {reinterpret_cast<uintptr_t>(w.data()), w.size(), nullptr};
  jev_aop d = p.one_sided(jevaopRdmaWrite, key, base, &wl);
  if (p.run(&d) != JEV_DISP_DONE) return fail(p, "RDMA write");

  char got[32] = {};
  jev_vec rl = {reinterpret_cast<uintptr_t>(got), sizeof got, nullptr};
  d = p.one_sided(jevaopRdmaRead, key, base + 1024, &rl);
  if (p.run(&d) != JEV_DISP_DONE) return fail(p, "RDMA read");
  if (!p.send("read:" + std::string(got, strnlen(got, sizeof got)), true)) return fail(p, "read-back send");

  uint64_t old = 0;
  d = p.one_sided(jevaopAtomFadd, key, base + 2048, nullptr);
  d.opnd1_jev_aop = 5;
  d.arva_jev_aop = reinterpret_cast<uintptr_t>(&old);
  if (p.run(&d) != JEV_DISP_DONE || old != 42) return fail(p, "fetch and add");
  d = p.one_sided(jevaopAtomCas, key, base + 2048, nullptr);
  d.opnd1_jev_aop = 47;
  d.opnd2_jev_aop = 100;
  d.arva_jev_aop = reinterpret_cast<uintptr_t>(&old);
  if (p.run(&d) != JEV_DISP_DONE || old != 47) return fail(p, "compare and swap");

  std::vector<uint8_t> swapped = keyb;
  reinterpret_cast<jev_key *>(swapped.data())->estr_jev_key = 0x04030201u;
  d = p.one_sided(jevaopRdmaWrite, reinterpret_cast<jev_key *>(swapped.data()), base + 3000, &wl);
  if (p.run(&d) != JEV_DISP_FAILED || d.rqs_jev_aop.ret_jev_rqs != JEV_FAIL ||
      d.rqs_jev_aop.err_jev_rqs != JEV_ERR_INVAL)
    return fail(p, "a key of the other byte order was not refused");

  printf("done\n");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  jev_ctx_ops(p.ctx)->fini_jev_ops(p.ctx, &rs, 0);
  return 0;
}
