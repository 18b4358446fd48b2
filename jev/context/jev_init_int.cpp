/* Second-stage initialisation of a context and the operation gate. */
#include <string.h>

#include "context/jev_context_int.h"

// Takes a context from PINITjevstate to FINITjevstate and lets operations through according to
// that state. jev_init_int works from the arguments stored in the context, so it can run inside
// jev_init with args set, or later from jev_gate with args null. It allocates resources, sets up
// registration contexts, opens the send port, asks which transport was chosen and posts the
// immediate-message buffers. A failure before the port exists ends in jev_init_int_fail; a later
// one first removes buffers and port in jev_init_int_late_fail. A temporary shortage in a deferred
// run leaves the context ready for another try.
#define JEV_MAXMSG_LIMIT (1024u * 1024u)

/* Everything the attempt built, released in reverse order; the context goes
 * to FAILEDjevstate unless the failure is a temporary shortage. */
static uint32_t jev_init_int_fail(jev_ctx *ctx, jev_rqs *rs, jev_initargs *args, uint32_t ret, uint32_t err) {
  // Only a block marked as the context's own is freed; otherwise the pointer is merely dropped.
  if (ctx->pregown_jev_ctx && ctx->pregctx_jev_ctx != nullptr) {
    jev_private_regctx *p = ctx->pregctx_jev_ctx;
    /* The address was handed back to the client: do not leave it dangling. */
    if (args != nullptr && args->private_regctx_jev_initargs == p) args->private_regctx_jev_initargs = nullptr;
    // The stored arguments are what a repeated attempt reads, so a freed address left here would
    // be taken for a valid registration context.
    if (ctx->args_jev_ctx.private_regctx_jev_initargs == p) ctx->args_jev_ctx.private_regctx_jev_initargs = nullptr;
    jev_ctx_free(ctx, p);
  }
  ctx->pregctx_jev_ctx = nullptr;
  ctx->pregown_jev_ctx = 0;
  // Also reached when jev_ctxt_alloc_rsrc itself failed, so it has to cope with a partly built
  // set.
  jev_ctxt_dealloc_rsrc(ctx);
  /* The shared block goes back before the transport context, whose memory
   * context may be what serves the free callback. */
  if (ctx->shregctx_jev_ctx != nullptr) {
    jev_ctx_free(ctx, ctx->shregctx_jev_ctx);
    ctx->shregctx_jev_ctx = nullptr;
  }
  ctx->shregalloc_jev_ctx = 0;
  /* Written while the trace sink, part of the transport context's core
   * services, still exists. */
  if (args != nullptr)
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "Could not initialize JEV Context. Error %d:%d\n", (int)ret, (int)err);
  else
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "Deferred initialization for JEV Context failed. Error %d:%d\n", (int)ret,
              (int)err);
  // An owned transport context survives in just one case, a deferred run that ends in JEV_RETRY,
  // because the next attempt needs it. An adopted one is not destroyed here.
  int drop_lctx = ctx->ownlctx_jev_ctx && !(args == nullptr && ret == JEV_RETRY);
  /* An early failure frees the context right away, and the cache service
   * lives in the transport context's core services: both reasons to end it
   * here. */
  if (args != nullptr || drop_lctx) jev_destroy_cachesvc(ctx);
  if (drop_lctx) jev_destroy_own_lctx(ctx, &ctx->ucb_jev_ctx);
  // With JEV_RETRY the state stays PINITjevstate and the next jev_gate call repeats the stage.
  // After any other code jev_gate answers JEV_ERR_CTXDOWN.
  if (ret != JEV_RETRY) ctx->state_jev_ctx = FAILEDjevstate;
  jev_set_rs(rs, ret, err);
  return ret;
}

/* After the send port exists: it and the immediate-message buffers go
 * first. trans is the index under which the send port was filed. */
