// The record printers of the state dump on records built in memory: what
// each prints of a record and its parts, what a descriptor's type decides
// about its vectors, names without a terminator, lists that are empty,
// end in a NULL link or never come back to their head, and the names of
// the operation types.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "dump/jev_dump_int.h"
#include "dump_fixture.h"

namespace {

// A context record with nothing but its lists, and a queue record of
// either kind with its part, all zero to begin with.
struct Records {
  std::unique_ptr<jev_ctx> ctx{new jev_ctx{}};
  alignas(8) uint8_t lq_mem[sizeof(jev_que) + sizeof(jev_lque)] = {};
  alignas(8) uint8_t rq_mem[sizeof(jev_que) + sizeof(jev_rque)] = {};
  jev_que *lq = reinterpret_cast<jev_que *>(lq_mem);
  jev_que *rq = reinterpret_cast<jev_que *>(rq_mem);
  Records() {
    for (jev_list *h : {&ctx->lque_jev_ctx, &ctx->rque_jev_ctx, &ctx->rqdet_jev_ctx, &ctx->psend_jev_ctx,
                        &ctx->iaop_jev_ctx, &ctx->icmpl_jev_ctx})
      jev_list_init(h);
    lq->magic_jev_que = JEV_QUE_MAGIC;
    lq->type_jev_que = msgqitypLQUE;
    lq->ctx_jev_que = ctx.get();
    jev_list_init(&jev_que_lq(lq)->qbufs_jev_lque);
    jev_list_init(&jev_que_lq(lq)->allbufs_jev_lque);
    rq->magic_jev_que = JEV_QUE_MAGIC;
    rq->type_jev_que = msgqitypRQUE;
    rq->ctx_jev_que = ctx.get();
    jev_list_init(&jev_que_rque(rq)->iaop_jev_rque);
    jev_list_init(&jev_que_rque(rq)->piaop_jev_rque);
    jev_list_init(&jev_que_rque(rq)->plink_jev_rque);
  }
};

class DumpPrinters : public ::testing::Test {
 protected:
  Records r_;
  dumpt::Sink sink_{r_.ctx.get()};
  jev_ctx *ctx() { return r_.ctx.get(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> v;
    for (const dumpt::Line &l : sink_.lines()) v.push_back(l.text);
    return v;
  }
  // The lines that begin (after their blanks) with the given word.
  std::vector<std::string> with(const std::string &word) const {
    std::vector<std::string> v;
    for (const dumpt::Line &l : sink_.lines()) {
      size_t b = l.text.find_first_not_of(' ');
      if (b != std::string::npos && l.text.compare(b, word.size(), word) == 0) v.push_back(l.text);
    }
    return v;
  }
};

TEST_F(DumpPrinters, AnEmptyContextPrintsItsTwentyLinesAndThePortsHeading) {
  ctx()->state_jev_ctx = FINITjevstate;
  ctx()->cookie_jev_ctx = 0x1234abcdull << 16;
  ctx()->lptsz_jev_ctx = (7ull << 32) | 64;  // only the low half is printed
  ctx()->lpidsz_jev_ctx = 32;
  ctx()->flags_jev_ctx = 0x5e;
  ctx()->initflg_jev_ctx = 0xb;
  EXPECT_EQ(jev_dump_context(ctx(), 77), 0);
  std::vector<std::string> got = texts();
  ASSERT_EQ(got.size(), 21u);
  char head[64];
  snprintf(head, sizeof head, "   JEV Context dump for %p\n", static_cast<void *>(ctx()));
  EXPECT_EQ(got[0], head);
  const char *const rest[] = {
      "     state 2\n",  "     ip 0\n",        "     pending 0\n", "     lctx (nil)\n",  "     lpt (nil)\n",
      "     lptsz 64\n", "     lpidsz 32\n",   "     ltrans 0\n",  "     mtrans 0\n",    "     cookie 1234abcd0000\n",
      "     maxmno 0\n", "     maximdmno 0\n", "     maxsz 0\n",   "     maxwrtspc 0\n", "     tracel 0\n",
      "     tracef 0\n", "     lopt\n",        "     flags 5e\n",  "     initflg b\n",   "     JEV dump for Ports:\n"};
  for (size_t i = 0; i < 20; i++) EXPECT_EQ(got[i + 1], rest[i]) << i;
  for (size_t i = 0; i < 20; i++) EXPECT_EQ(sink_.lines()[i].a1, 9ull << 48) << i;
  EXPECT_EQ(sink_.lines()[20].a1, 7ull << 48);
}

// What a descriptor's vectors print, by its type: the arrays a type does
// not use are not read (their pointers here would fault), and never more
// vectors than a descriptor may carry.
TEST_F(DumpPrinters, ADescriptorPrintsTheVectorsItsTypeUses) {
  jev_vec lv[6], iv[6];
  for (uint32_t i = 0; i < 6; i++) {
    lv[i] = {0x1000u + i, 10u + i, nullptr};
    iv[i] = {0x2000u + i, 20u + i, nullptr};
  }
  jev_vec *const bad = reinterpret_cast<jev_vec *>(uintptr_t{0x8});
  struct Case {
    const char *what;
    uint32_t op, lcnt, icnt;
    jev_vec *lvec, *ivec;
    const char *name;
    size_t nlocal;                  // vector lines before the icnt line
    std::vector<std::string> vecs;  // all vector lines in order
  } cases[] = {
      {"write, no vectors", jevaopRdmaWrite, 0, 0, lv, iv, "RdmaWrite", 0, {}},
      {"write with a message",
       jevaopRdmaWriteMsg,
       2,
       1,
       lv,
       iv,
       "RdmaWriteMsg",
       2,
       {"vec[0] 0x1000:10", "vec[1] 0x1001:11", "vec[0] 0x2000:20"}},
      {"read, more than a descriptor carries",
       jevaopRdmaRead,
       6,
       0,
       lv,
       bad,
       "RdmaRead",
       4,
       {"vec[0] 0x1000:10", "vec[1] 0x1001:11", "vec[2] 0x1002:12", "vec[3] 0x1003:13"}},
      {"send: message vectors only", jevaopMsgSnd, 3, 1, bad, iv, "MsgSnd", 0, {"vec[0] 0x2000:20"}},
      {"atomic: neither array", jevaopAtomCas, 3, 2, bad, bad, "AtomCas", 0, {}},
      {"gather: its regions",
       jevaopRdmaReadGather,
       1,
       2,
       lv,
       bad,
       "RdmaReadGather",
       1,
       {"vec[0] 0x1000:10", "vec[0] 0x3000:30", "vec[1] 0x3001:31"}},
      {"unknown type", 9, 2, 2, bad, bad, "unknown", 0, {}},
      {"no arrays", jevaopRdmaWriteMsg, 2, 2, nullptr, nullptr, "RdmaWriteMsg", 0, {}},
  };
  for (const Case &c : cases) {
    sink_.clear();
    jev_aop a;
    memset(&a, 0, sizeof a);
    a.op_jev_aop = c.op;
    a.lcnt_jev_aop = c.lcnt;
    a.icnt_regcnt_jev_aop = c.icnt;
    a.lvec_jev_aop = c.lvec;
    a.ivec_jev_aop = c.ivec;
    for (uint32_t i = 0; i < 4; i++) a.rvec_jev_aop[i] = {0x3000u + i, 30u + i, nullptr};
    a.rqs_jev_aop = {3, 0};
    EXPECT_EQ(jev_dump_aop(ctx(), &a, 0), 0);
    std::vector<std::string> got = texts();
    ASSERT_EQ(got.size(), 10u + c.vecs.size()) << c.what;
    EXPECT_EQ(got[1], std::string("    op ") + c.name + "\n") << c.what;
    EXPECT_EQ(got[6], "    rqs 3:0\n") << c.what;
    EXPECT_EQ(got[8], "    lcnt " + std::to_string(c.lcnt) + "\n") << c.what;
    EXPECT_EQ(got[9 + c.nlocal], "    icnt " + std::to_string(c.icnt) + "\n") << c.what;
    std::vector<std::string> vecs;
    for (const std::string &l : with("vec[")) vecs.push_back(l.substr(4, l.size() - 5));
    EXPECT_EQ(vecs, c.vecs) << c.what;
  }
}

TEST_F(DumpPrinters, AQueueOfAnotherKindPrintsItsSevenLinesAndNoPart) {
  r_.lq->type_jev_que = 7;
  memset(r_.lq->name_jev_que, 'A', sizeof r_.lq->name_jev_que);  // no terminator
  EXPECT_EQ(jev_dump_que(ctx(), r_.lq, 0), 0);
  std::vector<std::string> got = texts();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[1], "    magic 1122334455667788\n");
  EXPECT_EQ(got[2], "    type Unknown\n");
  EXPECT_EQ(got[4], "    name AAAAAAAAAAAAAAAA\n");
  EXPECT_EQ(got[6], "    dbq 0\n");
}

TEST_F(DumpPrinters, ALocalQueueWithoutHeldBuffersListsAllItsBuffers) {
  jev_lque *lq = jev_que_lq(r_.lq);
  lq->maxmsg_jev_lque = (1ull << 32) | 8;  // the low half
  lq->maxmsgsz_jev_lque = 304;
  lq->queued_jev_lque = 2;
  lq->flags_jev_lque = jevlqLIBBUF;
  lq->totrcvd_jev_lque = 1ull << 40;
  memset(lq->uname_jev_lque, 'n', sizeof lq->uname_jev_lque);  // no terminator
  jev_qbuf b[2];
  memset(b, 0, sizeof b);
  for (jev_qbuf &x : b) {
    jev_list_init(&x.lnk_jev_qbuf);
    x.aop_jev_qbuf.lcnt_jev_aop = 6;  // more than a buffer holds
    for (uint32_t i = 0; i < JEV_QBUF_NVEC; i++) x.lvec_jev_qbuf[i] = {0x100u + i, 1, nullptr};
    jev_list_insert_tail(&lq->allbufs_jev_lque, &x.glnk_jev_qbuf);
  }
  EXPECT_EQ(jev_dump_que(ctx(), r_.lq, 0), 0);
  std::vector<std::string> got = texts();
  // Seven queue lines, ten part lines, the one list with two buffers of
  // eight lines and four vectors each.
  ASSERT_EQ(got.size(), 7u + 10u + 1u + 2u * 12u);
  EXPECT_EQ(got[7], "     maxmsg 8\n");
  EXPECT_EQ(got[13], "     name nnnnnnnnnnnnnnn\n");
  EXPECT_EQ(got[14], "     totrcvd 1099511627776\n");
  EXPECT_EQ(got[16], "     lopt\n");
  EXPECT_EQ(got[17], "     JEV Qbufs dump for All lque buffers:\n");
  EXPECT_TRUE(with("JEV Qbufs dump for Queued").empty());
  EXPECT_EQ(with("JEV Qbuf dump for").size(), 2u);
  EXPECT_EQ(with("vec[").size(), 8u);
  EXPECT_EQ(with("vec[3]").size(), 2u);
}

TEST_F(DumpPrinters, ARemoteQueueWithEverythingSubmittedHasNoNonSubmittedList) {
  jev_rque *rq = jev_que_rque(r_.rq);
  jev_iaop i1;
  memset(&i1, 0, sizeof i1);
  i1.stat_jev_iaop = DISPjeviaopstate;
  i1.q_jev_iaop = r_.rq;
  i1.bytes_jev_iaop = 52;
  jev_list_insert_head(&rq->iaop_jev_rque, &i1.link_jev_iaop);
  rq->totsnd_jev_rque = 52;
  rq->flags_jev_rque = jevrqflgERR;
  EXPECT_EQ(jev_dump_que(ctx(), r_.rq, 0), 0);
  std::vector<std::string> got = texts();
  // Seven queue lines, three part lines, the heading and an internal
  // operation without a descriptor: its five lines.
  ASSERT_EQ(got.size(), 7u + 3u + 1u + 5u);
  EXPECT_EQ(got[8], "     flags 2\n");
  EXPECT_EQ(got[10], "     JEV iaops dump for Submitted iaops:\n");
  EXPECT_EQ(got[12], "         stat 1\n");
  EXPECT_EQ(got[14], "         bytes pending 52\n");
  EXPECT_EQ(got[15], "         aop (nil)\n");
  EXPECT_TRUE(with("JEV iaops dump for Non-submitted").empty());
}

// A list whose links were overwritten: one that ends in a NULL link, and
// one that never comes back to its head.
TEST_F(DumpPrinters, AListWalkEndsAtANullLinkOrAfterItsBound) {
  jev_rque parts[2];
  memset(parts, 0, sizeof parts);
  jev_list *head = &ctx()->psend_jev_ctx;
  head->wrplknxt = &parts[0].plink_jev_rque;
  parts[0].plink_jev_rque.wrplknxt = nullptr;
  EXPECT_EQ(jev_dump_rques_psends(ctx(), head, "Pending sends on RQs:", 4), 0);
  std::vector<std::string> got = texts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "     JEV rques dump for Pending sends on RQs:\n");
  char rq[64];
  snprintf(rq, sizeof rq, "       rq %p\n", static_cast<void *>(&parts[0]));
  EXPECT_EQ(got[1], rq);

