// The wire to other hosts, first part: the checks of its active messages
// and the process's UCX node (delivery in order on a connection, a broken
// message dropped and its peer ended, a killed peer reported lost once with
// its sends failed).  These run on this host; the node reaches a peer
// through its worker address.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "transport/tk_am.h"
#include "ucx_util.h"

namespace {

using tk::AmHeader;
using tk::AmView;

// A connect's body: a dial record for port 1 and a hello with 3 bytes of
// connection data.
std::vector<uint8_t> hello_body() {
  tk::AmDial d{7, 1, 0, 1000, 1000};
  tk::Hello h{};
  h.f = tk::Frame{tk::kFrameMagic, tk::kFrameHello, 1, 0, 0};
  h.from.magic_trelk_pid = TRELK_PID_MAGIC;
  h.from.pid_trelk_pid = 1;
  h.from.port_trelk_pid = 1;
  h.from.trans_trelk_pid = 1;
  h.cdlen = 3;
  // The frame's length leaves out the frame header itself, so the header is taken off the hello's
  // full size of kHelloMin + 3.
  h.f.len = static_cast<uint32_t>(tk::kHelloMin + 3 - sizeof(tk::Frame));
  std::vector<uint8_t> v(sizeof d + tk::kHelloMin + 3);
  std::memcpy(v.data(), &d, sizeof d);
  // Copies kHelloMin + 3 bytes of h, so the 3 bytes of connection data are the ones that follow
  // the fixed part in h, zero from its initializer.
  std::memcpy(v.data() + sizeof d, &h, v.size() - sizeof d);
  return v;
}

// One row for am_parse. hdrlen and bodylen are the sizes given beside the header, kept apart from
// it so that a row can contradict the length the header states.
struct AmCase {
  const char *name;
  AmHeader hdr;
  size_t hdrlen;
  size_t bodylen;
  bool ok;
};

TEST(UcxAm, HeadersAreCheckedWhole) {
  const size_t H = sizeof(AmHeader);
  const uint32_t frame = sizeof(tk::Frame);
  auto h = tk::am_header;
  AmHeader bad_magic = h(tk::kAmFrame, 5, 1, frame);
  bad_magic.magic ^= 1;
  AmHeader bad_version = h(tk::kAmFrame, 5, 1, frame);
  bad_version.version = 2;
  // The rows sit on both sides of the limits: a frame of kAmMaxBody passes and one byte more
  // fails, and a connect of kAmConnectMin passes and one byte less fails. A refused size is mostly
  // stated alike in the header and in bodylen, so that the limit is what refuses it and not a
  // mismatch; "length is not the body's" is the row for the mismatch. A credit passes with 70000
  // where a frame has its number, so that field must hold more than 16 bits.
  const AmCase cases[] = {
      {"connect", h(tk::kAmConnect, 5, 0, tk::kAmConnectMin), H, tk::kAmConnectMin, true},
      {"frame", h(tk::kAmFrame, 5, 1, frame), H, frame, true},
      {"largest frame", h(tk::kAmFrame, 5, 9, tk::kAmMaxBody), H, tk::kAmMaxBody, true},
      {"close", h(tk::kAmClose, 5, 2, 0), H, 0, true},
      {"ping", h(tk::kAmPing, 5, 1, sizeof(tk::AmIdent)), H, sizeof(tk::AmIdent), true},
      {"ping without its sender", h(tk::kAmPing, 5, 1, 0), H, 0, false},
      {"short header", h(tk::kAmFrame, 5, 1, frame), H - 1, frame, false},
      {"long header", h(tk::kAmFrame, 5, 1, frame), H + 1, frame, false},
      {"magic", bad_magic, H, frame, false},
      {"version", bad_version, H, frame, false},
      {"unknown kind", h(9, 5, 1, frame), H, frame, false},
      {"connection 0", h(tk::kAmFrame, 0, 1, frame), H, frame, false},
      {"connect numbered 1", h(tk::kAmConnect, 5, 1, tk::kAmConnectMin), H, tk::kAmConnectMin, false},
      {"frame numbered 0", h(tk::kAmFrame, 5, 0, frame), H, frame, false},
      {"length is not the body's", h(tk::kAmFrame, 5, 1, frame + 1), H, frame, false},
      {"connect shorter than a hello", h(tk::kAmConnect, 5, 0, tk::kAmConnectMin - 1), H, tk::kAmConnectMin - 1, false},
      {"connect longer than a hello", h(tk::kAmConnect, 5, 0, tk::kAmConnectMax + 1), H, tk::kAmConnectMax + 1, false},
      {"frame without a frame header", h(tk::kAmFrame, 5, 1, frame - 1), H, frame - 1, false},
      {"frame beyond the largest message", h(tk::kAmFrame, 5, 1, tk::kAmMaxBody + 1), H, tk::kAmMaxBody + 1, false},
      {"close with a body", h(tk::kAmClose, 5, 2, 1), H, 1, false},
      {"credit", h(tk::kAmCredit, 5, 70000, 0), H, 0, true},
      {"credit with a body", h(tk::kAmCredit, 5, 64, 1), H, 1, false},
  };
  for (const AmCase &c : cases) {
    AmView v{};
    // am_parse is given sizes but no body; what a body holds is left to am_check, tested below.
    EXPECT_EQ(tk::am_parse(&c.hdr, c.hdrlen, c.bodylen, &v), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(v.conn, 5u) << c.name;
    }
  }
  AmView v;
  EXPECT_FALSE(tk::am_parse(nullptr, H, 0, &v));
}

TEST(UcxAm, BodiesAreCheckedAsTheLocalRoadChecksFrames) {
  AmView v;
  tk::HelloView hv;
  std::vector<uint8_t> hello = hello_body();
  AmHeader hc = tk::am_header(tk::kAmConnect, 5, 0, static_cast<uint32_t>(hello.size()));
  // The unchanged body must pass first, or the refusals below would prove nothing about the byte
  // each one changes.
  ASSERT_TRUE(tk::am_check(&hc, sizeof hc, hello.data(), hello.size(), &v, &hv));
  EXPECT_EQ(hv.cdlen, 3u);
  hello[sizeof(tk::AmDial)] ^= 1;  // the hello's own frame magic
  EXPECT_FALSE(tk::am_check(&hc, sizeof hc, hello.data(), hello.size(), &v, &hv));
  for (size_t at : {offsetof(tk::AmDial, port), offsetof(tk::AmDial, pad)}) {
    std::vector<uint8_t> bad = hello_body();
    bad[at] = at == offsetof(tk::AmDial, port) ? 0 : 1;  // no port; a pad that is not 0
    // With both bytes 0, port 1 becomes port 0; for the pad the first byte stays 1, so the field
    // is not 0.
    bad[at + 1] = 0;
    EXPECT_FALSE(tk::am_check(&hc, sizeof hc, bad.data(), bad.size(), &v, &hv)) << "dial byte " << at;
  }

  std::vector<uint8_t> f = data_frame("abc");
  AmHeader hf = tk::am_header(tk::kAmFrame, 5, 1, static_cast<uint32_t>(f.size()));
  EXPECT_TRUE(tk::am_check(&hf, sizeof hf, f.data(), f.size(), &v, &hv));
  // The size of f is unchanged, so hf still fits it and only the inner length is wrong.
  f[8] = 9;  // the frame header's length no longer matches
  EXPECT_FALSE(tk::am_check(&hf, sizeof hf, f.data(), f.size(), &v, &hv));
  std::vector<uint8_t> hello_as_frame = hello_body();
  // Without the dial record this is a whole hello with a matching length, so its kind is what a
  // kAmFrame message must refuse.
  hello_as_frame.erase(hello_as_frame.begin(), hello_as_frame.begin() + sizeof(tk::AmDial));
  AmHeader hh = tk::am_header(tk::kAmFrame, 5, 1, static_cast<uint32_t>(hello_as_frame.size()));
  EXPECT_FALSE(tk::am_check(&hh, sizeof hh, hello_as_frame.data(), hello_as_frame.size(), &v, &hv))
      << "a hello inside a connection";
  EXPECT_FALSE(tk::am_check(&hf, sizeof hf, nullptr, f.size(), &v, &hv));
  tk::AmIdent id{1, 42, 7};
  AmHeader hp = tk::am_header(tk::kAmPing, 1, 1, sizeof id);
  EXPECT_TRUE(tk::am_check(&hp, sizeof hp, &id, sizeof id, &v, &hv));
  id.pid = 0;
  EXPECT_FALSE(tk::am_check(&hp, sizeof hp, &id, sizeof id, &v, &hv)) << "a ping from no process";
}

// EXPECT_NE reports the error but does not stop the test, so callers assert the pointer again
// before they use it.
tk::UcxNode *node() {
  std::string err;
  tk::UcxNode *n = tk::ucx_node(&err);
  EXPECT_NE(n, nullptr) << err;
  return n;
}

// Counts the outcomes of sends.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  int ok = 0, failed = 0;
  // The callback given to send, with the Outcomes as its arg; that object must outlive the sends
  // that name it.
  static void done(void *arg, bool ok) {
    auto *o = static_cast<Outcomes *>(arg);
    std::lock_guard<std::mutex> g(o->mu);
    (ok ? o->ok : o->failed)++;
    // Notified with mu held, so a waiter cannot return and let the object go before this call is
    // over.
    o->cv.notify_all();
  }
  // Returns once at least n sends have ended, either way. More than n also satisfies it, so tests
  // that need an exact count compare the sum afterwards.
  void wait_total(int n) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return ok + failed >= n; });
  }
};

