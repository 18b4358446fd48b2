// Local queue deletion (draining, delete modes, the queue callback, refusals
// from inside the queue's own callbacks), the accept path, and the
// immediate-message callback.
#include <string>
#include <vector>

#include "q_lq_fixture.h"

namespace {

using qlq::LqTest;
using qlq::Post;
using qlq::tp;

struct G {
  int calls = 0;
  uint32_t deleting = 0;
  jev_que *victim = nullptr;
  jev_ctx *ctx = nullptr;
  uint64_t del_result = 99;
  jev_rqs del_rs{0, 0};
  std::vector<uint32_t> qcb_events;
  jev_accept_info info{};
  uint32_t verdict = 1;
  uint64_t cookie = 0;
};
G g;

int rd_count(jev_aop *aop) {
  ++g.calls;
  g.deleting |= jev_que_lq(aop->q_jev_aop)->flags_jev_lque & jevlqDELETING;
  return 1;
}
// Tries to delete its own queue from inside the callback.
int rd_delete_self(jev_aop *aop) {
  ++g.calls;
  g.del_result = jev_ctx_ops(g.ctx)->delete_jev_ops(aop->q_jev_aop, &g.del_rs, 0, nullptr);
  return 1;
}
int drm_delete_self(jev_aop *aop, jev_vec *, uint32_t, uint32_t *, uint64_t) { return rd_delete_self(aop); }
int qcb_rec(uint64_t, jev_que *q, uint32_t ev, jev_rqs *rs) {
  g.qcb_events.push_back(ev);
  if (ev == JEV_QCB_CREATE) {
    g.del_result = jev_ctx_ops(g.ctx)->delete_jev_ops(q, &g.del_rs, 0, nullptr);
    return 0;
  }
  rs->ret_jev_rqs = 1;
  rs->err_jev_rqs = 4;
  return 1;
}

class Delete : public LqTest {
 protected:
  void SetUp() override {
    LqTest::SetUp();
    g = G();
    g.ctx = ctx_;
  }
};

TEST_F(Delete, DrainsPendingCompletionsOfItsQueueOnly) {
  jev_que *warm = create(rd_count, 4, 64);
  ASSERT_NE(nullptr, warm);
  ASSERT_EQ(0u, del(warm));
  jev_que *b = create(rd_count, 2, 64);
  ASSERT_NE(nullptr, b);
  stub::HorvuBalance bal;
  size_t live = client_.live_blocks();
  jev_que *a = create(rd_count, 4, 64);
  ASSERT_NE(nullptr, a);
  size_t n = tp().posts.size();
  for (size_t i = 0; i < 3; i++) arrive(a, tp().posts[n - 1 - i], 6, "m");
  arrive(b, *last_post(b), 6, "other");
  size_t posts = tp().posts.size();
  EXPECT_EQ(0u, del(a));
  EXPECT_EQ(0u, rs_.ret_jev_rqs);
  EXPECT_EQ(0u, rs_.err_jev_rqs);
  EXPECT_EQ(3, g.calls);
  EXPECT_EQ(jevlqDELETING, g.deleting);
  EXPECT_EQ(posts, tp().posts.size());  // nothing posted again
  EXPECT_EQ(1u, pending());             // the other queue's completion stays
  EXPECT_EQ(&b->link_jev_que, ctx_->lque_jev_ctx.wrplknxt);
  EXPECT_EQ(&b->link_jev_que, ctx_->lque_jev_ctx.wrplkprv);
  EXPECT_EQ(live, client_.live_blocks());
  EXPECT_EQ("", bal.diff());
  g.calls = 0;
  pass();
  EXPECT_EQ(1, g.calls);
  EXPECT_EQ(0u, del(b));
}

TEST_F(Delete, PostsFlushedByThePortDeletion) {
  tp().flush_ctx = ctx_;
  // Deletion: the flushed posts come back through the second drain as
  // failed receives, and every buffer is released.
  jev_que *q = create(rd_count, 4, 64);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(0u, del(q));
  EXPECT_EQ(4u, tp().flushed);
  EXPECT_EQ(4, g.calls);
  EXPECT_EQ(0u, pending());

  // A creation undone after some buffers were posted: the flushed posts
  // are taken out of the receive queue; nothing names them later.
  tp().flushed = 0;
  g.calls = 0;
  tp().post_fail_at = tp().post_count + 3;
  EXPECT_EQ(nullptr, create(rd_count, 4, 64));
  EXPECT_EQ(2u, tp().flushed);
  EXPECT_EQ(0u, pending());
  EXPECT_EQ(0, g.calls);
  tp().flush_ctx = nullptr;
}

TEST_F(Delete, DeleteModes) {
  struct Case {
    std::vector<uint8_t> modes;
    bool record;
    uint8_t mode;
  } cases[] = {{{2}, true, 2}, {{7}, false, 0}, {{1, 7}, true, 0}, {{1}, true, 1}, {{}, false, 0}};
  for (auto &c : cases) {
    jev_que *q = create(rd_count, 1, 64);
    ASSERT_NE(nullptr, q);
    std::vector<trelkext> chain(c.modes.size() + 1);
    jevt::make_ext(&chain[0], jevextTOS);  // not a mode record: skipped
    for (size_t i = 0; i < c.modes.size(); i++) {
      jevt::make_ext(&chain[i + 1], jevextMODE);
      chain[i + 1].data_trelkext[0x20] = c.modes[i];
      chain[i].next_trelkext = &chain[i + 1];
    }
    EXPECT_EQ(0u, del(q, chain.data()));
    ASSERT_FALSE(tp().pdel_chains.empty());
    const auto &got = tp().pdel_chains.back();
    if (!c.record) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(1u, got[0].version_trelkext);
    EXPECT_EQ(reservedTRELKEXTTYPE, got[0].type_trelkext);
    EXPECT_EQ(6u, got[0].rev1_trelkext);
    EXPECT_EQ(2u, got[0].rev2_trelkext);
    EXPECT_EQ(c.mode, got[0].data_trelkext[0x22]);
  }
}

TEST_F(Delete, QueueCallbackAndRefusals) {
  // The queue callback answers the deletion with {1, 4}: kept in the
  // status, the queue goes all the same.
  jev_que *q = create(rd_count, 2, 64, qcb_rec);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(1u, g.del_result);  // refused inside the creation callback
  EXPECT_EQ(JEV_ERR_INVAL, g.del_rs.err_jev_rqs);
  EXPECT_EQ(0u, rs_.ret_jev_rqs);
  EXPECT_EQ(0u, del(q));
  EXPECT_EQ((std::vector<uint32_t>{JEV_QCB_CREATE, JEV_QCB_DELETE}), g.qcb_events);
  EXPECT_EQ(1u, rs_.ret_jev_rqs);
  EXPECT_EQ(4u, rs_.err_jev_rqs);
  EXPECT_TRUE(jev_list_empty(&ctx_->lque_jev_ctx));

  // Handles that are no local queue.
  uint64_t junk[32] = {};
  EXPECT_EQ(1u, del(reinterpret_cast<jev_que *>(junk)));
  EXPECT_EQ(JEV_FAIL, rs_.ret_jev_rqs);
  EXPECT_EQ(JEV_ERR_INVAL, rs_.err_jev_rqs);
  EXPECT_EQ(1u, del(nullptr));
}

TEST_F(Delete, NotFromInsideItsOwnCallbacks) {
  jev_que *q = create(rd_delete_self, 2, 64);
  ASSERT_NE(nullptr, q);
  arrive(q, *last_post(q), 6, "x");
  pass();
  EXPECT_EQ(1, g.calls);
  EXPECT_EQ(1u, g.del_result);
  EXPECT_EQ(JEV_ERR_INVAL, g.del_rs.err_jev_rqs);
  EXPECT_EQ(2u, jev_que_lq(q)->queued_jev_lque);  // intact and posted again

  // While it drains, a deletion from the callback is refused too.
  arrive(q, *last_post(q), 6, "y");
  g.del_result = 99;
  EXPECT_EQ(0u, del(q));
  EXPECT_EQ(2, g.calls);
  EXPECT_EQ(1u, g.del_result);

  jev_que *d = create_drm(drm_delete_self, 1);
  ASSERT_NE(nullptr, d);
  std::vector<uint8_t> buf(256);
  jev_vec v = {reinterpret_cast<uint64_t>(buf.data()), 256, nullptr};
  ASSERT_EQ(0u, jev_ctx_ops(ctx_)->qrcvbuf_jev_ops(ctx_, 0, d, &v, 1, 0, 5));
  arrive(d, *last_post(d), 6, "z");
  g.del_result = 99;
  pass();
  EXPECT_EQ(1u, g.del_result);
  EXPECT_EQ(0u, del(d));
}

int g_attr_calls = 0;
uint32_t attr_set_count(trelk_err *, lrqs *r, void *, uint64_t, uint64_t, uint64_t, uint32_t, uint64_t) {
  ++g_attr_calls;
  r->status = TRELK_DONE;
  r->err = 0;
  return TRELK_DONE;
}
uint32_t attr_get_count(trelk_err *, lrqs *r, void *, uint64_t, uint64_t, uint64_t, uint64_t) {
  ++g_attr_calls;
  r->status = TRELK_DONE;
  r->err = 0;
  return TRELK_DONE;
}
int drm_keep(jev_aop *, jev_vec *, uint32_t, uint32_t *, uint64_t) { return 1; }

// Every operation that takes a queue handle, given h on context x: true
// when each one refused it and nothing reached the transport.
void expect_all_refuse(jev_ctx *x, jev_que *h, const char *what) {
  SCOPED_TRACE(what);
  jev_ops *ops = jev_ctx_ops(x);
  std::vector<uint8_t> name(jev_sz(x, 0), 0);
  EXPECT_EQ(nullptr, ops->getname_jev_ops(h, name.data()));
  EXPECT_EQ(nullptr, ops->getnamestr_jev_ops(h));
  jev_rqs rs{9, 9};
  EXPECT_EQ(1u, ops->delete_jev_ops(h, &rs, 0, nullptr));
  EXPECT_EQ(JEV_FAIL, rs.ret_jev_rqs);
  EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs);
  std::vector<uint8_t> buf(256);
  jev_vec v = {reinterpret_cast<uint64_t>(buf.data()), 256, nullptr};
  size_t posts = tp().posts.size();
  EXPECT_EQ(1u, ops->qrcvbuf_jev_ops(x, 0, h, &v, 1, 0, 5));
  EXPECT_EQ(posts, tp().posts.size());
  trelkext qe;
  jevt::make_ext(&qe, jevextQUEUE);
  jevt::put<void *>(&qe, 0, h);
  g_attr_calls = 0;
  EXPECT_EQ(1u, ops->ops2_jev_ops->set_port_attr_jev_ops2(x, &rs, 1, 2, 3, 0, &qe));
  EXPECT_EQ(1u, ops->ops2_jev_ops->get_port_attr_jev_ops2(x, &rs, 1, 2, 3, &qe));
  EXPECT_EQ(0, g_attr_calls);
  jev_aop aop{};
  EXPECT_EQ(JEV_FAIL, ops->op_jev_ops(h, &aop));
  EXPECT_EQ(1u, ops->close_jev_ops(h, &rs, 0, nullptr));
}

