// The RDMA path inside one process: a serving thread of its own serves a
// private queue, another thread opens it by name and writes through its
// shadow, so the exchange, the one-sided writes and the registrations are
// the real ones. Also: the submission of queued work, and what failures of
// the transport leave behind.
#include "proto_fixture.h"
#include "stub_instrument.h"

#include <atomic>
#include <thread>

using namespace proto_test;

namespace {

struct Served : ::testing::Test {
  path_test::Process proc;
  msgq_tctx *s = nullptr;  // serving thread (its own OS thread)
  msgq_tctx *w = nullptr;  // the writer, opens by name
  msgq_tctx *r = nullptr;  // a reader of the queue in this thread
  std::thread server;
  std::atomic<int> state{0};  // 1 ready, 2 stop, -1 failed
  msgq_name name{};
  int32_t key = 0;
  msgque *root = nullptr;
  uint32_t rh = 0;

  void SetUp() override {
    ASSERT_NE(proc.p, nullptr);
    server = std::thread([this] {
      s = proc.thread();
      if (!s || proc.is_bare(s) ||
          msgq_create(s, 4096, 4, &key, &name, msgq_create_flag_MULTI, 0600, 0) != msgqerrNONE) {
        state = -1;
        return;
      }
      state = 1;
      while (state.load() == 1) msgq_wait(s, 2, nullptr);
    });
    while (state.load() == 0) std::this_thread::yield();
    ASSERT_EQ(state.load(), 1);
    w = proc.thread();
    r = proc.thread();
    ASSERT_TRUE(w && r);
    if (proc.is_bare(w) || proc.is_bare(r)) GTEST_SKIP() << "no transport port for a thread";
    ASSERT_EQ(msgq_open(r, uint32_t(key), nullptr, &rh, 0, 0, MSGQ_ACC_READ), msgqerrNONE);
    root = path_test::op_of(r, rh)->que_addr;
  }
  void TearDown() override {
    stop_server();
    stub_instr_reset();
  }
  void stop_server() {
    if (server.joinable()) {
      if (state.load() == 1) state = 2;
      server.join();
    }
  }
  uint32_t open_by_name(uint32_t timeout = 5000) {
    uint32_t h = 0;
    EXPECT_EQ(msgq_open(w, 0, &name, &h, 0, timeout, MSGQ_ACC_RDWR), msgqerrNONE);
    return h;
  }
  msgqerr put(uint32_t h, int64_t type, const char *text, uint32_t flags = 0, uint32_t timeout = 5000) {
    path_test::Msg m;
    return msgq_write(w, h, m.set(type, text), msgq_write_flag_SYNC | flags, nullptr, nullptr, timeout);
  }
  // A message of the queue. An instance queue is read once the serving
  // thread has its opener's release, so a read that may come before that
  // waits (up to 5 s).
  std::string get(bool wait = false) {
    path_test::Msg m;
    msgqerr rc = msgq_read(r, rh, m.rx(), 0, wait ? 0 : msgq_read_flag_NOWAIT, nullptr, wait ? 5000 : 0);
    return rc == msgqerrNONE ? std::string(m.text()) : "rc=" + std::to_string(rc);
  }
  // Messages between this thread's ports: the first send of each new
  // connection waits for the receiver's verdict, which its pass gives (the
  // serving thread makes its passes itself).
  void connect(msgq_tctx *from, msgq_tctx *to) {
    msgq_workentry *we = msgq_new_ctlmsg(from, msgqmsgNOOP, to->port_addr);
    msgq_post_work(from, we);
    for (int n = 0; n < 1000 && !msgq_list_empty(&from->outgoing); n++) {
      for (msgq_tctx *x : {to, from}) {
        if (x == s) continue;
        trelk_err e;
        trelk_err_clear(&e);
        lrqs rq{0, 0};
        uint32_t pending = 0, other = 0;
        x->lctx->trelk_wait(&e, &rq, x->lctx, 1, &pending, &other, 0);
      }
      msgq_submit_trelk_work(from);
    }
  }
  msgque *shadow(uint32_t h) { return path_test::op_of(w, h)->que_addr; }
  std::vector<msgque *> instances() {
    std::vector<msgque *> v;
    msgq_pvt_lock(r);
    for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++)
      if (msgque *qi = msgq_inst_q(r, root->msgq_instab[i])) v.push_back(qi);
    msgq_pvt_unlock(r);
    return v;
  }
  size_t count(msgq_list *head) {
    msgq_pvt_lock(r);
    size_t n = 0;
    for (msgq_list *e = head->next; e != head; e = e->next) n++;
    msgq_pvt_unlock(r);
    return n;
  }
  template <class F>
  bool until(F cond) {
    const uint64_t end = timecb() + 5000000u;
    while (timecb() < end)
      if (cond())
        return true;
      else
        msgq_wait(w, 1, nullptr);
    return cond();
  }
};

}  // namespace

