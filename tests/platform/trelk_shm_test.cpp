// The shared-memory roads between processes of this host: frames through a
// connection's ring (order with frames too big for it, wakes only for a
// receiver that sleeps, a ring whose contents break the rules, a sender
// that dies with frames in the ring) and one-sided copies through a
// mapping of the owner's shareable arena (checked exactly as other
// registrations are).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stub_instrument.h"
#include "platform/testing/stub_testing.h"
#include "transport/tk_internal.h"
#include "trelk_raw_ring.h"
#include "trelk_testing.h"
#include "trelk_util.h"

using namespace tkt;

namespace {

// Incoming connections of the port whose object is obj.
size_t incoming(Ctx &x, const void *obj) {
  tk::Ctx *c = static_cast<tk::Ctx *>(x.c->impl_trelk_ctx);
  for (tk::Port *q : c->ports)
    if (q->obj == obj) return q->in.size();
  return 0;
}

// Waits until the process sits in an epoll wait with a time-out (the
// fourth argument; not the quick look of a pass that does not wait).
bool wait_until_in_epoll(pid_t pid) {
  return wait_in_syscall(pid, [](long nr, const unsigned long *a) {
    return (nr == SYS_epoll_wait || nr == SYS_epoll_pwait) && static_cast<int>(a[3]) != 0;
  });
}

// Sends until the answer is not "retry", driving the context meanwhile.
uint32_t send_all(Ctx &x, Port &p, const trelk_pid &to, const void *buf, uint64_t len) {
  uint32_t st;
  while ((st = p.send(to, buf, len)) == TRELK_RETRY) x.wait(1);
  return st;
}

// The text of message i: its number, then filler up to len bytes.
std::string message(int i, size_t len) {
  std::string s = std::to_string(i) + ":";
  s.resize(len, static_cast<char>('a' + i % 26));
  return s;
}

// Receives n messages into buffers of blen bytes, reposting each, in
// arrival order; fewer when about 20 s pass without all of them.
std::vector<std::string> receive(Ctx &x, trelk_ncq *rcq, Port &p, size_t n, size_t blen) {
  std::vector<std::vector<char>> bufs(16, std::vector<char>(blen));
  for (uint64_t b = 0; b < bufs.size(); b++) p.post(bufs[b].data(), blen, b);
  std::vector<std::string> got;
  for (int idle = 0; idle < 2000 && got.size() < n; idle++) {
    trelk_notify nt[16];
    uint32_t k = trelk_poll_ncq(x.c, rcq, nt, 16);
    for (uint32_t i = 0; i < k; i++) {
      uint64_t b = nt[i].opcookie_trelk_notify;
      got.emplace_back(nt[i].status_trelk_notify == TRELK_DONE ? std::string(bufs[b].data(), nt[i].bytes_trelk_notify)
                                                               : std::string("(failed)"));
      p.post(bufs[b].data(), blen, b);
      idle = 0;
    }
    if (!k) x.wait(10);
  }
  return got;
}

// ---- the ring --------------------------------------------------------------

TEST(TrelkShm, FramesTooBigForTheRingKeepTheirPlaceInTheConnectionsOrder) {
  Ctx x;
  trelk_ncq *rcq = x.ncq("RCQ");
  Port rx(x, nullptr, rcq);
  ASSERT_TRUE(rx.ok);
  constexpr int kMsgs = 300;
  // Small frames, frames that fill most of a 4 KiB ring, and frames too
  // big for it (they go on the socket) in turn.
  auto len_of = [](int i) -> size_t { return i % 3 == 0 ? 40 : i % 3 == 1 ? 6000 : 3000; };
  const trelk_pid to = rx.addr;
  Child ch([&](int) {
    stub_instr_knob_set(TRELK_KNOB_RING_BYTES, 4096);
    Ctx y;
    Port tx(y, nullptr, nullptr);
    for (int i = 0; i < kMsgs; i++) {
      std::string m = message(i, len_of(i));
      if (send_all(y, tx, to, m.data(), m.size()) != TRELK_DONE) return 10;
    }
    if (stub_instr_calls(TRELK_OP_ROAD_RING) != 1) return 11;  // the connection took the ring
    // Stays until everything was read (its end must not come first).
    for (int i = 0; i < 20000 && y.c->trelk_sends_pending(y.c, tx.obj) != 0; i++) y.wait(1);
    return 0;
  });
  auto got = receive(x, rcq, rx, kMsgs, 8192);
  ASSERT_EQ(got.size(), static_cast<size_t>(kMsgs));
  for (int i = 0; i < kMsgs; i++) EXPECT_EQ(got[static_cast<size_t>(i)], message(i, len_of(i))) << i;
  EXPECT_EQ(ch.join(), 0);
}

TEST(TrelkShm, TheSenderWakesTheReceiverOnlyWhenItSleeps) {
  stub::Knob on(TRELK_KNOB_SHM, 1);  // counts the calls of this process
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  Child ch([&](int) {
    ::close(sv[0]);
    Ctx y;
    trelk_ncq *rcq = y.ncq("RCQ");
    Port rx(y, nullptr, rcq);
    char bufs[16][64];
    for (uint64_t b = 0; b < 16; b++) rx.post(bufs[b], sizeof bufs[b], b);
    put(sv[1], rx.addr);
    // Busy: passes that never wait, until 100 messages came.
    int got = 0;
    auto take = [&] {
      trelk_notify nt[16];
      uint32_t k = trelk_poll_ncq(y.c, rcq, nt, 16);
      for (uint32_t i = 0; i < k; i++) rx.post(bufs[nt[i].opcookie_trelk_notify], 64, nt[i].opcookie_trelk_notify);
      got += static_cast<int>(k);
    };
    while (got < 100) {
      take();
      if (got < 100) y.wait(0);
    }
    put(sv[1], got);
    // Asleep in the wait: one more.
    while (got < 101) {
      y.wait(20000);
      take();
    }
    put(sv[1], got);
    return 0;
  });
  ::close(sv[1]);
  trelk_pid to{};
  ASSERT_TRUE(get(sv[0], &to));
  Ctx x;
  Port tx(x, nullptr, nullptr);
  char msg[64] = "busy";
  for (int i = 0; i < 100; i++) ASSERT_EQ(send_all(x, tx, to, msg, sizeof msg), TRELK_DONE);
  int got = 0;
  ASSERT_TRUE(get(sv[0], &got));
  EXPECT_EQ(got, 100);
  EXPECT_EQ(stub_instr_calls(TRELK_OP_ROAD_RING), 1u);
  EXPECT_EQ(stub_instr_calls(TRELK_OP_ROAD_RING_WAKE), 0u) << "a busy receiver was woken";
  ASSERT_TRUE(wait_until_in_epoll(ch.pid));
  std::strcpy(msg, "asleep");
  ASSERT_EQ(send_all(x, tx, to, msg, sizeof msg), TRELK_DONE);
  ASSERT_TRUE(get(sv[0], &got));
  EXPECT_EQ(got, 101);
  EXPECT_EQ(stub_instr_calls(TRELK_OP_ROAD_RING_WAKE), 1u);
  ::close(sv[0]);
  EXPECT_EQ(ch.join(), 0);
}

// A receiving port, a well-behaved sender of this process, and raw peers
// that hand over rings of their own.
class TrelkShmHostile : public ::testing::Test {
 protected:
  Ctx victim, sender;
  trelk_ncq *rcq = victim.ncq("RCQ");
  Port rx{victim, nullptr, rcq}, good{sender, nullptr, nullptr};
  char bufs[8][256];
  std::vector<std::string> got;
  size_t base = 0;  // incoming connections with the good sender's

