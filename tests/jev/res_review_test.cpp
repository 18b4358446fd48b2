// Trace sites of registration, registration contexts, queue validation and
// client receive buffers as the log callback of the trace sink receives
// them: message id, converted level and the two attribute words of the
// line's class.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "res_fixture.h"

namespace {

using rest::Lazy;

struct Line {
  uint32_t comp, msgid, level;
  uint64_t a1, a2;
  std::string text;
};

std::vector<Line> &seen() {
  static std::vector<Line> v;
  return v;
}

const char *sink_entrypt(horvu_trc *) { return "review"; }

void sink_log(horvu_trc *, uint32_t comp, uint32_t msgid, uint32_t level, uint64_t a1, uint64_t a2,
              const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  seen().push_back({comp, msgid, level, a1, a2, buf});
}

const horvu_trc_ops sink_ops = {nullptr, nullptr, sink_entrypt, sink_log};

// Puts a recording log-callback sink in place of the context's own for
// the scope.
struct RecordingSink {
  jev_ctx *ctx;
  horvu_trc *saved;
  horvu_trc sink{};
  explicit RecordingSink(jev_ctx *c) : ctx(c), saved(c->trc_jev_ctx) {
    sink.magic = saved != nullptr ? saved->magic : 0;
    sink.ops = &sink_ops;
    sink.mode = HORVU_TRC_MODE_LOGCB;
    seen().clear();
    ctx->trc_jev_ctx = &sink;
  }
  ~RecordingSink() { ctx->trc_jev_ctx = saved; }
  RecordingSink(const RecordingSink &) = delete;
  RecordingSink &operator=(const RecordingSink &) = delete;
};

const Line *find(const std::string &start) {
  for (const Line &l : seen())
    if (l.text.rfind(start, 0) == 0) return &l;
  return nullptr;
}

// A site of class k at level L carries A1 = k << 48 and A2 = (k << 48) |
// 0x2080, with 0x4 added for levels 255 and 256.
void expect_site(const std::string &start, uint32_t msgid, uint32_t level, uint32_t cls, uint32_t raw_level) {
  SCOPED_TRACE(start);
  const Line *l = find(start);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->comp, 0x22050002u);
  EXPECT_EQ(l->msgid, msgid);
  EXPECT_EQ(l->level, level);
  uint64_t a1 = (uint64_t)cls << 48;
  uint64_t a2 = a1 | 0x2080u | ((raw_level == 255 || raw_level == 256) ? 0x4u : 0u);
  EXPECT_EQ(l->a1, a1);
  EXPECT_EQ(l->a2, a2);
}

class ResReview : public rest::ResTest {};

