// Memory pools: fixed-size elements handed out with a dense index and an
// incarnation, grown by chunks on demand.
//
// Element layout inside a chunk (stride = 16 + element size rounded up to 16):
//   [u32 index][u32 kElemMagic][horvu_mpool *pool][element ...]
// A chunk is its own anonymous mapping (page-aligned and zero), so elements
// are 16-byte aligned.  All state that
// decides whether an element is live is kept in the pool, outside the chunk:
// an element pointer is matched to its chunk by address, so a foreign,
// misaligned or twice-freed pointer is refused without reading through it.

#include "horvu/horvu_internal.h"
#include "instrument/instrument.h"

#include <algorithm>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace horvu {
namespace {

constexpr uint32_t kElemMagic = 0x6d706f6cu;  // "mpol"
constexpr size_t kHdr = 16;
constexpr size_t kChunkAlign = 4096;
constexpr uint32_t kMaxElemSize = 1u << 30;

struct Chunk {
  char *base;
  size_t len;      // what the elements use (given to the chunk callbacks)
  size_t map_len;  // what is mapped
  uint32_t first;  // index of the chunk's first element
  uint32_t count;
  uint64_t key;
};

struct Elem {
  char *addr;
  uint32_t inc;
  bool live;
};

struct Pool : horvu_mpool {
  uint32_t elem_size = 0;
  uint32_t per_chunk = 0;
  uint32_t max_elems = 0;
  uint32_t attr = 0;
  uint32_t flags = 0;
  horvu_chunk_cbs cbs{};
  void *cbctx = nullptr;
  std::string name;
  size_t stride = 0;
  std::vector<Chunk> chunks;            // in index order
  std::map<uintptr_t, size_t> by_addr;  // chunk base -> position in chunks
  std::vector<Elem> elems;              // by index
  std::vector<uint32_t> free_list;      // stack; the lowest index on top first
  int64_t live = 0;
};

Pool *as_pool(horvu_mpool *p, const char *op) {
  if (!reg_has(p, Kind::mpool)) {
    bad_call(op, p, "not a memory pool");
    return nullptr;
  }
  return static_cast<Pool *>(p);
}

const char *pname(const Pool *p) { return p->name.c_str(); }

// The index of the element at addr, or -1 when addr is not the start of an
// element of this pool.
int64_t index_of(const Pool *p, const void *addr) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  auto it = p->by_addr.upper_bound(a);
  if (it == p->by_addr.begin()) return -1;
  --it;
  const Chunk &c = p->chunks[it->second];
  uintptr_t off = a - reinterpret_cast<uintptr_t>(c.base);
  if (off < kHdr || off >= c.len) return -1;
  if ((off - kHdr) % p->stride != 0) return -1;
  uint64_t slot = (off - kHdr) / p->stride;
  if (slot >= c.count) return -1;
  return static_cast<int64_t>(c.first) + static_cast<int64_t>(slot);
}

