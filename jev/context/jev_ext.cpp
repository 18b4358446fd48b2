/* Init extensions: the entry-point override, the transport-initialisation
 * request with its records, the extension pass, the port values and the
 * metadata hand-back. */
#include <stdlib.h>
#include <string.h>

#include "context/jev_context_int.h"
#include "queues/jev_queues.h"

/* The process-wide table of imported entry points. */
jev_extvec jevextvec = {trelk_sz, trelk_qry, trelk_cini, trelk_dlsym, nullptr};

// The typed reads go through memcpy because a field at a byte offset in a payload need not be
// aligned for its type. No length is known here, so the caller must only ask for offsets that its
// record type really has.
static uint64_t jev_rd64(const uint8_t *p, size_t off) {
  uint64_t v;
  memcpy(&v, p + off, sizeof(v));
  return v;
}
static uint32_t jev_rd32(const uint8_t *p, size_t off) {
  uint32_t v;
  memcpy(&v, p + off, sizeof(v));
  return v;
}
static uint16_t jev_rd16(const uint8_t *p, size_t off) {
  uint16_t v;
  memcpy(&v, p + off, sizeof(v));
  return v;
}
static void *jev_rdptr(const uint8_t *p, size_t off) {
  void *v;
  memcpy(&v, p + off, sizeof(v));
  return v;
}

void jev_clear_err(trelk_err *err) { trelk_err_clear(err); }
void jev_clear_lerr(jev_ctx *ctx) { trelk_err_clear(ctx->lerr_jev_ctx); }
int jev_lctx_ok(const trelk_ctx *lctx) { return trelk_ctx_ok(lctx); }

// The filter for client records: version 1, the reserved class and a payload that is not null.
// Callers read payload offsets straight after it without a null check of their own, so the payload
// test must stay.
static int jev_is_initext(const trelkext *e) {
  return e->version_trelkext == 1 && e->type_trelkext == reservedTRELKEXTTYPE && e->payload_trelkext != nullptr;
}

// Returns the first match in chain order, whereas jev_ext_pass and jev_polltype let a later record
// of the same id win. Null means no match, also for an empty chain.
const trelkext *jev_find_initext(const trelkext *chain, uint32_t id) {
  for (const trelkext *e = chain; e != nullptr; e = e->next_trelkext)
    if (jev_is_initext(e) && e->rev1_trelkext == id) return e;
  return nullptr;
}

// Zeroes the whole record first, so the chain link is null and each payload byte not written
// afterwards reads as 0. Callers must fill the payload and set the link after this call, never
// before it.
void jev_ext_build(trelkext *rec, uint32_t cls, uint32_t subtype, uint32_t rev2) {
  memset(rec, 0, sizeof(*rec));
  rec->version_trelkext = 1;
  rec->one_trelkext = 1;
  rec->type_trelkext = cls;
  rec->rev1_trelkext = subtype;
  rec->rev2_trelkext = rev2;
  // This pointer and the payload pointer below aim into the record itself. A built record must
  // therefore stay where it is: a plain struct copy would still point into the old one.
  rec->self_trelkext = (uint8_t *)rec + 48;
  rec->payload_trelkext = rec->data_trelkext;
}

/* The mode record of a port deletion or a disconnect: class 1, subtype 6,
 * rev2 2, the mode at payload byte 34; the client's mode is payload byte
 * 32 of its jevextMODE record. */
static constexpr uint32_t kModeSubtype = 6;
static constexpr uint32_t kModeRev2 = 2;
static constexpr uint32_t kModeOff = 34;
static constexpr uint32_t kModeReqOff = 32;

