/*
 * horvu.h - the core-services objects as the library calls them.
 *
 * The core-services library ("horvu") is reached only through objects that
 * the transport hands out (trelk_get_horvu_ctxt, trelk_get_horvu_mem_ctxt).
 * Every object carries a table of operations and callers use the operations
 * BY POSITION: the slot numbers below are part of the interface and are
 * checked with static_assert.  Slots that carry no operation hold a function
 * of type horvu_rsvd_fn that does nothing and returns NULL.
 *
 * Layouts fixed by callers (parameter records, the core-services context head,
 * the trace object and its per-thread entries) are checked with static_assert.
 * Everything else written down here is this implementation's choice:
 *
 *  - Every object except the trace object begins with its operations table
 *    at offset 0 followed by a u64 magic; the trace object keeps its magic at
 *    0 and its table at 0x08.
 *  - Return conventions: operations that return an object or element return
 *    NULL on failure; operations that return int return 0 on success and
 *    HORVU_EINVAL (bad object or argument), HORVU_ENOMEM or HORVU_EFAULT
 *    (injected failure) otherwise; no operation ever ends the process on bad
 *    input.
 *  - Pools: elements are 16-byte aligned; the 8-byte word immediately before
 *    every element holds the owning pool (horvu_mpool_of); the u32 16 bytes
 *    before the element holds its index.  Indices are dense (0, 1, 2, ... in the order the
 *    elements are made) and never change.  An element's incarnation is 1 the
 *    first time it is handed out and grows by 1 (u32, wrapping) every time it
 *    is handed out again, except that element 0 never has incarnation
 *    HORVU_MPOOL_COOKIE_BIAS (3): the operation cookie callers build,
 *    index << 32 | (incarnation - 3), is then never 0, the cookie of an
 *    operation that has no element.  Chunks are made on demand: a chunk holds
 *    per_chunk elements, or fewer when max_elems leaves less room
 *    (max_elems 0xffffffff: no limit).  A pool whose per_chunk or max_elems
 *    is 0 hands out nothing.  The chunk callbacks see the whole chunk
 *    [addr, addr + len), element headers included.  Element contents are not
 *    cleared between uses (a fresh chunk is zero).  Get-by-index returns only
 *    live elements; for a free element it returns NULL but still reports the
 *    element's last incarnation (0 for an index beyond every chunk).  Free
 *    checks that the element is a live element of this very pool.  Destroy
 *    releases every chunk (after the release callback) even while elements
 *    are still out.
 *  - Collections: ordered by the compare function given at creation; the
 *    collection always calls it as cmp(stored element, probe) - the element
 *    already in the collection first, the probe (or the element being
 *    inserted) second.  An answer 1 means the stored element sorts before
 *    the probe, 2 after it, 0 equal; any other answer makes the operation
 *    fail.  Insert refuses an element equal to one already inserted.
 *    Allocated elements are zero-filled; the collection keeps its
 *    bookkeeping outside the element (the four leading words of an element
 *    are left alone).  Freeing an element that is still inserted also takes
 *    it out of the order, whatever the third argument says.
 *  - Cache service: one table per (key words, value size, dimensions) in a
 *    POSIX shared-memory segment of the host (mode 0600), shared by every
 *    process of the same user that creates a cache service with the same
 *    parameters (tests may move their processes to a name space of their
 *    own, stub_horvu_cache_namespace).  The last process to destroy its
 *    service removes the segment.  A
 *    lookup of a key returns the address of that key's value inside the
 *    segment: zero the first time, the same address for the same key for as
 *    long as the service lives in this process, and writes through it are
 *    seen by every process.  Dimensions bound the last key words: with
 *    dims->count n, key word (key_words - n + i) must not be above dims->dim[i]
 *    (a bound of 0 means no bound); a key outside the bounds, a full table or
 *    a bad argument fails with NULL.
 *  - Thread index: __horvu_thid is distinct for every live thread, assigned
 *    on the thread's first use (lowest free index first, reused after the
 *    thread ends), below HORVU_MAX_THREADS; when every index is in use, a
 *    further thread gets HORVU_MAX_THREADS - 1, shared.
 */
