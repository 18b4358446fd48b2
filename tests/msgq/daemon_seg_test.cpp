// The segment as a new daemon takes it over: the check of its header and
// block lists, the check of queue records, and the restart resolution of
// the queues an earlier daemon left; shared queue records in the segment.
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <set>

using msgq_test::DaemonSeg;

namespace {

// Offsets of the two list heads from the start of the segment. The lists are circular over
// offsets: the last block leads back to its head, and an empty list has a head whose next and prev
// are its own offset.
constexpr uint64_t kUsed = 0x20, kFree = 0x30;
constexpr uint32_t kIp = 0x0100007f;

// Links are byte offsets, not pointers, so they mean the same at whatever address a process
// attaches the segment.
msgq_seg_list *node(msgq_seg_hdr *seg, uint64_t off) {
  return reinterpret_cast<msgq_seg_list *>(reinterpret_cast<char *>(seg) + off);
}

// Every block of both lists, walked with a bound; each must be a block
// start met once.
std::set<uint64_t> listed(DaemonSeg &d, const std::set<uint64_t> &starts) {
  // Shared by both walks, so a block that is in the used and in the free list counts as listed
  // twice too.
  std::set<uint64_t> seen;
  for (uint64_t head : {kUsed, kFree}) {
    // Starting with the head checks the ends as well: the first block must point back to the head,
    // and after the loop the head's prev must be the last block, or the head itself when the list
    // is empty.
    uint64_t prev = head;
    size_t n = 0;
    for (uint64_t o = node(d.seg, head)->next; o != head; o = node(d.seg, o)->next) {
      EXPECT_TRUE(starts.count(o)) << "listed offset " << o << " is no block";
      EXPECT_TRUE(seen.insert(o).second) << "block " << o << " listed twice";
      EXPECT_EQ(node(d.seg, o)->prev, prev);
      prev = o;
      // EXPECT only records a failure and goes on, so the walk needs its own end: it leaves before
      // it takes the next link from an offset that is no block, and with three blocks it gives up
      // at the fourth step of a cycle that misses the head.
      if (++n > starts.size() || !starts.count(o)) break;
    }
    EXPECT_EQ(node(d.seg, head)->prev, prev);
  }
  return seen;
}

// Three blocks: A and C in use, B freed.
struct ThreeBlocks : DaemonSeg {
  // The used list then runs head, A, C, head and the free list holds B alone, which lies between
  // the two in memory. The counts in the damage cases rest on this order.
  msgq_seg_block *a, *b, *c;
  ThreeBlocks() : DaemonSeg(64 * 1024) {
    a = msgq_alloc_shm(t, 256, msgqblkCQUE, {}, {});
    b = msgq_alloc_shm(t, 512, msgqblkCQUE, {}, {});
    c = msgq_alloc_shm(t, 256, msgqblkCQUE, {}, {});
    msgq_free_shm(t, b);
  }
  std::set<uint64_t> starts() { return {off(a), off(b), off(c)}; }
};

TEST(MsgqSegCheck, ASoundSegmentIsLeftAsItIs) {
  ThreeBlocks d;
  std::vector<uint64_t> used = d.list(kUsed), freed = d.list(kFree);
  // Building the blocks may have traced too; from here on only the check's own lines count.
  d.sink.clear();
  EXPECT_EQ(msgq_seg_check(d.t), msgqerrNONE);
  // The lists are compared as vectors, so a changed order would fail as well as a lost block.
  EXPECT_EQ(d.list(kUsed), used);
  EXPECT_EQ(d.list(kFree), freed);
  EXPECT_FALSE(d.sink.contains("damaged"));
  EXPECT_FALSE(d.sink.contains("mended"));
  EXPECT_FALSE(d.sink.contains("cut"));
}

// Each case breaks one field of a fresh segment. A bad link ends its list at the last good block,
// and a block left in no list is freed: with A's next broken, C drops out of the used list and
// joins B, giving 1 used and 2 free.
TEST(MsgqSegCheck, DamageIsCutOrMendedAndNeverFollowed) {
  struct {
    const char *name;
    void (*damage)(ThreeBlocks &);
    const char *text;
    // A bad size costs more than a bad link, because the next block is found through it. With B's
    // size 3, B and C behind it are both given up (1 used, 0 free); with C's size past the end
    // only C is lost (1 and 1).
    size_t used, freed;  // blocks in each list afterwards
  } cases[] = {
      {"link far outside", [](ThreeBlocks &d) { d.a->next = 0xffffffff0000ull; }, "used list: no block at", 1, 2},
      {"link into a block", [](ThreeBlocks &d) { d.a->next = d.off(d.c) + 8; }, "used list: no block at", 1, 2},
      {"link into the header", [](ThreeBlocks &d) { d.a->next = 0x40; }, "used list: no block at", 1, 2},
      {"cycle", [](ThreeBlocks &d) { d.c->next = d.off(d.a); }, "used list: repeated block", 2, 1},
      {"in both lists", [](ThreeBlocks &d) { d.b->next = d.off(d.c); }, "free list: repeated block", 2, 1},
      {"back link", [](ThreeBlocks &d) { d.c->prev = 12345; }, "back link of block", 2, 1},
      {"last block", [](ThreeBlocks &d) { d.seg->used_msgq_seg_hdr.prev = d.off(d.a); }, "used list: last block mended",
       2, 1},
      {"in no list",
       [](ThreeBlocks &d) {
         // Makes the free list empty while B still lies between A and C, so that only a walk over
         // the blocks themselves can find it.
         d.seg->free_msgq_seg_hdr = {kFree, kFree};
       },
       "in no list: freed", 2, 1},
      {"a block size", [](ThreeBlocks &d) { d.b->size = 3; }, "damaged (size 3)", 1, 0},
      {"a size past the end", [](ThreeBlocks &d) { d.c->size = 1 << 20; }, "damaged (size 1048576)", 1, 1},
      {"bytes left", [](ThreeBlocks &d) { d.seg->left_msgq_seg_hdr = 7; }, "bytes left, mended", 2, 1},
  };
  for (auto &c : cases) {
    ThreeBlocks d;
    std::set<uint64_t> starts = d.starts();
    c.damage(d);
    d.sink.clear();
    EXPECT_EQ(msgq_seg_check(d.t), msgqerrNONE) << c.name;
    EXPECT_TRUE(d.sink.contains(c.text)) << c.name << ": " << d.sink.all();
    std::set<uint64_t> seen = listed(d, starts);
    EXPECT_EQ(d.list(kUsed).size(), c.used) << c.name;
    EXPECT_EQ(d.list(kFree).size(), c.freed) << c.name;
    // The size leaves out the header while next counts from the segment start, so the header is
    // added back. With 64 KiB and next at 1024 bytes behind the header, 64512 bytes are left.
    EXPECT_EQ(d.seg->left_msgq_seg_hdr, d.seg->size_msgq_seg_hdr + MSGQ_SEG_HDR_SIZE - d.seg->next_msgq_seg_hdr);
    // A second check finds nothing more to do.
    d.sink.clear();
    // The repair must leave a state that the check itself accepts, or each restart would mend the
    // same segment again.
    EXPECT_EQ(msgq_seg_check(d.t), msgqerrNONE) << c.name;
    EXPECT_FALSE(d.sink.contains("mended") || d.sink.contains("cut") || d.sink.contains("in no list"))
        << c.name << ": " << d.sink.all();
  }
}

TEST(MsgqSegCheck, AHeaderThatCannotBeUsedRefusesTheSegment) {
  // The values are the segment start, a place inside the header, 8 bytes past the end of the 64
  // KiB, and 4 bytes behind the header, where no block can end. Without a usable end the blocks
  // cannot be walked, so nothing is mended and the segment is refused.
  for (uint64_t next : {uint64_t(0), uint64_t(MSGQ_SEG_HDR_SIZE - 8), uint64_t(MSGQ_SEG_HDR_SIZE + 64 * 1024 + 8),
                        uint64_t(MSGQ_SEG_HDR_SIZE + 4)}) {
    ThreeBlocks d;
    d.seg->next_msgq_seg_hdr = next;
    EXPECT_EQ(msgq_seg_check(d.t), msgqerrNOENT) << next;
    EXPECT_TRUE(d.sink.contains("segment header damaged"));
  }
}

// ---------------------------------------------------------------------------
// Restart resolution.

// A segment with queue records, then taken over by a daemon of the next
// incarnation.
struct Resolution : DaemonSeg {
  msgq_qtab *tab;
  Resolution() : DaemonSeg(6u << 20, true) {
    // The queue table belongs to the process, not to the segment. It is zeroed so that no entry
    // names a queue yet, and the destructor frees it.
    tab = static_cast<msgq_qtab *>(calloc(1, sizeof(msgq_qtab)));
    fp.p->qtab = tab;
  }
  ~Resolution() { free(tab); }
  // Four entries, a heap and 4096 data bytes; server 0 makes a client's queue, 1 a serving one.
  msgque *queue(uint32_t key, uint32_t flags = 0, uint32_t server = 1, msgq_qinst inst = {}) {
    msgque *q = msgq_create_shm_q(t, 4, server, 1, 4096, flags, msgq_key{0, 1, key, kIp, 0x55}, inst);
    EXPECT_NE(q, nullptr);
    return q;
  }
  // An instance queue of root at the end of the chain of slot (a serving
  // record with a data area and no heap, as the instance creation makes it).
  msgque *instance(msgque *root, int slot, uint32_t ip, uint32_t flags = 0) {
    // An instance shares its root's key and differs from it by this address pair.
    const msgq_qinst inst{ip, 0x55};
    msgque *qi = msgq_create_shm_q(t, 4, 1, 0, 4096, flags, root->msgq_key, inst);
    EXPECT_NE(qi, nullptr);
    qi->msgq_instance = inst;
    qi->msgq_root = msgq_q2off(t, root);
    // A slot holds the offset of the chain's first queue, and 0 means no chain. Later queues go to
    // the tail, so the order of the calls is the order of the chain and the first call for a slot
    // makes its head.
    if (!root->msgq_instab[slot]) {
      root->msgq_instab[slot] = msgq_q2off(t, qi);
    } else {
      msgque *q = msgq_inst_q(t, root->msgq_instab[slot]);
      while (q->msgq_chain) q = msgq_inst_q(t, q->msgq_chain);
      q->msgq_chain = msgq_q2off(t, qi);
    }
    return qi;
  }
  // A committed message without payload in slot i.
  static void commit(msgque *q, uint32_t i) {
    // Sequence numbers start at 1: committing slot 0 gives the entry and the ring's rseqno the
    // value 1. Without a payload the heap stays untouched.
    msgqe *e = msgq_slot(msgq_ring_of(q), i);
    e->msgqe_seqno = i + 1;
    e->msgqe_active = 1;
    msgq_ring_of(q)->rseqno = i + 1;
  }
  msgq_seg_block *block(msgque *q) {
    // The queue record is the payload right behind its block header, so the header is found by
    // stepping back its size.
    return reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(q) - sizeof(msgq_seg_block));
  }
  bool freed(msgque *q) {
    // Freeing leaves the block inside the attached segment, so the old pointer still gives a valid
    // offset to look for.
    for (uint64_t o : list(kFree))
      if (o == off(block(q))) return true;
    return false;
  }
  bool in_table(msgque *q) {
    for (auto &e : tab->entry)
      if (e.que == q) return true;
    return false;
  }
  void take_over() {
    // The segment and the process's copy of the number must move together. Resolution passes over
    // blocks of the current incarnation, so without this step the queues would be left alone.
    // Tests expect 4 on kept records after one take-over.
    seg->incarnation_msgq_seg_hdr++;
    fp.p->seg_incarnation = seg->incarnation_msgq_seg_hdr;
  }
  msgqerr resolve() {
    sink.clear();
    // The check comes first because resolution goes through the block lists, which have to be
    // whole by then. When it refuses the segment, its error is returned and no queue is looked at.
    msgqerr r = msgq_seg_check(t);
    return r == msgqerrNONE ? msgq_resolve_segment(t) : r;
  }
};

