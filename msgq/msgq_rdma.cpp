// The RDMA path: handing the thread's queued work to the transport, one-sided
// writes and reads, the commit of a message into a queue of another process
// through the writer's shadow (payload, then slot, then the peer's rseqno),
// the release of a remote writer's slot, the registration of a thread as
// the waiting writer or reader of a queue, published into the peer's record,
// liveness reads, their completions, and the registrations of a thread's
// RDMA window and of the daemon segment.
//
// Remote addresses come from the peer (the open exchange); they are used
// only through the transport, which checks every one against the peer's
// live registration before a byte moves, so a bad one fails only its own
// write. A write that fails because the peer's process or registration is
// gone also tells what it means for the open: a writer's open is lost, a
// serving side's open of that opener is closed.
#include "msgq_ctl_proto.h"

#include <cstring>

namespace {

// Words of a waiter record, stored one by one so that readers taking a
// coherent copy (closing version first) see either the old or the new record.
void store_pidrec(msgq_pidrec *dst, const msgq_pidrec *src) {
  auto *d = reinterpret_cast<uint32_t *>(dst);
  auto *s = reinterpret_cast<const uint32_t *>(src);
  for (int i = 0; i < 10; i++) msgq_astore32(d[i], s[i]);
}

void zero_pidrec(msgq_pidrec *dst) {
  auto *d = reinterpret_cast<uint32_t *>(dst);
  for (int i = 0; i < 10; i++) msgq_astore32(d[i], 0);
}

// Next registration version: the running counter kept in the closing word
// of the thread's own record; never 0 and never the cleared mark.
uint32_t next_version(msgq_tctx *tctx) {
  uint32_t v = tctx->rdma_window.pidrec.cver + 1;
  if (v == 0 || v == MSGQ_PIDREC_CLEARED) v = 1;
  tctx->rdma_window.pidrec.over = v;
  tctx->rdma_window.pidrec.cver = v;
  return v;
}

inline bool served_here(const msgque *q) { return q->msgq_server != 0 && q->msgq_root == 0; }

inline uint64_t addr_of(const void *p) { return reinterpret_cast<uint64_t>(p); }

// Transport errors that say the peer (its process, port or registration)
// can no longer be reached.
inline bool peer_unreachable(uint32_t err) {
  return err == TRELK_EPEERDOWN || err == TRELK_EBADKEY || err == TRELK_EPERM;
}

// What a failed RDMA to q's peer means: on a writer's shadow, its open;
// on an instance queue, the serving side's open of its writer.
void fail_target(const msgque *q, const msgq_op *op, msgq_rdma_work *r) {
  r->fail_role = msgqfailNONE;
  r->fail_handle = 0;
  if (!q) return;
  if (q->msgq_server == 0 && op) {
    r->fail_role = msgqfailWRITER;
    r->fail_handle = msgq_op_lookup_handle(op);
  } else if (q->msgq_server != 0 && q->msgq_root != 0) {
    r->fail_role = msgqfailSERVER;
    r->fail_handle = msgq_lookup_handle(q->msgq_rhandle.index, q->msgq_rhandle.gen);
  }
}

// A hand-over that failed for good: tell the open what it means.
void handover_failed(msgq_tctx *tctx, msgq_workentry *we, uint32_t err) {
  if (we->type_msgq_workentry == msgqweRDMA) {
    const msgq_rdma_work *r = msgq_we_rdma(we);
    if (!peer_unreachable(err) || r->fail_handle == 0) return;
    if (r->fail_role == msgqfailSERVER) {
      msgq_note_gone_open(tctx, r->fail_handle);
    } else if (r->fail_role == msgqfailWRITER) {
      msgq_pvt_lock(tctx);
      if (msgq_op *op = msgq_lookup_open(tctx, r->fail_handle, "rdma failed")) {
        if (!op->server_side && msgq_aload32(op->state) == msgqopOPEN) {
          MSGQ_TRC(tctx, 1, op->que_addr, "remote queue unreachable: open lost\n");
          op->status = msgqerrFAIL;
          msgq_astore32(op->state, msgqopLOST);
        }
        msgq_putref_op(tctx, op);
      }
      msgq_pvt_unlock(tctx);
    }
    return;
  }
  // A successful open response that cannot reach its opener: the opener is
  // gone, and so is what the serving side made for it.
  const msgq_ctlmsg *m = msgq_we_msg(we);
  if (err == TRELK_EPEERDOWN && m->kind_msgq_ctlmsg == msgqmsgOPENRSP && m->status_msgq_ctlmsg == msgqerrNONE)
    msgq_note_gone_open(tctx, m->rhandle_msgq_ctlmsg);
  // An open request or release that was queued and then failed: the open
  // waiting for it ends (a request) or is lost (a release never reached the
  // server, which gives the instance queue up when the release does not come).
  if (m->kind_msgq_ctlmsg == msgqmsgOPENREQ || m->kind_msgq_ctlmsg == msgqmsgOPENREL) {
    msgq_pvt_lock(tctx);
    if (msgq_op *op = msgq_lookup_open(tctx, m->handle_msgq_ctlmsg, "send failed")) {
      uint32_t st = msgq_aload32(op->state);
      if (!op->server_side && m->kind_msgq_ctlmsg == msgqmsgOPENREQ && st == msgqopALLOCATED) {
        op->status = msgqerrFAIL;
        msgq_astore32(op->state, msgqopFAILED);
      } else if (!op->server_side && m->kind_msgq_ctlmsg == msgqmsgOPENREL && st == msgqopOPEN) {
        op->status = msgqerrFAIL;
        msgq_astore32(op->state, msgqopLOST);
      }
      msgq_putref_op(tctx, op);
    }
    msgq_pvt_unlock(tctx);
  }
}

// Posts one RDMA; with inline_src (at most 64 bytes) the local side is a
// copy of those bytes in the entry itself.
msgqerr rdma_post(msgq_tctx *tctx, msgque *q, const msgq_bid *lbid, uint64_t laddr, uint64_t len, uint64_t raddr,
                  void *cookie, msgq_op *op, uint32_t opcode, const void *inline_src = nullptr) {
  msgq_workentry *we = msgq_alloc_workentry(tctx);
  if (!we) return msgqerrNOMEM;
  we->type_msgq_workentry = msgqweRDMA;
  msgq_rdma_work *r = msgq_we_rdma(we);
  std::memset(static_cast<void *>(r), 0, sizeof *r);
  if (inline_src) {
    std::memcpy(r->inline_src, inline_src, len);
    laddr = addr_of(r->inline_src);
  }
  r->lvec = trelk_vec{laddr, len, lbid};
  r->rspec = trelk_rspec{raddr, len, &q->msgq_rbid};
  r->req.lvec_trelk_rdma_req = &r->lvec;
  r->req.lcnt_trelk_rdma_req = 1;
  r->req.rspec_trelk_rdma_req = &r->rspec;
  r->req.cookie_trelk_rdma_req = reinterpret_cast<uint64_t>(cookie);
  r->req.flags_trelk_rdma_req = opcode;
  r->req.tag_trelk_rdma_req = op ? op->open_cgen : 0;
  r->req.cmplfn_trelk_rdma_req = opcode == MSGQ_RDMA_WRITE ? msgq_rdma_write_completion : msgq_rdma_read_completion;
  fail_target(q, op, r);
  if (opcode == MSGQ_RDMA_WRITE)
    tctx->nrdma_writes++;
  else
    tctx->nrdma_reads++;
  msgq_list_init(&we->link_msgq_workentry);
  return msgq_post_work(tctx, we);
}

}  // namespace

