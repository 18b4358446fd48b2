// Thread ids: the process's own table, ids from the daemon (the request
// at thread begin and its answer, the release at thread end) and the
// daemon's side of both.
//
// Ids of threads that use the daemon's segment must be unique on the host:
// the segment's queues keep slot locks, waiter registrations and journal
// records by thread id. So every thread of a process that knows its daemon
// takes its id from the daemon's table; a thread that began before the
// daemon was known has an id of its process's own (taken from the top of
// the table, where the daemon's ids come last) and changes it for one of the
// daemon's before it opens a shared queue.
#include "msgq_daemon.h"
#include "msgq_shared.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The kernel identity of the thread goes beside its entry for the helper
// thread's liveness test (the kernel thread id last: a helper that sees none
// leaves the entry alone).
void note_holder(msgq_tctx *t, uint32_t i) {
  msgq_pctx *p = t->pctx;
  msgq_aref(p->tid_table[i].os_thread).store(uint64_t(t->os_thread), std::memory_order_relaxed);
  const uint32_t tid = uint32_t(gettid());
  t->os_tid = tid;
  msgq_astore(p->tid_live[i].start, msgq_thread_start_time(tid));
  msgq_astore32(p->tid_live[i].tid, tid);
}

bool claim_entry(msgq_tctx *t, uint32_t i) {
  uint32_t expected = 0;
  if (!msgq_aref(t->pctx->tid_table[i].os_pid).compare_exchange_strong(expected, t->os_pid, std::memory_order_acq_rel))
    return false;
  note_holder(t, i);
  return true;
}

// Gives the entry of id back, unless the helper thread found the thread
// dead and the id has gone to another thread since.
void release_entry(msgq_tctx *t, uint64_t id) {
  if (id == 0 || id > MSGQ_MAX_TID) return;
  msgq_pctx *p = t->pctx;
  msgq_idtab_entry &e = p->tid_table[id - 1];
  if (msgq_aref(e.os_thread).load(std::memory_order_relaxed) != uint64_t(t->os_thread) ||
      msgq_aload32(p->tid_live[id - 1].tid) != t->os_tid)
    return;
  uint32_t holder = t->os_pid;
  msgq_astore32(p->tid_live[id - 1].tid, 0);
  msgq_aref(e.os_thread).store(0, std::memory_order_relaxed);
  msgq_aref(e.os_pid).compare_exchange_strong(holder, 0, std::memory_order_acq_rel);
}

// A zeroed thread-id message of the kind from this thread.
void tid_message(msgq_tctx *t, msgq_ctlmsg *m, uint32_t kind, uint64_t id) {
  std::memset(static_cast<void *>(m), 0, sizeof *m);
  m->kind_msgq_ctlmsg = kind;
  std::memcpy(m->addr_msgq_ctlmsg, t->port_addr, MSGQ_ADDR_BYTES);
  m->req_msgq_ctlmsg = 1;
  m->pid_msgq_ctlmsg = t->os_pid;
  m->thread_msgq_ctlmsg = uint64_t(t->os_thread);
  m->id_msgq_ctlmsg = id;
}

// Sends a thread-id message to the daemon at once (a send the transport
// queues goes out with the thread's next submission): 0, or 2.
msgqerr send_to_daemon(msgq_tctx *t, const uint8_t *daemon, const msgq_ctlmsg *m) {
  uint32_t st = msgq_send_now(t, daemon, m, MSGQ_CTLMSG_BYTES);
  if (st == TRELK_RETRY) MSGQ_TRC(t, 1, nullptr, "msg send retry\n");
  return st == TRELK_DONE || st == TRELK_RETRY ? msgqerrNONE : msgqerrFAIL;
}

// The daemon's address and pid as the process knows them now.
uint32_t daemon_of(msgq_pctx *p, uint8_t *addr) {
  pthread_mutex_lock(&p->exchange_lock);
  std::memcpy(addr, p->daemon_addr, MSGQ_ADDR_BYTES);
  uint32_t pid = msgq_aload32(p->daemon_pid);
  pthread_mutex_unlock(&p->exchange_lock);
  return pid;
}

}  // namespace

// ---------------------------------------------------------------------------
// The process's own table.

uint64_t msgq_claim_local_tid(msgq_tctx *t) {
  msgq_pctx *p = t->pctx;
  if (p->daemon_port != 0) {
    for (uint32_t i = MSGQ_MAX_TID; i-- > 0;)
      if (claim_entry(t, i)) return i + 1;
    return 0;
  }
  for (uint32_t i = 0; i < MSGQ_MAX_TID; i++)
    if (claim_entry(t, i)) return i + 1;
  return 0;
}

