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

#include "trelk/trelk.h"
#include "ucx_hosts.h"
#include "ucx_util.h"

namespace {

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
    std::string why;
    if (!h_.make("tki22", "10.250", &why)) GTEST_SKIP() << why;
  }
  // The helper program prog in host a or b (with its host address when
  // named) and the settings env.  UCX's own messages go to standard error:
  // standard output is the helper's.
  bool start_in(ChildProc *p, bool on_a, const std::vector<std::string> &args, bool named = false,
                const std::string &prog = "ucx_peer", const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = h_.in(on_a, named);
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(TEST_BIN_DIR "/" + prog);
    argv.insert(argv.end(), args.begin(), args.end());
    return p->start(argv);
  }
  // The echoing peer on host a; its worker address.
  std::string start_server(ChildProc *p) {
    if (!start_in(p, true, {})) return "";
    return p->line();
  }
  bool start_client(ChildProc *p, unsigned long frames, const std::string &addr) {
    return start_in(p, false, {"send", std::to_string(frames), addr});
  }
  // Drops every packet in and out of host a (nftables, in its namespace).
  bool cut_link() {
    return ucxt::sh("ip netns exec " + h_.a + " nft add table inet tkcut") == 0 &&
           ucxt::sh("ip netns exec " + h_.a +
                    " nft 'add chain inet tkcut in { type filter hook input priority 0 ; policy drop ; }'") == 0 &&
           ucxt::sh("ip netns exec " + h_.a +
                    " nft 'add chain inet tkcut out { type filter hook output priority 0 ; policy drop ; }'") == 0;
  }
  // A process of host a that the directory names; false when it did not start.
  bool start_named(ChildProc *p, Me *me) { return start_in(p, true, {"me"}, true) && parse_me(p->line(), me); }
  // A process of host b reaching (pid, inc) of host a and sending n frames.
  bool start_reacher(ChildProc *p, const std::string &pid, const std::string &inc, unsigned n) {
    return start_in(p, false, {"reach", h_.ipa, pid, inc, std::to_string(n)}, true);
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
  // A port of the public transport on host a or b (ucx_trelk), sending n
  // messages; its address.
  std::string start_port(ChildProc *p, bool on_a, unsigned long n, const std::vector<std::string> &extra = {},
                         const std::vector<std::string> &env = {}) {
    std::vector<std::string> args{std::to_string(n)};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!start_in(p, on_a, args, true, "ucx_trelk", env)) return "";
    std::string l = p->line();
    return l.rfind("addr ", 0) == 0 ? l.substr(5) : "";
  }
  static void send_to(ChildProc *p, const std::string &addr) {
    std::string l = addr.empty() ? "none\n" : "to " + addr + "\n";
    ASSERT_EQ(::write(p->in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  ucxt::TwoHosts h_;
};

// What a port process said until it printed a line starting with last:
// the messages it got, in order, and its other lines.
struct Said {
  std::vector<std::string> got, other;
};
Said said_until(ChildProc *p, const std::string &last, size_t gots) {
  Said s;
  bool seen_last = false;
  while (!seen_last || s.got.size() < gots) {
    std::string l = p->line();
    if (l.empty()) break;
    if (l.rfind("got ", 0) == 0)
      s.got.push_back(l.substr(4));
    else
      s.other.push_back(l);
    if (l.rfind(last, 0) == 0) seen_last = true;
  }
  return s;
}

bool in_order(const std::vector<std::string> &got, size_t n) {
  if (got.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (got[i] != "m" + std::to_string(i + 1)) return false;
  return true;
}

TEST_F(UcxHosts, TransportMessagesCrossBothWaysInOrder) {
  ChildProc pa, pb;
  std::string aa = start_port(&pa, true, 300), ab = start_port(&pb, false, 300);
  ASSERT_FALSE(aa.empty());
  ASSERT_FALSE(ab.empty());
  send_to(&pa, ab);
  send_to(&pb, aa);
  for (ChildProc *p : {&pa, &pb}) {
    Said s = said_until(p, "sent", 300);
    EXPECT_TRUE(in_order(s.got, 300)) << s.got.size() << " messages";
    EXPECT_EQ(s.other, (std::vector<std::string>{"accept nocred", "sent 300"})) << "or the accept after the sending";
  }
}

// The accept callback of a port of host a decides about connections from
// host b; the credentials it is given count only for a trusted host.
TEST_F(UcxHosts, TransportAcceptVerdictsHoldAndCredentialsOnlyFromATrustedHost) {
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    ChildProc rx, refused, taken;
    std::vector<std::string> env;
    if (trusted) env.push_back("TRELK_TRUSTED_HOSTS=10.0.0.9," + h_.ipb);
    std::string ra = start_port(&rx, true, 0, {}, env);
    ASSERT_FALSE(ra.empty());
    send_to(&rx, "");
    ASSERT_FALSE(start_port(&refused, false, 1, {"refuse"}).empty());
    send_to(&refused, ra);
    EXPECT_EQ(refused.line(), "send error " + std::to_string(TRELK_ECONNREFUSED) + " at 1");
    std::string cred = rx.line();
    if (trusted)
      EXPECT_EQ(cred, "accept cred " + std::to_string(refused.pid));
    else
      EXPECT_EQ(cred, "accept nocred");
    ASSERT_FALSE(start_port(&taken, false, 3, {"welcome"}).empty());
    send_to(&taken, ra);
    EXPECT_EQ(taken.line(), "sent 3");
    Said s = said_until(&rx, "accept", 3);
    EXPECT_TRUE(in_order(s.got, 3));
  }
}

// A port that is not there (its process is) fails the send as on one host.
TEST_F(UcxHosts, TransportSendToAPortThatIsNotThereFailsAsOnOneHost) {
  ChildProc rx, tx;
  std::string ra = start_port(&rx, true, 0);
  ASSERT_EQ(ra.size(), 2 * sizeof(trelk_pid));
  send_to(&rx, "");
  // The same process, another port number (bytes 12 and 13 of the address).
  std::string other = ra;
  other.replace(24, 4, other.substr(24, 4) == "ff7f" ? "fe7f" : "ff7f");
  ASSERT_FALSE(start_port(&tx, false, 1).empty());
  send_to(&tx, other);
  EXPECT_EQ(tx.line(), "send error " + std::to_string(TRELK_EPEERDOWN) + " at 1");
}

// A stream from host b to a port of host a ends with a failed send when
// the receiving process is killed, or when the link is cut (within the
// bound on silence, whatever TCP still retransmits).
TEST_F(UcxHosts, TransportStreamEndsWithAFailedSendWhenItsReceiverIsKilledOrCut) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "link cut" : "receiver killed");
    if (cut && ucxt::sh("command -v nft") != 0)
      GTEST_SKIP() << "nft is missing (bash scripts/deps.sh installs nftables)";
    ChildProc rx, tx;
    std::string ra = start_port(&rx, true, 0);
    ASSERT_FALSE(ra.empty());
    send_to(&rx, "");
    ASSERT_FALSE(start_port(&tx, false, 0).empty());
    send_to(&tx, ra);
    ASSERT_EQ(rx.until("got m50"), "got m50");
    if (cut)
      ASSERT_TRUE(cut_link());
    else
      rx.kill_now();
    std::string end = tx.until("send error");
    unsigned err = 0;
    unsigned long at = 0;
    ASSERT_EQ(std::sscanf(end.c_str(), "send error %u at %lu", &err, &at), 2) << end;
    EXPECT_EQ(err, static_cast<unsigned>(TRELK_EPEERDOWN));
    EXPECT_GT(at, 50u);
  }
}

