/* Remote queues: open from a peer's network name, close, the questions
 * whether sends are still outstanding, and the last of the operations at
 * teardown.
 *
 * A remote queue is a queue record (type msgqitypRQUE) with its remote
 * part and a copy of the target's port id in one block of private memory.
 * Every operation on it goes through the context's send port.
 *
 * A close that fails to disconnect (or whose operations in flight are not
 * completed within a bounded wait) leaves the queue usable and detached:
 * off the context's list of remote queues, on the list of detached ones
 * (rqdet_jev_ctx), where jev_fini still finds it. Nothing on a queue is
 * lost: every descriptor it holds goes back to its client once, through
 * the completion callback.
 */
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "ops/jev_ops_int.h"

namespace {

constexpr uint32_t kQueMsg = 0x2210000au;
constexpr uint32_t kSerMsg = 0x22100008u;
constexpr uint32_t kPendMsg = 0x22100015u;

/* Offsets of a name's group fields, read for the open trace whatever the
 * version (a version-1 name has other fields there). */
constexpr uint32_t kNameGrpidOff = 28;
constexpr uint32_t kNameGrpserOff = 32;

uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t rd32(const void *p, uint32_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(p) + off, sizeof v);
  return v;
}

size_t list_len(const jev_list *head) {
  size_t n = 0;
  for (const jev_list *l = head->wrplknxt; l != head; l = l->wrplknxt) n++;
  return n;
}

void open_failed(jev_ctx *ctx, const jev_name *name) {
  JEV_TRACE(ctx, 259, kQueMsg, JEV_TRC_CLASS9, "OPEN: COULD NOT OPEN QUEUE WITH NW/NAME: %p\n", (const void *)name);
}

/* One wait of the transport, then the send completions drained into the
 * internal completion list. */
void drive_once(jev_ctx *ctx) {
  lrqs l = {0, 0};
  (void)jev_transport_call(ctx, &l, [&](trelk_ctx *lctx) {
    return lctx->trelk_wait(ctx->lerr_jev_ctx, &l, lctx, JEV_DRAIN_WAIT_MS, nullptr, nullptr, 0);
  });
  jev_drain_scq(ctx, ctx->scq_jev_ctx);
}

/* Drives the transport until the operations on head (a queue's submitted
 * list) are completed, each completion drained into the internal
 * completion list. Gives up when JEV_DRAIN_IDLE_MS pass without one of them
 * completing: false, the rest still in flight. */
bool drain_inflight(jev_ctx *ctx, jev_list *head) {
  jev_drain_scq(ctx, ctx->scq_jev_ctx);
  uint64_t since = now_ms();
  size_t left = list_len(head);
  while (left != 0) {
    if (now_ms() - since >= JEV_DRAIN_IDLE_MS) return false;
    drive_once(ctx);
    const size_t now_left = list_len(head);
    if (now_left < left) since = now_ms();
    left = now_left;
  }
  return true;
}

/* At teardown: what completes within one more wait is delivered as it
 * completed; the rest is given back. */
void drain_last(jev_ctx *ctx, jev_list *head) {
  jev_drain_scq(ctx, ctx->scq_jev_ctx);
  if (!jev_list_empty(head)) drive_once(ctx);
}

/* Delivers the internally queued completions of queue q (matched by the
 * internal operation's queue), in their order; the others stay. */
void deliver_queued(jev_ctx *ctx, jev_que *q) {
  jev_list mine;
  jev_list_init(&mine);
  for (jev_list *l = ctx->icmpl_jev_ctx.wrplknxt, *next; l != &ctx->icmpl_jev_ctx; l = next) {
    next = l->wrplknxt;
    if (jev_iaop_of_link(l)->q_jev_iaop != q) continue;
    jev_list_remove(l);
    jev_list_insert_tail(&mine, l);
  }
  /* Off the shared list first: the callbacks may run passes that walk it. */
  while (!jev_list_empty(&mine)) {
    jev_iaop *iaop = jev_iaop_of_link(mine.wrplknxt);
    jev_list_remove(&iaop->link_jev_iaop);
    (void)jev_deliver_aop(ctx, iaop);
    jev_destroy_iaop(ctx, iaop);
  }
}

