// Extension records and chains for new ports, the context's send port
// (creation, transport selection, failures, deletion) and the list of
// user-mode wait ports.
#include <gtest/gtest.h>

#include <memory>

#include "res_fixture.h"

namespace {

using jevt::ft;
using rest::kinds;
using rest::Lazy;
using rest::payload;
using rest::rec;
using K = std::vector<std::pair<uint32_t, uint32_t>>;

class SendPort : public rest::ResTest {};

// A zeroed context record for the builders, which only read fields.
struct BareCtx {
  // The unique_ptr frees the record without any teardown by the library, so nothing a test hangs
  // into it is released with it.
  std::unique_ptr<jev_ctx> p{new jev_ctx()};
  jev_ctx *operator->() { return p.get(); }
  jev_ctx *get() { return p.get(); }
  // The cast to void * keeps the compiler from warning about clearing a class type. p is already
  // allocated here, since member initialisers run before the constructor body.
  BareCtx() { memset(static_cast<void *>(p.get()), 0, sizeof(jev_ctx)); }
};

// Checks the fields that every built record shares. The record holds pointers into itself, 48 and
// 64 bytes from its start, so r may be a copy but at must be the address it was built at.
void expect_header(const trelkext &r, const trelkext *at, uint32_t cls, uint32_t sub, uint32_t rev2) {
  EXPECT_EQ(r.version_trelkext, 1u);
  EXPECT_EQ(r.one_trelkext, 1u);
  EXPECT_EQ(r.type_trelkext, cls);
  EXPECT_EQ(r.rev1_trelkext, sub);
  EXPECT_EQ(r.rev2_trelkext, rev2);
  EXPECT_EQ(r.self_trelkext, reinterpret_cast<const uint8_t *>(at) + 48);
  EXPECT_EQ(r.payload_trelkext, reinterpret_cast<const uint8_t *>(at) + 64);
}

TEST_F(SendPort, PlainSendPortChainAsTheTransportGetsIt) {
  for (uint32_t imd : {0u, 8u}) {
    SCOPED_TRACE(imd);
    // Each round expects exactly one recorded port creation, so the records of the round before
    // have to go first.
    ft().reset();
    jevt::Client cl;
    jevt::Init in(&cl);
    in.a.flags_jev_initargs = jevinitFORCE;  // second stage inside jev_init, no facility: no buffers
    in.a.maximdmno_jev_initargs = imd;
    if (imd) in.a.imdcb_jev_initargs = [](jev_aop *) { return 1; };
    jev_ctx *ctx = in.init();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ft().pcreate_recs.size(), 1u);
    const std::vector<trelkext> &r = ft().pcreate_recs[0];
    // Pairs of type and subtype in chain order.
    EXPECT_EQ(kinds(r), (K{{1, 20}, {1, 1}, {1, 8}, {1, 18}}));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(payload<trelk_ncq *>(r[0], 0), ctx->scq_jev_ctx);
    EXPECT_EQ(payload<trelk_ncq *>(r[0], 8), ctx->imdcq_jev_ctx);
    EXPECT_EQ(payload<uint64_t>(r[1], 0), 0u);
    EXPECT_EQ(payload<uint16_t>(r[1], 32), 512u);
    EXPECT_EQ(payload<uint16_t>(r[1], 34), 8u);
    EXPECT_EQ(r[2].rev2_trelkext, 3u);
    EXPECT_EQ(payload<void *>(r[2], 0), ctx->lptmd_jev_ctx);
    // Mode 1 goes with immediate buffers (round 8), mode 3 without them (round 0).
    EXPECT_EQ(payload<uint32_t>(r[2], 32), imd ? 1u : 3u);
    EXPECT_EQ(payload<uint64_t>(r[3], 0), 0u);  // no registration context
    EXPECT_EQ(payload<uint64_t>(r[3], 8), 0u);
    EXPECT_NE(ctx->lpt_jev_ctx, nullptr);
    // The context's current send port is the same pointer as the entry of the per-transport table
    // at mtrans_jev_ctx, not a second port.
    EXPECT_EQ(ctx->lpts_jev_ctx[ctx->mtrans_jev_ctx], ctx->lpt_jev_ctx);
    EXPECT_EQ(jevt::fini(ctx), 0u);
    EXPECT_EQ(cl.live_blocks(), 0u);
    EXPECT_TRUE(ft().ports.empty());
  }
}

