// Client callbacks, the allocation helpers and the transport's memory
// adapters; the broken-invariant paths that end the process.
#include <gtest/gtest.h>

#include "jev_test_util.h"

namespace {

using jevt::Client;
using jevt::FakeTrelkTest;
using jevt::ft;
using jevt::Init;

// The context is plain zeroed heap memory, so each value checked here was put there by
// jev_setup_callbacks itself. The function runs first without a record, then with a partial one,
// then with two it must refuse.
TEST(CtxCcb, Defaults) {
  jev_ctx *ctx = static_cast<jev_ctx *>(calloc(1, sizeof(jev_ctx)));
  ASSERT_EQ(jev_setup_callbacks(ctx, nullptr), 1);
  EXPECT_EQ(ctx->cb_jev_ctx.trace_jev_ccb, jev_trace_cb);
  EXPECT_EQ(ctx->cb_jev_ctx.alert_jev_ccb, jev_alert_cb);
  EXPECT_EQ(ctx->cb_jev_ctx.error_jev_ccb, jev_error_cb);
  EXPECT_EQ(ctx->cb_jev_ctx.malloc_jev_ccb, jev_malloc_cb);
  EXPECT_EQ(ctx->cb_jev_ctx.free_jev_ccb, jev_free_cb);
  EXPECT_EQ(ctx->cb_jev_ctx.signal_jev_ccb, jev_signal_cb);
  EXPECT_EQ(ctx->cb_jev_ctx.tracectx_jev_ccb, ctx);
  EXPECT_EQ(ctx->cb_jev_ctx.signalctx_jev_ccb, ctx);
  // Without a record the context's own trace flags become 2, while the flags word in the effective
  // callback copy stays 0. The two are separate fields and need not agree.
  EXPECT_EQ(ctx->tracef_jev_ctx, 2u);
  EXPECT_EQ(ctx->tracel_jev_ctx, 0u);
  EXPECT_EQ(ctx->cb_jev_ctx.tracef_jev_ccb, 0u);

  // a record with a trace function only
  jev_ccb r;
  // Zeroing the whole record makes the functions that are not set read as null, and gives the
  // byte-wise comparison with the context's copy known contents.
  memset(&r, 0, sizeof(r));
  int tag = 0;
  r.trace_jev_ccb = &Client::trace_cb;
  r.tracectx_jev_ccb = &tag;
  r.tracel_jev_ccb = 3;
  r.tracef_jev_ccb = 5;
  r.rsvd_jev_ccb = &tag;
  // Wiping the context removes what the first call stored, so the defaults found below must come
  // from the second call.
  memset(ctx, 0, sizeof(*ctx));
  ASSERT_EQ(jev_setup_callbacks(ctx, &r), 1);
  EXPECT_EQ(ctx->cb_jev_ctx.trace_jev_ccb, &Client::trace_cb);
  EXPECT_EQ(ctx->cb_jev_ctx.tracectx_jev_ccb, &tag);
  EXPECT_EQ(ctx->cb_jev_ctx.alert_jev_ccb, jev_alert_cb);
  // A filled-in default gets the context as its argument, while a function the client supplied
  // keeps the client's own pointer, here &tag.
  EXPECT_EQ(ctx->cb_jev_ctx.alertctx_jev_ccb, ctx);
  EXPECT_EQ(ctx->cb_jev_ctx.malloc_jev_ccb, jev_malloc_cb);
  EXPECT_EQ(ctx->cb_jev_ctx.rsvd_jev_ccb, &tag);
  // The client's record is kept byte for byte, nulls included, beside the effective copy in which
  // the nulls were replaced by defaults.
  EXPECT_EQ(memcmp(&ctx->ucb_jev_ctx, &r, sizeof(r)), 0);
  EXPECT_EQ(ctx->tracel_jev_ctx, 3u);
  EXPECT_EQ(ctx->tracef_jev_ctx, 5u);
  // one of the two allocation functions alone is refused
  r.free_jev_ccb = &Client::free_cb;
  EXPECT_EQ(jev_setup_callbacks(ctx, &r), 0);
  // The free function is taken out again, so that the second refusal rests on malloc alone; with
  // both set the pair would be complete.
  r.free_jev_ccb = nullptr;
  r.malloc_jev_ccb = &Client::malloc_cb;
  EXPECT_EQ(jev_setup_callbacks(ctx, &r), 0);
  free(ctx);
}

TEST(CtxCcb, BootstrapAllocation) {
  Client cl;
  void *p = jev_bootstrap_malloc(&cl.ccb, 40);
  EXPECT_EQ(cl.live_blocks(), 1u);
  jev_bootstrap_free(&cl.ccb, p);
  EXPECT_EQ(cl.live_blocks(), 0u);
  // no record, and an effective copy with the default malloc: the system allocator
  p = jev_bootstrap_malloc(nullptr, 40);
  jev_bootstrap_free(nullptr, p);
  jev_ccb eff;
  memset(&eff, 0, sizeof(eff));
  eff.malloc_jev_ccb = jev_malloc_cb;
  eff.free_jev_ccb = jev_free_cb;
  // The block is allocated with no record but released through a record that names the default
  // functions. Both paths have to end at the system allocator, or the free would not fit the
  // malloc.
  p = jev_bootstrap_malloc(nullptr, 16);
  jev_bootstrap_free(&eff, p);  // ASan tells a mismatch
  EXPECT_EQ(cl.bad_frees, 0u);
}

class CtxAdapters : public FakeTrelkTest {};

TEST_F(CtxAdapters, MemoryAdapters) {
  Client cl;
  Init in(&cl);
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  // The context and what it allocated are already counted here, so the adapter's blocks are
  // measured against this base and not against zero.
  size_t base = cl.live_blocks();
  void *out = nullptr;
  // The type word 0x10000200 stands for shared memory and 0x100 for private, as the conversion
  // test below shows. The matching free passes just 0x200 and is accepted too.
  void *p = jev_trelk_malloc_cb(nullptr, ctx, 0x10000200u, 32, nullptr, &out);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(out, nullptr);  // a zero word stays zero
  EXPECT_EQ(cl.live_blocks(), base + 1);
  EXPECT_EQ(jev_trelk_free_cb(nullptr, ctx, 0x200u, p), 0);
  // The last argument is read as well as written: a nonzero word is replaced by the block's
  // address. The value 1 is merely a marker and is not dereferenced here.
  void *mark = reinterpret_cast<void *>(1);
  p = jev_trelk_malloc_cb(nullptr, ctx, 0x100u, 8, nullptr, &mark);
  EXPECT_EQ(mark, p);
  EXPECT_EQ(jev_trelk_free_cb(nullptr, ctx, 0x100u, p), 0);
  EXPECT_EQ(cl.live_blocks(), base);
  // no attribute callback: the adapter answers 0xffffffff and changes nothing
  trelk_memattr t;
  // A filler other than zero makes a stray write of zeros visible in the comparison with t0.
  memset(&t, 0x11, sizeof(t));
  trelk_memattr t0 = t;
  EXPECT_EQ(jev_trelk_attrib_cb(nullptr, ctx, 1, 2, &t), 0xffffffffu);
  EXPECT_EQ(memcmp(&t, &t0, sizeof(t)), 0);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

TEST(CtxCcb, MemoryAttributeConversions) {
  trelk_memattr t;
  memset(&t, 0, sizeof(t));
  // Of 0x24, which is 0x20 plus 0x4, just 0x4 reaches the client's structure.
  t.flags_trelk_memattr = 0x24;
  t.value_trelk_memattr = 99;
  t.type_trelk_memattr = 0x10000200u;
  jev_memattr j;
  memset(&j, 0, sizeof(j));
  jev_ctx *ctx = static_cast<jev_ctx *>(calloc(1, sizeof(jev_ctx)));
  jev_trelk2jevmemattr(ctx, &t, &j);
  EXPECT_EQ(j.flags_jev_memattr, 0x4u);
  EXPECT_EQ(j.value_jev_memattr, 99u);
  EXPECT_EQ(j.type_jev_memattr, jevmemtypSHARED);
  t.type_trelk_memattr = 0x100;
  jev_trelk2jevmemattr(ctx, &t, &j);
  EXPECT_EQ(j.type_jev_memattr, jevmemtypPRIVATE);
  t.type_trelk_memattr = 0x300;  // neither: left as it was
  j.type_jev_memattr = 7;
  jev_trelk2jevmemattr(ctx, &t, &j);
  EXPECT_EQ(j.type_jev_memattr, 7u);
  trelk_memattr back;
  memset(&back, 0, sizeof(back));
  // j still holds type 7, for which the reverse conversion has no transport type, so the 0x55
  // already in back has to survive.
  back.type_trelk_memattr = 0x55;
  jev_jev2trelkmemattr(&j, &back);
  EXPECT_EQ(back.type_trelk_memattr, 0x55u);
  // Going back yields the same words the forward conversion understood, 0x10000200 for shared and
  // 0x100 for private, and carries the value 99 along.
  j.type_jev_memattr = jevmemtypSHARED;
  jev_jev2trelkmemattr(&j, &back);
  EXPECT_EQ(back.type_trelk_memattr, 0x10000200u);
  EXPECT_EQ(back.value_trelk_memattr, 99u);
  j.type_jev_memattr = jevmemtypPRIVATE;
  jev_jev2trelkmemattr(&j, &back);
  EXPECT_EQ(back.type_trelk_memattr, 0x100u);
  free(ctx);
}

// ------------------------------------------------------------------
// Broken invariants end the process; the assertion line reaches the
// client's trace callback first.
// ------------------------------------------------------------------

class CtxDeath : public FakeTrelkTest {
 protected:
  // The threadsafe style runs the test again in a fresh process for the dying statement.
  // EXPECT_DEATH matches what that process writes to stderr, so the client has to echo its trace
  // text for the patterns to see it.
  void SetUp() override {
    FakeTrelkTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cl_.echo = true;
  }
  Client cl_;
};

TEST_F(CtxDeath, SecondStageOnAnInitialisedContext) {
  // The whole setup runs inside the dying statement. If jev_init failed, abort() would end the
  // process too, but without the expected text, so a broken setup cannot pass as the right death.
  // The pattern also fixes the order: client trace first, then the transport's assertion line.
  EXPECT_DEATH(
      {
        Init in(&cl_);
        in.a.flags_jev_initargs = jevinitFORCE;
        jev_ctx *ctx = in.init();
        if (ctx == nullptr) abort();
        jev_rqs rs;
        jev_init_int(ctx, &rs, nullptr);
      },
      "JEV:JEV ASSERT:Expected JEV state PINITjevstate, found 2\n:(.|\n)*"
      "horvu: assertion: jev.c:[0-9]+ : \\(mctx\\)->state_jev_ctx == PINITjevstate(.|\n)*Assertion `0' failed");
}

// State 7 is forced into a context that was built normally, so teardown itself has to notice it;
// the number reappears in the message as the actual state.
TEST_F(CtxDeath, TeardownInAnUnknownState) {
  EXPECT_DEATH(
      {
        Init in(&cl_);
        jev_ctx *ctx = in.init();
        if (ctx == nullptr) abort();
        ctx->state_jev_ctx = 7;
        jevt::fini(ctx);
      },
      "JEV:JEV ASSERT:INVALID STATE WHILE FINI: Expected FINIT, actual: 7\n:(.|\n)*"
      "horvu: assertion: jev.c:[0-9]+ : \\(mctx\\)->state_jev_ctx == FINITjevstate(.|\n)*Assertion `0' failed");
}

// A new context's hook is jev_init_int. With the hook changed, jev_gate stops at a plain
// assertion, and the pattern expects no JEV ASSERT line before it.
TEST_F(CtxDeath, GateWithAForeignInitHook) {
  EXPECT_DEATH(
      {
        Init in(&cl_);
        jev_ctx *ctx = in.init();
        if (ctx == nullptr) abort();
        ctx->jev_init_hook = nullptr;
        jev_rqs rs;
        jev_ctx *out;
        jev_gate(ctx, &rs, &out);
      },
      "jev.c:[0-9]+: .*jev_gate.*Assertion `0' failed");
}

// jev_malloc_cb is called by name, so the client's own malloc plays no part. The two assignments
// make sure that the report goes to cl_.
TEST_F(CtxDeath, DefaultMallocOfSharedMemory) {
  EXPECT_DEATH(
      {
        Init in(&cl_);
        jev_ctx *ctx = in.init();
        if (ctx == nullptr) abort();
        ctx->cb_jev_ctx.trace_jev_ccb = &Client::trace_cb;
        ctx->cb_jev_ctx.tracectx_jev_ccb = &cl_;
        jev_malloc_cb(ctx, jevmemtypSHARED, 8);
      },
      "JEV:JEV ASSERT:Internal Malloc is not shared\n:(.|\n)*Assertion `0' failed");
}

// 0x1100 is 4096 + 256 = 4352, the number in the message. It includes the 0x100 bit of private
// memory, so that bit alone does not make a type acceptable.
TEST_F(CtxDeath, AdapterWithAnUnknownMemoryType) {
  EXPECT_DEATH(
      {
        Init in(&cl_);
        jev_ctx *ctx = in.init();
        if (ctx == nullptr) abort();
        jev_trelk_malloc_cb(nullptr, ctx, 0x1100u, 8, nullptr, nullptr);
      },
      "JEV:JEV ASSERT:jev_trelk_malloc_cb: invalid memtype \\(4352\\)\n:");
}

// Without a core-services context the expression itself is the assertion.
TEST_F(CtxDeath, AssertionWithoutCoreServices) {
  // The callbacks are installed but lctx_jev_ctx is still null from calloc, so the report can
  // reach the client although there is no transport context to assert through.
  EXPECT_DEATH(
      {
        jev_ctx *ctx = static_cast<jev_ctx *>(calloc(1, sizeof(jev_ctx)));
        jev_setup_callbacks(ctx, &cl_.ccb);
        jev_malloc_cb(ctx, jevmemtypPRIVATE, 8);
      },
      "JEV:JEV ASSERT:Malloc: No TRELK context:(.|\n)*Assertion `mctx->lctx_jev_ctx' failed");
}

}  // namespace

namespace {

// The link between the test body and attr_cb: answer is set by the test before the call, the other
// fields are filled in by the callback.
struct AttrProbe {
  uint64_t flags = 0;
  uint8_t seen_key0 = 0;
  bool had_key = false;
  uint32_t answer = 0;
};
AttrProbe g_attr;

uint32_t attr_cb(jev_ctx *, void *cbctx, uint64_t a, uint64_t b, jev_memattr *m) {
  (void)cbctx;
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 6u);
  g_attr.flags = m->flags_jev_memattr;
  g_attr.had_key = m->key_jev_memattr != nullptr;
  if (m->key_jev_memattr != nullptr) {
    g_attr.seen_key0 = m->key_jev_memattr->tkey_jev_key[0];
    // Overwriting the key with 0x5a lets the test tell a key copied back from the transport's
    // original 0x11 bytes.
    memset(m->key_jev_memattr->tkey_jev_key, 0x5a, 64);
  }
  m->type_jev_memattr = jevmemtypSHARED;
  return g_attr.answer;
}

// The attribute adapter: the transport's flags and key in, the client's
// answer and key back, the key it allocated given back.
TEST_F(CtxAdapters, AttributeAdapter) {
  Client cl;
  Init in(&cl);
  in.a.flags_jev_initargs = jevinitFORCE;
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  ctx->attrcb_jev_ctx.fn = attr_cb;
  size_t blocks = cl.live_blocks();
  // The column key says whether the callback is handed a key, back whether its key reaches the
  // transport. With 0x24 and answer 0 both happen; with 0x4 and answer 1 the key is not copied
  // back; 0x10 passes the transport's key in but not back; 0x1 involves no key.
  const struct {
    uint64_t flags;
    uint32_t answer;
    bool key, back;
  } cases[] = {{0x24, 0, true, true}, {0x4, 1, true, false}, {0x10, 0, true, false}, {0x1, 0, false, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.flags);
    // The reset must come before the answer is set, since it clears that field too.
    g_attr = AttrProbe();
    g_attr.answer = c.answer;
    trelk_memattr t;
    memset(&t, 0, sizeof(t));
    t.flags_trelk_memattr = c.flags;
    t.type_trelk_memattr = 0x100;
    memset(t.key_trelk_memattr, 0x11, sizeof(t.key_trelk_memattr));
    stub_horvu_trc_clear();
    // The trace configuration is changed just for the adapter call, after the recorded lines are
    // cleared, so the line count below belongs to this one call.
    stub_horvu_trc_config(3, 0, 0);
    EXPECT_EQ(jev_trelk_attrib_cb(nullptr, ctx, 5, 6, &t), c.answer);
    stub_horvu_trc_config(1, 0, 1);
    // The mask drops 0x20, which the client never sees; its effect is the single trace line
    // expected further down.
    EXPECT_EQ(g_attr.flags, c.flags & 0x1f);
    EXPECT_EQ(g_attr.had_key, c.key);
    if (c.flags & 0x10) {
      EXPECT_EQ(g_attr.seen_key0, 0x11);
    }
    EXPECT_EQ(t.key_trelk_memattr[0], c.back ? 0x5a : 0x11);
    // The type started as 0x100 and comes back as shared in all four cases, even when the callback
    // answers 1 and its key is not taken.
    EXPECT_EQ(t.type_trelk_memattr, 0x10000200u);
    EXPECT_EQ(stub::trc_lines().size(), (c.flags & 0x20) ? 1u : 0u);
    EXPECT_EQ(cl.live_blocks(), blocks);
  }
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

}  // namespace

namespace {

// The condition is looked at again after the report: one that holds then
// lets execution go on.
TEST(CtxAssert, SecondLookHolds) {
  Client cl;
  jev_ctx *ctx = static_cast<jev_ctx *>(calloc(1, sizeof(jev_ctx)));
  jev_setup_callbacks(ctx, &cl.ccb);
  int looks = 0;
  // The first look compares 0 > 0 and fails, which causes the report; the second compares 1 > 0
  // and holds. That makes two evaluations, so a condition with side effects runs twice on this
  // path.
  JEV_ASSERT(ctx, looks++ > 0, "flaky %d\n", 3);
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(cl.trace, "JEV:JEV ASSERT:flaky 3\n:");
  looks = 5;
  cl.trace.clear();
  // A condition that holds at the first look produces no report at all.
  JEV_ASSERT(ctx, looks > 0, "never");
  EXPECT_TRUE(cl.trace.empty());
  free(ctx);
}

}  // namespace
