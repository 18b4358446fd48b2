// Open records and handles, the process queue list and shared queue table,
// the instance table of a root queue.
#include "store_fixture.h"

#include <thread>

using namespace store_test;

namespace {

// Checks the queue store from the inside: each test builds its own Proc, takes thread contexts
// from it, calls the store and then reads the process record directly as well as the return
// values. Records move through three kinds of place: slots of a handle table, a process list or
// shared table for queues, and instance slots of a root queue. A handle is usable only while its
// slot holds the same generation, and a queue is listed at most once, tracked by a flag. Two tests
// run several threads on one process, each with its own context.
TEST(StoreOpen, HandlesCarryGenerationsAndGrowInSteps) {
  Proc pr;
  msgq_tctx *t = pr.thread(1);
  msgq_op *a = msgq_alloc_op(t, 0, "t1");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1u, a->hindex) << "slot 0 is never handed out";
  EXPECT_EQ(1u, a->hgen);
  EXPECT_EQ(uint32_t(msgqopALLOCATED), a->state);
  EXPECT_EQ(1u, a->refs);
  EXPECT_EQ(1u, a->open_ref);
  EXPECT_EQ(pr.p->pid, a->pid);
  EXPECT_EQ(a, pr.p->htab[1].obj);
  EXPECT_EQ(&a->link, pr.p->oplist.next);

  // The generation sits above bit 16 and the slot index below it, so generation 1 in slot 1 gives
  // 0x10001.
  const uint32_t old_handle = uint32_t(a->hgen) << 16 | a->hindex;  // lookup form
  msgq_op *found = msgq_lookup_open(t, old_handle, "t1");
  EXPECT_EQ(a, found);
  // A successful lookup adds a reference, which is given back here so that only the one from the
  // allocation remains.
  if (found) msgq_putref_op(t, found);

  // A freed slot comes back with the next generation; the old handle no
  // longer matches the slot.
  msgq_free_op(t, a);
  // The generation moves on at the free, not at the next allocation, so the old handle already
  // fails while the slot is empty.
  EXPECT_EQ(2u, pr.p->htab[1].generation);
  EXPECT_EQ(nullptr, pr.p->htab[1].obj);
  EXPECT_TRUE(msgq_list_empty(&pr.p->oplist));
  EXPECT_EQ(nullptr, msgq_lookup_open(t, old_handle, "stale"));

  // Take every slot: 1023 from the start, then growth by 1024 at a time.
  std::vector<msgq_op *> ops;
  // Slot 0 stays out of use, so 1023 records fill the 1024 slots exactly, the freed slot 1 among
  // them, and the table need not grow yet.
  for (int i = 0; i < 1023; i++) ops.push_back(msgq_alloc_op(t, 0, "fill"));
  EXPECT_EQ(1024u, pr.p->hcount);
  std::vector<bool> seen(MSGQ_HTAB_SLOTS);
  for (auto *op : ops) {
    ASSERT_NE(nullptr, op);
    EXPECT_FALSE(seen[op->hindex]);
    seen[op->hindex] = true;
    // Slot 1 is the only one used before, so its new handle is 0x20001 while the stale one is
    // still 0x10001.
    if (op->hindex == 1) {
      EXPECT_EQ(2u, op->hgen) << "the slot came back with the next generation";
      EXPECT_EQ(nullptr, msgq_lookup_open(t, old_handle, "stale")) << "the old handle is refused";
      found = msgq_lookup_open(t, uint32_t(op->hgen) << 16 | op->hindex, "new");
      EXPECT_EQ(op, found);
      if (found) msgq_putref_op(t, found);
    }
  }
  // The free list is empty at this point, so this allocation adds a step of 1024 slots and gets
  // the first new one, index 1024.
  msgq_op *grown = msgq_alloc_op(t, 0, "grow");
  ASSERT_NE(nullptr, grown);
  EXPECT_EQ(2048u, pr.p->hcount);
  EXPECT_EQ(1024u, grown->hindex);
  ops.push_back(grown);
  // Both conditions are needed: reaching the limit still leaves the free slots of the last step,
  // and an empty free list below the limit only means that the next allocation grows the table.
  while (pr.p->hcount < MSGQ_HTAB_LIMIT || !msgq_list_empty(&pr.p->hfree)) {
    msgq_op *op = msgq_alloc_op(t, 0, "fill");
    ASSERT_NE(nullptr, op);
    ops.push_back(op);
  }
  // The limit is 63 * 1024 = 64512 slots, so the highest index is 64511. It comes last because the
  // slots of a new step are handed out in rising order.
  EXPECT_EQ(64511u, ops.back()->hindex) << "the last handle ever handed out";
  EXPECT_EQ(nullptr, msgq_alloc_op(t, 0, "full")) << "no growth at 64512";
  for (auto *op : ops) msgq_free_op(t, op);
  EXPECT_TRUE(msgq_list_empty(&pr.p->oplist));
}

