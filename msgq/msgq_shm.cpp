// The daemon's SysV segment: creation, location, the take-over of a segment
// left by a dead daemon, and shared queue records in it.
//
// A segment is created with the daemon's mode (0600 unless another is
// given; a mode that lets others write is refused before this). A segment
// found under the key is used only when it is whole (its SysV size holds
// the header and the block area the header claims), nobody else may write
// it and, in the daemon, this user owns it; its header must then name this
// daemon's ip, port and size. A daemon takes it over only from a daemon
// that is dead: the pid in the header with its start time (a live process
// that got the pid since is not the owner).
#include "msgq_daemon.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr char kSignature[8] = "Segment";

// The daemon of this process, while one serves: its own earlier pid in a
// segment is then not an ended daemon of this process.
std::atomic<int> g_daemon_serving{0};

bool seg_perm_ok(msgq_tctx *tctx, const shmid_ds &ds) {
  if (ds.shm_perm.mode & MSGQ_SEG_WORLD_WRITE) {
    MSGQ_FAIL(tctx, "segment writable by others (mode %o) - skipping\n", unsigned(ds.shm_perm.mode & 0777));
    return false;
  }
  if (tctx->daemon && ds.shm_perm.uid != geteuid()) {
    MSGQ_FAIL(tctx, "segment of user %u, not %u - skipping\n", unsigned(ds.shm_perm.uid), unsigned(geteuid()));
    return false;
  }
  return true;
}

}  // namespace

int32_t msgq_create_seg(msgq_tctx *tctx, uint64_t size, uint32_t key, uint32_t mode) {
  int id = shmget(key_t(key), size_t(size), int(mode & MSGQ_SEG_MODE_BITS) | IPC_CREAT | IPC_EXCL);
  if (id < 0) {
    MSGQ_FAIL(tctx, "segment key %u of %llu bytes (mode %o) cannot be created: %s\n", key,
              static_cast<unsigned long long>(size), mode, strerror(errno));
    return -1;
  }
  MSGQ_TRC(tctx, 1, nullptr, "key %u size %llu mode %o shmid %d\n", key, static_cast<unsigned long long>(size), mode,
           id);
  return id;
}

int32_t msgq_open_seg(msgq_tctx *tctx, uint32_t key, uint32_t mode) {
  int id = shmget(key_t(key), 0, int(mode & MSGQ_SEG_MODE_BITS));
  if (id >= 0) MSGQ_TRC(tctx, 1, nullptr, "opened segment key %u shmid %u\n", key, unsigned(id));
  return id;
}

msgq_seg_hdr *msgq_attach_seg(msgq_tctx *tctx, uint32_t shmid) {
  MSGQ_TRC(tctx, 1, nullptr, "shmid %u \n", shmid);
  void *addr = shmat(int(shmid), nullptr, 0);
  if (addr == reinterpret_cast<void *>(-1)) {
    MSGQ_FAIL(tctx, "segment shmid %u cannot be attached: %s\n", shmid, strerror(errno));
    return nullptr;
  }
  MSGQ_TRC(tctx, 1, nullptr, "addr %p \n", addr);
  return static_cast<msgq_seg_hdr *>(addr);
}

msgqerr msgq_ipc_stat(msgq_tctx *, uint32_t shmid, shmid_ds *out) {
  return shmctl(int(shmid), IPC_STAT, out) == 0 ? msgqerrNONE : msgqerrINVAL;
}