TEST_F(Delete, HandleOfADeletedQueueIsRefusedEverywhere) {
  // The freed records keep their old contents: only the handle's death can
  // make the operations refuse it.
  client_.keep_freed = true;
  ctx_->lsyms_jev_ctx[JEV_LSYM_SET_PORT_ATTR] = reinterpret_cast<void *>(&attr_set_count);
  ctx_->lsyms_jev_ctx[JEV_LSYM_GET_PORT_ATTR] = reinterpret_cast<void *>(&attr_get_count);
  jev_que *q = create(rd_count, 2, 64);
  ASSERT_NE(nullptr, q);
  jev_que *d = create_drm(drm_keep, 2);
  ASSERT_NE(nullptr, d);
  // While they live, the same calls reach them.
  trelkext qe;
  jevt::make_ext(&qe, jevextQUEUE);
  jevt::put<void *>(&qe, 0, d);
  g_attr_calls = 0;
  jev_rqs rs{9, 9};
  EXPECT_EQ(0u, jev_ctx_ops(ctx_)->ops2_jev_ops->get_port_attr_jev_ops2(ctx_, &rs, 1, 2, 3, &qe));
  EXPECT_EQ(1, g_attr_calls);
  EXPECT_STREQ("q", jev_ctx_ops(ctx_)->getnamestr_jev_ops(q));

  ASSERT_EQ(0u, del(q));
  ASSERT_EQ(0u, del(d));
  expect_all_refuse(ctx_, q, "deleted queue");
  expect_all_refuse(ctx_, d, "deleted DRM queue");

  // A queue created afterwards is served as before.
  jev_que *n = create(rd_count, 2, 64, nullptr, 0, nullptr, "new");
  ASSERT_NE(nullptr, n);
  EXPECT_STREQ("new", jev_ctx_ops(ctx_)->getnamestr_jev_ops(n));
  EXPECT_EQ(0u, del(n));
}

