// Transport messages between real processes and threads: posted receive
// buffers, unsolicited dispatch, connection acceptance, waits, descriptors,
// disconnects and dead peers.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "trelk_util.h"

using namespace tkt;

namespace {

// Write-space callback for the stream test. The 64-bit argument carries the address of the int
// given to Port, so that int must outlive the port.
uint32_t wscb_count_fwd(uint64_t, uint64_t arg, void *) {
  ++*reinterpret_cast<int *>(arg);
  return 0;
}

// The child's side of the posted-buffer exchange: posts n buffers of 64
// bytes, reports its address, then waits for n receive notifications and
// sends back "cookie:text" for each, in arrival order.
int posted_receiver(int fd, int n) {
  Ctx x;
  trelk_ncq *rcq = x.ncq("RCQ");
  Port p(x, nullptr, rcq);
  if (!p.ok) return 10;
  std::vector<std::array<char, 64>> bufs(static_cast<size_t>(n));
  // The cookie is 100 plus the buffer's index, which lets the notification loop find the buffer
  // again: cookie 101 minus 100 is bufs[1].
  for (int i = 0; i < n; i++)
    if (p.post(bufs[static_cast<size_t>(i)].data(), 64, 100 + static_cast<uint64_t>(i)) != TRELK_DONE) return 11;
  // The address goes out only after all n posts. The parent sends as soon as it has it and expects
  // no retry, so an earlier report would race with the posting.
  put(fd, p.addr);
  auto got = collect(x, rcq, static_cast<size_t>(n));
  if (got.size() != static_cast<size_t>(n)) return 12;
  for (auto &nt : got) {
    if (nt.type_trelk_notify != trelknotifyBRCV || nt.status_trelk_notify != TRELK_DONE) return 13;
    // The port's own cookie must come back by address, not by value, which ties the notification
    // to this port.
    if (nt.icookie_trelk_notify != &p.cookie_word) return 14;
    char line[96];
    size_t i = nt.opcookie_trelk_notify - 100;
    // Senders pass strlen bytes without a terminator, so the precision comes from the
    // notification's byte count; a plain %s could run past the message.
    std::snprintf(line, sizeof line, "%llu:%.*s", (unsigned long long)nt.opcookie_trelk_notify,
                  static_cast<int>(nt.bytes_trelk_notify), bufs[i].data());
    ::send(fd, line, std::strlen(line), 0);
  }
  // The parent still has to see a fourth send answered with retry. Leaving now would take the port
  // away and change that answer.
  char c;
  ::recv(fd, &c, 1, 0);  // stay until told
  return 0;
}

// The child's posted_receiver reports what landed in which buffer, while the parent checks its own
// send notifications. Sends carry cookies 7, 8 and 9 and receives 100, 101 and 102, so the two
// sides cannot be mistaken for each other.
TEST(TrelkMsg, SendFillsPostedBuffersInOrderAndNotifiesBothSides) {
  Child ch([](int fd) { return posted_receiver(fd, 3); });
  trelk_pid to{};
  ASSERT_TRUE(get(ch.fd, &to));
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port p(x, scq, nullptr);
  ASSERT_TRUE(p.ok);
  const char *msgs[] = {"first", "second message", "third"};
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(p.send(to, msgs[i], std::strlen(msgs[i]), 7 + static_cast<uint64_t>(i), 1), TRELK_INPROGRESS);
  auto sent = collect(x, scq, 3);
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(sent[static_cast<size_t>(i)].type_trelk_notify, trelknotifySEND);
    EXPECT_EQ(sent[static_cast<size_t>(i)].status_trelk_notify, TRELK_DONE);
    EXPECT_EQ(sent[static_cast<size_t>(i)].opcookie_trelk_notify, 7u + static_cast<uint64_t>(i));
    EXPECT_EQ(sent[static_cast<size_t>(i)].icookie_trelk_notify, &p.cookie_word);
    EXPECT_EQ(sent[static_cast<size_t>(i)].bytes_trelk_notify, std::strlen(msgs[i]));
  }
  // One recv is compared with one whole line, so this relies on the child's socket keeping each
  // send as a separate message. "100:first" must come before "101:second message".
  for (int i = 0; i < 3; i++) {
    char line[96] = {};
    ASSERT_GT(::recv(ch.fd, line, sizeof line - 1, 0), 0);
    EXPECT_EQ(std::string(line), std::to_string(100 + i) + ":" + msgs[i]);
  }
  // Every buffer is used: the next send is told to retry.
  EXPECT_EQ(p.send(to, "x", 1, 9, 0), TRELK_RETRY);
  char c = 0;
  ::send(ch.fd, &c, 1, 0);
  EXPECT_EQ(ch.join(), 0);
  // The refused fourth send was unsignalled and answered with retry, so it must leave nothing
  // behind in the queue.
  EXPECT_EQ(scq->count_trelk_ncq, 0u);
}

