// Small fixture for the queue-record and message-store tests: a process
// context and thread contexts built by hand (no transport), and queue records
// laid out directly through the internal interface.
#pragma once

#include "msgq_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace store_test {

struct Proc {
  msgq_pctx *p = nullptr;
  std::vector<msgq_tctx *> threads;

  explicit Proc(uint32_t flags = 0) {
    p = static_cast<msgq_pctx *>(calloc(1, sizeof(msgq_pctx)));
    p->flags = flags;
    p->pid = uint32_t(getpid());
    p->ip = 0x0100007f;
    msgq_list_init(&p->qlist);
    msgq_list_init(&p->oplist);
    msgq_list_init(&p->hfree);
    msgq_list_init(&p->memlist);
    for (uint32_t i = 1; i < MSGQ_HTAB_GROW; i++) {
      p->htab[i].index = uint16_t(i);
      p->htab[i].generation = 1;
      msgq_list_append(&p->hfree, &p->htab[i].link);
    }
    p->hcount = MSGQ_HTAB_GROW;
    p->qtab = static_cast<msgq_qtab *>(calloc(1, sizeof(msgq_qtab)));
    sem_init(&p->pvt_sem, 0, 1);
  }
  ~Proc() {
    for (auto *t : threads) free(t);
    sem_destroy(&p->pvt_sem);
    free(p->qtab);
    free(p);
  }
  Proc(const Proc &) = delete;
  Proc &operator=(const Proc &) = delete;

  // A thread context with the given thread id.
  msgq_tctx *thread(uint64_t id) {
    auto *t = static_cast<msgq_tctx *>(calloc(1, sizeof(msgq_tctx)));
    t->pctx = p;
    t->id = id;
    t->ip = p->ip;
    threads.push_back(t);
    return t;
  }
};

// A root queue in process memory: serving record with a page heap.
// With mem given, the record is laid out there (zeroed, at least
// msgq_compute_qsize bytes), for example in memory shared with children.
inline msgque *make_queue(msgq_tctx *t, uint64_t entries, uint64_t datasize, uint32_t key, uint32_t server = 1,
                          uint32_t heap = 1, void *mem = nullptr) {
  uint64_t size = msgq_compute_qsize(entries, datasize, server, heap);
  msgque *q = mem ? static_cast<msgque *>(mem) : msgq_alloc_q(t, size, "test", msgqrecLOCAL);
  if (!q) return nullptr;
  q->msgq_key = msgq_key{0, 1, key, t->ip, 0};
  q->msgq_server = server;
  q->msgq_entries = entries;
  q->msgq_msize = size;
  q->msgq_heapreq = datasize;
  q->msgq_heap_size = datasize;
  msgq_init_ring(t, q);
  msgq_init_q(t, q, 1, heap);
  if (heap || !server) msgq_heap_initialize(t, q, msgq_heap_of(q), q->msgq_heap_base, datasize, entries);
  EXPECT_EQ(0, msgq_setup_sems(t, q));
  return q;
}

inline void free_queue(msgq_tctx *t, msgque *q) {
  sem_destroy(&q->msgq_wait_sem);
  sem_destroy(&q->msgq_lock_sem);
  msgq_free_q(t->pctx, q);
}

// An open record on a queue, without a handle (store calls only read
// que_addr).
struct Open {
  msgq_op op{};
  explicit Open(msgque *q) { op.que_addr = q; }
};

// Writes one message the way a local writer commits it: claim and payload,
// then type and size, active, rseqno + 1, slot lock released.
inline msgqe *write_msg(msgq_tctx *t, msgq_op *op, int64_t type, uint64_t size = 40) {
  msgque *q = op->que_addr;
  msgqe *e = msgq_alloc_msg(t, op, size, type);
  if (!e) return nullptr;
  msgq_aref(e->msgqe_type).store(type, std::memory_order_relaxed);
  msgq_aref(e->msgqe_size).store(size, std::memory_order_relaxed);
  msgq_astore(e->msgqe_active, 1);
  msgq_aadd(q->msgq_written, 1);
  msgq_aadd(msgq_ring_of(q)->rseqno, 1);
  EXPECT_TRUE(msgq_acas(e->msgqe_lock, t->id, 0));
  return e;
}

// Takes a slot the reader holds the way a reader does: under the ring lock
// unlink it and move the read positions, then release it.
inline void consume(msgq_tctx *t, msgque *q, msgqe *e) {
  msgq_ring *ring = msgq_ring_of(q);
  msgq_get_ring_lock(t, q);
  if (ring->lastidx == e->msgqe_index) ring->lastidx = 0xffffffffu;
  uint64_t sq = msgq_aload(e->msgqe_seqno);
  if (sq <= msgq_aload(ring->listseqno))
    msgq_remove_msg_from_priolist(t, q, e);
  else if (sq == msgq_aload(ring->listseqno) + 1)
    msgq_aadd(ring->listseqno, 1);
  if (e->msgqe_index == (msgq_aload(ring->readseqno) + 1) % ring->count) {
    msgq_aadd(ring->readseqno, 1);
    if (msgq_aload(ring->scanseqno) == msgq_aload(ring->readseqno)) msgq_aadd(ring->scanseqno, 1);
    for (uint32_t i = 1; i < ring->count; i++) {
      msgqe *n = msgq_slot(ring, (e->msgqe_index + i) % ring->count);
      uint64_t nsq = msgq_aload(n->msgqe_seqno);
      if (nsq > sq && nsq <= msgq_aload(ring->listseqno) && !msgq_aload(n->msgqe_active)) {
        msgq_aadd(ring->readseqno, 1);
      } else
        break;
    }
  }
  msgq_put_ring_lock(t, q);
  msgq_astore(e->msgqe_active, 0);
  msgq_acas(e->msgqe_lock, t->id, 0);
  msgq_aadd(q->msgq_freed, 1);
  msgq_aadd(ring->lseqno, 1);
}

