/* jev_init: builds a context from the caller's init arguments. */
#include <stdio.h>
#include <string.h>

#include "context/jev_context_int.h"

// Builds a context in two stages. The caller's arguments are checked before anything is allocated,
// then a zeroed context gets a transport context, either adopted from the caller or set up in
// memory allocated here, and records its sizes, symbols and core-services contexts. Transport 0,
// jevinitFORCE or certain registration flags make jev_init_int run the second stage at once;
// otherwise the context is returned in PINITjevstate and jev_gate runs it later. Failures before
// the second stage leave through jev_init_fail, while jev_init_int cleans up after itself and
// leaves only the context's memory to free.
#define JEV_MAXMSG_LIMIT (1024u * 1024u)

// The position of a name is the slot of lsyms_jev_ctx that receives its address, so the order must
// agree with the JEV_LSYM_ indexes.
static const char *const jev_lsym_names[JEV_NLSYMS] = {"trelk_get_horvu_ctxt",  "trelk_get_horvu_mem_ctxt",
                                                       "trelk_get_port_attr",   "trelk_set_port_attr",
                                                       "trelk_get_pid_for_bid", "trelk_alloc_ncq",
                                                       "trelk_dealloc_ncq",     "trelk_poll_ncq",
                                                       "trelk_iter_ncq",        "trelk_setopt",
                                                       "trelk_getopt"};

static void jev_rs(jev_rqs *rs, uint32_t ret, uint32_t err) {
  rs->ret_jev_rqs = ret;
  rs->err_jev_rqs = err;
}

/* Tells a client whose arguments are refused before a context exists, when
 * it gave a trace callback. */
static void jev_init_refuse_note(const jev_initargs *args, const char *text) {
  const jev_ccb *ccb = args->ccb_jev_initargs;
  if (ccb != nullptr && ccb->trace_jev_ccb != nullptr) ccb->trace_jev_ccb(ccb->tracectx_jev_ccb, "%s", text);
}

// The second stage adds JEV_HDR_SIZE to the larger size, except when that size is exactly the
// limit. So 1048576 passes, while 1048575 is refused because the header would push it over.
static int jev_limit_ok(uint32_t maxsz, uint32_t imdsz) {
  uint32_t big = maxsz > imdsz ? maxsz : imdsz;
  return big == JEV_MAXMSG_LIMIT || big <= JEV_MAXMSG_LIMIT - JEV_HDR_SIZE;
}

/* Mistakes of the caller that would otherwise end the process or leave the
 * context half usable: refused before anything is allocated. */
static int jev_init_args_ok(const jev_initargs *args) {
  // This has to come first: jevtrans2trelk and jev_trans2capabilities call jev_abort on an id they
  // do not list.
  if (!jev_trans_known(args->trans_jev_initargs)) {
    jev_init_refuse_note(args, "INIT: unknown transport id\n");
    return 0;
  }
  const jev_ccb *ccb = args->ccb_jev_initargs;
  // The two null tests differ only when exactly one callback of the pair is given; both or neither
  // is accepted.
  if (ccb != nullptr && (ccb->malloc_jev_ccb == nullptr) != (ccb->free_jev_ccb == nullptr)) {
    jev_init_refuse_note(args, ccb->malloc_jev_ccb == nullptr
                                   ? "INIT: setup_callbacks: no malloc but free specified\n"
                                   : "INIT: setup_callbacks: malloc but no free specified\n");
    return 0;
  }
  // Zero selects 1024, the same default jev_init_int applies, so both stages judge the same sizes.
  uint32_t maxsz = args->maxsz_jev_initargs ? args->maxsz_jev_initargs : 1024u;
  uint32_t imdsz = args->imdsz_jev_initargs ? args->imdsz_jev_initargs : 1024u;
  if (!jev_limit_ok(maxsz, imdsz)) {
    jev_init_refuse_note(args, "INIT: message size above the limit\n");
    return 0;
  }
  // The poll type is checked only when a transport context will be set up here, not when the
  // caller brings one.
  if (args->lctx_jev_initargs == nullptr) {
    uint32_t pt, pf;
    jev_polltype(args->ext_jev_initargs, &pt, &pf);
    if (pt >= jevpolltypLAST) {
      jev_init_refuse_note(args, "INIT: INVALID POLLTYPE IN JEV_INIT\n");
      return 0;
    }
  }
  uint32_t rf = args->regflags_jev_initargs;
  if (rf & (REG_ALLOC_SHPD | REG_ATTACH_SHPD | REG_COPY_SHPD)) {
    if (args->shared_regctx_jev_initargs == nullptr || ccb == nullptr) {
      jev_init_refuse_note(args, "INIT: shared registration needs a descriptor and client callbacks\n");
      return 0;
    }
  }
  // Only the presence of the metadata buffer can be checked now; its size is compared once the
  // transport has reported lmdsz_jev_ctx.
  if (rf & REG_ALLOC_SHPD) {
    const trelkext *g = jev_find_initext(args->ext_jev_initargs, jevextGETMD);
    if (g == nullptr || ((const jevextgetmd *)g->payload_trelkext)->buf_jevextgetmd == nullptr) {
      jev_init_refuse_note(args, "INIT: GETMD extn for alloc_shpd not found\n");
      return 0;
    }
  }
  return 1;
}

