/* Completion processing and the progress pass.
 *
 * The transport reports finished work in the context's three notification
 * queues. One pass retries the operations queued behind a busy transport,
 * delivers the completions queued inside the library, then walks the
 * immediate-message, receive and send notification queues, in this order.
 *
 * Send completions reach their callbacks in the order the library
 * processed them: once one completion waits on the internal list
 * (icmpl_jev_ctx), every later one that needs a callback queues behind it.
 */
#include "ops/jev_ops_int.h"

namespace {

struct scq_arg {
  jev_ctx *ctx;
  uint8_t *stop;
};

bool stopped(const uint8_t *stop) { return stop != nullptr && *stop != 0; }

uint32_t pending_count(const trelk_ncq *q) { return q != nullptr ? q->count_trelk_ncq : 0; }

/* Steps of every send completion before its delivery: the internal
 * operation the cookie names, off its list, the descriptor's status and
 * the counters. Answers the internal operation when its completion is
 * still to be delivered; NULL when it ended here (a success without
 * report, or an operation given back at teardown). */
jev_iaop *scq_take(jev_ctx *ctx, const trelk_notify *n) {
  const jev_icookie *ic = static_cast<const jev_icookie *>(n->icookie_trelk_notify);
  if (ic == nullptr || ic->type_jev_icookie != jev_icookie_MCTX)
    jev_abort("jev_icookie_MCTX == icookie->type_jev_icookie", __LINE__, __func__);
  if (static_cast<jev_ctx *>(ic->ptr_jev_icookie) != ctx)
    jev_abort("mctx == (jev_ctx*) icookie->ptr_jev_icookie", __LINE__, __func__);

  const uint64_t cookie = n->opcookie_trelk_notify;
  const uint32_t idx = static_cast<uint32_t>(cookie >> 32), iaopinc = static_cast<uint32_t>(cookie);
  horvu_mpool *pool = ctx->iaoppool_jev_ctx;
  uint32_t objinc = 0;
  jev_iaop *iaop = pool != nullptr ? static_cast<jev_iaop *>(pool->ops->get_by_index(pool, idx, &objinc)) : nullptr;
  JEV_ASSERT(ctx, iaop != nullptr, "Invalid completion cookie 0x%llx - unable to retrieve iaop.\n",
             (unsigned long long)cookie);
  JEV_ASSERT(ctx, (iaop->inc_jev_iaop == iaopinc),
             "Warning! iaop %p incarnation mismatch!. IAOP inc: %d Cookie inc: %d Obj inc: %d\n", (void *)iaop,
             (int)iaop->inc_jev_iaop, (int)iaopinc, (int)objinc);
  if (iaop->stat_jev_iaop == ABANDONjeviaopstate) {
    jev_destroy_iaop(ctx, iaop);
    return nullptr;
  }

  jev_list_remove(&iaop->link_jev_iaop);
  jev_aop *aop = iaop->aop_jev_iaop;
  jev_que *q = iaop->q_jev_iaop;
  const uint32_t st = n->status_trelk_notify;
  if (q != nullptr) {
    aop->q_jev_aop = q;
    if (st != TRELK_DONE) jev_add_stat(jev_que_rque(q), TOTSNDjevstat, -static_cast<int64_t>(iaop->bytes_jev_iaop));
  }
  if (st == TRELK_DONE) {
    jev_set_rs(&aop->rqs_jev_aop, JEV_SUCC, JEV_ERR_NONE);
  } else {
    jev_set_rs(&aop->rqs_jev_aop, st == TRELK_RETRY ? JEV_RETRY : JEV_FAIL, jev_lerr2merr(ctx, n->err_trelk_notify));
    jev_add_stat(ctx, SENTjevstat, -static_cast<int64_t>(iaop->bytes_jev_iaop));
  }
  JEV_TRACE(ctx, 3, 0, JEV_TRC_CLASS9, "Send Completion:  Ret %d Error %d aop %p iaop %p\n",
            (int)aop->rqs_jev_aop.ret_jev_rqs, (int)aop->rqs_jev_aop.err_jev_rqs, (void *)aop, (void *)iaop);
  jev_validate_server_aop(ctx, aop, iaop);

  /* A success nobody is to hear of ends here, even behind queued ones. */
  if (aop->rqs_jev_aop.ret_jev_rqs == JEV_SUCC &&
      ((aop->flags_jev_aop & jevaopflgSILENT) || aop->ncb_jev_aop == nullptr)) {
    jev_aop_to_client(aop);
    jev_destroy_iaop(ctx, iaop);
    return nullptr;
  }
  return iaop;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Delivery                                                            */
/* ------------------------------------------------------------------ */

int jev_deliver_aop(jev_ctx *ctx, jev_iaop *iaop) {
  jev_aop *aop = iaop->aop_jev_iaop;
  jev_aop_to_client(aop);
  jev_ncb_fn ncb = aop->ncb_jev_aop;
  if (ncb == nullptr) return 1;
  /* Neither the context nor the operation's queue goes while the
   * callback runs: jev_fini and jev_close of that queue are refused from
   * inside it. */
  jev_rque *rq = iaop->q_jev_iaop != nullptr ? jev_que_rque(iaop->q_jev_iaop) : nullptr;
  const uint32_t saved = rq != nullptr ? (rq->flags_jev_rque & jevrqflgINCB) : 0;
  int r;
  {
    jev_cb_scope busy(ctx, nullptr);
    if (rq != nullptr) rq->flags_jev_rque |= jevrqflgINCB;
    r = ncb(aop);
  }
  if (rq != nullptr) rq->flags_jev_rque = (rq->flags_jev_rque & ~jevrqflgINCB) | saved;
  ctx->cbfired_jev_ctx = 1;
  return r;
}

uint32_t jev_process_pending_scmpl(jev_ctx *ctx, uint8_t *stop) {
  uint32_t n = 0;
  while (!stopped(stop) && !jev_list_empty(&ctx->icmpl_jev_ctx)) {
    jev_iaop *iaop = jev_iaop_of_link(ctx->icmpl_jev_ctx.wrplknxt);
    jev_list_remove(&iaop->link_jev_iaop);
    const int r = jev_deliver_aop(ctx, iaop);
    n++;
    jev_destroy_iaop(ctx, iaop);
    if (r == 0) break;
  }
  return n;
}

/* ------------------------------------------------------------------ */
/* The send completion queue                                           */
/* ------------------------------------------------------------------ */

uint32_t jev_process_scqi(void *iterarg, trelk_notify *n, void *arg) {
  (void)iterarg;
  scq_arg *a = static_cast<scq_arg *>(arg);
  jev_ctx *ctx = a->ctx;
  jev_iaop *iaop = scq_take(ctx, n);
  if (iaop == nullptr) return stopped(a->stop) ? 2u : 0u;
  if (!jev_list_empty(&ctx->icmpl_jev_ctx)) {
    /* Behind the completions that wait already. */
    jev_list_insert_tail(&ctx->icmpl_jev_ctx, &iaop->link_jev_iaop);
    return stopped(a->stop) ? 2u : 0u;
  }
  const int r = jev_deliver_aop(ctx, iaop);
  jev_destroy_iaop(ctx, iaop);
  if (stopped(a->stop)) return 2;
  return r != 0 ? 0u : 3u;
}

uint32_t jev_process_scq(jev_ctx *ctx, trelk_ncq *scq, uint8_t *stop) {
  auto it = JEV_LSYM(ctx, JEV_LSYM_ITER_NCQ, trelk_iter_ncq_fn);
  if (it == nullptr || scq == nullptr) return 0;
  scq_arg a = {ctx, stop};
  return it(ctx->lctx_jev_ctx, scq, jev_process_scqi, &a);
}

void jev_drain_scq(jev_ctx *ctx, trelk_ncq *scq) {
  auto poll = JEV_LSYM(ctx, JEV_LSYM_POLL_NCQ, trelk_poll_ncq_fn);
  if (poll == nullptr || scq == nullptr) return;
  while (scq->count_trelk_ncq != 0) {
    trelk_notify batch[TRELK_NCQ_POLL_MAX];
    const uint32_t k = poll(ctx->lctx_jev_ctx, scq, batch, TRELK_NCQ_POLL_MAX);
    /* A queue that claims notifications it does not hand out ends the
     * drain instead of spinning on it. */
    if (k == 0 || k > TRELK_NCQ_POLL_MAX) break;
    for (uint32_t i = 0; i < k; i++) {
      jev_iaop *iaop = scq_take(ctx, &batch[i]);
      if (iaop != nullptr) jev_list_insert_tail(&ctx->icmpl_jev_ctx, &iaop->link_jev_iaop);
    }
  }
}

/* ------------------------------------------------------------------ */
/* The progress pass                                                   */
/* ------------------------------------------------------------------ */

uint32_t jev_process_cqs(jev_ctx *ctx, uint8_t *stop) {
  uint32_t count = 0;
  if (!jev_list_empty(&ctx->psend_jev_ctx)) count = jev_dispatch_pending_ops(ctx);
  if (stopped(stop)) return count;
  /* A walk that a callback stopped ends only itself; the pass goes on. */
  if (!jev_list_empty(&ctx->icmpl_jev_ctx)) count += jev_process_pending_scmpl(ctx, stop);
  if (pending_count(ctx->imdcq_jev_ctx) != 0) count += jev_process_rcq(ctx, ctx->imdcq_jev_ctx, stop);
  if (pending_count(ctx->rcq_jev_ctx) != 0) count += jev_process_rcq(ctx, ctx->rcq_jev_ctx, stop);
  if (pending_count(ctx->scq_jev_ctx) != 0) count += jev_process_scq(ctx, ctx->scq_jev_ctx, stop);
  return count;
}

uint32_t jev_ctx_nfy(uint64_t value, jev_ctx *handle) {
  (void)value;
  jev_ctx *ctx = jev_ctx_from_handle(handle);
  if (ctx == nullptr) return 0;
  uint8_t stop = 0;
  return jev_process_cqs(ctx, &stop);
}
