// Fixture of the local-queue tests: an initialised context over the
// scripted transport, whose receive posts, port deletions and notification
// queues are played by the test. A test posts nothing itself: it sees the
// posts the library makes, fills a posted buffer and queues the
// notification the transport would write.
#ifndef TESTS_JEV_Q_LQ_FIXTURE_H
#define TESTS_JEV_Q_LQ_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "jev_test_util.h"
#include "platform/testing/stub_testing.h"
#include "ops/jev_ops.h"
#include "queues/jev_queues_int.h"

namespace qlq {

struct Post {
  void *port;
  uint64_t cookie;
  std::vector<trelk_vec> vec;
  uint32_t flags;
};

struct Transport {
  std::vector<Post> posts;
  uint64_t post_fail_at = 0;  // the nth post (1-based, counted from set) is refused
  uint64_t post_count = 0;
  std::map<trelk_ncq *, std::deque<trelk_notify>> ncq;
  std::vector<std::vector<trelkext>> pdel_chains;
  std::vector<void *> pdel_ports;
  // Port deletion flushes the port's receive posts with failure
  // notifications on the receive queue of ctx (as a transport may).
  jev_ctx *flush_ctx = nullptr;
  size_t flushed = 0;
};
inline Transport &tp() {
  static Transport t;
  return t;
}

inline uint32_t post_recv(trelk_err *, lrqs *r, trelk_ctx *, void *port, const trelk_vec *vec, uint32_t cnt,
                          uint32_t flags, uint32_t, uint64_t cookie, uint64_t, uint64_t) {
  Transport &t = tp();
  ++t.post_count;
  if (t.post_fail_at != 0 && t.post_count == t.post_fail_at) {
    r->status = TRELK_ERROR;
    r->err = TRELK_ENOMEM;
    return TRELK_ERROR;
  }
  t.posts.push_back({port, cookie, std::vector<trelk_vec>(vec, vec + cnt), flags});
  r->status = TRELK_DONE;
  r->err = 0;
  return TRELK_DONE;
}

inline uint32_t pdel(trelk_err *, lrqs *r, trelk_ctx *, void *port, trelkext *ext) {
  Transport &t = tp();
  std::vector<trelkext> c;
  for (const trelkext *e = ext; e != nullptr && c.size() < 8; e = e->next_trelkext) c.push_back(*e);
  t.pdel_chains.push_back(c);
  t.pdel_ports.push_back(port);
  jevt::ft().ports.erase(port);
  if (t.flush_ctx != nullptr) {
    // Posts of this port whose buffers are still with the transport.
    std::vector<Post> keep;
    for (auto &p : t.posts) {
      if (p.port != port) {
        keep.push_back(p);
        continue;
      }
      uint32_t idx = static_cast<uint32_t>(p.cookie >> 32), inc = 0;
      horvu_mpool *pool = t.flush_ctx->qbufpool_jev_ctx;
      auto *qb = static_cast<jev_qbuf *>(pool->ops->get_by_index(pool, idx, &inc));
      if (qb == nullptr || !(qb->flags_jev_qbuf & JEV_QBUF_POSTED) || qb->cookie_jev_qbuf != p.cookie ||
          jev_list_unlinked(&qb->lnk_jev_qbuf))
        continue;
      trelk_notify n;
      memset(&n, 0, sizeof n);
      n.type_trelk_notify = trelknotifyBRCV;
      n.status_trelk_notify = TRELK_ERROR;
      n.err_trelk_notify = TRELK_EFLUSHED;
      n.icookie_trelk_notify = &jev_que_lq(qb->aop_jev_qbuf.q_jev_aop)->icookie_jev_lque;
      n.opcookie_trelk_notify = p.cookie;
      n.port_trelk_notify = port;
      t.ncq[t.flush_ctx->rcq_jev_ctx].push_back(n);
      ++t.flushed;
    }
    t.posts = keep;
  }
  r->status = TRELK_DONE;
  return TRELK_DONE;
}

// The transport's walk: results 0 consumed, 1 left, 2 and 3 consumed and stop.
inline uint32_t iter_ncq(trelk_ctx *, trelk_ncq *q, trelk_iter_fn fn, void *arg) {
  auto &d = tp().ncq[q];
  std::deque<trelk_notify> keep;
  uint32_t consumed = 0;
  while (!d.empty()) {
    trelk_notify n = d.front();
    d.pop_front();
    uint32_t r = fn(q, &n, arg);
    if (r == 1) {
      keep.push_back(n);
      continue;
    }
    ++consumed;
    if (r != 0) break;
  }
  while (!keep.empty()) {
    d.push_front(keep.back());
    keep.pop_back();
  }
  return consumed;
}

// Writes an immediate message (header with op, then the payload) into the
// buffer of post p of context x's own port and queues its notification on
// the context's immediate-message queue.
inline void arrive_imd(jev_ctx *x, const Post &p, uint8_t op, const std::string &payload) {
  std::string msg(48, '\0');
  uint32_t w[2] = {JEV_BYTE_ORDER_WORD, JEV_HDR_MAGIC};
  memcpy(&msg[0], w, 8);
  msg[8] = static_cast<char>(op);
  msg += payload;
  memcpy(reinterpret_cast<void *>(p.vec[0].addr_trelk_vec), msg.data(), msg.size());
  trelk_notify n;
  memset(&n, 0, sizeof n);
  n.type_trelk_notify = trelknotifyBRCV;
  n.status_trelk_notify = TRELK_DONE;
  n.icookie_trelk_notify = &x->icookie_jev_ctx;
  n.opcookie_trelk_notify = p.cookie;
  n.bytes_trelk_notify = msg.size();
  tp().ncq[x->imdcq_jev_ctx].push_back(n);
}

class LqTest : public jevt::FakeTrelkTest {
 protected:
  void SetUp() override {
    jevt::FakeTrelkTest::SetUp();
    tp() = Transport();
    jevt::ft().on_cini = [](trelk_ctx *c) {
      c->trelk_post_recv = post_recv;
      c->trelk_pdel = pdel;
    };
    ctx_ = open_ctx(&client_, &init_);
    ASSERT_NE(nullptr, ctx_);
  }
  void TearDown() override {
    for (jev_ctx *c : extra_) jevt::fini(c);
    if (ctx_ != nullptr) jevt::fini(ctx_);
    for (auto *i : inits_) delete i;
    for (auto *c : clients_) delete c;
    tp() = Transport();
    jevt::FakeTrelkTest::TearDown();
  }

