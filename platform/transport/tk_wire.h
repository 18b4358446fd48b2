// The wire: how frames travel between two ports.
//
// A wire moves whole frames (message boundaries kept) over connections
// between a listening port and a connecting one.  Handles are small ints
// owned by the wire.  The operations of the transport use nothing else, so
// the roads a frame can take stay behind this interface:
//  - the Unix-domain road (tk_wire_uds.cpp): one SOCK_SEQPACKET socket per
//    connection, a frame per sendmsg;
//  - the shared-memory road (tk_wire_shm.cpp) for a connection between
//    processes of the same user on this host: frames go through a ring in
//    shared memory that the connecting side made and handed over with its
//    hello; the socket stays for the hello and the verdict, for frames too
//    big for the ring and for the end of the connection.
// wire() (tk_internal.h) answers the wire that chooses the road of each
// connection; uds_wire() is the bare socket road (tests and fuzz targets
// use it to act as a raw peer).
//
// Readiness: a handle is watched in an epoll set under the caller's tag
// (its low three bits clear but for the caller's own kind bits); a road
// that has a wake descriptor of its own watches it under tag | kWakeTag,
// and the caller passes such events to woken().
#ifndef PLATFORM_TRANSPORT_TK_WIRE_H
#define PLATFORM_TRANSPORT_TK_WIRE_H

#include "trelk/trelk.h"

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace tk {

// The bit a wire sets in the tag of a handle's wake descriptor.
constexpr uint64_t kWakeTag = 1;

class Wire {
 public:
  virtual ~Wire() = default;
  // A listener for the port with this address; -1 with errno.
  virtual int listen(const trelk_pid &addr) = 0;
  // A connection taken from a listener; -1 with errno (EAGAIN: none).
  virtual int accept(int lh) = 0;
  // A connection to the listener of addr; -1 with errno (ECONNREFUSED or
  // ENOENT: no such port; EAGAIN: its backlog is full).
  virtual int connect(const trelk_pid &addr) = 0;
  // Sends the hello, the first frame on a connection made by connect (it
  // carries what the road needs across); like send.
  virtual ssize_t send_hello(int h, const iovec *iov, int n) = 0;
  // Receives the hello, the first frame on an accepted connection, into
  // [buf, buf + len); like recv.  -1 with EPROTO: what came with the hello
  // is not acceptable (the connection is to be closed).
  virtual ssize_t recv_hello(int h, void *buf, size_t len, bool *trunc) = 0;
  // Sends one frame; bytes sent or -1 with errno (EAGAIN: no room; EPIPE:
  // the other side closed; EMSGSIZE: too big; EFAULT: a vector names
  // memory that is not there).  A road that copies frames itself does not
  // check the caller's vectors: the caller does (in_memory).
  virtual ssize_t send(int h, const iovec *iov, int n) = 0;
  // Receives one frame into iov; bytes or -1 with errno (EAGAIN: none;
  // EPROTO: the other side broke the road's rules, close the connection);
  // 0: the other side closed.  *trunc is set when the frame did not fit
  // (its rest is dropped).
  virtual ssize_t recv(int h, iovec *iov, int n, bool *trunc) = 0;
  // Receives up to n frames at once, frame i into iov[i] (niov[i]
  // vectors); len[i] and trunc[i] tell what arrived.  The number of frames
  // received, 0 when the other side closed, or -1 with errno (as recv).
  virtual int recv_many(int h, iovec *const *iov, const int *niov, int n, size_t *len, bool *trunc) = 0;
  // Bytes sent on h that the other side has not read yet.
  virtual size_t unread(int h) = 0;
  // Process, user and group of the other side of connection h; false
  // when unknown.
  virtual bool peer_cred(int h, pid_t *pid, uid_t *uid, gid_t *gid) = 0;
  // Closes h (and takes it out of the epoll set watching it).
  virtual void close(int h) = 0;

  // ---- readiness ----
  // Puts h (again) into the epoll set epfd under tag: readable, the other
  // side's end, and, with out, send room as far as the socket gives it.
  virtual void watch(int epfd, int h, uint64_t tag, bool out) = 0;
  // Takes h out of the epoll set epfd.
  virtual void unwatch(int epfd, int h) = 0;
  // The descriptor of a listener, to watch it.
  virtual int listener_fd(int lh) = 0;
  // What epoll reported on h's own descriptor (tag) or on its wake
  // descriptor (tag | kWakeTag, wake set).
  virtual void seen(int h, uint32_t events, bool wake) = 0;
  // Whether h moves its frames through memory of this process: reads,
  // room checks and sleep arming then need no system call, and a send or
  // receive copies between the caller's vectors and shared memory with
  // plain loads and stores (the caller checks its vectors first).
  virtual bool in_memory(int h) = 0;
  // After a send of h answered EAGAIN: whether there is room now.  Room
  // the socket lacked shows as EPOLLOUT on h (out_seen); room in memory is
  // looked up here.
  virtual bool room(int h, bool out_seen) = 0;
  // Before the caller may sleep (or hand its descriptors out to be
  // slept on): asks the other side of h to wake it when a frame comes (an
  // accepted connection) or when room returns (a connection whose send
  // found no room).  True when there is something already (do not sleep).
  // A road whose descriptors become readable by themselves answers false.
  virtual bool arm(int h) = 0;
  // The caller is awake again: no wake is needed for h.
  virtual void disarm(int h) = 0;
};

Wire &uds_wire();
Wire &shm_wire();
// With UCX: the wire that takes the road to other hosts (tk_wire_ucx.cpp)
// for a peer whose host is not this one, and shm_wire() for the rest.
Wire &road_wire();
// Whether the road to other hosts is the one to a (this process has a host
// address and a names another host); false without UCX.
bool on_other_host(const trelk_pid &a);

// recvmsg on a socket of the socket road: an interrupted call is made
// again, and the reset a peer that closed with frames of ours unread
// leaves is taken once (what it sent before is read on); the end is 0.
ssize_t uds_recvmsg(int h, msghdr *m, int flags);

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_WIRE_H
