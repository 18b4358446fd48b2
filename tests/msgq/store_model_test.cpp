// The message store against simple models: random heap traffic keeps the
// heap's invariants, and random writes and reads by type return what a
// plain list of the queued messages says they must, across many ring wraps.
#include "store_fixture.h"

#include <algorithm>
#include <map>
#include <random>

using namespace store_test;

namespace {

// Runs seeded random operations on the message store and, as it goes, compares the result with a
// simple model kept beside it. For the heap, the model is a map of held allocations: each step
// allocates or frees, then check() walks the free lists, the page map and that map to prove that
// together they cover the heap. For the ring, it is a vector in write order, and model_pick()
// removes the message a read must return just before the store is asked. Links and map entries are
// byte offsets from the heap header, so they are resolved through h.
struct HeapView {
  msgque *q;
  msgq_heap_hdr *h;
  msgq_olink *link(uint64_t off) { return reinterpret_cast<msgq_olink *>(reinterpret_cast<char *>(h) + off); }
  msgq_heap_chunk *chunk(uint64_t off) {
    return reinterpret_cast<msgq_heap_chunk *>(reinterpret_cast<char *>(h) + off);
  }
  uint64_t *amap() { return reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(h) + h->amap_off); }

  // Checks the heap against the allocations the test holds ({start, size}).
  void check(const std::map<uint64_t, uint64_t> &held, const char *when) {
    uint64_t ps = h->pagesize;
    std::map<uint64_t, uint64_t> chunks;  // start -> size, free and allocated
    size_t nfree = 0;
    for (uint64_t i = 0; i < h->nflists; i++) {
      // List heads lie 16 bytes apart, so list 2 has its head at offset 152. The lists are
      // circular: an empty one points back to its own head.
      uint64_t head = 120 + 16 * i;
      size_t n = 0;
      for (uint64_t p = link(head)->next; p != head; p = link(p)->next) {
        // No list can hold more entries than there are descriptors, so this bound turns a corrupt
        // cycle into a failure instead of a hang.
        ASSERT_LE(++n, h->nchunks) << when << ": free list " << i << " loops";
        msgq_heap_chunk *c = chunk(p);
        EXPECT_EQ(1u, c->free) << when;
        EXPECT_EQ(i, maptoFListIndex(h, c->size)) << when;
        EXPECT_EQ(p, amap()[maptoAddrIndex(h, c->start)]) << when << ": first page of a free chunk";
        EXPECT_EQ(p, amap()[maptoAddrIndex(h, c->start + c->size - 1)]) << when << ": last page";
        EXPECT_TRUE(chunks.emplace(c->start, c->size).second) << when << ": two chunks at one start";
        nfree++;
      }
    }
    size_t nspare = 0;
    for (uint64_t p = link(offsetof(msgq_heap_hdr, chunkfree))->next; p != offsetof(msgq_heap_hdr, chunkfree);
         p = link(p)->next)
      ASSERT_LE(++nspare, h->nchunks) << when << ": spare list loops";
    for (auto &[start, size] : held) {
      uint64_t d = amap()[maptoAddrIndex(h, start)];
      ASSERT_NE(~0ull, d) << when;
      EXPECT_EQ(0u, chunk(d)->free) << when;
      EXPECT_EQ(start, chunk(d)->start) << when;
      // Sizes round up to whole pages: with 64-byte pages, 64 stays 64 and 65 becomes 128. The
      // formula needs size to be at least 1.
      EXPECT_EQ(((size - 1) / ps + 1) * ps, chunk(d)->size) << when;
      EXPECT_EQ(d, amap()[maptoAddrIndex(h, start + chunk(d)->size - 1)]) << when;
      EXPECT_TRUE(chunks.emplace(start, chunk(d)->size).second) << when << ": allocation inside a free chunk";
    }
    // Chunks tile the heap exactly, and no two free chunks touch.
    uint64_t at = h->base;
    bool prev_free = false;
    // The map iterates by ascending start, so each chunk must begin exactly where the one before
    // it ended.
    for (auto &[start, size] : chunks) {
      EXPECT_EQ(at, start) << when << ": gap or overlap";
      bool is_free = !held.count(start);
      EXPECT_FALSE(prev_free && is_free) << when << ": adjacent free chunks were not merged";
      prev_free = is_free;
      at = start + size;
    }
    EXPECT_EQ(h->base + h->npages * ps, at) << when;
    // A descriptor is either spare, on a free list or behind a held allocation; a sum below
    // nchunks means one has dropped out of all three.
    EXPECT_EQ(h->nchunks, nspare + nfree + held.size()) << when << ": descriptors lost";
  }
};

