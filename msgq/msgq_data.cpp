// The local data path: a writer claims a slot and heap space, copies the
// message in and commits it; a reader selects a message by SysV type rules,
// scanning the root queue and its instance queues from a rotating start,
// copies it out and frees the slot. Threads that cannot go on register as
// waiters and sleep; the thread that changes the queue wakes them.
//
// Every exit of a send or receive ends the thread's waiter registration, so
// no wait state is carried from one call (or queue) into the next, and each
// call keeps its own deadline.
#include "msgq_ctl_proto.h"

#include "trelk/trelk.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

inline bool is_shared_open(const msgq_op *op) { return op->open_shared != 0; }

inline void modify_step(msgq_tctx *tctx, msgq_op *op, uint32_t state) {
  if (is_shared_open(op)) msgq_journal_step(tctx, op->que_addr, msgqjMODIFY, state);
}

inline uint64_t slot_seqno(const msgqe *e) { return msgq_aload(e->msgqe_seqno); }

inline bool release_slot_lock(msgq_tctx *tctx, msgqe *e) { return msgq_acas(e->msgqe_lock, tctx->id, 0); }

// A call's deadline, taken from the clock when the call first finds it has
// to wait rather than at its start: a write or read that goes through at
// once (the common case while messages stream) reads no clock.
class call_deadline {
 public:
  explicit call_deadline(uint32_t ms) : ms_(ms) {}
  uint64_t get() {
    if (at_ == 0 && ms_ != 0) at_ = msgq_expiration(ms_);
    return at_;
  }
  bool passed() { return ms_ != 0 && msgq_deadline_passed(get()); }

 private:
  uint32_t ms_;
  uint64_t at_ = 0;
};

// One wait lasts 100 ms, or what is left until the call's deadline.
inline uint32_t wait_slice_ms(uint64_t deadline) {
  if (deadline == 0) return 100;
  uint64_t now = timecb();
  if (now >= deadline) return 1;
  uint64_t left = (deadline - now + 999) / 1000;
  return left < 100 ? uint32_t(left) : 100;
}

// Ends a send or receive: registration and wait state cleared, local
// waiters given their turn, the modify journal back to none.
inline void end_call(msgq_tctx *tctx, msgq_op *op) {
  msgq_clear_wait_state(tctx, op, 1);
  modify_step(tctx, op, state_none);
}

// Shared open whose daemon segment was taken over since the open.
inline bool stale_step(msgq_tctx *tctx, msgq_op *op, uint32_t state) {
  if (!is_shared_open(op)) return false;
  if (msgq_open_stale(tctx, op)) return true;
  modify_step(tctx, op, state);
  return msgq_open_stale(tctx, op);
}

// A waiting reader (who 0) or writer (who 1) is registered on q. In a queue
// served here a published record always has its registration word set
// first, so a clear word (which only registrations write) spares the look at
// the record, whose cache line the peer side keeps changing.
inline bool only_local_waiters(const msgque *q) {
  return q->msgq_server && q->msgq_root == 0 && msgq_aload32(q->msgq_ropens) == 0;
}
inline bool waiter_registered(const msgque *q, uint32_t who) {
  if (only_local_waiters(q)) {
    if (msgq_aload(who == 0 ? q->msgq_rpid_set : q->msgq_wpid_set) == 0) return false;
    // The wake reads the record coherently itself.
    return true;
  }
  return is_pid_set(who == 0 ? &q->msgq_rpid : &q->msgq_wpid) != 0;
}

// Messages committed into a root and its instance queues so far; *instances
// (when asked) tells whether the root had any instance queue slot in use.
uint64_t committed_mark(msgq_tctx *tctx, msgque *q, bool *instances = nullptr) {
  uint64_t n = msgq_aload(q->msgq_written);
  bool any = false;
  // Every read pass looks at all the slots: unrolled, a load and a test each.
#pragma GCC unroll 16
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    uint64_t off = msgq_aload(q->msgq_instab[i]);
    if (off) {
      any = true;
      if (msgque *qi = msgq_inst_q(tctx, off)) n += msgq_aload(qi->msgq_written);
    }
  }
  if (instances) *instances = any;
  return n;
}

// Before a reader registers as a waiter it watches the queue a short while:
// a busy writer usually commits within microseconds, and a commit seen here
// costs neither side a registration and a wake. True when one came.
// The clock is first read after kWatchUnclocked pauses, so a commit that
// comes within them costs no clock read.
constexpr uint32_t kWatchUnclocked = 64;

bool watch_briefly(msgq_tctx *tctx, msgque *q, uint64_t before) {
  uint64_t start = 0;
  for (uint32_t i = 1;; i++) {
    if (committed_mark(tctx, q) != before) return true;
    __builtin_ia32_pause();
    if (i % kWatchUnclocked != 0) continue;
    if (start == 0)
      start = timecb();
    else if (timecb() - start >= MSGQ_WAIT_SPIN_US)
      return false;
  }
}

