// The shareable arena (tk_arena.h): chunks in sealed memfds, blocks handed
// out first-fit from each chunk's free ranges.  Free ranges always read as
// zero (a new chunk is; a block given back is cleared, its whole pages
// returned to the system), so blocks are handed out zeroed and what their
// users never write costs no memory.
#include "tk_arena.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "tk_internal.h"

namespace tk {
namespace {

constexpr uint64_t kAlign = 64;
constexpr uint64_t kMaxBlock = uint64_t{1} << 40;
constexpr uint64_t kChunkRound = uint64_t{2} << 20;
constexpr int kArenaSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// Descriptors of the chunks are moved up here, out of the way of the low
// numbers programs use (as the registration segment's is).
constexpr int kHighFd = 600;

struct Chunk {
  uint8_t *base;
  uint64_t size;
  int fd;                             // -1 once private (in a forked child)
  int slot;                           // in the segment's table; -1: not published
  std::map<uint64_t, uint64_t> free;  // offset -> length, coalesced
};

struct Arena {
  std::mutex mu;
  std::vector<Chunk *> chunks;
  std::unordered_map<uintptr_t, std::pair<Chunk *, uint64_t>> blocks;  // block -> its chunk and length
  uint32_t published = 0;
};

Arena &arena() {
  static Arena *a = new Arena;
  return *a;
}

// A forked child gets the chunks' mappings shared with its parent: each
// becomes private memory of the child holding what it held (as the rest of
// the child's memory does), and stops being published.
void before_fork() { arena().mu.lock(); }
void parent_after_fork() { arena().mu.unlock(); }
void child_after_fork() {
  Arena &a = arena();
  for (Chunk *c : a.chunks) {
    if (c->fd < 0) continue;
    void *copy = ::mmap(nullptr, c->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy != MAP_FAILED) {
      std::memcpy(copy, c->base, c->size);
      if (::mremap(copy, c->size, c->size, MREMAP_MAYMOVE | MREMAP_FIXED, c->base) == MAP_FAILED)
        ::munmap(copy, c->size);
    }
    ::close(c->fd);
    c->fd = -1;
    c->slot = -1;
  }
  a.published = 0;
  a.mu.unlock();
}

// A new chunk of at least need bytes, published; nullptr when none can be
// made.  Caller holds the arena's lock.
Chunk *new_chunk(Arena &a, uint64_t need) {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(before_fork, parent_after_fork, child_after_fork); });
  Proc &p = proc();
  if (!p.seg || a.published >= kMaxArenaChunks) return nullptr;
  uint64_t size = need <= kArenaChunkBytes ? kArenaChunkBytes : (need + kChunkRound - 1) & ~(kChunkRound - 1);
  int fd = ::memfd_create(kArenaName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
  if (hi >= 0) {
    ::close(fd);
    fd = hi;
  }
  void *m = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fcntl(fd, F_ADD_SEALS, kArenaSeals) == 0)
    m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  Chunk *c = m == MAP_FAILED ? nullptr : new (std::nothrow) Chunk;
  if (!c) {
    if (m != MAP_FAILED) ::munmap(m, size);
    ::close(fd);
    return nullptr;
  }
  c->base = static_cast<uint8_t *>(m);
  c->size = size;
  c->fd = fd;
  c->slot = static_cast<int>(a.published++);
  c->free[0] = size;
  a.chunks.push_back(c);
  SegArena &rec = p.seg->arenas[c->slot];
  rec.fd = fd;
  rec.base = reinterpret_cast<uintptr_t>(c->base);
  rec.size = size;
  rec.live.store(1, std::memory_order_release);
  return c;
}

// Takes n bytes from the first free range of c that holds them.
void *take(Arena &a, Chunk *c, uint64_t n) {
  for (auto it = c->free.begin(); it != c->free.end(); ++it) {
    if (it->second < n) continue;
    uint64_t off = it->first, len = it->second;
    uint8_t *p = c->base + off;
    a.blocks[reinterpret_cast<uintptr_t>(p)] = {c, n};  // first: it may throw
    c->free.erase(it);
    try {
      if (len > n) c->free.emplace(off + n, len - n);
    } catch (const std::bad_alloc &) {
      // Out of memory for the rest's record: the rest stays unused.
    }
    return p;
  }
  return nullptr;
}

// Clears [off, off + len) of c: whole pages go back to the system (they
// read as zero again), the partial pages at either end are written.
void clear(Chunk *c, uint64_t off, uint64_t len) {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t lo = (off + page - 1) & ~(page - 1), hi = (off + len) & ~(page - 1);
  if (lo < hi) {
    // A forked child's chunks are private anonymous memory, where dropping
    // the pages is what zeroes them.
    int rc = c->fd >= 0 ? ::fallocate(c->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(lo),
                                      static_cast<off_t>(hi - lo))
                        : ::madvise(c->base + lo, hi - lo, MADV_DONTNEED);
    if (rc != 0) lo = hi = off + len;  // not given back: written below
  } else {
    lo = hi = off + len;
  }
  std::memset(c->base + off, 0, lo - off);
  std::memset(c->base + hi, 0, off + len - hi);
}

}  // namespace

void *arena_alloc(uint64_t size) {
  if (size == 0 || size > kMaxBlock) return nullptr;
  const uint64_t n = (size + kAlign - 1) & ~(kAlign - 1);
  Arena &a = arena();
  std::lock_guard<std::mutex> g(a.mu);
  try {
    for (Chunk *c : a.chunks)
      if (void *p = take(a, c, n)) return p;
    Chunk *c = new_chunk(a, n);
    return c ? take(a, c, n) : nullptr;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

bool arena_free(void *p) {
  Arena &a = arena();
  std::lock_guard<std::mutex> g(a.mu);
  auto it = a.blocks.find(reinterpret_cast<uintptr_t>(p));
  if (it == a.blocks.end()) return false;
  Chunk *c = it->second.first;
  uint64_t off = static_cast<uint64_t>(static_cast<uint8_t *>(p) - c->base), len = it->second.second;
  a.blocks.erase(it);
  clear(c, off, len);
  // Joined with the free ranges on either side.
  auto next = c->free.lower_bound(off);
  if (next != c->free.end() && next->first == off + len) {
    len += next->second;
    next = c->free.erase(next);
  }
  if (next != c->free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      prev->second += len;
      return true;
    }
  }
  try {
    c->free.emplace(off, len);
  } catch (const std::bad_alloc &) {
    // Out of memory for the range's record: the range stays unused.
  }
  return true;
}

uint16_t arena_slot(uint64_t addr, uint64_t len) {
  Arena &a = arena();
  std::lock_guard<std::mutex> g(a.mu);
  for (const Chunk *c : a.chunks) {
    uint64_t base = reinterpret_cast<uintptr_t>(c->base);
    if (c->slot >= 0 && addr >= base && len <= c->size && addr - base <= c->size - len)
      return static_cast<uint16_t>(c->slot + 1);
  }
  return 0;
}

}  // namespace tk
