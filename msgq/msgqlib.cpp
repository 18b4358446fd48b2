// The exported functions of the msgq interface (process and thread begin and
// end, control, memory registration, close and delete). Write, read, wait,
// create and open live with the data path.
#include "msgq_ctl_proto.h"

// Each exported call hands its arguments to a trelk_ counterpart, and any result comes back
// unchanged. The pctx from process begin feeds thread begin, whose tctx the remaining calls take.
// Calls returning msgqerr reject a null tctx first, while the begin and end calls forward their
// pointers unchecked. Unnamed parameters are dropped.
MSGQ_EXPORT msgq_pctx *msgq_process_begin(const char *ip, const msgq_callbacks *cb, void *cbctx, void *, uint32_t flags,
                                          uint16_t daemon_port, uint64_t seg_size, uint32_t shm_key,
                                          uint32_t shm_mode) {
  return trelk_msgq_process_begin(ip, cb, cbctx, flags, daemon_port, seg_size, shm_key, shm_mode);
}

MSGQ_EXPORT void msgq_process_end(msgq_pctx *pctx, void *) { trelk_msgq_process_end(pctx); }

MSGQ_EXPORT msgq_tctx *msgq_thread_begin(msgq_pctx *pctx, uint32_t flags) {
  // The trailing 1 and 0 are fixed here, so callers can vary only pctx and flags.
  return trelk_msgq_thread_begin(pctx, flags, 1, 0);
}

MSGQ_EXPORT void msgq_thread_end(msgq_tctx *tctx, void *) { trelk_msgq_thread_end(tctx); }

// ---------------------------------------------------------------------------
// Control, memory registration, close and delete.

MSGQ_EXPORT msgqerr msgq_ctl(msgq_tctx *tctx, uint32_t handle, uint32_t command, msgq_stat *stat, uint32_t timeout_ms) {
  if (!tctx) return msgqerrINVAL;
  return trelk_msgq_ctl(tctx, handle, command, stat, timeout_ms);
}

MSGQ_EXPORT msgqerr msgq_register_memory(msgq_tctx *tctx, uint32_t handle, void *addr, uint64_t len, uint64_t *mhandle,
                                         void *) {
  if (!tctx) {
    // Even on this early failure the output is set, so a caller that supplied mhandle never reads
    // an uninitialised value.
    if (mhandle) *mhandle = 0;
    return msgqerrINVAL;
  }
  return trelk_msgq_register_memory(tctx, handle, addr, len, mhandle);
}

MSGQ_EXPORT msgqerr msgq_unregister_memory(msgq_tctx *tctx, uint32_t, uint64_t mhandle, uint32_t) {
  if (!tctx) return msgqerrINVAL;
  // Only mhandle identifies the registration, since the queue handle is not forwarded.
  return trelk_msgq_unregister_memory(tctx, mhandle);
}

MSGQ_EXPORT msgqerr msgq_close(msgq_tctx *tctx, uint32_t handle, uint32_t flags, uint32_t timeout_ms) {
  if (!tctx) return msgqerrINVAL;
  return trelk_msgq_close(tctx, handle, flags, timeout_ms);
}

// Here timeout_ms precedes flags, the reverse of msgq_close; both are uint32_t, so swapped
// arguments would compile silently.
MSGQ_EXPORT msgqerr msgq_delete(msgq_tctx *tctx, uint32_t key, uint32_t timeout_ms, uint32_t flags) {
  if (!tctx) return msgqerrINVAL;
  return trelk_msgq_delete(tctx, key, timeout_ms, flags);
}
