// The shared-memory road (tk_wire.h, tk_ring.h).
//
// A connection between processes of the same user (each side proves the
// other's user through the socket's credentials: the connecting side sees
// the listener's, the listening side the connector's) moves its frames
// through a ring in shared memory.  The connecting side makes the ring (a
// sealed memfd) and two eventfds, and hands all three over with its hello
// (SCM_RIGHTS): the wake eventfd, which the listening side watches and the
// connecting side writes when it published into a ring whose consumer may
// sleep, and the room eventfd, the same the other way for a producer that
// waits for room.  Anything else that comes with a hello ends the
// connection; a connection of different users, or one whose side could not
// make a ring, stays on the socket road.
//
// The socket stays: for the hello and the verdict, for frames too big for
// the ring (sent on the socket and announced by a record in the ring), and
// for the end of the connection: the consumer reads the ring to its end
// once the socket reported the other side gone.  A consumer that closes
// says so in the ring (closed), so that the producer's next send fails as
// it would on a closed socket.
//
// A handle is the socket's descriptor; what the road keeps for it sits in a
// table by descriptor, written only by the thread that owns the handle.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "tk_internal.h"
#include "tk_ring.h"
#include "tk_wire.h"

namespace tk {
namespace {

constexpr int kRingSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
constexpr int kHelloFds = 3;  // the ring's memfd, the wake eventfd, the room eventfd

struct RingConn {
  bool producer = false;
  bool ring = false;     // frames go through the ring
  uid_t expect_uid = 0;  // accepted: the user a ring must come from (the listener's)
  RingHdr *hdr = nullptr;
  uint8_t *data = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;           // producer: bytes published; consumer: bytes consumed
  uint64_t head_seen = 0;     // producer: the consumer's head as last read
  uint64_t need = 0;          // producer: record bytes of the send that found no room
  int wake_fd = -1;           // written by the producer, watched by the consumer
  int room_fd = -1;           // written by the consumer, watched by the producer
  int memfd = -1;             // producer: the ring until the hello took it across
  int epfd = -1;              // the epoll set watching the handle
  bool broken = false;        // the other side broke the rules: the connection is done
  bool peer_closed = false;   // consumer: the socket reported the other side's end
  bool socket_short = false;  // producer: the last send found no room in the socket
};

// Records by descriptor: chunks made on first use and kept for the life of
// the process.  A slot is written only by the thread that owns the handle.
class Table {
 public:
  RingConn *get(int h) const {
    if (h < 0 || h >= kChunk * kChunks) return nullptr;
    std::atomic<RingConn *> *c = chunks_[h / kChunk].load(std::memory_order_acquire);
    return c ? c[h % kChunk].load(std::memory_order_relaxed) : nullptr;
  }
  // False when h cannot have a record (descriptor too high, no memory).
  bool set(int h, RingConn *r) {
    if (h < 0 || h >= kChunk * kChunks) return false;
    std::atomic<std::atomic<RingConn *> *> &slot = chunks_[h / kChunk];
    std::atomic<RingConn *> *c = slot.load(std::memory_order_acquire);
    if (!c) {
      if (!r) return true;
      auto *fresh = new (std::nothrow) std::atomic<RingConn *>[kChunk];
      if (!fresh) return false;
      for (int i = 0; i < kChunk; i++) fresh[i].store(nullptr, std::memory_order_relaxed);
      if (slot.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
        c = fresh;
      } else {
        delete[] fresh;  // another thread made it first: c holds its chunk
      }
    }
    c[h % kChunk].store(r, std::memory_order_relaxed);
    return true;
  }

 private:
  static constexpr int kChunk = 1024;
  static constexpr int kChunks = 1024;
  std::atomic<std::atomic<RingConn *> *> chunks_[kChunks] = {};
};

void wake(int fd) {
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);  // EAGAIN: a wake is due anyway
  (void)r;
}

void drain(int fd) {
  uint64_t v;
  ssize_t r = ::read(fd, &v, sizeof v);
  (void)r;
}

// Adds fd to epfd, or changes it when it is there already.
void ep_put(int epfd, int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
}

uid_t sock_uid(int s, bool *ok) {
  ucred cr{};
  socklen_t l = sizeof cr;
  *ok = ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0;
  return cr.uid;
}

// Whether fd is an eventfd that does not block.
bool is_eventfd(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK) && fd_names(fd, "anon_inode:[eventfd]");
}

