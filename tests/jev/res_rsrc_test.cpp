// The context's resource set (pools, collection, notification queues,
// notification callback), receive-buffer descriptors, and the second stage
// retried after a transient shortage at each of its steps.
#include <gtest/gtest.h>

#include "ops/jev_ops.h"
#include "res_fixture.h"

namespace {

using jevt::ft;
using rest::Lazy;
using rest::rec;

class Rsrc : public rest::ResTest {};

// Keeps just the queue allocations, queue releases and option calls from the transport double's
// call log, in the order they were made. Comparing the result with a literal vector therefore
// checks the sequence as well as the set, while unrelated transport calls cannot disturb it.
std::vector<std::string> ncq_calls() {
  std::vector<std::string> v;
  for (const std::string &c : ft().calls)
    if (c.rfind("alloc_ncq:", 0) == 0 || c.rfind("dealloc_ncq:", 0) == 0 || c.rfind("setopt:", 0) == 0) v.push_back(c);
  return v;
}

TEST_F(Rsrc, CreatesAndReleasesTheWholeSet) {
  Lazy z;
  ASSERT_NE(z.ctx, nullptr);
  jev_ctx *ctx = z.ctx;
  // The balance is taken after the first stage has built the context, so an empty diff later means
  // that the resource set itself was given back, not that the context holds nothing.
  stub::HorvuBalance bal;
  ft().calls.clear();
  std::vector<std::pair<std::string, std::string>> pools;
  {
    stub::ScopedLog log;
    // Seeded with 9 because a fresh 0/0 pair could not show whether a successful call had written
    // to it.
    jev_rqs rs{9, 9};
    ASSERT_EQ(jev_ctxt_alloc_rsrc(ctx, &rs), 0u);
    EXPECT_EQ(rs.ret_jev_rqs, 9u);  // untouched on success
    for (auto &e : stub::log_entries())
      if (e.first == "horvu.ctx.new_mpool" || e.first == "horvu.ctx.new_coll") pools.push_back(e);
  }
  // Creation order matters for the indexes below: operation pool, descriptor pool, then the key
  // tracker collection. The maximum of 4294967295 is the largest 32-bit unsigned value.
  ASSERT_EQ(pools.size(), 3u);
  EXPECT_NE(pools[0].second.find("name=JEV IAOP POOL elem=64 per_chunk=64 max=4294967295"), std::string::npos)
      << pools[0].second;
  EXPECT_NE(pools[1].second.find("name=JEV IMD QBUF POOL elem=" + std::to_string(sizeof(jev_qbuf)) +
                                 " per_chunk=64 max=4294967295"),
            std::string::npos)
      << pools[1].second;
  EXPECT_NE(pools[2].second.find("name=JEV KEY TRACKER elem=" + std::to_string(sizeof(jev_keytracker))),
            std::string::npos)
      << pools[2].second;
  EXPECT_NE(ctx->iaoppool_jev_ctx, nullptr);
  EXPECT_NE(ctx->qbufpool_jev_ctx, nullptr);
  EXPECT_NE(ctx->keytkr_jev_ctx, nullptr);
  // The mask 0x1e covers bits 1 to 4. A complete build sets all four and a release clears all
  // four, so these bits must keep matching what the context really holds.
  EXPECT_EQ(ctx->flags_jev_ctx & 0x1eu, 0x1eu);
  EXPECT_EQ(ncq_calls(),
            (std::vector<std::string>{"alloc_ncq:JEV SCQ", "alloc_ncq:JEV IMDCQ", "alloc_ncq:JEV RCQ", "setopt:2"}));
  EXPECT_EQ(ft().ncqs[ctx->scq_jev_ctx], "JEV SCQ");
  EXPECT_EQ(ft().ncqs[ctx->imdcq_jev_ctx], "JEV IMDCQ");
  EXPECT_EQ(ft().ncqs[ctx->rcq_jev_ctx], "JEV RCQ");

  ft().calls.clear();
  EXPECT_EQ(jev_ctxt_dealloc_rsrc(ctx), 0u);
  // Release walks the queues in the same order as creation and ends with the option call, which is
  // "setopt:3" here against "setopt:2" when the callback was installed.
  EXPECT_EQ(ncq_calls(), (std::vector<std::string>{"dealloc_ncq:JEV SCQ", "dealloc_ncq:JEV IMDCQ",
                                                   "dealloc_ncq:JEV RCQ", "setopt:3"}));
  EXPECT_EQ(ctx->iaoppool_jev_ctx, nullptr);
  EXPECT_EQ(ctx->qbufpool_jev_ctx, nullptr);
  EXPECT_EQ(ctx->keytkr_jev_ctx, nullptr);
  EXPECT_EQ(ctx->scq_jev_ctx, nullptr);
  EXPECT_EQ(ctx->flags_jev_ctx & 0x1eu, 0u);
  EXPECT_EQ(bal.diff(), "");
  // A second release finds nothing to do.
  ft().calls.clear();
  EXPECT_EQ(jev_ctxt_dealloc_rsrc(ctx), 0u);
  EXPECT_TRUE(ft().calls.empty());
}

// Whatever part of the set cannot be made, nothing of it remains and the
// caller is told to retry.
TEST_F(Rsrc, AnyMissingPartReleasesEverything) {
  struct Case {
    const char *name;
    const char *inject;  // core-services rule, or NULL
    // Counted from 1 in creation order: 1 is the send queue, 2 the immediate queue, 3 the receive
    // queue. The count holds because the loop sets the allocation counter back to zero before each
    // case.
    uint64_t ncq_fail;   // nth queue allocation that fails (0: none)
  };
  const Case cases[] = {
      {"iaop pool", "horvu.ctx.new_mpool|name=JEV IAOP POOL", 0},
      {"qbuf pool", "horvu.ctx.new_mpool|name=JEV IMD QBUF POOL", 0},
      {"key tracker collection", "horvu.ctx.new_coll|name=JEV KEY TRACKER", 0},
      {"send queue", nullptr, 1},
      {"immediate queue", nullptr, 2},
      {"receive queue", nullptr, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lazy z;
    ASSERT_NE(z.ctx, nullptr);
    stub::HorvuBalance bal;
    ft().ncq_allocs = 0;
    ft().ncq_fail_at = c.ncq_fail;
    int rule = c.inject ? stub_instr_inject(c.inject, 1, 1, 0, STUB_INSTR_ONCE) : 0;
    jev_rqs rs{0, 0};
    EXPECT_EQ(jev_ctxt_alloc_rsrc(z.ctx, &rs), JEV_RETRY);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
    EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
    // Rows that fail through the queue counter have no rule, so rule is 0 for them. For the others
    // this proves that the refusal came from the injected shortage and not from some other cause.
    if (rule > 0) {
      EXPECT_EQ(stub_instr_inject_fired(rule), 1u);
    }
    stub_instr_inject_clear();
    EXPECT_EQ(bal.diff(), "");
    EXPECT_TRUE(ft().ncqs.empty());
    // The callback must not stay installed after a failed build, since it would outlive the queues
    // it serves.
    EXPECT_EQ(ft().nfy_set, 0u);
    EXPECT_EQ(z.ctx->flags_jev_ctx & 0x1eu, 0u);
    EXPECT_EQ(z.ctx->iaoppool_jev_ctx, nullptr);
    EXPECT_EQ(z.ctx->qbufpool_jev_ctx, nullptr);
    EXPECT_EQ(z.ctx->keytkr_jev_ctx, nullptr);
  }
}

TEST_F(Rsrc, QueuesCreatedOnlyWhereMissingAndRefusedCallbackIsSilent) {
  Lazy z;
  jev_ctx *ctx = z.ctx;
  ASSERT_NE(ctx, nullptr);
  // Only the send queue exists: the other two are made.
  jev_rqs rs{0, 0};
  ft().ncq_fail_at = 2;  // the immediate queue
  ft().ncq_allocs = 0;
  // A failed queue does not stop the call: the second allocation fails, yet the receive queue
  // after it is still made. Unlike jev_ctxt_alloc_rsrc, which releases everything on failure, this
  // function leaves the partial set in place for the next attempt.
  EXPECT_EQ(jev_create_cqs(ctx, &rs), JEV_RETRY);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
  EXPECT_NE(ctx->scq_jev_ctx, nullptr);
  EXPECT_EQ(ctx->imdcq_jev_ctx, nullptr);
  EXPECT_NE(ctx->rcq_jev_ctx, nullptr);
  // With the send and receive queues present the masked flags are 0x2 | 0x4 = 0x6; the absent 0x8
  // goes with the immediate queue.
  EXPECT_EQ(ctx->flags_jev_ctx & 0xeu, 0x6u);
  ft().calls.clear();
  ft().ncq_fail_at = 0;
  // The retry goes by what is already there, so the log, cleared just before, shows a single
  // allocation for the gap. Allocating all three again would lose the two existing queues.
  EXPECT_EQ(jev_create_cqs(ctx, &rs), 0u);
  EXPECT_EQ(ncq_calls(), std::vector<std::string>{"alloc_ncq:JEV IMDCQ"});
  EXPECT_EQ(jev_ctxt_dealloc_rsrc(ctx), 0u);
  EXPECT_TRUE(ft().ncqs.empty());

  // The transport refuses the notification callback: still a success, and
  // the release does not try to remove it.
  ft().setopt_answer = TRELK_ERROR;
  rs = {0, 0};
  EXPECT_EQ(jev_ctxt_alloc_rsrc(ctx, &rs), 0u);
  EXPECT_EQ(ctx->flags_jev_ctx & JEV_CTXF_NFY, 0u);
  ft().calls.clear();
  jev_ctxt_dealloc_rsrc(ctx);
  EXPECT_EQ(ft().count("setopt:3"), 0u);
}

TEST_F(Rsrc, DescriptorIncarnationAndCookie) {
  Lazy z;
  jev_ctx *ctx = z.ctx;
  jev_rqs rs{0, 0};
  ASSERT_EQ(jev_ctxt_alloc_rsrc(ctx, &rs), 0u);
  horvu_mpool *pool = ctx->qbufpool_jev_ctx;

  jev_qbuf *b = jev_alloc_qbuf(ctx);
  ASSERT_NE(b, nullptr);
  uint32_t pinc = 0;
  ASSERT_EQ(pool->ops->get_by_index(pool, b->idx_jev_qbuf, &pinc), b);
  // The descriptor's incarnation starts 3 below the one the pool reports for the same index, the
  // same step that each post takes.
  EXPECT_EQ(b->inc_jev_qbuf, pinc - 3u);
  EXPECT_EQ(b->flags_jev_qbuf, JEV_QBUF_NEW);
  // The cookie packs the index into the high 32 bits and the incarnation into the low 32. Index 2
  // with incarnation 97 gives 0x0000000200000061.
  EXPECT_EQ(b->cookie_jev_qbuf, (uint64_t(b->idx_jev_qbuf) << 32) | b->inc_jev_qbuf);
  EXPECT_TRUE(jev_list_unlinked(&b->lnk_jev_qbuf));
  EXPECT_TRUE(jev_list_unlinked(&b->glnk_jev_qbuf));
  EXPECT_EQ(b->ctx_jev_qbuf, ctx);
  EXPECT_EQ(b->aop_jev_qbuf.magic_jev_aop, 0xccddaabbaaddcc02ull);
  // The operation embedded in the descriptor points at the descriptor's own vectors, so a plain
  // byte copy of a descriptor would still refer to the vectors of the old one.
  EXPECT_EQ(b->aop_jev_qbuf.lvec_jev_aop, b->lvec_jev_qbuf);
  EXPECT_EQ(b->aop_jev_qbuf.ivec_jev_aop, b->uvec_jev_qbuf);

  // Incarnations wrap as unsigned 32-bit values; every post lowers by 3.
  struct {
    // Start 2 shows the wrap: 2 - 3 is -1, which as an unsigned 32-bit value is 0xffffffff. Start
    // 100 is the ordinary case without a wrap.
    uint32_t start, after;
  } const wraps[] = {{100, 97}, {2, 0xffffffffu}, {1, 0xfffffffeu}, {0, 0xfffffffdu}};
  // Static because the hook below is a plain function pointer: a lambda converted to one cannot
  // capture a local variable.
  static int posted;
  posted = 0;  // the test may run again in the same process
  b->post_jev_qbuf = [](jev_qbuf *) -> uint32_t {
    ++posted;
    return 0;
  };
  for (auto w : wraps) {
    b->inc_jev_qbuf = w.start;
    // All three flags are set so that the post can be seen to drop NEW and DATA, add POSTED and
    // leave POOLBUF alone.
    b->flags_jev_qbuf = JEV_QBUF_NEW | JEV_QBUF_DATA | JEV_QBUF_POOLBUF;
    b->bytes_jev_qbuf = 77;
    EXPECT_EQ(jev_qbuf_int(b), 0u);
    EXPECT_EQ(b->inc_jev_qbuf, w.after);
    // The low half must follow the lowered incarnation, so the cookie has to be rebuilt after the
    // decrement; a stale one would still carry the value from before the post.
    EXPECT_EQ(uint32_t(b->cookie_jev_qbuf), w.after);
    EXPECT_EQ(b->cookie_jev_qbuf >> 32, b->idx_jev_qbuf);
    EXPECT_EQ(b->flags_jev_qbuf, JEV_QBUF_POSTED | JEV_QBUF_POOLBUF);
    EXPECT_EQ(b->bytes_jev_qbuf, 0u);
    // Nothing completes the post here, so the flag is cleared by hand. The next round overwrites
    // the flags anyway; it matters after the last one, because jev_dealloc_qbuf asserts on a
    // posted descriptor.
    b->flags_jev_qbuf &= ~JEV_QBUF_POSTED;
  }
  EXPECT_EQ(posted, 4);

  int64_t live = stub_horvu_mpool_live(pool);
  jev_dealloc_qbuf(b);
  EXPECT_EQ(stub_horvu_mpool_live(pool), live - 1);

  // An internal operation leaves service marked destroyed.
  horvu_mpool_ref ref{};
  jev_iaop *op = static_cast<jev_iaop *>(ctx->iaoppool_jev_ctx->ops->alloc(ctx->iaoppool_jev_ctx, &ref));
  ASSERT_NE(op, nullptr);
  op->inc_jev_iaop = 5;
  jev_destroy_iaop(ctx, op);
  EXPECT_EQ(op->stat_jev_iaop, FREEjeviaopstate);
  EXPECT_EQ(op->inc_jev_iaop, 0u);
  EXPECT_EQ(stub_horvu_mpool_live(ctx->iaoppool_jev_ctx), 0);
  jev_ctxt_dealloc_rsrc(ctx);
}

using RsrcDeath = Rsrc;

// Each EXPECT_DEATH statement runs in a child process, so the parent's descriptor stays as it was:
// posted once and still allocated. The parent then undoes each broken condition itself before the
// real release at the end.
TEST_F(RsrcDeath, PostedOrListedDescriptorsAreNeverReleasedOrPostedTwice) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  Lazy z;
  jev_rqs rs{0, 0};
  ASSERT_EQ(jev_ctxt_alloc_rsrc(z.ctx, &rs), 0u);
  jev_qbuf *b = jev_alloc_qbuf(z.ctx);
  ASSERT_NE(b, nullptr);
  b->post_jev_qbuf = [](jev_qbuf *) -> uint32_t { return 0; };
  jev_qbuf_int(b);
  EXPECT_DEATH(jev_qbuf_int(b), "jev_qbuf_int: Assertion");
  EXPECT_DEATH(jev_dealloc_qbuf(b), "flags_jev_qbuf.*jev_dealloc_qbuf: Assertion");
  // With the posted flag gone, the next death can only come from the list check, which its pattern
  // tells apart by the link's name.
  b->flags_jev_qbuf &= ~JEV_QBUF_POSTED;
  jev_list_insert_head(&z.ctx->imdq_jev_ctx, &b->glnk_jev_qbuf);
  EXPECT_DEATH(jev_dealloc_qbuf(b), "glnk_jev_qbuf.*jev_dealloc_qbuf: Assertion");
  jev_list_remove(&b->glnk_jev_qbuf);
  jev_dealloc_qbuf(b);
  jev_ctxt_dealloc_rsrc(z.ctx);
}

// The second stage fails for a temporary shortage at each of its steps:
// the context stays retryable and holds exactly what it held before; the
// next attempt succeeds; teardown gives every block back.
TEST_F(Rsrc, SecondStageRetriedAfterShortageLeaksNothing) {
  // Each row arms one shortage through a function without captures. Counters are armed relative to
  // their current value, as in ncq_allocs + 3 for the third queue from now. An err of 0 means that
  // the error code is not checked for that row.
  struct Case {
    const char *name;
    void (*arm)();
    uint32_t err;
  };
  const Case cases[] = {
      {"iaop pool", [] { stub_instr_inject("horvu.ctx.new_mpool|name=JEV IAOP POOL", 1, 1, 0, 0); }, JEV_ERR_NOMEM},
      {"qbuf pool", [] { stub_instr_inject("horvu.ctx.new_mpool|name=JEV IMD QBUF POOL", 1, 1, 0, 0); }, JEV_ERR_NOMEM},
      {"collection", [] { stub_instr_inject("horvu.ctx.new_coll|name=JEV KEY TRACKER", 1, 1, 0, 0); }, JEV_ERR_NOMEM},
      {"receive queue", [] { ft().ncq_fail_at = ft().ncq_allocs + 3; }, JEV_ERR_NOMEM},
      {"send port",
       [] {
         ft().pcreate_status = TRELK_RETRY;
         ft().pcreate_err = TRELK_EAGAIN;
       },
       0},
      {"immediate pool", [] { stub_instr_inject("horvu.ctx.new_mpool|name=JEV IMD BUFPOOL", 1, 1, 0, 0); },
       JEV_ERR_NOMEM},
      {"immediate buffer", [] { stub_instr_inject("horvu.mpool.get_buf", 5, 1, 0, 0); }, JEV_ERR_NOMEM},
      {"immediate descriptor", [] { stub_instr_inject("horvu.mpool.alloc", 3, 1, 0, 0); }, JEV_ERR_NOMEM},
      {"immediate post",
       [] {
         // The fourth post from now fails, so three buffers are already posted by then and the
         // failed stage has to take them back.
         rec().post_fail_at = rec().post_calls + 4;
         rec().post_status = TRELK_RETRY;
       },
       JEV_ERR_NOMEM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The doubles are shared by all rows, so their state is wiped before the context is made;
    // otherwise one row's counters and faults would leak into the next.
    ft().reset();
    rec().reset();
    stub_instr_reset();
    Lazy z(jevfacilRDMA, 8);
    ASSERT_NE(z.ctx, nullptr);
    ASSERT_EQ(z.ctx->state_jev_ctx, uint32_t(PINITjevstate));
    // Taken after the first stage and before the fault is armed: a failed second stage must return
    // to exactly this number, not to zero.
    size_t blocks = z.cl.live_blocks();
    stub::HorvuBalance bal;
    c.arm();
    jev_rqs rs{0, 0};
    EXPECT_EQ(z.stage(&rs), JEV_RETRY);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
    if (c.err != 0) {
      EXPECT_EQ(rs.err_jev_rqs, c.err);
    }
    EXPECT_EQ(z.ctx->state_jev_ctx, uint32_t(PINITjevstate));
    EXPECT_EQ(z.cl.live_blocks(), blocks);
    EXPECT_EQ(bal.diff(), "");
    EXPECT_TRUE(ft().ports.empty());
    EXPECT_TRUE(ft().ncqs.empty());
    EXPECT_TRUE(ft().regs.empty());
    EXPECT_TRUE(jev_list_empty(&z.ctx->imdq_jev_ctx));
    EXPECT_TRUE(jev_list_empty(&z.ctx->rbuf_jev_ctx));
    EXPECT_EQ(z.ctx->imdbufpool_jev_ctx, nullptr);
    for (uint32_t t = 0; t < JEV_NTRANS; ++t) EXPECT_EQ(z.ctx->lpts_jev_ctx[t], nullptr);

    // The shortage is over: the next gated operation succeeds.
    stub_instr_inject_clear();
    ft().ncq_fail_at = 0;
    ft().pcreate_status = TRELK_DONE;
    rec().post_fail_at = 0;
    rec().post_status = TRELK_DONE;
    // Drops the posts recorded during the failed attempt, so that the count of 8 below covers the
    // retry alone, one post for each immediate buffer asked for above.
    rec().posts.clear();
    rs = {0, 0};
    EXPECT_EQ(z.stage(&rs), 0u);
    EXPECT_EQ(z.ctx->state_jev_ctx, uint32_t(FINITjevstate));
    EXPECT_EQ(rec().posts.size(), 8u);
    EXPECT_EQ(jevt::fini(z.ctx), 0u);
    z.ctx = nullptr;
    // Zero this time rather than the earlier baseline, because teardown must also return what the
    // first stage allocated.
    EXPECT_EQ(z.cl.live_blocks(), 0u);
    EXPECT_EQ(z.cl.bad_frees, 0u);
    EXPECT_TRUE(ft().ports.empty());
    EXPECT_TRUE(ft().ncqs.empty());
  }
}

}  // namespace
