// Shared queues between real processes through msgqd: created and opened
// by key and by name, written and read in the daemon's segment with every
// selection rule, sleepers woken across processes, thread ids from the
// daemon (given back at thread end, taken back from a dead holder), a client
// begun before its daemon, and the loss of the daemon and the take-over of
// its segment by the next one.
//
// The clients are tests/msgq/bin/shpeer.cpp processes; the test looks into
// the segment (attached here) only to see what the processes cannot tell.
#include "daemon_fixture.h"
#include "msgq_shared.h"
#include "peer_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <memory>

using namespace daemon_test;
using peer_test::Peer;

namespace {

constexpr uint32_t kShared = msgq_create_flag_SHARED;
constexpr uint64_t kSegBytes = 16u << 20;

bool unhex(const std::string &s, void *out, size_t n) {
  if (s.size() != 2 * n) return false;
  auto *b = static_cast<uint8_t *>(out);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(strtoul(s.substr(2 * i, 2).c_str(), nullptr, 16));
  return true;
}

template <class F>
bool eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A client process of the daemon and its commands.
struct Client : Peer {
  explicit Client(uint16_t port, bool multi = false) {
    program = "msgq_shpeer";
    args = {std::to_string(port)};
    if (multi) args.push_back("multi");
  }
  std::vector<std::string> ask(const std::string &c) { return words(cmd(c)); }
  // create: the result, the key and the name answered.
  uint32_t create(int32_t key, uint64_t entries, uint64_t msgsize, uint32_t flags, const char *mode = "600",
                  int32_t *key_out = nullptr, msgq_name *name = nullptr) {
    auto w = ask("create " + std::to_string(key) + " " + std::to_string(entries) + " " + std::to_string(msgsize) + " " +
                 std::to_string(flags) + " " + mode);
    if (w.size() != 4 || w[0] != "create") return 999;
    if (key_out) *key_out = int32_t(std::stol(w[2]));
    if (name && !unhex(w[3], name, sizeof *name)) return 998;
    return uint32_t(std::stoul(w[1]));
  }
  uint32_t open(uint32_t key, uint32_t *h, uint32_t access = MSGQ_ACC_RDWR, uint32_t flags = kShared,
                uint32_t timeout = 10000) {
    auto w = ask("open " + std::to_string(key) + " " + std::to_string(flags) + " " + std::to_string(access) + " " +
                 std::to_string(timeout));
    if (w.size() != 3 || w[0] != "open") return 999;
    *h = uint32_t(std::stoul(w[2]));
    return uint32_t(std::stoul(w[1]));
  }
  uint32_t open_name(const msgq_name &n, uint32_t *h, uint32_t access = MSGQ_ACC_RDWR, uint32_t flags = kShared) {
    auto w = ask("openname " + peer_test::hex_of(&n, sizeof n) + " " + std::to_string(flags) + " " +
                 std::to_string(access) + " 10000");
    if (w.size() != 3 || w[0] != "openname") return 999;
    *h = uint32_t(std::stoul(w[2]));
    return uint32_t(std::stoul(w[1]));
  }
  uint32_t write(uint32_t h, int64_t type, const std::string &text, uint32_t timeout = 10000) {
    return result("write " + std::to_string(h) + " " + std::to_string(type) + " " + text + " " +
                  std::to_string(timeout));
  }
  // "rc:type:text" of one read.
  std::string read(uint32_t h, int64_t type = 0, uint32_t flags = msgq_read_flag_NOWAIT, uint32_t timeout = 0) {
    auto w = ask("read " + std::to_string(h) + " " + std::to_string(type) + " " + std::to_string(flags) + " " +
                 std::to_string(timeout));
    return read_text(w);
  }
  static std::string read_text(const std::vector<std::string> &w) {
    if (w.size() != 4 || w[0] != "read") return "bad";
    return w[1] == "0" ? w[2] + ":" + w[3] : "rc=" + w[1];
  }
  uint64_t qoff(uint32_t h) {
    auto w = ask("qoff " + std::to_string(h));
    return w.size() == 2 ? std::stoull(w[1]) : 0;
  }
  // The thread's id and whether the daemon gave it.
  std::pair<uint64_t, bool> tid() {
    auto w = ask("tid");
    return w.size() == 3 ? std::make_pair(uint64_t(std::stoull(w[1])), w[2] == "1")
                         : std::make_pair(uint64_t(0), false);
  }
  int quit() {
    send("exit");
    std::string l = line();
    int st = finish();
    return l == "exit 0" ? st : 100;
  }
};

struct SharedProcs : testing::Test {
  RunningDaemon d{100, kSegBytes};
  msgq_seg_hdr *seg = nullptr;

  void SetUp() override {
    ASSERT_TRUE(d.start()) << d.d.err();
    seg = d.seg.attach();
    ASSERT_NE(seg, nullptr);
  }
  void TearDown() override {
    if (seg) shmdt(seg);
  }
  std::unique_ptr<Client> client(bool multi = false) {
    auto c = std::make_unique<Client>(d.port, multi);
    EXPECT_TRUE(c->start());
    return c;
  }
  msgque *queue_at(uint64_t off) { return reinterpret_cast<msgque *>(reinterpret_cast<char *>(seg) + off); }
  uint32_t holder(uint64_t id) { return msgq_aref(seg->idtable_msgq_seg_hdr[id - 1].os_pid).load(); }
  // Thread ids of the segment's table whose holder process is gone.
  uint32_t ids_of_the_dead() {
    uint32_t n = 0;
    for (uint32_t i = 0; i < MSGQ_MAX_TID; i++) {
      const msgq_idtab_entry &e = seg->idtable_msgq_seg_hdr[i];
      const uint32_t pid = msgq_aload32(e.os_pid);
      if (pid && !msgq_check_process_alive(nullptr, pid, msgq_aload32(e.os_start))) n++;
    }
    return n;
  }
};

}  // namespace

