/* jev context: what the context folder offers the other jev folders.
 *
 * jev_ctx begins with the public head that clients see (jev_pub), followed
 * by the two operations tables and the context's private state. Besides the
 * record, the context offers: lists, the trace sink and assertions, memory
 * of the context, the status and id mappings, the operation gate, the
 * extension records of ports, the context's pools (receive-buffer
 * descriptors, internal operations), memory registration and options.
 * The context's own helpers are declared in context/jev_context_int.h.
 */
#ifndef JEV_CONTEXT_JEV_CONTEXT_H
#define JEV_CONTEXT_JEV_CONTEXT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "jev.h"
#include "trelk/horvu.h"
#include "trelk/trelk.h"

/* ------------------------------------------------------------------ */
/* Lists                                                               */
/* ------------------------------------------------------------------ */

/* A list link and a list head: next then previous. An unlinked link and an
 * empty head point to themselves. */
typedef struct jev_list {
  struct jev_list *wrplknxt;
  struct jev_list *wrplkprv;
} jev_list;

static inline void jev_list_init(jev_list *l) { l->wrplknxt = l->wrplkprv = l; }
static inline int jev_list_empty(const jev_list *h) { return h->wrplknxt == h; }
/* Self-linked: on no list. */
static inline int jev_list_unlinked(const jev_list *l) { return l->wrplknxt == l; }
static inline void jev_list_insert_tail(jev_list *h, jev_list *l) {
  l->wrplknxt = h;
  l->wrplkprv = h->wrplkprv;
  h->wrplkprv->wrplknxt = l;
  h->wrplkprv = l;
}
static inline void jev_list_insert_head(jev_list *h, jev_list *l) {
  l->wrplkprv = h;
  l->wrplknxt = h->wrplknxt;
  h->wrplknxt->wrplkprv = l;
  h->wrplknxt = l;
}
/* Takes the link off its list and leaves it self-linked. */
static inline void jev_list_remove(jev_list *l) {
  l->wrplkprv->wrplknxt = l->wrplknxt;
  l->wrplknxt->wrplkprv = l->wrplkprv;
  l->wrplknxt = l->wrplkprv = l;
}
/* The record that holds the link. */
#define JEV_CONTAINER(ptr, type, member) ((type *)(void *)((char *)(ptr)-offsetof(type, member)))

/* ------------------------------------------------------------------ */
/* Small records                                                       */
/* ------------------------------------------------------------------ */

/* The cookie that ties a transport port to its owner. */
#define jev_icookie_QUE 1u
#define jev_icookie_MCTX 2u
typedef struct jev_icookie {
  uint32_t type_jev_icookie;
  void *ptr_jev_icookie;
} jev_icookie;

/* Port kinds of jev_prep_trelkext */
#define jevptflgSEND 1u
#define jevptflgLQUE 2u

/* Records of the other folders, used here by pointer. */
typedef struct jev_qbuf jev_qbuf;
typedef struct jev_lque jev_lque;
typedef struct jev_rque jev_rque;
typedef struct jev_iaop jev_iaop;
typedef struct jev_keytracker jev_keytracker;

/* The context's shared registration block: a pointer to its own embedded
 * descriptor, then that descriptor. */
typedef struct jev_shared_regctx {
  jev_shared_regdesc *body_jev_shared_regctx;
  jev_shared_regdesc desc_jev_shared_regctx;
} jev_shared_regctx;

/* The second-stage initialisation hook */
typedef uint32_t (*jev_init_hook_fn)(jev_ctx *ctx, jev_rqs *rs, jev_initargs *args);

/* Resolved transport entry points, in resolution order. */
enum jev_lsym {
  JEV_LSYM_GET_HORVU_CTXT = 0,
  JEV_LSYM_GET_HORVU_MEM_CTXT,
  JEV_LSYM_GET_PORT_ATTR,
  JEV_LSYM_SET_PORT_ATTR,
  JEV_LSYM_GET_PID_FOR_BID,
  JEV_LSYM_ALLOC_NCQ,
  JEV_LSYM_DEALLOC_NCQ,
  JEV_LSYM_POLL_NCQ,
  JEV_LSYM_ITER_NCQ,
  JEV_LSYM_SETOPT,
  JEV_LSYM_GETOPT,
  JEV_NLSYMS
};