void unmap(RingConn *r) {
  if (r->hdr) ::munmap(r->hdr, kRingHdrBytes + r->size);
  r->hdr = nullptr;
  r->data = nullptr;
}

class ShmWire final : public Wire {
 public:
  explicit ShmWire(Wire &uds) : uds_(uds) {}

  int listen(const trelk_pid &addr) override { return uds_.listen(addr); }

  int accept(int lh) override {
    int h = uds_.accept(lh);
    if (h < 0) return h;
    // The listener's credentials are its own (those it listened with):
    // a ring must come from the same user.
    bool ok = false;
    uid_t uid = sock_uid(lh, &ok);
    if (ok) {
      RingConn *r = new (std::nothrow) RingConn;
      if (r) {
        r->expect_uid = uid;
        if (!table_.set(h, r)) delete r;
      }
    }
    return h;
  }

  int connect(const trelk_pid &addr) override {
    int h = uds_.connect(addr);
    if (h < 0 || knob("trelk.shm", 1) == 0) return h;
    bool ok = false;
    uid_t uid = sock_uid(h, &ok);  // the listener's
    if (!ok || uid != ::geteuid()) return h;
    RingConn *r = make_ring();
    if (r && !table_.set(h, r)) {
      release(r);
      r = nullptr;
    }
    if (r) STUB_INSTR0("trelk.road.ring");
    return h;  // without a ring: the socket road
  }

