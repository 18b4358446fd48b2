/*
 * Page heap lists of a queue record, shared by the message store and its
 * recovery: free lists per size class, the spare-descriptor list and the
 * address map (one word per page naming the descriptor of the chunk that
 * starts or ends there). Links are offsets from the heap header.
 */
#ifndef MSGQ_HEAP_H
#define MSGQ_HEAP_H

#include "msgq_queue.h"

namespace msgq_heap {

constexpr uint64_t NOCHUNK = ~0ull;
constexpr uint64_t CHUNKFREE_OFF = offsetof(msgq_heap_hdr, chunkfree);

inline msgq_olink *hlink(msgq_heap_hdr *hdr, uint64_t off) {
  return reinterpret_cast<msgq_olink *>(reinterpret_cast<char *>(hdr) + off);
}

inline msgq_heap_chunk *hchunk(msgq_heap_hdr *hdr, uint64_t off) {
  return reinterpret_cast<msgq_heap_chunk *>(reinterpret_cast<char *>(hdr) + off);
}

inline uint64_t *hamap(msgq_heap_hdr *hdr) {
  return reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(hdr) + hdr->amap_off);
}

inline uint64_t flist_off(uint64_t i) { return MSGQ_HEAP_FLISTS_OFF + 16 * i; }

inline bool valid_chunk(const msgq_heap_hdr *hdr, uint64_t off) {
  return off != NOCHUNK && off >= hdr->chunks_off && off < hdr->chunks_off + sizeof(msgq_heap_chunk) * hdr->nchunks &&
         (off - hdr->chunks_off) % sizeof(msgq_heap_chunk) == 0;
}

inline void hlist_init(msgq_heap_hdr *hdr, uint64_t head) {
  hlink(hdr, head)->next = head;
  hlink(hdr, head)->prev = head;
}

inline void hlist_append(msgq_heap_hdr *hdr, uint64_t head, uint64_t node) {
  msgq_olink *h = hlink(hdr, head);
  msgq_olink *n = hlink(hdr, node);
  n->next = head;
  n->prev = h->prev;
  hlink(hdr, h->prev)->next = node;
  h->prev = node;
}

inline void hlist_unlink(msgq_heap_hdr *hdr, uint64_t node) {
  msgq_olink *n = hlink(hdr, node);
  hlink(hdr, n->prev)->next = n->next;
  hlink(hdr, n->next)->prev = n->prev;
  n->next = 0;
  n->prev = 0;
}

inline uint64_t page_of(const msgq_heap_hdr *hdr, uint64_t start) { return (start - hdr->base) / hdr->pagesize; }

inline uint64_t hdr_off(msgque *q, msgq_heap_hdr *hdr) {
  return static_cast<uint64_t>(reinterpret_cast<char *>(hdr) - reinterpret_cast<char *>(q));
}

/* A descriptor that is on a list (hlist_unlink leaves both links 0). */
inline bool hlinked(msgq_heap_hdr *hdr, uint64_t off) { return hlink(hdr, off)->next != 0; }

}  // namespace msgq_heap

#endif /* MSGQ_HEAP_H */
