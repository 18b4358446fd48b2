// Restart resolution: what a new daemon does with the queues an earlier
// daemon left in the segment, before it serves anybody.
//
// Client-queue blocks go once no live thread is inside them; shared roots
// survive (state "closed", the new incarnation in their key) when they were
// created to be kept or still have instance chains; deleted-pending queues
// are deleted; the rest is freed. A block is resolved once per take-over:
// it then carries the new incarnation.
//
// Everything read here comes from a segment that a dead process wrote. A
// queue record is checked before anything in it is followed (its geometry,
// its journal and heap, its slots and its links to other records), and a
// record that fails goes back to the allocator with a trace line instead
// of being followed; links between records are used only when they name a
// block in use of the right type.
#include "msgq_daemon.h"

#include <unistd.h>

namespace {

constexpr uint64_t kUsedHead = offsetof(msgq_seg_hdr, used_msgq_seg_hdr);

inline msgq_seg_block *block_of(msgque *q) {
  return reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(q) - sizeof(msgq_seg_block));
}
inline msgq_seg_block *block_at(msgq_seg_hdr *seg, uint64_t off) {
  return reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(seg) + off);
}

// Blocks in use: the bound of every walk along links between records.
uint64_t used_blocks(msgq_pctx *p) {
  uint64_t n = 0;
  for (uint64_t off = p->seg->used_msgq_seg_hdr.next; off != kUsedHead && n <= MSGQ_SEG_MAX_CHECKED_BLOCKS;
       off = block_at(p->seg, off)->next)
    n++;
  return n;
}

// A record that cannot be used: its block goes back, nothing in it is read.
msgqerr discard(msgq_tctx *tctx, msgq_seg_block *blk, const char *why) {
  MSGQ_TRC(tctx, 1, nullptr, "damaged queue in block %p (%s): freed\n", static_cast<void *>(blk), why);
  msgq_free_shm(tctx, blk);
  return msgqerrNOENT;
}

void stamp(msgq_tctx *tctx, msgque *q) { block_of(q)->incarnation = tctx->pctx->seg_incarnation; }

const char *slots_fault(msgque *q) {
  msgq_ring *ring = msgq_ring_of(q);
  const uint64_t lo = q->msgq_heap_base, hi = q->msgq_heap_base + q->msgq_heap_size;
  for (uint32_t i = 0; i < ring->count; i++) {
    msgqe *e = msgq_slot(ring, i);
    if (e->msgqe_index != i) return "slot index";
    if (!e->msgqe_active || e->msgqe_offset == 0) continue;
    if (e->msgqe_offset < lo || e->msgqe_offset >= hi || e->msgqe_size > hi - e->msgqe_offset) return "slot payload";
  }
  return nullptr;
}

// What is wrong with the record itself (its links aside); a record reached
// through a link must also be in use.
const char *record_fault(msgq_seg_block *blk, bool linked) {
  if (blk->size < sizeof(msgq_seg_block) + MSGQ_QHDR_SIZE) return "smaller than a queue record";
  const uint64_t payload = blk->size - sizeof(msgq_seg_block);
  auto *q = static_cast<msgque *>(msgq_block_payload(blk));
  const uint32_t state = msgq_aload32(q->msgq_state);
  if (state >= msgqstCOUNT) return "state";
  if (state == msgqstINVALID) return linked ? "link to an unused record" : nullptr;  // only freed
  if (q->msgq_shmem != 1) return "not a segment record";
  if (q->msgq_server > 1) return "server";
  const uint64_t entries = q->msgq_entries;
  if (entries == 0 || entries > MSGQ_MAX_ENTRIES) return "entries";
  const uint64_t journal_off = MSGQ_QFIXED_SIZE + MSGQ_SLOT_SIZE * entries;
  const uint64_t after_journal = journal_off + MSGQ_JOURNAL_ARRAY_BYTES;
  if (q->msgq_msize > payload || q->msgq_msize < after_journal) return "record size";
  if (msgq_ring_of(q)->count != entries) return "ring";
  if (q->msgq_journal_off != journal_off) return "journal";
  if (q->msgq_heap_off != 0 && q->msgq_heap_off != after_journal) return "heap header";
  if (q->msgq_server) {
    const uint64_t base = q->msgq_heap_base;
    if (base < after_journal || base > q->msgq_msize || q->msgq_heap_size > q->msgq_msize - base) return "data area";
    if (const char *why = slots_fault(q)) return why;
    if (q->msgq_heap_off != 0) {
      if (const char *why = msgq_heap_fault(q)) return why;
    }
  }
  return nullptr;
}

