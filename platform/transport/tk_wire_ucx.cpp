// The road to other hosts (tk_wire.h) over the process's UCX node
// (tk_ucx.h), and the wire that chooses between it and the local roads.
//
// A connection is numbered by the connecting side (a random id, unique
// among its connections) and lives on the node's one endpoint to the other
// process (reach()); its messages are numbered so that a loss or a
// duplicate ends it.  The handle of a connection or listener is an eventfd
// of its own, which the node's progress thread signals when something comes
// (a frame, the end, room for sends): the owner's epoll set watches it as it
// watches a socket, and the owner takes what came in its own pass.  Frames
// that came wait in the connection's queue; the eventfd stays readable
// while they do (or once the connection has ended) and is drained by the
// read that finds the queue empty.
//
// The end of a connection comes as a close from the other side, or when
// the node loses the peer (the process died, the link is cut, or nothing
// was heard from it within the bound of tk_ucx.h): both sides see it.
//
// Calls into the node are never made under this wire's lock (the progress
// thread holds the node's lock when it hands messages over).
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tk_am.h"
#include "tk_hostdir.h"
#include "tk_internal.h"
#include "tk_ucx.h"
#include "tk_wire.h"

namespace tk {
namespace {

// Sends of one connection that UCX has not completed: beyond, a send finds
// no room (EAGAIN) until some complete.
constexpr size_t kMaxInflight = 256;
// Messages of one connection (its hello and frames) that its reader has
// not taken yet, as far as the sending side knows: beyond, a send finds no
// room (EAGAIN) until the reader takes some.  A reader that stops reading
// so holds at most this many of a connection.  The reader tells what it
// took every kCreditEvery messages (a credit).
constexpr uint32_t kReadWindow = 256;
constexpr uint32_t kCreditEvery = 64;
static_assert(kCreditEvery <= kReadWindow, "credits come before the window is spent");
// Handles below this are told apart from the local roads' without a lock.
constexpr int kMaxHandle = 1 << 20;

// Which descriptors are handles of the road to other hosts.
class Owned {
 public:
  bool has(int h) const {
    if (h < 0 || h >= kMaxHandle) return false;
    return (bits_[h / 64].load(std::memory_order_acquire) >> (h % 64) & 1u) != 0;
  }
  void set(int h, bool on) {
    const uint64_t bit = uint64_t{1} << (h % 64);
    if (on)
      bits_[h / 64].fetch_or(bit, std::memory_order_acq_rel);
    else
      bits_[h / 64].fetch_and(~bit, std::memory_order_acq_rel);
  }

