// Submission on remote queues: synchronous and asynchronous operations,
// operations queued behind a busy transport and their retries (by the
// pass and on write space), the order in which completions reach their
// callbacks, and the byte counters.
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

using RqSubmit = RqTest;

// The null callback is what makes this send synchronous. The return value is then the final
// result, the descriptor is the client's again on return, and no internal operation stays out of
// the pool.
TEST_F(RqSubmit, ASynchronousSendIsFinalAndShowsNoStaleStatus) {
  jev_que *q = open();
  jev_aop *d = send_op("sync", nullptr);
  d->rqs_jev_aop = {JEV_FAIL, 33};  // left from an earlier use
  stub::ScopedLog log;
  EXPECT_EQ(op(q, d), JEV_SUCC);
  EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, 0u);
  EXPECT_TRUE(client_owned(d));
  EXPECT_EQ(d->ctx_jev_aop, a_->ctx);
  auto lines = stub::log_lines();
  // Asserted before the loop, which would pass without checking anything if no send had been
  // logged.
  ASSERT_EQ(stub_instr_log_count(TRELK_OP_SEND), 1u);
  for (auto &l : lines)
    if (l.rfind(TRELK_OP_SEND, 0) == 0) {
      EXPECT_NE(l.find("cookie=0x0 "), std::string::npos) << l;
    }
  EXPECT_EQ(rq(q)->totsnd_jev_rque, 0u) << "synchronous sends are not counted on the queue";
  // The per-context byte counter does include synchronous sends: the header plus the 4 bytes of
  // "sync".
  EXPECT_EQ(sent(), JEV_HDR_SIZE + 4u);
  EXPECT_EQ(pool_live(), 0);
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(rec().msgs[0], "sync");
  EXPECT_EQ(close(q), 0u);
}

// While the send is in flight the descriptor reads JEV_INPROGRESS and points to an internal
// operation. That operation sits on the queue's list and holds the byte count. Completion has to
// undo all of this before the client's callback sees the descriptor.
TEST_F(RqSubmit, AnAsynchronousSendBelongsToTheLibraryUntilItsCallback) {
  jev_que *q = open();
  jev_aop *d = send_op("async");
  // A stale failure is planted so that the status must be overwritten at submission, not just at
  // completion.
  d->rqs_jev_aop = {JEV_FAIL, 33};
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_INPROGRESS);
  EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, 0u);
  EXPECT_FALSE(client_owned(d));
  jev_iaop *iaop = static_cast<jev_iaop *>(d->ext_jev_aop);
  ASSERT_NE(iaop, nullptr);
  // The list head's next link is this operation's own link, so it is the first entry in flight on
  // the queue.
  EXPECT_EQ(rq(q)->iaop_jev_rque.wrplknxt, &iaop->link_jev_iaop);
  // Header plus the 5 bytes of "async". The same figure is added to the queue's counter at
  // submission, before any completion.
  EXPECT_EQ(iaop->bytes_jev_iaop, JEV_HDR_SIZE + 5u);
  EXPECT_EQ(rq(q)->totsnd_jev_rque, JEV_HDR_SIZE + 5u);
  EXPECT_EQ(pool_live(), 1);
  ASSERT_TRUE(complete(1));
  // This is what the callback recorded while it ran, so the checks below describe the descriptor
  // at that moment and not after the pass had ended.
  const rqt::Seen &s = rec().seen[0];
  EXPECT_EQ(s.aop, d);
  EXPECT_TRUE(s.client_owned) << "given back before the callback";
  EXPECT_EQ(s.rs.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(s.rs.err_jev_rqs, 0u);
  EXPECT_EQ(s.q, q);
  EXPECT_EQ(a_->ctx->cbfired_jev_ctx, 1u);
  EXPECT_EQ(pool_live(), 0);
  EXPECT_TRUE(jev_list_empty(&rq(q)->iaop_jev_rque));
  EXPECT_EQ(close(q), 0u);
}