// Only serving queues with the REUSE flag stay, and they come back closed under the new
// incarnation. A client's queue, one without the flag, one waiting for its delete and an invalid
// one are freed.
TEST(MsgqResolve, WhatSurvivesATakeOver) {
  Resolution d;
  msgque *client = d.queue(1, 0, 0);
  msgque *plain = d.queue(2);
  msgque *kept = d.queue(3, msgq_create_flag_REUSE);
  msgque *kept_msgs = d.queue(4, msgq_create_flag_REUSE);
  Resolution::commit(kept_msgs, 0);
  msgque *deleted = d.queue(5, msgq_create_flag_REUSE);
  // The flag does not save a queue whose delete had already been asked for.
  msgq_state_change(d.t, deleted, msgqstDELETE_PENDING);
  msgque *unused = d.queue(6);
  msgq_state_change(d.t, unused, msgqstINVALID);
  d.take_over();
  ASSERT_EQ(d.resolve(), msgqerrNONE) << d.sink.all();
  EXPECT_TRUE(d.freed(client));
  EXPECT_TRUE(d.freed(plain));
  EXPECT_TRUE(d.freed(deleted));
  EXPECT_TRUE(d.freed(unused));
  for (msgque *q : {kept, kept_msgs}) {
    ASSERT_FALSE(d.freed(q));
    EXPECT_EQ(q->msgq_state, uint32_t(msgqstCLOSED));
    EXPECT_EQ(q->msgq_key.incarnation, 4u);
    EXPECT_EQ(d.block(q)->incarnation, 4u);
    EXPECT_TRUE(d.in_table(q));
  }
  EXPECT_EQ(msgq_active_entries(d.t, kept_msgs), 1u) << "its ring slots are untouched";
  EXPECT_TRUE(d.sink.contains("Recovery pending") == false);
  // Blocks of the current incarnation are not resolved again.
  d.sink.clear();
  // Called without another take-over: the kept blocks now carry 4, the current number, so this
  // pass has no queue to report.
  ASSERT_EQ(msgq_resolve_segment(d.t), msgqerrNONE);
  EXPECT_FALSE(d.sink.contains("sque"));
}

