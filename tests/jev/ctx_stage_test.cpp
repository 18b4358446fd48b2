// Second stage: early and lazy, the gate by state, a retry after a
// transient shortage, teardown in each state.
#include <gtest/gtest.h>

#include "jev_test_util.h"

namespace {

using jevt::Client;
using jevt::FakeTrelkTest;
using jevt::ft;
using jevt::Init;

class CtxStage : public FakeTrelkTest {
 protected:
  // Nothing of a torn-down context is left anywhere.
  void expect_all_released(const Client &cl) {
    // Memory, transport objects and pool elements are counted separately, because a leak in one
    // does not show in the others. Call this only after jev_fini or a failed init, and after a
    // reset if the test built other contexts.
    EXPECT_EQ(cl.live_blocks(), 0u);
    EXPECT_EQ(cl.bad_frees, 0u);
    EXPECT_TRUE(ft().ports.empty());
    EXPECT_TRUE(ft().ncqs.empty());
    EXPECT_TRUE(ft().regs.empty());
    EXPECT_EQ(ft().nfy_set, ft().nfy_del);
    struct stub_horvu_counts c = stub::horvu_counts();
    EXPECT_EQ(c.mpools, 0);
    EXPECT_EQ(c.mpool_elems, 0);
    EXPECT_EQ(c.colls, 0);
    EXPECT_EQ(c.coll_elems, 0);
  }
};

// Without a transport the stage cannot wait, and jevinitFORCE asks for it at once; an attach
// request by itself does not. The pcreate count shows whether the second stage has really run,
// independently of the state field.
TEST_F(CtxStage, EarlyWhenForced) {
  const struct {
    const char *name;
    uint32_t trans, flags, regflags;
    bool early;
  } cases[] = {
      {"no transport", 0, 0, 0, true},
      {"force", 3, jevinitFORCE, 0, true},
      {"lazy", 3, 0, 0, false},
      {"attach alone stays lazy", 3, 0, REG_ATTACH_SHPD, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The fake transport is shared by all rows and keeps its counters and records, so each row has
    // to start from a reset.
    ft().reset();
    Client cl;
    Init in(&cl, c.trans);
    in.a.flags_jev_initargs = c.flags;
    in.a.regflags_jev_initargs = c.regflags;
    jev_shared_regdesc desc;
    // The descriptor is well formed in each row, so the attach row differs from the plain lazy row
    // by its regflags alone.
    memset(&desc, 0, sizeof(desc));
    desc.magic_jev_shared_regdesc = JEV_SHREGDESC_MAGIC;
    desc.version_jev_shared_regdesc = 1;
    desc.len_jev_shared_regdesc = 48;
    in.a.shared_regctx_jev_initargs = &desc;
    if (c.trans == 0) ft().port_trans = 2;  // the transport chooses one
    jev_ctx *ctx = in.init();
    ASSERT_NE(ctx, nullptr) << in.rs.ret_jev_rqs << ":" << in.rs.err_jev_rqs;
    EXPECT_EQ(in.rs.ret_jev_rqs, 0u);
    EXPECT_EQ(ctx->state_jev_ctx, c.early ? (uint32_t)FINITjevstate : (uint32_t)PINITjevstate);
    EXPECT_EQ(ft().count("pcreate"), c.early ? 1u : 0u);
    // For the lazy row this also covers the teardown of a context that is still in PINIT and has
    // no send port.
    EXPECT_EQ(jevt::fini(ctx), 0u);
    expect_all_released(cl);
  }
}

TEST_F(CtxStage, SecondStageValues) {
  Client cl;
  Init in(&cl);
  in.a.flags_jev_initargs = jevinitFORCE | jevfacilRDMA | jevfacilATOMIC;
  in.a.cookie_jev_initargs = 0xc00c;
  in.a.dbq_jev_initargs = 1;
  in.a.ip_jev_initargs = 0x7f000001;
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->maxsz_jev_ctx, 1072u);
  EXPECT_EQ(ctx->maxmno_jev_ctx, 64u);
  // This is the product of the message count, 3 and the message size: 64 * 3 * 1072 = 205824. A
  // change to either limit above moves this value too.
  EXPECT_EQ(ctx->maxwrtspc_jev_ctx, 64u * 3u * 1072u);
  EXPECT_EQ(ctx->facil_jev_ctx, 0x23u);
  EXPECT_EQ(ctx->cookie_jev_ctx, 0xc00cu);
  EXPECT_EQ(ctx->dbq_jev_ctx, 1u);
  EXPECT_EQ(ctx->ip_jev_ctx, 0x7f000001u);
  EXPECT_EQ(ctx->icookie_jev_ctx.type_jev_icookie, jev_icookie_MCTX);
  EXPECT_EQ(ctx->icookie_jev_ctx.ptr_jev_icookie, ctx);
  EXPECT_EQ(ctx->mtrans_jev_ctx, 3u);
  EXPECT_NE(ctx->lpt_jev_ctx, nullptr);
  // The per-transport tables are indexed by the jev id, here 3, and not by the transport's own id,
  // which for jev id 3 is 2. The send port, its id and its metadata must come from the same slot.
  EXPECT_EQ(ctx->lpt_jev_ctx, ctx->lpts_jev_ctx[3]);
  EXPECT_EQ(ctx->lptpid_jev_ctx, ctx->lpids_jev_ctx[3]);
  EXPECT_EQ(ctx->lptmd_jev_ctx, ctx->lmds_jev_ctx[3]);
  // the capabilities of the transport in use join the copy's flags
  EXPECT_EQ(ctx->args_jev_ctx.flags_jev_initargs & 0x7u, 0x3u);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

// The transport's choice of transport for the send port.
TEST_F(CtxStage, TransportSelection) {
  // Here req is a jev id and answer a transport id, so they cannot be compared directly. Mapping
  // answer 8 back gives 8, which would lose the requested 9; that row checks that the variant
  // survives. Answer 1 maps back to 2, whatever was asked.
  const struct {
    uint32_t req, answer, ltrans, mtrans;
  } cases[] = {
      {9, 8, 8, 9},  // a transport-8 variant stays itself
      {3, 1, 1, 2},  // re-selected
      {2, 1, 1, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.req);
    ft().reset();
    Client cl;
    Init in(&cl, c.req);
    in.a.flags_jev_initargs = jevinitFORCE;
    ft().port_trans = c.answer;
    jev_ctx *ctx = in.init();
    ASSERT_NE(ctx, nullptr) << in.rs.ret_jev_rqs << ":" << in.rs.err_jev_rqs;
    EXPECT_EQ(ctx->ltrans_jev_ctx, c.ltrans);
    EXPECT_EQ(ctx->mtrans_jev_ctx, c.mtrans);
    // The port must be present under the id finally chosen, even where that differs from the
    // requested one.
    EXPECT_NE(ctx->lpt_jev_ctx, nullptr);
    EXPECT_EQ(jevt::fini(ctx), 0u);
    EXPECT_EQ(cl.live_blocks(), 0u);
  }
}

// A failed transport query fails the stage with {1, 1}; nothing is left.
TEST_F(CtxStage, FailedTransportQuery) {
  // Mode 0 makes the query itself fail; mode 1 lets it succeed with an id that jevlwtrans2jev
  // would assert on. The stage has to test the id before mapping it, or the process would end
  // instead of returning an error.
  for (uint32_t mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode);
    ft().reset();
    Client cl;
    Init in(&cl);
    in.a.flags_jev_initargs = jevinitFORCE;
    if (mode == 0)
      ft().port_trans_status = TRELK_ERROR;
    else
      ft().port_trans = 5;  // a transport without a jev id
    EXPECT_EQ(in.init(), nullptr);
    EXPECT_EQ(in.rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(in.rs.err_jev_rqs, JEV_ERR_TRANSINIT);
    expect_all_released(cl);
    // The transport context made in the first stage is given back exactly once, although the
    // client never received a handle.
    EXPECT_EQ(ft().cdel_calls, 1u);
  }
}

// The wanted values fit the larger of the two sizes plus 48, with 1048576 as the ceiling: 2000 +
// 48 = 2048, 1048528 + 48 = 1048576, and 1048576 itself does not grow. With both sizes at 0 the
// result is 1072.
TEST_F(CtxStage, MessageLimits) {
  const struct {
    uint32_t maxsz, imdsz, want;
  } cases[] = {{0, 0, 1072}, {1048576, 0, 1048576}, {1048528, 0, 1048576}, {100, 2000, 2048}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.maxsz);
    ft().reset();
    Client cl;
    Init in(&cl);
    in.a.flags_jev_initargs = jevinitFORCE;
    in.a.maxsz_jev_initargs = c.maxsz;
    in.a.imdsz_jev_initargs = c.imdsz;
    jev_ctx *ctx = in.init();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->maxsz_jev_ctx, c.want);
    EXPECT_EQ(jevt::fini(ctx), 0u);
  }
}