TEST_F(SendPort, FullChainOrderAndCapacity) {
  BareCtx c;
  c->args_jev_ctx.flags_jev_initargs = 0x7000000u | jevinitTOS | 0x80u;
  // Wider than a byte on purpose: 0x12e has to arrive in the record as 0x2e.
  c->args_jev_ctx.tos_jev_initargs = 0x12e;
  c->fwd8_jev_ctx = 0x88;
  // The members' numbers are not the subtypes of their records. The checks below find port21 in
  // the 1/24 record, port30 in 1/31 and port24 in 1/26. Each field has its own value, so that a
  // mix-up shows.
  c->port24_jev_ctx = {0x2424, 1, 2, 3};
  c->port30_jev_ctx = {0, 30};
  c->port21_jev_ctx = {5, 21};
  c->maximdmno_jev_ctx = 4;
  c->instid_jev_ctx = 9;
  c->pini_jev_ctx = {7, 8};
  c->cnhthrl_jev_ctx = 0xc4;
  // Invented addresses, which are only stored and compared as numbers. A builder that dereferenced
  // them would crash here.
  c->scq_jev_ctx = reinterpret_cast<trelk_ncq *>(0x5c);
  c->imdcq_jev_ctx = reinterpret_cast<trelk_ncq *>(0x1c);
  trelkext tos, rcrec;
  jev_ext_build(&rcrec, 1, 18, 1);
  jev_ext_build(&tos, 1, 5, 0);
  // The caller's own chain, 1/5 followed by 1/18, which has to survive behind the records built in
  // front of it.
  tos.next_trelkext = &rcrec;
  uint32_t trans = 7;
  trelkext recs[16];
  // count goes in as the capacity of recs and comes back as the number of records built.
  uint32_t count = 16;
  trelkext *head = &tos;
  char md[8];
  jev_prep_trelkext(c.get(), &trans, jevptflgSEND, recs, &count, &head, md);
  EXPECT_EQ(count, 10u);
  // Twelve links: the ten built ones, which live in recs, and then the caller's two. The second
  // 1/5 is therefore the caller's record and not a repeated one.
  EXPECT_EQ(jevt::chain_kinds(head),
            (K{{1, 20}, {1, 5}, {1, 1}, {1, 8}, {1, 24}, {1, 31}, {1, 26}, {1, 9}, {8, 14}, {1, 6}, {1, 5}, {1, 18}}));
  std::vector<trelkext *> v;
  // Flattened for access by position: v[0] to v[9] are the built records, v[10] and v[11] the
  // caller's.
  for (trelkext *e = head; e != nullptr; e = e->next_trelkext) v.push_back(e);
  expect_header(*v[0], v[0], 1, 20, 1);
  EXPECT_EQ(payload<uint64_t>(*v[0], 0), 0x5cu);
  EXPECT_EQ(payload<uint64_t>(*v[0], 8), 0x1cu);
  EXPECT_EQ(payload<uint8_t>(*v[1], 32), 0x2eu);  // TOS word's low byte, once
  EXPECT_EQ(payload<uint8_t>(*v[1], 33), 0u);
  // The 1/1 record carries cnhthrl_jev_ctx at offset 0, which was 0 in the plain chain above.
  EXPECT_EQ(payload<uint64_t>(*v[2], 0), 0xc4u);
  EXPECT_EQ(payload<uint32_t>(*v[3], 32), 0x41u);  // pini mode: 1 + 0x40
  EXPECT_EQ(payload<uint32_t>(*v[3], 36), 9u);
  EXPECT_EQ(payload<uint16_t>(*v[3], 40), 7u);
  EXPECT_EQ(payload<uint16_t>(*v[3], 42), 8u);
  // The metadata buffer is passed by address, so it has to outlive the record.
  EXPECT_EQ(payload<void *>(*v[3], 0), static_cast<void *>(md));
  EXPECT_EQ(payload<uint32_t>(*v[4], 32), 5u);
  EXPECT_EQ(payload<uint32_t>(*v[4], 36), 21u);
  EXPECT_EQ(payload<uint32_t>(*v[5], 36), 30u);
  EXPECT_EQ(payload<uint64_t>(*v[6], 32), 0x2424u);
  EXPECT_EQ(payload<uint32_t>(*v[6], 48), 3u);
  EXPECT_EQ(payload<uint16_t>(*v[7], 32), 1u);
  EXPECT_EQ(payload<uint64_t>(*v[8], 0), 0x88u);
  EXPECT_EQ(payload<uint8_t>(*v[9], 32), 2u);  // lowest checksum bit decides

  // No room at all: nothing built, head unchanged; room for one: the
  // checksum record only.
  count = 0;
  head = &rcrec;
  jev_prep_trelkext(c.get(), &trans, jevptflgSEND, recs, &count, &head, md);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(head, &rcrec);
  count = 1;
  // The order fits records being put in front of the head one at a time: the checksum record, next
  // to the caller's chain in the full result, is built first and so is the one that gets the
  // single place.
  jev_prep_trelkext(c.get(), &trans, jevptflgSEND, recs, &count, &head, md);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(jevt::chain_kinds(head), (K{{1, 6}, {1, 18}}));
}

