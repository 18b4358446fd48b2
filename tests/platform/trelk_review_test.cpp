// Transport behaviour at the edges of the process's resources: running out
// of descriptors, many short-lived peers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "trelk_util.h"

using namespace tkt;

namespace {

// A process out of descriptors cannot take a waiting connection; the
// listener must not stay readable for ever (every wait would then return at
// once and the caller spin): the connection is closed and the wait sleeps.
TEST(TrelkReview, ListenerOutOfDescriptorsDoesNotSpin) {
  Child ch([](int fd) {
    Ctx x;
    Port p(x, nullptr, nullptr);
    if (!p.ok) return 2;
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
    std::vector<int> fill;
    for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(f);
    put(fd, p.addr);
    char go = 0;
    if (!get(fd, &go)) return 4;
    // Some waits may find work (the connection being shed); a time-out
    // must come soon after.
    int rc = 1;
    for (int i = 0; i < 20; i++) {
      if (x.wait(20) == TRELK_RETRY && x.err.syserr_trelk_err == ETIMEDOUT) {
        rc = 0;
        break;
      }
    }
    for (int f : fill) ::close(f);
    return rc;
  });
  trelk_pid addr{};
  ASSERT_TRUE(get(ch.fd, &addr));
  Ctx x;
  Port tx(x, nullptr, nullptr);
  ASSERT_EQ(tx.send(addr, "x", 1), TRELK_DONE);
  ASSERT_TRUE(put(ch.fd, char{1}));
  EXPECT_EQ(ch.join(), 0);
}

size_t segment_mappings() {
  FILE *f = std::fopen("/proc/self/maps", "r");
  if (!f) return 0;
  size_t n = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f))
    if (std::strstr(line, "trelk1-seg")) n++;
  std::fclose(f);
  return n;
}

// A long-lived process that sends to and writes into many short-lived
// peers in turn keeps only a bounded number of their segments mapped.
TEST(TrelkReview, MappingsOfGonePeersDoNotAccumulate) {
  constexpr int kPeers = 48;
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port tx(x, scq, nullptr);
  ASSERT_TRUE(tx.ok);
  size_t before = segment_mappings();
  for (int i = 0; i < kPeers; i++) {
    Child ch([](int fd) {
      Ctx y;
      Port p(y, nullptr, nullptr);
      char mem[16] = {};
      trelk_key k{};
      if (!p.ok || p.reg(mem, sizeof mem, &k) != TRELK_DONE) return 2;
      Offer o{p.addr, k, reinterpret_cast<uintptr_t>(mem)};
      put(fd, o);
      char go = 0;
      get(fd, &go);
      return 0;
    });
    Offer o{};
    ASSERT_TRUE(get(ch.fd, &o));
    tx.send(o.addr, "x", 1);
    char buf[8] = "abcdefg";
    ASSERT_EQ(tx.rdma(true, buf, 8, o.base, &o.key, static_cast<uint64_t>(i)), TRELK_INPROGRESS);
    ASSERT_EQ(collect(x, scq, 1).size(), 1u);
    ASSERT_TRUE(put(ch.fd, char{1}));
    ASSERT_EQ(ch.join(), 0);
    for (int w = 0; w < 3; w++) x.wait(1);  // sees the connection close
  }
  EXPECT_LT(segment_mappings(), before + kPeers / 2);
}

// The lock table behind the atomics lives in shared memory named after
// the user.  One planted by another user (writable by all), or one never
// sized, is not used: the atomic fails at once with an error naming the
// table, instead of running under locks someone else controls, faulting or
// waiting for a size that never comes.
TEST(TrelkReview, AtomicsRefuseALockTableOfAnotherUserOrNeverSized) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  {
    // This process uses its own user's table first; the children below
    // change their user and must look up the table of their new user.
    Ctx x;
    Port p(x, nullptr, nullptr);
    alignas(8) static uint64_t w;
    w = 0;
    trelk_key k{};
    uint64_t old = 0;
    ASSERT_EQ(p.reg(&w, sizeof w, &k), TRELK_DONE);
    ASSERT_EQ(p.atomic(false, reinterpret_cast<uintptr_t>(&w), &k, 1, 0, &old), TRELK_DONE);
    ASSERT_EQ(w, 1u);
  }
  struct Case {
    bool foreign;
    off_t size;
  } cases[] = {{true, 1 << 20}, {false, 0}};
  for (const Case &cs : cases) {
    uid_t uid = static_cast<uid_t>(40000 + ::getpid() % 20000);
    char name[64];
    std::snprintf(name, sizeof name, "/trelk1-atomics-%u", static_cast<unsigned>(uid));
    ::shm_unlink(name);
    int fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    if (!cs.foreign) {
      ASSERT_EQ(::fchown(fd, uid, uid), 0);
      ASSERT_EQ(::fchmod(fd, 0600), 0);
    }
    ASSERT_EQ(::ftruncate(fd, cs.size), 0);
    if (cs.size) {
      // Made to look ready: its first word is the table's mark.
      void *m = ::mmap(nullptr, static_cast<size_t>(cs.size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(m, MAP_FAILED);
      *static_cast<uint32_t *>(m) = 0x4d4f5441u;
      ::munmap(m, static_cast<size_t>(cs.size));
    }
    ::close(fd);
    Child ch([uid](int) {
      if (setgid(uid) != 0 || setuid(uid) != 0) return 10;
      Ctx y;
      Port q(y, nullptr, nullptr);
      alignas(8) static uint64_t word = 5;
      trelk_key k{};
      if (!q.ok || q.reg(&word, sizeof word, &k) != TRELK_DONE) return 11;
      uint64_t old = 0;
      lrqs r{};
      // Refused at once (a table nobody sizes is not waited for), saying so.
      for (int i = 0; i < 3; i++) {
        if (q.atomic(false, reinterpret_cast<uintptr_t>(&word), &k, 1, 0, &old, 1, &r) != TRELK_ERROR) return 12;
        if (!std::strstr(y.err.text_trelk_err, "lock table")) return 14;
      }
      return word == 5 ? 0 : 13;
    });
    EXPECT_EQ(ch.join(), 0) << (cs.foreign ? "foreign table" : "unsized table");
    ::shm_unlink(name);
  }
}

}  // namespace
