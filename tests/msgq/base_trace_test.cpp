// Trace gate, line prefix, text buffers, text forms, clock, waiter records
// and the transport result mapping.
#include "msgq_test_util.h"
#include "trelk/trelk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>

using msgq_test::FakeProcess;
using msgq_test::TraceSink;

namespace {

// One row: the thread's trace settings, the level and facility bit of the trace site, and whether
// its text should reach the sink.
struct GateCase {
  uint32_t trc_on, level, fac;
  uint32_t site_level, site_bit;  // site_bit 0: general site
  bool emits;
};

// The rule behind the rows: tracing must be on, and then either the thread's level is at most the
// site's level or the facility mask lets the site through. A site with a bit needs that bit in the
// mask; a general site needs any non-zero mask. With level 5 and mask 0x33, a site of level 4 and
// bit 0x10000 fails both tests, as 5 > 4 and the mask lacks the bit.
TEST(MsgqTraceGate, Table) {
  const GateCase cases[] = {
      // tracing off: nothing, whatever the settings
      {0, 1, 0x33, 4, 0, false},
      {0, 1, 0xffffffff, 1, 0x200, false},
      // default mask 0x33 passes every general site, whatever the level
      {1, 5, 0x33, 1, 0, true},
      {1, 1, 0x33, 1, 0, true},
      // default mask holds none of the facility bits: level decides
      {1, 5, 0x33, 1, 0x200, false},
      {1, 5, 0x33, 4, 0x10000, false},
      {1, 1, 0x33, 1, 0x200, true},
      // facilities "0": only the level decides
      {1, 2, 0, 1, 0, false},
      {1, 2, 0, 2, 0, true},
      {1, 2, 0, 3, 0, true},
      {1, 2, 0, 1, 0x2000, false},
      // own bit set passes below the level
      {1, 4, 0x2000, 1, 0x2000, true},
      {1, 4, 0x2000, 1, 0x4000, false},
      {1, 4, 0x2000, 1, 0, true},  // general: any non-zero mask
  };
  FakeProcess fp;
  for (const auto &c : cases) {
    // A new sink for each row, so text from an earlier row cannot count for a later one.
    TraceSink sink;
    msgq_tctx *t = fp.thread(1, &sink, c.trc_on, c.level, c.fac);
    if (c.site_bit)
      MSGQ_TRCF(t, c.site_level, c.site_bit, nullptr, "x\n");
    else
      MSGQ_TRC(t, c.site_level, nullptr, "x\n");
    EXPECT_EQ(!sink.calls.empty(), c.emits) << "on " << c.trc_on << " level " << c.level << " fac " << std::hex << c.fac
                                            << " site " << c.site_level << "/" << c.site_bit;
  }
}

TEST(MsgqTraceLine, PrefixWithAndWithoutQueue) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 1, 1, 0x33);
  t->tnum = 3;
  msgqtrc(t, "func:12", nullptr, "value %d\n", 7);
  // One trace line reaches the callback as two calls, first the prefix and then the formatted
  // text. The other tests count calls on that basis.
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[0], "MSGQ[3:0] func:12 ");
  EXPECT_EQ(sink.calls[1], "value 7\n");

  sink.clear();
  // The prefix prints the pointer and does not read through it, so an address with no queue behind
  // it will do.
  auto *q = reinterpret_cast<const msgque *>(0x1000);
  msgqtrc(t, "f:1", q, "%s", "hello %d\n");  // text is handed on unchanged
  ASSERT_EQ(sink.calls.size(), 2u);
  char expect[64];
  snprintf(expect, sizeof expect, "MSGQ[3:0] f:1 Q[%p] ", static_cast<const void *>(q));
  EXPECT_EQ(sink.calls[0], expect);
  EXPECT_EQ(sink.calls[1], "hello %d\n");

  // Sites tag themselves with function and line.
  sink.clear();
  // This must stay directly above the trace call: the expected number is this line's own plus one,
  // and a line put between them would make the test fail.
  int line = __LINE__ + 1;
  MSGQ_TRC(t, 1, nullptr, "site\n");
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[0], "MSGQ[3:0] " + std::string(__func__) + ":" + std::to_string(line) + " ");
}

