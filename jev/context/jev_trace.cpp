/* The trace sink, the assertion path, the core-services call helpers and
 * the trace control block handed to the transport. */
#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "context/jev_context_int.h"

/* ------------------------------------------------------------------ */
/* Levels                                                              */
/* ------------------------------------------------------------------ */

uint32_t horvu_trc_convert_level(uint32_t level) {
  // Levels 255 and 256 both become 255, and 257 to 261 become 1 to 5. Anything else passes
  // unchanged, so the small levels used by some trace calls, such as 3 and 4, keep their value.
  switch (level) {
    case 255:
    case 256: return 255;
    case 257: return 1;
    case 258: return 2;
    case 259: return 3;
    case 260: return 4;
    case 261: return 5;
    default: return level;
  }
}

// Expects the level before horvu_trc_convert_level: a converted 1 would give "-" where 257 gives
// "E".
const char *horvu_trc_prefix_str(uint32_t level) {
  switch (level) {
    case 256: return "C";
    case 257: return "E";
    case 258: return "W";
    case 259: return "I";
    case 260: return "D";
    case 261: return "T";
    default: return "-";
  }
}

// Never answers NULL, so the result can be handed straight to a "%s" argument.
const char *horvu_trc_get_entrypt(const horvu_trc *trc) {
  if (trc == nullptr) return "";
  const char *s = trc->ops->entrypt(const_cast<horvu_trc *>(trc));
  return s != nullptr ? s : "";
}

// Passes level on as given, whereas jev_trace_write converts it before calling the same log
// operation; callers here have to supply the converted form themselves.
void horvu_trc_log_to_cb(const horvu_trc *trc, uint32_t comp, uint32_t msgid, uint32_t level, uint64_t a1, uint64_t a2,
                         const char *fmt, ...) {
  if (trc == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  trc->ops->log(const_cast<horvu_trc *>(trc), comp, msgid, level, a1, a2, fmt, ap);
  va_end(ap);
}

// Levels 1 to 3 move up by one and the rest stay, so 3 and 4 both end as 4. A 0 stays 0, which
// jev_traceflags_2_dwex_horvu_comp relies on to recognise that no level was given.
uint32_t jev_tracel_2_horvu_trc_lvl(uint32_t level) {
  switch (level) {
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    default: return level;
  }
}

/* ------------------------------------------------------------------ */
/* The trace macro's two halves                                        */
/* ------------------------------------------------------------------ */

static uint64_t jev_trc_a1(uint32_t cls) { return (uint64_t)cls << 48; }

// The class sits from bit 48 upwards, and bit 0x4 marks levels 255 and 256. Class 1 at level 256
// gives 0x0001000000002084. jev_trc_mode1 tests that 0x4 bit to decide whether a line is written
// at all.
static uint64_t jev_trc_a2(uint32_t cls, uint32_t level) {
  uint64_t a = ((uint64_t)cls << 48) | 0x2080u;
  if (level == 255 || level == 256) a |= 0x4u;
  return a;
}

/* The per-thread entry of the calling thread, or NULL. */
static horvu_trc_thread *jev_trc_entry(const horvu_trc *trc) {
  if (trc->threads == nullptr) return nullptr;
  // Only with thread_flags bit 0 set does each thread have its own entry; otherwise all threads
  // share entry 0. An index outside the table counts as having no entry.
  uint32_t t = (trc->thread_flags & 0x1u) ? __horvu_thid : 0u;
  if (t >= HORVU_MAX_THREADS) return nullptr;
  return trc->threads[t];
}

// A coarse test that looks at the sink and not at the level: 1 means a line might be written. In
// trace mode jev_trc_mode1 can still drop it by its attributes or its filter.
int jev_trace_enabled(const jev_ctx *ctx, uint32_t level) {
  (void)level;
  const horvu_trc *trc = ctx->trc_jev_ctx;
  if (trc == nullptr) return 0;
  switch (trc->mode) {
    case HORVU_TRC_MODE_STDOUT:
    case HORVU_TRC_MODE_LOGCB: return 1;
    case HORVU_TRC_MODE_TRACE: {
      if (!(trc->enabled & 0x1u)) return 0;
      const horvu_trc_thread *e = jev_trc_entry(trc);
      if (e == nullptr) return 0;
      // A thread entry that is switched off still counts when its flag 0x4 is set.
      if (e->on == 0 && !(e->flags & 0x4u)) return 0;
      return 1;
    }
    default: return 0;
  }
}

#define JEV_TRC_MAXARGS 16

/* Turns the arguments of a printf format into (type code, value) pairs;
 * answers the number of arguments. */
static uint32_t jev_trc_typed_args(const char *fmt, va_list ap, uint64_t codes[], uint64_t vals[]) {
  // The arguments must be taken in exactly the order and width the format states, since one wrong
  // va_arg shifts all that follow. "%-*.*s", for example, yields three pairs: two I32 for width
  // and precision, then the STR. "%%" takes no argument.
  uint32_t n = 0;
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && strchr("-+ #0", *p) != nullptr) ++p;
    /* A width or precision given as "*" is an int argument of its own. */
    auto star = [&]() {
      if (*p != '*') return;
      ++p;
      if (n >= JEV_TRC_MAXARGS) return;
      codes[n] = HORVU_TRC_ARG_I32;
      vals[n] = (uint64_t)(uint32_t)va_arg(ap, int);
      ++n;
    };
    star();
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      star();
      while (*p >= '0' && *p <= '9') ++p;
    }
    int longs = 0;
    // The test for the terminator is needed because strchr also finds the '\0' of its own string,
    // which would carry p past the end of the format.
    while (*p != '\0' && strchr("hlLqjzt", *p) != nullptr) {
      // h is not counted, because char and short arguments arrive promoted to int. Any other
      // modifier selects the 64-bit read, which presumes that long, size_t and the like are as
      // wide as long long.
      if (*p == 'l' || *p == 'L' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 't') ++longs;
      ++p;
    }
    if (*p == '\0') break;
    if (n >= JEV_TRC_MAXARGS) break;
    switch (*p) {
      case 'c':
        codes[n] = HORVU_TRC_ARG_CHAR;
        vals[n] = (uint64_t)(unsigned char)va_arg(ap, int);
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (longs > 0) {
          codes[n] = HORVU_TRC_ARG_I64;
          vals[n] = (uint64_t)va_arg(ap, long long);
        } else {
          codes[n] = HORVU_TRC_ARG_I32;
          // Going through uint32_t keeps the upper half zero: -1 is stored as 0xffffffff, not
          // sign-extended to 64 bits.
          vals[n] = (uint64_t)(uint32_t)va_arg(ap, int);
        }
        break;
      case 'p':
        codes[n] = HORVU_TRC_ARG_PTR;
        vals[n] = (uint64_t)(uintptr_t)va_arg(ap, void *);
        break;
      case 's':
        codes[n] = HORVU_TRC_ARG_STR;
        // Only the string's address is recorded, so the text must still be there when the write
        // function formats it.
        vals[n] = (uint64_t)(uintptr_t)va_arg(ap, const char *);
        break;
      default:
        /* not used by the library's formats */
        codes[n] = HORVU_TRC_ARG_I64;
        vals[n] = (uint64_t)va_arg(ap, long long);
        break;
    }
    ++n;
  }
  return n;
}

