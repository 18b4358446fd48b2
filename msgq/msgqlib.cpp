// The exported functions of the msgq interface (process and thread begin and
// end, control, memory registration, close and delete). Write, read, wait,
// create and open live with the data path.
#include "msgqbase.h"
#include "msgq_queue.h"
#include "msgq_ctl_proto.h"
#include "trelk/trelk.h"

MSGQ_EXPORT msgq_pctx *msgq_process_begin(const char *ip, const msgq_callbacks *cb, void *cbctx, void *, uint32_t flags,
                                          uint16_t daemon_port, uint64_t seg_size, uint32_t shm_key,
                                          uint32_t shm_mode) {
  return trelk_msgq_process_begin(ip, cb, cbctx, flags, daemon_port, seg_size, shm_key, shm_mode);
}

MSGQ_EXPORT void msgq_process_end(msgq_pctx *pctx, void *) { trelk_msgq_process_end(pctx); }

MSGQ_EXPORT msgq_tctx *msgq_thread_begin(msgq_pctx *pctx, uint32_t flags) {
  return trelk_msgq_thread_begin(pctx, flags, 1, 0);
}

MSGQ_EXPORT void msgq_thread_end(msgq_tctx *tctx, void *) { trelk_msgq_thread_end(tctx); }

// ---------------------------------------------------------------------------
// Requests this build does not serve yet answer msgqerrFAIL with a trace
// line naming the call; nothing is changed.

namespace {
msgqerr not_available(msgq_tctx *tctx, const char *what) {
  if (!tctx) return msgqerrINVAL;
  MSGQ_TRC(tctx, 1, nullptr, "%s is not available\n", what);
  return msgqerrFAIL;
}
}  // namespace

MSGQ_EXPORT msgqerr msgq_ctl(msgq_tctx *tctx, uint32_t, uint32_t, msgq_stat *, uint32_t) {
  return not_available(tctx, "msgq_ctl");
}

MSGQ_EXPORT msgqerr msgq_register_memory(msgq_tctx *tctx, uint32_t, void *, uint64_t, uint64_t *mhandle, void *) {
  if (mhandle) *mhandle = 0;
  return not_available(tctx, "msgq_register_memory");
}

MSGQ_EXPORT msgqerr msgq_unregister_memory(msgq_tctx *tctx, uint32_t, uint64_t, uint32_t) {
  return not_available(tctx, "msgq_unregister_memory");
}

MSGQ_EXPORT msgqerr msgq_close(msgq_tctx *tctx, uint32_t handle, uint32_t flags, uint32_t timeout_ms) {
  if (!tctx) return msgqerrINVAL;
  return trelk_msgq_close(tctx, handle, flags, timeout_ms);
}

MSGQ_EXPORT msgqerr msgq_delete(msgq_tctx *tctx, uint32_t, uint32_t, uint32_t) {
  return not_available(tctx, "msgq_delete");
}

// ---------------------------------------------------------------------------

msgqerr msgq_unregister_memory_int(msgq_tctx *tctx, msgq_memreg *reg, uint32_t) {
  msgq_pctx *p = tctx->pctx;
  trelk_ctx *lctx = tctx->lctx;
  if (trelk_ctx_ok(lctx)) {
    trelk_err err{};
    lrqs rqs{};
    if (lctx->trelk_dereg(&err, &rqs, lctx, tctx->port, &reg->bid, MSGQ_DEREG_FLAGS, 0) != TRELK_DONE)
      MSGQ_TRC(tctx, 2, nullptr, "Failed to free trelk bid\n");
  }
  msgq_handle_slot &slot = p->htab[reg->hindex];
  slot.generation = uint16_t(slot.generation + 1);
  slot.obj = nullptr;
  slot.kind = msgqhNONE;
  msgq_list_append(&p->hfree, &slot.link);
  msgq_list_unlink(&reg->link);
  msgq_default_free(p, reg);
  return msgqerrNONE;
}
