/* jev_mod, jev_set_port_attr, jev_get_port_attr: client requests passed
 * on to the transport. The library interprets none of the values; it picks
 * the transport context and port, checks what it can and maps the status. */
#include <string.h>

#include "queues/jev_queues_int.h"
#include "dump/jev_dump.h"
#include "ops/jev_ops.h"

namespace {

uint32_t send_mod(jev_ctx *ctx, jev_rqs *rqs, uint32_t code, uint64_t op1, uint64_t op2, uint32_t op3, uint64_t op4) {
  trelk_modreq req;
  memset(&req, 0, sizeof req);
  req.one_trelk_modreq = 1;
  req.code_trelk_modreq = code;
  req.one2_trelk_modreq = 1;
  req.op1_trelk_modreq = op1;
  req.op2_trelk_modreq = op2;
  req.op3_trelk_modreq = op3;
  req.op4_trelk_modreq = op4;
  jev_rqs local;
  if (rqs == nullptr) rqs = &local;
  if (!jev_lctx_ok(ctx->lctx_jev_ctx)) {
    rqs->ret_jev_rqs = JEV_FAIL;
    rqs->err_jev_rqs = JEV_ERR_TRANSINIT;
    return JEV_FAIL;
  }
  lrqs l = {0, 0};
  jev_clear_lerr(ctx);
  ctx->lctx_jev_ctx->trelk_mod(ctx->lerr_jev_ctx, &l, ctx->lctx_jev_ctx, &req, nullptr);
  jev_lrqs2mrqs(rqs, &l);
  return rqs->ret_jev_rqs;
}

/* The port a port-attribute request addresses: the context's send port, or
 * the port of the queue that a jevextQUEUE record names. NULL (with a trace
 * line where there is something to say) when the request is refused. */
void *attr_port(jev_ctx *ctx, const trelkext *ext, bool set) {
  const char *who = set ? "jev_set_port_attr" : "jev_get_port_attr";
  if (ctx->lpt_jev_ctx == nullptr) return nullptr;
  const trelkext *e = jev_find_initext(ext, jevextQUEUE);
  if (e == nullptr || e->payload_trelkext == nullptr) return ctx->lpt_jev_ctx;
  jev_que *h;
  memcpy(&h, e->payload_trelkext, sizeof h);
  if (h == nullptr) return ctx->lpt_jev_ctx;
  /* The handle comes from the client: it must name a live queue before
   * anything of it is used. */
  jev_que *q = jev_que_from_handle(h);
  if (q == nullptr || q->magic_jev_que != JEV_QUE_MAGIC ||
      (q->type_jev_que != msgqitypLQUE && q->type_jev_que != msgqitypRQUE)) {
    JEV_TRACE(ctx, 258, 0x2210001a, 9, "%s: invalid queue handle %p\n", who, (void *)h);
    return nullptr;
  }
  if (q->ctx_jev_que != ctx) {
    if (set)
      JEV_TRACE(ctx, 4, 0x2210001a, 9, "jev_set_port_attr: que ctxt %p and mctx %p do not match!\n",
                (void *)q->ctx_jev_que, (void *)ctx);
    else
      JEV_TRACE(ctx, 4, 0x2210001a, 9, "jev_get_port_attr: que ctxt %p and mctx %p do not match!\n",
                (void *)q->ctx_jev_que, (void *)ctx);
    return nullptr;
  }
  if (!jev_validate_q(q, q->type_jev_que)) return nullptr;
  return q->lport_jev_que;
}

} /* namespace */