#ifndef TRELK_HORVU_H
#define TRELK_HORVU_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of int-valued operations. */
#define HORVU_OK 0
#define HORVU_EINVAL (-22)
#define HORVU_ENOMEM (-12)
#define HORVU_EFAULT (-14)

/* Number of per-thread trace entries and distinct thread indices. */
#define HORVU_MAX_THREADS 4096u

/* Magic words at offset 8 of each object (0 of the trace object). */
#define HORVU_CTX_MAGIC 0x686f7276752d6378ull    /* "horvu-cx" */
#define HORVU_MEMCTX_MAGIC 0x686f7276752d6d63ull /* "horvu-mc" */
#define HORVU_MPOOL_MAGIC 0x686f7276752d6d70ull  /* "horvu-mp" */
#define HORVU_COLL_MAGIC 0x686f7276752d636full   /* "horvu-co" */
#define HORVU_CACHE_MAGIC 0x686f7276752d6361ull  /* "horvu-ca" */
#define HORVU_TRC_MAGIC 0x686f7276752d7472ull    /* "horvu-tr" */

/* Record tags the parameter records must carry. */
#define HORVU_MPOOL_PARMS_TAG 0x0100u
#define HORVU_COLL_PARMS_TAG 0x0106u
#define HORVU_CACHE_PARMS_TAG 0x0100u

/* Flags of the memory allocation operation as callers pass them. */
#define HORVU_MEM_FLAGS_DEFAULT 0x80000100u
/* Flags of the derive operation as callers pass them. */
#define HORVU_MEM_DERIVE_DEFAULT 0x100u
/* Derive flag of the stand-in: the new context (and every context derived
 * from it) hands out memory of the transport's shareable arena (sealed
 * memfds).  One-sided operations of peers on this host on registrations
 * that lie in it are plain copies through a mapping of it.  Its blocks are
 * handed out zeroed, and pages of them never written cost no memory. */
#define HORVU_MEM_DERIVE_SHAREABLE 0x10000u

/* Compare answers of a collection's order. */
#define HORVU_CMP_EQUAL 0u
#define HORVU_CMP_LESS 1u    /* first argument sorts before the second */
#define HORVU_CMP_GREATER 2u /* first argument sorts after the second */

/* Result of a chunk-allocation callback that failed. */
#define HORVU_CHUNK_FAILED 0xffffffffu

/* Unlimited element count of a pool or collection. */
#define HORVU_NO_LIMIT 0xffffffffu

/* What callers take from an element's incarnation for their operation
 * cookie (index << 32 | incarnation - bias); element 0 is never handed
 * out at this incarnation. */
#define HORVU_MPOOL_COOKIE_BIAS 3u

typedef struct horvu_ctx horvu_ctx;
typedef struct horvu_memctx horvu_memctx;
typedef struct horvu_mpool horvu_mpool;
typedef struct horvu_coll horvu_coll;
typedef struct horvu_cache_svc horvu_cache_svc;
typedef struct horvu_trc horvu_trc;
typedef struct horvu_trc_thread horvu_trc_thread;
typedef struct horvu_trc_event horvu_trc_event;

/* Filler of an unused slot: does nothing, returns NULL. */
typedef void *(*horvu_rsvd_fn)(void *object);

/* ------------------------------------------------------------------ */
/* Parameter records                                                   */
/* ------------------------------------------------------------------ */

/* Chunk callbacks of a pool (24 bytes). alloc stores the chunk's key
 * through key and answers 0, or answers HORVU_CHUNK_FAILED (the chunk is
 * then dropped and the allocation that needed it fails); release gets the
 * key that alloc stored. */
typedef uint32_t (*horvu_chunk_alloc_fn)(void *cbctx, uint64_t addr, uint64_t len, uint64_t *key);
typedef void (*horvu_chunk_release_fn)(void *cbctx, uint64_t addr, uint64_t len, uint64_t key);
typedef struct horvu_chunk_cbs {
  uint64_t rsvd;                  /* 0  */
  horvu_chunk_alloc_fn alloc;     /* 8  */
  horvu_chunk_release_fn release; /* 16 */
} horvu_chunk_cbs;

