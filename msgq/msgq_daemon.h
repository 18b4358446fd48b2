// msgq service: the daemon and what every process needs of it.
//
//  - Liveness of processes and threads: a process is its pid and its start
//    time (a zombie is dead, a process that got a dead one's pid is not
//    it); a thread of this process is its kernel thread id and start time.
//  - The daemon's SysV segment: creation, location, take-over of a segment
//    left by a dead daemon, the check of everything read from it on
//    take-over, queue records in it and the restart resolution of the
//    queues an earlier daemon left.
//  - The daemon: its start, its transport port, its loop of waits and
//    dead-process scans, and its TCP service, which tells a starting
//    process the daemon's transport address, pid and segment key.
//  - The client side of that exchange and the helper thread that every
//    other process runs to find its dead threads.
#pragma once

#include "msgq_path.h"

#include <sys/shm.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Failures of the daemon's start: the step that fails notes why (and traces
// the text at level 1); the start writes the last one to standard error.

MSGQ_HIDDEN void msgq_note_failure(msgq_tctx *tctx, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
MSGQ_HIDDEN const char *msgq_last_failure(void);
MSGQ_HIDDEN void msgq_clear_failure(void);
#define MSGQ_FAIL(t, ...) msgq_note_failure((t), __func__, __LINE__, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Liveness.

// Start time of a process or thread of this host in clock ticks since boot
// (/proc/<pid>/stat, /proc/self/task/<tid>/stat), 0 when it does not exist
// or has ended (a zombie).
MSGQ_HIDDEN uint64_t msgq_proc_start_time(uint32_t pid);
MSGQ_HIDDEN uint64_t msgq_thread_start_time(uint32_t tid);
// The low 32 bits of a start time: what the segment and the TCP reply keep
// (0 there means unknown, so a start time whose low bits are 0 keeps 1).
inline uint32_t msgq_start32(uint64_t start) { return uint32_t(start) ? uint32_t(start) : 1u; }
// 1 when process pid lives; with a non-zero start (low 32 bits) only when
// it is the process that started then.
MSGQ_HIDDEN int msgq_check_process_alive(msgq_tctx *tctx, uint32_t pid, uint32_t start);
MSGQ_HIDDEN int msgq_check_pid_alive(msgq_tctx *tctx, uint32_t pid);
// 1 while the thread of this process with that kernel id and start time
// (0: unknown) has not ended.
MSGQ_HIDDEN int msgq_check_thread_alive(msgq_tctx *tctx, uint32_t tid, uint64_t start);

// ---------------------------------------------------------------------------
// Helper thread of a process that is not the daemon.

#define MSGQ_HELPER_PERIOD_MS 1000u  // between two scans for dead threads
#define MSGQ_HELPER_START_MS 10000u  // longest wait for the helper to start
MSGQ_HIDDEN msgqerr msgq_spawn_helper_thread(msgq_pctx *pctx);
// One scan of the process's thread-id table; answers the dead threads found.
MSGQ_HIDDEN uint32_t msgq_helper_scan(msgq_tctx *helper);
// Wakes a helper that sleeps between scans (after helper_status changed).
MSGQ_HIDDEN void msgq_helper_wake(msgq_pctx *pctx);

// ---------------------------------------------------------------------------
// The daemon segment.

#define MSGQ_SEG_MODE_DEFAULT 0600u
#define MSGQ_SEG_MODE_BITS 0777u
#define MSGQ_SEG_WORLD_WRITE 0002u
#define MSGQ_SEG_MAX_SIZE (1ull << 44)  // largest user size a daemon accepts
// Most blocks the take-over check looks at; a segment with more is refused.
#define MSGQ_SEG_MAX_CHECKED_BLOCKS (1u << 20)
// Longest the restart resolution waits for live threads still inside
// queues of the earlier daemon before it gives up the start.
#define MSGQ_RESOLVE_WAIT_MS 30000u
#define MSGQ_RESOLVE_RETRY_US 1000u

MSGQ_HIDDEN int32_t msgq_create_seg(msgq_tctx *tctx, uint64_t size, uint32_t key, uint32_t mode);
MSGQ_HIDDEN int32_t msgq_open_seg(msgq_tctx *tctx, uint32_t key, uint32_t mode);
MSGQ_HIDDEN msgq_seg_hdr *msgq_attach_seg(msgq_tctx *tctx, uint32_t shmid);
MSGQ_HIDDEN msgqerr msgq_ipc_stat(msgq_tctx *tctx, uint32_t shmid, shmid_ds *out);
// Attaches the segment shmid when it is one of this daemon (signature, ip,
// port and size, a SysV size that holds them, not writable by others and,
// in the daemon, owned by this user); the attach count into *attaches.
MSGQ_HIDDEN msgq_seg_hdr *msgq_locate_seg(msgq_tctx *tctx, uint32_t shmid, uint32_t *attaches);
MSGQ_HIDDEN msgq_seg_hdr *msgq_create_daemon_segment(msgq_tctx *tctx);
// A process served by a daemon attaches the daemon's segment (the key from
// the daemon's reply) once it knows the daemon; the size comes from the
// segment when the process gave none.
MSGQ_HIDDEN void msgq_attach_daemon_segment(msgq_tctx *tctx);
// Creates the segment or takes it over and resolves it: msgqerrNONE,
// msgqerrNOENT (none usable) or msgqerrEXIST (owned by a live daemon, or
// queues still in use by live threads after MSGQ_RESOLVE_WAIT_MS).
MSGQ_HIDDEN msgqerr msgq_open_shm(msgq_tctx *tctx);
// Marks that a daemon of this process serves (its own pid in a segment is
// then a live daemon's).
MSGQ_HIDDEN void msgq_daemon_serving(bool on);

// Checks the attached segment's header and block lists as a daemon takes
// it over, mending what it can: a block outside the block area, not where
// the blocks laid end to end put one, of a bad size or met twice is cut
// from its list; a block in neither list goes to the free list; back links
// are set from the walk. msgqerrNONE, or msgqerrNOENT when the header
// itself cannot be used.
MSGQ_HIDDEN msgqerr msgq_seg_check(msgq_tctx *tctx);
// Checks a queue record in a block before the resolution reads it; NULL
// when it can be used, else what is wrong.
MSGQ_HIDDEN const char *msgq_seg_queue_fault(msgq_tctx *tctx, msgq_seg_block *blk);
// The queue record at a segment offset, when the offset is the payload of
// a block in use of that type; else NULL.
MSGQ_HIDDEN msgque *msgq_seg_queue_at(msgq_tctx *tctx, uint64_t off, uint32_t type);
// Restart resolution of every block of an earlier incarnation:
// msgqerrNONE, or msgqerrEXIST when live threads kept queues busy past
// MSGQ_RESOLVE_WAIT_MS.
MSGQ_HIDDEN msgqerr msgq_resolve_segment(msgq_tctx *tctx);
MSGQ_HIDDEN msgqerr msgq_resolve_cque(msgq_tctx *tctx, msgq_seg_block *blk);
MSGQ_HIDDEN msgqerr msgq_resolve_sque(msgq_tctx *tctx, msgq_seg_block *blk);
MSGQ_HIDDEN msgqerr msgq_resolve_heap(msgq_tctx *tctx, msgq_seg_block *blk);
MSGQ_HIDDEN msgqerr msgq_check_queue_accessed(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN msgque *msgq_collapse_chain(msgq_tctx *tctx, msgque *head, uint32_t reinit);
MSGQ_HIDDEN void msgq_delete_root(msgq_tctx *tctx, msgque *root);
MSGQ_HIDDEN void msgq_shm_qfree(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN void msgq_free_sems(msgq_tctx *tctx, msgque *q);

// ---------------------------------------------------------------------------
// Recovery and close entry points the segment service and the scans call.

MSGQ_HIDDEN uint32_t msgq_recover_queues(msgq_tctx *tctx, msgq_op *op, msgque *q, int32_t id);
MSGQ_HIDDEN uint32_t msgq_recover_queues_all_ids(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN uint32_t msgq_recover_tlock(msgq_tctx *tctx, msgq_tlock_journal *rec);
MSGQ_HIDDEN uint32_t msgq_recover_brq(msgq_tctx *tctx, msgq_brq *brq);
MSGQ_HIDDEN uint32_t msgq_recover_remote_instance_q(msgq_tctx *tctx, msgque *q);
MSGQ_HIDDEN void msgq_daemon_close(msgq_tctx *tctx, msgq_op *op);

// ---------------------------------------------------------------------------
// The TCP exchange: one 80-byte record each way, host byte order (both ends
// are on one host).

enum : uint32_t { msgqdrqINFO = 1, msgqdrqCLOSE = 2 };
struct msgq_daemon_info {
  uint32_t type_msgq_daemon_info;
  uint8_t addr_msgq_daemon_info[MSGQ_ADDR_BYTES];  // the daemon's transport address
  uint32_t pid_msgq_daemon_info;
  uint32_t shpd_msgq_daemon_info;
  // The daemon's start time (low 32 bits), in a word the format left
  // reserved ("as received"): lets the client tell a reused pid.
  uint32_t start_msgq_daemon_info;
  msgq_shpd_info shpdinfo_msgq_daemon_info;
  uint32_t shmkey_msgq_daemon_info;
  uint32_t reserved2_msgq_daemon_info;
};
static_assert(sizeof(msgq_daemon_info) == 80);
static_assert(offsetof(msgq_daemon_info, addr_msgq_daemon_info) == 0x04);
static_assert(offsetof(msgq_daemon_info, pid_msgq_daemon_info) == 0x24);
static_assert(offsetof(msgq_daemon_info, shpd_msgq_daemon_info) == 0x28);
static_assert(offsetof(msgq_daemon_info, start_msgq_daemon_info) == 0x2c);
static_assert(offsetof(msgq_daemon_info, shpdinfo_msgq_daemon_info) == 0x30);
static_assert(offsetof(msgq_daemon_info, shmkey_msgq_daemon_info) == 0x48);
#define MSGQ_DAEMON_INFO_BYTES 80u

#define MSGQ_DAEMON_BACKLOG 255
#define MSGQ_DAEMON_CONNS 64u              // connections served at once
#define MSGQ_DAEMON_CONN_TIMEOUT_MS 1000u  // a connection's whole exchange
#define MSGQ_DAEMON_CLIENT_TIMEOUT_MS 2000u

// What the daemon puts into a reply.
struct msgq_daemon_reply_src {
  uint8_t addr[MSGQ_ADDR_BYTES];
  uint32_t pid;
  uint32_t start;
  uint32_t shpd_enabled;
  msgq_shpd_info shpd_info;
  uint32_t shm_key;
};
// The daemon's answer to one whole request record (filled in place).
enum : uint32_t { msgqdaREPLY = 1, msgqdaCLOSE = 2, msgqdaINVALID = 3 };
MSGQ_HIDDEN uint32_t msgq_daemon_answer(const msgq_daemon_reply_src *src, msgq_daemon_info *rec);

// One connection of the service: the record comes in, the reply goes out,
// each in as many pieces as the peer's socket makes of it.
enum : uint32_t { msgqcnFREE = 0, msgqcnREAD = 1, msgqcnWRITE = 2 };
struct msgq_tcp_conn {
  int fd;
  uint32_t state;
  uint32_t done;  // bytes read (state READ) or written (WRITE)
  uint32_t peer_ip;
  uint16_t peer_port;
  uint64_t deadline;  // timecb microseconds
  alignas(8) uint8_t rec[MSGQ_DAEMON_INFO_BYTES];
};
// Result of a step of a connection.
enum : uint32_t { msgqcsMORE = 0, msgqcsDONE = 1, msgqcsFAILED = 2 };
// Takes n bytes (n <= what is missing) just read into rec + done; with n 0
// (end of file) the connection ends. msgqcsDONE when the record is whole:
// its answer is then in rec and the state tells whether to write it.
MSGQ_HIDDEN uint32_t msgq_tcp_conn_took(msgq_tctx *tctx, const msgq_daemon_reply_src *src, msgq_tcp_conn *c, size_t n);

// The client's check of a reply: msgqerrNONE when buf (n bytes) is a whole
// reply to an information request; NULL-terminated reason in *why else.
MSGQ_HIDDEN msgqerr msgq_daemon_reply_check(const uint8_t *buf, size_t n, msgq_daemon_info *out, const char **why);

struct msgq_tcp_service;
// Binds and listens at the daemon's ip and port (the listening socket also
// keeps a second daemon of this address and port from starting).
MSGQ_HIDDEN msgqerr msgq_tcp_listen(msgq_tctx *tctx);
MSGQ_HIDDEN msgqerr msgq_spawn_tcp_listener(msgq_tctx *tctx);
MSGQ_HIDDEN void msgq_tcp_stop(msgq_pctx *pctx);
MSGQ_HIDDEN int bound_socket(msgq_pctx *pctx, int domain, int type, int protocol, const void *addr);
// The client side: asks the daemon at the process's ip and daemon_port and
// fills daemon_addr, daemon_pid, daemon_start, shpd_enabled, shpd_info and
// shm_key; nothing changes when it fails. tctx may be NULL (process begin).
MSGQ_HIDDEN void msgq_daemon_exchange(msgq_pctx *pctx, msgq_tctx *tctx);

// ---------------------------------------------------------------------------
// The daemon.

#define MSGQ_DAEMON_WAIT_MS 100u       // one transport wait of the loop
#define MSGQ_DAEMON_SCAN_MS 200u       // longest time between dead-process scans
#define MSGQ_DAEMON_PORT_MAXMNO 2000u  // the daemon port's message count
// Runs the daemon; msgqerrNONE when it stopped (the interrupt callback
// asked), else why it could not start (msgqerrNOENT, msgqerrEXIST from the
// segment, msgqerrFAIL otherwise), with the reason written to standard error.
MSGQ_HIDDEN msgqerr msgq_run_daemon(msgq_pctx *pctx, uint32_t flags);
MSGQ_HIDDEN msgqerr msgq_create_daemon_ports(msgq_tctx *tctx, uint32_t ignored);
MSGQ_HIDDEN void msgq_wait_for_requests(msgq_tctx *tctx, uint32_t ms);
MSGQ_HIDDEN void msgq_check_for_dead_threads(msgq_tctx *tctx);
MSGQ_HIDDEN void msgq_close_dead_process(msgq_tctx *tctx, uint32_t pid);
