// The UCX node between two hosts: two network namespaces of this machine
// joined by a veth pair that the fixture makes (with addresses it gives
// them) and removes.  UCX is held to TCP on the veth device, so every frame
// crosses the link and nothing goes to any other address.  Without root, or
// where namespaces cannot be made, the cases skip and say why.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ucx_util.h"

namespace {

int run(const std::string &cmd) {
  int r = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// The helper program in namespace ns, UCX held to TCP on device dev, with
// host address ip when one is given.  UCX's own messages go to standard
// error: standard output is the helper's.
bool start_in(ChildProc *p, const std::string &ns, const std::string &dev, std::vector<std::string> args,
              const std::string &ip = "") {
  std::vector<std::string> argv{
      "ip", "netns", "exec", ns, "env", "UCX_TLS=tcp", "UCX_NET_DEVICES=" + dev, "UCX_LOG_FILE=stderr"};
  if (!ip.empty()) argv.push_back("TRELK_HOST=" + ip);
  argv.push_back(TEST_BIN_DIR "/ucx_peer");
  argv.insert(argv.end(), args.begin(), args.end());
  return p->start(argv);
}

// What "ucx_peer me" says of itself.
struct Me {
  std::string pid, inc, addr;
};
bool parse_me(const std::string &line, Me *me) {
  char pid[32], inc[32];
  static char addr[16384];
  if (std::sscanf(line.c_str(), "me %31s %31s %16383s", pid, inc, addr) != 3) return false;
  *me = Me{pid, inc, addr};
  return true;
}

class UcxHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the two test hosts (network namespaces) cannot be made";
    const unsigned id = static_cast<unsigned>(::getpid()) % 100000;
    a_ = "tki22a" + std::to_string(id);
    b_ = "tki22b" + std::to_string(id);
    va_ = "tkva" + std::to_string(id);
    vb_ = "tkvb" + std::to_string(id);
    // 10.250.N.1 and .2: a /30 of the private range of its own per test process.
    const std::string net = "10.250." + std::to_string(id % 250);
    ipa_ = net + ".1";
    ipb_ = net + ".2";
    if (run("ip netns add " + a_) != 0) GTEST_SKIP() << "network namespaces cannot be made here (ip netns add)";
    made_ = true;
    if (run("ip netns add " + b_) != 0 ||
        run("ip link add " + va_ + " netns " + a_ + " type veth peer name " + vb_ + " netns " + b_) != 0 ||
        run("ip -n " + a_ + " addr add " + ipa_ + "/30 dev " + va_) != 0 ||
        run("ip -n " + b_ + " addr add " + ipb_ + "/30 dev " + vb_) != 0 ||
        run("ip -n " + a_ + " link set " + va_ + " up") != 0 || run("ip -n " + b_ + " link set " + vb_ + " up") != 0 ||
        run("ip -n " + a_ + " link set lo up") != 0 || run("ip -n " + b_ + " link set lo up") != 0)
      GTEST_SKIP() << "the veth pair between the test hosts cannot be made";
    // A cut link fails a connection with data in flight after three
    // retransmissions instead of the usual fifteen (these namespaces only).
    run("ip netns exec " + a_ + " sysctl -w net.ipv4.tcp_retries2=3");
    run("ip netns exec " + b_ + " sysctl -w net.ipv4.tcp_retries2=3");
    // UCX takes a device only once it is running (carrier on both ends).
    while (!running(a_, va_) || !running(b_, vb_)) ::sched_yield();
  }
  static bool running(const std::string &ns, const std::string &dev) {
    return run("ip -n " + ns + " link show dev " + dev + " | grep -q LOWER_UP") == 0;
  }
  void TearDown() override {
    if (made_) {
      run("ip netns del " + a_);
      run("ip netns del " + b_);
    }
  }
  // The echoing peer on host a; its worker address.
  std::string start_server(ChildProc *p) {
    if (!start_in(p, a_, va_, {})) return "";
    return p->line();
  }
  bool start_client(ChildProc *p, unsigned long frames, const std::string &addr) {
    return start_in(p, b_, vb_, {"send", std::to_string(frames), addr});
  }
  // Drops every packet in and out of host a (nftables, in its namespace).
  bool cut_link() {
    return run("ip netns exec " + a_ + " nft add table inet tkcut") == 0 &&
           run("ip netns exec " + a_ +
               " nft 'add chain inet tkcut in { type filter hook input priority 0 ; policy drop ; }'") == 0 &&
           run("ip netns exec " + a_ +
               " nft 'add chain inet tkcut out { type filter hook output priority 0 ; policy drop ; }'") == 0;
  }
  // A process of host a that the directory names; false when it did not start.
  bool start_named(ChildProc *p, Me *me) { return start_in(p, a_, va_, {"me"}, ipa_) && parse_me(p->line(), me); }
  // A process of host b reaching (pid, inc) of host a and sending n frames.
  bool start_reacher(ChildProc *p, const std::string &pid, const std::string &inc, unsigned n) {
    return start_in(p, b_, vb_, {"reach", ipa_, pid, inc, std::to_string(n)}, ipb_);
  }
  // The answers of a reacher that sent n frames which all came back.
  static void expect_echoes(ChildProc *c, unsigned n) {
    for (unsigned i = 1; i <= n; i++) ASSERT_EQ(c->line(), "echo " + std::to_string(i));
    EXPECT_EQ(c->line(), "answered " + std::to_string(n) + " of " + std::to_string(n) + " ok " + std::to_string(n));
    EXPECT_EQ(c->wait_exit(), 0);
  }
  static void expect_refused(ChildProc *c) {
    EXPECT_EQ(c->line().rfind("refused ", 0), 0u);
    EXPECT_EQ(c->wait_exit(), 3);
  }
  std::string a_, b_, va_, vb_, ipa_, ipb_;
  bool made_ = false;
};