// Resubmitting from inside the callback works because ownership and status go back to the client
// before the call. If they were returned after it, the library would overwrite the new
// submission's state.
TEST_F(RqSubmit, ACallbackMaySubmitItsOwnDescriptorAgain) {
  jev_que *q = open();
  jev_aop *d = send_op("again");
  int rounds = 0;
  rec().in = [&](jev_aop *aop) {
    // Rounds 1 and 2 submit again and round 3 does not, so one submission from the test and two
    // from the callback give three completions and three messages.
    if (++rounds < 3) {
      EXPECT_EQ(a_->ops()->op_jev_ops(q, aop), JEV_INPROGRESS);
    }
  };
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  ASSERT_TRUE(complete(3));
  EXPECT_EQ(rec().count(d), 3u);
  ASSERT_TRUE(receive(3));
  EXPECT_EQ(close(q), 0u);
}

// A synchronous send has no callback through which a queued result could be reported, so it is
// refused with JEV_RETRY while older operations wait, even if the transport would take it. Sending
// it directly would break the queue's order.
TEST_F(RqSubmit, SynchronousSendsWaitBehindQueuedOperations) {
  jev_que *q = open(jevrqflgQUEUE);
  jev_aop *queued = send_op("queued");
  ASSERT_EQ(op_busy(q, queued), JEV_INPROGRESS);
  // A queue with waiting operations is linked on the context's pending-send list, where the
  // progress pass finds it.
  EXPECT_EQ(a_->ctx->psend_jev_ctx.wrplknxt, &rq(q)->plink_jev_rque);
  jev_aop *sync = send_op("sync", nullptr);
  EXPECT_EQ(op(q, sync), JEV_RETRY) << "the transport has room, but it would overtake";
  EXPECT_EQ(sync->rqs_jev_aop.err_jev_rqs, JEV_ERR_SYNCPEND);
  // The pass retries "queued" and unlinks the queue. After that the unchanged synchronous
  // descriptor goes straight through.
  a_->progress();
  EXPECT_TRUE(jev_list_empty(&a_->ctx->psend_jev_ctx));
  EXPECT_EQ(op(q, sync), JEV_SUCC);
  ASSERT_TRUE(receive(2));
  EXPECT_EQ(rec().msgs, (std::vector<std::string>{"queued", "sync"}));
  EXPECT_EQ(close(q), 0u);
}

TEST_F(RqSubmit, QueuedOperationsReachTheTransportInSubmissionOrder) {
  jev_que *q = open(jevrqflgQUEUE);
  std::vector<jev_aop *> d;
  {
    // The stub refuses from the first send call onwards until this scope ends, so all ten
    // submissions meet a busy transport and queue up.
    stub::Inject busy(TRELK_OP_SEND, 1, TRELK_RETRY, TRELK_EAGAIN, STUB_INSTR_FROM_NTH);
    for (int i = 0; i < 10; i++) {
      d.push_back(send_op(rqt::tagged("m", i)));
      ASSERT_EQ(op(q, d.back()), JEV_INPROGRESS);
      EXPECT_EQ(d.back()->rqs_jev_aop.ret_jev_rqs, JEV_INPROGRESS);
      EXPECT_FALSE(client_owned(d.back()));
    }
  }
  // Every later submission first retried the oldest one, which the busy
  // transport kept refusing.
  EXPECT_EQ(stub_instr_calls(TRELK_OP_SEND), 10u);
  // A queued operation holds its internal operation from the pool just as one in flight does.
  EXPECT_EQ(pool_live(), 10);
  ASSERT_TRUE(both(10));
  // Completion order and arrival order are checked separately, since either could be wrong while
  // the other is right.
  for (int i = 0; i < 10; i++) EXPECT_EQ(rec().seen[i].aop, d[i]);
  for (int i = 0; i < 10; i++) EXPECT_EQ(rec().msgs[i], rqt::tagged("m", i));
  EXPECT_EQ(pool_live(), 0);
  EXPECT_EQ(close(q), 0u);
}

// Without jevrqflgQUEUE nothing is kept for later: the internal operation goes back to the pool,
// the context's pending list stays empty, and the client holds the descriptor with the transport's
// error translated by jev_lerr2merr.
TEST_F(RqSubmit, WithoutQueueingABusyTransportIsTheClientsToRetry) {
  jev_que *q = open();
  jev_aop *d = send_op("busy");
  EXPECT_EQ(op_busy(q, d), JEV_RETRY);
  EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_RETRY);
  EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, jev_lerr2merr(a_->ctx, TRELK_EAGAIN));
  EXPECT_TRUE(client_owned(d));
  EXPECT_EQ(pool_live(), 0);
  EXPECT_TRUE(jev_list_empty(&a_->ctx->psend_jev_ctx));
  // The refused descriptor can be submitted again as it is; its earlier JEV_RETRY status does not
  // get in the way.
  EXPECT_EQ(op(q, d), JEV_INPROGRESS);
  EXPECT_EQ(close(q), 0u);
}