/* Parameters of a new memory pool (72 bytes, zero-filled by the caller). */
typedef struct horvu_mpool_parms {
  uint16_t tag;                     /* 0: HORVU_MPOOL_PARMS_TAG */
  uint16_t rsvd0;                   /* 2 */
  uint32_t rsvd1;                   /* 4 */
  uint32_t elem_size;               /* 8: bytes per element */
  uint32_t per_chunk;               /* 12: elements per chunk */
  uint32_t max_elems;               /* 16: HORVU_NO_LIMIT = no limit */
  uint32_t attr;                    /* 20: pool attribute word (kept, not interpreted) */
  uint32_t flags;                   /* 24: pool flags (kept, not interpreted) */
  uint32_t rsvd2;                   /* 28 */
  horvu_memctx *memctx;             /* 32: memory context, NULL = root */
  const horvu_chunk_cbs *chunk_cbs; /* 40: chunk callbacks or NULL */
  void *chunk_ctx;                  /* 48: first argument of the chunk callbacks */
  const char *name;                 /* 56: kept by the caller for the pool's life */
  uint64_t rsvd3;                   /* 64 */
} horvu_mpool_parms;

/* Order of a collection: cmp(stored, probe), see the notes at the top. */
typedef uint32_t (*horvu_coll_cmp_fn)(const void *stored, const void *probe);

/* Parameters of a new collection (64 bytes, zero-filled by the caller). */
typedef struct horvu_coll_parms {
  uint16_t tag;          /* 0: HORVU_COLL_PARMS_TAG */
  uint16_t rsvd0;        /* 2 */
  uint32_t rsvd1;        /* 4 */
  uint32_t flags;        /* 8: kept, not interpreted */
  uint32_t rsvd2;        /* 12 */
  horvu_memctx *memctx;  /* 16: memory context, NULL = root */
  horvu_coll_cmp_fn cmp; /* 24: order, required */
  uint32_t kind;         /* 32: 1 */
  uint32_t rsvd3;        /* 36 */
  uint64_t elem_size;    /* 40: bytes per element */
  uint32_t max_elems;    /* 48: HORVU_NO_LIMIT = no limit */
  uint32_t rsvd4;        /* 52 */
  const char *name;      /* 56 */
} horvu_coll_parms;

/* Dimensions of a cache service (12 bytes). */
typedef struct horvu_cache_dims {
  uint32_t count;  /* 0: number of bounds used, at most 2 */
  uint32_t dim[2]; /* 4, 8 */
} horvu_cache_dims;

/* Parameters of a new cache service (32 bytes, zero-filled by the caller). */
typedef struct horvu_cache_parms {
  uint16_t tag;                 /* 0: HORVU_CACHE_PARMS_TAG */
  uint16_t version;             /* 2: 0x100 (kept, not interpreted) */
  uint32_t value_size;          /* 4: bytes per value, 1 to 64 */
  uint16_t key_words;           /* 8: key length in u32 words, 1 to 8 */
  uint16_t rsvd0;               /* 10 */
  uint32_t rsvd1;               /* 12 */
  const horvu_cache_dims *dims; /* 16: or NULL for no bounds */
  horvu_memctx *memctx;         /* 24: kept, not used */
} horvu_cache_parms;

/* ------------------------------------------------------------------ */
/* Core-services context                                               */
/* ------------------------------------------------------------------ */

typedef void (*horvu_assert_hook_fn)(void *arg, const char *text);

typedef struct horvu_ctx_ops {
  horvu_rsvd_fn rsvd0;                                                               /* 0 */
  horvu_mpool *(*new_mpool)(horvu_ctx *ctx, const horvu_mpool_parms *parms);         /* 1 */
  horvu_rsvd_fn rsvd2;                                                               /* 2 */
  horvu_coll *(*new_coll)(horvu_ctx *ctx, const horvu_coll_parms *parms);            /* 3 */
  horvu_rsvd_fn rsvd4_27[24];                                                        /* 4..27 */
  horvu_cache_svc *(*new_cache_svc)(horvu_ctx *ctx, const horvu_cache_parms *parms); /* 28 */
  horvu_rsvd_fn rsvd29_54[26];                                                       /* 29..54 */
  horvu_trc *(*get_trc)(horvu_ctx *ctx);                                             /* 55 */
} horvu_ctx_ops;

