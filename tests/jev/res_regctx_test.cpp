// Registration contexts: a private one shared by two contexts of the
// process, the shared-domain descriptor (allocate, attach, copy), and the
// refusals.
#include <gtest/gtest.h>

#include "res_fixture.h"

namespace {

using rest::expect_site;
using rest::RecordingSink;
using jevt::ft;
using rest::Lazy;
using rest::payload;

class RegCtx : public rest::ResTest {};

// The registration-context record the last send port creation got.
const trelkext *rc_record() {
  // Null has two causes here: no port has been made yet, or, below, the newest port was made
  // without such a record. Callers assert non-null before they dereference.
  if (ft().pcreate_recs.empty()) return nullptr;
  // Looks only at the newest port creation, whatever kind of port it was. Right after jev_init
  // that is the send port; after a queue is created it is the queue's port. The pointer leads into
  // the scripted transport's recorded list, so use it before another port is created.
  for (const trelkext &e : ft().pcreate_recs.back())
    if (e.type_trelkext == 1 && e.rev1_trelkext == 18) return &e;
  return nullptr;
}

// Holds a context together with the client and arguments it is made from. Construction does not
// initialise it, so a test can still edit in.a before calling init(). The client is declared first
// because the arguments keep its address, and the destructor body finalises the context while both
// are still alive. A test that finalises by hand must set ctx to null, or the destructor does it a
// second time.
struct Ctx {
  jevt::Client cl;
  jevt::Init in;
  jev_ctx *ctx = nullptr;
  // The default address is the same for every context, so sharing works unless a test passes
  // another one.
  explicit Ctx(uint32_t regflags, uint32_t ip = 0x7f000001u) : in(&cl) {
    in.a.regflags_jev_initargs = regflags;
    in.a.ip_jev_initargs = ip;
  }
  jev_ctx *init() { return ctx = in.init(); }
  ~Ctx() {
    if (ctx != nullptr) jevt::fini(ctx);
  }
};

TEST_F(RegCtx, PrivateContextSharedByTwoContexts) {
  Ctx a(REG_ALLOC);
  ASSERT_NE(a.init(), nullptr) << a.in.rs.err_jev_rqs;
  // jev_init hands the new block back through the caller's own arguments; this pointer is what a
  // second context needs in order to join.
  jev_private_regctx *p = a.in.a.private_regctx_jev_initargs;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->magic_jev_private_regctx, 0xCBBCu);
  EXPECT_EQ(p->ip_jev_private_regctx, 0x7f000001u);
  EXPECT_EQ(p->shpd_jev_private_regctx, ft().shpd_value);  // written by the transport at port creation
  EXPECT_EQ(a.ctx->pregctx_jev_ctx, p);
  EXPECT_EQ(a.ctx->pregown_jev_ctx, 1u);
  ASSERT_NE(rc_record(), nullptr);
  // The record holds two addresses: offset 0 for the shared domain, offset 8 for the private one.
  // The private slot points straight into the block, which is how the transport could fill in the
  // value checked above. The other slot stays 0 because no shared domain was asked for.
  EXPECT_EQ(payload<void *>(*rc_record(), 8), static_cast<void *>(&p->shpd_jev_private_regctx));
  EXPECT_EQ(payload<uint64_t>(*rc_record(), 0), 0u);

