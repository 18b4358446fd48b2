/*
 * msgq queue records: the queue record (msgque) with its ring of message
 * slots (msgq_ring, msgqe), the page heap header (msgq_heap_hdr), the
 * shared queue table, open records (msgq_op) with their handles and the
 * per-thread open entries (throp), and the message store that lives inside
 * a queue record (slot claims, payload heap, type-ordered priority list).
 *
 * Queue records are a memory format: they may lie in the daemon's SysV
 * segment, attached at different addresses by different processes, and are
 * written by remote writers over RDMA. Every field therefore has a fixed
 * offset; links inside a record are offsets from the record start, links
 * between records are offsets from the segment base.
 */
#ifndef MSGQ_QUEUE_H
#define MSGQ_QUEUE_H

#include "msgqbase.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <semaphore.h>

/* ---------------------------------------------------------------------- */
/* Ring slot, 112 bytes.                                                    */

struct msgqe {
  uint64_t msgqe_next;  /* priority-list next, offset from the record start */
  uint64_t msgqe_prev;  /* priority-list prev */
  uint32_t msgqe_index; /* the slot's own index */
  uint32_t msgqe_rsv14;
  uint64_t msgqe_rsv18;
  uint64_t msgqe_id;     /* thread id of the remote writer that filled it */
  uint64_t msgqe_lock;   /* owner thread id, 0 free (compare-and-swap) */
  uint64_t msgqe_aseqno; /* wseqno when the slot was allocated */
  uint64_t msgqe_tseqno; /* sequence number of an abandoned write, else 0 */
  uint64_t msgqe_size;   /* bytes of the stored message */
  int64_t msgqe_type;    /* message type */
  uint64_t msgqe_seqno;  /* commit sequence number */
  uint32_t msgqe_pid;    /* writer process id */
  uint32_t msgqe_ip;     /* writer host IPv4 address */
  uint64_t msgqe_offset; /* payload offset from the record start, 0 none */
  uint64_t msgqe_active; /* 1 while it holds a committed unread message */
};
static_assert(sizeof(msgqe) == 112);
static_assert(offsetof(msgqe, msgqe_index) == 0x10);
static_assert(offsetof(msgqe, msgqe_id) == 0x20);
static_assert(offsetof(msgqe, msgqe_lock) == 0x28);
static_assert(offsetof(msgqe, msgqe_aseqno) == 0x30);
static_assert(offsetof(msgqe, msgqe_tseqno) == 0x38);
static_assert(offsetof(msgqe, msgqe_size) == 0x40);
static_assert(offsetof(msgqe, msgqe_type) == 0x48);
static_assert(offsetof(msgqe, msgqe_seqno) == 0x50);
static_assert(offsetof(msgqe, msgqe_pid) == 0x58);
static_assert(offsetof(msgqe, msgqe_ip) == 0x5c);
static_assert(offsetof(msgqe, msgqe_offset) == 0x60);
static_assert(offsetof(msgqe, msgqe_active) == 0x68);

/* A pair of links held as offsets (from the record start for the priority
 * list, from the heap header for the page heap lists). */
struct msgq_olink {
  uint64_t next;
  uint64_t prev;
};
static_assert(sizeof(msgq_olink) == 16);

/* ---------------------------------------------------------------------- */
/* Ring header, 104 bytes, followed by count + 1 slots.                     */

struct msgq_ring {
  uint64_t lseqno;     /* completed on this side (consumed / written) */
  uint64_t rseqno;     /* published by the other side */
  uint64_t allocseqno; /* slots taken by writers */
  uint64_t readseqno;  /* in-order read position */
  uint64_t ring_rsv20; /* 1 after initialisation */
  uint64_t listbound;  /* scan waits on inactive slots up to this seqno */
  uint64_t listseqno;  /* seqnos taken into the priority list or skipped */
  uint32_t lastidx;    /* slot linked last, 0xffffffff none */
  uint32_t ring_rsv3c;
  uint64_t scanseqno;  /* where the next priority-list scan starts */
  uint64_t us_lock;    /* ring lock: holder thread id, 0 free */
  msgq_olink priolist; /* priority-list head, offsets from the record */
  uint32_t count;      /* number of slots */
  uint32_t ring_rsv64;
};
static_assert(sizeof(msgq_ring) == 0x68);
static_assert(offsetof(msgq_ring, listbound) == 0x28);
static_assert(offsetof(msgq_ring, listseqno) == 0x30);
static_assert(offsetof(msgq_ring, lastidx) == 0x38);
static_assert(offsetof(msgq_ring, scanseqno) == 0x40);
static_assert(offsetof(msgq_ring, us_lock) == 0x48);
static_assert(offsetof(msgq_ring, priolist) == 0x50);
static_assert(offsetof(msgq_ring, count) == 0x60);

