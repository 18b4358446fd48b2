// Options (jev_getopt / jev_setopt), queries and sizes (jev_qry / jev_sz),
// modify requests and port attributes, on a context in its first stage
// over the scripted transport.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jev_test_util.h"
#include "q_lq_fixture.h"
#include "ops/jev_ops.h"
#include "queues/jev_queues_int.h"
#include "platform/testing/stub_testing.h"

namespace {

using jevt::Client;
using jevt::FakeTrelkTest;
using jevt::Init;

// What the transport was asked by the calls under test.
struct Asked {
  struct Q {
    uint32_t trans, code;
    std::vector<trelkext> recs;
  };
  std::vector<Q> qry;
  uint32_t qry_status = TRELK_DONE;
  uint64_t qry_answer = 0;
  std::vector<trelk_modreq> mods;
  struct Opt {
    uint32_t opt;
    std::vector<uint8_t> value;
  };
  std::vector<Opt> opts;
  std::vector<uint32_t> attr_flags;
  std::vector<void *> attr_ports;
};
Asked g;

// A recorded record's payload: its own copy (the payload pointer of the copy
// still names the caller's record, gone by now).
template <typename T>
T pl(const trelkext &e, size_t off) {
  T v;
  memcpy(&v, e.data_trelkext + off, sizeof v);
  return v;
}

uint32_t qry_fake(trelk_err *, trelk_ctx *, uint32_t trans, uint32_t code, void *answer, trelkext *attr) {
  Asked::Q q{trans, code, {}};
  for (const trelkext *e = attr; e != nullptr && q.recs.size() < 8; e = e->next_trelkext) q.recs.push_back(*e);
  g.qry.push_back(q);
  if (g.qry_status == TRELK_DONE && answer != nullptr) memcpy(answer, &g.qry_answer, sizeof g.qry_answer);
  return g.qry_status;
}
uint32_t mod_fake(trelk_err *, lrqs *r, trelk_ctx *, void *req, trelkext *) {
  g.mods.push_back(*static_cast<trelk_modreq *>(req));
  r->status = TRELK_DONE;
  r->err = 0;
  return TRELK_DONE;
}
uint32_t setopt_fake(trelk_ctx *, lrqs *r, uint32_t opt, const void *value, uint64_t len) {
  const uint8_t *v = static_cast<const uint8_t *>(value);
  g.opts.push_back({opt, std::vector<uint8_t>(v, v + len)});
  r->status = TRELK_RETRY;
  r->err = TRELK_EAGAIN;
  return TRELK_RETRY;
}
uint32_t set_attr_fake(trelk_err *, lrqs *r, void *port, uint64_t, uint64_t, uint64_t, uint32_t flags, uint64_t) {
  g.attr_flags.push_back(flags);
  g.attr_ports.push_back(port);
  r->status = TRELK_DONE;
  r->err = 0;
  return TRELK_DONE;
}
uint32_t get_attr_fake(trelk_err *, lrqs *r, void *port, uint64_t, uint64_t, uint64_t, uint64_t) {
  g.attr_ports.push_back(port);
  r->status = TRELK_DONE;
  r->err = 0;
  return TRELK_DONE;
}

class QOpt : public FakeTrelkTest {
 protected:
  void SetUp() override {
    FakeTrelkTest::SetUp();
    g = Asked();
    init_ = new Init(&client_);
    ctx_ = init_->init();
    ASSERT_NE(nullptr, ctx_);
    ASSERT_EQ(PINITjevstate, ctx_->state_jev_ctx);
    jevextvec.trelk_qry = qry_fake;
    ctx_->lextvec_jev_ctx.trelk_qry = qry_fake;
    ctx_->lctx_jev_ctx->trelk_mod = mod_fake;
    ctx_->lsyms_jev_ctx[JEV_LSYM_SETOPT] = reinterpret_cast<void *>(&setopt_fake);
    ctx_->lsyms_jev_ctx[JEV_LSYM_SET_PORT_ATTR] = reinterpret_cast<void *>(&set_attr_fake);
    ctx_->lsyms_jev_ctx[JEV_LSYM_GET_PORT_ATTR] = reinterpret_cast<void *>(&get_attr_fake);
  }
  void TearDown() override {
    if (ctx_ != nullptr) {
      ctx_->lsyms_jev_ctx[JEV_LSYM_SETOPT] = saved_setopt_;
      ctx_->lpt_jev_ctx = nullptr;
      jevt::fini(ctx_);
    }
    delete init_;
    FakeTrelkTest::TearDown();
  }
  Client client_;
  Init *init_ = nullptr;
  jev_ctx *ctx_ = nullptr;
  void *saved_setopt_ = reinterpret_cast<void *>(&jevt::fk::setopt);
};

// A key with the fixed header (byte order, magic, version, header length)
// and the given total length.
void key_header(jev_key *k, uint32_t len) {
  k->estr_jev_key = JEV_BYTE_ORDER_WORD;
  k->magic_jev_key = JEV_KEY_MAGIC;
  k->version_jev_key = JEV_KEY_VERSION;
  k->hdrlen_jev_key = JEV_KEY_HDRLEN;
  k->len_jev_key = len;
}

struct KeyBuf {
  alignas(8) uint8_t b[80 + 64];
  KeyBuf(uint32_t len, uint8_t fill) {
    memset(b, fill, sizeof b);
    key_header(key(), len);
  }
  jev_key *key() { return reinterpret_cast<jev_key *>(b); }
};

// A key whose last byte is the last byte of a page followed by a page that
// cannot be read: a comparison past the key's end faults.
struct GuardedKey {
  static constexpr size_t kSize = 80 + 64;
  uint8_t *map = nullptr;
  size_t page = 0;
  GuardedKey(uint32_t len, uint8_t fill) {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    map = static_cast<uint8_t *>(m);
    mprotect(map + page, page, PROT_NONE);
    memset(map + page - kSize, fill, kSize);
    key_header(key(), len);
  }
  ~GuardedKey() {
    if (map != nullptr) munmap(map, 2 * page);
  }
  GuardedKey(const GuardedKey &) = delete;
  GuardedKey &operator=(const GuardedKey &) = delete;
  jev_key *key() { return reinterpret_cast<jev_key *>(map + page - kSize); }
};

TEST_F(QOpt, GetoptTransportKeyAndContextQueries) {
  KeyBuf k(144, 0x11);
  uint8_t out[24];
  struct {
    uint32_t trans, pad;
    jev_key *key;
    void *out;
  } rec = {9, 0, k.key(), out};
  uint64_t len = 32;
  jev_rqs rs{7, 7};
  EXPECT_EQ(1u, jev_getopt(&rs, JEV_OPT_TRANSKEY, &rec, &len));
  EXPECT_EQ(JEV_FAIL, rs.ret_jev_rqs);
  EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs);
  EXPECT_TRUE(g.qry.empty());  // nothing asked of the transport

