/* msgq: SysV-style typed message queues (public interface).
 *
 * A process calls msgq_process_begin once; every thread that uses queues
 * calls msgq_thread_begin and passes the returned thread context to every
 * other call.  Results are msgqerr codes unless stated otherwise.
 *
 * Handles: an open handle as the client holds it is index << 16 | generation.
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
  uint64_t msgsize;                        /* 0 */
  uint64_t entries;                        /* 8 */
  uint64_t qbytes;                         /* 16: record bytes x queues reported */
  uint64_t active[MSGQ_MAX_INSTANCES + 1]; /* 24 */
  uint64_t active_bytes[MSGQ_MAX_INSTANCES + 1]; /* 160 */
  uint8_t server_addr[MSGQ_ADDR_BYTES];    /* 296 */
  msgq_key key;                            /* 328, local field 0 */
  uint64_t entries2;                       /* 352 */
  uint64_t msgsize2;                       /* 360 */
  uint8_t reserved1[56];                   /* 368 */
  uint32_t sysv_key;                       /* 424 */
  uint32_t uid;                            /* 428 */
  uint32_t gid;                            /* 432 */
  uint32_t cuid;                           /* 436 */
  uint32_t cgid;                           /* 440 */
  uint32_t mode;                           /* 444 */
  uint32_t perm_reserved;                  /* 448 */
  uint32_t reserved2;                      /* 452 */
  uint64_t nqueues;                        /* 456 */
  uint32_t lrpid;                          /* 464 */
  uint32_t lspid[MSGQ_MAX_INSTANCES + 1];  /* 468 */
  uint32_t lsip[MSGQ_MAX_INSTANCES + 1];   /* 536 */
  uint32_t reserved3;                      /* 604 */
  uint64_t enum_value;                     /* 608: read by the enumeration */
  uint32_t enum_word;                      /* 616: read by the enumeration */
  uint32_t reserved4;                      /* 620 */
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
  msgq_print_fn trace_cb;  /* trace text (default: standard error) */
  msgq_print_fn alert_cb;  /* alert text (default: standard error) */
  void (*spare_cb)(void);  /* copied, never called */
  msgq_malloc_fn malloc_cb; /* allocation (default: system allocator) */
  msgq_free_fn free_cb;     /* release (default: system allocator) */
  msgq_intr_fn intr_cb;     /* non-zero ends a wait with msgqerrINTR */
} msgq_callbacks;
MSGQ_STATIC_ASSERT(sizeof(msgq_callbacks) == 6 * sizeof(void *), "msgq_callbacks size");

/* Completion of an asynchronous write: the client's record and its status. */
typedef int (*msgq_write_cb_fn)(msgq_msg *msg, msgqerr status);
/* Copy callback of a read: the stored message (header and data) and 0; a
 * non-zero result asks for the next message. */
typedef int (*msgq_copy_cb_fn)(msgq_msg *stored, uint32_t arg);

/* ---- functions ------------------------------------------------------- */

/* ip: dotted IPv4 of this host; cb may be NULL; the fourth argument is
 * ignored; daemon_port 0 runs without a daemon. */
msgq_pctx *msgq_process_begin(const char *ip, const msgq_callbacks *cb, void *cbctx,
                              void *unused, uint32_t flags, uint16_t daemon_port,
                              uint64_t seg_size, uint32_t shm_key, uint32_t shm_mode);
void msgq_process_end(msgq_pctx *pctx, void *unused);
msgq_tctx *msgq_thread_begin(msgq_pctx *pctx, uint32_t flags);
void msgq_thread_end(msgq_tctx *tctx, void *unused);

msgqerr msgq_create(msgq_tctx *tctx, uint64_t msgsize, uint64_t entries, int32_t *key,
                    msgq_name *name, uint32_t flags, uint32_t mode, uint32_t timeout_ms);
msgqerr msgq_open(msgq_tctx *tctx, uint32_t key, const msgq_name *name, uint32_t *handle,
                  uint32_t flags, uint32_t timeout_ms, uint32_t access);
msgqerr msgq_ctl(msgq_tctx *tctx, uint32_t handle, uint32_t command, msgq_stat *stat,
                 uint32_t timeout_ms);
msgqerr msgq_register_memory(msgq_tctx *tctx, uint32_t handle, void *addr, uint64_t len,
                             uint64_t *mhandle, void *unused);
msgqerr msgq_unregister_memory(msgq_tctx *tctx, uint32_t handle, uint64_t mhandle,
                               uint32_t flags);
msgqerr msgq_write(msgq_tctx *tctx, uint32_t handle, msgq_msg *msg, uint32_t flags,
                   msgq_write_cb_fn cb, uint64_t *depth, uint32_t timeout_ms);
msgqerr msgq_read(msgq_tctx *tctx, uint32_t handle, msgq_msg *buf, int64_t type,
                  uint32_t flags, msgq_copy_cb_fn cb, uint32_t timeout_ms);
msgqerr msgq_wait(msgq_tctx *tctx, uint32_t timeout_ms, void *unused);
msgqerr msgq_close(msgq_tctx *tctx, uint32_t handle, uint32_t flags, uint32_t timeout_ms);
msgqerr msgq_delete(msgq_tctx *tctx, uint32_t key, uint32_t timeout_ms, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* MSGQ_H */
