// Internals shared by the parts of the core-services stand-in.
#ifndef PLATFORM_HORVU_INTERNAL_H
#define PLATFORM_HORVU_INTERNAL_H

#include "trelk/horvu.h"

#include <atomic>
#include <cstdint>

namespace horvu {

enum class Kind : uint8_t { memctx, mpool, coll, cache };

// Registry of live objects: every operation checks its object here before it
// touches it, so a NULL, foreign or destroyed object is refused without being
// dereferenced.
void reg_add(const void *p, Kind k);
void reg_del(const void *p);
bool reg_has(const void *p, Kind k);

struct Stats {
  std::atomic<int64_t> memctx{0};
  std::atomic<int64_t> mem_blocks{0};
  std::atomic<int64_t> mem_bytes{0};
  std::atomic<int64_t> mpools{0};
  std::atomic<int64_t> mpool_elems{0};
  std::atomic<int64_t> mpool_chunks{0};
  std::atomic<int64_t> colls{0};
  std::atomic<int64_t> coll_elems{0};
  std::atomic<int64_t> caches{0};
  std::atomic<int64_t> bad_calls{0};
};
Stats &stats();

// Counts a refused call and reports it to the call log as "horvu.bad".
void bad_call(const char *op, const void *obj, const char *why);

// The process's core-services context and root memory context.
horvu_ctx *the_ctx();
horvu_memctx *root_memctx();
bool is_ctx(const horvu_ctx *c);

// Object makers behind the context's operations.
horvu_mpool *mpool_new(const horvu_mpool_parms *parms);
horvu_coll *coll_new(const horvu_coll_parms *parms);
horvu_cache_svc *cache_new(const horvu_cache_parms *parms);
horvu_trc *trc_get();

// A memory context's own block count (-1 when not a live memory context).
int64_t memctx_live(const void *m);
int64_t mpool_live(const void *p);
int64_t mpool_chunks(const void *p);
int64_t coll_live(const void *c);
int64_t coll_inserted(const void *c);

// Trace capture and configuration (trc.cpp), used by the test control.
void trc_reset();

// Assertion-hook record (ctx.cpp).
void assert_reset();

// Cache name space (cache.cpp).
int cache_namespace(const char *ns);
int cache_cleanup(const char *ns);

// Fills a reserved slot: does nothing, answers NULL.
void *rsvd_slot(void *);

}  // namespace horvu

#endif  // PLATFORM_HORVU_INTERNAL_H
