// Recovery of what a killed daemon left and of single sub-journals: the
// segment's list-move journal replayed after the daemon process died at
// each step of each block move (a table, each case in a child process over
// a shared SysV segment), the in-transit numbers of a dead writer's
// instance queue, the recovery of only the dead ids of the segment's table,
// and replays the thread table cannot reach (a waiter registration taken
// for a remote reader, a writer's shadow slot without its remote ring).
#include "msgq_recover.h"
#include "msgq_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

using msgq_test::DaemonSeg;
using msgq_test::FakeProcess;
using msgq_test::FakeQueue;
using msgq_test::TraceSink;

namespace {

constexpr uint64_t kUsed = offsetof(msgq_seg_hdr, used_msgq_seg_hdr);
constexpr uint64_t kFree = offsetof(msgq_seg_hdr, free_msgq_seg_hdr);
constexpr uint32_t kDeadPid = 0x7fffffff;  // beyond any pid

msgq_key key_of(uint32_t k) { return {0, 1, k, 0x0100007f, 0x55}; }

// ---------------------------------------------------------------------------
// The list-move journal.

// The moves of a daemon's block allocator, each a case: carving a block,
// freeing it, taking it from the free list again.
enum Move { kCarve, kFreeBlock, kReuse, kMoves };
const char *const kMoveName[kMoves] = {"carve", "free", "reuse"};

struct Stop {
  uint32_t state, phase, nth;
  std::atomic<uint32_t> seen{0};
};
Stop *g_stop = nullptr;

void stop_daemon(msgq_tctx *, msgque *, uint32_t kind, uint32_t state, uint32_t phase) {
  if (!g_stop || kind != msgqjkBRQ || state != g_stop->state || phase != g_stop->phase) return;
  if (++g_stop->seen == g_stop->nth) _exit(7);  // the daemon dies here
}

// Prepares the segment for a move, then runs it (in the child).
void run_move(DaemonSeg &d, Move m, std::vector<msgq_seg_block *> &blocks) {
  switch (m) {
    case kCarve: blocks.push_back(msgq_alloc_shm(d.t, 2048, msgqblkSQUE, {}, key_of(9))); break;
    case kFreeBlock: msgq_free_shm(d.t, blocks[1]); break;
    case kReuse: blocks.push_back(msgq_alloc_shm(d.t, 2048, msgqblkSQUE, {}, key_of(9))); break;
    default: break;
  }
}

TEST(RecoverBrq, ADaemonKilledAtEveryStepOfABlockMoveLeavesTheBlockOnTheFreeList) {
  for (int m = 0; m < kMoves; m++) {
    // The steps the move writes, in order, from a run to the end.
    std::vector<uint32_t> states;
    {
      DaemonSeg d(64 * 1024);
      std::vector<msgq_seg_block *> blocks;
      for (uint32_t i = 0; i < 3; i++) blocks.push_back(msgq_alloc_shm(d.t, 2048, msgqblkSQUE, {}, key_of(i)));
      if (m == kReuse) msgq_free_shm(d.t, blocks[2]);
      static std::vector<uint32_t> *rec;
      rec = &states;
      __atomic_store_n(
          &msgq_journal_hook,
          +[](msgq_tctx *, msgque *, uint32_t kind, uint32_t state, uint32_t phase) {
            if (kind == msgqjkBRQ && phase == msgqjhBEFORE) rec->push_back(state);
          },
          __ATOMIC_RELEASE);
      run_move(d, Move(m), blocks);
      __atomic_store_n(&msgq_journal_hook, nullptr, __ATOMIC_RELEASE);
    }
    ASSERT_FALSE(states.empty()) << kMoveName[m];
    // Each step is a case, before and after it.
    std::map<uint32_t, uint32_t> seen;
    std::vector<std::tuple<uint32_t, uint32_t>> cases;  // state, nth
    for (uint32_t st : states) cases.push_back({st, ++seen[st]});

    for (auto &[state, nth] : cases) {
      for (uint32_t phase : {msgqjhBEFORE, msgqjhAFTER}) {
        SCOPED_TRACE(std::string(kMoveName[m]) + ": daemon killed " + (phase ? "after " : "before ") +
                     msgq_recovery_state_name(state) + " #" + std::to_string(nth));
        DaemonSeg d(64 * 1024, true);
        std::vector<msgq_seg_block *> blocks;
        for (uint32_t i = 0; i < 3; i++) blocks.push_back(msgq_alloc_shm(d.t, 2048, msgqblkSQUE, {}, key_of(i)));
        if (m == kReuse) msgq_free_shm(d.t, blocks[2]);
        const uint64_t moved = m == kFreeBlock ? d.off(blocks[1]) : m == kReuse ? d.off(blocks[2]) : 0;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
          Stop stop{state, phase, nth};
          g_stop = &stop;
          __atomic_store_n(&msgq_journal_hook, &stop_daemon, __ATOMIC_RELEASE);
          run_move(d, Move(m), blocks);
          _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_EQ(WEXITSTATUS(st), 7) << "the daemon never reached the step";
        // The next daemon replays the journal.
        EXPECT_EQ(msgq_recover_brq(d.t, &d.seg->brq_msgq_seg_hdr), 0u);
        EXPECT_EQ(d.brq_last(), uint32_t(state_none));
        std::vector<uint64_t> used = d.list(kUsed), fr = d.list(kFree);
        std::set<uint64_t> all;
        for (uint64_t o : used) EXPECT_TRUE(all.insert(o).second) << "block " << o << " twice";
        for (uint64_t o : fr) EXPECT_TRUE(all.insert(o).second) << "block " << o << " on both lists";
        // Every block carved is on a list; the one caught in the move is
        // on the free list unless its move to the list in use completed.
        uint64_t carved = (d.seg->next_msgq_seg_hdr - MSGQ_SEG_HDR_SIZE) / 2048;
        // (A block carved and killed before its first step is on no list:
        // the segment check of the take-over frees such orphans.)
        const bool orphan = m == kCarve && state == state_link_append && phase == msgqjhBEFORE;
        EXPECT_EQ(all.size(), orphan ? carved - 1 : carved);
        for (uint32_t i = 0; i < 3; i++) {
          EXPECT_TRUE(all.count(d.off(blocks[i]))) << d.off(blocks[i]);
        }
        if (moved) {
          EXPECT_TRUE(all.count(moved));
        }
        // The lists stay sound: a second replay does nothing.
        msgq_recover_brq(d.t, &d.seg->brq_msgq_seg_hdr);
        EXPECT_EQ(d.list(kUsed), used);
        EXPECT_EQ(d.list(kFree), fr);
      }
    }
  }
}

TEST(RecoverBrq, StatesOtherThanMovesAndBadOffsetsAreOnlyTraced) {
  DaemonSeg d;
  msgq_brq &b = d.seg->brq_msgq_seg_hdr;
  msgq_seg_block *a = msgq_alloc_shm(d.t, 2048, msgqblkSQUE, {}, key_of(1));
  ASSERT_NE(a, nullptr);
  std::vector<uint64_t> used = d.list(kUsed);
  b.seq = 1;
  b.slot[0] = msgq_brq_slot{state_own_rlock, 0, 0, kUsed, d.off(a), kUsed, kUsed};
  EXPECT_EQ(msgq_recover_brq(d.t, &b), 0u);
  EXPECT_TRUE(d.sink.contains(" INVALID BRQ STATE \n"));
  // A step naming offsets outside the carved blocks is left alone.
  for (uint64_t bad : {uint64_t(7), uint64_t(1) << 40, d.seg->next_msgq_seg_hdr}) {
    b.slot[0] = msgq_brq_slot{state_link_delete, 0, 0, kUsed, bad, kUsed, kUsed};
    EXPECT_EQ(msgq_recover_brq(d.t, &b), 0u);
    b.slot[0] = msgq_brq_slot{state_link_append, 0, 0, kFree, bad, kUsed, kUsed};
    EXPECT_EQ(msgq_recover_brq(d.t, &b), 0u);
    b.slot[0] = msgq_brq_slot{state_link_delete, 0, 0, kUsed, d.off(a), bad, kUsed};
    EXPECT_EQ(msgq_recover_brq(d.t, &b), 0u);
  }
  EXPECT_EQ(d.list(kUsed), used);
  EXPECT_TRUE(d.list(kFree).empty());
}

// ---------------------------------------------------------------------------
// The in-transit numbers of an instance queue a dead writer left.

TEST(RecoverInstance, NumbersUpToTheHighestWrittenAreMarkedInTransit) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 1);
  FakeQueue fq(8);
  msgq_ring *ring = fq.ring();
  // Read up to 10; the dead writer wrote 12 and 14 (13 and 11 never).
  ring->rseqno = 10;
  for (uint32_t i = 0; i < 8; i++) msgq_slot(ring, i)->msgqe_seqno = 10 - ((10 - i) % 8);
  msgq_slot(ring, 12 % 8)->msgqe_seqno = 12;
  msgq_slot(ring, 14 % 8)->msgqe_seqno = 14;
  EXPECT_EQ(msgq_recover_remote_instance_q(t, fq.q), 0u);
  EXPECT_TRUE(sink.contains("ring rseq no 10, highest seq no 14\n"));
  for (uint64_t v = 14; v > 6; v--) EXPECT_EQ(msgq_slot(ring, v % 8)->msgqe_tseqno, v) << v;

  // A slot with a number no writer gives leaves the ring as it is.
  FakeQueue bad(8);
  bad.ring()->rseqno = 10;
  msgq_slot(bad.ring(), 3)->msgqe_seqno = 30;
  EXPECT_EQ(msgq_recover_remote_instance_q(t, bad.q), 0u);
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(msgq_slot(bad.ring(), i)->msgqe_tseqno, 0u) << i;

  // An empty ring from the start: nothing to mark.
  FakeQueue fresh(4);
  EXPECT_EQ(msgq_recover_remote_instance_q(t, fresh.q), 0u);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(msgq_slot(fresh.ring(), i)->msgqe_tseqno, 0u);
}