// ---------------------------------------------------------------------------
// Handing work to the transport.

msgqerr msgq_submit_trelk_work(msgq_tctx *tctx) {
  trelk_ctx *lctx = tctx->lctx;
  const bool usable = trelk_ctx_ok(lctx) && tctx->port;
  while (msgq_list *l = msgq_list_first(&tctx->outgoing)) {
    msgq_workentry *we = MSGQ_CONTAINER(l, msgq_workentry, link_msgq_workentry);
    trelk_err err;
    trelk_err_clear(&err);
    lrqs rqs{0, 0};
    uint32_t st = TRELK_ERROR;
    rqs.err = TRELK_EINVAL;
    if (usable && we->type_msgq_workentry == msgqweRDMA) {
      st = lctx->trelk_rdma(&err, &rqs, lctx, tctx->port, &msgq_we_rdma(we)->req, nullptr);
    } else if (usable && we->type_msgq_workentry == msgqweSEND) {
      trelk_vec v{we->vec_msgq_workentry.addr, we->vec_msgq_workentry.len, nullptr};
      st = lctx->trelk_send(&err, &rqs, lctx, tctx->port, we->peer_msgq_workentry, &v, 1, 0, 0, 0, 0, 0, nullptr,
                            nullptr);
    }
    switch (st) {
      case TRELK_DONE: MSGQ_TRC(tctx, 1, nullptr, "completed immediately\n"); break;
      case TRELK_INPROGRESS:
        if (we->type_msgq_workentry == msgqweRDMA) tctx->rdma_pending++;
        break;
      case TRELK_RETRY:
        // This entry and every one behind it go out with a later submission.
        MSGQ_TRC(tctx, 1, nullptr, "retry\n");
        return msgqerrNONE;
      default:
        MSGQ_TRC(tctx, 3, nullptr, "failed %u\n", st);
        msgq_list_unlink(l);
        we->status_msgq_workentry = msgqweFAILED;
        we->err_msgq_workentry = rqs.err;
        handover_failed(tctx, we, rqs.err);
        msgq_free_workentry(tctx, we);
        return msgqerrFAIL;
    }
    msgq_list_unlink(l);
    we->status_msgq_workentry = msgqweHANDED;
    msgq_free_workentry(tctx, we);
  }
  return msgqerrNONE;
}