// Eight buffers are recycled for 3000 numbered messages. The child reposts each buffer once it has
// checked it, and the parent repeats a send until there is room, so both the retry path and the
// reuse of buffers are exercised.
TEST(TrelkMsg, AStreamThroughFewBuffersArrivesWholeAndInOrder) {
  constexpr uint32_t kN = 3000;
  Child ch([](int fd) {
    Ctx x;
    trelk_ncq *rcq = x.ncq("RCQ");
    Port p(x, nullptr, rcq);
    std::array<uint32_t, 8> bufs{};
    // Here the cookie is the plain buffer index, 0 to 7, used directly as b below.
    for (uint64_t i = 0; i < bufs.size(); i++) p.post(&bufs[i], sizeof(uint32_t), i);
    put(fd, p.addr);
    uint32_t next = 0;
    trelk_notify n[16];
    // The bound on passes turns a lost message into exit code 13 instead of a child that never
    // ends.
    for (int spins = 0; next < kN && spins < 2000000; spins++) {
      uint32_t k = trelk_poll_ncq(x.c, rcq, n, 16);
      // It waits only when the queue was empty; with notifications in hand it goes straight on to
      // free their buffers.
      if (!k) x.wait(1);
      for (uint32_t i = 0; i < k; i++) {
        uint64_t b = n[i].opcookie_trelk_notify;
        if (n[i].status_trelk_notify != TRELK_DONE || n[i].bytes_trelk_notify != 4) return 10;
        // The value must be read before the buffer is posted again, since after that the next
        // message may overwrite it.
        if (bufs[b] != next) return 11;  // lost, doubled or out of order
        next++;
        if (p.post(&bufs[b], sizeof(uint32_t), b) != TRELK_DONE) return 12;
      }
    }
    return next == kN ? 0 : 13;
  });
  trelk_pid to{};
  ASSERT_TRUE(get(ch.fd, &to));
  Ctx x;
  int room = 0;
  Port p(x, nullptr, nullptr, wscb_count_fwd, &room);
  uint32_t retries = 0;
  for (uint32_t i = 0; i < kN; i++) {
    uint32_t st;
    // A retry means the message was not taken, so the same i is sent again. Moving on would leave
    // a gap that the child reports as code 11.
    while ((st = p.send(to, &i, sizeof i)) == TRELK_RETRY) {
      retries++;
      x.wait(1);
    }
    ASSERT_EQ(st, TRELK_DONE) << i;
  }
  EXPECT_EQ(ch.join(), 0);
  EXPECT_GT(retries, 0u);  // eight buffers cannot take 3000 messages at once
}

// A sender that goes away before it read what the receiver answered (its
// verdict on the connection) resets the connection; the messages it sent
// before are still all delivered.
TEST(TrelkMsg, MessagesOfASenderThatWentAwayAreAllDelivered) {
  // The receiver's context and port live in the outer scope, so they outlast the sender declared
  // in the inner block.
  Ctx rx;
  trelk_ncq *rcq = rx.ncq("RCQ");
  Port p(rx, nullptr, rcq);
  ASSERT_TRUE(p.ok);
  char bufs[8][16];
  // Only one buffer is posted for eight messages. The other seven have to be kept until buffers
  // are posted after the sender has gone.
  ASSERT_EQ(p.post(bufs[0], sizeof bufs[0], 0), TRELK_DONE);
  {
    Ctx tx;
    Port q(tx, nullptr, nullptr);
    ASSERT_TRUE(q.ok);
    for (int i = 0; i < 8; i++) {
      std::string m = "m" + std::to_string(i);
      ASSERT_EQ(q.send(p.addr, m.data(), m.size()), TRELK_DONE);
    }
    // The receiver takes the connection and the first message; then the
    // sender goes without a pass of its own.
    ASSERT_EQ(collect(rx, rcq, 1).size(), 1u);
  }
  // These posts come after the inner block has destroyed the sender's port and context, so
  // anything received from here on had to survive its departure.
  for (int i = 1; i < 8; i++) ASSERT_EQ(p.post(bufs[i], sizeof bufs[i], static_cast<uint64_t>(i)), TRELK_DONE);
  // Message 0 was already collected, leaving seven. Notification i belongs to buffer i + 1, so the
  // first one here must hold "m1".
  auto got = collect(rx, rcq, 7, 2000);
  ASSERT_EQ(got.size(), 7u);
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(std::string(bufs[i + 1], got[static_cast<size_t>(i)].bytes_trelk_notify), "m" + std::to_string(i + 1));
}

