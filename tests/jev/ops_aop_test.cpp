// Operation descriptors (version, ownership magics), internal operations
// and their cookies, the message header (written and checked, crosstalk),
// the byte counters, and the refusals and broken interfaces of the
// dispatch.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "ops_fixture.h"
#include "res_fixture.h"

namespace {

using opst::addr;
using opst::rec;

// ------------------------------------------------------------------
// A bare context: enough for the checks that need no transport
// ------------------------------------------------------------------

int to_stderr(void *, const char *fmt, ...) {
  // The arguments go through a va_list, since a variadic function can't hand its own "..." on to
  // fprintf; that is what vfprintf is for. Writing to stderr matters to the death tests:
  // EXPECT_DEATH matches its pattern against what the dying child wrote there.
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stderr, fmt, ap);
  va_end(ap);
  return n;
}

// A zeroed context with just the trace callback, the facilities and the two counter pointers set.
// The counters are members of this object and the context points at them, so a copy would free the
// same context twice and leave its pointers on the first object's counters; hence the deleted copy
// operations.
struct Bare {
  jev_ctx *ctx;
  uint64_t sent = 0, rcvd = 0;
  Bare() {
    ctx = static_cast<jev_ctx *>(calloc(1, sizeof(jev_ctx)));
    ctx->cb_jev_ctx.trace_jev_ccb = to_stderr;
    // Both facilities are on by default so that a check doesn't stop at a missing one; the cases
    // about missing facilities overwrite this word.
    ctx->facil_jev_ctx = jevfacilRDMA | jevfacilATOMIC;
    ctx->sentp_jev_ctx = &sent;
    ctx->rcvdp_jev_ctx = &rcvd;
  }
  ~Bare() { free(ctx); }
  Bare(const Bare &) = delete;
  Bare &operator=(const Bare &) = delete;
};

// Builds a descriptor the client owns. The version is ORed into the magic's low byte, which is
// zero in the magic itself: version 2 gives 0xccddaabbaaddcc02. The rest is zeroed, so vectors,
// keys and counts are absent until a test fills them in.
jev_aop client_aop(uint32_t op, uint64_t version = JEV_AOP_VERSION1) {
  jev_aop d;
  memset(&d, 0, sizeof d);
  d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | version;
  d.op_jev_aop = op;
  d.ncb_jev_aop = opst::ncb_keep;
  return d;
}

// ------------------------------------------------------------------
// Descriptors
// ------------------------------------------------------------------

TEST(OpsAop, VersionAndOwnership) {
  Bare b;
  jev_aop d = client_aop(jevaopMsgSnd);
  EXPECT_EQ(jev_validate_client_aop(b.ctx, &d), 1);
  d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION2;  // accepted alike
  EXPECT_EQ(jev_validate_client_aop(b.ctx, &d), 1);
  // The library takes it and gives it back; the version byte stays.
  jev_iaop op{};
  // Handing over swaps the client magic for the library's and stores the internal operation in
  // ext. The server check needs both: the library magic and an ext equal to the operation it is
  // given. Giving back swaps the magic again.
  jev_aop_to_library(&d, &op);
  EXPECT_EQ(d.magic_jev_aop, 0xaabbccddccbbaa02ull);
  EXPECT_EQ(d.ext_jev_aop, &op);
  EXPECT_EQ(jev_validate_server_aop(b.ctx, &d, &op), 1);
  jev_aop_to_client(&d);
  EXPECT_EQ(d.magic_jev_aop, 0xccddaabbaaddcc02ull);
  // Since ext still points at the old operation here and the client check below passes, ownership
  // rests on the magic alone. A stale ext must not be read as a sign that the library still holds
  // the descriptor.
  EXPECT_EQ(d.ext_jev_aop, &op) << "not cleared afterwards";
  EXPECT_EQ(jev_validate_client_aop(b.ctx, &d), 1);
}

TEST(OpsAop, TypeNames) {
  const char *want[] = {"RdmaRead", "RdmaReadMsg", "RdmaWrite", "RdmaWriteMsg",  "AtomCas",
                        "AtomFadd", "MsgSnd",      "MsgRcv",    "RdmaReadGather"};
  // An ASSERT, because the loop below indexes want by JEV_AOP_NTYPES: a larger count would read
  // past its nine entries.
  ASSERT_EQ(JEV_AOP_NTYPES, 9u);
  for (uint32_t i = 0; i < JEV_AOP_NTYPES; i++) EXPECT_STREQ(jev_aop_type_str[i], want[i]);
  // Ties the enum to the table: the type's value is its index, so inserting a type in the middle
  // would shift the names of those behind it.
  EXPECT_STREQ(jev_aop_type_str[jevaopRdmaReadGather], "RdmaReadGather");
}

