// Recovery of what dead threads and processes left: the replay of the last
// step of each journal of a dead thread id (queue sub-journals, the
// process-lock log, the segment's list-move journal), the abandoning of a
// dead writer's slots towards the reader's queue, and the marking of the
// in-transit numbers of a dead writer process's instance queue.
//
// The entry points the helper thread, the daemon's scans and the segment
// take-over call are declared in msgq_daemon.h; the steps they are built of
// are declared here (the tests drive them one by one).
#pragma once

#include "msgq_ctl_proto.h"
#include "msgq_daemon.h"

#include <cstdint>

// Longest wait of a recovery step for something a live thread holds (the
// ring lock of a queue): a stopped process must not stop recovery. Past it
// the step traces and marks the queue recovery-pending.
#define MSGQ_RECOVERY_WAIT_MS 1000u

// Results of the steps that can fail.
enum : uint32_t {
  msgqrecOK = 0,
  msgqrecSEMPOST = 2,   // the process semaphore could not be posted
  msgqrecNOAOP = 11,    // no internal operation record for the remote write
  msgqrecNOHEAP = 12,   // the last heap state is no heap step
  msgqrecLOCKWAIT = 13  // the ring lock stayed held by a live thread
};

MSGQ_HIDDEN uint32_t msgq_recover_rlock(msgq_tctx *tctx, msgq_op *op, msgque *q, msgq_journal *rec);
MSGQ_HIDDEN uint32_t msgq_recover_priolist(msgq_tctx *tctx, msgque *q, msgq_journal *rec);
MSGQ_HIDDEN uint32_t msgq_recover_ringe(msgq_tctx *tctx, msgq_op *op, msgque *q, msgq_journal *rec);
MSGQ_HIDDEN uint32_t msgq_recover_heap(msgq_tctx *tctx, msgque *q, msgq_journal *rec);
MSGQ_HIDDEN uint32_t msgq_recover_wait(msgq_tctx *tctx, msgque *q, msgq_journal *rec);
MSGQ_HIDDEN uint32_t msgq_recover_modify(msgq_tctx *tctx, msgque *q, msgq_journal *rec);
MSGQ_HIDDEN uint32_t msgq_recover_ringe_remote(msgq_tctx *tctx, msgq_op *op, msgque *q, uint32_t index);
MSGQ_HIDDEN uint32_t msgq_update_ontransitseqno(msgq_tctx *tctx, msgque *q, msgq_op *op, msgqe *e);
// Releases every slot of q whose lock still holds the dead id after the
// journal replay (a writer that died while reclaiming cached payloads held
// its claimed slot while its journal named others); the number released.
MSGQ_HIDDEN uint32_t msgq_release_dead_slots(msgq_tctx *tctx, msgque *q, uint64_t id);
