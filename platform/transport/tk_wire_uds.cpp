// The Unix-domain road: SOCK_SEQPACKET sockets in the abstract namespace.
// A port listens on "\0trelk1/<pid>/<incarnation>/<context>/<port>"; the
// handle of a connection or listener is its socket descriptor.
//
// A peer that closes with frames of ours unread resets the connection: the
// next read reports ECONNRESET once, before the frames the peer sent are
// read.  The reads below take that notice and read on, so nothing the peer
// sent before it went is lost; the end comes as a read of 0 bytes.
#include "tk_wire.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tk {
namespace {

socklen_t make_name(const trelk_pid &a, sockaddr_un *sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  int n = std::snprintf(sa->sun_path + 1, sizeof sa->sun_path - 1, "trelk1/%u/%llx/%u/%u", a.pid_trelk_pid,
                        static_cast<unsigned long long>(a.inc_trelk_pid), a.ctx_trelk_pid, a.port_trelk_pid);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

}  // namespace

ssize_t uds_recvmsg(int h, msghdr *m, int flags) {
  ssize_t r;
  int resets = 0;
  do {
    r = ::recvmsg(h, m, flags);
  } while (r < 0 && (errno == EINTR || (errno == ECONNRESET && resets++ == 0)));
  if (r < 0 && errno == ECONNRESET) return 0;
  return r;
}

namespace {

class UdsWire final : public Wire {
 public:
  int listen(const trelk_pid &addr) override {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_un sa;
    socklen_t len = make_name(addr, &sa);
    if (::bind(s, reinterpret_cast<sockaddr *>(&sa), len) < 0 || ::listen(s, 512) < 0) {
      int e = errno;
      ::close(s);
      errno = e;
      return -1;
    }
    return s;
  }
  int accept(int lh) override { return ::accept4(lh, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }
  int connect(const trelk_pid &addr) override {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_un sa;
    socklen_t len = make_name(addr, &sa);
    if (::connect(s, reinterpret_cast<sockaddr *>(&sa), len) < 0) {
      int e = errno;
      ::close(s);
      errno = e;
      return -1;
    }
    return s;
  }
  ssize_t send(int h, const iovec *iov, int n) override {
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(iov);
    m.msg_iovlen = static_cast<size_t>(n);
    ssize_t r;
    do {
      r = ::sendmsg(h, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == ECONNRESET) errno = EPIPE;
    return r;
  }
  ssize_t send_hello(int h, const iovec *iov, int n) override { return send(h, iov, n); }
  ssize_t recv_hello(int h, void *buf, size_t len, bool *trunc) override {
    iovec v{buf, len};
    return recv(h, &v, 1, trunc);
  }
  ssize_t recv(int h, iovec *iov, int n, bool *trunc) override {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n);
    ssize_t r = uds_recvmsg(h, &m, MSG_DONTWAIT);
    if (trunc) *trunc = r >= 0 && (m.msg_flags & MSG_TRUNC);
    return r;
  }
  int recv_many(int h, iovec *const *iov, const int *niov, int n, size_t *len, bool *trunc) override {
    mmsghdr m[16];
    if (n > 16) n = 16;
    std::memset(m, 0, sizeof(mmsghdr) * static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      m[i].msg_hdr.msg_iov = iov[i];
      m[i].msg_hdr.msg_iovlen = static_cast<size_t>(niov[i]);
    }
    int r;
    int resets = 0;
    do {
      r = ::recvmmsg(h, m, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (r < 0 && (errno == EINTR || (errno == ECONNRESET && resets++ == 0)));
    if (r < 0 && errno == ECONNRESET) return 0;
    // At the end of the stream every further entry "receives" 0 bytes (so
    // does an empty frame, which no sender of ours makes): the batch ends
    // before the first such entry, and one that comes first is the end.
    for (int i = 0; i < r; i++) {
      if (m[i].msg_len == 0) return i;
      len[i] = m[i].msg_len;
      trunc[i] = (m[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    return r;
  }
  size_t unread(int h) override {
    int q = 0;
    if (::ioctl(h, SIOCOUTQ, &q) < 0 || q < 0) return 0;
    return static_cast<size_t>(q);
  }
  bool peer_cred(int h, pid_t *pid, uid_t *uid, gid_t *gid) override {
    ucred cr{};
    socklen_t l = sizeof cr;
    if (::getsockopt(h, SOL_SOCKET, SO_PEERCRED, &cr, &l) < 0) return false;
    *pid = cr.pid;
    *uid = cr.uid;
    *gid = cr.gid;
    return true;
  }
  void close(int h) override {
    if (h >= 0) ::close(h);
  }
  void watch(int epfd, int h, uint64_t tag, bool out) override {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (out ? EPOLLOUT : 0u);
    ev.data.u64 = tag;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, h, &ev) != 0 && errno == EEXIST) ::epoll_ctl(epfd, EPOLL_CTL_MOD, h, &ev);
  }
  void unwatch(int epfd, int h) override { ::epoll_ctl(epfd, EPOLL_CTL_DEL, h, nullptr); }
  int listener_fd(int lh) override { return lh; }
  void seen(int, uint32_t, bool) override {}
  bool in_memory(int) override { return false; }
  bool room(int, bool out_seen) override { return out_seen; }
  bool arm(int) override { return false; }
  void disarm(int) override {}
};

}  // namespace

Wire &uds_wire() {
  static UdsWire *w = new UdsWire;
  return *w;
}

}  // namespace tk
