// Lookups of open records by handle, queue address and key, and of queue
// records in the process queue list; handle generations.
#include "msgq_test_util.h"

#include <gtest/gtest.h>

using msgq_test::FakeProcess;
using msgq_test::FakeQueue;
using msgq_test::TraceSink;

namespace {

// Builds the handle the way msgq_lookup_open takes it, with the generation in the upper 16 bits
// and the slot index in the lower 16. Generation 1 and index 5 give 0x10005.
uint32_t lookup_form(const msgq_op *op) { return (uint32_t(op->hgen) << 16) | op->hindex; }

TEST(MsgqLookupOpen, ByHandleWithGenerations) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 1, 1, 0x33);
  msgq_op *op = msgq_alloc_op(t, 0, "test");
  ASSERT_NE(op, nullptr);
  uint16_t index = op->hindex;
  uint32_t old_handle = lookup_form(op);
  EXPECT_EQ(op->hgen, 1u);

  msgq_op *found = msgq_lookup_open(t, old_handle, "probe");
  EXPECT_EQ(found, op);
  // The open starts with one reference and a successful lookup adds another, which the caller has
  // to drop with msgq_putref_op.
  EXPECT_EQ(op->refs, 2u);
  msgq_putref_op(t, found);

  // Index 0 and indexes at or above hcount: nothing, and no trace.
  sink.clear();
  EXPECT_EQ(msgq_lookup_open(t, (1u << 16) | 0u, "zero"), nullptr);
  // hcount is the first index past the table, so this pins the bound as exclusive.
  EXPECT_EQ(msgq_lookup_open(t, (1u << 16) | fp.p->hcount, "high"), nullptr);
  EXPECT_EQ(msgq_lookup_open(t, (1u << 16) | 0xffffu, "top"), nullptr);
  EXPECT_TRUE(sink.calls.empty());

  // Freeing bumps the slot's generation: the old handle is refused, traced.
  msgq_free_op(t, op);
  EXPECT_EQ(fp.p->htab[index].generation, 2u);
  EXPECT_EQ(msgq_lookup_open(t, old_handle, "stale"), nullptr);
  char expect[64];
  // The trace prints the whole 32-bit handle, generation included, and not just the slot index.
  snprintf(expect, sizeof expect, "H[%u] not found stale\n", old_handle);
  EXPECT_TRUE(sink.contains(expect));

  // The slot comes round again with generation 2; only the new handle works.
  std::vector<msgq_op *> ops;
  msgq_op *again = nullptr;
  // A freed slot need not be the next one handed out, so the loop allocates until the index comes
  // back, at most 1100 times. The other opens are held in ops meanwhile, so their slots stay out
  // of circulation.
  for (int i = 0; i < 1100 && !again; i++) {
    msgq_op *o = msgq_alloc_op(t, 0, "cycle");
    ASSERT_NE(o, nullptr);
    if (o->hindex == index)
      again = o;
    else
      ops.push_back(o);
  }
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->hgen, 2u);
  // The slot is in use again at the same index, so the mismatch between generation 1 and 2 is all
  // that keeps the old handle from reaching the new open.
  EXPECT_EQ(msgq_lookup_open(t, old_handle, "stale"), nullptr);
  msgq_op *f2 = msgq_lookup_open(t, lookup_form(again), "fresh");
  EXPECT_EQ(f2, again);
  msgq_putref_op(t, f2);
  for (auto *o : ops) msgq_free_op(t, o);
  msgq_free_op(t, again);
  EXPECT_TRUE(msgq_list_empty(&fp.p->oplist));
}

TEST(MsgqLookupOpen, RegistrationSlotIsNotAnOpen) {
  FakeProcess fp;
  msgq_tctx *t = fp.thread(1);
  msgq_handle_slot &s = fp.p->htab[5];
  int dummy = 0;
  s.kind = msgqhMEMREG;
  s.obj = &dummy;
  // The index is in use, the object is set and the generation matches, which leaves the slot's
  // kind as the reason for the refusal.
  EXPECT_EQ(msgq_lookup_open(t, (uint32_t(s.generation) << 16) | 5u, "mem"), nullptr);
}

