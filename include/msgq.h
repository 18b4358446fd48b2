/* msgq: SysV-style typed message queues (public interface).
 *
 * A process calls msgq_process_begin once; every thread that uses queues
 * calls msgq_thread_begin and passes the returned thread context to every
 * other call (each thread its own).  Results are msgqerr codes unless stated
 * otherwise.
 *
 * A queue is private (kept in the memory of the creating process and served
 * by the creating thread) or shared (msgq_create_flag_SHARED: kept in the SysV
 * segment of the host's daemon, which serves it).  Threads of other processes
 * and hosts reach a queue by its name and write into it by RDMA.
 *
 * Time-outs are in milliseconds; 0 means no deadline (msgq_wait: no wait).
 * Handles: an open handle as the client holds it is index << 16 | generation.
 * The README lists what is not available yet in this version of the library.
 */
#ifndef MSGQ_H
#define MSGQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define MSGQ_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define MSGQ_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---- result codes ---------------------------------------------------- */

typedef uint32_t msgqerr;

enum {
  msgqerrNONE = 0,      /* success */
  msgqerrINPROG = 1,    /* accepted; completion follows (asynchronous write) */
  msgqerrFAIL = 2,      /* failure (lost daemon, queue gone, send failed, ...) */
  msgqerrBUSY = 3,      /* queue still open or holds messages */
  msgqerrINTR = 4,      /* wait interrupted */
  msgqerrINVAL = 5,     /* invalid argument, handle or state */
  msgqerrALREADY = 6,   /* an earlier open of the key lost its daemon */
  msgqerrAGAIN = 7,     /* nothing now; try again (no-wait, time-out of a pass) */
  msgqerr2BIG = 8,      /* message larger than the buffer or the queue */
  msgqerrREMOTEERR = 9, /* failure reported by the remote side */
  msgqerrQERROR = 10,   /* queue in error state */
  msgqerrNOMEM = 11,    /* out of memory, handles or segment space */
  msgqerrNOENT = 12,    /* no such queue, handle or registration */
  msgqerrEXIST = 13,    /* exists already / held by another thread */
  msgqerrACCVIO = 14,   /* access not permitted */
  msgqerrINVMODE = 15,  /* private/shared mode mismatch */
  msgqerrWOULDBLK = 16, /* the operation would block */
  msgqerrTIMEDOUT = 17  /* time-out passed */
};
#define MSGQERR_COUNT 18

/* ---- flags and constants --------------------------------------------- */

/* Process flags (msgq_process_begin). */
#define MSGQ_PROCESS_FLAG_DAEMON 0x10u
#define MSGQ_PROCESS_FLAG_MULTITHREAD 0x40u
/* Thread flags (msgq_thread_begin). */
#define MSGQ_THREAD_FLAG_DAEMON 0x10u

/* Create flags (msgq_create). */
#define msgq_create_flag_EXCL 0x1u
#define msgq_create_flag_SHARED 0x4u
#define msgq_create_flag_REUSE 0x8u
#define msgq_create_flag_MULTI 0x80u
/* Open flags (msgq_open; msgq_create_flag_SHARED also applies). */
#define msgq_open_flag_NOWAIT 0x10u
/* Access asked for at open. */
#define MSGQ_ACC_READ 2u
#define MSGQ_ACC_RDWR 3u
/* Write flags (msgq_write). */
#define msgq_write_flag_SYNC 0x8u
#define msgq_write_flag_NOWAIT 0x10u
/* Read flags (msgq_read). */
#define msgq_read_flag_NOWAIT 0x10u
#define msgq_read_flag_EXCEPT 0x20u
#define msgq_read_flag_NOERROR 0x40u
/* Close and delete flags. */
#define msgq_close_flag_ALL 0x20u
#define msgq_delete_flag_FORCE 0x20u
/* msgq_ctl commands. */
#define MSGQ_CTL_STAT 1u
#define MSGQ_CTL_SET 2u
#define MSGQ_CTL_ENUM 3u

