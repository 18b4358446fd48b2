// Process and thread begin and end without a daemon: settings from the
// environment, callbacks, thread ids, the limit without the multi-thread
// flag, failures and their unwinding.
#include "msgq_test_util.h"
#include "stub_instrument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using msgq_test::TraceSink;

namespace {

// Sets or clears the trace variables for one test and puts them back.
struct EnvGuard {
  static constexpr const char *kNames[3] = {"ZUF_MSGQ_TRACE_LEVEL", "ZUF_MSGQ_TRACE_FACILITIES", "ZUF_MSGQ_TRACE_IPC"};
  // Meaningful only where had[i] is true. The separate flag keeps a variable that was set to an
  // empty string apart from one that was not set.
  std::string saved[3];
  bool had[3];
  // The arguments follow the order of kNames; a null one removes its variable, so a test does not
  // inherit the caller's setting.
  EnvGuard(const char *level, const char *fac, const char *ipc) {
    const char *vals[3] = {level, fac, ipc};
    for (int i = 0; i < 3; i++) {
      const char *v = getenv(kNames[i]);
      had[i] = v != nullptr;
      // Copied before the setenv or unsetenv below, which may invalidate the pointer getenv
      // returned.
      if (v) saved[i] = v;
      if (vals[i])
        setenv(kNames[i], vals[i], 1);
      else
        unsetenv(kNames[i]);
    }
  }
  // Runs on an early return from a failed ASSERT as well, so one test's settings do not reach the
  // next.
  ~EnvGuard() {
    for (int i = 0; i < 3; i++) {
      if (had[i])
        setenv(kNames[i], saved[i].c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
};

// Counting allocator handed in through the callback block.
struct Allocs {
  // Blocks handed out and not yet released. Atomic because the process's helper thread and client
  // threads can allocate at the same time.
  std::atomic<int64_t> live{0};
  std::atomic<int64_t> total{0};
  // A static function fits the plain callback pointer; the counters are reached through ctx, the
  // pointer given to msgq_process_begin beside the callback block.
  static void *alloc(void *ctx, uint64_t size) {
    auto *a = static_cast<Allocs *>(ctx);
    a->live++;
    a->total++;
    return malloc(size);
  }
  // live returns to zero only if the blocks obtained through alloc come back through this
  // callback, which is what the leak checks rely on.
  static void release(void *ctx, void *mem) {
    static_cast<Allocs *>(ctx)->live--;
    free(mem);
  }
};

TEST(MsgqProcess, InvalidAddressIsRefused) {
  // This message is looked for on standard output, while the daemon's refusals and the thread
  // limit alert are looked for on standard error.
  testing::internal::CaptureStdout();
  EXPECT_EQ(msgq_process_begin("127.0.0.300", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(msgq_process_begin(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("invalid ip address\n"), std::string::npos);
}

TEST(MsgqProcess, TraceSettingsFromTheEnvironment) {
  struct {
    const char *level, *fac, *ipc;
    // Expected values: tracing is on when the level or the facilities variable is set, even with
    // facilities "0", but not for the IPC variable alone. Unset variables leave level 1, mask 0x33
    // and IPC 0. For example "8192" gives 0x2000, and "4294967298" is 2^32 + 2, which leaves 2.
    uint32_t on, lvl, mask, ipcv;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0, 1, 0x33, 0},
      {nullptr, "0", nullptr, 1, 1, 0, 0},
      {"5", nullptr, nullptr, 1, 5, 0x33, 0},
      {"2", "0x100", nullptr, 1, 2, 0, 0},  // decimal conversion: "0x100" reads as 0
      {nullptr, "8192", "7", 1, 1, 0x2000, 7},
      {nullptr, nullptr, "3", 0, 1, 0x33, 3},
      {"4294967298", nullptr, nullptr, 1, 2, 0x33, 0},  // low 32 bits
  };
  for (auto &c : cases) {
    // Must come before the process begins, and ends with each round, so a row does not see the
    // variables of the row before.
    EnvGuard env(c.level, c.fac, c.ipc);
    msgq_pctx *p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->trc_on, c.on);
    EXPECT_EQ(p->trc_level, c.lvl);
    EXPECT_EQ(p->trc_fac, c.mask);
    EXPECT_EQ(p->trc_ipc, c.ipcv);
    // The address is held in network byte order: the bytes 7f 00 00 01 read as a little-endian
    // number give 0x0100007f.
    EXPECT_EQ(p->ip, 0x0100007fu);
    EXPECT_EQ(p->hcount, 1024u);
    msgq_process_end(p, nullptr);
  }
}

TEST(MsgqProcess, CallbacksCarryEveryAllocation) {
  EnvGuard env(nullptr, nullptr, nullptr);
  Allocs a;
  msgq_callbacks cb{};
  cb.malloc_cb = &Allocs::alloc;
  cb.free_cb = &Allocs::release;
  // The third argument is what the callbacks get as their ctx, here the counters.
  msgq_pctx *p = msgq_process_begin("10.1.2.3", &cb, &a, nullptr, MSGQ_PROCESS_FLAG_MULTITHREAD, 0, 0, 0, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->cbctx, &a);
  EXPECT_GE(a.live.load(), 2);  // the context and its queue table
  msgq_tctx *t = msgq_thread_begin(p, 0);
  // Without transport ports the begin gives null; the test then still checks that the failed
  // attempt left no memory behind.
  if (t) {
    EXPECT_EQ(t->malloc_cb, &Allocs::alloc);
    msgq_thread_end(t, nullptr);
  }
  msgq_process_end(p, nullptr);
  EXPECT_EQ(a.live.load(), 0);
}

TEST(MsgqProcess, DaemonRefusesSettingsItCannotServe) {
  EnvGuard env(nullptr, nullptr, nullptr);
  struct {
    uint16_t port;
    uint64_t size;
    uint32_t key, mode;
    // Text that the refusal must contain. Each row spoils one setting and keeps the others
    // acceptable: (1 << 44) + 1 is one byte above 2^44, 0666 lets others write, and 01600 has a
    // bit outside 0777.
    const char *why;
  } cases[] = {
      {0, 1 << 20, 1234, 0600, "daemon port 0"},       {7000, 1 << 20, 0, 0600, "IPC_PRIVATE"},
      {7000, 0, 1234, 0600, "segment size 0"},         {7000, (1ull << 44) + 1, 1234, 0600, "segment size"},
      {7000, 1 << 20, 1234, 0666, "every user write"}, {7000, 1 << 20, 1234, 01600, "not a permission mode"},
  };
  for (auto &c : cases) {
    // New counters for each row, so a leak is reported against the row that caused it.
    Allocs a;
    msgq_callbacks cb{};
    cb.malloc_cb = &Allocs::alloc;
    cb.free_cb = &Allocs::release;
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        msgq_process_begin("127.0.0.1", &cb, &a, nullptr, MSGQ_PROCESS_FLAG_DAEMON, c.port, c.size, c.key, c.mode),
        nullptr)
        << c.why;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("msgq daemon not started: "), std::string::npos) << c.why;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    EXPECT_EQ(a.live.load(), 0) << c.why;  // nothing left behind
  }
}

TEST(MsgqProcess, AClientWithoutItsDaemonBegins) {
  // Nobody listens at the port: the process starts without daemon data
  // and asks again when a request needs the daemon.
  EnvGuard env(nullptr, nullptr, nullptr);
  // Without the daemon flag, port 1 names the daemon to ask, and key 77 is kept in the context
  // although no daemon confirmed it.
  msgq_pctx *p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, 0, 1, 0, 77, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->daemon_pid, 0u);
  EXPECT_EQ(p->shm_key, 77u);
  // The helper thread runs even though no daemon answered.
  EXPECT_EQ(msgq_aref(p->helper_status).load(), uint32_t(msgq_helper_running));
  msgq_tctx *t = msgq_thread_begin(p, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(p->daemon_pid, 0u);
  msgq_thread_end(t, nullptr);
  msgq_process_end(p, nullptr);
}

// Thread contexts need the transport stand-in's ports.
class MsgqThreads : public testing::Test {
 protected:
  // A member of the fixture, so the trace variables are cleared before the test body runs and
  // restored after it.
  EnvGuard env{nullptr, nullptr, nullptr};
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; a null
  // context is reported and still returned.
  msgq_pctx *begin(uint32_t flags) {
    msgq_pctx *p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, flags, 0, 0, 0, 0);
    EXPECT_NE(p, nullptr);
    return p;
  }
  // One more thread context is refused, with the alert on standard error.
  static void expect_no_more_threads(msgq_pctx *p) {
    // Only usable on a process without an alert callback, since the text is looked for on standard
    // error. The caller must hold the one client context that is allowed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(msgq_thread_begin(p, 0), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Multi-thread is not enabled\n"), std::string::npos);
  }
  // False while the transport stand-in cannot make ports.
  static bool ports(msgq_pctx *p) {
    // The probe ends its context at once, so its id and its place in the thread count are free
    // again before the test looks at them.
    msgq_tctx *t = msgq_thread_begin(p, 0);
    if (!t) return false;
    msgq_thread_end(t, nullptr);
    return true;
  }
};

// The helper thread of the process holds the first id (1).
TEST_F(MsgqThreads, IdsComeFromTheLocalTableAndAreReused) {
  msgq_pctx *p = begin(MSGQ_PROCESS_FLAG_MULTITHREAD);
  if (!ports(p)) {
    msgq_process_end(p, nullptr);
    GTEST_SKIP() << "transport stand-in has no ports yet";
  }
  ASSERT_NE(p->helper_tctx, nullptr);
  EXPECT_EQ(p->helper_tctx->id, 1u);
  EXPECT_EQ(p->pctx_tcnt, 1u);
  msgq_tctx *a = msgq_thread_begin(p, 0);
  msgq_tctx *b = msgq_thread_begin(p, 0);
  msgq_tctx *c = msgq_thread_begin(p, 0);
  ASSERT_TRUE(a && b && c);
  // Ids continue after the helper's 1, and each of these contexts has a tnum one below its id. The
  // count of 4 below includes the helper.
  EXPECT_EQ(a->id, 2u);
  EXPECT_EQ(b->id, 3u);
  EXPECT_EQ(c->id, 4u);
  EXPECT_EQ(a->tnum, 1u);
  EXPECT_EQ(c->tnum, 3u);
  EXPECT_EQ(p->pctx_tcnt, 4u);
  // A table entry's index is the id minus one, so entry 2 is b's, with id 3. Ending b below must
  // clear this entry and no other one is checked.
  EXPECT_EQ(p->tid_table[2].os_pid, uint32_t(getpid()));
  // The live entry records the kernel's thread id of the beginning thread, here the test's own.
  EXPECT_EQ(p->tid_live[2].tid, uint32_t(gettid()));
  EXPECT_NE(p->tid_live[2].start, 0u);
  EXPECT_NE(a->port, nullptr);
  EXPECT_NE(a->lctx, nullptr);
  EXPECT_EQ(a->port_trans, 3u);
  EXPECT_EQ(a->port_flags, 0x21u);
  // The port address is 32 bytes, and the window carries the same one as the port itself.
  EXPECT_EQ(memcmp(a->rdma_window.pidrec.addr, a->port_addr, 32), 0);
  EXPECT_EQ(a->delayed_gen, 1u);
  EXPECT_STREQ(a->stats[0].name, "READ TIME");
  EXPECT_STREQ(a->stats[9].name, "WRITE RWAKE TIME");
  EXPECT_EQ(a->stats[4].a, 1u);
  EXPECT_EQ(a->stats[4].b, 2u);
  EXPECT_NE(memcmp(a->port_addr, b->port_addr, 32), 0);

  // Ending the middle context leaves a gap between 2 and 4; the next begin must fill it with id 3
  // instead of going on to 5.
  msgq_thread_end(b, nullptr);
  EXPECT_EQ(p->tid_table[2].os_pid, 0u);
  EXPECT_EQ(p->tid_live[2].tid, 0u);
  msgq_tctx *d = msgq_thread_begin(p, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id, 3u);
  for (auto *t : {a, c, d}) msgq_thread_end(t, nullptr);
  EXPECT_EQ(p->pctx_tcnt, 1u);
  msgq_process_end(p, nullptr);
}

TEST_F(MsgqThreads, FullIdTableRefusesAndUnwinds) {
  msgq_pctx *p = begin(MSGQ_PROCESS_FLAG_MULTITHREAD);
  if (!ports(p)) {
    msgq_process_end(p, nullptr);
    GTEST_SKIP() << "transport stand-in has no ports yet";
  }
  // (Stored atomically: the helper thread scans the table meanwhile.)
  for (uint32_t i = 1; i < MSGQ_MAX_TID; i++) msgq_astore32(p->tid_table[i].os_pid, 1);  // every id held elsewhere
  EXPECT_EQ(msgq_thread_begin(p, 0), nullptr);
  // A refused begin must also give back its share of the thread count, or later begins would be
  // counted wrongly.
  EXPECT_EQ(p->pctx_tcnt, 1u);  // the helper's
  // With only the last entry free, the search has to reach the end of the table and give the
  // highest id.
  msgq_astore32(p->tid_table[MSGQ_MAX_TID - 1].os_pid, 0);
  msgq_tctx *t = msgq_thread_begin(p, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->id, uint64_t(MSGQ_MAX_TID));
  msgq_thread_end(t, nullptr);
  // These marks belong to no thread context, so no thread end would clear them.
  for (uint32_t i = 1; i < MSGQ_MAX_TID; i++) msgq_astore32(p->tid_table[i].os_pid, 0);
  msgq_process_end(p, nullptr);
}

TEST_F(MsgqThreads, WithoutMultiThreadFlagTheHelperAndOneClient) {
  // The helper thread's context counts, and the process lock is not real:
  // one client thread context may be begun beside it, a second is refused.
  msgq_pctx *p = begin(0);
  if (!ports(p)) {
    msgq_process_end(p, nullptr);
    GTEST_SKIP() << "transport stand-in has no ports yet";
  }
  ASSERT_EQ(msgq_aref(p->helper_status).load(), uint32_t(msgq_helper_running));
  msgq_tctx *a = msgq_thread_begin(p, 0);
  ASSERT_NE(a, nullptr);
  expect_no_more_threads(p);
  EXPECT_EQ(p->pctx_tcnt, 2u);
  // Ending the client context gives its place back, so the begin that was refused a moment ago now
  // succeeds.
  msgq_thread_end(a, nullptr);
  msgq_tctx *b = msgq_thread_begin(p, 0);
  EXPECT_NE(b, nullptr);
  msgq_thread_end(b, nullptr);
  EXPECT_EQ(p->pctx_tcnt, 1u);
  msgq_process_end(p, nullptr);
}

TEST_F(MsgqThreads, LimitIsReservedAtomically) {
  msgq_pctx *p = begin(0);
  if (!ports(p)) {
    msgq_process_end(p, nullptr);
    GTEST_SKIP() << "transport stand-in has no ports yet";
  }
  constexpr int kThreads = 8;
  // go holds the threads back until all are created, so that their begins overlap; end keeps them
  // alive until the checks are done.
  std::atomic<bool> go{false}, end{false};
  std::atomic<int> ok{0}, tried{0};
  // Sized in advance: each thread writes only its own element, so the vector needs no lock.
  std::vector<msgq_tctx *> got(kThreads, nullptr);
  std::vector<std::thread> th;
  // Covers the alerts of the refused threads. It is read only after every thread has tried, and
  // the text itself is not checked.
  testing::internal::CaptureStderr();
  // Each thread ends its own context, while it still lives.
  for (int i = 0; i < kThreads; i++)
    th.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      got[i] = msgq_thread_begin(p, 0);
      if (got[i]) ok++;
      tried++;
      while (!end) std::this_thread::yield();
      // The winner keeps its context until end is set; if it ended sooner, a late thread could
      // take the place and ok would reach 2. The refused threads pass null, which is accepted.
      msgq_thread_end(got[i], nullptr);
    });
  go = true;
  while (tried.load() != kThreads) std::this_thread::yield();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(p->pctx_tcnt, 2u);
  end = true;
  for (auto &x : th) x.join();
  EXPECT_EQ(p->pctx_tcnt, 1u);
  msgq_process_end(p, nullptr);
}

