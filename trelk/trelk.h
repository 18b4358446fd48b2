/*
 * trelk.h - the transport library libtrelk1 as the library calls it.
 *
 * Four imported functions (trelk_sz, trelk_qry, trelk_cini, trelk_dlsym),
 * the thread-local thread index __horvu_thid (trelk/horvu.h), eleven entry
 * points found by name through trelk_dlsym, and the transport context
 * trelk_ctx, whose function slots carry every other operation.
 *
 * Conventions of every call
 *  - Most calls take the caller's error record (trelk_err) first and a
 *    status pair (lrqs) second.  The caller clears the error record's u32 at
 *    0 and byte at 50 before each call; the transport fills it on failure
 *    (errnum, the failing function and a text) and the caller never needs to
 *    read it.  NULL is accepted for both.
 *  - Status (the u32 result and status of lrqs):
 *      TRELK_DONE 1, TRELK_RETRY 2, TRELK_ERROR 3, TRELK_INPROGRESS 4.
 *    "In progress" promises exactly one notification (or one call of the
 *    request's completion function) carrying the operation's cookie.
 *  - Error numbers (err of lrqs) are the transport's own (TRELK_E*); on a
 *    failure the transport also leaves the matching Linux errno in errno
 *    (E2BIG for a message that does not fit, for example).
 *  - Every call checks its arguments: a bad context, port, queue, key,
 *    length, count or vector answers TRELK_ERROR with TRELK_EINVAL (or
 *    TRELK_EBADKEY for keys), never a crash.
 *  - Callers test the context header (TRELK_CTX_MAGIC and version 1) before
 *    they call one of its slots; trelk_ctx_ok() does exactly that.
 *  - Callbacks (notification callback, write-space callback, accept
 *    callback, memory adapters, completion functions, the trace callback,
 *    dispatch handlers, iterator callbacks) run only on a thread that is
 *    inside a call of the owner into this transport context; the transport
 *    has no thread of its own.
 *  - A transport context is used by one thread at a time.  Separate contexts
 *    (one per thread) may be used concurrently, also in one process.
 *
 * Choices that settle what callers leave open (binding for every caller):
 *  - Option lengths (trelk_setopt / trelk_getopt): the fifth argument is a
 *    u64.  A value up to 0xffff is the length itself; a larger value is the
 *    address of the caller's length word (read as u32).  So both
 *    trelk_setopt(c, &r, 2, &v, 16) and trelk_setopt(c, &r, 4, &v,
 *    (uint64_t)(uintptr_t)&len) work.
 *  - Iterator callback results (trelk_iter_ncq): 0 consumed, go on; 1 left
 *    in the queue (in its place and order), go on; 2 and 3 consumed and stop
 *    the walk; any other value is taken as 2.  The iterator answers the
 *    number of notifications consumed.
 *  - Port attributes: the three attribute arguments are u64 values; attr1 is
 *    the attribute id (TRELK_PATTR_*), attr2 and attr3 its operands: a value
 *    or the address of the caller's value (see TRELK_PATTR_*).
 *  - Peer ids: trelk_get_pid_for_bid writes a pointer to a 32-byte port
 *    address (owned by the transport context, valid for its life); that
 *    pointer, or a pointer to any copy of a port address, is what
 *    trelk_disconnect takes as its peer.
 *  - trelk_rdma takes both request forms in one record (trelk_rdma_req):
 *    with TRELK_RQF_NCQ set (every request of the jev builders) the
 *    completion goes as a notification to the port's send notification
 *    queue; with TRELK_RQF_CMPLFN set and no TRELK_RQF_NCQ (the msgq
 *    opcodes TRELK_RDMA_OP_READ 160 and TRELK_RDMA_OP_WRITE 162) the word at
 *    56 is the completion function, called with the notification.
 *  - trelk_wait's three trailing arguments: u32 *pending (unsolicited
 *    messages waiting for trelk_dispatch), u32 *other (notifications and
 *    completions delivered by the pass), and a reserved word (0).
 *
 * How the stand-in behaves (what callers may rely on):
 *  - A port created with a receive queue (class 1 subtype 20 record)
 *    receives into posted buffers only; a sender towards it gets "retry"
 *    (TRELK_EAGAIN) while it has none posted, and its write-space callback
 *    runs in a later pass once one is.  A port without a receive queue
 *    receives unsolicited messages, handed out by trelk_dispatch.
 *  - One-sided operations and atomics move the data inside the posting
 *    call, without the target process calling the transport.  Their
 *    completion notification (like a signalled send's) goes to the port's
 *    send queue at once, in posting order; the owner's next pass
 *    (trelk_wait, trelk_wait_cmpl, trelk_wait_fds, trelk_procfds,
 *    trelk_dispatch) counts it delivered and runs the notification
 *    callback.  A completion function (the msgq form) runs in that next
 *    pass, never inside the posting call.  A disconnect or port deletion
 *    before that pass reports the operation failed (TRELK_EFLUSHED), the
 *    notification in its place.  A port without a send queue gets status
 *    1 for RDMA in the jev form, atomics and signalled sends.
 *  - Keys are checked against the owner's registration table before any
 *    byte moves: a bad, stale or foreign key or a range outside the
 *    registration answers TRELK_ERROR / TRELK_EBADKEY at once.
 *  - A connection refused by the peer's accept callback stays refused
 *    (TRELK_ECONNREFUSED) until trelk_disconnect towards that peer.
 *  - Limits: 4 vectors per side, TRELK_MAX_MSG bytes per message,
 *    TRELK_MAX_CONNDATA bytes of connection data, 16384 registrations and
 *    1024 ports per process.
 *  - One-sided access needs ptrace permission over the peer
 *    (process_vm_readv / process_vm_writev): a process that creates a port
 *    lets its peers in where Yama restricts ptrace; towards a process of
 *    another user (or one that is not dumpable) the operation answers
 *    TRELK_ERROR / TRELK_EPERM and says why in the error record.
 *
 * Atomics (trelk_atomic) are atomic with respect to other transport atomics
 * on the same address only, not with respect to plain CPU accesses or RDMA.
 */
#ifndef TRELK_TRELK_H
#define TRELK_TRELK_H

#include <stddef.h>
#include <stdint.h>

#include "trelk/horvu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct trelk_ctx trelk_ctx;

#ifdef __cplusplus
#define TRELK_SA_(c, m) static_assert(c, m)
#else
#define TRELK_SA_(c, m) _Static_assert(c, m)
#endif

/* ------------------------------------------------------------------ */
/* Status, errors, sizes                                               */
/* ------------------------------------------------------------------ */

#define TRELK_DONE 1u
#define TRELK_RETRY 2u
#define TRELK_ERROR 3u
#define TRELK_INPROGRESS 4u

