/* Liveness of a target group member, and the cancel check of in-flight
 * one-sided operations towards members that are gone.
 *
 * The library keeps no membership state: it reads the host's (the shared
 * group table or the per-process group client, trelk/grpstate.h) with
 * single loads, as the host changes it while the library reads. Group ids
 * and instance numbers come from peers' names and keys; one outside what
 * the host's arrays cover has no member.
 */
#include "ops/jev_ops_int.h"
#include "trelk/grpstate.h"

namespace {

constexpr uint32_t kLiveMsg = 0x22100002u;

template <typename T>
T load(const T *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

/* The shared-table form of the rule. */
int table_alive(jev_ctx *ctx, uint32_t grpid, uint32_t s, const char *tag) {
  JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "%s:Using QEV tobiv Grp mgmt for CTX=%p\n", tag, (void *)ctx);
  if (s == JEV_GRPSER_INVALID) {
    JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "%s: MCTX %p Grpid:%u GrpSer:%u ctx->grpser:%u INVALID\n", tag,
              (void *)ctx, grpid, s, ctx->grpser_jev_ctx);
    return 1;
  }
  const qev_grp_table *t = static_cast<const qev_grp_table *>(ctx->qevgrp_jev_ctx);
  if (t == nullptr || grpid >= load(&t->count_qev_grp_table)) return 1;
  qev_grp_entry *const *ents = load(&t->ent_qev_grp_table);
  const qev_grp_entry *e = ents != nullptr ? load(&ents[grpid]) : nullptr;
  if (e == nullptr) return 1;
  /* One read of each: the decision is made on these two values. */
  const uint8_t f = load(&e->flags_qev_grp_entry);
  const uint32_t ser = load(&e->ser_qev_grp_entry);
  if (s == ser && !(f & QEVGRPDOWN)) return 1;
  if (f & QEVGRPACTIVE) return s >= ser;
  if (f & QEVGRPDOWN) return s > ser;
  return 1;
}

/* One list of the cancel check (a queue's submitted operations or the
 * direct operations): 0 looked through, 1 a peer was disconnected, 2 a
 * disconnect failed. */
int cancelchk_list(jev_ctx *ctx, jev_list *head, jev_rque *rq) {
  JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "CANCELCHK: lk=%p rq=%p direct_ops=%u\n",
            jev_list_empty(head) ? nullptr : (void *)head->wrplknxt, (void *)rq, rq != nullptr ? 1u : 0u);
  for (jev_list *l = head->wrplknxt; l != head; l = l->wrplknxt) {
    jev_iaop *iaop = jev_iaop_of_link(l);
    const jev_aop *aop = iaop->aop_jev_iaop;
    JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "CANCELCHK: lk=%p ; iaop=%p op=%u\n", (void *)iaop, (void *)iaop,
              aop->op_jev_aop);
    if (!jev_aop_is_onesided(aop->op_jev_aop)) continue;
    if (aop->op_jev_aop == jevaopRdmaReadGather)
      JEV_ASSERT(ctx, iaop->aop_jev_iaop->icnt_regcnt_jev_aop, "JEV_CANCELCHK: 0/invalid rem reg count\n");
    jev_key *key = const_cast<jev_key *>(jev_aop_rkey(aop));
    JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "CANCELCHK: key=%p, rbid=%p\n", (void *)key,
              key != nullptr ? jev_tkey(key) : nullptr);
    if (key == nullptr) continue;
    uint32_t grpid = JEV_GRPSER_INVALID, none = JEV_GRPSER_INVALID;
    uint32_t *serial = &none;
    if (key->flags_jev_key & jevkeyflgINST) {
      grpid = key->grpid_jev_key;
      serial = &key->grpser_jev_key;
    }
    const int alive = jev_group_alive(ctx, grpid, serial, "JEV_CANCELCHK");
    JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "CANCELCHK: isactive=%u grpid=%u, grpser=%u\n", (unsigned)alive, grpid,
              *serial);
    if (alive) continue;
    const void *peer = jev_key_peer(ctx, key);
    if (peer == nullptr) {
      /* Nothing names the owner's port: there is no connection to drop. */
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "CANCELCHK: no peer known for key %p, AOP=%p not cancelled\n", (void *)key,
                (void *)iaop);
      continue;
    }
    const uint32_t st = jev_disconnect(ctx, ctx->lpt_jev_ctx, peer, nullptr);
    if (st == TRELK_DONE) return 1;
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "CANCELCHK: CANCEL ERROR=%u AOP=%p REMOTE QUEUE=%p\n", st, (void *)iaop,
              (void *)rq);
    return 2;
  }
  return 0;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* The liveness rule                                                   */
