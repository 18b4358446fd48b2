// Writes that fail give back what they took (copy buffer, record of their
// own, per-write registration, open reference), and the order of the open
// checks of write and read.
#include "path_fixture.h"

#include "stub_instrument.h"

#include <atomic>
#include <string>
#include <thread>

using namespace path_test;

namespace {

size_t list_length(msgq_list *head) {
  size_t n = 0;
  for (msgq_list *e = head->next; e != head; e = e->next) n++;
  return n;
}

// Transport waits without a time-out in the call log.
size_t polls_logged() {
  size_t n = 0;
  char op[64], args[256];
  for (size_t i = 0; stub_instr_log_entry(i, op, sizeof op, args, sizeof args, nullptr) == 0; i++) {
    std::string a(args);
    if (std::string(op) == "trelk.wait" && a.size() >= 6 && a.compare(a.size() - 6, 6, " tmo=0") == 0) n++;
  }
  return n;
}

struct ReviewTest : ::testing::Test {
  Process proc;
  msgq_tctx *t = nullptr;
  uint32_t h = 0;
  msgq_op *op = nullptr;
  msgque *q = nullptr;
  void SetUp() override {
    ASSERT_NE(proc.p, nullptr);
    t = proc.thread();
    ASSERT_NE(t, nullptr);
    h = make_queue(t, 64 * 1024, 1);
    ASSERT_NE(h, 0u);
    op = op_of(t, h);
    q = op->que_addr;
  }
  // Lets the open behave as a writer's open of a record that is not local
  // (as an open by name will be), so that writes travel in copy buffers and
  // records of their own instead of the thread's own record.
  void as_remote_writer(bool on) {
    op->local = on ? 0 : 1;
    q->msgq_key.local = on ? 0 : 1;
  }
};

} // namespace

