// Journal steps. Every multi-step change of shared state is announced in the
// acting thread's journal before it is made: the step's fields go into slot
// (counter & 1), then the counter advances with a release store, and a
// release fence keeps the change that follows behind the step. Recovery reads
// the counter with acquire and trusts the slot it names.
#include "msgqbase.h"
#include "msgq_queue.h"

#include <cassert>
#include <cstring>

// Writes the two-slot step records that recovery reads after a thread dies. Each writer calls the
// hook, fills the slot picked by the low bit of the counter, advances the counter through end_step
// and calls the hook again. The slot filled by the previous step stays intact meanwhile, so a
// thread that dies halfway through a step still leaves the earlier one readable through
// msgq_journal_last. The hook is optional: while it is null, steps are recorded without any
// callback.
msgq_journal_hook_fn msgq_journal_hook = nullptr;

namespace {

// The pointer is loaded once into a local, so the null test and the call see the same value even
// if another thread changes the hook. q is null for steps that belong to no single queue.
inline void hook(msgq_tctx *tctx, msgque *q, uint32_t kind, uint32_t state, uint32_t phase) {
  msgq_journal_hook_fn h = __atomic_load_n(&msgq_journal_hook, __ATOMIC_ACQUIRE);
  if (__builtin_expect(h != nullptr, 0)) h(tctx, q, kind, state, phase);
}

// Relaxed is enough for slot fields because end_step supplies the ordering; the atomic store keeps
// a concurrent reader from seeing half a word.
inline void store_u32(uint32_t &w, uint32_t v) { msgq_aref(w).store(v, std::memory_order_relaxed); }
inline void store_u64(uint64_t &w, uint64_t v) { msgq_aref(w).store(v, std::memory_order_relaxed); }

// A relaxed read followed by a plain store of s + 1 works only with one writer per counter at a
// time; two would fill the same slot and lose a step.
inline uint64_t begin_step(uint64_t &seq) { return msgq_aref(seq).load(std::memory_order_relaxed); }

// With s = 4 the fields went into slot 0 and the counter becomes 5; a reader takes (5 - 1) & 1 =
// 0, and the next step writes slot 1. The release store orders only what precedes it, hence the
// fence for the writes that follow.
inline void end_step(uint64_t &seq, uint64_t s) {
  msgq_aref(seq).store(s + 1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_release);
}

// Copies n 8-byte words from a location other threads may change. Steps
// are written several times per message, so the (constant-length) loops
// here are unrolled: a plain load and store per word.
inline void copy_words(uint64_t *dst, const void *src, size_t n) {
  // The cast drops const only so that msgq_aref can bind; the source is just read. Each word is
  // loaded atomically, but the group is no snapshot if another thread writes meanwhile.
  auto *s = reinterpret_cast<uint64_t *>(const_cast<void *>(src));
#pragma GCC unroll 16
  for (size_t i = 0; i < n; i++) store_u64(dst[i], msgq_aref(s[i]).load(std::memory_order_relaxed));
}

// The key and id lie outside the two slots and are not covered by a counter.
void write_head(msgq_journal *rec, const msgq_key &key, uint64_t id) {
  uint64_t w[3];
  static_assert(sizeof w == sizeof(msgq_key));
  memcpy(w, &key, sizeof w);
  auto *dst = reinterpret_cast<uint64_t *>(&rec->key_msgq_journal);
#pragma GCC unroll 3
  for (int i = 0; i < 3; i++) store_u64(dst[i], w[i]);
  store_u64(rec->id_msgq_journal, id);
}

}  // namespace

// Records form an array inside the queue's memory, indexed directly by thread id, so an id of
// MSGQ_JOURNALS or more would point past its end.
msgq_journal *msgq_journal_rec(msgq_tctx *tctx, msgque *q) {
  assert(tctx->id < MSGQ_JOURNALS);
  char *base = reinterpret_cast<char *>(q) + q->msgq_journal_off;
  return reinterpret_cast<msgq_journal *>(base) + tctx->id;
}

void msgq_journal_step(msgq_tctx *tctx, msgque *q, msgq_jsub sub, uint32_t state) {
  hook(tctx, q, uint32_t(sub), state, msgqjhBEFORE);
  msgq_journal *rec = msgq_journal_rec(tctx, q);
  write_head(rec, q->msgq_key, tctx->id);
  uint64_t *seq;
  uint32_t *slots;
  // Each kind has its own counter and slot pair, so a lock step taken during a modify leaves the
  // last modify step readable.
  switch (sub) {
    case msgqjMODIFY:
      seq = &rec->modify_seq;
      slots = rec->modify_state;
      break;
    case msgqjRLOCK:
      seq = &rec->rlock_seq;
      slots = rec->rlock_state;
      break;
    case msgqjLOCK:
      seq = &rec->lock_seq;
      slots = rec->lock_state;
      break;
    case msgqjWAIT:
      seq = &rec->wait_seq;
      slots = rec->wait_state;
      break;
    // Every value not listed above lands in the priolist record.
    default:
      seq = &rec->priolist_seq;
      slots = rec->priolist_state;
      break;
  }
  uint64_t s = begin_step(*seq);
  store_u32(slots[s & 1], state);
  end_step(*seq, s);
  hook(tctx, q, uint32_t(sub), state, msgqjhAFTER);
}

