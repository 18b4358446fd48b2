// The "not available" entries of the msgq service: functions that other
// parts of the service call and whose real definitions are not built yet
// (recovery of dead threads and processes).
//
// Each entry is an ordinary definition with a defined answer. When a real
// function lands, its entry is deleted here in the same change; a real
// definition beside its entry fails to link, so neither can hide the other.
#include "msgq_ctl_proto.h"
#include "msgq_daemon.h"
#include "msgq_path.h"

#include "trelk/trelk.h"

// ---------------------------------------------------------------------------
// Recovery of dead threads and processes: the segment service, the
// dead-process scan and the helper thread call these where the recovery
// goes; nothing is recovered yet.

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
