// Shared fixtures of the msgq tests.
#pragma once

#include "msgqbase.h"
#include "msgq_queue.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace msgq_test {

// Collects the text of trace or alert callbacks; each call is one entry.
struct TraceSink {
  std::mutex m;
  std::vector<std::string> calls;

  static int cb(void *ctx, const char *fmt, ...) {
    auto *self = static_cast<TraceSink *>(ctx);
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(self->m);
    self->calls.emplace_back(buf);
    return 0;
  }
  std::string all() {
    std::lock_guard<std::mutex> g(m);
    std::string s;
    for (auto &c : calls) s += c;
    return s;
  }
  bool contains(const std::string &needle) { return all().find(needle) != std::string::npos; }
  void clear() {
    std::lock_guard<std::mutex> g(m);
    calls.clear();
  }
};

// A process context and thread contexts in plain memory, without transport:
// enough for locks, journals, segment blocks, lookups and trace.
struct FakeProcess {
  msgq_pctx *p;
  std::vector<msgq_tctx *> threads;

  explicit FakeProcess(uint32_t flags = 0) {
    p = static_cast<msgq_pctx *>(calloc(1, sizeof(msgq_pctx)));
    p->flags = flags;
    p->pid = uint32_t(getpid());
    msgq_list_init(&p->qlist);
    msgq_list_init(&p->oplist);
    msgq_list_init(&p->hfree);
    msgq_list_init(&p->memlist);
    for (uint32_t i = 1; i < MSGQ_HTAB_GROW; i++) {
      p->htab[i].index = uint16_t(i);
      p->htab[i].generation = 1;
      msgq_list_append(&p->hfree, &p->htab[i].link);
    }
    p->hcount = MSGQ_HTAB_GROW;
    sem_init(&p->pvt_sem, 0, 1);
  }
  ~FakeProcess() {
    for (auto *t : threads) free(t);
    sem_destroy(&p->pvt_sem);
    free(p);
  }
  FakeProcess(const FakeProcess &) = delete;
  FakeProcess &operator=(const FakeProcess &) = delete;

  // A thread context with the given id; trace settings from the arguments.
  msgq_tctx *thread(uint64_t id, TraceSink *sink = nullptr, uint32_t trc_on = 0, uint32_t level = 1,
                    uint32_t fac = 0x33) {
    auto *t = static_cast<msgq_tctx *>(calloc(1, sizeof(msgq_tctx)));
    t->pctx = p;
    t->id = id;
    t->tnum = uint32_t(threads.size());
    t->trc_on = trc_on;
    t->trc_level = level;
    t->trc_fac = fac;
    if (sink) {
      t->trace_cb = &TraceSink::cb;
      t->alert_cb = &TraceSink::cb;
      t->cbctx = sink;
    }
    msgq_list_init(&t->copybufs);
    msgq_list_init(&t->aopfree);
    msgq_list_init(&t->aoplist);
    msgq_list_init(&t->delayed);
    msgq_list_init(&t->outgoing);
    msgq_list_init(&t->free_we);
    msgq_list_init(&t->local_nfy);
    threads.push_back(t);
    return t;
  }
};

// A daemon process with a zero-filled segment (blocks of incarnation 3), in
// process memory or (sysv) a SysV segment of no key, removed once detached.
struct DaemonSeg {
  FakeProcess fp;
  TraceSink sink;
  msgq_tctx *t;
  msgq_seg_hdr *seg;
  bool sysv;
  explicit DaemonSeg(uint64_t user = 64 * 1024, bool sysv_ = false) : sysv(sysv_) {
    if (sysv) {
      int id = shmget(IPC_PRIVATE, MSGQ_SEG_HDR_SIZE + user, IPC_CREAT | 0600);
      seg = static_cast<msgq_seg_hdr *>(shmat(id, nullptr, 0));
      shmctl(id, IPC_RMID, nullptr);
      seg->shmid_msgq_seg_hdr = uint32_t(id);
    } else {
      seg = static_cast<msgq_seg_hdr *>(calloc(1, MSGQ_SEG_HDR_SIZE + user));
    }
    msgq_seg_init_lists(seg, user);
    seg->incarnation_msgq_seg_hdr = 3;
    fp.p->seg = seg;
    fp.p->seg_size = user;
    fp.p->seg_incarnation = 3;
    fp.p->daemon = 1;
    t = fp.thread(0, &sink, 1, 1, 0x33);
    t->daemon = 1;
  }
  ~DaemonSeg() {
    if (sysv)
      shmdt(seg);
    else
      free(seg);
  }
  DaemonSeg(const DaemonSeg &) = delete;
  DaemonSeg &operator=(const DaemonSeg &) = delete;
  uint64_t off(const void *p) { return uint64_t(static_cast<const char *>(p) - reinterpret_cast<char *>(seg)); }
  std::vector<uint64_t> list(uint64_t head) {
    std::vector<uint64_t> v;
    for (uint64_t o = reinterpret_cast<msgq_seg_list *>(reinterpret_cast<char *>(seg) + head)->next; o != head;
         o = reinterpret_cast<msgq_seg_list *>(reinterpret_cast<char *>(seg) + o)->next)
      v.push_back(o);
    return v;
  }
  uint32_t brq_last() {
    msgq_brq &b = seg->brq_msgq_seg_hdr;
    return b.seq ? b.slot[msgq_journal_last_slot(b.seq)].state : 0;
  }
};

// A bare queue record in process memory: header, ring of `entries` slots and
// the journal array; no heap or data area. Enough for locks and journals.
struct FakeQueue {
  msgque *q;
  explicit FakeQueue(uint32_t entries = 4, msgq_key key = {0, 1, 42, 0x0100007f, 0}) {
    uint64_t joff = MSGQ_QFIXED_SIZE + uint64_t(MSGQ_SLOT_SIZE) * entries;
    q = static_cast<msgque *>(calloc(1, joff + MSGQ_JOURNAL_ARRAY_BYTES));
    q->msgq_journal_off = joff;
    q->msgq_entries = entries;
    q->msgq_key = key;
    msgq_ring_of(q)->count = entries;
  }
  ~FakeQueue() { free(q); }
  FakeQueue(const FakeQueue &) = delete;
  FakeQueue &operator=(const FakeQueue &) = delete;
  msgq_journal &journal(uint64_t id) {
    return reinterpret_cast<msgq_journal *>(reinterpret_cast<char *>(q) + q->msgq_journal_off)[id];
  }
  msgq_ring *ring() { return msgq_ring_of(q); }
};

// Unique SysV-style key number for a test (pid and a counter).
inline uint32_t unique_key(uint32_t n) { return (uint32_t(getpid()) << 8) ^ n; }

}  // namespace msgq_test
