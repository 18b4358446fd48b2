// SysV type selection through private queues: write order for type 0, the
// lowest type not above |type| for a negative type, exact and "except"
// positive types, messages too big for the buffer, nothing to read.
#include "path_fixture.h"

#include <string>

using namespace path_test;

namespace {

struct SelectTest : ::testing::Test {
  Process proc;
  msgq_tctx *t = nullptr;
  uint32_t h = 0;
  void SetUp() override {
    ASSERT_NE(proc.p, nullptr);
    t = proc.thread();
    ASSERT_NE(t, nullptr);
    h = make_queue(t, 64 * 1024, 32);
    ASSERT_NE(h, 0u);
  }
  void put(int64_t type, const std::string &text) {
    Msg m;
    ASSERT_EQ(msgq_write(t, h, m.set(type, text.c_str()), msgq_write_flag_SYNC, nullptr, nullptr, 0), msgqerrNONE);
  }
  // Reads without waiting; returns "type:text" or "rc=N".
  std::string get(int64_t type, uint32_t flags = 0) {
    Msg m;
    msgqerr r = msgq_read(t, h, m.rx(), type, flags | msgq_read_flag_NOWAIT, nullptr, 0);
    if (r != msgqerrNONE) return "rc=" + std::to_string(r);
    return std::to_string(m->type) + ":" + m.text();
  }
};

struct Case {
  const char *name;
  std::vector<std::pair<int64_t, const char *>> writes;
  // Reads: type, flags, expected result.
  std::vector<std::tuple<int64_t, uint32_t, const char *>> reads;
};

const char *const AGAIN = "rc=7";

}  // namespace