TEST_F(SharedProcs, ByKeyMessagesCrossProcessesInTheSegmentWithEverySelectionRule) {
  auto a = client(), b = client();
  constexpr int32_t kKey = 4242;
  ASSERT_EQ(a->create(kKey, 8, 4096, kShared), msgqerrNONE);
  uint32_t ah = 0, bh = 0;
  ASSERT_EQ(a->open(kKey, &ah), msgqerrNONE);
  ASSERT_EQ(b->open(kKey, &bh), msgqerrNONE);
  // Both use the one record in the segment, the daemon's shared queue.
  const uint64_t off = a->qoff(ah);
  ASSERT_NE(off, 0u);
  EXPECT_EQ(b->qoff(bh), off);
  msgque *q = queue_at(off);
  EXPECT_EQ(q->msgq_shmem, 1u);
  EXPECT_EQ(q->msgq_server, 1u);
  EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstSHARED);
  EXPECT_EQ(q->msgque_opens, 2u);

  for (auto &m : std::vector<std::pair<int, std::string>>{{3, "c3"}, {1, "a1"}, {2, "b2"}, {5, "e5"}, {1, "a1b"}})
    ASSERT_EQ(b->write(bh, m.first, m.second), msgqerrNONE);
  EXPECT_EQ(a->read(ah, 0), "3:c3");                                                 // the oldest
  EXPECT_EQ(a->read(ah, -2), "1:a1");                                                // the lowest type up to 2
  EXPECT_EQ(a->read(ah, 2), "2:b2");                                                 // that type
  EXPECT_EQ(a->read(ah, 1, msgq_read_flag_EXCEPT | msgq_read_flag_NOWAIT), "5:e5");  // the lowest other type
  EXPECT_EQ(a->read(ah, 7), "rc=7");                                                 // none of that type
  // Either side reads what the other wrote.
  ASSERT_EQ(a->write(ah, 9, "back"), msgqerrNONE);
  EXPECT_EQ(b->read(bh, 9), "9:back");
  EXPECT_EQ(b->read(bh, 0), "1:a1b");
  EXPECT_EQ(a->read(ah, 0), "rc=7");

  // The writer of each message is recorded in its slot: both processes.
  std::vector<uint32_t> writers;
  msgq_ring *ring = msgq_ring_of(q);
  for (uint32_t i = 0; i < ring->count; i++) writers.push_back(msgq_slot(ring, i)->msgqe_pid);
  EXPECT_NE(std::find(writers.begin(), writers.end(), uint32_t(a->pid)), writers.end());
  EXPECT_NE(std::find(writers.begin(), writers.end(), uint32_t(b->pid)), writers.end());
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
}

TEST_F(SharedProcs, CreateAnswersTheNameOfTheQueueAsItIs) {
  auto a = client(), b = client();
  int32_t key = 0;
  msgq_name name{};
  // A key the daemon makes: the first of its segment's counter.
  ASSERT_EQ(a->create(0, 8, 4096, kShared, "600", &key, &name), msgqerrNONE);
  EXPECT_EQ(uint32_t(key), 0xffffffffu);
  EXPECT_EQ(name.key.key, 0xffffffffu);
  EXPECT_EQ(name.key.local, 0u);  // a shared queue's name carries its key in name form
  EXPECT_EQ(name.key.shm, d.seg.key);
  EXPECT_EQ(name.key.incarnation, 1u);
  EXPECT_EQ(name.key.ip, kLoopbackNet);
  EXPECT_EQ(name.entries_msgq_name, 8u);
  EXPECT_EQ(name.msgsize_msgq_name, 4096u);
  // The daemon serves it.
  msgq_daemon_info info{};
  {
    int fd = connect_to(d.port);
    ASSERT_GE(fd, 0);
    msgq_daemon_info req = info_request();
    ASSERT_EQ(send(fd, &req, sizeof req, MSG_NOSIGNAL), ssize_t(sizeof req));
    ASSERT_EQ(read_full(fd, &info, sizeof info), sizeof info);
    close(fd);
  }
  EXPECT_EQ(memcmp(name.owner_msgq_name, info.addr_msgq_daemon_info, MSGQ_ADDR_BYTES), 0);

  constexpr int32_t kKey = 77;
  ASSERT_EQ(a->create(kKey, 8, 4096, kShared), msgqerrNONE);
  // Another create of the key, with another geometry, answers the name of
  // the queue there is, with its geometry.
  msgq_name again{};
  int32_t k2 = 0;
  ASSERT_EQ(b->create(kKey, 64, 65536, kShared, "600", &k2, &again), msgqerrNONE);
  EXPECT_EQ(k2, kKey);
  EXPECT_EQ(again.entries_msgq_name, 8u);
  EXPECT_EQ(again.msgsize_msgq_name, 4096u);
  // An exclusive one is refused.
  EXPECT_EQ(b->create(kKey, 8, 4096, kShared | msgq_create_flag_EXCL), msgqerrEXIST);
  // Geometry no queue may have is refused before the daemon is asked.
  EXPECT_EQ(b->create(78, 0, 4096, kShared), msgqerrINVAL);
  EXPECT_EQ(b->create(78, 8, 8, kShared), msgqerrINVAL);
  // A queue larger than the segment cannot be made.
  EXPECT_EQ(b->create(79, 1u << 20, 4096, kShared), msgqerrNOMEM);
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
}

TEST_F(SharedProcs, OpensAreCheckedAgainstTheQueuesMode) {
  auto a = client(), b = client();
  struct {
    const char *mode;
    uint32_t access, expected;
  } cases[] = {
      {"600", MSGQ_ACC_RDWR, msgqerrNONE},   {"400", MSGQ_ACC_READ, msgqerrNONE},
      {"400", MSGQ_ACC_RDWR, msgqerrACCVIO}, {"200", MSGQ_ACC_READ, msgqerrACCVIO},
      {"200", MSGQ_ACC_RDWR, msgqerrACCVIO},  // reading and writing needs both bits
      {"066", MSGQ_ACC_READ, msgqerrACCVIO},  // the owner class decides
  };
  int32_t key = 500;
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.access));
    ASSERT_EQ(a->create(++key, 4, 4096, kShared, c.mode), msgqerrNONE);
    uint32_t h = 0;
    EXPECT_EQ(b->open(uint32_t(key), &h, c.access), c.expected);
    EXPECT_EQ(h != 0, c.expected == msgqerrNONE);
  }
  uint32_t h = 0;
  EXPECT_EQ(b->open(9999, &h), msgqerrNOENT);
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
}