  len = 24;
  g.qry_answer = 0x0102030405060708ull;
  EXPECT_EQ(0u, jev_getopt(&rs, JEV_OPT_TRANSKEY, &rec, &len));
  EXPECT_EQ(0u, rs.ret_jev_rqs);
  ASSERT_EQ(1u, g.qry.size());
  EXPECT_EQ(17u, g.qry[0].code);
  EXPECT_EQ(8u, g.qry[0].trans);
  ASSERT_EQ(1u, g.qry[0].recs.size());
  EXPECT_EQ(15u, g.qry[0].recs[0].type_trelkext);
  EXPECT_EQ(22u, g.qry[0].recs[0].rev1_trelkext);
  EXPECT_EQ(reinterpret_cast<uint64_t>(k.key()) + 80, pl<uint64_t>(g.qry[0].recs[0], 0));
  EXPECT_EQ(2u, pl<uint32_t>(g.qry[0].recs[0], 36));  // sub-id of jev transport 9
  EXPECT_EQ(0x0102030405060708ull, *reinterpret_cast<uint64_t *>(out));

  rec.trans = 1;
  EXPECT_EQ(0u, jev_getopt(&rs, JEV_OPT_TRANSKEY, &rec, &len));
  EXPECT_EQ(0u, pl<uint32_t>(g.qry[1].recs[0], 36));
  // Transports without a mapping are refused before the transport is asked.
  for (uint32_t t : {6u, 13u, 14u}) {
    rec.trans = t;
    EXPECT_EQ(1u, jev_getopt(&rs, JEV_OPT_TRANSKEY, &rec, &len)) << t;
  }
  EXPECT_EQ(2u, g.qry.size());
  // A failing query is a failure.
  rec.trans = 1;
  g.qry_status = TRELK_ERROR;
  EXPECT_EQ(1u, jev_getopt(&rs, JEV_OPT_TRANSKEY, &rec, &len));
  EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs);

  // A setopt option given to getopt: 1, status untouched.
  rs = {5, 6};
  EXPECT_EQ(1u, jev_getopt(&rs, JEV_OPT_GRPSER, &rec, &len));
  EXPECT_EQ(5u, rs.ret_jev_rqs);
  EXPECT_EQ(6u, rs.err_jev_rqs);
}

