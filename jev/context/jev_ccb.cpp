/* Client callbacks: the effective and untouched copies, the defaults, the
 * allocation helpers used before a context exists, and the adapters through
 * which the transport allocates memory and asks for memory attributes. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "context/jev_context_int.h"

/* ------------------------------------------------------------------ */
/* Defaults                                                            */
/* ------------------------------------------------------------------ */

static FILE *jev_cb_stream(void *ctx) {
  // The callback context is a jev_ctx only when the default callback was installed together with
  // its own context pointer, which jev_setup_callbacks takes care of. A null context or one
  // without a stream falls back to stdout.
  jev_ctx *mctx = (jev_ctx *)ctx;
  return (mctx != nullptr && mctx->stream_jev_ctx != nullptr) ? mctx->stream_jev_ctx : stdout;
}

// Returns what vfprintf returns: the number of characters written, or a negative value on an
// output error.
int jev_trace_cb(void *ctx, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vfprintf(jev_cb_stream(ctx), format, ap);
  va_end(ap);
  return r;
}

// Writes to the same stream as jev_trace_cb, so alert and trace lines appear in one output in call
// order.
int jev_alert_cb(void *ctx, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vfprintf(jev_cb_stream(ctx), format, ap);
  va_end(ap);
  return r;
}

// Ignores its arguments and returns 0; it gives the effective record a callable pointer when the
// client supplies none.
int jev_error_cb(void *ctx, ...) {
  (void)ctx;
  return 0;
}

int jev_signal_cb(void *ctx) {
  (void)ctx;
  return 0;
}

// Serves private memory from the context's own memory context, so it depends on a transport
// context being in place. Returns NULL while memctx_jev_ctx is not set, and a request for another
// memory type ends the process.
void *jev_malloc_cb(void *ctx, uint32_t typ, uint64_t size) {
  jev_ctx *mctx = (jev_ctx *)ctx;
  JEV_ASSERT(mctx, mctx->lctx_jev_ctx, "Malloc: No TRELK context");
  JEV_ASSERT(mctx, typ == jevmemtypPRIVATE, "Internal Malloc is not shared\n");
  if (mctx->memctx_jev_ctx == nullptr) return nullptr;
  return horvu_malloc_desc(mctx->memctx_jev_ctx, 0, size, 0);
}

int jev_free_cb(void *ctx, uint32_t typ, void *p) {
  jev_ctx *mctx = (jev_ctx *)ctx;
  JEV_ASSERT(mctx, mctx->lctx_jev_ctx, "Free: No TRELK context");
  // The condition is the constant 0, so a shared block never gets past this line.
  if (typ == jevmemtypSHARED) JEV_ASSERT(mctx, 0, "jev_free_cb: Attempting to free shared memory\n");
  if (p == nullptr || mctx->memctx_jev_ctx == nullptr) return 0;
  // The delete call takes the address of a pointer, so it is given a local copy and the caller's
  // own pointer stays as it was.
  void *local = p;
  horvu_mem_delete(mctx->memctx_jev_ctx, &local, 0);
  return 0;
}

int jev_log_cb(jev_ctx *ctx, uint64_t ignored, const char *format, ...) {
  (void)ignored;
  if (ctx == nullptr || ctx->cb_jev_ctx.trace_jev_ccb == nullptr) return 0;
  // A message longer than 2047 characters is cut off here, with the terminating zero kept.
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  // The finished text goes through "%s", so a percent sign that came from an argument is not read
  // as a format again.
  return ctx->cb_jev_ctx.trace_jev_ccb(ctx->cb_jev_ctx.tracectx_jev_ccb, "%s", buf);
}

/* ------------------------------------------------------------------ */
/* Copies of the record                                                */
/* ------------------------------------------------------------------ */

