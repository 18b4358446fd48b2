// Waiting and the progress entry points on the transport stand-in: jev_wait
// with and without time-outs, done byte and drive call, interrupted and
// failed waits; jev_wait_fds with its descriptor requests and a client that
// polls them and calls jev_procfds; jev_procfds before the second stage.
#include <poll.h>

#include "rq_fixture.h"

namespace {

using rqt::Opts;
using rqt::rec;

// The arguments of every logged call of op.
std::vector<std::string> calls_of(const char *op) {
  // Entries stay in the order of the log, so index 0 is the first call made.
  std::vector<std::string> v;
  for (const auto &e : stub::log_entries())
    if (e.first == op) v.push_back(e.second);
  return v;
}

// Points to a done byte on the running test's stack, which is why TearDown clears it before
// anything else.
uint8_t *g_done = nullptr;
// Records the completion as usual, then sets the byte that the waiting call watches. With no byte
// registered it acts as a plain recording callback.
int ncb_set_done(jev_aop *aop) {
  rqt::ncb_record(aop);
  if (g_done != nullptr) *g_done = 1;
  return 1;
}

// Drives the two wait entry points through a context's operation table, with defaults for the
// arguments a test does not care about. Most jev_wait tests use the sending context; the
// descriptor tests mostly use the receiving one.
class Wait : public rqt::RqTest {
 protected:
  uint32_t wait(jev_rqs *rs, uint32_t tmo, uint8_t *done = nullptr, uint32_t *yld = nullptr,
                uint64_t *elapsed = nullptr, int32_t drive = 0, uint32_t drvtmo = 0, trelkext *exts = nullptr) {
    return a_->ops()->wait_jev_ops(a_->ctx, rs, 0, tmo, drvtmo, done, yld, elapsed, drive, exts);
  }
  uint32_t wait_fds(jev_ctx *c, jev_rqs *rs, int *fds, uint32_t cap, uint32_t *n, uint8_t *done = nullptr,
                    int32_t drive = 0, uint32_t fdtmo = 0) {
    return jev_ctx_ops(c)->wait_fds_jev_ops(c, rs, 0, 0, 0, done, nullptr, nullptr, drive, fdtmo, 0, fds, cap, n);
  }
  void TearDown() override {
    g_done = nullptr;
    RqTest::TearDown();
  }
  // Both contexts again, with ports that need user-mode wait ports.
  void with_wait_ports(const Opts &oa = Opts()) {
    // Set before the restart, because the restart resets the stub and after_reset then has to
    // apply the knob again before the contexts are created.
    umode_ = true;
    restart(oa, Opts());
    // A failed assertion here returns from this helper alone, not from the test that called it.
    ASSERT_GT(a_->ctx->cwaitportcnt_jev_ctx, 0u);
  }
  void after_reset() override {
    if (umode_) stub_instr_knob_set("trelk.umode", 1);
  }
  bool umode_ = false;
};

// ------------------------------------------------------------------
// jev_wait
// ------------------------------------------------------------------

TEST_F(Wait, WithoutWaitPortsOneLookWhateverTheTimeOut) {
  // The caller allows 60000, but a context without wait ports must not block in the transport. The
  // logged call therefore carries a time-out of 0, and the answer comes after that single look.
  stub::ScopedLog log;
  // 77 stands for no status these tests expect, so a pair that was never written can be told from
  // one that was. The same value is used throughout the file.
  jev_rqs rs{77, 77};
  uint64_t elapsed = 1000;
  EXPECT_EQ(wait(&rs, 60000, nullptr, nullptr, &elapsed), JEV_RETRY) << "nothing arrived";
  EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
  EXPECT_EQ(rs.err_jev_rqs, jev_lerr2merr(a_->ctx, TRELK_ETIMEDOUT));
  const auto w = calls_of(TRELK_OP_WAIT_CMPL);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("max=65535 tmo=0 "), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("ext=[16/23/0]"), std::string::npos) << w[0];
  EXPECT_GE(elapsed, 1000u) << "the total is added to, never reset";
}

TEST_F(Wait, WithWaitPortsTheTimeOutIsTheCallersAndTheOptionsAreHandedOn) {
  with_wait_ports();
  stub::ScopedLog log;
  // A caller's extension travels beside the one the library adds itself. The logged list starts
  // with the entry that a wait without options also shows, and the caller's follows it.
  trelkext opt;
  memset(&opt, 0, sizeof opt);
  opt.version_trelkext = 1;
  opt.rev1_trelkext = jevextWAITOPT;
  const uint64_t words[2] = {0x1111, 0x2222};
  opt.payload_trelkext = const_cast<uint64_t *>(words);
  jev_rqs rs{77, 77};
  EXPECT_EQ(wait(&rs, 3, nullptr, nullptr, nullptr, 0, 0, &opt), JEV_RETRY);
  const auto w = calls_of(TRELK_OP_WAIT_CMPL);
  // The wait may be split into several transport calls. The first is the one that must carry the
  // caller's full time-out.
  ASSERT_GE(w.size(), 1u);
  EXPECT_NE(w[0].find("tmo=3 "), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("ext=[16/23/0,9/16/1]"), std::string::npos) << w[0];
}