// The result is either null or the caller's own local record, so local must live as long as the
// returned pointer is in use.
trelkext *jev_mode_ext(const trelkext *chain, trelkext *local) {
  bool use = false;
  for (const trelkext *e = chain; e != nullptr; e = e->next_trelkext) {
    if (e->version_trelkext != 1 || e->type_trelkext != reservedTRELKEXTTYPE || e->rev1_trelkext != jevextMODE)
      continue;
    jev_ext_build(local, reservedTRELKEXTTYPE, kModeSubtype, kModeRev2);
    uint8_t mode = 0;
    // The test above, unlike jev_is_initext, lets a record with a null payload through. Its mode
    // then stays 0, which the next check turns away.
    if (e->payload_trelkext != nullptr)
      memcpy(&mode, static_cast<const uint8_t *>(e->payload_trelkext) + kModeReqOff, 1);
    // A mode other than 1 or 2 ends the walk at once, and records further down the chain are not
    // looked at.
    if (mode != 1 && mode != 2) break;
    local->data_trelkext[kModeOff] = mode;
    use = true;
  }
  return use ? local : nullptr;
}

/* ------------------------------------------------------------------ */
/* Entry-point override                                                */
/* ------------------------------------------------------------------ */

void jev_apply_syms(jev_ctx *ctx, const trelkext *chain) {
  // The context's vector starts from the library's functions, so an entry the client leaves null
  // keeps its default. An override goes into both this vector and the process-wide jevextvec:
  // jev_cini_request takes trelk_cini from the first and trelk_qry from the second.
  ctx->lextvec_jev_ctx.trelk_sz = trelk_sz;
  ctx->lextvec_jev_ctx.trelk_qry = trelk_qry;
  ctx->lextvec_jev_ctx.trelk_cini = trelk_cini;
  ctx->lextvec_jev_ctx.trelk_dlsym = trelk_dlsym;
  for (const trelkext *e = chain; e != nullptr; e = e->next_trelkext) {
    if (!jev_is_initext(e) || e->rev1_trelkext != jevextSYMS) continue;
    const uint8_t *p = jev_ext_payload(e);
    void *w;
    // Payload words by byte offset: 0 dlsym, 8 sz, 16 qry, 24 cini. Each word is judged alone, so
    // a client may replace one entry only, and with several records the last non-null word for an
    // entry wins.
    if ((w = jev_rdptr(p, 8)) != nullptr) {
      JEV_TRACE(ctx, 3, 0x22100001, JEV_TRC_CLASS9, "INIT: Symbol:trelk_%s set by client\n", "sz");
      ctx->lextvec_jev_ctx.trelk_sz = (trelk_sz_fn)w;
      jevextvec.trelk_sz = (trelk_sz_fn)w;
    }
    if ((w = jev_rdptr(p, 16)) != nullptr) {
      JEV_TRACE(ctx, 3, 0x22100001, JEV_TRC_CLASS9, "INIT: Symbol:trelk_%s set by client\n", "qry");
      ctx->lextvec_jev_ctx.trelk_qry = (trelk_qry_fn)w;
      jevextvec.trelk_qry = (trelk_qry_fn)w;
    }
    if ((w = jev_rdptr(p, 24)) != nullptr) {
      JEV_TRACE(ctx, 3, 0x22100001, JEV_TRC_CLASS9, "INIT: Symbol:trelk_%s set by client\n", "cini");
      ctx->lextvec_jev_ctx.trelk_cini = (trelk_cini_fn)w;
      jevextvec.trelk_cini = (trelk_cini_fn)w;
    }
    if ((w = jev_rdptr(p, 0)) != nullptr) {
      JEV_TRACE(ctx, 3, 0x22100001, JEV_TRC_CLASS9, "INIT: Symbol:trelk_%s set by client\n", "dlsym");
      ctx->lextvec_jev_ctx.trelk_dlsym = (trelk_dlsym_fn)w;
      jevextvec.trelk_dlsym = (trelk_dlsym_fn)w;
    }
  }
}

/* ------------------------------------------------------------------ */
/* Transport-initialisation request                                    */
/* ------------------------------------------------------------------ */

/* Transport trace level from the client's level, read as signed. */
static uint32_t jev_trelk_trclevel(uint32_t level) {
  // The signed reading makes 0xffffffff count as -1 and give 0, not the highest level. Level 2
  // maps to 3, and everything from 3 up maps to 4.
  int32_t l = (int32_t)level;
  if (l <= 0) return 0;
  if (l == 1) return 1;
  if (l == 2) return 3;
  return 4;
}

