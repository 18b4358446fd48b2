// Queue control and memory registration: the status of an open queue (the
// 624-byte msgq_stat), a new permission mode, and the registrations of
// client memory that writes to a remote queue send from without a copy.
// Registrations take their handles from the table of open handles.
//
// The enumeration goes through the daemon (msgq_ipc_enum, msgq_shared.cpp).
#include "msgq_path.h"

#include "trelk/trelk.h"

#include <cstring>

namespace {

// Instance queues reported beside their root.
constexpr uint32_t kReported = MSGQ_MAX_INSTANCES + 1;
// Walks of an instance chain stop after this many queues.
constexpr uint32_t kChainBound = 64;

// The open's queue, then (for a root this process serves) its instance
// queues slot by slot, each chain from its head; at most kReported.
uint32_t reported_queues(msgq_tctx *tctx, msgque *q, msgque **out) {
  uint32_t n = 0;
  out[n++] = q;
  if (!q->msgq_server || q->msgq_root != 0) return n;
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS && n < kReported; i++) {
    uint64_t off = msgq_aload(q->msgq_instab[i]);
    for (uint32_t c = 0; off != 0 && c < kChainBound && n < kReported; c++) {
      msgque *qi = msgq_inst_q(tctx, off);
      out[n++] = qi;
      off = msgq_aload(qi->msgq_chain);
    }
  }
  return n;
}

// Whether a registration of the thread's is still used by a write.
bool own_registration_in_use(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  bool used = false;
  msgq_pvt_lock(tctx);
  for (msgq_list *e = p->memlist.next; e != &p->memlist && !used; e = e->next) {
    const msgq_memreg *reg = MSGQ_CONTAINER(e, msgq_memreg, link);
    used = reg->owner == tctx->id && !reg->orphan && reg->writes != 0;
  }
  msgq_pvt_unlock(tctx);
  return used;
}

}  // namespace

// ---------------------------------------------------------------------------
// Status and mode.

void msgq_get_lswriter(msgq_tctx *tctx, msgque *q, uint32_t *pid, uint32_t *ip) {
  const msgq_ring *ring = msgq_ring_of(q);
  const msgqe *last = msgq_slot(ring, 0);
  uint64_t seqno = msgq_aload(last->msgqe_seqno);
  for (uint32_t i = 1; i < ring->count; i++) {
    const msgqe *e = msgq_slot(ring, i);
    const uint64_t s = msgq_aload(e->msgqe_seqno);
    if (s > seqno) {
      last = e;
      seqno = s;
    }
  }
  *pid = msgq_aload32(last->msgqe_pid);
  *ip = q->msgq_instance.ip;
  MSGQ_TRC(tctx, 1, q, "%p last writer pid %u ip %s seqno %u \n", static_cast<void *>(q), *pid,
           msgq_instance2str(q->msgq_instance), uint32_t(seqno));
}

msgqerr msgq_ipc_get(msgq_tctx *tctx, msgq_op *op, msgq_stat *st) {
  msgque *q = op->que_addr;
  msgque *qs[kReported];
  const uint32_t n = reported_queues(tctx, q, qs);
  st->msgsize = q->msgq_heapreq;
  st->entries = q->msgq_entries;
  st->qbytes = q->msgq_msize * n;
  for (uint32_t i = 0; i < n; i++) {
    st->active[i] = msgq_active_entries(tctx, qs[i]);
    st->active_bytes[i] = msgq_active_bytes(tctx, qs[i]);
    msgq_get_lswriter(tctx, qs[i], &st->lspid[i], &st->lsip[i]);
  }
  // The thread that serves the queue: this process's for a queue it serves,
  // the one the name gives for a queue of another process.
  std::memcpy(st->server_addr, q->msgq_server ? q->msgq_addr : op->name.owner_msgq_name, MSGQ_ADDR_BYTES);
  st->key = q->msgq_key;
  st->key.local = 0;
  st->entries2 = q->msgq_entries;
  st->msgsize2 = q->msgq_heapreq;
  st->sysv_key = q->msgq_key.key;
  st->uid = q->msgq_perm.uid;
  st->gid = q->msgq_perm.gid;
  st->cuid = q->msgq_perm.cuid;
  st->cgid = q->msgq_perm.cgid;
  st->mode = q->msgq_perm.mode;
  st->perm_reserved = q->msgq_perm.perm_rsv2;
  st->nqueues = n;
  st->lrpid = msgq_aload32(q->msgq_lrpid);
  return msgqerrNONE;
}