TEST_F(QOpt, GetoptDeviceContextPassesWhatIsGiven) {
  uint8_t out[24], callerrec[64];
  struct {
    uint32_t present, pad;
    void *tctx;
    uint32_t trans, pad2;
    uint8_t *ptr;
    uint32_t v32, pad3;
    uint64_t v64;
    void *out;
  } rec = {0, 0, nullptr, 3, 0, callerrec, 0, 0, 0, out};
  static_assert(sizeof rec == 56, "record");
  uint64_t len = 56;
  jev_rqs rs{};
  EXPECT_EQ(0u, jev_getopt(&rs, JEV_OPT_IBDEVCTX, &rec, &len));
  ASSERT_EQ(1u, g.qry.size());
  EXPECT_EQ(23u, g.qry[0].code);
  EXPECT_EQ(24u, g.qry[0].recs[0].type_trelkext);
  EXPECT_EQ(34u, g.qry[0].recs[0].rev1_trelkext);
  EXPECT_EQ(1u, pl<uint32_t>(g.qry[0].recs[0], 32));
  EXPECT_EQ(reinterpret_cast<uint64_t>(callerrec + 16), pl<uint64_t>(g.qry[0].recs[0], 0));
  rec.present = 2;  // a 32-bit value announced but not given
  EXPECT_EQ(1u, jev_getopt(&rs, JEV_OPT_IBDEVCTX, &rec, &len));
}

TEST_F(QOpt, GetoptKeyCompare) {
  KeyBuf a(144, 0x11), b(144, 0x11), c(120, 0x11), tiny(20, 0x11);
  struct {
    uint32_t flags, pad;
    jev_key *a, *b;
    uint32_t result, pad2;
  } rec = {2, 0, a.key(), a.key(), 9, 0};
  uint64_t len = 32;
  jev_rqs rs{9, 9};
  EXPECT_EQ(0u, jev_getopt(&rs, JEV_OPT_KEYCMP, &rec, &len));
  EXPECT_EQ(1u, rec.result);
  rec.b = c.key();  // other total length
  EXPECT_EQ(0u, jev_getopt(&rs, JEV_OPT_KEYCMP, &rec, &len));
  EXPECT_EQ(0u, rec.result);
  EXPECT_EQ(0u, rs.ret_jev_rqs);
  b.b[100] = 0x22;  // transport parts differ
  rec.b = b.key();
  rec.flags = 3;
  EXPECT_EQ(0u, jev_getopt(&rs, JEV_OPT_KEYCMP, &rec, &len));
  EXPECT_EQ(0u, rec.result);
  rec.flags = 0;
  EXPECT_EQ(1u, jev_getopt(&rs, JEV_OPT_KEYCMP, &rec, &len));
  // A length below the key header is not compared past the key's end.
  rec.flags = 2;
  rec.a = tiny.key();
  rec.b = tiny.key();
  EXPECT_EQ(1u, jev_getopt(&rs, JEV_OPT_KEYCMP, &rec, &len));
  EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs);
}

