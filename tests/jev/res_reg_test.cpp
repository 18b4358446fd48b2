// Memory registration: access flags, key headers, the key trackers and
// their lookup, unregistration by state, teardown with registered keys.
#include <gtest/gtest.h>

#include "res_fixture.h"

namespace {

using rest::expect_site;
using rest::RecordingSink;
using jevt::ft;
using rest::Lazy;

class Reg : public rest::ResTest {};

// An initialised context (second stage inside jev_init).
struct Ready {
  jevt::Client cl;
  jevt::Init in;
  jev_ctx *ctx = nullptr;
  explicit Ready(uint32_t flags = jevfacilRDMA) : in(&cl) {
    in.a.flags_jev_initargs = flags | jevinitFORCE;
    ctx = in.init();
  }
  ~Ready() {
    if (ctx != nullptr) jevt::fini(ctx);
  }
};

// The registration flags the scripted transport stored in the key.
uint32_t tflags_of(const jev_key *k) {
  uint32_t f;
  memcpy(&f, k->tkey_jev_key + 8, 4);
  return f;
}

TEST_F(Reg, AccessFlagsBecomeTransportFlags) {
  Ready r;
  ASSERT_NE(r.ctx, nullptr);
  static char buf[256];
  struct Case {
    uint32_t access, tflags;
  } const cases[] = {{0, 0}, {1, 4},       {4, 1},       {5, 0},       {0xf, 0},
                     {2, 0}, {0x10, 0x40}, {0x30, 0xc0}, {0x11, 0x44}, {0x34, 0xc1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.access);
    jev_rqs rs{9, 9};
    jev_key *k = jev_register(r.ctx, &rs, buf, sizeof(buf), c.access, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(rs.ret_jev_rqs, 9u);  // untouched on success
    EXPECT_EQ(tflags_of(k), c.tflags);
    EXPECT_EQ(jev_unregister(r.ctx, k, 0, 0), 0u);
  }
  // 0x20 without 0x10 stays in the flags: refused as 0x2f.
  stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
  jev_rqs rs{0, 0};
  EXPECT_EQ(jev_register(r.ctx, &rs, buf, sizeof(buf), 0x20, nullptr), nullptr);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_INVAL);
  EXPECT_EQ(rest::trace_count("REGISTER: Invalid Registration flag 0x2f"), 1u);
  EXPECT_EQ(rest::trace_count("REGISTER: Failed addr"), 1u);
  EXPECT_EQ(ft().count("reg"), 10u);
  EXPECT_TRUE(ft().regs.empty());
}

TEST_F(Reg, KeyHeaderAndRegkeyExtension) {
  Ready r;
  ASSERT_NE(r.ctx, nullptr);
  static char buf[100];
  trelkext other, rk;
  jevt::make_ext(&rk, jevextREGKEY);
  jevt::make_ext(&other, jevextTOS, &rk);
  stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
  jev_rqs rs{0, 0};
  jev_key *k = jev_register(r.ctx, &rs, buf, sizeof(buf), 0, &other);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->estr_jev_key, 0x01020304u);
  EXPECT_EQ(k->magic_jev_key, 0xbbcddcbbu);
  EXPECT_EQ(k->version_jev_key, 1u);
  EXPECT_EQ(k->hdrlen_jev_key, 80u);
  EXPECT_EQ(k->len_jev_key, 80u + r.ctx->lkeysz_jev_ctx);
  EXPECT_EQ(k->flags_jev_key, 0u);
  EXPECT_EQ(k->instid_jev_key, 0u);
  EXPECT_EQ(k->addr_jev_key, uint64_t(uintptr_t(buf)));
  EXPECT_EQ(k->rlen_jev_key, sizeof(buf));
  EXPECT_EQ(k->grpid_jev_key, 0u);
  EXPECT_EQ(k->rpser_jev_key, 0u);
  EXPECT_EQ(jevt::get<const void *>(&rk, 0), static_cast<const void *>(k->tkey_jev_key));
  EXPECT_EQ(jevt::get<uint32_t>(&rk, 32), 64u);
  EXPECT_EQ(rest::trace_count("JEV_REGISTER_INT: ADDR"), 1u);
  EXPECT_EQ(rest::trace_count("REGISTER: Registering"), 1u);
  EXPECT_EQ(jev_sz(r.ctx, 1), k->len_jev_key);

