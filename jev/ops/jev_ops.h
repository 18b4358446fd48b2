/* jev operations: what the operations folder offers the other jev folders.
 *
 * The message header that starts every jev message, its writer and the
 * receive path's check, the byte counters, the checks and ownership of the
 * client's operation descriptor, the internal operation that stands for a
 * submitted descriptor, the remote-queue part of a queue record, and the
 * operations on remote queues: open and close, submission, direct
 * operations, progress and waiting, the notification and write-space
 * callbacks of the transport. The folder's own helpers
 * (the builders that turn a descriptor into a transport request) are
 * declared in ops/jev_ops_int.h.
 */
#ifndef JEV_OPS_JEV_OPS_H
#define JEV_OPS_JEV_OPS_H

#include <stddef.h>
#include <stdint.h>

#include "context/jev_context.h"
#include "queues/jev_queues.h"

/* ------------------------------------------------------------------ */
/* Message header (first 48 bytes of vector 0 of every jev message)    */
/* ------------------------------------------------------------------ */

#define JEV_HDR_MAGIC 0xccbddbccu
/* The magic of the other library version (accepted with crosstalk). */
#define JEV_HDR_XMAGIC 0xacbddbcau

typedef struct jev_hdr {
  uint32_t estr_jev_hdr;  /* 0: JEV_BYTE_ORDER_WORD in the sender's order */
  uint32_t magic_jev_hdr; /* 4: JEV_HDR_MAGIC */
  uint8_t op_jev_hdr;     /* 8: sender's operation type (low byte) */
  uint8_t rsvd_jev_hdr[39];
} jev_hdr;
static_assert(sizeof(jev_hdr) == JEV_HDR_SIZE, "jev_hdr size");
static_assert(offsetof(jev_hdr, magic_jev_hdr) == 4, "jev_hdr magic");
static_assert(offsetof(jev_hdr, op_jev_hdr) == 8, "jev_hdr op");

/* 1 when the header's byte-order word is this host's, else 0 (a peer of
 * the other byte order is not served). */
uint32_t jev_convert_hdr(const jev_hdr *hdr);
/* 1 valid, 0 bad magic (with trace lines); the other library's magic is
 * valid while JEV_LIB_CROSSTALK begins with '1' (read on every such
 * header). */
int jev_validate_hdr(jev_ctx *ctx, const jev_hdr *hdr);
/* The receive path's whole check of a header that came from a peer: the
 * byte order, then the magic; 1 usable, 0 refused with trace lines. A
 * peer's header never ends the process. */
int jev_check_rcvd_hdr(jev_ctx *ctx, const jev_hdr *hdr);
/* Writes bytes 0 to 8 of the header into message vector 0 of a descriptor
 * that has message vectors (nothing when icnt_regcnt_jev_aop is 0); a
 * vector 0 shorter than the header ends the process. */
void jev_init_aop_hdr(jev_ctx *ctx, jev_aop *aop);

/* ------------------------------------------------------------------ */
/* Byte counters                                                       */
/* ------------------------------------------------------------------ */

/* Selectors of jev_add_stat / jev_get_stat */
#define SENTjevstat 1u
#define RCVDjevstat 2u
#define TOTRCVDjevstat 3u
#define TOTSNDjevstat 4u

/* Adds delta to the counter selected (target: the context for 1 and 2,
 * the local-queue part for 3, the remote-queue part for 4); counters wrap
 * modulo 2^64, so bytes are taken back with a negative delta. Another
 * selector ends the process. */
void jev_add_stat(void *target, uint32_t selector, int64_t delta);
/* The received-bytes counter. */
uint64_t jev_get_stat(jev_ctx *ctx, uint32_t selector);

/* ------------------------------------------------------------------ */
/* Operation descriptors                                               */
/* ------------------------------------------------------------------ */

/* magic_jev_aop: the version in the low byte, the ownership magic above. */
#define JEV_AOP_VERSION_MASK 0xffull
#define JEV_AOP_OWNER_MASK (~JEV_AOP_VERSION_MASK)

/* Number of operation types (jev_aop_type) and their names by type. */
#define JEV_AOP_NTYPES 9u
extern const char *const jev_aop_type_str[JEV_AOP_NTYPES];

/* Vectors of each kind a descriptor may carry: local vectors, message
 * vectors, gather regions. */
#define JEV_AOP_MAXVEC 4u

/* RDMA types: read, write, with a message part, gather. */
static inline bool jev_aop_is_rdma(uint32_t op) { return op <= jevaopRdmaWriteMsg || op == jevaopRdmaReadGather; }

/* 1 when the version byte is 1 or 2 and the ownership magic is the one
 * expected; anything else is a broken interface and ends the process (the
 * version is checked first). */
