/* Incoming connections: the transport asks whether to take a peer's
 * connection on one of the context's ports; the queue's accept callback
 * decides. Also the connection-data size helpers.
 *
 * The path fails closed: a security kind or a client verdict that the
 * library does not know refuses the connection.
 */
#include <string.h>

#include "queues/jev_queues_int.h"

namespace {

/* The transport's security record, reached through the first payload word
 * of the chain record of class 1, subtype 11. */
struct trelk_secdata_rec {
  uint16_t word; /* 0 */
  uint16_t pad;
  uint32_t kind; /* 4: 1 is the only kind */
  void *data;    /* 8 */
};
static_assert(sizeof(trelk_secdata_rec) == 16 && offsetof(trelk_secdata_rec, data) == 8, "trelk security record");

constexpr uint32_t kSecdataSubtype = 11;

const trelk_secdata_rec *find_secdata(const trelkext *ext) {
  for (const trelkext *e = ext; e != nullptr; e = e->next_trelkext) {
    if (e->version_trelkext != 0 && e->type_trelkext == reservedTRELKEXTTYPE && e->rev1_trelkext == kSecdataSubtype) {
      const void *p = e->payload_trelkext;
      if (p == nullptr) return nullptr;
      const trelk_secdata_rec *s;
      memcpy(&s, p, sizeof s);
      return s;
    }
  }
  return nullptr;
}

} /* namespace */

uint32_t jev_trelk2jevsecdata(uint32_t kind) { return kind == 1 ? JEV_SECKIND_1 : JEV_SECKIND_UNKNOWN; }

uint32_t jev2trelk_constat(uint32_t verdict) {
  if (verdict == JEV_CONN_VERDICT1) return TRELK_ACCEPT;
  if (verdict == JEV_CONN_VERDICT2) return TRELK_REFUSE;
  return 0; /* unknown: the caller refuses */
}

uint32_t jev_con_accept_cb(uint64_t a1, uint64_t a2, uint64_t a3, jev_icookie *cookie, const void *conndata,
                           const uint16_t *conndatalen, uint64_t a7, uint64_t a8, uint64_t a9, trelkext *ext) {
  (void)a1, (void)a2, (void)a3, (void)a7, (void)a8, (void)a9;
  JEV_ASSERT(nullptr,
             cookie != nullptr &&
                 (cookie->type_jev_icookie == jev_icookie_MCTX || cookie->type_jev_icookie == jev_icookie_QUE),
             "jev_con_accept_cb: unknown port cookie %p", (void *)cookie);
  if (cookie->type_jev_icookie == jev_icookie_MCTX) return 1;
  jev_que *q = static_cast<jev_que *>(cookie->ptr_jev_icookie);
  if (q == nullptr) return 1;
  jev_ctx *ctx = q->ctx_jev_que;
  JEV_TRACE(ctx, 3, 0x2210000a, 9, "Got incoming connection on Queue %p\n", (void *)q);
  jev_lque *lq = jev_que_lq(q);
  const jev_evspec *ev = &lq->evspec_jev_lque;
  if (ev->cb_jev_evspec == nullptr || (ev->events_jev_evspec & jevevCONNECT) == 0) return 1;

  jev_accept_info info;
  memset(&info, 0, sizeof info);
  info.len_jev_accept_info = conndatalen != nullptr ? *conndatalen : 0;
  info.data_jev_accept_info = conndata;
  const trelk_secdata_rec *sec = find_secdata(ext);
  if (sec != nullptr) {
    uint32_t kind = jev_trelk2jevsecdata(sec->kind);
    if (kind == JEV_SECKIND_UNKNOWN) {
      JEV_TRACE(ctx, 256, 0, 9, "Refusing connection on Queue %p: unknown security kind %u\n", (void *)q, sec->kind);
      return TRELK_REFUSE;
    }
    info.secword_jev_accept_info = sec->word;
    info.seckind_jev_accept_info = kind;
    info.secdata_jev_accept_info = sec->data;
  }

  /* The queue must outlive the callback: deletion is refused meanwhile. */
  uint32_t verdict;
  {
    jev_cb_scope busy(ctx, lq);
    verdict = ev->cb_jev_evspec(ctx, q, lq->cookie_jev_lque, jevevCONNECT, &info, 0);
  }

  uint32_t t = jev2trelk_constat(verdict);
  if (t == 0) {
    JEV_TRACE(ctx, 256, 0, 9, "Refusing connection on Queue %p: unknown verdict %u\n", (void *)q, verdict);
    return TRELK_REFUSE;
  }
  return t;
}

uint32_t jev_get_conndata_size(uint32_t trans, void *max) {
  if (!jev_trans_known(trans)) return JEV_FAIL;
  trelk_err err;
  memset(&err, 0, sizeof err);
  jev_clear_err(&err);
  uint32_t st = jevextvec.trelk_qry(&err, nullptr, jevtrans2trelk(trans), 6, max, nullptr);
  return trelk2msqret(st);
}

uint32_t jev_validate_conn_data_len(uint32_t trans, uint64_t length) {
  uint64_t maximum = 0;
  uint32_t r = jev_get_conndata_size(trans, &maximum);
  if (r != 0) return r;
  return length > maximum ? 1u : 0u;
}