// ---------------------------------------------------------------------------
// One-sided operations and their completions.

msgqerr msgq_rdma_write(msgq_tctx *tctx, msgque *q, const msgq_bid *lbid, uint64_t laddr, uint64_t len, uint64_t raddr,
                        void *cookie, msgq_op *op) {
  return rdma_post(tctx, q, lbid, laddr, len, raddr, cookie, op, MSGQ_RDMA_WRITE);
}

msgqerr msgq_rdma_read(msgq_tctx *tctx, msgque *q, const msgq_bid *lbid, uint64_t laddr, uint64_t len, uint64_t raddr,
                       void *cookie, msgq_op *op) {
  if (msgq_aload(q->msgq_rring) == 0) return msgqerrNONE;
  return rdma_post(tctx, q, lbid, laddr, len, raddr, cookie, op, MSGQ_RDMA_READ);
}

void msgq_rdma_write_completion(trelk_ctx *, const trelk_notify *n) {
  auto *tctx = static_cast<msgq_tctx *>(n->icookie_trelk_notify);
  if (!tctx) return;
  if (tctx->rdma_pending) tctx->rdma_pending--;
  auto *aop = reinterpret_cast<msgq_aop *>(static_cast<uintptr_t>(n->opcookie_trelk_notify));
  const bool failed = n->status_trelk_notify != TRELK_DONE || n->err_trelk_notify != TRELK_EOK;
  if (failed) {
    MSGQ_TRC(tctx, 2, nullptr, " rdma failed status %u error %u\n", n->status_trelk_notify, n->err_trelk_notify);
    if (aop && aop->queue) {
      msgq_trace_que(tctx, aop->queue);
      if (!(aop->flags & msgqaopKEEPOPEN) && aop->op) {
        aop->op->status = msgqerrFAIL;
        msgq_astore32(aop->op->state, msgqopLOST);
      }
    }
    tctx->cmpl_gen++;
  }
  if (!aop) return;
  aop->status = failed ? msgqerrFAIL : msgqerrNONE;
  msgq_write_cb(tctx, aop);
}

void msgq_rdma_read_completion(trelk_ctx *, const trelk_notify *n) {
  auto *tctx = static_cast<msgq_tctx *>(n->icookie_trelk_notify);
  if (!tctx) return;
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_RDMAREAD, nullptr, "status %u port %u\n", n->status_trelk_notify,
            unsigned(reinterpret_cast<uintptr_t>(n->port_trelk_notify) & 0xffffu));
  if (tctx->rdma_pending) tctx->rdma_pending--;
  if (n->status_trelk_notify != TRELK_DONE || n->err_trelk_notify != TRELK_EOK)
    MSGQ_TRC(tctx, 2, nullptr, "failed status %u\n", n->status_trelk_notify);
}

msgq_aop *msgq_alloc_aop(msgq_tctx *tctx) {
  msgq_aop *aop;
  if (msgq_list *e = msgq_list_pop(&tctx->aopfree)) {
    aop = MSGQ_CONTAINER(e, msgq_aop, link);
  } else {
    aop = static_cast<msgq_aop *>(msgq_default_malloc(tctx->pctx, sizeof(msgq_aop)));
    if (!aop) return nullptr;
  }
  std::memset(static_cast<void *>(aop), 0, sizeof *aop);
  msgq_list_init(&aop->link);
  msgq_list_init(&aop->nfy_link);
  aop->flags = msgqaopINTERNAL;
  return aop;
}

// ---------------------------------------------------------------------------
// Commits.

