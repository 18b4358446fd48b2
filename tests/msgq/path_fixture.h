// Fixture of the data-path tests: a process context with real thread
// contexts (each with its transport context and port), private queues made
// through the exported calls, and a clean-up that gives every open record
// and queue back whatever state a test left them in.
#pragma once

#include "msgq_path.h"
#include "msgq_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace path_test {

// A message buffer with room for `cap` bytes of data.
struct Msg {
  std::vector<unsigned char> mem;
  explicit Msg(uint32_t cap = 256) : mem(sizeof(msgq_msg) + cap + 8, 0) { get()->length = cap; }
  msgq_msg *get() { return reinterpret_cast<msgq_msg *>(mem.data()); }
  msgq_msg *operator->() { return get(); }
  uint32_t cap() const { return uint32_t(mem.size() - sizeof(msgq_msg) - 8); }
  // Sets type and text (with its NUL).
  msgq_msg *set(int64_t type, const char *text) {
    msgq_msg *m = get();
    m->type = type;
    m->mhandle = 0;
    m->length = uint32_t(strlen(text) + 1);
    memcpy(m->data, text, m->length);
    return m;
  }
  // Prepares the buffer to receive.
  msgq_msg *rx() {
    get()->length = cap();
    return get();
  }
  const char *text() { return reinterpret_cast<const char *>(get()->data); }
};

struct Process {
  msgq_pctx *p = nullptr;
  std::mutex m;
  std::vector<msgq_tctx *> threads;
  // Blocks the library holds from the process's allocation callbacks.
  std::atomic<int64_t> live_blocks{0};

  static void *counted_alloc(void *ctx, uint64_t size) {
    void *mem = std::malloc(size);
    if (mem) static_cast<Process *>(ctx)->live_blocks.fetch_add(1);
    return mem;
  }
  static void counted_free(void *ctx, void *mem) {
    if (mem) static_cast<Process *>(ctx)->live_blocks.fetch_sub(1);
    std::free(mem);
  }