/* The poll type and flag of the last jevextPOLLTYPE record (2 and 0 when
 * there is none). */
void jev_polltype(const trelkext *chain, uint32_t *type, uint32_t *flag) {
  *type = 2;
  *flag = 0;
  // The values are returned as the client gave them. The range check against jevpolltypLAST is
  // made in jev_cini_request, which walks the chain itself with the same defaults and the same
  // last-record rule, so the two must be kept in step.
  for (const trelkext *e = chain; e != nullptr; e = e->next_trelkext) {
    if (!jev_is_initext(e) || e->rev1_trelkext != jevextPOLLTYPE) continue;
    *type = jev_rd32(jev_ext_payload(e), 32);
    *flag = jev_rd32(jev_ext_payload(e), 36);
  }
}

/* Slots of the transport records built for the request, one per id. */
enum { JEV_TX_CNHTHRL, JEV_TX_XRCCINI, JEV_TX_FWD26, JEV_TX_FWD7, JEV_TX_FWD8, JEV_TX_FWD13, JEV_TX_FWD31, JEV_TX_N };

// Builds the whole request on the stack and hands it to the transport in the last line. A nonzero
// reject means the transport was not called, and the return value is then 0 as well, so the caller
// must test reject before it trusts the result.
uint32_t jev_cini_request(jev_ctx *ctx, jev_initargs *args, void *mem, uint32_t *reject) {
  *reject = 0;
  trelk_cini_args ca;
  trelk_log_rec logrec;
  trelk_peeridopts opts;
  trelk_memcbs memcbs;
  trelk_name_rec namerec;
  trelk_trace_rec trrec;
  trelk_trccfg trccfg;
  // The chain given to the transport links these array elements, which, like the other records
  // here, end with this function.
  trelkext tx[JEV_TX_N];
  int built[JEV_TX_N] = {0};
  trelkext *head = nullptr;

  memset(&ca, 0, sizeof(ca));
  ca.size_trelk_cini_args = sizeof(ca);

  memset(&logrec, 0, sizeof(logrec));
  logrec.trace_trelk_log_rec = (trelk_log_fn)ctx->cb_jev_ctx.trace_jev_ccb;
  ca.log_trelk_cini_args = &logrec;
  ca.logarg_trelk_cini_args = (uint64_t)(uintptr_t)ctx->cb_jev_ctx.tracectx_jev_ccb;

  // Zero means "use the default" for both sizes. The transport's message size also has to hold the
  // library's own header, so a maxsz of 0 asks for 1024 + JEV_HDR_SIZE bytes.
  uint32_t maxmno = args->maxmno_jev_initargs ? args->maxmno_jev_initargs : 64u;
  uint32_t maxsz = args->maxsz_jev_initargs ? args->maxsz_jev_initargs : 1024u;
  ca.maxmno_trelk_cini_args = maxmno;
  ca.maximdmno_trelk_cini_args = args->maximdmno_jev_initargs;
  ca.maxsz_trelk_cini_args = maxsz + JEV_HDR_SIZE;
  ca.trcflags_trelk_cini_args = ctx->cb_jev_ctx.tracef_jev_ccb;

  uint32_t iflags = args->flags_jev_initargs;
  uint64_t tflags = (iflags & 0x400u) ? 0x10000000u : 0u;

  ca.trclevel_trelk_cini_args = jev_trelk_trclevel(ctx->cb_jev_ctx.tracel_jev_ccb);
  // The two environment variables override the flags and level taken from the callbacks. They are
  // read before the trace configuration is filled in further down, so both places get the same
  // values. Text that is not a number gives 0 through atol.
  const char *ev = getenv("TAVRO_IPC_TRELKT_FLAGS");
  if (ev != nullptr) ca.trcflags_trelk_cini_args = (uint32_t)atol(ev);
  ev = getenv("TAVRO_IPC_TRELKT_LEVEL");
  if (ev != nullptr) ca.trclevel_trelk_cini_args = (uint32_t)atol(ev);

  uint32_t polltype = 2, pollflag = 0;
  for (const trelkext *e = args->ext_jev_initargs; e != nullptr; e = e->next_trelkext) {
    if (!jev_is_initext(e)) continue;
    const uint8_t *p = jev_ext_payload(e);
    int slot;
    switch (e->rev1_trelkext) {
      case jevextPOLLTYPE:
        polltype = jev_rd32(p, 32);
        pollflag = jev_rd32(p, 36);
        continue;
      case jevextCNHTHRL: slot = JEV_TX_CNHTHRL; break;
      case jevextXRCCINI: slot = JEV_TX_XRCCINI; break;
      case jevextFWD26: slot = JEV_TX_FWD26; break;
      case jevextFWD7: slot = JEV_TX_FWD7; break;
      case jevextFWD8: slot = JEV_TX_FWD8; break;
      case jevextFWD13: slot = JEV_TX_FWD13; break;
      case jevextFWD31: slot = JEV_TX_FWD31; break;
      default: continue;
    }
    /* One record per id: a later client record of the same id rebuilds it
     * in place and keeps its place in the chain, so the chain handed to
     * the transport stays a proper list. */
    trelkext *keep = built[slot] ? tx[slot].next_trelkext : nullptr;
    // With a first CNHTHRL and then a FWD26 record the chain is FWD26, CNHTHRL. A second CNHTHRL
    // rebuilds its slot, which wipes the link, so the saved one is put back. Linking it at the
    // head again would make it point to FWD26, which points back to it, and the walk would never
    // end.
    trelkext *r = &tx[slot];
    switch (slot) {
      case JEV_TX_CNHTHRL: jev_prepare_cnhthrl_ext(ctx, r, e); break;
      case JEV_TX_XRCCINI:
        // A refused address list ends the request before anything has been passed to the
        // transport.
        if (!jev_prepare_xrccini_ext(ctx, r, e)) {
          *reject = JEV_FAIL;
          return 0;
        }
        break;
      case JEV_TX_FWD26: {
        // The forwarded cases copy just the one value of the client's record, at the same payload
        // offset, into a record with the class and subtype the transport gets. The width differs
        // by case: 8 bytes here, 2 for FWD13 and 4 for FWD31.
        jev_ext_build(r, reservedTRELKEXTTYPE, 28, 1);
        uint64_t v = jev_rd64(p, 32);
        memcpy(r->data_trelkext + 32, &v, sizeof(v));
        break;
      }
      case JEV_TX_FWD7: {
        jev_ext_build(r, 7, 13, 0);
        uint64_t v = jev_rd64(p, 0);
        memcpy(r->data_trelkext, &v, sizeof(v));
        break;
      }
      case JEV_TX_FWD8: {
        jev_ext_build(r, JEV_EXT_CLASS8, JEV_EXT_CLASS8_SUB, 0);
        uint64_t v = jev_rd64(p, 0);
        memcpy(r->data_trelkext, &v, sizeof(v));
        break;
      }
      case JEV_TX_FWD13: {
        jev_ext_build(r, 10, 0, 1);
        uint16_t v = jev_rd16(p, 32);
        memcpy(r->data_trelkext + 32, &v, sizeof(v));
        break;
      }
      default: {
        jev_ext_build(r, 22, 0, 1);
        uint32_t v = jev_rd32(p, 32);
        memcpy(r->data_trelkext + 32, &v, sizeof(v));
        break;
      }
    }
    if (built[slot]) {
      r->next_trelkext = keep;
    } else {
      built[slot] = 1;
      r->next_trelkext = head;
      head = r;
    }
  }

  // Checked after the walk, so only the poll type of the last record counts. The comparison is
  // unsigned, which also refuses values that a client meant as negative.
  if (polltype >= jevpolltypLAST) {
    *reject = JEV_FAIL;
    return 0;
  }
  // Exactly one of the three poll bits is set. For example, client flags 0x440 without a poll
  // record give 0x10000000 for 0x400, 0x4000 for the default type 2 and 0x100000 for 0x40,
  // together 0x10104000.
  switch (polltype) {
    case 0: tflags |= 0x1000u; break;
    case 1: tflags |= 0x2000u; break;
    default: tflags |= 0x4000u; break;
  }
  if (pollflag != 0) tflags |= 0x8000u;
  if (iflags & 0x40u) tflags |= 0x100000u;
  if (iflags & 0x800u) tflags |= 0x800u;
  if (iflags & 0x200u) tflags |= 0x100u;
  if (iflags & 0x8000000u) tflags |= 0x1u;
  if (iflags & 0x10u) tflags |= 0x10u;
  if (iflags & 0x40000000u) tflags |= 0x200u;
  if (iflags & 0x80000000u) tflags |= 0x80u;
  ca.flags_trelk_cini_args = tflags;

  memset(&opts, 0, sizeof(opts));
  // The options are attached to the request only when the client asked for connection callbacks.
  // The call below runs in either case, so its refusal stops the request even without them.
  if (iflags & jevinitCONCB) {
    opts.accept_trelk_peeridopts = (trelk_accept_cb)jev_con_accept_cb;
    ca.peerid_trelk_cini_args = &opts;
  }
  uint32_t pr = jev_prepare_peeridopts(args->trans_jev_initargs, args->ext_jev_initargs, &opts);
  if (pr != 0) {
    *reject = pr;
    return 0;
  }

  const jev_ccb *ccb = args->ccb_jev_initargs;
  // The adapters are installed only when the client gave both functions. Otherwise the pointer in
  // the request stays null from the memset. They get the jev context as their context argument,
  // not the client's.
  if (ccb != nullptr && ccb->malloc_jev_ccb != nullptr && ccb->free_jev_ccb != nullptr) {
    memcbs.zero_trelk_memcbs = 0;
    memcbs.ctx_trelk_memcbs = ctx;
    memcbs.malloc_trelk_memcbs = (trelk_malloc_cb)jev_trelk_malloc_cb;
    memcbs.free_trelk_memcbs = (trelk_free_cb)jev_trelk_free_cb;
    memcbs.attrib_trelk_memcbs = (trelk_attrib_cb)jev_trelk_attrib_cb;
    ca.memcbs_trelk_cini_args = &memcbs;
  }

  ca.ver_trelk_cini_args = 1;
  ca.rev_trelk_cini_args = 2;

  // This variable belongs to libibverbs, which looks it up when it sets up fork support, so it has
  // to be in place before the transport initialises. The last argument replaces a value already
  // set, and the setting holds for the whole process.
  setenv("RDMAV_HUGEPAGES_SAFE", "1", 1);

  memset(&namerec, 0, sizeof(namerec));
  memset(&trrec, 0, sizeof(trrec));
  namerec.ver_trelk_name_rec = 0x100;
  namerec.name_trelk_name_rec = "JEV";
  namerec.len_trelk_name_rec = 3;
  namerec.trace_trelk_name_rec = &trrec;
  ca.name_trelk_cini_args = &namerec;
  trrec.ctx_trelk_trace_rec = ctx;
  trrec.logcb_trelk_trace_rec = (void *)jev_log_cb;
  jev_trcctl *blk = (jev_trcctl *)(void *)trrec.trcctl_trelk_trace_rec;
  jev_trcctl_init(blk);
  jev_traceflags_2_dwex_horvu_comp(ctx->cb_jev_ctx.tracef_jev_ccb, ctx->cb_jev_ctx.tracel_jev_ccb, blk);

  trelk_err scratch;
  memset(&scratch, 0, sizeof(scratch));
  trccfg.flags_trelk_trccfg = ca.trcflags_trelk_cini_args;
  trccfg.level_trelk_trccfg = ca.trclevel_trelk_cini_args;
  trccfg.block_trelk_trccfg = blk;
  // Passes the trace settings on before the initialisation call and without a transport context,
  // as none exists yet. The result is ignored and errors go to a scratch record, so a failure here
  // neither stops the request nor marks the context's error record.
  jevextvec.trelk_qry(&scratch, nullptr, 0, TRELK_QRY_TRCCFG, &trccfg, nullptr);

  jev_clear_lerr(ctx);
  return ctx->lextvec_jev_ctx.trelk_cini(ctx->lerr_jev_ctx, mem, &ca, head);
}