#define MSGQ_RING_HDR_SIZE 0x68u
#define MSGQ_SLOT_SIZE 112u

/* ---------------------------------------------------------------------- */
/* Queue record header, 0x3c8 bytes; the ring follows at 0x3c8.             */

struct msgq_perm_rec {
  uint32_t perm_rsv; /* zero */
  uint32_t uid;
  uint32_t gid;
  uint32_t cuid;      /* creator */
  uint32_t cgid;      /* creator */
  uint32_t mode;      /* 0400/0200 owner, 040/020 group, 04/02 other */
  uint32_t perm_rsv2; /* zero */
};
static_assert(sizeof(msgq_perm_rec) == 28);

/* Handle of the serving side's open record: u16 index, u16 generation. */
struct msgq_rhandle_rec {
  uint16_t index;
  uint16_t gen;
};
static_assert(sizeof(msgq_rhandle_rec) == 4);

/* Serving thread of the remote queue a writer's shadow mirrors. */
struct msgq_rserver_rec {
  uint32_t rsv0;
  uint8_t addr[32];
  uint32_t rsv1;
};
static_assert(sizeof(msgq_rserver_rec) == 40);

struct msgque {
  msgq_list msgq_link;      /* 0x000 private record in the process queue list */
  sem_t msgq_lock_sem;      /* 0x010 queue lock */
  uint64_t msgq_lock_owner; /* 0x030 */
  uint64_t msgq_lock_held;  /* 0x038 */
  struct msgq_key msgq_key; /* 0x040 */
  uint64_t msgq_msize;      /* 0x058 bytes of the whole record */
  uint64_t msgq_entries;    /* 0x060 ring slots */
  uint32_t msgq_rsv068;
  uint32_t msgq_openable;        /* 0x06c */
  uint32_t msgq_mapped;          /* 0x070 registered with the transport */
  uint32_t msgq_listed;          /* 0x074 in the queue list or shared table */
  uint32_t msgq_flags;           /* 0x078 create flags */
  uint32_t msgq_server;          /* 0x07c 1 holds messages, 0 writer's shadow */
  uint32_t msgq_busy;            /* 0x080 daemon request in progress */
  uint32_t msgq_shmem;           /* 0x084 block of the daemon segment */
  msgq_rhandle_rec msgq_rhandle; /* 0x088 */
  uint32_t msgq_rsv08c;
  uint8_t msgq_addr[MSGQ_ADDR_BYTES]; /* 0x090 port address of the initialising thread */
  uint64_t msgq_published;            /* 0x0b0 lseqno last written into the peer's rseqno */
  msgq_bid msgq_lbid;                 /* 0x0b8 buffer id handed to remote writers */
  msgq_bid msgq_regbid;               /* 0x0f8 buffer id written by registration */
  uint8_t msgq_rsv138[64];
  uint64_t msgq_heapreq;           /* 0x178 data size asked for at creation */
  uint64_t msgq_heap_base;         /* 0x180 offset of the data area */
  uint64_t msgq_heap_size;         /* 0x188 bytes managed by the heap */
  uint64_t msgq_heap_off;          /* 0x190 offset of the heap header, 0 none */
  uint64_t msgq_journal_off;       /* 0x198 offset of the journal array */
  uint64_t msgq_instab[16];        /* 0x1a0 segment offsets of instance queues */
  struct msgq_qinst msgq_instance; /* 0x220 instance served by an instance queue */
  uint64_t msgq_chain;             /* 0x228 newer instance queue of the same instance */
  uint64_t msgq_root;              /* 0x230 root of an instance queue, 0 in a root */
  uint32_t msgq_ping;              /* 0x238 */
  uint32_t msgq_rsv23c;
  uint64_t msgq_rpid_set;    /* 0x240 registered waiting reader */
  uint64_t msgq_wpid_set;    /* 0x248 registered waiting writer */
  uint64_t msgq_wake_rseqno; /* 0x250 */
  sem_t msgq_wait_sem;       /* 0x258 local waiters sleep here */
  uint64_t msgq_nwaiters;    /* 0x278 */
  uint64_t msgq_wakes;       /* 0x280 wake generation */
  uint64_t wseqno;           /* 0x288 next write sequence number */
  uint32_t msgq_rsv290;      /* cleared by init and the wait loop */
  uint32_t msgq_state;       /* 0x294 queue state */
  uint32_t msgque_opens;     /* 0x298 */
  uint32_t msgq_ropens;      /* 0x29c */
  uint32_t msgq_scanners;    /* 0x2a0 readers inside a scan of a root's instance queues */
  uint32_t msgq_lrpid;       /* 0x2a4 last reader pid */
  uint64_t msgq_rsv2a8;
  msgq_perm_rec msgq_perm; /* 0x2b0 */
  uint32_t msgq_rsv2cc;
  uint64_t msgq_pinging;         /* 0x2d0 */
  struct msgq_ring *msgq_ring;   /* 0x2d8 ring address in the initialising process */
  uint64_t msgq_written;         /* 0x2e0 messages committed */
  struct msgq_pidrec msgq_rpid;  /* 0x2e8 waiting reader record */
  uint64_t msgq_freed;           /* 0x310 slots released by readers */
  struct msgq_pidrec msgq_wpid;  /* 0x318 waiting writer record */
  msgq_rserver_rec msgq_rserver; /* 0x340 shadow only */
  uint64_t msgq_rmsgq;           /* 0x368 shadow only: remote record address */
  msgq_bid msgq_rbid;            /* 0x370 shadow only: remote msgq_regbid */
  uint64_t msgq_rring;           /* 0x3b0 shadow only: remote ring address */
  uint64_t msgq_rheap_base;      /* 0x3b8 shadow only */
  uint64_t msgq_rheap_size;      /* 0x3c0 shadow only */
};