// A receiver of host a that stops taking its messages holds a bounded
// number of them: its sender of host b is told to retry, and once the
// receiver goes on every message comes, in order.
TEST_F(UcxHosts, ASenderToAReceiverThatStopsReadingRetriesThenAllComeInOrder) {
  constexpr unsigned kMsgs = 2000;
  constexpr unsigned kPosted = 64, kInbox = 16;
  // What the receiver may hold: its buffers, its inbox, and what the road
  // lets a connection have outstanding (256) beyond its last credit (64).
  constexpr unsigned kMostBeforeRetry = kPosted + kInbox + 256 + 64;
  ChildProc rx, tx;
  std::string ra = start_port(&rx, true, 0, {}, {"TKT_INBOX_MAX=" + std::to_string(kInbox)});
  ASSERT_FALSE(ra.empty());
  send_to(&rx, "");
  ASSERT_EQ(::write(rx.in, "s", 1), 1);
  ASSERT_EQ(rx.line(), "stopped");
  ASSERT_FALSE(start_port(&tx, false, kMsgs, {}, {"TKT_SAY_RETRY=1"}).empty());
  send_to(&tx, ra);
  std::string l = tx.line();
  unsigned long at = 0;
  ASSERT_EQ(std::sscanf(l.c_str(), "retry at %lu", &at), 1) << l;
  EXPECT_LE(at, kMostBeforeRetry);
  ASSERT_EQ(::write(rx.in, "r", 1), 1);
  Said s = said_until(&rx, "resumed", kMsgs);
  EXPECT_TRUE(in_order(s.got, kMsgs)) << s.got.size() << " messages";
  EXPECT_EQ(tx.line(), "sent " + std::to_string(kMsgs));
}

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

// The receiving side sees its peer go too: killed, or cut off (nothing
// heard within the bound).
TEST_F(UcxHosts, TheReceivingSideSeesItsSenderGo) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "link cut" : "sender killed");
    if (cut && ucxt::sh("command -v nft") != 0)
      GTEST_SKIP() << "nft is missing (bash scripts/deps.sh installs nftables)";
    ChildProc s, c;
    Me m;
    ASSERT_TRUE(start_named(&s, &m));
    ASSERT_TRUE(start_reacher(&c, m.pid, m.inc, 0));
    ASSERT_EQ(c.until("echo 20"), "echo 20");
    if (cut)
      ASSERT_TRUE(cut_link());
    else
      c.kill_now();
    EXPECT_EQ(s.until("lost"), "lost");
    if (cut) ucxt::sh("ip netns exec " + h_.a + " nft delete table inet tkcut");
  }
}