  void SetUp() override {
    ASSERT_TRUE(rx.ok && good.ok);
    for (uint64_t b = 0; b < 8; b++) rx.post(bufs[b], sizeof bufs[b], b);
    served("ready");
    base = incoming(victim, rx.obj);
    ASSERT_EQ(base, 1u);
  }
  void drive(int passes) {
    for (int i = 0; i < passes; i++) {
      victim.wait(0);
      trelk_notify nt[16];
      while (uint32_t k = trelk_poll_ncq(victim.c, rcq, nt, 16))
        for (uint32_t j = 0; j < k; j++) {
          uint64_t b = nt[j].opcookie_trelk_notify;
          got.emplace_back(nt[j].status_trelk_notify == TRELK_DONE ? std::string(bufs[b], nt[j].bytes_trelk_notify)
                                                                   : std::string("(failed)"));
          rx.post(bufs[b], sizeof bufs[b], b);
        }
      sender.wait(0);
    }
  }
  // Drives until the incoming connections are n again (or 2000 passes).
  bool settle_at(size_t n) {
    for (int i = 0; i < 2000 && incoming(victim, rx.obj) != n; i++) drive(1);
    return incoming(victim, rx.obj) == n;
  }
  // Drives until the victim closed the raw peer's socket (or 5000 passes).
  bool closed_by_victim(RawRing &r) {
    for (int i = 0; i < 5000; i++) {
      drive(1);
      char b[256];
      ssize_t n = ::recv(r.s, b, sizeof b, MSG_DONTWAIT);
      if (n == 0) return true;
    }
    return false;
  }
  void served(const char *what) {
    ASSERT_EQ(send_all(sender, good, rx.addr, what, std::strlen(what)), TRELK_DONE);
    for (int i = 0; i < 2000 && (got.empty() || got.back() != what); i++) drive(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), what);
  }
};

