/* The dispatch of a submitted descriptor and its three builders: a send,
 * an RDMA request (read, write, with a message part, gather) or an atomic
 * request, built on the stack for one transport call; and the cache hints
 * of one-sided operations. */
#include <string.h>

#include "ops/jev_ops_int.h"

namespace {

/* Transport vectors of n jev vectors (n at most JEV_AOP_MAXVEC); answers
 * the sum of their lengths. */
uint64_t jev_tvecs(const jev_vec *v, uint32_t n, trelk_vec *t) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; i++) {
    jev_vec2tvec(&v[i], &t[i]);
    sum += v[i].len_jev_vec;
  }
  return sum;
}

/* Flag bits of a descriptor handed to the transport as request flags. */
uint32_t jev_aop_rqflags(uint32_t f, bool x200) {
  uint32_t r = 0;
  if (f & jevaopflgX100) r |= TRELK_RQF_X100;
  if (f & jevaopflgX8) r |= TRELK_RQF_X8;
  if (x200 && (f & jevaopflgX200)) r |= TRELK_RQF_X200;
  if (f & jevaopflgSILENT) r |= TRELK_RQF_X8000;
  return r;
}

/* The per-operation checksum record of the given kind. */
trelkext *jev_opext_csum(trelkext *rec, uint8_t kind, trelkext *next) {
  jev_ext_build(rec, reservedTRELKEXTTYPE, JEV_OPEXT_CSUM, JEV_OPEXT_CSUM_REV2);
  rec->data_trelkext[JEV_OPEXT_CSUM_KIND_OFF] = kind;
  rec->next_trelkext = next;
  return rec;
}

/* The target-process record of a send. */
trelkext *jev_opext_tpid(trelkext *rec, uint32_t rpid, trelkext *next) {
  jev_ext_build(rec, reservedTRELKEXTTYPE, JEV_OPEXT_TPID, JEV_OPEXT_TPID_REV2);
  memcpy(rec->data_trelkext + JEV_OPEXT_TPID_OFF, &rpid, sizeof rpid);
  rec->next_trelkext = next;
  return rec;
}

/* The status pair after a one-sided request: written only when the
 * transport neither finished it nor took it (RDMA and atomics leave it
 * alone otherwise). */
void jev_onesided_rs(jev_ctx *ctx, jev_aop *aop, const lrqs *l) {
  if (l->status != TRELK_DONE && l->status != TRELK_INPROGRESS)
    jev_set_rs(&aop->rqs_jev_aop, trelk2msqret(l->status), jev_lerr2merr(ctx, l->err));
}

/* Refuses a count above what the request forms hold. */
bool jev_count_ok(jev_ctx *ctx, const jev_aop *aop, const char *what, uint32_t n) {
  if (n <= JEV_AOP_MAXVEC) return true;
  JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "JEV_DISPATCH_AOP: aop %p with %u %s, at most %u, refused\n",
            (const void *)aop, n, what, JEV_AOP_MAXVEC);
  return false;
}

/* What the request forms cannot carry, and remote keys that fail the
 * peer-key check: 1 acceptable; 0 refused with {1, 4}, before anything of
 * the descriptor's remote keys is read beyond the check. */
int jev_aop_acceptable(jev_ctx *ctx, jev_aop *aop) {
  const uint32_t op = aop->op_jev_aop;
  bool ok = true;
  if (jev_aop_is_rdma(op)) ok = jev_count_ok(ctx, aop, "local vectors", aop->lcnt_jev_aop);
  if (ok && op == jevaopRdmaReadGather) ok = jev_count_ok(ctx, aop, "gather regions", aop->icnt_regcnt_jev_aop);
  if (ok && (op <= jevaopRdmaWriteMsg || op == jevaopMsgSnd))
    ok = jev_count_ok(ctx, aop, "message vectors", aop->icnt_regcnt_jev_aop);
  if (ok && op == jevaopRdmaReadGather) {
    for (uint32_t i = 0; ok && i < aop->icnt_regcnt_jev_aop; i++)
      ok = jev_check_peer_key(ctx, aop->rvec_jev_aop[i].key_jev_vec) != 0;
  } else if (ok && op <= jevaopAtomFadd) {
    ok = jev_check_peer_key(ctx, aop->rkey_jev_aop) != 0;
  }
  if (ok) return 1;
  jev_set_rs(&aop->rqs_jev_aop, JEV_FAIL, JEV_ERR_INVAL);
  return 0;
}

/* The hint of a one-sided operation: the cache service's slot of the
 * key's owner when the key carries instance information of this
 * instance, else the caller's. */
