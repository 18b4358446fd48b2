// Blocks inside the daemon's SysV segment: two circular lists of segment
// offsets in the header (in use, freed), fresh space carved from the never
// allocated end. Every link change is journaled in the header's list-move
// journal first, so that the next daemon can finish a half-done move.
#include "msgqbase.h"
#include "msgq_daemon.h"
#include "msgq_queue.h"
#include "msgq_seglist.h"

#include <sys/shm.h>

#include <cerrno>

#include <cassert>
#include <cstring>

using namespace msgq_seglist;

namespace {

inline uint64_t off_of(msgq_seg_hdr *seg, const void *p) {
  return uint64_t(reinterpret_cast<const char *>(p) - reinterpret_cast<const char *>(seg));
}

// Upper bound of blocks a list can hold: a walk longer than this has met a
// damaged list and stops.
inline uint64_t max_blocks(const msgq_seg_hdr *seg) { return seg->size_msgq_seg_hdr / sizeof(msgq_seg_block) + 1; }

// The payload is a queue record when it is large enough to hold one's header.
constexpr uint64_t kQueueHeaderBytes = 0x3c8;

}  // namespace

void msgq_seg_init_lists(msgq_seg_hdr *seg, uint64_t user_size) {
  seg->used_msgq_seg_hdr = {kUsedHead, kUsedHead};
  seg->free_msgq_seg_hdr = {kFreeHead, kFreeHead};
  seg->next_msgq_seg_hdr = MSGQ_SEG_HDR_SIZE;
  seg->left_msgq_seg_hdr = user_size;
  seg->size_msgq_seg_hdr = user_size;
}

msgq_seg_block *msgq_alloc_shm_flist(msgq_tctx *tctx, uint64_t size) {
  msgq_seg_hdr *seg = tctx->pctx->seg;
  assert(seg);
  uint64_t limit = max_blocks(seg);
  for (uint64_t off = seg->free_msgq_seg_hdr.next; off != kFreeHead && limit--; off = node(seg, off)->next) {
    auto *blk = reinterpret_cast<msgq_seg_block *>(node(seg, off));
    if (blk->size != size) continue;
    MSGQ_TRC(tctx, 1, nullptr, "size %u\n", unsigned(size));
    msgq_journal_brq(tctx, seg, state_link_delete, kFreeHead, off, blk->next, blk->prev);
    list_unlink(seg, off);
    memset(msgq_block_payload(blk), 0, size - sizeof(msgq_seg_block));
    return blk;
  }
  return nullptr;
}

msgq_seg_block *msgq_alloc_shm(msgq_tctx *tctx, uint64_t size, uint32_t type, msgq_qinst inst, msgq_key key) {
  msgq_pctx *p = tctx->pctx;
  msgq_seg_hdr *seg = p->seg;
  assert(seg && p->daemon);
  size = (size + 7) & ~uint64_t(7);
  if (size < sizeof(msgq_seg_block)) {
    MSGQ_TRC(tctx, 1, nullptr, "invalid size %u \n", unsigned(size));
    return nullptr;
  }
  msgq_seg_block *blk = msgq_alloc_shm_flist(tctx, size);
  if (!blk) {
    if (seg->left_msgq_seg_hdr <= size) {
      MSGQ_TRC(tctx, 1, nullptr, "enomem size %u \n", unsigned(size));
      return nullptr;
    }
    blk = reinterpret_cast<msgq_seg_block *>(node(seg, seg->next_msgq_seg_hdr));
    seg->next_msgq_seg_hdr += size;
    seg->left_msgq_seg_hdr -= size;
  }
  blk->type = type;
  blk->size = size;
  blk->key = key;
  blk->instance = inst;
  blk->incarnation = seg->incarnation_msgq_seg_hdr;
  if (size - sizeof(msgq_seg_block) >= kQueueHeaderBytes)
    msgq_state_change(tctx, static_cast<msgque *>(msgq_block_payload(blk)), msgqstINVALID);
  uint64_t off = off_of(seg, blk);
  msgq_journal_brq(tctx, seg, state_link_append, kUsedHead, off, blk->next, blk->prev);
  list_append(seg, kUsedHead, off);
  msgq_journal_brq(tctx, seg, state_none, kUsedHead, off, blk->next, blk->prev);
  return blk;
}

