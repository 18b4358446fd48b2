/*
 * stub_instrument.h - test control of the platform stand-in (libtrelk1).
 *
 * Only test programs use this.  Every operation of the stand-in (transport
 * and core services) reports itself to the instrumentation under a dotted
 * name such as "horvu.mpool.alloc" or "trelk.send" together with its
 * arguments.  A test can:
 *   - record those calls in a call log and read it back;
 *   - make the Nth call of an operation (counted from the moment the rule is
 *     set) fail with a chosen status and error, once or from then on;
 *   - set named integer knobs that the stand-in reads;
 *   - read live allocation counts of the core-services objects.
 * While nothing is switched on, an operation pays one relaxed atomic load.
 * All functions are thread-safe.
 */
#ifndef STUB_INSTRUMENT_H
#define STUB_INSTRUMENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything back to the start: log off and empty, no rules, no knobs,
 * call counts zero, trace capture cleared, trace object back to its
 * defaults. Live object counts are not touched (they describe real objects). */
void stub_instr_reset(void);

/* ---- call log ---- */
void stub_instr_log_enable(int on);
int stub_instr_log_enabled(void);
void stub_instr_log_clear(void);
/* Number of entries in the log (at most STUB_INSTR_LOG_MAX are kept; later
 * calls are counted in stub_instr_log_dropped). */
#define STUB_INSTR_LOG_MAX 200000u
size_t stub_instr_log_size(void);
size_t stub_instr_log_dropped(void);
/* Entry i: operation name and formatted arguments copied (NUL-terminated,
 * truncated to the buffer); *injected (may be NULL) receives 1 when a rule
 * fired on that call.  0 on success, -1 when i is out of range. */
int stub_instr_log_entry(size_t i, char *op, size_t oplen, char *args, size_t argslen, int *injected);
/* The whole log as lines "op(args)\n"; snprintf-like: returns the length of
 * the full text, writes at most len - 1 bytes and a NUL (when len > 0). */
size_t stub_instr_log_text(char *buf, size_t len);
/* Entries whose operation matches pattern (exact name, or a prefix ending
 * in '*'; NULL or "*" matches all). */
size_t stub_instr_log_count(const char *pattern);

/* ---- calls ---- */
/* Calls of operations matching pattern seen since the last reset while any
 * instrumentation was on (log, a rule or a knob). */
uint64_t stub_instr_calls(const char *pattern);

/* ---- injection ---- */
#define STUB_INSTR_ONCE 0     /* fire on the Nth matching call only */
#define STUB_INSTR_FROM_NTH 1 /* fire on the Nth matching call and every later one */
/* Makes the nth (1-based) call of an operation matching pattern, counted
 * from now, answer status (non-zero) with error err.  What a status means
 * is the operation's: a stand-in operation that fires turns it into its own
 * failure result (NULL, an error value, or the given transport status).
 * A pattern "name|text" matches only calls whose formatted arguments
 * contain text, e.g. "horvu.mpool.alloc|name=JEV IAOP POOL".
 * Returns a rule id > 0, or -1 on bad arguments (NULL pattern, nth 0,
 * status 0) or when too many rules are set. */
int stub_instr_inject(const char *pattern, uint64_t nth, int status, uint32_t err, int mode);
/* Removes one rule (0 done, -1 unknown id) or all rules. */
int stub_instr_inject_remove(int id);
void stub_instr_inject_clear(void);
/* How often a rule fired (0 for an unknown id). */
uint64_t stub_instr_inject_fired(int id);

/* ---- knobs ---- */
void stub_instr_knob_set(const char *name, int64_t value);
int64_t stub_instr_knob_get(const char *name, int64_t dflt);
void stub_instr_knob_clear(const char *name);