TEST(TrelkMsg, OversizedMessageFailsThePostedBuffer) {
  Ctx x;
  trelk_ncq *rcq = x.ncq("RCQ");
  Port rx(x, nullptr, rcq), tx(x, nullptr, nullptr);
  ASSERT_TRUE(rx.ok && tx.ok);
  char small[8], big[100];
  std::memset(big, 'b', sizeof big);
  ASSERT_EQ(rx.post(small, sizeof small, 1), TRELK_DONE);
  // The 100 bytes do not fit the 8-byte buffer, yet the send is answered done; the size error is
  // reported only to the receiver, in the notification that uses up the buffer.
  ASSERT_EQ(tx.send(rx.addr, big, sizeof big), TRELK_DONE);
  auto got = collect(x, rcq, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status_trelk_notify, TRELK_ERROR);
  EXPECT_EQ(got[0].err_trelk_notify, TRELK_E2BIG);
}

TEST(TrelkMsg, UnsolicitedDispatchBetweenProcessesCarriesTheSender) {
  Child ch([](int fd) {
    Ctx x;
    DispPort dp(x);
    if (!dp.ok) return 10;
    put(fd, dp.addr);
    // Both messages must be in before msgs[0] and msgs[1] are read, as the reply is built from the
    // two.
    if (!dp.drain(x, 2)) return 11;
    // Reply to the sender named by the transport.
    Port tx(x, nullptr, nullptr);
    std::string both = dp.d.msgs[0] + "+" + dp.d.msgs[1];
    if (tx.send(dp.d.from[0], both.data(), both.size()) != TRELK_DONE) return 12;
    char c;
    ::recv(fd, &c, 1, 0);
    return 0;
  });
  trelk_pid to{};
  ASSERT_TRUE(get(ch.fd, &to));
  Ctx x;
  DispPort me(x);
  ASSERT_TRUE(me.ok);
  Port tx(x, nullptr, nullptr);
  // Both messages from the dispatch port, so the reply comes back to it.
  trelk_vec v1{reinterpret_cast<uintptr_t>("hello"), 5, nullptr};
  // Two pieces make one message: the child must see "world", not "wor" and "ld", or the reply
  // would differ from "hello+world".
  trelk_vec v2[2] = {{reinterpret_cast<uintptr_t>("wor"), 3, nullptr}, {reinterpret_cast<uintptr_t>("ld"), 2, nullptr}};
  lrqs r{};
  // The call goes through the context directly because me is a DispPort. Passing me.obj as the
  // sending port is what makes me the address the child replies to.
  ASSERT_EQ(x.c->trelk_send(&x.err, &r, x.c, me.obj, &to, &v1, 1, 0, 0, 0, 0, 0, nullptr, nullptr), TRELK_DONE);
  ASSERT_EQ(x.c->trelk_send(&x.err, &r, x.c, me.obj, &to, v2, 2, 0, 0, 0, 0, 0, nullptr, nullptr), TRELK_DONE);
  ASSERT_TRUE(me.drain(x, 1));
  EXPECT_EQ(me.d.msgs[0], "hello+world");
  EXPECT_EQ(me.d.from[0].pid_trelk_pid, static_cast<uint32_t>(ch.pid));
  char c = 0;
  ::send(ch.fd, &c, 1, 0);
  EXPECT_EQ(ch.join(), 0);
}

TEST(TrelkMsg, UnsolicitedDispatchBetweenThreadsOfOneProcess) {
  // This flag publishes the address: the receiver writes to before setting ready, and the main
  // thread reads to only after seeing ready true. Swapping the two stores would be a data race.
  std::atomic<bool> ready{false};
  trelk_pid to{};
  std::atomic<int> got{0};
  std::thread rx([&] {
    Ctx x;
    DispPort dp(x);
    to = dp.addr;
    ready = true;
    // If the drain fails, got keeps 0 and the final check reports it; 20 means every message was
    // dispatched.
    if (dp.drain(x, 20)) got = static_cast<int>(dp.d.msgs.size());
  });
  while (!ready) std::this_thread::yield();
  Ctx x;
  Port tx(x, nullptr, nullptr);
  for (int i = 0; i < 20; i++) {
    std::string m = std::string("m").append(std::to_string(i));
    uint32_t st;
    while ((st = tx.send(to, m.data(), m.size())) == TRELK_RETRY) x.wait(1);
    ASSERT_EQ(st, TRELK_DONE);
  }
  // The join comes before got and the receiver's results are judged, so the drain has surely
  // finished.
  rx.join();
  EXPECT_EQ(got.load(), 20);
}

