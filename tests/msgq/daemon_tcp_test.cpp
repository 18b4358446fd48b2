// The daemon's TCP exchange: what a starting process learns, a process
// begun before its daemon, and the service against clients that are
// silent, slow, early to close or send garbage; the client against daemons
// that do not answer or answer wrong.
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace daemon_test;

namespace {

// One request, answered or not: the bytes of the reply (empty when the
// daemon closed without one).
std::string exchange(uint16_t port, const void *req, size_t len, size_t piece = 0) {
  // The text "refused" keeps a failed connect apart from an empty reply: a test that expects no
  // answer fails on it, since the string is not empty, and a test that expects a record fails on
  // its seven bytes.
  int fd = connect_to(port);
  if (fd < 0) return "refused";
  const auto *b = static_cast<const char *>(req);
  // A piece of 0 sends the whole request in one call. Otherwise the last piece is cut to what
  // remains: a record of 80 bytes in pieces of 30 goes out as 30, 30 and 20. A failed or short
  // send only ends the loop, because the daemon may have closed already and the read below still
  // tells what it answered.
  for (size_t off = 0; off < len;) {
    size_t n = piece ? std::min(piece, len - off) : len - off;
    if (send(fd, b + off, n, MSG_NOSIGNAL) != ssize_t(n)) break;
    off += n;
  }
  shutdown(fd, SHUT_WR);  // nothing more comes
  // Larger than a record, so that surplus bytes after a reply show up in the size the callers
  // compare.
  char buf[256];
  size_t got = read_full(fd, buf, sizeof buf);
  close(fd);
  return std::string(buf, got);
}

msgq_daemon_info as_info(const std::string &s) {
  // Starts zeroed and copies no more than a record, so a short reply leaves zeros in the fields it
  // did not reach and a long one is cut.
  msgq_daemon_info r{};
  memcpy(&r, s.data(), std::min(s.size(), sizeof r));
  return r;
}

class MsgqDaemonTcp : public testing::Test {
 protected:
  RunningDaemon r{70};
  // A failed assertion here keeps the test body from running against a daemon that did not start.
  void SetUp() override { ASSERT_TRUE(r.start()) << r.d.err(); }
  // The daemon answers a well-formed request whole.
  void expect_answers() {
    msgq_daemon_info req = info_request();
    std::string rep = exchange(r.port, &req, sizeof req);
    // A failed assertion leaves only this helper, before the fields are read; the calling test
    // goes on.
    ASSERT_EQ(rep.size(), sizeof(msgq_daemon_info));
    msgq_daemon_info info = as_info(rep);
    EXPECT_EQ(info.type_msgq_daemon_info, uint32_t(msgqdrqINFO));
    EXPECT_EQ(info.pid_msgq_daemon_info, uint32_t(r.d.pid));
    EXPECT_EQ(info.shmkey_msgq_daemon_info, r.seg.key);
  }
};

TEST_F(MsgqDaemonTcp, AStartingProcessLearnsTheDaemon) {
  msgq_pctx *p =
      msgq_process_begin(kLoopback, nullptr, nullptr, nullptr, MSGQ_PROCESS_FLAG_MULTITHREAD, r.port, 0, 1, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->daemon_pid, uint32_t(r.d.pid));
  EXPECT_EQ(p->daemon_start, msgq_start32(msgq_proc_start_time(uint32_t(r.d.pid))));
  EXPECT_EQ(p->shm_key, r.seg.key);  // the daemon's key replaces the one given
  uint8_t zero[MSGQ_ADDR_BYTES] = {};
  EXPECT_NE(memcmp(p->daemon_addr, zero, sizeof zero), 0);
  // The daemon's segment is attached, its size taken from it.
  ASSERT_NE(p->seg, nullptr);
  EXPECT_EQ(int(p->shmid), r.seg.shmid());
  EXPECT_EQ(p->seg_size, r.size);
  EXPECT_EQ(p->seg_incarnation, 1u);
  // One attachment is the daemon's own and the other is this process's, so the count falls to 1
  // once the process has ended.
  EXPECT_EQ(r.seg.stat().shm_nattch, 2u);
  msgq_tctx *t = msgq_thread_begin(p, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(memcmp(t->daemon_addr, p->daemon_addr, sizeof zero), 0);
  EXPECT_EQ(t->tinst.shm, r.seg.key);
  EXPECT_EQ(msgq_get_daemon_pid(t), uint32_t(r.d.pid));
  msgq_thread_end(t, nullptr);
  msgq_process_end(p, nullptr);
  EXPECT_EQ(r.seg.stat().shm_nattch, 1u) << "detached at process end";
}

TEST_F(MsgqDaemonTcp, ASilentClientHoldsNobodyElse) {
  int silent = connect_to(r.port);
  ASSERT_GE(silent, 0);
  expect_answers();
  expect_answers();
  // The daemon drops the silent one after its time-out.
  char c;
  // Blocks until the daemon closes its end; a result of 0 means it closed without having sent
  // anything.
  EXPECT_EQ(read_full(silent, &c, 1), 0u);
  close(silent);
  expect_answers();
}

TEST_F(MsgqDaemonTcp, HostileAndSlowClientsAreServedOrClosedAndTheServiceGoesOn) {
  msgq_daemon_info good = info_request();
  std::string garbage(sizeof(msgq_daemon_info), '\xa5');
  // 200 bytes: one good request followed by 120 zero bytes. The daemon must answer the first
  // record once and not be upset by the rest.
  std::string longer(200, '\0');
  memcpy(&longer[0], &good, sizeof good);
  // Both are whole records that differ from the good one in their type, so a missing reply is due
  // to the type and not to the length.
  msgq_daemon_info close_req = info_request(msgqdrqCLOSE), other = info_request(7);
  struct {
    const char *name;
    const void *data;
    size_t len, piece;
    bool reply;
  } cases[] = {
      {"one byte at a time", &good, sizeof good, 1, true},
      {"in three pieces", &good, sizeof good, 30, true},
      {"more than a record", longer.data(), longer.size(), 0, true},
      {"closed early", &good, 10, 0, false},
      {"closes the connection (type 2)", &close_req, sizeof close_req, 0, false},
      {"unknown type 7", &other, sizeof other, 0, false},
      {"garbage", garbage.data(), garbage.size(), 0, false},
  };
  for (auto &c : cases) {
    std::string rep = exchange(r.port, c.data, c.len, c.piece);
    if (c.reply) {
      ASSERT_EQ(rep.size(), sizeof(msgq_daemon_info)) << c.name;
      EXPECT_EQ(as_info(rep).pid_msgq_daemon_info, uint32_t(r.d.pid)) << c.name;
    } else {
      EXPECT_TRUE(rep.empty()) << c.name;
    }
    // Asked after each case, so that damage to the service shows right after the client that
    // caused it.
    expect_answers();
  }
  // A peer that resets its connection mid-request.
  int fd = connect_to(r.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, &good, 40, MSG_NOSIGNAL), 40);
  // Linger on with a time of zero makes close send a reset instead of an orderly end. The daemon
  // holds 40 of the 80 bytes at that moment, so its read meets an error in the middle of a record.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
  expect_answers();
  // A peer that leaves before it reads the reply (the daemon's write must
  // not end it with SIGPIPE).
  for (int i = 0; i < 20; i++) {
    // Whether the reset arrives before, during or after the daemon's write depends on timing,
    // hence the repeated attempts.
    fd = connect_to(r.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, &good, sizeof good, MSG_NOSIGNAL), ssize_t(sizeof good));
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
  }
  expect_answers();
  EXPECT_GT(r.d.pid, 0) << "the daemon still runs";
}

