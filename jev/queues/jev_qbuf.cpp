/* Receive buffers: posting a descriptor to the transport (first time and
 * again), the library-owned buffers of an ordinary local queue, and the
 * client buffers of a DRM queue (jev_qrcvbuf). */
#include <string.h>

#include "queues/jev_queues_int.h"

// Posts receive descriptors to the transport and supplies local queues with buffers. Queue
// creation and jev_qrcvbuf both fill a descriptor's vectors and embedded operation first, put it
// on the queue's list of all buffers, then hand it to jev_qbuf_int. That function stamps a new
// cookie and calls the descriptor's own post function, which targets either a queue's port or the
// context's port. The post functions link a descriptor as posted only once the transport has taken
// it, so a refusal leaves just the list of all buffers to undo.
static const char jev_lqbufpool_name[] = "JEV LQ BUFPOOL";

/* Whether a post function's answer means the transport now holds the buffer. */
static int jev_post_taken(uint32_t ret) { return ret == JEV_SUCC || ret == JEV_INPROGRESS; }

// The vectors, the embedded operation and the post function must be set before this call; the
// result is whatever the post function returns.
uint32_t jev_qbuf_int(jev_qbuf *qbuf) {
  jev_ctx *ctx = qbuf->ctx_jev_qbuf;
  JEV_ASSERT_EXPR_AT(ctx, 9260, JEV_QBUF_NOT_POSTED_EXPR, !(qbuf->flags_jev_qbuf & JEV_QBUF_POSTED),
                     "Attempting to queue buffer %p to TRELK which is already queued! Flags: 0x%08x, Link: %d\n",
                     (void *)qbuf, qbuf->flags_jev_qbuf, jev_list_unlinked(&qbuf->lnk_jev_qbuf) ? 1 : 0);
  qbuf->flags_jev_qbuf &= ~(JEV_QBUF_NEW | JEV_QBUF_DATA);
  // Set before the post call because the post functions clear it again when the transport refuses.
  qbuf->flags_jev_qbuf |= JEV_QBUF_POSTED;
  // Each post gets a different incarnation, so its cookie differs from that of the descriptor's
  // previous post. With index 5 and incarnation 9 the new cookie is 0x0000000500000006. The
  // unsigned subtraction may wrap, which is harmless: 2 becomes 0xffffffff.
  qbuf->inc_jev_qbuf -= 3u;
  qbuf->cookie_jev_qbuf = jev_op_cookie(qbuf->idx_jev_qbuf, qbuf->inc_jev_qbuf);
  qbuf->bytes_jev_qbuf = 0;
  return qbuf->post_jev_qbuf(qbuf);
}

/* The transport's post of one descriptor on port; the transport status. */
static uint32_t jev_post_recv(jev_ctx *ctx, void *port, jev_qbuf *qbuf, uint32_t tflags, lrqs *l) {
  // Without a usable transport context or port the transport is not called; l is filled so that
  // the caller's trace still has a status and an error to print.
  if (!jev_lctx_ok(ctx->lctx_jev_ctx) || port == nullptr) {
    l->status = TRELK_ERROR;
    l->err = 0;
    return TRELK_ERROR;
  }
  jev_clear_lerr(ctx);
  return ctx->lctx_jev_ctx->trelk_post_recv(ctx->lerr_jev_ctx, l, ctx->lctx_jev_ctx, port, qbuf->tvec_jev_qbuf,
                                            qbuf->aop_jev_qbuf.lcnt_jev_aop, tflags, 1, qbuf->cookie_jev_qbuf, 0, 0);
}

uint32_t jev_qbuf_toq(jev_qbuf *qbuf) {
  // The queue is found through the embedded operation, so jev_qbuf_setup_aop must have run on this
  // descriptor.
  jev_que *q = qbuf->aop_jev_qbuf.q_jev_aop;
  jev_ctx *ctx = q->ctx_jev_que;
  jev_lque *lq = jev_que_lq(q);
  uint32_t tflags = (qbuf->flags_jev_qbuf & JEV_QBUF_KEYED) ? 0x100u : 0u;
  lrqs l = {0, 0};
  uint32_t st = jev_post_recv(ctx, q->lport_jev_que, qbuf, tflags, &l);
  uint32_t ret = trelk2msqret(st);
  if (!jev_post_taken(ret)) {
    /* The transport does not hold the buffer: it is neither counted nor
     * linked as posted, and it never completes. */
    qbuf->flags_jev_qbuf &= ~JEV_QBUF_POSTED;
    JEV_TRACE(ctx, 258, 0x22100024, JEV_TRC_CLASS9, "QBUF_q: %p ctx %p post refused, status %d error %d\n",
              (void *)qbuf, (void *)ctx, (int)st, (int)l.err);
    return ret;
  }
  // Reached for JEV_SUCC and JEV_INPROGRESS alike. This count is what jev_qrcvbuf compares with
  // the queue's capacity.
  lq->queued_jev_lque += 1;
  jev_list_insert_head(&lq->qbufs_jev_lque, &qbuf->lnk_jev_qbuf);
  JEV_TRACE(ctx, 4, 0x22100024, JEV_TRC_CLASS9, "QBUF_q: %p ctx %p Flags: 0x%08x\n", (void *)qbuf, (void *)ctx, tflags);
  return ret;
}