/* Gives back what the transport still holds on head at teardown, oldest
 * first: {1, 3} through the completion callback. The internal operation
 * stays out of the pool until the transport's late completion (if any)
 * names it, so that no cookie ever names a reused element. */
void abandon_inflight(jev_ctx *ctx, jev_list *head, jev_que *q) {
  while (!jev_list_empty(head)) {
    jev_iaop *iaop = jev_iaop_of_link(head->wrplkprv);
    jev_list_remove(&iaop->link_jev_iaop);
    jev_aop *aop = iaop->aop_jev_iaop;
    jev_set_rs(&aop->rqs_jev_aop, JEV_FAIL, JEV_ERR_CANCELLED);
    if (q != nullptr) aop->q_jev_aop = q;
    jev_add_stat(ctx, SENTjevstat, -static_cast<int64_t>(iaop->bytes_jev_iaop));
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "FINI: AOP %p still held by the transport, given back cancelled\n",
              (void *)aop);
    (void)jev_deliver_aop(ctx, iaop);
    iaop->stat_jev_iaop = ABANDONjeviaopstate;
    iaop->q_jev_iaop = nullptr;
    iaop->aop_jev_iaop = nullptr;
  }
}

/* Steps 2 to 10 of a close. force (teardown): failures are traced and
 * the close goes on; whatever is still in flight is given back. Answers 0
 * closed and freed, 1 detached. */
uint32_t rq_close(jev_ctx *ctx, jev_que *q, trelkext *ext, bool force) {
  jev_rque *rq = jev_que_rque(q);
  rq->flags_jev_rque |= jevrqflgCLOSING;
  jev_list_remove(&q->link_jev_que);
  jev_list_remove(&rq->plink_jev_rque);

  bool ok = true;
  /* One-sided operations towards the owner of a remote key: that
   * connection goes first (the most recent such operation decides). */
  for (jev_list *l = rq->iaop_jev_rque.wrplknxt; l != &rq->iaop_jev_rque; l = l->wrplknxt) {
    const jev_aop *aop = jev_iaop_of_link(l)->aop_jev_iaop;
    if (!jev_aop_is_onesided(aop->op_jev_aop)) continue;
    const jev_key *key = jev_aop_rkey(aop);
    const void *peer = key != nullptr ? jev_key_peer(ctx, key) : nullptr;
    if (peer == nullptr) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "CLOSE: no peer known for the key of AOP %p of queue %p\n",
                (const void *)aop, (void *)q);
    } else if (jev_disconnect(ctx, q->lport_jev_que, peer, nullptr) != TRELK_DONE) {
      JEV_TRACE(ctx, 259, kQueMsg, JEV_TRC_CLASS9, "CLOSE: COULD NOT CLOSE RDMA QUEUE :%p\n", (void *)q);
      ok = false;
    }
    break;
  }
  if (ok || force) {
    trelkext mode;
    if (jev_disconnect(ctx, q->lport_jev_que, rq->lpid_jev_rque, jev_mode_ext(ext, &mode)) != TRELK_DONE) {
      JEV_TRACE(ctx, 259, kQueMsg, JEV_TRC_CLASS9, "CLOSE: COULD NOT CLOSE QUEUE :%p\n", (void *)q);
      ok = false;
    }
  }
  if (force) {
    drain_last(ctx, &rq->iaop_jev_rque);
  } else if (ok) {
    if (!drain_inflight(ctx, &rq->iaop_jev_rque)) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "CLOSE: QUEUE %p: the transport completes nothing of %u operations\n",
                (void *)q, (unsigned)list_len(&rq->iaop_jev_rque));
      ok = false;
    }
  }
  if (!ok && !force) {
    rq->flags_jev_rque &= ~jevrqflgCLOSING;
    jev_list_insert_tail(&ctx->rqdet_jev_ctx, &q->link_jev_que);
    return 1;
  }

  deliver_queued(ctx, q);
  jev_rq_cancel_ops(ctx, q);
  if (force) abandon_inflight(ctx, &rq->iaop_jev_rque, q);

  const int sub_empty = jev_list_empty(&rq->iaop_jev_rque), pend_empty = jev_list_empty(&rq->piaop_jev_rque);
  JEV_ASSERT(ctx, sub_empty && pend_empty, "Close RQ (%p) & queues not NULL! IAOP: %d PIAOP: %d\n", (void *)rq,
             sub_empty, pend_empty);
  const int lk = jev_list_unlinked(&q->link_jev_que), plk = jev_list_unlinked(&rq->plink_jev_rque);
  JEV_ASSERT(ctx, lk && plk, "Close Q (%p) & queues not NULL! Link: %d PLink: %d\n", (void *)q, lk, plk);
  q->magic_jev_que = 0;
  JEV_TRACE(ctx, 3, kQueMsg, JEV_TRC_CLASS9, "CLOSE: CLOSED QUEUE :%p\n", (void *)q);
  jev_que_free(ctx, q);
  return 0;
}