TEST_F(ReviewTest, FailedWritesGiveBackRecordsBuffersAndRegistrations) {
  if (proc.is_bare(t)) GTEST_SKIP() << "no transport port for this thread";
  Msg m;
  ASSERT_EQ(msgq_write(t, h, m.set(1, "fills the queue"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  as_remote_writer(true);
  const uint64_t refs = op->refs;
  stub_instr_reset();
  stub_instr_log_enable(1);

  // Small messages go through the one cached copy buffer.
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(msgq_write(t, h, m.set(1, "x"), msgq_write_flag_SYNC | msgq_write_flag_NOWAIT, nullptr, nullptr, 0),
              msgqerrAGAIN);
  ASSERT_EQ(msgq_write(t, h, m.set(1, "x"), msgq_write_flag_SYNC, nullptr, nullptr, 5), msgqerrTIMEDOUT);
  EXPECT_EQ(list_length(&t->copybufs), 1u);

  // Large messages are registered for the write and released again.
  Msg big(20000);
  big->type = 2;
  big->mhandle = 0;
  big->length = 20000;
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(msgq_write(t, h, big.get(), msgq_write_flag_SYNC | msgq_write_flag_NOWAIT, nullptr, nullptr, 0),
              msgqerrAGAIN);
  ASSERT_EQ(msgq_write(t, h, big.get(), msgq_write_flag_SYNC, nullptr, nullptr, 5), msgqerrTIMEDOUT);

  // Asynchronous writes give back the reference they took on the open.
  auto cb = [](msgq_msg *, msgqerr) -> int { return 0; };
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(msgq_write(t, h, m.set(1, "y"), msgq_write_flag_NOWAIT, cb, nullptr, 0), msgqerrAGAIN);
    ASSERT_EQ(msgq_write(t, h, big.get(), msgq_write_flag_NOWAIT, cb, nullptr, 0), msgqerrAGAIN);
  }

  stub_instr_log_enable(0);
  // The copy buffer once, then each of the 101 large writes registers and
  // releases its message; the copy buffer stays registered in the cache.
  EXPECT_EQ(stub_instr_log_count("trelk.reg"), 102u);
  EXPECT_EQ(stub_instr_log_count("trelk.dereg"), 101u);
  EXPECT_EQ(list_length(&t->copybufs), 1u);
  EXPECT_TRUE(msgq_list_empty(&t->aoplist));
  EXPECT_EQ(MSGQ_THROP(t, op).rdma_ops_pending, 0u);
  EXPECT_EQ(op->refs, refs);
  EXPECT_EQ(t->tctx_wait, 0u);
  EXPECT_EQ(q->msgq_wpid_set, 0u);
  stub_instr_reset();

  as_remote_writer(false);
  Msg r;
  EXPECT_EQ(msgq_read(t, h, r.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
  EXPECT_STREQ(r.text(), "fills the queue");
  EXPECT_EQ(msgq_read(t, h, r.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrAGAIN);
}

TEST_F(ReviewTest, AnOpenFromBeforeADaemonRestartIsRefusedWhateverItsState) {
  // A stale shared open answers msgqerrFAIL before its state is looked at
  // (a closing open would otherwise answer msgqerrINVAL).
  op->open_shared = 1;
  op->incarnation = 9;
  op->state = msgqopCLOSING;
  Msg m;
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrFAIL);
  EXPECT_EQ(msgq_write(t, h, m.set(1, "x"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrFAIL);
  op->open_shared = 0;
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrINVAL);
  op->state = msgqopOPEN;
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrAGAIN);
}

TEST_F(ReviewTest, EveryTwentiethWriteAndReadOfTheProcessMakesATransportPass) {
  if (proc.is_bare(t)) GTEST_SKIP() << "no transport port for this thread";
  // Ten writes on each of two threads, then ten reads on each: the counts
  // are the process's, so the twentieth write and the twentieth read each
  // make one pass without waiting, whichever thread makes them.
  uint32_t big = make_queue(t, 64 * 1024, 32);
  ASSERT_NE(big, 0u);
  stub_instr_reset();
  stub_instr_log_enable(1);
  auto run = [&](bool write) {
    std::thread th([&] {
      msgq_tctx *x = proc.thread();
      ASSERT_NE(x, nullptr);
      Msg m;
      for (int i = 0; i < 10; i++) {
        if (write)
          ASSERT_EQ(msgq_write(x, big, m.set(1, "n"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
        else
          ASSERT_EQ(msgq_read(x, big, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
      }
    });
    th.join();
  };
  run(true);
  run(true);
  EXPECT_EQ(polls_logged(), 1u);
  run(false);
  run(false);
  stub_instr_log_enable(0);
  EXPECT_EQ(polls_logged(), 2u);
  stub_instr_reset();
}

TEST_F(ReviewTest, WaitersLeaveCleanlyWhenTheQueueStateChanges) {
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

TEST_F(ReviewTest, RegistrationFailuresOfCreateAndWritesLeaveNothingBehind) {
  if (proc.is_bare(t)) GTEST_SKIP() << "no transport port for this thread";
  stub_instr_reset();
  // The queue record cannot be registered: the create fails with
  // msgqerrNOMEM and the record is gone (no open finds its key).
  int rule = stub_instr_inject("trelk.reg", 1, 2, 0, STUB_INSTR_ONCE);
  int32_t key = int32_t(msgq_test::unique_key(7) & 0x7fffffff);
  msgq_name name;
  EXPECT_EQ(msgq_create(t, 4096, 4, &key, &name, 0, 0600, 0), msgqerrNOMEM);
  EXPECT_EQ(stub_instr_inject_fired(rule), 1u);
  uint32_t hx = 0;
  EXPECT_EQ(msgq_open(t, uint32_t(key), nullptr, &hx, 0, 0, MSGQ_ACC_RDWR), msgqerrNOENT);

  // Writes through a record of their own: a copy buffer that cannot be
  // registered is refused with msgqerrNOMEM, a large message that cannot be
  // registered with the transport's status.
  as_remote_writer(true);
  const uint64_t refs = op->refs;
  Msg m;
  rule = stub_instr_inject("trelk.reg", 1, 2, 0, STUB_INSTR_ONCE);
  EXPECT_EQ(msgq_write(t, h, m.set(1, "small"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNOMEM);
  EXPECT_EQ(stub_instr_inject_fired(rule), 1u);
  Msg big(20000);
  big->type = 1;
  big->mhandle = 0;
  big->length = 20000;
  rule = stub_instr_inject("trelk.reg", 1, 2, 0, STUB_INSTR_ONCE);
  auto cb = [](msgq_msg *, msgqerr) -> int { return 0; };
  EXPECT_EQ(msgq_write(t, h, big.get(), msgq_write_flag_NOWAIT, cb, nullptr, 0), msgqerrAGAIN);
  EXPECT_EQ(stub_instr_inject_fired(rule), 1u);
  stub_instr_reset();
  EXPECT_TRUE(msgq_list_empty(&t->copybufs));
  EXPECT_TRUE(msgq_list_empty(&t->aoplist));
  EXPECT_EQ(MSGQ_THROP(t, op).rdma_ops_pending, 0u);
  EXPECT_EQ(op->refs, refs);
  as_remote_writer(false);
  // The queue took nothing in.
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrAGAIN);
}

TEST_F(ReviewTest, CopyBufferUpToItsSizeRegistrationBeyond) {
  if (proc.is_bare(t)) GTEST_SKIP() << "no transport port for this thread";
  Msg m;
  ASSERT_EQ(msgq_write(t, h, m.set(1, "full"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  as_remote_writer(true);
  Msg big(16400);
  big->type = 1;
  big->mhandle = 0;
  stub_instr_reset();
  stub_instr_log_enable(1);
  struct {
    uint32_t length;
    size_t regs; // registrations made by the write
  } cases[] = {{16363, 1}, {16363, 0}, {16364, 1}, {16364, 1}};
  size_t before = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.length);
    big->length = c.length;
    EXPECT_EQ(msgq_write(t, h, big.get(), msgq_write_flag_SYNC | msgq_write_flag_NOWAIT, nullptr, nullptr, 0),
              msgqerrAGAIN);
    size_t now = stub_instr_log_count("trelk.reg");
    // The first small write registers the cached copy buffer once; each
    // larger one registers its own message and releases it.
    EXPECT_EQ(now - before, c.regs);
    before = now;
  }
  EXPECT_EQ(stub_instr_log_count("trelk.dereg"), 2u);
  stub_instr_log_enable(0);
  stub_instr_reset();
  as_remote_writer(false);
}

TEST_F(ReviewTest, FailedWriteFromRegisteredMemoryLeavesTheRegistrationAlone) {
  if (proc.is_bare(t)) GTEST_SKIP() << "no transport port for this thread";
  Msg m;
  ASSERT_EQ(msgq_write(t, h, m.set(1, "full"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  // A registration record over the whole message, as registration makes it.
  msgq_pctx *p = t->pctx;
  auto *reg = static_cast<msgq_memreg *>(calloc(1, sizeof(msgq_memreg)));
  msgq_pvt_lock(t);
  msgq_handle_slot *slot = MSGQ_CONTAINER(msgq_list_pop(&p->hfree), msgq_handle_slot, link);
  slot->obj = reg;
  slot->kind = msgqhMEMREG;
  reg->hindex = slot->index;
  reg->hgen = slot->generation;
  reg->owner = t->id;
  msgq_pvt_unlock(t);
  Msg w;
  w.set(3, "from registered memory");
  reg->addr = reinterpret_cast<uintptr_t>(w.get());
  reg->len = w.mem.size();
  w->mhandle = uint64_t(int64_t(int32_t((uint32_t(reg->hindex) << 16) | reg->hgen)));

  as_remote_writer(true);
  const uint64_t refs = op->refs;
  stub_instr_reset();
  stub_instr_log_enable(1);
  auto cb = [](msgq_msg *, msgqerr) -> int { return 0; };
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(msgq_write(t, h, w.get(), msgq_write_flag_SYNC | msgq_write_flag_NOWAIT, nullptr, nullptr, 0),
              msgqerrAGAIN);
    ASSERT_EQ(msgq_write(t, h, w.get(), msgq_write_flag_NOWAIT, cb, nullptr, 0), msgqerrAGAIN);
  }
  ASSERT_EQ(msgq_write(t, h, w.get(), msgq_write_flag_SYNC, nullptr, nullptr, 5), msgqerrTIMEDOUT);
  stub_instr_log_enable(0);
  // The client's registration is neither used up nor released by the
  // failed writes, and their records are gone.
  EXPECT_EQ(stub_instr_log_count("trelk.reg"), 0u);
  EXPECT_EQ(stub_instr_log_count("trelk.dereg"), 0u);
  stub_instr_reset();
  EXPECT_TRUE(msgq_list_empty(&t->aoplist));
  EXPECT_TRUE(msgq_list_empty(&t->copybufs));
  EXPECT_EQ(op->refs, refs);
  EXPECT_EQ(MSGQ_THROP(t, op).rdma_ops_pending, 0u);
  as_remote_writer(false);

  msgq_pvt_lock(t);
  slot->obj = nullptr;
  slot->kind = msgqhNONE;
  msgq_list_append(&p->hfree, &slot->link);
  msgq_pvt_unlock(t);
  free(reg);
}

TEST_F(ReviewTest, NotifyWaitEndsOnInterruptAndOnUnusableQueueStates) {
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

TEST_F(ReviewTest, RegistrationOvertakenByAWakeEndsWithoutSleeping) {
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

TEST_F(ReviewTest, SleepersBehindAConsumedRegistrationGetTheirTurnWhenItEnds) {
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
  msgq_clr_writer_pid(t, q); // consumed, as a waker does
  const uint64_t wakes = msgq_aload(q->msgq_wakes);
  Msg r;
  ASSERT_EQ(msgq_read(t, h, r.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
  EXPECT_EQ(msgq_aload(q->msgq_wakes), wakes); // the free found no registration to wake
  msgq_reset_local_pid_flag(x1, op);            // what the woken thread does
  EXPECT_GT(msgq_aload(q->msgq_wakes), wakes);
  EXPECT_EQ(x1->tctx_wait, 0u);
  w2.join();
  EXPECT_EQ(wrote.load(), msgqerrNONE);
  EXPECT_EQ(q->msgq_wpid_set, 0u);
  ASSERT_EQ(msgq_read(t, h, r.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
  EXPECT_STREQ(r.text(), "behind");
}