// What a raw peer does to its ring after one good frame.
struct Corruption {
  const char *name;
  void (*act)(RawRing &r);
};

void put_rec(RawRing &r, uint32_t len, uint32_t kind) {
  tk::RingRec rec{len, kind};
  r.raw(&rec, sizeof rec);
}

const Corruption kCorruptions[] = {
    {"tail not on a record boundary", [](RawRing &r) { r.publish(r.pos + 3); }},
    {"tail beyond the data area", [](RawRing &r) { r.publish(r.pos + r.size + 8); }},
    {"tail moved back behind the head", [](RawRing &r) { r.publish(0); }},
    {"record of an unknown kind",
     [](RawRing &r) {
       put_rec(r, 8, 9);
       r.raw("12345678", 8);
       r.publish();
     }},
    {"frame of no bytes",
     [](RawRing &r) {
       put_rec(r, 0, tk::kRecFrame);
       r.publish();
     }},
    {"frame longer than what was published",
     [](RawRing &r) {
       put_rec(r, 100, tk::kRecFrame);
       r.raw("12345678", 8);
       r.publish();
     }},
    {"frame longer than the ring",
     [](RawRing &r) {
       put_rec(r, 1u << 20, tk::kRecFrame);
       r.publish(r.pos + 4096 - 64);
     }},
    {"socket frame announced but never sent",
     [](RawRing &r) {
       put_rec(r, 40, tk::kRecSocket);
       r.publish();
     }},
    {"socket frame of another length than announced",
     [](RawRing &r) {
       std::string f = RawRing::data_frame("on the socket");
       ASSERT_GT(::send(r.s, f.data(), f.size(), MSG_NOSIGNAL), 0);
       put_rec(r, static_cast<uint32_t>(f.size() + 8), tk::kRecSocket);
       r.publish();
     }},
    {"socket frame beyond any socket's limit",
     [](RawRing &r) {
       put_rec(r, tk::kRingMaxSocketFrame + 1, tk::kRecSocket);
       r.publish();
     }},
    {"more frames after the sender's end",
     [](RawRing &r) {
       ::shutdown(r.s, SHUT_WR);
       r.frame("after the end");  // read: the ring may hold frames sent before
       r.frame("and another");
     }},
};

