// Fixture of the control-message tests: a serving thread S with its queue,
// and peer threads of the same process whose ports stand for the senders
// of messages handed to S's dispatcher; what S sends back is taken from a
// peer's port as raw messages.
#pragma once

#include "msgq_ctl_proto.h"
#include "path_fixture.h"

#include <string>
#include <vector>

namespace proto_test {

// Raw messages taken from a port by the test's own dispatch handler.
inline std::vector<msgq_ctlmsg> *g_capture;
inline uint32_t capture(trelk_ctx *ctx, void *msg, void *) {
  msgq_ctlmsg m{};
  trelk_vec v{reinterpret_cast<uint64_t>(&m), sizeof m, nullptr};
  uint32_t len = 0;
  trelk_err e;
  trelk_err_clear(&e);
  lrqs r{0, 0};
  // The serving side's no-op probes are not replies.
  if (ctx->trelk_recv(&e, &r, ctx, msg, nullptr, &v, 1, &len) == TRELK_DONE && g_capture &&
      m.kind_msgq_ctlmsg != msgqmsgNOOP)
    g_capture->push_back(m);
  return 1;
}

struct Proto : ::testing::Test {
  path_test::Process proc;
  msgq_tctx *s = nullptr;  // serves the queue
  msgq_tctx *p = nullptr;  // a peer with the connection's credentials
  msgq_tctx *o = nullptr;  // a peer without them
  msgq_test::TraceSink sink;
  int32_t key = 0;
  msgq_name name{};
  uint32_t h = 0;
  msgque *root = nullptr;

  void SetUp() override {
    ASSERT_NE(proc.p, nullptr);
    s = proc.thread();
    p = proc.thread();
    o = proc.thread();
    ASSERT_TRUE(s && p && o);
    if (proc.is_bare(s) || proc.is_bare(p) || proc.is_bare(o)) GTEST_SKIP() << "no transport port for a thread";
    s->trace_cb = &msgq_test::TraceSink::cb;
    s->cbctx = &sink;
    s->trc_on = 1;
    s->trc_level = 1;
    ASSERT_EQ(msgq_create(s, 4096, 8, &key, &name, msgq_create_flag_MULTI, 0600, 0), msgqerrNONE);
    ASSERT_EQ(msgq_open(s, uint32_t(key), nullptr, &h, 0, 0, MSGQ_ACC_READ), msgqerrNONE);
    root = path_test::op_of(s, h)->que_addr;
    msgq_peercred_note(s, msgq_addr_pid(p->port_addr), inc_of(p->port_addr), uint32_t(geteuid()), uint32_t(getegid()));
  }
  void TearDown() override {
    s->trc_on = 0;
    s->trace_cb = nullptr;
    msgq_close_served_opens(s);
  }
  static uint64_t inc_of(const uint8_t *addr) {
    trelk_pid a;
    std::memcpy(&a, addr, sizeof a);
    return a.inc_trelk_pid;
  }
  // A message as the transport would have handed it to S, from the port
  // address `from`.
  msgque *deliver(const msgq_ctlmsg &m, const uint8_t *from, uint32_t len = MSGQ_CTLMSG_BYTES) {
    msgq_workentry *we = msgq_alloc_workentry(s);
    std::memcpy(we->ctl_msgq_workentry, &m, MSGQ_CTLMSG_BYTES);
    we->type_msgq_workentry = msgqweRCVD;
    we->len_msgq_workentry = len;
    std::memcpy(we->peer_msgq_workentry, from, MSGQ_ADDR_BYTES);
    msgq_list_init(&we->link_msgq_workentry);
    return msgq_issue_work(s, we);
  }
  // What S sent to peer x within about 1 s (S's queued sends go out once
  // x's passes have given their verdict).
  std::vector<msgq_ctlmsg> replies(msgq_tctx *x, size_t want = 1) {
    std::vector<msgq_ctlmsg> got;
    g_capture = &got;
    const uint64_t until = timecb() + 1000000u;
    while (timecb() < until && got.size() < want) {
      msgq_wait(s, 0, nullptr);
      trelk_err e;
      trelk_err_clear(&e);
      lrqs r{0, 0};
      uint32_t pending = 0, other = 0;
      x->lctx->trelk_wait(&e, &r, x->lctx, 2, &pending, &other, 0);
      x->lctx->trelk_dispatch(&e, &r, x->lctx, x->port, capture, 0);
    }
    g_capture = nullptr;
    return got;
  }
  // Entries of S's that are free or still to be sent: taken and given back
  // again, their number stays.
  size_t entries() {
    size_t n = 0;
    for (msgq_list *l : {&s->free_we, &s->outgoing})
      for (msgq_list *e = l->next; e != l; e = e->next) n++;
    return n;
  }
  uint32_t server_opens() {
    uint32_t n = 0;
    for (msgq_list *e = proc.p->oplist.next; e != &proc.p->oplist; e = e->next)
      if (MSGQ_CONTAINER(e, msgq_op, link)->server_side) n++;
    return n;
  }
  msgq_op *server_open() {
    for (msgq_list *e = proc.p->oplist.next; e != &proc.p->oplist; e = e->next)
      if (MSGQ_CONTAINER(e, msgq_op, link)->server_side) return MSGQ_CONTAINER(e, msgq_op, link);
    return nullptr;
  }
  std::vector<msgque *> instances() {
    std::vector<msgque *> v;
    for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++)
      if (msgque *qi = msgq_inst_q(s, root->msgq_instab[i])) v.push_back(qi);
    return v;
  }
  // An open request for the queue as an opener sends it.
  msgq_ctlmsg open_request(uint32_t access = MSGQ_ACC_RDWR) {
    msgq_ctlmsg m{};
    m.kind_msgq_ctlmsg = msgqmsgOPENREQ;
    m.req_msgq_ctlmsg = 1;
    m.key = name.key;
    m.qinstance = msgq_qinst{s->ip, 0};
    m.access_msgq_ctlmsg = access;
    m.handle_msgq_ctlmsg = 0x00010007u;
    m.private_msgq_ctlmsg = 1;
    return m;
  }
};

}  // namespace proto_test
