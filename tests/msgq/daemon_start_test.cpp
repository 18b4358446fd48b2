// msgqd: start and readiness, the segment it makes, its stop, the segments
// and settings it refuses, and the take-over of a segment left by a daemon
// that was killed.
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace daemon_test;

namespace {

constexpr uint64_t kSize = 8u << 20;

// A process that lives until the test ends it.
struct Sleeper {
  pid_t pid = fork();
  Sleeper() {
    if (pid == 0) {
      pause();
      _exit(0);
    }
  }
  ~Sleeper() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

TEST(MsgqDaemonStart, MakesItsSegmentAndStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    RunningDaemon r{uint32_t(sig)};
    ASSERT_TRUE(r.start()) << r.d.err();
    EXPECT_NE(r.d.ready_line.find("pid " + std::to_string(r.d.pid) + " "), std::string::npos) << r.d.ready_line;
    EXPECT_NE(r.d.ready_line.find("port " + std::to_string(r.port) + " "), std::string::npos) << r.d.ready_line;
    msgq_seg_hdr *seg = r.seg.attach();
    ASSERT_NE(seg, nullptr);
    EXPECT_STREQ(seg->signature_msgq_seg_hdr, "Segment");
    EXPECT_EQ(seg->ip_msgq_seg_hdr, kLoopbackNet);
    EXPECT_EQ(seg->port_msgq_seg_hdr, r.port);
    EXPECT_EQ(seg->key_msgq_seg_hdr, r.seg.key);
    EXPECT_EQ(int(seg->shmid_msgq_seg_hdr), r.seg.shmid());
    EXPECT_EQ(seg->size_msgq_seg_hdr, kSize);
    EXPECT_EQ(seg->used_msgq_seg_hdr.next, 0x20u);
    EXPECT_EQ(seg->used_msgq_seg_hdr.prev, 0x20u);
    EXPECT_EQ(seg->free_msgq_seg_hdr.next, 0x30u);
    EXPECT_EQ(seg->free_msgq_seg_hdr.prev, 0x30u);
    EXPECT_EQ(seg->next_msgq_seg_hdr, uint64_t(MSGQ_SEG_HDR_SIZE));
    EXPECT_EQ(seg->left_msgq_seg_hdr, kSize);
    EXPECT_EQ(seg->pid_msgq_seg_hdr, int64_t(r.d.pid));
    EXPECT_EQ(seg->pidstart_msgq_seg_hdr, msgq_start32(msgq_proc_start_time(uint32_t(r.d.pid))));
    EXPECT_EQ(seg->incarnation_msgq_seg_hdr, 1u);
    shmid_ds ds = r.seg.stat();
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_segsz, kSize + MSGQ_SEG_HDR_SIZE);
    EXPECT_EQ(ds.shm_perm.uid, geteuid());
    EXPECT_EQ(r.d.stop(sig), 0) << r.d.err();
    EXPECT_NE(r.d.err().find("msgqd: stopped"), std::string::npos);
    // The segment outlives its daemon.
    EXPECT_EQ(seg->incarnation_msgq_seg_hdr, 1u);
    EXPECT_GE(r.seg.shmid(), 0);
    shmdt(seg);
  }
}

TEST(MsgqDaemonStart, TheModeGivenIsTheSegmentsMode) {
  SegmentKey key(20);
  Msgqd d;
  ASSERT_TRUE(d.start(free_port(), key.key, kSize, kLoopback, "0640"));
  ASSERT_TRUE(d.wait_ready()) << d.err();
  EXPECT_EQ(key.stat().shm_perm.mode & 0777, 0640u);
  EXPECT_EQ(d.stop(), 0);
}

TEST(MsgqDaemonStart, BadOptionsExitWithTwoAndSayWhy) {
  struct {
    std::vector<std::string> args;
    const char *text;
  } cases[] = {
      {{"--key", "5"}, "--port is needed"},
      {{"--port", "7000"}, "--key is needed"},
      {{"--port", "0", "--key", "5"}, "--port 0"},
      {{"--port", "70000", "--key", "5"}, "--port 70000"},
      {{"--port", "7000", "--key", "0"}, "--key 0"},
      {{"--port", "7000", "--key", "5", "--size", "0"}, "--size 0"},
      {{"--port", "7000", "--key", "5", "--size", "12X"}, "--size 12X"},
      {{"--port", "7000", "--key", "5", "--ip", "localhost"}, "not a dotted IPv4 address"},
      {{"--port", "7000", "--key", "5", "--mode", "0666"}, "every user write"},
      {{"--port", "7000", "--key", "5", "--mode", "999"}, "not an octal permission mode"},
      {{"--port", "7000", "--key", "5", "extra"}, "unexpected argument extra"},
  };
  for (auto &c : cases) {
    Msgqd d;
    ASSERT_TRUE(d.start(c.args));
    EXPECT_EQ(d.wait_exit(), 2) << c.text;
    EXPECT_NE(d.err().find(c.text), std::string::npos) << d.err();
  }
}

