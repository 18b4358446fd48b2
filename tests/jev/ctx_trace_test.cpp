// The trace sink in its three modes, the trace configuration handed to the
// transport, levels and the control block.
#include <gtest/gtest.h>

#include "jev_test_util.h"

namespace {

using jevt::Client;
using jevt::FakeTrelkTest;
using jevt::ft;
using jevt::Init;

// Each test gets a context of its own on the fake transport, then picks a sink mode with
// stub_horvu_trc_config, writes through JEV_TRACE and compares what came out: captured stdout in
// mode 2, the stub's recorded lines() in modes 1 and 3. The mode and hooks are set without naming
// a context, so a setting lasts until it is changed, and TearDown has to put it back. The later
// tests need no such context: they check the level conversions and the control block directly,
// then the trace settings that init hands to the transport.
class CtxTrace : public FakeTrelkTest {
 protected:
  void SetUp() override {
    FakeTrelkTest::SetUp();
    ctx_ = in_.init();
    ASSERT_NE(ctx_, nullptr);
    // Drops anything traced during init, so that the exact line counts in the tests start from
    // zero.
    stub_horvu_trc_clear();
  }
  // Mode 1 with its switch off writes nothing, so the tracing is quiet again before fini runs. The
  // null test matters because gtest calls TearDown even after the ASSERT in SetUp has failed.
  void TearDown() override {
    stub_horvu_trc_config(1, 0, 1);
    stub_horvu_trc_hooks(0, 1, 0);
    if (ctx_) jevt::fini(ctx_);
    FakeTrelkTest::TearDown();
  }
  std::vector<std::string> lines() { return stub::trc_lines(); }
  Client cl_;
  // Keeps a pointer to cl_, so cl_ must stay declared before it: members are built in declaration
  // order and destroyed in reverse.
  Init in_{&cl_};
  jev_ctx *ctx_ = nullptr;
};

TEST_F(CtxTrace, StandardOutput) {
  stub_horvu_trc_config(2, 0, 0);
  testing::internal::CaptureStdout();
  JEV_TRACE(ctx_, 3, 0x22100001, JEV_TRC_CLASS9, "line %d %s\n", 5, "x");
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS10, "class ten\n%s", "");
  // Both codes map to JEV_ERR_UNKNOWN, but only the 9 is traced, which is why the expected output
  // ends after one jev_lerr2merr line.
  EXPECT_EQ(jev_lerr2merr(ctx_, 9), JEV_ERR_UNKNOWN);
  EXPECT_EQ(jev_lerr2merr(ctx_, TRELK_EINJECTED), JEV_ERR_UNKNOWN);  // silently
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "line 5 x\nclass ten\njev_lerr2merr: Unknown trelkerr (9)\n");
  EXPECT_TRUE(lines().empty());
}

TEST_F(CtxTrace, LogCallback) {
  stub_horvu_trc_config(3, 0, 0);
  JEV_TRACE(ctx_, 258, 0x22100002, JEV_TRC_CLASS9, "warn %u\n", 7u);
  JEV_TRACE(ctx_, 3, 0x22100001, JEV_TRC_CLASS9, "plain %p\n", (void *)nullptr);
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  // A recorded line reads component, message id, level, text, and has lost its trailing newline.
  EXPECT_EQ(l[0], "0x22050002:0x22100002:2:warn 7");  // level 258 converted to 2
  // rfind with position 0 is a "starts with" test; how a null %p prints is left to the C library.
  // Level 3 is below 256 and stays 3.
  EXPECT_EQ(l[1].rfind("0x22050002:0x22100001:3:plain ", 0), 0u);
}

TEST_F(CtxTrace, CoreServicesTrace) {
  stub_horvu_trc_entrypt("ep");
  // switched off: nothing
  stub_horvu_trc_config(1, 0, 1);
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS9, "off\n");
  EXPECT_TRUE(lines().empty());
  // on: a level-256 line passes even when the event check answers 0
  stub_horvu_trc_config(1, 1, 1);
  // One argument of each kind: 1ull << 40 is 1099511627776, which would come out wrong if it were
  // cut to 32 bits.
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS9, "error %d %s %c %llu\n", -3, "s", 'c', 1ull << 40);
  // a level-3 line needs the adjuster to set 0x2 or 0x4
  JEV_TRACE(ctx_, 3, 0x22100001, JEV_TRC_CLASS9, "progress\n");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  // The letter in braces is the level's prefix, C for 256, and "ep" is the entry point set above.
  EXPECT_EQ(l[0], "0x22050002:0x00000000:-:{C}:ep error -3 s c 1099511627776");
  stub_horvu_trc_clear();
  // The last value is the adjuster's answer: with 0x2 the level-3 line that was dropped above now
  // passes.
  stub_horvu_trc_hooks(1, 1, 0x2);
  JEV_TRACE(ctx_, 3, 0x22100001, JEV_TRC_CLASS9, "progress\n");
  JEV_TRACE(ctx_, 258, 0x22100002, JEV_TRC_CLASS9, "retry\n");
  l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "0x22050002:0x22100001:-:{-}:ep progress");
  EXPECT_EQ(l[1], "0x22050002:0x22100002:-:{W}:ep retry");
  // the thread's switch off: nothing
  stub_horvu_trc_clear();
  stub_horvu_trc_config(1, 1, 0);
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS9, "switched off\n");
  EXPECT_TRUE(lines().empty());
  // another mode: nothing
  stub_horvu_trc_config(4, 1, 1);
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS9, "mode 4\n");
  EXPECT_TRUE(lines().empty());
}

