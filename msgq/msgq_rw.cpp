// The bodies of msgq_write, msgq_read and msgq_wait: handle and open checks,
// the record a write travels in (the thread's own record for a synchronous
// write to a queue of this process, a registered copy buffer or a record of
// its own otherwise), the completion of writes, and the copy-buffer cache.
//
// A write that fails gives back everything it took (record, copy buffer,
// registration, open reference), however often it happens.
#include "msgq_ctl_proto.h"

#include "trelk/trelk.h"

#include <climits>
#include <cstring>

namespace {

// The open behind a client handle. A handle the calling thread holds open
// itself (its throp entry counts it) cannot lose its record during the
// call, since only this thread can give that open back: it is used without
// the process lock and without a reference (*held false). Any other handle
// goes through the locked lookup, which takes a reference.
inline msgq_op *lookup(msgq_tctx *tctx, uint32_t handle, const char *tag, bool *held) {
  uint32_t index = handle >> 16, gen = handle & 0xffffu;
  msgq_pctx *p = tctx->pctx;
  if (index != 0 && index < msgq_aref(p->hcount).load(std::memory_order_acquire)) {
    const ::throp &tp = tctx->throp[index];
    const msgq_handle_slot &slot = p->htab[index];
    if (tp.open_ref > 0 && tp.index == index && tp.generation == gen && slot.generation == gen &&
        slot.kind == msgqhOPEN && slot.obj) {
      *held = false;
      return static_cast<msgq_op *>(slot.obj);
    }
  }
  *held = true;
  msgq_pvt_lock(tctx);
  msgq_op *op = msgq_lookup_open(tctx, msgq_handle_swap(handle), tag);
  msgq_pvt_unlock(tctx);
  return op;
}

// Every 20th write (read) of a thread makes a transport pass first. The pass
// drives that thread's own transport context, so the thread counts its own
// calls: a plain count on its context, no atomic on a line every writer
// (reader) of the process changes.
inline bool periodic_pass(uint32_t &counter) { return ++counter % MSGQ_PERIODIC_PASS_CALLS == 0; }

// Gives a write record back after its write: the registration made for it
// is released, a copy buffer goes back to the cache, a record of its own is
// freed. The thread's own record stays.
void release_record(msgq_tctx *tctx, msgq_aop *aop) {
  msgq_memreg_write_ends(tctx, aop->memreg);
  aop->memreg = nullptr;
  if (aop->flags & msgqaopREG) {
    msgq_release_bid(tctx, &aop->bid, "Failed to free trelk bid\n");
    aop->flags &= ~msgqaopREG;
    aop->data = nullptr;
  }
  if (aop->flags & msgqaopTAOP) return;
  if (aop->flags & msgqaopALLOC) {
    msgq_default_free(tctx->pctx, aop);
  } else {
    aop->flags = 0;
    msgq_list_append(&tctx->copybufs, &aop->link);
  }
}

// A shared open from before a daemon restart is refused first, whatever
// state the open is in; then the open must be usable.
msgqerr open_usable(msgq_tctx *tctx, msgq_op *op) {
  if (msgq_open_stale(tctx, op)) {
    MSGQ_TRC(tctx, 1, op->que_addr, "open from before a daemon restart\n");
    return msgqerrFAIL;
  }
  uint32_t st = msgq_aload32(op->state);
  if (st != msgqopOPEN) return st == msgqopLOST ? msgqerrFAIL : msgqerrINVAL;
  return msgqerrNONE;
}

msgqerr queue_usable(msgque *q) {
  uint32_t qs = msgq_aload32(q->msgq_state);
  if (qs == msgqstPRIVATE || qs == msgqstSHARED) return msgqerrNONE;
  return qs == msgqstERROR ? msgqerrQERROR : msgqerrFAIL;
}

// A write record of its own (msgqaopALLOC, pointing at the message in
// place), for writes that use neither the thread's record nor a copy
// buffer; freed when the record is given back. Null when memory is short.
msgq_aop *alloc_aop(msgq_tctx *tctx, msgq_msg *msg) {
  msgq_aop *aop = static_cast<msgq_aop *>(msgq_default_malloc(tctx->pctx, sizeof(msgq_aop)));
  if (!aop) return nullptr;
  std::memset(static_cast<void *>(aop), 0, sizeof *aop);
  msgq_list_init(&aop->link);
  aop->flags = msgqaopALLOC;
  aop->data = msg;
  return aop;
}

msgqerr write_body(msgq_tctx *tctx, msgq_op *op, msgq_msg *msg, uint32_t flags, msgq_write_cb_fn cb, uint64_t *depth,
                   uint32_t timeout_ms) {
  const bool sync = (flags & msgq_write_flag_SYNC) != 0;
  msgqerr r = open_usable(tctx, op);
  if (r != msgqerrNONE) return r;
  if (!sync && op->local) {
    MSGQ_TRC(tctx, 1, op->que_addr, "asynchronous write to a local queue\n");
    return msgqerrINVAL;
  }
  if (msg->type < 1) return msgqerrINVAL;
  msgque *q = op->que_addr;
  r = queue_usable(q);
  if (r != msgqerrNONE) return r;
  if (op->mode != MSGQ_ACC_RDWR) return msgqerrACCVIO;

  const uint64_t bytes = uint64_t(msg->length) + MSGQ_MSG_HDR_BYTES;
  if (q->msgq_server && bytes > msgq_max_msg_bytes(q)) {
    // Larger than the whole heap: it could never be stored.
    MSGQ_TRC(tctx, 1, q, "message of %llu bytes exceeds the queue's %llu\n", static_cast<unsigned long long>(bytes),
             static_cast<unsigned long long>(msgq_max_msg_bytes(q)));
    return msgqerr2BIG;
  }

  // A memory handle must name a registration of this process that covers
  // the whole message; its buffer id is copied under the process lock, and
  // the registration stays while the write uses it.
  msgq_bid membid{};
  msgq_memreg *memreg = nullptr;
  const bool use_mhandle = msg->mhandle != 0;
  if (use_mhandle &&
      !msgq_memreg_write_begins(tctx, msg->mhandle, reinterpret_cast<uintptr_t>(msg), bytes, &membid, &memreg))
    return msgqerrINVAL;

  msgq_aop *aop;
  if (sync && op->local) {
    aop = &tctx->taop;
    aop->flags = msgqaopTAOP;
    aop->data = msg;
  } else if (use_mhandle) {
    aop = alloc_aop(tctx, msg);
    if (!aop) {
      msgq_memreg_write_ends(tctx, memreg);
      return msgqerrNOMEM;
    }
    aop->bid = membid;
  } else if (bytes < MSGQ_COPYBUF_BYTES) {
    msgq_copybuf *cbuf = msgq_alloc_copy_buffer(tctx, op);
    if (!cbuf) return msgqerrNOMEM;
    aop = &cbuf->aop;
    std::memcpy(cbuf->inline_data, msg, bytes);
  } else {
    aop = alloc_aop(tctx, msg);
    if (!aop) return msgqerrNOMEM;
    trelk_ctx *lctx = tctx->lctx;
    uint32_t st = TRELK_ERROR;
    if (trelk_ctx_ok(lctx)) {
      trelk_err err;
      trelk_err_clear(&err);
      lrqs rqs{0, 0};
      st = lctx->trelk_reg(&err, &rqs, lctx, tctx->port, msg, bytes, &aop->bid, 0, 0);
    }
    if (st != TRELK_DONE) {
      MSGQ_TRC(tctx, 2, q, "Failed to create trelk bid\n");
      msgq_default_free(tctx->pctx, aop);
      return trelk2msgqerr(st);
    }
    aop->flags |= msgqaopREG;
  }

  aop->memreg = memreg;
  if (!sync) {
    aop->flags |= msgqaopASYNC;
    if (cb) aop->flags |= msgqaopCALLBACK;
  }
  if (flags & msgq_write_flag_NOWAIT) aop->flags |= msgqaopNOWAIT;
  aop->op = op;
  aop->queue = q;
  aop->callback = cb;
  aop->msg = msg;
  aop->done = 0;
  aop->status = 0;
  aop->bytes = bytes;
  aop->type = msg->type;
  aop->wflags = flags;
  aop->hindex = op->hindex;
  MSGQ_THROP(tctx, op).rdma_ops_pending++;
  if (!(aop->flags & msgqaopTAOP)) msgq_list_append(&tctx->aoplist, &aop->link);
  // An asynchronous write keeps the open alive until its completion.
  if (!sync) msgq_getref_op(tctx, op);

  if (periodic_pass(tctx->write_count)) msgq_rwait(tctx, 0);

  msgqerr s = msgq_snd(tctx, aop, depth, timeout_ms);
  if (s == msgqerrNONE) {
    if (!sync) return msgqerrINPROG;
    // A local commit completes in place; a remote one when the transport
    // reports its writes, within the call's time-out (or the default bound).
    if (!aop->done) {
      const uint64_t until = msgq_expiration(timeout_ms ? timeout_ms : MSGQ_EXCHANGE_DEFAULT_MS);
      while (!aop->done && !msgq_deadline_passed(until)) msgq_rwait(tctx, 10);
      if (!aop->done) {
        // The record stays with the transport: its completion, whenever it
        // comes, gives it back (and the reference taken here on the open).
        MSGQ_TRC(tctx, 1, q, "remote write not completed in time\n");
        aop->flags |= msgqaopASYNC;
        aop->flags &= ~msgqaopCALLBACK;
        msgq_getref_op(tctx, op);
        return msgqerrTIMEDOUT;
      }
    }
    msgqerr status = aop->status;
    if (!(aop->flags & msgqaopTAOP)) msgq_list_unlink(&aop->link);  // harmless when already off
    release_record(tctx, aop);
    return status;
  }

  // Failed: give back the record and everything it holds.
  if (!(aop->flags & msgqaopTAOP)) msgq_list_unlink(&aop->link);
  MSGQ_TRC(tctx, 2, q, "failed %s \n", msgq_error_string(s));
  ::throp &t = MSGQ_THROP(tctx, op);
  if (t.rdma_ops_pending) t.rdma_ops_pending--;
  if (!sync) msgq_putref_op(tctx, op);
  release_record(tctx, aop);
  return s;
}

}  // namespace