/* Transport error numbers (err of lrqs, err of a notification). */
#define TRELK_EOK 0u
#define TRELK_EINVAL 1u       /* bad argument, handle, count, length or vector */
#define TRELK_ENOMEM 2u       /* out of memory */
#define TRELK_ENOENT 3u       /* no such port, peer, queue or option */
#define TRELK_EBADKEY 4u      /* bad, stale or foreign key; range outside it */
#define TRELK_EPERM 5u        /* the peer's memory may not be accessed (ptrace) */
#define TRELK_E2BIG 6u        /* message larger than the receive buffer or limit */
#define TRELK_EPEERDOWN 7u    /* peer process gone or port deleted */
#define TRELK_ECONNREFUSED 8u /* connection refused by the peer's accept */
#define TRELK_EINTR 16u       /* a wait was interrupted */
#define TRELK_EAGAIN 17u      /* no room now (retry) */
#define TRELK_EFLUSHED 18u    /* operation flushed by a disconnect */
#define TRELK_EIO 19u         /* system call failed */
#define TRELK_ETIMEDOUT 20u   /* a wait timed out */
#define TRELK_EINJECTED 21u   /* failure injected by the test instrumentation */

#define TRELK_CTX_MAGIC 0xffeeeeddaabbccddull
#define TRELK_CTX_VERSION 1u

/* trelk_sz kinds */
#define TRELK_SZ_CTX 1u    /* transport context */
#define TRELK_SZ_PORT 2u   /* port object */
#define TRELK_SZ_PID 3u    /* port id (address) */
#define TRELK_SZ_KEY 4u    /* registration key (buffer id) */
#define TRELK_SZ_PORTMD 9u /* port metadata */

#define TRELK_PID_SIZE 32u
#define TRELK_KEY_SIZE 64u
#define TRELK_PORTMD_SIZE 64u
#define TRELK_PORT_SIZE 64u
#define TRELK_MAX_VECS 4u           /* vectors per send / RDMA side / gather */
#define TRELK_MAX_MSG (64u * 1024u) /* largest message of one send */
#define TRELK_MAX_CONNDATA 256u     /* largest connection data */
#ifndef TRELK_MAX_LOCAL_IPS
#define TRELK_MAX_LOCAL_IPS 32u
#endif
#define TRELK_NCQ_POLL_MAX 16u

/* The transport version that query code 1 answers (1.2). */
#define TRELK_VERSION_WORD 0x0102u

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */

/* Error record of the caller: 216 bytes. */
typedef struct trelk_err {
  uint32_t errnum_trelk_err; /* 0: transport error number; cleared by the caller */
  uint32_t syserr_trelk_err; /* 4: Linux errno of the failure, or 0 */
  char func_trelk_err[40];   /* 8: the operation that failed */
  uint16_t line_trelk_err;   /* 48 */
  uint8_t set_trelk_err;     /* 50: 1 when filled; cleared by the caller */
  uint8_t pad_trelk_err[5];  /* 51 */
  char text_trelk_err[160];  /* 56: NUL-terminated description */
} trelk_err;
TRELK_SA_(sizeof(trelk_err) == 216, "trelk_err size");
TRELK_SA_(offsetof(trelk_err, set_trelk_err) == 50, "trelk_err byte 50");

/* Clears what the caller clears before every call. */
static inline void trelk_err_clear(trelk_err *e) {
  if (e) {
    e->errnum_trelk_err = 0;
    e->set_trelk_err = 0;
  }
}

/* Status pair {status, err}. */
typedef struct lrqs {
  uint32_t status;
  uint32_t err;
} lrqs;
typedef lrqs trelk_lrqs;
TRELK_SA_(sizeof(lrqs) == 8 && offsetof(lrqs, err) == 4, "lrqs");

/* The 128-byte extension record (identical in include/jev.h and
 * trelk/horvu.h under the same guard). */
#ifndef TRELKEXT_DEFINED
#define TRELKEXT_DEFINED
typedef struct trelkext {
  uint32_t version_trelkext;      /* 0: 1 */
  uint32_t one_trelkext;          /* 4: 1 */
  struct trelkext *next_trelkext; /* 8: next record, NULL ends the chain */
  uint32_t type_trelkext;         /* 16: record class */
  uint32_t pad0_trelkext;         /* 20: 0 */
  uint32_t rev1_trelkext;         /* 24: subtype within the class */
  uint32_t rev2_trelkext;         /* 28: version of the subtype's payload */
  uint64_t pad1_trelkext;         /* 32: 0 */
  void *self_trelkext;            /* 40: address of this record's offset 48 */
  uint64_t pad2_trelkext;         /* 48: 0 */
  void *payload_trelkext;         /* 56: address of the payload */
  uint8_t data_trelkext[64];      /* 64: payload */
} trelkext;
#endif
TRELK_SA_(sizeof(trelkext) == 128, "trelkext size");
TRELK_SA_(offsetof(trelkext, next_trelkext) == 8 && offsetof(trelkext, type_trelkext) == 16 &&
              offsetof(trelkext, rev1_trelkext) == 24 && offsetof(trelkext, rev2_trelkext) == 28 &&
              offsetof(trelkext, self_trelkext) == 40 && offsetof(trelkext, payload_trelkext) == 56 &&
              offsetof(trelkext, data_trelkext) == 64,
          "trelkext offsets");

/* Extension classes and subtypes the transport reads.  A record counts when
 * its version is not 0, its class matches and (class 1) its subtype
 * matches; the payload is read through payload_trelkext. */
#ifndef reservedTRELKEXTTYPE
#define reservedTRELKEXTTYPE 1u
#endif
#ifndef ibpiniTRELKEXTRESERVEDTYPES
#define ibpiniTRELKEXTRESERVEDTYPES 18u
#endif
#ifndef ncqTRELKEXTRESERVEDTYPES
#define ncqTRELKEXTRESERVEDTYPES 20u
#endif
#define TRELKEXT_PORTATTR_TYPE 3u   /* class 3 subtype 0: payload u64 0 = the port (query 7) */
#define TRELKEXT_WAITPORTS_TYPE 16u /* class 16 subtype 23: wait-port array / count */
#define TRELKEXT_PIDREF_TYPE 18u    /* class 18 subtype 0: payload u64 0 = port id pointer (query 19) */
#define TRELKEXT_DELOPT_TYPE 23u    /* class 23: port delete options */
#define TRELKEXT_SUB_CSUM 6u        /* class 1: checksum (send/RDMA) or close mode (disconnect) */
#define TRELKEXT_SUB_TPID 32u       /* class 1: target process (send) / dump name (mod) */

/* A transport vector: 24 bytes.  key points at the 64-byte key (buffer id)
 * of registered memory, or is NULL (sends copy and need none). */
