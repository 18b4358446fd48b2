// Memory pools of the core-services stand-in.
#include <gtest/gtest.h>

#include "platform/testing/stub_testing.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Owns one pool for the length of a scope. p is null when new_mpool refuses, and alloc and free
// dereference it unchecked. The destructor also takes back elements still handed out, so tests
// need not return each one.
struct Pool {
  horvu_mpool *p = nullptr;
  explicit Pool(uint32_t elem, uint32_t per_chunk, uint32_t max, const horvu_chunk_cbs *cbs = nullptr,
                void *cbctx = nullptr, const char *name = "TEST POOL") {
    horvu_mpool_parms parms{};
    parms.tag = HORVU_MPOOL_PARMS_TAG;
    parms.elem_size = elem;
    parms.per_chunk = per_chunk;
    parms.max_elems = max;
    parms.attr = 16;
    parms.flags = 0x80000102;
    parms.memctx = stub::horvu_mem();
    parms.chunk_cbs = cbs;
    parms.chunk_ctx = cbctx;
    parms.name = name;
    p = stub::horvu()->ops->new_mpool(stub::horvu(), &parms);
  }
  ~Pool() {
    if (p != nullptr) p->ops->destroy(p);
  }
  void *alloc(horvu_mpool_ref *r) { return p->ops->alloc(p, r); }
  int free(void *e) { return p->ops->free(p, e); }
};

class MpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { stub::reset(); }
};

TEST_F(MpoolTest, IndexAndIncarnationOverReuse) {
  // Elements of 40 bytes, four to a chunk and no limit, so the fifth hand-out needs a second
  // chunk.
  Pool pool(40, 4, HORVU_NO_LIMIT);
  ASSERT_NE(pool.p, nullptr);
  std::vector<void *> e(4);
  for (uint32_t i = 0; i < 4; ++i) {
    // Filled with 99 so that a field alloc fails to write shows up in the checks below.
    horvu_mpool_ref r{99, 99};
    e[i] = pool.alloc(&r);
    ASSERT_NE(e[i], nullptr);
    EXPECT_EQ(r.index, i);
    EXPECT_EQ(r.incarnation, 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e[i]) % 16, 0u);
    EXPECT_EQ(horvu_mpool_of(e[i]), pool.p) << "word before the element names its pool";
    // Overwriting all 40 bytes proves that the pool keeps no bookkeeping inside a live element;
    // the later checks on index, incarnation and owner would fail if it did.
    std::memset(e[i], 0xab, 40);  // the whole element is the caller's
  }
  // Handing the same element out again changes its incarnation every time
  // and keeps its index; the other elements are untouched.
  for (uint32_t round = 2; round <= 5; ++round) {
    ASSERT_EQ(pool.free(e[2]), HORVU_OK);
    horvu_mpool_ref r{};
    void *again = pool.alloc(&r);
    EXPECT_EQ(again, e[2]);
    EXPECT_EQ(r.index, 2u);
    EXPECT_EQ(r.incarnation, round);
    EXPECT_EQ(horvu_mpool_of(again), pool.p);
  }
  uint32_t inc = 0;
  // Element 1 was never returned, so it still has its first incarnation.
  EXPECT_EQ(pool.p->ops->get_by_index(pool.p, 1, &inc), e[1]);
  EXPECT_EQ(inc, 1u);
  // A fifth element opens a second chunk with the next index.
  horvu_mpool_ref r{};
  void *fifth = pool.alloc(&r);
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(r.index, 4u);
  EXPECT_EQ(stub_horvu_mpool_chunks(pool.p), 2);
  EXPECT_EQ(stub_horvu_mpool_live(pool.p), 5);
}

