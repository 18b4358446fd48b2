// The wire: how frames travel between two ports.
//
// A wire moves whole frames (message boundaries kept) over connections
// between a listening port and a connecting one.  Handles are small ints
// owned by the wire; each has a descriptor that becomes readable when a
// frame or a connection waits, and writable when room returns.  The
// operations of the transport use nothing else, so other wires (a
// shared-memory ring for speed, a network wire for other hosts) can be
// added beside the Unix-domain one without touching them.
#ifndef PLATFORM_TRANSPORT_TK_WIRE_H
#define PLATFORM_TRANSPORT_TK_WIRE_H

#include "trelk/trelk.h"

#include <sys/types.h>
#include <sys/uio.h>

namespace tk {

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
  // Sends one frame; bytes sent or -1 with errno (EAGAIN: no room; EPIPE:
  // the other side closed).
  virtual ssize_t send(int h, const iovec *iov, int n) = 0;
  // Receives one frame into iov; bytes or -1 with errno (EAGAIN: none);
  // 0: the other side closed.  *trunc is set when the frame did not fit
  // (its rest is dropped).  peek leaves the frame in place.
  virtual ssize_t recv(int h, iovec *iov, int n, bool *trunc, bool peek) = 0;
  // Receives up to n frames at once, frame i into iov[i] (niov[i]
  // vectors); len[i] and trunc[i] tell what arrived.  The number of frames
  // received, 0 when the other side closed, or -1 with errno (EAGAIN: none).
  virtual int recv_many(int h, iovec *const *iov, const int *niov, int n, size_t *len, bool *trunc) = 0;
  // Length of the next frame, 0 when the other side closed, -1 with errno.
  virtual ssize_t next_len(int h) = 0;
  // Bytes sent on h that the other side has not read yet.
  virtual size_t unread(int h) = 0;
  // Process, user and group of the other side of connection h; false
  // when unknown.
  virtual bool peer_cred(int h, pid_t *pid, uid_t *uid, gid_t *gid) = 0;
  // The descriptor to watch for h.
  virtual int fd(int h) = 0;
  virtual void close(int h) = 0;
};

Wire &uds_wire();

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_WIRE_H
