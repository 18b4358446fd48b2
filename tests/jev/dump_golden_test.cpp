// The context dump of a sender with a local queue of its own and a remote
// queue to a target context: posted receive buffers, operations in flight,
// queued behind a busy transport, completed and waiting in the library's
// internal list, and a direct operation. The whole output is compared with
// the expected lines, addresses named by what they are.
#include <gtest/gtest.h>

#include "dump/jev_dump_int.h"
#include "dump_fixture.h"
#include "rq_fixture.h"

namespace {

using namespace rqt;

class DumpGolden : public RqTest {};

const char *const kGolden = R"GOLDEN(   JEV Context dump for <ctx>
     state 2
     ip 0
     pending 0
     lctx <lctx>
     lpt <sendport>
     lptsz 64
     lpidsz 32
     ltrans 2
     mtrans 3
     cookie c0c0
     maxmno 64
     maximdmno 0
     maxsz 1072
     maxwrtspc 205824
     tracel 0
     tracef 0
     lopt
     flags 5e
     initflg b
     JEV ques dump for Local Queues:
       JEV Queue dump for <lq>
         magic 1122334455667788
         type LQUE
         ctx <ctx>
         name 
         lport <lq.port>
         dbq 0
           maxmsg 2
           maxmsgsz 304
           queued 2
           cookie 5151
           uctx 7777
           flags 4
           name dumpq
           totrcvd 0
           trans 2
           lopt
           JEV Qbufs dump for Queued buffers:
             JEV Qbuf dump for <addr>
               ctx <ctx>
               que <lq>
               bytes 0
               flag a
               cookie 5151
               rqs 0:0
               num 1
               vec[0] <addr>:304
             JEV Qbuf dump for <addr>
               ctx <ctx>
               que <lq>
               bytes 0
               flag a
               cookie 5151
               rqs 0:0
               num 1
               vec[0] <addr>:304
           JEV Qbufs dump for All lque buffers:
             JEV Qbuf dump for <addr>
               ctx <ctx>
               que <lq>
               bytes 0
               flag a
               cookie 5151
               rqs 0:0
               num 1
               vec[0] <addr>:304
             JEV Qbuf dump for <addr>
               ctx <ctx>
               que <lq>
               bytes 0
               flag a
               cookie 5151
               rqs 0:0
               num 1
               vec[0] <addr>:304
     JEV ques dump for Remote Queues:
       JEV Queue dump for <rq>
         magic 1122334455667788
         type RQUE
         ctx <ctx>
         name 
         lport <sendport>
         dbq 0
           rhint 0
           flags 1
           totsnd 115
           JEV iaops dump for Submitted iaops:
             JEV iaop dump for  <iaop sent>
               stat 0
               q <rq>
               bytes pending 52
               aop <sent>
               JEV aop dump for  <sent>
                 op MsgSnd
                 flag 0
                 ctx <ctx>
                 que (nil)
                 cookie abc
                 rqs 3:0
                 rva (nil)
                 lcnt 0
                 icnt 1
                 vec[0] <addr>:52
           JEV iaops dump for Non-submitted iaops:
             JEV iaop dump for  <iaop queued>
               stat 0
               q <rq>
               bytes pending 54
               aop <queued>
               JEV aop dump for  <queued>
                 op MsgSnd
                 flag 8
                 ctx <ctx>
                 que (nil)
                 cookie 0
                 rqs 3:0
                 rva (nil)
                 lcnt 0
                 icnt 1
                 vec[0] <addr>:54
     JEV rques dump for Pending sends on RQs:
       rq <rq.part>
     JEV iaops dump for iaops:
       JEV iaop dump for  <iaop direct>
         stat 0
         q (nil)
         bytes pending 6
         aop <direct>
         JEV aop dump for  <direct>
           op RdmaRead
           flag 0
           ctx <ctx>
           que (nil)
           cookie 0
           rqs 77:77
           rva <rva direct>
           lcnt 1
           vec[0] <addr>:6
           icnt 0
     JEV iaops dump for Completions queued internally:
       JEV iaop dump for  <iaop early>
         stat 0
         q <rq>
         bytes pending 5
         aop <early>
         JEV aop dump for  <early>
           op RdmaWrite
           flag 0
           ctx <ctx>
           que <rq>
           cookie 0
           rqs 0:0
           rva <rva early>
           lcnt 1
           vec[0] <addr>:5
           icnt 0
       JEV iaop dump for  <iaop late>
         stat 1
         q <rq>
         bytes pending 4
         aop <late>
         JEV aop dump for  <late>
           op RdmaWrite
           flag 0
           ctx <ctx>
           que <rq>
           cookie 0
           rqs 0:0
           rva <rva late>
           lcnt 1
           vec[0] <addr>:4
           icnt 0
     JEV dump for Ports:
)GOLDEN";

