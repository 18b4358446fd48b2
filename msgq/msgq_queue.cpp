/*
 * Queue records: sizing and initialisation of a record and its ring, the two
 * process-shared semaphores, the process queue list and the shared queue
 * table, the instance table of a root queue, records in the daemon segment,
 * and open records with their handles.
 */
#include "msgq_path.h"
#include "msgq_queue.h"

#include "trelk/horvu.h"
#include "trelk/trelk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// Entries are looked up by state number, so they must keep the order of the msgqst constants; a
// state added without its name here would leave a null pointer at that position.
const char *const msgq_state_string[msgqstCOUNT] = {"invalid",          "private", "shared",        "private(reserved)",
                                                    "shared(reserved)", "closed",  "close pending", "delete pending",
                                                    "recovery pending", "error"};

const char *msgq_state_name(uint32_t state) { return state < msgqstCOUNT ? msgq_state_string[state] : "?"; }

// Reached through MSGQ_QASSERT, which is not the standard assert and so also works in builds with
// NDEBUG. The flush comes before abort, which need not write out buffered streams.
void msgq_assert_fail(msgq_tctx *tctx, const char *text, const char *func, int line) {
  (void)tctx;
  fprintf(stderr, "MSGQ assertion \"%s\" failed in %s:%d\n", text, func, line);
  fflush(stderr);
  abort();
}

/* ---------------------------------------------------------------------- */
/* Record size and layout.                                                  */

uint64_t msgq_compute_qsize(uint64_t entries, uint64_t datasize, uint32_t server, uint32_t heap) {
  // The fixed part already counts the record header, the ring header and one extra slot: 968 + 104
  // + 112 = 1184. With 10 entries the ring therefore ends at 1184 + 1120 = 2304, which is also
  // where msgq_init_q puts the journal.
  uint64_t size = MSGQ_QFIXED_SIZE + MSGQ_SLOT_SIZE * entries;
  if (server) {
    size += 2 * datasize;
    if (heap) size += msgq_compute_heap_msize(datasize, entries);
  } else {
    // A writer's shadow gets room for the heap tables whatever the heap argument says, matching
    // msgq_init_q, which sets a heap offset for it in both cases.
    size += msgq_compute_heap_msize(datasize, entries);
  }
  // Together with the mask below, the 39 leaves 32 to 39 spare bytes and a multiple of 8: a sum of
  // 100 becomes 139 and then 136.
  size += MSGQ_JOURNAL_ARRAY_BYTES + static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + 39;
  return size & ~uint64_t(7);
}

// Needs msgq_entries to be set already, since both the cleared length and the slot count come from
// it. Everything the ring held is lost, including the payload offsets kept in its slots.
void msgq_init_ring(msgq_tctx *tctx, msgque *q) {
  MSGQ_QASSERT(tctx, q->msgq_entries, "msgq->msgq_entries");
  msgq_ring *ring = msgq_ring_of(q);
  // One slot more than count is cleared, the extra one that MSGQ_QFIXED_SIZE makes room for; the
  // loops over the ring stop at count and do not reach it.
  std::memset(static_cast<void *>(ring), 0, MSGQ_RING_HDR_SIZE + MSGQ_SLOT_SIZE * (q->msgq_entries + 1));
  ring->ring_rsv20 = 1;
  // The scan starts at 1 because msgq_init_q also starts wseqno at 1.
  ring->scanseqno = 1;
  // Zero is a valid slot index, so "no slot linked yet" needs a value outside the range.
  ring->lastidx = 0xffffffffu;
  ring->count = static_cast<uint32_t>(q->msgq_entries);
  // An empty list points at its own head. The link is an offset, here 0x3c8 + 0x50 = 0x418, so it
  // holds at whatever address a process has the record attached.
  uint64_t head = msgq_qoff(q, &ring->priolist);
  ring->priolist.next = head;
  ring->priolist.prev = head;
  for (uint32_t i = 0; i < ring->count; i++) msgq_slot(ring, i)->msgqe_index = i;
}

