// One-sided operations and atomics between real processes: writes ordered
// before later sends, reads, gathers, contended atomics, targets asleep in
// sleep(), keys that are bad, stale or too short, and the msgq request form.
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "stub_instrument.h"
#include "trelk_util.h"

using namespace tkt;

namespace {

// Waits until the process sits in a sleep system call.
bool wait_until_asleep(pid_t pid) {
  return wait_in_syscall(
      pid, [](long nr, const unsigned long *) { return nr == SYS_nanosleep || nr == SYS_clock_nanosleep; });
}

// A child that registers a zeroed area of n bytes (plus a pattern area
// for reads), offers it, then does what body says.
struct Target {
  static constexpr size_t kLen = 4096;
};

TEST(TrelkRdma, WriteIsVisibleBeforeALaterSendIsDelivered) {
  Child ch([](int fd) {
    Ctx x;
    trelk_ncq *rcq = x.ncq("RCQ");
    Port p(x, nullptr, rcq);
    static char mem[Target::kLen];
    char msg[64];
    trelk_key k{};
    if (p.reg(mem, sizeof mem, &k) != TRELK_DONE) return 10;
    for (int i = 0; i < 50; i++) p.post(msg, sizeof msg, static_cast<uint64_t>(i));
    put(fd, Offer{p.addr, k, reinterpret_cast<uintptr_t>(mem)});
    // Each message i says: block i of 64 bytes holds the byte i.
    auto got = collect(x, rcq, 50);
    if (got.size() != 50) return 11;
    for (size_t i = 0; i < 50; i++)
      for (size_t j = 0; j < 64; j++)
        if (mem[i * 64 + j] != static_cast<char>(i + 1)) return 12;
    return 0;
  });
  Offer o{};
  ASSERT_TRUE(get(ch.fd, &o));
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port p(x, scq, nullptr);
  char block[64];
  for (int i = 0; i < 50; i++) {
    std::memset(block, i + 1, sizeof block);
    ASSERT_EQ(p.rdma(true, block, sizeof block, o.base + 64u * static_cast<uint64_t>(i), &o.key,
                     1000 + static_cast<uint64_t>(i)),
              TRELK_INPROGRESS);
    ASSERT_EQ(p.send(o.addr, "go", 2), TRELK_DONE);
  }
  auto done = collect(x, scq, 50);
  ASSERT_EQ(done.size(), 50u);
  for (size_t i = 0; i < 50; i++) {
    EXPECT_EQ(done[i].type_trelk_notify, trelknotifyRDMA);
    EXPECT_EQ(done[i].status_trelk_notify, TRELK_DONE);
    EXPECT_EQ(done[i].opcookie_trelk_notify, 1000 + i);  // in posting order
    EXPECT_EQ(done[i].bytes_trelk_notify, 64u);
  }
  EXPECT_EQ(ch.join(), 0);
}

TEST(TrelkRdma, ReadGatherAndWriteWithMessageReachAProcessAsleepInSleep) {
  Child ch([](int fd) {
    Ctx x;
    trelk_ncq *rcq = x.ncq("RCQ");
    Port p(x, nullptr, rcq);
    static char mem[Target::kLen];
    for (size_t i = 0; i < sizeof mem; i++) mem[i] = static_cast<char>(i * 7);
    trelk_key k{};
    if (p.reg(mem, sizeof mem, &k) != TRELK_DONE) return 10;
    put(fd, Offer{p.addr, k, reinterpret_cast<uintptr_t>(mem)});
    ::sleep(30);  // never calls the transport; the test kills it
    return 0;
  });
  Offer o{};
  ASSERT_TRUE(get(ch.fd, &o));
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port p(x, scq, nullptr);
  // Read 100 bytes at offset 10.
  char buf[100];
  ASSERT_EQ(p.rdma(false, buf, sizeof buf, o.base + 10, &o.key, 1), TRELK_INPROGRESS);
  for (size_t i = 0; i < sizeof buf; i++) ASSERT_EQ(buf[i], static_cast<char>((i + 10) * 7));
  // Four-region gather into two local vectors.
  char g1[6], g2[10];
  trelk_vec lv[2] = {{reinterpret_cast<uintptr_t>(g1), sizeof g1, nullptr},
                     {reinterpret_cast<uintptr_t>(g2), sizeof g2, nullptr}};
  trelk_rspec rg[4] = {
      {o.base + 0, 4, &o.key}, {o.base + 100, 4, &o.key}, {o.base + 200, 4, &o.key}, {o.base + 4000, 4, &o.key}};
  trelk_rdma_req rq{};
  rq.lvec_trelk_rdma_req = lv;
  rq.lcnt_trelk_rdma_req = 2;
  rq.rspec_trelk_rdma_req = rg;
  rq.mvec_trelk_rdma_req = reinterpret_cast<const trelk_vec *>(rg);
  rq.mcnt_trelk_rdma_req = 4;
  rq.cookie_trelk_rdma_req = 2;
  rq.flags_trelk_rdma_req = TRELK_RQF_NCQ | TRELK_RQF_GATHER;
  lrqs r{};
  ASSERT_EQ(x.c->trelk_rdma(&x.err, &r, x.c, p.obj, &rq, nullptr), TRELK_INPROGRESS);
  char all[16];
  std::memcpy(all, g1, 6);
  std::memcpy(all + 6, g2, 10);
  const size_t offs[4] = {0, 100, 200, 4000};
  for (size_t i = 0; i < 16; i++) EXPECT_EQ(all[i], static_cast<char>((offs[i / 4] + i % 4) * 7)) << i;
  // Write, then read back what was written, while the owner sleeps.
  char w[32];
  std::memset(w, 0x5a, sizeof w);
  ASSERT_EQ(p.rdma(true, w, sizeof w, o.base + 64, &o.key, 3), TRELK_INPROGRESS);
  char back[32] = {};
  ASSERT_EQ(p.rdma(false, back, sizeof back, o.base + 64, &o.key, 4), TRELK_INPROGRESS);
  EXPECT_EQ(std::memcmp(w, back, sizeof w), 0);
  // Atomics complete too.
  uint64_t old = 0;
  ASSERT_EQ(p.atomic(false, o.base + 512, &o.key, 5, 0, &old, 5), TRELK_INPROGRESS);
  ASSERT_EQ(p.atomic(true, o.base + 512, &o.key, old + 5, 77, &old, 6), TRELK_INPROGRESS);
  uint64_t now = 0;
  ASSERT_EQ(p.rdma(false, &now, 8, o.base + 512, &o.key, 7), TRELK_INPROGRESS);
  EXPECT_EQ(now, 77u);
  auto done = collect(x, scq, 7);
  ASSERT_EQ(done.size(), 7u);
  for (size_t i = 0; i < 7; i++) {
    EXPECT_EQ(done[i].status_trelk_notify, TRELK_DONE);
    EXPECT_EQ(done[i].opcookie_trelk_notify, i + 1);
  }
  EXPECT_EQ(done[1].bytes_trelk_notify, 16u);
  EXPECT_EQ(done[4].type_trelk_notify, trelknotifyATOMIC);
}

TEST(TrelkRdma, AtomicsContendedFromFourProcessesGiveTheExactValue) {
  Ctx x;
  Port p(x, nullptr, nullptr);
  alignas(8) static uint64_t words[2];
  words[0] = words[1] = 0;
  trelk_key k{};
  ASSERT_EQ(p.reg(words, sizeof words, &k), TRELK_DONE);
  Offer o{p.addr, k, reinterpret_cast<uintptr_t>(words)};
  constexpr int kN = 500;
  std::vector<std::unique_ptr<Child>> kids;
  for (int n = 0; n < 4; n++)
    kids.push_back(std::make_unique<Child>([o](int) {
      Ctx y;
      Port q(y, nullptr, nullptr);
      for (int i = 0; i < kN; i++) {
        uint64_t old;
        if (q.atomic(false, o.base, &o.key, 1, 0, &old) != TRELK_DONE) return 1;
        // Compare-and-swap increment of the second word.
        uint64_t cur = 0;
        for (;;) {
          if (q.atomic(true, o.base + 8, &o.key, cur, cur + 3, &old) != TRELK_DONE) return 2;
          if (old == cur) break;
          cur = old;
        }
      }
      return 0;
    }));
  for (auto &k2 : kids) EXPECT_EQ(k2->join(), 0);
  EXPECT_EQ(words[0], 4u * kN);
  EXPECT_EQ(words[1], 3u * 4u * kN);
}

TEST(TrelkRdma, AnAtomicWhoseHolderDiedInsideTheLockDoesNotBlockOthers) {
  Ctx x;
  Port p(x, nullptr, nullptr);
  alignas(8) static uint64_t word;
  word = 10;
  trelk_key k{};
  ASSERT_EQ(p.reg(&word, sizeof word, &k), TRELK_DONE);
  Offer o{p.addr, k, reinterpret_cast<uintptr_t>(&word)};
  // The lock table is set up before the fork, so that the child's atomic
  // sleeps nowhere but in the hold, with the lock taken.
  uint64_t before = 0;
  ASSERT_EQ(p.atomic(false, o.base, &o.key, 0, 0, &before), TRELK_DONE);
  ASSERT_EQ(before, 10u);
  Child ch([o](int fd) {
    Ctx y;
    Port q(y, nullptr, nullptr);
    stub_instr_knob_set("trelk.atomic_hold_ms", 20000);
    char c = 1;
    ::send(fd, &c, 1, 0);
    uint64_t old;
    q.atomic(false, o.base, &o.key, 1, 0, &old);  // killed while it holds the lock
    return 0;
  });
  char c;
  ASSERT_EQ(::recv(ch.fd, &c, 1, 0), 1);
  ASSERT_TRUE(wait_until_asleep(ch.pid)) << "the child never reached the hold of its atomic";
  ch.kill9();
  uint64_t old = 0;
  ASSERT_EQ(p.atomic(false, o.base, &o.key, 5, 0, &old), TRELK_DONE);
  EXPECT_EQ(old, 10u);
  EXPECT_EQ(word, 15u);
}

TEST(TrelkRdma, BadStaleAndOutOfRangeKeysAreRefusedWithNothingWritten) {
  Child ch([](int fd) {
    Ctx x;
    Port p(x, nullptr, nullptr);
    static char mem[256];
    static char mem2[64];
    trelk_key k{}, k2{};
    if (p.reg(mem, sizeof mem, &k) != TRELK_DONE || p.reg(mem2, sizeof mem2, &k2) != TRELK_DONE) return 10;
    trelk_key stale = k2;
    if (p.dereg(&k2) != TRELK_DONE) return 11;
    if (p.dereg(&k2) != TRELK_ERROR) return 12;  // only once
    put(fd, Offer{p.addr, k, reinterpret_cast<uintptr_t>(mem)});
    put(fd, Offer{p.addr, stale, reinterpret_cast<uintptr_t>(mem2)});
    char c;
    ::recv(fd, &c, 1, 0);
    for (char b : mem)
      if (b) return 20;
    for (char b : mem2)
      if (b) return 21;
    return 0;
  });
  Offer o{}, st{};
  ASSERT_TRUE(get(ch.fd, &o));
  ASSERT_TRUE(get(ch.fd, &st));
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port p(x, scq, nullptr);
  char w[64];
  std::memset(w, 1, sizeof w);
  trelk_key forged = o.key;
  forged.gen_trelk_key += 2;
  trelk_key foreign = o.key;
  foreign.magic_trelk_key = 0;
  trelk_key wrongid = o.key;
  wrongid.id_trelk_key = 1u << 30;
  struct Case {
    const char *name;
    const trelk_key *key;
    uint64_t addr, len;
    uint32_t err;
  } cases[] = {
      {"stale", &st.key, st.base, 8, TRELK_EBADKEY},
      {"forged generation", &forged, o.base, 8, TRELK_EBADKEY},
      {"not a key", &foreign, o.base, 8, TRELK_EBADKEY},
      {"id out of range", &wrongid, o.base, 8, TRELK_EBADKEY},
      {"no key", nullptr, o.base, 8, TRELK_EBADKEY},
      {"past the end", &o.key, o.base + 250, 8, TRELK_EBADKEY},
      {"before the start", &o.key, o.base - 8, 16, TRELK_EBADKEY},
      {"whole plus one", &o.key, o.base, 257, TRELK_EBADKEY},
  };
  for (const Case &c : cases) {
    char big[300];
    std::memset(big, 1, sizeof big);
    lrqs r{};
    EXPECT_EQ(p.rdma(true, big, c.len, c.addr, c.key, 1, &r), TRELK_ERROR) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    uint64_t old;
    if (c.len == 8) {
      EXPECT_EQ(p.atomic(false, c.addr, c.key, 1, 0, &old, 0, &r), TRELK_ERROR) << c.name;
    }
  }
  EXPECT_EQ(scq->count_trelk_ncq, 0u);
  x.wait(0);
  EXPECT_EQ(scq->count_trelk_ncq, 0u);  // refused at once: no notification follows
  char c = 0;
  ::send(ch.fd, &c, 1, 0);
  EXPECT_EQ(ch.join(), 0);
}

// Copies go to the key owner's pid. When the owner has died and a new
// process got its pid, a key of the dead owner must not reach the newcomer,
// even while the dead owner's registrations are still mapped here.
char g_shared_mem[Target::kLen];  // the same address in every child of this process

TEST(TrelkRdma, AKeyOfADeadOwnerDoesNotReachANewProcessWithItsPid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to choose the next pid";
  Child a([](int fd) {
    Ctx x;
    Port p(x, nullptr, nullptr);
    trelk_key k{};
    if (p.reg(g_shared_mem, sizeof g_shared_mem, &k) != TRELK_DONE) return 10;
    put(fd, Offer{p.addr, k, reinterpret_cast<uintptr_t>(g_shared_mem)});
    ::pause();
    return 0;
  });
  Offer o{};
  ASSERT_TRUE(get(a.fd, &o));
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port p(x, scq, nullptr);
  char block[8] = "written";
  ASSERT_EQ(p.rdma(true, block, sizeof block, o.base, &o.key, 1), TRELK_INPROGRESS);
  const pid_t old = a.pid;
  a.kill9();
  // The next process of this namespace gets the dead owner's pid, unless a
  // process of another test takes it first.
  for (int attempt = 0; attempt < 5; attempt++) {
    FILE *f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) GTEST_SKIP() << "cannot choose the next pid";
    std::fprintf(f, "%d", static_cast<int>(old - 1));
    std::fclose(f);
    Child b([](int fd) {
      char c = 0;
      if (!get(fd, &c)) return 20;
      put(fd, Offer{trelk_pid{}, trelk_key{}, static_cast<uint64_t>(g_shared_mem[0])});
      return 0;
    });
    if (b.pid != old) continue;
    ::usleep(5000);  // past the time a held owner is trusted without a look
    lrqs r{};
    EXPECT_EQ(p.rdma(true, block, sizeof block, o.base, &o.key, 2, &r), TRELK_ERROR);
    EXPECT_EQ(r.err, TRELK_EPEERDOWN);
    char go = 1;
    ASSERT_TRUE(put(b.fd, go));
    Offer seen{};
    ASSERT_TRUE(get(b.fd, &seen));
    EXPECT_EQ(seen.base, 0u) << "the new process was written into";
    return;
  }
  GTEST_SKIP() << "other processes kept taking the pid";
}