// The gate by state.
TEST_F(CtxStage, GateByState) {
  Client cl;
  Init in(&cl);
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  // The steps below overwrite the state by hand and count pcreate calls from zero, so they depend
  // on a context whose second stage has not run.
  ASSERT_EQ(ctx->state_jev_ctx, (uint32_t)PINITjevstate);
  const struct {
    uint32_t state;
    int go;
    uint32_t ret, err;
  } cases[] = {{NONEjevstate, 0, 1, 4}, {FAILEDjevstate, 0, 1, 14}, {CLOSINGjevstate, 0, 1, 14}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.state);
    ctx->state_jev_ctx = c.state;
    jev_rqs rs{9, 9};
    // Starting from a valid pointer proves that a refusing gate clears the output itself, so a
    // caller that ignores the return value does not go on with the old context.
    jev_ctx *out = ctx;
    EXPECT_EQ(jev_gate(ctx, &rs, &out), c.go);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(rs.ret_jev_rqs, c.ret);
    EXPECT_EQ(rs.err_jev_rqs, c.err);
    // the unregistration variant answers 1 without touching a status
    EXPECT_EQ(jev_gate_unregister(ctx, &out), 0);
  }
  // a handle that fails the check word names no context
  jev_rqs rs{9, 9};
  jev_ctx *out;
  EXPECT_EQ(jev_gate(nullptr, &rs, &out), 0);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_INVAL);
  // Unlike null, this is readable memory of the right type. Both gate variants must turn it down
  // by its contents.
  jev_ctx fake;
  memset(&fake, 0, sizeof(fake));
  EXPECT_EQ(jev_gate(&fake, &rs, &out), 0);
  EXPECT_EQ(jev_gate_unregister(&fake, &out), 0);
  // PINIT: the unregistration variant goes on without the second stage
  ctx->state_jev_ctx = PINITjevstate;
  EXPECT_EQ(jev_gate_unregister(ctx, &out), 1);
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)PINITjevstate);
  // Unregistering must not build ports as a side effect, so the count stays at zero until the full
  // gate is called.
  EXPECT_EQ(ft().count("pcreate"), 0u);
  // the gate runs it
  EXPECT_EQ(jev_gate(ctx, &rs, &out), 1);
  EXPECT_EQ(out, ctx);
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)FINITjevstate);
  EXPECT_EQ(ft().count("pcreate"), 1u);
  // In FINIT the gate only passes the context through. A second pcreate here would mean that the
  // stage had been run twice.
  EXPECT_EQ(jev_gate(ctx, &rs, &out), 1);
  EXPECT_EQ(ft().count("pcreate"), 1u);
  EXPECT_EQ(jev_gate_unregister(ctx, &out), 1);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

