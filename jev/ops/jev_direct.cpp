/* Direct operations: one operation without an opened remote queue, to the
 * local queue whose network name is given, or (without a name) a one-sided
 * operation to the owner of its remote key.
 *
 * The operation goes through the context's send port like one on a remote
 * queue and completes through the same completion path; while it is in
 * flight its internal operation (without a queue) is on the context's list
 * of direct operations, which the cancel check and teardown walk.
 */
#include <string.h>

#include "ops/jev_ops_int.h"

namespace {

constexpr uint32_t kDirectMsg = 0x22100002u;

/* Offsets of a name's group fields, read for the trace whatever the
 * version (a version-1 name has other fields there). */
constexpr uint32_t kNameGrpidOff = 28;
constexpr uint32_t kNameGrpserOff = 32;

uint32_t rd32(const void *p, uint32_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(p) + off, sizeof v);
  return v;
}

/* Who the operation goes to. */
struct Target {
  uint32_t grpid = JEV_GRPSER_INVALID;
  uint32_t own_serial = JEV_GRPSER_INVALID;
  uint32_t *serial = &own_serial; /* the serial the liveness rule judges (and may pin) */
  uint32_t rpid = 0;
  const void *peer = nullptr; /* the port id of a send */
  void *hint = nullptr;
};

uint32_t refuse(jev_aop *aop, uint32_t err) {
  jev_set_rs(&aop->rqs_jev_aop, JEV_FAIL, err);
  return JEV_FAIL;
}

/* Without a name: a one-sided type, whose key names the target. Answers
 * false (status set) for a type that needs a name. */
bool target_of_key(jev_ctx *ctx, jev_aop *aop, Target *t) {
  if (!jev_aop_is_onesided(aop->op_jev_aop)) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "JEV NAME Required for non-atomic operations\n%s", "");
    return false;
  }
  if (aop->op_jev_aop == jevaopRdmaReadGather)
    JEV_ASSERT(ctx, aop->icnt_regcnt_jev_aop, "JEV_DIRECT_OP: 0/invalid rem reg count\n");
  jev_key *key = const_cast<jev_key *>(jev_aop_rkey(aop));
  /* A key without identity (or one the dispatch will refuse: another
   * byte order) is never judged dead. */
  if (key != nullptr && jev_convert_key(key) && (key->flags_jev_key & jevkeyflgINST)) {
    t->grpid = key->grpid_jev_key;
    t->serial = &key->grpser_jev_key;
    t->rpid = key->rpid_jev_key;
  }
  return true;
}

/* With a name: the target's identity and port id from it. Answers false
 * (status set) for a name that cannot be used. */
bool target_of_name(jev_ctx *ctx, jev_aop *aop, const jev_name *name, Target *t) {
  if (!jev_convert_name(name)) {
    dump_name(ctx, name);
    return false;
  }
  jev_name_view v;
  if (!jev_name_read(name, JEV_NAME_AVAIL_UNKNOWN, ctx->lpidsz_jev_ctx, &v)) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "Invalid NW name\n%s", "");
    return false;
  }
  JEV_TRACE(ctx, 3, kDirectMsg, JEV_TRC_CLASS9, "NW name version=%d, grpid=%u, grpser=%u\n", (int)v.version,
            rd32(name, kNameGrpidOff), rd32(name, kNameGrpserOff));
  t->peer = v.pid;
  if (v.version >= JEV_NAME_V2) {
    t->grpid = v.grpid;
    /* The name is the caller's and stays as it is: a serial the liveness
     * rule pins is this call's. */
    t->own_serial = v.grpser;
    t->rpid = v.rpid;
    if (aop->op_jev_aop == jevaopMsgSnd && ctx->cachesvc_jev_ctx != nullptr && v.instid == ctx->instid_jev_ctx)
      t->hint = jev_get_cachehint(ctx, JEV_HINT_MSGSND, v.grpid, v.rpid, v.rpser);
  }
  return true;
}

}  // namespace

uint32_t jev_direct_op(jev_ctx *handle, jev_aop *aop, const jev_name *name) {
  /* Without a descriptor there is no status pair to report in. */
  if (aop == nullptr) return JEV_FAIL;
  jev_ctx *ctx = nullptr;
  if (!jev_gate(handle, &aop->rqs_jev_aop, &ctx)) return aop->rqs_jev_aop.ret_jev_rqs;
  jev_validate_client_aop(ctx, aop);

  Target t;
  const bool ok = name == nullptr ? target_of_key(ctx, aop, &t) : target_of_name(ctx, aop, name, &t);
  if (!ok) return refuse(aop, JEV_ERR_INVAL);

  if (!jev_group_alive(ctx, t.grpid, t.serial, "JEV_DIRECT_OP")) {
    JEV_TRACE(ctx, 3, kDirectMsg, JEV_TRC_CLASS9, "DIRECT_OP: MCTX %p Group id:%u Group Ser:%u is not active\n",
              (void *)ctx, t.grpid, *t.serial);
    return refuse(aop, JEV_ERR_GRPDOWN);
  }

  /* Only an operation with a completion callback has a completion to
   * deliver; the others are synchronous (cookie 0). */
  jev_iaop *iaop = nullptr;
  if (aop->ncb_jev_aop != nullptr) {
    iaop = jev_create_iaop(ctx, nullptr, aop);
    if (iaop == nullptr) return aop->rqs_jev_aop.ret_jev_rqs;
  }
  uint64_t bytes = 0;
  const uint32_t r = jev_op_int(ctx, aop, ctx->lpt_jev_ctx, t.peer, iaop != nullptr ? iaop->cookie_jev_iaop : 0, &bytes,
                                t.hint, t.rpid);
  if (r == JEV_DISP_INPROG && iaop != nullptr) {
    jev_list_insert_tail(&ctx->iaop_jev_ctx, &iaop->link_jev_iaop);
    jev_aop_to_library(aop, iaop);
    iaop->bytes_jev_iaop = bytes;
  } else if (iaop != nullptr) {
    jev_destroy_iaop(ctx, iaop);
  }
  return jev_aop_settle(aop, r);
}
