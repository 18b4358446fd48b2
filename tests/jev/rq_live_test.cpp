// Liveness of a target group member in both forms of the host's group
// state (the shared group table, the per-process group client), the
// serial that the process-area form pins, and the cancel check of
// in-flight one-sided operations towards members that are gone.
#include <gtest/gtest.h>
#include <string.h>

#include "rq_fixture.h"

namespace {

using rqt::client_owned;
using rqt::Inst;
using rqt::ncb_record;
using rqt::Opts;
using rqt::rec;
using rqt::RqTest;

constexpr uint32_t kNone = JEV_GRPSER_INVALID;

class RqLive : public RqTest {
 protected:
  void TearDown() override {
    RqTest::TearDown();
    host_grptable_destroy(table_);
    host_grpclient_destroy(client_);
  }
  // The sender with the shared table of 8 group ids.
  void with_table() {
    table_ = host_grptable_create(8);
    ASSERT_NE(table_, nullptr);
    Opts oa;
    oa.table = table_;
    restart(oa, Opts());
  }
  // The sender with a group client of 16 instances (and a table that the
  // client's presence makes the library ignore).
  void with_client(bool immclient) {
    client_ = host_grpclient_create(16);
    table_ = host_grptable_create(8);
    ASSERT_NE(client_, nullptr);
    Opts oa;
    oa.client = client_;
    oa.table = table_;
    oa.flags = immclient ? jevinitIMMCLIENT : 0;
    restart(oa, Opts());
  }
  int alive(uint32_t grpid, uint32_t *serial) { return jev_group_alive(a_->ctx, grpid, serial, "TEST"); }
  qev_grp_table *table_ = nullptr;
  wuq_grp_client *client_ = nullptr;
};

TEST_F(RqLive, SharedTableTruthTable) {
  with_table();
  const uint8_t A = QEVGRPACTIVE, D = QEVGRPDOWN;
  struct Case {
    int entry;  // -1: no entry
    uint8_t flags;
    uint32_t ser, grpid, target;
    int want;
  } cases[] = {
      {1, A, 5, 1, 5, 1},     {1, A, 5, 1, 4, 0},           {1, A, 5, 1, 6, 1},     {1, D, 5, 1, 5, 0},
      {1, D, 5, 1, 6, 1},     {1, D, 5, 1, 4, 0},           {1, 0, 5, 1, 4, 1},     {1, 0, 5, 1, 9, 1},
      {1, A | D, 5, 1, 5, 1}, {1, A | D, 5, 1, 4, 0},       {1, A, 5, 1, kNone, 1}, {-1, 0, 0, 1, 3, 1},
      {1, D, 5, 8, 3, 1},     {1, D, 5, 0xfffffffeu, 3, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "entry " << c.entry << " flags " << int(c.flags) << " ser " << c.ser << " grpid "
                                    << c.grpid << " target " << c.target);
    if (c.entry < 0)
      host_grptable_clear(table_, 1);
    else
      host_grptable_set(table_, 1, c.flags, c.ser);
    uint32_t s = c.target;
    EXPECT_EQ(alive(c.grpid, &s), c.want);
    EXPECT_EQ(s, c.target) << "the table form never writes the serial";
  }
  // Without a table every target is alive.
  a_->ctx->qevgrp_jev_ctx = nullptr;
  uint32_t s = 1;
  EXPECT_EQ(alive(1, &s), 1);
}

TEST_F(RqLive, SharedTableTraces) {
  with_table();
  a_->ctx->grpser_jev_ctx = 12;
  capture_trace();
  uint32_t s = kNone;
  EXPECT_EQ(alive(2, &s), 1);
  EXPECT_EQ(traced("TEST:Using QEV tobiv Grp mgmt for CTX="), 1u);
  EXPECT_EQ(traced("Grpid:2 GrpSer:4294967295 ctx->grpser:12 INVALID"), 1u);
}

TEST_F(RqLive, ProcessAreaTruthTable) {
  with_client(true);
  struct Case {
    bool present;
    uint32_t inc, own, inst, target;
    int want;
    uint32_t pinned;  // the serial afterwards
  } cases[] = {
      {false, 0, 3, 3, kNone, 1, kNone}, {false, 0, 3, 3, 7, 0, 7},         {true, 7, 3, 3, 7, 1, 7},
      {true, 7, 3, 3, 9, 1, 9},          {true, 7, 3, 3, 6, 0, 6},          {true, 7, 3, 3, kNone, 1, 7},
      {true, 7, kNone, 3, 6, 1, 6},      {true, 7, 8, 3, 6, 1, 6},          {true, 7, 3, kNone, 6, 1, 6},
      {true, 7, 3, 16, 7, 0, 7},         {true, 7, 3, 16, kNone, 1, kNone}, {true, 7, 3, 0xfffffffeu, 5, 0, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "present " << c.present << " inc " << c.inc << " own " << c.own << " inst "
                                    << c.inst << " target " << c.target);
    // Instance 3 carries the case; instances past the client's 16 have no
    // member whatever the host's memory holds beyond its arrays.
    host_grpclient_set(client_, 3, c.present, c.inc);
    host_grpclient_set(client_, 15, 1, c.inc);
    a_->ctx->grpser_jev_ctx = c.own;
    uint32_t s = c.target;
    EXPECT_EQ(alive(c.inst, &s), c.want);
    EXPECT_EQ(s, c.pinned);
  }
}

TEST_F(RqLive, ProcessAreaTraces) {
  with_client(true);
  host_grpclient_set(client_, 5, 1, 9);
  a_->ctx->grpser_jev_ctx = 2;
  capture_trace();
  uint32_t s = kNone;
  EXPECT_EQ(alive(5, &s), 1);
  EXPECT_EQ(traced("TEST: Using WUQ tobr Grp mgmt for CTX="), 1u);
  EXPECT_EQ(traced("Check Instance 5 state: cmapaddr="), 1u);
  EXPECT_EQ(traced("myinc = 2 cbin[] = 9 curstate = 1 binc = 4294967295"), 1u);
  EXPECT_EQ(traced("Fixing GrpSer to 9"), 1u);
  EXPECT_EQ(traced("grpid:5 grpser:9 Instance Active"), 1u);
  stub_horvu_trc_clear();
  s = 8;
  EXPECT_EQ(alive(5, &s), 0);
  EXPECT_EQ(traced("Inst 5 bounce mybinc 2; rembinc 9; sending to binc 8"), 1u);
  EXPECT_EQ(traced("grpid:5 grpser:8 : Instance bounced/down"), 1u);
  // The group id of no group reads nothing.
  stub_horvu_trc_clear();
  s = 8;
  EXPECT_EQ(alive(kNone, &s), 1);
  EXPECT_EQ(traced("Check Instance"), 0u);
}

TEST_F(RqLive, WithoutTheImmediateClientFlagEveryTargetIsAlive) {
  with_client(false);
  host_grpclient_set(client_, 5, 0, 0);
  capture_trace();
  uint32_t s = 8;
  EXPECT_EQ(alive(5, &s), 1);
  EXPECT_EQ(traced("TEST: MCTX"), 1u);
  EXPECT_EQ(traced("grpid:5 grpser:8 ;  No Immediate client"), 1u);
  EXPECT_EQ(traced("Check Instance"), 0u);
}

TEST_F(RqLive, AnOperationPinsTheQueuesUnknownSerial) {
  client_ = host_grpclient_create(16);
  ASSERT_NE(client_, nullptr);
  const Inst target{3, kNone};
  Opts oa, ob;
  oa.client = client_;
  oa.flags = jevinitIMMCLIENT;
  ob.inst = &target;
  restart(oa, ob);
  host_grpclient_set(client_, 3, 1, 7);
  jev_que *q = open();
  ASSERT_EQ(rq(q)->grpser_jev_rque, kNone);
  EXPECT_EQ(op(q, send_op("x", nullptr)), JEV_SUCC);
  EXPECT_EQ(rq(q)->grpser_jev_rque, 7u);
  // The instance restarts: the queue's target is gone.
  host_grpclient_set(client_, 3, 1, 8);
  jev_aop *d = send_op("y", nullptr);
  EXPECT_EQ(op(q, d), JEV_FAIL);
  EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, JEV_ERR_GRPDOWN);
  EXPECT_EQ(close(q), 0u);
}

