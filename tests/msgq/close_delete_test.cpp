// Close and delete inside one process: of a queue of the process by its
// key (the own-queue road) and of another thread's queue by its name
// (through the writer's shadow): the results of each call in every state
// the roads have, what a close that cannot reach its server and a delete
// that finds messages leave behind, and records registered by one thread
// that another thread closes or deletes.
#include "served_fixture.h"

using path_test::Msg;

namespace {

// Queues of one process opened by key: two threads of the process.
struct OwnQueue : served_test::TwoThreads {
  // A new queue of t (not opened).
  int32_t create(uint32_t mode = 0600) {
    int32_t key = 0;
    msgq_name name;
    EXPECT_EQ(msgq_create(t, 4096, 8, &key, &name, 0, mode, 0), msgqerrNONE);
    return key;
  }
  uint32_t open(msgq_tctx *x, int32_t key, uint32_t access = MSGQ_ACC_RDWR) {
    uint32_t h = 0;
    EXPECT_EQ(msgq_open(x, uint32_t(key), nullptr, &h, 0, 0, access), msgqerrNONE);
    return h;
  }
  // The queue of that key the process serves, or null.
  msgque *find(int32_t key) {
    msgq_pvt_lock(t);
    msgque *q = msgq_lookup_msgq(t, 1, msgq_qinst{0, 0}, msgq_key{0, 1, uint32_t(key), t->ip, 0});
    msgq_pvt_unlock(t);
    return q;
  }
  size_t opens() {
    size_t n = 0;
    msgq_pvt_lock(t);
    for (msgq_list *e = proc.p->oplist.next; e != &proc.p->oplist; e = e->next) n++;
    msgq_pvt_unlock(t);
    return n;
  }
  msgqerr put(msgq_tctx *x, uint32_t h, const char *text) {
    Msg m;
    return msgq_write(x, h, m.set(1, text), msgq_write_flag_SYNC, nullptr, nullptr, 1000);
  }
  msgqerr take(msgq_tctx *x, uint32_t h) {
    Msg m;
    return msgq_read(x, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0);
  }
};

}  // namespace

TEST_F(OwnQueue, CloseResultTable) {
  const int32_t key = create();
  const uint32_t h = open(t, key);
  ASSERT_NE(h, 0u);
  msgque *q = find(key);
  ASSERT_NE(q, nullptr);

  // Handles the thread does not hold open: never handed out (index 0, beyond
  // the table, a free slot), another generation of the open's slot, and
  // the open of the other thread.
  struct {
    const char *what;
    msgq_tctx *who;
    uint32_t handle;
  } refused[] = {
      {"index 0", t, 0x00000001u},    {"beyond the table", t, 0xffff0001u}, {"a free slot", t, (1000u << 16) | 1u},
      {"stale generation", t, h + 1}, {"another thread's open", t2, h},
  };
  for (auto &c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(msgq_close(c.who, c.handle, 0, 0), msgqerrINVAL);
    EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstPRIVATE);  // nothing changed
    EXPECT_EQ(q->msgque_opens, 1u);
  }

  // One open of two, then the rest of the thread's opens at once.
  EXPECT_EQ(open(t, key), h);
  EXPECT_EQ(open(t, key), h);
  EXPECT_EQ(msgq_close(t, h, 0, 0), msgqerrNONE);
  EXPECT_EQ(t->throp[h >> 16].open_ref, 2u);
  EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstPRIVATE);
  EXPECT_EQ(msgq_close(t, h, msgq_close_flag_ALL, 0), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstCLOSED);
  EXPECT_EQ(q->msgque_opens, 0u);
  EXPECT_EQ(opens(), 0u);
  EXPECT_EQ(msgq_close(t, h, 0, 0), msgqerrINVAL);  // closed: its handle is stale

  // Two threads hold the same handle: the first close drops only its own.
  const uint32_t h2 = open(t, key);
  EXPECT_EQ(open(t2, key), h2);
  EXPECT_EQ(msgq_close(t, h2, 0, 0), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstPRIVATE);
  EXPECT_EQ(put(t2, h2, "still open"), msgqerrNONE);
  EXPECT_EQ(msgq_close(t, h2, 0, 0), msgqerrINVAL);
  EXPECT_EQ(msgq_close(t2, h2, 0, 0), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstCLOSED);

  // Opens of another access have records of their own: the queue stays open
  // until the last of them closes.
  const uint32_t rd = open(t, key, MSGQ_ACC_READ), rw = open(t, key, MSGQ_ACC_RDWR);
  EXPECT_NE(rd, rw);
  EXPECT_EQ(q->msgque_opens, 2u);
  EXPECT_EQ(msgq_close(t, rd, 0, 0), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstPRIVATE);
  EXPECT_EQ(msgq_close(t, rw, 0, 0), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstCLOSED);
  EXPECT_EQ(opens(), 0u);
}

