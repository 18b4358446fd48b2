/* Immediate-message buffers of the context's own port, and the chunk
 * callbacks through which keyed buffer pools register every chunk of
 * memory with the transport (so each buffer carries a key without a
 * registration per buffer). */
#include <string.h>

#include "context/jev_context_int.h"
#include "queues/jev_queues.h"

static const char jev_imdbufpool_name[] = "JEV IMD BUFPOOL";

/* The chunk callbacks as the core-services pool calls them: the callback
 * context is the jev_ctx. */
static uint32_t jev_chunk_alloc_tramp(void *cbctx, uint64_t addr, uint64_t len, uint64_t *key) {
  return jev_buf_chunk_alloc_cb((jev_ctx *)cbctx, addr, len, key);
}
static void jev_chunk_release_tramp(void *cbctx, uint64_t addr, uint64_t len, uint64_t key) {
  jev_buf_chunk_dealloc_cb((jev_ctx *)cbctx, addr, len, key);
}

const horvu_chunk_cbs jev_keyed_chunk_cbs = {0, jev_chunk_alloc_tramp, jev_chunk_release_tramp};
const horvu_chunk_cbs jev_null_chunk_cbs = {0, nullptr, nullptr};

uint32_t jev_buf_chunk_alloc_cb(jev_ctx *ctx, uint64_t addr, uint64_t len, uint64_t *key) {
  jev_rqs rs = {0, 0};
  uint32_t flags = ctx->shregctx_jev_ctx != nullptr ? 5u : 1u;
  jev_key *k = jev_register_int(ctx, &rs, (void *)(uintptr_t)addr, len, flags, nullptr);
  if (k == nullptr) return HORVU_CHUNK_FAILED;
  *key = (uint64_t)(uintptr_t)k;
  return 0;
}

void jev_buf_chunk_dealloc_cb(jev_ctx *ctx, uint64_t addr, uint64_t len, uint64_t key) {
  (void)addr;
  (void)len;
  if (key == 0) return;
  /* The chunk's memory goes back to the pool's memory context right after
   * this call: its registration is released now, in every context state
   * (also while the context closes). */
  jev_unregister_int(ctx, (jev_key *)(uintptr_t)key, 0);
}

uint32_t jev_create_imd_bufs(jev_ctx *ctx, uint32_t count, uint32_t size) {
  const int zcopy = (ctx->facil_jev_ctx & jevfacilZCOPY) != 0;
  const horvu_chunk_cbs *cbs = zcopy ? &jev_keyed_chunk_cbs : &jev_null_chunk_cbs;
  uint32_t pflags = zcopy ? JEV_BUFPOOL_FLAGS_KEYED : JEV_BUFPOOL_FLAGS;
  uint32_t attr = (ctx->args_jev_ctx.flags_jev_initargs & 0x10u) ? 0x100u : 0u;
  uint32_t elsz = size + JEV_HDR_SIZE;

  horvu_mpool *pool =
      jev_mpool_create(ctx, ctx->horvu_jev_ctx, elsz, count, count, attr, pflags, cbs, ctx, jev_imdbufpool_name);
  ctx->imdbufpool_jev_ctx = pool;
  if (pool == nullptr) return 0;
  if (count == 0) return 1;

  for (uint32_t i = 0; i < count; ++i) {
    void *buf;
    jev_qbuf *b = jev_alloc_pool_qbuf(ctx, pool, &buf);
    if (b == nullptr) return 0;
    jev_key *key = zcopy ? (jev_key *)(uintptr_t)pool->ops->key_of(pool, buf) : nullptr;
    b->post_jev_qbuf = jev_qbuf_ctx;
    b->lvec_jev_qbuf[0].addr_jev_vec = (uint64_t)(uintptr_t)buf;
    b->lvec_jev_qbuf[0].len_jev_vec = elsz;
    b->lvec_jev_qbuf[0].key_jev_vec = key;
    b->flags_jev_qbuf |= JEV_QBUF_POOLBUF | (zcopy ? JEV_QBUF_KEYED : 0u);
    jev_aop *a = &b->aop_jev_qbuf;
    a->magic_jev_aop = JEV_QBUF_AOP_MAGIC;
    a->ext_jev_aop = nullptr;
    a->flags_jev_aop = 0;
    a->ctx_jev_aop = ctx;
    a->cookie_jev_aop = ctx->cookie_jev_ctx;
    a->lcnt_jev_aop = 1;
    a->lvec_jev_aop = b->lvec_jev_qbuf;
    a->icnt_regcnt_jev_aop = 1;
    a->ivec_jev_aop = b->uvec_jev_qbuf;
    b->uvec_jev_qbuf[0] = b->lvec_jev_qbuf[0];
    jev_vec2tvec(&b->lvec_jev_qbuf[0], &b->tvec_jev_qbuf[0]);
    jev_list_insert_head(&ctx->imdq_jev_ctx, &b->glnk_jev_qbuf);
    /* A buffer the transport refused is not a posted buffer: the context
     * would wait for immediate messages it can never receive. A post the
     * transport took but still completes (in progress) holds the buffer
     * like a done one. */
    uint32_t posted = jev_qbuf_int(b);
    if (posted != JEV_SUCC && posted != JEV_INPROGRESS) return 0;
  }
  return 1;
}

void jev_delete_imd_bufs(jev_ctx *ctx) {
  horvu_mpool *pool = ctx->imdbufpool_jev_ctx;
  jev_list *h = &ctx->imdq_jev_ctx;
  while (!jev_list_empty(h) && h->wrplknxt != nullptr) {
    jev_qbuf *b = jev_qbuf_of_glnk(h->wrplknxt);
    if ((b->flags_jev_qbuf & JEV_QBUF_POOLBUF) && pool != nullptr)
      pool->ops->free(pool, (void *)(uintptr_t)b->lvec_jev_qbuf[0].addr_jev_vec);
    jev_list_remove(&b->glnk_jev_qbuf);
    /* Also off rbuf_jev_ctx: no list of the context may lead to a
     * descriptor that went back to its pool. */
    if (!jev_list_unlinked(&b->lnk_jev_qbuf)) jev_list_remove(&b->lnk_jev_qbuf);
    JEV_TRACE(ctx, 4, 0x22100013, JEV_TRC_CLASS9, "DELETE IMD BUFS: RETURN: %d ERROR: %d qbuf: %p\n",
              (int)b->aop_jev_qbuf.rqs_jev_aop.ret_jev_rqs, (int)b->aop_jev_qbuf.rqs_jev_aop.err_jev_rqs, (void *)b);
    b->flags_jev_qbuf &= ~JEV_QBUF_POSTED;
    jev_dealloc_qbuf(b);
  }
  if (pool != nullptr) {
    jev_mpool_destroy(ctx, pool);
    ctx->imdbufpool_jev_ctx = nullptr;
  }
}