  ssize_t send_hello(int h, const iovec *iov, int n) override {
    RingConn *r = table_.get(h);
    if (!r || !r->ring || r->memfd < 0) return uds_.send(h, iov, n);
    int fds[kHelloFds] = {r->memfd, r->wake_fd, r->room_fd};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof fds)] = {};
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(iov);
    m.msg_iovlen = static_cast<size_t>(n);
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(cm), fds, sizeof fds);
    ssize_t s;
    do {
      s = ::sendmsg(h, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (s < 0 && errno == EINTR);
    if (s >= 0) {
      ::close(r->memfd);  // the mapping stays
      r->memfd = -1;
    }
    return s;
  }

  ssize_t recv_hello(int h, void *buf, size_t len, bool *trunc) override {
    iovec v{buf, len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kHelloFds)];
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t s = uds_recvmsg(h, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (s < 0) return s;
    *trunc = (m.msg_flags & MSG_TRUNC) != 0;
    int fds[kHelloFds];
    int nfds = 0;
    bool extra = (m.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < k; i++) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        if (nfds < kHelloFds) {
          fds[nfds++] = fd;
        } else {
          ::close(fd);
          extra = true;
        }
      }
    }
    if (nfds == 0 && !extra) return s;  // the socket road
    RingConn *r = table_.get(h);
    if (!extra && nfds == kHelloFds && r && !r->ring && s > 0 && take_ring(h, r, fds)) return s;
    for (int i = 0; i < nfds; i++) ::close(fds[i]);
    errno = EPROTO;
    return -1;
  }

  // (What the listening side sends, the verdict, goes on the socket.)
  ssize_t send(int h, const iovec *iov, int n) override {
    RingConn *r = table_.get(h);
    if (!r || !r->ring || !r->producer) return uds_.send(h, iov, n);
    if (r->broken || r->hdr->closed.load(std::memory_order_acquire)) {
      errno = EPIPE;
      return -1;
    }
    size_t total = 0;
    for (int i = 0; i < n; i++) total += iov[i].iov_len;
    const uint64_t bytes = ring_rec_bytes(total);
    if (bytes > r->size) {
      // Too big for the ring: on the socket, and a record in the ring
      // says where it went.
      if (!has_room(r, kRecSocketBytes)) return no_room(r, kRecSocketBytes);
      ssize_t s = uds_.send(h, iov, n);
      if (s < 0) {
        if (errno == EAGAIN || errno == ENOBUFS) {
          r->socket_short = true;
          errno = EAGAIN;
        }
        return s;
      }
      ring_put(r->data, r->size, r->pos, kRecSocket, static_cast<uint32_t>(total), nullptr, 0);
      publish(r, kRecSocketBytes);
      return s;
    }
    if (!has_room(r, bytes)) return no_room(r, bytes);
    ring_put(r->data, r->size, r->pos, kRecFrame, static_cast<uint32_t>(total), iov, n);
    publish(r, bytes);
    return static_cast<ssize_t>(total);
  }

  // (What a producer's socket brings, the verdict and the end, is read
  // from the socket.)
  ssize_t recv(int h, iovec *iov, int n, bool *trunc) override {
    RingConn *r = table_.get(h);
    if (!r || !r->ring || r->producer) return uds_.recv(h, iov, n, trunc);
    ssize_t s = take(h, r, iov, n, trunc);
    if (s > 0) room_wake(r);
    return s;
  }

  int recv_many(int h, iovec *const *iov, const int *niov, int n, size_t *len, bool *trunc) override {
    RingConn *r = table_.get(h);
    if (!r || !r->ring || r->producer) return uds_.recv_many(h, iov, niov, n, len, trunc);
    int got = 0;
    for (; got < n; got++) {
      ssize_t s = take(h, r, iov[got], niov[got], &trunc[got]);
      if (s <= 0) {
        if (got == 0) return static_cast<int>(s);
        break;  // what stopped the batch is found again by the next read
      }
      len[got] = static_cast<size_t>(s);
    }
    room_wake(r);
    return got;
  }

  size_t unread(int h) override {
    RingConn *r = table_.get(h);
    size_t sock = uds_.unread(h);
    if (!r || !r->ring || !r->producer) return sock;
    int64_t room = ring_room(r->size, r->pos, r->hdr->head.load(std::memory_order_acquire));
    return sock + static_cast<size_t>(room < 0 ? 0 : static_cast<int64_t>(r->size) - room);
  }

  bool peer_cred(int h, pid_t *pid, uid_t *uid, gid_t *gid) override { return uds_.peer_cred(h, pid, uid, gid); }

  void close(int h) override {
    if (RingConn *r = table_.get(h)) {
      table_.set(h, nullptr);
      if (r->ring && !r->producer) r->hdr->closed.store(1, std::memory_order_release);
      if (r->epfd >= 0) unwatch(r->epfd, h);
      release(r);
    }
    uds_.close(h);
  }

  void watch(int epfd, int h, uint64_t tag, bool out) override {
    RingConn *r = table_.get(h);
    if (r) r->epfd = epfd;
    if (!r || !r->ring) return uds_.watch(epfd, h, tag, out);
    if (r->producer) {
      // The socket brings the verdict and the end; room comes through the
      // room eventfd unless it was the socket that had none.
      ep_put(epfd, h, EPOLLIN | EPOLLRDHUP | (out && r->socket_short ? EPOLLOUT : 0u), tag);
      ep_put(epfd, r->room_fd, EPOLLIN, tag | kWakeTag);
    } else {
      // Frames come through the ring; the socket only holds those a record
      // announces (read then) and the end, which an edge reports once.
      ep_put(epfd, h, EPOLLIN | EPOLLRDHUP | EPOLLET, tag);
      ep_put(epfd, r->wake_fd, EPOLLIN, tag | kWakeTag);
    }
  }

  void unwatch(int epfd, int h) override {
    uds_.unwatch(epfd, h);
    RingConn *r = table_.get(h);
    if (!r) return;
    r->epfd = -1;
    if (r->ring) ::epoll_ctl(epfd, EPOLL_CTL_DEL, r->producer ? r->room_fd : r->wake_fd, nullptr);
  }

  int listener_fd(int lh) override { return uds_.listener_fd(lh); }

  void seen(int h, uint32_t events, bool wake_event) override {
    RingConn *r = table_.get(h);
    if (!r || !r->ring) return;
    if (wake_event) {
      drain(r->producer ? r->room_fd : r->wake_fd);
    } else if (!r->producer && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      r->peer_closed = true;
    }
  }

  bool in_memory(int h) override {
    RingConn *r = table_.get(h);
    return r && r->ring;
  }

  bool room(int h, bool out_seen) override {
    RingConn *r = table_.get(h);
    if (!r || !r->ring) return uds_.room(h, out_seen);
    if (r->socket_short) {
      if (out_seen) r->socket_short = false;
      return out_seen;
    }
    // A broken ring answers room: the next send finds out and fails.
    return r->need == 0 || has_room(r, r->need) || r->broken;
  }

  bool arm(int h) override {
    RingConn *r = table_.get(h);
    if (!r || !r->ring || r->broken) return r && r->broken;
    if (r->producer) {
      if (r->socket_short || r->need == 0) return false;
      r->hdr->tx_waiting.store(1, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      return has_room(r, r->need) || r->broken;
    }
    r->hdr->rx_sleeping.store(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return r->hdr->tail.load(std::memory_order_acquire) != r->pos;
  }

  void disarm(int h) override {
    RingConn *r = table_.get(h);
    if (!r || !r->ring) return;
    if (r->producer)
      r->hdr->tx_waiting.store(0, std::memory_order_relaxed);
    else
      r->hdr->rx_sleeping.store(0, std::memory_order_relaxed);
  }

 private:
  // A producer's ring with its eventfds, or nullptr.
  static RingConn *make_ring() {
    int64_t want = knob("trelk.ring_bytes", static_cast<int64_t>(kRingDefaultData));
    uint64_t size = ring_size_ok(static_cast<uint64_t>(want)) ? static_cast<uint64_t>(want) : kRingDefaultData;
    RingConn *r = new (std::nothrow) RingConn;
    if (!r) return nullptr;
    r->producer = true;
    r->size = size;
    r->memfd = ::memfd_create(kRingName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    r->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    r->room_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (r->memfd < 0 || r->wake_fd < 0 || r->room_fd < 0 ||
        ::ftruncate(r->memfd, static_cast<off_t>(kRingHdrBytes + size)) != 0 ||
        ::fcntl(r->memfd, F_ADD_SEALS, kRingSeals) != 0) {
      release(r);
      return nullptr;
    }
    void *p = ::mmap(nullptr, kRingHdrBytes + size, PROT_READ | PROT_WRITE, MAP_SHARED, r->memfd, 0);
    if (p == MAP_FAILED) {
      release(r);
      return nullptr;
    }
    r->hdr = new (p) RingHdr();
    r->hdr->magic = kRingMagic;
    r->hdr->version = kRingVersion;
    r->data = static_cast<uint8_t *>(p) + kRingHdrBytes;
    r->ring = true;
    return r;
  }

  static void release(RingConn *r) {
    unmap(r);
    for (int fd : {r->memfd, r->wake_fd, r->room_fd})
      if (fd >= 0) ::close(fd);
    delete r;
  }

  // Takes the ring a hello brought (fds: memfd, wake, room) for the
  // accepted connection h: only from the listener's user, only a sealed
  // memfd of the ring's name and a size a ring has, and two eventfds.
  static bool take_ring(int h, RingConn *r, const int *fds) {
    bool ok = false;
    if (sock_uid(h, &ok) != r->expect_uid || !ok) return false;
    int seals = ::fcntl(fds[0], F_GET_SEALS);
    if (seals < 0 || (seals & kRingSeals) != kRingSeals) return false;
    off_t bytes = ::lseek(fds[0], 0, SEEK_END);
    if (bytes < static_cast<off_t>(kRingHdrBytes) || !ring_size_ok(static_cast<uint64_t>(bytes) - kRingHdrBytes) ||
        !memfd_named(fds[0], kRingName) || !is_eventfd(fds[1]) || !is_eventfd(fds[2]))
      return false;
    const uint64_t size = static_cast<uint64_t>(bytes) - kRingHdrBytes;
    void *p = ::mmap(nullptr, kRingHdrBytes + size, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    if (p == MAP_FAILED) return false;
    RingHdr *hdr = static_cast<RingHdr *>(p);
    if (hdr->magic != kRingMagic || hdr->version != kRingVersion) {
      ::munmap(p, kRingHdrBytes + size);
      return false;
    }
    ::close(fds[0]);
    r->hdr = hdr;
    r->data = static_cast<uint8_t *>(p) + kRingHdrBytes;
    r->size = size;
    r->wake_fd = fds[1];
    r->room_fd = fds[2];
    r->ring = true;
    return true;
  }

  // Producer: whether bytes fit now (the consumer's head is looked up
  // when what was seen of it does not leave room).  A head that breaks the
  // rules breaks the connection.
  static bool has_room(RingConn *r, uint64_t bytes) {
    if (r->size - (r->pos - r->head_seen) >= bytes) return true;
    uint64_t head = r->hdr->head.load(std::memory_order_acquire);
    int64_t room = ring_room(r->size, r->pos, head);
    if (room < 0) {
      r->broken = true;
      return false;
    }
    r->head_seen = head;
    return static_cast<uint64_t>(room) >= bytes;
  }

  static ssize_t no_room(RingConn *r, uint64_t bytes) {
    if (r->broken) {
      errno = EPIPE;
      return -1;
    }
    r->need = bytes;
    r->socket_short = false;
    errno = EAGAIN;
    return -1;
  }

  // Producer: publishes what was written up to pos + bytes and wakes a
  // consumer that may sleep.
  static void publish(RingConn *r, uint64_t bytes) {
    r->pos += bytes;
    r->need = 0;
    r->hdr->tail.store(r->pos, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (r->hdr->rx_sleeping.load(std::memory_order_relaxed) && r->hdr->rx_sleeping.exchange(0)) {
      STUB_INSTR0("trelk.road.ring.wake");
      wake(r->wake_fd);
    }
  }

  // Consumer: after frames were taken, wakes a producer that waits for
  // room.
  static void room_wake(RingConn *r) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (r->hdr->tx_waiting.load(std::memory_order_relaxed) && r->hdr->tx_waiting.exchange(0)) wake(r->room_fd);
  }

  // Consumer: the next frame into iov (see recv).
  ssize_t take(int h, RingConn *r, iovec *iov, int n, bool *trunc) {
    if (r->broken) {
      errno = EPROTO;
      return -1;
    }
    RingRecView v = ring_next(r->data, r->size, r->pos, r->hdr->tail.load(std::memory_order_acquire));
    switch (v.what) {
      case RingNext::kEmpty: {
        if (!r->peer_closed) break;
        // The other side is gone and everything it announced was read: the
        // socket holds the end, and nothing else may come.
        ssize_t s = uds_.recv(h, iov, n, trunc);
        if (s > 0) return broken(r);
        return s;
      }
      case RingNext::kBroken: return broken(r);
      case RingNext::kFrame: {
        size_t got = ring_copy_out(r->data, r->size, r->pos, v.len, iov, n);
        *trunc = got < v.len;
        consume(r, v.bytes);
        return static_cast<ssize_t>(got);
      }
      case RingNext::kSocket: {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(n);
        ssize_t s = uds_recvmsg(h, &m, MSG_DONTWAIT | MSG_TRUNC);  // answers the frame's whole length
        if (s < 0 && errno == EFAULT) {
          consume(r, v.bytes);  // the kernel dropped the frame
          return -1;
        }
        // The frame was sent before it was announced: it is there, whole.
        if (s <= 0 || static_cast<uint64_t>(s) != v.len) return broken(r);
        size_t room = 0;
        for (int i = 0; i < n; i++) room += iov[i].iov_len;
        *trunc = (m.msg_flags & MSG_TRUNC) != 0 || room < v.len;
        consume(r, v.bytes);
        return static_cast<ssize_t>(room < v.len ? room : v.len);
      }
    }
    errno = EAGAIN;
    return -1;
  }

  static ssize_t broken(RingConn *r) {
    r->broken = true;
    errno = EPROTO;
    return -1;
  }

  static void consume(RingConn *r, uint64_t bytes) {
    r->pos += bytes;
    r->hdr->head.store(r->pos, std::memory_order_release);
  }

  Wire &uds_;
  Table table_;
};

}  // namespace

Wire &shm_wire() {
  static ShmWire *w = new ShmWire(uds_wire());
  return *w;
}

}  // namespace tk
