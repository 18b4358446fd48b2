// The private open exchange: a thread that opens a queue by its name (in
// another process, or another thread's queue) builds a writer's shadow of
// it and asks the serving thread for an instance queue of its own (open
// request, kind 2); the serving thread answers where that queue lies
// (kind 3); the opener says where its shadow lies (release, kind 4), so
// that the readers can hand back slots and wake it. The close request
// (kind 9) ends such an open at the serving side.
//
// The serving side trusts nothing of a request but what it asks for: the
// opener's pid, user and group are those of the connection the request came
// on, its address is the one the transport reports, and the records a
// release or close names must belong to that address. An opener checks
// that a response comes from the queue's server and describes a queue of
// the shape its name gives, before it lays its shadow over it; an opener
// that does not take an instance queue it was given tells the server.
#include "msgq_ctl_proto.h"

#include <cstring>

namespace {

inline const char *mode_text(uint32_t priv) { return priv ? "private" : "shared"; }

// The handle halves of a message word in lookup form.
inline uint16_t handle_index(uint32_t h) { return uint16_t(h & 0xffffu); }
inline uint16_t handle_gen(uint32_t h) { return uint16_t(h >> 16); }

// A queue that lives in this process or in the daemon segment, ready for an
// instance queue of that instance to join its chain: every queue of the
// chain is draining (its writer has closed).
bool chain_draining(msgq_tctx *tctx, msgque *head) {
  uint64_t off = msgq_q2off(tctx, head);
  for (uint32_t n = 0; off != 0 && n < 64; n++) {
    msgque *q = msgq_inst_q(tctx, off);
    uint32_t st = msgq_aload32(q->msgq_state);
    if (st != msgqstCLOSE_PENDING && st != msgqstCLOSED) return false;
    off = msgq_aload(q->msgq_chain);
  }
  return true;
}

// Takes the queues of the chain in slot i that are not kept out of it: a
// queue in use is always kept (none is, see chain_draining), one that still
// holds messages only with the root's reuse flag. Returns the chain's first
// queue afterwards, or null.
msgque *collapse_chain(msgq_tctx *tctx, msgque *root, uint32_t i) {
  const bool keep_busy = (root->msgq_flags & msgq_create_flag_REUSE) != 0;
  uint64_t *link = &root->msgq_instab[i];
  for (uint32_t n = 0; msgq_aload(*link) != 0 && n < 64; n++) {
    msgque *q = msgq_inst_q(tctx, msgq_aload(*link));
    uint32_t st = msgq_aload32(q->msgq_state);
    bool in_use = st >= msgqstPRIVATE && st <= msgqstSHARED_RSV;
    if (in_use || (keep_busy && msgq_active_entries(tctx, q) != 0)) {
      link = &q->msgq_chain;
      continue;
    }
    MSGQ_TRC(tctx, 1, q, "dropping drained Instance Q[%p] from its chain\n", static_cast<void *>(q));
    msgq_astore(*link, msgq_aload(q->msgq_chain));
    msgq_delete_instance_q(tctx, q);
  }
  return msgq_inst_q(tctx, msgq_aload(root->msgq_instab[i]));
}

// A response that describes an instance queue of the shape the opener's
// name gives: its ring where a record at its address keeps it, its data
// area where an instance queue of that many slots has it and of the name's
// message size, and its registration starting at the record.
bool response_fits(const msgque *q, const msgq_ctlmsg *m) {
  return m->rq_msgq_ctlmsg != 0 && m->rring_msgq_ctlmsg == msgq_ring_addr_of(m->rq_msgq_ctlmsg) &&
         m->rreg_msgq_ctlmsg.w[6] == m->rq_msgq_ctlmsg &&
         m->rheap_msgq_ctlmsg == msgq_instance_data_off(q->msgq_entries) && m->rheapsz_msgq_ctlmsg == q->msgq_heapreq &&
         m->rmsize_msgq_ctlmsg == q->msgq_heapreq;
}

// An instance queue given to this opener that it does not take: the entry
// goes back to its sender as a close request, so that the serving side
// gives up what it made (the key and the serving side's handle are the
// ones it answered with).
void give_back(msgq_tctx *tctx, msgq_workentry *we, const char *why) {
  msgq_ctlmsg *m = msgq_we_msg(we);
  MSGQ_TRC(tctx, 1, nullptr, "instance queue RH[%u] given back: %s\n", m->rhandle_msgq_ctlmsg, why);
  m->key.local = 1;
  m->qinstance = msgq_qinst{tctx->ip, 0};
  std::memcpy(m->addr_msgq_ctlmsg, tctx->port_addr, MSGQ_ADDR_BYTES);
  m->server_msgq_ctlmsg = 0;
  m->qoff_msgq_ctlmsg = 0;
  m->status_msgq_ctlmsg = msgqerrNONE;
  msgq_send_reply(tctx, we, msgqmsgCLOSEREQ);
}

}  // namespace