// Adds one chunk; false when the pool is full or memory or the chunk
// callback refused.
bool grow(Pool *p) {
  uint64_t have = p->elems.size();
  if (p->per_chunk == 0) return false;
  uint64_t room =
      p->max_elems == HORVU_NO_LIMIT ? 0xffffffffull - have : p->max_elems - std::min<uint64_t>(have, p->max_elems);
  if (room == 0) return false;
  uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(p->per_chunk, room));
  size_t len = static_cast<size_t>(count) * p->stride;
  size_t alloc_len = (len + kChunkAlign - 1) / kChunkAlign * kChunkAlign;
  if (STUB_INSTR("horvu.mpool.chunk", "name=%s count=%u len=%zu", pname(p), count, len)) return false;
  void *mem = mmap(nullptr, alloc_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  char *base = static_cast<char *>(mem);
  uint32_t first = static_cast<uint32_t>(have);
  for (uint32_t i = 0; i < count; ++i) {
    char *h = base + static_cast<size_t>(i) * p->stride;
    uint32_t idx = first + i;
    horvu_mpool *self = p;
    std::memcpy(h, &idx, 4);
    std::memcpy(h + 4, &kElemMagic, 4);
    std::memcpy(h + 8, &self, sizeof self);
  }
  try {
    p->chunks.reserve(p->chunks.size() + 1);
    p->elems.reserve(p->elems.size() + count);
    p->free_list.reserve(p->elems.size() + count);
  } catch (...) {
    munmap(mem, alloc_len);
    return false;
  }
  uint64_t key = 0;
  if (p->cbs.alloc != nullptr) {
    uint32_t r = p->cbs.alloc(p->cbctx, reinterpret_cast<uint64_t>(base), len, &key);
    if (r != 0) {
      STUB_INSTR("horvu.mpool.chunk_refused", "name=%s r=0x%x", pname(p), r);
      munmap(mem, alloc_len);
      return false;
    }
  }
  try {
    p->by_addr.emplace(reinterpret_cast<uintptr_t>(base), p->chunks.size());
  } catch (...) {
    if (p->cbs.release != nullptr) p->cbs.release(p->cbctx, reinterpret_cast<uint64_t>(base), len, key);
    munmap(mem, alloc_len);
    return false;
  }
  p->chunks.push_back(Chunk{base, len, alloc_len, first, count, key});
  // Tests may move the incarnations a new element starts from.
  uint32_t inc0 = static_cast<uint32_t>(stub_instr_knob("horvu.mpool.inc_base", 0));
  for (uint32_t i = 0; i < count; ++i)
    p->elems.push_back(Elem{base + static_cast<size_t>(i) * p->stride + kHdr, inc0, false});
  for (uint32_t i = count; i-- > 0;) p->free_list.push_back(first + i);
  stats().mpool_chunks.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void *take(Pool *p, horvu_mpool_ref *out) {
  if (p->free_list.empty() && !grow(p)) return nullptr;
  uint32_t idx = p->free_list.back();
  p->free_list.pop_back();
  Elem &e = p->elems[idx];
  e.inc += 1;
  // The one index and incarnation whose operation cookie would be 0, the
  // cookie of an operation that has no element: that incarnation is
  // skipped, so a completion can never be matched to such an operation.
  if (idx == 0 && e.inc == HORVU_MPOOL_COOKIE_BIAS) e.inc += 1;
  e.live = true;
  ++p->live;
  stats().mpool_elems.fetch_add(1, std::memory_order_relaxed);
  if (out != nullptr) {
    out->index = idx;
    out->incarnation = e.inc;
  }
  return e.addr;
}

int op_destroy(horvu_mpool *hp) {
  Pool *p = as_pool(hp, "horvu.mpool.destroy");
  if (p == nullptr) return HORVU_EINVAL;
  if (STUB_INSTR("horvu.mpool.destroy", "name=%s live=%lld", pname(p), static_cast<long long>(p->live)))
    return HORVU_EFAULT;
  reg_del(p);
  for (size_t i = p->chunks.size(); i-- > 0;) {
    const Chunk &c = p->chunks[i];
    if (p->cbs.release != nullptr) p->cbs.release(p->cbctx, reinterpret_cast<uint64_t>(c.base), c.len, c.key);
    munmap(c.base, c.map_len);
  }
  stats().mpool_chunks.fetch_sub(static_cast<int64_t>(p->chunks.size()), std::memory_order_relaxed);
  stats().mpool_elems.fetch_sub(p->live, std::memory_order_relaxed);
  stats().mpools.fetch_sub(1, std::memory_order_relaxed);
  delete p;
  return HORVU_OK;
}

void *op_get_buf(horvu_mpool *hp) {
  Pool *p = as_pool(hp, "horvu.mpool.get_buf");
  if (p == nullptr) return nullptr;
  if (STUB_INSTR("horvu.mpool.get_buf", "name=%s", pname(p))) return nullptr;
  return take(p, nullptr);
}

void *op_alloc(horvu_mpool *hp, horvu_mpool_ref *out) {
  Pool *p = as_pool(hp, "horvu.mpool.alloc");
  if (p == nullptr) return nullptr;
  if (STUB_INSTR("horvu.mpool.alloc", "name=%s", pname(p))) return nullptr;
  return take(p, out);
}

int op_free(horvu_mpool *hp, void *elem) {
  Pool *p = as_pool(hp, "horvu.mpool.free");
  if (p == nullptr) return HORVU_EINVAL;
  if (STUB_INSTR("horvu.mpool.free", "name=%s elem=%p", pname(p), elem)) return HORVU_EFAULT;
  if (elem == nullptr) {
    bad_call("horvu.mpool.free", p, "NULL element");
    return HORVU_EINVAL;
  }
  int64_t idx = index_of(p, elem);
  if (idx < 0) {
    bad_call("horvu.mpool.free", elem, "not an element of this pool");
    return HORVU_EINVAL;
  }
  Elem &e = p->elems[static_cast<size_t>(idx)];
  if (!e.live) {
    bad_call("horvu.mpool.free", elem, "element already free");
    return HORVU_EINVAL;
  }
  try {
    p->free_list.push_back(static_cast<uint32_t>(idx));  // capacity reserved by grow
  } catch (...) {
    return HORVU_ENOMEM;
  }
  e.live = false;
  --p->live;
  stats().mpool_elems.fetch_sub(1, std::memory_order_relaxed);
  return HORVU_OK;
}

uint64_t op_key_of(horvu_mpool *hp, const void *elem) {
  Pool *p = as_pool(hp, "horvu.mpool.key_of");
  if (p == nullptr) return 0;
  if (STUB_INSTR("horvu.mpool.key_of", "name=%s elem=%p", pname(p), elem)) return 0;
  int64_t idx = index_of(p, elem);
  if (idx < 0) {
    bad_call("horvu.mpool.key_of", elem, "not an element of this pool");
    return 0;
  }
  auto it = p->by_addr.upper_bound(reinterpret_cast<uintptr_t>(elem));
  --it;
  return p->chunks[it->second].key;
}

void *op_get_by_index(horvu_mpool *hp, uint32_t index, uint32_t *inc_out) {
  Pool *p = as_pool(hp, "horvu.mpool.get_by_index");
  if (p == nullptr) return nullptr;
  if (STUB_INSTR("horvu.mpool.get_by_index", "name=%s index=%u", pname(p), index)) return nullptr;
  if (index >= p->elems.size()) {
    if (inc_out != nullptr) *inc_out = 0;
    bad_call("horvu.mpool.get_by_index", p, "index out of range");
    return nullptr;
  }
  const Elem &e = p->elems[index];
  if (inc_out != nullptr) *inc_out = e.inc;
  return e.live ? e.addr : nullptr;
}

constexpr horvu_mpool_ops kOps = {op_destroy, rsvd_slot, op_get_buf, op_alloc,  op_free,
                                  rsvd_slot,  rsvd_slot, op_key_of,  rsvd_slot, op_get_by_index};

}  // namespace