TEST(StoreModel, RandomHeapTrafficKeepsTheHeapWhole) {
  Proc pr;
  msgq_tctx *t = pr.thread(5);
  struct Geometry {
    uint64_t entries, datasize;
  } geos[] = {{8, 4096}, {16, 65536}, {1, 4096}};
  for (const auto &g : geos) {
    for (unsigned seed = 1; seed <= 4; seed++) {
      msgque *q = make_queue(t, g.entries, g.datasize, 0x5eed00 + seed);
      ASSERT_NE(nullptr, q);
      HeapView v{q, msgq_heap_of(q)};
      std::mt19937 rng(seed);
      std::map<uint64_t, uint64_t> held;
      // As many allocations as the ring could hold payloads for.
      const size_t max_held = g.entries + 1;
      for (int step = 0; step < 2000; step++) {
        // An empty map forces an allocation and a full one forces a free; in between, a random bit
        // decides.
        bool alloc = held.empty() || (held.size() < max_held && rng() % 2);
        if (alloc) {
          uint64_t pages = 1 + rng() % 4;
          // Subtracting less than a page keeps the size between 1 and pages * pagesize, so it
          // still needs exactly that many pages.
          uint64_t size = pages * v.h->pagesize - rng() % v.h->pagesize;
          uint64_t off = msgque_heap_alloc(t, q, size);
          // Zero means the heap had no fitting chunk. That is a legal outcome here, and the heap
          // is still checked afterwards.
          if (off) {
            ASSERT_TRUE(held.emplace(off, size).second) << "an allocation handed out twice";
          }
        } else {
          auto it = held.begin();
          std::advance(it, rng() % held.size());
          msgque_heap_free(t, q, it->first, it->second, 0);
          held.erase(it);
          EXPECT_EQ(uint32_t(state_freed_heap), last_heap(q, t->id));
        }
        std::string when = "geometry " + std::to_string(g.entries) + "/" + std::to_string(g.datasize) + " seed " +
                           std::to_string(seed) + " step " + std::to_string(step);
        v.check(held, when.c_str());
        // This leaves only the step loop, so the first bad step is the last one reported; the test
        // returns after the cleanup below.
        if (::testing::Test::HasFailure()) break;
      }
      for (auto &[start, size] : held) msgque_heap_free(t, q, start, size, 0);
      held.clear();
      // With nothing held, exact tiling and no adjacent free chunks together imply a single free
      // chunk spanning the whole heap.
      v.check(held, "all freed");
      free_queue(t, q);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// What a reader must get: the queued messages as {seqno, type} in write
// order; type 0 the first, > 0 the first of that type, < 0 the first of
// the lowest type not above -typ.
int64_t model_pick(std::vector<std::pair<uint64_t, int64_t>> &m, int64_t typ, uint64_t *seq) {
  auto best = m.end();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (typ == 0) {
      best = it;
      break;
    }
    if (typ > 0 && it->second == typ) {
      best = it;
      break;
    }
    // The strict comparison keeps the earliest message among equal types: for types 3, 1, 1 and
    // typ -2, the second message wins.
    if (typ < 0 && it->second <= -typ && (best == m.end() || it->second < best->second)) best = it;
  }
  if (best == m.end()) return 0;
  // The type is copied out first because the erase invalidates best.
  int64_t type = best->second;
  *seq = best->first;
  m.erase(best);
  return type;
}

TEST(StoreModel, RandomWritesAndTypedReadsMatchTheModel) {
  Proc pr;
  msgq_tctx *t = pr.thread(6);
  for (uint64_t entries : {1u, 2u, 3u, 5u, 8u}) {
    for (unsigned seed = 1; seed <= 3; seed++) {
      // Seeds stay below 8, so multiplying entries by 8 gives every pair of entries and seed its
      // own value.
      msgque *q = make_queue(t, entries, 8192, 0x70de00 + unsigned(entries) * 8 + seed);
      ASSERT_NE(nullptr, q);
      Open o(q);
      std::mt19937 rng(seed * 977 + unsigned(entries));
      std::vector<std::pair<uint64_t, int64_t>> model;
      uint64_t next_seq = 1;
      for (int step = 0; step < 3000; step++) {
        std::string when =
            "entries " + std::to_string(entries) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
        if (rng() % 2) {
          int64_t type = 1 + int64_t(rng() % 4);
          // Sizes vary, so payloads are reused, freed and allocated again.
          msgqe *e = write_msg(t, &o.op, type, 20 + rng() % 3 * 40);
          // Writers take the slots in ring order: the write has room when
          // the slot of the next number holds no queued message.
          bool room = std::none_of(model.begin(), model.end(),
                                   [&](auto &m) { return m.first % entries == next_seq % entries; });
          // Free slots elsewhere do not help: with 3 entries and only number 2 queued, number 5 is
          // refused because both map to slot 2.
          if (room) {
            ASSERT_NE(nullptr, e) << when << ": ring has room\n" << ring_dump(q);
            ASSERT_EQ(next_seq, e->msgqe_seqno) << when;
            model.emplace_back(e->msgqe_seqno, type);
            // A refused write uses up no number, so this advances only on success.
            next_seq++;
          } else {
            ASSERT_EQ(nullptr, e) << when << ": ring is full\n" << ring_dump(q);
          }
        } else {
          static const int64_t typs[] = {0, 0, 1, 2, 3, -1, -2, -3, -4, -9};
          int64_t typ = typs[rng() % (sizeof typs / sizeof typs[0])];
          uint64_t want_seq = 0, got_seq = 0;
          // The pick also removes the message from the model, so both sides shrink together. Zero
          // can stand for no match because the types written start at 1.
          int64_t want = model_pick(model, typ, &want_seq);
          int64_t got = read_msg(t, &o.op, typ, &got_seq);
          ASSERT_EQ(want, got) << when << " read type " << typ << "\n" << ring_dump(q);
          if (want) {
            ASSERT_EQ(want_seq, got_seq) << when << " read type " << typ << "\n" << ring_dump(q);
          }
        }
      }
      while (!model.empty()) {
        uint64_t want_seq = 0, got_seq = 0;
        int64_t want = model_pick(model, 0, &want_seq);
        ASSERT_EQ(want, read_msg(t, &o.op, 0, &got_seq)) << ring_dump(q);
        ASSERT_EQ(want_seq, got_seq);
      }
      // The types written are 1 to 4, so -9 would match any message left behind.
      EXPECT_EQ(0, read_msg(t, &o.op, -9));
      EXPECT_TRUE(list_types(q).empty());
      free_queue(t, q);
    }
  }
}

}  // namespace
