// msgq service: the control-message protocol between thread ports (the
// 1,200-byte control message, its 21 kinds, the receive callback, the
// dispatcher and its table, the delayed-work list), the private open
// exchange by which a thread of another process gets an instance queue of
// its own, the close of such opens, and the RDMA path that fills an
// instance queue from the writer's shadow (work entries, one-sided writes
// and reads, waiter registration published to the peer, liveness reads).
//
// Everything a peer sends is checked before it is used: the kind, the
// length the kind needs, keys, handles (whose open must belong to the
// sender), offsets (which must name an instance queue of the root named)
// and the geometry of a queue a response describes. The requester's pid,
// user and group come from the transport (the connection's credentials and
// the sender's address it reports), never from the message.
#pragma once

#include "msgq_path.h"

#include "trelk/trelk.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Control message kinds.

enum : uint32_t {
  msgqmsgNOOP = 0,
  msgqmsgNOTIFY = 1,
  msgqmsgOPENREQ = 2,
  msgqmsgOPENRSP = 3,
  msgqmsgOPENREL = 4,
  msgqmsgOPENSHRREQ = 5,
  msgqmsgOPENSHRRSP = 6,
  msgqmsgCREATESHRREQ = 7,
  msgqmsgCREATESHRRSP = 8,
  msgqmsgCLOSEREQ = 9,
  msgqmsgCLOSERSP = 10,
  msgqmsgCLOSESHRREQ = 11,
  msgqmsgCLOSESHRRSP = 12,
  msgqmsgCLOSEPENDING = 13,
  msgqmsgDELETESHRREQ = 14,
  msgqmsgDELETESHRRSP = 15,
  msgqmsgENUMREQ = 16,
  msgqmsgENUMRSP = 17,
  msgqmsgGETIDREQ = 18,
  msgqmsgGETIDRSP = 19,
  msgqmsgFREEIDREQ = 20,
  MSGQ_CTL_KINDS = 21
};

// The wake notification travels as the first 60 bytes of a message.
#define MSGQ_NOTIFY_BYTES 60u
// A thread id answered for "no id".
#define MSGQ_NO_TID (~uint64_t(0))

// ---------------------------------------------------------------------------
// The control message: 1,200 bytes, native little-endian.