// Reads msgq_server, msgq_entries and, for a data area behind a heap, msgq_heapreq, so the caller
// fills these in first. Semaphores are left to msgq_setup_sems, and registration must come later
// because the mapped flag and both buffer ids are cleared here.
void msgq_init_q(msgq_tctx *tctx, msgque *q, uint32_t withdata, uint32_t heap) {
  q->msgq_journal_off = MSGQ_QFIXED_SIZE + MSGQ_SLOT_SIZE * q->msgq_entries;
  uint64_t after_journal = q->msgq_journal_off + MSGQ_JOURNAL_ARRAY_BYTES;
  // Without a heap argument a server record keeps the heap offset it has. msgq_reset_q relies on
  // this: it passes 0 for both flags and afterwards still finds the old heap header and data area.
  if (q->msgq_server == 0 || heap) q->msgq_heap_off = after_journal;
  // The data area follows the journal directly, or follows the heap tables when there are some.
  if (withdata)
    q->msgq_heap_base = after_journal + (heap ? msgq_compute_heap_msize(q->msgq_heapreq, q->msgq_entries) : 0);

  msgq_ring *ring = msgq_ring_of(q);
  q->msgq_ring = ring;
  uint64_t head = msgq_qoff(q, &ring->priolist);
  ring->priolist.next = head;
  ring->priolist.prev = head;

  q->msgque_opens = 0;
  q->msgq_ropens = 0;
  q->msgq_mapped = 0;
  q->msgq_listed = 0;
  q->msgq_nwaiters = 0;
  q->msgq_wakes = 0;
  q->msgq_rsv290 = 0;
  q->msgq_busy = 0;
  q->msgq_lock_held = 0;
  std::memset(&q->msgq_lbid, 0, sizeof(q->msgq_lbid));
  std::memset(&q->msgq_regbid, 0, sizeof(q->msgq_regbid));
  std::memset(&q->msgq_rpid, 0, sizeof(q->msgq_rpid));
  std::memset(&q->msgq_wpid, 0, sizeof(q->msgq_wpid));
  q->msgq_rpid_set = 0;
  q->msgq_wpid_set = 0;
  // Clears from msgq_rserver to the end of the header, 0x3c8 - 0x340 = 136 bytes, which are the
  // fields used only by a shadow. The ring begins right behind and is not touched.
  std::memset(reinterpret_cast<char *>(q) + offsetof(msgque, msgq_rserver), 0,
              MSGQ_QHDR_SIZE - offsetof(msgque, msgq_rserver));
  q->msgq_wake_rseqno = ~uint64_t(0);
  // Starting at 1 keeps sequence number 0 free, which msgqe_tseqno uses for "no abandoned write".
  q->wseqno = 1;
  // msgq_registered_here compares this address with the calling thread's to decide who may release
  // the registration, so the thread that initialises the record should be the one that registers
  // it.
  std::memcpy(q->msgq_addr, tctx->port_addr, sizeof(q->msgq_addr));
  msgq_state_change(tctx, q, msgqstCLOSED);
}

// Both semaphores are shared between processes and start at 1: the lock is free, and a first
// sem_wait on the wait semaphore returns at once. On failure neither is left initialised.
msgqerr msgq_setup_sems(msgq_tctx *tctx, msgque *q) {
  q->msgq_lock_owner = 0;
  if (sem_init(&q->msgq_lock_sem, 1, 1) != 0) {
    MSGQ_TRC(tctx, 3, q, "init failed errno %u\n", (unsigned)errno);
    return msgqerrFAIL;
  }
  q->msgq_lock_held = 0;
  if (sem_init(&q->msgq_wait_sem, 1, 1) != 0) {
    MSGQ_TRC(tctx, 3, q, "init failed errno %u\n", (unsigned)errno);
    // The lock semaphore was already made, so it is taken down again before reporting the failure.
    sem_destroy(&q->msgq_lock_sem);
    return msgqerrFAIL;
  }
  return msgqerrNONE;
}

namespace {

// What precedes a queue record in its allocation: how it was made and its
// length, so that msgq_free_q gives it back the same way. One line, so the
// record starts on a line of its own.
struct qrec_head {
  // Checked and then cleared by msgq_free_q, to stop on a pointer that did not come from
  // msgq_alloc_q.
  uint64_t magic;
  uint64_t made;   // qrecMAPPED, qrecCALLBACK or qrecARENA
  uint64_t bytes;  // of the whole allocation, this head included
  // Three words and five of padding make 64 bytes, the size asserted below.
  uint64_t pad[5];
};
static_assert(sizeof(qrec_head) == MSGQ_LINE_BYTES);
constexpr uint64_t kQrecMagic = 0x6d73677172656331ull;  // "msgqrec1"
enum : uint64_t {
  qrecCALLBACK = 0,  // the process's allocation callbacks
  qrecMAPPED = 1,    // an anonymous mapping of its own
  qrecARENA = 2,     // the transport's shareable arena (peer_memctx)
};
// The arena gets the same tag when a record is allocated and when it is freed.
constexpr const char *kArenaTag = "msgq queue record";

// Valid only for records made by msgq_alloc_q; a record in the daemon segment goes back through
// msgq_shm_delete_q instead.
qrec_head *head_of(msgque *q) { return reinterpret_cast<qrec_head *>(q) - 1; }

// The process's memory context of the shareable arena, derived on first use
// from the memory context of the calling thread's transport context;
// nullptr when the transport has none.
horvu_memctx *peer_memctx(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  auto slot = msgq_aref(p->peer_memctx);
  // The acquire load pairs with the release in the exchange below, so a context seen here is seen
  // fully set up.
  if (void *m = slot.load(std::memory_order_acquire)) return static_cast<horvu_memctx *>(m);
  trelk_ctx *lctx = tctx->lctx;
  if (!trelk_ctx_ok(lctx)) return nullptr;
  trelk_err err;
  trelk_err_clear(&err);
  void *fn = nullptr;
  // A failure here or below is not remembered: the caller falls back to a mapping of its own, and
  // the next call tries again.
  if (trelk_dlsym(&err, lctx, "trelk_get_horvu_mem_ctxt", &fn, 0) != TRELK_DONE || !fn) return nullptr;
  horvu_memctx *base = reinterpret_cast<trelk_get_horvu_mem_ctxt_fn>(fn)(lctx);
  if (!base || !base->ops || !base->ops->derive) return nullptr;
  horvu_memctx *m = base->ops->derive(base, HORVU_MEM_DERIVE_DEFAULT | HORVU_MEM_DERIVE_SHAREABLE);
  if (!m) return nullptr;
  // Two threads may derive one each at once: the first stored is used, the
  // other stays unused (derived contexts live to the end of the process).
  void *expected = nullptr;
  // When another thread stored its context first, the failed exchange puts that one into expected,
  // and it is returned so that all arena records share one context.
  if (!slot.compare_exchange_strong(expected, m, std::memory_order_acq_rel, std::memory_order_acquire))
    return static_cast<horvu_memctx *>(expected);
  return m;
}

}  // namespace