// A lazy stage that meets a shortage leaves PINIT with nothing built; the
// next gated operation succeeds on the same transport context.
TEST_F(CtxStage, RetryAfterShortage) {
  const struct {
    const char *name;
    void (*arm)();
  } cases[] = {
      {"second notification queue", [] { ft().ncq_fail_at = 2; }},
      {"third notification queue", [] { ft().ncq_fail_at = 3; }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ft().reset();
    Client cl;
    Init in(&cl);
    jev_ctx *ctx = in.init();
    ASSERT_NE(ctx, nullptr);
    trelk_ctx *lctx = ctx->lctx_jev_ctx;
    // This is the baseline after the first stage. The failed attempt has to come back to exactly
    // this number, not to zero, because the context itself stays alive.
    size_t blocks = cl.live_blocks();
    c.arm();
    jev_rqs rs{0, 0};
    jev_ctx *out;
    EXPECT_EQ(jev_gate(ctx, &rs, &out), 0);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
    EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
    EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)PINITjevstate);
    // The same pointer and no delete call show that the transport context was kept and not
    // replaced by a new one.
    EXPECT_EQ(ctx->lctx_jev_ctx, lctx);
    EXPECT_EQ(ft().cdel_calls, 0u);
    EXPECT_TRUE(ft().ncqs.empty());
    EXPECT_EQ(cl.live_blocks(), blocks);
    EXPECT_EQ(stub::horvu_counts().mpools, 0);
    // Setting the position to 0 disarms the fault; otherwise the retry could meet it again.
    ft().ncq_fail_at = 0;
    EXPECT_EQ(jev_gate(ctx, &rs, &out), 1);
    EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)FINITjevstate);
    EXPECT_EQ(ctx->lctx_jev_ctx, lctx);
    EXPECT_EQ(jevt::fini(ctx), 0u);
    expect_all_released(cl);
  }
}

// A lazy stage that fails for good: FAILED, its own transport context gone;
// fini then makes no transport call.
TEST_F(CtxStage, LazyFailure) {
  Client cl;
  Init in(&cl);
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  ft().pcreate_status = TRELK_ERROR;
  ft().pcreate_err = TRELK_EINVAL;
  jev_rqs rs{0, 0};
  jev_ctx *out;
  // Earlier lines are dropped first, so a match in the search below can only come from this gate
  // call. The tracing is set back right after it.
  stub_horvu_trc_clear();
  stub_horvu_trc_config(3, 0, 0);
  EXPECT_EQ(jev_gate(ctx, &rs, &out), 0);
  stub_horvu_trc_config(1, 0, 1);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(rs.err_jev_rqs, 1u);  // the transport's error 1, mapped
  bool seen = false;
  // The lines are searched rather than indexed, because the gate may write others around this one.
  for (auto &l : stub::trc_lines())
    seen = seen || l == "0x22050002:0x00000000:255:Deferred initialization for JEV Context failed. Error 1:1";
  EXPECT_TRUE(seen);
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)FAILEDjevstate);
  EXPECT_EQ(ctx->lctx_jev_ctx, nullptr);
  EXPECT_EQ(ft().cdel_calls, 1u);
  // The second call is answered from the FAILED state; it reports JEV_ERR_CTXDOWN and no longer
  // the original error 1.
  EXPECT_EQ(jev_gate(ctx, &rs, &out), 0);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_CTXDOWN);
  // Comparing the total number of calls catches a transport call of whatever kind, not just a
  // second delete of the context that is already gone.
  size_t calls = ft().calls.size();
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(ft().calls.size(), calls);
  expect_all_released(cl);
}