TEST_F(SendPort, LocalQueuePortRegistrationRecord) {
  BareCtx c;
  c->ltrans_jev_ctx = 3;
  // The requested transport stays 1 throughout. What decides in this test is ltrans_jev_ctx: 3
  // yields records, 1 yields none.
  uint32_t trans = 1;
  trelkext recs[16];
  // Starts every build with full capacity and an empty chain, because both are changed by the
  // call. The records themselves are reused, so a head from an earlier build shows the newest
  // contents.
  auto build = [&](trelkext **head) {
    uint32_t count = 16;
    *head = nullptr;
    jev_prep_trelkext(c.get(), &trans, jevptflgLQUE, recs, &count, head, nullptr);
    return count;
  };
  trelkext *head;
  EXPECT_EQ(build(&head), 1u);
  EXPECT_EQ(jevt::chain_kinds(head), (K{{1, 1}}));

  jev_private_regctx p{};
  jev_shared_regctx s{};
  // The body pointer leads back into s itself, so s must not be copied or moved while the context
  // refers to it.
  s.body_jev_shared_regctx = &s.desc_jev_shared_regctx;
  c->shregctx_jev_ctx = &s;
  EXPECT_EQ(build(&head), 2u);
  ASSERT_EQ(jevt::chain_kinds(head), (K{{1, 18}, {1, 1}}));
  // Offset 0 holds the shared domain pointer itself, while offset 8, checked further down, holds
  // the address of the private context's member.
  EXPECT_EQ(payload<void *>(*head, 0), static_cast<void *>(s.desc_jev_shared_regctx.shpd_jev_shared_regdesc));
  EXPECT_EQ(payload<uint64_t>(*head, 8), 0u);
  // With both, both: a queue's port keeps the shared domain of a context
  // that also has a private one (as the send port does).
  c->pregctx_jev_ctx = &p;
  EXPECT_EQ(build(&head), 2u);
  EXPECT_EQ(payload<void *>(*head, 0), static_cast<void *>(s.desc_jev_shared_regctx.shpd_jev_shared_regdesc));
  EXPECT_EQ(payload<void *>(*head, 8), static_cast<void *>(&p.shpd_jev_private_regctx));
  // The private one alone: offset 0 stays 0.
  c->shregctx_jev_ctx = nullptr;
  EXPECT_EQ(build(&head), 2u);
  EXPECT_EQ(payload<uint64_t>(*head, 0), 0u);
  EXPECT_EQ(payload<void *>(*head, 8), static_cast<void *>(&p.shpd_jev_private_regctx));
  // Any other transport: no such records.
  c->ltrans_jev_ctx = 1;
  // The 1/1 record disappears as well, not just the one for the registration contexts.
  EXPECT_EQ(build(&head), 0u);
  EXPECT_EQ(head, nullptr);
}