static uint32_t jev_init_int_late_fail(jev_ctx *ctx, jev_rqs *rs, jev_initargs *args, uint32_t trans, uint32_t ret,
                                       uint32_t err) {
  jev_delete_imd_bufs(ctx);
  /* Every buffer is gone: no list may still lead to one. */
  jev_list_init(&ctx->rbuf_jev_ctx);
  jev_list_init(&ctx->imdq_jev_ctx);
  // trans indexes the port arrays, hence the range test.
  if (trans < JEV_NTRANS) jev_delete_send_port(ctx, trans, 0);
  // Once the transport has been re-selected, mtrans_jev_ctx may name another slot than trans. Both
  // are emptied, but a shared slot only once.
  if (ctx->mtrans_jev_ctx != trans && ctx->mtrans_jev_ctx < JEV_NTRANS)
    jev_delete_send_port(ctx, ctx->mtrans_jev_ctx, 0);
  // These were taken from the per-transport arrays and would otherwise still point at the deleted
  // port.
  ctx->lpt_jev_ctx = nullptr;
  ctx->lptpid_jev_ctx = nullptr;
  ctx->lptmd_jev_ctx = nullptr;
  return jev_init_int_fail(ctx, rs, args, ret, err);
}

uint32_t jev_init_int(jev_ctx *mctx, jev_rqs *rs, jev_initargs *args) {
  JEV_ASSERT_AT(mctx, 3100, (mctx)->state_jev_ctx == PINITjevstate, "Expected JEV state PINITjevstate, found %d\n",
                (int)mctx->state_jev_ctx);
  jev_ctx *ctx = mctx;
  // Settings come from the stored copy. args serves only to reach the caller's own structure and
  // to tell an early run from a deferred one.
  jev_initargs *m = &ctx->args_jev_ctx;
  uint32_t maxmno = m->maxmno_jev_initargs ? m->maxmno_jev_initargs : 64u;
  uint32_t maxsz = m->maxsz_jev_initargs ? m->maxsz_jev_initargs : 1024u;
  uint32_t imdsz = m->imdsz_jev_initargs ? m->imdsz_jev_initargs : 1024u;
  uint32_t maximdmno = m->maximdmno_jev_initargs;
  uint32_t maxwrtspc = m->maxwrtspc_jev_initargs;
  uint32_t flags = m->flags_jev_initargs;
  uint32_t trans = m->trans_jev_initargs;

  // Reported as JEV_RETRY whatever the cause, so a deferred context stays usable for another
  // attempt.
  if (jev_ctxt_alloc_rsrc(ctx, rs) != 0) {
    uint32_t err = rs->err_jev_rqs;
    return jev_init_int_fail(ctx, rs, args, JEV_RETRY, err ? err : JEV_ERR_NOMEM);
  }

  ctx->ip_jev_ctx = m->ip_jev_initargs;
  ctx->maxmno_jev_ctx = maxmno;
  ctx->maximdmno_jev_ctx = maximdmno;
  // One buffer size serves both kinds of message: with maxsz unset and imdsz 4096, the result is
  // 4096 plus JEV_HDR_SIZE. A size equal to the limit gets no header added. The cases must match
  // jev_limit_ok in jev_init.
  uint32_t big = maxsz > imdsz ? maxsz : imdsz;
  if (big == JEV_MAXMSG_LIMIT) {
    ctx->maxsz_jev_ctx = JEV_MAXMSG_LIMIT;
  } else if (big <= JEV_MAXMSG_LIMIT - JEV_HDR_SIZE) {
    ctx->maxsz_jev_ctx = big + JEV_HDR_SIZE;
  } else {
    /* jev_init refuses such limits; a context can only get here damaged. */
    jev_assert_report(ctx, "JEV:JEV ASSERT:Max Msg Sz: %d, Size requested:%d:", (int)JEV_MAXMSG_LIMIT,
                      (int)(big + JEV_HDR_SIZE));
    return jev_init_int_fail(ctx, rs, args, JEV_FAIL, JEV_ERR_INVAL);
  }

  // The default is room for three times maxmno messages of full size: with maxmno unset, 64 * 3 =
  // 192 of them.
  ctx->maxwrtspc_jev_ctx = maxwrtspc ? maxwrtspc : maxmno * 3u * ctx->maxsz_jev_ctx;
  ctx->facil_jev_ctx = 0x20u | (flags & (jevfacilRDMA | jevfacilATOMIC | jevfacilZCOPY));
  if (ctx->facil_jev_ctx & jevfacilZCOPY) JEV_TRACE(ctx, 3, 0x22100001, JEV_TRC_CLASS10, "ZCOPY ENABLED\n%s", "");

  // Both registration steps below receive this one record, which then goes to the port creation as
  // part of the extension chain.
  trelkext rcrec;
  jev_ext_build(&rcrec, reservedTRELKEXTTYPE, ibpiniTRELKEXTRESERVEDTYPES, 1);

  uint32_t regflags = m->regflags_jev_initargs;
  if ((regflags & REG_ALLOC) && (regflags & REG_ALLOC_SHPD))
    return jev_init_int_fail(ctx, rs, args, JEV_FAIL, JEV_ERR_INVAL);

  // The shared step is skipped when the private one fails. A step that fails with ret still zero
  // is reported as JEV_FAIL, since zero from this function means success.
  uint32_t ret = JEV_SUCC, err = 0;
  if (!jev_set_private_regctx(ctx, m, &rcrec, &ret, &err, args) ||
      !jev_set_shared_regctx(ctx, m, &rcrec, &ret, &err, args))
    return jev_init_int_fail(ctx, rs, args, ret ? ret : JEV_FAIL, err);

  JEV_TRACE(ctx, 3, 0x22100001, JEV_TRC_CLASS9, "INIT:wrtsp: %d, maxmsg %d, maxsz: %d\n", (int)ctx->maxwrtspc_jev_ctx,
            (int)ctx->maxmno_jev_ctx, (int)ctx->maxsz_jev_ctx);

  trelkext tosrec;
  trelkext *head = &rcrec;
  // The caller's extension list is read only during jev_init; a deferred run has no args and
  // passes rcrec alone. When present, the TOS record goes in front, giving the chain tosrec,
  // rcrec.
  if (args != nullptr) {
    const trelkext *tos = jev_find_initext(args->ext_jev_initargs, jevextTOS);
    if (tos != nullptr) {
      memset(&tosrec, 0, sizeof(tosrec));
      jev_prepare_tos_ext(&tosrec, tos);
      tosrec.next_trelkext = &rcrec;
      head = &tosrec;
    }
  }

  ctx->cookie_jev_ctx = m->cookie_jev_initargs;
  ctx->wscb_jev_ctx = m->wscb_jev_initargs;
  ctx->dbq_jev_ctx = m->dbq_jev_initargs;
  ctx->icookie_jev_ctx.type_jev_icookie = jev_icookie_MCTX;
  ctx->icookie_jev_ctx.ptr_jev_icookie = ctx;

  // trans is passed by address and afterwards holds the index the port was filed under, so the
  // code below uses it and not the stored argument.
  uint32_t r = jev_create_send_port(ctx, rs, &trans, ctx->facil_jev_ctx, head);
  if (r != 0) return jev_init_int_fail(ctx, rs, args, r, rs->err_jev_rqs);

  /* Which transport the port really uses. */
  uint64_t chosen = 0;
  trelkext qrec;
  jev_ext_build(&qrec, JEV_EXT_PORTATTR_CLASS, 0, 1);
  // The port's address itself is the input of the query, so its bytes are copied into the record's
  // data.
  void *port = trans < JEV_NTRANS ? ctx->lpts_jev_ctx[trans] : nullptr;
  memcpy(qrec.data_trelkext, &port, sizeof(port));
  jev_clear_lerr(ctx);
  uint32_t qs =
      ctx->lextvec_jev_ctx.trelk_qry(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx, 9, TRELK_QRY_PORTTRANS, &chosen, &qrec);
  /* A query that fails, or names a transport without a jev id, leaves the
   * context without a usable transport: the stage fails instead of going
   * on with transport 0. */
  if (qs != 1 || chosen > 0xffffffffu || !jev_ltrans_known((uint32_t)chosen) || chosen == 0) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "CINI_INT: transport query for port %p failed, status %d trans %llu\n", port,
              (int)qs, (unsigned long long)chosen);
    return jev_init_int_late_fail(ctx, rs, args, trans, JEV_FAIL, JEV_ERR_TRANSINIT);
  }
  // The range test above keeps this cast from losing bits: 0x100000001 would otherwise pass for
  // transport 1. The jev_ltrans_known test keeps jevlwtrans2jev from aborting.
  uint32_t ch = (uint32_t)chosen;
  JEV_TRACE(ctx, 4, 0x22100018, JEV_TRC_CLASS9, "trelkTrans:%d jevTrans:%d selected for port:%p trans:%d mtrans:%d\n",
            (int)ch, (int)jevlwtrans2jev(ch), port, (int)ctx->ltrans_jev_ctx, (int)trans);
  // Ids 7 to 12 share transport numbers 1 and 8, so mapping back would lose them: a request for 10
  // gives 8, and jevlwtrans2jev turns 8 into 8. The requested id is therefore kept. Otherwise the
  // answer decides, so 3 becomes jev transport 1.
  if (trans >= 7 && trans <= 12 && (ch == 1 || ch == 8)) {
    ctx->mtrans_jev_ctx = trans;
  } else {
    JEV_TRACE(ctx, 3, 0x22100018, JEV_TRC_CLASS9, "trelkTrans:%d jevTrans:%d re-selected for port %p\n", (int)ch,
              (int)jevlwtrans2jev(ch), port);
    ctx->ltrans_jev_ctx = ch;
    ctx->mtrans_jev_ctx = jevlwtrans2jev(ch);
  }

  // The slot is picked by the final transport, not by the index the port was filed under. If they
  // differ and this slot is empty, the stage fails just below.
  uint32_t mt = ctx->mtrans_jev_ctx;
  ctx->lpt_jev_ctx = ctx->lpts_jev_ctx[mt];
  ctx->lptpid_jev_ctx = ctx->lpids_jev_ctx[mt];
  ctx->lptmd_jev_ctx = ctx->lmds_jev_ctx[mt];
  if (ctx->lpt_jev_ctx == nullptr) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "CINI_INT: no send port for transport %d\n", (int)mt);
    return jev_init_int_late_fail(ctx, rs, args, trans, JEV_FAIL, JEV_ERR_TRANSINIT);
  }

  // A private registration context is of use only with a shared domain, so a zero handle at this
  // point is a lasting failure and not a retry.
  if (ctx->pregctx_jev_ctx != nullptr) {
    if (ctx->pregctx_jev_ctx->shpd_jev_private_regctx == 0) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "Could not support sharing of registrations on transport %d\n", (int)mt);
      return jev_init_int_late_fail(ctx, rs, args, trans, JEV_FAIL, JEV_ERR_NOSHARE);
    }
    JEV_TRACE(ctx, 4, 0x22100014, JEV_TRC_CLASS9, "Private sh pd allocated %p \n",
              (void *)(uintptr_t)ctx->pregctx_jev_ctx->shpd_jev_private_regctx);
  }

  // Only a domain allocated by this context is written out to the descriptor; attached and copied
  // ones came from there.
  if (ctx->shregctx_jev_ctx != nullptr && ctx->shregalloc_jev_ctx == 1 && m->shared_regctx_jev_initargs != nullptr)
    memcpy(m->shared_regctx_jev_initargs, ctx->shregctx_jev_ctx->body_jev_shared_regctx, sizeof(jev_shared_regdesc));

  JEV_TRACE(ctx, 3, 0x22100001, JEV_TRC_CLASS9, "CINI:Internal Send Port created on MCTX=%p ;LCTX=%p \n", (void *)ctx,
            (void *)ctx->lctx_jev_ctx);

  // Decided by the requested flags, before the transport's capabilities are merged in below. Any
  // failure to build or post the buffers counts as a temporary shortage.
  if ((flags & (jevfacilRDMA | jevfacilATOMIC)) && maximdmno != 0) {
    if (jev_create_imd_bufs(ctx, maximdmno, imdsz) == 0)
      return jev_init_int_late_fail(ctx, rs, args, trans, JEV_RETRY, JEV_ERR_NOMEM);
  }

  // Set after the last failure exit, so jev_gate lets operations through only once port and
  // buffers are in place.
  ctx->state_jev_ctx = FINITjevstate;
  // A request without facilities on transport 1 ends up with RDMA, ATOMIC and ZCOPY in the stored
  // flags; on transport 3 nothing is added. facil_jev_ctx keeps the requested set.
  m->flags_jev_initargs |= jev_trans2capabilities(m->flags_jev_initargs, mt);

  JEV_TRACE(ctx, 3, 0x22100001, JEV_TRC_CLASS9, "CINI_INT:Initialized MSGQ CTX %p trans %d\n", (void *)ctx, (int)mt);
  if (args != nullptr)
    JEV_TRACE(ctx, 4, 0x22100001, JEV_TRC_CLASS9, "CINI_INT:(EARLY)Initialized MSGQ CTX %p trans %d\n", (void *)ctx,
              (int)mt);
  else
    JEV_TRACE(ctx, 4, 0x22100001, JEV_TRC_CLASS9, "CINI_INT:(LAZY)Initialized MSGQ CTX %p trans %d\n", (void *)ctx,
              (int)mt);
  return 0;
}

