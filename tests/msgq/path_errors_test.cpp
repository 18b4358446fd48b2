// Results of create, open, write, read and wait for bad handles, keys,
// lengths and modes; keys and sharing of opens; the access check.
#include "path_fixture.h"

using namespace path_test;

namespace {

struct ErrorsTest : ::testing::Test {
  Process proc;
  msgq_tctx *t = nullptr;
  void SetUp() override {
    ASSERT_NE(proc.p, nullptr);
    t = proc.thread();
    ASSERT_NE(t, nullptr);
  }
};

}  // namespace

TEST_F(ErrorsTest, CreateRefusesBadArguments) {
  msgq_name name;
  int32_t key;
  struct {
    const char *what;
    uint64_t msgsize, entries;
    int32_t key;
    uint32_t flags;
    msgqerr expected;
  } cases[] = {
      {"negative key", 4096, 8, -1, 0, msgqerrINVAL},
      {"most negative key", 4096, 8, INT32_MIN, 0, msgqerrINVAL},
      {"no entries", 4096, 0, 0, 0, msgqerrINVAL},
      {"data size below one page", 63, 8, 0, 0, msgqerrINVAL},
      {"no data", 0, 8, 0, 0, msgqerrINVAL},
      {"entries beyond any ring", 4096, uint64_t(1) << 40, 0, 0, msgqerrINVAL},
      {"data size that would wrap the record size", UINT64_MAX / 2, 8, 0, 0, msgqerrINVAL},
      {"shared without a daemon", 4096, 8, 0, msgq_create_flag_SHARED, msgqerrFAIL},
      {"smallest queue", 64, 1, 0, 0, msgqerrNONE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    key = c.key;
    EXPECT_EQ(msgq_create(t, c.msgsize, c.entries, &key, &name, c.flags, 0600, 0), c.expected);
  }
  EXPECT_EQ(msgq_create(t, 4096, 8, nullptr, &name, 0, 0600, 0), msgqerrINVAL);
  key = 0;
  EXPECT_EQ(msgq_create(t, 4096, 8, &key, nullptr, 0, 0600, 0), msgqerrINVAL);
  EXPECT_EQ(msgq_create(nullptr, 4096, 8, &key, &name, 0, 0600, 0), msgqerrINVAL);
}

TEST_F(ErrorsTest, GeneratedKeysAndNames) {
  msgq_name name;
  int32_t key = 0;
  ASSERT_EQ(msgq_create(t, 4096, 8, &key, &name, 0, 0600, 0), msgqerrNONE);
  EXPECT_EQ(uint32_t(key), 0xffffffffu);  // the first generated key of the process
  EXPECT_EQ(name.key.incarnation, 0u);
  EXPECT_EQ(name.key.local, 1u);
  EXPECT_EQ(name.key.key, uint32_t(key));
  EXPECT_NE(name.key.ip, 0u);
  EXPECT_EQ(name.key.shm, 0u);
  EXPECT_EQ(name.entries_msgq_name, 8u);
  EXPECT_EQ(name.msgsize_msgq_name, 4096u);
  int32_t key2 = 0;
  ASSERT_EQ(msgq_create(t, 4096, 8, &key2, &name, 0, 0600, 0), msgqerrNONE);
  EXPECT_EQ(uint32_t(key2), 0xfffffffeu);
  // A caller's own key is kept; the same key twice is allowed, and opens
  // find the first queue.
  int32_t mine = int32_t(msgq_test::unique_key(1) & 0x7fffffff);
  int32_t k = mine;
  ASSERT_EQ(msgq_create(t, 4096, 8, &k, &name, 0, 0600, 0), msgqerrNONE);
  EXPECT_EQ(k, mine);
  k = mine;
  ASSERT_EQ(msgq_create(t, 4096, 4, &k, &name, 0, 0600, 0), msgqerrNONE);
  uint32_t h = 0;
  ASSERT_EQ(msgq_open(t, uint32_t(mine), nullptr, &h, 0, 0, MSGQ_ACC_RDWR), msgqerrNONE);
  EXPECT_EQ(op_of(t, h)->que_addr->msgq_entries, 8u);
}

TEST_F(ErrorsTest, OpenResults) {
  int32_t key = 0;
  uint32_t h = make_queue(t, 4096, 8, &key);
  ASSERT_NE(h, 0u);
  uint32_t h2 = 0;
  EXPECT_EQ(msgq_open(t, 0, nullptr, &h2, 0, 0, MSGQ_ACC_RDWR), msgqerrINVAL);
  EXPECT_EQ(msgq_open(t, uint32_t(key), nullptr, nullptr, 0, 0, MSGQ_ACC_RDWR), msgqerrINVAL);
  EXPECT_EQ(msgq_open(t, uint32_t(key), nullptr, &h2, 0, 0, 1), msgqerrINVAL);
  EXPECT_EQ(msgq_open(t, uint32_t(key), nullptr, &h2, 0, 0, 7), msgqerrINVAL);
  EXPECT_EQ(msgq_open(t, 0x1234567, nullptr, &h2, 0, 0, MSGQ_ACC_RDWR), msgqerrNOENT);
  EXPECT_EQ(msgq_open(t, 0x7654321, nullptr, &h2, msgq_create_flag_SHARED, 0, MSGQ_ACC_RDWR), msgqerrFAIL);
  EXPECT_EQ(msgq_open(nullptr, uint32_t(key), nullptr, &h2, 0, 0, MSGQ_ACC_RDWR), msgqerrINVAL);
  // Opens by name go to the serving thread's port: a name of no queue
  // shape is refused, one that names no port fails.
  msgq_name name{};
  name.key = msgq_key{0, 1, uint32_t(key), t->ip, 0};
  EXPECT_EQ(msgq_open(t, 0, &name, &h2, 0, 0, MSGQ_ACC_RDWR), msgqerrINVAL);
  name.entries_msgq_name = 8;
  name.msgsize_msgq_name = 4096;
  EXPECT_EQ(msgq_open(t, 0, &name, &h2, 0, 0, MSGQ_ACC_RDWR), msgqerrFAIL);
  name.key.ip = 0;
  EXPECT_EQ(msgq_open(t, 0, &name, &h2, 0, 0, MSGQ_ACC_RDWR), msgqerrINVAL);

  // A second open of the key with the same access shares the open record
  // and counts per thread.
  ASSERT_EQ(msgq_open(t, uint32_t(key), nullptr, &h2, 0, 0, MSGQ_ACC_RDWR), msgqerrNONE);
  EXPECT_EQ(h2, h);
  msgq_op *op = op_of(t, h);
  EXPECT_EQ(op->open_ref, 2u);
  EXPECT_EQ(t->throp[op->hindex].open_ref, 2u);
  msgq_tctx *t2 = proc.thread();
  ASSERT_NE(t2, nullptr);
  uint32_t h3 = 0;
  ASSERT_EQ(msgq_open(t2, uint32_t(key), nullptr, &h3, 0, 0, MSGQ_ACC_RDWR), msgqerrNONE);
  EXPECT_EQ(h3, h);
  EXPECT_EQ(op->open_ref, 3u);
  EXPECT_EQ(t2->throp[op->hindex].open_ref, 1u);
  // The queue took the mode of its first open; a shared open of it is refused.
  EXPECT_EQ(op->que_addr->msgq_state, msgqstPRIVATE);
}

TEST_F(ErrorsTest, AccessAndModeOfLocalOpens) {
  msgq_name name;
  int32_t key = 0;
  ASSERT_EQ(msgq_create(t, 4096, 8, &key, &name, 0, 0400, 0), msgqerrNONE);
  uint32_t h = 0;
  EXPECT_EQ(msgq_open(t, uint32_t(key), nullptr, &h, 0, 0, MSGQ_ACC_RDWR), msgqerrACCVIO);
  ASSERT_EQ(msgq_open(t, uint32_t(key), nullptr, &h, 0, 0, MSGQ_ACC_READ), msgqerrNONE);
  // The read-only open may read but not write.
  Msg m;
  EXPECT_EQ(msgq_write(t, h, m.set(1, "x"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrACCVIO);
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrAGAIN);
  // A shared open of a private queue of this process does not match its mode.
  msgque *q = op_of(t, h)->que_addr;
  msgq_op *op = nullptr;
  msgq_pvt_lock(t);
  EXPECT_EQ(msgq_open_local(t, msgq_create_flag_SHARED, 0, &op, MSGQ_ACC_READ, q->msgq_key), msgqerrINVMODE);
  msgq_pvt_unlock(t);
}

TEST_F(ErrorsTest, EachOpenHasTheAccessItAskedFor) {
  // Read-only before read-write, and read-write before read-only, by one
  // thread and by two: each handle reads or writes as its own open asked.
  msgq_tctx *t2 = proc.thread();
  ASSERT_NE(t2, nullptr);
  struct {
    const char *what;
    uint32_t first, second;
    bool other_thread;
  } cases[] = {
      {"read, then read-write", MSGQ_ACC_READ, MSGQ_ACC_RDWR, false},
      {"read-write, then read", MSGQ_ACC_RDWR, MSGQ_ACC_READ, false},
      {"read, then read-write on another thread", MSGQ_ACC_READ, MSGQ_ACC_RDWR, true},
      {"read-write, then read on another thread", MSGQ_ACC_RDWR, MSGQ_ACC_READ, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    msgq_name name;
    int32_t key = 0;
    ASSERT_EQ(msgq_create(t, 4096, 8, &key, &name, 0, 0600, 0), msgqerrNONE);
    msgq_tctx *t_second = c.other_thread ? t2 : t;
    uint32_t h1 = 0, h2 = 0;
    ASSERT_EQ(msgq_open(t, uint32_t(key), nullptr, &h1, 0, 0, c.first), msgqerrNONE);
    ASSERT_EQ(msgq_open(t_second, uint32_t(key), nullptr, &h2, 0, 0, c.second), msgqerrNONE);
    EXPECT_NE(h1, h2);
    uint32_t rw = c.first == MSGQ_ACC_RDWR ? h1 : h2, ro = c.first == MSGQ_ACC_RDWR ? h2 : h1;
    msgq_tctx *t_rw = c.first == MSGQ_ACC_RDWR ? t : t_second, *t_ro = c.first == MSGQ_ACC_RDWR ? t_second : t;
    EXPECT_EQ(op_of(t, rw)->mode, uint32_t(MSGQ_ACC_RDWR));
    EXPECT_EQ(op_of(t, ro)->mode, uint32_t(MSGQ_ACC_READ));
    Msg m;
    EXPECT_EQ(msgq_write(t_ro, ro, m.set(1, "no"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrACCVIO);
    ASSERT_EQ(msgq_write(t_rw, rw, m.set(2, "yes"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
    // Both opens read the one queue.
    ASSERT_EQ(msgq_read(t_ro, ro, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
    EXPECT_STREQ(m.text(), "yes");
    EXPECT_EQ(msgq_read(t_rw, rw, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrAGAIN);
    // A further open of either access shares the record of that access.
    uint32_t again = 0;
    ASSERT_EQ(msgq_open(t, uint32_t(key), nullptr, &again, 0, 0, MSGQ_ACC_READ), msgqerrNONE);
    EXPECT_EQ(again, ro);
    EXPECT_EQ(op_of(t, ro)->open_ref, 2u);
    ASSERT_EQ(msgq_open(t, uint32_t(key), nullptr, &again, 0, 0, MSGQ_ACC_RDWR), msgqerrNONE);
    EXPECT_EQ(again, rw);
    EXPECT_EQ(op_of(t, rw)->open_ref, 2u);
    EXPECT_EQ(op_of(t, rw)->que_addr->msgque_opens, 2u);
  }
  // The access check still applies to each open: a read-only queue gives no
  // read-write open, even beside a read-only one.
  msgq_name name;
  int32_t key = 0;
  ASSERT_EQ(msgq_create(t, 4096, 8, &key, &name, 0, 0400, 0), msgqerrNONE);
  uint32_t h = 0;
  ASSERT_EQ(msgq_open(t, uint32_t(key), nullptr, &h, 0, 0, MSGQ_ACC_READ), msgqerrNONE);
  uint32_t h2 = 0;
  EXPECT_EQ(msgq_open(t, uint32_t(key), nullptr, &h2, 0, 0, MSGQ_ACC_RDWR), msgqerrACCVIO);
  EXPECT_EQ(h2, 0u);
}

TEST_F(ErrorsTest, AnOpenOfTheOtherModeIsRefusedAsWithoutEarlierOpens) {
  // With the process's segment key 0, the shared and the private form of a
  // key are the same key: an earlier open of one mode must not answer an
  // open of the other.
  ASSERT_EQ(proc.p->shm_key, 0u);
  int32_t key = 0;
  uint32_t h = make_queue(t, 4096, 8, &key);
  ASSERT_NE(h, 0u);
  msgq_op *op = op_of(t, h);
  uint32_t h2 = 7;
  // Without a daemon a shared open fails, as it does for a key never opened.
  EXPECT_EQ(msgq_open(t, uint32_t(key), nullptr, &h2, msgq_create_flag_SHARED, 0, MSGQ_ACC_RDWR), msgqerrFAIL);
  EXPECT_EQ(h2, 0u);
  // With a daemon port known the open reaches the queue, whose mode differs.
  struct PortGuard {
    msgq_pctx *p;
    ~PortGuard() { p->daemon_port = 0; }
  } guard{proc.p};
  proc.p->daemon_port = 7000;
  h2 = 7;
  EXPECT_EQ(msgq_open(t, uint32_t(key), nullptr, &h2, msgq_create_flag_SHARED, 0, MSGQ_ACC_RDWR), msgqerrINVMODE);
  EXPECT_EQ(h2, 0u);
  EXPECT_EQ(op->open_ref, 1u);
  EXPECT_EQ(op->que_addr->msgque_opens, 1u);
  EXPECT_EQ(t->throp[op->hindex].open_ref, 1u);

  // The other way round: a queue first opened in shared mode refuses a
  // private open of the key.
  int32_t skey = 0;
  msgq_name name;
  ASSERT_EQ(msgq_create(t, 4096, 8, &skey, &name, 0, 0600, 0), msgqerrNONE);
  uint32_t hs = 0;
  ASSERT_EQ(msgq_open(t, uint32_t(skey), nullptr, &hs, msgq_create_flag_SHARED, 0, MSGQ_ACC_RDWR), msgqerrNONE);
  EXPECT_EQ(op_of(t, hs)->que_addr->msgq_state, msgqstSHARED);
  proc.p->daemon_port = 0;
  h2 = 7;
  EXPECT_EQ(msgq_open(t, uint32_t(skey), nullptr, &h2, 0, 0, MSGQ_ACC_RDWR), msgqerrINVMODE);
  EXPECT_EQ(h2, 0u);
  EXPECT_EQ(op_of(t, hs)->open_ref, 1u);
}

TEST(PathAccess, CheckAccessTable) {
  msgq_test::FakeProcess fp;
  msgq_tctx *t = fp.thread(1);
  msgq_test::FakeQueue fq;
  msgque *q = fq.q;
  struct {
    uint32_t mode, euid, egid, access;
    msgqerr expected;
  } cases[] = {
      {0600, 100, 50, MSGQ_ACC_READ, msgqerrNONE},   {0600, 100, 50, MSGQ_ACC_RDWR, msgqerrNONE},
      {0600, 200, 60, MSGQ_ACC_READ, msgqerrACCVIO}, {0600, 200, 60, MSGQ_ACC_RDWR, msgqerrACCVIO},
      {0400, 100, 50, MSGQ_ACC_READ, msgqerrNONE},   {0400, 100, 50, MSGQ_ACC_RDWR, msgqerrACCVIO},
      {0640, 200, 50, MSGQ_ACC_READ, msgqerrNONE},   {0640, 200, 50, MSGQ_ACC_RDWR, msgqerrACCVIO},
      {0620, 200, 50, MSGQ_ACC_RDWR, msgqerrACCVIO}, {0620, 200, 50, MSGQ_ACC_READ, msgqerrACCVIO},
      {0620, 100, 50, MSGQ_ACC_RDWR, msgqerrNONE},   {0660, 200, 50, MSGQ_ACC_RDWR, msgqerrNONE},
      {0602, 300, 70, MSGQ_ACC_RDWR, msgqerrACCVIO}, {0200, 100, 50, MSGQ_ACC_RDWR, msgqerrACCVIO},
      {0066, 100, 50, MSGQ_ACC_READ, msgqerrACCVIO}, {0066, 100, 50, MSGQ_ACC_RDWR, msgqerrACCVIO},
      {0606, 300, 70, MSGQ_ACC_READ, msgqerrNONE},   {0777, 100, 50, 1, msgqerrACCVIO},
  };
  for (auto &c : cases) {
    msgq_set_permissions(t, q, c.mode, 100, 50, 1);
    EXPECT_EQ(msgq_check_access(t, q, c.access, c.euid, c.egid), c.expected)
        << std::oct << c.mode << std::dec << " uid " << c.euid << " gid " << c.egid << " access " << c.access;
  }
  EXPECT_EQ(q->msgq_perm.cuid, 100u);
  msgq_set_permissions(t, q, 0600, 7, 8, 0);
  EXPECT_EQ(q->msgq_perm.uid, 7u);
  EXPECT_EQ(q->msgq_perm.cuid, 100u);  // the creator stays
}

TEST_F(ErrorsTest, WriteAndReadResults) {
  uint32_t h = make_queue(t, 4096, 8);
  ASSERT_NE(h, 0u);
  Msg m;
  auto cb = [](msgq_msg *, msgqerr) -> int { return 0; };
  // Handles: never given, index 0, stale generation, beyond the table.
  uint32_t stale = (h & 0xffff0000u) | ((h + 1) & 0xffffu);
  for (uint32_t bad : {0u, 0x1u, stale, 0xfff00001u, h ^ 0x00010000u}) {
    EXPECT_EQ(msgq_write(t, bad, m.set(1, "x"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrINVAL) << bad;
    EXPECT_EQ(msgq_read(t, bad, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrINVAL) << bad;
  }
  EXPECT_EQ(msgq_write(t, h, m.set(0, "x"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrINVAL);
  EXPECT_EQ(msgq_write(t, h, m.set(-5, "x"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrINVAL);
  EXPECT_EQ(msgq_write(t, h, m.set(1, "x"), 0, nullptr, nullptr, 0), msgqerrINVAL);  // asynchronous, no callback
  EXPECT_EQ(msgq_write(t, h, m.set(1, "x"), 0, cb, nullptr, 0), msgqerrINVAL);       // asynchronous to a local queue
  EXPECT_EQ(msgq_write(t, h, nullptr, msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrINVAL);
  EXPECT_EQ(msgq_read(t, h, nullptr, 0, 0, nullptr, 0), msgqerrINVAL);
  EXPECT_EQ(msgq_write(nullptr, h, m.set(1, "x"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrINVAL);
  EXPECT_EQ(msgq_read(nullptr, h, m.rx(), 0, 0, nullptr, 0), msgqerrINVAL);
  EXPECT_EQ(msgq_wait(nullptr, 0, nullptr), msgqerrINVAL);
  EXPECT_EQ(msgq_wait(t, 5, nullptr), msgqerrNONE);

  // A message longer than the queue's whole heap can never be stored.
  Msg big(8192);
  big->type = 1;
  big->mhandle = 0;
  big->length = 8000;
  EXPECT_EQ(msgq_write(t, h, big.get(), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerr2BIG);

  // The depth out value after a write into an empty queue: lseqno - rseqno.
  uint64_t depth = 0;
  EXPECT_EQ(msgq_write(t, h, m.set(1, "x"), msgq_write_flag_SYNC, nullptr, &depth, 0), msgqerrNONE);
  EXPECT_EQ(depth, ~uint64_t(0));
  EXPECT_TRUE(msgq_list_empty(&t->aoplist));
}

TEST_F(ErrorsTest, MemoryHandleMustCoverTheMessage) {
  uint32_t h = make_queue(t, 4096, 8);
  ASSERT_NE(h, 0u);
  Msg m;
  m.set(1, "registered");
  // A registration record as registration would make it, over part of the
  // buffer only.
  msgq_pctx *p = t->pctx;
  auto *reg = static_cast<msgq_memreg *>(calloc(1, sizeof(msgq_memreg)));
  msgq_pvt_lock(t);
  msgq_list *e = msgq_list_pop(&p->hfree);
  msgq_handle_slot *slot = MSGQ_CONTAINER(e, msgq_handle_slot, link);
  slot->obj = reg;
  slot->kind = msgqhMEMREG;
  reg->hindex = slot->index;
  reg->hgen = slot->generation;
  reg->owner = t->id;
  msgq_pvt_unlock(t);
  uint64_t mh = uint64_t(int64_t(int32_t((uint32_t(reg->hindex) << 16) | reg->hgen)));
  reg->addr = reinterpret_cast<uintptr_t>(m.get());
  reg->len = 10;  // shorter than the message
  m->mhandle = mh;
  EXPECT_EQ(msgq_write(t, h, m.get(), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrINVAL);
  reg->addr = reinterpret_cast<uintptr_t>(m.get()) + 4;  // starts inside it
  reg->len = 4096;
  EXPECT_EQ(msgq_write(t, h, m.get(), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrINVAL);
  reg->addr = reinterpret_cast<uintptr_t>(m.get());
  reg->len = m.mem.size();
  EXPECT_EQ(msgq_write(t, h, m.get(), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  // A handle whose generation is stale, and an open handle, name no registration.
  m->mhandle = mh + 1;
  EXPECT_EQ(msgq_write(t, h, m.get(), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrINVAL);
  m->mhandle = h;
  EXPECT_EQ(msgq_write(t, h, m.get(), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrINVAL);
  msgq_pvt_lock(t);
  slot->obj = nullptr;
  slot->kind = msgqhNONE;
  msgq_list_append(&p->hfree, &slot->link);
  msgq_pvt_unlock(t);
  free(reg);
  Msg r;
  EXPECT_EQ(msgq_read(t, h, r.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
  EXPECT_STREQ(r.text(), "registered");
}

TEST_F(ErrorsTest, OpensFromBeforeADaemonRestartAreRefused) {
  uint32_t h = make_queue(t, 4096, 8);
  ASSERT_NE(h, 0u);
  msgq_op *op = op_of(t, h);
  Msg m;
  ASSERT_EQ(msgq_write(t, h, m.set(1, "x"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  // The same open as a shared one whose segment has gone (taken over by a
  // new daemon): writes are refused like reads.
  op->open_shared = 1;
  op->incarnation = 5;
  EXPECT_EQ(msgq_write(t, h, m.set(1, "y"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrFAIL);
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrFAIL);
  op->open_shared = 0;
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
  // An open whose daemon was lost, or that is not usable.
  op->state = msgqopLOST;
  EXPECT_EQ(msgq_write(t, h, m.set(1, "y"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrFAIL);
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrFAIL);
  op->state = msgqopCLOSING;
  EXPECT_EQ(msgq_write(t, h, m.set(1, "y"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrINVAL);
  op->state = msgqopOPEN;
  msgque *q = op->que_addr;
  q->msgq_state = msgqstERROR;
  EXPECT_EQ(msgq_write(t, h, m.set(1, "y"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrQERROR);
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrQERROR);
  q->msgq_state = msgqstDELETE_PENDING;
  EXPECT_EQ(msgq_write(t, h, m.set(1, "y"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrFAIL);
  q->msgq_state = msgqstPRIVATE;
}

TEST_F(ErrorsTest, AsynchronousCompletionGivesBackItsOpenReference) {
  uint32_t h = make_queue(t, 4096, 8);
  ASSERT_NE(h, 0u);
  msgq_op *op = op_of(t, h);
  static msgqerr seen_status;
  static msgq_msg *seen_msg;
  seen_status = msgqerrFAIL;
  seen_msg = nullptr;
  auto cb = [](msgq_msg *m, msgqerr s) -> int {
    seen_msg = m;
    seen_status = s;
    return 0;
  };
  Msg m;
  // A completed asynchronous write as the completion path hands it in.
  auto *aop = static_cast<msgq_aop *>(calloc(1, sizeof(msgq_aop)));
  aop->flags = msgqaopALLOC | msgqaopASYNC | msgqaopCALLBACK;
  aop->op = op;
  aop->queue = op->que_addr;
  aop->msg = m.get();
  aop->callback = cb;
  aop->hindex = op->hindex;
  aop->status = msgqerrNONE;
  msgq_list_append(&t->aoplist, &aop->link);
  MSGQ_THROP(t, op).rdma_ops_pending++;
  uint64_t refs = op->refs;
  msgq_getref_op(t, op);  // what the write took
  EXPECT_EQ(msgq_write_cb(t, aop), 0);
  EXPECT_EQ(seen_msg, m.get());
  EXPECT_EQ(seen_status, msgqerrNONE);
  EXPECT_EQ(op->refs, refs);
  EXPECT_EQ(MSGQ_THROP(t, op).rdma_ops_pending, 0u);
  EXPECT_TRUE(msgq_list_empty(&t->aoplist));
}
