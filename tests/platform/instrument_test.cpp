// The stand-in's instrumentation: call log, status injection, knobs.
#include <gtest/gtest.h>

#include "platform/instrument/instrument.h"
#include "platform/testing/stub_testing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Rules, knobs and the log are shared by the whole process. They are cleared before each test and
// again afterwards, so that nothing set here can affect tests of other classes.
class InstrumentTest : public ::testing::Test {
 protected:
  void SetUp() override { stub::reset(); }
  void TearDown() override { stub::reset(); }
};

int evaluated = 0;
// Counts its own calls, which shows whether an argument expression was evaluated.
int touch() { return ++evaluated; }

TEST_F(InstrumentTest, OffCostsNothingAndRecordsNothing) {
  EXPECT_EQ(stub_instr_state(), 0u);
  evaluated = 0;
  EXPECT_EQ(STUB_INSTR("t.op", "x=%d", touch()), 0);
  EXPECT_EQ(evaluated, 0) << "arguments are not evaluated while off";
  EXPECT_EQ(stub_instr_knob("t.knob", 5), 5);
  EXPECT_EQ(stub_instr_log_size(), 0u);
  // While everything is off, calls aren't even counted.
  EXPECT_EQ(stub_instr_calls("t.op"), 0u);
}

TEST_F(InstrumentTest, LogRecordsOperationsAndArguments) {
  {
    stub::ScopedLog log;
    STUB_INSTR("t.a", "n=%d s=%s", 1, "one");
    STUB_INSTR("t.b", "%s", "");
    // 600 characters must arrive complete, without being cut to some fixed buffer size.
    STUB_INSTR("u.c", "long=%s", std::string(600, 'x').c_str());
    std::vector<std::string> want = {"t.a(n=1 s=one)", "t.b()", "u.c(long=" + std::string(600, 'x') + ")"};
    EXPECT_EQ(stub::log_lines(), want);
    EXPECT_EQ(stub_instr_log_count("t.*"), 2u);
    EXPECT_EQ(stub_instr_log_count("u.c"), 1u);
    EXPECT_EQ(stub_instr_log_count(nullptr), 3u);
    char small[8];
    size_t total = 0;
    // One extra character per line for its separator.
    for (auto &l : want) total += l.size() + 1;
    // The result is the full length needed, not what fitted. Of the text, seven characters and the
    // terminator go into the 8 bytes.
    EXPECT_EQ(stub_instr_log_text(small, sizeof small), total);
    EXPECT_STREQ(small, "t.a(n=1");
    // Entries count from 0, so 3 is the first past the end.
    EXPECT_EQ(stub_instr_log_entry(3, nullptr, 0, nullptr, 0, nullptr), -1);
  }
  // The end of ScopedLog empties the log but leaves the call counters.
  EXPECT_EQ(stub_instr_log_size(), 0u);
  EXPECT_EQ(stub_instr_calls("t.a"), 1u);
}

TEST_F(InstrumentTest, InjectionRules) {
  // nth counts from 1 and only over calls that match the pattern: for "t.alloc|pool=B" with nth 2
  // and calls "bab", the call on A is passed over and the third call fires.
  struct Case {
    const char *pattern;
    uint64_t nth;
    int mode;
    const char *calls;   // one letter per call: a = "t.alloc|pool=A", b = "t.alloc|pool=B", f = "t.free"
    const char *expect;  // '1' where the rule fires
  } cases[] = {
      {"t.alloc", 2, STUB_INSTR_ONCE, "aaaa", "0100"},      {"t.alloc", 2, STUB_INSTR_FROM_NTH, "aaaa", "0111"},
      {"t.*", 3, STUB_INSTR_ONCE, "afaf", "0010"},          {"t.alloc|pool=B", 1, STUB_INSTR_FROM_NTH, "abab", "0101"},
      {"t.alloc|pool=B", 2, STUB_INSTR_ONCE, "bab", "001"}, {"*", 1, STUB_INSTR_ONCE, "fa", "10"},
      {"t.free", 1, STUB_INSTR_ONCE, "aa", "00"},
  };
  for (const Case &c : cases) {
    // Starts every case with fresh counters and without earlier rules.
    stub::reset();
    stub::Inject rule(c.pattern, c.nth, 3, 77, c.mode);
    ASSERT_GT(rule.id(), 0) << c.pattern;
    std::string got;
    for (const char *p = c.calls; *p; ++p) {
      uint32_t err = 0;
      int st = *p == 'f' ? STUB_INSTR_E("t.free", &err, "x=%d", 1)
                         : STUB_INSTR_E("t.alloc", &err, "pool=%s", *p == 'a' ? "A" : "B");
      got += st != 0 ? '1' : '0';
      if (st != 0) {
        EXPECT_EQ(st, 3);
        EXPECT_EQ(err, 77u);
      }
    }
    EXPECT_EQ(got, c.expect) << c.pattern << " on " << c.calls;
    uint64_t fires = 0;
    for (const char *q = c.expect; *q; ++q) fires += *q == '1';
    EXPECT_EQ(rule.fired(), fires);
  }
}

