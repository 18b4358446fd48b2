// Test control of the core-services stand-in: live counts, cache name space,
// and the part of the instrumentation reset that belongs to the core services.

#include "horvu/horvu_internal.h"
#include "instrument/instrument.h"

#include "stub_instrument.h"

namespace {

// Registered as a reset hook below. Only trace state and the assertion record are reset from here;
// this function leaves the live-object counters and the cache name space alone.
void horvu_reset() {
  horvu::trc_reset();
  horvu::assert_reset();
}

struct RegisterReset {
  RegisterReset() { stub_instr_add_reset_hook(horvu_reset); }
};
// Constructing this static object registers the hook during static initialization, so no explicit
// setup call is needed.
RegisterReset g_register_reset;

}  // namespace

extern "C" {

// Each counter is loaded on its own, so the copy is no single snapshot while other threads create
// or free objects. A NULL out is ignored.
void stub_horvu_counts(struct stub_horvu_counts *out) {
  if (out == nullptr) return;
  horvu::Stats &s = horvu::stats();
  out->memctx = s.memctx.load();
  out->mem_blocks = s.mem_blocks.load();
  out->mem_bytes = s.mem_bytes.load();
  out->mpools = s.mpools.load();
  out->mpool_elems = s.mpool_elems.load();
  out->mpool_chunks = s.mpool_chunks.load();
  out->colls = s.colls.load();
  out->coll_elems = s.coll_elems.load();
  out->caches = s.caches.load();
  out->bad_calls = s.bad_calls.load();
}

int64_t stub_horvu_mem_live(const void *memctx) { return horvu::memctx_live(memctx); }
int64_t stub_horvu_mpool_live(const void *pool) { return horvu::mpool_live(pool); }
int64_t stub_horvu_mpool_chunks(const void *pool) { return horvu::mpool_chunks(pool); }
// Answers -1 when the pointer is not a registered collection, which keeps it apart from an empty
// one's 0.
int64_t stub_horvu_coll_live(const void *coll) { return horvu::coll_live(coll); }
int64_t stub_horvu_coll_inserted(const void *coll) { return horvu::coll_inserted(coll); }
int stub_horvu_cache_namespace(const char *ns) { return horvu::cache_namespace(ns); }
int stub_horvu_cache_cleanup(const char *ns) { return horvu::cache_cleanup(ns); }

}  // extern "C"