TEST(StoreOpen, LastReferenceDeletes) {
  Proc pr;
  msgq_tctx *t = pr.thread(1);
  msgq_op *op = msgq_alloc_op(t, 0, "refs");
  ASSERT_NE(nullptr, op);
  // The count goes from 1 to 2 here, back to 1 with the first put, and to 0 with the second, which
  // empties the slot.
  msgq_getref_op(t, op);
  msgq_putref_op(t, op);
  EXPECT_EQ(op, pr.p->htab[op->hindex].obj) << "one reference left";
  msgq_putref_op_withlock(t, op);
  // The record is gone after the last put, so the slot is named by its number, the first one of a
  // fresh table, and not through op.
  EXPECT_EQ(nullptr, pr.p->htab[1].obj);
}

TEST(StoreOpen, ConcurrentThreadsShareTheHandleTable) {
  Proc pr(MSGQ_PROCESS_FLAG_MULTITHREAD);
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> th;
  for (int i = 0; i < kThreads; i++) {
    // Contexts are made on the main thread, one for each worker with ids 30 to 33, before that
    // worker starts.
    msgq_tctx *t = pr.thread(30 + uint64_t(i));
    th.emplace_back([t] {
      std::vector<msgq_op *> mine;
      for (int r = 0; r < kRounds; r++) {
        msgq_op *op = msgq_alloc_op(t, 0, "mt");
        // A fatal assertion leaves only the lambda: this worker ends and the others carry on.
        ASSERT_NE(nullptr, op);
        msgq_getref_op(t, op);
        mine.push_back(op);
        // Records are dropped in batches of three, at r = 2, 5 and so on, so allocations and
        // deletions of different threads overlap.
        if (r % 3 == 2) {
          for (auto *m : mine) {
            // The two puts answer the allocation's reference and the extra one taken above. The
            // first must leave the record alive, as the second still uses it.
            msgq_putref_op(t, m);
            msgq_putref_op_withlock(t, m);
          }
          mine.clear();
        }
      }
      for (auto *m : mine) {
        msgq_putref_op(t, m);
        msgq_free_op(t, m);
      }
    });
  }
  for (auto &x : th) x.join();
  EXPECT_TRUE(msgq_list_empty(&pr.p->oplist));
  size_t nfree = 0;
  for (msgq_list *l = pr.p->hfree.next; l != &pr.p->hfree; l = l->next) nfree++;
  // Slot 0 is left out of the count. At most 4 * 3 = 12 records are open at once, so a lost slot
  // would show as a shorter list.
  EXPECT_EQ(pr.p->hcount - 1, nfree) << "every slot back on the free list exactly once";
  EXPECT_EQ(0u, pr.p->pvt_owner);
}