// A writer that finds the ring full watches the reader's progress a short
// while before it registers as a waiter: once a batch of slots is free again
// it goes on without a registration and a wake for every message. It watches
// the slot a batch ahead of the next claim, a line the reader writes once
// when it frees that slot, rather than the ring words both sides keep
// changing. True when the next slot is free again.
bool watch_room(msgque *q) {
  msgq_ring *ring = msgq_ring_of(q);
  const uint64_t count = q->msgq_entries;
  if (count == 0) return false;
  const uint64_t a = msgq_aload(ring->allocseqno);
  msgqe *next = msgq_slot(ring, (a + 1) % count);
  // A free next slot means heap space is what is missing: nothing to watch.
  if (!msgq_aload(next->msgqe_active)) return false;
  uint64_t want = count / 8;
  if (want > 32) want = 32;
  if (want == 0) want = 1;
  msgqe *far = msgq_slot(ring, (a + want) % count);
  uint64_t start = 0;
  for (uint32_t i = 1;; i++) {
    if (!msgq_aload(far->msgqe_active) && !msgq_aload(next->msgqe_active)) return true;
    __builtin_ia32_pause();
    if (i % kWatchUnclocked != 0) continue;
    if (start == 0)
      start = timecb();
    else if (timecb() - start >= MSGQ_WAIT_SPIN_US)
      return !msgq_aload(next->msgqe_active);
  }
}

// A stored message lies inside its queue's data area.
inline bool payload_inside(const msgque *q, const msgqe *e) {
  const uint64_t off = msgq_aload(e->msgqe_offset), size = msgq_aload(e->msgqe_size);
  return off >= q->msgq_heap_base && size <= q->msgq_msize && off <= q->msgq_msize - size;
}

}  // namespace

uint64_t msgq_max_msg_bytes(msgque *q) {
  if (q->msgq_heap_off != 0) {
    msgq_heap_hdr *h = msgq_heap_of(q);
    return h->npages * h->pagesize;
  }
  return q->msgq_heap_size;
}

// ---------------------------------------------------------------------------
// Transport pass.

