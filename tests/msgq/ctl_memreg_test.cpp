// Queue control and memory registration: the status record against known
// queue contents (a root alone and with instance queues), who may set a
// queue's mode, the handles msgq_ctl refuses, and registrations of client
// memory with writes in flight, other threads and thread end.
#include "served_fixture.h"

#include <unistd.h>

using path_test::Msg;

namespace {

struct Ctl : served_test::TwoThreads {
  void SetUp() override {
    TwoThreads::SetUp();
    if (t) trace(t);
  }
  msgqerr put(msgq_tctx *x, uint32_t h, int64_t type, uint32_t bytes) {
    Msg m(bytes);
    m->type = type;
    m->length = bytes;
    return msgq_write(x, h, m.get(), msgq_write_flag_SYNC, nullptr, nullptr, 1000);
  }
  msgqerr take(msgq_tctx *x, uint32_t h) {
    Msg m(4096);
    return msgq_read(x, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0);
  }
};

}  // namespace

TEST_F(Ctl, StatReportsTheQueueAsItIs) {
  int32_t key = 0;
  const uint32_t h = path_test::make_queue(t, 4096, 8, &key, 0640);
  ASSERT_NE(h, 0u);
  msgque *q = path_test::op_of(t, h)->que_addr;
  ASSERT_EQ(put(t, h, 1, 100), msgqerrNONE);
  ASSERT_EQ(put(t, h, 2, 200), msgqerrNONE);
  ASSERT_EQ(put(t, h, 3, 300), msgqerrNONE);

  msgq_stat st;
  std::memset(&st, 0xa5, sizeof st);
  ASSERT_EQ(msgq_ctl(t, h, MSGQ_CTL_STAT, &st, 0), msgqerrNONE);
  EXPECT_EQ(st.msgsize, 4096u);
  EXPECT_EQ(st.entries, 8u);
  EXPECT_EQ(st.msgsize2, 4096u);
  EXPECT_EQ(st.entries2, 8u);
  EXPECT_EQ(st.nqueues, 1u);
  EXPECT_EQ(st.qbytes, q->msgq_msize);
  EXPECT_EQ(st.active[0], 3u);
  // A slot holds the stored message: its 20-byte header and its data.
  const uint64_t hdr = MSGQ_MSG_HDR_BYTES;
  EXPECT_EQ(st.active_bytes[0], 600u + 3 * hdr);
  EXPECT_EQ(st.lspid[0], uint32_t(getpid()));
  EXPECT_EQ(st.lsip[0], q->msgq_instance.ip);
  EXPECT_EQ(0, std::memcmp(st.server_addr, t->port_addr, MSGQ_ADDR_BYTES));
  EXPECT_EQ(st.key.key, uint32_t(key));
  EXPECT_EQ(st.key.local, 0u);
  EXPECT_EQ(st.sysv_key, uint32_t(key));
  EXPECT_EQ(st.uid, uint32_t(geteuid()));
  EXPECT_EQ(st.gid, uint32_t(getegid()));
  EXPECT_EQ(st.cuid, uint32_t(geteuid()));
  EXPECT_EQ(st.cgid, uint32_t(getegid()));
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_EQ(st.perm_reserved, 0u);
  EXPECT_EQ(st.lrpid, 0u);  // nobody read yet
  // What is not written stays as the caller left it.
  for (unsigned char c : st.reserved1) EXPECT_EQ(c, 0xa5);
  EXPECT_EQ(st.active[1], 0xa5a5a5a5a5a5a5a5u);

  // One read later: two left, the reader known.
  ASSERT_EQ(take(t, h), msgqerrNONE);
  ASSERT_EQ(msgq_ctl(t, h, MSGQ_CTL_STAT, &st, 0), msgqerrNONE);
  EXPECT_EQ(st.active[0], 2u);
  EXPECT_EQ(st.active_bytes[0], 500u + 2 * hdr);
  EXPECT_EQ(st.lrpid, uint32_t(getpid()));
  // Another thread's open of the same queue sees the same.
  uint32_t h2 = 0;
  ASSERT_EQ(msgq_open(t2, uint32_t(key), nullptr, &h2, 0, 0, MSGQ_ACC_READ), msgqerrNONE);
  msgq_stat st2{};
  ASSERT_EQ(msgq_ctl(t2, h2, MSGQ_CTL_STAT, &st2, 0), msgqerrNONE);
  EXPECT_EQ(st2.active[0], 2u);
  EXPECT_EQ(st2.active_bytes[0], 500u + 2 * hdr);
}