TEST(StoreOpen, LookupsOfAnOpenHandleGoOnWhileAnotherThreadGrowsTheTable) {
  Proc pr(MSGQ_PROCESS_FLAG_MULTITHREAD);
  msgq_tctx *grower = pr.thread(50), *reader = pr.thread(51);
  msgq_op *mine = msgq_alloc_op(reader, 0, "mine");
  ASSERT_NE(nullptr, mine);
  const uint32_t handle = (uint32_t(mine->hgen) << 16) | mine->hindex;
  std::atomic<bool> done{false};
  std::vector<msgq_op *> many;
  std::thread th([&] {
    // Three growth steps of the table.
    for (int i = 0; i < 3 * MSGQ_HTAB_GROW; i++) many.push_back(msgq_alloc_op(grower, 0, "grow"));
    done = true;
  });
  uint64_t found = 0;
  while (!done) {
    // The reader's own handle keeps being found, and a slot at the edge of
    // the table as it is seen is found under no generation it never had.
    msgq_op *op = msgq_lookup_open(reader, handle, "r");
    ASSERT_EQ(mine, op);
    msgq_putref_op(reader, op);
    found++;
    // The grower changes this count meanwhile, so it is read atomically. The table may grow again
    // before the lookup, which then meets a real slot; generation 0xffff still cannot match, as no
    // slot here has been reused that often.
    uint32_t beyond = msgq_aref(pr.p->hcount).load(std::memory_order_acquire);
    if (beyond < MSGQ_HTAB_SLOTS) {
      EXPECT_EQ(nullptr, msgq_lookup_open(reader, (0xffffu << 16) | beyond, "r"));
    }
  }
  th.join();
  EXPECT_GT(found, 0u);
  // 3072 records, the reader's own and the unused slot 0 make 3074 slots. Three steps hold only
  // 3072, so the fourth is in use.
  EXPECT_EQ(4u * MSGQ_HTAB_GROW, pr.p->hcount);
  for (msgq_op *op : many) {
    ASSERT_NE(nullptr, op);
    msgq_free_op(grower, op);
  }
  msgq_free_op(reader, mine);
  EXPECT_TRUE(msgq_list_empty(&pr.p->oplist));
}

// ---------------------------------------------------------------------------

TEST(StoreTables, SharedTableMatchesKeysByTheirForm) {
  Proc pr;
  msgq_tctx *t = pr.thread(1);
  msgque *q = make_queue(t, 2, 1024, 0x7001);
  ASSERT_NE(nullptr, q);
  q->msgq_shmem = 1;  // stands for a segment record
  q->msgq_key = msgq_key{5, 0, 0x7001, 0x0a000001, 0x99};
  // With msgq_shmem set the record goes into the shared table; without it, the insert uses the
  // process list.
  ASSERT_EQ(0, msgq_insert_q(t, q));
  EXPECT_EQ(1u, q->msgq_listed);
  EXPECT_EQ(q, pr.p->qtab->entry[0].que);
  // The second insert reports success but takes no further entry, because msgq_listed is already
  // set.
  EXPECT_EQ(0, msgq_insert_q(t, q)) << "already listed";
  EXPECT_EQ(nullptr, pr.p->qtab->entry[1].que);

  msgq_qinst none{0, 0};
  msgq_key k = q->msgq_key;
  EXPECT_EQ(q, msgq_search_q(t, 1, none, k));
  EXPECT_EQ(q, msgq_search_q(t, 2, none, k)) << "server 2 matches any";
  EXPECT_EQ(nullptr, msgq_search_q(t, 0, none, k));
  // The record has incarnation 5 and the search now asks for 6. The same difference is ignored
  // further down, once local is 1.
  k.incarnation = 6;
  EXPECT_EQ(nullptr, msgq_search_q(t, 1, none, k)) << "local 0: the incarnation counts";
  // The key is held twice, in the queue and in its table entry, so both copies are changed to stay
  // equal.
  q->msgq_key.local = 1;
  pr.p->qtab->entry[0].key.local = 1;
  k.local = 1;
  EXPECT_EQ(q, msgq_search_q(t, 1, none, k)) << "local 1: the incarnation does not count";
  EXPECT_EQ(nullptr, msgq_search_q(t, 1, msgq_qinst{1, 2}, k)) << "instance must match";

  ASSERT_EQ(0, msgq_remove_q(t, q));
  EXPECT_EQ(0u, q->msgq_listed);
  EXPECT_EQ(nullptr, pr.p->qtab->entry[0].que);
  EXPECT_EQ(0, msgq_remove_q(t, q)) << "not listed: left alone";

  // A full table refuses.
  for (auto &e : pr.p->qtab->entry) e.que = reinterpret_cast<msgque *>(&e);
  EXPECT_EQ(int(msgqerrNOENT), msgq_insert_q(t, q));
  EXPECT_EQ(0u, q->msgq_listed);
  for (auto &e : pr.p->qtab->entry) e.que = nullptr;
  free_queue(t, q);
}