// Works like jev_qbuf_toq but on the context's own port: the descriptor goes on the context's list
// and no queue count changes.
uint32_t jev_qbuf_ctx(jev_qbuf *qbuf) {
  jev_ctx *ctx = qbuf->ctx_jev_qbuf;
  uint32_t tflags = (qbuf->flags_jev_qbuf & JEV_QBUF_KEYED) ? 0x100u : 0u;
  lrqs l = {0, 0};
  uint32_t st = jev_post_recv(ctx, ctx->lpt_jev_ctx, qbuf, tflags, &l);
  uint32_t ret = trelk2msqret(st);
  if (!jev_post_taken(ret)) {
    qbuf->flags_jev_qbuf &= ~JEV_QBUF_POSTED;
    JEV_TRACE(ctx, 258, 0x22100024, JEV_TRC_CLASS9, "QBUF_ctx: %p ctx %p post refused, status %d error %d\n",
              (void *)qbuf, (void *)ctx, (int)st, (int)l.err);
    return ret;
  }
  jev_list_insert_head(&ctx->rbuf_jev_ctx, &qbuf->lnk_jev_qbuf);
  JEV_TRACE(ctx, 4, 0x22100024, JEV_TRC_CLASS9, "QBUF_ctx: %p ctx %p Flags: 0x%08x\n", (void *)qbuf, (void *)ctx,
            tflags);
  return ret;
}

/* The embedded operation of a local-queue buffer with n vectors. */
static void jev_qbuf_setup_aop(jev_qbuf *b, jev_que *q, uint32_t n) {
  jev_aop *a = &b->aop_jev_qbuf;
  a->magic_jev_aop = JEV_QBUF_AOP_MAGIC;
  a->ext_jev_aop = nullptr;
  a->flags_jev_aop = 0;
  a->lcnt_jev_aop = n;
  // Both vector pointers lead into the descriptor itself, so a descriptor must not be copied or
  // moved once this has run.
  a->lvec_jev_aop = b->lvec_jev_qbuf;
  a->icnt_regcnt_jev_aop = n;
  a->ivec_jev_aop = b->uvec_jev_qbuf;
  // Copied now, so the queue's cookie must be set before its buffers are made.
  a->cookie_jev_aop = jev_que_lq(q)->cookie_jev_lque;
  a->q_jev_aop = q;
  a->ctx_jev_aop = q->ctx_jev_que;
}

int32_t jev_create_lque_bufs(jev_que *q) {
  jev_ctx *ctx = q->ctx_jev_que;
  jev_lque *lq = jev_que_lq(q);
  uint32_t count = (uint32_t)lq->maxmsg_jev_lque;
  if (lq->overflow_jev_lque != 0) {
    // With overflow slots the pool starts at an eighth of the message count, but at least 4: 100
    // messages give 12, 16 give 4. The pool has no limit, so the loop below can still take all its
    // buffers.
    uint64_t c = lq->maxmsg_jev_lque >> 3;
    count = c < 4 ? 4u : (uint32_t)c;
  }
  uint32_t attr = 16u + ((ctx->args_jev_ctx.flags_jev_initargs & 0x10u) ? 256u : 0u);
  const int zcopy = (lq->lopt_jev_lque & jevfacilZCOPY) != 0;
  horvu_mpool *pool = jev_mpool_create(ctx, ctx->horvu_jev_ctx, (uint32_t)lq->maxmsgsz_jev_lque, count, HORVU_NO_LIMIT,
                                       attr, zcopy ? JEV_BUFPOOL_FLAGS_KEYED : JEV_BUFPOOL_FLAGS,
                                       zcopy ? &jev_keyed_chunk_cbs : nullptr, ctx, jev_lqbufpool_name);
  // Stored before the check, and each buffer is listed before its post, so a caller undoing a
  // failed creation finds everything through the queue.
  lq->pool_jev_lque = pool;
  if (pool == nullptr) return 0;

  // With 100 messages and 2 overflow slots, 102 buffers are made and posted.
  uint64_t n = lq->maxmsg_jev_lque + lq->overflow_jev_lque;
  for (uint64_t i = 0; i < n; ++i) {
    void *buf;
    jev_qbuf *b = jev_alloc_pool_qbuf(ctx, pool, &buf);
    if (b == nullptr) return 0;
    b->post_jev_qbuf = jev_qbuf_toq;
    b->lvec_jev_qbuf[0].addr_jev_vec = (uint64_t)(uintptr_t)buf;
    b->lvec_jev_qbuf[0].len_jev_vec = lq->maxmsgsz_jev_lque;
    b->lvec_jev_qbuf[0].key_jev_vec = nullptr;
    b->flags_jev_qbuf |= JEV_QBUF_POOLBUF;
    jev_qbuf_setup_aop(b, q, 1);
    // The key must be in place before the two copies below: the client's vector repeats it and
    // jev_vec2tvec derives the transport key from it.
    if (zcopy) {
      b->lvec_jev_qbuf[0].key_jev_vec = (jev_key *)(uintptr_t)pool->ops->key_of(pool, buf);
      b->flags_jev_qbuf |= JEV_QBUF_KEYED;
    }
    b->uvec_jev_qbuf[0] = b->lvec_jev_qbuf[0];
    jev_vec2tvec(&b->lvec_jev_qbuf[0], &b->tvec_jev_qbuf[0]);
    jev_list_insert_head(&lq->allbufs_jev_lque, &b->glnk_jev_qbuf);
    /* A queue whose buffers the transport refuses would never receive:
     * the creation fails and is undone. */
    if (!jev_post_taken(jev_qbuf_int(b))) return 0;
  }
  return 1;
}

