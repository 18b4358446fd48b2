// Opens by name between two processes: this process creates and serves a
// private queue, a peer process opens it by its name (the open exchange)
// and writes into its own instance queue by RDMA; refusals, a second
// opener, openers that give up or die, and the close that leaves nothing
// behind on either side.
#include "peer_harness.h"
#include "trelk_testing.h"

using namespace peer_test;

namespace {

struct ProcsOpen : Server {};
// A serving process that lets the library allocate on its own.
struct ProcsOpenOwnMemory : Server {
  ProcsOpenOwnMemory() : Server(false) {}
};

// Starts w and opens the served queue by name in it; once the serving side
// has the opener's release, *qi holds the one instance queue, made for the
// opener alone (its instance is the opener's host and pid) and readable.
void open_one_writer(Server &s, Peer &w, uint32_t *wh, std::vector<msgque *> *qi) {
  ASSERT_NO_FATAL_FAILURE(s.open_peer(w, wh));
  *qi = s.instances();
  ASSERT_EQ(qi->size(), 1u);
  EXPECT_TRUE(s.serve_until([&] { return msgq_aload32((*qi)[0]->msgq_state) == msgqstPRIVATE; }));
  EXPECT_EQ((*qi)[0]->msgq_instance.shm, uint32_t(w.pid));
}

}  // namespace

TEST_F(ProcsOpen, ByNameWritesReachTheReaderWithEverySelectionRule) {
  make(4096, 8);
  Peer w;
  uint32_t wh = 0;
  std::vector<msgque *> qi;
  ASSERT_NO_FATAL_FAILURE(open_one_writer(*this, w, &wh, &qi));
  EXPECT_EQ(root->msgq_ropens, 1u);
  EXPECT_EQ(server_opens(), 1u);

  for (auto &m : std::vector<std::pair<int, std::string>>{{3, "c3"}, {1, "a1"}, {2, "b2"}, {5, "e5"}, {1, "a1b"}})
    ASSERT_EQ(w.result("write " + std::to_string(wh) + " " + std::to_string(m.first) + " " + m.second + " 5000"),
              msgqerrNONE);
  EXPECT_EQ(get(0), "3:c3");                                                 // the oldest
  EXPECT_EQ(get(-2), "1:a1");                                                // the lowest type up to 2
  EXPECT_EQ(get(2), "2:b2");                                                 // that type
  EXPECT_EQ(get(1, msgq_read_flag_EXCEPT | msgq_read_flag_NOWAIT), "5:e5");  // the lowest other type
  EXPECT_EQ(get(7), "rc=7");                                                 // none of that type
  ASSERT_EQ(w.result("write " + std::to_string(wh) + " 4 " + std::string(100, 'x') + " 5000"), msgqerrNONE);
  EXPECT_EQ(get(4, msgq_read_flag_NOWAIT, 0, 8), "rc=8");  // too big, and it stays
  path_test::Msg small(8);
  ASSERT_EQ(msgq_read(t, h, small.rx(), 4, msgq_read_flag_NOWAIT | msgq_read_flag_NOERROR, nullptr, 0), msgqerrNONE);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(small->data), 8), std::string(8, 'x'));  // cut and taken
  EXPECT_EQ(get(0), "1:a1b");
  EXPECT_EQ(get(0), "rc=7");

  // The reads handed the slots back to the writer's shadow.
  EXPECT_EQ(msgq_ring_of(qi[0])->lseqno, 6u);
  EXPECT_EQ(w.result("close " + std::to_string(wh) + " 5000"), msgqerrNONE);
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
  EXPECT_EQ(root->msgq_ropens, 0u);
  EXPECT_EQ(w.cmd("shadows"), "shadows 0 0");  // shadow and open record gone
  w.send("exit");
  EXPECT_EQ(w.line(), "exit 0");
  EXPECT_EQ(w.finish(), 0);
}