class OpsAopDeath : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary anew for each death statement and runs it up to
  // that statement, instead of going on in a plain fork. Code ahead of an EXPECT_DEATH therefore
  // runs in the child too. Descriptor addresses in the messages are matched by pattern, not by
  // value.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OpsAopDeath, BrokenDescriptorsEndTheProcess) {
  Bare b;
  jev_aop v3 = client_aop(jevaopMsgSnd, 3);
  EXPECT_DEATH(jev_validate_client_aop(b.ctx, &v3),
               "JEV:JEV ASSERT:AOP:0x[0-9a-f]+ given version: 3, expected version: 1 or 2\n:");
  // The version is checked first: also with the right magic.
  jev_aop v0 = client_aop(jevaopMsgSnd, 0);
  EXPECT_DEATH(jev_validate_client_aop(b.ctx, &v0), "given version: 0, expected version: 1 or 2");
  // Submitted while the library still owns it.
  jev_aop busy = client_aop(jevaopMsgSnd);
  jev_iaop op{};
  // From here on busy carries the library magic and points at op. The client check below has to
  // fail on the magic, since the version byte is still a valid one. The message shows both magics
  // with that byte masked to 00.
  jev_aop_to_library(&busy, &op);
  EXPECT_DEATH(jev_validate_client_aop(b.ctx, &busy),
               "JEV:JEV ASSERT:AOP:0x[0-9a-f]+ given magic: aabbccddccbbaa00, expected magic ccddaabbaaddcc00\n:");
  // Completed through another internal operation.
  jev_iaop other{};
  // The magic is right this time, as the library does own busy; what fails is ext, which holds &op
  // and not &other. This is how a descriptor submitted again before its completion is noticed.
  EXPECT_DEATH(jev_validate_server_aop(b.ctx, &busy, &other),
               "JEV:JEV ASSERT:AOP 0x[0-9a-f]+ Reused while still dispatched\n:");
  jev_aop mine = client_aop(jevaopMsgSnd);
  // A descriptor that was never handed over has the client magic and a null ext, so both server
  // checks would fail. The expected text is the one about the magic, which fixes the order: magic
  // first, then ext.
  EXPECT_DEATH(jev_validate_server_aop(b.ctx, &mine, &op),
               "given magic: ccddaabbaaddcc00, expected magic aabbccddccbbaa00");
  EXPECT_DEATH(jev_add_stat(b.ctx, 5, 1), "jev_add_stat: invalid selector 5");
}