bool msgq_enter_daemon_tid(msgq_tctx *t, uint64_t id) {
  if (id == 0 || id > MSGQ_MAX_TID) return false;
  return claim_entry(t, uint32_t(id - 1));
}

void msgq_release_local_tid(msgq_tctx *t) { release_entry(t, t->id); }

// ---------------------------------------------------------------------------
// Ids from the daemon.

msgqerr msgq_get_id_from_daemon(msgq_tctx *t, uint32_t wait_ms) {
  msgq_pctx *p = t->pctx;
  MSGQ_QASSERT(t, t->pvt_locked == 0, "0 == tctx->pvt_locked");
  MSGQ_TRC_ON(t, nullptr, "MSGQ send open request \n");
  if (!t->port || !trelk_ctx_ok(t->lctx)) return msgqerrFAIL;
  alignas(8) uint8_t daemon[MSGQ_ADDR_BYTES];
  if (daemon_of(p, daemon) == 0) return msgqerrNOENT;
  msgq_ctlmsg m;
  tid_message(t, &m, msgqmsgGETIDREQ, 0);
  t->id = 0;
  t->getid_status = msgqerrNONE;
  std::memcpy(t->getid_peer, daemon, MSGQ_ADDR_BYTES);
  t->getid_wait = 1;
  if (send_to_daemon(t, daemon, &m) != msgqerrNONE) {
    t->getid_wait = 0;
    MSGQ_TRC(t, 1, nullptr, "thread id request not sent\n");
    // A daemon that cannot be reached may be gone.
    msgq_do_timeout(t, nullptr, nullptr);
    return msgq_aload32(p->daemon_pid) == 0 ? msgqerrNOENT : msgqerrFAIL;
  }
  const uint64_t deadline = msgq_expiration(wait_ms);
  for (uint32_t passes = 0; t->id == 0;) {
    msgqerr w = msgq_rwait(t, 10);
    passes++;
    t->now_us = timecb();
    if (w == msgqerrTIMEDOUT && t->now_us > t->next_tmo) {
      t->next_tmo = t->now_us + 100000u;
      msgq_do_timeout(t, nullptr, nullptr);
      if (msgq_aload32(p->daemon_pid) == 0) {
        // The daemon died: its answer will not come.
        MSGQ_TRC(t, 1, nullptr, "daemon gone while waiting for a thread id\n");
        t->getid_wait = 0;
        return msgqerrNOENT;
      }
    }
    if (t->now_us >= deadline && passes >= 6) {
      MSGQ_TRC(t, 1, nullptr, "get thread id(%llu) current time %llu , expire %llu\n",
               static_cast<unsigned long long>(t->os_thread), static_cast<unsigned long long>(t->now_us),
               static_cast<unsigned long long>(deadline));
      t->getid_status = msgqerrTIMEDOUT;
      t->id = MSGQ_NO_TID;
    }
  }
  t->getid_wait = 0;
  if (t->id == MSGQ_NO_TID) {
    t->id = 0;
    return msgqerr(t->getid_status == msgqerrNONE ? uint32_t(msgqerrFAIL) : t->getid_status);
  }
  const uint64_t id = t->id;
  if (!msgq_enter_daemon_tid(t, id)) {
    // A thread of this process that began without the daemon holds that
    // entry: the daemon's id goes back.
    MSGQ_TRC(t, 1, nullptr, "thread id %llu of the daemon is taken in this process\n",
             static_cast<unsigned long long>(id));
    tid_message(t, &m, msgqmsgFREEIDREQ, id);
    send_to_daemon(t, daemon, &m);
    t->id = 0;
    return msgqerrNOMEM;
  }
  t->id_from_daemon = 1;
  return msgqerrNONE;
}

msgqerr msgq_send_thread_close(msgq_tctx *t) {
  alignas(8) uint8_t daemon[MSGQ_ADDR_BYTES];
  if (daemon_of(t->pctx, daemon) == 0 || !t->port || !trelk_ctx_ok(t->lctx)) {
    MSGQ_TRC(t, 1, nullptr, "thread id %llu not given back: no daemon\n", static_cast<unsigned long long>(t->id));
    return msgqerrFAIL;
  }
  msgq_ctlmsg m;
  tid_message(t, &m, msgqmsgFREEIDREQ, t->id);
  return send_to_daemon(t, daemon, &m);
}