msgqerr msgq_ipc_set(msgq_tctx *tctx, msgq_op *op, const msgq_stat *st) {
  msgque *q = op->que_addr;
  if (!q->msgq_server) {
    // A writer's shadow only mirrors the permissions of another process's
    // queue: changing them here would change nothing.
    MSGQ_TRC(tctx, 1, q, "ctl ipc set on a queue of another process\n");
    return msgqerrINVAL;
  }
  if (q->msgque_opens >= 2) {
    MSGQ_TRC(tctx, 1, q, "ctl ipc set opens %u\n", q->msgque_opens);
    return msgqerrINVAL;
  }
  // Only the queue's owner or its creator sets its mode (write access is not
  // enough); the setter becomes owner, so nobody else can make himself one.
  const msgq_perm_rec &pm = q->msgq_perm;
  if (op->uid != pm.uid && op->uid != pm.cuid) {
    MSGQ_TRC(tctx, 2, q, "ctl ipc set by uid %u: owner %u, creator %u\n", op->uid, pm.uid, pm.cuid);
    return msgqerrACCVIO;
  }
  msgq_set_permissions(tctx, q, st->mode, op->uid, op->gid, 0);
  return msgqerrNONE;
}

msgqerr trelk_msgq_ctl(msgq_tctx *tctx, uint32_t handle, uint32_t command, msgq_stat *st, uint32_t timeout_ms) {
  MSGQ_TRC(tctx, 1, nullptr, "ctl \n");
  if (tctx->daemon) {
    // The daemon has no client threads of its own.
    MSGQ_TRC(tctx, 1, nullptr, "ctl on the daemon's thread refused\n");
    return msgqerrINVAL;
  }
  if (command != MSGQ_CTL_STAT && command != MSGQ_CTL_SET && command != MSGQ_CTL_ENUM) {
    MSGQ_TRC(tctx, 1, nullptr, "ctl: unknown command %u\n", command);
    return msgqerrINVAL;
  }
  if (!st) {
    MSGQ_TRC(tctx, 1, nullptr, "ctl: no stat record\n");
    return msgqerrINVAL;
  }
  if (command == MSGQ_CTL_ENUM) return msgq_ipc_enum(tctx, st, timeout_ms);

  msgq_pvt_lock(tctx);
  msgq_op *op = msgq_lookup_open(tctx, msgq_handle_swap(handle), "ctl");
  msgqerr r = msgqerrNONE;
  if (!op) {
    msgq_pvt_unlock(tctx);
    return msgqerrINVAL;
  }
  const uint32_t state = msgq_aload32(op->state);
  msgque *q = op->que_addr;
  if (op->server_side || !q) {
    // The serving side's record of another process's open is not a handle
    // of this process's client.
    MSGQ_TRC(tctx, 1, nullptr, "ctl: H[%u] is no open of this process\n", handle);
    r = msgqerrINVAL;
  } else if (state != msgqopOPEN) {
    r = state == msgqopLOST ? msgqerrFAIL : msgqerrINVAL;
  } else if (op->open_shared && msgq_open_stale(tctx, op)) {
    MSGQ_TRC(tctx, 1, q, "ctl: open from before a daemon restart\n");
    r = msgqerrFAIL;
  } else {
    // A queue of the daemon segment: the change is journaled first, for
    // recovery of a thread that dies inside it.
    if (op->open_shared) msgq_journal_step(tctx, q, msgqjMODIFY, state_modify_ctl);
    if (op->open_shared && msgq_open_stale(tctx, op))
      r = msgqerrFAIL;
    else
      r = command == MSGQ_CTL_STAT ? msgq_ipc_get(tctx, op, st) : msgq_ipc_set(tctx, op, st);
    if (op->open_shared) msgq_journal_step(tctx, q, msgqjMODIFY, state_none);
  }
  msgq_putref_op(tctx, op);
  msgq_pvt_unlock(tctx);
  return r;
}

// ---------------------------------------------------------------------------
// Memory registration.

msgqerr trelk_msgq_register_memory(msgq_tctx *tctx, uint32_t handle, void *addr, uint64_t len, uint64_t *mhandle) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  if (!mhandle) {
    MSGQ_TRC(tctx, 1, nullptr, "register: no memory handle argument\n");
    return msgqerrINVAL;
  }
  *mhandle = 0;
  msgq_pctx *p = tctx->pctx;
  msgq_pvt_lock(tctx);
  msgq_op *op = msgq_lookup_open(tctx, msgq_handle_swap(handle), "register");
  if (!op || op->server_side) {
    if (op) msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    return msgqerrNOENT;
  }
  if (op->local) {
    // A queue of this process is written without the transport.
    MSGQ_TRC(tctx, 1, op->que_addr, "register: a queue of this process\n");
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    return msgqerrINVAL;
  }
  auto done = [&](msgqerr r) {
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    return r;
  };
  auto *reg = static_cast<msgq_memreg *>(msgq_default_malloc(p, sizeof(msgq_memreg)));
  if (!reg) return done(msgqerrNOMEM);
  std::memset(static_cast<void *>(reg), 0, sizeof *reg);
  msgq_list_init(&reg->link);
  trelk_ctx *lctx = tctx->lctx;
  uint32_t st = TRELK_ERROR;
  if (trelk_ctx_ok(lctx) && tctx->port) {
    trelk_err err;
    trelk_err_clear(&err);
    lrqs rqs{0, 0};
    st = lctx->trelk_reg(&err, &rqs, lctx, tctx->port, addr, len, &reg->bid, 0, 0);
  }
  if (st != TRELK_DONE) {
    MSGQ_TRC(tctx, 3, nullptr, "Failed to create trelk bid\n");
    msgq_default_free(p, reg);
    return done(trelk2msgqerr(st));
  }
  reg->addr = reinterpret_cast<uintptr_t>(addr);
  reg->len = len;
  reg->owner = tctx->id;
  msgq_handle_slot *slot = msgq_take_handle_slot(p);
  if (!slot || slot->index == 0) {
    MSGQ_TRC(tctx, 3, nullptr, "failed to get handle\n");
    msgq_release_bid(tctx, &reg->bid, "Failed to free trelk bid\n");
    msgq_default_free(p, reg);
    return done(msgqerrNOMEM);
  }
  slot->obj = reg;
  slot->kind = msgqhMEMREG;
  reg->hindex = slot->index;
  reg->hgen = slot->generation;
  // The client's handle: the 32-bit index << 16 | generation, sign-extended.
  *mhandle = uint64_t(int64_t(int32_t((uint32_t(reg->hindex) << 16) | reg->hgen)));
  msgq_list_append(&p->memlist, &reg->link);
  return done(msgqerrNONE);
}

