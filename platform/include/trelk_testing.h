/*
 * trelk_testing.h - what the transport stand-in offers tests through the
 * generic instrumentation (stub_instrument.h).
 *
 * Operation names (call log, call counts, status injection).  Every
 * operation reports itself with its arguments; extension chains appear as
 * "ext=[class/subtype/rev2,...]".  An injected status is returned as the
 * operation's own answer with the rule's error number in the status pair
 * (and the error record); for example
 *     stub_instr_inject("trelk.send", 2, TRELK_RETRY, TRELK_EINJECTED, STUB_INSTR_ONCE)
 * makes the second send answer "retry".  Operations that answer no status
 * (trelk_sz, poll, iterate, procfds, sends pending, port_umode) answer 0
 * when a rule fires, trelk_dispatch dispatches nothing (0, the status in
 * its status pair), trelk_pause answers 1 and trelk_alloc_ncq NULL.
 */
#ifndef TRELK_TESTING_H
#define TRELK_TESTING_H

#include "stub_instrument.h"

/* Operation names */
#define TRELK_OP_SZ "trelk.sz"
#define TRELK_OP_QRY "trelk.qry"
#define TRELK_OP_CINI "trelk.cini"
#define TRELK_OP_CDEL "trelk.cdel"
#define TRELK_OP_DLSYM "trelk.dlsym"
#define TRELK_OP_PCREATE "trelk.pcreate"
#define TRELK_OP_PDEL "trelk.pdel"
#define TRELK_OP_PORT_UMODE "trelk.port_umode"
#define TRELK_OP_POST_RECV "trelk.post_recv"
#define TRELK_OP_REG "trelk.reg"
#define TRELK_OP_DEREG "trelk.dereg"
#define TRELK_OP_MOD "trelk.mod"
#define TRELK_OP_SEND "trelk.send"
#define TRELK_OP_RDMA "trelk.rdma"
#define TRELK_OP_ATOMIC "trelk.atomic"
#define TRELK_OP_RECV "trelk.recv"
#define TRELK_OP_DISPATCH "trelk.dispatch"
#define TRELK_OP_WAIT "trelk.wait"
#define TRELK_OP_WAIT_CMPL "trelk.wait_cmpl"
#define TRELK_OP_WAIT_FDS "trelk.wait_fds"
#define TRELK_OP_PROCFDS "trelk.procfds"
#define TRELK_OP_PAUSE "trelk.pause"
#define TRELK_OP_SENDS_PENDING "trelk.sends_pending"
#define TRELK_OP_DISCONNECT "trelk.disconnect"
#define TRELK_OP_SETOPT "trelk.setopt"
#define TRELK_OP_GETOPT "trelk.getopt"
#define TRELK_OP_ALLOC_NCQ "trelk.alloc_ncq"
#define TRELK_OP_DEALLOC_NCQ "trelk.dealloc_ncq"
#define TRELK_OP_POLL_NCQ "trelk.poll_ncq"
#define TRELK_OP_ITER_NCQ "trelk.iter_ncq"
#define TRELK_OP_GET_PORT_ATTR "trelk.get_port_attr"
#define TRELK_OP_SET_PORT_ATTR "trelk.set_port_attr"
#define TRELK_OP_GET_PID_FOR_BID "trelk.get_pid_for_bid"
/* Which road the stand-in took (counted, never injected): a connection
 * made with a shared-memory ring, a one-sided operation copied through a
 * mapping of the owner's shareable arena; and a sender's wake of a ring's
 * receiver that had said it may sleep. */
#define TRELK_OP_ROAD_RING "trelk.road.ring"
#define TRELK_OP_ROAD_ARENA "trelk.road.arena"
#define TRELK_OP_ROAD_RING_WAKE "trelk.road.ring.wake"

/* Knobs (stub_instr_knob_set) and what they change; unset: the default. */
#define TRELK_KNOB_VERSION "trelk.version"               /* query 1 answer (0x0102) */
#define TRELK_KNOB_TRANS "trelk.trans"                   /* query 4 answer (3) */
#define TRELK_KNOB_PORT_TRANS "trelk.port_trans"         /* query 7 answer (the port's transport) */
#define TRELK_KNOB_CONNDATA_MAX "trelk.conndata_max"     /* query 6 answer (256); negative: the query fails */
#define TRELK_KNOB_CAPS "trelk.caps"                     /* query 18 capability bits (0x1f) */
#define TRELK_KNOB_UMODE "trelk.umode"                   /* trelk_port_umode answer of ports made from now on (0) */
#define TRELK_KNOB_MAX_MSG "trelk.max_msg"               /* largest message of a send (65536) */
#define TRELK_KNOB_REG_SLOTS "trelk.reg_slots"           /* registrations a process may hold (16384) */
#define TRELK_KNOB_INBOX_MAX "trelk.inbox_max"           /* unsolicited messages kept per port before reading pauses */
#define TRELK_KNOB_ATOMIC_HOLD_MS "trelk.atomic_hold_ms" /* an atomic sleeps this long holding its lock */
#define TRELK_KNOB_SHM "trelk.shm"               /* 0: connections made from now on keep to the socket road (1) */
#define TRELK_KNOB_RING_BYTES "trelk.ring_bytes" /* data bytes of the rings made from now on (65536) */

#endif /* TRELK_TESTING_H */