void msgq_free_shm(msgq_tctx *tctx, msgq_seg_block *blk) {
  msgq_pctx *p = tctx->pctx;
  msgq_seg_hdr *seg = p->seg;
  assert(seg);
  MSGQ_TRC(tctx, 1, nullptr, "%p \n", static_cast<void *>(blk));
  if (p->daemon) {
    uint64_t off = off_of(seg, blk);
    msgq_journal_brq(tctx, seg, state_link_delete, kUsedHead, off, blk->next, blk->prev);
    list_unlink(seg, off);
    msgq_seg_adopt_free(tctx, blk);
    return;
  }
  // A client only gives back its references. Several threads do this, so the
  // counts change atomically and only the one that reaches 0 acts on it.
  auto drop = [](uint64_t &count) -> int64_t {
    auto c = msgq_aref(count);
    uint64_t v = c.load(std::memory_order_relaxed);
    do {
      if (v == 0) return -1;
    } while (!c.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel));
    return int64_t(v - 1);
  };
  int64_t trefs = drop(tctx->tctx_shmref);
  int64_t prefs = drop(p->seg_refs);
  if (trefs < 0 || prefs < 0)
    MSGQ_TRC(tctx, 1, nullptr, "segment reference underflow %ld %ld\n", long(trefs), long(prefs));
  if (trefs == 0) msgq_unmap_segment(tctx);
  if (prefs == 0) {
    MSGQ_TRC(tctx, 1, nullptr, "detach deamon segment %p \n", static_cast<void *>(seg));
    msgq_detach_seg(tctx, seg);
  }
}

msgq_seg_block *msgq_lookup_shm(msgq_tctx *tctx, uint64_t, uint32_t type, msgq_qinst inst, msgq_shm_match_fn match,
                                uint32_t arg, msgq_key key) {
  msgq_seg_hdr *seg = tctx->pctx->seg;
  assert(seg);
  uint64_t limit = max_blocks(seg);
  for (uint64_t off = seg->used_msgq_seg_hdr.next; off != kUsedHead && limit--; off = node(seg, off)->next) {
    auto *blk = reinterpret_cast<msgq_seg_block *>(node(seg, off));
    if (!msgq_key_match(blk->key, key) || blk->type != type || !msgq_qinst_eq(blk->instance, inst)) continue;
    if (!match || match(tctx, blk, arg)) return blk;
  }
  return nullptr;
}

void msgq_seg_adopt_free(msgq_tctx *tctx, msgq_seg_block *blk) {
  msgq_seg_hdr *seg = tctx->pctx->seg;
  uint64_t off = off_of(seg, blk);
  msgq_journal_brq(tctx, seg, state_link_append, kFreeHead, off, blk->next, blk->prev);
  list_append(seg, kFreeHead, off);
  msgq_journal_brq(tctx, seg, state_none, kFreeHead, off, blk->next, blk->prev);
}

