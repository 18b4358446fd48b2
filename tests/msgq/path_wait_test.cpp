// Blocking and waking across threads of one process: a reader that waits on
// an empty queue, a writer that waits on a full one, deadlines, many writers
// and readers on one queue, and the waiter registrations and waits that end
// on a state change, an interrupt or a wake.
#include "path_fixture.h"

#include <chrono>
#include <map>
#include <set>
#include <thread>

using namespace path_test;

namespace {

struct WaitTest : ::testing::Test {
  Process proc;
  msgq_tctx *t = nullptr;
  int32_t key = 0;
  uint32_t h = 0;
  void open_queue(uint64_t msgsize, uint64_t entries) {
    ASSERT_NE(proc.p, nullptr);
    t = proc.thread();
    ASSERT_NE(t, nullptr);
    h = make_queue(t, msgsize, entries, &key);
    ASSERT_NE(h, 0u);
  }
  // A second thread context with its own open of the queue.
  uint32_t open_in(msgq_tctx *x) {
    uint32_t hx = 0;
    EXPECT_EQ(msgq_open(x, uint32_t(key), nullptr, &hx, 0, 0, MSGQ_ACC_RDWR), msgqerrNONE);
    return hx;
  }
  msgque *queue() { return op_of(t, h)->que_addr; }
  // Starts n writer threads, each on its own thread context and open, each
  // writing per messages made by fill(message, writer, index) with a
  // synchronous write; any failure sets failed.
  template <class Fill>
  void start_writers(std::vector<std::thread> &th, std::atomic<bool> &failed, int n, int per, Fill fill) {
    for (int w = 0; w < n; w++)
      th.emplace_back([this, &failed, w, per, fill] {
        msgq_tctx *x = proc.thread();
        if (!x) {
          failed = true;
          return;
        }
        uint32_t hx = open_in(x);
        Msg m(64);
        for (int i = 0; i < per && !failed; i++) {
          msgq_msg *mm = m.get();
          mm->mhandle = 0;
          fill(mm, w, i);
          if (msgq_write(x, hx, mm, msgq_write_flag_SYNC, nullptr, nullptr, 20000) != msgqerrNONE) failed = true;
        }
      });
  }
};

void no_wait_state(msgq_tctx *x, msgque *q) {
  EXPECT_EQ(x->tctx_wait, 0u);
  EXPECT_NE(q->msgq_rpid_set, x->id);
  EXPECT_NE(q->msgq_wpid_set, x->id);
}

}  // namespace

