// The "not available" entries of the msgq service: functions that other
// parts of the service call and whose real definitions are not built yet
// (the RDMA path, the control-message protocol, recovery and queue close).
//
// Each entry is an ordinary definition with a defined answer. When a real
// function lands, its entry is deleted here in the same change; a real
// definition beside its entry fails to link, so neither can hide the other.
#include "msgq_daemon.h"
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

msgqerr msgq_map_segment(msgq_tctx *) { return msgqerrNONE; }

void msgq_unmap_segment(msgq_tctx *tctx) { tctx->seg_mapped = 0; }

msgqerr msgq_submit_trelk_work(msgq_tctx *) { return msgqerrNONE; }

// ---------------------------------------------------------------------------
// Recovery of dead threads and processes, and the daemon's close of a dead
// process's opens: the segment service, the dead-process scan and the
// helper thread call these where the recovery goes; nothing is recovered or
// closed yet.

uint32_t msgq_recover_queues(msgq_tctx *tctx, msgq_op *, msgque *q, int32_t id) {
  MSGQ_TRC(tctx, 1, q, "recovery of thread id %d is not available\n", int(id));
  return 0;
}

uint32_t msgq_recover_queues_all_ids(msgq_tctx *tctx, msgque *q) {
  MSGQ_TRC(tctx, 1, q, "recovery of dead thread ids is not available\n");
  return 0;
}

uint32_t msgq_recover_tlock(msgq_tctx *tctx, msgq_tlock_journal *rec) {
  MSGQ_TRC(tctx, 1, nullptr, "recovery of the process lock (thread id %u) is not available\n",
           unsigned(rec - tctx->pctx->tlock_log));
  return 0;
}

uint32_t msgq_recover_brq(msgq_tctx *tctx, msgq_brq *) {
  MSGQ_TRC(tctx, 1, nullptr, "replay of the segment list journal is not available\n");
  return 0;
}

uint32_t msgq_recover_remote_instance_q(msgq_tctx *tctx, msgque *q) {
  MSGQ_TRC(tctx, 1, q, "recovery of an instance queue is not available\n");
  return 0;
}

void msgq_daemon_close(msgq_tctx *tctx, msgq_op *op) {
  MSGQ_TRC(tctx, 1, nullptr, "close of O[%p] of dead pid %u is not available\n", static_cast<void *>(op),
           unsigned(op->pid));
}

// ---------------------------------------------------------------------------
// Control-message protocol: a message that arrives is dropped.

uint32_t msgq_incoming_msg(trelk_ctx *, void *, void *cookie) {
  auto *tctx = static_cast<msgq_tctx *>(cookie);
  if (tctx) MSGQ_TRC(tctx, 2, nullptr, "control message dropped: no handler\n");
  return 0;
}
