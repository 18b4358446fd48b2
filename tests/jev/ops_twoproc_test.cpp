// Two processes over the real transport: a peer process gets this
// process's queue name and the key of a registered buffer, and submits
// sends, RDMA reads and writes and atomics through the dispatch (each
// asynchronous one completing with the cookie of its internal operation).
// The sends reach the read callback without their header; the one-sided
// operations change this process's memory without it doing anything; a key
// of the other byte order is refused in the peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ops/jev_ops.h"
#include "queues/jev_queues_int.h"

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

std::string hex_of(const uint8_t *b, size_t n) {
  std::string hex;
  char t[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(t, sizeof t, "%02x", b[i]);
    hex += t;
  }
  return hex;
}

// The peer: its standard input keeps it alive, its standard output says
// when it is done.
struct Peer {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string said;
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
    std::string prog = std::string(TEST_BIN_DIR) + "/jev_ops_peer";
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
  // Blocks until the peer says it is done (or failed, or ended).
  bool wait_done() {
    char c;
    while (read(out, &c, 1) == 1) {
      said += c;
      if (c == '\n') return said.find("done\n") != std::string::npos;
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

void progress(jev_ctx *ctx) {
  trelk_ctx *l = ctx->lctx_jev_ctx;
  lrqs r = {0, 0};
  l->trelk_wait(ctx->lerr_jev_ctx, &r, l, 20, nullptr, nullptr, 0);
  uint8_t stop = 0;
  jev_process_rcq(ctx, ctx->rcq_jev_ctx, &stop);
}

TEST(OpsTwoProc, APeersOperationsReachThisProcess) {
  g_got.clear();
  g_ops.clear();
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

  Peer peer;
  ASSERT_TRUE(peer.start(
      {hex_of(name.data(), name.size()), hex_of(reinterpret_cast<const uint8_t *>(key), ops->sz_jev_ops(ctx, 1))}));
  // Generous bound on the passes; no timing is asserted.
  for (int i = 0; i < 1500 && g_got.size() < 3; i++) progress(ctx);
  EXPECT_TRUE(peer.wait_done()) << peer.said;
  EXPECT_EQ(0, peer.finish()) << peer.said;

  EXPECT_EQ((std::vector<std::string>{"sync", "async", "read:for the peer to read"}), g_got);
  for (uint32_t op : g_ops) EXPECT_EQ(static_cast<uint32_t>(jevaopMsgRcv), op);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(mem), 19), "written by the peer");
  memcpy(&word, mem + 2048, sizeof word);
  EXPECT_EQ(word, 100u);  // 42 + 5, then 47 -> 100
  EXPECT_EQ(mem[3000], 0u) << "the refused write wrote nothing";
  EXPECT_EQ(0u, ops->unregister_jev_ops(ctx, key, 0, 0));
  EXPECT_EQ(0u, ops->delete_jev_ops(q, &rs, 0, nullptr));
  ops->fini_jev_ops(ctx, &rs, 0);
}

}  // namespace
