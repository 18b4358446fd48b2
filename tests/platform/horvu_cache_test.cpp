// Cache service of the core-services stand-in: a host-wide table in POSIX
// shared memory.
#include <gtest/gtest.h>

#include "platform/testing/stub_testing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Drives the cache service through its ops table and checks that one key, made of a kind, a group
// and a process id, leads threads and processes to the same shared value, zeroed at first. A
// service is created, looked up in and destroyed; value pointers lead into its mapping and are
// used only before the destroy. The dimensions are part of the segment's name, so services made
// with equal ones in one name space share a table. The last destroy removes the name. Forked
// children play the other processes and report through their exit status.
struct Hint {
  uint64_t hint;
  uint32_t serial;
  // Fills the struct up to 8 + 4 + 4 = 16 bytes, the value size that new_cache asks for.
  uint32_t pad;
};

horvu_cache_svc *new_cache(uint32_t dim1, uint32_t dim2) {
  // Static, so the address put into the parameters stays valid after the return. Each call
  // overwrites it, so services must not be created from several threads at once.
  static horvu_cache_dims dims;
  // The two dimensions bound the second and third key words; the kind has no bound.
  dims = {2, {dim1, dim2}};
  horvu_cache_parms parms{};
  parms.tag = HORVU_CACHE_PARMS_TAG;
  parms.version = 0x100;
  parms.value_size = 16;
  parms.key_words = 3;
  parms.dims = &dims;
  parms.memctx = stub::horvu_mem();
  return stub::horvu()->ops->new_cache_svc(stub::horvu(), &parms);
}

Hint *lookup(horvu_cache_svc *s, uint32_t kind, uint32_t group, uint32_t pid) {
  // The key is 12 bytes, matching the three key words set in new_cache; any other length is
  // refused.
  uint32_t key[3] = {kind, group, pid};
  return static_cast<Hint *>(s->ops->lookup(s, key, sizeof key, 16));
}

class CacheTest : public ::testing::Test {
 protected:
  // The name space member is built before this runs and destroyed after the test body, since a
  // fixture object is made for each test.
  void SetUp() override { stub::reset(); }
  stub::CacheNamespace ns_;
};

TEST_F(CacheTest, SameKeySameZeroedValue) {
  horvu_cache_svc *s = new_cache(8, 64);
  ASSERT_NE(s, nullptr);
  Hint *a = lookup(s, 1, 3, 7);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(a->hint, 0u);
  EXPECT_EQ(a->serial, 0u);
  a->hint = 0x1234;
  a->serial = 5;
  // Within one service a known key gives the very same address, not a copy, so writes through one
  // pointer show through the other.
  EXPECT_EQ(lookup(s, 1, 3, 7), a);
  EXPECT_EQ(lookup(s, 1, 3, 7)->hint, 0x1234u);
  Hint *b = lookup(s, 0, 3, 7);  // another kind is another key
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->hint, 0u);
  EXPECT_EQ(s->ops->destroy(s), HORVU_OK);
}