TEST_F(Ctl, RefusedRequests) {
  const uint32_t h = path_test::make_queue(t, 4096, 8);
  ASSERT_NE(h, 0u);
  msgq_stat st{};
  struct {
    const char *what;
    uint32_t handle, command;
    msgq_stat *rec;
    msgqerr want;
  } cases[] = {
      {"unknown command 0", h, 0, &st, msgqerrINVAL},
      {"unknown command 4", h, 4, &st, msgqerrINVAL},
      {"no record", h, MSGQ_CTL_STAT, nullptr, msgqerrINVAL},
      {"handle index 0", 1, MSGQ_CTL_STAT, &st, msgqerrINVAL},
      {"stale generation", h + 1, MSGQ_CTL_STAT, &st, msgqerrINVAL},
      {"beyond the table", 0xfff00001u, MSGQ_CTL_SET, &st, msgqerrINVAL},
      // Enumeration goes through the daemon; this process has none.
      {"enumeration", 0, MSGQ_CTL_ENUM, &st, msgqerrFAIL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(msgq_ctl(t, c.handle, c.command, c.rec, 0), c.want);
  }
  EXPECT_TRUE(sink.contains("ctl \n"));
  EXPECT_TRUE(sink.contains("enumeration without a daemon port\n"));
  EXPECT_EQ(msgq_ctl(nullptr, h, MSGQ_CTL_STAT, &st, 0), msgqerrINVAL);
}

TEST_F(Ctl, SetModeNeedsTheOwnerOrCreatorAndASingleOpen) {
  const uint32_t me = uint32_t(geteuid()), mygid = uint32_t(getegid());
  const uint32_t other = me + 4242;
  // Owner and creator as the queue's permission block has them; write
  // access for everyone, so that write access alone never decides.
  struct {
    const char *what;
    uint32_t uid, cuid;
    msgqerr want;
  } cases[] = {
      {"owner and creator", me, me, msgqerrNONE},
      {"owner only", me, other, msgqerrNONE},
      {"creator only", other, me, msgqerrNONE},
      {"neither, with write access", other, other, msgqerrACCVIO},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t h = path_test::make_queue(t, 4096, 8, nullptr, 0666);
    ASSERT_NE(h, 0u);
    msgque *q = path_test::op_of(t, h)->que_addr;
    q->msgq_perm.uid = c.uid;
    q->msgq_perm.cuid = c.cuid;
    q->msgq_perm.gid = mygid + 1;
    msgq_stat st{};
    st.mode = 0600;
    EXPECT_EQ(msgq_ctl(t, h, MSGQ_CTL_SET, &st, 0), c.want);
    if (c.want == msgqerrNONE) {
      // The setter owns it now; the creator stays.
      EXPECT_EQ(q->msgq_perm.mode, 0600u);
      EXPECT_EQ(q->msgq_perm.uid, me);
      EXPECT_EQ(q->msgq_perm.gid, mygid);
      EXPECT_EQ(q->msgq_perm.cuid, c.cuid);
    } else {
      EXPECT_EQ(q->msgq_perm.mode, 0666u);
      EXPECT_EQ(q->msgq_perm.uid, c.uid);
      EXPECT_EQ(q->msgq_perm.gid, mygid + 1);
    }
    EXPECT_EQ(msgq_close(t, h, msgq_close_flag_ALL, 0), msgqerrNONE);
  }

  // A second open (another access: a record of its own) refuses it; once it
  // is closed, the mode can be set again.
  int32_t key = 0;
  const uint32_t h = path_test::make_queue(t, 4096, 8, &key);
  uint32_t rd = 0;
  ASSERT_EQ(msgq_open(t2, uint32_t(key), nullptr, &rd, 0, 0, MSGQ_ACC_READ), msgqerrNONE);
  msgq_stat st{};
  st.mode = 0644;
  sink.clear();
  EXPECT_EQ(msgq_ctl(t, h, MSGQ_CTL_SET, &st, 0), msgqerrINVAL);
  EXPECT_TRUE(sink.contains("ctl ipc set opens 2\n"));
  ASSERT_EQ(msgq_close(t2, rd, 0, 0), msgqerrNONE);
  EXPECT_EQ(msgq_ctl(t, h, MSGQ_CTL_SET, &st, 0), msgqerrNONE);
  ASSERT_EQ(msgq_ctl(t, h, MSGQ_CTL_STAT, &st, 0), msgqerrNONE);
  EXPECT_EQ(st.mode, 0644u);
  // The new mode decides the next open.
  st.mode = 0400;
  ASSERT_EQ(msgq_ctl(t, h, MSGQ_CTL_SET, &st, 0), msgqerrNONE);
  uint32_t rw = 0;
  EXPECT_EQ(msgq_open(t2, uint32_t(key), nullptr, &rw, 0, 0, MSGQ_ACC_RDWR), msgqerrACCVIO);
}

// ---------------------------------------------------------------------------
// A root with the instance queues of two other processes' openers.

namespace {

struct CtlInstances : proto_test::Proto {
  msgque *inst(uint32_t pid, uint32_t msgs, uint32_t bytes) {
    msgq_pvt_lock(s);
    msgque *qi = msgq_create_instance_q(s, root, msgq_qinst{s->ip, pid}, 1);
    msgq_pvt_unlock(s);
    EXPECT_NE(qi, nullptr);
    if (!qi) return nullptr;
    msgq_ring *ring = msgq_ring_of(qi);
    for (uint32_t i = 0; i < msgs; i++) {
      msgqe *e = msgq_slot(ring, i);
      e->msgqe_size = bytes;
      e->msgqe_active = 1;
      e->msgqe_pid = pid;
      e->msgqe_seqno = i + 1;
    }
    return qi;
  }
};

}  // namespace

TEST_F(CtlInstances, StatReportsTheRootThenItsInstanceQueuesInTableOrder) {
  msgque *a = inst(1111, 2, 50), *b = inst(2222, 3, 70);
  ASSERT_TRUE(a && b);
  msgq_stat st{};
  ASSERT_EQ(msgq_ctl(s, h, MSGQ_CTL_STAT, &st, 0), msgqerrNONE);
  EXPECT_EQ(st.nqueues, 3u);
  EXPECT_EQ(st.qbytes, 3 * root->msgq_msize);
  const uint64_t active[] = {0, 2, 3}, bytes[] = {0, 100, 210};
  const uint32_t writers[] = {0, 1111, 2222};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(st.active[i], active[i]);
    EXPECT_EQ(st.active_bytes[i], bytes[i]);
    EXPECT_EQ(st.lspid[i], writers[i]);
  }
  EXPECT_EQ(st.lsip[1], s->ip);
  EXPECT_EQ(st.lsip[2], s->ip);
  EXPECT_EQ(st.active[3], 0u);
}

