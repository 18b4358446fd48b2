// Process and thread contexts: begin and end, the allocation defaults and
// the transport binding of each thread (its own transport context and port).
#include "msgqbase.h"
#include "msgq_daemon.h"
#include "msgq_path.h"
#include "msgq_ctl_proto.h"
#include "msgq_shared.h"
#include "trelk/trelk.h"

#include <arpa/inet.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char *kStatNames[MSGQ_NSTATS] = {
    "READ TIME",       "REGISTRATION TIME", "WRITE TIME",       "READ SCAN TIME",  "WRITE SCAN TIME",
    "LOCAL WAIT TIME", "READ RWAIT TIME",   "WRITE RWAIT TIME", "READ RWAKE TIME", "WRITE RWAKE TIME"};

constexpr uint32_t kSizingDaemon[7] = {4096, 0, 0, 2000, 200, 2048, 0};
constexpr uint32_t kSizingThread[7] = {2048, 0, 0, 200, 200, 2048, 0};

// The transport context memory also holds the log record handed to
// trelk_cini, so that the record lives as long as the context.
struct lctx_tail {
  trelk_log_rec log;
};

uint32_t env_u32(const char *name, bool *set) {
  const char *v = getenv(name);
  *set = v != nullptr;
  return v ? uint32_t(atol(v)) : 0;
}