TEST_F(SharedProcs, ByNameAClientQueueOfTheSegmentWritesIntoTheNamedQueue) {
  auto a = client(), b = client(), c = client();
  int32_t key = 0;
  msgq_name name{};
  ASSERT_EQ(a->create(0, 8, 4096, kShared, "600", &key, &name), msgqerrNONE);
  uint32_t ah = 0, bh = 0, ch = 0;
  ASSERT_EQ(a->open(uint32_t(key), &ah, MSGQ_ACC_READ), msgqerrNONE);
  ASSERT_EQ(b->open_name(name, &bh), msgqerrNONE);
  ASSERT_EQ(c->open_name(name, &ch), msgqerrNONE);
  // B and C write through one client queue of the segment (a writer's
  // shadow); the root has one instance queue for the daemon's instance.
  const uint64_t root_off = a->qoff(ah), cq_off = b->qoff(bh);
  ASSERT_NE(cq_off, 0u);
  EXPECT_NE(cq_off, root_off);
  EXPECT_EQ(c->qoff(ch), cq_off);
  msgque *cq = queue_at(cq_off), *root = queue_at(root_off);
  EXPECT_EQ(cq->msgq_server, 0u);
  EXPECT_EQ(cq->msgq_shmem, 1u);
  uint32_t instances = 0;
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) instances += root->msgq_instab[i] != 0;
  EXPECT_EQ(instances, 1u);
  EXPECT_EQ(root->msgq_ropens, 1u);

  ASSERT_EQ(b->write(bh, 1, "from-b"), msgqerrNONE);
  ASSERT_EQ(c->write(ch, 2, "from-c"), msgqerrNONE);
  EXPECT_EQ(a->read(ah, 0, 0, 5000), "1:from-b");
  EXPECT_EQ(a->read(ah, 0, 0, 5000), "2:from-c");
  // A writer's open reads nothing of the queue it writes into.
  EXPECT_EQ(b->read(bh, 0), "rc=5");

  // A name of no queue: the daemon's client queue for it goes again.
  msgq_name none = name;
  none.key.key ^= 0x1234;
  uint32_t nh = 0;
  EXPECT_EQ(b->open_name(none, &nh), msgqerrNOENT);
  uint32_t cques = 0;
  for (uint64_t off = seg->used_msgq_seg_hdr.next; off != offsetof(msgq_seg_hdr, used_msgq_seg_hdr);
       off = reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(seg) + off)->next)
    cques += reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(seg) + off)->type == msgqblkCQUE;
  EXPECT_EQ(cques, 1u);
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
  EXPECT_EQ(c->quit(), 0);
}

TEST_F(SharedProcs, TheClientQueuesOfOneUserTakeAtMostAQuarterOfTheSegment) {
  auto a = client(), b = client();
  // A geometry whose client queue alone is larger than the user's share,
  // while the queue it stands for fits into the segment.
  const uint64_t share = kSegBytes / MSGQ_DAEMON_CQUE_SHARE;
  uint64_t entries = 1024;
  while (msgq_compute_qsize(entries, 4096, 0, 0) <= share) entries *= 2;
  ASSERT_LT(msgq_compute_qsize(entries, 4096, 1, 1), kSegBytes / 2);
  int32_t key = 0;
  msgq_name big{};
  ASSERT_EQ(a->create(0, entries, 4096, kShared, "600", &key, &big), msgqerrNONE);
  uint32_t h = 0;
  EXPECT_EQ(b->open_name(big, &h), msgqerrNOMEM);
  // Within the share it is made.
  msgq_name small{};
  ASSERT_EQ(a->create(0, 8, 4096, kShared, "600", &key, &small), msgqerrNONE);
  EXPECT_EQ(b->open_name(small, &h), msgqerrNONE);
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
}

TEST_F(SharedProcs, SleepersAreWokenAcrossProcesses) {
  auto a = client(), b = client();
  constexpr int32_t kKey = 31;
  ASSERT_EQ(a->create(kKey, 2, 4096, kShared), msgqerrNONE);
  uint32_t ah = 0, bh = 0;
  ASSERT_EQ(a->open(kKey, &ah), msgqerrNONE);
  ASSERT_EQ(b->open(kKey, &bh), msgqerrNONE);
  msgque *q = queue_at(a->qoff(ah));

  // A reader asleep in the segment's wait word, woken by the writer.
  a->send("read " + std::to_string(ah) + " 0 0 20000");
  ASSERT_TRUE(eventually([&] { return msgq_aload(q->msgq_nwaiters) > 0; }));
  EXPECT_FALSE(a->has_line());
  ASSERT_EQ(b->write(bh, 4, "wake"), msgqerrNONE);
  EXPECT_EQ(Client::read_text(Peer::words(a->line())), "4:wake");

  // A writer asleep on a full queue, woken by the reader.
  ASSERT_EQ(b->write(bh, 1, "one"), msgqerrNONE);
  ASSERT_EQ(b->write(bh, 1, "two"), msgqerrNONE);
  EXPECT_EQ(b->result("write " + std::to_string(bh) + " 1 x 0 nowait"), msgqerrAGAIN);
  b->send("write " + std::to_string(bh) + " 1 three 20000");
  ASSERT_TRUE(eventually([&] { return msgq_aload(q->msgq_nwaiters) > 0; }));
  EXPECT_FALSE(b->has_line());
  EXPECT_EQ(a->read(ah), "1:one");
  EXPECT_EQ(Peer::words(b->line()), (std::vector<std::string>{"write", "0"}));
  EXPECT_EQ(a->read(ah), "1:two");
  EXPECT_EQ(a->read(ah), "1:three");

  // A time-out ends a wait nobody ends: nothing to take.
  EXPECT_EQ(a->read(ah, 0, 0, 50), "rc=7");
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
}

