// The daemon: its start (its thread context, its TCP port, the segment,
// its transport port, the TCP service), its loop of transport waits and
// dead-process scans, and its stop.
//
// msgq_process_begin with the daemon flag runs the daemon on the calling
// thread. Between two spells of waiting it asks the interrupt callback: the
// first call means the daemon serves (the segment is resolved and the TCP
// service listens), a non-zero answer stops it, and msgq_process_begin
// then returns the process context.
#include "msgq_daemon.h"
#include "msgq_path.h"
#include "msgq_ctl_proto.h"
#include "trelk/trelk.h"

#include <arpa/inet.h>
#include <time.h>

#include <cstring>

namespace {

// Dead processes whose opens one scan closes.
constexpr uint32_t kScanDeadPids = 64;
// Pause after a transport wait that failed, so that a broken wait does
// not spin.
constexpr long kFailedWaitPauseNs = 10 * 1000 * 1000L;

bool params_ok(msgq_pctx *p) {
  if (p->daemon_port == 0) {
    MSGQ_FAIL(nullptr, "a daemon needs its TCP port (daemon port 0)\n");
    return false;
  }
  if (p->shm_key == 0) {
    MSGQ_FAIL(nullptr, "segment key 0 (IPC_PRIVATE) names no segment other processes can find\n");
    return false;
  }
  if (p->seg_size == 0 || p->seg_size > MSGQ_SEG_MAX_SIZE) {
    MSGQ_FAIL(nullptr, "segment size %llu is not between 1 and %llu bytes\n",
              static_cast<unsigned long long>(p->seg_size), static_cast<unsigned long long>(MSGQ_SEG_MAX_SIZE));
    return false;
  }
  if (p->shm_mode == 0) p->shm_mode = MSGQ_SEG_MODE_DEFAULT;
  if (p->shm_mode & ~MSGQ_SEG_MODE_BITS) {
    MSGQ_FAIL(nullptr, "segment mode %o is not a permission mode\n", p->shm_mode);
    return false;
  }
  if (p->shm_mode & MSGQ_SEG_WORLD_WRITE) {
    MSGQ_FAIL(nullptr, "segment mode %o would let every user write the segment\n", p->shm_mode);
    return false;
  }
  return true;
}

// Records in the shared queue table that outlived an earlier daemon are
// served from this daemon's port from now on.
void adopt_survivors(msgq_tctx *tctx) {
  msgq_qtab *tab = tctx->pctx->qtab;
  if (!tab) return;
  for (auto &e : tab->entry)
    if (e.que) memcpy(e.que->msgq_addr, tctx->port_addr, sizeof e.que->msgq_addr);
}

// Sum of the opens that records of dead process pid hold.
uint64_t opens_of(msgq_pctx *p, uint32_t pid) {
  uint64_t n = 0;
  for (msgq_list *l = p->oplist.next; l != &p->oplist; l = l->next) {
    msgq_op *op = MSGQ_CONTAINER(l, msgq_op, link);
    if (!op->server_side && op->pid == pid) n += 1 + msgq_aload(op->open_ref);
  }
  return n;
}

// Everything a started daemon holds, in reverse. The records of the opens
// it answered go with it (the segment keeps the queues).
void daemon_end(msgq_pctx *p, msgq_tctx *t) {
  msgq_tcp_stop(p);
  while (msgq_list *l = msgq_list_first(&p->oplist)) {
    msgq_op *op = MSGQ_CONTAINER(l, msgq_op, link);
    op->que_addr = nullptr;
    msgq_free_op(t, op);
  }
  if (p->seg) msgq_detach_seg(t, p->seg);
  p->daemon_tctx = nullptr;
  trelk_msgq_thread_end(t);
}

}  // namespace

