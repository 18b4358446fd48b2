// msgq service: queue creation and open, waiting, the local data path and
// the bodies of the write, read and wait entry points.
//
// Queues served by this process are written and read directly in their
// records. The roads that need the daemon, another process or RDMA (shared
// queues, opens by name, writes into another process's queue) are refused
// with msgqerrFAIL and a trace line until those parts are present.
#pragma once

#include "msgq_queue.h"

// ---------------------------------------------------------------------------
// Creation, keys, names, permissions.

MSGQ_HIDDEN msgqerr trelk_msgq_create(msgq_tctx *tctx, uint64_t msgsize, uint64_t entries, int32_t *key,
                                      msgq_name *name, uint32_t flags, uint32_t mode, uint32_t timeout_ms);
MSGQ_HIDDEN msgqerr msgq_create_private(msgq_tctx *tctx, uint64_t msgsize, uint64_t entries, int32_t *key,
                                        msgq_name *name, uint32_t mode, uint32_t flags);
MSGQ_HIDDEN msgqerr msgq_create_shared(msgq_tctx *tctx, uint64_t msgsize, uint64_t entries, int32_t *key,
                                       msgq_name *name, uint32_t mode, uint32_t flags, uint32_t timeout_ms);
MSGQ_HIDDEN msgque *msgq_create_pvt_q(msgq_tctx *tctx, uint64_t entries, uint32_t serving, uint32_t heap,
                                      uint64_t msgsize, uint32_t flags, msgq_key key);
MSGQ_HIDDEN uint32_t msgq_generate_key(msgq_tctx *tctx);
MSGQ_HIDDEN void msgq_set_permissions(msgq_tctx *tctx, msgque *q, uint32_t mode, uint32_t uid, uint32_t gid,
                                      uint32_t set_creator);
MSGQ_HIDDEN msgqerr msgq_check_access(msgq_tctx *tctx, msgque *q, uint32_t access, uint32_t euid, uint32_t egid);

// Limits of a queue the create paths accept (the record sizes stay far
// below 2^64 within them).
#define MSGQ_MIN_DATA_BYTES 64ull
#define MSGQ_MAX_DATA_BYTES (1ull << 40)
#define MSGQ_MAX_ENTRIES (1ull << 24)

// ---------------------------------------------------------------------------
// Open. The internal forms are entered and left with the process lock held.

MSGQ_HIDDEN msgqerr trelk_msgq_open(msgq_tctx *tctx, uint32_t key, const msgq_name *name, uint32_t *handle,
                                    uint32_t flags, uint32_t timeout_ms, uint32_t access);
MSGQ_HIDDEN msgqerr msgq_open_private(msgq_tctx *tctx, const msgq_name *name, uint32_t flags, uint32_t timeout_ms,
                                      msgq_op **op, uint32_t access, msgq_key key);
MSGQ_HIDDEN msgqerr msgq_open_shared(msgq_tctx *tctx, const msgq_name *name, uint32_t flags, uint32_t timeout_ms,
                                     msgq_op **op, uint32_t access, msgq_key key, uint32_t from_open);
MSGQ_HIDDEN msgqerr msgq_open_local(msgq_tctx *tctx, uint32_t flags, uint32_t timeout_ms, msgq_op **op, uint32_t access,
                                    msgq_key key);
MSGQ_HIDDEN msgqerr msgq_open_remote(msgq_tctx *tctx, const msgq_name *name, uint32_t flags, uint32_t timeout_ms,
                                     msgq_op **op, uint32_t access);
// Counts one more open of op by the calling thread in its throp entry.
MSGQ_HIDDEN void msgq_throp_add(msgq_tctx *tctx, msgq_op *op);
// A shared open made before the daemon segment was taken over by a new
// daemon (its queue is gone).
MSGQ_HIDDEN bool msgq_open_stale(msgq_tctx *tctx, const msgq_op *op);

// ---------------------------------------------------------------------------
// Waiting and time-outs.

MSGQ_HIDDEN msgqerr msgq_wait_for_notify(msgq_tctx *tctx, msgq_op *op, uint32_t ms, uint32_t unused);
MSGQ_HIDDEN msgqerr msgq_wait_for_local_notify(msgq_tctx *tctx, msgq_op *op, uint32_t ms, uint32_t unused);
MSGQ_HIDDEN int msgq_reset_local_pid_flag(msgq_tctx *tctx, msgq_op *op);
MSGQ_HIDDEN void msgq_do_local_notifications(msgq_tctx *tctx);
MSGQ_HIDDEN msgque *msgq_do_timeout(msgq_tctx *tctx, msgque *q, msgq_op *op);
// True once a deadline (timecb microseconds, 0 none) has passed.
MSGQ_HIDDEN bool msgq_deadline_passed(uint64_t deadline);