msgqerr msgq_update_rseqno(msgq_tctx *tctx, msgque *q, msgq_op *op) {
  if (!op) return msgqerrNONE;  // the daemon's own records
  const uint64_t rring = msgq_aload(q->msgq_rring);
  if (rring == 0 || msgq_aload(q->msgq_rmsgq) == 0) return msgqerrNONE;
  msgq_ring *ring = msgq_ring_of(q);
  const uint64_t l = msgq_aload(ring->lseqno);
  msgqerr r = msgq_rdma_write(tctx, q, msgq_get_qlbid(tctx, op, q), addr_of(&ring->lseqno), sizeof(uint64_t),
                              rring + offsetof(msgq_ring, rseqno), nullptr, op);
  if (r != msgqerrNONE) {
    MSGQ_TRC(tctx, 2, q, "failed to update rseqno error %u\n", unsigned(r));
    return r;
  }
  msgq_astore(q->msgq_published, l);
  return r;
}

msgqerr msgq_update_remote_entry(msgq_tctx *tctx, msgq_aop *aop, msgqe *e) {
  msgque *q = aop->queue;
  const uint64_t rmsgq = msgq_aload(q->msgq_rmsgq);
  const uint64_t rring = msgq_aload(q->msgq_rring);
  if (rmsgq == 0 || rring == 0) return msgqerrNONE;
  msgqerr r =
      msgq_rdma_write(tctx, q, &aop->bid, addr_of(aop->data), aop->bytes, rmsgq + e->msgqe_offset, nullptr, aop->op);
  if (r != msgqerrNONE) {
    MSGQ_TRC(tctx, 2, q, "Failed to write data buffer \n");
    return r;
  }
  r = msgq_rdma_write(tctx, q, msgq_get_qlbid(tctx, aop->op, q), addr_of(&e->msgqe_size), MSGQ_SLOT_TAIL_BYTES,
                      msgq_remote_slot(rring, e->msgqe_index) + MSGQ_SLOT_TAIL_OFF, aop, aop->op);
  if (r != msgqerrNONE) MSGQ_TRC(tctx, 2, q, "Failed to update remote entry \n");
  return r;
}

msgqerr msgq_remote_write(msgq_tctx *tctx, msgq_aop *aop, msgqe *e, uint32_t) {
  msgq_op *op = aop->op;
  MSGQ_QASSERT(tctx, !op->local, "!op->local");
  msgque *q = aop->queue;
  msgq_aref(e->msgqe_id).store(tctx->id, std::memory_order_relaxed);
  msgq_fill_slot(tctx, aop, e);
  msgqerr r = msgq_update_remote_entry(tctx, aop, e);
  if (r != msgqerrNONE) {
    MSGQ_TRC(tctx, 2, q, "remote write failed to write remote entry err %u\n", unsigned(r));
    return r;
  }
  msgq_aadd(q->msgq_written, 1);
  msgq_aadd(msgq_ring_of(q)->lseqno, 1);
  // The step again, its copy now active: recovery of a writer that died
  // in the commit knows from the copy whether the number was counted.
  msgq_journal_ringe(tctx, q, state_own_ringe, msgq_aload(q->wseqno), e);
  msgqerr u = msgq_update_rseqno(tctx, q, op);
  if (u != msgqerrNONE) MSGQ_TRC(tctx, 2, q, "remote write failed to write rseqno err %u\n", unsigned(u));
  return msgqerrNONE;
}

msgqerr msgq_abandon_remote_slot(msgq_tctx *tctx, msgq_aop *aop, msgqe *e) {
  msgque *q = aop->queue;
  const uint64_t rring = msgq_aload(q->msgq_rring);
  if (rring == 0 || msgq_aload(q->msgq_rmsgq) == 0) return msgqerrFAIL;
  // The reader's slot: inactive, its abandoned number in tseqno. The
  // shadow's stays active until the reader, passing over it, releases it.
  constexpr uint64_t from = offsetof(msgqe, msgqe_tseqno);
  constexpr uint64_t bytes = offsetof(msgqe, msgqe_active) + sizeof(uint64_t) - from;
  static_assert(bytes <= sizeof(msgq_rdma_work::inline_src));
  msgqe image;
  std::memcpy(&image, e, sizeof image);
  image.msgqe_tseqno = image.msgqe_seqno;
  image.msgqe_active = 0;
  msgqerr r = rdma_post(tctx, q, &tctx->tctx_bid, 0, bytes, msgq_remote_slot(rring, e->msgqe_index) + from, nullptr,
                        aop->op, MSGQ_RDMA_WRITE, reinterpret_cast<const char *>(&image) + from);
  if (r != msgqerrNONE) return r;
  msgq_aadd(q->msgq_written, 1);
  msgq_aadd(msgq_ring_of(q)->lseqno, 1);
  msgq_update_rseqno(tctx, q, aop->op);
  return msgqerrNONE;
}

