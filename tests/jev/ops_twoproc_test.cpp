// Two processes over the real transport: a peer process gets this
// process's queue name and the key of a registered buffer, and submits
// sends, RDMA reads and writes and atomics through the dispatch (each
// asynchronous one completing with the cookie of its internal operation).
// The sends reach the read callback without their header; the one-sided
// operations change this process's memory without it doing anything; a key
// of the other byte order is refused in the peer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ops/jev_ops.h"
#include "twoproc_fixture.h"
#include "queues/jev_queues_int.h"

namespace {

using peerproc::hex_of;
using twoproc::got;
using twoproc::progress;
using twoproc::rd;

TEST(OpsTwoProc, APeersOperationsReachThisProcess) {
  twoproc::clear();
  jev_initargs a;
  memset(&a, 0, sizeof a);
  a.version_jev_initargs = 1;
  a.trans_jev_initargs = 3;
  a.flags_jev_initargs = jevinitFORCE | jevfacilRDMA | jevfacilATOMIC;
  jev_rqs rs = {9, 9};
  jev_ctx *ctx = jev_init(&rs, &a);
  ASSERT_NE(nullptr, ctx) << rs.ret_jev_rqs << "/" << rs.err_jev_rqs;
  jev_ops *ops = jev_ctx_ops(ctx);
  std::vector<uint8_t> name(ops->sz_jev_ops(ctx, 0));
  jev_que *q = ops->create_jev_ops(ctx, &rs, name.data(), "ops", 256, 8, rd, 0, 7, nullptr, 0, nullptr);
  ASSERT_NE(nullptr, q) << rs.ret_jev_rqs << "/" << rs.err_jev_rqs;
  alignas(64) static uint8_t mem[4096];
  memset(mem, 0, sizeof mem);
  strcpy(reinterpret_cast<char *>(mem) + 1024, "for the peer to read");
  uint64_t word = 42;
  memcpy(mem + 2048, &word, sizeof word);
  jev_key *key = ops->register_jev_ops(ctx, &rs, mem, sizeof mem, 0, nullptr);
  ASSERT_NE(nullptr, key) << rs.ret_jev_rqs << "/" << rs.err_jev_rqs;

  peerproc::Peer peer;
  ASSERT_TRUE(peer.start("jev_ops_peer", {hex_of(name.data(), name.size()), hex_of(key, ops->sz_jev_ops(ctx, 1))}));
  // Generous bound on the passes; no timing is asserted.
  for (int i = 0; i < 1500 && got().size() < 3; i++) progress(ctx);
  EXPECT_TRUE(peer.wait_for("done")) << peer.said;
  EXPECT_EQ(0, peer.finish()) << peer.said;

  EXPECT_EQ((std::vector<std::string>{"sync", "async", "read:for the peer to read"}), got());
  for (uint32_t op : twoproc::ops()) EXPECT_EQ(static_cast<uint32_t>(jevaopMsgRcv), op);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(mem), 19), "written by the peer");
  memcpy(&word, mem + 2048, sizeof word);
  EXPECT_EQ(word, 100u);  // 42 + 5, then 47 -> 100
  EXPECT_EQ(mem[3000], 0u) << "the refused write wrote nothing";
  EXPECT_EQ(0u, ops->unregister_jev_ops(ctx, key, 0, 0));
  EXPECT_EQ(0u, ops->delete_jev_ops(q, &rs, 0, nullptr));
  ops->fini_jev_ops(ctx, &rs, 0);
}

}  // namespace