// A segment left by a stopped daemon refuses a daemon of another address,
// port or size, and stays as it was.
TEST(MsgqDaemonStart, RefusesTheSegmentOfAnotherDaemon) {
  RunningDaemon first(30);
  ASSERT_TRUE(first.start()) << first.d.err();
  ASSERT_EQ(first.d.stop(), 0);
  struct {
    const char *ip;
    bool other_port;
    uint64_t size;
    const char *text;
  } cases[] = {
      {kLoopback, true, kSize, "daemon ip and port do not match - skipping"},
      {"127.0.0.2", false, kSize, "daemon ip and port do not match - skipping"},
      {kLoopback, false, kSize / 2, "daemon shm sizes 8388608 4194304 do not match"},
      {kLoopback, false, kSize * 2, "daemon shm sizes"},
  };
  msgq_seg_hdr *seg = first.seg.attach();
  ASSERT_NE(seg, nullptr);
  const int64_t pid_before = seg->pid_msgq_seg_hdr;
  for (auto &c : cases) {
    Msgqd d;
    ASSERT_TRUE(d.start(c.other_port ? free_port() : first.port, first.seg.key, c.size, c.ip));
    EXPECT_EQ(d.wait_exit(), 1) << c.text;
    std::string err = d.err();
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_NE(err.find("msgqd: the daemon could not start"), std::string::npos) << err;
    EXPECT_EQ(seg->incarnation_msgq_seg_hdr, 1u);
    EXPECT_EQ(seg->pid_msgq_seg_hdr, pid_before);
  }
  shmdt(seg);
}

TEST(MsgqDaemonStart, RefusesWhileThePreviousDaemonLives) {
  RunningDaemon first(40);
  ASSERT_TRUE(first.start()) << first.d.err();
  // The same address and port: its listening socket is in the way.
  {
    Msgqd d;
    ASSERT_TRUE(d.start(first.port, first.seg.key, kSize));
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_NE(d.err().find("cannot listen on 127.0.0.1:" + std::to_string(first.port)), std::string::npos) << d.err();
  }
  ASSERT_EQ(first.d.stop(), 0);

  // The segment names a live process as its daemon (with its start time, or
  // without one as older segments do): it is not taken.
  Sleeper owner;
  msgq_seg_hdr *seg = first.seg.attach();
  ASSERT_NE(seg, nullptr);
  for (uint32_t start : {msgq_start32(msgq_proc_start_time(uint32_t(owner.pid))), 0u}) {
    seg->pid_msgq_seg_hdr = owner.pid;
    seg->pidstart_msgq_seg_hdr = start;
    Msgqd d;
    ASSERT_TRUE(d.start(first.port, first.seg.key, kSize));
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_NE(d.err().find("Exiting as daemon pid " + std::to_string(owner.pid) + "(incar - 1) own the shared memory"),
              std::string::npos)
        << d.err();
    EXPECT_EQ(seg->pid_msgq_seg_hdr, int64_t(owner.pid));
    EXPECT_EQ(seg->incarnation_msgq_seg_hdr, 1u);
  }
  // The same pid with another start time is another process that got the
  // pid since: the segment is taken over.
  seg->pidstart_msgq_seg_hdr = msgq_start32(msgq_proc_start_time(uint32_t(owner.pid))) + 1;
  Msgqd d;
  ASSERT_TRUE(d.start(first.port, first.seg.key, kSize));
  ASSERT_TRUE(d.wait_ready()) << d.err();
  EXPECT_EQ(seg->pid_msgq_seg_hdr, int64_t(d.pid));
  EXPECT_EQ(seg->incarnation_msgq_seg_hdr, 2u);
  EXPECT_EQ(d.stop(), 0);
  shmdt(seg);
}

