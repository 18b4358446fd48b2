// The client side of shared queues: what a thread takes of the daemon's
// answers to its create (kind 8) and open (kind 6) requests, the segment and
// queue record such an answer names, the enumeration exchange (kinds 16 and
// 17, the daemon's handler with it) and the notice of an open that did not
// come about.
//
// An answer counts only when it comes from the daemon the request went to,
// for a record of this process that waits for it; the segment it names must
// be the one under the daemon's key and the queue record a whole record of
// the shape this process can check before it uses it.
#include "msgq_daemon.h"
#include "msgq_shared.h"

#include <sys/shm.h>

#include <cstring>

namespace {

// A record of this process that waits for the daemon's answer in state.
msgq_op *waiting_record(msgq_tctx *tctx, msgq_workentry *we, uint32_t state, const char *tag) {
  msgq_op *op = msgq_lookup_open(tctx, msgq_we_msg(we)->handle_msgq_ctlmsg, tag);
  if (!op) return nullptr;
  if (op->server_side || op->daemon_pid == 0 || msgq_aload32(op->state) != state ||
      !msgq_addr_eq(op->daemon_addr, we->peer_msgq_workentry)) {
    MSGQ_TRC(tctx, 1, nullptr, "%s for a record that does not wait for it dropped\n", tag);
    msgq_putref_op(tctx, op);
    return nullptr;
  }
  return op;
}

bool geometry_ok(uint64_t entries, uint64_t msgsize) {
  return entries != 0 && entries <= MSGQ_MAX_ENTRIES && msgsize >= MSGQ_MIN_DATA_BYTES &&
         msgsize <= MSGQ_MAX_DATA_BYTES;
}

// Bytes 552 and 560 of a message carry the enumeration's words.
constexpr size_t kEnumWordOff = 552 - offsetof(msgq_ctlmsg, rsv544);
constexpr size_t kEnumValueOff = 560 - offsetof(msgq_ctlmsg, rsv544);

}  // namespace

// ---------------------------------------------------------------------------
// The segment and the records an answer names.

msgque *msgq_shared_queue_at(msgq_tctx *tctx, uint64_t off, uint32_t server) {
  msgq_pctx *p = tctx->pctx;
  char *base = msgq_seg_base(p);
  if (!base) return nullptr;
  const uint64_t end = uint64_t(MSGQ_SEG_HDR_SIZE) + p->seg_size;
  if (off % 8 != 0 || off < MSGQ_SEG_HDR_SIZE + sizeof(msgq_seg_block) || off > end || end - off < sizeof(msgque))
    return nullptr;
  const auto *blk = reinterpret_cast<const msgq_seg_block *>(base + off - sizeof(msgq_seg_block));
  const uint64_t size = msgq_aload(blk->size);
  if (msgq_aload32(blk->type) != (server ? msgqblkSQUE : msgqblkCQUE) ||
      size < sizeof(msgq_seg_block) + sizeof(msgque) || size > end - (off - sizeof(msgq_seg_block)))
    return nullptr;
  auto *q = reinterpret_cast<msgque *>(base + off);
  const uint64_t entries = q->msgq_entries, heapreq = q->msgq_heapreq;
  if (q->msgq_shmem != 1 || q->msgq_server != server || !geometry_ok(entries, heapreq)) return nullptr;
  // The layout of a record of that geometry, wholly inside its block.
  const uint64_t msize = msgq_compute_qsize(entries, heapreq, server, server);
  const uint64_t joff = MSGQ_QFIXED_SIZE + MSGQ_SLOT_SIZE * entries;
  if (q->msgq_msize != msize || msize > size - sizeof(msgq_seg_block) || msgq_ring_of(q)->count != entries ||
      q->msgq_journal_off != joff)
    return nullptr;
  if (server && (q->msgq_heap_off != joff + MSGQ_JOURNAL_ARRAY_BYTES || q->msgq_heap_size != heapreq ||
                 q->msgq_heap_base != q->msgq_heap_off + msgq_compute_heap_msize(heapreq, entries)))
    return nullptr;
  return q;
}