TEST_F(Wait, ACompletionEndsAWaitWithoutDoneByte) {
  jev_que *q = open();
  jev_aop *d = send_op("one");
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  jev_rqs rs{77, 77};
  uint32_t r = JEV_RETRY;
  // A wait with time-out 0 may come before the transport has finished, so it is repeated. The loop
  // stops right after the wait in which the callback ran, and r keeps that wait's result.
  for (int i = 0; i < 2000 && rec().seen.empty(); i++) r = wait(&rs, 0);
  ASSERT_EQ(rec().count(d), 1u);
  EXPECT_EQ(r, JEV_SUCC);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(rs.err_jev_rqs, 0u);
  EXPECT_EQ(close(q), 0u);
}

TEST_F(Wait, ADoneByteSetInTheFirstPassEndsTheWaitBeforeAnyTransportWait) {
  jev_que *q = open();
  a_->nfy(false);  // the transport only fills the notification queues
  jev_aop *d = send_op("one", ncb_set_done);
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  // Passes run until the completion lies unprocessed on the send completion queue, where the first
  // pass of jev_wait will find it.
  for (int i = 0; i < 2000 && a_->ctx->scq_jev_ctx->count_trelk_ncq == 0; i++) a_->pass(1);
  ASSERT_EQ(a_->ctx->scq_jev_ctx->count_trelk_ncq, 1u);
  a_->nfy(true);
  // Starts non-zero on purpose: if the old value ended the wait, the callback would not have run,
  // and a 1 afterwards can come only from the callback.
  uint8_t done = 7;
  g_done = &done;
  capture_trace();
  stub::ScopedLog log;
  jev_rqs rs{77, 77};
  EXPECT_EQ(wait(&rs, 0, &done), JEV_SUCC);
  EXPECT_EQ(done, 1u);
  // On this early exit the return value alone carries the result; the caller's status pair keeps
  // its old contents.
  EXPECT_EQ(rs.ret_jev_rqs, 77u) << "not written";
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_WAIT_CMPL), 0u);
  EXPECT_EQ(traced("jev_wait() terminated early (done)"), 1u);
  EXPECT_EQ(rec().count(d), 1u);
  EXPECT_EQ(close(q), 0u);
}

TEST_F(Wait, ADoneByteSetByACallbackOfTheWaitEndsIt) {
  jev_que *q = open();
  jev_aop *d = send_op("one", ncb_set_done);
  uint8_t done = 0;
  g_done = &done;
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  jev_rqs rs{77, 77};
  // Starts as a failure so that the success checked below must come from a wait.
  uint32_t r = JEV_FAIL;
  for (int i = 0; i < 2000 && done == 0; i++) r = wait(&rs, 0, &done);
  ASSERT_EQ(done, 1u);
  EXPECT_EQ(r, JEV_SUCC);
  EXPECT_EQ(rec().count(d), 1u);
  EXPECT_EQ(close(q), 0u);
}

TEST_F(Wait, WithADoneByteThatStaysClearTheWaitGoesOnUntilItsTimeIsUsed) {
  // Without wait ports the transport would be asked with time-out 0, and no time could be used up.
  with_wait_ports();
  uint8_t done = 0;
  uint64_t elapsed = 0;
  jev_rqs rs{77, 77};
  EXPECT_EQ(wait(&rs, 20, &done, nullptr, &elapsed), JEV_RETRY);
  EXPECT_EQ(rs.err_jev_rqs, jev_lerr2merr(a_->ctx, TRELK_ETIMEDOUT));
  // A lower bound, since the clock may pass the time-out before the last wait returns.
  EXPECT_GE(elapsed, 20u) << "the waits together used the time-out";
}