// An early stage that fails, whatever the status, frees everything.
TEST_F(CtxStage, EarlyFailure) {
  const struct {
    const char *name;
    void (*arm)(Init &);
    uint32_t ret, err;
  } cases[] = {
      {"queue shortage", [](Init &) { ft().ncq_fail_at = 1; }, 2, 8},
      {"port refused", [](Init &) { ft().pcreate_status = TRELK_ERROR; }, 1, 0xffffffffu},
      {"alloc with alloc shpd", [](Init &i) { i.a.regflags_jev_initargs = REG_ALLOC | REG_ALLOC_SHPD; }, 1, 4},
      {"no sharing on the transport",
       [](Init &i) {
         i.a.regflags_jev_initargs = REG_ALLOC;
         ft().shpd_value = 0;
       },
       1, 5},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ft().reset();
    Client cl;
    Init in(&cl);
    in.a.flags_jev_initargs = jevinitFORCE;
    // Descriptor and metadata record are supplied in each row, so the rows differ only in what arm
    // changes.
    jev_shared_regdesc desc;
    memset(&desc, 0, sizeof(desc));
    trelkext md;
    uint8_t mdbuf[TRELK_PORTMD_SIZE];
    if (1) {
      in.a.shared_regctx_jev_initargs = &desc;
      jevt::make_ext(&md, jevextGETMD);
      jevt::put<void *>(&md, 0, mdbuf);
      // In this record the buffer address sits at offset 0 and its size at offset 32. Both must be
      // filled in, as the transport's metadata is written through them.
      jevt::put<uint64_t>(&md, 32, TRELK_PORTMD_SIZE);
      in.add(&md);
    }
    // The fault is armed after the reset and after the common arguments, because the reset would
    // wipe it and some rows overwrite regflags.
    c.arm(in);
    EXPECT_EQ(in.init(), nullptr);
    EXPECT_EQ(in.rs.ret_jev_rqs, c.ret);
    // The marker 0xffffffff means that the row leaves the error number open; only the return code
    // is checked for it.
    if (c.err != 0xffffffffu) {
      EXPECT_EQ(in.rs.err_jev_rqs, c.err);
    }
    // no dangling private registration context handed back
    EXPECT_EQ(in.a.private_regctx_jev_initargs, nullptr);
    expect_all_released(cl);
    EXPECT_EQ(ft().cdel_calls, 1u);
  }
}

// Private registration contexts: one context creates it, a second one of
// the same address uses it, one of another address is refused.
TEST_F(CtxStage, PrivateRegistrationContext) {
  Client cl;
  Init a(&cl);
  a.a.regflags_jev_initargs = REG_ALLOC;
  a.a.ip_jev_initargs = 0x0a000001;
  jev_ctx *c1 = a.init();
  ASSERT_NE(c1, nullptr) << a.rs.ret_jev_rqs << ":" << a.rs.err_jev_rqs;
  // No jevinitFORCE was given. REG_ALLOC brings the second stage forward by itself, since the
  // private context has to be ready when init returns.
  EXPECT_EQ(c1->state_jev_ctx, (uint32_t)FINITjevstate);
  jev_private_regctx *p = a.a.private_regctx_jev_initargs;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->magic_jev_private_regctx, JEV_PREGCTX_MAGIC);
  EXPECT_EQ(p->ip_jev_private_regctx, 0x0a000001u);
  EXPECT_EQ(p->shpd_jev_private_regctx, ft().shpd_value);

  Init b(&cl);
  b.a.regflags_jev_initargs = REG_USE;
  b.a.ip_jev_initargs = 0x0a000001;
  b.a.private_regctx_jev_initargs = p;
  jev_ctx *c2 = b.init();
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->pregctx_jev_ctx, p);
  // The second context only borrows the registration context. Were this flag set, its teardown
  // would free memory that the first one still uses.
  EXPECT_EQ(c2->pregown_jev_ctx, 0u);

  Init c(&cl);
  c.a.regflags_jev_initargs = REG_USE;
  c.a.ip_jev_initargs = 0x0a000002;
  c.a.private_regctx_jev_initargs = p;
  // The addresses differ in the last byte only, 0x0a000002 against 0x0a000001, and that is enough
  // for a refusal.
  EXPECT_EQ(c.init(), nullptr);
  EXPECT_EQ(c.rs.ret_jev_rqs, 1u);
  EXPECT_EQ(c.rs.err_jev_rqs, 4u);

  // The borrower goes first. After the creator's teardown p is gone, so the check of its magic has
  // to stand between the two calls.
  EXPECT_EQ(jevt::fini(c2), 0u);
  EXPECT_EQ(p->magic_jev_private_regctx, JEV_PREGCTX_MAGIC);  // still the creator's
  EXPECT_EQ(jevt::fini(c1), 0u);
  expect_all_released(cl);
}

