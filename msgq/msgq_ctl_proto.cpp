// The control-message protocol: the receive callback the transport's
// dispatch calls for each pending message, the dispatcher and its table of
// kinds, the delayed-work list, the wake notification (kind 1), the
// close-pending notice (kind 13), the instance-queue close, the sending of
// messages and replies, the credentials of the peers that connect, and the
// serving side's watch over its remote openers.
//
// Handlers run on the thread that owns the receiving port, inside its
// transport passes, never while it holds the process lock; each takes the
// lock itself around its lookups.
#include "msgq_ctl_proto.h"
#include "msgq_daemon.h"

#include <unistd.h>

#include <cstring>

namespace {

msgque *handle_noop(msgq_tctx *tctx, msgq_workentry *we) {
  MSGQ_TRC(tctx, 1, nullptr, "NO OP\n");
  msgq_free_workentry(tctx, we);
  return nullptr;
}

constexpr uint32_t kFull = MSGQ_CTLMSG_BYTES;

// Walks of an instance chain stop after this many queues (a chain holds at
// most the queues of one instance that are still draining).
constexpr uint32_t kChainBound = 64;

// A writer's shadow of the queue a notification names. Shadows keep the key
// of the name they were opened by: the local word is not compared, the
// incarnation only for a name-form (shared) key.
bool shadow_matches(const msgque *q, const msgq_key &k) {
  return q->msgq_server == 0 && q->msgq_key.key == k.key && q->msgq_key.ip == k.ip && q->msgq_key.shm == k.shm &&
         (q->msgq_key.local != 0 || q->msgq_key.incarnation == k.incarnation);
}

msgque *find_shadow(msgq_tctx *tctx, const msgq_key &k) {
  msgq_list *head = &tctx->pctx->qlist;
  for (msgq_list *e = head->next; e != head; e = e->next) {
    auto *q = MSGQ_CONTAINER(e, msgque, msgq_link);
    if (shadow_matches(q, k)) return q;
  }
  // A client queue of the daemon's segment this process writes through.
  if (msgq_qtab *tab = tctx->pctx->qtab)
    for (const msgq_qtab_entry &en : tab->entry)
      if (en.que && shadow_matches(en.que, k)) return en.que;
  return nullptr;
}

bool root_matches(const msgque *q, const msgq_key &k) {
  return q->msgq_server == 1 && q->msgq_root == 0 && q->msgq_key.local == 1 && q->msgq_key.key == k.key &&
         q->msgq_key.ip == k.ip && q->msgq_key.shm == k.shm;
}

uint64_t addr_inc(const uint8_t *addr) {
  trelk_pid p;
  std::memcpy(&p, addr, sizeof p);
  return p.inc_trelk_pid;
}

}  // namespace

// ---------------------------------------------------------------------------
// The table of kinds.

const msgq_ctl_kind msgq_ctl_kinds[MSGQ_CTL_KINDS] = {
    {"msgqmsgNOOP", kFull, handle_noop},
    {"msgqmsgNOTIFY", MSGQ_NOTIFY_BYTES, msgq_notify_msg},
    {"msgqmsgOPENREQ", kFull, msgq_open_request},
    {"msgqmsgOPENRSP", kFull, msgq_open_response},
    {"msgqmsgOPENREL", kFull, msgq_open_release},
    {"msgqmsgOPENSHRREQ", kFull, msgq_open_shared_request},
    {"msgqmsgOPENSHRRSP", kFull, msgq_open_shared_response},
    {"msgqmsgCREATESHRREQ", kFull, msgq_create_shared_request},
    {"msgqmsgCREATESHRRSP", kFull, msgq_create_shared_response},
    {"msgqmsgCLOSEREQ", kFull, msgq_close_request},
    {"msgqmsgCLOSERSP", kFull, msgq_close_response},
    {"msgqmsgCLOSESHRREQ", kFull, msgq_close_shared_request},
    {"msgqmsgCLOSESHRRSP", kFull, msgq_close_shared_response},
    {"msgqmsgCLOSEPENDING", kFull, msgq_close_pending_msg},
    {"msgqmsgDELETESHRREQ", kFull, msgq_delete_shared_request},
    {"msgqmsgDELETESHRRSP", kFull, msgq_delete_shared_response},
    {"msgqmsgENUMREQ", kFull, msgq_enum_request},
    {"msgqmsgENUMRSP", kFull, msgq_enum_response},
    {"msgqmsgGETIDREQ", kFull, msgq_getid_request},
    {"msgqmsgGETIDRSP", kFull, msgq_getid_response},
    {"msgqmsgFREEIDREQ", kFull, msgq_freeid_request},
};

// ---------------------------------------------------------------------------
// Receive callback and dispatcher.