#define MSGQ_MAX_INSTANCES 16
#define MSGQ_ADDR_BYTES 32

/* ---- records --------------------------------------------------------- */

typedef struct msgq_pctx msgq_pctx; /* process context (opaque) */
typedef struct msgq_tctx msgq_tctx; /* thread context (opaque) */

/* Queue key: 24 bytes, passed by value. */
typedef struct msgq_key {
  uint64_t incarnation; /* daemon segment incarnation (shared), 0 private */
  uint32_t local;       /* 1 in the key of a created queue, 0 in a name */
  uint32_t key;         /* the key number */
  uint32_t ip;          /* IPv4 of the creating host, network order */
  uint32_t shm;         /* SysV key of the daemon segment, 0 private */
} msgq_key;
MSGQ_STATIC_ASSERT(sizeof(msgq_key) == 24, "msgq_key size");
MSGQ_STATIC_ASSERT(offsetof(msgq_key, local) == 8, "msgq_key.local");
MSGQ_STATIC_ASSERT(offsetof(msgq_key, key) == 12, "msgq_key.key");
MSGQ_STATIC_ASSERT(offsetof(msgq_key, ip) == 16, "msgq_key.ip");
MSGQ_STATIC_ASSERT(offsetof(msgq_key, shm) == 20, "msgq_key.shm");

/* Queue name: 72 bytes, filled by msgq_create, given to msgq_open. */
typedef struct msgq_name {
  uint8_t owner_msgq_name[MSGQ_ADDR_BYTES]; /* transport address of the server */
  msgq_key key;
  uint64_t entries_msgq_name;
  uint64_t msgsize_msgq_name;
} msgq_name;
MSGQ_STATIC_ASSERT(sizeof(msgq_name) == 72, "msgq_name size");
MSGQ_STATIC_ASSERT(offsetof(msgq_name, key) == 32, "msgq_name.key");
MSGQ_STATIC_ASSERT(offsetof(msgq_name, entries_msgq_name) == 56, "msgq_name.entries");
MSGQ_STATIC_ASSERT(offsetof(msgq_name, msgsize_msgq_name) == 64, "msgq_name.msgsize");

/* A message: 20-byte header then length bytes of data. */
typedef struct msgq_msg {
  int64_t type;     /* message type; a write needs 1 or more */
  uint64_t mhandle; /* 0, or a handle from msgq_register_memory */
  uint32_t length;  /* bytes of data that follow */
  uint8_t data[];   /* the payload */
} msgq_msg;
#define MSGQ_MSG_HDR_BYTES 20u
MSGQ_STATIC_ASSERT(offsetof(msgq_msg, mhandle) == 8, "msgq_msg.mhandle");
MSGQ_STATIC_ASSERT(offsetof(msgq_msg, length) == 16, "msgq_msg.length");
MSGQ_STATIC_ASSERT(offsetof(msgq_msg, data) == 20, "msgq_msg.data");

/* Queue status record of msgq_ctl (command 1 fills it, command 2 reads
 * mode). Arrays hold the root queue first, then its instance queues. */
