/*
 * Message store of a queue record: claiming ring slots, placing payloads in
 * the record's page heap, reclaiming cached payloads, and the type-ordered
 * priority list with the two finders readers use.
 *
 * Every change of shared state is announced in the acting thread's journal
 * record of the queue before it is made, so that recovery can finish or undo
 * the work of a thread that dies between two steps.
 */
#include "msgq_heap.h"
#include "msgq_queue.h"

#include <cerrno>
#include <cstring>
#include <sched.h>

namespace {

/* Journal ringe N: the step names the slot and the queue's wseqno. */
inline void jringe(msgq_tctx *tctx, msgque *q, uint32_t state, const msgqe *e) {
  msgq_journal_ringe(tctx, q, state, msgq_aload(q->wseqno), e);
}

inline void jpriolist(msgq_tctx *tctx, msgque *q, uint32_t state) { msgq_journal_step(tctx, q, msgqjPRIOLIST, state); }

}  // namespace

/* ---------------------------------------------------------------------- */
/* Page heap geometry and size classes.                                     */

uint64_t msgq_index_of(uint64_t n) {
  uint64_t r = 1;
  if (n > (1ull << 32)) {
    n >>= 32;
    r = 33;
  }
  if (n > 65536) {
    n >>= 16;
    r += 16;
  }
  if (n > 256) {
    n >>= 8;
    r += 8;
  }
  if (n > 16) {
    n >>= 4;
    r += 4;
  }
  if (n > 4) {
    n >>= 2;
    r += 2;
  }
  if (n > 2) r += 1;
  return r;
}

static inline uint64_t msgq_heap_npages(uint64_t size, uint64_t entries) {
  if (entries == 0) return 0;
  if (size / (8 * entries) > 64) return 8 * entries;
  return size / 64;
}

uint64_t msgq_compute_heap_msize(uint64_t size, uint64_t entries) {
  uint64_t npages = msgq_heap_npages(size, entries);
  if (npages == 0) return 0;
  uint64_t pagesize = size / npages;
  return pagesize * ((231 + 16 * msgq_index_of(npages) + 8 * npages + 96 * entries) / pagesize + 1);
}

uint64_t maptoFListIndex(const msgq_heap_hdr *hdr, uint64_t bytes) { return msgq_index_of(bytes / hdr->pagesize); }

uint64_t maptoAddrIndex(const msgq_heap_hdr *hdr, uint64_t offset) { return (offset - hdr->base) / hdr->pagesize; }

/* Heap lists (msgq_heap.h): links are offsets from the heap header. */
using namespace msgq_heap;

msgq_heap_hdr *msgq_heap_of(msgque *q) {
  if (q->msgq_heap_off == 0) return nullptr;
  return reinterpret_cast<msgq_heap_hdr *>(reinterpret_cast<char *>(q) + q->msgq_heap_off);
}

/* Makes a free chunk of [start, start + size) from a spare descriptor. */
void msgq_heap_update_freelists(msgq_tctx *tctx, msgque *q, msgq_heap_hdr *hdr, uint64_t start, uint64_t size) {
  uint64_t coff = hlink(hdr, CHUNKFREE_OFF)->next;
  if (coff == CHUNKFREE_OFF || !valid_chunk(hdr, coff)) {
    /* More chunks than slots can hold: only a damaged heap shows this. */
    MSGQ_TRC(tctx, 3, q, "no spare heap chunk descriptor for start %llu size %llu\n", (unsigned long long)start,
             (unsigned long long)size);
    return;
  }
  msgq_heap_chunk *c = hchunk(hdr, coff);
  c->start = start;
  c->size = size;
  msgq_journal_heap(tctx, q, state_updatingfree_heap, hdr_off(q, hdr), coff, size, 0);
  hlist_unlink(hdr, coff);
  c->free = 1;
  uint64_t *amap = hamap(hdr);
  amap[page_of(hdr, start)] = coff;
  amap[page_of(hdr, start + size - 1)] = coff;
  hlist_append(hdr, flist_off(maptoFListIndex(hdr, size)), coff);
  msgq_journal_heap(tctx, q, state_updatedfree_heap, hdr_off(q, hdr), coff, size, 0);
}

/* Marks a chunk allocated with its size cut down to need. */
void msgq_heap_update_alloclists(msgq_heap_hdr *hdr, msgq_heap_chunk *c, uint64_t need) {
  uint64_t coff = static_cast<uint64_t>(reinterpret_cast<char *>(c) - reinterpret_cast<char *>(hdr));
  uint64_t *amap = hamap(hdr);
  c->free = 0;
  if (c->size > hdr->pagesize) amap[page_of(hdr, c->start + c->size - 1)] = NOCHUNK;
  c->size = need;
  amap[page_of(hdr, c->start + need - 1)] = coff;
}

