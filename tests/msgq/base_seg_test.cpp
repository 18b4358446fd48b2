// Segment blocks: exact-size reuse, carving, exhaustion, lists and their
// journal, lookups by key, type and instance, and the reference counts a
// client process gives back.
#include "msgq_test_util.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <thread>

using msgq_test::DaemonSeg;
using msgq_test::FakeProcess;
using msgq_test::TraceSink;

namespace {

// Offsets from the start of the segment of the list heads for blocks in use and for free blocks.
// The journal's head, next and prev fields hold the same kind of offset, so an entry at either end
// of a list links back to one of these.
constexpr uint64_t kUsed = 0x20, kFree = 0x30;

// The last two fields are the same for every key made here, so two keys can differ just in number,
// local flag and incarnation.
msgq_key key_of(uint32_t k, uint32_t local = 1, uint64_t inc = 0) { return {inc, local, k, 0x0100007f, 0x55}; }

TEST(MsgqSegBlocks, ExhaustionNeedsMoreThanTheRequest) {
  DaemonSeg d(4096);
  // The request must be strictly smaller than the room left: 4096 out of 4096 is refused, while
  // 4088 below succeeds and leaves 8 bytes.
  EXPECT_EQ(msgq_alloc_shm(d.t, 4096, msgqblkHEAP, {}, key_of(1)), nullptr);
  EXPECT_TRUE(d.sink.contains("enomem size 4096 \n"));
  msgq_seg_block *b = msgq_alloc_shm(d.t, 4088, msgqblkHEAP, {}, key_of(1));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(d.off(b), uint64_t(MSGQ_SEG_HDR_SIZE));
  EXPECT_EQ(d.seg->left_msgq_seg_hdr, 8u);
  EXPECT_EQ(d.seg->next_msgq_seg_hdr, MSGQ_SEG_HDR_SIZE + 4088u);
  EXPECT_EQ(b->size, 4088u);
  // The incarnation in the block header is not copied from the key, whose incarnation is 0 here.
  EXPECT_EQ(b->incarnation, 3u);
  EXPECT_EQ(b->type, uint32_t(msgqblkHEAP));
  // Sizes are rounded up to 8.
  DaemonSeg d2(4096);
  msgq_seg_block *c = msgq_alloc_shm(d2.t, 1001, msgqblkHEAP, {}, key_of(1));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->size, 1008u);
}

TEST(MsgqSegBlocks, FreedBlocksAreReusedForTheExactSizeOnly) {
  DaemonSeg d;
  msgq_seg_block *a = msgq_alloc_shm(d.t, 1000, msgqblkSQUE, {}, key_of(1));
  ASSERT_NE(a, nullptr);
  // Dirties the payload so that the zero check at the end of the test means something. The
  // requested size includes the block header, hence the subtraction; filling 1000 bytes from the
  // payload on would run past the block.
  memset(msgq_block_payload(a), 0xab, 1000 - sizeof(msgq_seg_block));
  msgq_free_shm(d.t, a);
  EXPECT_EQ(d.list(kFree), std::vector<uint64_t>{d.off(a)});
  EXPECT_TRUE(d.list(kUsed).empty());

  // A free block of 1000 bytes could hold 992, but it is neither split nor handed out whole. The
  // new block is carved from the unused room and the free list keeps its one entry.
  msgq_seg_block *b = msgq_alloc_shm(d.t, 992, msgqblkSQUE, {}, key_of(2));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(d.list(kFree).size(), 1u);

  msgq_seg_block *c = msgq_alloc_shm(d.t, 1000, msgqblkCQUE, {7, 9}, key_of(3));
  EXPECT_EQ(c, a);
  EXPECT_TRUE(d.list(kFree).empty());
  // The reused block joins the tail of the list in use, so it comes after b although it lies at a
  // lower offset.
  EXPECT_EQ(d.list(kUsed), (std::vector<uint64_t>{d.off(b), d.off(c)}));
  EXPECT_EQ(c->type, uint32_t(msgqblkCQUE));
  EXPECT_EQ(c->instance.ip, 7u);
  EXPECT_EQ(c->key.key, 3u);
  // The reused payload comes back zeroed (the state word included).
  auto *payload = static_cast<unsigned char *>(msgq_block_payload(c));
  size_t nonzero = 0;
  for (size_t i = 0; i < 1000 - sizeof(msgq_seg_block); i++) nonzero += payload[i] != 0;
  EXPECT_EQ(nonzero, 0u);
}