msgqerr msgq_use_daemon_id(msgq_tctx *t) {
  msgq_pctx *p = t->pctx;
  if (t->daemon || p->daemon || p->daemon_port == 0 || t->id_from_daemon) return msgqerrNONE;
  if (msgq_aload32(p->daemon_pid) == 0) msgq_get_daemon_pid(t);
  if (msgq_aload32(p->daemon_pid) == 0) {
    MSGQ_TRC(t, 1, nullptr, "no daemon: thread id %llu stays the process's own\n",
             static_cast<unsigned long long>(t->id));
    return msgqerrFAIL;
  }
  const uint64_t old = t->id;
  msgqerr r = msgq_get_id_from_daemon(t);
  if (r != msgqerrNONE) {
    t->id = old;
    return r == msgqerrNOENT ? msgqerr(msgqerrFAIL) : r;
  }
  // The thread's registrations are its own under the new id.
  const uint64_t id = t->id;
  msgq_pvt_lock(t);
  for (msgq_list *e = p->memlist.next; e != &p->memlist; e = e->next) {
    msgq_memreg *reg = MSGQ_CONTAINER(e, msgq_memreg, link);
    if (reg->owner == old) reg->owner = id;
  }
  msgq_pvt_unlock(t);
  release_entry(t, old);
  pthread_mutex_lock(&p->exchange_lock);
  std::memcpy(t->daemon_addr, p->daemon_addr, sizeof t->daemon_addr);
  t->tinst = {p->ip, p->shm_key};
  pthread_mutex_unlock(&p->exchange_lock);
  MSGQ_TRC(t, 1, nullptr, "thread id %llu of the process is now id %llu of the daemon\n",
           static_cast<unsigned long long>(old), static_cast<unsigned long long>(id));
  return msgqerrNONE;
}

msgque *msgq_getid_response(msgq_tctx *tctx, msgq_workentry *we) {
  if (tctx->daemon) return msgq_drop_unserved(tctx, we, "getid response");
  const msgq_ctlmsg *m = msgq_we_msg(we);
  MSGQ_TRC_ON(tctx, nullptr, "MSGQ getid response\n");
  const uint32_t status = msgq_reply_status(m->status_msgq_ctlmsg);
  const uint64_t id = m->id_msgq_ctlmsg;
  const bool good = status == msgqerrNONE && id >= 1 && id <= MSGQ_MAX_TID;
  const bool from_daemon = msgq_addr_eq(we->peer_msgq_workentry, tctx->getid_peer);
  if (!tctx->getid_wait || tctx->id != 0 || !from_daemon) {
    MSGQ_TRC(tctx, 1, nullptr, "thread id answer nothing waits for dropped\n");
    if (good && from_daemon && id != tctx->id) {
      // A late answer: the id it gives goes back to the daemon.
      msgq_ctlmsg rel;
      tid_message(tctx, &rel, msgqmsgFREEIDREQ, id);
      send_to_daemon(tctx, we->peer_msgq_workentry, &rel);
    }
    msgq_free_workentry(tctx, we);
    return nullptr;
  }
  if (good) {
    tctx->id = id;
    MSGQ_TRC_ON(tctx, nullptr, "MSGQ getid succ: id for this tctx - %lu\n", static_cast<unsigned long>(id));
  } else {
    tctx->getid_status = status == msgqerrNONE ? uint32_t(msgqerrFAIL) : status;
    tctx->id = MSGQ_NO_TID;
    MSGQ_TRC_ON(tctx, nullptr, "MSGQ getid failed : %d\n", int(status));
  }
  msgq_free_workentry(tctx, we);
  return nullptr;
}

// ---------------------------------------------------------------------------
// The daemon's side.

namespace {

// The user of the holder of thread id i+1; UINT32_MAX when it cannot be
// told (its process is gone).
uint32_t holder_uid(msgq_pctx *p, uint32_t i, uint32_t pid) {
  msgq_tid_owner &o = p->tid_owner[i];
  if (!o.known) {
    // An id an earlier daemon handed out: its holder's process says.
    char path[32];
    snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat st;
    if (stat(path, &st) != 0) return UINT32_MAX;
    o.uid = uint32_t(st.st_uid);
    o.known = 1;
  }
  return o.uid;
}

uint32_t ids_of_user(msgq_pctx *p, uint32_t uid) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < MSGQ_MAX_TID; i++) {
    uint32_t pid = msgq_aload32(p->seg->idtable_msgq_seg_hdr[i].os_pid);
    if (pid != 0 && holder_uid(p, i, pid) == uid) n++;
  }
  return n;
}

}  // namespace