// ---------------------------------------------------------------------------
// Memory registration, on a queue of another thread opened by its name.

namespace {

struct MemReg : served_test::Served {
  size_t registrations() { return count(&proc.p->memlist); }
  // An asynchronous write of a message lying in registered memory.
  static int done_cb(msgq_msg *, msgqerr st) {
    last_status = st;
    completions++;
    return 0;
  }
  static inline std::atomic<int> completions{0};
  static inline std::atomic<int> last_status{-1};
  // A message of type 1 with the text (and its NUL) at `at`, naming the
  // memory handle.
  static msgq_msg *place(unsigned char *at, uint64_t mh, const char *text) {
    auto *m = reinterpret_cast<msgq_msg *>(at);
    m->type = 1;
    m->mhandle = mh;
    m->length = uint32_t(std::strlen(text) + 1);
    std::memcpy(m->data, text, m->length);
    return m;
  }
};

}  // namespace

TEST_F(MemReg, RegisterUseAndUnregister) {
  const uint32_t h = open_by_name();
  ASSERT_NE(h, 0u);
  alignas(64) static unsigned char mem[8192];
  uint64_t mh = 0;

  // Refused: an unknown handle, a queue of this process, no handle argument.
  EXPECT_EQ(msgq_register_memory(w, h + 1, mem, sizeof mem, &mh, nullptr), msgqerrNOENT);
  EXPECT_EQ(mh, 0u);
  EXPECT_EQ(msgq_register_memory(r, rh, mem, sizeof mem, &mh, nullptr), msgqerrINVAL);
  EXPECT_EQ(msgq_register_memory(w, h, mem, sizeof mem, nullptr, nullptr), msgqerrINVAL);
  EXPECT_EQ(registrations(), 0u);

  stub_instr_knob_set("test.count", 1);
  ASSERT_EQ(msgq_register_memory(w, h, mem, sizeof mem, &mh, nullptr), msgqerrNONE);
  EXPECT_NE(mh, 0u);
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(stub_instr_calls("trelk.reg"), 1u);
  // The handle of an open is no registration, and a registration's is no
  // open.
  EXPECT_EQ(msgq_unregister_memory(w, 0, h, 0), msgqerrNOENT);
  msgq_stat st{};
  EXPECT_EQ(msgq_ctl(w, uint32_t(mh), MSGQ_CTL_STAT, &st, 0), msgqerrINVAL);

  // A message inside is written without a copy; one reaching past the end,
  // or named with the open's handle, is refused.
  msgq_msg *m = place(mem + 64, mh, "registered");
  EXPECT_EQ(msgq_write(w, h, m, msgq_write_flag_SYNC, nullptr, nullptr, 5000), msgqerrNONE);
  EXPECT_EQ(get(true), "registered");
  msgq_msg *tail = place(mem + sizeof mem - 64, mh, "past the end");
  tail->length = 100;
  EXPECT_EQ(msgq_write(w, h, tail, msgq_write_flag_SYNC, nullptr, nullptr, 5000), msgqerrINVAL);
  m->mhandle = h;
  EXPECT_EQ(msgq_write(w, h, m, msgq_write_flag_SYNC, nullptr, nullptr, 5000), msgqerrINVAL);
  m->mhandle = mh;

  // Only its owner gives it back; then its handle is stale everywhere.
  EXPECT_EQ(msgq_unregister_memory(r, 0, mh, 0), msgqerrINVAL);
  EXPECT_EQ(msgq_unregister_memory(w, 0, mh, 0), msgqerrNONE);
  EXPECT_EQ(stub_instr_calls("trelk.dereg"), 1u);
  EXPECT_EQ(registrations(), 0u);
  EXPECT_EQ(msgq_unregister_memory(w, 0, mh, 0), msgqerrNOENT);
  EXPECT_EQ(msgq_write(w, h, m, msgq_write_flag_SYNC, nullptr, nullptr, 5000), msgqerrINVAL);
  // The slot's next registration has another generation.
  uint64_t mh2 = 0;
  ASSERT_EQ(msgq_register_memory(w, h, mem, sizeof mem, &mh2, nullptr), msgqerrNONE);
  EXPECT_NE(mh2, mh);
  EXPECT_EQ(msgq_unregister_memory(w, 0, mh, 0), msgqerrNOENT);
  EXPECT_EQ(msgq_unregister_memory(w, 0, mh2, 0), msgqerrNONE);
}

