// Close of private opens: a thread gives up one open of a handle (or all of
// its opens of it); the process's last open of a queue it serves closes the
// queue, the last open of a queue of another process tells that queue's
// serving thread (close request, kind 9, no reply) and deletes the writer's
// shadow. Closes of shared opens go to the daemon and are not available in
// this build.
#include "msgq_ctl_proto.h"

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
  return r;
}

msgqerr msgq_close_remote(msgq_tctx *tctx, msgq_op *op) {
  MSGQ_QASSERT(tctx, !tctx->daemon, "!tctx->daemon");
  msgque *q = op->que_addr;
  MSGQ_QASSERT(tctx, q, "msgq");
  MSGQ_QASSERT(tctx, 0 == op->open_ref, "0 == op->open_ref");
  MSGQ_TRC(tctx, 1, q, "\n");
  // A lost open (its status says why) has nobody to tell, nor has one whose
  // server the transport reports gone.
  if (op->status == msgqerrNONE) {
    msgq_key key = q->msgq_key;
    key.local = 1;
    uint32_t err = TRELK_EOK;
    msgqerr r =
        msgq_send_close_msg(tctx, op, op->name.owner_msgq_name, msgqmsgCLOSEREQ, msgq_qinst{tctx->ip, 0}, key, &err);
    if (r != msgqerrNONE && err != TRELK_EPEERDOWN) {
      MSGQ_TRC(tctx, 1, q, "could not send close\n");
      return r;
    }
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

msgqerr trelk_msgq_close(msgq_tctx *tctx, uint32_t handle, uint32_t flags, uint32_t timeout_ms) {
  MSGQ_TRC(tctx, 1, nullptr, "H[%u]\n", handle);
  MSGQ_QASSERT(tctx, 0 == tctx->daemon, "0 == tctx->daemon");
  msgq_pctx *p = tctx->pctx;
  msgq_pvt_lock(tctx);
  msgq_op *op = msgq_lookup_open(tctx, msgq_handle_swap(handle), "close");
  if (!op) {
    msgq_pvt_unlock(tctx);
    return msgqerrINVAL;
  }
  ::throp &tp = tctx->throp[op->hindex];
  if (tp.index != op->hindex || tp.generation != op->hgen || tp.open_ref == 0 || op->server_side) {
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    return msgqerrINVAL;
  }
  if (op->open_shared) {
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    MSGQ_TRC(tctx, 1, nullptr, "close of a shared open is not available\n");
    return msgqerrFAIL;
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
  if (tp.rdma_ops_pending) {
    // Writes still in flight at the deadline: the handle stays open.
    msgq_pvt_lock(tctx);
    rc = give_back(msgqerrTIMEDOUT);
  } else {
    rc = msgq_close_private(tctx, op);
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
