/* Walks of the receive notification queues: the progress pass's walk with
 * its accounting, and the drains of queue deletion and context teardown. */
#include "queues/jev_queues_int.h"
#include "ops/jev_ops.h"

namespace {

struct rcq_arg {
  jev_ctx *ctx;
  uint8_t *stop;
};

struct drain_arg {
  jev_ctx *ctx;
  jev_lque *lq;
};

uint32_t iter(jev_ctx *ctx, trelk_ncq *ncq, trelk_iter_fn fn, void *arg) {
  auto it = JEV_LSYM(ctx, JEV_LSYM_ITER_NCQ, trelk_iter_ncq_fn);
  if (it == nullptr || ncq == nullptr) return 0;
  return it(ctx->lctx_jev_ctx, ncq, fn, arg);
}

/* The descriptor of a receive notification, set up for delivery. */
jev_qbuf *rcv_qbuf(jev_ctx *ctx, const trelk_notify *n) {
  jev_qbuf *qb = jev_qbuf_from_cookie(ctx, n->opcookie_trelk_notify);
  qb->aop_jev_qbuf.ivec_jev_aop = qb->uvec_jev_qbuf;
  qb->aop_jev_qbuf.op_jev_aop = jevaopMsgRcv;
  return qb;
}

} /* namespace */

uint32_t jev_process_rcqi(void *iterarg, trelk_notify *n, void *arg) {
  (void)iterarg;
  rcq_arg *a = static_cast<rcq_arg *>(arg);
  jev_ctx *ctx = a->ctx;
  uint32_t type = n->type_trelk_notify;
  JEV_ASSERT(ctx, type == trelknotifyRDMA || type == trelknotifyZRCV || type == trelknotifyBRCV,
             "jev_process_rcq: Invalid notification type %d", (int)type);
  jev_qbuf *qb = rcv_qbuf(ctx, n);
  jev_icookie *ic = static_cast<jev_icookie *>(n->icookie_trelk_notify);
  JEV_ASSERT(ctx, ic != nullptr, "jev_process_rcq: notification without port cookie");
  jev_lque *lq = nullptr;
  if (ic->type_jev_icookie == jev_icookie_QUE) {
    jev_que *q = static_cast<jev_que *>(ic->ptr_jev_icookie);
    JEV_ASSERT(ctx, qb->aop_jev_qbuf.q_jev_aop == q, "Warning! Qbuf %p completion & qbuf->q (%p) != q(%p)\n",
               (void *)qb, (void *)qb->aop_jev_qbuf.q_jev_aop, (void *)q);
    JEV_ASSERT(ctx, jev_validate_q(q, msgqitypLQUE), "jev_trelk_rcq: Rcb fired for LQ %p ", (void *)q);
    lq = jev_que_lq(q);
    lq->queued_jev_lque -= 1;
    jev_add_stat(lq, TOTRCVDjevstat, static_cast<int64_t>(n->bytes_trelk_notify));
  }
  uint32_t held = 0;
  int32_t r = jev_process_rqbuf(ctx, lq, qb, n, &held);
  /* A dropped message takes its bytes back. The notification's count is
   * used: a buffer posted again has its own count reset already. */
  if (r == 0 && lq != nullptr) jev_add_stat(lq, TOTRCVDjevstat, -static_cast<int64_t>(n->bytes_trelk_notify));
  if (a->stop != nullptr && *a->stop) return 2;
  return held ? 3u : 0u;
}

uint32_t jev_process_rcq(jev_ctx *ctx, trelk_ncq *ncq, uint8_t *stop) {
  rcq_arg a = {ctx, stop};
  return iter(ctx, ncq, jev_process_rcqi, &a);
}

uint32_t jev_drain_rcqi(void *iterarg, trelk_notify *n, void *arg) {
  (void)iterarg;
  drain_arg *a = static_cast<drain_arg *>(arg);
  jev_ctx *ctx = a->ctx;
  jev_icookie *ic = static_cast<jev_icookie *>(n->icookie_trelk_notify);
  JEV_ASSERT(ctx, ic != nullptr, "jev_drain_rcqi: notification without port cookie");
  jev_qbuf *qb = rcv_qbuf(ctx, n);
  JEV_TRACE(ctx, 3, 0x2210000c, 9, "jev_drain_rcqi: qbuf %p type: %llu lq: %p\n", (void *)qb,
            (unsigned long long)ic->type_jev_icookie, (void *)a->lq);
  /* A notification of another queue stays where it is, for its own queue. */
  if (ic->type_jev_icookie == jev_icookie_QUE && jev_que_lq(static_cast<jev_que *>(ic->ptr_jev_icookie)) != a->lq)
    return 1;
  uint32_t held = 0;
  if (ic->type_jev_icookie == jev_icookie_MCTX) {
    JEV_ASSERT(ctx, a->lq == nullptr, "jev_drain_rcqi: context buffer drained for queue %p", (void *)a->lq);
    (void)jev_process_rqbuf(ctx, nullptr, qb, n, &held);
    return 0;
  }
  JEV_TRACE(ctx, 3, 0x2210000c, 9, "jev_drain_rcqi: completing qbuf %p\n", (void *)qb);
  (void)jev_process_rqbuf(ctx, a->lq, qb, n, &held);
  return 0;
}

void jev_drain_rcq_cmpl(jev_ctx *ctx, trelk_ncq *ncq, jev_lque *lq) {
  drain_arg a = {ctx, lq};
  (void)iter(ctx, ncq, jev_drain_rcqi, &a);
}

namespace {

uint32_t discard_rcqi(void *iterarg, trelk_notify *n, void *arg) {
  (void)iterarg;
  drain_arg *a = static_cast<drain_arg *>(arg);
  jev_icookie *ic = static_cast<jev_icookie *>(n->icookie_trelk_notify);
  if (ic == nullptr || ic->type_jev_icookie != jev_icookie_QUE ||
      jev_que_lq(static_cast<jev_que *>(ic->ptr_jev_icookie)) != a->lq)
    return 1;
  /* The buffer goes back with the queue's other buffers; it only must not
   * be named by a notification once the queue is gone. */
  jev_qbuf *qb = jev_qbuf_from_cookie(a->ctx, n->opcookie_trelk_notify);
  jev_list_remove(&qb->lnk_jev_qbuf);
  qb->flags_jev_qbuf &= ~JEV_QBUF_POSTED;
  return 0;
}

} /* namespace */

void jev_discard_rcq(jev_ctx *ctx, trelk_ncq *ncq, jev_lque *lq) {
  drain_arg a = {ctx, lq};
  (void)iter(ctx, ncq, discard_rcqi, &a);
}