/* ------------------------------------------------------------------ */

int32_t jev_get_reminst_state(jev_ctx *ctx, uint32_t inst, uint32_t *serial) {
  if (inst == JEV_GRPSER_INVALID) return 1;
  const wuq_grp_client *c = static_cast<const wuq_grp_client *>(ctx->wuqgrp_jev_ctx);
  uint8_t *const *cmap = nullptr;
  const uint32_t *cbin = nullptr;
  uint32_t present = 0, inc = 0;
  if (c != nullptr) {
    cmap = load(&c->cmap_wuq_grp_client);
    cbin = load(&c->cbin_wuq_grp_client);
    /* An instance outside the arrays is no member. */
    if (inst < load(&c->ninst_wuq_grp_client) && cmap != nullptr && cbin != nullptr) {
      const uint8_t *map = load(cmap);
      if (map != nullptr) present = (load(&map[inst / 8]) >> (inst % 8)) & 1u;
      inc = load(&cbin[inst]);
    }
  }
  JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9,
            "Check Instance %u state: cmapaddr=%p ; cbinaddr=%p myinc = %u cbin[] = %u curstate = %u binc = %u\n", inst,
            (const void *)cmap, (const void *)cbin, ctx->grpser_jev_ctx, inc, present, *serial);
  if (!present) return *serial == JEV_GRPSER_INVALID ? 1 : 0;
  if (*serial == JEV_GRPSER_INVALID) {
    JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "Fixing GrpSer to %u\n", inc);
    *serial = inc;
  }
  const uint32_t mine = ctx->grpser_jev_ctx > *serial ? ctx->grpser_jev_ctx : *serial;
  if (mine >= inc) return 1;
  JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "Inst %u bounce mybinc %u; rembinc %u; sending to binc %u\n", inst,
            ctx->grpser_jev_ctx, inc, *serial);
  return 0;
}

int jev_group_alive(jev_ctx *ctx, uint32_t grpid, uint32_t *serial, const char *tag) {
  if (ctx->wuqgrp_jev_ctx == nullptr) return table_alive(ctx, grpid, *serial, tag);
  JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "%s: Using WUQ tobr Grp mgmt for CTX=%p\n", tag, (void *)ctx);
  if (!(ctx->initflg_jev_ctx & jevinitIMMCLIENT)) {
    JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "%s: MCTX %p grpid:%u grpser:%u ;  No Immediate client\n", tag,
              (void *)ctx, grpid, *serial);
    return 1;
  }
  const int alive = jev_get_reminst_state(ctx, grpid, serial) != 0;
  if (alive)
    JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "%s: MCTX %p grpid:%u grpser:%u Instance Active\n", tag, (void *)ctx,
              grpid, *serial);
  else
    JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "%s: MCTX %p grpid:%u grpser:%u : Instance bounced/down\n", tag,
              (void *)ctx, grpid, *serial);
  return alive;
}

/* ------------------------------------------------------------------ */
/* The cancel check                                                    */
/* ------------------------------------------------------------------ */

int32_t jev_cancelchk(jev_ctx *ctx, jev_rqs *mrqs, uint64_t unused1, uint64_t unused2) {
  (void)mrqs;
  (void)unused1;
  (void)unused2;
  jev_list *psend = &ctx->psend_jev_ctx;
  JEV_TRACE(ctx, 3, kLiveMsg, JEV_TRC_CLASS9, "CANCELCHK: mctx=%p qlk=%p direct_ops=%u\n", (void *)ctx,
            jev_list_empty(psend) ? nullptr : (void *)psend->wrplknxt, 1u);
  /* Only queues with operations waiting for the transport are looked at. */
  for (jev_list *l = psend->wrplknxt, *next; l != psend; l = next) {
    next = l->wrplknxt;
    jev_rque *rq = jev_rque_of_plink(l);
    if (cancelchk_list(ctx, &rq->iaop_jev_rque, rq) == 2) return 1;
  }
  return cancelchk_list(ctx, &ctx->iaop_jev_ctx, nullptr) == 2 ? 1 : 0;
}