// Shared registration: the allocating context returns the descriptor and
// the send port's metadata; another one attaches to the descriptor.
TEST_F(CtxStage, SharedRegistrationContext) {
  Client cl;
  Init a(&cl);
  jev_shared_regdesc desc;
  memset(&desc, 0, sizeof(desc));
  a.a.regflags_jev_initargs = REG_ALLOC_SHPD;
  a.a.shared_regctx_jev_initargs = &desc;
  uint8_t mdbuf[TRELK_PORTMD_SIZE];
  // Clearing the buffer makes the later byte checks meaningful: first and last byte can only be
  // 0x6d if the metadata was written over the full length.
  memset(mdbuf, 0, sizeof(mdbuf));
  trelkext md;
  jevt::make_ext(&md, jevextGETMD);
  jevt::put<void *>(&md, 0, mdbuf);
  jevt::put<uint64_t>(&md, 32, TRELK_PORTMD_SIZE);
  a.add(&md);
  jev_ctx *c1 = a.init();
  ASSERT_NE(c1, nullptr) << a.rs.ret_jev_rqs << ":" << a.rs.err_jev_rqs;
  EXPECT_EQ(desc.magic_jev_shared_regdesc, JEV_SHREGDESC_MAGIC);
  EXPECT_EQ(desc.version_jev_shared_regdesc, 1u);
  EXPECT_EQ(desc.len_jev_shared_regdesc, 48u);
  EXPECT_EQ(desc.shpd_jev_shared_regdesc[0], 0x3c);
  EXPECT_EQ(mdbuf[0], 0x6d);
  EXPECT_EQ(mdbuf[TRELK_PORTMD_SIZE - 1], 0x6d);

  Init b(&cl);
  // The second client works on its own copy, so wiping it below does not disturb the descriptor of
  // the first.
  jev_shared_regdesc copy = desc;
  b.a.regflags_jev_initargs = REG_ATTACH_SHPD;
  b.a.shared_regctx_jev_initargs = &copy;
  jev_ctx *c2 = b.init();
  ASSERT_NE(c2, nullptr);
  memset(&copy, 0, sizeof(copy));  // only the context's copy is read from now on
  jev_rqs rs;
  jev_ctx *out;
  // An attaching context is lazy, so this call runs its second stage, with the client's copy
  // already zeroed. Had the context kept just the pointer, it would find no valid descriptor now.
  EXPECT_EQ(jev_gate(c2, &rs, &out), 1) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
  ASSERT_NE(c2->shregctx_jev_ctx, nullptr);
  EXPECT_EQ(c2->shregctx_jev_ctx->body_jev_shared_regctx->shpd_jev_shared_regdesc[0], 0x3c);
  EXPECT_EQ(jevt::fini(c2), 0u);
  EXPECT_EQ(jevt::fini(c1), 0u);
  expect_all_released(cl);
}

// Teardown by state.
TEST_F(CtxStage, TeardownByState) {
  Client cl;
  Init in(&cl);
  in.a.flags_jev_initargs = jevinitFORCE;
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  // NONE: refused, nothing freed
  ctx->state_jev_ctx = NONEjevstate;
  jev_rqs rs{0, 0};
  EXPECT_EQ(jev_fini(ctx, &rs, 0), 1u);
  EXPECT_EQ(rs.ret_jev_rqs, 1u);
  EXPECT_EQ(rs.err_jev_rqs, 4u);
  // CLOSING (a callback calling it again during teardown): {1, 14}
  ctx->state_jev_ctx = CLOSINGjevstate;
  EXPECT_EQ(jev_fini(ctx, &rs, 0), 1u);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_CTXDOWN);
  // not a handle
  EXPECT_EQ(jev_fini(nullptr, &rs, 0), 1u);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_INVAL);
  // The true state has to be restored before the final call, or the context would be refused again
  // and its port and memory would stay behind.
  ctx->state_jev_ctx = FINITjevstate;
  EXPECT_EQ(jev_fini(ctx, &rs, 1), 0u);
  // The counts cover the whole test, so they also show that none of the refused calls reached the
  // transport.
  EXPECT_EQ(ft().count("pdel"), 1u);
  EXPECT_EQ(ft().cdel_calls, 1u);
  expect_all_released(cl);
}

}  // namespace

namespace {

using jevt::Client;
using jevt::ft;
using jevt::Init;

// This fixture lacks expect_all_released, so its tests compare the counters they need themselves.
class CtxStageImd : public jevt::FakeTrelkTest {};

static int imd_cb(jev_aop *) { return 1; }

// Immediate-message buffers come with the second stage and go with the
// context.
TEST_F(CtxStageImd, Created) {
  Client cl;
  Init in(&cl);
  in.a.flags_jev_initargs = jevinitFORCE | jevfacilRDMA;
  in.a.maximdmno_jev_initargs = 8;
  in.a.imdcb_jev_initargs = imd_cb;
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr) << in.rs.ret_jev_rqs << ":" << in.rs.err_jev_rqs;
  // One receive is posted for each requested buffer, 8 in all.
  EXPECT_EQ(ft().posts.size(), 8u);
  EXPECT_NE(ctx->imdbufpool_jev_ctx, nullptr);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(stub::horvu_counts().mpool_elems, 0);
  EXPECT_EQ(stub::horvu_counts().mpools, 0);
  EXPECT_EQ(cl.live_blocks(), 0u);
  // without RDMA or atomics none are made, whatever the count
  ft().reset();
  Init in2(&cl);
  // Only jevfacilRDMA is missing compared with the first half; count and callback are the same, so
  // the flag alone decides.
  in2.a.flags_jev_initargs = jevinitFORCE;
  in2.a.maximdmno_jev_initargs = 8;
  in2.a.imdcb_jev_initargs = imd_cb;
  ctx = in2.init();
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(ft().posts.empty());
  EXPECT_EQ(ctx->imdbufpool_jev_ctx, nullptr);
  EXPECT_EQ(jevt::fini(ctx), 0u);
}

