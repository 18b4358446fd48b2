/* The client's operation descriptor (its version and ownership checks),
 * the internal operation that carries a submitted descriptor, and the
 * fields of the remote-queue part that other folders read. */
#include "ops/jev_ops_int.h"

// jev_create_iaop takes this bias off the pool's incarnation before it goes into the cookie, so
// both constants have to change together.
static_assert(JEV_IAOP_INC_BIAS == HORVU_MPOOL_COOKIE_BIAS, "the pool skips the incarnation of cookie 0");

// Indexed by operation type in jev_aopstr, so the order must follow the type values. The array has
// a fixed size: a name left out at the end would compile and read as NULL.
const char *const jev_aop_type_str[JEV_AOP_NTYPES] = {"RdmaRead",     "RdmaReadMsg", "RdmaWrite",
                                                      "RdmaWriteMsg", "AtomCas",     "AtomFadd",
                                                      "MsgSnd",       "MsgRcv",      "RdmaReadGather"};

/* ------------------------------------------------------------------ */
/* Descriptor checks                                                   */
/* ------------------------------------------------------------------ */

int jev_validate_aop(jev_ctx *ctx, const jev_aop *aop, uint64_t magic) {
  const unsigned long long version = aop->magic_jev_aop & JEV_AOP_VERSION_MASK;
  JEV_ASSERT(ctx, version == JEV_AOP_VERSION1 || version == JEV_AOP_VERSION2,
             "AOP:%p given version: %llu, expected version: %llu or %llu\n", (const void *)aop, version,
             (unsigned long long)JEV_AOP_VERSION1, (unsigned long long)JEV_AOP_VERSION2);
  // Only the owner bits of both words are compared; the version bits were judged above.
  const unsigned long long owner = aop->magic_jev_aop & JEV_AOP_OWNER_MASK;
  JEV_ASSERT(ctx, owner == (magic & JEV_AOP_OWNER_MASK), "AOP:%p given magic: %llx, expected magic %llx\n",
             (const void *)aop, owner, (unsigned long long)magic);
  return 1;
}

int jev_validate_client_aop(jev_ctx *ctx, const jev_aop *aop) {
  return jev_validate_aop(ctx, aop, JEV_AOP_CLIENT_MAGIC);
}

// Run by scq_take on a completion, before the descriptor goes back to the client. The back pointer
// must still name the completing operation; jev_create_iaop does not set it.
int jev_validate_server_aop(jev_ctx *ctx, const jev_aop *aop, const jev_iaop *iaop) {
  jev_validate_aop(ctx, aop, JEV_AOP_SERVER_MAGIC);
  JEV_ASSERT(ctx, aop->ext_jev_aop == iaop, "AOP %p Reused while still dispatched\n", (const void *)aop);
  return 1;
}

/* ------------------------------------------------------------------ */
/* Internal operations                                                 */
/* ------------------------------------------------------------------ */

jev_iaop *jev_create_iaop(jev_ctx *ctx, jev_que *q, jev_aop *aop) {
  horvu_mpool *pool = ctx->iaoppool_jev_ctx;
  horvu_mpool_ref ref = {0, 0};
  // A context without a pool is handled like an exhausted one: the descriptor gets JEV_RETRY and
  // the caller NULL.
  jev_iaop *op = pool != nullptr ? static_cast<jev_iaop *>(pool->ops->alloc(pool, &ref)) : nullptr;
  if (op == nullptr) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "MSGQ NO IAOP MEMORY\n%s", "");
    jev_set_rs(&aop->rqs_jev_aop, JEV_RETRY, JEV_ERR_NOMEM);
    return nullptr;
  }
  /* Pool elements keep what their last user left in them. */
  jev_list_init(&op->link_jev_iaop);
  // A leftover ABANDONjeviaopstate would make scq_take drop the completion undelivered.
  op->stat_jev_iaop = INPROGjeviaopstate;
  op->pad_jev_iaop = 0;
  op->q_jev_iaop = q;
  // scq_take subtracts this count from the statistics when a send fails, so a stale value would
  // skew them.
  op->bytes_jev_iaop = 0;
  op->aop_jev_iaop = aop;
  op->idx_jev_iaop = ref.index;
  op->inc_jev_iaop = ref.incarnation - JEV_IAOP_INC_BIAS;
  // scq_take splits the cookie again: 0x0000000500000002 means index 5, incarnation 2. An
  // incarnation that differs from the element's trips its assertion, which exposes a completion
  // meant for an earlier use.
  op->cookie_jev_iaop = jev_op_cookie(op->idx_jev_iaop, op->inc_jev_iaop);
  return op;
}

/* ------------------------------------------------------------------ */
/* Remote-queue part                                                   */
/* ------------------------------------------------------------------ */

uint32_t jev_rque_rpid(jev_que *q) { return jev_que_rque(q)->rpid_jev_rque; }

void *jev_rque_lpid(jev_que *q) { return jev_que_rque(q)->lpid_jev_rque; }