// ---------------------------------------------------------------------------
// Instance queues.

msgque *msgq_create_instance_q(msgq_tctx *tctx, msgque *root, msgq_qinst instance, uint32_t priv) {
  MSGQ_TRC(tctx, 1, root, "for instance %s\n", msgq_instance2str(instance));
  // An opener of an instance whose earlier queue still drains joins that
  // queue's chain, so that its messages are read in order; any other opener
  // gets a slot of its own (no two openers ever write into one queue).
  int slot = -1;
  msgque *head = nullptr;
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    msgque *q = msgq_inst_q(tctx, msgq_aload(root->msgq_instab[i]));
    if (q && msgq_qinst_eq(q->msgq_instance, instance) && chain_draining(tctx, q)) {
      slot = int(i);
      head = collapse_chain(tctx, root, i);
      break;
    }
  }
  if (slot < 0) {
    uint32_t i = msgq_alloc_q_index(tctx, root);
    if (i == 0xffffffffu) return nullptr;
    slot = int(i);
  }
  msgque *qn;
  if (root->msgq_shmem)
    qn = msgq_create_shm_q(tctx, root->msgq_entries, 1, 0, root->msgq_heapreq, root->msgq_flags, root->msgq_key,
                           instance);
  else
    qn = msgq_create_pvt_q(tctx, root->msgq_entries, 1, 0, root->msgq_heapreq, root->msgq_flags, root->msgq_key);
  if (!qn) {
    MSGQ_TRC(tctx, 1, root, "could not create new q instance\n");
    return nullptr;
  }
  qn->msgque_opens = 1;
  msgq_state_change(tctx, qn, priv ? msgqstPRIVATE_RSV : msgqstSHARED_RSV);
  qn->msgq_openable = root->msgq_openable;
  qn->msgq_instance = instance;
  qn->msgq_root = msgq_q2off(tctx, root);
  if (!head) {
    msgq_astore(root->msgq_instab[slot], msgq_q2off(tctx, qn));
    MSGQ_TRC(tctx, 1, root, "created Instance Q[%p]\n", static_cast<void *>(qn));
  } else {
    msgque *last = head;
    uint32_t depth = 1;
    for (; msgq_aload(last->msgq_chain) != 0 && depth < 64; depth++) last = msgq_inst_q(tctx, last->msgq_chain);
    msgq_astore(last->msgq_chain, msgq_q2off(tctx, qn));
    MSGQ_TRC(tctx, 1, qn, "linked to Q[%p] root Q[%p] depth %u\n", static_cast<void *>(last), static_cast<void *>(root),
             depth);
  }
  return qn;
}

// ---------------------------------------------------------------------------
// Opener side.