// ---------------------------------------------------------------------------
// Only the ids of dead processes, and single replays.

// A waiting reader registered under id n, journaled as the registration
// was being published.
void registered_reader(FakeQueue &fq, uint64_t n) {
  msgq_journal &j = fq.journal(n);
  j.id_msgq_journal = n;
  j.wait_seq = 1;
  j.wait_state[0] = state_remote_wait;
  fq.q->msgq_rpid_set = n;
}

TEST(RecoverIds, OnlyTheIdsOfDeadProcessesAreRecovered) {
  DaemonSeg d;
  FakeQueue fq(4);
  const uint32_t me = uint32_t(getpid());
  d.seg->idtable_msgq_seg_hdr[3].os_pid = me;        // id 4: alive
  d.seg->idtable_msgq_seg_hdr[4].os_pid = kDeadPid;  // id 5: its process is gone
  d.seg->idtable_msgq_seg_hdr[5].os_pid = me;        // id 6: alive
  registered_reader(fq, 5);
  // Ids 4 and 6 hold slots of the ring (their journals say so).
  for (uint64_t n : {4u, 6u}) {
    msgq_journal &j = fq.journal(n);
    j.id_msgq_journal = n;
    j.ringe_seq = 1;
    j.ringe_slot[0].state = state_allocated_ringe;
    reinterpret_cast<msgqe *>(j.ringe_slot[0].qe)->msgqe_index = uint32_t(n - 4);
    msgq_slot(fq.ring(), n - 4)->msgqe_lock = n;
  }
  EXPECT_EQ(msgq_recover_queues_all_ids(d.t, fq.q), 0u);
  EXPECT_TRUE(d.sink.contains("recover q issued for 5\n"));
  EXPECT_FALSE(d.sink.contains("recover q issued for 4\n"));
  EXPECT_FALSE(d.sink.contains("recover q issued for 6\n"));
  EXPECT_EQ(fq.q->msgq_rpid_set, 0u);
  EXPECT_EQ(fq.journal(5).wait_state[0], 0u);
  EXPECT_EQ(msgq_slot(fq.ring(), 0)->msgqe_lock, 4u);
  EXPECT_EQ(msgq_slot(fq.ring(), 2)->msgqe_lock, 6u);
}