// Memory comes from the process's callbacks if there are any; otherwise from the arena for records
// that peers write, with an anonymous mapping as the fallback. The callbacks have no fallback: if
// they fail, the call fails. The tag only appears in the failure trace.
msgque *msgq_alloc_q(msgq_tctx *tctx, uint64_t size, const char *tag, msgq_qrec_use use) {
  msgq_pctx *p = tctx->pctx;
  // The head is counted in, because munmap later needs the length of the whole allocation.
  const uint64_t bytes = size + sizeof(qrec_head);
  void *mem = nullptr;
  uint64_t made = qrecCALLBACK;
  if (p && p->malloc_cb) {
    mem = msgq_default_malloc(p, bytes);
    // Memory from a callback may hold old contents, so it has to be cleared by hand to keep the
    // promise of a zeroed record.
    if (mem) std::memset(mem, 0, size_t(bytes));
  } else {
    // Arena blocks and fresh anonymous pages are zero: nothing is written
    // here, so the parts no thread ever writes (journals of other thread
    // ids) cost no memory.
    if (use == msgqrecPEERS && p) {
      if (horvu_memctx *m = peer_memctx(tctx)) {
        mem = m->ops->alloc(m, HORVU_MEM_FLAGS_DEFAULT, bytes, 0, kArenaTag);
        if (mem) made = qrecARENA;
      }
    }
    // Reached for local records, and for peer records when the arena is not available or has no
    // room.
    if (!mem) {
      mem = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mem == MAP_FAILED)
        mem = nullptr;
      else
        made = qrecMAPPED;
    }
  }
  if (!mem) {
    MSGQ_TRC(tctx, 3, nullptr, "alloc Q failed %s \n", tag ? tag : "");
    return nullptr;
  }
  auto *h = static_cast<qrec_head *>(mem);
  h->magic = kQrecMagic;
  h->made = made;
  h->bytes = bytes;
  // The caller gets the address behind the head; head_of steps back over it.
  return reinterpret_cast<msgque *>(h + 1);
}

// Gives the memory back the way its head says it was obtained. It does not touch lists,
// registration or semaphores, so those must be dealt with first; a null record is ignored.
void msgq_free_q(msgq_pctx *pctx, msgque *q) {
  if (!q) return;
  qrec_head *h = head_of(q);
  MSGQ_QASSERT(nullptr, h->magic == kQrecMagic, "queue record head");
  h->magic = 0;
  switch (h->made) {
    case qrecMAPPED: munmap(h, size_t(h->bytes)); break;
    case qrecARENA: {
      // An arena record can only have been made after peer_memctx stored its context, and that
      // context is not replaced, so it is there to be loaded.
      auto *m = static_cast<horvu_memctx *>(msgq_aref(pctx->peer_memctx).load(std::memory_order_acquire));
      void *mem = h;
      m->ops->free(m, &mem, kArenaTag);
      break;
    }
    // The callbacks handed out the address of the head, so that address goes back to them, not the
    // record's.
    default: msgq_default_free(pctx, h);
  }
}

// Counts without taking the ring lock, so the number is a snapshot that may change while writers
// or readers are at work. Reset, reuse and the closing of an instance queue take zero to mean that
// the queue is drained.
uint32_t msgq_active_entries(msgq_tctx *tctx, msgque *q) {
  msgq_ring *ring = msgq_ring_of(q);
  uint32_t n = 0;
  for (uint32_t i = 0; i < ring->count; i++)
    if (msgq_aload(msgq_slot(ring, i)->msgqe_active)) n++;
  MSGQ_TRC(tctx, 1, q, "active entries %u \n", n);
  return n;
}

uint64_t msgq_active_bytes(msgq_tctx *tctx, msgque *q) {
  msgq_ring *ring = msgq_ring_of(q);
  uint64_t n = 0;
  for (uint32_t i = 0; i < ring->count; i++) {
    msgqe *e = msgq_slot(ring, i);
    if (msgq_aload(e->msgqe_active)) n += msgq_aload(e->msgqe_size);
  }
  // Only the low 32 bits are traced; the returned total keeps all 64.
  MSGQ_TRC(tctx, 1, q, "active bytes %u \n", (unsigned)n);
  return n;
}