// ------------------------------------------------------------------
// The cancel check
// ------------------------------------------------------------------

class RqCancel : public RqLive {
 protected:
  // The sender with the shared table; the target is member 4, serial 2
  // (its key carries that).
  void SetUp() override { table_ = start_member4(jevinitIMMCLIENT); }
  // A queue with RDMA writes in flight and a send queued behind a busy
  // transport (so it is on the list of queues with queued operations).
  jev_que *busy_queue(jev_aop **write, int writes = 1) {
    jev_que *q = open(jevrqflgQUEUE);
    for (int i = 0; i < writes; i++) {
      *write = rdma_op(jevaopRdmaWrite, 64 * i, "w");
      writes_.push_back(*write);
      EXPECT_EQ(op(q, *write), JEV_INPROGRESS);
    }
    queued_ = send_op("queued");
    EXPECT_EQ(op_busy(q, queued_), JEV_INPROGRESS);
    return q;
  }
  std::vector<jev_aop *> writes_;
  jev_aop *queued_ = nullptr;
  int32_t check() {
    jev_rqs rs{9, 9};
    const int32_t r = jev_cancelchk(a_->ctx, &rs, 0, 0);
    EXPECT_EQ(rs.ret_jev_rqs, 9u) << "not written";
    return r;
  }
};