TEST_F(MemReg, AWriteInFlightKeepsItsRegistration) {
  const uint32_t h = open_by_name();
  ASSERT_NE(h, 0u);
  alignas(64) static unsigned char mem[4096];
  uint64_t mh = 0;
  ASSERT_EQ(msgq_register_memory(w, h, mem, sizeof mem, &mh, nullptr), msgqerrNONE);
  msgq_msg *m = place(mem, mh, "async");
  completions = 0;
  ASSERT_EQ(msgq_write(w, h, m, 0, &MemReg::done_cb, nullptr, 5000), msgqerrINPROG);
  // Until its completion has come, the memory is still being sent from.
  // (the completion comes with one of w's later passes).
  ASSERT_EQ(completions.load(), 0);
  EXPECT_EQ(msgq_unregister_memory(w, 0, mh, 0), msgqerrBUSY);
  EXPECT_TRUE(until([&] { return completions.load() == 1; }));
  EXPECT_EQ(last_status.load(), msgqerrNONE);
  EXPECT_EQ(msgq_unregister_memory(w, 0, mh, 0), msgqerrNONE);
  EXPECT_EQ(get(true), "async");
}

TEST_F(MemReg, ThreadEndReleasesWhatTheThreadRegistered) {
  const uint32_t h = open_by_name();
  ASSERT_NE(h, 0u);
  msgq_tctx *w2 = proc.thread();
  ASSERT_TRUE(w2 && !proc.is_bare(w2));
  uint32_t h2 = 0;
  ASSERT_EQ(msgq_open(w2, 0, &name, &h2, 0, 5000, MSGQ_ACC_RDWR), msgqerrNONE);
  alignas(64) static unsigned char mem[4096];
  uint64_t mine = 0, theirs = 0;
  ASSERT_EQ(msgq_register_memory(w, h, mem, sizeof mem, &mine, nullptr), msgqerrNONE);
  ASSERT_EQ(msgq_register_memory(w2, h2, mem, sizeof mem, &theirs, nullptr), msgqerrNONE);
  stub_instr_knob_set("test.count", 1);
  proc.finish(w2);
  // w2's registration went with it, w's stays.
  EXPECT_EQ(registrations(), 1u);
  EXPECT_GE(stub_instr_calls("trelk.dereg"), 1u);
  msgq_msg *m = place(mem, theirs, "mine");
  EXPECT_EQ(msgq_write(w, h, m, msgq_write_flag_SYNC, nullptr, nullptr, 5000), msgqerrINVAL);
  m->mhandle = mine;
  EXPECT_EQ(msgq_write(w, h, m, msgq_write_flag_SYNC, nullptr, nullptr, 5000), msgqerrNONE);
  EXPECT_EQ(get(true), "mine");
  EXPECT_EQ(msgq_unregister_memory(w, 0, mine, 0), msgqerrNONE);
  EXPECT_EQ(registrations(), 0u);
}