void msgq_journal_ringe(msgq_tctx *tctx, msgque *q, uint32_t state, uint64_t seqno, const msgqe *qe) {
  hook(tctx, q, msgqjkRINGE, state, msgqjhBEFORE);
  msgq_journal *rec = msgq_journal_rec(tctx, q);
  write_head(rec, q->msgq_key, tctx->id);
  uint64_t s = begin_step(rec->ringe_seq);
  msgq_ringe_slot &slot = rec->ringe_slot[s & 1];
  store_u32(slot.state, state);
  store_u64(slot.seqno, seqno);
  if (qe) {
    static_assert(sizeof(msgqe) == sizeof slot.qe);
    copy_words(slot.qe, qe, 14);
  } else {
#pragma GCC unroll 16
    // Without an entry the words are cleared, since the slot still holds whatever was written two
    // steps earlier.
    for (auto &w : slot.qe) store_u64(w, 0);
  }
  end_step(rec->ringe_seq, s);
  hook(tctx, q, msgqjkRINGE, state, msgqjhAFTER);
}

void msgq_journal_heap(msgq_tctx *tctx, msgque *q, uint32_t state, uint64_t heap, uint64_t allochdr, uint64_t newsize,
                       uint64_t oldsize) {
  hook(tctx, q, msgqjkHEAP, state, msgqjhBEFORE);
  msgq_journal *rec = msgq_journal_rec(tctx, q);
  write_head(rec, q->msgq_key, tctx->id);
  uint64_t s = begin_step(rec->heap_seq);
  msgq_heap_slot &slot = rec->heap_slot[s & 1];
  store_u32(slot.state, state);
  store_u64(slot.heap, heap);
  store_u64(slot.allochdr, allochdr);
  store_u64(slot.newsize, newsize);
  store_u64(slot.oldsize, oldsize);
  end_step(rec->heap_seq, s);
  hook(tctx, q, msgqjkHEAP, state, msgqjhAFTER);
}

// The record lives in the process context, not in a queue, so it carries no key; the helper thread
// hands a dead thread's record to msgq_recover_tlock.
void msgq_journal_tlock(msgq_tctx *tctx, uint32_t state) {
  hook(tctx, nullptr, msgqjkTLOCK, state, msgqjhBEFORE);
  assert(tctx->id < MSGQ_JOURNALS);
  msgq_tlock_journal &rec = tctx->pctx->tlock_log[tctx->id];
  store_u64(rec.id, tctx->id);
  uint64_t s = begin_step(rec.seq);
  store_u32(rec.state[s & 1], state);
  end_step(rec.seq, s);
  hook(tctx, nullptr, msgqjkTLOCK, state, msgqjhAFTER);
}

// The counter sits in the segment header and is shared by all callers for that segment, so they
// must not run this concurrently.
void msgq_journal_brq(msgq_tctx *tctx, msgq_seg_hdr *seg, uint32_t state, uint64_t head, uint64_t current,
                      uint64_t next, uint64_t prev) {
  hook(tctx, nullptr, msgqjkBRQ, state, msgqjhBEFORE);
  msgq_brq &brq = seg->brq_msgq_seg_hdr;
  uint64_t s = begin_step(brq.seq);
  msgq_brq_slot &slot = brq.slot[s & 1];
  store_u32(slot.state, state);
  store_u64(slot.base, 0);
  store_u64(slot.head, head);
  store_u64(slot.current, current);
  store_u64(slot.next, next);
  store_u64(slot.prev, prev);
  end_step(brq.seq, s);
  hook(tctx, nullptr, msgqjkBRQ, state, msgqjhAFTER);
}

uint32_t msgq_journal_last(const uint64_t *seq, const uint32_t *slots) {
  uint64_t s = msgq_aref_c(*seq).load(std::memory_order_acquire);
  // Zero means no step was ever completed; without this test, 0 - 1 would wrap and select slot 1,
  // which no step has filled.
  if (s == 0) return 0;
  return msgq_aref_c(slots[(s - 1) & 1]).load(std::memory_order_relaxed);
}
