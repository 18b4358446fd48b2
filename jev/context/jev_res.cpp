/* The context's fixed resource set: the pools of internal operations and
 * receive-buffer descriptors, the key-tracker collection, the three
 * notification queues and the registration of the notification callback.
 * Created as one unit by the second-stage initialisation and released as
 * one unit by teardown or a failed initialisation. */
#include <string.h>

#include "context/jev_context_int.h"
#include "ops/jev_ops.h"
#include "queues/jev_queues.h"

// The parameter blocks are passed to the horvu library by address, so their layout is pinned here.
// A field that moves stops the build instead of being misread at run time.
static_assert(sizeof(horvu_mpool_parms) == 72, "horvu_mpool_parms size");
static_assert(offsetof(horvu_mpool_parms, elem_size) == 8, "mpool parms element size");
static_assert(offsetof(horvu_mpool_parms, max_elems) == 16, "mpool parms maximum");
static_assert(offsetof(horvu_mpool_parms, flags) == 24, "mpool parms flags");
static_assert(offsetof(horvu_mpool_parms, memctx) == 32, "mpool parms memory context");
static_assert(offsetof(horvu_mpool_parms, chunk_cbs) == 40, "mpool parms chunk callbacks");
static_assert(offsetof(horvu_mpool_parms, chunk_ctx) == 48, "mpool parms callback context");
static_assert(offsetof(horvu_mpool_parms, name) == 56, "mpool parms name");
static_assert(sizeof(horvu_chunk_cbs) == 24, "horvu_chunk_cbs size");
static_assert(sizeof(horvu_coll_parms) == 64, "horvu_coll_parms size");
static_assert(offsetof(horvu_coll_parms, flags) == 8, "coll parms flags");
static_assert(offsetof(horvu_coll_parms, memctx) == 16, "coll parms memory context");
static_assert(offsetof(horvu_coll_parms, cmp) == 24, "coll parms compare");
static_assert(offsetof(horvu_coll_parms, kind) == 32, "coll parms kind");
static_assert(offsetof(horvu_coll_parms, elem_size) == 40, "coll parms element size");
static_assert(offsetof(horvu_coll_parms, max_elems) == 48, "coll parms limit");
static_assert(offsetof(horvu_coll_parms, name) == 56, "coll parms name");

// The names are handed over as pointers, and static storage keeps them valid for as long as a pool
// or collection exists.
static const char jev_iaoppool_name[] = "JEV IAOP POOL";
static const char jev_qbufpool_name[] = "JEV IMD QBUF POOL";
static const char jev_keytkr_name[] = "JEV KEY TRACKER";

// A null rs is allowed; jev_ctxt_alloc_rsrc takes care of that case when it reads an error back.
static void jev_rs_set(jev_rqs *rs, uint32_t ret, uint32_t err) {
  if (rs != nullptr) {
    rs->ret_jev_rqs = ret;
    rs->err_jev_rqs = err;
  }
}

/* ------------------------------------------------------------------ */
/* Pools and collections                                               */
/* ------------------------------------------------------------------ */

horvu_mpool *jev_mpool_create(jev_ctx *ctx, horvu_ctx *hctx, uint32_t elsz, uint32_t perchunk, uint32_t maxel,
                              uint32_t attr, uint32_t pflags, const horvu_chunk_cbs *cbs, void *cbctx,
                              const char *name) {
  // Without a horvu context of its own the call uses the one in ctx; if that is missing too, it
  // returns null and creates nothing.
  if (hctx == nullptr) hctx = ctx->horvu_jev_ctx;
  if (hctx == nullptr) return nullptr;
  horvu_mpool_parms p;
  // Fields that are not set below are passed as 0.
  memset(&p, 0, sizeof(p));
  p.tag = HORVU_MPOOL_PARMS_TAG;
  p.elem_size = elsz;
  p.per_chunk = perchunk;
  p.max_elems = maxel;
  p.attr = attr;
  p.flags = pflags;
  p.memctx = ctx->memctx_jev_ctx;
  p.chunk_cbs = cbs;
  p.chunk_ctx = cbctx;
  p.name = name;
  return horvu_ctxt_new_mpool(hctx, &p);
}

// Returns 0 when the pool is gone or there was none, and 1 when the library reports a failure. The
// caller still has to clear its own pointer.
uint32_t jev_mpool_destroy(jev_ctx *ctx, horvu_mpool *pool) {
  (void)ctx;
  if (pool == nullptr) return 0;
  return pool->ops->destroy(pool) != 0 ? 1u : 0u;
}