struct msgq_ctlmsg {
  uint32_t kind_msgq_ctlmsg;
  uint32_t rsv004;
  msgq_key key;
  uint32_t wakew_msgq_ctlmsg;
  uint32_t waker_msgq_ctlmsg;
  uint64_t seqno_msgq_ctlmsg;
  uint32_t pidver_msgq_ctlmsg;
  msgq_qinst qinstance;
  uint32_t shmid_msgq_ctlmsg;
  uint64_t segsize_msgq_ctlmsg;
  uint64_t incarn_msgq_ctlmsg;
  uint32_t mode_msgq_ctlmsg;
  uint32_t euid_msgq_ctlmsg;
  uint32_t egid_msgq_ctlmsg;
  uint32_t access_msgq_ctlmsg;
  uint32_t status_msgq_ctlmsg;
  uint32_t server_msgq_ctlmsg;
  uint32_t private_msgq_ctlmsg;
  uint32_t req_msgq_ctlmsg;
  uint32_t flags_msgq_ctlmsg;
  uint8_t rsv116[12];
  uint64_t id_msgq_ctlmsg;
  uint32_t pid_msgq_ctlmsg;
  uint32_t rsv140;
  uint64_t thread_msgq_ctlmsg;
  msgq_name name_msgq_ctlmsg;
  uint64_t msize2_msgq_ctlmsg;
  uint8_t addr_msgq_ctlmsg[MSGQ_ADDR_BYTES];
  msgq_bid reg_msgq_ctlmsg;
  uint32_t handle_msgq_ctlmsg;   // u16 index at 328, u16 generation at 330
  uint32_t rhandle_msgq_ctlmsg;  // same layout
  uint64_t ring_msgq_ctlmsg;
  uint64_t qoff_msgq_ctlmsg;
  uint64_t qaddr_msgq_ctlmsg;
  uint8_t raddr_msgq_ctlmsg[MSGQ_ADDR_BYTES];
  msgq_bid rreg_msgq_ctlmsg;
  uint64_t rq_msgq_ctlmsg;
  uint64_t rheap_msgq_ctlmsg;
  uint64_t rring_msgq_ctlmsg;
  uint64_t rheapsz_msgq_ctlmsg;
  uint64_t rmsize_msgq_ctlmsg;
  uint8_t rsv496[32];
  uint64_t rlseqno_msgq_ctlmsg;
  uint64_t rrseqno_msgq_ctlmsg;
  uint8_t rsv544[640];
  uint32_t enumgen_msgq_ctlmsg;
  uint32_t rsv1188;
  uint64_t stamp_msgq_ctlmsg;
};
static_assert(sizeof(msgq_ctlmsg) == MSGQ_CTLMSG_BYTES);
static_assert(offsetof(msgq_ctlmsg, key) == 8);
static_assert(offsetof(msgq_ctlmsg, wakew_msgq_ctlmsg) == 32);
static_assert(offsetof(msgq_ctlmsg, waker_msgq_ctlmsg) == 36);
static_assert(offsetof(msgq_ctlmsg, seqno_msgq_ctlmsg) == 40);
static_assert(offsetof(msgq_ctlmsg, pidver_msgq_ctlmsg) == 48);
static_assert(offsetof(msgq_ctlmsg, qinstance) == 52);
static_assert(offsetof(msgq_ctlmsg, shmid_msgq_ctlmsg) == 60);
static_assert(offsetof(msgq_ctlmsg, segsize_msgq_ctlmsg) == 64);
static_assert(offsetof(msgq_ctlmsg, incarn_msgq_ctlmsg) == 72);
static_assert(offsetof(msgq_ctlmsg, mode_msgq_ctlmsg) == 80);
static_assert(offsetof(msgq_ctlmsg, euid_msgq_ctlmsg) == 84);
static_assert(offsetof(msgq_ctlmsg, egid_msgq_ctlmsg) == 88);
static_assert(offsetof(msgq_ctlmsg, access_msgq_ctlmsg) == 92);
static_assert(offsetof(msgq_ctlmsg, status_msgq_ctlmsg) == 96);
static_assert(offsetof(msgq_ctlmsg, server_msgq_ctlmsg) == 100);
static_assert(offsetof(msgq_ctlmsg, private_msgq_ctlmsg) == 104);
static_assert(offsetof(msgq_ctlmsg, req_msgq_ctlmsg) == 108);
static_assert(offsetof(msgq_ctlmsg, flags_msgq_ctlmsg) == 112);
static_assert(offsetof(msgq_ctlmsg, id_msgq_ctlmsg) == 128);
static_assert(offsetof(msgq_ctlmsg, pid_msgq_ctlmsg) == 136);
static_assert(offsetof(msgq_ctlmsg, thread_msgq_ctlmsg) == 144);
static_assert(offsetof(msgq_ctlmsg, name_msgq_ctlmsg) == 152);
static_assert(offsetof(msgq_ctlmsg, name_msgq_ctlmsg) + offsetof(msgq_name, entries_msgq_name) == 208);
static_assert(offsetof(msgq_ctlmsg, name_msgq_ctlmsg) + offsetof(msgq_name, msgsize_msgq_name) == 216);
static_assert(offsetof(msgq_ctlmsg, msize2_msgq_ctlmsg) == 224);
static_assert(offsetof(msgq_ctlmsg, addr_msgq_ctlmsg) == 232);
static_assert(offsetof(msgq_ctlmsg, reg_msgq_ctlmsg) == 264);
static_assert(offsetof(msgq_ctlmsg, handle_msgq_ctlmsg) == 328);
static_assert(offsetof(msgq_ctlmsg, rhandle_msgq_ctlmsg) == 332);
static_assert(offsetof(msgq_ctlmsg, ring_msgq_ctlmsg) == 336);
static_assert(offsetof(msgq_ctlmsg, qoff_msgq_ctlmsg) == 344);
static_assert(offsetof(msgq_ctlmsg, qaddr_msgq_ctlmsg) == 352);
static_assert(offsetof(msgq_ctlmsg, raddr_msgq_ctlmsg) == 360);
static_assert(offsetof(msgq_ctlmsg, rreg_msgq_ctlmsg) == 392);
static_assert(offsetof(msgq_ctlmsg, rq_msgq_ctlmsg) == 456);
static_assert(offsetof(msgq_ctlmsg, rheap_msgq_ctlmsg) == 464);
static_assert(offsetof(msgq_ctlmsg, rring_msgq_ctlmsg) == 472);
static_assert(offsetof(msgq_ctlmsg, rheapsz_msgq_ctlmsg) == 480);
static_assert(offsetof(msgq_ctlmsg, rmsize_msgq_ctlmsg) == 488);
static_assert(offsetof(msgq_ctlmsg, rlseqno_msgq_ctlmsg) == 528);
static_assert(offsetof(msgq_ctlmsg, rrseqno_msgq_ctlmsg) == 536);
static_assert(offsetof(msgq_ctlmsg, enumgen_msgq_ctlmsg) == 1184);
static_assert(offsetof(msgq_ctlmsg, stamp_msgq_ctlmsg) == 1192);
static_assert(offsetof(msgq_ctlmsg, qinstance) + sizeof(msgq_qinst) == MSGQ_NOTIFY_BYTES);