int jev_validate_aop(jev_ctx *ctx, const jev_aop *aop, uint64_t magic);
/* At submission: the client must own the descriptor. */
int jev_validate_client_aop(jev_ctx *ctx, const jev_aop *aop);
/* At completion: the library must own it, through this very internal
 * operation (else the descriptor was reused while still in flight). */
int jev_validate_server_aop(jev_ctx *ctx, const jev_aop *aop, const jev_iaop *iaop);
/* Ownership changes; the version byte is always kept. */
static inline void jev_aop_set_owner(jev_aop *aop, uint64_t magic) {
  aop->magic_jev_aop = (magic & JEV_AOP_OWNER_MASK) | (aop->magic_jev_aop & JEV_AOP_VERSION_MASK);
}
/* The library takes the descriptor: server magic, ext_jev_aop the
 * internal operation that carries it. */
static inline void jev_aop_to_library(jev_aop *aop, jev_iaop *iaop) {
  jev_aop_set_owner(aop, JEV_AOP_SERVER_MAGIC);
  aop->ext_jev_aop = iaop;
}
/* The client gets it back (before its completion callback runs). */
static inline void jev_aop_to_client(jev_aop *aop) { jev_aop_set_owner(aop, JEV_AOP_CLIENT_MAGIC); }

/* ------------------------------------------------------------------ */
/* Internal operations (elements of "JEV IAOP POOL")                   */
/* ------------------------------------------------------------------ */

/* stat_jev_iaop */
#define INPROGjeviaopstate 0u /* created; pending, or in flight after a direct hand-over */
#define DISPjeviaopstate 1u   /* handed over (or completed at once) from the pending list */
#define FREEjeviaopstate 4u   /* back in the pool */
/* Given back to its client by the context's teardown while the transport
 * still held it: a completion that arrives later only returns it to the
 * pool (it names neither a descriptor nor a queue any more). */
#define ABANDONjeviaopstate 5u

/* The transport's cookie of an internal operation is
 * jev_op_cookie(idx_jev_iaop, inc_jev_iaop), never 0 (the cookie of a
 * synchronous operation): the pool never hands out index 0 at the
 * incarnation that would make it 0. */
#define JEV_IAOP_INC_BIAS 3u

struct jev_iaop {
  jev_list link_jev_iaop; /* self-linked while on no list */
  uint32_t stat_jev_iaop; /* *jeviaopstate */
  uint32_t pad_jev_iaop;
  jev_que *q_jev_iaop;      /* remote queue, NULL for a direct operation */
  uint64_t bytes_jev_iaop;  /* bytes recorded when the library took ownership */
  jev_aop *aop_jev_iaop;    /* the client's descriptor */
  uint32_t idx_jev_iaop;    /* index in the pool */
  uint32_t inc_jev_iaop;    /* pool incarnation - 3; 0 once returned */
  uint64_t cookie_jev_iaop; /* (idx << 32) | inc */
};
static_assert(sizeof(jev_iaop) == 64, "jev_iaop is a 64-byte pool element");

/* The internal operation on the list link l. */
static inline jev_iaop *jev_iaop_of_link(jev_list *l) { return JEV_CONTAINER(l, jev_iaop, link_jev_iaop); }

/* ------------------------------------------------------------------ */
/* Remote queues                                                       */
/* ------------------------------------------------------------------ */

/* flags_jev_rque */
#define jevrqflgQUEUE 0x1u /* queue operations behind a busy transport */
#define jevrqflgERR 0x2u   /* an operation failed in dispatch or found its target dead */
/* The library's own marks: a close of the queue is running (operations and
 * a second close are refused), and a completion callback of one of its
 * operations is running (the queue is not closed underneath the caller of
 * the callback). */
#define jevrqflgCLOSING 0x100u
#define jevrqflgINCB 0x200u

/* The remote-queue part of a queue record (type msgqitypRQUE); the copy of
 * the target's port id (lpidsz_jev_ctx bytes) follows it in the same
 * block. */
struct jev_rque {
  void *lpid_jev_rque;     /* the copy of the target's port id */
  jev_que *que_jev_rque;   /* back to the queue record */
  jev_list iaop_jev_rque;  /* operations in flight, the most recent first */
  jev_list piaop_jev_rque; /* operations waiting for the transport, the oldest last */
  jev_list plink_jev_rque; /* on psend_jev_ctx while piaop_jev_rque is not empty */
  uint64_t rhint_jev_rque; /* the queue's own hint word for the transport */
  uint32_t flags_jev_rque; /* jevrqflg* */
  uint32_t pad_jev_rque;
  uint64_t totsnd_jev_rque; /* bytes submitted and not failed (TOTSNDjevstat) */
  uint32_t grpid_jev_rque;  /* target's group, JEV_GRPSER_INVALID without one */
  uint32_t grpser_jev_rque; /* target's group serial when its name was made */
  uint32_t rpid_jev_rque;   /* target's process within its group */
  uint32_t pad2_jev_rque;
};
static_assert(alignof(jev_rque) <= 8, "kind part alignment");
static_assert(sizeof(jev_rque) % 8 == 0, "port id copy alignment");