TEST_F(Served, RemoteCommitsWritePayloadThenSlotThenTheCount) {
  uint32_t h = open_by_name();
  ASSERT_NE(h, 0u);
  msgque *q = shadow(h);
  ASSERT_EQ(q->msgq_server, 0u);
  ASSERT_EQ(instances().size(), 1u);
  msgque *qi = instances()[0];
  EXPECT_EQ(q->msgq_rmsgq, reinterpret_cast<uint64_t>(qi));
  EXPECT_EQ(q->msgq_rring, reinterpret_cast<uint64_t>(msgq_ring_of(qi)));
  // A new instance queue: the shadow's counters are its counters crossed.
  EXPECT_EQ(msgq_ring_of(q)->lseqno, 0u);
  EXPECT_EQ(msgq_ring_of(q)->rseqno, 0u);
  EXPECT_EQ(q->wseqno, 1u);

  stub_instr_knob_set("test.count", 1);  // counts calls from here on
  for (const char *t : {"one", "two", "three"}) ASSERT_EQ(put(h, 1, t), msgqerrNONE);
  // After the third commit the reader's rseqno reads 3; each commit is three
  // writes (payload, slot, count).
  EXPECT_EQ(msgq_ring_of(qi)->rseqno, 3u);
  EXPECT_EQ(msgq_ring_of(q)->lseqno, 3u);
  EXPECT_EQ(stub_instr_calls("trelk.rdma"), 9u);
  EXPECT_EQ(get(true), "one");
  EXPECT_EQ(get(), "two");
  EXPECT_EQ(get(), "three");
  // The reader's releases and its consumed count reached the shadow.
  EXPECT_TRUE(until([&] { return msgq_ring_of(q)->rseqno == 3u; }));
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(msgq_slot(msgq_ring_of(q), i)->msgqe_active, 0u) << i;

  // A payload write that fails posts no slot: the reader's slot is marked
  // abandoned with the write's number instead, and counted, so that the
  // reader passes over it rather than waiting for it for ever.
  stub_instr_reset();
  stub_instr_knob_set("test.count", 1);
  stub_instr_inject("trelk.rdma", 1, TRELK_ERROR, TRELK_EINJECTED, STUB_INSTR_ONCE);
  EXPECT_EQ(put(h, 1, "lost"), msgqerrFAIL);
  EXPECT_EQ(stub_instr_calls("trelk.rdma"), 3u);  // the failed payload, the abandoned slot, the count
  msgqe *abandoned = msgq_slot(msgq_ring_of(qi), 4 % 4);
  EXPECT_EQ(abandoned->msgqe_tseqno, 4u);
  EXPECT_EQ(abandoned->msgqe_active, 0u);
  EXPECT_EQ(msgq_ring_of(qi)->rseqno, 4u);
  EXPECT_EQ(msgq_ring_of(q)->lseqno, 4u);
  EXPECT_EQ(get(), "rc=7");
  // The open goes on: the failure was the write's, not the peer's.
  EXPECT_EQ(put(h, 2, "after"), msgqerrNONE);
  EXPECT_EQ(get(), "after");
  EXPECT_TRUE(until([&] { return msgq_ring_of(q)->rseqno == 5u; }));  // the abandoned slot came back too
  EXPECT_EQ(msgq_close(w, h, 0, 5000), msgqerrNONE);
}