/* The context's own copy of the four imported transport entry points, in
 * the order of jevextvec. */
typedef struct jev_lextvec {
  trelk_sz_fn trelk_sz;
  trelk_qry_fn trelk_qry;
  trelk_cini_fn trelk_cini;
  trelk_dlsym_fn trelk_dlsym;
} jev_lextvec;

/* The process-wide entry-point table: the four imported entry points and a
 * fifth word left NULL. jevextSYMS replaces entries for the whole process. */
typedef struct jev_extvec {
  trelk_sz_fn trelk_sz;
  trelk_qry_fn trelk_qry;
  trelk_cini_fn trelk_cini;
  trelk_dlsym_fn trelk_dlsym;
  void *rsvd;
} jev_extvec;
extern jev_extvec jevextvec;

/* ------------------------------------------------------------------ */
/* The context                                                         */
/* ------------------------------------------------------------------ */

struct jev_ctx {
  jev_pub pub_jev_ctx;      /* check word, 0, &ops_jev_ctx */
  jev_ops ops_jev_ctx;      /* operations table 1 */
  jev_ops2 ops2_jev_ctx;    /* operations table 2 */
  jev_list lque_jev_ctx;    /* local queues (link_jev_que) */
  jev_list rque_jev_ctx;    /* remote queues (link_jev_que) */
  jev_list psend_jev_ctx;   /* remote queues with queued operations (plink_jev_rque) */
  jev_list iaop_jev_ctx;    /* internal operations of direct operations in flight */
  jev_list rqdet_jev_ctx;   /* remote queues whose close failed (link_jev_que) */
  jev_list keytkrs_jev_ctx; /* key trackers of registered memory */
  jev_list imdq_jev_ctx;    /* every immediate-message buffer (glnk) */
  jev_list rbuf_jev_ctx;    /* immediate buffers posted or held (lnk) */
  uint32_t state_jev_ctx;   /* enum jevstate */
  uint32_t pending_jev_ctx; /* printed by the state dump */
  uint32_t ip_jev_ctx;
  trelk_ctx *lctx_jev_ctx; /* transport context */
  uint16_t version_jev_ctx;
  uint16_t lversion_jev_ctx;
  uint64_t lptsz_jev_ctx;        /* size of a port object */
  void *lpt_jev_ctx;             /* the context's send port */
  void *lptpid_jev_ctx;          /* its port id buffer */
  void *lptmd_jev_ctx;           /* its metadata block */
  void **waitports_jev_ctx;      /* user-mode wait ports */
  uint32_t waitportcnt_jev_ctx;  /* capacity */
  uint32_t cwaitportcnt_jev_ctx; /* in use */
  void *lpts_jev_ctx[JEV_NTRANS];
  void *lpids_jev_ctx[JEV_NTRANS];
  void *lmds_jev_ctx[JEV_NTRANS];
  uint64_t lpidsz_jev_ctx;
  uint64_t lkeysz_jev_ctx;
  uint64_t lmdsz_jev_ctx;
  uint32_t ltrans_jev_ctx; /* transport id, transport numbering */
  uint32_t mtrans_jev_ctx; /* transport id, jev numbering */
  uint64_t cookie_jev_ctx;
  uint32_t maxmno_jev_ctx;
  uint32_t maximdmno_jev_ctx;
  uint32_t maxsz_jev_ctx; /* including the 48-byte header */
  uint32_t maxwrtspc_jev_ctx;
  FILE *stream_jev_ctx; /* output of the default trace and alert */
  jev_ccb cb_jev_ctx;   /* effective callbacks */
  struct {
    jev_attrcb_fn fn;
    void *ctx;
  } attrcb_jev_ctx;    /* client memory-attribute callback */
  jev_ccb ucb_jev_ctx; /* caller's record, untouched */
  jev_wscb_fn wscb_jev_ctx;
  uint32_t dbq_jev_ctx;
  uint32_t tracef_jev_ctx;
  uint32_t tracel_jev_ctx;
  uint32_t facil_jev_ctx;
  uint32_t flags_jev_ctx;   /* JEV_CTXF_* */
  uint32_t initflg_jev_ctx; /* caller's flags_jev_initargs */
  uint32_t ownlctx_jev_ctx; /* 1: lctx_jev_ctx was created here */
  jev_list icmpl_jev_ctx;   /* completions queued for in-order delivery */
  uint32_t cbfired_jev_ctx;
  jev_private_regctx *pregctx_jev_ctx;
  uint32_t pregown_jev_ctx;
  horvu_mpool *iaoppool_jev_ctx;   /* "JEV IAOP POOL" */
  horvu_mpool *imdbufpool_jev_ctx; /* "JEV IMD BUFPOOL" */
  horvu_mpool *qbufpool_jev_ctx;   /* "JEV IMD QBUF POOL" */
  horvu_coll *keytkr_jev_ctx;      /* "JEV KEY TRACKER" */
  jev_shared_regctx *shregctx_jev_ctx;
  uint32_t shregalloc_jev_ctx;
  jev_imdcb_fn imdcb_jev_ctx;
  jev_initargs args_jev_ctx; /* copy of the caller's record */
  uint64_t sent_jev_ctx;
  uint64_t rcvd_jev_ctx;
  uint64_t *sentp_jev_ctx;
  uint64_t *rcvdp_jev_ctx;
  xrccm_ips_jev xrccips_jev_ctx;
  void *lsyms_jev_ctx[JEV_NLSYMS]; /* resolved entry points (enum jev_lsym) */
  jev_init_hook_fn jev_init_hook;  /* always jev_init_int */
  horvu_ctx *horvu_jev_ctx;
  horvu_memctx *memctx_jev_ctx;
  uint64_t fwd8_jev_ctx;
  jev_icookie icookie_jev_ctx;
  trelk_ncq *scq_jev_ctx;   /* "JEV SCQ" */
  trelk_ncq *imdcq_jev_ctx; /* "JEV IMDCQ" */
  trelk_ncq *rcq_jev_ctx;   /* "JEV RCQ" */
  struct {
    uint64_t v64;
    uint32_t a, b, c;
  } port24_jev_ctx;
  struct {
    uint32_t a, b;
  } port30_jev_ctx;
  struct {
    uint32_t flags, value;
  } port21_jev_ctx;
  jev_shared_regdesc shdesc_jev_ctx;
  horvu_cache_svc *cachesvc_jev_ctx;
  uint32_t cachedim_jev_ctx[2];
  void *qevgrp_jev_ctx; /* qev_grp_table */
  uint32_t grpid_jev_ctx;
  uint32_t grpser_jev_ctx;
  uint32_t rpid_jev_ctx;
  uint32_t rpser_jev_ctx;
  uint16_t instid_jev_ctx;
  trelk_err *lerr_jev_ctx;   /* error record of every transport call */
  trelk_err lerrbuf_jev_ctx; /* the context's own error record */
  uint64_t cnhthrl_jev_ctx;
  uint64_t namedump_jev_ctx;
  jev_lextvec lextvec_jev_ctx;
  void *wuqgrp_jev_ctx;   /* wuq_grp_client */
  horvu_trc *trc_jev_ctx; /* trace sink */
  struct {
    uint16_t a, b;
  } pini_jev_ctx;
};

