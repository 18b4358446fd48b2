// A context's whole life on the transport stand-in itself: what the
// transport is asked, and that nothing is left behind.
#include <gtest/gtest.h>

#include "jev_test_util.h"

namespace {

using jevt::Client;

class CtxStandIn : public ::testing::Test {
 protected:
  void SetUp() override { stub_instr_reset(); }
  void TearDown() override { stub_instr_reset(); }
  static int imd_cb(jev_aop *) { return 1; }
  void init_args(jev_initargs &a, Client &cl) {
    memset(&a, 0, sizeof(a));
    a.version_jev_initargs = 1;
    a.trans_jev_initargs = 3;
    a.ccb_jev_initargs = &cl.ccb;
  }
  void expect_nothing_left(const Client &cl) {
    EXPECT_EQ(cl.live_blocks(), 0u);
    EXPECT_EQ(cl.bad_frees, 0u);
    struct stub_horvu_counts c = stub::horvu_counts();
    EXPECT_EQ(c.mpools, 0);
    EXPECT_EQ(c.mpool_elems, 0);
    EXPECT_EQ(c.colls, 0);
    EXPECT_EQ(c.coll_elems, 0);
  }
};

TEST_F(CtxStandIn, EarlyLife) {
  Client cl;
  jev_initargs a;
  init_args(a, cl);
  a.flags_jev_initargs = jevinitFORCE | jevfacilRDMA | jevfacilATOMIC;
  a.maximdmno_jev_initargs = 4;
  a.imdcb_jev_initargs = imd_cb;
  jev_rqs rs{9, 9};
  stub::ScopedLog log;
  jev_ctx *ctx = jev_init(&rs, &a);
  ASSERT_NE(ctx, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
  EXPECT_EQ(rs.ret_jev_rqs, 0u);
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)FINITjevstate);
  EXPECT_NE(ctx->lpt_jev_ctx, nullptr);
  EXPECT_EQ(stub_instr_log_count("trelk.cini"), 1u);
  EXPECT_EQ(stub_instr_log_count("trelk.pcreate"), 1u);
  EXPECT_EQ(stub_instr_log_count("trelk.alloc_ncq"), 3u);
  EXPECT_EQ(stub_instr_log_count("trelk.post_recv"), 4u);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(stub_instr_log_count("trelk.pdel"), 1u);
  EXPECT_EQ(stub_instr_log_count("trelk.dealloc_ncq"), 3u);
  EXPECT_EQ(stub_instr_log_count("trelk.cdel"), 1u);
  expect_nothing_left(cl);
}

// A shortage of the transport's notification queues in the deferred stage:
// retried on the next gated operation, on the same transport context.
TEST_F(CtxStandIn, LazyRetry) {
  Client cl;
  jev_initargs a;
  init_args(a, cl);
  jev_rqs rs{9, 9};
  jev_ctx *ctx = jev_init(&rs, &a);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ctx->state_jev_ctx, (uint32_t)PINITjevstate);
  trelk_ctx *lctx = ctx->lctx_jev_ctx;
  jev_ctx *out;
  {
    stub::Inject inj("trelk.alloc_ncq", 2, TRELK_ERROR, TRELK_ENOMEM);
    EXPECT_EQ(jev_gate(ctx, &rs, &out), 0);
    EXPECT_EQ(inj.fired(), 1u);
  }
  EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)PINITjevstate);
  EXPECT_EQ(stub::horvu_counts().mpools, 0);
  EXPECT_EQ(jev_gate(ctx, &rs, &out), 1);
  EXPECT_EQ(ctx->lctx_jev_ctx, lctx);
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)FINITjevstate);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  expect_nothing_left(cl);
}

// A port the transport refuses: the early stage fails with the mapped
// status, the transport context is deleted, nothing is left.
TEST_F(CtxStandIn, PortRefused) {
  Client cl;
  jev_initargs a;
  init_args(a, cl);
  a.flags_jev_initargs = jevinitFORCE;
  jev_rqs rs{9, 9};
  stub::ScopedLog log;
  stub::Inject inj("trelk.pcreate", 1, TRELK_RETRY, TRELK_EAGAIN);
  EXPECT_EQ(jev_init(&rs, &a), nullptr);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
  EXPECT_EQ(rs.err_jev_rqs, 8u);  // the transport's EAGAIN, mapped
  EXPECT_EQ(stub_instr_log_count("trelk.cdel"), 1u);
  expect_nothing_left(cl);
}

}  // namespace
