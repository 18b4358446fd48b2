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

}  // namespace
