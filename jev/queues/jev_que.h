/* Queue records, queue handles and receive-buffer descriptors.
 *
 * Every queue of a context is one jev_que record: the common part below,
 * followed directly by the part of its kind (jev_lque for a local queue,
 * the remote-queue part for a remote queue; jev_que_lq / jev_que_rq give its
 * address). A local-queue record then carries three areas whose sizes the
 * transport dictates: the port object, the port metadata and the port id
 * (jev_lque_layout).
 *
 * A receive buffer is described by a jev_qbuf taken from the context's
 * descriptor pool "JEV IMD QBUF POOL".
 */
#ifndef JEV_QUEUES_JEV_QUE_H
#define JEV_QUEUES_JEV_QUE_H

#include <stddef.h>
#include <stdint.h>

#include "context/jev_ctx.h"

/* ------------------------------------------------------------------ */
/* The common queue record                                             */
/* ------------------------------------------------------------------ */

/* The head of a queue handle: the check word (address of the record's
 * magic_jev_que), the owning context, a reserved word. */
typedef struct jev_que_pub {
  uint64_t chk_jev_que_pub;
  jev_ctx *ctx_jev_que_pub;
  uint64_t rsvd_jev_que_pub;
} jev_que_pub;

struct jev_que {
  jev_que_pub pub_jev_que;   /* the handle is the address of this field */
  uint64_t magic_jev_que;    /* JEV_QUE_MAGIC while the queue lives */
  uint32_t type_jev_que;     /* msgqitypLQUE or msgqitypRQUE */
  jev_ctx *ctx_jev_que;      /* owning context */
  char name_jev_que[16];     /* printed by the state dump; left empty */
  jev_list link_jev_que;     /* on lque_jev_ctx or rque_jev_ctx */
  void *lport_jev_que;       /* the queue's transport port */
  void *lmd_jev_que;         /* local queue: the port metadata area */
  uint32_t dbq_jev_que;
  uint32_t pad_jev_que;
  jev_que *live_jev_que;     /* next record in its bucket of live queues */
  /* the part of the queue's kind follows (jev_que_lq, jev_que_rq) */
};
static_assert(offsetof(jev_que, pub_jev_que) == 0, "queue handle head");
static_assert(sizeof(jev_que) % 8 == 0, "kind part alignment");

/* The event record a local queue keeps: jev_evspec (jev.h). */

/* flags_jev_lque */
#define jevlqDRM 0x1u
#define jevlqDELETING 0x2u
#define jevlqLIBBUF 0x4u
#define jevlqSECURE 0x8u

/* The local-queue part. */
struct jev_lque {
  uint64_t maxmsg_jev_lque;      /* receive slots asked for */
  uint64_t overflow_jev_lque;    /* extra receive slots (0 or 2) */
  uint64_t maxmsgsz_jev_lque;    /* largest message, header included */
  jev_list qbufs_jev_lque;       /* buffers posted or held by the client (lnk) */
  jev_list allbufs_jev_lque;     /* every buffer of the queue (glnk) */
  uint32_t queued_jev_lque;      /* buffers the transport holds */
  jev_rdcb_fn rdcb_jev_lque;
  jev_qcb_fn qcb_jev_lque;
  jev_drmcb_fn drmcb_jev_lque;
  uint64_t cookie_jev_lque;
  uint64_t uctx_jev_lque;
  uint8_t flags_jev_lque;        /* jevlq* */
  void *lpid_jev_lque;           /* the port id area */
  char uname_jev_lque[15];       /* printable name, at most 14 characters */
  horvu_mpool *pool_jev_lque;    /* "JEV LQ BUFPOOL", NULL in a DRM queue */
  uint64_t totrcvd_jev_lque;
  uint32_t trans_jev_lque;       /* transport id, transport numbering */
  uint32_t lopt_jev_lque;        /* jevfacilZCOPY: buffers carry keys */
  jev_evspec evspec_jev_lque;
  jev_icookie icookie_jev_lque;  /* {jev_icookie_QUE, the queue} */
  trelk_ncq *rcq_jev_lque;       /* receive notification queue of the port */
};

static_assert(alignof(jev_lque) <= 8, "kind part alignment");

/* The kind part of a queue record and back. */
static inline jev_lque *jev_que_lq(jev_que *q) { return (jev_lque *)(void *)(q + 1); }
static inline const jev_lque *jev_que_lq_c(const jev_que *q) {
  return (const jev_lque *)(const void *)(q + 1);
}
static inline jev_que *jev_lq_que(jev_lque *lq) { return (jev_que *)(void *)lq - 1; }
static inline void *jev_que_rq(jev_que *q) { return (void *)(q + 1); }

/* The queue whose link_jev_que is l. */
static inline jev_que *jev_que_of_link(jev_list *l) { return JEV_CONTAINER(l, jev_que, link_jev_que); }

/* Layout of one local-queue record: common part, jev_lque, then the port
 * object, the port metadata and the port id, each starting at a multiple
 * of 8 and each sized up to a multiple of 8. */