// Brings a drained record back to its state after creation without allocating it again. Nobody may
// be blocked on either semaphore, since destroying one with waiters is undefined. The record ends
// CLOSED, or in ERROR when the semaphores cannot be made; the state is the only sign of that.
void msgq_reset_q(msgq_tctx *tctx, msgque *q) {
  MSGQ_QASSERT(tctx, 0 == msgq_active_entries(tctx, q), "0 == msgq_active_entries(tctx, msgq)");
  sem_destroy(&q->msgq_wait_sem);
  sem_destroy(&q->msgq_lock_sem);
  msgq_init_ring(tctx, q);
  // Both flags are 0 so that the heap and data offsets survive for the fresh layout below.
  msgq_init_q(tctx, q, 0, 0);
  /* The ring no longer knows the payloads its slots kept cached: lay the
   * heap out afresh so that their pages are not lost. */
  if (q->msgq_server && q->msgq_heap_off && q->msgq_heap_size)
    msgq_heap_initialize(tctx, q, msgq_heap_of(q), q->msgq_heap_base, q->msgq_heap_size, q->msgq_entries);
  /* A reset record is used again without a new set-up: give it working
   * semaphores at once. */
  if (msgq_setup_sems(tctx, q) != 0) msgq_state_change(tctx, q, msgqstERROR);
}

/* ---------------------------------------------------------------------- */
/* Queue list and shared queue table (callers hold the process lock).      */

static msgqerr qtab_insert(msgq_tctx *tctx, msgque *q) {
  msgq_qtab *tab = tctx->pctx->qtab;
  // A missing table and a full one give the same error.
  if (!tab) return msgqerrNOENT;
  for (uint32_t i = 0; i < MSGQ_QTAB_ENTRIES; i++) {
    // The first free entry is taken with no check for duplicates; the listed flag tested in
    // list_insert keeps a record from being entered twice.
    if (tab->entry[i].que == nullptr) {
      tab->entry[i].key = q->msgq_key;
      tab->entry[i].que = q;
      MSGQ_TRC(tctx, 1, q, "inserted into shared qtab at %d\n", (int)i);
      return msgqerrNONE;
    }
  }
  return msgqerrNOENT;
}

// The entry must match in address and in key, so msgq_key must not change while the record is in
// the table, or the entry would not be found again.
static msgqerr qtab_remove(msgq_tctx *tctx, msgque *q) {
  msgq_qtab *tab = tctx->pctx->qtab;
  if (!tab) return msgqerrNOENT;
  for (uint32_t i = 0; i < MSGQ_QTAB_ENTRIES; i++) {
    msgq_qtab_entry &en = tab->entry[i];
    if (en.que == q && msgq_key_match(en.key, q->msgq_key)) {
      std::memset(&en.key, 0, sizeof(en.key));
      en.que = nullptr;
      return msgqerrNONE;
    }
  }
  return msgqerrNOENT;
}

// The caller chooses which flag guards the insertion: the record's own msgq_listed, or op_listed
// of one open record. A private record goes to the process list, a segment record to the table.
static msgqerr list_insert(msgq_tctx *tctx, msgque *q, uint32_t &listed) {
  if (listed) {
    MSGQ_TRC(tctx, 1, q, "already inserted\n");
    return msgqerrNONE;
  }
  if (q->msgq_shmem == 0) {
    // The retired list uses the same link field, so a record can be on only one of the two lists
    // at a time.
    msgq_list_append(&tctx->pctx->qlist, &q->msgq_link);
  } else {
    msgqerr rc = qtab_insert(tctx, q);
    // The flag stays 0 after a failure, so the insertion can be tried again.
    if (rc) return rc;
  }
  listed = 1;
  return msgqerrNONE;
}

static msgqerr list_remove(msgq_tctx *tctx, msgque *q, uint32_t &listed) {
  if (!listed) {
    MSGQ_TRC(tctx, 1, q, "Q not in table \n");
    return msgqerrNONE;
  }
  if (q->msgq_shmem == 0) {
    msgq_list_unlink(&q->msgq_link);
  } else {
    msgqerr rc = qtab_remove(tctx, q);
    // The flag stays set, since the record was not taken out.
    if (rc) return rc;
  }
  listed = 0;
  return msgqerrNONE;
}

msgqerr msgq_insert_q(msgq_tctx *tctx, msgque *q) { return list_insert(tctx, q, q->msgq_listed); }

// A process other than the daemon notes the listing in its open record, because msgq_listed of a
// segment record lies in memory that other processes see too.
msgqerr msgq_insert_q_local(msgq_tctx *tctx, msgque *q, msgq_op *op) {
  MSGQ_QASSERT(tctx, 0 == tctx->daemon, "0 == tctx->daemon");
  return list_insert(tctx, q, op->op_listed);
}

msgqerr msgq_remove_q(msgq_tctx *tctx, msgque *q) {
  MSGQ_QASSERT(tctx, 0 == q->msgque_opens, "0 == msgq->msgque_opens");
  return list_remove(tctx, q, q->msgq_listed);
}

msgqerr msgq_remove_q_local(msgq_tctx *tctx, msgque *q, msgq_op *op) {
  MSGQ_QASSERT(tctx, 0 == tctx->daemon, "0 == tctx->daemon");
  return list_remove(tctx, q, op->op_listed);
}

