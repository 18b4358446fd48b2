// Trace, alert and transport-trace output, the microsecond clock, text forms
// of keys, instances, codes and journal states, and the coherent read of a
// published waiter record.
#include "msgqbase.h"

#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kDebugBufBytes = 2048;

// Rotating text buffers. Each thread has its own four, so no two calls in
// flight ever format into one buffer, whichever threads they run on.
thread_local char msgq_debug_buffer[4][kDebugBufBytes];
thread_local uint32_t msgq_debug_counter;

char *next_debug_buffer() { return msgq_debug_buffer[msgq_debug_counter++ & 3u]; }

// Base of the clock: seconds of the first reading, -1 until then.
std::atomic<int64_t> msgq_first_time{-1};

// Writes prefix and text to standard error in one piece.
void write_stderr(const char *prefix, const char *text) {
  flockfile(stderr);
  if (prefix) fputs(prefix, stderr);
  fputs(text, stderr);
  funlockfile(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Trace and alerts.

int msgqtrc_v(msgq_tctx *tctx, const char *tag, const msgque *q, const char *fmt, va_list ap) {
  char *buf = next_debug_buffer();
  if (!tctx || !tctx->trc_on) return 0;
  vsnprintf(buf, kDebugBufBytes, fmt, ap);
  if (!tag) tag = "";
  if (tctx->trace_cb) {
    if (q)
      tctx->trace_cb(tctx->cbctx, "MSGQ[%u:%u] %s Q[%p] ", tctx->tnum, 0u, tag, static_cast<const void *>(q));
    else
      tctx->trace_cb(tctx->cbctx, "MSGQ[%u:%u] %s ", tctx->tnum, 0u, tag);
    tctx->trace_cb(tctx->cbctx, "%s", buf);
  } else {
    char prefix[320];
    if (q)
      snprintf(prefix, sizeof prefix, "MSGQ[%u:%u] %s Q[%p] ", tctx->tnum, 0u, tag, static_cast<const void *>(q));
    else
      snprintf(prefix, sizeof prefix, "MSGQ[%u:%u] %s ", tctx->tnum, 0u, tag);
    write_stderr(prefix, buf);
  }
  return 0;
}

int msgqtrc(msgq_tctx *tctx, const char *tag, const msgque *q, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = msgqtrc_v(tctx, tag, q, fmt, ap);
  va_end(ap);
  return r;
}

int msgqtrc_at(msgq_tctx *tctx, const char *func, int line, const msgque *q, const char *fmt, ...) {
  char tag[160];
  snprintf(tag, sizeof tag, "%s:%d", func, line);
  va_list ap;
  va_start(ap, fmt);
  int r = msgqtrc_v(tctx, tag, q, fmt, ap);
  va_end(ap);
  return r;
}

int msgq_default_alert_v(msgq_tctx *tctx, const char *fmt, va_list ap) {
  char *buf = next_debug_buffer();
  if (tctx && !tctx->trc_on) return 0;
  vsnprintf(buf, kDebugBufBytes, fmt, ap);
  if (tctx && tctx->alert_cb)
    tctx->alert_cb(tctx->cbctx, "%s", buf);
  else
    write_stderr(nullptr, buf);
  return 0;
}

int msgq_default_alert(msgq_tctx *tctx, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = msgq_default_alert_v(tctx, fmt, ap);
  va_end(ap);
  return r;
}

int msgqalertcb(void *cookie, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = msgq_default_alert_v(static_cast<msgq_tctx *>(cookie), fmt, ap);
  va_end(ap);
  return r;
}

int msgqtrccb(void *cookie, const char *fmt, ...) {
  msgq_tctx *tctx = static_cast<msgq_tctx *>(cookie);
  char *buf = next_debug_buffer();
  if (!tctx || !tctx->trc_ipc) return 0;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, kDebugBufBytes, fmt, ap);
  va_end(ap);
  if (tctx->trace_cb)
    tctx->trace_cb(tctx->cbctx, "%s", buf);
  else
    write_stderr(nullptr, buf);
  return 0;
}

// ---------------------------------------------------------------------------
// Why the last step of the calling thread failed (the daemon's start tells
// it on standard error whatever the trace settings).

namespace {
thread_local char msgq_failure_text[kDebugBufBytes];
}  // namespace

void msgq_note_failure(msgq_tctx *tctx, const char *func, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msgq_failure_text, sizeof msgq_failure_text, fmt, ap);
  va_end(ap);
  if (tctx && MSGQ_GATE(tctx, 1)) msgqtrc_at(tctx, func, line, nullptr, "%s", msgq_failure_text);
}

const char *msgq_last_failure(void) { return msgq_failure_text; }

void msgq_clear_failure(void) { msgq_failure_text[0] = '\0'; }

// ---------------------------------------------------------------------------
// Clock. Monotonic, so that a step of the wall clock neither fires nor stalls
// time-outs; the base is the whole second of the first reading.

uint64_t timecb(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t first = msgq_first_time.load(std::memory_order_acquire);
  if (first < 0) {
    int64_t expected = -1;
    if (msgq_first_time.compare_exchange_strong(expected, int64_t(ts.tv_sec), std::memory_order_acq_rel))
      first = ts.tv_sec;
    else
      first = expected;
  }
  int64_t secs = int64_t(ts.tv_sec) - first;
  if (secs < 0) secs = 0;  // a racing first reading from a later second
  return uint64_t(uint32_t(secs)) * 1000000u + uint64_t(ts.tv_nsec / 1000);
}

uint64_t msgq_expiration(uint32_t ms) { return ms == 0 ? 0 : timecb() + uint64_t(ms) * 1000u; }

