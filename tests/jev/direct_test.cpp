// Direct operations on the transport stand-in: by network name (both
// versions), by registration key alone, refusals, liveness of the target,
// the context's list of direct operations in flight.
#include "rq_fixture.h"

namespace {

using rqt::Opts;
using rqt::rec;

// The sender a_ submits a descriptor straight to the target b_, without opening a remote queue,
// and finds the target from a network name or, when the name is null, from the registration key in
// the descriptor. An operation with a callback returns JEV_INPROGRESS and sits on the context's
// list until its completion is delivered; one without a callback returns its final status at once.
// Either way the tests look for the same end state: the descriptor back with the client, the list
// empty and no internal operation left in the pool.
class Direct : public rqt::RqTest {
 protected:
  uint32_t direct(jev_aop *d, const void *name) {
    return a_->ops()->direct_op_jev_ops(a_->ctx, d, static_cast<const jev_name *>(name));
  }
  // The list is circular with its head inside the context, so the walk ends on returning to the
  // head; a head that points to itself counts as 0.
  size_t in_flight() const {
    size_t n = 0;
    for (jev_list *l = a_->ctx->iaop_jev_ctx.wrplknxt; l != &a_->ctx->iaop_jev_ctx; l = l->wrplknxt) n++;
    return n;
  }
  // The target's name in version 1 (the same port id at offset 40).
  std::vector<uint8_t> v1_name() const {
    // Builds the header by hand and takes the port id out of the fixture's current name with
    // jev_name_read, so both versions lead to the same target.
    const uint64_t pidsz = b_->ctx->lpidsz_jev_ctx;
    std::vector<uint8_t> n(JEV_NAME_V1_PIDOFF + pidsz, 0);
    jev_name_v1 *h = reinterpret_cast<jev_name_v1 *>(n.data());
    h->estr_jev_name = JEV_BYTE_ORDER_WORD;
    h->magic_jev_name = JEV_NAME_MAGIC;
    h->version_jev_name = JEV_NAME_V1;
    h->len_jev_name = JEV_NAME_V1_PIDOFF + pidsz;
    h->nmsgs_jev_name = 8;
    h->maxsz_jev_name = 1024;
    jev_name_view v;
    EXPECT_EQ(jev_name_read(name_.data(), name_.size(), pidsz, &v), 1);
    memcpy(n.data() + JEV_NAME_V1_PIDOFF, v.pid, pidsz);
    return n;
  }
};

TEST_F(Direct, AMessageByNameCompletesThroughTheContextsList) {
  jev_aop *d = send_op("by name");
  // With no queue in the descriptor, the completion must report a null queue too.
  d->q_jev_aop = nullptr;
  ASSERT_EQ(direct(d, name_.data()), JEV_INPROGRESS);
  EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_INPROGRESS);
  // The library holds the descriptor from here until the completion; the client may not reuse it
  // before then.
  EXPECT_FALSE(rqt::client_owned(d));
  EXPECT_EQ(in_flight(), 1u);
  ASSERT_TRUE(both(1));
  EXPECT_EQ(rec().msgs[0], "by name");
  EXPECT_EQ(rec().seen[0].aop, d);
  EXPECT_TRUE(rec().seen[0].client_owned);
  EXPECT_EQ(rec().seen[0].rs.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(rec().seen[0].q, nullptr) << "no queue";
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(pool_live(), 0);
}

TEST_F(Direct, ASynchronousMessageByNameLeavesNothingBehind) {
  // A null callback makes the operation synchronous, so the status is final when direct returns
  // and nothing has to be polled on the sender.
  jev_aop *d = send_op("sync", nullptr);
  EXPECT_EQ(direct(d, name_.data()), JEV_SUCC);
  EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(pool_live(), 0);
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(rec().msgs[0], "sync");
}

TEST_F(Direct, AVersionOneNameIsUsedAndNeverJudgedDead) {
  qev_grp_table *t = host_grptable_create(8);
  ASSERT_NE(t, nullptr);
  Opts oa;
  // Gives the sender a group table, so that liveness could be judged; no member is marked active
  // in it here, and the send must still go through.
  oa.table = t;
  restart(oa, Opts());
  std::vector<uint8_t> n = v1_name();
  jev_aop *d = send_op("v1", nullptr);
  ASSERT_EQ(direct(d, n.data()), JEV_SUCC) << d->rqs_jev_aop.err_jev_rqs;
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(rec().msgs[0], "v1");
  // The contexts go first, because the sender was started with this table.
  stop();
  host_grptable_destroy(t);
}

TEST_F(Direct, AnRdmaWriteByKeyAlone) {
  jev_aop *d = rdma_op(jevaopRdmaWrite, 128, "written");
  ASSERT_EQ(direct(d, nullptr), JEV_INPROGRESS);
  EXPECT_EQ(in_flight(), 1u);
  ASSERT_TRUE(complete(1));
  EXPECT_EQ(rec().seen[0].rs.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(memcmp(mem_ + 128, "written", 7), 0);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(Direct, AFetchAndAddByKeyAlone) {
  uint64_t start = 40;
  memcpy(mem_ + 256, &start, 8);
  jev_aop *d = fadd_op(256, 2);
  ASSERT_EQ(direct(d, nullptr), JEV_INPROGRESS);
  ASSERT_TRUE(complete(1));
  // The result is the value before the addition, 40, while the target's memory holds 40 + 2 = 42.
  EXPECT_EQ(rqt::op_of(d)->result, 40u);
  uint64_t now = 0;
  memcpy(&now, mem_ + 256, 8);
  EXPECT_EQ(now, 42u);
}

TEST_F(Direct, RefusedBeforeAnythingIsSubmitted) {
  capture_trace();
  stub::ScopedLog log;
  // two-sided types need a name
  for (uint32_t type : {static_cast<uint32_t>(jevaopMsgSnd), static_cast<uint32_t>(jevaopMsgRcv)}) {
    SCOPED_TRACE(type);
    jev_aop *d = send_op("x");
    // Only the type is changed on an otherwise good send, so the missing name is the one reason
    // for the refusal.
    d->op_jev_aop = type;
    EXPECT_EQ(direct(d, nullptr), JEV_FAIL);
    EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, JEV_ERR_INVAL);
    EXPECT_TRUE(rqt::client_owned(d));
  }
  EXPECT_EQ(traced("JEV NAME Required for non-atomic operations"), 2u);
  // a name of the other byte order, and one that does not read
  std::vector<uint8_t> swapped(name_);
  const uint32_t other = __builtin_bswap32(JEV_BYTE_ORDER_WORD);
  memcpy(swapped.data(), &other, 4);
  std::vector<uint8_t> bad(name_);
  bad[4] ^= 0xff;  // the magic
  for (const std::vector<uint8_t> *n : {&swapped, &bad}) {
    jev_aop *d = send_op("x");
    EXPECT_EQ(direct(d, n->data()), JEV_FAIL);
    EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, JEV_ERR_INVAL);
  }
  // Both names fail with the same error, but only one of the two refusals writes this text.
  EXPECT_EQ(traced("Invalid NW name"), 1u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_SEND), 0u);
  EXPECT_EQ(pool_live(), 0);
  // no descriptor: nothing to report in
  EXPECT_EQ(direct(nullptr, name_.data()), JEV_FAIL);
}

