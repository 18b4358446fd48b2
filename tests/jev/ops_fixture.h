// Fixture of the operation tests: two contexts of this process on the
// transport stand-in itself. The sender's send, RDMA and atomic slots are
// wrapped by a recorder that keeps a deep copy of every request (vectors,
// remote sides, extension chain, the request record's bytes) and then
// hands it to the stand-in (or answers with a scripted status instead).
// The target context has a local queue that records what its read
// callback gets and a registered buffer for one-sided operations.
#ifndef TESTS_JEV_OPS_FIXTURE_H
#define TESTS_JEV_OPS_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "jev_test_util.h"
#include "ops/jev_ops_int.h"
#include "platform/testing/stub_testing.h"
#include "queues/jev_queues_int.h"
#include "trelk_testing.h"

namespace opst {

// ------------------------------------------------------------------
// The recorder
// ------------------------------------------------------------------

struct SendCall {
  void *port;
  const void *peer;
  std::vector<trelk_vec> vec;
  uint64_t cookie;
  uint32_t signaled, flags;
  uint64_t rsvd1, rsvd2;
  void *hint;
  std::vector<trelkext> chain;
  std::vector<const trelkext *> chain_addr;
};

struct RdmaCall {
  void *port;
  std::vector<uint8_t> raw;  // the 80 bytes of the request
  trelk_rdma_req req;
  std::vector<trelk_vec> lvec;
  std::vector<trelk_rspec> rspec;  // 1, or the gather regions
  std::vector<trelk_vec> mvec;
  std::vector<trelkext> chain;
};

struct AtomicCall {
  void *port;
  std::vector<uint8_t> raw;  // the 88 bytes of the request
  trelk_atomic_req req;
  trelk_rspec rspec;
  bool had_ext;
};

inline std::vector<trelkext> copy_chain(const trelkext *e, std::vector<const trelkext *> *addrs = nullptr) {
  std::vector<trelkext> v;
  for (int n = 0; e != nullptr && n < 16; e = e->next_trelkext, ++n) {
    v.push_back(*e);
    if (addrs != nullptr) addrs->push_back(e);
  }
  return v;
}

struct Recorder {
  std::vector<SendCall> sends;
  std::vector<RdmaCall> rdmas;
  std::vector<AtomicCall> atomics;
  // A status other than 0 is answered instead of calling the stand-in,
  // with err in the status pair.
  uint32_t status = 0, err = 0;
  decltype(trelk_ctx::trelk_send) real_send = nullptr;
  decltype(trelk_ctx::trelk_rdma) real_rdma = nullptr;
  decltype(trelk_ctx::trelk_atomic) real_atomic = nullptr;
  size_t calls() const { return sends.size() + rdmas.size() + atomics.size(); }
  void clear() {
    sends.clear();
    rdmas.clear();
    atomics.clear();
    status = err = 0;
  }
};
inline Recorder &rec() {
  static Recorder r;
  return r;
}

inline uint32_t scripted(lrqs *r) {
  r->status = rec().status;
  r->err = rec().err;
  return rec().status;
}

inline uint32_t rec_send(trelk_err *e, lrqs *r, trelk_ctx *c, void *port, const void *peer, const trelk_vec *vec,
                         uint32_t cnt, uint64_t cookie, uint32_t signaled, uint32_t flags, uint64_t r1, uint64_t r2,
                         void *hint, trelkext *ext) {
  SendCall s{port, peer, {}, cookie, signaled, flags, r1, r2, hint, {}, {}};
  for (uint32_t i = 0; i < cnt && i < 8; i++) s.vec.push_back(vec[i]);
  s.chain = copy_chain(ext, &s.chain_addr);
  rec().sends.push_back(s);
  if (rec().status != 0) return scripted(r);
  return rec().real_send(e, r, c, port, peer, vec, cnt, cookie, signaled, flags, r1, r2, hint, ext);
}

inline uint32_t rec_rdma(trelk_err *e, lrqs *r, trelk_ctx *c, void *port, const trelk_rdma_req *q, trelkext *ext) {
  RdmaCall d{};
  d.port = port;
  d.raw.assign(reinterpret_cast<const uint8_t *>(q), reinterpret_cast<const uint8_t *>(q) + sizeof *q);
  d.req = *q;
  for (uint64_t i = 0; i < q->lcnt_trelk_rdma_req && i < 8; i++) d.lvec.push_back(q->lvec_trelk_rdma_req[i]);
  bool gather = (q->flags_trelk_rdma_req & TRELK_RQF_GATHER) != 0;
  uint64_t nr = gather ? q->mcnt_trelk_rdma_req : 1;
  for (uint64_t i = 0; i < nr && i < 8; i++) d.rspec.push_back(q->rspec_trelk_rdma_req[i]);
  if (!gather)
    for (uint64_t i = 0; i < q->mcnt_trelk_rdma_req && i < 8; i++) d.mvec.push_back(q->mvec_trelk_rdma_req[i]);
  d.chain = copy_chain(ext);
  rec().rdmas.push_back(d);
  if (rec().status != 0) return scripted(r);
  return rec().real_rdma(e, r, c, port, q, ext);
}

inline uint32_t rec_atomic(trelk_err *e, lrqs *r, trelk_ctx *c, void *port, const trelk_atomic_req *q, trelkext *ext) {
  AtomicCall a{};
  a.port = port;
  a.raw.assign(reinterpret_cast<const uint8_t *>(q), reinterpret_cast<const uint8_t *>(q) + sizeof *q);
  a.req = *q;
  a.rspec = *q->rspec_trelk_atomic_req;
  a.had_ext = ext != nullptr;
  rec().atomics.push_back(a);
  if (rec().status != 0) return scripted(r);
  return rec().real_atomic(e, r, c, port, q, ext);
}

// ------------------------------------------------------------------
// Little readers
// ------------------------------------------------------------------

template <typename T>
inline T at(const std::vector<uint8_t> &raw, size_t off) {
  T v;
  memcpy(&v, raw.data() + off, sizeof v);
  return v;
}
template <typename T>
inline T pl(const trelkext &e, size_t off) {
  T v;
  memcpy(&v, e.data_trelkext + off, sizeof v);
  return v;
}
inline const void *tkey(const jev_key *k) { return reinterpret_cast<const uint8_t *>(k) + JEV_KEY_HDRLEN; }
inline uint64_t addr(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// ------------------------------------------------------------------
// The two contexts
// ------------------------------------------------------------------

// What the target's read callback got: the message (header removed), the
// operation type and the descriptor's magic.
struct Got {
  std::string msg;
  uint32_t op;
};
inline std::vector<Got> &got() {
  static std::vector<Got> g;
  return g;
}
inline int rd_record(jev_aop *aop) {
  std::string m;
  for (uint32_t i = 0; i < aop->icnt_regcnt_jev_aop; i++)
    m.append(reinterpret_cast<const char *>(static_cast<uintptr_t>(aop->ivec_jev_aop[i].addr_jev_vec)),
             aop->ivec_jev_aop[i].len_jev_vec);
  got().push_back({m, aop->op_jev_aop});
  return 1;
}
inline int ncb_keep(jev_aop *) { return 1; }

// The instance fields of init extension jevextINSTINFO.
struct Inst {
  uint32_t grpid, grpser, rpid, rpser;
  uint16_t instid;
  uint32_t dim0, dim1;
};

struct Side {
  jevt::Client cl;
  jev_initargs a;
  trelkext inst;
  jev_ctx *ctx = nullptr;
  jev_rqs rs{9, 9};
  // imd: immediate-message buffers on the context's own port, whose
  // messages (the message parts of one-sided operations) go to rd_record.
  Side(uint32_t flags, const Inst *in, bool imd) {
    memset(&a, 0, sizeof a);
    a.version_jev_initargs = 1;
    a.trans_jev_initargs = 3;
    a.ccb_jev_initargs = &cl.ccb;
    a.flags_jev_initargs = jevinitFORCE | flags;
    if (imd) {
      a.maximdmno_jev_initargs = 4;
      a.imdcb_jev_initargs = rd_record;
    }
    if (in != nullptr) {
      jevt::make_ext(&inst, jevextINSTINFO);
      jevt::put<uint32_t>(&inst, 32, in->grpid);
      jevt::put<uint32_t>(&inst, 36, in->grpser);
      jevt::put<uint32_t>(&inst, 40, in->rpid);
      jevt::put<uint32_t>(&inst, 44, in->rpser);
      jevt::put<uint32_t>(&inst, 48, in->instid);
      jevt::put<uint32_t>(&inst, 52, in->dim0);
      jevt::put<uint32_t>(&inst, 56, in->dim1);
      a.ext_jev_initargs = &inst;
    }
    ctx = jev_init(&rs, &a);
  }
  ~Side() {
    if (ctx != nullptr) jevt::fini(ctx);
  }
  Side(const Side &) = delete;
  Side &operator=(const Side &) = delete;
  // One transport pass (at most tmo_ms of waiting when nothing is there).
  void pass(uint32_t tmo_ms = 0) {
    trelk_ctx *l = ctx->lctx_jev_ctx;
    lrqs r{};
    l->trelk_wait(ctx->lerr_jev_ctx, &r, l, tmo_ms, nullptr, nullptr, 0);
  }
  // The notifications of the send completion queue, after passes until n
  // are there (at most about 10 s).
  std::vector<trelk_notify> completions(size_t n) {
    std::vector<trelk_notify> out;
    auto poll = JEV_LSYM(ctx, JEV_LSYM_POLL_NCQ, trelk_poll_ncq_fn);
    for (int i = 0; i < 1000 && out.size() < n; i++) {
      trelk_notify buf[16];
      uint32_t k = poll(ctx->lctx_jev_ctx, ctx->scq_jev_ctx, buf, 16);
      out.insert(out.end(), buf, buf + k);
      if (out.size() < n) pass(10);
    }
    return out;
  }
  // Takes out what the send completion queue holds without a pass: the
  // transport queues completions as it posts the operations, and those of
  // the tests' own cookies name no operation of the library.
  void discard_completions() {
    auto poll = JEV_LSYM(ctx, JEV_LSYM_POLL_NCQ, trelk_poll_ncq_fn);
    trelk_notify buf[16];
    while (poll(ctx->lctx_jev_ctx, ctx->scq_jev_ctx, buf, 16) != 0) {
    }
  }
};

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(jevfacilRDMA | jevfacilATOMIC, nullptr, nullptr); }
  void TearDown() override {
    if (b_ != nullptr && q_ != nullptr) {
      jev_rqs rs{};
      jev_ctx_ops(b_->ctx)->delete_jev_ops(q_, &rs, 0, nullptr);
    }
    if (b_ != nullptr && key_ != nullptr) jev_unregister(b_->ctx, key_, 0, 0);
    if (a_ != nullptr && a_->ctx != nullptr) a_->discard_completions();
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
    q_ = nullptr;
    key_ = nullptr;
    rec().clear();
    got().clear();
    stub_instr_reset();
  }