  // With instance information the key names the instance.
  r.ctx->flags_jev_ctx |= JEV_CTXF_INSTINFO;
  r.ctx->instid_jev_ctx = 7;
  r.ctx->grpid_jev_ctx = 11;
  r.ctx->grpser_jev_ctx = 12;
  r.ctx->rpid_jev_ctx = 13;
  r.ctx->rpser_jev_ctx = 14;
  jev_key *k2 = jev_register(r.ctx, &rs, buf, 10, 0, nullptr);
  ASSERT_NE(k2, nullptr);
  EXPECT_EQ(k2->flags_jev_key, 1u);
  EXPECT_EQ(k2->instid_jev_key, 7u);
  EXPECT_EQ(k2->grpid_jev_key, 11u);
  EXPECT_EQ(k2->grpser_jev_key, 12u);
  EXPECT_EQ(k2->rpid_jev_key, 13u);
  EXPECT_EQ(k2->rpser_jev_key, 14u);
  EXPECT_EQ(k2->rlen_jev_key, 10u);
  EXPECT_EQ(jev_unregister(r.ctx, k, 0, 0), 0u);
  EXPECT_EQ(jev_unregister(r.ctx, k2, 0, 0), 0u);
}

TEST_F(Reg, RefusalsLeaveNothingBehind) {
  static char buf[64];
  // No facility: refused before anything is allocated.
  {
    Ready r(0);
    ASSERT_NE(r.ctx, nullptr);
    size_t blocks = r.cl.live_blocks();
    jev_rqs rs{0, 0};
    EXPECT_EQ(jev_register(r.ctx, &rs, buf, 8, 0, nullptr), nullptr);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_INVAL);
    EXPECT_EQ(r.cl.live_blocks(), blocks);
    EXPECT_EQ(ft().count("reg"), 0u);
  }
  Ready r;
  ASSERT_NE(r.ctx, nullptr);
  size_t blocks = r.cl.live_blocks();
  int64_t trackers = stub_horvu_coll_live(r.ctx->keytkr_jev_ctx);
  // The transport asks to retry, or refuses.
  for (uint32_t st : {TRELK_RETRY, TRELK_ERROR}) {
    ft().reg_status = st;
    jev_rqs rs{0, 0};
    EXPECT_EQ(jev_register(r.ctx, &rs, buf, 8, 0, nullptr), nullptr);
    EXPECT_EQ(rs.ret_jev_rqs, st == TRELK_RETRY ? JEV_RETRY : JEV_FAIL);
    EXPECT_EQ(rs.err_jev_rqs, jev_lerr2merr(nullptr, TRELK_ENOMEM));
    EXPECT_EQ(r.cl.live_blocks(), blocks);
    EXPECT_EQ(stub_horvu_coll_live(r.ctx->keytkr_jev_ctx), trackers);
  }
  ft().reg_status = TRELK_DONE;
  // No memory for the key.
  {
    r.cl.fail_at = r.cl.mallocs + 1;
    jev_rqs rs{0, 0};
    EXPECT_EQ(jev_register(r.ctx, &rs, buf, 8, 0, nullptr), nullptr);
    r.cl.fail_at = 0;
    EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
    EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
    EXPECT_EQ(r.cl.live_blocks(), blocks);
  }
  // No tracker element.
  {
    stub::Inject inj("horvu.coll.alloc|name=JEV KEY TRACKER", 1, 1);
    jev_rqs rs{0, 0};
    EXPECT_EQ(jev_register(r.ctx, &rs, buf, 8, 0, nullptr), nullptr);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
    EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
    EXPECT_EQ(r.cl.live_blocks(), blocks);
  }
  // The collection refuses the tracker: the registration is undone.
  {
    stub::Inject inj("horvu.coll.insert|name=JEV KEY TRACKER", 1, 1);
    ft().calls.clear();
    jev_rqs rs{0, 0};
    EXPECT_EQ(jev_register(r.ctx, &rs, buf, 8, 0, nullptr), nullptr);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
    EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_KEYTKR);
    EXPECT_EQ(ft().calls, (std::vector<std::string>{"reg", "dereg"}));
    EXPECT_TRUE(ft().regs.empty());
    EXPECT_EQ(r.cl.live_blocks(), blocks);
    EXPECT_EQ(stub_horvu_coll_live(r.ctx->keytkr_jev_ctx), trackers);
  }
  EXPECT_TRUE(jev_list_empty(&r.ctx->keytkrs_jev_ctx));
}