/* The remote-queue part of a queue record and the queue record of a
 * remote-queue part's link on psend_jev_ctx. */
static inline jev_rque *jev_que_rque(jev_que *q) { return (jev_rque *)jev_que_rq(q); }
static inline jev_rque *jev_rque_of_plink(jev_list *l) { return JEV_CONTAINER(l, jev_rque, plink_jev_rque); }

/* Fields of the remote-queue part that other folders read: the target's
 * process id and the address of the copy of its port id. */
uint32_t jev_rque_rpid(jev_que *q);
void *jev_rque_lpid(jev_que *q);

/* ------------------------------------------------------------------ */
/* Operations on remote queues, progress and waiting                   */
/* ------------------------------------------------------------------ */

/* Operations of the context's tables */
jev_que *jev_open(jev_ctx *ctx, const jev_name *name, jev_rqs *rs, uint32_t flags, uint64_t unused);
uint32_t jev_close(jev_que *q, jev_rqs *rs, uint64_t unused, trelkext *ext);
uint32_t jev_op(jev_que *q, jev_aop *aop);
uint32_t jev_sends_pending(jev_ctx *ctx, jev_que *q, uint64_t unused1, uint64_t unused2);
uint32_t jev_wait(jev_ctx *ctx, jev_rqs *rs, uint64_t unused, uint32_t tmo, uint32_t drvtmo, uint8_t *done,
                  uint32_t *yld, uint64_t *elapsed, int32_t drive, trelkext *exts);
uint32_t jev_direct_op(jev_ctx *ctx, jev_aop *aop, const jev_name *name);
uint32_t jev_procfds(jev_ctx *ctx, uint64_t a, uint64_t b, uint64_t c);
uint32_t jev_wait_fds(jev_ctx *ctx, jev_rqs *rs, uint64_t unused, uint32_t tmo, uint32_t drvtmo, uint8_t *done,
                      uint32_t *yld, uint64_t *elapsed, int32_t drive, uint32_t fdp1, uint64_t fdp2, void *fdp3,
                      uint32_t fdp4, uint32_t *numfds);

/* The transport's notification callback (registered by the context with
 * the context as its argument): the count of one progress pass. */
uint32_t jev_ctx_nfy(uint64_t value, jev_ctx *ctx);
/* The write-space callback of the context's send port (two words it does
 * not use, then the port's cookie). */
uint32_t jev_trelk_wscb(uint64_t a, uint64_t b, jev_icookie *cookie);

/* Unfinished client operations that carry the silent flag. */
uint64_t jev_silentsends_pending(jev_ctx *ctx);

/* One progress pass, in its fixed order: the operations queued behind a
 * busy transport, the completions queued inside the library, the
 * immediate-message, receive and send notification queues. While *stop is
 * non-zero the pass and its walks end at their next check. Answers the
 * work done (queues retried, completions delivered, notifications
 * consumed). Every client callback of the pass runs inside it. */
uint32_t jev_process_cqs(jev_ctx *ctx, uint8_t *stop);

/* Hands the operations queued on remote queues to the transport again
 * (write space returned, or a pass); answers the number of queues
 * visited. */
uint32_t jev_dispatch_pending_ops(jev_ctx *ctx);

/* The cancel check: disconnects from the owner of the remote key of an
 * in-flight one-sided operation whose target group or instance is no
 * longer alive (looking at the queues with queued operations and at the
 * direct operations). 0 checked (or disconnected), 1 a disconnect failed.
 * mrqs and the last two words are not used. */
int32_t jev_cancelchk(jev_ctx *ctx, jev_rqs *mrqs, uint64_t unused1, uint64_t unused2);

/* The last of the operations at teardown, after every remote queue of the
 * context was closed once: the queues whose close failed are closed all
 * the same (disconnect failures traced), the direct operations in flight
 * and every completion still queued are delivered when they complete
 * within one more wait of the transport, and whatever the transport still
 * holds is given back to its client with {1, 3}. Every descriptor is the
 * client's afterwards and every queue record is freed. */
void jev_fini_ops(jev_ctx *ctx);

#endif /* JEV_OPS_JEV_OPS_H */
