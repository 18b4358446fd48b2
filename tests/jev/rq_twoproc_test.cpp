// Two processes exchanging messages, RDMA and atomics through remote queues
// opened from each other's network names (the peer program ops_peer, whose
// own operations towards this process OpsTwoProc checks): this process's
// pings come back as pongs in order, its one-sided operations reach the peer's memory, the
// host's group table decides whether the peer is alive; and when the peer
// is killed with operations queued towards it, every operation is completed
// once with a clear status and nothing waits for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "rq_fixture.h"
#include "twoproc_fixture.h"

namespace {

using peerproc::hex_of;
using peerproc::unhex;
using rqt::ncb_record;
using rqt::rec;

constexpr uint32_t kPeerGroup = 2, kPeerSerial = 5;

// The peer's instance information on its command line.
std::string grp_arg() {
  std::string a = std::to_string(kPeerGroup);
  a += rqt::tagged(":", kPeerSerial);
  return a;
}

struct Side {
  qev_grp_table *table = host_grptable_create(8);
  rqt::Opts opts() const {
    rqt::Opts o;
    o.table = table;
    return o;
  }
  rqt::Ctx t{opts()};
  jev_que *lq = nullptr;
  std::vector<uint8_t> name;
  jev_key *key = nullptr;
  alignas(64) uint8_t mem[4096];
  std::deque<rqt::Op> ops;