TEST(MsgqResolve, InstanceChainsCollapseToWhatMustBeKept) {
  Resolution d;
  // The root has no REUSE flag and would go by itself; it stays because the chain in slot 0 does.
  // That chain shrinks from two queues to its head, which has the flag and one message.
  msgque *root = d.queue(10);
  msgque *head = d.instance(root, 0, 0x0200007f, msgq_create_flag_REUSE);
  Resolution::commit(head, 0);
  msgque *behind = d.instance(root, 0, 0x0200007f);  // empty: goes
  msgque *other = d.instance(root, 3, 0x0300007f);   // a chain of one empty queue: goes
  msgque *plain_root = d.queue(11);
  msgque *lone = d.instance(plain_root, 1, 0x0400007f);
  d.take_over();
  ASSERT_EQ(d.resolve(), msgqerrNONE) << d.sink.all();
  // The root keeps the chain whose head holds messages.
  EXPECT_FALSE(d.freed(root));
  EXPECT_EQ(root->msgq_state, uint32_t(msgqstCLOSED));
  EXPECT_EQ(root->msgq_instab[0], msgq_q2off(d.t, head)) << d.sink.all();
  EXPECT_EQ(root->msgq_instab[3], 0u);
  // The kept instance waits for its close, while its root is closed at once.
  EXPECT_EQ(head->msgq_state, uint32_t(msgqstCLOSE_PENDING));
  EXPECT_EQ(head->msgq_chain, 0u);
  EXPECT_EQ(d.block(head)->incarnation, 4u);
  EXPECT_TRUE(d.freed(behind));
  EXPECT_TRUE(d.freed(other));
  EXPECT_TRUE(d.sink.contains("collapsing chain\n"));
  // A root without flag 8 whose chains all went is deleted with them.
  EXPECT_TRUE(d.freed(plain_root));
  EXPECT_TRUE(d.freed(lone));
}