void msgq_heap_initialize(msgq_tctx *tctx, msgque *q, msgq_heap_hdr *hdr, uint64_t base, uint64_t size,
                          uint64_t entries) {
  uint64_t npages = msgq_heap_npages(size, entries);
  MSGQ_QASSERT(tctx, npages, "npages");
  uint64_t pagesize = size / npages;
  uint64_t nflists = msgq_index_of(npages) + 1;

  hdr->base = base;
  hdr->size = size;
  hdr->nentries = entries;
  hdr->pagesize = pagesize;
  hdr->flists_off = MSGQ_HEAP_FLISTS_OFF;
  hdr->nflists = nflists;
  hdr->amap_off = MSGQ_HEAP_FLISTS_OFF + 16 * nflists;
  hdr->npages = npages;
  hdr->chunks_off = hdr->amap_off + 8 * npages;
  hdr->nchunks = 2 * entries + 2;
  hdr->flists = reinterpret_cast<uint64_t>(reinterpret_cast<char *>(hdr) + hdr->flists_off);
  hdr->amap = reinterpret_cast<uint64_t>(reinterpret_cast<char *>(hdr) + hdr->amap_off);
  hdr->chunks = reinterpret_cast<uint64_t>(reinterpret_cast<char *>(hdr) + hdr->chunks_off);

  for (uint64_t i = 0; i < nflists; i++) hlist_init(hdr, flist_off(i));
  hlist_init(hdr, CHUNKFREE_OFF);
  for (uint64_t i = 0; i < hdr->nchunks; i++) {
    uint64_t coff = hdr->chunks_off + sizeof(msgq_heap_chunk) * i;
    std::memset(hchunk(hdr, coff), 0, sizeof(msgq_heap_chunk));
    hlist_append(hdr, CHUNKFREE_OFF, coff);
  }
  uint64_t *amap = hamap(hdr);
  for (uint64_t i = 0; i < npages; i++) amap[i] = NOCHUNK;
  msgq_heap_update_freelists(tctx, q, hdr, base, npages * pagesize);
}

const char *msgq_heap_fault(msgque *q) {
  msgq_heap_hdr *hdr = msgq_heap_of(q);
  if (!hdr) return nullptr;
  const uint64_t size = q->msgq_heap_size, entries = q->msgq_entries;
  const uint64_t npages = msgq_heap_npages(size, entries);
  if (npages == 0) return "heap without pages";
  const uint64_t pagesize = size / npages;
  const uint64_t nflists = msgq_index_of(npages) + 1;
  const uint64_t amap_off = MSGQ_HEAP_FLISTS_OFF + 16 * nflists;
  const uint64_t chunks_off = amap_off + 8 * npages;
  const uint64_t nchunks = 2 * entries + 2;
  // The heap header as msgq_heap_initialize lays it out for this record,
  // its tables before the data area (looked at only once they lie there).
  if (q->msgq_heap_off + chunks_off + sizeof(msgq_heap_chunk) * nchunks > q->msgq_heap_base) return "heap tables";
  if (hdr->base != q->msgq_heap_base || hdr->size != size || hdr->nentries != entries || hdr->pagesize != pagesize ||
      hdr->flists_off != MSGQ_HEAP_FLISTS_OFF || hdr->nflists != nflists || hdr->amap_off != amap_off ||
      hdr->npages != npages || hdr->chunks_off != chunks_off || hdr->nchunks != nchunks)
    return "heap geometry";
  const uint64_t lo = hdr->base, hi = hdr->base + npages * pagesize;
  // A link names a list head, a descriptor, or nothing (0: not linked).
  auto link_ok = [&](uint64_t off) {
    return off == 0 || off == CHUNKFREE_OFF || valid_chunk(hdr, off) ||
           (off >= MSGQ_HEAP_FLISTS_OFF && off < amap_off && (off - MSGQ_HEAP_FLISTS_OFF) % 16 == 0);
  };
  for (uint64_t i = 0; i <= nflists; i++) {
    msgq_olink *h = hlink(hdr, i < nflists ? flist_off(i) : CHUNKFREE_OFF);
    if (!link_ok(h->next) || !link_ok(h->prev) || h->next == 0 || h->prev == 0) return "heap list head";
  }
  for (uint64_t i = 0; i < nchunks; i++) {
    msgq_heap_chunk *c = hchunk(hdr, chunks_off + sizeof(msgq_heap_chunk) * i);
    if (!link_ok(c->next) || !link_ok(c->prev) || c->free > 1) return "heap chunk";
    if (c->size != 0 && (c->start < lo || c->start >= hi || c->size > hi - c->start)) return "heap chunk range";
  }
  const uint64_t *amap = hamap(hdr);
  for (uint64_t i = 0; i < npages; i++)
    if (amap[i] != NOCHUNK && !valid_chunk(hdr, amap[i])) return "heap address map";
  return nullptr;
}

