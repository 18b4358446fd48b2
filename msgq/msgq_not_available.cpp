// The "not available" entries of the msgq service: functions that other
// parts of the service call and whose real definitions are not built yet
// (the daemon's close of a dead process's opens, the closes, deletes and
// enumeration that go through the daemon, and the control messages of shared
// closes and deletes).
//
// Each entry is an ordinary definition with a defined answer. When a real
// function lands, its entry is deleted here in the same change; a real
// definition beside its entry fails to link, so neither can hide the other.
#include "msgq_ctl_proto.h"
#include "msgq_daemon.h"
#include "msgq_path.h"

#include "trelk/trelk.h"

// ---------------------------------------------------------------------------
// The daemon's close of a dead process's opens: the dead-process scan calls
// it; nothing is closed yet.

void msgq_daemon_close(msgq_tctx *tctx, msgq_op *op) {
  MSGQ_TRC(tctx, 1, nullptr, "close of O[%p] of dead pid %u is not available\n", static_cast<void *>(op),
           unsigned(op->pid));
}

// ---------------------------------------------------------------------------
// Closes, deletes and the enumeration through the daemon: the client's call
// answers msgqerrFAIL with a trace line; nothing is changed (a shared open
// stays open).

msgqerr msgq_close_shared(msgq_tctx *tctx, msgq_op *op) {
  MSGQ_TRC(tctx, 1, op->que_addr, "close of a shared open is not available\n");
  return msgqerrFAIL;
}

msgqerr msgq_delete_shared(msgq_tctx *tctx, uint32_t, uint32_t, msgq_key key) {
  MSGQ_TRC(tctx, 1, nullptr, "delete of shared queue %s is not available\n", msgq_key2str(key));
  return msgqerrFAIL;
}

msgqerr msgq_ipc_enum(msgq_tctx *tctx, msgq_stat *, uint32_t) {
  MSGQ_TRC(tctx, 1, nullptr, "enumeration through the daemon is not available\n");
  return msgqerrFAIL;
}

// ---------------------------------------------------------------------------
// Control messages of the closes and deletes of shared queues (the
// dispatcher's table names these): the request that has an answer is
// answered with msgqerrFAIL, the others are dropped, each with a trace line.

msgque *msgq_close_response(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_drop_unserved(tctx, we, "close response");
}

msgque *msgq_close_shared_request(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_drop_unserved(tctx, we, "close shared request");
}

msgque *msgq_close_shared_response(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_drop_unserved(tctx, we, "close shared response");
}

msgque *msgq_delete_shared_request(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_refuse_request(tctx, we, msgqmsgDELETESHRRSP, "delete shared request");
}

msgque *msgq_delete_shared_response(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_drop_unserved(tctx, we, "delete shared response");
}
