/* jev local queues: what the queues folder offers the other jev folders.
 *
 * Every queue of a context is one jev_que record: the common part below,
 * followed directly by the part of its kind (jev_lque for a local queue,
 * the remote-queue part for a remote queue; jev_que_lq / jev_que_rq give its
 * address). A local-queue record then carries three areas whose sizes the
 * transport dictates: the port object, the port metadata and the port id.
 *
 * A receive buffer is described by a jev_qbuf taken from the context's
 * descriptor pool "JEV IMD QBUF POOL". Besides the records the folder
 * offers the queue operations of the context's tables, the posting of
 * receive buffers, the receive path, network names and the accept path.
 * The folder's own helpers are declared in queues/jev_queues_int.h.
 */
#ifndef JEV_QUEUES_JEV_QUEUES_H
#define JEV_QUEUES_JEV_QUEUES_H

#include <stddef.h>
#include <stdint.h>

#include "context/jev_context.h"

/* Queue kinds */
#define msgqitypLQUE 0u
#define msgqitypRQUE 1u

#define JEV_QUE_MAGIC 0x1122334455667788ull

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
  jev_que_pub pub_jev_que; /* the handle is the address of this field */
  uint64_t magic_jev_que;  /* JEV_QUE_MAGIC while the queue lives */
  uint32_t type_jev_que;   /* msgqitypLQUE or msgqitypRQUE */
  jev_ctx *ctx_jev_que;    /* owning context */
  char name_jev_que[16];   /* printed by the state dump; left empty */
  jev_list link_jev_que;   /* on lque_jev_ctx or rque_jev_ctx */
  void *lport_jev_que;     /* the queue's transport port */
  void *lmd_jev_que;       /* local queue: the port metadata area */
  uint32_t dbq_jev_que;
  uint32_t pad_jev_que;
  jev_que *live_jev_que; /* next record in its bucket of live queues */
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
  uint64_t maxmsg_jev_lque;   /* receive slots asked for */
  uint64_t overflow_jev_lque; /* extra receive slots (0 or 2) */
  uint64_t maxmsgsz_jev_lque; /* largest message, header included */
  jev_list qbufs_jev_lque;    /* buffers posted or held by the client (lnk) */
  jev_list allbufs_jev_lque;  /* every buffer of the queue (glnk) */
  uint32_t queued_jev_lque;   /* buffers the transport holds */
  jev_rdcb_fn rdcb_jev_lque;
  jev_qcb_fn qcb_jev_lque;
  jev_drmcb_fn drmcb_jev_lque;
  uint64_t cookie_jev_lque;
  uint64_t uctx_jev_lque;
  uint8_t flags_jev_lque;     /* jevlq* */
  void *lpid_jev_lque;        /* the port id area */
  char uname_jev_lque[15];    /* printable name, at most 14 characters */
  horvu_mpool *pool_jev_lque; /* "JEV LQ BUFPOOL", NULL in a DRM queue */
  uint64_t totrcvd_jev_lque;
  uint32_t trans_jev_lque; /* transport id, transport numbering */
  uint32_t lopt_jev_lque;  /* jevfacilZCOPY: buffers carry keys */
  jev_evspec evspec_jev_lque;
  jev_icookie icookie_jev_lque; /* {jev_icookie_QUE, the queue} */
  trelk_ncq *rcq_jev_lque;      /* receive notification queue of the port */
};

static_assert(alignof(jev_lque) <= 8, "kind part alignment");

/* The kind part of a queue record and back. */
static inline jev_lque *jev_que_lq(jev_que *q) { return (jev_lque *)(void *)(q + 1); }
static inline const jev_lque *jev_que_lq_c(const jev_que *q) { return (const jev_lque *)(const void *)(q + 1); }
static inline jev_que *jev_lq_que(jev_lque *lq) { return (jev_que *)(void *)lq - 1; }
static inline void *jev_que_rq(jev_que *q) { return (void *)(q + 1); }

/* The queue whose link_jev_que is l. */
static inline jev_que *jev_que_of_link(jev_list *l) { return JEV_CONTAINER(l, jev_que, link_jev_que); }

/* Writes the handle head of a record and makes its handle live. */
void jev_que_init_pub(jev_ctx *ctx, jev_que *q);
/* 1 when the record carries the queue magic and the kind given, its
 * context being initialised or closing; else 0 with trace lines. */
int jev_validate_q(jev_que *q, uint32_t kind);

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

/* ------------------------------------------------------------------ */
/* Receive-buffer descriptors                                          */
/* ------------------------------------------------------------------ */

/* flags_jev_qbuf */
#define JEV_QBUF_NEW 0x1u
#define JEV_QBUF_POSTED 0x2u
#define JEV_QBUF_DATA 0x4u
#define JEV_QBUF_POOLBUF 0x8u
#define JEV_QBUF_KEYED 0x10000000u
/* The expression the published assertion lines name for "the descriptor
 * is not posted" (the flag test in its source form). */