TEST(MsgqSegBlocks, EveryListMoveIsJournaledFirst) {
  DaemonSeg d;
  // The journal has two slots that are written in turn, so entry n, counted from 0, lands in slot
  // n % 2 and just the last two entries can be inspected. The sequence number counts entries
  // written.
  msgq_brq &brq = d.seg->brq_msgq_seg_hdr;
  msgq_seg_block *a = msgq_alloc_shm(d.t, 2048, msgqblkSQUE, {}, key_of(1));
  ASSERT_NE(a, nullptr);
  // Carved block: append (51), then none (0).
  EXPECT_EQ(brq.seq, 2u);
  EXPECT_EQ(brq.slot[0].state, uint32_t(state_link_append));
  EXPECT_EQ(brq.slot[0].head, kUsed);
  EXPECT_EQ(brq.slot[0].current, d.off(a));
  EXPECT_EQ(brq.slot[1].state, uint32_t(state_none));
  EXPECT_EQ(brq.slot[1].next, kUsed);  // links after the append
  EXPECT_EQ(brq.slot[1].prev, kUsed);

  // The free adds entries 2, 3 and 4, which go to slots 0, 1 and 0. The closing entry overwrites
  // the delete, so the delete shows up in the sequence number alone.
  msgq_free_shm(d.t, a);
  // In use -> free: delete (50, slot 0), append (51, slot 1), none (0, slot 0).
  EXPECT_EQ(brq.seq, 5u);
  EXPECT_EQ(brq.slot[1].state, uint32_t(state_link_append));
  EXPECT_EQ(brq.slot[1].head, kFree);
  EXPECT_EQ(brq.slot[1].current, d.off(a));
  EXPECT_EQ(brq.slot[0].state, uint32_t(state_none));
  EXPECT_EQ(brq.slot[0].head, kFree);

  // Taken from the free list: delete (50) from the free list, append (51) to
  // the list in use, none (0).
  msgq_seg_block *b = msgq_alloc_shm(d.t, 2048, msgqblkSQUE, {}, key_of(2));
  EXPECT_EQ(b, a);
  // Entries 5, 6 and 7 went to slots 1, 0 and 1, so the append to the list in use is still
  // readable in slot 0.
  EXPECT_EQ(brq.seq, 8u);
  EXPECT_EQ(brq.slot[0].state, uint32_t(state_link_append));
  EXPECT_EQ(brq.slot[0].head, kUsed);
  EXPECT_EQ(d.brq_last(), uint32_t(state_none));
}

// Match functions for the lookup: zero turns a block down, non-zero accepts it. The second one
// returns its argument, which shows that the lookup passes the argument through.
int reject_all(msgq_tctx *, msgq_seg_block *, uint32_t) { return 0; }
int accept_arg(msgq_tctx *, msgq_seg_block *, uint32_t arg) { return int(arg); }

TEST(MsgqSegBlocks, LookupByKeyTypeInstanceAndMatch) {
  DaemonSeg d;
  msgq_qinst none{}, inst{0x0200007f, 0x55};
  msgq_seg_block *named = msgq_alloc_shm(d.t, 1024, msgqblkSQUE, none, key_of(10, 0, 6));
  msgq_seg_block *local = msgq_alloc_shm(d.t, 1024, msgqblkSQUE, none, key_of(11, 1, 6));
  // Has the same key as the block before it, so only type and instance can tell the two apart.
  msgq_seg_block *inq = msgq_alloc_shm(d.t, 1024, msgqblkCQUE, inst, key_of(11, 1, 6));
  ASSERT_TRUE(named && local && inq);

  struct {
    uint32_t type;
    msgq_qinst inst;
    msgq_key key;
    msgq_shm_match_fn fn;
    uint32_t arg;
    msgq_seg_block *expect;
  } cases[] = {
      {msgqblkSQUE, none, key_of(11, 1, 99), accept_arg, 1, local},  // local key: incarnation ignored
      {msgqblkSQUE, none, key_of(10, 0, 6), accept_arg, 1, named},
      {msgqblkSQUE, none, key_of(10, 0, 7), accept_arg, 1, nullptr},  // name form: incarnation counts
      {msgqblkCQUE, inst, key_of(11, 1, 0), accept_arg, 1, inq},
      {msgqblkCQUE, none, key_of(11, 1, 0), accept_arg, 1, nullptr},  // instance differs
      {msgqblkHEAP, none, key_of(11, 1, 0), accept_arg, 1, nullptr},  // type differs
      {msgqblkSQUE, none, key_of(11, 1, 0), reject_all, 1, nullptr},  // match function says no
      {msgqblkSQUE, none, key_of(11, 1, 0), accept_arg, 0, nullptr},
  };
  for (auto &c : cases) EXPECT_EQ(msgq_lookup_shm(d.t, 0, c.type, c.inst, c.fn, c.arg, c.key), c.expect) << c.key.key;
}