TEST(MsgqResolve, DamagedRecordsAreFreedNotFollowed) {
  struct {
    const char *name;
    void (*damage)(Resolution &, msgque *);
    const char *why;
  } cases[] = {
      {"state", [](Resolution &, msgque *q) { q->msgq_state = 77; }, "(state)"},
      {"entries", [](Resolution &, msgque *q) { q->msgq_entries = 0; }, "(entries)"},
      {"huge entries", [](Resolution &, msgque *q) { q->msgq_entries = 1ull << 40; }, "(entries)"},
      {"record size", [](Resolution &d, msgque *q) { q->msgq_msize = d.block(q)->size; }, "(record size)"},
      {"ring", [](Resolution &, msgque *q) { msgq_ring_of(q)->count = 1000000; }, "(ring)"},
      {"journal", [](Resolution &, msgque *q) { q->msgq_journal_off += 8; }, "(journal)"},
      {"data area", [](Resolution &, msgque *q) { q->msgq_heap_size = 1ull << 50; }, "(data area)"},
      {"slot payload",
       [](Resolution &, msgque *q) {
         // The slot is committed first, so the false offset and size belong to a live message.
         Resolution::commit(q, 1);
         msgq_slot(msgq_ring_of(q), 1)->msgqe_offset = 8;
         msgq_slot(msgq_ring_of(q), 1)->msgqe_size = 100;
       },
       "(slot payload)"},
      {"slot index", [](Resolution &, msgque *q) { msgq_slot(msgq_ring_of(q), 2)->msgqe_index = 9; }, "(slot index)"},
      {"heap geometry", [](Resolution &, msgque *q) { msgq_heap_of(q)->nchunks = 1u << 30; }, "(heap geometry)"},
      {"heap list", [](Resolution &, msgque *q) { msgq_heap_of(q)->chunkfree.next = 3; }, "(heap list head)"},
      {"heap map",
       [](Resolution &, msgque *q) {
         // The map's place is given in bytes from the heap's start, hence the step through char
         // before it is read as 64-bit words.
         reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(msgq_heap_of(q)) + msgq_heap_of(q)->amap_off)[0] = 5;
       },
       "(heap address map)"},
      {"root link", [](Resolution &, msgque *q) { q->msgq_root = 0x1000; }, "(root link)"},
      {"instance link", [](Resolution &, msgque *q) { q->msgq_instab[5] = 0xfffffffffff0ull; }, "(instance link)"},
      {"not in the segment", [](Resolution &, msgque *q) { q->msgq_shmem = 0; }, "(not a segment record)"},
  };
  for (auto &c : cases) {
    Resolution d;
    // With the REUSE flag a sound queue would be kept, so its being freed shows that the damage
    // was found. In the record size case the record claims the whole block, which is too much by
    // the size of the block header.
    msgque *q = d.queue(20, msgq_create_flag_REUSE);
    c.damage(d, q);
    d.take_over();
    // A damaged queue costs only itself; the start of the daemon still succeeds.
    ASSERT_EQ(d.resolve(), msgqerrNONE) << c.name;
    EXPECT_TRUE(d.freed(q)) << c.name;
    EXPECT_TRUE(d.sink.contains("damaged queue in block")) << c.name;
    EXPECT_TRUE(d.sink.contains(c.why)) << c.name << ": " << d.sink.all();
    EXPECT_FALSE(d.in_table(q)) << c.name;
  }
}

