// One-sided operations and atomics to other hosts (tk_ucx_rma.h).
//
// Everything here runs under the node's lock: the asking threads' calls,
// and the handlers the progress thread runs for the one-sided kinds of
// messages.  A thread that waits for an owner's answer waits on a condition
// of that lock (it holds it once); the progress thread wakes it.
#include "tk_ucx_rma.h"

#include <errno.h>
#include <unistd.h>

#include <ucp/api/ucp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tk_am.h"
#include "tk_hostdir.h"
#include "tk_internal.h"
#include "tk_ucx.h"

namespace tk {
namespace {

// A remote key held by the asking side, with the owner's registration
// range.  refs: operations in flight using it; dropped: taken out of the
// cache (revoked or its peer lost), destroyed when the last one ends.
struct Rkey {
  ucp_rkey_h rk;
  uint64_t base;
  uint64_t len;
  uint32_t refs;
  bool dropped;
};
// (peer, owner pid, owner incarnation, registration id, generation)
using RkeyId = std::tuple<uint64_t, uint32_t, uint64_t, uint32_t, uint64_t>;

// A registration this process mapped for its peers, and who holds its key.
struct Mapped {
  ucp_mem_h memh;
  std::vector<uint8_t> packed;
  uint64_t base;
  uint64_t len;
  std::set<uint64_t> holders;
};

// A thread waiting for an owner's answer to request id.
struct Waiter {
  uint64_t peer;
  uint16_t want;  // the kind of answer
  bool done = false;
  uint32_t err = 0;
  int syserr = 0;
  uint64_t old = 0;
  AmRkeyAns ans{};
  std::vector<uint8_t> rkey;
};

// A deregistration waiting for its holders' answers.
struct Revocation {
  std::set<uint64_t> left;  // peers still to answer
};

// An operation in flight: whom to tell and the keys it holds.
class Rma;
struct Op {
  Rma *rma;
  RmaDone done;
  void *arg;
  std::vector<Rkey *> held;
  uint32_t err;  // set when a piece failed at once
  const char *why;
};

class Rma final : public UcxRmaHook {
 public:
  explicit Rma(UcxNode *n) : node_(n), owner_(::getpid()) {}
  // Whether this is the process that made it (a forked child is not).
  bool mine() const { return ::getpid() == owner_; }
  uint32_t post(uint64_t peer, bool write, const iovec *local, int nl, const RmaRegion *remote, int nr, RmaDone done,
                void *arg, int *syserr, const char **why);
  uint32_t atomic(uint64_t peer, const RmaTarget &t, uint64_t addr, bool cas, uint64_t a, uint64_t b, uint64_t *old,
                  int *syserr, const char **why);
  void reg_gone(uint32_t id, uint64_t gen);
  uint64_t held() {
    std::lock_guard<std::recursive_mutex> g(node_->lock());
    return rkeys_.size();
  }
  void deliver(uint64_t peer, const AmView &v, const void *body) override;
  void lost(uint64_t peer) override;
  // Ends the endpoints of peers: what UCX had of their operations fails.
  void cancel(const std::vector<uint64_t> &peers);