msgq_memreg *msgq_lookup_mkey(msgq_tctx *tctx, uint64_t mhandle) {
  msgq_pctx *p = tctx->pctx;
  uint32_t index = uint32_t(mhandle >> 16) & 0xffffu;
  if (index == 0 || index >= msgq_aref(p->hcount).load(std::memory_order_acquire)) return nullptr;
  msgq_handle_slot &slot = p->htab[index];
  if (slot.generation != uint16_t(mhandle & 0xffffu) || slot.kind != msgqhMEMREG || !slot.obj) {
    MSGQ_TRC(tctx, 1, nullptr, "M[%x] not found\n", uint32_t(mhandle));
    return nullptr;
  }
  auto *reg = static_cast<msgq_memreg *>(slot.obj);
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_LOOKUP, nullptr, "H[%u] M[%p] %s \n", uint32_t(mhandle), static_cast<void *>(reg),
            "meky lookup");
  return reg;
}

msgq_copybuf *msgq_alloc_copy_buffer(msgq_tctx *tctx, msgq_op *op) {
  if (msgq_list *e = msgq_list_pop(&tctx->copybufs)) {
    auto *cbuf = reinterpret_cast<msgq_copybuf *>(MSGQ_CONTAINER(e, msgq_aop, link));
    cbuf->aop.flags = 0;
    return cbuf;
  }
  auto *cbuf = static_cast<msgq_copybuf *>(msgq_default_malloc(tctx->pctx, sizeof(msgq_copybuf)));
  if (!cbuf) return nullptr;
  std::memset(static_cast<void *>(&cbuf->aop), 0, sizeof cbuf->aop);
  msgq_list_init(&cbuf->aop.link);
  cbuf->aop.data = cbuf->inline_data;
  trelk_ctx *lctx = tctx->lctx;
  uint32_t st = TRELK_ERROR;
  if (trelk_ctx_ok(lctx)) {
    trelk_err err;
    trelk_err_clear(&err);
    lrqs rqs{0, 0};
    st = lctx->trelk_reg(&err, &rqs, lctx, tctx->port, cbuf->inline_data, MSGQ_COPYBUF_BYTES, &cbuf->aop.bid, 0, 0);
  }
  if (st != TRELK_DONE) {
    MSGQ_TRC(tctx, 2, op ? op->que_addr : nullptr, "Failed to create trelk bid\n");
    msgq_default_free(tctx->pctx, cbuf);
    return nullptr;
  }
  return cbuf;
}