TEST_F(TrelkShmHostile, ARingThatBreaksTheRulesDropsOnlyItsConnection) {
  for (const Corruption &c : kCorruptions) {
    SCOPED_TRACE(c.name);
    got.clear();
    RawRing r;
    ASSERT_TRUE(r.open(rx.addr));
    ASSERT_TRUE(settle_at(base + 1)) << "the hello with its ring is taken";
    r.frame("before");
    for (int i = 0; i < 2000 && got.empty(); i++) drive(1);
    ASSERT_FALSE(got.empty());
    c.act(r);
    ASSERT_TRUE(settle_at(base)) << "the connection is dropped";
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "before") << "what came before the breach is delivered";
    for (const std::string &m : got) EXPECT_NE(m, "(failed)");
    served(c.name);
    EXPECT_EQ(incoming(victim, rx.obj), base) << "the good sender's connection stays";
  }
}

TEST_F(TrelkShmHostile, AHelloWithARingThatIsNotOneIsRefused) {
  for (RawRing::Flaw f : {RawRing::kUnsealed, RawRing::kOtherName, RawRing::kBadMagic, RawRing::kNoEventfd}) {
    SCOPED_TRACE(static_cast<int>(f));
    got.clear();
    RawRing r;
    ASSERT_TRUE(r.open(rx.addr, 4096, f));
    r.frame("never read");
    EXPECT_TRUE(closed_by_victim(r));
    EXPECT_EQ(incoming(victim, rx.obj), base);
    EXPECT_TRUE(got.empty());
    served("still served");
  }
}

TEST_F(TrelkShmHostile, ASenderThatEndsInTheMiddleOfARecordLeavesOnlyWhatItPublished) {
  RawRing r;
  ASSERT_TRUE(r.open(rx.addr));
  ASSERT_TRUE(settle_at(base + 1));
  r.frame("whole");
  // Half a record, never published, then the end.
  put_rec(r, 64, tk::kRecFrame);
  r.raw("half a frame", 12);
  r.close_all();
  ASSERT_TRUE(settle_at(base));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "ready");
  EXPECT_EQ(got[1], "whole");
  served("still served");
}

TEST(TrelkShm, FramesInTheRingOfASenderKilledMidStreamAreDeliveredThenItsConnectionGoes) {
  Ctx x;
  trelk_ncq *rcq = x.ncq("RCQ");
  Port rx(x, nullptr, rcq);
  ASSERT_TRUE(rx.ok);
  constexpr int kMsgs = 200;
  // Two frames too big for the ring (the largest message) go on the socket.
  auto len_of = [](int i) -> size_t { return i % 100 == 50 ? TRELK_MAX_MSG : 100; };
  // A buffer for every message and one more (a port without a buffer
  // leaves even the end unread); the receiver runs no pass until the
  // sender is dead, so everything sent waits in the ring and the socket.
  std::vector<std::vector<char>> bufs(kMsgs + 1, std::vector<char>(TRELK_MAX_MSG));
  for (uint64_t b = 0; b <= kMsgs; b++) ASSERT_EQ(rx.post(bufs[b].data(), TRELK_MAX_MSG, b), TRELK_DONE);
  const trelk_pid to = rx.addr;
  Child ch([&](int fd) {
    Ctx y;
    Port tx(y, nullptr, nullptr);
    for (int i = 0; i < kMsgs; i++) {
      std::string m = message(i, len_of(i));
      if (send_all(y, tx, to, m.data(), m.size()) != TRELK_DONE) return 10;
    }
    put(fd, 1);
    ::pause();  // killed
    return 0;
  });
  int sent = 0;
  ASSERT_TRUE(get(ch.fd, &sent));
  ch.kill9();
  std::vector<std::string> got;
  for (int idle = 0; idle < 2000 && got.size() < kMsgs; idle++) {
    trelk_notify nt[16];
    uint32_t k = trelk_poll_ncq(x.c, rcq, nt, 16);
    for (uint32_t i = 0; i < k; i++, idle = 0)
      got.emplace_back(nt[i].status_trelk_notify == TRELK_DONE
                           ? std::string(bufs[nt[i].opcookie_trelk_notify].data(), nt[i].bytes_trelk_notify)
                           : std::string("(failed)"));
    if (!k) x.wait(10);
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kMsgs));
  for (int i = 0; i < kMsgs; i++) EXPECT_EQ(got[static_cast<size_t>(i)], message(i, len_of(i))) << i;
  for (int i = 0; i < 2000 && incoming(x, rx.obj) != 0; i++) x.wait(1);
  EXPECT_EQ(incoming(x, rx.obj), 0u);
}