horvu_mpool *mpool_new(const horvu_mpool_parms *parms) {
  if (parms == nullptr) {
    bad_call("horvu.ctx.new_mpool", parms, "NULL parameters");
    return nullptr;
  }
  if (parms->tag != HORVU_MPOOL_PARMS_TAG) {
    bad_call("horvu.ctx.new_mpool", parms, "wrong record tag");
    return nullptr;
  }
  if (parms->elem_size == 0 || parms->elem_size > kMaxElemSize) {
    bad_call("horvu.ctx.new_mpool", parms, "element size 0 or too large");
    return nullptr;
  }
  if (parms->memctx != nullptr && !reg_has(parms->memctx, Kind::memctx)) {
    bad_call("horvu.ctx.new_mpool", parms->memctx, "not a memory context");
    return nullptr;
  }
  Pool *p = new (std::nothrow) Pool;
  if (p == nullptr) return nullptr;
  try {
    p->name = parms->name != nullptr ? parms->name : "";
    reg_add(p, Kind::mpool);
  } catch (...) {
    delete p;
    return nullptr;
  }
  p->ops = &kOps;
  p->magic = HORVU_MPOOL_MAGIC;
  p->elem_size = parms->elem_size;
  p->per_chunk = parms->per_chunk;
  p->max_elems = parms->max_elems;
  p->attr = parms->attr;
  p->flags = parms->flags;
  if (parms->chunk_cbs != nullptr) p->cbs = *parms->chunk_cbs;
  p->cbctx = parms->chunk_ctx;
  p->stride = kHdr + (static_cast<size_t>(parms->elem_size) + 15) / 16 * 16;
  stats().mpools.fetch_add(1, std::memory_order_relaxed);
  return p;
}

int64_t mpool_live(const void *hp) {
  if (!reg_has(hp, Kind::mpool)) return -1;
  return static_cast<const Pool *>(static_cast<const horvu_mpool *>(hp))->live;
}

int64_t mpool_chunks(const void *hp) {
  if (!reg_has(hp, Kind::mpool)) return -1;
  return static_cast<int64_t>(static_cast<const Pool *>(static_cast<const horvu_mpool *>(hp))->chunks.size());
}

}  // namespace horvu