// The RDMA request an entry of type msgqweRDMA holds in its message area:
// the local element, the remote side and the request handed to the
// transport (which points at the other two), and what a failure tells
// about the peer: the open to mark lost (writer side) or the server-side
// open whose opener is gone (serving side), in lookup form.
enum : uint32_t { msgqfailNONE = 0, msgqfailWRITER = 1, msgqfailSERVER = 2 };
struct msgq_rdma_work {
  trelk_vec lvec;
  trelk_rspec rspec;
  trelk_rdma_req req;
  uint32_t fail_handle;
  uint32_t fail_role;
  // Source of a small write whose bytes exist nowhere else (the transport
  // takes them in the call).
  alignas(8) unsigned char inline_src[64];
};
static_assert(sizeof(msgq_rdma_work) <= MSGQ_CTLMSG_BYTES);

inline msgq_ctlmsg *msgq_we_msg(msgq_workentry *we) { return reinterpret_cast<msgq_ctlmsg *>(we->ctl_msgq_workentry); }
inline msgq_rdma_work *msgq_we_rdma(msgq_workentry *we) {
  return reinterpret_cast<msgq_rdma_work *>(we->ctl_msgq_workentry);
}
// Lookup form of a handle held as {u16 index, u16 generation} (messages
// carry handles in this form).
inline uint32_t msgq_lookup_handle(uint16_t index, uint16_t gen) { return (uint32_t(gen) << 16) | index; }
inline uint32_t msgq_op_lookup_handle(const msgq_op *op) { return msgq_lookup_handle(op->hindex, op->hgen); }
inline bool msgq_addr_eq(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, MSGQ_ADDR_BYTES) == 0; }

// ---------------------------------------------------------------------------
// Receive callback, dispatcher, delayed work.

// Every handler gets the received entry and frees it or sends it back as
// the reply; the result is the queue record of a completed request that
// may free parked work (the daemon's open-shared request), else null.
typedef msgque *(*msgq_ctl_handler)(msgq_tctx *tctx, msgq_workentry *we);
struct msgq_ctl_kind {
  const char *name;
  uint32_t min_len;  // bytes a message of the kind must carry
  msgq_ctl_handler handler;
};
// The dispatcher's table, by kind.
extern const msgq_ctl_kind msgq_ctl_kinds[MSGQ_CTL_KINDS];

MSGQ_HIDDEN msgque *msgq_issue_work(msgq_tctx *tctx, msgq_workentry *we);
MSGQ_HIDDEN int msgq_queue_delayed_work(msgq_tctx *tctx, msgque *q, msgq_workentry *we);
MSGQ_HIDDEN int msgq_issue_delayed_work(msgq_tctx *tctx, msgque *q);
// The re-issue pass with the dispatcher to use (msgq_issue_work in the service).
MSGQ_HIDDEN int msgq_issue_delayed_work_with(msgq_tctx *tctx, msgq_ctl_handler issue);

