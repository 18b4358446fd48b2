// Contexts of one process share a private registration context end to end
// on the transport stand-in: the creating context gets a protection-domain
// handle from the transport, and a second context adopts it.
#include <gtest/gtest.h>

#include "jev.h"

namespace {

jev_initargs args(uint32_t regflags, jev_private_regctx *preg, uint32_t ip = 0x7f000001u) {
  jev_initargs a{};
  a.version_jev_initargs = 1;
  a.trans_jev_initargs = 3;
  a.ip_jev_initargs = ip;
  a.regflags_jev_initargs = regflags;
  a.private_regctx_jev_initargs = preg;
  return a;
}

void fini(jev_ctx *c) {
  jev_rqs rs{};
  jev_ctx_ops(c)->fini_jev_ops(c, &rs, 0);
}

TEST(JevRegShare, ASecondContextUsesThePrivateRegistrationContextOfTheFirst) {
  jev_initargs a = args(REG_ALLOC, nullptr);
  jev_rqs rs{9, 9};
  jev_ctx *first = jev_init(&rs, &a);
  ASSERT_NE(first, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
  EXPECT_EQ(rs.ret_jev_rqs, 0u);
  jev_private_regctx *preg = a.private_regctx_jev_initargs;
  ASSERT_NE(preg, nullptr);
  EXPECT_NE(preg->shpd_jev_private_regctx, 0u) << "no protection domain handle from the transport";
  const uint64_t shpd = preg->shpd_jev_private_regctx;

  jev_initargs b = args(REG_USE, preg);
  jev_ctx *second = jev_init(&rs, &b);
  ASSERT_NE(second, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
  EXPECT_EQ(rs.ret_jev_rqs, 0u);
  EXPECT_EQ(preg->shpd_jev_private_regctx, shpd) << "the shared handle stays the creator's";
  fini(second);
  fini(first);
}

}  // namespace