TEST_F(ProcsOpen, RefusalsReachTheOpenerAndLeaveNothing) {
  // The peer runs as this process's user: the owner class decides.
  struct {
    const char *what;
    uint32_t mode, flags, local_access, access;
    bool wrong_key, error_state;
    uint32_t expected;
  } cases[] = {
      {"read-only mode, read-write open", 0400, msgq_create_flag_MULTI, MSGQ_ACC_READ, MSGQ_ACC_RDWR, false, false,
       msgqerrACCVIO},
      {"write-only mode, read-write open", 0200, msgq_create_flag_MULTI, 0, MSGQ_ACC_RDWR, false, false, msgqerrACCVIO},
      {"write-only mode, read open", 0200, msgq_create_flag_MULTI, 0, MSGQ_ACC_READ, false, false, msgqerrACCVIO},
      {"open already, not MULTI", 0600, 0, MSGQ_ACC_READ, MSGQ_ACC_RDWR, false, false, msgqerrINVMODE},
      {"no such key", 0600, msgq_create_flag_MULTI, MSGQ_ACC_READ, MSGQ_ACC_RDWR, true, false, msgqerrNOENT},
      {"queue in error", 0600, msgq_create_flag_MULTI, MSGQ_ACC_READ, MSGQ_ACC_RDWR, false, true, msgqerrQERROR},
  };
  Peer w;
  ASSERT_TRUE(w.start());
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    make(4096, 8, c.mode, c.flags, c.local_access);
    msgq_name n = name;
    if (c.wrong_key) n.key.key ^= 0x1234;
    if (c.error_state) root->msgq_state = msgqstERROR;
    uint32_t wh = 0;
    EXPECT_EQ(peer_open(w, n, &wh, c.access), c.expected);
    EXPECT_EQ(server_opens(), 0u);
    EXPECT_TRUE(instances().empty());
    EXPECT_EQ(root->msgq_ropens, 0u);
    if (c.error_state) root->msgq_state = msgqstPRIVATE;
    EXPECT_EQ(w.cmd("shadows"), "shadows 0 0");
  }
  w.send("exit");
  EXPECT_EQ(w.line(), "exit 0");
  EXPECT_EQ(w.finish(), 0);
}

TEST_F(ProcsOpen, ASecondProcessGetsAnInstanceQueueOfItsOwn) {
  make(4096, 8);
  Peer a, b;
  uint32_t ah = 0, bh = 0;
  ASSERT_NO_FATAL_FAILURE(open_peer(a, &ah));
  ASSERT_NO_FATAL_FAILURE(open_peer(b, &bh));
  std::vector<msgque *> qi = instances();
  ASSERT_EQ(qi.size(), 2u);
  EXPECT_NE(qi[0], qi[1]);
  EXPECT_EQ(qi[0]->msgq_instance.shm, uint32_t(a.pid));
  EXPECT_EQ(qi[1]->msgq_instance.shm, uint32_t(b.pid));
  EXPECT_EQ(root->msgq_ropens, 2u);
  // Each queue is read once the serving thread has its opener's release,
  // which may come after the opener's open has returned.
  EXPECT_TRUE(serve_until([&] {
    return msgq_aload32(qi[0]->msgq_state) == msgqstPRIVATE && msgq_aload32(qi[1]->msgq_state) == msgqstPRIVATE;
  }));
  ASSERT_EQ(a.result("write " + std::to_string(ah) + " 1 from-a 5000"), msgqerrNONE);
  ASSERT_EQ(b.result("write " + std::to_string(bh) + " 1 from-b 5000"), msgqerrNONE);
  // Each message is read once the serving thread has taken its writer's
  // release: the reads wait (and serve) for them.
  std::vector<std::string> got{get(0, 0, 5000), get(0, 0, 5000)};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1:from-a", "1:from-b"}));
  EXPECT_EQ(a.result("close " + std::to_string(ah) + " 5000"), msgqerrNONE);
  EXPECT_TRUE(serve_until([&] { return instances().size() == 1; }));
  EXPECT_EQ(instances()[0], qi[1]);  // the other opener's queue stays
  EXPECT_EQ(b.result("close " + std::to_string(bh) + " 5000"), msgqerrNONE);
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
  a.send("exit");
  b.send("exit");
  EXPECT_EQ(a.line(), "exit 0");
  EXPECT_EQ(b.line(), "exit 0");
}

