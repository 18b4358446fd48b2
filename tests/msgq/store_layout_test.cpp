// Queue record layout: record sizes, area offsets, the ring position, heap
// geometry and size classes.
#include "store_fixture.h"

using namespace store_test;

namespace {

TEST(StoreLayout, RecordSizes) {
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(4096u, page) << "the expected sizes below assume 4 KiB pages";
  // The leading 1184 bytes are 0x3c8 before the ring, 0x68 of ring header and one unused 112-byte
  // slot; 475136 is the journal area. A serving record counts the data size twice, a shadow not at
  // all. In the first case the sum is 488759, cut to a multiple of 8.
  struct Case {
    uint64_t entries, datasize;
    uint32_t server, heap;
    uint64_t size;
  } cases[] = {
      // serving record without heap: (1184 + 112 + 2 x 4096 + 475136 + 4096 + 39) & ~7
      {1, 4096, 1, 0, 488752},
      // root with heap: 8 slots, 4096 bytes -> heap header 1664
      {8, 4096, 1, 1, (1184 + 112 * 8 + 2 * 4096 + 1664 + 475136 + 4096 + 39) & ~7ull},
      // writer's shadow: heap header, no data area; 1 slot, 4096 bytes -> one 512-byte page
      {1, 4096, 0, 0, (1184 + 112 + 512 + 475136 + 4096 + 39) & ~7ull},
      // large pages: 8 slots of 1 MiB -> 64 pages of 16384, header one page
      {8, 1048576, 1, 1, (1184 + 112 * 8 + 2 * 1048576 + 16384 + 475136 + 4096 + 39) & ~7ull},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.size, msgq_compute_qsize(c.entries, c.datasize, c.server, c.heap))
        << c.entries << " entries, " << c.datasize << " bytes, server " << c.server << " heap " << c.heap;
}

TEST(StoreLayout, AreasOfAnInitialisedRecord) {
  Proc pr;
  msgq_tctx *t = pr.thread(1);
  for (uint64_t entries : {1u, 8u, 100u}) {
    const uint64_t datasize = 4096;
    msgque *q = make_queue(t, entries, datasize, 100 + uint32_t(entries));
    ASSERT_NE(nullptr, q);
    const uint64_t journal = 1184 + 112 * entries;
    EXPECT_EQ(journal, q->msgq_journal_off);
    EXPECT_EQ(journal + 475136, q->msgq_heap_off);
    EXPECT_EQ(journal + 475136 + msgq_compute_heap_msize(datasize, entries), q->msgq_heap_base);
    // The data area ends inside the record.
    EXPECT_LE(q->msgq_heap_base + datasize, q->msgq_msize);

    msgq_ring *ring = msgq_ring_of(q);
    EXPECT_EQ(0x3c8u, msgq_qoff(q, ring));
    EXPECT_EQ(ring, q->msgq_ring);
    EXPECT_EQ(0x3c8u + 0x68u + 112 * (entries - 1), msgq_qoff(q, msgq_slot(ring, entries - 1)));
    // The ring (with its unused last slot) ends where the journals begin.
    EXPECT_EQ(journal, msgq_qoff(q, msgq_slot(ring, entries + 1)));
    EXPECT_EQ(entries, ring->count);
    EXPECT_EQ(0u, ring->lseqno);
    EXPECT_EQ(0u, ring->allocseqno);
    // Starts at 1 where the counters above start at 0; the fixture's consume() moves it on
    // whenever readseqno catches up with it.
    EXPECT_EQ(1u, ring->scanseqno);
    EXPECT_EQ(1u, ring->ring_rsv20);
    // Means no slot: consume() puts this value back when it takes the slot that lastidx names.
    EXPECT_EQ(0xffffffffu, ring->lastidx);
    // The head of an empty list points at itself. Links are offsets from the record, so they hold
    // wherever the record is mapped.
    EXPECT_EQ(msgq_qoff(q, &ring->priolist), ring->priolist.next);
    EXPECT_EQ(msgq_qoff(q, &ring->priolist), ring->priolist.prev);
    for (uint32_t i = 0; i < entries; i++) EXPECT_EQ(i, msgq_slot(ring, i)->msgqe_index);
    EXPECT_EQ(1u, q->wseqno);
    EXPECT_EQ(~0ull, q->msgq_wake_rseqno);
    EXPECT_EQ(uint32_t(msgqstCLOSED), q->msgq_state);
    free_queue(t, q);
  }
}

TEST(StoreLayout, InstanceQueueHasDataButNoHeap) {
  Proc pr;
  msgq_tctx *t = pr.thread(1);
  // With heap 0 on a serving queue, make_queue() skips the heap setup, so offset 0 stands for no
  // heap and the data area follows the journals directly.
  msgque *q = make_queue(t, 4, 1024, 7, 1, 0);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(0u, q->msgq_heap_off);
  EXPECT_EQ(q->msgq_journal_off + 475136, q->msgq_heap_base);
  free_queue(t, q);
}

TEST(StoreLayout, HeapGeometry) {
  struct Case {
    uint64_t size, entries, npages, pagesize, hdrbytes;
  } cases[] = {
      {4096, 8, 64, 64, 1664},        // 26 pages of 64 bytes
      {4096, 1, 8, 512, 512},         // one page
      {1048576, 8, 64, 16384, 16384}  // one page
  };
  Proc pr;
  msgq_tctx *t = pr.thread(1);
  for (const auto &c : cases) {
    EXPECT_EQ(c.hdrbytes, msgq_compute_heap_msize(c.size, c.entries));
    msgque *q = make_queue(t, c.entries, c.size, 9);
    ASSERT_NE(nullptr, q);
    msgq_heap_hdr *h = msgq_heap_of(q);
    EXPECT_EQ(c.npages, h->npages);
    EXPECT_EQ(c.pagesize, h->pagesize);
    // In the first case 64 pages are class 6, giving lists 0 to 6. The map then starts at 120 +
    // 112 = 232, the descriptors at 232 + 512 = 744, and 18 of 48 bytes end at 1608, which rounds
    // up to 26 pages or 1664 bytes.
    EXPECT_EQ(msgq_index_of(c.npages) + 1, h->nflists);
    EXPECT_EQ(120u, h->flists_off);
    EXPECT_EQ(120 + 16 * h->nflists, h->amap_off);
    EXPECT_EQ(h->amap_off + 8 * h->npages, h->chunks_off);
    EXPECT_EQ(2 * c.entries + 2, h->nchunks);
    EXPECT_LE(h->chunks_off + 48 * h->nchunks, c.hdrbytes);
    free_queue(t, q);
  }
  EXPECT_EQ(0u, msgq_compute_heap_msize(63, 1)) << "no page fits";
}

TEST(StoreLayout, SizeClasses) {
  // First and last page count of each class.
  const uint64_t bounds[][3] = {{0, 2, 1},     {3, 4, 2},       {5, 11, 3},       {12, 16, 4},
                                {17, 47, 5},   {48, 79, 6},     {80, 191, 7},     {192, 256, 8},
                                {257, 767, 9}, {768, 1279, 10}, {1280, 3071, 11}, {3072, 4351, 12}};
  // The rows adjoin, so testing both ends of each class fixes the boundaries between them: 47
  // pages are class 5 and 48 are class 6.
  for (const auto &b : bounds) {
    EXPECT_EQ(b[2], msgq_index_of(b[0])) << b[0];
    EXPECT_EQ(b[2], msgq_index_of(b[1])) << b[1];
  }
  // A count cut to 32 bits would become 1 and land in class 1.
  EXPECT_EQ(33u, msgq_index_of((1ull << 32) + 1));
}

TEST(StoreLayout, StateNames) {
  const char *names[] = {"invalid", "private",       "shared",         "private(reserved)", "shared(reserved)",
                         "closed",  "close pending", "delete pending", "recovery pending",  "error"};
  // The loop runs to msgqstCOUNT, so a state added to the enum needs its name in the table above,
  // in enum order.
  for (uint32_t i = 0; i < msgqstCOUNT; i++) EXPECT_STREQ(names[i], msgq_state_string[i]);
  EXPECT_STREQ("?", msgq_state_name(msgqstCOUNT));
}

}  // namespace