 private:
  std::atomic<uint64_t> bits_[kMaxHandle / 64] = {};
};

Owned &owned() {
  static Owned *o = new Owned;
  return *o;
}

void signal_fd(int fd) {
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);  // EAGAIN: it is readable anyway
  (void)r;
}

void drain_fd(int fd) {
  uint64_t v;
  ssize_t r = ::read(fd, &v, sizeof v);
  (void)r;
}

// An eventfd handle, or -1 with errno.
int make_handle() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= kMaxHandle) {
    ::close(fd);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

// Copies between the caller's vectors and a buffer through the kernel, so
// that a vector naming memory that is not there fails with EFAULT as a
// socket's send or receive fails, instead of ending the process.
bool copy_in(const iovec *iov, int n, std::vector<uint8_t> *out, size_t total) {
  out->resize(total);
  if (total == 0) return true;
  iovec local{out->data(), total};
  ssize_t r = ::process_vm_readv(::getpid(), &local, 1, iov, static_cast<unsigned long>(n), 0);
  return r == static_cast<ssize_t>(total);
}

bool copy_out(const std::vector<uint8_t> &in, size_t len, iovec *iov, int n) {
  if (len == 0) return true;
  // Only the vectors the frame reaches are written (and checked).
  iovec dst[1 + TRELK_MAX_VECS];
  int m = 0;
  size_t left = len;
  for (int i = 0; i < n && left > 0 && m < static_cast<int>(sizeof dst / sizeof dst[0]); i++) {
    size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
    if (take == 0) continue;
    dst[m++] = {iov[i].iov_base, take};
    left -= take;
  }
  iovec local{const_cast<uint8_t *>(in.data()), len - left};
  ssize_t r = ::process_vm_writev(::getpid(), &local, 1, dst, static_cast<unsigned long>(m), 0);
  return r == static_cast<ssize_t>(len - left);
}

struct UConn {
  int h = -1;
  bool incoming = false;
  uint64_t peer = 0;     // the node's peer
  uint64_t conn = 0;     // the connection's id on the wire
  uint32_t out_seq = 0;  // the last number sent (the connect is 0)
  uint32_t in_seq = 0;   // the last number taken
  std::deque<std::vector<uint8_t>> q;
  bool ended = false;   // nothing more comes: closed, lost or broken
  bool broken = false;  // the other side broke the rules
  size_t inflight = 0;
  size_t inflight_bytes = 0;
  uint32_t sent_n = 0;    // messages sent that the reader takes (hello and frames)
  uint32_t acked = 0;     // of those, how many it said it took (its last credit)
  uint32_t taken = 0;     // messages this side took from the queue
  uint32_t credited = 0;  // the count its last credit told
  // Outgoing: the port it is for.  Incoming: who the hello says it is from
  // and the user it states.
  uint32_t ctx = 0;
  uint16_t port = 0;
  uint32_t host = 0;
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct UListener {
  int h = -1;
  uint32_t ctx = 0;
  uint16_t port = 0;
  std::deque<std::shared_ptr<UConn>> pending;
};

// A send's completion: which connection it counts against.
class UcxWire;
struct Sent {
  UcxWire *w;
  std::shared_ptr<UConn> c;
  size_t bytes;
};

class UcxWire final : public Wire, public UcxSink {
 public:
  int listen(const trelk_pid &addr) override;
  int accept(int lh) override;
  int connect(const trelk_pid &addr) override;
  ssize_t send_hello(int h, const iovec *iov, int n) override;
  ssize_t recv_hello(int h, void *buf, size_t len, bool *trunc) override {
    iovec v{buf, len};
    return recv(h, &v, 1, trunc);
  }
  ssize_t send(int h, const iovec *iov, int n) override;
  ssize_t recv(int h, iovec *iov, int n, bool *trunc) override;
  int recv_many(int h, iovec *const *iov, const int *niov, int n, size_t *len, bool *trunc) override;
  size_t unread(int h) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = conns_.find(h);
    return it == conns_.end() ? 0 : it->second->inflight_bytes;
  }
  bool peer_cred(int h, pid_t *pid, uid_t *uid, gid_t *gid) override;
  void close(int h) override;
  // An eventfd is watched as a socket is, for reading only: room shows as
  // a wake on it too.
  void watch(int epfd, int h, uint64_t tag, bool) override { uds_wire().watch(epfd, h, tag, false); }
  void unwatch(int epfd, int h) override { uds_wire().unwatch(epfd, h); }
  int listener_fd(int lh) override { return lh; }
  void seen(int, uint32_t, bool) override {}
  bool in_memory(int) override { return false; }
  bool room(int h, bool) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = conns_.find(h);
    return it == conns_.end() || it->second->inflight < kMaxInflight;
  }
  bool arm(int) override { return false; }
  void disarm(int) override {}

  void deliver(uint64_t peer, const AmView &v, const void *body, const HelloView &hello) override;
  void lost(uint64_t peer) override;

 private:
  UcxNode *node();
  static void on_sent(void *arg, bool ok);
  std::shared_ptr<UConn> get(int h) {
    auto it = conns_.find(h);
    return it == conns_.end() ? nullptr : it->second;
  }
  // Sends one message of c (numbered here); false when the node refused it.
  bool post(const std::shared_ptr<UConn> &c, uint16_t kind, uint32_t seq, const void *body, size_t len);
  static void end_locked(UConn *c) {
    if (c->ended) return;
    c->ended = true;
    if (c->h >= 0) signal_fd(c->h);
  }

  std::mutex mu_;
  std::mutex node_mu_;
  UcxNode *node_ = nullptr;
  pid_t node_pid_ = 0;                                                     // the process that made it
  std::map<int, std::shared_ptr<UConn>> conns_;                            // by handle (accepted or connected)
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<UConn>> by_id_;  // by (peer, connection id)
  std::map<int, UListener *> listeners_;                                   // by handle
  std::map<std::pair<uint32_t, uint16_t>, UListener *> by_port_;           // by (context serial, port)
  std::mt19937_64 ids_{std::random_device{}()};
  // The ports a peer said it does not have: (peer, context serial, port).
  std::set<std::tuple<uint64_t, uint32_t, uint16_t>> no_port_;
};

