// The "not available" entries of the msgq service: functions that other
// parts of the service call and whose real definitions are not built yet
// (the daemon's segment service and TCP exchange, and the control messages
// that only the daemon serves or that answer requests to it).
//
// Each entry is an ordinary definition with a defined answer. When a real
// function lands, its entry is deleted here in the same change; a real
// definition beside its entry fails to link, so neither can hide the other.
#include "msgq_ctl_proto.h"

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
