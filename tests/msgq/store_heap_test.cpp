// Page heap: allocation, splitting, freeing and merging, with the journal
// steps each operation writes.
#include "store_fixture.h"

using namespace store_test;

namespace {

// Gives each test a new 8-slot queue and reads the heap's bookkeeping directly. Links and
// descriptors are addressed by offset from the heap header, while chunk starts and allocation
// results are offsets from the queue record.
class StoreHeap : public ::testing::Test {
 protected:
  Proc pr;
  msgq_tctx *t = nullptr;
  msgque *q = nullptr;
  msgq_heap_hdr *h = nullptr;

  // 8 slots and 4096 bytes: 64 pages of 64 bytes.
  void SetUp() override {
    t = pr.thread(3);
    q = make_queue(t, 8, 4096, 0x4ea9);
    ASSERT_NE(nullptr, q);
    h = msgq_heap_of(q);
    ASSERT_EQ(64u, h->npages);
    ASSERT_EQ(64u, h->pagesize);
  }
  void TearDown() override { free_queue(t, q); }

  msgq_olink *link(uint64_t off) { return reinterpret_cast<msgq_olink *>(reinterpret_cast<char *>(h) + off); }
  msgq_heap_chunk *chunk(uint64_t off) {
    return reinterpret_cast<msgq_heap_chunk *>(reinterpret_cast<char *>(h) + off);
  }
  uint64_t *amap() { return reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(h) + h->amap_off); }
  // The list is circular and its head is itself a link, so the walk ends on returning to the head.
  // The bound on n also ends it on a damaged list.
  size_t list_len(uint64_t head) {
    size_t n = 0;
    for (uint64_t p = link(head)->next; p != head && n <= h->nchunks; p = link(p)->next) n++;
    return n;
  }
  size_t spare() { return list_len(offsetof(msgq_heap_hdr, chunkfree)); }
  // Free chunks as {start, size}, over all free lists.
  std::vector<std::pair<uint64_t, uint64_t>> free_chunks() {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (uint64_t i = 0; i < h->nflists; i++) {
      uint64_t head = 120 + 16 * i;
      // The link sits at the start of the descriptor, so one offset serves both link() and
      // chunk(). Callers also get each free chunk's size class and free flag checked.
      for (uint64_t p = link(head)->next; p != head; p = link(p)->next) {
        EXPECT_EQ(i, maptoFListIndex(h, chunk(p)->size)) << "chunk on the list of its size class";
        EXPECT_EQ(1u, chunk(p)->free);
        v.emplace_back(chunk(p)->start, chunk(p)->size);
      }
    }
    return v;
  }
  msgq_journal *j() { return journal(q, t->id); }
};

TEST_F(StoreHeap, FreshHeapIsOneFreeChunk) {
  auto fc = free_chunks();
  ASSERT_EQ(1u, fc.size());
  EXPECT_EQ(q->msgq_heap_base, fc[0].first);
  EXPECT_EQ(4096u, fc[0].second);
  EXPECT_EQ(h->nchunks - 1, spare());
  EXPECT_EQ(uint32_t(state_updatedfree_heap), last_heap(q, t->id));
}

TEST_F(StoreHeap, AllocationRoundsUpToPages) {
  struct Case {
    uint64_t bytes, pages;
  } cases[] = {{20, 1}, {64, 1}, {65, 2}, {128, 2}, {129, 3}};
  uint64_t next = q->msgq_heap_base;
  for (const auto &c : cases) {
    uint64_t off = msgque_heap_alloc(t, q, c.bytes);
    ASSERT_EQ(next, off) << c.bytes << " bytes: first fit takes the front of the free chunk";
    // The address map is indexed by page and holds descriptor offsets. 65 bytes take a 128-byte
    // chunk, so off and off + 127 lie on different pages and must lead to the same descriptor.
    uint64_t d = amap()[maptoAddrIndex(h, off)];
    EXPECT_EQ(c.pages * 64, chunk(d)->size) << c.bytes << " bytes";
    EXPECT_EQ(0u, chunk(d)->free);
    EXPECT_EQ(d, amap()[maptoAddrIndex(h, off + chunk(d)->size - 1)]) << "last page maps to the chunk";
    next += c.pages * 64;
  }
  EXPECT_EQ(0u, msgque_heap_alloc(t, q, 4097)) << "larger than the heap";
}

