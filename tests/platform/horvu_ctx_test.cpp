// Core-services context, memory contexts, trace object and thread index.
#include <gtest/gtest.h>

#include "platform/testing/stub_testing.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class HorvuCtxTest : public ::testing::Test {
 protected:
  void SetUp() override { stub::reset(); }
};

TEST_F(HorvuCtxTest, EntryPointsCheckTheTransportContext) {
  unsigned char wrong_magic[16] = {};
  unsigned char wrong_version[16];
  // A valid context with a single byte changed, so nothing but byte 8 can cause the refusal.
  std::memcpy(wrong_version, stub::probe_lctx(), 16);
  wrong_version[8] = 2;
  for (void *bad :
       {static_cast<void *>(nullptr), static_cast<void *>(wrong_magic), static_cast<void *>(wrong_version)}) {
    EXPECT_EQ(trelk_get_horvu_ctxt(bad), nullptr);
    EXPECT_EQ(trelk_get_horvu_mem_ctxt(bad), nullptr);
  }
  horvu_ctx *h = stub::horvu();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->magic, HORVU_CTX_MAGIC);
  EXPECT_EQ(stub::horvu(), h) << "one core-services context per process";
  EXPECT_NE(stub::horvu_mem(), nullptr);
  EXPECT_EQ(h->ops->rsvd0(h), nullptr);
  EXPECT_EQ(h->ops->rsvd4_27[10](h), nullptr);
  EXPECT_EQ(h->ops->rsvd29_54[25](h), nullptr);
  EXPECT_NE(h->ops->get_trc(h), nullptr);
  // The copy has the same contents, magic included, so get_trc must tell them apart by address.
  horvu_ctx copy = *h;
  EXPECT_EQ(h->ops->get_trc(&copy), nullptr) << "a copy is not the context";
  {
    // The rule hits the first matching call only: the first request gets null and the second gets
    // the same context as before.
    stub::Inject fail("horvu.get_ctxt", 1, 1);
    EXPECT_EQ(stub::horvu(), nullptr);
    EXPECT_EQ(stub::horvu(), h);
  }
}

TEST_F(HorvuCtxTest, AssertionHookRecordsAndReturns) {
  horvu_ctx *h = stub::horvu();
  ASSERT_NE(h->horvu_assert_hook, nullptr);
  h->horvu_assert_hook(h->assert_arg, "jev.c:6150 : jev_validate_q(que, msgqitypLQUE)");
  // Both hooks feed one record. The count rises to 2, while the text kept is that of the latest
  // call. Reaching the checks below also shows that neither hook ends the process.
  h->horvu_assert_hook_alt(h->assert_arg, "second");
  char buf[128];
  stub_horvu_last_assert(buf, sizeof buf);
  EXPECT_STREQ(buf, "second");
  EXPECT_EQ(stub_horvu_assert_count(), 2u);
}

TEST_F(HorvuCtxTest, MemoryContextsCountTheirBlocks) {
  horvu_memctx *root = stub::horvu_mem();
  // A derived context keeps its own count, so it starts at 0 whatever the root has handed out.
  horvu_memctx *m = root->ops->derive(root, HORVU_MEM_DERIVE_DEFAULT);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m, root);
  EXPECT_EQ(stub_horvu_mem_live(m), 0);
  void *a = m->ops->alloc(m, HORVU_MEM_FLAGS_DEFAULT, 100, 0, "jev.c:1417 ");
  void *b = m->ops->alloc(m, HORVU_MEM_FLAGS_DEFAULT, 1, 0, "jev.c:1417 ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(stub_horvu_mem_live(m), 2);
  // A successful free sets the caller's pointer to null. This second copy of the address is what
  // allows a release through the wrong context, and later a second release, to be tried at all.
  void *keep = a;
  EXPECT_EQ(root->ops->free(root, &keep, "x"), HORVU_EINVAL) << "block of another context";
  // A refused free must leave the caller's pointer as it was; otherwise the block could no longer
  // be released.
  EXPECT_EQ(keep, a);
  EXPECT_EQ(m->ops->free(m, &a, "jev.c:1432 "), HORVU_OK);
  EXPECT_EQ(a, nullptr);
  // Nothing was allocated since the first release, so the address can't belong to a new block by
  // now.
  EXPECT_EQ(m->ops->free(m, &keep, "x"), HORVU_EINVAL) << "released twice";
  EXPECT_EQ(m->ops->free(m, &a, "x"), HORVU_OK) << "NULL pointer: nothing to do";
  // A null address of the pointer is an error, unlike a valid address holding a null pointer in
  // the line above.
  EXPECT_EQ(m->ops->free(m, nullptr, "x"), HORVU_EINVAL);
  EXPECT_EQ(m->ops->alloc(nullptr, 0, 8, 0, "x"), nullptr);
  EXPECT_EQ(m->ops->alloc(m, 0, 0, 0, "x"), nullptr);
  EXPECT_EQ(m->ops->derive(nullptr, 0), nullptr);
  EXPECT_EQ(m->ops->rsvd1(m), nullptr);
  {
    // Counting starts when the rule is set, so the two earlier allocations with the same tag don't
    // matter: c1 succeeds and the next one fails.
    stub::Inject fail("horvu.mem.alloc|tag=jev.c:1417", 2, 1);
    void *c1 = m->ops->alloc(m, HORVU_MEM_FLAGS_DEFAULT, 8, 0, "jev.c:1417 ");
    EXPECT_EQ(m->ops->alloc(m, HORVU_MEM_FLAGS_DEFAULT, 8, 0, "jev.c:1417 "), nullptr);
    EXPECT_EQ(m->ops->free(m, &c1, "jev.c:1432 "), HORVU_OK);
  }
  EXPECT_EQ(m->ops->free(m, &b, "x"), HORVU_OK);
  EXPECT_EQ(stub_horvu_mem_live(m), 0);
  // -1 keeps "no context" apart from a context with 0 live blocks.
  EXPECT_EQ(stub_horvu_mem_live(nullptr), -1);
}