TEST_F(QOpt, GetoptKeyCompareRefusesKeysThatAreNoKeys) {
  struct KeyCmp {
    uint32_t flags, pad;
    jev_key *a, *b;
    uint32_t result, pad2;
  };
  uint64_t len = 32;
  // Two equal keys of the largest length there is (the header and the
  // transport's key), each ending at an unreadable page: compared in full,
  // and not a byte past either end.
  GuardedKey a(144, 0x11), b(144, 0x11);
  ASSERT_NE(nullptr, a.map);
  ASSERT_NE(nullptr, b.map);
  for (uint32_t flags : {1u, 2u}) {
    KeyCmp rec = {flags, 0, a.key(), b.key(), 9, 0};
    jev_rqs rs{9, 9};
    EXPECT_EQ(0u, jev_getopt(&rs, JEV_OPT_KEYCMP, &rec, &len)) << flags;
    EXPECT_EQ(1u, rec.result) << flags;
    EXPECT_EQ(0u, rs.ret_jev_rqs) << flags;
  }

  // Each broken header field, on either key or on both: {1, 4}, nothing
  // compared, the result word untouched.
  struct Case {
    const char *what;
    void (*spoil)(jev_key *);
  } cases[] = {
      {"other byte order", [](jev_key *k) { k->estr_jev_key = 0x04030201u; }},
      {"wrong magic", [](jev_key *k) { k->magic_jev_key = JEV_HDR_MAGIC; }},
      {"version 0", [](jev_key *k) { k->version_jev_key = 0; }},
      {"version 2", [](jev_key *k) { k->version_jev_key = 2; }},
      {"header length 64", [](jev_key *k) { k->hdrlen_jev_key = 64; }},
      {"total length below the header", [](jev_key *k) { k->len_jev_key = 79; }},
      {"total length one past the largest key", [](jev_key *k) { k->len_jev_key = 145; }},
      {"garbage total length", [](jev_key *k) { k->len_jev_key = 0xfffffff0u; }},
  };
  for (const Case &c : cases) {
    for (int which = 0; which < 3; which++) {
      GuardedKey x(144, 0x11), y(144, 0x11);
      ASSERT_NE(nullptr, x.map);
      ASSERT_NE(nullptr, y.map);
      if (which != 1) c.spoil(x.key());
      if (which != 0) c.spoil(y.key());
      for (uint32_t flags : {1u, 2u}) {
        KeyCmp rec = {flags, 0, x.key(), y.key(), 9, 0};
        jev_rqs rs{0, 0};
        EXPECT_EQ(1u, jev_getopt(&rs, JEV_OPT_KEYCMP, &rec, &len)) << c.what << " " << which << " " << flags;
        EXPECT_EQ(JEV_FAIL, rs.ret_jev_rqs) << c.what;
        EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs) << c.what;
        EXPECT_EQ(9u, rec.result) << c.what;
      }
    }
  }
}

TEST_F(QOpt, SetoptTable) {
  jev_rqs rs{9, 9};
  // Group serial: a bad handle changes nothing; a good one sets the serial.
  struct {
    jev_ctx *ctx;
    uint32_t serial, pad;
  } gs = {reinterpret_cast<jev_ctx *>(&rs), 77, 0};
  uint64_t len = 16;
  uint32_t before = ctx_->grpser_jev_ctx;
  EXPECT_EQ(1u, jev_setopt(&rs, JEV_OPT_GRPSER, &gs, &len));
  EXPECT_EQ(before, ctx_->grpser_jev_ctx);
  gs.ctx = ctx_;
  EXPECT_EQ(0u, jev_setopt(&rs, JEV_OPT_GRPSER, &gs, &len));
  EXPECT_EQ(77u, ctx_->grpser_jev_ctx);
  EXPECT_EQ(0u, rs.ret_jev_rqs);
  EXPECT_EQ(0u, rs.err_jev_rqs);

  // Memory-attribute callback: once per context.
  struct {
    jev_ctx *ctx;
    jev_attrcb_fn cb;
    void *cbctx;
  } ma = {ctx_, [](jev_ctx *, void *, uint64_t, uint64_t, jev_memattr *) -> uint32_t { return 0; }, nullptr};
  len = 24;
  EXPECT_EQ(0u, jev_setopt(&rs, JEV_OPT_MEMATTRCB, &ma, &len));
  EXPECT_EQ(1u, jev_setopt(&rs, JEV_OPT_MEMATTRCB, &ma, &len));
  EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs);

  // METAFDS: bit 0 wins; the transport's answer is mapped, not judged.
  struct {
    jev_ctx *ctx;
    uint64_t flags;
  } mf = {ctx_, 3};
  EXPECT_EQ(JEV_RETRY, jev_setopt(&rs, JEV_OPT_METAFDS, &mf, nullptr));
  ASSERT_EQ(1u, g.opts.size());
  EXPECT_EQ(TRELK_OPT_METAFDS, g.opts[0].opt);
  ASSERT_EQ(8u, g.opts[0].value.size());
  EXPECT_EQ(1u, g.opts[0].value[0]);
  EXPECT_EQ(JEV_RETRY, rs.ret_jev_rqs);
  mf.flags = 4;  // neither bit: refused, the process goes on
  EXPECT_EQ(1u, jev_setopt(&rs, JEV_OPT_METAFDS, &mf, nullptr));
  EXPECT_EQ(1u, g.opts.size());

  // KEYATTR: a zero value is refused before the handle is looked at.
  KeyBuf k(144, 0);
  struct {
    jev_ctx *ctx;
    jev_key *key;
    uint64_t v1, v2;
  } ka = {reinterpret_cast<jev_ctx *>(uintptr_t{0x10}), k.key(), 0, 5};
  len = 32;
  EXPECT_EQ(1u, jev_setopt(&rs, JEV_OPT_KEYATTR, &ka, &len));
  ka.ctx = ctx_;
  ka.v1 = 4;
  EXPECT_EQ(JEV_RETRY, jev_setopt(&rs, JEV_OPT_KEYATTR, &ka, &len));
  ASSERT_EQ(2u, g.opts.size());
  EXPECT_EQ(32u, g.opts[1].value.size());

  EXPECT_EQ(1u, jev_setopt(&rs, 99, &ka, &len));
  EXPECT_EQ(1u, jev_setopt(&rs, JEV_OPT_GRPSER, nullptr, &len));
}