TEST_F(SharedProcs, ThreadIdsComeFromTheDaemonAndGoBack) {
  auto a = client(), b = client();
  auto [aid, a_daemon] = a->tid();
  auto [bid, b_daemon] = b->tid();
  EXPECT_TRUE(a_daemon);
  EXPECT_TRUE(b_daemon);
  ASSERT_NE(aid, bid);
  ASSERT_GE(aid, 1u);
  ASSERT_LE(aid, 1023u);
  EXPECT_EQ(holder(aid), uint32_t(a->pid));
  EXPECT_EQ(holder(bid), uint32_t(b->pid));
  // Thread end gives the id back: the next thread gets it again (the
  // daemon hands out the first free id).
  auto w = a->ask("endthread");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(std::stoull(w[1]), aid);
  EXPECT_EQ(holder(aid), uint32_t(a->pid));
  // A holder that dies without thread end: the daemon's scan frees its id.
  b->send("die");
  EXPECT_EQ(b->finish(), 0);
  EXPECT_TRUE(eventually([&] { return holder(bid) == 0; }));
  EXPECT_EQ(a->quit(), 0);
  EXPECT_TRUE(eventually([&] { return holder(aid) == 0; }));
}

TEST_F(SharedProcs, OneUserHoldsABoundedShareOfTheThreadIds) {
  // Ids an earlier daemon handed to a live process of this user (this test
  // process) fill the user's share; the daemon learns their user from the
  // holder's process.
  const uint32_t me = uint32_t(getpid());
  const uint32_t start = msgq_start32(msgq_proc_start_time(me));
  std::vector<uint32_t> mine;
  for (uint32_t i = MSGQ_MAX_TID; i-- > 0 && mine.size() < MSGQ_DAEMON_TIDS_PER_USER;) {
    msgq_idtab_entry &e = seg->idtable_msgq_seg_hdr[i];
    msgq_astore32(e.os_start, start);
    uint32_t none = 0;
    if (msgq_aref(e.os_pid).compare_exchange_strong(none, me)) mine.push_back(i);
  }
  ASSERT_EQ(mine.size(), MSGQ_DAEMON_TIDS_PER_USER);
  // No more for this user: a process of it cannot begin a thread.
  Client refused(d.port);
  EXPECT_FALSE(refused.start());
  EXPECT_NE(refused.finish(), 0);
  // One given back: a thread of the user begins again, with the first free
  // id of the table.
  msgq_astore32(seg->idtable_msgq_seg_hdr[mine.back()].os_pid, 0);
  auto a = client();
  auto [id, from_daemon] = a->tid();
  EXPECT_TRUE(from_daemon);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(a->quit(), 0);
  for (uint32_t i : mine) msgq_astore32(seg->idtable_msgq_seg_hdr[i].os_pid, 0);
}

TEST_F(SharedProcs, TheEnumerationRequestIsAnsweredWithTheDaemonsGeneration) {
  auto a = client();
  // The daemon's generation: the status the request carries comes back.
  EXPECT_EQ(a->ask("enum 0 5000"), (std::vector<std::string>{"enum", "0"}));
  // Another generation: try again.
  EXPECT_EQ(a->ask("enum 3 5000"), (std::vector<std::string>{"enum", std::to_string(msgqerrAGAIN)}));
  EXPECT_EQ(a->quit(), 0);
}

TEST_F(SharedProcs, TheDaemonsLossIsSeenAndTheNextDaemonServesTheQueuesAgain) {
  auto a = client(), b = client();
  constexpr int32_t kKept = 61, kGone = 62;
  // One queue kept over a restart (reuse flag) with messages in it, one not.
  ASSERT_EQ(a->create(kKept, 8, 4096, kShared | msgq_create_flag_REUSE), msgqerrNONE);
  ASSERT_EQ(a->create(kGone, 8, 4096, kShared), msgqerrNONE);
  uint32_t ah = 0, bh = 0;
  ASSERT_EQ(a->open(kKept, &ah), msgqerrNONE);
  ASSERT_EQ(a->write(ah, 1, "kept1"), msgqerrNONE);
  ASSERT_EQ(a->write(ah, 2, "kept2"), msgqerrNONE);
  ASSERT_EQ(b->open(kGone, &bh), msgqerrNONE);
  msgque *gone = queue_at(b->qoff(bh));

  // A reader waits; the daemon is killed: the reader learns it.
  b->send("read " + std::to_string(bh) + " 0 0 30000");
  ASSERT_TRUE(eventually([&] { return msgq_aload(gone->msgq_nwaiters) > 0; }));
  d.d.kill9();
  EXPECT_EQ(Client::read_text(Peer::words(b->line())), "rc=2");
  EXPECT_EQ(b->ask("daemon"), (std::vector<std::string>{"daemon", "0", "1"}));
  // Its open is lost: opening the key again says so.
  uint32_t h = 0;
  EXPECT_EQ(b->open(kGone, &h), msgqerrALREADY);
  // Requests need a daemon.
  EXPECT_EQ(b->create(63, 8, 4096, kShared), msgqerrFAIL);

  // The next daemon takes the segment over: the kept queue is there with
  // its messages, under the new incarnation.
  ASSERT_TRUE(d.d.start(d.port, d.seg.key, d.size));
  ASSERT_TRUE(d.d.wait_ready()) << d.d.err();
  EXPECT_EQ(seg->incarnation_msgq_seg_hdr, 2u);
  auto c = client();
  uint32_t ch = 0;
  ASSERT_EQ(c->open(kKept, &ch), msgqerrNONE);
  EXPECT_EQ(c->read(ch, 0), "1:kept1");
  EXPECT_EQ(c->read(ch, 0), "2:kept2");
  ASSERT_EQ(c->write(ch, 3, "new"), msgqerrNONE);
  EXPECT_EQ(c->read(ch, 0), "3:new");
  // The other one went with the old daemon.
  EXPECT_EQ(c->open(kGone, &h), msgqerrNOENT);
  // The old opener of the kept queue cannot use its open any more; a new
  // client process is served.
  EXPECT_EQ(a->write(ah, 1, "old"), msgqerrFAIL);
  EXPECT_EQ(b->create(64, 8, 4096, kShared), msgqerrNONE);
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
  EXPECT_EQ(c->quit(), 0);
}

