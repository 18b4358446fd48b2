/* Extension records for the transport, the context's send port and the
 * list of ports that need a user-mode wait port.
 *
 * Every record is a 128-byte trelkext built in caller memory: cleared,
 * then its header and payload written; a chain is assembled by pushing
 * records in front of its head. */
#include <string.h>

#include "context/jev_context_int.h"
#include "ops/jev_ops.h"
#include "queues/jev_queues.h"

/* ------------------------------------------------------------------ */
/* Record builders                                                     */
/* ------------------------------------------------------------------ */

template <typename T>
static void jev_put(trelkext *rec, size_t off, T v) {
  // The copy checks no bounds, so off plus the size of T has to stay inside the record's payload.
  // Callers spell out T because it alone sets how many bytes are written; memcpy also makes any
  // offset usable whatever its alignment.
  memcpy(rec->data_trelkext + off, &v, sizeof(v));
}

/* A client record's payload, read through its payload pointer; a record
 * without one reads as zeros. */
template <typename T>
static T jev_get(const trelkext *src, size_t off) {
  T v{};
  const uint8_t *p = (const uint8_t *)src->payload_trelkext;
  if (p != nullptr) memcpy(&v, p + off, sizeof(v));
  return v;
}

// The record pushed last is the first one the transport meets, and whatever *head already held
// follows behind it. Only the pointer is linked, so rec must stay in place as long as the chain is
// in use.
static void jev_push(trelkext *rec, trelkext **head) {
  rec->next_trelkext = *head;
  *head = rec;
}

// md is stored as an address and not copied, so the buffer has to outlive the record and any use
// the transport makes of that address.
void jev_prepare_pini_ext(trelkext *rec, uint32_t mode, void *md, uint32_t instid, uint16_t a, uint16_t b) {
  jev_ext_build(rec, reservedTRELKEXTTYPE, JEV_EXT_PINI, 3);
  jev_put<uint64_t>(rec, 0, (uint64_t)(uintptr_t)md);
  jev_put<uint32_t>(rec, 32, mode);
  jev_put<uint32_t>(rec, 36, instid);
  jev_put<uint16_t>(rec, 40, a);
  jev_put<uint16_t>(rec, 42, b);
}

void jev_prepare_tos_ext(trelkext *rec, const trelkext *src) {
  // The byte is read before jev_ext_build clears rec, so it survives even when src and rec are the
  // same record. It then goes into payload bytes 32 and 33 alike, whereas the record that
  // jev_prep_trelkext builds from the init arguments sets byte 33 to 0.
  uint8_t tos = jev_get<uint8_t>(src, 32);
  jev_ext_build(rec, reservedTRELKEXTTYPE, JEV_EXT_TOS, 0);
  jev_put<uint8_t>(rec, 32, tos);
  jev_put<uint8_t>(rec, 33, tos);
}

void jev_prepare_cnhthrl_ext(jev_ctx *ctx, trelkext *rec, const trelkext *src) {
  (void)ctx;
  // All six words are read before the record is built, for the same reason as in
  // jev_prepare_tos_ext. They form three pairs, so the input 1 2 3 4 5 6 is written as 2 1 4 3 6
  // 5.
  uint32_t in[6];
  for (size_t i = 0; i < 6; ++i) in[i] = jev_get<uint32_t>(src, 32 + 4 * i);
  jev_ext_build(rec, reservedTRELKEXTTYPE, JEV_EXT_CNHTHRL, 1);
  /* The two words of each pair change places. */
  for (size_t i = 0; i < 6; i += 2) {
    jev_put<uint32_t>(rec, 32 + 4 * i, in[i + 1]);
    jev_put<uint32_t>(rec, 32 + 4 * (i + 1), in[i]);
  }
}

void jev_prepare_xrcpini_ext(jev_ctx *ctx, trelkext *rec) {
  (void)ctx;
  jev_ext_build(rec, reservedTRELKEXTTYPE, JEV_EXT_XRCPINI, 1);
  jev_put<uint32_t>(rec, 32, 2);
}

