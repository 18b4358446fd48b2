// The exported create, open, write, read and wait functions of the msgq
// interface.
#include "msgq_path.h"

// These calls share one pattern: a null tctx yields msgqerrINVAL before anything else is touched,
// and otherwise the trelk_ counterpart does the work and supplies the result.
MSGQ_EXPORT msgqerr msgq_create(msgq_tctx *tctx, uint64_t msgsize, uint64_t entries, int32_t *key, msgq_name *name,
                                uint32_t flags, uint32_t mode, uint32_t timeout_ms) {
  if (!tctx) return msgqerrINVAL;
  return trelk_msgq_create(tctx, msgsize, entries, key, name, flags, mode, timeout_ms);
}

MSGQ_EXPORT msgqerr msgq_open(msgq_tctx *tctx, uint32_t key, const msgq_name *name, uint32_t *handle, uint32_t flags,
                              uint32_t timeout_ms, uint32_t access) {
  // On this return *handle keeps its old value, so callers must check the error before using it.
  if (!tctx) return msgqerrINVAL;
  return trelk_msgq_open(tctx, key, name, handle, flags, timeout_ms, access);
}

MSGQ_EXPORT msgqerr msgq_write(msgq_tctx *tctx, uint32_t handle, msgq_msg *msg, uint32_t flags, msgq_write_cb_fn cb,
                               uint64_t *depth, uint32_t timeout_ms) {
  // Neither the callback nor *depth is touched when tctx is null.
  if (!tctx) return msgqerrINVAL;
  return trelk_msgq_write(tctx, handle, msg, flags, cb, depth, timeout_ms);
}

MSGQ_EXPORT msgqerr msgq_read(msgq_tctx *tctx, uint32_t handle, msgq_msg *buf, int64_t type, uint32_t flags,
                              msgq_copy_cb_fn cb, uint32_t timeout_ms) {
  if (!tctx) return msgqerrINVAL;
  return trelk_msgq_read(tctx, handle, buf, type, flags, cb, timeout_ms);
}

MSGQ_EXPORT msgqerr msgq_wait(msgq_tctx *tctx, uint32_t timeout_ms, void *) {
  if (!tctx) return msgqerrINVAL;
  // No queue handle is involved: the wait is given just the thread context and timeout, and the
  // last argument is ignored.
  return trelk_msgq_wait(tctx, timeout_ms);
}