typedef struct trelk_vec {
  uint64_t addr_trelk_vec;
  uint64_t len_trelk_vec;
  const void *key_trelk_vec;
} trelk_vec;
TRELK_SA_(sizeof(trelk_vec) == 24, "trelk_vec");

/* The remote side of a one-sided operation; a gather region has the same
 * layout.  key points at the 64-byte key the owner's trelk_reg wrote. */
typedef struct trelk_rspec {
  uint64_t raddr_trelk_rspec;
  uint64_t len_trelk_rspec;
  const void *key_trelk_rspec;
} trelk_rspec;
TRELK_SA_(sizeof(trelk_rspec) == 24, "trelk_rspec");

/* The 32-byte port address (port id).  Names one port for its life; the
 * incarnation keeps a recycled pid from reaching a newer process.  The u16
 * at byte 12 is never 0 in a valid address. */
typedef struct trelk_pid {
  uint32_t magic_trelk_pid; /* 0: TRELK_PID_MAGIC */
  uint32_t host_trelk_pid;  /* 4: host id */
  uint32_t pid_trelk_pid;   /* 8: process id of the owner */
  uint16_t port_trelk_pid;  /* 12: port number, never 0 */
  uint16_t trans_trelk_pid; /* 14: transport id of the port */
  uint64_t inc_trelk_pid;   /* 16: incarnation of the owning process */
  uint32_t ctx_trelk_pid;   /* 24: serial of the owning transport context */
  uint32_t seg_trelk_pid;   /* 28: the owner's registration segment (descriptor number) */
} trelk_pid;
#define TRELK_PID_MAGIC 0x4b4c5254u
TRELK_SA_(sizeof(trelk_pid) == TRELK_PID_SIZE && offsetof(trelk_pid, port_trelk_pid) == 12, "trelk_pid");

/* The 64-byte registration key / buffer id written by trelk_reg.  A peer
 * may use it alone (with any port of its own).  base at byte 48. */
typedef struct trelk_key {
  uint32_t magic_trelk_key;  /* 0: TRELK_KEY_MAGIC */
  uint32_t access_trelk_key; /* 4: registration flags */
  uint32_t pid_trelk_key;    /* 8: owner's process id */
  uint32_t id_trelk_key;     /* 12: registration id in the owner's table */
  uint64_t gen_trelk_key;    /* 16: generation of that slot */
  uint64_t len_trelk_key;    /* 24: registered length */
  uint64_t inc_trelk_key;    /* 32: owner's process incarnation */
  uint16_t port_trelk_key;   /* 40: owner's port number (0: none) */
  uint16_t seg_trelk_key;    /* 42: the owner's registration segment (descriptor number) */
  uint32_t host_trelk_key;   /* 44: host id */
  uint64_t base_trelk_key;   /* 48: registered base address */
  uint64_t ctx_trelk_key;    /* 56: serial of the owner's transport context */
} trelk_key;
#define TRELK_KEY_MAGIC 0x5945524bu
TRELK_SA_(sizeof(trelk_key) == TRELK_KEY_SIZE && offsetof(trelk_key, base_trelk_key) == 48, "trelk_key");

/* Notification: 80 bytes. */
typedef struct trelk_notify {
  uint32_t type_trelk_notify;     /* 0: trelknotify* */
  uint32_t status_trelk_notify;   /* 4: 1 done, 2 retry, 3 failed */
  uint32_t err_trelk_notify;      /* 8: transport error number */
  uint32_t op_trelk_notify;       /* 12: request flags or opcode of the operation */
  uint32_t tag_trelk_notify;      /* 16: tag of an RDMA request (msgq form) */
  uint32_t rsvd_trelk_notify;     /* 20 */
  void *icookie_trelk_notify;     /* 24: the port's cookie (given at trelk_pcreate) */
  uint64_t opcookie_trelk_notify; /* 32: cookie of the operation or post */
  uint64_t bytes_trelk_notify;    /* 40: bytes received / moved */
  void *port_trelk_notify;        /* 48: the port */
  uint64_t seq_trelk_notify;      /* 56: per-port sequence number */
  uint64_t extra_trelk_notify;    /* 64: extra word: the sender's port number for receives */
  uint64_t result_trelk_notify;   /* 72: atomics: the old value */
} trelk_notify;
TRELK_SA_(sizeof(trelk_notify) == 80, "trelk_notify size");
TRELK_SA_(offsetof(trelk_notify, status_trelk_notify) == 4 && offsetof(trelk_notify, err_trelk_notify) == 8 &&
              offsetof(trelk_notify, icookie_trelk_notify) == 24 &&
              offsetof(trelk_notify, opcookie_trelk_notify) == 32 && offsetof(trelk_notify, bytes_trelk_notify) == 40 &&
              offsetof(trelk_notify, extra_trelk_notify) == 64,
          "trelk_notify offsets");

/* Notification types */
#define trelknotifyRDMA 0u   /* one-sided operation finished / receive into registered memory */
#define trelknotifySEND 1u   /* send finished */
#define trelknotifyBRCV 2u   /* receive into a posted buffer */
#define trelknotifyATOMIC 3u /* atomic finished */
#define trelknotifyDISC 4u   /* (reserved) */
#define trelknotifyZRCV 5u   /* zero-copy receive */

/* Notification queue: opaque except for the pending count at offset 4. */
typedef struct trelk_ncq {
  uint32_t magic_trelk_ncq; /* 0 */
  uint32_t count_trelk_ncq; /* 4: notifications pending */
  /* private part follows */
} trelk_ncq;
TRELK_SA_(offsetof(trelk_ncq, count_trelk_ncq) == 4, "trelk_ncq count");

/* Port object in caller memory (TRELK_SZ_PORT bytes); opaque. */
typedef struct trelk_port {
  uint64_t magic_trelk_port;
  void *impl_trelk_port;
  uint8_t rsvd_trelk_port[TRELK_PORT_SIZE - 16];
} trelk_port;
TRELK_SA_(sizeof(trelk_port) == TRELK_PORT_SIZE, "trelk_port");

