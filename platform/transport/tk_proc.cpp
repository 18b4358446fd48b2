// The process record of the transport: identity, the registration segment
// this process publishes, read-only mappings of peers' segments, one-sided
// memory copies and the host-wide table of locks behind the atomics.
#include "tk_internal.h"
#include "tk_hostdir.h"
#ifdef TRELK_WITH_UCX
#include "tk_ucx_rma.h"
#endif

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#ifndef PR_SET_PTRACER
#define PR_SET_PTRACER 0x59616d61
#endif
#ifndef PR_SET_PTRACER_ANY
#define PR_SET_PTRACER_ANY ((unsigned long)-1)
#endif

namespace tk {

// What this process mapped of an owner's shareable arena: its chunks, each
// mapped on first use and kept as long as the owner's segment is.  An entry
// is set once (base and size before map, under the lock of the mappings).
struct ChunkMaps {
  std::atomic<uint8_t *> map[kMaxArenaChunks] = {};
  uint64_t base[kMaxArenaChunks] = {};  // the owner's address of each mapped chunk
  uint64_t size[kMaxArenaChunks] = {};
};

namespace {

std::mutex &pmu() {
  static std::mutex *m = new std::mutex;
  return *m;
}

// The registration table's memfd name and the seals it carries.
constexpr const char *kSegName = "trelk1-seg";
constexpr int kSegSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

Proc g_proc;
std::atomic<bool> g_proc_ready{false};
std::atomic<uint32_t> g_ctx_serial{0};
std::atomic<uint32_t> g_portno{0};
bool g_atfork = false;

struct PeerMap {
  pid_t pid;
  uint64_t inc;
  const SegHdr *seg;
  uint32_t refs;      // connections and key checks using it
  uint64_t used;      // when it was last taken (a counter)
  int pidfd;          // the process the segment belongs to, or -1
  bool hint;          // its liveness word may be trusted (a table of this user)
  ChunkMaps *chunks;  // its arena chunks mapped here, or nullptr before the first
};

// A copy goes to the owner's pid, so a key check must know that pid still
// names the process that published the segment: a dead owner's pid can be
// taken by a new process.  The owner's liveness word (SegHdr) answers
// without a system call while a thread of the owner holds it.  Only a word
// of this user's own table is believed: another user could leave it naming
// a holder after its end (its pid then reaching a process of this user's
// choosing through ours).  Otherwise, and whenever the word names no
// living holder, a pidfd of the owner, opened before the segment's identity
// was verified, tells: it turns readable when that very process ends.
bool word_alive(const SegHdr *seg) {
  if (!seg->alive_ok.load(std::memory_order_acquire)) return false;
  auto w = static_cast<uint32_t>(__atomic_load_n(&seg->alive.__data.__lock, __ATOMIC_ACQUIRE));
  return (w & FUTEX_TID_MASK) != 0 && (w & FUTEX_OWNER_DIED) == 0;
}

bool pidfd_ended(int pidfd) {
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void unmap_chunks(ChunkMaps *cm) {
  if (!cm) return;
  for (uint32_t i = 0; i < kMaxArenaChunks; i++)
    if (uint8_t *m = cm->map[i].load(std::memory_order_relaxed)) ::munmap(m, cm->size[i]);
  delete cm;
}

void close_map(PeerMap &m) {
  ::munmap(const_cast<SegHdr *>(m.seg), sizeof(SegHdr));
  if (m.pidfd >= 0) ::close(m.pidfd);
  unmap_chunks(m.chunks);
}

// Whether fd is a memfd of name and exactly size bytes, sealed against any
// change of size (a mapping of it never faults).  *mine: of this user.
bool is_sealed_memfd(int fd, const char *name, uint64_t size, bool *mine) {
  int seals = ::fcntl(fd, F_GET_SEALS);  // fails on anything but a memfd
  if (seals < 0 || (seals & kSegSeals) != kSegSeals) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) return false;
  *mine = st.st_uid == ::geteuid();
  return memfd_named(fd, name);
}

// Mappings nobody uses are kept for reuse, at most this many; those of
// processes that are gone go first.  A long-lived process talking to many
// short-lived peers thus holds only the mappings its connections need.
constexpr size_t kIdlePeerMaps = 16;
uint64_t g_peer_clock = 0;
std::vector<PeerMap> &peers() {
  static std::vector<PeerMap> *v = new std::vector<PeerMap>;
  return *v;
}

// Whether the owner of a mapping has ended: its pidfd is readable from the
// moment it exits (before its parent reaps it); without one, its pid names
// no process.
bool owner_gone(const PeerMap &m) {
  if (m.pidfd >= 0) return pidfd_ended(m.pidfd);
  return ::kill(m.pid, 0) != 0 && errno == ESRCH;
}

// Set when a mapping became idle; cleared by a tidy that leaves none of
// them (see peer_maps_tidy).
std::atomic<bool> g_idle_maps{false};

// Closes the mappings nobody holds whose owner has ended; answers how many
// idle ones are left. Caller holds pmu().
size_t drop_ended_peer_maps_locked() {
  std::vector<PeerMap> &v = peers();
  size_t idle = 0;
  for (size_t i = 0; i < v.size();) {
    if (v[i].refs == 0 && owner_gone(v[i])) {
      close_map(v[i]);
      v[i] = v.back();
      v.pop_back();
      continue;
    }
    if (v[i].refs == 0) idle++;
    i++;
  }
  return idle;
}

// Caller holds pmu().
void trim_peer_maps_locked() {
  std::vector<PeerMap> &v = peers();
  size_t idle = drop_ended_peer_maps_locked();
  while (idle > kIdlePeerMaps) {
    size_t old = v.size();
    for (size_t i = 0; i < v.size(); i++)
      if (v[i].refs == 0 && (old == v.size() || v[i].used < v[old].used)) old = i;
    close_map(v[old]);
    v[old] = v.back();
    v.pop_back();
    idle--;
  }
}

// The fork waits until no other thread is inside the record (a peer list
// half grown would otherwise be copied into the child), and both sides
// release the lock afterwards.
void before_fork() { pmu().lock(); }
void parent_after_fork() { pmu().unlock(); }

void child_after_fork() {
  // The child is a new process: it publishes its own segment and reaches
  // its peers afresh.  What the parent had mapped stays mapped (harmless).
  g_proc_ready.store(false);
  if (g_proc.segfd >= 0) ::close(g_proc.segfd);
  g_proc = Proc{};
  for (PeerMap &m : peers())
    if (m.pidfd >= 0) ::close(m.pidfd);
  peers().clear();
  pmu().unlock();
}

uint64_t random64() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    v = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
        (static_cast<uint64_t>(::getpid()) << 48);
  }
  return v | 1;
}

