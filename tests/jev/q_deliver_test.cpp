// Receive completion delivery: library buffers (read callback), client
// buffers (DRM callback), hold and repost, failed receives, and hostile
// messages that must never reach a callback.
#include <string>
#include <vector>

#include "q_lq_fixture.h"

namespace {

using qlq::drm_again;
using qlq::LqTest;
using qlq::rd_plain;
using qlq::Post;
using qlq::tp;

struct Seen {
  jev_aop aop;
  std::vector<std::pair<uint64_t, uint64_t>> vec;  // address, length
  std::string text;
  std::vector<jev_vec> posted;
  uint64_t bufcookie = 0;
};
std::vector<Seen> g_seen;
int g_answer = 1;
uint32_t g_repost = 0;

void record(jev_aop *aop) {
  Seen s;
  s.aop = *aop;
  for (uint32_t i = 0; i < aop->icnt_regcnt_jev_aop; i++) {
    s.vec.emplace_back(aop->ivec_jev_aop[i].addr_jev_vec, aop->ivec_jev_aop[i].len_jev_vec);
    s.text.append(reinterpret_cast<const char *>(aop->ivec_jev_aop[i].addr_jev_vec), aop->ivec_jev_aop[i].len_jev_vec);
  }
  g_seen.push_back(s);
}
int rd(jev_aop *aop) {
  record(aop);
  return g_answer;
}
int drm(jev_aop *aop, jev_vec *posted, uint32_t n, uint32_t *repost, uint64_t bufcookie) {
  record(aop);
  g_seen.back().posted.assign(posted, posted + n);
  g_seen.back().bufcookie = bufcookie;
  *repost = g_repost;
  return g_answer;
}

class Deliver : public LqTest {
 protected:
  void SetUp() override {
    LqTest::SetUp();
    g_seen.clear();
    g_answer = 1;
    g_repost = 0;
  }
};

TEST_F(Deliver, LibraryBuffersReadCallbackAndRepost) {
  jev_que *q = create(rd, 4, 256);
  ASSERT_NE(nullptr, q);
  jev_lque *lq = jev_que_lq(q);
  Post p = *last_post(q);
  uint64_t buf = p.vec[0].addr_trelk_vec;
  uint64_t rcvd0 = *ctx_->rcvdp_jev_ctx;
  arrive(q, p, jevaopMsgSnd, "hello");
  EXPECT_EQ(1u, pass());
  ASSERT_EQ(1u, g_seen.size());
  const Seen &s = g_seen[0];
  EXPECT_EQ("hello", s.text);
  ASSERT_EQ(1u, s.vec.size());
  EXPECT_EQ(buf + 48, s.vec[0].first);  // the header is dropped
  EXPECT_EQ(jevaopMsgRcv, s.aop.op_jev_aop);
  EXPECT_EQ(0u, s.aop.rqs_jev_aop.ret_jev_rqs);
  EXPECT_EQ(0xc00c1eu, s.aop.cookie_jev_aop);
  EXPECT_EQ(q, s.aop.q_jev_aop);
  EXPECT_EQ(ctx_, s.aop.ctx_jev_aop);
  EXPECT_EQ(1u, ctx_->cbfired_jev_ctx);
  EXPECT_EQ(rcvd0 + 53, *ctx_->rcvdp_jev_ctx);
  EXPECT_EQ(53u, lq->totrcvd_jev_lque);
  // Posted again with a new incarnation; still four with the transport.
  const Post *p2 = last_post(q);
  EXPECT_EQ(buf, p2->vec[0].addr_trelk_vec);
  EXPECT_EQ((p.cookie >> 32), (p2->cookie >> 32));
  EXPECT_EQ(static_cast<uint32_t>(p.cookie) - 3, static_cast<uint32_t>(p2->cookie));
  EXPECT_EQ(4u, lq->queued_jev_lque);

  // A header-only message and the message part of an RDMA write.
  p = *last_post(q);
  arrive(q, p, jevaopRdmaWriteMsg, "");
  pass();
  ASSERT_EQ(2u, g_seen.size());
  ASSERT_EQ(1u, g_seen[1].vec.size());
  EXPECT_EQ(0u, g_seen[1].vec[0].second);
  EXPECT_EQ(jevaopRdmaWriteMsg, g_seen[1].aop.op_jev_aop);
  EXPECT_EQ(0u, del(q));
}

TEST_F(Deliver, HoldStopsTheWalkAndFailedReceives) {
  jev_que *q = create(rd, 4, 256);
  ASSERT_NE(nullptr, q);
  jev_lque *lq = jev_que_lq(q);
  uint64_t rcvd0 = *ctx_->rcvdp_jev_ctx;
  size_t posts = tp().posts.size();
  Post a = tp().posts[posts - 1], b = tp().posts[posts - 2];
  arrive(q, a, jevaopMsgSnd, "kept");
  arrive(q, b, jevaopMsgSnd, "next");
  g_answer = 0;  // the client holds the buffer
  EXPECT_EQ(1u, pass());
  EXPECT_EQ(1u, g_seen.size());
  EXPECT_EQ(1u, pending());  // the walk stopped after the held one
  EXPECT_EQ(rcvd0, *ctx_->rcvdp_jev_ctx);
  EXPECT_EQ(3u, lq->queued_jev_lque);
  EXPECT_EQ(posts, tp().posts.size());  // not posted again
  jev_qbuf *held = jev_qbuf_of_lnk(lq->qbufs_jev_lque.wrplkprv);
  EXPECT_EQ(a.cookie, held->cookie_jev_qbuf);
  EXPECT_NE(0u, held->flags_jev_qbuf & JEV_QBUF_POSTED);

  g_answer = 1;
  EXPECT_EQ(1u, pass());
  EXPECT_EQ("next", g_seen[1].text);

  // A failed receive reaches the client with its status and no payload;
  // status 3 with error 3 writes no trace line.
  Post c = *last_post(q);
  arrive(q, c, jevaopMsgSnd, "x", 3, 3);
  pass();
  ASSERT_EQ(3u, g_seen.size());
  EXPECT_EQ(1u, g_seen[2].aop.rqs_jev_aop.ret_jev_rqs);
  EXPECT_EQ(3u, g_seen[2].aop.rqs_jev_aop.err_jev_rqs);
  EXPECT_TRUE(g_seen[2].vec.empty());
  EXPECT_EQ(0u, del(q));  // the held buffer goes with the queue
}

TEST_F(Deliver, HostileMessagesAreDropped) {
  jev_que *q = create(rd, 4, 256);
  ASSERT_NE(nullptr, q);
  jev_lque *lq = jev_que_lq(q);
  unsetenv("JEV_LIB_CROSSTALK");
  struct Case {
    const char *what;
    uint8_t op;
    int64_t bytes;
    uint32_t magic, estr;
    const char *line;  // the trace line that tells of the drop
  } cases[] = {
      {"empty", 6, 0, JEV_HDR_MAGIC, JEV_BYTE_ORDER_WORD,
       "jev_receive: message of 0 bytes shorter than its header, dropped"},
      {"10 bytes", 6, 10, JEV_HDR_MAGIC, JEV_BYTE_ORDER_WORD, "message of 10 bytes shorter than its header"},
      {"47 bytes", 6, 47, JEV_HDR_MAGIC, JEV_BYTE_ORDER_WORD, "message of 47 bytes shorter than its header"},
      {"bad magic", 6, -1, 0xdeadbeef, JEV_BYTE_ORDER_WORD, "JEV_VALIDATE_HDR: INVALID MAGIC, 3735928559"},
      {"other library without crosstalk", 6, -1, JEV_HDR_XMAGIC, JEV_BYTE_ORDER_WORD,
       "JEV_VALIDATE_HDR: LIBRARY CROSSTALK DISABLED"},
      {"other byte order", 6, -1, 0xccdbbdcc, 0x04030201, "header of the other byte order (0x4030201), dropped"},
      {"operation 9", 9, -1, JEV_HDR_MAGIC, JEV_BYTE_ORDER_WORD, "unknown operation type 9 in header, dropped"},
      {"operation 255", 255, -1, JEV_HDR_MAGIC, JEV_BYTE_ORDER_WORD, "unknown operation type 255 in header"},
  };
  uint64_t rcvd0 = *ctx_->rcvdp_jev_ctx;
  for (auto &c : cases) {
    size_t posts = tp().posts.size();
    Post p = *last_post(q);
    arrive(q, p, c.op, "payload", TRELK_DONE, 0, c.bytes, c.magic, c.estr);
    std::string lines;
    {
      stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
      EXPECT_EQ(1u, pass()) << c.what;
      for (auto &l : cap.lines()) lines += l;
    }
    EXPECT_NE(std::string::npos, lines.find(c.line)) << c.what << ": " << lines;
    EXPECT_TRUE(g_seen.empty()) << c.what;
    EXPECT_EQ(posts + 1, tp().posts.size()) << c.what;  // posted again at once
    EXPECT_EQ(p.vec[0].addr_trelk_vec, last_post(q)->vec[0].addr_trelk_vec) << c.what;
    EXPECT_EQ(4u, lq->queued_jev_lque) << c.what;
    EXPECT_EQ(0u, lq->totrcvd_jev_lque) << c.what;
    EXPECT_EQ(rcvd0, *ctx_->rcvdp_jev_ctx) << c.what;
  }
  // The other library's messages are taken when crosstalk is on.
  setenv("JEV_LIB_CROSSTALK", "1", 1);
  arrive(q, *last_post(q), 6, "x", TRELK_DONE, 0, -1, JEV_HDR_XMAGIC);
  pass();
  unsetenv("JEV_LIB_CROSSTALK");
  EXPECT_EQ(1u, g_seen.size());
  EXPECT_EQ(0u, del(q));
}

TEST_F(Deliver, ClientBuffersDrmCallback) {
  jev_que *warm = create(rd, 4, 64);  // the descriptor pool keeps what it grew
  ASSERT_NE(nullptr, warm);
  ASSERT_EQ(0u, del(warm));
  jev_que *q = create_drm(drm, 2);
  ASSERT_NE(nullptr, q);
  jev_lque *lq = jev_que_lq(q);
  std::vector<uint8_t> A(48), B(4096), C(4096), D(4096);
  jev_vec v1[2] = {{reinterpret_cast<uint64_t>(A.data()), 48, nullptr},
                   {reinterpret_cast<uint64_t>(B.data()), 4096, nullptr}};
  jev_vec v2[1] = {{reinterpret_cast<uint64_t>(C.data()), 4096, nullptr}};
  jev_vec v3[1] = {{reinterpret_cast<uint64_t>(D.data()), 4096, nullptr}};
  auto qrcv = jev_ctx_ops(ctx_)->qrcvbuf_jev_ops;
  stub::HorvuBalance bal;
  EXPECT_EQ(0u, qrcv(ctx_, 0, q, v1, 2, 0, 111));
  EXPECT_EQ(0u, qrcv(ctx_, 0, q, v2, 1, 0, 222));
  EXPECT_EQ(2u, qrcv(ctx_, 0, q, v3, 1, 0, 333));  // full
  EXPECT_EQ(2u, lq->queued_jev_lque);

  // {A, 48}, {B, 4096}, 148 bytes: the client sees {B, 100}.
  Post p1 = tp().posts[tp().posts.size() - 2];
  arrive(q, p1, 6, std::string(100, 'b'));
  g_answer = 1;  // done, not posted again: released
  pass();
  ASSERT_EQ(1u, g_seen.size());
  ASSERT_EQ(1u, g_seen[0].vec.size());
  EXPECT_EQ(reinterpret_cast<uint64_t>(B.data()), g_seen[0].vec[0].first);
  EXPECT_EQ(100u, g_seen[0].vec[0].second);
  EXPECT_EQ(111u, g_seen[0].bufcookie);
  ASSERT_EQ(2u, g_seen[0].posted.size());
  EXPECT_EQ(48u, g_seen[0].posted[0].len_jev_vec);
  EXPECT_EQ(1u, lq->queued_jev_lque);
  // Room again for a client buffer.
  EXPECT_EQ(0u, qrcv(ctx_, 0, q, v3, 1, 0, 333));

  // Posted again on request: the same vectors under a new incarnation.
  size_t posts = tp().posts.size();
  Post p2 = tp().posts[posts - 2];
  g_repost = 1;
  arrive(q, p2, 6, "cc");
  pass();
  ASSERT_EQ(posts + 1, tp().posts.size());
  EXPECT_EQ(reinterpret_cast<uint64_t>(C.data()), tp().posts.back().vec[0].addr_trelk_vec);
  EXPECT_EQ(static_cast<uint32_t>(p2.cookie) - 3, static_cast<uint32_t>(tp().posts.back().cookie));
  EXPECT_EQ(reinterpret_cast<uint64_t>(C.data()) + 48, g_seen[1].vec[0].first);

  // Deleting: both remaining descriptors go back to the pool; the
  // client's memory is not touched.
  std::vector<uint8_t> Dcopy = D;
  EXPECT_EQ(0u, del(q));
  EXPECT_EQ(Dcopy, D);
  EXPECT_EQ("", bal.diff());
}

TEST_F(Deliver, ClientBufferRefusals) {
  jev_que *q = create_drm(drm, 2);
  jev_que *lib = create(rd, 2, 64);
  ASSERT_NE(nullptr, q);
  ASSERT_NE(nullptr, lib);
  std::vector<uint8_t> A(4096);
  jev_vec v[5];
  for (auto &x : v) x = {reinterpret_cast<uint64_t>(A.data()), 64, nullptr};
  auto qrcv = jev_ctx_ops(ctx_)->qrcvbuf_jev_ops;
  jev_ctx *other = other_ctx();
  ASSERT_NE(nullptr, other);
  stub::HorvuBalance bal;
  EXPECT_EQ(1u, qrcv(ctx_, 0, q, v, 5, 0, 1));  // more than 4 vectors
  EXPECT_EQ(1u, qrcv(ctx_, 0, q, v, 0, 0, 1));  // none
  v[0].len_jev_vec = 47;
  EXPECT_EQ(1u, qrcv(ctx_, 0, q, v, 1, 0, 1));  // no room for the header
  v[0].len_jev_vec = 48;
  EXPECT_EQ(1u, qrcv(ctx_, 0, lib, v, 1, 0, 1));  // not a DRM queue
  EXPECT_EQ(1u, qrcv(ctx_, 0, reinterpret_cast<jev_que *>(A.data()), v, 1, 0, 1));
  EXPECT_EQ(1u, qrcv(other, 0, q, v, 1, 0, 1));  // a queue of another context
  // A post that the transport refuses is not counted or kept.
  tp().post_fail_at = tp().post_count + 1;
  EXPECT_NE(0u, qrcv(ctx_, 0, q, v, 1, 0, 1));
  tp().post_fail_at = 0;
  EXPECT_EQ(0u, jev_que_lq(q)->queued_jev_lque);
  EXPECT_TRUE(jev_list_empty(&jev_que_lq(q)->allbufs_jev_lque));
  EXPECT_EQ("", bal.diff());
  EXPECT_EQ(0u, qrcv(ctx_, 0, q, v, 1, 0, 1));  // exactly 48 bytes
  EXPECT_EQ(0u, del(q));
  EXPECT_EQ(0u, del(lib));
}

// A buffer that the transport refuses to take back after a delivery is
// neither counted nor linked as posted; it goes with its queue.
TEST_F(LqTest, RefusedRepostIsNotCountedAsPosted) {
  jev_que *warm = create(rd_plain, 4, 64);  // the descriptor pool keeps what it grew
  ASSERT_NE(nullptr, warm);
  ASSERT_EQ(0u, del(warm));
  stub::HorvuBalance bal;
  jev_que *q = create(rd_plain, 2, 64);
  ASSERT_NE(nullptr, q);
  jev_lque *lq = jev_que_lq(q);
  qlq::Post p = *last_post(q);
  arrive(q, p, 6, "x");
  tp().post_fail_at = tp().post_count + 1;
  std::string lines;
  {
    stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
    EXPECT_EQ(1u, pass());
    for (auto &l : cap.lines()) lines += l;
  }
  tp().post_fail_at = 0;
  EXPECT_NE(std::string::npos, lines.find("could not be posted again")) << lines;
  EXPECT_EQ(1u, lq->queued_jev_lque);
  size_t linked = 0;
  for (jev_list *l = lq->qbufs_jev_lque.wrplknxt; l != &lq->qbufs_jev_lque; l = l->wrplknxt) {
    EXPECT_NE(p.cookie, jev_qbuf_of_lnk(l)->cookie_jev_qbuf + 3);
    ++linked;
  }
  EXPECT_EQ(1u, linked);
  jev_qbuf *qb = jev_qbuf_of_glnk(lq->allbufs_jev_lque.wrplknxt);
  if (static_cast<uint32_t>(qb->cookie_jev_qbuf) + 3 != static_cast<uint32_t>(p.cookie))
    qb = jev_qbuf_of_glnk(lq->allbufs_jev_lque.wrplknxt->wrplknxt);
  EXPECT_EQ(0u, qb->flags_jev_qbuf & JEV_QBUF_POSTED);

  // The other buffer still receives.
  const qlq::Post *other = nullptr;
  for (auto &x : tp().posts)
    if (x.port == q->lport_jev_que && x.cookie != p.cookie) other = &x;
  ASSERT_NE(nullptr, other);
  arrive(q, *other, 6, "y");
  EXPECT_EQ(1u, pass());
  EXPECT_EQ(1u, lq->queued_jev_lque);

  // A DRM buffer whose repost is refused is not counted either.
  jev_que *d = create_drm(drm_again, 1);
  ASSERT_NE(nullptr, d);
  std::vector<uint8_t> buf(256);
  jev_vec v = {reinterpret_cast<uint64_t>(buf.data()), 256, nullptr};
  ASSERT_EQ(0u, jev_ctx_ops(ctx_)->qrcvbuf_jev_ops(ctx_, 0, d, &v, 1, 0, 5));
  arrive(d, *last_post(d), 6, "z");
  tp().post_fail_at = tp().post_count + 1;
  EXPECT_EQ(1u, pass());
  tp().post_fail_at = 0;
  EXPECT_EQ(0u, jev_que_lq(d)->queued_jev_lque);
  EXPECT_TRUE(jev_list_empty(&jev_que_lq(d)->qbufs_jev_lque));
  // Room for a new client buffer.
  EXPECT_EQ(0u, jev_ctx_ops(ctx_)->qrcvbuf_jev_ops(ctx_, 0, d, &v, 1, 0, 6));

  EXPECT_EQ(0u, del(q));
  EXPECT_EQ(0u, del(d));
  EXPECT_EQ("", bal.diff());
}

}  // namespace