static_assert(sizeof(sem_t) == 32);
static_assert(sizeof(msgque) == 0x3c8);
static_assert(offsetof(msgque, msgq_lock_sem) == 0x010);
static_assert(offsetof(msgque, msgq_lock_owner) == 0x030);
static_assert(offsetof(msgque, msgq_lock_held) == 0x038);
static_assert(offsetof(msgque, msgq_key) == 0x040);
static_assert(offsetof(msgque, msgq_msize) == 0x058);
static_assert(offsetof(msgque, msgq_entries) == 0x060);
static_assert(offsetof(msgque, msgq_openable) == 0x06c);
static_assert(offsetof(msgque, msgq_mapped) == 0x070);
static_assert(offsetof(msgque, msgq_listed) == 0x074);
static_assert(offsetof(msgque, msgq_flags) == 0x078);
static_assert(offsetof(msgque, msgq_server) == 0x07c);
static_assert(offsetof(msgque, msgq_busy) == 0x080);
static_assert(offsetof(msgque, msgq_shmem) == 0x084);
static_assert(offsetof(msgque, msgq_rhandle) == 0x088);
static_assert(offsetof(msgque, msgq_addr) == 0x090);
static_assert(offsetof(msgque, msgq_published) == 0x0b0);
static_assert(offsetof(msgque, msgq_lbid) == 0x0b8);
static_assert(offsetof(msgque, msgq_regbid) == 0x0f8);
static_assert(offsetof(msgque, msgq_heapreq) == 0x178);
static_assert(offsetof(msgque, msgq_heap_base) == 0x180);
static_assert(offsetof(msgque, msgq_heap_size) == 0x188);
static_assert(offsetof(msgque, msgq_heap_off) == 0x190);
static_assert(offsetof(msgque, msgq_journal_off) == 0x198);
static_assert(offsetof(msgque, msgq_instab) == 0x1a0);
static_assert(offsetof(msgque, msgq_instance) == 0x220);
static_assert(offsetof(msgque, msgq_chain) == 0x228);
static_assert(offsetof(msgque, msgq_root) == 0x230);
static_assert(offsetof(msgque, msgq_ping) == 0x238);
static_assert(offsetof(msgque, msgq_rpid_set) == 0x240);
static_assert(offsetof(msgque, msgq_wpid_set) == 0x248);
static_assert(offsetof(msgque, msgq_wake_rseqno) == 0x250);
static_assert(offsetof(msgque, msgq_wait_sem) == 0x258);
static_assert(offsetof(msgque, msgq_nwaiters) == 0x278);
static_assert(offsetof(msgque, msgq_wakes) == 0x280);
static_assert(offsetof(msgque, wseqno) == 0x288);
static_assert(offsetof(msgque, msgq_rsv290) == 0x290);
static_assert(offsetof(msgque, msgq_state) == 0x294);
static_assert(offsetof(msgque, msgque_opens) == 0x298);
static_assert(offsetof(msgque, msgq_ropens) == 0x29c);
static_assert(offsetof(msgque, msgq_scanners) == 0x2a0);
static_assert(offsetof(msgque, msgq_lrpid) == 0x2a4);
static_assert(offsetof(msgque, msgq_perm) == 0x2b0);
static_assert(offsetof(msgque, msgq_pinging) == 0x2d0);
static_assert(offsetof(msgque, msgq_ring) == 0x2d8);
static_assert(offsetof(msgque, msgq_written) == 0x2e0);
static_assert(offsetof(msgque, msgq_rpid) == 0x2e8);
static_assert(offsetof(msgque, msgq_freed) == 0x310);
static_assert(offsetof(msgque, msgq_wpid) == 0x318);
static_assert(offsetof(msgque, msgq_rserver) == 0x340);
static_assert(offsetof(msgque, msgq_rmsgq) == 0x368);
static_assert(offsetof(msgque, msgq_rbid) == 0x370);
static_assert(offsetof(msgque, msgq_rring) == 0x3b0);
static_assert(offsetof(msgque, msgq_rheap_base) == 0x3b8);
static_assert(offsetof(msgque, msgq_rheap_size) == 0x3c0);

