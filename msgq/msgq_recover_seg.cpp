// Recovery of what a killed daemon left in its segment: the replay of the
// list-move journal (every block caught in a move ends on the free list)
// and the marking of the in-transit numbers of the instance queues a dead
// writer process left, so that the reader passes over numbers that were
// never committed. The journal and the rings are read from a segment that
// outlived its daemon: every offset is checked before it is followed.
#include "msgq_recover.h"

#include "msgq_queue.h"
#include "msgq_seglist.h"

using namespace msgq_seglist;

namespace {

// A list node: one of the two heads, or a block start inside the carved
// part of the segment.
bool node_ok(const msgq_seg_hdr *seg, uint64_t off) {
  if (off == kUsedHead || off == kFreeHead) return true;
  return off >= MSGQ_SEG_HDR_SIZE && off % 8 == 0 && off < seg->next_msgq_seg_hdr &&
         seg->next_msgq_seg_hdr <= MSGQ_SEG_HDR_SIZE + seg->size_msgq_seg_hdr &&
         off + sizeof(msgq_seg_block) <= seg->next_msgq_seg_hdr;
}

}  // namespace

uint32_t msgq_recover_brq(msgq_tctx *tctx, msgq_brq *brq) {
  msgq_seg_hdr *seg = tctx->pctx->seg;
  if (!seg || brq->seq == 0) return 0;
  msgq_brq_slot &L = brq->slot[(brq->seq - 1) & 1];
  const uint32_t st = L.state;
  MSGQ_TRC(tctx, 1, nullptr, "brq base %p, head %p, current %p : op %s\n",
           static_cast<void *>(reinterpret_cast<char *>(seg) + L.base), reinterpret_cast<void *>(L.head),
           reinterpret_cast<void *>(L.current), msgq_recovery_state_name(st));
  if (st == state_none) return 0;
  if (st != state_link_delete && st != state_link_append) {
    MSGQ_TRC(tctx, 1, nullptr, " INVALID BRQ STATE \n");
    return 0;
  }
  const uint64_t head = L.head, cur = L.current, next = L.next, prev = L.prev;
  // The links an unlink recorded are followed; an append's are the block's
  // before it was linked (nothing, for a block just carved).
  const bool links_ok = st == state_link_append || (node_ok(seg, next) && node_ok(seg, prev));
  if (L.base != 0 || (head != kUsedHead && head != kFreeHead) || !node_ok(seg, cur) || cur == kUsedHead ||
      cur == kFreeHead || !links_ok || !node_ok(seg, node(seg, head)->prev)) {
    MSGQ_TRC(tctx, 1, nullptr, "brq step names no block of this segment: left to the segment check\n");
    return 0;
  }
  msgq_seg_list *B = node(seg, cur);
  MSGQ_TRC(tctx, 1, nullptr, "brq  current %p recorded (n: %llx p:%llx) : actual (n: %llx p:%llx)\n",
           reinterpret_cast<void *>(cur), static_cast<unsigned long long>(next), static_cast<unsigned long long>(prev),
           static_cast<unsigned long long>(B->next), static_cast<unsigned long long>(B->prev));
  uint64_t rnext = next, rprev = prev;
  if (st == state_link_append) {
    // Finish the append (the block then lies between the list's last
    // block and its head), then take it off that list again.
    if (node(seg, head)->prev != cur) {
      uint64_t last = node(seg, head)->prev;
      B->next = head;
      B->prev = last;
      node(seg, last)->next = cur;
      node(seg, head)->prev = cur;
    }
    rnext = B->next;
    rprev = B->prev;
    if (!node_ok(seg, rnext) || !node_ok(seg, rprev)) return 0;
    msgq_journal_brq(tctx, seg, state_link_delete, head, cur, rnext, rprev);
  }
  // The block's links as recorded, its neighbours joined.
  B->next = rnext;
  B->prev = rprev;
  list_unlink(seg, cur);
  if (!node_ok(seg, node(seg, kFreeHead)->prev)) return 0;
  msgq_journal_brq(tctx, seg, state_link_append, kFreeHead, cur, B->next, B->prev);
  list_append(seg, kFreeHead, cur);
  msgq_journal_brq(tctx, seg, state_none, kFreeHead, cur, B->next, B->prev);
  return 0;
}

uint32_t msgq_recover_remote_instance_q(msgq_tctx *tctx, msgque *q) {
  msgq_ring *ring = msgq_ring_of(q);
  const uint64_t c = ring->count;
  if (c == 0) return 0;
  const uint64_t r = msgq_aload(ring->rseqno);
  uint64_t h = r;
  for (uint64_t k = 0; k < c; k++) {
    const uint64_t i = (r + k) % c;
    const uint64_t s = msgq_aload(msgq_slot(ring, i)->msgqe_seqno);
    if (s <= r) continue;
    if (s > r + c || s % c != i) {
      // Numbers no writer gives: the ring is not one this service wrote.
      MSGQ_TRC(tctx, 1, q, "ring slot %llu holds seqno %llu beyond rseqno %llu: ring left as it is\n",
               static_cast<unsigned long long>(i), static_cast<unsigned long long>(s),
               static_cast<unsigned long long>(r));
      return 0;
    }
    if (s > h) h = s;
  }
  MSGQ_TRC(tctx, 1, q, "ring rseq no %lu, highest seq no %lu\n", static_cast<unsigned long>(r),
           static_cast<unsigned long>(h));
  if (h == 0) return 0;
  const uint64_t top = h % c;
  msgq_astore(msgq_slot(ring, top)->msgqe_tseqno, h);
  uint64_t v = h;
  for (uint64_t i = (top + c - 1) % c; i != top && v > 1; i = (i + c - 1) % c) {
    v--;
    msgq_astore(msgq_slot(ring, i)->msgqe_tseqno, v);
  }
  return 0;
}