TEST(SharedProcsStartOrder, AClientBegunBeforeItsDaemonUsesItAtItsFirstRequest) {
  RunningDaemon d(101, kSegBytes);
  d.port = free_port();
  Client a(d.port);
  ASSERT_TRUE(a.start());
  EXPECT_EQ(a.ask("daemon"), (std::vector<std::string>{"daemon", "0", "0"}));
  auto [local_id, from_daemon] = a.tid();
  EXPECT_FALSE(from_daemon);
  // The process's own ids come from the top (the helper thread took one).
  EXPECT_GE(local_id, 1020u);
  ASSERT_TRUE(d.d.start(d.port, d.seg.key, d.size));
  ASSERT_TRUE(d.d.wait_ready()) << d.d.err();

  // The first request that needs the daemon finds it; the first shared open
  // gives the thread an id of the daemon's.
  constexpr int32_t kKey = 5;
  ASSERT_EQ(a.create(kKey, 8, 4096, kShared), msgqerrNONE);
  uint32_t ah = 0;
  ASSERT_EQ(a.open(kKey, &ah), msgqerrNONE);
  auto [id, now_daemon] = a.tid();
  EXPECT_TRUE(now_daemon);
  EXPECT_NE(id, local_id);
  Client b(d.port);
  ASSERT_TRUE(b.start());
  uint32_t bh = 0;
  ASSERT_EQ(b.open(kKey, &bh), msgqerrNONE);
  EXPECT_NE(b.tid().first, id);
  ASSERT_EQ(b.write(bh, 1, "late"), msgqerrNONE);
  EXPECT_EQ(a.read(ah, 0), "1:late");
  EXPECT_EQ(a.quit(), 0);
  EXPECT_EQ(b.quit(), 0);
}

namespace {

// Blocks on the segment's used list (a bounded walk).
uint32_t used_blocks(msgq_seg_hdr *seg) {
  const uint64_t head = offsetof(msgq_seg_hdr, used_msgq_seg_hdr);
  uint32_t n = 0;
  for (uint64_t off = msgq_aload(seg->used_msgq_seg_hdr.next); off != 0 && off != head && n < 100000; n++)
    off = msgq_aload(reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(seg) + off)->next);
  return n;
}

}  // namespace

// Closes and deletes through the daemon: the daemon's counts follow every
// close (an enumeration on the same connection shows that the daemon has
// taken what came before it), a delete answers as the queue's state says.
TEST_F(SharedProcs, ClosesAndDeletesOfSharedQueuesKeepTheCountsOnBothSides) {
  auto a = client(), b = client();
  constexpr int32_t kKey = 4343;
  ASSERT_EQ(a->create(kKey, 8, 4096, kShared), msgqerrNONE);
  uint32_t ah = 0, bh = 0;
  ASSERT_EQ(a->open(kKey, &ah), msgqerrNONE);
  ASSERT_EQ(b->open(kKey, &bh), msgqerrNONE);
  msgque *q = queue_at(a->qoff(ah));
  ASSERT_EQ(q->msgque_opens, 2u);
  const std::string del = "delete " + std::to_string(kKey) + " ";
  const std::string force = std::to_string(msgq_delete_flag_FORCE);
  // Open elsewhere: busy, nothing changes.
  EXPECT_EQ(a->result(del + "0 5000"), msgqerrBUSY);
  EXPECT_EQ(q->msgque_opens, 2u);
  // A stale handle and one never given: invalid.
  EXPECT_EQ(b->result("close " + std::to_string(bh ^ 0x1u) + " 0 5000"), msgqerrINVAL);
  ASSERT_EQ(b->write(bh, 1, "left"), msgqerrNONE);
  EXPECT_EQ(b->result("close " + std::to_string(bh) + " 0 5000"), msgqerrNONE);
  EXPECT_EQ(b->result("close " + std::to_string(bh) + " 0 5000"), msgqerrINVAL);
  EXPECT_EQ(b->result("ctlenum 5000"), msgqerrNONE);
  EXPECT_EQ(q->msgque_opens, 1u);
  // The message b left is still there for a.
  EXPECT_EQ(a->read(ah, 0), "1:left");
  ASSERT_EQ(a->write(ah, 2, "kept"), msgqerrNONE);
  EXPECT_EQ(a->result("close " + std::to_string(ah) + " 0 5000"), msgqerrNONE);
  EXPECT_EQ(a->result("ctlenum 5000"), msgqerrNONE);
  EXPECT_EQ(q->msgque_opens, 0u);
  EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstCLOSED);
  // Closed: reopened, the message is still there.
  ASSERT_EQ(b->open(kKey, &bh), msgqerrNONE);
  EXPECT_EQ(b->read(bh, 0), "2:kept");
  // FORCE while open: marked, deleted at the last close.
  const uint32_t before = used_blocks(seg);
  EXPECT_EQ(a->result(del + force + " 5000"), msgqerrNONE);
  EXPECT_EQ(msgq_aload32(q->msgq_state), msgqstDELETE_PENDING);
  EXPECT_EQ(b->result("close " + std::to_string(bh) + " 0 5000"), msgqerrNONE);
  EXPECT_EQ(b->result("ctlenum 5000"), msgqerrNONE);
  EXPECT_EQ(used_blocks(seg), before - 1);
  // Gone: no such key.
  EXPECT_EQ(a->result(del + "0 5000"), msgqerrNOENT);
  EXPECT_EQ(b->open(kKey, &bh), msgqerrNOENT);
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
}

// Only the queue's owner or creator deletes it (the user of the sender's
// connection): a process of the same user is both here, so the refusal is
// seen through a queue whose owner the test changes in the segment.
TEST_F(SharedProcs, ADeleteNeedsTheOwnerOrCreator) {
  auto a = client();
  constexpr int32_t kKey = 4444;
  ASSERT_EQ(a->create(kKey, 8, 4096, kShared), msgqerrNONE);
  uint32_t ah = 0;
  ASSERT_EQ(a->open(kKey, &ah), msgqerrNONE);
  msgque *q = queue_at(a->qoff(ah));
  EXPECT_EQ(a->result("close " + std::to_string(ah) + " 0 5000"), msgqerrNONE);
  const uint32_t uid = q->msgq_perm.uid, cuid = q->msgq_perm.cuid;
  q->msgq_perm.uid = uid + 1;
  q->msgq_perm.cuid = uid + 1;
  EXPECT_EQ(a->result("delete " + std::to_string(kKey) + " 0 5000"), msgqerrACCVIO);
  q->msgq_perm.uid = uid;
  q->msgq_perm.cuid = cuid;
  EXPECT_EQ(a->result("delete " + std::to_string(kKey) + " 0 5000"), msgqerrNONE);
  EXPECT_EQ(a->quit(), 0);
}