TEST_F(MemReg, RegisterWriteUnregisterCyclesLeaveNothingBehind) {
  const uint32_t h = open_by_name();
  ASSERT_NE(h, 0u);
  alignas(64) static unsigned char mem[4096];
  stub_instr_knob_set("test.count", 1);
  int64_t blocks = 0;
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    uint64_t mh = 0;
    ASSERT_EQ(msgq_register_memory(w, h, mem, sizeof mem, &mh, nullptr), msgqerrNONE);
    msgq_msg *m = place(mem, mh, "cycle");
    ASSERT_EQ(msgq_write(w, h, m, msgq_write_flag_SYNC, nullptr, nullptr, 5000), msgqerrNONE);
    EXPECT_EQ(get(true), "cycle");
    ASSERT_EQ(msgq_unregister_memory(w, 0, mh, 0), msgqerrNONE);
    EXPECT_EQ(registrations(), 0u);
    // The reader's releases of the writer's slots complete with its passes.
    for (int n = 0; n < 100 && !msgq_list_empty(&r->aoplist); n++) msgq_wait(r, 1, nullptr);
    if (i == 2) blocks = proc.live_blocks.load();
    if (i > 2) {
      EXPECT_EQ(proc.live_blocks.load(), blocks);
    }
  }
  // Every registration the cycles made was given back.
  EXPECT_EQ(stub_instr_calls("trelk.reg"), stub_instr_calls("trelk.dereg"));
}