  // Without callbacks the library allocates on its own (live_blocks stays 0).
  explicit Process(uint32_t flags = MSGQ_PROCESS_FLAG_MULTITHREAD, bool callbacks = true) {
    msgq_callbacks cb{};
    if (callbacks) {
      cb.malloc_cb = &counted_alloc;
      cb.free_cb = &counted_free;
    }
    p = msgq_process_begin("127.0.0.1", &cb, this, nullptr, flags, 0, 0, 0, 0);
  }
  ~Process() {
    cleanup();
    for (msgq_tctx *t : threads) end_thread(t);
    if (p) msgq_process_end(p, nullptr);
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // Thread contexts built here when the transport cannot give a thread a
  // port (the data path of queues served in the process needs none).
  std::vector<msgq_tctx *> bare;
  std::atomic<uint64_t> next_bare_id{1000};

  msgq_tctx *thread() {
    msgq_tctx *t = msgq_thread_begin(p, 0);
    if (!t && p) t = bare_thread();
    if (t) {
      std::lock_guard<std::mutex> g(m);
      threads.push_back(t);
    }
    return t;
  }
  msgq_tctx *bare_thread() {
    auto *t = static_cast<msgq_tctx *>(calloc(1, sizeof(msgq_tctx)));
    t->pctx = p;
    t->id = next_bare_id.fetch_sub(1);
    t->ip = p->ip;
    t->tinst = msgq_qinst{p->ip, p->shm_key};
    t->port_addr[12] = uint8_t(t->id);
    t->port_addr[13] = uint8_t(t->id >> 8) | 0x80;
    memcpy(t->rdma_window.pidrec.addr, t->port_addr, sizeof t->port_addr);
    msgq_list_init(&t->copybufs);
    msgq_list_init(&t->aopfree);
    msgq_list_init(&t->aoplist);
    msgq_list_init(&t->delayed);
    msgq_list_init(&t->outgoing);
    msgq_list_init(&t->free_we);
    msgq_list_init(&t->local_nfy);
    t->delayed_gen = 1;
    std::lock_guard<std::mutex> g(m);
    bare.push_back(t);
    return t;
  }
  bool is_bare(msgq_tctx *t) {
    std::lock_guard<std::mutex> g(m);
    for (auto *b : bare)
      if (b == t) return true;
    return false;
  }
  void end_thread(msgq_tctx *t) {
    if (!is_bare(t)) {
      msgq_thread_end(t, nullptr);
      return;
    }
    while (msgq_list *e = msgq_list_pop(&t->copybufs)) free(MSGQ_CONTAINER(e, msgq_aop, link));
    free(t);
  }
  // Ends a thread context begun by thread() early: its opens are left to
  // the fixture's clean-up (end), or closed by the thread's end (finish).
  void end(msgq_tctx *t) {
    drop(t);
    forget_opens(t);
    end_thread(t);
  }
  void finish(msgq_tctx *t) {
    drop(t);
    end_thread(t);
  }
  void drop(msgq_tctx *t) {
    std::lock_guard<std::mutex> g(m);
    for (auto it = threads.begin(); it != threads.end(); ++it)
      if (*it == t) {
        threads.erase(it);
        break;
      }
  }
  void forget_opens(msgq_tctx *t) {
    for (uint32_t i = 0; i < MSGQ_HTAB_SLOTS; i++) t->throp[i].open_ref = 0;
  }
  // Gives back every open record and private queue of the process.
  void cleanup() {
    if (!p || threads.empty()) return;
    msgq_tctx *t = threads.front();
    for (msgq_tctx *x : threads) forget_opens(x);
    for (;;) {
      msgq_pvt_lock(t);
      msgq_list *e = msgq_list_first(&p->oplist);
      msgq_pvt_unlock(t);
      if (!e) break;
      msgq_free_op(t, MSGQ_CONTAINER(e, msgq_op, link));
    }
    msgq_pvt_lock(t);
    while (msgq_list *e = msgq_list_first(&p->qlist)) {
      msgque *q = MSGQ_CONTAINER(e, msgque, msgq_link);
      q->msgque_opens = 0;
      msgq_private_delete_q(t, q);
    }
    msgq_pvt_unlock(t);
  }
};

// Creates a private queue and opens it; returns the handle (0 on failure).
inline uint32_t make_queue(msgq_tctx *t, uint64_t msgsize, uint64_t entries, int32_t *key_out = nullptr,
                           uint32_t mode = 0600) {
  int32_t key = 0;
  msgq_name name;
  if (msgq_create(t, msgsize, entries, &key, &name, 0, mode, 0) != msgqerrNONE) return 0;
  uint32_t h = 0;
  if (msgq_open(t, uint32_t(key), nullptr, &h, 0, 0, MSGQ_ACC_RDWR) != msgqerrNONE) return 0;
  if (key_out) *key_out = key;
  return h;
}

inline msgq_op *op_of(msgq_tctx *t, uint32_t handle) {
  msgq_pvt_lock(t);
  msgq_op *op = msgq_lookup_open(t, msgq_handle_swap(handle), "test");
  msgq_pvt_unlock(t);
  if (op) msgq_putref_op(t, op);
  return op;
}

// A thread context with one open queue of one 64 KiB slot.
struct OneSlotQueue : ::testing::Test {
  Process proc;
  msgq_tctx *t = nullptr;
  uint32_t h = 0;
  msgq_op *op = nullptr;
  msgque *q = nullptr;
  void SetUp() override {
    ASSERT_NE(proc.p, nullptr);
    t = proc.thread();
    ASSERT_NE(t, nullptr);
    h = make_queue(t, 64 * 1024, 1);
    ASSERT_NE(h, 0u);
    op = op_of(t, h);
    q = op->que_addr;
  }
  // Lets the open behave as a writer's open of a record that is not local
  // (as an open by name will be), so that writes travel in copy buffers and
  // records of their own instead of the thread's own record.
  void as_remote_writer(bool on) {
    op->local = on ? 0 : 1;
    q->msgq_key.local = on ? 0 : 1;
  }
};

}  // namespace path_test