// The shared queue record at a segment offset: a block in use of that
// type whose record is sound; else NULL.
msgque *sque_at(msgq_tctx *tctx, uint64_t off) {
  msgque *q = off ? msgq_seg_queue_at(tctx, off, msgqblkSQUE) : nullptr;
  return q && !record_fault(block_of(q), true) ? q : nullptr;
}

}  // namespace

const char *msgq_seg_queue_fault(msgq_tctx *tctx, msgq_seg_block *blk) {
  if (const char *why = record_fault(blk, false)) return why;
  auto *q = static_cast<msgque *>(msgq_block_payload(blk));
  if (msgq_aload32(q->msgq_state) == msgqstINVALID) return nullptr;
  if (q->msgq_root && !sque_at(tctx, q->msgq_root)) return "root link";
  if (q->msgq_chain && !sque_at(tctx, q->msgq_chain)) return "chain link";
  for (uint64_t off : q->msgq_instab)
    if (off && !sque_at(tctx, off)) return "instance link";
  return nullptr;
}

msgqerr msgq_check_queue_accessed(msgq_tctx *tctx, msgque *q) {
  MSGQ_QASSERT(tctx, tctx->daemon, "tctx->daemon");
  msgq_seg_hdr *seg = tctx->pctx->seg;
  auto *journals = reinterpret_cast<msgq_journal *>(reinterpret_cast<char *>(q) + q->msgq_journal_off);
  for (uint32_t n = 1; n <= MSGQ_MAX_TID; n++) {
    const msgq_idtab_entry &e = seg->idtable_msgq_seg_hdr[n - 1];
    const uint32_t pid = msgq_aload32(e.os_pid);
    if (!pid) continue;
    MSGQ_TRC(tctx, 1, q, "id %d (os pid %d) is active in idtable\n", int(n), int(pid));
    const msgq_journal &j = journals[n];
    if (msgq_aload(j.id_msgq_journal) != n || msgq_journal_last(&j.modify_seq, j.modify_state) == 0) continue;
    if (!msgq_check_process_alive(tctx, pid, msgq_aload32(e.os_start))) continue;
    MSGQ_TRC(tctx, 1, q, "id %d (os pid %d) is actively using queue\n", int(n), int(pid));
    return msgqerrBUSY;
  }
  return msgqerrNONE;
}

msgque *msgq_collapse_chain(msgq_tctx *tctx, msgque *head, uint32_t reinit) {
  msgque *root = sque_at(tctx, head->msgq_root);
  if (!root || root->msgq_root != 0) {
    MSGQ_TRC(tctx, 1, head, "instance queue without its root: chain left alone\n");
    return nullptr;
  }
  const int index = msgq_find_q_index(tctx, root, head->msgq_instance);
  if (index < 0) {
    MSGQ_TRC(tctx, 1, head, "instance queue not in its root's table: chain left alone\n");
    return nullptr;
  }
  MSGQ_TRC(tctx, 1, head, "qi %p qr %p \n", static_cast<void *>(head), static_cast<void *>(root));
  const bool keep = (head->msgq_flags & msgq_create_flag_REUSE) != 0;
  msgque *last_kept = nullptr;
  uint64_t bound = used_blocks(tctx->pctx) + 1;
  for (msgque *cur = sque_at(tctx, root->msgq_instab[index]); cur && bound--;) {
    const uint64_t next_off = cur->msgq_chain;
    msgque *next = sque_at(tctx, next_off);
    if (cur == root || (next_off && !next)) {
      MSGQ_TRC(tctx, 1, cur, "chain link damaged: chain ends here\n");
      cur->msgq_chain = 0;
      next = nullptr;
    }
    if (cur != root && keep && msgq_active_entries(tctx, cur) != 0) {
      if (reinit) {
        msgq_init_q(tctx, cur, 0, 0);
        msgq_state_change(tctx, cur, msgqstCLOSE_PENDING);
        msgq_update_rseqno_on_close_pending(tctx, cur);
        // Resolved with its chain: a later walk leaves it alone.
        stamp(tctx, cur);
      }
      last_kept = cur;
    } else if (cur != root) {
      MSGQ_TRC(tctx, 1, cur, "collapsing chain\n");
      const uint64_t succ = next ? msgq_q2off(tctx, next) : 0;
      if (last_kept)
        last_kept->msgq_chain = succ;
      else
        msgq_astore(root->msgq_instab[index], succ);
      msgq_delete_instance_q(tctx, cur);
    }
    cur = next;
  }
  return sque_at(tctx, msgq_aload(root->msgq_instab[index]));
}