msgqerr msgq_attach_reply_segment(msgq_tctx *tctx, uint32_t shmid, uint64_t) {
  msgq_pctx *p = tctx->pctx;
  pthread_mutex_lock(&p->exchange_lock);
  msgqerr r = msgqerrNONE;
  if (p->seg && p->shmid != shmid) {
    if (msgq_aload(p->seg_refs) != 0) {
      MSGQ_TRC(tctx, 1, nullptr, "daemon segment shmid %u answered, shmid %u in use\n", shmid, p->shmid);
      r = msgqerrINVAL;
    } else {
      // The daemon has another segment than the one attached (it was made
      // anew): the old one goes.
      msgq_detach_seg(tctx, p->seg);
    }
  }
  if (r == msgqerrNONE && !p->seg) {
    // Only the segment under the daemon's key is attached, whatever the
    // answer names.
    int32_t id = p->shm_key ? msgq_open_seg(tctx, p->shm_key, 0) : -1;
    uint32_t attaches = 0;
    msgq_seg_hdr *seg = nullptr;
    if (id < 0 || uint32_t(id) != shmid) {
      MSGQ_TRC(tctx, 1, nullptr, "segment of key %u is shmid %d, not %u\n", p->shm_key, int(id), shmid);
    } else {
      seg = msgq_locate_seg(tctx, uint32_t(id), &attaches);
    }
    if (seg) {
      p->shmid = uint32_t(id);
      p->seg_incarnation = msgq_aload(seg->incarnation_msgq_seg_hdr);
      p->seg = seg;
    } else {
      r = msgqerrINVAL;
    }
  }
  pthread_mutex_unlock(&p->exchange_lock);
  return r;
}

msgq_workentry *msgq_new_daemon_request(msgq_tctx *tctx, msgq_op *op, uint32_t kind) {
  msgq_workentry *we = msgq_new_ctlmsg(tctx, kind, op->daemon_addr);
  if (!we) return nullptr;
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->req_msgq_ctlmsg = 1;
  m->handle_msgq_ctlmsg = msgq_op_lookup_handle(op);
  std::memcpy(m->addr_msgq_ctlmsg, tctx->port_addr, MSGQ_ADDR_BYTES);
  return we;
}

void msgq_await_daemon(msgq_tctx *tctx, msgq_op *op, uint32_t waiting, const char *timeout_trace) {
  while (msgq_aload32(op->state) == waiting) {
    msgqerr w = msgq_rwait(tctx, 10);
    tctx->now_us = timecb();
    if (w == msgqerrTIMEDOUT && tctx->now_us > tctx->next_tmo) {
      tctx->next_tmo = tctx->now_us + 100000u;
      // A dead daemon fails the record (daemon loss).
      msgq_do_timeout(tctx, nullptr, nullptr);
    }
    if (msgq_aload32(op->state) == waiting && msgq_deadline_passed(op->deadline)) {
      if (timeout_trace) MSGQ_TRC(tctx, 1, nullptr, "%s", timeout_trace);
      op->status = msgqerrTIMEDOUT;
      msgq_astore32(op->state, msgqopFAILED);
    }
  }
}

msgqerr msgq_open_shared_failed(msgq_tctx *tctx, msgq_op *op, msgq_key key) {
  MSGQ_TRC(tctx, 1, nullptr, "%s\n", msgq_key2str(key));
  msgqerr r = msgq_send_close_msg(tctx, op, op->daemon_addr, msgqmsgCLOSESHRREQ, msgq_qinst{0, 0}, key);
  if (r != msgqerrNONE) MSGQ_TRC(tctx, 1, nullptr, "could not send close\n");
  return r;
}

// ---------------------------------------------------------------------------
// Answers of the daemon.