/* RDMA request (trelk_rdma). */
typedef void (*trelk_cmpl_fn)(trelk_ctx *ctx, const trelk_notify *n);
typedef struct trelk_rdma_req {
  const trelk_vec *lvec_trelk_rdma_req;    /* 0: local vectors */
  uint64_t lcnt_trelk_rdma_req;            /* 8: their count, 1 to 4 */
  const trelk_rspec *rspec_trelk_rdma_req; /* 16: remote side; gather: the regions */
  const trelk_vec *mvec_trelk_rdma_req;    /* 24: message vectors ("...Msg"); gather: regions */
  uint64_t mcnt_trelk_rdma_req;            /* 32: message vectors / gather regions (0 to 4) */
  uint64_t cookie_trelk_rdma_req;          /* 40: operation cookie */
  uint32_t flags_trelk_rdma_req;           /* 48: TRELK_RQF_* or an msgq opcode */
  uint32_t tag_trelk_rdma_req;             /* 52: tag (msgq form), echoed in the notification */
  union {
    uint64_t one_trelk_rdma_req;         /* 56: jev form: 1 */
    trelk_cmpl_fn cmplfn_trelk_rdma_req; /* 56: msgq form: completion function */
  };
  uint16_t two_trelk_rdma_req;    /* 64: jev form: 2 */
  uint16_t pad_trelk_rdma_req[3]; /* 66 */
  void *hint_trelk_rdma_req;      /* 72: hint slot (16 bytes) or NULL */
} trelk_rdma_req;
TRELK_SA_(sizeof(trelk_rdma_req) == 80, "trelk_rdma_req size");
TRELK_SA_(offsetof(trelk_rdma_req, rspec_trelk_rdma_req) == 16 && offsetof(trelk_rdma_req, mvec_trelk_rdma_req) == 24 &&
              offsetof(trelk_rdma_req, mcnt_trelk_rdma_req) == 32 &&
              offsetof(trelk_rdma_req, cookie_trelk_rdma_req) == 40 &&
              offsetof(trelk_rdma_req, flags_trelk_rdma_req) == 48 &&
              offsetof(trelk_rdma_req, tag_trelk_rdma_req) == 52 &&
              offsetof(trelk_rdma_req, two_trelk_rdma_req) == 64 && offsetof(trelk_rdma_req, hint_trelk_rdma_req) == 72,
          "trelk_rdma_req offsets");

/* Atomic request (trelk_atomic). */
typedef struct trelk_atomic_req {
  uint64_t opnd1_trelk_atomic_req;           /* 0: compare value (CAS) / addend (FADD) */
  uint64_t mask1_trelk_atomic_req;           /* 8: all ones */
  uint64_t opnd2_trelk_atomic_req;           /* 16: swap value (CAS) */
  uint64_t mask2_trelk_atomic_req;           /* 24: all ones */
  uint64_t result_trelk_atomic_req;          /* 32: local address of the 8-byte old value, or 0 */
  const trelk_rspec *rspec_trelk_atomic_req; /* 40: {remote address, 8, key} */
  uint32_t flags_trelk_atomic_req;           /* 48: TRELK_RQF_*; TRELK_RQF_CAS for CAS */
  uint32_t pad_trelk_atomic_req;             /* 52 */
  uint64_t one_trelk_atomic_req;             /* 56: 1 */
  uint64_t cookie_trelk_atomic_req;          /* 64: operation cookie */
  uint16_t two_trelk_atomic_req;             /* 72: 2 */
  uint16_t pad2_trelk_atomic_req[3];         /* 74 */
  void *hint_trelk_atomic_req;               /* 80: hint slot or NULL */
} trelk_atomic_req;
TRELK_SA_(sizeof(trelk_atomic_req) == 88, "trelk_atomic_req size");
TRELK_SA_(offsetof(trelk_atomic_req, result_trelk_atomic_req) == 32 &&
              offsetof(trelk_atomic_req, rspec_trelk_atomic_req) == 40 &&
              offsetof(trelk_atomic_req, flags_trelk_atomic_req) == 48 &&
              offsetof(trelk_atomic_req, cookie_trelk_atomic_req) == 64 &&
              offsetof(trelk_atomic_req, two_trelk_atomic_req) == 72 &&
              offsetof(trelk_atomic_req, hint_trelk_atomic_req) == 80,
          "trelk_atomic_req offsets");

/* Request flags (sends, RDMA, atomics). */
#define TRELK_RQF_WRITE 0x2u      /* RDMA: write (else read) */
#define TRELK_RQF_CAS 0x4u        /* atomic: compare-and-swap (else fetch-and-add) */
#define TRELK_RQF_X8 0x8u         /* passed through */
#define TRELK_RQF_ONESIDED 0x20u  /* part of the msgq opcodes */
#define TRELK_RQF_NOCB 0x40u      /* send: no completion wanted */
#define TRELK_RQF_CMPLFN 0x80u    /* RDMA: word 56 is a completion function */
#define TRELK_RQF_X100 0x100u     /* passed through */
#define TRELK_RQF_X200 0x200u     /* passed through */
#define TRELK_RQF_X8000 0x8000u   /* passed through */
#define TRELK_RQF_GATHER 0x10000u /* RDMA: read of up to 4 remote regions */
#define TRELK_RQF_NCQ 0x20000u    /* RDMA/atomic: notify on the send notification queue */
#define TRELK_RDMA_OP_READ 160u   /* msgq form: 0x80 | 0x20 */
#define TRELK_RDMA_OP_WRITE 162u  /* msgq form: 0x80 | 0x20 | 0x2 */

/* Modify request (trelk_mod), 304 bytes. */
typedef struct trelk_modreq {
  uint32_t one_trelk_modreq;      /* 0: 1 */
  uint32_t code_trelk_modreq;     /* 4: 2 conndata, 8 dump, 13, 14, 15 */
  uint32_t one2_trelk_modreq;     /* 8: 1 */
  uint32_t pad_trelk_modreq;      /* 12 */
  uint64_t op1_trelk_modreq;      /* 16 */
  uint64_t op2_trelk_modreq;      /* 24 */
  uint32_t op3_trelk_modreq;      /* 32 */
  uint32_t pad2_trelk_modreq;     /* 36 */
  uint64_t op4_trelk_modreq;      /* 40 */
  uint8_t rsvd_trelk_modreq[256]; /* 48 */
} trelk_modreq;
TRELK_SA_(sizeof(trelk_modreq) == 304 && offsetof(trelk_modreq, op4_trelk_modreq) == 40, "trelk_modreq");

#define TRELK_MOD_CONNDATA 2u
#define TRELK_MOD_DUMP 8u
#define TRELK_MOD_PASS13 13u
#define TRELK_MOD_PASS14 14u
#define TRELK_MOD_RQUE 15u

