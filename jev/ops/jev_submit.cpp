/* Submission of a client's operation on a remote queue: jev_op with its
 * checks, the synchronous and the asynchronous form, and the operations a
 * queue holds back while the transport is busy (queued, retried, handed
 * over in submission order, cancelled when the queue is closed). */
#include "ops/jev_ops_int.h"

namespace {

jev_iaop *tail_iaop(jev_list *head) { return jev_iaop_of_link(head->wrplkprv); }

}  // namespace

/* ------------------------------------------------------------------ */
/* jev_op                                                              */
/* ------------------------------------------------------------------ */

uint32_t jev_op(jev_que *h, jev_aop *aop) {
  /* Without a descriptor there is no status pair to report in. */
  if (aop == nullptr) return JEV_FAIL;
  jev_que *que = jev_que_from_handle(h);
  if (que == nullptr) {
    jev_set_rs(&aop->rqs_jev_aop, JEV_FAIL, JEV_ERR_INVAL);
    return JEV_FAIL;
  }
  jev_ctx *ctx = nullptr;
  if (!jev_gate(que->ctx_jev_que, &aop->rqs_jev_aop, &ctx)) return aop->rqs_jev_aop.ret_jev_rqs;
  JEV_ASSERT(ctx, jev_validate_q(que, msgqitypRQUE), "jev_op: Wrong Queue Type %d", (int)que->type_jev_que);
  jev_validate_client_aop(ctx, aop);
  JEV_TRACE(ctx, 3, 0, JEV_TRC_CLASS9, "JEV_OP: CALLED WITH AOP %p\n", (void *)aop);

  jev_rque *rq = jev_que_rque(que);
  /* A queue being closed takes nothing new: its lists are being emptied
   * (a completion callback of the close may try to submit again). */
  if (rq->flags_jev_rque & jevrqflgCLOSING) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "JEV_OP: QUEUE %p is being closed, AOP %p refused\n", (void *)que,
              (void *)aop);
    jev_set_rs(&aop->rqs_jev_aop, JEV_FAIL, JEV_ERR_CANCELLED);
    return JEV_FAIL;
  }
  if (!jev_group_alive(ctx, rq->grpid_jev_rque, &rq->grpser_jev_rque, "JEV_OP")) {
    jev_set_rs(&aop->rqs_jev_aop, JEV_FAIL, JEV_ERR_GRPDOWN);
    rq->flags_jev_rque |= jevrqflgERR;
    JEV_TRACE(ctx, 3, 0, JEV_TRC_CLASS9, "JEV_OP: Group is not active - group id: %u\t group ser: %u\n",
              rq->grpid_jev_rque, rq->grpser_jev_rque);
    return JEV_FAIL;
  }
  return aop->ncb_jev_aop == nullptr ? jev_op_sync(ctx, que, aop) : jev_op_async(ctx, que, aop);
}

uint32_t jev_op_int(jev_ctx *ctx, jev_aop *aop, void *port, const void *peer, uint64_t cookie, uint64_t *bytes,
                    void *hint, uint32_t rpid) {
  aop->ctx_jev_aop = ctx;
  return jev_dispatch_aop(ctx, aop, port, peer, cookie, bytes, hint, rpid);
}

uint32_t jev_aop_settle(jev_aop *aop, uint32_t result) {
  /* The builders leave the err word (a send) or the whole pair (RDMA and
   * atomics) of a finished operation as they found it. */
  if (result == JEV_DISP_DONE) jev_set_rs(&aop->rqs_jev_aop, JEV_SUCC, JEV_ERR_NONE);
  if (result == JEV_DISP_INPROG) jev_set_rs(&aop->rqs_jev_aop, JEV_INPROGRESS, JEV_ERR_NONE);
  return result;
}

uint32_t jev_op_sync(jev_ctx *ctx, jev_que *q, jev_aop *aop) {
  jev_rque *rq = jev_que_rque(q);
  /* It would overtake the queued ones. */
  if (!jev_list_empty(&rq->piaop_jev_rque)) {
    jev_set_rs(&aop->rqs_jev_aop, JEV_RETRY, JEV_ERR_SYNCPEND);
    return JEV_RETRY;
  }
  uint64_t bytes = 0;
  const uint32_t r =
      jev_op_int(ctx, aop, q->lport_jev_que, rq->lpid_jev_rque, 0, &bytes, &rq->rhint_jev_rque, rq->rpid_jev_rque);
  return jev_aop_settle(aop, r);
}