typedef struct msgq_stat {
  uint64_t msgsize;                              /* 0 */
  uint64_t entries;                              /* 8 */
  uint64_t qbytes;                               /* 16: record bytes x queues reported */
  uint64_t active[MSGQ_MAX_INSTANCES + 1];       /* 24 */
  uint64_t active_bytes[MSGQ_MAX_INSTANCES + 1]; /* 160 */
  uint8_t server_addr[MSGQ_ADDR_BYTES];          /* 296 */
  msgq_key key;                                  /* 328, local field 0 */
  uint64_t entries2;                             /* 352 */
  uint64_t msgsize2;                             /* 360 */
  uint8_t reserved1[56];                         /* 368 */
  uint32_t sysv_key;                             /* 424 */
  uint32_t uid;                                  /* 428 */
  uint32_t gid;                                  /* 432 */
  uint32_t cuid;                                 /* 436 */
  uint32_t cgid;                                 /* 440 */
  uint32_t mode;                                 /* 444 */
  uint32_t perm_reserved;                        /* 448 */
  uint32_t reserved2;                            /* 452 */
  uint64_t nqueues;                              /* 456 */
  uint32_t lrpid;                                /* 464 */
  uint32_t lspid[MSGQ_MAX_INSTANCES + 1];        /* 468 */
  uint32_t lsip[MSGQ_MAX_INSTANCES + 1];         /* 536 */
  uint32_t reserved3;                            /* 604 */
  uint64_t enum_value;                           /* 608: read by the enumeration */
  uint32_t enum_word;                            /* 616: read by the enumeration */
  uint32_t reserved4;                            /* 620 */
} msgq_stat;
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, active) == 24, "msgq_stat.active");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, active_bytes) == 160, "msgq_stat.active_bytes");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, server_addr) == 296, "msgq_stat.server_addr");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, key) == 328, "msgq_stat.key");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, entries2) == 352, "msgq_stat.entries2");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, msgsize2) == 360, "msgq_stat.msgsize2");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, sysv_key) == 424, "msgq_stat.sysv_key");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, uid) == 428, "msgq_stat.uid");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, mode) == 444, "msgq_stat.mode");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, perm_reserved) == 448, "msgq_stat.perm_reserved");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, nqueues) == 456, "msgq_stat.nqueues");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, lrpid) == 464, "msgq_stat.lrpid");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, lspid) == 468, "msgq_stat.lspid");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, lsip) == 536, "msgq_stat.lsip");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, enum_value) == 608, "msgq_stat.enum_value");
MSGQ_STATIC_ASSERT(offsetof(msgq_stat, enum_word) == 616, "msgq_stat.enum_word");
MSGQ_STATIC_ASSERT(sizeof(msgq_stat) == 624, "msgq_stat size");

/* Client callbacks; each gets the callback context first. A missing block
 * or a NULL member selects the default. */
typedef int (*msgq_print_fn)(void *cbctx, const char *fmt, ...);
typedef void *(*msgq_malloc_fn)(void *cbctx, uint64_t size);
typedef void (*msgq_free_fn)(void *cbctx, void *mem);
typedef int (*msgq_intr_fn)(void *cbctx);

typedef struct msgq_callbacks {
  msgq_print_fn trace_cb;   /* trace text (default: standard error) */
  msgq_print_fn alert_cb;   /* alert text (default: standard error) */
  void (*spare_cb)(void);   /* copied, never called */
  msgq_malloc_fn malloc_cb; /* allocation (default: system allocator) */
  msgq_free_fn free_cb;     /* release (default: system allocator) */
  msgq_intr_fn intr_cb;     /* non-zero ends a wait with msgqerrINTR (the daemon: stops it) */
} msgq_callbacks;
MSGQ_STATIC_ASSERT(sizeof(msgq_callbacks) == 6 * sizeof(void *), "msgq_callbacks size");

/* Completion of an asynchronous write: the client's record (the client's to
 * reuse from now on) and the write's status; called on the writing thread
 * inside its msgq calls (msgq_wait among them). The result is not used. */
typedef int (*msgq_write_cb_fn)(msgq_msg *msg, msgqerr status);
/* Copy callback of a read: the stored message (header and data) and 0; a
 * non-zero result asks for the next message. */
typedef int (*msgq_copy_cb_fn)(msgq_msg *stored, uint32_t arg);

/* ---- functions ------------------------------------------------------- */