TEST_F(SendPort, RecordBuilders) {
  BareCtx c;
  trelkext src, r;
  jevt::make_ext(&src, jevextCNHTHRL);
  // Six words with the values 1 to 6, at offsets 32 to 52.
  for (uint32_t i = 0; i < 6; ++i) jevt::put<uint32_t>(&src, 32 + 4 * i, i + 1);
  jev_prepare_cnhthrl_ext(c.get(), &r, &src);
  expect_header(r, &r, 1, 7, 1);
  EXPECT_EQ(r.next_trelkext, nullptr);
  // The builder exchanges the words within each pair: 1, 2 becomes 2, 1, then 3, 4 becomes 4, 3,
  // and so on.
  const uint32_t swapped[6] = {2, 1, 4, 3, 6, 5};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(payload<uint32_t>(r, 32 + 4 * i), swapped[i]);

  jevt::make_ext(&src, jevextTOS);
  jevt::put<uint8_t>(&src, 32, 0xb8);
  jev_prepare_tos_ext(&r, &src);
  expect_header(r, &r, 1, 5, 0);
  EXPECT_EQ(payload<uint8_t>(r, 32), 0xb8u);
  // A caller's value is written to both bytes, unlike the value from the init arguments in the
  // full chain, where the second byte stays 0.
  EXPECT_EQ(payload<uint8_t>(r, 33), 0xb8u);

  jev_prepare_xrcpini_ext(c.get(), &r);
  expect_header(r, &r, 1, 12, 1);
  EXPECT_EQ(payload<uint32_t>(r, 32), 2u);

  struct {
    uint32_t flags;
    uint8_t kind;
  } const cs[] = {{0x1000000, 2}, {0x2000000, 4}, {0x4000000, 8}, {0x6000000, 4}, {0x7000000, 2}};
  for (auto k : cs) {
    c->args_jev_ctx.flags_jev_initargs = k.flags;
    // Runs before the builder in each round, since the flags have just changed; its result 1 says
    // that a checksum kind is requested.
    EXPECT_EQ(jev_checksum_init(c.get()), 1u);
    jev_prepare_checksum_ext(c.get(), &r);
    expect_header(r, &r, 1, 6, 2);
    EXPECT_EQ(payload<uint8_t>(r, 32), k.kind) << std::hex << k.flags;
  }
  // Bits 0 to 23 and bit 27 are set, but none of the three checksum bits 24 to 26, so the answer
  // has to be 0.
  c->args_jev_ctx.flags_jev_initargs = 0x8ffffffu & ~0x7000000u;
  EXPECT_EQ(jev_checksum_init(c.get()), 0u);

  // The local address list: fewer than 32 addresses are copied into the
  // context, 32 are refused without touching the copy.
  for (uint32_t n : {0u, 31u, 32u, 0xffffffffu}) {
    SCOPED_TRACE(n);
    BareCtx x;
    xrccm_ips_jev ips{};
    ips.hdr_xrccm_ips_jev = 0x5a;
    ips.numips_xrccm_ips_jev = n;
    // Every slot of the source is filled, whatever n says, so that copying more than n entries
    // would show.
    for (uint32_t i = 0; i < TRELK_MAX_LOCAL_IPS; ++i) {
      ips.ips_xrccm_ips_jev[i] = 0x7f000001u + i;
      ips.vals_xrccm_ips_jev[i] = uint16_t(100 + i);
    }
    jevt::make_ext(&src, jevextXRCCINI);
    jevt::put<void *>(&src, 0, &ips);
    // Filled with a pattern, so that a header field the builder leaves out cannot pass by still
    // holding the previous record's value.
    memset(&r, 0xee, sizeof(r));
    int ok = jev_prepare_xrccini_ext(x.get(), &r, &src);
    const xrccm_ips_jev &d = x->xrccips_jev_ctx;
    if (n < 32) {
      EXPECT_EQ(ok, 1);
      expect_header(r, &r, 1, 3, 1);
      // The record points at the context's copy and not at the caller's list. The context must
      // therefore outlive the record, while the list need not.
      EXPECT_EQ(payload<const void *>(r, 0), static_cast<const void *>(&d));
      EXPECT_EQ(d.hdr_xrccm_ips_jev, 0x5a);
      EXPECT_EQ(d.numips_xrccm_ips_jev, n);
      for (uint32_t i = 0; i < TRELK_MAX_LOCAL_IPS; ++i) {
        EXPECT_EQ(d.ips_xrccm_ips_jev[i], i < n ? ips.ips_xrccm_ips_jev[i] : 0u);
        EXPECT_EQ(d.vals_xrccm_ips_jev[i], i < n ? ips.vals_xrccm_ips_jev[i] : 0u);
      }
    } else {
      EXPECT_EQ(ok, 0);
      // Still the zeros of the fresh context, so the count is checked before anything is copied.
      EXPECT_EQ(d.hdr_xrccm_ips_jev, 0);
      EXPECT_EQ(d.numips_xrccm_ips_jev, 0u);
      EXPECT_EQ(d.ips_xrccm_ips_jev[0], 0u);
    }
  }

  // &c serves merely as a recognisable pointer. The three numbers after it land at offsets 36, 40
  // and 42.
  jev_prepare_pini_ext(&r, 0x43, &c, 12, 13, 14);
  expect_header(r, &r, 1, 8, 3);
  EXPECT_EQ(payload<void *>(r, 0), static_cast<void *>(&c));
  EXPECT_EQ(payload<uint32_t>(r, 32), 0x43u);
  EXPECT_EQ(payload<uint32_t>(r, 36), 12u);
  EXPECT_EQ(payload<uint16_t>(r, 40), 13u);
  EXPECT_EQ(payload<uint16_t>(r, 42), 14u);
}