TEST_F(Reg, UnregisterAnswersByStateAndKey) {
  Ready r;
  ASSERT_NE(r.ctx, nullptr);
  static char buf[64];
  jev_rqs rs{0, 0};
  jev_key *k = jev_register(r.ctx, &rs, buf, 8, 0, nullptr);
  ASSERT_NE(k, nullptr);
  ft().calls.clear();
  // A NULL key and a key the context never issued.
  EXPECT_EQ(jev_unregister(r.ctx, nullptr, 0, 0), 1u);
  std::vector<uint8_t> sbuf(80 + r.ctx->lkeysz_jev_ctx);
  memcpy(sbuf.data(), k, sbuf.size());
  jev_key &stranger = *reinterpret_cast<jev_key *>(sbuf.data());
  stranger.addr_jev_key ^= 1;
  EXPECT_EQ(jev_unregister(r.ctx, &stranger, 0, 0), 1u);
  EXPECT_EQ(jev_unregister(nullptr, k, 0, 0), 1u);
  // A context failed, closing or dead answers 1 and asks the transport nothing.
  for (uint32_t st : {uint32_t(FAILEDjevstate), uint32_t(CLOSINGjevstate), uint32_t(NONEjevstate)}) {
    r.ctx->state_jev_ctx = st;
    EXPECT_EQ(jev_unregister(r.ctx, k, 0, 0), 1u);
  }
  r.ctx->state_jev_ctx = FINITjevstate;
  EXPECT_TRUE(ft().calls.empty());
  // A deregistration that is not done at once keeps key and tracker.
  auto saved = r.ctx->lctx_jev_ctx->trelk_dereg;
  r.ctx->lctx_jev_ctx->trelk_dereg = [](trelk_err *, lrqs *l, trelk_ctx *, void *, void *, uint32_t,
                                        uint64_t) -> uint32_t {
    l->status = TRELK_INPROGRESS;
    return TRELK_INPROGRESS;
  };
  EXPECT_EQ(jev_unregister(r.ctx, k, 0, 0), JEV_INPROGRESS);
  EXPECT_EQ(jev_find_keytracker(r.ctx, k)->key_jev_keytracker, k);
  r.ctx->lctx_jev_ctx->trelk_dereg = saved;
  EXPECT_EQ(jev_unregister(r.ctx, k, 0, 0), 0u);
  EXPECT_EQ(jev_find_keytracker(r.ctx, &stranger), nullptr);
  EXPECT_TRUE(ft().regs.empty());

  // On a context whose second stage has not run there is nothing to find,
  // and the second stage is not run.
  Lazy z;
  ASSERT_EQ(z.ctx->state_jev_ctx, uint32_t(PINITjevstate));
  EXPECT_EQ(jev_unregister(z.ctx, &stranger, 0, 0), 1u);
  EXPECT_EQ(z.ctx->state_jev_ctx, uint32_t(PINITjevstate));
}

// The lookup finds exactly the key asked for, by content, whichever way
// round the collection hands the stored tracker and the probe to the
// compare function.
TEST_F(Reg, KeyTrackerLookupIsExact) {
  Ready r;
  ASSERT_NE(r.ctx, nullptr);
  static char buf[8][32];
  std::vector<jev_key *> keys;
  jev_rqs rs{0, 0};
  for (auto &b : buf) {
    jev_key *k = jev_register(r.ctx, &rs, b, sizeof(b), 0, nullptr);
    ASSERT_NE(k, nullptr);
    keys.push_back(k);
  }
  // The same range twice: two registrations, two keys.
  jev_key *again = jev_register(r.ctx, &rs, buf[3], sizeof(buf[3]), 0, nullptr);
  ASSERT_NE(again, nullptr);
  keys.push_back(again);
  size_t klen = 80 + r.ctx->lkeysz_jev_ctx;
  for (jev_key *k : keys) {
    std::vector<uint8_t> copy(klen);
    memcpy(copy.data(), k, klen);
    jev_keytracker *t = jev_find_keytracker(r.ctx, reinterpret_cast<jev_key *>(copy.data()));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->key_jev_keytracker, k);
    EXPECT_EQ(jev_find_keytracker(r.ctx, k), t);
    // Both argument orders agree.
    jev_keytracker probe{};
    probe.key_jev_keytracker = reinterpret_cast<jev_key *>(copy.data());
    EXPECT_EQ(jev_keytkr_cmpfn(t, &probe), 0u);
    EXPECT_EQ(jev_keytkr_cmpfn(&probe, t), 0u);
    copy[klen - 1] ^= 0x80;  // differs only in the last byte of the transport key
    EXPECT_EQ(jev_find_keytracker(r.ctx, reinterpret_cast<jev_key *>(copy.data())), nullptr);
    uint32_t ab = jev_keytkr_cmpfn(t, &probe), ba = jev_keytkr_cmpfn(&probe, t);
    EXPECT_NE(ab, 0u);
    EXPECT_EQ(ab + ba, 3u);  // one says before, the other after
  }
  // The same key pointer is equal without looking at the bytes.
  jev_keytracker a{}, b{};
  a.key_jev_keytracker = b.key_jev_keytracker = reinterpret_cast<jev_key *>(uintptr_t(16));
  a.keylen_jev_keytracker = 1u << 30;
  EXPECT_EQ(jev_keytkr_cmpfn(&a, &b), 0u);

  for (jev_key *k : keys) EXPECT_EQ(jev_unregister(r.ctx, k, 0, 0), 0u);
  EXPECT_EQ(stub_horvu_coll_live(r.ctx->keytkr_jev_ctx), 0);
}