TEST_F(MsgqThreads, ConcurrentBeginsGetDistinctIds) {
  msgq_pctx *p = begin(MSGQ_PROCESS_FLAG_MULTITHREAD);
  if (!ports(p)) {
    msgq_process_end(p, nullptr);
    GTEST_SKIP() << "transport stand-in has no ports yet";
  }
  constexpr int kThreads = 12;
  std::vector<msgq_tctx *> got(kThreads, nullptr);
  std::vector<std::thread> th;
  // Each thread ends its own context while it still lives.
  std::atomic<int> begun{0};
  std::atomic<bool> end{false};
  for (int i = 0; i < kThreads; i++)
    th.emplace_back([&, i] {
      // Stored before begun is raised, so the main thread sees every element once the count is
      // complete.
      got[i] = msgq_thread_begin(p, 0);
      begun++;
      while (!end) std::this_thread::yield();
      msgq_thread_end(got[i], nullptr);
    });
  while (begun.load() != kThreads) std::this_thread::yield();
  std::set<uint64_t> ids;
  for (auto *t : got) {
    ASSERT_NE(t, nullptr);
    ids.insert(t->id);
  }
  // Twelve different ids with lowest 2 and highest 13 leave no room for a gap, so the ids are
  // dense as well as distinct.
  EXPECT_EQ(ids.size(), size_t(kThreads));
  EXPECT_EQ(*ids.begin(), 2u);
  EXPECT_EQ(*ids.rbegin(), uint64_t(kThreads) + 1);
  end = true;
  for (auto &x : th) x.join();
  EXPECT_EQ(p->pctx_tcnt, 1u);
  // Starts at 1 because entry 0 still belongs to the helper.
  for (uint32_t i = 1; i < MSGQ_MAX_TID; i++) EXPECT_EQ(p->tid_table[i].os_pid, 0u);
  msgq_process_end(p, nullptr);
}

