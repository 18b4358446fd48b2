// Immediate-message buffers of the context's port and the registration of
// keyed pool chunks.
#include <gtest/gtest.h>

#include "res_fixture.h"

namespace {

using jevt::ft;
using rest::Lazy;
using rest::rec;

class ImdBuf : public rest::ResTest {};

std::vector<jev_qbuf *> on_list(jev_list *h, bool glnk) {
  std::vector<jev_qbuf *> v;
  for (jev_list *l = h->wrplknxt; l != h; l = l->wrplknxt) v.push_back(glnk ? jev_qbuf_of_glnk(l) : jev_qbuf_of_lnk(l));
  return v;
}

std::string pool_log(const char *name) {
  for (auto &e : stub::log_entries())
    if (e.first == "horvu.ctx.new_mpool" && e.second.find(name) != std::string::npos) return e.second;
  return "";
}

TEST_F(ImdBuf, EightBuffersPostedOnTheContextPort) {
  Lazy z(jevfacilRDMA, 8);
  ASSERT_NE(z.ctx, nullptr);
  jev_ctx *ctx = z.ctx;
  stub::ScopedLog log;
  jev_rqs rs{0, 0};
  ASSERT_EQ(z.stage(&rs), 0u);
  EXPECT_NE(pool_log("name=JEV IMD BUFPOOL elem=1072 per_chunk=8 max=8"), "");
  ASSERT_EQ(rec().posts.size(), 8u);
  std::vector<jev_qbuf *> all = on_list(&ctx->imdq_jev_ctx, true);
  std::vector<jev_qbuf *> posted = on_list(&ctx->rbuf_jev_ctx, false);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(posted.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const rest::Post &p = rec().posts[i];
    EXPECT_EQ(p.port, ctx->lpt_jev_ctx);
    EXPECT_EQ(p.cnt, 1u);
    EXPECT_EQ(p.flags, 0u);
    EXPECT_EQ(p.one, 1u);
    EXPECT_EQ(p.vec[0].len_trelk_vec, 1072u);
    EXPECT_EQ(p.vec[0].key_trelk_vec, nullptr);
    // The buffer posted last is first on both lists.
    jev_qbuf *b = all[7 - i];
    EXPECT_EQ(posted[7 - i], b);
    EXPECT_EQ(p.cookie, b->cookie_jev_qbuf);
    EXPECT_EQ(uint32_t(p.cookie), b->inc_jev_qbuf);
    EXPECT_EQ(p.vec[0].addr_trelk_vec, b->lvec_jev_qbuf[0].addr_jev_vec);
    EXPECT_EQ(b->flags_jev_qbuf, JEV_QBUF_POSTED | JEV_QBUF_POOLBUF);
    EXPECT_EQ(b->post_jev_qbuf, jev_qbuf_ctx);
    const jev_aop &a = b->aop_jev_qbuf;
    EXPECT_EQ(a.magic_jev_aop, 0xaabbccddccbbaa02ull);
    EXPECT_EQ(a.ctx_jev_aop, ctx);
    EXPECT_EQ(a.cookie_jev_aop, ctx->cookie_jev_ctx);
    EXPECT_EQ(a.lcnt_jev_aop, 1u);
    EXPECT_EQ(a.icnt_regcnt_jev_aop, 1u);
    EXPECT_EQ(a.lvec_jev_aop, b->lvec_jev_qbuf);
    EXPECT_EQ(a.ivec_jev_aop, b->uvec_jev_qbuf);
    EXPECT_EQ(memcmp(&b->uvec_jev_qbuf[0], &b->lvec_jev_qbuf[0], sizeof(jev_vec)), 0);
  }

  // Release: every descriptor back in its pool, both lists empty, one
  // trace line per buffer with the status of its last receive.
  stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
  jev_list_remove(&all[2]->lnk_jev_qbuf);  // one the client holds: at the tail again
  jev_list_insert_tail(&ctx->rbuf_jev_ctx, &all[2]->lnk_jev_qbuf);
  jev_delete_imd_bufs(ctx);
  EXPECT_EQ(rest::trace_count("DELETE IMD BUFS: RETURN: 0 ERROR: 0 qbuf:"), 8u);
  EXPECT_TRUE(jev_list_empty(&ctx->imdq_jev_ctx));
  EXPECT_TRUE(jev_list_empty(&ctx->rbuf_jev_ctx));
  EXPECT_EQ(ctx->imdbufpool_jev_ctx, nullptr);
  EXPECT_EQ(stub_horvu_mpool_live(ctx->qbufpool_jev_ctx), 0);
  // Nothing left to do the second time.
  jev_delete_imd_bufs(ctx);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  z.ctx = nullptr;
  EXPECT_EQ(z.cl.live_blocks(), 0u);
}

TEST_F(ImdBuf, NoBuffersWithoutCountOrFacility) {
  struct Case {
    uint32_t flags, count;
  } const cases[] = {{jevfacilRDMA, 0}, {jevfacilZCOPY, 8}, {0, 8}};
  const uint32_t trans = 1;  // a transport with zero copy
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.flags << "/" << k.count);
    rec().reset();
    Lazy z(k.flags, k.count, trans);
    ASSERT_NE(z.ctx, nullptr);
    stub::ScopedLog log;
    jev_rqs rs{0, 0};
    if (k.flags != 0)
      ASSERT_EQ(z.stage(&rs), 0u);
    else
      ASSERT_EQ(jev_init_int(z.ctx, &rs, nullptr), 0u);
    EXPECT_EQ(pool_log("JEV IMD BUFPOOL"), "");
    EXPECT_TRUE(rec().posts.empty());
    EXPECT_TRUE(jev_list_empty(&z.ctx->imdq_jev_ctx));
  }
  // A pool of no buffers still exists and goes with an empty list.
  Lazy z(jevfacilRDMA, 0);
  jev_rqs rs{0, 0};
  ASSERT_EQ(z.stage(&rs), 0u);
  stub::HorvuBalance bal;
  EXPECT_EQ(jev_create_imd_bufs(z.ctx, 0, 16), 1u);
  EXPECT_NE(z.ctx->imdbufpool_jev_ctx, nullptr);
  jev_delete_imd_bufs(z.ctx);
  EXPECT_EQ(z.ctx->imdbufpool_jev_ctx, nullptr);
  EXPECT_EQ(bal.diff(), "");
}