// A width or precision given as "*" goes to the trace facility as an int
// argument of its own (the state dump's lines all begin with "%*s").
TEST_F(CtxTrace, CoreServicesTraceTakesStarWidthsAsArguments) {
  stub_horvu_trc_entrypt("ep");
  stub_horvu_trc_config(1, 1, 1);
  // Width 2 pads the single blank to two; with the separator after "ep" and the three blanks in
  // the format, six stand before "state".
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS9, "%*s   state %d\n", 2, " ", 5);
  // Width 0 does not shorten the string, so its one blank still prints.
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS9, "%*s JEV dump for %s\n", 0, " ", "Ports:");
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS9, "[%.*s] %p\n", 3, "abcdef", (void *)nullptr);
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "0x22050002:0x00000000:-:{C}:ep      state 5");
  EXPECT_EQ(l[1], "0x22050002:0x00000000:-:{C}:ep   JEV dump for Ports:");
  EXPECT_EQ(l[2], "0x22050002:0x00000000:-:{C}:ep [abc] (nil)");
}

// Arguments are evaluated only for a line that is written.
TEST_F(CtxTrace, ArgumentsNotEvaluatedWhenOff) {
  int evaluated = 0;
  auto arg = [&] { return ++evaluated; };
  stub_horvu_trc_config(1, 0, 1);
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS9, "x %d\n", arg());
  EXPECT_EQ(evaluated, 0);
  stub_horvu_trc_config(3, 0, 0);
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS9, "x %d\n", arg());
  EXPECT_EQ(evaluated, 1);
  // no sink: nothing, in any mode
  horvu_trc *sink = ctx_->trc_jev_ctx;
  // Mode 3 is still set and evaluated the argument a moment ago, so only the null sink can stop it
  // here. The sink is put back before TearDown passes the context to fini.
  ctx_->trc_jev_ctx = nullptr;
  JEV_TRACE(ctx_, 256, 0, JEV_TRC_CLASS9, "x %d\n", arg());
  ctx_->trc_jev_ctx = sink;
  EXPECT_EQ(evaluated, 1);
}

// Levels from 257 lose 256 (258 gives 2), while 256 itself becomes 255 and not 0; levels below 256
// pass unchanged and have no letter of their own. The second conversion raises 1 to 3 by one and
// leaves 7 as it is.
TEST(CtxTraceLevels, Conversions) {
  const struct {
    uint32_t in, out;
    const char *letter;
  } cases[] = {{1, 1, "-"},   {3, 3, "-"},   {4, 4, "-"},   {255, 255, "-"}, {256, 255, "C"},
               {257, 1, "E"}, {258, 2, "W"}, {259, 3, "I"}, {260, 4, "D"},   {261, 5, "T"}};
  for (auto c : cases) {
    EXPECT_EQ(horvu_trc_convert_level(c.in), c.out) << c.in;
    EXPECT_STREQ(horvu_trc_prefix_str(c.in), c.letter) << c.in;
  }
  EXPECT_EQ(jev_tracel_2_horvu_trc_lvl(1), 2u);
  EXPECT_EQ(jev_tracel_2_horvu_trc_lvl(2), 3u);
  EXPECT_EQ(jev_tracel_2_horvu_trc_lvl(3), 4u);
  EXPECT_EQ(jev_tracel_2_horvu_trc_lvl(7), 7u);
  EXPECT_STREQ(horvu_trc_get_entrypt(nullptr), "");
}