/* msgq_process_begin(ip, cb, cbctx, unused, flags, daemon_port, seg_size,
 * shm_key, shm_mode): registers the process; call once. ip: dotted IPv4 of
 * this host; cb (may be NULL) and cbctx: client callbacks; flags:
 * MSGQ_PROCESS_FLAG_MULTITHREAD lets more than one client thread begin;
 * MSGQ_PROCESS_FLAG_DAEMON makes this process the host's daemon (see below).
 * daemon_port: the daemon's TCP port at ip, 0 to run without a daemon
 * (private queues only); the process asks the daemon for its transport
 * address, pid and segment key (the daemon's key replaces shm_key); when the
 * daemon does not answer (within 2 s) the process starts without it and asks
 * again at its next thread begin or request that needs the daemon. Other
 * than the daemon, a process gets a helper thread, which once a second finds
 * the process's threads that ended without msgq_thread_end and gives their
 * thread ids back. Returns the process context, or NULL: ip not a dotted
 * IPv4 address ("invalid ip address" on standard output), no memory, the
 * helper thread or the daemon could not start. Trace settings come from
 * ZUF_MSGQ_TRACE_LEVEL, ZUF_MSGQ_TRACE_FACILITIES and ZUF_MSGQ_TRACE_IPC.
 *
 * The daemon (MSGQ_PROCESS_FLAG_DAEMON): listens at ip and daemon_port (TCP,
 * peers of this host only), creates its SysV segment under shm_key with
 * seg_size bytes for queues (plus a 16,680-byte header) and mode shm_mode
 * (0: 0600; a mode that lets others write is refused), or takes over the
 * segment a dead daemon of the same ip, port and size left, and then serves
 * on the calling thread. Between its spells of waiting it asks cb->intr_cb:
 * the first call comes once it serves; a non-zero answer stops it, and the
 * call then returns the process context (end it with msgq_process_end).
 * Without intr_cb it serves until the process ends. When it cannot start it
 * writes the reason to standard error and returns NULL. The program msgqd
 * is such a daemon. */
msgq_pctx *msgq_process_begin(const char *ip, const msgq_callbacks *cb, void *cbctx, void *unused, uint32_t flags,
                              uint16_t daemon_port, uint64_t seg_size, uint32_t shm_key, uint32_t shm_mode);
/* msgq_process_end(pctx, unused): stops the helper thread and frees the
 * process context; every thread context must have been ended before. */
void msgq_process_end(msgq_pctx *pctx, void *unused);
/* msgq_thread_begin(pctx, flags): gives the calling thread its context, with
 * its own transport port and a thread id (1 to 1023; the process's helper
 * thread holds one). Returns NULL: a second client thread without
 * MSGQ_PROCESS_FLAG_MULTITHREAD ("Multi-thread is not enabled"), no memory,
 * the transport context or port could not be made, no id left. */
msgq_tctx *msgq_thread_begin(msgq_pctx *pctx, uint32_t flags);
/* msgq_thread_end(tctx, unused): waits for the thread's writes in flight,
 * releases its memory registrations, closes every handle it still holds open,
 * gives its id back and frees the context. */
void msgq_thread_end(msgq_tctx *tctx, void *unused);

/* msgq_create(tctx, msgsize, entries, key, name, flags, mode, timeout_ms):
 * creates a queue of entries ring slots and msgsize bytes of message store,
 * shared by its messages. *key: in, the key to use (0 to generate one;
 * generated keys count down from 0xffffffff, a caller's key must be below
 * 0x80000000); out, the queue's key. name receives the 72-byte name that any
 * thread on any host gives to msgq_open. flags: msgq_create_flag_*; mode:
 * SysV permission bits (the caller becomes owner and creator); timeout_ms:
 * for the daemon's answer (shared queues). The queue is not opened: open it
 * too. Returns msgqerrNONE; msgqerrINVAL a negative key; msgqerrNOMEM no
 * memory or handle (or a full segment); msgqerrEXIST msgq_create_flag_EXCL
 * and the shared key exists (without it the existing queue's key is
 * answered); msgqerrFAIL shared without a reachable daemon; msgqerrTIMEDOUT
 * no answer in time. */
msgqerr msgq_create(msgq_tctx *tctx, uint64_t msgsize, uint64_t entries, int32_t *key, msgq_name *name, uint32_t flags,
                    uint32_t mode, uint32_t timeout_ms);