msgqerr msgq_rwait(msgq_tctx *tctx, uint32_t timeout_ms) {
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  msgq_do_local_notifications(tctx);
  if (!trelk_ctx_ok(tctx->lctx)) {
    // No transport context (never in a begun thread): only the time passes.
    if (timeout_ms) {
      timespec ts{time_t(timeout_ms / 1000), long(timeout_ms % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
    }
    return msgqerrTIMEDOUT;
  }
  trelk_err e;
  trelk_err_clear(&e);
  lrqs rq{0, 0};
  uint32_t pending = 0, other = 0;
  uint32_t st = tctx->lctx->trelk_wait(&e, &rq, tctx->lctx, timeout_ms, &pending, &other, 0);
  if (st == TRELK_RETRY && rq.err == TRELK_EINTR) return msgqerrINTR;
  msgqerr r = trelk2msgqerr(st);
  if (st != TRELK_ERROR) {
    if (!msgq_list_empty(&tctx->outgoing)) msgq_submit_trelk_work(tctx);
    if (st == TRELK_RETRY && rq.err == TRELK_ETIMEDOUT) r = msgqerrTIMEDOUT;
  }
  if (pending && r != msgqerrTIMEDOUT) msgq_dispatch_pending(tctx);
  // What the pass learnt about the openers of the queues this thread serves.
  msgq_close_gone_opens(tctx);
  msgq_serve_check(tctx);
  msgq_reap_retired(tctx, nullptr);
  return r;
}

uint32_t msgq_dispatch_pending(msgq_tctx *tctx) {
  if (!trelk_ctx_ok(tctx->lctx) || !tctx->port) return 0;
  if (tctx->dispatch_depth >= MSGQ_DISPATCH_DEPTH) {
    MSGQ_TRC(tctx, 1, nullptr, "control messages left pending: %u handlers deep\n", tctx->dispatch_depth);
    return 0;
  }
  tctx->dispatch_depth++;
  trelk_err e;
  trelk_err_clear(&e);
  lrqs rq{0, 0};
  uint32_t n = tctx->lctx->trelk_dispatch(&e, &rq, tctx->lctx, tctx->port, msgq_incoming_msg, 0);
  tctx->dispatch_depth--;
  return n;
}

// ---------------------------------------------------------------------------
// Waking.

msgqerr msgq_wake_all_local_waiters(msgq_tctx *tctx, msgque *q) {
  // Private queues have their waiters on this host as well as shared and
  // close-pending ones.
  uint32_t st = msgq_aload32(q->msgq_state);
  if (st != msgqstPRIVATE && st != msgqstSHARED && st != msgqstCLOSE_PENDING) return msgqerrNONE;
  // Sleepers wait on the wake generation (msgq_wait_for_local_notify), so
  // one wake reaches every thread that looked before it and none that looks
  // after it. The futex is not a private one: sleepers of other processes
  // attached to the same daemon segment are woken by the same call.
  msgq_aadd(q->msgq_wakes, 1);
  if (msgq_aload(q->msgq_nwaiters) == 0) return msgqerrNONE;
  if (syscall(SYS_futex, msgq_wake_word(q), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0) < 0) {
    MSGQ_TRC_ON(tctx, q, "sem_post failed with %d\n", errno);
    return msgqerrFAIL;
  }
  return msgqerrNONE;
}

msgqerr msgq_wake_waiter(msgq_tctx *tctx, msgque *q, msgq_pidrec *pidrec, uint32_t who, msgq_op *op, uint32_t wake,
                         uint64_t seqno) {
  msgq_pidrec copy;
  uint32_t v = msgq_read_coherent_pid(tctx, pidrec, &copy);
  if (v == 0 || !is_pid_set(&copy)) return msgqerrNONE;
  if (q->msgq_server && q->msgq_root == 0 && msgq_aload32(q->msgq_ropens) == 0) {
    // Every waiter of this queue is on this host and sleeps in a local wait.
    if (!wake) return msgqerrNONE;
    if (who == 0)
      msgq_clr_reader_pid(tctx, q);
    else
      msgq_clr_writer_pid(tctx, q);
    MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAKE, q, "waking local %s\n", who == 0 ? "reader" : "writer");
    return msgq_wake_all_local_waiters(tctx, q);
  }
  // A waiter in another process (or, on a queue opened from other
  // processes, one that waits in the transport) gets a notify message.
  msgq_ring *ring = msgq_ring_of(q);
  // The peer's count is up to date unless its last update failed (every
  // commit and every release publishes it).
  if (msgq_aload(q->msgq_published) != msgq_aload(ring->lseqno)) {
    msgqerr u = msgq_update_rseqno(tctx, q, op);
    if (u != msgqerrNONE) MSGQ_TRC(tctx, 2, q, "wake failed to write rseqno err %u\n", unsigned(u));
  }
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAKE, q, "waking wr %lu rl %lu rr %lu eu %lu ef %lu\n",
            static_cast<unsigned long>(msgq_aload(q->msgq_wake_rseqno)),
            static_cast<unsigned long>(msgq_aload(ring->lseqno)), static_cast<unsigned long>(msgq_aload(ring->rseqno)),
            static_cast<unsigned long>(msgq_aload(ring->lseqno) - msgq_aload(ring->rseqno)),
            static_cast<unsigned long>(q->msgq_entries - (msgq_aload(ring->lseqno) - msgq_aload(ring->rseqno))));
  msgq_ctlmsg m;
  std::memset(&m, 0, MSGQ_NOTIFY_BYTES);
  m.kind_msgq_ctlmsg = msgqmsgNOTIFY;
  m.key = q->msgq_key;
  m.wakew_msgq_ctlmsg = who == 1 ? 1 : 0;
  m.waker_msgq_ctlmsg = who == 0 ? 1 : 0;
  m.seqno_msgq_ctlmsg = seqno;
  m.pidver_msgq_ctlmsg = copy.over;
  m.qinstance = tctx->tinst;
  MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAKE, q, "sending wake to %s\n", who == 0 ? "reader" : "writer");
  if (who == 0)
    msgq_clr_reader_pid(tctx, q);
  else
    msgq_clr_writer_pid(tctx, q);
  alignas(8) uint8_t to[MSGQ_ADDR_BYTES];  // a port address of 8-byte words
  std::memcpy(to, copy.addr, sizeof to);
  uint32_t st = msgq_send_now(tctx, to, &m, MSGQ_NOTIFY_BYTES);
  switch (st) {
    case TRELK_DONE:
      msgq_astore(q->msgq_wake_rseqno, msgq_aload(ring->rseqno));
      MSGQ_TRCF(tctx, 1, MSGQ_FAC_WAKE, q, "sent wake req \n");
      return msgqerrNONE;
    case TRELK_RETRY:
      // Queued: it goes out with the thread's next submission.
      MSGQ_TRC(tctx, 1, q, "wake retry \n");
      return msgqerrAGAIN;
    case TRELK_ERROR: MSGQ_TRC(tctx, 3, q, "send failed %d\n", int(st)); return msgqerrFAIL;
    default: MSGQ_TRC(tctx, 3, q, "invalid snd status %u\n", st); return msgqerrFAIL;
  }
}

