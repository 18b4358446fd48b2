// The core-services context, the object registry, the assertion hook, the
// transport's entry points to the core services, and the thread index.

#include "horvu/horvu_internal.h"
#include "instrument/instrument.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace horvu {
namespace {

// Maps an object's address to its kind. The shared mutex lets many lookups run together, while
// adding and deleting take it exclusively.
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<const void *, Kind> objs;
};

Registry &registry() {
  static Registry *r = new Registry;  // lives to the end of the process
  return *r;
}

}  // namespace

// The insertion can throw when memory runs out, so the makers call it inside a try block and undo
// their work. An address already present takes the new kind.
void reg_add(const void *p, Kind k) {
  Registry &r = registry();
  std::unique_lock<std::shared_mutex> g(r.mu);
  r.objs[p] = k;
}

// Destroy operations call this before they release the object: once the memory is free, a new
// object could get the same address, and a late erase would drop its entry.
void reg_del(const void *p) {
  Registry &r = registry();
  std::unique_lock<std::shared_mutex> g(r.mu);
  r.objs.erase(p);
}

// Only the address is compared, never what it points to. The kind must match too, so a live pool
// passed as a collection answers false.
bool reg_has(const void *p, Kind k) {
  if (p == nullptr) return false;
  Registry &r = registry();
  std::shared_lock<std::shared_mutex> g(r.mu);
  auto it = r.objs.find(p);
  return it != r.objs.end() && it->second == k;
}

Stats &stats() {
  // Never deleted, so code that runs during process exit can still count.
  static Stats *s = new Stats;
  return *s;
}

void bad_call(const char *op, const void *obj, const char *why) {
  stats().bad_calls.fetch_add(1, std::memory_order_relaxed);
  // The result is ignored because the caller is already refusing the call.
  STUB_INSTR("horvu.bad", "op=%s obj=%p why=%s", op, obj, why);
}

void *rsvd_slot(void *obj) {
  bad_call("reserved slot", obj, "no operation in this slot");
  return nullptr;
}

// ---- assertion hook ----
namespace {

struct AssertRec {
  std::mutex mu;
  std::string last;
  uint64_t count = 0;
};

AssertRec &assert_rec() {
  static AssertRec *a = new AssertRec;
  return *a;
}

// NULL text is recorded as an empty string and still counted.
void assert_hook(void *arg, const char *text) {
  (void)arg;
  const char *t = text != nullptr ? text : "";
  {
    // The lock covers only the record. Logging and printing come after its release, so neither
    // runs while this non-recursive mutex is held.
    AssertRec &a = assert_rec();
    std::lock_guard<std::mutex> g(a.mu);
    a.last = t;
    ++a.count;
  }
  STUB_INSTR("horvu.ctx.assert", "text=%s", t);
  std::fprintf(stderr, "horvu: assertion: %s\n", t);
}

// ---- the context ----
horvu_mpool *op_new_mpool(horvu_ctx *c, const horvu_mpool_parms *parms) {
  // The order is the same in all four operations: check the context, report the call, then run the
  // maker. A nonzero answer from the instrumentation ends the call with NULL before anything is
  // created.
  if (!is_ctx(c)) {
    bad_call("horvu.ctx.new_mpool", c, "not a core-services context");
    return nullptr;
  }
  // The call is logged before the maker validates parms, so NULL parms must be survived here; they
  // are logged as an empty name and zeros.
  if (STUB_INSTR("horvu.ctx.new_mpool", "name=%s elem=%u per_chunk=%u max=%u",
                 parms != nullptr && parms->name != nullptr ? parms->name : "",
                 parms != nullptr ? parms->elem_size : 0u, parms != nullptr ? parms->per_chunk : 0u,
                 parms != nullptr ? parms->max_elems : 0u))
    return nullptr;
  return mpool_new(parms);
}

horvu_coll *op_new_coll(horvu_ctx *c, const horvu_coll_parms *parms) {
  if (!is_ctx(c)) {
    bad_call("horvu.ctx.new_coll", c, "not a core-services context");
    return nullptr;
  }
  if (STUB_INSTR("horvu.ctx.new_coll", "name=%s elem=%llu",
                 parms != nullptr && parms->name != nullptr ? parms->name : "",
                 parms != nullptr ? static_cast<unsigned long long>(parms->elem_size) : 0ull))
    return nullptr;
  return coll_new(parms);
}

horvu_cache_svc *op_new_cache_svc(horvu_ctx *c, const horvu_cache_parms *parms) {
  if (!is_ctx(c)) {
    bad_call("horvu.ctx.new_cache_svc", c, "not a core-services context");
    return nullptr;
  }
  if (STUB_INSTR("horvu.ctx.new_cache_svc", "value=%u keywords=%u", parms != nullptr ? parms->value_size : 0u,
                 parms != nullptr ? static_cast<unsigned>(parms->key_words) : 0u))
    return nullptr;
  return cache_new(parms);
}

horvu_trc *op_get_trc(horvu_ctx *c) {
  if (!is_ctx(c)) {
    bad_call("horvu.ctx.get_trc", c, "not a core-services context");
    return nullptr;
  }
  if (STUB_INSTR("horvu.ctx.get_trc", "ctx=%p", static_cast<void *>(c))) return nullptr;
  return trc_get();
}

// Every reserved position gets rsvd_slot, so a call through one is counted as a bad call and
// answers NULL instead of jumping through a null pointer.
constexpr horvu_ctx_ops make_ctx_ops() {
  horvu_ctx_ops o{};
  o.rsvd0 = rsvd_slot;
  o.new_mpool = op_new_mpool;
  o.rsvd2 = rsvd_slot;
  o.new_coll = op_new_coll;
  for (auto &f : o.rsvd4_27) f = rsvd_slot;
  o.new_cache_svc = op_new_cache_svc;
  for (auto &f : o.rsvd29_54) f = rsvd_slot;
  o.get_trc = op_get_trc;
  return o;
}

constexpr horvu_ctx_ops kCtxOps = make_ctx_ops();

horvu_ctx g_ctx = {&kCtxOps, &g_ctx, assert_hook, assert_hook, HORVU_CTX_MAGIC};

}  // namespace