/* msgq_open(tctx, key, name, handle, flags, timeout_ms, access): opens a
 * queue by its key (a queue of this process, or with msgq_create_flag_SHARED
 * one of the daemon) or by its name (key 0; a queue of any thread or daemon,
 * on any host: the thread that serves it answers within its own msgq calls,
 * and the open waits at most timeout_ms, or 30 s when it is 0) and stores the
 * handle in *handle. A second open of the same queue in the process shares
 * its open. access: MSGQ_ACC_READ or MSGQ_ACC_RDWR (it needs both the read
 * and the write permission bit), checked against the queue's mode; flags:
 * msgq_create_flag_SHARED, msgq_open_flag_NOWAIT (do not wait for an open of
 * the key still in progress). Returns msgqerrNONE; msgqerrINVAL no key and no
 * name; msgqerrNOENT no such queue; msgqerrACCVIO access refused;
 * msgqerrINVMODE private/shared mismatch; msgqerrQERROR queue in error;
 * msgqerrNOMEM no memory or handle; msgqerrAGAIN open in progress with
 * NOWAIT; msgqerrALREADY an earlier open of the key lost its daemon;
 * msgqerrFAIL no daemon (shared) or the daemon was lost; msgqerrTIMEDOUT no
 * answer in time. */
msgqerr msgq_open(msgq_tctx *tctx, uint32_t key, const msgq_name *name, uint32_t *handle, uint32_t flags,
                  uint32_t timeout_ms, uint32_t access);
/* msgq_ctl(tctx, handle, command, stat, timeout_ms): MSGQ_CTL_STAT fills stat
 * from the open queue (root first, then its instance queues); MSGQ_CTL_SET
 * sets the queue's mode from stat->mode while it has a single open (only its
 * owner or creator may; the caller becomes owner); MSGQ_CTL_ENUM asks the
 * daemon (handle ignored; stat->enum_value and enum_word are read; the only
 * command that uses timeout_ms: msgqerrNONE when the daemon answered,
 * msgqerrFAIL without a live daemon). Returns
 * msgqerrNONE; msgqerrINVAL unknown command, no such open, or SET on a queue
 * with 2 or more opens or served by another process; msgqerrFAIL the open
 * failed or the daemon restarted since it; msgqerrACCVIO SET by neither
 * owner nor creator; msgqerrNOMEM, msgqerrTIMEDOUT (ENUM). */
msgqerr msgq_ctl(msgq_tctx *tctx, uint32_t handle, uint32_t command, msgq_stat *stat, uint32_t timeout_ms);
/* msgq_register_memory(tctx, handle, addr, len, mhandle, unused): registers
 * [addr, addr + len) once, so that writes of messages lying in it to the
 * remote queue behind handle need no copy (give *mhandle in the message's
 * mhandle). The registration is the calling thread's. Returns msgqerrNONE;
 * msgqerrNOENT no such open; msgqerrINVAL a queue of this process;
 * msgqerrNOMEM no memory or handle; the transport's refusal mapped. */
msgqerr msgq_register_memory(msgq_tctx *tctx, uint32_t handle, void *addr, uint64_t len, uint64_t *mhandle,
                             void *unused);
/* msgq_unregister_memory(tctx, unused, mhandle, unused): gives a registration
 * of the calling thread back; its handle is no longer valid. Returns
 * msgqerrNONE; msgqerrNOENT no such registration; msgqerrINVAL another
 * thread's; msgqerrBUSY a write still sends from it. */
msgqerr msgq_unregister_memory(msgq_tctx *tctx, uint32_t handle, uint64_t mhandle, uint32_t flags);
/* msgq_write(tctx, handle, msg, flags, cb, depth, timeout_ms): writes msg
 * (type 1 or more, length bytes of data) to the queue. msgq_write_flag_SYNC:
 * returns when the message is in the queue; without it (remote queues only)
 * the write is asynchronous: msgqerrINPROG, then cb(msg, status) runs and msg
 * may not be touched before. A synchronous write to a queue of another
 * process waits for its transfer at most timeout_ms (30 s when 0): then
 * msgqerrTIMEDOUT, the message stays the library's until the transfer ends. msgq_write_flag_NOWAIT: a full queue fails
 * at once instead of waiting up to timeout_ms. depth (may be NULL) receives the number of messages in the ring after
 * the write. Returns msgqerrNONE or msgqerrINPROG; msgqerrINVAL asynchronous without cb or to a local queue, type below
 * 1, no such open, unknown mhandle; msgqerrACCVIO opened for reading only; msgqerrAGAIN full with NOWAIT;
 * msgqerrTIMEDOUT still full at the deadline; msgqerr2BIG larger than the queue's whole message store; msgqerrQERROR
 * queue in error; msgqerrFAIL the open or queue failed; msgqerrNOMEM no buffer; msgqerrINTR interrupted (intr_cb). */