UcxNode *UcxWire::node() {
  std::lock_guard<std::mutex> g(node_mu_);
  // A forked child has no node of its own (ucx_node() refuses it), nor
  // its parent's.
  if (node_ != nullptr) return node_pid_ == ::getpid() ? node_ : nullptr;
  std::string err;
  node_ = ucx_node(&err);
  if (node_ != nullptr) {
    node_pid_ = ::getpid();
    node_->set_sink(this);
  }
  return node_;
}

int UcxWire::listen(const trelk_pid &addr) {
  if (node() == nullptr) {
    errno = ENETDOWN;
    return -1;
  }
  int h = make_handle();
  if (h < 0) return -1;
  auto *l = new UListener;
  l->h = h;
  l->ctx = addr.ctx_trelk_pid;
  l->port = addr.port_trelk_pid;
  std::lock_guard<std::mutex> g(mu_);
  if (by_port_.count({l->ctx, l->port}) != 0) {
    delete l;
    ::close(h);
    errno = EADDRINUSE;
    return -1;
  }
  listeners_[h] = l;
  by_port_[{l->ctx, l->port}] = l;
  owned().set(h, true);
  return h;
}

int UcxWire::accept(int lh) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = listeners_.find(lh);
  if (it == listeners_.end()) {
    errno = EBADF;
    return -1;
  }
  UListener *l = it->second;
  if (l->pending.empty()) {
    drain_fd(lh);
    errno = EAGAIN;
    return -1;
  }
  std::shared_ptr<UConn> c = l->pending.front();
  l->pending.pop_front();
  conns_[c->h] = c;
  owned().set(c->h, true);
  return c->h;
}

int UcxWire::connect(const trelk_pid &addr) {
  UcxNode *n = node();
  if (n == nullptr) {
    errno = ECONNREFUSED;
    return -1;
  }
  std::string err;
  uint64_t peer = n->reach(addr.host_trelk_pid, addr.pid_trelk_pid, addr.inc_trelk_pid, &err);
  if (peer == 0) {
    errno = ECONNREFUSED;  // as a port that is not there
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (no_port_.count(std::make_tuple(peer, addr.ctx_trelk_pid, addr.port_trelk_pid)) != 0) {
      errno = ENOENT;
      return -1;
    }
  }
  int h = make_handle();
  if (h < 0) return -1;
  auto c = std::make_shared<UConn>();
  c->h = h;
  c->peer = peer;
  c->ctx = addr.ctx_trelk_pid;
  c->port = addr.port_trelk_pid;
  c->host = addr.host_trelk_pid;
  c->pid = addr.pid_trelk_pid;
  std::lock_guard<std::mutex> g(mu_);
  do {
    c->conn = ids_();
  } while (c->conn == 0 || by_id_.count({peer, c->conn}) != 0);
  conns_[h] = c;
  by_id_[{peer, c->conn}] = c;
  owned().set(h, true);
  return h;
}

void UcxWire::on_sent(void *arg, bool ok) {
  auto *s = static_cast<Sent *>(arg);
  UcxWire *w = s->w;
  {
    std::lock_guard<std::mutex> g(w->mu_);
    UConn *c = s->c.get();
    const bool was_full = c->inflight >= kMaxInflight;
    c->inflight--;
    c->inflight_bytes -= s->bytes;
    if (!ok) {
      c->broken = true;
      w->end_locked(c);
    } else if (was_full && c->h >= 0) {
      signal_fd(c->h);  // room again
    }
  }
  delete s;
}

bool UcxWire::post(const std::shared_ptr<UConn> &c, uint16_t kind, uint32_t seq, const void *body, size_t len) {
  auto *s = new Sent{this, c, len};
  {
    std::lock_guard<std::mutex> g(mu_);
    c->inflight++;
    c->inflight_bytes += len;
  }
  if (node_->send(c->peer, am_header(kind, c->conn, seq, static_cast<uint32_t>(len)), body, len, on_sent, s))
    return true;
  std::lock_guard<std::mutex> g(mu_);
  c->inflight--;
  c->inflight_bytes -= len;
  delete s;
  return false;
}