uint32_t msgq_incoming_msg(trelk_ctx *ctx, void *msg, void *cookie) {
  auto *tctx = static_cast<msgq_tctx *>(cookie);
  if (!tctx) return 0;
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  msgq_workentry *we = msgq_alloc_workentry(tctx);
  if (!we) {
    // The message cannot be taken; the transport drops what was not received.
    MSGQ_TRC(tctx, 1, nullptr, "no work entry: message dropped\n");
    return 0;
  }
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_CTLMSG, nullptr, "\n");
  trelk_err err;
  trelk_err_clear(&err);
  lrqs rqs{0, 0};
  alignas(8) uint8_t from[MSGQ_ADDR_BYTES] = {};
  trelk_vec v{reinterpret_cast<uint64_t>(we->ctl_msgq_workentry), MSGQ_CTLMSG_BYTES, nullptr};
  uint32_t len = 0;
  uint32_t st = trelk_ctx_ok(ctx) ? ctx->trelk_recv(&err, &rqs, ctx, msg, from, &v, 1, &len) : TRELK_ERROR;
  switch (st) {
    case TRELK_DONE: {
      MSGQ_TRCF(tctx, 1, MSGQ_FAC_CTLMSG, nullptr, "rcv wake rsp len %u\n", len);
      if (len > MSGQ_CTLMSG_BYTES) len = MSGQ_CTLMSG_BYTES;
      // Nothing of an earlier message stays behind a short one.
      std::memset(we->ctl_msgq_workentry + len, 0, MSGQ_CTLMSG_BYTES - len);
      msgq_we_msg(we)->stamp_msgq_ctlmsg = 0;
      we->type_msgq_workentry = msgqweRCVD;
      we->len_msgq_workentry = len;
      std::memcpy(we->peer_msgq_workentry, from, sizeof from);
      msgq_list_init(&we->link_msgq_workentry);
      if (msgq_issue_work(tctx, we)) msgq_issue_delayed_work(tctx, nullptr);
      return 1;
    }
    case TRELK_RETRY: MSGQ_TRCF(tctx, 1, MSGQ_FAC_CTLMSG, nullptr, "retry \n"); break;
    case TRELK_ERROR: MSGQ_TRC(tctx, 3, nullptr, "rcv wake rsp failed %d\n", int(st)); break;
    default: MSGQ_TRC(tctx, 1, nullptr, "invalid rcv wake status %u\n", st); break;
  }
  msgq_free_workentry(tctx, we);
  return 0;
}