TEST(MsgqResolve, BlocksThatAreNoQueuesAreSkipped) {
  Resolution d;
  msgq_seg_block *heap = msgq_alloc_shm(d.t, 4096, msgqblkHEAP, {}, {});
  msgq_seg_block *odd = msgq_alloc_shm(d.t, 4096, 9, {}, {});
  // Its type says queue, so unlike the heap block and the block of type 9 it is not skipped but
  // judged as a record, and freed.
  msgque *tiny_q = static_cast<msgque *>(msgq_block_payload(msgq_alloc_shm(d.t, 512, msgqblkSQUE, {}, {})));
  d.take_over();
  ASSERT_EQ(d.resolve(), msgqerrNONE);
  EXPECT_TRUE(d.sink.contains("not a block of this service - skipped"));
  std::vector<uint64_t> used = d.list(kUsed);
  EXPECT_NE(std::find(used.begin(), used.end(), d.off(heap)), used.end());
  EXPECT_NE(std::find(used.begin(), used.end(), d.off(odd)), used.end());
  EXPECT_TRUE(d.freed(tiny_q)) << "too small for a queue record";
}

// A live thread of the earlier daemon's time is inside a client queue (its
// journal says it is modifying it): the start waits for it, and goes on
// once its process is gone.
TEST(MsgqResolve, WaitsForALiveThreadInsideAQueue) {
  Resolution d;
  msgque *q = d.queue(30, 0, 0);
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    // The child must drop its copy of the write end, or its read would never see the end of file
    // when the test closes its own.
    close(gate[1]);
    ssize_t n = read(gate[0], &c, 1);
    // _exit keeps the child from running the exit handlers and flushing the buffers it shares in
    // copy with the test process.
    _exit(n < 0 ? 1 : 0);
  }
  close(gate[0]);
  const uint32_t id = 5;
  // The id table is indexed from 0 and the journal by the id itself: id 5 is entry 4 here and
  // journal 5 below. The start time ties the entry to this child and not to a later process with
  // its pid.
  d.seg->idtable_msgq_seg_hdr[id - 1].os_pid = uint32_t(child);
  d.seg->idtable_msgq_seg_hdr[id - 1].os_start = msgq_start32(msgq_proc_start_time(uint32_t(child)));
  msgq_journal &j = reinterpret_cast<msgq_journal *>(reinterpret_cast<char *>(q) + q->msgq_journal_off)[id];
  j.id_msgq_journal = id;
  j.modify_seq = 1;
  j.modify_state[0] = state_modify_write;
  d.take_over();
  ASSERT_EQ(msgq_seg_check(d.t), msgqerrNONE);
  d.sink.clear();
  std::atomic<int> result{-1};
  // Resolution blocks while the child lives, so it runs on its own thread; result stays -1 until
  // it returns.
  std::thread resolver([&] { result = int(msgq_resolve_segment(d.t)); });
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(daemon_test::kHandshakeMs);
  while (!d.sink.contains("Recovery pending on 1 queues. Waiting... \n") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(d.sink.contains("id 5 (os pid " + std::to_string(child) + ") is actively using queue\n"));
  EXPECT_EQ(result.load(), -1) << "still waiting";
  // Closing the last write end ends the child's read and so the child. This must come before the
  // join, because the resolver waits for that process to go.
  close(gate[1]);
  waitpid(child, nullptr, 0);
  resolver.join();
  EXPECT_EQ(result.load(), int(msgqerrNONE));
  EXPECT_TRUE(d.freed(q));
}