// Refusals of registration and unregistration are error lines (id 0); the
// ones that end in an empty "%s" are of class 10.
TEST_F(ResReview, RegistrationTraceSites) {
  Lazy z(jevfacilRDMA);
  ASSERT_NE(z.ctx, nullptr);
  jev_rqs rs{0, 0};
  ASSERT_EQ(z.stage(&rs), 0u);
  static char buf[64];
  {
    RecordingSink s(z.ctx);
    EXPECT_EQ(jev_register(z.ctx, &rs, buf, sizeof(buf), 0x20, nullptr), nullptr);
    jev_key bogus{};
    EXPECT_EQ(jev_unregister(z.ctx, &bogus, 0, 0), 1u);
    EXPECT_EQ(jev_unregister(z.ctx, nullptr, 0, 0), 1u);
    uint32_t facil = z.ctx->facil_jev_ctx;
    z.ctx->facil_jev_ctx = 0x20;
    EXPECT_EQ(jev_register_int(z.ctx, &rs, buf, sizeof(buf), 1, nullptr), nullptr);
    z.ctx->facil_jev_ctx = facil;
    EXPECT_EQ(jev_check_peer_key(z.ctx, nullptr), 0);
  }
  expect_site("REGISTER: Invalid Registration flag 0x2f", 0, 255, 9, 256);
  expect_site("REGISTER: Failed addr", 0, 255, 9, 256);
  expect_site("jev_unregister: Failed to find key tracker", 0, 255, 9, 256);
  expect_site("jev_unregister: key = ", 0, 255, 9, 256);
  expect_site("MSGQ NOT INIT for REGISTRATION\n", 0, 255, 10, 256);
  expect_site("jev_convert_key: no remote key\n", 0, 255, 10, 256);
  // a registration still writes its two lines with the registration id
  {
    RecordingSink s(z.ctx);
    jev_key *k = jev_register(z.ctx, &rs, buf, sizeof(buf), 0, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(jev_unregister(z.ctx, k, 0, 0), 0u);
  }
  expect_site("JEV_REGISTER_INT: ADDR", 0x22100006, 4, 9, 4);
  expect_site("REGISTER: Registering", 0x22100006, 3, 9, 3);
  expect_site("UNREGISTER: Freeing key", 0x22100006, 3, 9, 3);
}

// The refusals of the private registration context are class-10 error
// lines.
TEST_F(ResReview, PrivateRegistrationContextTraceSites) {
  Lazy z(jevfacilRDMA);
  ASSERT_NE(z.ctx, nullptr);
  jev_private_regctx other{};
  other.magic_jev_private_regctx = 0x1234;
  jev_private_regctx far{};
  far.magic_jev_private_regctx = JEV_PREGCTX_MAGIC;
  far.ip_jev_private_regctx = 0x0a000009;
  struct {
    uint32_t flags;
    jev_private_regctx *given;
    const char *line;
  } const cases[] = {
      {REG_ALLOC, &other, "INIT: private_regctx_jev_initargs MUST be NULL\n"},
      {REG_USE, nullptr, "INIT: private_regctx_jev_initargs NOT SET\n"},
      {REG_USE, &other, "INIT: private_regctx_jev_initargs: INVALID MAGIC\n"},
      {REG_USE, &far, "INIT: sharing regs across context with diff IPs\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    jev_initargs m = z.ctx->args_jev_ctx;
    m.regflags_jev_initargs = c.flags;
    m.private_regctx_jev_initargs = c.given;
    jev_initargs caller = m;
    trelkext rc;
    jev_ext_build(&rc, reservedTRELKEXTTYPE, ibpiniTRELKEXTRESERVEDTYPES, 1);
    uint32_t ret = 0, err = 0;
    {
      RecordingSink s(z.ctx);
      EXPECT_EQ(jev_set_private_regctx(z.ctx, &m, &rc, &ret, &err, &caller), 0);
    }
    EXPECT_EQ(ret, 1u);
    EXPECT_EQ(err, 4u);
    EXPECT_EQ(z.ctx->pregctx_jev_ctx, nullptr);
    expect_site(c.line, 0, 255, 10, 256);
  }
}

class ResReviewQue : public rest::ResTest {
 protected:
  void SetUp() override {
    rest::ResTest::SetUp();
    z_ = std::make_unique<Lazy>(jevfacilRDMA, 0, 1);
    ASSERT_NE(z_->ctx, nullptr);
    jev_rqs rs{0, 0};
    ASSERT_EQ(z_->stage(&rs), 0u);
    ctx_ = z_->ctx;
  }
  void TearDown() override {
    for (jev_que *q : qs_) release(q);
    qs_.clear();
    z_.reset();
    rest::ResTest::TearDown();
  }
  jev_que *make_q(uint64_t maxmsg, bool drm) {
    jev_lque_layout lay = jev_lque_layout_of(ctx_);
    jev_que *q = static_cast<jev_que *>(calloc(1, lay.total));
    q->magic_jev_que = JEV_QUE_MAGIC;
    q->type_jev_que = msgqitypLQUE;
    q->ctx_jev_que = ctx_;
    jev_que_init_pub(ctx_, q);
    jev_list_init(&q->link_jev_que);
    q->lport_jev_que = reinterpret_cast<uint8_t *>(q) + lay.port_off;
    q->lmd_jev_que = reinterpret_cast<uint8_t *>(q) + lay.md_off;
    jev_lque *lq = jev_que_lq(q);
    lq->maxmsg_jev_lque = maxmsg;
    lq->maxmsgsz_jev_lque = 1024 + 48;
    jev_list_init(&lq->qbufs_jev_lque);
    jev_list_init(&lq->allbufs_jev_lque);
    lq->flags_jev_lque = drm ? jevlqDRM : 0;
    lq->lpid_jev_lque = reinterpret_cast<uint8_t *>(q) + lay.pid_off;
    lq->icookie_jev_lque = {jev_icookie_QUE, q};
    qs_.push_back(q);
    return q;
  }
  void release(jev_que *q) {
    jev_lque *lq = jev_que_lq(q);
    jev_list *h = &lq->allbufs_jev_lque;
    while (!jev_list_empty(h)) {
      jev_qbuf *b = jev_qbuf_of_glnk(h->wrplknxt);
      if (!jev_list_unlinked(&b->lnk_jev_qbuf)) jev_list_remove(&b->lnk_jev_qbuf);
      jev_list_remove(&b->glnk_jev_qbuf);
      b->flags_jev_qbuf &= ~JEV_QBUF_POSTED;
      jev_dealloc_qbuf(b);
    }
    free(q);
  }
  std::unique_ptr<Lazy> z_;
  jev_ctx *ctx_ = nullptr;
  std::vector<jev_que *> qs_;
};

// Queue validation warns with the queue-validation id; posting lines carry
// the receive-buffer id; the client-buffer refusals are class 10 (empty
// "%s") or carry the client-buffer id.
TEST_F(ResReviewQue, QueueAndReceiveBufferTraceSites) {
  jev_que *drm = make_q(1, true);
  jev_que *plain = make_q(1, false);
  static uint8_t data[2][128];
  jev_vec v{reinterpret_cast<uint64_t>(data[0]), sizeof(data[0]), nullptr};
  {
    RecordingSink s(ctx_);
    EXPECT_EQ(jev_validate_q(drm, msgqitypRQUE), 0);
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, plain, &v, 1, 0, 1), 1u);
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, nullptr, &v, 1, 0, 1), 1u);
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, drm, &v, 1, 0, 1), 0u);
    jev_vec w{reinterpret_cast<uint64_t>(data[1]), sizeof(data[1]), nullptr};
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, drm, &w, 1, 0, 2), 2u);
    jev_que_lq(drm)->flags_jev_lque |= jevlqDELETING;
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, drm, &w, 1, 0, 2), 1u);
    jev_que_lq(drm)->flags_jev_lque &= ~jevlqDELETING;
  }
  expect_site("VALIDATE_Q: Q->TYP: 0 expected 1", 0x22100002, 2, 9, 258);
  expect_site("VALIDATE_Q: COULD NOT VALIDATE QUEUE", 0x22100002, 2, 9, 258);
  expect_site("QRCVB:Cannot QRCVB to non DRM Q\n", 0, 255, 10, 256);
  expect_site("Cannot QRCVB to non Lque\n", 0, 255, 10, 256);
  expect_site("QBUF_q: ", 0x22100024, 4, 9, 4);
  expect_site("QRCVB:DRM LQ ", 0x2210000f, 2, 9, 258);
  expect_site("QRCVB:LQUE Deletion in process\n", 0, 255, 10, 256);

  // no descriptor free: the retry line
  jev_que *drm2 = make_q(4, true);
  horvu_mpool *pool = ctx_->qbufpool_jev_ctx;
  ctx_->qbufpool_jev_ctx = nullptr;
  {
    RecordingSink s(ctx_);
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, drm2, &v, 1, 0, 3), 2u);
  }
  ctx_->qbufpool_jev_ctx = pool;
  expect_site("QRCVB:Unable to allocate qbuf descriptor.\n", 0x2210000f, 2, 10, 258);
}

}  // namespace