int jev_setup_callbacks(jev_ctx *ctx, const jev_ccb *ccb) {
  // Returns 1 when the callbacks are in place and 0 when the record is refused. The refusal comes
  // before the first write, so a refused record leaves the context unchanged.
  jev_ccb *cb = &ctx->cb_jev_ctx;
  if (ccb == nullptr) {
    memset(cb, 0, sizeof(*cb));
    memset(&ctx->ucb_jev_ctx, 0, sizeof(ctx->ucb_jev_ctx));
    cb->trace_jev_ccb = jev_trace_cb;
    cb->tracectx_jev_ccb = ctx;
    cb->alert_jev_ccb = jev_alert_cb;
    cb->alertctx_jev_ccb = ctx;
    cb->error_jev_ccb = jev_error_cb;
    cb->errorctx_jev_ccb = ctx;
    cb->malloc_jev_ccb = jev_malloc_cb;
    cb->mallocctx_jev_ccb = ctx;
    cb->free_jev_ccb = jev_free_cb;
    cb->freectx_jev_ccb = ctx;
    cb->signal_jev_ccb = jev_signal_cb;
    cb->signalctx_jev_ccb = ctx;
    ctx->tracef_jev_ctx = 2;
    ctx->tracel_jev_ctx = 0;
    return 1;
  }
  /* Memory from one side of the pair must never go back through the other
   * side's default: a record with only one of the two is refused. */
  if ((ccb->malloc_jev_ccb == nullptr) != (ccb->free_jev_ccb == nullptr)) return 0;
  ctx->tracef_jev_ctx = ccb->tracef_jev_ccb;
  ctx->tracel_jev_ctx = ccb->tracel_jev_ccb;
  *cb = *ccb;
  // The copy is taken before the defaults are filled in, so it still shows NULL for each callback
  // the caller left out.
  ctx->ucb_jev_ctx = *ccb;
  if (ccb->trace_jev_ccb == nullptr) {
    cb->trace_jev_ccb = jev_trace_cb;
    // The context pointer is replaced along with the function: the default casts it to jev_ctx, so
    // a client's own pointer must not be left beside it.
    cb->tracectx_jev_ccb = ctx;
  }
  if (ccb->alert_jev_ccb == nullptr) {
    cb->alert_jev_ccb = jev_alert_cb;
    cb->alertctx_jev_ccb = ctx;
  }
  if (ccb->error_jev_ccb == nullptr) {
    cb->error_jev_ccb = jev_error_cb;
    cb->errorctx_jev_ccb = ctx;
  }
  // One test covers both functions, because a record with only one of the pair was refused above.
  if (ccb->malloc_jev_ccb == nullptr) {
    cb->malloc_jev_ccb = jev_malloc_cb;
    cb->mallocctx_jev_ccb = ctx;
    cb->free_jev_ccb = jev_free_cb;
    cb->freectx_jev_ccb = ctx;
  }
  if (ccb->signal_jev_ccb == nullptr) {
    cb->signal_jev_ccb = jev_signal_cb;
    cb->signalctx_jev_ccb = ctx;
  }
  return 1;
}

/* ------------------------------------------------------------------ */
/* Allocation before and with a context                                */
/* ------------------------------------------------------------------ */

void *jev_bootstrap_malloc(const jev_ccb *ccb, uint64_t size) {
  // Without a client allocator the block comes from the C library, since the default allocator
  // needs a context that does not exist yet.
  if (ccb != nullptr && ccb->malloc_jev_ccb != nullptr)
    return ccb->malloc_jev_ccb(ccb->mallocctx_jev_ccb, jevmemtypPRIVATE, size);
  return malloc(size);
}

void jev_bootstrap_free(const jev_ccb *ccb, void *p) {
  // The last test recognises an effective record whose allocator was defaulted. A block obtained
  // earlier through the caller's record, with no allocator in it, came from malloc and so has to
  // go to free, not to jev_free_cb.
  if (ccb != nullptr && ccb->free_jev_ccb != nullptr && ccb->malloc_jev_ccb != jev_malloc_cb) {
    ccb->free_jev_ccb(ccb->freectx_jev_ccb, jevmemtypPRIVATE, p);
    return;
  }
  free(p);
}