msgqerr trelk_msgq_unregister_memory(msgq_tctx *tctx, uint64_t mhandle) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  msgq_pvt_lock(tctx);
  msgq_memreg *reg = msgq_lookup_mkey(tctx, mhandle);
  msgqerr r = msgqerrNONE;
  if (!reg) {
    r = msgqerrNOENT;
  } else if (reg->owner != tctx->id) {
    MSGQ_TRC(tctx, 1, nullptr, "M[%p] belongs to thread %llu\n", static_cast<void *>(reg),
             static_cast<unsigned long long>(reg->owner));
    r = msgqerrINVAL;
  } else if (reg->writes != 0) {
    // Its memory is still being sent from: the client tries again once
    // those writes have completed.
    MSGQ_TRC(tctx, 1, nullptr, "M[%p] still used by %u writes\n", static_cast<void *>(reg), reg->writes);
    r = msgqerrBUSY;
  } else {
    msgq_unregister_memory_int(tctx, reg, 0);
  }
  msgq_pvt_unlock(tctx);
  return r;
}

msgqerr msgq_unregister_memory_int(msgq_tctx *tctx, msgq_memreg *reg, uint32_t) {
  msgq_pctx *p = tctx->pctx;
  msgq_release_bid(tctx, &reg->bid, "Failed to free trelk bid\n");
  msgq_give_handle_slot(p, p->htab[reg->hindex]);
  if (reg->writes != 0) {
    // Thread end of its owner: the writes still holding the record free it.
    MSGQ_TRC(tctx, 1, nullptr, "M[%p] freed with the last of %u writes\n", static_cast<void *>(reg), reg->writes);
    reg->orphan = 1;
    return msgqerrNONE;
  }
  msgq_list_unlink(&reg->link);
  msgq_default_free(p, reg);
  return msgqerrNONE;
}

bool msgq_memreg_write_begins(msgq_tctx *tctx, uint64_t mhandle, uint64_t addr, uint64_t bytes, msgq_bid *bid,
                              msgq_memreg **out) {
  *out = nullptr;
  msgq_pvt_lock(tctx);
  msgq_memreg *reg = msgq_lookup_mkey(tctx, mhandle);
  bool inside = false;
  if (reg) {
    inside = addr >= reg->addr && bytes <= reg->len && addr - reg->addr <= reg->len - bytes;
    if (inside) {
      *bid = reg->bid;
      reg->writes++;
      *out = reg;
    } else {
      MSGQ_TRC(tctx, 1, nullptr, "message outside the memory registration\n");
    }
  }
  msgq_pvt_unlock(tctx);
  return inside;
}

void msgq_memreg_write_ends(msgq_tctx *tctx, msgq_memreg *reg) {
  if (!reg) return;
  msgq_pctx *p = tctx->pctx;
  msgq_pvt_lock(tctx);
  if (reg->writes) reg->writes--;
  if (reg->writes == 0 && reg->orphan) {
    msgq_list_unlink(&reg->link);
    msgq_default_free(p, reg);
  }
  msgq_pvt_unlock(tctx);
}

void msgq_release_thread_registrations(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  // Writes of other threads that send from them end first (within a bound;
  // the transport registration goes with this thread's context in any case).
  for (uint32_t n = 0; n < MSGQ_END_PASSES && own_registration_in_use(tctx); n++) msgq_rwait(tctx, 10);
  msgq_pvt_lock(tctx);
  for (msgq_list *e = p->memlist.next; e != &p->memlist;) {
    msgq_list *next = e->next;
    msgq_memreg *reg = MSGQ_CONTAINER(e, msgq_memreg, link);
    if (reg->owner == tctx->id && !reg->orphan) msgq_unregister_memory_int(tctx, reg, 0);
    e = next;
  }
  msgq_pvt_unlock(tctx);
}