// Counts write-space callbacks in the int whose address arrives as the 64-bit argument, so a test
// can check how often and when its port was told of room.
uint32_t wscb_count(uint64_t, uint64_t arg, void *) {
  ++*reinterpret_cast<int *>(arg);
  return 0;
}

// A sender meets a port without buffers, is told to retry, and must hear of room only once a
// buffer is posted.
TEST(TrelkMsg, NoPostedBufferAnswersRetryAndWriteSpaceFollowsThePost) {
  Ctx rxc, txc;
  trelk_ncq *rcq = rxc.ncq("RCQ");
  Port rx(rxc, nullptr, rcq);
  int fired = 0;
  Port tx(txc, nullptr, nullptr, wscb_count, &fired);
  ASSERT_TRUE(rx.ok && tx.ok);
  lrqs r{};
  EXPECT_EQ(tx.send(rx.addr, "a", 1, 0, 0, &r), TRELK_RETRY);
  EXPECT_EQ(r.err, TRELK_EAGAIN);
  // A pass with still no buffer posted must not fire the callback; otherwise a sender would be
  // woken only to be refused again.
  txc.wait(0);
  EXPECT_EQ(fired, 0);
  char buf[16];
  ASSERT_EQ(rx.post(buf, sizeof buf, 5), TRELK_DONE);
  // The post is made in another context, so the sender may need several passes to notice it. The
  // loop stops at the first callback, and the bound keeps a missing one from hanging the test.
  for (int i = 0; i < 100 && !fired; i++) txc.wait(10);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(tx.send(rx.addr, "a", 1), TRELK_DONE);
  auto got = collect(rxc, rcq, 1);
  // Exactly one notification: the send answered with retry was not queued behind the scenes, so
  // only the repeated one arrives.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opcookie_trelk_notify, 5u);
}

// What on_accept saw and what it is to answer. The uid starts at 99999 rather than 0, so a
// credential block that never arrived is not mistaken for root's.
struct AcceptRec {
  int calls = 0;
  std::string cd;
  uint32_t peer_pid = 0, peer_uid = 99999;
  uint32_t verdict = TRELK_ACCEPT;
};
// Route from the callback to the current case's record. It must be set before any connection can
// be made, because on_accept uses it without a check.
AcceptRec *g_acc = nullptr;
// Records the connection data and the peer's credentials, then returns the verdict chosen by the
// test. Credentials are looked for along the extension chain, and other extensions are skipped.
uint32_t on_accept(uint64_t, uint64_t, uint64_t, void *, const void *cd, const uint16_t *len, uint64_t, uint64_t,
                   uint64_t, trelkext *ext) {
  g_acc->calls++;
  for (; ext; ext = ext->next_trelkext)
    if (ext->type_trelkext == 1 && ext->rev1_trelkext == TRELKEXT_SUB_SECDATA) {
      const trelk_secdata *s;
      // The payload holds a pointer to the security data, not the data itself; memcpy takes it out
      // without assuming the payload's alignment or type.
      std::memcpy(&s, ext->payload_trelkext, sizeof s);
      const auto *cr = static_cast<const trelk_peercred *>(s->data_trelk_secdata);
      g_acc->peer_pid = cr->pid_trelk_peercred;
      g_acc->peer_uid = cr->uid_trelk_peercred;
    }
  // The connection data is taken by its length, with no terminator expected.
  g_acc->cd.assign(static_cast<const char *>(cd), *len);
  return g_acc->verdict;
}