msgqerr msgq_wake_all_writers(msgq_tctx *tctx, msgque *root, msgq_op *op) {
  msgqerr r = msgqerrNONE;
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    // The serving thread fills in a remote writer's ring at its release.
    msgque *qi = msgq_inst_q(tctx, msgq_aload(root->msgq_instab[i]));
    if (!qi || msgq_aload(qi->msgq_rring) == 0 || !is_pid_set(&qi->msgq_wpid)) continue;
    r = msgq_wake_waiter(tctx, qi, &qi->msgq_wpid, 1, op, 1, msgq_aload(msgq_ring_of(qi)->lseqno));
  }
  return r;
}

// ---------------------------------------------------------------------------
// Commit.

void msgq_fill_slot(msgq_tctx *tctx, msgq_aop *aop, msgqe *e) {
  msgque *q = aop->queue;
  // Journal snapshots copy the slot while we fill it; the release store of
  // the active word below is what publishes these fields to readers.
  msgq_aref(e->msgqe_type).store(aop->type, std::memory_order_relaxed);
  msgq_aref(e->msgqe_size).store(aop->bytes, std::memory_order_relaxed);
  msgq_aref(e->msgqe_pid).store(aop->op->pid, std::memory_order_relaxed);
  msgq_aref(e->msgqe_ip).store(tctx->ip, std::memory_order_relaxed);
  aop->seqno = e->msgqe_seqno;
  aop->offset = e->msgqe_offset;
  aop->slot = e;
  msgq_journal_ringe(tctx, q, state_own_ringe, msgq_aload(q->wseqno), e);
  msgq_astore(e->msgqe_active, 1);
}

// Commit into a queue of this process or of the daemon segment (the commit
// into a queue of another process is the RDMA path's).
msgqerr msgq_update_local_entry(msgq_tctx *tctx, msgq_aop *aop, msgqe *e) {
  memcpy(reinterpret_cast<char *>(aop->queue) + e->msgqe_offset, aop->data, aop->bytes);
  msgq_fill_slot(tctx, aop, e);
  return msgqerrNONE;
}

msgqerr msgq_local_write(msgq_tctx *tctx, msgq_aop *aop, msgqe *e, uint32_t) {
  msgque *q = aop->queue;
  msgq_update_local_entry(tctx, aop, e);
  msgq_aadd(q->msgq_written, 1);
  msgq_aadd(msgq_ring_of(q)->rseqno, 1);
  // The step again, its copy of the slot now active: recovery of a writer
  // that died after marking the slot knows from the copy whether the
  // commit was counted.
  msgq_journal_ringe(tctx, q, state_own_ringe, msgq_aload(q->wseqno), e);
  aop->status = msgqerrNONE;
  aop->done = 1;
  ::throp &t = MSGQ_THROP(tctx, aop->op);
  MSGQ_QASSERT(tctx, t.rdma_ops_pending != 0, "MSGQ_THROP(tctx, aop->op).rdma_ops_pending");
  t.rdma_ops_pending--;
  return msgqerrNONE;
}

// ---------------------------------------------------------------------------
// Sending.

namespace {

// Commits a message into the slot the thread holds: msgqerrNONE, or the
// failure code of a remote commit.
msgqerr commit_send(msgq_tctx *tctx, msgq_aop *aop, msgqe *e, uint64_t *out, uint32_t timeout_ms) {
  msgq_op *op = aop->op;
  msgque *q = aop->queue;
  msgq_ring *ring = msgq_ring_of(q);
  // Early notify of a registered reader in another process (waiters on
  // this host are woken after the commit only).
  if (!only_local_waiters(q) && waiter_registered(q, 0))
    msgq_wake_waiter(tctx, q, &q->msgq_rpid, 0, op, 0, msgq_aload(ring->lseqno) + 1);
  if (tctx->tctx_wait == msgqwaitNOTIFIED) {
    msgq_wake_all_local_waiters(tctx, q);
  } else if (tctx->tctx_wait == msgqwaitWRITER) {
    msgq_clear_remote_writer_pid(tctx, q, op);
    msgq_leave_wait(tctx, q, q->msgq_wpid_set);
    msgq_wake_all_local_waiters(tctx, q);
  }
  tctx->tctx_wait = msgqwaitNONE;

  if (q->msgq_server) {
    msgq_local_write(tctx, aop, e, timeout_ms);
  } else {
    msgqerr r = msgq_remote_write(tctx, aop, e, timeout_ms);
    if (r != msgqerrNONE) {
      MSGQ_TRC(tctx, 1, q, "did not update remote entry\n");
      msgq_journal_ringe(tctx, q, state_failed_ringe, msgq_aload(q->wseqno), e);
      msgq_astore(e->msgqe_id, 0);
      // Its number is taken: the reader passes over it (the shadow's slot
      // comes back with the reader's release). When even that cannot be
      // written the slot is free again here.
      if (msgq_abandon_remote_slot(tctx, aop, e) != msgqerrNONE) msgq_astore(e->msgqe_active, 0);
      release_slot_lock(tctx, e);
      msgq_journal_ringe(tctx, q, state_none, msgq_aload(q->wseqno), e);
      modify_step(tctx, op, state_none);
      return r;
    }
  }
  release_slot_lock(tctx, e);
  msgq_journal_ringe(tctx, q, state_none, msgq_aload(q->wseqno), e);
  modify_step(tctx, op, state_none);
  if (waiter_registered(q, 0)) msgq_wake_waiter(tctx, q, &q->msgq_rpid, 0, op, 1, msgq_aload(ring->lseqno));
  if (out) *out = msgq_aload(ring->lseqno) - msgq_aload(ring->rseqno);
  return msgqerrNONE;
}

}  // namespace