  Side() {
    rec().clear();
    name.resize(jev_sz(t.ctx, 0));
    jev_rqs rs{9, 9};
    lq = t.ops()->create_jev_ops(t.ctx, &rs, name.data(), "twoproc", 256, 8, rqt::rd_keep, 0, 0, nullptr, 0, nullptr);
    memset(mem, 0, sizeof mem);
    strcpy(reinterpret_cast<char *>(mem) + 1024, "for the peer to read");
    uint64_t word = 42;
    memcpy(mem + 2048, &word, sizeof word);
    key = t.ops()->register_jev_ops(t.ctx, &rs, mem, sizeof mem, 0, nullptr);
    host_grptable_set(table, kPeerGroup, QEVGRPACTIVE, kPeerSerial);
  }
  ~Side() {
    if (lq != nullptr) t.ops()->delete_jev_ops(lq, nullptr, 0, nullptr);
    if (key != nullptr) t.ops()->unregister_jev_ops(t.ctx, key, 0, 0);
    jevt::fini(t.ctx);
    t.ctx = nullptr;
    host_grptable_destroy(table);
    rec().clear();
  }
  // What a wait does: the progress pass, then a transport pass.
  void wait() {
    t.progress();
    t.pass(5);
  }
  bool until(const std::function<bool()> &done) {
    for (int i = 0; i < 3000 && !done(); i++) wait();
    return done();
  }
  jev_aop *send(const std::string &payload, jev_ncb_fn ncb = ncb_record) {
    rqt::Op &o = ops.emplace_back();
    o.d = rqt::blank_aop(jevaopMsgSnd, ncb);
    o.msg.assign(JEV_HDR_SIZE, '\0');
    o.msg += payload;
    o.iv = {reinterpret_cast<uintptr_t>(o.msg.data()), o.msg.size(), nullptr};
    o.d.icnt_regcnt_jev_aop = 1;
    o.d.ivec_jev_aop = &o.iv;
    return &o.d;
  }
  jev_aop *one_sided(uint32_t type, jev_key *k, uint64_t rva, const std::string &bytes) {
    rqt::Op &o = ops.emplace_back();
    o.d = rqt::blank_aop(type, ncb_record);
    memcpy(o.local, bytes.data(), bytes.size());
    o.lv = {reinterpret_cast<uintptr_t>(o.local), bytes.size(), nullptr};
    o.d.lcnt_jev_aop = bytes.empty() ? 0 : 1;
    o.d.lvec_jev_aop = &o.lv;
    o.d.rkey_jev_aop = k;
    o.d.rva_jev_aop = rva;
    o.d.arva_jev_aop = reinterpret_cast<uintptr_t>(&o.result);
    return &o.d;
  }
};

struct Started {
  peerproc::Peer peer;
  std::vector<uint8_t> name, key;
  bool ok = false;
};

// Starts the peer towards s and reads its name and key.
void start_peer(Side &s, Started *p) {
  ASSERT_TRUE(p->peer.start("jev_ops_peer",
                            {hex_of(s.name.data(), s.name.size()), hex_of(s.key, jev_sz(s.t.ctx, 1)), grp_arg()}));
  p->name = unhex(p->peer.wait_prefix("name ").c_str());
  p->key = unhex(p->peer.wait_prefix("key ").c_str());
  // A version-2 name (the peer has instance information).
  ASSERT_EQ(p->name.size(), jev_name_maxsz(s.t.ctx->lpidsz_jev_ctx)) << p->peer.said;
  ASSERT_EQ(p->key.size(), jev_sz(s.t.ctx, 1)) << p->peer.said;
  // The peer's own operations towards this process.
  ASSERT_TRUE(s.until([] { return rec().msgs.size() >= 3; })) << p->peer.said;
  ASSERT_TRUE(p->peer.wait_for("done")) << p->peer.said;
  p->ok = true;
}

// This process and the peer, which has done its own operations; a remote
// queue to the peer's queue.
class RqTwoProc : public ::testing::Test {
 protected:
  void SetUp() override {
    start_peer(s, &p);
    ASSERT_TRUE(p.ok);
    rec().clear();
  }
  jev_que *open_peer(uint32_t flags) {
    jev_rqs rs{9, 9};
    jev_que *q = s.t.ops()->open_jev_ops(s.t.ctx, reinterpret_cast<const jev_name *>(p.name.data()), &rs, flags, 0);
    EXPECT_NE(q, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
    return q;
  }
  Side s;
  Started p;
};

TEST_F(RqTwoProc, MessagesAndOneSidedOperationsBothWays) {
  jev_ops *o = s.t.ops();
  jev_que *q = open_peer(0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(jev_que_rque(q)->grpid_jev_rque, kPeerGroup);
  EXPECT_EQ(jev_que_rque(q)->grpser_jev_rque, kPeerSerial);

  // Pings, answered in order.
  const int n = 5;
  for (int i = 0; i < n; i++) ASSERT_EQ(o->op_jev_ops(q, s.send(rqt::tagged("ping:", i))), JEV_INPROGRESS);
  ASSERT_TRUE(s.until([] { return rec().msgs.size() >= n; })) << p.peer.said;
  for (int i = 0; i < n; i++) EXPECT_EQ(rec().msgs[i], rqt::tagged("pong:", i));

  // One-sided operations on the peer's memory through its key.
  jev_key *pk = reinterpret_cast<jev_key *>(p.key.data());
  ASSERT_TRUE(pk->flags_jev_key & jevkeyflgINST);
  const uint64_t base = pk->addr_jev_key;
  jev_aop *rd = s.one_sided(jevaopRdmaRead, pk, base, std::string(11, '\0'));
  jev_aop *fadd = s.one_sided(jevaopAtomFadd, pk, base + 2048, "");
  fadd->opnd1_jev_aop = 3;
  ASSERT_EQ(o->op_jev_ops(q, rd), JEV_INPROGRESS);
  ASSERT_EQ(o->op_jev_ops(q, fadd), JEV_INPROGRESS);
  ASSERT_TRUE(s.until([] { return rec().seen.size() >= n + 2; }));
  for (auto &c : rec().seen) EXPECT_EQ(c.rs.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rqt::op_of(rd)->local), 11), "peer memory");
  EXPECT_EQ(rqt::op_of(fadd)->result, 7u);

