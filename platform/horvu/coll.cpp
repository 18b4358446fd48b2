// Collections: elements of one size, allocated by the collection and kept in
// the order of the compare function given at creation.
//
// The compare function is always called as cmp(stored, probe): the element
// already in the collection first.  The order is a sorted array searched by
// bisection; which elements exist and which are inserted is kept outside the
// elements, so an element of another collection, a freed element or a stray
// pointer is refused without being read.

#include "horvu/horvu_internal.h"
#include "instrument/instrument.h"

#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace horvu {
namespace {

constexpr uint64_t kMaxElemSize = 1ull << 30;

struct Coll : horvu_coll {
  horvu_coll_cmp_fn cmp = nullptr;
  uint64_t elem_size = 0;
  uint32_t max_elems = 0;
  uint32_t flags = 0;
  std::string name;
  std::unordered_map<void *, bool> elems;  // allocated elements -> inserted
  std::vector<void *> order;
};

Coll *as_coll(horvu_coll *c, const char *op) {
  if (!reg_has(c, Kind::coll)) {
    bad_call(op, c, "not a collection");
    return nullptr;
  }
  return static_cast<Coll *>(c);
}

// Bisection for probe. *pos receives the position where probe belongs;
// answers 1 when an equal element sits at *pos, 0 when none does, -1 when
// the compare function gave an answer outside {0, 1, 2}.
int search(const Coll *c, const void *probe, size_t *pos) {
  size_t lo = 0, hi = c->order.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    uint32_t r = c->cmp(c->order[mid], probe);
    if (r == HORVU_CMP_EQUAL) {
      *pos = mid;
      return 1;
    }
    if (r == HORVU_CMP_LESS)
      lo = mid + 1;
    else if (r == HORVU_CMP_GREATER)
      hi = mid;
    else
      return -1;
  }
  *pos = lo;
  return 0;
}

void *op_alloc(horvu_coll *hc, uint32_t flags) {
  (void)flags;
  Coll *c = as_coll(hc, "horvu.coll.alloc");
  if (c == nullptr) return nullptr;
  if (STUB_INSTR("horvu.coll.alloc", "name=%s", c->name.c_str())) return nullptr;
  if (c->max_elems != HORVU_NO_LIMIT && c->elems.size() >= c->max_elems) return nullptr;
  void *e = std::calloc(1, c->elem_size);
  if (e == nullptr) return nullptr;
  try {
    c->elems.emplace(e, false);
  } catch (...) {
    std::free(e);
    return nullptr;
  }
  stats().coll_elems.fetch_add(1, std::memory_order_relaxed);
  return e;
}

int op_insert(horvu_coll *hc, void *elem) {
  Coll *c = as_coll(hc, "horvu.coll.insert");
  if (c == nullptr) return 0;
  if (STUB_INSTR("horvu.coll.insert", "name=%s elem=%p", c->name.c_str(), elem)) return 0;
  auto it = c->elems.find(elem);
  if (it == c->elems.end()) {
    bad_call("horvu.coll.insert", elem, "not an element of this collection");
    return 0;
  }
  if (it->second) {
    bad_call("horvu.coll.insert", elem, "element already inserted");
    return 0;
  }
  size_t pos = 0;
  int r = search(c, elem, &pos);
  if (r != 0) {
    if (r < 0) bad_call("horvu.coll.insert", elem, "compare function answered outside 0, 1, 2");
    return 0;  // an equal element is already there, or no order
  }
  try {
    c->order.insert(c->order.begin() + static_cast<std::ptrdiff_t>(pos), elem);
  } catch (...) {
    return 0;
  }
  it->second = true;
  return 1;
}

