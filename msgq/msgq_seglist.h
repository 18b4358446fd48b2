// The two block lists of the daemon's segment header (in use, freed): heads
// and block links are segment offsets, a block's first two words its links.
// Shared by the segment's allocator and the replay of its list-move journal.
#pragma once

#include "msgqbase.h"

#include <cstddef>
#include <cstdint>

namespace msgq_seglist {

constexpr uint64_t kUsedHead = offsetof(msgq_seg_hdr, used_msgq_seg_hdr);
constexpr uint64_t kFreeHead = offsetof(msgq_seg_hdr, free_msgq_seg_hdr);

// List nodes: the heads and the first two words of every block.
inline msgq_seg_list *node(msgq_seg_hdr *seg, uint64_t off) {
  return reinterpret_cast<msgq_seg_list *>(reinterpret_cast<char *>(seg) + off);
}

inline void list_unlink(msgq_seg_hdr *seg, uint64_t off) {
  msgq_seg_list *n = node(seg, off);
  node(seg, n->prev)->next = n->next;
  node(seg, n->next)->prev = n->prev;
}

inline void list_append(msgq_seg_hdr *seg, uint64_t head, uint64_t off) {
  msgq_seg_list *h = node(seg, head);
  msgq_seg_list *n = node(seg, off);
  n->next = head;
  n->prev = h->prev;
  node(seg, h->prev)->next = off;
  h->prev = off;
}

}  // namespace msgq_seglist
