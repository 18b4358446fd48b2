// The modify dump (JEV_MOD_DUMP) on a context of the transport stand-in:
// the heading by level and depth, the transport's dump by the jevextMODE
// and jevextNAME records (as the stand-in's call log shows the request, and
// by the lines it writes), the mapping of the transport's answer, and the
// heading through the trace sink when the control has no line function.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "dump/jev_dump_int.h"
#include "dump_fixture.h"
#include "rq_fixture.h"

namespace {

using namespace rqt;

std::vector<std::string> &dumped() {
  static std::vector<std::string> v;
  return v;
}
void keep_line(const char *line) { dumped().emplace_back(line); }

// One extension record of a dump request.
struct Ext {
  enum Kind { MODE, NAME, BADNAME } kind;
  uint32_t value;  // MODE
};

class DumpMod : public RqTest {
 protected:
  // Sends a JEV_MOD_DUMP request through the context's table with the
  // control level, depth and line function given and the records of exts.
  uint32_t mod_dump(uint32_t level, uint32_t depth, const std::vector<Ext> &exts, jev_rqs *rs,
                    jev_dumpline_fn fn = keep_line) {
    jev_modreq req;
    memset(&req, 0, sizeof req);
    req.code_jev_modreq = JEV_MOD_DUMP;
    jev_dumpctl ctl;
    memset(&ctl, 0, sizeof ctl);
    ctl.level_jev_dumpctl = level;
    ctl.depth_jev_dumpctl = depth;
    ctl.linecb_jev_dumpctl = fn;
    memcpy(reinterpret_cast<uint8_t *>(&req) + offsetof(jev_modreq, arg_jev_modreq), &ctl, sizeof ctl);
    recs_.assign(exts.size(), trelkext{});
    bad_.assign(name_.size(), 0);
    memcpy(bad_.data(), name_.data(), bad_.size());
    bad_[4] ^= 0xff;  // not the name magic
    for (size_t i = 0; i < exts.size(); i++) {
      trelkext &e = recs_[i];
      jev_ext_build(&e, reservedTRELKEXTTYPE, exts[i].kind == Ext::MODE ? jevextMODE : jevextNAME, 0);
      if (exts[i].kind == Ext::MODE) {
        memcpy(e.data_trelkext + 32, &exts[i].value, sizeof exts[i].value);
      } else {
        const void *n = exts[i].kind == Ext::NAME ? static_cast<const void *>(name_.data()) : bad_.data();
        memcpy(e.data_trelkext, &n, sizeof n);
      }
      if (i + 1 < exts.size()) e.next_trelkext = &recs_[i + 1];
    }
    dumped().clear();
    return b_->ctx->ops_jev_ctx.ops2_jev_ops->mod_jev_ops2(b_->ctx, rs, &req, recs_.empty() ? nullptr : &recs_[0]);
  }
  // The dump requests the transport was asked, as its call log shows them.
  static std::vector<std::string> requests() {
    std::vector<std::string> v;
    for (auto &e : stub::log_entries())
      if (e.first == "trelk.mod") v.push_back(e.second);
    return v;
  }