ssize_t UcxWire::send_hello(int h, const iovec *iov, int n) {
  std::shared_ptr<UConn> c;
  {
    std::lock_guard<std::mutex> g(mu_);
    c = get(h);
  }
  size_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  if (c == nullptr || c->incoming || c->out_seq != 0 || total + sizeof(AmDial) > kAmConnectMax) {
    errno = EPROTO;
    return -1;
  }
  AmDial d{c->ctx, c->port, 0, static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid())};
  std::vector<uint8_t> body;
  if (!copy_in(iov, n, &body, total)) {
    errno = EFAULT;
    return -1;
  }
  body.insert(body.begin(), reinterpret_cast<const uint8_t *>(&d), reinterpret_cast<const uint8_t *>(&d) + sizeof d);
  {
    std::lock_guard<std::mutex> g(mu_);
    c->sent_n++;
  }
  if (!post(c, kAmConnect, 0, body.data(), body.size())) {
    errno = EPIPE;
    return -1;
  }
  return static_cast<ssize_t>(total);
}

ssize_t UcxWire::send(int h, const iovec *iov, int n) {
  std::shared_ptr<UConn> c;
  uint32_t seq = 0;
  size_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  {
    std::lock_guard<std::mutex> g(mu_);
    c = get(h);
    if (c == nullptr) {
      errno = EBADF;
      return -1;
    }
    if (c->ended) {
      errno = EPIPE;
      return -1;
    }
    if (total > kAmMaxBody) {
      errno = EMSGSIZE;
      return -1;
    }
    if (c->inflight >= kMaxInflight || c->sent_n - c->acked >= kReadWindow) {
      errno = EAGAIN;  // the handle is signalled when there is room again
      return -1;
    }
  }
  std::vector<uint8_t> body;
  if (!copy_in(iov, n, &body, total)) {
    errno = EFAULT;
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    seq = ++c->out_seq;  // only the owner's thread sends on a connection
    c->sent_n++;
  }
  if (!post(c, kAmFrame, seq, body.data(), body.size())) {
    std::lock_guard<std::mutex> g(mu_);
    end_locked(c.get());
    errno = EPIPE;
    return -1;
  }
  return static_cast<ssize_t>(total);
}

ssize_t UcxWire::recv(int h, iovec *iov, int n, bool *trunc) {
  std::unique_lock<std::mutex> g(mu_);
  std::shared_ptr<UConn> c = get(h);
  if (c == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (c->q.empty() && !c->ended) {
    // Nothing yet: the worker is run here once (without this wire's lock,
    // which its hand-over takes) in case the message is waiting in it.
    g.unlock();
    node_->poll();
    g.lock();
  }
  if (c->q.empty()) {
    if (c->broken) {
      errno = EPROTO;
      return -1;
    }
    if (c->ended) return 0;
    drain_fd(h);
    errno = EAGAIN;
    return -1;
  }
  const std::vector<uint8_t> &f = c->q.front();
  size_t room = 0;
  for (int i = 0; i < n; i++) room += iov[i].iov_len;
  size_t len = f.size() < room ? f.size() : room;
  if (!copy_out(f, len, iov, n)) {
    errno = EFAULT;  // the frame stays for the next buffer
    return -1;
  }
  if (trunc != nullptr) *trunc = len < f.size();
  c->q.pop_front();
  c->taken++;
  if (c->taken - c->credited >= kCreditEvery && !c->ended) {
    // The other side may send as many again.
    c->credited = c->taken;
    const uint64_t peer = c->peer, conn = c->conn;
    const uint32_t taken = c->taken;
    g.unlock();
    node_->send(peer, am_header(kAmCredit, conn, taken, 0), nullptr, 0, nullptr, nullptr);
  }
  return static_cast<ssize_t>(len);
}

int UcxWire::recv_many(int h, iovec *const *iov, const int *niov, int n, size_t *len, bool *trunc) {
  int got = 0;
  for (; got < n; got++) {
    ssize_t r = recv(h, iov[got], niov[got], &trunc[got]);
    if (r <= 0) {
      if (got > 0) return got;
      return static_cast<int>(r);
    }
    len[got] = static_cast<size_t>(r);
  }
  return got;
}

bool UcxWire::peer_cred(int h, pid_t *pid, uid_t *uid, gid_t *gid) {
  std::lock_guard<std::mutex> g(mu_);
  std::shared_ptr<UConn> c = get(h);
  // What a process of another host states counts only for a host trusted
  // to tell the truth.
  if (c == nullptr || !c->incoming || !trusted_host(c->host)) return false;
  *pid = static_cast<pid_t>(c->pid);
  *uid = c->uid;
  *gid = c->gid;
  return true;
}

void UcxWire::close(int h) {
  std::vector<std::shared_ptr<UConn>> closing;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto lit = listeners_.find(h);
    if (lit != listeners_.end()) {
      UListener *l = lit->second;
      by_port_.erase({l->ctx, l->port});
      listeners_.erase(lit);
      for (auto &c : l->pending) {
        by_id_.erase({c->peer, c->conn});
        ::close(c->h);
        c->h = -1;
        if (!c->ended) closing.push_back(c);
      }
      delete l;
    } else {
      std::shared_ptr<UConn> c = get(h);
      if (c == nullptr) return;
      conns_.erase(h);
      by_id_.erase({c->peer, c->conn});
      c->h = -1;
      if (!c->ended) closing.push_back(c);
    }
    owned().set(h, false);
    ::close(h);
  }
  // The other side sees the end.
  for (auto &c : closing) {
    uint32_t seq;
    {
      std::lock_guard<std::mutex> g(mu_);
      c->ended = true;
      seq = ++c->out_seq;
    }
    post(c, kAmClose, seq, nullptr, 0);
  }
}