TEST_F(Wait, AnInterruptedWaitEndsAtOnceWithoutCancelCheckOrDrive) {
  // For an immediate client the cancel check normally follows the wait, so the missing CANCEL
  // trace below shows that the interruption skipped it.
  restart(Opts{jevinitIMMCLIENT}, Opts());
  stub::ScopedLog log;
  capture_trace();
  stub::Inject intr(TRELK_OP_WAIT_CMPL, 1, TRELK_RETRY, TRELK_EINTR);
  jev_rqs rs{77, 77};
  uint32_t yld = 5;
  // A drive with its own time-out is asked for, yet the interruption returns before it. The yield
  // word is still written: it goes from 5 to 0.
  EXPECT_EQ(wait(&rs, 0, nullptr, &yld, nullptr, 1, 10), JEV_RETRY);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
  EXPECT_EQ(rs.err_jev_rqs, jev_lerr2merr(a_->ctx, TRELK_EINTR));
  EXPECT_EQ(yld, 0u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_WAIT), 0u) << "no drive";
  EXPECT_EQ(traced("msgq terminated poll wait early"), 1u);
  EXPECT_EQ(traced("CANCEL"), 0u);
}

// A transport that fails reports no time spent: with time left the wait
// would ask again for ever. It ends with the failure.
TEST_F(Wait, AFailedTransportWaitEndsTheLoopWithItsFailure) {
  with_wait_ports();
  stub::ScopedLog log;
  // Fails from the first call onwards, so a wait that asked again would meet the same failure and
  // show up in the call count.
  stub::Inject broken(TRELK_OP_WAIT_CMPL, 1, TRELK_ERROR, TRELK_EIO, STUB_INSTR_FROM_NTH);
  jev_rqs rs{77, 77};
  uint8_t done = 0;
  // The done byte is clear and nearly all the time is left, the two conditions under which the
  // wait would otherwise go on.
  EXPECT_EQ(wait(&rs, 60000, &done), JEV_FAIL);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(rs.err_jev_rqs, jev_lerr2merr(a_->ctx, TRELK_EIO));
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_WAIT_CMPL), 1u);
}

// The drive is a second transport call, made after the completion wait found nothing. Its outcome
// replaces the result of that wait: a timed-out drive gives JEV_RETRY, and one that did work gives
// JEV_SUCC.
TEST_F(Wait, TheDriveCallDecidesTheResultAndSetsTheYieldWord) {
  stub::ScopedLog log;
  capture_trace();
  jev_rqs rs{77, 77};
  uint32_t yld = 9;
  // nothing to do: the drive times out too
  EXPECT_EQ(wait(&rs, 0, nullptr, &yld, nullptr, 1, 1), JEV_RETRY);
  EXPECT_EQ(yld, 1u);
  const auto d = calls_of(TRELK_OP_WAIT);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].find("tmo=1"), std::string::npos) << d[0];
  EXPECT_EQ(traced("CANCEL NOT IMMED for MCTX="), 1u);
  // a drive that does work answers 0 without writing the status pair
  rs = {77, 77};
  stub::Inject drive_done(TRELK_OP_WAIT, 1, TRELK_DONE, 0);
  EXPECT_EQ(wait(&rs, 0, nullptr, &yld, nullptr, 1, 1), JEV_SUCC);
  // Though the completion wait before the drive timed out, its error is not left in the status
  // pair.
  EXPECT_EQ(rs.ret_jev_rqs, 77u);
  EXPECT_EQ(traced("msgq completions should be fired yld: 1"), 1u);
}

TEST_F(Wait, AnImmediateClientRunsTheCancelCheckAfterTheWait) {
  // The flag selects the immediate form of the cancel check. The result of the wait does not
  // matter here, just the two traces.
  restart(Opts{jevinitIMMCLIENT}, Opts());
  capture_trace();
  jev_rqs rs{77, 77};
  (void)wait(&rs, 0);
  EXPECT_EQ(traced("CANCEL IMMED for MCTX="), 1u);
  EXPECT_EQ(traced("CANCELCHK: mctx="), 1u);
}

// The transport calls the notification callback only when it queued a
// notification: an operation held back by a busy transport with no write
// space to come is retried by the wait's own pass.
TEST_F(Wait, TheFirstPassRetriesOperationsHeldBackByABusyTransport) {
  jev_que *q = open(jevrqflgQUEUE);
  jev_aop *d = send_op("held");
  ASSERT_EQ(op_busy(q, d), JEV_INPROGRESS);
  // Makes sure that the send really is held back; otherwise the empty list after the wait would
  // prove nothing.
  ASSERT_FALSE(jev_list_empty(&rq(q)->piaop_jev_rque));
  jev_rqs rs{77, 77};
  (void)wait(&rs, 0);
  EXPECT_TRUE(jev_list_empty(&rq(q)->piaop_jev_rque));
  // Leaving the queue's list is not enough: the message must also arrive and its completion reach
  // the callback.
  EXPECT_TRUE(both(1));
  EXPECT_EQ(rec().msgs[0], "held");
  EXPECT_EQ(close(q), 0u);
}

