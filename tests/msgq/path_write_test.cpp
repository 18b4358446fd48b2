// Writes: those that fail give back what they took (copy buffer, record of
// their own, per-write registration, open reference); the record a write
// travels in; the periodic transport pass; the order of the open checks of
// write and read.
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

using WriteTest = OneSlotQueue;

}  // namespace

TEST_F(WriteTest, FailedWritesGiveBackRecordsBuffersAndRegistrations) {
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

TEST_F(WriteTest, AnOpenFromBeforeADaemonRestartIsRefusedWhateverItsState) {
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

TEST_F(WriteTest, EveryTwentiethWriteAndReadOfAThreadMakesATransportPass) {
  if (proc.is_bare(t)) GTEST_SKIP() << "no transport port for this thread";
  // The counts are each thread's own: ten writes on each of two threads,
  // then ten reads on each, make no pass; a thread making twenty writes
  // (reads) makes one pass without waiting, at its twentieth.
  uint32_t big = make_queue(t, 64 * 1024, 32);
  ASSERT_NE(big, 0u);
  stub_instr_reset();
  stub_instr_log_enable(1);
  auto run = [&](bool write, int calls) {
    std::thread th([&] {
      msgq_tctx *x = proc.thread();
      ASSERT_NE(x, nullptr);
      Msg m;
      for (int i = 0; i < calls; i++) {
        if (write)
          ASSERT_EQ(msgq_write(x, big, m.set(1, "n"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
        else
          ASSERT_EQ(msgq_read(x, big, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
      }
    });
    th.join();
  };
  run(true, 10);
  run(true, 10);
  EXPECT_EQ(polls_logged(), 0u);
  run(false, 10);
  run(false, 10);
  EXPECT_EQ(polls_logged(), 0u);
  run(true, 20);
  EXPECT_EQ(polls_logged(), 1u);
  run(false, 20);
  stub_instr_log_enable(0);
  EXPECT_EQ(polls_logged(), 2u);
  stub_instr_reset();
}

TEST_F(WriteTest, RegistrationFailuresOfCreateAndWritesLeaveNothingBehind) {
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

TEST_F(WriteTest, CopyBufferUpToItsSizeRegistrationBeyond) {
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
    size_t regs;  // registrations made by the write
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

TEST_F(WriteTest, FailedWriteFromRegisteredMemoryLeavesTheRegistrationAlone) {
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