/* The assertion hook: callers use horvu_assert_hook, or horvu_assert_hook_alt
 * when that is NULL, called with (assert_arg, text); it returns. */
struct horvu_ctx {
  const horvu_ctx_ops *ops;                   /* 0x00 */
  void *assert_arg;                           /* 0x08 */
  horvu_assert_hook_fn horvu_assert_hook;     /* 0x10 */
  horvu_assert_hook_fn horvu_assert_hook_alt; /* 0x18 */
  uint64_t magic;                             /* 0x20: HORVU_CTX_MAGIC */
};

/* ------------------------------------------------------------------ */
/* Memory context                                                      */
/* ------------------------------------------------------------------ */

typedef struct horvu_memctx_ops {
  /* 0: memory of size bytes (16-byte aligned) or NULL. */
  void *(*alloc)(horvu_memctx *m, uint32_t flags, uint64_t size, uint32_t rsvd, const char *tag);
  horvu_rsvd_fn rsvd1; /* 1 */
  horvu_rsvd_fn rsvd2; /* 2 */
  /* 3: releases *pp (NULL: nothing) and sets *pp to NULL. */
  int (*free)(horvu_memctx *m, void **pp, const char *tag);
  horvu_rsvd_fn rsvd4; /* 4 */
  horvu_rsvd_fn rsvd5; /* 5 */
  /* 6: a new memory context below m, or NULL. */
  horvu_memctx *(*derive)(horvu_memctx *m, uint32_t flags);
} horvu_memctx_ops;

struct horvu_memctx {
  const horvu_memctx_ops *ops; /* 0 */
  uint64_t magic;              /* 8: HORVU_MEMCTX_MAGIC */
};

/* ------------------------------------------------------------------ */
/* Memory pool                                                         */
/* ------------------------------------------------------------------ */

/* What the allocate-with-index operation writes. */
typedef struct horvu_mpool_ref {
  uint32_t index;
  uint32_t incarnation;
} horvu_mpool_ref;

typedef struct horvu_mpool_ops {
  int (*destroy)(horvu_mpool *pool);                                           /* 0 */
  horvu_rsvd_fn rsvd1;                                                         /* 1 */
  void *(*get_buf)(horvu_mpool *pool);                                         /* 2 */
  void *(*alloc)(horvu_mpool *pool, horvu_mpool_ref *out);                     /* 3 */
  int (*free)(horvu_mpool *pool, void *elem);                                  /* 4 */
  horvu_rsvd_fn rsvd5;                                                         /* 5 */
  horvu_rsvd_fn rsvd6;                                                         /* 6 */
  uint64_t (*key_of)(horvu_mpool *pool, const void *elem);                     /* 7: 0 when none */
  horvu_rsvd_fn rsvd8;                                                         /* 8 */
  void *(*get_by_index)(horvu_mpool *pool, uint32_t index, uint32_t *inc_out); /* 9 */
} horvu_mpool_ops;

struct horvu_mpool {
  const horvu_mpool_ops *ops; /* 0 */
  uint64_t magic;             /* 8: HORVU_MPOOL_MAGIC */
};

/* The pool named in the word before a pool element. */
static inline horvu_mpool *horvu_mpool_of(const void *elem) {
  return *(horvu_mpool *const *)((const char *)elem - sizeof(void *));
}

/* ------------------------------------------------------------------ */
/* Collection                                                          */
/* ------------------------------------------------------------------ */

typedef struct horvu_coll_ops {
  void *(*alloc)(horvu_coll *coll, uint32_t flags);        /* 0: zeroed element */
  int (*insert)(horvu_coll *coll, void *elem);             /* 1: non-zero when inserted */
  int (*free)(horvu_coll *coll, void *elem, void *remove); /* 2 */
  horvu_rsvd_fn rsvd3;                                     /* 3 */
  void *(*find)(horvu_coll *coll, const void *probe);      /* 4 */
  int (*destroy)(horvu_coll *coll);                        /* 5 */
} horvu_coll_ops;

struct horvu_coll {
  const horvu_coll_ops *ops; /* 0 */
  uint64_t magic;            /* 8: HORVU_COLL_MAGIC */
};

