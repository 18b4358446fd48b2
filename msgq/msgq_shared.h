// msgq service: shared queues through the daemon and thread ids from it.
//
//  - A thread of a process served by a daemon asks the daemon to create a
//    shared queue in its segment (create request and response, kinds 7
//    and 8) and to open one by its key or by its name (kinds 5 and 6); it
//    then writes and reads the queue in the segment itself. Every thread
//    of such a process takes its id from the daemon (kinds 18 and 19) and
//    gives it back at its end (kind 20), so that ids are unique on the
//    host: slot locks, waiter registrations and journals in the segment are
//    keyed by them. The daemon answers the enumeration request (kinds 16
//    and 17).
//  - The daemon trusts nothing of a request but what it asks for: the
//    requester's pid is the one of the address the transport reports, its
//    user and group those of its connection; keys, geometry, names and
//    access are checked; one user holds at most MSGQ_DAEMON_TIDS_PER_USER
//    thread ids and client queues of at most 1/MSGQ_DAEMON_CQUE_SHARE of the
//    segment's block area.
//  - A client trusts of a reply only what it asked for: it must come from
//    the daemon asked, for a record waiting for it, and name a segment and a
//    queue record of the shape the client can check.
#pragma once

#include "msgq_ctl_proto.h"

// ---------------------------------------------------------------------------
// Thread ids.

// Longest wait for the daemon's answer to a thread-id request.
#define MSGQ_GETID_WAIT_MS 150000u
// Thread ids one user may hold in the daemon's table (of MSGQ_MAX_TID).
#define MSGQ_DAEMON_TIDS_PER_USER 512u

// Asks the daemon for the thread's id (the daemon's table and the
// process's): msgqerrNONE with the id in tctx->id; msgqerrNOENT when the
// daemon turned out to be gone (the process has none now); msgqerrFAIL or
// msgqerrNOMEM (no id left) otherwise. The caller holds no process lock.
MSGQ_HIDDEN msgqerr msgq_get_id_from_daemon(msgq_tctx *tctx, uint32_t wait_ms = MSGQ_GETID_WAIT_MS);
// Gives a daemon's thread id back (kind 20, no reply): 0 when sent, 2 not.
MSGQ_HIDDEN msgqerr msgq_send_thread_close(msgq_tctx *tctx);
// A thread that began before its process knew the daemon has an id of the
// process's own; before it uses the daemon's segment it takes one from the
// daemon. msgqerrNONE when the thread now has a daemon's id or needs none
// (no daemon port); else why not. The caller holds no process lock.
MSGQ_HIDDEN msgqerr msgq_use_daemon_id(msgq_tctx *tctx);
// The process's own table: claims the first free id (from the top of the
// table in a process with a daemon port, so that the daemon's ids, handed
// out from the bottom, meet it last), 0 when full; enters an id the daemon
// gave (false when the process's entry of it is taken); gives the thread's
// id back unless another thread holds it since.
MSGQ_HIDDEN uint64_t msgq_claim_local_tid(msgq_tctx *t);
MSGQ_HIDDEN bool msgq_enter_daemon_tid(msgq_tctx *t, uint64_t id);
MSGQ_HIDDEN void msgq_release_local_tid(msgq_tctx *t);

// ---------------------------------------------------------------------------
// Shared queues.

// Share of the block area the client queues of one user may take at most.
#define MSGQ_DAEMON_CQUE_SHARE 4u
// The daemon's bound of an open it makes for an opener by name.
#define MSGQ_OPENSHR_EXPIRY_MS 5000u

// The status word of a reply as a result: a value no msgqerr has (or the
// "in progress" code, which no request answers) is a failure.
inline uint32_t msgq_reply_status(uint32_t s) {
  return s < MSGQERR_COUNT && s != msgqerrINPROG ? s : uint32_t(msgqerrFAIL);
}

// The queue record at a segment offset a reply names, when the attached
// segment has a whole block there of the type (a shared queue for server
// 1, a client queue for 0) holding a queue record of a shape the client
// can use; else NULL.
MSGQ_HIDDEN msgque *msgq_shared_queue_at(msgq_tctx *tctx, uint64_t off, uint32_t server);
// Makes the process's attached segment the one a reply names (shmid): the
// segment of the daemon's key, checked as msgq_locate_seg checks it.
MSGQ_HIDDEN msgqerr msgq_attach_reply_segment(msgq_tctx *tctx, uint32_t shmid, uint64_t segsize);
// A request of the kind to the record's daemon from this thread, for the
// record (request flag, the record's handle, the thread's port address),
// the rest of the message zero; NULL without a work entry. Under the
// process lock.
MSGQ_HIDDEN msgq_workentry *msgq_new_daemon_request(msgq_tctx *tctx, msgq_op *op, uint32_t kind);
// Waits in passes of the thread while the record is in state waiting: the
// daemon's answer changes it, a daemon found dead fails it (daemon loss),
// the record's deadline fails it with msgqerrTIMEDOUT (traced with
// timeout_trace when there is one). The caller holds no process lock.
MSGQ_HIDDEN void msgq_await_daemon(msgq_tctx *tctx, msgq_op *op, uint32_t waiting, const char *timeout_trace);
// Tells the daemon that an open it counted did not come about (kind 11
// with the key; no reply). 0 when sent.
MSGQ_HIDDEN msgqerr msgq_open_shared_failed(msgq_tctx *tctx, msgq_op *op, msgq_key key);

// ---------------------------------------------------------------------------
// Enumeration (for msgq_ctl): the request's words and the exchange.

struct msgq_enum_args {
  uint32_t gen;     // enumgen_msgq_ctlmsg: the requester's generation
  uint32_t status;  // the status word the request carries
  uint32_t word;    // carried at offset 552 (the stat record's u32 at 616)
  uint64_t value;   // carried at offset 560 (the stat record's u64 at 608)
};
// Asks the daemon (kind 16) and waits for its answer (kind 17) within the
// time-out (MSGQ_EXCHANGE_DEFAULT_MS when 0): the answer's status (the
// daemon answers msgqerrAGAIN for a generation other than its own);
// msgqerrFAIL without a live daemon, msgqerrNOMEM without a record,
// msgqerrTIMEDOUT. The caller holds no process lock.
MSGQ_HIDDEN msgqerr msgq_enum_exchange(msgq_tctx *tctx, const msgq_enum_args *args, uint32_t timeout_ms);
