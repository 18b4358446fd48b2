// Liveness of processes and threads, the helper thread's scan for threads
// that ended without thread end, and the daemon loop run on a thread of the
// test: its dead-process scan, its stop and a second daemon of the same
// process.
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace daemon_test;
using msgq_test::FakeProcess;
using msgq_test::TraceSink;

namespace {

char proc_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

// Waits for a condition a handshake bound long.
template <class F>
bool eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(MsgqLiveness, AZombieIsDead) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_TRUE(eventually([&] { return proc_state(child) == 'Z'; }));
  EXPECT_EQ(kill(child, 0), 0) << "its /proc entry and its pid are still there";
  EXPECT_EQ(msgq_check_pid_alive(nullptr, uint32_t(child)), 0);
  EXPECT_EQ(msgq_proc_start_time(uint32_t(child)), 0u);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(msgq_check_pid_alive(nullptr, uint32_t(child)), 0);
}

TEST(MsgqLiveness, APidIsItsProcessOnlyWithItsStartTime) {
  const uint32_t me = uint32_t(getpid());
  const uint32_t start = msgq_start32(msgq_proc_start_time(me));
  ASSERT_NE(msgq_proc_start_time(me), 0u);
  struct {
    uint32_t pid, start;
    int alive;
  } cases[] = {
      {me, 0, 1},                           // start unknown: the pid decides
      {me, start, 1},                       // the same process
      {me, start + 1, 0},                   // a process that got the pid since
      {0, 0, 0},          {4194305, 0, 0},  // beyond any pid
      {UINT32_MAX, 0, 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(msgq_check_process_alive(nullptr, c.pid, c.start), c.alive) << c.pid << " " << c.start;
}

TEST(MsgqLiveness, AThreadThatEndedIsDead) {
  FakeProcess fp;
  msgq_tctx *t = fp.thread(1);
  std::atomic<uint32_t> tid{0};
  std::atomic<uint64_t> start{0};
  std::atomic<bool> leave{false};
  std::thread th([&] {
    tid = uint32_t(gettid());
    start = msgq_thread_start_time(tid);
    while (!leave) std::this_thread::yield();
  });
  ASSERT_TRUE(eventually([&] { return start.load() != 0; }));
  EXPECT_EQ(msgq_check_thread_alive(t, tid, start), 1);
  EXPECT_EQ(msgq_check_thread_alive(t, tid, 0), 1);
  EXPECT_EQ(msgq_check_thread_alive(t, tid, start + 1), 0) << "another thread with that id";
  leave = true;
  th.join();
  // The kernel may reap the task a moment after the join returns.
  EXPECT_TRUE(eventually([&] { return msgq_check_thread_alive(t, tid, start) == 0; }));
  EXPECT_EQ(msgq_check_thread_alive(t, uint32_t(gettid()), msgq_thread_start_time(uint32_t(gettid()))), 1);
  EXPECT_EQ(msgq_check_thread_alive(t, 0, 0), 1) << "an id not known yet is taken as alive";
}

// One scan of a table with every kind of entry.
TEST(MsgqHelper, AScanFreesTheIdsOfEndedThreadsOnly) {
  FakeProcess fp(MSGQ_PROCESS_FLAG_MULTITHREAD);
  TraceSink sink;
  msgq_tctx *helper = fp.thread(1, &sink, 1);
  std::atomic<uint32_t> ended_tid{0};
  std::thread([&] { ended_tid = uint32_t(gettid()); }).join();
  // Gone from the kernel's task list (it may be reaped a moment after the join).
  ASSERT_TRUE(eventually([&] { return msgq_thread_start_time(ended_tid) == 0; }));
  const uint32_t me = fp.p->pid, my_tid = uint32_t(gettid());
  auto set = [&](uint32_t id, uint32_t pid, uint32_t tid, uint64_t start) {
    fp.p->tid_table[id - 1].os_pid = pid;
    fp.p->tid_table[id - 1].os_thread = id;
    fp.p->tid_live[id - 1].tid = tid;
    fp.p->tid_live[id - 1].start = start;
  };
  set(1, me, my_tid, 0);                                   // the helper itself
  set(2, me, my_tid, msgq_thread_start_time(my_tid));      // alive
  set(3, me, ended_tid, 0);                                // ended
  set(4, me + 1, ended_tid, 0);                            // another process's entry
  set(5, me, 0, 0);                                        // still being set up
  set(6, me, my_tid, msgq_thread_start_time(my_tid) + 1);  // another thread got the id
  // The ended thread died holding the process lock.
  ASSERT_EQ(sem_wait(&fp.p->pvt_sem), 0);
  fp.p->pvt_owner = 3;
  fp.p->tlock_log[3] = msgq_tlock_journal{3, 2, {state_trying_tlock, state_own_tlock}};
  EXPECT_EQ(msgq_helper_scan(helper), 2u);
  for (uint32_t id : {1u, 2u, 4u, 5u}) EXPECT_NE(fp.p->tid_table[id - 1].os_pid, 0u) << id;
  for (uint32_t id : {3u, 6u}) {
    EXPECT_EQ(fp.p->tid_table[id - 1].os_pid, 0u) << id;
    EXPECT_EQ(fp.p->tid_live[id - 1].tid, 0u) << id;
  }
  EXPECT_TRUE(sink.contains("thread id 3 (kernel thread " + std::to_string(ended_tid) + ") ended without thread end"));
  EXPECT_TRUE(sink.contains("MSGQ recovering thread lock"));
  EXPECT_EQ(fp.p->pvt_owner, 0u);
  EXPECT_EQ(msgq_pvt_lock(helper), msgqerrNONE) << "the lock can be had again";
  msgq_pvt_unlock(helper);
  EXPECT_EQ(msgq_helper_scan(helper), 0u);
}

// The helper thread of a real process finds a thread that began and ended
// without thread end, and its id is given to the next thread.
TEST(MsgqHelper, TheHelperFreesTheIdOfAThreadThatEndedWithoutThreadEnd) {
  msgq_pctx *p = msgq_process_begin(kLoopback, nullptr, nullptr, nullptr, MSGQ_PROCESS_FLAG_MULTITHREAD, 0, 0, 0, 0);
  ASSERT_NE(p, nullptr);
  msgq_tctx *orphan = nullptr;
  std::thread([&] { orphan = msgq_thread_begin(p, 0); }).join();
  ASSERT_NE(orphan, nullptr);
  const uint64_t id = orphan->id;
  // (The helper reads and clears the table while the test looks at it.)
  auto holder = [&] { return msgq_aref(p->tid_table[id - 1].os_pid).load(); };
  ASSERT_NE(holder(), 0u);
  EXPECT_TRUE(eventually([&] { return msgq_aref(p->tid_table[id - 1].os_pid).load() == 0; }));
  msgq_tctx *next = msgq_thread_begin(p, 0);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->id, id);
  // The ended thread's context is given back by another thread: the id,
  // now the new thread's, stays with it.
  msgq_thread_end(orphan, nullptr);
  EXPECT_EQ(holder(), p->pid);
  msgq_thread_end(next, nullptr);
  EXPECT_EQ(holder(), 0u);
  msgq_process_end(p, nullptr);
}

// ---------------------------------------------------------------------------
// The daemon loop on a thread of the test.

TEST(MsgqDaemonLoop, ScansForDeadProcessesWhileItServes) {
  SegmentKey key(90);
  uint16_t port = free_port();
  ThreadDaemon d;
  ASSERT_TRUE(d.start(port, key.key, 4u << 20));
  // A process of the test asks it.
  msgq_pctx *client = msgq_process_begin(kLoopback, nullptr, nullptr, nullptr, 0, port, 0, 0, 0);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->daemon_pid, uint32_t(getpid()));
  EXPECT_EQ(client->shm_key, key.key);
  msgq_process_end(client, nullptr);

  // Thread ids held by a dead process and by a live one.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  msgq_seg_hdr *seg = key.attach();
  ASSERT_NE(seg, nullptr);
  msgq_idtab_entry *tab = seg->idtable_msgq_seg_hdr;
  msgq_aref(tab[9].os_pid).store(uint32_t(getpid()));
  msgq_aref(tab[9].os_start).store(msgq_start32(msgq_proc_start_time(uint32_t(getpid()))));
  msgq_aref(tab[4].os_pid).store(uint32_t(dead));
  EXPECT_TRUE(eventually([&] { return msgq_aref(tab[4].os_pid).load() == 0; }));
  EXPECT_EQ(msgq_aref(tab[9].os_pid).load(), uint32_t(getpid()));
  // A live pid with another start time is not that process.
  msgq_aref(tab[9].os_start).store(msgq_aref(tab[9].os_start).load() + 1);
  EXPECT_TRUE(eventually([&] { return msgq_aref(tab[9].os_pid).load() == 0; }));
  shmdt(seg);

  msgq_pctx *p = d.finish();
  ASSERT_NE(p, nullptr) << "a stopped daemon returns its process context";
  EXPECT_EQ(p->daemon, 1u);
  EXPECT_EQ(p->seg, nullptr) << "detached";
  EXPECT_EQ(p->pctx_tcnt, 0u);
  msgq_process_end(p, nullptr);
}