static void jev_trc_mode1(const horvu_trc *trc, uint32_t comp, const char *func, int line, uint32_t level,
                          uint32_t msgid, uint32_t cls, const char *fmt, va_list ap) {
  uint32_t lvl = horvu_trc_convert_level(level);
  horvu_trc_thread *e = jev_trc_entry(trc);
  if (e == nullptr) return;
  uint64_t a2 = jev_trc_a2(cls, level);
  // attr starts as the plain attribute word and is replaced by the result of adjust only if the
  // thread's event has all four bits set, event_check answers non-zero and adjust exists.
  uint64_t attr = a2;
  uint64_t cookie = 0;
  const horvu_trc_event *d = e->event;
  if (d != nullptr && (d->bits0 & 0x4u) && (d->bits8 & 0x1u) && (d->bits16 & 0x1u) && (d->bits24 & 0x1u) &&
      trc->event_check != nullptr &&
      trc->event_check(e, const_cast<horvu_trc_event *>(d), 0x1160001u, comp, &cookie, func, "jev.c", (uint32_t)line,
                       0) != 0 &&
      trc->adjust != nullptr) {
    attr = trc->adjust(e, comp, lvl, a2, cookie);
  }
  // Of the bits in 0x6, the plain word carries at most 0x4, for levels 255 and 256. A line at
  // level 4, with just 0x2080 in its low bits, is therefore dropped unless adjust added one of
  // them.
  if (!(attr & 0x6u)) return;
  // Bit 62 asks for a second opinion: the line goes on only if a filter exists and agrees.
  if ((attr >> 62) & 1u) {
    if (trc->filter == nullptr || trc->filter(e, 0, comp, msgid, lvl, attr, 1, func, "jev.c", (uint32_t)line) == 0)
      return;
  }
  if (trc->write == nullptr) return;
  char g[1024];
  int gl = snprintf(g, sizeof(g), "jev.c:%d%c{%%s}:%%s %s", line, 1, fmt);
  if (gl < 0) return;
  uint64_t codes[JEV_TRC_MAXARGS] = {0};
  uint64_t vals[JEV_TRC_MAXARGS] = {0};
  uint32_t n = jev_trc_typed_args(fmt, ap, codes, vals);
  const char *letter = horvu_trc_prefix_str(level);
  const char *ep = horvu_trc_get_entrypt(trc);
  // All 16 pairs are passed whatever the format used, unused ones as zeros; the count n + 2 says
  // how many are real, the 2 being the level letter and the entry point.
  trc->write(e, comp, msgid, attr, func, 1, g, n + 2, (uint64_t)HORVU_TRC_ARG_STR, letter, (uint64_t)HORVU_TRC_ARG_STR,
             ep, codes[0], vals[0], codes[1], vals[1], codes[2], vals[2], codes[3], vals[3], codes[4], vals[4],
             codes[5], vals[5], codes[6], vals[6], codes[7], vals[7], codes[8], vals[8], codes[9], vals[9], codes[10],
             vals[10], codes[11], vals[11], codes[12], vals[12], codes[13], vals[13], codes[14], vals[14], codes[15],
             vals[15]);
}