// Answers 1 with rec built, or 0 with rec untouched when the client gave no list or too long a
// one. The record points at a copy kept in the context, so the client's list is not needed after
// the call. A context has room for one such list, and a further call overwrites it.
int jev_prepare_xrccini_ext(jev_ctx *ctx, trelkext *rec, const trelkext *src) {
  const xrccm_ips_jev *mips = (const xrccm_ips_jev *)(uintptr_t)jev_get<uint64_t>(src, 0);
  if (mips == nullptr) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "INIT: jevextXRCCINI without an address list\n%s", "");
    return 0;
  }
  uint32_t n = mips->numips_xrccm_ips_jev;
  // The limit is exclusive, so at most TRELK_MAX_LOCAL_IPS - 1 addresses pass. The test comes
  // before the first write to the context, which leaves an earlier list intact when this one is
  // refused.
  if (!(n < TRELK_MAX_LOCAL_IPS)) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "INIT: jevextXRCCINI: %u local addresses, at most %u\n", (unsigned)n,
              (unsigned)(TRELK_MAX_LOCAL_IPS - 1));
    return 0;
  }
  xrccm_ips_jev *dst = &ctx->xrccips_jev_ctx;
  dst->hdr_xrccm_ips_jev = mips->hdr_xrccm_ips_jev;
  for (uint32_t i = 0; i < n; ++i) {
    dst->ips_xrccm_ips_jev[i] = mips->ips_xrccm_ips_jev[i];
    dst->vals_xrccm_ips_jev[i] = mips->vals_xrccm_ips_jev[i];
  }
  dst->numips_xrccm_ips_jev = n;
  jev_ext_build(rec, reservedTRELKEXTTYPE, JEV_EXT_XRCCINI, 1);
  jev_put<uint64_t>(rec, 0, (uint64_t)(uintptr_t)dst);
  return 1;
}

uint32_t jev_checksum_init(jev_ctx *ctx) {
  return (ctx->args_jev_ctx.flags_jev_initargs & (jevinitCSUM2 | jevinitCSUM4 | jevinitCSUM8)) ? 1u : 0u;
}

// When several checksum flags are set the first match wins: jevinitCSUM2 together with
// jevinitCSUM8 gives kind 2. With none set the kind would be 0, which is why jev_prep_trelkext
// asks jev_checksum_init first.
void jev_prepare_checksum_ext(jev_ctx *ctx, trelkext *rec) {
  uint32_t f = ctx->args_jev_ctx.flags_jev_initargs;
  uint8_t kind = 0;
  if (f & jevinitCSUM2)
    kind = 2;
  else if (f & jevinitCSUM4)
    kind = 4;
  else if (f & jevinitCSUM8)
    kind = 8;
  jev_ext_build(rec, reservedTRELKEXTTYPE, JEV_EXT_CSUM, 2);
  jev_put<uint8_t>(rec, 32, kind);
}

/* The subtype-1 record: a value, 512 and 8. */
static void jev_prepare_sub1(trelkext *rec, uint64_t v) {
  jev_ext_build(rec, reservedTRELKEXTTYPE, JEV_EXT_SUB1, 2);
  jev_put<uint64_t>(rec, 0, v);
  jev_put<uint16_t>(rec, 32, 512);
  jev_put<uint16_t>(rec, 34, 8);
}