// ------------------------------------------------------------------
// jev_wait_fds and jev_procfds
// ------------------------------------------------------------------

TEST_F(Wait, WaitFdsWithoutCallbackHandsOutTheDescriptorsToPoll) {
  stub::ScopedLog log;
  // Filled with -1, so that a valid descriptor in the first slot must have been written by the
  // call.
  int fds[4] = {-1, -1, -1, -1};
  uint32_t n = 77;
  jev_rqs rs{77, 77};
  EXPECT_EQ(wait_fds(b_->ctx, &rs, fds, 4, &n), JEV_RETRY);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
  EXPECT_GE(n, 1u);
  EXPECT_GE(fds[0], 0);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_WAIT_FDS), 1u);
  // fdp3 NULL: no descriptors asked for, the error of the last wait
  rs = {77, 77};
  // Without an array the count is not touched either, and no further descriptor request reaches
  // the transport.
  n = 77;
  EXPECT_EQ(wait_fds(b_->ctx, &rs, nullptr, 0, &n), JEV_RETRY);
  EXPECT_EQ(rs.err_jev_rqs, jev_lerr2merr(b_->ctx, TRELK_ETIMEDOUT));
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_WAIT_FDS), 1u);
}

// The target is a client that polls: it sleeps in poll() on the
// descriptors, then has them processed; the read callback runs inside
// jev_procfds.
TEST_F(Wait, AnFdDrivenClientReceivesThroughPollAndProcfds) {
  jev_que *q = open();
  int fds[4];
  uint32_t n = 0;
  jev_rqs rs{77, 77};
  // The descriptors are fetched before the send, so the message is still to come when the client
  // goes to sleep.
  ASSERT_EQ(wait_fds(b_->ctx, &rs, fds, 4, &n), JEV_RETRY);
  ASSERT_GE(n, 1u);
  ASSERT_EQ(op(q, send_op("polled", nullptr)), JEV_SUCC);
  for (int i = 0; i < 100 && rec().msgs.empty(); i++) {
    std::vector<pollfd> p(n);
    for (uint32_t k = 0; k < n; k++) p[k] = {fds[k], POLLIN, 0};
    // poll answers 0 on time-out and -1 on error, and both fail here. The limit of ten seconds
    // turns a descriptor that never becomes ready into a failure, not a hang.
    ASSERT_GE(poll(p.data(), n, 10000), 1) << "the message makes a descriptor ready";
    (void)b_->ops()->procfds_jev_ops(b_->ctx, reinterpret_cast<uintptr_t>(fds), n, 0);
    // A ready descriptor need not mean that the message is complete. If it has not arrived, the
    // client asks again, because the set and number of descriptors may have changed.
    if (!rec().msgs.empty()) break;
    ASSERT_EQ(wait_fds(b_->ctx, &rs, fds, 4, &n), JEV_RETRY);
  }
  ASSERT_EQ(rec().msgs.size(), 1u);
  EXPECT_EQ(rec().msgs[0], "polled");
  EXPECT_EQ(close(q), 0u);
}

TEST_F(Wait, WaitFdsAnswersDoneWhenACallbackRan) {
  jev_que *q = open();
  ASSERT_EQ(op(q, send_op("m", nullptr)), JEV_SUCC);
  jev_rqs rs{77, 77};
  int fds[4];
  uint32_t n = 0, r = JEV_RETRY;
  // The loop ends with the call in which the read callback ran, so r and rs describe that call.
  for (int i = 0; i < 2000 && rec().msgs.empty(); i++) r = wait_fds(b_->ctx, &rs, fds, 4, &n);
  ASSERT_EQ(rec().msgs.size(), 1u);
  EXPECT_EQ(r, JEV_SUCC);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(close(q), 0u);
}

// A transport that keeps answering "done" without any client callback
// running: the descriptor requests are bounded and the call answers done.
TEST_F(Wait, WaitFdsBoundsItsDescriptorRequests) {
  stub::ScopedLog log;
  // The stub would answer done for ever, so without a limit inside the library this call would
  // never return. The limit is 16 requests.
  stub::Inject busy(TRELK_OP_WAIT_FDS, 1, TRELK_DONE, 0, STUB_INSTR_FROM_NTH);
  jev_rqs rs{77, 77};
  int fds[4];
  uint32_t n = 0;
  EXPECT_EQ(wait_fds(b_->ctx, &rs, fds, 4, &n), JEV_SUCC);
  EXPECT_EQ(rs.ret_jev_rqs, 77u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_WAIT_FDS), 16u);
}