TEST(UcxNode, DeliversInOrderThenDropsABrokenMessageAndEndsItsPeer) {
  tk::UcxNode *n = node();
  ASSERT_NE(n, nullptr);
  RecordingSink sink;
  n->set_sink(&sink);
  // The node connects to its own address, so the one sink records what this test sends.
  std::vector<uint8_t> a = n->address();
  std::string err;
  uint64_t p = n->connect(a.data(), a.size(), &err);
  ASSERT_NE(p, 0u) << err;
  Outcomes out;
  std::vector<uint8_t> hello = hello_body();
  ASSERT_TRUE(n->send(p, tk::am_header(tk::kAmConnect, 7, 0, static_cast<uint32_t>(hello.size())), hello.data(),
                      hello.size(), Outcomes::done, &out));
  const int kFrames = 50;
  for (int i = 1; i <= kFrames; i++) {
    // Size and letter vary with i, so a swapped or cut frame shows: frame 1 is 100 times 'b',
    // frame 26 is 2600 times 'a', frame 50 is 5000 times 'y'.
    std::vector<uint8_t> f = data_frame(std::string(static_cast<size_t>(i * 100), static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(n->send(p, tk::am_header(tk::kAmFrame, 7, static_cast<uint32_t>(i), static_cast<uint32_t>(f.size())),
                        f.data(), f.size(), Outcomes::done, &out));
  }
  sink.wait([&] { return sink.got.size() == kFrames + 1; });
  {
    std::lock_guard<std::mutex> g(sink.mu);
    // The connect takes slot 0, which puts frame i at got[i] in the loop below.
    EXPECT_EQ(sink.got[0].kind, tk::kAmConnect);
    for (int i = 1; i <= kFrames; i++) {
      EXPECT_EQ(sink.got[static_cast<size_t>(i)].seq, static_cast<uint32_t>(i));
      EXPECT_EQ(sink.got[static_cast<size_t>(i)].body,
                data_frame(std::string(static_cast<size_t>(i * 100), static_cast<char>('a' + i % 26))));
    }
    EXPECT_TRUE(sink.lost_peers.empty());
  }
  // Arrival at the sink and the outcome of a send are reported separately, so the outcomes need
  // their own wait.
  out.wait_total(kFrames + 1);
  EXPECT_EQ(out.ok, kFrames + 1);

  // The counter belongs to the process's node and may already have counted in another test, so
  // only its growth is compared.
  uint64_t dropped = n->dropped();
  // The number is the next in order and the stated length matches the 3 bytes, which leaves the
  // size as the only fault.
  AmHeader broken = tk::am_header(tk::kAmFrame, 7, kFrames + 1, 3);  // a body too short for a frame
  ASSERT_TRUE(n->send(p, broken, "xyz", 3, Outcomes::done, &out));
  // The loss of the peer is the sign that the broken message has been handled; the counts are read
  // only after it.
  sink.wait([&] { return !sink.lost_peers.empty(); });
  EXPECT_EQ(n->dropped(), dropped + 1);
  {
    std::lock_guard<std::mutex> g(sink.mu);
    EXPECT_EQ(sink.got.size(), static_cast<size_t>(kFrames + 1)) << "nothing of the broken message is delivered";
    EXPECT_EQ(sink.lost_peers.size(), 1u);
  }
  // The node outlives this test while the sink is a local, so it is detached before it goes out of
  // scope.
  n->set_sink(nullptr);
  n->close(p);
  EXPECT_FALSE(n->send(p, tk::am_header(tk::kAmClose, 7, kFrames + 2, 0), nullptr, 0, nullptr, nullptr))
      << "a closed peer takes no sends";
}

TEST(UcxNode, AnsweredByAnotherProcessThenLostOnceWhenItIsKilled) {
  tk::UcxNode *n = node();
  ASSERT_NE(n, nullptr);
  RecordingSink sink;
  n->set_sink(&sink);
  ChildProc peer;
  ASSERT_TRUE(peer.start({TEST_BIN_DIR "/ucx_peer"}));
  // The helper's first line is its worker address in hex; after that it prints one "got" line with
  // connection and number for each frame.
  std::vector<uint8_t> a = from_hex(peer.line());
  ASSERT_FALSE(a.empty()) << "the peer printed no address";
  std::string err;
  uint64_t p = n->connect(a.data(), a.size(), &err);
  ASSERT_NE(p, 0u) << err;
  Outcomes out;
  std::vector<uint8_t> hello = hello_body();
  ASSERT_TRUE(n->send(p, tk::am_header(tk::kAmConnect, 9, 0, static_cast<uint32_t>(hello.size())), hello.data(),
                      hello.size(), Outcomes::done, &out));
  for (uint32_t i = 1; i <= 3; i++) {
    std::vector<uint8_t> f = data_frame("ping" + std::to_string(i));
    ASSERT_TRUE(n->send(p, tk::am_header(tk::kAmFrame, 9, i, static_cast<uint32_t>(f.size())), f.data(), f.size(),
                        Outcomes::done, &out));
  }
  for (uint32_t i = 1; i <= 3; i++) EXPECT_EQ(peer.line(), "got 9 " + std::to_string(i));
  // The peer sends each frame back with the same number and body; the connect brings no answer to
  // the sink.
  sink.wait([&] { return sink.got.size() == 3; });
  {
    std::lock_guard<std::mutex> g(sink.mu);
    for (uint32_t i = 1; i <= 3; i++) {
      EXPECT_EQ(sink.got[i - 1].seq, i);
      EXPECT_EQ(sink.got[i - 1].body, data_frame("ping" + std::to_string(i)));
    }
  }

  peer.kill_now();
  // Sends go on until the node has seen the loss; each is answered once.
  int posted = 4;
  for (uint32_t i = 4;; i++) {
    {
      std::lock_guard<std::mutex> g(sink.mu);
      if (!sink.lost_peers.empty()) break;
    }
    std::vector<uint8_t> f = data_frame("late");
    // A refused send also ends the loop. It is not added to posted, because no outcome is expected
    // for it.
    if (!n->send(p, tk::am_header(tk::kAmFrame, 9, i, static_cast<uint32_t>(f.size())), f.data(), f.size(),
                 Outcomes::done, &out))
      break;
    posted++;
    // Every 64th send waits until at most 32 are unanswered or the peer is lost: at 64 posted, 32
    // outcomes are enough. This bounds what piles up towards a dead peer.
    if (posted % 64 == 0) sink.wait([&] { return !sink.lost_peers.empty() || out.ok + out.failed >= posted - 32; });
  }
  // The loop may have ended on a refused send, before the sink was told of the loss.
  sink.wait([&] { return !sink.lost_peers.empty(); });
  out.wait_total(posted);
  {
    std::lock_guard<std::mutex> g(sink.mu);
    EXPECT_EQ(sink.lost_peers, std::vector<uint64_t>{p}) << "lost once";
  }
  // wait_total would also accept too many outcomes; the equality catches a send answered twice.
  EXPECT_EQ(out.ok + out.failed, posted) << "every send answered once";
  std::vector<uint8_t> f = data_frame("after");
  // The peer is lost but not yet closed here, so the loss alone must make send refuse.
  EXPECT_FALSE(n->send(p, tk::am_header(tk::kAmFrame, 9, 1000000, static_cast<uint32_t>(f.size())), f.data(), f.size(),
                       Outcomes::done, &out));
  n->set_sink(nullptr);
  n->close(p);
}

}  // namespace