msgqerr msgq_snd(msgq_tctx *tctx, msgq_aop *aop, uint64_t *out, uint32_t timeout_ms) {
  msgq_op *op = aop->op;
  msgque *q = aop->queue;
  call_deadline deadline(timeout_ms);
  tctx->wake_seqno = 0;
  tctx->wake_qinst = msgq_qinst{0, 0};
  uint32_t pauses = 0;

  for (;;) {
    // Wakes from here on concern this pass: a thread that ends up waiting
    // behind another one's registration does not sleep through them.
    const uint64_t pass_wakes = msgq_aload(q->msgq_wakes);
    uint32_t st = msgq_aload32(q->msgq_state);
    if (st != msgqstPRIVATE && st != msgqstSHARED) break;
    if (msgq_aload32(op->state) != msgqopOPEN) {
      // The queue of another process became unreachable.
      end_call(tctx, op);
      return msgqerrFAIL;
    }
    MSGQ_QASSERT(tctx, q->msgq_server == 0 || q->msgq_key.local == op->local,
                 "op->que_addr->msgq_key.local == op->local");
    if (stale_step(tctx, op, state_modify_write)) {
      end_call(tctx, op);
      return msgqerrFAIL;
    }
    // (The record's entry count equals the ring's and lies apart from the
    // ring words readers keep changing.)
    MSGQ_QASSERT(tctx, q->msgq_entries != 0, "ring->count");
    msgqe *e = msgq_alloc_msg(tctx, op, aop->bytes, aop->type);
    if (e) return commit_send(tctx, aop, e, out, timeout_ms);
    if (aop->flags & msgqaopNOWAIT) {
      end_call(tctx, op);
      return msgqerrAGAIN;
    }
    if (deadline.passed()) {
      end_call(tctx, op);
      return msgqerrTIMEDOUT;
    }
    if (tctx->tctx_wait == msgqwaitNONE && q->msgq_server && watch_room(q)) continue;
    msgqerr r = msgq_set_writer_pid(tctx, q, op);
    if (r != msgqerrEXIST) {
      // Just registered: look again at once. A failed registration is
      // tried again after a transport pass, not in a tight loop.
      if (r != msgqerrNONE) msgq_rwait(tctx, 10);
      pauses = 0;
      continue;
    }
    if (tctx->tctx_wait == msgqwaitLOCAL) tctx->wakes_seen = pass_wakes;
    if (msgq_aload(q->msgq_wpid_set) == 0) {
      // The registered writer has just left: a short pass, then try again.
      msgq_rwait(tctx, 10);
      continue;
    }
    if (waiter_registered(q, 0) &&
        msgq_wake_waiter(tctx, q, &q->msgq_rpid, 0, op, 1, msgq_aload(msgq_ring_of(q)->lseqno)) != msgqerrNONE) {
      msgq_rwait(tctx, 10);
      continue;
    }
    if (tctx->tctx_wait == msgqwaitWRITER && pauses < MSGQ_MAX_PAUSES &&
        (!msgq_writer_pids_commited(tctx, op, q) || !msgq_wake_seqno_check(tctx, op, 0))) {
      pauses++;
      msgq_pause(tctx);
      continue;
    }
    r = msgq_wait_for_notify(tctx, op, wait_slice_ms(deadline.get()), 1);
    if (msgq_aload32(op->state) != msgqopOPEN) {
      end_call(tctx, op);
      return msgqerrFAIL;
    }
    if (r != msgqerrNONE && r != msgqerrAGAIN) {
      end_call(tctx, op);
      return r;
    }
    pauses = 0;
  }
  MSGQ_TRC(tctx, 1, q, "msgq_snd unexpected q %p state %s\n", static_cast<void *>(q),
           msgq_state_name(msgq_aload32(q->msgq_state)));
  end_call(tctx, op);
  if (is_shared_open(op) && msgq_open_stale(tctx, op)) return msgqerrFAIL;
  return msgqerrQERROR;
}

