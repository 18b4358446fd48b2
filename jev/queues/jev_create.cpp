/* Local queue creation (library-posted or client-posted receive buffers).
 * A creation that fails undoes its earlier steps in reverse order. */
#include <string.h>

#include "queues/jev_queues_int.h"

namespace {

/* Largest message payload: 1 MiB with the 48-byte header, or exactly 1 MiB. */
constexpr uint64_t kMaxMsg = 1024u * 1024u;
// With the 48-byte header this comes to 1048528. Sizes 1048529 to 1048575 are refused, while
// 1048576 itself is accepted because it then stands for the whole message, header included.
constexpr uint64_t kMaxPayload = kMaxMsg - JEV_HDR_SIZE;
constexpr uint32_t kPortRecs = 16;
constexpr uint32_t kUnameMax = 14;
constexpr uint32_t kOverflowTrans = 4;
// Extra receive depth added on top of the client's count. The upper limit on nmsgs subtracts it
// too, so the sum still fits 32 bits.
constexpr uint64_t kOverflow = 2;

// Gives the error paths their null result in one statement. It does not touch the status pair, so
// the caller must have set that first.
jev_que *create_failed(jev_ctx *ctx) {
  JEV_TRACE(ctx, 259, 0x2210000a, 10, "CREATE: UNABLE TO CREATE QUEUE\n%s", "");
  return nullptr;
}

/* Records of the client's creation extensions that count. */
bool ext_is(const trelkext *e, uint32_t id) {
  return e->version_trelkext == 1 && e->type_trelkext == reservedTRELKEXTTYPE && e->rev1_trelkext == id;
}

// Reads the first payload word as a pointer. A record without a payload gives null, so callers
// must treat null as "nothing supplied".
void *ext_word0(const trelkext *e) {
  void *p = nullptr;
  if (e->payload_trelkext != nullptr) memcpy(&p, e->payload_trelkext, sizeof p);
  return p;
}

// Prepends, so the record pushed last is the first one the transport meets. The chain only links
// the records, so their storage must outlive its use.
void push(trelkext **head, trelkext *rec) {
  rec->next_trelkext = *head;
  *head = rec;
}

bool port_umode(jev_ctx *ctx, void *port) {
  trelk_ctx *l = ctx->lctx_jev_ctx;
  return jev_lctx_ok(l) && l->trelk_port_umode(l, port) != 0;
}

// Best effort: the transport's answer is dropped, and without a usable transport context nothing
// is called. The callers are already failing and keep their own error.
void port_delete(jev_ctx *ctx, void *port) {
  trelk_ctx *l = ctx->lctx_jev_ctx;
  if (!jev_lctx_ok(l)) return;
  lrqs lr = {0, 0};
  jev_clear_lerr(ctx);
  (void)l->trelk_pdel(ctx->lerr_jev_ctx, &lr, l, port, nullptr);
}

/* Undo of a creation whose record and port exist. */
void undo_create(jev_que *q) {
  jev_ctx *ctx = q->ctx_jev_que;
  jev_lque *lq = jev_que_lq(q);
  void *port = q->lport_jev_que;
  // The user-mode registration goes first, while the port still exists, mirroring jev_create_int,
  // which registers only after the transport has created the port.
  if (port_umode(ctx, port)) {
    uint32_t r = jev_del_umode_pt(ctx, port);
    JEV_ASSERT(ctx, r == JEV_SUCC, "jev_del_umode_pt: Port: %p Error: %d", port, (int)r);
  }
  port_delete(ctx, port);
  /* Posts the port still held may come back as flush notifications: they
   * must not outlive the descriptors released below. */
  jev_discard_rcq(ctx, lq->rcq_jev_lque, lq);
  jev_delete_lque_pools(q);
  // Comes last because the port, its metadata area and the queue record share one allocation, and
  // the steps above still use them.
  jev_que_free(ctx, q);
  (void)create_failed(ctx);
}

/* Runs the queue callback for the creation event with the queue marked
 * busy: the queue is not deleted from inside it. */
int fire_create(jev_que *q, jev_rqs *rs) {
  jev_lque *lq = jev_que_lq(q);
  lq->flags_jev_lque |= jevlqINCB;
  int r = jev_int_fire_qcb(q, JEV_QCB_CREATE, rs);
  // Cleared whatever the callback answered, so a following undo_create does not find the queue
  // marked busy. The complement is computed as an int, hence the cast back to the width of the
  // flags.
  lq->flags_jev_lque &= static_cast<uint8_t>(~jevlqINCB);
  return r;
}

// Publishes at most once per context: JEV_CTXF_GRPSER is set afterwards and turns later calls into
// no-ops. Contexts with a wuqgrp_jev_ctx or an invalid group serial are skipped.
void publish(jev_ctx *ctx, jev_rqs *rs) {
  if (ctx->wuqgrp_jev_ctx == nullptr && ctx->grpser_jev_ctx != JEV_GRPSER_INVALID &&
      (ctx->flags_jev_ctx & JEV_CTXF_GRPSER) == 0) {
    JEV_TRACE(ctx, 3, 0x22100008, 9, "Publishing updated Group Serial CTXSER=%d\n", (int)ctx->grpser_jev_ctx);
    jev_publish_lque(ctx, rs);
    ctx->flags_jev_ctx |= JEV_CTXF_GRPSER;
  }
}

} /* namespace */