TEST_F(MsgqThreads, TransportFailuresUnwind) {
  // One callback context for the allocator and the text callbacks.
  struct Both {
    Allocs a;
    TraceSink sink;
    static void *alloc(void *c, uint64_t n) { return Allocs::alloc(&static_cast<Both *>(c)->a, n); }
    static void release(void *c, void *m) { Allocs::release(&static_cast<Both *>(c)->a, m); }
    // Variable arguments cannot be passed on to another variadic function, so the text is
    // formatted here, cut at 4095 characters, and handed on through "%s" so that a percent sign in
    // it is not read again.
    static int text(void *c, const char *fmt, ...) {
      char buf[4096];
      va_list ap;
      va_start(ap, fmt);
      vsnprintf(buf, sizeof buf, fmt, ap);
      va_end(ap);
      return TraceSink::cb(&static_cast<Both *>(c)->sink, "%s", buf);
    }
  } both;
  Allocs &a = both.a;
  TraceSink &sink = both.sink;
  msgq_callbacks cb{};
  cb.malloc_cb = &Both::alloc;
  cb.free_cb = &Both::release;
  cb.alert_cb = &Both::text;
  cb.trace_cb = &Both::text;
  // Setting the level switches tracing on, which lets the failure texts reach the sink.
  EnvGuard on("1", nullptr, nullptr);
  msgq_pctx *p = msgq_process_begin("127.0.0.1", &cb, &both, nullptr, MSGQ_PROCESS_FLAG_MULTITHREAD, 0, 0, 0, 0);
  ASSERT_NE(p, nullptr);
  if (!ports(p)) {
    msgq_process_end(p, nullptr);
    GTEST_SKIP() << "transport stand-in has no ports yet";
  }
  // What the process and its helper hold with no client context; each failed or ended context must
  // bring the count back to this.
  int64_t base = a.live.load();
  struct {
    const char *op;
    const char *text;
  } cases[] = {
      {"trelk.cini", "trelkcini failed\n"},
      {"trelk.pcreate", "Failed to create tctx trelk port\n"},
  };
  for (auto &c : cases) {
    stub_instr_reset();
    int rule = stub_instr_inject(c.op, 1, 3, 21, STUB_INSTR_ONCE);
    ASSERT_GT(rule, 0);
    sink.clear();
    EXPECT_EQ(msgq_thread_begin(p, 0), nullptr) << c.op;
    // Shows that the begin failed because of the injected error and not for some other reason.
    EXPECT_EQ(stub_instr_inject_fired(rule), 1u) << c.op;
    EXPECT_TRUE(sink.contains(c.text)) << c.op;
    EXPECT_FALSE(sink.contains("pdel failed")) << c.op;  // only what was made is deleted
    EXPECT_EQ(p->pctx_tcnt, 1u);                         // the helper's
    EXPECT_EQ(a.live.load(), base) << c.op;              // everything built was freed
    for (uint32_t i = 1; i < MSGQ_MAX_TID; i++) EXPECT_EQ(p->tid_table[i].os_pid, 0u);
  }
  // A failure to delete the port at thread end is traced; the context's
  // deletion takes the port down and the memory is freed all the same.
  struct {
    const char *op;
    // The 3 is the value injected below. The thread is 2 because the helper holds id 1 and no
    // other context is alive.
    const char *text;
  } end_cases[] = {
      {"trelk.pdel", "trelk pdel failed with 3 for thread 2\n"},
  };
  for (auto &c : end_cases) {
    stub_instr_reset();
    msgq_tctx *t = msgq_thread_begin(p, 0);
    ASSERT_NE(t, nullptr);
    // Injected only after the begin has succeeded, so the failure meets the port deletion at
    // thread end.
    int rule = stub_instr_inject(c.op, 1, 3, 21, STUB_INSTR_ONCE);
    sink.clear();
    msgq_thread_end(t, nullptr);
    EXPECT_EQ(stub_instr_inject_fired(rule), 1u) << c.op;
    EXPECT_TRUE(sink.contains(c.text)) << c.op;
    EXPECT_EQ(a.live.load(), base) << c.op;
    EXPECT_EQ(p->pctx_tcnt, 1u);
  }
  stub_instr_reset();
  msgq_process_end(p, nullptr);
  EXPECT_EQ(a.live.load(), 0);
}