void *jev_onesided_hint(jev_ctx *ctx, const jev_key *rkey, void *hint) {
  if (ctx->cachesvc_jev_ctx != nullptr && (rkey->flags_jev_key & jevkeyflgINST) &&
      rkey->instid_jev_key == ctx->instid_jev_ctx)
    return jev_get_cachehint(ctx, JEV_HINT_ONESIDED, rkey->grpid_jev_key, rkey->rpid_jev_key, rkey->rpser_jev_key);
  return hint;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Cache hints                                                         */
/* ------------------------------------------------------------------ */

jev_hint_slot *jev_get_cachehint(jev_ctx *ctx, uint32_t kind, uint32_t grpid, uint32_t pid, uint32_t serial) {
  horvu_cache_svc *svc = ctx->cachesvc_jev_ctx;
  const uint32_t key[3] = {kind & 0xffffu, grpid, pid};
  jev_hint_slot *s = svc != nullptr
                         ? static_cast<jev_hint_slot *>(svc->ops->lookup(svc, key, sizeof key, sizeof(jev_hint_slot)))
                         : nullptr;
  if (s == nullptr) {
    /* A process id above the cache's dimension has no slot by design. */
    if (pid <= ctx->cachedim_jev_ctx[1])
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9,
                "jev_get_cachehint: Failed to get cache value ref - group id: %u\tprocess id: %u\n", grpid, pid);
    return nullptr;
  }
  if (s->hint_jev_hint_slot == 0) {
    s->serial_jev_hint_slot = serial;
  } else if (s->serial_jev_hint_slot != serial) {
    /* The target process was restarted: its old hint is no use. */
    s->hint_jev_hint_slot = 0;
    s->serial_jev_hint_slot = serial;
  }
  return s;
}

/* ------------------------------------------------------------------ */
/* Builders                                                            */
/* ------------------------------------------------------------------ */

uint32_t jev_send(jev_ctx *ctx, uint64_t cookie, jev_aop *aop, void *port, const void *peer, uint64_t *bytes,
                  void *hint, uint32_t rpid) {
  *bytes = 0;
  jev_init_aop_hdr(ctx, aop);
  JEV_ASSERT(ctx, aop->icnt_regcnt_jev_aop, "send - and no msg");
  const uint32_t n = aop->icnt_regcnt_jev_aop;
  trelk_vec tv[JEV_AOP_MAXVEC];
  /* Known before the transport is called: a send that meets a busy
   * transport reports its bytes too. */
  *bytes = jev_tvecs(aop->ivec_jev_aop, n, tv);
  const bool signaled = aop->ncb_jev_aop != nullptr;
  uint32_t flags = jev_aop_rqflags(aop->flags_jev_aop, true);
  if (!signaled) flags |= TRELK_RQF_NOCB;
  JEV_TRACE(ctx, 3, 0, JEV_TRC_CLASS9, "JEV_SEND_OP: TYPE %d, ICNT %d\n", (int)aop->op_jev_aop, (int)n);

  trelkext csum, tpid;
  trelkext *chain = nullptr;
  if (aop->flags_jev_aop & jevaopflgCSUM1)
    chain = jev_opext_csum(&csum, 1, chain);
  else if (aop->flags_jev_aop & jevaopflgCSUM4)
    chain = jev_opext_csum(&csum, 4, chain);
  if (rpid != 0) chain = jev_opext_tpid(&tpid, rpid, chain);

  lrqs l = {0, 0};
  const uint32_t st = jev_transport_call(ctx, &l, [&](trelk_ctx *lctx) {
    return lctx->trelk_send(ctx->lerr_jev_ctx, &l, lctx, port, peer, tv, n, cookie, signaled ? 1u : 0u, flags, 0, 0,
                            hint, chain);
  });
  /* After "done" or "in progress" the err word keeps what it held. */
  if (st != TRELK_DONE && st != TRELK_INPROGRESS) aop->rqs_jev_aop.err_jev_rqs = jev_lerr2merr(ctx, l.err);
  aop->rqs_jev_aop.ret_jev_rqs = trelk2msqret(st);
  return aop->rqs_jev_aop.ret_jev_rqs;
}

