/* Temporary weak fallbacks for functions of the context and local-queue
 * code that are being written in parallel: each answers failure, so the
 * library links and the context code can be tested on its own. A real
 * definition replaces a fallback at link time. This file goes once every
 * function below has its real definition. */
#include <string.h>

#include "context/jev_ctx.h"

// Gives a set of context, registration, key and queue functions bodies that do no work and keep no
// state, so callers link and take their failure or empty paths. Where a function has a status
// record, the outcome goes there, mostly through one shared helper, and the return value is a
// fixed constant. The weak attribute lets an ordinary definition of the same symbol win at link
// time without a duplicate-symbol error. The signatures must therefore match the real ones
// exactly, since in C++ a changed parameter type normally yields a different symbol and the
// fallback would stay in use.
#define JEV_WEAK __attribute__((weak))

// Writes only the ret and err fields, so anything else in the record keeps its earlier content. A
// NULL record is skipped, which lets the fallbacks that use this helper be called without one.
static void jev_weak_inval(jev_rqs *rs) {
  if (rs != NULL) {
    rs->ret_jev_rqs = JEV_FAIL;
    rs->err_jev_rqs = JEV_ERR_INVAL;
  }
}

/* Resources */
JEV_WEAK uint32_t jev_ctxt_alloc_rsrc(jev_ctx *ctx, jev_rqs *rs) {
  (void)ctx;
  // Reports a shortage to be retried, unlike the invalid-argument answer used elsewhere here. The
  // record is written without a NULL check, so rs must point to a valid one.
  rs->ret_jev_rqs = JEV_RETRY;
  rs->err_jev_rqs = JEV_ERR_NOMEM;
  return JEV_RETRY;
}
JEV_WEAK uint32_t jev_ctxt_dealloc_rsrc(jev_ctx *ctx) {
  (void)ctx;
  return 0;
}

/* Registration contexts */
JEV_WEAK int jev_set_private_regctx(jev_ctx *ctx, jev_initargs *margs, trelkext *ext,
                                    uint32_t *ret, uint32_t *err, jev_initargs *omargs) {
  (void)ctx;
  (void)margs;
  (void)ext;
  (void)omargs;
  *ret = JEV_FAIL;
  *err = JEV_ERR_INVAL;
  // The result is 0 even though the call failed; the outcome is carried by *ret and *err, which
  // must both be valid pointers. omargs is left unwritten.
  return 0;
}
JEV_WEAK int jev_set_shared_regctx(jev_ctx *ctx, jev_initargs *margs, trelkext *ext,
                                   uint32_t *ret, uint32_t *err, jev_initargs *omargs) {
  (void)ctx;
  (void)margs;
  (void)ext;
  (void)omargs;
  *ret = JEV_FAIL;
  *err = JEV_ERR_INVAL;
  return 0;
}

/* Extension records and send port */
JEV_WEAK void jev_prepare_tos_ext(trelkext *rec, const trelkext *src) {
  (void)src;
  // The whole record is cleared, so the caller never reads uninitialised fields, but nothing from
  // src is carried over.
  memset(rec, 0, sizeof(*rec));
}
JEV_WEAK void jev_prepare_cnhthrl_ext(jev_ctx *ctx, trelkext *rec, const trelkext *src) {
  (void)ctx;
  (void)src;
  memset(rec, 0, sizeof(*rec));
}
JEV_WEAK int jev_prepare_xrccini_ext(jev_ctx *ctx, trelkext *rec, const trelkext *src) {
  (void)ctx;
  (void)src;
  memset(rec, 0, sizeof(*rec));
  return 0;
}
JEV_WEAK uint32_t jev_prepare_peeridopts(uint32_t trans, const trelkext *list,
                                         trelk_peeridopts *opts) {
  (void)trans;
  (void)list;
  (void)opts;
  // opts is not written, so it still holds whatever the caller put there.
  return 0;
}
JEV_WEAK uint32_t jev_create_send_port(jev_ctx *ctx, jev_rqs *rqs, uint32_t *trans,
                                       uint32_t facil, trelkext *chain) {
  (void)ctx;
  (void)trans;
  (void)facil;
  (void)chain;
  jev_weak_inval(rqs);
  // The failure is given twice, in rqs and as the result, so it is still seen when rqs is NULL.
  // *trans keeps its old value.
  return JEV_FAIL;
}
JEV_WEAK void jev_delete_send_port(jev_ctx *ctx, uint32_t trans, uint32_t flags) {
  (void)ctx;
  (void)trans;
  (void)flags;
}
JEV_WEAK void jev_delete_send_ports(jev_ctx *ctx, uint32_t flags) {
  (void)ctx;
  (void)flags;
}

/* Immediate-message buffers */
JEV_WEAK uint32_t jev_create_imd_bufs(jev_ctx *ctx, uint32_t count, uint32_t size) {
  (void)ctx;
  (void)count;
  (void)size;
  return 0;
}
JEV_WEAK void jev_delete_imd_bufs(jev_ctx *ctx) { (void)ctx; }