// The sender attaches connection data, the callback answers, and the outcome must follow the
// verdict. The value 77 is neither accept nor refuse and must count as a refusal.
TEST(TrelkMsg, AcceptCallbackSeesConnectionDataAndItsVerdictHolds) {
  struct Case {
    uint32_t verdict;
    bool delivered;
  } cases[] = {{TRELK_ACCEPT, true}, {TRELK_REFUSE, false}, {77, false}};
  for (const Case &k : cases) {
    AcceptRec acc;
    acc.verdict = k.verdict;
    g_acc = &acc;
    AcceptArgs a(on_accept);
    Ctx rxc(&a.a);
    DispPort dp(rxc);
    static const char cd[] = "conn-data";
    trelk_peeridopts tpo{};
    tpo.cd_trelk_peeridopts = cd;
    // The terminator is left out, so nine bytes travel and compare equal to "conn-data".
    tpo.len_trelk_peeridopts = sizeof cd - 1;
    trelk_cini_args ta{};
    ta.peerid_trelk_cini_args = &tpo;
    Ctx txc(&ta);
    Port tx(txc, nullptr, nullptr);
    // The first send waits for the verdict (retry until it is in).
    uint32_t first = TRELK_RETRY;
    for (int i = 0; i < 1000 && first == TRELK_RETRY; i++) {
      first = tx.send(dp.addr, "m", 1);
      if (first == TRELK_RETRY) {
        // Both contexts run in this one thread, so each needs its own pass: the receiver's to
        // reach the callback, the sender's to learn the verdict. Without either, the send would
        // stay at retry.
        rxc.wait(1);
        txc.wait(1);
      }
    }
    ASSERT_EQ(first, k.delivered ? TRELK_DONE : TRELK_ERROR) << k.verdict;
    bool got = false;
    for (int i = 0; i < 20 && !got; i++) {
      // An accepted message is drained. For a refusal the comma expression lets the receiver run
      // and then looks for a stray message, so all 20 rounds pass if none comes.
      got = k.delivered ? dp.drain(rxc, 1) : (rxc.wait(10), !dp.d.msgs.empty());
    }
    // However many retries the first send took, the callback is asked once for the connection.
    EXPECT_EQ(acc.calls, 1) << k.verdict;
    EXPECT_EQ(acc.cd, "conn-data");
    EXPECT_EQ(acc.peer_pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(acc.peer_uid, static_cast<uint32_t>(geteuid()));
    EXPECT_EQ(got, k.delivered) << k.verdict;
    if (!k.delivered) {
      // The refused connection is closed and the sender told so.
      uint32_t st = TRELK_DONE;
      lrqs r{};
      for (int i = 0; i < 200 && st == TRELK_DONE; i++) {
        txc.wait(5);
        st = tx.send(dp.addr, "m", 1, 0, 0, &r);
      }
      EXPECT_EQ(st, TRELK_ERROR);
      EXPECT_EQ(r.err, TRELK_ECONNREFUSED);
    }
    g_acc = nullptr;
  }
}

// Towards a port that asks an accept callback, no message is answered
// "done" before the verdict is in: a send answers "retry" until then (the
// write-space callback follows the verdict), and after a refusal it fails
// with the connection-refused status, signalled or not, and nothing is
// delivered.
TEST(TrelkMsg, AMessageTheReceiverRefusesIsNeverAnsweredDone) {
  struct Case {
    uint32_t verdict;
    uint32_t signaled;
  } cases[] = {{TRELK_REFUSE, 0}, {TRELK_REFUSE, 1}, {TRELK_ACCEPT, 0}, {TRELK_ACCEPT, 1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.verdict) + (k.signaled ? " signalled" : " unsignalled"));
    AcceptRec acc;
    acc.verdict = k.verdict;
    g_acc = &acc;
    AcceptArgs a(on_accept);
    Ctx rxc(&a.a), txc;
    DispPort dp(rxc);
    trelk_ncq *scq = txc.ncq("SCQ");
    int fired = 0;
    Port tx(txc, scq, nullptr, wscb_count, &fired);
    ASSERT_TRUE(dp.ok && tx.ok);
    lrqs r{};
    uint32_t st = TRELK_RETRY;
    int retries = 0;
    for (int i = 0; i < 1000 && st == TRELK_RETRY; i++) {
      st = tx.send(dp.addr, "m", 1, 7, k.signaled, &r);
      if (st == TRELK_RETRY) {
        retries++;
        EXPECT_EQ(r.err, TRELK_EAGAIN);
        rxc.wait(1);
        txc.wait(1);
      }
    }
    EXPECT_GT(retries, 0) << "answered before the receiver gave its verdict";
    EXPECT_GE(fired, 1) << "no write-space callback after the verdict";
    // Extra passes on both sides give an unwanted message or notification time to show up before
    // the checks for their absence.
    for (int i = 0; i < 5; i++) {
      rxc.wait(1);
      txc.wait(1);
      dp.dispatch(rxc);
    }
    trelk_notify n[16];
    // The poll's return value is the count of filled entries, so the vector holds just those: with
    // 1 returned, it copies n[0] alone.
    std::vector<trelk_notify> done(n, n + trelk_poll_ncq(txc.c, scq, n, 16));
    if (k.verdict == TRELK_REFUSE) {
      EXPECT_EQ(st, TRELK_ERROR);
      EXPECT_EQ(r.err, TRELK_ECONNREFUSED);
      EXPECT_TRUE(done.empty());
      EXPECT_TRUE(dp.d.msgs.empty());
    } else {
      // Cookie 7 with the signal set means in progress plus one notification; without the signal
      // the send is done and the queue stays empty.
      EXPECT_EQ(st, k.signaled ? TRELK_INPROGRESS : TRELK_DONE);
      ASSERT_EQ(done.size(), k.signaled ? 1u : 0u);
      if (k.signaled) {
        EXPECT_EQ(done[0].status_trelk_notify, TRELK_DONE);
      }
      // One message, although the send was tried several times: tries answered with retry must not
      // be delivered later.
      ASSERT_EQ(dp.d.msgs.size(), 1u);
      // Later sends on the accepted connection go at once.
      EXPECT_EQ(tx.send(dp.addr, "n", 1), TRELK_DONE);
    }
    EXPECT_EQ(acc.calls, 1);
    g_acc = nullptr;
  }
}