// Turns the client's convention round: a callback answer of 0 becomes 1 here, any other answer
// becomes 0. A queue without a callback counts as agreeing. On refusal the status pair stays as
// the callback left it, so the reason is the client's to give.
int jev_int_fire_qcb(jev_que *q, uint32_t event, jev_rqs *rs) {
  jev_lque *lq = jev_que_lq(q);
  if (lq->qcb_jev_lque == nullptr) {
    jev_set_rs(rs, JEV_SUCC, JEV_ERR_NONE);
    return 1;
  }
  int r;
  {
    /* The context is not finished from inside the queue callback. */
    jev_cb_scope busy(q->ctx_jev_que, nullptr);
    r = lq->qcb_jev_lque(lq->uctx_jev_lque, q, event, rs);
  }
  if (r == 0) {
    jev_set_rs(rs, JEV_SUCC, JEV_ERR_NONE);
    return 1;
  }
  return 0;
}

// On entry *room is the number of free slots in recs, on return the number used, at most three.
// With jevlqflgLIBBUF alone, bits is 0x1 and two records are built: the flag record and the one
// naming the completion queue. The queue's own flags are updated along the way, and
// lq->rcq_jev_lque must already hold its final value.
void jev_parse_lqflags(jev_ctx *ctx, jev_lque *lq, uint32_t flags, void *md, trelkext *recs, uint32_t *room,
                       trelkext **chain) {
  uint32_t cap = *room, n = 0;
  uint32_t bits = 0;
  if (flags & jevlqflgLIBBUF) {
    bits |= 0x1u;
    lq->flags_jev_lque |= jevlqLIBBUF;
  }
  if (flags & 0x8u) bits |= 0x8u;
  if (flags & jevlqflgSECURE) {
    bits |= 0x4u;
    lq->flags_jev_lque |= jevlqSECURE;
  }
  // Either the queue's flags or the context's init arguments can ask for this, so setting it on
  // the context covers each queue created there.
  if ((flags & 0x80000000u) || (ctx->args_jev_ctx.flags_jev_initargs & 0x80000000u)) bits |= 0x10u;
  // The client's bits and the transport's are not the same numbers: 0x10 coming in is 0x20 going
  // out.
  if (flags & 0x10u) bits |= 0x20u;
  if (bits != 0 && n < cap) {
    memset(&recs[n], 0, sizeof recs[n]);
    jev_prepare_pini_ext(&recs[n], bits, md, ctx->instid_jev_ctx, ctx->pini_jev_ctx.a, ctx->pini_jev_ctx.b);
    push(chain, &recs[n]);
    n++;
  }
  if ((flags & jevlqflgNOREPLY) && n < cap) {
    memset(&recs[n], 0, sizeof recs[n]);
    JEV_TRACE(ctx, 4, 0x2210000a, 10, "QUEUE DOES NOT REQUIRE REPLY\n%s", "");
    jev_prepare_xrcpini_ext(ctx, &recs[n]);
    push(chain, &recs[n]);
    n++;
  }
  // Needs no flag, unlike the two records above. The first eight data bytes are zero and the
  // receive queue pointer follows at offset 8.
  if (n < cap) {
    jev_ext_build(&recs[n], reservedTRELKEXTTYPE, ncqTRELKEXTRESERVEDTYPES, 1);
    uint64_t scq = 0;
    trelk_ncq *rcq = lq->rcq_jev_lque;
    memcpy(recs[n].data_trelkext, &scq, sizeof scq);
    memcpy(recs[n].data_trelkext + 8, &rcq, sizeof rcq);
    push(chain, &recs[n]);
    n++;
  }
  *room = n;
}