/* ------------------------------------------------------------------ */
/* Cache service                                                       */
/* ------------------------------------------------------------------ */

typedef struct horvu_cache_ops {
  horvu_rsvd_fn rsvd0; /* 0 */
  horvu_rsvd_fn rsvd1; /* 1 */
  /* 2: the address of the value of key (key_len bytes = 4 * key_words),
   * value_size not above the service's value size; NULL on failure. */
  void *(*lookup)(horvu_cache_svc *svc, const void *key, uint32_t key_len, uint32_t value_size);
  int (*destroy)(horvu_cache_svc *svc); /* 3 */
} horvu_cache_ops;

struct horvu_cache_svc {
  const horvu_cache_ops *ops; /* 0 */
  uint64_t magic;             /* 8: HORVU_CACHE_MAGIC */
};

/* ------------------------------------------------------------------ */
/* Trace object                                                        */
/* ------------------------------------------------------------------ */

/* Modes of the trace object (word at 0x10). */
#define HORVU_TRC_MODE_TRACE 1u  /* core-services trace facility (typed writes) */
#define HORVU_TRC_MODE_STDOUT 2u /* the caller prints the bare text itself */
#define HORVU_TRC_MODE_LOGCB 3u  /* the log function, slot 3 */

/* Argument type codes of a typed write. */
#define HORVU_TRC_ARG_CHAR 17u
#define HORVU_TRC_ARG_I32 19u
#define HORVU_TRC_ARG_I64 20u
#define HORVU_TRC_ARG_PTR 22u
#define HORVU_TRC_ARG_STR 24u

/* Event check: non-zero when the event applies; may set *cookie. */
typedef int (*horvu_trc_event_fn)(horvu_trc_thread *e, horvu_trc_event *desc, uint32_t event_id, uint32_t comp,
                                  uint64_t *cookie, const char *func, const char *file, uint32_t line, uint32_t rsvd);
/* Line filter: zero drops the line. */
typedef int (*horvu_trc_filter_fn)(horvu_trc_thread *e, uint32_t rsvd, uint32_t comp, uint32_t msgid, uint32_t level,
                                   uint64_t attr, uint32_t one, const char *func, const char *file, uint32_t line);
/* Line writer: loc_fmt is "<file>:<line>" + byte 0x01 + the format; nargs
 * (type code, value) pairs follow. */
typedef void (*horvu_trc_write_fn)(horvu_trc_thread *e, uint32_t comp, uint32_t msgid, uint64_t attr, const char *func,
                                   uint32_t one, const char *loc_fmt, uint32_t nargs, ...);
/* Attribute adjuster: the attribute word to use for the line. */
typedef uint64_t (*horvu_trc_adjust_fn)(horvu_trc_thread *e, uint32_t comp, uint32_t level, uint64_t attr,
                                        uint64_t cookie);
/* Log function of mode 3. */
typedef void (*horvu_trc_log_fn)(horvu_trc *trc, uint32_t comp, uint32_t msgid, uint32_t level, uint64_t a1,
                                 uint64_t a2, const char *fmt, va_list ap);

typedef struct horvu_trc_ops {
  horvu_rsvd_fn rsvd0;                    /* 0 */
  horvu_rsvd_fn rsvd1;                    /* 1 */
  const char *(*entrypt)(horvu_trc *trc); /* 2: never NULL */
  horvu_trc_log_fn log;                   /* 3 */
} horvu_trc_ops;

/* Event descriptor: callers test bit 0x4 of bits0 and bit 0x1 of
 * bits8, bits16 and bits24. */
struct horvu_trc_event {
  uint8_t bits0;
  uint8_t pad0[7]; /* 0  */
  uint8_t bits8;
  uint8_t pad8[7]; /* 8  */
  uint8_t bits16;
  uint8_t pad16[7]; /* 16 */
  uint8_t bits24;
  uint8_t pad24[7]; /* 24 */
};

/* Per-thread control entry. */
struct horvu_trc_thread {
  horvu_trc *trc;         /* 0x00: owning trace object */
  horvu_trc_event *event; /* 0x08: event descriptor or NULL */
  uint8_t flags;          /* 0x10: bit 0x4: lines pass even with the switch off */
  uint8_t pad[3];         /* 0x11 */
  uint32_t on;            /* 0x14: switch, non-zero = on */
  uint32_t index;         /* 0x18: thread index of the entry */
  uint32_t pad2;          /* 0x1c */
};

