/* jev_sz and jev_qry: sizes of names and keys, and attributes of the
 * context, its transport and network names. */
#include <string.h>

#include "queues/jev_queues_int.h"
#include "dump/jev_dump.h"
#include "ops/jev_ops.h"

namespace {

// Answers size and attribute questions about a context. jev_sz computes sizes from context fields,
// while jev_qry checks its arguments and then lets one switch case produce the answer. Some
// answers come straight from the context and others from the transport; a transport id learned on
// the way is kept in the context for later queries. Failures return 1, and only the name
// attributes also describe them in the caller's rqs.
constexpr uint32_t kAttrMax = 12;

// The result record is optional, so a null rs is skipped.
void set_rs(jev_rqs *rs, uint32_t ret, uint32_t err) {
  if (rs != nullptr) {
    rs->ret_jev_rqs = ret;
    rs->err_jev_rqs = err;
  }
}

/* The transport id in use, asked of the transport while the context does
 * not know it yet. */
uint32_t ask_ltrans(jev_ctx *ctx) {
  // The call's status is ignored: if nothing is written here the id stays 0, which the callers
  // treat as unknown and ask for again at the next query.
  uint64_t t = 0; /* the transport answers a u64 */
  jev_clear_lerr(ctx);
  (void)ctx->lextvec_jev_ctx.trelk_qry(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx, 0, TRELK_QRY_TRANS, &t, nullptr);
  return static_cast<uint32_t>(t);
}

// An id outside the known range answers 0 instead of reaching the conversion.
uint32_t lw2jev(uint32_t t) { return jev_ltrans_known(t) ? jevlwtrans2jev(t) : 0; }

/* The network name of a jevextNAME record, or NULL when there is none. */
const jev_name *name_ext(const trelkext *ext, bool *found) {
  // A record with a null payload sets found but returns NULL, so callers can tell a missing record
  // from an empty one.
  const trelkext *e = jev_find_initext(ext, jevextNAME);
  *found = e != nullptr;
  if (e == nullptr || e->payload_trelkext == nullptr) return nullptr;
  const jev_name *n;
  // The payload holds the address of the name, not the name itself, so a pointer's worth of bytes
  // is copied out.
  memcpy(&n, e->payload_trelkext, sizeof n);
  return n;
}

} /* namespace */

// All ones means a bad handle or an unknown kind; kind 2 answers 0 without needing a context.
uint64_t jev_sz(jev_ctx *h, uint32_t kind) {
  jev_ctx *ctx = jev_ctx_from_handle(h);
  switch (kind) {
    case 0:
      if (ctx == nullptr) return ~0ull;
      // The flag picks between the maximum size from jev_name_maxsz and the version 1 size, which
      // is the port id size plus its offset in the name.
      return (ctx->flags_jev_ctx & JEV_CTXF_INSTINFO) ? jev_name_maxsz(ctx->lpidsz_jev_ctx)
                                                      : ctx->lpidsz_jev_ctx + JEV_NAME_V1_PIDOFF;
    case 1:
      if (ctx == nullptr) return ~0ull;
      return ctx->lkeysz_jev_ctx + JEV_KEY_HDRLEN;
    case 2: return 0;
    default: return ~0ull;
  }
}

