// Queue creation: keys (given or generated), the private queue record with
// its page heap, the permission block and its access check, the queue name
// handed to the creator, and the registration of a record with the
// transport.
#include "msgq_path.h"
#include "msgq_shared.h"

#include "trelk/trelk.h"

#include <unistd.h>

#include <cstring>

// ---------------------------------------------------------------------------
// Registration of a queue record with the transport. These forms register
// records in this process's memory; the records of the daemon segment join
// with the RDMA path.

msgqerr msgq_map_q(msgq_tctx *tctx, msgque *q) {
  MSGQ_TRC(tctx, 1, q, "\n");
  if (q->msgq_mapped) {
    MSGQ_TRC(tctx, 1, q, "q already mapped\n");
    return msgqerrNONE;
  }
  trelk_ctx *lctx = tctx->lctx;
  if (!trelk_ctx_ok(lctx) || !tctx->port) {
    // A thread without a port (the daemon's own context) registers nothing;
    // the record is used only inside this process.
    return msgqerrNONE;
  }
  trelk_err err;
  trelk_err_clear(&err);
  lrqs rqs{0, 0};
  uint32_t st = lctx->trelk_reg(&err, &rqs, lctx, tctx->port, q, q->msgq_msize, &q->msgq_regbid, 0, 0);
  if (st != TRELK_DONE) {
    MSGQ_TRC(tctx, 3, q, "map q Failed to get lkey \n");
    return trelk2msgqerr(st);
  }
  std::memcpy(&q->msgq_lbid, &q->msgq_regbid, sizeof q->msgq_lbid);
  q->msgq_mapped = 1;
  return msgqerrNONE;
}

void msgq_unmap_q(msgq_tctx *tctx, msgque *q) {
  if (!q->msgq_mapped) return;
  trelk_ctx *lctx = tctx->lctx;
  if (trelk_ctx_ok(lctx)) {
    trelk_err err;
    trelk_err_clear(&err);
    lrqs rqs{0, 0};
    if (lctx->trelk_dereg(&err, &rqs, lctx, tctx->port, &q->msgq_regbid, MSGQ_DEREG_FLAGS, 0) != TRELK_DONE)
      MSGQ_TRC(tctx, 2, q, "Failed to free trelk bid\n");
  }
  q->msgq_mapped = 0;
}

// ---------------------------------------------------------------------------
// Keys and permissions.

uint32_t msgq_generate_key(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  uint32_t k;
  if (tctx->daemon && p->seg)
    k = --p->seg->keygen_msgq_seg_hdr;
  else
    k = --p->key_gen;
  MSGQ_TRC(tctx, 1, nullptr, "generated key value %u\n", k);
  return k;
}

void msgq_set_permissions(msgq_tctx *, msgque *q, uint32_t mode, uint32_t uid, uint32_t gid, uint32_t set_creator) {
  q->msgq_perm.mode = mode;
  q->msgq_perm.uid = uid;
  q->msgq_perm.gid = gid;
  if (set_creator) {
    q->msgq_perm.cuid = uid;
    q->msgq_perm.cgid = gid;
  }
}

msgqerr msgq_check_access(msgq_tctx *tctx, msgque *q, uint32_t access, uint32_t euid, uint32_t egid) {
  const msgq_perm_rec &pm = q->msgq_perm;
  uint32_t rbit, wbit;
  if (euid == pm.uid) {
    rbit = 0400;
    wbit = 0200;
  } else if (egid == pm.gid) {
    rbit = 040;
    wbit = 020;
  } else {
    rbit = 04;
    wbit = 02;
  }
  // Reading and writing needs both bits of the class: a write-only class
  // cannot consume messages.
  bool ok = (access == MSGQ_ACC_READ && (pm.mode & rbit)) ||
            (access == MSGQ_ACC_RDWR && (pm.mode & rbit) && (pm.mode & wbit));
  if (ok) return msgqerrNONE;
  MSGQ_TRC(tctx, 2, q, "access error euid %u egid %uaccess %s q euid %u q egid %u q mode %u\n", euid, egid,
           access == MSGQ_ACC_READ ? "read" : "write", pm.uid, pm.gid, pm.mode);
  return msgqerrACCVIO;
}