TEST_F(ProcsOpen, AnOpenerKilledInTheExchangeLeavesNothingAtTheServer) {
  make(4096, 8);
  // Killed with its request sent and not yet handled: the response finds
  // its port gone, and what was made for it goes again.
  {
    Peer w;
    ASSERT_TRUE(w.start());
    w.send("rawopen " + hex_of(&name, sizeof name) + " 3");
    ASSERT_TRUE(transport_until([&] { return w.has_line(); }));  // connection taken, nothing handled
    ASSERT_EQ(Peer::words(w.line()), (std::vector<std::string>{"rawopen", "0"}));
    w.send("die");
    EXPECT_EQ(w.finish(), 0);
    EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
    EXPECT_EQ(root->msgq_ropens, 0u);
  }
  // Killed after its request was handled, before its release: the serving
  // side finds the opener gone while it waits for the release.
  {
    Peer w;
    ASSERT_TRUE(w.start());
    w.send("rawopen " + hex_of(&name, sizeof name) + " 3");
    ASSERT_TRUE(serve_until([&] { return w.has_line(); }));
    ASSERT_EQ(Peer::words(w.line()), (std::vector<std::string>{"rawopen", "0"}));
    EXPECT_TRUE(serve_until([&] { return server_opens() == 1; }));
    ASSERT_EQ(instances().size(), 1u);
    EXPECT_EQ(msgq_aload32(instances()[0]->msgq_state), msgqstPRIVATE_RSV);
    w.send("die");
    EXPECT_EQ(w.finish(), 0);
    EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
    EXPECT_EQ(root->msgq_ropens, 0u);
  }
}

TEST_F(ProcsOpen, AnOpenerKilledAfterItsWritesLeavesItsMessagesToBeRead) {
  make(4096, 8);
  Peer w;
  uint32_t wh = 0;
  ASSERT_NO_FATAL_FAILURE(open_peer(w, &wh));
  ASSERT_EQ(w.result("writen " + std::to_string(wh) + " 2 7 5000"), msgqerrNONE);
  w.kill9();
  EXPECT_EQ(w.finish(), 100 + SIGKILL);
  // The serving side's liveness read finds the opener gone: its open ends,
  // its queue stays until the readers have drained it.
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0; }));
  ASSERT_EQ(instances().size(), 1u);
  EXPECT_EQ(msgq_aload32(instances()[0]->msgq_state), msgqstCLOSE_PENDING);
  EXPECT_EQ(get(), "7:m0");
  EXPECT_EQ(get(), "7:m1");
  EXPECT_EQ(get(), "rc=7");
  EXPECT_TRUE(serve_until([&] { return instances().empty(); }));
  EXPECT_EQ(root->msgq_ropens, 0u);
}

TEST_F(ProcsOpen, OpensGivenUpByTheOpenerAreGivenBackToTheServer) {
  make(4096, 8);
  Peer w;
  ASSERT_TRUE(w.start());
  // The opener's deadline passes before the response: the response comes
  // late and the opener sends the instance queue back.
  w.send("open " + hex_of(&name, sizeof name) + " 3 300");
  ASSERT_TRUE(transport_until([&] { return w.has_line(); }));
  EXPECT_EQ(Peer::words(w.line())[1], std::to_string(msgqerrTIMEDOUT));
  EXPECT_EQ(w.cmd("shadows"), "shadows 0 0");
  w.send("pass 1000");
  EXPECT_TRUE(serve_until([&] { return server_opens() == 1; }));  // the request, handled late
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
  EXPECT_TRUE(serve_until([&] { return w.has_line(); }));
  EXPECT_EQ(w.line(), "pass 0");

  // A name whose message size is not the queue's: the response describes a
  // queue of another shape, the open fails and the queue goes back.
  msgq_name other = name;
  other.msgsize_msgq_name *= 2;
  uint32_t wh = 0;
  EXPECT_EQ(peer_open(w, other, &wh), msgqerrINVAL);
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
  EXPECT_EQ(root->msgq_ropens, 0u);
  EXPECT_EQ(w.cmd("shadows"), "shadows 0 0");
  w.send("exit");
  EXPECT_EQ(w.line(), "exit 0");
}

