// Shared fixtures of the jev tests: a client with counting allocation
// callbacks and a captured trace callback, and a scripted transport that a
// context adopts through the entry-point override (jevextSYMS).
//
// The scripted transport builds its context with the stand-in's own
// trelk_cini (so the core-services objects are real) and then answers the
// calls the context code makes with scripted results, recording each call:
// port creation and deletion, registration, notification queues, options
// and queries.  Fixture FakeTrelkTest saves and restores the process-wide
// entry-point table around each test.
#ifndef TESTS_JEV_JEV_TEST_UTIL_H
#define TESTS_JEV_JEV_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "context/jev_context_int.h"
#include "platform/testing/stub_testing.h"
#include "stub_instrument.h"

namespace jevt {

// ------------------------------------------------------------------
// Client callbacks
// ------------------------------------------------------------------

struct Client {
  jev_ccb ccb;
  std::map<void *, uint64_t> live;  // blocks handed out and not given back
  uint64_t mallocs = 0;
  uint64_t frees = 0;
  uint64_t bad_frees = 0;  // free of a block not handed out
  uint64_t fail_at = 0;    // the nth malloc (1-based) answers NULL; 0: none
  bool fail_from = false;  // and every later one
  std::string trace;       // text of the trace callback
  bool echo = false;       // also write it to standard error (death tests)
  // Freed blocks are kept, unchanged, until the client goes: a read of a
  // block after its free then sees the old contents instead of faulting.
  bool keep_freed = false;
  std::vector<void *> retired;

  Client() {
    memset(&ccb, 0, sizeof(ccb));
    ccb.trace_jev_ccb = &Client::trace_cb;
    ccb.tracectx_jev_ccb = this;
    ccb.malloc_jev_ccb = &Client::malloc_cb;
    ccb.mallocctx_jev_ccb = this;
    ccb.free_jev_ccb = &Client::free_cb;
    ccb.freectx_jev_ccb = this;
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  ~Client() {
    for (auto &b : live) free(b.first);
    for (void *p : retired) free(p);
  }

  size_t live_blocks() const { return live.size(); }

  static int trace_cb(void *ctx, const char *fmt, ...) {
    Client *c = static_cast<Client *>(ctx);
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    c->trace += buf;
    if (c->echo) fputs(buf, stderr);
    return n;
  }
  static void *malloc_cb(void *ctx, uint32_t type, uint64_t size) {
    Client *c = static_cast<Client *>(ctx);
    (void)type;
    ++c->mallocs;
    if (c->fail_at != 0 && (c->mallocs == c->fail_at || (c->fail_from && c->mallocs > c->fail_at))) return nullptr;
    void *p = malloc(size ? size : 1);
    c->live[p] = size;
    return p;
  }
  static int free_cb(void *ctx, uint32_t type, void *p) {
    Client *c = static_cast<Client *>(ctx);
    (void)type;
    if (p == nullptr) return 0;
    ++c->frees;
    auto it = c->live.find(p);
    if (it == c->live.end()) {
      ++c->bad_frees;
      return 1;
    }
    c->live.erase(it);
    if (c->keep_freed)
      c->retired.push_back(p);
    else
      free(p);
    return 0;
  }
};

// ------------------------------------------------------------------
// Extension records
// ------------------------------------------------------------------

// An init extension record of class 1 with the given id; the payload is
// the record's own 64 bytes.
inline void make_ext(trelkext *e, uint32_t id, trelkext *next = nullptr) {
  *e = trelkext();
  e->version_trelkext = 1;
  e->one_trelkext = 1;
  e->type_trelkext = reservedTRELKEXTTYPE;
  e->rev1_trelkext = id;
  e->next_trelkext = next;
  e->self_trelkext = reinterpret_cast<uint8_t *>(e) + 48;
  e->payload_trelkext = e->data_trelkext;
}
template <typename T>
inline void put(trelkext *e, size_t off, T v) {
  memcpy(static_cast<uint8_t *>(e->payload_trelkext) + off, &v, sizeof(v));
}
template <typename T>
inline T get(const trelkext *e, size_t off) {
  T v;
  memcpy(&v, static_cast<const uint8_t *>(e->payload_trelkext) + off, sizeof(v));
  return v;
}

// The same from a copy of a record (its payload pointer names the original).
template <typename T>
inline T getd(const trelkext *e, size_t off) {
  T v;
  memcpy(&v, e->data_trelkext + off, sizeof(v));
  return v;
}

// (class, subtype) of every record of a chain, from its head.
inline std::vector<std::pair<uint32_t, uint32_t>> chain_kinds(const trelkext *e) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (int n = 0; e != nullptr && n < 64; e = e->next_trelkext, ++n) v.emplace_back(e->type_trelkext, e->rev1_trelkext);
  return v;
}

// ------------------------------------------------------------------
// Scripted transport
// ------------------------------------------------------------------

struct FakeTrelk {
  // what the transport answers
  uint32_t cini_status = TRELK_DONE;
  uint32_t version_status = TRELK_DONE;
  uint64_t version_word = 0x0102;
  std::string dlsym_fail;   // name that does not resolve
  uint32_t port_trans = 0;  // transport id query 7 answers (0: the port's own)
  uint32_t port_trans_status = TRELK_DONE;
  uint32_t pcreate_status = TRELK_DONE;
  uint32_t pcreate_err = 0;
  uint64_t ncq_fail_at = 0;  // nth queue allocation answers NULL (0: none)
  uint32_t setopt_answer = TRELK_DONE;
  uint64_t shpd_value = 0x5eed0001;  // written into a private registration context
  uint32_t reg_status = TRELK_DONE;
  void (*on_cini)(trelk_ctx *) = nullptr;  // runs once a context lives (test's own slots)

