/* The operations tables of a context, and stand-ins for operations that
 * this build of the library does not provide yet.
 *
 * jev_fill_ops is the one place where the tables are filled. Every slot
 * names its operation directly. An operation whose code is not part of the
 * library yet has a weak stand-in definition below that refuses the call
 * with {JEV_FAIL, JEV_ERR_INVAL} and a trace line; the real definition,
 * once linked in, replaces it without any change here. */

#include "context/jev_ctx.h"
#include "queues/jev_que.h"

void jev_fill_ops(jev_ctx *ctx) {
  jev_ops *o = &ctx->ops_jev_ctx;
  jev_ops2 *o2 = &ctx->ops2_jev_ctx;
  o->rsvd_jev_ops = 0;
  o->fini_jev_ops = jev_fini;
  o->register_jev_ops = jev_register;
  o->unregister_jev_ops = jev_unregister;
  o->create_jev_ops = jev_create;
  o->open_jev_ops = jev_open;
  o->delete_jev_ops = jev_delete;
  o->close_jev_ops = jev_close;
  o->op_jev_ops = jev_op;
  o->sends_pending_jev_ops = jev_sends_pending;
  o->wait_jev_ops = jev_wait;
  o->getnamestr_jev_ops = jev_getnamestr;
  o->direct_op_jev_ops = jev_direct_op;
  o->is_dbq_jev_ops = jev_is_dbq;
  o->getname_jev_ops = jev_getname;
  o->qry_jev_ops = jev_qry;
  o->sz_jev_ops = jev_sz;
  o->create_drmq_jev_ops = jev_create_drmq;
  o->qrcvbuf_jev_ops = jev_qrcvbuf;
  o->procfds_jev_ops = jev_procfds;
  o->wait_fds_jev_ops = jev_wait_fds;
  o->ops2_jev_ops = o2;
  o2->rsvd_jev_ops2 = 0;
  o2->mod_jev_ops2 = jev_mod;
  o2->set_port_attr_jev_ops2 = jev_set_port_attr;
  o2->get_port_attr_jev_ops2 = jev_get_port_attr;
}

/* ------------------------------------------------------------------ */
/* Stand-ins for operations not built yet                              */
/* ------------------------------------------------------------------ */

#define JEV_WEAK __attribute__((weak))

static void jev_unavailable(const jev_ctx *ctx, const char *op) {
  if (ctx != NULL) JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "JEV: operation %s is not available\n", op);
}

/* The context of a queue handle that names a live queue. */
static jev_ctx *jev_unavailable_qctx(jev_que *h) {
  jev_que *q = jev_que_from_handle(h);
  return q != NULL ? q->ctx_jev_que : NULL;
}

static void jev_set_inval(jev_rqs *rs) {
  if (rs != NULL) {
    rs->ret_jev_rqs = JEV_FAIL;
    rs->err_jev_rqs = JEV_ERR_INVAL;
  }
}

JEV_WEAK jev_que *jev_open(jev_ctx *ctx, const jev_name *name, jev_rqs *rs, uint32_t flags,
                           uint64_t unused) {
  (void)name;
  (void)flags;
  (void)unused;
  jev_unavailable(jev_ctx_from_handle(ctx), "jev_open");
  jev_set_inval(rs);
  return NULL;
}

JEV_WEAK uint32_t jev_close(jev_que *q, jev_rqs *rs, uint64_t unused, trelkext *ext) {
  (void)rs;
  (void)unused;
  (void)ext;
  jev_unavailable(jev_unavailable_qctx(q), "jev_close");
  return 1;
}

JEV_WEAK uint32_t jev_op(jev_que *q, jev_aop *aop) {
  jev_unavailable(jev_unavailable_qctx(q), "jev_op");
  if (aop != NULL) jev_set_inval(&aop->rqs_jev_aop);
  return JEV_FAIL;
}

JEV_WEAK uint32_t jev_sends_pending(jev_ctx *ctx, jev_que *q, uint64_t unused1, uint64_t unused2) {
  (void)q;
  (void)unused1;
  (void)unused2;
  jev_unavailable(jev_ctx_from_handle(ctx), "jev_sends_pending");
  return 0;
}

JEV_WEAK uint32_t jev_wait(jev_ctx *ctx, jev_rqs *rs, uint64_t unused, uint32_t tmo,
                           uint32_t drvtmo, uint8_t *done, uint32_t *yld, uint64_t *elapsed,
                           int32_t drive, trelkext *exts) {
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

JEV_WEAK uint32_t jev_direct_op(jev_ctx *ctx, jev_aop *aop, const jev_name *name) {
  (void)name;
  jev_unavailable(jev_ctx_from_handle(ctx), "jev_direct_op");
  if (aop != NULL) jev_set_inval(&aop->rqs_jev_aop);
  return JEV_FAIL;
}

JEV_WEAK uint32_t jev_procfds(jev_ctx *ctx, uint64_t a, uint64_t b, uint64_t c) {
  (void)a;
  (void)b;
  (void)c;
  jev_unavailable(jev_ctx_from_handle(ctx), "jev_procfds");
  return 0;
}

JEV_WEAK uint32_t jev_wait_fds(jev_ctx *ctx, jev_rqs *rs, uint64_t unused, uint32_t tmo,
                               uint32_t drvtmo, uint8_t *done, uint32_t *yld, uint64_t *elapsed,
                               int32_t drive, uint32_t fdp1, uint64_t fdp2, void *fdp3,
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
  if (numfds != NULL) *numfds = 0;
  jev_unavailable(jev_ctx_from_handle(ctx), "jev_wait_fds");
  jev_set_inval(rs);
  return JEV_FAIL;
}