struct horvu_trc {
  uint64_t magic;                 /* 0x00: HORVU_TRC_MAGIC */
  const horvu_trc_ops *ops;       /* 0x08 */
  uint32_t mode;                  /* 0x10: HORVU_TRC_MODE_* ; other values write nothing */
  uint32_t pad14;                 /* 0x14 */
  uint64_t rsvd18[2];             /* 0x18 */
  uint8_t enabled;                /* 0x28: bit 0x1: tracing switched on (mode 1) */
  uint8_t pad29[7];               /* 0x29 */
  uint64_t rsvd30[2];             /* 0x30 */
  horvu_trc_event_fn event_check; /* 0x40 */
  horvu_trc_filter_fn filter;     /* 0x48 */
  horvu_trc_write_fn write;       /* 0x50 */
  horvu_trc_adjust_fn adjust;     /* 0x58 */
  uint64_t rsvd60[8];             /* 0x60 */
  horvu_trc_thread **threads;     /* 0xa0: HORVU_MAX_THREADS entries */
  uint32_t thread_flags;          /* 0xa8: bit 0x1: indexed by __horvu_thid, else entry 0 */
  uint32_t padac;                 /* 0xac */
};

/* ------------------------------------------------------------------ */
/* Entry points of the transport library                               */
/* ------------------------------------------------------------------ */

/* Found by name through trelk_dlsym.  The argument is the transport context
 * (a trelk_ctx; checked for its magic and version). NULL on a bad context. */
horvu_ctx *trelk_get_horvu_ctxt(void *lctx);
horvu_memctx *trelk_get_horvu_mem_ctxt(void *lctx);
typedef horvu_ctx *(*trelk_get_horvu_ctxt_fn)(void *lctx);
typedef horvu_memctx *(*trelk_get_horvu_mem_ctxt_fn)(void *lctx);

