// Liveness of processes and threads, and the helper thread of every process
// that is not the daemon.
//
// A pid alone does not name a process: a zombie still has its /proc entry
// and a pid comes round again once its process has gone. So a process is
// its pid with its start time (field 22 of /proc/<pid>/stat), and it is
// alive while an entry of that pid exists, started then and is not a
// zombie. A thread of this process is its kernel thread id with its start
// time under /proc/self/task (a pthread handle says nothing once the thread
// has ended: pthread_kill(t, 0) answers 0 for it, or is undefined after a
// join).
//
// The helper thread wakes once a second, finds the threads of its process
// that ended without msgq_thread_end, has their state recovered and gives
// their thread ids back.
#include "msgq_daemon.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Largest pid the kernel hands out (PID_MAX_LIMIT).
constexpr uint32_t kMaxPid = 4194304;
// Field 22 of a stat line is the 20th after the closing parenthesis of the
// command name; the state is the first.
constexpr int kStartField = 20;
constexpr size_t kStatBytes = 1024;
// The helper's wait for the process lock before it first repairs the lock
// and then leaves the dead thread to a later scan.
constexpr uint32_t kHelperLockMs = 200;

enum StatResult { kGone = 0, kAlive = 1, kUnknown = -1 };

// Reads the state and start time of a /proc stat file.
StatResult stat_start(const char *path, uint64_t *start) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (errno == ENOENT || errno == ESRCH || errno == ENOTDIR) ? kGone : kUnknown;
  char buf[kStatBytes];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  close(fd);
  if (n < 0) return err == ESRCH ? kGone : kUnknown;
  buf[n] = '\0';
  const char *p = strrchr(buf, ')');
  if (!p) return kUnknown;
  p++;
  char state = 0;
  for (int field = 1; field <= kStartField; field++) {
    while (*p == ' ') p++;
    if (!*p) return kUnknown;
    if (field == 1) state = *p;
    if (field == kStartField) {
      char *end;
      unsigned long long v = strtoull(p, &end, 10);
      if (end == p) return kUnknown;
      *start = v;
      break;
    }
    while (*p && *p != ' ') p++;
  }
  return (state == 'Z' || state == 'X' || state == 'x') ? kGone : kAlive;
}

void futex_wait(uint32_t *word, uint32_t seen, uint32_t ms) {
  timespec rel{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, &rel, nullptr, 0);
}

void futex_wake(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace

uint64_t msgq_proc_start_time(uint32_t pid) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  uint64_t start = 0;
  return stat_start(path, &start) == kAlive ? start : 0;
}

uint64_t msgq_thread_start_time(uint32_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
  uint64_t start = 0;
  return stat_start(path, &start) == kAlive ? start : 0;
}

int msgq_check_process_alive(msgq_tctx *tctx, uint32_t pid, uint32_t start) {
  if (pid == 0 || pid > kMaxPid) return 0;
  char path[48];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  uint64_t now = 0;
  switch (stat_start(path, &now)) {
    case kGone: return 0;
    case kUnknown:
      // An entry that cannot be read (another user's, with /proc mounted
      // hidepid): only the pid can be asked.
      return (kill(pid_t(pid), 0) == 0 || errno == EPERM) ? 1 : 0;
    case kAlive: break;
  }
  if (start != 0 && msgq_start32(now) != start) {
    if (tctx)
      MSGQ_TRC(tctx, 2, nullptr, "pid %u started at %u, not at %u: another process\n", pid, msgq_start32(now), start);
    return 0;
  }
  return 1;
}

int msgq_check_pid_alive(msgq_tctx *tctx, uint32_t pid) { return msgq_check_process_alive(tctx, pid, 0); }

