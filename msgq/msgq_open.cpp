// Queue open: a thread gets a handle to a queue of its process by key. A
// second open of the same key with the same access shares the process's
// open record; each thread counts its own opens in its throp entry. The
// access of a handle is the one its open asked for: an open with another
// access than the existing record's gets a record (and handle) of its own,
// and an open in the other mode (shared or private) than the existing
// record's is answered as if nothing had been opened (the open finds the
// queue in the other mode, or fails for want of a daemon).
//
// An open by name asks the queue's serving thread for an instance queue
// (the open exchange, msgq_open_exch.cpp). A shared open (flag SHARED)
// asks the daemon, by key for a queue of its segment, by name for a client
// queue in the segment through which the opener writes into the named
// queue; the opener then uses the record in the segment itself. A thread
// uses the segment only with a thread id of the daemon's.
#include "msgq_path.h"
#include "msgq_shared.h"

#include "trelk/trelk.h"

#include <cstring>

namespace {

inline uint32_t client_handle(const msgq_op *op) { return (uint32_t(op->hindex) << 16) | op->hgen; }

void release_op(msgq_tctx *tctx, msgq_op *op) {
  // The record was never handed out: no thread counts it.
  msgq_free_op(tctx, op);
}

// An open record of a queue served through the daemon segment, or of a
// queue of this process that its first open made shared.
bool op_is_shared(const msgq_op *op) {
  return op->open_shared || msgq_aload32(op->que_addr->msgq_state) == msgqstSHARED;
}

// The segment's queues know their users by the daemon's thread ids (slot
// locks, waiter registrations, journals): a thread begun before its process
// knew the daemon takes one before it uses any of them. Called with the
// process lock held, which it gives up meanwhile.
msgqerr take_daemon_id(msgq_tctx *tctx) {
  if (tctx->id_from_daemon) return msgqerrNONE;
  msgq_pvt_unlock(tctx);
  msgqerr r = msgq_use_daemon_id(tctx);
  msgq_pvt_lock(tctx);
  if (r != msgqerrNONE)
    MSGQ_TRC(tctx, 1, nullptr, "open shared: no thread id of the daemon (%s)\n", msgq_error_string(r));
  return r;
}

}  // namespace

bool msgq_open_stale(msgq_tctx *tctx, const msgq_op *op) {
  if (!op->open_shared) return false;
  const msgq_seg_hdr *seg = tctx->pctx->seg;
  return !seg || op->incarnation != msgq_aload(const_cast<msgq_seg_hdr *>(seg)->incarnation_msgq_seg_hdr);
}

void msgq_throp_add(msgq_tctx *tctx, msgq_op *op) {
  ::throp &t = tctx->throp[op->hindex];
  if (t.index != op->hindex || t.generation != op->hgen) {
    // The entry belonged to an earlier open under this index.
    t.index = op->hindex;
    t.generation = op->hgen;
    t.open_ref = 0;
    t.rdma_ops_pending = 0;
  }
  if (++t.open_ref == 1) t.rdma_ops_pending = 0;
}

msgqerr msgq_open_local(msgq_tctx *tctx, uint32_t flags, uint32_t timeout_ms, msgq_op **opp, uint32_t access,
                        msgq_key key) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  msgq_pctx *p = tctx->pctx;
  msgq_op *op = msgq_alloc_op(tctx, 0, "open local");
  if (!op) return p->daemon_port && p->daemon_pid == 0 ? msgqerrFAIL : msgqerrNOMEM;
  msgque *q = msgq_search_q(tctx, 1, msgq_qinst{0, 0}, key);
  if (!q) {
    release_op(tctx, op);
    if (p->daemon_port == 0) {
      // No daemon to ask: the key names no queue of this process.
      MSGQ_TRC(tctx, 1, nullptr, "open local: key %s not found\n", msgq_key2str(key));
      return msgqerrNOENT;
    }
    return msgq_open_shared(tctx, nullptr, flags, timeout_ms, opp, access, key, 0);
  }
  msgqerr r = msgq_check_access(tctx, q, access, op->uid, op->gid);
  if (r != msgqerrNONE) {
    release_op(tctx, op);
    return r;
  }
  if (q->msgq_shmem && !tctx->id_from_daemon) {
    // The record may go while the lock is given up: looked up again.
    release_op(tctx, op);
    r = take_daemon_id(tctx);
    return r != msgqerrNONE ? r : msgq_open_local(tctx, flags, timeout_ms, opp, access, key);
  }
  if (q->msgq_shmem) {
    // A queue of the daemon's segment another open of the process found:
    // used in the segment, by a thread with an id of the daemon's, through
    // the thread's registration of the segment.
    if (!tctx->id_from_daemon || !p->seg) {
      MSGQ_TRC(tctx, 1, q, "open local: segment queue needs a thread id of the daemon\n");
      release_op(tctx, op);
      return msgqerrFAIL;
    }
    if (msgq_map_segment(tctx) != msgqerrNONE) {
      MSGQ_TRC(tctx, 1, q, "could not map shared q\n");
      release_op(tctx, op);
      return msgqerrNOMEM;
    }
  }
  bool shared = (flags & msgq_create_flag_SHARED) != 0;
  switch (msgq_aload32(q->msgq_state)) {
    case msgqstCLOSED:
      msgq_state_change(tctx, q, shared ? msgqstSHARED : msgqstPRIVATE);
      q->msgque_opens = 1;
      break;
    case msgqstPRIVATE:
      if (shared) {
        release_op(tctx, op);
        return msgqerrINVMODE;
      }
      q->msgque_opens++;
      break;
    case msgqstSHARED:
      if (!shared) {
        release_op(tctx, op);
        return msgqerrINVMODE;
      }
      q->msgque_opens++;
      break;
    case msgqstERROR: release_op(tctx, op); return msgqerrQERROR;
    default:
      MSGQ_TRC(tctx, 1, q, "open pvt local inv q state\n");
      release_op(tctx, op);
      return msgqerrINVAL;
  }
  op->local = 1;
  op->que_addr = q;
  op->status = 0;
  op->mode = access;
  op->open_cgen = tctx->cmpl_gen;
  if (q->msgq_shmem) {
    // It goes with the segment's daemon like the open that found it.
    op->open_shared = 1;
    op->daemon_pid = p->daemon_pid;
    op->incarnation = msgq_aload(p->seg->incarnation_msgq_seg_hdr);
    msgq_aadd(p->seg_refs, 1);
    msgq_aadd(tctx->tctx_shmref, 1);
  }
  msgq_astore32(op->state, msgqopOPEN);
  *opp = op;
  return msgqerrNONE;
}