TEST(MsgqTraceLine, LongTextIsCut) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 1, 1, 0x33);
  std::string big(5000, 'a');
  msgqtrc(t, "t", nullptr, "%s", big.c_str());
  ASSERT_EQ(sink.calls.size(), 2u);
  // The text is cut to 2047 characters, which with the terminating zero makes 2048 bytes. The
  // prefix is a separate call and takes nothing from that room.
  EXPECT_EQ(sink.calls[1].size(), 2047u);
  // An alert has no prefix, so it adds one call and not two.
  msgq_default_alert(t, "%s", big.c_str());
  ASSERT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls[2].size(), 2047u);
}

TEST(MsgqTraceLine, AlertAndTransportTraceGates) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 0, 1, 0x33);
  msgq_default_alert(t, "quiet\n");
  EXPECT_TRUE(sink.calls.empty());
  t->trc_on = 1;
  msgq_default_alert(t, "loud %u\n", 5u);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0], "loud 5\n");

  sink.clear();
  msgqtrccb(t, "ipc %d\n", 1);
  EXPECT_TRUE(sink.calls.empty());  // trc_ipc 0
  // Tracing as a whole is already on at this point, so the transport trace is held back by its own
  // setting alone.
  t->trc_ipc = 3;
  msgqtrccb(t, "ipc %d\n", 2);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0], "ipc 2\n");  // no prefix
}

TEST(MsgqTraceLine, WithoutCallbacksTextGoesToStandardError) {
  FakeProcess fp;
  // With no sink the thread has no callbacks, which sends the text to standard error.
  msgq_tctx *t = fp.thread(1, nullptr, 1, 1, 0x33);
  t->tnum = 4;
  testing::internal::CaptureStderr();
  msgqtrc(t, "f:9", nullptr, "plain %d\n", 3);
  msgq_default_alert(t, "alert %s\n", "x");
  msgq_default_alert(nullptr, "no context\n");  // always written
  t->trc_on = 0;
  msgq_default_alert(t, "quiet\n");
  std::string err = testing::internal::GetCapturedStderr();
  // Prefix and text form one line here, and the alert made while tracing was off is missing.
  EXPECT_EQ(err, "MSGQ[4:0] f:9 plain 3\nalert x\nno context\n");
}

TEST(MsgqTraceLine, QueueDumpHasItsOwnFacility) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 1, 5, 0x33);
  msgq_test::FakeQueue fq(2, {0x10, 1, 0x2a, 0x0100007f, 0});
  fq.q->msgq_state = 1;
  fq.q->wseqno = 9;
  msgq_trace_que(t, fq.q);
  EXPECT_TRUE(sink.calls.empty());  // level 5 and no 0x10000 bit
  // The level stays at 5, so the dump that follows can pass by its facility bit alone.
  t->trc_fac = 0x10000;
  msgq_trace_que(t, fq.q);
  ASSERT_EQ(sink.calls.size(), 2u);
  // rfind with position 0 tests for a prefix. The key prints in hex without leading zeros and with
  // the incarnation last, so 0x0100007f becomes 100007f and 0x10 ends the text. The comparison
  // stops before the value that follows tctx.
  EXPECT_EQ(sink.calls[1].rfind("state private key K[2a:100007f:0:10] msize 0 entries 2 tctx ", 0), 0u)
      << sink.calls[1];
  EXPECT_NE(sink.calls[1].find("wseqno 9 "), std::string::npos);
}

TEST(MsgqTraceText, KeyTextsStayDistinctAndInsideTheirBuffer) {
  msgq_key big{0xffffffffffffffffull, 1, 0xffffffffu, 0xffffffffu, 0xffffffffu};
  // All three results are held before the first is compared, so a converter that reused a single
  // buffer would fail here.
  const char *a = msgq_key2str({1, 1, 0x10, 0x20, 0x30});
  const char *b = msgq_key2str({2, 1, 0x11, 0x21, 0x31});
  const char *c = msgq_key2str({3, 0, 0x12, 0x22, 0x32});
  EXPECT_STREQ(a, "K[10:20:30:1]");
  EXPECT_STREQ(b, "K[11:21:31:2]");
  EXPECT_STREQ(c, "K[12:22:32:3]");

  // Longest texts, many times: every result is right and the results of
  // one thread all lie in one 255-byte area.
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  // The longest key text takes 46 characters and a zero, 47 bytes. Two hundred of them would need
  // 9400 bytes, so staying within 255 proves that the area is reused from its start, and the
  // string comparison that no text is cut at its end.
  for (int i = 0; i < 200; i++) {
    const char *s = msgq_key2str(big);
    ASSERT_STREQ(s, "K[ffffffff:ffffffff:ffffffff:ffffffffffffffff]");
    lo = std::min(lo, uintptr_t(s));
    // The end includes the terminating zero, so the span covers every byte written for the key
    // texts.
    hi = std::max(hi, uintptr_t(s) + strlen(s) + 1);
    const char *q = msgq_instance2str({0xffffffffu, 0xffffffffu});
    ASSERT_STREQ(q, "QI[ffffffff:ffffffff]");
  }
  EXPECT_LE(hi - lo, 255u);
}