// Senders of host b that connect and end at once, one after another
// (normally and killed), while the receiving process answers them (its
// verdict, its echoes): it stays alive and well, and serves the next.
TEST_F(UcxHosts, SendersThatEndAtOnceLeaveTheirReceiverWell) {
  constexpr int kRounds = 30;
  ChildProc rx;
  std::string ra = start_port(&rx, true, 0);
  ASSERT_FALSE(ra.empty());
  send_to(&rx, "");
  for (int i = 0; i < kRounds; i++) {
    // Killed once its message went, or at once (before or while it
    // connects), or ended normally.
    const int how = i % 3;
    SCOPED_TRACE(std::to_string(i) + (how == 0 ? " ended" : how == 1 ? " killed" : " killed at once"));
    ChildProc tx;
    ASSERT_FALSE(start_port(&tx, false, 1).empty());
    send_to(&tx, ra);
    const bool killed = how != 0;
    if (how != 2) {
      ASSERT_EQ(tx.line(), "sent 1");
    }
    if (killed) {
      tx.kill_now();
    } else {
      ::close(tx.in);
      tx.in = -1;
      EXPECT_EQ(tx.wait_exit(), 0);
    }
  }
  ChildProc last;
  ASSERT_FALSE(start_port(&last, false, 3).empty());
  send_to(&last, ra);
  EXPECT_EQ(last.line(), "sent 3");
  EXPECT_EQ(rx.until("got m3"), "got m3");
  ::close(rx.in);
  rx.in = -1;
  EXPECT_EQ(rx.wait_exit(), 0) << "the receiver ended normally";

  // The same for a process the senders reach by its directory and whose
  // echoes go back to them.
  ChildProc s;
  Me m;
  ASSERT_TRUE(start_named(&s, &m));
  for (int i = 0; i < kRounds; i++) {
    SCOPED_TRACE(i);
    ChildProc c;
    ASSERT_TRUE(start_reacher(&c, m.pid, m.inc, 0));
    ASSERT_EQ(c.line(), "echo 1");
    c.kill_now();
  }
  ChildProc c;
  ASSERT_TRUE(start_reacher(&c, m.pid, m.inc, 3));
  expect_echoes(&c, 3);
  ::close(s.in);
  s.in = -1;
  EXPECT_EQ(s.wait_exit(), 0) << "the echoing process ended normally";
}

// Askers of the directory that connect and say nothing, or half a
// question, hold no place another asker needs: a real lookup meanwhile
// succeeds.
TEST_F(UcxHosts, SilentAndSlowAskersDoNotHoldTheDirectory) {
  ChildProc s, quiet, c;
  Me m;
  ASSERT_TRUE(start_named(&s, &m));
  ASSERT_TRUE(start_in(&quiet, false, {"silent", h_.ipa, "8"}));
  ASSERT_EQ(quiet.line(), "ready");
  ASSERT_TRUE(start_reacher(&c, m.pid, m.inc, 3));
  expect_echoes(&c, 3);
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
  ASSERT_TRUE(start_in(&squatter, true, {"squat", "1", m.inc, m.addr}));
  ASSERT_EQ(squatter.line(), "ready");
  ASSERT_TRUE(start_reacher(&r, "1", m.inc, 1));
  expect_refused(&r);
}

TEST_F(UcxHosts, AMalformedDirectoryAnswerIsRefused) {
  for (const char *mode :
       {"magic", "version", "kind", "pid", "inc", "huge", "empty", "none-with-address", "cut", "short"}) {
    SCOPED_TRACE(mode);
    ChildProc fake, r;
    ASSERT_TRUE(start_in(&fake, true, {"fakedir", h_.ipa, mode}));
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
  if (ucxt::sh("command -v nft") != 0) GTEST_SKIP() << "nft is missing (bash scripts/deps.sh installs nftables)";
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

// jev between the hosts: a queue of host b pings one of host a, opened
// from its network name, and every pong comes back.
TEST_F(UcxHosts, JevPingPongBetweenTheHosts) {
  ChildProc pong, ping;
  ASSERT_TRUE(start_in(&pong, true, {"pong"}, true, "ucx_jev"));
  std::string name = pong.line();
  ASSERT_EQ(name.rfind("name ", 0), 0u) << name;
  ASSERT_TRUE(start_in(&ping, false, {"ping", "100", name.substr(5)}, true, "ucx_jev"));
  for (int i = 1; i <= 100; i++) ASSERT_EQ(ping.line(), "pong " + std::to_string(i));
  EXPECT_EQ(ping.line(), "done 100");
  EXPECT_EQ(ping.wait_exit(), 0);
  EXPECT_EQ(pong.wait_exit(), 0);
}

}  // namespace