// ---------------------------------------------------------------------------
// Shared queue records.

TEST(MsgqShmQueues, RecordsAreBoundedByTheSegmentAndGoBackWhole) {
  Resolution d;
  uint32_t attaches = 1;
  // Both ends of the range: 100 bytes are too few for a queue record, and one byte more than the
  // segment's size cannot fit.
  EXPECT_EQ(msgq_shm_qalloc(d.t, 100, &attaches, msgqblkSQUE, {}, {}, 0), nullptr);
  EXPECT_EQ(msgq_shm_qalloc(d.t, d.seg->size_msgq_seg_hdr + 1, &attaches, msgqblkSQUE, {}, {}, 0), nullptr);
  EXPECT_TRUE(d.sink.contains("refused"));
  // More entries than a queue may have are refused before the segment.
  EXPECT_EQ(msgq_create_shm_q(d.t, MSGQ_MAX_ENTRIES + 1, 1, 1, 4096, 0, msgq_key{0, 1, 1, kIp, 0}, {}), nullptr);
  EXPECT_EQ(msgq_create_shm_q(d.t, 4, 1, 1, MSGQ_MAX_DATA_BYTES + 1, 0, msgq_key{0, 1, 1, kIp, 0}, {}), nullptr);
  msgque *q = d.queue(40);
  ASSERT_NE(q, nullptr);
  EXPECT_LE(q->msgq_msize, d.block(q)->size - sizeof(msgq_seg_block)) << "the record lies inside its block";
  ASSERT_EQ(msgq_insert_q(d.t, q), msgqerrNONE);
  EXPECT_TRUE(d.in_table(q));
  // Deleting takes the queue out of the process's table and gives its block back to the segment;
  // the two checks below cover one half each.
  msgq_shm_delete_q(d.t, q);
  EXPECT_TRUE(d.freed(q));
  EXPECT_FALSE(d.in_table(q));
}

TEST(MsgqShmQueues, TheProcessSegmentIsDetachedOnlyWithoutReferences) {
  // Declared first and so destroyed last. A SysV segment outlives its process, so it needs this
  // explicit removal; the constructor also removed any leftover, which lets the shmget below
  // create one of exactly this size.
  daemon_test::SegmentKey key(80);
  int id = shmget(key_t(key.key), MSGQ_SEG_HDR_SIZE + 4096, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  msgq_test::FakeProcess fp;
  msgq_test::TraceSink sink;
  msgq_tctx *t = fp.thread(1, &sink, 1);
  fp.p->seg = static_cast<msgq_seg_hdr *>(shmat(id, nullptr, 0));
  fp.p->seg_refs = 1;
  msgq_detach_seg(t, fp.p->seg);
  EXPECT_NE(fp.p->seg, nullptr);
  // The kernel's attach count shows whether the detach really took place, independent of the
  // pointer in the process context.
  EXPECT_EQ(key.stat().shm_nattch, 1u);
  EXPECT_TRUE(sink.contains("still has 1 references: not detached"));
  fp.p->seg_refs = 0;
  msgq_detach_seg(t, fp.p->seg);
  // The pointer is cleared with the detach, since the address is no longer mapped.
  EXPECT_EQ(fp.p->seg, nullptr);
  EXPECT_EQ(key.stat().shm_nattch, 0u);
}

}  // namespace