TEST(RecoverSteps, ARecordOfAnotherIdOrAClearedStepIsNotTouched) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 1);
  FakeQueue fq(4);
  registered_reader(fq, 5);
  fq.journal(5).id_msgq_journal = 9;  // taken over by id 9 since
  EXPECT_EQ(msgq_recover_queues(t, nullptr, fq.q, 5), 0u);
  EXPECT_EQ(fq.q->msgq_rpid_set, 5u);
  fq.journal(5).id_msgq_journal = 5;
  EXPECT_EQ(msgq_recover_queues(t, nullptr, fq.q, 5), 0u);
  EXPECT_EQ(fq.q->msgq_rpid_set, 0u);
  EXPECT_TRUE(sink.contains("MSGQ recover reader \n"));
  // A second pass finds the step cleared.
  fq.q->msgq_rpid_set = 5;
  EXPECT_EQ(msgq_recover_queues(t, nullptr, fq.q, 5), 0u);
  EXPECT_EQ(fq.q->msgq_rpid_set, 5u);
  // Ids outside the table and instance queues are refused.
  EXPECT_EQ(msgq_recover_queues(t, nullptr, fq.q, 0), 0u);
  EXPECT_EQ(msgq_recover_queues(t, nullptr, fq.q, 1024), 0u);
}