TEST_F(MpoolTest, StartingIncarnationCanBeMovedForTests) {
  // The sums below are 32-bit and wrap like the pool's counter: base 0xfffffffe gives 0xffffffff
  // and then 0, base 0xffffffff gives 0 and then 1.
  for (uint32_t base : {99u, 0xfffffffeu, 0xffffffffu}) {
    // Set before the pool is made, so that the pool's very first hand-out already counts from the
    // base.
    stub::Knob k("horvu.mpool.inc_base", base);
    Pool pool(8, 2, HORVU_NO_LIMIT);
    horvu_mpool_ref r{};
    void *e = pool.alloc(&r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(r.incarnation, base + 1) << base;
    pool.free(e);
    // Index 1 has not been handed out yet, but the element just returned is taken first. Its
    // incarnation therefore moves on to base + 2.
    pool.alloc(&r);
    EXPECT_EQ(r.incarnation, base + 2) << base;
  }
}

// Callers make their operation cookie as index << 32 | (incarnation - 3)
// and keep cookie 0 for operations without an element: element 0 never
// comes out at incarnation 3, any other element does, also after the
// incarnation wrapped.
TEST_F(MpoolTest, NoElementHasTheCookieOfNoElement) {
  // From base 0 the third hand-out would reach 3. From 0xfffffff0 the counter wraps to 0 at the
  // 16th and would reach 3 at the 19th. Both fall well inside the 40 rounds.
  for (uint32_t base : {0u, 0xfffffff0u}) {
    stub::Knob k("horvu.mpool.inc_base", base);
    Pool pool(8, 2, HORVU_NO_LIMIT);
    horvu_mpool_ref r0{}, r1{};
    void *e0 = pool.alloc(&r0);
    void *e1 = pool.alloc(&r1);
    ASSERT_EQ(r0.index, 0u);
    ASSERT_EQ(r1.index, 1u);
    bool one_at_bias = false;
    for (int round = 0; round < 40; ++round) {
      // The difference is cut to 32 bits so that a borrow can't spill into the index half:
      // incarnation 1 gives 0xfffffffe. For index 0 only incarnation 3 would make the whole cookie
      // 0, while index 1 at 3 gives 1 << 32.
      uint64_t c0 = (uint64_t{r0.index} << 32) | uint32_t(r0.incarnation - HORVU_MPOOL_COOKIE_BIAS);
      EXPECT_NE(c0, 0u) << base << " round " << round;
      EXPECT_NE(r0.incarnation, HORVU_MPOOL_COOKIE_BIAS);
      one_at_bias |= r1.incarnation == HORVU_MPOOL_COOKIE_BIAS;
      // The lookup must report the incarnation that was handed out, also in the round after the
      // skipped value.
      uint32_t inc = 0;
      EXPECT_EQ(pool.p->ops->get_by_index(pool.p, 0, &inc), e0);
      EXPECT_EQ(inc, r0.incarnation);
      ASSERT_EQ(pool.free(e0), HORVU_OK);
      // The element returned last is handed out first. Freeing e0 and then e1 means that e1 has to
      // be asked for first, so that each variable gets its own index back.
      ASSERT_EQ(pool.free(e1), HORVU_OK);
      e1 = pool.alloc(&r1);
      e0 = pool.alloc(&r0);
      ASSERT_EQ(r0.index, 0u);
      ASSERT_EQ(r1.index, 1u);
    }
    EXPECT_TRUE(one_at_bias) << base;  // only element 0 skips it
  }
}

TEST_F(MpoolTest, GetByIndexOfLiveFreedAndMissingElements) {
  // Eight elements to a chunk and two handed out: indices 2 to 7 exist without ever having been
  // used, and 8 is the first index outside the only chunk.
  Pool pool(64, 8, HORVU_NO_LIMIT);
  horvu_mpool_ref r0{}, r1{};
  void *a = pool.alloc(&r0);
  void *b = pool.alloc(&r1);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(pool.free(a), HORVU_OK);
  struct Case {
    uint32_t index;
    void *elem;
    uint32_t inc;
  } cases[] = {
      {r1.index, b, 1},        // live: the element and its incarnation
      {r0.index, nullptr, 1},  // freed: none, but the last incarnation
      {2, nullptr, 0},         // made with the chunk, never handed out
      {8, nullptr, 0},         // beyond every chunk
      {0xffffffffu, nullptr, 0},
  };
  for (const Case &c : cases) {
    // 77 is no expected answer, so a lookup that finds nothing still has to write the incarnation.
    uint32_t inc = 77;
    EXPECT_EQ(pool.p->ops->get_by_index(pool.p, c.index, &inc), c.elem) << c.index;
    EXPECT_EQ(inc, c.inc) << c.index;
  }
  // The place for the incarnation is optional.
  EXPECT_EQ(pool.p->ops->get_by_index(pool.p, r1.index, nullptr), b);
}

// Passed as context to both callbacks, which record their calls in order. Keys start at 100 so
// that they can't be mistaken for the 0 that key_of gives on failure.
struct ChunkLog {
  std::vector<std::string> events;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // live chunks
  uint64_t next_key = 100;
  bool refuse = false;
  int64_t handed_at_alloc = -1;
};

// Returning 0 accepts the chunk and sets its key. A refusal leaves key, next_key and ranges alone,
// so the first accepted chunk gets 100 even after refusals.
uint32_t chunk_alloc(void *ctx, uint64_t addr, uint64_t len, uint64_t *key) {
  auto *log = static_cast<ChunkLog *>(ctx);
  if (log->refuse) {
    log->events.push_back("refused");
    return HORVU_CHUNK_FAILED;
  }
  *key = log->next_key++;
  log->ranges.emplace_back(addr, len);
  log->events.push_back("alloc " + std::to_string(*key));
  return 0;
}

void chunk_release(void *ctx, uint64_t addr, uint64_t len, uint64_t key) {
  auto *log = static_cast<ChunkLog *>(ctx);
  bool known = false;
  // Address and length must both match a range announced earlier. Otherwise the event gets the
  // suffix " unknown" and the comparison with the expected list fails.
  for (auto &r : log->ranges) known |= r.first == addr && r.second == len;
  log->events.push_back("release " + std::to_string(key) + (known ? "" : " unknown"));
}

TEST_F(MpoolTest, ChunkCallbacksRunBeforeBuffersAndWithTheirKeys) {
  // Declared before the pool because the pool's destructor still calls chunk_release with it. The
  // expected release events only exist after the inner scope has ended.
  ChunkLog log;
  horvu_chunk_cbs cbs{0, chunk_alloc, chunk_release};
  std::vector<void *> elems;
  {
    // Two elements to a chunk and at most five in all, which makes three chunks, opened by
    // elements 0, 2 and 4.
    Pool pool(100, 2, 5, &cbs, &log);
    ASSERT_NE(pool.p, nullptr);
    EXPECT_TRUE(log.events.empty()) << "no chunk before the first buffer is asked for";
    for (int i = 0; i < 5; ++i) {
      size_t before = log.events.size();
      void *e = pool.p->ops->get_buf(pool.p);
      ASSERT_NE(e, nullptr);
      elems.push_back(e);
      // A new chunk (elements 0, 2, 4) is announced before its first buffer.
      EXPECT_EQ(log.events.size(), before + (i % 2 == 0 ? 1u : 0u)) << i;
      // Elements 0 and 1 have key 100, 2 and 3 have 101, and 4 has 102.
      uint64_t want = 100 + static_cast<uint64_t>(i / 2);
      EXPECT_EQ(pool.p->ops->key_of(pool.p, e), want) << i;
      auto &range = log.ranges[static_cast<size_t>(i / 2)];
      uint64_t a = reinterpret_cast<uint64_t>(e);
      // The whole buffer of 100 bytes must lie in the announced range, not just its first byte.
      EXPECT_TRUE(a >= range.first && a + 100 <= range.first + range.second) << "buffer inside its chunk";
    }
    EXPECT_EQ(pool.p->ops->get_buf(pool.p), nullptr) << "maximum of 5 reached";
    // The refused sixth request must not announce a chunk either.
    EXPECT_EQ(log.events.size(), 3u);
    EXPECT_EQ(pool.free(elems[0]), HORVU_OK);  // a free element does not release its chunk
  }
  // Chunks are released when the pool is destroyed, the newest first, and each with the key it was
  // given.
  std::vector<std::string> want = {"alloc 100", "alloc 101", "alloc 102", "release 102", "release 101", "release 100"};
  EXPECT_EQ(log.events, want);
}

TEST_F(MpoolTest, RefusedChunkHandsOutNothingAndIsNotReleased) {
  ChunkLog log;
  log.refuse = true;
  horvu_chunk_cbs cbs{0, chunk_alloc, chunk_release};
  {
    Pool pool(32, 4, HORVU_NO_LIMIT, &cbs, &log);
    EXPECT_EQ(pool.p->ops->get_buf(pool.p), nullptr);
    // A refused chunk isn't kept, and the pool stays usable: the next request tries again and
    // succeeds.
    EXPECT_EQ(stub_horvu_mpool_chunks(pool.p), 0);
    log.refuse = false;
    EXPECT_NE(pool.p->ops->get_buf(pool.p), nullptr);
  }
  std::vector<std::string> want = {"refused", "alloc 100", "release 100"};
  EXPECT_EQ(log.events, want);
}

TEST_F(MpoolTest, SingleChunkOfExactlyNElements) {
  constexpr uint32_t kN = 8;
  ChunkLog log;
  horvu_chunk_cbs cbs{0, chunk_alloc, chunk_release};
  // Chunk size and maximum are equal, so a single chunk, and with it a single key, has to cover
  // all eight elements.
  Pool pool(1024 + 48, kN, kN, &cbs, &log);
  std::set<void *> seen;
  void *last = nullptr;
  for (uint32_t i = 0; i < kN; ++i) {
    last = pool.p->ops->get_buf(pool.p);
    ASSERT_NE(last, nullptr) << i;
    seen.insert(last);
    EXPECT_EQ(pool.p->ops->key_of(pool.p, last), 100u);
  }
  EXPECT_EQ(seen.size(), kN);
  EXPECT_EQ(pool.p->ops->get_buf(pool.p), nullptr);
  EXPECT_EQ(stub_horvu_mpool_chunks(pool.p), 1);
  ASSERT_EQ(log.ranges.size(), 1u);
  // At least 8 * 1072 = 8576 bytes. The range may be longer, as the pool also keeps a word before
  // each element.
  EXPECT_GE(log.ranges[0].second, uint64_t{kN} * (1024 + 48));
  ASSERT_EQ(pool.free(last), HORVU_OK);
  // With every other element in use, the returned one is the only choice, and taking it needs no
  // second chunk.
  EXPECT_EQ(pool.p->ops->get_buf(pool.p), last);
  EXPECT_EQ(stub_horvu_mpool_chunks(pool.p), 1);
}

// Random hand-outs and returns against a model of what must hold: distinct
// live elements, stable indices, an incarnation that moves on every reuse.
TEST_F(MpoolTest, RandomUseAgreesWithAModel) {
  constexpr uint32_t kMax = 50;
  Pool pool(24, 7, kMax);
  struct Model {
    void *addr = nullptr;
    uint32_t inc = 0;
    bool live = false;
  };
  // Indexed by element index. An entry keeps its address and last incarnation after the element is
  // freed, because the pool must remember both too.
  std::vector<Model> m(kMax);
  // A fixed seed makes every run take the same steps, so a failure can be repeated.
  uint32_t seed = 12345;
  // The comma operator first advances the seed, with unsigned wrap-around, and then returns 15 of
  // its upper bits, a number from 0 to 32767.
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  uint32_t live = 0;
  for (int step = 0; step < 20000; ++step) {
    if (rnd() % 2 == 0) {
      horvu_mpool_ref r{};
      void *e = pool.alloc(&r);
      // At the maximum the only right answer is null, and the model must not change.
      if (live == kMax) {
        ASSERT_EQ(e, nullptr);
        continue;
      }
      ASSERT_NE(e, nullptr);
      ASSERT_LT(r.index, kMax);
      Model &x = m[r.index];
      ASSERT_FALSE(x.live) << "handed out twice";
      if (x.addr != nullptr) {
        ASSERT_EQ(x.addr, e) << "an index keeps its element";
      }
      // Element 0 skips the incarnation of cookie 0.
      uint32_t next = x.inc + 1;
      if (r.index == 0 && next == HORVU_MPOOL_COOKIE_BIAS) ++next;
      ASSERT_EQ(r.incarnation, next);
      x = {e, r.incarnation, true};
      ++live;
    } else {
      uint32_t i = rnd() % kMax;
      uint32_t inc = 0;
      void *got = pool.p->ops->get_by_index(pool.p, i, &inc);
      ASSERT_EQ(got, m[i].live ? m[i].addr : nullptr);
      // A freed index still reports its last incarnation, and one never used reports 0, the value
      // the model starts with.
      ASSERT_EQ(inc, m[i].inc);
      // An index never handed out has no address yet, so the model's own address stands in as a
      // foreign pointer. A freed index gives its old address, which must be refused as a second
      // free.
      int rc = pool.free(m[i].addr == nullptr ? &m : m[i].addr);
      ASSERT_EQ(rc, m[i].live ? HORVU_OK : HORVU_EINVAL);
      if (m[i].live) --live;
      m[i].live = false;
    }
  }
  EXPECT_EQ(stub_horvu_mpool_live(pool.p), live);
  // Chunks are never given back, so the count shows the highest use. Hand-outs succeed more often
  // than returns until the pool is full, so 20000 steps are ample to reach all 50.
  EXPECT_EQ(stub_horvu_mpool_chunks(pool.p), 8);  // 7 chunks of 7, one of 1
}

TEST_F(MpoolTest, EmptyPoolsHandOutNothing) {
  // Creation must succeed even with zero elements; only the requests fail.
  Pool none(16, 0, 0);  // what a buffer pool for zero buffers asks for
  ASSERT_NE(none.p, nullptr);
  EXPECT_EQ(none.p->ops->get_buf(none.p), nullptr);
  // There would be room for 64 in a chunk, but the maximum of 0 wins.
  Pool capped(16, 64, 0);
  EXPECT_EQ(capped.p->ops->get_buf(capped.p), nullptr);
}

TEST_F(MpoolTest, InjectedFailuresAndCountsBalance) {
  struct stub_horvu_counts before = stub::horvu_counts();
  // Created before the pools, so that its comparison at the end covers everything they took.
  stub::HorvuBalance balance;
  {
    // Matches by pool name, so the creation of "A POOL" is not counted and goes through.
    stub::Inject pool_b("horvu.ctx.new_mpool|name=B POOL", 1, 1);
    stub::Inject second_alloc("horvu.mpool.alloc", 2, 1);
    Pool a(24, 4, HORVU_NO_LIMIT, nullptr, nullptr, "A POOL");
    Pool b(24, 4, HORVU_NO_LIMIT, nullptr, nullptr, "B POOL");
    ASSERT_NE(a.p, nullptr);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(pool_b.fired(), 1u);
    horvu_mpool_ref r{};
    void *e1 = a.alloc(&r);
    EXPECT_NE(e1, nullptr);
    // The second request fails once and the third works again. A failed request must not count as
    // live, hence 2 below.
    EXPECT_EQ(a.alloc(&r), nullptr);
    void *e3 = a.alloc(&r);
    EXPECT_NE(e3, nullptr);
    EXPECT_EQ(stub_horvu_mpool_live(a.p), 2);
    EXPECT_EQ(stub::horvu_counts().mpools, before.mpools + 1);
    EXPECT_NE(balance.diff().find("mpool_elems"), std::string::npos) << balance.diff();
    EXPECT_EQ(a.free(e1), HORVU_OK);
    // e3 is still out when the pool goes: destroy takes it back.
  }
  EXPECT_EQ(balance.diff(), "");
}

TEST_F(MpoolTest, BadInputGivesDefinedFailures) {
  Pool a(32, 4, HORVU_NO_LIMIT);
  Pool b(32, 4, HORVU_NO_LIMIT);
  void *ea = a.p->ops->get_buf(a.p);
  void *eb = b.p->ops->get_buf(b.p);
  void *freed = a.p->ops->get_buf(a.p);
  ASSERT_EQ(a.free(freed), HORVU_OK);
  Pool gone(32, 4, HORVU_NO_LIMIT);
  horvu_mpool *dead = gone.p;
  // Destroyed by hand to get a stale pointer. p is cleared so that ~Pool doesn't destroy it a
  // second time.
  ASSERT_EQ(dead->ops->destroy(dead), HORVU_OK);
  gone.p = nullptr;
  // The table is taken from a living pool, because the calls on dead below must not read their
  // function pointers from released memory.
  const horvu_mpool_ops *ops = a.p->ops;
  int64_t bad0 = stub::horvu_counts().bad_calls;
  char local[64];

  // The calls run during initialisation, after bad0 was read. Tests for null are stored as 1 for
  // true, so that all cases share one int column.
  struct Case {
    const char *what;
    int got;
    int want;
  } cases[] = {
      {"free NULL pool", ops->free(nullptr, ea), HORVU_EINVAL},
      {"free NULL element", ops->free(a.p, nullptr), HORVU_EINVAL},
      {"free element of another pool", ops->free(a.p, eb), HORVU_EINVAL},
      {"free twice", ops->free(a.p, freed), HORVU_EINVAL},
      {"free inside an element", ops->free(a.p, static_cast<char *>(ea) + 8), HORVU_EINVAL},
      {"free a stack address", ops->free(a.p, local), HORVU_EINVAL},
      {"free through a destroyed pool", ops->free(dead, ea), HORVU_EINVAL},
      {"destroy NULL", ops->destroy(nullptr), HORVU_EINVAL},
      {"destroy twice", ops->destroy(dead), HORVU_EINVAL},
      {"alloc on NULL", ops->alloc(nullptr, nullptr) == nullptr, 1},
      {"get_buf on destroyed", ops->get_buf(dead) == nullptr, 1},
      {"get_by_index on NULL", ops->get_by_index(nullptr, 0, nullptr) == nullptr, 1},
      {"key of a foreign element", static_cast<int>(ops->key_of(a.p, eb)), 0},
      {"key on NULL pool", static_cast<int>(ops->key_of(nullptr, ea)), 0},
      {"reserved slot", ops->rsvd1(a.p) == nullptr, 1},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Each case must raise the counter by exactly one, the reserved slot included. A new case that
  // isn't counted as a bad call would break this sum.
  EXPECT_EQ(stub::horvu_counts().bad_calls - bad0, static_cast<int64_t>(std::size(cases)));
  // Nothing was disturbed: both live elements are still live and b's is still b's.
  EXPECT_EQ(stub_horvu_mpool_live(a.p), 1);
  EXPECT_EQ(stub_horvu_mpool_live(b.p), 1);
  EXPECT_EQ(b.free(eb), HORVU_OK);
  EXPECT_EQ(a.free(ea), HORVU_OK);

  horvu_ctx *h = stub::horvu();
  horvu_mpool_parms parms{};
  EXPECT_EQ(h->ops->new_mpool(h, nullptr), nullptr);
  // The following calls fill in one more field at a time, so that each reaches a later check:
  // first the tag, then the element size, then the memory context.
  EXPECT_EQ(h->ops->new_mpool(h, &parms), nullptr) << "record without its tag";
  parms.tag = HORVU_MPOOL_PARMS_TAG;
  EXPECT_EQ(h->ops->new_mpool(h, &parms), nullptr) << "element size 0";
  parms.elem_size = 8;
  parms.memctx = reinterpret_cast<horvu_memctx *>(local);
  EXPECT_EQ(h->ops->new_mpool(h, &parms), nullptr) << "not a memory context";
  horvu_ctx fake = *h;
  EXPECT_EQ(h->ops->new_mpool(&fake, &parms), nullptr) << "not the core-services context";
}

}  // namespace
