// The process lock and the ring lock: word protocol, recursion, contention
// from several threads, a holder that died, and the journal steps of each.
#include "msgq_test_util.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

using msgq_test::FakeProcess;
using msgq_test::FakeQueue;

namespace {

int sem_value(sem_t *s) {
  // The start value -1 is no possible count for an unlocked semaphore, so a failed sem_getvalue
  // shows up in the comparison.
  int v = -1;
  sem_getvalue(s, &v);
  return v;
}

// Reads a word that another thread may be writing. A plain read in the polling loops below would
// be a data race, and the compiler could load it once and spin forever.
uint64_t aload(uint64_t &w) { return std::atomic_ref<uint64_t>(w).load(); }

// Without the multithread flag the lock is just a per-thread depth count. The owner word, the
// semaphore and the thread's lock journal keep their initial values, as the checks after two
// nested takes show.
TEST(MsgqProcessLock, WithoutMultiThreadOnlyCounts) {
  FakeProcess fp(0);
  msgq_tctx *t = fp.thread(1);
  ASSERT_EQ(msgq_pvt_lock(t), 0);
  ASSERT_EQ(msgq_pvt_lock(t), 0);
  EXPECT_EQ(t->pvt_locked, 2u);
  EXPECT_EQ(fp.p->pvt_owner, 0u);
  EXPECT_EQ(sem_value(&fp.p->pvt_sem), 1);
  EXPECT_EQ(msgq_pvt_unlock(t), 0);
  EXPECT_EQ(msgq_pvt_unlock(t), 0);
  EXPECT_EQ(t->pvt_locked, 0u);
  EXPECT_EQ(fp.p->tlock_log[1].seq, 0u);
}

TEST(MsgqProcessLock, UncontendedStepsAndRecursion) {
  FakeProcess fp(MSGQ_PROCESS_FLAG_MULTITHREAD);
  msgq_tctx *t = fp.thread(1);
  msgq_tlock_journal &j = fp.p->tlock_log[1];
  ASSERT_EQ(msgq_pvt_lock(t), 0);
  EXPECT_EQ(fp.p->pvt_owner, 1u);
  // The outer take writes two steps, ending with state_own_tlock in slot 1.
  EXPECT_EQ(j.seq, 2u);
  EXPECT_EQ(msgq_journal_last(&j.seq, j.state), uint32_t(state_own_tlock));
  // The inner take and release write no steps and keep the owner.
  ASSERT_EQ(msgq_pvt_lock(t), 0);
  ASSERT_EQ(msgq_pvt_unlock(t), 0);
  EXPECT_EQ(j.seq, 2u);
  EXPECT_EQ(fp.p->pvt_owner, 1u);
  ASSERT_EQ(msgq_pvt_unlock(t), 0);
  EXPECT_EQ(fp.p->pvt_owner, 0u);
  // Two takes and two releases leave the semaphore at 1, so the nested pair neither waits on it
  // nor posts it. An extra post would make it 2 and let two threads through.
  EXPECT_EQ(sem_value(&fp.p->pvt_sem), 1);
  EXPECT_EQ(j.id, 1u);
  // The outer release adds three steps to the take's two. Step 4 goes to slot 1 (3 & 1) and step 5
  // to slot 0 (4 & 1), overwriting step 3. The final slots therefore show the owner word being
  // cleared before the semaphore is posted.
  EXPECT_EQ(j.seq, 5u);
  EXPECT_EQ(j.state[0], uint32_t(state_semreleased_tlock));
  EXPECT_EQ(j.state[1], uint32_t(state_casreleased_tlock));
}

TEST(MsgqProcessLock, SerialisesThreads) {
  FakeProcess fp(MSGQ_PROCESS_FLAG_MULTITHREAD);
  constexpr int kThreads = 6, kIters = 3000;
  std::vector<msgq_tctx *> ts;
  // Ids start at 1 because an owner word of 0 means that the lock is free.
  for (int i = 0; i < kThreads; i++) ts.push_back(fp.thread(uint64_t(i + 1)));
  uint64_t counter = 0;  // plain: only safe under the lock
  std::atomic<int> inside{0}, overlap{0};
  std::vector<std::thread> th;
  for (auto *t : ts)
    th.emplace_back([&, t] {
      for (int i = 0; i < kIters; i++) {
        ASSERT_EQ(msgq_pvt_lock(t), 0);
        // fetch_add returns the count before this thread entered, so anything but 0 means that
        // another thread is inside too.
        if (inside.fetch_add(1) != 0) overlap++;
        counter++;
        inside.fetch_sub(1);
        ASSERT_EQ(msgq_pvt_unlock(t), 0);
      }
    });
  for (auto &x : th) x.join();
  EXPECT_EQ(counter, uint64_t(kThreads) * kIters);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(fp.p->pvt_owner, 0u);
  EXPECT_EQ(sem_value(&fp.p->pvt_sem), 1);
  // Waiting on the semaphore adds no steps: 3000 rounds give exactly 15000 under contention too.
  // This relies on the release clearing the owner word before it posts; a thread woken earlier
  // could meet the old owner and write another trying step.
  for (int i = 1; i <= kThreads; i++) EXPECT_EQ(fp.p->tlock_log[i].seq, 5u * kIters);
}

TEST(MsgqProcessLock, OwnerWordDecidesAfterADeadHolder) {
  FakeProcess fp(MSGQ_PROCESS_FLAG_MULTITHREAD);
  msgq_tctx *t = fp.thread(2);
  // Thread 9 died holding the lock; the semaphore was posted on its behalf
  // before the owner word was cleared.
  fp.p->pvt_owner = 9;
  // The semaphore starts at 1, so this thread gets past it at once and is stopped by the owner
  // word, 9, alone.
  std::thread th([t] { ASSERT_EQ(msgq_pvt_lock(t), 0); });
  msgq_tlock_journal &j = fp.p->tlock_log[2];
  // Got through the semaphore, met the owner word, and went back to waiting
  // without posting: a second trying step and the semaphore stays at 0.
  while (aload(j.seq) < 2) std::this_thread::yield();
  EXPECT_EQ(msgq_journal_last(&j.seq, j.state), uint32_t(state_trying_tlock));
  EXPECT_EQ(aload(fp.p->pvt_owner), 9u);
  // Recovery clears the owner and posts.
  std::atomic_ref<uint64_t>(fp.p->pvt_owner).store(0);
  // The post must follow the clearing of the owner word. If it came first, the waiter could use it
  // up, meet owner 9 again and go back to waiting, and the join would hang.
  sem_post(&fp.p->pvt_sem);
  th.join();
  EXPECT_EQ(fp.p->pvt_owner, 2u);
  EXPECT_EQ(msgq_journal_last(&j.seq, j.state), uint32_t(state_own_tlock));
  EXPECT_EQ(msgq_pvt_unlock(t), 0);
}

TEST(MsgqRingLock, StepsOfOneTakeAndRelease) {
  FakeProcess fp;
  FakeQueue fq;
  msgq_tctx *t = fp.thread(5);
  msgq_journal &j = fq.journal(5);
  ASSERT_EQ(msgq_get_ring_lock(t, fq.q), 0);
  EXPECT_EQ(fq.ring()->us_lock, 5u);
  EXPECT_EQ(t->ringlock_held, 1u);
  EXPECT_EQ(msgq_journal_last(&j.rlock_seq, j.rlock_state), uint32_t(state_own_rlock));
  ASSERT_EQ(msgq_put_ring_lock(t, fq.q), 0);
  EXPECT_EQ(fq.ring()->us_lock, 0u);
  EXPECT_EQ(t->ringlock_held, 0u);
  // The take and the release write two steps each. The fourth goes to slot 1 (3 & 1) and is
  // state_none, so the journal of an idle thread claims no ring lock.
  EXPECT_EQ(j.rlock_seq, 4u);
  EXPECT_EQ(msgq_journal_last(&j.rlock_seq, j.rlock_state), uint32_t(state_none));
  EXPECT_EQ(j.id_msgq_journal, 5u);
  EXPECT_TRUE(msgq_key_match(j.key_msgq_journal, fq.q->msgq_key));
  EXPECT_EQ(t->ringlock_spins, 0u);
}

TEST(MsgqRingLock, ContentionFromSeveralThreads) {
  FakeProcess fp;
  FakeQueue fq;
  constexpr int kThreads = 6, kIters = 2000;
  std::vector<msgq_tctx *> ts;
  for (int i = 0; i < kThreads; i++) ts.push_back(fp.thread(uint64_t(10 + i)));
  uint64_t counter = 0;
  std::vector<std::thread> th;
  for (auto *t : ts)
    th.emplace_back([&, t] {
      for (int i = 0; i < kIters; i++) {
        msgq_get_ring_lock(t, fq.q);
        counter++;
        msgq_put_ring_lock(t, fq.q);
      }
    });
  for (auto &x : th) x.join();
  EXPECT_EQ(counter, uint64_t(kThreads) * kIters);
  EXPECT_EQ(fq.ring()->us_lock, 0u);
  for (auto *t : ts) {
    msgq_journal &j = fq.journal(t->id);
    // Failed tries write no steps, so the count is 4 * 2000 = 8000 however long a thread had to
    // wait.
    EXPECT_EQ(j.rlock_seq, 4u * kIters);
    EXPECT_EQ(msgq_journal_last(&j.rlock_seq, j.rlock_state), uint32_t(state_none));
    // Yields come on every 11th failed try while spinning.
    uint64_t spins = t->ringlock_spins;
    // ringlock_spins adds up the failures of all takes, but one take can spin through at most
    // MSGQ_RINGLOCK_SPIN_TRIES - 1 of them before it starts sleeping. The smaller number therefore
    // bounds the spinning failures of a single take. With 25 failures in total, no take can have
    // yielded more than 25 / 11 = 2 times, which allows 2 * 2000 yields over the run.
    uint64_t spun = spins < MSGQ_RINGLOCK_SPIN_TRIES ? spins : MSGQ_RINGLOCK_SPIN_TRIES - 1;
    EXPECT_LE(t->ringlock_yields, spun / 11 * kIters);
  }
}

TEST(MsgqRingLock, DeadHolderBacksOffUntilRecoveryFreesIt) {
  FakeProcess fp;
  FakeQueue fq;
  msgq_tctx *t = fp.thread(3);
  fq.ring()->us_lock = 77;  // a holder that died
  std::thread th([&] { msgq_get_ring_lock(t, fq.q); });
  msgq_journal &j = fq.journal(3);
  // The waiter announced its try first, then spun with a yield on every 11th
  // failure, then went over to sleeping.
  while (aload(t->ringlock_sleeps) < 3) std::this_thread::yield();
  EXPECT_EQ(msgq_journal_last(&j.rlock_seq, j.rlock_state), uint32_t(state_trying_rlock));
  // Once the waiter sleeps, its spinning phase is over and the yield count stays put, so it can be
  // compared exactly while the thread is still running.
  EXPECT_EQ(aload(t->ringlock_yields), (MSGQ_RINGLOCK_SPIN_TRIES - 1) / 11);
  std::atomic_ref<uint64_t>(fq.ring()->us_lock).store(0);  // recovery frees it
  th.join();
  EXPECT_EQ(fq.ring()->us_lock, 3u);
  // Each failure after the spinning phase leads to one sleep, so the total is the spinning
  // failures plus the sleeps. The successful try is not counted.
  EXPECT_EQ(t->ringlock_spins, MSGQ_RINGLOCK_SPIN_TRIES - 1 + t->ringlock_sleeps);
  EXPECT_EQ(msgq_journal_last(&j.rlock_seq, j.rlock_state), uint32_t(state_own_rlock));
  msgq_put_ring_lock(t, fq.q);
}

// A queue record in memory shared with a child process.
struct SharedQueue {
  size_t bytes;
  msgque *q;
  uint64_t *counter;
  SharedQueue() {
    // The mapping holds the fixed queue part, four ring slots, the journal array and then 64 bytes
    // whose first word is the test's counter. The journals are found through an offset stored in
    // the queue record, not through a pointer.
    uint64_t joff = MSGQ_QFIXED_SIZE + uint64_t(MSGQ_SLOT_SIZE) * 4;
    bytes = joff + MSGQ_JOURNAL_ARRAY_BYTES + 64;
    // MAP_SHARED keeps parent and child on the same pages after fork; a private mapping would give
    // each its own lock word. Anonymous pages start as zeros, so the lock is free and all journal
    // counters are 0.
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    q = static_cast<msgque *>(m);
    q->msgq_journal_off = joff;
    q->msgq_entries = 4;
    q->msgq_key = {0, 1, 9, 0x0100007f, 0};
    counter = reinterpret_cast<uint64_t *>(static_cast<char *>(m) + joff + MSGQ_JOURNAL_ARRAY_BYTES);
  }
  ~SharedQueue() { munmap(q, bytes); }
  msgq_journal &journal(uint64_t id) {
    return reinterpret_cast<msgq_journal *>(reinterpret_cast<char *>(q) + q->msgq_journal_off)[id];
  }
};

TEST(MsgqRingLock, SerialisesProcesses) {
  SharedQueue sq;
  constexpr int kIters = 3000;
  auto work = [&](uint64_t id) {
    // Built inside the lambda, after the fork, so each process has its own process record and
    // thread context. The two share nothing but the queue mapping.
    FakeProcess fp;
    msgq_tctx *t = fp.thread(id);
    for (int i = 0; i < kIters; i++) {
      msgq_get_ring_lock(t, sq.q);
      // Load and store are separate on purpose. If both processes were inside at once, both could
      // read 5 and both store 6, and the final total would fall short of 6000. The relaxed order
      // leaves it to the ring lock to make the previous holder's store visible.
      uint64_t v = std::atomic_ref<uint64_t>(*sq.counter).load(std::memory_order_relaxed);
      std::atomic_ref<uint64_t>(*sq.counter).store(v + 1, std::memory_order_relaxed);
      msgq_put_ring_lock(t, sq.q);
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work(2);
    // _exit ends the child without returning into the test runner, which would otherwise carry on
    // with the remaining tests in a second process.
    _exit(0);
  }
  work(1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*sq.counter, 2u * kIters);
  EXPECT_EQ(msgq_ring_of(sq.q)->us_lock, 0u);
  EXPECT_EQ(sq.journal(2).rlock_seq, 4u * kIters);
  EXPECT_EQ(sq.journal(1).rlock_seq, 4u * kIters);
}

TEST(MsgqRingLock, ADeadHoldersJournalTellsRecoveryWhatItHeld) {
  SharedQueue sq;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FakeProcess fp;
    msgq_tctx *t = fp.thread(6);
    msgq_get_ring_lock(t, sq.q);
    _exit(0);  // dies holding the lock
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child's own memory is gone, but its journal and the lock word live in the shared mapping
  // and keep what it last wrote. Both name thread 6 as the holder.
  msgq_journal &j = sq.journal(6);
  EXPECT_EQ(j.id_msgq_journal, 6u);
  EXPECT_EQ(msgq_journal_last(&j.rlock_seq, j.rlock_state), uint32_t(state_own_rlock));
  EXPECT_EQ(msgq_ring_of(sq.q)->us_lock, 6u);
  // A waiter backs off until recovery gives the lock free.
  FakeProcess fp;
  msgq_tctx *t = fp.thread(7);
  std::thread th([&] { msgq_get_ring_lock(t, sq.q); });
  while (aload(t->ringlock_sleeps) == 0) std::this_thread::yield();
  std::atomic_ref<uint64_t>(msgq_ring_of(sq.q)->us_lock).store(0);
  th.join();
  EXPECT_EQ(msgq_ring_of(sq.q)->us_lock, 7u);
  msgq_put_ring_lock(t, sq.q);
}

}  // namespace
