// The "not available" entries of the msgq service: functions that other
// parts of the service call and whose real definitions are not built yet
// (the daemon's close of a dead process's opens, and the control messages that only the daemon serves or
// that answer requests to it).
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
// Control messages of the daemon's protocol (the dispatcher's table names
// these): requests are answered with msgqerrFAIL, replies nothing asked for
// and notices only the daemon takes are dropped, each with a trace line.

msgque *msgq_open_shared_request(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_refuse_request(tctx, we, msgqmsgOPENSHRRSP, "open shared request");
}

msgque *msgq_open_shared_response(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_drop_unserved(tctx, we, "open shared response");
}

msgque *msgq_create_shared_request(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_refuse_request(tctx, we, msgqmsgCREATESHRRSP, "create shared request");
}

msgque *msgq_create_shared_response(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_drop_unserved(tctx, we, "create shared response");
}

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

msgque *msgq_enum_request(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_refuse_request(tctx, we, msgqmsgENUMRSP, "enum request");
}

msgque *msgq_enum_response(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_drop_unserved(tctx, we, "enum response");
}

msgque *msgq_getid_request(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_refuse_request(tctx, we, msgqmsgGETIDRSP, "getid request");
}

msgque *msgq_getid_response(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_drop_unserved(tctx, we, "getid response");
}

msgque *msgq_freeid_request(msgq_tctx *tctx, msgq_workentry *we) {
  return msgq_drop_unserved(tctx, we, "freeid request");
}
