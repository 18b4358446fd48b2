// The UCX node of this process: the one UCP context and worker through which
// the wire to other hosts moves its active messages (tk_am.h).
//
// The node is made on first use (the first connection to another host) and
// lives until the process ends.  A progress thread of its own sleeps on the
// worker's event descriptor and runs the worker: it takes every active
// message, checks it (am_check) and hands it to the sink set by the wire;
// a message that fails the checks is dropped and counted, and ends its
// peer.  Endpoints use the "peer" error mode with keepalive, so a peer that
// dies or whose link is cut is reported to the sink as lost once, and every
// send still in flight to it completes with failure.
#ifndef PLATFORM_TRANSPORT_TK_UCX_H
#define PLATFORM_TRANSPORT_TK_UCX_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tk_am.h"

namespace tk {

// What the node hands over: calls come on its progress thread.
class UcxSink {
 public:
  virtual ~UcxSink() = default;
  // A checked message from peer (body: v.len bytes, valid only for the
  // call).  hello is filled for a connect.
  virtual void deliver(uint64_t peer, const AmView &v, const void *body, const HelloView &hello) = 0;
  // The peer is gone (its endpoint failed or it broke the rules); after
  // this call nothing more comes from it.
  virtual void lost(uint64_t peer) = 0;
};

// Where the one-sided kinds of messages go (tk_ucx_rma.cpp): calls come on
// the progress thread, under the node's lock.
class UcxRmaHook {
 public:
  virtual ~UcxRmaHook() = default;
  virtual void deliver(uint64_t peer, const AmView &v, const void *body) = 0;
  virtual void lost(uint64_t peer) = 0;
};

// The result of a send: done when it completes (failed or not), called on
// the progress thread or inside the send itself.
using UcxSendDone = void (*)(void *arg, bool ok);

class UcxNode {
 public:
  virtual ~UcxNode() = default;
  // The worker's address, to be handed to a peer out of band.
  virtual std::vector<uint8_t> address() = 0;
  // A peer reached through its worker address; 0 with *err set when it
  // cannot be made.  Peers are numbered from 1 and never reused.
  virtual uint64_t connect(const void *addr, size_t len, std::string *err) = 0;
  // The node's one endpoint (peer) to process pid, incarnation inc, of the
  // host whose address is host: its worker address is asked of that host's
  // directory (tk_hostdir.h) once and the peer kept until it is lost or
  // closed.  0 with *err when it cannot be reached (this process has no
  // host address, no directory answers, no such process, a bad answer).
  virtual uint64_t reach(uint32_t host, uint32_t pid, uint64_t inc, std::string *err) = 0;
  // Sends one active message to peer: header hdr and body [body, +len) are
  // copied before the call returns.  False when the peer is unknown or lost
  // or UCX refused the send at once; else done runs once with the outcome.
  // With a host address, sends go only on endpoints this node made: to a
  // process known so far only by UCX's endpoint (its messages came in),
  // they wait until it is reached back, or fail when it cannot be.
  virtual bool send(uint64_t peer, const AmHeader &hdr, const void *body, size_t len, UcxSendDone done, void *arg) = 0;
  // Ends the endpoint of peer (a sink's lost() is not called for it).
  virtual void close(uint64_t peer) = 0;
  // Runs the worker once on the calling thread when no other thread is
  // running it (what comes is handed to the sink here); true when it did
  // something.  An owner that polls takes its messages without waiting for
  // the progress thread.
  virtual bool poll() = 0;
  // Messages dropped by the checks since the node was made.
  virtual uint64_t dropped() = 0;
  // Sets the sink (nullptr: messages are dropped, not counted).
  virtual void set_sink(UcxSink *s) = 0;

  // For the one-sided operations (tk_ucx_rma.cpp): the hook their messages
  // go to, the lock every call into UCX is made under, the UCP context
  // and worker (ucp_context_h, ucp_worker_h), a peer's endpoint (ucp_ep_h;
  // nullptr when the peer is unknown or lost; under the lock), and a wake
  // of the progress thread after work was handed to the worker.
  virtual void set_rma(UcxRmaHook *h) = 0;
  virtual std::recursive_mutex &lock() = 0;
  virtual void *ucp_context() = 0;
  virtual void *ucp_worker() = 0;
  virtual void *endpoint(uint64_t peer) = 0;
  virtual void wake() = 0;
};

// The node of this process, made on the first call; nullptr with *err set
// when UCX cannot be started (asked again on the next call).
UcxNode *ucx_node(std::string *err);

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_UCX_H