TEST_F(Wait, AFailedDescriptorRequestIsReportedNotFatal) {
  stub::Inject broken(TRELK_OP_WAIT_FDS, 1, TRELK_ERROR, TRELK_EIO);
  jev_rqs rs{77, 77};
  int fds[4];
  // A failure sets the count to 0, so a caller that goes on to poll does not use entries of an
  // earlier request.
  uint32_t n = 5;
  EXPECT_EQ(wait_fds(b_->ctx, &rs, fds, 4, &n), JEV_FAIL);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(rs.err_jev_rqs, jev_lerr2merr(b_->ctx, TRELK_EIO));
  EXPECT_EQ(n, 0u);
}

TEST_F(Wait, WaitFdsDriveWithoutClientCallbackAsksForDescriptors) {
  stub::ScopedLog log;
  capture_trace();
  // The drive reports work done, but no client callback ran. Answering done would leave the client
  // with nothing to look at, so the call requests descriptors and answers JEV_RETRY, ready for
  // polling.
  stub::Inject drive_done(TRELK_OP_WAIT, 1, TRELK_DONE, 0);
  jev_rqs rs{77, 77};
  int fds[4];
  uint32_t n = 0;
  EXPECT_EQ(wait_fds(b_->ctx, &rs, fds, 4, &n, nullptr, 1), JEV_RETRY);
  EXPECT_EQ(traced("jev_wait_fds: no client compl, possibly silent compl"), 1u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_WAIT_FDS), 1u);
  EXPECT_GE(n, 1u);
}

using WaitDeath = Wait;
TEST_F(WaitDeath, ARetryWithoutDescriptorsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A lambda keeps the braces and their commas out of the macro's argument list, and the injected
  // answer takes effect in the child process alone.
  const auto no_fds = [this]() {
    // A retry from the transport promises descriptors to sleep on. With none, the client could
    // never be woken, so the library ends the process.
    stub::Inject retry(TRELK_OP_WAIT_FDS, 1, TRELK_RETRY, TRELK_EAGAIN);
    jev_rqs rs{77, 77};
    int fds[4];
    uint32_t n = 0;
    (void)wait_fds(b_->ctx, &rs, fds, 4, &n);
  };
  b_->cl.echo = true;
  EXPECT_DEATH(no_fds(), "NO FDS returned from drv after retry");
}

TEST_F(Wait, ProcfdsAnswersTheCountOfItsPass) {
  jev_que *q = open();
  // With notifications off the transport does not process the completion itself, which leaves it
  // for the pass whose count is checked.
  a_->nfy(false);
  jev_aop *d = send_op("one");
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  uint32_t count = 0;
  // No descriptors are passed, yet the pass still runs and finds the completion. The last count
  // belongs to the call that delivered it.
  for (int i = 0; i < 2000 && rec().seen.empty(); i++) count = a_->ops()->procfds_jev_ops(a_->ctx, 0, 0, 0);
  ASSERT_EQ(rec().count(d), 1u);
  EXPECT_EQ(count, 1u);
  a_->nfy(true);
  EXPECT_EQ(close(q), 0u);
}

// Uses no fixture, because it needs a context that has been through jev_init alone and is still in
// its first state.
TEST(WaitStage, ProcfdsBeforeTheSecondStageRunsNoPass) {
  stub_instr_reset();
  jevt::Client cl;
  jev_initargs a;
  memset(&a, 0, sizeof a);
  a.version_jev_initargs = 1;
  a.trans_jev_initargs = 3;
  a.ccb_jev_initargs = &cl.ccb;
  jev_rqs rs{9, 9};
  jev_ctx *ctx = jev_init(&rs, &a);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ctx->state_jev_ctx, (uint32_t)PINITjevstate);
  {
    stub::ScopedLog log;
    // Answers 0 and touches neither the transport's descriptor call nor its port creation.
    // Processing descriptors must not start the second stage as a side effect.
    EXPECT_EQ(jev_ctx_ops(ctx)->procfds_jev_ops(ctx, 0, 0, 0), 0u);
    EXPECT_EQ(stub_instr_log_count(TRELK_OP_PROCFDS), 0u);
    EXPECT_EQ(stub_instr_log_count(TRELK_OP_PCREATE), 0u);
  }
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)PINITjevstate);
  // the gated waits run the second stage
  EXPECT_EQ(jev_ctx_ops(ctx)->wait_jev_ops(ctx, &rs, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr), JEV_RETRY);
  // Unlike jev_procfds, the wait moved the context on by itself before looking for work, so a
  // client need not start the second stage explicitly.
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)FINITjevstate);
  EXPECT_EQ(jevt::fini(ctx), 0u);
}

}  // namespace