TEST(MsgqTraceText, KeyTextsAreSafeAcrossThreads) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (uint32_t n = 0; n < 4; n++)
    ts.emplace_back([n, &bad] {
      char expect[64];
      // Every thread expects a text of its own, K[2:3:4:5] for n = 2, so a buffer shared between
      // threads would show up as another thread's digits.
      snprintf(expect, sizeof expect, "K[%x:%x:%x:%x]", n, n + 1, n + 2, n + 3);
      for (int i = 0; i < 2000; i++) {
        const char *s = msgq_key2str({n + 3, 1, n, n + 1, n + 2});
        if (strcmp(s, expect) != 0) bad++;
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Many threads trace at once (more than the four rotating buffers): every
// line arrives whole, as its thread formatted it.
TEST(MsgqTraceLine, ConcurrentThreadsKeepTheirText) {
  FakeProcess fp;
  TraceSink sink;
  constexpr int kThreads = 8, kLines = 300;
  std::vector<msgq_tctx *> ts;
  // The vector is filled before any thread starts, because the threads index it through a
  // reference and it must not grow under them.
  for (int i = 0; i < kThreads; i++) ts.push_back(fp.thread(uint64_t(i + 1), &sink, 1, 1, 0x33));
  std::vector<std::thread> th;
  for (int i = 0; i < kThreads; i++)
    th.emplace_back([&, i] {
      // Length and letter both depend on the thread, from 200 times a to 207 times h, so mixed or
      // shortened texts cannot pass for whole ones.
      std::string pad(200 + i, char('a' + i));
      for (int n = 0; n < kLines; n++) msgqtrc(ts[i], "t", nullptr, "%d %d %s\n", i, n, pad.c_str());
    });
  for (auto &x : th) x.join();
  int texts = 0;
  for (auto &c : sink.calls) {
    // Prefix and text are separate calls, and other threads' calls may fall between them, so the
    // texts are checked on their own and not in pairs.
    if (c.rfind("MSGQ[", 0) == 0) continue;
    int i = -1, n = -1;
    ASSERT_EQ(sscanf(c.c_str(), "%d %d", &i, &n), 2) << c;
    // The thread number is range-checked before it is used to rebuild the expected padding.
    ASSERT_TRUE(i >= 0 && i < kThreads);
    char expect[512];
    snprintf(expect, sizeof expect, "%d %d %s\n", i, n, std::string(200 + i, char('a' + i)).c_str());
    EXPECT_EQ(c, expect);
    texts++;
  }
  EXPECT_EQ(texts, kThreads * kLines);
}

TEST(MsgqTraceText, NamesOfCodesAndJournalStates) {
  // Every code, in order, under its own name.
  static const char *const names[] = {
      "msgqerrNONE",    "msgqerrINPROG", "msgqerrFAIL",   "msgqerrBUSY",      "msgqerrINTR",     "msgqerrINVAL",
      "msgqerrALREADY", "msgqerrAGAIN",  "msgqerr2BIG",   "msgqerrREMOTEERR", "msgqerrQERROR",   "msgqerrNOMEM",
      "msgqerrNOENT",   "msgqerrEXIST",  "msgqerrACCVIO", "msgqerrINVMODE",   "msgqerrWOULDBLK", "msgqerrTIMEDOUT"};
  // Ties the table to the enumeration: a code added without a name here stops the build.
  static_assert(sizeof names / sizeof names[0] == MSGQERR_COUNT);
  for (uint32_t c = 0; c < MSGQERR_COUNT; c++) EXPECT_STREQ(msgq_error_string(c), names[c]) << c;
  // Fixes some numeric values as well, since a code moved together with its name would still pass
  // the loop.
  EXPECT_EQ(msgqerrREMOTEERR, 9u);
  EXPECT_EQ(msgqerrWOULDBLK, 16u);
  EXPECT_EQ(msgqerrTIMEDOUT, 17u);
  EXPECT_STREQ(msgq_recovery_state_str[0], "none");
  EXPECT_STREQ(msgq_recovery_state_str[37], "donealloc_heap");
  EXPECT_STREQ(msgq_recovery_state_str[50], "state_link_delete");
  EXPECT_STREQ(msgq_recovery_state_str[51], "state_link_append");
  // The entry after the last journal state holds the text that the name function also returns for
  // a number as large as 1000, so callers can pass it an unchecked state.
  EXPECT_STREQ(msgq_recovery_state_str[52], "INVALID");
  EXPECT_STREQ(msgq_recovery_state_name(1000), "INVALID");
}

TEST(MsgqClock, DeadlinesAndMonotonicity) {
  // A timeout of 0 gives the deadline 0 and not the current time.
  EXPECT_EQ(msgq_expiration(0), 0u);
  uint64_t a = timecb();
  // Taken between two clock readings, so the time it was based on lies between a and b. 250 ms is
  // 250000 in the clock's microseconds, which gives the two bounds below.
  uint64_t d = msgq_expiration(250);
  uint64_t b = timecb();
  EXPECT_LE(a, b);
  EXPECT_GE(d, a + 250000);
  EXPECT_LE(d, b + 250000);
  // The clock starts at a whole second: the first reading is below 1 s plus
  // the time the process has run, and readings never go back.
  uint64_t prev = timecb();
  for (int i = 0; i < 1000; i++) {
    uint64_t now = timecb();
    // Equal readings are allowed, as several can fall within one microsecond.
    ASSERT_GE(now, prev);
    prev = now;
  }
}

TEST(MsgqWaiterRecord, CoherentReadAndSetTest) {
  FakeProcess fp;
  msgq_tctx *t = fp.thread(1);
  msgq_pidrec rec{}, copy{};
  EXPECT_EQ(is_pid_set(&rec), 0);

  rec.over = rec.cver = 7;
  // Matching versions alone do not make a record set; the 16-bit field must be non-zero too. On a
  // little-endian machine 0x00010000 fills just the upper half of the word, while 0x1234 fills the
  // lower half that is tested.
  rec.addr[3] = 0x00010000;  // u16 at byte 16 of the record stays 0
  EXPECT_EQ(is_pid_set(&rec), 0);
  rec.addr[3] = 0x1234;
  EXPECT_EQ(is_pid_set(&rec), 1);
  // A coherent read returns the record's version, and a return of 0 means not set.
  EXPECT_EQ(msgq_read_coherent_pid(t, &rec, &copy), 7u);
  EXPECT_EQ(memcmp(&rec, &copy, sizeof rec), 0);

  // Clearing changes one version and leaves over at 7. The reader then zeroes both versions in the
  // copy, which still held 7 from the read before.
  rec.cver = MSGQ_PIDREC_CLEARED;
  EXPECT_EQ(is_pid_set(&rec), 0);
  EXPECT_EQ(msgq_read_coherent_pid(t, &rec, &copy), 0u);
  EXPECT_EQ(copy.over, 0u);
  EXPECT_EQ(copy.cver, 0u);

  // A record left half-written (versions differ for good) does not hold the
  // reader for ever; it reads as not set.
  rec.over = 9;
  rec.cver = 8;
  // No other thread will ever complete this record, so the test gets past this call only because
  // the reader stops retrying by itself.
  EXPECT_EQ(msgq_read_coherent_pid(t, &rec, &copy), 0u);
  EXPECT_EQ(is_pid_set(&copy), 0);
}

TEST(MsgqTransportResult, MappingTable) {
  struct {
    uint32_t status;
    int err;
    msgqerr expect;
  } cases[] = {
      {TRELK_DONE, 0, msgqerrNONE},       {TRELK_RETRY, 0, msgqerrAGAIN},
      {TRELK_ERROR, E2BIG, msgqerr2BIG},  {TRELK_ERROR, EINVAL, msgqerrFAIL},
      {TRELK_ERROR, 0, msgqerrFAIL},      {MSGQ_TRELK_TIMEDOUT, 0, msgqerrTIMEDOUT},
      {TRELK_INPROGRESS, 0, msgqerrFAIL}, {0, 0, msgqerrFAIL},
      {99, E2BIG, msgqerrFAIL},
  };
  for (auto &c : cases) {
    // errno is set right before the call because the mapping reads it, but just for TRELK_ERROR:
    // E2BIG gives msgqerr2BIG there, while status 99 with the same errno is a plain failure.
    errno = c.err;
    EXPECT_EQ(trelk2msgqerr(c.status), c.expect) << c.status << "/" << c.err;
  }
}

}  // namespace
