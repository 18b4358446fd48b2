// The dispatcher's table of kinds: each kind reaches its handler or its
// refusal; unknown and truncated messages are dropped with a trace line;
// fields a peer sends are checked before use (credentials, keys, handles
// whose open must be the sender's, offsets that must name an instance queue
// of the root, the shape of a shadow); the delayed-work pass; the version
// rules of the wake notification.
#include "proto_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace proto_test;

TEST_F(Proto, EachKindReachesItsHandlerOrItsRefusal) {
  struct {
    const char *what;
    uint32_t kind, len;
    int reply;  // kind of the reply, -1 none
    const char *trace;
  } cases[] = {
      {"no-op", msgqmsgNOOP, 1200, -1, "NO OP\n"},
      {"unknown kind", 21, 1200, -1, "invalid msg\n"},
      {"kind far out", 0xffffffffu, 1200, -1, "invalid msg\n"},
      {"short notification", msgqmsgNOTIFY, 59, -1, "truncated msgqmsgNOTIFY of 59 bytes dropped"},
      {"short open request", msgqmsgOPENREQ, 1199, -1, "truncated msgqmsgOPENREQ of 1199 bytes dropped"},
      {"short release", msgqmsgOPENREL, 60, -1, "truncated msgqmsgOPENREL of 60 bytes dropped"},
      {"open shared request", msgqmsgOPENSHRREQ, 1200, msgqmsgOPENSHRRSP, "open shared request is not served here"},
      {"create shared request", msgqmsgCREATESHRREQ, 1200, msgqmsgCREATESHRRSP, "create shared request is not served"},
      {"delete shared request", msgqmsgDELETESHRREQ, 1200, msgqmsgDELETESHRRSP, "delete shared request is not served"},
      {"enum request", msgqmsgENUMREQ, 1200, msgqmsgENUMRSP, "enum request is not served here"},
      {"getid request", msgqmsgGETIDREQ, 1200, msgqmsgGETIDRSP, "getid request is not served here"},
      {"freeid request", msgqmsgFREEIDREQ, 1200, -1, "freeid request is not served here: dropped"},
      {"close shared request", msgqmsgCLOSESHRREQ, 1200, -1, "close shared request is not served here: dropped"},
      {"open shared response", msgqmsgOPENSHRRSP, 1200, -1, "not found shared response"},
      {"create shared response", msgqmsgCREATESHRRSP, 1200, -1, "stale create shared response"},
      {"close response", msgqmsgCLOSERSP, 1200, -1, "close response H[131075] dropped"},
      {"close shared response", msgqmsgCLOSESHRRSP, 1200, -1, "shared response H[131075] dropped"},
      {"delete shared response", msgqmsgDELETESHRRSP, 1200, -1, "not found delete shared response"},
      {"enum response", msgqmsgENUMRSP, 1200, -1, "not found enum response"},
      {"getid response", msgqmsgGETIDRSP, 1200, -1, "thread id answer nothing waits for dropped"},
  };
  size_t before = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (&c == &cases[1]) before = entries();
    sink.clear();
    msgq_ctlmsg m{};
    m.kind_msgq_ctlmsg = c.kind;
    m.status_msgq_ctlmsg = msgqerrNONE;
    m.handle_msgq_ctlmsg = 0x00020003u;
    EXPECT_EQ(deliver(m, p->port_addr, c.len), nullptr);
    EXPECT_TRUE(sink.contains(c.trace)) << sink.all();
    std::vector<msgq_ctlmsg> got = replies(p, c.reply < 0 ? 0 : 1);
    if (c.reply < 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].kind_msgq_ctlmsg, uint32_t(c.reply));
      EXPECT_EQ(got[0].status_msgq_ctlmsg, msgqerrFAIL);
      EXPECT_EQ(got[0].handle_msgq_ctlmsg, 0x00020003u);  // the requester finds its record again
      if (c.kind == msgqmsgGETIDREQ) {
        EXPECT_EQ(got[0].id_msgq_ctlmsg, MSGQ_NO_TID);
      }
    }
    if (&c != &cases[0]) {
      EXPECT_EQ(entries(), before);  // every entry came back
    }
  }
}