TEST_F(Served, SubmissionKeepsWhatTheTransportAsksToRetryInOrder) {
  // Three sends to a peer port; the second is asked to retry.
  msgq_tctx *x = proc.thread();
  ASSERT_TRUE(x && !proc.is_bare(x));
  connect(w, x);
  ASSERT_TRUE(msgq_list_empty(&w->outgoing));
  stub_instr_inject("trelk.send", 2, TRELK_RETRY, TRELK_EAGAIN, STUB_INSTR_ONCE);
  std::vector<msgq_workentry *> sent;
  for (uint32_t i = 0; i < 3; i++) {
    msgq_workentry *we = msgq_new_ctlmsg(w, msgqmsgNOOP, x->port_addr);
    msgq_we_msg(we)->qoff_msgq_ctlmsg = i;
    msgq_list_append(&w->outgoing, &we->link_msgq_workentry);
    sent.push_back(we);
  }
  EXPECT_EQ(msgq_submit_trelk_work(w), msgqerrNONE);
  EXPECT_EQ(sent[0]->status_msgq_workentry, msgqweHANDED);
  ASSERT_EQ(count(&w->outgoing), 2u);
  EXPECT_EQ(msgq_list_first(&w->outgoing), &sent[1]->link_msgq_workentry);
  EXPECT_EQ(sent[1]->status_msgq_workentry, msgqweQUEUED);
  EXPECT_EQ(msgq_submit_trelk_work(w), msgqerrNONE);
  EXPECT_TRUE(msgq_list_empty(&w->outgoing));
  // A hand-over that fails drops its entry and leaves the ones behind it.
  for (uint32_t i = 0; i < 2; i++) {
    msgq_workentry *we = msgq_new_ctlmsg(w, msgqmsgNOOP, x->port_addr);
    msgq_list_append(&w->outgoing, &we->link_msgq_workentry);
    sent[i] = we;
  }
  stub_instr_inject("trelk.send", 1, TRELK_ERROR, TRELK_EINJECTED, STUB_INSTR_ONCE);
  EXPECT_EQ(msgq_submit_trelk_work(w), msgqerrFAIL);
  EXPECT_EQ(sent[0]->status_msgq_workentry, msgqweFAILED);
  ASSERT_EQ(count(&w->outgoing), 1u);
  EXPECT_EQ(msgq_list_first(&w->outgoing), &sent[1]->link_msgq_workentry);
  EXPECT_EQ(msgq_submit_trelk_work(w), msgqerrNONE);
  // x takes what it was sent (no-ops), so that no send stays held.
  for (int n = 0; n < 10; n++) msgq_wait(x, 1, nullptr);
}

TEST_F(Served, WaiterRegistrationsArePublishedToThePeerAndWithdrawn) {
  uint32_t h = open_by_name();
  msgque *q = shadow(h);
  msgque *qi = instances().at(0);
  msgq_op *op = path_test::op_of(w, h);
  // The writer registers: its record lands in the instance queue, the
  // freed count and the record come back into its window.
  ASSERT_EQ(msgq_set_writer_pid(w, q, op), msgqerrNONE);
  EXPECT_EQ(w->tctx_wait, msgqwaitWRITER);
  EXPECT_EQ(q->msgq_wpid_set, w->id);
  EXPECT_TRUE(is_pid_set(&qi->msgq_wpid));
  EXPECT_EQ(qi->msgq_wpid.over, w->wpid_version);
  EXPECT_TRUE(msgq_writer_pids_commited(w, op, q));
  // A slot freed after the snapshot: not in place yet, once, with a new
  // snapshot.
  w->rdma_window.wfreed = w->rdma_window.wsnap + 1;
  EXPECT_FALSE(msgq_writer_pids_commited(w, op, q));
  w->rdma_window.wfreed = 0;
  EXPECT_TRUE(msgq_writer_pids_commited(w, op, q));
  // Another thread finds the registration taken: it waits locally.
  msgq_tctx *w2 = proc.thread();
  ASSERT_TRUE(w2 && !proc.is_bare(w2));
  EXPECT_EQ(msgq_set_writer_pid(w2, q, op), msgqerrEXIST);
  EXPECT_EQ(w2->tctx_wait, msgqwaitLOCAL);
  EXPECT_EQ(w->tctx_wait, msgqwaitWRITER);
  w2->tctx_wait = msgqwaitNONE;
  // Withdrawn: the peer's record is all zeros, which counts as not set.
  EXPECT_EQ(msgq_clear_remote_writer_pid(w, q, op), msgqerrNONE);
  EXPECT_FALSE(is_pid_set(&qi->msgq_wpid));
  msgq_clear_wait_state(w, op, 1);
  EXPECT_EQ(q->msgq_wpid_set, 0u);

  // The reader registers on the root: its record lands in every released
  // instance queue's writer's shadow and in the root. (The serving thread
  // takes the opener's release in its own passes: wait for it.)
  ASSERT_TRUE(until([&] { return msgq_aload(qi->msgq_rmsgq) != 0; }));
  msgq_op *rop = path_test::op_of(r, rh);
  ASSERT_EQ(msgq_set_reader_pid(r, root, rop), msgqerrNONE);
  EXPECT_EQ(r->tctx_wait, msgqwaitREADER);
  EXPECT_TRUE(is_pid_set(&q->msgq_rpid));
  EXPECT_TRUE(is_pid_set(&root->msgq_rpid));
  EXPECT_TRUE(msgq_reader_pids_commited(r, rop, root));
  EXPECT_EQ(msgq_clear_remote_reader_pid(r, root, rop), msgqerrNONE);
  EXPECT_FALSE(is_pid_set(&q->msgq_rpid));
  msgq_clear_wait_state(r, rop, 1);
  EXPECT_EQ(msgq_close(w, h, 0, 5000), msgqerrNONE);

  // With no instance queue there is only the root's own record.
  EXPECT_TRUE(until([&] { return instances().empty(); }));
  ASSERT_EQ(msgq_set_reader_pid(r, root, rop), msgqerrNONE);
  EXPECT_TRUE(is_pid_set(&root->msgq_rpid));
  msgq_clear_wait_state(r, rop, 1);
}