msgqerr msgq_slot_word_to_remote(msgq_tctx *tctx, msgque *q, msgq_op *op, msgqe *e, uint64_t from, uint64_t to) {
  const uint64_t rring = msgq_aload(q->msgq_rring);
  msgq_aop *aop = msgq_alloc_aop(tctx);
  if (!aop) return msgqerrNOMEM;
  aop->flags |= msgqaopKEEPOPEN | msgqaopASYNC;
  aop->op = op;
  aop->queue = q;
  aop->seqno = e->msgqe_seqno;
  aop->offset = e->msgqe_index;
  aop->hindex = op->hindex;
  ::throp &t = MSGQ_THROP(tctx, op);
  t.rdma_ops_pending++;
  msgq_list_append(&tctx->aoplist, &aop->link);
  msgqerr r = msgq_rdma_write(tctx, q, msgq_get_qlbid(tctx, op, q), addr_of(e) + from, sizeof(uint64_t),
                              msgq_remote_slot(rring, e->msgqe_index) + to, aop, op);
  if (r != msgqerrNONE) {
    // Never handed over: no completion comes for the record.
    t.rdma_ops_pending--;
    msgq_list_unlink(&aop->link);
    msgq_list_append(&tctx->aopfree, &aop->link);
  }
  return r;
}

msgqerr msgq_free_writer_entry(msgq_tctx *tctx, msgqe *e, msgque *q, msgq_op *op) {
  msgq_astore(e->msgqe_id, tctx->id);
  msgq_astore(e->msgqe_active, 0);
  msgq_acas(e->msgqe_lock, tctx->id, 0);
  if (msgq_aload(q->msgq_rring) == 0 || msgq_aload(q->msgq_rmsgq) == 0 || !op) return msgqerrNONE;
  constexpr uint64_t active = offsetof(msgqe, msgqe_active);
  return msgq_slot_word_to_remote(tctx, q, op, e, active, active);
}

// ---------------------------------------------------------------------------
// Waiter registration.

namespace {

// A registration whose publication by RDMA failed is undone completely:
// wait state failed, the registration word given back, local waiters woken.
void registration_failed(msgq_tctx *tctx, msgque *q, uint64_t &word) {
  tctx->tctx_wait = msgqwaitFAILED;
  msgq_leave_wait(tctx, q, word);
  msgq_wake_all_local_waiters(tctx, q);
}

// Takes the queue's registration word for this thread: the thread is then
// its registered waiter in the role (wait state writer or reader) with a
// new registration version, 0. Held by another thread: the thread waits
// locally (unless it holds the role already), msgqerrEXIST.
msgqerr claim_registration(msgq_tctx *tctx, msgque *q, uint64_t &word, uint32_t role, uint32_t *version) {
  const bool writer = role == msgqwaitWRITER;
  msgq_journal_step(tctx, q, msgqjWAIT, state_marking_wait);
  if (!msgq_acas(word, 0, tctx->id)) {
    if (tctx->tctx_wait != role) {
      msgq_journal_step(tctx, q, msgqjWAIT, state_local_wait);
      MSGQ_TRC(tctx, 1, q, writer ? "writer setting local wait\n" : "reader setting local wait\n");
      tctx->tctx_wait = msgqwaitLOCAL;
    }
    return msgqerrEXIST;
  }
  tctx->wakes_seen = msgq_aload(q->msgq_wakes);
  msgq_journal_step(tctx, q, msgqjWAIT, state_remote_wait);
  uint32_t v = next_version(tctx);
  *version = v;
  tctx->tctx_wait = role;
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAITER, q, writer ? "set writer pid version %u.%u\n" : "set reader pid version %u.%u\n",
            v, v);
  return msgqerrNONE;
}

}  // namespace