msgqerr msgq_open_remote(msgq_tctx *tctx, const msgq_name *name, uint32_t flags, uint32_t timeout_ms, msgq_op **opp,
                         uint32_t access) {
  MSGQ_QASSERT(tctx, !tctx->daemon, "!tctx->daemon");
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  msgq_pctx *p = tctx->pctx;
  if (!tctx->port || !trelk_ctx_ok(tctx->lctx)) {
    MSGQ_TRC(tctx, 1, nullptr, "open remote: the thread has no port\n");
    return msgqerrFAIL;
  }
  const uint64_t entries = name->entries_msgq_name, msgsize = name->msgsize_msgq_name;
  if (entries == 0 || entries > MSGQ_MAX_ENTRIES || msgsize < MSGQ_MIN_DATA_BYTES || msgsize > MSGQ_MAX_DATA_BYTES) {
    MSGQ_TRC(tctx, 1, nullptr, "open remote: name of %llu entries of %llu bytes refused\n",
             static_cast<unsigned long long>(entries), static_cast<unsigned long long>(msgsize));
    return msgqerrINVAL;
  }
  msgq_op *op = msgq_alloc_op(tctx, 0, "open remote");
  if (!op) return p->daemon_port && p->daemon_pid == 0 ? msgqerrFAIL : msgqerrNOMEM;
  op->local = 0;
  op->name = *name;
  // The exchange always has a deadline.
  op->deadline = msgq_expiration(timeout_ms ? timeout_ms : MSGQ_EXCHANGE_DEFAULT_MS);
  op->mode = access;
  uint64_t size = msgq_compute_qsize(entries, msgsize, 0, 0);
  msgque *q = msgq_alloc_q(tctx, size, "open remote", msgqrecPEERS);
  if (!q) {
    msgq_free_op(tctx, op);
    return msgqerrNOMEM;
  }
  q->msgq_server = 0;
  q->msgq_key = name->key;
  q->msgq_heapreq = msgsize;
  q->msgq_heap_size = 0;
  q->msgq_msize = size;
  q->msgq_entries = entries;
  q->msgq_flags = flags;
  msgq_init_ring(tctx, q);
  msgq_init_q(tctx, q, 0, 0);
  msgqerr r = msgq_map_q(tctx, q);
  if (r != msgqerrNONE) {
    msgq_free_q(p, q);
    msgq_free_op(tctx, op);
    return r;
  }
  msgq_insert_q(tctx, q);
  op->que_addr = q;

  msgq_pvt_unlock(tctx);
  r = msgq_send_open_request(tctx, q, op);
  msgq_pvt_lock(tctx);
  if (r != msgqerrNONE) {
    op->que_addr = nullptr;
    msgq_private_delete_q(tctx, q);
    msgq_free_op(tctx, op);
    return r;
  }
  *opp = op;
  return msgqerrNONE;
}

msgqerr msgq_send_open_request(msgq_tctx *tctx, msgque *q, msgq_op *op) {
  for (;;) {
    MSGQ_TRC(tctx, 1, q, "\n");
    msgq_workentry *we = msgq_new_ctlmsg(tctx, msgqmsgOPENREQ, op->name.owner_msgq_name);
    if (!we) return msgqerrNOMEM;
    msgq_ctlmsg *m = msgq_we_msg(we);
    m->req_msgq_ctlmsg = 1;
    m->key = op->name.key;
    m->key.local = 1;
    m->qinstance = msgq_qinst{tctx->ip, tctx->daemon ? tctx->pctx->shm_key : 0};
    std::memcpy(m->addr_msgq_ctlmsg, q->msgq_addr, MSGQ_ADDR_BYTES);
    m->reg_msgq_ctlmsg = q->msgq_regbid;
    m->handle_msgq_ctlmsg = msgq_op_lookup_handle(op);
    m->access_msgq_ctlmsg = op->mode;
    m->euid_msgq_ctlmsg = op->uid;
    m->egid_msgq_ctlmsg = op->gid;
    m->ring_msgq_ctlmsg = reinterpret_cast<uint64_t>(msgq_ring_of(q));
    m->qaddr_msgq_ctlmsg = reinterpret_cast<uint64_t>(q);
    m->pid_msgq_ctlmsg = op->pid;
    m->private_msgq_ctlmsg = op->open_shared ? 0 : 1;
    msgqerr r = msgq_post_work(tctx, we);
    if (r != msgqerrNONE) return r;
    while (msgq_aload32(op->state) == msgqopALLOCATED) {
      msgqerr w = msgq_rwait(tctx, 10);
      tctx->now_us = timecb();
      if (w == msgqerrTIMEDOUT && tctx->now_us > tctx->next_tmo) {
        tctx->next_tmo = tctx->now_us + 100000u;
        msgq_do_timeout(tctx, nullptr, op);
      }
      if (op->deadline != 0 && tctx->now_us >= op->deadline) {
        op->status = msgqerrTIMEDOUT;
        msgq_astore32(op->state, msgqopFAILED);
        return msgqerrTIMEDOUT;
      }
    }
    if (op->status != msgqerrBUSY) return op->status;
    // The serving side asks to come back: a pass, and the request again
    // (within the same deadline).
    msgq_rwait(tctx, 10);
    if (msgq_deadline_passed(op->deadline)) {
      op->status = msgqerrTIMEDOUT;
      msgq_astore32(op->state, msgqopFAILED);
      return msgqerrTIMEDOUT;
    }
    op->status = msgqerrNONE;
    msgq_astore32(op->state, msgqopALLOCATED);
  }
}

