// Remote queues: open from a network name, close (disconnects, drain,
// delivery, cancellation, detached queues, teardown), and the questions
// whether sends are outstanding.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "rq_fixture.h"

namespace {

using rqt::client_owned;
using rqt::Inst;
using rqt::ncb_record;
using rqt::Opts;
using rqt::rec;
using rqt::RqTest;
using RqOpen = RqTest;

// ------------------------------------------------------------------
// Open
// ------------------------------------------------------------------

TEST_F(RqOpen, OpenTakesTheTargetFromTheName) {
  // The two values come back below as the queue's group id 5 and serial 9. A version 1 name
  // carries no instance, so there both fields must hold JEV_GRPSER_INVALID.
  const Inst inst{5, 9};
  struct Case {
    const char *what;
    bool v2;
    uint32_t flags;
  } cases[] = {{"version 1", false, 0}, {"version 2", true, 0}, {"version 2, queueing", true, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Opts ob;
    if (c.v2) ob.inst = &inst;
    restart(Opts(), ob);
    jev_rqs rs{9, 9};
    // The operation is called directly, not through the open() helper, so that the status pair can
    // be checked. It starts as {9, 9}, which shows that success writes zeros and doesn't just
    // leave the pair alone.
    jev_que *q = a_->ops()->open_jev_ops(a_->ctx, reinterpret_cast<const jev_name *>(name_.data()), &rs, c.flags, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(rs.ret_jev_rqs, 0u);
    EXPECT_EQ(rs.err_jev_rqs, 0u);
    EXPECT_EQ(q->type_jev_que, msgqitypRQUE);
    EXPECT_EQ(q->magic_jev_que, JEV_QUE_MAGIC);
    EXPECT_EQ(q->lport_jev_que, a_->ctx->lpt_jev_ctx);
    EXPECT_EQ(q->link_jev_que.wrplknxt, &a_->ctx->rque_jev_ctx) << "appended at the tail";
    jev_rque *r = rq(q);
    EXPECT_EQ(r->que_jev_rque, q);
    EXPECT_EQ(r->flags_jev_rque, c.flags);
    EXPECT_EQ(r->totsnd_jev_rque, 0u);
    EXPECT_EQ(r->grpid_jev_rque, c.v2 ? 5u : JEV_GRPSER_INVALID);
    EXPECT_EQ(r->grpser_jev_rque, c.v2 ? 9u : JEV_GRPSER_INVALID);
    EXPECT_EQ(r->rpid_jev_rque, c.v2 ? 1u : 0u);
    EXPECT_EQ(memcmp(r->lpid_jev_rque, jev_que_lq(lq_)->lpid_jev_lque, a_->ctx->lpidsz_jev_ctx), 0);
    // A second open of the name is a queue of its own.
    jev_que *q2 = open();
    EXPECT_NE(q2, q);
    // Both queues are closed before the next case restarts the contexts. The list of remote queues
    // must then be empty, which also shows that closing one of two queues of the same name leaves
    // the other usable.
    EXPECT_EQ(close(q), 0u);
    EXPECT_EQ(close(q2), 0u);
    EXPECT_TRUE(jev_list_empty(&a_->ctx->rque_jev_ctx));
  }
}

// Each case damages one field of a good name: bytes 0 to 3 hold the byte order mark, byte 4 starts
// the magic, byte 8 the version and byte 16 the length. The length's low byte comes first, so
// setting byte 17 to 1 adds 256 to it. A foreign byte order has a trace of its own; the other
// cases share one.
TEST_F(RqOpen, OpenRefusesNamesThatCannotBeUsed) {
  capture_trace();
  struct Case {
    const char *what;
    void (*spoil)(std::vector<uint8_t> &);
    const char *trace;
  } cases[] = {
      {"other byte order", [](std::vector<uint8_t> &n) { std::reverse(n.begin(), n.begin() + 4); },
       "OPEN: COULD NOT OPEN QUEUE WITH NW/NAME"},
      {"other magic", [](std::vector<uint8_t> &n) { n[4] ^= 1; }, "Invalid NW name"},
      {"version 3", [](std::vector<uint8_t> &n) { n[8] = 3; }, "Invalid NW name"},
      {"length below the port id", [](std::vector<uint8_t> &n) { n[16] = 41; }, "Invalid NW name"},
      {"length past any name", [](std::vector<uint8_t> &n) { n[17] = 1; }, "Invalid NW name"},
  };
  // The block count is taken before the loop and compared after each refusal, so an open that
  // allocates its record before it has validated the name would show up as a leak.
  const size_t blocks = a_->cl.live_blocks();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stub_horvu_trc_clear();
    // A fresh copy for each case keeps the damage from adding up; otherwise a later case could be
    // refused for an earlier case's reason.
    std::vector<uint8_t> n = name_;
    c.spoil(n);
    jev_rqs rs{9, 9};
    EXPECT_EQ(a_->ops()->open_jev_ops(a_->ctx, reinterpret_cast<const jev_name *>(n.data()), &rs, 0, 0), nullptr);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_INVAL);
    EXPECT_EQ(traced(c.trace), 1u);
    EXPECT_EQ(a_->cl.live_blocks(), blocks) << "nothing allocated";
  }
  EXPECT_TRUE(jev_list_empty(&a_->ctx->rque_jev_ctx));
}

TEST_F(RqOpen, OpenWithoutMemoryAndOpenThroughTheGate) {
  // The failure is set relative to the allocations made so far: after 10 of them, fail_at is 11
  // and the open's first allocation fails. Setting it back to 0 below turns the failure off again.
  a_->cl.fail_at = a_->cl.mallocs + 1;
  jev_rqs rs{9, 9};
  EXPECT_EQ(a_->ops()->open_jev_ops(a_->ctx, reinterpret_cast<const jev_name *>(name_.data()), &rs, 0, 0), nullptr);
  // Lack of memory answers JEV_RETRY, unlike a bad name, which answers JEV_FAIL: the same call can
  // succeed later, as the next open shows.
  EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
  a_->cl.fail_at = 0;
  // A queue opened without a status pair of the caller's.
  jev_que *q = a_->ops()->open_jev_ops(a_->ctx, reinterpret_cast<const jev_name *>(name_.data()), nullptr, 0, 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(close(q), 0u);
  // Handles that are no context answer {1, 4}.
  rs = {9, 9};
  EXPECT_EQ(a_->ops()->open_jev_ops(nullptr, reinterpret_cast<const jev_name *>(name_.data()), &rs, 0, 0), nullptr);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_INVAL);
}

TEST_F(RqOpen, TheGroupSerialIsPublishedOnTheFirstOpenOnly) {
  const Inst inst{3, 4};
  Opts oa;
  oa.inst = &inst;
  // Here the sender has the instance and the target has none. The serial 4 in the trace is
  // therefore the sender's own, and the target's name is read as version 1.
  restart(oa, Opts());
  capture_trace();
  // The context's creation already published the serial.
  EXPECT_TRUE(a_->ctx->flags_jev_ctx & JEV_CTXF_GRPSER);
  // Clearing the flag puts the context back to the state before publication. With the flag still
  // set, neither open would publish and the trace count below would be 0 instead of 1.
  a_->ctx->flags_jev_ctx &= ~JEV_CTXF_GRPSER;
  jev_que *q1 = open();
  jev_que *q2 = open();
  EXPECT_EQ(traced("Publishing updated Group Serial CTXSER=4"), 1u);
  EXPECT_TRUE(a_->ctx->flags_jev_ctx & JEV_CTXF_GRPSER);
  EXPECT_EQ(traced("Name ver=1, group ID="), 2u);
  EXPECT_EQ(close(q1), 0u);
  EXPECT_EQ(close(q2), 0u);
}

// ------------------------------------------------------------------
// Close
// ------------------------------------------------------------------

TEST_F(RqOpen, CloseOfAnIdleQueueDisconnectsOnce) {
  jev_que *q = open();
  // The log starts after the open, so the counts below belong to the close alone.
  stub::ScopedLog log;
  EXPECT_EQ(close(q), 0u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_DISCONNECT), 1u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_WAIT), 0u) << "nothing in flight, nothing waited for";
  EXPECT_EQ(jev_que_from_handle(q), nullptr) << "the handle names nothing any more";
  // Handles that are no remote queue are refused and nothing changes.
  EXPECT_EQ(close(nullptr), 1u);
  // The local queue is a valid queue handle, but of another type. Close has to check the type as
  // well as the handle, and must refuse before it disconnects anything.
  EXPECT_EQ(close(lq_), 1u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_DISCONNECT), 1u);
}

