/* jev operations: the folder's own helpers.
 *
 * The internal operations' pool, the cache hints of one-sided operations,
 * and the dispatch with its three builders, which turn a submitted
 * descriptor into the transport's send, RDMA or atomic request.
 */
#ifndef JEV_OPS_JEV_OPS_INT_H
#define JEV_OPS_JEV_OPS_INT_H

#include <stddef.h>
#include <stdint.h>

#include "ops/jev_ops.h"

/* ------------------------------------------------------------------ */
/* Internal operations                                                 */
/* ------------------------------------------------------------------ */

/* An internal operation for descriptor aop on remote queue q (NULL for a
 * direct operation): self-linked, INPROGjeviaopstate, with its index,
 * incarnation and cookie. NULL when the pool has none left; the
 * descriptor's status pair is then {2, 8}. */
jev_iaop *jev_create_iaop(jev_ctx *ctx, jev_que *q, jev_aop *aop);

/* ------------------------------------------------------------------ */
/* Cache hints                                                         */
/* ------------------------------------------------------------------ */

/* Kinds of hint keys */
#define JEV_HINT_MSGSND 0u   /* message sends of direct operations */
#define JEV_HINT_ONESIDED 1u /* RDMA and atomic operations */

/* The 16-byte value of the cache service: the transport's hint (the
 * library only ever clears it) and the serial of the target process it was
 * made for. Its key is {kind, group id, process id}. */
typedef struct jev_hint_slot {
  uint64_t hint_jev_hint_slot;
  uint32_t serial_jev_hint_slot;
  uint32_t pad_jev_hint_slot;
} jev_hint_slot;
static_assert(sizeof(jev_hint_slot) == 16, "jev_hint_slot size");
static_assert(offsetof(jev_hint_slot, serial_jev_hint_slot) == 8, "jev_hint_slot serial");

/* The hint slot of a target, or NULL (no cache service entry). A slot whose
 * hint was made for another serial of the target (the process restarted)
 * has its hint cleared. */
jev_hint_slot *jev_get_cachehint(jev_ctx *ctx, uint32_t kind, uint32_t grpid, uint32_t pid, uint32_t serial);

/* ------------------------------------------------------------------ */
/* Dispatch and builders                                               */
/* ------------------------------------------------------------------ */

/* Dispatch results (the ret the status pair holds or would hold) */
#define JEV_DISP_DONE 0u   /* the transport completed it at once; no completion follows */
#define JEV_DISP_FAILED 1u /* status pair {1, error} */
#define JEV_DISP_RETRY 2u  /* status pair {2, error} */
#define JEV_DISP_INPROG 3u /* a completion with the cookie follows on the send completion queue */

/* Per-operation extension records: (subtype, rev2) of class 1 */
#define JEV_OPEXT_CSUM 6u
#define JEV_OPEXT_CSUM_REV2 2u
#define JEV_OPEXT_CSUM_KIND_OFF 33u /* payload offset of the checksum kind */
#define JEV_OPEXT_TPID 32u
#define JEV_OPEXT_TPID_REV2 3u
#define JEV_OPEXT_TPID_OFF 32u /* payload offset of the target process id */

/* The one place where a submitted descriptor meets the transport. The
 * caller has checked the descriptor's ownership and set ctx_jev_aop.
 * Checks the facilities and what the operation type needs (a broken
 * interface ends the process), refuses with {1, 4} before any transport
 * call what the request forms cannot carry or what came from a peer and
 * fails its check (more than 4 vectors of a kind, an atomic without remote
 * key, a remote key refused by jev_check_peer_key), picks the cache hint
 * of one-sided operations, and hands the descriptor to its builder. peer
 * is the target's port id (sends only), cookie 0 for a synchronous send,
 * *bytes receives the bytes of the operation, hint is the caller's hint
 * word (or NULL), rpid the target process (0: none). Returns a JEV_DISP_*
 * result; bytes of a result 0 or 3 go to SENTjevstat. */
uint32_t jev_dispatch_aop(jev_ctx *ctx, jev_aop *aop, void *port, const void *peer, uint64_t cookie, uint64_t *bytes,
                          void *hint, uint32_t rpid);

/* The builders, called only through jev_dispatch_aop (which has refused
 * what they cannot carry). Each writes the status pair from the transport's
 * answer and returns the JEV_DISP_* result. */
uint32_t jev_send(jev_ctx *ctx, uint64_t cookie, jev_aop *aop, void *port, const void *peer, uint64_t *bytes,
                  void *hint, uint32_t rpid);
uint32_t jev_rdma(jev_ctx *ctx, uint64_t cookie, jev_aop *aop, void *port, uint64_t *bytes, void *hint);
uint32_t jev_atomic(jev_ctx *ctx, uint64_t cookie, jev_aop *aop, void *port, uint64_t *bytes, void *hint);

#endif /* JEV_OPS_JEV_OPS_INT_H */