TEST_F(QOpt, SizesAndAttributes) {
  ctx_->lpidsz_jev_ctx = 20;
  EXPECT_EQ(60u, jev_sz(ctx_, 0));
  ctx_->flags_jev_ctx |= JEV_CTXF_INSTINFO;
  EXPECT_EQ(72u, jev_sz(ctx_, 0));
  ctx_->lpidsz_jev_ctx = 24;
  EXPECT_EQ(72u, jev_sz(ctx_, 0));
  ctx_->flags_jev_ctx &= ~JEV_CTXF_INSTINFO;
  ctx_->lkeysz_jev_ctx = 24;
  EXPECT_EQ(104u, jev_sz(ctx_, 1));
  EXPECT_EQ(0u, jev_sz(ctx_, 2));
  EXPECT_EQ(~0ull, jev_sz(ctx_, 3));
  EXPECT_EQ(~0ull, jev_sz(reinterpret_cast<jev_ctx *>(&g), 0));

  jev_rqs rs{5, 5};
  uint64_t out = 0;
  EXPECT_EQ(1u, jev_qry(ctx_, &rs, &out, 13, nullptr));
  EXPECT_EQ(1u, jev_qry(reinterpret_cast<jev_ctx *>(&g), &rs, &out, 7, nullptr));
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &out, jevAttrConst40, nullptr));
  EXPECT_EQ(40u, out);
  EXPECT_EQ(5u, rs.ret_jev_rqs);  // success leaves the status untouched

  uint32_t ver[2] = {6, 0};
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, ver, jevAttrVersion, nullptr));
  EXPECT_EQ(0xffffu, ver[1]);
  ver[0] = 0;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, ver, jevAttrVersion, nullptr));
  EXPECT_EQ(ctx_->version_jev_ctx, ver[1]);
  ver[0] = 3;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, ver, jevAttrVersion, nullptr));
  EXPECT_EQ(2u, ver[1]);
  EXPECT_EQ(1u, jev_qry(ctx_, &rs, nullptr, jevAttrVersion, nullptr));

  // Transport id: asked once while unknown, then cached.
  stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
  ctx_->ltrans_jev_ctx = 0;
  g.qry_answer = 2;
  uint32_t t = 0;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &t, jevAttrTrans, nullptr));
  EXPECT_EQ(3u, t);
  EXPECT_EQ(2u, ctx_->ltrans_jev_ctx);
  ASSERT_EQ(1u, g.qry.size());
  EXPECT_EQ(4u, g.qry[0].code);
  size_t lines = cap.lines().size();
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &t, jevAttrTrans, nullptr));
  EXPECT_EQ(3u, t);
  EXPECT_EQ(1u, g.qry.size());
  EXPECT_EQ(lines, cap.lines().size());

  // Transport kind, capabilities, facilities, silent sends, connection data.
  struct {
    uint32_t ltrans, mtrans, kind;
  } kinds[] = {{2, 3, 0}, {3, 7, 0}, {3, 1, 1}, {1, 2, 1}};
  for (auto &k : kinds) {
    ctx_->ltrans_jev_ctx = k.ltrans;
    ctx_->mtrans_jev_ctx = k.mtrans;
    uint32_t v = 9;
    EXPECT_EQ(0u, jev_qry(ctx_, &rs, &v, jevAttrTransKind, nullptr));
    EXPECT_EQ(k.kind, v) << k.ltrans << "/" << k.mtrans;
  }
  ctx_->ltrans_jev_ctx = 2;
  ctx_->mtrans_jev_ctx = 3;
  uint32_t caps = 9;
  ctx_->args_jev_ctx.flags_jev_initargs = jevfacilRDMA | jevfacilZCOPY | jevinitFORCE;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &caps, jevAttrCaps, nullptr));
  EXPECT_EQ(jevfacilRDMA, caps);  // transport 3 offers what is asked of RDMA and atomics
  ctx_->state_jev_ctx = FINITjevstate;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &caps, jevAttrCaps, nullptr));
  EXPECT_EQ(jevfacilRDMA | jevfacilZCOPY, caps);
  ctx_->state_jev_ctx = PINITjevstate;
  ctx_->args_jev_ctx.flags_jev_initargs = 0;
  ctx_->facil_jev_ctx = 0x27;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &caps, jevAttrFacil, nullptr));
  EXPECT_EQ(7u, caps);
  uint64_t u = 9;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &u, jevAttrSilentSends, nullptr));
  EXPECT_EQ(0u, u);
  g.qry_answer = 256;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &u, jevAttrConnDataSz, nullptr));
  EXPECT_EQ(256u, u);
  EXPECT_EQ(6u, g.qry.back().code);
  g.qry_status = TRELK_ERROR;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &u, jevAttrConnDataSz, nullptr));  // 0 whatever the query answers
  g.qry_status = TRELK_DONE;
  // Port capabilities: the answer record starts as version 1, zero bits.
  jev_portcaps pc;
  memset(&pc, 0xff, sizeof pc);
  uint32_t r8 = jev_qry(ctx_, &rs, &pc, jevAttrPortCaps, nullptr);
  EXPECT_EQ(1u, pc.version_jev_portcaps);
  if (r8 != 0) {
    EXPECT_EQ(0u, pc.caps_jev_portcaps);
  }

  // The dump writes neither the status pair nor an output area.
  rs = {7, 7};
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, nullptr, jevAttrDump, nullptr));
  EXPECT_EQ(7u, rs.ret_jev_rqs);
  EXPECT_EQ(7u, rs.err_jev_rqs);
}

