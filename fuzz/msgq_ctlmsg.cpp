// The msgq control-message handlers with what a peer sends: a serving
// thread S with a private queue and one of its own opens by name waiting
// for its response gets a sequence of messages, each as the transport would
// hand it over (its bytes, their length and the sender's port address).
// Whatever they say, nothing of the process breaks, and once S has ended the
// opens of other processes nothing they made stays behind.
//
// The daemon D (started in this process on a free loopback port with a
// segment key of its own) gets messages the same way, on its own loop
// thread: requests to create and open shared queues, thread-id requests and
// releases, enumeration requests. After each input everything the requests
// made in D's segment is deleted again, and then the segment holds no queue.
//
// Input: records of one byte naming the receiver and the sender (0: S from
// a peer port whose connection gave credentials, 1: S from a peer the
// queue's name names as server, 2: S from a process no connection came
// from, 3: D from the peer port with credentials, 4: D from a process
// without), a 16-bit length, then that many bytes of the message (fewer
// when the input ends). Field values that tie messages of one input
// together: a handle word 0xfffffffe stands for the newest open record of
// the serving side (rhandle) or for S's own waiting open (handle); an
// offset 0xfffffffffffffffe for the newest instance queue; qaddr
// 0xfffffffffffffffe for a registered shadow of the sender's, with its
// registration and ring; rq 0xfffffffffffffffe for a queue of the shape S's
// name gives. For D: an ip or shm word 0xfffffffe of the key or of the
// name's key stands for D's host and segment key; a name whose first word is
// 0xfffffffe is served at D's port; a thread id 0xfffffffffffffffe is the
// highest id D has handed out; a responder handle (rhandle) 0xfffffffe
// names the newest open record D made.
//
// Runs in the tests: 20000
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "fuzz_check.h"
#include "msgq_ctl_proto.h"
#include "msgq_daemon.h"

namespace {

constexpr uint32_t kMagic32 = 0xfffffffeu;
constexpr uint64_t kMagic64 = 0xfffffffffffffffeull;

struct World {
  msgq_pctx *p = nullptr;
  msgq_tctx *s = nullptr;   // serves the queue
  msgq_tctx *pr = nullptr;  // the peer port with credentials
  int32_t key = 0;
  msgq_name name{};
  uint32_t h = 0;
  msgque *root = nullptr;
  alignas(64) unsigned char shadow[8192];
  msgq_bid shadow_bid{};
  bool ok = false;

  World() {
    p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, MSGQ_PROCESS_FLAG_MULTITHREAD, 0, 0, 0, 0);
    s = p ? msgq_thread_begin(p, 0) : nullptr;
    pr = p ? msgq_thread_begin(p, 0) : nullptr;
    if (!s || !pr) return;
    if (msgq_create(s, 4096, 4, &key, &name, msgq_create_flag_MULTI, 0600, 0) != msgqerrNONE) return;
    if (msgq_open(s, uint32_t(key), nullptr, &h, 0, 0, MSGQ_ACC_READ) != msgqerrNONE) return;
    msgq_pvt_lock(s);
    msgq_op *op = msgq_lookup_open(s, msgq_handle_swap(h), "fuzz");
    msgq_pvt_unlock(s);
    if (!op) return;
    root = op->que_addr;
    msgq_putref_op(s, op);
    trelk_pid a;
    std::memcpy(&a, pr->port_addr, sizeof a);
    msgq_peercred_note(s, a.pid_trelk_pid, a.inc_trelk_pid, 1000, 1000);
    root->msgq_perm.uid = 1000;
    root->msgq_perm.gid = 1000;
    trelk_err e;
    trelk_err_clear(&e);
    lrqs r{0, 0};
    if (pr->lctx->trelk_reg(&e, &r, pr->lctx, pr->port, shadow, sizeof shadow, &shadow_bid, 0, 0) != TRELK_DONE) return;
    ok = true;
  }
};

World &world() {
  static World *w = new World;
  return *w;
}

