// A daemon taking over a segment an earlier daemon left: the check of its
// header and block lists, then the restart resolution of its queues, over
// a segment crafted from a sound one. The sound one holds a kept root with
// an instance chain (its head keeps a message), a root that is not kept
// with an instance queue, a client queue and a freed block.
//
// Input: patches, each {u8 region, u16 offset, u8 length, bytes}; a region
// is one of the places a daemon reads (the header with the start of its id
// table, a block header, a queue header with its first ring slots, a heap
// header with its tables, a journal record); the offset and length are
// taken modulo what is left of it. Every pid in the id table is then one
// that cannot live, so that no resolution waits.
//
// Runs in the tests: 3000
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "msgq/msgq_daemon.h"

namespace {

constexpr uint64_t kUser = 4u << 20;
constexpr uint64_t kBytes = MSGQ_SEG_HDR_SIZE + kUser;
constexpr uint32_t kIp = 0x0100007f;
constexpr uint32_t kDeadPid = 0x7fffffff;  // beyond any pid

struct Region {
  uint64_t off, len;
};

struct World {
  msgq_pctx *p;
  msgq_tctx *t;
  std::vector<uint8_t> image;  // the sound segment
  std::vector<Region> regions;
  uint8_t *work;
};

msgq_tctx *make_daemon() {
  auto *p = static_cast<msgq_pctx *>(calloc(1, sizeof(msgq_pctx)));
  p->daemon = 1;
  p->seg_size = kUser;
  msgq_list_init(&p->qlist);
  msgq_list_init(&p->oplist);
  p->qtab = static_cast<msgq_qtab *>(calloc(1, sizeof(msgq_qtab)));
  auto *t = static_cast<msgq_tctx *>(calloc(1, sizeof(msgq_tctx)));
  t->pctx = p;
  t->daemon = 1;
  return t;
}

void add_queue_regions(World &w, msgq_tctx *t, msgque *q) {
  const uint64_t off = msgq_q2off(t, q);
  w.regions.push_back({off - sizeof(msgq_seg_block), sizeof(msgq_seg_block)});
  w.regions.push_back({off, MSGQ_QFIXED_SIZE + 4 * MSGQ_SLOT_SIZE});
  if (q->msgq_heap_off && q->msgq_heap_base > q->msgq_heap_off)
    w.regions.push_back({off + q->msgq_heap_off, q->msgq_heap_base - q->msgq_heap_off});
  for (uint32_t id = 1; id <= 2; id++)
    w.regions.push_back({off + q->msgq_journal_off + id * sizeof(msgq_journal), sizeof(msgq_journal)});
}

World &world() {
  static World *w = [] {
    auto *x = new World;
    msgq_tctx *t = make_daemon();
    msgq_pctx *p = t->pctx;
    // The sound segment is made in a SysV segment (the record allocation
    // asks for its attach count), then copied.
    int id = shmget(IPC_PRIVATE, kBytes, IPC_CREAT | 0600);
    auto *seg = static_cast<msgq_seg_hdr *>(shmat(id, nullptr, 0));
    shmctl(id, IPC_RMID, nullptr);
    memcpy(seg->signature_msgq_seg_hdr, "Segment", 8);
    seg->ip_msgq_seg_hdr = kIp;
    seg->shmid_msgq_seg_hdr = uint32_t(id);
    msgq_seg_init_lists(seg, kUser);
    seg->incarnation_msgq_seg_hdr = 1;
    p->seg = seg;
    p->seg_incarnation = 1;
    msgq_key key{0, 1, 7, kIp, 0x55};
    msgque *root = msgq_create_shm_q(t, 2, 1, 1, 1024, msgq_create_flag_REUSE, key, {});
    msgque *chain[2];
    for (int i = 0; i < 2; i++) {
      msgq_qinst inst{0x0200007f, 0x55};
      chain[i] = msgq_create_shm_q(t, 2, 1, 0, 1024, i ? 0 : msgq_create_flag_REUSE, key, inst);
      chain[i]->msgq_instance = inst;
      chain[i]->msgq_root = msgq_q2off(t, root);
    }
    root->msgq_instab[0] = msgq_q2off(t, chain[0]);
    chain[0]->msgq_chain = msgq_q2off(t, chain[1]);
    msgqe *e = msgq_slot(msgq_ring_of(chain[0]), 0);
    e->msgqe_seqno = 1;
    e->msgqe_active = 1;
    msgque *plain = msgq_create_shm_q(t, 2, 1, 1, 1024, 0, msgq_key{0, 1, 8, kIp, 0x55}, {});
    msgq_qinst inst{0x0300007f, 0x55};
    msgque *lone = msgq_create_shm_q(t, 2, 1, 0, 1024, 0, msgq_key{0, 1, 8, kIp, 0x55}, inst);
    lone->msgq_instance = inst;
    lone->msgq_root = msgq_q2off(t, plain);
    plain->msgq_instab[2] = msgq_q2off(t, lone);
    msgque *client = msgq_create_shm_q(t, 2, 0, 0, 1024, 0, msgq_key{0, 1, 9, kIp, 0x55}, {});
    msgque *gone = msgq_create_shm_q(t, 2, 1, 1, 1024, 0, msgq_key{0, 1, 10, kIp, 0x55}, {});
    x->regions.push_back({0, offsetof(msgq_seg_hdr, idtable_msgq_seg_hdr) + 8 * sizeof(msgq_idtab_entry)});
    for (msgque *q : {root, chain[0], chain[1], plain, lone, client, gone}) {
      FUZZ_CHECK(q != nullptr, "the sound segment holds every queue");
      add_queue_regions(*x, t, q);
    }
    msgq_shm_delete_q(t, gone);
    x->image.assign(reinterpret_cast<uint8_t *>(seg), reinterpret_cast<uint8_t *>(seg) + kBytes);
    shmdt(seg);
    free(p->qtab);
    free(p);
    free(t);
    x->t = make_daemon();
    x->p = x->t->pctx;
    x->work = static_cast<uint8_t *>(malloc(kBytes));
    return x;
  }();
  return *w;
}

// Walks both lists: every block lies inside the block area and each list
// ends at its head.
void check_lists(msgq_seg_hdr *seg) {
  const uint64_t end = seg->next_msgq_seg_hdr;
  for (uint64_t head :
       {uint64_t(offsetof(msgq_seg_hdr, used_msgq_seg_hdr)), uint64_t(offsetof(msgq_seg_hdr, free_msgq_seg_hdr))}) {
    auto *h = reinterpret_cast<msgq_seg_list *>(reinterpret_cast<char *>(seg) + head);
    uint64_t n = 0;
    for (uint64_t o = h->next; o != head; n++) {
      FUZZ_CHECK(n < kUser / sizeof(msgq_seg_block), "a list ends");
      FUZZ_CHECK(o >= MSGQ_SEG_HDR_SIZE && o + sizeof(msgq_seg_block) <= end, "a listed block lies in the area");
      auto *b = reinterpret_cast<msgq_seg_block *>(reinterpret_cast<char *>(seg) + o);
      FUZZ_CHECK(b->size >= sizeof(msgq_seg_block) && o + b->size <= end, "a listed block has its size");
      o = b->next;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World &w = world();
  memcpy(w.work, w.image.data(), kBytes);
  for (size_t i = 0; i + 4 <= size;) {
    const Region &r = w.regions[data[i] % w.regions.size()];
    uint64_t off = (uint64_t(data[i + 1]) | uint64_t(data[i + 2]) << 8) % r.len;
    uint64_t len = data[i + 3] % (r.len - off + 1);
    i += 4;
    if (len > size - i) len = size - i;
    memcpy(w.work + r.off + off, data + i, len);
    i += len;
  }
  auto *seg = reinterpret_cast<msgq_seg_hdr *>(w.work);
  for (auto &e : seg->idtable_msgq_seg_hdr)
    if (e.os_pid) e.os_pid = kDeadPid;
  // What a new daemon does once it owns the segment.
  w.p->seg = seg;
  w.p->seg_incarnation = seg->incarnation_msgq_seg_hdr + 1;
  memset(static_cast<void *>(w.p->qtab), 0, sizeof(msgq_qtab));
  if (msgq_seg_check(w.t) == msgqerrNONE) {
    check_lists(seg);
    FUZZ_CHECK(msgq_resolve_segment(w.t) == msgqerrNONE, "no live thread keeps the resolution waiting");
    check_lists(seg);
    FUZZ_CHECK(msgq_seg_check(w.t) == msgqerrNONE, "the resolved segment passes the check");
  }
  w.p->seg = nullptr;
  return 0;
}
