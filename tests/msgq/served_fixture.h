// Fixture of the in-process RDMA tests: a serving thread of its own (an OS
// thread making its passes) serves a private queue; a writer thread opens
// it by name and writes through its shadow, a reader thread of the process
// reads it, so the exchange, the one-sided writes and the registrations are
// the real ones.
#pragma once

#include "proto_fixture.h"
#include "stub_instrument.h"

#include <atomic>
#include <thread>

namespace served_test {

// Trace lines of a thread into a sink (gate level 1), and off again.
inline void trace_into(msgq_tctx *x, msgq_test::TraceSink *sink) {
  x->trace_cb = &msgq_test::TraceSink::cb;
  x->cbctx = sink;
  x->trc_on = 1;
  x->trc_level = 1;
}
inline void untrace(msgq_tctx *x) {
  x->trc_on = 0;
  x->trace_cb = nullptr;
}

// Two thread contexts of one process; trace() sends a thread's lines to
// the sink.
struct TwoThreads : ::testing::Test {
  path_test::Process proc;
  msgq_tctx *t = nullptr;
  msgq_tctx *t2 = nullptr;
  msgq_test::TraceSink sink;

  void SetUp() override {
    ASSERT_NE(proc.p, nullptr);
    t = proc.thread();
    t2 = proc.thread();
    ASSERT_TRUE(t && t2);
  }
  void TearDown() override {
    for (msgq_tctx *x : {t, t2})
      if (x) untrace(x);
  }
  void trace(msgq_tctx *x) { trace_into(x, &sink); }
};

struct Served : ::testing::Test {
  path_test::Process proc;
  msgq_tctx *s = nullptr;  // serving thread (its own OS thread)
  msgq_tctx *w = nullptr;  // the writer, opens by name
  msgq_tctx *r = nullptr;  // a reader of the queue in this thread
  std::thread server;
  std::atomic<int> state{0};  // 1 ready, 2 stop, -1 failed
  msgq_name name{};
  int32_t key = 0;
  msgque *root = nullptr;
  uint32_t rh = 0;

  void SetUp() override {
    ASSERT_NE(proc.p, nullptr);
    server = std::thread([this] {
      s = proc.thread();
      if (!s || proc.is_bare(s) ||
          msgq_create(s, 4096, 4, &key, &name, msgq_create_flag_MULTI, 0600, 0) != msgqerrNONE) {
        state = -1;
        return;
      }
      state = 1;
      while (state.load() == 1) msgq_wait(s, 2, nullptr);
    });
    while (state.load() == 0) std::this_thread::yield();
    ASSERT_EQ(state.load(), 1);
    w = proc.thread();
    r = proc.thread();
    ASSERT_TRUE(w && r);
    if (proc.is_bare(w) || proc.is_bare(r)) GTEST_SKIP() << "no transport port for a thread";
    ASSERT_EQ(msgq_open(r, uint32_t(key), nullptr, &rh, 0, 0, MSGQ_ACC_READ), msgqerrNONE);
    root = path_test::op_of(r, rh)->que_addr;
  }
  void TearDown() override {
    stop_server();
    stub_instr_reset();
  }
  void stop_server() {
    if (server.joinable()) {
      if (state.load() == 1) state = 2;
      server.join();
    }
  }
  uint32_t open_by_name(uint32_t timeout = 5000) {
    uint32_t h = 0;
    EXPECT_EQ(msgq_open(w, 0, &name, &h, 0, timeout, MSGQ_ACC_RDWR), msgqerrNONE);
    return h;
  }
  msgqerr put(uint32_t h, int64_t type, const char *text, uint32_t flags = 0, uint32_t timeout = 5000) {
    path_test::Msg m;
    return msgq_write(w, h, m.set(type, text), msgq_write_flag_SYNC | flags, nullptr, nullptr, timeout);
  }
  // A message of the queue. An instance queue is read once the serving
  // thread has its opener's release, so a read that may come before that
  // waits (up to 5 s).
  std::string get(bool wait = false) {
    path_test::Msg m;
    msgqerr rc = msgq_read(r, rh, m.rx(), 0, wait ? 0 : msgq_read_flag_NOWAIT, nullptr, wait ? 5000 : 0);
    return rc == msgqerrNONE ? std::string(m.text()) : "rc=" + std::to_string(rc);
  }
  // Messages between this thread's ports: the first send of each new
  // connection waits for the receiver's verdict, which its pass gives (the
  // serving thread makes its passes itself).
  void connect(msgq_tctx *from, msgq_tctx *to) {
    msgq_workentry *we = msgq_new_ctlmsg(from, msgqmsgNOOP, to->port_addr);
    msgq_post_work(from, we);
    for (int n = 0; n < 1000 && !msgq_list_empty(&from->outgoing); n++) {
      for (msgq_tctx *x : {to, from}) {
        if (x == s) continue;
        trelk_err e;
        trelk_err_clear(&e);
        lrqs rq{0, 0};
        uint32_t pending = 0, other = 0;
        x->lctx->trelk_wait(&e, &rq, x->lctx, 1, &pending, &other, 0);
      }
      msgq_submit_trelk_work(from);
    }
  }
  msgque *shadow(uint32_t h) { return path_test::op_of(w, h)->que_addr; }
  std::vector<msgque *> instances() {
    std::vector<msgque *> v;
    msgq_pvt_lock(r);
    for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++)
      if (msgque *qi = msgq_inst_q(r, root->msgq_instab[i])) v.push_back(qi);
    msgq_pvt_unlock(r);
    return v;
  }
  size_t count(msgq_list *head) {
    msgq_pvt_lock(r);
    size_t n = 0;
    for (msgq_list *e = head->next; e != head; e = e->next) n++;
    msgq_pvt_unlock(r);
    return n;
  }
  // Passes of `who` (the writer when none is given) until cond holds,
  // about 5 s at most.
  template <class F>
  bool until(F cond, msgq_tctx *who = nullptr) {
    const uint64_t end = timecb() + 5000000u;
    while (timecb() < end)
      if (cond())
        return true;
      else
        msgq_wait(who ? who : w, 1, nullptr);
    return cond();
  }
};

}  // namespace served_test