msgq_seg_hdr *msgq_locate_seg(msgq_tctx *tctx, uint32_t shmid, uint32_t *attaches) {
  msgq_pctx *p = tctx->pctx;
  // The segment's own record first: nothing is read from it unless it is
  // large enough for what its header will claim and nobody else may write it.
  shmid_ds ds{};
  if (msgq_ipc_stat(tctx, shmid, &ds) != msgqerrNONE) {
    MSGQ_FAIL(tctx, "IPC_STAT of shmid %u failed: %s\n", shmid, strerror(errno));
    return nullptr;
  }
  if (!seg_perm_ok(tctx, ds)) return nullptr;
  if (ds.shm_segsz < MSGQ_SEG_HDR_SIZE || ds.shm_segsz - MSGQ_SEG_HDR_SIZE < p->seg_size) {
    MSGQ_FAIL(tctx, "daemon shm sizes %u %u do not match\n", unsigned(ds.shm_segsz - MSGQ_SEG_HDR_SIZE),
              unsigned(p->seg_size));
    return nullptr;
  }
  msgq_seg_hdr *seg = msgq_attach_seg(tctx, shmid);
  if (!seg) return nullptr;
  if (memcmp(seg->signature_msgq_seg_hdr, kSignature, sizeof kSignature) != 0) {
    MSGQ_FAIL(tctx, "signature does not match - skipping\n");
    msgq_detach_seg(tctx, seg);
    return nullptr;
  }
  if (seg->port_msgq_seg_hdr != tctx->daemon_port || seg->ip_msgq_seg_hdr != tctx->ip) {
    MSGQ_FAIL(tctx, "daemon ip and port do not match - skipping\n");
    msgq_detach_seg(tctx, seg);
    return nullptr;
  }
  // A client that does not know the size takes the header's, when the
  // SysV segment holds it.
  const uint64_t size = seg->size_msgq_seg_hdr;
  const bool learn = !tctx->daemon && p->seg_size == 0 && size <= ds.shm_segsz - MSGQ_SEG_HDR_SIZE;
  if (size != p->seg_size && !learn) {
    MSGQ_FAIL(tctx, "daemon shm sizes %u %u do not match\n", unsigned(size), unsigned(p->seg_size));
    msgq_detach_seg(tctx, seg);
    return nullptr;
  }
  if (learn) p->seg_size = size;
  if (msgq_ipc_stat(tctx, shmid, &ds) != msgqerrNONE) {
    msgq_detach_seg(tctx, seg);
    return nullptr;
  }
  *attaches = uint32_t(ds.shm_nattch);
  return seg;
}

msgq_seg_hdr *msgq_create_daemon_segment(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  MSGQ_TRC(tctx, 1, nullptr, "size %u\n", unsigned(p->seg_size + MSGQ_SEG_HDR_SIZE));
  int32_t id = msgq_create_seg(tctx, p->seg_size + MSGQ_SEG_HDR_SIZE, p->shm_key, p->shm_mode);
  if (id < 0) return nullptr;
  msgq_seg_hdr *seg = msgq_attach_seg(tctx, uint32_t(id));
  if (!seg) return nullptr;
  // A new segment is zero-filled: the journal, the id table and the
  // fields not written here are 0.
  memcpy(seg->signature_msgq_seg_hdr, kSignature, sizeof kSignature);
  seg->ip_msgq_seg_hdr = tctx->ip;
  seg->port_msgq_seg_hdr = tctx->daemon_port;
  seg->key_msgq_seg_hdr = p->shm_key;
  seg->shmid_msgq_seg_hdr = uint32_t(id);
  msgq_seg_init_lists(seg, p->seg_size);
  seg->pidstart_msgq_seg_hdr = p->start_time;
  seg->incarnation_msgq_seg_hdr = 1;
  memset(&seg->shpd_msgq_seg_hdr, 0, sizeof seg->shpd_msgq_seg_hdr);
  memset(&seg->brq_msgq_seg_hdr, 0, sizeof seg->brq_msgq_seg_hdr);
  memset(seg->idtable_msgq_seg_hdr, 0, sizeof seg->idtable_msgq_seg_hdr);
  msgq_aref(seg->pid_msgq_seg_hdr).store(int64_t(p->pid), std::memory_order_release);
  return seg;
}

