// Close and delete between two processes: this process serves a private
// queue, a peer process holds it open by its name. The counts of both sides
// after each step: the serving side's opens, remote opens, open records and
// instance queues; the peer's shadows and open records.
#include "peer_harness.h"

#include <dirent.h>

using namespace peer_test;

namespace {

struct ProcsClose : Server {
  msgque *served() {
    msgq_pvt_lock(t);
    msgque *q = msgq_search_q(t, 1, msgq_qinst{0, 0}, name.key);
    msgq_pvt_unlock(t);
    return q;
  }
  std::string peer_close(Peer &w, uint32_t wh) { return await(w, "close " + std::to_string(wh) + " 5000"); }
  static size_t descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
      while (readdir(d)) n++;
      closedir(d);
    }
    return n;
  }
  size_t listed(msgq_list *head) {
    msgq_pvt_lock(t);
    size_t n = 0;
    for (msgq_list *e = head->next; e != head; e = e->next) n++;
    msgq_pvt_unlock(t);
    return n;
  }
};

}  // namespace

TEST_F(ProcsClose, TheServersCloseWhileAPeerHoldsTheQueueIsBusyUntilThePeerCloses) {
  make(4096, 8);
  Peer w;
  uint32_t wh = 0;
  ASSERT_NO_FATAL_FAILURE(open_peer(w, &wh));
  EXPECT_EQ(root->msgque_opens, 2u);
  EXPECT_EQ(root->msgq_ropens, 1u);

  EXPECT_EQ(msgq_close(t, h, 0, 5000), msgqerrBUSY);
  // The open stays the thread's, the counts as they were.
  EXPECT_EQ(t->throp[h >> 16].open_ref, 1u);
  EXPECT_EQ(root->msgque_opens, 2u);
  EXPECT_EQ(root->msgq_ropens, 1u);
  ASSERT_EQ(w.result("write " + std::to_string(wh) + " 1 still-read 5000"), msgqerrNONE);
  EXPECT_TRUE(serve_until([&] { return get(0, 0, 1000) == "1:still-read"; }));

  EXPECT_EQ(peer_close(w, wh), "close 0");
  EXPECT_EQ(w.cmd("shadows"), "shadows 0 0");
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
  EXPECT_EQ(root->msgque_opens, 1u);
  EXPECT_EQ(root->msgq_ropens, 0u);
  EXPECT_EQ(msgq_close(t, h, 0, 5000), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(root->msgq_state), msgqstCLOSED);
  EXPECT_EQ(root->msgque_opens, 0u);
  w.send("exit");
  EXPECT_EQ(w.line(), "exit 0");
}

TEST_F(ProcsClose, AForcedDeleteWhileAPeerHoldsTheQueueEndsItAtTheLastClose) {
  make(4096, 8);
  Peer w;
  uint32_t wh = 0;
  ASSERT_NO_FATAL_FAILURE(open_peer(w, &wh));
  ASSERT_EQ(instances().size(), 1u);
  msgque *qi = instances()[0];
  ASSERT_TRUE(serve_until([&] { return msgq_aload32(qi->msgq_state) == msgqstPRIVATE; }));

  // Without force: refused, nothing changed.
  EXPECT_EQ(msgq_delete(t, uint32_t(key), 0, 0), msgqerrBUSY);
  EXPECT_EQ(msgq_aload32(root->msgq_state), msgqstPRIVATE);
  EXPECT_EQ(msgq_aload32(qi->msgq_state), msgqstPRIVATE);
  ASSERT_EQ(w.result("write " + std::to_string(wh) + " 1 before 5000"), msgqerrNONE);
  EXPECT_TRUE(serve_until([&] { return get(0, 0, 1000) == "1:before"; }));

  // Forced: the root and the opener's queue are marked; the opener's
  // writes no longer reach it.
  EXPECT_EQ(msgq_delete(t, uint32_t(key), 0, msgq_delete_flag_FORCE), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(root->msgq_state), msgqstDELETE_PENDING);
  EXPECT_EQ(msgq_aload32(qi->msgq_state), msgqstDELETE_PENDING);
  EXPECT_NE(w.result("write " + std::to_string(wh) + " 1 after 2000"), msgqerrNONE);
  // A new open by name is refused while it goes.
  Peer late;
  ASSERT_TRUE(late.start());
  uint32_t lh = 0;
  EXPECT_NE(peer_open(late, name, &lh), msgqerrNONE);
  EXPECT_EQ(late.cmd("shadows"), "shadows 0 0");

  // The opener closes: its side is clean, the serving side ends its open;
  // the server's own last close deletes the queue.
  EXPECT_EQ(peer_close(w, wh), "close 0");
  EXPECT_EQ(w.cmd("shadows"), "shadows 0 0");
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0; }));
  EXPECT_EQ(root->msgq_ropens, 0u);
  EXPECT_EQ(root->msgque_opens, 1u);
  ASSERT_NE(served(), nullptr);
  EXPECT_EQ(msgq_close(t, h, 0, 5000), msgqerrNONE);
  EXPECT_EQ(served(), nullptr);
  root = nullptr;
  EXPECT_TRUE(serve_until([&] { return msgq_aload32(proc.p->nretired) == 0; }));
  EXPECT_EQ(listed(&proc.p->oplist), 0u);
  EXPECT_EQ(peer_open(w, name, &wh), msgqerrNOENT);
  w.send("exit");
  late.send("exit");
  EXPECT_EQ(w.line(), "exit 0");
  EXPECT_EQ(late.line(), "exit 0");
}