/* The state-dump view of the modify request (code 8). */
typedef void (*trelk_dumpline_fn)(const char *line);
typedef struct trelk_dumpreq {
  uint32_t one_trelk_dumpreq;             /* 0: 1 */
  uint32_t code_trelk_dumpreq;            /* 4: 8 */
  uint32_t one2_trelk_dumpreq;            /* 8: 1 */
  uint32_t pad_trelk_dumpreq;             /* 12 */
  uint32_t level_trelk_dumpreq;           /* 16: 1 or 2 */
  uint32_t pad2_trelk_dumpreq;            /* 20 */
  uint32_t indent_trelk_dumpreq;          /* 24: indentation in spaces */
  uint32_t pad3_trelk_dumpreq;            /* 28 */
  uint64_t pad4_trelk_dumpreq;            /* 32 */
  void *area_trelk_dumpreq;               /* 40: 32-byte scratch area */
  trelk_dumpline_fn linecb_trelk_dumpreq; /* 48: receives each line; NULL: stderr */
  uint8_t rsvd_trelk_dumpreq[248];        /* 56 */
} trelk_dumpreq;
TRELK_SA_(sizeof(trelk_dumpreq) == 304 && offsetof(trelk_dumpreq, level_trelk_dumpreq) == 16 &&
              offsetof(trelk_dumpreq, indent_trelk_dumpreq) == 24 &&
              offsetof(trelk_dumpreq, area_trelk_dumpreq) == 40 && offsetof(trelk_dumpreq, linecb_trelk_dumpreq) == 48,
          "trelk_dumpreq");

/* Memory-attribute record of the memory adapters. */
typedef struct trelk_memattr {
  uint64_t flags_trelk_memattr;  /* 0 */
  uint64_t value_trelk_memattr;  /* 8 */
  uint32_t type_trelk_memattr;   /* 16: bits 8-15: 1 private, 2 shared */
  uint32_t pad_trelk_memattr;    /* 20 */
  uint8_t key_trelk_memattr[64]; /* 24: registration key */
} trelk_memattr;
TRELK_SA_(sizeof(trelk_memattr) == 88 && offsetof(trelk_memattr, key_trelk_memattr) == 24, "trelk_memattr");

/* Security record handed to the accept callback: the payload word 0 of a
 * class 1 subtype 11 record of its extension chain points here.  Kind 1:
 * data points at the connecting process's credentials (trelk_peercred,
 * taken from the socket, not from what the peer claims) and word is their
 * size. */
typedef struct trelk_peercred {
  uint32_t pid_trelk_peercred;
  uint32_t uid_trelk_peercred;
  uint32_t gid_trelk_peercred;
} trelk_peercred;
typedef struct trelk_secdata {
  uint16_t word_trelk_secdata;    /* 0: size of the data */
  uint16_t pad_trelk_secdata;     /* 2 */
  uint32_t kind_trelk_secdata;    /* 4: 1 */
  const void *data_trelk_secdata; /* 8 */
} trelk_secdata;
TRELK_SA_(sizeof(trelk_secdata) == 16 && offsetof(trelk_secdata, kind_trelk_secdata) == 4 &&
              offsetof(trelk_secdata, data_trelk_secdata) == 8,
          "trelk_secdata");
#define TRELKEXT_SUB_SECDATA 11u

/* ------------------------------------------------------------------ */
/* Callback types                                                      */
/* ------------------------------------------------------------------ */

/* Trace / alert callback: printf-like, with its cookie first. */
typedef int (*trelk_log_fn)(void *cookie, const char *fmt, ...);
/* Notification callback (option 2): value = the number of notifications
 * queued by the pass, arg as registered. */
typedef uint32_t (*trelk_nfy_fn)(uint64_t value, void *arg);
/* Write-space callback of a port: (port, wscb argument given at pcreate,
 * the port's cookie). */
typedef uint32_t (*trelk_wscb_fn)(uint64_t port, uint64_t arg, void *cookie);
/* Accept callback: (transport context, port, peer port id, port cookie,
 * connection data, its length, 0, 0, 0, extension chain with the
 * security record (class 1 subtype 11, trelk_secdata)) ->
 * TRELK_ACCEPT or TRELK_REFUSE; any other answer refuses. */
typedef uint32_t (*trelk_accept_cb)(uint64_t ctx, uint64_t port, uint64_t peer, void *cookie, const void *conndata,
                                    const uint16_t *conndatalen, uint64_t a7, uint64_t a8, uint64_t a9, trelkext *ext);
#define TRELK_ACCEPT 1u
#define TRELK_REFUSE 2u
/* Iterator callback (trelk_iter_ncq): (the queue, the notification, arg). */
typedef uint32_t (*trelk_iter_fn)(void *iterarg, trelk_notify *n, void *arg);
/* Dispatch handler (trelk_dispatch): (transport context, message handle,
 * the receiving port's cookie) -> 1 handled, 0 not.  Inside it, trelk_recv
 * with the handle copies the message out; a message the handler did not
 * receive is dropped. */
typedef uint32_t (*trelk_dispatch_fn)(trelk_ctx *ctx, void *msg, void *cookie);
/* Memory adapters (trelk_memcbs). */
typedef void *(*trelk_malloc_cb)(void *x, void *ctx, uint32_t ttype, uint64_t size, void *y, void **out);
typedef int (*trelk_free_cb)(void *x, void *ctx, uint32_t ttype, void *p);
typedef uint32_t (*trelk_attrib_cb)(void *x, void *ctx, uint64_t a, uint64_t b, trelk_memattr *t);

/* ------------------------------------------------------------------ */
/* Initialisation record (trelk_cini)                                  */
/* ------------------------------------------------------------------ */

typedef struct trelk_log_rec {
  trelk_log_fn trace_trelk_log_rec; /* 0: trace callback */
  trelk_log_fn alert_trelk_log_rec; /* 8: alert callback (NULL: the trace callback) */
  uint8_t rsvd_trelk_log_rec[272];  /* 16 */
} trelk_log_rec;
TRELK_SA_(sizeof(trelk_log_rec) == 288, "trelk_log_rec");

typedef struct trelk_peeridopts {
  const void *cd_trelk_peeridopts;         /* 0: connection data sent with every connect */
  uint64_t len_trelk_peeridopts;           /* 8: its length */
  trelk_accept_cb accept_trelk_peeridopts; /* 16: accept callback or NULL (accept all) */
  uint64_t rsvd_trelk_peeridopts[2];       /* 24 */
} trelk_peeridopts;
TRELK_SA_(sizeof(trelk_peeridopts) == 40 && offsetof(trelk_peeridopts, accept_trelk_peeridopts) == 16,
          "trelk_peeridopts");

typedef struct trelk_memcbs {
  uint64_t zero_trelk_memcbs;          /* 0 */
  void *ctx_trelk_memcbs;              /* 8 */
  trelk_malloc_cb malloc_trelk_memcbs; /* 16 */
  trelk_free_cb free_trelk_memcbs;     /* 24 */
  trelk_attrib_cb attrib_trelk_memcbs; /* 32 */
} trelk_memcbs;
TRELK_SA_(sizeof(trelk_memcbs) == 40, "trelk_memcbs");

typedef struct trelk_trace_rec {
  void *ctx_trelk_trace_rec;            /* 0 */
  void *logcb_trelk_trace_rec;          /* 8 */
  uint8_t trcctl_trelk_trace_rec[2360]; /* 16 */
} trelk_trace_rec;
TRELK_SA_(sizeof(trelk_trace_rec) == 2376, "trelk_trace_rec");