// Reads by the SysV rules: 0 in write order, < 0 lowest type <= -typ,
// > 0 exactly that type; returns the type read or 0 when nothing.
inline int64_t read_msg(msgq_tctx *t, msgq_op *op, int64_t typ, uint64_t *seqno = nullptr) {
  msgque *q = op->que_addr;
  msgq_ring *ring = msgq_ring_of(q);
  for (;;) {
    uint64_t pos = 0;
    msgqe *e = typ == 0
                   ? msgq_find_next_msg_noscan(t, op, q, ~0ull, &pos)
                   : msgq_find_msgtyp_msg_noscan(t, op, q, ~0ull, &pos, typ, typ < 0 ? msgqtypATMOST : msgqtypEQUAL);
    if (!e) return 0;
    if (!msgq_acas(e->msgqe_lock, 0, t->id)) continue;
    // The reader's re-checks once the slot is held: still the next number
    // in write order, or still the list's answer by type.
    bool still = msgq_aload(ring->readseqno) == pos && msgq_aload(e->msgqe_active) &&
                 (typ != 0 || msgq_aload(e->msgqe_seqno) == pos + 1);
    if (still && typ != 0) {
      msgq_get_ring_lock(t, q);
      still = msgq_priolist_first_match(q, e, typ, typ < 0 ? msgqtypATMOST : msgqtypEQUAL);
      msgq_put_ring_lock(t, q);
    }
    if (!still) {
      msgq_acas(e->msgqe_lock, t->id, 0);
      continue;
    }
    int64_t type = e->msgqe_type;
    if (seqno) *seqno = e->msgqe_seqno;
    consume(t, q, e);
    return type;
  }
}

// Types of the priority list from its first entry.
inline std::vector<int64_t> list_types(msgque *q) {
  std::vector<int64_t> v;
  msgq_ring *ring = msgq_ring_of(q);
  uint64_t head = msgq_qoff(q, &ring->priolist);
  uint64_t pos = ring->priolist.next;
  for (uint32_t n = 0; pos != head && n <= ring->count; n++) {
    auto *e = reinterpret_cast<msgqe *>(reinterpret_cast<char *>(q) + pos);
    v.push_back(e->msgqe_type);
    pos = e->msgqe_next;
  }
  return v;
}

// Ring counters and slots as text, for failure messages.
inline std::string ring_dump(msgque *q) {
  msgq_ring *r = msgq_ring_of(q);
  std::string s = "lseq " + std::to_string(r->lseqno) + " rseq " + std::to_string(r->rseqno) + " alloc " +
                  std::to_string(r->allocseqno) + " read " + std::to_string(r->readseqno) + " list " +
                  std::to_string(r->listseqno) + " scan " + std::to_string(r->scanseqno) + " lock " +
                  std::to_string(r->us_lock) + "\n";
  for (uint32_t i = 0; i < r->count; i++) {
    msgqe *e = msgq_slot(r, i);
    s += "  [" + std::to_string(i) + "] seq " + std::to_string(e->msgqe_seqno) + " act " +
         std::to_string(e->msgqe_active) + " lock " + std::to_string(e->msgqe_lock) + " t " +
         std::to_string(e->msgqe_tseqno) + " type " + std::to_string(e->msgqe_type) + " linked " +
         std::to_string(e->msgqe_next != 0) + "\n";
  }
  return s;
}

inline msgq_journal *journal(msgque *q, uint64_t id) {
  return reinterpret_cast<msgq_journal *>(reinterpret_cast<char *>(q) + q->msgq_journal_off) + id;
}

// Last state of the ringe / heap sub-journals.
inline uint32_t last_ringe(msgque *q, uint64_t id) {
  msgq_journal *j = journal(q, id);
  auto seq = msgq_aref(j->ringe_seq).load(std::memory_order_acquire);
  return seq ? msgq_aref(j->ringe_slot[(seq - 1) & 1].state).load(std::memory_order_relaxed) : 0;
}
inline uint32_t last_heap(msgque *q, uint64_t id) {
  msgq_journal *j = journal(q, id);
  auto seq = msgq_aref(j->heap_seq).load(std::memory_order_acquire);
  return seq ? msgq_aref(j->heap_slot[(seq - 1) & 1].state).load(std::memory_order_relaxed) : 0;
}

}  // namespace store_test