void UcxWire::deliver(uint64_t peer, const AmView &v, const void *body, const HelloView &hello) {
  std::unique_lock<std::mutex> g(mu_);
  auto it = by_id_.find({peer, v.conn});
  if (v.kind == kAmConnect) {
    if (it != by_id_.end()) return;  // a second connect of one connection: dropped
    AmDial d;
    std::memcpy(&d, body, sizeof d);
    auto lit = by_port_.find({d.ctx, d.port});
    if (lit == by_port_.end()) {
      // No such port here: the connection ends before its verdict, which
      // tells the connecting side (as a socket name that is not there).
      g.unlock();
      node_->send(peer, am_header(kAmClose, v.conn, 1, 0), nullptr, 0, nullptr, nullptr);
      return;
    }
    int h = make_handle();
    if (h < 0) {
      g.unlock();
      node_->send(peer, am_header(kAmClose, v.conn, 1, 0), nullptr, 0, nullptr, nullptr);
      return;
    }
    auto c = std::make_shared<UConn>();
    c->h = h;
    c->incoming = true;
    c->peer = peer;
    c->conn = v.conn;
    c->host = hello.from.host_trelk_pid;
    c->pid = hello.from.pid_trelk_pid;
    c->uid = d.uid;
    c->gid = d.gid;
    const auto *b = static_cast<const uint8_t *>(body);
    c->q.emplace_back(b + sizeof d, b + v.len);
    signal_fd(h);
    by_id_[{peer, v.conn}] = c;
    lit->second->pending.push_back(c);
    signal_fd(lit->second->h);
    return;
  }
  if (it == by_id_.end()) return;  // a connection that is gone here
  UConn *c = it->second.get();
  if (c->ended) return;
  if (v.kind == kAmCredit) {
    // Not numbered: a count of what the reader took, never more than was
    // sent (a count that is not one is ignored).
    const uint32_t out = c->sent_n - c->acked;
    if (v.seq - c->acked > out) return;
    c->acked = v.seq;
    if (out >= kReadWindow && c->h >= 0) signal_fd(c->h);  // room again
    return;
  }
  if (v.seq != c->in_seq + 1) {
    c->broken = true;  // a message lost or sent twice
    end_locked(c);
    return;
  }
  c->in_seq = v.seq;
  if (v.kind == kAmClose) {
    // Closed before a verdict came: the port is not there (ports are not
    // made again under their number).
    if (!c->incoming && v.seq == 1) no_port_.insert(std::make_tuple(peer, c->ctx, c->port));
    end_locked(c);
    return;
  }
  const auto *b = static_cast<const uint8_t *>(body);
  const bool was_empty = c->q.empty();
  c->q.emplace_back(b, b + v.len);
  // The eventfd stays readable until a read finds the queue empty.
  if (was_empty) signal_fd(c->h);
}

void UcxWire::lost(uint64_t peer) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = no_port_.lower_bound(std::make_tuple(peer, 0u, uint16_t{0}));
       it != no_port_.end() && std::get<0>(*it) == peer;)
    it = no_port_.erase(it);
  for (auto it = by_id_.lower_bound({peer, 0}); it != by_id_.end() && it->first.first == peer; ++it)
    end_locked(it->second.get());
}