uint32_t jev_rdma(jev_ctx *ctx, uint64_t cookie, jev_aop *aop, void *port, uint64_t *bytes, void *hint) {
  *bytes = 0;
  JEV_ASSERT(ctx, aop->lcnt_jev_aop, "JEV_RDMA:NO LCNT? MUST SPECIFY LOCAL ADDR aop %p\n", (const void *)aop);
  const uint32_t op = aop->op_jev_aop;
  trelk_vec lv[JEV_AOP_MAXVEC], mv[JEV_AOP_MAXVEC];
  trelk_rspec rs[JEV_AOP_MAXVEC];
  const uint64_t L = jev_tvecs(aop->lvec_jev_aop, aop->lcnt_jev_aop, lv);
  uint64_t M = 0;
  trelk_rdma_req req;
  memset(&req, 0, sizeof req);
  req.lvec_trelk_rdma_req = lv;
  req.lcnt_trelk_rdma_req = aop->lcnt_jev_aop;
  uint32_t flags = TRELK_RQF_NCQ | jev_aop_rqflags(aop->flags_jev_aop, false);
  if (op == jevaopRdmaReadGather) {
    JEV_ASSERT(ctx, aop->icnt_regcnt_jev_aop, "JEV_RDMA:Zero gather region count!\n");
    flags |= TRELK_RQF_GATHER;
    /* No header and no message: the regions stand at both offsets;
     * rkey_jev_aop is not used. */
    for (uint32_t i = 0; i < aop->icnt_regcnt_jev_aop; i++) {
      const jev_vec &r = aop->rvec_jev_aop[i];
      rs[i].raddr_trelk_rspec = r.addr_jev_vec;
      rs[i].len_trelk_rspec = r.len_jev_vec;
      rs[i].key_trelk_rspec = jev_tkey(r.key_jev_vec);
    }
    req.rspec_trelk_rdma_req = rs;
    static_assert(sizeof(trelk_rspec) == sizeof(trelk_vec), "a region array stands at both offsets");
    req.mvec_trelk_rdma_req = reinterpret_cast<const trelk_vec *>(rs);
    req.mcnt_trelk_rdma_req = aop->icnt_regcnt_jev_aop;
  } else {
    const jev_key *rkey = aop->rkey_jev_aop;
    JEV_ASSERT(ctx, rkey, "JEV_RDMA:RKEY NOT PRESENT\n");
    if (op == jevaopRdmaWrite || op == jevaopRdmaWriteMsg) flags |= TRELK_RQF_WRITE;
    rs[0].raddr_trelk_rspec = aop->rva_jev_aop;
    rs[0].len_trelk_rspec = L;
    rs[0].key_trelk_rspec = jev_tkey(rkey);
    req.rspec_trelk_rdma_req = rs;
    jev_init_aop_hdr(ctx, aop);
    if (aop->icnt_regcnt_jev_aop != 0) {
      M = jev_tvecs(aop->ivec_jev_aop, aop->icnt_regcnt_jev_aop, mv);
      req.mvec_trelk_rdma_req = mv;
    }
    req.mcnt_trelk_rdma_req = aop->icnt_regcnt_jev_aop;
  }
  req.cookie_trelk_rdma_req = cookie;
  req.flags_trelk_rdma_req = flags;
  req.one_trelk_rdma_req = 1;
  req.two_trelk_rdma_req = 2;
  req.hint_trelk_rdma_req = hint;

  trelkext csum;
  trelkext *chain = (aop->flags_jev_aop & jevaopflgCSUM4) ? jev_opext_csum(&csum, 4, nullptr) : nullptr;
  JEV_TRACE(ctx, 3, 0, JEV_TRC_CLASS9, "JEV_RDMA_OP: TYPE %d, FLAGS %x RVA %p ICNT %d PEXT=%p\n", (int)op,
            aop->flags_jev_aop, reinterpret_cast<void *>(static_cast<uintptr_t>(aop->rva_jev_aop)),
            (int)aop->icnt_regcnt_jev_aop, (void *)chain);

  lrqs l = {0, 0};
  const uint32_t st = jev_transport_call(
      ctx, &l, [&](trelk_ctx *lctx) { return lctx->trelk_rdma(ctx->lerr_jev_ctx, &l, lctx, port, &req, chain); });
  jev_onesided_rs(ctx, aop, &l);
  *bytes = L + M;
  return trelk2msqret(st);
}

uint32_t jev_atomic(jev_ctx *ctx, uint64_t cookie, jev_aop *aop, void *port, uint64_t *bytes, void *hint) {
  *bytes = 0;
  trelk_rspec rs;
  rs.raddr_trelk_rspec = aop->rva_jev_aop;
  rs.len_trelk_rspec = sizeof(uint64_t);
  rs.key_trelk_rspec = jev_tkey(aop->rkey_jev_aop);
  trelk_atomic_req req;
  memset(&req, 0, sizeof req);
  req.opnd1_trelk_atomic_req = aop->opnd1_jev_aop;
  req.mask1_trelk_atomic_req = ~0ull;
  req.opnd2_trelk_atomic_req = aop->opnd2_jev_aop;
  req.mask2_trelk_atomic_req = ~0ull;
  req.result_trelk_atomic_req = aop->arva_jev_aop;
  req.rspec_trelk_atomic_req = &rs;
  uint32_t flags = TRELK_RQF_NCQ | (jev_aop_rqflags(aop->flags_jev_aop, false) & ~TRELK_RQF_X100);
  if (aop->op_jev_aop == jevaopAtomCas) flags |= TRELK_RQF_CAS;
  req.flags_trelk_atomic_req = flags;
  req.one_trelk_atomic_req = 1;
  req.cookie_trelk_atomic_req = cookie;
  req.two_trelk_atomic_req = 2;
  req.hint_trelk_atomic_req = hint;
  JEV_TRACE(ctx, 3, 0, JEV_TRC_CLASS9, "JEV_ATOMIC_OP: TYPE %d, RVA %p\n", (int)aop->op_jev_aop,
            reinterpret_cast<void *>(static_cast<uintptr_t>(aop->rva_jev_aop)));

  lrqs l = {0, 0};
  const uint32_t st = jev_transport_call(
      ctx, &l, [&](trelk_ctx *lctx) { return lctx->trelk_atomic(ctx->lerr_jev_ctx, &l, lctx, port, &req, nullptr); });
  /* 8 bytes whatever the answer. */
  *bytes = sizeof(uint64_t);
  jev_onesided_rs(ctx, aop, &l);
  return trelk2msqret(st);
}