msgqerr msgq_open_shm(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  uint32_t attaches = 0;
  msgq_seg_hdr *seg;
  bool takeover = false;
  int32_t id = msgq_open_seg(tctx, p->shm_key, p->shm_mode);
  if (id < 0) {
    if (errno != ENOENT) {
      MSGQ_FAIL(tctx, "segment key %u cannot be opened: %s\n", p->shm_key, strerror(errno));
      return msgqerrNOENT;
    }
    MSGQ_TRC(tctx, 1, nullptr, "Creating new shared memory segment\n");
    seg = msgq_create_daemon_segment(tctx);
    if (!seg) return msgqerrNOENT;
    attaches = 1;
  } else {
    seg = msgq_locate_seg(tctx, uint32_t(id), &attaches);
    if (!seg) return msgqerrNOENT;
    MSGQ_TRC(tctx, 1, nullptr, "Located shared memory segment (%p)\n", static_cast<void *>(seg));
    auto pid_word = msgq_aref(seg->pid_msgq_seg_hdr);
    int64_t prev = pid_word.load(std::memory_order_acquire);
    const uint32_t prev_start = msgq_aload32(seg->pidstart_msgq_seg_hdr);
    MSGQ_TRC(tctx, 1, nullptr, "Previous daemon pid %d\n", int(prev));
    // An earlier daemon of this very process has ended when none serves now.
    const bool own_ended = prev == int64_t(p->pid) && prev_start == p->start_time && g_daemon_serving.load() == 0;
    const bool alive = !own_ended && prev > 0 && prev <= int64_t(UINT32_MAX) &&
                       msgq_check_process_alive(tctx, uint32_t(prev), prev_start);
    if (alive || !pid_word.compare_exchange_strong(prev, int64_t(p->pid), std::memory_order_acq_rel)) {
      MSGQ_FAIL(tctx, "Exiting as daemon pid %d(incar - %d) own the shared memory\n",
                int(pid_word.load(std::memory_order_acquire)), int(msgq_aload(seg->incarnation_msgq_seg_hdr)));
      msgq_detach_seg(tctx, seg);
      return msgqerrEXIST;
    }
    // Only one daemon gets here for an ip and port: the other's listening
    // socket stops it before it looks at the segment.
    msgq_astore32(seg->pidstart_msgq_seg_hdr, p->start_time);
    uint64_t inc = msgq_aadd(seg->incarnation_msgq_seg_hdr, 1) + 1;
    MSGQ_TRC(tctx, 1, nullptr, "New daemon pid %d incar - %d\n", int(p->pid), int(inc));
    if (seg->shmid_msgq_seg_hdr != uint32_t(id)) {
      MSGQ_TRC(tctx, 1, nullptr, "segment header names shmid %u, not %d: mended\n", seg->shmid_msgq_seg_hdr, int(id));
      seg->shmid_msgq_seg_hdr = uint32_t(id);
    }
    takeover = true;
  }
  p->seg = seg;
  p->shmid = seg->shmid_msgq_seg_hdr;
  p->seg_incarnation = msgq_aload(seg->incarnation_msgq_seg_hdr);
  if (takeover) {
    msgq_recover_brq(tctx, &seg->brq_msgq_seg_hdr);
    msgqerr r = msgq_seg_check(tctx);
    if (r == msgqerrNONE) r = msgq_resolve_segment(tctx);
    if (r != msgqerrNONE) {
      msgq_detach_seg(tctx, seg);
      return r;
    }
  }
  MSGQ_TRC(tctx, 1, nullptr, "Queue Recovery complete\n");
  MSGQ_TRC(tctx, 1, nullptr, "opened shm attaches %u \n", attaches);
  p->seg = seg;
  return msgqerrNONE;
}

void msgq_daemon_serving(bool on) { g_daemon_serving.store(on ? 1 : 0); }