// ---- the shareable arena ---------------------------------------------------

// What an owner with a registration in its shareable arena and one in its
// heap offers.
struct ArenaOffer {
  trelk_pid addr;
  trelk_key arena_key, heap_key;
  uint64_t arena_base, heap_base;
};
constexpr size_t kArenaLen = 4096;

// A child that offers both registrations and answers commands: 'c' sends
// back the first 256 bytes of each area, 'd' deregisters the arena's.
struct ArenaOwner {
  Child ch{[](int fd) {
    horvu_memctx *root = stub::horvu_mem();
    horvu_memctx *m = root->ops->derive(root, HORVU_MEM_DERIVE_DEFAULT | HORVU_MEM_DERIVE_SHAREABLE);
    if (!m) return 10;
    char *arena = static_cast<char *>(m->ops->alloc(m, HORVU_MEM_FLAGS_DEFAULT, kArenaLen, 0, "test"));
    static char heap[kArenaLen];
    if (!arena) return 11;
    for (size_t i = 0; i < kArenaLen; i++) arena[i] = heap[i] = static_cast<char>(i * 3);
    Ctx x;
    trelk_ncq *rcq = x.ncq("RCQ");
    Port p(x, nullptr, rcq);
    ArenaOffer o{p.addr, {}, {}, reinterpret_cast<uintptr_t>(arena), reinterpret_cast<uintptr_t>(heap)};
    if (p.reg(arena, kArenaLen, &o.arena_key) != TRELK_DONE || p.reg(heap, kArenaLen, &o.heap_key) != TRELK_DONE)
      return 12;
    char msg[64];
    for (uint64_t b = 0; b < 4; b++) p.post(msg, sizeof msg, b);
    put(fd, o);
    char cmd;
    while (get(fd, &cmd)) {
      if (cmd == 'c') {
        char both[512];
        std::memcpy(both, arena, 256);
        std::memcpy(both + 256, heap, 256);
        put(fd, both);
      } else if (cmd == 'd') {
        if (p.dereg(&o.arena_key) != TRELK_DONE) return 13;
        put(fd, cmd);
      } else if (cmd == 'm') {
        // The message of a write with message: the data is there before it.
        auto n = collect(x, rcq, 1);
        char ok = n.size() == 1 && n[0].status_trelk_notify == TRELK_DONE && arena[512] == 'M' ? 1 : 0;
        put(fd, ok);
      }
    }
    return 0;
  }};
  ArenaOffer o{};
  bool ok() { return get(ch.fd, &o); }
  // The first 256 bytes of the arena area and of the heap area.
  std::string contents() {
    char cmd = 'c', both[512];
    if (!put(ch.fd, cmd) || !get(ch.fd, &both)) return "";
    return std::string(both, sizeof both);
  }
};

// An operation tried on both registrations of the owner, at the same
// offset of each.
struct ArenaCase {
  const char *name;
  bool write;
  int64_t off;
  uint64_t len;
  bool bad_local;  // the local vector names memory that is not there
};