uint64_t msgque_heap_alloc(msgq_tctx *tctx, msgque *q, uint64_t size) {
  msgq_heap_hdr *hdr = msgq_heap_of(q);
  if (!hdr || size == 0) return 0;
  uint64_t ps = hdr->pagesize;
  uint64_t need = ((size - 1) / ps + 1) * ps;
  uint64_t i = maptoFListIndex(hdr, need);
  if (i >= hdr->nflists) return 0;

  uint64_t coff = 0;
  for (; i < hdr->nflists && !coff; i++) {
    uint64_t head = flist_off(i);
    uint64_t n = hlink(hdr, head)->next;
    /* A list never holds more descriptors than exist. */
    for (uint64_t steps = 0; n != head && steps < hdr->nchunks; steps++) {
      if (!valid_chunk(hdr, n)) break;
      if (hchunk(hdr, n)->size >= need) {
        coff = n;
        break;
      }
      n = hlink(hdr, n)->next;
    }
  }
  if (!coff) return 0;

  msgq_heap_chunk *c = hchunk(hdr, coff);
  uint64_t oldsize = c->size;
  uint64_t hoff = hdr_off(q, hdr);
  if (oldsize > need && hlink(hdr, CHUNKFREE_OFF)->next == CHUNKFREE_OFF) {
    /* The rest could not be described: refuse rather than lose it. */
    MSGQ_TRC(tctx, 1, q, "no spare heap chunk descriptor for a split of %llu\n", (unsigned long long)oldsize);
    return 0;
  }
  msgq_journal_heap(tctx, q, state_foundchunk_heap, hoff, coff, need, oldsize);
  hlist_unlink(hdr, coff);
  msgq_heap_update_alloclists(hdr, c, need);
  msgq_journal_heap(tctx, q, state_markedalloc_heap, hoff, coff, need, oldsize);
  if (oldsize > need) msgq_heap_update_freelists(tctx, q, hdr, c->start + need, oldsize - need);
  msgq_journal_heap(tctx, q, state_donealloc_heap, hoff, coff, need, oldsize);
  return c->start;
}

void msgque_heap_free(msgq_tctx *tctx, msgque *q, uint64_t start, uint64_t size, uint32_t flags) {
  (void)flags;
  msgq_heap_hdr *hdr = msgq_heap_of(q);
  if (!hdr) return;
  uint64_t ps = hdr->pagesize;
  if (start < hdr->base || start >= hdr->base + hdr->npages * ps || (start - hdr->base) % ps) {
    MSGQ_TRC(tctx, 3, q, "heap free of bad start %llu size %llu\n", (unsigned long long)start,
             (unsigned long long)size);
    return;
  }
  uint64_t *amap = hamap(hdr);
  uint64_t coff = amap[page_of(hdr, start)];
  if (!valid_chunk(hdr, coff) || hchunk(hdr, coff)->start != start || hchunk(hdr, coff)->free) {
    MSGQ_TRC(tctx, 3, q, "heap free finds no allocated chunk at %llu size %llu\n", (unsigned long long)start,
             (unsigned long long)size);
    return;
  }
  msgq_heap_chunk *c = hchunk(hdr, coff);
  MSGQ_QASSERT(tctx, size != 0 && ((size - 1) / ps + 1) * ps == c->size,
               "((size - 1)/pagesize + 1) * pagesize == hdr->size");
  uint64_t hoff = hdr_off(q, hdr);

  /* The step comes first: a free mark without it would leave recovery a
   * chunk that is neither allocated nor on a free list. */
  msgq_journal_heap(tctx, q, state_freeing_heap, hoff, coff, c->size, 0);
  c->free = 1;

  /* Merge into the lower neighbour. */
  uint64_t first = page_of(hdr, c->start);
  if (first != 0) {
    uint64_t loff = amap[first - 1];
    if (!valid_chunk(hdr, loff)) {
      MSGQ_TRC(tctx, 3, q, "heap map shows no chunk below page %llu\n", (unsigned long long)first);
    } else if (hchunk(hdr, loff)->free) {
      msgq_heap_chunk *l = hchunk(hdr, loff);
      hlist_unlink(hdr, loff);
      msgq_journal_heap(tctx, q, state_lhdrupdate_heap, hoff, coff, c->size, l->size);
      uint64_t lold = l->size;
      l->size += c->size;
      amap[first] = NOCHUNK;
      if (lold > ps) amap[first - 1] = NOCHUNK;
      amap[page_of(hdr, c->start + c->size - 1)] = loff;
      c->free = 0;
      hlist_append(hdr, CHUNKFREE_OFF, coff);
      c = l;
      coff = loff;
    }
  }
  msgq_journal_heap(tctx, q, state_mergedless_heap, hoff, coff, c->size, 0);

  /* Merge with the upper neighbour. */
  uint64_t last = page_of(hdr, c->start + c->size - 1);
  if (last + 1 < hdr->npages) {
    uint64_t uoff = amap[last + 1];
    if (!valid_chunk(hdr, uoff)) {
      MSGQ_TRC(tctx, 3, q, "heap map shows no chunk above page %llu\n", (unsigned long long)last);
    } else if (hchunk(hdr, uoff)->free) {
      msgq_heap_chunk *u = hchunk(hdr, uoff);
      msgq_journal_heap(tctx, q, state_freeingmore_heap, hoff, coff, c->size, 0);
      hlist_unlink(hdr, uoff);
      msgq_journal_heap(tctx, q, state_mhdrupdate_heap, hoff, coff, c->size, u->size);
      uint64_t uold = u->size;
      u->size += c->size;
      u->start = c->start;
      amap[last] = NOCHUNK;
      if (uold > ps) amap[last + 1] = NOCHUNK;
      amap[page_of(hdr, c->start)] = uoff;
      c->free = 0;
      hlist_append(hdr, CHUNKFREE_OFF, coff);
      c = u;
      coff = uoff;
    }
  }
  msgq_journal_heap(tctx, q, state_mergedmore_heap, hoff, coff, c->size, 0);
  hlist_append(hdr, flist_off(maptoFListIndex(hdr, c->size)), coff);
  msgq_journal_heap(tctx, q, state_freed_heap, hoff, coff, c->size, 0);
}

