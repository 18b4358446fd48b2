// Waiting across processes: a reader of this process registers as the
// waiting reader in the writer's shadow of a peer process and is woken by
// its notification; a writer of the peer registers in its instance queue
// here when the queue is full and is woken when a slot is freed. A queue
// closed with messages left drains and then leaves its root, taken out by
// the thread that serves the root, whichever thread read it.
#include "peer_harness.h"

#include <thread>

using namespace peer_test;

namespace {

struct ProcsWait : Server {
  msgq_test::TraceSink sink;
  msgq_tctx *traced = nullptr;
  // The sink goes before the threads end.
  void TearDown() override {
    if (traced) {
      traced->trc_on = 0;
      traced->trace_cb = nullptr;
    }
    Server::TearDown();
  }
  // A reading thread of this process with its own port, tracing its waiter
  // registrations and notifications.
  msgq_tctx *reader(uint32_t *rh) {
    msgq_tctx *r = proc.thread();
    if (!r || proc.is_bare(r)) return nullptr;
    if (msgq_open(r, uint32_t(key), nullptr, rh, 0, 0, MSGQ_ACC_READ) != msgqerrNONE) return nullptr;
    r->trace_cb = &msgq_test::TraceSink::cb;
    r->cbctx = &sink;
    r->trc_on = 1;
    r->trc_level = 9;
    r->trc_fac = MSGQ_FAC_WAITER;
    traced = r;
    return r;
  }
  // The queue, a reading thread of it and a peer that has it open by name.
  void with_reader(msgq_tctx **r, uint32_t *rh, Peer &w, uint32_t *wh) {
    make(4096, 8);
    *r = reader(rh);
    ASSERT_NE(*r, nullptr);
    ASSERT_NO_FATAL_FAILURE(open_peer(w, wh));
  }
};

}  // namespace

TEST_F(ProcsWait, AWaitingReaderIsWokenByTheRemoteWritersNotification) {
  msgq_tctx *r = nullptr;
  uint32_t rh = 0, wh = 0;
  Peer w;
  ASSERT_NO_FATAL_FAILURE(with_reader(&r, &rh, w, &wh));
  ASSERT_TRUE(serve_until([&] { return !instances().empty() && instances()[0]->msgq_rmsgq != 0; }));

  for (int round = 0; round < 2; round++) {
    sink.clear();
    msgqerr rc = msgqerrFAIL;
    std::string text;
    std::thread rt([&] {
      path_test::Msg m;
      rc = msgq_read(r, rh, m.rx(), 0, 0, nullptr, 20000);
      if (rc == msgqerrNONE) text = m.text();
    });
    // The reader's registration reaches the writer's shadow (by RDMA from
    // the reader's port); then the writer's message wakes it.
    EXPECT_TRUE(serve_until([&] { return w.result("rdreg " + std::to_string(wh)) == 1; }));
    EXPECT_TRUE(sink.contains("set reader pid version"));
    ASSERT_EQ(w.result("write " + std::to_string(wh) + " 1 wake" + std::to_string(round) + " 5000"), msgqerrNONE);
    rt.join();
    EXPECT_EQ(rc, msgqerrNONE);
    EXPECT_EQ(text, "wake" + std::to_string(round));
    EXPECT_TRUE(sink.contains("reader clring pid flag"));  // the notification ended the wait
    // The writer's record of the waiting reader is used up.
    EXPECT_EQ(w.result("rdreg " + std::to_string(wh)), 0u);
  }
  EXPECT_EQ(w.result("close " + std::to_string(wh) + " 5000"), msgqerrNONE);
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
}

TEST_F(ProcsWait, AWriterWaitingForRoomIsWokenWhenASlotIsFreed) {
  make(4096, 2);
  Peer w;
  uint32_t wh = 0;
  ASSERT_NO_FATAL_FAILURE(open_peer(w, &wh));
  ASSERT_EQ(w.result("writen " + std::to_string(wh) + " 2 1 5000"), msgqerrNONE);
  ASSERT_EQ(instances().size(), 1u);
  msgque *qi = instances()[0];
  // A third message finds no room: the writer registers in the instance
  // queue here and waits.
  w.send("write " + std::to_string(wh) + " 2 third 20000");
  EXPECT_TRUE(serve_until([&] { return is_pid_set(&qi->msgq_wpid) != 0; }));
  // The messages are read once the serving thread has taken the opener's
  // release (its passes may not have come to it yet).
  EXPECT_TRUE(serve_until([&] { return msgq_aload32(qi->msgq_state) == msgqstPRIVATE; }));
  EXPECT_FALSE(w.has_line());
  EXPECT_EQ(get(), "1:m0");  // frees a slot: the writer is woken
  EXPECT_TRUE(serve_until([&] { return w.has_line(); }));
  EXPECT_EQ(Peer::words(w.line())[1], "0");
  EXPECT_EQ(is_pid_set(&qi->msgq_wpid), 0);
  EXPECT_EQ(get(), "1:m1");
  EXPECT_EQ(get(), "2:third");
  // With no room and no wait, the write says so at once.
  ASSERT_EQ(w.result("writen " + std::to_string(wh) + " 2 1 5000"), msgqerrNONE);
  EXPECT_EQ(w.result("write " + std::to_string(wh) + " 3 full 5000 nowait"), msgqerrAGAIN);
  EXPECT_EQ(w.result("write " + std::to_string(wh) + " 3 full 200"), msgqerrTIMEDOUT);
  EXPECT_EQ(get(), "1:m0");
  EXPECT_EQ(get(), "1:m1");
  EXPECT_EQ(w.result("close " + std::to_string(wh) + " 5000"), msgqerrNONE);
}