void msgq_attach_daemon_segment(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  if (p->daemon || p->seg || msgq_aload32(p->daemon_pid) == 0) return;
  int32_t id = msgq_open_seg(tctx, p->shm_key, 0);
  if (id < 0) {
    MSGQ_TRC(tctx, 1, nullptr, "daemon segment key %u not found errno %u\n", p->shm_key, unsigned(errno));
    return;
  }
  uint32_t attaches = 0;
  msgq_seg_hdr *seg = msgq_locate_seg(tctx, uint32_t(id), &attaches);
  if (!seg) return;
  p->shmid = uint32_t(id);
  p->seg_incarnation = msgq_aload(seg->incarnation_msgq_seg_hdr);
  p->seg = seg;
  MSGQ_TRC(tctx, 1, nullptr, "attached daemon segment %p shmid %d incarnation %llu attaches %u\n",
           static_cast<void *>(seg), int(id), static_cast<unsigned long long>(p->seg_incarnation), attaches);
}

// ---------------------------------------------------------------------------
// Shared queue records.

msgque *msgq_shm_qalloc(msgq_tctx *tctx, uint64_t size, uint32_t *attaches, uint32_t type, msgq_qinst instance,
                        msgq_key key, uint32_t server) {
  msgq_pctx *p = tctx->pctx;
  MSGQ_TRC(tctx, 1, nullptr, "size %llu type %u key %s\n", static_cast<unsigned long long>(size), type,
           msgq_key2str(key));
  if (!p->seg && (msgq_open_shm(tctx) != msgqerrNONE || !p->seg)) return nullptr;
  // A record never exceeds the block area; the allocator gives no block
  // of more than what is left.
  if (size < MSGQ_QFIXED_SIZE || size > p->seg->size_msgq_seg_hdr) {
    MSGQ_TRC(tctx, 1, nullptr, "queue record of %llu bytes refused\n", static_cast<unsigned long long>(size));
    return nullptr;
  }
  const uint64_t bytes = size + sizeof(msgq_seg_block);
  msgq_seg_block *blk = msgq_lookup_shm(tctx, bytes, type, instance, msgq_shm_ecb, server, key);
  if (blk && blk->size < ((bytes + 7) & ~uint64_t(7))) {
    MSGQ_TRC(tctx, 1, nullptr, "block %p of the key holds %llu bytes, not %llu\n", static_cast<void *>(blk),
             static_cast<unsigned long long>(blk->size), static_cast<unsigned long long>(bytes));
    return nullptr;
  }
  if (!blk) blk = msgq_alloc_shm(tctx, bytes, type, instance, key);
  if (!blk) return nullptr;
  shmid_ds ds{};
  if (msgq_ipc_stat(tctx, p->seg->shmid_msgq_seg_hdr, &ds) != msgqerrNONE) {
    msgq_free_shm(tctx, blk);
    return nullptr;
  }
  *attaches = uint32_t(ds.shm_nattch);
  return static_cast<msgque *>(msgq_block_payload(blk));
}

void msgq_free_sems(msgq_tctx *, msgque *q) {
  sem_destroy(&q->msgq_wait_sem);
  sem_destroy(&q->msgq_lock_sem);
}

void msgq_shm_qfree(msgq_tctx *tctx, msgque *q) {
  MSGQ_QASSERT(tctx, 1 == q->msgq_shmem, "1 == msgq->msgq_shmem");
  MSGQ_QASSERT(tctx, tctx->daemon, "tctx->daemon");
  msgq_free_shm(tctx, reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(q) - sizeof(msgq_seg_block)));
}

void msgq_shm_delete_q(msgq_tctx *tctx, msgque *q) {
  MSGQ_TRC(tctx, 1, q, "shm Q delete\n");
  MSGQ_QASSERT(tctx, 1 == q->msgq_shmem, "1 == msgq->msgq_shmem");
  MSGQ_QASSERT(tctx, tctx->daemon, "tctx->daemon");
  msgq_free_sems(tctx, q);
  if (q->msgq_listed) msgq_remove_q(tctx, q);
  if (q->msgq_mapped) msgq_unmap_q(tctx, q);
  msgq_shm_qfree(tctx, q);
}