  // An initialised context over the scripted transport with the test's
  // posts and walks.
  jev_ctx *open_ctx(jevt::Client *c, jevt::Init **in, uint32_t flags = 0) {
    *in = new jevt::Init(c);
    inits_.push_back(*in);
    (*in)->a.flags_jev_initargs |= jevinitFORCE | flags;
    jev_ctx *ctx = (*in)->init();
    if (ctx == nullptr) return nullptr;
    EXPECT_EQ(FINITjevstate, ctx->state_jev_ctx);
    ctx->lctx_jev_ctx->trelk_post_recv = post_recv;
    ctx->lctx_jev_ctx->trelk_pdel = pdel;
    ctx->lsyms_jev_ctx[JEV_LSYM_ITER_NCQ] = reinterpret_cast<void *>(&iter_ncq);
    return ctx;
  }
  jev_ctx *other_ctx() {
    auto *c = new jevt::Client();
    clients_.push_back(c);
    jevt::Init *in;
    jev_ctx *x = open_ctx(c, &in);
    if (x != nullptr) extra_.push_back(x);
    return x;
  }

  // The last post of a queue's port.
  const Post *last_post(jev_que *q) const {
    for (auto it = tp().posts.rbegin(); it != tp().posts.rend(); ++it)
      if (it->port == q->lport_jev_que) return &*it;
    return nullptr;
  }
  size_t posts_of(jev_que *q) const {
    size_t n = 0;
    for (auto &p : tp().posts) n += p.port == q->lport_jev_que;
    return n;
  }