void msgq_delete_root(msgq_tctx *tctx, msgque *root) {
  MSGQ_TRC(tctx, 1, root, "delete root\n");
  const uint64_t bound = used_blocks(tctx->pctx) + 1;
  for (uint64_t slot : root->msgq_instab) {
    uint64_t n = bound;
    for (msgque *cur = sque_at(tctx, slot); cur && cur != root && n--;) {
      msgque *next = sque_at(tctx, cur->msgq_chain);  // read before the record goes
      msgq_delete_instance_q(tctx, cur);
      cur = next;
    }
  }
  if (root->msgq_shmem)
    msgq_shm_delete_q(tctx, root);
  else
    msgq_private_delete_q(tctx, root);
}

msgqerr msgq_resolve_heap(msgq_tctx *tctx, msgq_seg_block *blk) {
  // No operation makes a block of this type: it is damage, not followed.
  MSGQ_TRC(tctx, 1, nullptr, "heap block %p: not a block of this service - skipped\n", static_cast<void *>(blk));
  return msgqerrNONE;
}

msgqerr msgq_resolve_cque(msgq_tctx *tctx, msgq_seg_block *blk) {
  auto *q = static_cast<msgque *>(msgq_block_payload(blk));
  if (const char *why = msgq_seg_queue_fault(tctx, blk)) return discard(tctx, blk, why);
  MSGQ_TRC(tctx, 1, q, "cque %p shm %p instance %s\n", static_cast<void *>(q), static_cast<void *>(tctx->pctx->seg),
           msgq_instance2str(q->msgq_instance));
  msgq_trace_que(tctx, q);
  if (msgq_aload32(q->msgq_state) != msgqstINVALID) {
    msgq_recover_queues_all_ids(tctx, q);
    if (msgq_check_queue_accessed(tctx, q) == msgqerrBUSY) {
      msgq_state_change(tctx, q, msgqstRECOVERY_PENDING);
      return msgqerrBUSY;
    }
  }
  msgq_free_shm(tctx, blk);
  return msgqerrNOENT;
}

