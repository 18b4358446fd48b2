/* jev_fini: tears a context down in its fixed order, by state. */
#include <string.h>

#include "context/jev_context_int.h"
#include "ops/jev_ops.h"
#include "queues/jev_queues.h"

static void jev_fini_rs(jev_rqs *rs, uint32_t ret, uint32_t err) {
  if (rs != nullptr) {
    rs->ret_jev_rqs = ret;
    rs->err_jev_rqs = err;
  }
}

/* The first queue of a list, or NULL. */
static jev_que *jev_fini_first_q(jev_list *head) {
  jev_list *l = head->wrplknxt;
  if (l == nullptr || l == head) return nullptr;
  return JEV_CONTAINER(l, jev_que, link_jev_que);
}

/* Full teardown of an initialised context. */
static void jev_fini_full(jev_ctx *mctx, jev_rqs *rs, uint32_t flags) {
  jev_ctx *ctx = mctx;
  ctx->state_jev_ctx = CLOSINGjevstate;

  /* Each close and delete takes its queue off the list; a remote queue
   * that a close refused to take off joins the detached ones (those whose
   * close failed), so the walk always ends and the queue is not lost. */
  for (jev_que *q; (q = jev_fini_first_q(&ctx->rque_jev_ctx)) != nullptr;) {
    jev_close(q, rs, 0, nullptr);
    if (jev_fini_first_q(&ctx->rque_jev_ctx) == q) {
      jev_list_remove(&q->link_jev_que);
      jev_list_insert_tail(&ctx->rqdet_jev_ctx, &q->link_jev_que);
    }
  }
  /* The detached queues, the direct operations and every completion still
   * queued: afterwards no descriptor is the library's. */
  jev_fini_ops(ctx);
  for (jev_que *q; (q = jev_fini_first_q(&ctx->lque_jev_ctx)) != nullptr;) {
    jev_delete(q, rs, 0, nullptr);
    if (jev_fini_first_q(&ctx->lque_jev_ctx) == q) jev_list_remove(&q->link_jev_que);
  }

  if (ctx->imdcq_jev_ctx != nullptr) jev_drain_rcq_cmpl(ctx, ctx->imdcq_jev_ctx, nullptr);
  jev_delete_imd_bufs(ctx);
  jev_list_init(&ctx->rbuf_jev_ctx);

  for (;;) {
    jev_list *l = ctx->keytkrs_jev_ctx.wrplknxt;
    if (l == nullptr || l == &ctx->keytkrs_jev_ctx) break;
    jev_free_keywthtkr(ctx, jev_keytkr_of_link(l));
    if (ctx->keytkrs_jev_ctx.wrplknxt == l) jev_list_remove(l);
  }

  jev_delete_send_ports(ctx, flags);
  ctx->lpt_jev_ctx = nullptr;
  ctx->lptpid_jev_ctx = nullptr;
  ctx->lptmd_jev_ctx = nullptr;

  if (ctx->shregctx_jev_ctx != nullptr) {
    jev_ctx_free(ctx, ctx->shregctx_jev_ctx);
    ctx->shregctx_jev_ctx = nullptr;
  }
  if (ctx->pregown_jev_ctx && ctx->pregctx_jev_ctx != nullptr) jev_ctx_free(ctx, ctx->pregctx_jev_ctx);
  ctx->pregctx_jev_ctx = nullptr;
  ctx->pregown_jev_ctx = 0;

  if (ctx->waitports_jev_ctx != nullptr) {
    if (mctx->cwaitportcnt_jev_ctx != 0) {
      jev_assert_report(ctx, "JEV:JEV ASSERT:jev_fini: Umode Wait Ports: %d/%d:", (int)ctx->cwaitportcnt_jev_ctx,
                        (int)ctx->waitportcnt_jev_ctx);
      jev_assert_fail(ctx, "(0 == mctx->cwaitportcnt_jev_ctx)", 5047, __func__);
    }
    jev_ctx_free(ctx, ctx->waitports_jev_ctx);
    ctx->waitports_jev_ctx = nullptr;
    ctx->waitportcnt_jev_ctx = 0;
  }

  jev_ctxt_dealloc_rsrc(ctx);
}

uint32_t jev_fini(jev_ctx *handle, jev_rqs *rs, uint32_t flags) {
  /* The closes and deletes of the teardown need a status pair. */
  jev_rqs local = {0, 0};
  if (rs == nullptr) rs = &local;
  jev_ctx *mctx = jev_ctx_from_handle(handle);
  if (mctx == nullptr) {
    jev_fini_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return 1;
  }
  /* Called again from a client callback while the context closes. */
  if (mctx->state_jev_ctx == CLOSINGjevstate) {
    jev_fini_rs(rs, JEV_FAIL, JEV_ERR_CTXDOWN);
    return 1;
  }
  /* Called from a client callback of the context: the caller of that
   * callback still uses the context and the queue, so nothing is torn
   * down; the client finishes the context once the callback returned. */
  if (mctx->flags_jev_ctx & JEV_CTXF_INCB) {
    JEV_TRACE(mctx, 256, 0, JEV_TRC_CLASS9, "FINI: CTX %p not finished from inside a callback\n", (void *)mctx);
    jev_fini_rs(rs, JEV_FAIL, JEV_ERR_CTXDOWN);
    return 1;
  }
  jev_destroy_cachesvc(mctx);
  switch (mctx->state_jev_ctx) {
    case NONEjevstate: jev_fini_rs(rs, JEV_FAIL, JEV_ERR_INVAL); return 1;
    case FAILEDjevstate:
    case PINITjevstate: break;
    case FINITjevstate: jev_fini_full(mctx, rs, flags); break;
    default:
      jev_assert_report(
          mctx, "JEV:JEV ASSERT:INVALID STATE WHILE FINI: Expected FINIT, actual: %d\n:", (int)mctx->state_jev_ctx);
      jev_assert_fail(mctx, "(mctx)->state_jev_ctx == FINITjevstate", 4976, __func__);
  }
  mctx->state_jev_ctx = NONEjevstate;
  /* Written while the trace sink, which lives in the transport context,
   * still exists. */
  JEV_TRACE(mctx, 3, 0x22100001, JEV_TRC_CLASS9, "FINI: CTX %p Destroyed\n", (void *)mctx);
  /* A failed second stage has already released its own transport context. */
  jev_destroy_own_lctx(mctx, &mctx->cb_jev_ctx);
  /* The handle dies with the memory. */
  mctx->pub_jev_ctx.chk_jev_pub = 0;
  jev_bootstrap_free(&mctx->cb_jev_ctx, mctx);
  return 0;
}