horvu_coll *jev_coll_create(jev_ctx *ctx, horvu_ctx *hctx) {
  if (hctx == nullptr) hctx = ctx->horvu_jev_ctx;
  if (hctx == nullptr) return nullptr;
  horvu_coll_parms p;
  memset(&p, 0, sizeof(p));
  p.tag = HORVU_COLL_PARMS_TAG;
  p.flags = 0x80000100u;
  p.memctx = ctx->memctx_jev_ctx;
  // Orders the trackers by the bytes of their keys, which is what lets jev_find_keytracker search
  // with a probe that holds nothing but a key.
  p.cmp = jev_keytkr_cmp_coll;
  p.kind = 1;
  // jev_alloc_keywthtkr takes its trackers from this collection, so an element has to be a whole
  // jev_keytracker.
  p.elem_size = sizeof(jev_keytracker);
  p.max_elems = HORVU_NO_LIMIT;
  p.name = jev_keytkr_name;
  return horvu_ctxt_new_coll(hctx, &p);
}

uint32_t jev_coll_destroy(jev_ctx *ctx, horvu_coll *coll) {
  (void)ctx;
  if (coll == nullptr) return 0;
  return coll->ops->destroy(coll) != 0 ? 1u : 0u;
}

/* ------------------------------------------------------------------ */
/* Notification queues and the notification callback                  */
/* ------------------------------------------------------------------ */

/* The notification callback (ops/jev_ops.h) as the transport calls it: its
 * argument is the context that registered it. */
static uint32_t jev_ctx_nfy_tramp(uint64_t value, void *arg) { return jev_ctx_nfy(value, (jev_ctx *)arg); }

// Creates the queues that are still missing and leaves existing ones alone. Returns 0 when all
// three are there. On failure the queues already made stay in the context, and the caller gives
// them back through jev_ctxt_dealloc_rsrc.
uint32_t jev_create_cqs(jev_ctx *ctx, jev_rqs *rs) {
  trelk_alloc_ncq_fn alloc = JEV_LSYM(ctx, JEV_LSYM_ALLOC_NCQ, trelk_alloc_ncq_fn);
  struct {
    trelk_ncq **field;
    const char *name;
    uint32_t bit;
  } const qs[3] = {
      {&ctx->scq_jev_ctx, "JEV SCQ", JEV_CTXF_SCQ},
      {&ctx->imdcq_jev_ctx, "JEV IMDCQ", JEV_CTXF_IMDCQ},
      {&ctx->rcq_jev_ctx, "JEV RCQ", JEV_CTXF_RCQ},
  };
  for (const auto &q : qs) {
    // An unresolved entry point skips the creation, so a missing queue then shows up in the test
    // after the loop.
    if (*q.field != nullptr || alloc == nullptr) continue;
    lrqs l = {0, 0};
    *q.field = alloc(ctx->lctx_jev_ctx, &l, q.name, 0, 0);
    // The bit records that the queue was created here. The release goes by this bit, so a queue
    // that was in place before is not given back.
    if (*q.field != nullptr) ctx->flags_jev_ctx |= q.bit;
  }
  if (ctx->scq_jev_ctx == nullptr || ctx->imdcq_jev_ctx == nullptr || ctx->rcq_jev_ctx == nullptr) {
    jev_rs_set(rs, JEV_RETRY, JEV_ERR_NOMEM);
    return JEV_RETRY;
  }
  return 0;
}