TEST_F(InstrumentTest, RulesAreCountedFromWhenTheyAreSet) {
  stub::ScopedLog log;
  STUB_INSTR("t.op", "%d", 1);
  STUB_INSTR("t.op", "%d", 2);
  // Two calls came before the rule and don't count, so nth 1 means the third call in the log,
  // entry 2, which is marked as injected.
  stub::Inject rule("t.op", 1, 5);
  EXPECT_EQ(STUB_INSTR("t.op", "%d", 3), 5);
  EXPECT_EQ(STUB_INSTR("t.op", "%d", 4), 0);
  int injected = 0;
  ASSERT_EQ(stub_instr_log_entry(2, nullptr, 0, nullptr, 0, &injected), 0);
  EXPECT_EQ(injected, 1);
  EXPECT_EQ(stub_instr_inject_remove(rule.id()), 0);
  EXPECT_EQ(stub_instr_inject_remove(rule.id()), -1);
  EXPECT_EQ(stub_instr_inject(nullptr, 1, 1, 0, STUB_INSTR_ONCE), -1);
  EXPECT_EQ(stub_instr_inject("t.op", 0, 1, 0, STUB_INSTR_ONCE), -1);
  // A status of 0 is refused, since it would look the same as no injection.
  EXPECT_EQ(stub_instr_inject("t.op", 1, 0, 0, STUB_INSTR_ONCE), -1);
  EXPECT_EQ(stub_instr_inject("t.op", 1, 1, 0, 9), -1);
}

TEST_F(InstrumentTest, KnobsAndReset) {
  EXPECT_EQ(stub_instr_knob_get("k", -1), -1);
  {
    stub::Knob k("k", 42);
    EXPECT_EQ(stub_instr_knob("k", 0), 42);
    EXPECT_EQ(stub_instr_knob("other", 7), 7);
  }
  // Once the Knob is gone the default counts again, and with nothing else switched on the state
  // returns to 0.
  EXPECT_EQ(stub_instr_knob("k", 0), 0);
  EXPECT_EQ(stub_instr_state(), 0u);
  // Leaves a knob, the log, a rule and a counted call behind, to show that a single reset clears
  // them all.
  stub_instr_knob_set("k", 1);
  stub_instr_log_enable(1);
  stub_instr_inject("x", 1, 1, 0, STUB_INSTR_ONCE);
  STUB_INSTR("x", "%d", 0);
  stub_instr_reset();
  EXPECT_EQ(stub_instr_state(), 0u);
  EXPECT_EQ(stub_instr_knob_get("k", 0), 0);
  EXPECT_EQ(stub_instr_log_size(), 0u);
  EXPECT_EQ(stub_instr_calls("x"), 0u);
}

TEST_F(InstrumentTest, ConcurrentCallersAreAllCounted) {
  stub::ScopedLog log;
  // The 500th of 8000 calls, counted over all threads together, so exactly one caller may see the
  // status, whichever thread it is.
  stub::Inject rule("t.mt", 500, 1, 0, STUB_INSTR_ONCE);
  constexpr int kThreads = 8, kCalls = 1000;
  std::atomic<int> fired{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      for (int j = 0; j < kCalls; ++j)
        if (STUB_INSTR("t.mt", "t=%d j=%d", i, j) != 0) ++fired;
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(stub_instr_calls("t.mt"), uint64_t{kThreads * kCalls});
  EXPECT_EQ(stub_instr_log_size(), size_t{kThreads * kCalls});
  EXPECT_EQ(fired.load(), 1);
}

// A child forked while another thread is inside the instrumentation can
// still use it.
TEST_F(InstrumentTest, ForkWhileAnotherThreadLogs) {
  stub::ScopedLog log;
  std::atomic<bool> stop{false};
  // Several threads keep the state's lock busy: a fork must still get it.
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t)
    busy.emplace_back([&] {
      while (!stop.load()) STUB_INSTR("t.busy", "x=%d", 1);
    });
  int bad = 0;
  for (int i = 0; i < 20; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      STUB_INSTR("t.child", "i=%d", i);
      // The parent never makes this call, so the copied counter starts at 0 and must be 1. _exit
      // leaves without running the exit handlers inherited from the parent.
      _exit(stub_instr_calls("t.child") == 1 ? 0 : 1);
    }
    // A child stuck on a lock copied from the parent is a failure, not a
    // hang of the whole test: it gets 20 s, then it is killed and counted.
    int st = 0;
    pid_t got = 0;
    // Polls up to 20000 times with 1 ms in between and stops as soon as waitpid answers. A failed
    // fork skips the loop and is counted below.
    for (int w = 0; pid > 0 && w < 20000 && (got = waitpid(pid, &st, WNOHANG)) == 0; ++w) usleep(1000);
    if (pid > 0 && got == 0) {
      kill(pid, SIGKILL);
      // The killed child still has to be collected, or it would remain as a zombie.
      waitpid(pid, &st, 0);
      ADD_FAILURE() << "child " << i << " did not finish";
    }
    if (pid < 0 || got != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) ++bad;
  }
  // The threads must end before log goes out of scope, and join would wait forever without the
  // flag.
  stop = true;
  for (std::thread &t : busy) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
