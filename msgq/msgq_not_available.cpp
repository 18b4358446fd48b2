// The "not available" entries of the msgq service: functions that other
// parts of the service call and whose real definitions are not built yet
// (the RDMA path, the daemon's segment service and TCP exchange, the
// control-message protocol).
//
// Each entry is an ordinary definition with a defined answer. When a real
// function lands, its entry is deleted here in the same change; a real
// definition beside its entry fails to link, so neither can hide the other.
#include "msgq_path.h"

#include "trelk/trelk.h"

// ---------------------------------------------------------------------------
// RDMA path: a thread's window and the daemon segment are not registered
// with the transport, and no transport work is ever queued.

msgqerr msgq_map_tctx_local(msgq_tctx *) { return msgqerrNONE; }

msgqerr msgq_unmap_tctx_local(msgq_tctx *tctx) {
  tctx->tctx_mapped = 0;
  return msgqerrNONE;
}

void msgq_unmap_segment(msgq_tctx *tctx) { tctx->seg_mapped = 0; }

msgqerr msgq_submit_trelk_work(msgq_tctx *) { return msgqerrNONE; }

// ---------------------------------------------------------------------------
// Daemon segment service and TCP exchange: no record is placed in or taken
// from a segment, and no daemon answers.

msgque *msgq_shm_qalloc(msgq_tctx *tctx, uint64_t, uint32_t *, uint32_t, msgq_qinst, msgq_key, uint32_t) {
  MSGQ_TRC(tctx, 3, nullptr, "no segment service for a shared Q\n");
  return nullptr;
}

void msgq_shm_delete_q(msgq_tctx *tctx, msgque *q) {
  MSGQ_TRC(tctx, 3, q, "no segment service to delete Q[%p]\n", static_cast<void *>(q));
}

uint32_t msgq_get_daemon_pid(msgq_tctx *) { return 0; }

// ---------------------------------------------------------------------------
// Control-message protocol: a message that arrives is dropped.

uint32_t msgq_incoming_msg(trelk_ctx *, void *, void *cookie) {
  auto *tctx = static_cast<msgq_tctx *>(cookie);
  if (tctx) MSGQ_TRC(tctx, 2, nullptr, "control message dropped: no handler\n");
  return 0;
}
