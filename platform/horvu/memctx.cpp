// Memory contexts: the process's root context and the contexts derived from
// it.  Each context keeps the set of blocks it handed out, so that a release
// of a block it does not own (foreign, already released, or through another
// context) is refused instead of corrupting the heap.  Derived contexts live
// to the end of the process: callers never destroy them.  A context derived
// with HORVU_MEM_DERIVE_SHAREABLE (and every context derived from it) hands
// out memory of the transport's shareable arena instead of the heap.

#include "horvu/horvu_internal.h"
#include "instrument/instrument.h"
#include "transport/tk_arena.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

namespace horvu {
namespace {

constexpr uint64_t kMaxAlloc = 1ull << 40;

struct MemCtx : horvu_memctx {
  MemCtx *parent = nullptr;
  uint32_t flags = 0;
  bool shareable = false;  // blocks come from the shareable arena
  std::mutex mu;
  std::unordered_map<void *, uint64_t> blocks;
};

void release(const MemCtx *c, void *p) {
  if (c->shareable)
    tk::arena_free(p);
  else
    std::free(p);
}

void *op_alloc(horvu_memctx *m, uint32_t flags, uint64_t size, uint32_t rsvd, const char *tag) {
  (void)flags;
  (void)rsvd;
  if (!reg_has(m, Kind::memctx)) {
    bad_call("horvu.mem.alloc", m, "not a memory context");
    return nullptr;
  }
  if (size == 0 || size > kMaxAlloc) {
    bad_call("horvu.mem.alloc", m, "size 0 or too large");
    return nullptr;
  }
  if (STUB_INSTR("horvu.mem.alloc", "m=%p size=%llu tag=%s", static_cast<void *>(m),
                 static_cast<unsigned long long>(size), tag != nullptr ? tag : ""))
    return nullptr;
  MemCtx *c = static_cast<MemCtx *>(m);
  void *p = c->shareable ? tk::arena_alloc(size) : std::malloc(size);
  if (p == nullptr) return nullptr;
  try {
    std::lock_guard<std::mutex> g(c->mu);
    c->blocks.emplace(p, size);
  } catch (...) {
    release(c, p);
    return nullptr;
  }
  stats().mem_blocks.fetch_add(1, std::memory_order_relaxed);
  stats().mem_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return p;
}

int op_free(horvu_memctx *m, void **pp, const char *tag) {
  if (!reg_has(m, Kind::memctx)) {
    bad_call("horvu.mem.free", m, "not a memory context");
    return HORVU_EINVAL;
  }
  if (pp == nullptr) {
    bad_call("horvu.mem.free", m, "NULL address of the pointer");
    return HORVU_EINVAL;
  }
  if (STUB_INSTR("horvu.mem.free", "m=%p p=%p tag=%s", static_cast<void *>(m), *pp, tag != nullptr ? tag : ""))
    return HORVU_EFAULT;
  if (*pp == nullptr) return HORVU_OK;
  MemCtx *c = static_cast<MemCtx *>(m);
  uint64_t size;
  {
    std::lock_guard<std::mutex> g(c->mu);
    auto it = c->blocks.find(*pp);
    if (it == c->blocks.end()) {
      bad_call("horvu.mem.free", *pp, "block not allocated by this memory context, or already released");
      return HORVU_EINVAL;
    }
    size = it->second;
    c->blocks.erase(it);
  }
  release(c, *pp);
  *pp = nullptr;
  stats().mem_blocks.fetch_sub(1, std::memory_order_relaxed);
  stats().mem_bytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
  return HORVU_OK;
}

horvu_memctx *make(MemCtx *parent, uint32_t flags);

horvu_memctx *op_derive(horvu_memctx *m, uint32_t flags) {
  if (!reg_has(m, Kind::memctx)) {
    bad_call("horvu.mem.derive", m, "not a memory context");
    return nullptr;
  }
  if (STUB_INSTR("horvu.mem.derive", "m=%p flags=0x%x", static_cast<void *>(m), flags)) return nullptr;
  horvu_memctx *c = make(static_cast<MemCtx *>(m), flags);
  if (c != nullptr) stats().memctx.fetch_add(1, std::memory_order_relaxed);
  return c;
}

constexpr horvu_memctx_ops kOps = {op_alloc, rsvd_slot, rsvd_slot, op_free, rsvd_slot, rsvd_slot, op_derive};

horvu_memctx *make(MemCtx *parent, uint32_t flags) {
  MemCtx *c = new (std::nothrow) MemCtx;
  if (c == nullptr) return nullptr;
  c->ops = &kOps;
  c->magic = HORVU_MEMCTX_MAGIC;
  c->parent = parent;
  c->flags = flags;
  c->shareable = (flags & HORVU_MEM_DERIVE_SHAREABLE) != 0 || (parent != nullptr && parent->shareable);
  try {
    reg_add(c, Kind::memctx);
  } catch (...) {
    delete c;
    return nullptr;
  }
  return c;  // kept for the life of the process
}

}  // namespace

horvu_memctx *root_memctx() {
  static horvu_memctx *root = make(nullptr, 0);
  return root;
}

int64_t memctx_live(const void *m) {
  if (!reg_has(m, Kind::memctx)) return -1;
  MemCtx *c = static_cast<MemCtx *>(const_cast<horvu_memctx *>(static_cast<const horvu_memctx *>(m)));
  std::lock_guard<std::mutex> g(c->mu);
  return static_cast<int64_t>(c->blocks.size());
}

}  // namespace horvu