void unlink(Coll *c, void *elem) {
  for (size_t i = 0; i < c->order.size(); ++i) {
    if (c->order[i] == elem) {
      c->order.erase(c->order.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

int op_free(horvu_coll *hc, void *elem, void *remove) {
  Coll *c = as_coll(hc, "horvu.coll.free");
  if (c == nullptr) return HORVU_EINVAL;
  if (STUB_INSTR("horvu.coll.free", "name=%s elem=%p remove=%p", c->name.c_str(), elem, remove)) return HORVU_EFAULT;
  if (elem == nullptr) {
    bad_call("horvu.coll.free", c, "NULL element");
    return HORVU_EINVAL;
  }
  if (remove != nullptr && remove != elem) {
    bad_call("horvu.coll.free", remove, "element to remove is not the element freed");
    return HORVU_EINVAL;
  }
  auto it = c->elems.find(elem);
  if (it == c->elems.end()) {
    bad_call("horvu.coll.free", elem, "not an element of this collection, or already freed");
    return HORVU_EINVAL;
  }
  // An inserted element leaves the order even without the request: a freed
  // element left in it would be found later.
  if (it->second) unlink(c, elem);
  c->elems.erase(it);
  std::free(elem);
  stats().coll_elems.fetch_sub(1, std::memory_order_relaxed);
  return HORVU_OK;
}

void *op_find(horvu_coll *hc, const void *probe) {
  Coll *c = as_coll(hc, "horvu.coll.find");
  if (c == nullptr) return nullptr;
  if (STUB_INSTR("horvu.coll.find", "name=%s probe=%p", c->name.c_str(), probe)) return nullptr;
  if (probe == nullptr) {
    bad_call("horvu.coll.find", c, "NULL probe");
    return nullptr;
  }
  size_t pos = 0;
  int r = search(c, probe, &pos);
  if (r < 0) bad_call("horvu.coll.find", probe, "compare function answered outside 0, 1, 2");
  return r == 1 ? c->order[pos] : nullptr;
}

int op_destroy(horvu_coll *hc) {
  Coll *c = as_coll(hc, "horvu.coll.destroy");
  if (c == nullptr) return HORVU_EINVAL;
  if (STUB_INSTR("horvu.coll.destroy", "name=%s live=%zu", c->name.c_str(), c->elems.size())) return HORVU_EFAULT;
  reg_del(c);
  for (auto &kv : c->elems) std::free(kv.first);
  stats().coll_elems.fetch_sub(static_cast<int64_t>(c->elems.size()), std::memory_order_relaxed);
  stats().colls.fetch_sub(1, std::memory_order_relaxed);
  delete c;
  return HORVU_OK;
}

void *rsvd(void *o) { return rsvd_slot(o); }

constexpr horvu_coll_ops kOps = {op_alloc, op_insert, op_free, rsvd, op_find, op_destroy};

}  // namespace

horvu_coll *coll_new(const horvu_coll_parms *parms) {
  if (parms == nullptr) {
    bad_call("horvu.ctx.new_coll", parms, "NULL parameters");
    return nullptr;
  }
  if (parms->tag != HORVU_COLL_PARMS_TAG) {
    bad_call("horvu.ctx.new_coll", parms, "wrong record tag");
    return nullptr;
  }
  if (parms->cmp == nullptr) {
    bad_call("horvu.ctx.new_coll", parms, "no compare function");
    return nullptr;
  }
  if (parms->elem_size == 0 || parms->elem_size > kMaxElemSize) {
    bad_call("horvu.ctx.new_coll", parms, "element size 0 or too large");
    return nullptr;
  }
  if (parms->memctx != nullptr && !reg_has(parms->memctx, Kind::memctx)) {
    bad_call("horvu.ctx.new_coll", parms->memctx, "not a memory context");
    return nullptr;
  }
  Coll *c = new (std::nothrow) Coll;
  if (c == nullptr) return nullptr;
  try {
    c->name = parms->name != nullptr ? parms->name : "";
    reg_add(c, Kind::coll);
  } catch (...) {
    delete c;
    return nullptr;
  }
  c->ops = &kOps;
  c->magic = HORVU_COLL_MAGIC;
  c->cmp = parms->cmp;
  c->elem_size = parms->elem_size;
  c->max_elems = parms->max_elems;
  c->flags = parms->flags;
  stats().colls.fetch_add(1, std::memory_order_relaxed);
  return c;
}

int64_t coll_live(const void *hc) {
  if (!reg_has(hc, Kind::coll)) return -1;
  return static_cast<int64_t>(static_cast<const Coll *>(static_cast<const horvu_coll *>(hc))->elems.size());
}

int64_t coll_inserted(const void *hc) {
  if (!reg_has(hc, Kind::coll)) return -1;
  return static_cast<int64_t>(static_cast<const Coll *>(static_cast<const horvu_coll *>(hc))->order.size());
}

}  // namespace horvu