msgqerr msgq_set_writer_pid(msgq_tctx *tctx, msgque *q, msgq_op *op) {
  if (claim_registration(tctx, q, q->msgq_wpid_set, msgqwaitWRITER, &tctx->wpid_version) != msgqerrNONE)
    return msgqerrEXIST;
  msgq_trace_que(tctx, q);
  if (served_here(q)) {
    store_pidrec(&q->msgq_wpid, &tctx->rdma_window.pidrec);
    // Published before the next look at the queue (a waker that misses the
    // record has committed before that look).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return msgqerrNONE;
  }
  const uint64_t rmsgq = msgq_aload(q->msgq_rmsgq);
  if (rmsgq == 0) return msgqerrNONE;
  msgq_rdma_window &w = tctx->rdma_window;
  w.wsnap = msgq_aload(msgq_ring_of(q)->rseqno);
  // The record goes to the reader's queue, then the reader's freed count and
  // record come back: a slot freed meanwhile shows in the count.
  msgqerr r = msgq_rdma_write(tctx, q, &tctx->tctx_bid, addr_of(&w.pidrec), sizeof w.pidrec,
                              rmsgq + offsetof(msgque, msgq_wpid), nullptr, op);
  if (r == msgqerrNONE)
    r = msgq_rdma_read(tctx, q, &tctx->tctx_bid, addr_of(&w.wfreed), sizeof w.wfreed + sizeof w.wpidcopy,
                       rmsgq + offsetof(msgque, msgq_freed), nullptr, op);
  if (r != msgqerrNONE) {
    MSGQ_TRC(tctx, 2, q, "rdma failed setting writer pid\n");
    registration_failed(tctx, q, q->msgq_wpid_set);
  }
  return r;
}

namespace {

// Calls f(slot, instance queue, its writer's shadow address) for every
// instance queue of root that knows its writer's shadow, while f answers
// true.
template <class F>
void each_writer(msgq_tctx *tctx, msgque *root, F f) {
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    msgque *qi = msgq_inst_q(tctx, msgq_aload(root->msgq_instab[i]));
    if (!qi) continue;
    const uint64_t rmsgq = msgq_aload(qi->msgq_rmsgq);
    if (rmsgq != 0 && !f(i, qi, rmsgq)) return;
  }
}

// An instance queue whose writer cannot be reached any more is read here
// alone: its releases and registrations stop going to the writer.
void detach_writer(msgq_tctx *tctx, msgque *qi) {
  MSGQ_TRC(tctx, 1, qi, "writer of the instance queue unreachable\n");
  msgq_aref(qi->msgq_rring).store(0, std::memory_order_release);
  msgq_aref(qi->msgq_rmsgq).store(0, std::memory_order_release);
}

}  // namespace

msgqerr msgq_set_reader_pid(msgq_tctx *tctx, msgque *q, msgq_op *op) {
  if (claim_registration(tctx, q, q->msgq_rpid_set, msgqwaitREADER, &tctx->rpid_version) != msgqerrNONE)
    return msgqerrEXIST;
  msgq_rdma_window &w = tctx->rdma_window;
  msgqerr status = msgqerrNONE;
  each_writer(tctx, q, [&](uint32_t i, msgque *qi, uint64_t rmsgq) {
    msgq_trace_que(tctx, qi);
    auto &slot = w.rslot[i];
    slot.rsnap = msgq_aload(msgq_ring_of(qi)->rseqno);
    msgqerr r = msgq_rdma_write(tctx, qi, &tctx->tctx_bid, addr_of(&w.pidrec), sizeof w.pidrec,
                                rmsgq + offsetof(msgque, msgq_rpid), nullptr, op);
    if (r == msgqerrNONE)
      r = msgq_rdma_read(tctx, qi, &tctx->tctx_bid, addr_of(&slot.rwritten),
                         sizeof slot.rwritten + sizeof slot.rpidcopy, rmsgq + offsetof(msgque, msgq_written), nullptr,
                         op);
    if (r == msgqerrNOMEM) {
      status = r;
      return false;
    }
    // A writer that cannot be reached fails its own registration only; the
    // others still learn whom to wake.
    if (r != msgqerrNONE) detach_writer(tctx, qi);
    return true;
  });
  if (status != msgqerrNONE) {
    MSGQ_TRC(tctx, 2, q, "rdma fail clearing my pid\n");
    registration_failed(tctx, q, q->msgq_rpid_set);
    return status;
  }
  store_pidrec(&q->msgq_rpid, &w.pidrec);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return msgqerrNONE;
}

void msgq_clr_writer_pid(msgq_tctx *tctx, msgque *q) {
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAITER, q, "clr writer pid version %u.%u\n", msgq_aload32(q->msgq_wpid.over),
            msgq_aload32(q->msgq_wpid.cver));
  msgq_astore32(q->msgq_wpid.cver, MSGQ_PIDREC_CLEARED);
}

void msgq_clr_reader_pid(msgq_tctx *tctx, msgque *q) {
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAITER, q, "clr reader pid version %u.%u\n", msgq_aload32(q->msgq_rpid.over),
            msgq_aload32(q->msgq_rpid.cver));
  msgq_astore32(q->msgq_rpid.cver, MSGQ_PIDREC_CLEARED);
}