// Fills recs with the records that the context's settings and kind call for, and pushes each in
// front of *head. On entry *count is the capacity of recs, on return the number used. The chain
// points into recs, so the array must live until the transport has read it. A record that finds
// the array full is left out without an error; at most 12 can be asked for, so the 16 of
// jev_create_send_port are enough.
void jev_prep_trelkext(jev_ctx *ctx, uint32_t *trans, uint64_t kind, trelkext recs[], uint32_t *count, trelkext **head,
                       void *md) {
  uint32_t cap = *count;
  uint32_t n = 0;
  const uint32_t iflags = ctx->args_jev_ctx.flags_jev_initargs;
  /* The next free record, or NULL once the array is full. */
  auto next = [&]() -> trelkext * { return n < cap ? &recs[n] : nullptr; };
  // n moves on only here, so every record taken from next() has to be finished with done() before
  // next() is called again; otherwise the same element would be handed out twice.
  auto done = [&](trelkext *r) {
    jev_push(r, head);
    ++n;
  };
  trelkext *r;

  if (jev_checksum_init(ctx) == 1 && (r = next()) != nullptr) {
    jev_prepare_checksum_ext(ctx, r);
    done(r);
  }
  if (ctx->fwd8_jev_ctx != 0 && (r = next()) != nullptr) {
    jev_ext_build(r, JEV_EXT_CLASS8, JEV_EXT_CLASS8_SUB, 0);
    jev_put<uint64_t>(r, 0, ctx->fwd8_jev_ctx);
    done(r);
  }
  if (*trans == 7 && (r = next()) != nullptr) {
    jev_ext_build(r, reservedTRELKEXTTYPE, JEV_EXT_SUB9, 1);
    jev_put<uint16_t>(r, 32, 1);
    done(r);
  }
  if (ctx->ltrans_jev_ctx == 3 && (kind & jevptflgLQUE)) {
    if ((r = next()) != nullptr) {
      jev_prepare_sub1(r, 0);
      done(r);
    }
    /* The registration-context record carries each domain whose record
     * the context holds, as the send port's does: a context combining a
     * private and a shared one has its registrations valid on both. */
    if ((ctx->pregctx_jev_ctx != nullptr || ctx->shregctx_jev_ctx != nullptr) && (r = next()) != nullptr) {
      jev_ext_build(r, reservedTRELKEXTTYPE, ibpiniTRELKEXTRESERVEDTYPES, 1);
      // Each domain has its own offset, 8 for the private and 0 for the shared one. The offset of
      // a domain the context does not hold keeps the zero from the clearing in jev_ext_build.
      if (ctx->pregctx_jev_ctx != nullptr)
        jev_put<uint64_t>(r, 8, (uint64_t)(uintptr_t)&ctx->pregctx_jev_ctx->shpd_jev_private_regctx);
      if (ctx->shregctx_jev_ctx != nullptr)
        jev_put<uint64_t>(r, 0,
                          (uint64_t)(uintptr_t)ctx->shregctx_jev_ctx->body_jev_shared_regctx->shpd_jev_shared_regdesc);
      done(r);
    }
  }
  // v64 alone decides: with v64 at 0 the words a, b and c are not sent, even if they are set. The
  // next record differs, as either of its two words is enough.
  if (ctx->port24_jev_ctx.v64 != 0 && (r = next()) != nullptr) {
    jev_ext_build(r, reservedTRELKEXTTYPE, JEV_EXT_SUB26, 1);
    jev_put<uint64_t>(r, 32, ctx->port24_jev_ctx.v64);
    jev_put<uint32_t>(r, 40, ctx->port24_jev_ctx.a);
    jev_put<uint32_t>(r, 44, ctx->port24_jev_ctx.b);
    jev_put<uint32_t>(r, 48, ctx->port24_jev_ctx.c);
    done(r);
  }
  if ((ctx->port30_jev_ctx.a != 0 || ctx->port30_jev_ctx.b != 0) && (r = next()) != nullptr) {
    jev_ext_build(r, reservedTRELKEXTTYPE, JEV_EXT_SUB31, 1);
    jev_put<uint32_t>(r, 32, ctx->port30_jev_ctx.a);
    jev_put<uint32_t>(r, 36, ctx->port30_jev_ctx.b);
    done(r);
  }
  if (ctx->port21_jev_ctx.flags != 0 && (r = next()) != nullptr) {
    jev_ext_build(r, reservedTRELKEXTTYPE, JEV_EXT_SUB24, 1);
    jev_put<uint32_t>(r, 32, ctx->port21_jev_ctx.flags);
    jev_put<uint32_t>(r, 36, ctx->port21_jev_ctx.value);
    done(r);
  }
  if (kind & jevptflgSEND) {
    if ((r = next()) != nullptr) {
      // The mode is a sum of bits: 1 for every send port, 2 more when maximdmno_jev_ctx is 0, and
      // 0x40 more for init flag 0x80. With both conditions met it is 0x43.
      uint32_t mode = 1u;
      if (ctx->maximdmno_jev_ctx == 0) mode += 2u;
      if (iflags & 0x80u) mode += 0x40u;
      jev_prepare_pini_ext(r, mode, md, ctx->instid_jev_ctx, ctx->pini_jev_ctx.a, ctx->pini_jev_ctx.b);
      done(r);
    }
    if ((r = next()) != nullptr) {
      jev_prepare_sub1(r, ctx->cnhthrl_jev_ctx);
      done(r);
    }
    if ((iflags & jevinitTOS) && (r = next()) != nullptr) {
      jev_ext_build(r, reservedTRELKEXTTYPE, JEV_EXT_TOS, 0);
      jev_put<uint8_t>(r, 32, (uint8_t)(ctx->args_jev_ctx.tos_jev_initargs & 0xffu));
      jev_put<uint8_t>(r, 33, 0);
      done(r);
    }
    if ((r = next()) != nullptr) {
      jev_ext_build(r, reservedTRELKEXTTYPE, ncqTRELKEXTRESERVEDTYPES, 1);
      jev_put<uint64_t>(r, 0, (uint64_t)(uintptr_t)ctx->scq_jev_ctx);
      jev_put<uint64_t>(r, 8, (uint64_t)(uintptr_t)ctx->imdcq_jev_ctx);
      done(r);
    }
  }
  *count = n;
}

