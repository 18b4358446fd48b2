// jev end to end between two processes, through the installed-style shared
// library and the public operations table only. A peer process (bin/
// jev_pong) answers pings and shows its registered region; this process
// sends messages (on an opened remote queue and as direct operations by
// name), writes into the peer's region by RDMA (through the queue and as a
// direct operation by key alone), each with a completion callback, and
// waits with jev_wait. The peer lends its thread busily or through its
// descriptors (jev_wait_fds, poll(), jev_procfds).
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "jev.h"
#include "jev_lib_util.h"

namespace {

std::vector<std::string> g_in;
std::vector<jev_aop *> g_done;  // descriptors whose completion callback ran

int on_read(jev_aop *aop) {
  g_in.push_back(jevl::payload(aop));
  return 1;
}

int on_done(jev_aop *aop) {
  g_done.push_back(aop);
  return 1;
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// A message with room for the header, its vector and its descriptor.
struct Msg {
  std::string buf;
  jev_vec v;
  jev_aop d;
  Msg(const std::string &payload, jev_ncb_fn ncb) : buf(JEV_HDR_SIZE, '\0') {
    buf += payload;
    v = {reinterpret_cast<uintptr_t>(buf.data()), buf.size(), nullptr};
    jevl::msg_aop(&d, &v, ncb);
  }
};

class JevTwoProc : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    g_in.clear();
    g_done.clear();
    jev_initargs args;
    memset(&args, 0, sizeof args);
    args.version_jev_initargs = 1;
    args.flags_jev_initargs = jevfacilRDMA | jevfacilATOMIC;
    jev_rqs rs{9, 9};
    ctx_ = jev_init(&rs, &args);
    ASSERT_NE(ctx_, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
    ops_ = jev_ctx_ops(ctx_);
    namesz_ = ops_->sz_jev_ops(ctx_, 0);
    keysz_ = ops_->sz_jev_ops(ctx_, 1);
    name_.assign(namesz_, 0);
    lq_ = ops_->create_jev_ops(ctx_, &rs, name_.data(), "ping", 512, 16, on_read, 0, 1, nullptr, 0, nullptr);
    ASSERT_NE(lq_, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;
    const std::string bin = std::string(TEST_BIN_DIR) + "/lib_jev_pong";
    const std::string arg = hex(name_.data(), name_.size());
    peer_ = fork();
    ASSERT_GE(peer_, 0);
    if (peer_ == 0) {
      execl(bin.c_str(), bin.c_str(), GetParam(), arg.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  void TearDown() override {
    jev_rqs rs{};
    if (rq_ != nullptr) {
      EXPECT_EQ(ops_->close_jev_ops(rq_, &rs, 0, nullptr), 0u);
    }
    if (lq_ != nullptr) {
      EXPECT_EQ(ops_->delete_jev_ops(lq_, &rs, 0, nullptr), 0u);
    }
    if (ctx_ != nullptr) ops_->fini_jev_ops(ctx_, &rs, 0);
    if (peer_ > 0) {
      int st = 0;
      if (!stopped_) kill(peer_, SIGKILL);
      waitpid(peer_, &st, 0);
      if (stopped_) {
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "the peer failed";
      }
    }
  }
  // Lends the thread until pred holds (false when nothing came for 30 s).
  template <typename P>
  bool wait_until(P pred) {
    const double end = jevl::now() + 30;
    while (!pred()) {
      if (jevl::now() > end) return false;
      jev_rqs rs{0, 0};
      const uint32_t r = ops_->wait_jev_ops(ctx_, &rs, 0, 0, 100, nullptr, nullptr, nullptr, 1, nullptr);
      if (r == JEV_FAIL) {
        ADD_FAILURE() << "jev_wait: " << rs.err_jev_rqs;
        return false;
      }
    }
    return true;
  }
  // The next message from the peer.
  bool next(std::string *m) {
    if (!wait_until([] { return !g_in.empty(); })) return false;
    *m = g_in.front();
    g_in.erase(g_in.begin());
    return true;
  }
  bool completed(const jev_aop *d) const {
    for (const jev_aop *x : g_done)
      if (x == d) return true;
    return false;
  }
  uint32_t submit(jev_aop *d, bool direct, const void *name) {
    for (;;) {
      const uint32_t r =
          direct ? ops_->direct_op_jev_ops(ctx_, d, static_cast<const jev_name *>(name)) : ops_->op_jev_ops(rq_, d);
      if (r != JEV_RETRY) return r;
      jev_rqs rs{0, 0};
      (void)ops_->wait_jev_ops(ctx_, &rs, 0, 0, 1, nullptr, nullptr, nullptr, 1, nullptr);
    }
  }

  jev_ctx *ctx_ = nullptr;
  jev_ops *ops_ = nullptr;
  jev_que *lq_ = nullptr, *rq_ = nullptr;
  uint64_t namesz_ = 0, keysz_ = 0;
  std::vector<uint8_t> name_;
  pid_t peer_ = -1;
  bool stopped_ = false;
};

TEST_P(JevTwoProc, MessagesAndRdmaWritesTravelFromOperationToCallback) {
  std::string hello;
  ASSERT_TRUE(next(&hello)) << "no hello from the peer";
  ASSERT_EQ(hello.size(), 1 + namesz_ + keysz_);
  ASSERT_EQ(hello[0], 'H');
  const std::string peer_name = hello.substr(1, namesz_);
  std::vector<uint8_t> keybuf(hello.begin() + 1 + static_cast<long>(namesz_), hello.end());
  jev_key *key = reinterpret_cast<jev_key *>(keybuf.data());
  jev_rqs rs{9, 9};
  rq_ = ops_->open_jev_ops(ctx_, reinterpret_cast<const jev_name *>(peer_name.data()), &rs, 0, 0);
  ASSERT_NE(rq_, nullptr) << rs.ret_jev_rqs << ":" << rs.err_jev_rqs;

  // Pings on the queue and by name, each completed through its callback
  // and answered in order.
  for (int i = 0; i < 6; i++) {
    const bool direct = i % 2 == 1;
    Msg m(jevl::tagged('P', std::to_string(i)), on_done);
    g_done.clear();  // every round's descriptor has the same address
    const uint32_t r = submit(&m.d, direct, peer_name.data());
    ASSERT_TRUE(r == JEV_INPROGRESS || r == JEV_SUCC) << r << " " << m.d.rqs_jev_aop.err_jev_rqs;
    if (r == JEV_INPROGRESS) {
      ASSERT_TRUE(wait_until([&] { return completed(&m.d); }));
    }
    EXPECT_EQ(m.d.rqs_jev_aop.ret_jev_rqs, JEV_SUCC);
    std::string pong;
    ASSERT_TRUE(next(&pong));
    EXPECT_EQ(pong, jevl::tagged('p', std::to_string(i)));
  }

  // RDMA writes into the peer's region: through the queue, and as a direct
  // operation by the key alone.
  char a[16] = "through queue", b[16] = "by key alone";
  jev_vec va{reinterpret_cast<uintptr_t>(a), sizeof a, nullptr}, vb{reinterpret_cast<uintptr_t>(b), sizeof b, nullptr};
  jev_aop wa, wb;
  for (auto [d, v, off] : {std::tuple{&wa, &va, 0u}, std::tuple{&wb, &vb, 32u}}) {
    memset(d, 0, sizeof *d);
    d->magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
    d->op_jev_aop = jevaopRdmaWrite;
    d->lcnt_jev_aop = 1;
    d->lvec_jev_aop = v;
    d->rkey_jev_aop = key;
    d->rva_jev_aop = key->addr_jev_key + off;
    d->ncb_jev_aop = on_done;
  }
  ASSERT_EQ(submit(&wa, false, nullptr), JEV_INPROGRESS) << wa.rqs_jev_aop.err_jev_rqs;
  ASSERT_EQ(submit(&wb, true, nullptr), JEV_INPROGRESS) << wb.rqs_jev_aop.err_jev_rqs;
  ASSERT_TRUE(wait_until([&] { return completed(&wa) && completed(&wb); }));
  EXPECT_EQ(wa.rqs_jev_aop.ret_jev_rqs, JEV_SUCC);
  EXPECT_EQ(wb.rqs_jev_aop.ret_jev_rqs, JEV_SUCC);
  Msg show("R", nullptr);
  ASSERT_EQ(submit(&show.d, false, nullptr), JEV_SUCC);
  std::string region;
  ASSERT_TRUE(next(&region));
  ASSERT_EQ(region.size(), 65u);
  EXPECT_EQ(region[0], 'r');
  EXPECT_STREQ(region.c_str() + 1, "through queue");
  EXPECT_STREQ(region.c_str() + 33, "by key alone");

  Msg quit("Q", nullptr);
  ASSERT_EQ(submit(&quit.d, false, nullptr), JEV_SUCC);
  stopped_ = true;
}

INSTANTIATE_TEST_SUITE_P(PeerWaits, JevTwoProc, ::testing::Values("busy", "fds"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

}  // namespace