// Handlers, by kind.
MSGQ_HIDDEN msgque *msgq_notify_msg(msgq_tctx *tctx, msgq_workentry *we);              // 1
MSGQ_HIDDEN msgque *msgq_open_request(msgq_tctx *tctx, msgq_workentry *we);            // 2
MSGQ_HIDDEN msgque *msgq_open_response(msgq_tctx *tctx, msgq_workentry *we);           // 3
MSGQ_HIDDEN msgque *msgq_open_release(msgq_tctx *tctx, msgq_workentry *we);            // 4
MSGQ_HIDDEN msgque *msgq_open_shared_request(msgq_tctx *tctx, msgq_workentry *we);     // 5
MSGQ_HIDDEN msgque *msgq_open_shared_response(msgq_tctx *tctx, msgq_workentry *we);    // 6
MSGQ_HIDDEN msgque *msgq_create_shared_request(msgq_tctx *tctx, msgq_workentry *we);   // 7
MSGQ_HIDDEN msgque *msgq_create_shared_response(msgq_tctx *tctx, msgq_workentry *we);  // 8
MSGQ_HIDDEN msgque *msgq_close_request(msgq_tctx *tctx, msgq_workentry *we);           // 9
MSGQ_HIDDEN msgque *msgq_close_response(msgq_tctx *tctx, msgq_workentry *we);          // 10
MSGQ_HIDDEN msgque *msgq_close_shared_request(msgq_tctx *tctx, msgq_workentry *we);    // 11
MSGQ_HIDDEN msgque *msgq_close_shared_response(msgq_tctx *tctx, msgq_workentry *we);   // 12
MSGQ_HIDDEN msgque *msgq_close_pending_msg(msgq_tctx *tctx, msgq_workentry *we);       // 13
MSGQ_HIDDEN msgque *msgq_delete_shared_request(msgq_tctx *tctx, msgq_workentry *we);   // 14
MSGQ_HIDDEN msgque *msgq_delete_shared_response(msgq_tctx *tctx, msgq_workentry *we);  // 15
MSGQ_HIDDEN msgque *msgq_enum_request(msgq_tctx *tctx, msgq_workentry *we);            // 16
MSGQ_HIDDEN msgque *msgq_enum_response(msgq_tctx *tctx, msgq_workentry *we);           // 17
MSGQ_HIDDEN msgque *msgq_getid_request(msgq_tctx *tctx, msgq_workentry *we);           // 18
MSGQ_HIDDEN msgque *msgq_getid_response(msgq_tctx *tctx, msgq_workentry *we);          // 19
MSGQ_HIDDEN msgque *msgq_freeid_request(msgq_tctx *tctx, msgq_workentry *we);          // 20

// Answers a request this thread does not serve: the entry goes back as the
// reply kind with msgqerrFAIL (a thread-id request also with the id "none").
MSGQ_HIDDEN msgque *msgq_refuse_request(msgq_tctx *tctx, msgq_workentry *we, uint32_t reply_kind, const char *what);
// Drops a message this thread does not serve (a reply nothing asked for, a
// notice only the daemon takes) with a trace line.
MSGQ_HIDDEN msgque *msgq_drop_unserved(msgq_tctx *tctx, msgq_workentry *we, const char *what);

// ---------------------------------------------------------------------------
// Sending.

// A work entry with a zeroed message of the kind, addressed to peer, of
// type msgqweSEND; null when no entry can be had.
MSGQ_HIDDEN msgq_workentry *msgq_new_ctlmsg(msgq_tctx *tctx, uint32_t kind, const uint8_t *peer);
// Appends the entry to the outgoing list and submits it: 0 when it was
// handed over or stays queued for a later submission, 2 when it failed.
MSGQ_HIDDEN msgqerr msgq_post_work(msgq_tctx *tctx, msgq_workentry *we);
// An entry left queued because its connection waits for the peer's verdict:
// up to MSGQ_VERDICT_WAITS short passes let the verdict in and the entry out.
MSGQ_HIDDEN void msgq_push_out(msgq_tctx *tctx, msgq_workentry *we);
// Sends a received entry back to its sender as the reply kind.
MSGQ_HIDDEN msgqerr msgq_send_reply(msgq_tctx *tctx, msgq_workentry *we, uint32_t kind);
// Sends len bytes of msg to peer at once from the thread's port; a send the
// transport asks to retry (a new connection waiting for its verdict) is
// queued, pushed out by up to MSGQ_VERDICT_WAITS passes of 1 ms, else sent
// with a later submission. The transport status (done once handed over).
MSGQ_HIDDEN uint32_t msgq_send_now(msgq_tctx *tctx, const uint8_t *peer, const void *msg, uint32_t len,
                                   uint32_t *err = nullptr);