TEST_F(WaitTest, ReaderBlocksOnEmptyQueueUntilAWriterComes) {
  open_queue(4096, 8);
  std::atomic<bool> reading{false};
  std::atomic<msgqerr> got{msgqerrFAIL};
  std::string text;
  std::thread reader([&] {
    msgq_tctx *r = proc.thread();
    ASSERT_NE(r, nullptr);
    uint32_t hr = open_in(r);
    Msg m;
    reading = true;
    got = msgq_read(r, hr, m.rx(), 0, 0, nullptr, 20000);
    text = m.text();
    no_wait_state(r, queue());
  });
  while (!reading) std::this_thread::yield();
  // Until the reader sleeps on the empty queue.
  while (msgq_aload(queue()->msgq_nwaiters) == 0) std::this_thread::yield();
  Msg m;
  EXPECT_EQ(msgq_write(t, h, m.set(7, "wake up"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  reader.join();
  EXPECT_EQ(got.load(), msgqerrNONE);
  EXPECT_EQ(text, "wake up");
}

TEST_F(WaitTest, WriterBlocksOnFullQueueUntilAReaderFreesASlot) {
  open_queue(4096, 2);
  Msg m;
  EXPECT_EQ(msgq_write(t, h, m.set(1, "a"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  EXPECT_EQ(msgq_write(t, h, m.set(1, "b"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  // Full: without waiting the write says so and registers nothing.
  EXPECT_EQ(msgq_write(t, h, m.set(1, "c"), msgq_write_flag_SYNC | msgq_write_flag_NOWAIT, nullptr, nullptr, 0),
            msgqerrAGAIN);
  no_wait_state(t, queue());
  // With a deadline it gives up when the deadline passes.
  EXPECT_EQ(msgq_write(t, h, m.set(1, "c"), msgq_write_flag_SYNC, nullptr, nullptr, 30), msgqerrTIMEDOUT);
  no_wait_state(t, queue());

  std::atomic<bool> writing{false};
  std::atomic<msgqerr> wrote{msgqerrFAIL};
  std::thread writer([&] {
    msgq_tctx *w = proc.thread();
    ASSERT_NE(w, nullptr);
    uint32_t hw = open_in(w);
    Msg mw;
    writing = true;
    wrote = msgq_write(w, hw, mw.set(2, "c"), msgq_write_flag_SYNC, nullptr, nullptr, 20000);
    no_wait_state(w, queue());
  });
  while (!writing) std::this_thread::yield();
  // Until the writer sleeps on the full queue.
  while (msgq_aload(queue()->msgq_nwaiters) == 0) std::this_thread::yield();
  Msg r;
  EXPECT_EQ(msgq_read(t, h, r.rx(), 0, 0, nullptr, 1000), msgqerrNONE);
  EXPECT_STREQ(r.text(), "a");
  writer.join();
  EXPECT_EQ(wrote.load(), msgqerrNONE);
  EXPECT_EQ(msgq_read(t, h, r.rx(), 0, 0, nullptr, 1000), msgqerrNONE);
  EXPECT_STREQ(r.text(), "b");
  EXPECT_EQ(msgq_read(t, h, r.rx(), 0, 0, nullptr, 1000), msgqerrNONE);
  EXPECT_STREQ(r.text(), "c");
}

TEST_F(WaitTest, TimedOutWaitLeavesNoStateForTheNextQueue) {
  // A reader times out on queue A while registered, then works on queue B
  // where another thread is the registered waiter: nothing of A is carried
  // over, and B's registration is not touched.
  open_queue(4096, 4);
  uint32_t hb = make_queue(t, 4096, 4);
  ASSERT_NE(hb, 0u);
  msgque *qa = queue();
  msgque *qb = op_of(t, hb)->que_addr;
  Msg m;
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, 0, nullptr, 20), msgqerrAGAIN);
  no_wait_state(t, qa);
  EXPECT_EQ(qa->msgq_rpid_set, 0u);

  std::atomic<bool> waiting{false};
  std::atomic<msgqerr> got{msgqerrFAIL};
  std::thread other([&] {
    msgq_tctx *o = proc.thread();
    ASSERT_NE(o, nullptr);
    Msg mo;
    waiting = true;
    got = msgq_read(o, hb, mo.rx(), 5, 0, nullptr, 20000);
  });
  while (!waiting || msgq_aload(qb->msgq_rpid_set) == 0) std::this_thread::yield();
  uint64_t registered = msgq_aload(qb->msgq_rpid_set);
  // This thread finds nothing of type 9 on B and times out behind it.
  EXPECT_EQ(msgq_read(t, hb, m.rx(), 9, 0, nullptr, 20), msgqerrAGAIN);
  no_wait_state(t, qb);
  EXPECT_EQ(msgq_aload(qb->msgq_rpid_set), registered);
  EXPECT_EQ(msgq_write(t, hb, m.set(5, "for you"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  other.join();
  EXPECT_EQ(got.load(), msgqerrNONE);
  EXPECT_EQ(qb->msgq_rpid_set, 0u);
}

TEST_F(WaitTest, EachCallKeepsItsOwnDeadline) {
  // Two threads wait on the same open record with different time-outs: the
  // short one ends alone, the long one goes on waiting and gets the message.
  open_queue(4096, 4);
  std::atomic<bool> long_started{false}, long_done{false};
  std::atomic<msgqerr> long_result{msgqerrFAIL};
  std::thread longer([&] {
    msgq_tctx *x = proc.thread();
    ASSERT_NE(x, nullptr);
    Msg m;
    long_started = true;
    long_result = msgq_read(x, h, m.rx(), 0, 0, nullptr, 30000);
    long_done = true;
  });
  while (!long_started) std::this_thread::yield();
  msgq_tctx *y = proc.thread();
  ASSERT_NE(y, nullptr);
  Msg m;
  EXPECT_EQ(msgq_read(y, h, m.rx(), 0, 0, nullptr, 20), msgqerrAGAIN);
  EXPECT_FALSE(long_done.load());
  EXPECT_EQ(msgq_write(t, h, m.set(1, "late"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  longer.join();
  EXPECT_EQ(long_result.load(), msgqerrNONE);
}

TEST_F(WaitTest, WakeReachesSleepersOfPrivateQueues) {
  // A registered reader sleeping on a private queue is woken by the wake,
  // not by the end of its wait.
  open_queue(4096, 4);
  msgque *q = queue();
  ASSERT_EQ(q->msgq_state, msgqstPRIVATE);
  std::atomic<msgqerr> woke{msgqerrFAIL};
  std::thread sleeper([&] {
    msgq_tctx *x = proc.thread();
    ASSERT_NE(x, nullptr);
    msgq_op *op = op_of(t, h);
    ASSERT_EQ(msgq_set_reader_pid(x, q, op), msgqerrNONE);
    woke = msgq_wait_for_local_notify(x, op, 30000, 1);
    no_wait_state(x, q);
  });
  while (msgq_aload(q->msgq_nwaiters) == 0) std::this_thread::yield();
  uint64_t wakes = q->msgq_wakes;
  msgq_clr_reader_pid(t, q);  // as a waker does
  EXPECT_EQ(msgq_wake_all_local_waiters(t, q), msgqerrNONE);
  sleeper.join();
  EXPECT_EQ(woke.load(), msgqerrNONE);
  // One wake by the waker, one more when the woken thread ends its consumed
  // registration (threads sleeping behind it get their turn).
  EXPECT_EQ(q->msgq_wakes, wakes + 2);
  EXPECT_EQ(q->msgq_rpid_set, 0u);
}

TEST_F(WaitTest, FailedWritesTakeNothingAway) {
  open_queue(4096, 2);
  Msg m;
  ASSERT_EQ(msgq_write(t, h, m.set(1, "a"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  ASSERT_EQ(msgq_write(t, h, m.set(1, "b"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  msgq_op *op = op_of(t, h);
  uint64_t refs = op->refs;
  for (int i = 0; i < 2000; i++)
    ASSERT_EQ(msgq_write(t, h, m.set(1, "x"), msgq_write_flag_SYNC | msgq_write_flag_NOWAIT, nullptr, nullptr, 0),
              msgqerrAGAIN);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(msgq_write(t, h, m.set(1, "x"), msgq_write_flag_SYNC, nullptr, nullptr, 5), msgqerrTIMEDOUT);
  EXPECT_TRUE(msgq_list_empty(&t->aoplist));
  EXPECT_EQ(MSGQ_THROP(t, op).rdma_ops_pending, 0u);
  EXPECT_EQ(op->refs, refs);
  no_wait_state(t, op->que_addr);
  // The queue still holds exactly its two messages.
  Msg r;
  EXPECT_EQ(msgq_read(t, h, r.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
  EXPECT_STREQ(r.text(), "a");
  EXPECT_EQ(msgq_read(t, h, r.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
  EXPECT_STREQ(r.text(), "b");
  EXPECT_EQ(msgq_read(t, h, r.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrAGAIN);
}

// Many writers and readers on one small queue: every message arrives exactly
// once, and each reader sees each writer's messages in write order.
TEST_F(WaitTest, ManyWritersAndReadersDeliverEachMessageOnceInOrder) {
  open_queue(16 * 1024, 8);
  constexpr int kWriters = 4, kReaders = 3, kPerWriter = 1500;
  struct Rec {
    uint32_t writer, seq;
  };
  std::atomic<int> total{0};
  std::vector<std::vector<Rec>> got(kReaders);
  std::atomic<bool> failed{false};
  std::vector<std::thread> th;
  start_writers(th, failed, kWriters, kPerWriter, [](msgq_msg *mm, int w, int i) {
    mm->type = 1 + w;                   // one type per writer; readers take any (type 0, or -kWriters)
    mm->length = 8 + uint32_t(i % 40);  // sizes vary as well
    Rec r{uint32_t(w), uint32_t(i)};
    memcpy(mm->data, &r, sizeof r);
  });
  for (int rd = 0; rd < kReaders; rd++)
    th.emplace_back([&, rd] {
      msgq_tctx *x = proc.thread();
      if (!x) {
        failed = true;
        return;
      }
      uint32_t hx = open_in(x);
      Msg m(64);
      while (!failed && total.load() < kWriters * kPerWriter) {
        msgqerr r = msgq_read(x, hx, m.rx(), rd == 0 ? -kWriters : 0, 0, nullptr, 50);
        if (r == msgqerrAGAIN) continue;
        if (r != msgqerrNONE) {
          failed = true;
          break;
        }
        Rec rec;
        memcpy(&rec, m->data, sizeof rec);
        got[rd].push_back(rec);
        total++;
      }
    });
  for (auto &x : th) x.join();
  if (failed.load()) {
    msgque *q = queue();
    msgq_ring *rg = msgq_ring_of(q);
    fprintf(stderr,
            "DUMP l=%llu r=%llu a=%llu rd=%llu ls=%llu sc=%llu lb=%llu last=%u ws=%llu rs=%llu wseq=%llu total=%d\n",
            (unsigned long long)rg->lseqno, (unsigned long long)rg->rseqno, (unsigned long long)rg->allocseqno,
            (unsigned long long)rg->readseqno, (unsigned long long)rg->listseqno, (unsigned long long)rg->scanseqno,
            (unsigned long long)rg->listbound, rg->lastidx, (unsigned long long)q->msgq_wpid_set,
            (unsigned long long)q->msgq_rpid_set, (unsigned long long)q->wseqno, total.load());
    for (uint32_t i = 0; i < rg->count; i++) {
      msgqe *e = msgq_slot(rg, i);
      fprintf(
          stderr, " slot %u act %llu lock %llu seq %llu tseq %llu type %lld size %llu off %llu next %llu prev %llu\n",
          i, (unsigned long long)e->msgqe_active, (unsigned long long)e->msgqe_lock, (unsigned long long)e->msgqe_seqno,
          (unsigned long long)e->msgqe_tseqno, (long long)e->msgqe_type, (unsigned long long)e->msgqe_size,
          (unsigned long long)e->msgqe_offset, (unsigned long long)e->msgqe_next, (unsigned long long)e->msgqe_prev);
    }
    fprintf(stderr, " priolist head %llu next %llu prev %llu\n", (unsigned long long)msgq_qoff(q, &rg->priolist),
            (unsigned long long)rg->priolist.next, (unsigned long long)rg->priolist.prev);
  }
  ASSERT_FALSE(failed.load());
  std::set<std::pair<uint32_t, uint32_t>> all;
  for (int rd = 0; rd < kReaders; rd++) {
    std::map<uint32_t, int64_t> last;
    for (const Rec &r : got[rd]) {
      EXPECT_TRUE(all.insert({r.writer, r.seq}).second) << "duplicate " << r.writer << "/" << r.seq;
      auto it = last.find(r.writer);
      if (it != last.end()) {
        EXPECT_LT(it->second, int64_t(r.seq)) << "reader " << rd << " writer " << r.writer;
      }
      last[r.writer] = r.seq;
    }
  }
  EXPECT_EQ(all.size(), size_t(kWriters * kPerWriter));
}

TEST_F(WaitTest, OneReaderSeesEachWriterInOrder) {
  open_queue(8 * 1024, 4);
  constexpr int kWriters = 3, kPerWriter = 2000;
  std::vector<std::thread> th;
  std::atomic<bool> failed{false};
  start_writers(th, failed, kWriters, kPerWriter, [](msgq_msg *mm, int w, int i) {
    uint32_t rec[2] = {uint32_t(w), uint32_t(i)};
    mm->type = 1;
    mm->length = sizeof rec;
    memcpy(mm->data, rec, sizeof rec);
  });
  std::vector<int64_t> next(kWriters, 0);
  Msg m(16);
  for (int n = 0; n < kWriters * kPerWriter && !failed; n++) {
    ASSERT_EQ(msgq_read(t, h, m.rx(), 0, 0, nullptr, 20000), msgqerrNONE);
    uint32_t rec[2];
    memcpy(rec, m->data, sizeof rec);
    ASSERT_LT(rec[0], uint32_t(kWriters));
    ASSERT_EQ(int64_t(rec[1]), next[rec[0]]) << "writer " << rec[0];
    next[rec[0]]++;
  }
  for (auto &x : th) x.join();
  EXPECT_FALSE(failed.load());
}

namespace {

// Waiter registrations and waits on a queue of one slot.
using WaiterTest = OneSlotQueue;

}  // namespace

TEST_F(WaiterTest, WaitersLeaveCleanlyWhenTheQueueStateChanges) {
  // A reader waiting on the empty queue and a writer waiting on the full
  // one both end with msgqerrQERROR when the queue goes into error, and
  // neither leaves a registration or a counted sleeper behind.
  for (bool reader : {true, false}) {
    SCOPED_TRACE(reader ? "reader" : "writer");
    Msg m;
    if (!reader) {
      ASSERT_EQ(msgq_write(t, h, m.set(1, "full"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
    }
    std::atomic<msgqerr> got{msgqerrNONE};
    std::atomic<uint32_t> wait_state{99};
    std::thread th([&] {
      msgq_tctx *x = proc.thread();
      ASSERT_NE(x, nullptr);
      Msg mx;
      got = reader ? msgq_read(x, h, mx.rx(), 0, 0, nullptr, 30000)
                   : msgq_write(x, h, mx.set(2, "more"), msgq_write_flag_SYNC, nullptr, nullptr, 30000);
      wait_state = x->tctx_wait;
    });
    uint64_t &set = reader ? q->msgq_rpid_set : q->msgq_wpid_set;
    while (msgq_aload(set) == 0 || msgq_aload(q->msgq_nwaiters) == 0) std::this_thread::yield();
    msgq_state_change(t, q, msgqstERROR);
    th.join();
    EXPECT_EQ(got.load(), msgqerrQERROR);
    EXPECT_EQ(wait_state.load(), 0u);
    EXPECT_EQ(q->msgq_rpid_set, 0u);
    EXPECT_EQ(q->msgq_wpid_set, 0u);
    EXPECT_EQ(q->msgq_nwaiters, 0u);
    msgq_state_change(t, q, msgqstPRIVATE);
    if (!reader) {
      EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
      EXPECT_STREQ(m.text(), "full");
    }
    EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrAGAIN);
  }
}

TEST_F(WaiterTest, NotifyWaitEndsOnInterruptAndOnUnusableQueueStates) {
  if (proc.is_bare(t)) GTEST_SKIP() << "no transport port for this thread";
  // An interrupt callback that answers non-zero ends the wait before any
  // waiting.
  msgq_intr_fn saved = t->intr_cb;
  t->intr_cb = [](void *) -> int { return 1; };
  EXPECT_EQ(msgq_wait_for_notify(t, op, 30000, 1), msgqerrINTR);
  t->intr_cb = saved;
  // A queue that is being deleted or is in error ends the wait with
  // msgqerrQERROR; a usable one times out with msgqerrAGAIN.
  for (uint32_t st : {uint32_t(msgqstDELETE_PENDING), uint32_t(msgqstERROR)}) {
    msgq_state_change(t, q, st);
    EXPECT_EQ(msgq_wait_for_notify(t, op, 5, 1), msgqerrQERROR) << st;
  }
  msgq_state_change(t, q, msgqstPRIVATE);
  EXPECT_EQ(msgq_wait_for_notify(t, op, 5, 1), msgqerrAGAIN);
  EXPECT_EQ(q->msgq_nwaiters, 0u);
}

TEST_F(WaiterTest, RegistrationOvertakenByAWakeEndsWithoutSleeping) {
  // A wake after the registration and before the sleep: the local wait
  // ends the registration and answers at once; without the wake the same
  // wait keeps its registration.
  ASSERT_EQ(msgq_set_reader_pid(t, q, op), msgqerrNONE);
  ASSERT_EQ(t->tctx_wait, uint32_t(msgqwaitREADER));
  EXPECT_EQ(msgq_wait_for_local_notify(t, op, 2, 1), msgqerrAGAIN);
  EXPECT_EQ(t->tctx_wait, uint32_t(msgqwaitREADER));
  EXPECT_EQ(q->msgq_rpid_set, t->id);
  EXPECT_EQ(msgq_wake_all_local_waiters(t, q), msgqerrNONE);
  EXPECT_EQ(msgq_wait_for_local_notify(t, op, 30000, 1), msgqerrNONE);
  EXPECT_EQ(t->tctx_wait, 0u);
  EXPECT_EQ(q->msgq_rpid_set, 0u);
  EXPECT_EQ(q->msgq_nwaiters, 0u);
}

TEST_F(WaiterTest, SleepersBehindAConsumedRegistrationGetTheirTurnWhenItEnds) {
  // The queue is full; another thread context holds the writer
  // registration, and a second writer sleeps behind it. A reader frees the
  // slot after the registration was consumed (its wake went out before the
  // second writer slept), so the free wakes nobody; when the registered
  // thread ends its consumed registration, the sleeper is woken.
  Msg m;
  ASSERT_EQ(msgq_write(t, h, m.set(1, "full"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  msgq_tctx *x1 = proc.thread();
  ASSERT_NE(x1, nullptr);
  ASSERT_EQ(msgq_set_writer_pid(x1, q, op), msgqerrNONE);
  std::atomic<msgqerr> wrote{msgqerrFAIL};
  std::thread w2([&] {
    msgq_tctx *x = proc.thread();
    ASSERT_NE(x, nullptr);
    Msg mw;
    wrote = msgq_write(x, h, mw.set(2, "behind"), msgq_write_flag_SYNC, nullptr, nullptr, 30000);
  });
  while (msgq_aload(q->msgq_nwaiters) == 0) std::this_thread::yield();
  msgq_clr_writer_pid(t, q);  // consumed, as a waker does
  const uint64_t wakes = msgq_aload(q->msgq_wakes);
  Msg r;
  ASSERT_EQ(msgq_read(t, h, r.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
  EXPECT_EQ(msgq_aload(q->msgq_wakes), wakes);  // the free found no registration to wake
  msgq_reset_local_pid_flag(x1, op);            // what the woken thread does
  EXPECT_GT(msgq_aload(q->msgq_wakes), wakes);
  EXPECT_EQ(x1->tctx_wait, 0u);
  w2.join();
  EXPECT_EQ(wrote.load(), msgqerrNONE);
  EXPECT_EQ(q->msgq_wpid_set, 0u);
  ASSERT_EQ(msgq_read(t, h, r.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
  EXPECT_STREQ(r.text(), "behind");
}