TEST(MsgqDaemonLoop, ADaemonOfThisProcessStartsAgainAfterItsStop) {
  SegmentKey key(91);
  uint16_t port = free_port();
  for (uint64_t incarnation : {1u, 2u}) {
    ThreadDaemon d;
    ASSERT_TRUE(d.start(port, key.key, 4u << 20)) << incarnation;
    msgq_seg_hdr *seg = key.attach();
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->incarnation_msgq_seg_hdr, incarnation);
    shmdt(seg);
  }
}

TEST(MsgqDaemonLoop, DispatchIsRefusedBeyondItsDepth) {
  msgq_pctx *p = msgq_process_begin(kLoopback, nullptr, nullptr, nullptr, MSGQ_PROCESS_FLAG_MULTITHREAD, 0, 0, 0, 0);
  ASSERT_NE(p, nullptr);
  msgq_tctx *t = msgq_thread_begin(p, 0);
  ASSERT_NE(t, nullptr);
  TraceSink sink;
  t->trc_on = 1;
  t->trace_cb = &TraceSink::cb;
  t->cbctx = &sink;
  t->dispatch_depth = MSGQ_DISPATCH_DEPTH;
  EXPECT_EQ(msgq_dispatch_pending(t), 0u);
  EXPECT_TRUE(sink.contains("control messages left pending: 4 handlers deep"));
  t->dispatch_depth = 0;
  sink.clear();
  EXPECT_EQ(msgq_dispatch_pending(t), 0u);  // nothing pending
  EXPECT_FALSE(sink.contains("left pending"));
  EXPECT_EQ(t->dispatch_depth, 0u);
  t->trc_on = 0;
  msgq_thread_end(t, nullptr);
  msgq_process_end(p, nullptr);
}

}  // namespace