int msgq_writer_pids_commited(msgq_tctx *tctx, msgq_op *, msgque *q) {
  if (served_here(q)) return 1;
  msgq_rdma_window &w = tctx->rdma_window;
  const bool complete = msgq_aload32(w.wpidcopy.over) == tctx->wpid_version;
  if (msgq_aload(w.wfreed) > w.wsnap) {
    // A slot was freed since the registration: look at the ring again.
    w.wsnap = msgq_aload(msgq_ring_of(q)->rseqno);
    return 0;
  }
  return complete ? 1 : 0;
}

int msgq_reader_pids_commited(msgq_tctx *tctx, msgq_op *, msgque *q) {
  msgq_rdma_window &w = tctx->rdma_window;
  int in_place = 1;
  each_writer(tctx, q, [&](uint32_t i, msgque *qi, uint64_t) {
    auto &slot = w.rslot[i];
    if (msgq_aload32(slot.rpidcopy.over) != tctx->rpid_version) {
      in_place = 0;
    } else if (msgq_aload(slot.rwritten) > slot.rsnap) {
      // A message was committed since: look at the queue again.
      slot.rsnap = msgq_aload(msgq_ring_of(qi)->rseqno);
      in_place = 0;
    }
    return in_place != 0;
  });
  return in_place;
}

msgqerr msgq_clear_remote_writer_pid(msgq_tctx *tctx, msgque *q, msgq_op *op) {
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAITER, q, "pid version %u.%u\n", tctx->rdma_window.pidrec.over,
            tctx->rdma_window.pidrec.cver);
  if (served_here(q)) {
    zero_pidrec(&q->msgq_wpid);
    return msgqerrNONE;
  }
  const uint64_t rmsgq = msgq_aload(q->msgq_rmsgq);
  if (rmsgq == 0) return msgqerrNONE;
  msgqerr r = msgq_rdma_write(tctx, q, &tctx->tctx_bid, addr_of(&tctx->rdma_window.zerorec),
                              sizeof tctx->rdma_window.zerorec, rmsgq + offsetof(msgque, msgq_wpid), nullptr, op);
  if (r != msgqerrNONE) registration_failed(tctx, q, q->msgq_wpid_set);
  return r;
}

msgqerr msgq_clear_remote_reader_pid(msgq_tctx *tctx, msgque *q, msgq_op *op) {
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAITER, q, "clear reader pid version %u.%u\n", tctx->rdma_window.pidrec.over,
            tctx->rdma_window.pidrec.cver);
  msgqerr status = msgqerrNONE;
  each_writer(tctx, q, [&](uint32_t, msgque *qi, uint64_t rmsgq) {
    msgqerr r = msgq_rdma_write(tctx, qi, &tctx->tctx_bid, addr_of(&tctx->rdma_window.zerorec),
                                sizeof tctx->rdma_window.zerorec, rmsgq + offsetof(msgque, msgq_rpid), nullptr, op);
    if (r != msgqerrNONE) {
      tctx->tctx_wait = msgqwaitFAILED;
      detach_writer(tctx, qi);
      status = r;
    }
    return true;
  });
  zero_pidrec(&q->msgq_rpid);
  if (tctx->tctx_wait == msgqwaitFAILED) registration_failed(tctx, q, q->msgq_rpid_set);
  return status;
}

// ---------------------------------------------------------------------------
// Liveness read of a remote queue.

msgqerr msgq_rdma_ping(msgq_tctx *tctx, msgque *q, msgq_op *op) {
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_PING, q, "%s \n", "issuing");
  const uint64_t rring = msgq_aload(q->msgq_rring);
  if (rring == 0 || msgq_aload(q->msgq_rmsgq) == 0) return msgqerrNONE;
  // No cookie: the queue may be gone by the time the completion comes. The
  // transport checks the peer's registration when the read is posted, so a
  // peer that is gone fails the post itself.
  msgqerr r = msgq_rdma_read(tctx, q, &tctx->tctx_bid, addr_of(&tctx->rdma_window.ping_lseqno), sizeof(uint64_t),
                             rring + offsetof(msgq_ring, lseqno), nullptr, op);
  if (r != msgqerrNONE) MSGQ_TRCF(tctx, 3, MSGQ_FAC_PING, q, "failed \n");
  return r;
}

// ---------------------------------------------------------------------------
// Registrations of the thread's RDMA window and of the daemon segment.