  {
    // This scope ends before the creator is finalised, because p belongs to a's client and the
    // user merely borrows it.
    Ctx b(REG_USE);
    b.in.a.private_regctx_jev_initargs = p;
    ASSERT_NE(b.init(), nullptr);
    EXPECT_EQ(b.ctx->pregctx_jev_ctx, p);
    // Ownership is the one difference from the creator: 1 there, 0 here, and it decides who frees
    // the block at teardown.
    EXPECT_EQ(b.ctx->pregown_jev_ctx, 0u);
    EXPECT_EQ(payload<void *>(*rc_record(), 8), static_cast<void *>(&p->shpd_jev_private_regctx));
    // A context of another address may not share it.
    Ctx c(REG_USE, 0x0a000001u);
    c.in.a.private_regctx_jev_initargs = p;
    EXPECT_EQ(c.init(), nullptr);
    EXPECT_EQ(c.in.rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(c.in.rs.err_jev_rqs, JEV_ERR_INVAL);
    EXPECT_EQ(c.cl.live_blocks(), 0u);
    // Finalised by hand so the client's block counts can be read afterwards; the null assignment
    // keeps the destructor out.
    EXPECT_EQ(jevt::fini(b.ctx), 0u);
    b.ctx = nullptr;
    EXPECT_EQ(b.cl.live_blocks(), 0u);
    EXPECT_EQ(b.cl.bad_frees, 0u);  // the user does not free the creator's block
  }
  // The block must outlive its user. It can be read only up to the next call, which frees it along
  // with its creator.
  EXPECT_EQ(p->magic_jev_private_regctx, 0xCBBCu);
  EXPECT_EQ(jevt::fini(a.ctx), 0u);
  a.ctx = nullptr;
  EXPECT_EQ(a.cl.live_blocks(), 0u);
}

TEST_F(RegCtx, PrivateContextRefusals) {
  jev_private_regctx bad{};
  // Two bytes differ in order from the accepted 0xCBBC. The address matches, so the magic alone
  // can cause the refusal.
  bad.magic_jev_private_regctx = 0xBCCB;
  bad.ip_jev_private_regctx = 0x7f000001u;
  jev_private_regctx good{};
  // A fully valid record, which shows that allocation refuses any record already given, not just a
  // damaged one.
  good.magic_jev_private_regctx = 0xCBBC;
  good.ip_jev_private_regctx = 0x7f000001u;
  struct Case {
    const char *name;
    uint32_t flags;
    jev_private_regctx *given;
  } const cases[] = {
      {"use without a record", REG_USE, nullptr},
      {"use with a bad magic", REG_USE, &bad},
      {"alloc with a record already given", REG_ALLOC, &good},
      {"alloc and use with a record already given", REG_ALLOC | REG_USE, &good},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Ctx c(k.flags);
    c.in.a.private_regctx_jev_initargs = k.given;
    EXPECT_EQ(c.init(), nullptr);
    EXPECT_EQ(c.in.rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(c.in.rs.err_jev_rqs, JEV_ERR_INVAL);
    // A refused call must leave the caller's pointer as it was: neither cleared nor replaced.
    EXPECT_EQ(c.in.a.private_regctx_jev_initargs, k.given);
    EXPECT_EQ(c.cl.live_blocks(), 0u);
  }
  // Both flags without a record behave as allocation.
  Ctx c(REG_ALLOC | REG_USE);
  ASSERT_NE(c.init(), nullptr);
  EXPECT_EQ(c.ctx->pregown_jev_ctx, 1u);
  EXPECT_NE(c.in.a.private_regctx_jev_initargs, nullptr);
}

TEST_F(RegCtx, TransportThatCannotShareRegistrations) {
  ft().shpd_value = 0;  // leaves the private context's value 0
  Ctx c(REG_ALLOC);
  EXPECT_EQ(c.init(), nullptr);
  EXPECT_EQ(c.in.rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(c.in.rs.err_jev_rqs, JEV_ERR_NOSHARE);
  // The freed block is not left in the caller's record.
  EXPECT_EQ(c.in.a.private_regctx_jev_initargs, nullptr);
  EXPECT_EQ(c.cl.live_blocks(), 0u);
  // The value is only known to be 0 after a port creation has had its chance to write it, so the
  // refusal also has to leave no port behind.
  EXPECT_TRUE(ft().ports.empty());
}

TEST_F(RegCtx, SharedDomainAllocatedAndHandedBack) {
  jev_shared_regdesc desc;
  memset(&desc, 0, sizeof(desc));
  uint8_t md[TRELK_PORTMD_SIZE] = {0};
  trelkext getmd;
  // The metadata request carries the buffer's address at offset 0 and its size at offset 32.
  jevt::make_ext(&getmd, jevextGETMD);
  jevt::put<void *>(&getmd, 0, md);
  jevt::put<uint64_t>(&getmd, 32, sizeof(md));
  Ctx c(REG_ALLOC_SHPD);
  c.in.a.shared_regctx_jev_initargs = &desc;
  c.in.add(&getmd);
  ASSERT_NE(c.init(), nullptr) << c.in.rs.err_jev_rqs;
  EXPECT_EQ(desc.magic_jev_shared_regdesc, 0xabbaabbau);
  EXPECT_EQ(desc.version_jev_shared_regdesc, 1u);
  // The length covers the whole descriptor: 16 bytes of header words and 32 bytes of transport
  // data make 48.
  EXPECT_EQ(desc.len_jev_shared_regdesc, 48u);
  EXPECT_EQ(desc.rsvd_jev_shared_regdesc, 0u);
  for (uint8_t b : desc.shpd_jev_shared_regdesc) EXPECT_EQ(b, 0x3c);  // the transport's part
  for (uint8_t b : md) EXPECT_EQ(b, 0x6d);                            // the send port's metadata
  ASSERT_NE(c.ctx->shregctx_jev_ctx, nullptr);
  EXPECT_EQ(c.ctx->shregalloc_jev_ctx, 1u);
  // With allocation the body points at the descriptor inside the same structure, so moving or
  // copying that structure would leave the pointer aimed at the old place.
  EXPECT_EQ(c.ctx->shregctx_jev_ctx->body_jev_shared_regctx, &c.ctx->shregctx_jev_ctx->desc_jev_shared_regctx);
  // The transport is given the context's copy, not the caller's memory. The bytes seen in desc
  // above were therefore copied back after the port was made.
  EXPECT_EQ(payload<void *>(*rc_record(), 0),
            static_cast<void *>(c.ctx->shregctx_jev_ctx->desc_jev_shared_regctx.shpd_jev_shared_regdesc));
  EXPECT_EQ(payload<uint64_t>(*rc_record(), 8), 0u);
}

TEST_F(RegCtx, AttachAndCopy) {
  jev_shared_regdesc good;
  memset(&good, 0, sizeof(good));
  good.magic_jev_shared_regdesc = 0xabbaabba;
  good.version_jev_shared_regdesc = 1;
  good.len_jev_shared_regdesc = 48;
  memset(good.shpd_jev_shared_regdesc, 0x11, 32);

  // Bad descriptors are refused.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    jev_shared_regdesc d = good;
    // Each pass spoils one field of a valid descriptor: first version 2 instead of 1, then length
    // 32, which is the transport part without its 16-byte header.
    if (which == 0)
      d.version_jev_shared_regdesc = 2;
    else
      d.len_jev_shared_regdesc = 32;
    Ctx c(REG_ATTACH_SHPD);
    // Forcing the second stage inside jev_init makes a refusal from either stage show up as a null
    // context here.
    c.in.a.flags_jev_initargs = jevinitFORCE;
    c.in.a.shared_regctx_jev_initargs = &d;
    EXPECT_EQ(c.init(), nullptr);
    EXPECT_EQ(c.in.rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(c.in.rs.err_jev_rqs, JEV_ERR_INVAL);
    EXPECT_EQ(c.cl.live_blocks(), 0u);
  }

  // Attach: the caller's descriptor is needed only during jev_init.
  {
    // On the heap so that it can be freed between the two stages; a second stage that still read
    // the caller's memory would touch a deleted object.
    auto *d = new jev_shared_regdesc(good);
    Ctx c(REG_ATTACH_SHPD);
    // Without jevinitFORCE the context stops after its first stage, which the state check below
    // confirms before the descriptor is deleted.
    c.in.a.flags_jev_initargs = jevfacilRDMA;
    c.in.a.shared_regctx_jev_initargs = d;
    ASSERT_NE(c.init(), nullptr);
    ASSERT_EQ(c.ctx->state_jev_ctx, uint32_t(PINITjevstate));
    delete d;
    rest::patch(c.ctx);
    static char buf[8];
    jev_rqs rs{0, 0};
    // The first registration runs the second stage, which now has only the context's own copy to
    // work from.
    jev_key *k = jev_register(c.ctx, &rs, buf, sizeof(buf), 0, nullptr);
    ASSERT_NE(k, nullptr) << rs.err_jev_rqs;
    jev_shared_regctx *s = c.ctx->shregctx_jev_ctx;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c.ctx->shregalloc_jev_ctx, 0u);
    EXPECT_EQ(memcmp(&s->desc_jev_shared_regctx, &good, 48), 0);
    EXPECT_EQ(payload<void *>(*rc_record(), 0), static_cast<void *>(s->desc_jev_shared_regctx.shpd_jev_shared_regdesc));
    EXPECT_EQ(jev_unregister(c.ctx, k, 0, 0), 0u);
  }

  // Copy: 32 bare bytes behind the library's own header.
  {
    uint8_t part[32];
    memset(part, 0x22, sizeof(part));
    Ctx c(REG_COPY_SHPD);
    c.in.a.flags_jev_initargs = jevinitFORCE;
    // The cast only satisfies the field's type: with the copy flag the pointer leads to 32 raw
    // bytes, so reading it as a 48-byte descriptor would run past the array.
    c.in.a.shared_regctx_jev_initargs = reinterpret_cast<jev_shared_regdesc *>(part);
    ASSERT_NE(c.init(), nullptr);
    jev_shared_regctx *s = c.ctx->shregctx_jev_ctx;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->desc_jev_shared_regctx.magic_jev_shared_regdesc, 0xabbaabbau);
    EXPECT_EQ(s->desc_jev_shared_regctx.version_jev_shared_regdesc, 1u);
    EXPECT_EQ(s->desc_jev_shared_regctx.len_jev_shared_regdesc, 48u);
    EXPECT_EQ(memcmp(s->desc_jev_shared_regctx.shpd_jev_shared_regdesc, part, 32), 0);
  }

  // Allocate wins over attach: the filled descriptor lands in the context's
  // copy, the caller's memory keeps what it held.
  {
    jev_shared_regdesc d = good;
    uint8_t md[TRELK_PORTMD_SIZE];
    trelkext getmd;
    jevt::make_ext(&getmd, jevextGETMD);
    jevt::put<void *>(&getmd, 0, md);
    jevt::put<uint64_t>(&getmd, 32, sizeof(md));
    Ctx c(REG_ALLOC_SHPD | REG_ATTACH_SHPD);
    c.in.a.shared_regctx_jev_initargs = &d;
    c.in.add(&getmd);
    ASSERT_NE(c.init(), nullptr) << c.in.rs.err_jev_rqs;
    EXPECT_EQ(c.ctx->shregalloc_jev_ctx, 1u);
    // Compare the allocation without attach above, where the caller's descriptor is filled in.
    // Here it keeps its 0x11 bytes while the context's copy gets the transport's 0x3c.
    EXPECT_EQ(memcmp(&d, &good, sizeof(d)), 0);
    EXPECT_EQ(c.ctx->shdesc_jev_ctx.shpd_jev_shared_regdesc[0], 0x3c);
  }
}

// A context with a private and a shared registration context hands both
// domains to every port it makes: the send port and, on the transport
// that takes the record for queue ports, each local queue's port.
TEST_F(RegCtx, PrivateAndSharedDomainsReachEveryPort) {
  // Must be set before init(), since the context takes over the transport number there; the
  // assertion on ltrans_jev_ctx checks that it arrived.
  ft().port_trans = 3;  // the transport's own numbering: queue ports get the record
  uint8_t part[32];
  memset(part, 0x22, sizeof(part));
  Ctx c(REG_ALLOC | REG_COPY_SHPD);
  c.in.a.shared_regctx_jev_initargs = reinterpret_cast<jev_shared_regdesc *>(part);
  ASSERT_NE(c.init(), nullptr) << c.in.rs.err_jev_rqs;
  ASSERT_EQ(c.ctx->ltrans_jev_ctx, 3u);
  // These are addresses, not values: each port has to be given the same two places in memory, so
  // the pointers are compared.
  const void *priv = &c.ctx->pregctx_jev_ctx->shpd_jev_private_regctx;
  const void *shared = c.ctx->shregctx_jev_ctx->body_jev_shared_regctx->shpd_jev_shared_regdesc;
  ASSERT_NE(rc_record(), nullptr);
  EXPECT_EQ(payload<const void *>(*rc_record(), 0), shared);
  EXPECT_EQ(payload<const void *>(*rc_record(), 8), priv);

  std::vector<uint8_t> name(jev_sz(c.ctx, 0));
  jev_rqs rs{9, 9};
  jev_que *q = jev_ctx_ops(c.ctx)->create_jev_ops(
      c.ctx, &rs, name.data(), "q", 256, 2, [](jev_aop *) { return 1; }, 0, 0, nullptr, 0, nullptr);
  ASSERT_NE(q, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
  // The lookup does not fall back to the send port's record, so a queue port made without one
  // gives null here.
  ASSERT_NE(rc_record(), nullptr) << "the queue's port got no registration-context record";
  EXPECT_EQ(payload<const void *>(*rc_record(), 0), shared);
  EXPECT_EQ(payload<const void *>(*rc_record(), 8), priv);
  // The queue goes first; the context is finalised only when c leaves scope.
  EXPECT_EQ(jev_ctx_ops(c.ctx)->delete_jev_ops(q, &rs, 0, nullptr), 0u);
}

// Broken preconditions of the caller fail the call; nothing is left and
// nothing crashes.
TEST_F(RegCtx, SetOperationsRefuseBrokenPreconditions) {
  // The set operations are called directly on a context that already exists, so they meet argument
  // combinations that a test going through jev_init would not isolate.
  Lazy z;
  ASSERT_NE(z.ctx, nullptr);
  jev_ctx *ctx = z.ctx;
  size_t blocks = z.cl.live_blocks();
  jev_shared_regdesc d{};
  jevt::Client other;
  trelkext rc;
  // Type 1 and revision 18 are the pair rc_record() looks for.
  jev_ext_build(&rc, 1, 18, 1);
  struct Case {
    const char *name;
    uint32_t flags;
    bool ccb, desc, ext;
  } const cases[] = {
      {"attach without callbacks", REG_ATTACH_SHPD, false, true, true},
      {"attach without descriptor", REG_ATTACH_SHPD, true, false, true},
      {"copy without descriptor", REG_COPY_SHPD, true, false, true},
      {"alloc without descriptor", REG_ALLOC_SHPD, true, false, true},
      {"alloc without record", REG_ALLOC_SHPD, true, true, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Works on a copy of the stored arguments, so the edits of one case reach neither the context
    // nor the next case.
    jev_initargs m = ctx->args_jev_ctx;
    m.regflags_jev_initargs = k.flags;
    m.ccb_jev_initargs = k.ccb ? &other.ccb : nullptr;
    m.shared_regctx_jev_initargs = k.desc ? &d : nullptr;
    uint32_t ret = 0, err = 0;
    // These functions answer 0 for failure and 1 for success, the reverse of calls such as
    // jev_unregister, and put the reason in ret and err.
    EXPECT_EQ(jev_set_shared_regctx(ctx, &m, k.ext ? &rc : nullptr, &ret, &err, nullptr), 0);
    EXPECT_EQ(ret, JEV_FAIL);
    EXPECT_EQ(err, JEV_ERR_INVAL);
    EXPECT_EQ(ctx->shregctx_jev_ctx, nullptr);
    EXPECT_EQ(z.cl.live_blocks(), blocks);
  }
  // A private context can only be made or adopted inside jev_init.
  for (uint32_t f : {REG_ALLOC, REG_USE}) {
    jev_initargs m = ctx->args_jev_ctx;
    m.regflags_jev_initargs = f;
    uint32_t ret = 0, err = 0;
    // The last argument is the caller's argument record, through which a new block is handed back.
    // Null stands for a call from outside jev_init.
    EXPECT_EQ(jev_set_private_regctx(ctx, &m, &rc, &ret, &err, nullptr), 0);
    EXPECT_EQ(ret, JEV_FAIL);
    EXPECT_EQ(ctx->pregctx_jev_ctx, nullptr);
  }
  // No memory for either block: a temporary shortage.
  {
    jev_initargs m = ctx->args_jev_ctx, o = m;
    m.regflags_jev_initargs = REG_ALLOC | REG_ALLOC_SHPD;
    m.ccb_jev_initargs = &other.ccb;
    m.shared_regctx_jev_initargs = &d;
    uint32_t ret = 0, err = 0;
    // Makes the next allocation fail: with 5 made so far, the sixth. The limit is set on z.cl
    // although m names the callbacks of other, because the blocks come from the context's own
    // client.
    z.cl.fail_at = z.cl.mallocs + 1;
    EXPECT_EQ(jev_set_private_regctx(ctx, &m, &rc, &ret, &err, &o), 0);
    EXPECT_EQ(ret, JEV_RETRY);
    EXPECT_EQ(err, JEV_ERR_NOMEM);
    // Set again from the current count, since the first failure used up the earlier limit.
    z.cl.fail_at = z.cl.mallocs + 1;
    EXPECT_EQ(jev_set_shared_regctx(ctx, &m, &rc, &ret, &err, &o), 0);
    EXPECT_EQ(ret, JEV_RETRY);
    EXPECT_EQ(err, JEV_ERR_NOMEM);
    z.cl.fail_at = 0;
    EXPECT_EQ(ctx->pregctx_jev_ctx, nullptr);
    EXPECT_EQ(ctx->shregctx_jev_ctx, nullptr);
    EXPECT_EQ(z.cl.live_blocks(), blocks);
  }
  // Without flags both do nothing and succeed.
  jev_initargs m = ctx->args_jev_ctx;
  m.regflags_jev_initargs = 0;
  // Starting from 9 shows that success really writes 0 to ret instead of leaving it alone.
  uint32_t ret = 9, err = 9;
  EXPECT_EQ(jev_set_private_regctx(ctx, &m, &rc, &ret, &err, nullptr), 1);
  EXPECT_EQ(jev_set_shared_regctx(ctx, &m, &rc, &ret, &err, nullptr), 1);
  EXPECT_EQ(ret, 0u);
  // Both slots stay 0, so a port made with this record would be offered no domain.
  EXPECT_EQ(payload<uint64_t>(rc, 0), 0u);
  EXPECT_EQ(payload<uint64_t>(rc, 8), 0u);
}

// The refusals of the private registration context are class-10 error
// lines.
TEST_F(RegCtx, PrivateRegistrationContextTraceSites) {
  Lazy z(jevfacilRDMA);
  ASSERT_NE(z.ctx, nullptr);
  jev_private_regctx other{};
  other.magic_jev_private_regctx = 0x1234;
  jev_private_regctx far{};
  // Correct magic with a foreign address, so this record passes the null and magic checks and is
  // stopped by the address check alone.
  far.magic_jev_private_regctx = JEV_PREGCTX_MAGIC;
  far.ip_jev_private_regctx = 0x0a000009;
  struct {
    uint32_t flags;
    jev_private_regctx *given;
    const char *line;
  } const cases[] = {
      {REG_ALLOC, &other, "INIT: private_regctx_jev_initargs MUST be NULL\n"},
      {REG_USE, nullptr, "INIT: private_regctx_jev_initargs NOT SET\n"},
      {REG_USE, &other, "INIT: private_regctx_jev_initargs: INVALID MAGIC\n"},
      {REG_USE, &far, "INIT: sharing regs across context with diff IPs\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    jev_initargs m = z.ctx->args_jev_ctx;
    m.regflags_jev_initargs = c.flags;
    m.private_regctx_jev_initargs = c.given;
    // A separate copy plays the caller's record, so these calls look like ones from jev_init and
    // reach the specific refusal being tested.
    jev_initargs caller = m;
    trelkext rc;
    jev_ext_build(&rc, reservedTRELKEXTTYPE, ibpiniTRELKEXTRESERVEDTYPES, 1);
    uint32_t ret = 0, err = 0;
    {
      // The sink records just this one call; the inner scope ends before the line is looked up.
      RecordingSink s(z.ctx);
      EXPECT_EQ(jev_set_private_regctx(z.ctx, &m, &rc, &ret, &err, &caller), 0);
    }
    EXPECT_EQ(ret, 1u);
    EXPECT_EQ(err, 4u);
    EXPECT_EQ(z.ctx->pregctx_jev_ctx, nullptr);
    expect_site(c.line, 0, 255, 10, 256);
  }
}

}  // namespace