// JEV_SUCC from the submission is the completion, even though this descriptor has a callback. A
// client that also waited for the callback would wait in vain.
TEST_F(RqSubmit, AnOperationTheTransportFinishesAtOnceHasNoCallback) {
  jev_que *q = open();
  jev_aop *d = rdma_op(jevaopRdmaWrite, 0, "now");
  d->rqs_jev_aop = {JEV_FAIL, 5};
  {
    stub::Inject done(TRELK_OP_RDMA, 1, TRELK_DONE, 0);
    EXPECT_EQ(op(q, d), JEV_SUCC);
  }
  EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, 0u) << "no failure of the earlier use is left";
  EXPECT_TRUE(client_owned(d));
  // A one-sided write counts its payload alone, here the 3 bytes of "now", with no header. Unlike
  // a synchronous send, it is counted on the queue.
  EXPECT_EQ(rq(q)->totsnd_jev_rque, 3u);
  EXPECT_EQ(pool_live(), 0);
  // A few passes give a wrongly queued completion the chance to show itself before its absence is
  // checked.
  for (int i = 0; i < 5; i++) a_->pass(1);
  EXPECT_TRUE(rec().seen.empty());
  EXPECT_EQ(close(q), 0u);
}

TEST_F(RqSubmit, ARetryThatFinishesAtOnceKeepsTheOrderOfCompletions) {
  jev_que *q = open(jevrqflgQUEUE);
  // An earlier write is in flight; a queued one and a silent queued one
  // finish at once on their retry.
  jev_aop *early = rdma_op(jevaopRdmaWrite, 0, "early");
  // Submitted while the transport still accepts, so its completion will arrive through the
  // transport and not from a retry.
  ASSERT_EQ(op(q, early), JEV_INPROGRESS);
  jev_aop *late = rdma_op(jevaopRdmaWrite, 64, "late");
  jev_aop *silent = rdma_op(jevaopRdmaWrite, 128, "silent", nullptr, jevaopflgSILENT);
  {
    stub::Inject busy(TRELK_OP_RDMA, 1, TRELK_RETRY, TRELK_EAGAIN, STUB_INSTR_FROM_NTH);
    ASSERT_EQ(op(q, late), JEV_INPROGRESS);
    ASSERT_EQ(op(q, silent), JEV_INPROGRESS);
  }
  // The early completion waits on the send completion queue.
  a_->nfy(false);
  // With notifications off, the pass leaves the completion on the send completion queue without
  // processing it. This sets up the hazard: "late" can finish inside its retry while the older
  // completion is still unprocessed.
  a_->pass(0);
  ASSERT_EQ(a_->ctx->scq_jev_ctx->count_trelk_ncq, 1u);
  {
    stub::Inject done(TRELK_OP_RDMA, 1, TRELK_DONE, 0, STUB_INSTR_FROM_NTH);
    // Both retries finish inside this call. To keep the order, the completion of "early" has to be
    // moved from the send completion queue to the context's internal list before "late" is
    // appended there.
    EXPECT_EQ(jev_proc_rq_pending(a_->ctx, q), JEV_PEND_EMPTY);
  }
  EXPECT_TRUE(jev_list_unlinked(&rq(q)->plink_jev_rque));
  EXPECT_TRUE(client_owned(silent)) << "a silent success ends at once";
  EXPECT_EQ(silent->rqs_jev_aop.ret_jev_rqs, JEV_SUCC);
  // The early one first, then the late one; the silent one is not there.
  jev_list *h = &a_->ctx->icmpl_jev_ctx;
  ASSERT_EQ(jev_iaop_of_link(h->wrplknxt)->aop_jev_iaop, early);
  ASSERT_EQ(jev_iaop_of_link(h->wrplknxt->wrplknxt)->aop_jev_iaop, late);
  // The list is circular, so reaching the head after two steps proves that it holds exactly two
  // entries.
  EXPECT_EQ(h->wrplknxt->wrplknxt->wrplknxt, h);
  a_->nfy(true);
  a_->progress();
  ASSERT_EQ(rec().seen.size(), 2u);
  EXPECT_EQ(rec().seen[0].aop, early);
  EXPECT_EQ(rec().seen[1].aop, late);
  EXPECT_EQ(late->rqs_jev_aop.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(pool_live(), 0);
  EXPECT_EQ(close(q), 0u);
}

// A failed retry is reported through the callback, because the submission already answered
// JEV_INPROGRESS. The operation that triggered the retries was never accepted, so it fails through
// its return value and gets no callback.
TEST_F(RqSubmit, AQueuedOperationWhoseRetryFailsIsCompletedOnce) {
  jev_que *q = open(jevrqflgQUEUE);
  jev_aop *first = send_op("first"), *second = send_op("second");
  {
    stub::Inject busy(TRELK_OP_SEND, 1, TRELK_RETRY, TRELK_EAGAIN, STUB_INSTR_FROM_NTH);
    ASSERT_EQ(op(q, first), JEV_INPROGRESS);
    ASSERT_EQ(op(q, second), JEV_INPROGRESS);
  }
  // Taken with both sends queued, to show below that their failure takes bytes off again.
  const uint64_t queued_bytes = rq(q)->totsnd_jev_rque;
  // The target went away: the retry of both fails.
  jev_aop *next = send_op("next");
  {
    stub::Inject gone(TRELK_OP_SEND, 1, TRELK_ERROR, TRELK_EPEERDOWN, STUB_INSTR_FROM_NTH);
    EXPECT_EQ(op(q, next), JEV_FAIL);
  }
  // The new send gets the library's own error for a queue whose waiting operations failed, while
  // the two queued ones carry the transport's error.
  EXPECT_EQ(next->rqs_jev_aop.err_jev_rqs, JEV_ERR_PENDDRAIN);
  EXPECT_TRUE(client_owned(next));
  EXPECT_TRUE(rq(q)->flags_jev_rque & jevrqflgERR);
  EXPECT_TRUE(jev_list_empty(&rq(q)->piaop_jev_rque)) << "nothing waits for ever behind them";
  EXPECT_LT(rq(q)->totsnd_jev_rque, queued_bytes);
  a_->progress();
  ASSERT_EQ(rec().seen.size(), 2u);
  EXPECT_EQ(rec().seen[0].aop, first);
  EXPECT_EQ(rec().seen[1].aop, second);
  for (auto &s : rec().seen) {
    EXPECT_EQ(s.rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(s.rs.err_jev_rqs, jev_lerr2merr(a_->ctx, TRELK_EPEERDOWN));
  }
  // Later passes and the close deliver nothing more.
  a_->progress();
  EXPECT_EQ(close(q), 0u);
  EXPECT_EQ(rec().seen.size(), 2u);
  EXPECT_EQ(pool_live(), 0);
}

// Queueing needs an internal operation to hold the place in line, so with the pool empty even a
// jevrqflgQUEUE queue hands the descriptor back. The shortage is noticed before the transport is
// called.
TEST_F(RqSubmit, NoInternalOperationLeft) {
  jev_que *q = open(jevrqflgQUEUE);
  jev_aop *d = send_op("none");
  stub::ScopedLog log;
  {
    stub::Inject empty("horvu.mpool.alloc|name=JEV IAOP POOL", 1, 1, 0);
    EXPECT_EQ(op(q, d), JEV_RETRY);
  }
  EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, JEV_ERR_NOMEM);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_SEND), 0u);
  EXPECT_TRUE(jev_list_empty(&a_->ctx->psend_jev_ctx));
  EXPECT_TRUE(client_owned(d));
  EXPECT_EQ(close(q), 0u);
}