TEST(TrelkRdma, AnotherUserIsRefusedWithAPermissionError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  Ctx x;
  Port p(x, nullptr, nullptr);
  static char mem[64];
  trelk_key k{};
  ASSERT_EQ(p.reg(mem, sizeof mem, &k), TRELK_DONE);
  Offer o{p.addr, k, reinterpret_cast<uintptr_t>(mem)};
  Child ch([o](int) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    Ctx y;
    Port q(y, nullptr, nullptr);
    if (!q.ok) return 11;
    char w[8] = "xxxxxxx";
    lrqs r{};
    if (q.rdma(true, w, 8, o.base, &o.key, 1, &r) != TRELK_ERROR) return 12;
    if (r.err != TRELK_EPERM) return 13;
    if (std::strstr(y.err.text_trelk_err, "permission") == nullptr) return 14;
    return 0;
  });
  EXPECT_EQ(ch.join(), 0);
  EXPECT_EQ(mem[0], 0);
}

// The msgq form: opcode 162/160 and a completion function in the request.
std::atomic<int> g_cmpl{0};
uint64_t g_last_cookie = 0;
uint32_t g_last_tag = 0;
void on_cmpl(trelk_ctx *, const trelk_notify *n) {
  g_cmpl++;
  g_last_cookie = n->opcookie_trelk_notify;
  g_last_tag = n->tag_trelk_notify;
}