// A client process only gives back references; the last one detaches.
struct ClientSeg {
  FakeProcess fp;
  TraceSink sink;
  int shmid;
  msgq_seg_hdr *seg;
  ClientSeg() {
    // A real System V segment is used because the tests read the kernel's own attach count. shmat
    // reports failure as the pointer -1, which the tests check before they touch the segment.
    shmid = shmget(IPC_PRIVATE, MSGQ_SEG_HDR_SIZE + 4096, IPC_CREAT | 0600);
    seg = static_cast<msgq_seg_hdr *>(shmat(shmid, nullptr, 0));
    fp.p->seg = seg;
  }
  // Removes the id but does not detach: the tests expect msgq_free_shm to have done that by now.
  // The kernel destroys a removed segment once its last attachment is gone.
  ~ClientSeg() { shmctl(shmid, IPC_RMID, nullptr); }
  int attaches() {
    shmid_ds ds{};
    // The id outlives the last detach, since the destructor is what removes it, so a count of 0
    // can still be read here.
    shmctl(shmid, IPC_STAT, &ds);
    return int(ds.shm_nattch);
  }
};

TEST(MsgqSegBlocks, ClientReferencesDetachOnTheLast) {
  ClientSeg c;
  ASSERT_NE(c.seg, reinterpret_cast<msgq_seg_hdr *>(-1));
  msgq_tctx *t1 = c.fp.thread(1, &c.sink, 1, 1, 0x33);
  msgq_tctx *t2 = c.fp.thread(2, &c.sink, 1, 1, 0x33);
  // The process count has to equal the sum of the threads' own counts, here 1 + 1; each release
  // lowers both.
  c.fp.p->seg_refs = 2;
  t1->tctx_shmref = 1;
  t2->tctx_shmref = 1;
  auto *blk = reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(c.seg) + MSGQ_SEG_HDR_SIZE);
  // The same call that moves a block to the free list in the daemon gives back a reference here.
  // With one reference left, the segment must stay attached.
  msgq_free_shm(t1, blk);
  EXPECT_EQ(t1->tctx_shmref, 0u);
  EXPECT_EQ(c.fp.p->seg_refs, 1u);
  EXPECT_EQ(c.fp.p->seg, c.seg);
  EXPECT_EQ(c.attaches(), 1);
  msgq_free_shm(t2, blk);
  EXPECT_EQ(c.fp.p->seg_refs, 0u);
  EXPECT_EQ(c.fp.p->seg, nullptr);
  EXPECT_EQ(c.attaches(), 0);
  EXPECT_TRUE(c.sink.contains("detach deamon segment"));
}

TEST(MsgqSegBlocks, ConcurrentReleasesDetachExactlyOnce) {
  ClientSeg c;
  ASSERT_NE(c.seg, reinterpret_cast<msgq_seg_hdr *>(-1));
  constexpr int kThreads = 8;
  std::vector<msgq_tctx *> ts;
  for (int i = 0; i < kThreads; i++) {
    msgq_tctx *t = c.fp.thread(uint64_t(i + 1), &c.sink, 1, 1, 0x33);
    t->tctx_shmref = 1;
    ts.push_back(t);
  }
  c.fp.p->seg_refs = kThreads;
  auto *blk = reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(c.seg) + MSGQ_SEG_HDR_SIZE);
  // Holds the threads back until all have been started, so that their releases overlap as much as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> th;
  for (auto *t : ts)
    th.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      msgq_free_shm(t, blk);
    });
  go = true;
  for (auto &x : th) x.join();
  EXPECT_EQ(c.fp.p->seg_refs, 0u);
  EXPECT_EQ(c.fp.p->seg, nullptr);
  EXPECT_EQ(c.attaches(), 0);
  size_t detaches = 0;
  // The sink is read without a lock, which is sound because every thread has been joined.
  for (auto &s : c.sink.calls) detaches += s.find("detach deamon segment") != std::string::npos;
  EXPECT_EQ(detaches, 1u);
  EXPECT_FALSE(c.sink.contains("underflow"));
}

}  // namespace