TEST_F(OwnQueue, DeleteResultTable) {
  trace(t);
  const int32_t key = create();
  // No queue of that key, and no daemon to ask.
  EXPECT_EQ(msgq_delete(t, uint32_t(key) ^ 0x5555u, 0, 0), msgqerrNOENT);

  // Open: refused without force, and nothing changed.
  uint32_t h = open(t, key);
  ASSERT_EQ(put(t, h, "kept"), msgqerrNONE);
  sink.clear();
  EXPECT_EQ(msgq_delete(t, uint32_t(key), 0, 0), msgqerrBUSY);
  EXPECT_TRUE(sink.contains("delete opens 1  \n"));
  msgque *q = find(key);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstPRIVATE);
  EXPECT_EQ(take(t, h), msgqerrNONE);

  // Closed, with messages of its own left: deleted at once.
  ASSERT_EQ(put(t, h, "left"), msgqerrNONE);
  ASSERT_EQ(msgq_close(t, h, 0, 0), msgqerrNONE);
  EXPECT_EQ(msgq_delete(t, uint32_t(key), 0, 0), msgqerrNONE);
  EXPECT_EQ(find(key), nullptr);
  EXPECT_EQ(msgq_open(t, uint32_t(key), nullptr, &h, 0, 0, MSGQ_ACC_RDWR), msgqerrNOENT);
  EXPECT_EQ(msgq_delete(t, uint32_t(key), 0, 0), msgqerrNOENT);

  // Forced while two threads hold it open: marked, its opens find it going,
  // the last close deletes it.
  const int32_t k2 = create();
  const uint32_t h2 = open(t, k2);
  EXPECT_EQ(open(t2, k2), h2);
  ASSERT_EQ(put(t, h2, "dropped"), msgqerrNONE);
  sink.clear();
  EXPECT_EQ(msgq_delete(t, uint32_t(k2), 0, msgq_delete_flag_FORCE), msgqerrNONE);
  EXPECT_TRUE(sink.contains("force delete\n"));
  msgque *q2 = find(k2);
  ASSERT_NE(q2, nullptr);
  EXPECT_EQ(msgq_aload32(q2->msgq_state), msgqstDELETE_PENDING);
  EXPECT_EQ(put(t2, h2, "late"), msgqerrFAIL);
  EXPECT_EQ(take(t2, h2), msgqerrFAIL);
  uint32_t other = 0;
  EXPECT_EQ(msgq_open(t, uint32_t(k2), nullptr, &other, 0, 0, MSGQ_ACC_READ), msgqerrINVAL);
  EXPECT_EQ(msgq_delete(t, uint32_t(k2), 0, msgq_delete_flag_FORCE), msgqerrNONE);  // again: still marked
  EXPECT_EQ(msgq_close(t, h2, 0, 0), msgqerrNONE);
  EXPECT_NE(find(k2), nullptr);  // the other thread's open keeps it
  EXPECT_EQ(msgq_close(t2, h2, 0, 0), msgqerrNONE);
  EXPECT_EQ(find(k2), nullptr);
  EXPECT_EQ(opens(), 0u);
  EXPECT_EQ(msgq_delete(t, uint32_t(k2), 0, 0), msgqerrNOENT);
}

