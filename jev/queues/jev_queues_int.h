/* jev local queues: helpers the files of the queues folder share among
 * themselves. What the folder offers the others is declared in
 * queues/jev_queues.h. */
#ifndef JEV_QUEUES_JEV_QUEUES_INT_H
#define JEV_QUEUES_JEV_QUEUES_INT_H

#include <stddef.h>
#include <stdint.h>

#include "queues/jev_queues.h"

/* The low 32 bits of JEV_QUE_MAGIC, as the validation trace prints them. */
#define JEV_QUE_MAGIC_LO 1432778632u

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

/* ------------------------------------------------------------------ */
/* Creation and deletion                                               */
/* ------------------------------------------------------------------ */

/* The common constructor of jev_create (drm 0) and jev_create_drmq (drm 1):
 * the record with its port and name, or NULL with the status set. */
jev_que *jev_create_int(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname, uint64_t size, uint64_t nmsgs,
                        uint32_t flags, uint64_t cookie, uint64_t uctx, trelkext *ext, uint32_t drm);
void jev_parse_lqflags(jev_ctx *ctx, jev_lque *lq, uint32_t flags, void *md, trelkext *recs, uint32_t *room,
                       trelkext **chain);
/* 1 done; 0 the creation is refused (a mixed-transport queue). */
int jev_lque_prepare_opts(jev_ctx *ctx, jev_lque *lq, const trelkext *ext);
int jev_int_fire_qcb(jev_que *q, uint32_t event, jev_rqs *rs);
/* The library-owned receive buffers of an ordinary queue: 1 all posted. */
int32_t jev_create_lque_bufs(jev_que *q);
void jev_delete_lque_pools(jev_que *q);

/* ------------------------------------------------------------------ */
/* Receive notification queues                                         */
/* ------------------------------------------------------------------ */

uint32_t jev_process_rcqi(void *iterarg, trelk_notify *n, void *arg);
uint32_t jev_drain_rcqi(void *iterarg, trelk_notify *n, void *arg);
/* Takes the notifications of one queue out of a notification queue without
 * delivering them (undo of a creation). */
void jev_discard_rcq(jev_ctx *ctx, trelk_ncq *ncq, jev_lque *lq);

/* ------------------------------------------------------------------ */
/* Network names                                                       */
/* ------------------------------------------------------------------ */

/* Bytes of a name that the bad-name diagnostic shows. */
#define JEV_NAME_DUMPSZ 44u

/* dump_name with the current time given: the rate limit's decision. */
void dump_name_at(jev_ctx *ctx, const jev_name *name, uint64_t now);
void dump_btrace(jev_ctx *ctx);
uint64_t jev_gettimeofday(void);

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

#endif /* JEV_QUEUES_JEV_QUEUES_INT_H */
