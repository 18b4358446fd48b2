// Runs in the tests: 50000
// libFuzzer target: what a peer's network names and keys reach in the
// remote-queue paths: jev_open of a name (in a buffer of the size a name
// has, jev_sz kind 0), the liveness rule on the opened queue's target
// group and serial, and the close of the queue (its disconnect towards the
// name's port address); and the liveness rule on the group fields of a key
// (in a buffer of exactly a key's size), as the cancel check applies it;
// and jev_direct_op with either: a synchronous message send to the name, an
// RDMA write by the key alone (driven to its completion when the transport
// takes it), neither of which leaves anything behind.
// Both forms of the host's group state are there: a shared table of 8
// group ids and a group client of 16 instances, so every id a peer names
// beyond them must count as absent.
//
// Input: byte 0 selects:
//   bit 0: a key (else a name)
//   bit 1: the context with the group client and the immediate-client
//          flag (else the one with the shared table)
//   bit 2: the name or key gets the fixed header words of this host's
//          format (byte order, magic, version 2 / key header)
// then the bytes of the name or key (missing bytes are 0).
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_check.h"
#include "host_grpstate.h"
#include "ops/jev_ops_int.h"

namespace {

struct World {
  qev_grp_table *table = host_grptable_create(8);
  wuq_grp_client *client = host_grpclient_create(16);
  jev_ccb ccb;
  jev_ctx *with_table = nullptr;
  jev_ctx *with_client = nullptr;