TEST(StoreTables, PrivateRecordsGoOnTheProcessListAndOpensKeepTheirOwnFlag) {
  Proc pr;
  msgq_tctx *t = pr.thread(1);
  msgque *q = make_queue(t, 2, 1024, 0x7002);
  ASSERT_NE(nullptr, q);
  ASSERT_EQ(0, msgq_insert_q(t, q));
  EXPECT_EQ(&q->msgq_link, pr.p->qlist.next);
  Open o(q);
  ASSERT_EQ(0, msgq_remove_q(t, q));
  EXPECT_TRUE(msgq_list_empty(&pr.p->qlist));
  // This form notes the listing in the open record, so op_listed changes while the queue's own
  // msgq_listed stays 0.
  ASSERT_EQ(0, msgq_insert_q_local(t, q, &o.op));
  EXPECT_EQ(1u, o.op.op_listed);
  EXPECT_EQ(0u, q->msgq_listed);
  ASSERT_EQ(0, msgq_remove_q_local(t, q, &o.op));
  EXPECT_EQ(0u, o.op.op_listed);
  ASSERT_EQ(0, msgq_insert_q(t, q));
  // The queue no longer exists after this call, which is why no free_queue follows.
  msgq_private_delete_q(t, q);  // unlinks and frees
  EXPECT_TRUE(msgq_list_empty(&pr.p->qlist));
}

TEST(StoreTables, InstanceSlotsAndClosePending) {
  Proc pr;
  msgq_tctx *t = pr.thread(1);
  msgque *root = make_queue(t, 4, 4096, 0x7003);
  ASSERT_NE(nullptr, root);
  ASSERT_EQ(0u, msgq_alloc_q_index(t, root));
  // Builds an instance queue tied to its root. Links between queues are kept as offsets from
  // msgq_q2off, and offset 0 means no queue.
  auto make_inst = [&](msgq_qinst inst) {
    msgque *qi = make_queue(t, 4, 4096, 0x7003, 1, 0);
    qi->msgq_instance = inst;
    qi->msgq_root = msgq_q2off(t, root);
    return qi;
  };
  msgque *a = make_inst({0x0a000002, 1});
  msgque *b = make_inst({0x0a000003, 1});
  msgque *b2 = make_inst({0x0a000003, 1});
  root->msgq_instab[0] = msgq_q2off(t, a);
  root->msgq_instab[3] = msgq_q2off(t, b);
  // b2 has the same instance as b but no slot of its own; it is reached only through b's chain.
  b->msgq_chain = msgq_q2off(t, b2);
  // Slots 0 and 3 are taken, so the first gap, 1, is returned.
  EXPECT_EQ(1u, msgq_alloc_q_index(t, root));
  EXPECT_EQ(3, msgq_find_q_index(t, root, {0x0a000003, 1}));
  EXPECT_EQ(-1, msgq_find_q_index(t, root, {0x0a000004, 1}));

  // An instance queue with a message left stays.
  Open ob(b);
  msgq_ring *rb = msgq_ring_of(b);
  // The flag alone makes the queue count as not drained; no payload is written.
  msgq_slot(rb, 1)->msgqe_active = 1;
  EXPECT_EQ(int(msgqerrBUSY), msgq_close_pending_q(t, b));
  msgq_slot(rb, 1)->msgqe_active = 0;
  // Drained: the slot moves on to the chain, the queue is deleted.
  EXPECT_EQ(0, msgq_close_pending_q(t, b));
  // Slot 3 passes from b to b2, and then to 0 since b2 has nothing chained behind it. Each close
  // that returns 0 has deleted its queue.
  EXPECT_EQ(msgq_q2off(t, b2), root->msgq_instab[3]);
  EXPECT_EQ(0, msgq_close_pending_q(t, b2));
  EXPECT_EQ(0u, root->msgq_instab[3]);
  EXPECT_EQ(0, msgq_close_pending_q(t, a));
  EXPECT_EQ(0u, root->msgq_instab[0]);

  // Any value other than 0 marks a slot as taken. These are not real offsets, so they are wiped
  // before the root is freed.
  for (uint32_t i = 0; i < 16; i++) root->msgq_instab[i] = 1;
  EXPECT_EQ(0xffffffffu, msgq_alloc_q_index(t, root));
  for (uint32_t i = 0; i < 16; i++) root->msgq_instab[i] = 0;
  free_queue(t, root);
}

