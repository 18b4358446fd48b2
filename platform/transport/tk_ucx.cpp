// The UCX node of this process (tk_ucx.h).
//
// Every call into the worker is made under one lock (the worker itself is
// made for serialized use); the progress thread holds it while it runs the
// worker and lets it go before it sleeps on the worker's event descriptor.
// A send from another thread signals the worker so that a sleeping progress
// thread runs it.  The node is never destroyed while the process lives; at
// exit the progress thread is stopped and joined before UCX itself ends.  A
// forked child does not inherit the node (its progress thread stays in the
// parent): it cannot use it and makes none of its own.
//
// When this process has a host address (TRELK_HOST), the node also serves
// the host directory (tk_ucx_dir.h) so that processes of other hosts can
// reach it, and reach() asks theirs.
#include "tk_ucx.h"
#include "tk_ucx_rma.h"

#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <ucp/api/ucp.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

#include "tk_hostdir.h"
#include "tk_internal.h"
#include "tk_ucx_dir.h"

namespace tk {
namespace {

// How often a quiet endpoint is probed, so that a dead peer or a cut link
// is seen within a bounded time (UCX's default is far longer).
constexpr const char *kKeepaliveInterval = "1s";

class Node;

// A send in flight: its copy of header and body, and whom to tell.
struct SendReq {
  AmHeader hdr;
  UcxSendDone done;
  void *arg;
  std::vector<uint8_t> body;
};

// An endpoint of the node.  UCX keeps one path between two workers: when
// this node makes an endpoint to a process whose messages already came in
// on an endpoint of UCX's own, that process's messages come in on the new
// one from then on.  So the endpoints that lead to one process (as its
// pings name it) are one peer to the sink: the first of them is the peer's
// own record (canon is its id), the others point to it.
struct Peer {
  Node *node;
  uint64_t id;
  ucp_ep_h ep;
  bool lost;
  int64_t last_rx;              // when a message last came in on it (now_ms())
  uint64_t canon = 0;           // the peer it belongs to (its own id for the first)
  bool made = false;            // made by this node (else UCX's, for a peer's messages)
  bool named = false;           // the process it leads to is known
  std::vector<Peer *> aliases;  // the peer's record: its endpoints (itself first)
  // The peer's record: sends waiting for an endpoint of this node's own
  // (the process is known only by UCX's endpoint so far), in order.
  std::deque<SendReq *> held;
};

int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Closes ep at once (what UCX still had on it fails); the request to wait
// for, or nullptr.
void *close_ep(ucp_ep_h ep) {
  ucp_request_param_t rp{};
  rp.op_attr_mask = UCP_OP_ATTR_FIELD_FLAGS;
  rp.flags = UCP_EP_CLOSE_FLAG_FORCE;
  void *r = ucp_ep_close_nbx(ep, &rp);
  return UCS_PTR_IS_PTR(r) ? r : nullptr;
}

int64_t now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// How long the progress thread polls on after the last message before it
// sleeps.
constexpr int64_t kSpinUs = 200;
// Pings go out this many times within the bound on silence.
constexpr unsigned kPingsPerTimeout = 4;
constexpr unsigned kMinPingIntervalMs = 50;

class Node final : public UcxNode {
 public:
  bool start(std::string *err);
  void stop();
  std::vector<uint8_t> address() override;
  uint64_t connect(const void *addr, size_t len, std::string *err) override;
  uint64_t reach(uint32_t host, uint32_t pid, uint64_t inc, std::string *err) override;
  bool send(uint64_t peer, const AmHeader &hdr, const void *body, size_t len, UcxSendDone done, void *arg) override;
  void close(uint64_t peer) override;
  bool poll() override {
    std::unique_lock<std::recursive_mutex> g(mu_, std::try_to_lock);
    return g.owns_lock() && ucp_worker_progress(worker_) != 0;
  }
  uint64_t dropped() override { return dropped_.load(std::memory_order_relaxed); }
  void set_sink(UcxSink *s) override {
    std::lock_guard<std::recursive_mutex> g(mu_);
    sink_ = s;
  }
  void set_rma(UcxRmaHook *h) override {
    std::lock_guard<std::recursive_mutex> g(mu_);
    rma_ = h;
  }
  std::recursive_mutex &lock() override { return mu_; }
  void *ucp_context() override { return ctx_; }
  void *ucp_worker() override { return worker_; }
  void *endpoint(uint64_t peer) override {
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second->canon != peer || it->second->lost) return nullptr;
    Peer *via = route(it->second);  // the path sends take
    return via != nullptr ? via->ep : nullptr;
  }
  void wake() override { ucp_worker_signal(worker_); }
  pid_t owner() const { return owner_; }