// S's own open by name waiting for its response: an open record and its
// shadow as the open makes them, with the peer port named as the server.
msgq_op *pending_open(World &w) {
  msgq_op *op = msgq_alloc_op(w.s, 0, "fuzz open");
  if (!op) return nullptr;
  msgq_name n = w.name;
  std::memcpy(n.owner_msgq_name, w.pr->port_addr, MSGQ_ADDR_BYTES);
  op->name = n;
  op->mode = MSGQ_ACC_RDWR;
  uint64_t size = msgq_compute_qsize(n.entries_msgq_name, n.msgsize_msgq_name, 0, 0);
  msgque *q = msgq_alloc_q(w.s, size, "fuzz shadow", msgqrecPEERS);
  if (!q) {
    msgq_free_op(w.s, op);
    return nullptr;
  }
  q->msgq_key = n.key;
  q->msgq_heapreq = n.msgsize_msgq_name;
  q->msgq_msize = size;
  q->msgq_entries = n.entries_msgq_name;
  msgq_init_ring(w.s, q);
  msgq_init_q(w.s, q, 0, 0);
  msgq_pvt_lock(w.s);
  msgq_insert_q(w.s, q);
  msgq_pvt_unlock(w.s);
  op->que_addr = q;
  return op;
}

msgq_op *newest_server_open(World &w) {
  msgq_op *found = nullptr;
  for (msgq_list *e = w.p->oplist.next; e != &w.p->oplist; e = e->next) {
    msgq_op *op = MSGQ_CONTAINER(e, msgq_op, link);
    if (op->server_side) found = op;
  }
  return found;
}

void substitute(World &w, msgq_ctlmsg &m, msgq_op *mine) {
  if (m.handle_msgq_ctlmsg == kMagic32 && mine) m.handle_msgq_ctlmsg = msgq_op_lookup_handle(mine);
  if (m.rhandle_msgq_ctlmsg == kMagic32)
    if (msgq_op *sop = newest_server_open(w)) m.rhandle_msgq_ctlmsg = msgq_op_lookup_handle(sop);
  if (m.qoff_msgq_ctlmsg == kMagic64)
    for (uint32_t i = MSGQ_MAX_INSTANCE_SLOTS; i-- > 0;)
      if (uint64_t off = w.root->msgq_instab[i]) m.qoff_msgq_ctlmsg = off;
  if (m.qaddr_msgq_ctlmsg == kMagic64) {
    uint64_t a = reinterpret_cast<uint64_t>(w.shadow);
    m.qaddr_msgq_ctlmsg = a;
    m.reg_msgq_ctlmsg = w.shadow_bid;
    m.ring_msgq_ctlmsg = msgq_ring_addr_of(a);
  }
  if (m.rq_msgq_ctlmsg == kMagic64) {
    // The root has the shape of an instance queue of S's name but for its
    // heap; answered as one.
    uint64_t a = reinterpret_cast<uint64_t>(w.root);
    m.rq_msgq_ctlmsg = a;
    m.rring_msgq_ctlmsg = msgq_ring_addr_of(a);
    m.rreg_msgq_ctlmsg = w.root->msgq_regbid;
    m.rheap_msgq_ctlmsg = msgq_instance_data_off(w.name.entries_msgq_name);
    m.rheapsz_msgq_ctlmsg = w.name.msgsize_msgq_name;
    m.rmsize_msgq_ctlmsg = w.name.msgsize_msgq_name;
  }
}

// What S sent to the peer port goes unread.
uint32_t discard(trelk_ctx *, void *, void *) { return 1; }

void drain_peer(World &w) {
  trelk_err e;
  trelk_err_clear(&e);
  lrqs r{0, 0};
  uint32_t pending = 0, other = 0;
  w.pr->lctx->trelk_wait(&e, &r, w.pr->lctx, 0, &pending, &other, 0);
  w.pr->lctx->trelk_dispatch(&e, &r, w.pr->lctx, w.pr->port, discard, 0);
}

