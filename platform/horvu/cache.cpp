// Cache service: a key -> value table in a POSIX shared-memory segment that
// every process of the host (same user) with the same cache parameters
// shares.
//
// Segment "/horvu-cache.<uid>.<name space>.<key words>.<value size>.<bounds>":
//   header (64 bytes), then nslots slots of
//   [u32 state][u32 hash][u32 key[8]][8 bytes pad][value, rounded up to 16]
// Slot state: 0 empty, 1 being claimed, 2 holds a key.  A lookup probes
// linearly from the key's hash; an empty slot is claimed with a
// compare-and-swap, so two processes looking up a new key at once end on the
// same slot.  Values start zero (fresh segment memory) and belong to the
// callers.
//
// The segment is created and attached under an exclusive flock of its file;
// the header counts the attached processes and the last one to detach
// removes the name.  A segment of another owner or with group/other access,
// a link or anything but a plain file under the name is refused before its
// lock is taken, and a lock held for longer than about a second is not
// waited for.

#include "horvu/horvu_internal.h"
#include "instrument/instrument.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace horvu {
namespace {

constexpr uint64_t kSegMagic = 0x686f7276752d7367ull;  // "horvu-sg"
constexpr uint32_t kSegVersion = 1;
constexpr uint32_t kMaxKeyWords = 8;
constexpr uint32_t kMaxValue = 64;
constexpr size_t kSlotHdr = 48;
constexpr uint32_t kMinSlots = 256;
constexpr uint32_t kMaxSlots = 65536;
constexpr int kClaimSpins = 200000;
constexpr int kLockTries = 1000;  // about a second

struct SegHdr {
  uint64_t magic;
  uint32_t version;
  uint32_t key_words;
  uint32_t value_size;
  uint32_t nslots;
  uint32_t slot_size;
  uint32_t dim_count;
  uint32_t dim[2];
  uint32_t attached;  // processes attached
  uint32_t pad[5];
};
static_assert(sizeof(SegHdr) == 64);

struct Svc : horvu_cache_svc {
  std::string name;
  int fd = -1;
  char *base = nullptr;
  size_t size = 0;
  uint32_t key_words = 0;
  uint32_t value_size = 0;
  uint32_t nslots = 0;
  uint32_t slot_size = 0;
  uint32_t dim_count = 0;
  uint32_t dim[2] = {0, 0};
  pid_t pid = 0;  // the process that attached
};

std::mutex g_ns_mu;
char g_ns[33] = "host";

bool good_ns(const char *ns) {
  size_t n = std::strlen(ns);
  if (n == 0 || n > 32) return false;
  for (size_t i = 0; i < n; ++i) {
    char ch = ns[i];
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
              ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

std::string prefix_for(const char *ns) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "horvu-cache.%u.%s.", static_cast<unsigned>(geteuid()), ns);
  return buf;
}

uint32_t round_pow2(uint64_t v) {
  uint32_t p = kMinSlots;
  while (p < v && p < kMaxSlots) p <<= 1;
  return p;
}

uint32_t hash_key(const uint32_t *k, uint32_t words) {
  uint32_t h = 2166136261u;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(k);
  for (uint32_t i = 0; i < words * 4; ++i) {
    h ^= b[i];
    h *= 16777619u;
  }
  return h;
}

// Takes the segment's lock, waiting a bounded time: another process holds
// it only for the few steps of an attach or a detach, so a lock held longer
// belongs to a process that stopped or to a foreign one, and is not waited
// for.  false when it could not be taken.
bool lock_bounded(int fd) {
  for (int tries = 0;; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || tries >= kLockTries) return false;
    usleep(1000);
  }
}

void detach(Svc *s) {
  if (s->base != nullptr) {
    if (s->pid == getpid() && s->fd >= 0) {
      // Without the lock the count is left alone: the name then outlives
      // its last user, which is better than a count two processes changed.
      if (lock_bounded(s->fd)) {
        SegHdr *h = reinterpret_cast<SegHdr *>(s->base);
        if (h->attached > 0) --h->attached;
        if (h->attached == 0) shm_unlink(s->name.c_str());
        flock(s->fd, LOCK_UN);
      }
    }
    munmap(s->base, s->size);
    s->base = nullptr;
  }
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
}

