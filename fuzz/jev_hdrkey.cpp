// Runs in the tests: 100000
// libFuzzer target: what a peer's bytes reach in the operation paths: the
// receive path's check of a message header, the peer-key check, and the
// dispatch of one-sided operations and gathers whose remote keys a peer
// wrote (the rest of each descriptor is the client's and well formed).
//
// Every header and key is a heap buffer of exactly its size, so a read past
// it is caught. The context is a bare record with a trace sink that formats
// every line (so each line's arguments are read as its format says), a
// cache service that always has a slot (so the hint path reads the key's
// instance fields) and a transport that records what it is asked.
//
// Input: byte 0 selects:
//   bits 0-1: 0 a header, 1 a key, 2 a one-sided operation, 3 a gather
//   bit 2:    JEV_LIB_CROSSTALK is "1" (else unset)
//   bit 3:    the key gets the fixed header words of a key of this host
//   bit 4:    and its whole length
//   bits 5-7: the operation (2: read, write, read/write with message,
//             compare and swap, fetch and add) or the region count - 1
//             and which region is fuzzed (3)
// then the 48 header bytes or the bytes of the key (missing bytes are 0).
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_check.h"
#include "ops/jev_ops_int.h"

namespace {

constexpr size_t kKeySize = JEV_KEY_HDRLEN + TRELK_KEY_SIZE;

// ---- trace sink: formats every line ----

char g_line[1024];
const char *sink_entrypt(horvu_trc *) { return "fuzz"; }
void sink_log(horvu_trc *, uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, const char *fmt, va_list ap) {
  vsnprintf(g_line, sizeof g_line, fmt, ap);
}
const horvu_trc_ops kSinkOps = {nullptr, nullptr, sink_entrypt, sink_log};

// ---- cache service: one slot for every key ----

jev_hint_slot g_slot;
void *cache_lookup(horvu_cache_svc *, const void *, uint32_t key_len, uint32_t value_size) {
  FUZZ_CHECK(key_len == 12 && value_size == sizeof(jev_hint_slot), "cache lookup of another shape");
  return &g_slot;
}
const horvu_cache_ops kCacheOps = {nullptr, nullptr, cache_lookup, nullptr};

// ---- transport: records, answers "in progress" ----

struct Seen {
  int calls = 0;
  std::vector<const void *> keys;
} g_seen;

uint32_t t_rdma(trelk_err *, lrqs *r, trelk_ctx *, void *, const trelk_rdma_req *q, trelkext *) {
  g_seen.calls++;
  const bool gather = (q->flags_trelk_rdma_req & TRELK_RQF_GATHER) != 0;
  const uint64_t n = gather ? q->mcnt_trelk_rdma_req : 1;
  FUZZ_CHECK(q->lcnt_trelk_rdma_req >= 1 && q->lcnt_trelk_rdma_req <= TRELK_MAX_VECS, "local vector count");
  FUZZ_CHECK(n >= 1 && n <= TRELK_MAX_VECS, "region count");
  for (uint64_t i = 0; i < n; i++) g_seen.keys.push_back(q->rspec_trelk_rdma_req[i].key_trelk_rspec);
  r->status = TRELK_INPROGRESS;
  r->err = 0;
  return TRELK_INPROGRESS;
}
uint32_t t_atomic(trelk_err *, lrqs *r, trelk_ctx *, void *, const trelk_atomic_req *q, trelkext *) {
  g_seen.calls++;
  g_seen.keys.push_back(q->rspec_trelk_atomic_req->key_trelk_rspec);
  r->status = TRELK_INPROGRESS;
  r->err = 0;
  return TRELK_INPROGRESS;
}
uint32_t t_send(trelk_err *, lrqs *r, trelk_ctx *, void *, const void *, const trelk_vec *, uint32_t, uint64_t,
                uint32_t, uint32_t, uint64_t, uint64_t, void *, trelkext *) {
  g_seen.calls++;
  r->status = TRELK_DONE;
  return TRELK_DONE;
}

struct Bare {
  jev_ctx *ctx;
  trelk_ctx lctx;
  trelk_err lerr;
  horvu_trc sink;
  horvu_cache_svc cache;
  uint64_t sent = 0, rcvd = 0;
  Bare() {
    ctx = static_cast<jev_ctx *>(calloc(1, sizeof(jev_ctx)));
    memset(&lctx, 0, sizeof lctx);
    lctx.magic_trelk_ctx = TRELK_CTX_MAGIC;
    lctx.version_trelk_ctx = TRELK_CTX_VERSION;
    lctx.trelk_rdma = t_rdma;
    lctx.trelk_atomic = t_atomic;
    lctx.trelk_send = t_send;
    memset(&sink, 0, sizeof sink);
    sink.magic = HORVU_TRC_MAGIC;
    sink.ops = &kSinkOps;
    sink.mode = HORVU_TRC_MODE_LOGCB;
    cache.ops = &kCacheOps;
    cache.magic = HORVU_CACHE_MAGIC;
    ctx->lctx_jev_ctx = &lctx;
    ctx->lerr_jev_ctx = &lerr;
    ctx->trc_jev_ctx = &sink;
    ctx->cachesvc_jev_ctx = &cache;
    ctx->instid_jev_ctx = 0x0101;
    ctx->facil_jev_ctx = jevfacilRDMA | jevfacilATOMIC;
    ctx->lkeysz_jev_ctx = TRELK_KEY_SIZE;
    ctx->sentp_jev_ctx = &sent;
    ctx->rcvdp_jev_ctx = &rcvd;
    ctx->cb_jev_ctx.trace_jev_ccb = fuzz_trace_no_assert;
  }
};

Bare &bare() {
  static Bare b;
  return b;
}

int ncb(jev_aop *) { return 1; }

// What the peer-key check must answer, worked out on its own: with a
// context a key declares exactly its whole length, without one any length
// from the header to a whole key.
bool key_usable(const jev_key *k, bool with_ctx) {
  return k->estr_jev_key == JEV_BYTE_ORDER_WORD && k->magic_jev_key == JEV_KEY_MAGIC &&
         k->version_jev_key == JEV_KEY_VERSION && k->hdrlen_jev_key == JEV_KEY_HDRLEN &&
         k->len_jev_key >= (with_ctx ? kKeySize : JEV_KEY_HDRLEN) && k->len_jev_key <= kKeySize;
}

// A peer's key from the input, in a buffer of exactly the key's size.
uint8_t *key_from(const uint8_t *data, size_t size, uint8_t ctl) {
  uint8_t *k = static_cast<uint8_t *>(calloc(1, kKeySize));
  if (size != 0) memcpy(k, data, size < kKeySize ? size : kKeySize);
  jev_key *h = reinterpret_cast<jev_key *>(k);
  if (ctl & 0x08) {
    h->estr_jev_key = JEV_BYTE_ORDER_WORD;
    h->magic_jev_key = JEV_KEY_MAGIC;
    h->version_jev_key = JEV_KEY_VERSION;
    h->hdrlen_jev_key = JEV_KEY_HDRLEN;
  }
  if (ctl & 0x10) h->len_jev_key = static_cast<uint32_t>(kKeySize);
  return k;
}

uint8_t g_local[64];
uint64_t g_result;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  data++;
  size--;
  Bare &b = bare();
  jev_ctx *ctx = b.ctx;
  g_seen = Seen();
  if (ctl & 0x04)
    setenv("JEV_LIB_CROSSTALK", "1", 1);
  else
    unsetenv("JEV_LIB_CROSSTALK");