// Repeated create, open, close and delete leave nothing behind: segment
// blocks, the daemon's records, the client's descriptors.
TEST_F(SharedProcs, CreateOpenCloseDeleteCyclesLeaveNothingBehind) {
  auto a = client(), b = client();
  constexpr int32_t kKey = 4545;
  uint32_t blocks = 0;
  for (int i = 0; i < 12; i++) {
    ASSERT_EQ(a->create(kKey, 8, 4096, kShared), msgqerrNONE);
    uint32_t ah = 0, bh = 0;
    ASSERT_EQ(a->open(kKey, &ah), msgqerrNONE);
    ASSERT_EQ(b->open(kKey, &bh), msgqerrNONE);
    ASSERT_EQ(b->write(bh, 1, "x"), msgqerrNONE);
    ASSERT_EQ(a->read(ah, 0), "1:x");
    // Closes are one-way: B's enumeration shows that the daemon has taken
    // B's close before A (on its own connection, in order) closes and
    // deletes.
    ASSERT_EQ(b->result("close " + std::to_string(bh) + " 0 5000"), msgqerrNONE);
    ASSERT_EQ(b->result("ctlenum 5000"), msgqerrNONE);
    ASSERT_EQ(a->result("close " + std::to_string(ah) + " 0 5000"), msgqerrNONE);
    ASSERT_EQ(a->result("delete " + std::to_string(kKey) + " 0 5000"), msgqerrNONE);
    if (i == 1) blocks = used_blocks(seg);
    if (i > 1) {
      EXPECT_EQ(used_blocks(seg), blocks) << "cycle " << i;
    }
  }
  EXPECT_EQ(a->ask("daemon")[2], "0");  // the segment detached with the last close
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
}

// A killed opener's opens are closed by the daemon's dead-process scan.
TEST_F(SharedProcs, TheOpensOfAKilledOpenerAreClosedByTheDaemon) {
  auto a = client(), b = client();
  constexpr int32_t kKey = 4646;
  ASSERT_EQ(a->create(kKey, 8, 4096, kShared), msgqerrNONE);
  uint32_t ah = 0, bh = 0;
  ASSERT_EQ(a->open(kKey, &ah), msgqerrNONE);
  ASSERT_EQ(b->open(kKey, &bh), msgqerrNONE);
  msgque *q = queue_at(a->qoff(ah));
  ASSERT_EQ(q->msgque_opens, 2u);
  b->send("die");
  b->finish();
  EXPECT_TRUE(eventually([&] { return msgq_aload32(q->msgque_opens) == 1u; }));
  EXPECT_EQ(a->result("close " + std::to_string(ah) + " 0 5000"), msgqerrNONE);
  EXPECT_EQ(a->result("delete " + std::to_string(kKey) + " 0 5000"), msgqerrNONE);
  EXPECT_EQ(a->quit(), 0);
}

// msgq_ctl's enumeration goes to the daemon from any process.
TEST_F(SharedProcs, TheEnumerationOfMsgqCtlReachesTheDaemon) {
  auto a = client(), b = client();
  EXPECT_EQ(a->result("ctlenum 5000"), msgqerrNONE);
  EXPECT_EQ(b->result("ctlenum 0"), msgqerrNONE);
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
}

// Opens by name share one client queue: it goes with the last of them,
// and the serving side of the named queue is told (its remote open ends).
TEST_F(SharedProcs, TheLastCloseOfAClientQueueDeletesItAndTellsTheServingSide) {
  auto a = client(), b = client(), c = client();
  int32_t key = 0;
  msgq_name name{};
  ASSERT_EQ(a->create(0, 8, 4096, kShared, "600", &key, &name), msgqerrNONE);
  uint32_t ah = 0, bh = 0, ch = 0;
  ASSERT_EQ(a->open(uint32_t(key), &ah, MSGQ_ACC_READ), msgqerrNONE);
  const uint32_t blocks = used_blocks(seg);
  ASSERT_EQ(b->open_name(name, &bh), msgqerrNONE);
  ASSERT_EQ(c->open_name(name, &ch), msgqerrNONE);
  msgque *cq = queue_at(b->qoff(bh)), *root = queue_at(a->qoff(ah));
  EXPECT_EQ(cq->msgque_opens, 2u);
  EXPECT_EQ(root->msgq_ropens, 1u);
  ASSERT_EQ(b->write(bh, 1, "from-b"), msgqerrNONE);
  EXPECT_EQ(a->read(ah, 0, 0, 5000), "1:from-b");
  EXPECT_EQ(b->result("close " + std::to_string(bh) + " 0 5000"), msgqerrNONE);
  EXPECT_EQ(b->result("ctlenum 5000"), msgqerrNONE);
  EXPECT_EQ(cq->msgque_opens, 1u);
  EXPECT_EQ(c->result("close " + std::to_string(ch) + " 0 5000"), msgqerrNONE);
  EXPECT_EQ(c->result("ctlenum 5000"), msgqerrNONE);
  EXPECT_TRUE(eventually([&] { return msgq_aload32(root->msgq_ropens) == 0u && used_blocks(seg) == blocks; }))
      << "ropens " << root->msgq_ropens << " blocks " << used_blocks(seg) << " of " << blocks;
  // Opened again by name afterwards: a new client queue serves it.
  ASSERT_EQ(b->open_name(name, &bh), msgqerrNONE);
  ASSERT_EQ(b->write(bh, 2, "again"), msgqerrNONE);
  EXPECT_EQ(a->read(ah, 0, 0, 5000), "2:again");
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(b->quit(), 0);
  EXPECT_EQ(c->quit(), 0);
}