msgqerr msgq_create_daemon_ports(msgq_tctx *tctx, uint32_t) {
  MSGQ_QASSERT(tctx, tctx->daemon, "tctx->daemon");
  msgq_pctx *p = tctx->pctx;
  msgq_astore32(p->shpd_info.flags, p->shpd_info.flags | 2u);
  // The stand-in transport makes its shared domains itself and keeps them
  // in records of its own size; the daemon's 24-byte SHPD record is not
  // handed to it, so SHPD stays off.
  uint64_t handle = 0;
  if (msgq_create_port(tctx, MSGQ_DAEMON_PORT_MAXMNO, nullptr, &handle) != msgqerrNONE) {
    MSGQ_FAIL(tctx, "Failed to create daemon ports\n");
    return msgqerrFAIL;
  }
  p->shpd_handle = handle;
  if (msgq_map_tctx_local(tctx) != msgqerrNONE) {
    MSGQ_FAIL(tctx, "Failed to create daemon ports\n");
    return msgqerrFAIL;
  }
  tctx->id = 0;
  return msgqerrNONE;
}

void msgq_wait_for_requests(msgq_tctx *tctx, uint32_t) {
  msgq_pctx *p = tctx->pctx;
  // The dead-process scan comes after the spell, however busy the port is.
  const uint64_t spell_end = timecb() + uint64_t(MSGQ_DAEMON_SCAN_MS) * 1000u;
  while (msgq_aload32(p->running)) {
    trelk_err e;
    trelk_err_clear(&e);
    lrqs rq{0, 0};
    uint32_t pending = 0, other = 0;
    uint32_t st = tctx->lctx->trelk_wait(&e, &rq, tctx->lctx, MSGQ_DAEMON_WAIT_MS, &pending, &other, 0);
    if (!msgq_list_empty(&tctx->outgoing)) msgq_submit_trelk_work(tctx);
    if (pending) msgq_dispatch_pending(tctx);
    if (st == TRELK_RETRY && (rq.err == TRELK_EINTR || rq.err == TRELK_ETIMEDOUT)) return;
    if (st == TRELK_ERROR) {
      MSGQ_TRC(tctx, 2, nullptr, "daemon wait failed with %u\n", unsigned(rq.err));
      timespec ts{0, kFailedWaitPauseNs};
      nanosleep(&ts, nullptr);
    }
    if (timecb() >= spell_end) return;
  }
}

void msgq_close_dead_process(msgq_tctx *tctx, uint32_t pid) {
  msgq_pctx *p = tctx->pctx;
  MSGQ_TRC(tctx, 1, nullptr, "%u \n", pid);
  for (msgq_list *l = p->oplist.next; l != &p->oplist;) {
    msgq_list *next = l->next;  // the close may free the record
    msgq_op *op = MSGQ_CONTAINER(l, msgq_op, link);
    if (!op->server_side && op->pid == pid) msgq_daemon_close(tctx, op);
    l = next;
  }
}

void msgq_check_for_dead_threads(msgq_tctx *tctx) {
  MSGQ_QASSERT(tctx, tctx->daemon, "tctx->daemon");
  msgq_pctx *p = tctx->pctx;
  msgq_seg_hdr *seg = p->seg;
  if (!seg || msgq_aload(p->pctx_on_wire) != 0) return;
  // Thread ids of processes that are gone: their queues are recovered,
  // then the id is free.
  for (uint32_t n = 1; n <= MSGQ_MAX_TID; n++) {
    msgq_idtab_entry &e = seg->idtable_msgq_seg_hdr[n - 1];
    uint32_t pid = msgq_aload32(e.os_pid);
    if (!pid || msgq_check_process_alive(tctx, pid, msgq_aload32(e.os_start))) continue;
    MSGQ_TRC(tctx, 1, nullptr, "thread id %u of dead pid %u\n", n, pid);
    for (msgq_list *l = p->oplist.next; l != &p->oplist; l = l->next) {
      msgq_op *op = MSGQ_CONTAINER(l, msgq_op, link);
      if (!op->server_side && op->pid == pid && op->que_addr) msgq_recover_queues(tctx, op, op->que_addr, int32_t(n));
    }
    msgq_aref(e.os_pid).compare_exchange_strong(pid, 0, std::memory_order_acq_rel);
  }
  // Opens of processes that are gone.
  uint32_t dead[kScanDeadPids];
  uint32_t ndead = 0;
  for (msgq_list *l = p->oplist.next; l != &p->oplist && ndead < kScanDeadPids; l = l->next) {
    msgq_op *op = MSGQ_CONTAINER(l, msgq_op, link);
    if (op->server_side || msgq_check_process_alive(tctx, op->pid, op->pid_start)) continue;
    bool known = false;
    for (uint32_t i = 0; i < ndead && !known; i++) known = dead[i] == op->pid;
    if (!known) dead[ndead++] = op->pid;
  }
  for (uint32_t i = 0; i < ndead; i++) {
    // A call closes one open of each record; again while that helps.
    for (uint64_t before = opens_of(p, dead[i]); before != 0;) {
      msgq_close_dead_process(tctx, dead[i]);
      uint64_t after = opens_of(p, dead[i]);
      if (after >= before) {
        MSGQ_TRC(tctx, 1, nullptr, "opens of dead pid %u not closed\n", dead[i]);
        break;
      }
      before = after;
    }
  }
}