/* ---------------------------------------------------------------------- */
/* Slots and payloads.                                                      */

namespace {

/* Tries of a compare-and-swap on a slot lock before a claim gives up: a
 * writer that died holding the lock must not keep the others spinning until
 * recovery has run. */
constexpr unsigned CLAIM_TRIES = 1u << 20;
/* Visits of one slot by a priority-list scan before it stops waiting. */
constexpr unsigned SCAN_REVISITS = 1u << 12;

inline void spin_pause(unsigned tries) {
  if (tries % 64 == 63) sched_yield();
}

}  // namespace

msgqe *ring_get_next_slot_noscan(msgq_tctx *tctx, msgque *q, msgq_ring *ring) {
  uint32_t count = ring->count;
  if (count == 0) return nullptr;
  for (unsigned tries = 0; tries < CLAIM_TRIES; tries++) {
    uint64_t a = msgq_aload(ring->allocseqno);
    msgqe *e = msgq_slot(ring, (a + 1) % count);
    uint64_t ts = msgq_aload(e->msgqe_tseqno);
    if (msgq_aload(e->msgqe_active) && (ts == 0 || ts != msgq_aload(e->msgqe_seqno))) {
      if (msgq_aload(ring->allocseqno) != a) continue;
      return nullptr;
    }
    jringe(tctx, q, state_searching_ringe, e);
    if (!msgq_acas(e->msgqe_lock, 0, tctx->id)) {
      spin_pause(tries);
      continue;
    }
    /* Its writer may have committed the slot while holding the lock
     * (a full ring that wrapped onto a slow writer): then it is full. */
    uint64_t ts2 = msgq_aload(e->msgqe_tseqno);
    bool committed = msgq_aload(e->msgqe_active) && (ts2 == 0 || ts2 != msgq_aload(e->msgqe_seqno));
    if (msgq_aload(ring->allocseqno) == a && !committed) {
      msgq_astore(e->msgqe_active, 0);
      jringe(tctx, q, state_allocated_ringe, e);
      msgq_astore(e->msgqe_tseqno, 0);
      return e;
    }
    msgq_acas(e->msgqe_lock, tctx->id, 0);
  }
  MSGQ_TRC(tctx, 1, q, "slot claim gave up after %u tries\n", CLAIM_TRIES);
  return nullptr;
}

void msgq_free_msg(msgq_tctx *tctx, msgque *q, msgqe *e) {
  if (e->msgqe_offset == 0) return;
  msgque_heap_free(tctx, q, e->msgqe_offset, e->msgqe_size, 0);
  msgq_astore(e->msgqe_offset, 0);
  msgq_astore(e->msgqe_size, 0);
}

void msgq_free_inactive_msgs(msgq_tctx *tctx, msgque *q, uint64_t size) {
  (void)size;
  msgq_ring *ring = msgq_ring_of(q);
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_ALLOC, q, "freeing inactive msgs\n");
  for (uint32_t i = 0; i < ring->count; i++) {
    msgqe *e = msgq_slot(ring, i);
    if (msgq_aload(e->msgqe_active) || msgq_aload(e->msgqe_offset) == 0) continue;
    jringe(tctx, q, state_searching_ringe, e);
    if (msgq_acas(e->msgqe_lock, 0, tctx->id)) {
      if (!msgq_aload(e->msgqe_active) && e->msgqe_offset != 0) {
        msgq_journal_heap(tctx, q, state_none, 0, 0, 0, 0);
        jringe(tctx, q, state_freeheap_ringe, e);
        msgq_free_msg(tctx, q, e);
        jringe(tctx, q, state_freedheap_ringe, e);
      }
      msgq_acas(e->msgqe_lock, tctx->id, 0);
    }
    jringe(tctx, q, state_none, nullptr);
  }
}

/* Gives the claimed slot its sequence numbers and advances the ring. */
static void msgq_number_slot(msgq_tctx *tctx, msgque *q, msgq_ring *ring, msgqe *e) {
  jringe(tctx, q, state_seqno_ringe, e);
  uint64_t w = msgq_aload(q->wseqno);
  msgq_astore(e->msgqe_aseqno, w);
  msgq_astore(e->msgqe_seqno, w);
  msgq_astore(q->wseqno, w + 1);
  msgq_aadd(ring->allocseqno, 1);
}