// Takes the liveness mutex for the calling thread (it is never given
// back) and says so once its futex word is seen to name this thread.
void hold_alive_word(SegHdr *seg) {
  int r = ::pthread_mutex_trylock(&seg->alive);
  if (r == EOWNERDEAD) {
    ::pthread_mutex_consistent(&seg->alive);
  } else if (r != 0) {
    return;  // another thread took it first
  }
  auto w = static_cast<uint32_t>(__atomic_load_n(&seg->alive.__data.__lock, __ATOMIC_ACQUIRE));
  bool named = (w & FUTEX_TID_MASK) == static_cast<uint32_t>(::gettid());
  seg->alive_ok.store(named ? 1u : 0u, std::memory_order_release);
}

void make_alive_word(SegHdr *seg) {
  pthread_mutexattr_t a;
  ::pthread_mutexattr_init(&a);
  ::pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  int r = ::pthread_mutex_init(&seg->alive, &a);
  ::pthread_mutexattr_destroy(&a);
  if (r == 0) hold_alive_word(seg);
}

void make_proc_locked() {
  if (!g_atfork) {
    ::pthread_atfork(before_fork, parent_after_fork, child_after_fork);
    g_atfork = true;
  }
  g_proc.pid = ::getpid();
  g_proc.inc = random64();
  // The host's address on the network when one is given (the road to
  // other hosts needs it), else this machine's host id.
  if (!env_host(&g_proc.host)) g_proc.host = static_cast<uint32_t>(::gethostid());
  // Sealed once sized: a peer that maps it can rely on its size (it
  // cannot shrink under the peer's mapping), and a sealed memfd of this
  // name is how peers know the table for one the transport made.
  int fd = ::memfd_create(kSegName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0) {
    int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 600);
    if (hi >= 0) {
      ::close(fd);
      fd = hi;
    }
    if (::ftruncate(fd, sizeof(SegHdr)) == 0 && ::fcntl(fd, F_ADD_SEALS, kSegSeals) == 0) {
      void *p = ::mmap(nullptr, sizeof(SegHdr), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) {
        g_proc.seg = static_cast<SegHdr *>(p);
        g_proc.seg->pid = static_cast<uint32_t>(g_proc.pid);
        g_proc.seg->inc = g_proc.inc;
        g_proc.seg->nports = kMaxPorts;
        g_proc.seg->nregs = kMaxRegs;
        make_alive_word(g_proc.seg);
        __atomic_store_n(&g_proc.seg->magic, kSegMagic, __ATOMIC_RELEASE);
      }
    }
    if (!g_proc.seg) {
      ::close(fd);
      fd = -1;
    }
  }
  g_proc.segfd = fd;
  g_proc_ready.store(true, std::memory_order_release);
}

}  // namespace