// Opens or creates the segment and attaches to it. false on failure.
bool attach(Svc *s) {
  size_t size = sizeof(SegHdr) + static_cast<size_t>(s->nslots) * s->slot_size;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Whatever sits under the name is looked at before it is used: the
    // open follows no link and does not block (a FIFO planted there), and
    // the owner and mode are checked on the open descriptor before its lock
    // is taken, so a file of another user (who may hold its lock for ever)
    // is refused at once.
    int fd = shm_open(s->name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      bad_call("horvu.cache.attach", nullptr, "segment cannot be opened (a link, or not ours)");
      return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      bad_call("horvu.cache.attach", nullptr, "segment of another owner or with group/other access");
      close(fd);
      return false;
    }
    if (!lock_bounded(fd)) {
      bad_call("horvu.cache.attach", nullptr, "segment locked by another process for too long");
      close(fd);
      return false;
    }
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    if (st.st_nlink == 0) {  // removed by its last user while we waited
      close(fd);
      continue;
    }
    bool fresh = st.st_size == 0;
    if (fresh) {
      if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        shm_unlink(s->name.c_str());
        close(fd);
        return false;
      }
    } else if (static_cast<size_t>(st.st_size) != size) {
      bad_call("horvu.cache.attach", nullptr, "segment of another size");
      close(fd);
      return false;
    }
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
      if (fresh) shm_unlink(s->name.c_str());
      close(fd);
      return false;
    }
    SegHdr *h = static_cast<SegHdr *>(m);
    if (fresh || h->magic == 0) {
      h->version = kSegVersion;
      h->key_words = s->key_words;
      h->value_size = s->value_size;
      h->nslots = s->nslots;
      h->slot_size = s->slot_size;
      h->dim_count = s->dim_count;
      h->dim[0] = s->dim[0];
      h->dim[1] = s->dim[1];
      h->attached = 0;
      __atomic_store_n(&h->magic, kSegMagic, __ATOMIC_RELEASE);
    } else if (h->magic != kSegMagic || h->version != kSegVersion || h->key_words != s->key_words ||
               h->value_size != s->value_size || h->nslots != s->nslots || h->slot_size != s->slot_size ||
               h->dim_count != s->dim_count || h->dim[0] != s->dim[0] || h->dim[1] != s->dim[1]) {
      bad_call("horvu.cache.attach", nullptr, "segment header does not match");
      munmap(m, size);
      close(fd);
      return false;
    }
    ++h->attached;
    flock(fd, LOCK_UN);
    s->fd = fd;
    s->base = static_cast<char *>(m);
    s->size = size;
    s->pid = getpid();
    return true;
  }
  return false;
}

Svc *as_svc(horvu_cache_svc *c, const char *op) {
  if (!reg_has(c, Kind::cache)) {
    bad_call(op, c, "not a cache service");
    return nullptr;
  }
  return static_cast<Svc *>(c);
}

void *op_lookup(horvu_cache_svc *hc, const void *key, uint32_t key_len, uint32_t value_size) {
  Svc *s = as_svc(hc, "horvu.cache.lookup");
  if (s == nullptr) return nullptr;
  if (key == nullptr || key_len != s->key_words * 4) {
    bad_call("horvu.cache.lookup", key, "NULL key or wrong key length");
    return nullptr;
  }
  if (value_size == 0 || value_size > s->value_size) {
    bad_call("horvu.cache.lookup", key, "value size 0 or above the service's");
    return nullptr;
  }
  uint32_t k[kMaxKeyWords] = {};
  std::memcpy(k, key, key_len);
  if (STUB_INSTR("horvu.cache.lookup", "k0=%u k1=%u k2=%u", k[0], s->key_words > 1 ? k[1] : 0u,
                 s->key_words > 2 ? k[2] : 0u))
    return nullptr;
  for (uint32_t i = 0; i < s->dim_count; ++i) {
    uint32_t bound = s->dim[i];
    uint32_t w = s->key_words - s->dim_count + i;
    if (bound != 0 && k[w] > bound) return nullptr;  // outside the cache's dimensions
  }
  uint32_t h = hash_key(k, s->key_words);
  char *slots = s->base + sizeof(SegHdr);
  for (uint32_t probe = 0; probe < s->nslots; ++probe) {
    char *slot = slots + static_cast<size_t>((h + probe) & (s->nslots - 1)) * s->slot_size;
    uint32_t *state = reinterpret_cast<uint32_t *>(slot);
    uint32_t *shash = state + 1;
    uint32_t *skey = state + 2;
    for (int spins = 0;; ++spins) {
      uint32_t st = __atomic_load_n(state, __ATOMIC_ACQUIRE);
      if (st == 0) {
        uint32_t expect = 0;
        if (__atomic_compare_exchange_n(state, &expect, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
          *shash = h;
          std::memcpy(skey, k, sizeof k);
          __atomic_store_n(state, 2u, __ATOMIC_RELEASE);
          return slot + kSlotHdr;
        }
        continue;  // somebody else claimed it: look again
      }
      if (st == 1) {
        if (spins >= kClaimSpins) return nullptr;  // a claimer died half-way
        sched_yield();
        continue;
      }
      if (*shash == h && std::memcmp(skey, k, sizeof k) == 0) return slot + kSlotHdr;
      break;  // another key: next slot
    }
  }
  return nullptr;  // table full
}

int op_destroy(horvu_cache_svc *hc) {
  Svc *s = as_svc(hc, "horvu.cache.destroy");
  if (s == nullptr) return HORVU_EINVAL;
  if (STUB_INSTR("horvu.cache.destroy", "svc=%p", static_cast<void *>(hc))) return HORVU_EFAULT;
  reg_del(s);
  detach(s);
  stats().caches.fetch_sub(1, std::memory_order_relaxed);
  delete s;
  return HORVU_OK;
}

constexpr horvu_cache_ops kOps = {rsvd_slot, rsvd_slot, op_lookup, op_destroy};

}  // namespace