uint64_t count_silent(const jev_list *head) {
  uint64_t n = 0;
  for (const jev_list *l = head->wrplknxt; l != head; l = l->wrplknxt) {
    const jev_aop *aop = jev_iaop_of_link(const_cast<jev_list *>(l))->aop_jev_iaop;
    if (aop->flags_jev_aop & jevaopflgSILENT) n++;
  }
  return n;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Transport helpers                                                   */
/* ------------------------------------------------------------------ */

const void *jev_key_peer(jev_ctx *ctx, const jev_key *key) {
  auto pidfor = JEV_LSYM(ctx, JEV_LSYM_GET_PID_FOR_BID, trelk_get_pid_for_bid_fn);
  if (pidfor == nullptr || !jev_lctx_ok(ctx->lctx_jev_ctx)) return nullptr;
  const void *peer = nullptr;
  lrqs l = {0, 0};
  jev_clear_lerr(ctx);
  /* Its answer is not needed: an unknown owner leaves peer NULL. */
  (void)pidfor(ctx->lerr_jev_ctx, &l, ctx->lctx_jev_ctx, jev_tkey(key), &peer);
  return peer;
}

uint32_t jev_disconnect(jev_ctx *ctx, void *port, const void *peer, trelkext *ext) {
  lrqs l = {0, 0};
  return jev_transport_call(
      ctx, &l, [&](trelk_ctx *lctx) { return lctx->trelk_disconnect(ctx->lerr_jev_ctx, &l, lctx, port, peer, ext); });
}

/* ------------------------------------------------------------------ */
/* Open                                                                */
/* ------------------------------------------------------------------ */

jev_que *jev_open(jev_ctx *handle, const jev_name *name, jev_rqs *rs, uint32_t flags, uint64_t unused) {
  (void)unused;
  jev_rqs local = {0, 0};
  jev_rqs *mrqs = rs != nullptr ? rs : &local;
  jev_ctx *ctx = nullptr;
  if (!jev_gate(handle, mrqs, &ctx)) return nullptr;
  JEV_ASSERT(ctx, name, "name must be provided");

  /* A name of the other byte order is never converted. */
  if (!jev_convert_name(name)) {
    dump_name(ctx, name);
    jev_set_rs(mrqs, JEV_FAIL, JEV_ERR_INVAL);
    open_failed(ctx, name);
    return nullptr;
  }
  /* The one reader of names: magic, version and every length and offset
   * the name declares, against this context's port ids. */
  jev_name_view v;
  if (!jev_name_read(name, JEV_NAME_AVAIL_UNKNOWN, ctx->lpidsz_jev_ctx, &v)) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "Invalid NW name\n%s", "");
    jev_set_rs(mrqs, JEV_FAIL, JEV_ERR_INVAL);
    open_failed(ctx, name);
    return nullptr;
  }

  const uint64_t size = sizeof(jev_que) + sizeof(jev_rque) + ctx->lpidsz_jev_ctx;
  jev_que *q = static_cast<jev_que *>(jev_ctx_malloc(ctx, size));
  if (q == nullptr) {
    jev_set_rs(mrqs, JEV_RETRY, JEV_ERR_NOMEM);
    open_failed(ctx, name);
    return nullptr;
  }
  memset(static_cast<void *>(q), 0, size);
  jev_rque *rq = jev_que_rque(q);
  q->magic_jev_que = JEV_QUE_MAGIC;
  q->type_jev_que = msgqitypRQUE;
  q->ctx_jev_que = ctx;
  q->dbq_jev_que = v.dbq;
  jev_list_init(&q->link_jev_que);
  jev_que_init_pub(ctx, q);
  rq->que_jev_rque = q;
  jev_list_init(&rq->iaop_jev_rque);
  jev_list_init(&rq->piaop_jev_rque);
  jev_list_init(&rq->plink_jev_rque);
  rq->rhint_jev_rque = 0;
  rq->grpid_jev_rque = v.grpid;
  rq->grpser_jev_rque = v.grpser;
  rq->rpid_jev_rque = v.rpid;

  if (ctx->grpser_jev_ctx != JEV_GRPSER_INVALID && !(ctx->flags_jev_ctx & JEV_CTXF_GRPSER)) {
    JEV_TRACE(ctx, 3, kSerMsg, JEV_TRC_CLASS9, "Publishing updated Group Serial CTXSER=%d\n", (int)ctx->grpser_jev_ctx);
    jev_publish_lque(ctx, mrqs);
    ctx->flags_jev_ctx |= JEV_CTXF_GRPSER;
  }
  JEV_TRACE(ctx, 3, kSerMsg, JEV_TRC_CLASS9, "Name ver=%u, group ID=%u, NAMESER=%u CTXSER=%u\n", v.version,
            rd32(name, kNameGrpidOff), rd32(name, kNameGrpserOff), ctx->grpser_jev_ctx);

  void *pid = reinterpret_cast<uint8_t *>(rq) + sizeof(jev_rque);
  memcpy(pid, v.pid, ctx->lpidsz_jev_ctx);
  rq->lpid_jev_rque = pid;

  q->lport_jev_que = ctx->mtrans_jev_ctx < JEV_NTRANS ? ctx->lpts_jev_ctx[ctx->mtrans_jev_ctx] : nullptr;
  if (q->lport_jev_que == nullptr) {
    /* Cannot happen once the second stage succeeded. */
    jev_set_rs(mrqs, JEV_FAIL, JEV_ERR_CTXDOWN);
    open_failed(ctx, name);
    jev_que_free(ctx, q);
    return nullptr;
  }
  jev_list_insert_tail(&ctx->rque_jev_ctx, &q->link_jev_que);
  if (flags & jevrqflgQUEUE) rq->flags_jev_rque |= jevrqflgQUEUE;
  jev_set_rs(mrqs, JEV_SUCC, JEV_ERR_NONE);
  JEV_TRACE(ctx, 3, kQueMsg, JEV_TRC_CLASS9, "OPEN: QUEUE %p OPENED\n", (void *)q);
  return q;
}