/* ------------------------------------------------------------------ */
/* Extension pass, port values, metadata hand-back                     */
/* ------------------------------------------------------------------ */

void jev_ext_pass(jev_ctx *ctx, const trelkext *chain) {
  // Records are applied in chain order, so for a repeated id the later one overwrites the fields
  // it sets.
  for (const trelkext *e = chain; e != nullptr; e = e->next_trelkext) {
    if (!jev_is_initext(e)) continue;
    const uint8_t *p = jev_ext_payload(e);
    switch (e->rev1_trelkext) {
      case jevextFWD8: ctx->fwd8_jev_ctx = jev_rd64(p, 0); break;
      case jevextINSTINFO:
        ctx->grpid_jev_ctx = jev_rd32(p, 32);
        ctx->grpser_jev_ctx = jev_rd32(p, 36);
        ctx->rpid_jev_ctx = jev_rd32(p, 40);
        ctx->rpser_jev_ctx = jev_rd32(p, 44);
        ctx->instid_jev_ctx = (uint16_t)(jev_rd32(p, 48) & 0xffffu);
        // The cache dimensions are taken only if caching was requested, so initflg_jev_ctx must be
        // set before this pass runs.
        if (ctx->initflg_jev_ctx & jevinitCACHE) {
          ctx->cachedim_jev_ctx[0] = jev_rd32(p, 52);
          ctx->cachedim_jev_ctx[1] = jev_rd32(p, 56);
        }
        ctx->flags_jev_ctx |= JEV_CTXF_INSTINFO;
        // The flag tells whether the group serial is usable. It is cleared as well as set, so that
        // a later record with the invalid value undoes an earlier valid one.
        if (ctx->grpser_jev_ctx == JEV_GRPSER_INVALID)
          ctx->flags_jev_ctx &= ~JEV_CTXF_GRPSER;
        else
          ctx->flags_jev_ctx |= JEV_CTXF_GRPSER;
        break;
      case jevextPINI:
        ctx->pini_jev_ctx.a = jev_rd16(p, 32);
        ctx->pini_jev_ctx.b = jev_rd16(p, 34);
        break;
      case jevextGRPSTATE:
        ctx->wuqgrp_jev_ctx = nullptr;
        ctx->qevgrp_jev_ctx = jev_rdptr(p, 0);
        // The second pointer is read only from a revision 1 record. For other revisions it stays
        // null from the reset above, even if an earlier record had set it.
        if (e->rev2_trelkext == 1) ctx->wuqgrp_jev_ctx = jev_rdptr(p, 8);
        JEV_TRACE(ctx, 3, 0x22100002, JEV_TRC_CLASS9, "CINI:Initialized GRP states - QEV = %p; WUQ = %p\n",
                  ctx->qevgrp_jev_ctx, ctx->wuqgrp_jev_ctx);
        break;
      case jevextSTATS:
        ctx->sentp_jev_ctx = (uint64_t *)jev_rdptr(p, 0);
        ctx->rcvdp_jev_ctx = (uint64_t *)jev_rdptr(p, 8);
        break;
      case jevextPORT21:
        ctx->port21_jev_ctx.flags = jev_rd32(p, 32);
        // The value word counts only when bit 0 of the flags is set; otherwise 0 is stored and the
        // client's word is ignored.
        ctx->port21_jev_ctx.value = (ctx->port21_jev_ctx.flags & 0x1u) ? jev_rd32(p, 36) : 0u;
        break;
      case jevextERRBUF: {
        trelk_err *eb = (trelk_err *)jev_rdptr(p, 0);
        // From here on transport errors are written to the client's buffer. A null pointer keeps
        // the current one, as jev_clear_lerr and the transport calls use lerr_jev_ctx without a
        // check.
        if (eb != nullptr) ctx->lerr_jev_ctx = eb;
        break;
      }
      case jevextCNHTHRL: ctx->cnhthrl_jev_ctx = e->rev2_trelkext == 1 ? jev_rd64(p, 0) : 0; break;
      default: break;
    }
  }
}