horvu_cache_svc *cache_new(const horvu_cache_parms *parms) {
  if (parms == nullptr) {
    bad_call("horvu.ctx.new_cache_svc", parms, "NULL parameters");
    return nullptr;
  }
  if (parms->tag != HORVU_CACHE_PARMS_TAG) {
    bad_call("horvu.ctx.new_cache_svc", parms, "wrong record tag");
    return nullptr;
  }
  if (parms->key_words == 0 || parms->key_words > kMaxKeyWords || parms->value_size == 0 ||
      parms->value_size > kMaxValue) {
    bad_call("horvu.ctx.new_cache_svc", parms, "key words or value size out of range");
    return nullptr;
  }
  uint32_t dc = 0, d[2] = {0, 0};
  if (parms->dims != nullptr) {
    dc = parms->dims->count;
    if (dc > 2 || dc > parms->key_words) {
      bad_call("horvu.ctx.new_cache_svc", parms, "more bounds than key words or than 2");
      return nullptr;
    }
    for (uint32_t i = 0; i < dc; ++i) d[i] = parms->dims->dim[i];
  }
  Svc *s = new (std::nothrow) Svc;
  if (s == nullptr) return nullptr;
  s->ops = &kOps;
  s->magic = HORVU_CACHE_MAGIC;
  s->key_words = parms->key_words;
  s->value_size = parms->value_size;
  s->slot_size = static_cast<uint32_t>(kSlotHdr + (parms->value_size + 15u) / 16u * 16u);
  s->dim_count = dc;
  s->dim[0] = d[0];
  s->dim[1] = d[1];
  uint64_t want = 4;  // room for a few values of the unbounded words, half full
  for (uint32_t i = 0; i < dc; ++i) want *= d[i] != 0 ? static_cast<uint64_t>(d[i]) + 1 : 64;
  if (want > kMaxSlots) want = kMaxSlots;
  s->nslots = round_pow2(want);
  try {
    std::string ns;
    {
      std::lock_guard<std::mutex> g(g_ns_mu);
      ns = g_ns;
    }
    char tail[96];
    std::snprintf(tail, sizeof tail, "%u.%u.%u.%u.%u", s->key_words, s->value_size, dc, d[0], d[1]);
    // Built front to back by appends into a fresh string: an insert or an
    // assign into an existing one goes through std::string's replace, where
    // g++ 12 at -O3 sees a false overlap (-Wrestrict).
    std::string name("/");
    name += prefix_for(ns.c_str());
    name += tail;
    s->name = std::move(name);
  } catch (...) {
    delete s;
    return nullptr;
  }
  if (!attach(s)) {
    delete s;
    return nullptr;
  }
  try {
    reg_add(s, Kind::cache);
  } catch (...) {
    detach(s);
    delete s;
    return nullptr;
  }
  stats().caches.fetch_add(1, std::memory_order_relaxed);
  return s;
}

int cache_namespace(const char *ns) {
  std::lock_guard<std::mutex> g(g_ns_mu);
  if (ns == nullptr || ns[0] == '\0') {
    std::strcpy(g_ns, "host");
    return 0;
  }
  if (!good_ns(ns)) return -1;
  std::strcpy(g_ns, ns);
  return 0;
}

int cache_cleanup(const char *ns) {
  if (ns == nullptr || !good_ns(ns)) return 0;
  std::string prefix = prefix_for(ns);
  int removed = 0;
  DIR *d = opendir("/dev/shm");
  if (d == nullptr) return 0;
  while (struct dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    std::string name = std::string("/") + e->d_name;
    if (shm_unlink(name.c_str()) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

}  // namespace horvu