// Cookie 0 names no operation (a synchronous send has none): such a send
// is answered done, signalled or not, and no notification follows, so none
// can be matched to another operation; a signalled send with a cookie is
// in progress with exactly one notification.
TEST(TrelkMsg, ASendWithCookieZeroIsNeverInProgress) {
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port tx(x, scq, nullptr);
  DispPort peer(x);
  ASSERT_TRUE(tx.ok && peer.ok);
  struct Case {
    uint64_t cookie;
    uint32_t signaled;
    uint32_t flags;
    uint32_t status;
  } cases[] = {
      {0, 1, 0, TRELK_DONE},       {0, 1, TRELK_RQF_X8000, TRELK_DONE}, {0, 0, TRELK_RQF_NOCB, TRELK_DONE},
      {5, 1, 0, TRELK_INPROGRESS}, {6, 1, TRELK_RQF_NOCB, TRELK_DONE},
  };
  // Running total, since drain counts all messages so far: the third case waits for 3. Each
  // message must arrive even when no notification is due.
  size_t sent = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.cookie) + "/" + std::to_string(k.signaled) + "/" + std::to_string(k.flags));
    trelk_vec v{reinterpret_cast<uintptr_t>("m"), 1, nullptr};
    lrqs r{};
    // The raw call is used so that the request flags can be set. Cookie 6 is signalled too, but
    // TRELK_RQF_NOCB suppresses its notification, so it is answered done.
    EXPECT_EQ(x.c->trelk_send(&x.err, &r, x.c, tx.obj, &peer.addr, &v, 1, k.cookie, k.signaled, k.flags, 0, 0, nullptr,
                              nullptr),
              k.status);
    EXPECT_EQ(r.status, k.status);
    ASSERT_TRUE(peer.drain(x, ++sent));
  }
  // Only the one in progress was notified.
  for (int i = 0; i < 3; i++) x.wait(1);
  trelk_notify n[16];
  uint32_t got = trelk_poll_ncq(x.c, scq, n, 16);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(n[0].opcookie_trelk_notify, 5u);
}

TEST(TrelkMsg, WaitTimesOutWithRetryAndReportsTimeSpent) {
  Ctx x;
  Port p(x, nullptr, nullptr);
  lrqs r{};
  // Starting at 9 makes the later check for 0 prove that the wait really stored a pending count.
  uint32_t pending = 9, other = 9;
  EXPECT_EQ(x.c->trelk_wait(&x.err, &r, x.c, 30, &pending, &other, 0), TRELK_RETRY);
  EXPECT_EQ(r.err, TRELK_ETIMEDOUT);
  EXPECT_EQ(pending, 0u);
  uint64_t spent = 0;
  uint32_t yld = 0;
  EXPECT_EQ(x.c->trelk_wait_cmpl(&x.err, &r, x.c, nullptr, 0, 0, 65535, 0, 0, 30, 0, 0, &yld, &spent, 0, nullptr),
            TRELK_RETRY);
  EXPECT_EQ(r.err, TRELK_ETIMEDOUT);
  EXPECT_GE(spent, 1u);
  EXPECT_EQ(yld, 1u);
}