#define JEV_QBUF_NOT_POSTED_EXPR "!((((qbuf)->flags_jev_qbuf) & ((0x00000002))) == (0x00000002))"

/* Vectors a descriptor holds at most */
#define JEV_QBUF_NVEC 4u

/* First word of the operation embedded in a receive buffer */
#define JEV_QBUF_AOP_MAGIC (JEV_AOP_SERVER_MAGIC | JEV_AOP_VERSION2) /* 0xaabbccddccbbaa02 */

typedef uint32_t (*jev_qbuf_post_fn)(jev_qbuf *qbuf);

struct jev_qbuf {
  jev_list lnk_jev_qbuf;                  /* qbufs_jev_lque or rbuf_jev_ctx */
  jev_list glnk_jev_qbuf;                 /* allbufs_jev_lque or imdq_jev_ctx */
  jev_ctx *ctx_jev_qbuf;                  /* owning context */
  jev_qbuf_post_fn post_jev_qbuf;         /* jev_qbuf_toq or jev_qbuf_ctx */
  uint64_t bytes_jev_qbuf;                /* bytes of the last receive */
  uint32_t flags_jev_qbuf;                /* JEV_QBUF_* */
  uint32_t idx_jev_qbuf;                  /* index in "JEV IMD QBUF POOL" */
  uint32_t inc_jev_qbuf;                  /* incarnation */
  uint64_t cookie_jev_qbuf;               /* (idx << 32) | inc, given with every post */
  jev_aop aop_jev_qbuf;                   /* handed to the receive callbacks */
  jev_vec uvec_jev_qbuf[JEV_QBUF_NVEC];   /* vectors shown to the client */
  jev_vec lvec_jev_qbuf[JEV_QBUF_NVEC];   /* the posted vectors */
  uint64_t xtra_jev_qbuf;                 /* extra word of the last receive notification */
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
  t->key_trelk_vec =
      v->key_jev_vec != nullptr ? (const void *)((const uint8_t *)v->key_jev_vec + JEV_KEY_HDRLEN) : nullptr;
}

/* The cookie of a descriptor or internal operation: index and incarnation. */
static inline uint64_t jev_op_cookie(uint32_t idx, uint32_t inc) { return ((uint64_t)idx << 32) | inc; }

/* ------------------------------------------------------------------ */
/* Client callbacks of queues and contexts                             */
/* ------------------------------------------------------------------ */

/* Internal queue flag (flags_jev_lque): one of the queue's own callbacks
 * (read, DRM, queue callback at creation, accept) is running. A queue is
 * not deleted from inside them: its record is still in use by the caller
 * of the callback. */
#define jevlqINCB 0x10u

/* Marks a client callback as running for its scope: the queue (when one is
 * given) with jevlqINCB and the context with JEV_CTXF_INCB, so that neither
 * is deleted or finished underneath the callback's caller. Nested callbacks
 * (a callback that drives progress) restore what they found. */
struct jev_cb_scope {
  jev_ctx *ctx;
  jev_lque *lq;
  uint32_t ctx_saved;
  uint8_t lq_saved;
  jev_cb_scope(jev_ctx *c, jev_lque *l);
  ~jev_cb_scope();
  jev_cb_scope(const jev_cb_scope &) = delete;
  jev_cb_scope &operator=(const jev_cb_scope &) = delete;
};

/* ------------------------------------------------------------------ */
/* Operations of the context's tables                                  */
/* ------------------------------------------------------------------ */

jev_que *jev_create(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname, uint64_t size, uint64_t nmsgs,
                    jev_rdcb_fn rdcb, uint32_t flags, uint64_t cookie, jev_qcb_fn qcb, uint64_t uctx, trelkext *ext);
jev_que *jev_create_drmq(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname, uint64_t size, uint64_t nmsgs,
                         jev_drmcb_fn drmcb, uint32_t flags, uint64_t cookie, jev_qcb_fn qcb, uint64_t uctx,
                         trelkext *ext);
uint64_t jev_delete(jev_que *q, jev_rqs *rs, uint64_t unused, trelkext *ext);
uint64_t jev_qrcvbuf(jev_ctx *ctx, uint64_t unused1, jev_que *q, jev_vec *vec, uint32_t nvec, uint64_t unused2,
                     uint64_t bufcookie);
void *jev_getname(jev_que *q, void *name);
char *jev_getnamestr(jev_que *q);
uint32_t jev_is_dbq(const jev_name *name);
uint64_t jev_sz(jev_ctx *ctx, uint32_t kind);
uint32_t jev_qry(jev_ctx *ctx, jev_rqs *rqs, void *out, uint32_t attr, trelkext *ext);
uint32_t jev_mod(jev_ctx *ctx, jev_rqs *rqs, jev_modreq *req, trelkext *ext);
uint32_t jev_set_port_attr(jev_ctx *ctx, jev_rqs *rqs, uint64_t attr1, uint64_t attr2, uint64_t attr3, uint32_t flags,
                           trelkext *ext);