msgque *msgq_issue_work(msgq_tctx *tctx, msgq_workentry *we) {
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  const uint32_t kind = msgq_we_msg(we)->kind_msgq_ctlmsg;
  if (kind >= MSGQ_CTL_KINDS) {
    MSGQ_TRC(tctx, 1, nullptr, "invalid msg\n");
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  const msgq_ctl_kind &k = msgq_ctl_kinds[kind];
  if (we->len_msgq_workentry < k.min_len) {
    MSGQ_TRC(tctx, 1, nullptr, "truncated %s of %u bytes dropped\n", k.name, we->len_msgq_workentry);
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  msgque *q = k.handler(tctx, we);
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  return kind == msgqmsgOPENSHRREQ ? q : nullptr;
}

// ---------------------------------------------------------------------------
// Delayed work.

int msgq_queue_delayed_work(msgq_tctx *tctx, msgque *q, msgq_workentry *we) {
  MSGQ_TRC(tctx, 1, q, "\n");
  we->type_msgq_workentry = msgqwePARKED;
  msgq_list_append(&tctx->delayed, &we->link_msgq_workentry);
  return 0;
}

int msgq_issue_delayed_work_with(msgq_tctx *tctx, msgq_ctl_handler issue) {
  tctx->delayed_gen++;
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  // Each parked entry is tried once per pass, in the order it was parked;
  // one parked again during the pass carries the pass's stamp and ends it.
  while (msgq_list *l = msgq_list_first(&tctx->delayed)) {
    msgq_workentry *we = MSGQ_CONTAINER(l, msgq_workentry, link_msgq_workentry);
    msgq_ctlmsg *m = msgq_we_msg(we);
    if (m->stamp_msgq_ctlmsg == tctx->delayed_gen) break;
    msgq_list_unlink(l);
    m->stamp_msgq_ctlmsg = tctx->delayed_gen;
    issue(tctx, we);
  }
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  return 0;
}

int msgq_issue_delayed_work(msgq_tctx *tctx, msgque *) { return msgq_issue_delayed_work_with(tctx, msgq_issue_work); }

// ---------------------------------------------------------------------------
// Refusals of what this thread does not serve.

msgque *msgq_refuse_request(msgq_tctx *tctx, msgq_workentry *we, uint32_t reply_kind, const char *what) {
  MSGQ_TRC(tctx, 1, nullptr, "%s is not served here: refused\n", what);
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->status_msgq_ctlmsg = msgqerrFAIL;
  if (reply_kind == msgqmsgGETIDRSP) m->id_msgq_ctlmsg = MSGQ_NO_TID;
  msgq_send_reply(tctx, we, reply_kind);
  return nullptr;
}

msgque *msgq_drop_unserved(msgq_tctx *tctx, msgq_workentry *we, const char *what) {
  MSGQ_TRC(tctx, 1, nullptr, "%s is not served here: dropped\n", what);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Wake notification (kind 1), on the thread that waits.

msgque *msgq_notify_msg(msgq_tctx *tctx, msgq_workentry *we) {
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  const msgq_ctlmsg *m = msgq_we_msg(we);
  const bool writer = m->wakew_msgq_ctlmsg != 0;
  const bool reader = !writer && m->waker_msgq_ctlmsg != 0;
  if (!writer && !reader) {
    MSGQ_TRC(tctx, 1, nullptr, "not a notify msg\n");
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  msgq_key key = m->key;
  msgq_pvt_lock(tctx);
  msgque *waited = nullptr;
  if (tctx->wait_handle) {
    if (msgq_op *op = msgq_lookup_open(tctx, tctx->wait_handle, "notify")) {
      waited = op->que_addr;
      msgq_putref_op(tctx, op);
    }
  }
  msgque *q = nullptr;
  bool found_waited = false;
  if (writer) {
    key.local = 0;
    if (waited && shadow_matches(waited, key)) {
      q = waited;
      found_waited = true;
    } else {
      q = find_shadow(tctx, key);
    }
  } else {
    key.local = 1;
    if (waited && root_matches(waited, key)) {
      q = waited;
      found_waited = true;
    } else {
      q = msgq_search_q(tctx, 1, msgq_qinst{0, 0}, key);
    }
  }
  if (!q) {
    msgq_pvt_unlock(tctx);
    MSGQ_TRC(tctx, 1, nullptr, writer ? "notify c q not found\n" : "notify s q not found\n");
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAITER, q, writer ? "writer clring pid flag\n" : "reader clring pid flag\n");
  if (m->pidver_msgq_ctlmsg != (writer ? tctx->wpid_version : tctx->rpid_version)) {
    // Meant for an earlier registration of this thread.
    msgq_pvt_unlock(tctx);
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  msgq_leave_wait(tctx, q, writer ? q->msgq_wpid_set : q->msgq_rpid_set);
  if (found_waited) {
    tctx->wake_seqno = m->seqno_msgq_ctlmsg;
    tctx->wake_qinst = m->qinstance;
  }
  tctx->tctx_wait = msgqwaitNOTIFIED;
  msgq_pvt_unlock(tctx);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Instance queues.

msgque *msgq_find_instance_of(msgq_tctx *tctx, msgque *root, uint64_t off) {
  if (!root || off == 0) return nullptr;
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    uint64_t o = msgq_aload(root->msgq_instab[i]);
    for (uint32_t n = 0; o != 0 && n < kChainBound; n++) {
      msgque *qi = msgq_inst_q(tctx, o);
      if (o == off) return qi;
      o = msgq_aload(qi->msgq_chain);
    }
  }
  return nullptr;
}

msgqerr msgq_close_instance_q(msgq_tctx *tctx, msgque *qi) {
  uint32_t active = msgq_active_entries(tctx, qi);
  MSGQ_TRC_ON(tctx, qi, "\n");
  if (qi->msgque_opens != 0) qi->msgque_opens--;
  if (qi->msgque_opens != 0) MSGQ_TRC(tctx, 1, qi, "instance queue still counts %u opens\n", qi->msgque_opens);
  if (active) {
    MSGQ_TRC(tctx, 1, qi, "close instance busy %d \n", int(active));
    msgq_state_change(tctx, qi, msgqstCLOSE_PENDING);
    msgq_update_rseqno_on_close_pending(tctx, qi);
    return msgqerrBUSY;
  }
  MSGQ_TRC(tctx, 1, qi, "close opens %d \n", 0);
  msgq_state_change(tctx, qi, msgqstCLOSE_PENDING);
  qi->msgque_opens = 0;
  msgq_close_pending_q(tctx, qi);
  return msgqerrNONE;
}

void msgq_close_root(msgq_tctx *tctx, msgque *root) {
  MSGQ_TRC(tctx, 1, root, "\n");
  if (msgq_aload32(root->msgq_state) == msgqstDELETE_PENDING) {
    if (root->msgq_shmem)
      msgq_shm_delete_q(tctx, root);
    else
      msgq_private_delete_q(tctx, root);
    return;
  }
  msgq_state_change(tctx, root, msgqstCLOSED);
}

void msgq_close_server_open(msgq_tctx *tctx, msgque *root, msgq_op *op, const char *why) {
  msgque *qi = op->que_addr;
  if (!qi || !root || msgq_find_instance_of(tctx, root, msgq_q2off(tctx, qi)) != qi) {
    MSGQ_TRC(tctx, 1, root, "not found in root Q[%p]\n", static_cast<void *>(root));
    msgq_free_op(tctx, op);
    return;
  }
  MSGQ_TRC(tctx, 1, qi, "closing the open of %s (%s)\n", msgq_instance2str(qi->msgq_instance), why);
  const bool was_open = msgq_aload32(qi->msgq_state) != msgqstCLOSE_PENDING;
  op->que_addr = nullptr;
  msgq_close_instance_q(tctx, qi);
  if (was_open) {
    if (root->msgque_opens) root->msgque_opens--;
    if (root->msgq_ropens) root->msgq_ropens--;
  }
  if (root->msgq_ropens == 0) {
    msgq_wake_waiter(tctx, root, &root->msgq_rpid, 0, op, 1, 0);
    msgq_wake_all_local_waiters(tctx, root);
  }
  if (root->msgque_opens != 0)
    MSGQ_TRC(tctx, 2, root, "busy %u\n", root->msgque_opens);
  else
    msgq_close_root(tctx, root);
  msgq_free_op(tctx, op);
}

namespace {

// The root of a server-side open, when this thread serves it.
msgque *served_root(msgq_tctx *tctx, msgq_op *op) {
  if (!op->server_side || !op->que_addr) return nullptr;
  msgque *root = msgq_inst_q(tctx, op->que_addr->msgq_root);
  if (!root || !msgq_addr_eq(root->msgq_addr, tctx->port_addr)) return nullptr;
  return root;
}

}  // namespace

void msgq_close_served_opens(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  msgq_pvt_lock(tctx);
  for (bool again = true; again;) {
    again = false;
    for (msgq_list *e = p->oplist.next; e != &p->oplist; e = e->next) {
      msgq_op *op = MSGQ_CONTAINER(e, msgq_op, link);
      msgque *root = served_root(tctx, op);
      if (!root) continue;
      msgq_close_server_open(tctx, root, op, "serving thread ends");
      again = true;  // the list changed: start over
      break;
    }
  }
  msgq_pvt_unlock(tctx);
  msgq_reap_retired(tctx, nullptr);
}

void msgq_retire_instance_q(msgq_tctx *tctx, msgque *qi) {
  msgq_pctx *p = tctx->pctx;
  // Remote writers lose the record at once (when this thread registered
  // it; else with its registering thread's next pass).
  if (qi->msgq_mapped && msgq_registered_here(tctx, qi)) msgq_unmap_q(tctx, qi);
  msgque *root = msgq_inst_q(tctx, qi->msgq_root);
  // Taken out of the root before (the caller's store of the slot or chain
  // word); a reader that counts itself in after this fence no longer finds
  // it, one counted before keeps the record alive.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!root || msgq_aref(root->msgq_scanners).load(std::memory_order_seq_cst) == 0) {
    msgq_free_record(tctx, qi);
    return;
  }
  MSGQ_TRC(tctx, 1, qi, "instance Q[%p] freed once its root is not scanned\n", static_cast<void *>(qi));
  msgq_pvt_lock(tctx);
  msgq_list_append(&p->retired, &qi->msgq_link);
  msgq_aref(p->nretired).fetch_add(1, std::memory_order_acq_rel);
  msgq_pvt_unlock(tctx);
}

void msgq_reap_retired(msgq_tctx *tctx, const msgque *root_going) {
  msgq_pctx *p = tctx->pctx;
  if (msgq_aload32(p->nretired) == 0) return;
  msgq_pvt_lock(tctx);
  for (msgq_list *e = p->retired.next; e != &p->retired;) {
    msgq_list *next = e->next;
    msgque *qi = MSGQ_CONTAINER(e, msgque, msgq_link);
    msgque *root = msgq_inst_q(tctx, qi->msgq_root);
    if (root && root == root_going) {
      // Its root goes now: nothing scans it any more.
      msgq_astore(qi->msgq_root, 0);
      root = nullptr;
    }
    const bool unscanned = !root || msgq_aref(root->msgq_scanners).load(std::memory_order_seq_cst) == 0;
    if (unscanned && (!qi->msgq_mapped || msgq_registered_here(tctx, qi))) {
      msgq_list_unlink(e);
      msgq_aref(p->nretired).fetch_sub(1, std::memory_order_acq_rel);
      if (qi->msgq_mapped) msgq_unmap_q(tctx, qi);
      MSGQ_TRC(tctx, 1, qi, "pvt Q delete \n");
      msgq_free_q(p, qi);
    }
    e = next;
  }
  msgq_pvt_unlock(tctx);
}

void msgq_report_drained(msgq_tctx *tctx, msgq_op *op, msgque *root, msgque *qi) {
  // Once per queue: the mark goes back if the queue is found busy again.
  uint32_t expected = 0;
  if (!msgq_aref(qi->msgq_busy).compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  const uint64_t off = msgq_q2off(tctx, qi);
  if (!root->msgq_shmem && msgq_addr_eq(tctx->port_addr, root->msgq_addr)) {
    // This thread serves the root: it takes the queue out itself.
    msgq_pvt_lock(tctx);
    if (msgq_find_instance_of(tctx, root, off) == qi && msgq_aload32(qi->msgq_state) == msgqstCLOSE_PENDING) {
      if (msgq_close_instance_q(tctx, qi) != msgqerrNONE)
        msgq_aref(qi->msgq_busy).store(0, std::memory_order_release);
      else if (root->msgque_opens == 0)
        msgq_close_root(tctx, root);
    }
    msgq_pvt_unlock(tctx);
    return;
  }
  // The thread that serves a private root, the daemon a segment root.
  const uint8_t *to = root->msgq_shmem ? op->daemon_addr : root->msgq_addr;
  msgq_workentry *we = msgq_new_ctlmsg(tctx, msgqmsgCLOSEPENDING, to);
  if (!we) {
    msgq_aref(qi->msgq_busy).store(0, std::memory_order_release);
    return;
  }
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->key = root->msgq_key;
  m->qinstance = qi->msgq_instance;
  m->qoff_msgq_ctlmsg = off;
  m->server_msgq_ctlmsg = op->local;
  std::memcpy(m->addr_msgq_ctlmsg, tctx->port_addr, MSGQ_ADDR_BYTES);
  op->oldinst = off;
  msgqerr r = msgq_post_work(tctx, we);
  if (r == msgqerrNONE && we->status_msgq_workentry == msgqweQUEUED && trelk_ctx_ok(tctx->lctx))
    msgq_push_out(tctx, we);
  if (r != msgqerrNONE) msgq_aref(qi->msgq_busy).store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Close pending (kind 13): a reader drained a close-pending instance queue.

msgque *msgq_close_pending_msg(msgq_tctx *tctx, msgq_workentry *we) {
  const msgq_ctlmsg *m = msgq_we_msg(we);
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  if (m->key.local == 0) {
    MSGQ_TRC(tctx, 1, nullptr, "close pending with a name-form key %s dropped\n", msgq_key2str(m->key));
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  msgq_pvt_lock(tctx);
  msgque *root = msgq_search_q(tctx, 1, msgq_qinst{0, 0}, m->key);
  msgque *qi = nullptr;
  if (!root) {
    MSGQ_TRC(tctx, 1, nullptr, "que for key %s does not exist \n", msgq_key2str(m->key));
  } else if (!root->msgq_shmem && msgq_addr_pid(we->peer_msgq_workentry) != tctx->pctx->pid) {
    // Only readers of this process read a private root.
    MSGQ_TRC(tctx, 1, root, "close pending from another process dropped\n");
  } else if (m->qoff_msgq_ctlmsg != 0 && !(qi = msgq_find_instance_of(tctx, root, m->qoff_msgq_ctlmsg))) {
    MSGQ_TRC(tctx, 1, root, "close pending names no instance queue of the root (offset %llx)\n",
             static_cast<unsigned long long>(m->qoff_msgq_ctlmsg));
  } else if (qi && !msgq_qinst_eq(qi->msgq_instance, m->qinstance)) {
    MSGQ_TRC(tctx, 1, qi, "close pending for %s names a queue of %s\n", msgq_instance2str(m->qinstance),
             msgq_instance2str(qi->msgq_instance));
    qi = nullptr;
  } else if (qi && msgq_aload32(qi->msgq_state) != msgqstCLOSE_PENDING) {
    // Only a queue its writer closed drains away.
    MSGQ_TRC(tctx, 1, qi, "close pending of a queue in state %s dropped\n",
             msgq_state_name(msgq_aload32(qi->msgq_state)));
    qi = nullptr;
  }
  if (qi) {
    if (msgq_close_instance_q(tctx, qi) != msgqerrNONE) msgq_aref(qi->msgq_busy).store(0, std::memory_order_release);
    if (root->msgque_opens == 0) msgq_close_root(tctx, root);
  }
  msgq_pvt_unlock(tctx);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Sending.

msgq_workentry *msgq_new_ctlmsg(msgq_tctx *tctx, uint32_t kind, const uint8_t *peer) {
  msgq_workentry *we = msgq_alloc_workentry(tctx);
  if (!we) return nullptr;
  std::memset(we->ctl_msgq_workentry, 0, MSGQ_CTLMSG_BYTES);
  msgq_we_msg(we)->kind_msgq_ctlmsg = kind;
  we->type_msgq_workentry = msgqweSEND;
  std::memcpy(we->peer_msgq_workentry, peer, MSGQ_ADDR_BYTES);
  we->vec_msgq_workentry.addr = reinterpret_cast<uint64_t>(we->ctl_msgq_workentry);
  we->vec_msgq_workentry.len = MSGQ_CTLMSG_BYTES;
  we->len_msgq_workentry = 0;
  we->status_msgq_workentry = msgqweQUEUED;
  we->err_msgq_workentry = TRELK_EOK;
  msgq_list_init(&we->link_msgq_workentry);
  return we;
}

void msgq_push_out(msgq_tctx *tctx, msgq_workentry *we) {
  trelk_ctx *lctx = tctx->lctx;
  for (uint32_t n = 0; n < MSGQ_VERDICT_WAITS && we->status_msgq_workentry == msgqweQUEUED; n++) {
    trelk_err err;
    trelk_err_clear(&err);
    lrqs rqs{0, 0};
    uint32_t pending = 0, other = 0;
    lctx->trelk_wait(&err, &rqs, lctx, 1, &pending, &other, 0);
    msgq_submit_trelk_work(tctx);
  }
}

msgqerr msgq_post_work(msgq_tctx *tctx, msgq_workentry *we) {
  we->status_msgq_workentry = msgqweQUEUED;
  if (we->type_msgq_workentry == msgqweSEND) tctx->nsends++;
  msgq_list_append(&tctx->outgoing, &we->link_msgq_workentry);
  msgq_submit_trelk_work(tctx);
  // The entry stays allocated (on free_we) after its hand-over: its status
  // tells what became of it, whatever happened to the entries before it.
  return we->status_msgq_workentry == msgqweFAILED ? msgqerrFAIL : msgqerrNONE;
}

msgqerr msgq_send_reply(msgq_tctx *tctx, msgq_workentry *we, uint32_t kind) {
  msgq_we_msg(we)->kind_msgq_ctlmsg = kind;
  we->type_msgq_workentry = msgqweSEND;
  we->vec_msgq_workentry.addr = reinterpret_cast<uint64_t>(we->ctl_msgq_workentry);
  we->vec_msgq_workentry.len = MSGQ_CTLMSG_BYTES;
  return msgq_post_work(tctx, we);
}

uint32_t msgq_send_now(msgq_tctx *tctx, const uint8_t *peer, const void *msg, uint32_t len, uint32_t *errp) {
  trelk_ctx *lctx = tctx->lctx;
  if (errp) *errp = TRELK_EINVAL;
  if (!trelk_ctx_ok(lctx) || !tctx->port) return TRELK_ERROR;
  trelk_err err;
  trelk_err_clear(&err);
  lrqs rqs{0, 0};
  trelk_vec v{reinterpret_cast<uint64_t>(msg), len, nullptr};
  tctx->nsends++;
  uint32_t st = lctx->trelk_send(&err, &rqs, lctx, tctx->port, peer, &v, 1, 0, 0, 0, 0, 0, nullptr, nullptr);
  if (errp) *errp = rqs.err;
  if (st == TRELK_RETRY) {
    // A new connection waiting for its verdict (the peer's next pass gives
    // it): the message is queued, and a few short passes here let it go
    // out at once in the usual case; otherwise a later submission sends it.
    if (msgq_workentry *we = msgq_alloc_workentry(tctx)) {
      std::memcpy(we->ctl_msgq_workentry, msg, len);
      we->type_msgq_workentry = msgqweSEND;
      std::memcpy(we->peer_msgq_workentry, peer, MSGQ_ADDR_BYTES);
      we->vec_msgq_workentry.addr = reinterpret_cast<uint64_t>(we->ctl_msgq_workentry);
      we->vec_msgq_workentry.len = len;
      we->status_msgq_workentry = msgqweQUEUED;
      msgq_list_append(&tctx->outgoing, &we->link_msgq_workentry);
      msgq_push_out(tctx, we);
      if (we->status_msgq_workentry == msgqweHANDED) st = TRELK_DONE;
    }
  }
  return st;
}

// ---------------------------------------------------------------------------
// Peers.

uint32_t msgq_addr_pid(const uint8_t *addr) {
  trelk_pid p;
  std::memcpy(&p, addr, sizeof p);
  return p.pid_trelk_pid;
}

bool msgq_addr_same_process(const uint8_t *a, const uint8_t *b) {
  trelk_pid x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x.magic_trelk_pid == y.magic_trelk_pid && x.host_trelk_pid == y.host_trelk_pid &&
         x.pid_trelk_pid == y.pid_trelk_pid && x.inc_trelk_pid == y.inc_trelk_pid;
}

void msgq_peercred_note(msgq_tctx *tctx, uint32_t pid, uint64_t inc, uint32_t uid, uint32_t gid) {
  msgq_peercred *slot = nullptr;
  bool same = false;
  for (uint32_t i = 0; i < MSGQ_PEERCRED_SLOTS; i++) {
    msgq_peercred &c = tctx->peercred[i];
    if (c.stamp != 0 && c.pid == pid && c.inc == inc) {
      slot = &c;
      same = true;
      break;
    }
    if (!slot || c.stamp < slot->stamp) slot = &c;  // a free slot (stamp 0) or the oldest
  }
  if (!same && slot->stamp != 0) {
    // No free slot: a process that is gone gives its slot up before the
    // oldest live one (a peer that connected long ago and has not asked
    // since would otherwise lose its rights once enough others came and
    // went).
    for (uint32_t i = 0; i < MSGQ_PEERCRED_SLOTS; i++) {
      msgq_peercred &c = tctx->peercred[i];
      if (!msgq_check_pid_alive(tctx, c.pid)) {
        slot = &c;
        break;
      }
    }
  }
  slot->pid = pid;
  slot->inc = inc;
  slot->uid = uid;
  slot->gid = gid;
  slot->stamp = ++tctx->peercred_clock;
}

const msgq_peercred *msgq_peercred_find(msgq_tctx *tctx, const uint8_t *addr) {
  const uint32_t pid = msgq_addr_pid(addr);
  const uint64_t inc = addr_inc(addr);
  for (uint32_t i = 0; i < MSGQ_PEERCRED_SLOTS; i++) {
    msgq_peercred &c = tctx->peercred[i];
    if (c.stamp != 0 && c.pid == pid && c.inc == inc) {
      // A peer that keeps asking keeps its slot (the oldest one is reused).
      c.stamp = ++tctx->peercred_clock;
      return &c;
    }
  }
  return nullptr;
}

uint32_t msgq_accept_cb(uint64_t, uint64_t, uint64_t peer, void *cookie, const void *, const uint16_t *, uint64_t,
                        uint64_t, uint64_t, trelkext *ext) {
  auto *tctx = static_cast<msgq_tctx *>(cookie);
  if (!tctx || !peer) return TRELK_ACCEPT;
  trelk_pid from;
  std::memcpy(&from, reinterpret_cast<const void *>(static_cast<uintptr_t>(peer)), sizeof from);
  // The security record carries the connecting process's credentials as
  // the socket reported them.
  uint32_t n = 0;
  for (const trelkext *e = ext; e && n < 16; e = e->next_trelkext, n++) {
    if (e->version_trelkext == 0 || e->type_trelkext != reservedTRELKEXTTYPE ||
        e->rev1_trelkext != TRELKEXT_SUB_SECDATA || !e->payload_trelkext)
      continue;
    const trelk_secdata *sd;
    std::memcpy(&sd, e->payload_trelkext, sizeof sd);
    if (!sd || sd->kind_trelk_secdata != 1 || sd->word_trelk_secdata != sizeof(trelk_peercred) ||
        !sd->data_trelk_secdata)
      continue;
    trelk_peercred pc;
    std::memcpy(&pc, sd->data_trelk_secdata, sizeof pc);
    if (pc.pid_trelk_peercred != from.pid_trelk_pid) continue;
    msgq_peercred_note(tctx, pc.pid_trelk_peercred, from.inc_trelk_pid, pc.uid_trelk_peercred, pc.gid_trelk_peercred);
  }
  return TRELK_ACCEPT;
}

// ---------------------------------------------------------------------------
// Openers the transport reported gone.

void msgq_note_gone_open(msgq_tctx *tctx, uint32_t handle) {
  for (uint32_t i = 0; i < tctx->ngone; i++)
    if (tctx->gone[i] == handle) return;
  if (tctx->ngone < MSGQ_GONE_SLOTS) {
    tctx->gone[tctx->ngone++] = handle;
    return;
  }
  // The next probe of the openers finds the others.
  MSGQ_TRC(tctx, 1, nullptr, "H[%u] gone: list full\n", handle);
}

void msgq_close_gone_opens(msgq_tctx *tctx) {
  if (tctx->ngone == 0) return;
  msgq_pvt_lock(tctx);
  while (tctx->ngone) {
    uint32_t h = tctx->gone[--tctx->ngone];
    msgq_op *op = msgq_lookup_open(tctx, h, "opener gone");
    if (!op) continue;
    if (op->server_side && op->que_addr) {
      msgque *root = msgq_inst_q(tctx, op->que_addr->msgq_root);
      // Numbers the gone writer took and never committed are passed over,
      // so that what it did commit after them is still read.
      msgq_recover_remote_instance_q(tctx, op->que_addr);
      msgq_close_server_open(tctx, root, op, "opener gone");
    }
    msgq_putref_op(tctx, op);
  }
  msgq_pvt_unlock(tctx);
  msgq_reap_retired(tctx, nullptr);
}

void msgq_serve_check(msgq_tctx *tctx) {
  const uint64_t now = timecb();
  if (now < tctx->next_probe) return;
  tctx->next_probe = now + uint64_t(MSGQ_PROBE_INTERVAL_MS) * 1000u;
  msgq_pctx *p = tctx->pctx;
  // Openers still to send their release, asked with a no-op message after
  // the lock is given up.
  constexpr uint32_t kAsk = 16;
  struct {
    alignas(8) uint8_t addr[MSGQ_ADDR_BYTES];
    uint32_t handle;
  } ask[kAsk];
  uint32_t nask = 0;
  msgq_pvt_lock(tctx);
  for (msgq_list *e = p->oplist.next; e != &p->oplist; e = e->next) {
    msgq_op *op = MSGQ_CONTAINER(e, msgq_op, link);
    if (!served_root(tctx, op)) continue;
    msgque *qi = op->que_addr;
    uint32_t st = msgq_aload32(qi->msgq_state);
    if (st == msgqstPRIVATE_RSV || st == msgqstSHARED_RSV) {
      if (op->deadline != 0 && now >= op->deadline) {
        MSGQ_TRC(tctx, 1, qi, "open release never came\n");
        msgq_note_gone_open(tctx, msgq_op_lookup_handle(op));
      } else if (nask < kAsk) {
        std::memcpy(ask[nask].addr, op->peer_addr, MSGQ_ADDR_BYTES);
        ask[nask++].handle = msgq_op_lookup_handle(op);
      }
    } else if (st == msgqstPRIVATE || st == msgqstSHARED) {
      // A liveness read of the opener's shadow: a failure that says the
      // opener's process or registration is gone notes the open.
      msgq_rdma_ping(tctx, qi, op);
    } else if (st == msgqstDELETE_PENDING && nask < kAsk) {
      // A queue marked for delete is no longer read from the opener's
      // shadow; its close is all that ends the open, so a no-op asks
      // whether the opener still lives.
      std::memcpy(ask[nask].addr, op->peer_addr, MSGQ_ADDR_BYTES);
      ask[nask++].handle = msgq_op_lookup_handle(op);
    }
  }
  // Drained queues of the roots this thread serves that no reader has
  // reported yet (or whose report has not come).
  for (msgq_list *e = p->qlist.next; e != &p->qlist; e = e->next) {
    msgque *root = MSGQ_CONTAINER(e, msgque, msgq_link);
    if (!root->msgq_server || root->msgq_root != 0 || !msgq_addr_eq(root->msgq_addr, tctx->port_addr)) continue;
    for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
      msgque *qi = msgq_inst_q(tctx, msgq_aload(root->msgq_instab[i]));
      if (qi && msgq_aload32(qi->msgq_state) == msgqstCLOSE_PENDING && msgq_active_entries(tctx, qi) == 0) {
        msgq_close_instance_q(tctx, qi);
        if (root->msgque_opens == 0) msgq_close_root(tctx, root);
      }
    }
  }
  msgq_pvt_unlock(tctx);
  if (nask) {
    msgq_ctlmsg *noop = static_cast<msgq_ctlmsg *>(msgq_default_malloc(p, sizeof(msgq_ctlmsg)));
    if (noop) {
      std::memset(noop, 0, sizeof *noop);
      noop->kind_msgq_ctlmsg = msgqmsgNOOP;
      for (uint32_t i = 0; i < nask; i++) {
        uint32_t err = 0;
        if (msgq_send_now(tctx, ask[i].addr, noop, MSGQ_CTLMSG_BYTES, &err) == TRELK_ERROR && err == TRELK_EPEERDOWN)
          msgq_note_gone_open(tctx, ask[i].handle);
      }
      msgq_default_free(p, noop);
    }
  }
  msgq_close_gone_opens(tctx);
}