/* Failure of the steps between the context's allocation and the second
 * stage: everything built so far goes, in reverse order. */
static jev_ctx *jev_init_fail(jev_ctx *ctx, jev_rqs *rs, jev_initargs *args, void *lmem, int lctx_live, uint32_t ret,
                              uint32_t err) {
  // Finds the first usable error-buffer extension, whose payload holds the address of the client's
  // record. The context's own record is freed with the context below, so its content has to be
  // copied out before that.
  for (const trelkext *e = args->ext_jev_initargs; e != nullptr; e = e->next_trelkext) {
    if (e->version_trelkext != 1 || e->type_trelkext != reservedTRELKEXTTYPE || e->rev1_trelkext != jevextERRBUF ||
        e->payload_trelkext == nullptr)
      continue;
    trelk_err *target;
    memcpy(&target, e->payload_trelkext, sizeof(target));
    if (target == nullptr) continue;
    /* When the transport already writes into the client's record, that
     * record holds the error: do not overwrite it with the unused own one. */
    if (ctx->lerr_jev_ctx != target) memcpy(target, &ctx->lerrbuf_jev_ctx, sizeof(*target));
    ctx->lerr_jev_ctx = target;
    break;
  }
  // The cache service was created from the transport context's core services, so it ends before
  // trelk_cdel. The trace pointer comes from there too and is cleared for the same reason.
  jev_destroy_cachesvc(ctx);
  ctx->trc_jev_ctx = nullptr;
  if (lmem != nullptr) {
    // With lctx_live at 0 the block is plain memory whose setup did not succeed, so it is freed
    // without trelk_cdel. An adopted transport context arrives here with lmem null and is left to
    // the caller.
    if (lctx_live) {
      jev_clear_lerr(ctx);
      trelk_ctx *l = (trelk_ctx *)lmem;
      if (trelk_ctx_ok(l)) l->trelk_cdel(ctx->lerr_jev_ctx, l, 0);
    }
    jev_bootstrap_free(args->ccb_jev_initargs, lmem);
  }
  jev_bootstrap_free(args->ccb_jev_initargs, ctx);
  jev_rs(rs, ret, err);
  return nullptr;
}

