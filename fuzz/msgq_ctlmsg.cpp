// The msgq control-message handlers with what a peer sends: a serving
// thread S with a private queue and one of its own opens by name waiting
// for its response gets a sequence of messages, each as the transport would
// hand it over (its bytes, their length and the sender's port address).
// Whatever they say, nothing of the process breaks, and once S has ended the
// opens of other processes nothing they made stays behind.
//
// Input: records of one byte naming the sender (0: a peer port whose
// connection gave credentials, 1: a peer the queue's name names as server,
// 2: a process no connection came from), a 16-bit length, then that many
// bytes of the message (fewer when the input ends). Field values that tie
// messages of one input together: a handle word 0xfffffffe stands for the
// newest open record of the serving side (rhandle) or for S's own waiting
// open (handle); an offset 0xfffffffffffffffe for the newest instance queue;
// qaddr 0xfffffffffffffffe for a registered shadow of the sender's, with its
// registration and ring; rq 0xfffffffffffffffe for a queue of the shape S's
// name gives.
//
// Runs in the tests: 20000
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "msgq_ctl_proto.h"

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
  msgque *q = msgq_alloc_q(w.s, size, "fuzz shadow");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World &w = world();
  if (!w.ok) return 0;
  msgq_op *mine = pending_open(w);
  if (!mine) return 0;
  alignas(8) uint8_t stranger[MSGQ_ADDR_BYTES];
  std::memcpy(stranger, w.pr->port_addr, sizeof stranger);
  stranger[8] ^= 0x5a;  // a pid no connection came from

  size_t at = 0;
  for (int n = 0; n < 8 && at + 3 <= size; n++) {
    const uint8_t sel = data[at] % 3;
    uint32_t len = uint32_t(data[at + 1]) | (uint32_t(data[at + 2]) << 8);
    at += 3;
    if (len > MSGQ_CTLMSG_BYTES) len = MSGQ_CTLMSG_BYTES;
    msgq_ctlmsg m{};
    size_t take = size - at < len ? size - at : len;
    std::memcpy(&m, data + at, take);
    at += take;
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