TEST_F(SelectTest, TypeSelectionTable) {
  const uint32_t X = msgq_read_flag_EXCEPT;
  const std::vector<Case> cases = {
      {"type 0 is write order",
       {{3, "a"}, {1, "b"}, {2, "c"}},
       {{0, 0, "3:a"}, {0, 0, "1:b"}, {0, 0, "2:c"}, {0, 0, AGAIN}}},
      {"negative: lowest type not above",
       {{3, "a"}, {1, "b"}, {2, "c"}},
       {{-2, 0, "1:b"}, {-2, 0, "2:c"}, {-2, 0, AGAIN}, {0, 0, "3:a"}}},
      {"positive: exactly that type",
       {{3, "a"}, {1, "b"}, {2, "c"}},
       {{2, 0, "2:c"}, {2, 0, AGAIN}, {0, 0, "3:a"}, {0, 0, "1:b"}}},
      {"except: lowest other type",
       {{3, "a"}, {1, "b"}, {2, "c"}},
       {{1, X, "2:c"}, {1, X, "3:a"}, {1, X, AGAIN}, {1, 0, "1:b"}}},
      {"equal types keep write order",
       {{5, "a"}, {1, "b"}, {3, "c"}, {1, "d"}},
       {{-2, 0, "1:b"}, {-2, 0, "1:d"}, {-9, 0, "3:c"}, {-9, 0, "5:a"}}},
      {"negative takes all up to the limit",
       {{1, "a"}, {1, "b"}, {3, "c"}, {1, "d"}},
       {{-5, 0, "1:a"}, {-5, 0, "1:b"}, {-5, 0, "1:d"}, {-5, 0, "3:c"}}},
      {"typed read then write order",
       {{1, "a"}, {2, "b"}, {1, "c"}},
       {{2, 0, "2:b"}, {0, 0, "1:a"}, {0, 0, "1:c"}, {0, 0, AGAIN}}},
      {"write order after an out-of-order read",
       {{1, "a"}, {2, "b"}, {3, "c"}},
       {{3, 0, "3:c"}, {0, 0, "1:a"}, {0, 0, "2:b"}, {0, 0, AGAIN}}},
      {"no message of the type",
       {{3, "a"}, {3, "b"}},
       {{5, 0, AGAIN}, {-2, 0, AGAIN}, {3, X, AGAIN}, {0, 0, "3:a"}, {0, 0, "3:b"}}},
      {"huge negative type takes everything", {{7, "a"}, {2, "b"}}, {{INT64_MIN, 0, "2:b"}, {-INT64_MAX, 0, "7:a"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (auto &w : c.writes) put(w.first, w.second);
    for (auto &r : c.reads) EXPECT_EQ(get(std::get<0>(r), std::get<1>(r)), std::get<2>(r));
    // The queue is empty between cases.
    EXPECT_EQ(get(0), AGAIN);
  }
}

TEST_F(SelectTest, ManyRoundsKeepOrderAcrossRingWraps) {
  // More messages than slots, mixing typed and in-order reads.
  for (int round = 0; round < 50; round++) {
    put(2, std::string("x").append(std::to_string(round)));
    put(1, std::string("y").append(std::to_string(round)));
    put(2, std::string("z").append(std::to_string(round)));
    EXPECT_EQ(get(1), "1:y" + std::to_string(round));
    EXPECT_EQ(get(0), "2:x" + std::to_string(round));
    EXPECT_EQ(get(-2), "2:z" + std::to_string(round));
  }
  EXPECT_EQ(get(0), AGAIN);
}

TEST_F(SelectTest, TooBigWithAndWithoutTruncation) {
  std::string big(100, 'q');
  put(4, big);
  Msg small(10);
  // Without the no-error flag the message stays and the reader learns why.
  EXPECT_EQ(msgq_read(t, h, small.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerr2BIG);
  EXPECT_EQ(msgq_read(t, h, small.rx(), 4, msgq_read_flag_NOWAIT, nullptr, 0), msgqerr2BIG);
  EXPECT_EQ(msgq_read(t, h, small.rx(), -9, 0, nullptr, 20), msgqerr2BIG);
  // With it, the first capacity bytes arrive and the message is consumed.
  memset(small.mem.data(), 0, small.mem.size());
  EXPECT_EQ(msgq_read(t, h, small.rx(), 0, msgq_read_flag_NOERROR | msgq_read_flag_NOWAIT, nullptr, 0), msgqerrNONE);
  EXPECT_EQ(small->type, 4);
  EXPECT_EQ(small->length, 101u);  // the header as the writer wrote it
  EXPECT_EQ(std::string(reinterpret_cast<char *>(small->data), 10), std::string(10, 'q'));
  // Nothing beyond the buffer was written.
  for (size_t i = sizeof(msgq_msg) + 10; i < small.mem.size(); i++) EXPECT_EQ(small.mem[i], 0) << i;
  EXPECT_EQ(get(0), AGAIN);
}

TEST_F(SelectTest, NothingToReadWithAndWithoutWait) {
  Msg m;
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0), msgqerrAGAIN);
  EXPECT_EQ(msgq_read(t, h, m.rx(), 3, 0, nullptr, 30), msgqerrAGAIN);
  // The waiting read left no registration behind.
  EXPECT_EQ(t->tctx_wait, 0u);
  msgq_op *op = op_of(t, h);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->que_addr->msgq_rpid_set, 0u);
  // The next read finds a message at once.
  put(3, "late");
  EXPECT_EQ(get(3), "3:late");
}

TEST_F(SelectTest, CopyCallbackSeesStoredMessageAndMayAskForMore) {
  put(1, "one");
  put(2, "two");
  put(3, "three");
  static std::vector<std::string> seen;
  seen.clear();
  auto cb = [](msgq_msg *stored, uint32_t) -> int {
    seen.push_back(std::to_string(stored->type) + ":" + reinterpret_cast<char *>(stored->data));
    return seen.size() < 2 ? 1 : 0;  // ask for one more, then stop
  };
  Msg m;
  EXPECT_EQ(msgq_read(t, h, m.rx(), 0, msgq_read_flag_NOWAIT, cb, 0), msgqerrNONE);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:one", "2:two"}));
  EXPECT_EQ(get(0), "3:three");
}