#define MSGQ_QHDR_SIZE 0x3c8u
/* Header and the fixed part of the ring (header plus the never-used slot). */
#define MSGQ_QFIXED_SIZE 1184u
#define MSGQ_MAX_INSTANCE_SLOTS 16u

/* The ring of a record: record start plus 975, rounded down to 8 bytes. */
inline msgq_ring *msgq_ring_of(const msgque *q) {
  return reinterpret_cast<msgq_ring *>((reinterpret_cast<uintptr_t>(q) + 975) & ~uintptr_t(7));
}
inline msgqe *msgq_slot(const msgq_ring *ring, uint64_t i) {
  return reinterpret_cast<msgqe *>(reinterpret_cast<uintptr_t>(ring) + MSGQ_RING_HDR_SIZE + MSGQ_SLOT_SIZE * i);
}
/* Offset of an address inside a record from the record start. */
inline uint64_t msgq_qoff(const msgque *q, const void *p) {
  return uint64_t(reinterpret_cast<const char *>(p) - reinterpret_cast<const char *>(q));
}

/* ---------------------------------------------------------------------- */
/* Queue states; names in msgq_state_string, in this order.                 */

enum : uint32_t {
  msgqstINVALID = 0,
  msgqstPRIVATE = 1,
  msgqstSHARED = 2,
  msgqstPRIVATE_RSV = 3,
  msgqstSHARED_RSV = 4,
  msgqstCLOSED = 5,
  msgqstCLOSE_PENDING = 6,
  msgqstDELETE_PENDING = 7,
  msgqstRECOVERY_PENDING = 8,
  msgqstERROR = 9,
  msgqstCOUNT = 10
};
extern const char *const msgq_state_string[msgqstCOUNT];
/* Name of a state, "?" for a value outside the table. */
MSGQ_HIDDEN const char *msgq_state_name(uint32_t state);