 private:
  static ucs_status_t on_am(void *arg, const void *hdr, size_t hdrlen, void *data, size_t len,
                            const ucp_am_recv_param_t *param);
  static void on_error(void *arg, ucp_ep_h ep, ucs_status_t status);
  static void on_sent(void *request, ucs_status_t status, void *user_data);
  void progress_loop();
  void heartbeat();
  uint64_t peer_of(ucp_ep_h ep);
  void lose(Peer *p);
  // Closes the endpoints lose() ended (not inside UCX's callbacks, where
  // they are found lost).
  void close_ended();
  Peer *make_peer(ucp_ep_h ep, bool made);
  Peer *canon_of(Peer *p) { return peers_[p->canon]; }
  // The endpoint a send to peer takes: one this node made if there is one
  // (UCX answers on it), else the one its messages last came in on.
  Peer *route(Peer *c);
  // Whether sends to peer c wait for the reach-back: a node with a host
  // address sends only on endpoints it made (UCX's own endpoint of a
  // process is freed when that process goes, and a send on it then
  // crashes); one without sends on UCX's endpoint (out-of-band connections).
  bool must_hold(Peer *c) {
    return has_host_ && std::none_of(c->aliases.begin(), c->aliases.end(), [](const Peer *a) { return a->made; });
  }
  // Posts req on the endpoint via (it is UCX's then, or freed once done
  // ran); false when UCX refused it at once (req stays the caller's).
  bool post(Peer *via, SendReq *req);
  // The sends c held, posted now that it has an endpoint of this node's
  // own, or failed (done with false) when it has none.
  void release_held(Peer *c, bool fail);
  void name(Peer *p, const AmIdent &id);
  bool send_ping(Peer *c);