/* ------------------------------------------------------------------ */
/* Peer-id options of transport initialisation                         */
/* ------------------------------------------------------------------ */

uint32_t jev_prepare_peeridopts(uint32_t trans, const trelkext *list, trelk_peeridopts *opts) {
  // Only the first matching record counts; later ones are ignored.
  const trelkext *e = list;
  while (e != nullptr &&
         !(e->version_trelkext == 1 && e->type_trelkext == reservedTRELKEXTTYPE && e->rev1_trelkext == jevextPEERID))
    e = e->next_trelkext;
  // Having no such record is not an error. opts is left as it was, so the caller must have given
  // it its defaults beforehand.
  if (e == nullptr) return 0;
  uint64_t len = jev_get<uint64_t>(e, 32);
  // The length is checked before opts is written, so a refused length leaves opts unchanged and
  // the check's own code is returned.
  uint32_t r = jev_validate_conn_data_len(trans, len);
  if (r != 0) return r;
  // Only the address is passed on, so the client's peer-id bytes must stay valid until the
  // transport has taken them.
  opts->cd_trelk_peeridopts = (const void *)(uintptr_t)jev_get<uint64_t>(e, 0);
  opts->len_trelk_peeridopts = len;
  return 0;
}

/* ------------------------------------------------------------------ */
/* Wait-port list                                                      */
/* ------------------------------------------------------------------ */

uint32_t jev_add_umode_pt(jev_ctx *ctx, jev_rqs *rqs, void *port) {
  // rqs may be NULL; the outcome then goes into this local, and the caller has just the return
  // value, 0 for success and 1 for no memory.
  jev_rqs local;
  if (rqs == nullptr) rqs = &local;
  // The list grows one entry early, so at least one NULL slot always follows the last port. With a
  // capacity of 32, a count of 30 still stores and becomes 31, while a count of 31 first grows the
  // list to 64. An empty context, with 0 and 0, gets its first 32 slots here.
  if (ctx->cwaitportcnt_jev_ctx + 1u >= ctx->waitportcnt_jev_ctx) {
    uint32_t cap = ctx->waitportcnt_jev_ctx + 32u;
    void **arr = (void **)jev_ctx_malloc(ctx, (uint64_t)cap * sizeof(void *));
    if (arr == nullptr) {
      JEV_TRACE(ctx, 255, 0, JEV_TRC_CLASS10, "Memory for wait port list not allocated\n%s", "");
      rqs->ret_jev_rqs = JEV_FAIL;
      rqs->err_jev_rqs = JEV_ERR_NOMEM;
      return 1;
    }
    memset(arr, 0, (size_t)cap * sizeof(void *));
    if (ctx->waitports_jev_ctx != nullptr) {
      // Only the used entries are copied; the rest of the new array stays NULL from the memset.
      // The old array is freed right after, so a pointer to it must not be kept across a call that
      // adds a port.
      memcpy(arr, ctx->waitports_jev_ctx, (size_t)ctx->cwaitportcnt_jev_ctx * sizeof(void *));
      jev_ctx_free(ctx, ctx->waitports_jev_ctx);
    }
    ctx->waitports_jev_ctx = arr;
    ctx->waitportcnt_jev_ctx = cap;
  }
  jev_ctx *mctx = ctx;
  JEV_ASSERT_AT(mctx, 10571, (mctx->cwaitportcnt_jev_ctx + 1) < mctx->waitportcnt_jev_ctx,
                "jev_add_umode_pt: maxcnt %d count %d\n", (int)mctx->waitportcnt_jev_ctx,
                (int)(mctx->cwaitportcnt_jev_ctx + 1));
  ctx->waitports_jev_ctx[ctx->cwaitportcnt_jev_ctx++] = port;
  rqs->ret_jev_rqs = JEV_SUCC;
  rqs->err_jev_rqs = 0;
  return 0;
}