// ---------------------------------------------------------------------------
// The daemon D. Its loop asks intr_cb between its spells of waiting; the
// first call (on its loop thread) does not return: from then on that thread
// runs the jobs the fuzzer hands it, so that D's handlers run where they
// always run, on D's own thread, one message at a time.

struct Daemon {
  msgq_pctx *p = nullptr;
  msgq_tctx *t = nullptr;
  uint16_t port = 0;
  uint32_t key = 0;
  std::thread::id loop;
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> job;
  bool ready = false, busy = false;

  // Runs f on D's thread and waits for it.
  void run(std::function<void()> f) {
    std::unique_lock<std::mutex> l(mu);
    job = std::move(f);
    busy = true;
    cv.notify_all();
    cv.wait(l, [&] { return !busy; });
  }
};

// The first allocation of a process context's size is D's context.
void *daemon_malloc(void *c, uint64_t size) {
  auto *d = static_cast<Daemon *>(c);
  void *m = malloc(size);
  if (size == sizeof(msgq_pctx) && !d->p) d->p = static_cast<msgq_pctx *>(m);
  return m;
}
void daemon_free(void *, void *m) { free(m); }

int daemon_intr(void *c) {
  auto *d = static_cast<Daemon *>(c);
  static thread_local bool inside = false;
  // Only the loop's first call takes the thread; the waits of D's handlers
  // ask again from inside a job.
  if (inside || (d->ready && std::this_thread::get_id() != d->loop)) return 0;
  inside = true;
  std::unique_lock<std::mutex> l(d->mu);
  d->t = d->p->daemon_tctx;
  d->loop = std::this_thread::get_id();
  d->ready = true;
  d->cv.notify_all();
  for (;;) {
    d->cv.wait(l, [&] { return d->busy; });
    d->job();
    d->busy = false;
    d->cv.notify_all();
  }
}

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