msgqe *msgq_alloc_msg(msgq_tctx *tctx, msgq_op *op, uint64_t size, int64_t type) {
  (void)type;
  msgque *q = op->que_addr;
  msgq_ring *ring = msgq_ring_of(q);
  msgqe *e = ring_get_next_slot_noscan(tctx, q, ring);
  if (!e) {
    jringe(tctx, q, state_none, nullptr);
    return nullptr;
  }
  if (e->msgqe_offset != 0 && e->msgqe_size == size) {
    msgq_number_slot(tctx, q, ring, e);
    return e;
  }
  msgq_journal_heap(tctx, q, state_none, 0, 0, 0, 0);
  if (e->msgqe_offset != 0) {
    jringe(tctx, q, state_freeheap_ringe, e);
    msgq_free_msg(tctx, q, e);
    jringe(tctx, q, state_freedheap_ringe, e);
  }
  for (int pass = 0; pass < 2; pass++) {
    jringe(tctx, q, state_allocheap_ringe, e);
    uint64_t off = msgque_heap_alloc(tctx, q, size);
    if (off) {
      msgq_astore(e->msgqe_offset, off);
      msgq_astore(e->msgqe_size, size);
    }
    jringe(tctx, q, state_allocedheap_ringe, e);
    if (off) {
      msgq_number_slot(tctx, q, ring, e);
      return e;
    }
    if (pass == 0) msgq_free_inactive_msgs(tctx, q, size);
  }
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_ALLOC, q, "failed to allocate msg lseqno %llu rseqno %llu free %u\n",
            (unsigned long long)msgq_aload(ring->lseqno), (unsigned long long)msgq_aload(ring->rseqno),
            (unsigned)q->msgq_rheap_size);
  /* The slot goes back unnumbered; the journal must not keep naming a
   * slot this thread no longer holds. */
  jringe(tctx, q, state_allocated_ringe, e);
  if (!msgq_acas(e->msgqe_lock, tctx->id, 0))
    MSGQ_TRC(tctx, 1, q, "failed to free msgqe ring %p index %llu \n", (void *)ring,
             (unsigned long long)e->msgqe_index);
  jringe(tctx, q, state_none, nullptr);
  return nullptr;
}

/* ---------------------------------------------------------------------- */
/* Priority list.                                                           */

namespace {

inline uint64_t qoff(const msgque *q, const void *p) {
  return static_cast<uint64_t>(reinterpret_cast<const char *>(p) - reinterpret_cast<const char *>(q));
}

inline msgq_olink *qlink(msgque *q, uint64_t off) {
  return reinterpret_cast<msgq_olink *>(reinterpret_cast<char *>(q) + off);
}

/* The slot at a list offset, or NULL when the offset names no slot. */
inline msgqe *list_slot(msgque *q, msgq_ring *ring, uint64_t off) {
  uint64_t first = qoff(q, msgq_slot(ring, 0));
  if (off < first || (off - first) % MSGQ_SLOT_SIZE || (off - first) / MSGQ_SLOT_SIZE >= ring->count) return nullptr;
  return reinterpret_cast<msgqe *>(reinterpret_cast<char *>(q) + off);
}

/* Sequence number x has been taken into the list or passed over: account
 * for it in listseqno and move the scan position past it. */
inline void take_seq(msgq_ring *ring, uint64_t x) {
  uint64_t l = msgq_aload(ring->listseqno);
  while (l < x && !msgq_acas(ring->listseqno, l, x)) l = msgq_aload(ring->listseqno);
  msgq_acas(ring->scanseqno, x, x + 1);
}

inline int64_t slot_type(const msgqe *e) { return msgq_aref_c(e->msgqe_type).load(std::memory_order_acquire); }

inline bool serving_root(const msgque *q) { return q->msgq_server == 1 && q->msgq_root == 0; }

}  // namespace

int msgq_msgtyp_compare(const msgqe *e, int64_t msgtyp, uint32_t rule) {
  int64_t t = slot_type(e);
  switch (rule) {
    case msgqtypEQUAL: return t == msgtyp;
    case msgqtypATMOST:
      /* type <= -msgtyp, without overflow for the most negative type */
      return msgtyp == INT64_MIN ? 1 : t <= -msgtyp;
    case msgqtypEXCEPT: return t != msgtyp;
    default: return 0;
  }
}