TEST(MsgqProcess, EndStopsAndJoinsTheHelperBeforeFreeing) {
  // The helper sleeps between scans: process end wakes it, waits until it
  // has ended its own thread context and joins it before anything goes.
  EnvGuard env(nullptr, nullptr, nullptr);
  Allocs a;
  msgq_callbacks cb{};
  cb.malloc_cb = &Allocs::alloc;
  cb.free_cb = &Allocs::release;
  // Both modes are tried, because the helper exists with and without the multi-thread flag.
  for (uint32_t flags : {0u, MSGQ_PROCESS_FLAG_MULTITHREAD}) {
    msgq_pctx *p = msgq_process_begin("127.0.0.1", &cb, &a, nullptr, flags, 0, 0, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(msgq_aref(p->helper_status).load(), uint32_t(msgq_helper_running));
    ASSERT_NE(p->helper_tctx, nullptr);
    EXPECT_EQ(p->helper_tctx->special, 1u);
    EXPECT_NE(p->helper_tctx->port, nullptr);
    msgq_process_end(p, nullptr);
    // Zero after each round also lets the same counters serve the next one.
    EXPECT_EQ(a.live.load(), 0) << "the helper's context and the process's are freed";
  }
}

// Callers may pass on the null of a failed begin without a check, as the refused threads above do.
TEST(MsgqThreadEnd, NullIsHarmless) {
  msgq_thread_end(nullptr, nullptr);
  msgq_process_end(nullptr, nullptr);
  EXPECT_EQ(msgq_thread_begin(nullptr, 0), nullptr);
}

}  // namespace