/* ------------------------------------------------------------------ */
/* Close                                                               */
/* ------------------------------------------------------------------ */

uint32_t jev_close(jev_que *h, jev_rqs *rs, uint64_t unused, trelkext *ext) {
  (void)rs;
  (void)unused;
  jev_que *q = jev_que_from_handle(h);
  if (q == nullptr || !jev_validate_q(q, msgqitypRQUE)) return 1;
  jev_ctx *ctx = q->ctx_jev_que;
  const uint32_t busy = jev_que_rque(q)->flags_jev_rque & (jevrqflgCLOSING | jevrqflgINCB);
  if (busy != 0) {
    /* The caller of the running close or callback still uses the record. */
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "CLOSE: QUEUE %p is %s, not closed\n", (void *)q,
              (busy & jevrqflgCLOSING) ? "being closed" : "inside a completion callback of its own");
    return 1;
  }
  return rq_close(ctx, q, ext, false);
}

/* ------------------------------------------------------------------ */
/* Outstanding sends                                                   */
/* ------------------------------------------------------------------ */

uint32_t jev_sends_pending(jev_ctx *handle, jev_que *qh, uint64_t unused1, uint64_t unused2) {
  (void)unused1;
  (void)unused2;
  jev_ctx *ctx = jev_ctx_from_handle(handle);
  if (ctx == nullptr) return 0;
  void *port = nullptr;
  if (jev_que *que = jev_que_from_handle(qh)) {
    JEV_ASSERT(ctx, jev_validate_q(que, msgqitypRQUE), "jev_op: Wrong Queue Type %d", (int)que->type_jev_que);
    port = que->lport_jev_que;
  }
  /* Every remote queue of the context shares its send port: either answer
   * covers them all. */
  const int jevpend = !jev_list_empty(&ctx->psend_jev_ctx);
  trelk_ctx *lctx = ctx->lctx_jev_ctx;
  const int trpend = jev_lctx_ok(lctx) && lctx->trelk_sends_pending(lctx, port) != 0;
  JEV_TRACE(ctx, 3, kPendMsg, JEV_TRC_CLASS9, "spending - jev queue=%d trelk queue=%d\n", jevpend, trpend);
  return (jevpend || trpend) ? 1u : 0u;
}