msgque *msgq_getid_request(msgq_tctx *tctx, msgq_workentry *we) {
  if (!tctx->daemon) return msgq_refuse_request(tctx, we, msgqmsgGETIDRSP, "getid request");
  msgq_pctx *p = tctx->pctx;
  msgq_ctlmsg *m = msgq_we_msg(we);
  // The holder is the process the transport says sent the request.
  const uint32_t pid = msgq_addr_pid(we->peer_msgq_workentry);
  const uint64_t thread = m->thread_msgq_ctlmsg;
  MSGQ_TRC_ON(tctx, nullptr, "MSGQ getid request from p:%u t:%llu\n", pid, static_cast<unsigned long long>(thread));
  const msgq_peercred *cred = msgq_peercred_find(tctx, we->peer_msgq_workentry);
  uint32_t status = msgqerrNONE;
  uint64_t id = MSGQ_NO_TID;
  const uint64_t start = pid ? msgq_proc_start_time(pid) : 0;
  if (!p->seg) {
    status = msgqerrFAIL;
  } else if (!cred) {
    MSGQ_TRC(tctx, 2, nullptr, "getid request from pid %u without connection credentials refused\n", pid);
    status = msgqerrACCVIO;
  } else if (start == 0) {
    MSGQ_TRC(tctx, 1, nullptr, "getid request of pid %u that has ended\n", pid);
    status = msgqerrFAIL;
  } else if (uint32_t held = ids_of_user(p, cred->uid); held >= MSGQ_DAEMON_TIDS_PER_USER) {
    MSGQ_TRC(tctx, 1, nullptr, "user %u holds %u thread ids: no more\n", cred->uid, held);
    status = msgqerrNOMEM;
  } else {
    status = msgqerrNOMEM;
    for (uint32_t i = 0; i < MSGQ_MAX_TID; i++) {
      msgq_idtab_entry &e = p->seg->idtable_msgq_seg_hdr[i];
      if (msgq_aload32(e.os_pid) != 0) continue;
      msgq_astore32(e.os_start, msgq_start32(start));
      msgq_aref(e.os_thread).store(thread, std::memory_order_relaxed);
      msgq_astore32(e.os_pid, pid);
      p->tid_owner[i] = msgq_tid_owner{cred->uid, 1};
      id = i + 1;
      status = msgqerrNONE;
      break;
    }
    if (status != msgqerrNONE) MSGQ_TRC(tctx, 1, nullptr, "no thread id left\n");
  }
  m->status_msgq_ctlmsg = status;
  m->id_msgq_ctlmsg = id;
  msgq_send_reply(tctx, we, msgqmsgGETIDRSP);
  return nullptr;
}

msgque *msgq_freeid_request(msgq_tctx *tctx, msgq_workentry *we) {
  if (!tctx->daemon) return msgq_drop_unserved(tctx, we, "freeid request");
  msgq_pctx *p = tctx->pctx;
  const msgq_ctlmsg *m = msgq_we_msg(we);
  // Only the process the transport names gives its ids back.
  const uint32_t pid = msgq_addr_pid(we->peer_msgq_workentry);
  const uint64_t thread = m->thread_msgq_ctlmsg, id = m->id_msgq_ctlmsg;
  MSGQ_TRC_ON(tctx, nullptr, "MSGQ freeid request from p:%u t:%llu (id : %lu)\n", pid,
              static_cast<unsigned long long>(thread), static_cast<unsigned long>(id));
  if (!p->seg || id == 0 || id > MSGQ_MAX_TID) {
    MSGQ_TRC(tctx, 1, nullptr, "ID %lu is no thread id: dropped\n", static_cast<unsigned long>(id));
  } else {
    msgq_idtab_entry &e = p->seg->idtable_msgq_seg_hdr[id - 1];
    const uint32_t holder = msgq_aload32(e.os_pid);
    const uint64_t holder_thread = msgq_aref(e.os_thread).load(std::memory_order_relaxed);
    if (holder != 0 && holder == pid && holder_thread == thread) {
      msgq_astore32(e.os_pid, 0);
      MSGQ_TRC(tctx, 1, nullptr, "ID %lu removed from process table\n", static_cast<unsigned long>(id));
    } else {
      MSGQ_TRC(tctx, 1, nullptr, "ID %lu doesn't match p:%u t:%llu\n", static_cast<unsigned long>(id), holder,
               static_cast<unsigned long long>(holder_thread));
    }
  }
  msgq_free_workentry(tctx, we);
  return nullptr;
}