void jev_trace_write(const jev_ctx *ctx, uint32_t comp, const char *func, int line, uint32_t level, uint32_t msgid,
                     uint32_t cls, const char *fmt, ...) {
  const horvu_trc *trc = ctx->trc_jev_ctx;
  if (trc == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  // Exactly one branch consumes ap. The trace branch receives the unconverted level because it
  // still needs it for the prefix letter.
  switch (trc->mode) {
    case HORVU_TRC_MODE_LOGCB:
      trc->ops->log(const_cast<horvu_trc *>(trc), comp, msgid, horvu_trc_convert_level(level), jev_trc_a1(cls),
                    jev_trc_a2(cls, level), fmt, ap);
      break;
    case HORVU_TRC_MODE_STDOUT: vprintf(fmt, ap); break;
    case HORVU_TRC_MODE_TRACE: jev_trc_mode1(trc, comp, func, line, level, msgid, cls, fmt, ap); break;
    default: break;
  }
  va_end(ap);
}

/* ------------------------------------------------------------------ */
/* Assertions                                                          */
/* ------------------------------------------------------------------ */

void jev_assert_report(const jev_ctx *ctx, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (ctx != nullptr && ctx->cb_jev_ctx.trace_jev_ccb != nullptr) {
    /* The client's trace callback is variadic: hand it the formatted text. */
    char buf[2048];
    // Text beyond 2047 characters is cut. The result is passed through "%s" so that percent signs
    // in it are not taken as conversions again.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    ctx->cb_jev_ctx.trace_jev_ccb(ctx->cb_jev_ctx.tracectx_jev_ccb, "%s", buf);
  } else {
    vfprintf(stderr, fmt, ap);
  }
  va_end(ap);
}

// <assert.h> leaves __assert_fail undeclared under NDEBUG; the assertion
// path needs it in every build. The GNU attribute, not [[noreturn]]: without
// NDEBUG this repeats glibc's declaration, and clang takes [[noreturn]] only
// on a first declaration.
extern "C" __attribute__((noreturn)) void __assert_fail(const char *, const char *, unsigned int,
                                                        const char *) noexcept;

[[noreturn]] void jev_assert_fail(const jev_ctx *ctx, const char *expr, int line, const char *func) {
  // Ending through abort need not flush stdio, so trace lines that vprintf left in the buffer
  // could be lost without this.
  fflush(stdout);
  if (ctx != nullptr && ctx->horvu_jev_ctx != nullptr) {
    const horvu_ctx *h = ctx->horvu_jev_ctx;
    char buf[1024];
    char loc[32];
    snprintf(loc, sizeof(loc), "jev.c:%d ", line);
    snprintf(buf, sizeof(buf), "%s: %s", loc, expr);
    // The alternative hook is used only when the primary one is NULL. It receives text such as
    // "jev.c:3444 : expr", the space before the second colon coming from loc.
    horvu_assert_hook_fn hook = h->horvu_assert_hook != nullptr ? h->horvu_assert_hook : h->horvu_assert_hook_alt;
    if (hook != nullptr) hook(h->assert_arg, buf);
    __assert_fail("0", "jev.c", (unsigned)line, func);
  }
  __assert_fail(expr, "jev.c", (unsigned)line, func);
}

[[noreturn]] void jev_abort(const char *expr, int line, const char *func) {
  fflush(stdout);
  __assert_fail(expr, "jev.c", (unsigned)line, func);
}

/* ------------------------------------------------------------------ */
/* Core-services call helpers                                          */
/* ------------------------------------------------------------------ */

horvu_mpool *horvu_ctxt_new_mpool(horvu_ctx *hctx, horvu_mpool_parms *parms) {
  return hctx->ops->new_mpool(hctx, parms);
}

horvu_coll *horvu_ctxt_new_coll(horvu_ctx *hctx, horvu_coll_parms *parms) { return hctx->ops->new_coll(hctx, parms); }

horvu_cache_svc *horvu_ctxt_new_cache_svc(horvu_ctx *hctx, horvu_cache_parms *parms) {
  return hctx->ops->new_cache_svc(hctx, parms);
}

horvu_trc *horvu_ctxt_get_trc(horvu_ctx *hctx) { return hctx->ops->get_trc(hctx); }

void *horvu_malloc_desc(horvu_memctx *mctx, uint32_t ignored1, uint64_t size, uint64_t ignored2) {
  (void)ignored1;
  (void)ignored2;
  // Only size reaches the allocator; the two ignored parameters have no effect on the block.
  return mctx->ops->alloc(mctx, HORVU_MEM_FLAGS_DEFAULT, size, 0, "jev.c:1417 ");
}

void horvu_mem_delete(horvu_memctx *mctx, void **pp, uint64_t ignored) {
  (void)ignored;
  mctx->ops->free(mctx, pp, "jev.c:1432 ");
}

/* ------------------------------------------------------------------ */
/* Trace control block                                                 */
/* ------------------------------------------------------------------ */

void jev_trcctl_init(jev_trcctl *block) {
  memset(block, 0, sizeof(*block));
  block->magic_jev_trcctl = JEV_TRCCTL_MAGIC;
  block->nent_jev_trcctl = JEV_TRCCTL_NENT;
  block->v106_jev_trcctl = 106;
  // The pointers lead into the block itself, so a bytewise copy of a block would still refer to
  // the entries of the original.
  for (uint32_t i = 0; i < JEV_TRCCTL_NENT; ++i) block->ptr_jev_trcctl[i] = &block->ent_jev_trcctl[i];
}

// Maps a component to its entry by its distance from 0x22050000; 0x22050003 means entry 3 if the
// table is that long. Components below the base or beyond the table fall back to entry 0, so the
// index is always in range.
static jev_trcent *jev_trcctl_entry(jev_trcctl *block, uint32_t comp) {
  uint32_t i = comp > 0x22050000u ? comp - 0x22050000u : 0u;
  if (i >= JEV_TRCCTL_NENT) i = 0;
  return block->ptr_jev_trcctl[i];
}

void jev_traceflags_2_dwex_horvu_comp(uint32_t flags, uint32_t level, jev_trcctl *block) {
  // A block without the magic is set up first, which clears it; one that has it keeps its entries.
  // Flags therefore add up over several calls, while the level is replaced each time.
  if (block->magic_jev_trcctl != JEV_TRCCTL_MAGIC) jev_trcctl_init(block);
  uint32_t lvl = jev_tracel_2_horvu_trc_lvl(level);
  const uint32_t comps[2] = {JEV_TRC_COMP, JEV_TRC_COMP_DUMP};
  for (uint32_t c : comps) {
    jev_trcent *e = jev_trcctl_entry(block, c);
    e->level_jev_trcent = lvl;
    if (flags & 0x1u) {
      e->flags_jev_trcent |= 0x3u;
      // An enabled component must not stay at level 0, so 257 stands in. With flags 0x6 and level
      // 0, a fresh entry ends with flags 0x5, flags2 0x20 and level 257.
      if (e->level_jev_trcent == 0) e->level_jev_trcent = 257;
    }
    if (flags & 0x2u) {
      e->flags2_jev_trcent |= 0x20u;
      e->flags_jev_trcent |= 0x1u;
      if (e->level_jev_trcent == 0) e->level_jev_trcent = 257;
    }
    if (flags & 0x4u) {
      e->flags_jev_trcent |= 0x5u;
      if (e->level_jev_trcent == 0) e->level_jev_trcent = 257;
    }
  }
}