/* flags_jev_ctx */
#define JEV_CTXF_SCQ 0x2u
#define JEV_CTXF_RCQ 0x4u
#define JEV_CTXF_IMDCQ 0x8u
#define JEV_CTXF_NFY 0x10u
#define JEV_CTXF_INSTINFO 0x20u
#define JEV_CTXF_GRPSER 0x40u
/* A client callback of one of the context's local queues (read, DRM, queue,
 * accept) or its immediate-message callback is running on the context's
 * thread: the context is not finished underneath it. */
#define JEV_CTXF_INCB 0x80u

/* A handle names a context when its first word holds the address of its own
 * local-queue list head. */
static inline jev_ctx *jev_ctx_from_handle(jev_ctx *h) {
  if (h == nullptr) return nullptr;
  if (h->pub_jev_ctx.chk_jev_pub != (uint64_t)(uintptr_t)&h->lque_jev_ctx) return nullptr;
  return h;
}

/* Clears the words of the context's transport error record that every
 * transport call requires cleared. */
void jev_clear_lerr(jev_ctx *ctx);
/* The same for any error record. */
void jev_clear_err(trelk_err *err);
/* A transport context whose header carries TRELK_CTX_MAGIC and version 1. */
int jev_lctx_ok(const trelk_ctx *lctx);