TEST_F(Delete, HandleOfAQueueOfAFinishedContextIsRefused) {
  auto *c = new jevt::Client();
  clients_.push_back(c);
  c->keep_freed = true;
  jevt::Init *in;
  jev_ctx *x = open_ctx(c, &in);
  ASSERT_NE(nullptr, x);
  std::vector<uint8_t> name(jev_sz(x, 0), 0);
  jev_rqs rs{9, 9};
  jev_que *q = jev_ctx_ops(x)->create_jev_ops(x, &rs, name.data(), "gone", 64, 2, rd_count, 0, 0, nullptr, 0, nullptr);
  ASSERT_NE(nullptr, q);
  jev_ops *ops = jev_ctx_ops(x);  // the table lives in the context: taken before it goes
  jev_getnamestr_fn getnamestr = ops->getnamestr_jev_ops;
  jev_getname_fn getname = ops->getname_jev_ops;
  jev_delete_fn del_fn = ops->delete_jev_ops;
  ASSERT_EQ(0u, jevt::fini(x));
  EXPECT_EQ(nullptr, getnamestr(q));
  EXPECT_EQ(nullptr, getname(q, name.data()));
  EXPECT_EQ(1u, del_fn(q, &rs, 0, nullptr));
}

uint32_t accept_cb(jev_ctx *ctx, jev_que *q, uint64_t cookie, uint32_t event, jev_accept_info *info, uint64_t zero) {
  ++g.calls;
  g.info = *info;
  g.cookie = cookie;
  EXPECT_EQ(g.ctx, ctx);
  EXPECT_EQ(jevevCONNECT, event);
  EXPECT_EQ(0u, zero);
  g.del_result = jev_ctx_ops(ctx)->delete_jev_ops(q, &g.del_rs, 0, nullptr);
  return g.verdict;
}