TEST(StoreTables, RseqnoRepairOfADrainingInstanceQueue) {
  Proc pr;
  msgq_tctx *t = pr.thread(1);
  msgque *qi = make_queue(t, 4, 4096, 0x7004, 1, 0);
  ASSERT_NE(nullptr, qi);
  msgq_ring *r = msgq_ring_of(qi);
  // seq 1 committed, seq 2 abandoned, seq 3 committed, seq 4 not written.
  msgq_slot(r, 1)->msgqe_active = 1;
  msgq_slot(r, 1)->msgqe_seqno = 1;
  // Sequence 2 has its number set but was never made active, which is how an abandoned write
  // looks.
  msgq_slot(r, 2)->msgqe_tseqno = 2;
  msgq_slot(r, 3)->msgqe_active = 1;
  msgq_slot(r, 3)->msgqe_seqno = 3;
  msgq_update_rseqno_on_close_pending(t, qi);
  // Stopping at the gap would give 1 and counting the unwritten message would give 4; the right
  // end is the last committed one, 3.
  EXPECT_EQ(3u, r->rseqno);
  free_queue(t, qi);
}

TEST(StoreTables, CreateWithReuseTakesOverOnlyAnEmptyRootBlock) {
  Proc pr;
  msgq_tctx *t = pr.thread(3);
  const uint64_t size = msgq_compute_qsize(4, 4096, 1, 1);
  // Zeroed memory matters here: msgq_shmem and the instance stay 0, so the record starts out as a
  // private root.
  auto *blk = static_cast<msgq_seg_block *>(calloc(1, sizeof(msgq_seg_block) + size));
  auto *q = static_cast<msgque *>(msgq_block_payload(blk));
  q->msgq_key = msgq_key{1, 1, 0x7006, 0x0a000001, 0x42};
  q->msgq_server = 1;
  // The counts and sizes go in first, because the setup calls below get only the record and read
  // them from it.
  q->msgq_entries = 4;
  q->msgq_msize = size;
  q->msgq_heapreq = q->msgq_heap_size = 4096;
  msgq_init_ring(t, q);
  msgq_init_q(t, q, 1, 1);
  msgq_heap_initialize(t, q, msgq_heap_of(q), q->msgq_heap_base, 4096, 4);
  ASSERT_EQ(0, msgq_setup_sems(t, q));
  Open o(q);
  ASSERT_NE(nullptr, write_msg(t, &o.op, 1));

  // From here on one condition changes at a time, so each refusal has a single cause.
  EXPECT_EQ(0, msgq_shm_ecb(t, blk, 1)) << "a block of a private record never matches";
  q->msgq_shmem = 1;
  EXPECT_EQ(0, msgq_shm_ecb(t, blk, 0)) << "without the reuse flag nothing matches";
  EXPECT_EQ(0, msgq_shm_ecb(t, blk, 1)) << "a root with a message is not taken over";
  // The refused takeover must not have reset the ring, so the written message still counts.
  EXPECT_EQ(1u, msgq_ring_of(q)->rseqno);
  q->msgq_instance = msgq_qinst{0x0a000002, 1};
  ASSERT_EQ(1, read_msg(t, &o.op, 0));
  EXPECT_EQ(0, msgq_shm_ecb(t, blk, 1)) << "an instance queue never matches";
  q->msgq_instance = msgq_qinst{0, 0};
  // Now all four conditions hold: shared, reuse asked for, empty, and no instance. The ring
  // numbers go back to 0, while wseqno starts at 1.
  EXPECT_EQ(1, msgq_shm_ecb(t, blk, 1)) << "an empty root is reset and taken";
  EXPECT_EQ(0u, msgq_ring_of(q)->rseqno);
  EXPECT_EQ(0u, msgq_ring_of(q)->lseqno);
  EXPECT_EQ(1u, q->wseqno);
  // The record lies inside a hand-made block, so its semaphores are destroyed singly and the block
  // is freed as a whole.
  sem_destroy(&q->msgq_wait_sem);
  sem_destroy(&q->msgq_lock_sem);
  free(blk);
}