typedef struct jev_lque_layout {
  uint64_t port_off;
  uint64_t md_off;
  uint64_t pid_off;
  uint64_t total;
} jev_lque_layout;
static inline uint64_t jev_round8(uint64_t n) { return (n + 7u) & ~(uint64_t)7u; }
static inline jev_lque_layout jev_lque_layout_of(const jev_ctx *ctx) {
  jev_lque_layout l;
  l.port_off = jev_round8(sizeof(jev_que) + sizeof(jev_lque));
  l.md_off = l.port_off + jev_round8(ctx->lptsz_jev_ctx);
  l.pid_off = l.md_off + jev_round8(ctx->lmdsz_jev_ctx);
  l.total = l.pid_off + jev_round8(ctx->lpidsz_jev_ctx);
  return l;
}

/* Handle acceptance: h names a queue when it is the address of a live
 * queue record (one that jev_que_init_pub made live and jev_que_free has
 * not freed yet), its check word is the address of its own magic_jev_que
 * and its ctx_jev_que is the context word of its head. Only a handle that
 * passes goes to jev_validate_q. The liveness is decided from the handle's
 * value alone: the memory of a deleted queue is never read. */
jev_que *jev_que_from_handle(jev_que *h);

/* Takes a record out of the live queues: from here on its handle names no
 * queue. */
void jev_que_retire(jev_que *q);

/* Retires a queue record and gives it back to its context's free callback.
 * Every record that went through jev_que_init_pub is freed this way. */
void jev_que_free(jev_ctx *ctx, jev_que *q);

/* The low 32 bits of JEV_QUE_MAGIC, as the validation trace prints them. */
#define JEV_QUE_MAGIC_LO 1432778632u

/* ------------------------------------------------------------------ */
/* Receive-buffer descriptors                                          */
/* ------------------------------------------------------------------ */

/* flags_jev_qbuf */
#define JEV_QBUF_NEW 0x1u
#define JEV_QBUF_POSTED 0x2u
#define JEV_QBUF_DATA 0x4u
#define JEV_QBUF_POOLBUF 0x8u
#define JEV_QBUF_KEYED 0x10000000u

/* Vectors a descriptor holds at most */
#define JEV_QBUF_NVEC 4u

/* First word of the operation embedded in a receive buffer */
#define JEV_QBUF_AOP_MAGIC (JEV_AOP_SERVER_MAGIC | JEV_AOP_VERSION2) /* 0xaabbccddccbbaa02 */

typedef uint32_t (*jev_qbuf_post_fn)(jev_qbuf *qbuf);

struct jev_qbuf {
  jev_list lnk_jev_qbuf;          /* qbufs_jev_lque or rbuf_jev_ctx */
  jev_list glnk_jev_qbuf;         /* allbufs_jev_lque or imdq_jev_ctx */
  jev_ctx *ctx_jev_qbuf;          /* owning context */
  jev_qbuf_post_fn post_jev_qbuf; /* jev_qbuf_toq or jev_qbuf_ctx */
  uint64_t bytes_jev_qbuf;        /* bytes of the last receive */
  uint32_t flags_jev_qbuf;        /* JEV_QBUF_* */
  uint32_t idx_jev_qbuf;          /* index in "JEV IMD QBUF POOL" */
  uint32_t inc_jev_qbuf;          /* incarnation */
  uint64_t cookie_jev_qbuf;       /* (idx << 32) | inc, given with every post */
  jev_aop aop_jev_qbuf;           /* handed to the receive callbacks */
  jev_vec uvec_jev_qbuf[JEV_QBUF_NVEC]; /* vectors shown to the client */
  jev_vec lvec_jev_qbuf[JEV_QBUF_NVEC]; /* the posted vectors */
  uint64_t xtra_jev_qbuf;         /* extra word of the last receive notification */
  trelk_vec tvec_jev_qbuf[JEV_QBUF_NVEC]; /* what the transport gets */
};

/* The descriptor whose lnk_jev_qbuf / glnk_jev_qbuf is l. */
static inline jev_qbuf *jev_qbuf_of_lnk(jev_list *l) { return JEV_CONTAINER(l, jev_qbuf, lnk_jev_qbuf); }
static inline jev_qbuf *jev_qbuf_of_glnk(jev_list *l) { return JEV_CONTAINER(l, jev_qbuf, glnk_jev_qbuf); }

/* The transport vector of a jev vector: same address and length, and the
 * transport key that follows the 80-byte header of the vector's jev_key
 * (NULL without a key). */
static inline void jev_vec2tvec(const jev_vec *v, trelk_vec *t) {
  t->addr_trelk_vec = v->addr_jev_vec;
  t->len_trelk_vec = v->len_jev_vec;
  t->key_trelk_vec = v->key_jev_vec != NULL ? (const void *)((const uint8_t *)v->key_jev_vec + JEV_KEY_HDRLEN)
                                            : NULL;
}

/* The cookie of a descriptor or internal operation: index and incarnation. */
static inline uint64_t jev_op_cookie(uint32_t idx, uint32_t inc) { return ((uint64_t)idx << 32) | inc; }

#endif /* JEV_QUEUES_JEV_QUE_H */