// What the dispatch takes for a broken interface: a trace line where there
// is one, then the assertion.
TEST_F(OpsAopDeath, BrokenOperationsEndTheProcess) {
  // These are static because the edit functions are plain function pointers: a lambda that
  // converts to one can't capture, but it may name static variables, as the short message cases do
  // with shortv.
  static uint8_t buf[64];
  static jev_vec v{addr(buf), sizeof buf, nullptr};
  // One byte less than the 48-byte message header, the largest length that must still be refused;
  // a vector of exactly 48 is accepted in the header test below.
  static jev_vec shortv{addr(buf), 47, nullptr};
  static jev_key key{};
  // One row is one broken descriptor. The loop first builds a descriptor that is complete for its
  // type, then edit spoils one thing, so the assertion line can be put down to that. The facility
  // word and the callback are set from their own columns, as no edit function sees the context.
  struct Case {
    const char *what;
    uint32_t op;
    uint32_t facil;
    bool ncb;
    void (*edit)(jev_aop *);
    const char *line;
  } const cases[] = {
      {"RDMA without the facility", jevaopRdmaRead, jevfacilATOMIC, true, [](jev_aop *) {},
       "JEV:JEV ASSERT:INVALID OP:"},
      {"RDMA without callback", jevaopRdmaWrite, jevfacilRDMA, false, [](jev_aop *) {}, "JEV:JEV ASSERT:INVALID OP:"},
      {"atomic without the facility", jevaopAtomCas, jevfacilRDMA, true, [](jev_aop *) {},
       "JEV:JEV ASSERT:INVALID OP:"},
      {"atomic without callback", jevaopAtomFadd, jevfacilATOMIC, false, [](jev_aop *) {},
       "JEV:JEV ASSERT:INVALID OP:"},
      {"gather of no region", jevaopRdmaReadGather, jevfacilRDMA, true, [](jev_aop *) {},
       "JEV:JEV ASSERT:JEV_DISPATCH_AOP: 0/invalid rem reg count\n:"},
      {"RDMA without remote key", jevaopRdmaReadMsg, jevfacilRDMA, true, [](jev_aop *d) { d->rkey_jev_aop = nullptr; },
       "JEV:JEV ASSERT:JEV_DISPATCH_AOP: NULL rkey for RDMA op\n:"},
      {"gather without region 0's key", jevaopRdmaReadGather, jevfacilRDMA, true,
       [](jev_aop *d) { d->icnt_regcnt_jev_aop = 1; }, "JEV:JEV ASSERT:JEV_DISPATCH_AOP: NULL rkey for RDMA op\n:"},
      {"RDMA without local vector", jevaopRdmaRead, jevfacilRDMA, true, [](jev_aop *d) { d->lcnt_jev_aop = 0; },
       "JEV:JEV ASSERT:JEV_RDMA:NO LCNT\\? MUST SPECIFY LOCAL ADDR aop 0x[0-9a-f]+\n:"},
      {"type 7", jevaopMsgRcv, jevfacilRDMA, true, [](jev_aop *) {}, "JEV:JEV ASSERT:jev_op: Invalid op type :"},
      {"type 9", 9, jevfacilRDMA, true, [](jev_aop *) {}, "JEV:JEV ASSERT:jev_op: Invalid op type :"},
      {"send without message", jevaopMsgSnd, 0, false, [](jev_aop *d) { d->icnt_regcnt_jev_aop = 0; },
       "JEV:JEV ASSERT:send - and no msg:"},
      {"message shorter than its header", jevaopMsgSnd, 0, false, [](jev_aop *d) { d->ivec_jev_aop = &shortv; },
       "JEV:JEV ASSERT:jev_op: invalid jev hdr:"},
      {"RDMA message shorter than its header", jevaopRdmaWriteMsg, jevfacilRDMA, true,
       [](jev_aop *d) {
         // The count has to be set along with the vector: the loop gives one message vector to
         // sends alone, and with a count of 0 the short vector would not be looked at as a
         // message.
         d->ivec_jev_aop = &shortv;
         d->icnt_regcnt_jev_aop = 1;
       },
       "JEV:JEV ASSERT:jev_op: invalid jev hdr:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The statement runs in the child process, so the filled-in key, the context and the
    // descriptor exist there and the parent's static key stays zeroed. Each case thus starts from
    // the same state. The order inside matters: defaults first, then edit, then the dispatch, or
    // the defaults would cover up the defect.
    EXPECT_DEATH(
        {
          Bare b;
          b.ctx->facil_jev_ctx = c.facil;
          key.estr_jev_key = JEV_BYTE_ORDER_WORD;
          key.magic_jev_key = JEV_KEY_MAGIC;
          key.version_jev_key = JEV_KEY_VERSION;
          key.hdrlen_jev_key = JEV_KEY_HDRLEN;
          key.len_jev_key = JEV_KEY_HDRLEN;
          jev_aop d = client_aop(c.op);
          d.ncb_jev_aop = c.ncb ? opst::ncb_keep : nullptr;
          d.rkey_jev_aop = &key;
          d.lcnt_jev_aop = 1;
          d.lvec_jev_aop = &v;
          d.icnt_regcnt_jev_aop = c.op == jevaopMsgSnd ? 1 : 0;
          d.ivec_jev_aop = &v;
          c.edit(&d);
          uint64_t bytes = 0;
          jev_dispatch_aop(b.ctx, &d, nullptr, nullptr, 0, &bytes, nullptr, 0);
        },
        c.line);
  }
}

// ------------------------------------------------------------------
// The message header
// ------------------------------------------------------------------

TEST(OpsHdr, WrittenIntoVectorZero) {
  Bare b;
  struct Case {
    // The type is wider than its place in the header. It is stored in the single byte 8, so 0x1ff
    // ends up as 0xff and must not spill into byte 9.
    uint32_t op;
    uint64_t len;
    uint32_t icnt;
    bool written;
  } const cases[] = {
      {jevaopMsgSnd, 48, 1, true},  // exactly the header: a message without payload
      {jevaopRdmaWriteMsg, 200, 2, true},
      {jevaopMsgSnd, 200, 0, false},  // no message vectors: nothing written
      {0x1ff, 64, 1, true},           // the low byte of the type
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    // The 0xee fill makes each written byte visible. With a length of 48 the buffer ends exactly
    // where the header does, and the loop over bytes 9 and up then covers the 39 header bytes the
    // library leaves to the client.
    std::vector<uint8_t> buf(c.len, 0xee);
    // The second vector has address 0 and length 0. Writing the header by way of anything but
    // vector 0 would show up as a crash or as an unwritten first buffer.
    jev_vec v[2] = {{addr(buf.data()), c.len, nullptr}, {0, 0, nullptr}};
    jev_aop d = client_aop(c.op);
    d.icnt_regcnt_jev_aop = c.icnt;
    d.ivec_jev_aop = v;
    jev_init_aop_hdr(b.ctx, &d);
    if (c.written) {
      EXPECT_EQ(opst::at<uint32_t>(buf, 0), JEV_BYTE_ORDER_WORD);
      EXPECT_EQ(opst::at<uint32_t>(buf, 4), JEV_HDR_MAGIC);
      EXPECT_EQ(buf[8], static_cast<uint8_t>(c.op & 0xff));
      // Bytes 0 to 3 hold the byte order word, 4 to 7 the magic and 8 the type. All that follows
      // belongs to the client, reserved header bytes as well as payload, and must survive.
      for (size_t i = 9; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xee) << i;
    } else {
      for (size_t i = 0; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xee) << i;
    }
  }
}

// The receive path's check: byte order and magic, the other library's
// magic only with crosstalk; every refusal a trace line, bytes 9 to 47
// never looked at.
TEST(OpsHdr, CheckedOnReceiveWithCrosstalk) {
  rest::Lazy z;
  ASSERT_NE(z.ctx, nullptr);
  // The crosstalk rows show that the first character decides: "1abc" is accepted as "1" is, while
  // "21" is refused although it contains a 1. The trace prints that character's code, so "0"
  // appears as 48 and "21" as 50, and an unset variable as 0. The magics are printed in decimal:
  // 305419896 is 0x12345678.
  struct Case {
    const char *what;
    uint32_t estr, magic;
    const char *crosstalk;  // nullptr: unset
    int valid;
    std::vector<std::string> lines;
  } const cases[] = {
      {"this library", JEV_BYTE_ORDER_WORD, JEV_HDR_MAGIC, nullptr, 1, {}},
      {"this library, crosstalk on", JEV_BYTE_ORDER_WORD, JEV_HDR_MAGIC, "1", 1, {}},
      {"other library, crosstalk 1", JEV_BYTE_ORDER_WORD, JEV_HDR_XMAGIC, "1", 1, {}},
      {"other library, crosstalk 1abc", JEV_BYTE_ORDER_WORD, JEV_HDR_XMAGIC, "1abc", 1, {}},
      {"other library, crosstalk 0",
       JEV_BYTE_ORDER_WORD,
       JEV_HDR_XMAGIC,
       "0",
       0,
       {"JEV_LIB_CROSSTALK: 48\n", "JEV_VALIDATE_HDR: LIBRARY CROSSTALK DISABLED, 2898123722\n"}},
      {"other library, crosstalk empty",
       JEV_BYTE_ORDER_WORD,
       JEV_HDR_XMAGIC,
       "",
       0,
       {"JEV_LIB_CROSSTALK: 0\n", "JEV_VALIDATE_HDR: LIBRARY CROSSTALK DISABLED, 2898123722\n"}},
      {"other library, crosstalk unset",
       JEV_BYTE_ORDER_WORD,
       JEV_HDR_XMAGIC,
       nullptr,
       0,
       {"JEV_LIB_CROSSTALK: 0\n", "JEV_VALIDATE_HDR: LIBRARY CROSSTALK DISABLED, 2898123722\n"}},
      {"other library, crosstalk 21",
       JEV_BYTE_ORDER_WORD,
       JEV_HDR_XMAGIC,
       "21",
       0,
       {"JEV_LIB_CROSSTALK: 50\n", "LIBRARY CROSSTALK DISABLED"}},
      {"another magic", JEV_BYTE_ORDER_WORD, 0x12345678, "1", 0, {"JEV_VALIDATE_HDR: INVALID MAGIC, 305419896\n"}},
      {"the name magic",
       JEV_BYTE_ORDER_WORD,
       0xccaddacc,
       nullptr,
       0,
       {"JEV_VALIDATE_HDR: INVALID MAGIC, 3433945804\n"}},
      {"other byte order",
       0x04030201,
       0xccdbbdcc,
       "1",
       0,
       {"jev_receive: header of the other byte order (0x4030201), dropped\n"}},
      {"other byte order, right magic", 0x04030201, JEV_HDR_MAGIC, nullptr, 0, {"header of the other byte order"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // One context serves all the cases while the variable changes between them, and the expected
    // answers follow the variable. The check therefore has to read the environment at each call; a
    // value cached when the context was made would break the later rows.
    if (c.crosstalk != nullptr)
      setenv("JEV_LIB_CROSSTALK", c.crosstalk, 1);
    else
      unsetenv("JEV_LIB_CROSSTALK");
    jev_hdr h;
    // Everything but the three fields set below is filled with 0xa5, so a check that also demanded
    // zeroes in the reserved bytes would turn down the valid headers here.
    memset(&h, 0xa5, sizeof h);
    h.estr_jev_hdr = c.estr;
    h.magic_jev_hdr = c.magic;
    h.op_jev_hdr = jevaopMsgSnd;
    // Emptied for each case, as the search for an assertion line at the end of the loop must not
    // find text from an earlier one.
    z.cl.trace.clear();
    {
      rest::RecordingSink sink(z.ctx);
      EXPECT_EQ(jev_check_rcvd_hdr(z.ctx, &h), c.valid);
      // The exact number of lines counts, not just their content: an accepted header must leave
      // none, and a disabled crosstalk leaves two. It is an ASSERT because the loop below indexes
      // the recorded lines.
      ASSERT_EQ(rest::seen().size(), c.lines.size());
      for (size_t i = 0; i < c.lines.size(); i++) {
        EXPECT_NE(rest::seen()[i].text.find(c.lines[i]), std::string::npos) << rest::seen()[i].text;
        EXPECT_EQ(rest::seen()[i].level, 255u);
        EXPECT_EQ(rest::seen()[i].a1, uint64_t{9} << 48);
      }
    }
    // A peer's header is no broken interface: no assertion line.
    EXPECT_EQ(z.cl.trace.find("JEV ASSERT"), std::string::npos) << z.cl.trace;
  }
  // The environment belongs to the whole process, so a value left behind would reach the tests
  // that run after this one.
  unsetenv("JEV_LIB_CROSSTALK");
}

// ------------------------------------------------------------------
// Counters
// ------------------------------------------------------------------

TEST(OpsStat, CountersOfContextAndQueues) {
  Bare b;
  jev_lque lq{};
  jev_rque rq{};
  // The context counts through its pointers, so the sum lands in b.sent, while the queues hold
  // their counters as members. The first argument's type chooses between them. Selectors are not
  // interchangeable: each object is used here with its own.
  jev_add_stat(b.ctx, SENTjevstat, 148);
  jev_add_stat(b.ctx, RCVDjevstat, 7);
  jev_add_stat(&lq, TOTRCVDjevstat, 100);
  jev_add_stat(&rq, TOTSNDjevstat, 8192);
  EXPECT_EQ(b.sent, 148u);
  EXPECT_EQ(jev_get_stat(b.ctx, RCVDjevstat), 7u);
  EXPECT_EQ(lq.totrcvd_jev_lque, 100u);
  EXPECT_EQ(rq.totsnd_jev_rque, 8192u);
  // Taking back more than was counted wraps.
  jev_add_stat(&rq, TOTSNDjevstat, -8292);
  // The counters are unsigned 64-bit words: 8192 - 8292 gives 2^64 - 100. Adding 100 brings it
  // back to exactly 0, so a passing underflow does no lasting harm as long as the additions and
  // subtractions balance in the end.
  EXPECT_EQ(rq.totsnd_jev_rque, static_cast<uint64_t>(-100));
  jev_add_stat(&rq, TOTSNDjevstat, 100);
  EXPECT_EQ(rq.totsnd_jev_rque, 0u);
  jev_add_stat(b.ctx, SENTjevstat, -148);
  EXPECT_EQ(b.sent, 0u);
}

// ------------------------------------------------------------------
// Internal operations
// ------------------------------------------------------------------

class OpsIaop : public rest::ResTest {};

TEST_F(OpsIaop, CookieOfIndexAndIncarnation) {
  rest::Lazy z;
  jev_rqs rs{};
  ASSERT_EQ(z.stage(&rs), 0u);
  jev_aop d = client_aop(jevaopMsgSnd);
  // A made-up address. It is stored and compared but must not be followed, so creating an
  // operation may not touch the queue it is given.
  jev_que *q = reinterpret_cast<jev_que *>(0x1000);
  // Element 0 handed out again and again: incarnation 1, 2, (3 skipped), 4 ...
  std::vector<uint32_t> incs;
  for (int i = 0; i < 5; i++) {
    // Each round destroys its operation before the next create, which is why the pool hands out
    // element 0 again; the incarnation is then all that tells one use from the next.
    jev_iaop *op = jev_create_iaop(z.ctx, q, &d);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->idx_jev_iaop, 0u);
    EXPECT_TRUE(jev_list_unlinked(&op->link_jev_iaop));
    EXPECT_EQ(op->stat_jev_iaop, INPROGjeviaopstate);
    EXPECT_EQ(op->q_jev_iaop, q);
    EXPECT_EQ(op->aop_jev_iaop, &d);
    EXPECT_EQ(op->bytes_jev_iaop, 0u);
    uint32_t pinc = 0;
    EXPECT_EQ(z.ctx->iaoppool_jev_ctx->ops->get_by_index(z.ctx->iaoppool_jev_ctx, 0, &pinc), op);
    // The operation's incarnation is the pool's minus 3 in u32: pool incarnation 1 gives
    // 0xfffffffe. For element 0, incarnation 3 would give 0 and with index 0 a cookie of 0, which
    // stands for a synchronous operation. That is why create passes over it.
    EXPECT_EQ(op->inc_jev_iaop, pinc - 3u);
    EXPECT_EQ(op->cookie_jev_iaop, jev_op_cookie(op->idx_jev_iaop, op->inc_jev_iaop));
    EXPECT_NE(op->cookie_jev_iaop, 0u) << "0 is the cookie of a synchronous operation";
    incs.push_back(pinc);
    // Destroy isn't expected to clear this. The check for 0 bytes in the next round shows that
    // create does, so a reused element doesn't report its predecessor's count.
    op->bytes_jev_iaop = 99;  // left behind for the next user
    jev_destroy_iaop(z.ctx, op);
    EXPECT_EQ(op->stat_jev_iaop, FREEjeviaopstate);
    EXPECT_EQ(op->inc_jev_iaop, 0u);
  }
  EXPECT_EQ(incs, (std::vector<uint32_t>{1, 2, 4, 5, 6}));
  // Two at once: distinct indices; another element's cookie has its index
  // in the high word.
  jev_iaop *a = jev_create_iaop(z.ctx, nullptr, &d);
  jev_iaop *b = jev_create_iaop(z.ctx, nullptr, &d);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->idx_jev_iaop, b->idx_jev_iaop);
  EXPECT_EQ(b->cookie_jev_iaop >> 32, b->idx_jev_iaop);
  EXPECT_EQ(static_cast<uint32_t>(b->cookie_jev_iaop), b->inc_jev_iaop);
  jev_destroy_iaop(z.ctx, a);
  jev_destroy_iaop(z.ctx, b);
}

// The incarnation and its cookie word are u32: both wrap, and element 0
// skips incarnation 3 after the wrap too.
TEST_F(OpsIaop, IncarnationWrapsInU32) {
  // Set ahead of the context, so the pool starts from this base; its first incarnation is then
  // 0xffffffff, and the wrap comes with the second operation instead of after four billion.
  stub::Knob k("horvu.mpool.inc_base", 0xfffffffe);
  rest::Lazy z;
  jev_rqs rs{};
  ASSERT_EQ(z.stage(&rs), 0u);
  jev_aop d = client_aop(jevaopMsgSnd);
  std::vector<uint32_t> words;
  for (int i = 0; i < 6; i++) {
    jev_iaop *op = jev_create_iaop(z.ctx, nullptr, &d);
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(op->idx_jev_iaop, 0u);
    // With index 0 the cookie must equal the incarnation widened without its sign: 0xfffffffc has
    // to leave the high word 0, or it would read as another element's index.
    EXPECT_EQ(op->cookie_jev_iaop, uint64_t{op->inc_jev_iaop});
    EXPECT_NE(op->cookie_jev_iaop, 0u);
    words.push_back(op->inc_jev_iaop);
    jev_destroy_iaop(z.ctx, op);
  }
  // Pool incarnations 0xffffffff, 0, 1, 2, (3 skipped), 4, 5.
  EXPECT_EQ(words, (std::vector<uint32_t>{0xfffffffcu, 0xfffffffdu, 0xfffffffeu, 0xffffffffu, 1u, 2u}));
}

TEST_F(OpsIaop, NoneLeft) {
  rest::Lazy z;
  jev_rqs rs{};
  ASSERT_EQ(z.stage(&rs), 0u);
  jev_aop d = client_aop(jevaopMsgSnd);
  // Cleared first, so that the retry and its reason below can only come from the failed create.
  d.rqs_jev_aop = {0, 0};
  rest::RecordingSink sink(z.ctx);
  // Makes the allocation from the pool of that name fail. It is armed after staging, so the
  // failure hits the create under test. Running out is reported as a retry with a status in the
  // descriptor and a null return, not as an assertion.
  stub::Inject inj("horvu.mpool.alloc|name=JEV IAOP POOL", 1, 1);
  EXPECT_EQ(jev_create_iaop(z.ctx, nullptr, &d), nullptr);
  EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, JEV_RETRY);
  EXPECT_EQ(d.rqs_jev_aop.err_jev_rqs, JEV_ERR_NOMEM);
  rest::expect_site("MSGQ NO IAOP MEMORY\n", 0, 255, 10, 256);
}

