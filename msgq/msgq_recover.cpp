// Recovery of a dead thread's state in one queue: the last step of each of
// its sub-journals in the queue record (ring lock, priority list, ring
// entries with the page heap below them, waiter registration, modify mark)
// is finished or undone, then every slot still locked by it is released,
// and a dead writer's slots of a writer's shadow are abandoned towards the
// reader's queue. The process-lock log is replayed here too.
//
// Everything read from a record is checked before it is used: the records
// may lie in a segment an earlier daemon left.
#include "msgq_recover.h"

#include "msgq_heap.h"
#include "msgq_queue.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

using namespace msgq_heap;

namespace {

// The last slot of a sub-journal: its index, or -1 when no step was written.
inline int last_index(const uint64_t &seq) {
  uint64_t s = msgq_aref_c(seq).load(std::memory_order_acquire);
  return s == 0 ? -1 : int((s - 1) & 1);
}

inline uint32_t last_state(const uint64_t &seq, const uint32_t *slots) {
  int i = last_index(seq);
  return i < 0 ? 0 : msgq_aload32(slots[i]);
}

inline void clear_last(const uint64_t &seq, uint32_t *slots) {
  int i = last_index(seq);
  if (i >= 0) msgq_astore32(slots[i], 0);
}

msgq_journal *journal_of(msgque *q, uint64_t id) {
  if (q->msgq_journal_off == 0 || id == 0 || id >= MSGQ_JOURNALS) return nullptr;
  char *base = reinterpret_cast<char *>(q) + q->msgq_journal_off;
  return reinterpret_cast<msgq_journal *>(base) + id;
}

// The record of id n, when it belongs to n.
msgq_journal *owned_journal(msgque *q, uint64_t n) {
  msgq_journal *rec = journal_of(q, n);
  if (!rec || msgq_aload(rec->id_msgq_journal) != n) return nullptr;
  return rec;
}

inline bool holds_data(const msgque *q) { return q->msgq_server == 1 && q->msgq_root == 0; }

inline uint64_t dead_id(const msgq_journal *rec) { return msgq_aref_c(rec->id_msgq_journal).load(); }

// Takes the ring lock for the recovering thread, waiting at most
// MSGQ_RECOVERY_WAIT_MS for a live holder; past it the queue is marked.
bool recovery_ring_lock(msgq_tctx *tctx, msgque *q) {
  msgq_ring *ring = msgq_ring_of(q);
  msgq_journal_step(tctx, q, msgqjRLOCK, state_trying_rlock);
  const uint64_t deadline = timecb() + uint64_t(MSGQ_RECOVERY_WAIT_MS) * 1000u;
  for (unsigned tries = 0;; tries++) {
    if (msgq_acas(ring->us_lock, 0, tctx->id)) break;
    if (tries % 64 == 63) {
      if (timecb() >= deadline) {
        msgq_journal_step(tctx, q, msgqjRLOCK, state_none);
        MSGQ_TRC(tctx, 1, q, "MSGQ reco ring lock held by id %llu for %u ms: queue marked recovery pending\n",
                 static_cast<unsigned long long>(msgq_aload(ring->us_lock)), MSGQ_RECOVERY_WAIT_MS);
        msgq_state_change(tctx, q, msgqstRECOVERY_PENDING);
        return false;
      }
      sched_yield();
    }
  }
  msgq_journal_step(tctx, q, msgqjRLOCK, state_own_rlock);
  tctx->ringlock_held++;
  return true;
}

void recovery_ring_unlock(msgq_tctx *tctx, msgque *q) { msgq_put_ring_lock(tctx, q); }

// The slot a ringe step names, when its index lies inside the ring.
msgqe *named_slot(msgque *q, const msgq_ringe_slot &S) {
  msgq_ring *ring = msgq_ring_of(q);
  const msgqe *copy = reinterpret_cast<const msgqe *>(S.qe);
  if (ring->count == 0 || copy->msgqe_index >= ring->count) return nullptr;
  return msgq_slot(ring, copy->msgqe_index);
}

// Counters of a reader that died holding slot E (ringe 29 and 32): the
// in-order position and the list position move past E as the reader would
// have moved them. Under the ring lock, as readers move them.
void reader_counters(msgq_ring *ring, msgqe *E) {
  const uint32_t count = ring->count;
  const uint64_t seq = msgq_aload(E->msgqe_seqno);
  if (msgq_aload(ring->listseqno) + 1 == seq) msgq_aadd(ring->listseqno, 1);
  uint64_t rs = msgq_aload(ring->readseqno);
  if (E->msgqe_index != (rs + 1) % count) return;
  rs = msgq_aadd(ring->readseqno, 1) + 1;
  if (msgq_aload(ring->scanseqno) == rs) msgq_aadd(ring->scanseqno, 1);
  for (uint32_t n = 0; n < count; n++) {
    msgqe *s = msgq_slot(ring, (rs + 1) % count);
    uint64_t sseq = msgq_aload(s->msgqe_seqno);
    if (!(sseq > seq && sseq <= msgq_aload(ring->listseqno) && !msgq_aload(s->msgqe_active))) break;
    rs = msgq_aadd(ring->readseqno, 1) + 1;
  }
}

// A number of a writer's shadow that the dead writer took and never
// counted: counted now (the reader's count of committed numbers is the
// shadow's, published with the abandon).
void count_shadow_write(msgque *q) {
  msgq_aadd(q->msgq_written, 1);
  msgq_aadd(msgq_ring_of(q)->lseqno, 1);
}

// A message a dead reader had taken for itself and not yet released (its
// read never returned) goes back to the other readers in its place: the
// slot is active again with its writer's id, the in-order position is set
// back before it when it had moved past, and the priority list is emptied
// and scanned again from there (the reader had unlinked the slot). Slots
// read meanwhile are inactive or hold later numbers, so readers pass over
// them again. Nothing changes when the ring lock stays out of reach (the
// queue is then marked recovery-pending).
void put_back_taken(msgq_tctx *tctx, msgque *q, msgqe *E, const msgqe *copy, uint64_t n) {
  if (!recovery_ring_lock(tctx, q)) return;
  msgq_ring *ring = msgq_ring_of(q);
  const uint64_t seq = msgq_aload(E->msgqe_seqno);
  MSGQ_TRC(tctx, 1, q, "MSGQ recover ringe - reader's message %llu put back\n", static_cast<unsigned long long>(seq));
  msgq_astore(E->msgqe_id, copy->msgqe_id);
  msgq_astore(E->msgqe_active, 1);
  if (msgq_aload(ring->readseqno) >= seq) msgq_astore(ring->readseqno, seq - 1);
  msgq_priolist_reset(q);
  msgq_astore(ring->scanseqno, msgq_aload(ring->readseqno));
  msgq_aref(ring->lastidx).store(0xffffffffu, std::memory_order_release);
  msgq_astore(ring->listbound, msgq_aload(ring->listseqno));
  recovery_ring_unlock(tctx, q);
  msgq_acas(E->msgqe_lock, n, 0);
}

// ---------------------------------------------------------------------------
// Page heap replay helpers.

// The heap step's chunk, when the step names this record's heap and a
// descriptor of it whose range lies inside the heap.
msgq_heap_chunk *step_chunk(msgque *q, msgq_heap_hdr *hdr, const msgq_heap_slot &H, uint64_t *coff) {
  if (!hdr || H.heap != q->msgq_heap_off || !valid_chunk(hdr, H.allochdr)) return nullptr;
  const uint64_t ps = hdr->pagesize, lo = hdr->base, hi = hdr->base + hdr->npages * hdr->pagesize;
  auto sized = [&](uint64_t v) { return v % ps == 0 && v <= hi - lo; };
  if (!sized(H.newsize) || !sized(H.oldsize)) return nullptr;
  msgq_heap_chunk *c = hchunk(hdr, H.allochdr);
  if (c->start < lo || c->start >= hi || (c->start - lo) % ps || c->size == 0 || c->size > hi - c->start ||
      c->size % ps)
    return nullptr;
  *coff = H.allochdr;
  return c;
}

inline void append_to_flist(msgq_heap_hdr *hdr, uint64_t coff) {
  msgq_heap_chunk *c = hchunk(hdr, coff);
  uint64_t i = maptoFListIndex(hdr, c->size);
  if (i >= hdr->nflists) i = hdr->nflists - 1;
  if (!hlinked(hdr, coff)) hlist_append(hdr, flist_off(i), coff);
}

// A free neighbour that a free in progress had taken off its list goes back
// on it, so that freeing the chunk again can merge with it.
void relink_free_neighbours(msgq_heap_hdr *hdr, msgq_heap_chunk *c) {
  uint64_t *amap = hamap(hdr);
  uint64_t first = page_of(hdr, c->start), last = page_of(hdr, c->start + c->size - 1);
  uint64_t around[2] = {first ? amap[first - 1] : NOCHUNK, last + 1 < hdr->npages ? amap[last + 1] : NOCHUNK};
  for (uint64_t n : around)
    if (valid_chunk(hdr, n) && hchunk(hdr, n)->free && !hlinked(hdr, n)) append_to_flist(hdr, n);
}

// Frees a chunk again from the start: marked allocated, then freed.
void refree(msgq_tctx *tctx, msgque *q, msgq_heap_hdr *hdr, msgq_heap_chunk *c) {
  if (hlinked(hdr, static_cast<uint64_t>(reinterpret_cast<char *>(c) - reinterpret_cast<char *>(hdr)))) return;
  relink_free_neighbours(hdr, c);
  c->free = 0;
  hamap(hdr)[page_of(hdr, c->start)] =
      static_cast<uint64_t>(reinterpret_cast<char *>(c) - reinterpret_cast<char *>(hdr));
  hamap(hdr)[page_of(hdr, c->start + c->size - 1)] =
      static_cast<uint64_t>(reinterpret_cast<char *>(c) - reinterpret_cast<char *>(hdr));
  msgque_heap_free(tctx, q, c->start, c->size, 0);
}

inline void to_spare(msgq_heap_hdr *hdr, uint64_t coff) {
  hchunk(hdr, coff)->free = 0;
  if (!hlinked(hdr, coff)) hlist_append(hdr, CHUNKFREE_OFF, coff);
}

// The allocated chunk just below a free chunk made by the split of an
// allocation (the address map names it at the page before).
msgq_heap_chunk *split_owner(msgq_heap_hdr *hdr, msgq_heap_chunk *d) {
  uint64_t first = page_of(hdr, d->start);
  if (first == 0) return nullptr;
  uint64_t o = hamap(hdr)[first - 1];
  if (!valid_chunk(hdr, o)) return nullptr;
  msgq_heap_chunk *c = hchunk(hdr, o);
  if (c->free || hlinked(hdr, o) || c->size == 0 || c->start + c->size != d->start) return nullptr;
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ring lock and priority list.

uint32_t msgq_recover_priolist(msgq_tctx *tctx, msgque *q, msgq_journal *rec) {
  if (last_state(rec->priolist_seq, rec->priolist_state) == state_priolist_updating) {
    MSGQ_TRC(tctx, 1, q, "MSGQ reco priority list: emptied, scan restarts\n");
    msgq_ring *ring = msgq_ring_of(q);
    msgq_priolist_reset(q);
    msgq_astore(ring->scanseqno, msgq_aload(ring->readseqno));
    msgq_aref(ring->lastidx).store(0xffffffffu, std::memory_order_release);
    msgq_astore(ring->listbound, msgq_aload(ring->listseqno));
  }
  clear_last(rec->priolist_seq, rec->priolist_state);
  return 0;
}

uint32_t msgq_recover_rlock(msgq_tctx *tctx, msgq_op *, msgque *q, msgq_journal *rec) {
  const uint64_t n = dead_id(rec);
  const uint32_t st = last_state(rec->rlock_seq, rec->rlock_state);
  if (st == state_trying_rlock || st == state_own_rlock || st == state_freeing_rlock) {
    MSGQ_TRC(tctx, 1, q, "MSGQ reco needed on lock - tid %d state %d\n", int(n), int(st));
    msgq_ring *ring = msgq_ring_of(q);
    // The list is repaired while the dead thread's lock still keeps others
    // out of it.
    if (msgq_aload(ring->us_lock) == n) msgq_recover_priolist(tctx, q, rec);
    msgq_acas(ring->us_lock, n, 0);
  }
  if (st != 0) clear_last(rec->rlock_seq, rec->rlock_state);
  return 0;
}

// ---------------------------------------------------------------------------
// Page heap.

uint32_t msgq_recover_heap(msgq_tctx *tctx, msgque *q, msgq_journal *rec) {
  const int li = last_index(rec->heap_seq);
  if (li < 0) return msgqrecNOHEAP;
  msgq_heap_slot &H = rec->heap_slot[li];
  const uint32_t st = msgq_aload32(H.state);
  if (st < state_updatingfree_heap || st > state_mergedmore_heap) return msgqrecNOHEAP;
  msgq_heap_hdr *hdr = msgq_heap_of(q);
  MSGQ_TRC(tctx, 1, q, "heap(%d) : id %d, state %s, heap %p, allochdr %p, new size %lu, oldsize %lu\n",
           int(msgq_aload(rec->heap_seq)), int(dead_id(rec)), msgq_recovery_state_name(st), static_cast<void *>(hdr),
           reinterpret_cast<void *>(H.allochdr), static_cast<unsigned long>(H.newsize),
           static_cast<unsigned long>(H.oldsize));
  uint64_t coff = 0;
  msgq_heap_chunk *c = step_chunk(q, hdr, H, &coff);
  if (!c) {
    MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - step names no chunk of this heap: left as it is\n");
    return msgqrecNOHEAP;
  }
  const uint64_t ps = hdr->pagesize;
  uint64_t *amap = hamap(hdr);
  auto done = [&]() {
    msgq_astore32(H.state, 0);
    return uint32_t(msgqrecOK);
  };
  if (st <= state_donealloc_heap) {
    MSGQ_TRC(tctx, 1, q, "MSGQ recover heap\n");
    switch (st) {
      case state_updatingfree_heap:
        MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_updatingfree_heap\n");
        if (!c->free) {
          if (hlinked(hdr, coff)) hlist_unlink(hdr, coff);
          c->free = 1;
        }
        amap[page_of(hdr, c->start)] = coff;
        amap[page_of(hdr, c->start + c->size - 1)] = coff;
        append_to_flist(hdr, coff);
        [[fallthrough]];
      case state_updatedfree_heap: {
        MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_updatedfree_heap\n");
        // A free chunk made by the split of an allocation: the allocation
        // itself did not complete (its caller never got the chunk).
        int pi = li ^ 1;
        if (msgq_aload32(rec->heap_slot[pi].state) == state_markedalloc_heap ||
            msgq_aload32(rec->heap_slot[pi].state) == state_updatingfree_heap) {
          if (msgq_heap_chunk *a = split_owner(hdr, c)) refree(tctx, q, hdr, a);
        }
        return done();
      }
      case state_foundchunk_heap:
        MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_foundchunk_heap\n");
        if (hlinked(hdr, coff)) hlist_unlink(hdr, coff);
        c->free = 0;
        [[fallthrough]];
      case state_markedalloc_heap: {
        MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_markedalloc_heap\n");
        if (H.oldsize == 0 || c->start + H.oldsize > hdr->base + hdr->npages * ps) return done();
        c->size = H.oldsize;
        if (H.newsize > ps && H.newsize <= H.oldsize) amap[page_of(hdr, c->start + H.newsize - 1)] = NOCHUNK;
        amap[page_of(hdr, c->start + H.oldsize - 1)] = coff;
        refree(tctx, q, hdr, c);
        return done();
      }
      default:
        MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_donealloc_heap\n");
        if (!c->free) refree(tctx, q, hdr, c);
        return done();
    }
  }
  MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - free\n");
  switch (st) {
    case state_freeing_heap:
    case state_freeingmore_heap:
      MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - %s\n", msgq_recovery_state_name(st));
      refree(tctx, q, hdr, c);
      return done();
    case state_lhdrupdate_heap: {
      MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_lhdrupdate_heap\n");
      uint64_t first = page_of(hdr, c->start);
      uint64_t loff = first ? amap[first - 1] : NOCHUNK;
      if (!valid_chunk(hdr, loff) || loff == coff || hchunk(hdr, loff)->start >= c->start) {
        // The merge went far enough to clear that word: the map names the
        // lower chunk at C's last page.
        loff = amap[page_of(hdr, c->start + c->size - 1)];
        if (!valid_chunk(hdr, loff) || loff == coff || hchunk(hdr, loff)->start >= c->start) return done();
      }
      msgq_heap_chunk *l = hchunk(hdr, loff);
      if (l->size < H.newsize + H.oldsize) l->size += H.newsize;
      amap[first] = NOCHUNK;
      if (H.oldsize > ps) amap[first - 1] = NOCHUNK;
      amap[page_of(hdr, c->start + c->size - 1)] = loff;
      to_spare(hdr, coff);
      MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_mergedless_heap\n");
      refree(tctx, q, hdr, l);
      return done();
    }
    case state_mergedless_heap:
      MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_mergedless_heap\n");
      refree(tctx, q, hdr, c);
      return done();
    case state_mhdrupdate_heap: {
      MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_mhdrupdate_heap\n");
      uint64_t last = page_of(hdr, c->start + c->size - 1);
      uint64_t uoff = last + 1 < hdr->npages ? amap[last + 1] : NOCHUNK;
      if (!valid_chunk(hdr, uoff) || uoff == coff) {
        // The upper chunk already took C over: the map names it at C's start.
        uoff = amap[page_of(hdr, c->start)];
        if (!valid_chunk(hdr, uoff) || uoff == coff) return done();
      }
      msgq_heap_chunk *u = hchunk(hdr, uoff);
      if (u->size < H.newsize + H.oldsize) u->size += H.newsize;
      const uint64_t cstart = c->start, clast = page_of(hdr, cstart + H.newsize - 1);
      u->start = cstart;
      amap[clast] = NOCHUNK;
      if (H.oldsize > ps && clast + 1 < hdr->npages) amap[clast + 1] = NOCHUNK;
      amap[page_of(hdr, cstart)] = uoff;
      amap[page_of(hdr, u->start + u->size - 1)] = uoff;
      to_spare(hdr, coff);
      MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_mergedmore_heap\n");
      u->free = 1;
      append_to_flist(hdr, uoff);
      return done();
    }
    case state_mergedmore_heap:
      MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_mergedmore_heap\n");
      c->free = 1;
      append_to_flist(hdr, coff);
      return done();
    default: MSGQ_TRC(tctx, 1, q, "MSGQ recover heap - state_freed_heap\n"); return done();
  }
}

// ---------------------------------------------------------------------------
// Ring entries.

uint32_t msgq_recover_ringe(msgq_tctx *tctx, msgq_op *op, msgque *q, msgq_journal *rec) {
  const int li = last_index(rec->ringe_seq);
  if (li < 0) return 0;
  msgq_ringe_slot &S = rec->ringe_slot[li];
  const uint32_t st = msgq_aload32(S.state);
  if (st == 0) return 0;
  const uint64_t n = dead_id(rec);
  msgq_ring *ring = msgq_ring_of(q);
  const msgqe *copy = reinterpret_cast<const msgqe *>(S.qe);
  MSGQ_TRC(tctx, 1, q, "MSGQ recover ring entry(%d): id %d, state %s, seqno %lu, qe->seqno %lu, qe->id %d\n",
           int(msgq_aload(rec->ringe_seq)), int(n), msgq_recovery_state_name(st), static_cast<unsigned long>(S.seqno),
           static_cast<unsigned long>(copy->msgqe_seqno), int(copy->msgqe_id));
  msgqe *E = named_slot(q, S);
  if (!E) {
    MSGQ_TRC(tctx, 1, q, "MSGQ recover ringe - step names no slot of this ring\n");
    msgq_astore32(S.state, 0);
    return 0;
  }
  const bool copy_locked = copy->msgqe_lock == n;
  switch (st) {
    case state_searching_ringe:
    case state_allocated_ringe:
      if (msgq_aload(E->msgqe_lock) == n) {
        MSGQ_TRC(tctx, 1, q, "MSGQ recover ringe - clear owner & exit 1\n");
        msgq_astore(E->msgqe_lock, 0);
      }
      break;
    case state_seqno_ringe:
      if (!copy_locked || msgq_aload(E->msgqe_lock) != n) break;
      // The numbering stores the slot's numbers, then wseqno: the slot got
      // its number when its seqno is the step's and wseqno went past it.
      if (msgq_aload(E->msgqe_seqno) == S.seqno && msgq_aload(q->wseqno) > S.seqno) {
        if (holds_data(q)) msgq_free_msg(tctx, q, E);
        msgq_astore(E->msgqe_active, 1);
        if (msgq_aload(ring->allocseqno) < S.seqno) msgq_aadd(ring->allocseqno, 1);
        // A writer's shadow: the number is abandoned towards the reader,
        // and counted among the writes (the reader's count of committed
        // numbers must cover it, or the next message stays unseen).
        if (!q->msgq_server) {
          msgq_astore(E->msgqe_id, n);
          count_shadow_write(q);
        }
        // Readers find the empty message as committed and release it.
        if (holds_data(q)) {
          msgq_aadd(q->msgq_written, 1);
          msgq_aadd(ring->rseqno, 1);
        }
        msgq_astore(E->msgqe_lock, 0);
      } else {
        msgq_astore(E->msgqe_active, 0);
        msgq_acas(E->msgqe_lock, n, 0);
      }
      break;
    case state_freeheap_ringe:
    case state_freedheap_ringe:
    case state_allocheap_ringe:
    case state_allocedheap_ringe:
    case state_failed_ringe:
    case state_own_ringe: {
      if (msgq_aload(E->msgqe_lock) != n) break;
      if (!copy_locked && st != state_freeheap_ringe && st != state_freedheap_ringe) break;
      if (st == state_freeheap_ringe || st == state_allocheap_ringe) {
        MSGQ_TRC(tctx, 1, q, "MSGQ recover ringe - heap reco\n");
        if (msgq_recover_heap(tctx, q, rec) == 0) {
          msgq_astore(E->msgqe_offset, 0);
          msgq_astore(E->msgqe_size, 0);
        }
      }
      const bool commit = st == state_own_ringe || st == state_failed_ringe;
      // Only a numbered slot of a writer's shadow is abandoned towards the
      // reader; an unnumbered one is claimed again with its number.
      msgq_astore(E->msgqe_id, commit && !q->msgq_server ? n : 0);
      if (st == state_own_ringe) {
        MSGQ_TRC(tctx, 1, q, "MSGQ recover ringe - remote reco\n");
      } else {
        MSGQ_TRC(tctx, 1, q, "MSGQ recover ringe - just clear\n");
        if (holds_data(q) && st != state_failed_ringe) msgq_free_msg(tctx, q, E);
      }
      msgq_astore(E->msgqe_active, commit ? 1 : 0);
      // A commit counts itself after marking the slot and journals the step
      // again: a copy that is not active yet says it was not counted.
      if (st == state_own_ringe && !copy->msgqe_active) {
        if (q->msgq_server) {
          msgq_aadd(q->msgq_written, 1);
          msgq_aadd(ring->rseqno, 1);
        } else {
          count_shadow_write(q);
        }
      }
      msgq_acas(E->msgqe_lock, n, 0);
      break;
    }
    case state_readtry_ringe:
      // The reader had not yet made the slot its own: the message stays
      // for the other readers.
      if (msgq_aload(E->msgqe_lock) == n) {
        MSGQ_TRC(tctx, 1, q, "MSGQ recover ringe - reader\n");
        msgq_acas(E->msgqe_lock, n, 0);
      }
      break;
    case state_readdone_ringe:
    case state_readfreeing_ringe:
    case state_readown_ringe: {
      if (msgq_aload(E->msgqe_lock) != n) break;
      MSGQ_TRC(tctx, 1, q, "MSGQ recover ringe - reader\n");
      // A message (not an empty one, nor a number passed over) the reader
      // had made its own and still held: a read is done only when the
      // slot is released, so the message goes back to the other readers.
      if (st != state_readdone_ringe && copy->msgqe_active && copy->msgqe_seqno == msgq_aload(E->msgqe_seqno) &&
          !(holds_data(q) && msgq_aload(E->msgqe_offset) == 0)) {
        put_back_taken(tctx, q, E, copy, n);
        break;
      }
      if (st == state_readown_ringe && msgq_aload(E->msgqe_active)) {
        if (!recovery_ring_lock(tctx, q)) break;
        reader_counters(ring, E);
        recovery_ring_unlock(tctx, q);
      }
      MSGQ_TRC(tctx, 1, q, "MSGQ recover ringe - reader free slot\n");
      // The slot is released for the recovering thread.
      msgq_astore(E->msgqe_lock, tctx->id);
      if (msgq_aload(E->msgqe_active) || st != state_readdone_ringe) {
        if (msgq_free_slot(tctx, q, E, op) != msgqerrNONE) MSGQ_TRC(tctx, 2, q, "failed to update writer entry\n");
      }
      msgq_acas(E->msgqe_lock, tctx->id, 0);
      break;
    }
    default: break;
  }
  msgq_astore32(S.state, 0);
  return 0;
}

uint32_t msgq_release_dead_slots(msgq_tctx *tctx, msgque *q, uint64_t id) {
  msgq_ring *ring = msgq_ring_of(q);
  uint32_t released = 0;
  for (uint32_t i = 0; i < ring->count; i++) {
    msgqe *e = msgq_slot(ring, i);
    if (msgq_aload(e->msgqe_lock) != id) continue;
    // A slot claimed and never numbered is free again with its number; a
    // committed one keeps its message for the readers.
    if (msgq_acas(e->msgqe_lock, id, 0)) released++;
  }
  if (released)
    MSGQ_TRC(tctx, 1, q, "MSGQ reco released %u slots still locked by id %llu\n", released,
             static_cast<unsigned long long>(id));
  return released;
}

// ---------------------------------------------------------------------------
// Waiter registration and the modify mark.

uint32_t msgq_recover_wait(msgq_tctx *tctx, msgque *q, msgq_journal *rec) {
  const uint64_t n = dead_id(rec);
  const uint32_t st = last_state(rec->wait_seq, rec->wait_state);
  // A registration word that names the dead thread is its own whatever
  // step the record shows last (a writer asleep in a local wait, state 16,
  // holds the word too).
  if (st != 0 && st != state_exited_wait) {
    MSGQ_TRC(tctx, 1, q, "MSGQ recover wait\n");
    bool held = false;
    if (msgq_aload(q->msgq_rpid_set) == n) {
      MSGQ_TRC(tctx, 1, q, "MSGQ recover reader \n");
      held |= msgq_acas(q->msgq_rpid_set, n, 0);
    }
    if (msgq_aload(q->msgq_wpid_set) == n) {
      MSGQ_TRC(tctx, 1, q, "MSGQ recover writer\n");
      held |= msgq_acas(q->msgq_wpid_set, n, 0);
    }
    if (held) msgq_wake_all_local_waiters(tctx, q);
  }
  if (st != 0) clear_last(rec->wait_seq, rec->wait_state);
  return 0;
}

uint32_t msgq_recover_modify(msgq_tctx *, msgque *, msgq_journal *rec) {
  clear_last(rec->modify_seq, rec->modify_state);
  return 0;
}

// ---------------------------------------------------------------------------
// A dead writer's slot of a writer's shadow.

uint32_t msgq_update_ontransitseqno(msgq_tctx *tctx, msgque *q, msgq_op *op, msgqe *e) {
  msgqerr r = msgq_slot_word_to_remote(tctx, q, op, e, offsetof(msgqe, msgqe_seqno), offsetof(msgqe, msgqe_tseqno));
  if (r != msgqerrNONE) MSGQ_TRC(tctx, 2, q, "failed to update ontransitseqno. error %u\n", unsigned(r));
  return r == msgqerrNOMEM ? uint32_t(msgqrecNOAOP) : uint32_t(r);
}

uint32_t msgq_recover_ringe_remote(msgq_tctx *tctx, msgq_op *op, msgque *q, uint32_t index) {
  msgq_ring *ring = msgq_ring_of(q);
  if (index >= ring->count) return 0;
  msgqe *e = msgq_slot(ring, index);
  if (msgq_aload(q->msgq_rring) == 0 || msgq_aload(q->msgq_rmsgq) == 0 || !op) {
    msgq_astore(e->msgqe_id, tctx->id);
    return 0;
  }
  MSGQ_TRC(tctx, 1, q, "remote op for id %d on ring entry at %d seqno %lu\n", int(msgq_aload(e->msgqe_id)), int(index),
           static_cast<unsigned long>(msgq_aload(e->msgqe_seqno)));
  const uint64_t dead = msgq_aload(e->msgqe_id);
  msgq_astore(e->msgqe_id, tctx->id);
  uint32_t r = msgq_update_ontransitseqno(tctx, q, op, e);
  // Without an operation record the slot keeps the dead id for a later pass.
  if (r == msgqrecNOAOP) msgq_astore(e->msgqe_id, dead);
  // The reader's count of committed numbers, with the dead writer's.
  if (r == 0 && msgq_aload(q->msgq_published) != msgq_aload(ring->lseqno)) {
    msgqerr u = msgq_update_rseqno(tctx, q, op);
    if (u != msgqerrNONE) MSGQ_TRC(tctx, 2, q, "failed to update rseqno. error %u\n", unsigned(u));
  }
  return r;
}

// ---------------------------------------------------------------------------
// A dead thread's state in one queue and its instance queues.

namespace {

// Replays the record of n in one queue; true when it held a step.
bool replay_queue(msgq_tctx *tctx, msgq_op *op, msgque *q, uint64_t n) {
  msgq_journal *rec = owned_journal(q, n);
  if (rec) {
    // The ring lock first: replaying a reader's slot may need it.
    msgq_recover_rlock(tctx, op, q, rec);
    msgq_recover_ringe(tctx, op, q, rec);
  }
  return msgq_release_dead_slots(tctx, q, n) != 0 || rec != nullptr;
}

// Slots of a writer's queue the dead thread was writing to the reader.
void abandon_written(msgq_tctx *tctx, msgq_op *op, msgque *q, uint64_t n) {
  msgq_ring *ring = msgq_ring_of(q);
  for (uint32_t i = 0; i < ring->count; i++) {
    if (msgq_aload(msgq_slot(ring, i)->msgqe_id) != n) continue;
    MSGQ_TRC(tctx, 1, q, "MSGQ reco ringe not complete entry %d\n", int(i));
    msgq_recover_ringe_remote(tctx, op, q, i);
  }
}

}  // namespace

uint32_t msgq_recover_queues(msgq_tctx *tctx, msgq_op *op, msgque *q, int32_t id) {
  if (!q || id <= 0 || id >= int32_t(MSGQ_JOURNALS) || q->msgq_root != 0) return 0;
  const uint64_t n = uint64_t(id);
  bool touched = false;
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    uint64_t off = msgq_aload(q->msgq_instab[i]);
    if (off == 0) continue;
    msgque *iq = msgq_inst_q(tctx, off);
    if (!iq) continue;
    touched |= replay_queue(tctx, op, iq, n);
    // The writer ids an instance queue's slots carry are the writers'
    // thread ids; they name threads of this host's id table only in a
    // queue of the daemon's segment.
    if (iq->msgq_shmem) abandon_written(tctx, op, iq, n);
  }
  touched |= replay_queue(tctx, op, q, n);
  if (q->msgq_server == 0) abandon_written(tctx, op, q, n);
  if (msgq_journal *rec = owned_journal(q, n)) {
    msgq_recover_wait(tctx, q, rec);
    msgq_recover_modify(tctx, q, rec);
    // Opens and closes need no replay of their own: the segment's queue
    // records, counts and chains are changed by the daemon's thread alone
    // (its death is the daemon's, and the next daemon's take-over resolves
    // the segment), and a client's part changes only its process's memory
    // under the process lock (a private queue's counts, its tables, the
    // open record). A replay of such steps would read the same record and
    // run here, after the slots and registrations are given back.
  }
  // Readers asleep on what the dead thread held or was about to commit.
  if (touched && q->msgq_server) msgq_wake_all_local_waiters(tctx, q);
  return 0;
}

uint32_t msgq_recover_queues_all_ids(msgq_tctx *tctx, msgque *q) {
  msgq_seg_hdr *seg = tctx->pctx->seg;
  if (!seg) return 0;
  for (uint32_t n = 1; n <= MSGQ_MAX_TID; n++) {
    msgq_idtab_entry &e = seg->idtable_msgq_seg_hdr[n - 1];
    uint32_t pid = msgq_aload32(e.os_pid);
    if (!pid || msgq_check_process_alive(tctx, pid, msgq_aload32(e.os_start))) continue;
    MSGQ_TRC(tctx, 1, q, "recover q issued for %d\n", int(n));
    msgq_recover_queues(tctx, nullptr, q, int32_t(n));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The process lock.

uint32_t msgq_recover_tlock(msgq_tctx *tctx, msgq_tlock_journal *rec) {
  msgq_pctx *p = tctx->pctx;
  const uint32_t st = last_state(rec->seq, rec->state);
  if (st < state_trying_tlock || st > state_casreleased_tlock) return 0;
  const uint64_t n = uint64_t(rec - p->tlock_log);
  MSGQ_TRC(tctx, 1, nullptr, "MSGQ reco needed on thread lock\n");
  if (msgq_aload(p->pvt_owner) == n) {
    MSGQ_TRC(tctx, 1, nullptr, "MSGQ recovering thread lock\n");
    msgq_acas(p->pvt_owner, n, 0);
  }
  MSGQ_TRC(tctx, 1, nullptr, "sem_post on lock\n");
  if (sem_post(&p->pvt_sem) != 0) {
    if (tctx->trc_on)
      msgqtrc_at(tctx, __func__, __LINE__, nullptr, "thread private unlock failed errno %u\n", unsigned(errno));
    return msgqrecSEMPOST;
  }
  return 0;
}