// Removes the first entry equal to port and answers 0, or 1 when the list is missing, empty or
// lacks the port. The later entries move down one place, which keeps their order.
uint32_t jev_del_umode_pt(jev_ctx *ctx, void *port) {
  uint32_t n = ctx->cwaitportcnt_jev_ctx;
  if (ctx->waitports_jev_ctx == nullptr || n == 0) return 1;
  uint32_t i = 0;
  while (i < n && ctx->waitports_jev_ctx[i] != port) ++i;
  if (i == n) return 1;
  for (; i + 1 < n; ++i) ctx->waitports_jev_ctx[i] = ctx->waitports_jev_ctx[i + 1];
  // The vacated last slot is cleared so that the entries behind the count stay NULL, as
  // jev_add_umode_pt leaves them. The capacity does not shrink.
  ctx->waitports_jev_ctx[n - 1] = nullptr;
  ctx->cwaitportcnt_jev_ctx = n - 1;
  return 0;
}

/* ------------------------------------------------------------------ */
/* Send port                                                           */
/* ------------------------------------------------------------------ */

/* The write-space callback (ops/jev_ops.h) as the transport calls it. */
static uint32_t jev_wscb_tramp(uint64_t port, uint64_t arg, void *cookie) {
  // The cookie is the address of icookie_jev_ctx that jev_create_send_port hands to trelk_pcreate,
  // hence the cast.
  return jev_trelk_wscb(port, arg, (jev_icookie *)cookie);
}

/* Memory of a send-port buffer (a transport size of 0 still gets a block). */
static void *jev_sp_alloc(jev_ctx *ctx, uint64_t size) { return jev_ctx_malloc(ctx, size ? size : 8u); }

