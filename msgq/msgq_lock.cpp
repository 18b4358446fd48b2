// The process lock (a semaphore with an owner word, recursive per thread)
// and the ring lock of a queue (a compare-and-swap word that may lie in
// shared memory). Every step is journaled before it is taken.
#include "msgqbase.h"
#include "msgq_queue.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <cassert>

namespace {

inline bool multi_thread(const msgq_pctx *p) { return (p->flags & MSGQ_PROCESS_FLAG_MULTITHREAD) != 0; }

inline uint64_t &ring_lock_word(msgque *q) {
  auto *ring = reinterpret_cast<msgq_ring *>((reinterpret_cast<uintptr_t>(q) + 975) & ~uintptr_t(7));
  return ring->us_lock;
}

// Sleep of a ring-lock waiter that has spun for long (the holder may have
// died and wait for recovery): 100 us, doubling up to 1 ms.
void ring_backoff(uint64_t tries) {
  uint64_t over = (tries - MSGQ_RINGLOCK_SPIN_TRIES) / 64;
  long us = 100L << (over < 4 ? over : 4);
  if (us > 1000) us = 1000;
  timespec ts{0, us * 1000L};
  nanosleep(&ts, nullptr);
}

// Takes the process lock's semaphore and owner word; with a deadline
// (CLOCK_REALTIME, for sem_timedwait) gives up when it passes.
msgqerr pvt_acquire(msgq_tctx *tctx, const timespec *deadline) {
  msgq_pctx *p = tctx->pctx;
  for (;;) {
    msgq_journal_tlock(tctx, state_trying_tlock);
    int r = deadline ? sem_timedwait(&p->pvt_sem, deadline) : sem_wait(&p->pvt_sem);
    if (r != 0) {
      if (errno == EINTR) continue;
      if (errno == ETIMEDOUT) {
        msgq_journal_tlock(tctx, state_none);
        return msgqerrTIMEDOUT;
      }
      MSGQ_TRC(tctx, 2, nullptr, "lock failed errno %u\n", unsigned(errno));
      return msgqerrINVAL;
    }
    uint64_t expected = 0;
    if (msgq_aref(p->pvt_owner).compare_exchange_strong(expected, tctx->id, std::memory_order_acq_rel)) break;
    // The owner word decides: go back to waiting without posting.
    MSGQ_TRC_ON(tctx, nullptr, "thread pvt lock failed in cas");
  }
  msgq_journal_tlock(tctx, state_own_tlock);
  tctx->pvt_locked++;
  return msgqerrNONE;
}

}  // namespace

msgqerr msgq_pvt_lock(msgq_tctx *tctx) {
  if (tctx->pvt_locked != 0 || !multi_thread(tctx->pctx)) {
    tctx->pvt_locked++;
    return msgqerrNONE;
  }
  return pvt_acquire(tctx, nullptr);
}

msgqerr msgq_pvt_lock_for(msgq_tctx *tctx, uint32_t ms) {
  if (tctx->pvt_locked != 0 || !multi_thread(tctx->pctx)) {
    tctx->pvt_locked++;
    return msgqerrNONE;
  }
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += long(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  return pvt_acquire(tctx, &deadline);
}

msgqerr msgq_pvt_unlock(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  assert(tctx->pvt_locked != 0);
  tctx->pvt_locked--;
  if (tctx->pvt_locked > 0 || !multi_thread(p)) return msgqerrNONE;
  msgq_journal_tlock(tctx, state_casreleasing_tlock);
  uint64_t expected = tctx->id;
  if (!msgq_aref(p->pvt_owner).compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
    MSGQ_TRC_ON(tctx, nullptr, "thread pvt unlock failed in cas");
  msgq_journal_tlock(tctx, state_casreleased_tlock);
  int r = sem_post(&p->pvt_sem);
  int err = errno;
  msgq_journal_tlock(tctx, state_semreleased_tlock);
  if (r != 0) {
    MSGQ_TRC(tctx, 3, nullptr, "unlock failed errno %u\n", unsigned(err));
    return msgqerrFAIL;
  }
  return msgqerrNONE;
}

int msgq_get_ring_lock(msgq_tctx *tctx, msgque *q) {
  assert(tctx->ringlock_held == 0);
  auto lock = msgq_aref(ring_lock_word(q));
  msgq_journal_step(tctx, q, msgqjRLOCK, state_trying_rlock);
  for (uint64_t tries = 0;;) {
    uint64_t expected = 0;
    if (lock.load(std::memory_order_relaxed) == 0 &&
        lock.compare_exchange_strong(expected, tctx->id, std::memory_order_acquire))
      break;
    tries++;
    msgq_aref(tctx->ringlock_spins).fetch_add(1, std::memory_order_relaxed);
    if (tries >= MSGQ_RINGLOCK_SPIN_TRIES) {
      msgq_aref(tctx->ringlock_sleeps).fetch_add(1, std::memory_order_relaxed);
      ring_backoff(tries);
    } else if (tries % 11 == 0) {
      msgq_aref(tctx->ringlock_yields).fetch_add(1, std::memory_order_relaxed);
      sched_yield();
    }
  }
  msgq_journal_step(tctx, q, msgqjRLOCK, state_own_rlock);
  tctx->ringlock_held++;
  return 0;
}

int msgq_put_ring_lock(msgq_tctx *tctx, msgque *q) {
  auto lock = msgq_aref(ring_lock_word(q));
  assert(tctx->ringlock_held == 1);
  assert(lock.load(std::memory_order_relaxed) == tctx->id);
  msgq_journal_step(tctx, q, msgqjRLOCK, state_freeing_rlock);
  uint64_t expected = tctx->id;
  lock.compare_exchange_strong(expected, 0, std::memory_order_release);
  msgq_journal_step(tctx, q, msgqjRLOCK, state_none);
  tctx->ringlock_held--;
  return 0;
}
