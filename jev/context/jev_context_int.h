/* jev context: helpers the files of the context folder share among
 * themselves (callback adapters, construction steps, the resource set,
 * the send port, registration contexts, immediate-message buffers, key
 * trackers and the operations tables). What the context offers the other
 * folders is declared in context/jev_context.h. */
#ifndef JEV_CONTEXT_JEV_CONTEXT_INT_H
#define JEV_CONTEXT_JEV_CONTEXT_INT_H

#include <stddef.h>
#include <stdint.h>

#include "context/jev_context.h"

/* ------------------------------------------------------------------ */
/* Trace configuration and core-services call helpers                  */
/* ------------------------------------------------------------------ */

uint32_t horvu_trc_convert_level(uint32_t level);
const char *horvu_trc_prefix_str(uint32_t level);
const char *horvu_trc_get_entrypt(const horvu_trc *trc);
void horvu_trc_log_to_cb(const horvu_trc *trc, uint32_t comp, uint32_t msgid, uint32_t level, uint64_t a1, uint64_t a2,
                         const char *fmt, ...);
uint32_t jev_tracel_2_horvu_trc_lvl(uint32_t level);
void jev_trcctl_init(jev_trcctl *block);
void jev_traceflags_2_dwex_horvu_comp(uint32_t flags, uint32_t level, jev_trcctl *block);

/* Core-services call helpers */
horvu_mpool *horvu_ctxt_new_mpool(horvu_ctx *hctx, horvu_mpool_parms *parms);
horvu_coll *horvu_ctxt_new_coll(horvu_ctx *hctx, horvu_coll_parms *parms);
horvu_cache_svc *horvu_ctxt_new_cache_svc(horvu_ctx *hctx, horvu_cache_parms *parms);
horvu_trc *horvu_ctxt_get_trc(horvu_ctx *hctx);
void *horvu_malloc_desc(horvu_memctx *mctx, uint32_t ignored1, uint64_t size, uint64_t ignored2);
void horvu_mem_delete(horvu_memctx *mctx, void **pp, uint64_t ignored);

/* ------------------------------------------------------------------ */
/* Callbacks and memory adapters                                       */
/* ------------------------------------------------------------------ */

/* Installs the effective callbacks; 0 when the record is refused (a free
 * function without a malloc function, or the reverse). */
int jev_setup_callbacks(jev_ctx *ctx, const jev_ccb *ccb);
int jev_trace_cb(void *ctx, const char *format, ...);
int jev_alert_cb(void *ctx, const char *format, ...);
int jev_error_cb(void *ctx, ...);
void *jev_malloc_cb(void *ctx, uint32_t type, uint64_t size);
int jev_free_cb(void *ctx, uint32_t type, void *p);
int jev_signal_cb(void *ctx);
int jev_log_cb(jev_ctx *ctx, uint64_t ignored, const char *format, ...);
void *jev_bootstrap_malloc(const jev_ccb *ccb, uint64_t size);
void jev_bootstrap_free(const jev_ccb *ccb, void *p);
void *jev_trelk_malloc_cb(void *x, jev_ctx *ctx, uint32_t ttype, uint64_t size, void *y, void **out);
int jev_trelk_free_cb(void *x, jev_ctx *ctx, uint32_t ttype, void *p);
uint32_t jev_trelk_attrib_cb(void *x, jev_ctx *ctx, uint64_t a, uint64_t b, trelk_memattr *t);
void jev_trelk2jevmemattr(jev_ctx *ctx, const trelk_memattr *t, jev_memattr *j);
void jev_jev2trelkmemattr(const jev_memattr *j, trelk_memattr *t);

/* ------------------------------------------------------------------ */
/* Construction and second stage                                       */
/* ------------------------------------------------------------------ */

/* The variant of the gate for jev_unregister: 1 go on, 0 answer 1 (status
 * untouched). */