TEST_F(Reg, TeardownDeregistersAndFreesEveryKey) {
  auto r = std::make_unique<Ready>();
  ASSERT_NE(r->ctx, nullptr);
  static char buf[4][16];
  jev_rqs rs{0, 0};
  for (auto &b : buf) ASSERT_NE(jev_register(r->ctx, &rs, b, sizeof(b), 0, nullptr), nullptr);
  EXPECT_EQ(ft().regs.size(), 4u);
  ft().calls.clear();
  EXPECT_EQ(jevt::fini(r->ctx), 0u);
  r->ctx = nullptr;
  EXPECT_EQ(ft().count("dereg"), 4u);
  EXPECT_TRUE(ft().regs.empty());
  EXPECT_EQ(r->cl.live_blocks(), 0u);
  EXPECT_EQ(r->cl.bad_frees, 0u);
}

TEST_F(Reg, RegistrationRunsTheSecondStage) {
  Lazy z;
  ASSERT_EQ(z.ctx->state_jev_ctx, uint32_t(PINITjevstate));
  static char buf[16];
  jev_rqs rs{0, 0};
  jev_key *k = jev_register(z.ctx, &rs, buf, sizeof(buf), 0, nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(z.ctx->state_jev_ctx, uint32_t(FINITjevstate));
  // A dead context refuses.
  z.ctx->state_jev_ctx = FAILEDjevstate;
  EXPECT_EQ(jev_register(z.ctx, &rs, buf, sizeof(buf), 0, nullptr), nullptr);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_CTXDOWN);
  z.ctx->state_jev_ctx = FINITjevstate;
}

TEST_F(Reg, ByteOrderOfPeerKeys) {
  alignas(8) uint8_t kb[JEV_KEY_HDRLEN + TRELK_KEY_SIZE] = {};
  jev_key &k = *reinterpret_cast<jev_key *>(kb);
  EXPECT_EQ(jev_convert_key(nullptr), 0);
  k.estr_jev_key = 0x04030201u;  // a peer of the other byte order
  EXPECT_EQ(jev_convert_key(&k), 0);
  k.estr_jev_key = 0x01020304u;
  EXPECT_EQ(jev_convert_key(&k), 1);
  // The fixed header words a key of this host carries.
  k.magic_jev_key = JEV_KEY_MAGIC;
  k.version_jev_key = JEV_KEY_VERSION;
  k.hdrlen_jev_key = JEV_KEY_HDRLEN;
  k.len_jev_key = sizeof kb;

  // Through a context: the refusal is a trace line, never the end of the
  // process.
  Lazy z;
  stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
  EXPECT_EQ(jev_check_peer_key(z.ctx, &k), 1);
  k.estr_jev_key = 0x04030201u;
  EXPECT_EQ(jev_check_peer_key(z.ctx, &k), 0);
  EXPECT_EQ(jev_check_peer_key(z.ctx, nullptr), 0);
  EXPECT_EQ(rest::trace_count("in another byte order (0x04030201)"), 1u);
  EXPECT_EQ(rest::trace_count("no remote key"), 1u);
}