namespace {

// Registers [addr, addr + len) on the thread's port into bid (a thread
// without a port has nothing to register: 0).
msgqerr register_range(msgq_tctx *tctx, void *addr, uint64_t len, msgq_bid *bid, const char *fail_text) {
  trelk_ctx *lctx = tctx->lctx;
  if (!trelk_ctx_ok(lctx) || !tctx->port) return msgqerrNONE;
  trelk_err err;
  trelk_err_clear(&err);
  lrqs rqs{0, 0};
  uint32_t st = lctx->trelk_reg(&err, &rqs, lctx, tctx->port, addr, len, bid, 0, 0);
  if (st == TRELK_DONE) return msgqerrNONE;
  MSGQ_TRC(tctx, 3, nullptr, "%s", fail_text);
  return trelk2msgqerr(st);
}

}  // namespace

void msgq_release_bid(msgq_tctx *tctx, msgq_bid *bid, const char *fail_text) {
  trelk_ctx *lctx = tctx->lctx;
  if (!trelk_ctx_ok(lctx)) return;
  trelk_err err;
  trelk_err_clear(&err);
  lrqs rqs{0, 0};
  if (lctx->trelk_dereg(&err, &rqs, lctx, tctx->port, bid, MSGQ_DEREG_FLAGS, 0) != TRELK_DONE)
    MSGQ_TRC(tctx, 2, nullptr, "%s", fail_text);
}

msgqerr msgq_map_tctx_local(msgq_tctx *tctx) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  if (tctx->tctx_mapped) {
    MSGQ_TRC(tctx, 1, nullptr, "tctx already mapped local\n");
    return msgqerrNONE;
  }
  // (A context without a port reaches no peer: nothing to register.)
  if (!trelk_ctx_ok(tctx->lctx) || !tctx->port) return msgqerrNONE;
  msgqerr r = register_range(tctx, &tctx->rdma_window, sizeof tctx->rdma_window, &tctx->tctx_bid,
                             "failed to map tctx local \n");
  if (r == msgqerrNONE) tctx->tctx_mapped = 1;
  return r;
}

msgqerr msgq_unmap_tctx_local(msgq_tctx *tctx) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  if (!tctx->tctx_mapped) {
    MSGQ_TRC(tctx, 1, nullptr, "not mapped local\n");
    return msgqerrNONE;
  }
  msgq_release_bid(tctx, &tctx->tctx_bid, "Failed to unmap local \n");
  tctx->tctx_mapped = 0;
  return msgqerrNONE;
}

msgqerr msgq_map_segment(msgq_tctx *tctx) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  msgq_pctx *p = tctx->pctx;
  if (tctx->seg_mapped) {
    MSGQ_TRC(tctx, 1, nullptr, "segment already mapped\n");
    return msgqerrNONE;
  }
  if (!p->seg) return msgqerrINVAL;
  if (!p->daemon && p->shpd_enabled) {
    // The daemon's registration of the segment serves every process.
    std::memcpy(&tctx->seg_bid, &p->seg->reg_msgq_seg_hdr, sizeof tctx->seg_bid);
    tctx->seg_mapped = 1;
    return msgqerrNONE;
  }
  if (!trelk_ctx_ok(tctx->lctx) || !tctx->port) return msgqerrFAIL;
  // The whole segment, header and block area, so that every queue record in
  // it lies inside the registration.
  msgqerr r = register_range(tctx, p->seg, uint64_t(MSGQ_SEG_HDR_SIZE) + p->seg_size, &tctx->seg_bid,
                             "failed to register seg \n");
  if (r != msgqerrNONE) return r;
  tctx->seg_mapped = 1;
  if (p->daemon && p->shpd_enabled)
    std::memcpy(&p->seg->reg_msgq_seg_hdr, &tctx->seg_bid, sizeof p->seg->reg_msgq_seg_hdr);
  return msgqerrNONE;
}

void msgq_unmap_segment(msgq_tctx *tctx) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  MSGQ_QASSERT(tctx, msgq_aload(tctx->tctx_shmref) == 0, "0 == tctx->tctx_shmref");
  msgq_pctx *p = tctx->pctx;
  if (!tctx->seg_mapped) {
    MSGQ_TRC(tctx, 1, nullptr, "segment not mapped\n");
    return;
  }
  if (!p->daemon && p->shpd_enabled) {
    std::memset(&tctx->seg_bid, 0, sizeof tctx->seg_bid);
    tctx->seg_mapped = 0;
    return;
  }
  msgq_release_bid(tctx, &tctx->seg_bid, "Failed to free trelk bid\n");
  tctx->seg_mapped = 0;
}