// Creates the port for *trans and stores it in the context's per-transport slots. *trans may come
// back changed, because the transport has the last word on what it chose. On each failure the
// three buffers are freed, a port already created is deleted, and rqs holds the return code and
// the error. The caller's chain ends up behind the records built here.
uint32_t jev_create_send_port(jev_ctx *ctx, jev_rqs *rqs, uint32_t *trans, uint32_t facil, trelkext *chain) {
  if (!jev_trans_known(*trans)) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "NEW SEND PORT: unknown transport %d\n", (int)*trans);
    rqs->ret_jev_rqs = JEV_FAIL;
    rqs->err_jev_rqs = JEV_ERR_INVAL;
    return JEV_FAIL;
  }
  void *port = jev_sp_alloc(ctx, ctx->lptsz_jev_ctx);
  // Each buffer is requested only if the one before was obtained, so a NULL md stands for a
  // failure of any of the three. Lack of memory at this point answers JEV_RETRY, not JEV_FAIL.
  void *pid = port != nullptr ? jev_sp_alloc(ctx, ctx->lpidsz_jev_ctx) : nullptr;
  void *md = pid != nullptr ? jev_sp_alloc(ctx, ctx->lmdsz_jev_ctx) : nullptr;
  if (md == nullptr) {
    if (pid != nullptr) jev_ctx_free(ctx, pid);
    if (port != nullptr) jev_ctx_free(ctx, port);
    rqs->ret_jev_rqs = JEV_RETRY;
    rqs->err_jev_rqs = JEV_ERR_NOMEM;
    return JEV_RETRY;
  }
  memset(port, 0, ctx->lptsz_jev_ctx);
  memset(pid, 0, ctx->lpidsz_jev_ctx);
  memset(md, 0, ctx->lmdsz_jev_ctx);
  auto release = [&]() {
    jev_ctx_free(ctx, md);
    jev_ctx_free(ctx, pid);
    jev_ctx_free(ctx, port);
  };

  // These records live on this stack frame, so the chain at head may be used by trelk_pcreate
  // during the call but not kept beyond it.
  trelkext recs[16];
  uint32_t count = 16;
  trelkext *head = chain;
  jev_prep_trelkext(ctx, trans, jevptflgSEND, recs, &count, &head, md);

  uint32_t ltrans = jevtrans2trelk(*trans);
  JEV_TRACE(ctx, 4, 0x22100018, JEV_TRC_CLASS9, "NEW SEND PORT, MTRANS %d LTRANS %d\n", (int)*trans, (int)ltrans);
  trelk_wscb_fn wscb = nullptr;
  // The mask 0x146 has bits 1, 2, 6 and 8 set: these transports get the callback even if the
  // client supplied none. The test against 64 comes first because shifting a 64-bit value by 64 or
  // more is undefined.
  if (ctx->wscb_jev_ctx != nullptr || (ltrans < 64 && ((1ull << ltrans) & 0x146u))) wscb = jev_wscb_tramp;

  if (!jev_lctx_ok(ctx->lctx_jev_ctx)) {
    release();
    rqs->ret_jev_rqs = JEV_FAIL;
    rqs->err_jev_rqs = JEV_ERR_INVAL;
    return JEV_FAIL;
  }
  lrqs l = {0, 0};
  jev_clear_lerr(ctx);
  uint32_t st = ctx->lctx_jev_ctx->trelk_pcreate(
      ctx->lerr_jev_ctx, &l, ctx->lctx_jev_ctx, port, pid, ctx->ip_jev_ctx, wscb, nullptr, &ctx->icookie_jev_ctx,
      ltrans, facil, ctx->maxsz_jev_ctx, ctx->maxwrtspc_jev_ctx, ctx->maxmno_jev_ctx, ctx->maximdmno_jev_ctx, 0, head);
  if (st != TRELK_DONE) {
    uint32_t ret = trelk2msqret(st);
    /* A port that does not exist is never reported as created. */
    if (ret == JEV_SUCC || ret == JEV_INPROGRESS) ret = JEV_FAIL;
    rqs->ret_jev_rqs = ret;
    rqs->err_jev_rqs = jev_lerr2merr(ctx, l.err);
    release();
    return ret;
  }

  // Asks the transport which transport the new port really uses; the attribute record names the
  // port by address. Without a query function answer stays 0, and the check below then judges
  // transport id 0.
  trelkext attr;
  jev_ext_build(&attr, JEV_EXT_PORTATTR_CLASS, 0, 1);
  jev_put<uint64_t>(&attr, 0, (uint64_t)(uintptr_t)port);
  uint64_t answer = 0;
  jev_clear_lerr(ctx);
  if (ctx->lextvec_jev_ctx.trelk_qry != nullptr)
    ctx->lextvec_jev_ctx.trelk_qry(ctx->lerr_jev_ctx, ctx->lctx_jev_ctx, 9, TRELK_QRY_PORTTRANS, &answer, &attr);
  /* A transport id without a jev id leaves no usable port. */
  if (answer > 0xffffffffu || !jev_ltrans_known((uint32_t)answer)) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "NEW SEND PORT: transport answered unknown transport %llu\n",
              (unsigned long long)answer);
    // The port exists by now, so it has to be deleted at the transport before release() frees the
    // memory it lives in. A separate lrqs is used because the outcome of this deletion is not what
    // the caller is told.
    lrqs dl = {0, 0};
    jev_clear_lerr(ctx);
    ctx->lctx_jev_ctx->trelk_pdel(ctx->lerr_jev_ctx, &dl, ctx->lctx_jev_ctx, port, nullptr);
    release();
    rqs->ret_jev_rqs = JEV_FAIL;
    rqs->err_jev_rqs = JEV_ERR_TRANSINIT;
    return JEV_FAIL;
  }
  uint32_t ans = (uint32_t)answer;
  JEV_TRACE(ctx, 4, 0x22100018, JEV_TRC_CLASS9, "trelkTrans:%d jevTrans:%d for send port trans:%d; mtrans:%d\n",
            (int)ans, (int)jevlwtrans2jev(ans), (int)ltrans, (int)*trans);
  // A requested id from 7 to 12 is kept when the transport answers 1 or 8; in other cases *trans
  // becomes the id mapped from the answer. So 9 answered by 1 stays 9, but 9 answered by 2 becomes
  // jevlwtrans2jev(2).
  if (!(*trans >= 7 && *trans <= 12 && (ans == 1 || ans == 8))) {
    JEV_TRACE(ctx, 3, 0x22100018, JEV_TRC_CLASS9, "trelkTrans:%d jevTrans:%d re-selected for send port\n", (int)ans,
              (int)jevlwtrans2jev(ans));
    *trans = jevlwtrans2jev(ans);
  }

  // The slots are indexed by the id as it stands after the re-selection, so a later
  // jev_delete_send_port must be given the value returned through trans and not the one first
  // asked for.
  uint32_t t = *trans;
  ctx->lpts_jev_ctx[t] = port;
  ctx->lpids_jev_ctx[t] = pid;
  ctx->lmds_jev_ctx[t] = md;

  // A port that reports user mode must also be on the wait-port list. If it cannot be added, the
  // creation is undone and the three slots are reset, so that a later delete does not meet freed
  // pointers.
  if (ctx->lctx_jev_ctx->trelk_port_umode(ctx->lctx_jev_ctx, port) != 0 && jev_add_umode_pt(ctx, rqs, port) != 0) {
    lrqs dl = {0, 0};
    jev_clear_lerr(ctx);
    ctx->lctx_jev_ctx->trelk_pdel(ctx->lerr_jev_ctx, &dl, ctx->lctx_jev_ctx, port, nullptr);
    release();
    ctx->lpts_jev_ctx[t] = nullptr;
    ctx->lpids_jev_ctx[t] = nullptr;
    ctx->lmds_jev_ctx[t] = nullptr;
    rqs->ret_jev_rqs = JEV_FAIL;
    rqs->err_jev_rqs = JEV_ERR_NOMEM;
    return JEV_FAIL;
  }
  rqs->ret_jev_rqs = JEV_SUCC;
  rqs->err_jev_rqs = 0;
  return 0;
}

