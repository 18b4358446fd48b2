// The daemon's answers to the requests about shared queues: create a queue
// in the segment (kind 7, answered by kind 8) and open one by its key or by
// its name (kind 5, answered by kind 6).
//
// The requester is the process the transport names: its pid is that of the
// sender's address, its user and group those its connection reported;
// nothing of that is taken from the message. Keys must be keys of this
// host and segment; the geometry of what a request makes is bounded, and
// the client queues a user's opens by name make take at most a share of the
// segment. The name answered for an existing queue carries that queue's
// geometry.
#include "msgq_daemon.h"
#include "msgq_shared.h"

#include <cstring>

namespace {

bool geometry_ok(uint64_t entries, uint64_t msgsize) {
  return entries != 0 && entries <= MSGQ_MAX_ENTRIES && msgsize >= MSGQ_MIN_DATA_BYTES &&
         msgsize <= MSGQ_MAX_DATA_BYTES;
}

// Bytes of the client queues of user uid in the segment.
uint64_t client_queue_bytes(msgq_pctx *p, uint32_t uid) {
  uint64_t n = 0;
  if (!p->qtab) return 0;
  for (const msgq_qtab_entry &e : p->qtab->entry)
    if (e.que && e.que->msgq_server == 0 && e.que->msgq_perm.cuid == uid) n += e.que->msgq_msize;
  return n;
}

// A client queue of that geometry for user uid: within the bounds of every
// queue and, with the user's others, within the user's share.
bool client_queue_allowed(msgq_tctx *tctx, uint32_t uid, uint64_t entries, uint64_t msgsize) {
  msgq_pctx *p = tctx->pctx;
  if (!geometry_ok(entries, msgsize)) {
    MSGQ_TRC(tctx, 1, nullptr, "client queue of %llu entries of %llu bytes refused\n",
             static_cast<unsigned long long>(entries), static_cast<unsigned long long>(msgsize));
    return false;
  }
  const uint64_t share = p->seg_size / MSGQ_DAEMON_CQUE_SHARE;
  const uint64_t size = msgq_compute_qsize(entries, msgsize, 0, 0);
  const uint64_t held = client_queue_bytes(p, uid);
  if (size > share || held > share - size) {
    MSGQ_TRC(tctx, 1, nullptr, "client queues of user %u would take %llu bytes of %llu: refused\n", uid,
             static_cast<unsigned long long>(held + size), static_cast<unsigned long long>(share));
    return false;
  }
  return true;
}

const char *mode_text(bool priv) { return priv ? "private" : "shared"; }

}  // namespace

// ---------------------------------------------------------------------------
// Create (kind 7).