// ------------------------------------------------------------------
// Refusals: what the request forms cannot carry, keys that fail their
// check. {1, 4} before any transport call, nothing written, a trace line.
// ------------------------------------------------------------------

class Refuse : public opst::OpsTest {};

TEST_F(Refuse, BeforeAnyTransportCall) {
  // A key is a fixed header followed by the transport's part, whose size the context knows. The
  // copies below need both parts, so sizeof(jev_key) would not do.
  const size_t ksz = JEV_KEY_HDRLEN + b_->ctx->lkeysz_jev_ctx;
  // Edits a copy, because key_ itself is still needed intact for the other cases and for the
  // regions around a bad one. The returned vectors have to outlive the table, which holds plain
  // pointers into them.
  auto bad_key = [&](void (*edit)(jev_key *)) {
    std::vector<uint8_t> k(reinterpret_cast<uint8_t *>(key_), reinterpret_cast<uint8_t *>(key_) + ksz);
    edit(reinterpret_cast<jev_key *>(k.data()));
    return k;
  };
  auto swapped = bad_key([](jev_key *k) { k->estr_jev_key = 0x04030201u; });
  auto magic = bad_key([](jev_key *k) { k->magic_jev_key = 0xbbdccdbbu; });
  auto version = bad_key([](jev_key *k) { k->version_jev_key = 2; });
  auto length = bad_key([](jev_key *k) { k->len_jev_key = 0x10000; });
  jev_key *ks = reinterpret_cast<jev_key *>(swapped.data());
  jev_key *km = reinterpret_cast<jev_key *>(magic.data());
  jev_key *kv = reinterpret_cast<jev_key *>(version.data());
  jev_key *kl = reinterpret_cast<jev_key *>(length.data());

  static uint8_t buf[5][64];
  // Five entries, one more than the request forms take. The row with 4000000000 message vectors
  // leans on this too: the array is far shorter than the count, so the refusal must come before
  // any vector is read. As a signed 32-bit number that count would be negative and slip under a
  // limit of 4.
  static jev_vec v5[5];
  for (int i = 0; i < 5; i++) v5[i] = {addr(buf[i]), sizeof buf[i], nullptr};
  struct Case {
    const char *what;
    uint32_t op;
    uint32_t lcnt, icnt;
    jev_key *rkey;
    int bad_region;  // region whose key is replaced (-1: none)
    jev_key *region_key;
    const char *line;
  } const cases[] = {
      {"send of 5 vectors", jevaopMsgSnd, 0, 5, nullptr, -1, nullptr, "with 5 message vectors, at most 4, refused"},
      {"read into 5 local vectors", jevaopRdmaRead, 5, 0, key_, -1, nullptr, "with 5 local vectors, at most 4"},
      {"write of 5 local vectors", jevaopRdmaWrite, 5, 0, key_, -1, nullptr, "with 5 local vectors"},
      {"read with 5 message vectors", jevaopRdmaReadMsg, 1, 5, key_, -1, nullptr, "with 5 message vectors"},
      {"write with 4000000000 message vectors", jevaopRdmaWriteMsg, 1, 4000000000u, key_, -1, nullptr,
       "with 4000000000 message vectors"},
      {"gather of 5 regions", jevaopRdmaReadGather, 1, 5, nullptr, -1, nullptr, "with 5 gather regions, at most 4"},
      {"gather into 5 local vectors", jevaopRdmaReadGather, 5, 1, nullptr, -1, nullptr, "with 5 local vectors"},
      {"compare and swap without key", jevaopAtomCas, 0, 0, nullptr, -1, nullptr, "jev_convert_key: no remote key"},
      {"fetch and add without key", jevaopAtomFadd, 0, 0, nullptr, -1, nullptr, "no remote key"},
      {"read, key of the other byte order", jevaopRdmaRead, 1, 0, ks, -1, nullptr, "in another byte order"},
      {"write, key of another magic", jevaopRdmaWriteMsg, 1, 1, km, -1, nullptr, "with magic 0xbbdccdbb"},
      {"atomic, key of version 2", jevaopAtomCas, 0, 0, kv, -1, nullptr, "version 2"},
      {"atomic, key longer than a key", jevaopAtomFadd, 0, 0, kl, -1, nullptr, "of 65536 bytes"},
      {"gather, region 2's key of the other byte order", jevaopRdmaReadGather, 1, 3, nullptr, 2, ks,
       "in another byte order"},
      {"gather, region 1 without key", jevaopRdmaReadGather, 1, 3, nullptr, 1, nullptr, "no remote key"},
      {"gather, region 0's key of another magic", jevaopRdmaReadGather, 1, 2, nullptr, 0, km, "with magic"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rec().clear();
    // Refilled for each case, so that the check for 0xee also catches a message header written
    // before the refusal.
    for (auto &b : buf) memset(b, 0xee, sizeof b);
    jev_aop d = aop(c.op);
    d.lcnt_jev_aop = c.lcnt;
    d.lvec_jev_aop = v5;
    d.icnt_regcnt_jev_aop = c.icnt;
    d.ivec_jev_aop = v5;
    d.rkey_jev_aop = c.rkey;
    d.rva_jev_aop = addr(mem_);
    d.arva_jev_aop = addr(buf[4]);
    // All four regions get a good key first, then one is replaced. The bad region can thus lie
    // behind good ones, as region 2 does in one row, and the test shows that each region in use is
    // checked, not just region 0.
    for (int i = 0; i < 4; i++) d.rvec_jev_aop[i] = {addr(mem_) + 64 * static_cast<uint64_t>(i), 64, key_};
    if (c.bad_region >= 0) d.rvec_jev_aop[c.bad_region].key_jev_vec = c.region_key;
    // Starts at 5 so that the 0 expected below proves the refusal wrote it; the context's sent
    // counter must stay where it was.
    uint64_t bytes = 5, sent0 = sent();
    stub::ScopedLog log;
    stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
    EXPECT_EQ(dispatch(&d, 0x600000001ull, &bytes), JEV_DISP_FAILED);
    EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(d.rqs_jev_aop.err_jev_rqs, JEV_ERR_INVAL);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(sent(), sent0);
    EXPECT_EQ(rec().calls(), 0u);
    EXPECT_EQ(
        stub_instr_log_count("trelk.send") + stub_instr_log_count("trelk.rdma") + stub_instr_log_count("trelk.atomic"),
        0u);
    for (auto &b : buf)
      for (uint8_t x : b) ASSERT_EQ(x, 0xee) << "nothing written";
    std::string lines;
    for (auto &l : cap.lines()) lines += l;
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    EXPECT_NE(lines.find("JEV_OP_INT: OPTYPE: " + std::to_string(c.op) + ", ret 1 aop"), std::string::npos) << lines;
    // A refusal is an answer to the caller and leaves the process running, unlike the broken
    // interfaces above, which end in an assertion line.
    EXPECT_EQ(a_->cl.trace.find("JEV ASSERT"), std::string::npos);
  }
  // The same descriptors with what they may carry go through.
  jev_aop d = aop(jevaopRdmaReadGather);
  for (int i = 0; i < 4; i++) d.rvec_jev_aop[i] = {addr(mem_) + 64 * static_cast<uint64_t>(i), 64, key_};
  // Four regions of 64 bytes into four local vectors of 64 is the largest gather allowed, which
  // pins the limit from the other side. The byte count is the local room, 4 * 64 = 256.
  d.icnt_regcnt_jev_aop = 4;
  d.lcnt_jev_aop = 4;
  d.lvec_jev_aop = v5;
  uint64_t bytes = 0;
  EXPECT_EQ(dispatch(&d, 0x600000002ull, &bytes), JEV_DISP_INPROG);
  EXPECT_EQ(bytes, 256u);
}

}  // namespace