// The process's own lookup comes first, then the shared table. A server argument of 2 accepts
// either kind, while 0 or 1 must equal msgq_server. No reference is taken on the result.
msgque *msgq_search_q(msgq_tctx *tctx, uint32_t server, msgq_qinst instance, msgq_key key) {
  msgque *q = msgq_lookup_msgq(tctx, server, instance, key);
  if (q) return q;
  msgq_qtab *tab = tctx->pctx->qtab;
  if (!tab) return nullptr;
  for (uint32_t i = 0; i < MSGQ_QTAB_ENTRIES; i++) {
    msgque *c = tab->entry[i].que;
    if (!c) continue;
    if (msgq_key_match(c->msgq_key, key) && msgq_qinst_eq(c->msgq_instance, instance) &&
        (server == 2 || c->msgq_server == server))
      return c;
  }
  return nullptr;
}

void msgq_free_record(msgq_tctx *tctx, msgque *q) {
  msgq_pctx *p = tctx->pctx;
  if (q->msgq_mapped && !msgq_registered_here(tctx, q)) {
    /* Remote writers may still reach it until its registration goes. */
    MSGQ_TRC(tctx, 1, q, "Q[%p] freed by the thread that registered it\n", (void *)q);
    msgq_pvt_lock(tctx);
    // The retired list takes over msgq_link, so the record must have left the process list before
    // this point.
    msgq_list_append(&p->retired, &q->msgq_link);
    msgq_aref(p->nretired).fetch_add(1, std::memory_order_acq_rel);
    msgq_pvt_unlock(tctx);
    return;
  }
  // The registration goes first, so that no remote write can land in memory that has been freed.
  if (q->msgq_mapped) msgq_unmap_q(tctx, q);
  MSGQ_TRC(tctx, 1, q, "pvt Q delete \n");
  msgq_free_q(p, q);
}

// Works on private records without opens. A root also frees its instance queues, after unlisting
// itself so that no search finds it half taken apart.
void msgq_private_delete_q(msgq_tctx *tctx, msgque *q) {
  MSGQ_QASSERT(tctx, 0 == q->msgq_shmem, "0 == msgq->msgq_shmem");
  if (q->msgq_listed) msgq_remove_q(tctx, q);
  if (q->msgq_server && q->msgq_root == 0) {
    /* A root takes its instance queues with it. Nobody reads it any more
     * (it has no open left), so they no longer depend on it. */
    for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
      uint64_t off = msgq_aload(q->msgq_instab[i]);
      msgq_astore(q->msgq_instab[i], 0);
      // At most 64 queues are followed in each slot, so a chain that loops cannot keep this
      // running for ever.
      for (uint32_t n = 0; off != 0 && n < 64; n++) {
        msgque *qi = msgq_inst_q(tctx, off);
        // The successor is read before the free, after which qi may be gone.
        off = qi->msgq_chain;
        // A queue that has to wait on the retired list must not keep naming a root that is about
        // to be freed.
        msgq_astore(qi->msgq_root, 0);
        msgq_free_record(tctx, qi);
      }
    }
    // Also frees instance queues of this root that were retired earlier.
    msgq_reap_retired(tctx, q);
  }
  msgq_free_record(tctx, q);
}

void msgq_forget_registrations(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  auto forget = [tctx](msgque *q) {
    // Only registrations made by this thread are dropped; those of other threads still stand.
    if (q->msgq_mapped && msgq_registered_here(tctx, q)) q->msgq_mapped = 0;
  };
  msgq_pvt_lock(tctx);
  for (msgq_list *e = p->qlist.next; e != &p->qlist; e = e->next) {
    msgque *q = MSGQ_CONTAINER(e, msgque, msgq_link);
    forget(q);
    // Only a serving root has an instance table worth walking.
    if (!q->msgq_server || q->msgq_root != 0) continue;
    for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
      uint64_t off = msgq_aload(q->msgq_instab[i]);
      for (uint32_t n = 0; off != 0 && n < 64; n++) {
        msgque *qi = msgq_inst_q(tctx, off);
        forget(qi);
        off = msgq_aload(qi->msgq_chain);
      }
    }
  }
  for (msgq_list *e = p->retired.next; e != &p->retired; e = e->next) forget(MSGQ_CONTAINER(e, msgque, msgq_link));
  msgq_pvt_unlock(tctx);
  // Retired records that were waiting for this thread have just lost their registration mark, so
  // they can be freed now.
  msgq_reap_retired(tctx, nullptr);
}

/* ---------------------------------------------------------------------- */
/* Instance table of a root queue.                                          */

msgque *msgq_inst_q(msgq_tctx *tctx, uint64_t off) { return static_cast<msgque *>(msgq_off2ptr(tctx->pctx, off)); }

uint64_t msgq_q2off(msgq_tctx *tctx, const msgque *q) { return msgq_ptr2off(tctx->pctx, q); }

// Compares only the first queue of each slot's chain, since the queues behind it serve the same
// instance. Returns -1 when there is none.
int msgq_find_q_index(msgq_tctx *tctx, msgque *root, msgq_qinst instance) {
  for (int i = 0; i < int(MSGQ_MAX_INSTANCE_SLOTS); i++) {
    uint64_t off = msgq_aload(root->msgq_instab[i]);
    if (!off) continue;
    msgque *qi = msgq_inst_q(tctx, off);
    if (msgq_qinst_eq(qi->msgq_instance, instance)) return i;
  }
  MSGQ_TRC(tctx, 1, root, "Q not found\n");
  return -1;
}