msgqerr msgq_write(msgq_tctx *tctx, uint32_t handle, msgq_msg *msg, uint32_t flags, msgq_write_cb_fn cb,
                   uint64_t *depth, uint32_t timeout_ms);
/* msgq_read(tctx, handle, buf, type, flags, cb, timeout_ms): takes one
 * message, selected as SysV msgrcv does: type 0 the oldest; type > 0 the
 * oldest of that type (msgq_read_flag_EXCEPT: of the lowest other type);
 * type < 0 the oldest of the lowest type up to -type. buf->length is the data
 * capacity; the message (header and data) is copied into buf, or, with cb,
 * handed to cb in place (a non-zero answer takes the next message too).
 * Waits up to timeout_ms for a message (msgq_read_flag_NOWAIT: not at all).
 * Returns msgqerrNONE; msgqerrAGAIN nothing to take (NOWAIT, or the deadline
 * passed); msgqerr2BIG the message is larger than buf (it stays;
 * msgq_read_flag_NOERROR: cut to buf and taken); msgqerrINVAL no such open;
 * msgqerrACCVIO no read access; msgqerrQERROR queue in error; msgqerrFAIL
 * the open or queue failed, or the daemon restarted since a shared open;
 * msgqerrINTR interrupted (intr_cb). */
msgqerr msgq_read(msgq_tctx *tctx, uint32_t handle, msgq_msg *buf, int64_t type, uint32_t flags, msgq_copy_cb_fn cb,
                  uint32_t timeout_ms);
/* msgq_wait(tctx, timeout_ms, unused): one pass of transport work for the
 * thread: sends queued work, handles incoming requests and completions
 * (asynchronous write callbacks run here) and waits up to timeout_ms for
 * more. Always msgqerrNONE. */
msgqerr msgq_wait(msgq_tctx *tctx, uint32_t timeout_ms, void *unused);
/* msgq_close(tctx, handle, flags, timeout_ms): drops one open of the handle
 * by the calling thread (msgq_close_flag_ALL: all of them) after its writes in
 * flight finished (waiting at most timeout_ms, 30 s when 0); the last open of
 * the process tells the queue's server (the daemon for a shared queue).
 * Returns msgqerrNONE; msgqerrINVAL not open in this thread; msgqerrBUSY a
 * private queue of this process still open elsewhere; msgqerrTIMEDOUT writes
 * still in flight at the deadline; msgqerrFAIL open in a state that cannot
 * close, or the close could not be sent (the handle stays open). */
msgqerr msgq_close(msgq_tctx *tctx, uint32_t handle, uint32_t flags, uint32_t timeout_ms);
/* msgq_delete(tctx, key, timeout_ms, flags): deletes the queue of that key
 * that this process serves (at once; when it is still open and
 * msgq_delete_flag_FORCE is given, at its last close), or else asks the
 * daemon to delete the shared queue of that key (only its owner or creator
 * may). Returns msgqerrNONE; msgqerrBUSY still open, or holding messages,
 * without FORCE; msgqerrACCVIO neither owner nor creator; msgqerrNOENT
 * no such shared queue, or no queue of that key in a process without a
 * daemon; msgqerrTIMEDOUT no answer in time; msgqerrFAIL no daemon or the
 * request could not be sent; msgqerrNOMEM. */
msgqerr msgq_delete(msgq_tctx *tctx, uint32_t key, uint32_t timeout_ms, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* MSGQ_H */