TEST_F(Delete, AcceptVerdicts) {
  jev_evspec spec = {1, jevevCONNECT, accept_cb};
  trelkext ev;
  jevt::make_ext(&ev, jevextEVSPEC);
  jevt::put<void *>(&ev, 0, &spec);
  jev_que *q = create(rd_count, 1, 64, nullptr, 0, &ev);
  ASSERT_NE(nullptr, q);
  jev_lque *lq = jev_que_lq(q);
  uint16_t len = 300;
  char data[300] = "hello";

  // The context's own port: accepted, nobody asked.
  EXPECT_EQ(TRELK_ACCEPT, jev_con_accept_cb(0, 0, 0, &ctx_->icookie_jev_ctx, data, &len, 0, 0, 0, nullptr));
  EXPECT_EQ(0, g.calls);

  // Verdicts: 1 and 2 are passed on, anything else refuses.
  struct {
    uint32_t verdict, answer;
  } vs[] = {{1, TRELK_ACCEPT}, {2, TRELK_REFUSE}, {0, TRELK_REFUSE}, {7, TRELK_REFUSE}};
  for (auto &v : vs) {
    g.verdict = v.verdict;
    EXPECT_EQ(v.answer, jev_con_accept_cb(0, 0, 0, &lq->icookie_jev_lque, data, &len, 0, 0, 0, nullptr)) << v.verdict;
  }
  EXPECT_EQ(4, g.calls);
  EXPECT_EQ(300u, g.info.len_jev_accept_info);
  EXPECT_EQ(data, g.info.data_jev_accept_info);
  EXPECT_EQ(0u, g.info.seckind_jev_accept_info);
  EXPECT_EQ(nullptr, g.info.secdata_jev_accept_info);
  EXPECT_EQ(0xc00c1eu, g.cookie);
  EXPECT_EQ(1u, g.del_result);  // not deleted from inside the callback

  // A security record of kind 1 is passed on; another kind refuses without
  // asking the client.
  struct {
    uint16_t word, pad;
    uint32_t kind;
    void *data;
  } sec = {0x12, 0, 1, &len};
  trelkext se;
  jevt::make_ext(&se, 11);
  jevt::put<void *>(&se, 0, &sec);
  g.verdict = 1;
  EXPECT_EQ(TRELK_ACCEPT, jev_con_accept_cb(0, 0, 0, &lq->icookie_jev_lque, data, &len, 0, 0, 0, &se));
  EXPECT_EQ(1u, g.info.seckind_jev_accept_info);
  EXPECT_EQ(0x12u, g.info.secword_jev_accept_info);
  EXPECT_EQ(&len, g.info.secdata_jev_accept_info);
  sec.kind = 5;
  int calls = g.calls;
  EXPECT_EQ(TRELK_REFUSE, jev_con_accept_cb(0, 0, 0, &lq->icookie_jev_lque, data, &len, 0, 0, 0, &se));
  EXPECT_EQ(calls, g.calls);
  EXPECT_EQ(0u, del(q));

  // Events without connect: accepted, the callback is not called.
  spec.events_jev_evspec = 0x2;
  jev_que *q2 = create(rd_count, 1, 64, nullptr, 0, &ev);
  ASSERT_NE(nullptr, q2);
  EXPECT_EQ(TRELK_ACCEPT, jev_con_accept_cb(0, 0, 0, &jev_que_lq(q2)->icookie_jev_lque, data, &len, 0, 0, 0, nullptr));
  EXPECT_EQ(calls, g.calls);
  EXPECT_EQ(0u, del(q2));
}