// Finds a free slot but does not reserve it: the caller must store its queue there before anybody
// else looks. A full table gives 0xffffffff, not an error code.
uint32_t msgq_alloc_q_index(msgq_tctx *tctx, msgque *root) {
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++)
    if (msgq_aload(root->msgq_instab[i]) == 0) return i;
  MSGQ_TRC(tctx, 1, root, "no more instance slots \n");
  return 0xffffffffu;
}

// Takes a drained instance queue out of its root and deletes it; the caller must not use qi after
// success. While unread messages remain it changes nothing and returns BUSY, so it can be tried
// again later.
msgqerr msgq_close_pending_q(msgq_tctx *tctx, msgque *qi) {
  MSGQ_QASSERT(tctx, 0 == qi->msgque_opens, "0 == msgq->msgque_opens");
  MSGQ_QASSERT(tctx, qi->msgq_root, "msgq->msgq_root");
  uint32_t active = msgq_active_entries(tctx, qi);
  if (active) {
    MSGQ_TRC(tctx, 1, qi, "close pending busy %d \n", (int)active);
    return msgqerrBUSY;
  }
  msgque *root = msgq_inst_q(tctx, qi->msgq_root);
  uint64_t self = msgq_q2off(tctx, qi);
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    uint64_t head = msgq_aload(root->msgq_instab[i]);
    // With a chain A, B, C in the slot, closing A makes the slot name B. If A has no successor the
    // slot becomes free.
    if (head == self) {
      if (qi->msgq_chain) {
        MSGQ_TRC(tctx, 1, qi, "collapsing chain Q[%p]\n", (void *)qi);
        msgq_astore(root->msgq_instab[i], qi->msgq_chain);
      } else {
        MSGQ_TRC(tctx, 1, qi, "dropping Instance Q[%p]\n", (void *)qi);
        msgq_astore(root->msgq_instab[i], 0);
      }
      break;
    }
    /* Further down a chain: the queue before it takes its successor, so
     * that no chain keeps naming a deleted queue. */
    bool unlinked = false;
    for (uint32_t n = 0; head != 0 && n < 64 && !unlinked; n++) {
      msgque *prev = msgq_inst_q(tctx, head);
      head = msgq_aload(prev->msgq_chain);
      if (head == self) {
        // With a chain A, B, C, closing B makes A name C. B's own link is left as it is here, so a
        // reader standing on B can still go on to C.
        msgq_astore(prev->msgq_chain, qi->msgq_chain);
        unlinked = true;
      }
    }
    if (unlinked) break;
  }
  msgq_state_change(tctx, qi, msgqstCLOSED);
  msgq_delete_instance_q(tctx, qi);
  return msgqerrNONE;
}

void msgq_delete_instance_q(msgq_tctx *tctx, msgque *qi) {
  if (qi->msgq_shmem) {
    msgq_shm_delete_q(tctx, qi);
  } else {
    /* Readers of its root may still be scanning it. */
    msgq_retire_instance_q(tctx, qi);
  }
}

void msgq_update_rseqno_on_close_pending(msgq_tctx *tctx, msgque *qi) {
  (void)tctx;
  msgq_ring *ring = msgq_ring_of(qi);
  // Without slots the modulo below would divide by zero.
  if (ring->count == 0) return;
  // One round for each slot is enough, since the ring cannot hold more outstanding sequence
  // numbers than that.
  for (uint32_t n = 0; n < ring->count; n++) {
    uint64_t r = msgq_aload(ring->rseqno);
    // Sequence numbers map to slots by remainder: with 4 slots and rseqno 5, the next number 6
    // lies in slot 2.
    msgqe *e = msgq_slot(ring, (r + 1) % ring->count);
    // The number is compared as well as the active flag, because the slot may still hold a message
    // of an earlier lap, such as number 2 in a ring of 4.
    bool committed = msgq_aload(e->msgqe_active) && msgq_aload(e->msgqe_seqno) == r + 1;
    bool abandoned = msgq_aload(e->msgqe_tseqno) == r + 1;
    // Stops at the first gap, so that rseqno does not pass a write that is neither committed nor
    // given up.
    if (!committed && !abandoned) break;
    msgq_aadd(ring->rseqno, 1);
  }
}

/* ---------------------------------------------------------------------- */
/* Records in the daemon segment.                                           */