  // 0 -> 1 -> 0 -> ...: cut after the bound, with a line that says so.
  sink_.clear();
  parts[0].plink_jev_rque.wrplknxt = &parts[1].plink_jev_rque;
  parts[1].plink_jev_rque.wrplknxt = &parts[0].plink_jev_rque;
  sink_.only("walk stopped");
  EXPECT_EQ(jev_dump_rques_psends(ctx(), head, "Pending sends on RQs:", 4), 0);
  EXPECT_EQ(sink_.skipped(), 1u + JEV_DUMP_MAXWALK);
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_EQ(sink_.lines()[0].text, "       list walk stopped after " + std::to_string(JEV_DUMP_MAXWALK) + " entries\n");
  head->wrplknxt = head->wrplkprv = head;
}

TEST_F(DumpPrinters, EmptyListsPrintNothing) {
  jev_list h;
  jev_list_init(&h);
  EXPECT_EQ(jev_dump_ques(ctx(), &h, "Local Queues:", 4), 0);
  EXPECT_EQ(jev_dump_qbufs(ctx(), &h, "Queued buffers:", 4, JEV_DUMP_LNK), 0);
  EXPECT_EQ(jev_dump_iaops(ctx(), &h, "iaops:", 4), 0);
  EXPECT_EQ(jev_dump_rques_psends(ctx(), &h, "Pending sends on RQs:", 4), 0);
  EXPECT_TRUE(sink_.lines().empty());
}

// The names of the types 0 to 8 are the operations table's
// (jev_aop_type_str); past them there is no name.
TEST(DumpNames, OperationTypes) {
  EXPECT_STREQ(jev_aopstr(jevaopRdmaRead), "RdmaRead");
  EXPECT_STREQ(jev_aopstr(jevaopRdmaReadGather), "RdmaReadGather");
  EXPECT_EQ(jev_aopstr(9), nullptr);
  EXPECT_EQ(jev_aopstr(0xffffffffu), nullptr);
}

// Without a trace sink nothing is written (and nothing fails).
TEST(DumpNoSink, NothingIsWritten) {
  Records r;
  EXPECT_EQ(jev_dump_context(r.ctx.get(), 2), 0);
  EXPECT_EQ(jev_dump_que(r.ctx.get(), r.lq, 0), 0);
}

}  // namespace