uint32_t jev_op_async(jev_ctx *ctx, jev_que *q, jev_aop *aop) {
  jev_rque *rq = jev_que_rque(q);
  const bool queueing = (rq->flags_jev_rque & jevrqflgQUEUE) != 0;
  uint64_t bytes = 0;
  jev_iaop *iaop = jev_create_iaop(ctx, q, aop);
  if (iaop == nullptr) return aop->rqs_jev_aop.ret_jev_rqs;
  aop->ctx_jev_aop = ctx;

  bool dispatch = true;
  if (queueing && !jev_list_empty(&rq->piaop_jev_rque)) {
    switch (jev_proc_rq_pending(ctx, q)) {
      case JEV_PEND_FAILED:
        jev_set_rs(&aop->rqs_jev_aop, JEV_FAIL, JEV_ERR_PENDDRAIN);
        jev_destroy_iaop(ctx, iaop);
        return JEV_FAIL;
      case JEV_PEND_BUSY: dispatch = false; break;
      default: break;
    }
  }
  if (dispatch) {
    const uint32_t r = jev_dispatch_aop(ctx, aop, q->lport_jev_que, rq->lpid_jev_rque, iaop->cookie_jev_iaop, &bytes,
                                        &rq->rhint_jev_rque, rq->rpid_jev_rque);
    switch (r) {
      case JEV_DISP_DONE:
        /* Finished: no callback follows, the descriptor stays the
         * client's. */
        jev_destroy_iaop(ctx, iaop);
        jev_add_stat(rq, TOTSNDjevstat, static_cast<int64_t>(bytes));
        return jev_aop_settle(aop, r);
      case JEV_DISP_INPROG:
        jev_list_insert_head(&rq->iaop_jev_rque, &iaop->link_jev_iaop);
        jev_aop_to_library(aop, iaop);
        iaop->bytes_jev_iaop = bytes;
        jev_add_stat(rq, TOTSNDjevstat, static_cast<int64_t>(bytes));
        return jev_aop_settle(aop, r);
      case JEV_DISP_RETRY:
        if (queueing) break;
        jev_destroy_iaop(ctx, iaop);
        return r;
      case JEV_DISP_FAILED:
        rq->flags_jev_rque |= jevrqflgERR;
        jev_destroy_iaop(ctx, iaop);
        return r;
      default: jev_destroy_iaop(ctx, iaop); return r;
    }
  }
  /* Behind the busy transport (or behind the operations queued before it):
   * in flight as far as the client is concerned. */
  jev_add_aop_pending(ctx, iaop, q);
  jev_aop_to_library(aop, iaop);
  iaop->bytes_jev_iaop = bytes;
  jev_add_stat(rq, TOTSNDjevstat, static_cast<int64_t>(bytes));
  jev_set_rs(&aop->rqs_jev_aop, JEV_INPROGRESS, JEV_ERR_NONE);
  return JEV_INPROGRESS;
}

/* ------------------------------------------------------------------ */
/* Queued operations                                                   */
/* ------------------------------------------------------------------ */

void jev_add_aop_pending(jev_ctx *ctx, jev_iaop *iaop, jev_que *q) {
  jev_rque *rq = jev_que_rque(q);
  jev_list_insert_head(&rq->piaop_jev_rque, &iaop->link_jev_iaop);
  if (jev_list_unlinked(&rq->plink_jev_rque)) jev_list_insert_head(&ctx->psend_jev_ctx, &rq->plink_jev_rque);
}