msgque *msgq_create_shm_q(msgq_tctx *tctx, uint64_t entries, uint32_t server, uint32_t heap, uint64_t datasize,
                          uint32_t flags, msgq_key key, msgq_qinst instance) {
  MSGQ_QASSERT(tctx, tctx->daemon, "tctx->daemon");
  // The geometry of a record in the segment is bounded like a private
  // one's, so that its size is what the record really needs.
  if (entries == 0 || entries > MSGQ_MAX_ENTRIES || datasize < MSGQ_MIN_DATA_BYTES || datasize > MSGQ_MAX_DATA_BYTES) {
    MSGQ_TRC(tctx, 1, nullptr, "shm q of %llu entries of data size %llu refused\n",
             static_cast<unsigned long long>(entries), static_cast<unsigned long long>(datasize));
    return nullptr;
  }
  uint64_t size = msgq_compute_qsize(entries, datasize, server, heap);
  uint32_t attaches = 0;
  msgque *q = msgq_shm_qalloc(tctx, size, &attaches, server ? msgqblkSQUE : msgqblkCQUE, instance, key,
                              (flags & msgq_create_flag_REUSE) ? 1 : 0);
  if (!q) return nullptr;
  // These fields come before the initialisers: msgq_init_ring asserts the entry count, and
  // msgq_init_q derives its offsets from entries, server and heapreq.
  q->msgq_key = key;
  q->msgq_server = server;
  q->msgq_entries = entries;
  q->msgq_shmem = 1;
  q->msgq_msize = size;
  q->msgq_flags = flags;
  q->msgq_heapreq = datasize;
  q->msgq_heap_size = datasize;
  msgq_init_ring(tctx, q);
  msgq_init_q(tctx, q, 1, heap);
  if (heap) msgq_heap_initialize(tctx, q, msgq_heap_of(q), q->msgq_heap_base, q->msgq_heap_size, entries);
  // Registration comes last, after msgq_init_q has cleared the mapped flag and buffer ids; if
  // either step fails, the block goes back to the segment.
  if (msgq_setup_sems(tctx, q) != msgqerrNONE || msgq_map_q(tctx, q) != msgqerrNONE) {
    msgq_shm_delete_q(tctx, q);
    return nullptr;
  }
  return q;
}

// Only traces: the instance queue is kept with its messages and state.
int msgq_reuse_instance_q(msgq_tctx *tctx, msgque *q) {
  MSGQ_TRC(tctx, 1, q, "reuse instance q %p msgs %u state %s \n", (void *)q, msgq_active_entries(tctx, q),
           msgq_state_name(q->msgq_state));
  return 0;
}

// Only messages in the root's own ring prevent the reuse. Instance queues that still hold messages
// are traced and keep their place in the table, which the reset does not clear.
msgqerr msgq_reuse_root_q(msgq_tctx *tctx, msgque *q) {
  if (msgq_active_entries(tctx, q) != 0) return msgqerrBUSY;
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    uint64_t off = msgq_aload(q->msgq_instab[i]);
    if (!off) continue;
    msgque *qi = msgq_inst_q(tctx, off);
    if (msgq_active_entries(tctx, qi)) {
      MSGQ_TRC(tctx, 1, q, "active instance Q[%p] \n", (void *)qi);
      msgq_trace_que(tctx, qi);
    }
  }
  msgq_reset_q(tctx, q);
  return msgqerrNONE;
}

// Returns 1 only when a root was reset for a new use. It returns 0 when the record is not marked
// as a segment record, reuse is not allowed, the record is an instance queue, or the root is still
// busy.
int msgq_shm_ecb(msgq_tctx *tctx, msgq_seg_block *blk, uint32_t reuse) {
  msgque *q = static_cast<msgque *>(msgq_block_payload(blk));
  if (q->msgq_shmem == 0) return 0;
  if (!reuse) {
    MSGQ_TRC(tctx, 1, q, "existing cque\n");
    return 0;
  }
  // A nonzero host address marks an instance queue; a root has none.
  if (q->msgq_instance.ip != 0) {
    msgq_reuse_instance_q(tctx, q);
    return 0;
  }
  return msgq_reuse_root_q(tctx, q) == 0 ? 1 : 0;
}

/* ---------------------------------------------------------------------- */
/* Open records and handles.                                                */

namespace {

// Holds the process lock for a scope, so that early returns such as the failure path in
// msgq_alloc_op release it too.
struct pvt_guard {
  msgq_tctx *t;
  explicit pvt_guard(msgq_tctx *tctx) : t(tctx) { msgq_pvt_lock(t); }
  ~pvt_guard() { msgq_pvt_unlock(t); }
  // A copy would release the lock a second time.
  pvt_guard(const pvt_guard &) = delete;
  pvt_guard &operator=(const pvt_guard &) = delete;
};

}  // namespace

// Call with the process lock held. The table grows by a fixed step when the free list is empty;
// nullptr means that the limit is reached.
msgq_handle_slot *msgq_take_handle_slot(msgq_pctx *p) {
  msgq_list *l = msgq_list_pop(&p->hfree);
  if (!l && p->hcount < MSGQ_HTAB_LIMIT) {
    for (uint32_t i = p->hcount; i < p->hcount + MSGQ_HTAB_GROW; i++) {
      msgq_handle_slot &s = p->htab[i];
      s.index = static_cast<uint16_t>(i);
      s.generation = 1;
      s.kind = msgqhNONE;
      s.obj = nullptr;
      msgq_list_append(&p->hfree, &s.link);
    }
    /* Lock-free lookups read hcount: the new slots are set up first. */
    msgq_aref(p->hcount).store(p->hcount + MSGQ_HTAB_GROW, std::memory_order_release);
    l = msgq_list_pop(&p->hfree);
  }
  return l ? MSGQ_CONTAINER(l, msgq_handle_slot, link) : nullptr;
}