TEST_F(RqOpen, CloseWithAnRdmaReadInFlightDisconnectsItsKeyOwnerFirst) {
  jev_que *q = open();
  jev_aop *d = rdma_op(jevaopRdmaRead, 0, std::string(16, 'x'));
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  stub::ScopedLog log;
  EXPECT_EQ(close(q), 0u);
  auto lines = stub::log_lines();
  std::vector<std::string> disc;
  // Keeps the log lines that begin with the disconnect operation's name; rfind with position 0 is
  // a prefix test. Their order is the order of the calls.
  for (auto &l : lines)
    if (l.rfind(TRELK_OP_DISCONNECT, 0) == 0) disc.push_back(l);
  ASSERT_EQ(disc.size(), 2u);
  // Both go to the target process here (the key's owner has the queue).
  std::string mypid = rqt::tagged("peer=", getpid());
  // The slash ends the number, so that process id 12 is not found inside "peer=123/".
  mypid += "/";
  EXPECT_NE(disc[0].find(mypid), std::string::npos) << disc[0];
  // The read, flushed by the disconnect, completed inside the close.
  ASSERT_EQ(rec().seen.size(), 1u);
  EXPECT_EQ(rec().seen[0].aop, d);
  EXPECT_EQ(rec().seen[0].rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_TRUE(rec().seen[0].client_owned);
  EXPECT_EQ(pool_live(), 0);
}

TEST_F(RqOpen, CloseSkipsTheDisconnectOfAKeyWhoseOwnerIsUnknown) {
  jev_que *q = open();
  jev_aop *d = rdma_op(jevaopRdmaWrite, 0, "w");
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  stub::ScopedLog log;
  // The owner lookup fails from its first call onwards. Close must then leave out the key owner's
  // disconnect but still make the queue's own, which is enough here to flush the write, since both
  // lead to the same process.
  stub::Inject no_owner(TRELK_OP_GET_PID_FOR_BID, 1, TRELK_ERROR, TRELK_EINVAL, STUB_INSTR_FROM_NTH);
  capture_trace();
  EXPECT_EQ(close(q), 0u);
  EXPECT_EQ(stub_instr_log_count(TRELK_OP_DISCONNECT), 1u) << "only the queue's own";
  EXPECT_EQ(traced("CLOSE: no peer known for the key"), 1u);
  EXPECT_EQ(rec().count(d), 1u);
}

TEST_F(RqOpen, AFailedCloseDetachesTheQueueAndASecondCloseFreesIt) {
  // The two rounds fail a different disconnect of the same close. Whichever one fails, the queue
  // must end up in the same detached state, so the checks after the trace are shared. Each round
  // starts from new contexts.
  for (const char *which : {"first", "second"}) {
    SCOPED_TRACE(which);
    restart(Opts(), Opts());
    jev_que *q = open();
    jev_aop *d = rdma_op(jevaopRdmaWrite, 0, "w");
    ASSERT_EQ(op(q, d), JEV_INPROGRESS);
    capture_trace();
    {
      // The key owner's disconnect is the first, the queue's the second.
      stub::Inject fail(TRELK_OP_DISCONNECT, strcmp(which, "first") == 0 ? 1 : 2, TRELK_ERROR, TRELK_EINJECTED);
      EXPECT_EQ(close(q), 1u);
    }
    EXPECT_EQ(
        traced(strcmp(which, "first") == 0 ? "CLOSE: COULD NOT CLOSE RDMA QUEUE" : "CLOSE: COULD NOT CLOSE QUEUE"), 1u);
    // Detached: valid, off the context's list, found by teardown.
    EXPECT_EQ(jev_que_from_handle(q), q);
    EXPECT_TRUE(jev_list_empty(&a_->ctx->rque_jev_ctx));
    EXPECT_EQ(a_->ctx->rqdet_jev_ctx.wrplknxt, &q->link_jev_que);
    // The closing mark has to be taken back when a close fails. A queue that still carried it
    // would refuse the send submitted next.
    EXPECT_FALSE(rq(q)->flags_jev_rque & jevrqflgCLOSING);
    // It still takes operations.
    jev_aop *s = send_op("after");
    EXPECT_EQ(op(q, s), JEV_INPROGRESS);
    // The injected failure ended with its block, so this close gets its disconnects through. It
    // delivers both the write left over from the failed close and the send submitted since.
    EXPECT_EQ(close(q), 0u);
    EXPECT_EQ(rec().count(d), 1u);
    EXPECT_EQ(rec().count(s), 1u);
    EXPECT_TRUE(jev_list_empty(&a_->ctx->rqdet_jev_ctx));
    EXPECT_EQ(pool_live(), 0);
  }
}

TEST_F(RqOpen, CloseDeliversQueuedCompletionsThenCancelsQueuedOperations) {
  jev_que *q = open(jevrqflgQUEUE);
  jev_que *other = open();
  // Two sends in flight, then three queued behind a busy transport.
  jev_aop *f1 = send_op("f1"), *f2 = send_op("f2");
  jev_aop *o1 = send_op("o1");
  ASSERT_EQ(op(q, f1), JEV_INPROGRESS);
  ASSERT_EQ(op(q, f2), JEV_INPROGRESS);
  ASSERT_EQ(op(other, o1), JEV_INPROGRESS);
  jev_aop *p[3] = {send_op("p1"), send_op("p2"), send_op("p3")};
  {
    // Each send is turned away as busy from here to the end of the block. Because q was opened
    // with jevrqflgQUEUE, its operations are kept in the library's queue and answer
    // JEV_INPROGRESS, just like those the transport took.
    stub::Inject busy(TRELK_OP_SEND, 1, TRELK_RETRY, TRELK_EAGAIN, STUB_INSTR_FROM_NTH);
    for (jev_aop *d : p) EXPECT_EQ(op(q, d), JEV_INPROGRESS);
  }
  // Three operations in flight (f1, f2, o1) and three queued each hold one pool entry. The close
  // gives back five of them, which leaves the 1 for o1 checked below.
  EXPECT_EQ(pool_live(), 6);
  EXPECT_EQ(close(q), 0u);
  // f1, f2 (flushed by the disconnect, delivered by the close in the
  // transport's order), then p1..p3 cancelled; the other queue's
  // completion (towards the same target, flushed too) stays for the next
  // pass.
  ASSERT_EQ(rec().seen.size(), 5u);
  EXPECT_EQ(rec().seen[0].aop, f1);
  EXPECT_EQ(rec().seen[1].aop, f2);
  for (int i = 0; i < 3; i++) {
    // The deliveries at 0 and 1 are f1 and f2, so the cancelled operations start at 2: p1 is at 2,
    // p2 at 3 and p3 at 4.
    EXPECT_EQ(rec().seen[2 + i].aop, p[i]) << "oldest first";
    EXPECT_EQ(rec().seen[2 + i].rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(rec().seen[2 + i].rs.err_jev_rqs, JEV_ERR_CANCELLED);
    EXPECT_TRUE(rec().seen[2 + i].client_owned);
  }
  EXPECT_EQ(rec().count(o1), 0u);
  EXPECT_EQ(pool_live(), 1);
  // The 6 is the total of deliveries, not a further six: five came from the close and o1 is the
  // sixth, found at index 5.
  EXPECT_TRUE(complete(6));
  EXPECT_EQ(rec().seen[5].aop, o1);
  EXPECT_EQ(pool_live(), 0);
  EXPECT_EQ(close(other), 0u);
}

TEST_F(RqOpen, TeardownClosesADetachedQueueAndGivesEveryDescriptorBack) {
  jev_que *q = open(jevrqflgQUEUE);
  jev_aop *in_flight = rdma_op(jevaopRdmaWrite, 0, "w");
  ASSERT_EQ(op(q, in_flight), JEV_INPROGRESS);
  jev_aop *queued[2] = {send_op("q1"), send_op("q2")};
  {
    stub::Inject busy(TRELK_OP_SEND, 1, TRELK_RETRY, TRELK_EAGAIN, STUB_INSTR_FROM_NTH);
    for (jev_aop *d : queued) EXPECT_EQ(op(q, d), JEV_INPROGRESS);
  }
  // Every disconnect fails from here on, also at teardown.
  stub::Inject fail(TRELK_OP_DISCONNECT, 1, TRELK_ERROR, TRELK_EINJECTED, STUB_INSTR_FROM_NTH);
  EXPECT_EQ(close(q), 1u);
  // A failed close reports nothing, not even the two queued sends that never reached the
  // transport. They stay with the detached queue until teardown cancels them.
  EXPECT_EQ(rec().seen.size(), 0u);
  const size_t before = a_->cl.live_blocks();
  EXPECT_EQ(jevt::fini(a_->ctx), 0u);
  // The context no longer exists after a successful fini, so the pointer is cleared before
  // anything else can use it.
  a_->ctx = nullptr;
  ASSERT_EQ(rec().seen.size(), 3u);
  EXPECT_EQ(rec().count(in_flight), 1u);
  for (jev_aop *d : queued) {
    ASSERT_EQ(rec().count(d), 1u);
    EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, JEV_ERR_CANCELLED);
  }
  for (auto &s : rec().seen) EXPECT_TRUE(s.client_owned);
  EXPECT_TRUE(client_owned(in_flight));
  EXPECT_LT(a_->cl.live_blocks(), before);
  EXPECT_EQ(a_->cl.live_blocks(), 0u) << "the queue record and the context are gone";
}

TEST_F(RqOpen, CloseGivesUpOnATransportThatCompletesNothing) {
  jev_que *q = open();
  jev_aop *d = send_op("stuck");
  ASSERT_EQ(op(q, d), JEV_INPROGRESS);
  {
    // Disconnects that do nothing, waits that drive nothing and send queues
    // that show nothing: the send's completion stays where it is.
    stub::Inject disc(TRELK_OP_DISCONNECT, 1, TRELK_DONE, 0, STUB_INSTR_FROM_NTH);
    // Close has several ways to make progress, so each of them is blocked: waiting, polling and
    // looking through the send queues. Were one left working, the completion could be found and
    // the close would succeed.
    stub::Inject wait(TRELK_OP_WAIT, 1, TRELK_DONE, 0, STUB_INSTR_FROM_NTH);
    stub::Inject poll(TRELK_OP_POLL_NCQ, 1, TRELK_DONE, 0, STUB_INSTR_FROM_NTH);
    stub::Inject iter("trelk.iter_ncq", 1, TRELK_DONE, 0, STUB_INSTR_FROM_NTH);
    capture_trace();
    EXPECT_EQ(close(q), 1u);
    EXPECT_EQ(traced("the transport completes nothing of 1 operations"), 1u);
  }
  EXPECT_EQ(rec().seen.size(), 0u);
  // Giving up must not hand the descriptor back, because the transport can still complete the
  // operation. Ownership returns with the report from the second close, which runs without the
  // injections.
  EXPECT_FALSE(client_owned(d)) << "still in flight";
  EXPECT_EQ(close(q), 0u);
  EXPECT_EQ(rec().count(d), 1u);
}

TEST_F(RqOpen, NoCloseFromInsideACompletionCallbackOfTheQueue) {
  jev_que *q = open();
  jev_que *other = open();
  // The 9s are values that none of the calls is expected to return, so a callback that did not run
  // fails the checks below.
  uint32_t own = 9, others = 9, fini = 9;
  jev_rqs frs{0, 0};
  rec().in = [&](jev_aop *) {
    own = a_->ops()->close_jev_ops(q, nullptr, 0, nullptr);
    others = a_->ops()->close_jev_ops(other, nullptr, 0, nullptr);
    fini = a_->ops()->fini_jev_ops(a_->ctx, &frs, 0);
    rec().in = nullptr;
  };
  ASSERT_EQ(op(q, send_op("x")), JEV_INPROGRESS);
  ASSERT_TRUE(complete(1));
  EXPECT_EQ(own, 1u) << "the queue of the running callback";
  EXPECT_EQ(others, 0u) << "another queue";
  EXPECT_EQ(fini, 1u);
  EXPECT_EQ(frs.err_jev_rqs, JEV_ERR_CTXDOWN);
  // The mark is gone once the callback has returned. That is what lets the same close, refused
  // from inside the callback, succeed on the next line; the refused fini likewise left the context
  // usable.
  EXPECT_FALSE(rq(q)->flags_jev_rque & jevrqflgINCB);
  EXPECT_EQ(close(q), 0u);
}

TEST_F(RqOpen, CloseTakesItsQueuedCompletionsByTheirOperationNotTheDescriptor) {
  jev_que *q = open(), *other = open();
  jev_aop *mine = send_op("mine"), *theirs = send_op("theirs");
  ASSERT_EQ(op(q, mine), JEV_INPROGRESS);
  ASSERT_EQ(op(other, theirs), JEV_INPROGRESS);
  // With nfy off, the pass and the drain take both completions from the transport without
  // delivering them. The close therefore finds the completions of two queues side by side and has
  // to pick out its own.
  a_->nfy(false);
  a_->pass(0);
  jev_drain_scq(a_->ctx, a_->ctx->scq_jev_ctx);
  ASSERT_TRUE(rec().seen.empty());
  // The client wrote into descriptors that the library holds.
  mine->q_jev_aop = other;
  // The two descriptors now name each other's queue. A close that went by this field would deliver
  // "theirs" and leave "mine" behind on a queue that is being freed.
  theirs->q_jev_aop = q;
  EXPECT_EQ(close(q), 0u);
  EXPECT_EQ(rec().count(mine), 1u);
  EXPECT_EQ(rec().count(theirs), 0u);
  a_->nfy(true);
  a_->progress();
  EXPECT_EQ(rec().count(theirs), 1u);
  EXPECT_EQ(close(other), 0u);
}

TEST_F(RqOpen, ACompletionCallbackClosesAnotherQueueWithOperationsInFlight) {
  jev_que *q = open(), *other = open();
  jev_aop *first = send_op("first"), *second = send_op("second"), *pending = send_op("pending");
  ASSERT_EQ(op(q, first), JEV_INPROGRESS);
  ASSERT_EQ(op(q, second), JEV_INPROGRESS);
  ASSERT_EQ(op(other, pending), JEV_INPROGRESS);
  uint32_t closed = 9;
  // Only the first completion's callback closes the other queue, while the second one for q is
  // still to be delivered. The nested close disconnects, drains and delivers "pending" itself, so
  // the outer delivery must cope with completions being taken away beneath it.
  rec().in = [&](jev_aop *d) {
    if (d == first) closed = a_->ops()->close_jev_ops(other, nullptr, 0, nullptr);
  };
  ASSERT_TRUE(complete(3));
  EXPECT_EQ(closed, 0u);
  // Exactly once each: the nested close and the outer pass must neither report a completion twice
  // nor lose one.
  for (jev_aop *d : {first, second, pending}) EXPECT_EQ(rec().count(d), 1u);
  EXPECT_EQ(rec().seen[0].aop, first);
  EXPECT_EQ(pool_live(), 0);
  EXPECT_EQ(close(q), 0u);
}

TEST_F(RqOpen, AQueueBeingClosedTakesNoOperations) {
  jev_que *q = open(jevrqflgQUEUE);
  jev_aop *queued = send_op("q");
  ASSERT_EQ(op_busy(q, queued), JEV_INPROGRESS);
  // The cancelled operation's callback submits again on its queue.
  jev_aop *again = send_op("again");
  uint32_t r = 9;
  // The callback runs inside the close, while it is cancelling the queue's operations. If the
  // submission were accepted, a new operation would be attached to a queue record that is about to
  // be freed.
  rec().in = [&](jev_aop *d) {
    if (d == queued) r = a_->ops()->op_jev_ops(q, again);
  };
  EXPECT_EQ(close(q), 0u);
  EXPECT_EQ(r, JEV_FAIL);
  EXPECT_EQ(again->rqs_jev_aop.err_jev_rqs, JEV_ERR_CANCELLED);
  // The refusal is immediate: the error is in the descriptor when the call returns and the client
  // owns it again, with no pool entry left in use.
  EXPECT_TRUE(client_owned(again));
  EXPECT_EQ(pool_live(), 0);
}

// ------------------------------------------------------------------
// Outstanding sends
// ------------------------------------------------------------------

TEST_F(RqOpen, SendsPendingCoversEveryQueueOfTheContext) {
  jev_que *q = open(jevrqflgQUEUE);
  jev_que *idle = open();
  jev_ops *o = a_->ops();
  EXPECT_EQ(o->sends_pending_jev_ops(a_->ctx, idle, 0, 0), 0u);
  EXPECT_EQ(o->sends_pending_jev_ops(a_->ctx, nullptr, 0, 0), 0u);
  jev_aop *s = send_op("s", ncb_record, jevaopflgSILENT);
  ASSERT_EQ(op_busy(q, s), JEV_INPROGRESS);
  capture_trace();
  // The question is put for the idle queue, yet the answer is 1: the queue argument does not
  // narrow it to that queue's sends.
  EXPECT_EQ(o->sends_pending_jev_ops(a_->ctx, idle, 0, 0), 1u) << "another queue has queued operations";
  // The library's queue holds the send because the transport refused it, so the transport's own
  // count is still 0. Further down it is the other way round: the library has finished the send
  // and the transport still holds it.
  EXPECT_EQ(traced("spending - jev queue=1 trelk queue=0"), 1u);
  EXPECT_EQ(o->sends_pending_jev_ops(nullptr, idle, 0, 0), 0u);
  uint64_t silent = 0;
  jev_rqs rs{9, 9};
  EXPECT_EQ(o->qry_jev_ops(a_->ctx, &rs, &silent, jevAttrSilentSends, nullptr), 0u);
  EXPECT_EQ(silent, 1u);
  // Retried by the pass, which takes its completion too (the transport
  // queues a send's completion as it posts it); the transport counts the
  // send until its own next pass. Finished without a report.
  a_->progress();
  EXPECT_EQ(o->sends_pending_jev_ops(a_->ctx, idle, 0, 0), 1u) << "the transport holds it";
  // The passes are limited to 100 so that a send that never finishes fails the next check instead
  // of hanging the test.
  for (int i = 0; i < 100 && jev_silentsends_pending(a_->ctx) != 0; i++) a_->pass(5);
  EXPECT_EQ(jev_silentsends_pending(a_->ctx), 0u);
  EXPECT_EQ(rec().seen.size(), 0u) << "a silent success is not reported";
  // Held until the target has read it.
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(o->sends_pending_jev_ops(a_->ctx, idle, 0, 0), 0u);
  // A silent failure waits on the internal list and is counted there.
  jev_aop *f = send_op("f");
  jev_aop *g = send_op("g", ncb_record, jevaopflgSILENT);
  ASSERT_EQ(op(q, f), JEV_INPROGRESS);
  ASSERT_EQ(op(q, g), JEV_INPROGRESS);
  // The disconnect flushes both sends, so f and g fail alike and differ only in the silent flag.
  ASSERT_EQ(jev_disconnect(a_->ctx, q->lport_jev_que, rq(q)->lpid_jev_rque, nullptr), TRELK_DONE);
  jev_drain_scq(a_->ctx, a_->ctx->scq_jev_ctx);
  // Two failed completions are waiting, but only g is silent, so the count is 1 and not 2. It
  // drops to 0 once g has been reported.
  EXPECT_EQ(jev_silentsends_pending(a_->ctx), 1u);
  EXPECT_EQ(rec().seen.size(), 0u) << "drained, not delivered";
  a_->progress();
  ASSERT_EQ(rec().seen.size(), 2u);
  EXPECT_EQ(rec().seen[0].aop, f);
  EXPECT_EQ(rec().seen[1].aop, g) << "a silent failure is reported";
  EXPECT_EQ(g->rqs_jev_aop.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(g->rqs_jev_aop.err_jev_rqs, jev_lerr2merr(a_->ctx, TRELK_EFLUSHED));
  EXPECT_EQ(jev_silentsends_pending(a_->ctx), 0u);
  EXPECT_EQ(close(idle), 0u);
  EXPECT_EQ(close(q), 0u);
}

}  // namespace