/* ------------------------------------------------------------------ */
/* Dispatch                                                            */
/* ------------------------------------------------------------------ */

uint32_t jev_dispatch_aop(jev_ctx *ctx, jev_aop *aop, void *port, const void *peer, uint64_t cookie, uint64_t *bytes,
                          void *hint, uint32_t rpid) {
  const uint32_t op = aop->op_jev_aop;
  uint32_t r = JEV_DISP_FAILED;
  *bytes = 0;
  if (jev_aop_is_rdma(op)) {
    if (!(ctx->facil_jev_ctx & jevfacilRDMA)) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "MSGQ Intialized without RDMA\n%s", "");
      JEV_ASSERT(ctx, 0, "INVALID OP");
    }
    if (aop->ncb_jev_aop == nullptr) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "Cannot do RDMA without ncb\n%s", "");
      JEV_ASSERT(ctx, 0, "INVALID OP");
    }
    const jev_key *rkey;
    if (op == jevaopRdmaReadGather) {
      JEV_ASSERT(ctx, aop->icnt_regcnt_jev_aop != 0, "JEV_DISPATCH_AOP: 0/invalid rem reg count\n");
      rkey = aop->rvec_jev_aop[0].key_jev_vec;
    } else {
      rkey = aop->rkey_jev_aop;
    }
    JEV_ASSERT(ctx, rkey != nullptr, "JEV_DISPATCH_AOP: NULL rkey for RDMA op\n");
    if (!jev_aop_acceptable(ctx, aop))
      r = JEV_DISP_FAILED;
    else
      r = jev_rdma(ctx, cookie, aop, port, bytes, jev_onesided_hint(ctx, rkey, hint));
  } else if (op == jevaopAtomCas || op == jevaopAtomFadd) {
    if (!(ctx->facil_jev_ctx & jevfacilATOMIC)) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "MSGQ Intialized without ATOMIC\n%s", "");
      JEV_ASSERT(ctx, 0, "INVALID OP");
    }
    if (aop->ncb_jev_aop == nullptr) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "Cannot do atomic without ncb\n%s", "");
      JEV_ASSERT(ctx, 0, "INVALID OP");
    }
    /* An atomic without remote key is refused like any unusable key. */
    if (!jev_aop_acceptable(ctx, aop))
      r = JEV_DISP_FAILED;
    else
      r = jev_atomic(ctx, cookie, aop, port, bytes, jev_onesided_hint(ctx, aop->rkey_jev_aop, hint));
  } else if (op == jevaopMsgSnd) {
    if (!jev_aop_acceptable(ctx, aop))
      r = JEV_DISP_FAILED;
    else
      r = jev_send(ctx, cookie, aop, port, peer, bytes, hint, rpid);
  } else {
    JEV_ASSERT(ctx, 0, "jev_op: Invalid op type ");
  }

  const unsigned long long ck = cookie;
  if (r == JEV_DISP_DONE || r == JEV_DISP_INPROG) {
    JEV_TRACE(ctx, 3, 0, JEV_TRC_CLASS9, "JEV_OP_INT: OPTYPE: %d, ret %d aop %p cookie %llx\n", (int)op, (int)r,
              (void *)aop, ck);
    jev_add_stat(ctx, SENTjevstat, static_cast<int64_t>(*bytes));
  } else if (r == JEV_DISP_RETRY) {
    JEV_TRACE(ctx, 3, 0, JEV_TRC_CLASS9, "JEV_OP_INT: OPTYPE: %d, ret retry(%d) aop %p cookie %llx\n", (int)op, (int)r,
              (void *)aop, ck);
  } else {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "JEV_OP_INT: OPTYPE: %d, ret %d aop %p cookie %p\n", (int)op, (int)r,
              (void *)aop, reinterpret_cast<void *>(static_cast<uintptr_t>(cookie)));
  }
  return r;
}