int jev_gate_unregister(jev_ctx *handle, jev_ctx **ctx);

void jev_apply_syms(jev_ctx *ctx, const trelkext *chain);
/* Poll type and flag of the last jevextPOLLTYPE record (2 and 0 without). */
void jev_polltype(const trelkext *chain, uint32_t *type, uint32_t *flag);
uint32_t jev_cini_request(jev_ctx *ctx, jev_initargs *args, void *mem, uint32_t *reject);
void jev_ext_pass(jev_ctx *ctx, const trelkext *chain);
void jev_port_values(jev_ctx *ctx, const trelkext *chain);
/* 1 done, 0 refused (no fitting jevextGETMD record). */
int jev_getmd_handback(jev_ctx *ctx, const trelkext *chain);

/* Destroys a transport context that the jev context created (header check,
 * delete, memory back through freeccb) and clears the fields; nothing for a
 * caller-supplied one. */
void jev_destroy_own_lctx(jev_ctx *ctx, const jev_ccb *freeccb);
/* Destroys the cache service when there is one. */
void jev_destroy_cachesvc(jev_ctx *ctx);

/* The operations of every context, in slot order, each slot naming its
 * function (those not built yet answer "not available"). jev_init copies
 * them into the context's head as its last step. */
extern const jev_ops jev_ops_table;
extern const jev_ops2 jev_ops2_table;

/* ------------------------------------------------------------------ */
/* Resources: pools, collections, notification queues                  */
/* ------------------------------------------------------------------ */

/* Pool attribute word and flags of the library's pools */
#define JEV_POOL_ATTR 16u
#define JEV_POOL_FLAGS 0x80000102u
#define JEV_POOL_PERCHUNK 64u

/* The record of no chunk callbacks. */
extern const horvu_chunk_cbs jev_null_chunk_cbs;

uint32_t jev_ctxt_alloc_rsrc(jev_ctx *ctx, jev_rqs *rs);
uint32_t jev_ctxt_dealloc_rsrc(jev_ctx *ctx);
uint32_t jev_create_cqs(jev_ctx *ctx, jev_rqs *rs);
horvu_coll *jev_coll_create(jev_ctx *ctx, horvu_ctx *hctx);
uint32_t jev_coll_destroy(jev_ctx *ctx, horvu_coll *coll);

/* ------------------------------------------------------------------ */
/* Extension records, send port                                        */
/* ------------------------------------------------------------------ */

/* Subtypes (class 1) and classes of the records built for ports */
#define JEV_EXT_SUB1 1u
#define JEV_EXT_XRCCINI 3u
#define JEV_EXT_TOS 5u
#define JEV_EXT_CSUM 6u
#define JEV_EXT_CNHTHRL 7u
#define JEV_EXT_PINI 8u
#define JEV_EXT_SUB9 9u
#define JEV_EXT_XRCPINI 12u
#define JEV_EXT_SUB24 24u
#define JEV_EXT_SUB26 26u
#define JEV_EXT_SUB31 31u
#define JEV_EXT_PORTATTR_CLASS 3u
#define JEV_EXT_DELOPT_CLASS 23u

/* Writable payload of a record built here. */
static inline uint8_t *jev_ext_data(trelkext *rec) { return rec->data_trelkext; }

void jev_prepare_tos_ext(trelkext *rec, const trelkext *src);
void jev_prepare_cnhthrl_ext(jev_ctx *ctx, trelkext *rec, const trelkext *src);
/* 1 built; 0 the client's address list was refused (too many addresses). */
int jev_prepare_xrccini_ext(jev_ctx *ctx, trelkext *rec, const trelkext *src);
void jev_prepare_checksum_ext(jev_ctx *ctx, trelkext *rec);
uint32_t jev_checksum_init(jev_ctx *ctx);
uint32_t jev_prepare_peeridopts(uint32_t trans, const trelkext *list, trelk_peeridopts *opts);
uint32_t jev_create_send_port(jev_ctx *ctx, jev_rqs *rqs, uint32_t *trans, uint32_t facil, trelkext *chain);
void jev_delete_send_port(jev_ctx *ctx, uint32_t trans, uint32_t flags);
void jev_delete_send_ports(jev_ctx *ctx, uint32_t flags);