  // The host says the peer restarted: nothing more goes to it.
  host_grptable_set(s.table, kPeerGroup, QEVGRPACTIVE, kPeerSerial + 1);
  jev_aop *late = s.send("late");
  EXPECT_EQ(o->op_jev_ops(q, late), JEV_FAIL);
  EXPECT_EQ(late->rqs_jev_aop.err_jev_rqs, JEV_ERR_GRPDOWN);
  EXPECT_EQ(o->close_jev_ops(q, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(p.peer.finish(), 0) << p.peer.said;
  EXPECT_EQ(stub_horvu_mpool_live(s.t.ctx->iaoppool_jev_ctx), 0);
}

TEST_F(RqTwoProc, APeerKilledMidOperationFailsOnlyTheOperationsTowardsIt) {
  jev_ops *o = s.t.ops();
  jev_que *q = open_peer(jevrqflgQUEUE);
  ASSERT_NE(q, nullptr);
  // A queue of this process's own, which must not be disturbed.
  jev_rqs rs{9, 9};
  jev_que *self = o->open_jev_ops(s.t.ctx, reinterpret_cast<const jev_name *>(s.name.data()), &rs, 0, 0);
  ASSERT_NE(self, nullptr);

  // The peer stops reading; large messages fill the connection until
  // further ones queue inside the library.
  ASSERT_TRUE(p.peer.tell("pause"));
  ASSERT_TRUE(p.peer.wait_for("paused")) << p.peer.said;
  std::vector<jev_aop *> towards;
  const std::string big(60000, 'b');
  for (int i = 0; i < 256 && jev_list_empty(&jev_que_rque(q)->piaop_jev_rque); i++) {
    towards.push_back(s.send(big));
    ASSERT_EQ(o->op_jev_ops(q, towards.back()), JEV_INPROGRESS);
  }
  ASSERT_FALSE(jev_list_empty(&jev_que_rque(q)->piaop_jev_rque)) << "the connection never filled";
  for (int i = 0; i < 3; i++) {
    towards.push_back(s.send("queued"));
    ASSERT_EQ(o->op_jev_ops(q, towards.back()), JEV_INPROGRESS);
  }

  kill(p.peer.pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(p.peer.pid, &st, 0), p.peer.pid);
  p.peer.pid = -1;

  // Every operation towards the peer completes once; the queued ones fail
  // with the peer's status.
  ASSERT_TRUE(s.until([&] { return rec().seen.size() >= towards.size(); })) << rec().seen.size();
  size_t failed = 0;
  for (jev_aop *d : towards) {
    EXPECT_EQ(rec().count(d), 1u);
    EXPECT_TRUE(rqt::client_owned(d));
    if (d->rqs_jev_aop.ret_jev_rqs != JEV_SUCC) {
      failed++;
      EXPECT_EQ(d->rqs_jev_aop.ret_jev_rqs, JEV_FAIL);
      EXPECT_EQ(d->rqs_jev_aop.err_jev_rqs, jev_lerr2merr(s.t.ctx, TRELK_EPEERDOWN));
    }
  }
  EXPECT_GE(failed, 3u);
  // New operations towards it fail at once, one-sided ones too; this
  // process's own queue works on.
  jev_aop *after = s.send("after");
  EXPECT_EQ(o->op_jev_ops(q, after), JEV_FAIL);
  jev_key *pk = reinterpret_cast<jev_key *>(p.key.data());
  jev_aop *wr = s.one_sided(jevaopRdmaWrite, pk, pk->addr_jev_key, "x");
  EXPECT_EQ(o->op_jev_ops(q, wr), JEV_FAIL);
  EXPECT_EQ(wr->rqs_jev_aop.err_jev_rqs, jev_lerr2merr(s.t.ctx, TRELK_EPEERDOWN));
  rec().msgs.clear();
  ASSERT_EQ(o->op_jev_ops(self, s.send("still here", nullptr)), JEV_SUCC);
  ASSERT_TRUE(s.until([] { return !rec().msgs.empty(); }));
  EXPECT_EQ(rec().msgs[0], "still here");
  // Nothing waits for ever: the close ends.
  EXPECT_EQ(o->close_jev_ops(q, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(o->close_jev_ops(self, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(stub_horvu_mpool_live(s.t.ctx->iaoppool_jev_ctx), 0);
  close(p.peer.in);
  close(p.peer.out);
}

}  // namespace