TEST_F(Direct, AnEmptyPoolAsksForARetry) {
  // Fails the first allocation from the pool of internal operations. This is a shortage and not an
  // error in the request, so the answer is JEV_RETRY and the client has its descriptor back to
  // submit again.
  stub::Inject empty("horvu.mpool.alloc|name=JEV IAOP POOL", 1, 1, 0);
  jev_aop *d = send_op("x");
  EXPECT_EQ(direct(d, name_.data()), JEV_RETRY);
  EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_RETRY);
  EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, JEV_ERR_NOMEM);
  EXPECT_TRUE(rqt::client_owned(d));
}

// The refusal comes after an internal operation was taken, so both the list and the pool must be
// back at zero, and the transport's code reaches the client mapped by jev_lerr2merr.
TEST_F(Direct, ATransportFailureGivesTheInternalOperationBack) {
  stub::Inject fail(TRELK_OP_SEND, 1, TRELK_ERROR, TRELK_EIO);
  jev_aop *d = send_op("x");
  EXPECT_EQ(direct(d, name_.data()), JEV_FAIL);
  EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, jev_lerr2merr(a_->ctx, TRELK_EIO));
  EXPECT_TRUE(rqt::client_owned(d));
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(pool_live(), 0);
}

using DirectDeath = Direct;
TEST_F(DirectDeath, AGatherWithoutRemoteRegionsEndsTheProcess) {
  // The threadsafe style runs the test again from the start in a fresh child process, rather than
  // going on in a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  jev_aop *d = rdma_op(jevaopRdmaReadGather, 0, "g");
  d->icnt_regcnt_jev_aop = 0;
  a_->cl.echo = true;
  EXPECT_DEATH((void)direct(d, nullptr), "JEV_DIRECT_OP: 0/invalid rem reg count");
}