msgqerr msgq_resolve_sque(msgq_tctx *tctx, msgq_seg_block *blk) {
  msgq_pctx *p = tctx->pctx;
  auto *q = static_cast<msgque *>(msgq_block_payload(blk));
  if (const char *why = msgq_seg_queue_fault(tctx, blk)) return discard(tctx, blk, why);
  const uint32_t state = msgq_aload32(q->msgq_state);
  if (state == msgqstINVALID) {
    msgq_free_shm(tctx, blk);
    return msgqerrNOENT;
  }
  const bool reuse = (q->msgq_flags & msgq_create_flag_REUSE) != 0;
  const uint32_t active = msgq_active_entries(tctx, q);
  MSGQ_TRC(tctx, 1, q, "sque %p shm %p msgs %u instance %s\n", static_cast<void *>(q), static_cast<void *>(p->seg),
           active, msgq_instance2str(q->msgq_instance));
  msgq_trace_que(tctx, q);
  msgq_recover_queues_all_ids(tctx, q);
  // They described the earlier daemon process.
  q->msgq_mapped = 0;
  q->msgq_listed = 0;

  const bool instance = q->msgq_root != 0 || q->msgq_instance.ip != 0 || q->msgq_instance.shm != 0;
  msgque *root = sque_at(tctx, q->msgq_root);
  if (instance) {
    if (!root || root->msgq_root != 0) return discard(tctx, blk, "instance queue without its root");
    if (q->msgq_instance.ip == 0) return discard(tctx, blk, "instance queue without instance");
  }
  if (state == msgqstDELETE_PENDING) {
    if (instance) {
      for (uint64_t &slot : root->msgq_instab)
        if (msgq_aload(slot) == msgq_q2off(tctx, q)) msgq_astore(slot, q->msgq_chain);
      msgq_delete_instance_q(tctx, q);
    } else {
      msgq_delete_root(tctx, q);
    }
    return msgqerrNOENT;
  }
  msgq_state_change(tctx, q, msgqstRECOVERY_PENDING);
  if (instance) {
    if (block_of(root)->incarnation == p->seg_incarnation) {
      // Its root is resolved and did not keep it in a chain.
      MSGQ_TRC(tctx, 1, q, "instance q %p not in a chain of its root: deleted\n", static_cast<void *>(q));
      msgq_delete_instance_q(tctx, q);
      return msgqerrNOENT;
    }
    return msgqerrNONE;  // left to its root
  }

  if (msgq_check_queue_accessed(tctx, q) == msgqerrBUSY) return msgqerrBUSY;
  msgq_recover_queues_all_ids(tctx, q);
  uint32_t chains = 0;
  for (uint64_t slot : q->msgq_instab) {
    msgque *head = sque_at(tctx, slot);
    if (!head) continue;
    MSGQ_TRC(tctx, 1, q, "found instance q %p r %p \n", static_cast<void *>(head), static_cast<void *>(q));
    head->msgq_mapped = 0;
    head->msgq_listed = 0;
    stamp(tctx, head);
    if (msgq_collapse_chain(tctx, head, 1)) chains++;
  }
  if (!reuse && chains == 0) {
    msgq_init_q(tctx, q, 0, 0);
    msgq_delete_root(tctx, q);
    return msgqerrNOENT;
  }
  if (msgq_active_entries(tctx, q) != 0) {
    // The kept messages keep their numbers: the next write continues after
    // them, where the ring's read position expects it.
    const uint64_t next_seqno = msgq_aload(q->wseqno);
    msgq_init_q(tctx, q, 0, 0);
    msgq_astore(q->wseqno, next_seqno);
  } else
    msgq_reset_q(tctx, q);
  stamp(tctx, q);
  q->msgq_key.incarnation = p->seg_incarnation;
  if (msgq_insert_q(tctx, q) != msgqerrNONE) MSGQ_TRC(tctx, 1, q, "shared queue table full\n");
  const uint64_t bound = used_blocks(p) + 1;
  for (uint64_t slot : q->msgq_instab) {
    uint64_t n = bound;
    for (msgque *qi = sque_at(tctx, slot); qi && qi != q && n--; qi = sque_at(tctx, qi->msgq_chain))
      msgq_recover_remote_instance_q(tctx, qi);
  }
  return msgqerrNOENT;
}

msgqerr msgq_resolve_segment(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  msgq_seg_hdr *seg = p->seg;
  const uint64_t deadline = timecb() + uint64_t(MSGQ_RESOLVE_WAIT_MS) * 1000u;
  for (;;) {
    p->recov_pending = 0;
    bool again = false;
    uint64_t limit = uint64_t(MSGQ_SEG_MAX_CHECKED_BLOCKS) + 1;
    for (uint64_t off = seg->used_msgq_seg_hdr.next; off != kUsedHead && limit--;) {
      msgq_seg_block *blk = block_at(seg, off);
      off = blk->next;  // before the block is handled
      if (blk->incarnation == p->seg_incarnation) continue;
      msgqerr r;
      switch (blk->type) {
        case msgqblkSQUE: r = msgq_resolve_sque(tctx, blk); break;
        case msgqblkCQUE: r = msgq_resolve_cque(tctx, blk); break;
        case msgqblkHEAP: r = msgq_resolve_heap(tctx, blk); break;
        default: continue;
      }
      if (r == msgqerrBUSY) {
        p->recov_pending++;
      } else if (r == msgqerrNOENT) {
        again = true;  // the list may have changed
        break;
      }
    }
    if (again) continue;
    if (p->recov_pending == 0) return msgqerrNONE;
    if (timecb() >= deadline) {
      MSGQ_FAIL(tctx, "Recovery pending on %d queues: given up after %u ms\n", int(p->recov_pending),
                MSGQ_RESOLVE_WAIT_MS);
      return msgqerrEXIST;
    }
    MSGQ_TRC(tctx, 1, nullptr, "Recovery pending on %d queues. Waiting... \n", int(p->recov_pending));
    usleep(MSGQ_RESOLVE_RETRY_US);
  }
}