msgqerr msgq_run_daemon(msgq_pctx *p, uint32_t flags) {
  if (p->trc_on) msgq_default_alert(nullptr, "starting the daemon\n");
  msgq_clear_failure();
  p->daemon = 1;
  msgq_astore32(p->running, 1);
  if (!params_ok(p)) {
    msgq_default_alert(nullptr, "msgq daemon not started: %s", msgq_last_failure());
    return msgqerrFAIL;
  }
  msgq_tctx *t = trelk_msgq_thread_begin(p, flags | MSGQ_THREAD_FLAG_DAEMON, 0, 1);
  if (!t) {
    msgq_default_alert(nullptr, "msgq daemon not started: no thread context (transport)\n");
    return msgqerrFAIL;
  }
  p->daemon_tctx = t;
  // The listening socket first: it also keeps a second daemon of this
  // address and port away from the segment. Connections wait in its
  // backlog until the service starts, after the segment is resolved.
  msgqerr r = msgq_tcp_listen(t);
  if (r == msgqerrNONE) {
    r = msgq_open_shm(t);
    if (r != msgqerrNONE) {
      MSGQ_ALERT(t, 1, "could no open SHM\n");
    } else {
      p->shpd_info = p->seg->shpd_msgq_seg_hdr;
      r = msgq_create_daemon_ports(t, 0);
    }
  }
  if (r == msgqerrNONE) {
    p->seg->shpd_msgq_seg_hdr = p->shpd_info;
    if (p->shpd_info.flags & 1u) {
      p->shpd_enabled = 1;
      MSGQ_ALERT(t, 1, "MSGQ enabled with SHPD support\n");
    }
    if (msgq_map_segment(t) != msgqerrNONE) {
      MSGQ_FAIL(t, "the segment cannot be registered with the transport\n");
      r = msgqerrFAIL;
    }
  }
  if (r == msgqerrNONE) {
    adopt_survivors(t);
    r = msgq_spawn_tcp_listener(t);
  }
  if (r != msgqerrNONE) {
    msgq_default_alert(nullptr, "msgq daemon not started: %s", msgq_last_failure());
    daemon_end(p, t);
    return (r == msgqerrNOENT || r == msgqerrEXIST) ? r : msgqerr(msgqerrFAIL);
  }

  msgq_daemon_serving(true);
  // The take-over recovered every queue for the ids of dead holders: those
  // ids are free before the first request is answered (a daemon killed
  // before its first scan would otherwise hand its successor its dead
  // holders' ids, and so on until none is left).
  msgq_check_for_dead_threads(t);
  while (msgq_aload32(p->running)) {
    if (p->intr_cb && p->intr_cb(p->cbctx)) break;
    msgq_wait_for_requests(t, MSGQ_DAEMON_WAIT_MS);
    msgq_check_for_dead_threads(t);
    // The openers of the instance queues the daemon made for opens by name.
    msgq_close_gone_opens(t);
    msgq_serve_check(t);
  }
  msgq_astore32(p->running, 0);
  MSGQ_TRC(t, 1, nullptr, "daemon stops\n");
  daemon_end(p, t);
  msgq_daemon_serving(false);
  return msgqerrNONE;
}
