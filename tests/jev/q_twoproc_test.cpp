// Two processes over the real transport: this process creates a local
// queue and hands its network name to a peer process, which sends hostile
// and good messages straight through the transport on its own port. Only
// the good messages reach the read callback, without their header.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "context/jev_context_int.h"
#include "ops/jev_ops.h"
#include "queues/jev_queues_int.h"

extern char **environ;

namespace {

std::vector<std::string> g_got;
std::vector<uint32_t> g_ops;
std::vector<std::string> g_conndata;
uint32_t g_verdict = 1;

uint32_t on_connect(jev_ctx *, jev_que *, uint64_t cookie, uint32_t event, jev_accept_info *info, uint64_t) {
  EXPECT_EQ(7u, cookie);
  EXPECT_EQ(jevevCONNECT, event);
  g_conndata.emplace_back(static_cast<const char *>(info->data_jev_accept_info), info->len_jev_accept_info);
  return g_verdict;
}

std::string hex_of(const std::vector<uint8_t> &b) {
  std::string hex;
  char t[3];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02x", c);
    hex += t;
  }
  return hex;
}

// The peer process: its standard input keeps it alive, its standard output
// says when it has sent everything.
struct Peer {
  pid_t pid = -1;
  int in = -1, out = -1;
  bool start(const std::vector<std::string> &args) {
    int i[2], o[2];
    if (pipe(i) != 0 || pipe(o) != 0) return false;
    fcntl(i[1], F_SETFD, FD_CLOEXEC);
    fcntl(o[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_addclose(&fa, i[0]);
    posix_spawn_file_actions_addclose(&fa, o[1]);
    std::string prog = std::string(TEST_BIN_DIR) + "/jev_q_sender";
    std::vector<char *> argv = {const_cast<char *>(prog.c_str())};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int r = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
    return r == 0;
  }
  // Blocks until the peer has sent everything (or ended).
  bool wait_sent() {
    std::string got;
    char c;
    while (read(out, &c, 1) == 1) {
      got += c;
      if (got.find("sent\n") != std::string::npos) return true;
    }
    return false;
  }
  int finish() {
    close(in);
    int st = 0;
    waitpid(pid, &st, 0);
    close(out);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + st;
  }
};

int rd(jev_aop *aop) {
  std::string s;
  for (uint32_t i = 0; i < aop->icnt_regcnt_jev_aop; i++)
    s.append(reinterpret_cast<const char *>(aop->ivec_jev_aop[i].addr_jev_vec), aop->ivec_jev_aop[i].len_jev_vec);
  g_got.push_back(s);
  g_ops.push_back(aop->op_jev_aop);
  return 1;
}

// One progress pass of this process: the transport's, then the receive
// notifications of the context.
void progress(jev_ctx *ctx) {
  trelk_ctx *l = ctx->lctx_jev_ctx;
  trelk_err e;
  memset(&e, 0, sizeof e);
  lrqs r = {0, 0};
  uint32_t pend = 0, other = 0;
  l->trelk_wait(&e, &r, l, 20, &pend, &other, 0);
  uint8_t stop = 0;
  jev_process_rcq(ctx, ctx->rcq_jev_ctx, &stop);
}

TEST(QTwoProc, PeerMessagesReachTheReadCallback) {
  g_got.clear();
  g_ops.clear();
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

  Peer peer;
  const int count = 3;
  ASSERT_TRUE(peer.start({hex_of(name), std::to_string(count)}));
  // Generous bound on the passes; no timing is asserted.
  for (int i = 0; i < 1500 && g_got.size() < static_cast<size_t>(count); i++) progress(ctx);
  ASSERT_TRUE(peer.wait_sent());
  for (int i = 0; i < 5; i++) progress(ctx);  // nothing else arrives
  EXPECT_EQ(0, peer.finish());

  EXPECT_EQ((std::vector<std::string>{"msg-0", "msg-1", "msg-2"}), g_got);
  for (uint32_t op : g_ops) EXPECT_EQ(static_cast<uint32_t>(jevaopMsgRcv), op);
  EXPECT_EQ(8u, jev_que_lq(q)->queued_jev_lque);  // every buffer with the transport again
  EXPECT_EQ(0u, ops->delete_jev_ops(q, &rs, 0, nullptr));
  ops->fini_jev_ops(ctx, &rs, 0);
}

// The queue's accept callback sees the peer's connection data; its verdict
// decides whether the peer's messages are taken.
TEST(QTwoProc, AcceptCallbackDecides) {
  for (uint32_t verdict : {1u, 2u}) {
    g_got.clear();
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

    Peer peer;
    ASSERT_TRUE(peer.start({hex_of(name), "2", "hello-peer", "tolerant"}));
    if (verdict == 1) {
      for (int i = 0; i < 1500 && g_got.size() < 2; i++) progress(ctx);
      EXPECT_EQ((std::vector<std::string>{"msg-0", "msg-1"}), g_got);
    } else {
      for (int i = 0; i < 1500 && g_conndata.empty(); i++) progress(ctx);
    }
    peer.wait_sent();
    for (int i = 0; i < 10; i++) progress(ctx);
    EXPECT_EQ(0, peer.finish());
    ASSERT_FALSE(g_conndata.empty()) << verdict;
    EXPECT_EQ("hello-peer", g_conndata[0]);
    if (verdict == 2) {
      EXPECT_TRUE(g_got.empty());
    }
    EXPECT_EQ(0u, ops->delete_jev_ops(q, &rs, 0, nullptr));
    ops->fini_jev_ops(ctx, &rs, 0);
  }
}

}  // namespace
