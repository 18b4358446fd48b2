// Two processes over the real transport: this process creates a local
// queue and hands its network name to a peer process, which sends hostile
// and good messages straight through the transport on its own port. Only
// the good messages reach the read callback, without their header.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "context/jev_context_int.h"
#include "ops/jev_ops.h"
#include "twoproc_fixture.h"
#include "queues/jev_queues_int.h"

namespace {

using peerproc::hex_of;
using twoproc::got;
using twoproc::progress;
using twoproc::rd;

std::vector<std::string> g_conndata;
uint32_t g_verdict = 1;

uint32_t on_connect(jev_ctx *, jev_que *, uint64_t cookie, uint32_t event, jev_accept_info *info, uint64_t) {
  EXPECT_EQ(7u, cookie);
  EXPECT_EQ(jevevCONNECT, event);
  g_conndata.emplace_back(static_cast<const char *>(info->data_jev_accept_info), info->len_jev_accept_info);
  return g_verdict;
}

TEST(QTwoProc, PeerMessagesReachTheReadCallback) {
  twoproc::clear();
  jev_initargs a;
  memset(&a, 0, sizeof a);
  a.version_jev_initargs = 1;
  jev_rqs rs = {9, 9};
  jev_ctx *ctx = jev_init(&rs, &a);
  ASSERT_NE(nullptr, ctx) << rs.ret_jev_rqs << "/" << rs.err_jev_rqs;
  ASSERT_EQ(FINITjevstate, ctx->state_jev_ctx);
  jev_ops *ops = jev_ctx_ops(ctx);
  std::vector<uint8_t> name(ops->sz_jev_ops(ctx, 0));
  jev_que *q = ops->create_jev_ops(ctx, &rs, name.data(), "twoproc", 256, 8, rd, 0, 7, nullptr, 0, nullptr);
  ASSERT_NE(nullptr, q) << rs.ret_jev_rqs << "/" << rs.err_jev_rqs;

  peerproc::Peer peer;
  const int count = 3;
  ASSERT_TRUE(peer.start("jev_q_sender", {hex_of(name.data(), name.size()), std::to_string(count)}));
  // Generous bound on the passes; no timing is asserted.
  for (int i = 0; i < 1500 && got().size() < static_cast<size_t>(count); i++) progress(ctx);
  ASSERT_TRUE(peer.wait_for("sent"));
  for (int i = 0; i < 5; i++) progress(ctx);  // nothing else arrives
  EXPECT_EQ(0, peer.finish());

  EXPECT_EQ((std::vector<std::string>{"msg-0", "msg-1", "msg-2"}), got());
  for (uint32_t op : twoproc::ops()) EXPECT_EQ(static_cast<uint32_t>(jevaopMsgRcv), op);
  EXPECT_EQ(8u, jev_que_lq(q)->queued_jev_lque);  // every buffer with the transport again
  EXPECT_EQ(0u, ops->delete_jev_ops(q, &rs, 0, nullptr));
  ops->fini_jev_ops(ctx, &rs, 0);
}

// The queue's accept callback sees the peer's connection data; its verdict
// decides whether the peer's messages are taken.
TEST(QTwoProc, AcceptCallbackDecides) {
  for (uint32_t verdict : {1u, 2u}) {
    got().clear();
    g_conndata.clear();
    g_verdict = verdict;
    jev_initargs a;
    memset(&a, 0, sizeof a);
    a.version_jev_initargs = 1;
    a.flags_jev_initargs = jevinitCONCB;
    jev_rqs rs = {9, 9};
    jev_ctx *ctx = jev_init(&rs, &a);
    ASSERT_NE(nullptr, ctx) << rs.ret_jev_rqs << "/" << rs.err_jev_rqs;
    jev_ops *ops = jev_ctx_ops(ctx);
    jev_evspec spec = {1, jevevCONNECT, on_connect};
    trelkext ev;
    memset(&ev, 0, sizeof ev);
    ev.version_trelkext = 1;
    ev.one_trelkext = 1;
    ev.type_trelkext = reservedTRELKEXTTYPE;
    ev.rev1_trelkext = jevextEVSPEC;
    ev.payload_trelkext = ev.data_trelkext;
    jev_evspec *sp = &spec;
    memcpy(ev.data_trelkext, &sp, sizeof sp);
    std::vector<uint8_t> name(ops->sz_jev_ops(ctx, 0));
    jev_que *q = ops->create_jev_ops(ctx, &rs, name.data(), "acc", 256, 8, rd, jevlqflgSECURE, 7, nullptr, 0, &ev);
    ASSERT_NE(nullptr, q) << rs.ret_jev_rqs << "/" << rs.err_jev_rqs;

    peerproc::Peer peer;
    ASSERT_TRUE(peer.start("jev_q_sender", {hex_of(name.data(), name.size()), "2", "hello-peer", "tolerant"}));
    if (verdict == 1) {
      for (int i = 0; i < 1500 && got().size() < 2; i++) progress(ctx);
      EXPECT_EQ((std::vector<std::string>{"msg-0", "msg-1"}), got());
    } else {
      for (int i = 0; i < 1500 && g_conndata.empty(); i++) progress(ctx);
    }
    peer.wait_for("sent");
    for (int i = 0; i < 10; i++) progress(ctx);
    EXPECT_EQ(0, peer.finish());
    ASSERT_FALSE(g_conndata.empty()) << verdict;
    EXPECT_EQ("hello-peer", g_conndata[0]);
    if (verdict == 2) {
      EXPECT_TRUE(got().empty());
    }
    EXPECT_EQ(0u, ops->delete_jev_ops(q, &rs, 0, nullptr));
    ops->fini_jev_ops(ctx, &rs, 0);
  }
}

}  // namespace