// An opener's open ends once its release is sent; the serving thread takes
// the release in a later pass. What the opener does in between (messages,
// a registration as the waiting writer) lands in its instance queue, which
// readers pass over while it is reserved; once the release is taken it is
// all read and the writer woken.
TEST_F(ProcsWait, WhatAnOpenerDoesBeforeItsReleaseIsTakenIsServedAfterIt) {
  make(4096, 2);
  Peer w;
  ASSERT_TRUE(w.start());
  w.send("open " + hex_of(&name, sizeof name) + " 3 10000");
  // The request is handled; its release, coming after the response, is not.
  ASSERT_TRUE(pass_until([&] { return server_opens() == 1; }, true));
  ASSERT_TRUE(pass_until([&] { return w.has_line(); }, false));
  auto opened = Peer::words(w.line());
  ASSERT_EQ(opened.size(), 3u);
  ASSERT_EQ(opened[1], "0");
  const std::string wh = opened[2];
  msgque *qi = instance_of(w);
  ASSERT_NE(qi, nullptr);
  ASSERT_EQ(msgq_aload32(qi->msgq_state), msgqstPRIVATE_RSV);
  ASSERT_EQ(w.result("writen " + wh + " 2 1 5000"), msgqerrNONE);
  // (The process's first read: no periodic transport pass takes the
  // release here.)
  EXPECT_EQ(get(), "rc=7");
  w.send("write " + wh + " 2 third 20000");
  ASSERT_TRUE(pass_until([&] { return is_pid_set(&qi->msgq_wpid) != 0; }, false));
  EXPECT_EQ(msgq_aload32(qi->msgq_state), msgqstPRIVATE_RSV);
  // The release taken, the messages are read and the writer is woken.
  ASSERT_TRUE(serve_until([&] { return released(w); }));
  EXPECT_EQ(get(), "1:m0");
  EXPECT_TRUE(serve_until([&] { return w.has_line(); }));
  EXPECT_EQ(Peer::words(w.line())[1], "0");
  EXPECT_EQ(get(), "1:m1");
  EXPECT_EQ(get(), "2:third");
  EXPECT_EQ(w.result("close " + wh + " 5000"), msgqerrNONE);
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
}

TEST_F(ProcsWait, ADrainedQueueIsTakenOutByTheServingThreadWhoeverReadsIt) {
  msgq_tctx *r = nullptr;
  uint32_t rh = 0, wh = 0;
  Peer w;
  ASSERT_NO_FATAL_FAILURE(with_reader(&r, &rh, w, &wh));
  ASSERT_EQ(w.result("writen " + std::to_string(wh) + " 2 4 5000"), msgqerrNONE);
  ASSERT_EQ(w.result("close " + std::to_string(wh) + " 5000"), msgqerrNONE);
  ASSERT_TRUE(serve_until([&] { return server_opens() == 0; }));
  ASSERT_EQ(instances().size(), 1u);
  EXPECT_EQ(msgq_aload32(instances()[0]->msgq_state), msgqstCLOSE_PENDING);
  // Another thread drains it; it tells the serving thread, which takes the
  // queue out of the root.
  for (const char *want : {"m0", "m1"}) {
    path_test::Msg m;
    ASSERT_EQ(msgq_read(r, rh, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
    EXPECT_STREQ(m.text(), want);
  }
  EXPECT_EQ(instances().size(), 1u);  // not by the reader itself
  EXPECT_TRUE(serve_until([&] { return instances().empty(); }));
  EXPECT_TRUE(serve_until([&] { return msgq_aload32(proc.p->nretired) == 0; }));
  EXPECT_EQ(root->msgq_ropens, 0u);
}