TEST(TrelkRdma, CompletionFunctionFormRunsInsideTheOwnersNextPass) {
  Ctx x;
  Port p(x, nullptr, nullptr);  // a port without queues, as msgq makes them
  static char mem[64];
  trelk_key k{};
  ASSERT_EQ(p.reg(mem, sizeof mem, &k), TRELK_DONE);
  trelk_key *kp = &k;
  EXPECT_EQ(reinterpret_cast<uint64_t *>(kp)[6], reinterpret_cast<uintptr_t>(mem));  // base at byte 48
  char src[8] = "payload";
  trelk_vec lv{reinterpret_cast<uintptr_t>(src), 8, &k};
  trelk_rspec rs{reinterpret_cast<uintptr_t>(mem) + 8, 8, &k};
  trelk_rdma_req rq{};
  rq.lvec_trelk_rdma_req = &lv;
  rq.lcnt_trelk_rdma_req = 1;
  rq.rspec_trelk_rdma_req = &rs;
  rq.cookie_trelk_rdma_req = 0xabc;
  rq.flags_trelk_rdma_req = TRELK_RDMA_OP_WRITE;
  rq.tag_trelk_rdma_req = 9;
  rq.cmplfn_trelk_rdma_req = on_cmpl;
  g_cmpl = 0;
  lrqs r{};
  ASSERT_EQ(x.c->trelk_rdma(&x.err, &r, x.c, p.obj, &rq, nullptr), TRELK_INPROGRESS);
  EXPECT_EQ(g_cmpl.load(), 0);  // not inside the posting call
  EXPECT_STREQ(mem + 8, "payload");
  EXPECT_EQ(x.c->trelk_sends_pending(x.c, p.obj), 1u);
  x.wait(0);
  EXPECT_EQ(g_cmpl.load(), 1);
  EXPECT_EQ(g_last_cookie, 0xabcu);
  EXPECT_EQ(g_last_tag, 9u);
  EXPECT_EQ(x.c->trelk_sends_pending(x.c, p.obj), 0u);
  // Without a completion function the form is refused.
  rq.cmplfn_trelk_rdma_req = nullptr;
  EXPECT_EQ(x.c->trelk_rdma(&x.err, &r, x.c, p.obj, &rq, nullptr), TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EINVAL);
}

}  // namespace