  std::recursive_mutex mu_;
  ucp_context_h ctx_ = nullptr;
  ucp_worker_h worker_ = nullptr;
  int efd_ = -1;
  int stopfd_ = -1;
  int epfd_ = -1;
  std::thread thread_;
  pid_t owner_ = 0;
  UcxSink *sink_ = nullptr;
  UcxRmaHook *rma_ = nullptr;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int> senders_{0};  // threads waiting for the lock to send
  uint64_t next_peer_ = 1;
  std::map<uint64_t, Peer *> peers_;
  std::map<ucp_ep_h, uint64_t> by_ep_;  // endpoints messages came in on (the peer's reply endpoints too)
  std::vector<ucp_ep_h> ended_;         // endpoints of lost peers, still to be closed
  // The peers reach() made, by (host, pid, inc), and back.
  using ReachKey = std::tuple<uint32_t, uint32_t, uint64_t>;
  std::map<ReachKey, uint64_t> reached_;
  std::map<uint64_t, ReachKey> reach_of_;
  std::map<ReachKey, uint64_t> named_;  // the peers whose process is known, by that process
  AmIdent me_{};
  const AmHeader ping_hdr_ = am_header(kAmPing, 1, 1, sizeof(AmIdent));
  bool has_host_ = false;
  UcxDir dir_;
  bool dir_started_ = false;
  void forget_reach(uint64_t peer);
  // Reaching back the processes whose messages came in on UCX's endpoints
  // (a directory exchange, so not on the progress thread).
  void reach_back_loop();
  std::mutex back_mu_;
  std::condition_variable back_cv_;
  std::deque<ReachKey> back_;
  bool back_stop_ = false;
  std::thread back_thread_;
};

bool Node::start(std::string *err) {
  ucp_config_t *cfg = nullptr;
  ucs_status_t st = ucp_config_read(nullptr, nullptr, &cfg);
  if (st != UCS_OK) {
    *err = std::string("ucp_config_read: ") + ucs_status_string(st);
    return false;
  }
  st = ucp_config_modify(cfg, "KEEPALIVE_INTERVAL", kKeepaliveInterval);
  if (st != UCS_OK) {
    ucp_config_release(cfg);
    *err = std::string("ucp_config_modify KEEPALIVE_INTERVAL: ") + ucs_status_string(st);
    return false;
  }
  ucp_params_t p{};
  p.field_mask = UCP_PARAM_FIELD_FEATURES;
  p.features = UCP_FEATURE_AM | UCP_FEATURE_RMA | UCP_FEATURE_WAKEUP;
  st = ucp_init(&p, cfg, &ctx_);
  ucp_config_release(cfg);
  if (st != UCS_OK) {
    *err = std::string("ucp_init: ") + ucs_status_string(st);
    return false;
  }
  ucp_worker_params_t wp{};
  wp.field_mask = UCP_WORKER_PARAM_FIELD_THREAD_MODE;
  wp.thread_mode = UCS_THREAD_MODE_SERIALIZED;
  st = ucp_worker_create(ctx_, &wp, &worker_);
  if (st == UCS_OK) st = ucp_worker_get_efd(worker_, &efd_);
  if (st == UCS_OK) {
    ucp_am_handler_param_t hp{};
    hp.field_mask = UCP_AM_HANDLER_PARAM_FIELD_ID | UCP_AM_HANDLER_PARAM_FIELD_CB | UCP_AM_HANDLER_PARAM_FIELD_ARG;
    hp.id = kAmId;
    hp.cb = on_am;
    hp.arg = this;
    st = ucp_worker_set_am_recv_handler(worker_, &hp);
  }
  if (st != UCS_OK) {
    *err = std::string("ucp worker: ") + ucs_status_string(st);
    stop();
    return false;
  }
  stopfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = 0;
  bool ok = stopfd_ >= 0 && epfd_ >= 0 && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, efd_, &ev) == 0;
  ev.data.u32 = 1;
  ok = ok && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, stopfd_, &ev) == 0;
  if (!ok) {
    *err = std::string("progress descriptors: ") + std::strerror(errno);
    stop();
    return false;
  }
  owner_ = ::getpid();
  uint32_t host = 0;
  has_host_ = env_host(&host);
  {
    Proc &me = proc();
    me_ = AmIdent{me.host, static_cast<uint32_t>(me.pid), me.inc};
  }
  if (has_host_) {
    Proc &me = proc();
    if (!dir_.start(host, static_cast<uint32_t>(me.pid), me.inc, address(), stopfd_, err)) {
      stop();
      return false;
    }
    dir_started_ = true;
  }
  thread_ = std::thread([this] { progress_loop(); });
  if (has_host_) back_thread_ = std::thread([this] { reach_back_loop(); });
  return true;
}