#define MSGQ_VERDICT_WAITS 20u

// ---------------------------------------------------------------------------
// Peers.

// The transport's accept callback of every thread context: notes the
// connecting process's credentials (taken from the socket) and accepts.
MSGQ_HIDDEN uint32_t msgq_accept_cb(uint64_t ctx, uint64_t port, uint64_t peer, void *cookie, const void *conndata,
                                    const uint16_t *conndatalen, uint64_t a7, uint64_t a8, uint64_t a9, trelkext *ext);
MSGQ_HIDDEN void msgq_peercred_note(msgq_tctx *tctx, uint32_t pid, uint64_t inc, uint32_t uid, uint32_t gid);
// The credentials of the process behind a sender's port address, or null.
MSGQ_HIDDEN const msgq_peercred *msgq_peercred_find(msgq_tctx *tctx, const uint8_t *addr);
// Process id in a transport port address.
MSGQ_HIDDEN uint32_t msgq_addr_pid(const uint8_t *addr);
// Whether two port addresses belong to one process (the same host, pid and
// incarnation): any thread of an opener's process may close its open.
MSGQ_HIDDEN bool msgq_addr_same_process(const uint8_t *a, const uint8_t *b);

// A server-side open (lookup-form handle) whose opener the transport
// reported gone; closed by msgq_close_gone_opens.
MSGQ_HIDDEN void msgq_note_gone_open(msgq_tctx *tctx, uint32_t handle);
// Closes the noted opens (takes the process lock; the caller holds none).
MSGQ_HIDDEN void msgq_close_gone_opens(msgq_tctx *tctx);
// At most once in MSGQ_PROBE_INTERVAL_MS: looks at the openers of the
// queues the thread serves (a liveness read of each opener's shadow; a
// no-op message to an opener whose release has not come yet, and the end of
// an open whose release never came within MSGQ_RELEASE_WAIT_MS), then
// closes what it found gone. The caller holds no lock.
MSGQ_HIDDEN void msgq_serve_check(msgq_tctx *tctx);
#define MSGQ_PROBE_INTERVAL_MS 1000u
#define MSGQ_RELEASE_WAIT_MS 10000u
// Bound of the waits of an exchange or of a remote write's completion that
// the caller gave no time-out (0).
#define MSGQ_EXCHANGE_DEFAULT_MS 30000u

// ---------------------------------------------------------------------------
// Instance queues and the server side of opens from other processes.

MSGQ_HIDDEN msgque *msgq_create_instance_q(msgq_tctx *tctx, msgque *root, msgq_qinst instance, uint32_t priv);
MSGQ_HIDDEN msgqerr msgq_close_instance_q(msgq_tctx *tctx, msgque *qi);
MSGQ_HIDDEN void msgq_close_root(msgq_tctx *tctx, msgque *root);
// Ends a server-side open: its instance queue is closed (close pending while
// it holds messages), the root's counts go down and its readers are woken.
// The caller holds the process lock; the record is freed.
MSGQ_HIDDEN void msgq_close_server_open(msgq_tctx *tctx, msgque *root, msgq_op *op, const char *why);
// Closes every server-side open of the queues this thread serves (thread end).
MSGQ_HIDDEN void msgq_close_served_opens(msgq_tctx *tctx);
// Takes a drained close-pending instance queue out of its root (the serving
// thread does it at once, another thread of the process tells it).
MSGQ_HIDDEN void msgq_report_drained(msgq_tctx *tctx, msgq_op *op, msgque *root, msgque *qi);
// An instance queue of root whose record is at off (segment offset), or null.
MSGQ_HIDDEN msgque *msgq_find_instance_of(msgq_tctx *tctx, msgque *root, uint64_t off);