const ArenaCase kArenaCases[] = {
    {"write 64 bytes", true, 64, 64, false},
    {"read 64 bytes", false, 128, 64, false},
    {"write the whole registration", true, 0, kArenaLen, false},
    {"write starting before it", true, -8, 16, false},
    {"write running past its end", true, kArenaLen - 8, 16, false},
    {"read running past its end", false, kArenaLen - 1, 2, false},
    {"write from memory that is not there", true, 0, 64, true},
    {"read into memory that is not there", false, 0, 64, true},
};

TEST(TrelkShmArena, CopiesThroughTheArenaAreCheckedAndAnsweredAsKernelCopiesAre) {
  stub::Knob on(TRELK_KNOB_SHM, 1);  // counts the calls of this process
  ArenaOwner own;
  ASSERT_TRUE(own.ok());
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port p(x, scq, nullptr);
  void *hole = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(hole, MAP_FAILED);
  ::munmap(hole, 4096);
  std::vector<char> src(kArenaLen, 'W'), dst(kArenaLen);
  const std::string before = own.contents();
  size_t inprogress = 0;
  for (const ArenaCase &c : kArenaCases) {
    SCOPED_TRACE(c.name);
    uint32_t st[2], err[2];
    uint64_t roads[2];
    std::string data[2];
    for (int heap = 0; heap < 2; heap++) {
      const trelk_key &k = heap ? own.o.heap_key : own.o.arena_key;
      uint64_t base = heap ? own.o.heap_base : own.o.arena_base;
      std::memset(dst.data(), 0, dst.size());
      void *local = c.bad_local ? hole : (c.write ? src.data() : dst.data());
      uint64_t arena_before = stub_instr_calls(TRELK_OP_ROAD_ARENA);
      lrqs r{};
      st[heap] = p.rdma(c.write, local, c.len, base + static_cast<uint64_t>(c.off), &k, 7, &r);
      err[heap] = r.err;
      if (st[heap] == TRELK_INPROGRESS) inprogress++;
      roads[heap] = stub_instr_calls(TRELK_OP_ROAD_ARENA) - arena_before;
      data[heap].assign(dst.data(), c.len);
    }
    EXPECT_EQ(st[0], st[1]);
    EXPECT_EQ(err[0], err[1]);
    EXPECT_EQ(roads[1], 0u) << "heap memory is copied by the kernel";
    if (st[0] == TRELK_INPROGRESS) {
      EXPECT_EQ(roads[0], 1u) << "arena memory is copied through its mapping";
      if (!c.write) {
        EXPECT_EQ(data[0], data[1]);
      }
    }
  }
  // Both areas hold the same: what was written went to both, the refused
  // operations wrote nothing.
  std::string now = own.contents();
  ASSERT_EQ(now.size(), 512u);
  EXPECT_EQ(now.substr(0, 256), now.substr(256));
  EXPECT_NE(now, before);
  auto done = collect(x, scq, inprogress);
  EXPECT_EQ(done.size(), inprogress);
  for (const trelk_notify &n : done) EXPECT_EQ(n.status_trelk_notify, TRELK_DONE);
  // A write with message: the message comes after the data.
  {
    char m = 'M';
    const char text[8] = "after";
    uint64_t arena_before = stub_instr_calls(TRELK_OP_ROAD_ARENA);
    uint32_t st;
    while ((st = p.write_msg(&m, 1, own.o.arena_base + 512, &own.o.arena_key, text, sizeof text, 9)) == TRELK_RETRY)
      x.wait(1);
    ASSERT_EQ(st, TRELK_INPROGRESS);
    EXPECT_EQ(stub_instr_calls(TRELK_OP_ROAD_ARENA) - arena_before, 1u);
    char cmd = 'm', ok = 0;
    ASSERT_TRUE(put(own.ch.fd, cmd));
    ASSERT_TRUE(get(own.ch.fd, &ok));
    EXPECT_EQ(ok, 1);
  }
  // Deregistered: the key is stale, as any other.
  char cmd = 'd';
  ASSERT_TRUE(put(own.ch.fd, cmd));
  ASSERT_TRUE(get(own.ch.fd, &cmd));
  lrqs r{};
  EXPECT_EQ(p.rdma(true, src.data(), 64, own.o.arena_base, &own.o.arena_key, 8, &r), TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EBADKEY);
  EXPECT_NE(std::strstr(x.err.text_trelk_err, "deregistered"), nullptr) << x.err.text_trelk_err;
}