// Every header word of a peer's key is checked before the key is used;
// its declared length is bounded by the context's key size (or, without a
// context, the transport's).
TEST_F(Reg, PeerKeyHeaderChecks) {
  Lazy z;
  ASSERT_NE(z.ctx, nullptr);
  const uint32_t full = static_cast<uint32_t>(JEV_KEY_HDRLEN + z.ctx->lkeysz_jev_ctx);
  ASSERT_GT(full, JEV_KEY_HDRLEN);
  struct Case {
    const char *what;
    void (*edit)(jev_key *, uint32_t full);
    int usable;  // with the context
    const char *line;
    int usable_alone = 0;  // without a context (the key comparison)
  } const cases[] = {
      {"whole key", [](jev_key *, uint32_t) {}, 1, nullptr, 1},
      {"header alone: no transport key to hand on", [](jev_key *k, uint32_t) { k->len_jev_key = JEV_KEY_HDRLEN; }, 0,
       "of 80 bytes (144 to 144)", 1},
      {"one byte short", [](jev_key *k, uint32_t f) { k->len_jev_key = f - 1; }, 0, "of 143 bytes", 1},
      {"other byte order", [](jev_key *k, uint32_t) { k->estr_jev_key = 0x04030201u; }, 0, "another byte order"},
      {"name magic", [](jev_key *k, uint32_t) { k->magic_jev_key = 0xccaddaccu; }, 0, "with magic 0xccaddacc"},
      {"swapped magic", [](jev_key *k, uint32_t) { k->magic_jev_key = 0xbbdccdbbu; }, 0, "with magic 0xbbdccdbb"},
      {"version 2", [](jev_key *k, uint32_t) { k->version_jev_key = 2; }, 0, "version 2 header 80"},
      {"version 0", [](jev_key *k, uint32_t) { k->version_jev_key = 0; }, 0, "version 0 header 80"},
      {"header 64", [](jev_key *k, uint32_t) { k->hdrlen_jev_key = 64; }, 0, "version 1 header 64"},
      {"shorter than its header", [](jev_key *k, uint32_t) { k->len_jev_key = 79; }, 0, "of 79 bytes"},
      {"longer than a key", [](jev_key *k, uint32_t f) { k->len_jev_key = f + 1; }, 0, "of 145 bytes (144 to 144)"},
      {"length all ones", [](jev_key *k, uint32_t) { k->len_jev_key = 0xffffffffu; }, 0, "of 4294967295 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buf(full, 0x5a);
    jev_key *k = reinterpret_cast<jev_key *>(buf.data());
    k->estr_jev_key = JEV_BYTE_ORDER_WORD;
    k->magic_jev_key = JEV_KEY_MAGIC;
    k->version_jev_key = JEV_KEY_VERSION;
    k->hdrlen_jev_key = JEV_KEY_HDRLEN;
    k->len_jev_key = full;
    c.edit(k, full);
    stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
    EXPECT_EQ(jev_check_peer_key(z.ctx, k), c.usable);
    if (c.line != nullptr) {
      EXPECT_EQ(rest::trace_count(c.line), 1u);
    }
    // Without a context: no line.
    EXPECT_EQ(jev_check_peer_key(nullptr, k), c.usable_alone);
  }
}

// Refusals of registration and unregistration are error lines (id 0); the
// ones that end in an empty "%s" are of class 10.
TEST_F(Reg, RegistrationTraceSites) {
  Lazy z(jevfacilRDMA);
  ASSERT_NE(z.ctx, nullptr);
  jev_rqs rs{0, 0};
  ASSERT_EQ(z.stage(&rs), 0u);
  static char buf[64];
  {
    RecordingSink s(z.ctx);
    EXPECT_EQ(jev_register(z.ctx, &rs, buf, sizeof(buf), 0x20, nullptr), nullptr);
    jev_key bogus{};
    EXPECT_EQ(jev_unregister(z.ctx, &bogus, 0, 0), 1u);
    EXPECT_EQ(jev_unregister(z.ctx, nullptr, 0, 0), 1u);
    uint32_t facil = z.ctx->facil_jev_ctx;
    z.ctx->facil_jev_ctx = 0x20;
    EXPECT_EQ(jev_register_int(z.ctx, &rs, buf, sizeof(buf), 1, nullptr), nullptr);
    z.ctx->facil_jev_ctx = facil;
    EXPECT_EQ(jev_check_peer_key(z.ctx, nullptr), 0);
  }
  expect_site("REGISTER: Invalid Registration flag 0x2f", 0, 255, 9, 256);
  expect_site("REGISTER: Failed addr", 0, 255, 9, 256);
  expect_site("jev_unregister: Failed to find key tracker", 0, 255, 9, 256);
  expect_site("jev_unregister: key = ", 0, 255, 9, 256);
  expect_site("MSGQ NOT INIT for REGISTRATION\n", 0, 255, 10, 256);
  expect_site("jev_convert_key: no remote key\n", 0, 255, 10, 256);
  // a registration still writes its two lines with the registration id
  {
    RecordingSink s(z.ctx);
    jev_key *k = jev_register(z.ctx, &rs, buf, sizeof(buf), 0, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(jev_unregister(z.ctx, k, 0, 0), 0u);
  }
  expect_site("JEV_REGISTER_INT: ADDR", 0x22100006, 4, 9, 4);
  expect_site("REGISTER: Registering", 0x22100006, 3, 9, 3);
  expect_site("UNREGISTER: Freeing key", 0x22100006, 3, 9, 3);
}

}  // namespace
