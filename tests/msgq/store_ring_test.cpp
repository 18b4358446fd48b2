// Ring slots and the priority list: claims, payload reuse and reclaim, the
// journal a failed allocation leaves, type order across ring wrap-around, and
// writers and readers on several threads.
#include "msgq_path.h"
#include "store_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/mman.h>
#include <sys/wait.h>

using namespace store_test;

namespace {

class StoreRing : public ::testing::Test {
 protected:
  Proc pr;
  msgq_tctx *t = nullptr;
  std::vector<msgque *> qs;
  void SetUp() override { t = pr.thread(5); }
  void TearDown() override {
    for (auto *q : qs) free_queue(t, q);
  }
  msgque *queue(uint64_t entries, uint64_t datasize) {
    msgque *q = make_queue(t, entries, datasize, 0x5000 + uint32_t(qs.size()));
    EXPECT_NE(nullptr, q);
    qs.push_back(q);
    return q;
  }
};

TEST_F(StoreRing, ClaimsStartAtSlotOne) {
  for (uint64_t count : {1u, 4u}) {
    msgque *q = queue(count, 4096);
    Open o(q);
    msgqe *e = msgq_alloc_msg(t, &o.op, 40, 7);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(count == 1 ? 0u : 1u, e->msgqe_index);
    EXPECT_EQ(t->id, e->msgqe_lock) << "the writer holds the slot until its commit";
    EXPECT_EQ(1u, e->msgqe_seqno);
    EXPECT_EQ(1u, e->msgqe_aseqno);
    EXPECT_EQ(2u, q->wseqno);
    EXPECT_EQ(1u, msgq_ring_of(q)->allocseqno);
    EXPECT_NE(0u, e->msgqe_offset);
    EXPECT_EQ(40u, e->msgqe_size);
    EXPECT_EQ(uint32_t(state_seqno_ringe), last_ringe(q, t->id));
    msgq_journal *j = journal(q, t->id);
    EXPECT_EQ(1u, j->ringe_slot[(j->ringe_seq - 1) & 1].seqno) << "the step records wseqno";
    EXPECT_EQ(uint32_t(state_allocedheap_ringe), j->ringe_slot[(j->ringe_seq - 2) & 1].state)
        << "payload placed before the numbering";
    EXPECT_EQ(t->id, j->id_msgq_journal);
    EXPECT_TRUE(msgq_key_match(q->msgq_key, j->key_msgq_journal));
  }
}

TEST_F(StoreRing, FullRingRefusesUntilTheNextSlotIsRead) {
  msgque *q = queue(4, 4096);
  Open o(q);
  for (int i = 0; i < 4; i++) ASSERT_NE(nullptr, write_msg(t, &o.op, 1 + i));
  EXPECT_EQ(nullptr, msgq_alloc_msg(t, &o.op, 40, 9));
  EXPECT_EQ(uint32_t(state_none), last_ringe(q, t->id));
  EXPECT_EQ(4u, msgq_ring_of(q)->allocseqno);
  EXPECT_EQ(1, read_msg(t, &o.op, 0));
  msgqe *e = write_msg(t, &o.op, 9);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(1u, e->msgqe_index) << "the ring wraps onto the slot just read";
  EXPECT_EQ(5u, e->msgqe_seqno);
  for (int64_t want : {2, 3, 4, 9}) EXPECT_EQ(want, read_msg(t, &o.op, 0));
  EXPECT_EQ(0, read_msg(t, &o.op, 0));
}

TEST_F(StoreRing, SameSizeReusesTheCachedPayload) {
  msgque *q = queue(1, 4096);
  Open o(q);
  msgqe *e = write_msg(t, &o.op, 1, 40);
  ASSERT_NE(nullptr, e);
  uint64_t off = e->msgqe_offset;
  ASSERT_EQ(1, read_msg(t, &o.op, 0));
  EXPECT_EQ(off, e->msgqe_offset) << "a read slot keeps its payload";

  uint64_t heap_steps = journal(q, t->id)->heap_seq;
  ASSERT_EQ(e, msgq_alloc_msg(t, &o.op, 40, 2));
  msgq_journal *j = journal(q, t->id);
  EXPECT_EQ(uint32_t(state_seqno_ringe), j->ringe_slot[(j->ringe_seq - 1) & 1].state);
  EXPECT_EQ(uint32_t(state_allocated_ringe), j->ringe_slot[(j->ringe_seq - 2) & 1].state)
      << "numbered straight after the claim";
  e->msgqe_type = 2;
  msgq_astore(e->msgqe_active, 1);
  msgq_aadd(msgq_ring_of(q)->rseqno, 1);
  msgq_acas(e->msgqe_lock, t->id, 0);
  EXPECT_EQ(off, e->msgqe_offset);
  EXPECT_EQ(heap_steps, journal(q, t->id)->heap_seq) << "no heap change for the same size";
  ASSERT_EQ(2, read_msg(t, &o.op, 0));

  ASSERT_EQ(e, write_msg(t, &o.op, 3, 700));
  EXPECT_GT(journal(q, t->id)->heap_seq, heap_steps) << "another size frees and allocates";
  EXPECT_EQ(700u, e->msgqe_size);
}

TEST_F(StoreRing, FullHeapReclaimsCachedPayloadsAndAFailureReleasesTheSlot) {
  // 4 slots, 512 bytes: 8 pages of 64 bytes.
  msgque *q = queue(4, 512);
  msgq_ring *ring = msgq_ring_of(q);
  Open o(q);
  for (int i = 0; i < 3; i++) ASSERT_NE(nullptr, write_msg(t, &o.op, 1, 100));  // 2 pages each
  ASSERT_NE(nullptr, write_msg(t, &o.op, 1, 128));                              // the last 2 pages
  for (int i = 0; i < 3; i++) ASSERT_EQ(1, read_msg(t, &o.op, 0));
  // Slots 1..3 are read but keep their payloads; the heap is full.
  msgqe *e = msgq_alloc_msg(t, &o.op, 300, 2);  // 5 pages: only after all three are reclaimed
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(1u, e->msgqe_index);
  for (uint32_t i : {2u, 3u}) EXPECT_EQ(0u, msgq_slot(ring, i)->msgqe_offset) << "slot " << i << " reclaimed";
  e->msgqe_type = 2;
  msgq_astore(e->msgqe_active, 1);
  msgq_aadd(ring->rseqno, 1);
  msgq_acas(e->msgqe_lock, t->id, 0);

  // Nothing left to reclaim (the other slots are unread): the allocation
  // fails, the slot goes back unnumbered and the journal no longer names it.
  uint64_t alloc = ring->allocseqno, w = q->wseqno;
  EXPECT_EQ(nullptr, msgq_alloc_msg(t, &o.op, 100, 3));
  msgqe *next = msgq_slot(ring, (alloc + 1) % ring->count);
  EXPECT_EQ(0u, next->msgqe_lock);
  EXPECT_EQ(0u, next->msgqe_offset);
  EXPECT_EQ(0u, next->msgqe_active);
  EXPECT_EQ(alloc, ring->allocseqno);
  EXPECT_EQ(w, q->wseqno);
  EXPECT_EQ(uint32_t(state_none), last_ringe(q, t->id));
  msgq_journal *j = journal(q, t->id);
  const msgq_ringe_slot &before = j->ringe_slot[(j->ringe_seq - 2) & 1];
  EXPECT_EQ(uint32_t(state_allocated_ringe), before.state)
      << "the step before the release is one whose replay checks the live slot lock";
}

// ---------------------------------------------------------------------------
// Priority list.

TEST_F(StoreRing, PriorityListIsAscendingWithEqualTypesInWriteOrder) {
  struct Case {
    std::vector<int64_t> types;
    bool scan_each;
    std::vector<int64_t> list;
  } cases[] = {
      {{5, 1, 3, 1}, false, {1, 1, 3, 5}},
      {{1, 1, 3, 1}, false, {1, 1, 1, 3}},
      {{1, 1, 3, 1}, true, {1, 1, 1, 3}},
      {{5, 1, 3, 1}, true, {1, 1, 3, 5}},
      {{2, 2, 2, 2, 1, 1, 3, 3}, false, {1, 1, 2, 2, 2, 2, 3, 3}},
  };
  for (const auto &c : cases) {
    msgque *q = queue(16, 8192);
    Open o(q);
    std::vector<uint64_t> seq;
    for (int64_t ty : c.types) {
      msgqe *e = write_msg(t, &o.op, ty);
      ASSERT_NE(nullptr, e);
      seq.push_back(e->msgqe_seqno);
      if (c.scan_each) {
        EXPECT_EQ(1u, msgq_add_msgs_to_priolist(t, &o.op, q));
      }
    }
    if (!c.scan_each) {
      EXPECT_EQ(c.types.size(), msgq_add_msgs_to_priolist(t, &o.op, q));
    }
    EXPECT_EQ(c.list, list_types(q));
    // Equal types in write order: sequence numbers ascend within a type.
    msgq_ring *ring = msgq_ring_of(q);
    uint64_t head = msgq_qoff(q, &ring->priolist);
    int64_t lt = INT64_MIN;
    uint64_t ls = 0;
    for (uint64_t p = ring->priolist.next; p != head;) {
      auto *e = reinterpret_cast<msgqe *>(reinterpret_cast<char *>(q) + p);
      if (e->msgqe_type == lt) {
        EXPECT_GT(e->msgqe_seqno, ls);
      }
      lt = e->msgqe_type;
      ls = e->msgqe_seqno;
      p = e->msgqe_next;
    }
    EXPECT_EQ(0u, msgq_add_msgs_to_priolist(t, &o.op, q)) << "nothing new to take in";
  }
}

TEST_F(StoreRing, ReadsByTypeFollowTheSysvRules) {
  msgque *q = queue(8, 8192);
  Open o(q);
  for (int64_t ty : {5, 1, 3, 1}) ASSERT_NE(nullptr, write_msg(t, &o.op, ty));
  uint64_t sq = 0;
  EXPECT_EQ(1, read_msg(t, &o.op, -2, &sq));
  EXPECT_EQ(2u, sq) << "the first of the two type-1 messages";
  EXPECT_EQ(3, read_msg(t, &o.op, 3));
  EXPECT_EQ(0, read_msg(t, &o.op, 4)) << "no message of type 4";
  EXPECT_EQ(5, read_msg(t, &o.op, 0)) << "type 0 reads in write order";
  EXPECT_EQ(1, read_msg(t, &o.op, 0)) << "passing the slots read by type";
  EXPECT_EQ(0, read_msg(t, &o.op, 0));
}

TEST_F(StoreRing, NegativeTypeTakesInNewMessagesFirst) {
  msgque *q = queue(8, 8192);
  Open o(q);
  ASSERT_NE(nullptr, write_msg(t, &o.op, 3));
  ASSERT_NE(nullptr, write_msg(t, &o.op, 4));
  EXPECT_EQ(3, read_msg(t, &o.op, -3));
  EXPECT_EQ(std::vector<int64_t>{4}, list_types(q));
  // Type 1 is committed but not yet in the list; type 4 is, and fits -5.
  ASSERT_NE(nullptr, write_msg(t, &o.op, 1));
  EXPECT_EQ(1, read_msg(t, &o.op, -5)) << "the lowest type, not the first listed";

  // The same for the type-except rule.
  ASSERT_NE(nullptr, write_msg(t, &o.op, 2));
  uint64_t pos = 0;
  msgqe *e = msgq_find_msgtyp_msg_noscan(t, &o.op, q, ~0ull, &pos, 7, msgqtypEXCEPT);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(2, e->msgqe_type);
}

TEST_F(StoreRing, ScanNeverRelinksAfterTheRingWraps) {
  msgque *q = queue(4, 4096);
  Open o(q);
  for (int64_t ty : {1, 2, 3, 4}) ASSERT_NE(nullptr, write_msg(t, &o.op, ty));
  EXPECT_EQ(1, read_msg(t, &o.op, -10));  // links all four, reads seq 1
  msgqe *e = write_msg(t, &o.op, 5);      // seq 5 lands in the slot of seq 1
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(1u, e->msgqe_index);
  // The next scan starts at seq 5; the slots after it hold seqs 2..4, which
  // are in the list already.
  EXPECT_EQ(1u, msgq_add_msgs_to_priolist(t, &o.op, q));
  EXPECT_EQ((std::vector<int64_t>{2, 3, 4, 5}), list_types(q));
  for (int64_t want : {2, 3, 4, 5}) EXPECT_EQ(want, read_msg(t, &o.op, -10));
  EXPECT_EQ(0, read_msg(t, &o.op, -10));
  EXPECT_TRUE(list_types(q).empty());

  // Keep going around the ring several times, reading out of order.
  for (int round = 0; round < 5; round++) {
    for (int64_t ty : {4, 3, 2, 1}) ASSERT_NE(nullptr, write_msg(t, &o.op, ty)) << round;
    EXPECT_EQ(1, read_msg(t, &o.op, -4));
    EXPECT_EQ(nullptr, msgq_alloc_msg(t, &o.op, 40, 9)) << "claims follow the ring order";
    EXPECT_EQ(4, read_msg(t, &o.op, 0)) << "in write order";
    ASSERT_NE(nullptr, write_msg(t, &o.op, 9)) << round;
    for (int64_t want : {2, 3, 9}) EXPECT_EQ(want, read_msg(t, &o.op, -9)) << round;
    EXPECT_EQ(0, read_msg(t, &o.op, 0));
    EXPECT_TRUE(list_types(q).empty());
  }
}

TEST_F(StoreRing, ListRebuiltFromTheReadPositionAfterARepair) {
  msgque *q = queue(4, 4096);
  msgq_ring *ring = msgq_ring_of(q);
  Open o(q);
  for (int64_t ty : {4, 3, 2, 1}) ASSERT_NE(nullptr, write_msg(t, &o.op, ty));  // seqs 1..4
  EXPECT_EQ(1, read_msg(t, &o.op, -9));                                         // seq 4
  EXPECT_EQ(4, read_msg(t, &o.op, 0));                                          // seq 1
  ASSERT_NE(nullptr, write_msg(t, &o.op, 2));                                   // seq 5, in the slot of seq 1
  // What the repair of an interrupted list change leaves: an empty list,
  // the scan set back to the read position, listbound = listseqno.
  msgq_priolist_reset(q);
  ring->scanseqno = ring->readseqno;
  ring->lastidx = 0xffffffffu;
  ring->listbound = ring->listseqno;
  EXPECT_EQ(3u, msgq_add_msgs_to_priolist(t, &o.op, q));
  EXPECT_EQ((std::vector<int64_t>{2, 2, 3}), list_types(q));
  uint64_t s1 = 0, s2 = 0;
  EXPECT_EQ(2, read_msg(t, &o.op, -9, &s1));
  EXPECT_EQ(2, read_msg(t, &o.op, -9, &s2));
  EXPECT_LT(s1, s2) << "equal types in write order";
  EXPECT_EQ(3, read_msg(t, &o.op, -9));
  EXPECT_EQ(0, read_msg(t, &o.op, 0));
  ASSERT_NE(nullptr, write_msg(t, &o.op, 7));
  EXPECT_EQ(7, read_msg(t, &o.op, -9)) << "later messages are taken in again";
}

TEST_F(StoreRing, ScanAndReadersPassReleasedEmptyAndAbandonedSlots) {
  msgque *q = queue(8, 8192);
  msgq_ring *ring = msgq_ring_of(q);
  Open o(q);
  ASSERT_NE(nullptr, write_msg(t, &o.op, 3));  // seq 1
  msgqe *empty = write_msg(t, &o.op, 2);       // seq 2: payload dropped by a repair
  ASSERT_NE(nullptr, empty);
  msgq_free_msg(t, q, empty);
  msgqe *gone = msgq_alloc_msg(t, &o.op, 40, 1);  // seq 3: writer died, write abandoned
  ASSERT_NE(nullptr, gone);
  msgq_astore(gone->msgqe_tseqno, gone->msgqe_seqno);
  msgq_acas(gone->msgqe_lock, t->id, 0);
  msgq_aadd(ring->rseqno, 1);                  // its number counts as published
  ASSERT_NE(nullptr, write_msg(t, &o.op, 5));  // seq 4

  EXPECT_EQ(2u, msgq_add_msgs_to_priolist(t, &o.op, q));
  EXPECT_EQ((std::vector<int64_t>{3, 5}), list_types(q));
  EXPECT_EQ(0u, empty->msgqe_active);
  EXPECT_EQ(0u, gone->msgqe_tseqno);
  EXPECT_EQ(5u, ring->scanseqno) << "the scan moved past both";
  EXPECT_EQ(4u, ring->listseqno);

  // A later message is taken in, and in-order reads pass the two numbers.
  ASSERT_NE(nullptr, write_msg(t, &o.op, 1));  // seq 5
  EXPECT_EQ(1, read_msg(t, &o.op, -9));
  EXPECT_EQ(3, read_msg(t, &o.op, 0));
  EXPECT_EQ(5, read_msg(t, &o.op, 0));
  EXPECT_EQ(0, read_msg(t, &o.op, 0));
  EXPECT_TRUE(list_types(q).empty());
}

TEST_F(StoreRing, AWriterThatDiedHoldingASlotStopsNobodyForever) {
  const uint64_t dead = 900;
  // The next slot to claim is held by a thread that died: the claim gives up
  // instead of spinning until recovery runs.
  msgque *q = queue(4, 4096);
  msgq_ring *ring = msgq_ring_of(q);
  Open o(q);
  msgq_slot(ring, 1)->msgqe_lock = dead;
  EXPECT_EQ(nullptr, msgq_alloc_msg(t, &o.op, 40, 1));
  EXPECT_EQ(0u, ring->allocseqno);
  EXPECT_EQ(uint32_t(state_none), last_ringe(q, t->id));
  msgq_slot(ring, 1)->msgqe_lock = 0;  // what recovery does
  ASSERT_NE(nullptr, write_msg(t, &o.op, 1));

  // A writer numbered its slot and died before the commit; a scan told to
  // wait for numbers up to listbound stops waiting after a while.
  msgqe *half = msgq_alloc_msg(t, &o.op, 40, 2);
  ASSERT_NE(nullptr, half);
  msgq_acas(half->msgqe_lock, t->id, dead);
  ASSERT_NE(nullptr, write_msg(t, &o.op, 3));
  ring->listbound = 3;
  EXPECT_EQ(1u, msgq_add_msgs_to_priolist(t, &o.op, q));
  EXPECT_EQ(0u, ring->listbound);
  EXPECT_EQ(0u, ring->us_lock);
  EXPECT_EQ(std::vector<int64_t>{1}, list_types(q));
  EXPECT_EQ(1, read_msg(t, &o.op, -9));
}

TEST_F(StoreRing, AClaimWaitingOnASlowWriterNeverTakesItsCommittedSlot) {
  // One slot: a second writer spins on the slot the first one still holds.
  msgque *q = queue(1, 4096);
  Open o(q);
  msgqe *e = msgq_alloc_msg(t, &o.op, 40, 1);
  ASSERT_NE(nullptr, e);
  msgq_tctx *w2 = pr.thread(6);
  msgqe *got = e;
  std::thread th([&] {
    Open o2(q);
    got = msgq_alloc_msg(w2, &o2.op, 40, 2);
  });
  // Once the second writer is at the slot, the first one commits.
  for (int i = 0; i < 100000000 && last_ringe(q, w2->id) != state_searching_ringe; i++) std::this_thread::yield();
  msgq_aref(e->msgqe_type).store(1, std::memory_order_relaxed);
  msgq_astore(e->msgqe_active, 1);
  msgq_aadd(msgq_ring_of(q)->rseqno, 1);
  msgq_acas(e->msgqe_lock, t->id, 0);
  th.join();
  EXPECT_EQ(nullptr, got) << "the ring is full";
  EXPECT_EQ(1u, e->msgqe_active);
  EXPECT_EQ(1, read_msg(t, &o.op, 0)) << "the committed message is intact";
}

// ---------------------------------------------------------------------------
// Threads.

// A reader in write order parked between finding the next message and taking
// its slot, by the journal hook at its "trying" step.
struct ParkAtReadTry {
  static inline std::atomic<msgq_tctx *> who{nullptr};
  static inline std::atomic<bool> arrived{false}, go{false};
  static void hook(msgq_tctx *tctx, msgque *, uint32_t kind, uint32_t state, uint32_t phase) {
    if (tctx != who.load() || kind != msgqjkRINGE || state != state_readtry_ringe || phase != msgqjhAFTER) return;
    who = nullptr;  // only the first time
    arrived = true;
    while (!go) std::this_thread::yield();
  }
  explicit ParkAtReadTry(msgq_tctx *t) {
    who = t;
    arrived = false;
    go = false;
    __atomic_store_n(&msgq_journal_hook, &hook, __ATOMIC_RELEASE);
  }
  ~ParkAtReadTry() {
    go = true;
    __atomic_store_n(&msgq_journal_hook, nullptr, __ATOMIC_RELEASE);
  }
};

// Reader x's read (type msgtyp) parked at its trying step while between()
// runs; its answer once it went on.
template <class Between>
msgqe *read_parked(msgq_tctx *x, msgq_op *op, int64_t msgtyp, Between between) {
  msgqe *got = nullptr;
  std::thread reader;
  {
    ParkAtReadTry park(x);
    reader = std::thread([&] { got = msgq_next_rcv_msg(x, op, op->que_addr, ~0ull, msgtyp, 0); });
    while (!ParkAtReadTry::arrived) std::this_thread::yield();
    between();
  }
  reader.join();
  return got;
}

TEST_F(StoreRing, AnInOrderReaderNeverTakesASlotWrittenAgainWhileItLooked) {
  // Four slots. A reader by type takes number 2 ahead of number 1; the reader
  // in write order then reads 1 and, while 2 is still being released, finds
  // number 2's slot (still active, still numbered 2) as its next message.
  // Before it takes the slot, 2 is released and the slot written again with
  // number 6. The in-order reader must go on with 3, not take 6 ahead of 3,
  // 4 and 5 (readseqno did not move meanwhile: the read by type was out of
  // order).
  msgque *q = queue(4, 4096);
  msgq_ring *ring = msgq_ring_of(q);
  Open o(q);
  msgq_tctx *bytype = pr.thread(30), *inorder = pr.thread(31);
  for (int64_t type : {2, 1, 2, 2}) ASSERT_NE(nullptr, write_msg(t, &o.op, type));
  msgqe *two = msgq_next_rcv_msg(bytype, &o.op, q, ~0ull, -1, 0);
  ASSERT_NE(nullptr, two);
  ASSERT_EQ(2u, two->msgqe_seqno);
  msgqe *one = msgq_next_rcv_msg(inorder, &o.op, q, ~0ull, 0, 0);
  ASSERT_NE(nullptr, one);
  ASSERT_EQ(1u, one->msgqe_seqno);
  ASSERT_EQ(msgqerrNONE, msgq_free_slot(inorder, q, one, &o.op));
  ASSERT_EQ(1u, ring->readseqno) << "number 2 is still being released: the position stops before it";
  ASSERT_NE(nullptr, write_msg(t, &o.op, 2));  // number 5, into number 1's slot

  msgqe *got = read_parked(inorder, &o.op, 0, [&] {
    ASSERT_EQ(bytype->id, two->msgqe_lock) << "the reader by type still holds number 2";
    ASSERT_EQ(msgqerrNONE, msgq_free_slot(bytype, q, two, &o.op));
    msgqe *six = write_msg(t, &o.op, 2);
    ASSERT_EQ(two, six) << "number 6 goes into number 2's slot";
    ASSERT_EQ(6u, six->msgqe_seqno);
  });
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(3u, got->msgqe_seqno) << "the next message in write order\n" << ring_dump(q);
  ASSERT_EQ(msgqerrNONE, msgq_free_slot(inorder, q, got, &o.op));
  for (uint64_t want : {4u, 5u, 6u}) {
    msgqe *e = msgq_next_rcv_msg(inorder, &o.op, q, ~0ull, 0, 0);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(want, e->msgqe_seqno);
    ASSERT_EQ(msgqerrNONE, msgq_free_slot(inorder, q, e, &o.op));
  }
  EXPECT_EQ(nullptr, msgq_next_rcv_msg(inorder, &o.op, q, ~0ull, 0, 0));
}

TEST_F(StoreRing, TheInOrderPositionPassesASlotWrittenAgainAndReadByTypeSince) {
  // Four slots, types 3 1 1 3. Two readers by type hold numbers 2 and 3
  // while the in-order reader reads 1: its position stops at 1. 5 and 6
  // (type 3) and 7 (type 1) are written into the slots of 1, 2 and 3, and 7
  // is read by type at once. The in-order reader must pass over 2 (its slot
  // holds 6) and 3 (its slot holds 7, read already) and go on with 4, 5, 6;
  // it used to stop at 3's slot for good, with the ring full.
  msgque *q = queue(4, 4096);
  msgq_ring *ring = msgq_ring_of(q);
  Open o(q);
  msgq_tctx *a = pr.thread(30), *c = pr.thread(31), *inorder = pr.thread(32);
  for (int64_t type : {3, 1, 1, 3}) ASSERT_NE(nullptr, write_msg(t, &o.op, type));
  msgqe *two = msgq_next_rcv_msg(a, &o.op, q, ~0ull, -1, 0);
  msgqe *three = msgq_next_rcv_msg(c, &o.op, q, ~0ull, -1, 0);
  ASSERT_TRUE(two && three);
  ASSERT_EQ(2u, two->msgqe_seqno);
  ASSERT_EQ(3u, three->msgqe_seqno);
  msgqe *one = msgq_next_rcv_msg(inorder, &o.op, q, ~0ull, 0, 0);
  ASSERT_NE(nullptr, one);
  ASSERT_EQ(msgqerrNONE, msgq_free_slot(inorder, q, one, &o.op));
  ASSERT_EQ(msgqerrNONE, msgq_free_slot(a, q, two, &o.op));
  ASSERT_EQ(msgqerrNONE, msgq_free_slot(c, q, three, &o.op));
  ASSERT_EQ(1u, ring->readseqno);
  for (int64_t type : {3, 3, 1}) ASSERT_NE(nullptr, write_msg(t, &o.op, type));  // 5, 6, 7
  msgqe *seven = msgq_next_rcv_msg(a, &o.op, q, ~0ull, -1, 0);
  ASSERT_EQ(three, seven);
  ASSERT_EQ(7u, seven->msgqe_seqno);
  ASSERT_EQ(msgqerrNONE, msgq_free_slot(a, q, seven, &o.op));
  ASSERT_EQ(1u, ring->readseqno);
  for (uint64_t want : {4u, 5u, 6u}) {
    msgqe *e = msgq_next_rcv_msg(inorder, &o.op, q, ~0ull, 0, 0);
    ASSERT_NE(nullptr, e) << "looking for " << want << "\n" << ring_dump(q);
    EXPECT_EQ(want, e->msgqe_seqno);
    ASSERT_EQ(msgqerrNONE, msgq_free_slot(inorder, q, e, &o.op));
  }
  EXPECT_EQ(nullptr, msgq_next_rcv_msg(inorder, &o.op, q, ~0ull, 0, 0));
  EXPECT_EQ(7u, ring->readseqno);
}

TEST_F(StoreRing, AnEmptyMessagePassedOverIsNeverConfusedWithTheSlotsNextMessage) {
  // An empty message (no payload) at the in-order position is released by
  // whoever finds it. Reader X finds it and is parked before it takes the
  // slot; reader Y releases it, and the slot is written again with number 5.
  // X must leave number 5 alone: it used to release it unread as if it were
  // still the empty message.
  msgque *q = queue(4, 4096);
  Open o(q);
  msgq_tctx *x = pr.thread(30), *y = pr.thread(31);
  msgqe *empty = write_msg(t, &o.op, 1);
  ASSERT_NE(nullptr, empty);
  msgq_astore(empty->msgqe_offset, 0);  // what a repaired write leaves
  msgq_astore(empty->msgqe_size, 0);
  ASSERT_NE(nullptr, write_msg(t, &o.op, 1));  // number 2

  msgqe *got = read_parked(x, &o.op, 0, [&] {
    msgqe *two = msgq_next_rcv_msg(y, &o.op, q, ~0ull, 0, 0);
    ASSERT_NE(nullptr, two);
    ASSERT_EQ(2u, two->msgqe_seqno);
    ASSERT_EQ(msgqerrNONE, msgq_free_slot(y, q, two, &o.op));
    for (int i = 0; i < 2; i++) ASSERT_NE(nullptr, write_msg(t, &o.op, 1));  // 3, 4
    msgqe *five = write_msg(t, &o.op, 1);
    ASSERT_EQ(empty, five) << "number 5 goes into the empty message's slot";
  });
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(3u, got->msgqe_seqno) << ring_dump(q);
  ASSERT_EQ(msgqerrNONE, msgq_free_slot(x, q, got, &o.op));
  for (uint64_t want : {4u, 5u}) {
    msgqe *e = msgq_next_rcv_msg(y, &o.op, q, ~0ull, 0, 0);
    ASSERT_NE(nullptr, e) << "number " << want << " was lost\n" << ring_dump(q);
    EXPECT_EQ(want, e->msgqe_seqno);
    ASSERT_EQ(msgqerrNONE, msgq_free_slot(y, q, e, &o.op));
  }
}

TEST_F(StoreRing, AReaderByTypeNeverTakesASlotWrittenAgainWhileItLooked) {
  // Four slots, types 2 1 1 1. Reader A by type takes number 2 and holds it
  // while the reader in write order reads 1 (the position stops at 1, before
  // the slot A still holds). 5 and 6 (type 2) follow, 6 into number 2's slot.
  // Reader X by lowest type finds number 3 and is parked before it takes the
  // slot; A reads 3 and the slot is written again with number 7 (type 1),
  // not yet in the priority list. readseqno never moved, so X must notice by
  // the list that its slot is no longer the answer: it gets 4, the earliest
  // type-1 message, not 7 ahead of 4.
  msgque *q = queue(4, 4096);
  msgq_ring *ring = msgq_ring_of(q);
  Open o(q);
  msgq_tctx *a = pr.thread(30), *inorder = pr.thread(31), *x = pr.thread(32);
  for (int64_t type : {2, 1, 1, 1}) ASSERT_NE(nullptr, write_msg(t, &o.op, type));
  msgqe *two = msgq_next_rcv_msg(a, &o.op, q, ~0ull, -1, 0);
  ASSERT_NE(nullptr, two);
  ASSERT_EQ(2u, two->msgqe_seqno);
  msgqe *one = msgq_next_rcv_msg(inorder, &o.op, q, ~0ull, 0, 0);
  ASSERT_NE(nullptr, one);
  ASSERT_EQ(msgqerrNONE, msgq_free_slot(inorder, q, one, &o.op));
  ASSERT_EQ(msgqerrNONE, msgq_free_slot(a, q, two, &o.op));
  ASSERT_EQ(1u, ring->readseqno);
  for (int i = 0; i < 2; i++) ASSERT_NE(nullptr, write_msg(t, &o.op, 2));  // 5 and 6

  msgqe *got = read_parked(x, &o.op, -1, [&] {
    msgqe *three = msgq_next_rcv_msg(a, &o.op, q, ~0ull, -1, 0);
    ASSERT_NE(nullptr, three);
    ASSERT_EQ(3u, three->msgqe_seqno);
    ASSERT_EQ(msgqerrNONE, msgq_free_slot(a, q, three, &o.op));
    msgqe *seven = write_msg(t, &o.op, 1);
    ASSERT_EQ(three, seven) << "number 7 goes into number 3's slot";
    ASSERT_EQ(1u, ring->readseqno) << "reads out of order left the position";
  });
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(4u, got->msgqe_seqno) << "the earliest message of the lowest type\n" << ring_dump(q);
  ASSERT_EQ(msgqerrNONE, msgq_free_slot(x, q, got, &o.op));
  for (uint64_t want : {7u, 5u, 6u}) {
    msgqe *e = msgq_next_rcv_msg(x, &o.op, q, ~0ull, -2, 0);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(want, e->msgqe_seqno);
    ASSERT_EQ(msgqerrNONE, msgq_free_slot(x, q, e, &o.op));
  }
  EXPECT_EQ(nullptr, msgq_next_rcv_msg(x, &o.op, q, ~0ull, -2, 0));
}

TEST_F(StoreRing, ConcurrentWritersAndReaders) {
  msgque *q = queue(32, 65536);
  msgq_ring *ring = msgq_ring_of(q);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 1500;
  constexpr int kTotal = kWriters * kPerWriter;
  std::atomic<int> consumed{0};
  std::atomic<bool> stuck{false};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);