TEST_F(QOpt, NameAttributes) {
  ctx_->lpidsz_jev_ctx = 20;
  std::vector<uint8_t> n1(60, 0), n2(72, 0);
  auto head = [](std::vector<uint8_t> &b, uint32_t v) {
    uint32_t w[3] = {JEV_BYTE_ORDER_WORD, JEV_NAME_MAGIC, v};
    memcpy(b.data(), w, sizeof w);
  };
  head(n1, 1);
  uint64_t l1 = 60;
  memcpy(n1.data() + 16, &l1, 8);
  head(n2, 2);
  uint16_t l2[2] = {72, 48};
  memcpy(n2.data() + 12, l2, 4);
  uint32_t rpid = 4242;
  memcpy(n2.data() + 36, &rpid, 4);

  trelkext ne;
  jevt::make_ext(&ne, jevextNAME);
  jev_rqs rs{0, 0};
  uint32_t out = 9;
  EXPECT_EQ(1u, jev_qry(ctx_, &rs, &out, jevAttrNameChk, nullptr));
  EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs);
  EXPECT_EQ(1u, jev_qry(ctx_, &rs, &out, jevAttrNameGetRpid, nullptr));
  EXPECT_EQ(JEV_ERR_UNKNOWN, rs.err_jev_rqs);

  jevt::put<void *>(&ne, 0, n2.data());
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &out, jevAttrNameChk, &ne));
  EXPECT_EQ(1u, out);
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &out, jevAttrNameGetRpid, &ne));
  EXPECT_EQ(4242u, out);
  jevt::put<void *>(&ne, 0, n1.data());
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &out, jevAttrNameGetRpid, &ne));
  EXPECT_EQ(0u, out);

  // A name of the other byte order: unusable, a failure for 11 and 12 and
  // the answer 0 for 10.
  uint32_t swapped = 0x04030201;
  memcpy(n1.data(), &swapped, 4);
  out = 9;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &out, jevAttrNameChk, &ne));
  EXPECT_EQ(0u, out);
  rs = {0, 0};
  uint64_t ip = 0;
  EXPECT_EQ(1u, jev_qry(ctx_, &rs, &ip, jevAttrNameGetIP, &ne));
  EXPECT_EQ(JEV_FAIL, rs.ret_jev_rqs);
  EXPECT_EQ(JEV_ERR_GRPDOWN, rs.err_jev_rqs);
  EXPECT_TRUE(g.qry.empty());

  // A usable name goes to the transport with its port id.
  jevt::put<void *>(&ne, 0, n2.data());
  g.qry_answer = 0x7f000001;
  EXPECT_EQ(0u, jev_qry(ctx_, &rs, &ip, jevAttrNameGetIP, &ne));
  EXPECT_EQ(0x7f000001u, ip);
  ASSERT_EQ(1u, g.qry.size());
  EXPECT_EQ(19u, g.qry[0].code);
  EXPECT_EQ(18u, g.qry[0].recs[0].type_trelkext);
  EXPECT_EQ(reinterpret_cast<uint64_t>(n2.data() + 48), pl<uint64_t>(g.qry[0].recs[0], 0));
  g.qry_status = TRELK_ERROR;
  EXPECT_EQ(1u, jev_qry(ctx_, &rs, &ip, jevAttrNameGetIP, &ne));
  EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs);
}