void jev_port_values(jev_ctx *ctx, const trelkext *chain) {
  // Here the first record of an id is used. If there is none, the fields keep the values they had.
  const trelkext *e = jev_find_initext(chain, jevextPORT24);
  if (e != nullptr) {
    const uint8_t *p = jev_ext_payload(e);
    ctx->port24_jev_ctx.v64 = jev_rd64(p, 32);
    ctx->port24_jev_ctx.a = jev_rd32(p, 40);
    ctx->port24_jev_ctx.b = jev_rd32(p, 44);
    ctx->port24_jev_ctx.c = jev_rd32(p, 48);
  }
  e = jev_find_initext(chain, jevextPORT30);
  if (e != nullptr) {
    const uint8_t *p = jev_ext_payload(e);
    ctx->port30_jev_ctx.a = jev_rd32(p, 32);
    ctx->port30_jev_ctx.b = jev_rd32(p, 36);
  }
}

int jev_getmd_handback(jev_ctx *ctx, const trelkext *chain) {
  const trelkext *e = jev_find_initext(chain, jevextGETMD);
  if (e == nullptr) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "CINI:GETMD extn for alloc_shpd not found!!\n%s", "");
    return 0;
  }
  const jevextgetmd *g = (const jevextgetmd *)e->payload_trelkext;
  // The size must match exactly: with 32 bytes of metadata a client size of 24 is refused, and so
  // is 64. This keeps the copy below within the client's buffer as declared. When the context has
  // no metadata pointer, nothing is copied and the answer is still 1.
  if (g->buf_jevextgetmd == nullptr || g->mdsz_jevextgetmd != ctx->lmdsz_jev_ctx) return 0;
  if (ctx->lptmd_jev_ctx != nullptr) memcpy(g->buf_jevextgetmd, ctx->lptmd_jev_ctx, ctx->lmdsz_jev_ctx);
  return 1;
}