// Readers of a private root say they scan it, so that its instance queues
// are not freed under them (msgq_retire_instance_q waits for the count). The
// instance queues of a root in the daemon's segment are never freed by that
// count: their readers do not count themselves in (the count shares a line
// with words writers of the queue use on every write).
struct msgq_scan_guard {
  msgque *root = nullptr;
  explicit msgq_scan_guard(msgque *q) : root(q->msgq_shmem ? nullptr : q) {
    if (!root) return;
    msgq_aref(q->msgq_scanners).fetch_add(1, std::memory_order_seq_cst);
    // Counted in before the first look at an instance slot (the deleter
    // clears the slot, fences, then reads the count).
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  void release() {
    if (root) msgq_aref(root->msgq_scanners).fetch_sub(1, std::memory_order_seq_cst);
    root = nullptr;
  }
  ~msgq_scan_guard() { release(); }
  msgq_scan_guard(const msgq_scan_guard &) = delete;
  msgq_scan_guard &operator=(const msgq_scan_guard &) = delete;
};

// ---------------------------------------------------------------------------
// Private open exchange and close.

MSGQ_HIDDEN msgqerr msgq_send_open_request(msgq_tctx *tctx, msgque *q, msgq_op *op);
MSGQ_HIDDEN msgqerr msgq_send_open_release(msgq_tctx *tctx, msgq_op *op);
// Kind 9 to a server: the open with the serving side's handle rhandle (in
// message form) of queue key ends.
MSGQ_HIDDEN msgqerr msgq_send_close_msg(msgq_tctx *tctx, msgq_op *op, const uint8_t *addr, uint32_t kind,
                                        msgq_qinst instance, msgq_key key, uint32_t *err = nullptr);
MSGQ_HIDDEN msgqerr trelk_msgq_close(msgq_tctx *tctx, uint32_t handle, uint32_t flags, uint32_t timeout_ms);
// How a close is made: by the client's call, or by the thread's end, where
// an open that cannot be closed the usual way (its server not reachable,
// other processes holding the queue, writes still in flight) ends all the
// same (shared opens excepted).
enum : uint32_t { msgqcloseCALL = 0, msgqcloseTHREAD_END = 1 };
MSGQ_HIDDEN msgqerr msgq_close_handle(msgq_tctx *tctx, uint32_t handle, uint32_t flags, uint32_t timeout_ms,
                                      uint32_t how);
// Thread end: closes every handle the thread still holds (a bounded number
// of tries each).
MSGQ_HIDDEN void msgq_close_thread_opens(msgq_tctx *tctx);
// The last open of the process ends: a private open (msgq_close_private,
// which hands an open by name to msgq_close_remote) or a shared one
// (msgq_close_shared: through the daemon, kind 11).
// The open's counts are 0 when they are called; an answer other than 0
// gives the open back to the closing thread.
MSGQ_HIDDEN msgqerr msgq_close_private(msgq_tctx *tctx, msgq_op *op);
MSGQ_HIDDEN msgqerr msgq_close_remote(msgq_tctx *tctx, msgq_op *op);
MSGQ_HIDDEN msgqerr msgq_close_shared(msgq_tctx *tctx, msgq_op *op);

// Delete: a queue this process serves, else the daemon's shared queue of the
// key (msgq_delete_shared, kinds 14 and 15; entered and left with the
// process lock held).
MSGQ_HIDDEN msgqerr trelk_msgq_delete(msgq_tctx *tctx, uint32_t key, uint32_t timeout_ms, uint32_t flags);
MSGQ_HIDDEN msgqerr msgq_delete_shared(msgq_tctx *tctx, uint32_t timeout_ms, uint32_t flags, msgq_key key);
// Deletion state (7) of a queue whose opens delete it at their last close;
// its registration goes when this thread made it.
MSGQ_HIDDEN void msgq_mark_for_delete(msgq_tctx *tctx, msgque *q, uint32_t unused);
MSGQ_HIDDEN void msgq_mark_chain(msgq_tctx *tctx, msgque *head, uint32_t slot);
// Deletes the instance queues of the chain in the root's slot from its
// head (with their open records); without force it stops at the first that
// holds messages and answers it, else null. The root has no open.
MSGQ_HIDDEN msgque *msgq_delete_chain(msgq_tctx *tctx, msgque *head, uint32_t force, uint32_t slot);
// The first instance queue of the root that holds messages, or null (a
// delete without force looks at every chain before it changes one).
MSGQ_HIDDEN msgque *msgq_chain_holding_messages(msgq_tctx *tctx, msgque *root);
// A delete of a root after its checks: its instance chains go (marked while
// the root has opens), a root with opens is marked so that its last close
// deletes it (true); false when it has none and the caller deletes it now.
MSGQ_HIDDEN bool msgq_mark_or_delete_chains(msgq_tctx *tctx, msgque *root);

// ---------------------------------------------------------------------------
// RDMA path.

// Opcodes of the msgq form of an RDMA request.
#define MSGQ_RDMA_READ TRELK_RDMA_OP_READ
#define MSGQ_RDMA_WRITE TRELK_RDMA_OP_WRITE

MSGQ_HIDDEN msgqerr msgq_rdma_write(msgq_tctx *tctx, msgque *q, const msgq_bid *lbid, uint64_t laddr, uint64_t len,
                                    uint64_t raddr, void *cookie, msgq_op *op);
MSGQ_HIDDEN msgqerr msgq_rdma_read(msgq_tctx *tctx, msgque *q, const msgq_bid *lbid, uint64_t laddr, uint64_t len,
                                   uint64_t raddr, void *cookie, msgq_op *op);
MSGQ_HIDDEN void msgq_rdma_write_completion(trelk_ctx *ctx, const trelk_notify *n);
MSGQ_HIDDEN void msgq_rdma_read_completion(trelk_ctx *ctx, const trelk_notify *n);
MSGQ_HIDDEN msgqerr msgq_update_rseqno(msgq_tctx *tctx, msgque *q, msgq_op *op);
MSGQ_HIDDEN msgqerr msgq_update_remote_entry(msgq_tctx *tctx, msgq_aop *aop, msgqe *e);
MSGQ_HIDDEN msgqerr msgq_free_writer_entry(msgq_tctx *tctx, msgqe *e, msgque *q, msgq_op *op);
// Writes the 8-byte word at offset from of slot e into the word at offset to
// of the same slot of the remote ring, with an internal operation record
// counted on the open (msgqerrNOMEM when none can be had).
MSGQ_HIDDEN msgqerr msgq_slot_word_to_remote(msgq_tctx *tctx, msgque *q, msgq_op *op, msgqe *e, uint64_t from,
                                             uint64_t to);
// A remote commit that failed: its sequence number is taken, so the
// reader's slot is marked abandoned with it (and counted), for the reader
// to pass over instead of waiting for it. 0, or the failure of that write.
MSGQ_HIDDEN msgqerr msgq_abandon_remote_slot(msgq_tctx *tctx, msgq_aop *aop, msgqe *e);
MSGQ_HIDDEN msgqerr msgq_rdma_ping(msgq_tctx *tctx, msgque *q, msgq_op *op);
MSGQ_HIDDEN msgq_aop *msgq_alloc_aop(msgq_tctx *tctx);
// Registration of the daemon segment with the transport (the whole
// segment: header and block area).
MSGQ_HIDDEN msgqerr msgq_map_segment(msgq_tctx *tctx);

// Ring offsets a remote writer and reader address.
#define MSGQ_SLOT_TAIL_OFF offsetof(msgqe, msgqe_size)
#define MSGQ_SLOT_TAIL_BYTES (offsetof(msgqe, msgqe_active) + sizeof(uint64_t) - offsetof(msgqe, msgqe_size))
static_assert(MSGQ_SLOT_TAIL_BYTES == 48);
inline uint64_t msgq_remote_slot(uint64_t rring, uint64_t index) {
  return rring + MSGQ_RING_HDR_SIZE + MSGQ_SLOT_SIZE * index;
}
// Offset of the data area of an instance queue of that many slots (ring,
// journals, no heap header), the same in every process.
inline uint64_t msgq_instance_data_off(uint64_t entries) {
  return MSGQ_QFIXED_SIZE + MSGQ_SLOT_SIZE * entries + MSGQ_JOURNAL_ARRAY_BYTES;
}
// The ring address of a record at address a (the formula of msgq_ring_of).
inline uint64_t msgq_ring_addr_of(uint64_t a) { return (a + 975) & ~uint64_t(7); }
