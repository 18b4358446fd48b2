// Waiting for a wake: the local wait on a queue's wake generation, the wait
// in the transport and the time-out check. (The registration of a thread as
// the waiting reader or writer of a queue is the RDMA path's.)
//
// Every wait is bounded: a local wait lasts at most the slice it is
// given, and a transport wait loop ends when its slice has passed, so the
// callers can look at their own deadline between waits.
#include "msgq_daemon.h"
#include "msgq_path.h"
#include "msgq_ctl_proto.h"

#include "trelk/trelk.h"

#include <errno.h>
#include <semaphore.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

inline uint32_t open_handle(const msgq_op *op) { return (uint32_t(op->hgen) << 16) | op->hindex; }

bool pidrec_equal(const msgq_pidrec *a, const msgq_pidrec *b) {
  auto *x = reinterpret_cast<const uint32_t *>(a);
  auto *y = reinterpret_cast<const uint32_t *>(b);
  for (int i = 0; i < 10; i++)
    if (msgq_aload32(x[i]) != y[i]) return false;
  return true;
}

inline bool served_here(const msgque *q) { return q->msgq_server != 0 && q->msgq_root == 0; }

inline bool waitable_state(uint32_t st) {
  return st == msgqstPRIVATE || st == msgqstSHARED || st == msgqstCLOSE_PENDING || st == msgqstRECOVERY_PENDING;
}

}  // namespace

bool msgq_deadline_passed(uint64_t deadline) { return deadline != 0 && timecb() >= deadline; }

// ---------------------------------------------------------------------------
// Wake test.

int msgq_wake_seqno_check(msgq_tctx *tctx, msgq_op *op, uint32_t by_instance) {
  if (tctx->wake_seqno == 0) return 1;
  msgque *q = op->que_addr;
  if (by_instance) {
    msgque *found = nullptr;
    for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS && !found; i++) {
      msgque *qi = msgq_inst_q(tctx, q->msgq_instab[i]);
      if (qi && msgq_qinst_eq(qi->msgq_instance, tctx->wake_qinst)) found = qi;
    }
    if (!found) return 1;
    q = found;
  }
  return tctx->wake_seqno <= msgq_aload(msgq_ring_of(q)->rseqno) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Ending a registration.

void msgq_leave_wait(msgq_tctx *tctx, msgque *q, uint64_t &word) {
  msgq_journal_step(tctx, q, msgqjWAIT, state_exiting_wait);
  msgq_acas(word, tctx->id, 0);
  msgq_journal_step(tctx, q, msgqjWAIT, state_exited_wait);
}

void msgq_clear_wait_state(msgq_tctx *tctx, msgq_op *op, uint32_t wake) {
  msgque *q = op->que_addr;
  uint32_t w = tctx->tctx_wait;
  if (w == msgqwaitWRITER) {
    MSGQ_QASSERT(tctx, msgq_aload(q->msgq_wpid_set) == tctx->id, "msgq->msgq_wpid_set == tctx->id");
    msgq_clr_writer_pid(tctx, q);
    msgq_leave_wait(tctx, q, q->msgq_wpid_set);
  } else if (w == msgqwaitREADER) {
    MSGQ_QASSERT(tctx, msgq_aload(q->msgq_rpid_set) == tctx->id, "msgq->msgq_rpid_set == tctx->id");
    msgq_clr_reader_pid(tctx, q);
    msgq_leave_wait(tctx, q, q->msgq_rpid_set);
  }
  if ((w == msgqwaitWRITER || w == msgqwaitREADER || w == msgqwaitNOTIFIED) && wake)
    msgq_wake_all_local_waiters(tctx, q);
  tctx->tctx_wait = msgqwaitNONE;
}