// ---------------------------------------------------------------------------
// Records.

msgque *msgq_create_pvt_q(msgq_tctx *tctx, uint64_t entries, uint32_t, uint32_t heap, uint64_t msgsize, uint32_t flags,
                          msgq_key key) {
  if (entries == 0 || entries > MSGQ_MAX_ENTRIES || msgsize < MSGQ_MIN_DATA_BYTES || msgsize > MSGQ_MAX_DATA_BYTES) {
    MSGQ_TRC(tctx, 1, nullptr, "create: %llu entries of data size %llu refused\n",
             static_cast<unsigned long long>(entries), static_cast<unsigned long long>(msgsize));
    return nullptr;
  }
  uint64_t size = msgq_compute_qsize(entries, msgsize, 1, heap);
  // A record without a page heap is an instance queue, which its opener
  // writes into from its own process.
  msgque *q = msgq_alloc_q(tctx, size, "private", heap ? msgqrecLOCAL : msgqrecPEERS);
  if (!q) return nullptr;
  q->msgq_entries = entries;
  q->msgq_key = key;
  q->msgq_heapreq = msgsize;
  q->msgq_heap_size = msgsize;
  q->msgq_flags = flags;
  q->msgq_server = 1;
  q->msgq_shmem = 0;
  q->msgq_msize = size;
  q->msgq_openable = (flags & msgq_create_flag_MULTI) ? 1 : 0;
  msgq_init_ring(tctx, q);
  msgq_init_q(tctx, q, 1, heap);
  if (heap) msgq_heap_initialize(tctx, q, msgq_heap_of(q), q->msgq_heap_base, q->msgq_heap_size, entries);
  // The waiters' semaphore and the queue lock must be set up before any
  // thread can wait on them.
  if (msgq_setup_sems(tctx, q) != 0) {
    msgq_free_q(tctx->pctx, q);
    return nullptr;
  }
  if (msgq_map_q(tctx, q) != 0) {
    MSGQ_TRC(tctx, 2, q, "private: msgq map failed\n");
    sem_destroy(&q->msgq_wait_sem);
    sem_destroy(&q->msgq_lock_sem);
    msgq_private_delete_q(tctx, q);
    return nullptr;
  }
  return q;
}

// ---------------------------------------------------------------------------
// Creation.

msgqerr msgq_create_private(msgq_tctx *tctx, uint64_t msgsize, uint64_t entries, int32_t *keyp, msgq_name *name,
                            uint32_t mode, uint32_t flags) {
  msgq_pvt_lock(tctx);
  msgq_key key{0, 1, 0, tctx->ip, 0};
  key.key = *keyp != 0 ? uint32_t(*keyp) : msgq_generate_key(tctx);
  msgque *q = msgq_create_pvt_q(tctx, entries, 1, 1, msgsize, flags, key);
  if (!q) {
    msgq_pvt_unlock(tctx);
    return msgqerrNOMEM;
  }
  q->msgq_instance = msgq_qinst{0, 0};
  msgq_set_permissions(tctx, q, mode, uint32_t(geteuid()), uint32_t(getegid()), 1);
  if (msgq_insert_q(tctx, q) != 0) {
    msgq_private_delete_q(tctx, q);
    msgq_pvt_unlock(tctx);
    return msgqerrNOMEM;
  }
  msgq_pvt_unlock(tctx);

  std::memcpy(name->owner_msgq_name, q->msgq_addr, sizeof name->owner_msgq_name);
  name->key = key;
  name->entries_msgq_name = entries;
  name->msgsize_msgq_name = msgsize;
  *keyp = int32_t(key.key);
  return msgqerrNONE;
}