bool msgq_priolist_first_match(msgque *q, const msgqe *e, int64_t msgtyp, uint32_t rule) {
  msgq_ring *ring = msgq_ring_of(q);
  const uint64_t hoff = qoff(q, &ring->priolist);
  if (msgq_aload(e->msgqe_next) == 0 || msgq_aload(e->msgqe_prev) == 0) return false; /* not in the list */
  if (!msgq_msgtyp_compare(e, msgtyp, rule)) return false;
  const uint64_t prev = msgq_aload(e->msgqe_prev);
  if (prev == hoff) return true;
  const msgqe *p = list_slot(q, ring, prev);
  if (!p) return false;
  switch (rule) {
    case msgqtypEQUAL:
      /* Equal types lie together in write order: e must open its run. */
      return slot_type(p) != msgtyp;
    case msgqtypEXCEPT: {
      /* Only entries of the excluded type may lie in front of e. */
      const msgqe *first = list_slot(q, ring, msgq_aload(ring->priolist.next));
      return first && slot_type(p) == msgtyp && slot_type(first) == msgtyp;
    }
    default:
      /* The lowest accepted type is the list's first entry. */
      return false;
  }
}

void msgq_insert_msg_to_priolist(msgq_tctx *tctx, msgque *q, msgq_olink *head, msgqe *start, msgqe *e) {
  msgq_ring *ring = msgq_ring_of(q);
  uint64_t hoff = qoff(q, head);
  uint64_t eoff = qoff(q, e);
  int64_t type = e->msgqe_type;

  jpriolist(tctx, q, state_priolist_updating);
  uint64_t pos; /* the new entry goes in front of pos */
  if (msgq_aload(head->next) == hoff) {
    pos = hoff;
  } else if (start && start->msgqe_type == type) {
    pos = msgq_aload(start->msgqe_next);
  } else {
    pos = start ? qoff(q, start) : msgq_aload(head->next);
    for (uint32_t steps = 0; pos != hoff; steps++) {
      msgqe *p = list_slot(q, ring, pos);
      if (!p || steps > ring->count) {
        MSGQ_TRC(tctx, 3, q, "priority list damaged at offset %llu\n", (unsigned long long)pos);
        pos = hoff;
        break;
      }
      if (p->msgqe_type > type) break;
      pos = msgq_aload(p->msgqe_next);
    }
  }
  msgq_olink *at = qlink(q, pos);
  uint64_t prev = msgq_aload(at->prev);
  msgq_astore(e->msgqe_next, pos);
  msgq_astore(e->msgqe_prev, prev);
  msgq_astore(qlink(q, prev)->next, eoff);
  msgq_astore(at->prev, eoff);
  jpriolist(tctx, q, state_priolist_updated);
}

void msgq_remove_msg_from_priolist(msgq_tctx *tctx, msgque *q, msgqe *e) {
  uint64_t next = msgq_aload(e->msgqe_next);
  uint64_t prev = msgq_aload(e->msgqe_prev);
  if (next == 0 || prev == 0) return; /* not linked */
  jpriolist(tctx, q, state_priolist_updating);
  msgq_astore(qlink(q, prev)->next, next);
  msgq_astore(qlink(q, next)->prev, prev);
  msgq_astore(e->msgqe_next, 0);
  msgq_astore(e->msgqe_prev, 0);
  jpriolist(tctx, q, state_priolist_updated);
}

void msgq_priolist_reset(msgque *q) {
  msgq_ring *ring = msgq_ring_of(q);
  uint64_t hoff = qoff(q, &ring->priolist);
  msgq_astore(ring->priolist.next, hoff);
  msgq_astore(ring->priolist.prev, hoff);
  for (uint32_t i = 0; i < ring->count; i++) {
    msgqe *e = msgq_slot(ring, i);
    msgq_astore(e->msgqe_next, 0);
    msgq_astore(e->msgqe_prev, 0);
  }
}