  // The sender with the facilities given and the target with a local queue
  // and a registered buffer; instance information for either when given.
  void start(uint32_t facil, const Inst *ia, const Inst *ib) {
    stub_instr_reset();
    rec().clear();
    got().clear();
    a_ = new Side(facil, ia, false);
    b_ = new Side(jevfacilRDMA | jevfacilATOMIC, ib, true);
    ASSERT_NE(a_->ctx, nullptr) << a_->rs.ret_jev_rqs << ":" << a_->rs.err_jev_rqs;
    ASSERT_NE(b_->ctx, nullptr) << b_->rs.ret_jev_rqs << ":" << b_->rs.err_jev_rqs;
    trelk_ctx *l = a_->ctx->lctx_jev_ctx;
    // These tests dispatch with cookies of their own and read the sender's
    // send notifications themselves: its progress pass (the transport's
    // notification callback) must not take them.
    lrqs lr{};
    void *arg = a_->ctx;
    ASSERT_EQ(JEV_LSYM(a_->ctx, JEV_LSYM_SETOPT, trelk_setopt_fn)(l, &lr, TRELK_OPT_NFYCB_DEL, &arg, sizeof arg),
              TRELK_DONE);
    a_->ctx->flags_jev_ctx &= ~JEV_CTXF_NFY;
    rec().real_send = l->trelk_send;
    rec().real_rdma = l->trelk_rdma;
    rec().real_atomic = l->trelk_atomic;
    l->trelk_send = rec_send;
    l->trelk_rdma = rec_rdma;
    l->trelk_atomic = rec_atomic;
    name_.assign(jev_sz(b_->ctx, 0), 0);
    jev_rqs rs{9, 9};
    q_ = jev_ctx_ops(b_->ctx)->create_jev_ops(b_->ctx, &rs, name_.data(), "target", 1024, 8, rd_record, 0, 0, nullptr,
                                              0, nullptr);
    ASSERT_NE(q_, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
    peer_ = jev_que_lq(q_)->lpid_jev_lque;
    memset(mem_, 0, sizeof mem_);
    key_ = jev_register(b_->ctx, &rs, mem_, sizeof mem_, 0, nullptr);
    ASSERT_NE(key_, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
  }

  // A client-owned descriptor of the given type.
  static jev_aop aop(uint32_t op, jev_ncb_fn ncb = ncb_keep) {
    jev_aop d;
    memset(&d, 0, sizeof d);
    d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
    d.op_jev_aop = op;
    d.ncb_jev_aop = ncb;
    d.rqs_jev_aop = {77, 77};
    return d;
  }
  static jev_vec vec(const void *p, uint64_t len, jev_key *k = nullptr) { return {addr(p), len, k}; }

  // The sender's dispatch with its own send port.
  uint32_t dispatch(jev_aop *d, uint64_t cookie, uint64_t *bytes, void *hint = nullptr, uint32_t rpid = 0,
                    const void *peer = nullptr) {
    d->ctx_jev_aop = a_->ctx;
    return jev_dispatch_aop(a_->ctx, d, a_->ctx->lpt_jev_ctx, peer != nullptr ? peer : peer_, cookie, bytes, hint,
                            rpid);
  }
  // Passes of the target until n messages were read, by its queue or as
  // immediate messages (at most about 10 s).
  bool receive(size_t n) {
    for (int i = 0; i < 1000 && got().size() < n; i++) {
      b_->pass(10);
      uint8_t stop = 0;
      jev_process_rcq(b_->ctx, b_->ctx->rcq_jev_ctx, &stop);
      jev_process_rcq(b_->ctx, b_->ctx->imdcq_jev_ctx, &stop);
    }
    return got().size() >= n;
  }
  // Starts again with other contexts.
  void restart(uint32_t facil, const Inst *ia, const Inst *ib) {
    TearDown();
    start(facil, ia, ib);
  }
  uint64_t sent() const { return *a_->ctx->sentp_jev_ctx; }

  Side *a_ = nullptr;
  Side *b_ = nullptr;
  jev_que *q_ = nullptr;
  const void *peer_ = nullptr;
  std::vector<uint8_t> name_;
  jev_key *key_ = nullptr;
  alignas(64) uint8_t mem_[16384];
};

}  // namespace opst

#endif  // TESTS_JEV_OPS_FIXTURE_H