void Node::stop() {
  if (thread_.joinable() || dir_started_) {
    uint64_t one = 1;
    while (::write(stopfd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
  }
  if (back_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(back_mu_);
      back_stop_ = true;
      back_cv_.notify_one();
    }
    back_thread_.join();
  }
  dir_.stop();
  dir_started_ = false;
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<ucp_ep_h> eps;
  eps.swap(ended_);
  for (auto &kv : peers_)
    if (kv.second->ep != nullptr) eps.push_back(kv.second->ep);
  for (ucp_ep_h ep : eps) {
    if (void *r = close_ep(ep)) {
      while (ucp_request_check_status(r) == UCS_INPROGRESS) ucp_worker_progress(worker_);
      ucp_request_free(r);
    }
  }
  for (auto &kv : peers_) {
    for (SendReq *r : kv.second->held) delete r;
    delete kv.second;
  }
  peers_.clear();
  by_ep_.clear();
  reached_.clear();
  reach_of_.clear();
  named_.clear();
  if (worker_ != nullptr) ucp_worker_destroy(worker_);
  if (ctx_ != nullptr) ucp_cleanup(ctx_);
  worker_ = nullptr;
  ctx_ = nullptr;
  if (epfd_ >= 0) ::close(epfd_);
  if (stopfd_ >= 0) ::close(stopfd_);
  epfd_ = stopfd_ = -1;
}

// Every peer is pinged a few times within the bound on silence, and one
// not heard from for longer is lost: a cut link whose TCP connection keeps
// retransmitting data in flight would otherwise go unnoticed for minutes.
void Node::heartbeat() {
  const int64_t now = now_ms();
  const int64_t bound = ucx_timeout_ms();
  std::vector<Peer *> quiet, ping;
  for (auto &kv : peers_) {
    Peer *c = kv.second;
    if (c->canon != c->id || c->lost) continue;
    int64_t heard = 0;
    for (Peer *a : c->aliases) heard = std::max(heard, a->last_rx);
    (now - heard > bound ? quiet : ping).push_back(c);
  }
  for (Peer *c : quiet) lose(c);
  // Pings go on endpoints this node made only: UCX ends its own endpoints
  // (those a peer's messages came in on) when that peer goes, and a send on
  // one then is not safe.  The other side pings on the endpoint it made.
  for (Peer *c : ping)
    if (std::any_of(c->aliases.begin(), c->aliases.end(), [](const Peer *a) { return a->made; })) send_ping(c);
}

bool Node::send_ping(Peer *c) {
  return send(c->id, am_header(kAmPing, 1, 1, sizeof me_), &me_, sizeof me_, nullptr, nullptr);
}

Peer *Node::make_peer(ucp_ep_h ep, bool made) {
  auto *p = new Peer;
  p->node = this;
  p->id = next_peer_++;
  p->ep = ep;
  p->lost = false;
  p->last_rx = now_ms();
  p->canon = p->id;
  p->made = made;
  p->aliases.push_back(p);
  peers_[p->id] = p;
  if (ep != nullptr) by_ep_[ep] = p->id;
  return p;
}

Peer *Node::route(Peer *c) {
  Peer *best = nullptr;
  for (Peer *a : c->aliases) {
    if (a->ep == nullptr) continue;
    if (best == nullptr || (a->made && !best->made) || (a->made == best->made && a->last_rx > best->last_rx)) best = a;
  }
  return best;
}

// The endpoint p leads to process id: when another peer leads there
// already, p becomes one of its endpoints.
void Node::name(Peer *p, const AmIdent &id) {
  if (p->named) return;
  p->named = true;
  const ReachKey key{id.host, id.pid, id.inc};
  auto it = named_.find(key);
  Peer *c = it != named_.end() ? peers_[it->second] : nullptr;
  if (c == nullptr || c->lost || c == p) {
    named_[key] = p->id;
    // A process known only by UCX's endpoint gets one of ours (its loss
    // is then reported, and sends to it are safe after it went).
    if (!p->made && has_host_) {
      std::lock_guard<std::mutex> g(back_mu_);
      back_.push_back(key);
      back_cv_.notify_one();
    }
    return;
  }
  Peer *old = canon_of(p);
  if (old == c) return;
  // p was a peer of its own so far (nothing was delivered from it: the
  // ping that names it comes first): its endpoints join c.
  for (Peer *a : old->aliases) {
    a->canon = c->id;
    c->aliases.push_back(a);
  }
  old->aliases.clear();
  // What waited for an endpoint of ours goes first, in order.
  for (SendReq *r : old->held) c->held.push_back(r);
  old->held.clear();
  if (!c->lost && !must_hold(c)) release_held(c, false);
}

void Node::release_held(Peer *c, bool fail) {
  while (!c->held.empty()) {
    SendReq *r = c->held.front();
    c->held.pop_front();
    Peer *via = fail ? nullptr : route(c);
    if (via == nullptr || !post(via, r)) {
      if (r->done != nullptr) r->done(r->arg, false);
      delete r;
    }
  }
}

void Node::progress_loop() {
  const int interval = static_cast<int>(std::max(ucx_timeout_ms() / kPingsPerTimeout, kMinPingIntervalMs));
  int64_t next_beat = now_ms() + interval;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> g(mu_);
      while (ucp_worker_progress(worker_) != 0) {
      }
      close_ended();
      if (now_ms() >= next_beat) {
        heartbeat();
        next_beat = now_ms() + interval;
        continue;
      }
    }
    // A message often follows soon (an answer): polling a little longer
    // spares the wake-up of a sleeping thread on it.
    bool busy = false;
    for (const int64_t until = now_us() + kSpinUs; !busy && now_us() < until;) {
      if (senders_.load(std::memory_order_relaxed) != 0) continue;  // a sender goes first
      std::lock_guard<std::recursive_mutex> g(mu_);
      busy = ucp_worker_progress(worker_) != 0;
    }
    if (busy) continue;
    {
      std::lock_guard<std::recursive_mutex> g(mu_);
      if (ucp_worker_arm(worker_) == UCS_ERR_BUSY) continue;
    }
    epoll_event evs[2];
    int64_t left = std::max<int64_t>(next_beat - now_ms(), 0);
    int n = ::epoll_wait(epfd_, evs, 2, static_cast<int>(left));
    for (int i = 0; i < n; i++)
      if (evs[i].data.u32 == 1) return;
  }
}

