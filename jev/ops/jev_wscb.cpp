/* The write-space callback of the context's send port: the transport has
 * room again. The client hears of it first; then the operations that the
 * remote queues hold back behind the busy transport go to it, and the
 * answer says whether some are still waiting. */
#include "ops/jev_ops.h"

uint32_t jev_trelk_wscb(uint64_t a, uint64_t b, jev_icookie *cookie) {
  (void)a;
  (void)b;
  /* Only the context's own port is registered with this callback: a
   * queue's cookie or one without a context breaks that. */
  if (cookie == nullptr) jev_abort("cookie", __LINE__, __func__);
  if (cookie->type_jev_icookie == jev_icookie_QUE || cookie->ptr_jev_icookie == nullptr)
    jev_abort("!q && mctx", __LINE__, __func__);
  if (cookie->type_jev_icookie != jev_icookie_MCTX) jev_abort("0", __LINE__, __func__);
  jev_ctx *ctx = static_cast<jev_ctx *>(cookie->ptr_jev_icookie);
  JEV_TRACE(ctx, 4, 0x22100015, JEV_TRC_CLASS10, "WRITESPCB: FIRED\n%s", "");
  uint32_t r = 0;
  if (ctx->wscb_jev_ctx != nullptr) {
    jev_cb_scope busy(ctx, nullptr);
    r = ctx->wscb_jev_ctx(ctx, ctx->cookie_jev_ctx);
  }
  if (!jev_list_empty(&ctx->psend_jev_ctx)) (void)jev_dispatch_pending_ops(ctx);
  if (r == 0) r = jev_list_empty(&ctx->psend_jev_ctx) ? 0u : 1u;
  return r;
}