// Each step runs just if the one before succeeded, so the single test on the collection covers
// both pools as well. That relies on the three fields being null on entry. Any failure up to the
// queues releases the whole set and reports JEV_RETRY.
uint32_t jev_ctxt_alloc_rsrc(jev_ctx *ctx, jev_rqs *rs) {
  ctx->iaoppool_jev_ctx = jev_mpool_create(ctx, ctx->horvu_jev_ctx, sizeof(jev_iaop), JEV_POOL_PERCHUNK, HORVU_NO_LIMIT,
                                           JEV_POOL_ATTR, JEV_POOL_FLAGS, nullptr, nullptr, jev_iaoppool_name);
  if (ctx->iaoppool_jev_ctx != nullptr)
    ctx->qbufpool_jev_ctx =
        jev_mpool_create(ctx, ctx->horvu_jev_ctx, sizeof(jev_qbuf), JEV_POOL_PERCHUNK, HORVU_NO_LIMIT, JEV_POOL_ATTR,
                         JEV_POOL_FLAGS, nullptr, nullptr, jev_qbufpool_name);
  if (ctx->qbufpool_jev_ctx != nullptr) ctx->keytkr_jev_ctx = jev_coll_create(ctx, ctx->horvu_jev_ctx);
  if (ctx->keytkr_jev_ctx == nullptr) {
    jev_ctxt_dealloc_rsrc(ctx);
    jev_rs_set(rs, JEV_RETRY, JEV_ERR_NOMEM);
    return JEV_RETRY;
  }

  if (jev_create_cqs(ctx, rs) != 0) {
    // Picks up the error that the queue creation reported, or the out-of-memory code if the caller
    // gave no record to report into.
    uint32_t err = rs != nullptr ? rs->err_jev_rqs : JEV_ERR_NOMEM;
    jev_ctxt_dealloc_rsrc(ctx);
    jev_rs_set(rs, JEV_RETRY, err);
    return JEV_RETRY;
  }

  // The callback is optional: if the entry point is missing or the transport refuses the option,
  // the flag stays clear and the call still succeeds.
  trelk_setopt_fn setopt = JEV_LSYM(ctx, JEV_LSYM_SETOPT, trelk_setopt_fn);
  if (setopt != nullptr) {
    struct {
      trelk_nfy_fn fn;
      // The transport hands this pointer back as the second argument of jev_ctx_nfy_tramp, which
      // turns it into the context again.
      void *arg;
    } value = {jev_ctx_nfy_tramp, ctx};
    static_assert(sizeof(value) == 16, "notification callback value");
    lrqs l = {0, 0};
    if (setopt(ctx->lctx_jev_ctx, &l, TRELK_OPT_NFYCB, &value, sizeof(value)) == TRELK_DONE)
      ctx->flags_jev_ctx |= JEV_CTXF_NFY;
  }
  return 0;
}

// Also works on a partly built set, because each resource is tested before it is released.
// Pointers and flags are cleared on the way, so a second call finds nothing left to do.
uint32_t jev_ctxt_dealloc_rsrc(jev_ctx *ctx) {
  if (ctx->qbufpool_jev_ctx != nullptr) {
    jev_mpool_destroy(ctx, ctx->qbufpool_jev_ctx);
    ctx->qbufpool_jev_ctx = nullptr;
  }
  if (ctx->iaoppool_jev_ctx != nullptr) {
    jev_mpool_destroy(ctx, ctx->iaoppool_jev_ctx);
    ctx->iaoppool_jev_ctx = nullptr;
  }
  // Trackers have to be freed before this point: with the field null, jev_free_keywthtkr can no
  // longer return the element to its collection.
  if (ctx->keytkr_jev_ctx != nullptr) {
    jev_coll_destroy(ctx, ctx->keytkr_jev_ctx);
    ctx->keytkr_jev_ctx = nullptr;
  }

  trelk_dealloc_ncq_fn dealloc = JEV_LSYM(ctx, JEV_LSYM_DEALLOC_NCQ, trelk_dealloc_ncq_fn);
  struct {
    trelk_ncq **field;
    uint32_t bit;
  } const qs[3] = {
      {&ctx->scq_jev_ctx, JEV_CTXF_SCQ},
      {&ctx->imdcq_jev_ctx, JEV_CTXF_IMDCQ},
      {&ctx->rcq_jev_ctx, JEV_CTXF_RCQ},
  };
  for (const auto &q : qs) {
    // Goes by the flag instead of the pointer, to give back just the queues that jev_create_cqs
    // made.
    if (!(ctx->flags_jev_ctx & q.bit)) continue;
    if (dealloc != nullptr && *q.field != nullptr) {
      lrqs l = {0, 0};
      dealloc(ctx->lctx_jev_ctx, &l, *q.field, 0);
    }
    *q.field = nullptr;
    ctx->flags_jev_ctx &= ~q.bit;
  }

  if (ctx->flags_jev_ctx & JEV_CTXF_NFY) {
    trelk_setopt_fn setopt = JEV_LSYM(ctx, JEV_LSYM_SETOPT, trelk_setopt_fn);
    if (setopt != nullptr) {
      // The registration is removed by the same context pointer it was made with, passed by
      // address like the other option values.
      void *arg = ctx;
      lrqs l = {0, 0};
      setopt(ctx->lctx_jev_ctx, &l, TRELK_OPT_NFYCB_DEL, &arg, sizeof(arg));
    }
    ctx->flags_jev_ctx &= ~JEV_CTXF_NFY;
  }
  return 0;
}

/* ------------------------------------------------------------------ */
/* Receive-buffer descriptors and internal operations                  */
/* ------------------------------------------------------------------ */

