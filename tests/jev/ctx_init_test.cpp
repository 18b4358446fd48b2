// Context construction: refusals, early and lazy second stage, the
// extension chain as the transport receives it, teardown by state.
#include <gtest/gtest.h>

#include "jev_test_util.h"
#include "ops/jev_ops.h"
#include "queues/jev_queues.h"

namespace {

using jevt::Client;
using jevt::FakeTrelkTest;
using jevt::ft;
using jevt::Init;

class CtxInit : public FakeTrelkTest {};

// Client mistakes are refused before anything is allocated and before the
// transport is asked anything.
TEST_F(CtxInit, RefusedUpFront) {
  // The setup functions are lambdas without captures, which is what lets them convert to plain
  // function pointers; what they change is passed in by reference or pointer.
  struct Case {
    const char *name;
    void (*setup)(Init &, Client &, trelkext *);
  };
  // Static storage lets the lambdas below name desc without capturing it.
  static jev_shared_regdesc desc;
  // Each case breaks one rule on top of otherwise usable arguments. The message size 1048529 is
  // chosen by its sum: with the 48 header bytes added it is 1048577, one more than 1 MiB.
  const Case cases[] = {
      {"version 2", [](Init &i, Client &, trelkext *) { i.a.version_jev_initargs = 2; }},
      {"transport 6", [](Init &i, Client &, trelkext *) { i.a.trans_jev_initargs = 6; }},
      {"transport 13", [](Init &i, Client &, trelkext *) { i.a.trans_jev_initargs = 13; }},
      {"free without malloc", [](Init &, Client &c, trelkext *) { c.ccb.malloc_jev_ccb = nullptr; }},
      {"malloc without free", [](Init &, Client &c, trelkext *) { c.ccb.free_jev_ccb = nullptr; }},
      {"message size", [](Init &i, Client &, trelkext *) { i.a.maxsz_jev_initargs = 1048529; }},
      {"immediate size", [](Init &i, Client &, trelkext *) { i.a.imdsz_jev_initargs = 2u << 20; }},
      {"poll type 3",
       [](Init &i, Client &, trelkext *e) {
         // The poll type is the word at byte 32 of the record. Types 0 and 1 are accepted in
         // TransportRequest below.
         jevt::make_ext(e, jevextPOLLTYPE);
         jevt::put<uint32_t>(e, 32, 3);
         i.add(e);
       }},
      {"attach without descriptor", [](Init &i, Client &, trelkext *) { i.a.regflags_jev_initargs = REG_ATTACH_SHPD; }},
      {"copy without descriptor", [](Init &i, Client &, trelkext *) { i.a.regflags_jev_initargs = REG_COPY_SHPD; }},
      {"shared without callbacks",
       [](Init &i, Client &, trelkext *) {
         // The descriptor is supplied here, so the refusal can be put down to the absent callback
         // record and not to the rule of the two cases before.
         i.a.regflags_jev_initargs = REG_ATTACH_SHPD;
         i.a.shared_regctx_jev_initargs = &desc;
         i.a.ccb_jev_initargs = nullptr;
       }},
      {"alloc shpd without metadata buffer",
       [](Init &i, Client &, trelkext *) {
         i.a.regflags_jev_initargs = REG_ALLOC_SHPD;
         i.a.shared_regctx_jev_initargs = &desc;
       }},
      {"alloc shpd with a NULL metadata buffer",
       [](Init &i, Client &, trelkext *e) {
         i.a.regflags_jev_initargs = REG_ALLOC_SHPD;
         i.a.shared_regctx_jev_initargs = &desc;
         jevt::make_ext(e, jevextGETMD);
         // The record states a buffer size but no buffer address, so its mere presence in the
         // chain is not enough.
         jevt::put<uint64_t>(e, 32, TRELK_PORTMD_SIZE);
         i.add(e);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the fake for each case keeps its call list about this case alone.
    ft().reset();
    Client cl;
    Init in(&cl);
    trelkext extra;
    c.setup(in, cl, &extra);
    EXPECT_EQ(in.init(), nullptr);
    EXPECT_EQ(in.rs.ret_jev_rqs, JEV_FAIL);
    EXPECT_EQ(in.rs.err_jev_rqs, JEV_ERR_INVAL);
    // The number of mallocs is checked as well as the live blocks, because a block allocated and
    // freed again would also leave none alive.
    EXPECT_EQ(cl.mallocs, 0u);
    EXPECT_EQ(cl.live_blocks(), 0u);
    EXPECT_TRUE(ft().calls.empty());
  }
  // version: both words come back as 1
  Client cl;
  Init in(&cl);
  // A client asking for 2.7 reads 1.1 afterwards, so a failed call still tells it which version is
  // supported.
  in.a.version_jev_initargs = 2;
  in.a.minor_jev_initargs = 7;
  EXPECT_EQ(in.init(), nullptr);
  EXPECT_EQ(in.a.version_jev_initargs, 1u);
  EXPECT_EQ(in.a.minor_jev_initargs, 1u);
  // NULL arguments
  jev_rqs rs{0, 0};
  EXPECT_EQ(jev_init(&rs, nullptr), nullptr);
  EXPECT_EQ(rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(rs.err_jev_rqs, JEV_ERR_INVAL);
  // Without a status record there is nowhere to store an error, and the null return is the sole
  // sign of failure.
  EXPECT_EQ(jev_init(nullptr, &in.a), nullptr);
}

// Failures after the context exists release everything, in every case.
TEST_F(CtxInit, FailuresReleaseEverything) {
  // transport_created says whether the failure comes after the transport context was made, in
  // which case it must be deleted exactly once.
  struct Case {
    const char *name;
    void (*setup)(Init &);
    uint32_t ret, err;
    bool transport_created;
  };
  // Count 3 fails as no power of two, while 4 is one and fails for lack of a callback. A retry
  // from the transport gives 2 where an error gives 1. Entry points are looked up after the
  // transport context exists, hence true in the last two cases.
  const Case cases[] = {
      {"facility not offered",
       [](Init &i) {
         i.a.trans_jev_initargs = 8;
         i.a.flags_jev_initargs = jevfacilRDMA;
       },
       1, 4, false},
      {"immediate count not a power of two", [](Init &i) { i.a.maximdmno_jev_initargs = 3; }, 1, 4, false},
      {"immediate count without callback", [](Init &i) { i.a.maximdmno_jev_initargs = 4; }, 1, 4, false},
      {"transport refuses", [](Init &) { ft().cini_status = TRELK_ERROR; }, 1, 1, false},
      {"transport asks for a retry", [](Init &) { ft().cini_status = TRELK_RETRY; }, 2, 1, false},
      {"last entry point missing", [](Init &) { ft().dlsym_fail = "trelk_getopt"; }, 1, 1, true},
      {"first entry point missing", [](Init &) { ft().dlsym_fail = "trelk_get_horvu_ctxt"; }, 1, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ft().reset();
    Client cl;
    Init in(&cl);
    c.setup(in);
    EXPECT_EQ(in.init(), nullptr);
    EXPECT_EQ(in.rs.ret_jev_rqs, c.ret);
    EXPECT_EQ(in.rs.err_jev_rqs, c.err);
    // Some allocation must have happened, otherwise the check for live blocks would prove nothing
    // about the cleanup.
    EXPECT_GT(cl.mallocs, 0u);
    EXPECT_EQ(cl.live_blocks(), 0u);
    EXPECT_EQ(cl.bad_frees, 0u);
    EXPECT_EQ(ft().cdel_calls, c.transport_created ? 1u : 0u);
  }
}

// The context's own error record goes to the client's record, and the
// client's chain is left as it was.
TEST_F(CtxInit, ErrorRecordOnFailure) {
  Client cl;
  Init in(&cl);
  trelk_err mine;
  // The filler 0x77 makes it visible whether the record was written, since a zero found later
  // cannot be left over.
  memset(&mine, 0x77, sizeof(mine));
  trelkext eb;
  jevt::make_ext(&eb, jevextERRBUF);
  jevt::put<void *>(&eb, 0, nullptr);  // a NULL record is passed over
  trelkext eb2;
  jevt::make_ext(&eb2, jevextERRBUF);
  jevt::put<void *>(&eb2, 0, &mine);
  in.add(&eb);
  in.add(&eb2);
  // This lookup fails after the transport context has been created, unlike the failure in the
  // second half of the test, which stops its creation.
  ft().dlsym_fail = "trelk_getopt";
  // The head of the chain is remembered because the caller owns the chain and may use it again, as
  // this test does with its second jev_init.
  trelkext *head = in.a.ext_jev_initargs;
  EXPECT_EQ(in.init(), nullptr);
  EXPECT_EQ(in.a.ext_jev_initargs, head);
  // cleared before every call: the record no longer holds the filler
  EXPECT_EQ(mine.errnum_trelk_err, 0u);
  EXPECT_EQ(mine.set_trelk_err, 0u);
  EXPECT_EQ(cl.live_blocks(), 0u);
  // a failure before the extension pass: the context's own record is
  // copied whole into the client's
  ft().reset();
  // The first half already cleared the record, so the filler is restored; without it the
  // comparison with zeros would pass even if nothing was copied.
  memset(&mine, 0x77, sizeof(mine));
  ft().cini_status = TRELK_ERROR;
  EXPECT_EQ(in.init(), nullptr);
  trelk_err zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&mine, &zero, sizeof(zero)), 0);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

// Nothing here asks for the second stage, so jev_init stops in PINITjevstate without creating a
// port and leaves jev_init_int in the hook for later.
TEST_F(CtxInit, LazyContext) {
  Client cl;
  Init in(&cl);
  // The second byte is a guard: the header size, 48, must be written as a single byte and leave
  // the 0x11 behind it alone.
  uint8_t hdrsz[2] = {0, 0x11};
  in.a.hdrsz_jev_initargs = hdrsz;
  in.a.minor_jev_initargs = 5;
  in.a.regflags_jev_initargs = REG_COPY_SHPD;  // alone it stays lazy
  jev_shared_regdesc desc;
  memset(&desc, 0x42, sizeof(desc));
  in.a.shared_regctx_jev_initargs = &desc;
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(in.rs.ret_jev_rqs, 0u);
  EXPECT_EQ(in.rs.err_jev_rqs, 0u);
  EXPECT_EQ(ctx->state_jev_ctx, (uint32_t)PINITjevstate);
  EXPECT_EQ(hdrsz[0], 48);
  EXPECT_EQ(hdrsz[1], 0x11);
  EXPECT_EQ(in.a.minor_jev_initargs, 1u);
  // The high byte holds the version and the low byte the minor number: 1 and 1 give 0x101, and the
  // transport's 1 and 2 give 0x0102.
  EXPECT_EQ(ctx->version_jev_ctx, 0x101);
  EXPECT_EQ(ctx->lversion_jev_ctx, 0x0102);
  EXPECT_EQ(ctx->ltrans_jev_ctx, 2u);
  EXPECT_EQ(ctx->mtrans_jev_ctx, 3u);
  EXPECT_EQ(ctx->lptsz_jev_ctx, TRELK_PORT_SIZE);
  EXPECT_EQ(ctx->lpidsz_jev_ctx, TRELK_PID_SIZE);
  EXPECT_EQ(ctx->lkeysz_jev_ctx, TRELK_KEY_SIZE);
  EXPECT_EQ(ctx->lmdsz_jev_ctx, TRELK_PORTMD_SIZE);
  // The transport context was created by jev_init, so this flag is set and teardown deletes it;
  // with a caller's own context it is 0.
  EXPECT_EQ(ctx->ownlctx_jev_ctx, 1u);
  // As no statistics record was passed, the counter pointers refer to fields of the context
  // itself.
  EXPECT_EQ(ctx->sentp_jev_ctx, &ctx->sent_jev_ctx);
  EXPECT_EQ(ctx->rcvdp_jev_ctx, &ctx->rcvd_jev_ctx);
  EXPECT_EQ(ctx->jev_init_hook, jev_init_int);
  // the 32 copied bytes, the copy pointing at the context's own descriptor
  EXPECT_EQ(memcmp(&ctx->shdesc_jev_ctx, &desc, 32), 0);
  EXPECT_EQ(ctx->args_jev_ctx.shared_regctx_jev_initargs, &ctx->shdesc_jev_ctx);
  EXPECT_EQ(in.a.shared_regctx_jev_initargs, &desc);
  // a handle, with its tables
  EXPECT_EQ(ctx->pub_jev_ctx.chk_jev_pub, (uint64_t)(uintptr_t)&ctx->lque_jev_ctx);
  jev_ops *ops = jev_ctx_ops(ctx);
  ASSERT_EQ(ops, &ctx->ops_jev_ctx);
  EXPECT_EQ(ops->fini_jev_ops, jev_fini);
  EXPECT_EQ(ops->ops2_jev_ops, &ctx->ops2_jev_ctx);
  EXPECT_EQ(ft().count("pcreate"), 0u);
  // The variable is set in the process environment when jev_init creates the transport context;
  // CallerTransportContext shows that it is left alone otherwise.
  EXPECT_EQ(strcmp(getenv("RDMAV_HUGEPAGES_SAFE"), "1"), 0);
  // nothing but the lazy context's own transport context goes at teardown
  size_t before = ft().calls.size();
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(ft().cdel_calls, 1u);
  EXPECT_EQ(ft().calls.size(), before + 1);
  EXPECT_EQ(cl.live_blocks(), 0u);
  EXPECT_EQ(cl.bad_frees, 0u);
}

// Every slot of both tables of a new context names a function, in the slot
// order of the interface, and table 1 leads to the context's own table 2.
TEST_F(CtxInit, TablesNameEverySlot) {
  Client cl;
  Init in(&cl);
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  const jev_ops *o = jev_ctx_ops(ctx);
  // Casting the differently typed functions to one pointer type allows a single loop over them; a
  // failure prints the slot number counted from one.
  const void *slots[] = {
      reinterpret_cast<const void *>(o->fini_jev_ops),          reinterpret_cast<const void *>(o->register_jev_ops),
      reinterpret_cast<const void *>(o->unregister_jev_ops),    reinterpret_cast<const void *>(o->create_jev_ops),
      reinterpret_cast<const void *>(o->open_jev_ops),          reinterpret_cast<const void *>(o->delete_jev_ops),
      reinterpret_cast<const void *>(o->close_jev_ops),         reinterpret_cast<const void *>(o->op_jev_ops),
      reinterpret_cast<const void *>(o->sends_pending_jev_ops), reinterpret_cast<const void *>(o->wait_jev_ops),
      reinterpret_cast<const void *>(o->getnamestr_jev_ops),    reinterpret_cast<const void *>(o->direct_op_jev_ops),
      reinterpret_cast<const void *>(o->is_dbq_jev_ops),        reinterpret_cast<const void *>(o->getname_jev_ops),
      reinterpret_cast<const void *>(o->qry_jev_ops),           reinterpret_cast<const void *>(o->sz_jev_ops),
      reinterpret_cast<const void *>(o->create_drmq_jev_ops),   reinterpret_cast<const void *>(o->qrcvbuf_jev_ops),
      reinterpret_cast<const void *>(o->procfds_jev_ops),       reinterpret_cast<const void *>(o->wait_fds_jev_ops)};
  for (size_t i = 0; i < sizeof(slots) / sizeof(slots[0]); ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
  EXPECT_EQ(o->rsvd_jev_ops, 0u);
  EXPECT_EQ(o->open_jev_ops, jev_open);
  EXPECT_EQ(o->wait_fds_jev_ops, jev_wait_fds);
  ASSERT_EQ(o->ops2_jev_ops, &ctx->ops2_jev_ctx);
  EXPECT_EQ(o->ops2_jev_ops->rsvd_jev_ops2, 0u);
  EXPECT_EQ(o->ops2_jev_ops->mod_jev_ops2, jev_mod);
  EXPECT_EQ(o->ops2_jev_ops->set_port_attr_jev_ops2, jev_set_port_attr);
  EXPECT_EQ(o->ops2_jev_ops->get_port_attr_jev_ops2, jev_get_port_attr);
  EXPECT_EQ(jevt::fini(ctx), 0u);
}

// Without a callback record the system allocator serves the context.
TEST_F(CtxInit, NoCallbackRecord) {
  Init in(nullptr);
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->tracef_jev_ctx, 2u);
  EXPECT_EQ(ctx->tracel_jev_ctx, 0u);
  EXPECT_EQ(ctx->cb_jev_ctx.malloc_jev_ccb, jev_malloc_cb);
  // The default malloc takes the context as its argument, so it is stored here in place of a
  // client pointer.
  EXPECT_EQ(ctx->cb_jev_ctx.mallocctx_jev_ccb, ctx);
  jev_ccb zero;
  memset(&zero, 0, sizeof(zero));
  // The copy of the client's record stays zero: the defaults go into the effective record alone,
  // so the absence of a client record remains visible.
  EXPECT_EQ(memcmp(&ctx->ucb_jev_ctx, &zero, sizeof(zero)), 0);
  // The transport receives no memory callbacks in this case, and its trace words stay 0 although
  // the context's own trace flags are 2.
  EXPECT_FALSE(ft().cini_had_memcbs);
  EXPECT_EQ(ft().cini_args.trcflags_trelk_cini_args, 0u);
  EXPECT_EQ(ft().cini_args.trclevel_trelk_cini_args, 0u);
  EXPECT_EQ(jevt::fini(ctx), 0u);
}

// A transport context of the caller's own is used, never deleted or freed.
TEST_F(CtxInit, CallerTransportContext) {
  trelk_err err;
  memset(&err, 0, sizeof(err));
  // The transport reports the size of its context, and the caller provides zeroed memory of that
  // size before initialising it.
  uint64_t sz = trelk_sz(&err, nullptr, TRELK_SZ_CTX, 0);
  void *mem = calloc(1, sz);
  // This call uses the linked function directly and is not counted by the fake, so a count of 0
  // for cini further down speaks for jev_init alone.
  ASSERT_EQ(trelk_cini(&err, mem, nullptr, nullptr), TRELK_DONE);
  // Removing the variable first, possibly set by an earlier context in this process, lets the
  // later check show that jev_init did not set it.
  unsetenv("RDMAV_HUGEPAGES_SAFE");
  {
    Client cl;
    Init in(&cl);
    in.a.lctx_jev_initargs = mem;
    in.a.flags_jev_initargs = jevinitCONCB;
    // The flag is refused together with a caller's transport context. The refusal must leave mem
    // intact, as the next context is built on it.
    EXPECT_EQ(in.init(), nullptr);
    EXPECT_EQ(in.rs.ret_jev_rqs, 1u);
    EXPECT_EQ(in.rs.err_jev_rqs, 4u);
    EXPECT_EQ(cl.live_blocks(), 0u);
  }
  Client cl;
  Init in(&cl);
  in.a.lctx_jev_initargs = mem;
  trelkext f1, f2, pt;
  jevt::make_ext(&f1, jevextFWD8);
  jevt::put<uint64_t>(&f1, 0, 11);
  jevt::make_ext(&f2, jevextFWD8);
  jevt::put<uint64_t>(&f2, 0, 22);
  // Poll type 3 is refused in RefusedUpFront, yet 7 passes here: with a ready transport context no
  // request is made that would use the type.
  jevt::make_ext(&pt, jevextPOLLTYPE);
  jevt::put<uint32_t>(&pt, 32, 7);  // only feeds the request: no effect here
  in.add(&f1);
  in.add(&f2);
  in.add(&pt);
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->lctx_jev_ctx, mem);
  EXPECT_EQ(ctx->ownlctx_jev_ctx, 0u);
  // Of the two records with 11 and 22, the later one wins.
  EXPECT_EQ(ctx->fwd8_jev_ctx, 22u);
  EXPECT_EQ(ft().count("cini"), 0u);
  EXPECT_EQ(getenv("RDMAV_HUGEPAGES_SAFE"), nullptr);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(ft().cdel_calls, 0u);
  // The caller's transport context must still be valid after jev teardown. The test then deletes
  // it through its own function pointer and frees the memory last, since the deletion still works
  // on it.
  EXPECT_TRUE(trelk_ctx_ok(static_cast<trelk_ctx *>(mem)));
  EXPECT_EQ(cl.live_blocks(), 0u);
  static_cast<trelk_ctx *>(mem)->trelk_cdel(&err, static_cast<trelk_ctx *>(mem), 0);
  free(mem);
}

// What the transport-initialisation request carries.
TEST_F(CtxInit, TransportRequest) {
  struct Case {
    const char *name;
    uint32_t iflags;
    int polltype;  // -1: no record
    uint32_t pollflag;
    uint64_t tflags;
  };
  // The default is 0x4000. A poll record replaces that bit: type 1 gives 0x2000, type 0 gives
  // 0x1000, and a nonzero flag adds 0x8000. In the fourth case 0x10004080 is the default plus
  // 0x10000080. The last case checks six translated bits as a sum, so a failure there does not
  // tell which one is wrong.
  const Case cases[] = {
      {"defaults", 0, -1, 0, 0x4000},
      {"poll type 1 with flag", 0, 1, 5, 0x2000 | 0x8000},
      {"poll type 0", 0, 0, 0, 0x1000},
      {"0x400 and 0x80000000", 0x400u | 0x80000000u, -1, 0, 0x10004080},
      {"translated bits", 0x40u | 0x800u | 0x200u | 0x8000000u | 0x10u | 0x40000000u, -1, 0,
       0x4000 | 0x100000 | 0x800 | 0x100 | 0x1 | 0x10 | 0x200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ft().reset();
    Client cl;
    Init in(&cl);
    in.a.flags_jev_initargs = c.iflags;
    in.a.maximdmno_jev_initargs = 0;
    trelkext pt;
    // A negative type leaves the record out altogether, which is different from passing type 0.
    if (c.polltype >= 0) {
      jevt::make_ext(&pt, jevextPOLLTYPE);
      jevt::put<uint32_t>(&pt, 32, (uint32_t)c.polltype);
      jevt::put<uint32_t>(&pt, 36, c.pollflag);
      in.add(&pt);
    }
    jev_ctx *ctx = in.init();
    ASSERT_NE(ctx, nullptr);
    const trelk_cini_args &a = ft().cini_args;
    EXPECT_EQ(a.flags_trelk_cini_args, c.tflags);
    EXPECT_EQ(a.ver_trelk_cini_args, 1u);
    EXPECT_EQ(a.rev_trelk_cini_args, 2u);
    EXPECT_EQ(a.size_trelk_cini_args, 208u);
    EXPECT_EQ(a.maxmno_trelk_cini_args, 64u);
    // The transport is asked for the client's 1024 bytes plus the 48 byte header that travels with
    // each message.
    EXPECT_EQ(a.maxsz_trelk_cini_args, 1024u + 48u);
    EXPECT_TRUE(ft().cini_had_memcbs);
    EXPECT_TRUE(ft().cini_had_log);
    EXPECT_FALSE(ft().cini_had_peerid);
    EXPECT_EQ(jevt::fini(ctx), 0u);
    EXPECT_EQ(cl.live_blocks(), 0u);
  }
}

// Transport records go in front of the transport chain, one per id.
TEST_F(CtxInit, TransportChain) {
  Client cl;
  Init in(&cl);
  trelkext f26, f8a, f7, f8b, f13, f31;
  jevt::make_ext(&f26, jevextFWD26);
  jevt::put<uint64_t>(&f26, 32, 0x2626);
  jevt::make_ext(&f8a, jevextFWD8);
  jevt::put<uint64_t>(&f8a, 0, 0x8a);
  jevt::make_ext(&f7, jevextFWD7);
  jevt::put<uint64_t>(&f7, 0, 0x77);
  jevt::make_ext(&f8b, jevextFWD8);
  jevt::put<uint64_t>(&f8b, 0, 0x8b);
  jevt::make_ext(&f13, jevextFWD13);
  jevt::put<uint16_t>(&f13, 32, 0x1313);
  jevt::make_ext(&f31, jevextFWD31);
  jevt::put<uint32_t>(&f31, 32, 0x3131);
  for (trelkext *e : {&f26, &f8a, &f7, &f8b, &f13, &f31}) in.add(e);
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  using K = std::pair<uint32_t, uint32_t>;
  // Each new record goes to the front, so the order is the reverse of the input: f26 ends up last
  // and f31 first. The second jevextFWD8 record takes over the place of the first, which is why
  // six inputs give five entries and {8, 14} stays behind {7, 13}.
  std::vector<K> want = {{22, 0}, {10, 0}, {7, 13}, {8, 14}, {1, 28}};
  EXPECT_EQ(ft().cini_chain, want);
  const auto &r = ft().cini_chain_recs;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(jevt::getd<uint32_t>(&r[0], 32), 0x3131u);
  EXPECT_EQ(r[0].rev2_trelkext, 1u);
  EXPECT_EQ(jevt::getd<uint16_t>(&r[1], 32), 0x1313u);
  EXPECT_EQ(jevt::getd<uint64_t>(&r[2], 0), 0x77u);
  EXPECT_EQ(r[2].rev2_trelkext, 0u);
  EXPECT_EQ(jevt::getd<uint64_t>(&r[3], 0), 0x8bu);  // the later record replaces the earlier
  EXPECT_EQ(jevt::getd<uint64_t>(&r[4], 32), 0x2626u);
  // The same value is kept in the context too, where it likewise comes from the later record.
  EXPECT_EQ(ctx->fwd8_jev_ctx, 0x8bu);
  EXPECT_EQ(jevt::fini(ctx), 0u);
}

// Values the extension pass keeps.
TEST_F(CtxInit, ExtensionPass) {
  Client cl;
  Init in(&cl);
  in.a.flags_jev_initargs = jevinitCACHE;
  trelkext inst, grp, p21, p24a, p24b, p30, pini, stats;
  uint64_t sent = 0, rcvd = 0;
  jevt::make_ext(&inst, jevextINSTINFO);
  jevt::put<uint32_t>(&inst, 32, 7);
  // An all-ones serial has to be stored as given and not be taken for an unset one.
  jevt::put<uint32_t>(&inst, 36, 0xFFFFFFFFu);
  jevt::put<uint32_t>(&inst, 40, 9);
  jevt::put<uint32_t>(&inst, 44, 10);
  jevt::put<uint32_t>(&inst, 48, 0x12345);
  // The value is wider than 16 bits; the context keeps the low 16, 0x2345.
  jevt::put<uint32_t>(&inst, 52, 5);
  jevt::put<uint32_t>(&inst, 56, 6);
  jevt::make_ext(&grp, jevextGRPSTATE);
  jevt::put<void *>(&grp, 0, &sent);
  jevt::put<void *>(&grp, 8, &rcvd);  // rev2 0: not read
  jevt::make_ext(&p21, jevextPORT21);
  jevt::put<uint32_t>(&p21, 32, 2);
  // With the flags word at 2 the value 99 is not taken over, and the context's field stays 0.
  jevt::put<uint32_t>(&p21, 36, 99);
  jevt::make_ext(&p24a, jevextPORT24);
  jevt::put<uint64_t>(&p24a, 32, 1);
  jevt::put<uint32_t>(&p24a, 40, 2);
  // The second record of this kind carries 100, but the context keeps 1 and 2 from the first. This
  // is the opposite of jevextFWD8, where the later record wins.
  jevt::make_ext(&p24b, jevextPORT24);
  jevt::put<uint64_t>(&p24b, 32, 100);
  jevt::make_ext(&p30, jevextPORT30);
  jevt::put<uint32_t>(&p30, 36, 30);
  jevt::make_ext(&pini, jevextPINI);
  jevt::put<uint16_t>(&pini, 32, 3);
  jevt::put<uint16_t>(&pini, 34, 4);
  jevt::make_ext(&stats, jevextSTATS);
  // These pointers redirect the context's counters to the client's variables. The group record
  // uses the same addresses, which does no harm because the test compares pointers, not contents.
  jevt::put<void *>(&stats, 0, &sent);
  jevt::put<void *>(&stats, 8, &rcvd);
  for (trelkext *e : {&inst, &grp, &p21, &p24a, &p24b, &p30, &pini, &stats}) in.add(e);
  // The namespace object is made before jev_init and outlives the teardown, since the cache
  // service requested by jevinitCACHE is opened and released in between.
  stub::CacheNamespace ns;
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->grpid_jev_ctx, 7u);
  EXPECT_EQ(ctx->grpser_jev_ctx, 0xFFFFFFFFu);
  EXPECT_EQ(ctx->rpid_jev_ctx, 9u);
  EXPECT_EQ(ctx->rpser_jev_ctx, 10u);
  EXPECT_EQ(ctx->instid_jev_ctx, 0x2345u);
  EXPECT_EQ(ctx->flags_jev_ctx & 0x60u, 0x20u);
  EXPECT_EQ(ctx->cachedim_jev_ctx[0], 5u);
  EXPECT_EQ(ctx->cachedim_jev_ctx[1], 6u);
  EXPECT_EQ(ctx->qevgrp_jev_ctx, &sent);
  EXPECT_EQ(ctx->wuqgrp_jev_ctx, nullptr);
  EXPECT_EQ(ctx->port21_jev_ctx.flags, 2u);
  EXPECT_EQ(ctx->port21_jev_ctx.value, 0u);
  EXPECT_EQ(ctx->port24_jev_ctx.v64, 1u);
  EXPECT_EQ(ctx->port24_jev_ctx.a, 2u);
  EXPECT_EQ(ctx->port30_jev_ctx.b, 30u);
  EXPECT_EQ(ctx->pini_jev_ctx.a, 3u);
  EXPECT_EQ(ctx->pini_jev_ctx.b, 4u);
  EXPECT_EQ(ctx->sentp_jev_ctx, &sent);
  EXPECT_EQ(ctx->rcvdp_jev_ctx, &rcvd);
  EXPECT_NE(ctx->cachesvc_jev_ctx, nullptr);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  // Teardown has to give the cache service back, not just the context's memory.
  EXPECT_EQ(stub::horvu_counts().caches, 0);
}

// Two overrides: both replacements hold, in the context and process-wide;
// a later context starts from the imported entry points again.
TEST_F(CtxInit, EntryPointOverride) {
  Client cl;
  // The arguments and the chain are put together by hand, so the order s1, s2, s3 is exactly what
  // the extension pass meets.
  jev_initargs a;
  memset(&a, 0, sizeof(a));
  a.version_jev_initargs = 1;
  a.trans_jev_initargs = 3;
  a.ccb_jev_initargs = &cl.ccb;
  trelkext s1, s2, s3;
  jevt::make_ext(&s1, jevextSYMS);
  jevt::put<void *>(&s1, 16, reinterpret_cast<void *>(&jevt::fk::qry));
  jevt::make_ext(&s2, jevextSYMS, nullptr);
  jevt::put<void *>(&s2, 8, reinterpret_cast<void *>(&jevt::fk::sz));
  jevt::make_syms_ext(&s3);
  // The third record leaves the slots at bytes 8 and 16 null. A null slot must not undo an earlier
  // replacement, and the fakes found for trelk_qry and trelk_sz can then come from s1 and s2
  // alone.
  jevt::put<void *>(&s3, 8, nullptr);
  jevt::put<void *>(&s3, 16, nullptr);
  s1.next_trelkext = &s2;
  s2.next_trelkext = &s3;
  a.ext_jev_initargs = &s1;
  jev_rqs rs;
  jev_ctx *ctx = jev_init(&rs, &a);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->lextvec_jev_ctx.trelk_qry, &jevt::fk::qry);
  EXPECT_EQ(ctx->lextvec_jev_ctx.trelk_sz, &jevt::fk::sz);
  EXPECT_EQ(ctx->lextvec_jev_ctx.trelk_cini, &jevt::fk::cini);
  // The replacement also lands in the process-wide table, so it outlives the context that brought
  // it in.
  EXPECT_EQ(jevextvec.trelk_qry, &jevt::fk::qry);
  EXPECT_EQ(jevextvec.trelk_sz, &jevt::fk::sz);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  // a later context without the override
  a.ext_jev_initargs = nullptr;
  // The reset clears trccfg_seen, so that finding it set afterwards is due to the second jev_init.
  ft().reset();
  ctx = jev_init(&rs, &a);
  ASSERT_NE(ctx, nullptr);
  // The new context holds the linked function, not the fake left in the process table; the two
  // tables differ from here on.
  EXPECT_EQ(ctx->lextvec_jev_ctx.trelk_qry, &trelk_qry);
  EXPECT_EQ(ctx->lextvec_jev_ctx.trelk_cini, &trelk_cini);
  // the trace configuration query still goes through the process table
  EXPECT_TRUE(ft().trccfg_seen);
  EXPECT_EQ(jevt::fini(ctx), 0u);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

}  // namespace

namespace {

using jevt::Client;
using jevt::ft;
using jevt::Init;

class CtxInitChain : public jevt::FakeTrelkTest {};

// Records that other builders make for the request keep the same order
// rule; a local address list that is too long refuses the initialisation.
TEST_F(CtxInitChain, AddressListAndThrottle) {
  Client cl;
  Init in(&cl);
  // Zeroing the list first gives known contents to the entries beyond the two filled in below.
  xrccm_ips_jev ips;
  memset(&ips, 0, sizeof(ips));
  ips.hdr_xrccm_ips_jev = 9;
  ips.numips_xrccm_ips_jev = 2;
  ips.ips_xrccm_ips_jev[0] = 0x0a000001;
  ips.ips_xrccm_ips_jev[1] = 0x0a000002;
  ips.vals_xrccm_ips_jev[1] = 77;
  trelkext x, c, f7;
  jevt::make_ext(&x, jevextXRCCINI);
  jevt::put<void *>(&x, 0, &ips);
  jevt::make_ext(&c, jevextCNHTHRL);
  // The six words at bytes 32 to 52 get the values 1 to 6, all different, so that a changed order
  // can be seen: the transport finds 2 at byte 32 and 1 at byte 36.
  for (uint32_t i = 0; i < 6; ++i) jevt::put<uint32_t>(&c, 32 + 4 * i, i + 1);
  // The revision is raised after make_ext has built the record; the word at offset 0 then ends up
  // in the context as 0xabc.
  c.rev2_trelkext = 1;
  jevt::put<uint64_t>(&c, 0, 0xabc);
  jevt::make_ext(&f7, jevextFWD7);
  in.add(&x);
  in.add(&c);
  in.add(&f7);
  jev_ctx *ctx = in.init();
  ASSERT_NE(ctx, nullptr);
  using K = std::pair<uint32_t, uint32_t>;
  // The order is again the reverse of the input: f7 was added last and comes first, the throttle
  // record follows, and the address list, added first, is at the end.
  std::vector<K> want = {{7, 13}, {1, 7}, {1, 3}};
  EXPECT_EQ(ft().cini_chain, want);
  const auto &r = ft().cini_chain_recs;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(jevt::getd<uint32_t>(&r[1], 32), 2u);  // pairs swapped
  EXPECT_EQ(jevt::getd<uint32_t>(&r[1], 36), 1u);
  // The transport is pointed at the context's copy of the list, not at the client's ips, so it
  // does not depend on how long the client keeps its own.
  EXPECT_EQ(jevt::getd<uint64_t>(&r[2], 0), (uint64_t)(uintptr_t)&ctx->xrccips_jev_ctx);
  EXPECT_EQ(ctx->xrccips_jev_ctx.hdr_xrccm_ips_jev, 9);
  EXPECT_EQ(ctx->xrccips_jev_ctx.numips_xrccm_ips_jev, 2u);
  EXPECT_EQ(ctx->xrccips_jev_ctx.ips_xrccm_ips_jev[1], 0x0a000002u);
  EXPECT_EQ(ctx->xrccips_jev_ctx.vals_xrccm_ips_jev[1], 77);
  EXPECT_EQ(ctx->cnhthrl_jev_ctx, 0xabcu);
  EXPECT_EQ(jevt::fini(ctx), 0u);

  ft().reset();
  // The limit itself is already too many, so a list may hold at most one address fewer. x still
  // points at ips, so changing the count here is enough for the second attempt.
  ips.numips_xrccm_ips_jev = TRELK_MAX_LOCAL_IPS;
  Init in2(&cl);
  in2.add(&x);
  EXPECT_EQ(in2.init(), nullptr);
  EXPECT_EQ(in2.rs.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(in2.rs.err_jev_rqs, JEV_ERR_INVAL);
  // The refusal comes before the transport is asked to create a context, so there is nothing to
  // delete, and the blocks already allocated must be given back.
  EXPECT_EQ(ft().count("cini"), 0u);
  EXPECT_EQ(cl.live_blocks(), 0u);
}

}  // namespace