msgqerr msgq_open_shared(msgq_tctx *tctx, const msgq_name *name, uint32_t flags, uint32_t timeout_ms, msgq_op **opp,
                         uint32_t access, msgq_key key, uint32_t from_open) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  if (from_open && !name) return msgq_open_local(tctx, flags, timeout_ms, opp, access, key);
  MSGQ_QASSERT(tctx, !tctx->daemon, "!tctx->daemon");
  msgq_pctx *p = tctx->pctx;
  if (!tctx->id_from_daemon) {
    msgqerr r = take_daemon_id(tctx);
    if (r != msgqerrNONE) return r;
    // The process may only now have learnt the segment's key.
    if (!name) key.shm = p->shm_key;
  }
  msgq_op *op = msgq_alloc_op(tctx, 1, "open shared");
  if (!op) return p->daemon_port && msgq_aload32(p->daemon_pid) == 0 ? msgqerrFAIL : msgqerrNOMEM;
  // The key the answer must name: the name's, or the one built for the key.
  if (name) {
    op->name = *name;
  } else {
    op->local = 1;
    op->name.key = key;
  }
  // The exchange always has a deadline.
  op->deadline = msgq_expiration(timeout_ms ? timeout_ms : MSGQ_EXCHANGE_DEFAULT_MS);
  op->mode = access;
  msgq_workentry *we = msgq_new_daemon_request(tctx, op, msgqmsgOPENSHRREQ);
  if (!we) {
    release_op(tctx, op);
    return msgqerrNOMEM;
  }
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->server_msgq_ctlmsg = op->local;
  m->key = op->name.key;
  m->pid_msgq_ctlmsg = op->pid;
  m->private_msgq_ctlmsg = (flags & msgq_create_flag_SHARED) ? 0 : 1;
  m->access_msgq_ctlmsg = access;
  m->euid_msgq_ctlmsg = op->uid;
  m->egid_msgq_ctlmsg = op->gid;
  if (name)
    m->name_msgq_ctlmsg = *name;
  else
    std::memcpy(&m->name_msgq_ctlmsg, tctx->port_addr, MSGQ_ADDR_BYTES);

  msgq_pvt_unlock(tctx);
  msgqerr r = msgq_post_work(tctx, we);
  if (r == msgqerrNONE) msgq_await_daemon(tctx, op, msgqopALLOCATED, "open shared:q open timedout\n");
  msgq_pvt_lock(tctx);
  if (r == msgqerrNONE && op->status == msgqerrNONE && msgq_aload32(op->state) == msgqopOPEN) {
    msgq_trace_que(tctx, op->que_addr);
    *opp = op;
    return msgqerrNONE;
  }
  if (r == msgqerrNONE) r = msgqerr(op->status == msgqerrNONE ? uint32_t(msgqerrFAIL) : op->status);
  release_op(tctx, op);
  return r;
}

msgqerr msgq_open_private(msgq_tctx *tctx, const msgq_name *name, uint32_t flags, uint32_t timeout_ms, msgq_op **opp,
                          uint32_t access, msgq_key key) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  if (name) return msgq_open_remote(tctx, name, flags, timeout_ms, opp, access);
  return msgq_open_local(tctx, flags, timeout_ms, opp, access, key);
}