TEST_F(StoreHeap, SplitLeavesRemainderInItsClassAndJournals) {
  uint64_t s0 = j()->heap_seq;
  uint64_t off = msgque_heap_alloc(t, q, 64);
  ASSERT_NE(0u, off);
  // 35 found, 36 marked, 33 and 34 for the remainder, 37 done.
  EXPECT_EQ(s0 + 5, j()->heap_seq);
  // The journal has two slots used in turn, so only the newest step and the one before it can
  // still be read.
  const msgq_heap_slot &last = j()->heap_slot[(j()->heap_seq - 1) & 1];
  const msgq_heap_slot &prev = j()->heap_slot[(j()->heap_seq - 2) & 1];
  EXPECT_EQ(uint32_t(state_donealloc_heap), last.state);
  EXPECT_EQ(uint32_t(state_updatedfree_heap), prev.state);
  EXPECT_EQ(q->msgq_heap_off, last.heap);
  EXPECT_EQ(amap()[maptoAddrIndex(h, off)], last.allochdr);
  EXPECT_EQ(64u, last.newsize);
  EXPECT_EQ(4096u, last.oldsize);

  auto fc = free_chunks();
  ASSERT_EQ(1u, fc.size());
  EXPECT_EQ(off + 64, fc[0].first);
  EXPECT_EQ(63u * 64, fc[0].second);
  EXPECT_EQ(msgq_index_of(63), maptoFListIndex(h, fc[0].second));

  // An exact fit writes no remainder steps.
  uint64_t s1 = j()->heap_seq;
  ASSERT_NE(0u, msgque_heap_alloc(t, q, 63 * 64));
  EXPECT_EQ(s1 + 3, j()->heap_seq);
  EXPECT_TRUE(free_chunks().empty());
  EXPECT_EQ(0u, msgque_heap_alloc(t, q, 1)) << "heap full";
}

TEST_F(StoreHeap, FreeingTwoHalvesInEitherOrderLeavesOneChunk) {
  for (int order = 0; order < 2; order++) {
    // Both passes start from one free 4096-byte chunk: the first allocation splits it and the
    // second is an exact fit. That leaves 2 of the 18 descriptors in use and 16 spare.
    uint64_t a = msgque_heap_alloc(t, q, 2048);
    uint64_t b = msgque_heap_alloc(t, q, 2048);
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, b);
    EXPECT_TRUE(free_chunks().empty());
    size_t spare_full = spare();
    uint64_t s0 = j()->heap_seq;
    msgque_heap_free(t, q, order ? b : a, 2048, 0);
    // 38 freeing, 43 lower done, 44 appending, 42 freed (no neighbour free).
    EXPECT_EQ(s0 + 4, j()->heap_seq);
    uint64_t s1 = j()->heap_seq;
    // With order 0 the free neighbour lies below the chunk being freed (step 39); with order 1 it
    // lies above, which takes two steps (40 and 41).
    msgque_heap_free(t, q, order ? a : b, 2048, 0);
    // One merge: 38, 39 or 40+41, 43, 44, 42.
    EXPECT_EQ(s1 + (order ? 6 : 5), j()->heap_seq);
    EXPECT_EQ(uint32_t(state_freed_heap), last_heap(q, t->id));
    auto fc = free_chunks();
    ASSERT_EQ(1u, fc.size()) << "order " << order;
    EXPECT_EQ(q->msgq_heap_base, fc[0].first);
    EXPECT_EQ(4096u, fc[0].second);
    EXPECT_EQ(spare_full + 1, spare()) << "the merged descriptor went back to the spare list";
    // Only the first and last page of the merged chunk are mapped.
    uint64_t mapped = 0;
    // ~0 marks an unmapped page. The merge must clear the old inner ends, pages 31 and 32, or the
    // count would exceed 2.
    for (uint64_t i = 0; i < h->npages; i++) mapped += amap()[i] != ~0ull;
    EXPECT_EQ(2u, mapped);
  }
}