uint64_t jev_silentsends_pending(jev_ctx *handle) {
  jev_ctx *ctx = jev_ctx_from_handle(handle);
  if (ctx == nullptr) return 0;
  uint64_t n = 0;
  for (jev_list *l = ctx->psend_jev_ctx.wrplknxt; l != &ctx->psend_jev_ctx; l = l->wrplknxt)
    n += count_silent(&jev_rque_of_plink(l)->piaop_jev_rque);
  /* The detached queues are the context's too. */
  for (jev_list *head : {&ctx->rque_jev_ctx, &ctx->rqdet_jev_ctx})
    for (jev_list *l = head->wrplknxt; l != head; l = l->wrplknxt)
      n += count_silent(&jev_que_rque(jev_que_of_link(l))->iaop_jev_rque);
  for (jev_list *l = ctx->icmpl_jev_ctx.wrplknxt; l != &ctx->icmpl_jev_ctx; l = l->wrplknxt) {
    const jev_aop *aop = jev_iaop_of_link(l)->aop_jev_iaop;
    if (!(aop->flags_jev_aop & jevaopflgSILENT)) continue;
    /* Silent successes are never queued. */
    JEV_ASSERT(ctx, (aop->rqs_jev_aop.ret_jev_rqs != JEV_SUCC), "Invalid AOP status (SUCC) for silent aop\n");
    n++;
  }
  return n;
}

/* ------------------------------------------------------------------ */
/* Teardown                                                            */
/* ------------------------------------------------------------------ */

void jev_fini_ops(jev_ctx *ctx) {
  /* The queues whose close failed (before, or just now in the teardown's
   * own closes) are closed all the same: disconnect failures are traced,
   * what completes within one more wait is delivered, the rest given back. */
  while (!jev_list_empty(&ctx->rqdet_jev_ctx))
    (void)rq_close(ctx, jev_que_of_link(ctx->rqdet_jev_ctx.wrplknxt), nullptr, true);

  /* Direct operations: their completions, the same way. */
  drain_last(ctx, &ctx->iaop_jev_ctx);
  while (!jev_list_empty(&ctx->icmpl_jev_ctx)) {
    jev_iaop *iaop = jev_iaop_of_link(ctx->icmpl_jev_ctx.wrplknxt);
    jev_list_remove(&iaop->link_jev_iaop);
    (void)jev_deliver_aop(ctx, iaop);
    jev_destroy_iaop(ctx, iaop);
  }
  abandon_inflight(ctx, &ctx->iaop_jev_ctx, nullptr);
}