TEST_F(CacheTest, BoundsAndBadInput) {
  horvu_cache_svc *s = new_cache(4, 9);
  ASSERT_NE(s, nullptr);
  // Bounds are inclusive: a dimension of 4 admits the groups 0 to 4.
  EXPECT_NE(lookup(s, 0, 4, 9), nullptr) << "on the bounds";
  EXPECT_EQ(lookup(s, 0, 4, 10), nullptr) << "process id above the second dimension";
  EXPECT_EQ(lookup(s, 0, 5, 0), nullptr) << "group above the first dimension";
  // This key is within the bounds, so the refusals below come only from the lengths and null
  // pointers.
  uint32_t key[3] = {0, 1, 1};
  EXPECT_EQ(s->ops->lookup(s, key, 8, 16), nullptr) << "short key";
  EXPECT_EQ(s->ops->lookup(s, key, sizeof key, 17), nullptr) << "value larger than the service's";
  EXPECT_EQ(s->ops->lookup(s, key, sizeof key, 0), nullptr);
  EXPECT_EQ(s->ops->lookup(s, nullptr, sizeof key, 16), nullptr);
  EXPECT_EQ(s->ops->lookup(nullptr, key, sizeof key, 16), nullptr);
  EXPECT_EQ(s->ops->rsvd0(s), nullptr);
  // The table of functions is saved first, because s may not be read once it has been destroyed;
  // the later calls pass it only as a handle to be refused.
  const horvu_cache_ops *ops = s->ops;
  EXPECT_EQ(ops->destroy(s), HORVU_OK);
  EXPECT_EQ(ops->destroy(s), HORVU_EINVAL) << "destroyed twice";
  EXPECT_EQ(ops->lookup(s, key, sizeof key, 16), nullptr) << "destroyed service";

  horvu_cache_svc *unbounded = new_cache(0, 0);
  ASSERT_NE(unbounded, nullptr);
  EXPECT_NE(lookup(unbounded, 1, 1000, 100000), nullptr) << "bound 0 means none";
  EXPECT_EQ(unbounded->ops->destroy(unbounded), HORVU_OK);

  horvu_ctx *h = stub::horvu();
  horvu_cache_parms bad{};
  EXPECT_EQ(h->ops->new_cache_svc(h, nullptr), nullptr);
  EXPECT_EQ(h->ops->new_cache_svc(h, &bad), nullptr);
  bad.tag = HORVU_CACHE_PARMS_TAG;
  bad.value_size = 16;
  bad.key_words = 0;
  EXPECT_EQ(h->ops->new_cache_svc(h, &bad), nullptr);
}