TEST_F(StoreHeap, FreeingTheMiddleOfThreeMergesNothing) {
  uint64_t a = msgque_heap_alloc(t, q, 1024);
  uint64_t b = msgque_heap_alloc(t, q, 1024);
  uint64_t c = msgque_heap_alloc(t, q, 2048);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(free_chunks().empty());
  // The size given may be smaller than the chunk as long as it rounds to it: 1000 bytes make 16
  // pages, which is 1024.
  msgque_heap_free(t, q, b, 1000, 0);
  auto fc = free_chunks();
  ASSERT_EQ(1u, fc.size());
  EXPECT_EQ(b, fc[0].first);
  EXPECT_EQ(1024u, fc[0].second);
  // Freeing both neighbours now merges all three into the whole heap.
  msgque_heap_free(t, q, a, 1024, 0);
  msgque_heap_free(t, q, c, 2048, 0);
  fc = free_chunks();
  ASSERT_EQ(1u, fc.size());
  EXPECT_EQ(4096u, fc[0].second);
  EXPECT_EQ(h->nchunks - 1, spare());
}

TEST_F(StoreHeap, ManyAllocationsAndFreesKeepTheHeapWhole) {
  // Allocate single pages until full, free every other one, then the rest.
  std::vector<uint64_t> offs;
  // The loop stops for want of descriptors, not bytes: 17 hold one page each and the 18th holds
  // the remaining 47 pages, so no further split is possible.
  for (uint64_t off; (off = msgque_heap_alloc(t, q, 64)) != 0;) offs.push_back(off);
  // Descriptors bound the number of chunks: 2 x 8 + 2.
  EXPECT_EQ(h->nchunks - 1, offs.size());
  for (size_t i = 0; i < offs.size(); i += 2) msgque_heap_free(t, q, offs[i], 64, 0);
  // Each of these 8 chunks has a free neighbour on both sides and gives back two descriptors,
  // taking the number in use from 17 to 1.
  for (size_t i = 1; i < offs.size(); i += 2) msgque_heap_free(t, q, offs[i], 64, 0);
  auto fc = free_chunks();
  ASSERT_EQ(1u, fc.size());
  EXPECT_EQ(q->msgq_heap_base, fc[0].first);
  EXPECT_EQ(4096u, fc[0].second);
  EXPECT_EQ(h->nchunks - 1, spare());
}

TEST_F(StoreHeap, BadFreesLeaveTheHeapAlone) {
  uint64_t a = msgque_heap_alloc(t, q, 128);
  ASSERT_NE(0u, a);
  // This is the chunk's last page, which the address map does lead to the descriptor, so the
  // offset must also be compared with the chunk's start.
  msgque_heap_free(t, q, a + 64, 64, 0);    // not a chunk start
  msgque_heap_free(t, q, a + 7, 64, 0);     // not on a page boundary
  msgque_heap_free(t, q, a + 8192, 64, 0);  // outside the heap
  // The offset is a real chunk start here, so the descriptor's free flag has to tell it from a
  // valid free.
  msgque_heap_free(t, q, a + 128, 64, 0);   // start of a free chunk
  auto fc = free_chunks();
  ASSERT_EQ(1u, fc.size());
  EXPECT_EQ(a + 128, fc[0].first);
  msgque_heap_free(t, q, a, 128, 0);
  EXPECT_EQ(4096u, free_chunks().at(0).second);
}

TEST_F(StoreHeap, SizeMismatchStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint64_t a = msgque_heap_alloc(t, q, 128);
  ASSERT_NE(0u, a);
  // 200 bytes round up to 256 but the chunk holds 128, so the assertion fails instead of the call
  // being ignored. The death happens in a child process, so TearDown still finds this queue
  // intact.
  EXPECT_DEATH(msgque_heap_free(t, q, a, 200, 0), "\\(\\(size - 1\\)/pagesize \\+ 1\\) \\* pagesize == hdr->size");
}

}  // namespace