TEST_F(RqSubmit, CompletionsAreDeliveredInOrder) {
  jev_que *q = open();
  // Two completions in one walk: a's callback answers 0 and ends the walk,
  // b comes with the next pass.
  jev_aop *a = send_op("a"), *b = send_op("b");
  ASSERT_EQ(op(q, a), JEV_INPROGRESS);
  ASSERT_EQ(op(q, b), JEV_INPROGRESS);
  a_->nfy(false);
  // Both completions are collected with notifications off, so that a single walk finds them
  // together.
  a_->pass(0);
  ASSERT_EQ(a_->ctx->scq_jev_ctx->count_trelk_ncq, 2u);
  rec().answer = 0;
  a_->progress();
  ASSERT_EQ(rec().seen.size(), 1u);
  EXPECT_EQ(rec().seen[0].aop, a);
  rec().answer = 1;
  a_->progress();
  ASSERT_EQ(rec().seen.size(), 2u);
  EXPECT_EQ(rec().seen[1].aop, b);

  // c and d fail and wait inside the library; a silent success f and a
  // failure e follow on the send completion queue. c's callback answers 0:
  // d keeps waiting, f ends without a callback all the same, e queues
  // behind d; the next pass delivers d, then e.
  rec().clear();
  jev_aop *c = send_op("c"), *d = send_op("d"), *e = send_op("e");
  jev_aop *f = send_op("f", ncb_record, jevaopflgSILENT);
  ASSERT_EQ(op(q, c), JEV_INPROGRESS);
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  // Disconnecting makes the sends in flight complete with a failure.
  ASSERT_EQ(jev_disconnect(a_->ctx, q->lport_jev_que, rq(q)->lpid_jev_rque, nullptr), TRELK_DONE);
  // Draining moves the failures of c and d off the send completion queue without running
  // callbacks. They now wait on the internal list, ahead of whatever the transport queues next.
  jev_drain_scq(a_->ctx, a_->ctx->scq_jev_ctx);
  ASSERT_TRUE(rec().seen.empty());
  ASSERT_EQ(op(q, f), JEV_INPROGRESS);
  a_->pass(0);  // f's success
  ASSERT_EQ(op(q, e), JEV_INPROGRESS);
  ASSERT_EQ(jev_disconnect(a_->ctx, q->lport_jev_que, rq(q)->lpid_jev_rque, nullptr), TRELK_DONE);
  // The two entries are f's success and e's failure, in that order. The next walk therefore meets
  // c and d on the internal list first and these afterwards.
  ASSERT_EQ(a_->ctx->scq_jev_ctx->count_trelk_ncq, 2u);
  a_->nfy(true);
  rec().answer = 0;
  a_->progress();
  ASSERT_EQ(rec().seen.size(), 1u);
  EXPECT_EQ(rec().seen[0].aop, c);
  // A silent success needs no callback, so it is finished in the very pass that c's answer of 0
  // cut short. Had it waited for delivery, its descriptor would have stayed with the library.
  EXPECT_TRUE(client_owned(f));
  EXPECT_EQ(f->rqs_jev_aop.ret_jev_rqs, JEV_SUCC);
  rec().answer = 1;
  a_->progress();
  ASSERT_EQ(rec().seen.size(), 3u);
  EXPECT_EQ(rec().seen[1].aop, d);
  EXPECT_EQ(rec().seen[2].aop, e);
  for (auto &s : rec().seen) EXPECT_EQ(s.rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(rec().count(f), 0u);
  EXPECT_EQ(pool_live(), 0);
  EXPECT_EQ(close(q), 0u);
}

TEST_F(RqSubmit, CountersFollowEveryOperation) {
  jev_que *q = open();
  // The context counter is compared as a difference, so earlier traffic does not matter.
  const uint64_t s0 = sent();
  jev_aop *w = rdma_op(jevaopRdmaWrite, 0, std::string(40, 'w'));
  ASSERT_EQ(op(q, w), JEV_INPROGRESS);
  EXPECT_EQ(sent() - s0, 40u);
  EXPECT_EQ(rq(q)->totsnd_jev_rque, 40u);
  ASSERT_TRUE(complete(1));
  EXPECT_EQ(rq(q)->totsnd_jev_rque, 40u) << "a success keeps its bytes";
  // A failed completion takes its bytes back from both counters.
  jev_aop *s = send_op(std::string(10, 's'));
  ASSERT_EQ(op(q, s), JEV_INPROGRESS);
  // 40 bytes of the write plus the header and 10 payload bytes of the send. When the send fails,
  // its share is subtracted and 40 remains.
  EXPECT_EQ(sent() - s0, 40u + JEV_HDR_SIZE + 10u);
  ASSERT_EQ(jev_disconnect(a_->ctx, q->lport_jev_que, rq(q)->lpid_jev_rque, nullptr), TRELK_DONE);
  ASSERT_TRUE(complete(2));
  EXPECT_EQ(rec().seen[1].rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(sent() - s0, 40u);
  EXPECT_EQ(rq(q)->totsnd_jev_rque, 40u);
  // The write that kept its bytes in the counters did reach the target's memory.
  EXPECT_EQ(memcmp(mem_, std::string(40, 'w').data(), 40), 0);
  EXPECT_EQ(close(q), 0u);
}

// The remote name records group 6 with serial 10. A submission compares this with the group table,
// so a member that came back under a new serial counts as dead although its group is active.
TEST_F(RqSubmit, AnOperationTowardsADeadGroupIsNotSubmitted) {
  qev_grp_table *t = host_grptable_create(8);
  ASSERT_NE(t, nullptr);
  const Inst target{6, 10};
  Opts oa, ob;
  oa.table = t;
  ob.inst = &target;
  restart(oa, ob);
  jev_que *q = open();
  // With the table at serial 10 the name matches and the send passes, which shows that the later
  // refusal comes from the serial alone.
  ASSERT_EQ(host_grptable_set(t, 6, QEVGRPACTIVE, 10), 0);
  EXPECT_EQ(op(q, send_op("alive", nullptr)), JEV_SUCC);
  // The member came back as serial 11: the name's serial 10 is gone.
  ASSERT_EQ(host_grptable_set(t, 6, QEVGRPACTIVE, 11), 0);
  capture_trace();
  stub::ScopedLog log;
  jev_aop *d = send_op("dead");
  EXPECT_EQ(op(q, d), JEV_FAIL);
  EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, JEV_ERR_GRPDOWN);
  EXPECT_TRUE(rq(q)->flags_jev_rque & jevrqflgERR);
  EXPECT_EQ(traced("JEV_OP: Group is not active - group id: 6\t group ser: 10"), 1u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_SEND), 0u);
  EXPECT_EQ(pool_live(), 0);
  EXPECT_EQ(close(q), 0u);
  // The contexts end first, because one of them was given this table through its options.
  stop();
  host_grptable_destroy(t);
}