/* 1 done; 0 the creation is refused (a mixed-transport queue). */
int jev_lque_prepare_opts(jev_ctx *ctx, jev_lque *lq, const trelkext *ext) {
  for (const trelkext *e = ext; e != nullptr; e = e->next_trelkext) {
    if (ext_is(e, jevextMIXED)) {
      JEV_TRACE(ctx, 256, 0, 10, "CANNOT CREATE MIXED TRANSPORT QUEUES\n%s", "");
      return 0;
    }
  }
  // The overflow choice in jev_create_int reads this field, so this function has to run before it.
  lq->trans_jev_lque = ctx->ltrans_jev_ctx;
  lq->lopt_jev_lque = ctx->facil_jev_ctx & jevfacilZCOPY;
  JEV_TRACE(ctx, 4, 0x2210000a, 9, "JEV QUEUE, DEFAULT TRANS: %d ext %p\n",
            jev_ltrans_known(ctx->ltrans_jev_ctx) ? (int)jevlwtrans2jev(ctx->ltrans_jev_ctx) : 0, (void *)nullptr);
  return 1;
}

// Common part of both creation calls. Arguments are checked before anything is allocated; later
// failures release what exists by then and leave the reason in rs, which must not be null. The
// queue returned has a port but no client callbacks, no buffers and no place in the context's
// list: the callers add those, and from then on undo_create is the way back.
jev_que *jev_create_int(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname, uint64_t size, uint64_t nmsgs,
                        uint32_t flags, uint64_t cookie, uint64_t uctx, trelkext *ext, uint32_t drm) {
  /* The size test must not wrap: size + 48 is not formed before size is
   * known to be small. */
  if (size != kMaxMsg && size > kMaxPayload) {
    JEV_TRACE(ctx, 256, 0, 9, "CREATE: message size %llu above the largest, %llu\n", (unsigned long long)size,
              (unsigned long long)kMaxPayload);
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return create_failed(ctx);
  }
  if (name == nullptr) {
    JEV_TRACE(ctx, 256, 0, 10, "CREATE: no buffer for the queue name\n%s", "");
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return create_failed(ctx);
  }
  if (nmsgs == 0) {
    JEV_TRACE(ctx, 256, 0, 9, "CREATE: nmsgs should be non zero. Provided: %d\n", 0);
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return create_failed(ctx);
  }
  /* The receive depth the transport gets is 32 bits wide: a larger count is
   * refused, not cut. */
  if (nmsgs > 0xffffffffull - kOverflow) {
    // The largest count passing here is 4294967293; adding the overflow of 2 gives 4294967295,
    // which the cast in the port creation still holds.
    JEV_TRACE(ctx, 256, 0, 9, "CREATE: nmsgs too large: %llu\n", (unsigned long long)nmsgs);
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return create_failed(ctx);
  }
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 12 & 11 is 8 and is
  // refused. Zero would pass, which is why it is tested earlier.
  if (!drm && (nmsgs & (nmsgs - 1)) != 0) {
    JEV_TRACE(ctx, 256, 0, 9, "CREATE: nmsgs should be power of 2, current: %d\n", (int)nmsgs);
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return create_failed(ctx);
  }

  // One block carries the queue together with its port, metadata and port id areas at these
  // offsets, so they live and die together.
  jev_lque_layout lay = jev_lque_layout_of(ctx);
  jev_que *q = static_cast<jev_que *>(jev_ctx_malloc(ctx, lay.total));
  if (q == nullptr) {
    jev_set_rs(rs, JEV_RETRY, JEV_ERR_NOMEM);
    return create_failed(ctx);
  }
  // Later code relies on the zeros: flags are only OR-ed in, and a null callback means none was
  // given.
  memset(q, 0, lay.total);
  uint8_t *base = reinterpret_cast<uint8_t *>(q);
  q->type_jev_que = msgqitypLQUE;
  q->magic_jev_que = JEV_QUE_MAGIC;
  q->dbq_jev_que = ctx->dbq_jev_ctx;
  q->ctx_jev_que = ctx;
  jev_que_init_pub(ctx, q);
  jev_list_init(&q->link_jev_que);
  q->lport_jev_que = base + lay.port_off;
  q->lmd_jev_que = base + lay.md_off;

  jev_lque *lq = jev_que_lq(q);
  lq->maxmsg_jev_lque = nmsgs;
  lq->overflow_jev_lque = 0;
  // A size of 4096 becomes 4144 here, while exactly 1 MiB is kept as it is.
  lq->maxmsgsz_jev_lque = size == kMaxMsg ? kMaxMsg : size + JEV_HDR_SIZE;
  lq->cookie_jev_lque = cookie;
  jev_list_init(&lq->qbufs_jev_lque);
  jev_list_init(&lq->allbufs_jev_lque);
  lq->uctx_jev_lque = uctx;
  // The transport gets this cookie's address at port creation, and jev_con_accept_cb finds the
  // queue through it. Both fields must therefore be set before trelk_pcreate runs.
  lq->icookie_jev_lque.type_jev_icookie = jev_icookie_QUE;
  lq->icookie_jev_lque.ptr_jev_icookie = q;
  lq->lpid_jev_lque = base + lay.pid_off;
  lq->rcq_jev_lque = ctx->rcq_jev_ctx;

  // Records with other ids are passed over, and of duplicates the last one wins. The event
  // specification is copied, so the client's structure need not outlive the call.
  for (const trelkext *e = ext; e != nullptr; e = e->next_trelkext) {
    if (ext_is(e, jevextEVSPEC)) {
      const jev_evspec *ev = static_cast<const jev_evspec *>(ext_word0(e));
      if (ev == nullptr || ev->cb_jev_evspec == nullptr || ev->events_jev_evspec == 0 || ev->version_jev_evspec != 1) {
        JEV_TRACE(ctx, 256, 0, 9, "Invalid Event spec cb %p events %llx, version %d\n",
                  ev != nullptr ? reinterpret_cast<void *>(ev->cb_jev_evspec) : nullptr,
                  ev != nullptr ? (unsigned long long)ev->events_jev_evspec : 0ull,
                  ev != nullptr ? (int)ev->version_jev_evspec : 0);
        jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
        jev_que_free(ctx, q);
        return create_failed(ctx);
      }
      lq->evspec_jev_lque = *ev;
    } else if (ext_is(e, jevextRCQ)) {
      lq->rcq_jev_lque = static_cast<trelk_ncq *>(ext_word0(e));
    }
  }

  if (flags & jevlqflgSECURE) {
    if ((ctx->initflg_jev_ctx & jevinitCONCB) == 0) {
      JEV_TRACE(ctx, 256, 0, 10, "CTX does not suport secure Queues\n%s", "");
      jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
      jev_que_free(ctx, q);
      return create_failed(ctx);
    }
    // jev_con_accept_cb answers at once, without asking the client, when no callback for
    // jevevCONNECT is set. A secure queue must not be created in that state.
    if (lq->evspec_jev_lque.cb_jev_evspec == nullptr || (lq->evspec_jev_lque.events_jev_evspec & jevevCONNECT) == 0) {
      JEV_TRACE(ctx, 256, 0, 9, "Invalid event description for secure port lq=%p\n", (void *)lq);
      jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
      jev_que_free(ctx, q);
      return create_failed(ctx);
    }
  }

  // The chain points into this array, which therefore has to stay in scope until trelk_pcreate
  // returns.
  trelkext recs[kPortRecs];
  trelkext *head = nullptr;
  uint32_t count = kPortRecs;
  uint32_t trans = ctx->mtrans_jev_ctx;
  jev_prep_trelkext(ctx, &trans, jevptflgLQUE, recs, &count, &head, q->lmd_jev_que);
  // Keeps the unsigned subtraction below from wrapping: a count of 18 would otherwise leave a room
  // of 4294967294.
  if (count > kPortRecs) count = kPortRecs;
  uint32_t room = kPortRecs - count;
  jev_parse_lqflags(ctx, lq, flags, q->lmd_jev_que, &recs[count], &room, &head);

  if (!jev_lque_prepare_opts(ctx, lq, ext)) {
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    jev_que_free(ctx, q);
    return create_failed(ctx);
  }

  // With nmsgs 1024 the port is created with a depth of 1026. The client's count stays unchanged
  // in maxmsg_jev_lque.
  if (!drm && lq->trans_jev_lque == kOverflowTrans) {
    lq->overflow_jev_lque = kOverflow;
    JEV_TRACE(ctx, 3, 0x2210000a, 9, "Setting LQ overflow to %d. Total: %d\n", (int)kOverflow,
              (int)(nmsgs + kOverflow));
  }

  trelk_ctx *l = ctx->lctx_jev_ctx;
  if (!jev_lctx_ok(l)) {
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_TRANSINIT);
    jev_que_free(ctx, q);
    return create_failed(ctx);
  }
  lrqs lr = {0, 0};
  jev_clear_lerr(ctx);
  uint32_t st = l->trelk_pcreate(ctx->lerr_jev_ctx, &lr, l, q->lport_jev_que, lq->lpid_jev_lque, ctx->ip_jev_ctx,
                                 nullptr, nullptr, &lq->icookie_jev_lque, lq->trans_jev_lque, lq->lopt_jev_lque,
                                 static_cast<uint32_t>(lq->maxmsgsz_jev_lque), ctx->maxwrtspc_jev_ctx, 2,
                                 static_cast<uint32_t>(lq->maxmsg_jev_lque + lq->overflow_jev_lque), 0, head);
  // No port exists on this path, so only the memory is released, without port_delete.
  if (st != TRELK_DONE) {
    jev_set_rs(rs, trelk2msqret(st), jev_lerr2merr(ctx, lr.err));
    jev_que_free(ctx, q);
    return create_failed(ctx);
  }

  if (uname != nullptr) {
    // Longer names are cut to 14 characters without an error; the terminator then lands at index
    // 14, so the field needs 15 bytes.
    size_t n = strnlen(uname, kUnameMax);
    memcpy(lq->uname_jev_lque, uname, n);
    lq->uname_jev_lque[n] = '\0';
  }
  (void)jev_getname(q, name);

  if (port_umode(ctx, q->lport_jev_que)) {
    if (jev_add_umode_pt(ctx, rs, q->lport_jev_que) != 0) {
      // The registration's error number is passed on, but the return code becomes JEV_FAIL
      // whatever it was.
      uint32_t err = rs->err_jev_rqs;
      port_delete(ctx, q->lport_jev_que);
      jev_set_rs(rs, JEV_FAIL, err);
      jev_que_free(ctx, q);
      return create_failed(ctx);
    }
  }
  return q;
}