int msgq_check_thread_alive(msgq_tctx *tctx, uint32_t tid, uint64_t start) {
  if (tid == 0) return 1;  // not known yet: taken as alive
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
  uint64_t now = 0;
  switch (stat_start(path, &now)) {
    case kGone: return 0;
    case kUnknown: return 1;
    case kAlive: break;
  }
  if (start != 0 && now != start) {
    MSGQ_TRC(tctx, 2, nullptr, "thread %u started at %llu, not at %llu: another thread\n", tid,
             static_cast<unsigned long long>(now), static_cast<unsigned long long>(start));
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Helper thread.

namespace {

// Recovers what the thread of id left and gives the process lock back when
// it held it; false when the lock stays out of reach (the entry is then
// kept for a later scan).
bool recover_dead_thread(msgq_tctx *helper, uint32_t id) {
  msgq_pctx *p = helper->pctx;
  bool tlock_done = false;
  if (msgq_pvt_lock_for(helper, kHelperLockMs) != msgqerrNONE) {
    // The dead thread may hold the lock (or have taken its semaphore just
    // before it died): repair the lock first.
    msgq_recover_tlock(helper, &p->tlock_log[id]);
    tlock_done = true;
    if (msgq_pvt_lock_for(helper, kHelperLockMs) != msgqerrNONE) {
      MSGQ_TRC(helper, 1, nullptr, "process lock still held: thread id %u is recovered at a later scan\n", id);
      return false;
    }
  }
  for (msgq_list *l = p->oplist.next; l != &p->oplist; l = l->next) {
    msgq_op *op = MSGQ_CONTAINER(l, msgq_op, link);
    uint32_t st = msgq_aload32(op->state);
    if ((st == msgqopOPEN || st == msgqopLOST) && op->que_addr)
      msgq_recover_queues(helper, op, op->que_addr, int32_t(id));
  }
  msgq_pvt_unlock(helper);
  if (!tlock_done) msgq_recover_tlock(helper, &p->tlock_log[id]);
  return true;
}

void *helper_main(void *arg) {
  auto *p = static_cast<msgq_pctx *>(arg);
  auto status = msgq_aref(p->helper_status);
  msgq_tctx *t = trelk_msgq_thread_begin(p, 0, 1, 1);
  if (!t) {
    if (p->trc_on) msgq_default_alert(nullptr, "Failed to special thread ctx\n");
    status.store(msgq_helper_exited, std::memory_order_release);
    futex_wake(&p->helper_status);
    return nullptr;
  }
  p->helper_tctx = t;
  // A process that knows its daemon attaches the daemon's segment before
  // it begins serving its callers.
  msgq_attach_daemon_segment(t);
  uint32_t expected = msgq_helper_starting;
  status.compare_exchange_strong(expected, msgq_helper_running, std::memory_order_acq_rel);
  futex_wake(&p->helper_status);
  while (status.load(std::memory_order_acquire) == msgq_helper_running) {
    futex_wait(&p->helper_status, msgq_helper_running, MSGQ_HELPER_PERIOD_MS);
    if (status.load(std::memory_order_acquire) != msgq_helper_running) break;
    msgq_helper_scan(t);
  }
  p->helper_tctx = nullptr;
  trelk_msgq_thread_end(t);
  status.store(msgq_helper_exited, std::memory_order_release);
  futex_wake(&p->helper_status);
  return nullptr;
}

}  // namespace

void msgq_helper_wake(msgq_pctx *pctx) { futex_wake(&pctx->helper_status); }

uint32_t msgq_helper_scan(msgq_tctx *helper) {
  MSGQ_QASSERT(helper, !helper->pctx->daemon, "!pctx->daemon");
  msgq_pctx *p = helper->pctx;
  uint32_t dead = 0;
  for (uint32_t i = 0; i < MSGQ_MAX_TID; i++) {
    msgq_idtab_entry &e = p->tid_table[i];
    if (msgq_aload32(e.os_pid) != p->pid || i + 1 == helper->id) continue;
    msgq_tid_live &live = p->tid_live[i];
    uint32_t tid = msgq_aload32(live.tid);
    if (tid == 0) continue;  // its holder is still setting the entry up
    uint64_t start = msgq_aload(live.start);
    if (msgq_check_thread_alive(helper, tid, start)) continue;
    MSGQ_TRC(helper, 1, nullptr, "thread id %u (kernel thread %u) ended without thread end\n", i + 1, tid);
    if (!recover_dead_thread(helper, i + 1)) continue;
    // The id is free again: a thread that claims it sets the entry up anew.
    uint32_t holder = p->pid;
    msgq_astore32(live.tid, 0);
    msgq_aref(e.os_pid).compare_exchange_strong(holder, 0, std::memory_order_acq_rel);
    dead++;
  }
  return dead;
}

msgqerr msgq_spawn_helper_thread(msgq_pctx *p) {
  auto status = msgq_aref(p->helper_status);
  status.store(msgq_helper_starting, std::memory_order_release);
  p->parent_thread = pthread_self();
  if (pthread_create(&p->helper_thread, nullptr, &helper_main, p) != 0) {
    status.store(msgq_helper_exited, std::memory_order_release);
    return msgqerrFAIL;
  }
  const uint64_t deadline = timecb() + uint64_t(MSGQ_HELPER_START_MS) * 1000u;
  uint32_t hs;
  while ((hs = status.load(std::memory_order_acquire)) == msgq_helper_starting) {
    if (timecb() >= deadline) {
      // Stop it from starting (unless it has just become running).
      if (status.compare_exchange_strong(hs, msgq_helper_stop, std::memory_order_acq_rel)) {
        if (p->trc_on) msgq_default_alert(nullptr, "helper thread did not start in %u ms\n", MSGQ_HELPER_START_MS);
        hs = msgq_helper_stop;
      }
      break;
    }
    futex_wait(&p->helper_status, msgq_helper_starting, 100);
  }
  if (hs == msgq_helper_running) return msgqerrNONE;
  // The helper failed or was stopped: it ends by itself (its status becomes
  // exited); nothing may be freed before it has.
  pthread_join(p->helper_thread, nullptr);
  status.store(msgq_helper_exited, std::memory_order_release);
  return msgqerrFAIL;
}