// Calls the effective record without a null test, so jev_setup_callbacks must have succeeded on
// this context first.
void *jev_ctx_malloc(jev_ctx *ctx, uint64_t size) {
  return ctx->cb_jev_ctx.malloc_jev_ccb(ctx->cb_jev_ctx.mallocctx_jev_ccb, jevmemtypPRIVATE, size);
}

void jev_ctx_free(jev_ctx *ctx, void *p) {
  ctx->cb_jev_ctx.free_jev_ccb(ctx->cb_jev_ctx.freectx_jev_ccb, jevmemtypPRIVATE, p);
}

/* ------------------------------------------------------------------ */
/* Transport adapters                                                  */
/* ------------------------------------------------------------------ */

/* The transport's memory type: bits 8 to 15 are 0x01 private, 0x02 shared. */
static int jev_ttype2jev(uint32_t ttype, uint32_t *jtype) {
  // Bits outside this byte are ignored: 0x10000200 shifted right by 8 is 0x100002, whose low byte
  // 0x02 means shared. An unknown value returns 0 and leaves *jtype unwritten.
  switch ((ttype >> 8) & 0xffu) {
    case 0x01: *jtype = jevmemtypPRIVATE; return 1;
    case 0x02: *jtype = jevmemtypSHARED; return 1;
    default: return 0;
  }
}

void *jev_trelk_malloc_cb(void *x, jev_ctx *ctx, uint32_t ttype, uint64_t size, void *y, void **out) {
  (void)x;
  (void)y;
  jev_ctx *mctx = ctx;
  if (mctx == nullptr || mctx->cb_jev_ctx.malloc_jev_ccb == nullptr)
    JEV_ASSERT(mctx, 0, "jev_trelk_malloc_cb: No client CB provided\n");
  uint32_t typ = 0;
  // The conversion that fills typ takes place inside the assertion, so this line cannot be dropped
  // as a mere check. On failure the condition is evaluated twice, which does no harm because the
  // conversion has no side effects then.
  JEV_ASSERT(mctx, jev_ttype2jev(ttype, &typ), "jev_trelk_malloc_cb: invalid memtype (%d)\n", (int)ttype);
  void *p = mctx->cb_jev_ctx.malloc_jev_ccb(mctx->cb_jev_ctx.mallocctx_jev_ccb, typ, size);
  // *out is read before it is written, so a caller that passes out must have initialised it; a
  // null *out stays null.
  if (p != nullptr && out != nullptr && *out != nullptr) *out = p;
  return p;
}

int jev_trelk_free_cb(void *x, jev_ctx *ctx, uint32_t ttype, void *p) {
  (void)x;
  jev_ctx *mctx = ctx;
  if (mctx == nullptr || mctx->cb_jev_ctx.free_jev_ccb == nullptr)
    JEV_ASSERT(mctx, 0, "jev_trelk_free_cb: No client CB provided\n");
  uint32_t typ = 0;
  JEV_ASSERT(mctx, jev_ttype2jev(ttype, &typ), "jev_trelk_free_cb: invalid memtype (%d)\n", (int)ttype);
  return mctx->cb_jev_ctx.free_jev_ccb(mctx->cb_jev_ctx.freectx_jev_ccb, typ, p);
}

/* trelk_memattr is read and written by its offsets: flags at 0, value at 8,
 * memory type at 16, transport key (64 bytes) at 24. */
#define JEV_TMA_FLAGS 0
#define JEV_TMA_VALUE 8
#define JEV_TMA_TYPE 16
#define JEV_TMA_KEY 24
#define JEV_TMA_KEYLEN 64