/* The calling thread's index as a function (assigns it on first use). */
uint32_t horvu_thread_index(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The calling thread's index, below HORVU_MAX_THREADS.  In C++ the first
 * read in a thread assigns it; C code should call horvu_thread_index() once
 * per thread before reading the variable. */
#ifdef __cplusplus
extern thread_local uint32_t __horvu_thid;
#else
extern _Thread_local uint32_t __horvu_thid;
#endif

/* ------------------------------------------------------------------ */
/* Layout checks                                                       */
/* ------------------------------------------------------------------ */
#ifdef __cplusplus
#define HORVU_SA_(c, m) static_assert(c, m)
#else
#define HORVU_SA_(c, m) _Static_assert(c, m)
#endif
HORVU_SA_(sizeof(horvu_chunk_cbs) == 24, "horvu_chunk_cbs size");
HORVU_SA_(offsetof(horvu_chunk_cbs, alloc) == 8 && offsetof(horvu_chunk_cbs, release) == 16, "horvu_chunk_cbs");
HORVU_SA_(sizeof(horvu_mpool_parms) == 72, "horvu_mpool_parms size");
HORVU_SA_(offsetof(horvu_mpool_parms, elem_size) == 8 && offsetof(horvu_mpool_parms, per_chunk) == 12 &&
              offsetof(horvu_mpool_parms, max_elems) == 16 && offsetof(horvu_mpool_parms, attr) == 20 &&
              offsetof(horvu_mpool_parms, flags) == 24 && offsetof(horvu_mpool_parms, memctx) == 32 &&
              offsetof(horvu_mpool_parms, chunk_cbs) == 40 && offsetof(horvu_mpool_parms, chunk_ctx) == 48 &&
              offsetof(horvu_mpool_parms, name) == 56,
          "horvu_mpool_parms offsets");
HORVU_SA_(sizeof(horvu_coll_parms) == 64, "horvu_coll_parms size");
HORVU_SA_(offsetof(horvu_coll_parms, flags) == 8 && offsetof(horvu_coll_parms, memctx) == 16 &&
              offsetof(horvu_coll_parms, cmp) == 24 && offsetof(horvu_coll_parms, kind) == 32 &&
              offsetof(horvu_coll_parms, elem_size) == 40 && offsetof(horvu_coll_parms, max_elems) == 48 &&
              offsetof(horvu_coll_parms, name) == 56,
          "horvu_coll_parms offsets");
HORVU_SA_(sizeof(horvu_cache_dims) == 12, "horvu_cache_dims size");
HORVU_SA_(sizeof(horvu_cache_parms) == 32, "horvu_cache_parms size");
HORVU_SA_(offsetof(horvu_cache_parms, version) == 2 && offsetof(horvu_cache_parms, value_size) == 4 &&
              offsetof(horvu_cache_parms, key_words) == 8 && offsetof(horvu_cache_parms, dims) == 16 &&
              offsetof(horvu_cache_parms, memctx) == 24,
          "horvu_cache_parms offsets");
HORVU_SA_(offsetof(horvu_ctx_ops, new_mpool) == 1 * 8 && offsetof(horvu_ctx_ops, new_coll) == 3 * 8 &&
              offsetof(horvu_ctx_ops, new_cache_svc) == 28 * 8 && offsetof(horvu_ctx_ops, get_trc) == 55 * 8,
          "horvu_ctx_ops slots");
HORVU_SA_(offsetof(horvu_ctx, assert_arg) == 0x08 && offsetof(horvu_ctx, horvu_assert_hook) == 0x10 &&
              offsetof(horvu_ctx, horvu_assert_hook_alt) == 0x18,
          "horvu_ctx assertion hook");
HORVU_SA_(offsetof(horvu_memctx_ops, alloc) == 0 && offsetof(horvu_memctx_ops, free) == 3 * 8 &&
              offsetof(horvu_memctx_ops, derive) == 6 * 8,
          "horvu_memctx_ops slots");
HORVU_SA_(offsetof(horvu_mpool_ops, destroy) == 0 && offsetof(horvu_mpool_ops, get_buf) == 2 * 8 &&
              offsetof(horvu_mpool_ops, alloc) == 3 * 8 && offsetof(horvu_mpool_ops, free) == 4 * 8 &&
              offsetof(horvu_mpool_ops, key_of) == 7 * 8 && offsetof(horvu_mpool_ops, get_by_index) == 9 * 8,
          "horvu_mpool_ops slots");
HORVU_SA_(offsetof(horvu_coll_ops, alloc) == 0 && offsetof(horvu_coll_ops, insert) == 8 &&
              offsetof(horvu_coll_ops, free) == 16 && offsetof(horvu_coll_ops, find) == 32 &&
              offsetof(horvu_coll_ops, destroy) == 40,
          "horvu_coll_ops slots");
HORVU_SA_(offsetof(horvu_cache_ops, lookup) == 16 && offsetof(horvu_cache_ops, destroy) == 24, "horvu_cache_ops slots");
HORVU_SA_(offsetof(horvu_trc_ops, entrypt) == 16 && offsetof(horvu_trc_ops, log) == 24, "horvu_trc_ops slots");
HORVU_SA_(offsetof(horvu_trc_event, bits8) == 8 && offsetof(horvu_trc_event, bits16) == 16 &&
              offsetof(horvu_trc_event, bits24) == 24,
          "horvu_trc_event");
HORVU_SA_(offsetof(horvu_trc_thread, event) == 0x08 && offsetof(horvu_trc_thread, flags) == 0x10 &&
              offsetof(horvu_trc_thread, on) == 0x14,
          "horvu_trc_thread");
HORVU_SA_(offsetof(horvu_trc, ops) == 0x08 && offsetof(horvu_trc, mode) == 0x10 &&
              offsetof(horvu_trc, enabled) == 0x28 && offsetof(horvu_trc, event_check) == 0x40 &&
              offsetof(horvu_trc, filter) == 0x48 && offsetof(horvu_trc, write) == 0x50 &&
              offsetof(horvu_trc, adjust) == 0x58 && offsetof(horvu_trc, threads) == 0xa0 &&
              offsetof(horvu_trc, thread_flags) == 0xa8,
          "horvu_trc offsets");
#undef HORVU_SA_

#endif /* TRELK_HORVU_H */