// Two processes of host a share the directory's port: whichever takes the
// question, each is reached (itself, or the other asked over its socket).
TEST_F(UcxHosts, ProcessesOfTheOtherHostAreReachedThroughItsDirectory) {
  ChildProc s1, s2;
  Me m1, m2;
  ASSERT_TRUE(start_named(&s1, &m1));
  ASSERT_TRUE(start_named(&s2, &m2));
  for (int round = 0; round < 3; round++) {
    for (const Me *m : {&m1, &m2}) {
      ChildProc c;
      ASSERT_TRUE(start_reacher(&c, m->pid, m->inc, 5));
      expect_echoes(&c, 5);
    }
  }
}

TEST_F(UcxHosts, AWrongPidOrIncarnationIsRefused) {
  ChildProc s;
  Me m;
  ASSERT_TRUE(start_named(&s, &m));
  const std::string other_inc = std::to_string(std::strtoull(m.inc.c_str(), nullptr, 10) + 1);
  const std::vector<std::pair<std::string, std::string>> cases = {{m.pid, other_inc}, {"1", m.inc}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first + " " + c.second);
    ChildProc r;
    ASSERT_TRUE(start_reacher(&r, c.first, c.second, 1));
    expect_refused(&r);
  }
}

// A process that takes another pid's directory socket (and would hand out
// a real worker address) is not believed: the socket's owner must be that pid.
TEST_F(UcxHosts, ASquatterOnAProcessesSocketIsRefused) {
  ChildProc s, squatter, r;
  Me m;
  ASSERT_TRUE(start_named(&s, &m));
  ASSERT_TRUE(start_in(&squatter, a_, va_, {"squat", "1", m.inc, m.addr}));
  ASSERT_EQ(squatter.line(), "ready");
  ASSERT_TRUE(start_reacher(&r, "1", m.inc, 1));
  expect_refused(&r);
}

TEST_F(UcxHosts, AMalformedDirectoryAnswerIsRefused) {
  for (const char *mode :
       {"magic", "version", "kind", "pid", "inc", "huge", "empty", "none-with-address", "cut", "short"}) {
    SCOPED_TRACE(mode);
    ChildProc fake, r;
    ASSERT_TRUE(start_in(&fake, a_, va_, {"fakedir", ipa_, mode}));
    ASSERT_EQ(fake.line(), "ready");
    ASSERT_TRUE(start_reacher(&r, "4242", "77", 1));
    expect_refused(&r);
    fake.kill_now();
  }
}

TEST_F(UcxHosts, FramesCrossTheLinkInOrderAndComeBack) {
  ChildProc server, client;
  std::string addr = start_server(&server);
  ASSERT_FALSE(addr.empty()) << "the peer on host a printed no address";
  ASSERT_TRUE(start_client(&client, 200, addr));
  for (unsigned i = 1; i <= 200; i++) ASSERT_EQ(client.line(), "echo " + std::to_string(i));
  EXPECT_EQ(client.line(), "answered 200 of 200 ok 200");
  EXPECT_EQ(client.wait_exit(), 0);
  for (unsigned i = 1; i <= 200; i++) ASSERT_EQ(server.line(), "got 1 " + std::to_string(i));
}

TEST_F(UcxHosts, APeerKilledMidStreamIsLostAndEverySendIsAnsweredOnce) {
  ChildProc server, client;
  std::string addr = start_server(&server);
  ASSERT_FALSE(addr.empty());
  ASSERT_TRUE(start_client(&client, 0, addr));
  ASSERT_EQ(client.until("echo 50"), "echo 50");
  server.kill_now();
  EXPECT_EQ(client.until("lost"), "lost");
  std::string end = client.until("answered");
  unsigned long answered = 0, sent = 0, ok = 0;
  ASSERT_EQ(std::sscanf(end.c_str(), "answered %lu of %lu ok %lu", &answered, &sent, &ok), 3) << end;
  EXPECT_EQ(answered, sent);
  EXPECT_GE(ok, 50u);
  EXPECT_EQ(client.wait_exit(), 0);
}

TEST_F(UcxHosts, ALinkCutMidStreamIsSeenAsALostPeerAndEverySendIsAnsweredOnce) {
  if (run("command -v nft") != 0) GTEST_SKIP() << "nft is missing (bash scripts/deps.sh installs nftables)";
  ChildProc server, client;
  std::string addr = start_server(&server);
  ASSERT_FALSE(addr.empty());
  ASSERT_TRUE(start_client(&client, 0, addr));
  ASSERT_EQ(client.until("echo 50"), "echo 50");
  ASSERT_TRUE(cut_link()) << "nft could not drop the link's packets";
  EXPECT_EQ(client.until("lost"), "lost");
  std::string end = client.until("answered");
  unsigned long answered = 0, sent = 0, ok = 0;
  ASSERT_EQ(std::sscanf(end.c_str(), "answered %lu of %lu ok %lu", &answered, &sent, &ok), 3) << end;
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(client.wait_exit(), 0);
}

}  // namespace
