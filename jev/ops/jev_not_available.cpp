/* The "not available" entries of the jev interface: functions that other
 * parts of the library call and whose real definitions are not built yet.
 *
 * Each entry is an ordinary definition with a defined answer. When a real
 * function lands, its entry is deleted here in the same change; a real
 * definition beside its entry fails to link, so neither can hide the other.
 *
 *  - Operations of the context's table 1 for waiting and direct
 *    operations (jev_wait, jev_direct_op, jev_procfds, jev_wait_fds): a
 *    trace line and {JEV_FAIL, JEV_ERR_INVAL} where the operation has a
 *    status pair.
 */

#include "ops/jev_ops.h"
#include "queues/jev_queues.h"

/* ------------------------------------------------------------------ */
/* Operations of the context's table                                   */
/* ------------------------------------------------------------------ */

static void jev_unavailable(const jev_ctx *ctx, const char *op) {
  if (ctx != nullptr) JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "JEV: operation %s is not available\n", op);
}

static void jev_set_inval(jev_rqs *rs) {
  if (rs != nullptr) {
    rs->ret_jev_rqs = JEV_FAIL;
    rs->err_jev_rqs = JEV_ERR_INVAL;
  }
}

uint32_t jev_wait(jev_ctx *ctx, jev_rqs *rs, uint64_t unused, uint32_t tmo, uint32_t drvtmo, uint8_t *done,
                  uint32_t *yld, uint64_t *elapsed, int32_t drive, trelkext *exts) {
  (void)unused;
  (void)tmo;
  (void)drvtmo;
  (void)done;
  (void)yld;
  (void)elapsed;
  (void)drive;
  (void)exts;
  jev_unavailable(jev_ctx_from_handle(ctx), "jev_wait");
  jev_set_inval(rs);
  return JEV_FAIL;
}

uint32_t jev_direct_op(jev_ctx *ctx, jev_aop *aop, const jev_name *name) {
  (void)name;
  jev_unavailable(jev_ctx_from_handle(ctx), "jev_direct_op");
  if (aop != nullptr) jev_set_inval(&aop->rqs_jev_aop);
  return JEV_FAIL;
}

uint32_t jev_procfds(jev_ctx *ctx, uint64_t a, uint64_t b, uint64_t c) {
  (void)a;
  (void)b;
  (void)c;
  jev_unavailable(jev_ctx_from_handle(ctx), "jev_procfds");
  return 0;
}

uint32_t jev_wait_fds(jev_ctx *ctx, jev_rqs *rs, uint64_t unused, uint32_t tmo, uint32_t drvtmo, uint8_t *done,
                      uint32_t *yld, uint64_t *elapsed, int32_t drive, uint32_t fdp1, uint64_t fdp2, void *fdp3,
                      uint32_t fdp4, uint32_t *numfds) {
  (void)unused;
  (void)tmo;
  (void)drvtmo;
  (void)done;
  (void)yld;
  (void)elapsed;
  (void)drive;
  (void)fdp1;
  (void)fdp2;
  (void)fdp3;
  (void)fdp4;
  if (numfds != nullptr) *numfds = 0;
  jev_unavailable(jev_ctx_from_handle(ctx), "jev_wait_fds");
  jev_set_inval(rs);
  return JEV_FAIL;
}