/* ---------------------------------------------------------------------- */
/* Shared queue table (process memory): 1024 entries after one reserved word. */

#define MSGQ_QTAB_ENTRIES 1024u
struct msgq_qtab_entry {
  msgq_key key; /* copy of the queue's key */
  msgque *que;  /* record address in this process, NULL free */
};
static_assert(sizeof(msgq_qtab_entry) == 32);
struct msgq_qtab {
  uint64_t reserved;
  msgq_qtab_entry entry[MSGQ_QTAB_ENTRIES];
};

/* ---------------------------------------------------------------------- */
/* Open record (process memory; one per open of a queue by the process).   */

enum : uint32_t {
  msgqopCREATE_SENT = 2, /* shared create asked of the daemon */
  msgqopCREATED = 3,     /* shared create answered */
  msgqopALLOCATED = 4,
  msgqopOPEN = 5,
  msgqopCLOSING = 6,
  msgqopDELETE_SENT = 7,
  msgqopDELETE_DONE = 8,
  msgqopENUM_SENT = 10, /* enumeration asked of the daemon */
  msgqopFAILED = 11,
  msgqopLOST = 12
};

struct msgq_op {
  msgq_list link; /* in the process's oplist */
  uint32_t daemon_pid;
  uint64_t incarnation;
  uint8_t daemon_addr[MSGQ_ADDR_BYTES];
  uint32_t pid;
  uint32_t uid;
  uint32_t gid;
  uint32_t mode; /* 2 read, 3 read and write */
  uint16_t hindex;
  uint16_t hgen;
  uint16_t rindex;
  uint16_t rgen;
  msgq_name name;
  msgque *que_addr;
  uint64_t oldinst;
  uint64_t deadline;
  uint32_t state;
  uint32_t open_cgen;
  uint32_t local;
  uint32_t server_side;
  uint64_t open_ref; /* atomic */
  uint32_t open_shared;
  uint32_t op_listed;
  uint32_t status;
  uint32_t readidx;
  uint32_t freed;
  uint64_t refs; /* atomic */
  /* Low 32 bits of the start time of process pid (0: unknown); the daemon's
   * dead-process scan tests pid and start time together. */
  uint32_t pid_start;
  /* Server side: the opener's port as the transport reported it. */
  uint8_t peer_addr[MSGQ_ADDR_BYTES];
};

/* ---------------------------------------------------------------------- */
/* Page heap header (in the record at msgq_heap_off) and chunk descriptor.  */

struct msgq_heap_hdr {
  uint64_t base;     /* offset of the first data page from the owning record */
  uint64_t size;     /* bytes managed */
  uint64_t nentries; /* ring slots */
  uint64_t pagesize;
  uint64_t flists;     /* address of the free-list heads in the laying-out process */
  uint64_t flists_off; /* 120 */
  uint64_t nflists;
  uint64_t amap; /* address of the address map in the laying-out process */
  uint64_t amap_off;
  uint64_t npages;
  msgq_olink chunkfree; /* spare descriptors; empty when both hold 0x50 */
  uint64_t chunks;      /* address of the descriptors in the laying-out process */
  uint64_t chunks_off;
  uint64_t nchunks;
  /* free-list heads, the address map and the descriptors follow */
};
static_assert(sizeof(msgq_heap_hdr) == 0x78);
static_assert(offsetof(msgq_heap_hdr, flists_off) == 0x28);
static_assert(offsetof(msgq_heap_hdr, amap_off) == 0x40);
static_assert(offsetof(msgq_heap_hdr, chunkfree) == 0x50);
static_assert(offsetof(msgq_heap_hdr, chunks_off) == 0x68);
static_assert(offsetof(msgq_heap_hdr, nchunks) == 0x70);
#define MSGQ_HEAP_FLISTS_OFF 120u