uint32_t msgq_add_msgs_to_priolist(msgq_tctx *tctx, msgq_op *op, msgque *q) {
  msgq_ring *ring = msgq_ring_of(q);
  if (!(msgq_aload(ring->rseqno) > msgq_aload(ring->lseqno))) return 0;
  uint64_t b = msgq_aload(ring->listbound);

  msgq_get_ring_lock(tctx, q);
  uint32_t count = ring->count;
  msgq_olink *head = &ring->priolist;
  msgqe *hint = nullptr;
  uint32_t n = 0;
  unsigned revisits = 0;

  /* The scan follows the sequence numbers from scanseqno on: the slot of
   * number x is x mod count. A slot that holds any other number ends the
   * scan, so that a slot already in the list is never linked again once
   * the ring has wrapped. */
  /* Each step moves the position by one number; a position set back to
   * the read position by a repair may need up to a second round. */
  for (uint64_t advanced = 0; advanced < 2ull * count;) {
    uint64_t x = msgq_aload(ring->scanseqno);
    uint32_t idx = static_cast<uint32_t>(x % count);
    msgqe *e = msgq_slot(ring, idx);
    bool moved = false;

    uint64_t sq = msgq_aload(e->msgqe_seqno);
    if (msgq_aload(e->msgqe_active)) {
      if (sq < x) break; /* taken in already: the scan has come round the ring */
      if (sq > x) {
        /* The slot holds a later number: x was consumed before the
         * scan came here (the scan position was set back). */
        msgq_acas(ring->scanseqno, x, x + 1);
        moved = true;
      } else if (serving_root(q) && msgq_aload(e->msgqe_offset) == 0) {
        /* An empty message (a write that was repaired): release it. */
        jringe(tctx, q, state_readtry_ringe, e);
        if (msgq_acas(e->msgqe_lock, 0, tctx->id)) {
          /* Still the empty message numbered x (not a slot written again). */
          if (msgq_aload(e->msgqe_active) && msgq_aload(e->msgqe_seqno) == x && msgq_aload(e->msgqe_offset) == 0) {
            jringe(tctx, q, state_readown_ringe, e);
            if (msgq_free_slot(tctx, q, e, op) != msgqerrNONE) {
              MSGQ_TRC(tctx, 1, q, "failed to update writer entry\n");
            } else {
              take_seq(ring, x);
              moved = true;
            }
          } else {
            msgq_acas(e->msgqe_lock, tctx->id, 0);
          }
        }
      } else {
        if (!hint || hint->msgqe_type > e->msgqe_type)
          msgq_insert_msg_to_priolist(tctx, q, head, nullptr, e);
        else
          msgq_insert_msg_to_priolist(tctx, q, head, hint, e);
        take_seq(ring, x);
        ring->lastidx = idx;
        hint = e;
        n++;
        moved = true;
      }
    } else {
      uint64_t ts = msgq_aload(e->msgqe_tseqno);
      if (ts != 0 && ts == msgq_aload(ring->listseqno) + 1 && ts == x) {
        /* An abandoned write at the head of the sequence. */
        jringe(tctx, q, state_readtry_ringe, e);
        if (msgq_acas(e->msgqe_lock, 0, tctx->id)) {
          if (msgq_aload(e->msgqe_tseqno) == x) {
            msgq_astore(e->msgqe_seqno, x);
            jringe(tctx, q, state_readown_ringe, e);
            msgq_astore(e->msgqe_tseqno, 0);
            if (msgq_free_slot(tctx, q, e, op) != msgqerrNONE) MSGQ_TRC(tctx, 1, q, "failed to update writer entry\n");
            take_seq(ring, x);
            moved = true;
          } else {
            msgq_acas(e->msgqe_lock, tctx->id, 0);
          }
        }
      } else if (sq > x || (sq == x && msgq_aload(e->msgqe_lock) == 0 && x <= msgq_aload(ring->listseqno))) {
        /* Consumed before the scan came here (a later number in
         * the slot means its writer is reusing it). */
        msgq_acas(ring->scanseqno, x, x + 1);
        moved = true;
      } else if (!(b != 0 && b >= x)) {
        break;
      }
    }
    if (moved) {
      advanced++;
      revisits = 0;
    } else if (++revisits >= SCAN_REVISITS) {
      /* A write that does not complete (its writer may be dead) must
       * not hold the ring lock: stop here, a later scan goes on. */
      MSGQ_TRC(tctx, 1, q, "scan stops waiting at seqno %llu\n", (unsigned long long)x);
      break;
    } else {
      spin_pause(revisits);
    }
  }
  msgq_astore(ring->listbound, 0);
  msgq_put_ring_lock(tctx, q);
  return n;
}

/* Moves the in-order position from r past slot e when e no longer holds
 * number r + 1 unread: either it was consumed out of order (inactive, free,
 * within listseqno) or a writer has reused the slot for a later number
 * (whether that message is still there, or read by type meanwhile too).
 * Readers move the position under the ring lock, so this does too. */
static bool advance_readpos(msgq_tctx *tctx, msgque *q, msgq_ring *ring, msgqe *e, uint64_t r, bool reused) {
  bool moved = false;
  msgq_get_ring_lock(tctx, q);
  if (msgq_aload(ring->readseqno) == r) {
    uint64_t sq = msgq_aload(e->msgqe_seqno);
    if (reused)
      moved = sq > r + 1;
    else
      moved = !msgq_aload(e->msgqe_active) && msgq_aload(e->msgqe_lock) == 0 && sq == r + 1 &&
              sq <= msgq_aload(ring->listseqno) && msgq_aload(e->msgqe_tseqno) == 0;
    if (moved) msgq_aadd(ring->readseqno, 1);
  }
  msgq_put_ring_lock(tctx, q);
  return moved;
}