// A shared open whose daemon is gone closes here all the same: the daemon
// took its count with it; the segment is detached with the last close.
TEST_F(SharedProcs, AnOpenWhoseDaemonIsGoneIsClosed) {
  auto a = client();
  constexpr int32_t kKey = 4747;
  ASSERT_EQ(a->create(kKey, 8, 4096, kShared), msgqerrNONE);
  uint32_t ah = 0;
  ASSERT_EQ(a->open(kKey, &ah), msgqerrNONE);
  EXPECT_EQ(a->ask("daemon")[2], "1");
  d.d.kill9();
  // The enumeration finds the daemon gone; the close still ends the open.
  EXPECT_EQ(a->result("ctlenum 5000"), msgqerrFAIL);
  EXPECT_EQ(a->result("close " + std::to_string(ah) + " 0 5000"), msgqerrNONE);
  EXPECT_EQ(a->ask("daemon")[2], "0");
  EXPECT_EQ(a->result("close " + std::to_string(ah) + " 0 5000"), msgqerrINVAL);
  // A delete needs a daemon.
  EXPECT_EQ(a->result("delete " + std::to_string(kKey) + " 0 5000"), msgqerrFAIL);
  EXPECT_EQ(a->quit(), 0);
}

// End to end recovery in the segment: processes killed with SIGKILL at
// random points, in a loop bounded in count and time. MSGQ_RECOVERY_TRIALS
// sets the number of trials (the suite runs a few; scripts/recovery_trials.sh
// more).
namespace {

uint32_t recovery_trials() {
  const char *e = getenv("MSGQ_RECOVERY_TRIALS");
  long n = e ? strtol(e, nullptr, 10) : 0;
  return n > 0 ? uint32_t(n) : 4;
}

struct RecoverShared : SharedProcs {
  // Reads what the queue holds now through the client into the tally
  // (an answer other than "no message" counts as bad).
  static void drain(Client &c, uint32_t h, peer_test::StreamTally &t) {
    for (;;) {
      std::string s = c.read(h);
      if (s.rfind("rc=", 0) == 0) {
        if (s != "rc=7") t.bad.push_back(s);
        return;
      }
      t.add(s);
    }
  }
  // A stream of writes of w from base, killed after a random number of
  // reported writes; the reports that came before the kill in acked. The
  // reader r drains the queue now and then meanwhile (when r is given);
  // the daemon first is killed just before the writer (when given).
  static void stream_and_kill(Client &w, uint32_t wh, uint32_t base, uint32_t count, uint32_t acks, std::mt19937 &rnd,
                              Client *r, uint32_t rh, std::set<uint32_t> &acked, peer_test::StreamTally &t,
                              Msgqd *first = nullptr) {
    w.send("stream " + std::to_string(wh) + " " + std::to_string(base) + " " + std::to_string(count) + " 5000");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
    while (acked.size() < acks && std::chrono::steady_clock::now() < until) {
      if (r && !w.has_line()) {
        drain(*r, rh, t);
        continue;
      }
      auto words = Peer::words(w.line());
      if (words.size() != 2 || words[0] != "wrote") break;
      acked.insert(uint32_t(std::stoul(words[1])));
      if (r && rnd() % 2) drain(*r, rh, t);
    }
    if (first) first->kill9();
    w.kill9();
    EXPECT_EQ(w.finish(), 100 + SIGKILL);
    for (std::string l; !(l = w.line()).empty();) {
      auto words = Peer::words(l);
      if (words.size() == 2 && words[0] == "wrote") acked.insert(uint32_t(std::stoul(words[1])));
    }
  }
};

}  // namespace

TEST_F(RecoverShared, AWriterProcessKilledAnywhereInASharedQueueLosesAndDuplicatesNothing) {
  auto r = client();
  constexpr int32_t kKey = 1818;
  ASSERT_EQ(r->create(kKey, 16, 4096, kShared), msgqerrNONE);
  uint32_t rh = 0;
  ASSERT_EQ(r->open(kKey, &rh), msgqerrNONE);
  msgque *q = queue_at(r->qoff(rh));
  const uint32_t n = recovery_trials();
  std::mt19937 rnd(1818);
  uint32_t base = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * n);
  for (uint32_t trial = 0; trial < n && std::chrono::steady_clock::now() < until; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    auto w = client();
    uint32_t wh = 0;
    ASSERT_EQ(w->open(kKey, &wh), msgqerrNONE);
    ASSERT_EQ(msgq_aload32(q->msgque_opens), 2u);
    const uint32_t count = 40;
    std::set<uint32_t> acked;
    peer_test::StreamTally t;
    stream_and_kill(*w, wh, base, count, rnd() % 30, rnd, r.get(), rh, acked, t);
    // The daemon's scan recovers the dead writer's thread in the queue,
    // then closes its open.
    ASSERT_TRUE(eventually([&] { return msgq_aload32(q->msgque_opens) == 1u; }));
    drain(*r, rh, t);
    t.check(acked, base, count);
    // No slot stays locked by the dead.
    msgq_ring *ring = msgq_ring_of(q);
    for (uint32_t i = 0; i < ring->count; i++) EXPECT_EQ(msgq_aload(msgq_slot(ring, i)->msgqe_lock), 0u) << i;
    base += count;
  }
  // The queue keeps working: a full ring written and read again.
  auto w = client();
  uint32_t wh = 0;
  ASSERT_EQ(w->open(kKey, &wh), msgqerrNONE);
  EXPECT_EQ(w->ask("writen " + std::to_string(wh) + " 16 7 5000"), (std::vector<std::string>{"writen", "0", "16"}));
  EXPECT_EQ(r->ask("readn " + std::to_string(rh) + " 16 5000"), (std::vector<std::string>{"readn", "0", "16", "m15"}));
  EXPECT_EQ(r->read(rh), "rc=7");
  EXPECT_EQ(w->quit(), 0);
  EXPECT_EQ(r->quit(), 0);
}