// An empty handler is enough: the default action of SIGALRM would end the process, and ignoring it
// would not interrupt a wait.
void on_alarm(int) {}

TEST(TrelkMsg, WaitInterruptedBySignalAnswersRetry16) {
  Ctx x;
  // Zeroed flags leave SA_RESTART off, so an interrupted system call is not resumed by itself.
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  struct sigaction old {};
  sigaction(SIGALRM, &sa, &old);
  // The signal has to reach the thread that waits; one sent to the whole process could be taken by
  // the helper thread instead.
  pthread_t self = pthread_self();
  // The plain wait, and the descriptor wait, which hands back its
  // descriptor with every answer but "done", an interrupted one too.
  for (bool fdwait : {false, true}) {
    std::atomic<bool> back{false};
    std::thread t([self, &back] {
      // Until the wait returns: one signal may land before it sleeps.
      for (int i = 0; i < 200 && !back; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!back) pthread_kill(self, SIGALRM);
      }
    });
    lrqs r{};
    int fds[2] = {-1, -1};
    uint32_t n = 0;
    uint32_t st = fdwait ? x.c->trelk_wait_fds(&x.err, &r, x.c, 0, 60000, 0, fds, 2, &n, 0, 0)
                         : x.c->trelk_wait(&x.err, &r, x.c, 60000, nullptr, nullptr, 0);
    back = true;
    // Joining before the old action is restored ensures that no late SIGALRM from the helper meets
    // the default action.
    t.join();
    EXPECT_EQ(st, TRELK_RETRY) << fdwait;
    EXPECT_EQ(r.err, TRELK_EINTR) << fdwait;
    if (fdwait) {
      EXPECT_EQ(n, 1u);
      EXPECT_GE(fds[0], 0);
    }
  }
  sigaction(SIGALRM, &old, nullptr);
}

TEST(TrelkMsg, HandedOutDescriptorWakesAPollerWhenWorkArrives) {
  Ctx x;
  trelk_ncq *rcq = x.ncq("RCQ");
  Port rx(x, nullptr, rcq);
  char buf[32];
  ASSERT_EQ(rx.post(buf, sizeof buf, 3), TRELK_DONE);
  lrqs r{};
  int fds[4] = {-1, -1, -1, -1};
  uint32_t n = 0;
  // With a zero timeout and nothing to do, the call hands out its descriptors at once instead of
  // sleeping.
  ASSERT_NE(x.c->trelk_wait_fds(&x.err, &r, x.c, 0, 0, 0, fds, 4, &n, 0, 0), TRELK_DONE);
  ASSERT_GE(n, 1u);
  pollfd pf{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0);  // nothing yet
  Child ch([&rx](int) {
    Ctx y;
    Port tx(y, nullptr, nullptr);
    return tx.send(rx.addr, "wake", 4) == TRELK_DONE ? 0 : 1;
  });
  EXPECT_EQ(::poll(&pf, 1, 10000), 1);
  EXPECT_EQ(ch.join(), 0);
  // A readable descriptor only says that there is work. The transport must be told to process it
  // before the receive notification is expected in the queue.
  x.c->trelk_procfds(x.c, reinterpret_cast<uintptr_t>(fds), n, 0);
  ASSERT_EQ(rcq->count_trelk_ncq, 1u);
  trelk_notify nt;
  ASSERT_EQ(trelk_poll_ncq(x.c, rcq, &nt, 1), 1u);
  EXPECT_EQ(std::string(buf, nt.bytes_trelk_notify), "wake");
}

TEST(TrelkMsg, DeletedPortAddressIsRefused) {
  Ctx x;
  trelk_pid gone{};
  {
    Port p(x, nullptr, nullptr);
    gone = p.addr;
    lrqs r{};
    ASSERT_EQ(x.c->trelk_pdel(&x.err, &r, x.c, p.obj, nullptr), TRELK_DONE);
    // A second delete of the same port is an error, not a silent success.
    EXPECT_EQ(x.c->trelk_pdel(&x.err, &r, x.c, p.obj, nullptr), TRELK_ERROR);
  }
  Port tx(x, nullptr, nullptr);
  lrqs r{};
  EXPECT_EQ(tx.send(gone, "x", 1, 0, 0, &r), TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EPEERDOWN);
  // A new port gets another address.
  Port again(x, nullptr, nullptr);
  // The whole address is compared, so that a peer still holding the old one cannot reach the new
  // port by it.
  EXPECT_NE(std::memcmp(&again.addr, &gone, sizeof gone), 0);
  EXPECT_NE(again.addr.port_trelk_pid, 0);
}