TEST_F(RqSubmit, HandlesAndDescriptorsThatCannotBeUsed) {
  jev_aop *d = send_op("x");
  // With a descriptor at hand the error is written into it; with both arguments null the return
  // value is all the caller gets.
  EXPECT_EQ(a_->ops()->op_jev_ops(nullptr, d), JEV_FAIL);
  EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, JEV_ERR_INVAL);
  EXPECT_EQ(a_->ops()->op_jev_ops(nullptr, nullptr), JEV_FAIL);
  // The threadsafe style runs the test program anew for each death check instead of continuing in
  // a forked copy. EXPECT_DEATH matches the child's error output, hence the echo switched on
  // below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  a_->cl.echo = true;
  b_->cl.echo = true;
  EXPECT_DEATH(b_->ops()->op_jev_ops(lq_, d), "jev_op: Wrong Queue Type 0");
  jev_que *q = open();
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  // The descriptor is still in flight, so its magic is not the one a client-owned descriptor
  // carries. Submitting it twice ends the process and returns no status.
  EXPECT_DEATH(op(q, d), "given magic: aabbccddccbbaa00");
  EXPECT_DEATH(a_->ops()->sends_pending_jev_ops(b_->ctx, lq_, 0, 0), "jev_op: Wrong Queue Type 0");
  a_->cl.echo = b_->cl.echo = false;
  EXPECT_EQ(close(q), 0u);
}