TEST_F(SendPort, PeerIdOptions) {
  trelk_peeridopts o;
  memset(&o, 0x11, sizeof(o));
  // The reference for the calls that must leave the options alone: any written byte differs from
  // the 0x11 pattern.
  const trelk_peeridopts before = o;
  EXPECT_EQ(jev_prepare_peeridopts(3, nullptr, &o), 0u);
  EXPECT_EQ(memcmp(&o, &before, sizeof(o)), 0);

  static const char data[16] = "connection data";
  trelkext other, pe;
  jevt::make_ext(&pe, jevextPEERID);
  // The peer-id record is second in the chain, so the search has to get past a record of another
  // kind.
  jevt::make_ext(&other, jevextTOS, &pe);
  jevt::put<const void *>(&pe, 0, data);
  // The terminating zero counts: 15 characters and the zero make 16 bytes.
  jevt::put<uint64_t>(&pe, 32, sizeof(data));
  pe.version_trelkext = 2;  // only version 1 counts
  EXPECT_EQ(jev_prepare_peeridopts(3, &other, &o), 0u);
  EXPECT_EQ(memcmp(&o, &before, sizeof(o)), 0);
  pe.version_trelkext = 1;
  EXPECT_EQ(jev_prepare_peeridopts(3, &other, &o), 0u);
  // The options take over the pointer and not the bytes, so the data has to stay valid for as long
  // as the options are used.
  EXPECT_EQ(o.cd_trelk_peeridopts, static_cast<const void *>(data));
  EXPECT_EQ(o.len_trelk_peeridopts, sizeof(data));
  EXPECT_EQ(o.accept_trelk_peeridopts, before.accept_trelk_peeridopts);

  memset(&o, 0x11, sizeof(o));
  jevt::put<uint64_t>(&pe, 32, uint64_t(1) << 20);  // longer than any transport takes
  // Refused before anything is written: pointer and length stay as they were.
  EXPECT_NE(jev_prepare_peeridopts(3, &other, &o), 0u);
  EXPECT_EQ(memcmp(&o, &before, sizeof(o)), 0);
}

// What the write-space callback argument of the last port creation was.
bool g_wscb = false;
// Put into the context's transport table in place of the creation call. It notes whether a
// write-space callback was passed and forwards everything unchanged, so the port is still created
// by the fake transport.
uint32_t rec_pcreate(trelk_err *e, lrqs *r, trelk_ctx *c, void *port, void *pid, uint32_t ip, trelk_wscb_fn ws,
                     void *wa, void *ck, uint32_t t, uint32_t f, uint32_t a, uint32_t b, uint32_t d, uint32_t g,
                     uint32_t z, trelkext *ext) {
  g_wscb = ws != nullptr;
  return jevt::fk::pcreate(e, r, c, port, pid, ip, ws, wa, ck, t, f, a, b, d, g, z, ext);
}