// Returns 0 when the buffer is posted, 2 when the queue is full, no descriptor is free or the
// transport asks for a retry, and 1 for other failures. After a nonzero answer the client still
// owns its buffer.
uint64_t jev_qrcvbuf(jev_ctx *handle, uint64_t unused1, jev_que *qh, jev_vec *vec, uint32_t nvec, uint64_t unused2,
                     uint64_t bufcookie) {
  (void)unused1;
  (void)unused2;
  jev_ctx *ctx = jev_ctx_from_handle(handle);
  if (ctx == nullptr) return 1;
  jev_que *q = jev_que_from_handle(qh);
  /* The queue must be one of this context's. */
  if (q == nullptr || q->ctx_jev_que != ctx || !jev_validate_q(q, msgqitypLQUE)) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "Cannot QRCVB to non Lque\n%s", "");
    return 1;
  }
  jev_lque *lq = jev_que_lq(q);
  if (!(lq->flags_jev_lque & jevlqDRM)) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "QRCVB:Cannot QRCVB to non DRM Q\n%s", "");
    return 1;
  }
  if (lq->flags_jev_lque & jevlqDELETING) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "QRCVB:LQUE Deletion in process\n%s", "");
    return 1;
  }
  // Overflow slots do not count here: with maxmsg 8 the eighth buffer is accepted while 7 are
  // queued, and the ninth gets 2.
  if (lq->queued_jev_lque >= lq->maxmsg_jev_lque) {
    JEV_TRACE(ctx, 258, 0x2210000f, JEV_TRC_CLASS9, "QRCVB:DRM LQ %p maxed out capacity\n", (void *)lq);
    return 2;
  }
  // Only the first vector has to be large enough for the message header.
  if (nvec == 0 || vec == nullptr || vec[0].len_jev_vec < JEV_HDR_SIZE) {
    jev_assert_report(ctx, "JEV:JEV ASSERT:CREATE: vec[0].len %d should atleast hdr sz %d\n:",
                      (nvec == 0 || vec == nullptr) ? 0 : (int)vec[0].len_jev_vec, (int)JEV_HDR_SIZE);
    return 1;
  }
  // The descriptor's vector arrays have JEV_QBUF_NVEC entries, so this bound keeps the copy loop
  // inside them.
  if (nvec > JEV_QBUF_NVEC) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "QRCVB: %u vectors, at most %u\n", (unsigned)nvec, (unsigned)JEV_QBUF_NVEC);
    return 1;
  }
  jev_qbuf *b = jev_alloc_qbuf(ctx);
  if (b == nullptr) {
    JEV_TRACE(ctx, 258, 0x2210000f, JEV_TRC_CLASS10, "QRCVB:Unable to allocate qbuf descriptor.\n%s", "");
    return 2;
  }
  b->post_jev_qbuf = jev_qbuf_toq;
  jev_qbuf_setup_aop(b, q, nvec);
  b->aop_jev_qbuf.opnd1_jev_aop = bufcookie;
  const int zcopy = (lq->lopt_jev_lque & jevfacilZCOPY) != 0;
  for (uint32_t i = 0; i < nvec; ++i) {
    b->lvec_jev_qbuf[i] = vec[i];
    // The descriptor is on no queue list yet, so giving it back is the whole cleanup.
    if (zcopy && vec[i].key_jev_vec == nullptr) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "QRCVB: Invalid or No key at buf index %d\n", (int)i);
      jev_dealloc_qbuf(b);
      return 1;
    }
    b->uvec_jev_qbuf[i] = vec[i];
    jev_vec2tvec(&vec[i], &b->tvec_jev_qbuf[i]);
  }
  // Must come before jev_qbuf_int, since jev_qbuf_toq reads this flag to choose the transport
  // flags.
  if (zcopy) b->flags_jev_qbuf |= JEV_QBUF_KEYED;
  jev_list_insert_tail(&lq->allbufs_jev_lque, &b->glnk_jev_qbuf);
  uint32_t r = jev_qbuf_int(b);
  if (!jev_post_taken(r)) {
    /* Refused by the transport: the client keeps its buffer, the queue
     * and the descriptor pool are as before. */
    jev_list_remove(&b->glnk_jev_qbuf);
    // No count needs correcting, because jev_qbuf_toq raises it only for a buffer the transport
    // took.
    jev_dealloc_qbuf(b);
    return r == JEV_RETRY ? 2u : 1u;
  }
  return 0;
}