TEST_F(ProcsClose, ADeleteFindsTheMessagesAClosedPeerLeft) {
  make(4096, 8);
  Peer w;
  uint32_t wh = 0;
  ASSERT_NO_FATAL_FAILURE(open_peer(w, &wh));
  ASSERT_EQ(w.result("write " + std::to_string(wh) + " 1 left-1 5000"), msgqerrNONE);
  ASSERT_EQ(w.result("write " + std::to_string(wh) + " 1 left-2 5000"), msgqerrNONE);
  EXPECT_EQ(peer_close(w, wh), "close 0");
  EXPECT_EQ(w.cmd("shadows"), "shadows 0 0");
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0; }));
  ASSERT_EQ(instances().size(), 1u);
  msgque *qi = instances()[0];
  EXPECT_EQ(msgq_aload32(qi->msgq_state), msgqstCLOSE_PENDING);
  ASSERT_EQ(msgq_close(t, h, 0, 5000), msgqerrNONE);
  EXPECT_EQ(root->msgque_opens, 0u);

  // The drained-away queue still holds the messages: refused, unchanged.
  EXPECT_EQ(msgq_delete(t, uint32_t(key), 0, 0), msgqerrBUSY);
  EXPECT_EQ(instances(), std::vector<msgque *>{qi});
  EXPECT_EQ(msgq_aload32(qi->msgq_state), msgqstCLOSE_PENDING);
  EXPECT_EQ(msgq_active_entries(t, qi), 2u);
  // Forced: the queue goes with them.
  EXPECT_EQ(msgq_delete(t, uint32_t(key), 0, msgq_delete_flag_FORCE), msgqerrNONE);
  EXPECT_EQ(served(), nullptr);
  root = nullptr;
  EXPECT_TRUE(serve_until([&] { return msgq_aload32(proc.p->nretired) == 0; }));
  w.send("exit");
  EXPECT_EQ(w.line(), "exit 0");
}

TEST_F(ProcsClose, CreateOpenCloseDeleteCyclesLeaveNothingBehindOnEitherSide) {
  Peer w;
  ASSERT_TRUE(w.start());
  size_t fds = 0, queues = 0;
  int64_t blocks = 0;
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    make(4096, 8);
    uint32_t wh = 0;
    ASSERT_EQ(peer_open(w, name, &wh), msgqerrNONE);
    ASSERT_EQ(w.result("write " + std::to_string(wh) + " 1 cycle 5000"), msgqerrNONE);
    EXPECT_TRUE(serve_until([&] { return get(0, 0, 1000) == "1:cycle"; }));
    EXPECT_EQ(peer_close(w, wh), "close 0");
    EXPECT_EQ(w.cmd("shadows"), "shadows 0 0");
    EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
    ASSERT_EQ(msgq_close(t, h, 0, 5000), msgqerrNONE);
    ASSERT_EQ(msgq_delete(t, uint32_t(key), 0, 0), msgqerrNONE);
    root = nullptr;
    EXPECT_TRUE(serve_until([&] { return msgq_aload32(proc.p->nretired) == 0; }));
    EXPECT_EQ(listed(&proc.p->qlist), 0u);
    EXPECT_EQ(listed(&proc.p->oplist), 0u);
    EXPECT_EQ(listed(&proc.p->memlist), 0u);
    // After two cycles (caches filled, the peer's connection made) nothing
    // grows.
    if (i == 2) {
      fds = descriptors();
      queues = listed(&proc.p->qlist);
      blocks = proc.live_blocks.load();
    } else if (i > 2) {
      EXPECT_EQ(descriptors(), fds);
      EXPECT_EQ(listed(&proc.p->qlist), queues);
      EXPECT_EQ(proc.live_blocks.load(), blocks);
    }
  }
  w.send("exit");
  EXPECT_EQ(w.line(), "exit 0");
}