TEST_F(DumpGolden, AContextWithQueuesBuffersAndOperations) {
  jev_ctx *ctx = a_->ctx;
  // A local queue of the sender: two slots of library buffers.
  std::vector<uint8_t> lname(jev_sz(ctx, 0), 0);
  jev_rqs rs{9, 9};
  jev_que *mine =
      a_->ops()->create_jev_ops(ctx, &rs, lname.data(), "dumpq", 256, 2, rd_keep, 0, 0x5151, nullptr, 0x7777, nullptr);
  ASSERT_NE(mine, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;

  jev_que *q = open(jevrqflgQUEUE);
  ASSERT_NE(q, nullptr);
  // Two writes: the first in flight, the second queued behind a busy
  // transport; the first's completion waits on the send completion queue
  // while the second's retry finishes at once, so both are completed and
  // queued inside the library, in order.
  jev_aop *early = rdma_op(jevaopRdmaWrite, 0, "early");
  ASSERT_EQ(op(q, early), JEV_INPROGRESS);
  jev_aop *late = rdma_op(jevaopRdmaWrite, 64, "late");
  {
    stub::Inject busy(TRELK_OP_RDMA, 1, TRELK_RETRY, TRELK_EAGAIN);
    ASSERT_EQ(op(q, late), JEV_INPROGRESS);
  }
  a_->nfy(false);
  a_->pass(0);
  ASSERT_EQ(ctx->scq_jev_ctx->count_trelk_ncq, 1u);
  {
    stub::Inject done(TRELK_OP_RDMA, 1, TRELK_DONE, 0);
    ASSERT_EQ(jev_proc_rq_pending(ctx, q), JEV_PEND_EMPTY);
  }
  // A send in flight and one queued behind a busy transport.
  jev_aop *sent = send_op("sent");
  sent->cookie_jev_aop = 0xabc;
  ASSERT_EQ(op(q, sent), JEV_INPROGRESS);
  jev_aop *queued = send_op("queued", ncb_record, jevaopflgSILENT);
  ASSERT_EQ(op_busy(q, queued), JEV_INPROGRESS);
  // A direct read in flight.
  jev_aop *direct = rdma_op(jevaopRdmaRead, 128, "direct");
  direct_in_flight(direct);

  std::map<const void *, std::string> names = {
      {ctx, "<ctx>"},
      {ctx->lctx_jev_ctx, "<lctx>"},
      {ctx->lpt_jev_ctx, "<sendport>"},
      {mine, "<lq>"},
      {mine->lport_jev_que, "<lq.port>"},
      {q, "<rq>"},
      {jev_que_rque(q), "<rq.part>"},
  };
  const std::pair<jev_aop *, const char *> descs[] = {
      {early, "early"}, {late, "late"}, {sent, "sent"}, {queued, "queued"}, {direct, "direct"}};
  for (const auto &d : descs) {
    names[d.first] = std::string("<") + d.second + ">";
    names[d.first->ext_jev_aop] = std::string("<iaop ") + d.second + ">";
    names[reinterpret_cast<void *>(static_cast<uintptr_t>(d.first->rva_jev_aop))] =
        std::string("<rva ") + d.second + ">";
  }
  std::string text;
  {
    dumpt::Sink sink(ctx);
    rs = {7, 7};
    EXPECT_EQ(a_->ops()->qry_jev_ops(ctx, &rs, nullptr, jevAttrDump, nullptr), 0u);
    EXPECT_EQ(rs.ret_jev_rqs, 7u);
    text = dumpt::mask(sink.text(), names);
    for (const dumpt::Line &l : sink.lines()) {
      EXPECT_EQ(l.comp, JEV_TRC_COMP);
      EXPECT_EQ(l.msgid, 0u);
      EXPECT_EQ(l.level, 255u);
    }
  }
  EXPECT_EQ(text, kGolden);
  a_->nfy(true);
}

// List headings, the "Ports:" heading and the two "name" lines carry the
// heading attribute words, every other line the others.
TEST_F(DumpGolden, HeadingsAndNameLinesCarryTheHeadingAttributeWords) {
  jev_que *q = open();
  ASSERT_NE(q, nullptr);
  std::vector<dumpt::Line> lines;
  for (jev_ctx *c : {b_->ctx, a_->ctx}) {
    dumpt::Sink sink(c);
    (void)jev_dump_context(c, 0);
    lines.insert(lines.end(), sink.lines().begin(), sink.lines().end());
  }
  size_t heads = 0;
  for (const dumpt::Line &l : lines) {
    const bool head =
        l.text.find(" dump for ") != std::string::npos && l.text.find(" Queue dump for ") == std::string::npos &&
        l.text.find(" Qbuf dump for ") == std::string::npos && l.text.find(" Context dump for ") == std::string::npos;
    const bool name = l.text.find("   name ") != std::string::npos;
    const uint64_t cls = head || name ? 7 : 9;
    EXPECT_EQ(l.a1, cls << 48) << l.text;
    EXPECT_EQ(l.a2, (cls << 48) | 0x2084u) << l.text;
    heads += head || name;
  }
  // b: its local queue's list heading, its two name lines, both buffer
  // lists, "Ports:"; a: the remote queue's list heading, its name line,
  // "Ports:".
  EXPECT_EQ(heads, 9u);
}

}  // namespace

namespace {

// A remote queue whose close failed is still open: the dump lists it under
// its own heading, after the remote queues.
TEST_F(DumpGolden, ARemoteQueueWhoseCloseFailedIsListedOnItsOwn) {
  jev_que *open_q = open();
  jev_que *detached = open();
  ASSERT_NE(open_q, nullptr);
  ASSERT_NE(detached, nullptr);
  {
    stub::Inject disc(TRELK_OP_DISCONNECT, 1, TRELK_ERROR, TRELK_EINJECTED);
    ASSERT_EQ(close(detached), 1u);
  }
  std::string text;
  {
    dumpt::Sink sink(a_->ctx);
    (void)jev_dump_context(a_->ctx, 2);
    text = dumpt::mask(sink.text(), {{open_q, "<open>"}, {detached, "<detached>"}});
  }
  const size_t rqs = text.find("     JEV ques dump for Remote Queues:\n       JEV Queue dump for <open>\n");
  const size_t det =
      text.find("     JEV ques dump for Detached Remote Queues:\n       JEV Queue dump for <detached>\n");
  ASSERT_NE(rqs, std::string::npos) << text;
  ASSERT_NE(det, std::string::npos) << text;
  EXPECT_LT(rqs, det);
  EXPECT_GT(text.find("<detached>"), det) << "not among the remote queues";
  EXPECT_EQ(close(detached), 0u);
}

}  // namespace