uint32_t jev_mod(jev_ctx *h, jev_rqs *rqs, jev_modreq *req, trelkext *ext) {
  if (req == nullptr || req->code_jev_modreq > JEV_MOD_RQUE) return 1;
  uint32_t code = req->code_jev_modreq;
  if (code == JEV_MOD_RQUE) {
    jev_que *q = jev_que_from_handle(reinterpret_cast<jev_que *>(req->arg_jev_modreq));
    if (q == nullptr || q->magic_jev_que != JEV_QUE_MAGIC || q->type_jev_que != msgqitypRQUE) return 1;
    jev_ctx *qctx = q->ctx_jev_que;
    if (qctx == nullptr || qctx->lpt_jev_ctx == nullptr) return 1;
    /* The copy of the target's port id that the remote queue keeps. */
    void *lpid = jev_rque_lpid(q);
    if (lpid == nullptr) return 1;
    return send_mod(qctx, rqs, TRELK_MOD_RQUE, reinterpret_cast<uint64_t>(qctx->lpt_jev_ctx),
                    static_cast<uint64_t>(jev_rque_rpid(q)), static_cast<uint32_t>(req->val_jev_modreq),
                    reinterpret_cast<uint64_t>(lpid));
  }
  jev_ctx *ctx = jev_ctx_from_handle(h);
  if (ctx == nullptr) return 1;
  switch (code) {
    case JEV_MOD_CONNDATA: {
      uint32_t len = static_cast<uint32_t>(req->val_jev_modreq);
      uint32_t r = jev_validate_conn_data_len(ctx->mtrans_jev_ctx, len);
      if (r != 0) {
        if (rqs != nullptr) {
          rqs->ret_jev_rqs = r;
          rqs->err_jev_rqs = JEV_ERR_INVAL;
        }
        return r;
      }
      return send_mod(ctx, rqs, TRELK_MOD_CONNDATA, req->arg_jev_modreq, len, 0, 0);
    }
    case JEV_MOD_DUMP: return jev_mod_dump(ctx, rqs, req, ext);
    case JEV_MOD_PASS13: return send_mod(ctx, rqs, TRELK_MOD_PASS13, req->arg_jev_modreq, req->val_jev_modreq, 0, 0);
    default: /* JEV_MOD_PASS14 */
      return send_mod(ctx, rqs, TRELK_MOD_PASS14, static_cast<uint32_t>(req->arg_jev_modreq), req->val_jev_modreq, 0,
                      0);
  }
}

uint32_t jev_set_port_attr(jev_ctx *h, jev_rqs *rqs, uint64_t attr1, uint64_t attr2, uint64_t attr3, uint32_t flags,
                           trelkext *ext) {
  jev_ctx *ctx = jev_ctx_from_handle(h);
  if (ctx == nullptr) return 1;
  if ((flags & 0x8u) == 0) {
    jev_rqs local;
    jev_rqs *rs = rqs != nullptr ? rqs : &local;
    if (!jev_gate(h, rs, &ctx)) return rs->ret_jev_rqs != 0 ? rs->ret_jev_rqs : 1;
  }
  void *port = attr_port(ctx, ext, true);
  if (port == nullptr) return 1;
  lrqs l = {0, 0};
  jev_clear_lerr(ctx);
  JEV_LSYM(ctx, JEV_LSYM_SET_PORT_ATTR, trelk_set_port_attr_fn)
  (ctx->lerr_jev_ctx, &l, port, attr1, attr2, attr3, flags & 7u, 0);
  jev_rqs local;
  if (rqs == nullptr) rqs = &local;
  jev_lrqs2mrqs(rqs, &l);
  return rqs->ret_jev_rqs;
}

uint32_t jev_get_port_attr(jev_ctx *h, jev_rqs *rqs, uint64_t attr1, uint64_t attr2, uint64_t attr3, trelkext *ext) {
  jev_ctx *ctx = jev_ctx_from_handle(h);
  if (ctx == nullptr) return 1;
  void *port = attr_port(ctx, ext, false);
  if (port == nullptr) return 1;
  lrqs l = {0, 0};
  jev_clear_lerr(ctx);
  JEV_LSYM(ctx, JEV_LSYM_GET_PORT_ATTR, trelk_get_port_attr_fn)(ctx->lerr_jev_ctx, &l, port, attr1, attr2, attr3, 0);
  jev_rqs local;
  if (rqs == nullptr) rqs = &local;
  jev_lrqs2mrqs(rqs, &l);
  return rqs->ret_jev_rqs;
}