// Every nonzero flags value here sets 0x1 in the entry's flags; 0x4 adds 0x4, 0x1 adds 0x2, and
// 0x2 sets 0x20 in flags2. So 0x7 gives 0x7 and 0x20. Level 0 with a flag set becomes 257.
TEST(CtxTraceLevels, ControlBlock) {
  const struct {
    uint32_t flags, level, want_level;
    uint8_t b4, b11;
  } cases[] = {
      {0, 2, 3, 0, 0}, {0x4, 0, 257, 0x5, 0}, {0x1, 0, 257, 0x3, 0}, {0x2, 1, 2, 0x1, 0x20}, {0x7, 3, 4, 0x7, 0x20}};
  for (auto c : cases) {
    SCOPED_TRACE(c.flags);
    jev_trcctl *b = new jev_trcctl;
    memset(b, 0xee, sizeof(*b));  // no magic: the conversion lays the block out
    jev_traceflags_2_dwex_horvu_comp(c.flags, c.level, b);
    EXPECT_EQ(b->magic_jev_trcctl, 0xcafebabeu);
    EXPECT_EQ(b->nent_jev_trcctl, 84);
    EXPECT_EQ(b->v106_jev_trcctl, 106);
    // The pointers lead into the block itself, so a plain byte copy of it would still point at the
    // original's entries.
    for (uint32_t i = 0; i < 84; ++i) ASSERT_EQ(b->ptr_jev_trcctl[i], &b->ent_jev_trcctl[i]);
    for (uint32_t i : {2u, 3u}) {
      EXPECT_EQ(b->ent_jev_trcctl[i].level_jev_trcent, c.want_level);
      EXPECT_EQ(b->ent_jev_trcctl[i].flags_jev_trcent, c.b4);
      EXPECT_EQ(b->ent_jev_trcctl[i].flags2_jev_trcent, c.b11);
    }
    // The neighbours of entries 2 and 3 must come out as 0 although the block was filled with
    // 0xee.
    EXPECT_EQ(b->ent_jev_trcctl[1].level_jev_trcent, 0u);
    EXPECT_EQ(b->ent_jev_trcctl[4].level_jev_trcent, 0u);
    delete b;
  }
}

// What the transport is told about tracing when the library creates its
// transport context.
class CtxTraceConfig : public FakeTrelkTest {};

// The transport's level is not the control block's: client level 1 is handed over as 1 but stands
// as 2 in the block. A level of -1 gives 0 and 5 is held to 4, while a level from the environment
// wins over the client's and is not held: 7 stays 7.
TEST_F(CtxTraceConfig, HandedToTransport) {
  const struct {
    int32_t level;
    uint32_t flags;
    const char *env_level;
    uint32_t want_level, want_flags;
  } cases[] = {{2, 0x4, nullptr, 3, 0x4},
               {-1, 0, nullptr, 0, 0},
               {1, 0, nullptr, 1, 0},
               {5, 1, nullptr, 4, 1},
               {2, 0, "7", 7, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.level);
    ft().reset();
    if (c.env_level) setenv("TAVRO_IPC_TRELKT_LEVEL", c.env_level, 1);
    Client cl;
    cl.ccb.tracel_jev_ccb = (uint32_t)c.level;
    cl.ccb.tracef_jev_ccb = c.flags;
    Init in(&cl);
    jev_ctx *ctx = in.init();
    // Unset before the ASSERT, so that a failed init cannot leave the variable to later cases or
    // tests.
    unsetenv("TAVRO_IPC_TRELKT_LEVEL");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ft().cini_args.trclevel_trelk_cini_args, c.want_level);
    EXPECT_EQ(ft().cini_args.trcflags_trelk_cini_args, c.want_flags);
    ASSERT_TRUE(ft().trccfg_seen);
    EXPECT_EQ(ft().trccfg.level_trelk_trccfg, c.want_level);
    EXPECT_EQ(ft().trccfg.flags_trelk_trccfg, c.want_flags);
    EXPECT_EQ(ft().trcctl.magic_jev_trcctl, 0xcafebabeu);
    // Computed from the client's level even when the environment overrides it: in the last case
    // the transport gets 7 and this entry gets 3, from level 2.
    EXPECT_EQ(ft().trcctl.ent_jev_trcctl[2].level_jev_trcent,
              c.flags ? (jev_tracel_2_horvu_trc_lvl((uint32_t)c.level) ?: 257u)
                      : jev_tracel_2_horvu_trc_lvl((uint32_t)c.level));
    // the client's trace callback is the transport's log callback
    EXPECT_EQ(ft().cini_args.logarg_trelk_cini_args, (uint64_t)(uintptr_t)&cl);
    EXPECT_EQ(jevt::fini(ctx), 0u);
  }
  setenv("TAVRO_IPC_TRELKT_FLAGS", "9", 1);
  Client cl;
  Init in(&cl);
  jev_ctx *ctx = in.init();
  unsetenv("TAVRO_IPC_TRELKT_FLAGS");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ft().cini_args.trcflags_trelk_cini_args, 9u);
  EXPECT_EQ(jevt::fini(ctx), 0u);
}

}  // namespace
