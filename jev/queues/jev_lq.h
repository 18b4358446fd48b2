/* Local queues, network names and the receive path: internal declarations.
 *
 * Everything here is internal to the jev source unit. The operations that
 * sit in the context's tables (jev_create, jev_delete, jev_getname, ...)
 * are declared in context/jev_ctx.h; this header adds the helpers that the
 * rest of jev (remote queues, direct operations, the state dump, context
 * teardown) share with the local-queue code.
 */
#ifndef JEV_QUEUES_JEV_LQ_H
#define JEV_QUEUES_JEV_LQ_H

#include <stddef.h>
#include <stdint.h>

#include "context/jev_ctx.h"

/* ------------------------------------------------------------------ */
/* Message header (first 48 bytes of vector 0 of every jev message)    */
/* ------------------------------------------------------------------ */

struct jev_hdr {
  uint32_t estr_jev_hdr;   /* 0: JEV_BYTE_ORDER_WORD in the sender's order */
  uint32_t magic_jev_hdr;  /* 4: JEV_HDR_MAGIC */
  uint8_t op_jev_hdr;      /* 8: sender's operation type (low byte) */
  uint8_t rsvd_jev_hdr[39];
};
static_assert(sizeof(jev_hdr) == 48, "jev_hdr size");
static_assert(offsetof(jev_hdr, magic_jev_hdr) == 4, "jev_hdr magic");
static_assert(offsetof(jev_hdr, op_jev_hdr) == 8, "jev_hdr op");

/* Byte counters of jev_add_stat / jev_get_stat */
#define SENTjevstat 1u
#define RCVDjevstat 2u
#define TOTRCVDjevstat 3u
#define TOTSNDjevstat 4u

/* 1 when the header's byte-order word is this host's, else 0 (a peer of
 * the other byte order is not served). */
uint32_t jev_convert_hdr(jev_hdr *hdr);
/* 1 valid, 0 bad magic (with trace lines). */
int jev_validate_hdr(jev_ctx *ctx, jev_hdr *hdr);

/* ------------------------------------------------------------------ */
/* Network names                                                       */
/* ------------------------------------------------------------------ */

#define JEV_NAME_V1_PIDOFF 40u
#define JEV_NAME_V2_PIDOFF 48u
/* Bytes of a name that the bad-name diagnostic shows. */
#define JEV_NAME_DUMPSZ 44u

/* The fields of a network name after the bounds-checked read. pid points
 * into the name and holds pidsz bytes, all inside the name. */
typedef struct jev_name_view {
  uint32_t version;
  uint32_t dbq;        /* 1 or 0 */
  uint64_t len;        /* total length the name declares */
  uint32_t pidoff;     /* offset of the port id */
  uint32_t nmsgs;
  uint32_t maxsz;
  uint16_t instid;     /* version 2 only, else 0 */
  uint32_t grpid;      /* version 2 only, else JEV_GRPSER_INVALID */
  uint32_t grpser;     /* version 2 only, else JEV_GRPSER_INVALID */
  uint32_t rpid;       /* version 2 only, else 0 */
  uint32_t rpser;      /* version 2 only, else 0 */
  const uint8_t *pid;  /* port id inside the name */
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

void dump_name(jev_ctx *ctx, const jev_name *name);
/* dump_name with the current time given: the rate limit's decision. */
void dump_name_at(jev_ctx *ctx, const jev_name *name, uint64_t now);
void dump_btrace(jev_ctx *ctx);

/* ------------------------------------------------------------------ */
/* Local queues                                                        */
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

/* The common constructor of jev_create (drm 0) and jev_create_drmq (drm 1):
 * the record with its port and name, or NULL with the status set. */
jev_que *jev_create_int(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname, uint64_t size,
                        uint64_t nmsgs, uint32_t flags, uint64_t cookie, uint64_t uctx,
                        trelkext *ext, uint32_t drm);
void jev_parse_lqflags(jev_ctx *ctx, jev_lque *lq, uint32_t flags, void *md, trelkext *recs,
                       uint32_t *room, trelkext **chain);
/* 1 done; 0 the creation is refused (a mixed-transport queue). */
int jev_lque_prepare_opts(jev_ctx *ctx, jev_lque *lq, const trelkext *ext);

/* Receive notification queues */
uint32_t jev_process_rcq(jev_ctx *ctx, trelk_ncq *ncq, uint8_t *stop);
uint32_t jev_process_rcqi(void *iterarg, trelk_notify *n, void *arg);
uint32_t jev_drain_rcqi(void *iterarg, trelk_notify *n, void *arg);
/* Takes the notifications of one queue out of a notification queue without
 * delivering them (undo of a creation). */
void jev_discard_rcq(jev_ctx *ctx, trelk_ncq *ncq, jev_lque *lq);

/* ------------------------------------------------------------------ */
/* Accept path                                                         */
/* ------------------------------------------------------------------ */

#define JEV_SECKIND_UNKNOWN 0u

/* jev security kind of a transport security kind; JEV_SECKIND_UNKNOWN for
 * a kind the library does not know. */
uint32_t jev_trelk2jevsecdata(uint32_t kind);
/* Transport verdict of a client verdict; 0 for a verdict the library does
 * not know (the caller refuses the connection). */
uint32_t jev2trelk_constat(uint32_t verdict);

#endif /* JEV_QUEUES_JEV_LQ_H */
