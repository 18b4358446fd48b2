/* The write-space callback of the context's send port.
 *
 * Today it hands the event to the client's write-space callback. The
 * remote queues join it: the operations they hold back behind a busy
 * transport go to the transport from here, and the answer says whether
 * some are still waiting. */
#include "ops/jev_ops.h"

uint32_t jev_trelk_wscb(uint64_t a, uint64_t b, jev_icookie *cookie) {
  (void)a;
  (void)b;
  if (cookie == nullptr || cookie->type_jev_icookie != jev_icookie_MCTX) return 0;
  jev_ctx *ctx = (jev_ctx *)cookie->ptr_jev_icookie;
  JEV_TRACE(ctx, 4, 0x22100015, JEV_TRC_CLASS10, "WRITESPCB: FIRED\n%s", "");
  return ctx->wscb_jev_ctx != nullptr ? ctx->wscb_jev_ctx(ctx, ctx->cookie_jev_ctx) : 0;
}
