// One-sided operations and atomics over the UCX node between two processes
// (ucx_rma helpers, tests/ucx/bin/rma.cpp), which reach each other through
// their worker addresses: on this host, and on two test hosts (network
// namespaces joined by a veth pair the fixture makes and removes; skipped
// with a message when they cannot be made).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/tk_am.h"
#include "ucx_hosts.h"
#include "ucx_util.h"

namespace {

constexpr unsigned kSize = 1 << 20;

// One helper process: its worker address and its registration's key line.
struct Side {
  ChildProc p;
  std::string addr, key;
  bool start(std::vector<std::string> prefix) {
    prefix.push_back(TEST_BIN_DIR "/ucx_rma");
    prefix.push_back(std::to_string(kSize));
    if (!p.start(prefix)) return false;
    addr = p.until("addr ");
    key = p.until("key ");
    return !addr.empty() && !key.empty();
  }
  // Sends one command; its answer is read with p.line().
  bool send(const std::string &c) {
    const std::string l = c + "\n";
    return ::write(p.in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  std::string cmd(const std::string &c) { return send(c) ? p.line() : ""; }
};

// The initiator i and the owner o; i knows o's worker and registration.
class Rma {
 public:
  Side i, o;
  bool start(const std::vector<std::string> &pi, const std::vector<std::string> &po) {
    if (!o.start(po) || !i.start(pi)) return false;
    return i.cmd("connect " + o.addr.substr(5)).rfind("peer ", 0) == 0 && target();
  }
  bool target() { return i.cmd("target " + o.key.substr(4)) == "target ok"; }
};

// Streams writes of i (command cmd) into the owner o and kills o once 100
// of them ended: every write posted then ends once, the first failure is
// the one its line names (after "err", when the helper says).
void kill_owner_mid_stream(Side &i, Side &o, const std::string &cmd, unsigned long err = 0) {
  ASSERT_TRUE(i.send(cmd));
  ASSERT_EQ(i.p.until("streamed 100"), "streamed 100");
  o.p.kill_now();
  std::string end = i.p.until("stream end");
  unsigned long posted = 0, ended = 0, e = 0;
  ASSERT_GE(std::sscanf(end.c_str(), "stream end posted %lu ended %lu err %lu", &posted, &ended, &e), 2) << end;
  EXPECT_EQ(posted, ended);
  if (err != 0) {
    EXPECT_EQ(e, err) << end;
  }
}

void exercise_rdma(Rma &r) {
  // A write lands while the owner's own thread sleeps on its input.
  EXPECT_EQ(r.i.cmd("write 4096 65536 171"), "done 0");
  EXPECT_EQ(r.o.cmd("check 4096 65536 171"), "check ok");
  EXPECT_EQ(r.o.cmd("check 4095 1 171"), "check bad");
  EXPECT_EQ(r.i.cmd("read 0 4096"), "done 0 match");
  EXPECT_EQ(r.i.cmd("read 200000 300000"), "done 0 match");
  EXPECT_EQ(r.i.cmd("gather 100 50 900000 1000"), "done 0 match");
  // The key is asked for once and kept.
  EXPECT_EQ(r.i.cmd("held"), "held 1");
}

TEST(UcxRmaLocal, ReadsWritesAndGathersMoveTheBytesIntoASleepingOwner) {
  Rma r;
  ASSERT_TRUE(r.start({}, {}));
  exercise_rdma(r);
}

struct BadCase {
  const char *cmd;
  const char *want;
};

TEST(UcxRmaLocal, RequestsTheOwnerRefusesFailAsLocally) {
  Rma r;
  ASSERT_TRUE(r.start({}, {}));
  const std::string ebadkey = "err " + std::to_string(TRELK_EBADKEY);
  // Asked of the owner, or checked against the range it answered.
  const BadCase cases[] = {
      {"write 1048000 1000 1", "refused the key"},
      {"add 1048576 1", "refused the key"},
      {"read 8 8", "done 0"},  // the key is kept from here
      {"write 1048000 1000 1", "range outside the registration"},
      {"read 1048576 1", "range outside"},
      {"gather 0 10 1048570 10", "range outside"},
  };
  for (const BadCase &c : cases) {
    std::string got = r.i.cmd(c.cmd);
    if (std::string(c.want) != "done 0") {
      EXPECT_EQ(got.rfind(ebadkey, 0), 0u) << c.cmd << ": " << got;
    }
    EXPECT_NE(got.find(c.want), std::string::npos) << c.cmd << ": " << got;
  }
  // Nothing moved.
  EXPECT_EQ(r.i.cmd("read 0 1048576"), "done 0 match");
}

TEST(UcxRmaLocal, ADeregisteredKeyIsStaleAndANewOneServes) {
  Rma r;
  ASSERT_TRUE(r.start({}, {}));
  ASSERT_EQ(r.i.cmd("write 0 64 7"), "done 0");
  ASSERT_EQ(r.i.cmd("held"), "held 1");
  // The owner's deregistration returns once the holder let the key go.
  ASSERT_EQ(r.o.cmd("dereg"), "dereg ok");
  EXPECT_EQ(r.i.cmd("held"), "held 0");
  const std::string stale = r.i.cmd("write 0 64 9");
  EXPECT_EQ(stale.rfind("err " + std::to_string(TRELK_EBADKEY), 0), 0u) << stale;
  EXPECT_EQ(r.i.cmd("add 0 1").rfind("err " + std::to_string(TRELK_EBADKEY), 0), 0u);
  EXPECT_EQ(r.o.cmd("check 0 64 7"), "check ok");
  // The same memory registered again: a new generation, a new key.
  r.o.key = r.o.cmd("reg");
  ASSERT_TRUE(r.target());
  EXPECT_EQ(r.i.cmd("write 0 64 9"), "done 0");
  EXPECT_EQ(r.o.cmd("check 0 64 9"), "check ok");
}

TEST(UcxRmaLocal, AtomicsAnswerTheOldValueAndExcludeLocalOnesOnTheSameWord) {
  Rma r;
  ASSERT_TRUE(r.start({}, {}));
  ASSERT_EQ(r.i.cmd("cas 64 " + std::to_string(0xf4ede6dfd8d1cac3ull) + " 5"), "old f4ede6dfd8d1cac3");
  EXPECT_EQ(r.o.cmd("word 64"), "word 5");
  EXPECT_EQ(r.i.cmd("cas 64 4 9"), "old 5");  // compared unequal: unchanged
  EXPECT_EQ(r.i.cmd("add 64 10"), "old 5");
  EXPECT_EQ(r.o.cmd("word 64"), "word f");
  // Remote and local adds at once, each through the host's lock table.
  const std::string n = "20000";
  ASSERT_TRUE(r.i.send("adds 64 " + n));
  EXPECT_EQ(r.o.cmd("ladds 64 " + n), "ladds done");
  EXPECT_EQ(r.i.p.line(), "adds done");
  char want[64];
  std::snprintf(want, sizeof want, "word %x", 15 + 2 * 20000);
  EXPECT_EQ(r.o.cmd("word 64"), want);
}

TEST(UcxRmaLocal, AnOwnerKilledMidStreamFailsEachOperationOnce) {
  Rma r;
  ASSERT_TRUE(r.start({}, {}));
  kill_owner_mid_stream(r.i, r.o, "stream 0 65536", TRELK_EPEERDOWN);
  // Asking anything more of it fails at once.
  EXPECT_EQ(r.i.cmd("add 0 1").rfind("err " + std::to_string(TRELK_EPEERDOWN), 0), 0u);
  EXPECT_EQ(r.i.cmd("write 0 8 1").rfind("err " + std::to_string(TRELK_EPEERDOWN), 0), 0u);
}

// The one-sided messages are checked like the others.
TEST(UcxRmaAm, RecordsAreChecked) {
  const size_t H = sizeof(tk::AmHeader);
  auto h = tk::am_header;
  tk::AmAtomAsk atom{};
  atom.ref.len = 8;
  atom.ref.addr = 64;
  atom.op = tk::kAmAtomAdd;
  atom.from.pid = 1;
  tk::AmAtomAsk bad_op = atom, odd = atom, wide = atom, anon = atom;
  anon.from.pid = 0;
  bad_op.op = 3;
  odd.ref.addr = 65;
  wide.ref.len = 16;
  tk::AmRkeyAsk ask{};
  ask.ref.addr = 0;
  ask.ref.len = 10;
  ask.from.pid = 1;
  tk::AmRkeyAsk empty = ask, wrap = ask, nobody = ask;
  nobody.from.pid = 0;
  empty.ref.len = 0;
  wrap.ref.addr = ~0ull;
  std::vector<uint8_t> ans(sizeof(tk::AmRkeyAns) + 20);
  tk::AmRkeyAns a{0, 0, 20, 0, 4096, 4096};
  std::memcpy(ans.data(), &a, sizeof a);
  std::vector<uint8_t> ans_err(sizeof(tk::AmRkeyAns));
  tk::AmRkeyAns ae{TRELK_EBADKEY, 0, 0, 0, 0, 0};
  std::memcpy(ans_err.data(), &ae, sizeof ae);
  std::vector<uint8_t> ans_bad_len = ans;
  tk::AmRkeyAns al = a;
  al.rkeylen = 19;
  std::memcpy(ans_bad_len.data(), &al, sizeof al);
  std::vector<uint8_t> ans_err_key = ans;
  tk::AmRkeyAns aek = a;
  aek.err = TRELK_EBADKEY;
  std::memcpy(ans_err_key.data(), &aek, sizeof aek);
  tk::AmAtomAns atom_ans{TRELK_EINVAL, 14, 5}, atom_ans_bad{1000, 0, 0};
  tk::AmRevoke rv{1, 0, 3};
  struct Case {
    const char *name;
    tk::AmHeader hdr;
    const void *body;
    size_t len;
    bool ok;
  } cases[] = {
      {"atomic", h(tk::kAmAtomAsk, 4, 0, sizeof atom), &atom, sizeof atom, true},
      {"atomic numbered", h(tk::kAmAtomAsk, 4, 1, sizeof atom), &atom, sizeof atom, false},
      {"atomic of another size", h(tk::kAmAtomAsk, 4, 0, sizeof atom - 1), &atom, sizeof atom - 1, false},
      {"unknown atomic", h(tk::kAmAtomAsk, 4, 0, sizeof atom), &bad_op, sizeof atom, false},
      {"unaligned atomic", h(tk::kAmAtomAsk, 4, 0, sizeof atom), &odd, sizeof atom, false},
      {"atomic of 16 bytes", h(tk::kAmAtomAsk, 4, 0, sizeof atom), &wide, sizeof atom, false},
      {"atomic of nobody", h(tk::kAmAtomAsk, 4, 0, sizeof atom), &anon, sizeof atom, false},
      {"key request", h(tk::kAmRkeyAsk, 4, 0, sizeof ask), &ask, sizeof ask, true},
      {"key request of nothing", h(tk::kAmRkeyAsk, 4, 0, sizeof ask), &empty, sizeof ask, false},
      {"key request wrapping", h(tk::kAmRkeyAsk, 4, 0, sizeof ask), &wrap, sizeof ask, false},
      {"key request of nobody", h(tk::kAmRkeyAsk, 4, 0, sizeof ask), &nobody, sizeof ask, false},
      {"key answer", h(tk::kAmRkeyAns, 4, 0, 52), ans.data(), ans.size(), true},
      {"refusal", h(tk::kAmRkeyAns, 4, 0, 32), ans_err.data(), ans_err.size(), true},
      {"key answer of another length", h(tk::kAmRkeyAns, 4, 0, 52), ans_bad_len.data(), ans.size(), false},
      {"refusal with a key", h(tk::kAmRkeyAns, 4, 0, 52), ans_err_key.data(), ans.size(), false},
      {"key answer without a key", h(tk::kAmRkeyAns, 4, 0, 31), ans.data(), 31, false},
      {"atomic answer", h(tk::kAmAtomAns, 4, 0, 16), &atom_ans, 16, true},
      {"atomic answer's error", h(tk::kAmAtomAns, 4, 0, 16), &atom_ans_bad, 16, false},
      {"revoke", h(tk::kAmRevoke, 4, 0, 16), &rv, 16, true},
      {"revoke answer", h(tk::kAmRevokeAck, 4, 0, 16), &rv, 16, true},
      {"revoke without a request", h(tk::kAmRevoke, 0, 0, 16), &rv, 16, false},
  };
  for (const Case &c : cases) {
    tk::AmView v{};
    tk::HelloView hv{};
    EXPECT_EQ(tk::am_check(&c.hdr, H, c.body, c.len, &v, &hv), c.ok) << c.name;
  }
}

// Two test hosts: network namespaces joined by a veth pair, UCX held to
// TCP on it.
class UcxRmaHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the two test hosts (network namespaces) cannot be made";
    std::string why;
    if (!h_.make("tkr", "10.251", &why)) GTEST_SKIP() << why;
  }
  // The start of a command line in host a or b, with its host address.
  std::vector<std::string> in(bool on_a, const std::vector<std::string> &more = {}, bool named = true) {
    std::vector<std::string> v = h_.in(on_a, named);
    v.insert(v.end(), more.begin(), more.end());
    return v;
  }
  // The node helpers (no host address): the owner on host a.
  bool start(Rma *r) { return r->start(in(false, {}, false), in(true, {}, false)); }
  // Ports of the public transport: the owner on host a, the initiator on b,
  // which knows the owner's key.
  bool start_ports(Side *o, Side *i) {
    if (!o->p.start(in(true, {TEST_BIN_DIR "/ucx_trelk_rma"})) ||
        !i->p.start(in(false, {TEST_BIN_DIR "/ucx_trelk_rma"})))
      return false;
    o->key = o->p.until("key ");
    i->key = i->p.until("key ");
    return !o->key.empty() && !i->key.empty() && i->cmd("target " + o->key.substr(4)) == "target ok";
  }
  // jev contexts: the owner on host a, the initiator on b with the owner's
  // queue opened from its name and its key.
  bool start_jev(Side *o, Side *i) {
    if (!o->p.start(in(true, {TEST_BIN_DIR "/ucx_jev_rma", "owner"}))) return false;
    const std::string name = o->p.until("name "), key = o->p.until("key ");
    if (name.empty() || key.empty()) return false;
    return i->p.start(in(false, {TEST_BIN_DIR "/ucx_jev_rma", "init", name.substr(5), key.substr(4)})) &&
           i->p.until("open ") == "open ok";
  }
  ucxt::TwoHosts h_;
};

TEST_F(UcxRmaHosts, ReadsWritesGathersAndAtomicsCrossTheLink) {
  Rma r;
  ASSERT_TRUE(start(&r));
  exercise_rdma(r);
  EXPECT_EQ(r.i.cmd("add 8 2"), "old 6c655e575049423b");
  EXPECT_EQ(r.o.cmd("word 8"), "word 6c655e575049423d");
  ASSERT_EQ(r.o.cmd("dereg"), "dereg ok");
  EXPECT_EQ(r.i.cmd("write 0 8 1").rfind("err " + std::to_string(TRELK_EBADKEY), 0), 0u);
}

TEST_F(UcxRmaHosts, AnOwnerKilledMidStreamFailsEachOperationOnce) {
  Rma r;
  ASSERT_TRUE(start(&r));
  kill_owner_mid_stream(r.i, r.o, "stream 0 65536", TRELK_EPEERDOWN);
  EXPECT_EQ(r.i.cmd("add 0 1").rfind("err " + std::to_string(TRELK_EPEERDOWN), 0), 0u);
}

TEST_F(UcxRmaHosts, TheTransportsOneSidedOperationsAndAtomicsReachTheOtherHost) {
  Side o, i;
  ASSERT_TRUE(start_ports(&o, &i));
  const std::string done = "done " + std::to_string(TRELK_DONE) + " 0";
  // The owner sleeps in its read: its progress thread takes the writes.
  EXPECT_EQ(i.cmd("write 4096 65536 171"), done);
  EXPECT_EQ(o.cmd("check 4096 65536 171"), "check ok");
  EXPECT_EQ(i.cmd("held"), "held 1");  // it went over the UCX node
  EXPECT_EQ(i.cmd("read 0 4096"), done + " match");
  EXPECT_EQ(i.cmd("gather 100 50 900000 1000"), done + " match");
  EXPECT_EQ(i.cmd("add 8 2"), "old 6c655e575049423b " + std::to_string(TRELK_DONE));
  EXPECT_EQ(o.cmd("word 8"), "word 6c655e575049423d");
  // Refused at once as on one host.
  EXPECT_EQ(i.cmd("write 1048000 1000 1"), "err " + std::to_string(TRELK_EBADKEY));
  EXPECT_EQ(i.cmd("add 1048576 1"), "err " + std::to_string(TRELK_EBADKEY));
  // A deregistered key is stale.
  EXPECT_EQ(o.cmd("dereg"), "dereg " + std::to_string(TRELK_DONE));
  EXPECT_EQ(i.cmd("write 0 64 1"), "err " + std::to_string(TRELK_EBADKEY));
  EXPECT_EQ(i.cmd("add 0 1"), "err " + std::to_string(TRELK_EBADKEY));
  EXPECT_EQ(o.cmd("check 0 1 1"), "check bad");
}

TEST_F(UcxRmaHosts, AnOwnerOutlivingItsInitiatorDeregistersAndEndsCleanly) {
  for (bool kill : {false, true}) {
    Side o, i;
    ASSERT_TRUE(start_ports(&o, &i));
    ASSERT_EQ(i.cmd("write 0 64 7"), "done " + std::to_string(TRELK_DONE) + " 0");
    if (kill) {
      i.p.kill_now();
    } else {
      ::close(i.p.in);
      i.p.in = -1;
      EXPECT_EQ(i.p.wait_exit(), 0);
    }
    EXPECT_EQ(o.cmd("dereg"), "dereg " + std::to_string(TRELK_DONE)) << (kill ? "killed" : "ended");
    ::close(o.p.in);
    o.p.in = -1;
    EXPECT_EQ(o.p.wait_exit(), 0) << (kill ? "killed" : "ended");
  }
}

TEST_F(UcxRmaHosts, TheTransportsWritesToAKilledOwnerEachCompleteOnceFailed) {
  Side o, i;
  ASSERT_TRUE(start_ports(&o, &i));
  kill_owner_mid_stream(i, o, "stream 0 65536");
  EXPECT_EQ(i.cmd("add 0 1"), "err " + std::to_string(TRELK_EPEERDOWN));
}

// Operations to another host count as pending sends until their completions
// are handed out, and a context deleted with reads in flight returns only
// once their data has landed (the caller frees the buffers then).
TEST_F(UcxRmaHosts, TheTransportsOperationsInFlightArePendingAndEndBeforeTheirContextGoes) {
  Side o, i;
  ASSERT_TRUE(start_ports(&o, &i));
  EXPECT_EQ(i.cmd("drop 8 1048576"), "drop 8 0 match");
  EXPECT_EQ(i.cmd("drop 1 64"), "drop 1 0 match");
}

// An owner that stops answering: the delete ends the operations once the
// bound on silence has passed (its endpoints ended), and the owner is
// reached anew afterwards.
TEST_F(UcxRmaHosts, AContextDeletedWithOperationsToAStoppedOwnerEndsThem) {
  Side o, i;
  if (!o.p.start(in(true, {TEST_BIN_DIR "/ucx_trelk_rma"}))) FAIL() << "owner";
  if (!i.p.start(in(false, {"TRELK_UCX_TIMEOUT_MS=1000", TEST_BIN_DIR "/ucx_trelk_rma"}))) FAIL() << "initiator";
  o.key = o.p.until("key ");
  ASSERT_FALSE(i.p.until("key ").empty());
  ASSERT_EQ(i.cmd("target " + o.key.substr(4)), "target ok");
  const std::string done = "done " + std::to_string(TRELK_DONE) + " 0";
  ASSERT_EQ(i.cmd("read 0 4096"), done + " match");
  ASSERT_EQ(::kill(o.p.pid, SIGSTOP), 0);
  EXPECT_EQ(i.cmd("abandon 8 1048576"), "abandoned");
  ASSERT_EQ(::kill(o.p.pid, SIGCONT), 0);
  // The old endpoints' end may still meet the new ones: the owner, awake
  // again, may itself find the initiator silent for longer than its bound
  // and end it, so reads can fail "peer down" (refused at once) until both
  // sides have ended the old peer.  Each retry first waits for an answer of
  // the owner; the loop is bounded in count and time.
  std::string got;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int k = 0; k < 200 && got != done + " match" && std::chrono::steady_clock::now() < give_up; k++) {
    got = i.cmd("read 0 4096");
    if (got != done + " match") {
      EXPECT_EQ(got, "err " + std::to_string(TRELK_EPEERDOWN));
      ASSERT_EQ(o.cmd("word 0").rfind("word ", 0), 0u);
    }
  }
  EXPECT_EQ(got, done + " match");
  EXPECT_EQ(o.cmd("word 0").rfind("word ", 0), 0u);  // the owner runs on
}