UcxWire &ucx_wire() {
  static UcxWire *w = new UcxWire;
  return *w;
}

// The wire of the transport: the road to other hosts for a peer on
// another host, the local roads for the rest.  With a host address, a
// listener listens on both: its handle is an epoll set holding the two
// listeners, readable when either is.
class RoadWire final : public Wire {
 public:
  int listen(const trelk_pid &addr) override {
    int lh = local().listen(addr);
    uint32_t host = 0;
    if (lh < 0 || !env_host(&host)) return lh;
    int ulh = ucx_wire().listen(addr);
    if (ulh < 0) return lh;  // reached from this host only
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    bool ok = ep >= 0 && ep < kMaxHandle && ::epoll_ctl(ep, EPOLL_CTL_ADD, local().listener_fd(lh), &ev) == 0 &&
              ::epoll_ctl(ep, EPOLL_CTL_ADD, ulh, &ev) == 0;
    if (!ok) {
      if (ep >= 0) ::close(ep);
      ucx_wire().close(ulh);
      return lh;
    }
    std::lock_guard<std::mutex> g(mu_);
    both_[ep] = {lh, ulh};
    return ep;
  }
  int accept(int lh) override {
    std::pair<int, int> b;
    if (!both(lh, &b)) return local().accept(lh);
    int h = local().accept(b.first);
    if (h >= 0 || errno != EAGAIN) return h;
    return ucx_wire().accept(b.second);
  }
  int connect(const trelk_pid &addr) override {
    return on_other_host(addr) ? ucx_wire().connect(addr) : local().connect(addr);
  }
  ssize_t send_hello(int h, const iovec *iov, int n) override { return of(h).send_hello(h, iov, n); }
  ssize_t recv_hello(int h, void *buf, size_t len, bool *trunc) override {
    return of(h).recv_hello(h, buf, len, trunc);
  }
  ssize_t send(int h, const iovec *iov, int n) override { return of(h).send(h, iov, n); }
  ssize_t recv(int h, iovec *iov, int n, bool *trunc) override { return of(h).recv(h, iov, n, trunc); }
  int recv_many(int h, iovec *const *iov, const int *niov, int n, size_t *len, bool *trunc) override {
    return of(h).recv_many(h, iov, niov, n, len, trunc);
  }
  size_t unread(int h) override { return of(h).unread(h); }
  bool peer_cred(int h, pid_t *pid, uid_t *uid, gid_t *gid) override { return of(h).peer_cred(h, pid, uid, gid); }
  void close(int h) override {
    if (owned().has(h)) {
      ucx_wire().close(h);
      return;
    }
    std::pair<int, int> b;
    if (!both(h, &b)) {
      local().close(h);
      return;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      both_.erase(h);
    }
    local().close(b.first);
    ucx_wire().close(b.second);
    ::close(h);
  }
  void watch(int epfd, int h, uint64_t tag, bool out) override { of(h).watch(epfd, h, tag, out); }
  void unwatch(int epfd, int h) override { of(h).unwatch(epfd, h); }
  int listener_fd(int lh) override {
    std::pair<int, int> b;
    return both(lh, &b) ? lh : local().listener_fd(lh);
  }
  void seen(int h, uint32_t events, bool wake) override { of(h).seen(h, events, wake); }
  bool in_memory(int h) override { return of(h).in_memory(h); }
  bool room(int h, bool out_seen) override { return of(h).room(h, out_seen); }
  bool arm(int h) override { return of(h).arm(h); }
  void disarm(int h) override { of(h).disarm(h); }

 private:
  static Wire &local() { return shm_wire(); }
  static Wire &of(int h) { return owned().has(h) ? static_cast<Wire &>(ucx_wire()) : local(); }
  bool both(int lh, std::pair<int, int> *out) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = both_.find(lh);
    if (it == both_.end()) return false;
    *out = it->second;
    return true;
  }
  std::mutex mu_;
  std::map<int, std::pair<int, int>> both_;  // a listener on both roads: its local and its remote listener
};

}  // namespace

bool on_other_host(const trelk_pid &a) {
  uint32_t host = 0;
  return env_host(&host) && a.host_trelk_pid != host;
}

Wire &road_wire() {
  static RoadWire *w = new RoadWire;
  return *w;
}

}  // namespace tk