TEST_F(QOpt, ModifyRequests) {
  jev_rqs rs{7, 7};
  jev_modreq req;
  memset(&req, 0, sizeof req);
  req.code_jev_modreq = 5;
  EXPECT_EQ(1u, jev_mod(ctx_, &rs, &req, nullptr));
  EXPECT_EQ(7u, rs.ret_jev_rqs);
  EXPECT_EQ(1u, jev_mod(ctx_, &rs, nullptr, nullptr));

  // Connection data: a length above the transport's maximum is refused and
  // nothing is sent; exactly the maximum is sent.
  g.qry_answer = 64;
  req.code_jev_modreq = JEV_MOD_CONNDATA;
  req.arg_jev_modreq = 0x1234;
  req.val_jev_modreq = 65;
  EXPECT_EQ(1u, jev_mod(ctx_, &rs, &req, nullptr));
  EXPECT_EQ(1u, rs.ret_jev_rqs);
  EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs);
  EXPECT_TRUE(g.mods.empty());
  req.val_jev_modreq = 64;
  EXPECT_EQ(0u, jev_mod(ctx_, &rs, &req, nullptr));
  ASSERT_EQ(1u, g.mods.size());
  EXPECT_EQ(TRELK_MOD_CONNDATA, g.mods[0].code_trelk_modreq);
  EXPECT_EQ(1u, g.mods[0].one_trelk_modreq);
  EXPECT_EQ(1u, g.mods[0].one2_trelk_modreq);
  EXPECT_EQ(0x1234u, g.mods[0].op1_trelk_modreq);
  EXPECT_EQ(64u, g.mods[0].op2_trelk_modreq);
  // The transport asks to retry its size query: that answer, nothing sent.
  g.qry_status = TRELK_RETRY;
  EXPECT_EQ(2u, jev_mod(ctx_, &rs, &req, nullptr));
  EXPECT_EQ(2u, rs.ret_jev_rqs);
  EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs);
  EXPECT_EQ(1u, g.mods.size());

  req.code_jev_modreq = JEV_MOD_PASS14;
  req.arg_jev_modreq = (1ull << 32) | 5;
  req.val_jev_modreq = 0xabcdef0123ull;
  EXPECT_EQ(0u, jev_mod(ctx_, &rs, &req, nullptr));
  EXPECT_EQ(5u, g.mods.back().op1_trelk_modreq);
  EXPECT_EQ(0xabcdef0123ull, g.mods.back().op2_trelk_modreq);
  EXPECT_EQ(TRELK_MOD_PASS14, g.mods.back().code_trelk_modreq);

  // Remote-queue request: NULL or a handle that is no remote queue.
  req.code_jev_modreq = JEV_MOD_RQUE;
  req.arg_jev_modreq = 0;
  rs = {7, 7};
  EXPECT_EQ(1u, jev_mod(ctx_, &rs, &req, nullptr));
  req.arg_jev_modreq = reinterpret_cast<uint64_t>(&req);
  EXPECT_EQ(1u, jev_mod(ctx_, &rs, &req, nullptr));
  EXPECT_EQ(7u, rs.ret_jev_rqs);
  EXPECT_EQ(2u, g.mods.size());

  // The dump without a transport dump level: {0, 0} and nothing sent.
  req.code_jev_modreq = JEV_MOD_DUMP;
  req.arg_jev_modreq = 0;
  req.val_jev_modreq = 0;
  EXPECT_EQ(0u, jev_mod(ctx_, &rs, &req, nullptr));
  EXPECT_EQ(0u, rs.ret_jev_rqs);
  EXPECT_EQ(0u, rs.err_jev_rqs);
  EXPECT_EQ(2u, g.mods.size());
}