int g_imd = 0;
int imd_cb(jev_aop *aop) {
  ++g_imd;
  EXPECT_EQ(5u, aop->ivec_jev_aop[0].len_jev_vec);
  return 1;
}

TEST_F(Delete, ImmediateMessageCallback) {
  g_imd = 0;
  jevt::Client *c = new jevt::Client();  // lives until the context is finished
  clients_.push_back(c);
  jevt::Init *in = new jevt::Init(c);
  inits_.push_back(in);
  in->a.flags_jev_initargs |= jevinitFORCE | jevfacilRDMA;  // immediate buffers come with RDMA
  in->a.maximdmno_jev_initargs = 2;
  in->a.imdcb_jev_initargs = imd_cb;
  size_t before = tp().posts.size();
  jev_ctx *x = in->init();
  ASSERT_NE(nullptr, x);
  x->lsyms_jev_ctx[JEV_LSYM_ITER_NCQ] = reinterpret_cast<void *>(&qlq::iter_ncq);
  extra_.push_back(x);
  ASSERT_EQ(before + 2, tp().posts.size());  // the two immediate buffers
  EXPECT_EQ(x->lpt_jev_ctx, tp().posts.back().port);
  arrive_imd(x, tp().posts.back(), 6, "imsg!");
  uint8_t stop = 0;
  EXPECT_EQ(1u, jev_process_rcq(x, x->imdcq_jev_ctx, &stop));
  EXPECT_EQ(1, g_imd);
  EXPECT_EQ(before + 3, tp().posts.size());  // posted again

  // The teardown's drain of the immediate queue delivers as well.
  arrive_imd(x, tp().posts.back(), 6, "imsg!");
  jev_drain_rcq_cmpl(x, x->imdcq_jev_ctx, nullptr);
  EXPECT_EQ(2, g_imd);
  EXPECT_TRUE(tp().ncq[x->imdcq_jev_ctx].empty());
}

}  // namespace