  std::vector<std::thread> th;
  for (int w = 0; w < kWriters; w++) {
    msgq_tctx *wt = pr.thread(10 + uint64_t(w));
    th.emplace_back([&, w, wt] {
      Open o(q);
      for (int i = 0; i < kPerWriter && !stuck; i++) {
        uint64_t size = 20 + uint64_t((i * 37 + w * 11) % 400);
        while (!write_msg(wt, &o.op, 1 + (i + w) % 5, size)) {
          if (std::chrono::steady_clock::now() > give_up) {
            stuck = true;
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  // Two readers: one in write order, one by lowest type.
  for (int r = 0; r < 2; r++) {
    msgq_tctx *rt = pr.thread(20 + uint64_t(r));
    th.emplace_back([&, r, rt] {
      Open o(q);
      uint64_t last = 0;
      while (consumed < kTotal && !stuck) {
        uint64_t sq = 0;
        if (read_msg(rt, &o.op, r == 0 ? 0 : -3, &sq)) {
          consumed++;
          if (r == 0) {
            EXPECT_GT(sq, last) << "in-order reads ascend";
            last = sq;
          }
        } else if (std::chrono::steady_clock::now() > give_up) {
          stuck = true;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto &x : th) x.join();
  ASSERT_FALSE(stuck) << "consumed " << consumed << " of " << kTotal << "\n" << ring_dump(q);
  EXPECT_EQ(kTotal, consumed.load());
  EXPECT_EQ(uint64_t(kTotal), ring->lseqno);
  EXPECT_EQ(uint64_t(kTotal), ring->rseqno);
  EXPECT_EQ(uint64_t(kTotal), ring->allocseqno);
  EXPECT_EQ(uint64_t(kTotal) + 1, q->wseqno);
  EXPECT_EQ(0u, ring->us_lock);
  for (uint32_t i = 0; i < ring->count; i++) {
    EXPECT_EQ(0u, msgq_slot(ring, i)->msgqe_lock);
    EXPECT_EQ(0u, msgq_slot(ring, i)->msgqe_active);
  }
  EXPECT_TRUE(list_types(q).empty());
  // Every payload can be given back: the heap ends whole.
  msgq_free_inactive_msgs(t, q, 0);
  msgq_heap_hdr *h = msgq_heap_of(q);
  EXPECT_EQ(h->npages * h->pagesize, [&] {
    uint64_t d = reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(h) + h->amap_off)[0];
    return reinterpret_cast<msgq_heap_chunk *>(reinterpret_cast<char *>(h) + d)->size;
  }());
}

TEST(StoreProcesses, WritersInChildProcessesShareOneRecord) {
  Proc pr;
  msgq_tctx *t = pr.thread(40);
  const uint64_t entries = 16, datasize = 16384;
  const uint64_t size = msgq_compute_qsize(entries, datasize, 1, 1);
  void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  msgque *q = make_queue(t, entries, datasize, 0x6001, 1, 1, mem);
  ASSERT_NE(nullptr, q);
  constexpr int kChildren = 2, kPerChild = 400;

  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; c++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child writes through its own thread context (its own thread id
      // and journal record) into the shared record.
      msgq_tctx *ct = pr.thread(41 + uint64_t(c));
      Open o(q);
      for (int i = 0; i < kPerChild; i++) {
        int spins = 0;
        while (!write_msg(ct, &o.op, 1 + (i % 3), 24 + uint64_t(i % 7) * 100)) {
          if (++spins > 2000000) _exit(2);
          sched_yield();
        }
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  Open o(q);
  int got = 0;
  uint64_t last = 0;
  for (long idle = 0; got < kChildren * kPerChild && idle < 20000000; idle++) {
    uint64_t sq = 0;
    int64_t ty = read_msg(t, &o.op, (got % 2) ? 0 : -2, &sq);
    if (ty) {
      got++;
      idle = 0;
      if (got % 2 == 0) {
        EXPECT_GT(sq, last);
        last = sq;
      }
    } else {
      sched_yield();
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(k, waitpid(k, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // Readers by type may leave other types behind: read the rest in order.
  for (uint64_t sq = 0; read_msg(t, &o.op, 0, &sq);) got++;
  EXPECT_EQ(kChildren * kPerChild, got);
  msgq_ring *ring = msgq_ring_of(q);
  EXPECT_EQ(ring->rseqno, ring->lseqno);
  EXPECT_EQ(0u, ring->us_lock);
  sem_destroy(&q->msgq_wait_sem);
  sem_destroy(&q->msgq_lock_sem);
  munmap(mem, size);
}

}  // namespace