// Converts flags, value and type but not the key, which jev_trelk_attrib_cb handles itself.
void jev_trelk2jevmemattr(jev_ctx *ctx, const trelk_memattr *t, jev_memattr *j) {
  const unsigned char *tb = (const unsigned char *)t;
  uint64_t tflags, value;
  uint32_t ttype;
  memcpy(&tflags, tb + JEV_TMA_FLAGS, 8);
  memcpy(&value, tb + JEV_TMA_VALUE, 8);
  memcpy(&ttype, tb + JEV_TMA_TYPE, 4);
  // Only the low five flag bits pass: 0x25 becomes 0x05, and the dropped 0x20 is reported by the
  // trace line.
  j->flags_jev_memattr = tflags & 0x1fu;
  if (tflags & ~(uint64_t)0x1fu)
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "jev_trelk2jevmemattr: Unsupported trelkflag 0x%llx, jevflag 0x%llx\n",
              (unsigned long long)tflags, (unsigned long long)j->flags_jev_memattr);
  j->value_jev_memattr = value;
  switch ((ttype >> 8) & 0xffu) {
    case 0x02: j->type_jev_memattr = jevmemtypSHARED; break;
    case 0x01: j->type_jev_memattr = jevmemtypPRIVATE; break;
    // An unknown type leaves the field as the caller set it, hence the zeroed record in
    // jev_trelk_attrib_cb.
    default: break;
  }
}

// Writes flags and value back unmasked. A type that is neither private nor shared leaves the
// transport's type word untouched, and the key is not copied here.
void jev_jev2trelkmemattr(const jev_memattr *j, trelk_memattr *t) {
  unsigned char *tb = (unsigned char *)t;
  memcpy(tb + JEV_TMA_FLAGS, &j->flags_jev_memattr, 8);
  memcpy(tb + JEV_TMA_VALUE, &j->value_jev_memattr, 8);
  uint32_t ttype;
  if (j->type_jev_memattr == jevmemtypPRIVATE) {
    ttype = 0x100u;
    memcpy(tb + JEV_TMA_TYPE, &ttype, 4);
  } else if (j->type_jev_memattr == jevmemtypSHARED) {
    ttype = 0x10000200u;
    memcpy(tb + JEV_TMA_TYPE, &ttype, 4);
  }
}

uint32_t jev_trelk_attrib_cb(void *x, jev_ctx *ctx, uint64_t a, uint64_t b, trelk_memattr *t) {
  (void)x;
  if (ctx == nullptr || ctx->attrcb_jev_ctx.fn == nullptr) return 0xffffffffu;
  jev_memattr j;
  memset(&j, 0, sizeof(j));
  jev_trelk2jevmemattr(ctx, t, &j);
  unsigned char *tb = (unsigned char *)t;
  /* The key's transport part holds lkeysz_jev_ctx bytes. */
  size_t klen = ctx->lkeysz_jev_ctx < JEV_TMA_KEYLEN ? (size_t)ctx->lkeysz_jev_ctx : JEV_TMA_KEYLEN;
  // Flag 0x10 passes the transport's key in to the callback and flag 0x4 passes the callback's key
  // out; either one needs a key record. If its allocation fails, the callback still runs, with a
  // null key.
  if (j.flags_jev_memattr & (0x4u | 0x10u)) {
    j.key_jev_memattr = jev_alloc_key(ctx, 0);
    if (j.key_jev_memattr != nullptr && (j.flags_jev_memattr & 0x10u))
      memcpy(j.key_jev_memattr->tkey_jev_key, tb + JEV_TMA_KEY, klen);
  }
  // Remembered before the call because the callback may replace the pointer in the record.
  jev_key *key = j.key_jev_memattr;
  uint32_t rc = ctx->attrcb_jev_ctx.fn(ctx, ctx->attrcb_jev_ctx.ctx, a, b, &j);
  // Runs whatever rc is, so the callback's flags, value and type reach the transport even on
  // failure.
  jev_jev2trelkmemattr(&j, t);
  // These are the flags as the callback left them. The key is copied out only on success, and from
  // whichever key the record now points to, so the copy has to precede the release below.
  if (j.flags_jev_memattr & (0x4u | 0x10u)) {
    if (rc == 0 && (j.flags_jev_memattr & 0x4u) && j.key_jev_memattr != nullptr)
      memcpy(tb + JEV_TMA_KEY, j.key_jev_memattr->tkey_jev_key, klen);
  }
  /* The key allocated here is ours to free, whatever the callback did with
   * the record's key pointer or flags. */
  if (key != nullptr) jev_free_key(ctx, key);
  return rc;
}