// Each buffer is handled on its own and its slot cleared after the free, so a transport without a
// port, or a second call, does nothing. flags bit 0 adds a delete option record; otherwise the
// transport gets NULL options.
void jev_delete_send_port(jev_ctx *ctx, uint32_t trans, uint32_t flags) {
  if (trans >= JEV_NTRANS) return;
  void *port = ctx->lpts_jev_ctx[trans];
  void *pid = ctx->lpids_jev_ctx[trans];
  void *md = ctx->lmds_jev_ctx[trans];
  if (port != nullptr) {
    // Without a usable transport context the calls into the transport are skipped, but the memory
    // is still given back.
    if (jev_lctx_ok(ctx->lctx_jev_ctx)) {
      // The port is queried and taken off the wait-port list while it still exists, before
      // trelk_pdel.
      if (ctx->lctx_jev_ctx->trelk_port_umode(ctx->lctx_jev_ctx, port) != 0) {
        uint32_t ret = jev_del_umode_pt(ctx, port);
        JEV_ASSERT_AT(ctx, 3444, JEV_SUCC == ret, "jev_del_umode_pt: Port: %p Error: %d", port, (int)ret);
      }
      trelkext opt;
      trelkext *opts = nullptr;
      if (flags & 0x1u) {
        jev_ext_build(&opt, JEV_EXT_DELOPT_CLASS, 0, 1);
        opts = &opt;
      }
      lrqs l = {0, 0};
      jev_clear_lerr(ctx);
      ctx->lctx_jev_ctx->trelk_pdel(ctx->lerr_jev_ctx, &l, ctx->lctx_jev_ctx, port, opts);
    }
    jev_ctx_free(ctx, port);
    ctx->lpts_jev_ctx[trans] = nullptr;
  }
  if (pid != nullptr) {
    jev_ctx_free(ctx, pid);
    ctx->lpids_jev_ctx[trans] = nullptr;
  }
  if (md != nullptr) {
    jev_ctx_free(ctx, md);
    ctx->lmds_jev_ctx[trans] = nullptr;
  }
}

// Despite the plural, this deletes just the port stored under mtrans_jev_ctx, so that field must
// hold the id jev_create_send_port settled on.
void jev_delete_send_ports(jev_ctx *ctx, uint32_t flags) { jev_delete_send_port(ctx, ctx->mtrans_jev_ctx, flags); }