TEST_F(SendPort, TransportSelectionAndWriteSpaceCallback) {
  struct Case {
    // req is the library's transport id, answer the transport's own number for the port it made,
    // and filed the table slot that follows. Answers 3, 2, 4 and 8 are filed under 1, 3, 4 and 9.
    // Answer 1 is filed under 2, but under 7 when 7 was requested.
    uint32_t req, answer, filed;
    // Follows the request and not the answer: 7 and 1 can both end in slot 1, but only the request
    // for 7 passes a callback. It has to be so, as the answer comes after the creation call.
    bool wscb;
  } const cases[] = {
      {7, 1, 7, true}, {2, 1, 2, true},  {7, 3, 1, true},  {9, 8, 9, true},
      {3, 1, 2, true}, {1, 3, 1, false}, {4, 4, 4, false}, {8, 2, 3, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "requested " << k.req << " answer " << k.answer);
    Lazy z;
    ASSERT_NE(z.ctx, nullptr);
    z.ctx->lctx_jev_ctx->trelk_pcreate = rec_pcreate;
    size_t blocks = z.cl.live_blocks();
    ft().port_trans = k.answer;
    // Preset to 9, so that the zeros below prove that success writes the status pair.
    jev_rqs rs{9, 9};
    uint32_t t = k.req;
    ASSERT_EQ(jev_create_send_port(z.ctx, &rs, &t, 0x20, nullptr), 0u);
    EXPECT_EQ(rs.ret_jev_rqs, 0u);
    EXPECT_EQ(rs.err_jev_rqs, 0u);
    // t is changed by the call. From here on it names the slot used, which the deletion needs in
    // place of the requested id.
    EXPECT_EQ(t, k.filed);
    EXPECT_EQ(g_wscb, k.wscb);
    EXPECT_NE(z.ctx->lpts_jev_ctx[t], nullptr);
    EXPECT_NE(z.ctx->lpids_jev_ctx[t], nullptr);
    EXPECT_NE(z.ctx->lmds_jev_ctx[t], nullptr);
    EXPECT_EQ(ft().ports.size(), 1u);
    jev_delete_send_port(z.ctx, t, 0);
    EXPECT_EQ(z.ctx->lpts_jev_ctx[t], nullptr);
    EXPECT_EQ(z.ctx->lpids_jev_ctx[t], nullptr);
    EXPECT_EQ(z.ctx->lmds_jev_ctx[t], nullptr);
    EXPECT_TRUE(ft().ports.empty());
    EXPECT_EQ(z.cl.live_blocks(), blocks);
  }
  // A client write-space callback always gets one.
  Lazy z;
  z.ctx->lctx_jev_ctx->trelk_pcreate = rec_pcreate;
  z.ctx->wscb_jev_ctx = [](jev_ctx *, uint64_t) -> uint32_t { return 0; };
  jev_rqs rs{0, 0};
  // Request 1 gets no callback in the table above, so here it can only be due to the client's.
  uint32_t t = 1;
  ASSERT_EQ(jev_create_send_port(z.ctx, &rs, &t, 0x20, nullptr), 0u);
  EXPECT_TRUE(g_wscb);
  jev_delete_send_ports(z.ctx, 0);
  // mtrans_jev_ctx is 0 before the second stage: delete the filed slot.
  jev_delete_send_port(z.ctx, t, 0);
  EXPECT_TRUE(ft().ports.empty());
}