extern "C" __attribute__((visibility("default"))) jev_ctx *jev_init(jev_rqs *rs, jev_initargs *args) {
  // Without a status record there is nowhere to report, so the null result is the only sign of
  // failure.
  if (rs == nullptr) return nullptr;
  jev_rs(rs, JEV_SUCC, 0);
  if (args == nullptr) {
    jev_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return nullptr;
  }
  // The accepted version numbers are written back into the caller's arguments, where they can be
  // read after the refusal.
  if (args->version_jev_initargs != 1) {
    args->version_jev_initargs = 1;
    args->minor_jev_initargs = 1;
    jev_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return nullptr;
  }
  if (!jev_init_args_ok(args)) {
    jev_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return nullptr;
  }

  jev_ctx *ctx = (jev_ctx *)jev_bootstrap_malloc(args->ccb_jev_initargs, sizeof(jev_ctx));
  if (ctx == nullptr) {
    jev_rs(rs, JEV_RETRY, JEV_ERR_NOMEM);
    return nullptr;
  }
  // Later steps rely on the zeroes: sentp_jev_ctx and rcvdp_jev_ctx, for example, get their
  // defaults only if they are still null.
  memset(ctx, 0, sizeof(*ctx));

  // jev_gate compares this field with jev_init_int and aborts on a difference, so it must keep
  // this value for the life of the context.
  ctx->jev_init_hook = jev_init_int;
  jev_list_init(&ctx->lque_jev_ctx);
  jev_list_init(&ctx->rque_jev_ctx);
  jev_list_init(&ctx->psend_jev_ctx);
  jev_list_init(&ctx->iaop_jev_ctx);
  jev_list_init(&ctx->icmpl_jev_ctx);
  jev_list_init(&ctx->rqdet_jev_ctx);
  jev_list_init(&ctx->keytkrs_jev_ctx);
  jev_list_init(&ctx->rbuf_jev_ctx);
  jev_list_init(&ctx->imdq_jev_ctx);
  // Transport calls report their errors through this pointer, which starts at the context's own
  // record. It is cleared before a call so that an old error is not taken for a new one.
  ctx->lerr_jev_ctx = &ctx->lerrbuf_jev_ctx;

  jev_setup_callbacks(ctx, args->ccb_jev_initargs);

  uint32_t trans = args->trans_jev_initargs;
  uint32_t iflags = args->flags_jev_initargs;
  if (trans != 0) {
    // Each requested facility must be offered. Transport 2 has no jevfacilZCOPY, so asking for it
    // there fails, while RDMA and ATOMIC pass. Transport 0 skips the test because the real
    // transport is known only after the send port exists.
    uint32_t caps = jev_trans2capabilities(iflags, trans);
    uint32_t want = iflags & (jevfacilZCOPY | jevfacilRDMA | jevfacilATOMIC);
    if ((want & caps) != want) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "Unsupported facilities for this transp:%d\n", (int)trans);
      return jev_init_fail(ctx, rs, args, nullptr, 0, JEV_FAIL, JEV_ERR_INVAL);
    }
  }

  if (args->maximdmno_jev_initargs != 0) {
    uint32_t n = args->maximdmno_jev_initargs;
    // A power of two shares no bit with its predecessor: 64 & 63 is 0 and passes, 48 & 47 is 32
    // and is refused. Zero means no immediate-message buffers and never gets here.
    if ((n & (n - 1)) != 0) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "INIT: Max IMD msg should be power of 2, current: %d\n", (int)n);
      return jev_init_fail(ctx, rs, args, nullptr, 0, JEV_FAIL, JEV_ERR_INVAL);
    }
    if (args->imdcb_jev_initargs == nullptr) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "INIT: Max IMD msg rcv Callback missing\n%s", "");
      return jev_init_fail(ctx, rs, args, nullptr, 0, JEV_FAIL, JEV_ERR_INVAL);
    }
  }

  jev_apply_syms(ctx, args->ext_jev_initargs);

  jev_clear_lerr(ctx);
  // Asked without a context, as none exists yet. A size of zero matters only when the context has
  // to be allocated below.
  uint64_t ctxsz = ctx->lextvec_jev_ctx.trelk_sz(ctx->lerr_jev_ctx, nullptr, TRELK_SZ_CTX, 0);

  ctx->ltrans_jev_ctx = jevtrans2trelk(trans);
  ctx->mtrans_jev_ctx = trans;
  ctx->imdcb_jev_ctx = args->imdcb_jev_initargs;
  ctx->stream_jev_ctx = stdout;
  ctx->initflg_jev_ctx = iflags;

  void *lmem = nullptr;
  if (args->lctx_jev_initargs != nullptr) {
    ctx->lctx_jev_ctx = (trelk_ctx *)args->lctx_jev_initargs;
    // Ownership decides the teardown: with 0 here, the second stage's failure path does not
    // destroy the caller's transport context.
    ctx->ownlctx_jev_ctx = 0;
    if (iflags & jevinitCONCB) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "CINI: Cannot use TRELK CTX with req for CONNECT CALLBACK%s", "");
      return jev_init_fail(ctx, rs, args, nullptr, 0, JEV_FAIL, JEV_ERR_INVAL);
    }
  } else {
    if (ctxsz == 0) return jev_init_fail(ctx, rs, args, nullptr, 0, JEV_FAIL, JEV_ERR_TRANSINIT);
    lmem = jev_bootstrap_malloc(args->ccb_jev_initargs, ctxsz);
    if (lmem == nullptr) return jev_init_fail(ctx, rs, args, nullptr, 0, JEV_RETRY, JEV_ERR_NOMEM);
    memset(lmem, 0, ctxsz);
    // A non-zero reject is already a jev return code and is passed on as it is, whereas s is a
    // transport status and goes through trelk2msqret.
    uint32_t reject = 0;
    uint32_t s = jev_cini_request(ctx, args, lmem, &reject);
    if (reject != 0) return jev_init_fail(ctx, rs, args, lmem, 0, reject, JEV_ERR_INVAL);
    if (s != TRELK_DONE) return jev_init_fail(ctx, rs, args, lmem, 0, trelk2msqret(s), JEV_ERR_TRANSINIT);
    ctx->lctx_jev_ctx = (trelk_ctx *)lmem;
    JEV_TRACE(ctx, 3, 0x22100001, JEV_TRC_CLASS9, "CINI:New TRELK context %p created\n", lmem);
    ctx->ownlctx_jev_ctx = 1;
  }

  // Any non-zero minor counts as 1, also in the caller's arguments. Version 1 with minor 5 is
  // stored as 0x101, with minor 0 as 0x100.
  args->minor_jev_initargs = args->minor_jev_initargs == 0 ? 0u : 1u;
  ctx->version_jev_ctx = (uint16_t)((args->version_jev_initargs << 8) | args->minor_jev_initargs);
  uint64_t out = 0;
  jev_clear_lerr(ctx);
  // A failed version query does not stop the init; 0x101 is assumed instead.
  if (ctx->lextvec_jev_ctx.trelk_qry(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx, 0, TRELK_QRY_VERSION, &out, nullptr) ==
      TRELK_DONE)
    ctx->lversion_jev_ctx = (uint16_t)(out & 0xffffu);
  else
    ctx->lversion_jev_ctx = 0x101;
  jev_clear_lerr(ctx);
  ctx->lptsz_jev_ctx = ctx->lextvec_jev_ctx.trelk_sz(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx, TRELK_SZ_PORT, 0);
  jev_clear_lerr(ctx);
  ctx->lpidsz_jev_ctx = ctx->lextvec_jev_ctx.trelk_sz(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx, TRELK_SZ_PID, 0);
  jev_clear_lerr(ctx);
  ctx->lkeysz_jev_ctx = ctx->lextvec_jev_ctx.trelk_sz(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx, TRELK_SZ_KEY, 0);
  jev_clear_lerr(ctx);
  ctx->lmdsz_jev_ctx = ctx->lextvec_jev_ctx.trelk_sz(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx, TRELK_SZ_PORTMD, 0);

  // jev_init_int asserts this state, so it has to be set before the second stage can run.
  ctx->state_jev_ctx = PINITjevstate;
  jev_rs(rs, JEV_SUCC, 0);
  if (args->hdrsz_jev_initargs != nullptr) *args->hdrsz_jev_initargs = (uint8_t)JEV_HDR_SIZE;
  JEV_TRACE(ctx, 3, 0x22100001, JEV_TRC_CLASS9, "CINI:Initialized MSGQ CTX %p, HEADER SZ: %d\n", (void *)ctx,
            (int)JEV_HDR_SIZE);

  // The second stage may run long after this call, from jev_gate with no arguments, and reads its
  // settings from this copy. Pointers inside it still lead to the caller's data unless replaced
  // below.
  ctx->args_jev_ctx = *args;

  uint32_t rf = args->regflags_jev_initargs;
  // Attach keeps the whole descriptor and copy just its first 32 bytes. Both redirect the stored
  // pointer to the context's own record, so the second stage does not depend on the caller's.
  if (args->shared_regctx_jev_initargs != nullptr) {
    if (rf & REG_ATTACH_SHPD) {
      memcpy(&ctx->shdesc_jev_ctx, args->shared_regctx_jev_initargs, sizeof(jev_shared_regdesc));
      ctx->args_jev_ctx.shared_regctx_jev_initargs = &ctx->shdesc_jev_ctx;
    }
    if (rf & REG_COPY_SHPD) {
      memcpy(&ctx->shdesc_jev_ctx, args->shared_regctx_jev_initargs, 32);
      ctx->args_jev_ctx.shared_regctx_jev_initargs = &ctx->shdesc_jev_ctx;
    }
  }

  jev_ext_pass(ctx, args->ext_jev_initargs);

  // Every symbol is required, and the calls right after the loop already go through these slots.
  for (uint32_t i = 0; i < JEV_NLSYMS; ++i) {
    void *slot = nullptr;
    jev_clear_lerr(ctx);
    if (ctx->lextvec_jev_ctx.trelk_dlsym(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx, jev_lsym_names[i], &slot, 0) !=
        TRELK_DONE) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "MSGQ CTX %p, Unable to resolve TRELK symbol %s\n", (void *)ctx,
                jev_lsym_names[i]);
      return jev_init_fail(ctx, rs, args, lmem, 1, JEV_FAIL, JEV_ERR_TRANSINIT);
    }
    ctx->lsyms_jev_ctx[i] = slot;
  }

  ctx->horvu_jev_ctx = JEV_LSYM(ctx, JEV_LSYM_GET_HORVU_CTXT, trelk_get_horvu_ctxt_fn)((void *)ctx->lctx_jev_ctx);
  ctx->memctx_jev_ctx =
      JEV_LSYM(ctx, JEV_LSYM_GET_HORVU_MEM_CTXT, trelk_get_horvu_mem_ctxt_fn)((void *)ctx->lctx_jev_ctx);
  if (ctx->horvu_jev_ctx == nullptr || ctx->memctx_jev_ctx == nullptr)
    return jev_init_fail(ctx, rs, args, lmem, 1, JEV_FAIL, JEV_ERR_TRANSINIT);
  ctx->trc_jev_ctx = horvu_ctxt_get_trc(ctx->horvu_jev_ctx);
  // From here on memctx_jev_ctx is the derived memory context, which the cache service below also
  // receives.
  horvu_memctx *derived = ctx->memctx_jev_ctx->ops->derive(ctx->memctx_jev_ctx, HORVU_MEM_DERIVE_DEFAULT);
  if (derived == nullptr) return jev_init_fail(ctx, rs, args, lmem, 1, JEV_RETRY, JEV_ERR_NOMEM);
  ctx->memctx_jev_ctx = derived;

  if (ctx->sentp_jev_ctx == nullptr) ctx->sentp_jev_ctx = &ctx->sent_jev_ctx;
  if (ctx->rcvdp_jev_ctx == nullptr) ctx->rcvdp_jev_ctx = &ctx->rcvd_jev_ctx;

  if (iflags & jevinitCACHE) {
    horvu_cache_dims dims;
    memset(&dims, 0, sizeof(dims));
    dims.count = 2;
    dims.dim[0] = ctx->cachedim_jev_ctx[0];
    dims.dim[1] = ctx->cachedim_jev_ctx[1];
    horvu_cache_parms parms;
    memset(&parms, 0, sizeof(parms));
    parms.tag = 0x100;
    parms.version = 0x100;
    parms.value_size = 16;
    parms.key_words = 3;
    parms.dims = &dims;
    parms.memctx = ctx->memctx_jev_ctx;
    ctx->cachesvc_jev_ctx = horvu_ctxt_new_cache_svc(ctx->horvu_jev_ctx, &parms);
    // Not fatal: the init goes on with cachesvc_jev_ctx null.
    if (ctx->cachesvc_jev_ctx == nullptr)
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "Failed to create HORVU Cache Service object\n%s", "");
  }

  jev_port_values(ctx, args->ext_jev_initargs);

  /* The metadata buffer of an allocated shared domain must fit the send
   * port's metadata, known since the size queries. */
  if (rf & REG_ALLOC_SHPD) {
    const trelkext *g = jev_find_initext(args->ext_jev_initargs, jevextGETMD);
    if (g == nullptr || ((const jevextgetmd *)g->payload_trelkext)->mdsz_jevextgetmd != ctx->lmdsz_jev_ctx) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "CINI:GETMD extn for alloc_shpd not found!!\n%s", "");
      return jev_init_fail(ctx, rs, args, lmem, 1, JEV_FAIL, JEV_ERR_INVAL);
    }
  }

  // REG_ATTACH_SHPD or REG_COPY_SHPD alone does not force the second stage; such a context can
  // still wait for jev_gate.
  if (trans == 0 || (iflags & jevinitFORCE) || (rf & (REG_ALLOC | REG_USE | REG_ALLOC_SHPD))) {
    JEV_TRACE(ctx, 1, 0x22100001, JEV_TRC_CLASS9, "CINI:Forcing MSGQ CTX %p\n", (void *)ctx);
    // On failure the second stage has already filled rs and released the owned transport context
    // and the cache service. Going through jev_init_fail as well would release lmem twice.
    if (jev_init_int(ctx, rs, args) != 0) {
      jev_bootstrap_free(&ctx->ucb_jev_ctx, ctx);
      return nullptr;
    }
    if (rf & REG_ALLOC_SHPD) jev_getmd_handback(ctx, args->ext_jev_initargs);
  }

  // Set after the last failure exit. The value is an address inside this very context, so it
  // differs from one context to the next.
  ctx->pub_jev_ctx.chk_jev_pub = (uint64_t)(uintptr_t)&ctx->lque_jev_ctx;
  ctx->pub_jev_ctx.zero_jev_pub = 0;
  // The tables are copied into the context, so the copied ops2_jev_ops link has to be redirected
  // to the context's own second table.
  ctx->ops_jev_ctx = jev_ops_table;
  ctx->ops2_jev_ctx = jev_ops2_table;
  ctx->ops_jev_ctx.ops2_jev_ops = &ctx->ops2_jev_ctx;
  ctx->pub_jev_ctx.ops_jev_pub = &ctx->ops_jev_ctx;
  return ctx;
}