TEST_F(ProcsOpen, CloseAndReopenCyclesLeaveNothingBehind) {
  make(4096, 8);
  Peer w;
  ASSERT_TRUE(w.start());
  for (int i = 0; i < 10; i++) {
    uint32_t wh = 0;
    ASSERT_EQ(peer_open(w, name, &wh), msgqerrNONE);
    ASSERT_EQ(w.result("write " + std::to_string(wh) + " 1 cycle" + std::to_string(i) + " 5000"), msgqerrNONE);
    // Closed with its message unread: the queue drains, then goes.
    ASSERT_EQ(w.result("close " + std::to_string(wh) + " 5000"), msgqerrNONE);
    EXPECT_EQ(w.cmd("shadows"), "shadows 0 0");
    EXPECT_TRUE(serve_until([&] { return server_opens() == 0; }));
    EXPECT_EQ(get(), "1:cycle" + std::to_string(i));
    EXPECT_TRUE(serve_until([&] { return instances().empty(); }));
  }
  EXPECT_EQ(root->msgq_ropens, 0u);
  EXPECT_TRUE(serve_until([&] { return msgq_aload32(proc.p->nretired) == 0; }));
  w.send("exit");
  EXPECT_EQ(w.line(), "exit 0");
}

// The records each side writes into the other's: the instance queue (the
// writer's payloads, slots and counts) and the writer's shadow (the reader's
// releases and registrations) lie in their owners' shareable arenas, so
// every one-sided operation of either side is a plain copy through a
// mapping, and what it writes is what the kernel's copy would have written.
TEST_F(ProcsOpenOwnMemory, EveryOneSidedOperationOfWriterAndReaderIsACopyThroughTheArenas) {
  make(256, 8);
  Peer w;
  uint32_t wh = 0;
  std::vector<msgque *> qi;
  ASSERT_NO_FATAL_FAILURE(open_one_writer(*this, w, &wh, &qi));
  stub_instr_knob_set("test.count", 1);  // any knob: every call is counted
  ASSERT_EQ(w.cmd("roads"), "roads 0 0");
  const uint64_t rdma_before = stub_instr_calls(TRELK_OP_RDMA), arena_before = stub_instr_calls(TRELK_OP_ROAD_ARENA);
  // More messages than slots: the writer waits for the reader's releases.
  const uint32_t n = 20;
  for (uint32_t i = 0; i < n; i++) {
    const std::string text = "m" + std::to_string(i) + std::string(i * 9, 'p');
    ASSERT_EQ(w.result("write " + std::to_string(wh) + " " + std::to_string(1 + i % 3) + " " + text + " 5000"),
              msgqerrNONE);
    EXPECT_EQ(get(0, 0, 5000), std::to_string(1 + i % 3) + ":" + text);
  }
  EXPECT_EQ(msgq_ring_of(qi[0])->lseqno, uint64_t(n));
  const uint64_t rdma = stub_instr_calls(TRELK_OP_RDMA) - rdma_before;
  EXPECT_GE(rdma, n);  // a release of each slot
  EXPECT_EQ(stub_instr_calls(TRELK_OP_ROAD_ARENA) - arena_before, rdma);
  unsigned long long w_all = 0, w_arena = 0;
  ASSERT_EQ(sscanf(w.cmd("roads").c_str(), "roads %llu %llu", &w_all, &w_arena), 2);
  EXPECT_GE(w_all, 3u * n);  // payload, slot and count of each write
  EXPECT_EQ(w_arena, w_all);
  stub_instr_knob_clear("test.count");
  EXPECT_EQ(w.result("close " + std::to_string(wh) + " 5000"), msgqerrNONE);
  EXPECT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
  w.send("exit");
  EXPECT_EQ(w.line(), "exit 0");
  EXPECT_EQ(w.finish(), 0);
}