msgque *msgq_create_shared_response(msgq_tctx *tctx, msgq_workentry *we) {
  if (tctx->daemon) return msgq_drop_unserved(tctx, we, "create shared response");
  const msgq_ctlmsg *m = msgq_we_msg(we);
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  msgq_pvt_lock(tctx);
  msgq_op *op = waiting_record(tctx, we, msgqopCREATE_SENT, "create shared response");
  if (!op) {
    MSGQ_TRC(tctx, 1, nullptr, "stale create shared response\n");
  } else {
    MSGQ_TRC(tctx, 1, nullptr, "created q in shm q\n");
    uint32_t status = msgq_reply_status(m->status_msgq_ctlmsg);
    const msgq_key &k = m->key;
    const msgq_name &n = m->name_msgq_ctlmsg;
    // The queue the answer names: a key of this host and segment from the
    // daemon's incarnation, the number asked for (when one was), and the
    // queue's own geometry.
    if (status == msgqerrNONE &&
        (k.local != 1 || k.ip != tctx->ip || k.shm != tctx->pctx->shm_key || k.incarnation == 0 || k.key == 0 ||
         (op->name.key.key != 0 && k.key != op->name.key.key) ||
         !geometry_ok(n.entries_msgq_name, n.msgsize_msgq_name))) {
      MSGQ_TRC(tctx, 1, nullptr, "create answer names key %s of %llu entries of %llu bytes: refused\n", msgq_key2str(k),
               static_cast<unsigned long long>(n.entries_msgq_name),
               static_cast<unsigned long long>(n.msgsize_msgq_name));
      status = msgqerrFAIL;
    }
    op->status = status;
    if (status == msgqerrNONE) {
      op->name.key = k;
      op->name.entries_msgq_name = n.entries_msgq_name;
      op->name.msgsize_msgq_name = n.msgsize_msgq_name;
    }
    msgq_astore32(op->state, msgqopCREATED);
    msgq_putref_op(tctx, op);
  }
  msgq_pvt_unlock(tctx);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

msgque *msgq_open_shared_response(msgq_tctx *tctx, msgq_workentry *we) {
  if (tctx->daemon) return msgq_drop_unserved(tctx, we, "open shared response");
  msgq_pctx *p = tctx->pctx;
  const msgq_ctlmsg *m = msgq_we_msg(we);
  MSGQ_TRC(tctx, 1, nullptr, "%s LH[%u] RH[%u]\n", m->private_msgq_ctlmsg ? "private" : "shared", m->handle_msgq_ctlmsg,
           m->rhandle_msgq_ctlmsg);
  msgq_pvt_lock(tctx);
  msgq_op *op = waiting_record(tctx, we, msgqopALLOCATED, "shared response");
  if (!op || op->que_addr) {
    if (op) msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  uint32_t status = msgq_reply_status(m->status_msgq_ctlmsg);
  if (status != msgqerrNONE) {
    op->status = status;
    msgq_astore32(op->state, msgqopFAILED);
    msgq_putref_op(tctx, op);
    msgq_pvt_unlock(tctx);
    MSGQ_TRC(tctx, 2, nullptr, "response %s\n", msgq_error_string(status));
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  const char *why = nullptr;
  uint32_t fail = msgqerrINVAL;
  msgque *q = nullptr;
  bool mapped = false;
  if (msgq_attach_reply_segment(tctx, m->shmid_msgq_ctlmsg, m->segsize_msgq_ctlmsg) != msgqerrNONE) {
    why = "could not attach to q\n";
  } else if (msgq_map_segment(tctx) != msgqerrNONE) {
    why = "could not map shared q\n";
  } else {
    mapped = true;
    MSGQ_TRC(tctx, 1, nullptr, "mapped local\n");
    // A queue of the kind asked for (the daemon's own by key, a client
    // queue by name) whose key is the one asked for.
    q = msgq_shared_queue_at(tctx, m->qoff_msgq_ctlmsg, op->local ? 1 : 0);
    if (!q || !msgq_key_match(q->msgq_key, op->name.key)) {
      why = "answer names no queue of the key asked for\n";
      q = nullptr;
    } else if (msgq_insert_q_local(tctx, q, op) != msgqerrNONE) {
      why = "shared queue table full\n";
      fail = msgqerrNOMEM;
      q = nullptr;
    }
  }
  if (!q) {
    op->status = fail;
    msgq_astore32(op->state, msgqopFAILED);
    // A registration of the segment that no reference holds goes.
    if (mapped && msgq_aload(tctx->tctx_shmref) == 0) msgq_unmap_segment(tctx);
    if (p->seg && msgq_aload(p->seg_refs) == 0) msgq_detach_seg(tctx, p->seg);
    msgq_pvt_unlock(tctx);
    MSGQ_TRC(tctx, 1, nullptr, "%s", why);
    // The daemon counted the open under its record named in the answer.
    op->rindex = uint16_t(m->rhandle_msgq_ctlmsg & 0xffffu);
    op->rgen = uint16_t(m->rhandle_msgq_ctlmsg >> 16);
    msgq_open_shared_failed(tctx, op, m->key);
    msgq_putref_op_withlock(tctx, op);
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  msgq_aadd(p->seg_refs, 1);
  msgq_aadd(tctx->tctx_shmref, 1);
  MSGQ_TRC(tctx, 1, q, "attached to shm q\n");
  op->status = msgqerrNONE;
  op->que_addr = q;
  op->rindex = uint16_t(m->rhandle_msgq_ctlmsg & 0xffffu);
  op->rgen = uint16_t(m->rhandle_msgq_ctlmsg >> 16);
  op->open_shared = 1;
  op->open_cgen = tctx->cmpl_gen;
  op->incarnation = m->incarn_msgq_ctlmsg;
  msgq_astore32(op->state, msgqopOPEN);
  msgq_trace_que(tctx, q);
  msgq_putref_op(tctx, op);
  msgq_pvt_unlock(tctx);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Enumeration.

msgque *msgq_enum_request(msgq_tctx *tctx, msgq_workentry *we) {
  if (!tctx->daemon) return msgq_refuse_request(tctx, we, msgqmsgENUMRSP, "enum request");
  MSGQ_TRC(tctx, 1, nullptr, "enum request \n");
  msgq_ctlmsg *m = msgq_we_msg(we);
  if (m->enumgen_msgq_ctlmsg != tctx->pctx->enum_gen) m->status_msgq_ctlmsg = msgqerrAGAIN;
  msgq_send_reply(tctx, we, msgqmsgENUMRSP);
  return nullptr;
}

msgque *msgq_enum_response(msgq_tctx *tctx, msgq_workentry *we) {
  if (tctx->daemon) return msgq_drop_unserved(tctx, we, "enum response");
  MSGQ_TRC(tctx, 1, nullptr, "enum esponse \n");
  msgq_pvt_lock(tctx);
  if (msgq_op *op = waiting_record(tctx, we, msgqopENUM_SENT, "enum response")) {
    op->status = msgq_reply_status(msgq_we_msg(we)->status_msgq_ctlmsg);
    op->open_cgen = tctx->cmpl_gen;
    msgq_astore32(op->state, msgqopOPEN);
    msgq_putref_op(tctx, op);
  }
  msgq_pvt_unlock(tctx);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

msgqerr msgq_enum_exchange(msgq_tctx *tctx, const msgq_enum_args *args, uint32_t timeout_ms) {
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  msgq_pctx *p = tctx->pctx;
  if (tctx->daemon || !args) return msgqerrINVAL;
  if (p->daemon_port == 0) {
    MSGQ_TRC(tctx, 1, nullptr, "enumeration without a daemon port\n");
    return msgqerrFAIL;
  }
  msgq_pvt_lock(tctx);
  msgq_op *op = msgq_alloc_op(tctx, 1, "ctl ipc enum");
  if (!op) {
    msgq_pvt_unlock(tctx);
    return msgq_aload32(p->daemon_pid) == 0 ? msgqerrFAIL : msgqerrNOMEM;
  }
  msgq_astore32(op->state, msgqopENUM_SENT);
  op->deadline = msgq_expiration(timeout_ms ? timeout_ms : MSGQ_EXCHANGE_DEFAULT_MS);
  msgq_workentry *we = msgq_new_daemon_request(tctx, op, msgqmsgENUMREQ);
  if (!we) {
    msgq_free_op(tctx, op);
    msgq_pvt_unlock(tctx);
    return msgqerrNOMEM;
  }
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->enumgen_msgq_ctlmsg = args->gen;
  m->status_msgq_ctlmsg = args->status;
  std::memcpy(m->rsv544 + kEnumWordOff, &args->word, sizeof args->word);
  std::memcpy(m->rsv544 + kEnumValueOff, &args->value, sizeof args->value);
  msgq_pvt_unlock(tctx);
  msgqerr r = msgq_post_work(tctx, we);
  if (r != msgqerrNONE) {
    msgq_putref_op_withlock(tctx, op);
    return r;
  }
  msgq_await_daemon(tctx, op, msgqopENUM_SENT, nullptr);
  msgq_pvt_lock(tctx);
  r = msgqerr(op->status);
  msgq_free_op(tctx, op);
  msgq_pvt_unlock(tctx);
  return r;
}

// ---------------------------------------------------------------------------
// Close and delete of shared queues.

msgqerr msgq_close_shared(msgq_tctx *tctx, msgq_op *op) {
  msgque *q = op->que_addr;
  MSGQ_QASSERT(tctx, q, "msgq");
  MSGQ_QASSERT(tctx, !tctx->daemon, "!tctx->daemon");
  MSGQ_QASSERT(tctx, 0 == op->open_ref, "0 == op->open_ref");
  msgq_pctx *p = tctx->pctx;
  MSGQ_TRC(tctx, 1, q, "\n");
  // The daemon that counted the open is told; a daemon that is gone (or was
  // replaced: another incarnation of the segment) took its count with it.
  const bool daemon_gone = msgq_aload32(p->daemon_pid) != op->daemon_pid || op->incarnation != p->seg_incarnation;
  if (!daemon_gone) {
    uint32_t err = TRELK_EOK;
    msgqerr r = msgq_send_close_msg(tctx, op, op->daemon_addr, msgqmsgCLOSESHRREQ, msgq_qinst{0, 0}, q->msgq_key, &err);
    if (r != msgqerrNONE && err != TRELK_EPEERDOWN) {
      MSGQ_TRC(tctx, 1, q, "could not send close\n");
      return r;
    }
    if (trelk_ctx_ok(tctx->lctx) && tctx->lctx->trelk_sends_pending(tctx->lctx, tctx->port)) msgq_rwait(tctx, 0);
  }
  msgq_pvt_lock(tctx);
  msgq_remove_q_local(tctx, q, op);
  op->que_addr = nullptr;
  msgq_pvt_unlock(tctx);
  // The thread's last reference unregisters the segment, the process's
  // last detaches it.
  msgq_free_shm(tctx, reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(q) - sizeof(msgq_seg_block)));
  return msgqerrNONE;
}

msgqerr msgq_delete_shared(msgq_tctx *tctx, uint32_t timeout_ms, uint32_t flags, msgq_key key) {
  MSGQ_QASSERT(tctx, !tctx->daemon, "!tctx->daemon");
  msgq_pctx *p = tctx->pctx;
  MSGQ_TRC(tctx, 1, nullptr, "%s\n", msgq_key2str(key));
  msgq_op *op = msgq_alloc_op(tctx, 1, "delete shared");
  if (!op) return p->daemon_port && msgq_aload32(p->daemon_pid) == 0 ? msgqerrFAIL : msgqerrNOMEM;
  msgq_astore32(op->state, msgqopDELETE_SENT);
  op->deadline = msgq_expiration(timeout_ms ? timeout_ms : MSGQ_EXCHANGE_DEFAULT_MS);
  msgq_workentry *we = msgq_new_daemon_request(tctx, op, msgqmsgDELETESHRREQ);
  if (!we) {
    msgq_free_op(tctx, op);
    return msgqerrNOMEM;
  }
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->key = key;
  m->flags_msgq_ctlmsg = flags;
  msgq_pvt_unlock(tctx);
  msgqerr r = msgq_post_work(tctx, we);
  if (r != msgqerrNONE) {
    MSGQ_TRC(tctx, 2, nullptr, "Failed to send delete shared \n");
  } else {
    msgq_await_daemon(tctx, op, msgqopDELETE_SENT, "delete shared timed out\n");
    r = msgqerr(op->status);
  }
  msgq_pvt_lock(tctx);
  msgq_free_op(tctx, op);
  return r;
}

msgque *msgq_delete_shared_response(msgq_tctx *tctx, msgq_workentry *we) {
  if (tctx->daemon) return msgq_drop_unserved(tctx, we, "delete shared response");
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  msgq_pvt_lock(tctx);
  if (msgq_op *op = waiting_record(tctx, we, msgqopDELETE_SENT, "delete shared response")) {
    op->status = msgq_reply_status(msgq_we_msg(we)->status_msgq_ctlmsg);
    msgq_astore32(op->state, msgqopDELETE_DONE);
    msgq_putref_op(tctx, op);
  }
  msgq_pvt_unlock(tctx);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

// Closes are one-way: no record of this process waits for an answer to one,
// so an answer (kinds 10 and 12) changes nothing; it is traced and dropped.
msgque *msgq_close_response(msgq_tctx *tctx, msgq_workentry *we) {
  MSGQ_TRC(tctx, 1, nullptr, "close response H[%u] dropped\n", msgq_we_msg(we)->handle_msgq_ctlmsg);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

msgque *msgq_close_shared_response(msgq_tctx *tctx, msgq_workentry *we) {
  if (tctx->daemon) return msgq_drop_unserved(tctx, we, "close shared response");
  MSGQ_TRC(tctx, 1, nullptr, "shared response H[%u] dropped\n", msgq_we_msg(we)->handle_msgq_ctlmsg);
  msgq_free_workentry(tctx, we);
  return nullptr;
}

msgqerr msgq_ipc_enum(msgq_tctx *tctx, msgq_stat *st, uint32_t timeout_ms) {
  MSGQ_TRC(tctx, 1, nullptr, "\n");
  // The requester sets neither the generation nor the status.
  const msgq_enum_args args{0, 0, st->enum_word, st->enum_value};
  return msgq_enum_exchange(tctx, &args, timeout_ms);
}