// A shortage of immediate buffers in a lazy stage: everything released,
// the buffer lists empty, and the retry builds them anew.
TEST_F(CtxStageImd, RetryAfterBufferShortage) {
  Client cl;
  Init in(&cl);
  in.a.flags_jev_initargs = jevfacilRDMA;
  in.a.maximdmno_jev_initargs = 4;
  in.a.imdcb_jev_initargs = imd_cb;
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  size_t blocks = cl.live_blocks();
  jev_rqs rs{0, 0};
  jev_ctx *out;
  {
    // The injected fault is confined to this block, so the second gate call further down runs
    // without it.
    stub::Inject inj("horvu.mpool.get_buf", 3, 1);
    EXPECT_EQ(jev_gate(ctx, &rs, &out), 0);
  }
  EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)PINITjevstate);
  // Entries left on these lists would point into a pool that has been freed, and the retry would
  // add its new buffers behind them.
  EXPECT_TRUE(jev_list_empty(&ctx->imdq_jev_ctx));
  EXPECT_TRUE(jev_list_empty(&ctx->rbuf_jev_ctx));
  EXPECT_TRUE(ft().ports.empty());
  EXPECT_TRUE(ft().ncqs.empty());
  EXPECT_EQ(stub::horvu_counts().mpools, 0);
  EXPECT_EQ(cl.live_blocks(), blocks);
  // The failed attempt may already have posted some buffers before it ran short. Counting from
  // here shows that the retry posts all 4 again and does not just add the missing ones.
  size_t posted = ft().posts.size();
  EXPECT_EQ(jev_gate(ctx, &rs, &out), 1);
  EXPECT_EQ(ft().posts.size(), posted + 4);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(stub::horvu_counts().mpool_elems, 0);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

// A failed early stage also ends the cache service.
TEST_F(CtxStageImd, EarlyFailureEndsCacheService) {
  stub::CacheNamespace ns;
  Client cl;
  Init in(&cl);
  in.a.flags_jev_initargs = jevinitFORCE | jevinitCACHE;
  ft().pcreate_status = TRELK_ERROR;
  EXPECT_EQ(in.init(), nullptr);
  EXPECT_EQ(stub::horvu_counts().caches, 0);
  EXPECT_EQ(cl.live_blocks(), 0u);
  // and a lazy one that fails for good, before its transport context goes
  ft().reset();
  Init in2(&cl);
  in2.a.flags_jev_initargs = jevinitCACHE;
  jev_ctx *ctx = in2.init();
  ASSERT_NE(ctx, nullptr);
  // The service already runs after a lazy init, so it belongs to the first stage. A second stage
  // that fails for good has to end it all the same.
  EXPECT_EQ(stub::horvu_counts().caches, 1);
  ft().pcreate_status = TRELK_ERROR;
  jev_rqs rs;
  jev_ctx *out;
  EXPECT_EQ(jev_gate(ctx, &rs, &out), 0);
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)FAILEDjevstate);
  // This is checked before jev_fini, which proves that the failing gate ended the service and not
  // the later teardown.
  EXPECT_EQ(stub::horvu_counts().caches, 0);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