// With zero copy the single chunk of the pool is registered once, every
// buffer carries the chunk's key, and the registration is given back when
// the chunk goes, also while the context closes.
TEST_F(ImdBuf, ZeroCopyBuffersCarryTheChunkKey) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    ft().reset();
    rec().reset();
    jevt::Client cl;
    jevt::Init in(&cl, 1);  // a transport with zero copy
    uint8_t part[32] = {7};
    in.a.flags_jev_initargs = jevfacilRDMA | jevfacilZCOPY;
    in.a.maximdmno_jev_initargs = 4;
    in.a.imdcb_jev_initargs = [](jev_aop *) { return 1; };
    if (shared) {
      in.a.regflags_jev_initargs = REG_COPY_SHPD;
      in.a.shared_regctx_jev_initargs = reinterpret_cast<jev_shared_regdesc *>(part);
    }
    jev_ctx *ctx = in.init();
    ASSERT_NE(ctx, nullptr);
    rest::patch(ctx);
    static char buf[8];
    jev_rqs rs{0, 0};
    jev_key *k = jev_register(ctx, &rs, buf, sizeof(buf), 0, nullptr);  // runs the second stage
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(jev_unregister(ctx, k, 0, 0), 0u);
    ASSERT_EQ(ft().count("reg"), 2u);  // the chunk, then the client's range
    ASSERT_EQ(ft().regs.size(), 1u);
    horvu_mpool *pool = ctx->imdbufpool_jev_ctx;
    ASSERT_EQ(rec().posts.size(), 4u);
    jev_key *chunk = nullptr;
    for (jev_qbuf *b : on_list(&ctx->imdq_jev_ctx, true)) {
      EXPECT_EQ(b->flags_jev_qbuf, JEV_QBUF_POSTED | JEV_QBUF_POOLBUF | JEV_QBUF_KEYED);
      jev_key *key = b->lvec_jev_qbuf[0].key_jev_vec;
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(uint64_t(uintptr_t(key)),
                pool->ops->key_of(pool, reinterpret_cast<void *>(b->lvec_jev_qbuf[0].addr_jev_vec)));
      if (chunk == nullptr) chunk = key;
      EXPECT_EQ(key, chunk);
      EXPECT_EQ(b->tvec_jev_qbuf[0].key_trelk_vec, static_cast<const void *>(key->tkey_jev_key));
    }
    for (const rest::Post &p : rec().posts) EXPECT_EQ(p.flags, 0x100u);
    uint32_t tf;
    memcpy(&tf, chunk->tkey_jev_key + 8, 4);
    EXPECT_EQ(tf, shared ? 0u : 4u);  // access 5 with a shared context, else 1
    ft().calls.clear();
    EXPECT_EQ(jevt::fini(ctx), 0u);
    EXPECT_EQ(ft().count("dereg"), 1u);
    EXPECT_TRUE(ft().regs.empty());
    EXPECT_EQ(cl.live_blocks(), 0u);
  }
}

