// The fair scan of a root queue and its instance queues: reads start at a
// rotating position, so no queue of the root is starved.
#include "path_fixture.h"

#include <map>
#include <string>

using namespace path_test;

namespace {

struct ScanTest : ::testing::Test {
  Process proc;
  msgq_tctx *t = nullptr;
  uint32_t root = 0;
  msgque *rq = nullptr;
  void SetUp() override {
    ASSERT_NE(proc.p, nullptr);
    t = proc.thread();
    ASSERT_NE(t, nullptr);
    root = make_queue(t, 16 * 1024, 16);
    ASSERT_NE(root, 0u);
    rq = op_of(t, root)->que_addr;
  }
  // A queue of this process made the instance queue of the root in `slot`,
  // as an open from another instance would; returns a handle to write it.
  uint32_t instance(uint32_t slot, uint32_t inst_id) {
    uint32_t h = make_queue(t, 16 * 1024, 16);
    EXPECT_NE(h, 0u);
    msgque *qi = op_of(t, h)->que_addr;
    qi->msgq_instance = msgq_qinst{0x0200007fu, inst_id};
    qi->msgq_root = msgq_q2off(t, rq);
    rq->msgq_instab[slot] = msgq_q2off(t, qi);
    return h;
  }
  void put(uint32_t h, const std::string &text) {
    Msg m;
    ASSERT_EQ(msgq_write(t, h, m.set(1, text.c_str()), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  }
  std::string get(int64_t type = 0) {
    Msg m;
    msgqerr r = msgq_read(t, root, m.rx(), type, msgq_read_flag_NOWAIT, nullptr, 0);
    return r == msgqerrNONE ? std::string(m.text()) : "rc=" + std::to_string(r);
  }
  void TearDown() override {
    for (auto &slot : rq->msgq_instab) slot = 0;
  }
};

}  // namespace

TEST_F(ScanTest, RotatingStartVisitsInstancesThenRoot) {
  uint32_t i0 = instance(0, 1);
  uint32_t i1 = instance(1, 2);
  put(i0, "slot0");
  put(i1, "slot1");
  put(root, "root");
  op_of(t, root)->readidx = 0;
  EXPECT_EQ(get(), "slot0");
  EXPECT_EQ(get(), "slot1");
  EXPECT_EQ(get(), "root");
  EXPECT_EQ(get(), "rc=7");
  // The reads freed the instance slots as the reader's side.
  msgque *q0 = op_of(t, i0)->que_addr;
  EXPECT_EQ(msgq_ring_of(q0)->lseqno, 1u);
  EXPECT_EQ(q0->msgq_freed, 1u);
}

TEST_F(ScanTest, NoQueueIsStarved) {
  uint32_t i3 = instance(3, 7);
  uint32_t i9 = instance(9, 8);
  for (int n = 0; n < 8; n++) {
    put(root, std::string("r").append(std::to_string(n)));
    put(i3, std::string("a").append(std::to_string(n)));
    put(i9, std::string("b").append(std::to_string(n)));
  }
  // One read per start position 0..16: a queue gets the reads whose start
  // lies in the gap before its position (slot 3: starts 0-3, slot 9: 4-9,
  // the root: 10-16), each queue's messages in write order.
  op_of(t, root)->readidx = 0;
  std::map<char, int> next;
  for (int n = 0; n < 17; n++) {
    std::string m = get();
    ASSERT_EQ(m.size(), 2u) << m;
    EXPECT_EQ(m[1] - '0', next[m[0]]++) << m;
  }
  EXPECT_EQ(next['a'], 4);
  EXPECT_EQ(next['b'], 6);
  EXPECT_EQ(next['r'], 7);
}

TEST_F(ScanTest, ReservedAndDrainedInstancesAreSkippedAndBadStatesRefused) {
  uint32_t i0 = instance(0, 1);
  uint32_t i1 = instance(1, 2);
  put(i0, "reserved");
  put(i1, "pending");
  msgque *q0 = op_of(t, i0)->que_addr;
  msgque *q1 = op_of(t, i1)->que_addr;
  q0->msgq_state = msgqstPRIVATE_RSV;    // not yet taken by its opener
  q1->msgq_state = msgqstCLOSE_PENDING;  // closed by its writer, still drained
  q1->msgq_busy = 1;                     // its drain already reported: the queue stays for this test
  op_of(t, root)->readidx = 0;
  EXPECT_EQ(get(), "pending");
  EXPECT_EQ(get(), "rc=7");
  q0->msgq_state = msgqstPRIVATE;
  EXPECT_EQ(get(), "reserved");
  q1->msgq_state = msgqstERROR;
  EXPECT_EQ(get(), "rc=10");
  q1->msgq_state = msgqstPRIVATE;
  EXPECT_EQ(t->tctx_wait, 0u);
}

TEST_F(ScanTest, TypeSelectionAppliesWithinEachQueue) {
  uint32_t i0 = instance(0, 1);
  Msg m;
  ASSERT_EQ(msgq_write(t, i0, m.set(5, "i0-5"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  ASSERT_EQ(msgq_write(t, i0, m.set(2, "i0-2"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  ASSERT_EQ(msgq_write(t, root, m.set(3, "root-3"), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  op_of(t, root)->readidx = 0;
  EXPECT_EQ(get(-4), "i0-2");    // instance slot 0 first: its lowest type <= 4
  EXPECT_EQ(get(-4), "root-3");  // the next start passes the instance slots
  EXPECT_EQ(get(-4), "rc=7");
  EXPECT_EQ(get(5), "i0-5");
}