TEST(TrelkShmArena, AKeyIntoTheArenaOfAnOwnerThatDiedIsRefused) {
  ArenaOwner own;
  ASSERT_TRUE(own.ok());
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port p(x, scq, nullptr);
  char w[64] = "written";
  ASSERT_EQ(p.rdma(true, w, sizeof w, own.o.arena_base, &own.o.arena_key, 1), TRELK_INPROGRESS);
  own.ch.kill9();
  lrqs r{};
  EXPECT_EQ(p.rdma(true, w, sizeof w, own.o.arena_base, &own.o.arena_key, 2, &r), TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EPEERDOWN);
  EXPECT_EQ(p.rdma(false, w, sizeof w, own.o.heap_base, &own.o.heap_key, 3, &r), TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EPEERDOWN);
}

// Blocks of the arena are handed out zeroed whatever they held before: a
// block given back is cleared (its whole pages returned to the system)
// without touching the bytes of the blocks beside it.
TEST(TrelkShmArena, ABlockGivenBackIsZeroWhenTakenAgainAndItsNeighboursKeepTheirBytes) {
  Ctx x;  // the process's registration segment, where chunks are published
  horvu_memctx *root = stub::horvu_mem();
  horvu_memctx *m = root->ops->derive(root, HORVU_MEM_DERIVE_DEFAULT | HORVU_MEM_DERIVE_SHAREABLE);
  ASSERT_NE(m, nullptr);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  struct {
    const char *name;
    size_t before, size;  // the block before it (from the chunk's start) and the block
  } cases[] = {
      {"within one page", 64, 256},
      {"across a page boundary", page - 128, 256},
      {"whole pages with partial ends", 100, 3 * page + 200},
      {"page-aligned whole pages", page, 4 * page},
  };
  auto alloc = [&](size_t n) {
    return static_cast<unsigned char *>(m->ops->alloc(m, HORVU_MEM_FLAGS_DEFAULT, n, 0, "t"));
  };
  auto give = [&](void *p) { ASSERT_EQ(m->ops->free(m, &p, "t"), HORVU_OK); };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char *a = alloc(c.before), *b = alloc(c.size), *after = alloc(64);
    ASSERT_TRUE(a && b && after);
    std::memset(a, 0xa5, c.before);
    std::memset(b, 0x5a, c.size);
    std::memset(after, 0xc3, 64);
    unsigned char *old = b;
    give(b);
    unsigned char *again = alloc(c.size);
    ASSERT_EQ(again, old) << "the first free range that holds it";
    size_t nonzero = 0;
    for (size_t i = 0; i < c.size; i++) nonzero += again[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    size_t changed = 0;
    for (size_t i = 0; i < c.before; i++) changed += a[i] != 0xa5;
    for (size_t i = 0; i < 64; i++) changed += after[i] != 0xc3;
    EXPECT_EQ(changed, 0u);
    // The block's whole pages went back to the system (read as zero above
    // only by mapping fresh pages, not by being written).
    uintptr_t lo = (reinterpret_cast<uintptr_t>(old) + page - 1) & ~(page - 1);
    uintptr_t hi = (reinterpret_cast<uintptr_t>(old) + c.size) & ~(page - 1);
    give(again);
    if (lo < hi) {
      std::vector<unsigned char> res((hi - lo) / page);
      ASSERT_EQ(mincore(reinterpret_cast<void *>(lo), hi - lo, res.data()), 0);
      size_t resident = 0;
      for (unsigned char r : res) resident += r & 1;
      EXPECT_EQ(resident, 0u);
    }
    give(a);
    give(after);
  }
}

}  // namespace