Proc &proc() {
  // A forked child finds the record cleared by the fork handler.
  if (g_proc_ready.load(std::memory_order_acquire)) return g_proc;
  std::lock_guard<std::mutex> g(pmu());
  if (!g_proc_ready.load(std::memory_order_relaxed)) make_proc_locked();
  return g_proc;
}

void proc_keep_alive_word() {
  Proc &p = proc();
  if (!p.seg || !p.seg->alive_ok.load(std::memory_order_relaxed)) return;
  auto w = static_cast<uint32_t>(__atomic_load_n(&p.seg->alive.__data.__lock, __ATOMIC_RELAXED));
  if (w & FUTEX_OWNER_DIED) hold_alive_word(p.seg);
}

uint32_t next_ctx_serial() { return g_ctx_serial.fetch_add(1) + 1; }

uint16_t next_portno() {
  for (;;) {
    uint16_t n = static_cast<uint16_t>(g_portno.fetch_add(1) + 1);
    if (n != 0) return n;
  }
}

int reg_alloc(uint64_t base, uint64_t len, uint32_t ctx, uint16_t portno, uint16_t arena, uint64_t *gen) {
  Proc &p = proc();
  if (!p.seg) return -1;
  int64_t lim = knob("trelk.reg_slots", kMaxRegs);
  uint32_t n = lim > 0 && lim < static_cast<int64_t>(kMaxRegs) ? static_cast<uint32_t>(lim) : kMaxRegs;
  std::lock_guard<std::mutex> g(pmu());
  for (uint32_t i = 0; i < n; i++) {
    SegReg &r = p.seg->regs[i];
    uint64_t gv = r.gen.load(std::memory_order_relaxed);
    if (gv & 1) continue;
    r.base = base;
    r.len = len;
    r.ctx = ctx;
    r.portno = portno;
    r.arena = arena;
    r.gen.store(gv + 1, std::memory_order_release);
    *gen = gv + 1;
    return static_cast<int>(i);
  }
  return -1;
}

bool reg_free(uint32_t id, uint64_t gen) {
  Proc &p = proc();
  if (!p.seg || id >= kMaxRegs || !(gen & 1)) return false;
  {
    std::lock_guard<std::mutex> g(pmu());
    SegReg &r = p.seg->regs[id];
    uint64_t expect = gen;
    if (!r.gen.compare_exchange_strong(expect, gen + 1, std::memory_order_acq_rel)) return false;
  }
#ifdef TRELK_WITH_UCX
  // Peers on other hosts holding its key are told before it goes.
  rma_reg_gone(id, gen);
#endif
  return true;
}