  // what the transport was asked
  std::vector<std::string> calls;
  trelk_cini_args cini_args{};
  std::vector<std::pair<uint32_t, uint32_t>> cini_chain;
  std::vector<trelkext> cini_chain_recs;
  bool cini_had_log = false, cini_had_memcbs = false, cini_had_peerid = false;
  trelk_trccfg trccfg{};
  jev_trcctl trcctl{};  // copy of the block the trace configuration named
  bool trccfg_seen = false;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> pcreate_chains;
  std::vector<std::vector<trelkext>> pcreate_recs;
  std::map<void *, uint32_t> ports;  // live ports -> transport id
  uint64_t ncq_allocs = 0;
  std::map<void *, std::string> ncqs;  // live queues
  std::map<uint64_t, uint64_t> regs;   // live registrations: id -> length
  uint64_t next_reg = 1;
  uint64_t nfy_set = 0, nfy_del = 0;
  uint64_t cdel_calls = 0;
  std::vector<uint64_t> posts;  // cookies of receive posts
  uint32_t post_status = TRELK_DONE;

  void reset() { *this = FakeTrelk(); }
  size_t count(const std::string &op) const {
    size_t n = 0;
    for (auto &c : calls) n += (c == op);
    return n;
  }
};

inline FakeTrelk &ft() {
  static FakeTrelk f;
  return f;
}

namespace fk {

inline uint32_t pcreate(trelk_err *, lrqs *r, trelk_ctx *, void *port, void *pid, uint32_t, trelk_wscb_fn, void *,
                        void *, uint32_t trans, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                        trelkext *ext) {
  FakeTrelk &f = ft();
  f.calls.push_back("pcreate");
  f.pcreate_chains.push_back(chain_kinds(ext));
  std::vector<trelkext> recs;
  for (const trelkext *e = ext; e != nullptr && recs.size() < 64; e = e->next_trelkext) recs.push_back(*e);
  f.pcreate_recs.push_back(recs);
  if (f.pcreate_status != TRELK_DONE) {
    if (r) {
      r->status = f.pcreate_status;
      r->err = f.pcreate_err;
    }
    return f.pcreate_status;
  }
  memset(pid, 0xa5, TRELK_PID_SIZE);
  for (const trelkext *e = ext; e != nullptr; e = e->next_trelkext) {
    if (e->version_trelkext == 0 || e->type_trelkext != 1) continue;
    const uint8_t *p = static_cast<const uint8_t *>(e->payload_trelkext);
    if (e->rev1_trelkext == ibpiniTRELKEXTRESERVEDTYPES) {
      uint64_t shpd, priv;
      memcpy(&shpd, p, 8);
      memcpy(&priv, p + 8, 8);
      if (priv != 0 && f.shpd_value != 0 && *reinterpret_cast<uint64_t *>(priv) == 0)
        *reinterpret_cast<uint64_t *>(priv) = f.shpd_value;
      if (shpd != 0) {
        uint8_t *t = reinterpret_cast<uint8_t *>(shpd);
        bool empty = true;
        for (int i = 0; i < 32; ++i) empty = empty && t[i] == 0;
        if (empty) memset(t, 0x3c, 32);
      }
    } else if (e->rev1_trelkext == 8) {  // pini: the metadata block
      uint64_t md;
      memcpy(&md, p, 8);
      if (md != 0) memset(reinterpret_cast<void *>(md), 0x6d, TRELK_PORTMD_SIZE);
    }
  }
  f.ports[port] = trans;
  if (r) {
    r->status = TRELK_DONE;
    r->err = 0;
  }
  return TRELK_DONE;
}
inline uint32_t pdel(trelk_err *, lrqs *r, trelk_ctx *, void *port, trelkext *) {
  FakeTrelk &f = ft();
  f.calls.push_back("pdel");
  f.ports.erase(port);
  if (r) r->status = TRELK_DONE;
  return TRELK_DONE;
}
inline uint32_t umode(trelk_ctx *, void *) { return 0; }
inline uint32_t post_recv(trelk_err *, lrqs *r, trelk_ctx *, void *, const trelk_vec *, uint32_t, uint32_t, uint32_t,
                          uint64_t cookie, uint64_t, uint64_t) {
  FakeTrelk &f = ft();
  f.calls.push_back("post_recv");
  if (f.post_status == TRELK_DONE) f.posts.push_back(cookie);
  if (r) {
    r->status = f.post_status;
    r->err = f.post_status == TRELK_DONE ? 0 : TRELK_ENOMEM;
  }
  return f.post_status;
}
inline uint32_t reg(trelk_err *, lrqs *r, trelk_ctx *, void *, void *, uint64_t len, void *key, uint32_t flags,
                    uint64_t) {
  FakeTrelk &f = ft();
  f.calls.push_back("reg");
  if (f.reg_status != TRELK_DONE) {
    if (r) {
      r->status = f.reg_status;
      r->err = TRELK_ENOMEM;
    }
    return f.reg_status;
  }
  uint64_t id = f.next_reg++;
  f.regs[id] = len;
  memset(key, 0, TRELK_KEY_SIZE);
  memcpy(key, &id, 8);
  memcpy(static_cast<uint8_t *>(key) + 8, &flags, 4);
  if (r) r->status = TRELK_DONE;
  return TRELK_DONE;
}
inline uint32_t dereg(trelk_err *, lrqs *r, trelk_ctx *, void *, void *key, uint32_t, uint64_t) {
  FakeTrelk &f = ft();
  f.calls.push_back("dereg");
  uint64_t id;
  memcpy(&id, key, 8);
  uint32_t s = f.regs.erase(id) ? TRELK_DONE : TRELK_ERROR;
  if (r) {
    r->status = s;
    r->err = s == TRELK_DONE ? 0 : TRELK_EBADKEY;
  }
  return s;
}
inline trelk_ncq *alloc_ncq(trelk_ctx *, lrqs *r, const char *name, uint64_t, uint64_t) {
  FakeTrelk &f = ft();
  f.calls.push_back(std::string("alloc_ncq:") + (name ? name : ""));
  ++f.ncq_allocs;
  if (f.ncq_fail_at != 0 && f.ncq_allocs == f.ncq_fail_at) {
    if (r) r->status = TRELK_ERROR;
    return nullptr;
  }
  trelk_ncq *q = static_cast<trelk_ncq *>(calloc(1, 64));
  f.ncqs[q] = name ? name : "";
  if (r) r->status = TRELK_DONE;
  return q;
}
inline uint32_t dealloc_ncq(trelk_ctx *, lrqs *r, trelk_ncq *q, uint64_t) {
  FakeTrelk &f = ft();
  auto it = f.ncqs.find(q);
  f.calls.push_back("dealloc_ncq:" + (it == f.ncqs.end() ? std::string("?") : it->second));
  if (it != f.ncqs.end()) {
    f.ncqs.erase(it);
    free(q);
  }
  if (r) r->status = TRELK_DONE;
  return TRELK_DONE;
}
inline uint32_t poll_ncq(trelk_ctx *, trelk_ncq *, trelk_notify *, uint32_t) { return 0; }
inline uint32_t iter_ncq(trelk_ctx *, trelk_ncq *, trelk_iter_fn, void *) { return 0; }
inline uint32_t setopt(trelk_ctx *, lrqs *r, uint32_t opt, const void *, uint64_t) {
  FakeTrelk &f = ft();
  f.calls.push_back("setopt:" + std::to_string(opt));
  if (opt == TRELK_OPT_NFYCB) {
    if (f.setopt_answer == TRELK_DONE) ++f.nfy_set;
    if (r) r->status = f.setopt_answer;
    return f.setopt_answer;
  }
  if (opt == TRELK_OPT_NFYCB_DEL) ++f.nfy_del;
  if (r) r->status = TRELK_DONE;
  return TRELK_DONE;
}
inline uint32_t getopt(trelk_ctx *, lrqs *r, uint32_t, void *, uint64_t) {
  if (r) r->status = TRELK_ERROR;
  return TRELK_ERROR;
}
inline uint32_t port_attr_get(trelk_err *, lrqs *r, void *, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (r) r->status = TRELK_DONE;
  return TRELK_DONE;
}
inline uint32_t port_attr_set(trelk_err *, lrqs *r, void *, uint64_t, uint64_t, uint64_t, uint32_t, uint64_t) {
  if (r) r->status = TRELK_DONE;
  return TRELK_DONE;
}
inline uint32_t pid_for_bid(trelk_err *, lrqs *r, trelk_ctx *, const void *, const void **) {
  if (r) r->status = TRELK_ERROR;
  return TRELK_ERROR;
}

inline uint32_t (*real_cdel)(trelk_err *, trelk_ctx *, uint64_t) = nullptr;
inline uint32_t cdel(trelk_err *e, trelk_ctx *c, uint64_t x) {
  ++ft().cdel_calls;
  ft().calls.push_back("cdel");
  return real_cdel ? real_cdel(e, c, x) : TRELK_DONE;
}

inline uint64_t sz(trelk_err *e, const trelk_ctx *c, uint32_t kind, uint64_t x) { return trelk_sz(e, c, kind, x); }

inline uint32_t qry(trelk_err *e, trelk_ctx *c, uint32_t trans, uint32_t code, void *answer, trelkext *attr) {
  FakeTrelk &f = ft();
  f.calls.push_back("qry:" + std::to_string(code));
  if (code == TRELK_QRY_VERSION) {
    if (answer) memcpy(answer, &f.version_word, 8);
    return f.version_status;
  }
  if (code == TRELK_QRY_TRCCFG) {
    if (answer) {
      memcpy(&f.trccfg, answer, sizeof(f.trccfg));
      if (f.trccfg.block_trelk_trccfg) memcpy(&f.trcctl, f.trccfg.block_trelk_trccfg, sizeof(f.trcctl));
      f.trccfg_seen = true;
    }
    return TRELK_DONE;
  }
  if (code == TRELK_QRY_PORTTRANS) {
    uint64_t v = 0;
    if (attr != nullptr) {
      void *port;
      memcpy(&port, attr->payload_trelkext, sizeof(port));
      auto it = f.ports.find(port);
      if (it != f.ports.end()) v = it->second;
    }
    if (f.port_trans != 0) v = f.port_trans;
    if (f.port_trans_status == TRELK_DONE && answer) memcpy(answer, &v, 8);
    return f.port_trans_status;
  }
  return trelk_qry(e, c, trans, code, answer, attr);
}

inline uint32_t cini(trelk_err *e, void *mem, const trelk_cini_args *args, trelkext *ext) {
  FakeTrelk &f = ft();
  f.calls.push_back("cini");
  if (args) {
    f.cini_args = *args;
    f.cini_had_log = args->log_trelk_cini_args != nullptr;
    f.cini_had_memcbs = args->memcbs_trelk_cini_args != nullptr;
    f.cini_had_peerid = args->peerid_trelk_cini_args != nullptr;
  }
  f.cini_chain = chain_kinds(ext);
  f.cini_chain_recs.clear();
  for (const trelkext *x = ext; x != nullptr && f.cini_chain_recs.size() < 64; x = x->next_trelkext)
    f.cini_chain_recs.push_back(*x);
  if (f.cini_status != TRELK_DONE) return f.cini_status;
  uint32_t s = trelk_cini(e, mem, args, ext);
  if (s != TRELK_DONE) return s;
  trelk_ctx *c = static_cast<trelk_ctx *>(mem);
  real_cdel = c->trelk_cdel;
  c->trelk_cdel = cdel;
  c->trelk_pcreate = pcreate;
  c->trelk_pdel = pdel;
  c->trelk_port_umode = umode;
  c->trelk_post_recv = post_recv;
  c->trelk_reg = reg;
  c->trelk_dereg = dereg;
  if (f.on_cini != nullptr) f.on_cini(c);
  return s;
}

inline uint32_t dlsym(trelk_err *e, trelk_ctx *c, const char *name, void **out, uint64_t x) {
  FakeTrelk &f = ft();
  if (!f.dlsym_fail.empty() && f.dlsym_fail == name) return TRELK_ERROR;
  static const std::map<std::string, void *> table = {
      {"trelk_alloc_ncq", reinterpret_cast<void *>(&alloc_ncq)},
      {"trelk_dealloc_ncq", reinterpret_cast<void *>(&dealloc_ncq)},
      {"trelk_poll_ncq", reinterpret_cast<void *>(&poll_ncq)},
      {"trelk_iter_ncq", reinterpret_cast<void *>(&iter_ncq)},
      {"trelk_setopt", reinterpret_cast<void *>(&setopt)},
      {"trelk_getopt", reinterpret_cast<void *>(&getopt)},
      {"trelk_get_port_attr", reinterpret_cast<void *>(&port_attr_get)},
      {"trelk_set_port_attr", reinterpret_cast<void *>(&port_attr_set)},
      {"trelk_get_pid_for_bid", reinterpret_cast<void *>(&pid_for_bid)},
  };
  auto it = table.find(name);
  if (it != table.end()) {
    *out = it->second;
    return TRELK_DONE;
  }
  return trelk_dlsym(e, c, name, out, x);
}

}  // namespace fk

// The jevextSYMS record that installs the scripted transport.
inline void make_syms_ext(trelkext *e, trelkext *next = nullptr) {
  make_ext(e, jevextSYMS, next);
  put<void *>(e, 0, reinterpret_cast<void *>(&fk::dlsym));
  put<void *>(e, 8, reinterpret_cast<void *>(&fk::sz));
  put<void *>(e, 16, reinterpret_cast<void *>(&fk::qry));
  put<void *>(e, 24, reinterpret_cast<void *>(&fk::cini));
}

// Init arguments for the scripted transport: version 1, transport 3 (which
// the scripted port query answers as transport 2, i.e. jev transport 3), the
// client's callbacks and the override at the head of the chain.
struct Init {
  jev_initargs a;
  trelkext syms;
  jev_rqs rs{9, 9};
  explicit Init(Client *c, uint32_t trans = 3) {
    memset(&a, 0, sizeof(a));
    a.version_jev_initargs = 1;
    a.trans_jev_initargs = trans;
    a.ccb_jev_initargs = c ? &c->ccb : nullptr;
    make_syms_ext(&syms);
    a.ext_jev_initargs = &syms;
  }
  // Appends a record behind the override.
  void add(trelkext *e) {
    trelkext **p = &a.ext_jev_initargs;
    while (*p != nullptr) p = &(*p)->next_trelkext;
    *p = e;
    e->next_trelkext = nullptr;
  }
  jev_ctx *init() { return jev_init(&rs, &a); }
};

class FakeTrelkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = jevextvec;
    ft().reset();
    stub_instr_reset();
  }
  void TearDown() override {
    jevextvec = saved_;
    ft().reset();
  }
  jev_extvec saved_{};
};

inline uint32_t fini(jev_ctx *ctx, uint32_t flags = 0) {
  jev_rqs rs{0, 0};
  return jev_ctx_ops(ctx)->fini_jev_ops(ctx, &rs, flags);
}

}  // namespace jevt

#endif  // TESTS_JEV_JEV_TEST_UTIL_H
