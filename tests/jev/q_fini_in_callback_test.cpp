// Finishing a context from inside one of its client callbacks: refused with
// {JEV_FAIL, JEV_ERR_CTXDOWN}, nothing torn down, the queue keeps working
// and the context is finished normally afterwards.
#include <string>
#include <vector>

#include "q_lq_fixture.h"

namespace {

using qlq::drm_again;
using qlq::LqTest;
using qlq::rd_plain;
using qlq::tp;

struct FiniInCb {
  jev_ctx *ctx = nullptr;
  int calls = 0;
  uint32_t result = 99;
  jev_rqs rs{9, 9};
  uint32_t state = 0;
  void fini() {
    ++calls;
    rs = {9, 9};
    result = jev_ctx_ops(ctx)->fini_jev_ops(ctx, &rs, 0);
    state = ctx->state_jev_ctx;  // the context must still be there to read
  }
};
FiniInCb f;

int rd_fini(jev_aop *) {
  f.fini();
  return 1;
}
int drm_fini(jev_aop *, jev_vec *, uint32_t, uint32_t *again, uint64_t) {
  f.fini();
  *again = 1;
  return 1;
}
int qcb_fini(uint64_t, jev_que *, uint32_t, jev_rqs *) {
  f.fini();
  return 0;
}
uint32_t accept_fini(jev_ctx *, jev_que *, uint64_t, uint32_t, jev_accept_info *, uint64_t) {
  f.fini();
  return 1;
}

class FiniInCallback : public LqTest {
 protected:
  void SetUp() override {
    LqTest::SetUp();
    f = FiniInCb();
    f.ctx = ctx_;
  }
  void expect_refused(const char *what) {
    EXPECT_EQ(1, f.calls) << what;
    EXPECT_EQ(1u, f.result) << what;
    EXPECT_EQ(JEV_FAIL, f.rs.ret_jev_rqs) << what;
    EXPECT_EQ(JEV_ERR_CTXDOWN, f.rs.err_jev_rqs) << what;
    EXPECT_EQ(FINITjevstate, f.state) << what;
    EXPECT_EQ(0u, ctx_->flags_jev_ctx & JEV_CTXF_INCB) << what;  // cleared once the callback returned
    f.calls = 0;
  }
};

TEST_F(FiniInCallback, RefusedFromEveryQueueCallback) {
  // Read callback: the queue is intact and its buffer posted again.
  jev_que *q = create(rd_fini, 2, 64);
  ASSERT_NE(nullptr, q);
  arrive(q, *last_post(q), 6, "x");
  pass();
  expect_refused("read");
  EXPECT_EQ(2u, jev_que_lq(q)->queued_jev_lque);
  EXPECT_EQ(q, JEV_CONTAINER(ctx_->lque_jev_ctx.wrplkprv, jev_que, link_jev_que));

  // DRM callback: the client's buffer goes back to the transport.
  jev_que *d = create_drm(drm_fini, 1);
  ASSERT_NE(nullptr, d);
  std::vector<uint8_t> buf(256);
  jev_vec v = {reinterpret_cast<uint64_t>(buf.data()), 256, nullptr};
  ASSERT_EQ(0u, jev_ctx_ops(ctx_)->qrcvbuf_jev_ops(ctx_, 0, d, &v, 1, 0, 5));
  arrive(d, *last_post(d), 6, "y");
  pass();
  expect_refused("drm");
  EXPECT_EQ(1u, jev_que_lq(d)->queued_jev_lque);

  // Queue callback at creation and at deletion.
  jev_que *c = create(rd_plain, 1, 64, qcb_fini);
  ASSERT_NE(nullptr, c);
  expect_refused("create");
  EXPECT_EQ(0u, del(c));
  expect_refused("delete");

  // Accept callback.
  jev_evspec spec = {1, jevevCONNECT, accept_fini};
  trelkext ev;
  jevt::make_ext(&ev, jevextEVSPEC);
  jevt::put<void *>(&ev, 0, &spec);
  jev_que *a = create(rd_plain, 1, 64, nullptr, 0, &ev);
  ASSERT_NE(nullptr, a);
  uint16_t len = 4;
  char data[4] = "abc";
  EXPECT_EQ(TRELK_ACCEPT, jev_con_accept_cb(0, 0, 0, &jev_que_lq(a)->icookie_jev_lque, data, &len, 0, 0, 0, nullptr));
  expect_refused("accept");

  // A callback that runs inside another one (a read callback driving
  // progress) leaves the outer one marked when it returns.
  {
    jev_cb_scope outer(ctx_, nullptr);
    { jev_cb_scope inner(ctx_, jev_que_lq(q)); }
    EXPECT_NE(0u, ctx_->flags_jev_ctx & JEV_CTXF_INCB);
    EXPECT_EQ(0u, jev_que_lq(q)->flags_jev_lque & jevlqINCB);
  }

  // Outside any callback the context is finished as usual (no leak of the
  // queues: the sanitizer build checks).
  jev_rqs rs = {9, 9};
  EXPECT_EQ(0u, jev_ctx_ops(ctx_)->fini_jev_ops(ctx_, &rs, 0));
  ctx_ = nullptr;
}

int imd_fini(jev_aop *) {
  f.fini();
  return 1;
}

TEST_F(FiniInCallback, RefusedFromTheImmediateMessageCallback) {
  jevt::Client *c = new jevt::Client();  // lives until the context is finished
  clients_.push_back(c);
  jevt::Init *in = new jevt::Init(c);
  inits_.push_back(in);
  in->a.flags_jev_initargs |= jevinitFORCE | jevfacilRDMA;  // immediate buffers come with RDMA
  in->a.maximdmno_jev_initargs = 1;
  in->a.imdcb_jev_initargs = imd_fini;
  size_t before = tp().posts.size();
  jev_ctx *x = in->init();
  ASSERT_NE(nullptr, x);
  x->lsyms_jev_ctx[JEV_LSYM_ITER_NCQ] = reinterpret_cast<void *>(&qlq::iter_ncq);
  extra_.push_back(x);
  ASSERT_EQ(before + 1, tp().posts.size());
  f.ctx = x;
  qlq::arrive_imd(x, tp().posts.back(), 6, "imsg");
  uint8_t stop = 0;
  EXPECT_EQ(1u, jev_process_rcq(x, x->imdcq_jev_ctx, &stop));
  EXPECT_EQ(1, f.calls);
  EXPECT_EQ(1u, f.result);
  EXPECT_EQ(JEV_ERR_CTXDOWN, f.rs.err_jev_rqs);
  EXPECT_EQ(FINITjevstate, f.state);
  EXPECT_EQ(before + 2, tp().posts.size());  // the buffer went back to the transport
  EXPECT_EQ(0u, x->flags_jev_ctx & JEV_CTXF_INCB);
}

}  // namespace
