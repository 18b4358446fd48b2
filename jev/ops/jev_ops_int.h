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
/* Transport calls                                                     */
/* ------------------------------------------------------------------ */

/* One call into the context's transport context, with its error record
 * cleared first; answers the transport status (l filled). A transport
 * context that fails its header test is never called: a failure with
 * TRELK_EINVAL. */
template <typename Call>
uint32_t jev_transport_call(jev_ctx *ctx, lrqs *l, Call call) {
  trelk_ctx *lctx = ctx->lctx_jev_ctx;
  if (!jev_lctx_ok(lctx)) {
    l->status = TRELK_ERROR;
    l->err = TRELK_EINVAL;
    return TRELK_ERROR;
  }
  jev_clear_lerr(ctx);
  return call(lctx);
}

/* The transport key inside a registration key. */
static inline const void *jev_tkey(const jev_key *k) { return reinterpret_cast<const uint8_t *>(k) + JEV_KEY_HDRLEN; }

/* The transport's address of the process that owns a registration key
 * (its transport part); NULL when the transport knows none. */
const void *jev_key_peer(jev_ctx *ctx, const jev_key *key);
/* Drops the connection of port to peer (a transport port address); the
 * transport status. */
uint32_t jev_disconnect(jev_ctx *ctx, void *port, const void *peer, trelkext *ext);

/* ------------------------------------------------------------------ */
/* Operation types                                                     */
/* ------------------------------------------------------------------ */

/* One-sided types: the RDMA types and the atomics. */
static inline bool jev_aop_is_onesided(uint32_t op) { return op <= jevaopAtomFadd || op == jevaopRdmaReadGather; }
/* The remote key of a one-sided descriptor: region 0's for a gather. */
static inline const jev_key *jev_aop_rkey(const jev_aop *aop) {
  return aop->op_jev_aop == jevaopRdmaReadGather ? aop->rvec_jev_aop[0].key_jev_vec : aop->rkey_jev_aop;
}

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

/* ------------------------------------------------------------------ */
/* Submission and queued operations                                    */
/* ------------------------------------------------------------------ */

/* The two forms of jev_op after its checks: without and with a completion
 * callback. Each answers the ret of the descriptor's status pair. */
uint32_t jev_op_sync(jev_ctx *ctx, jev_que *q, jev_aop *aop);
uint32_t jev_op_async(jev_ctx *ctx, jev_que *q, jev_aop *aop);
/* Sets the descriptor's context and dispatches it (jev_dispatch_aop's
 * arguments and result). */
uint32_t jev_op_int(jev_ctx *ctx, jev_aop *aop, void *port, const void *peer, uint64_t cookie, uint64_t *bytes,
                    void *hint, uint32_t rpid);
/* The status pair of a dispatch that finished the operation (result 0:
 * {0, 0}) or handed it over (3: {3, 0}), so that no failure of an earlier
 * use of the descriptor is left in it; other results keep what the
 * builder wrote. Answers the result. */
uint32_t jev_aop_settle(jev_aop *aop, uint32_t result);
/* Queues an operation behind the others of its queue (the queue joins
 * psend_jev_ctx with its first). */
void jev_add_aop_pending(jev_ctx *ctx, jev_iaop *iaop, jev_que *q);
/* Hands a queue's queued operations to the transport, oldest first:
 * JEV_PEND_FAILED one of them failed (it is completed with its failure
 * through the internal completion list), JEV_PEND_BUSY the transport is
 * still busy, JEV_PEND_EMPTY none is left. */
#define JEV_PEND_FAILED 1u
#define JEV_PEND_BUSY 2u
#define JEV_PEND_EMPTY 3u
uint32_t jev_proc_rq_pending(jev_ctx *ctx, jev_que *q);
/* Ends every queued operation of a queue that is being closed with
 * {1, 3}, oldest first, each through its completion callback. */
void jev_rq_cancel_ops(jev_ctx *ctx, jev_que *q);

/* ------------------------------------------------------------------ */
/* Completions                                                         */
/* ------------------------------------------------------------------ */

/* Gives the descriptor of iaop back to its client and calls its
 * completion callback (when it has one) with the context and the
 * operation's queue marked as inside a callback; answers the callback's
 * answer (1 without a callback). The caller has unlinked iaop and returns
 * it to the pool afterwards. */
int jev_deliver_aop(jev_ctx *ctx, jev_iaop *iaop);
/* Delivers the completions queued inside the library, in order; answers
 * how many callbacks ran. */
uint32_t jev_process_pending_scmpl(jev_ctx *ctx, uint8_t *stop);
/* The progress pass's walk of the send completion queue, and its
 * per-notification callback. */
uint32_t jev_process_scq(jev_ctx *ctx, trelk_ncq *scq, uint8_t *stop);
uint32_t jev_process_scqi(void *iterarg, trelk_notify *n, void *arg);
/* Takes every notification out of the send completion queue without a
 * callback: silent and callback-less successes end, every other
 * completion goes to the tail of the internal completion list. */
void jev_drain_scq(jev_ctx *ctx, trelk_ncq *scq);

/* ------------------------------------------------------------------ */
/* Liveness of group members                                           */
/* ------------------------------------------------------------------ */

/* The liveness rule: 1 when the target (group id, and the serial it had
 * when it published the name or key; the process-area form may pin an
 * unknown serial to the member's current incarnation) is the same live
 * incarnation, else 0. tag prefixes the trace lines. */
int jev_group_alive(jev_ctx *ctx, uint32_t grpid, uint32_t *serial, const char *tag);
/* The process-area form: 1 alive, 0 not. */
int32_t jev_get_reminst_state(jev_ctx *ctx, uint32_t inst, uint32_t *serial);

/* ------------------------------------------------------------------ */
/* Remote queues                                                       */
/* ------------------------------------------------------------------ */

/* Longest wait, in milliseconds, for a transport that completes nothing
 * of the operations still in flight on a queue being closed; every
 * completion starts the wait again. (At teardown what is still in flight
 * gets one wait of JEV_DRAIN_WAIT_MS.) */
#define JEV_DRAIN_IDLE_MS 5000u
/* One wait of the transport while operations are drained. */
#define JEV_DRAIN_WAIT_MS 10u

#endif /* JEV_OPS_JEV_OPS_INT_H */