std::vector<uint8_t> Node::address() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  ucp_address_t *a = nullptr;
  size_t len = 0;
  if (ucp_worker_get_address(worker_, &a, &len) != UCS_OK) return {};
  std::vector<uint8_t> out(reinterpret_cast<uint8_t *>(a), reinterpret_cast<uint8_t *>(a) + len);
  ucp_worker_release_address(worker_, a);
  return out;
}

uint64_t Node::connect(const void *addr, size_t len, std::string *err) {
  if (addr == nullptr || len == 0) {
    *err = "empty worker address";
    return 0;
  }
  std::lock_guard<std::recursive_mutex> g(mu_);
  Peer *p = make_peer(nullptr, true);
  ucp_ep_params_t ep{};
  ep.field_mask =
      UCP_EP_PARAM_FIELD_REMOTE_ADDRESS | UCP_EP_PARAM_FIELD_ERR_HANDLING_MODE | UCP_EP_PARAM_FIELD_ERR_HANDLER;
  ep.address = static_cast<const ucp_address_t *>(addr);
  ep.err_mode = UCP_ERR_HANDLING_MODE_PEER;
  ep.err_handler.cb = on_error;
  ep.err_handler.arg = p;
  ucs_status_t st = ucp_ep_create(worker_, &ep, &p->ep);
  if (st != UCS_OK) {
    peers_.erase(p->id);
    delete p;
    *err = std::string("ucp_ep_create: ") + ucs_status_string(st);
    return 0;
  }
  by_ep_[p->ep] = p->id;
  // The other side learns first which process this endpoint comes from.
  send_ping(p);
  ucp_worker_signal(worker_);
  return p->id;
}

uint64_t Node::reach(uint32_t host, uint32_t pid, uint64_t inc, std::string *err) {
  const ReachKey key{host, pid, inc};
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = reached_.find(key);
    if (it != reached_.end()) return it->second;
  }
  if (!has_host_) {
    *err = "this process has no host address (TRELK_HOST) to reach other hosts";
    return 0;
  }
  // The directory is asked without the node's lock: the progress thread
  // goes on meanwhile.
  std::vector<uint8_t> addr;
  if (!dir_lookup(host, pid, inc, &addr, err)) return 0;
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = reached_.find(key);
  if (it != reached_.end()) return it->second;  // another thread reached it meanwhile
  uint64_t made = connect(addr.data(), addr.size(), err);
  if (made == 0) return 0;
  Peer *p = peers_[made];
  name(p, AmIdent{host, pid, inc});
  uint64_t peer = p->canon;
  reached_[key] = peer;
  reach_of_[peer] = key;
  return peer;
}

void Node::reach_back_loop() {
  for (;;) {
    ReachKey key;
    {
      std::unique_lock<std::mutex> g(back_mu_);
      back_cv_.wait(g, [this] { return back_stop_ || !back_.empty(); });
      if (back_stop_) return;
      key = back_.front();
      back_.pop_front();
    }
    std::string err;
    if (reach(std::get<0>(key), std::get<1>(key), std::get<2>(key), &err) != 0) continue;
    // Not reached back (gone already, or its host does not answer): only
    // UCX's endpoint leads there, which is not safe to send on, so the
    // peer ends here (what waited for it fails).
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = named_.find(key);
    if (it == named_.end()) continue;
    Peer *c = peers_[it->second];
    if (!c->lost && must_hold(c)) lose(c);
  }
}

// A peer that is lost or closed is no longer the one reach() answers.
void Node::forget_reach(uint64_t peer) {
  auto it = reach_of_.find(peer);
  if (it == reach_of_.end()) return;
  reached_.erase(it->second);
  reach_of_.erase(it);
}