// Every gated operation answers a context that cannot serve; the
// operations of later work answer "invalid".
TEST_F(CtxStageImd, GateByOperation) {
  Client cl;
  Init in(&cl);
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  jev_ops *o = jev_ctx_ops(ctx);
  char name[256];
  uint64_t mem[8];
  const struct {
    uint32_t state, err;
  } states[] = {{NONEjevstate, JEV_ERR_INVAL}, {FAILEDjevstate, JEV_ERR_CTXDOWN}, {CLOSINGjevstate, JEV_ERR_CTXDOWN}};
  for (auto &st : states) {
    SCOPED_TRACE(st.state);
    ctx->state_jev_ctx = st.state;
    jev_rqs rs{9, 9};
    EXPECT_EQ(o->register_jev_ops(ctx, &rs, mem, sizeof(mem), 0, nullptr), nullptr);
    EXPECT_EQ(rs.ret_jev_rqs, 1u);
    EXPECT_EQ(rs.err_jev_rqs, st.err);
    // The status is set back to {9, 9} before each call; otherwise an operation that writes
    // nothing would pass on the values of the one before it.
    rs = {9, 9};
    EXPECT_EQ(o->create_jev_ops(
                  ctx, &rs, name, "q", 64, 4, [](jev_aop *) { return 1; }, 0, 0, nullptr, 0, nullptr),
              nullptr);
    EXPECT_EQ(rs.err_jev_rqs, st.err);
    rs = {9, 9};
    EXPECT_EQ(o->create_drmq_jev_ops(
                  ctx, &rs, name, "q", 64, 4, [](jev_aop *, jev_vec *, uint32_t, uint32_t *, uint64_t) { return 1; }, 0,
                  0, nullptr, 0, nullptr),
              nullptr);
    EXPECT_EQ(rs.err_jev_rqs, st.err);
    rs = {9, 9};
    EXPECT_EQ(o->ops2_jev_ops->set_port_attr_jev_ops2(ctx, &rs, 1, 0, 0, 0, nullptr), 1u);
    EXPECT_EQ(rs.err_jev_rqs, st.err);
    rs = {9, 9};
    EXPECT_EQ(o->open_jev_ops(ctx, reinterpret_cast<jev_name *>(name), &rs, 0, 0), nullptr);
    EXPECT_EQ(rs.ret_jev_rqs, 1u);
    EXPECT_EQ(rs.err_jev_rqs, st.err);
    rs = {9, 9};
    EXPECT_EQ(o->wait_jev_ops(ctx, &rs, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr), 1u);
    EXPECT_EQ(rs.err_jev_rqs, st.err);
    rs = {9, 9};
    uint32_t nfds = 5;
    EXPECT_EQ(o->wait_fds_jev_ops(ctx, &rs, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, &nfds), 1u);
    EXPECT_EQ(rs.err_jev_rqs, st.err);
    EXPECT_EQ(nfds, 5u) << "a refused wait asks for no descriptors";
    jev_aop d;
    memset(&d, 0, sizeof(d));
    // This operation takes no jev_rqs. Its refusal is reported in the status inside the operation
    // record, so a caller has to look there.
    EXPECT_EQ(o->direct_op_jev_ops(ctx, &d, nullptr), 1u);
    EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, 1u);
    EXPECT_EQ(d.rqs_jev_aop.err_jev_rqs, st.err);
    jev_key k;
    memset(&k, 0, sizeof(k));
    // There is no status argument here either, and the return value is the only sign of the
    // refusal.
    EXPECT_EQ(o->unregister_jev_ops(ctx, &k, 0, 0), 1u);
  }
  EXPECT_EQ(ft().count("pcreate"), 0u);
  // the ungated operations on handles that name nothing, and jev_procfds on
  // a context whose second stage has not run (no pass, no transport call)
  ctx->state_jev_ctx = PINITjevstate;
  jev_rqs rs{9, 9};
  jev_aop aop;
  memset(&aop, 0, sizeof(aop));
  EXPECT_EQ(o->op_jev_ops(nullptr, &aop), 1u);
  EXPECT_EQ(o->close_jev_ops(nullptr, &rs, 0, nullptr), 1u);
  // The two queries answer a count of 0 rather than an error code, so 0 does not tell an unusable
  // handle from an idle one.
  EXPECT_EQ(o->sends_pending_jev_ops(ctx, nullptr, 0, 0), 0u);
  EXPECT_EQ(o->procfds_jev_ops(ctx, 0, 0, 0), 0u);
  EXPECT_EQ(ft().count("pcreate"), 0u);  // none of them ran the second stage
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

}  // namespace