msgqerr msgq_create_shared(msgq_tctx *tctx, uint64_t msgsize, uint64_t entries, int32_t *keyp, msgq_name *name,
                           uint32_t mode, uint32_t flags, uint32_t timeout_ms) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  msgq_pctx *p = tctx->pctx;
  if (tctx->daemon) return msgqerrINVAL;
  if (p->daemon_port == 0) {
    MSGQ_TRC(tctx, 1, nullptr, "create shared: no daemon port\n");
    return msgqerrFAIL;
  }
  msgq_pvt_lock(tctx);
  msgq_op *op = msgq_alloc_op(tctx, 1, "create shared");
  if (!op) {
    msgq_pvt_unlock(tctx);
    return msgq_aload32(p->daemon_pid) != 0 ? msgqerrNOMEM : msgqerrFAIL;
  }
  msgq_astore32(op->state, msgqopCREATE_SENT);
  // The exchange always has a deadline.
  op->deadline = msgq_expiration(timeout_ms ? timeout_ms : MSGQ_EXCHANGE_DEFAULT_MS);
  // The key asked for (0: the daemon makes one), for the answer's check.
  op->name.key = msgq_key{op->incarnation, 1, uint32_t(*keyp), tctx->ip, p->shm_key};
  msgq_workentry *we = msgq_new_daemon_request(tctx, op, msgqmsgCREATESHRREQ);
  if (!we) {
    msgq_free_op(tctx, op);
    msgq_pvt_unlock(tctx);
    return msgqerrNOMEM;
  }
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->server_msgq_ctlmsg = 1;
  m->key = op->name.key;
  m->name_msgq_ctlmsg.entries_msgq_name = entries;
  m->name_msgq_ctlmsg.msgsize_msgq_name = msgsize;
  m->msize2_msgq_ctlmsg = msgsize;
  m->pid_msgq_ctlmsg = op->pid;
  m->flags_msgq_ctlmsg = flags;
  m->mode_msgq_ctlmsg = mode;
  m->euid_msgq_ctlmsg = op->uid;
  m->egid_msgq_ctlmsg = op->gid;
  msgq_pvt_unlock(tctx);
  msgqerr r = msgq_post_work(tctx, we);
  if (r == msgqerrNONE) msgq_await_daemon(tctx, op, msgqopCREATE_SENT, "create shared  : open timedout\n");
  msgq_pvt_lock(tctx);
  if (r == msgqerrNONE && op->status == msgqerrNONE && msgq_aload32(op->state) == msgqopCREATED) {
    // The queue's name: served by the daemon, its key in name form, its
    // geometry as the daemon answered it (an existing queue's own).
    std::memcpy(name->owner_msgq_name, op->daemon_addr, sizeof name->owner_msgq_name);
    name->key = op->name.key;
    name->key.local = 0;
    name->entries_msgq_name = op->name.entries_msgq_name;
    name->msgsize_msgq_name = op->name.msgsize_msgq_name;
    *keyp = int32_t(name->key.key);
  } else if (r == msgqerrNONE) {
    r = msgqerr(op->status == msgqerrNONE ? uint32_t(msgqerrFAIL) : op->status);
  }
  msgq_free_op(tctx, op);
  msgq_pvt_unlock(tctx);
  return r;
}

msgqerr trelk_msgq_create(msgq_tctx *tctx, uint64_t msgsize, uint64_t entries, int32_t *key, msgq_name *name,
                          uint32_t flags, uint32_t mode, uint32_t timeout_ms) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  if (!key || !name) {
    MSGQ_TRC(tctx, 1, nullptr, "create: no %s\n", key ? "name record" : "key argument");
    return msgqerrINVAL;
  }
  if (*key < 0) {
    MSGQ_TRC(tctx, 1, nullptr, "create invalid key %d \n", *key);
    return msgqerrINVAL;
  }
  // A queue needs at least one slot and a heap of at least one page.
  if (entries == 0 || entries > MSGQ_MAX_ENTRIES || msgsize < MSGQ_MIN_DATA_BYTES || msgsize > MSGQ_MAX_DATA_BYTES) {
    MSGQ_TRC(tctx, 1, nullptr, "create invalid size entries %llu msgsize %llu\n",
             static_cast<unsigned long long>(entries), static_cast<unsigned long long>(msgsize));
    return msgqerrINVAL;
  }
  if (tctx->ip == 0) {
    // A name must carry the host's address.
    MSGQ_TRC(tctx, 1, nullptr, "create: thread has no ip address\n");
    return msgqerrINVAL;
  }
  if (flags & msgq_create_flag_SHARED)
    return msgq_create_shared(tctx, msgsize, entries, key, name, mode, flags, timeout_ms);
  return msgq_create_private(tctx, msgsize, entries, key, name, mode, flags);
}