int segport_alloc(uint16_t portno, uint32_t ctx, uint32_t model, uint32_t flags) {
  Proc &p = proc();
  if (!p.seg) return -1;
  std::lock_guard<std::mutex> g(pmu());
  for (uint32_t i = 0; i < kMaxPorts; i++) {
    SegPort &s = p.seg->ports[i];
    if (s.live.load(std::memory_order_relaxed)) continue;
    s.portno = portno;
    s.ctx = ctx;
    s.model = model;
    s.flags = flags;
    s.posted.store(0, std::memory_order_relaxed);
    s.live.store(1, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void segport_free(int slot) {
  Proc &p = proc();
  if (!p.seg || slot < 0 || slot >= static_cast<int>(kMaxPorts)) return;
  std::lock_guard<std::mutex> g(pmu());
  p.seg->ports[slot].posted.store(0, std::memory_order_relaxed);
  p.seg->ports[slot].live.store(0, std::memory_order_release);
}

const SegHdr *peer_seg(pid_t pid, uint64_t inc, int segfd, uint32_t *err, int *syserr) {
  Proc &me = proc();
  if (pid == me.pid) {
    if (inc != me.inc || !me.seg) {
      *err = TRELK_EPEERDOWN;
      *syserr = ESRCH;
      return nullptr;
    }
    return me.seg;
  }
  {
    std::lock_guard<std::mutex> g(pmu());
    for (PeerMap &m : peers())
      if (m.pid == pid && m.inc == inc) {
        m.refs++;
        m.used = ++g_peer_clock;
        return m.seg;
      }
  }
  // The owner's descriptor is taken from the owner itself through a pidfd
  // (nothing is opened, so nothing can block), and the pidfd then names the
  // very process whose table it is.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    *syserr = errno;
    *err = TRELK_EPEERDOWN;
    return nullptr;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, segfd, 0));
  if (fd < 0) {
    *syserr = errno;
    *err = (errno == EACCES || errno == EPERM) ? TRELK_EPERM : TRELK_EPEERDOWN;
    ::close(pidfd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const SegHdr *seg = nullptr;
  bool mine = false;
  if (!is_sealed_memfd(fd, kSegName, sizeof(SegHdr), &mine)) {
    // Whatever the owner holds there, the transport did not make it.
    *err = TRELK_EBADKEY;
    *syserr = EINVAL;
  } else {
    void *p = ::mmap(nullptr, sizeof(SegHdr), PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) seg = static_cast<const SegHdr *>(p);
    if (!seg || __atomic_load_n(&seg->magic, __ATOMIC_ACQUIRE) != kSegMagic || seg->pid != static_cast<uint32_t>(pid) ||
        seg->inc != inc) {
      // Not the process the address names (its pid was reused).
      if (seg) ::munmap(const_cast<SegHdr *>(seg), sizeof(SegHdr));
      seg = nullptr;
      *err = TRELK_EPEERDOWN;
      *syserr = ESRCH;
    }
  }
  ::close(fd);
  if (!seg) {
    ::close(pidfd);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(pmu());
  for (PeerMap &m : peers())
    if (m.pid == pid && m.inc == inc) {
      ::munmap(const_cast<SegHdr *>(seg), sizeof(SegHdr));
      if (pidfd >= 0) ::close(pidfd);
      m.refs++;
      m.used = ++g_peer_clock;
      return m.seg;
    }
  trim_peer_maps_locked();
  peers().push_back(PeerMap{pid, inc, seg, 1, ++g_peer_clock, pidfd, mine, new (std::nothrow) ChunkMaps()});
  return seg;
}

void peer_seg_put(const SegHdr *seg) {
  if (!seg) return;
  std::lock_guard<std::mutex> g(pmu());
  for (PeerMap &m : peers())
    if (m.seg == seg) {
      // Idle mappings are trimmed when the next one is made, and those of
      // ended owners by the passes' tidy.
      if (m.refs > 0) m.refs--;
      if (m.refs == 0) g_idle_maps.store(true, std::memory_order_relaxed);
      return;
    }
  // This process's own segment, or one forgotten at a fork: not counted.
}

void peer_maps_tidy() {
  if (!g_idle_maps.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(pmu());
  g_idle_maps.store(drop_ended_peer_maps_locked() != 0, std::memory_order_relaxed);
}

void peer_seg_forget(pid_t pid, uint64_t inc) {
  // Mappings stay while connections or key checks hold them (peer_seg_put
  // releases them); a dead peer is recognised by its process being gone.
  (void)pid;
  (void)inc;
}

void seg_held_release(SegHeld *held) {
  peer_seg_put(held->seg);
  if (held->pidfd >= 0) ::close(held->pidfd);
  *held = SegHeld{};
}

bool owner_ended(const SegHdr *seg, bool hint, int pidfd) {
  if (hint && word_alive(seg)) return false;
  return pidfd_ended(pidfd);
}

bool seg_word_alive(const SegHdr *seg) { return seg && word_alive(seg); }

bool peer_seg_ended(const SegHdr *seg) {
  if (!seg || seg == proc().seg) return false;
  std::lock_guard<std::mutex> g(pmu());
  for (PeerMap &m : peers())
    if (m.seg == seg) return owner_ended(m.seg, m.hint, m.pidfd);
  return false;
}

namespace {

// Why the owner's table could not be mapped (peer_seg's error).
const char *unreachable_why(uint32_t e) {
  if (e == TRELK_EPERM) return "no permission to read the owner's registrations";
  if (e == TRELK_EBADKEY) return "the key names no registration table of its owner";
  return "owner of the key is gone";
}

// Fills a holder taking seg: a pidfd of its own for the owner (or -1), the
// trust in its liveness word and its chunk mappings; answers whether the
// owner has ended.
bool hold_peer(const SegHdr *seg, SegHeld *held) {
  std::lock_guard<std::mutex> g(pmu());
  for (PeerMap &m : peers())
    if (m.seg == seg) {
      held->pidfd = m.pidfd >= 0 ? ::fcntl(m.pidfd, F_DUPFD_CLOEXEC, 0) : -1;
      held->hint = m.hint;
      held->chunks = m.chunks;
      return owner_ended(m.seg, m.hint, m.pidfd);
    }
  return false;
}

// Largest arena chunk a peer's table may name.
constexpr uint64_t kMaxChunkBytes = uint64_t{1} << 40;

// Where [addr, addr + len) of a registration [base, base + rlen) in the
// owner's arena chunk slot (1 + index) is mapped here, the chunk being
// mapped on first use (its descriptor taken from the owner through pidfd,
// and only a sealed memfd of the arena's name and of the size the owner's
// table gives is mapped); nullptr when it cannot be reached so.
uint8_t *chunk_direct(const SegHdr *seg, ChunkMaps *cm, int pidfd, uint16_t slot, uint64_t base, uint64_t rlen,
                      uint64_t addr) {
  if (slot == 0 || slot > kMaxArenaChunks || !cm) return nullptr;
  const uint32_t i = slot - 1u;
  uint8_t *p = cm->map[i].load(std::memory_order_acquire);
  if (!p) {
    const SegArena &a = seg->arenas[i];
    if (pidfd < 0 || !a.live.load(std::memory_order_acquire)) return nullptr;
    const uint64_t cbase = a.base, csize = a.size;
    const int cfd = a.fd;
    if (csize == 0 || csize > kMaxChunkBytes || cbase + csize < cbase) return nullptr;
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, cfd, 0));
    if (fd < 0) return nullptr;
    bool mine = false;
    void *m = MAP_FAILED;
    if (is_sealed_memfd(fd, kArenaName, csize, &mine))
      m = ::mmap(nullptr, csize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) return nullptr;
    std::lock_guard<std::mutex> g(pmu());
    p = cm->map[i].load(std::memory_order_relaxed);
    if (p) {
      ::munmap(m, csize);  // another context mapped it meanwhile
    } else {
      cm->base[i] = cbase;
      cm->size[i] = csize;
      p = static_cast<uint8_t *>(m);
      cm->map[i].store(p, std::memory_order_release);
    }
  }
  // What was mapped is what counts, whatever the owner's table says now.
  const uint64_t cbase = cm->base[i], csize = cm->size[i];
  if (base < cbase || rlen > csize || base - cbase > csize - rlen) return nullptr;
  return p + (addr - cbase);
}

}  // namespace

uint32_t key_check(const trelk_key *k, uint64_t addr, uint64_t len, int *syserr, const char **why, SegHeld *held,
                   uint8_t **direct) {
  *syserr = 0;
  if (direct) *direct = nullptr;
  if (!k) {
    *why = "no key";
    return TRELK_EBADKEY;
  }
  if (k->magic_trelk_key != TRELK_KEY_MAGIC) {
    *why = "not a transport key";
    return TRELK_EBADKEY;
  }
  if (k->id_trelk_key >= kMaxRegs) {
    *why = "registration id out of range";
    return TRELK_EBADKEY;
  }
  pid_t pid = static_cast<pid_t>(k->pid_trelk_key);
  uint64_t g1 = 0, g2 = 0, base = 0, rlen = 0;
  uint16_t slot = 0;
  auto read_reg = [&](const SegHdr *seg) {
    const SegReg &r = seg->regs[k->id_trelk_key];
    g1 = r.gen.load(std::memory_order_acquire);
    base = r.base;
    rlen = r.len;
    slot = r.arena;
    g2 = r.gen.load(std::memory_order_acquire);
  };
  // Where the copy may go straight through a mapping, once the key holds.
  const SegHdr *cseg = nullptr;
  ChunkMaps *chunks = nullptr;
  int cpidfd = -1;
  bool found = false;
  bool self = pid == proc().pid;
  auto gone = [&]() {
    *why = "owner of the key is gone";
    *syserr = ESRCH;
    return TRELK_EPEERDOWN;
  };
  if (!self && held && held->seg && held->pid == pid && held->inc == k->inc_trelk_key) {
    // The reference held keeps the mapping.
    if (owner_ended(held->seg, held->hint, held->pidfd)) {
      seg_held_release(held);
      return gone();
    }
    read_reg(held->seg);
    cseg = held->seg;
    chunks = held->chunks;
    cpidfd = held->pidfd;
    found = true;
  } else if (!self && held) {
    uint32_t e = 0;
    const SegHdr *seg = peer_seg(pid, k->inc_trelk_key, k->seg_trelk_key, &e, syserr);
    if (!seg) {
      *why = unreachable_why(e);
      return e;
    }
    seg_held_release(held);
    held->pid = pid;
    held->inc = k->inc_trelk_key;
    held->seg = seg;
    if (hold_peer(seg, held)) {
      seg_held_release(held);
      return gone();
    }
    read_reg(seg);
    cseg = seg;
    chunks = held->chunks;
    cpidfd = held->pidfd;
    found = true;
  } else if (!self) {
    // A peer already mapped is read under the lock that guards its mapping
    // (a mapping is only ever unmapped under it), which spares the key check
    // taking and giving back a reference: one lock and one search.  (Its
    // copies go through the kernel.)
    std::lock_guard<std::mutex> g(pmu());
    for (PeerMap &m : peers())
      if (m.pid == pid && m.inc == k->inc_trelk_key) {
        if (owner_ended(m.seg, m.hint, m.pidfd)) return gone();
        m.used = ++g_peer_clock;
        read_reg(m.seg);
        found = true;
        break;
      }
  }
  if (!found) {
    uint32_t e = 0;
    const SegHdr *seg = peer_seg(pid, k->inc_trelk_key, k->seg_trelk_key, &e, syserr);
    if (!seg) {
      *why = unreachable_why(e);
      return e;
    }
    read_reg(seg);
    peer_seg_put(seg);
    if (self) cseg = seg;
  }
  if (g1 != g2 || g1 != k->gen_trelk_key || !(g1 & 1)) {
    *why = "stale key (memory deregistered)";
    return TRELK_EBADKEY;
  }
  if (addr < base || len > rlen || addr - base > rlen - len) {
    *why = "range outside the registration";
    return TRELK_EBADKEY;
  }
  if (direct && slot != 0) {
    if (self && cseg && slot <= kMaxArenaChunks) {
      // This process's own arena: the registration is memory of ours that
      // stays mapped as long as the process.
      const SegArena &a = cseg->arenas[slot - 1u];
      if (a.live.load(std::memory_order_acquire) && base >= a.base && rlen <= a.size && base - a.base <= a.size - rlen)
        *direct = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(addr));
    } else if (cseg) {
      *direct = chunk_direct(cseg, chunks, cpidfd, slot, base, rlen, addr);
    }
  }
  return 0;
}

// ---- the caller's memory ---------------------------------------------------

bool fd_names(int fd, const char *text) {
  char path[64], link[128];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(path, link, sizeof link - 1);
  if (n < 0) return false;
  link[n] = 0;
  return std::strcmp(link, text) == 0;
}

bool memfd_named(int fd, const char *name) {
  char want[96];
  std::snprintf(want, sizeof want, "/memfd:%s (deleted)", name);
  return fd_names(fd, want);
}

// An asynchronous msync only looks at the mappings (it writes nothing
// back) and fails with ENOMEM on any page that is not mapped; lengths beyond
// the 47-bit user address space (all that mmap hands out unless asked for
// more) are refused before it.
bool mapped_here(uintptr_t addr, uint64_t len) {
  constexpr uint64_t kUserSpace = uint64_t{1} << 47;
  if (len > kUserSpace || addr > kUserSpace - len) {
    errno = ENOMEM;
    return false;
  }
  const uintptr_t pg = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t start = addr & ~(pg - 1);
  return ::msync(reinterpret_cast<void *>(start), addr + len - start, MS_ASYNC) == 0;
}

namespace {

constexpr unsigned kPageShift = 12;

// Whether the byte at a can be read (and, with write, written) here, asked
// of the kernel: a copy of the byte to itself.
bool probe(uintptr_t a, bool write) {
  uint8_t b = 0;
  iovec l{&b, 1}, r{reinterpret_cast<void *>(a), 1};
  pid_t me = proc().pid;
  ssize_t n = ::process_vm_readv(me, &l, 1, &r, 1, 0);
  if (n == 1 && write) n = ::process_vm_writev(me, &l, 1, &r, 1, 0);
  if (n == 1) return true;
  if (errno == EFAULT) return false;
  return mapped_here(a, 1);  // the calls are not allowed here: what is mapped counts
}

}  // namespace

bool UserMem::ok(uintptr_t a, uint64_t n, uint64_t rights) {
  if (n == 0) return true;
  if (a + n < a) return false;
  const uintptr_t last = (a + n - 1) >> kPageShift;
  for (uintptr_t pg = a >> kPageShift; pg <= last; pg++) {
    uint64_t &e = seen_[pg % kSlots];
    if ((e >> 2) == pg && (e & rights) == rights) continue;
    // A byte of the range on this page: the first, or the page's first.
    uintptr_t at = pg == (a >> kPageShift) ? a : pg << kPageShift;
    if (!probe(at, rights & kWrite)) return false;
    e = (e >> 2) == pg ? e | rights : (static_cast<uint64_t>(pg) << 2) | rights;
  }
  return true;
}

ssize_t iov_copy(const iovec *dst, int nd, const iovec *src, int ns) {
  ssize_t total = 0;
  int di = 0, si = 0;
  size_t doff = 0, soff = 0;
  while (di < nd && si < ns) {
    size_t dl = dst[di].iov_len - doff, sl = src[si].iov_len - soff;
    size_t n = dl < sl ? dl : sl;
    if (n)
      std::memmove(static_cast<char *>(dst[di].iov_base) + doff, static_cast<const char *>(src[si].iov_base) + soff, n);
    total += static_cast<ssize_t>(n);
    doff += n;
    soff += n;
    if (doff == dst[di].iov_len) {
      di++;
      doff = 0;
    }
    if (soff == src[si].iov_len) {
      si++;
      soff = 0;
    }
  }
  return total;
}

// Also within this process the kernel copies, so that a vector naming
// memory that is not there fails with EFAULT instead of faulting here.
ssize_t mem_read(pid_t pid, const iovec *local, int nl, const iovec *remote, int nr) {
  ssize_t r = ::process_vm_readv(pid, local, static_cast<unsigned long>(nl), remote, static_cast<unsigned long>(nr), 0);
  if (r < 0 && errno == EPERM && pid == proc().pid) return iov_copy(local, nl, remote, nr);
  return r;
}

ssize_t mem_write(pid_t pid, const iovec *local, int nl, const iovec *remote, int nr) {
  ssize_t r =
      ::process_vm_writev(pid, local, static_cast<unsigned long>(nl), remote, static_cast<unsigned long>(nr), 0);
  if (r < 0 && errno == EPERM && pid == proc().pid) return iov_copy(remote, nr, local, nl);
  return r;
}

// ---- atomics -------------------------------------------------------------

namespace {

constexpr uint32_t kAtomMagic = 0x4d4f5441u;  // "ATOM"
constexpr uint32_t kAtomSlots = 1024;
struct AtomTable {
  std::atomic<uint32_t> magic;
  uint32_t n;
  pthread_mutex_t mu[kAtomSlots];
};

AtomTable *g_atoms = nullptr;
uid_t g_atoms_uid = 0;

// Makes a table under a name of this process's own and links it into
// place only once it is complete, so that a table found under the name is
// always whole: nobody ever has to wait for another process to finish one.
// The table mapped, or nullptr: EEXIST when another process linked one
// first.
AtomTable *make_atoms(const char *name) {
  char tmp[96];
  std::snprintf(tmp, sizeof tmp, "%s.%d.%llx", name, static_cast<int>(::getpid()),
                static_cast<unsigned long long>(random64()));
  int fd = ::shm_open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  void *p = MAP_FAILED;
  if (::ftruncate(fd, sizeof(AtomTable)) == 0)
    p = ::mmap(nullptr, sizeof(AtomTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    int e = errno;
    ::shm_unlink(tmp);
    errno = e;
    return nullptr;
  }
  AtomTable *t = static_cast<AtomTable *>(p);
  pthread_mutexattr_t a;
  ::pthread_mutexattr_init(&a);
  ::pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  for (uint32_t i = 0; i < kAtomSlots; i++) ::pthread_mutex_init(&t->mu[i], &a);
  ::pthread_mutexattr_destroy(&a);
  t->n = kAtomSlots;
  t->magic.store(kAtomMagic, std::memory_order_release);
  std::string from = std::string("/dev/shm") + tmp, to = std::string("/dev/shm") + name;
  int r = ::link(from.c_str(), to.c_str());
  int e = errno;
  ::shm_unlink(tmp);
  if (r != 0) {
    ::munmap(p, sizeof(AtomTable));
    errno = e;
    return nullptr;
  }
  return t;
}

// The table of the user the process runs as now: a process that changed
// its user (a forked child, typically) shares the locks of its new user's
// processes.  The table of the former user stays mapped.  A table found
// under the name that is not one (another user's, writable by others, of
// the wrong size or not initialised) is refused at once: nullptr, errno and
// *why say why.
AtomTable *atoms(const char **why) {
  std::lock_guard<std::mutex> g(pmu());
  uid_t uid = ::geteuid();
  if (g_atoms && g_atoms_uid == uid) return g_atoms;
  char name[64];
  std::snprintf(name, sizeof name, "/trelk1-atomics-%u", static_cast<unsigned>(uid));
  for (int attempt = 0; attempt < 4; attempt++) {
    int fd = ::shm_open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
      if (AtomTable *t = make_atoms(name)) {
        g_atoms = t;
        g_atoms_uid = uid;
        return t;
      }
      if (errno == EEXIST) continue;  // another process linked its table first
      *why = "cannot be made";
      return nullptr;
    }
    if (fd < 0) {
      *why = errno == ELOOP ? "is a link" : "cannot be opened";
      return nullptr;
    }
    // Only a table this user made and nobody else may write is used: locks
    // another user controls could otherwise stall or break the atomics.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || (st.st_mode & 022) != 0) {
      ::close(fd);
      *why = "belongs to another user or may be written by others";
      errno = EACCES;
      return nullptr;
    }
    if (static_cast<size_t>(st.st_size) != sizeof(AtomTable)) {
      ::close(fd);
      *why = "has the wrong size";
      errno = EINVAL;
      return nullptr;
    }
    void *p = ::mmap(nullptr, sizeof(AtomTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
      *why = "cannot be mapped";
      return nullptr;
    }
    AtomTable *t = static_cast<AtomTable *>(p);
    if (t->magic.load(std::memory_order_acquire) != kAtomMagic || t->n != kAtomSlots) {
      ::munmap(p, sizeof(AtomTable));
      *why = "is not initialised";
      errno = EINVAL;
      return nullptr;
    }
    g_atoms = t;
    g_atoms_uid = uid;
    return t;
  }
  *why = "keeps changing";
  errno = EAGAIN;
  return nullptr;
}

}  // namespace

int atomic_op(pid_t pid, uint64_t inc, uint64_t addr, bool cas, uint64_t cmp_or_add, uint64_t swap, uint64_t *old,
              const char **table_why) {
  AtomTable *t = atoms(table_why);
  if (!t) return -1;
  uint64_t h = (static_cast<uint64_t>(pid) * 0x9e3779b97f4a7c15ull) ^ (addr >> 3) * 0xff51afd7ed558ccdull;
  (void)inc;  // one address of one process maps to one slot whatever its incarnation
  pthread_mutex_t *m = &t->mu[(h ^ (h >> 29)) % kAtomSlots];
  int r = ::pthread_mutex_lock(m);
  if (r == EOWNERDEAD) {
    // A holder died inside its read-modify-write: its write either landed
    // whole (8 bytes in one call) or not at all; the value is consistent.
    ::pthread_mutex_consistent(m);
  } else if (r != 0) {
    errno = r;
    return -1;
  }
  if (int64_t hold = knob("trelk.atomic_hold_ms", 0); hold > 0) ::usleep(static_cast<useconds_t>(hold) * 1000u);
  uint64_t v = 0;
  iovec lv{&v, 8}, rv{reinterpret_cast<void *>(addr), 8};
  int rc = 0;
  ssize_t n = mem_read(pid, &lv, 1, &rv, 1);
  if (n != 8) {
    rc = -1;
    if (n >= 0) errno = EFAULT;
  } else {
    *old = v;
    bool store = true;
    uint64_t nv;
    if (cas) {
      store = v == cmp_or_add;
      nv = swap;
    } else {
      nv = v + cmp_or_add;
    }
    if (store) {
      iovec wl{&nv, 8};
      n = mem_write(pid, &wl, 1, &rv, 1);
      if (n != 8) {
        rc = -1;
        if (n >= 0) errno = EFAULT;
      }
    }
  }
  int e = errno;
  ::pthread_mutex_unlock(m);
  errno = e;
  return rc;
}

// ---- protection domains ----------------------------------------------------

namespace {

constexpr uint32_t kShpdMagic = 0x44504b54u;  // "TKPD"
constexpr uint32_t kShpdVersion = 1;
struct ShpdPart {  // the 32 bytes of a shared domain's descriptor part
  uint32_t magic;
  uint32_t version;
  uint32_t host;
  uint32_t pid;  // the process that made it
  uint64_t inc;  // and its incarnation
  uint64_t id;
};
static_assert(sizeof(ShpdPart) == 32, "shared domain part");

std::vector<uint64_t> &pds() {
  static std::vector<uint64_t> *v = new std::vector<uint64_t>;
  return *v;
}
std::atomic<uint64_t> g_shpd_ids{0};

}  // namespace

uint64_t pd_new() {
  std::lock_guard<std::mutex> g(pmu());
  uint64_t h;
  do {
    h = random64();
  } while (std::find(pds().begin(), pds().end(), h) != pds().end());
  pds().push_back(h);
  return h;
}

bool pd_known(uint64_t h) {
  std::lock_guard<std::mutex> g(pmu());
  return std::find(pds().begin(), pds().end(), h) != pds().end();
}

void shpd_new(uint8_t part[32]) {
  Proc &me = proc();
  ShpdPart d{kShpdMagic, kShpdVersion, me.host, static_cast<uint32_t>(me.pid), me.inc, g_shpd_ids.fetch_add(1) + 1};
  std::memcpy(part, &d, sizeof d);
}

bool shpd_valid(const uint8_t part[32]) {
  ShpdPart d;
  std::memcpy(&d, part, sizeof d);
  return d.magic == kShpdMagic && d.version == kShpdVersion && d.pid != 0 && d.id != 0;
}

void allow_peers() {
  static std::atomic<int> done{0};
  if (done.exchange(1)) return;
  int fd = ::open("/proc/sys/kernel/yama/ptrace_scope", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char c = '0';
  ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  if (n == 1 && c == '1') ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
}

}  // namespace tk