/* Typed access to the resolved entry points. */
#define JEV_LSYM(ctx, idx, type) ((type)(ctx)->lsyms_jev_ctx[(idx)])

/* ------------------------------------------------------------------ */
/* Trace and assertion                                                 */
/* ------------------------------------------------------------------ */

/* Trace classes */
#define JEV_TRC_CLASS9 9u
#define JEV_TRC_CLASS10 10u
#define JEV_TRC_CLASS7 7u

#define JEV_TRC_COMP 0x22050002u
#define JEV_TRC_COMP_DUMP 0x22050003u

/* Whether a line of this level would be written at all (cheap tests). */
int jev_trace_enabled(const jev_ctx *ctx, uint32_t level);
/* Writes one line (after jev_trace_enabled). */
void jev_trace_write(const jev_ctx *ctx, uint32_t comp, const char *func, int line, uint32_t level, uint32_t msgid,
                     uint32_t cls, const char *fmt, ...) __attribute__((format(printf, 8, 9)));

/* JEV_TRACE(ctx, level, msgid, class, format, args...): one trace line
 * through the context's trace sink; arguments are evaluated only when the
 * line is written. */
#define JEV_TRACE(ctx, level, msgid, cls, ...)                                                               \
  do {                                                                                                       \
    const jev_ctx *jev_trc_ctx_ = (ctx);                                                                     \
    if (jev_trc_ctx_ != nullptr && jev_trace_enabled(jev_trc_ctx_, (level)))                                 \
      jev_trace_write(jev_trc_ctx_, JEV_TRC_COMP, __func__, __LINE__, (level), (msgid), (cls), __VA_ARGS__); \
  } while (0)

/* Reports a broken invariant through the client's trace callback. */
void jev_assert_report(const jev_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Ends the process after a broken invariant (hands the location to the
 * core-services assertion hook when the context has one). */
[[noreturn]] void jev_assert_fail(const jev_ctx *ctx, const char *expr, int line, const char *func);

/* JEV_ASSERT(ctx, condition, text, args...): returns only when the
 * condition holds. */
#define JEV_ASSERT(ctx, cond, text, ...)                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      jev_assert_report((ctx), "JEV:JEV ASSERT:" text ":" __VA_OPT__(, ) __VA_ARGS__); \
      if (!(cond)) jev_assert_fail((ctx), #cond, __LINE__, __func__);                  \
    }                                                                                  \
  } while (0)

/* JEV_ASSERT_AT(ctx, line, condition, text, args...): JEV_ASSERT for a check
 * whose location in the source unit "jev.c" is part of the library's
 * published assertion lines, whatever file of the unit holds it. */
#define JEV_ASSERT_AT(ctx, line, cond, text, ...)                                      \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      jev_assert_report((ctx), "JEV:JEV ASSERT:" text ":" __VA_OPT__(, ) __VA_ARGS__); \
      if (!(cond)) jev_assert_fail((ctx), #cond, (line), __func__);                    \
    }                                                                                  \
  } while (0)

/* JEV_ASSERT_EXPR_AT(ctx, line, expr, cond, text, args...): JEV_ASSERT_AT
 * for a check whose published assertion line names the expression text
 * expr rather than the source form of cond. */