msgque *msgq_seg_queue_at(msgq_tctx *tctx, uint64_t qoff, uint32_t type) {
  msgq_seg_hdr *seg = tctx->pctx->seg;
  if (!seg || qoff < MSGQ_SEG_HDR_SIZE + sizeof(msgq_seg_block) || qoff % 8 != 0) return nullptr;
  const uint64_t want = qoff - sizeof(msgq_seg_block);
  uint64_t limit = max_blocks(seg);
  for (uint64_t off = seg->used_msgq_seg_hdr.next; off != kUsedHead && limit--; off = node(seg, off)->next) {
    if (off != want) continue;
    auto *blk = reinterpret_cast<msgq_seg_block *>(node(seg, off));
    if (blk->type != type || blk->size < sizeof(msgq_seg_block) + kQueueHeaderBytes) return nullptr;
    return static_cast<msgque *>(msgq_block_payload(blk));
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Check of a segment taken over from an earlier daemon. The blocks lie end
// to end from the header to next_msgq_seg_hdr, so their sizes alone give
// every place where a block may start; each list must consist of such
// places, each met once.

namespace {

// Cuts a list after prev (the rest of it is not followed).
void list_cut(msgq_seg_hdr *seg, uint64_t head, uint64_t prev) {
  node(seg, prev)->next = head;
  node(seg, head)->prev = prev;
}

// Index of off in the sorted array, or -1.
int64_t find_block(const uint64_t *blocks, uint64_t count, uint64_t off) {
  uint64_t lo = 0, hi = count;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (blocks[mid] == off) return int64_t(mid);
    if (blocks[mid] < off)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

}  // namespace

msgqerr msgq_seg_check(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  msgq_seg_hdr *seg = p->seg;
  // The size the daemon was started with (the segment's own SysV size
  // holds it), not what the header says now.
  const uint64_t end = MSGQ_SEG_HDR_SIZE + p->seg_size;
  const uint64_t next = seg->next_msgq_seg_hdr;
  if (seg->size_msgq_seg_hdr != p->seg_size) {
    MSGQ_FAIL(tctx, "segment header damaged: size %llu, not %llu\n",
              static_cast<unsigned long long>(seg->size_msgq_seg_hdr), static_cast<unsigned long long>(p->seg_size));
    return msgqerrNOENT;
  }
  if (next < MSGQ_SEG_HDR_SIZE || next > end || next % 8 != 0) {
    MSGQ_FAIL(tctx, "segment header damaged: first free offset %llu\n", static_cast<unsigned long long>(next));
    return msgqerrNOENT;
  }
  if (seg->left_msgq_seg_hdr != end - next) {
    MSGQ_TRC(tctx, 1, nullptr, "segment header damaged: %llu bytes left, mended to %llu\n",
             static_cast<unsigned long long>(seg->left_msgq_seg_hdr), static_cast<unsigned long long>(end - next));
    seg->left_msgq_seg_hdr = end - next;
  }

  // The places where blocks start, up to the first block whose size is
  // damaged (what lies behind it is not used again).
  uint64_t count = 0, off = MSGQ_SEG_HDR_SIZE;
  while (off < next) {
    const uint64_t size =
        next - off >= sizeof(msgq_seg_block) ? reinterpret_cast<msgq_seg_block *>(node(seg, off))->size : 0;
    if (size < sizeof(msgq_seg_block) || size % 8 != 0 || size > next - off) {
      MSGQ_TRC(tctx, 1, nullptr, "block at %llu damaged (size %llu): the %llu bytes from there are not used\n",
               static_cast<unsigned long long>(off), static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(next - off));
      break;
    }
    if (++count > MSGQ_SEG_MAX_CHECKED_BLOCKS) {
      MSGQ_FAIL(tctx, "segment holds more than %u blocks: not checked\n", MSGQ_SEG_MAX_CHECKED_BLOCKS);
      return msgqerrNOENT;
    }
    off += size;
  }
  auto *blocks = static_cast<uint64_t *>(msgq_default_malloc(p, (count + 1) * sizeof(uint64_t)));
  auto *seen = static_cast<uint8_t *>(msgq_default_malloc(p, count + 1));
  if (!blocks || !seen) {
    msgq_default_free(p, blocks);
    msgq_default_free(p, seen);
    MSGQ_FAIL(tctx, "no memory to check %llu blocks\n", static_cast<unsigned long long>(count));
    return msgqerrNOENT;
  }
  off = MSGQ_SEG_HDR_SIZE;
  for (uint64_t i = 0; i < count; i++) {
    blocks[i] = off;
    seen[i] = 0;
    off += reinterpret_cast<msgq_seg_block *>(node(seg, off))->size;
  }

  for (uint64_t head : {kUsedHead, kFreeHead}) {
    const char *name = head == kUsedHead ? "used" : "free";
    uint64_t prev = head;
    uint64_t cur = node(seg, head)->next;
    while (cur != head) {
      int64_t i = find_block(blocks, count, cur);
      if (i < 0 || seen[i]) {
        MSGQ_TRC(tctx, 1, nullptr, "%s list: %s block at %llu: list cut there\n", name, i < 0 ? "no" : "repeated",
                 static_cast<unsigned long long>(cur));
        list_cut(seg, head, prev);
        break;
      }
      seen[i] = 1;
      msgq_seg_list *n = node(seg, cur);
      if (n->prev != prev) {
        MSGQ_TRC(tctx, 1, nullptr, "%s list: back link of block %llu mended\n", name,
                 static_cast<unsigned long long>(cur));
        n->prev = prev;
      }
      prev = cur;
      cur = n->next;
    }
    if (node(seg, head)->prev != prev) {
      MSGQ_TRC(tctx, 1, nullptr, "%s list: last block mended\n", name);
      node(seg, head)->prev = prev;
    }
  }
  for (uint64_t i = 0; i < count; i++) {
    if (seen[i]) continue;
    MSGQ_TRC(tctx, 1, nullptr, "block at %llu in no list: freed\n", static_cast<unsigned long long>(blocks[i]));
    msgq_seg_adopt_free(tctx, reinterpret_cast<msgq_seg_block *>(node(seg, blocks[i])));
  }
  msgq_default_free(p, blocks);
  msgq_default_free(p, seen);
  return msgqerrNONE;
}

// ---------------------------------------------------------------------------

void msgq_detach_seg(msgq_tctx *tctx, msgq_seg_hdr *seg) {
  msgq_pctx *p = tctx->pctx;
  if (seg == p->seg) {
    uint64_t refs = msgq_aload(p->seg_refs);
    if (refs != 0) {
      MSGQ_TRC(tctx, 1, nullptr, "segment %p still has %llu references: not detached\n", static_cast<void *>(seg),
               static_cast<unsigned long long>(refs));
      return;
    }
    p->seg = nullptr;
  }
  MSGQ_TRC(tctx, 1, nullptr, "addr %p\n", static_cast<void *>(seg));
  if (shmdt(seg) != 0) MSGQ_TRC(tctx, 1, nullptr, "failed to detach errno %u\n", unsigned(errno));
}