// ---------------------------------------------------------------------------
// Selecting and releasing.

msgqe *msgq_next_rcv_msg(msgq_tctx *tctx, msgq_op *op, msgque *q, uint64_t capacity, int64_t msgtyp, uint32_t flags) {
  msgq_ring *ring = msgq_ring_of(q);
  const uint32_t count = ring->count;
  const uint32_t rule = msgtyp < 0 ? msgqtypATMOST : (flags & msgq_read_flag_EXCEPT) ? msgqtypEXCEPT : msgqtypEQUAL;
  // Candidates lost to other readers are looked for again; a bounded number
  // of times, after which the caller's next pass tries once more.
  for (uint32_t tries = 0; tries < 4u * count + 16u; tries++) {
    uint64_t readpos = 0;
    msgqe *e = msgtyp == 0 ? msgq_find_next_msg_noscan(tctx, op, q, capacity, &readpos)
                           : msgq_find_msgtyp_msg_noscan(tctx, op, q, capacity, &readpos, msgtyp, rule);
    if (!e) return nullptr;

    msgq_journal_ringe(tctx, q, state_readtry_ringe, 0, e);
    if (!msgq_acas(e->msgqe_lock, 0, tctx->id)) continue;
    // The finder looked without the slot lock: since then the message may
    // have been read by another reader (one by type, which leaves readseqno
    // where it is) and the slot written again with a later message. In
    // write order the slot must still hold number readpos + 1.
    if (msgq_aload(ring->readseqno) != readpos || !msgq_aload(e->msgqe_active) ||
        (msgtyp == 0 && slot_seqno(e) != readpos + 1)) {
      release_slot_lock(tctx, e);
      continue;
    }
    msgq_journal_ringe(tctx, q, state_readown_ringe, 0, e);
    msgq_get_ring_lock(tctx, q);
    // By type the slot must still be the list's answer to the rule (the
    // list changes only under the ring lock): a slot written again after
    // the finder reached it would otherwise be taken ahead of its writer's
    // earlier messages.
    if (msgtyp != 0 && !msgq_priolist_first_match(q, e, msgtyp, rule)) {
      msgq_put_ring_lock(tctx, q);
      // Not taken: the step goes back to trying before the slot is let go.
      msgq_journal_ringe(tctx, q, state_readtry_ringe, 0, e);
      release_slot_lock(tctx, e);
      continue;
    }
    if (ring->lastidx == e->msgqe_index) ring->lastidx = 0xffffffffu;
    uint64_t seq = slot_seqno(e);
    uint64_t listseq = msgq_aload(ring->listseqno);
    if (seq <= listseq) msgq_remove_msg_from_priolist(tctx, q, e);
    if (seq == listseq + 1) msgq_aadd(ring->listseqno, 1);
    uint64_t rs = msgq_aload(ring->readseqno);
    if (e->msgqe_index == (rs + 1) % count) {
      rs = msgq_aadd(ring->readseqno, 1) + 1;
      if (msgq_aload(ring->scanseqno) == rs) msgq_aadd(ring->scanseqno, 1);
      // Skip slots behind it that were read out of order earlier.
      for (uint32_t n = 0; n < count; n++) {
        msgqe *s = msgq_slot(ring, (rs + 1) % count);
        uint64_t sseq = slot_seqno(s);
        if (!(sseq > seq && sseq <= msgq_aload(ring->listseqno) && !msgq_aload(s->msgqe_active))) break;
        rs = msgq_aadd(ring->readseqno, 1) + 1;
      }
    }
    msgq_put_ring_lock(tctx, q);
    return e;
  }
  return nullptr;
}

// Releases a read slot, its slot lock included (on every road, whatever the
// result): the caller has nothing more to give back.
msgqerr msgq_free_slot(msgq_tctx *tctx, msgque *q, msgqe *e, msgq_op *op) {
  msgq_ring *ring = msgq_ring_of(q);
  if (q->msgq_root != 0) {
    // Instance queue: the writer's side of the slot is released by RDMA
    // while the writer is connected.
    msgqerr r = msgq_free_writer_entry(tctx, e, q, op);
    if (r == msgqerrNOMEM) {
      msgq_astore(e->msgqe_active, 1);
      MSGQ_TRC(tctx, 2, q, "failed to clear active in remote entry %u error %u \n", e->msgqe_index, unsigned(r));
      return r;
    }
    if (r != msgqerrNONE) {
      // The writer's shadow cannot be reached: the message was read, the
      // slot is released here and the queue no longer reports to it.
      MSGQ_TRC(tctx, 2, q, "failed to clear active in remote entry %u error %u \n", e->msgqe_index, unsigned(r));
      msgq_aref(q->msgq_rring).store(0, std::memory_order_release);
      msgq_aref(q->msgq_rmsgq).store(0, std::memory_order_release);
    }
    msgq_aadd(q->msgq_freed, 1);
    msgq_aadd(ring->lseqno, 1);
    msgqerr u = msgq_update_rseqno(tctx, q, op);
    if (u != msgqerrNONE) MSGQ_TRC(tctx, 2, q, "free slot failed to write rseqno error %u\n", unsigned(u));
    return msgqerrNONE;
  }
  MSGQ_QASSERT(tctx, q->msgq_server, "msgq->msgq_server");
  msgq_astore(e->msgqe_active, 0);
  release_slot_lock(tctx, e);
  msgq_aadd(q->msgq_freed, 1);
  msgq_aadd(ring->lseqno, 1);
  return msgqerrNONE;
}

