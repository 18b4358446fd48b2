// Fixtures of the context-resource tests: a recording receive post for
// the scripted transport, port-deletion and wait-port hooks, and contexts
// in the states the tests start from.
#ifndef TESTS_JEV_RES_FIXTURE_H
#define TESTS_JEV_RES_FIXTURE_H

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "context/jev_context_int.h"
#include "jev_test_util.h"
#include "platform/testing/stub_testing.h"
#include "queues/jev_queues_int.h"

namespace rest {

struct Post {
  void *port;
  uint32_t cnt;
  uint32_t flags;
  uint32_t one;
  uint64_t cookie;
  trelk_vec vec[4];
};

// What the recording transport calls saw and how they answer.
struct Rec {
  std::vector<Post> posts;
  uint32_t post_status = TRELK_DONE;  // answer of every post ...
  uint64_t post_fail_at = 0;          // ... or only of the nth (1-based) one
  uint64_t post_calls = 0;
  std::vector<std::pair<void *, uint32_t>> pdels;  // port, class of the first option record (0: none)
  uint32_t umode = 0;                              // answer of trelk_port_umode
  void reset() { *this = Rec(); }
};
inline Rec &rec() {
  static Rec r;
  return r;
}

inline uint32_t post_recv(trelk_err *, lrqs *r, trelk_ctx *, void *port, const trelk_vec *vec, uint32_t cnt,
                          uint32_t flags, uint32_t one, uint64_t cookie, uint64_t, uint64_t) {
  Rec &x = rec();
  ++x.post_calls;
  uint32_t st = TRELK_DONE;
  if (x.post_fail_at != 0 ? x.post_calls == x.post_fail_at : x.post_status != TRELK_DONE)
    st = x.post_fail_at != 0 ? (x.post_status != TRELK_DONE ? x.post_status : TRELK_ERROR) : x.post_status;
  if (st == TRELK_DONE) {
    Post p{};
    p.port = port;
    p.cnt = cnt;
    p.flags = flags;
    p.one = one;
    p.cookie = cookie;
    for (uint32_t i = 0; i < cnt && i < 4; ++i) p.vec[i] = vec[i];
    x.posts.push_back(p);
  }
  if (r) {
    r->status = st;
    r->err = st == TRELK_DONE ? 0 : TRELK_EAGAIN;
  }
  return st;
}

inline uint32_t (*real_pdel)(trelk_err *, lrqs *, trelk_ctx *, void *, trelkext *) = nullptr;
inline uint32_t pdel(trelk_err *e, lrqs *r, trelk_ctx *c, void *port, trelkext *ext) {
  rec().pdels.emplace_back(port, ext != nullptr ? ext->type_trelkext : 0u);
  return real_pdel(e, r, c, port, ext);
}
inline uint32_t umode(trelk_ctx *, void *) { return rec().umode; }

// Puts the recording calls into the context's transport context.
inline void patch(jev_ctx *ctx) {
  trelk_ctx *l = ctx->lctx_jev_ctx;
  l->trelk_post_recv = post_recv;
  if (l->trelk_pdel != pdel) {
    real_pdel = l->trelk_pdel;
    l->trelk_pdel = pdel;
  }
  l->trelk_port_umode = umode;
}

class ResTest : public jevt::FakeTrelkTest {
 protected:
  void SetUp() override {
    jevt::FakeTrelkTest::SetUp();
    rec().reset();
  }
  void TearDown() override {
    rec().reset();
    jevt::FakeTrelkTest::TearDown();
  }
};

// A context whose second stage has not run (transport given, no early
// flag), with the recording calls installed.
struct Lazy {
  jevt::Client cl;
  jevt::Init in;
  jev_ctx *ctx = nullptr;
  explicit Lazy(uint32_t flags = jevfacilRDMA, uint32_t imdcount = 0, uint32_t trans = 3) : in(&cl, trans) {
    in.a.flags_jev_initargs = flags;
    in.a.maximdmno_jev_initargs = imdcount;
    if (imdcount != 0) in.a.imdcb_jev_initargs = &Lazy::imdcb;
    ctx = in.init();
    if (ctx != nullptr) patch(ctx);
  }
  ~Lazy() {
    if (ctx != nullptr) jevt::fini(ctx);
  }
  // Runs the second stage through a gated operation (a registration that
  // is given back at once).
  uint32_t stage(jev_rqs *rs) {
    static char buf[64];
    jev_key *k = jev_register(ctx, rs, buf, sizeof(buf), 0, nullptr);
    if (k == nullptr) return rs->ret_jev_rqs;
    EXPECT_EQ(jev_unregister(ctx, k, 0, 0), 0u);
    return 0;
  }
  static int imdcb(jev_aop *) { return 1; }
};

// The (class, subtype) pairs of a list of records as the transport got them.
inline std::vector<std::pair<uint32_t, uint32_t>> kinds(const std::vector<trelkext> &v) {
  std::vector<std::pair<uint32_t, uint32_t>> k;
  for (const trelkext &e : v) k.emplace_back(e.type_trelkext, e.rev1_trelkext);
  return k;
}
template <typename T>
inline T payload(const trelkext &e, size_t off) {
  T v;
  memcpy(&v, e.data_trelkext + off, sizeof(v));
  return v;
}

// Trace lines captured from the trace object that contain text.
inline size_t trace_count(const std::string &text) {
  size_t n = 0;
  for (const std::string &l : stub::trc_lines()) n += l.find(text) != std::string::npos;
  return n;
}

// A recording log-callback trace sink: every line with its component,
// message id, converted level and attribute words.
struct Line {
  uint32_t comp, msgid, level;
  uint64_t a1, a2;
  std::string text;
};

inline std::vector<Line> &seen() {
  static std::vector<Line> v;
  return v;
}

inline const char *sink_entrypt(horvu_trc *) { return "review"; }

inline void sink_log(horvu_trc *, uint32_t comp, uint32_t msgid, uint32_t level, uint64_t a1, uint64_t a2,
                     const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  seen().push_back({comp, msgid, level, a1, a2, buf});
}

inline const horvu_trc_ops sink_ops = {nullptr, nullptr, sink_entrypt, sink_log};

// Puts a recording log-callback sink in place of the context's own for
// the scope.
struct RecordingSink {
  jev_ctx *ctx;
  horvu_trc *saved;
  horvu_trc sink{};
  explicit RecordingSink(jev_ctx *c) : ctx(c), saved(c->trc_jev_ctx) {
    sink.magic = saved != nullptr ? saved->magic : 0;
    sink.ops = &sink_ops;
    sink.mode = HORVU_TRC_MODE_LOGCB;
    seen().clear();
    ctx->trc_jev_ctx = &sink;
  }
  ~RecordingSink() { ctx->trc_jev_ctx = saved; }
  RecordingSink(const RecordingSink &) = delete;
  RecordingSink &operator=(const RecordingSink &) = delete;
};

inline const Line *find_line(const std::string &start) {
  for (const Line &l : seen())
    if (l.text.rfind(start, 0) == 0) return &l;
  return nullptr;
}

// A site of class k at level L carries A1 = k << 48 and A2 = (k << 48) |
// 0x2080, with 0x4 added for levels 255 and 256.
inline void expect_site(const std::string &start, uint32_t msgid, uint32_t level, uint32_t cls, uint32_t raw_level) {
  SCOPED_TRACE(start);
  const Line *l = find_line(start);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->comp, 0x22050002u);
  EXPECT_EQ(l->msgid, msgid);
  EXPECT_EQ(l->level, level);
  uint64_t a1 = (uint64_t)cls << 48;
  uint64_t a2 = a1 | 0x2080u | ((raw_level == 255 || raw_level == 256) ? 0x4u : 0u);
  EXPECT_EQ(l->a1, a1);
  EXPECT_EQ(l->a2, a2);
}

}  // namespace rest

#endif  // TESTS_JEV_RES_FIXTURE_H