typedef struct trelk_name_rec {
  uint16_t ver_trelk_name_rec;           /* 0: 0x100 */
  uint16_t pad_trelk_name_rec[3];        /* 2 */
  const char *name_trelk_name_rec;       /* 8: component name */
  uint32_t pad2_trelk_name_rec;          /* 16 */
  uint32_t len_trelk_name_rec;           /* 20 */
  trelk_trace_rec *trace_trelk_name_rec; /* 24 */
  uint8_t rsvd_trelk_name_rec[128];      /* 32 */
} trelk_name_rec;
TRELK_SA_(sizeof(trelk_name_rec) == 160 && offsetof(trelk_name_rec, len_trelk_name_rec) == 20 &&
              offsetof(trelk_name_rec, trace_trelk_name_rec) == 24,
          "trelk_name_rec");

typedef struct trelk_trccfg {
  uint32_t flags_trelk_trccfg; /* 0 */
  uint32_t level_trelk_trccfg; /* 4 */
  void *block_trelk_trccfg;    /* 8 */
} trelk_trccfg;
TRELK_SA_(sizeof(trelk_trccfg) == 16, "trelk_trccfg");

/* The 208-byte argument record of trelk_cini.  jev fills the fields of its
 * own; msgq sets the trace callbacks (log record words 0 and 8), the cookie
 * at 32, the trace flags at 40, the level at 72 and its seven sizing values
 * at 96.  Unused fields are 0. */
typedef struct trelk_cini_args {
  uint16_t ver_trelk_cini_args;             /* 0: 1 */
  uint16_t rev_trelk_cini_args;             /* 2: 2 */
  uint32_t pad0_trelk_cini_args;            /* 4 */
  uint64_t flags_trelk_cini_args;           /* 8: initialisation flags */
  uint64_t rsvd16_trelk_cini_args;          /* 16 */
  trelk_log_rec *log_trelk_cini_args;       /* 24: trace callbacks or NULL */
  uint64_t logarg_trelk_cini_args;          /* 32: cookie of the trace callbacks */
  uint32_t trcflags_trelk_cini_args;        /* 40: trace flags (0: no trace) */
  uint32_t pad44_trelk_cini_args;           /* 44 */
  uint64_t rsvd48_trelk_cini_args;          /* 48 */
  uint32_t maximdmno_trelk_cini_args;       /* 56 */
  uint32_t maxmno_trelk_cini_args;          /* 60 */
  uint32_t maxsz_trelk_cini_args;           /* 64: largest message (0: TRELK_MAX_MSG) */
  uint32_t pad68_trelk_cini_args;           /* 68 */
  uint32_t trclevel_trelk_cini_args;        /* 72: trace level */
  uint32_t pad76_trelk_cini_args;           /* 76 */
  uint64_t rsvd80_trelk_cini_args;          /* 80 */
  trelk_peeridopts *peerid_trelk_cini_args; /* 88: connection data and accept callback */
  uint32_t sizing_trelk_cini_args[7];       /* 96: msgq sizing values */
  uint32_t pad124_trelk_cini_args;          /* 124 */
  uint64_t rsvd128_trelk_cini_args;         /* 128 */
  trelk_memcbs *memcbs_trelk_cini_args;     /* 136 */
  uint64_t rsvd144_trelk_cini_args[3];      /* 144 */
  uint32_t size_trelk_cini_args;            /* 168: 208 */
  uint32_t pad172_trelk_cini_args;          /* 172 */
  uint64_t rsvd176_trelk_cini_args[3];      /* 176 */
  trelk_name_rec *name_trelk_cini_args;     /* 200 */
} trelk_cini_args;
TRELK_SA_(sizeof(trelk_cini_args) == 208, "trelk_cini_args size");
TRELK_SA_(offsetof(trelk_cini_args, flags_trelk_cini_args) == 8 &&
              offsetof(trelk_cini_args, log_trelk_cini_args) == 24 &&
              offsetof(trelk_cini_args, logarg_trelk_cini_args) == 32 &&
              offsetof(trelk_cini_args, trcflags_trelk_cini_args) == 40 &&
              offsetof(trelk_cini_args, maximdmno_trelk_cini_args) == 56 &&
              offsetof(trelk_cini_args, maxmno_trelk_cini_args) == 60 &&
              offsetof(trelk_cini_args, maxsz_trelk_cini_args) == 64 &&
              offsetof(trelk_cini_args, trclevel_trelk_cini_args) == 72 &&
              offsetof(trelk_cini_args, peerid_trelk_cini_args) == 88 &&
              offsetof(trelk_cini_args, sizing_trelk_cini_args) == 96 &&
              offsetof(trelk_cini_args, memcbs_trelk_cini_args) == 136 &&
              offsetof(trelk_cini_args, size_trelk_cini_args) == 168 &&
              offsetof(trelk_cini_args, name_trelk_cini_args) == 200,
          "trelk_cini_args offsets");

/* ------------------------------------------------------------------ */
/* Query codes (trelk_qry) and their answers                           */
/* ------------------------------------------------------------------ */
/* Codes 1, 4, 7 and 19 write a u32 (callers that read a u64 zero it
 * first); code 6 writes a u64; codes 16, 17, 18 and 23 write 24 bytes. */
#define TRELK_QRY_VERSION 1u   /* u32: TRELK_VERSION_WORD */
#define TRELK_QRY_TRANS 4u     /* u32: transport id in use (3) */
#define TRELK_QRY_CONNDATA 6u  /* u64: largest connection data */
#define TRELK_QRY_PORTTRANS 7u /* u32: transport id of the port in the class-3 record */
#define TRELK_QRY_TRANSCTX 16u /* 24 bytes */
#define TRELK_QRY_TRANSKEY 17u /* 24 bytes */
#define TRELK_QRY_PORTCAPS 18u /* 24 bytes: u64 at 8 capability bits, u32 at 16 value */
#define TRELK_QRY_NAMEIP 19u   /* u32: IPv4 address (host order) of the port id in the class-18 record */
#define TRELK_QRY_TRCCFG 22u   /* trelk_trccfg in/out */
#define TRELK_QRY_IBDEVCTX 23u /* 24 bytes */

/* Transport ids (transport numbering) the stand-in accepts: 1, 2, 3, 4, 6, 8. */
#define TRELK_TRANS_DEFAULT 3u

/* ------------------------------------------------------------------ */
/* Options (trelk_setopt / trelk_getopt)                               */
/* ------------------------------------------------------------------ */
#define TRELK_OPT_NFYCB 2u     /* set: value {trelk_nfy_fn, void *arg}, length 16 */
#define TRELK_OPT_NFYCB_DEL 3u /* remove: value = the arg registered (8 bytes), length 8 */
#define TRELK_OPT_METAFDS 4u   /* u64 value, length 8: 1 or 2 */
#define TRELK_OPT_KEYATTR 5u   /* 32-byte record {port, key, u64, u64}, length 32 */