TEST(RecoverSteps, AShadowSlotWithoutItsRemoteRingTakesTheRecoveringId) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(3, &sink, 1);
  FakeQueue fq(4);
  fq.q->msgq_server = 0;  // a writer's shadow
  msgqe *e = msgq_slot(fq.ring(), 2);
  e->msgqe_id = 7;
  e->msgqe_seqno = 6;
  EXPECT_EQ(msgq_recover_queues(t, nullptr, fq.q, 7), 0u);
  EXPECT_TRUE(sink.contains("MSGQ reco ringe not complete entry 2\n"));
  EXPECT_EQ(e->msgqe_id, 3u);
  EXPECT_EQ(msgq_recover_ringe_remote(t, nullptr, fq.q, 99), 0u) << "an index outside the ring";
}

TEST(RecoverSteps, AThreadKilledHoldingTheRingLockInAListChangeLeavesAnEmptyListToRescan) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 1);
  FakeQueue fq(4);
  msgq_ring *ring = fq.ring();
  ring->us_lock = 8;
  ring->readseqno = 3;
  ring->scanseqno = 6;
  ring->listseqno = 5;
  ring->lastidx = 2;
  ring->priolist.next = msgq_qoff(fq.q, msgq_slot(ring, 1));
  msgq_journal &j = fq.journal(8);
  j.id_msgq_journal = 8;
  j.rlock_seq = 2;
  j.rlock_state[1] = state_own_rlock;
  j.priolist_seq = 1;
  j.priolist_state[0] = state_priolist_updating;
  EXPECT_EQ(msgq_recover_queues(t, nullptr, fq.q, 8), 0u);
  EXPECT_TRUE(sink.contains("MSGQ reco needed on lock - tid 8 state 8\n"));
  EXPECT_EQ(ring->us_lock, 0u);
  EXPECT_EQ(ring->priolist.next, msgq_qoff(fq.q, &ring->priolist));
  EXPECT_EQ(ring->priolist.prev, msgq_qoff(fq.q, &ring->priolist));
  EXPECT_EQ(ring->scanseqno, 3u);
  EXPECT_EQ(ring->lastidx, 0xffffffffu);
  EXPECT_EQ(ring->listbound, 5u);
  EXPECT_EQ(j.rlock_state[1], 0u);
  EXPECT_EQ(j.priolist_state[0], 0u);
}

}  // namespace