  jev_ctx *make(qev_grp_table *t, wuq_grp_client *c, uint32_t flags) {
    trelkext ext;
    host_grpstate_ext(&ext, t, c);
    jev_initargs a;
    memset(&a, 0, sizeof a);
    a.version_jev_initargs = 1;
    a.trans_jev_initargs = 3;
    a.flags_jev_initargs = jevinitFORCE | jevfacilRDMA | jevfacilATOMIC | flags;
    a.ccb_jev_initargs = &ccb;
    a.ext_jev_initargs = &ext;
    jev_rqs rs = {0, 0};
    jev_ctx *ctx = jev_init(&rs, &a);
    FUZZ_CHECK(ctx != nullptr, "context");
    return ctx;
  }
  World() {
    memset(&ccb, 0, sizeof ccb);
    ccb.trace_jev_ccb = fuzz_trace_no_assert;
    FUZZ_CHECK(table != nullptr && client != nullptr, "group state");
    for (uint32_t g = 0; g < 8; g++)
      if (g % 3 != 0) host_grptable_set(table, g, static_cast<uint8_t>(g % 4), 5 + g);
    for (uint32_t i = 0; i < 16; i++) host_grpclient_set(client, i, i % 2, 3 + i);
    with_table = make(table, nullptr, 0);
    with_client = make(table, client, jevinitIMMCLIENT);
    with_client->grpser_jev_ctx = 4;
  }
};

World &world() {
  static World w;
  return w;
}

int g_completions;
int count_completion(jev_aop *) {
  g_completions++;
  return 1;
}

// A client-owned descriptor of the type given, with one local vector.
void fuzz_aop(jev_aop *d, uint32_t type, jev_vec *v) {
  memset(d, 0, sizeof *d);
  d->magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
  d->op_jev_aop = type;
  if (type == jevaopMsgSnd) {
    d->icnt_regcnt_jev_aop = 1;
    d->ivec_jev_aop = v;
  } else {
    d->lcnt_jev_aop = 1;
    d->lvec_jev_aop = v;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  data++;
  size--;
  World &w = world();
  jev_ctx *ctx = (ctl & 0x02) ? w.with_client : w.with_table;

  if (ctl & 0x01) {
    const size_t ksz = JEV_KEY_HDRLEN + ctx->lkeysz_jev_ctx;
    uint8_t *k = static_cast<uint8_t *>(calloc(1, ksz));
    if (size != 0) memcpy(k, data, size < ksz ? size : ksz);
    jev_key *key = reinterpret_cast<jev_key *>(k);
    if (ctl & 0x04) {
      key->estr_jev_key = JEV_BYTE_ORDER_WORD;
      key->magic_jev_key = JEV_KEY_MAGIC;
      key->version_jev_key = JEV_KEY_VERSION;
      key->hdrlen_jev_key = JEV_KEY_HDRLEN;
      key->len_jev_key = static_cast<uint32_t>(ksz);
    }
    (void)jev_check_peer_key(ctx, key);
    uint32_t grpid = JEV_GRPSER_INVALID, none = JEV_GRPSER_INVALID;
    uint32_t *serial = &none;
    if (key->flags_jev_key & jevkeyflgINST) {
      grpid = key->grpid_jev_key;
      serial = &key->grpser_jev_key;
    }
    const int alive = jev_group_alive(ctx, grpid, serial, "FUZZ");
    FUZZ_CHECK(alive == 0 || alive == 1, "liveness answer");
    if (*serial == JEV_GRPSER_INVALID) FUZZ_CHECK(alive == 1, "no group information is alive");

    static uint64_t word;
    jev_vec v = {reinterpret_cast<uintptr_t>(&word), sizeof word, nullptr};
    jev_aop d;
    fuzz_aop(&d, jevaopRdmaWrite, &v);
    d.rkey_jev_aop = key;
    d.rva_jev_aop = key->addr_jev_key;
    d.ncb_jev_aop = count_completion;
    g_completions = 0;
    const uint32_t r = jev_ctx_ops(ctx)->direct_op_jev_ops(ctx, &d, nullptr);
    // A key the check refuses is refused, unless its group fields name a
    // member that is gone (the liveness rule comes first).
    if (!jev_check_peer_key(ctx, key))
      FUZZ_CHECK(
          r == JEV_FAIL && (d.rqs_jev_aop.err_jev_rqs == JEV_ERR_INVAL || d.rqs_jev_aop.err_jev_rqs == JEV_ERR_GRPDOWN),
          "a refused key");
    for (int i = 0; r == JEV_INPROGRESS && g_completions == 0 && i < 10000; i++) {
      jev_rqs rs = {0, 0};
      (void)jev_ctx_ops(ctx)->wait_jev_ops(ctx, &rs, 0, 0, 1, nullptr, nullptr, nullptr, 1, nullptr);
    }
    FUZZ_CHECK(r != JEV_INPROGRESS || g_completions == 1, "a write taken completes once");
    FUZZ_CHECK(jev_list_empty(&ctx->iaop_jev_ctx), "no direct operation left");
    free(k);
    return 0;
  }

  const size_t nsz =
      jev_sz(ctx, 0) > jev_name_maxsz(ctx->lpidsz_jev_ctx) ? jev_sz(ctx, 0) : jev_name_maxsz(ctx->lpidsz_jev_ctx);
  uint8_t *n = static_cast<uint8_t *>(calloc(1, nsz));
  if (size != 0) memcpy(n, data, size < nsz ? size : nsz);
  if (ctl & 0x04) {
    const uint32_t head[3] = {JEV_BYTE_ORDER_WORD, JEV_NAME_MAGIC, JEV_NAME_V2};
    memcpy(n, head, sizeof head);
  }
  const bool usable = jev_name_read(n, JEV_NAME_AVAIL_UNKNOWN, ctx->lpidsz_jev_ctx, nullptr) == 1;
  {
    static char msg[JEV_HDR_SIZE + 8];
    jev_vec v = {reinterpret_cast<uintptr_t>(msg), sizeof msg, nullptr};
    jev_aop d;
    fuzz_aop(&d, jevaopMsgSnd, &v);
    const uint32_t r = jev_ctx_ops(ctx)->direct_op_jev_ops(ctx, &d, reinterpret_cast<const jev_name *>(n));
    if (!usable) FUZZ_CHECK(r == JEV_FAIL && d.rqs_jev_aop.err_jev_rqs == JEV_ERR_INVAL, "an unusable name");
    FUZZ_CHECK(r != JEV_INPROGRESS && jev_list_empty(&ctx->iaop_jev_ctx), "a synchronous send leaves nothing");
  }
  jev_rqs rs = {9, 9};
  jev_que *q = jev_ctx_ops(ctx)->open_jev_ops(ctx, reinterpret_cast<const jev_name *>(n), &rs, ctl >> 7, 0);
  FUZZ_CHECK((q != nullptr) == usable, "open takes exactly the usable names");
  if (q == nullptr) {
    FUZZ_CHECK(rs.ret_jev_rqs == JEV_FAIL && rs.err_jev_rqs == JEV_ERR_INVAL, "refusal status");
  } else {
    FUZZ_CHECK(rs.ret_jev_rqs == JEV_SUCC, "open status");
    jev_rque *rq = jev_que_rque(q);
    const int alive = jev_group_alive(ctx, rq->grpid_jev_rque, &rq->grpser_jev_rque, "FUZZ");
    FUZZ_CHECK(alive == 0 || alive == 1, "liveness answer");
    // A close that cannot disconnect from the name's port address leaves
    // the queue detached; the teardown's forced close takes it then.
    if (jev_ctx_ops(ctx)->close_jev_ops(q, nullptr, 0, nullptr) != 0) jev_fini_ops(ctx);
    FUZZ_CHECK(jev_list_empty(&ctx->rque_jev_ctx) && jev_list_empty(&ctx->rqdet_jev_ctx), "the queue is gone");
  }
  free(n);
  return 0;
}
