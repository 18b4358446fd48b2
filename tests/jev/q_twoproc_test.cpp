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

#include "context/jev_ctx.h"
#include "queues/jev_lq.h"
#include "queues/jev_que.h"

extern char **environ;

namespace {

std::vector<std::string> g_got;
std::vector<uint32_t> g_ops;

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

  std::string hex;
  char b[3];
  for (uint8_t c : name) {
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  int in[2];
  ASSERT_EQ(0, pipe(in));
  fcntl(in[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[0]);
  std::string prog = std::string(TEST_BIN_DIR) + "/jev_q_sender";
  const int count = 3;
  std::string cnt = std::to_string(count);
  char *argv[] = {const_cast<char *>(prog.c_str()), const_cast<char *>(hex.c_str()), const_cast<char *>(cnt.c_str()),
                  nullptr};
  pid_t pid;
  ASSERT_EQ(0, posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ));
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);

  // Generous bound on the passes; no timing is asserted.
  for (int i = 0; i < 1500 && g_got.size() < static_cast<size_t>(count); i++) progress(ctx);
  for (int i = 0; i < 5; i++) progress(ctx);  // nothing else arrives
  close(in[1]);
  int st = 0;
  ASSERT_EQ(pid, waitpid(pid, &st, 0));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  EXPECT_EQ((std::vector<std::string>{"msg-0", "msg-1", "msg-2"}), g_got);
  for (uint32_t op : g_ops) EXPECT_EQ(static_cast<uint32_t>(jevaopMsgRcv), op);
  EXPECT_EQ(8u, jev_que_lq(q)->queued_jev_lque);  // every buffer with the transport again
  EXPECT_EQ(0u, ops->delete_jev_ops(q, &rs, 0, nullptr));
  ops->fini_jev_ops(ctx, &rs, 0);
}

}  // namespace