// What a trace macro reads, by offset, from the trace object.
template <class T>
T at(const void *base, size_t off) {
  T v;
  // Copying the bytes makes the read valid for any type and alignment at the offset, which a cast
  // pointer would not be. T must be trivially copyable.
  std::memcpy(&v, static_cast<const char *>(base) + off, sizeof v);
  return v;
}

// log takes a va_list, so a variadic wrapper is needed to build one from ordinary arguments.
void log_through(horvu_trc *t, uint32_t level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  t->ops->log(t, 0x22050002, 0x22100001, level, 0x9000000000000ull, 0x9000000002080ull, fmt, ap);
  va_end(ap);
}

TEST_F(HorvuCtxTest, TraceObjectFieldsAndWrites) {
  horvu_trc *t = stub::horvu()->ops->get_trc(stub::horvu());
  ASSERT_NE(t, nullptr);
  // Defaults: core-services mode, tracing off, per-thread entries switched on.
  EXPECT_EQ(at<uint32_t>(t, 0x10), HORVU_TRC_MODE_TRACE);
  EXPECT_EQ(at<uint8_t>(t, 0x28) & 0x1, 0);
  EXPECT_EQ(at<uint32_t>(t, 0xa8) & 0x1, 1u);
  // Offset 0xa0 holds the table of per-thread entries, indexed by the calling thread's index.
  auto **threads = at<horvu_trc_thread **>(t, 0xa0);
  horvu_trc_thread *e = threads[__horvu_thid];
  ASSERT_NE(e, nullptr);
  // Nonzero while tracing is off; it turns to 0 below once tracing is configured on.
  EXPECT_NE(at<uint32_t>(e, 0x14), 0u);
  auto *ev = at<const unsigned char *>(e, 0x08);
  ASSERT_NE(ev, nullptr);
  EXPECT_TRUE((ev[0] & 0x4) && (ev[8] & 0x1) && (ev[16] & 0x1) && (ev[24] & 0x1));

  stub_horvu_trc_config(HORVU_TRC_MODE_TRACE, 1, 0);
  EXPECT_EQ(at<uint8_t>(t, 0x28) & 0x1, 1);
  // e was fetched before the configuration changed, so the switch has to reach the existing entry
  // in place.
  EXPECT_EQ(at<uint32_t>(e, 0x14), 0u);
  // The three values come back through the three callbacks: event_check answers 1, filter answers
  // 0, and adjust puts 0x2 into the mask, so that ...2080 becomes ...2082.
  stub_horvu_trc_hooks(1, 0, 0x2);
  uint64_t cookie = 9;
  EXPECT_EQ(t->event_check(e, reinterpret_cast<horvu_trc_event *>(const_cast<unsigned char *>(ev)), 0x1160001,
                           0x22050002, &cookie, "f", "jev.c", 10, 0),
            1);
  EXPECT_EQ(t->filter(e, 0, 0x22050002, 1, 3, 0, 1, "f", "jev.c", 10), 0);
  EXPECT_EQ(t->adjust(e, 0x22050002, 3, 0x9000000002080ull, cookie), 0x9000000002082ull);

  stub_horvu_trc_entrypt("jevmain");
  EXPECT_STREQ(t->ops->entrypt(t), "jevmain");
  int local = 0;
  // The text up to \x01 is not printed. After the count of 9 come nine pairs of type code and
  // value: here 24 goes with strings, 19 with 32-bit integers, 20 with 64-bit ones, 17 with a
  // character and 22 with a pointer. %% takes no pair.
  t->write(e, 0x22050002, 0x22100001, 0x9000000002084ull, "jev_init", 1,
           "jev.c:277\x01{%s}:%s n=%d u=%u big=%llx c=%c w=[%5d] s=%s p=%p %%\n", 9, 24, "W", 24, t->ops->entrypt(t),
           19, -3, 19, 7u, 20, 0xabcdef012345ull, 17, 'q', 19, 42, 24, "txt", 22, static_cast<void *>(&local));
  log_through(t, 2, "plain %s %d\n", "line", 5);
  log_through(t, 3, "no newline");
  char ptr[32];
  // How %p looks is up to the C library, so the expected text is made by the same library from the
  // same address.
  std::snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(&local));
  // A typed write has no level and shows "-" in the third field, where log shows its level. The
  // final newline of a format is dropped, so lines with and without one look alike.
  std::vector<std::string> want = {
      std::string("0x22050002:0x22100001:-:{W}:jevmain n=-3 u=7 big=abcdef012345 c=q w=[   42] s=txt p=") + ptr + " %",
      "0x22050002:0x22100001:2:plain line 5",
      "0x22050002:0x22100001:3:no newline",
  };
  EXPECT_EQ(stub::trc_lines(), want);
  stub::reset();
  EXPECT_EQ(stub_horvu_trc_lines(), 0u);
  EXPECT_EQ(at<uint8_t>(t, 0x28) & 0x1, 0) << "reset restores the defaults";
  EXPECT_STREQ(t->ops->entrypt(t), "");
}