// The credentials of a peer that connected long ago and has not asked
// since stay while the peers that came after it are gone: the slots of
// gone processes are reused first.
TEST_F(Proto, ALivePeersCredentialsOutlastTheConnectionsOfGoneProcesses) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // Twice as many gone peers as there are slots (one pid, new incarnations).
  for (uint64_t inc = 1; inc <= 2 * MSGQ_PEERCRED_SLOTS; inc++) {
    msgq_peercred_note(s, uint32_t(child), inc, 1000, 1000);
    trelk_pid a{};
    a.pid_trelk_pid = uint32_t(child);
    a.inc_trelk_pid = inc;
    uint8_t addr[MSGQ_ADDR_BYTES] = {};
    std::memcpy(addr, &a, sizeof a);
    ASSERT_NE(msgq_peercred_find(s, addr), nullptr) << inc;
  }
  const msgq_peercred *c = msgq_peercred_find(s, p->port_addr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->uid, uint32_t(geteuid()));
}

TEST_F(Proto, OpenRequestsAreCheckedAgainstTheConnectionAndTheQueue) {
  // A process whose connection gave no credentials (its address names a
  // pid no connection came from) is refused; its response cannot be sent.
  alignas(8) uint8_t stranger[MSGQ_ADDR_BYTES];
  std::memcpy(stranger, p->port_addr, sizeof stranger);
  stranger[8] ^= 1;
  sink.clear();
  deliver(open_request(), stranger);
  EXPECT_TRUE(sink.contains("without connection credentials refused"));
  EXPECT_EQ(server_opens(), 0u);
  struct {
    const char *what;
    uint32_t access;
    int key_change;  // 0 the queue's key, 1 name form (local 0), 2 another key
    uint32_t expected;
  } cases[] = {
      {"name-form key", MSGQ_ACC_RDWR, 1, msgqerrINVAL},
      {"no such queue", MSGQ_ACC_RDWR, 2, msgqerrNOENT},
      {"unknown access", 1, 0, msgqerrACCVIO},
      {"good", MSGQ_ACC_RDWR, 0, msgqerrNONE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    msgq_ctlmsg m = open_request(c.access);
    // What the body says of its sender is not believed.
    m.euid_msgq_ctlmsg = 0;
    m.egid_msgq_ctlmsg = 0;
    m.pid_msgq_ctlmsg = 1;
    if (c.key_change == 1) m.key.local = 0;
    if (c.key_change == 2) m.key.key ^= 0x55;
    deliver(m, p->port_addr);
    std::vector<msgq_ctlmsg> got = replies(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind_msgq_ctlmsg, msgqmsgOPENRSP);
    EXPECT_EQ(got[0].status_msgq_ctlmsg, c.expected);
    EXPECT_EQ(server_opens(), c.expected == msgqerrNONE ? 1u : 0u);
  }
  // The good one: an instance queue of the sender's process, a record of the
  // open with the credentials and address the transport gave.
  msgq_op *sop = server_open();
  ASSERT_NE(sop, nullptr);
  EXPECT_EQ(sop->pid, uint32_t(getpid()));
  EXPECT_EQ(sop->uid, uint32_t(geteuid()));
  EXPECT_TRUE(msgq_addr_eq(sop->peer_addr, p->port_addr));
  ASSERT_EQ(instances().size(), 1u);
  EXPECT_EQ(instances()[0]->msgq_instance.shm, uint32_t(getpid()));
  EXPECT_EQ(msgq_aload32(instances()[0]->msgq_state), msgqstPRIVATE_RSV);
  EXPECT_EQ(root->msgq_ropens, 1u);
}

TEST_F(Proto, ReleasesClosesAndClosePendingsMustNameTheSendersOwnRecords) {
  deliver(open_request(), p->port_addr);
  std::vector<msgq_ctlmsg> rsp = replies(p);
  ASSERT_EQ(rsp.size(), 1u);
  ASSERT_EQ(rsp[0].status_msgq_ctlmsg, msgqerrNONE);
  msgq_op *sop = server_open();
  ASSERT_NE(sop, nullptr);
  msgque *qi = instances().at(0);
  const uint32_t rh = rsp[0].rhandle_msgq_ctlmsg;
  EXPECT_EQ(rh, msgq_op_lookup_handle(sop));

  // A shadow the release may name: any registered record of the sender's.
  alignas(8) static unsigned char shadow[4096];
  msgq_bid sbid{};
  trelk_err e;
  trelk_err_clear(&e);
  lrqs r{0, 0};
  ASSERT_EQ(p->lctx->trelk_reg(&e, &r, p->lctx, p->port, shadow, sizeof shadow, &sbid, 0, 0), TRELK_DONE);
  auto release = [&](uint64_t qaddr, uint64_t ring) {
    msgq_ctlmsg m{};
    m.kind_msgq_ctlmsg = msgqmsgOPENREL;
    m.key = name.key;
    m.rhandle_msgq_ctlmsg = rh;
    m.qaddr_msgq_ctlmsg = qaddr;
    m.ring_msgq_ctlmsg = ring;
    m.reg_msgq_ctlmsg = sbid;
    m.private_msgq_ctlmsg = 1;
    return m;
  };
  const uint64_t sa = reinterpret_cast<uint64_t>(shadow);
  sink.clear();
  deliver(release(sa, msgq_ring_addr_of(sa)), o->port_addr);  // not the opener
  EXPECT_TRUE(sink.contains("open release from a peer that does not hold the open dropped"));
  deliver(release(sa + 8, msgq_ring_addr_of(sa + 8)), p->port_addr);  // not where its registration starts
  deliver(release(sa, sa + 64), p->port_addr);                        // its ring not where a record has it
  EXPECT_TRUE(sink.contains("open release names a shadow of another shape: dropped"));
  EXPECT_EQ(msgq_aload32(qi->msgq_state), msgqstPRIVATE_RSV);
  EXPECT_EQ(qi->msgq_rmsgq, 0u);
  deliver(release(sa, msgq_ring_addr_of(sa)), p->port_addr);
  EXPECT_EQ(msgq_aload32(qi->msgq_state), msgqstPRIVATE);
  EXPECT_EQ(qi->msgq_rmsgq, sa);
  EXPECT_TRUE(msgq_addr_eq(qi->msgq_rserver.addr, p->port_addr));

  // Close pendings: an offset that names no instance queue of the root, one
  // of a queue still in use, one from another process.
  auto close_pending = [&](uint64_t off) {
    msgq_ctlmsg m{};
    m.kind_msgq_ctlmsg = msgqmsgCLOSEPENDING;
    m.key = name.key;
    m.qinstance = qi->msgq_instance;
    m.qoff_msgq_ctlmsg = off;
    return m;
  };
  sink.clear();
  deliver(close_pending(msgq_q2off(s, qi) + 8), p->port_addr);
  EXPECT_TRUE(sink.contains("close pending names no instance queue of the root"));
  deliver(close_pending(msgq_q2off(s, root)), p->port_addr);
  EXPECT_TRUE(sink.contains("close pending names no instance queue of the root"));
  deliver(close_pending(msgq_q2off(s, qi)), p->port_addr);
  EXPECT_TRUE(sink.contains("close pending of a queue in state private dropped"));
  uint8_t stranger[MSGQ_ADDR_BYTES];
  std::memcpy(stranger, p->port_addr, sizeof stranger);
  stranger[8] ^= 1;  // another pid
  deliver(close_pending(msgq_q2off(s, qi)), stranger);
  EXPECT_TRUE(sink.contains("close pending from another process dropped"));
  ASSERT_EQ(instances().size(), 1u);

  // A close from a process that does not hold the open changes nothing;
  // one from any thread of the opener's process ends the open and its
  // queue (the thread that closes last sends it).
  msgq_ctlmsg c{};
  c.kind_msgq_ctlmsg = msgqmsgCLOSEREQ;
  c.key = name.key;
  c.rhandle_msgq_ctlmsg = rh;
  sink.clear();
  deliver(c, stranger);
  EXPECT_TRUE(sink.contains("close request from a peer that does not hold the open dropped"));
  EXPECT_EQ(server_opens(), 1u);
  std::memcpy(stranger, p->port_addr, sizeof stranger);
  stranger[16] ^= 1;  // an earlier incarnation of the opener's pid
  sink.clear();
  deliver(c, stranger);
  EXPECT_TRUE(sink.contains("close request from a peer that does not hold the open dropped"));
  EXPECT_EQ(server_opens(), 1u);
  c.rhandle_msgq_ctlmsg = rh + 0x10000;  // a stale generation
  deliver(c, p->port_addr);
  EXPECT_EQ(server_opens(), 1u);
  c.rhandle_msgq_ctlmsg = rh;
  deliver(c, o->port_addr);  // another thread of the opener's process
  EXPECT_EQ(server_opens(), 0u);
  EXPECT_TRUE(instances().empty());
  EXPECT_EQ(root->msgq_ropens, 0u);
  EXPECT_EQ(root->msgque_opens, 1u);  // the serving thread's own open
  msgq_wait(s, 0, nullptr);
  EXPECT_EQ(msgq_aload32(proc.p->nretired), 0u);
  trelk_err_clear(&e);
  p->lctx->trelk_dereg(&e, &r, p->lctx, p->port, &sbid, MSGQ_DEREG_FLAGS, 0);
}

TEST_F(Proto, NotificationsEndOnlyTheRegistrationTheyWereSentFor) {
  // The serving thread waits as the root's reader, registration version 7.
  s->rpid_version = 7;
  s->tctx_wait = msgqwaitREADER;
  root->msgq_rpid_set = s->id;
  s->wait_handle = msgq_handle_swap(h);
  msgq_ctlmsg m{};
  m.kind_msgq_ctlmsg = msgqmsgNOTIFY;
  m.key = name.key;
  m.waker_msgq_ctlmsg = 1;
  m.seqno_msgq_ctlmsg = 42;
  m.qinstance = msgq_qinst{s->ip, 77};
  struct {
    const char *what;
    uint32_t pidver;
    bool writer, unknown_key, neither;
    const char *trace;
    bool ends;
  } cases[] = {
      {"an older registration", 6, false, false, false, "reader clring pid flag", false},
      {"a queue not known here", 7, false, true, false, "notify s q not found", false},
      {"a writer's queue not known here", 7, true, true, false, "notify c q not found", false},
      {"neither side", 7, false, false, true, "not a notify msg", false},
      {"this registration", 7, false, false, false, "reader clring pid flag", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    sink.clear();
    msgq_ctlmsg n = m;
    n.pidver_msgq_ctlmsg = c.pidver;
    if (c.unknown_key) n.key.key ^= 0x99;
    if (c.writer) {
      n.wakew_msgq_ctlmsg = 1;
      n.waker_msgq_ctlmsg = 0;
    }
    if (c.neither) n.waker_msgq_ctlmsg = 0;
    deliver(n, p->port_addr, MSGQ_NOTIFY_BYTES);
    EXPECT_TRUE(sink.contains(c.trace)) << sink.all();
    EXPECT_EQ(s->tctx_wait, c.ends ? msgqwaitNOTIFIED : msgqwaitREADER);
    EXPECT_EQ(root->msgq_rpid_set, c.ends ? 0u : s->id);
  }
  EXPECT_EQ(s->wake_seqno, 42u);
  EXPECT_TRUE(msgq_qinst_eq(s->wake_qinst, msgq_qinst{s->ip, 77}));
  s->tctx_wait = msgqwaitNONE;
  s->wait_handle = 0;
}

namespace {

// A dispatcher that parks every entry whose message says so, once, and
// keeps the others for the test to look at.
msgq_list g_kept;
msgque *park_marked(msgq_tctx *tctx, msgq_workentry *we) {
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->rsv116[0]++;
  if (m->flags_msgq_ctlmsg == 1) {
    m->flags_msgq_ctlmsg = 0;
    msgq_queue_delayed_work(tctx, nullptr, we);
    return nullptr;
  }
  msgq_list_append(&g_kept, &we->link_msgq_workentry);
  return nullptr;
}

}  // namespace

TEST_F(Proto, TheDelayedPassTriesEachParkedEntryOnceInOrder) {
  std::vector<msgq_workentry *> parked;
  for (uint32_t i = 0; i < 4; i++) {
    msgq_workentry *we = msgq_alloc_workentry(s);
    std::memset(we->ctl_msgq_workentry, 0, MSGQ_CTLMSG_BYTES);
    msgq_ctlmsg *m = msgq_we_msg(we);
    m->kind_msgq_ctlmsg = msgqmsgNOOP;
    m->qoff_msgq_ctlmsg = i;
    m->flags_msgq_ctlmsg = i == 1 ? 1 : 0;  // the second one is parked again
    msgq_list_init(&we->link_msgq_workentry);
    msgq_queue_delayed_work(s, nullptr, we);
    EXPECT_EQ(we->type_msgq_workentry, msgqwePARKED);
    parked.push_back(we);
  }
  msgq_list_init(&g_kept);
  const uint64_t gen = s->delayed_gen;
  msgq_issue_delayed_work_with(s, park_marked);
  EXPECT_EQ(s->delayed_gen, gen + 1);
  // In parking order: 0, then 1 (parked again at the tail), 2, 3; the pass
  // stops when it meets the entry it parked again.
  std::vector<uint64_t> issued;
  while (msgq_list *e = msgq_list_pop(&g_kept)) {
    msgq_workentry *we = MSGQ_CONTAINER(e, msgq_workentry, link_msgq_workentry);
    issued.push_back(msgq_we_msg(we)->qoff_msgq_ctlmsg);
    EXPECT_EQ(msgq_we_msg(we)->rsv116[0], 1);
    msgq_free_workentry(s, we);
  }
  EXPECT_EQ(issued, (std::vector<uint64_t>{0, 2, 3}));
  ASSERT_FALSE(msgq_list_empty(&s->delayed));
  msgq_workentry *again = MSGQ_CONTAINER(msgq_list_first(&s->delayed), msgq_workentry, link_msgq_workentry);
  EXPECT_EQ(again, parked[1]);
  EXPECT_EQ(msgq_we_msg(again)->stamp_msgq_ctlmsg, gen + 1);
  // The next pass takes it.
  msgq_issue_delayed_work_with(s, park_marked);
  EXPECT_TRUE(msgq_list_empty(&s->delayed));
  ASSERT_FALSE(msgq_list_empty(&g_kept));
  msgq_workentry *last = MSGQ_CONTAINER(msgq_list_pop(&g_kept), msgq_workentry, link_msgq_workentry);
  EXPECT_EQ(last, parked[1]);
  EXPECT_EQ(msgq_we_msg(last)->rsv116[0], 2);
  msgq_free_workentry(s, last);
  // Issued through the service's dispatcher, a parked no-op is freed.
  msgq_workentry *we = msgq_alloc_workentry(s);
  std::memset(we->ctl_msgq_workentry, 0, MSGQ_CTLMSG_BYTES);
  we->len_msgq_workentry = MSGQ_CTLMSG_BYTES;
  msgq_list_init(&we->link_msgq_workentry);
  msgq_queue_delayed_work(s, nullptr, we);
  sink.clear();
  msgq_issue_delayed_work(s, nullptr);
  EXPECT_TRUE(msgq_list_empty(&s->delayed));
  EXPECT_TRUE(sink.contains("NO OP"));
}
