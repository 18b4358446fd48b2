/* Context resources: internal records and helpers of the pools,
 * collections, notification queues, send port, registration contexts,
 * immediate-message buffers and memory registration of a context. The
 * operations themselves are declared in jev_ctx.h. */
#ifndef JEV_CONTEXT_JEV_RES_H
#define JEV_CONTEXT_JEV_RES_H

#include <stddef.h>
#include <stdint.h>

#include "context/jev_ctx.h"

/* ------------------------------------------------------------------ */
/* Internal operation (element of "JEV IAOP POOL")                     */
/* ------------------------------------------------------------------ */

#define FREEjeviaopstate 4u

struct jev_iaop {
  jev_list link_jev_iaop;   /* self-linked while on no list */
  uint32_t stat_jev_iaop;   /* state; FREEjeviaopstate once returned */
  uint32_t pad_jev_iaop;
  jev_que *q_jev_iaop;      /* remote queue, NULL for a direct operation */
  uint64_t bytes_jev_iaop;  /* bytes recorded when the library took ownership */
  jev_aop *aop_jev_iaop;    /* the client's descriptor */
  uint32_t idx_jev_iaop;    /* index in the pool */
  uint32_t inc_jev_iaop;    /* pool incarnation - 3; 0 once returned */
  uint64_t cookie_jev_iaop; /* (idx << 32) | inc */
};
static_assert(sizeof(jev_iaop) == 64, "jev_iaop is a 64-byte pool element");

/* ------------------------------------------------------------------ */
/* Key trackers                                                        */
/* ------------------------------------------------------------------ */

/* Set while the tracker's key names a live registration at the transport:
 * releasing such a tracker deregisters it first. */
#define JEV_KEYTKR_REGD 0x4u

struct jev_keytracker {
  uint64_t coll_jev_keytracker[4]; /* left to the collection */
  jev_list link_jev_keytracker;    /* on keytkrs_jev_ctx */
  jev_key *key_jev_keytracker;
  uint64_t keylen_jev_keytracker;  /* lkeysz_jev_ctx + 80 */
  uint64_t flags_jev_keytracker;   /* JEV_KEYTKR_* */
};

static inline jev_keytracker *jev_keytkr_of_link(jev_list *l) {
  return JEV_CONTAINER(l, jev_keytracker, link_jev_keytracker);
}

/* The deregistration proper, without the gate: used by jev_unregister and
 * by the release of registered pool chunks, which must give their
 * registration back also while the context closes. Same answers as
 * jev_unregister. */
uint32_t jev_unregister_int(jev_ctx *ctx, jev_key *key, uint32_t flags);

/* jev_convert_key for a key that came from a peer, with the trace line the
 * refusing operation writes: 1 usable, 0 refused (NULL, or written in the
 * other byte order, which is never converted). A peer's key never ends the
 * process. */
int jev_check_peer_key(const jev_ctx *ctx, const jev_key *key);

/* The collection's order through its untyped compare slot. */
uint32_t jev_keytkr_cmp_coll(const void *stored, const void *probe);

/* ------------------------------------------------------------------ */
/* Pools and notification queues                                       */
/* ------------------------------------------------------------------ */

/* Pool attribute word and flags of the library's pools */
#define JEV_POOL_ATTR 16u
#define JEV_POOL_FLAGS 0x80000102u
#define JEV_BUFPOOL_FLAGS_KEYED 0x101u
#define JEV_BUFPOOL_FLAGS 0x80000101u
#define JEV_POOL_PERCHUNK 64u

/* Chunk callbacks of keyed buffer pools (registering every chunk) and the
 * record of no callbacks. */
extern const horvu_chunk_cbs jev_keyed_chunk_cbs;
extern const horvu_chunk_cbs jev_null_chunk_cbs;

/* ------------------------------------------------------------------ */
/* Extension records                                                   */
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
#define JEV_EXT_CLASS8 8u
#define JEV_EXT_CLASS8_SUB 14u
#define JEV_EXT_PORTATTR_CLASS 3u
#define JEV_EXT_DELOPT_CLASS 23u

/* Records are built with jev_ext_build (context/jev_ctx.h). */
/* Writable payload of a record built here. */
static inline uint8_t *jev_ext_data(trelkext *rec) { return rec->data_trelkext; }

#endif /* JEV_CONTEXT_JEV_RES_H */