horvu_ctx *the_ctx() { return &g_ctx; }
// There is one context per process, so identity is the whole test and a foreign pointer is never
// read.
bool is_ctx(const horvu_ctx *c) { return c == &g_ctx; }

void assert_reset() {
  AssertRec &a = assert_rec();
  std::lock_guard<std::mutex> g(a.mu);
  a.last.clear();
  a.count = 0;
}

}  // namespace horvu

// Answers the full length of the text even when the copy is cut: with 10 characters stored and len
// 4, buf gets 3 characters and the terminator, and the answer is 10. A NULL buf just asks for the
// length.
extern "C" size_t stub_horvu_last_assert(char *buf, size_t len) {
  horvu::AssertRec &a = horvu::assert_rec();
  std::lock_guard<std::mutex> g(a.mu);
  if (buf != nullptr && len > 0) {
    size_t n = a.last.size() < len - 1 ? a.last.size() : len - 1;
    std::memcpy(buf, a.last.data(), n);
    buf[n] = '\0';
  }
  return a.last.size();
}

extern "C" uint64_t stub_horvu_assert_count(void) {
  horvu::AssertRec &a = horvu::assert_rec();
  std::lock_guard<std::mutex> g(a.mu);
  return a.count;
}

// ---- entry points the transport exports ----
namespace {

constexpr uint64_t kTrelkCtxMagic = 0xffeeeeddaabbccddull;

// Reads 8 bytes at offset 0 and 2 bytes at offset 8, so a non-NULL lctx must have at least 10
// readable bytes. Copying with memcpy avoids any alignment demand on the pointer.
bool good_trelk_ctx(const void *lctx) {
  if (lctx == nullptr) return false;
  uint64_t magic;
  uint16_t version;
  std::memcpy(&magic, lctx, sizeof magic);
  std::memcpy(&version, static_cast<const char *>(lctx) + 8, sizeof version);
  return magic == kTrelkCtxMagic && version == 1;
}

}  // namespace

extern "C" horvu_ctx *trelk_get_horvu_ctxt(void *lctx) {
  if (!good_trelk_ctx(lctx)) {
    horvu::bad_call("trelk_get_horvu_ctxt", lctx, "not a transport context");
    return nullptr;
  }
  if (STUB_INSTR("horvu.get_ctxt", "lctx=%p", lctx)) return nullptr;
  return horvu::the_ctx();
}

extern "C" horvu_memctx *trelk_get_horvu_mem_ctxt(void *lctx) {
  if (!good_trelk_ctx(lctx)) {
    horvu::bad_call("trelk_get_horvu_mem_ctxt", lctx, "not a transport context");
    return nullptr;
  }
  if (STUB_INSTR("horvu.get_mem_ctxt", "lctx=%p", lctx)) return nullptr;
  return horvu::root_memctx();
}

// ---- thread index ----
namespace {

// One bit per index, set while a thread owns it: index 70 is bit 6 of word 1.
struct ThidTable {
  std::mutex mu;
  uint64_t used[HORVU_MAX_THREADS / 64] = {};
};

ThidTable &thid_table() {
  static ThidTable *t = new ThidTable;
  return *t;
}

// Gives the index back when its thread ends. The initial value HORVU_MAX_THREADS means that no bit
// is owned, and the destructor then does nothing.
struct ThidRelease {
  uint32_t idx = HORVU_MAX_THREADS;
  ~ThidRelease() {
    if (idx >= HORVU_MAX_THREADS) return;
    ThidTable &t = thid_table();
    std::lock_guard<std::mutex> g(t.mu);
    t.used[idx / 64] &= ~(1ull << (idx % 64));
  }
};

// Takes the lowest free index. If the low bits of word 0 are 1011, the lowest clear bit is 2, so
// the thread gets index 2.
uint32_t assign_thid() {
  static thread_local ThidRelease rel;
  ThidTable &t = thid_table();
  std::lock_guard<std::mutex> g(t.mu);
  for (uint32_t w = 0; w < HORVU_MAX_THREADS / 64; ++w) {
    // A full word must be skipped, since __builtin_ctzll is undefined for 0.
    if (t.used[w] == ~0ull) continue;
    uint32_t b = static_cast<uint32_t>(__builtin_ctzll(~t.used[w]));
    uint32_t idx = w * 64 + b;
    // The bit of the last index is never set and rel.idx stays unowned, so one sharing thread that
    // ends takes nothing from the others.
    if (idx == HORVU_MAX_THREADS - 1) break;  // the last index is the shared overflow
    t.used[w] |= 1ull << b;
    rel.idx = idx;
    return idx;
  }
  return HORVU_MAX_THREADS - 1;
}

}  // namespace

// Initialized separately for each thread and kept for its lifetime. After a thread ends, a later
// one can receive the same index.
thread_local uint32_t __horvu_thid = assign_thid();

extern "C" uint32_t horvu_thread_index(void) { return __horvu_thid; }