void Node::on_sent(void *request, ucs_status_t status, void *user_data) {
  auto *r = static_cast<SendReq *>(user_data);
  if (r->done != nullptr) r->done(r->arg, status == UCS_OK);
  delete r;
  ucp_request_free(request);
}

bool Node::send(uint64_t peer, const AmHeader &hdr, const void *body, size_t len, UcxSendDone done, void *arg) {
  senders_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::recursive_mutex> g(mu_);
  senders_.fetch_sub(1, std::memory_order_relaxed);
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second->canon != peer || it->second->lost) return false;
  Peer *c = it->second;
  Peer *via = route(c);
  if (via == nullptr) return false;
  auto *r = new SendReq{hdr, done, arg, {}};
  if (len > 0) r->body.assign(static_cast<const uint8_t *>(body), static_cast<const uint8_t *>(body) + len);
  if (must_hold(c) || !c->held.empty()) {
    // Until the process is reached back (reach_back_loop()); its outcome
    // comes then.
    c->held.push_back(r);
    return true;
  }
  if (post(via, r)) return true;
  delete r;
  return false;
}

bool Node::post(Peer *via, SendReq *r) {
  UcxSendDone done = r->done;
  void *arg = r->arg;
  ucp_request_param_t rp{};
  rp.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA | UCP_OP_ATTR_FIELD_FLAGS;
  rp.cb.send = on_sent;
  rp.user_data = r;
  // Eager only: the receiving side takes every message whole inside its
  // handler and refuses rendezvous.
  rp.flags = UCP_AM_SEND_FLAG_EAGER | UCP_AM_SEND_FLAG_REPLY;
  void *q = ucp_am_send_nbx(via->ep, kAmId, &r->hdr, sizeof r->hdr, r->body.data(), r->body.size(), &rp);
  if (UCS_PTR_IS_ERR(q)) return false;  // r stays the caller's
  if (q == nullptr) {
    // Sent at once: the progress thread has nothing to do for it.
    if (done != nullptr) done(arg, true);
    delete r;
    return true;
  }
  ucp_worker_signal(worker_);
  return true;
}

void Node::close(uint64_t peer) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second->canon != peer) return;
  close_ended();
  std::vector<Peer *> eps = it->second->aliases;
  release_held(it->second, true);
  forget_reach(peer);
  for (auto n = named_.begin(); n != named_.end();) n = n->second == peer ? named_.erase(n) : std::next(n);
  for (Peer *p : eps) {
    peers_.erase(p->id);
    if (p->ep != nullptr) {
      by_ep_.erase(p->ep);
      // UCX's own endpoints are UCX's to close.
      if (p->made) {
        if (void *r = close_ep(p->ep)) ucp_request_free(r);  // freed by UCX once it completes
      }
    }
    delete p;
  }
  ucp_worker_signal(worker_);
}

// A message's peer: the endpoint it came in on, numbered on first sight.
uint64_t Node::peer_of(ucp_ep_h ep) {
  auto it = by_ep_.find(ep);
  if (it != by_ep_.end()) return it->second;
  // The endpoint a peer's messages come in on answers them too; it has no
  // error handler of ours: its loss shows as silence (heartbeat()).
  return make_peer(ep, false)->id;
}

void Node::lose(Peer *p) {
  Peer *c = canon_of(p);
  if (c->lost) return;
  for (Peer *a : c->aliases) a->lost = true;
  c->lost = true;
  release_held(c, true);
  forget_reach(c->id);
  for (auto n = named_.begin(); n != named_.end();) n = n->second == c->id ? named_.erase(n) : std::next(n);
  if (sink_ != nullptr) sink_->lost(c->id);
  if (rma_ != nullptr) rma_->lost(c->id);
  // The endpoints this node made to the lost process end too.  UCX keeps
  // one path between two workers: left open, such an endpoint is the one
  // the process's new endpoint to this node pairs with when it comes back
  // (after a stop, say), and its messages would come in on the lost peer
  // and be dropped for good, though this node reaches it anew.
  for (Peer *a : c->aliases)
    if (a->made && a->ep != nullptr) {
      ended_.push_back(a->ep);
      a->ep = nullptr;
    }
  if (!ended_.empty()) ucp_worker_signal(worker_);
}