TEST_F(QOpt, PortAttributes) {
  jev_rqs rs{7, 7};
  // First stage: no send port; flag 0x8 does not initialise the context.
  EXPECT_EQ(1u, jev_set_port_attr(ctx_, &rs, 1, 2, 0, 0x8, nullptr));
  EXPECT_EQ(PINITjevstate, ctx_->state_jev_ctx);
  EXPECT_EQ(1u, jev_get_port_attr(ctx_, &rs, 1, 2, 0, nullptr));
  EXPECT_EQ(7u, rs.ret_jev_rqs);
  EXPECT_EQ(1u, jev_get_port_attr(reinterpret_cast<jev_ctx *>(&rs), &rs, 1, 2, 0, nullptr));

  uint64_t sendport[8] = {};
  ctx_->lpt_jev_ctx = sendport;
  EXPECT_EQ(0u, jev_set_port_attr(ctx_, &rs, 1, 2, 0, 0xF, nullptr));
  ASSERT_EQ(1u, g.attr_flags.size());
  EXPECT_EQ(7u, g.attr_flags[0]);
  EXPECT_EQ(sendport, g.attr_ports[0]);

  // A queue of another context: refused with a trace line; a garbage
  // handle: refused before anything of it is used.
  alignas(16) uint8_t rec[sizeof(jev_que) + sizeof(jev_lque) + 64] = {};
  jev_que *q = reinterpret_cast<jev_que *>(rec);
  jev_ctx *other = reinterpret_cast<jev_ctx *>(&g);
  q->magic_jev_que = JEV_QUE_MAGIC;
  q->type_jev_que = msgqitypLQUE;
  q->ctx_jev_que = other;
  jev_que_init_pub(other, q);
  trelkext qe;
  jevt::make_ext(&qe, jevextQUEUE);
  jevt::put<void *>(&qe, 0, q);
  stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
  rs = {7, 7};
  EXPECT_EQ(1u, jev_get_port_attr(ctx_, &rs, 1, 2, 0, &qe));
  EXPECT_EQ(7u, rs.ret_jev_rqs);
  bool seen = false;
  for (auto &l : cap.lines()) seen = seen || l.find("jev_get_port_attr: que ctxt") != std::string::npos;
  EXPECT_TRUE(seen);
  jevt::put<void *>(&qe, 0, &sendport[1]);
  EXPECT_EQ(1u, jev_set_port_attr(ctx_, &rs, 1, 2, 0, 0x8, &qe));
  EXPECT_EQ(1u, g.attr_ports.size());
  // A NULL queue handle keeps the send port.
  jevt::put<void *>(&qe, 0, nullptr);
  EXPECT_EQ(0u, jev_get_port_attr(ctx_, &rs, 1, 2, 0, &qe));
  EXPECT_EQ(sendport, g.attr_ports.back());
  jev_que_retire(q);  // the record goes with this frame
}

}  // namespace

namespace {

using qlq::LqTest;
using qlq::rd_plain;

int g_mods = 0;
uint32_t mod_count(trelk_err *, lrqs *r, trelk_ctx *, void *, trelkext *) {
  ++g_mods;
  r->status = TRELK_DONE;
  r->err = 0;
  return TRELK_DONE;
}

// A remote-queue modify request naming a local queue is refused and sends
// nothing.
TEST_F(LqTest, RemoteQueueModifyRefusesALocalQueue) {
  jev_que *q = create(rd_plain, 1, 64);
  ASSERT_NE(nullptr, q);
  g_mods = 0;
  ctx_->lctx_jev_ctx->trelk_mod = mod_count;
  jev_modreq req;
  memset(&req, 0, sizeof req);
  req.code_jev_modreq = JEV_MOD_RQUE;
  req.arg_jev_modreq = reinterpret_cast<uint64_t>(q);
  jev_rqs rs = {7, 7};
  EXPECT_EQ(1u, jev_mod(ctx_, &rs, &req, nullptr));
  EXPECT_EQ(7u, rs.ret_jev_rqs);
  EXPECT_EQ(0, g_mods);
  // The same request as a pass-through code reaches the transport.
  req.code_jev_modreq = JEV_MOD_PASS13;
  EXPECT_EQ(0u, jev_mod(ctx_, &rs, &req, nullptr));
  EXPECT_EQ(1, g_mods);
  EXPECT_EQ(0u, del(q));
}

}  // namespace