/* Registration and keys */
JEV_WEAK jev_key *jev_register(jev_ctx *ctx, jev_rqs *rqs, void *addr, uint64_t len,
                               uint32_t access, trelkext *ext) {
  (void)ctx;
  (void)addr;
  (void)len;
  (void)access;
  (void)ext;
  jev_weak_inval(rqs);
  // A NULL key goes with the failure in rqs; no key exists to be unregistered later.
  return NULL;
}
JEV_WEAK uint32_t jev_unregister(jev_ctx *ctx, jev_key *key, uint32_t flags, uint64_t unused) {
  (void)ctx;
  (void)key;
  (void)flags;
  (void)unused;
  return 1;
}
JEV_WEAK jev_key *jev_alloc_key(jev_ctx *ctx, uint64_t unused) {
  (void)ctx;
  (void)unused;
  // There is no status record here, so NULL is the only sign that no key was obtained.
  return NULL;
}
JEV_WEAK void jev_free_key(jev_ctx *ctx, jev_key *key) {
  (void)ctx;
  (void)key;
}
JEV_WEAK void jev_free_keywthtkr(jev_ctx *ctx, jev_keytracker *t) {
  (void)ctx;
  (void)t;
}

/* Local queues */
JEV_WEAK jev_que *jev_create(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname,
                             uint64_t size, uint64_t nmsgs, jev_rdcb_fn rdcb, uint32_t flags,
                             uint64_t cookie, jev_qcb_fn qcb, uint64_t uctx, trelkext *ext) {
  (void)ctx;
  (void)name;
  (void)uname;
  (void)size;
  (void)nmsgs;
  (void)rdcb;
  (void)flags;
  (void)cookie;
  (void)qcb;
  (void)uctx;
  (void)ext;
  jev_weak_inval(rs);
  return NULL;
}
JEV_WEAK jev_que *jev_create_drmq(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname,
                                  uint64_t size, uint64_t nmsgs, jev_drmcb_fn drmcb,
                                  uint32_t flags, uint64_t cookie, jev_qcb_fn qcb, uint64_t uctx,
                                  trelkext *ext) {
  (void)ctx;
  (void)name;
  (void)uname;
  (void)size;
  (void)nmsgs;
  (void)drmcb;
  (void)flags;
  (void)cookie;
  (void)qcb;
  (void)uctx;
  (void)ext;
  jev_weak_inval(rs);
  return NULL;
}
JEV_WEAK uint64_t jev_delete(jev_que *q, jev_rqs *rs, uint64_t unused, trelkext *ext) {
  (void)q;
  (void)unused;
  (void)ext;
  jev_weak_inval(rs);
  // The result is 0 while rs holds JEV_FAIL, so the outcome can be read only from rs.
  return 0;
}
JEV_WEAK char *jev_getnamestr(jev_que *q) {
  (void)q;
  return NULL;
}
JEV_WEAK uint32_t jev_is_dbq(const jev_name *name) {
  (void)name;
  // Every name gets the same answer, as the name is not looked at.
  return 0;
}
JEV_WEAK void *jev_getname(jev_que *q, void *name) {
  (void)q;
  (void)name;
  // The name buffer is left untouched, so only the result tells the caller that nothing was
  // stored.
  return NULL;
}
JEV_WEAK uint32_t jev_qry(jev_ctx *ctx, jev_rqs *rqs, void *out, uint32_t attr, trelkext *ext) {
  (void)ctx;
  (void)out;
  (void)attr;
  (void)ext;
  jev_weak_inval(rqs);
  // out is not filled in; its content must not be used after this result.
  return 1;
}
JEV_WEAK uint64_t jev_sz(jev_ctx *ctx, uint32_t kind) {
  (void)ctx;
  (void)kind;
  return 0;
}
JEV_WEAK uint64_t jev_qrcvbuf(jev_ctx *ctx, uint64_t unused1, jev_que *q, jev_vec *vec,
                              uint32_t nvec, uint64_t unused2, uint64_t bufcookie) {
  (void)ctx;
  (void)unused1;
  (void)q;
  (void)vec;
  (void)nvec;
  (void)unused2;
  (void)bufcookie;
  // With no status record among the parameters, the nonzero result is the only signal, and the
  // buffer described by vec is not queued.
  return 1;
}
JEV_WEAK uint32_t jev_mod(jev_ctx *ctx, jev_rqs *rqs, jev_modreq *req, trelkext *ext) {
  (void)ctx;
  (void)req;
  (void)ext;
  jev_weak_inval(rqs);
  return 1;
}
JEV_WEAK uint32_t jev_set_port_attr(jev_ctx *ctx, jev_rqs *rqs, uint64_t attr1, uint64_t attr2,
                                    uint64_t attr3, uint32_t flags, trelkext *ext) {
  (void)ctx;
  (void)attr1;
  (void)attr2;
  (void)attr3;
  (void)flags;
  (void)ext;
  jev_weak_inval(rqs);
  return 1;
}
JEV_WEAK uint32_t jev_get_port_attr(jev_ctx *ctx, jev_rqs *rqs, uint64_t attr1, uint64_t attr2,
                                    uint64_t attr3, trelkext *ext) {
  (void)ctx;
  (void)attr1;
  (void)attr2;
  (void)attr3;
  (void)ext;
  jev_weak_inval(rqs);
  // The attribute arguments are plain integers and nothing is written through them, so the caller
  // learns of the failure only from rqs and the result 1.
  return 1;
}