msgque *msgq_create_shared_request(msgq_tctx *tctx, msgq_workentry *we) {
  if (!tctx->daemon) return msgq_refuse_request(tctx, we, msgqmsgCREATESHRRSP, "create shared request");
  msgq_pctx *p = tctx->pctx;
  msgq_ctlmsg *m = msgq_we_msg(we);
  uint32_t flags = m->flags_msgq_ctlmsg;
  msgq_key key = m->key;
  m->qaddr_msgq_ctlmsg = 0;
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  const uint64_t entries = m->name_msgq_ctlmsg.entries_msgq_name;
  const uint64_t msgsize = m->name_msgq_ctlmsg.msgsize_msgq_name;
  const msgq_peercred *cred = msgq_peercred_find(tctx, we->peer_msgq_workentry);
  uint32_t status = msgqerrNONE;
  msgque *q = nullptr;
  if (!p->seg) {
    status = msgqerrFAIL;
  } else if (!cred) {
    MSGQ_TRC(tctx, 2, nullptr, "create request from pid %u without connection credentials refused\n",
             msgq_addr_pid(we->peer_msgq_workentry));
    status = msgqerrACCVIO;
  } else if (key.local != 1 || key.ip != p->ip || key.shm != p->shm_key || int32_t(key.key) < 0) {
    // A shared queue's key names this host and segment; negative numbers
    // are the daemon's own.
    MSGQ_TRC(tctx, 1, nullptr, "create request for key %s refused\n", msgq_key2str(key));
    status = msgqerrINVAL;
  } else if (!geometry_ok(entries, msgsize)) {
    MSGQ_TRC(tctx, 1, nullptr, "create request of %llu entries of %llu bytes refused\n",
             static_cast<unsigned long long>(entries), static_cast<unsigned long long>(msgsize));
    status = msgqerrINVAL;
  }
  if (status == msgqerrNONE) {
    if (key.key == 0) {
      // A generated key is never one a queue left for reuse.
      flags &= ~msgq_create_flag_REUSE;
      key.key = msgq_generate_key(tctx);
    }
    key.incarnation = p->seg_incarnation;
    q = msgq_search_q(tctx, 1, msgq_qinst{0, 0}, key);
    if (q) {
      MSGQ_TRC(tctx, 1, q, "create exists\n");
      msgq_state_change(tctx, q, msgq_aload32(q->msgq_state));
      if (flags & msgq_create_flag_EXCL) status = msgqerrEXIST;
    } else {
      q = msgq_create_shm_q(tctx, entries, 1, 1, msgsize, flags, key, msgq_qinst{0, 0});
      if (q && msgq_insert_q(tctx, q) != msgqerrNONE) {
        MSGQ_TRC(tctx, 1, q, "shared queue table full\n");
        msgq_shm_delete_q(tctx, q);
        q = nullptr;
      }
      if (!q) {
        status = msgqerrNOMEM;
      } else {
        q->msgq_openable = (flags & msgq_create_flag_MULTI) ? 1 : 0;
        msgq_set_permissions(tctx, q, m->mode_msgq_ctlmsg, cred->uid, cred->gid, 1);
        MSGQ_TRC(tctx, 1, q, "created\n");
      }
    }
  }
  if (status == msgqerrNONE) {
    // The queue as it is: its key and its geometry.
    m->key = key;
    m->name_msgq_ctlmsg.entries_msgq_name = q->msgq_entries;
    m->name_msgq_ctlmsg.msgsize_msgq_name = q->msgq_heapreq;
    m->msize2_msgq_ctlmsg = q->msgq_heapreq;
  }
  m->status_msgq_ctlmsg = status;
  m->incarn_msgq_ctlmsg = p->seg_incarnation;
  msgq_send_reply(tctx, we, msgqmsgCREATESHRRSP);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Open (kind 5).

msgque *msgq_open_shared_request(msgq_tctx *tctx, msgq_workentry *we) {
  if (!tctx->daemon) return msgq_refuse_request(tctx, we, msgqmsgOPENSHRRSP, "open shared request");
  msgq_pctx *p = tctx->pctx;
  msgq_ctlmsg *m = msgq_we_msg(we);
  const bool server = m->server_msgq_ctlmsg != 0;
  const bool priv = m->private_msgq_ctlmsg != 0;
  const msgq_key key = m->key;
  const uint32_t access = m->access_msgq_ctlmsg;
  m->qaddr_msgq_ctlmsg = 0;
  MSGQ_TRC(tctx, 1, nullptr, "%s local %d q key %s\n", mode_text(priv), int(server), msgq_key2str(key));
  // A copy: the table may take in other peers during the open at the
  // serving port below.
  const msgq_peercred *found = msgq_peercred_find(tctx, we->peer_msgq_workentry);
  const msgq_peercred cred_copy = found ? *found : msgq_peercred{};
  const msgq_peercred *cred = found ? &cred_copy : nullptr;
  const uint32_t pid = msgq_addr_pid(we->peer_msgq_workentry);
  const msgq_name &name = m->name_msgq_ctlmsg;

  // What the request must be before anything is looked up or made.
  uint32_t status = msgqerrNONE;
  if (!p->seg) {
    status = msgqerrFAIL;
  } else if (!cred) {
    MSGQ_TRC(tctx, 2, nullptr, "open request from pid %u without connection credentials refused\n", pid);
    status = msgqerrACCVIO;
  } else if (access != MSGQ_ACC_READ && access != MSGQ_ACC_RDWR) {
    MSGQ_TRC(tctx, 1, nullptr, "open request for access %u refused\n", access);
    status = msgqerrINVAL;
  } else if (server && key.local != 1) {
    MSGQ_TRC(tctx, 1, nullptr, "open request by key with a name-form key %s refused\n", msgq_key2str(key));
    status = msgqerrINVAL;
  } else if (!server && (std::memcmp(&name.key, &key, sizeof key) != 0 || key.ip == 0 ||
                         !geometry_ok(name.entries_msgq_name, name.msgsize_msgq_name))) {
    MSGQ_TRC(tctx, 1, nullptr, "open request by a name that is none refused\n");
    status = msgqerrINVAL;
  }

  msgque *q = nullptr;
  bool created = false;
  bool counted = false;
  msgq_op *op = nullptr;
  if (status == msgqerrNONE) {
    q = msgq_search_q(tctx, server ? 1 : 0, msgq_qinst{0, 0}, key);
    if (q) {
      msgq_trace_que(tctx, q);
      if (msgq_aload32(q->msgq_busy)) {
        // Another request for the queue is in progress: this one waits.
        msgq_queue_delayed_work(tctx, q, we);
        return nullptr;
      }
    }
    p->pctx_on_wire++;
    counted = true;
    if (!q && server) {
      MSGQ_TRC(tctx, 2, nullptr, "q not found\n");
      status = msgqerrNOENT;
    } else if (!q) {
      // A client queue in the segment stands for the named queue on this
      // host; the opens through it share it.
      if (!client_queue_allowed(tctx, cred->uid, name.entries_msgq_name, name.msgsize_msgq_name)) {
        status = msgqerrNOMEM;
      } else {
        q = msgq_create_shm_q(tctx, name.entries_msgq_name, 0, 0, name.msgsize_msgq_name, 0, key, msgq_qinst{0, 0});
        if (q && msgq_insert_q(tctx, q) != msgqerrNONE) {
          msgq_shm_delete_q(tctx, q);
          q = nullptr;
        }
        if (!q) {
          status = msgqerrNOMEM;
        } else {
          MSGQ_TRC(tctx, 1, q, "cque created \n");
          created = true;
          q->msgq_perm.cuid = cred->uid;
          q->msgq_perm.cgid = cred->gid;
        }
      }
    }
  }
  if (q) msgq_astore32(q->msgq_busy, 1);
  if (status == msgqerrNONE) {
    op = msgq_alloc_op(tctx, 1, "open shared request");
    if (!op) status = msgqerrNOMEM;
  }
  if (status == msgqerrNONE) {
    op->pid = pid;
    op->pid_start = msgq_start32(msgq_proc_start_time(pid));
    op->uid = cred->uid;
    op->gid = cred->gid;
    op->open_shared = 1;
    op->deadline = msgq_expiration(MSGQ_OPENSHR_EXPIRY_MS);
    op->mode = access;
    op->name.key = key;
    // A client queue made here carries the permissions of the queue it
    // stands for only once that queue's server has answered.
    if (!created) status = msgq_check_access(tctx, q, access, cred->uid, cred->gid);
  }
  if (status == msgqerrNONE) {
    switch (msgq_aload32(q->msgq_state)) {
      case msgqstCLOSED:
        q->msgque_opens = 1;
        std::memcpy(q->msgq_addr, tctx->port_addr, sizeof q->msgq_addr);
        msgq_state_change(tctx, q, priv ? msgqstPRIVATE : msgqstSHARED);
        q->msgq_openable = 1;
        break;
      case msgqstPRIVATE:
        if (priv && q->msgq_openable)
          q->msgque_opens++;
        else
          status = msgqerrINVMODE;
        break;
      case msgqstSHARED:
        if (!priv && q->msgq_openable)
          q->msgque_opens++;
        else
          status = msgqerrINVMODE;
        break;
      case msgqstERROR: status = msgqerrQERROR; break;
      default:
        MSGQ_TRC(tctx, 1, q, "open shr rsp inv q state\n");
        status = msgqerrNOENT;
        break;
    }
  }
  if (status == msgqerrNONE) {
    op->name = name;
    op->name.key = key;
    op->que_addr = q;
    if (server) op->local = 1;
    if (!server && created) {
      // Opened at the port that serves the named queue, for the opener.
      msgqerr r = msgq_send_open_request(tctx, q, op);
      if (r == msgqerrNONE) {
        q->msgq_rhandle = msgq_rhandle_rec{op->rindex, op->rgen};
        // The serving side checked the daemon's rights; the opener's are
        // checked here against the permissions it answered with.
        r = msgq_check_access(tctx, q, access, cred->uid, cred->gid);
        if (r != msgqerrNONE) {
          msgq_key k = q->msgq_key;
          k.local = 1;
          msgq_send_close_msg(tctx, op, op->name.owner_msgq_name, msgqmsgCLOSEREQ, msgq_qinst{p->ip, p->shm_key}, k);
        }
      }
      if (r != msgqerrNONE) {
        status = r;
        q->msgque_opens = 0;
      }
    } else {
      op->rindex = q->msgq_rhandle.index;
      op->rgen = q->msgq_rhandle.gen;
    }
  }
  if (status == msgqerrNONE) {
    msgq_astore32(op->state, msgqopOPEN);
    op->open_cgen = tctx->cmpl_gen;
    m->rhandle_msgq_ctlmsg = msgq_op_lookup_handle(op);
    m->qoff_msgq_ctlmsg = msgq_q2off(tctx, q);
    m->shmid_msgq_ctlmsg = p->shmid;
    m->segsize_msgq_ctlmsg = p->seg_size;
  } else {
    if (op) {
      op->que_addr = nullptr;
      msgq_free_op(tctx, op);
    }
    if (created) {
      // The client queue made for this request goes with it.
      q->msgque_opens = 0;
      msgq_shm_delete_q(tctx, q);
      q = nullptr;
    }
  }
  if (counted) {
    MSGQ_QASSERT(tctx, p->pctx_on_wire, "tctx->pctx->pctx_on_wire");
    p->pctx_on_wire--;
  }
  if (q) msgq_astore32(q->msgq_busy, 0);
  m->status_msgq_ctlmsg = status;
  m->incarn_msgq_ctlmsg = p->seg_incarnation;
  msgq_send_reply(tctx, we, msgqmsgOPENSHRRSP);
  return q;
}

// ---------------------------------------------------------------------------
// Close (kind 11, no reply) and the close of a dead process's opens.
//
// The daemon's open record of a queue counts the opens of one process
// through one client record (open_ref); the queue counts the records
// (msgque_opens). Only the process that made an open closes it: a close
// request is taken from the pid of the sender's address, never from the
// message.

namespace {

// The daemon's own queue: the last close closes it (or deletes it when a
// forced delete marked it).
msgqerr close_shared_local(msgq_tctx *tctx, msgq_op *op, bool decr) {
  msgque *q = op->que_addr;
  MSGQ_QASSERT(tctx, tctx->daemon, "tctx->daemon");
  MSGQ_QASSERT(tctx, op->local, "op->local");
  MSGQ_QASSERT(tctx, op->open_shared, "op->open_shared");
  MSGQ_QASSERT(tctx, q->msgq_shmem, "msgq->msgq_shmem");
  MSGQ_QASSERT(tctx, q->msgq_server, "msgq->msgq_server");
  MSGQ_TRC(tctx, 1, q, "decr %s refs %u\n", decr ? "yes" : "no", unsigned(msgq_aload(op->open_ref)));
  if (decr) {
    if (q->msgque_opens == 0) {
      msgq_close_root(tctx, q);
      return msgqerrNONE;
    }
    q->msgque_opens--;
  }
  if (q->msgque_opens != 0) {
    MSGQ_TRC(tctx, 1, q, "busy %u\n", q->msgque_opens);
    return msgqerrBUSY;
  }
  msgq_close_root(tctx, q);
  return msgqerrNONE;
}

// A client queue that stands for a private queue served elsewhere: its
// last close tells the serving port (kind 9) and deletes the client queue.
// A close that cannot be sent keeps the count.
msgqerr close_shared_remote(msgq_tctx *tctx, msgq_op *op, bool decr) {
  msgq_pctx *p = tctx->pctx;
  msgque *q = op->que_addr;
  MSGQ_QASSERT(tctx, q, "msgq");
  MSGQ_QASSERT(tctx, tctx->daemon, "tctx->daemon");
  MSGQ_QASSERT(tctx, op->open_shared, "op->open_shared");
  MSGQ_QASSERT(tctx, !op->local, "!op->local");
  MSGQ_QASSERT(tctx, !q->msgq_server, "!msgq->msgq_server");
  MSGQ_TRC(tctx, 1, q, "decr %s refs %u\n", decr ? "yes" : "no", unsigned(msgq_aload(op->open_ref)));
  const bool took = decr && q->msgque_opens != 0;
  if (took) q->msgque_opens--;
  if (q->msgque_opens != 0) {
    MSGQ_TRC(tctx, 1, q, "busy opens %u\n", q->msgque_opens);
    return msgqerrBUSY;
  }
  // Every record of the client queue carries the handle of the open made at
  // the serving port.
  msgq_key k = q->msgq_key;
  k.local = 1;
  msgqerr r =
      msgq_send_close_msg(tctx, op, op->name.owner_msgq_name, msgqmsgCLOSEREQ, msgq_qinst{p->ip, p->shm_key}, k);
  if (r != msgqerrNONE) {
    MSGQ_TRC(tctx, 1, q, "could not send close\n");
    if (took) q->msgque_opens++;
    return r;
  }
  msgq_state_change(tctx, q, msgqstCLOSED);
  op->que_addr = nullptr;
  msgq_shm_delete_q(tctx, q);
  return msgqerrNONE;
}

// One open of the record ends; the record goes with its last. A close that
// could not be carried out keeps the record (and its count) for a retry.
msgqerr close_daemon_open(msgq_tctx *tctx, msgq_op *op) {
  const uint64_t left = msgq_aload(op->open_ref);
  if (left != 0 && msgq_asub(op->open_ref, 1) - 1 != 0) {
    MSGQ_TRC(tctx, 2, op->que_addr, "close refs %u\n", unsigned(left - 1));
    return msgqerrNONE;
  }
  const bool decr = left != 0;
  msgqerr r = op->local ? close_shared_local(tctx, op, decr) : close_shared_remote(tctx, op, decr);
  if (r != msgqerrNONE && r != msgqerrBUSY) {
    // Not carried out: the open stays counted, with its owner.
    if (decr) msgq_aadd(op->open_ref, 1);
    return r;
  }
  op->que_addr = nullptr;
  msgq_free_op(tctx, op);
  return r;
}

}  // namespace

msgque *msgq_close_shared_request(msgq_tctx *tctx, msgq_workentry *we) {
  if (!tctx->daemon) return msgq_drop_unserved(tctx, we, "close shared request");
  const msgq_ctlmsg *m = msgq_we_msg(we);
  MSGQ_TRC(tctx, 1, nullptr, "%s H[%u]\n", msgq_key2str(m->key), m->rhandle_msgq_ctlmsg);
  msgque *q = msgq_search_q(tctx, m->server_msgq_ctlmsg ? 1 : 0, m->qinstance, m->key);
  if (!q || !q->msgq_shmem) {
    MSGQ_TRC(tctx, 1, nullptr, "que does not exist \n");
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  if (msgq_aload32(q->msgq_busy)) {
    // An open of the queue is being handled: the close comes after it.
    msgq_queue_delayed_work(tctx, q, we);
    return nullptr;
  }
  const uint32_t pid = msgq_addr_pid(we->peer_msgq_workentry);
  msgq_op *op = msgq_lookup_open(tctx, m->rhandle_msgq_ctlmsg, "close request");
  if (op && (op->server_side || !op->open_shared || op->que_addr != q || op->pid != pid)) {
    // Another process's open, or a record of another queue: not the
    // sender's to close.
    MSGQ_TRC(tctx, 2, q, "close of H[%u] by pid %u refused\n", m->rhandle_msgq_ctlmsg, pid);
    msgq_putref_op(tctx, op);
    op = nullptr;
  }
  if (op) {
    close_daemon_open(tctx, op);
    msgq_putref_op(tctx, op);
  }
  msgq_free_workentry(tctx, we);
  return nullptr;
}

void msgq_daemon_close(msgq_tctx *tctx, msgq_op *op) {
  MSGQ_TRC(tctx, 1, op->que_addr, "O[%p] of dead pid %u refs %u\n", static_cast<void *>(op), unsigned(op->pid),
           unsigned(msgq_aload(op->open_ref)));
  if (!op->que_addr || !op->open_shared) {
    // A record of no open (a request in progress) ends with its request.
    return;
  }
  // Every open the dead process held through the record ends.
  for (uint64_t n = msgq_aload(op->open_ref); n > 1; n--) msgq_asub(op->open_ref, 1);
  close_daemon_open(tctx, op);
}

// ---------------------------------------------------------------------------
// Delete (kind 14, answered by kind 15): the queue's owner or creator, by
// the credentials of the sender's connection. Without force a queue that
// is open, or one of whose chains holds messages, answers busy and nothing
// is changed.

msgque *msgq_delete_shared_request(msgq_tctx *tctx, msgq_workentry *we) {
  if (!tctx->daemon) return msgq_refuse_request(tctx, we, msgqmsgDELETESHRRSP, "delete shared request");
  msgq_ctlmsg *m = msgq_we_msg(we);
  const bool force = (m->flags_msgq_ctlmsg & msgq_delete_flag_FORCE) != 0;
  MSGQ_TRC(tctx, 1, nullptr, "%s%s\n", msgq_key2str(m->key), force ? " force" : "");
  const msgq_peercred *cred = msgq_peercred_find(tctx, we->peer_msgq_workentry);
  msgque *q = tctx->pctx->seg ? msgq_search_q(tctx, 1, msgq_qinst{0, 0}, m->key) : nullptr;
  uint32_t status = msgqerrNONE;
  if (!tctx->pctx->seg) {
    status = msgqerrFAIL;
  } else if (!q || !q->msgq_shmem || m->key.local != 1) {
    MSGQ_TRC(tctx, 1, nullptr, "que does not exist \n");
    status = msgqerrNOENT;
  } else if (msgq_aload32(q->msgq_busy)) {
    msgq_queue_delayed_work(tctx, q, we);
    return nullptr;
  } else if (!cred || (cred->uid != q->msgq_perm.uid && cred->uid != q->msgq_perm.cuid)) {
    MSGQ_TRC(tctx, 2, q, "delete by uid %d: owner %u, creator %u\n", cred ? int(cred->uid) : -1, q->msgq_perm.uid,
             q->msgq_perm.cuid);
    status = msgqerrACCVIO;
  } else if (!force && q->msgque_opens != 0) {
    MSGQ_TRC(tctx, 1, q, "delete shared opens %u \n", q->msgque_opens);
    status = msgqerrBUSY;
  } else if (msgque *busy = force ? nullptr : msgq_chain_holding_messages(tctx, q)) {
    MSGQ_TRC(tctx, 1, busy, "delete busy\n");
    status = msgqerrBUSY;
  } else {
    if (force) MSGQ_TRC(tctx, 1, q, "force delete shared opens %u\n", q->msgque_opens);
    if (!msgq_mark_or_delete_chains(tctx, q)) msgq_shm_delete_q(tctx, q);
  }
  m->status_msgq_ctlmsg = status;
  msgq_send_reply(tctx, we, msgqmsgDELETESHRRSP);
  return nullptr;
}