TEST_F(CacheTest, NameSpacesAreCheckedAndForeignSegmentsRefused) {
  struct Case {
    const char *ns;
    int want;
  } cases[] = {
      {"ok_name-1.2", 0},
      {"../etc", -1},
      {"a/b", -1},
      {"sp ace", -1},
      {"123456789012345678901234567890123", -1},  // 33 characters
  };
  for (const Case &c : cases) EXPECT_EQ(stub_horvu_cache_namespace(c.ns), c.want) << c.ns;
  // The accepted name in the list switched the name space, so the fixture's own is set again
  // before any segment is made.
  stub_horvu_cache_namespace(ns_.name().c_str());

  // A segment under the cache's name that others may write is not used.
  std::string name = "/horvu-cache." + std::to_string(geteuid()) + "." + ns_.name() + ".3.16.2.1.1";
  // The name ends in 3 key words, 16 bytes of value, 2 dimensions and the bounds 1 and 1, so
  // new_cache(1, 1) opens exactly this segment.
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Set explicitly because the umask may strip the write bits from a mode given at creation.
  ASSERT_EQ(fchmod(fd, 0666), 0);
  EXPECT_EQ(new_cache(1, 1), nullptr);
  // With the mode back in order, only the size of 100 bytes is left as a reason to refuse.
  ASSERT_EQ(fchmod(fd, 0600), 0);
  ASSERT_EQ(ftruncate(fd, 100), 0);
  EXPECT_EQ(new_cache(1, 1), nullptr) << "segment of another size";
  ASSERT_EQ(ftruncate(fd, 0), 0);
  close(fd);
  // An empty segment (its creator stopped before sizing it) is taken over.
  horvu_cache_svc *s = new_cache(1, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(lookup(s, 0, 1, 1), nullptr);
  s->ops->destroy(s);
  // Nothing is left to clean up, as the destroy above already removed the segment.
  EXPECT_EQ(stub_horvu_cache_cleanup(ns_.name().c_str()), 0) << "the last user removed it";
}

// Whatever another process left under the cache's name (a file of another
// user that it keeps locked, a link, a FIFO, the right file locked for
// ever), creating the cache service refuses it or gives up: it never
// blocks, and never touches what a link points at.
TEST_F(CacheTest, APlantedOrLockedSegmentNeverBlocksTheCreation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string name = "/horvu-cache." + std::to_string(geteuid()) + "." + ns_.name() + ".3.16.2.1.1";
  // On Linux shared memory objects appear as files here, which lets the test plant a link or a
  // FIFO under the same name.
  const std::string path = "/dev/shm" + name;
  char target[] = "/tmp/horvu-link-target-XXXXXX";
  int tfd = mkstemp(target);
  ASSERT_GE(tfd, 0);
  ASSERT_EQ(write(tfd, "keep", 4), 4);
  close(tfd);
  struct Case {
    const char *what;
    uid_t uid;  // the planter's user
    int kind;   // 0 locked file, 1 link, 2 FIFO
  } cases[] = {
      {"file of another user, locked", 40000 + static_cast<uid_t>(getpid() % 20000), 0},
      {"link to a file", 0, 1},
      {"FIFO of another user", 40000 + static_cast<uid_t>(getpid() % 20000), 2},
      {"the cache's own file, locked for ever", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears away what the case before left; the exclusive open, the symlink and the mkfifo all
    // fail on an existing name.
    unlink(path.c_str());
    // Carries one byte each way: "r" when the object is in place, "q" when the planter may leave.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t planter = fork();
    if (planter == 0) {
      close(sv[0]);
      // The group goes first, since the right to change it is lost with the user id. A uid of 0
      // means that the planter stays root.
      if (c.uid != 0 && (setgid(c.uid) != 0 || setuid(c.uid) != 0)) _exit(2);
      int fd = -1;
      if (c.kind == 0) {
        // The lock belongs to this open file and lasts until the process exits, so the descriptor
        // is left open.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, c.uid != 0 ? 0666 : 0600);
        if (fd < 0 || (c.uid != 0 && fchmod(fd, 0666) != 0) || flock(fd, LOCK_EX) != 0) _exit(3);
      } else if (c.kind == 1) {
        if (symlink(target, path.c_str()) != 0) _exit(3);
      } else if (mkfifo(path.c_str(), 0666) != 0 || chmod(path.c_str(), 0666) != 0) {
        _exit(3);
      }
      if (write(sv[1], "r", 1) != 1) _exit(4);
      char q;
      (void)!read(sv[1], &q, 1);  // holds the lock until told
      _exit(0);
    }
    // With the parent's copy closed, a planter that fails early makes the read below return 0
    // instead of waiting for ever.
    close(sv[1]);
    char r = 0;
    ASSERT_EQ(read(sv[0], &r, 1), 1);
    // Creation runs in a process of its own, so the alarm ends only that one if it blocks.
    pid_t creator = fork();
    if (creator == 0) {
      alarm(20);  // a creation that blocks ends here
      _exit(new_cache(1, 1) == nullptr ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(creator, &st, 0), creator);
    // A status of 1 means that the service was created, and death by the alarm signal fails
    // WIFEXITED; only a refusal in time gives 0.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "blocked or took the planted segment";
    // The planter is released only now, so its lock was held during the whole creation attempt.
    ASSERT_EQ(write(sv[0], "q", 1), 1);
    ASSERT_EQ(waitpid(planter, &st, 0), planter);
    close(sv[0]);
  }
  unlink(path.c_str());
  char buf[8] = {};
  int fd = open(target, O_RDONLY);
  ASSERT_GE(fd, 0);
  // The buffer holds 8 bytes, so both a truncated and a lengthened target would give something
  // other than 4.
  EXPECT_EQ(read(fd, buf, sizeof buf), 4) << "the link's target was changed";
  close(fd);
  unlink(target);
  // With the name free again the service is made as usual.
  horvu_cache_svc *s = new_cache(1, 1);
  ASSERT_NE(s, nullptr);
  s->ops->destroy(s);
}

TEST_F(CacheTest, ThreadsClaimingOneNewKeyGetOneSlot) {
  horvu_cache_svc *s = new_cache(0, 0);
  ASSERT_NE(s, nullptr);
  constexpr int kThreads = 8;
  // Each thread writes only its own element, so the vector needs no lock.
  std::vector<Hint *> got(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[static_cast<size_t>(i)] = lookup(s, 1, 2, 3);
    });
  // The threads spin until this is set, which brings their first lookups of the unclaimed key
  // close together.
  go = true;
  for (auto &t : ts) t.join();
  for (Hint *g : got) EXPECT_EQ(g, got[0]);
  EXPECT_NE(got[0], nullptr);
  s->ops->destroy(s);
}

// Runs fn in a child process that creates its own cache service; the child's
// exit status is fn's result.
template <class Fn>
int in_child(Fn fn) {
  // The child inherits the name space, and its service uses the dimensions 8 and 1024, so it meets
  // a parent service made with the same ones.
  pid_t pid = fork();
  if (pid == 0) {
    horvu_cache_svc *s = new_cache(8, 1024);
    // 90 and 91 stand apart from the small codes of the callbacks, and -1 reports a failed fork or
    // a child that did not exit normally.
    int r = s == nullptr ? 90 : fn(s);
    if (s != nullptr && s->ops->destroy(s) != HORVU_OK) r = 91;
    // _exit skips the exit handlers and the stdio buffers copied from the parent, so no test
    // output appears twice.
    _exit(r);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

TEST_F(CacheTest, TwoProcessesShareValues) {
  horvu_cache_svc *s = new_cache(8, 1024);
  ASSERT_NE(s, nullptr);
  Hint *mine = lookup(s, 1, 2, 300);
  ASSERT_NE(mine, nullptr);
  mine->hint = 0xfeedu;
  mine->serial = 5;
  int r = in_child([](horvu_cache_svc *cs) {
    Hint *v = lookup(cs, 1, 2, 300);
    if (v == nullptr) return 1;
    if (v->hint != 0xfeedu || v->serial != 5) return 2;
    v->serial = 6;                  // seen by the parent through its own mapping
    Hint *n = lookup(cs, 0, 7, 9);  // a key the parent has not seen
    if (n == nullptr || n->hint != 0) return 3;
    n->hint = 42;
    return 0;
  });
  EXPECT_EQ(r, 0);
  // Read through the pointer taken before the fork: the child's write went to the same memory by
  // way of another mapping.
  EXPECT_EQ(mine->serial, 6u);
  Hint *n = lookup(s, 0, 7, 9);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->hint, 42u);
  EXPECT_EQ(s->ops->destroy(s), HORVU_OK);
}

TEST_F(CacheTest, ConcurrentClaimsAcrossProcessesAndRemovalByLastUser) {
  horvu_cache_svc *s = new_cache(8, 1024);
  ASSERT_NE(s, nullptr);
  // The pipe is a starting gate: the child attaches first, then waits for one byte, so both
  // processes claim keys at about the same time.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  constexpr uint32_t kKeys = 300;
  auto bump_all = [](horvu_cache_svc *cs) {
    for (uint32_t i = 0; i < kKeys; ++i) {
      // The last word makes the 300 keys distinct. Groups reach 7 and ids 299, within the bounds 8
      // and 1024.
      Hint *v = lookup(cs, i % 2, i % 8, i);
      if (v == nullptr) return 1;
      // Both processes raise the same counters, so a plain increment could lose one of the two.
      __atomic_add_fetch(&v->hint, 1, __ATOMIC_RELAXED);
    }
    return 0;
  };
  pid_t pid = fork();
  if (pid == 0) {
    // With its own write end closed, the child reads end of file and exits with 90 if the parent
    // goes away.
    close(go[1]);
    horvu_cache_svc *cs = new_cache(8, 1024);
    char c;
    if (cs == nullptr || read(go[0], &c, 1) != 1) _exit(90);
    int r = bump_all(cs);
    cs->ops->destroy(cs);
    _exit(r);
  }
  ASSERT_GT(pid, 0);
  close(go[0]);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  EXPECT_EQ(bump_all(s), 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  close(go[1]);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Each process adds one to each key. A key claimed twice would split the count and show 1.
  for (uint32_t i = 0; i < kKeys; ++i) EXPECT_EQ(lookup(s, i % 2, i % 8, i)->hint, 2u) << i;
  // The child detached; this process is the last user and removes the name.
  EXPECT_EQ(s->ops->destroy(s), HORVU_OK);
  std::string name = "/horvu-cache." + std::to_string(geteuid()) + "." + ns_.name() + ".3.16.2.8.1024";
  // Opened without O_CREAT, so this succeeds only if the name still exists.
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_LT(fd, 0) << name << " still exists";
  if (fd >= 0) close(fd);
}

}  // namespace