 private:
  // The owner reaches an asking process back on an endpoint of its own
  // (tk_ucx.h reach), so that its answers and revocations, and the node's
  // pings, do not depend on the endpoint UCX made for the asker's
  // messages, which goes with the asker.  Done by a thread of its own: the
  // directory is asked over TCP.
  void reach_back(uint64_t peer, const AmIdent &from);
  void reach_loop();
  ucp_worker_h worker() { return static_cast<ucp_worker_h>(node_->ucp_worker()); }
  ucp_context_h context() { return static_cast<ucp_context_h>(node_->ucp_context()); }
  ucp_ep_h ep(uint64_t peer) { return static_cast<ucp_ep_h>(node_->endpoint(peer)); }
  // Sends rec of kind to peer under request id conn (false: not sent).
  bool answer(uint64_t peer, uint16_t kind, uint64_t conn, const void *rec, size_t len);
  // Sends a request and waits for its answer (lock held once by the caller).
  bool ask(std::unique_lock<std::recursive_mutex> &g, Waiter *w, uint16_t kind, const void *rec, size_t len);
  uint32_t rkey_for(std::unique_lock<std::recursive_mutex> &g, uint64_t peer, const RmaRegion &r, Rkey **out,
                    int *syserr, const char **why);
  void release(Rkey *k);
  // Takes the keys of peer out of the cache (one: only registration id,
  // generation gen).
  void drop_rkeys(uint64_t peer, bool one, uint32_t id, uint64_t gen);
  void finish(Op *op, uint32_t err, const char *why);
  static void on_flushed(void *request, ucs_status_t status, void *user_data);
  static void on_revoke_flushed(void *request, ucs_status_t status, void *user_data);
  // Owner side.
  void on_rkey_ask(uint64_t peer, uint64_t conn, const AmRkeyAsk &a);
  void on_atom_ask(uint64_t peer, uint64_t conn, const AmAtomAsk &a);
  uint32_t check_ref(const AmRegRef &r, int *syserr);