void sleep_ms(unsigned ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Frees the queue table and the process context.
void release_pctx(msgq_pctx *p) {
  pthread_mutex_destroy(&p->exchange_lock);
  msgq_default_free(p, p->qtab);
  p->qtab = nullptr;
  msgq_free_fn free_cb = p->free_cb;
  void *cbctx = p->cbctx;
  if (free_cb)
    free_cb(cbctx, p);
  else
    free(p);
}

// True while the process's helper thread exists (from its start until it
// has ended its thread context).
bool helper_exists(msgq_pctx *p) {
  uint32_t hs = msgq_aref(p->helper_status).load(std::memory_order_acquire);
  return hs == msgq_helper_starting || hs == msgq_helper_running || hs == msgq_helper_stop;
}

// Reserves a place among the thread contexts of the process. Without the
// multi-thread flag the process lock is not real, so only one client thread
// may use the service: the process has the helper's context (while the
// helper exists) and one client's. The check and the count are one atomic
// step.
bool reserve_thread(msgq_pctx *p, uint32_t tflags, uint32_t *tnum) {
  auto cnt = msgq_aref(p->pctx_tcnt);
  if ((tflags & MSGQ_THREAD_FLAG_DAEMON) || (p->flags & MSGQ_PROCESS_FLAG_MULTITHREAD)) {
    *tnum = cnt.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  const uint32_t limit = helper_exists(p) ? 2 : 1;
  uint32_t n = cnt.load(std::memory_order_acquire);
  do {
    if (n >= limit) return false;
  } while (!cnt.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  *tnum = n;
  return true;
}

void unreserve_thread(msgq_pctx *p) { msgq_aref(p->pctx_tcnt).fetch_sub(1, std::memory_order_acq_rel); }

// Deletes the port and the transport context and frees their memory. The
// port's memory is given back only after the context is gone: a context
// whose port deletion failed still holds the port and tears it down itself.
void drop_transport(msgq_tctx *t) {
  msgq_pctx *p = t->pctx;
  trelk_err err{};
  lrqs rqs{};
  trelk_ctx *lctx = t->lctx;
  if (t->port && trelk_ctx_ok(lctx)) {
    trelk_err_clear(&err);
    uint32_t st = lctx->trelk_pdel(&err, &rqs, lctx, t->port, nullptr);
    if (st != TRELK_DONE)
      MSGQ_TRC(t, 1, nullptr, "trelk pdel failed with %d for thread %u\n", int(st), unsigned(t->id));
  }
  if (lctx && trelk_ctx_ok(lctx)) {
    trelk_err_clear(&err);
    uint32_t st = lctx->trelk_cdel(&err, lctx, 0);
    if (st != TRELK_DONE)
      MSGQ_TRC(t, 1, nullptr, "trelk cdel failed with %d for thread %u\n", int(st), unsigned(t->id));
  }
  msgq_default_free(p, t->port);
  t->port = nullptr;
  msgq_default_free(p, lctx);
  t->lctx = nullptr;
}

void free_list_entries(msgq_pctx *p, msgq_list *head, size_t link_off) {
  while (msgq_list *e = msgq_list_pop(head)) msgq_default_free(p, reinterpret_cast<char *>(e) - link_off);
}

// The write records of an ending thread whose completion never came: each
// gives back the reference an asynchronous write holds on its open and its
// use of a memory registration, then goes.
void abandon_writes(msgq_tctx *t) {
  while (msgq_list *e = msgq_list_pop(&t->aoplist)) {
    msgq_aop *aop = MSGQ_CONTAINER(e, msgq_aop, link);
    msgq_memreg_write_ends(t, aop->memreg);
    t->throp[aop->hindex].rdma_ops_pending = 0;
    if ((aop->flags & msgqaopASYNC) && !(aop->flags & msgqaopINTERNAL) && aop->op) msgq_putref_op_withlock(t, aop->op);
    msgq_default_free(t->pctx, aop);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Allocation defaults and small support.

void *msgq_default_malloc(msgq_pctx *pctx, uint64_t size) {
  if (pctx && pctx->malloc_cb) return pctx->malloc_cb(pctx->cbctx, size);
  return malloc(size_t(size));
}

void msgq_default_free(msgq_pctx *pctx, void *mem) {
  if (!mem) return;
  if (pctx && pctx->free_cb)
    pctx->free_cb(pctx->cbctx, mem);
  else
    free(mem);
}

msgqerr trelk2msgqerr(uint32_t status) {
  switch (status) {
    case TRELK_DONE: return msgqerrNONE;
    case TRELK_RETRY: return msgqerrAGAIN;
    case TRELK_ERROR: return errno == E2BIG ? msgqerr2BIG : msgqerrFAIL;
    case MSGQ_TRELK_TIMEDOUT: return msgqerrTIMEDOUT;
    default: return msgqerrFAIL;
  }
}

int msgq_pause(msgq_tctx *tctx) {
  if (trelk_ctx_ok(tctx->lctx)) tctx->lctx->trelk_pause(tctx->lctx, 1);
  return 1;
}

msgqerr msgq_create_port(msgq_tctx *t, uint32_t maxmno, msgq_shpd_info *shpd, uint64_t *handle) {
  msgq_pctx *p = t->pctx;
  trelk_err err{};
  lrqs rqs{};
  uint64_t psize = trelk_sz(&err, t->lctx, TRELK_SZ_PORT, 0);
  t->port = psize ? msgq_default_malloc(p, psize) : nullptr;
  if (!t->port) {
    MSGQ_ALERT(t, 1, "Failed to alloc tctx trelk port\n");
    return msgqerrNOMEM;
  }
  memset(t->port, 0, size_t(psize));
  trelkext ext{};
  ext.version_trelkext = 1;
  ext.one_trelkext = 1;
  ext.type_trelkext = reservedTRELKEXTTYPE;
  ext.rev1_trelkext = ibpiniTRELKEXTRESERVEDTYPES;
  ext.rev2_trelkext = 1;
  ext.self_trelkext = &ext.pad2_trelkext;
  ext.payload_trelkext = ext.data_trelkext;
  uint64_t payload[2] = {reinterpret_cast<uint64_t>(shpd), reinterpret_cast<uint64_t>(handle)};
  memcpy(ext.data_trelkext, payload, sizeof payload);
  trelk_err_clear(&err);
  uint32_t st = t->lctx->trelk_pcreate(&err, &rqs, t->lctx, t->port, t->port_addr, t->ip, nullptr, nullptr, t,
                                       t->port_trans, t->port_flags, 2048, 0, 200, maxmno, 0, &ext);
  if (st != TRELK_DONE) {
    MSGQ_ALERT(t, 1, "Failed to create tctx trelk port\n");
    msgq_default_free(p, t->port);  // never created: nothing to delete
    t->port = nullptr;
    return msgqerrFAIL;
  }
  memcpy(t->rdma_window.pidrec.addr, t->port_addr, sizeof t->port_addr);
  return msgqerrNONE;
}

// ---------------------------------------------------------------------------
// Process begin and end.

msgq_pctx *trelk_msgq_process_begin(const char *ip, const msgq_callbacks *cb, void *cbctx, uint32_t flags,
                                    uint16_t daemon_port, uint64_t seg_size, uint32_t shm_key, uint32_t shm_mode) {
  in_addr addr{};
  if (!ip || inet_pton(AF_INET, ip, &addr) != 1) {
    puts("invalid ip address");
    fflush(stdout);
    return nullptr;
  }
  msgq_pctx *p;
  if (cb && cb->malloc_cb)
    p = static_cast<msgq_pctx *>(cb->malloc_cb(cbctx, sizeof(msgq_pctx)));
  else
    p = static_cast<msgq_pctx *>(malloc(sizeof(msgq_pctx)));
  if (!p) return nullptr;
  memset(static_cast<void *>(p), 0, sizeof *p);
  pthread_mutex_init(&p->exchange_lock, nullptr);
  p->trc_on = 0;
  p->ip = addr.s_addr;

  bool set;
  uint32_t v = env_u32("ZUF_MSGQ_TRACE_LEVEL", &set);
  p->trc_level = set ? v : 1;
  if (set) p->trc_on = 1;
  v = env_u32("ZUF_MSGQ_TRACE_FACILITIES", &set);
  p->trc_fac = set ? v : 0x33;
  if (set) p->trc_on = 1;
  v = env_u32("ZUF_MSGQ_TRACE_IPC", &set);
  p->trc_ipc = set ? v : 0;

  if (cb) {
    p->trace_cb = cb->trace_cb;
    p->alert_cb = cb->alert_cb;
    p->spare_cb = cb->spare_cb;
    p->malloc_cb = cb->malloc_cb;
    p->free_cb = cb->free_cb;
    p->intr_cb = cb->intr_cb;
    p->cbctx = cbctx;
  }

  p->daemon_port = daemon_port;
  p->seg_size = seg_size;
  p->shm_key = shm_key;
  p->shm_mode = shm_mode;
  msgq_list_init(&p->qlist);
  p->qtab = static_cast<msgq_qtab *>(msgq_default_malloc(p, sizeof(msgq_qtab)));
  if (!p->qtab) {
    if (p->trc_on) msgq_default_alert(nullptr, "Failed to create shared q table\n");
    release_pctx(p);
    return nullptr;
  }
  memset(static_cast<void *>(p->qtab), 0, sizeof(msgq_qtab));

  msgq_list_init(&p->oplist);
  msgq_list_init(&p->hfree);
  for (uint32_t i = 1; i < MSGQ_HTAB_GROW; i++) {
    p->htab[i].index = uint16_t(i);
    p->htab[i].generation = 1;
    msgq_list_append(&p->hfree, &p->htab[i].link);
  }
  p->hcount = MSGQ_HTAB_GROW;
  msgq_list_init(&p->memlist);
  msgq_list_init(&p->retired);

  if (sem_init(&p->pvt_sem, 0, 1) != 0) {
    if (p->trc_on) msgq_default_alert(nullptr, "thread sem_init failed errno %u\n", unsigned(errno));
    release_pctx(p);
    return nullptr;
  }
  p->flags = flags;
  p->pid = uint32_t(getpid());
  p->parent_thread = pthread_self();

  p->start_time = msgq_start32(msgq_proc_start_time(p->pid));

  if (flags & MSGQ_PROCESS_FLAG_DAEMON) {
    // The call runs the daemon until it is asked to stop.
    if (msgq_run_daemon(p, flags) != msgqerrNONE) {
      if (p->trc_on) msgq_default_alert(nullptr, "Failed to start daemon\n");
      sem_destroy(&p->pvt_sem);
      release_pctx(p);
      return nullptr;
    }
    return p;
  }
  // A daemon that does not answer now is asked again by the first request
  // that needs it.
  if (daemon_port != 0) msgq_daemon_exchange(p, nullptr);
  if (msgq_spawn_helper_thread(p) != msgqerrNONE) {
    if (p->trc_on) msgq_default_alert(nullptr, "Failed to spawn helper thread\n");
    if (p->seg) shmdt(p->seg);
    sem_destroy(&p->pvt_sem);
    release_pctx(p);
    return nullptr;
  }
  return p;
}

void trelk_msgq_process_end(msgq_pctx *p) {
  if (!p) return;
  // Stop the helper thread before anything it uses goes away, and do not
  // wait for it without bound.
  auto status = msgq_aref(p->helper_status);
  uint32_t hs = status.load(std::memory_order_acquire);
  if (hs == msgq_helper_running || hs == msgq_helper_starting) {
    if (hs == msgq_helper_running) status.store(msgq_helper_stop, std::memory_order_release);
    msgq_helper_wake(p);
    unsigned waited = 0;
    while (waited < MSGQ_HELPER_STOP_MS) {
      hs = status.load(std::memory_order_acquire);
      if (hs == msgq_helper_exited) break;
      if (hs == msgq_helper_running) {
        status.store(msgq_helper_stop, std::memory_order_release);
        msgq_helper_wake(p);
      }
      sleep_ms(1);
      waited++;
    }
    if (hs != msgq_helper_exited) {
      // The helper still runs on this context: keep the context (and its
      // tables) rather than free memory in use.
      if (p->trc_on) msgq_default_alert(nullptr, "helper thread did not stop; process context kept\n");
      return;
    }
    pthread_join(p->helper_thread, nullptr);
  }
  if (msgq_aref(p->pctx_tcnt).load(std::memory_order_acquire) != 0 && p->trc_on)
    msgq_default_alert(nullptr, "process end with %u thread contexts left\n", unsigned(p->pctx_tcnt));
  // Instance queues taken out of their roots while they were read.
  while (msgq_list *e = msgq_list_pop(&p->retired)) msgq_free_q(p, MSGQ_CONTAINER(e, msgque, msgq_link));
  // Registrations whose owner ended while writes used them (the writes
  // ended with their threads).
  while (msgq_list *e = msgq_list_pop(&p->memlist)) msgq_default_free(p, MSGQ_CONTAINER(e, msgq_memreg, link));
  if (sem_destroy(&p->pvt_sem) != 0 && p->trc_on)
    msgq_default_alert(nullptr, "thread sem_destroy failed errno %u\n", unsigned(errno));
  // The daemon's segment, attached by a process it serves.
  if (p->seg && !p->daemon && shmdt(p->seg) != 0 && p->trc_on)
    msgq_default_alert(nullptr, "failed to detach errno %u\n", unsigned(errno));
  release_pctx(p);
}

// ---------------------------------------------------------------------------
// Thread begin and end.

msgq_tctx *trelk_msgq_thread_begin(msgq_pctx *p, uint32_t flags, uint32_t create_port, uint32_t special) {
  if (!p) return nullptr;
  uint32_t tnum = 0;
  if (!reserve_thread(p, flags, &tnum)) {
    msgq_default_alert(nullptr, "Multi-thread is not enabled\n");
    return nullptr;
  }
  auto *t = static_cast<msgq_tctx *>(msgq_default_malloc(p, sizeof(msgq_tctx)));
  if (!t) {
    unreserve_thread(p);
    return nullptr;
  }
  memset(static_cast<void *>(t), 0, sizeof *t);
  t->pctx = p;
  // A process begun before its daemon learns the daemon here (its thread
  // takes the daemon's address and segment key with it).
  if (!special && !p->daemon && p->daemon_port != 0 && msgq_aload32(p->daemon_pid) == 0)
    msgq_daemon_exchange(p, nullptr);
  t->trace_cb = p->trace_cb;
  t->alert_cb = p->alert_cb;
  t->spare_cb = p->spare_cb;
  t->malloc_cb = p->malloc_cb;
  t->free_cb = p->free_cb;
  t->intr_cb = p->intr_cb;
  t->cbctx = p->cbctx;
  t->trc_on = p->trc_on;
  // (Another thread's exchange with the daemon may be writing these.)
  pthread_mutex_lock(&p->exchange_lock);
  memcpy(t->daemon_addr, p->daemon_addr, sizeof t->daemon_addr);
  t->tinst = {p->ip, p->shm_key};
  pthread_mutex_unlock(&p->exchange_lock);
  t->daemon = p->daemon;
  t->daemon_port = p->daemon_port;
  t->ip = p->ip;
  t->tflags = flags;
  t->os_pid = uint32_t(getpid());
  t->os_thread = pthread_self();
  t->tnum = tnum;
  t->now_us = timecb();
  t->next_tmo = msgq_expiration(100);
  msgq_list_init(&t->copybufs);
  msgq_list_init(&t->aopfree);
  msgq_list_init(&t->aoplist);
  msgq_list_init(&t->delayed);
  msgq_list_init(&t->outgoing);
  msgq_list_init(&t->free_we);
  msgq_list_init(&t->local_nfy);
  msgq_list_init(&t->taop.link);
  t->delayed_gen = 1;
  for (uint32_t i = 0; i < MSGQ_NSTATS; i++) msgq_initstats(t, &t->stats[i], kStatNames[i], 1, 2);
  t->trc_fac = p->trc_fac;
  t->trc_level = p->trc_level;
  t->trc_ipc = p->trc_ipc;
  t->special = special;

  // Transport context of the thread.
  trelk_err err{};
  uint64_t csize = trelk_sz(&err, nullptr, TRELK_SZ_CTX, 0);
  void *cmem = csize ? msgq_default_malloc(p, csize + sizeof(lctx_tail) + 8) : nullptr;
  if (!cmem) {
    msgq_default_free(p, t);
    unreserve_thread(p);
    return nullptr;
  }
  memset(cmem, 0, csize + sizeof(lctx_tail) + 8);
  auto *tail = reinterpret_cast<lctx_tail *>(static_cast<char *>(cmem) + ((csize + 7) & ~uint64_t(7)));
  tail->log.trace_trelk_log_rec = &msgqtrccb;
  tail->log.alert_trelk_log_rec = &msgqalertcb;
  trelk_cini_args args{};
  args.ver_trelk_cini_args = 1;
  args.rev_trelk_cini_args = 2;
  args.log_trelk_cini_args = &tail->log;
  args.logarg_trelk_cini_args = reinterpret_cast<uint64_t>(t);
  args.trcflags_trelk_cini_args = t->trc_ipc ? 5 : 0;
  args.trclevel_trelk_cini_args = t->trc_ipc;
  memcpy(args.sizing_trelk_cini_args, (flags & MSGQ_THREAD_FLAG_DAEMON) ? kSizingDaemon : kSizingThread,
         sizeof args.sizing_trelk_cini_args);
  args.size_trelk_cini_args = sizeof args;
  // Connections to the thread's port report the connecting process's
  // credentials, which requests of other processes are checked against.
  trelk_peeridopts peerid{};
  peerid.accept_trelk_peeridopts = &msgq_accept_cb;
  args.peerid_trelk_cini_args = &peerid;
  trelk_err_clear(&err);
  uint32_t st = trelk_cini(&err, cmem, &args, nullptr);
  if (st != TRELK_DONE) {
    MSGQ_ALERT(t, 1, "trelkcini failed\n");
    msgq_default_free(p, cmem);
    msgq_default_free(p, t);
    unreserve_thread(p);
    return nullptr;
  }
  MSGQ_ALERT(t, 1, "trelkcini %p completed\n", cmem);
  t->lctx = static_cast<trelk_ctx *>(cmem);
  t->port_trans = TRELK_TRANS_DEFAULT;
  t->port_flags = 0x21;

  if (!create_port) {
    t->port = nullptr;
    return t;
  }

  // Port of the thread.
  {
    // A special thread hands the transport the daemon's SHPD record when
    // SHPD is in use; the first one gets the process's domain handle,
    // which the ports of later threads share.
    uint64_t handle = special ? 0 : p->shpd_handle;
    if (msgq_create_port(t, MSGQ_THREAD_PORT_MAXMNO, p->shpd_enabled && special ? &p->shpd_info : nullptr, &handle) !=
        msgqerrNONE)
      goto unwind;
    if (special) p->shpd_handle = handle;
  }

  if (msgq_map_tctx_local(t) != 0) goto unwind;

  if (p->daemon) {
    t->id = 0;
  } else {
    // A process that knows its daemon takes its threads' ids from it; one
    // whose daemon is not known, or turns out to be gone, from its own
    // table. The helper thread, which begins inside process begin and uses
    // no queue of the segment, keeps an id of its process's own: a daemon
    // that answered the TCP exchange but not its transport does not stop
    // the process from starting.
    msgqerr r = msgqerrNOENT;
    if (!special && p->daemon_port != 0 && msgq_aload32(p->daemon_pid) != 0) r = msgq_get_id_from_daemon(t);
    if (r == msgqerrNOENT) {
      t->id = msgq_claim_local_tid(t);
      r = t->id ? msgqerrNONE : msgqerrNOMEM;
    }
    if (r != msgqerrNONE) {
      MSGQ_ALERT(t, 1, "no free thread id\n");
      goto unwind;
    }
    if (t->id_from_daemon) {
      pthread_mutex_lock(&p->exchange_lock);
      memcpy(t->daemon_addr, p->daemon_addr, sizeof t->daemon_addr);
      t->tinst = {p->ip, p->shm_key};
      pthread_mutex_unlock(&p->exchange_lock);
    }
    // The daemon learned at this thread's begin: its segment too.
    if (!special && !p->seg && msgq_aload32(p->daemon_pid) != 0) {
      pthread_mutex_lock(&p->exchange_lock);
      msgq_attach_daemon_segment(t);
      pthread_mutex_unlock(&p->exchange_lock);
    }
  }
  return t;

unwind:
  msgq_unmap_tctx_local(t);
  drop_transport(t);
  // Work entries an exchange with the daemon left.
  free_list_entries(p, &t->free_we, offsetof(msgq_workentry, link_msgq_workentry));
  free_list_entries(p, &t->outgoing, offsetof(msgq_workentry, link_msgq_workentry));
  free_list_entries(p, &t->delayed, offsetof(msgq_workentry, link_msgq_workentry));
  msgq_default_free(p, t);
  unreserve_thread(p);
  return nullptr;
}

void trelk_msgq_thread_end(msgq_tctx *t) {
  if (!t) return;
  msgq_pctx *p = t->pctx;

  // Let the thread's work in flight drain, within a bound.
  for (unsigned n = 0; (t->rdma_pending || !msgq_list_empty(&t->outgoing)) && n < MSGQ_END_PASSES; n++)
    msgq_rwait(t, 10);
  if (t->rdma_pending || !msgq_list_empty(&t->outgoing))
    MSGQ_TRC(t, 1, nullptr, "thread end with work left: rdma %llu\n", static_cast<unsigned long long>(t->rdma_pending));

  // Registrations the thread leaves behind (after the writes of other
  // threads that send from them).
  msgq_release_thread_registrations(t);

  // Opens of other processes of the queues the thread serves end with it.
  msgq_close_served_opens(t);

  // Opens the thread still holds.
  msgq_close_thread_opens(t);

  // Cached buffers and spare records.
  trelk_err err{};
  lrqs rqs{};
  while (msgq_list *e = msgq_list_pop(&t->copybufs)) {
    auto *cbuf = reinterpret_cast<msgq_copybuf *>(MSGQ_CONTAINER(e, msgq_aop, link));
    if (trelk_ctx_ok(t->lctx)) {
      trelk_err_clear(&err);
      if (t->lctx->trelk_dereg(&err, &rqs, t->lctx, t->port, &cbuf->aop.bid, MSGQ_DEREG_FLAGS, 0) != TRELK_DONE)
        MSGQ_TRC(t, 2, nullptr, "failed to free trelk bid\n");
    }
    msgq_default_free(p, cbuf);
  }
  // A daemon's id goes back to the daemon (the message leaves before the
  // thread's lists go).
  if (!p->daemon && t->id_from_daemon) {
    msgq_send_thread_close(t);
    for (unsigned n = 0; !msgq_list_empty(&t->outgoing) && n < MSGQ_END_PASSES; n++) msgq_rwait(t, 10);
  }
  free_list_entries(p, &t->aopfree, offsetof(msgq_aop, link));
  free_list_entries(p, &t->free_we, offsetof(msgq_workentry, link_msgq_workentry));
  free_list_entries(p, &t->outgoing, offsetof(msgq_workentry, link_msgq_workentry));
  free_list_entries(p, &t->delayed, offsetof(msgq_workentry, link_msgq_workentry));

  msgq_unmap_tctx_local(t);

  for (unsigned n = 0; n < 1001 && t->port && trelk_ctx_ok(t->lctx) && t->lctx->trelk_sends_pending(t->lctx, t->port);
       n++)
    msgq_rwait(t, 10);

  drop_transport(t);
  // Writes whose completion never came (the drain above gave up): deleting
  // the transport context released their registrations; what they held of
  // opens and memory registrations is given back.
  abandon_writes(t);
  // So did it release the registrations of the queue records the thread
  // made: any thread may free those records now.
  msgq_forget_registrations(t);
  // The id last: until here the thread's steps are journaled under it.
  if (!p->daemon) msgq_release_local_tid(t);
  msgq_default_free(p, t);
  unreserve_thread(p);
}