TEST_F(ImdBuf, ChunkReleaseWithoutKeyDoesNothing) {
  Lazy z;
  jev_rqs rs{0, 0};
  ASSERT_EQ(z.stage(&rs), 0u);
  ft().calls.clear();
  jev_buf_chunk_dealloc_cb(z.ctx, 0x1000, 4096, 0);
  EXPECT_TRUE(ft().calls.empty());
  // A chunk whose registration fails is refused to the pool.
  ft().reg_status = TRELK_ERROR;
  uint64_t key = 0xdead;
  EXPECT_EQ(jev_buf_chunk_alloc_cb(z.ctx, 0x1000, 4096, &key), 0xffffffffu);
  EXPECT_EQ(key, 0xdeadu);
  ft().reg_status = TRELK_DONE;
  EXPECT_EQ(jev_buf_chunk_alloc_cb(z.ctx, 0x1000, 4096, &key), 0u);
  jev_key *k = reinterpret_cast<jev_key *>(key);
  EXPECT_EQ(k->addr_jev_key, 0x1000u);
  EXPECT_EQ(k->rlen_jev_key, 4096u);
  jev_buf_chunk_dealloc_cb(z.ctx, 0x1000, 4096, key);
  EXPECT_TRUE(ft().regs.empty());
}

// A post of an immediate-message buffer that the transport answers "in
// progress" holds the buffer: the second stage succeeds with every buffer
// on the context's list of posted buffers, as the receive post of a local
// queue counts it.
TEST_F(ImdBuf, PostInProgressHoldsTheBuffer) {
  Lazy z(jevfacilRDMA, 4);
  ASSERT_NE(z.ctx, nullptr);
  rec().post_status = TRELK_INPROGRESS;
  jev_rqs rs{0, 0};
  EXPECT_EQ(z.stage(&rs), 0u) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
  EXPECT_EQ(z.ctx->state_jev_ctx, (uint32_t)FINITjevstate);
  size_t n = 0;
  for (jev_list *l = z.ctx->rbuf_jev_ctx.wrplknxt; l != &z.ctx->rbuf_jev_ctx; l = l->wrplknxt) {
    EXPECT_TRUE(jev_qbuf_of_lnk(l)->flags_jev_qbuf & JEV_QBUF_POSTED);
    ++n;
  }
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(rec().post_calls, 4u);
}

}  // namespace
