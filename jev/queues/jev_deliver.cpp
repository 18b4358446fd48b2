/* Receive completion delivery: a filled receive buffer is checked, its
 * message header cut off, and the message handed to the queue's read or
 * DRM callback or to the context's immediate-message callback; the buffer
 * is then posted again, held for the client, or released.
 *
 * Messages come from peers: a message too short for its header, with a
 * header of the other byte order, a bad magic or an operation type the
 * library does not know is dropped (trace line, buffer posted again) and
 * never reaches a callback. */
#include <string.h>

#include "queues/jev_queues_int.h"
#include "ops/jev_ops.h"

namespace {

/* Highest operation type a header may carry. */
constexpr uint8_t kMaxOpType = jevaopRdmaReadGather;

void release(jev_qbuf *qb) {
  jev_list_remove(&qb->glnk_jev_qbuf);
  qb->flags_jev_qbuf &= ~(JEV_QBUF_POSTED | JEV_QBUF_DATA);
  jev_dealloc_qbuf(qb);
}

/* Posts the buffer again. A post that the transport refuses leaves the
 * buffer delivered (on its queue's list of all buffers, with nobody): it
 * goes with the queue's other buffers when the queue is deleted. */
void repost(jev_ctx *ctx, jev_qbuf *qb) {
  uint32_t r = jev_qbuf_int(qb);
  if (r != JEV_SUCC && r != JEV_INPROGRESS)
    JEV_TRACE(ctx, 256, 0, 9, "jev_receive: qbuf %p could not be posted again: %u\n", (void *)qb, r);
}

void hold(jev_ctx *ctx, jev_list *list, jev_qbuf *qb, uint32_t *stop) {
  qb->flags_jev_qbuf = (qb->flags_jev_qbuf | JEV_QBUF_POSTED) & ~JEV_QBUF_DATA;
  jev_list_insert_tail(list, &qb->lnk_jev_qbuf);
  jev_add_stat(ctx, RCVDjevstat, -static_cast<int64_t>(qb->bytes_jev_qbuf));
  if (stop != nullptr) *stop = 1;
}

/* A dropped message: the buffer goes back to the transport, except while
 * its queue is being deleted, when nothing is posted any more. */
int32_t drop(jev_ctx *ctx, jev_lque *lq, jev_qbuf *qb) {
  if (lq != nullptr && (lq->flags_jev_lque & jevlqDELETING)) {
    if (lq->flags_jev_lque & jevlqDRM) release(qb);
    return 0;
  }
  repost(ctx, qb);
  return 0;
}

} /* namespace */

jev_cb_scope::jev_cb_scope(jev_ctx *c, jev_lque *l)
    : ctx(c),
      lq(l),
      ctx_saved(c->flags_jev_ctx & JEV_CTXF_INCB),
      lq_saved(l != nullptr ? static_cast<uint8_t>(l->flags_jev_lque & jevlqINCB) : 0) {
  ctx->flags_jev_ctx |= JEV_CTXF_INCB;
  if (lq != nullptr) lq->flags_jev_lque |= jevlqINCB;
}

jev_cb_scope::~jev_cb_scope() {
  ctx->flags_jev_ctx = (ctx->flags_jev_ctx & ~JEV_CTXF_INCB) | ctx_saved;
  if (lq != nullptr) lq->flags_jev_lque = static_cast<uint8_t>((lq->flags_jev_lque & ~jevlqINCB) | lq_saved);
}

jev_qbuf *jev_qbuf_from_cookie(jev_ctx *ctx, uint64_t cookie) {
  uint32_t idx = static_cast<uint32_t>(cookie >> 32);
  uint32_t inc = static_cast<uint32_t>(cookie);
  horvu_mpool *pool = ctx->qbufpool_jev_ctx;
  uint32_t objinc = 0;
  void *el = pool != nullptr ? pool->ops->get_by_index(pool, idx, &objinc) : nullptr;
  if (el == nullptr) {
    JEV_TRACE(ctx, 256, 0, 9, "Unable to find qbuf for cookie 0x%llx. Index: %d Inc: %d\n", (unsigned long long)cookie,
              (int)idx, (int)inc);
    JEV_ASSERT(ctx, el != nullptr, "Invalid completion cookie - unable to retrieve qbuf.\n");
  }
  jev_qbuf *qb = static_cast<jev_qbuf *>(el);
  JEV_ASSERT(ctx, (qb->flags_jev_qbuf & JEV_QBUF_POSTED) != 0, "Warning! Qbuf %p completion & !posted. Flags: 0x%08x\n",
             (void *)qb, qb->flags_jev_qbuf);
  JEV_ASSERT(ctx, qb->ctx_jev_qbuf == ctx, "Warning! Qbuf %p completion & qbuf->mctx (%p) != mctx(%p)\n", (void *)qb,
             (void *)qb->ctx_jev_qbuf, (void *)ctx);
  JEV_ASSERT(ctx, qb->inc_jev_qbuf == inc,
             "Warning! Qbuf %p incarnation mismatch!. Flags: 0x%08x, Qbuf inc: %d Cookie inc: %d\n", (void *)qb,
             qb->flags_jev_qbuf, (int)qb->inc_jev_qbuf, (int)inc);
  return qb;
}