// ---------------------------------------------------------------------------
// Text forms.

namespace {

// A 255-byte text area of one thread with a rotating write offset (modulo
// 220). Each result keeps its terminator, so successive results lie side by
// side and stay distinct; a result that would not fit starts again at 0.
struct text_ring {
  char buf[255];
  size_t off;
  const char *put(const char *text, size_t len) {
    if (len > sizeof buf - 1) len = sizeof buf - 1;
    if (off + len + 1 > sizeof buf) off = 0;
    char *dst = buf + off;
    memcpy(dst, text, len);
    dst[len] = '\0';
    off = (off + len + 1) % 220;
    return dst;
  }
};

thread_local text_ring instance_text;
thread_local text_ring key_text;

}  // namespace

const char *msgq_instance2str(msgq_qinst inst) {
  char tmp[64];
  int n = snprintf(tmp, sizeof tmp, "QI[%x:%x]", inst.ip, inst.shm);
  return instance_text.put(tmp, size_t(n));
}

const char *msgq_key2str(msgq_key key) {
  char tmp[96];
  int n = snprintf(tmp, sizeof tmp, "K[%x:%x:%x:%lx]", key.key, key.ip, key.shm,
                   static_cast<unsigned long>(key.incarnation));
  return key_text.put(tmp, size_t(n));
}

const char *msgq_error_string(uint32_t code) {
  static const char *const names[MSGQERR_COUNT] = {
      "msgqerrNONE",    "msgqerrINPROG", "msgqerrFAIL",   "msgqerrBUSY",      "msgqerrINTR",     "msgqerrINVAL",
      "msgqerrALREADY", "msgqerrAGAIN",  "msgqerr2BIG",   "msgqerrREMOTEERR", "msgqerrQERROR",   "msgqerrNOMEM",
      "msgqerrNOENT",   "msgqerrEXIST",  "msgqerrACCVIO", "msgqerrINVMODE",   "msgqerrWOULDBLK", "msgqerrTIMEDOUT"};
  return code < MSGQERR_COUNT ? names[code] : "msgqerrUNKNOWN";
}

const char *const msgq_recovery_state_str[53] = {
    "none",
    "trying_tlock",
    "own_tlock",
    "casreleasing_tlock",
    "casreleased_tlock",
    "semreleased_tlock",
    "recover_open",
    "trying_rlock",
    "own_rlock",
    "freeing_rlock",
    "trying_lock",
    "own_lock",
    "casreleasing_lock",
    "casreleased_lock",
    "semreleased_lock",
    "marking_wait",
    "local_wait",
    "remote_wait",
    "exiting_wait",
    "exited_wait",
    "searching_ringe",
    "allocated_ringe",
    "seqno_ringe",
    "freeheap_ringe",
    "freedheap_ringe",
    "allocheap_ringe",
    "allocedheap_ringe",
    "failed_ringe",
    "own_ringe",
    "readtry_ringe",
    "readdone_ringe",
    "readfreeing_ringe",
    "readown_ringe",
    "updatingfree_heap",
    "updatedfree_heap",
    "foundchunk_heap",
    "markedalloc_heap",
    "donealloc_heap",
    "freeing_heap",
    "lhdrupdate_heap",
    "freeingmore_heap",
    "mhdrupdate_heap",
    "freed_heap",
    "mergedless_heap",
    "mergedmore_heap",
    "priolist_updating",
    "priolist_updated",
    "modify_read",
    "modify_write",
    "modify_ctl",
    "state_link_delete",
    "state_link_append",
    "INVALID",
};

const char *msgq_recovery_state_name(uint32_t state) {
  return msgq_recovery_state_str[state < state_count ? state : state_count];
}

// ---------------------------------------------------------------------------
// Waiter records. The record may lie in shared memory or be written by a peer
// over RDMA, so every word is read atomically.

namespace {
inline uint32_t load_word(const msgq_pidrec *rec, unsigned i) {
  auto *w = reinterpret_cast<const uint32_t *>(rec);
  return msgq_aref_c(w[i]).load(std::memory_order_relaxed);
}
// Tries of a coherent read before the record is taken as torn for good (a
// writer that died between its two version words).
constexpr unsigned kCoherentTries = 1000;
}  // namespace

int is_pid_set(const msgq_pidrec *rec) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t w4 = load_word(rec, 4);  // bytes 16..19 of the record
  uint32_t cver = load_word(rec, 9);
  return (w4 & 0xffffu) != 0 && cver != MSGQ_PIDREC_CLEARED ? 1 : 0;
}

uint32_t msgq_read_coherent_pid(msgq_tctx *tctx, const msgq_pidrec *src, msgq_pidrec *copy) {
  auto *dst = reinterpret_cast<uint32_t *>(copy);
  for (unsigned attempt = 1;; attempt++) {
    // Every wake reads the record, so the ten loads are unrolled.
#pragma GCC unroll 10
    for (int i = 9; i >= 0; i--) {
      dst[i] = load_word(src, unsigned(i));
      if (i == 9) std::atomic_thread_fence(std::memory_order_acquire);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (dst[9] == MSGQ_PIDREC_CLEARED) {
      dst[0] = 0;
      dst[9] = 0;
      break;
    }
    if (dst[9] == dst[0]) break;
    if (attempt >= kCoherentTries) {
      // Never became consistent: treat as not set.
      MSGQ_TRC(tctx, 2, nullptr, "torn waiter record %u.%u taken as cleared\n", dst[0], dst[9]);
      memset(copy, 0, sizeof *copy);
      break;
    }
    if (attempt % 16 == 0) sched_yield();
  }
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAITER, nullptr, "version %u.%u\n", dst[0], dst[9]);
  return dst[0];
}
