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
// (the open exchange, msgq_open_exch.cpp). Shared queues need the daemon;
// they are refused with msgqerrFAIL until it is present.
#include "msgq_path.h"

#include "trelk/trelk.h"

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
  msgq_astore32(op->state, msgqopOPEN);
  *opp = op;
  return msgqerrNONE;
}

msgqerr msgq_open_shared(msgq_tctx *tctx, const msgq_name *name, uint32_t flags, uint32_t timeout_ms, msgq_op **opp,
                         uint32_t access, msgq_key key, uint32_t from_open) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  if (from_open && !name) return msgq_open_local(tctx, flags, timeout_ms, opp, access, key);
  MSGQ_TRC(tctx, 1, nullptr, "open shared: daemon requests are not available\n");
  return msgqerrFAIL;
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
