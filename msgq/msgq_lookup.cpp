// Lookups of queue records and open records, queue state changes, the
// transport result mapping, the queue trace line, work entries and the
// timing statistics records.
#include "msgqbase.h"
#include "msgq_queue.h"

#include <cerrno>
#include <cstring>

namespace {
// A state above 9 never reaches the table, so a bad state word prints as "unknown" instead of
// indexing past the names.
const char *state_name(uint32_t s) { return s <= 9 ? msgq_state_string[s] : "unknown"; }
}  // namespace

// The new state is stored unconditionally. The old one is read only for the trace line, so no
// transition is refused here.
void msgq_state_change(msgq_tctx *tctx, msgque *q, uint32_t state) {
  uint32_t old = msgq_aref(q->msgq_state).load(std::memory_order_relaxed);
  MSGQ_TRC(tctx, 1, q, "%s -> %s \n", state_name(old), state_name(state));
  // States 6 to 9 drop both reader words before the state is published. The fence and the release
  // store keep that order, so a thread that acquires the new state also sees the zeros. A change
  // to 5, for example, leaves both words alone.
  if (state >= 6 && state <= 9) {
    msgq_aref(q->msgq_rring).store(0, std::memory_order_relaxed);
    msgq_aref(q->msgq_rmsgq).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  msgq_aref(q->msgq_state).store(state, std::memory_order_release);
}

void msgq_trace_que(msgq_tctx *tctx, const msgque *q) {
  // Tested first so that a disabled dump costs no atomic loads or key formatting.
  if (!MSGQ_GATE_F(tctx, 1, MSGQ_FAC_QDUMP)) return;
  msgque *mq = const_cast<msgque *>(q);
  const msgq_ring *ring = msgq_ring_of(mq);
  // The counters are loaded one after another with no lock taken here, so on a busy queue the line
  // can mix values from slightly different moments.
  msgqtrc(
      tctx, "", q,
      "state %s key %s msize %ld entries %ld tctx %p heap (%d,%d) lring %p lseqno %llu rseqno %llu wseqno %llu "
      "rring %p rmsgq %p heapr(%d,%d)\n",
      state_name(msgq_aload32(q->msgq_state)), msgq_key2str(q->msgq_key), long(q->msgq_msize), long(q->msgq_entries),
      static_cast<void *>(tctx), int(q->msgq_heap_base), int(q->msgq_heap_size), static_cast<const void *>(ring),
      static_cast<unsigned long long>(msgq_aload(ring->lseqno)),
      static_cast<unsigned long long>(msgq_aload(ring->rseqno)), static_cast<unsigned long long>(msgq_aload(q->wseqno)),
      reinterpret_cast<void *>(uintptr_t(msgq_aload(q->msgq_rring))),
      reinterpret_cast<void *>(uintptr_t(msgq_aload(q->msgq_rmsgq))), int(q->msgq_rheap_base), int(q->msgq_rheap_size));
}

msgq_workentry *msgq_alloc_workentry(msgq_tctx *tctx) {
  // A recycled entry comes back with its old message content, as nothing here clears it; the
  // caller fills in what it needs.
  if (msgq_list *e = msgq_list_pop(&tctx->free_we)) return MSGQ_CONTAINER(e, msgq_workentry, link_msgq_workentry);
  auto *we = static_cast<msgq_workentry *>(msgq_default_malloc(tctx->pctx, sizeof(msgq_workentry)));
  if (!we) {
    MSGQ_TRC(tctx, 1, nullptr, "failure allocation mem \n");
    return nullptr;
  }
  msgq_list_init(&we->link_msgq_workentry);
  // The vector points into the entry's own message buffer, so an entry must not be copied or
  // moved. It is set once, on fresh memory, and recycled entries rely on it staying intact.
  we->vec_msgq_workentry.addr = reinterpret_cast<uint64_t>(we->ctl_msgq_workentry);
  we->vec_msgq_workentry.len = MSGQ_CTLMSG_BYTES;
  return we;
}

void msgq_free_workentry(msgq_tctx *tctx, msgq_workentry *we) {
  // The memory is kept for msgq_alloc_workentry to reuse and goes to the list of the tctx passed
  // in.
  msgq_list_append(&tctx->free_we, &we->link_msgq_workentry);
}

int msgq_initstats(msgq_tctx *, msgq_statrec *rec, const char *name, uint32_t a, uint64_t b) {
  memset(rec, 0, sizeof *rec);
  // The copy is bounded by the field, and the next line ends it: a name that fills the field or
  // exceeds it loses its tail.
  memcpy(rec->name, name, strnlen(name, sizeof rec->name));
  rec->name[sizeof rec->name - 1] = '\0';
  rec->a = a;
  rec->b = b;
  return 1;
}

// A segment queue uses the registration held by the calling thread, other queues the one in their
// record. The op is only tested for null, and with neither it nor shpd_enabled the result is null.
msgq_bid *msgq_get_qlbid(msgq_tctx *tctx, msgq_op *op, msgque *q) {
  if (q->msgq_shmem) return &tctx->seg_bid;
  if (tctx->pctx->shpd_enabled || op) return reinterpret_cast<msgq_bid *>(&q->msgq_lbid);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Lookups.

msgque *msgq_lookup_msgq(msgq_tctx *tctx, uint32_t server, msgq_qinst inst, msgq_key key) {
  msgq_list *head = &tctx->pctx->qlist;
  for (msgq_list *e = head->next; e != head; e = e->next) {
    auto *q = reinterpret_cast<msgque *>(e);  // msgq_link is the record's first field
    // All three must match. Unlike the open record lookups below, this takes no reference on what
    // it returns.
    if (msgq_key_match(q->msgq_key, key) && msgq_qinst_eq(q->msgq_instance, inst) && q->msgq_server == server) return q;
  }
  return nullptr;
}

msgq_op *msgq_lookup_open(msgq_tctx *tctx, uint32_t handle, const char *tag) {
  msgq_pctx *p = tctx->pctx;
  uint32_t index = handle & 0xffffu;
  uint32_t gen = handle >> 16;
  // Index 0 is never valid, and the bound is checked before the table is touched.
  if (index == 0 || index >= msgq_aref(p->hcount).load(std::memory_order_acquire)) return nullptr;
  msgq_handle_slot &slot = p->htab[index];
  // The generation rejects a handle whose slot has since been reused, and the kind check is what
  // makes the cast below valid.
  if (slot.generation != gen || slot.kind != msgqhOPEN || !slot.obj) {
    MSGQ_TRC(tctx, 1, nullptr, "H[%u] not found %s\n", handle, tag);
    return nullptr;
  }
  auto *op = static_cast<msgq_op *>(slot.obj);
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_LOOKUP, nullptr, "H[%u] O[%p] %s opens %d\n", handle, static_cast<void *>(op), tag,
            int(op->open_ref));
  // The reference is the caller's to drop with msgq_putref_op.
  msgq_getref_op(tctx, op);
  return op;
}

msgq_op *msgq_lookup_open_qaddr(msgq_tctx *tctx, const msgque *q, const char *tag) {
  msgq_list *head = &tctx->pctx->oplist;
  for (msgq_list *e = head->next; e != head; e = e->next) {
    msgq_op *op = MSGQ_CONTAINER(e, msgq_op, link);
    // Only the queue address is compared, so if several records share a queue, the first in list
    // order wins, whatever its access.
    if (op->que_addr != q) continue;
    MSGQ_TRCF(tctx, 1, MSGQ_FAC_LOOKUP, nullptr, "open O[%p] for %s opens %d\n", static_cast<void *>(op), tag,
              int(op->open_ref));
    msgq_getref_op(tctx, op);
    return op;
  }
  MSGQ_TRC(tctx, 1, nullptr, "not found %s\n", tag);
  return nullptr;
}

// Walks the list without locking; trelk_msgq_open calls it under the process lock. The record's
// state is not tested, so the caller must inspect it.
msgq_op *msgq_lookup_open_key(msgq_tctx *tctx, uint32_t local, const char *tag, msgq_key key, uint32_t mode) {
  msgq_list *head = &tctx->pctx->oplist;
  for (msgq_list *e = head->next; e != head; e = e->next) {
    msgq_op *op = MSGQ_CONTAINER(e, msgq_op, link);
    // The serving side's records of opens by other processes are not this
    // process's opens of the queue.
    if (op->server_side || op->local != local || !op->que_addr || !msgq_key_match(op->que_addr->msgq_key, key))
      continue;
    // Mode 0 accepts any access. Otherwise a read-write open passes over a read-only record of the
    // same key and ends up with its own.
    if (mode != 0 && op->mode != mode) continue;
    MSGQ_TRCF(tctx, 1, MSGQ_FAC_LOOKUP, nullptr, "O[%p] open key %s for %s\n", static_cast<void *>(op),
              msgq_key2str(key), tag);
    // This reference only keeps the record for the caller; it is separate from open_ref, which
    // trelk_msgq_open raises itself when it shares the record.
    msgq_getref_op(tctx, op);
    return op;
  }
  MSGQ_TRC(tctx, 1, nullptr, "key %s not found %s\n", msgq_key2str(key), tag);
  return nullptr;
}
