// Close and delete. A thread gives up one open of a handle (or all of its
// opens of it); the process's last open of a queue it serves closes the
// queue, the last open of a queue of another process tells that queue's
// serving thread (close request, kind 9, no reply) and deletes the writer's
// shadow. A delete removes a queue this process serves, with the instance
// queues of its openers, at once or (forced while it is open) at its last
// close.
//
// The roads through the daemon (closes and deletes of shared queues) go
// through msgq_close_shared and msgq_delete_shared (msgq_shared.cpp).
#include "msgq_ctl_proto.h"

namespace {

// Walks of an instance chain stop after this many queues (a chain holds at
// most the queues of one instance that are still draining).
constexpr uint32_t kChainBound = 64;

// Time a close at thread end waits for writes still in flight (the thread's
// end has already let them drain).
constexpr uint32_t kEndCloseMs = 1000;

// Thread end: an open that the close could not end the usual way (its
// server could not be told, other processes still hold the queue, writes
// still in flight) ends here all the same, so that no count stays behind
// without an owner. The queue's other opens keep a queue of this process
// open; the server of another process's queue finds the writer's shadow
// gone (its liveness read fails) and ends its side of the open itself.
void end_open_at_thread_end(msgq_tctx *tctx, msgq_op *op) {
  msgque *q = op->que_addr;
  MSGQ_TRC(tctx, 1, q, "open O[%p] ended at thread end\n", static_cast<void *>(op));
  if (!q) return;
  msgq_pvt_lock(tctx);
  if (q->msgque_opens) q->msgque_opens--;
  if (op->local) {
    if (q->msgque_opens == 0) msgq_close_root(tctx, q);
  } else if (q->msgque_opens == 0) {
    msgq_state_change(tctx, q, msgqstCLOSED);
    op->que_addr = nullptr;
    msgq_private_delete_q(tctx, q);
  }
  msgq_pvt_unlock(tctx);
}

// The queues of an instance chain, from its head (at most kChainBound).
template <class F>
void for_chain(msgq_tctx *tctx, msgque *head, F f) {
  msgque *q = head;
  for (uint32_t n = 0; q && n < kChainBound; n++) {
    msgque *next = msgq_inst_q(tctx, msgq_aload(q->msgq_chain));
    f(q);
    q = next;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Close.

msgqerr msgq_send_close_msg(msgq_tctx *tctx, msgq_op *op, const uint8_t *addr, uint32_t kind, msgq_qinst instance,
                            msgq_key key, uint32_t *err) {
  if (err) *err = TRELK_EOK;
  msgq_workentry *we = msgq_new_ctlmsg(tctx, kind, addr);
  if (!we) return msgqerrNOMEM;
  MSGQ_TRC(tctx, 1, nullptr, "%s %s %s LH[%u] RH[%u] \n", kind == msgqmsgCLOSESHRREQ ? "shared" : "remote",
           op->local ? "local" : "", msgq_key2str(key), unsigned(op->hindex), unsigned(op->rindex));
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->key = key;
  m->qinstance = instance;
  std::memcpy(m->addr_msgq_ctlmsg, tctx->port_addr, MSGQ_ADDR_BYTES);
  m->handle_msgq_ctlmsg = msgq_op_lookup_handle(op);
  m->rhandle_msgq_ctlmsg = msgq_lookup_handle(op->rindex, op->rgen);
  m->server_msgq_ctlmsg = op->local;
  m->qoff_msgq_ctlmsg = op->oldinst;
  msgqerr r = msgq_post_work(tctx, we);
  if (r != msgqerrNONE && err) *err = we->err_msgq_workentry;
  // The first message on a new connection waits for the server's verdict:
  // it goes out now, not with a later call the closing thread may never
  // make.
  if (r == msgqerrNONE && we->status_msgq_workentry == msgqweQUEUED && trelk_ctx_ok(tctx->lctx))
    msgq_push_out(tctx, we);
  return r;
}

msgqerr msgq_close_remote(msgq_tctx *tctx, msgq_op *op) {
  MSGQ_QASSERT(tctx, !tctx->daemon, "!tctx->daemon");
  msgque *q = op->que_addr;
  MSGQ_QASSERT(tctx, q, "msgq");
  MSGQ_QASSERT(tctx, 0 == op->open_ref, "0 == op->open_ref");
  MSGQ_TRC(tctx, 1, q, "\n");
  // The server is told also of a lost open: a write that failed says that
  // the queue's registration went (a delete marked it), not that its server
  // did, and the server counts the open until it is told. A lost open whose
  // close cannot be sent, or one whose server the transport reports gone,
  // has nobody to tell.
  msgq_key key = q->msgq_key;
  key.local = 1;
  uint32_t err = TRELK_EOK;
  msgqerr r =
      msgq_send_close_msg(tctx, op, op->name.owner_msgq_name, msgqmsgCLOSEREQ, msgq_qinst{tctx->ip, 0}, key, &err);
  if (r != msgqerrNONE && op->status == msgqerrNONE && err != TRELK_EPEERDOWN) {
    MSGQ_TRC(tctx, 1, q, "could not send close\n");
    return r;
  }
  // The shadow goes with the last open: nothing of the open stays behind.
  msgq_pvt_lock(tctx);
  if (q->msgque_opens) q->msgque_opens--;
  if (q->msgque_opens == 0) {
    msgq_state_change(tctx, q, msgqstCLOSED);
    op->que_addr = nullptr;
    msgq_private_delete_q(tctx, q);
  }
  msgq_pvt_unlock(tctx);
  return msgqerrNONE;
}

msgqerr msgq_close_private(msgq_tctx *tctx, msgq_op *op) {
  MSGQ_QASSERT(tctx, 0 == op->open_ref, "0 == op->open_ref");
  MSGQ_QASSERT(tctx, !op->open_shared, "!op->open_shared");
  MSGQ_QASSERT(tctx, !tctx->daemon, "!tctx->daemon");
  if (!op->local) return msgq_close_remote(tctx, op);
  msgque *q = op->que_addr;
  MSGQ_TRC(tctx, 1, q, "\n");
  MSGQ_QASSERT(tctx, q->msgq_server, "msgq->msgq_server");
  msgq_pvt_lock(tctx);
  if (q->msgque_opens > 1) {
    if (q->msgque_opens - 1 <= q->msgq_ropens) {
      // Other processes still have it open.
      MSGQ_TRC(tctx, 1, q, "still open by %u other processes\n", q->msgq_ropens);
      msgq_pvt_unlock(tctx);
      return msgqerrBUSY;
    }
    // Another open record of this process (another access) keeps it open.
    q->msgque_opens--;
    msgq_pvt_unlock(tctx);
    return msgqerrNONE;
  }
  q->msgque_opens = 0;
  msgq_close_root(tctx, q);
  msgq_pvt_unlock(tctx);
  return msgqerrNONE;
}

msgqerr msgq_close_handle(msgq_tctx *tctx, uint32_t handle, uint32_t flags, uint32_t timeout_ms, uint32_t how) {
  MSGQ_TRC(tctx, 1, nullptr, "H[%u]\n", handle);
  MSGQ_QASSERT(tctx, 0 == tctx->daemon, "0 == tctx->daemon");
  const bool at_end = how == msgqcloseTHREAD_END;
  msgq_pctx *p = tctx->pctx;
  msgq_pvt_lock(tctx);
  msgq_op *op = msgq_lookup_open(tctx, msgq_handle_swap(handle), "close");
  if (!op) {
    msgq_pvt_unlock(tctx);
    return msgqerrINVAL;
  }
  ::throp &tp = tctx->throp[op->hindex];
  if (tp.index != op->hindex || tp.generation != op->hgen || tp.open_ref == 0 || op->server_side) {
    MSGQ_TRC(tctx, 1, nullptr, "H[%u] not open in this thread\n", handle);
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    return msgqerrINVAL;
  }
  // Writes in flight finish first, within the call's time-out (or the
  // default bound).
  op->deadline = msgq_expiration(timeout_ms ? timeout_ms : MSGQ_EXCHANGE_DEFAULT_MS);
  msgq_pvt_unlock(tctx);
  MSGQ_TRC(tctx, 1, op->que_addr, "ops pending on handle H[%x] - %lu \n", handle,
           static_cast<unsigned long>(tp.rdma_ops_pending));
  while (tp.rdma_ops_pending) {
    msgqerr w = msgq_rwait(tctx, 10);
    tctx->now_us = timecb();
    if (w == msgqerrTIMEDOUT && tctx->now_us > tctx->next_tmo) {
      tctx->next_tmo = tctx->now_us + 100000u;
      msgq_do_timeout(tctx, nullptr, op);
    }
    if (msgq_deadline_passed(op->deadline)) {
      MSGQ_TRC(tctx, 4, op->que_addr, "timedout waitinq for %u ops\n", unsigned(tp.rdma_ops_pending));
      break;
    }
  }

  msgq_pvt_lock(tctx);
  uint32_t st = msgq_aload32(op->state);
  while (st == msgqopCLOSING && !msgq_deadline_passed(op->deadline)) {
    // Another thread of the process closes it.
    msgq_pvt_unlock(tctx);
    msgq_rwait(tctx, 10);
    msgq_pvt_lock(tctx);
    st = msgq_aload32(op->state);
  }
  if (st != msgqopOPEN && st != msgqopLOST) {
    MSGQ_TRC(tctx, 1, op->que_addr, "H[%u] cannot close in open state %u\n", handle, st);
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    return msgqerrFAIL;
  }
  const uint64_t n = (flags & msgq_close_flag_ALL) ? tp.open_ref : 1;
  msgq_asub(op->open_ref, n);
  tp.open_ref -= n;
  if (msgq_aload(op->open_ref) != 0) {
    // Other threads of the process still hold it.
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    if (tp.open_ref == 0) tp.generation = 0;
    return msgqerrNONE;
  }
  MSGQ_QASSERT(tctx, tp.open_ref == 0, "throp->open_ref == 0");
  auto give_back = [&](msgqerr rc) {
    msgq_aadd(op->open_ref, n);
    tp.open_ref += n;
    msgq_astore32(op->state, st);
    return rc;
  };
  msgq_astore32(op->state, msgqopCLOSING);
  p->pctx_on_wire++;
  msgq_pvt_unlock(tctx);
  msgqerr rc;
  if (tp.rdma_ops_pending && !at_end) {
    // Writes still in flight at the deadline: the handle stays open.
    msgq_pvt_lock(tctx);
    rc = give_back(msgqerrTIMEDOUT);
  } else {
    // The shared road (through the daemon) and the private one.
    rc = op->open_shared ? msgq_close_shared(tctx, op) : msgq_close_private(tctx, op);
    if (rc != msgqerrNONE && at_end && !op->open_shared) {
      end_open_at_thread_end(tctx, op);
      rc = msgqerrNONE;
    }
    msgq_pvt_lock(tctx);
    if (rc != msgqerrNONE)
      give_back(rc);
    else
      msgq_free_op(tctx, op);
  }
  MSGQ_QASSERT(tctx, p->pctx_on_wire, "tctx->pctx->pctx_on_wire");
  p->pctx_on_wire--;
  msgq_putref_op(tctx, op);
  msgq_pvt_unlock(tctx);
  if (tp.open_ref == 0) tp.generation = 0;
  return rc;
}

msgqerr trelk_msgq_close(msgq_tctx *tctx, uint32_t handle, uint32_t flags, uint32_t timeout_ms) {
  return msgq_close_handle(tctx, handle, flags, timeout_ms, msgqcloseCALL);
}

void msgq_close_thread_opens(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  const uint32_t hcount = msgq_aref(p->hcount).load(std::memory_order_acquire);  // others may grow it
  for (uint32_t i = 1; i < hcount; i++) {
    ::throp &tp = tctx->throp[i];
    if (tp.open_ref == 0 || tp.generation != p->htab[i].generation) continue;
    const uint32_t handle = (i << 16) | tp.generation;
    msgqerr r = msgqerrNONE;
    for (uint32_t n = 0; tp.open_ref > 0 && n < MSGQ_CLOSE_RETRIES; n++)
      r = msgq_close_handle(tctx, handle, msgq_close_flag_ALL, kEndCloseMs, msgqcloseTHREAD_END);
    if (tp.open_ref > 0) {
      MSGQ_TRC(tctx, 1, nullptr, "H[%x] close failed %s, %llu opens dropped\n", handle, msgq_error_string(r),
               static_cast<unsigned long long>(tp.open_ref));
      tp.open_ref = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Delete.

void msgq_mark_for_delete(msgq_tctx *tctx, msgque *q, uint32_t) {
  msgq_state_change(tctx, q, msgqstDELETE_PENDING);
  // Remote writers lose the record (a record registered by another thread
  // of the process keeps its registration until it is deleted).
  if (q->msgq_mapped && (q->msgq_shmem || msgq_registered_here(tctx, q))) msgq_unmap_q(tctx, q);
}

void msgq_mark_chain(msgq_tctx *tctx, msgque *head, uint32_t) {
  msgque *root = msgq_inst_q(tctx, head->msgq_root);
  MSGQ_QASSERT(tctx, root, "qr");
  MSGQ_TRC(tctx, 1, head, "qi %p qr %p \n", static_cast<void *>(head), static_cast<void *>(root));
  for_chain(tctx, head, [&](msgque *q) {
    MSGQ_TRC(tctx, 1, q, "marking Q[%p] \n", static_cast<void *>(q));
    msgq_mark_for_delete(tctx, q, 0);
  });
}

msgque *msgq_chain_holding_messages(msgq_tctx *tctx, msgque *root) {
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    msgque *found = nullptr;
    for_chain(tctx, msgq_inst_q(tctx, msgq_aload(root->msgq_instab[i])), [&](msgque *q) {
      if (!found && msgq_active_entries(tctx, q) != 0) found = q;
    });
    if (found) return found;
  }
  return nullptr;
}

msgque *msgq_delete_chain(msgq_tctx *tctx, msgque *head, uint32_t force, uint32_t slot) {
  msgque *root = msgq_inst_q(tctx, head->msgq_root);
  MSGQ_QASSERT(tctx, root, "qr");
  MSGQ_QASSERT(tctx, 0 == root->msgque_opens, "0 == qr->msgque_opens");
  MSGQ_TRC(tctx, 1, head, "qi %p qr %p \n", static_cast<void *>(head), static_cast<void *>(root));
  msgque *q = head;
  for (uint32_t n = 0; q && n < kChainBound; n++) {
    if (!force && msgq_active_entries(tctx, q) != 0) return q;
    MSGQ_TRC(tctx, 1, q, "deleting chain Q %p \n", static_cast<void *>(q));
    if (msgq_op *op = msgq_lookup_open_qaddr(tctx, q, "delete chain")) {
      msgq_free_op(tctx, op);
      msgq_putref_op(tctx, op);
    }
    msgque *next = msgq_inst_q(tctx, msgq_aload(q->msgq_chain));
    // The root's slot takes the successor before the queue goes.
    msgq_astore(root->msgq_instab[slot], msgq_q2off(tctx, next));
    msgq_state_change(tctx, q, msgqstCLOSED);
    msgq_delete_instance_q(tctx, q);
    q = next;
  }
  return q;
}

bool msgq_mark_or_delete_chains(msgq_tctx *tctx, msgque *q) {
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    msgque *head = msgq_inst_q(tctx, msgq_aload(q->msgq_instab[i]));
    if (!head) continue;
    if (q->msgque_opens != 0)
      msgq_mark_chain(tctx, head, i);
    else
      msgq_delete_chain(tctx, head, 1, i);
  }
  if (q->msgque_opens == 0) return false;
  // The last close deletes it (msgq_close_root); its readers and writers
  // find it going at once.
  msgq_mark_for_delete(tctx, q, 0);
  msgq_wake_all_local_waiters(tctx, q);
  return true;
}

msgqerr trelk_msgq_delete(msgq_tctx *tctx, uint32_t keyarg, uint32_t timeout_ms, uint32_t flags) {
  const uint32_t force = (flags & msgq_delete_flag_FORCE) ? 1 : 0;
  msgq_pctx *p = tctx->pctx;
  // A queue this process serves has a private key (no segment key).
  const msgq_key key{0, 1, keyarg, tctx->ip, 0};
  MSGQ_TRC(tctx, 1, nullptr, "K[%x]\n", keyarg);
  if (tctx->daemon) {
    // The daemon deletes shared queues on requests; it has no client thread.
    MSGQ_TRC(tctx, 1, nullptr, "delete on the daemon's thread refused\n");
    return msgqerrINVAL;
  }
  msgq_pvt_lock(tctx);
  if (force) MSGQ_TRC(tctx, 1, nullptr, "force delete\n");
  msgque *q = msgq_lookup_msgq(tctx, 1, msgq_qinst{0, 0}, key);
  if (!q) {
    msgqerr r;
    if (p->daemon_port == 0) {
      // No daemon to ask: the key names no queue of this process.
      MSGQ_TRC(tctx, 1, nullptr, "delete: key %s not found\n", msgq_key2str(key));
      r = msgqerrNOENT;
    } else {
      r = msgq_delete_shared(tctx, timeout_ms, flags, msgq_key{0, 1, keyarg, tctx->ip, p->shm_key});
    }
    msgq_pvt_unlock(tctx);
    return r;
  }
  if (q->msgque_opens != 0 && !force) {
    MSGQ_TRC(tctx, 1, q, "delete opens %u  \n", q->msgque_opens);
    msgq_pvt_unlock(tctx);
    return msgqerrBUSY;
  }
  MSGQ_QASSERT(tctx, q->msgq_server, "msgq->msgq_server");
  // Without force the instance queues of openers that closed must have been
  // read: every chain is looked at before any is changed, so a delete that
  // answers busy has changed nothing.
  if (!force) {
    if (msgque *busy = msgq_chain_holding_messages(tctx, q)) {
      MSGQ_TRC(tctx, 1, busy, "delete busy\n");
      msgq_pvt_unlock(tctx);
      return msgqerrBUSY;
    }
  }
  if (!msgq_mark_or_delete_chains(tctx, q)) msgq_private_delete_q(tctx, q);
  msgq_pvt_unlock(tctx);
  return msgqerrNONE;
}