struct msgq_heap_chunk {
  uint64_t next; /* offsets from the heap header */
  uint64_t prev;
  uint64_t start; /* first byte, offset from the owning record */
  uint64_t size;  /* bytes, whole pages */
  uint32_t free;  /* 1 free, 0 allocated or spare */
  uint8_t reserved[12];
};
static_assert(sizeof(msgq_heap_chunk) == 48);
static_assert(offsetof(msgq_heap_chunk, start) == 0x10);
static_assert(offsetof(msgq_heap_chunk, free) == 0x20);

/* ---------------------------------------------------------------------- */
/* Broken invariants stop the process with the text of the condition.      */

[[noreturn]] MSGQ_HIDDEN void msgq_assert_fail(msgq_tctx *tctx, const char *text, const char *func, int line);
#define MSGQ_QASSERT(tctx, cond, text)                                 \
  do {                                                                 \
    if (!(cond)) msgq_assert_fail((tctx), (text), __func__, __LINE__); \
  } while (0)

/* ---------------------------------------------------------------------- */
/* Queue records (msgq_queue.cpp).                                          */

MSGQ_HIDDEN uint64_t msgq_compute_qsize(uint64_t entries, uint64_t datasize, uint32_t server, uint32_t heap);
MSGQ_HIDDEN void msgq_init_q(msgq_tctx *tctx, msgque *q, uint32_t withdata, uint32_t heap);
MSGQ_HIDDEN void msgq_init_ring(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN msgqerr msgq_setup_sems(msgq_tctx *tctx, msgque *q);
/* Who writes into a queue record: this process alone, or peers too, by
   one-sided operations (the instance queues of a private root, which their
   openers write, and a writer's shadow, which the reader releases slots in
   and registers with). */
enum msgq_qrec_use : uint32_t { msgqrecLOCAL = 0, msgqrecPEERS = 1 };
/* A zeroed queue record of size bytes, 64-byte aligned; given back only by
   msgq_free_q. Without the process's allocation callbacks the record's
   pages become resident only when written (most of a record is the journal
   array, one record per thread id, written only by the threads that touch
   the queue): a record peers write into lies in the transport's shareable
   arena, where their one-sided operations are plain copies (a mapping of
   its own when the arena has no room), any other is a mapping of its own. */
MSGQ_HIDDEN msgque *msgq_alloc_q(msgq_tctx *tctx, uint64_t size, const char *tag, msgq_qrec_use use);
MSGQ_HIDDEN void msgq_free_q(msgq_pctx *pctx, msgque *q);
MSGQ_HIDDEN void msgq_reset_q(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN uint32_t msgq_active_entries(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN uint64_t msgq_active_bytes(msgq_tctx *tctx, msgque *q);

/* Queue list and shared table; callers hold the process lock. */
MSGQ_HIDDEN msgqerr msgq_insert_q(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN msgqerr msgq_insert_q_local(msgq_tctx *tctx, msgque *q, msgq_op *op);
MSGQ_HIDDEN msgqerr msgq_remove_q(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN msgqerr msgq_remove_q_local(msgq_tctx *tctx, msgque *q, msgq_op *op);
MSGQ_HIDDEN msgque *msgq_search_q(msgq_tctx *tctx, uint32_t server, msgq_qinst instance, msgq_key key);
MSGQ_HIDDEN void msgq_private_delete_q(msgq_tctx *tctx, msgque *q);
/* A private record's transport registration is made by the thread whose
 * port address the record keeps (msgq_addr), and only that thread's
 * transport context can give it back (a context is used by its own thread
 * only). msgq_free_record frees a record taken out of every list and table:
 * at once when the calling thread registered it (the registration goes
 * first) or nobody holds a registration of it; else it waits on the retired
 * list for its registering thread's next pass, so that no remote writer can
 * reach freed memory. */
inline bool msgq_registered_here(const msgq_tctx *tctx, const msgque *q) {
  return std::memcmp(q->msgq_addr, tctx->port_addr, MSGQ_ADDR_BYTES) == 0;
}
MSGQ_HIDDEN void msgq_free_record(msgq_tctx *tctx, msgque *q);
/* A thread's transport context is gone with the registrations it made:
 * its records are marked unregistered, so that any thread may free them
 * (thread end, after the context was deleted). */
MSGQ_HIDDEN void msgq_forget_registrations(msgq_tctx *tctx);

/* Instance table of a root queue. */
MSGQ_HIDDEN int msgq_find_q_index(msgq_tctx *tctx, msgque *root, msgq_qinst instance);
MSGQ_HIDDEN uint32_t msgq_alloc_q_index(msgq_tctx *tctx, msgque *root);
MSGQ_HIDDEN msgqerr msgq_close_pending_q(msgq_tctx *tctx, msgque *qi);
MSGQ_HIDDEN void msgq_delete_instance_q(msgq_tctx *tctx, msgque *qi);
/* An instance queue taken out of its root is freed once no reader scans the
 * root (at once when none does); the reap frees those whose time has come,
 * and every one of root_going (callers hold the process lock or none). */
MSGQ_HIDDEN void msgq_retire_instance_q(msgq_tctx *tctx, msgque *qi);
MSGQ_HIDDEN void msgq_reap_retired(msgq_tctx *tctx, const msgque *root_going);
MSGQ_HIDDEN void msgq_update_rseqno_on_close_pending(msgq_tctx *tctx, msgque *qi);
/* Segment offset <-> record address (plain addresses without a segment). */
MSGQ_HIDDEN msgque *msgq_inst_q(msgq_tctx *tctx, uint64_t off);
MSGQ_HIDDEN uint64_t msgq_q2off(msgq_tctx *tctx, const msgque *q);

/* Segment records (daemon only). */
MSGQ_HIDDEN msgque *msgq_create_shm_q(msgq_tctx *tctx, uint64_t entries, uint32_t server, uint32_t heap,
                                      uint64_t datasize, uint32_t flags, msgq_key key, msgq_qinst instance);
MSGQ_HIDDEN int msgq_shm_ecb(msgq_tctx *tctx, msgq_seg_block *blk, uint32_t reuse);
MSGQ_HIDDEN int msgq_reuse_instance_q(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN msgqerr msgq_reuse_root_q(msgq_tctx *tctx, msgque *q);

/* Open records and handles. */
MSGQ_HIDDEN msgq_op *msgq_alloc_op(msgq_tctx *tctx, uint32_t shared, const char *tag);
MSGQ_HIDDEN void msgq_getref_op(msgq_tctx *tctx, msgq_op *op);
MSGQ_HIDDEN void msgq_putref_op(msgq_tctx *tctx, msgq_op *op);
MSGQ_HIDDEN void msgq_putref_op_withlock(msgq_tctx *tctx, msgq_op *op);
MSGQ_HIDDEN void msgq_free_op(msgq_tctx *tctx, msgq_op *op);
MSGQ_HIDDEN void msgq_delete_op(msgq_tctx *tctx, msgq_op *op);

/* ---------------------------------------------------------------------- */
/* Message store (msgq_store.cpp).                                          */

MSGQ_HIDDEN msgqe *ring_get_next_slot_noscan(msgq_tctx *tctx, msgque *q, msgq_ring *ring);
MSGQ_HIDDEN msgqe *msgq_alloc_msg(msgq_tctx *tctx, msgq_op *op, uint64_t size, int64_t type);
MSGQ_HIDDEN void msgq_free_msg(msgq_tctx *tctx, msgque *q, msgqe *e);
MSGQ_HIDDEN void msgq_free_inactive_msgs(msgq_tctx *tctx, msgque *q, uint64_t size);

MSGQ_HIDDEN uint64_t msgq_index_of(uint64_t npages);
MSGQ_HIDDEN uint64_t maptoFListIndex(const msgq_heap_hdr *hdr, uint64_t bytes);
MSGQ_HIDDEN uint64_t maptoAddrIndex(const msgq_heap_hdr *hdr, uint64_t offset);
MSGQ_HIDDEN uint64_t msgq_compute_heap_msize(uint64_t size, uint64_t entries);
MSGQ_HIDDEN msgq_heap_hdr *msgq_heap_of(msgque *q);
MSGQ_HIDDEN void msgq_heap_initialize(msgq_tctx *tctx, msgque *q, msgq_heap_hdr *hdr, uint64_t base, uint64_t size,
                                      uint64_t entries);
MSGQ_HIDDEN void msgq_heap_update_freelists(msgq_tctx *tctx, msgque *q, msgq_heap_hdr *hdr, uint64_t start,
                                            uint64_t size);
MSGQ_HIDDEN void msgq_heap_update_alloclists(msgq_heap_hdr *hdr, msgq_heap_chunk *chunk, uint64_t need);
MSGQ_HIDDEN uint64_t msgque_heap_alloc(msgq_tctx *tctx, msgque *q, uint64_t size);
/* NULL when the record's heap header and tables are laid out as
 * msgq_heap_initialize lays them out for its geometry and every link,
 * range and map word in them stays inside them; else what is wrong. */
MSGQ_HIDDEN const char *msgq_heap_fault(msgque *q);
MSGQ_HIDDEN void msgque_heap_free(msgq_tctx *tctx, msgque *q, uint64_t start, uint64_t size, uint32_t flags);

/* Priority list. Callers of insert and remove hold the ring lock. */
MSGQ_HIDDEN uint32_t msgq_add_msgs_to_priolist(msgq_tctx *tctx, msgq_op *op, msgque *q);
MSGQ_HIDDEN void msgq_insert_msg_to_priolist(msgq_tctx *tctx, msgque *q, msgq_olink *head, msgqe *start, msgqe *e);
/* Unlinks a slot (journal priolist 45 and 46 around it) and clears its
 * links; a slot that is not linked is left alone. */
MSGQ_HIDDEN void msgq_remove_msg_from_priolist(msgq_tctx *tctx, msgque *q, msgqe *e);
/* Empties the list and clears every slot's links (for recovery). */
MSGQ_HIDDEN void msgq_priolist_reset(msgque *q);
MSGQ_HIDDEN msgqe *msgq_find_next_msg_noscan(msgq_tctx *tctx, msgq_op *op, msgque *q, uint64_t capacity,
                                             uint64_t *readpos);
MSGQ_HIDDEN msgqe *msgq_find_msgtyp_msg_noscan(msgq_tctx *tctx, msgq_op *op, msgque *q, uint64_t capacity,
                                               uint64_t *readpos, int64_t msgtyp, uint32_t rule);
/* SysV type rules of a read by type (msgq_read's type argument): */
enum : uint32_t {
  msgqtypEQUAL = 0,  /* type > 0: that type */
  msgqtypATMOST = 1, /* type < 0: the lowest type up to -type */
  msgqtypEXCEPT = 2  /* type > 0 with msgq_read_flag_EXCEPT: any other type */
};
MSGQ_HIDDEN int msgq_msgtyp_compare(const msgqe *e, int64_t msgtyp, uint32_t rule);
/* With the ring lock held: slot e is in the priority list and is the entry a
 * read by type finds there first (the lowest type the rule accepts, the
 * earliest of that type). A finder walks the list without the ring lock and
 * may reach a slot that was read and written again meanwhile; the reader
 * takes the slot only when this still holds. */
MSGQ_HIDDEN bool msgq_priolist_first_match(msgque *q, const msgqe *e, int64_t msgtyp, uint32_t rule);

/* The data path (msgq_data.cpp): releases a slot the caller holds. */
MSGQ_HIDDEN msgqerr msgq_free_slot(msgq_tctx *tctx, msgque *q, msgqe *e, msgq_op *op);
/* Registration of a record with the transport and its release
 * (msgq_create.cpp). */
MSGQ_HIDDEN msgqerr msgq_map_q(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN void msgq_unmap_q(msgq_tctx *tctx, msgque *q);
/* The daemon's segment service (daemon only). The last argument of msgq_shm_qalloc is handed
 * to msgq_shm_ecb as its reuse permission. */
MSGQ_HIDDEN msgque *msgq_shm_qalloc(msgq_tctx *tctx, uint64_t size, uint32_t *attaches, uint32_t type,
                                    msgq_qinst instance, msgq_key key, uint32_t server);
MSGQ_HIDDEN void msgq_shm_delete_q(msgq_tctx *tctx, msgque *q);

#endif /* MSGQ_QUEUE_H */