TEST_F(RqCancel, ADeadTargetIsDisconnectedOnce) {
  jev_aop *w = nullptr;
  jev_que *q = busy_queue(&w, 2);
  stub::ScopedLog log;
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_DISCONNECT), 0u) << "alive";
  host_grptable_set(table_, 4, QEVGRPACTIVE, 3);  // restarted
  capture_trace();
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_DISCONNECT), 1u) << "two dead writes, one disconnect";
  EXPECT_EQ(traced("CANCELCHK: isactive=0 grpid=4, grpser=2"), 1u) << "the second is not looked at";
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_GET_PID_FOR_BID), 1u);
  // The writes come back failed, each once; the queued send goes on.
  EXPECT_TRUE(complete(3));
  for (jev_aop *w : writes_) {
    EXPECT_EQ(rec().count(w), 1u);
    EXPECT_EQ(w->rqs_jev_aop.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(w->rqs_jev_aop.err_jev_rqs, jev_lerr2merr(a_->ctx, TRELK_EFLUSHED));
  }
  EXPECT_EQ(rec().count(queued_), 1u);
  EXPECT_EQ(queued_->rqs_jev_aop.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(close(q), 0u);
  EXPECT_EQ(rec().seen.size(), 3u);
}

TEST_F(RqCancel, OnlyQueuesWithQueuedOperationsAreLookedAt) {
  jev_que *q = open();
  ASSERT_EQ(op(q, rdma_op(jevaopRdmaWrite, 0, "w")), JEV_INPROGRESS);
  host_grptable_set(table_, 4, QEVGRPDOWN, 2);
  stub::ScopedLog log;
  capture_trace();
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_DISCONNECT), 0u);
  EXPECT_EQ(traced("CANCELCHK: lk=(nil) rq=(nil) direct_ops=0"), 1u) << "only the direct operations";
  EXPECT_EQ(close(q), 0u);
}

TEST_F(RqCancel, AKeyWithoutInstanceInformationIsNeverJudgedDead) {
  jev_aop *w = nullptr;
  jev_que *q = busy_queue(&w);
  jev_key *plain = static_cast<jev_key *>(malloc(jev_sz(b_->ctx, 1)));
  memcpy(plain, key_, jev_sz(b_->ctx, 1));
  plain->flags_jev_key = 0;
  w->rkey_jev_aop = plain;  // what the transport took is the same key
  host_grptable_set(table_, 4, QEVGRPDOWN, 2);
  stub::ScopedLog log;
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_DISCONNECT), 0u);
  EXPECT_EQ(close(q), 0u);
  free(plain);
}

TEST_F(RqCancel, AnUnknownOwnerOrAFailedDisconnect) {
  jev_aop *w = nullptr;
  jev_que *q = busy_queue(&w);
  host_grptable_set(table_, 4, QEVGRPDOWN, 2);
  stub::ScopedLog log;
  capture_trace();
  {
    stub::Inject no_owner(TRELK_OP_GET_PID_FOR_BID, 1, TRELK_ERROR, TRELK_EINVAL);
    EXPECT_EQ(check(), 0);
  }
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_DISCONNECT), 0u);
  EXPECT_EQ(traced("CANCELCHK: no peer known for key"), 1u);
  {
    stub::Inject fail(TRELK_OP_DISCONNECT, 1, TRELK_ERROR, TRELK_EINJECTED);
    EXPECT_EQ(check(), 1);
  }
  EXPECT_EQ(traced("CANCELCHK: CANCEL ERROR=3 AOP="), 1u);
  EXPECT_EQ(close(q), 0u);
}