uint32_t jev_get_port_attr(jev_ctx *ctx, jev_rqs *rqs, uint64_t attr1, uint64_t attr2, uint64_t attr3, trelkext *ext);

/* ------------------------------------------------------------------ */
/* Posting receive buffers and the receive path                        */
/* ------------------------------------------------------------------ */

/* Posts a descriptor (first time and again) with its post function: a
 * jev status, JEV_SUCC or JEV_INPROGRESS when the transport holds it. */
uint32_t jev_qbuf_int(jev_qbuf *qbuf);
/* The post functions: on the port of the descriptor's queue, on the
 * context's own port (immediate messages). */
uint32_t jev_qbuf_toq(jev_qbuf *qbuf);
uint32_t jev_qbuf_ctx(jev_qbuf *qbuf);

/* The posted descriptor a receive completion's cookie names (a broken
 * invariant when there is none). */
jev_qbuf *jev_qbuf_from_cookie(jev_ctx *ctx, uint64_t cookie);
/* Delivers one receive completion (lq NULL for the context's own port). */
int32_t jev_process_rqbuf(jev_ctx *ctx, jev_lque *lq, jev_qbuf *qbuf, const trelk_notify *n, uint32_t *stop);
/* The progress pass's walk of a receive notification queue, and the drain
 * of queue deletion (lq) and context teardown (NULL). */
uint32_t jev_process_rcq(jev_ctx *ctx, trelk_ncq *ncq, uint8_t *stop);
void jev_drain_rcq_cmpl(jev_ctx *ctx, trelk_ncq *ncq, jev_lque *lq);

/* ------------------------------------------------------------------ */
/* Network names                                                       */
/* ------------------------------------------------------------------ */

#define JEV_NAME_V1_PIDOFF 40u
#define JEV_NAME_V2_PIDOFF 48u

/* The fields of a network name after the bounds-checked read. pid points
 * into the name and holds pidsz bytes, all inside the name. */
typedef struct jev_name_view {
  uint32_t version;
  uint32_t dbq;    /* 1 or 0 */
  uint64_t len;    /* total length the name declares */
  uint32_t pidoff; /* offset of the port id */
  uint32_t nmsgs;
  uint32_t maxsz;
  uint16_t instid;    /* version 2 only, else 0 */
  uint32_t grpid;     /* version 2 only, else JEV_GRPSER_INVALID */
  uint32_t grpser;    /* version 2 only, else JEV_GRPSER_INVALID */
  uint32_t rpid;      /* version 2 only, else 0 */
  uint32_t rpser;     /* version 2 only, else 0 */
  const uint8_t *pid; /* port id inside the name */
} jev_name_view;

/* Largest name any context of a transport with port ids of pidsz bytes
 * writes (the version-2 size, which is never below the version-1 size). */
uint64_t jev_name_maxsz(uint64_t pidsz);

/* Pass as avail when the caller does not know how many bytes of the name
 * are readable: the name's own length is trusted up to jev_name_maxsz. */
#define JEV_NAME_AVAIL_UNKNOWN 0u

/* The one reader of network names. Every use of a name that came from a
 * client or a peer goes through it. Answers 1 and fills *out when the name
 * is usable: non-NULL, this host's byte order, the name magic, version 1 or
 * 2, and a declared length that holds the fixed fields and pidsz bytes of
 * port id at the declared offset without reaching past avail (or past
 * jev_name_maxsz(pidsz) when avail is JEV_NAME_AVAIL_UNKNOWN). Answers 0
 * otherwise, having read at most the first 24 bytes. pidsz 0 checks the
 * fixed fields only. */
int jev_name_read(const void *name, uint64_t avail, uint64_t pidsz, jev_name_view *out);

/* 1 when the name is usable with the context's port ids (a bad name gets
 * the rate-limited diagnostic). */
int jev_check_name(jev_ctx *ctx, const jev_name *name);
int jev_convert_name(const jev_name *name);
/* The magic and version check of a name (nothing else). */
int jev_validate_name(const jev_name *name);
/* The rate-limited diagnostic of a name that cannot be used: a call stack
 * and the name's first bytes, at most once in 100 s. */
void dump_name(jev_ctx *ctx, const jev_name *name);

/* ------------------------------------------------------------------ */
/* Accept path and connection data                                     */
/* ------------------------------------------------------------------ */

/* The accept callback of the context's ports (the transport's form). */
uint32_t jev_con_accept_cb(uint64_t a1, uint64_t a2, uint64_t a3, jev_icookie *cookie, const void *conndata,
                           const uint16_t *conndatalen, uint64_t a7, uint64_t a8, uint64_t a9, trelkext *ext);
uint32_t jev_get_conndata_size(uint32_t trans, void *max);
uint32_t jev_validate_conn_data_len(uint32_t trans, uint64_t length);

#endif /* JEV_QUEUES_JEV_QUEUES_H */