TEST(MsgqDaemonStart, RefusesSegmentsThatAreNotSafeToUse) {
  struct Case {
    const char *name;
    size_t size;
    int mode;
    bool header;
    uid_t uid;
    const char *text;
  };
  const uid_t me = geteuid();
  std::vector<Case> cases = {
      {"writable by others", kSize + MSGQ_SEG_HDR_SIZE, 0666, true, me, "segment writable by others (mode 666)"},
      {"too small for its header", 100, 0600, false, me, "daemon shm sizes"},
      {"no signature", kSize + MSGQ_SEG_HDR_SIZE, 0600, false, me, "signature does not match - skipping"},
  };
  if (me == 0) cases.push_back({"another user's", kSize + MSGQ_SEG_HDR_SIZE, 0600, true, 4321, "segment of user 4321"});
  uint32_t n = 50;
  for (auto &c : cases) {
    SegmentKey key(n++);
    uint16_t port = free_port();
    int id = shmget(key_t(key.key), c.size, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_GE(id, 0) << c.name;
    auto *seg = static_cast<msgq_seg_hdr *>(shmat(id, nullptr, 0));
    if (c.header) {
      memcpy(seg->signature_msgq_seg_hdr, "Segment", 8);
      seg->ip_msgq_seg_hdr = kLoopbackNet;
      seg->port_msgq_seg_hdr = port;
      seg->size_msgq_seg_hdr = kSize;
      msgq_seg_init_lists(seg, kSize);
    }
    shmdt(seg);
    if (c.uid != me) {
      shmid_ds ds{};
      shmctl(id, IPC_STAT, &ds);
      ds.shm_perm.uid = c.uid;
      ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
    }
    Msgqd d;
    ASSERT_TRUE(d.start(port, key.key, kSize));
    EXPECT_EQ(d.wait_exit(), 1) << c.name;
    EXPECT_NE(d.err().find(c.text), std::string::npos) << c.name << ": " << d.err();
  }
}

// A daemon killed without a chance to clean up leaves its segment; the next
// one takes it over with the next incarnation, and resolves what the
// earlier one left in it.
TEST(MsgqDaemonStart, TakesOverTheSegmentOfAKilledDaemon) {
  RunningDaemon first(60);
  ASSERT_TRUE(first.start()) << first.d.err();
  first.d.kill9();

  // Queues as the killed daemon left them: a root made to be kept, one
  // that is not, and a client queue.
  msgq_seg_hdr *seg = first.seg.attach();
  ASSERT_NE(seg, nullptr);
  msgq_test::FakeProcess fp;
  fp.p->daemon = 1;
  fp.p->seg = seg;
  fp.p->seg_size = kSize;
  msgq_tctx *t = fp.thread(0);
  t->daemon = 1;
  msgq_key kept_key{0, 1, 11, kLoopbackNet, first.seg.key};
  msgque *kept = msgq_create_shm_q(t, 4, 1, 1, 4096, msgq_create_flag_REUSE, kept_key, {});
  msgque *plain = msgq_create_shm_q(t, 4, 1, 1, 4096, 0, msgq_key{0, 1, 12, kLoopbackNet, first.seg.key}, {});
  msgque *client = msgq_create_shm_q(t, 4, 0, 1, 4096, 0, msgq_key{0, 1, 13, kLoopbackNet, first.seg.key}, {});
  ASSERT_TRUE(kept && plain && client);
  const uint64_t plain_off = msgq_q2off(t, plain), client_off = msgq_q2off(t, client);
  fp.p->seg = nullptr;

  for (uint64_t incarnation : {2u, 3u}) {
    Msgqd next;
    ASSERT_TRUE(next.start(first.port, first.seg.key, kSize));
    ASSERT_TRUE(next.wait_ready()) << next.err();
    EXPECT_EQ(seg->incarnation_msgq_seg_hdr, incarnation);
    EXPECT_EQ(seg->pid_msgq_seg_hdr, int64_t(next.pid));
    EXPECT_EQ(seg->pidstart_msgq_seg_hdr, msgq_start32(msgq_proc_start_time(uint32_t(next.pid))));
    next.kill9();
  }
  // The kept root is resolved at each take-over and carries the last
  // incarnation in its key; the others went back to the free list.
  EXPECT_EQ(kept->msgq_state, uint32_t(msgqstCLOSED));
  EXPECT_EQ(kept->msgq_key.incarnation, 3u);
  EXPECT_EQ(reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(kept) - sizeof(msgq_seg_block))->incarnation,
            3u);
  std::vector<uint64_t> free_blocks;
  for (uint64_t o = seg->free_msgq_seg_hdr.next; o != 0x30;
       o = reinterpret_cast<msgq_seg_list *>(reinterpret_cast<char *>(seg) + o)->next)
    free_blocks.push_back(o);
  EXPECT_EQ(free_blocks.size(), 2u);
  for (uint64_t off : {plain_off, client_off})
    EXPECT_NE(std::find(free_blocks.begin(), free_blocks.end(), off - sizeof(msgq_seg_block)), free_blocks.end());
  shmdt(seg);
}

}  // namespace