// ------------------------------------------------------------------
// Write space
// ------------------------------------------------------------------

uint32_t g_wscb_answer = 0;
int g_wscb_calls = 0;
// Counts its calls and answers whatever the running test put in g_wscb_answer.
uint32_t wscb(jev_ctx *, uint64_t cookie) {
  EXPECT_EQ(cookie, 0xc0c0u);
  g_wscb_calls++;
  return g_wscb_answer;
}

TEST_F(RqSubmit, TheWriteSpaceCallbackAnswersWhetherOperationsAreStillQueued) {
  Opts oa;
  oa.wscb = wscb;
  restart(oa, Opts());
  jev_que *q = open(jevrqflgQUEUE);
  jev_icookie *ck = &a_->ctx->icookie_jev_ctx;
  g_wscb_calls = 0;
  // A non-zero client answer is passed on unchanged. A client answer of 0 is replaced by 1 if
  // operations are still queued after the retry, and stays 0 if the queue was emptied.
  struct Case {
    uint32_t client;
    bool still_busy;
    uint32_t want;
  } cases[] = {{0, true, 1}, {0, false, 0}, {7, true, 7}, {7, false, 7}};
  size_t n = 0;
  for (const Case &c : cases) {
    // Labels a failure with its case: 71 is client answer 7 with a busy transport, 0 is client
    // answer 0 with a free one.
    SCOPED_TRACE(c.client * 10 + c.still_busy);
    g_wscb_answer = c.client;
    ASSERT_EQ(op_busy(q, send_op("w")), JEV_INPROGRESS);
    n++;
    if (c.still_busy) {
      // Refuses a single send, namely the retry made inside the callback. The progress pass at the
      // end of the round then succeeds and leaves an empty queue for the next case.
      stub::Inject busy(TRELK_OP_SEND, 1, TRELK_RETRY, TRELK_EAGAIN);
      EXPECT_EQ(jev_trelk_wscb(0, 0, ck), c.want);
    } else {
      EXPECT_EQ(jev_trelk_wscb(0, 0, ck), c.want);
    }
    EXPECT_EQ(jev_list_empty(&rq(q)->piaop_jev_rque), c.still_busy ? 0 : 1);
    a_->progress();
  }
  EXPECT_EQ(g_wscb_calls, 4);
  EXPECT_TRUE(complete(n));
  EXPECT_EQ(close(q), 0u);
}