TEST_F(UcxRmaHosts, JevOneSidedOperationsAndAtomicsBetweenTheHosts) {
  Side o, i;
  ASSERT_TRUE(start_jev(&o, &i));
  const std::string done = "done 0 0";  // jev's success
  EXPECT_EQ(i.cmd("write 1024 8192 66"), done);
  EXPECT_EQ(o.cmd("check 1024 8192 66"), "check ok");  // into an owner asleep in its read
  EXPECT_EQ(i.cmd("read 10000 5000"), done + " match");
  EXPECT_EQ(i.cmd("gather 100 50 60000 1000"), done + " match");
  EXPECT_EQ(i.cmd("add 8 2"), "old 6c655e575049423b 0 0");
  EXPECT_EQ(o.cmd("word 8"), "word 6c655e575049423d");
  // A key given back is stale: the operation fails through its callback
  // or at once, and nothing lands.
  EXPECT_EQ(o.cmd("unreg"), "unreg 0");
  const std::string stale = i.cmd("write 0 64 9");
  EXPECT_NE(stale, done) << stale;
  EXPECT_EQ(o.cmd("check 0 1 9"), "check bad");
}

TEST_F(UcxRmaHosts, JevWritesToAKilledOwnerEachEndOnceFailed) {
  Side o, i;
  ASSERT_TRUE(start_jev(&o, &i));
  kill_owner_mid_stream(i, o, "stream 0 16384");
}

// msgq: a writer of host b opens a private queue of host a by its name and
// writes into it by RDMA; the owner reads every message once, in order.
TEST_F(UcxRmaHosts, MsgqRemoteWritesIntoAPrivateQueueOfTheOtherHost) {
  ChildProc owner, writer;
  // The writer's user counts only from a host the owner trusts.
  ASSERT_TRUE(owner.start(in(true, {"TRELK_TRUSTED_HOSTS=" + h_.ipb, TEST_BIN_DIR "/ucx_msgq", "owner"})));
  const std::string name = owner.until("name ");
  ASSERT_FALSE(name.empty());
  const unsigned n = 40;
  ASSERT_EQ(::write(owner.in, "read 40\n", 8), 8);
  ASSERT_TRUE(writer.start(in(false, {TEST_BIN_DIR "/ucx_msgq", "write", name.substr(5), std::to_string(n)})));
  EXPECT_EQ(writer.line(), "open 0");
  EXPECT_EQ(writer.line(), "wrote 40 0");
  for (unsigned i = 1; i <= n; i++)
    ASSERT_EQ(owner.line(), "got " + std::to_string(1 + i % 3) + " m" + std::to_string(i));
  EXPECT_EQ(owner.line(), "read done");
}

}  // namespace