TEST(TrelkMsg, KilledPeerIsSeenAsClosed) {
  Child ch([](int fd) {
    Ctx x;
    DispPort dp(x);
    char mem[64] = {};
    trelk_key k{};
    Port rp(x, nullptr, nullptr);
    rp.reg(mem, sizeof mem, &k);
    Offer o{dp.addr, k, reinterpret_cast<uintptr_t>(mem)};
    put(fd, o);
    // The count of 1000000 is never reached, so each drain just keeps the child serving its ports
    // until it is killed.
    for (int i = 0; i < 1000; i++) dp.drain(x, 1000000);
    return 0;
  });
  Offer o{};
  ASSERT_TRUE(get(ch.fd, &o));
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port tx(x, scq, nullptr);
  // This send succeeds first, so the later failures concern an established connection and not an
  // address that never worked.
  ASSERT_EQ(tx.send(o.addr, "x", 1), TRELK_DONE);
  ch.kill9();
  lrqs r{};
  uint32_t st = TRELK_DONE;
  // The sender may need some passes to notice the death, and sends may be answered done until
  // then; the loop ends at the first other answer.
  for (int i = 0; i < 100 && st == TRELK_DONE; i++) {
    x.wait(5);
    st = tx.send(o.addr, "x", 1, 0, 0, &r);
  }
  EXPECT_EQ(st, TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EPEERDOWN);
  char buf[8];
  // The one-sided write names its peer by key, not by connection, and must report the same dead
  // peer.
  EXPECT_EQ(tx.rdma(true, buf, 8, o.base, &o.key, 1, &r), TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EPEERDOWN);
}

TEST(TrelkMsg, DisconnectFlushesInFlightOperationsAndIsDoneForStrangers) {
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port tx(x, scq, nullptr);
  DispPort peer(x);
  char mem[32] = {};
  trelk_key key{};
  ASSERT_EQ(tx.reg(mem, sizeof mem, &key), TRELK_DONE);
  char src[8] = "abcdefg";
  ASSERT_EQ(tx.send(peer.addr, "x", 1, 11, 1), TRELK_INPROGRESS);
  // The target is memory registered on tx's own port, so this write's peer is tx itself, not the
  // dispatch port. No wait follows, which leaves both operations without a notification yet.
  ASSERT_EQ(tx.rdma(true, src, 8, reinterpret_cast<uintptr_t>(mem), &key, 12), TRELK_INPROGRESS);
  const void *owner = nullptr;
  lrqs r{};
  // The key is turned into its owner's address here because disconnect takes an address. Two
  // disconnects are needed, one for each peer: the first flushes cookie 11, the second cookie 12.
  ASSERT_EQ(trelk_get_pid_for_bid(&x.err, &r, x.c, &key, &owner), TRELK_DONE);
  ASSERT_EQ(x.c->trelk_disconnect(&x.err, &r, x.c, tx.obj, &peer.addr, nullptr), TRELK_DONE);
  ASSERT_EQ(x.c->trelk_disconnect(&x.err, &r, x.c, tx.obj, owner, nullptr), TRELK_DONE);
  auto got = collect(x, scq, 2);
  ASSERT_EQ(got.size(), 2u);
  for (auto &n : got) {
    EXPECT_EQ(n.status_trelk_notify, TRELK_ERROR);
    EXPECT_EQ(n.err_trelk_notify, TRELK_EFLUSHED);
  }
  EXPECT_EQ(got[0].opcookie_trelk_notify, 11u);
  EXPECT_EQ(got[1].opcookie_trelk_notify, 12u);
  // Never connected: done.
  trelk_pid stranger = peer.addr;
  // Only the port number is changed, giving an address this port has never talked to.
  stranger.port_trelk_pid = 60000;
  EXPECT_EQ(x.c->trelk_disconnect(&x.err, &r, x.c, tx.obj, &stranger, nullptr), TRELK_DONE);
  EXPECT_EQ(x.c->trelk_disconnect(&x.err, &r, x.c, tx.obj, nullptr, nullptr), TRELK_ERROR);
  // The connection comes back on the next send.
  EXPECT_EQ(tx.send(peer.addr, "y", 1), TRELK_DONE);
  // The total is two because "x" arrives as well: the flush changed what the sender was told about
  // it, not its delivery.
  EXPECT_TRUE(peer.drain(x, 2));
}

}  // namespace