jev_que *jev_create(jev_ctx *h, jev_rqs *rs, void *name, const char *uname, uint64_t size, uint64_t nmsgs,
                    jev_rdcb_fn rdcb, uint32_t flags, uint64_t cookie, jev_qcb_fn qcb, uint64_t uctx, trelkext *ext) {
  if (rs == nullptr) return nullptr;
  jev_ctx *ctx = nullptr;
  if (!jev_gate(h, rs, &ctx)) return nullptr;
  if (rdcb == nullptr) {
    JEV_TRACE(ctx, 256, 0, 10, "Cannot Create Queue without Read call back\n%s", "");
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return nullptr;
  }
  // The library posts the buffers for this kind of queue, so the flag is forced whatever the
  // client passed.
  jev_que *q = jev_create_int(ctx, rs, name, uname, size, nmsgs, flags | jevlqflgLIBBUF, cookie, uctx, ext, 0);
  if (q == nullptr) return nullptr;
  jev_lque *lq = jev_que_lq(q);
  lq->rdcb_jev_lque = rdcb;
  lq->qcb_jev_lque = qcb;
  lq->drmcb_jev_lque = nullptr;
  // Runs before the creation callback, so a client is not told of a queue that then fails for lack
  // of memory.
  if (!jev_create_lque_bufs(q)) {
    jev_set_rs(rs, JEV_RETRY, JEV_ERR_NOMEM);
    undo_create(q);
    return nullptr;
  }
  if (!fire_create(q, rs)) {
    undo_create(q);
    return nullptr;
  }
  JEV_TRACE(ctx, 3, 0x2210000a, 9, "CREATE: QUEUE %p CREATED\n", (void *)q);
  publish(ctx, rs);
  // Linked only after the last step that can fail, which is why undo_create has no unlinking to
  // do.
  jev_list_insert_tail(&ctx->lque_jev_ctx, &q->link_jev_que);
  // publish was handed the same status pair, so success is written after it.
  jev_set_rs(rs, JEV_SUCC, JEV_ERR_NONE);
  return q;
}