#define JEV_ASSERT_EXPR_AT(ctx, line, expr, cond, text, ...)                           \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      jev_assert_report((ctx), "JEV:JEV ASSERT:" text ":" __VA_OPT__(, ) __VA_ARGS__); \
      if (!(cond)) jev_assert_fail((ctx), (expr), (line), __func__);                   \
    }                                                                                  \
  } while (0)

/* Ends the process directly (no context at hand). */
[[noreturn]] void jev_abort(const char *expr, int line, const char *func);

/* ------------------------------------------------------------------ */
/* Memory of the context                                               */
/* ------------------------------------------------------------------ */

/* Memory of the context through the effective callbacks (jevmemtypPRIVATE). */
void *jev_ctx_malloc(jev_ctx *ctx, uint64_t size);
void jev_ctx_free(jev_ctx *ctx, void *p);

/* ------------------------------------------------------------------ */
/* Mappings                                                            */
/* ------------------------------------------------------------------ */

uint32_t trelk2msqret(uint32_t status);
uint32_t jev_lerr2merr(const jev_ctx *ctx, uint32_t err);
void jev_lrqs2mrqs(jev_rqs *rqs, const lrqs *l);
/* Fills in a status block the caller has already checked is there. */
static inline void jev_set_rs(jev_rqs *rs, uint32_t ret, uint32_t err) {
  rs->ret_jev_rqs = ret;
  rs->err_jev_rqs = err;
}
uint32_t jevtrans2trelk(uint32_t trans);
uint32_t jevlwtrans2jev(uint32_t ltrans);
uint32_t jevudtrans(uint32_t trans);
uint32_t jev_trans2capabilities(uint32_t requested, uint32_t trans);
uint64_t jev_trelkcap2jevcap(uint64_t cap);
/* Range tests of the tables above (for values that come from outside). */
int jev_trans_known(uint32_t trans);
int jev_ltrans_known(uint32_t ltrans);

/* ------------------------------------------------------------------ */
/* Construction, the gate, teardown                                    */
/* ------------------------------------------------------------------ */

extern "C" __attribute__((visibility("default"))) jev_ctx *jev_init(jev_rqs *rs, jev_initargs *args);
uint32_t jev_init_int(jev_ctx *ctx, jev_rqs *rs, jev_initargs *args);
uint32_t jev_fini(jev_ctx *ctx, jev_rqs *rs, uint32_t flags);

/* The operation gate: 1 go on (ctx set), 0 refused (status set). */
int jev_gate(jev_ctx *handle, jev_rqs *rs, jev_ctx **ctx);

/* ------------------------------------------------------------------ */
/* Extension records                                                   */
/* ------------------------------------------------------------------ */

/* The first record of the chain with version 1, class 1 and this id. */
const trelkext *jev_find_initext(const trelkext *chain, uint32_t id);
/* Payload of a record (through its payload pointer). */
static inline const uint8_t *jev_ext_payload(const trelkext *e) { return (const uint8_t *)e->payload_trelkext; }
/* Class and subtype of the record that hands the init extension
 * jevextFWD8's word on to the transport. */
#define JEV_EXT_CLASS8 8u
#define JEV_EXT_CLASS8_SUB 14u

/* Builds the header of a record in place: all 128 bytes zero, version 1,
 * the word 1, class, subtype, rev2 and the two self pointers. */
void jev_ext_build(trelkext *rec, uint32_t cls, uint32_t subtype, uint32_t rev2);

/* The transport's mode record of a port deletion or a disconnect, built in
 * local from the client's jevextMODE records (payload byte 32: mode 1 or
 * 2, which goes to payload byte 34 of a class-1 subtype-6 record); a
 * record of another mode ends the walk. NULL when no record asked for a
 * mode. */
trelkext *jev_mode_ext(const trelkext *chain, trelkext *local);

/* The records every port of the context gets (kind: jevptflg*), pushed in
 * front of *head from recs (room for *count; *count is set to the number
 * used). */