uint32_t jev_proc_rq_pending(jev_ctx *ctx, jev_que *q) {
  jev_rque *rq = jev_que_rque(q);
  bool failed = false;
  for (;;) {
    if (jev_list_empty(&rq->piaop_jev_rque)) {
      jev_list_remove(&rq->plink_jev_rque);
      return failed ? JEV_PEND_FAILED : JEV_PEND_EMPTY;
    }
    jev_iaop *iaop = tail_iaop(&rq->piaop_jev_rque);
    JEV_ASSERT(ctx, iaop->stat_jev_iaop == INPROGjeviaopstate, "AOP (%p) in dispatch != INPROG (%d)\n", (void *)iaop,
               (int)iaop->stat_jev_iaop);
    jev_aop *aop = iaop->aop_jev_iaop;
    uint64_t bytes = 0; /* counted when the operation was queued */
    const uint32_t r = jev_dispatch_aop(ctx, aop, q->lport_jev_que, rq->lpid_jev_rque, iaop->cookie_jev_iaop, &bytes,
                                        &rq->rhint_jev_rque, rq->rpid_jev_rque);
    if (r == JEV_DISP_INPROG) {
      jev_list_remove(&iaop->link_jev_iaop);
      jev_list_insert_head(&rq->iaop_jev_rque, &iaop->link_jev_iaop);
      iaop->stat_jev_iaop = DISPjeviaopstate;
      jev_aop_settle(aop, r);
      continue;
    }
    if (r != JEV_DISP_DONE && r != JEV_DISP_FAILED) return failed ? JEV_PEND_FAILED : JEV_PEND_BUSY;

    /* Finished here, at once or with a failure: completions of operations
     * handed over earlier are delivered first, so they go to the internal
     * list before this one. */
    jev_list_remove(&iaop->link_jev_iaop);
    if (ctx->scq_jev_ctx != nullptr && ctx->scq_jev_ctx->count_trelk_ncq != 0) jev_drain_scq(ctx, ctx->scq_jev_ctx);
    iaop->stat_jev_iaop = DISPjeviaopstate;
    aop->q_jev_aop = q;
    if (r == JEV_DISP_FAILED) {
      /* A failure is final (a retry would fail the same way towards a peer
       * that is gone, and every later operation of the queue would wait
       * behind it): it is completed once, with the status the builder
       * wrote, and its bytes are taken back. */
      rq->flags_jev_rque |= jevrqflgERR;
      jev_add_stat(rq, TOTSNDjevstat, -static_cast<int64_t>(iaop->bytes_jev_iaop));
      jev_list_insert_tail(&ctx->icmpl_jev_ctx, &iaop->link_jev_iaop);
      failed = true;
      continue;
    }
    jev_aop_settle(aop, r);
    if (aop->flags_jev_aop & jevaopflgSILENT) {
      jev_aop_to_client(aop);
      jev_destroy_iaop(ctx, iaop);
    } else {
      jev_list_insert_tail(&ctx->icmpl_jev_ctx, &iaop->link_jev_iaop);
    }
  }
}

uint32_t jev_dispatch_pending_ops(jev_ctx *ctx) {
  jev_list *head = &ctx->psend_jev_ctx;
  if (jev_list_empty(head)) return 0;
  uint32_t n = 0;
  for (jev_list *l = head->wrplknxt, *next; l != head; l = next) {
    /* Handling a queue may take it off the list. */
    next = l->wrplknxt;
    jev_rque *rq = jev_rque_of_plink(l);
    (void)jev_proc_rq_pending(ctx, rq->que_jev_rque);
    n++;
    /* A successor that left the list meanwhile links to itself. */
    if (next != head && jev_list_unlinked(next)) break;
  }
  return n;
}

void jev_rq_cancel_ops(jev_ctx *ctx, jev_que *q) {
  jev_rque *rq = jev_que_rque(q);
  /* The head is read again after every callback: a callback may do
   * anything but submit on this queue. */
  while (!jev_list_empty(&rq->piaop_jev_rque)) {
    jev_iaop *iaop = tail_iaop(&rq->piaop_jev_rque);
    jev_aop *aop = iaop->aop_jev_iaop;
    jev_set_rs(&aop->rqs_jev_aop, JEV_FAIL, JEV_ERR_CANCELLED);
    aop->q_jev_aop = q;
    jev_list_remove(&iaop->link_jev_iaop);
    (void)jev_deliver_aop(ctx, iaop);
    jev_destroy_iaop(ctx, iaop);
  }
}