/* ------------------------------------------------------------------ */
/* Port attributes (trelk_set_port_attr / trelk_get_port_attr)          */
/* attr1 = id; attr2 = value (set) or address of a u64 receiving it     */
/* (get); attr3 = 0.                                                    */
/* ------------------------------------------------------------------ */
#define TRELK_PATTR_COOKIE 1u  /* the port's cookie */
#define TRELK_PATTR_USER 2u    /* a u64 the port keeps for its owner */
#define TRELK_PATTR_PENDING 3u /* get only: frames held by the port */
#define TRELK_PATTR_POSTED 4u  /* get only: receive buffers posted */

/* ------------------------------------------------------------------ */
/* The transport context                                               */
/* ------------------------------------------------------------------ */

struct trelk_ctx {
  uint64_t magic_trelk_ctx;   /* 0: TRELK_CTX_MAGIC */
  uint16_t version_trelk_ctx; /* 8: 1 */
  uint16_t pad_trelk_ctx[3];  /* 10 */

  /* Delete the context (ports, queues, registrations); the caller frees
   * the memory afterwards. */
  uint32_t (*trelk_cdel)(trelk_err *err, trelk_ctx *ctx, uint64_t rsvd);
  /* Create a port in caller memory (TRELK_SZ_PORT bytes) and write its
   * address into pid (TRELK_SZ_PID bytes).  ext: class 1 subtype 20 (ncq
   * record: payload u64 0 send queue, u64 8 receive queue), class 1
   * subtype 18 (protection domains: payload u64 0 the address of the
   * 32-byte part of a shared domain, u64 8 the address of the u64 handle
   * of a private one, each 0 when not shared; an all-zero part and a zero
   * handle are filled with a new domain once the port exists, a part or
   * handle the transport did not make answers TRELK_EINVAL).  A port
   * without a receive queue receives unsolicited messages through
   * trelk_dispatch. */
  uint32_t (*trelk_pcreate)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, void *pid, uint32_t ip,
                            trelk_wscb_fn wscb, void *wscb_arg, void *cookie, uint32_t trans, uint32_t facil,
                            uint32_t maxsz, uint32_t maxwrtspc, uint32_t maxmno, uint32_t maximdmno, uint32_t rsvd,
                            trelkext *ext);
  /* Delete a port: its address fails from now on; its in-flight
   * operations are flushed with failure notifications. */
  uint32_t (*trelk_pdel)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, trelkext *ext);
  /* Non-zero when the port needs a user-mode wait port (the stand-in: 0). */
  uint32_t (*trelk_port_umode)(trelk_ctx *ctx, void *port);
  /* Post one receive buffer (cnt vectors, 1 to 4) with its cookie.  Buffers
   * fill in posting order; each completion lands on the port's receive
   * queue as a trelknotifyBRCV notification. */
  uint32_t (*trelk_post_recv)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, const trelk_vec *vec, uint32_t cnt,
                              uint32_t flags, uint32_t one, uint64_t cookie, uint64_t rsvd1, uint64_t rsvd2);
  /* Register [addr, addr + len) and write the 64-byte key into key. */
  uint32_t (*trelk_reg)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, void *addr, uint64_t len, void *key,
                        uint32_t flags, uint64_t rsvd);
  /* Release a registration; every copy of its key fails from now on. */
  uint32_t (*trelk_dereg)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, void *key, uint32_t flags,
                          uint64_t rsvd);
  /* Modify request (trelk_modreq / trelk_dumpreq). */
  uint32_t (*trelk_mod)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *req, trelkext *ext);
  /* Send up to 4 vectors (at most TRELK_MAX_MSG bytes) to the port at
   * peer.  signaled non-zero and a cookie other than 0: status 4 and one
   * trelknotifySEND notification with the cookie on the port's send queue;
   * else status 1 (cookie 0 names no operation: a synchronous send is
   * never answered "in progress").  hint: the address of the caller's u64
   * hint word (the first word of a 16-byte slot) or NULL; the stand-in
   * leaves it alone.
   * No room at the receiver: status 2 (retry) and the port's write-space
   * callback runs when room returns. */
  uint32_t (*trelk_send)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, const void *peer, const trelk_vec *vec,
                         uint32_t cnt, uint64_t cookie, uint32_t signaled, uint32_t flags, uint64_t rsvd1,
                         uint64_t rsvd2, void *hint, trelkext *ext);
  /* One-sided read, write, read/write with message, gather (trelk_rdma_req). */
  uint32_t (*trelk_rdma)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, const trelk_rdma_req *req,
                         trelkext *ext);
  /* Compare-and-swap or fetch-and-add on 8 remote bytes. */
  uint32_t (*trelk_atomic)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, const trelk_atomic_req *req,
                           trelkext *ext);
  /* Inside a dispatch handler: copy the message msg into vec (cnt vectors),
   * the sender's 32-byte address into from (may be NULL) and the length
   * into *len.  1 done, 3 failed (E2BIG: does not fit; the message is
   * dropped). */
  uint32_t (*trelk_recv)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *msg, void *from, const trelk_vec *vec,
                         uint32_t cnt, uint32_t *len);
  /* Call fn once per pending unsolicited message of port (NULL: every port
   * of the context), at most max messages (0: all); answers the number of
   * messages handed to fn. */
  uint32_t (*trelk_dispatch)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, trelk_dispatch_fn fn, uint32_t max);
  /* One progress pass; when it found nothing, wait up to tmo_ms
   * milliseconds for work, then another pass.  1: work was done; 2 with
   * TRELK_ETIMEDOUT: nothing arrived; 2 with TRELK_EINTR: a signal.
   * pending (may be NULL): unsolicited messages waiting for dispatch. */
  uint32_t (*trelk_wait)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, uint32_t tmo_ms, uint32_t *pending, uint32_t *other,
                         uint64_t rsvd);
  /* Wait for completions: like trelk_wait, delivering at most maxcmpl
   * notifications; *spent (may be NULL) receives the milliseconds spent,
   * *yld (may be NULL) 1 when the call slept. */
  uint32_t (*trelk_wait_cmpl)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, uint64_t rsvd1, uint64_t rsvd2,
                              uint32_t maxcmpl, uint64_t rsvd3, uint64_t rsvd4, uint32_t tmo_ms, uint64_t rsvd5,
                              uint64_t rsvd6, uint32_t *yld, uint64_t *spent, uint64_t rsvd7, trelkext *ext);
  /* One pass; when it does not answer 1, hand out the descriptors to poll
   * for readability: up to fdcap descriptors into fds (int array), their
   * number into *numfds (at least 1).  tmo_ms > 0: wait that long first,
   * like trelk_wait. */
  uint32_t (*trelk_wait_fds)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, uint32_t rsvd0, uint32_t tmo_ms, uint64_t flags,
                             void *fds, uint32_t fdcap, uint32_t *numfds, uint64_t rsvd1, uint64_t rsvd2);
  /* Process the descriptors found ready (a: int array, b: count, c: 0):
   * one progress pass.  Answers the notifications delivered. */
  uint32_t (*trelk_procfds)(trelk_ctx *ctx, uint64_t a, uint64_t b, uint64_t c);
  /* A short pause between tries (n: passes without waiting); 1. */
  uint32_t (*trelk_pause)(trelk_ctx *ctx, uint32_t n);
  /* Non-zero while sends of port (NULL: any port) are held. */
  uint32_t (*trelk_sends_pending)(trelk_ctx *ctx, void *port);
  /* Drop the connection of port to peer (a port address); its in-flight
   * operations are flushed with failure notifications.  1 also for a peer
   * never connected. */
  uint32_t (*trelk_disconnect)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, void *port, const void *peer, trelkext *ext);

  void *impl_trelk_ctx;      /* the stand-in's state */
  uint64_t serial_trelk_ctx; /* serial of this context in its process */
  uint64_t rsvd_trelk_ctx[4];
};
TRELK_SA_(offsetof(trelk_ctx, version_trelk_ctx) == 8, "trelk_ctx version");