msgqe *msgq_find_next_msg_noscan(msgq_tctx *tctx, msgq_op *op, msgque *q, uint64_t capacity, uint64_t *readpos) {
  msgq_ring *ring = msgq_ring_of(q);
  uint32_t count = ring->count;
  for (unsigned restarts = 0; msgq_aload(ring->rseqno) > msgq_aload(ring->lseqno); restarts++) {
    if (restarts >= CLAIM_TRIES) return nullptr;
    uint64_t r = msgq_aload(ring->readseqno);
    *readpos = r;
    msgqe *e = msgq_slot(ring, (r + 1) % count);

    if (!msgq_aload(e->msgqe_active)) {
      uint64_t ts = msgq_aload(e->msgqe_tseqno);
      if (ts != 0 && ts == msgq_aload(ring->listseqno) + 1) {
        /* An abandoned write: pass over its sequence number. */
        jringe(tctx, q, state_readtry_ringe, e);
        if (!msgq_acas(e->msgqe_lock, 0, tctx->id)) return nullptr;
        if (msgq_aload(e->msgqe_tseqno) == ts && ts == msgq_aload(ring->listseqno) + 1) {
          msgq_astore(e->msgqe_seqno, ts);
          jringe(tctx, q, state_readown_ringe, e);
          msgq_astore(e->msgqe_tseqno, 0);
          if (msgq_free_slot(tctx, q, e, op) != msgqerrNONE) MSGQ_TRC(tctx, 1, q, "failed to update writer entry\n");
          msgq_aadd(ring->readseqno, 1);
          take_seq(ring, ts);
        } else {
          msgq_acas(e->msgqe_lock, tctx->id, 0);
        }
        continue;
      }
      /* The next number was taken in by a scan and consumed, or passed
       * over there: move the in-order position past it. */
      if (msgq_aload(e->msgqe_seqno) == r + 1 && r + 1 <= msgq_aload(ring->listseqno)) {
        if (advance_readpos(tctx, q, ring, e, r, false)) continue;
      }
      /* The slot was written again after number r + 1 left it, and that
       * later message has been read by type as well (or is being written):
       * number r + 1 is gone, move past it. */
      if (msgq_aload(e->msgqe_seqno) > r + 1 && advance_readpos(tctx, q, ring, e, r, true)) continue;
      return nullptr;
    }
    if (msgq_aload(ring->readseqno) != r) continue;
    uint64_t sq = msgq_aload(e->msgqe_seqno);
    if (sq != r + 1) {
      /* Number r + 1 was read out of order and a writer has since
       * reused its slot: the in-order position moves past it, so that
       * the newer message is not taken for the next one. */
      if (sq > r + 1)
        advance_readpos(tctx, q, ring, e, r, true);
      else if (restarts > ring->count)
        return nullptr;
      continue;
    }
    if (serving_root(q) && msgq_aload(e->msgqe_offset) == 0) {
      /* An empty message: release it and go on. */
      jringe(tctx, q, state_readtry_ringe, e);
      if (msgq_acas(e->msgqe_lock, 0, tctx->id)) {
        /* Still the empty message at the position: meanwhile it may have
         * been released and the slot written again with a real one. */
        if (msgq_aload(e->msgqe_active) && msgq_aload(e->msgqe_seqno) == r + 1 && msgq_aload(e->msgqe_offset) == 0 &&
            msgq_aload(ring->readseqno) == r) {
          uint64_t x = r + 1;
          jringe(tctx, q, state_readown_ringe, e);
          if (msgq_free_slot(tctx, q, e, op) != msgqerrNONE) {
            MSGQ_TRC(tctx, 1, q, "failed to update writer entry\n");
          } else {
            msgq_aadd(ring->readseqno, 1);
            take_seq(ring, x);
          }
        } else {
          msgq_acas(e->msgqe_lock, tctx->id, 0);
        }
      } else {
        spin_pause(restarts);
      }
      continue;
    }
    if (msgq_aload(e->msgqe_size) > capacity) {
      tctx->tctx_toobig++;
      return nullptr;
    }
    return e;
  }
  return nullptr;
}

msgqe *msgq_find_msgtyp_msg_noscan(msgq_tctx *tctx, msgq_op *op, msgque *q, uint64_t capacity, uint64_t *readpos,
                                   int64_t msgtyp, uint32_t rule) {
  msgq_ring *ring = msgq_ring_of(q);
  msgq_olink *head = &ring->priolist;
  uint64_t hoff = qoff(q, head);

  /* The lowest type (msgqtypATMOST) or any other type (msgqtypEXCEPT)
   * can be among messages committed since the last scan: take them in
   * before answering. */
  if (rule != msgqtypEQUAL) msgq_add_msgs_to_priolist(tctx, op, q);

  for (uint32_t rounds = 0; msgq_aload(ring->rseqno) > msgq_aload(ring->lseqno); rounds++) {
    msgqe *found = nullptr;
    uint64_t pos = msgq_aload(head->next);
    for (uint32_t steps = 0; pos != hoff && steps <= ring->count; steps++) {
      *readpos = msgq_aload(ring->readseqno);
      msgqe *e = list_slot(q, ring, pos);
      if (!e) break; /* changed under us; the reader re-checks what it takes */
      int64_t t = slot_type(e);
      if (rule == msgqtypEQUAL && t > msgtyp) break;
      if (rule == msgqtypATMOST && msgtyp != INT64_MIN && t > -msgtyp) break;
      if (msgq_msgtyp_compare(e, msgtyp, rule)) {
        found = e;
        break;
      }
      pos = msgq_aload(e->msgqe_next);
    }
    if (found) {
      if (msgq_aload(found->msgqe_size) > capacity) {
        tctx->tctx_toobig++;
        return nullptr;
      }
      return found;
    }
    if (rounds > ring->count || msgq_add_msgs_to_priolist(tctx, op, q) == 0) return nullptr;
  }
  return nullptr;
}