TEST_F(SendPort, FailedCreationLeavesNothing) {
  // Each of the three buffers missing.
  for (uint64_t nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    Lazy z;
    size_t blocks = z.cl.live_blocks();
    // fail_at counts from the client's first allocation: with 12 made so far, nth 2 makes the 14th
    // fail.
    z.cl.fail_at = z.cl.mallocs + nth;
    jev_rqs rs{0, 0};
    uint32_t t = 3;
    EXPECT_EQ(jev_create_send_port(z.ctx, &rs, &t, 0x20, nullptr), JEV_RETRY);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_RETRY);
    EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
    // Switched off before the context is torn down, so that no later allocation fails by accident.
    z.cl.fail_at = 0;
    EXPECT_EQ(z.cl.live_blocks(), blocks);
    // All three buffers are obtained before the transport is called, so a shortage never leaves a
    // port to undo.
    EXPECT_EQ(ft().count("pcreate"), 0u);
  }
  // The transport refuses the port.
  {
    Lazy z;
    size_t blocks = z.cl.live_blocks();
    ft().pcreate_status = TRELK_ERROR;
    ft().pcreate_err = TRELK_EINVAL;
    jev_rqs rs{0, 0};
    uint32_t t = 3;
    EXPECT_EQ(jev_create_send_port(z.ctx, &rs, &t, 0x20, nullptr), JEV_FAIL);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(rs.err_jev_rqs, jev_lerr2merr(nullptr, TRELK_EINVAL));
    EXPECT_EQ(z.cl.live_blocks(), blocks);
    for (uint32_t i = 0; i < JEV_NTRANS; ++i) EXPECT_EQ(z.ctx->lpts_jev_ctx[i], nullptr);
    // The fake transport is shared by the blocks of this test, so its normal answer is put back.
    ft().pcreate_status = TRELK_DONE;
  }
  // The transport names a transport the library has no id for.
  {
    Lazy z;
    size_t blocks = z.cl.live_blocks();
    ft().port_trans = 5;
    jev_rqs rs{0, 0};
    uint32_t t = 3;
    EXPECT_EQ(jev_create_send_port(z.ctx, &rs, &t, 0x20, nullptr), JEV_FAIL);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(z.cl.live_blocks(), blocks);
    // Here the port had already been created when its transport proved unknown, so the failure
    // path has to delete it again.
    EXPECT_TRUE(ft().ports.empty());
    ft().port_trans = 0;
  }
  // The port needs a wait port and the wait-port list cannot grow.
  {
    Lazy z;
    size_t blocks = z.cl.live_blocks();
    // Makes the new port ask for a wait port, which adds a fourth allocation after the port
    // exists.
    rec().umode = 1;
    rec().pdels.clear();
    z.cl.fail_at = z.cl.mallocs + 4;  // port, id, metadata, then the list
    jev_rqs rs{0, 0};
    uint32_t t = 3;
    // Unlike a shortage among the first three buffers, which answers JEV_RETRY, this one answers
    // JEV_FAIL with the same error code.
    EXPECT_EQ(jev_create_send_port(z.ctx, &rs, &t, 0x20, nullptr), JEV_FAIL);
    EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
    z.cl.fail_at = 0;
    // The port was really created and then deleted, exactly once.
    EXPECT_EQ(rec().pdels.size(), 1u);
    EXPECT_TRUE(ft().ports.empty());
    for (uint32_t i = 0; i < JEV_NTRANS; ++i) EXPECT_EQ(z.ctx->lpts_jev_ctx[i], nullptr);
    EXPECT_EQ(z.ctx->cwaitportcnt_jev_ctx, 0u);
    EXPECT_EQ(z.cl.live_blocks(), blocks);
  }
}

TEST_F(SendPort, WaitPortOfTheSendPortAndDeleteOption) {
  Lazy z;
  rec().umode = 1;
  jev_rqs rs{0, 0};
  uint32_t t = 3;
  ASSERT_EQ(jev_create_send_port(z.ctx, &rs, &t, 0x20, nullptr), 0u);
  void *port = z.ctx->lpts_jev_ctx[t];
  ASSERT_EQ(z.ctx->cwaitportcnt_jev_ctx, 1u);
  EXPECT_EQ(z.ctx->waitports_jev_ctx[0], port);
  jev_delete_send_port(z.ctx, t, 1);
  // Deleting the send port also takes it off the wait-port list.
  EXPECT_EQ(z.ctx->cwaitportcnt_jev_ctx, 0u);
  ASSERT_EQ(rec().pdels.size(), 1u);
  EXPECT_EQ(rec().pdels[0].first, port);
  EXPECT_EQ(rec().pdels[0].second, 23u);  // the delete option record

  ASSERT_EQ(jev_create_send_port(z.ctx, &rs, &t, 0x20, nullptr), 0u);
  jev_delete_send_port(z.ctx, t, 0);
  ASSERT_EQ(rec().pdels.size(), 2u);
  EXPECT_EQ(rec().pdels[1].second, 0u);  // no option chain
  // Deleting an empty slot does nothing.
  jev_delete_send_port(z.ctx, t, 1);
  EXPECT_EQ(rec().pdels.size(), 2u);
  // Emptying the list does not free its array, so the test gives it back and clears the pointer
  // against a second release.
  jev_ctx_free(z.ctx, z.ctx->waitports_jev_ctx);
  z.ctx->waitports_jev_ctx = nullptr;
}