TEST_F(RqCancel, DirectOperationsAreCheckedAndGivenBackAtTeardown) {
  // A one-sided operation in flight on the context's own list, the way a
  // direct operation is kept.
  jev_aop *w = rdma_op(jevaopRdmaWrite, 0, "direct");
  direct_in_flight(w);
  host_grptable_set(table_, 4, QEVGRPDOWN, 2);
  stub::ScopedLog log;
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_DISCONNECT), 1u);
  // Teardown finds its (failed) completion and delivers it.
  EXPECT_EQ(jevt::fini(a_->ctx), 0u);
  a_->ctx = nullptr;
  ASSERT_EQ(rec().count(w), 1u);
  EXPECT_EQ(rec().seen[0].rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(rec().seen[0].q, nullptr);
  EXPECT_TRUE(client_owned(w));
}

TEST_F(RqCancel, AGatherWithoutRegionsInFlightIsABrokenInterface) {
  jev_aop *w = nullptr;
  jev_que *q = busy_queue(&w);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  a_->cl.echo = true;
  w->op_jev_aop = jevaopRdmaReadGather;
  w->icnt_regcnt_jev_aop = 0;
  EXPECT_DEATH(check(), "JEV_CANCELCHK: 0/invalid rem reg count");
  a_->cl.echo = false;
  w->op_jev_aop = jevaopRdmaWrite;
  EXPECT_EQ(close(q), 0u);
}

// ------------------------------------------------------------------
// Teardown with operations the transport never completes
// ------------------------------------------------------------------

TEST_F(RqLive, TeardownGivesBackWhatTheTransportStillHolds) {
  with_table();
  jev_que *q = open();
  jev_aop *stuck = send_op("stuck");
  ASSERT_EQ(op_stuck(q, stuck), JEV_INPROGRESS);
  jev_aop *direct = rdma_op(jevaopRdmaWrite, 0, "direct");
  {
    stub::Inject held(TRELK_OP_RDMA, 1, TRELK_INPROGRESS, 0);
    direct_in_flight(direct);
  }
  // Disconnects that fail and waits that drive nothing: the queue's close
  // fails, and both operations stay in flight until teardown gives them
  // back.
  stub::Inject disc(TRELK_OP_DISCONNECT, 1, TRELK_ERROR, TRELK_EINJECTED, STUB_INSTR_FROM_NTH);
  stub::Inject wait(TRELK_OP_WAIT, 1, TRELK_DONE, 0, STUB_INSTR_FROM_NTH);
  EXPECT_EQ(close(q), 1u);
  EXPECT_TRUE(rec().seen.empty());
  EXPECT_EQ(jevt::fini(a_->ctx), 0u);
  a_->ctx = nullptr;
  for (jev_aop *d : {stuck, direct}) {
    ASSERT_EQ(rec().count(d), 1u);
    EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, JEV_ERR_CANCELLED);
    EXPECT_TRUE(client_owned(d));
  }
  EXPECT_EQ(a_->cl.live_blocks(), 0u);
}

TEST_F(RqLive, ALateCompletionOfAnOperationGivenBackIsDropped) {
  with_table();
  jev_que *q = open();
  jev_aop *d = send_op("late");
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  // What teardown does with an operation the transport still holds.
  jev_iaop *iaop = static_cast<jev_iaop *>(d->ext_jev_aop);
  jev_list_remove(&iaop->link_jev_iaop);
  iaop->stat_jev_iaop = ABANDONjeviaopstate;
  iaop->aop_jev_iaop = nullptr;
  iaop->q_jev_iaop = nullptr;
  jev_aop_to_client(d);
  memset(d, 0xee, sizeof *d);  // the client reuses its memory
  EXPECT_TRUE(complete(0));
  for (int i = 0; i < 20 && pool_live() != 0; i++) wait_a(1);
  EXPECT_EQ(pool_live(), 0);
  EXPECT_TRUE(rec().seen.empty());
  EXPECT_EQ(close(q), 0u);
}

}  // namespace
