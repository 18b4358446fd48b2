// The published assertion lines of broken invariants: the client's trace
// line, the core-services hook's "jev.c:N : expression" and the system
// assertion at jev.c:N.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "res_fixture.h"

namespace {

using rest::Lazy;

// Broken invariants end the process with the library's published
// assertion line: the client's trace line, the core-services hook's
// "jev.c:N : expression" and the system assertion at jev.c:N.
class AssertionLineDeath : public rest::ResTest {
 protected:
  void SetUp() override {
    rest::ResTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(AssertionLineDeath, SecondStageOutOfState) {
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

TEST_F(AssertionLineDeath, TeardownChecks) {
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

TEST_F(AssertionLineDeath, DescriptorChecks) {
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
TEST_F(AssertionLineDeath, SendPortMissingFromTheWaitPortList) {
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
TEST_F(AssertionLineDeath, QueueOfAContextWithoutQueuesAndTrackerWithoutKey) {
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