TEST_F(HorvuCtxTest, TypedWriteWithABadTypeCodeStopsSafely) {
  horvu_trc *t = stub::horvu()->ops->get_trc(stub::horvu());
  horvu_trc_thread *e = t->threads[0];
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and "a" is one. With code 99 the size of its value is unknown, so no later argument can be
  // fetched: output ends there and "c=" is missing.
  t->write(e, 1, 2, 0, "f", 1,
           "x\x01"
           "a=%d b=%d c=%s\n",
           3, 19, 1, 99, 2, 24, "never read");
  t->write(e, 1, 2, 0, "f", 1,
           "x\x01"
           "a=%d b=%d\n",
           1, 19, 1);  // fewer values than conversions
  // A null format writes no line, which is why only two lines are expected.
  t->write(e, 1, 2, 0, "f", 1, nullptr, 0);
  std::vector<std::string> want = {"0x00000001:0x00000002:-:a=1 b=<bad argument type>",
                                   "0x00000001:0x00000002:-:a=1 b=<?>"};
  EXPECT_EQ(stub::trc_lines(), want);
}

TEST_F(HorvuCtxTest, TypedWriteConversions) {
  horvu_trc *t = stub::horvu()->ops->get_trc(stub::horvu());
  horvu_trc_thread *e = t->threads[0];
  // Arguments come as pairs of type code and value, so half their number is the count to pass:
  // "%*sX" has four arguments and count 2.
  auto w = [&](const char *fmt, auto... args) {
    std::string g = std::string("jev.c:1\x01") + fmt;
    t->write(e, 0, 0, 0, "f", 1, g.c_str(), sizeof...(args) / 2, args...);
  };
  // The width for * is taken from a pair of its own: 4 pads the empty string to four spaces before
  // the X.
  w("%*sX", 19, 4, 24, "");
  w("%-5s|", 24, "ab");
  w("%08x", 19, 0xbeef);
  w("%lld %llu", 20, -5ll, 20, 18446744073709551615ull);
  // The type code decides how much is read, not the conversion, so 1 << 40 prints in full as
  // 1099511627776.
  w("%d", 20, 1ll << 40);  // a 64-bit value printed with %d
  w("%.2s", 24, "abc");
  w("%p %s", 22, static_cast<void *>(nullptr), 24, static_cast<const char *>(nullptr));
  w("100%%");
  std::vector<std::string> want = {"    X",         "ab   |", "0000beef",     "-5 18446744073709551615",
                                   "1099511627776", "ab",     "(nil) (null)", "100%"};
  std::vector<std::string> got;
  // All ids are 0 and no level is given, so each line starts with the same 24 characters, which
  // are cut off.
  for (const std::string &l : stub::trc_lines())
    got.push_back(l.substr(std::string("0x00000000:0x00000000:-:").size()));
  EXPECT_EQ(got, want);
}

TEST_F(HorvuCtxTest, ThreadIndicesAreDistinctAndReused) {
  const uint32_t main_idx = __horvu_thid;
  EXPECT_EQ(horvu_thread_index(), main_idx);
  EXPECT_LT(main_idx, HORVU_MAX_THREADS);
  constexpr int kThreads = 16;
  std::mutex mu;
  // Starts with the main thread's index, so 16 workers must bring the set to 17.
  std::set<uint32_t> seen{main_idx};
  std::vector<std::thread> ts;
  std::atomic<int> arrived{0};
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      uint32_t idx = __horvu_thid;
      {
        std::lock_guard<std::mutex> g(mu);
        seen.insert(idx);
      }
      // Each worker waits until all have arrived. If one could end early, its index might go to a
      // later worker and the set would come out too small.
      ++arrived;
      while (arrived.load() < kThreads) std::this_thread::yield();  // all alive at once
    });
  for (auto &th : ts) th.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads + 1)) << "every live thread has its own index";
  uint32_t first = 0, second = 0;
  // Joined before the next thread starts, so the first index is free again by then. The main
  // thread is still running and keeps its own.
  std::thread([&] { first = __horvu_thid; }).join();
  std::thread([&] { second = __horvu_thid; }).join();
  EXPECT_EQ(first, second) << "an ended thread's index is handed out again";
  EXPECT_NE(first, main_idx);
}

}  // namespace
