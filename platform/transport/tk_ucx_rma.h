// One-sided operations and atomics on registrations of a process on another
// host, over the UCX node (tk_ucx.h).
//
// The owner of a registration maps it for UCX (ucp_mem_map) when a peer
// first asks for it and answers the packed remote key, after checking the
// request against its live registration table as a local one-sided
// operation is checked (id, generation, range, its own pid and
// incarnation).  The asking side keeps the unpacked key per (peer, owner
// pid and incarnation, registration, generation) and moves the data with
// UCP puts and gets; the owner's progress thread runs the worker, so the
// data lands while the owner's own threads sleep.  When the owner
// deregisters, every peer holding the key is told, answers once nothing of
// its operations is still on the way, and only then is the memory
// unmapped: an operation posted later asks again and fails as a stale key.
//
// Atomics go to the owner as messages and run on its progress thread under
// the host's lock table (atomic_op), so local and remote atomics on one
// word exclude each other; the answer carries the old value.
//
// A peer that is lost fails every operation still waiting for it once.
#ifndef PLATFORM_TRANSPORT_TK_UCX_RMA_H
#define PLATFORM_TRANSPORT_TK_UCX_RMA_H

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "tk_internal.h"

namespace tk {

// A registration of the owner, as its key names it.
struct RmaTarget {
  uint32_t pid;
  uint64_t inc;
  uint32_t id;
  uint64_t gen;
};

// A region of an operation: addr and len in the registration t.
struct RmaRegion {
  RmaTarget t;
  uint64_t addr;
  uint64_t len;
};

// The end of an operation: err 0 or TRELK_E*, why saying what failed.
// Called once, on the node's progress thread or inside rma_post.
using RmaDone = void (*)(void *arg, uint32_t err, int syserr, const char *why);

// Posts a read (write false; a gather when regions are several) or a write
// between the local vectors and the remote regions of peer's process.  The
// remote keys are asked for first where not known (the caller waits for
// the owner's answer then).  0: posted, done is called once; else a
// TRELK_E* with *why and *syserr set, done is not called.  The local
// vectors must stay as they are until done.
uint32_t rma_post(uint64_t peer, bool write, const iovec *local, int nl, const RmaRegion *remote, int nr, RmaDone done,
                  void *arg, int *syserr, const char **why);

// Runs an atomic on the 8-byte word at addr of registration t of peer's
// process and waits for its answer: add opnd1, or (cas) compare with opnd1
// and swap in opnd2.  0 and *old, or a TRELK_E* with *why and *syserr set.
uint32_t rma_atomic(uint64_t peer, const RmaTarget &t, uint64_t addr, bool cas, uint64_t opnd1, uint64_t opnd2,
                    uint64_t *old, int *syserr, const char **why);

// The owner's side of a deregistration (registration id, live generation
// gen): peers holding its key are told and answered before the memory is
// unmapped.  Cheap when no peer ever asked for a key.
void rma_reg_gone(uint32_t id, uint64_t gen);

class UcxNode;
// Serves the one-sided kinds of messages on the process's node n (made
// with it, so that an owner answers before it ever asks anything itself).
void rma_attach(UcxNode *n);

// Posts as rma_post and waits for the end: 0 or a TRELK_E*.
uint32_t rma_post_wait(uint64_t peer, bool write, const iovec *local, int nl, const RmaRegion *remote, int nr,
                       int *syserr, const char **why);

// ---- the transport's side (the operations of a context) ------------------

// The peer of the node for the owner of key k, reached through its host's
// directory (tk_ucx.h reach); 0 with *why when it cannot be reached.
uint64_t rma_peer(const trelk_key *k, const char **why);

// An operation of a context to another host that ended on the node's
// progress thread, kept until the context's next pass delivers it: to the
// port's send queue (fn nullptr) or to fn; msg, when it has vectors, is sent
// to dst on the port's connection once the data landed.
struct RemoteEnd {
  Port *port;
  trelk_pid dst;
  trelk_cmpl_fn fn;
  trelk_notify n;
  std::vector<trelk_vec> msg;
  uint32_t err;
  int syserr;
  const char *why;
};
// Posts for context c as rma_post; end (everything but its outcome) is
// kept until the operation ended, then handed out by rma_take_ended.
uint32_t rma_post_ctx(Ctx *c, uint64_t peer, bool write, const iovec *local, int nl, const RmaRegion *remote, int nr,
                      const RemoteEnd &end, int *syserr, const char **why);
// The operations of c that ended since the last call, oldest first.
std::vector<RemoteEnd> rma_take_ended(Ctx *c);
// Operations of c (only: of that port) UCX still has or that ended and
// wait for the next pass.
uint32_t rma_ctx_pending(Ctx *c, const Port *only);
// c goes: what of its operations ended is dropped, and what is still in
// flight ends unseen.  Waits for those to end, at most the node's bound on
// silence, then ends their peers' endpoints (their owners are taken for
// lost) and waits as long again; true when none is left, so that nothing
// touches their vectors any more.
bool rma_ctx_gone(Ctx *c);

// Remote keys this process holds (for the tests).
uint64_t rma_rkeys_held();

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_UCX_RMA_H
