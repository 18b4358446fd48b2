// The context's resources on the stand-in transport itself: the send
// port's extension chain and the immediate-buffer posts in the call log,
// and a second stage retried after a shortage injected into the transport
// at each of its steps, with every block given back at the end.
#include <gtest/gtest.h>

#include "res_fixture.h"

namespace {

class StandIn : public ::testing::Test {
 protected:
  // Injection rules and logs belong to the whole process, so they are cleared on both sides of
  // each test and cannot reach its neighbours.
  void SetUp() override { stub_instr_reset(); }
  void TearDown() override { stub_instr_reset(); }
};

// The init arguments point at the callbacks inside cl, so an object must stay where it was built.
// cl is also still alive when the destructor body tears the context down.
struct Real {
  jevt::Client cl;
  jev_initargs a;
  jev_rqs rs{9, 9};
  jev_ctx *ctx = nullptr;
  explicit Real(uint32_t flags, uint32_t imd = 4) {
    memset(&a, 0, sizeof(a));
    a.version_jev_initargs = 1;
    a.trans_jev_initargs = 3;
    a.ccb_jev_initargs = &cl.ccb;
    a.flags_jev_initargs = flags;
    a.maximdmno_jev_initargs = imd;
    if (imd) a.imdcb_jev_initargs = [](jev_aop *) { return 1; };
  }
  jev_ctx *init() { return ctx = jev_init(&rs, &a); }
  // A test that calls fini itself has to set ctx to null afterwards, or the context would be torn
  // down twice.
  ~Real() {
    if (ctx != nullptr) jevt::fini(ctx);
  }
};

// Keeps the order of the log, on which the checks by position rely.
std::vector<std::string> args_of(const char *op) {
  std::vector<std::string> v;
  for (auto &e : stub::log_entries())
    if (e.first == op) v.push_back(e.second);
  return v;
}

TEST_F(StandIn, SendPortChainAndImmediatePostsInTheCallLog) {
  // jevinitFORCE runs the second stage inside init, so all the calls of interest fall into the
  // short logging scope below.
  Real r(jevfacilRDMA | jevinitFORCE);
  std::vector<std::string> pc, posts, ncqs;
  {
    stub::ScopedLog log;
    ASSERT_NE(r.init(), nullptr) << r.rs.ret_jev_rqs << "/" << r.rs.err_jev_rqs;
    pc = args_of("trelk.pcreate");
    posts = args_of("trelk.post_recv");
    ncqs = args_of("trelk.alloc_ncq");
  }
  ASSERT_EQ(pc.size(), 1u);
  // ncq, subtype 1, pini (mode 1: immediate buffers), registration-context record
  EXPECT_NE(pc[0].find("ext=[1/20/1,1/1/2,1/8/3,1/18/1]"), std::string::npos) << pc[0];
  EXPECT_NE(pc[0].find("maximdmno=4"), std::string::npos) << pc[0];
  ASSERT_EQ(ncqs.size(), 3u);
  EXPECT_NE(ncqs[0].find("name=JEV SCQ"), std::string::npos);
  EXPECT_NE(ncqs[1].find("name=JEV IMDCQ"), std::string::npos);
  EXPECT_NE(ncqs[2].find("name=JEV RCQ"), std::string::npos);
  // One post for each of the four immediate buffers that the constructor asks for by default.
  ASSERT_EQ(posts.size(), 4u);
  for (const std::string &p : posts) {
    EXPECT_NE(p.find("cnt=1 len0=1072 flags=0x0 one=1"), std::string::npos) << p;
  }
  EXPECT_EQ(r.ctx->state_jev_ctx, uint32_t(FINITjevstate));

  // A registration and its release through the transport.
  static char buf[128];
  jev_rqs rs{0, 0};
  jev_key *k = jev_register(r.ctx, &rs, buf, sizeof(buf), 0, nullptr);
  ASSERT_NE(k, nullptr) << rs.ret_jev_rqs << "/" << rs.err_jev_rqs;
  EXPECT_EQ(jev_unregister(r.ctx, k, 0, 0), 0u);
  EXPECT_EQ(jevt::fini(r.ctx), 0u);
  r.ctx = nullptr;
  EXPECT_EQ(r.cl.live_blocks(), 0u);
  EXPECT_EQ(r.cl.bad_frees, 0u);
}

TEST_F(StandIn, SecondStageRetriedAfterInjectedShortage) {
  struct Case {
    const char *name;
    const char *pattern;
    // Which matching call fails. With 3 for the posts, two buffers are already with the transport
    // when the shortage comes, so the undo has real work.
    uint64_t nth;
  } const cases[] = {
      {"send queue", "trelk.alloc_ncq|name=JEV SCQ", 1},
      {"immediate queue", "trelk.alloc_ncq|name=JEV IMDCQ", 1},
      {"receive queue", "trelk.alloc_ncq|name=JEV RCQ", 1},
      {"send port", "trelk.pcreate", 1},
      {"third immediate post", "trelk.post_recv", 3},
      {"iaop pool", "horvu.ctx.new_mpool|name=JEV IAOP POOL", 1},
      {"immediate buffer pool", "horvu.ctx.new_mpool|name=JEV IMD BUFPOOL", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    stub_instr_reset();
    // Without jevinitFORCE the second stage waits for the first registration, which leaves time to
    // set the baselines and the rule.
    Real r(jevfacilRDMA);
    ASSERT_NE(r.init(), nullptr);
    ASSERT_EQ(r.ctx->state_jev_ctx, uint32_t(PINITjevstate));
    size_t blocks = r.cl.live_blocks();
    stub::HorvuBalance bal;
    int rule = stub_instr_inject(c.pattern, c.nth, TRELK_RETRY, TRELK_EAGAIN, STUB_INSTR_ONCE);
    ASSERT_GT(rule, 0);
    static char buf[64];
    jev_rqs rs{0, 0};
    // The registration starts the second stage, meets the shortage and hands it on as a retry.
    EXPECT_EQ(jev_register(r.ctx, &rs, buf, sizeof(buf), 0, nullptr), nullptr);
    // Shows that the pattern matched a call; otherwise the failure could have another cause.
    EXPECT_EQ(stub_instr_inject_fired(rule), 1u);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
    // The context is back at the state before the attempt, with no port, queue or buffer left
    // over; this is what allows the stage to be run again.
    EXPECT_EQ(r.ctx->state_jev_ctx, uint32_t(PINITjevstate));
    EXPECT_EQ(r.cl.live_blocks(), blocks);
    EXPECT_EQ(bal.diff(), "");
    EXPECT_EQ(r.ctx->lpt_jev_ctx, nullptr);
    EXPECT_EQ(r.ctx->scq_jev_ctx, nullptr);
    EXPECT_TRUE(jev_list_empty(&r.ctx->imdq_jev_ctx));
    EXPECT_TRUE(jev_list_empty(&r.ctx->rbuf_jev_ctx));

    stub_instr_inject_clear();
    // The same call now runs the second stage from its beginning and completes it.
    jev_key *k = jev_register(r.ctx, &rs, buf, sizeof(buf), 0, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(r.ctx->state_jev_ctx, uint32_t(FINITjevstate));
    EXPECT_EQ(jev_unregister(r.ctx, k, 0, 0), 0u);
    EXPECT_EQ(jevt::fini(r.ctx), 0u);
    r.ctx = nullptr;
    // Counts the whole life of the context, including what the failed attempt had allocated.
    EXPECT_EQ(r.cl.live_blocks(), 0u);
    EXPECT_EQ(r.cl.bad_frees, 0u);
  }
}

}  // namespace