TEST_F(OwnQueue, AnotherThreadDeletesTheQueueAndItsCreatorGivesItsRegistrationBack) {
  if (proc.is_bare(t) || proc.is_bare(t2)) GTEST_SKIP() << "no transport port for a thread";
  const int32_t key = create();
  msgque *q = find(key);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->msgq_mapped, 1u);  // registered by t, its creator
  trace(t2);
  stub_instr_knob_set("test.count", 1);
  EXPECT_EQ(msgq_delete(t2, uint32_t(key), 0, 0), msgqerrNONE);
  EXPECT_EQ(find(key), nullptr);
  // Its registration is t's, which gives it back with its next pass; until
  // then the record is kept, so that nobody reaches freed memory.
  EXPECT_FALSE(sink.contains("Failed to free trelk bid"));
  EXPECT_EQ(stub_instr_calls("trelk.dereg"), 0u);
  EXPECT_EQ(msgq_aload32(proc.p->nretired), 1u);
  msgq_wait(t2, 0, nullptr);
  EXPECT_EQ(msgq_aload32(proc.p->nretired), 1u);
  msgq_wait(t, 0, nullptr);
  EXPECT_EQ(msgq_aload32(proc.p->nretired), 0u);
  EXPECT_EQ(stub_instr_calls("trelk.dereg"), 1u);
  stub_instr_reset();

  // A thread that ended took its registrations with it: what it registered
  // is freed at once by whoever deletes it.
  msgq_tctx *c = proc.thread();
  ASSERT_TRUE(c && !proc.is_bare(c));
  int32_t k2 = 0;
  msgq_name n;
  ASSERT_EQ(msgq_create(c, 4096, 8, &k2, &n, 0, 0600, 0), msgqerrNONE);
  ASSERT_NE(find(k2), nullptr);
  proc.finish(c);
  EXPECT_EQ(find(k2)->msgq_mapped, 0u);
  EXPECT_EQ(msgq_delete(t2, uint32_t(k2), 0, 0), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(proc.p->nretired), 0u);
}

namespace {

// A root whose openers of other processes have closed, their instance
// queues still in its slots (made here as the open exchange makes them).
struct DeleteChains : proto_test::Proto {
  msgque *inst(uint32_t pid, uint32_t msgs) {
    msgq_pvt_lock(s);
    msgque *qi = msgq_create_instance_q(s, root, msgq_qinst{s->ip, pid}, 1);
    msgq_pvt_unlock(s);
    EXPECT_NE(qi, nullptr);
    if (!qi) return nullptr;
    qi->msgque_opens = 0;
    msgq_state_change(s, qi, msgqstCLOSE_PENDING);
    for (uint32_t i = 0; i < msgs; i++) {
      msgqe *e = msgq_slot(msgq_ring_of(qi), i);
      e->msgqe_size = 40;
      e->msgqe_active = 1;
    }
    return qi;
  }
};

}  // namespace

TEST_F(DeleteChains, AChainHoldingMessagesKeepsEveryChainWithoutForce) {
  ASSERT_EQ(msgq_close(s, h, 0, 0), msgqerrNONE);
  ASSERT_EQ(root->msgque_opens, 0u);
  // The first slot's queue is drained, the second's still holds a message.
  msgque *a = inst(1111, 0), *b = inst(2222, 1);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(instances(), (std::vector<msgque *>{a, b}));
  sink.clear();
  EXPECT_EQ(msgq_delete(s, uint32_t(key), 0, 0), msgqerrBUSY);
  EXPECT_TRUE(sink.contains("delete busy\n"));
  // Nothing changed: both chains and the root are there as they were.
  EXPECT_EQ(instances(), (std::vector<msgque *>{a, b}));
  EXPECT_EQ(msgq_aload32(a->msgq_state), msgqstCLOSE_PENDING);
  EXPECT_EQ(msgq_aload32(b->msgq_state), msgqstCLOSE_PENDING);
  EXPECT_EQ(msgq_aload32(root->msgq_state), msgqstCLOSED);
  // Forced: the root goes with both.
  EXPECT_EQ(msgq_delete(s, uint32_t(key), 0, msgq_delete_flag_FORCE), msgqerrNONE);
  msgq_pvt_lock(s);
  EXPECT_EQ(msgq_search_q(s, 1, msgq_qinst{0, 0}, name.key), nullptr);
  msgq_pvt_unlock(s);
  EXPECT_EQ(msgq_aload32(proc.p->nretired), 0u);
}