TEST_F(RecoverShared, ADaemonKilledWhileKeptQueuesHoldMessagesLeavesThemWhole) {
  const uint32_t n = recovery_trials();
  std::mt19937 rnd(1819);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10 * n);
  for (uint32_t trial = 0; trial < n && std::chrono::steady_clock::now() < until; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const int32_t kFull = int32_t(2000 + 2 * trial), kStream = kFull + 1;
    auto a = client(), w = client();
    // One kept queue holding messages written before, one a writer streams
    // into while the daemon dies; the writer dies with it.
    ASSERT_EQ(a->create(kFull, 16, 4096, kShared | msgq_create_flag_REUSE), msgqerrNONE);
    ASSERT_EQ(a->create(kStream, 16, 4096, kShared | msgq_create_flag_REUSE), msgqerrNONE);
    uint32_t ah = 0, wh = 0;
    ASSERT_EQ(a->open(kFull, &ah), msgqerrNONE);
    const uint32_t held = 1 + rnd() % 15;
    ASSERT_EQ(a->ask("writen " + std::to_string(ah) + " " + std::to_string(held) + " 4 5000"),
              (std::vector<std::string>{"writen", "0", std::to_string(held)}));
    ASSERT_EQ(w->open(kStream, &wh), msgqerrNONE);
    const uint32_t count = 16;  // never more than the ring holds: nobody reads
    std::set<uint32_t> acked;
    peer_test::StreamTally t;
    const uint32_t acks = rnd() % count;
    // The daemon first and the writer at the same point of its writes, or
    // the writer first and the daemon before its scan has come by.
    const bool daemon_first = rnd() % 2;
    stream_and_kill(*w, wh, 0, count, acks, rnd, nullptr, 0, acked, t, daemon_first ? &d.d : nullptr);
    if (!daemon_first) d.d.kill9();
    EXPECT_EQ(a->quit(), 0);
    // The next daemon takes the segment over and recovers what the dead
    // left in the kept queues.
    ASSERT_TRUE(d.d.start(d.port, d.seg.key, d.size));
    ASSERT_TRUE(d.d.wait_ready()) << d.d.err();
    // The dead holders' thread ids are free before the daemon serves: a
    // daemon killed before its first scan leaves none to the next.
    EXPECT_EQ(ids_of_the_dead(), 0u);
    auto c = client();
    uint32_t fh = 0, sh = 0;
    ASSERT_EQ(c->open(kFull, &fh), msgqerrNONE);
    ASSERT_EQ(c->open(kStream, &sh), msgqerrNONE);
    for (uint32_t i = 0; i < held; i++) EXPECT_EQ(c->read(fh), "4:m" + std::to_string(i));
    EXPECT_EQ(c->read(fh), "rc=7");
    drain(*c, sh, t);
    t.check(acked, 0, count);
    // Both keep working.
    for (uint32_t h : {fh, sh}) {
      ASSERT_EQ(c->write(h, 9, "after"), msgqerrNONE);
      EXPECT_EQ(c->read(h), "9:after");
      EXPECT_EQ(c->read(h), "rc=7");
    }
    EXPECT_EQ(c->result("close " + std::to_string(fh) + " 0 5000"), msgqerrNONE);
    EXPECT_EQ(c->result("close " + std::to_string(sh) + " 0 5000"), msgqerrNONE);
    EXPECT_EQ(c->result("delete " + std::to_string(kFull) + " " + std::to_string(msgq_delete_flag_FORCE) + " 5000"),
              msgqerrNONE);
    EXPECT_EQ(c->result("delete " + std::to_string(kStream) + " " + std::to_string(msgq_delete_flag_FORCE) + " 5000"),
              msgqerrNONE);
    EXPECT_EQ(c->quit(), 0);
  }
}

// A close of a shared queue changes the segment only at the daemon: an
// opener killed anywhere in its close leaves the queue's count right
// (the daemon takes the close or the scan closes the dead process's open,
// never both) and the queue usable.
TEST_F(RecoverShared, AnOpenerKilledInItsCloseLeavesTheCountRight) {
  auto a = client();
  constexpr int32_t kKey = 1820;
  ASSERT_EQ(a->create(kKey, 8, 4096, kShared), msgqerrNONE);
  uint32_t ah = 0;
  ASSERT_EQ(a->open(kKey, &ah), msgqerrNONE);
  msgque *q = queue_at(a->qoff(ah));
  const uint32_t n = recovery_trials();
  std::mt19937 rnd(1820);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * n);
  for (uint32_t trial = 0; trial < n && std::chrono::steady_clock::now() < until; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    auto b = client();
    uint32_t bh = 0;
    ASSERT_EQ(b->open(kKey, &bh), msgqerrNONE);
    ASSERT_EQ(msgq_aload32(q->msgque_opens), 2u);
    ASSERT_EQ(b->write(bh, 1, "b" + std::to_string(trial)), msgqerrNONE);
    // The kill lands somewhere in the close (or after it): a few of a's
    // reads of the queue lie between the two.
    b->send("close " + std::to_string(bh) + " 0 5000");
    for (uint32_t i = rnd() % 4; i > 0; i--) EXPECT_EQ(a->ask("qoff " + std::to_string(ah)).size(), 2u);
    b->kill9();
    EXPECT_EQ(b->finish(), 100 + SIGKILL);
    ASSERT_TRUE(eventually([&] { return msgq_aload32(q->msgque_opens) == 1u; }));
    EXPECT_EQ(a->read(ah), "1:b" + std::to_string(trial));
  }
  // The queue keeps working, its last close and the delete answer as for
  // any other queue.
  EXPECT_EQ(msgq_aload32(q->msgque_opens), 1u);
  ASSERT_EQ(a->write(ah, 2, "last"), msgqerrNONE);
  EXPECT_EQ(a->read(ah), "2:last");
  EXPECT_EQ(a->result("close " + std::to_string(ah) + " 0 5000"), msgqerrNONE);
  ASSERT_TRUE(eventually([&] { return msgq_aload32(q->msgque_opens) == 0u; }));
  EXPECT_EQ(a->result("delete " + std::to_string(kKey) + " 0 5000"), msgqerrNONE);
  EXPECT_EQ(a->quit(), 0);
}