TEST_F(SendPort, WaitPortList) {
  Lazy z;
  jev_ctx *ctx = z.ctx;
  // Only the addresses of the elements matter. The vector is never resized, so they stay valid and
  // distinct.
  std::vector<int> ports(70);
  jev_rqs rs{9, 9};
  EXPECT_EQ(jev_del_umode_pt(ctx, &ports[0]), 1u);  // empty list
  for (int i = 0; i < 31; ++i) ASSERT_EQ(jev_add_umode_pt(ctx, &rs, &ports[i]), 0u);
  EXPECT_EQ(rs.ret_jev_rqs, 0u);
  EXPECT_EQ(ctx->waitportcnt_jev_ctx, 32u);
  EXPECT_EQ(ctx->cwaitportcnt_jev_ctx, 31u);
  // One slot always stays free: 31 entries fit into 32 slots, but the 32nd makes the list grow to
  // 64.
  ASSERT_EQ(jev_add_umode_pt(ctx, &rs, &ports[31]), 0u);
  EXPECT_EQ(ctx->waitportcnt_jev_ctx, 64u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ctx->waitports_jev_ctx[i], &ports[i]);

  // Removing one from the middle keeps the order of the others.
  EXPECT_EQ(jev_del_umode_pt(ctx, &ports[1]), 0u);
  EXPECT_EQ(ctx->cwaitportcnt_jev_ctx, 31u);
  EXPECT_EQ(ctx->waitports_jev_ctx[0], &ports[0]);
  EXPECT_EQ(ctx->waitports_jev_ctx[1], &ports[2]);
  // The later entries moved down by one, ports[31] from slot 31 to slot 30, and the vacated slot
  // is cleared.
  EXPECT_EQ(ctx->waitports_jev_ctx[30], &ports[31]);
  EXPECT_EQ(ctx->waitports_jev_ctx[31], nullptr);
  EXPECT_EQ(jev_del_umode_pt(ctx, &ports[1]), 1u);   // twice
  EXPECT_EQ(jev_del_umode_pt(ctx, &ports[69]), 1u);  // never added

  // The list cannot grow: refused, list as before.
  for (int i = 32; ctx->cwaitportcnt_jev_ctx + 1 < ctx->waitportcnt_jev_ctx; ++i)
    ASSERT_EQ(jev_add_umode_pt(ctx, &rs, &ports[i]), 0u);
  uint32_t cnt = ctx->cwaitportcnt_jev_ctx;
  void **arr = ctx->waitports_jev_ctx;
  stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
  z.cl.fail_at = z.cl.mallocs + 1;
  EXPECT_EQ(jev_add_umode_pt(ctx, &rs, &ports[68]), 1u);
  z.cl.fail_at = 0;
  EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_NOMEM);
  EXPECT_EQ(ctx->cwaitportcnt_jev_ctx, cnt);
  EXPECT_EQ(ctx->waitportcnt_jev_ctx, 64u);
  // The old array is still in use, so it must not be released before the new one has been
  // obtained.
  EXPECT_EQ(ctx->waitports_jev_ctx, arr);
  EXPECT_EQ(rest::trace_count("Memory for wait port list not allocated"), 1u);

  while (ctx->cwaitportcnt_jev_ctx > 0) ASSERT_EQ(jev_del_umode_pt(ctx, ctx->waitports_jev_ctx[0]), 0u);
  jev_ctx_free(ctx, ctx->waitports_jev_ctx);
  ctx->waitports_jev_ctx = nullptr;
}

}  // namespace