/* ------------------------------------------------------------------ */
/* Registration contexts                                               */
/* ------------------------------------------------------------------ */

int jev_set_private_regctx(jev_ctx *ctx, jev_initargs *margs, trelkext *ext, uint32_t *ret, uint32_t *err,
                           jev_initargs *omargs);
int jev_set_shared_regctx(jev_ctx *ctx, jev_initargs *margs, trelkext *ext, uint32_t *ret, uint32_t *err,
                          jev_initargs *omargs);

/* ------------------------------------------------------------------ */
/* Immediate-message buffers and keyed pool chunks                     */
/* ------------------------------------------------------------------ */

uint32_t jev_create_imd_bufs(jev_ctx *ctx, uint32_t count, uint32_t size);
void jev_delete_imd_bufs(jev_ctx *ctx);
uint32_t jev_buf_chunk_alloc_cb(jev_ctx *ctx, uint64_t addr, uint64_t len, uint64_t *key);
void jev_buf_chunk_dealloc_cb(jev_ctx *ctx, uint64_t addr, uint64_t len, uint64_t key);

/* ------------------------------------------------------------------ */
/* Memory registration: keys and key trackers                          */
/* ------------------------------------------------------------------ */

/* Set while the tracker's key names a live registration at the transport:
 * releasing such a tracker deregisters it first. */
#define JEV_KEYTKR_REGD 0x4u

struct jev_keytracker {
  uint64_t coll_jev_keytracker[4]; /* left to the collection */
  jev_list link_jev_keytracker;    /* on keytkrs_jev_ctx */
  jev_key *key_jev_keytracker;
  uint64_t keylen_jev_keytracker; /* lkeysz_jev_ctx + 80 */
  uint64_t flags_jev_keytracker;  /* JEV_KEYTKR_* */
};

static inline jev_keytracker *jev_keytkr_of_link(jev_list *l) {
  return JEV_CONTAINER(l, jev_keytracker, link_jev_keytracker);
}

jev_key *jev_register_int(jev_ctx *ctx, jev_rqs *rqs, void *addr, uint64_t len, uint32_t flags, trelkext *ext);
/* The deregistration proper, without the gate: used by jev_unregister and
 * by the release of registered pool chunks, which must give their
 * registration back also while the context closes. Same answers as
 * jev_unregister. */
uint32_t jev_unregister_int(jev_ctx *ctx, jev_key *key, uint32_t flags);
jev_key *jev_alloc_key(jev_ctx *ctx, uint64_t unused);
void jev_free_key(jev_ctx *ctx, jev_key *key);
jev_keytracker *jev_alloc_keywthtkr(jev_ctx *ctx, uint64_t unused);
uint32_t jev_insert_keytracker(jev_ctx *ctx, jev_keytracker *t);
jev_keytracker *jev_find_keytracker(jev_ctx *ctx, const jev_key *key);
void jev_free_keywthtkr(jev_ctx *ctx, jev_keytracker *t);
uint32_t jev_keytkr_cmpfn(const jev_keytracker *a, const jev_keytracker *b);
/* The collection's order through its untyped compare slot. */
uint32_t jev_keytkr_cmp_coll(const void *stored, const void *probe);

/* ------------------------------------------------------------------ */
/* Options                                                             */
/* ------------------------------------------------------------------ */

void jev_trelk2jevtranskey(const void *answer, void *out);
void jev_trelk2jevtransctx(const void *answer, void *out);
void jev_trelk2jevibdevctx(const void *answer, void *out);

#endif /* JEV_CONTEXT_JEV_CONTEXT_INT_H */