  // Writes a message into the buffer of post p (header with op, then the
  // payload) and queues its notification on the context's receive queue.
  void arrive(jev_que *q, const Post &p, uint8_t op, const std::string &payload, uint32_t status = TRELK_DONE,
              uint32_t err = 0, int64_t bytes = -1, uint32_t magic = JEV_HDR_MAGIC,
              uint32_t estr = JEV_BYTE_ORDER_WORD) {
    std::string msg(48, '\0');
    memcpy(&msg[0], &estr, 4);
    memcpy(&msg[4], &magic, 4);
    msg[8] = static_cast<char>(op);
    msg += payload;
    size_t off = 0;
    for (auto &v : p.vec) {
      if (off >= msg.size()) break;
      size_t n = std::min<size_t>(v.len_trelk_vec, msg.size() - off);
      memcpy(reinterpret_cast<void *>(v.addr_trelk_vec), msg.data() + off, n);
      off += n;
    }
    trelk_notify n;
    memset(&n, 0, sizeof n);
    n.type_trelk_notify = trelknotifyBRCV;
    n.status_trelk_notify = status;
    n.err_trelk_notify = err;
    n.icookie_trelk_notify = &jev_que_lq(q)->icookie_jev_lque;
    n.opcookie_trelk_notify = p.cookie;
    n.bytes_trelk_notify = bytes >= 0 ? static_cast<uint64_t>(bytes) : msg.size();
    n.port_trelk_notify = p.port;
    tp().ncq[ctx_->rcq_jev_ctx].push_back(n);
  }
  uint32_t pass() {
    uint8_t stop = 0;
    return jev_process_rcq(ctx_, ctx_->rcq_jev_ctx, &stop);
  }
  size_t pending() { return tp().ncq[ctx_->rcq_jev_ctx].size(); }

  jev_que *create(jev_rdcb_fn rd, uint64_t nmsgs = 4, uint64_t size = 1024, jev_qcb_fn qcb = nullptr, uint64_t uctx = 0,
                  trelkext *ext = nullptr, const char *uname = "q", uint32_t flags = 0) {
    name_.assign(jev_sz(ctx_, 0), 0);
    rs_ = {9, 9};
    return jev_ctx_ops(ctx_)->create_jev_ops(ctx_, &rs_, name_.data(), uname, size, nmsgs, rd, flags, 0xc00c1e, qcb,
                                             uctx, ext);
  }
  jev_que *create_drm(jev_drmcb_fn cb, uint64_t nmsgs = 2, uint64_t size = 4096, jev_qcb_fn qcb = nullptr,
                      trelkext *ext = nullptr) {
    name_.assign(jev_sz(ctx_, 0), 0);
    rs_ = {9, 9};
    return jev_ctx_ops(ctx_)->create_drmq_jev_ops(ctx_, &rs_, name_.data(), nullptr, size, nmsgs, cb, 0, 0xd00d, qcb, 0,
                                                  ext);
  }
  uint64_t del(jev_que *q, trelkext *ext = nullptr) {
    rs_ = {9, 9};
    return jev_ctx_ops(ctx_)->delete_jev_ops(q, &rs_, 0, ext);
  }

  jevt::Client client_;
  jevt::Init *init_ = nullptr;
  jev_ctx *ctx_ = nullptr;
  std::vector<uint8_t> name_;
  jev_rqs rs_{9, 9};
  std::vector<jevt::Init *> inits_;
  std::vector<jevt::Client *> clients_;
  std::vector<jev_ctx *> extra_;
};

// Read and DRM callbacks that are done with every buffer (the DRM one has
// it posted again).
inline int rd_plain(jev_aop *) { return 1; }
inline int drm_again(jev_aop *, jev_vec *, uint32_t, uint32_t *again, uint64_t) {
  *again = 1;
  return 1;
}

}  // namespace qlq

#endif  // TESTS_JEV_Q_LQ_FIXTURE_H