int32_t jev_process_rqbuf(jev_ctx *ctx, jev_lque *lq, jev_qbuf *qb, const trelk_notify *n, uint32_t *stop) {
  jev_aop *aop = &qb->aop_jev_qbuf;
  uint32_t tst = n->status_trelk_notify;
  aop->rqs_jev_aop.err_jev_rqs = jev_lerr2merr(ctx, n->err_trelk_notify);
  aop->rqs_jev_aop.ret_jev_rqs = trelk2msqret(tst);
  qb->bytes_jev_qbuf = n->bytes_trelk_notify;
  if ((aop->magic_jev_aop & 0xffu) == JEV_AOP_VERSION2) {
    uint16_t v = ctx->lversion_jev_ctx;
    qb->xtra_jev_qbuf = ((v >> 8) == 1 && (v & 0xffu) >= 2) ? n->extra_trelk_notify : ~0ull;
  }
  jev_list_remove(&qb->lnk_jev_qbuf);
  qb->flags_jev_qbuf = (qb->flags_jev_qbuf & ~JEV_QBUF_POSTED) | JEV_QBUF_DATA;

  if (tst != TRELK_DONE) {
    if (!(tst == TRELK_ERROR && n->err_trelk_notify == TRELK_ENOENT))
      JEV_TRACE(ctx, 256, 0, 9, "RCV operation failed: status: %d\n", (int)aop->rqs_jev_aop.ret_jev_rqs);
    aop->icnt_regcnt_jev_aop = 0;
    aop->ivec_jev_aop[0].addr_jev_vec = 0;
    aop->ivec_jev_aop[0].len_jev_vec = 0;
    aop->ivec_jev_aop[0].key_jev_vec = nullptr;
  } else {
    uint64_t bytes = qb->bytes_jev_qbuf;
    const jev_vec *lv = qb->lvec_jev_qbuf;
    uint32_t lcnt = aop->lcnt_jev_aop;
    if (bytes < JEV_HDR_SIZE || lcnt == 0 || lcnt > JEV_QBUF_NVEC || lv[0].len_jev_vec < JEV_HDR_SIZE) {
      JEV_TRACE(ctx, 256, 0, 9, "jev_receive: message of %llu bytes shorter than its header, dropped\n",
                (unsigned long long)bytes);
      return drop(ctx, lq, qb);
    }
    jev_hdr hdr;
    memcpy(&hdr, reinterpret_cast<const void *>(lv[0].addr_jev_vec), sizeof hdr);
    if (!jev_check_rcvd_hdr(ctx, &hdr)) return drop(ctx, lq, qb);
    if (hdr.op_jev_hdr > kMaxOpType) {
      JEV_TRACE(ctx, 256, 0, 9, "jev_receive: unknown operation type %u in header, dropped\n",
                (unsigned)hdr.op_jev_hdr);
      return drop(ctx, lq, qb);
    }
    /* Trim to the bytes received, then cut the header off. */
    uint64_t remaining = bytes;
    uint32_t k = 0;
    for (uint32_t i = 0; i < lcnt && remaining > 0; i++) {
      uint64_t l = lv[i].len_jev_vec < remaining ? lv[i].len_jev_vec : remaining;
      qb->uvec_jev_qbuf[i].addr_jev_vec = lv[i].addr_jev_vec;
      qb->uvec_jev_qbuf[i].len_jev_vec = l;
      qb->uvec_jev_qbuf[i].key_jev_vec = lv[i].key_jev_vec;
      remaining -= l;
      k = i + 1;
    }
    if (lv[0].len_jev_vec == JEV_HDR_SIZE) {
      aop->ivec_jev_aop = &qb->uvec_jev_qbuf[1];
      aop->icnt_regcnt_jev_aop = k - 1;
    } else {
      qb->uvec_jev_qbuf[0].addr_jev_vec += JEV_HDR_SIZE;
      qb->uvec_jev_qbuf[0].len_jev_vec -= JEV_HDR_SIZE;
      aop->ivec_jev_aop = &qb->uvec_jev_qbuf[0];
      aop->icnt_regcnt_jev_aop = k;
    }
    if (hdr.op_jev_hdr != jevaopMsgSnd) aop->op_jev_aop = hdr.op_jev_hdr;
  }

  jev_add_stat(ctx, RCVDjevstat, static_cast<int64_t>(qb->bytes_jev_qbuf));
  JEV_TRACE(ctx, 3, 0x22100024, 9, "jev_receive: bytes rcvd: %llu\n",
            (unsigned long long)jev_get_stat(ctx, RCVDjevstat));

  if (lq == nullptr) {
    int r = 1;
    if (ctx->imdcb_jev_ctx != nullptr) {
      jev_cb_scope busy(ctx, nullptr);
      r = ctx->imdcb_jev_ctx(aop);
    }
    ctx->cbfired_jev_ctx = 1;
    if (r != 0)
      repost(ctx, qb);
    else
      hold(ctx, &ctx->rbuf_jev_ctx, qb, stop);
    return 1;
  }

  if ((lq->flags_jev_lque & jevlqDRM) == 0) {
    int r = 1;
    if (lq->rdcb_jev_lque != nullptr) {
      jev_cb_scope busy(ctx, lq);
      r = lq->rdcb_jev_lque(aop);
    }
    ctx->cbfired_jev_ctx = 1;
    if (lq->flags_jev_lque & jevlqDELETING) return 1; /* left for the deletion */
    if (r != 0)
      repost(ctx, qb);
    else
      hold(ctx, &lq->qbufs_jev_lque, qb, stop);
    return 1;
  }

  uint32_t again = 0;
  int r = 1;
  if (lq->drmcb_jev_lque != nullptr) {
    jev_cb_scope busy(ctx, lq);
    r = lq->drmcb_jev_lque(aop, qb->lvec_jev_qbuf, aop->lcnt_jev_aop, &again, aop->opnd1_jev_aop);
  }
  ctx->cbfired_jev_ctx = 1;
  if (lq->flags_jev_lque & jevlqDELETING) {
    release(qb);
  } else if (r == 0) {
    hold(ctx, &lq->qbufs_jev_lque, qb, stop);
  } else if (again != 0) {
    repost(ctx, qb);
  } else {
    release(qb);
  }
  return 1;
}