int msgq_reset_local_pid_flag(msgq_tctx *tctx, msgq_op *op) {
  msgque *q = op->que_addr;
  if (tctx->tctx_wait == msgqwaitWRITER || tctx->tctx_wait == msgqwaitREADER) {
    msgq_pidrec *rec = tctx->tctx_wait == msgqwaitWRITER ? &q->msgq_wpid : &q->msgq_rpid;
    if (!pidrec_equal(rec, &tctx->rdma_window.pidrec)) {
      // A waker consumed the registration. Threads that went to sleep
      // behind it after that wake get their turn now: no later wake reaches
      // them while the consumed registration still holds the queue.
      MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAITER, q, "registration consumed\n");
      msgq_clear_wait_state(tctx, op, 1);
    } else {
      MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAITER, q, "registration in place\n");
    }
  } else {
    tctx->tctx_wait = msgqwaitNONE;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Waits.

msgqerr msgq_wait_for_local_notify(msgq_tctx *tctx, msgq_op *op, uint32_t ms, uint32_t) {
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  msgque *q = op->que_addr;
  timespec rel{time_t(ms / 1000), long(ms % 1000) * 1000000L};

  uint32_t w = tctx->tctx_wait;
  const bool tracked = w == msgqwaitLOCAL || w == msgqwaitWRITER || w == msgqwaitREADER;
  if (tracked) {
    // A message usually follows within microseconds while its writer is
    // busy: the registered reader looks for the wake a little while before
    // it sleeps, so that neither side pays for a sleep and a wake-up per
    // message. (A writer waiting for room sleeps at once: meanwhile the
    // reader frees more slots, and the writer refills them in one go.)
    uint64_t start = timecb();
    for (uint32_t i = 1;; i++) {
      if (msgq_aload(q->msgq_wakes) > tctx->wakes_seen) {
        msgq_clear_wait_state(tctx, op, 1);
        return msgqerrNONE;
      }
      __builtin_ia32_pause();
      if ((i & 63) == 0 && timecb() - start >= MSGQ_WAIT_SPIN_US) break;
    }
  }
  msgq_aadd(q->msgq_nwaiters, 1);
  // The wake generation this thread has seen: its registration's, or the
  // one its last look at the queue started from.
  uint64_t seen = msgq_aload(q->msgq_wakes);
  if (tracked) {
    bool remote_openers = w != msgqwaitLOCAL && served_here(q) && msgq_aload32(q->msgq_ropens) > 0;
    if (remote_openers || seen > tctx->wakes_seen) {
      // Woken since: look at the queue again at once.
      msgq_asub(q->msgq_nwaiters, 1);
      msgq_clear_wait_state(tctx, op, 1);
      return msgqerrNONE;
    }
    seen = tctx->wakes_seen;
  }
  // Sleep until the wake generation moves past what was seen. Sleeping on
  // the generation word (rather than taking counted semaphore posts) lets
  // no later waiter take the wake meant for this one, and a wake between
  // the look and the sleep is never lost.
  long rc = syscall(SYS_futex, msgq_wake_word(q), FUTEX_WAIT, uint32_t(seen), &rel, nullptr, 0);
  int err = rc == 0 ? 0 : errno;
  msgq_asub(q->msgq_nwaiters, 1);
  msgq_reset_local_pid_flag(tctx, op);
  if (rc == 0 || err == EAGAIN) return msgqerrNONE;
  if (err == EINTR) return msgqerrINTR;
  if (err == ETIMEDOUT) return msgqerrAGAIN;
  MSGQ_TRC(tctx, 3, q, "sem_wait failed with error %d\n", err);
  return msgqerrFAIL;
}

msgqerr msgq_wait_for_notify(msgq_tctx *tctx, msgq_op *op, uint32_t ms, uint32_t) {
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  msgque *q = op->que_addr;
  msgq_do_local_notifications(tctx);
  if (tctx->intr_cb && tctx->intr_cb(tctx->cbctx)) return msgqerrINTR;

  uint64_t slice_end = timecb() + uint64_t(ms) * 1000u;
  uint32_t tmo = ms;
  if (tctx->tctx_wait == msgqwaitLOCAL || (q->msgq_server && msgq_aload32(q->msgq_ropens) == 0)) {
    msgqerr r = msgq_wait_for_local_notify(tctx, op, ms, 1);
    if (r != msgqerrAGAIN) return r;
    tmo = 0;  // the slice is spent: only poll the transport
  }
  if (!trelk_ctx_ok(tctx->lctx)) return msgqerrAGAIN;

  bool first = true;
  while (first || msgq_aload(q->msgq_wpid_set) != 0 || msgq_aload(q->msgq_rpid_set) != 0) {
    first = false;
    trelk_err e;
    trelk_err_clear(&e);
    lrqs rq{0, 0};
    uint32_t pending = 0, other = 0;
    uint32_t st = tctx->lctx->trelk_wait(&e, &rq, tctx->lctx, tmo, &pending, &other, 0);
    if (st == TRELK_RETRY && rq.err == TRELK_EINTR) return msgqerrINTR;
    if (st != TRELK_ERROR && !msgq_list_empty(&tctx->outgoing)) msgq_submit_trelk_work(tctx);
    if ((msgq_aload(q->msgq_wpid_set) != 0 && is_pid_set(&q->msgq_rpid)) ||
        (msgq_aload(q->msgq_rpid_set) != 0 && is_pid_set(&q->msgq_wpid)))
      return msgqerrNONE;
    if (!waitable_state(msgq_aload32(q->msgq_state))) return msgqerrQERROR;
    if (st == TRELK_RETRY && rq.err == TRELK_ETIMEDOUT) {
      if (!msgq_do_timeout(tctx, q, op) || msgq_aload32(op->state) != msgqopOPEN) return msgqerrFAIL;
      return msgqerrAGAIN;
    }
    if (st != TRELK_RETRY || (msgq_aload(q->msgq_wpid_set) == 0 && msgq_aload(q->msgq_rpid_set) == 0)) {
      // Dispatch what arrived to the control-message handler.
      if (!waitable_state(msgq_aload32(q->msgq_state))) return msgqerrQERROR;
      if (pending) {
        uint32_t saved = tctx->wait_handle;
        tctx->wait_handle = open_handle(op);
        msgq_dispatch_pending(tctx);
        tctx->wait_handle = saved;
      }
      MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
      msgq_close_gone_opens(tctx);
    }
    if (timecb() >= slice_end) return msgqerrAGAIN;
  }
  return msgqerrNONE;
}

void msgq_do_local_notifications(msgq_tctx *tctx) {
  while (msgq_list *e = msgq_list_pop(&tctx->local_nfy)) {
    msgq_aop *aop = MSGQ_CONTAINER(e, msgq_aop, nfy_link);
    msgq_write_cb(tctx, aop);
  }
}

// ---------------------------------------------------------------------------
// Time-outs.

namespace {

// The daemon of the process is gone: every open through it is lost.
void close_and_detach(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  msgq_pvt_lock(tctx);
  for (msgq_list *l = p->oplist.next; l != &p->oplist; l = l->next) {
    msgq_op *op = MSGQ_CONTAINER(l, msgq_op, link);
    if (op->daemon_pid != p->daemon_pid) continue;
    switch (op->state) {
      case msgqopCREATE_SENT:
      case msgqopALLOCATED:
      case msgqopCLOSING:
      case msgqopDELETE_SENT:
      case msgqopENUM_SENT:
        // A request still waiting for the daemon's answer.
        op->status = msgqerrFAIL;
        msgq_astore32(op->state, msgqopFAILED);
        break;
      case msgqopCREATED: break;
      default:
        op->status = msgqerrFAIL;
        msgq_astore32(op->state, msgqopLOST);
        if (op->que_addr) msgq_trace_que(tctx, op->que_addr);
        break;
    }
  }
  memset(p->daemon_addr, 0, sizeof p->daemon_addr);
  p->daemon_pid = 0;
  msgq_pvt_unlock(tctx);
}

}  // namespace

msgque *msgq_do_timeout(msgq_tctx *tctx, msgque *q, msgq_op *op) {
  if (tctx->daemon) return q;
  msgq_pctx *p = tctx->pctx;
  uint32_t dpid = msgq_aload32(p->daemon_pid);
  if (dpid != 0 && !msgq_check_process_alive(tctx, dpid, p->daemon_start)) {
    MSGQ_TRC(tctx, 1, q, "dead daemon detected pid %u\n", dpid);
    close_and_detach(tctx);
    // A queue in the daemon segment went with its daemon.
    if (q && q->msgq_shmem) return nullptr;
  }
  if (!q) return q;
  uint32_t st = msgq_aload32(q->msgq_state);
  if (st == msgqstPRIVATE || st == msgqstSHARED) {
    // A writer's shadow: is the queue it writes into still there? (A
    // failure marks the open lost.) Queues served here need no such read;
    // their remote openers are looked at by the serving check.
    if (q->msgq_server == 0 && msgq_rdma_ping(tctx, q, op) != msgqerrNONE) MSGQ_TRC(tctx, 2, q, "ping failed\n");
  }
  return q;
}