TEST_F(Served, OpenAndCloseCyclesLeaveNoRecordOrRegistrationBehind) {
  const size_t queues = count(&proc.p->qlist), opens = count(&proc.p->oplist);
  for (int i = 0; i < 20; i++) {
    uint32_t h = open_by_name();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(count(&proc.p->qlist), queues + 1);  // the shadow
    ASSERT_EQ(put(h, 1, "x"), msgqerrNONE);
    EXPECT_EQ(get(true), "x");
    ASSERT_EQ(msgq_close(w, h, 0, 5000), msgqerrNONE);
    EXPECT_EQ(msgq_close(w, h, 0, 5000), msgqerrINVAL);  // closed
    EXPECT_EQ(count(&proc.p->qlist), queues);
    // The serving thread took out the instance queue and its open record.
    EXPECT_TRUE(until([&] { return instances().empty() && count(&proc.p->oplist) == opens; }));
  }
  EXPECT_TRUE(until([&] { return msgq_aload32(proc.p->nretired) == 0; }));
  EXPECT_EQ(root->msgq_ropens, 0u);
}

TEST_F(Served, AReleaseThatCannotBeSentGivesTheQueueBack) {
  // The opener's sends from its port: the request, then the release, which
  // fails.
  connect(w, s);
  char pattern[96];
  snprintf(pattern, sizeof pattern, "trelk.send|port=%p", w->port);
  stub_instr_inject(pattern, 2, TRELK_ERROR, TRELK_EINJECTED, STUB_INSTR_ONCE);
  uint32_t h = 0;
  EXPECT_EQ(msgq_open(w, 0, &name, &h, 0, 5000, MSGQ_ACC_RDWR), msgqerrFAIL);
  // The close request that gives it back reaches the serving thread.
  EXPECT_TRUE(until([&] { return instances().empty(); }));
  EXPECT_EQ(root->msgq_ropens, 0u);
  size_t server_side = 0;
  msgq_pvt_lock(r);
  for (msgq_list *e = proc.p->oplist.next; e != &proc.p->oplist; e = e->next)
    if (MSGQ_CONTAINER(e, msgq_op, link)->server_side) server_side++;
  msgq_pvt_unlock(r);
  EXPECT_EQ(server_side, 0u);
  // And the next open works.
  h = open_by_name();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(msgq_close(w, h, 0, 5000), msgqerrNONE);
}

TEST_F(Served, AServerThatEndsLeavesItsOpenersFailingNotWaiting) {
  uint32_t h = open_by_name();
  ASSERT_EQ(put(h, 1, "before"), msgqerrNONE);
  EXPECT_EQ(get(true), "before");
  // The serving thread ends: its queues' registrations go with its
  // transport context, the writer's next write finds the queue unreachable.
  stop_server();
  proc.end(s);
  EXPECT_NE(put(h, 1, "after", 0, 2000), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(path_test::op_of(w, h)->state), msgqopLOST);
  EXPECT_EQ(put(h, 1, "again", 0, 2000), msgqerrFAIL);
  // Its close needs nobody to answer.
  EXPECT_EQ(msgq_close(w, h, 0, 2000), msgqerrNONE);
}

TEST_F(Served, AThreadOpensItsOwnQueueByName) {
  // The request goes to the thread's own port and is answered inside the
  // open's own wait.
  int32_t k = 0;
  msgq_name own{};
  ASSERT_EQ(msgq_create(w, 4096, 4, &k, &own, msgq_create_flag_MULTI, 0600, 0), msgqerrNONE);
  uint32_t lh = 0, nh = 0;
  ASSERT_EQ(msgq_open(w, uint32_t(k), nullptr, &lh, 0, 0, MSGQ_ACC_READ), msgqerrNONE);
  ASSERT_EQ(msgq_open(w, 0, &own, &nh, 0, 5000, MSGQ_ACC_RDWR), msgqerrNONE);
  EXPECT_NE(lh, nh);
  path_test::Msg m;
  ASSERT_EQ(msgq_write(w, nh, m.set(3, "self"), msgq_write_flag_SYNC, nullptr, nullptr, 5000), msgqerrNONE);
  ASSERT_EQ(msgq_read(w, lh, m.rx(), 0, 0, nullptr, 5000), msgqerrNONE);
  EXPECT_STREQ(m.text(), "self");
  EXPECT_EQ(msgq_close(w, nh, 0, 5000), msgqerrNONE);
  EXPECT_EQ(msgq_close(w, lh, 0, 5000), msgqerrNONE);
}
