// Trace sites of registration and registration contexts as the log callback
// of the trace sink receives them (message id, converted level and the two
// attribute words of the line's class); immediate-message posts in
// progress; the published assertion lines of broken invariants.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "res_fixture.h"

namespace {

using rest::expect_site;
using rest::Lazy;
using rest::RecordingSink;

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

// A live queue record of a context that cannot hold queues, and a key
// tracker without its key, are broken invariants.
TEST_F(ResReviewDeath, QueueOfAContextWithoutQueuesAndTrackerWithoutKey) {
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
