/* jev operations: what the operations folder offers the other jev folders.
 *
 * The message header that starts every jev message and its checks, the
 * byte counters, and the operations on remote queues: open and close,
 * submission, direct operations, progress and waiting, the notification
 * and write-space callbacks of the transport, and the fields of the
 * remote-queue part that other folders read. The functions that are not
 * built yet answer "not available" (ops/jev_not_available.cpp).
 */
#ifndef JEV_OPS_JEV_OPS_H
#define JEV_OPS_JEV_OPS_H

#include <stddef.h>
#include <stdint.h>

#include "context/jev_context.h"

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
uint32_t jev_convert_hdr(jev_hdr *hdr);
/* 1 valid, 0 bad magic (with trace lines). */
int jev_validate_hdr(jev_ctx *ctx, jev_hdr *hdr);

/* ------------------------------------------------------------------ */
/* Byte counters                                                       */
/* ------------------------------------------------------------------ */

/* Selectors of jev_add_stat / jev_get_stat */
#define SENTjevstat 1u
#define RCVDjevstat 2u
#define TOTRCVDjevstat 3u
#define TOTSNDjevstat 4u

/* Adds delta to the counter selected (target: the context for 1 and 2,
 * the local-queue part for 3, the remote-queue part for 4). */
void jev_add_stat(void *target, uint32_t selector, int64_t delta);
uint64_t jev_get_stat(jev_ctx *ctx, uint32_t selector);

/* ------------------------------------------------------------------ */
/* Remote queues, operations, progress and waiting                     */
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

/* Fields of the remote-queue part: the target's process id, the address of
 * the copy of its port id, the sent-bytes counter (TOTSNDjevstat). */
uint32_t jev_rque_rpid(jev_que *q);
void *jev_rque_lpid(jev_que *q);
uint64_t *jev_rque_totsnd(void *rq);

#endif /* JEV_OPS_JEV_OPS_H */
