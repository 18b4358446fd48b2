// A serving transport process under attack from peers on the same host:
// malformed hellos and frames, malformed sequences, floods of frames and
// of connections, peers killed while they send.  Whatever they do, the
// victim ends with the descriptors and the heap it started with, and a
// well-behaved peer keeps being served.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/transport/tk_frame.h"
#include "platform/transport/tk_wire.h"
#include "trelk_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define TKT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TKT_ASAN 1
#endif
#endif
#ifdef TKT_ASAN
// From the sanitizer runtime (its header does not come with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

using namespace tkt;

namespace {

int64_t heap_bytes() {
#ifdef TKT_ASAN
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<int64_t>(::mallinfo2().uordblks);
#endif
}

int open_fds() {
  DIR *d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent *e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

struct Addrs {
  trelk_pid posted;  // receives into posted buffers
  trelk_pid disp;    // dispatches; echoes every message to its sender
};
struct Report {
  int fds;
  int64_t heap;
  uint64_t served;  // messages received on either port
};

// The victim: a context with a posted-buffer port and a dispatch port
// (connections asking for it are refused), served until told to stop.  Commands on ctl: 'm' settle and report,
// 'q' stop.
int victim(int ctl) {
  AcceptArgs a(refuse_when_asked);
  Ctx x(&a.a);
  trelk_ncq *rcq = x.ncq("RCQ");
  Port pp(x, nullptr, rcq);
  DispPort dp(x);
  if (!pp.ok || !dp.ok) return 10;
  constexpr int kBufs = 8;
  static char bufs[kBufs][512];
  for (int i = 0; i < kBufs; i++)
    if (pp.post(bufs[i], sizeof bufs[i], static_cast<uint64_t>(i)) != TRELK_DONE) return 11;
  uint64_t served = 0;
  // Hands out what arrived (a dispatch runs a pass of its own, which may
  // fill posted buffers: their notifications are taken after it).
  auto serve = [&]() {
    dp.dispatch(x);
    for (size_t i = 0; i < dp.d.msgs.size(); i++) {
      served++;
      trelk_vec v{reinterpret_cast<uintptr_t>(dp.d.msgs[i].data()), dp.d.msgs[i].size(), nullptr};
      lrqs r{};
      x.c->trelk_send(&x.err, &r, x.c, dp.obj, &dp.d.from[i], &v, 1, 0, 0, 0, 0, 0, nullptr, nullptr);
    }
    dp.d.msgs.clear();
    dp.d.from.clear();
    dp.d.msgs.shrink_to_fit();
    dp.d.from.shrink_to_fit();
    trelk_notify n[16];
    while (uint32_t k = trelk_poll_ncq(x.c, rcq, n, 16))
      for (uint32_t i = 0; i < k; i++) {
        if (n[i].status_trelk_notify == TRELK_DONE) served++;
        pp.post(bufs[n[i].opcookie_trelk_notify % kBufs], sizeof bufs[0], n[i].opcookie_trelk_notify);
      }
  };
  int epfd = -1;
  {
    lrqs r{};
    uint32_t nfd = 0;
    x.c->trelk_wait_fds(&x.err, &r, x.c, 0, 0, 0, &epfd, 1, &nfd, 0, 0);
    if (nfd != 1) return 12;
  }
  put(ctl, Addrs{pp.addr, dp.addr});
  for (;;) {
    pollfd pf[2] = {{ctl, POLLIN, 0}, {epfd, POLLIN, 0}};
    if (::poll(pf, 2, -1) < 0) continue;
    if (pf[1].revents) {
      x.c->trelk_procfds(x.c, 0, 0, 0);
      serve();
    }
    if (!pf[0].revents) continue;
    char cmd = 0;
    if (!get(ctl, &cmd) || cmd == 'q') return 0;
    // Everything the attackers did is already waiting: run passes until
    // three in a row find nothing.
    for (int quiet = 0; quiet < 3;) {
      uint32_t st = x.wait(1);
      serve();
      quiet = st == TRELK_RETRY ? quiet + 1 : 0;
    }
    put(ctl, Report{open_fds(), heap_bytes(), served});
  }
}

// ---- what attackers send -------------------------------------------------

trelk_pid my_addr(uint16_t port) {
  trelk_pid a{};
  a.magic_trelk_pid = TRELK_PID_MAGIC;
  a.pid_trelk_pid = static_cast<uint32_t>(::getpid());
  a.port_trelk_pid = port;
  a.trans_trelk_pid = TRELK_TRANS_DEFAULT;
  a.inc_trelk_pid = 0x1234567;
  a.ctx_trelk_pid = 1;
  return a;
}

std::string hello(const trelk_pid &from, const std::string &cd = "") {
  tk::Hello h{};
  h.f.magic = tk::kFrameMagic;
  h.f.type = tk::kFrameHello;
  h.f.srcport = from.port_trelk_pid;
  h.from = from;
  h.cdlen = static_cast<uint16_t>(cd.size());
  std::memcpy(h.cd, cd.data(), cd.size());
  size_t n = tk::kHelloMin + cd.size();
  h.f.len = static_cast<uint32_t>(n - sizeof(tk::Frame));
  return std::string(reinterpret_cast<const char *>(&h), n);
}

std::string frame(uint16_t type, const std::string &payload, uint32_t len_field) {
  tk::Frame f{tk::kFrameMagic, type, 7, len_field, 0};
  return std::string(reinterpret_cast<const char *>(&f), sizeof f) + payload;
}
std::string data(const std::string &payload) {
  return frame(tk::kFrameData, payload, static_cast<uint32_t>(payload.size()));
}

// One attack: the frames sent after connecting, in order.  flood: then data
// frames until the socket is full.
struct Attack {
  const char *what;
  std::vector<std::string> frames;
  bool flood = false;
};

std::vector<Attack> attacks() {
  trelk_pid me = my_addr(9);
  trelk_pid other = me;
  other.pid_trelk_pid = 1;
  trelk_pid bad = me;
  bad.port_trelk_pid = 0;
  std::string h = hello(me);
  std::string badmagic = h;
  badmagic[0] ^= 0x55;
  std::string wrongtype = h;
  wrongtype[4] = static_cast<char>(tk::kFrameData);
  std::string lying = hello(me, "0123456789");
  lying[48] = static_cast<char>(200);  // claims 200 bytes of connection data
  std::string big(70000, 'x');
  std::vector<std::string> garbage = {std::string(),
                                      std::string("abc"),
                                      std::string(16, '\xff'),
                                      h,
                                      frame(tk::kFrameRefused, "", 0),
                                      frame(4, "", 0),
                                      frame(tk::kFrameData, "short", 5000),
                                      frame(tk::kFrameData, big, static_cast<uint32_t>(big.size())),
                                      frame(99, "zz", 2)};
  std::vector<std::string> after_hello = {h};
  after_hello.insert(after_hello.end(), garbage.begin(), garbage.end());
  return {
      {"connect and close", {}},
      {"short hello", {h.substr(0, 10)}},
      {"hello with bad magic", {badmagic}},
      {"hello of the wrong type", {wrongtype}},
      {"hello naming another process", {hello(other)}},
      {"hello naming no port", {hello(bad)}},
      {"hello claiming more connection data than it has", {lying}},
      {"empty first frame", {std::string()}},
      {"oversized first frame", {big}},
      {"hello then garbage frames", after_hello},
      {"hello, data, then garbage", {h, data("one"), std::string(), data("two"), std::string("x")}},
      {"hello then a data flood", {h}, true},
      {"refused hello then data", {hello(me, "refuse"), data("a"), data("b")}},
      {"refused hello then a flood", {hello(me, "refuse")}, true},
      {"two hellos", {h, h}},
  };
}

int raw_connect(const trelk_pid &to) { return tk::uds_wire().connect(to); }

// Sends the frames of an attack on s (a full socket ends the flood).
void run_attack(int s, const Attack &a) {
  for (const std::string &f : a.frames) ::send(s, f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (a.flood) {
    std::string m = data(std::string(200, 'f'));
    for (int i = 0; i < 100000; i++)
      if (::send(s, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
  }
}

class TrelkHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    vic_ = std::make_unique<Child>(victim);
    ASSERT_TRUE(get(vic_->fd, &addrs_));
  }
  void TearDown() override {
    if (vic_) {
      put(vic_->fd, 'q');
      EXPECT_EQ(vic_->join(), 0);
    }
  }
  Report report() {
    Report r{};
    EXPECT_TRUE(put(vic_->fd, 'm'));
    EXPECT_TRUE(get(vic_->fd, &r));
    return r;
  }
  // A well-behaved peer: one message to the posted port, one to the
  // dispatch port, whose echo must come back.
  void well_behaved(const char *when) {
    SCOPED_TRACE(when);
    uint64_t before = report().served;
    Ctx x;
    DispPort me(x);
    ASSERT_TRUE(me.ok);
    Port tx(x, nullptr, nullptr);
    ASSERT_TRUE(tx.ok);
    uint32_t st;
    for (int i = 0; i < 1000 && (st = tx.send(addrs_.posted, "posted", 6)) == TRELK_RETRY; i++) x.wait(1);
    ASSERT_EQ(st, TRELK_DONE);
    trelk_vec v{reinterpret_cast<uintptr_t>("echo"), 4, nullptr};
    lrqs r{};
    for (int i = 0; i < 1000; i++) {
      st = x.c->trelk_send(&x.err, &r, x.c, me.obj, &addrs_.disp, &v, 1, 0, 0, 0, 0, 0, nullptr, nullptr);
      if (st != TRELK_RETRY) break;
      x.wait(1);
    }
    ASSERT_EQ(st, TRELK_DONE);
    ASSERT_TRUE(me.drain(x, 1));
    EXPECT_EQ(me.d.msgs[0], "echo");
    EXPECT_EQ(report().served, before + 2);
  }
  // The victim's heap after conns more connections came and went is what
  // it was, but for tables that grew to hold the most connections seen at
  // once (a few KiB): anything kept per connection (a connection record is
  // about 100 bytes) would exceed 16 bytes a connection.
  static void expect_heap_kept(const Report &start, const Report &end, size_t conns) {
    EXPECT_LE(end.heap - start.heap, static_cast<int64_t>(conns * 16))
        << "grew by " << end.heap - start.heap << " bytes over " << conns << " connections";
  }
  // Every attack on both ports, each several times.
  void attack_round(int times) {
    std::vector<Attack> as = attacks();
    for (int t = 0; t < times; t++)
      for (const Attack &a : as)
        for (const trelk_pid &to : {addrs_.posted, addrs_.disp}) {
          int s = raw_connect(to);
          ASSERT_GE(s, 0) << a.what;
          run_attack(s, a);
          ::close(s);
        }
  }
  std::unique_ptr<Child> vic_;
  Addrs addrs_{};
};

TEST_F(TrelkHostile, MalformedHellosFramesAndSequencesLeaveNothingBehind) {
  well_behaved("before");
  attack_round(10);  // what the victim keeps for good (tables grown once) is there now
  Report start = report();
  attack_round(10);
  Report end = report();
  EXPECT_EQ(end.fds, start.fds);
  expect_heap_kept(start, end, 10 * attacks().size() * 2);
  well_behaved("after");
}

// Many connections open at once; attackers (raw and transport peers)
// killed while they send.
TEST_F(TrelkHostile, ConnectionFloodsAndPeersKilledMidSendLeaveNothingBehind) {
  auto flood_and_kill = [&] {
    std::vector<int> socks;
    std::string h = hello(my_addr(11));
    for (int i = 0; i < 100; i++)
      for (const trelk_pid &to : {addrs_.posted, addrs_.disp}) {
        int s = raw_connect(to);
        ASSERT_GE(s, 0) << i;
        ::send(s, h.data(), h.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        std::string d = data("m");
        ::send(s, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        socks.push_back(s);
      }
    for (int s : socks) ::close(s);
    for (const trelk_pid &to : {addrs_.posted, addrs_.disp}) {
      // A raw sender and a transport sender, each killed once it has sent.
      Child raw([to](int fd) {
        int s = raw_connect(to);
        if (s < 0) return 1;
        std::string m = hello(my_addr(12));
        ::send(s, m.data(), m.size(), MSG_NOSIGNAL);
        m = data(std::string(300, 'k'));
        for (int i = 0;; i++) {
          pollfd pf{s, POLLOUT, 0};
          ::poll(&pf, 1, -1);
          ::send(s, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (i == 4) put(fd, 'g');
        }
      });
      Child peer([to](int fd) {
        Ctx x;
        Port tx(x, nullptr, nullptr);
        if (!tx.ok) return 1;
        for (int i = 0;; i++) {
          if (tx.send(to, "killed soon", 11) != TRELK_DONE) x.wait(1);
          if (i == 4) put(fd, 'g');
        }
      });
      char g = 0;
      ASSERT_TRUE(get(raw.fd, &g));
      ASSERT_TRUE(get(peer.fd, &g));
      raw.kill9();
      peer.kill9();
    }
  };
  well_behaved("before");
  flood_and_kill();
  Report start = report();
  for (int i = 0; i < 3; i++) flood_and_kill();
  Report end = report();
  EXPECT_EQ(end.fds, start.fds);
  expect_heap_kept(start, end, 3 * (200 + 4));
  well_behaved("after");
}

}  // namespace