// ------------------------------------------------------------------
// Liveness of the target
// ------------------------------------------------------------------

class DirectLive : public Direct {
 protected:
  // The sender with the shared table; the target is member 4, serial 2
  // (its names and keys carry that).
  void SetUp() override { table_ = start_member4(0); }
  // Contexts before table: the sender was started with the table and must be gone when it is
  // destroyed.
  void TearDown() override {
    stop();
    host_grptable_destroy(table_);
  }
  qev_grp_table *table_ = nullptr;
};

TEST_F(DirectLive, ADeadTargetIsRefusedByNameAndByKey) {
  // Shows that the name works while member 4 has serial 2, so the refusals below can only come
  // from the change to the table.
  ASSERT_EQ(direct(send_op("alive", nullptr), name_.data()), JEV_SUCC);
  // The member is still active, but under serial 3, and the name and key carry serial 2: being
  // active is not enough, the serial must match as well.
  host_grptable_set(table_, 4, QEVGRPACTIVE, 3);  // restarted
  capture_trace();
  stub::ScopedLog log;
  jev_aop *m = send_op("dead");
  EXPECT_EQ(direct(m, name_.data()), JEV_FAIL);
  EXPECT_EQ(m->rqs_jev_aop.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(m->rqs_jev_aop.err_jev_rqs, JEV_ERR_GRPDOWN);
  jev_aop *w = rdma_op(jevaopRdmaWrite, 0, "dead");
  // With no name given, the member and serial are taken from the key.
  EXPECT_EQ(direct(w, nullptr), JEV_FAIL);
  EXPECT_EQ(w->rqs_jev_aop.err_jev_rqs, JEV_ERR_GRPDOWN);
  EXPECT_EQ(traced("DIRECT_OP: MCTX"), 2u);
  EXPECT_EQ(traced("Group id:4 Group Ser:2 is not active"), 2u);
  // Liveness is checked before the transport is asked, so neither a send nor an RDMA operation was
  // tried.
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_SEND), 0u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_RDMA), 0u);
  EXPECT_EQ(pool_live(), 0);
}

TEST_F(DirectLive, AKeyWithoutInstanceInformationIsNeverJudgedDead) {
  // Down with the matching serial 2, a state in which a key with instance information would be
  // refused.
  host_grptable_set(table_, 4, QEVGRPDOWN, 2);
  // Works on a copy, so that clearing the flags does not change the fixture's own key.
  jev_key *plain = static_cast<jev_key *>(malloc(jev_sz(b_->ctx, 1)));
  memcpy(plain, key_, jev_sz(b_->ctx, 1));
  // The flags say whether the key carries instance information; at 0 there is nothing to compare
  // with the table, and the write goes ahead.
  plain->flags_jev_key = 0;
  jev_aop *w = rdma_op(jevaopRdmaWrite, 0, "plain", plain);
  EXPECT_EQ(direct(w, nullptr), JEV_INPROGRESS);
  ASSERT_TRUE(complete(1));
  EXPECT_EQ(rec().seen[0].rs.ret_jev_rqs, JEV_SUCC);
  free(plain);
}

}  // namespace