namespace {

// The callback fills this in while jev_fini is still running, and the test reads it afterwards.
// Assertions are kept out of the callback.
struct ReentryProbe {
  jev_ctx *ctx = nullptr;
  uint32_t calls = 0, result = 0;
  jev_rqs rs{0, 0};
  uint32_t events[4] = {0, 0, 0, 0};
};
ReentryProbe g_probe;

int reentry_qcb(uint64_t uctx, jev_que *, uint32_t event, jev_rqs *) {
  (void)uctx;
  // Only the first four events have room. Later ones are still counted, so a surplus shows in
  // calls without writing past the array.
  if (g_probe.calls < 4) g_probe.events[g_probe.calls] = event;
  ++g_probe.calls;
  // The nested call is made on deletion only. The callback also runs on creation, when the context
  // is still in service and jev_fini would really tear it down.
  if (event == JEV_QCB_DELETE) g_probe.result = jev_fini(g_probe.ctx, &g_probe.rs, 0);
  return 0;
}

// A client callback that runs during teardown and calls jev_fini again is
// answered {1, 14}; the outer teardown completes.
TEST_F(CtxStageImd, FiniFromACallbackDuringTeardown) {
  Client cl;
  Init in(&cl);
  in.a.flags_jev_initargs = jevinitFORCE;
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  // The probe is global and has to be reset before the queue is created, since the creation event
  // is already recorded in it.
  g_probe = ReentryProbe();
  g_probe.ctx = ctx;
  // The client provides the storage that create works on. The vector lives to the end of the test,
  // past the teardown that deletes the queue.
  std::vector<uint8_t> name(jev_ctx_ops(ctx)->sz_jev_ops(ctx, 0) + 64);
  jev_rqs rs{9, 9};
  jev_que *q = jev_ctx_ops(ctx)->create_jev_ops(
      ctx, &rs, name.data(), "reentry", 128, 4, [](jev_aop *) { return 1; }, 0, 0, reentry_qcb, 7, nullptr);
  ASSERT_NE(q, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
  EXPECT_EQ(jevt::fini(ctx), 0u);
  // One call for creation and one for deletion: the refused inner jev_fini must not cause a second
  // deletion event.
  ASSERT_EQ(g_probe.calls, 2u);
  EXPECT_EQ(g_probe.events[0], JEV_QCB_CREATE);
  EXPECT_EQ(g_probe.events[1], JEV_QCB_DELETE);
  EXPECT_EQ(g_probe.result, 1u);
  EXPECT_EQ(g_probe.rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(g_probe.rs.err_jev_rqs, JEV_ERR_CTXDOWN);
  EXPECT_TRUE(ft().ports.empty());
  EXPECT_EQ(stub::horvu_counts().mpool_elems, 0);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

}  // namespace

namespace {

using jevt::Client;
using jevt::ft;
using jevt::Init;

class CtxStageMd : public jevt::FakeTrelkTest {};

// The metadata buffer of an allocated shared domain must have the send
// port's metadata size; the transport's errors go to the client's record.
TEST_F(CtxStageMd, MetadataSizeAndErrorRecord) {
  Client cl;
  Init in(&cl);
  jev_shared_regdesc desc;
  memset(&desc, 0, sizeof(desc));
  in.a.regflags_jev_initargs = REG_ALLOC_SHPD;
  in.a.shared_regctx_jev_initargs = &desc;
  uint8_t mdbuf[TRELK_PORTMD_SIZE];
  trelkext md;
  jevt::make_ext(&md, jevextGETMD);
  jevt::put<void *>(&md, 0, mdbuf);
  // Eight bytes short of the port's size: an inexact size has to be refused, not cut to fit.
  jevt::put<uint64_t>(&md, 32, TRELK_PORTMD_SIZE - 8);
  in.add(&md);
  EXPECT_EQ(in.init(), nullptr);
  EXPECT_EQ(in.rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(in.rs.err_jev_rqs, JEV_ERR_INVAL);
  // The size is checked before the port is created, so there is no port to take back; only the
  // transport context is deleted.
  EXPECT_EQ(ft().count("pcreate"), 0u);
  EXPECT_EQ(ft().cdel_calls, 1u);
  EXPECT_EQ(cl.live_blocks(), 0u);

  ft().reset();
  trelk_err mine;
  memset(&mine, 0, sizeof(mine));
  trelkext eb;
  jevt::make_ext(&eb, jevextERRBUF);
  jevt::put<void *>(&eb, 0, &mine);
  Init in2(&cl);
  in2.add(&eb);
  jev_ctx *ctx = in2.init();
  ASSERT_NE(ctx, nullptr);
  // The context keeps the client's address and not a copy, so the record must stay alive until
  // jev_fini has returned.
  EXPECT_EQ(ctx->lerr_jev_ctx, &mine);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

}  // namespace

namespace {

using jevt::Client;
using jevt::ft;
using jevt::Init;

class CtxStageChain : public jevt::FakeTrelkTest {};

// The send port's chain as the transport receives it: the port's own
// records, then the second stage's TOS record (early only) and the
// registration-context record.
TEST_F(CtxStageChain, SendPortChain) {
  using K = std::pair<uint32_t, uint32_t>;
  // Each pair identifies one record of the chain, and the order counts. The pair {1, 5} appears
  // only when the context is early and the client gave a TOS record; {1, 18} closes each chain.
  const struct {
    const char *name;
    bool early, tos_ext;
    std::vector<K> want;
  } cases[] = {
      {"early", true, false, {{1, 20}, {1, 1}, {1, 8}, {1, 18}}},
      {"early with TOS", true, true, {{1, 20}, {1, 1}, {1, 8}, {1, 5}, {1, 18}}},
      {"lazy: no TOS record", false, true, {{1, 20}, {1, 1}, {1, 8}, {1, 18}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ft().reset();
    Client cl;
    Init in(&cl);
    if (c.early) in.a.flags_jev_initargs = jevinitFORCE;
    trelkext tos;
    if (c.tos_ext) {
      jevt::make_ext(&tos, jevextTOS);
      jevt::put<uint8_t>(&tos, 32, 0x2e);
      in.add(&tos);
    }
    jev_ctx *ctx = in.init();
    ASSERT_NE(ctx, nullptr);
    jev_rqs rs;
    jev_ctx *out;
    // An early context merely passes here, while a lazy one runs its second stage now. In both
    // cases exactly one chain must have been recorded.
    ASSERT_EQ(jev_gate(ctx, &rs, &out), 1);
    ASSERT_EQ(ft().pcreate_chains.size(), 1u);
    EXPECT_EQ(ft().pcreate_chains[0], c.want);
    const auto &recs = ft().pcreate_recs[0];
    // The registration-context record is the last of each expected chain, so back() finds it with
    // or without a TOS record before it.
    const trelkext &rc = recs.back();
    EXPECT_EQ(rc.rev2_trelkext, 1u);
    EXPECT_EQ(jevt::getd<uint64_t>(&rc, 0), 0u);  // no shared context
    EXPECT_EQ(jevt::getd<uint64_t>(&rc, 8), 0u);  // no private context
    if (c.early && c.tos_ext) {
      // Index 3 is the TOS record, fourth in this chain. The test put 0x2e only at offset 32 of
      // the client's record, yet the port's record must carry it at 33 as well.
      EXPECT_EQ(jevt::getd<uint8_t>(&recs[3], 32), 0x2e);
      EXPECT_EQ(jevt::getd<uint8_t>(&recs[3], 33), 0x2e);
    }
    EXPECT_EQ(jevt::fini(ctx), 0u);
    EXPECT_EQ(cl.live_blocks(), 0u);
  }
}

}  // namespace
