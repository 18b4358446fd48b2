// Internals of the transport stand-in libtrelk1.
//
// Pieces:
//  - the process record (tk_proc.cpp): pid, incarnation, the registration
//    segment every process publishes (port table and registration table),
//    the read-only mappings of peers' segments, the host-wide atomics table;
//  - the wire (tk_wire.h): how frames travel between ports.  The operations
//    only talk to the Wire interface, so a shared-memory ring or a wire to
//    other hosts can stand beside the Unix-domain one;
//  - the memory mover (Mem in tk_proc.cpp): one-sided copies into and out of
//    another process (process_vm_readv / process_vm_writev);
//  - the context (tk_ctx.cpp) and the ports with their progress pass
//    (tk_port.cpp).
#ifndef PLATFORM_TRANSPORT_TK_INTERNAL_H
#define PLATFORM_TRANSPORT_TK_INTERNAL_H

#include "trelk/trelk.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "instrument/instrument.h"
#include "tk_arena.h"
#include "tk_wire.h"

namespace tk {

// Knob of the test instrumentation (dflt when not set).
inline int64_t knob(const char *name, int64_t dflt) { return stub_instr_knob(name, dflt); }

// ---- results ----------------------------------------------------------

// Fills the status pair and the error record; returns the status.
uint32_t fail(trelk_err *err, lrqs *rqs, uint32_t status, uint32_t e, int syserr, const char *fn, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
inline uint32_t ok(lrqs *rqs, uint32_t status = TRELK_DONE) {
  if (rqs) {
    rqs->status = status;
    rqs->err = 0;
  }
  return status;
}

// Formats an extension chain for the call log: "[type/rev1/rev2,...]".
std::string ext_str(const trelkext *e);
// Finds the first record of class type (and subtype rev1 for class 1).
const trelkext *ext_find(const trelkext *e, uint32_t type, uint32_t rev1);
// Length convention of setopt/getopt.
uint32_t opt_len(uint64_t len);

// ---- process record ----------------------------------------------------

constexpr uint32_t kSegMagic = 0x53474b54u;  // "TKGS"
constexpr uint32_t kMaxPorts = 1024;
constexpr uint32_t kMaxRegs = 16384;

enum PortModel : uint32_t { kModelNone = 0, kModelPosted = 1, kModelDispatch = 2 };

// Flags of a port in its segment record.
constexpr uint32_t kPortAsksAccept = 1;  // its context asks an accept callback about connections

struct SegPort {               // 32 bytes
  std::atomic<uint32_t> live;  // 1 while the port exists
  uint32_t portno;
  uint32_t ctx;                  // context serial
  uint32_t model;                // PortModel
  std::atomic<uint32_t> posted;  // receive buffers posted now
  uint32_t flags;                // kPort*
  uint32_t pad[2];
};
static_assert(sizeof(SegPort) == 32, "port record");
struct SegReg {               // 32 bytes
  std::atomic<uint64_t> gen;  // odd: live
  uint64_t base;
  uint64_t len;
  uint32_t ctx;
  uint16_t portno;
  uint16_t arena;  // 1 + the slot of the arena chunk holding it wholly; 0: none
};
static_assert(sizeof(SegReg) == 32, "registration record");

// A chunk of the process's shareable arena (tk_arena.cpp): a sealed memfd
// of the arena's name, mapped at base.  Written once, before live is set.
constexpr uint32_t kMaxArenaChunks = 256;
constexpr const char *kArenaName = "trelk1-arena";  // the chunks' memfd name
struct SegArena {                                   // 32 bytes
  std::atomic<uint32_t> live;                       // 1 once the chunk is there
  int32_t fd;                                       // its descriptor in the owner
  uint64_t base;                                    // its address in the owner
  uint64_t size;
  uint64_t pad;
};
static_assert(sizeof(SegArena) == 32, "arena chunk record");

// The owner's liveness word: alive is a robust process-shared mutex that a
// thread of the owner holds and never releases.  The kernel marks it
// (FUTEX_OWNER_DIED) when that thread ends, so a peer that reads the
// mutex's futex word naming a holder knows, without a system call, that the
// owner was alive at that moment (its pid is nobody else's).  alive_ok is 1
// once the owner saw the word name its holder; the owner takes the mutex
// again when its holder thread ended before the process did.
struct SegHdr {
  uint32_t magic;
  uint32_t pid;
  uint64_t inc;
  uint32_t nports;
  uint32_t nregs;
  std::atomic<uint32_t> alive_ok;
  uint32_t pad0;
  uint64_t pad[3];
  pthread_mutex_t alive;
  SegPort ports[kMaxPorts];
  SegReg regs[kMaxRegs];
  SegArena arenas[kMaxArenaChunks];
};
// Takes the liveness word again when its holder thread has ended (the
// owner's side; cheap when it has not).
void proc_keep_alive_word();

struct Proc {
  pid_t pid = 0;
  uint64_t inc = 0;
  uint32_t host = 0;
  int segfd = -1;
  SegHdr *seg = nullptr;
};
// The process record (made on first use, made again in a forked child).
Proc &proc();
uint32_t next_ctx_serial();
uint16_t next_portno();

// Registration slots (process-wide).
int reg_alloc(uint64_t base, uint64_t len, uint32_t ctx, uint16_t portno, uint16_t arena, uint64_t *gen);
bool reg_free(uint32_t id, uint64_t gen);
// Port slots in the segment.
int segport_alloc(uint16_t portno, uint32_t ctx, uint32_t model, uint32_t flags);
void segport_free(int slot);

// A peer's segment, mapped read-only (nullptr when it cannot be reached).
// The descriptor segfd is taken from the peer through a pidfd and mapped
// only when it is a table the peer's transport made (a sealed memfd of the
// table's name and size, whose header names pid and inc).  err receives a
// TRELK_E* (TRELK_EBADKEY: something else sits there) and syserr the errno.
// Each segment returned is held until given back with peer_seg_put.
const SegHdr *peer_seg(pid_t pid, uint64_t inc, int segfd, uint32_t *err, int *syserr);
void peer_seg_put(const SegHdr *seg);
void peer_seg_forget(pid_t pid, uint64_t inc);
// Drops the mappings nobody holds whose owner has ended (only after some
// mapping became idle; the passes call it now and then): a peer that died
// with its connection open leaves no descriptor behind once passes ran.
void peer_maps_tidy();

// The owner segment a context's key checks used last, held by one
// reference (given back with peer_seg_put when another owner replaces it or
// the context goes), so that checking keys of the same owner again takes
// neither the lock nor a search.  Named by pid and incarnation.
struct ChunkMaps;
struct SegHeld {
  pid_t pid = 0;
  uint64_t inc = 0;
  const SegHdr *seg = nullptr;
  int pidfd = -1;               // the owner process, to see it end
  bool hint = false;            // its liveness word may be trusted
  ChunkMaps *chunks = nullptr;  // its arena chunks mapped here
};
// Gives back what a SegHeld holds and empties it.
void seg_held_release(SegHeld *held);

// Whether the owner of a segment mapped here has ended: its liveness word
// answers when it may be trusted (hint: the owner's table belongs to this
// user) and names a living holder; otherwise the owner's pidfd is asked.
bool owner_ended(const SegHdr *seg, bool hint, int pidfd);
// The same for the owner of a segment that peer_seg handed out (takes the
// lock of the mappings), and the cheap part of it: whether the segment's
// liveness word names a living holder.
bool peer_seg_ended(const SegHdr *seg);
bool seg_word_alive(const SegHdr *seg);

// Checks a key for an access of [addr, addr + len): 0 when good, else a
// TRELK_E*.  held, when given, is the caller's segment held last (used and
// replaced as the owner dictates).  direct, when given, receives where the
// bytes at addr are reached from this process with plain loads and stores
// (the registration lies in the owner's shareable arena, mapped here), or
// nullptr: the copy then goes through the kernel.
uint32_t key_check(const trelk_key *k, uint64_t addr, uint64_t len, int *syserr, const char **why,
                   SegHeld *held = nullptr, uint8_t **direct = nullptr);

// Whether fd is a memfd made under name, and whether its /proc link reads
// text.
bool memfd_named(int fd, const char *name);
bool fd_names(int fd, const char *text);
// Whether [addr, addr + len) lies wholly in mappings of this process.
bool mapped_here(uintptr_t addr, uint64_t len);

// Pages of this process seen readable or writable.  The transport copies
// some frames and some one-sided data itself (shared rings, shareable
// arenas); a caller's vector that names memory that is not there must fail
// its operation there as it does where the kernel copies.  A page is looked
// at once, through the kernel (a copy of one of its bytes to itself), and
// remembered: memory unmapped after it was seen is not noticed.
class UserMem {
 public:
  bool readable(const void *p, uint64_t n) { return ok(reinterpret_cast<uintptr_t>(p), n, kRead); }
  bool writable(const void *p, uint64_t n) { return ok(reinterpret_cast<uintptr_t>(p), n, kWrite); }

 private:
  static constexpr uint64_t kRead = 1, kWrite = 2;
  static constexpr unsigned kSlots = 64;
  bool ok(uintptr_t a, uint64_t n, uint64_t rights);
  uint64_t seen_[kSlots] = {};  // page number << 2 | the rights seen
};

// Copies src into dst (vectors of this process) up to the shorter of them;
// answers the bytes copied.
ssize_t iov_copy(const iovec *dst, int nd, const iovec *src, int ns);

// One-sided copies: local vectors <-> remote vectors of process pid.
// Returns bytes moved or -1 with errno.
ssize_t mem_read(pid_t pid, const iovec *local, int nl, const iovec *remote, int nr);
ssize_t mem_write(pid_t pid, const iovec *local, int nl, const iovec *remote, int nr);

// Host-wide atomics: 8 bytes at addr of process pid (incarnation inc).
// Returns 0 and *old, or -1 with errno; *table_why is set when the cause
// is the host's lock table (refused or not made), and then says why.
int atomic_op(pid_t pid, uint64_t inc, uint64_t addr, bool cas, uint64_t cmp_or_add, uint64_t swap, uint64_t *old,
              const char **table_why);

// Protection domains.  A port created with a protection-domain record
// (class 1 subtype 18) shares the domain of a private registration
// context, named by a handle, or of a shared one, named by a 32-byte
// descriptor part that travels between processes.  Registrations of this
// transport are valid on every port anyway; the domains only name what the
// contexts share.
// A new private domain's handle (never 0), and whether h is one of them.
uint64_t pd_new();
bool pd_known(uint64_t h);
// Fills the 32-byte part of a new shared domain, and tells one made by
// this transport (in any process) from anything else.
void shpd_new(uint8_t part[32]);
bool shpd_valid(const uint8_t part[32]);

// Yama: lets peers use process_vm_* on this process (once per process).
void allow_peers();

// ---- context and ports -------------------------------------------------

struct Ctx;
struct Port;
// One-sided operations of a context to other hosts that ended and wait for
// its pass (tk_ucx_rma.h).
struct RemoteBox;

// A queued notification with its place in arrival order, so that a walk of
// the queue started from inside another walk's callback sees exactly the
// entries the outer walk has not handed out yet.  A completion queued
// straight from its posting call carries the epoch of the context's passes
// it was queued in: until the next pass it is still in flight, and a
// disconnect or port deletion reports it failed (epoch 0: settled).
struct NcqEntry {
  trelk_notify n;
  uint64_t seq;
  uint64_t epoch;
  const Port *port;  // a straight completion's port and the peer it went to
  trelk_pid peer;
};
constexpr uint32_t kNcqMagic = 0x51434e54u;  // "TNCQ"

// An operation whose completion is delivered by the next pass.
struct Pending {
  Port *port;
  trelk_pid peer;    // the peer it went to
  trelk_notify n;    // the notification to deliver
  trelk_cmpl_fn fn;  // completion function, or nullptr: the port's send queue
};

// A first-in first-out queue kept in one ring that doubles when full.
// Steady use (one entry in and one out per operation) allocates nothing,
// where a deque takes and frees a block every few entries.  T is a plain
// record (copied in and out).
template <class T>
class Ring {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  T &operator[](size_t i) { return v_[(head_ + i) & (v_.size() - 1)]; }
  T &front() { return v_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) & (v_.size() - 1);
    n_--;
  }
  void push_back(const T &x) {
    if (n_ == v_.size()) grow();
    v_[(head_ + n_) & (v_.size() - 1)] = x;
    n_++;
  }
  // A new last entry, to be filled in place (it holds whatever was there).
  T &push_back_slot() {
    if (n_ == v_.size()) grow();
    return v_[(head_ + n_++) & (v_.size() - 1)];
  }
  void clear() { head_ = n_ = 0; }
  // Takes entry i out; the later ones move up.
  void erase(size_t i) {
    for (; i + 1 < n_; i++) (*this)[i] = (*this)[i + 1];
    n_--;
  }
  // Puts x before entry i (i == size(): at the end).
  void insert(size_t i, const T &x) {
    push_back(x);
    for (size_t j = n_ - 1; j > i; j--) (*this)[j] = (*this)[j - 1];
    (*this)[i] = x;
  }
  void swap(Ring &o) {
    v_.swap(o.v_);
    std::swap(head_, o.head_);
    std::swap(n_, o.n_);
  }
  // Walks the entries from the oldest.
  struct iterator {
    Ring *r;
    size_t i;
    T &operator*() const { return (*r)[i]; }
    iterator &operator++() {
      i++;
      return *this;
    }
    bool operator!=(const iterator &o) const { return i != o.i; }
  };
  iterator begin() { return iterator{this, 0}; }
  iterator end() { return iterator{this, n_}; }

 private:
  void grow() {
    std::vector<T> w(v_.empty() ? 16 : v_.size() * 2);  // a power of two
    for (size_t i = 0; i < n_; i++) w[i] = (*this)[i];
    v_.swap(w);
    head_ = 0;
  }
  std::vector<T> v_;
  size_t head_ = 0, n_ = 0;
};

struct Ncq {
  uint32_t magic;  // kNcqMagic
  uint32_t count;  // pending notifications (read by callers)
  Ctx *ctx;
  std::string name;
  Ring<NcqEntry> q;  // in arrival order (seq ascending)
  uint64_t next_seq = 1;
};

struct PostedBuf {
  trelk_vec vec[TRELK_MAX_VECS];
  uint32_t cnt;
  uint64_t total;
  uint64_t cookie;
};

// An unsolicited message waiting for dispatch.
struct InMsg {
  uint32_t magic;
  trelk_pid from;
  std::vector<uint8_t> data;
};

struct Conn {
  int h = -1;  // wire handle
  Port *port = nullptr;
  trelk_pid peer{};  // the other side (known after the hello for incoming)
  bool incoming = false;
  bool hello_done = false;   // incoming: hello read and accepted
  bool want_out = false;     // waiting for room (asked of the wire)
  bool rd_off = false;       // reading paused (no posted buffer / inbox full)
  bool refused = false;      // incoming: refused by the accept callback, drained until closed
  bool want_credit = false;  // a send was refused: the peer had no buffer posted
  bool verdict_due = false;  // outgoing: the peer's accept verdict is not in yet
  int streak = 0;            // passes in a row whose first read found a frame
  int peer_slot = -1;        // outgoing: the peer port's slot in its segment
  const SegHdr *peer_seg = nullptr;
  const std::atomic<uint32_t> *peer_posted = nullptr;  // the peer port's posted count (posted model)
};

struct Port {
  uint64_t magic;  // kPortMagic
  Ctx *ctx;
  trelk_port *obj;  // the caller's port object
  trelk_pid addr;
  int lh = -1;  // listener handle
  int segslot = -1;
  void *cookie;
  trelk_wscb_fn wscb;
  void *wscb_arg;
  uint32_t trans;
  Ncq *scq = nullptr;
  Ncq *rcq = nullptr;
  uint64_t user = 0;   // port attribute 2
  uint32_t umode = 0;  // what trelk_port_umode answers, fixed at creation
  uint64_t seq = 0;
  bool wscb_due = false;  // a send was refused for lack of room
  std::deque<PostedBuf> posted;
  std::deque<InMsg *> inbox;
  std::map<std::string, Conn *> out;  // by peer address bytes
  std::vector<Conn *> in;
  std::set<std::string> refused;  // peers whose accept refused us
  Conn *last = nullptr;           // the outgoing connection used last
};
constexpr uint64_t kPortMagic = 0x54524f504b4c5254ull;
constexpr uint32_t kMsgMagic = 0x4753474du;  // "MGSG"

struct Ctx {
  uint64_t magic;
  trelk_ctx *pub;
  uint32_t serial;
  int epfd = -1;
  int evfd = -1;
  std::vector<Port *> ports;
  std::vector<Ncq *> ncqs;
  std::vector<uint32_t> regs;  // registration ids owned
  Ring<Pending> pending;
  SegHeld keyseg;  // owner segment of the last key checked
  // options and init
  trelk_nfy_fn nfy = nullptr;
  void *nfy_arg = nullptr;
  bool in_nfy = false;
  bool queued = false;  // something was queued since the last callback
  trelk_log_fn trace = nullptr;
  trelk_log_fn alert = nullptr;
  void *logarg = nullptr;
  uint32_t trclevel = 0;
  uint32_t trcflags = 0;
  std::vector<uint8_t> conndata;
  trelk_accept_cb accept = nullptr;
  uint64_t metafds = 0;
  uint8_t keyattr[32] = {};
  uint64_t mod13 = 0, mod14 = 0;
  InMsg *cur_msg = nullptr;        // the message being dispatched
  std::deque<trelk_pid> pids;      // addresses handed out by get_pid_for_bid
  uint64_t delivered = 0;          // notifications / completions delivered
  int depth = 0;                   // nesting of passes (callbacks may call in again)
  uint32_t busy_passes = 0;        // passes without waiting, counted
  bool direct_ok = false;          // few enough socket connections to read them directly
  uint64_t epoch = 1;              // passes run (see NcqEntry)
  uint32_t straight = 0;           // completions queued straight since the last pass
  bool fd_wait = false;            // the descriptor was handed out: the caller may sleep on it
  UserMem mem;                     // the caller's pages seen
  std::vector<Conn *> dead_conns;  // closed, freed when no pass runs
  std::vector<Port *> dead_ports;
  std::shared_ptr<RemoteBox> remote;  // made by its first operation to another host
};
constexpr uint64_t kCtxMagic = 0x5854434b4c525431ull;

// The context behind c, or nullptr.  Inline: every call and every pass
// asks it several times (also to see whether a callback deleted it).
inline Ctx *ctx_of(trelk_ctx *c) {
  if (!trelk_ctx_ok(c)) return nullptr;
  Ctx *x = static_cast<Ctx *>(c->impl_trelk_ctx);
  if (!x || x->magic != kCtxMagic || x->pub != c) return nullptr;
  return x;
}
Port *port_of(Ctx *c, void *port);
Ncq *ncq_of(Ctx *c, trelk_ncq *q);
void ncq_push(Ctx *c, Ncq *q, const trelk_notify &n);
// A new entry for the completion of an operation of port p to peer on
// p's send queue, queued from inside the posting call (see NcqEntry); the
// caller fills the notification.
trelk_notify &straight_slot(Ctx *c, Port *p, const trelk_pid &peer);
void trace(Ctx *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Port operations (tk_port.cpp), installed in the context's slots.
void install_port_ops(trelk_ctx *c);
void port_destroy(Ctx *c, Port *p);
// One progress pass: returns the amount of work done.
uint32_t pass(Ctx *c, int tmo_ms, bool *intr, bool full = false);
void reap(Ctx *c);
// Delivers pending completions (all, or those of one port/peer as flushed).
void flush_pending(Ctx *c, Port *p, const trelk_pid *peer, uint32_t err);
void deliver_pending(Ctx *c);
bool pid_valid(const trelk_pid *p);
bool same_port(const trelk_pid &a, const trelk_pid &b);
std::string pid_key(const trelk_pid &p);
// Address of the port a key was registered on.
inline trelk_pid key_owner(const trelk_key *k) {
  trelk_pid a{};
  a.magic_trelk_pid = TRELK_PID_MAGIC;
  a.host_trelk_pid = k->host_trelk_key;
  a.pid_trelk_pid = k->pid_trelk_key;
  a.port_trelk_pid = k->port_trelk_key;
  a.trans_trelk_pid = TRELK_TRANS_DEFAULT;
  a.inc_trelk_pid = k->inc_trelk_key;
  a.ctx_trelk_pid = static_cast<uint32_t>(k->ctx_trelk_key);
  a.seg_trelk_pid = k->seg_trelk_key;
  return a;
}

// Wire in use.
Wire &wire();

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_INTERNAL_H