TEST(MsgqLookupOpen, ByQueueAddressAndByKey) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 1, 1, 0x33);
  FakeQueue qa(2, {0, 1, 100, 0x0100007f, 0});
  FakeQueue qb(2, {8, 0, 200, 0x0100007f, 0x77});
  msgq_op *a = msgq_alloc_op(t, 0, "a");
  msgq_op *b = msgq_alloc_op(t, 1, "b");
  // This open stays in the process list without a queue address, so both kinds of lookup must pass
  // over it without reading a key through it.
  msgq_op *none = msgq_alloc_op(t, 0, "none");  // no queue yet
  a->que_addr = qa.q;
  a->local = 1;
  b->que_addr = qb.q;
  b->local = 0;

  msgq_op *r = msgq_lookup_open_qaddr(t, qb.q, "qaddr");
  EXPECT_EQ(r, b);
  msgq_putref_op(t, r);
  sink.clear();
  FakeQueue other;
  EXPECT_EQ(msgq_lookup_open_qaddr(t, other.q, "qaddr"), nullptr);
  EXPECT_TRUE(sink.contains("not found qaddr\n"));

  // The stored keys begin with 0 for a and 8 for b. Asking with 55 still finds a, while asking
  // with 9 misses b. The local column is compared with the open's own flag, so the second row
  // fails although its key is that of the first.
  struct {
    uint32_t local;
    msgq_key key;
    msgq_op *expect;
  } cases[] = {
      {1, {55, 1, 100, 0x0100007f, 0}, a},        // local key: incarnation ignored
      {0, {55, 1, 100, 0x0100007f, 0}, nullptr},  // the open's local flag must match
      {0, {8, 0, 200, 0x0100007f, 0x77}, b},
      {0, {9, 0, 200, 0x0100007f, 0x77}, nullptr},  // name key: incarnation counts
      {0, {8, 0, 200, 0x0200007f, 0x77}, nullptr},
  };
  for (auto &c : cases) {
    msgq_op *o = msgq_lookup_open_key(t, c.local, "key", c.key);
    EXPECT_EQ(o, c.expect) << c.key.key << "/" << c.local;
    if (o) msgq_putref_op(t, o);
  }
  // Each hit above took a reference and dropped it again, so a is back at the one it was allocated
  // with.
  EXPECT_EQ(a->refs, 1u);
  msgq_free_op(t, a);
  msgq_free_op(t, b);
  msgq_free_op(t, none);
}

TEST(MsgqLookupQueue, ByServerInstanceAndKey) {
  FakeProcess fp;
  msgq_tctx *t = fp.thread(1);
  FakeQueue root(2, {0, 1, 300, 0x0100007f, 0});
  FakeQueue inst(2, {0, 1, 300, 0x0100007f, 0});
  FakeQueue shadow(2, {0, 1, 300, 0x0100007f, 0});
  root.q->msgq_server = 1;
  inst.q->msgq_server = 1;
  inst.q->msgq_instance = {0x0300007f, 5};
  shadow.q->msgq_server = 0;
  // All three queues have the same key, and root goes in last. A lookup that ignored the server
  // flag or the instance would stop at shadow or inst before reaching it.
  for (auto *q : {shadow.q, inst.q, root.q}) msgq_list_append(&fp.p->qlist, &q->msgq_link);

  msgq_key k{77, 1, 300, 0x0100007f, 0};
  // An empty instance is a value to match, not a wildcard: it finds root, whose instance was left
  // unset, and passes over inst. The 77 in k does not matter because this is a local key.
  EXPECT_EQ(msgq_lookup_msgq(t, 1, {}, k), root.q);
  EXPECT_EQ(msgq_lookup_msgq(t, 0, {}, k), shadow.q);
  EXPECT_EQ(msgq_lookup_msgq(t, 1, {0x0300007f, 5}, k), inst.q);
  EXPECT_EQ(msgq_lookup_msgq(t, 1, {0x0300007f, 6}, k), nullptr);
  k.key = 301;
  EXPECT_EQ(msgq_lookup_msgq(t, 1, {}, k), nullptr);
}

TEST(MsgqStateChange, LeavingServiceClearsRemoteAddresses) {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 1, 1, 0x33);
  FakeQueue fq;
  for (uint32_t s : {1u, 2u, 5u, 6u, 7u, 8u, 9u}) {
    // Set again in each round, since a state from 6 up clears both addresses and the next round
    // could not tell a fresh clearing from an old one.
    fq.q->msgq_rring = 0x1000;
    fq.q->msgq_rmsgq = 0x2000;
    msgq_state_change(t, fq.q, s);
    EXPECT_EQ(fq.q->msgq_state, s);
    bool cleared = s >= 6;
    EXPECT_EQ(fq.q->msgq_rring, cleared ? 0u : 0x1000u) << s;
    EXPECT_EQ(fq.q->msgq_rmsgq, cleared ? 0u : 0x2000u) << s;
  }
  // The trace names the state left and the state entered, so the order of the states in the loop
  // decides which pairs appear.
  EXPECT_TRUE(sink.contains("recovery pending -> error \n"));
}

TEST(MsgqWorkEntries, RecycledThroughTheFreeList) {
  FakeProcess fp;
  msgq_tctx *t = fp.thread(1);
  msgq_workentry *a = msgq_alloc_workentry(t);
  ASSERT_NE(a, nullptr);
  // The entry's vector points into the entry itself, at its own control buffer, so an entry must
  // not be copied or moved without setting the address again.
  EXPECT_EQ(a->vec_msgq_workentry.addr, reinterpret_cast<uint64_t>(a->ctl_msgq_workentry));
  EXPECT_EQ(a->vec_msgq_workentry.len, uint64_t(MSGQ_CTLMSG_BYTES));
  msgq_free_workentry(t, a);
  EXPECT_EQ(msgq_alloc_workentry(t), a);
  // The list held just the one freed entry and the call above took it, so this call has to produce
  // a different one.
  msgq_workentry *b = msgq_alloc_workentry(t);
  EXPECT_NE(b, a);
  // Neither entry is on the free list now, so freeing them directly leaves no dangling link there.
  free(a);
  free(b);
}

}  // namespace