int msgq_write_cb(msgq_tctx *tctx, msgq_aop *aop) {
  aop->done = 1;
  msgq_op *op = aop->op;
  ::throp &t = tctx->throp[aop->hindex];
  MSGQ_QASSERT(tctx, t.rdma_ops_pending != 0, "MSGQ_THROP(tctx, aop->op).rdma_ops_pending");
  t.rdma_ops_pending--;
  if (aop->flags & msgqaopREG) {
    msgq_release_bid(tctx, &aop->bid, "failed to free trelk bid\n");
    aop->flags &= ~msgqaopREG;
    aop->data = nullptr;
  }
  int result = 0;
  if ((aop->flags & msgqaopCALLBACK) && aop->callback) result = aop->callback(aop->msg, aop->status);
  if (!(aop->flags & msgqaopTAOP)) {
    msgq_list_unlink(&aop->link);
    if (aop->flags & msgqaopASYNC) {
      msgq_memreg_write_ends(tctx, aop->memreg);
      aop->memreg = nullptr;
      uint32_t fl = aop->flags;
      if (fl & msgqaopALLOC) {
        msgq_default_free(tctx->pctx, aop);
      } else if (fl & msgqaopINTERNAL) {
        msgq_list_append(&tctx->aopfree, &aop->link);
      } else {
        aop->flags = 0;
        msgq_list_append(&tctx->copybufs, &aop->link);
      }
      // The reference the write held on its open.
      if (op && !(fl & msgqaopINTERNAL)) msgq_putref_op(tctx, op);
    }
  }
  return result;
}