// The width of the answer depends on the attribute: 4 bytes for some, 8 bytes or a whole structure
// for others, so out must be sized for the attribute asked.
uint32_t jev_qry(jev_ctx *h, jev_rqs *rqs, void *out, uint32_t attr, trelkext *ext) {
  jev_ctx *ctx = jev_ctx_from_handle(h);
  if (ctx == nullptr || attr > kAttrMax) return 1;
  /* Every attribute but the dump writes its answer through out. */
  if (out == nullptr && attr != jevAttrDump) return 1;
  switch (attr) {
    case jevAttrTrans: {
      uint32_t t = ctx->ltrans_jev_ctx;
      if (t == 0) {
        t = ask_ltrans(ctx);
        JEV_TRACE(ctx, 4, 0x2210001a, 9, "jev_qry: trans:%d mtrans:%d -> trans:%d mtrans:%d\n", ctx->ltrans_jev_ctx,
                  ctx->mtrans_jev_ctx, t, lw2jev(t));
        ctx->ltrans_jev_ctx = t;
      }
      // For ids 1 and 8 the context's own mtrans value is the answer; other ids are converted, and
      // unknown ones give 0.
      uint32_t a = (t == 1 || t == 8) ? ctx->mtrans_jev_ctx : lw2jev(t);
      memcpy(out, &a, sizeof a);
      return 0;
    }
    case jevAttrTransKind: {
      uint32_t t = ctx->ltrans_jev_ctx;
      if (t == 0) {
        t = ask_ltrans(ctx);
        ctx->ltrans_jev_ctx = t;
      }
      // An id that is still 0 counts as the second kind, so the answer is then 1 unless mtrans is
      // 7.
      uint32_t a = (t == 2 || ctx->mtrans_jev_ctx == 7) ? 0u : 1u;
      memcpy(out, &a, sizeof a);
      return 0;
    }
    case jevAttrCaps: {
      uint32_t f = ctx->args_jev_ctx.flags_jev_initargs;
      uint32_t a;
      // In the FINIT state the answer is the init flags without jevinitFORCE. In other states it
      // is derived from the transport, and is 0 while that is unset or unknown.
      if (ctx->state_jev_ctx == FINITjevstate)
        a = f & ~jevinitFORCE;
      else
        a = jev_trans_known(ctx->mtrans_jev_ctx) && ctx->mtrans_jev_ctx != 0
                ? jev_trans2capabilities(f, ctx->mtrans_jev_ctx)
                : 0u;
      memcpy(out, &a, sizeof a);
      return 0;
    }
    case jevAttrFacil: {
      // Only the low three bits are reported: 0x15 answers 5.
      uint32_t a = ctx->facil_jev_ctx & 7u;
      memcpy(out, &a, sizeof a);
      return 0;
    }
    case jevAttrSilentSends: {
      // This answer is 8 bytes wide.
      uint64_t a = jev_silentsends_pending(ctx);
      memcpy(out, &a, sizeof a);
      return 0;
    }
    case jevAttrConnDataSz: (void)jev_get_conndata_size(ctx->mtrans_jev_ctx, out); return 0;
    case jevAttrDump:
      /* The dump writes trace lines only: neither rqs nor out. */
      (void)jev_dump_context(ctx, 2);
      return 0;
    case jevAttrConst40: {
      uint64_t a = 40;
      memcpy(out, &a, sizeof a);
      return 0;
    }
    case jevAttrPortCaps: {
      jev_portcaps *pc = static_cast<jev_portcaps *>(out);
      // Cleared before the transport is asked, so a refused query leaves version 1 with zero
      // capabilities in out.
      memset(pc, 0, sizeof *pc);
      pc->version_jev_portcaps = 1;
      // The request records live on the stack and serve this one call. Without a jevextPORTCAPS
      // record from the caller the chain stays null, and the context's fwd8 value is not sent
      // either.
      trelkext recs[2];
      trelkext *chain = nullptr;
      const trelkext *e = jev_find_initext(ext, jevextPORTCAPS);
      if (e != nullptr) {
        jev_ext_build(&recs[0], 19, 29, 0);
        if (e->payload_trelkext != nullptr)
          memcpy(recs[0].data_trelkext + 32, static_cast<const uint8_t *>(e->payload_trelkext) + 32, sizeof(uint32_t));
        if (ctx->fwd8_jev_ctx != 0) {
          jev_ext_build(&recs[1], JEV_EXT_CLASS8, JEV_EXT_CLASS8_SUB, 0);
          memcpy(recs[1].data_trelkext, &ctx->fwd8_jev_ctx, sizeof(uint64_t));
          recs[0].next_trelkext = &recs[1];
        }
        chain = &recs[0];
      }
      uint8_t answer[24] = {};
      jev_clear_lerr(ctx);
      uint32_t st = trelk_qry(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx,
                              jev_trans_known(ctx->mtrans_jev_ctx) ? jevtrans2trelk(ctx->mtrans_jev_ctx) : 0,
                              TRELK_QRY_PORTCAPS, answer, chain);
      if (st != TRELK_DONE) return 1;
      uint64_t caps;
      uint32_t val;
      // The capabilities are bytes 8 to 15 of the answer and the value is bytes 16 to 19.
      memcpy(&caps, answer + 8, sizeof caps);
      memcpy(&val, answer + 16, sizeof val);
      pc->caps_jev_portcaps = jev_trelkcap2jevcap(caps);
      pc->value_jev_portcaps = val;
      return 0;
    }
    case jevAttrVersion: {
      // Here out is read as well as written: the caller puts a selector in the first word and gets
      // the version in the second. Selector 3 gives 2, and an unlisted one such as 9 gives 0xffff,
      // still with return 0.
      uint32_t *w = static_cast<uint32_t *>(out);
      uint32_t v;
      switch (w[0]) {
        case 0: v = ctx->version_jev_ctx; break;
        case 1:
        case 2:
        case 4:
        case 5: v = 1; break;
        case 3: v = 2; break;
        default: v = 0xffff; break;
      }
      w[1] = v;
      return 0;
    }
    case jevAttrNameChk: {
      bool found;
      const jev_name *n = name_ext(ext, &found);
      if (!found) {
        JEV_TRACE(ctx, 258, 0x2210001a, 10, "jev_qry: jevAttrNameChk missing ext\n%s", "");
        set_rs(rqs, JEV_FAIL, JEV_ERR_INVAL);
        return 1;
      }
      // A name that fails the check is a normal answer of 0 with return 0; only a missing record
      // is a failure.
      uint32_t a = jev_check_name(ctx, n) ? 1u : 0u;
      memcpy(out, &a, sizeof a);
      return 0;
    }
    case jevAttrNameGetIP: {
      bool found;
      const jev_name *n = name_ext(ext, &found);
      if (!found) {
        set_rs(rqs, JEV_FAIL, JEV_ERR_UNKNOWN);
        JEV_TRACE(ctx, 258, 0x2210001a, 10, "jev_qry: jevAttrNameGetIP missing ext\n%s", "");
        return 1;
      }
      jev_name_view v;
      // The name is read into the view only after it has passed the check.
      if (!jev_check_name(ctx, n) || !jev_name_read(n, JEV_NAME_AVAIL_UNKNOWN, ctx->lpidsz_jev_ctx, &v)) {
        set_rs(rqs, JEV_FAIL, JEV_ERR_GRPDOWN);
        JEV_TRACE(ctx, 258, 0x2210001a, 9, "jev_qry: jevAttrNameGetIP invalid name %p\n", (const void *)n);
        return 1;
      }
      trelkext rec;
      jev_ext_build(&rec, TRELKEXT_PIDREF_TYPE, 0, 1);
      // The record carries the address of the port id, not its bytes, so the view and the name
      // must stay valid until the transport call returns.
      const void *pid = v.pid;
      memcpy(rec.data_trelkext, &pid, sizeof pid);
      jev_clear_lerr(ctx);
      uint32_t st =
          ctx->lextvec_jev_ctx.trelk_qry(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx, 0, TRELK_QRY_NAMEIP, out, &rec);
      // On success the transport has written its answer directly through out, and rqs is left
      // untouched.
      if (st == TRELK_DONE) return 0;
      set_rs(rqs, JEV_FAIL, JEV_ERR_INVAL);
      return 1;
    }
    case jevAttrNameGetRpid: {
      bool found;
      const jev_name *n = name_ext(ext, &found);
      if (!found) {
        set_rs(rqs, JEV_FAIL, JEV_ERR_UNKNOWN);
        JEV_TRACE(ctx, 258, 0x2210001a, 10, "jev_qry: jevAttrNameGetRpid missing ext\n%s", "");
        return 1;
      }
      jev_name_view v;
      if (!jev_check_name(ctx, n) || !jev_name_read(n, JEV_NAME_AVAIL_UNKNOWN, ctx->lpidsz_jev_ctx, &v)) {
        set_rs(rqs, JEV_FAIL, JEV_ERR_GRPDOWN);
        JEV_TRACE(ctx, 258, 0x2210001a, 9, "jev_qry: jevAttrNameGetRpid invalid name %p\n", (const void *)n);
        return 1;
      }
      // The rpid is taken from version 2 names only; another version answers 0 and still succeeds.
      uint32_t a = v.version == JEV_NAME_V2 ? v.rpid : 0u;
      memcpy(out, &a, sizeof a);
      return 0;
    }
    default: return 1;
  }
}
