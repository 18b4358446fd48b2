// Journal records: persisted layout, the step rule (slot = counter & 1, then
// the counter), and that a step is visible before the change it announces.
#include "msgq_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using msgq_test::FakeProcess;
using msgq_test::FakeQueue;

namespace {

// Reads a value at a raw byte offset instead of through a field name, so a moved or resized field
// fails the test even when the code and its headers still agree. memcpy keeps the read valid at
// whatever alignment the offset has.
template <class T>
T at(const void *base, size_t off) {
  T v;
  memcpy(&v, static_cast<const char *>(base) + off, sizeof v);
  return v;
}

TEST(MsgqJournal, SubJournalsStepIntoAlternateSlots) {
  FakeProcess fp;
  FakeQueue fq(4, {0, 1, 77, 0x0200007f, 0});
  msgq_tctx *t = fp.thread(7);
  msgq_journal &j = fq.journal(7);
  EXPECT_EQ(msgq_journal_last(&j.modify_seq, j.modify_state), 0u);

  // Each sub-journal has its own counter, so the interleaving does not matter. The first modify
  // step finds counter 0, writes 48 to slot 0 and leaves 1; the second finds 1, writes 0 to slot 1
  // and leaves 2. The single priolist step stops at slot 0 with counter 1.
  msgq_journal_step(t, fq.q, msgqjMODIFY, state_modify_write);
  msgq_journal_step(t, fq.q, msgqjWAIT, state_marking_wait);
  msgq_journal_step(t, fq.q, msgqjWAIT, state_remote_wait);
  msgq_journal_step(t, fq.q, msgqjPRIOLIST, state_priolist_updating);
  msgq_journal_step(t, fq.q, msgqjMODIFY, state_none);

  const void *raw = &j;
  EXPECT_EQ(at<uint32_t>(raw, 12), 77u);   // key number inside the copied key
  EXPECT_EQ(at<uint64_t>(raw, 24), 7u);    // writer id
  EXPECT_EQ(at<uint64_t>(raw, 32), 2u);    // modify counter
  EXPECT_EQ(at<uint64_t>(raw, 56), 2u);    // wait counter
  EXPECT_EQ(at<uint64_t>(raw, 64), 1u);    // priolist counter
  EXPECT_EQ(at<uint32_t>(raw, 88), 48u);   // modify slot 0
  // A slot that was not yet written would also read 0 here. The modify counter of 2 is what shows
  // that state_none was really stored.
  EXPECT_EQ(at<uint32_t>(raw, 92), 0u);    // modify slot 1
  EXPECT_EQ(at<uint32_t>(raw, 112), 15u);  // wait slot 0
  EXPECT_EQ(at<uint32_t>(raw, 116), 17u);  // wait slot 1
  EXPECT_EQ(at<uint32_t>(raw, 120), 45u);  // priolist slot 0
  EXPECT_EQ(msgq_journal_last(&j.wait_seq, j.wait_state), uint32_t(state_remote_wait));
  EXPECT_EQ(msgq_journal_last(&j.modify_seq, j.modify_state), uint32_t(state_none));
  EXPECT_EQ(j.lock_seq, 0u);  // reserved sub-journal untouched
  // Other threads' records are untouched.
  EXPECT_EQ(fq.journal(6).id_msgq_journal, 0u);
  EXPECT_EQ(fq.journal(8).modify_seq, 0u);
}

TEST(MsgqJournal, RingeAndHeapSlotsCarryTheirFields) {
  FakeProcess fp;
  FakeQueue fq;
  msgq_tctx *t = fp.thread(3);
  msgq_journal &j = fq.journal(3);
  msgqe *e = msgq_slot(fq.ring(), 2);
  e->msgqe_index = 2;
  e->msgqe_size = 1234;
  e->msgqe_type = -5;
  msgq_journal_ringe(t, fq.q, state_searching_ringe, 11, nullptr);
  msgq_journal_ringe(t, fq.q, state_allocated_ringe, 12, e);
  msgq_journal_heap(t, fq.q, state_foundchunk_heap, 0x800, 0x40, 4096, 8192);

  const void *raw = &j;
  EXPECT_EQ(at<uint64_t>(raw, 72), 2u);          // ringe counter
  // Ringe slots are 128 bytes apart, at 128 and 256. Within a slot the state is at +0, the seqno
  // at +8 and the entry copy at +16, hence 272 for the second copy.
  EXPECT_EQ(at<uint32_t>(raw, 128), 20u);        // ringe slot 0 state
  EXPECT_EQ(at<uint64_t>(raw, 136), 11u);        // its seqno
  EXPECT_EQ(at<uint64_t>(raw, 144 + 0x40), 0u);  // no entry copied
  EXPECT_EQ(at<uint32_t>(raw, 256), 21u);        // ringe slot 1 state
  EXPECT_EQ(at<uint64_t>(raw, 264), 12u);
  EXPECT_EQ(memcmp(static_cast<const char *>(raw) + 272, e, sizeof *e), 0);
  EXPECT_EQ(at<uint64_t>(raw, 80), 1u);  // heap counter
  EXPECT_EQ(at<uint32_t>(raw, 384), 35u);
  EXPECT_EQ(at<uint64_t>(raw, 392), 0x800u);
  EXPECT_EQ(at<uint64_t>(raw, 400), 0x40u);
  EXPECT_EQ(at<uint64_t>(raw, 408), 4096u);
  EXPECT_EQ(at<uint64_t>(raw, 416), 8192u);
  // The counter is already past the last write, so the last slot is (2 - 1) & 1 = 1.
  EXPECT_EQ(msgq_journal_last_slot(j.ringe_seq), 1u);
}

TEST(MsgqJournal, BrqSlotsCarryTheLinks) {
  FakeProcess fp;
  msgq_tctx *t = fp.thread(1);
  // The brq record sits in the segment header, not in a thread's queue journal. Zeroed memory
  // starts its counter at 0, which sends the first step to slot 0.
  auto *seg = static_cast<msgq_seg_hdr *>(calloc(1, sizeof(msgq_seg_hdr)));
  msgq_journal_brq(t, seg, state_link_delete, 0x30, 0x5000, 0x6000, 0x30);
  msgq_journal_brq(t, seg, state_link_append, 0x20, 0x5000, 0x20, 0x4000);
  const void *raw = seg;
  EXPECT_EQ(at<uint64_t>(raw, 192), 2u);
  EXPECT_EQ(at<uint32_t>(raw, 200), 50u);
  EXPECT_EQ(at<uint64_t>(raw, 200 + 16), 0x30u);
  EXPECT_EQ(at<uint64_t>(raw, 200 + 24), 0x5000u);
  EXPECT_EQ(at<uint64_t>(raw, 200 + 32), 0x6000u);
  // Slot 1 starts 48 bytes after slot 0. The four link arguments take +16, +24, +32 and +40, so
  // 0x4000 is the last one of the second step.
  EXPECT_EQ(at<uint32_t>(raw, 248), 51u);
  EXPECT_EQ(at<uint64_t>(raw, 248 + 40), 0x4000u);
  free(seg);
}

// A reader that sees a change must also see the step that announced it.
TEST(MsgqJournal, StepIsVisibleBeforeItsChange) {
  FakeProcess fp;
  FakeQueue fq;
  msgq_tctx *t = fp.thread(4);
  msgq_journal &j = fq.journal(4);
  uint64_t change = 0;
  constexpr uint64_t kSteps = 200000;
  std::atomic<bool> bad{false};
  std::thread reader([&] {
    uint64_t seen = 0;
    while (seen < kSteps) {
      seen = std::atomic_ref<uint64_t>(change).load(std::memory_order_acquire);
      // The counter must be loaded after the change. In the other order the writer could advance
      // between the loads, say counter 10 and then change 12, and a correct journal would look
      // broken.
      uint64_t steps = std::atomic_ref<uint64_t>(j.modify_seq).load(std::memory_order_acquire);
      // The counter may run ahead, as when step 5 is written and change is still 4, but it may not
      // lag.
      if (steps < seen) bad = true;
    }
  });
  for (uint64_t i = 1; i <= kSteps; i++) {
    msgq_journal_step(t, fq.q, msgqjMODIFY, state_modify_read);
    // The store is relaxed on purpose: the ordering has to come from msgq_journal_step. A release
    // store here would hide a step that lacks its barrier.
    std::atomic_ref<uint64_t>(change).store(i, std::memory_order_relaxed);
  }
  reader.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