msgque *msgq_open_response(msgq_tctx *tctx, msgq_workentry *we) {
  msgq_ctlmsg *m = msgq_we_msg(we);
  const uint32_t priv = m->private_msgq_ctlmsg ? 1 : 0;
  uint32_t status = m->status_msgq_ctlmsg;
  if (status >= MSGQERR_COUNT || status == msgqerrINPROG) status = msgqerrFAIL;
  msgq_pvt_lock(tctx);
  MSGQ_TRC(tctx, 1, nullptr, "%s\n", mode_text(priv));
  msgq_op *op = msgq_lookup_open(tctx, m->handle_msgq_ctlmsg, "open response");
  if (op && (op->server_side || op->local || !op->que_addr || op->que_addr->msgq_server != 0 ||
             !msgq_addr_eq(op->name.owner_msgq_name, we->peer_msgq_workentry))) {
    // Not an open of ours that asked this sender.
    MSGQ_TRC(tctx, 1, nullptr, "open response from a peer that was not asked dropped\n");
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  if (!op || msgq_aload32(op->state) != msgqopALLOCATED) {
    // Late: the open gave up (its deadline passed) or is gone.
    if (op) msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    if (status == msgqerrNONE)
      give_back(tctx, we, "late response");
    else
      msgq_free_workentry(tctx, we);
    return nullptr;
  }
  msgque *q = op->que_addr;
  op->status = status;
  if (status != msgqerrNONE) {
    msgq_astore32(op->state, msgqopFAILED);
    MSGQ_TRC(tctx, 3, q, "open fail %s\n", msgq_error_string(status));
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  // The queue the response describes must be of the shape the name gives
  // before the shadow is laid over it.
  uint32_t fail = response_fits(q, m) ? msgqerrNONE : msgqerrINVAL;
  if (fail != msgqerrNONE) MSGQ_TRC(tctx, 1, q, "open response describes a queue of another shape\n");
  uint32_t qs = msgq_aload32(q->msgq_state);
  if (fail == msgqerrNONE) {
    if (qs == msgqstSHARED && !op->open_shared)
      fail = msgqerrINVMODE;
    else if (qs == msgqstRECOVERY_PENDING || qs == msgqstERROR)
      fail = msgqerrQERROR;
  }
  if (fail != msgqerrNONE) {
    op->status = fail;
    msgq_astore32(op->state, msgqopFAILED);
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    give_back(tctx, we, msgq_error_string(fail));
    return nullptr;
  }
  op->rindex = handle_index(m->rhandle_msgq_ctlmsg);
  op->rgen = handle_gen(m->rhandle_msgq_ctlmsg);
  op->incarnation = m->incarn_msgq_ctlmsg;
  q->msgq_rbid = m->rreg_msgq_ctlmsg;
  std::memcpy(q->msgq_rserver.addr, m->raddr_msgq_ctlmsg, MSGQ_ADDR_BYTES);
  q->msgq_rheap_base = m->rheap_msgq_ctlmsg;
  q->msgq_rheap_size = m->rheapsz_msgq_ctlmsg;
  // The ring and record addresses go last, by release stores: a thread that
  // reads either one non-zero also sees the key and the server it uses them
  // with.
  msgq_astore(q->msgq_rring, m->rring_msgq_ctlmsg);
  msgq_astore(q->msgq_rmsgq, m->rq_msgq_ctlmsg);
  // The counters change sides: what the serving ring consumed is what this
  // side sees released, what it committed is what this side wrote.
  msgq_ring *ring = msgq_ring_of(q);
  msgq_astore(ring->rseqno, m->rlseqno_msgq_ctlmsg);
  msgq_astore(ring->lseqno, m->rrseqno_msgq_ctlmsg);
  msgq_astore(q->msgq_published, m->rrseqno_msgq_ctlmsg);  // what the serving ring already has
  q->msgq_heapreq = m->rmsize_msgq_ctlmsg;
  msgq_astore(q->wseqno, 1);
  q->msgq_perm.mode = m->mode_msgq_ctlmsg;
  q->msgq_perm.uid = m->euid_msgq_ctlmsg;
  q->msgq_perm.gid = m->egid_msgq_ctlmsg;
  msgq_heap_initialize(tctx, q, msgq_heap_of(q), q->msgq_rheap_base, m->rheapsz_msgq_ctlmsg, q->msgq_entries);
  if (qs == msgqstCLOSED) msgq_state_change(tctx, q, op->open_shared ? msgqstSHARED : msgqstPRIVATE);
  msgq_trace_que(tctx, q);
  msgq_pvt_unlock(tctx);
  msgqerr r = msgq_send_open_release(tctx, op);
  msgq_pvt_lock(tctx);
  if (r != msgqerrNONE) {
    op->status = r;
    msgq_astore32(op->state, msgqopFAILED);
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    give_back(tctx, we, "release not sent");
    return nullptr;
  }
  op->open_cgen = tctx->cmpl_gen;
  msgq_astore32(op->state, msgqopOPEN);
  msgq_putref_op(tctx, op);
  msgq_pvt_unlock(tctx);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

msgqerr msgq_send_open_release(msgq_tctx *tctx, msgq_op *op) {
  msgque *q = op->que_addr;
  MSGQ_TRC(tctx, 1, q, "\n");
  msgq_workentry *we = msgq_new_ctlmsg(tctx, msgqmsgOPENREL, op->name.owner_msgq_name);
  if (!we) return msgqerrNOMEM;
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->status_msgq_ctlmsg = msgqerrNONE;
  m->key = q->msgq_key;
  std::memcpy(m->addr_msgq_ctlmsg, q->msgq_addr, MSGQ_ADDR_BYTES);
  m->reg_msgq_ctlmsg = q->msgq_regbid;
  m->handle_msgq_ctlmsg = msgq_op_lookup_handle(op);
  m->rhandle_msgq_ctlmsg = msgq_lookup_handle(op->rindex, op->rgen);
  m->ring_msgq_ctlmsg = reinterpret_cast<uint64_t>(msgq_ring_of(q));
  m->qaddr_msgq_ctlmsg = reinterpret_cast<uint64_t>(q);
  m->pid_msgq_ctlmsg = op->pid;
  m->private_msgq_ctlmsg = op->open_shared ? 0 : 1;
  return msgq_post_work(tctx, we);
}

// ---------------------------------------------------------------------------
// Serving side.

msgque *msgq_open_request(msgq_tctx *tctx, msgq_workentry *we) {
  msgq_ctlmsg *m = msgq_we_msg(we);
  const uint32_t priv = m->private_msgq_ctlmsg ? 1 : 0;
  MSGQ_TRC(tctx, 1, nullptr, "%s q key %s\n", mode_text(priv), msgq_key2str(m->key));
  m->kind_msgq_ctlmsg = msgqmsgOPENRSP;
  const uint32_t access = m->access_msgq_ctlmsg;
  // Who asks is who the connection says.
  const msgq_peercred *cred = msgq_peercred_find(tctx, we->peer_msgq_workentry);
  const uint32_t pid = msgq_addr_pid(we->peer_msgq_workentry);
  uint32_t status = msgqerrNONE;
  msgq_op *op = nullptr;
  msgque *root = nullptr, *qi = nullptr;

  msgq_pvt_lock(tctx);
  if (!cred) {
    MSGQ_TRC(tctx, 2, nullptr, "open request from pid %u without connection credentials refused\n", pid);
    status = msgqerrACCVIO;
  } else if (m->key.local == 0) {
    MSGQ_TRC(tctx, 1, nullptr, "open request with a name-form key %s refused\n", msgq_key2str(m->key));
    status = msgqerrINVAL;
  } else if (!(root = msgq_search_q(tctx, 1, msgq_qinst{0, 0}, m->key)) ||
             !msgq_addr_eq(root->msgq_addr, tctx->port_addr)) {
    // Only the thread that serves a queue answers for it.
    root = nullptr;
    status = msgqerrNOENT;
  } else if ((status = msgq_check_access(tctx, root, access, cred->uid, cred->gid)) != msgqerrNONE) {
    // refused
  } else {
    switch (msgq_aload32(root->msgq_state)) {
      case msgqstCLOSED: break;
      case msgqstPRIVATE:
        if (!priv || !root->msgq_openable) status = msgqerrINVMODE;
        break;
      case msgqstSHARED:
        if (priv || !root->msgq_openable) status = msgqerrINVMODE;
        break;
      case msgqstRECOVERY_PENDING:
      case msgqstERROR: status = msgqerrQERROR; break;
      default:
        MSGQ_TRC(tctx, 1, root, "open pvt rsp inv q state\n");
        status = msgqerrNOENT;
        break;
    }
  }
  if (status == msgqerrNONE) {
    // One instance queue per opening process: a private opener's instance
    // is its host and its pid (as the transport reports it).
    msgq_qinst inst = m->qinstance;
    if (priv) inst.shm = pid;
    qi = msgq_create_instance_q(tctx, root, inst, priv);
    if (!qi) status = msgqerrNOENT;
  }
  if (status == msgqerrNONE) {
    op = msgq_alloc_op(tctx, 1, "open request");
    if (!op) {
      // The queue just made goes again.
      qi->msgque_opens = 0;
      msgq_state_change(tctx, qi, msgqstCLOSE_PENDING);
      msgq_close_pending_q(tctx, qi);
      qi = nullptr;
      status = msgqerrNOMEM;
    }
  }
  if (status == msgqerrNONE) {
    if (msgq_aload32(root->msgq_state) == msgqstCLOSED)
      msgq_state_change(tctx, root, priv ? msgqstPRIVATE : msgqstSHARED);
    root->msgque_opens++;
    root->msgq_ropens++;
    op->pid = pid;
    op->uid = cred->uid;
    op->gid = cred->gid;
    op->local = 0;
    op->server_side = 1;
    op->que_addr = qi;
    op->mode = access;
    op->open_cgen = tctx->cmpl_gen;
    std::memcpy(op->peer_addr, we->peer_msgq_workentry, MSGQ_ADDR_BYTES);
    // The opener's release must come within this time.
    op->deadline = msgq_expiration(MSGQ_RELEASE_WAIT_MS);
    msgq_astore32(op->state, msgqopOPEN);
    qi->msgq_rhandle = msgq_rhandle_rec{op->hindex, op->hgen};
    if (root->msgq_ropens == 1) {
      // Readers of the root now wait in the transport.
      msgq_wake_waiter(tctx, root, &root->msgq_rpid, 0, op, 1, 0);
      msgq_wake_all_local_waiters(tctx, root);
    }
    std::memcpy(m->raddr_msgq_ctlmsg, qi->msgq_addr, MSGQ_ADDR_BYTES);
    m->rreg_msgq_ctlmsg = qi->msgq_regbid;
    m->rheap_msgq_ctlmsg = qi->msgq_heap_base;
    m->rheapsz_msgq_ctlmsg = qi->msgq_heap_size;
    m->rring_msgq_ctlmsg = reinterpret_cast<uint64_t>(msgq_ring_of(qi));
    m->rq_msgq_ctlmsg = reinterpret_cast<uint64_t>(qi);
    msgq_ring *ring = msgq_ring_of(qi);
    m->rlseqno_msgq_ctlmsg = msgq_aload(ring->lseqno);
    m->rrseqno_msgq_ctlmsg = msgq_aload(ring->rseqno);
    m->rmsize_msgq_ctlmsg = qi->msgq_heapreq;
    m->mode_msgq_ctlmsg = root->msgq_perm.mode;
    m->euid_msgq_ctlmsg = root->msgq_perm.uid;
    m->egid_msgq_ctlmsg = root->msgq_perm.gid;
  }
  msgq_pvt_unlock(tctx);
  m->incarn_msgq_ctlmsg = tctx->pctx->seg_incarnation;
  m->status_msgq_ctlmsg = status;
  if (op) {
    m->rhandle_msgq_ctlmsg = msgq_op_lookup_handle(op);
    msgq_trace_que(tctx, root);
    msgq_trace_que(tctx, qi);
  }
  // A response that cannot reach the opener undoes the open (the hand-over
  // notes it; the pass closes it).
  msgq_send_reply(tctx, we, msgqmsgOPENRSP);
  return nullptr;
}

msgque *msgq_open_release(msgq_tctx *tctx, msgq_workentry *we) {
  const msgq_ctlmsg *m = msgq_we_msg(we);
  const uint32_t priv = m->private_msgq_ctlmsg ? 1 : 0;
  MSGQ_TRC(tctx, 1, nullptr, "%s\n", mode_text(priv));
  msgq_pvt_lock(tctx);
  msgq_op *op = msgq_lookup_open(tctx, m->rhandle_msgq_ctlmsg, "open release");
  if (!op) {
    msgq_pvt_unlock(tctx);
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  msgque *qi = op->que_addr;
  msgque *root = qi ? msgq_inst_q(tctx, qi->msgq_root) : nullptr;
  if (!op->server_side || !root || !msgq_addr_eq(op->peer_addr, we->peer_msgq_workentry)) {
    MSGQ_TRC(tctx, 1, qi, "open release from a peer that does not hold the open dropped\n");
  } else {
    const uint64_t qaddr = m->qaddr_msgq_ctlmsg;
    const uint32_t st = msgq_aload32(qi->msgq_state);
    if (qaddr == 0 || m->reg_msgq_ctlmsg.w[6] != qaddr || m->ring_msgq_ctlmsg != msgq_ring_addr_of(qaddr)) {
      // The readers would release slots and publish counts into it.
      MSGQ_TRC(tctx, 1, qi, "open release names a shadow of another shape: dropped\n");
    } else if (st == msgqstPRIVATE_RSV || st == msgqstSHARED_RSV) {
      qi->msgq_rbid = m->reg_msgq_ctlmsg;
      std::memcpy(qi->msgq_rserver.addr, we->peer_msgq_workentry, MSGQ_ADDR_BYTES);
      // Published last (release): readers on other threads of this process
      // that find them set use the key and the server written above.
      msgq_astore(qi->msgq_rring, m->ring_msgq_ctlmsg);
      msgq_astore(qi->msgq_rmsgq, qaddr);
      op->deadline = 0;
      msgq_state_change(tctx, qi, st == msgqstPRIVATE_RSV ? msgqstPRIVATE : msgqstSHARED);
    } else {
      MSGQ_TRC(tctx, 1, root, "release %s state error\n", mode_text(priv));
    }
    MSGQ_TRC(tctx, 1, root, "reader clring pid flag\n");
    // A reader of the root on this thread registers again, so that the new
    // writer learns whom to wake.
    if (msgq_op *rop = msgq_lookup_open_key(tctx, 1, "release", root->msgq_key)) {
      if (tctx->tctx_wait == msgqwaitREADER && msgq_aload(root->msgq_rpid_set) == tctx->id && rop->que_addr == root)
        msgq_clear_wait_state(tctx, rop, 1);
      msgq_putref_op(tctx, rop);
    }
    msgq_trace_que(tctx, root);
    msgq_trace_que(tctx, qi);
  }
  msgq_putref_op(tctx, op);
  msgq_pvt_unlock(tctx);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

msgque *msgq_close_request(msgq_tctx *tctx, msgq_workentry *we) {
  const msgq_ctlmsg *m = msgq_we_msg(we);
  MSGQ_TRC(tctx, 1, nullptr, "for instance %s %s RH[%u] LH[%u]\n", msgq_instance2str(m->qinstance),
           msgq_key2str(m->key), m->rhandle_msgq_ctlmsg, m->handle_msgq_ctlmsg);
  msgq_pvt_lock(tctx);
  msgque *root = nullptr;
  msgq_op *op = nullptr;
  if (m->key.local == 0) {
    MSGQ_TRC(tctx, 1, nullptr, "close request with a name-form key dropped\n");
  } else if (!(root = msgq_search_q(tctx, 1, msgq_qinst{0, 0}, m->key))) {
    MSGQ_TRC(tctx, 1, nullptr, "q does not exist \n");
  } else if (!(op = msgq_lookup_open(tctx, m->rhandle_msgq_ctlmsg, "close request"))) {
    MSGQ_TRC(tctx, 2, root, "op does not exist \n");
  } else if (!op->server_side || !op->que_addr || msgq_inst_q(tctx, op->que_addr->msgq_root) != root ||
             !msgq_addr_same_process(op->peer_addr, we->peer_msgq_workentry)) {
    // The opener's process may close from any of its threads (the one that
    // closes last sends the request); nobody else may.
    MSGQ_TRC(tctx, 1, root, "close request from a peer that does not hold the open dropped\n");
  } else {
    uint64_t left = msgq_aload(op->open_ref);
    if (left) left = msgq_asub(op->open_ref, 1) - 1;
    if (left != 0)
      MSGQ_TRC(tctx, 2, root, "close handle opens %d \n", int(left));
    else
      msgq_close_server_open(tctx, root, op, "close request");
  }
  if (op) msgq_putref_op(tctx, op);
  msgq_pvt_unlock(tctx);
  msgq_reap_retired(tctx, nullptr);
  msgq_free_workentry(tctx, we);
  return nullptr;
}