  std::vector<trelkext> recs_;
  std::vector<uint8_t> bad_;
};

TEST_F(DumpMod, ModeLevelAndHeading) {
  const char *const none = nullptr;
  struct Case {
    const char *what;
    uint32_t level, depth;
    std::vector<Ext> exts;
    const char *heading;  // NULL: no heading
    uint32_t tlevel;      // transport dump level, 0: no request
    const char *ext;      // the records the request carried
    jev_rqs rs;
  } cases[] = {
      {"level 0: nothing", 0, 0, {}, none, 0, "", {0, 0}},
      {"depth 0: one blank", 1, 0, {}, " JEV State Dump\n", 0, "", {0, 0}},
      {"depth 1: two blanks", 1, 1, {}, "  JEV State Dump\n", 0, "", {0, 0}},
      {"depth 3", 2, 3, {}, "      JEV State Dump\n", 0, "", {0, 0}},
      {"level 3 is silent", 3, 0, {}, none, 0, "", {0, 0}},
      {"level 4", 4, 0, {}, " JEV State Dump\n", 0, "", {0, 0}},
      {"mode 0 alone: no transport dump", 1, 0, {{Ext::MODE, 0}}, " JEV State Dump\n", 0, "", {0, 0}},
      {"mode 3 ends the search", 1, 0, {{Ext::MODE, 3}, {Ext::MODE, 2}}, " JEV State Dump\n", 0, "", {0, 0}},
      {"mode 0 passed over, then 2", 1, 2, {{Ext::MODE, 0}, {Ext::MODE, 2}}, "    JEV State Dump\n", 2, "[]", {0, 0}},
      {"mode 1", 1, 0, {{Ext::MODE, 1}}, " JEV State Dump\n", 1, "[]", {0, 0}},
      {"transport dump without a heading", 0, 1, {{Ext::MODE, 1}}, none, 1, "[]", {0, 0}},
      {"a name before the mode", 1, 0, {{Ext::NAME, 0}, {Ext::MODE, 2}}, " JEV State Dump\n", 2, "[1/32/3]", {0, 0}},
      {"a name after the mode is not read",
       1,
       0,
       {{Ext::MODE, 1}, {Ext::BADNAME, 0}},
       " JEV State Dump\n",
       1,
       "[]",
       {0, 0}},
      {"a name that is not usable",
       1,
       0,
       {{Ext::BADNAME, 0}, {Ext::MODE, 1}},
       " JEV State Dump\n",
       0,
       "",
       {JEV_FAIL, JEV_ERR_INVAL}},
      {"a later name replaces the earlier",
       1,
       0,
       {{Ext::BADNAME, 0}, {Ext::NAME, 0}, {Ext::MODE, 1}},
       " JEV State Dump\n",
       1,
       "[1/32/3]",
       {0, 0}},
      {"a bad name without a transport dump", 1, 0, {{Ext::BADNAME, 0}}, " JEV State Dump\n", 0, "", {0, 0}},
  };
  for (const Case &c : cases) {
    stub::ScopedLog log;
    jev_rqs rs{9, 9};
    EXPECT_EQ(mod_dump(c.level, c.depth, c.exts, &rs), c.rs.ret_jev_rqs) << c.what;
    EXPECT_EQ(rs.ret_jev_rqs, c.rs.ret_jev_rqs) << c.what;
    EXPECT_EQ(rs.err_jev_rqs, c.rs.err_jev_rqs) << c.what;
    std::vector<std::string> lines = dumped();
    if (c.heading != nullptr) {
      ASSERT_FALSE(lines.empty()) << c.what;
      EXPECT_EQ(lines[0], c.heading) << c.what;
      lines.erase(lines.begin());
    }
    const std::vector<std::string> req = requests();
    if (c.tlevel == 0) {
      EXPECT_TRUE(req.empty()) << c.what;
      EXPECT_TRUE(lines.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(req.size(), 1u) << c.what;
    char want[128];
    snprintf(want, sizeof want, "code=8 op1=0x%x op2=0x%x op3=0 ", c.tlevel, 3 * c.depth);
    EXPECT_NE(req[0].find(want), std::string::npos) << c.what << ": " << req[0];
    EXPECT_NE(req[0].find(std::string("ext=") + c.ext), std::string::npos) << c.what << ": " << req[0];
    // The transport's own lines come through the same line function,
    // indented by three blanks per depth.
    ASSERT_FALSE(lines.empty()) << c.what;
    const std::string indent(3 * c.depth, ' ');
    EXPECT_EQ(lines[0].rfind(indent + "TRELK context ", 0), 0u) << c.what << ": " << lines[0];
    size_t ports = 0;
    for (const std::string &l : lines) ports += l.find("  port ") != std::string::npos;
    EXPECT_EQ(ports, strcmp(c.ext, "[1/32/3]") == 0 ? 1u : 2u) << c.what << ": the send port and the queue's";
  }
}

TEST_F(DumpMod, TheTransportsAnswerIsMapped) {
  const struct {
    int status;
    uint32_t err;
    jev_rqs rs;
  } cases[] = {
      {TRELK_RETRY, TRELK_EAGAIN, {JEV_RETRY, jev_lerr2merr(nullptr, TRELK_EAGAIN)}},
      {TRELK_ERROR, TRELK_EINVAL, {JEV_FAIL, jev_lerr2merr(nullptr, TRELK_EINVAL)}},
      {TRELK_INPROGRESS, 0, {JEV_INPROGRESS, 0}},
  };
  for (const auto &c : cases) {
    stub::Inject answer("trelk.mod", 1, c.status, c.err);
    jev_rqs rs{9, 9};
    EXPECT_EQ(mod_dump(1, 0, {{Ext::MODE, 2}}, &rs), c.rs.ret_jev_rqs) << c.status;
    EXPECT_EQ(rs.ret_jev_rqs, c.rs.ret_jev_rqs) << c.status;
    EXPECT_EQ(rs.err_jev_rqs, c.rs.err_jev_rqs) << c.status;
    EXPECT_EQ(answer.fired(), 1u);
  }
}

TEST_F(DumpMod, WithoutALineFunctionTheHeadingGoesToTheTraceSink) {
  dumpt::Sink sink(b_->ctx);
  jev_rqs rs{9, 9};
  EXPECT_EQ(mod_dump(2, 1, {}, &rs, nullptr), 0u);
  ASSERT_EQ(sink.lines().size(), 1u);
  const dumpt::Line &l = sink.lines()[0];
  EXPECT_EQ(l.text, "  JEV State Dump\n");
  EXPECT_EQ(l.comp, JEV_TRC_COMP_DUMP);
  EXPECT_EQ(l.msgid, JEV_DUMP_TRCFN_MSGID);
  EXPECT_EQ(l.level, 255u);
  EXPECT_EQ(l.a1, 9ull << 48);
  EXPECT_EQ(l.a2, (9ull << 48) | 0x2084u);
}

// The line writer: a line longer than its buffer is cut to 1023
// characters; an empty line goes to a line function but not to the sink.
TEST_F(DumpMod, LinesAreCutAndEmptyLinesOnlyReachALineFunction) {
  jev_rqs rs{9, 9};
  EXPECT_EQ(mod_dump(1, 0xffffffffu, {}, &rs), 0u);
  ASSERT_EQ(dumped().size(), 1u);
  EXPECT_EQ(dumped()[0], std::string(1023, ' '));

  jev_dumpctl ctl;
  memset(&ctl, 0, sizeof ctl);
  ctl.level_jev_dumpctl = 1;
  ctl.linecb_jev_dumpctl = keep_line;
  dumped().clear();
  jev_dump_trcfn(b_->ctx, &ctl, 1, "%s", "");
  ASSERT_EQ(dumped().size(), 1u);
  EXPECT_EQ(dumped()[0], "");
  ctl.linecb_jev_dumpctl = nullptr;
  dumpt::Sink sink(b_->ctx);
  jev_dump_trcfn(b_->ctx, &ctl, 1, "%s", "");
  jev_dump_trcfn(b_->ctx, nullptr, 1, "%s", "x");
  jev_dump_trcfn(b_->ctx, &ctl, 2, "%s", "x");
  EXPECT_TRUE(sink.lines().empty());
}

}  // namespace
