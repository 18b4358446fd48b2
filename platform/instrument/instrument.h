/*
 * instrument.h - the hook every operation of the stand-in calls.
 *
 * Usage inside libtrelk1:
 *
 *     uint32_t err = 0;
 *     int st = STUB_INSTR_E("trelk.send", &err, "ctx=%p port=%p n=%u", c, p, n);
 *     if (st) { ...fail with status st and error err... }
 *
 *     if (STUB_INSTR("horvu.mpool.alloc", "pool=%p", pool)) return NULL;
 *
 * The macros cost one relaxed atomic load while no test has switched the
 * instrumentation on; the arguments are then not evaluated.  When it is on,
 * the call is counted, appended to the call log (when logging is on), and
 * matched against the injection rules: the result is the status of a rule
 * that fires (its error through err when err is not NULL), else 0.
 *
 * An operation without arguments passes NULL as the format (an empty format
 * string trips -Wformat-zero-length): STUB_INSTR0("trelk.poll").
 *
 * Names are dotted: "<library>.<object>.<operation>", e.g. "horvu.ctx.new_mpool".
 * Knobs are named integers a test sets; stub_instr_knob answers dflt when the
 * knob is not set (again one relaxed load while no knob exists).
 *
 * The test-side control API is platform/include/stub_instrument.h.
 */
#ifndef PLATFORM_INSTRUMENT_H
#define PLATFORM_INSTRUMENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of stub_instr_active. */
#define STUB_INSTR_ACT_LOG 0x1u
#define STUB_INSTR_ACT_RULES 0x2u
#define STUB_INSTR_ACT_KNOBS 0x4u

/* Non-zero while anything is switched on; read with a relaxed load. */
extern unsigned stub_instr_active;

static inline unsigned stub_instr_state(void) { return __atomic_load_n(&stub_instr_active, __ATOMIC_RELAXED); }

/* The full hook; each checks stub_instr_state() first. */
int stub_instr_enter(const char *op, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int stub_instr_enter_e(const char *op, uint32_t *err, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int64_t stub_instr_knob_slow(const char *name, int64_t dflt);

static inline int64_t stub_instr_knob(const char *name, int64_t dflt) {
  return (stub_instr_state() & STUB_INSTR_ACT_KNOBS) ? stub_instr_knob_slow(name, dflt) : dflt;
}

/* Functions run by stub_instr_reset (at most 16), e.g. to clear state of a
 * stand-in part that tests configure. */
void stub_instr_add_reset_hook(void (*fn)(void));

#ifdef __cplusplus
} /* extern "C" */
#endif

#define STUB_INSTR(op, ...) (stub_instr_state() ? stub_instr_enter((op), __VA_ARGS__) : 0)
#define STUB_INSTR0(op) STUB_INSTR((op), (const char *)0)
#define STUB_INSTR_E(op, errp, ...) (stub_instr_state() ? stub_instr_enter_e((op), (errp), __VA_ARGS__) : 0)

#endif /* PLATFORM_INSTRUMENT_H */