void jev_prep_trelkext(jev_ctx *ctx, uint32_t *trans, uint64_t kind, trelkext recs[], uint32_t *count, trelkext **head,
                       void *md);
void jev_prepare_pini_ext(trelkext *rec, uint32_t mode, void *md, uint32_t instid, uint16_t a, uint16_t b);
void jev_prepare_xrcpini_ext(jev_ctx *ctx, trelkext *rec);

/* The list of ports that need a user-mode wait port: 0 done, 1 refused. */
uint32_t jev_add_umode_pt(jev_ctx *ctx, jev_rqs *rqs, void *port);
uint32_t jev_del_umode_pt(jev_ctx *ctx, void *port);

/* ------------------------------------------------------------------ */
/* Pools, receive-buffer descriptors and internal operations           */
/* ------------------------------------------------------------------ */

/* Flags of the library's buffer pools (keyed: every chunk registered). */
#define JEV_BUFPOOL_FLAGS_KEYED 0x101u
#define JEV_BUFPOOL_FLAGS 0x80000101u

/* Chunk callbacks of keyed buffer pools (registering every chunk). */
extern const horvu_chunk_cbs jev_keyed_chunk_cbs;

horvu_mpool *jev_mpool_create(jev_ctx *ctx, horvu_ctx *hctx, uint32_t elsz, uint32_t perchunk, uint32_t maxel,
                              uint32_t attr, uint32_t pflags, const horvu_chunk_cbs *cbs, void *cbctx,
                              const char *name);
uint32_t jev_mpool_destroy(jev_ctx *ctx, horvu_mpool *pool);

/* Receive-buffer descriptors of "JEV IMD QBUF POOL" (the record:
 * queues/jev_queues.h). */
jev_qbuf *jev_alloc_qbuf(jev_ctx *ctx);
void jev_dealloc_qbuf(jev_qbuf *qbuf);
/* A descriptor and one buffer from pool (*buf); NULL if either is missing. */
jev_qbuf *jev_alloc_pool_qbuf(jev_ctx *ctx, horvu_mpool *pool, void **buf);

/* Internal operations (elements of "JEV IAOP POOL"; the record:
 * ops/jev_ops.h): back to the pool, state FREEjeviaopstate, incarnation 0.
 * The caller has unlinked it. */
void jev_destroy_iaop(jev_ctx *ctx, jev_iaop *iaop);

/* ------------------------------------------------------------------ */
/* Memory registration and keys                                        */
/* ------------------------------------------------------------------ */

jev_key *jev_register(jev_ctx *ctx, jev_rqs *rqs, void *addr, uint64_t len, uint32_t access, trelkext *ext);
uint32_t jev_unregister(jev_ctx *ctx, jev_key *key, uint32_t flags, uint64_t unused);
/* flags_jev_key: the instance fields (instid, group, process) are filled */
#define jevkeyflgINST 0x1u

/* 1 when the key is in this host's byte order, 0 otherwise. */
int jev_convert_key(const jev_key *key);
/* The one check of a registration key that came from a peer (directly or
 * through the client): 1 usable; 0 refused, with a trace line when ctx is
 * given: NULL, written in the other byte order (never converted), another
 * magic, version or header length, or a declared total length other than
 * the header and the context's transport key (without a context: below the
 * header or above the header and the transport's key). Nothing past the
 * 80-byte header is read, and a peer's key never ends the process. */
int jev_check_peer_key(const jev_ctx *ctx, const jev_key *key);

/* ------------------------------------------------------------------ */
/* Options                                                             */
/* ------------------------------------------------------------------ */

extern "C" __attribute__((visibility("default"))) uint32_t jev_getopt(jev_rqs *rs, uint32_t option, void *value,
                                                                      uint64_t *len);
extern "C" __attribute__((visibility("default"))) uint32_t jev_setopt(jev_rqs *rs, uint32_t option, void *value,
                                                                      uint64_t *len);
/* Publishes the context's group serial for its local queues. */
void jev_publish_lque(jev_ctx *ctx, jev_rqs *rs);

#endif /* JEV_CONTEXT_JEV_CONTEXT_H */