// Waiter registration on queues served here (the published records of
// remote peers come with the RDMA path).
enum : uint32_t {
  msgqwaitNONE = 0,
  msgqwaitLOCAL = 1,
  msgqwaitWRITER = 2,
  msgqwaitREADER = 3,
  msgqwaitNOTIFIED = 4,
  msgqwaitFAILED = 5
};
// Gives a registration word (msgq_wpid_set or msgq_rpid_set of q) back
// from the thread's id, journaled exiting and exited around the change.
MSGQ_HIDDEN void msgq_leave_wait(msgq_tctx *tctx, msgque *q, uint64_t &word);
MSGQ_HIDDEN msgqerr msgq_set_writer_pid(msgq_tctx *tctx, msgque *q, msgq_op *op);
MSGQ_HIDDEN msgqerr msgq_set_reader_pid(msgq_tctx *tctx, msgque *q, msgq_op *op);
MSGQ_HIDDEN void msgq_clr_writer_pid(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN void msgq_clr_reader_pid(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN int msgq_writer_pids_commited(msgq_tctx *tctx, msgq_op *op, msgque *q);
MSGQ_HIDDEN int msgq_reader_pids_commited(msgq_tctx *tctx, msgq_op *op, msgque *q);
MSGQ_HIDDEN msgqerr msgq_clear_remote_writer_pid(msgq_tctx *tctx, msgque *q, msgq_op *op);
MSGQ_HIDDEN msgqerr msgq_clear_remote_reader_pid(msgq_tctx *tctx, msgque *q, msgq_op *op);
MSGQ_HIDDEN int msgq_wake_seqno_check(msgq_tctx *tctx, msgq_op *op, uint32_t by_instance);

// ---------------------------------------------------------------------------
// Local data path.

// msgqerrNONE when the message was committed (handed on), else the msgqerr
// of the failure.
MSGQ_HIDDEN msgqerr msgq_snd(msgq_tctx *tctx, msgq_aop *aop, uint64_t *out, uint32_t timeout_ms);
MSGQ_HIDDEN msgqerr msgq_recv(msgq_tctx *tctx, msgq_op *op, msgq_msg *buf, uint64_t capacity, int64_t msgtyp,
                              msgq_copy_cb_fn copy_cb, uint32_t flags, uint32_t timeout_ms, uint64_t *len_out);
MSGQ_HIDDEN msgqe *msgq_next_rcv_msg(msgq_tctx *tctx, msgq_op *op, msgque *q, uint64_t capacity, int64_t msgtyp,
                                     uint32_t flags);
MSGQ_HIDDEN msgqerr msgq_local_write(msgq_tctx *tctx, msgq_aop *aop, msgqe *e, uint32_t timeout_ms);
MSGQ_HIDDEN msgqerr msgq_remote_write(msgq_tctx *tctx, msgq_aop *aop, msgqe *e, uint32_t timeout_ms);
MSGQ_HIDDEN msgqerr msgq_update_local_entry(msgq_tctx *tctx, msgq_aop *aop, msgqe *e);
// Fills the claimed slot with what a write stores beside its payload (type,
// size, writer pid and host), hands its number and place to the write,
// journals the commit and marks the slot active.
MSGQ_HIDDEN void msgq_fill_slot(msgq_tctx *tctx, msgq_aop *aop, msgqe *e);
MSGQ_HIDDEN msgqerr msgq_wake_waiter(msgq_tctx *tctx, msgque *q, msgq_pidrec *pidrec, uint32_t who, msgq_op *op,
                                     uint32_t wake, uint64_t seqno);
MSGQ_HIDDEN msgqerr msgq_wake_all_writers(msgq_tctx *tctx, msgque *root, msgq_op *op);
MSGQ_HIDDEN msgqerr msgq_wake_all_local_waiters(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN void msgq_clear_wait_state(msgq_tctx *tctx, msgq_op *op, uint32_t wake);
MSGQ_HIDDEN msgqerr msgq_rwait(msgq_tctx *tctx, uint32_t timeout_ms);
// Hands the thread's queued transport work (its outgoing list) to the
// transport.
MSGQ_HIDDEN msgqerr msgq_submit_trelk_work(msgq_tctx *tctx);
// The word local waiters sleep on: the low half of the queue's wake
// generation (msgq_wakes), which every wake advances.
inline uint32_t *msgq_wake_word(msgque *q) { return reinterpret_cast<uint32_t *>(&q->msgq_wakes); }
// Microseconds a local waiter looks for a wake before it sleeps.
#define MSGQ_WAIT_SPIN_US 20u
// A thread's every this many writes (reads) first make a transport pass.
#define MSGQ_PERIODIC_PASS_CALLS 20u
// A cache line.
#define MSGQ_LINE_BYTES 64u
// Largest stored message (header included) the queue's heap can ever hold.
MSGQ_HIDDEN uint64_t msgq_max_msg_bytes(msgque *q);
// Longest a send or receive pauses without waiting before it waits (spin
// bound of the retry loops).
#define MSGQ_MAX_PAUSES 21u

// ---------------------------------------------------------------------------
// Write and read.

MSGQ_HIDDEN msgqerr trelk_msgq_write(msgq_tctx *tctx, uint32_t handle, msgq_msg *msg, uint32_t flags,
                                     msgq_write_cb_fn cb, uint64_t *depth, uint32_t timeout_ms);
MSGQ_HIDDEN msgqerr trelk_msgq_read(msgq_tctx *tctx, uint32_t handle, msgq_msg *buf, int64_t type, uint32_t flags,
                                    msgq_copy_cb_fn cb, uint32_t timeout_ms);
MSGQ_HIDDEN msgqerr trelk_msgq_wait(msgq_tctx *tctx, uint32_t timeout_ms);
MSGQ_HIDDEN int msgq_write_cb(msgq_tctx *tctx, msgq_aop *aop);
MSGQ_HIDDEN msgq_copybuf *msgq_alloc_copy_buffer(msgq_tctx *tctx, msgq_op *op);
// Registration of a memory handle (the caller holds the process lock).
MSGQ_HIDDEN msgq_memreg *msgq_lookup_mkey(msgq_tctx *tctx, uint64_t mhandle);

// ---------------------------------------------------------------------------
// Queue control and memory registration.

MSGQ_HIDDEN msgqerr trelk_msgq_ctl(msgq_tctx *tctx, uint32_t handle, uint32_t command, msgq_stat *st,
                                   uint32_t timeout_ms);
// Status (command 1) and mode (command 2) of an open's queue; the caller
// holds the process lock and has checked the open.
MSGQ_HIDDEN msgqerr msgq_ipc_get(msgq_tctx *tctx, msgq_op *op, msgq_stat *st);
MSGQ_HIDDEN msgqerr msgq_ipc_set(msgq_tctx *tctx, msgq_op *op, const msgq_stat *st);
// Enumeration through the daemon (command 3, kinds 16 and 17).
MSGQ_HIDDEN msgqerr msgq_ipc_enum(msgq_tctx *tctx, msgq_stat *st, uint32_t timeout_ms);
// The writer process of the queue's last commit (the slot of the highest
// sequence number) and the address of the instance the queue serves.
MSGQ_HIDDEN void msgq_get_lswriter(msgq_tctx *tctx, msgque *q, uint32_t *pid, uint32_t *ip);
MSGQ_HIDDEN msgqerr trelk_msgq_register_memory(msgq_tctx *tctx, uint32_t handle, void *addr, uint64_t len,
                                               uint64_t *mhandle);
MSGQ_HIDDEN msgqerr trelk_msgq_unregister_memory(msgq_tctx *tctx, uint64_t mhandle);
// A write from registered memory: the registration of mhandle must hold the
// message [addr, addr + bytes) whole; its buffer id is copied into *bid and
// the write counted as using it (*reg) until msgq_memreg_write_ends, so that
// it is not given back under the write. False (nothing counted) otherwise.
MSGQ_HIDDEN bool msgq_memreg_write_begins(msgq_tctx *tctx, uint64_t mhandle, uint64_t addr, uint64_t bytes,
                                          msgq_bid *bid, msgq_memreg **reg);
MSGQ_HIDDEN void msgq_memreg_write_ends(msgq_tctx *tctx, msgq_memreg *reg);
// Thread end: the thread's registrations go (after the writes of other
// threads that use them, within a bound).
MSGQ_HIDDEN void msgq_release_thread_registrations(msgq_tctx *tctx);
