// Fixture of the remote-queue tests: two contexts of this process on the
// transport stand-in. The target (b) has a local queue whose read callback
// keeps every message and a registered buffer for one-sided operations; the
// sender (a) opens remote queues to it. Each context's transport pass runs
// the context's progress pass through the notification callback, so every
// completion callback runs inside pass_a(). Completion callbacks are
// recorded in order (descriptor, status pair, ownership at the call).
#ifndef TESTS_JEV_RQ_FIXTURE_H
#define TESTS_JEV_RQ_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host_grpstate.h"
#include "jev_test_util.h"
#include "ops/jev_ops_int.h"
#include "platform/testing/stub_testing.h"
#include "queues/jev_queues_int.h"
#include "trelk_testing.h"

namespace rqt {

// ------------------------------------------------------------------
// Completions and messages
// ------------------------------------------------------------------

struct Seen {
  jev_aop *aop;
  jev_rqs rs;
  bool client_owned;  // the descriptor was the client's when its callback ran
  jev_que *q;
};
struct Record {
  std::vector<Seen> seen;
  int answer = 1;                     // what the callback answers
  std::function<void(jev_aop *)> in;  // runs inside every callback
  std::vector<std::string> msgs;      // the target's messages, without header
  void clear() { *this = Record(); }
  // How often d was completed.
  size_t count(const jev_aop *d) const {
    size_t n = 0;
    for (const Seen &s : seen) n += s.aop == d;
    return n;
  }
};
inline Record &rec() {
  static Record r;
  return r;
}

inline int ncb_record(jev_aop *aop) {
  const bool client = (aop->magic_jev_aop & JEV_AOP_OWNER_MASK) == JEV_AOP_CLIENT_MAGIC;
  rec().seen.push_back({aop, aop->rqs_jev_aop, client, aop->q_jev_aop});
  if (rec().in) rec().in(aop);
  return rec().answer;
}

inline int rd_keep(jev_aop *aop) {
  std::string m;
  for (uint32_t i = 0; i < aop->icnt_regcnt_jev_aop; i++)
    m.append(reinterpret_cast<const char *>(static_cast<uintptr_t>(aop->ivec_jev_aop[i].addr_jev_vec)),
             aop->ivec_jev_aop[i].len_jev_vec);
  rec().msgs.push_back(m);
  return 1;
}

// prefix followed by the number i (appended into a fresh string: g++ 12's
// -O3 warns wrongly about the concatenation operator).
inline std::string tagged(const char *prefix, uint64_t i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// ------------------------------------------------------------------
// Contexts
// ------------------------------------------------------------------

struct Inst {
  uint32_t grpid, grpser;
};

struct Opts {
  uint32_t flags = 0;
  const Inst *inst = nullptr;
  qev_grp_table *table = nullptr;
  wuq_grp_client *client = nullptr;
  jev_wscb_fn wscb = nullptr;
};

struct Ctx {
  jevt::Client cl;
  jev_initargs a;
  trelkext ext[2];
  jev_ctx *ctx = nullptr;
  jev_rqs rs{9, 9};
  explicit Ctx(const Opts &o) {
    memset(&a, 0, sizeof a);
    a.version_jev_initargs = 1;
    a.trans_jev_initargs = 3;
    a.ccb_jev_initargs = &cl.ccb;
    a.flags_jev_initargs = jevinitFORCE | jevfacilRDMA | jevfacilATOMIC | o.flags;
    a.wscb_jev_initargs = o.wscb;
    a.cookie_jev_initargs = 0xc0c0;
    trelkext *chain = nullptr;
    if (o.table != nullptr || o.client != nullptr) {
      host_grpstate_ext(&ext[0], o.table, o.client);
      chain = &ext[0];
    }
    if (o.inst != nullptr) {
      host_grpinst_ext(&ext[1], o.inst->grpid, o.inst->grpser, 1, 0, chain);
      chain = &ext[1];
    }
    a.ext_jev_initargs = chain;
    ctx = jev_init(&rs, &a);
  }
  ~Ctx() {
    if (ctx != nullptr) jevt::fini(ctx);
  }
  Ctx(const Ctx &) = delete;
  Ctx &operator=(const Ctx &) = delete;
  jev_ops *ops() const { return jev_ctx_ops(ctx); }
  // One transport pass (its notification callback runs the progress pass).
  void pass(uint32_t tmo_ms = 0) {
    trelk_ctx *l = ctx->lctx_jev_ctx;
    lrqs r{};
    l->trelk_wait(ctx->lerr_jev_ctx, &r, l, tmo_ms, nullptr, nullptr, 0);
  }
  // The transport's notification callback on or off: with it off a pass of
  // the transport only fills the notification queues.
  static uint32_t nfy_tramp(uint64_t v, void *arg) { return jev_ctx_nfy(v, static_cast<jev_ctx *>(arg)); }
  void nfy(bool on) {
    auto setopt = JEV_LSYM(ctx, JEV_LSYM_SETOPT, trelk_setopt_fn);
    lrqs r{};
    if (on) {
      struct {
        trelk_nfy_fn fn;
        void *arg;
      } v = {nfy_tramp, ctx};
      ASSERT_EQ(setopt(ctx->lctx_jev_ctx, &r, TRELK_OPT_NFYCB, &v, sizeof v), TRELK_DONE);
    } else {
      void *arg = ctx;
      ASSERT_EQ(setopt(ctx->lctx_jev_ctx, &r, TRELK_OPT_NFYCB_DEL, &arg, sizeof arg), TRELK_DONE);
    }
  }
  // The context's own progress pass, without the transport.
  uint32_t progress() {
    uint8_t stop = 0;
    return jev_process_cqs(ctx, &stop);
  }
};

// ------------------------------------------------------------------
// Descriptors
// ------------------------------------------------------------------

// A descriptor with the buffers it names.
struct Op {
  jev_aop d;
  std::string msg;  // the message with room for the header
  jev_vec iv;
  alignas(8) uint8_t local[64];
  jev_vec lv;
  uint64_t result = 0;
};

// A client-owned descriptor of the given type, with a status pair that no
// operation writes.
inline jev_aop blank_aop(uint32_t type, jev_ncb_fn ncb) {
  jev_aop d;
  memset(&d, 0, sizeof d);
  d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
  d.op_jev_aop = type;
  d.ncb_jev_aop = ncb;
  d.rqs_jev_aop = {77, 77};
  return d;
}
inline bool client_owned(const jev_aop *d) { return (d->magic_jev_aop & JEV_AOP_OWNER_MASK) == JEV_AOP_CLIENT_MAGIC; }
// The Op that holds descriptor d.
inline Op *op_of(jev_aop *d) { return reinterpret_cast<Op *>(d); }

class RqTest : public ::testing::Test {
 protected:
  void SetUp() override { start(Opts(), Opts()); }
  void TearDown() override { stop(); }

  // The sender a_ and the target b_ with its local queue of nmsgs slots and
  // its registered buffer.
  void start(const Opts &oa, const Opts &ob, uint64_t nmsgs = 8, uint64_t size = 1024) {
    stub_instr_reset();
    after_reset();
    rec().clear();
    a_ = new Ctx(oa);
    b_ = new Ctx(ob);
    ASSERT_NE(a_->ctx, nullptr) << a_->rs.ret_jev_rqs << ":" << a_->rs.err_jev_rqs;
    ASSERT_NE(b_->ctx, nullptr) << b_->rs.ret_jev_rqs << ":" << b_->rs.err_jev_rqs;
    name_.assign(jev_sz(b_->ctx, 0), 0);
    jev_rqs rs{9, 9};
    lq_ = b_->ops()->create_jev_ops(b_->ctx, &rs, name_.data(), "target", size, nmsgs, rd_keep, 0, 0, nullptr, 0,
                                    nullptr);
    ASSERT_NE(lq_, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
    memset(mem_, 0, sizeof mem_);
    key_ = b_->ops()->register_jev_ops(b_->ctx, &rs, mem_, sizeof mem_, 0, nullptr);
    ASSERT_NE(key_, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
  }
  // Both contexts with the sender reading the host's shared group table
  // (created here, destroyed by the caller) and the target its member 4
  // with serial 2, which the target's names and keys carry.
  qev_grp_table *start_member4(uint32_t sender_flags) {
    qev_grp_table *t = host_grptable_create(8);
    EXPECT_NE(t, nullptr);
    if (t == nullptr) return nullptr;
    host_grptable_set(t, 4, QEVGRPACTIVE, 2);
    const Inst target{4, 2};
    Opts oa, ob;
    oa.table = t;
    oa.flags = sender_flags;
    ob.inst = &target;
    start(oa, ob);
    EXPECT_TRUE(key_ != nullptr && (key_->flags_jev_key & jevkeyflgINST));
    return t;
  }
  // Runs after every reset of the instrumentation at the start (knobs the
  // contexts' creation reads).
  virtual void after_reset() {}
  void stop() {
    stub_instr_reset();
    delete a_;
    if (b_ != nullptr && key_ != nullptr) b_->ops()->unregister_jev_ops(b_->ctx, key_, 0, 0);
    delete b_;
    a_ = b_ = nullptr;
    lq_ = nullptr;
    key_ = nullptr;
    ops_.clear();
    rec().clear();
  }
  void restart(const Opts &oa, const Opts &ob, uint64_t nmsgs = 8, uint64_t size = 1024) {
    stop();
    start(oa, ob, nmsgs, size);
  }

  jev_que *open(uint32_t flags = 0, const void *name = nullptr) {
    jev_rqs rs{9, 9};
    jev_que *q =
        a_->ops()->open_jev_ops(a_->ctx, static_cast<const jev_name *>(name ? name : name_.data()), &rs, flags, 0);
    EXPECT_NE(q, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
    return q;
  }
  uint32_t close(jev_que *q, trelkext *ext = nullptr) {
    jev_rqs rs{77, 77};
    uint32_t r = a_->ops()->close_jev_ops(q, &rs, 0, ext);
    EXPECT_EQ(rs.ret_jev_rqs, 77u) << "close never writes its status pair";
    return r;
  }
  uint32_t op(jev_que *q, jev_aop *d) { return a_->ops()->op_jev_ops(q, d); }
  // Submits d while the transport answers its next send "retry".
  uint32_t op_busy(jev_que *q, jev_aop *d) {
    stub::Inject busy(TRELK_OP_SEND, 1, TRELK_RETRY, TRELK_EAGAIN);
    return op(q, d);
  }
  // Submits d to a transport that accepts its next send and never completes
  // it (a completion is otherwise queued as the send is posted).
  uint32_t op_stuck(jev_que *q, jev_aop *d) {
    stub::Inject held(TRELK_OP_SEND, 1, TRELK_INPROGRESS, 0);
    return op(q, d);
  }
  // Hands the one-sided d to the transport the way a direct operation is
  // kept: its internal operation without a queue, on the context's list.
  void direct_in_flight(jev_aop *d) {
    jev_iaop *iaop = jev_create_iaop(a_->ctx, nullptr, d);
    ASSERT_NE(iaop, nullptr);
    uint64_t bytes = 0;
    ASSERT_EQ(jev_op_int(a_->ctx, d, a_->ctx->lpt_jev_ctx, nullptr, iaop->cookie_jev_iaop, &bytes, nullptr, 0),
              JEV_DISP_INPROG);
    jev_list_insert_tail(&a_->ctx->iaop_jev_ctx, &iaop->link_jev_iaop);
    jev_aop_to_library(d, iaop);
    iaop->bytes_jev_iaop = bytes;
  }

  // A message send of payload (asynchronous with ncb).
  jev_aop *send_op(const std::string &payload, jev_ncb_fn ncb = ncb_record, uint32_t flags = 0) {
    Op &o = ops_.emplace_back();
    o.d = blank_aop(jevaopMsgSnd, ncb);
    o.msg.assign(JEV_HDR_SIZE, '\0');
    o.msg += payload;
    o.iv = {reinterpret_cast<uintptr_t>(o.msg.data()), o.msg.size(), nullptr};
    o.d.icnt_regcnt_jev_aop = 1;
    o.d.ivec_jev_aop = &o.iv;
    o.d.flags_jev_aop = flags;
    return &o.d;
  }
  // An RDMA write of bytes to offset off of the target's buffer (or a read
  // of len bytes into the descriptor's local buffer), with key k.
  jev_aop *rdma_op(uint32_t type, uint64_t off, const std::string &bytes, jev_key *k = nullptr, uint32_t flags = 0) {
    Op &o = ops_.emplace_back();
    o.d = blank_aop(type, ncb_record);
    memset(o.local, 0, sizeof o.local);
    memcpy(o.local, bytes.data(), bytes.size() < sizeof o.local ? bytes.size() : sizeof o.local);
    o.lv = {reinterpret_cast<uintptr_t>(o.local), bytes.size(), nullptr};
    o.d.lcnt_jev_aop = 1;
    o.d.lvec_jev_aop = &o.lv;
    o.d.rkey_jev_aop = k != nullptr ? k : key_;
    o.d.rva_jev_aop = reinterpret_cast<uintptr_t>(mem_) + off;
    o.d.flags_jev_aop = flags;
    return &o.d;
  }
  // A fetch-and-add of add on the word at offset off.
  jev_aop *fadd_op(uint64_t off, uint64_t add) {
    Op &o = ops_.emplace_back();
    o.d = blank_aop(jevaopAtomFadd, ncb_record);
    o.d.rkey_jev_aop = key_;
    o.d.rva_jev_aop = reinterpret_cast<uintptr_t>(mem_) + off;
    o.d.opnd1_jev_aop = add;
    o.d.arva_jev_aop = reinterpret_cast<uintptr_t>(&o.result);
    return &o.d;
  }

  // What a wait of the sender does: its progress pass, then a transport
  // pass (whose notification callback runs the progress pass again when
  // something arrived).
  void wait_a(uint32_t tmo_ms) {
    a_->progress();
    a_->pass(tmo_ms);
  }
  // Waits of the sender until n callbacks were recorded (generous bound).
  bool complete(size_t n) {
    for (int i = 0; i < 2000 && rec().seen.size() < n; i++) wait_a(5);
    return rec().seen.size() >= n;
  }
  // Passes of both until n callbacks were recorded and n messages read.
  bool both(size_t n) {
    for (int i = 0; i < 2000 && (rec().seen.size() < n || rec().msgs.size() < n); i++) {
      b_->pass(1);
      wait_a(1);
    }
    return rec().seen.size() >= n && rec().msgs.size() >= n;
  }
  // Passes of the target until n messages were read.
  bool receive(size_t n) {
    for (int i = 0; i < 2000 && rec().msgs.size() < n; i++) b_->pass(5);
    return rec().msgs.size() >= n;
  }

  // Trace lines of the contexts from here on ("<component>:<id>:<level>:<text>").
  static void capture_trace() {
    stub_horvu_trc_config(3, 0, 0);
    stub_horvu_trc_clear();
  }
  static size_t traced(const std::string &text) {
    size_t n = 0;
    for (const std::string &l : stub::trc_lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  static jev_rque *rq(jev_que *q) { return jev_que_rque(q); }
  int64_t pool_live() const { return stub_horvu_mpool_live(a_->ctx->iaoppool_jev_ctx); }
  uint64_t sent() const { return *a_->ctx->sentp_jev_ctx; }

  Ctx *a_ = nullptr;
  Ctx *b_ = nullptr;
  jev_que *lq_ = nullptr;
  std::vector<uint8_t> name_;
  jev_key *key_ = nullptr;
  std::deque<Op> ops_;
  alignas(64) uint8_t mem_[4096];
};

}  // namespace rqt

#endif  // TESTS_JEV_RQ_FIXTURE_H