msgqerr trelk_msgq_open(msgq_tctx *tctx, uint32_t keyarg, const msgq_name *name, uint32_t *handle, uint32_t flags,
                        uint32_t timeout_ms, uint32_t access) {
  msgq_pctx *p = tctx->pctx;
  const bool shared = (flags & msgq_create_flag_SHARED) != 0;
  MSGQ_TRC(tctx, 1, nullptr, "K[%x]\n", keyarg);
  if (!handle) {
    MSGQ_TRC(tctx, 1, nullptr, "open : no handle argument\n");
    return msgqerrINVAL;
  }
  *handle = 0;
  if (keyarg == 0 && !name) {
    MSGQ_TRC(tctx, 1, nullptr, "open : key and qname are null \n");
    return msgqerrINVAL;
  }
  if (access != MSGQ_ACC_READ && access != MSGQ_ACC_RDWR) {
    MSGQ_TRC(tctx, 1, nullptr, "open : invalid access %u\n", access);
    return msgqerrINVAL;
  }
  msgq_key key;
  if (name) {
    key = name->key;
    if (key.ip == 0) {
      MSGQ_TRC(tctx, 1, nullptr, "open : name without an ip address\n");
      return msgqerrINVAL;
    }
  } else {
    key = msgq_key{0, 1, keyarg, tctx->ip, shared ? p->shm_key : 0};
  }
  const uint32_t local = name ? 0 : 1;
  // Waits for another thread's open of the key end with the call's deadline.
  const uint64_t deadline = msgq_expiration(timeout_ms);

  msgq_pvt_lock(tctx);
  for (;;) {
    msgq_op *op = msgq_lookup_open_key(tctx, local, "open", key, access);
    if (!op) break;
    uint32_t st = msgq_aload32(op->state);
    if (st == msgqopOPEN && op_is_shared(op) != shared) {
      // The key is open in the other mode: the open goes its own way and
      // meets the mismatch there.
      MSGQ_TRC(tctx, 1, nullptr, "open : key open %s, not shared with a %s open\n", shared ? "private" : "shared",
               shared ? "shared" : "private");
      msgq_putref_op(tctx, op);
      break;
    }
    if (st == msgqopOPEN) {
      msgqerr r = msgq_check_access(tctx, op->que_addr, access, op->uid, op->gid);
      if (r != msgqerrNONE) {
        msgq_putref_op(tctx, op);
        msgq_pvt_unlock(tctx);
        return r;
      }
      if (op->open_shared && op->que_addr->msgq_shmem && !tctx->id_from_daemon) {
        // Looked up again once the thread has its id.
        msgq_putref_op(tctx, op);
        msgqerr r = take_daemon_id(tctx);
        if (r != msgqerrNONE) {
          msgq_pvt_unlock(tctx);
          return r;
        }
        continue;
      }
      if (op->open_shared && op->que_addr->msgq_shmem && msgq_map_segment(tctx) != msgqerrNONE) {
        // This thread cannot reach the segment's records through the
        // transport; the record stays as it is for the threads that can.
        msgq_putref_op(tctx, op);
        msgq_pvt_unlock(tctx);
        MSGQ_TRC(tctx, 1, nullptr, "could not map shared q\n");
        return msgqerrNOMEM;
      }
      MSGQ_TRC(tctx, 1, nullptr, "sharing op opens %u \n", unsigned(op->open_ref));
      msgq_aadd(op->open_ref, 1);
      msgq_throp_add(tctx, op);
      *handle = client_handle(op);
      msgq_putref_op(tctx, op);
      msgq_pvt_unlock(tctx);
      return msgqerrNONE;
    }
    if (st == msgqopLOST) {
      msgq_putref_op(tctx, op);
      msgq_pvt_unlock(tctx);
      MSGQ_TRC(tctx, 1, nullptr, "open : returning daemon died\n");
      return msgqerrALREADY;
    }
    if (flags & msgq_open_flag_NOWAIT) {
      msgq_putref_op(tctx, op);
      msgq_pvt_unlock(tctx);
      MSGQ_TRC(tctx, 1, nullptr, "open : returning eagain\n");
      return msgqerrAGAIN;
    }
    uint32_t status = op->status;
    msgq_putref_op(tctx, op);
    if (st != msgqopALLOCATED && status != 0) {
      msgq_pvt_unlock(tctx);
      MSGQ_TRC_ON(tctx, nullptr, "open : expected status %d got %d returning %d\n", 4, int(st), int(status));
      return status;
    }
    // Another thread's open of the key is in progress (or the record is
    // between states): wait for it, within this call's deadline.
    msgq_pvt_unlock(tctx);
    if (msgq_deadline_passed(deadline)) return msgqerrTIMEDOUT;
    msgq_rwait(tctx, 10);
    msgq_pvt_lock(tctx);
  }

  msgq_op *op = nullptr;
  msgqerr r;
  if (shared) {
    if (p->daemon_port == 0) {
      MSGQ_TRC(tctx, 3, nullptr, "open shrd no daemon port\n");
      msgq_pvt_unlock(tctx);
      return msgqerrFAIL;
    }
    r = msgq_open_shared(tctx, name, flags, timeout_ms, &op, access, key, 1);
  } else {
    r = msgq_open_private(tctx, name, flags, timeout_ms, &op, access, key);
  }
  if (r == msgqerrNONE) {
    msgq_throp_add(tctx, op);
    *handle = client_handle(op);
  }
  msgq_pvt_unlock(tctx);
  return r;
}