// The generation changes with each release, so a handle kept from the former use no longer matches
// the slot. It skips 0 when it wraps: 65535 is followed by 1.
void msgq_give_handle_slot(msgq_pctx *p, msgq_handle_slot &slot) {
  uint16_t gen = static_cast<uint16_t>(slot.generation + 1);
  slot.generation = gen != 0 ? gen : 1;
  slot.obj = nullptr;
  slot.kind = msgqhNONE;
  msgq_list_append(&p->hfree, &slot.link);
}

msgq_op *msgq_alloc_op(msgq_tctx *tctx, uint32_t shared, const char *tag) {
  msgq_pctx *p = tctx->pctx;
  if (!tag) tag = "";
  // A shared open needs to know the daemon's process id, so a process other than the daemon asks
  // once more when it is unknown, and gives up if it stays unknown.
  if (!tctx->daemon && shared && p->daemon_port && p->daemon_pid == 0) {
    msgq_get_daemon_pid(tctx);
    if (p->daemon_pid == 0) return nullptr;
  }
  msgq_op *op = static_cast<msgq_op *>(msgq_default_malloc(p, sizeof(msgq_op)));
  if (!op) {
    MSGQ_TRC(tctx, 3, nullptr, "alloc op failed %s\n", tag);
    return nullptr;
  }
  std::memset(static_cast<void *>(op), 0, sizeof(*op));
  msgq_list_init(&op->link);
  op->state = msgqopALLOCATED;
  op->open_ref = 1;
  op->pid = p->pid;
  op->pid_start = p->start_time;
  op->uid = static_cast<uint32_t>(geteuid());
  op->gid = static_cast<uint32_t>(getegid());
  std::memcpy(op->daemon_addr, p->daemon_addr, sizeof(op->daemon_addr));
  if (shared) op->daemon_pid = p->daemon_pid;

  {
    pvt_guard g(tctx);
    msgq_handle_slot *s = msgq_take_handle_slot(p);
    // Index 0 counts as a failure, because msgq_delete_op reads a zero hindex as "no handle".
    if (!s || s->index == 0) {
      MSGQ_TRC(tctx, 3, nullptr, "alloc op failed to get handle at %s\n", tag);
      // The record is in no list and no slot yet, so it can be freed directly without the
      // reference count.
      msgq_default_free(p, op);
      return nullptr;
    }
    s->obj = op;
    s->kind = msgqhOPEN;
    op->hindex = s->index;
    op->hgen = s->generation;
    // This first reference belongs to the caller and is the one msgq_free_op gives back.
    op->refs = 1;
    msgq_list_append(&p->oplist, &op->link);
  }
  MSGQ_TRC(tctx, 2, nullptr, "%s op O[%p] %s H[%u]\n", shared ? "shared" : "private", (void *)op, tag,
           (unsigned)op->hindex);
  return op;
}

// The caller must already hold a reference, or otherwise keep the record alive: a plain add does
// not notice a count that has reached 0.
void msgq_getref_op(msgq_tctx *tctx, msgq_op *op) {
  (void)tctx;
  msgq_aadd(op->refs, 1);
}

// Uses compare-and-swap instead of a plain subtraction, so that a count of 0 is caught before it
// wraps around. Only the thread that takes it from 1 to 0 deletes the record.
void msgq_putref_op(msgq_tctx *tctx, msgq_op *op) {
  auto refs = msgq_aref(op->refs);
  uint64_t old = refs.load(std::memory_order_acquire);
  for (;;) {
    /* A reference given back twice is a broken invariant. */
    MSGQ_QASSERT(tctx, old != 0, "op->refs");
    // A failed exchange reloads old, so the assertion is tested again on the current value.
    if (refs.compare_exchange_weak(old, old - 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  if (old == 1) {
    msgq_astore32(op->freed, 1);
    msgq_delete_op(tctx, op);
  }
}

// If this was the last reference, msgq_delete_op takes the process lock again inside this guard,
// so the lock has to allow nesting within one thread.
void msgq_putref_op_withlock(msgq_tctx *tctx, msgq_op *op) {
  pvt_guard g(tctx);
  msgq_putref_op(tctx, op);
}

// Marks the record as freed and gives back one reference; its memory stays until the other holders
// have given back theirs.
void msgq_free_op(msgq_tctx *tctx, msgq_op *op) {
  msgq_astore32(op->freed, 1);
  msgq_putref_op(tctx, op);
}

void msgq_delete_op(msgq_tctx *tctx, msgq_op *op) {
  MSGQ_QASSERT(tctx, 0 == MSGQ_THROP(tctx, op).rdma_ops_pending, "0 == MSGQ_THROP(tctx, op).rdma_ops_pending");
  MSGQ_TRC(tctx, 2, nullptr, "H[%u] O[%p] \n", (unsigned)op->hindex, (void *)op);
  msgq_pctx *p = tctx->pctx;
  {
    pvt_guard g(tctx);
    msgq_handle_slot &s = p->htab[op->hindex];
    // The slot is released only while it still names this record, so a handle that now belongs to
    // another object is left alone.
    if (op->hindex != 0 && s.obj == op) msgq_give_handle_slot(p, s);
    msgq_list_unlink(&op->link);
  }
  // The memory goes last, when neither the handle table nor the open list leads to it any more.
  msgq_default_free(p, op);
}
