/* Local queue deletion: the queue callback is told, pending completions are
 * delivered, the port leaves the wait-port list and the transport, every
 * receive buffer is released and the record freed.
 *
 * A queue is not deleted from inside one of its own callbacks (read, DRM,
 * the queue callback at creation, accept): the caller of the callback
 * still uses the record. Such a call, a second deletion of a queue being
 * deleted, and a handle that is no local queue are refused with
 * {JEV_FAIL, JEV_ERR_INVAL} and the result 1. */
#include <string.h>

#include "queues/jev_queues_int.h"

void jev_delete_lque_pools(jev_que *q) {
  jev_lque *lq = jev_que_lq(q);
  jev_ctx *ctx = q->ctx_jev_que;
  jev_list *head = &lq->allbufs_jev_lque;
  if (head->wrplknxt != nullptr) {
    while (!jev_list_empty(head)) {
      jev_qbuf *qb = jev_qbuf_of_glnk(head->wrplknxt);
      JEV_TRACE(ctx, 4, 0x2210000b, 9, "DELETE LQUE POOLS: RETURN: %d ERROR: %d qbuf: %p\n",
                (int)qb->aop_jev_qbuf.rqs_jev_aop.ret_jev_rqs, (int)qb->aop_jev_qbuf.rqs_jev_aop.err_jev_rqs,
                (void *)qb);
      if (qb->flags_jev_qbuf & JEV_QBUF_POOLBUF) {
        void *buf = reinterpret_cast<void *>(qb->lvec_jev_qbuf[0].addr_jev_vec);
        JEV_TRACE(ctx, 4, 0x2210000b, 9, "Deleting QBuf: %p Buffer: %p\n", (void *)qb, buf);
        if (lq->pool_jev_lque != nullptr) lq->pool_jev_lque->ops->free(lq->pool_jev_lque, buf);
      }
      jev_list_remove(&qb->glnk_jev_qbuf);
      qb->flags_jev_qbuf &= ~JEV_QBUF_POSTED;
      jev_dealloc_qbuf(qb);
    }
  }
  if (lq->pool_jev_lque != nullptr) {
    (void)jev_mpool_destroy(ctx, lq->pool_jev_lque);
    lq->pool_jev_lque = nullptr;
  }
}

uint64_t jev_delete(jev_que *h, jev_rqs *rs, uint64_t unused, trelkext *ext) {
  (void)unused;
  jev_rqs local_rs;
  if (rs == nullptr) rs = &local_rs;
  jev_que *q = jev_que_from_handle(h);
  if (q == nullptr) {
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return 1;
  }
  jev_ctx *ctx = q->ctx_jev_que;
  if (!jev_validate_q(q, msgqitypLQUE)) {
    if (ctx != nullptr) jev_assert_report(ctx, "JEV:JEV ASSERT:jev_delete: queue(%p) Not Local:", (void *)q);
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return 1;
  }
  jev_lque *lq = jev_que_lq(q);
  if (lq->flags_jev_lque & (jevlqDELETING | jevlqINCB)) {
    JEV_TRACE(ctx, 256, 0, 9, "DELETE: QUEUE %p is %s, not deleted\n", (void *)q,
              (lq->flags_jev_lque & jevlqDELETING) ? "being deleted" : "inside its own callback");
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return 1;
  }

  JEV_TRACE(ctx, 3, 0x2210000a, 9, "DELETE: QUEUE :%p\n", (void *)q);
  lq->flags_jev_lque |= jevlqDELETING;
  (void)jev_int_fire_qcb(q, JEV_QCB_DELETE, rs);

  jev_drain_rcq_cmpl(ctx, ctx->rcq_jev_ctx, lq);
  JEV_TRACE(ctx, 3, 0x2210000a, 9, "DELETE: DRAINED QUEUE :%p\n", (void *)q);

  trelk_ctx *lctx = ctx->lctx_jev_ctx;
  bool lctx_ok = jev_lctx_ok(lctx) != 0;
  if (lctx_ok && lctx->trelk_port_umode(lctx, q->lport_jev_que) != 0) {
    uint32_t m = jev_del_umode_pt(ctx, q->lport_jev_que);
    JEV_ASSERT(ctx, m == JEV_SUCC, "jev_del_umode_pt: Port: %p Error: %d", q->lport_jev_que, (int)m);
  }
  JEV_TRACE(ctx, 3, 0x2210000a, 9, "DELETE: DELUMODE QUEUE :%p\n", (void *)q);

  trelkext mode;
  trelkext *modep = jev_mode_ext(ext, &mode);
  if (lctx_ok) {
    lrqs l = {0, 0};
    jev_clear_lerr(ctx);
    (void)lctx->trelk_pdel(ctx->lerr_jev_ctx, &l, lctx, q->lport_jev_que, modep);
  }
  JEV_TRACE(ctx, 3, 0x2210000a, 9, "DELETE: PDEL QUEUE :%p\n", (void *)q);

  jev_drain_rcq_cmpl(ctx, ctx->rcq_jev_ctx, lq);
  JEV_TRACE(ctx, 3, 0x2210000a, 9, "DELETE: DRAINED QUEUE AGAIN :%p\n", (void *)q);

  jev_delete_lque_pools(q);
  JEV_TRACE(ctx, 4, 0x2210000a, 9, "DELETE: DELETE LQUE :%p\n", (void *)q);
  jev_list_remove(&q->link_jev_que);
  JEV_TRACE(ctx, 3, 0x2210000a, 9, "DELETE: QUEUE %p DELETED\n", (void *)q);
  jev_que_free(ctx, q);
  return 0;
}