/* Knobs the core services read:
 *   "horvu.mpool.inc_base"  incarnation (u32) that elements of chunks made
 *                           from now on start from; the first hand-out gives
 *                           base + 1 (default 0, so 1).
 *   "horvu.trc.echo"        non-zero: every captured trace line is also
 *                           written to stderr.
 * Operation names the core services report (for the log and injection):
 *   horvu.get_ctxt, horvu.get_mem_ctxt, horvu.ctx.new_mpool (args name=...),
 *   horvu.ctx.new_coll, horvu.ctx.new_cache_svc, horvu.ctx.get_trc,
 *   horvu.ctx.assert, horvu.mem.alloc (args m= size= tag=), horvu.mem.free,
 *   horvu.mem.derive, horvu.mpool.{destroy,get_buf,alloc,free,key_of,
 *   get_by_index} (args name=<pool name> ...), horvu.mpool.chunk (a new
 *   chunk's memory), horvu.coll.{alloc,insert,free,find,destroy},
 *   horvu.cache.{lookup,destroy}, horvu.trc.{write,log} (an injected status
 *   drops the line); refused bad input is logged as horvu.bad.
 * An injected status makes the operation fail as on bad input or lack of
 * memory: NULL, 0 for insert, HORVU_EFAULT for int results. */

/* ---- core services: live objects ---- */
struct stub_horvu_counts {
  int64_t memctx;       /* memory contexts made by derive (the root not counted) */
  int64_t mem_blocks;   /* blocks live from memory-context allocations, all contexts */
  int64_t mem_bytes;    /* their bytes */
  int64_t mpools;       /* live pools */
  int64_t mpool_elems;  /* elements handed out and not yet freed, all pools */
  int64_t mpool_chunks; /* chunks held by live pools */
  int64_t colls;        /* live collections */
  int64_t coll_elems;   /* allocated collection elements, all collections */
  int64_t caches;       /* live cache services of this process */
  int64_t bad_calls;    /* operations refused for bad input since the start */
};
void stub_horvu_counts(struct stub_horvu_counts *out);
/* Live blocks of one memory context (its own allocations only); -1 when p
 * is not a live memory context. */
int64_t stub_horvu_mem_live(const void *memctx);
/* Live elements of one pool; -1 when p is not a live pool. */
int64_t stub_horvu_mpool_live(const void *pool);
/* Chunks of one pool; -1 when p is not a live pool. */
int64_t stub_horvu_mpool_chunks(const void *pool);
/* Elements of one collection (allocated / inserted); -1 when not a live collection. */
int64_t stub_horvu_coll_live(const void *coll);
int64_t stub_horvu_coll_inserted(const void *coll);

/* ---- core services: cache service ---- */
/* Name space of the host-wide cache segments made from now on in this
 * process (and in children forked afterwards): letters, digits, '_', '-'
 * and '.', at most 32 characters; NULL or "" restores the default.  Tests
 * that run in parallel use a name space of their own, e.g. from the pid.
 * 0 done, -1 refused. */
int stub_horvu_cache_namespace(const char *ns);
/* Removes the segments of name space ns that no process uses any more
 * (after a test whose processes died). Returns the number removed. */
int stub_horvu_cache_cleanup(const char *ns);

/* ---- core services: trace object ---- */
/* Sets the trace object's mode word (1, 2, 3 or anything else), the
 * enable bit of mode 1, and the switch of every per-thread entry. Defaults:
 * mode 1, not enabled, switch on. */
void stub_horvu_trc_config(uint32_t mode, int enabled, int thread_switch);
/* Answers of the trace object's hooks (defaults: event check 0, filter 1,
 * adjuster returns attr | adjust_or). */
void stub_horvu_trc_hooks(int event_answer, int filter_answer, uint64_t adjust_or);
/* Entry-point name that slot 2 of the trace object answers (default "").
 * At most 63 characters are kept. */
void stub_horvu_trc_entrypt(const char *name);
/* Lines written through the trace object (typed writes of mode 1 and the
 * log function of mode 3), each formatted and ended by '\n' when it has none:
 * "<component>:<msgid>:<level>:<text>".  snprintf-like. */
size_t stub_horvu_trc_text(char *buf, size_t len);
size_t stub_horvu_trc_lines(void);
void stub_horvu_trc_clear(void);
/* Text given to the core-services assertion hook last ("" when none), and
 * how often it was called. */
size_t stub_horvu_last_assert(char *buf, size_t len);
uint64_t stub_horvu_assert_count(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* STUB_INSTRUMENT_H */