void Node::close_ended() {
  std::vector<ucp_ep_h> eps;
  eps.swap(ended_);
  for (ucp_ep_h ep : eps) {
    by_ep_.erase(ep);
    if (void *r = close_ep(ep)) ucp_request_free(r);  // freed by UCX once it completes
  }
}

ucs_status_t Node::on_am(void *arg, const void *hdr, size_t hdrlen, void *data, size_t len,
                         const ucp_am_recv_param_t *param) {
  auto *n = static_cast<Node *>(arg);
  // Called inside ucp_worker_progress, under the node's lock.
  const bool rndv = (param->recv_attr & UCP_AM_RECV_ATTR_FLAG_RNDV) != 0;
  AmView v;
  HelloView hv{};
  if (rndv || !am_check(hdr, hdrlen, data, len, &v, &hv)) {
    n->dropped_.fetch_add(1, std::memory_order_relaxed);
    if ((param->recv_attr & UCP_AM_RECV_ATTR_FIELD_REPLY_EP) != 0 && param->reply_ep != nullptr) {
      auto it = n->by_ep_.find(param->reply_ep);
      if (it != n->by_ep_.end()) n->lose(n->peers_[it->second]);
    }
    return UCS_OK;  // dropped (a rendezvous's data is never fetched)
  }
  if ((param->recv_attr & UCP_AM_RECV_ATTR_FIELD_REPLY_EP) == 0 || param->reply_ep == nullptr) {
    n->dropped_.fetch_add(1, std::memory_order_relaxed);
    return UCS_OK;
  }
  Peer *p = n->peers_[n->peer_of(param->reply_ep)];
  p->last_rx = now_ms();
  if (v.kind == kAmPing) {
    AmIdent id;
    std::memcpy(&id, data, sizeof id);
    n->name(p, id);
    // A peer reached only through UCX's endpoint is answered on it here,
    // where it is valid, so that the other side hears from this one; with
    // a host address the reach-back's endpoint answers instead (name()).
    Peer *c = n->canon_of(p);
    if (!n->has_host_ && !c->lost &&
        std::none_of(c->aliases.begin(), c->aliases.end(), [](const Peer *a) { return a->made; })) {
      ucp_request_param_t rp{};
      rp.op_attr_mask = UCP_OP_ATTR_FIELD_FLAGS;
      rp.flags = UCP_AM_SEND_FLAG_EAGER | UCP_AM_SEND_FLAG_REPLY;
      void *q =
          ucp_am_send_nbx(param->reply_ep, kAmId, &n->ping_hdr_, sizeof n->ping_hdr_, &n->me_, sizeof n->me_, &rp);
      if (UCS_PTR_IS_PTR(q)) ucp_request_free(q);  // UCX completes it: header and body are the node's own
    }
    return UCS_OK;
  }
  Peer *c = n->canon_of(p);
  if (c->lost) return UCS_OK;
  if (am_rma_kind(v.kind)) {
    if (n->rma_ != nullptr) n->rma_->deliver(c->id, v, data);
  } else if (n->sink_ != nullptr) {
    n->sink_->deliver(c->id, v, data, hv);
  }
  return UCS_OK;
}

void Node::on_error(void *arg, ucp_ep_h, ucs_status_t) {
  auto *p = static_cast<Peer *>(arg);
  p->node->lose(p);
}

// The process's node and its end at exit (only in the process that made it).
std::mutex g_node_mu;
Node *g_node = nullptr;
bool g_inherited = false;

struct NodeEnd {
  ~NodeEnd() {
    std::lock_guard<std::mutex> g(g_node_mu);
    if (g_node != nullptr && g_node->owner() == ::getpid()) g_node->stop();
  }
};

void forget_in_child() {
  if (g_node != nullptr) g_inherited = true;
}

}  // namespace

UcxNode *ucx_node(std::string *err) {
  static NodeEnd end;
  static std::once_flag atfork;
  std::call_once(atfork, [] { ::pthread_atfork(nullptr, nullptr, forget_in_child); });
  std::lock_guard<std::mutex> g(g_node_mu);
  if (g_inherited) {
    *err = "the UCX node belongs to the parent process";
    return nullptr;
  }
  if (g_node != nullptr) return g_node;
  auto *n = new Node;
  if (!n->start(err)) {
    delete n;
    return nullptr;
  }
  g_node = n;
  rma_attach(n);
  return g_node;
}

}  // namespace tk