TEST_F(RqSubmit, QueuedSendsGoOutWhenTheTargetMakesRoom) {
  Opts oa;
  oa.wscb = wscb;
  g_wscb_answer = 0;
  g_wscb_calls = 0;
  // Large messages fill the connection while the target does not read.
  constexpr size_t kBig = 60000;
  restart(oa, Opts(), 8, kBig);
  jev_que *q = open(jevrqflgQUEUE);
  std::vector<jev_aop *> d;
  bool queued = false;
  // The bound keeps the test finite if the connection never fills: 256 messages of 60000 bytes are
  // about 15 MB.
  for (int i = 0; i < 256 && !queued; i++) {
    std::string m = rqt::tagged("s", i);
    m.append(kBig - m.size(), '.');
    d.push_back(send_op(m));
    ASSERT_EQ(op(q, d.back()), JEV_INPROGRESS);
    // Both a sent and a queued operation answer JEV_INPROGRESS, so the queue's own list has to
    // tell when the transport stopped accepting.
    queued = !jev_list_empty(&rq(q)->piaop_jev_rque);
  }
  ASSERT_TRUE(queued) << "the connection never filled";
  const size_t first_queued = d.size() - 1;
  // Three short messages join behind the large one. However small they are, they must not overtake
  // it.
  for (int i = 0; i < 3; i++) {
    d.push_back(send_op(rqt::tagged("t", i)));
    ASSERT_EQ(op(q, d.back()), JEV_INPROGRESS);
  }
  // Everything arrives, in order, as the target reads and the sender's
  // passes get write space.
  for (int i = 0; i < 4000 && (rec().msgs.size() < d.size() || rec().seen.size() < d.size()); i++) {
    b_->pass(1);
    a_->pass(1);
  }
  ASSERT_EQ(rec().msgs.size(), d.size());
  // Leaves out the last three messages, which carry the "t" tags. Adding 3 on the left avoids an
  // unsigned subtraction that could wrap.
  for (size_t i = 0; i + 3 < d.size(); i++) {
    const std::string tag = rqt::tagged("s", i);
    EXPECT_EQ(rec().msgs[i].substr(0, tag.size()), tag);
  }
  EXPECT_EQ(rec().msgs.back(), "t2");
  EXPECT_GT(g_wscb_calls, 0) << "the queued ones went out on write space";
  ASSERT_EQ(rec().seen.size(), d.size());
  for (size_t i = 0; i < d.size(); i++) EXPECT_EQ(rec().seen[i].aop, d[i]);
  EXPECT_GT(first_queued, 0u);
  EXPECT_EQ(close(q), 0u);
}

}  // namespace