TEST_F(MsgqDaemonTcp, ConnectionsBeyondItsLimitAreClosedAtOnce) {
  std::vector<int> silent;
  for (uint32_t i = 0; i < MSGQ_DAEMON_CONNS; i++) {
    int fd = connect_to(r.port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // The daemon is full of silent clients: one more is closed at once.
  msgq_daemon_info good = info_request();
  std::string rep = exchange(r.port, &good, sizeof good);
  // Empty and not "refused": the connection itself was made, then closed without a reply.
  EXPECT_TRUE(rep.empty());
  // Once their time-out has dropped them, it serves again.
  for (int fd : silent) {
    char c;
    EXPECT_EQ(read_full(fd, &c, 1), 0u);
    close(fd);
  }
  expect_answers();
}

TEST(MsgqDaemonStartOrder, AProcessBegunBeforeItsDaemonLearnsItAtThreadBegin) {
  RunningDaemon r(71);
  // The port is chosen by hand because the process needs it before the daemon exists; the daemon
  // is later started on this same port.
  r.port = free_port();
  msgq_pctx *p =
      msgq_process_begin(kLoopback, nullptr, nullptr, nullptr, MSGQ_PROCESS_FLAG_MULTITHREAD, r.port, 0, 1, 0);
  ASSERT_NE(p, nullptr);
  // No daemon is not an error at process begin: the pid stays 0 and the key stays the 1 passed in.
  EXPECT_EQ(p->daemon_pid, 0u);
  EXPECT_EQ(p->shm_key, 1u);
  ASSERT_TRUE(r.d.start(r.port, r.seg.key, r.size));
  ASSERT_TRUE(r.d.wait_ready()) << r.d.err();
  // Thread begin asks again, and what it learns is stored in the process too, as the checks on p
  // show.
  msgq_tctx *t = msgq_thread_begin(p, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(p->daemon_pid, uint32_t(r.d.pid));
  EXPECT_EQ(t->tinst.shm, r.seg.key);
  EXPECT_NE(p->seg, nullptr);
  msgq_thread_end(t, nullptr);
  msgq_process_end(p, nullptr);
}

// ---------------------------------------------------------------------------
// The client against daemons that misbehave (a listener of the test).

struct FakeDaemon {
  int lfd = -1;
  uint16_t port = 0;
  std::thread th;
  explicit FakeDaemon(std::function<void(int)> serve) {
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel picks a free one at bind and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopbackNet;
    socklen_t len = sizeof a;
    bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lfd, 8);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    // Without a serve function nobody accepts. The kernel still completes the connection from the
    // listen backlog, so the client connects and then waits for a reply that does not come.
    if (serve)
      th = std::thread([this, serve] {
        // One connection is served, then the thread ends.
        int fd = accept(lfd, nullptr, nullptr);
        if (fd >= 0) {
          serve(fd);
          close(fd);
        }
      });
  }
  ~FakeDaemon() {
    // On Linux the shutdown wakes a thread still blocked in accept, without which the join could
    // hang when no client came. The descriptor is closed only after the join, so the thread cannot
    // use a number that was given out again.
    shutdown(lfd, SHUT_RDWR);
    if (th.joinable()) th.join();
    close(lfd);
  }
};

// A fake daemon that reads the request and answers a good reply changed by
// change, len bytes of it in pieces of piece bytes.
std::function<void(int)> replies(void (*change)(msgq_daemon_info &), size_t len = sizeof(msgq_daemon_info),
                                 size_t piece = sizeof(msgq_daemon_info)) {
  // Captures by copy, because the returned function runs after the parameters of replies are gone.
  return [=](int fd) {
    char buf[80];
    read_full(fd, buf, sizeof buf);
    // A request already has the right type, so with the fields set below it makes an acceptable
    // reply until change spoils it.
    msgq_daemon_info r = info_request();
    r.pid_msgq_daemon_info = 4242;
    r.shmkey_msgq_daemon_info = 99;
    r.addr_msgq_daemon_info[0] = 1;
    change(r);
    // With len 40 one send of 40 bytes goes out and the connection then closes on half a record;
    // with piece 1 the record takes 80 sends. The client may have gone by then, and MSG_NOSIGNAL
    // keeps that from killing the test process.
    for (size_t off = 0; off < len; off += piece)
      send(fd, reinterpret_cast<char *>(&r) + off, std::min(piece, len - off), MSG_NOSIGNAL);
  };
}

TEST(MsgqDaemonClient, ADaemonThatDoesNotAnswerRightLeavesTheProcessWithoutOne) {
  struct {
    const char *name;
    std::function<void(int)> serve;
    uint32_t pid;
  } cases[] = {
      {"never accepts", nullptr, 0},
      {"reads and never answers",
       [](int fd) {
         char buf[80];
         read_full(fd, buf, sizeof buf);
         char c;
         read_full(fd, &c, 1);  // until the client gives up
       },
       0},
      {"closes at once", [](int) {}, 0},
      {"answers short", replies([](msgq_daemon_info &) {}, 40), 0},
      {"answers without a pid", replies([](msgq_daemon_info &r) { r.pid_msgq_daemon_info = 0; }), 0},
      {"answers another type", replies([](msgq_daemon_info &r) { r.type_msgq_daemon_info = 2; }), 0},
      {"answers without a key", replies([](msgq_daemon_info &r) { r.shmkey_msgq_daemon_info = 0; }), 0},
      {"answers one byte at a time", replies([](msgq_daemon_info &) {}, sizeof(msgq_daemon_info), 1), 4242},
  };
  for (auto &c : cases) {
    FakeDaemon fake(c.serve);
    msgq_pctx *p = msgq_process_begin(kLoopback, nullptr, nullptr, nullptr, 0, fake.port, 0, 1, 0);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->daemon_pid, c.pid) << c.name;
    // A reply is taken whole or not at all: one with pid 0 still carries key 99, yet the process
    // keeps its own key 1.
    EXPECT_EQ(p->shm_key, c.pid ? 99u : 1u) << c.name;
    msgq_process_end(p, nullptr);
  }
}

// ---------------------------------------------------------------------------
// The pieces of the service, directly.

TEST(MsgqDaemonRecord, AnswerFillsTheReplyAndKeepsTheRest) {
  msgq_daemon_reply_src src{};
  memset(src.addr, 0x11, sizeof src.addr);
  src.pid = 77;
  src.start = 5;
  src.shpd_enabled = 1;
  src.shpd_info.flags = 3;
  src.shm_key = 0x1234;
  msgq_daemon_info rec;
  // The filler makes visible which fields the answer leaves alone.
  memset(&rec, 0xee, sizeof rec);
  rec.type_msgq_daemon_info = msgqdrqINFO;
  ASSERT_EQ(msgq_daemon_answer(&src, &rec), uint32_t(msgqdaREPLY));
  EXPECT_EQ(rec.addr_msgq_daemon_info[31], 0x11);
  EXPECT_EQ(rec.pid_msgq_daemon_info, 77u);
  EXPECT_EQ(rec.start_msgq_daemon_info, 5u);
  EXPECT_EQ(rec.shpd_msgq_daemon_info, 1u);
  EXPECT_EQ(rec.shpdinfo_msgq_daemon_info.flags, 3u);
  EXPECT_EQ(rec.shmkey_msgq_daemon_info, 0x1234u);
  EXPECT_EQ(rec.reserved2_msgq_daemon_info, 0xeeeeeeeeu);  // as received
  // The rest of the record is now a filled reply, which does not matter: the type alone changes
  // between these calls and decides the result.
  rec.type_msgq_daemon_info = msgqdrqCLOSE;
  EXPECT_EQ(msgq_daemon_answer(&src, &rec), uint32_t(msgqdaCLOSE));
  rec.type_msgq_daemon_info = 7;
  EXPECT_EQ(msgq_daemon_answer(&src, &rec), uint32_t(msgqdaINVALID));
}

TEST(MsgqDaemonRecord, AConnectionTakesItsRecordInPieces) {
  msgq_test::FakeProcess fp;
  msgq_test::TraceSink sink;
  msgq_tctx *t = fp.thread(0, &sink, 1);
  msgq_daemon_reply_src src{};
  src.pid = 9;
  msgq_tcp_conn c{};
  c.state = msgqcnREAD;
  msgq_daemon_info req = info_request();
  // The bytes are put in place first, as a read would have left them; the calls below only report
  // how many arrived.
  memcpy(c.rec, &req, sizeof req);
  EXPECT_EQ(msgq_tcp_conn_took(t, &src, &c, 50), uint32_t(msgqcsMORE));
  // After 50 of 80 bytes, 30 are missing, so 31 is refused. The refusal leaves the count at 50,
  // which is why the 30 that follow complete the record.
  EXPECT_EQ(msgq_tcp_conn_took(t, &src, &c, 31), uint32_t(msgqcsFAILED)) << "more than what is missing";
  EXPECT_EQ(msgq_tcp_conn_took(t, &src, &c, 30), uint32_t(msgqcsDONE));
  EXPECT_EQ(c.state, uint32_t(msgqcnWRITE));
  // The count starts again from zero for the reply.
  EXPECT_EQ(c.done, 0u);
  msgq_tcp_conn e{};
  e.state = msgqcnREAD;
  e.done = 12;
  // Zero bytes means the peer closed. The trace reports the 12 bytes received before that, not the
  // 0 of this read.
  EXPECT_EQ(msgq_tcp_conn_took(t, &src, &e, 0), uint32_t(msgqcsFAILED));
  EXPECT_TRUE(sink.contains("daemon remote read returned 12\n"));
}

}  // namespace