// ---------------------------------------------------------------------------
// Receiving.

msgqerr msgq_recv(msgq_tctx *tctx, msgq_op *op, msgq_msg *buf, uint64_t capacity, int64_t msgtyp,
                  msgq_copy_cb_fn copy_cb, uint32_t flags, uint32_t timeout_ms, uint64_t *len_out) {
  MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
  msgque *q = op->que_addr;
  const uint64_t cap = (flags & msgq_read_flag_NOERROR) ? UINT64_MAX : capacity;
  call_deadline deadline(timeout_ms);
  tctx->tctx_toobig = 0;
  tctx->wake_seqno = 0;
  tctx->wake_qinst = msgq_qinst{0, 0};
  uint32_t pauses = 0;

  for (;;) {
    MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
    const uint64_t pass_wakes = msgq_aload(q->msgq_wakes);
    if (stale_step(tctx, op, state_modify_read)) {
      end_call(tctx, op);
      return msgqerrFAIL;
    }
    // The root's instance queues stay allocated while this pass looks at
    // them; the guard is given up before every wait.
    msgq_scan_guard guard(q);
    // Fair scan: the root and its instance queues from a rotating start. The
    // start moves only while the root has instance queues (alone, the root
    // is read whatever the start), so that readers of one queue do not
    // write the open record its writers read.
    // The one look at the instance slots gives the mark and whether there
    // are instance queues at all; without any, the scan is the root alone
    // (an instance queue attached meanwhile is read from the next pass on,
    // as if it had come just after this one).
    bool instances = false;
    const uint64_t mark = committed_mark(tctx, q, &instances);
    uint32_t start = instances ? msgq_aref(op->readidx).fetch_add(1, std::memory_order_relaxed)
                               : msgq_aref(op->readidx).load(std::memory_order_relaxed);
    tctx->tctx_toobig = 0;
    msgqe *e = nullptr;
    msgque *readq = nullptr;
    const uint32_t span = instances ? MSGQ_MAX_INSTANCE_SLOTS + 1 : 1;
    for (uint32_t i = 0; i < span && !e; i++) {
      uint32_t p = instances ? (start + i) % (MSGQ_MAX_INSTANCE_SLOTS + 1) : MSGQ_MAX_INSTANCE_SLOTS;
      msgque *qi = q;
      if (p != MSGQ_MAX_INSTANCE_SLOTS) {
        uint64_t off = msgq_aload(q->msgq_instab[p]);
        if (!off || !(qi = msgq_inst_q(tctx, off))) continue;
      }
      MSGQ_QASSERT(tctx, qi->msgq_key.local, "qi->msgq_key.local");
      uint32_t st = msgq_aload32(qi->msgq_state);
      if (st == msgqstPRIVATE_RSV || st == msgqstSHARED_RSV) continue;
      if (st == msgqstCLOSE_PENDING && qi != q && msgq_active_entries(tctx, qi) == 0) {
        // A drained instance queue leaves its root: its server takes it out.
        msgq_report_drained(tctx, op, q, qi);
        continue;
      }
      if (st != msgqstPRIVATE && st != msgqstSHARED && st != msgqstCLOSE_PENDING) {
        MSGQ_TRC(tctx, 1, qi, "msgq_recv unexpected q %p state %s\n", static_cast<void *>(qi), msgq_state_name(st));
        end_call(tctx, op);
        return msgqerrQERROR;
      }
      e = msgq_next_rcv_msg(tctx, op, qi, cap, msgtyp, flags);
      if (e) {
        if (!only_local_waiters(qi) && waiter_registered(qi, 1))
          msgq_wake_waiter(tctx, qi, &qi->msgq_wpid, 1, op, 0, msgq_aload(msgq_ring_of(qi)->lseqno) + 1);
        readq = qi;
      }
    }
    msgque *lq = readq ? readq : q;
    if (msgq_aload32(lq->msgq_lrpid) != op->pid) msgq_astore32(lq->msgq_lrpid, op->pid);

    if (e && !payload_inside(readq, e)) {
      // Written by a remote writer: a message said to lie outside its queue's
      // data area is dropped, not read.
      MSGQ_TRC(tctx, 1, readq, "message at %llu of %llu bytes outside the data area dropped\n",
               static_cast<unsigned long long>(e->msgqe_offset), static_cast<unsigned long long>(e->msgqe_size));
      msgq_free_slot(tctx, readq, e, op);
      continue;
    }
    if (e) {
      uint64_t n = e->msgqe_size < capacity ? e->msgqe_size : capacity;
      int more = 0;
      if (!copy_cb) {
        memcpy(buf, reinterpret_cast<char *>(readq) + e->msgqe_offset, n);
        if (len_out) *len_out = n;
      } else {
        more = copy_cb(reinterpret_cast<msgq_msg *>(reinterpret_cast<char *>(readq) + e->msgqe_offset), 0);
        if (len_out) *len_out = 0;
        MSGQ_QASSERT(tctx, tctx->pvt_locked == 0, "0 == tctx->pvt_locked");
      }
      if (tctx->tctx_wait == msgqwaitREADER) msgq_clear_remote_reader_pid(tctx, q, op);
      msgq_clear_wait_state(tctx, op, 1);
      msgq_journal_ringe(tctx, readq, state_readfreeing_ringe, 0, e);
      if (msgq_free_slot(tctx, readq, e, op) == 0) {
        msgq_journal_ringe(tctx, readq, state_readdone_ringe, 0, e);
        modify_step(tctx, op, state_none);
        if (waiter_registered(readq, 1))
          msgq_wake_waiter(tctx, readq, &readq->msgq_wpid, 1, op, 1, msgq_aload(msgq_ring_of(readq)->lseqno));
        // The last message of an instance queue its writer closed: the queue
        // can go now.
        if (readq != q && msgq_aload32(readq->msgq_state) == msgqstCLOSE_PENDING &&
            msgq_active_entries(tctx, readq) == 0)
          msgq_report_drained(tctx, op, q, readq);
        errno = 0;
        if (!more) return msgqerrNONE;
        if (deadline.passed()) {
          end_call(tctx, op);
          return msgqerrAGAIN;
        }
        continue;
      }
      MSGQ_TRC(tctx, 2, readq, "failed to update writer entry\n");
      modify_step(tctx, op, state_none);
      if (deadline.passed()) {
        end_call(tctx, op);
        return msgqerrAGAIN;
      }
      // Not a tight loop while the release cannot be made.
      guard.release();
      msgq_rwait(tctx, 10);
      continue;
    }

    // Nothing to take.
    if (tctx->tctx_toobig) {
      end_call(tctx, op);
      return msgqerr2BIG;
    }
    if (flags & msgq_read_flag_NOWAIT) {
      end_call(tctx, op);
      return msgqerrAGAIN;
    }
    if (deadline.passed()) {
      end_call(tctx, op);
      return msgqerrAGAIN;
    }
    if (tctx->tctx_wait == msgqwaitNONE && watch_briefly(tctx, q, mark)) continue;
    if (q->msgq_root == 0) {
      msgqerr rr = msgq_set_reader_pid(tctx, q, op);
      if (rr != msgqerrEXIST) {
        // Just registered: look once more before sleeping (after a
        // transport pass when the registration failed).
        if (rr != msgqerrNONE) {
          guard.release();
          msgq_rwait(tctx, 10);
        }
        pauses = 0;
        continue;
      }
    }
    if (tctx->tctx_wait == msgqwaitLOCAL) tctx->wakes_seen = pass_wakes;
    if (msgq_aload(q->msgq_rpid_set) == 0) {
      guard.release();
      msgq_rwait(tctx, 10);
      continue;
    }
    if (msgq_wake_all_writers(tctx, q, op) != msgqerrNONE) {
      guard.release();
      msgq_rwait(tctx, 10);
      continue;
    }
    if (tctx->tctx_wait == msgqwaitREADER && pauses < MSGQ_MAX_PAUSES &&
        (!msgq_reader_pids_commited(tctx, op, q) || !msgq_wake_seqno_check(tctx, op, 1))) {
      pauses++;
      msgq_pause(tctx);
      continue;
    }
    guard.release();
    msgqerr r = msgq_wait_for_notify(tctx, op, wait_slice_ms(deadline.get()), 1);
    if (msgq_aload32(op->state) != msgqopOPEN) {
      end_call(tctx, op);
      return msgqerrFAIL;
    }
    if (r != msgqerrNONE && r != msgqerrAGAIN) {
      end_call(tctx, op);
      return r;
    }
    pauses = 0;
  }
}
