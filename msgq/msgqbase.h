// msgq service: process and thread contexts, trace, locks, segment blocks,
// journals and the small records every part of the service shares.
//
// Records that live in the daemon segment or travel between processes have
// fixed layouts (checked below); the contexts live in process memory.
#pragma once

#include "msgq.h"
#include "msgq_atomic.h"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct trelk_ctx;      // transport context (transport interface)
struct msgque;         // queue record (msgq_queue.h)
struct msgq_ring;      // ring header (msgq_queue.h)
struct msgqe;          // ring slot (msgq_queue.h)
struct msgq_op;        // open record (msgq_queue.h)
struct msgq_qtab;      // shared queue table (msgq_queue.h)
struct msgq_heap_hdr;  // page heap header (msgq_queue.h)
struct msgq_memreg;    // memory registration (below)

#define MSGQ_HIDDEN __attribute__((visibility("hidden")))
#define MSGQ_EXPORT extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Intrusive circular lists (process memory).

struct msgq_list {
  msgq_list *next;
  msgq_list *prev;
};

inline void msgq_list_init(msgq_list *h) { h->next = h->prev = h; }
inline bool msgq_list_empty(const msgq_list *h) { return h->next == h; }
inline void msgq_list_append(msgq_list *h, msgq_list *e) {
  e->prev = h->prev;
  e->next = h;
  h->prev->next = e;
  h->prev = e;
}
inline void msgq_list_unlink(msgq_list *e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = e;
}
// First element or NULL.
inline msgq_list *msgq_list_first(msgq_list *h) { return h->next == h ? nullptr : h->next; }
inline msgq_list *msgq_list_pop(msgq_list *h) {
  msgq_list *e = msgq_list_first(h);
  if (e) msgq_list_unlink(e);
  return e;
}
#define MSGQ_CONTAINER(ptr, type, member) \
  (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

// ---------------------------------------------------------------------------
// Small shared records.

#define MSGQ_MAX_TID 1023         // thread ids 1..1023
#define MSGQ_JOURNALS 1024        // journal records per queue, record n = thread id n
#define MSGQ_HTAB_SLOTS 65536     // handle table slots
#define MSGQ_HTAB_GROW 1024       // growth step of the handle table
#define MSGQ_HTAB_LIMIT 64512     // no growth at or above this count
#define MSGQ_CTLMSG_BYTES 1200    // control message
#define MSGQ_COPYBUF_BYTES 16384  // inline bytes of a copy buffer
#define MSGQ_NSTATS 10

// Instance identity of a process: host address and segment key.
struct msgq_qinst {
  uint32_t ip;
  uint32_t shm;
};
static_assert(sizeof(msgq_qinst) == 8);
inline bool msgq_qinst_eq(const msgq_qinst &a, const msgq_qinst &b) { return a.ip == b.ip && a.shm == b.shm; }

// Key matching: local, key, ip and shm equal; the incarnation counts only
// for a name-form key (local 0).
inline bool msgq_key_match(const msgq_key &a, const msgq_key &b) {
  if (a.local != b.local || a.key != b.key || a.ip != b.ip || a.shm != b.shm) return false;
  return a.local != 0 || a.incarnation == b.incarnation;
}

// 64-byte transport buffer id; byte 48 holds the registered base address.
struct msgq_bid {
  uint64_t w[8];
};
static_assert(sizeof(msgq_bid) == 64);

// Waiter record: opening version, 32-byte port address, closing version.
struct msgq_pidrec {
  uint32_t over;
  uint32_t addr[8];
  uint32_t cver;  // 0xffffffff: cleared by the waker
};
static_assert(sizeof(msgq_pidrec) == 40);
static_assert(offsetof(msgq_pidrec, addr) == 4);
static_assert(offsetof(msgq_pidrec, cver) == 36);
#define MSGQ_PIDREC_CLEARED 0xffffffffu

// Thread-id table entry (process table and segment table). os_start, a
// word the format left reserved (0), holds the low 32 bits of the holder
// process's start time in the segment table (0: unknown), so that a process
// that got the dead holder's pid is not taken for it.
struct msgq_idtab_entry {
  uint32_t os_pid;  // 0 = free
  uint32_t os_start;
  uint64_t os_thread;
};
static_assert(sizeof(msgq_idtab_entry) == 16);
static_assert(offsetof(msgq_idtab_entry, os_thread) == 8);

// SHPD information handed on by the daemon (24 bytes: 16 then 8).
struct msgq_shpd_info {
  uint32_t flags;
  uint32_t w[3];
  uint64_t tail;
};
static_assert(sizeof(msgq_shpd_info) == 24);

// Handle table slot. kind tells what obj is.
enum : uint32_t { msgqhNONE = 0, msgqhOPEN = 1, msgqhMEMREG = 2 };
struct msgq_handle_slot {
  msgq_list link;  // on hfree while free
  uint16_t index;
  uint16_t generation;
  uint32_t kind;
  void *obj;
};

// Client handle (index << 16 | generation) <-> lookup form (generation << 16 | index).
inline uint32_t msgq_handle_swap(uint32_t h) { return (h << 16) | (h >> 16); }
// The first free slot of the handle table, which grows by one step when
// none is free; null when the table is full. Gives a slot back: its
// generation moves on (never to 0, the generation of no live handle), so
// that handles of its earlier object no longer match. Callers hold the
// process lock.
MSGQ_HIDDEN msgq_handle_slot *msgq_take_handle_slot(msgq_pctx *p);
MSGQ_HIDDEN void msgq_give_handle_slot(msgq_pctx *p, msgq_handle_slot &slot);

// Kernel identity of the thread that holds a local thread id (process
// memory): its kernel thread id and start time (0: not known yet).
struct msgq_tid_live {
  uint32_t tid;
  uint32_t reserved;
  uint64_t start;
};
struct msgq_tcp_service;  // the daemon's TCP service (msgq_daemon.h)
// The daemon's note of the user that holds a thread id it handed out
// (known 0: an id of an earlier daemon, whose holder's user is asked of the
// system when it is needed).
struct msgq_tid_owner {
  uint32_t uid;
  uint32_t known;
};

// Per-thread open entry, one per handle index.
struct throp {
  uint16_t index;
  uint16_t generation;
  uint32_t reserved;
  uint64_t open_ref;
  uint64_t rdma_ops_pending;
};
static_assert(sizeof(throp) == 24);
#define MSGQ_THROP(tctx, op) ((tctx)->throp[(op)->hindex])

// Timing statistics record.
struct msgq_statrec {
  char name[20];
  uint32_t a;
  uint64_t b;
  uint64_t count;
  uint64_t total;
  uint64_t min;
  uint64_t max;
};

// ---------------------------------------------------------------------------
// Journals. A step: write the record head (queue journals), write the state
// into slot (counter & 1) of the sub-journal, then advance the counter with a
// release store. The step is always written before the change it announces.

enum msgq_recovery_state : uint32_t {
  state_none = 0,
  state_trying_tlock = 1,
  state_own_tlock = 2,
  state_casreleasing_tlock = 3,
  state_casreleased_tlock = 4,
  state_semreleased_tlock = 5,
  state_recover_open = 6,
  state_trying_rlock = 7,
  state_own_rlock = 8,
  state_freeing_rlock = 9,
  state_trying_lock = 10,
  state_own_lock = 11,
  state_casreleasing_lock = 12,
  state_casreleased_lock = 13,
  state_semreleased_lock = 14,
  state_marking_wait = 15,
  state_local_wait = 16,
  state_remote_wait = 17,
  state_exiting_wait = 18,
  state_exited_wait = 19,
  state_searching_ringe = 20,
  state_allocated_ringe = 21,
  state_seqno_ringe = 22,
  state_freeheap_ringe = 23,
  state_freedheap_ringe = 24,
  state_allocheap_ringe = 25,
  state_allocedheap_ringe = 26,
  state_failed_ringe = 27,
  state_own_ringe = 28,
  state_readtry_ringe = 29,
  state_readdone_ringe = 30,
  state_readfreeing_ringe = 31,
  state_readown_ringe = 32,
  state_updatingfree_heap = 33,
  state_updatedfree_heap = 34,
  state_foundchunk_heap = 35,
  state_markedalloc_heap = 36,
  state_donealloc_heap = 37,
  state_freeing_heap = 38,
  state_lhdrupdate_heap = 39,
  state_freeingmore_heap = 40,
  state_mhdrupdate_heap = 41,
  state_freed_heap = 42,
  state_mergedless_heap = 43,
  state_mergedmore_heap = 44,
  state_priolist_updating = 45,
  state_priolist_updated = 46,
  state_modify_read = 47,
  state_modify_write = 48,
  state_modify_ctl = 49,
  state_link_delete = 50,
  state_link_append = 51,
  state_count = 52
};
// 52 names in number order, then "INVALID".
extern const char *const msgq_recovery_state_str[53];
const char *msgq_recovery_state_name(uint32_t state);

struct msgq_ringe_slot {
  uint32_t state;
  uint32_t reserved;
  uint64_t seqno;   // sequence number the step concerns
  uint64_t qe[14];  // copy of the ring slot (112 bytes) at the time of the step
};
static_assert(sizeof(msgq_ringe_slot) == 128);

struct msgq_heap_slot {
  uint32_t state;
  uint32_t reserved;
  uint64_t heap;      // heap header offset from the queue record
  uint64_t allochdr;  // chunk descriptor offset from the heap header, ~0 none
  uint64_t newsize;
  uint64_t oldsize;
};
static_assert(sizeof(msgq_heap_slot) == 40);

// Per-thread journal record of one queue (464 bytes, persisted in the segment).
struct msgq_journal {
  msgq_key key_msgq_journal;
  uint64_t id_msgq_journal;
  uint64_t modify_seq;
  uint64_t rlock_seq;
  uint64_t lock_seq;
  uint64_t wait_seq;
  uint64_t priolist_seq;
  uint64_t ringe_seq;
  uint64_t heap_seq;
  uint32_t modify_state[2];
  uint32_t rlock_state[2];
  uint32_t lock_state[2];
  uint32_t wait_state[2];
  uint32_t priolist_state[2];
  msgq_ringe_slot ringe_slot[2];
  msgq_heap_slot heap_slot[2];
};
static_assert(sizeof(msgq_journal) == 464);
static_assert(offsetof(msgq_journal, id_msgq_journal) == 24);
static_assert(offsetof(msgq_journal, modify_seq) == 32);
static_assert(offsetof(msgq_journal, rlock_seq) == 40);
static_assert(offsetof(msgq_journal, lock_seq) == 48);
static_assert(offsetof(msgq_journal, wait_seq) == 56);
static_assert(offsetof(msgq_journal, priolist_seq) == 64);
static_assert(offsetof(msgq_journal, ringe_seq) == 72);
static_assert(offsetof(msgq_journal, heap_seq) == 80);
static_assert(offsetof(msgq_journal, modify_state) == 88);
static_assert(offsetof(msgq_journal, rlock_state) == 96);
static_assert(offsetof(msgq_journal, lock_state) == 104);
static_assert(offsetof(msgq_journal, wait_state) == 112);
static_assert(offsetof(msgq_journal, priolist_state) == 120);
static_assert(offsetof(msgq_journal, ringe_slot) == 128);
static_assert(offsetof(msgq_journal, heap_slot) == 384);
#define MSGQ_JOURNAL_ARRAY_BYTES (MSGQ_JOURNALS * sizeof(msgq_journal))  // 475,136

// Process-lock journal, one per thread id, process memory.
struct msgq_tlock_journal {
  uint64_t id;
  uint64_t seq;
  uint32_t state[2];
};
static_assert(sizeof(msgq_tlock_journal) == 24);

// List-move journal of the segment header.
struct msgq_brq_slot {
  uint32_t state;
  uint32_t reserved;
  uint64_t base;     // list base offset (always 0)
  uint64_t head;     // list head offset
  uint64_t current;  // block being moved
  uint64_t next;     // its links when the step was written
  uint64_t prev;
};
static_assert(sizeof(msgq_brq_slot) == 48);
struct msgq_brq {
  uint64_t seq;
  msgq_brq_slot slot[2];
};
static_assert(sizeof(msgq_brq) == 104);

// Simple sub-journals of a queue journal record.
enum msgq_jsub : uint32_t { msgqjMODIFY, msgqjRLOCK, msgqjLOCK, msgqjWAIT, msgqjPRIOLIST };

// ---------------------------------------------------------------------------
// Daemon segment header and block header (persisted formats).

struct msgq_seg_list {
  uint64_t next;
  uint64_t prev;
};

#define MSGQ_SEG_HDR_SIZE 16680u
struct msgq_seg_hdr {
  char signature_msgq_seg_hdr[8];  // "Segment"
  uint32_t ip_msgq_seg_hdr;
  uint32_t port_msgq_seg_hdr;
  uint32_t key_msgq_seg_hdr;
  uint32_t shmid_msgq_seg_hdr;
  uint64_t size_msgq_seg_hdr;
  msgq_seg_list used_msgq_seg_hdr;
  msgq_seg_list free_msgq_seg_hdr;
  uint64_t next_msgq_seg_hdr;
  uint64_t left_msgq_seg_hdr;
  uint32_t keygen_msgq_seg_hdr;
  // Start time (low 32 bits, clock ticks since boot) of the daemon in
  // pid_msgq_seg_hdr, in a word the format left reserved; 0: unknown (a
  // segment of an earlier version), the pid alone then decides.
  uint32_t pidstart_msgq_seg_hdr;
  msgq_shpd_info shpd_msgq_seg_hdr;
  msgq_bid reg_msgq_seg_hdr;
  int64_t pid_msgq_seg_hdr;
  uint64_t incarnation_msgq_seg_hdr;
  msgq_brq brq_msgq_seg_hdr;
  msgq_idtab_entry idtable_msgq_seg_hdr[1024];
};
static_assert(sizeof(msgq_seg_hdr) == MSGQ_SEG_HDR_SIZE);
static_assert(offsetof(msgq_seg_hdr, ip_msgq_seg_hdr) == 0x08);
static_assert(offsetof(msgq_seg_hdr, port_msgq_seg_hdr) == 0x0c);
static_assert(offsetof(msgq_seg_hdr, key_msgq_seg_hdr) == 0x10);
static_assert(offsetof(msgq_seg_hdr, shmid_msgq_seg_hdr) == 0x14);
static_assert(offsetof(msgq_seg_hdr, size_msgq_seg_hdr) == 0x18);
static_assert(offsetof(msgq_seg_hdr, used_msgq_seg_hdr) == 0x20);
static_assert(offsetof(msgq_seg_hdr, free_msgq_seg_hdr) == 0x30);
static_assert(offsetof(msgq_seg_hdr, next_msgq_seg_hdr) == 0x40);
static_assert(offsetof(msgq_seg_hdr, left_msgq_seg_hdr) == 0x48);
static_assert(offsetof(msgq_seg_hdr, keygen_msgq_seg_hdr) == 0x50);
static_assert(offsetof(msgq_seg_hdr, pidstart_msgq_seg_hdr) == 0x54);
static_assert(offsetof(msgq_seg_hdr, shpd_msgq_seg_hdr) == 0x58);
static_assert(offsetof(msgq_seg_hdr, reg_msgq_seg_hdr) == 0x70);
static_assert(offsetof(msgq_seg_hdr, pid_msgq_seg_hdr) == 0xb0);
static_assert(offsetof(msgq_seg_hdr, incarnation_msgq_seg_hdr) == 0xb8);
static_assert(offsetof(msgq_seg_hdr, brq_msgq_seg_hdr) == 0xc0);
static_assert(offsetof(msgq_seg_hdr, idtable_msgq_seg_hdr) == 0x128);

enum : uint32_t { msgqblkHEAP = 1, msgqblkCQUE = 2, msgqblkSQUE = 3 };
struct msgq_seg_block {
  uint64_t next;  // segment offsets
  uint64_t prev;
  uint64_t size;  // header included, multiple of 8
  msgq_key key;
  msgq_qinst instance;
  uint32_t type;
  uint32_t reserved;
  uint64_t incarnation;
  // payload follows (72 bytes from the block start)
};
static_assert(sizeof(msgq_seg_block) == 72);
static_assert(offsetof(msgq_seg_block, size) == 16);
static_assert(offsetof(msgq_seg_block, key) == 24);
static_assert(offsetof(msgq_seg_block, instance) == 48);
static_assert(offsetof(msgq_seg_block, type) == 56);
static_assert(offsetof(msgq_seg_block, incarnation) == 64);
inline void *msgq_block_payload(msgq_seg_block *b) { return reinterpret_cast<char *>(b) + sizeof(msgq_seg_block); }

// ---------------------------------------------------------------------------
// Operation records, copy buffers, registrations, work entries.

struct msgq_aop {
  msgq_list link;
  uint32_t flags;
  msgq_op *op;
  msgque *queue;
  msgq_msg *msg;
  msgq_bid bid;
  void *data;
  msgq_write_cb_fn callback;
  uint32_t status;
  uint32_t done;
  uint64_t bytes;
  int64_t type;
  uint32_t wflags;
  // Working fields of the send and RDMA paths follow.
  uint32_t hindex;
  uint64_t seqno;
  uint64_t offset;
  msgqe *slot;
  msgq_list nfy_link;  // place in the thread's local_nfy list
  // The registration the message lies in (its mhandle), counted as used by
  // the write until the record is given back; null for other writes.
  msgq_memreg *memreg;
};
enum : uint32_t {
  msgqaopALLOC = 0x1,
  msgqaopREG = 0x2,
  msgqaopCALLBACK = 0x4,
  msgqaopNOWAIT = 0x8,
  msgqaopASYNC = 0x10,
  msgqaopTAOP = 0x20,
  msgqaopINTERNAL = 0x40,
  msgqaopKEEPOPEN = 0x80
};

struct msgq_copybuf {
  msgq_aop aop;
  alignas(8) unsigned char inline_data[MSGQ_COPYBUF_BYTES];
};

struct msgq_memreg {
  msgq_list link;
  uint64_t addr;
  uint64_t len;
  uint64_t owner;
  uint16_t hindex;
  uint16_t hgen;
  msgq_bid bid;
  // Writes that named the registration and have not ended (under the
  // process lock): it is not given back while one is left.
  uint32_t writes;
  // Its owner thread ended while writes still used it: the handle is gone
  // and so is the transport registration (with the owner's transport
  // context); the record goes with the last of those writes.
  uint32_t orphan;
};

enum : uint32_t { msgqweRDMA = 0, msgqweSEND = 1, msgqweRCVD = 2, msgqwePARKED = 3 };
// What became of an entry handed to the transport (status_msgq_workentry).
enum : uint32_t { msgqweQUEUED = 0, msgqweHANDED = 1, msgqweFAILED = 2 };
struct msgq_workentry {
  msgq_list link_msgq_workentry;
  uint32_t type_msgq_workentry;
  uint32_t len_msgq_workentry;     // bytes received (a received entry)
  uint32_t status_msgq_workentry;  // msgqweQUEUED, msgqweHANDED or msgqweFAILED (an entry sent)
  uint32_t err_msgq_workentry;     // the transport's error of a failed hand-over
  alignas(8) uint8_t peer_msgq_workentry[MSGQ_ADDR_BYTES];  // a transport port address (8-byte words)
  struct {
    uint64_t addr;
    uint64_t len;
  } vec_msgq_workentry;
  // The control message (or, for msgqweRDMA, the RDMA request).
  alignas(8) unsigned char ctl_msgq_workentry[MSGQ_CTLMSG_BYTES];
};

// RDMA window of a thread: registered once as tctx_bid.
struct msgq_rdma_window {
  msgq_pidrec pidrec;
  msgq_pidrec zerorec;
  uint64_t ping_lseqno;
  uint64_t wsnap;
  uint64_t wfreed;
  msgq_pidrec wpidcopy;
  struct {
    uint64_t rsnap;
    uint64_t rwritten;
    msgq_pidrec rpidcopy;
  } rslot[MSGQ_MAX_INSTANCES];
};
static_assert(offsetof(msgq_rdma_window, wpidcopy) == offsetof(msgq_rdma_window, wfreed) + 8);

// Credentials of a peer process as its connection reported them (the
// transport's accept callback), kept per thread by the peer's pid and
// process incarnation.
struct msgq_peercred {
  uint64_t inc;    // the peer's process incarnation (0: free slot)
  uint64_t stamp;  // when it was last noted (oldest slot is reused)
  uint32_t pid;
  uint32_t uid;
  uint32_t gid;
  uint32_t reserved;
};
#define MSGQ_PEERCRED_SLOTS 256u
// Server-side opens whose opener the transport reported gone, waiting to be
// closed by the thread's next pass (handles in lookup form).
#define MSGQ_GONE_SLOTS 32u

// ---------------------------------------------------------------------------
// Contexts.

enum : uint32_t {
  msgq_helper_none = 0,
  msgq_helper_starting = 1,
  msgq_helper_running = 2,
  msgq_helper_stop = 3,
  msgq_helper_exited = 5
};

struct msgq_pctx {
  msgq_print_fn trace_cb;
  msgq_print_fn alert_cb;
  void (*spare_cb)(void);
  msgq_malloc_fn malloc_cb;
  msgq_free_fn free_cb;
  msgq_intr_fn intr_cb;
  void *cbctx;
  msgq_handle_slot htab[MSGQ_HTAB_SLOTS];
  uint32_t hcount;
  uint32_t ip;  // network order
  uint8_t daemon_addr[MSGQ_ADDR_BYTES];
  uint16_t daemon_port;
  uint64_t seg_size;
  uint32_t shm_key;
  uint32_t shm_mode;
  uint32_t daemon;
  uint64_t seg_incarnation;
  uint32_t daemon_pid;
  msgq_seg_hdr *seg;
  uint64_t seg_refs;  // atomic
  uint32_t shmid;
  uint32_t key_gen;
  uint32_t enum_gen;
  uint64_t pctx_on_wire;
  msgq_qtab *qtab;
  msgq_list qlist;    // private queue records (linked through msgq_link)
  msgq_list oplist;   // msgq_op
  msgq_list hfree;    // msgq_handle_slot
  msgq_list memlist;  // msgq_memreg
  uint32_t trc_ipc;
  uint32_t trc_on;
  uint32_t trc_fac;
  uint32_t trc_level;
  uint32_t running;
  sem_t pvt_sem;
  uint64_t pvt_owner;  // atomic
  uint32_t pctx_tcnt;  // atomic
  uint32_t flags;
  msgq_idtab_entry tid_table[MSGQ_MAX_TID];
  msgq_tlock_journal tlock_log[MSGQ_JOURNALS];
  uint32_t shpd_enabled;
  msgq_shpd_info shpd_info;
  msgq_tctx *helper_tctx;
  uint64_t shpd_handle;
  uint32_t helper_status;  // atomic
  pthread_t helper_thread;
  pthread_t parent_thread;
  uint32_t pid;
  uint32_t recov_pending;
  // Liveness and the daemon (msgq_daemon.h). start_time: the low 32 bits of
  // this process's start time; daemon_start: the daemon's, from its TCP
  // reply (0: unknown).
  uint32_t start_time;
  uint32_t daemon_start;
  // Kernel thread id and start time of the holder of each local thread id,
  // for the helper thread's liveness test (entry n-1 for id n).
  msgq_tid_live tid_live[MSGQ_MAX_TID];
  // Serialises the TCP exchanges of the process's threads with the daemon.
  pthread_mutex_t exchange_lock;
  // The daemon process: its loop thread's context and its TCP service.
  msgq_tctx *daemon_tctx;
  msgq_tcp_service *tcp;
  // Instance queues taken out of their root while a reader may still be
  // scanning it (linked through msgq_link; freed once no reader scans the
  // root). Under the process lock; nretired is read without it.
  msgq_list retired;
  uint32_t nretired;  // atomic
  // The memory context whose blocks lie in the transport's shareable arena
  // (a horvu_memctx derived once from the transport's, kept for the life of
  // the process), for the records peers write into; nullptr until the
  // first such record. Atomic.
  void *peer_memctx;
  // The daemon: who holds each thread id of the segment's table (entry n-1
  // for id n), for the bound of ids one user may hold.
  msgq_tid_owner tid_owner[MSGQ_MAX_TID];
};

struct msgq_tctx {
  msgq_pctx *pctx;
  msgq_print_fn trace_cb;
  msgq_print_fn alert_cb;
  void (*spare_cb)(void);
  msgq_malloc_fn malloc_cb;
  msgq_free_fn free_cb;
  msgq_intr_fn intr_cb;
  void *cbctx;
  uint32_t tnum;
  uint32_t trc_ipc;
  uint32_t trc_on;
  uint32_t trc_fac;
  uint32_t trc_level;
  uint32_t ip;
  uint8_t daemon_addr[MSGQ_ADDR_BYTES];
  uint16_t daemon_port;
  uint32_t daemon;
  trelk_ctx *lctx;
  uint32_t port_trans;
  uint32_t port_flags;
  void *port;
  uint8_t port_addr[MSGQ_ADDR_BYTES];
  uint32_t pvt_locked;
  uint32_t tctx_wait;
  msgq_list copybufs;
  msgq_list aopfree;
  msgq_list aoplist;
  msgq_list delayed;
  uint64_t delayed_gen;
  msgq_list outgoing;
  msgq_list free_we;
  msgq_list local_nfy;
  uint64_t rseqno_staging;
  uint32_t tflags;
  msgq_bid tctx_bid;
  uint32_t tctx_mapped;
  msgq_rdma_window rdma_window;
  msgq_aop taop;
  uint32_t wait_handle;
  uint32_t seg_mapped;
  msgq_bid seg_bid;
  uint64_t tctx_shmref;  // atomic
  uint32_t os_pid;
  pthread_t os_thread;
  uint64_t id;
  uint64_t now_us;
  uint64_t next_tmo;
  uint64_t tctx_toobig;
  uint64_t wakes_seen;
  uint32_t cmpl_gen;
  uint64_t wake_seqno;
  msgq_qinst wake_qinst;
  msgq_qinst tinst;
  uint64_t rdma_pending;
  uint64_t ringlock_held;
  ::throp throp[MSGQ_HTAB_SLOTS];
  msgq_statrec stats[MSGQ_NSTATS];
  // Event counters (only ever incremented).
  uint64_t ringlock_spins;
  uint64_t ringlock_yields;
  uint64_t ringlock_sleeps;
  uint32_t wpid_version;
  uint32_t rpid_version;
  uint32_t special;  // helper or daemon thread
  // Nesting of control-message dispatch (a handler that waits dispatches
  // again); msgq_dispatch_pending refuses beyond MSGQ_DISPATCH_DEPTH.
  uint32_t dispatch_depth;
  // Kernel thread id of the thread (with os_thread it names the holder of
  // the thread's entry in the process's id table).
  uint32_t os_tid;
  // Control messages and the RDMA path: credentials of the peers that
  // connected to the thread's port, server-side opens whose opener is gone,
  // the next look at the openers of the queues the thread serves, and
  // counts of what the thread handed to the transport.
  msgq_peercred peercred[MSGQ_PEERCRED_SLOTS];
  uint64_t peercred_clock;
  uint32_t gone[MSGQ_GONE_SLOTS];
  uint32_t ngone;
  uint64_t next_probe;
  uint64_t nsends;
  uint64_t nrdma_writes;
  uint64_t nrdma_reads;
  // Thread ids from the daemon: id_from_daemon once the daemon gave the id
  // (thread end gives it back to the daemon); getid_wait while the thread
  // waits for the daemon's answer, which must come from getid_peer.
  uint32_t id_from_daemon;
  uint32_t getid_wait;
  uint32_t getid_status;  // why the daemon gave no id
  alignas(8) uint8_t getid_peer[MSGQ_ADDR_BYTES];
  // Calls counted for the periodic transport pass (msgq_rw.cpp): the
  // thread's own, so that counting them writes no line another thread uses.
  uint32_t write_count;
  uint32_t read_count;
};

// ---------------------------------------------------------------------------
// Contexts, callbacks, clock.

MSGQ_HIDDEN msgq_tctx *trelk_msgq_thread_begin(msgq_pctx *pctx, uint32_t flags, uint32_t create_port, uint32_t special);
// Bodies of the exported process begin and end and thread end.
MSGQ_HIDDEN msgq_pctx *trelk_msgq_process_begin(const char *ip, const msgq_callbacks *cb, void *cbctx, uint32_t flags,
                                                uint16_t daemon_port, uint64_t seg_size, uint32_t shm_key,
                                                uint32_t shm_mode);
MSGQ_HIDDEN void trelk_msgq_process_end(msgq_pctx *pctx);
MSGQ_HIDDEN void trelk_msgq_thread_end(msgq_tctx *tctx);
// Creates the thread's transport port (port_trans, port_flags; maxmno the
// message count the transport keeps for it) with the protection-domain
// extension: shpd, the SHPD record to hand on (or NULL), handle, the
// process's domain handle (0: the transport makes one and writes it back).
// The port address goes into the thread's published waiter record.
MSGQ_HIDDEN msgqerr msgq_create_port(msgq_tctx *tctx, uint32_t maxmno, msgq_shpd_info *shpd, uint64_t *handle);
#define MSGQ_THREAD_PORT_MAXMNO 200u
// Registration of the thread's RDMA window with the transport, and its release.
MSGQ_HIDDEN msgqerr msgq_map_tctx_local(msgq_tctx *tctx);
MSGQ_HIDDEN msgqerr msgq_unmap_tctx_local(msgq_tctx *tctx);
// Asks the daemon for its process id (into the process context's
// daemon_pid); the pid, 0 when the daemon did not answer.
MSGQ_HIDDEN uint32_t msgq_get_daemon_pid(msgq_tctx *tctx);
// Receive callback of control messages (trelk_dispatch handler; cookie:
// the receiving thread context): 1 handled, 0 not.
MSGQ_HIDDEN uint32_t msgq_incoming_msg(trelk_ctx *ctx, void *msg, void *cookie);
// Hands the messages pending on the thread's port to msgq_incoming_msg
// (trelk_dispatch). A handler that waits dispatches again from inside its
// wait; beyond MSGQ_DISPATCH_DEPTH levels the messages stay pending for an
// outer level (traced). Answers the messages handed on.
MSGQ_HIDDEN uint32_t msgq_dispatch_pending(msgq_tctx *tctx);
#define MSGQ_DISPATCH_DEPTH 4u
// Bounds of waits at the end of a thread or process.
#define MSGQ_END_PASSES 1000u       // 10 ms passes while the thread's work drains
#define MSGQ_HELPER_STOP_MS 10000u  // wait for the helper thread to stop
#define MSGQ_CLOSE_RETRIES 3u       // failed closes of one handle at thread end
MSGQ_HIDDEN void *msgq_default_malloc(msgq_pctx *pctx, uint64_t size);
MSGQ_HIDDEN void msgq_default_free(msgq_pctx *pctx, void *mem);
// Microseconds of a monotonic clock whose base is the whole second of its
// first reading in the process.
MSGQ_HIDDEN uint64_t timecb(void);
// 0 for 0 ms (no deadline), else timecb() + ms * 1000.
MSGQ_HIDDEN uint64_t msgq_expiration(uint32_t ms);
MSGQ_HIDDEN int is_pid_set(const msgq_pidrec *rec);
MSGQ_HIDDEN uint32_t msgq_read_coherent_pid(msgq_tctx *tctx, const msgq_pidrec *src, msgq_pidrec *copy);

// ---------------------------------------------------------------------------
// Trace. A site of level L emits when trc_on is set and either trc_level <= L
// or its facility test passes (any facility bit for general sites, the
// site's own bit for facility sites).

enum : uint32_t {
  MSGQ_FAC_PING = 0x100,
  MSGQ_FAC_LOOKUP = 0x200,
  MSGQ_FAC_ALLOC = 0x400,
  MSGQ_FAC_RDMAREAD = 0x800,
  MSGQ_FAC_WAITER = 0x2000,
  MSGQ_FAC_WAKE = 0x4000,
  MSGQ_FAC_CTLMSG = 0x8000,
  MSGQ_FAC_QDUMP = 0x10000
};

#define MSGQ_GATE(t, L) ((t)->trc_on && ((t)->trc_level <= (uint32_t)(L) || (t)->trc_fac != 0))
#define MSGQ_GATE_F(t, L, B) ((t)->trc_on && ((t)->trc_level <= (uint32_t)(L) || ((t)->trc_fac & (B))))

MSGQ_HIDDEN int msgqtrc(msgq_tctx *tctx, const char *tag, const msgque *q, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
MSGQ_HIDDEN int msgqtrc_v(msgq_tctx *tctx, const char *tag, const msgque *q, const char *fmt, va_list ap);
// Trace with the tag "function:line".
MSGQ_HIDDEN int msgqtrc_at(msgq_tctx *tctx, const char *func, int line, const msgque *q, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
MSGQ_HIDDEN int msgq_default_alert(msgq_tctx *tctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
MSGQ_HIDDEN int msgqtrccb(void *cookie, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
MSGQ_HIDDEN int msgq_default_alert_v(msgq_tctx *tctx, const char *fmt, va_list ap);
// msgq_default_alert in the form of a transport log callback (cookie: the thread context).
MSGQ_HIDDEN int msgqalertcb(void *cookie, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Trace sites: general (level L), facility (level L, bit B), trc_on alone.
#define MSGQ_TRC(t, L, q, ...)                                                  \
  do {                                                                          \
    if (MSGQ_GATE(t, L)) msgqtrc_at((t), __func__, __LINE__, (q), __VA_ARGS__); \
  } while (0)
#define MSGQ_TRCF(t, L, B, q, ...)                                                   \
  do {                                                                               \
    if (MSGQ_GATE_F(t, L, B)) msgqtrc_at((t), __func__, __LINE__, (q), __VA_ARGS__); \
  } while (0)
#define MSGQ_TRC_ON(t, q, ...)                                              \
  do {                                                                      \
    if ((t)->trc_on) msgqtrc_at((t), __func__, __LINE__, (q), __VA_ARGS__); \
  } while (0)
// Alert through the thread's alert callback, gated like a general site.
#define MSGQ_ALERT(t, L, ...)                                  \
  do {                                                         \
    if (MSGQ_GATE(t, L)) msgq_default_alert((t), __VA_ARGS__); \
  } while (0)

// Text helpers; results stay valid for several later calls of the same
// thread (rotating per-thread buffers).
MSGQ_HIDDEN const char *msgq_instance2str(msgq_qinst inst);
MSGQ_HIDDEN const char *msgq_key2str(msgq_key key);
MSGQ_HIDDEN const char *msgq_error_string(uint32_t code);
MSGQ_HIDDEN void msgq_trace_que(msgq_tctx *tctx, const msgque *q);

// ---------------------------------------------------------------------------
// Locks.

MSGQ_HIDDEN msgqerr msgq_pvt_lock(msgq_tctx *tctx);
// msgq_pvt_lock that gives up after ms milliseconds (msgqerrTIMEDOUT), for
// a thread that must not wait on a holder that may have died.
MSGQ_HIDDEN msgqerr msgq_pvt_lock_for(msgq_tctx *tctx, uint32_t ms);
MSGQ_HIDDEN msgqerr msgq_pvt_unlock(msgq_tctx *tctx);
MSGQ_HIDDEN int msgq_get_ring_lock(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN int msgq_put_ring_lock(msgq_tctx *tctx, msgque *q);
// Failed tries after which the ring lock waiter sleeps between tries.
#define MSGQ_RINGLOCK_SPIN_TRIES 2200u

// ---------------------------------------------------------------------------
// Support.

// Transport status to msgqerr (TRELK_ERROR looks at errno).
MSGQ_HIDDEN msgqerr trelk2msgqerr(uint32_t status);
// The status some transport calls answer for a wait that timed out.
#define MSGQ_TRELK_TIMEDOUT 20u
// The flags of every deregistration of memory the service registered.
#define MSGQ_DEREG_FLAGS 16u
MSGQ_HIDDEN void msgq_state_change(msgq_tctx *tctx, msgque *q, uint32_t state);
MSGQ_HIDDEN int msgq_pause(msgq_tctx *tctx);
MSGQ_HIDDEN msgq_workentry *msgq_alloc_workentry(msgq_tctx *tctx);
MSGQ_HIDDEN void msgq_free_workentry(msgq_tctx *tctx, msgq_workentry *we);
MSGQ_HIDDEN int msgq_initstats(msgq_tctx *tctx, msgq_statrec *rec, const char *name, uint32_t a, uint64_t b);
MSGQ_HIDDEN msgq_bid *msgq_get_qlbid(msgq_tctx *tctx, msgq_op *op, msgque *q);
// Gives a registration of the thread's back to the transport (the trace
// text on failure).
MSGQ_HIDDEN void msgq_release_bid(msgq_tctx *tctx, msgq_bid *bid, const char *fail_text);

// ---------------------------------------------------------------------------
// Segment blocks (allocation and freeing of lists: daemon only).

inline char *msgq_seg_base(const msgq_pctx *p) { return reinterpret_cast<char *>(p->seg); }
inline void *msgq_off2ptr(const msgq_pctx *p, uint64_t off) { return off ? msgq_seg_base(p) + off : nullptr; }
inline uint64_t msgq_ptr2off(const msgq_pctx *p, const void *ptr) {
  return ptr ? uint64_t(reinterpret_cast<const char *>(ptr) - msgq_seg_base(p)) : 0;
}

typedef int (*msgq_shm_match_fn)(msgq_tctx *tctx, msgq_seg_block *blk, uint32_t arg);
MSGQ_HIDDEN msgq_seg_block *msgq_alloc_shm(msgq_tctx *tctx, uint64_t size, uint32_t type, msgq_qinst inst,
                                           msgq_key key);
MSGQ_HIDDEN msgq_seg_block *msgq_alloc_shm_flist(msgq_tctx *tctx, uint64_t size);
MSGQ_HIDDEN void msgq_free_shm(msgq_tctx *tctx, msgq_seg_block *blk);
MSGQ_HIDDEN msgq_seg_block *msgq_lookup_shm(msgq_tctx *tctx, uint64_t size, uint32_t type, msgq_qinst inst,
                                            msgq_shm_match_fn match, uint32_t arg, msgq_key key);
// Initialise an attached, zero-filled segment's allocator fields (new segment).
MSGQ_HIDDEN void msgq_seg_init_lists(msgq_seg_hdr *seg, uint64_t user_size);
// Registration of the attached segment with the transport (into the
// thread's seg_bid), and its release.
MSGQ_HIDDEN msgqerr msgq_map_segment(msgq_tctx *tctx);
MSGQ_HIDDEN void msgq_unmap_segment(msgq_tctx *tctx);
// Detaches a segment; the process's attached segment only once no
// reference to it is left (seg_refs 0; it is then no longer the process's
// segment).
MSGQ_HIDDEN void msgq_detach_seg(msgq_tctx *tctx, msgq_seg_hdr *seg);
// Puts a block that is in neither list (a move cut short) on the free list.
MSGQ_HIDDEN void msgq_seg_adopt_free(msgq_tctx *tctx, msgq_seg_block *blk);

// ---------------------------------------------------------------------------
// Lookups. The open lookups return the record with one more reference.

MSGQ_HIDDEN msgque *msgq_lookup_msgq(msgq_tctx *tctx, uint32_t server, msgq_qinst inst, msgq_key key);
MSGQ_HIDDEN msgq_op *msgq_lookup_open(msgq_tctx *tctx, uint32_t handle, const char *tag);
MSGQ_HIDDEN msgq_op *msgq_lookup_open_qaddr(msgq_tctx *tctx, const msgque *q, const char *tag);
// The first open record of the process for the key; with a non-zero mode
// only a record opened with that access (2 read, 3 read and write).
MSGQ_HIDDEN msgq_op *msgq_lookup_open_key(msgq_tctx *tctx, uint32_t local, const char *tag, msgq_key key,
                                          uint32_t mode = 0);

// ---------------------------------------------------------------------------
// Journal steps.

// The calling thread's journal record in a queue.
MSGQ_HIDDEN msgq_journal *msgq_journal_rec(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN void msgq_journal_step(msgq_tctx *tctx, msgque *q, msgq_jsub sub, uint32_t state);
MSGQ_HIDDEN void msgq_journal_ringe(msgq_tctx *tctx, msgque *q, uint32_t state, uint64_t seqno, const msgqe *qe);
MSGQ_HIDDEN void msgq_journal_heap(msgq_tctx *tctx, msgque *q, uint32_t state, uint64_t heap, uint64_t allochdr,
                                   uint64_t newsize, uint64_t oldsize);
MSGQ_HIDDEN void msgq_journal_tlock(msgq_tctx *tctx, uint32_t state);
MSGQ_HIDDEN void msgq_journal_brq(msgq_tctx *tctx, msgq_seg_hdr *seg, uint32_t state, uint64_t head, uint64_t current,
                                  uint64_t next, uint64_t prev);
// Test instrumentation of the journal writer: when set (only test programs
// set it, before they start the threads they watch), it is called right
// before and right after every journal step with the journal, the state and
// the phase, so that a test can stop a thread at any step. Product programs
// leave it NULL: a step then costs one extra load.
enum msgq_jkind : uint32_t {
  msgqjkMODIFY = msgqjMODIFY,
  msgqjkRLOCK = msgqjRLOCK,
  msgqjkLOCK = msgqjLOCK,
  msgqjkWAIT = msgqjWAIT,
  msgqjkPRIOLIST = msgqjPRIOLIST,
  msgqjkRINGE,
  msgqjkHEAP,
  msgqjkTLOCK,
  msgqjkBRQ
};
enum : uint32_t { msgqjhBEFORE = 0, msgqjhAFTER = 1 };
typedef void (*msgq_journal_hook_fn)(msgq_tctx *tctx, msgque *q, uint32_t kind, uint32_t state, uint32_t phase);
MSGQ_HIDDEN extern msgq_journal_hook_fn msgq_journal_hook;
// Last state written into a sub-journal (0 when none was written).
MSGQ_HIDDEN uint32_t msgq_journal_last(const uint64_t *seq, const uint32_t *slots);
// Slot index of the last step of a counter (the step's slot), for ringe/heap/brq.
inline uint32_t msgq_journal_last_slot(uint64_t seq) { return uint32_t((seq - 1) & 1); }

// Unregister one registration (the caller holds the process lock).
MSGQ_HIDDEN msgqerr msgq_unregister_memory_int(msgq_tctx *tctx, msgq_memreg *reg, uint32_t flags);