TEST_F(DeleteChains, AForcedDeleteOfAnOpenRootMarksItsChainsAndTheLastCloseDeletesThem) {
  msgque *a = inst(1111, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(msgq_delete(s, uint32_t(key), 0, msgq_delete_flag_FORCE), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(root->msgq_state), msgqstDELETE_PENDING);
  EXPECT_EQ(msgq_aload32(a->msgq_state), msgqstDELETE_PENDING);
  EXPECT_EQ(a->msgq_mapped, 0u);  // its writer can no longer reach it
  EXPECT_EQ(msgq_close(s, h, 0, 0), msgqerrNONE);
  msgq_pvt_lock(s);
  EXPECT_EQ(msgq_search_q(s, 1, msgq_qinst{0, 0}, name.key), nullptr);
  msgq_pvt_unlock(s);
}

// ---------------------------------------------------------------------------
// Another thread's queue, opened by its name.

namespace {

struct ServedClose : served_test::Served {
  msgq_test::TraceSink wsink;
  size_t listed(msgq_list *head) { return count(head); }
  // Passes of r (w may be gone) until cond holds.
  template <class F>
  bool passes(F cond) {
    return until(cond, r);
  }
  uint32_t server_side_opens() {
    uint32_t n = 0;
    msgq_pvt_lock(r);
    for (msgq_list *e = proc.p->oplist.next; e != &proc.p->oplist; e = e->next)
      if (MSGQ_CONTAINER(e, msgq_op, link)->server_side) n++;
    msgq_pvt_unlock(r);
    return n;
  }
  void trace(msgq_tctx *x) { served_test::trace_into(x, &wsink); }
  void untrace(msgq_tctx *x) { served_test::untrace(x); }
};

}  // namespace

TEST_F(ServedClose, CloseResultTableOfAnOpenByName) {
  uint32_t h = open_by_name();
  ASSERT_NE(h, 0u);
  // Not an open of the closing thread; a memory registration's handle.
  EXPECT_EQ(msgq_close(r, h, 0, 5000), msgqerrINVAL);
  uint64_t mh = 0;
  std::vector<unsigned char> mem(4096);
  ASSERT_EQ(msgq_register_memory(w, h, mem.data(), mem.size(), &mh, nullptr), msgqerrNONE);
  EXPECT_EQ(msgq_close(w, uint32_t(mh), 0, 5000), msgqerrINVAL);
  ASSERT_EQ(msgq_unregister_memory(w, 0, mh, 0), msgqerrNONE);

  // A second thread shares the open; the first close drops only its own
  // open, the second tells the server.
  msgq_tctx *w2 = proc.thread();
  ASSERT_TRUE(w2 && !proc.is_bare(w2));
  uint32_t h2 = 0;
  ASSERT_EQ(msgq_open(w2, 0, &name, &h2, 0, 5000, MSGQ_ACC_RDWR), msgqerrNONE);
  EXPECT_EQ(h2, h);
  msgque *sh = shadow(h);
  EXPECT_EQ(msgq_close(w, h, 0, 5000), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(sh->msgq_state), msgqstPRIVATE);
  EXPECT_EQ(instances().size(), 1u);
  path_test::Msg m;
  EXPECT_EQ(msgq_write(w2, h2, m.set(1, "from w2"), msgq_write_flag_SYNC, nullptr, nullptr, 5000), msgqerrNONE);
  EXPECT_EQ(get(true), "from w2");
  // The last close is w2's; the shadow is w's registration, which w gives
  // back with its next pass.
  trace(w2);
  EXPECT_EQ(msgq_close(w2, h2, 0, 5000), msgqerrNONE);
  untrace(w2);
  EXPECT_FALSE(wsink.contains("Failed to free trelk bid"));
  EXPECT_TRUE(passes([&] { return instances().empty(); }));
  EXPECT_TRUE(until([&] { return msgq_aload32(proc.p->nretired) == 0; }));
  EXPECT_EQ(msgq_close(w2, h2, 0, 5000), msgqerrINVAL);
}

TEST_F(ServedClose, ACloseThatCannotReachTheServerKeepsTheOpen) {
  uint32_t h = open_by_name();
  ASSERT_NE(h, 0u);
  char pattern[96];
  snprintf(pattern, sizeof pattern, "trelk.send|port=%p", w->port);
  stub_instr_inject(pattern, 1, TRELK_ERROR, TRELK_EINJECTED, STUB_INSTR_ONCE);
  EXPECT_EQ(msgq_close(w, h, 0, 5000), msgqerrFAIL);
  // The open is the thread's as before, and the server still counts it.
  msgq_op *op = path_test::op_of(w, h);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(msgq_aload32(op->state), msgqopOPEN);
  EXPECT_EQ(op->open_ref, 1u);
  EXPECT_EQ(w->throp[h >> 16].open_ref, 1u);
  EXPECT_EQ(root->msgq_ropens, 1u);
  EXPECT_EQ(put(h, 1, "still open"), msgqerrNONE);
  EXPECT_EQ(get(true), "still open");
  // Tried again, it closes.
  EXPECT_EQ(msgq_close(w, h, 0, 5000), msgqerrNONE);
  EXPECT_TRUE(until([&] { return instances().empty() && server_side_opens() == 0; }));
  EXPECT_EQ(root->msgq_ropens, 0u);
}

TEST_F(ServedClose, AThreadEndWhoseCloseCannotReachTheServerLeavesNoOpenBehind) {
  const size_t queues = listed(&proc.p->qlist), records = listed(&proc.p->oplist);
  uint32_t h = open_by_name();
  ASSERT_NE(h, 0u);
  ASSERT_EQ(put(h, 1, "before the end"), msgqerrNONE);
  ASSERT_EQ(server_side_opens(), 1u);
  char pattern[96];
  snprintf(pattern, sizeof pattern, "trelk.send|port=%p", w->port);
  int rule = stub_instr_inject(pattern, 1, TRELK_ERROR, TRELK_EINJECTED, STUB_INSTR_FROM_NTH);
  proc.finish(w);
  w = nullptr;
  stub_instr_inject_remove(rule);
  // Nothing of the open stays in the process: no shadow, and (once the
  // serving side has noticed) no record.
  EXPECT_EQ(listed(&proc.p->qlist), queues);
  // The serving side finds the writer gone (its shadow's registration went
  // with it), ends its open, and the message is still read.
  EXPECT_TRUE(passes([&] { return server_side_opens() == 0; }));
  EXPECT_EQ(get(true), "before the end");
  EXPECT_TRUE(passes([&] { return instances().empty(); }));
  EXPECT_EQ(root->msgq_ropens, 0u);
  EXPECT_EQ(listed(&proc.p->oplist), records);
}

TEST_F(ServedClose, ADeleteByAThreadThatDoesNotServeTheQueue) {
  uint32_t h = open_by_name();
  ASSERT_EQ(put(h, 1, "unread"), msgqerrNONE);
  ASSERT_EQ(msgq_close(w, h, 0, 5000), msgqerrNONE);
  ASSERT_TRUE(until([&] { return server_side_opens() == 0; }));
  ASSERT_EQ(instances().size(), 1u);
  EXPECT_EQ(msgq_aload32(instances()[0]->msgq_state), msgqstCLOSE_PENDING);
  // Still open by r: refused.
  EXPECT_EQ(msgq_delete(r, uint32_t(key), 0, 0), msgqerrBUSY);
  ASSERT_EQ(msgq_close(r, rh, 0, 5000), msgqerrNONE);
  // Closed, but the chain still holds the writer's message.
  EXPECT_EQ(msgq_delete(r, uint32_t(key), 0, 0), msgqerrBUSY);
  EXPECT_EQ(instances().size(), 1u);
  // Forced: gone. The records are the serving thread's registrations; it
  // gives them back and frees the records with its passes.
  trace(r);
  EXPECT_EQ(msgq_delete(r, uint32_t(key), 0, msgq_delete_flag_FORCE), msgqerrNONE);
  untrace(r);
  EXPECT_FALSE(wsink.contains("Failed to free trelk bid"));
  msgq_pvt_lock(r);
  EXPECT_EQ(msgq_search_q(r, 1, msgq_qinst{0, 0}, name.key), nullptr);
  msgq_pvt_unlock(r);
  EXPECT_TRUE(until([&] { return msgq_aload32(proc.p->nretired) == 0; }));
  // An open by name finds nothing now.
  uint32_t again = 0;
  EXPECT_EQ(msgq_open(w, 0, &name, &again, 0, 5000, MSGQ_ACC_RDWR), msgqerrNOENT);
}