TEST(StoreTables, ResetMakesAnEmptyRecordNewAgain) {
  Proc pr;
  msgq_tctx *t = pr.thread(2);
  msgque *q = make_queue(t, 4, 4096, 0x7005);
  ASSERT_NE(nullptr, q);
  Open o(q);
  // Three messages in and three out leave the queue empty but its sequence numbers advanced, so a
  // reset has something to undo.
  for (int i = 0; i < 3; i++) ASSERT_NE(nullptr, write_msg(t, &o.op, 1));
  for (int i = 0; i < 3; i++) ASSERT_EQ(1, read_msg(t, &o.op, -1));
  uint64_t heap_base = q->msgq_heap_base;
  msgq_reset_q(t, q);
  msgq_ring *r = msgq_ring_of(q);
  EXPECT_EQ(0u, r->allocseqno);
  EXPECT_EQ(0u, r->lseqno);
  EXPECT_EQ(1u, r->scanseqno);
  EXPECT_EQ(1u, q->wseqno);
  EXPECT_EQ(heap_base, q->msgq_heap_base);
  EXPECT_EQ(uint32_t(msgqstCLOSED), q->msgq_state);
  // sem_trywait succeeds only if the count is above 0, and this call uses up one.
  EXPECT_EQ(0, sem_trywait(&q->msgq_wait_sem)) << "the semaphores work after a reset";
  // The payloads the slots kept are not lost: the whole heap is free again.
  msgq_heap_hdr *h = msgq_heap_of(q);
  // amap_off leads from the heap header to an array of offsets, whose first entry leads, again
  // from the header, to the first chunk.
  uint64_t d = reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(h) + h->amap_off)[0];
  auto *c = reinterpret_cast<msgq_heap_chunk *>(reinterpret_cast<char *>(h) + d);
  EXPECT_EQ(1u, c->free);
  // One free chunk as large as all pages together proves that no payload still splits the heap.
  EXPECT_EQ(h->npages * h->pagesize, c->size);
  // Four payloads of 1000 bytes need 4000 of the 4096, so they fit only if the heap was really
  // given back.
  for (int i = 0; i < 4; i++) ASSERT_NE(nullptr, write_msg(t, &o.op, 2, 1000)) << i;
  free_queue(t, q);
}

}  // namespace