  switch (ctl & 3) {
    case 0: {
      uint8_t *h = static_cast<uint8_t *>(calloc(1, sizeof(jev_hdr)));
      if (size != 0) memcpy(h, data, size < sizeof(jev_hdr) ? size : sizeof(jev_hdr));
      const jev_hdr *hdr = reinterpret_cast<const jev_hdr *>(h);
      const bool want = hdr->estr_jev_hdr == JEV_BYTE_ORDER_WORD &&
                        (hdr->magic_jev_hdr == JEV_HDR_MAGIC || (hdr->magic_jev_hdr == JEV_HDR_XMAGIC && (ctl & 4)));
      FUZZ_CHECK(jev_check_rcvd_hdr(ctx, hdr) == (want ? 1 : 0), "header check");
      free(h);
      break;
    }
    case 1: {
      uint8_t *k = key_from(data, size, ctl);
      const jev_key *key = reinterpret_cast<const jev_key *>(k);
      FUZZ_CHECK(jev_check_peer_key(ctx, key) == (key_usable(key, true) ? 1 : 0), "key check with a context");
      FUZZ_CHECK(jev_check_peer_key(nullptr, key) == (key_usable(key, false) ? 1 : 0), "key check without a context");
      free(k);
      break;
    }
    case 2: {
      static const uint32_t ops[8] = {jevaopRdmaRead, jevaopRdmaWrite, jevaopRdmaReadMsg, jevaopRdmaWriteMsg,
                                      jevaopAtomCas,  jevaopAtomFadd,  jevaopRdmaRead,    jevaopAtomCas};
      uint8_t *k = key_from(data, size, ctl);
      jev_key *key = reinterpret_cast<jev_key *>(k);
      const bool usable = key_usable(key, true);
      jev_aop d;
      memset(&d, 0, sizeof d);
      d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
      d.op_jev_aop = ops[ctl >> 5];
      d.ncb_jev_aop = ncb;
      d.ctx_jev_aop = ctx;
      jev_vec lv = {reinterpret_cast<uintptr_t>(g_local), sizeof g_local, nullptr};
      d.lcnt_jev_aop = 1;
      d.lvec_jev_aop = &lv;
      if (d.op_jev_aop == jevaopRdmaReadMsg || d.op_jev_aop == jevaopRdmaWriteMsg) {
        d.icnt_regcnt_jev_aop = 1;
        d.ivec_jev_aop = &lv;
      }
      d.rva_jev_aop = 0x1000;
      d.rkey_jev_aop = key;
      d.arva_jev_aop = reinterpret_cast<uintptr_t>(&g_result);
      uint64_t bytes = 0;
      uint32_t r = jev_dispatch_aop(ctx, &d, nullptr, nullptr, 0x100000002ull, &bytes, nullptr, 0);
      if (usable) {
        FUZZ_CHECK(r == JEV_DISP_INPROG && g_seen.calls == 1, "a usable key goes to the transport");
        FUZZ_CHECK(g_seen.keys.size() == 1 && g_seen.keys[0] == k + JEV_KEY_HDRLEN, "the transport key");
      } else {
        FUZZ_CHECK(r == JEV_DISP_FAILED && g_seen.calls == 0, "a refused key reaches no transport");
        FUZZ_CHECK(d.rqs_jev_aop.ret_jev_rqs == JEV_FAIL && d.rqs_jev_aop.err_jev_rqs == JEV_ERR_INVAL, "{1, 4}");
        FUZZ_CHECK(bytes == 0, "no bytes of a refused operation");
      }
      free(k);
      break;
    }
    case 3: {
      // Up to 4 regions; one of them (the last) has the peer's key, the
      // others a usable copy of this host's form.
      const uint32_t n = ((ctl >> 5) & 3) + 1;
      uint8_t *fuzzed = key_from(data, size, ctl);
      uint8_t *good = key_from(nullptr, 0, 0x18);
      jev_aop d;
      memset(&d, 0, sizeof d);
      d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION2;
      d.op_jev_aop = jevaopRdmaReadGather;
      d.ncb_jev_aop = ncb;
      d.ctx_jev_aop = ctx;
      jev_vec lv = {reinterpret_cast<uintptr_t>(g_local), sizeof g_local, nullptr};
      d.lcnt_jev_aop = 1;
      d.lvec_jev_aop = &lv;
      d.icnt_regcnt_jev_aop = n;
      for (uint32_t i = 0; i < n; i++)
        d.rvec_jev_aop[i] = {0x2000 + 16 * i, 16, reinterpret_cast<jev_key *>(i + 1 == n ? fuzzed : good)};
      const bool usable = key_usable(reinterpret_cast<const jev_key *>(fuzzed), true);
      uint64_t bytes = 0;
      uint32_t r = jev_dispatch_aop(ctx, &d, nullptr, nullptr, 0x100000003ull, &bytes, nullptr, 0);
      if (usable) {
        FUZZ_CHECK(r == JEV_DISP_INPROG && g_seen.calls == 1 && g_seen.keys.size() == n, "a usable gather");
        FUZZ_CHECK(g_seen.keys[n - 1] == fuzzed + JEV_KEY_HDRLEN, "the region's transport key");
      } else {
        FUZZ_CHECK(r == JEV_DISP_FAILED && g_seen.calls == 0, "a refused region key reaches no transport");
      }
      free(good);
      free(fuzzed);
      break;
    }
  }
  return 0;
}