msgqerr trelk_msgq_write(msgq_tctx *tctx, uint32_t handle, msgq_msg *msg, uint32_t flags, msgq_write_cb_fn cb,
                         uint64_t *depth, uint32_t timeout_ms) {
  if (!(flags & msgq_write_flag_SYNC) && !cb) return msgqerrINVAL;
  if (!msg) return msgqerrINVAL;
  bool held;
  msgq_op *op = lookup(tctx, handle, "write", &held);
  if (!op) return msgqerrINVAL;
  msgqerr r = write_body(tctx, op, msg, flags, cb, depth, timeout_ms);
  if (held) msgq_putref_op(tctx, op);
  return r;
}

msgqerr trelk_msgq_read(msgq_tctx *tctx, uint32_t handle, msgq_msg *buf, int64_t type, uint32_t flags,
                        msgq_copy_cb_fn cb, uint32_t timeout_ms) {
  if (!buf) return msgqerrINVAL;
  const uint64_t capacity = uint64_t(buf->length) + MSGQ_MSG_HDR_BYTES;
  bool held;
  msgq_op *op = lookup(tctx, handle, "read", &held);
  if (!op) return msgqerrINVAL;
  msgqerr r = open_usable(tctx, op);
  msgque *q = op->que_addr;
  if (r == msgqerrNONE) r = queue_usable(q);
  if (r == msgqerrNONE && op->mode != MSGQ_ACC_READ && op->mode != MSGQ_ACC_RDWR) r = msgqerrACCVIO;
  if (r == msgqerrNONE && !q->msgq_server) {
    // A queue of another process is only written from here.
    MSGQ_TRC(tctx, 1, q, "read of a queue served by another process\n");
    r = msgqerrINVAL;
  }
  if (r == msgqerrNONE) {
    if (periodic_pass(tctx->read_count)) msgq_rwait(tctx, 0);
    // Every type is at most |INT64_MIN + 1|; the rule stays the same.
    if (type == INT64_MIN) type = INT64_MIN + 1;
    uint64_t count = 0;
    r = msgq_recv(tctx, op, buf, capacity, type, cb, flags, timeout_ms, &count);
    if (r != msgqerrNONE && r != msgqerrAGAIN) MSGQ_TRC(tctx, 2, q, "failed %s \n", msgq_error_string(r));
  }
  if (held) msgq_putref_op(tctx, op);
  return r;
}

msgqerr trelk_msgq_wait(msgq_tctx *tctx, uint32_t timeout_ms) {
  msgq_rwait(tctx, timeout_ms);
  return msgqerrNONE;
}