// Differs from jev_create in that no buffers are made and jevlqflgLIBBUF is not forced. The final
// argument of 1 to jev_create_int also lifts the power-of-two rule and the overflow.
jev_que *jev_create_drmq(jev_ctx *h, jev_rqs *rs, void *name, const char *uname, uint64_t size, uint64_t nmsgs,
                         jev_drmcb_fn drmcb, uint32_t flags, uint64_t cookie, jev_qcb_fn qcb, uint64_t uctx,
                         trelkext *ext) {
  if (rs == nullptr) return nullptr;
  jev_ctx *ctx = nullptr;
  if (!jev_gate(h, rs, &ctx)) return nullptr;
  if (drmcb == nullptr) {
    JEV_TRACE(ctx, 256, 0, 10, "Cannot Create Queue with DRM call back\n%s", "");
    jev_set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
    return nullptr;
  }
  jev_que *q = jev_create_int(ctx, rs, name, uname, size, nmsgs, flags, cookie, uctx, ext, 1);
  if (q == nullptr) return nullptr;
  jev_lque *lq = jev_que_lq(q);
  // Flag and callbacks are in place before fire_create, because the client's callback already
  // receives the queue.
  lq->flags_jev_lque |= jevlqDRM;
  lq->rdcb_jev_lque = nullptr;
  lq->qcb_jev_lque = qcb;
  lq->drmcb_jev_lque = drmcb;
  if (!fire_create(q, rs)) {
    // The client's callback may have written its reason for refusing; the copy makes sure that is
    // what the caller sees after the undo.
    jev_rqs saved = *rs;
    undo_create(q);
    *rs = saved;
    return nullptr;
  }
  JEV_TRACE(ctx, 3, 0x2210000a, 9, "CREATE: QUEUE %p CREATED\n", (void *)q);
  publish(ctx, rs);
  jev_list_insert_tail(&ctx->lque_jev_ctx, &q->link_jev_que);
  return q;
}