/* The context header test every caller makes before a slot call. */
static inline int trelk_ctx_ok(const trelk_ctx *c) {
  return c && c->magic_trelk_ctx == TRELK_CTX_MAGIC && c->version_trelk_ctx == TRELK_CTX_VERSION;
}

/* ------------------------------------------------------------------ */
/* Imported functions                                                  */
/* ------------------------------------------------------------------ */

uint64_t trelk_sz(trelk_err *err, const trelk_ctx *ctx, uint32_t kind, uint64_t rsvd);
uint32_t trelk_qry(trelk_err *err, trelk_ctx *ctx, uint32_t trans, uint32_t code, void *answer, trelkext *attr);
/* Initialise a context in mem (TRELK_SZ_CTX bytes): 1 when it lives there. */
uint32_t trelk_cini(trelk_err *err, void *mem, const trelk_cini_args *args, trelkext *ext);
/* Resolve an entry point: 1 and *out set when found. */
uint32_t trelk_dlsym(trelk_err *err, trelk_ctx *ctx, const char *name, void **out, uint64_t rsvd);

typedef uint64_t (*trelk_sz_fn)(trelk_err *err, const trelk_ctx *ctx, uint32_t kind, uint64_t rsvd);
typedef uint32_t (*trelk_qry_fn)(trelk_err *err, trelk_ctx *ctx, uint32_t trans, uint32_t code, void *answer,
                                 trelkext *attr);
typedef uint32_t (*trelk_cini_fn)(trelk_err *err, void *mem, const trelk_cini_args *args, trelkext *ext);
typedef uint32_t (*trelk_dlsym_fn)(trelk_err *err, trelk_ctx *ctx, const char *name, void **out, uint64_t rsvd);

/* ------------------------------------------------------------------ */
/* Entry points found by name (trelk_dlsym)                            */
/* "trelk_get_horvu_ctxt" and "trelk_get_horvu_mem_ctxt": trelk/horvu.h */
/* ------------------------------------------------------------------ */

uint32_t trelk_get_port_attr(trelk_err *err, lrqs *rqs, void *port, uint64_t attr1, uint64_t attr2, uint64_t attr3,
                             uint64_t rsvd);
uint32_t trelk_set_port_attr(trelk_err *err, lrqs *rqs, void *port, uint64_t attr1, uint64_t attr2, uint64_t attr3,
                             uint32_t flags, uint64_t rsvd);
/* The owner of a key: *pid := pointer to its port address (see above). */
uint32_t trelk_get_pid_for_bid(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, const void *key, const void **pid);
trelk_ncq *trelk_alloc_ncq(trelk_ctx *ctx, lrqs *rqs, const char *name, uint64_t rsvd1, uint64_t rsvd2);
uint32_t trelk_dealloc_ncq(trelk_ctx *ctx, lrqs *rqs, trelk_ncq *q, uint64_t rsvd);
/* Copy (and consume) up to max (at most 16) notifications; answers how many. */
uint32_t trelk_poll_ncq(trelk_ctx *ctx, trelk_ncq *q, trelk_notify *out, uint32_t max);
/* Hand each notification to fn(q, n, arg) (results above); answers the
 * number consumed. */
uint32_t trelk_iter_ncq(trelk_ctx *ctx, trelk_ncq *q, trelk_iter_fn fn, void *arg);
uint32_t trelk_setopt(trelk_ctx *ctx, lrqs *rqs, uint32_t opt, const void *value, uint64_t len);
uint32_t trelk_getopt(trelk_ctx *ctx, lrqs *rqs, uint32_t opt, void *value, uint64_t len);

typedef uint32_t (*trelk_get_port_attr_fn)(trelk_err *err, lrqs *rqs, void *port, uint64_t attr1, uint64_t attr2,
                                           uint64_t attr3, uint64_t rsvd);
typedef uint32_t (*trelk_set_port_attr_fn)(trelk_err *err, lrqs *rqs, void *port, uint64_t attr1, uint64_t attr2,
                                           uint64_t attr3, uint32_t flags, uint64_t rsvd);
typedef uint32_t (*trelk_get_pid_for_bid_fn)(trelk_err *err, lrqs *rqs, trelk_ctx *ctx, const void *key,
                                             const void **pid);
typedef trelk_ncq *(*trelk_alloc_ncq_fn)(trelk_ctx *ctx, lrqs *rqs, const char *name, uint64_t rsvd1, uint64_t rsvd2);
typedef uint32_t (*trelk_dealloc_ncq_fn)(trelk_ctx *ctx, lrqs *rqs, trelk_ncq *q, uint64_t rsvd);
typedef uint32_t (*trelk_poll_ncq_fn)(trelk_ctx *ctx, trelk_ncq *q, trelk_notify *out, uint32_t max);
typedef uint32_t (*trelk_iter_ncq_fn)(trelk_ctx *ctx, trelk_ncq *q, trelk_iter_fn fn, void *arg);
typedef uint32_t (*trelk_setopt_fn)(trelk_ctx *ctx, lrqs *rqs, uint32_t opt, const void *value, uint64_t len);
typedef uint32_t (*trelk_getopt_fn)(trelk_ctx *ctx, lrqs *rqs, uint32_t opt, void *value, uint64_t len);

#undef TRELK_SA_

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TRELK_TRELK_H */
