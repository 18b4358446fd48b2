// End to end: a writer process killed with SIGKILL at a random point of a
// stream of writes into a private queue of this process, again and again.
// After each kill the serving side finds the writer gone and recovers its
// instance queue: every message the writer reported written is read exactly
// once, none is read that it did not write, and the next writer's messages
// get through. MSGQ_RECOVERY_TRIALS sets the number of trials (the suite
// runs a few; scripts/recovery_trials.sh a thousand).
#include "peer_harness.h"

#include <cstdlib>
#include <map>
#include <random>
#include <set>

using namespace peer_test;

namespace {

struct RecoverKill : Server {
  // Reads what the queue holds now into the tally.
  void drain(StreamTally &t) {
    for (;;) {
      std::string s = get();
      if (s.rfind("rc=", 0) == 0) return;
      t.add(s);
    }
  }
};

uint32_t trials() {
  const char *e = getenv("MSGQ_RECOVERY_TRIALS");
  long n = e ? strtol(e, nullptr, 10) : 0;
  return n > 0 ? uint32_t(n) : 4;
}

TEST_F(RecoverKill, AWriterProcessKilledAnywhereLosesAndDuplicatesNothing) {
  make(8192, 16);
  const uint32_t n = trials();
  std::mt19937 rnd(18);
  uint32_t base = 0;
  const uint64_t until = timecb() + uint64_t(n) * 5'000'000u;  // bounded in time as in count
  for (uint32_t trial = 0; trial < n && timecb() < until; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Peer w;
    uint32_t wh = 0;
    ASSERT_NO_FATAL_FAILURE(open_peer(w, &wh));
    const uint32_t count = 40, acks = rnd() % 30;
    std::set<uint32_t> acked;
    StreamTally t;
    w.send("stream " + std::to_string(wh) + " " + std::to_string(base) + " " + std::to_string(count) + " 5000");
    // The reader goes on reading while the writer writes; the kill comes
    // after a random number of reported writes.
    while (acked.size() < acks) {
      ASSERT_TRUE(serve_until([&] { return w.has_line(); }));
      auto words = Peer::words(w.line());
      ASSERT_FALSE(words.empty());
      if (words[0] != "wrote") break;
      acked.insert(uint32_t(std::stoul(words[1])));
      if (rnd() % 2) drain(t);
    }
    w.kill9();
    EXPECT_EQ(w.finish(), 100 + SIGKILL);
    // Reports that came before the kill count too.
    for (std::string l; !(l = w.line()).empty();) {
      auto words = Peer::words(l);
      if (words.size() == 2 && words[0] == "wrote") acked.insert(uint32_t(std::stoul(words[1])));
    }
    ASSERT_TRUE(serve_until([&] { return server_opens() == 0; }));
    ASSERT_TRUE(serve_until(
        [&] {
          drain(t);
          return instances().empty();
        },
        20000));
    drain(t);
    t.check(acked, base, count);
    base += count;
  }
  // A writer after all that gets its messages through.
  Peer w;
  uint32_t wh = 0;
  ASSERT_NO_FATAL_FAILURE(open_peer(w, &wh));
  ASSERT_EQ(w.result("writen " + std::to_string(wh) + " 3 7 5000"), msgqerrNONE);
  // Read once the serving thread has taken the opener's release.
  ASSERT_TRUE(serve_until([&] {
    std::vector<msgque *> qi = instances();
    return qi.size() == 1 && msgq_aload32(qi[0]->msgq_state) == msgqstPRIVATE;
  }));
  EXPECT_EQ(get(), "7:m0");
  EXPECT_EQ(get(), "7:m1");
  EXPECT_EQ(get(), "7:m2");
  EXPECT_EQ(get(), "rc=7");
}

// A writer thread of a live peer process stopped for good at a step of its
// write into this process's queue, while the process goes on: its helper
// thread recovers the thread (a number it took and never committed is
// passed over towards this side through the writer's shadow). Every step of
// the write gets a case, before and after it, at its first and its last
// occurrence. Each case: what the peer wrote before is read once, the
// stopped message at most once, nothing foreign, and what the peer writes
// after the recovery is read.
TEST_F(RecoverKill, AWriterThreadOfALivePeerStoppedAnywhereInItsWrite) {
  make(8192, 16);
  struct Case {
    std::string step;
    uint32_t nth;
  };
  std::vector<Case> cases;
  {
    Peer w;
    w.args = {"multi"};
    uint32_t wh = 0;
    ASSERT_NO_FATAL_FAILURE(open_peer(w, &wh));
    auto words = Peer::words(await(w, "stopwrite " + std::to_string(wh) + " 1 rec 0 0 0"));
    ASSERT_GE(words.size(), 5u);
    ASSERT_EQ(words[1], "0");
    ASSERT_EQ(words[2], "0");
    std::map<std::string, uint32_t> seen;
    for (size_t i = 4; i < words.size(); i++) seen[words[i]]++;
    for (auto &[step, n] : seen) {
      cases.push_back({step, 1});
      if (n > 1) cases.push_back({step, n});
    }
    EXPECT_EQ(get(), "2:m1");
    EXPECT_EQ(await(w, "exit"), "exit 0");
    EXPECT_EQ(w.finish(), 0);
    ASSERT_TRUE(serve_until([&] { return server_opens() == 0 && instances().empty(); }));
  }
  RecordProperty("cases", int(cases.size()));
  for (const Case &c : cases) {
    SCOPED_TRACE("stopped at " + c.step + " #" + std::to_string(c.nth));
    uint32_t kind = 0, state = 0, phase = 0;
    ASSERT_EQ(sscanf(c.step.c_str(), "%u:%u:%u", &kind, &state, &phase), 3);
    Peer w;
    w.args = {"multi"};
    uint32_t wh = 0;
    ASSERT_NO_FATAL_FAILURE(open_peer(w, &wh));
    const std::string hs = std::to_string(wh);
    ASSERT_EQ(await(w, "writen " + hs + " 2 5 5000"), "writen 0 2");
    auto words = Peer::words(await(w, "stopwrite " + hs + " 7 " + std::to_string(kind) + " " + std::to_string(state) +
                                          " " + std::to_string(phase) + " " + std::to_string(c.nth)));
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[1], "1") << "the thread never came to the step";
    EXPECT_EQ(await(w, "recovered " + words[3]), "recovered 1");
    ASSERT_EQ(await(w, "writen " + hs + " 2 6 5000"), "writen 0 2");
    // The messages after the stopped one are read in order once its number
    // is passed over.
    std::map<std::string, int> got;
    ASSERT_TRUE(serve_until([&] {
      for (std::string s; (s = get()).rfind("rc=", 0) != 0;) got[s]++;
      return got.count("6:m1") != 0;
    })) << "what the peer wrote after the recovery is not read";
    for (std::string s; (s = get()).rfind("rc=", 0) != 0;) got[s]++;
    for (const char *want : {"5:m0", "5:m1", "6:m0", "6:m1"}) EXPECT_EQ(got[want], 1) << want;
    for (auto &[m, n] : got)
      EXPECT_TRUE(m == "5:m0" || m == "5:m1" || m == "6:m0" || m == "6:m1" || (m == "2:m7" && n == 1))
          << m << " read " << n << " times";
    // The open record the stopped thread was using keeps the reference
    // the thread held: it stays until the process ends.
    const std::string left = await(w, "exit");
    EXPECT_TRUE(left == "exit 0" || left == "exit 1") << left;
    EXPECT_EQ(w.finish(), 0);
    ASSERT_TRUE(serve_until([&] {
      for (std::string s; (s = get()).rfind("rc=", 0) != 0;) ADD_FAILURE() << s << " read after the peer's end";
      return server_opens() == 0 && instances().empty();
    }));
  }
}

}  // namespace