  UcxNode *node_;
  pid_t owner_;
  std::condition_variable_any cv_;
  std::map<RkeyId, Rkey *> rkeys_;
  std::map<std::pair<uint32_t, uint64_t>, Mapped *> mapped_;
  std::map<uint64_t, Waiter *> waits_;
  std::map<uint64_t, Revocation *> revokes_;
  std::set<uint64_t> reached_back_;
  std::vector<AmIdent> to_reach_;
  std::condition_variable_any reach_cv_;
  bool reacher_ = false;
};

void Rma::reach_back(uint64_t peer, const AmIdent &from) {
  uint32_t host = 0;
  if (!env_host(&host) || from.host == host || !reached_back_.insert(peer).second) return;
  to_reach_.push_back(from);
  if (!reacher_) {
    reacher_ = true;
    std::thread([this] { reach_loop(); }).detach();
  }
  reach_cv_.notify_all();
}

void Rma::reach_loop() {
  std::unique_lock<std::recursive_mutex> g(node_->lock());
  for (;;) {
    reach_cv_.wait(g, [&] { return !to_reach_.empty(); });
    AmIdent id = to_reach_.back();
    to_reach_.pop_back();
    g.unlock();
    std::string err;
    node_->reach(id.host, id.pid, id.inc, &err);  // a failure leaves the asker's own endpoint
    g.lock();
  }
}

// This process as it names itself to owners.
AmIdent self_ident() {
  Proc &me = proc();
  return AmIdent{me.host, static_cast<uint32_t>(me.pid), me.inc};
}

std::atomic<uint64_t> g_req{0};
uint64_t next_req() { return g_req.fetch_add(1, std::memory_order_relaxed) + 1; }

// What an owner's error number says when it answers one.
const char *owner_why(uint32_t err) {
  switch (err) {
    case TRELK_EBADKEY: return "the owner refused the key (stale, or the range lies outside its registration)";
    case TRELK_EPEERDOWN: return "owner of the key is gone";
    case TRELK_EPERM: return "the owner may not access the memory";
    case TRELK_EINVAL: return "the owner's memory is not there";
    default: return "the owner's operation failed";
  }
}

bool Rma::answer(uint64_t peer, uint16_t kind, uint64_t conn, const void *rec, size_t len) {
  AmHeader h = am_header(kind, conn, 0, static_cast<uint32_t>(len));
  return node_->send(peer, h, rec, len, nullptr, nullptr);
}

bool Rma::ask(std::unique_lock<std::recursive_mutex> &g, Waiter *w, uint16_t kind, const void *rec, size_t len) {
  const uint64_t id = next_req();
  waits_[id] = w;
  if (!answer(w->peer, kind, id, rec, len)) {
    waits_.erase(id);
    return false;
  }
  cv_.wait(g, [&] { return w->done; });
  waits_.erase(id);
  return true;
}

uint32_t Rma::rkey_for(std::unique_lock<std::recursive_mutex> &g, uint64_t peer, const RmaRegion &r, Rkey **out,
                       int *syserr, const char **why) {
  const RkeyId id{peer, r.t.pid, r.t.inc, r.t.id, r.t.gen};
  auto it = rkeys_.find(id);
  if (it == rkeys_.end()) {
    AmRkeyAsk a{};
    a.ref = AmRegRef{r.t.pid, r.t.id, r.t.inc, r.t.gen, r.addr, r.len};
    a.from = self_ident();
    Waiter w;
    w.peer = peer;
    w.want = kAmRkeyAns;
    if (!ask(g, &w, kAmRkeyAsk, &a, sizeof a) || w.err != 0) {
      *why = "the owner's host cannot be reached";
      *syserr = ECONNRESET;
      return TRELK_EPEERDOWN;
    }
    if (w.ans.err != 0) {
      *syserr = w.ans.syserr;
      *why = owner_why(w.ans.err);
      return w.ans.err;
    }
    // Another thread may have asked meanwhile: its key serves.
    it = rkeys_.find(id);
    if (it == rkeys_.end()) {
      ucp_ep_h e = ep(peer);
      ucp_rkey_h rk = nullptr;
      if (e == nullptr) {
        *why = "the owner's host cannot be reached";
        *syserr = ECONNRESET;
        return TRELK_EPEERDOWN;
      }
      if (ucp_ep_rkey_unpack(e, w.rkey.data(), &rk) != UCS_OK) {
        *why = "the owner's remote key cannot be unpacked";
        *syserr = EINVAL;
        return TRELK_EIO;
      }
      it = rkeys_.emplace(id, new Rkey{rk, w.ans.base, w.ans.len, 0, false}).first;
    }
  }
  Rkey *k = it->second;
  if (r.addr < k->base || r.len > k->len || r.addr - k->base > k->len - r.len) {
    *why = "range outside the registration";
    *syserr = 0;
    return TRELK_EBADKEY;
  }
  *out = k;
  return 0;
}

void Rma::drop_rkeys(uint64_t peer, bool one, uint32_t id, uint64_t gen) {
  for (auto it = rkeys_.begin(); it != rkeys_.end();) {
    if (std::get<0>(it->first) == peer && (!one || (std::get<3>(it->first) == id && std::get<4>(it->first) == gen))) {
      Rkey *k = it->second;
      it = rkeys_.erase(it);
      k->dropped = true;
      k->refs++;
      release(k);  // destroyed here unless an operation still holds it
    } else {
      ++it;
    }
  }
}

void Rma::release(Rkey *k) {
  if (--k->refs == 0 && k->dropped) {
    ucp_rkey_destroy(k->rk);
    delete k;
  }
}

void Rma::finish(Op *op, uint32_t err, const char *why) {
  {
    std::lock_guard<std::recursive_mutex> g(node_->lock());
    for (Rkey *k : op->held) release(k);
  }
  if (op->err != 0) {
    err = op->err;
    why = op->why;
  }
  op->done(op->arg, err, err != 0 ? ECONNRESET : 0, why);
  delete op;
}

void Rma::on_flushed(void *request, ucs_status_t status, void *user_data) {
  auto *op = static_cast<Op *>(user_data);
  ucp_request_free(request);
  op->rma->finish(op, status == UCS_OK ? 0 : TRELK_EPEERDOWN,
                  status == UCS_OK ? "" : "the owner's host went away during the operation");
}

uint32_t Rma::post(uint64_t peer, bool write, const iovec *local, int nl, const RmaRegion *remote, int nr, RmaDone done,
                   void *arg, int *syserr, const char **why) {
  std::unique_lock<std::recursive_mutex> g(node_->lock());
  auto *op = new Op{this, done, arg, {}, 0, ""};
  std::vector<Rkey *> keys(static_cast<size_t>(nr));
  for (int i = 0; i < nr; i++) {
    if (uint32_t e = rkey_for(g, peer, remote[i], &keys[i], syserr, why)) {
      for (Rkey *k : op->held) release(k);
      delete op;
      return e;
    }
    // Held at once: a revocation while another region is asked for must
    // not destroy it.
    keys[i]->refs++;
    op->held.push_back(keys[i]);
  }
  ucp_ep_h e = ep(peer);
  if (e == nullptr) {
    for (Rkey *k : op->held) release(k);
    delete op;
    *why = "the owner's host cannot be reached";
    *syserr = ECONNRESET;
    return TRELK_EPEERDOWN;
  }
  // The pieces: the local vectors against the remote regions, in order.
  int li = 0, ri = 0;
  uint64_t loff = 0, roff = 0;
  while (li < nl && ri < nr) {
    const uint64_t ll = local[li].iov_len - loff, rl = remote[ri].len - roff;
    const uint64_t n = ll < rl ? ll : rl;
    if (n > 0) {
      ucp_request_param_t rp{};
      void *buf = static_cast<uint8_t *>(local[li].iov_base) + loff;
      const uint64_t raddr = remote[ri].addr + roff;
      ucs_status_ptr_t q =
          write ? ucp_put_nbx(e, buf, n, raddr, keys[ri]->rk, &rp) : ucp_get_nbx(e, buf, n, raddr, keys[ri]->rk, &rp);
      if (UCS_PTR_IS_ERR(q)) {
        op->err = TRELK_EIO;
        op->why = write ? "UCX refused the put" : "UCX refused the get";
        break;
      }
      if (q != nullptr) ucp_request_free(q);  // ends with the flush below
    }
    loff += n;
    roff += n;
    if (loff == local[li].iov_len) {
      li++;
      loff = 0;
    }
    if (roff == remote[ri].len) {
      ri++;
      roff = 0;
    }
  }
  // Done once everything before it on the endpoint landed at the owner.
  ucp_request_param_t fp{};
  fp.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
  fp.cb.send = on_flushed;
  fp.user_data = op;
  ucs_status_ptr_t f = ucp_ep_flush_nbx(e, &fp);
  node_->wake();
  g.unlock();
  if (f == nullptr) {
    finish(op, 0, "");
  } else if (UCS_PTR_IS_ERR(f)) {
    finish(op, TRELK_EPEERDOWN, "the owner's host went away during the operation");
  }
  return 0;
}

uint32_t Rma::atomic(uint64_t peer, const RmaTarget &t, uint64_t addr, bool cas, uint64_t a, uint64_t b, uint64_t *old,
                     int *syserr, const char **why) {
  std::unique_lock<std::recursive_mutex> g(node_->lock());
  AmAtomAsk q{};
  q.ref = AmRegRef{t.pid, t.id, t.inc, t.gen, addr, 8};
  q.op = cas ? kAmAtomCas : kAmAtomAdd;
  q.opnd1 = a;
  q.opnd2 = b;
  q.from = self_ident();
  Waiter w;
  w.peer = peer;
  w.want = kAmAtomAns;
  if (!ask(g, &w, kAmAtomAsk, &q, sizeof q) || w.err != 0) {
    *why = w.err == 0 || w.err == TRELK_EPEERDOWN ? "the owner's host went away before it answered" : owner_why(w.err);
    *syserr = w.err == 0 || w.err == TRELK_EPEERDOWN ? ECONNRESET : w.syserr;
    return w.err == 0 ? TRELK_EPEERDOWN : w.err;
  }
  *old = w.old;
  return 0;
}

// The owner's check of a peer's reference: its own process, then the key
// check every local one-sided operation makes.
uint32_t Rma::check_ref(const AmRegRef &r, int *syserr) {
  Proc &me = proc();
  if (r.pid != static_cast<uint32_t>(me.pid) || r.inc != me.inc) {
    *syserr = ESRCH;
    return TRELK_EPEERDOWN;
  }
  trelk_key k{};
  k.magic_trelk_key = TRELK_KEY_MAGIC;
  k.pid_trelk_key = r.pid;
  k.inc_trelk_key = r.inc;
  k.id_trelk_key = r.id;
  k.gen_trelk_key = r.gen;
  k.seg_trelk_key = static_cast<uint16_t>(me.segfd);
  k.host_trelk_key = me.host;
  const char *why = "";
  return key_check(&k, r.addr, r.len, syserr, &why);
}

void Rma::on_rkey_ask(uint64_t peer, uint64_t conn, const AmRkeyAsk &a) {
  AmRkeyAns ans{};
  int se = 0;
  ans.err = check_ref(a.ref, &se);
  ans.syserr = se;
  Mapped *m = nullptr;
  if (ans.err == 0) {
    const auto key = std::make_pair(a.ref.id, a.ref.gen);
    auto it = mapped_.find(key);
    if (it != mapped_.end()) {
      m = it->second;
    } else {
      const SegReg &r = proc().seg->regs[a.ref.id];
      ucp_mem_map_params_t mp{};
      mp.field_mask = UCP_MEM_MAP_PARAM_FIELD_ADDRESS | UCP_MEM_MAP_PARAM_FIELD_LENGTH;
      mp.address = reinterpret_cast<void *>(static_cast<uintptr_t>(r.base));
      mp.length = r.len;
      ucp_mem_h memh = nullptr;
      void *packed = nullptr;
      size_t plen = 0;
      if (ucp_mem_map(context(), &mp, &memh) != UCS_OK) {
        ans.err = TRELK_EIO;
      } else if (ucp_rkey_pack(context(), memh, &packed, &plen) != UCS_OK || plen == 0 || plen > kAmMaxRkey) {
        if (packed != nullptr) ucp_rkey_buffer_release(packed);
        ucp_mem_unmap(context(), memh);
        ans.err = TRELK_EIO;
      } else if (r.gen.load(std::memory_order_acquire) != a.ref.gen) {
        // Deregistered while it was mapped: its end has passed already.
        ucp_rkey_buffer_release(packed);
        ucp_mem_unmap(context(), memh);
        ans.err = TRELK_EBADKEY;
      } else {
        m = new Mapped{memh, {}, r.base, r.len, {}};
        m->packed.assign(static_cast<uint8_t *>(packed), static_cast<uint8_t *>(packed) + plen);
        ucp_rkey_buffer_release(packed);
        mapped_[key] = m;
      }
    }
  }
  std::vector<uint8_t> body(sizeof ans);
  if (m != nullptr) {
    m->holders.insert(peer);
    ans.rkeylen = static_cast<uint32_t>(m->packed.size());
    ans.base = m->base;
    ans.len = m->len;
    body.insert(body.end(), m->packed.begin(), m->packed.end());
  }
  std::memcpy(body.data(), &ans, sizeof ans);
  answer(peer, kAmRkeyAns, conn, body.data(), body.size());
}

void Rma::on_atom_ask(uint64_t peer, uint64_t conn, const AmAtomAsk &a) {
  AmAtomAns ans{};
  int se = 0;
  ans.err = check_ref(a.ref, &se);
  if (ans.err == 0) {
    Proc &me = proc();
    const char *table_why = nullptr;
    uint64_t old = 0;
    if (atomic_op(me.pid, me.inc, a.ref.addr, a.op == kAmAtomCas, a.opnd1, a.opnd2, &old, &table_why) != 0) {
      se = errno;
      ans.err = table_why != nullptr ? TRELK_EIO : se == EFAULT ? TRELK_EINVAL : TRELK_EIO;
    } else {
      ans.old = old;
    }
  }
  ans.syserr = se;
  answer(peer, kAmAtomAns, conn, &ans, sizeof ans);
}

// What a revocation's flush carries.
struct RevokeAck {
  Rma *rma;
  UcxNode *node;
  uint64_t peer;
  uint64_t conn;
  AmRevoke rec;
};

void Rma::on_revoke_flushed(void *request, ucs_status_t, void *user_data) {
  auto *r = static_cast<RevokeAck *>(user_data);
  if (request != nullptr) ucp_request_free(request);
  AmHeader h = am_header(kAmRevokeAck, r->conn, 0, sizeof r->rec);
  r->node->send(r->peer, h, &r->rec, sizeof r->rec, nullptr, nullptr);
  delete r;
}

void Rma::deliver(uint64_t peer, const AmView &v, const void *body) {
  switch (v.kind) {
    case kAmRkeyAsk: {
      AmRkeyAsk a;
      std::memcpy(&a, body, sizeof a);
      reach_back(peer, a.from);
      on_rkey_ask(peer, v.conn, a);
      return;
    }
    case kAmAtomAsk: {
      AmAtomAsk a;
      std::memcpy(&a, body, sizeof a);
      reach_back(peer, a.from);
      on_atom_ask(peer, v.conn, a);
      return;
    }
    case kAmRkeyAns:
    case kAmAtomAns: {
      auto it = waits_.find(v.conn);
      // An answer nobody asked this peer for is dropped.
      if (it == waits_.end() || it->second->peer != peer || it->second->want != v.kind || it->second->done) return;
      Waiter *w = it->second;
      if (v.kind == kAmRkeyAns) {
        std::memcpy(&w->ans, body, sizeof w->ans);
        const auto *b = static_cast<const uint8_t *>(body);
        w->rkey.assign(b + sizeof w->ans, b + v.len);
      } else {
        AmAtomAns a;
        std::memcpy(&a, body, sizeof a);
        w->err = a.err;
        w->syserr = a.syserr;
        w->old = a.old;
      }
      w->done = true;
      cv_.notify_all();
      return;
    }
    case kAmRevoke: {
      AmRevoke r;
      std::memcpy(&r, body, sizeof r);
      drop_rkeys(peer, true, r.id, r.gen);
      // Answered once what this side sent before has landed.
      auto *ack = new RevokeAck{this, node_, peer, v.conn, r};
      ucp_ep_h e = ep(peer);
      ucs_status_ptr_t f = nullptr;
      if (e != nullptr) {
        ucp_request_param_t fp{};
        fp.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
        fp.cb.send = on_revoke_flushed;
        fp.user_data = ack;
        f = ucp_ep_flush_nbx(e, &fp);
      }
      if (f == nullptr || UCS_PTR_IS_ERR(f)) on_revoke_flushed(nullptr, UCS_OK, ack);
      return;
    }
    case kAmRevokeAck: {
      auto it = revokes_.find(v.conn);
      if (it != revokes_.end() && it->second->left.erase(peer) != 0) cv_.notify_all();
      return;
    }
    default: return;
  }
}

void Rma::lost(uint64_t peer) {
  for (auto &kv : waits_)
    if (kv.second->peer == peer && !kv.second->done) {
      kv.second->done = true;
      kv.second->err = TRELK_EPEERDOWN;
    }
  drop_rkeys(peer, false, 0, 0);
  reached_back_.erase(peer);
  for (auto &kv : mapped_) kv.second->holders.erase(peer);
  for (auto &kv : revokes_) kv.second->left.erase(peer);
  cv_.notify_all();
}

void Rma::cancel(const std::vector<uint64_t> &peers) {
  std::lock_guard<std::recursive_mutex> g(node_->lock());
  for (uint64_t peer : peers) {
    node_->close(peer);
    lost(peer);
  }
}

void Rma::reg_gone(uint32_t id, uint64_t gen) {
  std::unique_lock<std::recursive_mutex> g(node_->lock());
  auto it = mapped_.find(std::make_pair(id, gen));
  if (it == mapped_.end()) return;
  Mapped *m = it->second;
  mapped_.erase(it);
  Revocation rv;
  const uint64_t conn = next_req();
  AmRevoke rec{id, 0, gen};
  for (uint64_t peer : m->holders) {
    AmHeader h = am_header(kAmRevoke, conn, 0, sizeof rec);
    if (node_->send(peer, h, &rec, sizeof rec, nullptr, nullptr)) rv.left.insert(peer);
  }
  revokes_[conn] = &rv;
  cv_.wait(g, [&] { return rv.left.empty(); });
  revokes_.erase(conn);
  ucp_mem_unmap(context(), m->memh);
  delete m;
}

// The process's one-sided side, made with its node (rma_attach).
std::atomic<Rma *> g_rma{nullptr};

Rma *rma(int *syserr, const char **why) {
  Rma *r = g_rma.load(std::memory_order_acquire);
  if (r == nullptr) {
    std::string err;
    if (ucx_node(&err) == nullptr) {
      *syserr = ENODEV;
      *why = "the UCX node cannot be started";
      return nullptr;
    }
    r = g_rma.load(std::memory_order_acquire);
  }
  if (r != nullptr && r->mine()) return r;
  *syserr = ENODEV;
  *why = "the UCX node belongs to the parent process";
  return nullptr;
}

}  // namespace

uint32_t rma_post(uint64_t peer, bool write, const iovec *local, int nl, const RmaRegion *remote, int nr, RmaDone done,
                  void *arg, int *syserr, const char **why) {
  *syserr = 0;
  Rma *r = rma(syserr, why);
  if (r == nullptr) return TRELK_EPEERDOWN;
  if (nl <= 0 || nr <= 0 || done == nullptr) {
    *why = "nothing to move";
    return TRELK_EINVAL;
  }
  return r->post(peer, write, local, nl, remote, nr, done, arg, syserr, why);
}

uint32_t rma_atomic(uint64_t peer, const RmaTarget &t, uint64_t addr, bool cas, uint64_t opnd1, uint64_t opnd2,
                    uint64_t *old, int *syserr, const char **why) {
  *syserr = 0;
  Rma *r = rma(syserr, why);
  if (r == nullptr) return TRELK_EPEERDOWN;
  return r->atomic(peer, t, addr, cas, opnd1, opnd2, old, syserr, why);
}

void rma_reg_gone(uint32_t id, uint64_t gen) {
  Rma *r = g_rma.load(std::memory_order_acquire);
  if (r != nullptr && r->mine()) r->reg_gone(id, gen);
}

void rma_attach(UcxNode *n) {
  auto *r = new Rma(n);
  n->set_rma(r);
  g_rma.store(r, std::memory_order_release);
}

namespace {

struct Waited {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  uint32_t err = 0;
  int syserr = 0;
  const char *why = "";
  static void end(void *arg, uint32_t err, int syserr, const char *why) {
    auto *w = static_cast<Waited *>(arg);
    std::lock_guard<std::mutex> g(w->mu);
    w->done = true;
    w->err = err;
    w->syserr = syserr;
    w->why = why;
    w->cv.notify_all();
  }
};

}  // namespace

uint32_t rma_post_wait(uint64_t peer, bool write, const iovec *local, int nl, const RmaRegion *remote, int nr,
                       int *syserr, const char **why) {
  Waited w;
  if (uint32_t e = rma_post(peer, write, local, nl, remote, nr, Waited::end, &w, syserr, why)) return e;
  std::unique_lock<std::mutex> g(w.mu);
  w.cv.wait(g, [&] { return w.done; });
  *syserr = w.syserr;
  *why = w.why;
  return w.err;
}

uint64_t rma_peer(const trelk_key *k, const char **why) {
  int se = 0;
  if (rma(&se, why) == nullptr) return 0;
  std::string err;
  UcxNode *n = ucx_node(&err);
  uint64_t peer = n != nullptr ? n->reach(k->host_trelk_key, k->pid_trelk_key, k->inc_trelk_key, &err) : 0;
  if (peer == 0) *why = "the owner's host cannot be reached";
  return peer;
}

// What the operations of one context hand over from the progress thread.
// The context holds it, each operation in flight too; closed when the
// context goes (its wake descriptor is closed after).  flying counts the
// operations UCX still has per port, and peers per peer: a context that
// goes waits for them, since they use its caller's vectors.
struct RemoteBox {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int evfd = -1;
  std::vector<RemoteEnd> ended;
  uint32_t nflying = 0;
  std::map<Port *, uint32_t> flying;
  std::map<uint64_t, uint32_t> peers;
};

namespace {

struct InFlight {
  std::shared_ptr<RemoteBox> box;
  uint64_t peer;
  RemoteEnd end;
  // Counted in flying (under the box's lock).
  void count(int d) {
    box->nflying += static_cast<uint32_t>(d);
    if ((box->flying[end.port] += static_cast<uint32_t>(d)) == 0) box->flying.erase(end.port);
    if ((box->peers[peer] += static_cast<uint32_t>(d)) == 0) box->peers.erase(peer);
  }
  static void done(void *arg, uint32_t err, int syserr, const char *why) {
    auto *f = static_cast<InFlight *>(arg);
    {
      std::lock_guard<std::mutex> g(f->box->mu);
      f->count(-1);
      if (f->box->open) {
        f->end.err = err;
        f->end.syserr = syserr;
        f->end.why = why;
        f->box->ended.push_back(std::move(f->end));
        uint64_t one = 1;
        ssize_t r = ::write(f->box->evfd, &one, sizeof one);  // the context's pass takes it
        (void)r;
      }
      f->box->cv.notify_all();
    }
    delete f;
  }
};

}  // namespace

uint32_t rma_post_ctx(Ctx *c, uint64_t peer, bool write, const iovec *local, int nl, const RmaRegion *remote, int nr,
                      const RemoteEnd &end, int *syserr, const char **why) {
  if (!c->remote) {
    c->remote = std::make_shared<RemoteBox>();
    c->remote->evfd = c->evfd;
  }
  auto *f = new InFlight{c->remote, peer, end};
  {
    // Counted before it is posted: it may end inside rma_post.
    std::lock_guard<std::mutex> g(c->remote->mu);
    f->count(1);
  }
  uint32_t e = rma_post(peer, write, local, nl, remote, nr, InFlight::done, f, syserr, why);
  if (e != 0) {
    std::lock_guard<std::mutex> g(c->remote->mu);
    f->count(-1);
    delete f;
  }
  return e;
}

std::vector<RemoteEnd> rma_take_ended(Ctx *c) {
  std::vector<RemoteEnd> out;
  if (!c->remote) return out;
  std::lock_guard<std::mutex> g(c->remote->mu);
  out.swap(c->remote->ended);
  return out;
}

uint32_t rma_ctx_pending(Ctx *c, const Port *only) {
  if (!c->remote) return 0;
  std::lock_guard<std::mutex> g(c->remote->mu);
  uint32_t n = 0;
  if (only == nullptr) {
    n = c->remote->nflying + static_cast<uint32_t>(c->remote->ended.size());
  } else {
    auto it = c->remote->flying.find(const_cast<Port *>(only));
    if (it != c->remote->flying.end()) n = it->second;
    for (const RemoteEnd &e : c->remote->ended)
      if (e.port == only) n++;
  }
  return n;
}

bool rma_ctx_gone(Ctx *c) {
  if (!c->remote) return true;
  std::shared_ptr<RemoteBox> box = c->remote;
  std::unique_lock<std::mutex> g(box->mu);
  box->open = false;
  box->ended.clear();
  const auto bound = std::chrono::milliseconds(ucx_timeout_ms());
  if (box->cv.wait_for(g, bound, [&] { return box->nflying == 0; })) return true;
  // An owner that has not let them end within the bound on silence is as
  // good as lost: its endpoints are closed, which ends what UCX still had
  // of the operations (they fail), so that it no longer touches the
  // vectors.
  std::vector<uint64_t> peers;
  for (const auto &kv : box->peers) peers.push_back(kv.first);
  g.unlock();
  int se = 0;
  const char *why = "";
  if (Rma *r = rma(&se, &why)) r->cancel(peers);
  g.lock();
  return box->cv.wait_for(g, bound, [&] { return box->nflying == 0; });
}

uint64_t rma_rkeys_held() {
  Rma *r = g_rma.load(std::memory_order_acquire);
  return r != nullptr && r->mine() ? r->held() : 0;
}

}  // namespace tk