/* ------------------------------------------------------------------ */
/* The operation gate                                                  */
/* ------------------------------------------------------------------ */

int jev_gate(jev_ctx *handle, jev_rqs *rs, jev_ctx **out) {
  jev_rqs local;
  // jev_init_int writes its result through rs, so a caller that passes null still needs a record
  // behind it.
  if (rs == nullptr) rs = &local;
  *out = nullptr;
  jev_ctx *ctx = jev_ctx_from_handle(handle);
  if (ctx == nullptr) {
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return 0;
  }
  if (ctx->jev_init_hook != jev_init_int) jev_abort("0", __LINE__, __func__);
  switch (ctx->state_jev_ctx) {
    case FINITjevstate: break;
    case PINITjevstate:
      // The first operation on a deferred context pays for the second stage. On failure rs already
      // holds the reason, and *out stays null.
      if (jev_init_int(ctx, rs, nullptr) != 0) return 0;
      break;
    case NONEjevstate: jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL); return 0;
    case FAILEDjevstate:
    case CLOSINGjevstate: jev_set_rs(rs, JEV_FAIL, JEV_ERR_CTXDOWN); return 0;
    default: jev_abort("0", __LINE__, __func__);
  }
  *out = ctx;
  return 1;
}

// Unlike jev_gate this does not start the second stage: a context in PINITjevstate is handed out
// as it is. No status is given, so a return of 0 is the only sign of refusal.
int jev_gate_unregister(jev_ctx *handle, jev_ctx **out) {
  *out = nullptr;
  jev_ctx *ctx = jev_ctx_from_handle(handle);
  if (ctx == nullptr) return 0;
  if (ctx->state_jev_ctx == PINITjevstate) {
    *out = ctx;
    return 1;
  }
  if (ctx->jev_init_hook != jev_init_int) jev_abort("0", __LINE__, __func__);
  switch (ctx->state_jev_ctx) {
    case FINITjevstate: *out = ctx; return 1;
    case NONEjevstate:
    case FAILEDjevstate:
    case CLOSINGjevstate: return 0;
    default: jev_abort("0", __LINE__, __func__);
  }
}