namespace {

using rest::Lazy;
using rest::rec;

class ResReviewImd : public rest::ResTest {};

// A post of an immediate-message buffer that the transport answers "in
// progress" holds the buffer: the second stage succeeds with every buffer
// on the context's list of posted buffers, as the receive post of a local
// queue counts it.
TEST_F(ResReviewImd, PostInProgressHoldsTheBuffer) {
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

namespace {

using rest::Lazy;

// Broken invariants end the process with the library's published
// assertion line: the client's trace line, the core-services hook's
// "jev.c:N : expression" and the system assertion at jev.c:N.
class ResReviewDeath : public rest::ResTest {
 protected:
  void SetUp() override {
    rest::ResTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(ResReviewDeath, SecondStageOutOfState) {
  EXPECT_DEATH(
      {
        Lazy z;
        z.cl.echo = true;
        jev_rqs rs{};
        if (z.stage(&rs) != 0) abort();
        jev_init_int(z.ctx, &rs, nullptr);
      },
      "JEV:JEV ASSERT:Expected JEV state PINITjevstate, found 2\n:(.|\n)*"
      "horvu: assertion: jev\\.c:3100 : \\(mctx\\)->state_jev_ctx == PINITjevstate\n(.|\n)*"
      "jev\\.c:3100: jev_init_int: Assertion `0' failed");
}

TEST_F(ResReviewDeath, TeardownChecks) {
  EXPECT_DEATH(
      {
        Lazy z;
        z.cl.echo = true;
        z.ctx->state_jev_ctx = 9;
        jev_rqs rs{};
        jev_fini(z.ctx, &rs, 0);
      },
      "JEV:JEV ASSERT:INVALID STATE WHILE FINI: Expected FINIT, actual: 9\n:(.|\n)*"
      "horvu: assertion: jev\\.c:4976 : \\(mctx\\)->state_jev_ctx == FINITjevstate\n(.|\n)*"
      "jev\\.c:4976: jev_fini: Assertion `0' failed");
  EXPECT_DEATH(
      {
        Lazy z;
        z.cl.echo = true;
        jev_rqs rs{};
        if (z.stage(&rs) != 0) abort();
        static char port;
        if (jev_add_umode_pt(z.ctx, &rs, &port) != 0) abort();
        jev_fini(z.ctx, &rs, 0);
      },
      "JEV:JEV ASSERT:jev_fini: Umode Wait Ports: 1/32:(.|\n)*"
      "horvu: assertion: jev\\.c:5047 : \\(0 == mctx->cwaitportcnt_jev_ctx\\)\n(.|\n)*"
      "jev\\.c:5047: jev_fini_full: Assertion `0' failed");
}

TEST_F(ResReviewDeath, DescriptorChecks) {
  // posting a posted descriptor
  EXPECT_DEATH(
      {
        Lazy z;
        z.cl.echo = true;
        jev_rqs rs{};
        if (jev_ctxt_alloc_rsrc(z.ctx, &rs) != 0) abort();
        jev_qbuf *b = jev_alloc_qbuf(z.ctx);
        b->post_jev_qbuf = [](jev_qbuf *) -> uint32_t { return 0; };
        jev_qbuf_int(b);
        jev_qbuf_int(b);
      },
      "JEV:JEV ASSERT:Attempting to queue buffer 0x[0-9a-f]+ to TRELK which is already queued! Flags: "
      "0x00000002, Link: 1\n:(.|\n)*"
      "horvu: assertion: jev\\.c:9260 : !\\(\\(\\(\\(qbuf\\)->flags_jev_qbuf\\) & \\(\\(0x00000002\\)\\)\\) == "
      "\\(0x00000002\\)\\)\n(.|\n)*"
      "jev\\.c:9260: jev_qbuf_int: Assertion `0' failed");
  // releasing a posted descriptor, and one still on its list
  EXPECT_DEATH(
      {
        Lazy z;
        z.cl.echo = true;
        jev_rqs rs{};
        if (jev_ctxt_alloc_rsrc(z.ctx, &rs) != 0) abort();
        jev_qbuf *b = jev_alloc_qbuf(z.ctx);
        b->flags_jev_qbuf |= JEV_QBUF_POSTED;
        jev_dealloc_qbuf(b);
      },
      "JEV:JEV ASSERT:Attempting to deallocate qbuf 0x[0-9a-f]+ which is queued! Flags: 0x00000003\n:(.|\n)*"
      "horvu: assertion: jev\\.c:2096 : (.|\n)*jev\\.c:2096: jev_dealloc_qbuf: Assertion `0' failed");
  EXPECT_DEATH(
      {
        Lazy z;
        z.cl.echo = true;
        jev_rqs rs{};
        if (jev_ctxt_alloc_rsrc(z.ctx, &rs) != 0) abort();
        jev_qbuf *b = jev_alloc_qbuf(z.ctx);
        jev_list_insert_head(&z.ctx->imdq_jev_ctx, &b->glnk_jev_qbuf);
        jev_dealloc_qbuf(b);
      },
      "JEV:JEV ASSERT:Attempting to free qbuf 0x[0-9a-f]+ which is on a list! Flags: 0x00000001\n:(.|\n)*"
      "horvu: assertion: jev\\.c:2102 : \\(\\(&qbuf->glnk_jev_qbuf\\)->wrplknxt == "
      "\\(&qbuf->glnk_jev_qbuf\\)\\)\n(.|\n)*"
      "jev\\.c:2102: jev_dealloc_qbuf: Assertion `0' failed");
}

// A send port that the transport says needs a wait port but that the list
// does not hold.
TEST_F(ResReviewDeath, SendPortMissingFromTheWaitPortList) {
  EXPECT_DEATH(
      {
        Lazy z;
        z.cl.echo = true;
        jev_rqs rs{};
        if (z.stage(&rs) != 0) abort();
        rest::rec().umode = 1;
        jev_delete_send_ports(z.ctx, 0);
      },
      "JEV:JEV ASSERT:jev_del_umode_pt: Port: 0x[0-9a-f]+ Error: 1:(.|\n)*"
      "horvu: assertion: jev\\.c:3444 : JEV_SUCC == ret\n(.|\n)*"
      "jev\\.c:3444: jev_delete_send_port: Assertion `0' failed");
}

}  // namespace

namespace {

using rest::Lazy;

class ResReviewDeath2 : public rest::ResTest {
 protected:
  void SetUp() override {
    rest::ResTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// A live queue record of a context that cannot hold queues, and a key
// tracker without its key, are broken invariants.
TEST_F(ResReviewDeath2, QueueOfAContextWithoutQueuesAndTrackerWithoutKey) {
  EXPECT_DEATH(
      {
        Lazy z;  // second stage not run: no queue can exist
        z.cl.echo = true;
        static jev_que q;
        q.magic_jev_que = JEV_QUE_MAGIC;
        q.type_jev_que = msgqitypLQUE;
        q.ctx_jev_que = z.ctx;
        jev_validate_q(&q, msgqitypLQUE);
      },
      "JEV:JEV ASSERT:jev_validate_q:Invalid context for q 0x[0-9a-f]+:(.|\n)*"
      "horvu: assertion: jev\\.c:[0-9]+ : q->ctx_jev_que && \\(\\(\\(q->ctx_jev_que\\)->state_jev_ctx == "
      "CLOSINGjevstate\\) \\|\\| \\(\\(q->ctx_jev_que\\)->state_jev_ctx == FINITjevstate\\)\\)\n(.|\n)*"
      "jev_validate_q: Assertion `0' failed");
  EXPECT_DEATH(
      {
        Lazy z;
        z.cl.echo = true;
        jev_rqs rs{};
        if (z.stage(&rs) != 0) abort();
        jev_keytracker t{};
        jev_insert_keytracker(z.ctx, &t);
      },
      "JEV:JEV ASSERT:NULL key in keytracker:(.|\n)*"
      "horvu: assertion: jev\\.c:[0-9]+ : keytkr->key_jev_keytracker\n(.|\n)*"
      "jev_insert_keytracker: Assertion `0' failed");
}

}  // namespace