uint32_t g_daemon_key;
void remove_daemon_segment() {
  int id = shmget(key_t(g_daemon_key), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

Daemon *daemon_world(World &w) {
  static Daemon *d = [&]() -> Daemon * {
    auto *x = new Daemon;
    x->port = free_port();
    x->key = g_daemon_key = 0x6d460000u | (uint32_t(getpid()) & 0xffffu);
    remove_daemon_segment();
    atexit(remove_daemon_segment);
    std::thread([x] {
      msgq_callbacks cb{};
      cb.malloc_cb = daemon_malloc;
      cb.free_cb = daemon_free;
      cb.intr_cb = daemon_intr;
      msgq_process_begin("127.0.0.1", &cb, x, nullptr, MSGQ_PROCESS_FLAG_DAEMON, x->port, 4u << 20, x->key, 0600);
      // Only a daemon that could not start comes back.
      std::lock_guard<std::mutex> l(x->mu);
      x->ready = true;
      x->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> l(x->mu);
    x->cv.wait(l, [&] { return x->ready; });
    if (!x->t) return nullptr;
    // The peer port's connection told D its user (this process's, like D's
    // own connections to itself).
    trelk_pid a;
    std::memcpy(&a, w.pr->port_addr, sizeof a);
    msgq_tctx *t = x->t;
    l.unlock();
    x->run([&] { msgq_peercred_note(t, a.pid_trelk_pid, a.inc_trelk_pid, uint32_t(getuid()), uint32_t(getgid())); });
    return x;
  }();
  return d;
}

void substitute_daemon(Daemon &d, msgq_ctlmsg &m) {
  msgq_pctx *p = d.p;
  for (msgq_key *k : {&m.key, &m.name_msgq_ctlmsg.key}) {
    if (k->ip == kMagic32) k->ip = p->ip;
    if (k->shm == kMagic32) k->shm = p->shm_key;
  }
  uint32_t first;
  std::memcpy(&first, m.name_msgq_ctlmsg.owner_msgq_name, sizeof first);
  if (first == kMagic32) std::memcpy(m.name_msgq_ctlmsg.owner_msgq_name, d.t->port_addr, MSGQ_ADDR_BYTES);
  if (m.id_msgq_ctlmsg == kMagic64 && p->seg)
    for (uint32_t i = MSGQ_MAX_TID; i-- > 0;)
      if (msgq_aload32(p->seg->idtable_msgq_seg_hdr[i].os_pid) != 0) {
        m.id_msgq_ctlmsg = i + 1;
        break;
      }
}

// D's newest open record (of a shared open), or NULL.
msgq_op *newest_daemon_open(Daemon &d) {
  msgq_op *found = nullptr;
  msgq_pvt_lock(d.t);
  for (msgq_list *l = d.p->oplist.next; l != &d.p->oplist; l = l->next) {
    msgq_op *op = MSGQ_CONTAINER(l, msgq_op, link);
    if (!op->server_side && op->open_shared && op->que_addr) found = op;
  }
  msgq_pvt_unlock(d.t);
  return found;
}

// On D's thread: one message as the transport hands it over.
void daemon_message(Daemon &d, const msgq_ctlmsg &given, uint32_t len, const uint8_t *from) {
  msgq_workentry *we = msgq_alloc_workentry(d.t);
  if (!we) return;
  msgq_ctlmsg m = given;
  if (m.rhandle_msgq_ctlmsg == kMagic32)
    if (msgq_op *op = newest_daemon_open(d)) m.rhandle_msgq_ctlmsg = msgq_op_lookup_handle(op);
  std::memcpy(we->ctl_msgq_workentry, &m, sizeof m);
  we->type_msgq_workentry = msgqweRCVD;
  we->len_msgq_workentry = len;
  std::memcpy(we->peer_msgq_workentry, from, MSGQ_ADDR_BYTES);
  msgq_list_init(&we->link_msgq_workentry);
  if (msgq_issue_work(d.t, we)) msgq_issue_delayed_work(d.t, nullptr);
  FUZZ_CHECK(d.t->pvt_locked == 0, "no daemon handler keeps the process lock");
  msgq_rwait(d.t, 0);
}

// On D's thread: everything the requests made goes, as a daemon's end and
// deletes take it; then the segment holds no queue.
void daemon_reset(Daemon &d) {
  msgq_pctx *p = d.p;
  msgq_tctx *t = d.t;
  FUZZ_CHECK(p->pctx_on_wire == 0, "no request is counted as in progress");
  while (msgq_list *l = msgq_list_first(&t->delayed)) {
    msgq_list_unlink(l);
    msgq_free_workentry(t, MSGQ_CONTAINER(l, msgq_workentry, link_msgq_workentry));
  }
  msgq_pvt_lock(t);
  while (msgq_list *l = msgq_list_first(&p->oplist)) {
    msgq_op *op = MSGQ_CONTAINER(l, msgq_op, link);
    op->que_addr = nullptr;
    msgq_free_op(t, op);
  }
  for (msgq_qtab_entry &en : p->qtab->entry) {
    while (msgque *q = en.que) {
      // Its opens were ended above (a delete follows the last close).
      msgq_astore32(q->msgq_busy, 0);
      q->msgque_opens = 0;
      for (uint64_t off : q->msgq_instab)
        for (msgque *qi = msgq_inst_q(t, off); qi && qi != q; qi = msgq_inst_q(t, qi->msgq_chain)) qi->msgque_opens = 0;
      if (q->msgq_server && q->msgq_root == 0)
        msgq_delete_root(t, q);
      else
        msgq_shm_delete_q(t, q);
      if (en.que == q) en.que = nullptr;  // not listed after all
    }
  }
  msgq_pvt_unlock(t);
  msgq_seg_hdr *seg = p->seg;
  const uint64_t used = offsetof(msgq_seg_hdr, used_msgq_seg_hdr);
  FUZZ_CHECK(seg->used_msgq_seg_hdr.next == used, "no block of a deleted queue stays in use");
  for (uint32_t i = 0; i < MSGQ_MAX_TID; i++) msgq_astore32(seg->idtable_msgq_seg_hdr[i].os_pid, 0);
  std::memset(p->tid_owner, 0, sizeof p->tid_owner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World &w = world();
  if (!w.ok) return 0;
  Daemon *d = daemon_world(w);
  FUZZ_CHECK(d != nullptr, "the daemon starts");
  msgq_op *mine = pending_open(w);
  if (!mine) return 0;
  alignas(8) uint8_t stranger[MSGQ_ADDR_BYTES];
  std::memcpy(stranger, w.pr->port_addr, sizeof stranger);
  stranger[8] ^= 0x5a;  // a pid no connection came from

  size_t at = 0;
  for (int n = 0; n < 8 && at + 3 <= size; n++) {
    const uint8_t sel = data[at] % 5;
    uint32_t len = uint32_t(data[at + 1]) | (uint32_t(data[at + 2]) << 8);
    at += 3;
    if (len > MSGQ_CTLMSG_BYTES) len = MSGQ_CTLMSG_BYTES;
    msgq_ctlmsg m{};
    size_t take = size - at < len ? size - at : len;
    std::memcpy(&m, data + at, take);
    at += take;
    if (sel >= 3) {
      // For the daemon, on its thread; its answers go to the peer port.
      substitute_daemon(*d, m);
      d->run([&] { daemon_message(*d, m, len, sel == 3 ? w.pr->port_addr : stranger); });
      drain_peer(w);
      continue;
    }
    substitute(w, m, mine);
    msgq_workentry *we = msgq_alloc_workentry(w.s);
    if (!we) break;
    std::memcpy(we->ctl_msgq_workentry, &m, sizeof m);
    we->type_msgq_workentry = msgqweRCVD;
    we->len_msgq_workentry = len;
    std::memcpy(we->peer_msgq_workentry, sel == 2 ? stranger : w.pr->port_addr, MSGQ_ADDR_BYTES);
    msgq_list_init(&we->link_msgq_workentry);
    msgq_issue_work(w.s, we);
    FUZZ_CHECK(w.s->pvt_locked == 0, "no handler keeps the process lock");
    msgq_wait(w.s, 0, nullptr);
    drain_peer(w);
  }

  d->run([&] { daemon_reset(*d); });

  // S's own open: whatever became of it, it goes, with its shadow.
  msgq_pvt_lock(w.s);
  if (msgque *q = mine->que_addr) {
    mine->que_addr = nullptr;
    msgq_private_delete_q(w.s, q);
  }
  msgq_free_op(w.s, mine);
  msgq_pvt_unlock(w.s);
  // The serving side gives up the opens of other processes: nothing they
  // made stays.
  msgq_close_served_opens(w.s);
  FUZZ_CHECK(newest_server_open(w) == nullptr, "no open of another process stays");
  for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++) {
    msgque *qi = msgq_inst_q(w.s, w.root->msgq_instab[i]);
    if (!qi) continue;
    // Only a queue closed with messages left waits to be drained; none was
    // written here.
    FUZZ_CHECK(false, "an instance queue stays after its open closed");
  }
  FUZZ_CHECK(w.root->msgq_ropens == 0, "no open of another process is counted");
  FUZZ_CHECK(w.root->msgque_opens == 1, "the root counts its one local open");
  FUZZ_CHECK(msgq_aload32(w.p->nretired) == 0, "no instance queue waits to be freed");
  FUZZ_CHECK(w.root->msgq_state == msgqstPRIVATE, "the root stays open");
  // The thread's own wait state and registration as a notification left them.
  w.s->tctx_wait = msgqwaitNONE;
  w.root->msgq_rpid_set = 0;
  size_t entries = 0;
  for (msgq_list *e = w.s->free_we.next; e != &w.s->free_we; e = e->next) entries++;
  for (msgq_list *e = w.s->outgoing.next; e != &w.s->outgoing; e = e->next) entries++;
  FUZZ_CHECK(entries < 64, "work entries are used again, not piled up");
  FUZZ_CHECK(msgq_list_empty(&w.s->delayed), "nothing is parked");
  return 0;
}