jev_qbuf *jev_alloc_qbuf(jev_ctx *ctx) {
  // Returns null if the pool is missing or empty. Otherwise the descriptor is on no list, has
  // empty vectors and carries its context, its pool index and a cookie.
  horvu_mpool *pool = ctx->qbufpool_jev_ctx;
  if (pool == nullptr) return nullptr;
  horvu_mpool_ref ref = {0, 0};
  jev_qbuf *b = (jev_qbuf *)pool->ops->alloc(pool, &ref);
  if (b == nullptr) return nullptr;
  /* Pool elements keep what their last user left in them. */
  memset((void *)b, 0, sizeof(*b));
  // Both links start out pointing to themselves; jev_dealloc_qbuf checks one of them to see that
  // the descriptor is on no list.
  jev_list_init(&b->lnk_jev_qbuf);
  jev_list_init(&b->glnk_jev_qbuf);
  b->ctx_jev_qbuf = ctx;
  b->bytes_jev_qbuf = 0;
  b->flags_jev_qbuf = JEV_QBUF_NEW;
  b->idx_jev_qbuf = ref.index;
  b->inc_jev_qbuf = ref.incarnation - JEV_IAOP_INC_BIAS;
  // Built from the slot and its incarnation, so two uses of one slot can be told apart as long as
  // the incarnation differs.
  b->cookie_jev_qbuf = jev_op_cookie(b->idx_jev_qbuf, b->inc_jev_qbuf);
  jev_aop *a = &b->aop_jev_qbuf;
  a->magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION2;
  a->ext_jev_aop = nullptr;
  a->lcnt_jev_aop = 0;
  // The vectors are arrays inside the descriptor, and the counts of 0 mark them as empty. A
  // descriptor copied by value would still point at the arrays of the first one.
  a->lvec_jev_aop = b->lvec_jev_qbuf;
  a->icnt_regcnt_jev_aop = 0;
  a->ivec_jev_aop = b->uvec_jev_qbuf;
  a->flags_jev_aop = 0;
  return b;
}

/* A descriptor holding one buffer taken from pool, for the receive
 * buffers a context or queue posts up front. NULL when either runs out;
 * a descriptor whose buffer could not be had goes back to its pool. */
jev_qbuf *jev_alloc_pool_qbuf(jev_ctx *ctx, horvu_mpool *pool, void **buf) {
  // Taken first, so that a missing buffer leaves just the descriptor to give back. If there is no
  // descriptor, *buf is not written.
  jev_qbuf *b = jev_alloc_qbuf(ctx);
  if (b == nullptr) return nullptr;
  *buf = pool->ops->get_buf(pool);
  if (*buf == nullptr) {
    jev_dealloc_qbuf(b);
    return nullptr;
  }
  return b;
}

// Frees the descriptor alone; a buffer obtained through jev_alloc_pool_qbuf is not returned here.
// The descriptor must not be posted and must be off its glnk list, which the two assertions check.
void jev_dealloc_qbuf(jev_qbuf *qbuf) {
  jev_ctx *ctx = qbuf->ctx_jev_qbuf;
  JEV_ASSERT_EXPR_AT(ctx, 2096, JEV_QBUF_NOT_POSTED_EXPR, !(qbuf->flags_jev_qbuf & JEV_QBUF_POSTED),
                     "Attempting to deallocate qbuf %p which is queued! Flags: 0x%08x\n", (void *)qbuf,
                     qbuf->flags_jev_qbuf);
  JEV_ASSERT_EXPR_AT(ctx, 2102, "((&qbuf->glnk_jev_qbuf)->wrplknxt == (&qbuf->glnk_jev_qbuf))",
                     jev_list_unlinked(&qbuf->glnk_jev_qbuf),
                     "Attempting to free qbuf %p which is on a list! Flags: 0x%08x\n", (void *)qbuf,
                     qbuf->flags_jev_qbuf);
  // The context may have dropped its pool pointer already, as jev_ctxt_dealloc_rsrc does; the pool
  // is then found from the element itself.
  horvu_mpool *pool = ctx->qbufpool_jev_ctx;
  if (pool == nullptr) pool = horvu_mpool_of(qbuf);
  pool->ops->free(pool, qbuf);
}

void jev_destroy_iaop(jev_ctx *ctx, jev_iaop *iaop) {
  (void)ctx;
  // Incarnation and state are reset before the element goes back, since it may be handed out again
  // right after the free.
  iaop->inc_jev_iaop = 0;
  iaop->stat_jev_iaop = FREEjeviaopstate;
  // The pool is found from the element, so this does not depend on the context still holding its
  // pool pointer.
  horvu_mpool *pool = horvu_mpool_of(iaop);
  pool->ops->free(pool, iaop);
}