/* ------------------------------------------------------------------ */
/* Own transport context and cache service                             */
/* ------------------------------------------------------------------ */

void jev_destroy_cachesvc(jev_ctx *ctx) {
  if (ctx->cachesvc_jev_ctx != nullptr) {
    ctx->cachesvc_jev_ctx->ops->destroy(ctx->cachesvc_jev_ctx);
    // Clearing the pointer makes a second call harmless. jev_fini calls this for every state it
    // gets to, before the transport context is destroyed.
    ctx->cachesvc_jev_ctx = nullptr;
  }
}

void jev_destroy_own_lctx(jev_ctx *ctx, const jev_ccb *freeccb) {
  // The flag is cleared at the end, so a repeated call does nothing. jev_fini relies on this when
  // a failed second stage has already released the transport context.
  if (!ctx->ownlctx_jev_ctx) return;
  trelk_ctx *lctx = ctx->lctx_jev_ctx;
  jev_clear_lerr(ctx);
  // A header that fails the check skips only the delete; the memory is still given back below. The
  // delete must come before that, since its function pointer is read from the same memory.
  if (trelk_ctx_ok(lctx)) lctx->trelk_cdel(ctx->lerr_jev_ctx, lctx, 0);
  /* The core-services objects went with the transport context. */
  ctx->trc_jev_ctx = nullptr;
  ctx->horvu_jev_ctx = nullptr;
  ctx->memctx_jev_ctx = nullptr;
  jev_bootstrap_free(freeccb, lctx);
  ctx->lctx_jev_ctx = nullptr;
  ctx->ownlctx_jev_ctx = 0;
}
