// Fault injection over every journal step a thread writes: a thread of a
// process is stopped for good (its kernel thread exits on the spot, holding
// whatever it held) right before or right after one step of one operation;
// the process's helper thread then finds it dead and recovers it. Each case
// runs in a child process of its own. After recovery no slot, ring lock,
// heap page, waiter registration or process lock is held by the dead
// thread, every message committed before is read exactly once, none appears
// that was not written, and the queue goes on working.
//
// The table of cases is made by recording, for each operation, the steps a
// thread writes when it runs to the end: every step then gets a case for
// each of its occurrences (the first eight and the last), before and after
// it.
#include "msgq_daemon.h"
#include "msgq_heap.h"
#include "msgq_path.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint64_t kData = 4096;  // 64 heap pages of 64 bytes
constexpr uint64_t kEntries = 8;
constexpr uint32_t kBig = 400;  // seven pages

enum Op { kWriteSame, kWriteNew, kWriteReclaim, kRead, kReadType, kReadWait, kReadPast, kOpen, kOps };
const char *const kOpName[kOps] = {"write into a cached payload",
                                   "write of a new size",
                                   "write that reclaims cached payloads",
                                   "read",
                                   "read by type",
                                   "read waiting on an empty queue",
                                   "read while another reader reads past it",
                                   "open (under the process lock)"};

struct Step {
  uint32_t kind, state, phase;
  bool operator<(const Step &o) const { return std::tie(kind, state, phase) < std::tie(o.kind, o.state, o.phase); }
};

// State of the child process (one case each).
struct Child {
  std::atomic<msgq_tctx *> armed{nullptr};
  bool record = false;
  Step target{};
  uint32_t nth = 0;
  std::atomic<uint32_t> seen{0};
  std::atomic<int> died{0};
  // The armed thread released the slot of the message it read (its read
  // is done even when it dies before returning).
  std::atomic<int> delivered{0};
  Step log[4096];
  std::atomic<uint32_t> nlog{0};
};
Child g;

void hook(msgq_tctx *t, msgque *, uint32_t kind, uint32_t state, uint32_t phase) {
  if (t != g.armed.load(std::memory_order_acquire)) return;
  if (g.record) {
    uint32_t i = g.nlog.fetch_add(1);
    if (i < sizeof g.log / sizeof g.log[0]) g.log[i] = {kind, state, phase};
    return;
  }
  if (kind == msgqjkRINGE && state == state_readdone_ringe) g.delivered.store(1);
  if (kind == g.target.kind && state == g.target.state && phase == g.target.phase && ++g.seen == g.nth) {
    g.died.store(1, std::memory_order_release);
    // The kernel thread ends here: no unwinding, nothing given back.
    syscall(SYS_exit, 0);
  }
}

int g_fd = -1;
void say(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) > sizeof buf - 2) n = int(sizeof buf - 2);
  buf[n++] = '\n';
  if (write(g_fd, buf, size_t(n)) < 0) _exit(3);
}
[[noreturn]] void fail(const char *what) {
  say("FAIL %s", what);
  _exit(1);
}

// A message of number k: its type and a payload of size bytes that names k.
void fill(msgq_msg *m, uint32_t k, uint32_t size) {
  m->type = int64_t(k % 3 + 1);
  m->mhandle = 0;
  m->length = size;
  for (uint32_t i = 0; i < size; i++) m->data[i] = uint8_t(k * 7 + i);
}
// The number a payload names, or 0 when it is not one fill() made.
uint32_t number_of(const msgq_msg *m, uint64_t len) {
  if (len == 0) return 0;
  for (uint32_t k = 1; k < 256; k++) {
    if (m->data[0] != uint8_t(k * 7)) continue;
    if (m->type != int64_t(k % 3 + 1)) continue;
    bool ok = true;
    for (uint64_t i = 0; i < len && ok; i++) ok = m->data[i] == uint8_t(k * 7 + i);
    if (ok) return k;
  }
  return 0;
}

struct Buf {
  alignas(8) unsigned char mem[sizeof(msgq_msg) + 2048];
  msgq_msg *m() { return reinterpret_cast<msgq_msg *>(mem); }
};

msgqerr put(msgq_tctx *t, uint32_t h, uint32_t k, uint32_t size) {
  Buf b;
  fill(b.m(), k, size);
  return msgq_write(t, h, b.m(), msgq_write_flag_SYNC, nullptr, nullptr, 1000);
}

// Reads one message without waiting: its number, 0 when none, ~0u for one
// that no writer wrote.
uint32_t take(msgq_tctx *t, uint32_t h, int64_t type = 0, uint32_t timeout = 0) {
  Buf b;
  b.m()->length = 2048;
  uint64_t len = 0;
  (void)len;
  msgqerr r = msgq_read(t, h, b.m(), type, timeout ? 0 : msgq_read_flag_NOWAIT, nullptr, timeout);
  if (r != msgqerrNONE) return 0;
  uint32_t k = number_of(b.m(), b.m()->length);
  return k ? k : ~0u;
}

struct Worker {
  msgq_pctx *p;
  int32_t key;
  Op op;
  msgq_tctx *t = nullptr;
  std::atomic<int> ready{0}, done{0};
  std::atomic<uint32_t> tid{0}, id{0};
  std::atomic<uint32_t> result{0};
};

void *worker_main(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  w->tid = uint32_t(gettid());
  msgq_tctx *t = msgq_thread_begin(w->p, 0);
  if (!t) fail("worker thread begin");
  uint32_t h = 0;
  w->t = t;
  w->id = uint32_t(t->id);
  if (w->op == kOpen) g.armed.store(t, std::memory_order_release);
  if (msgq_open(t, uint32_t(w->key), nullptr, &h, 0, 0, MSGQ_ACC_RDWR) != msgqerrNONE) fail("worker open");
  g.armed.store(t, std::memory_order_release);
  uint32_t r = 0;
  switch (w->op) {
    case kWriteSame: r = put(t, h, 11, kBig); break;
    case kWriteNew: r = put(t, h, 11, 100); break;
    case kWriteReclaim: r = put(t, h, 11, 1000); break;
    case kRead:
    case kReadPast: r = take(t, h); break;
    case kReadType: r = take(t, h, int64_t(10 % 3 + 1)); break;
    case kReadWait: r = take(t, h, 0, 50); break;
    default: break;
  }
  g.armed.store(nullptr, std::memory_order_release);
  w->result = r;
  msgq_thread_end(t, nullptr);
  w->done.store(1, std::memory_order_release);
  return nullptr;
}

bool thread_gone(uint32_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%u", tid);
  return access(path, F_OK) != 0;
}

// Waits (bounded) for cond, giving the helper a nudge now and then.
template <class F>
bool await(msgq_pctx *p, F cond) {
  for (int i = 0; i < 20000; i++) {
    if (cond()) return true;
    if (i % 10 == 0) msgq_helper_wake(p);
    usleep(1000);
  }
  return cond();
}

using namespace msgq_heap;

// Nothing of the queue is held by anybody, and its heap pages are either
// on a free list or the payload of exactly one slot.
void check_quiet(msgq_pctx *p, msgque *q, uint64_t dead) {
  msgq_ring *ring = msgq_ring_of(q);
  for (uint32_t i = 0; i < ring->count; i++)
    if (msgq_slot(ring, i)->msgqe_lock != 0)
      say("FAIL slot %u locked by %llu (dead %llu)", i, (unsigned long long)msgq_slot(ring, i)->msgqe_lock,
          (unsigned long long)dead);
  if (ring->us_lock) say("FAIL ring lock held by %llu", (unsigned long long)ring->us_lock);
  if (q->msgq_rpid_set || q->msgq_wpid_set) say("FAIL waiter registration held");
  if (p->pvt_owner) say("FAIL process lock held by %llu", (unsigned long long)p->pvt_owner);
  if (const char *f = msgq_heap_fault(q)) say("FAIL heap: %s", f);
  msgq_heap_hdr *hdr = msgq_heap_of(q);
  uint64_t free_bytes = 0, used_bytes = 0, nfree = 0;
  for (uint64_t i = 0; i < hdr->nflists; i++) {
    uint64_t head = flist_off(i);
    uint64_t steps = 0;
    for (uint64_t n = hlink(hdr, head)->next; n != head && steps < hdr->nchunks; n = hlink(hdr, n)->next, steps++) {
      if (!valid_chunk(hdr, n)) {
        say("FAIL free list %llu damaged", (unsigned long long)i);
        break;
      }
      free_bytes += hchunk(hdr, n)->size;
      nfree++;
      if (!hchunk(hdr, n)->free) say("FAIL allocated chunk on a free list");
    }
  }
  for (uint32_t i = 0; i < ring->count; i++) {
    msgqe *e = msgq_slot(ring, i);
    if (e->msgqe_offset == 0) continue;
    uint64_t c = hamap(hdr)[page_of(hdr, e->msgqe_offset)];
    if (!valid_chunk(hdr, c) || hchunk(hdr, c)->free || hchunk(hdr, c)->start != e->msgqe_offset)
      say("FAIL slot %u payload names no allocated chunk", i);
    else
      used_bytes += hchunk(hdr, c)->size;
  }
  if (free_bytes + used_bytes != hdr->npages * hdr->pagesize)
    say("FAIL heap pages: %llu free + %llu in slots of %llu", (unsigned long long)free_bytes,
        (unsigned long long)used_bytes, (unsigned long long)(hdr->npages * hdr->pagesize));
}

// One case in this (child) process.
[[noreturn]] void run_case(Op op) {
  __atomic_store_n(&msgq_journal_hook, &hook, __ATOMIC_RELEASE);
  msgq_pctx *p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, MSGQ_PROCESS_FLAG_MULTITHREAD, 0, 0, 0, 0);
  if (!p) fail("process begin");
  msgq_tctx *t = msgq_thread_begin(p, 0);
  if (!t) fail("thread begin");
  int32_t key = 0;
  msgq_name name;
  uint32_t h = 0;
  if (msgq_create(t, kData, kEntries, &key, &name, 0, 0600, 0) != msgqerrNONE) fail("create");
  if (msgq_open(t, uint32_t(key), nullptr, &h, 0, 0, MSGQ_ACC_RDWR) != msgqerrNONE) fail("open");
  msgq_op *mop = nullptr;
  {
    msgq_pvt_lock(t);
    mop = msgq_lookup_open(t, msgq_handle_swap(h), "test");
    msgq_pvt_unlock(t);
    if (!mop) fail("lookup");
    msgq_putref_op(t, mop);
  }
  msgque *q = mop->que_addr;
  // Every slot with a cached payload of seven pages, then numbers 9 and 10
  // unread in slots 1 and 2.
  for (uint32_t k = 1; k <= 8; k++)
    if (msgqerr r = put(t, h, k, kBig); r != msgqerrNONE) {
      say("FAIL prefill %u: %d", k, int(r));
      _exit(1);
    }
  for (uint32_t k = 1; k <= 8; k++)
    if (take(t, h) != k) fail("prefill read");
  for (uint32_t k = 9; k <= 10; k++)
    if (put(t, h, k, kBig) != msgqerrNONE) fail("prefill 2");
  std::set<uint32_t> expect = {9, 10};
  if (op == kReadWait) {
    if (take(t, h) != 9 || take(t, h) != 10) fail("drain");
    expect.clear();
  }

  Worker w{p, key, op};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  if (pthread_create(&th, &attr, worker_main, &w) != 0) fail("pthread_create");
  pthread_attr_destroy(&attr);
  if (!await(p, [&] { return w.done.load() || g.died.load(); })) fail("worker neither ended nor died");
  const bool died = g.died.load();
  std::map<uint32_t, int> got;
  if (died) {
    const uint32_t id = w.id;
    // Another reader goes on before the helper has come by: it may read
    // the next message past the one the dead reader held.
    if (op == kReadPast)
      if (uint32_t k = take(t, h)) got[k]++;
    if (!await(p, [&] { return thread_gone(w.tid); })) fail("dead thread still there");
    if (!await(p, [&] { return msgq_aload32(p->tid_table[id - 1].os_pid) == 0; })) fail("helper did not recover");
    check_quiet(p, q, id);
  } else {
    check_quiet(p, q, 0);
  }
  if (g.record) {
    for (uint32_t i = 0; i < g.nlog.load() && i < sizeof g.log / sizeof g.log[0]; i++)
      say("EV %u %u %u", g.log[i].kind, g.log[i].state, g.log[i].phase);
  }
  // What a reader took is gone once it released the slot; a message it
  // had made its own and not released is read once by the others. What a
  // writer that ran to the end wrote must be there.
  std::set<uint32_t> may;
  if (op <= kWriteReclaim) (died ? may : expect).insert(11);
  if (op == kRead || op == kReadType || op == kReadPast) {
    uint32_t taken = op == kReadType ? 10 : 9;
    if (!died) {
      if (w.result != taken) say("FAIL the reader got %u, not %u", w.result.load(), taken);
      expect.erase(taken);
    } else if (g.delivered.load()) {
      expect.erase(taken);
    }
  }
  for (uint32_t k; (k = take(t, h)) != 0;) got[k]++;
  for (auto &[k, n] : got) {
    if (k == ~0u)
      say("FAIL a message nobody wrote was read");
    else if (n != 1)
      say("FAIL message %u read %d times", k, n);
    else if (!expect.count(k) && !may.count(k))
      say("FAIL message %u read, not written", k);
  }
  for (uint32_t k : expect)
    if (!got.count(k)) say("FAIL committed message %u lost", k);
  // The queue keeps working, through the wrap of its ring, in sizes that
  // make the heap split and merge.
  for (uint32_t k = 20; k < 44; k++) {
    uint32_t size = (k % 4 + 1) * 150;
    if (put(t, h, k, size) != msgqerrNONE) {
      say("FAIL write %u after recovery", k);
      break;
    }
    uint32_t r = take(t, h);
    if (r != k) {
      say("FAIL read %u after recovery, not %u", r, k);
      break;
    }
  }
  check_quiet(p, q, 0);
  say(died ? "DONE died" : "DONE ran");
  _exit(0);
}

struct Outcome {
  bool died = false;
  std::vector<Step> steps;
  std::vector<std::string> failures;
  int status = -1;
};

Outcome fork_case(Op op, bool record, Step target, uint32_t nth) {
  int fds[2];
  Outcome out;
  if (pipe(fds) != 0) return out;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_fd = fds[1];
    g.record = record;
    g.target = target;
    g.nth = nth;
    run_case(op);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, size_t(n));
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  out.status = st;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(pos, e - pos);
    pos = e + 1;
    Step s{};
    if (sscanf(line.c_str(), "EV %u %u %u", &s.kind, &s.state, &s.phase) == 3)
      out.steps.push_back(s);
    else if (line.rfind("FAIL", 0) == 0)
      out.failures.push_back(line);
    else if (line == "DONE died")
      out.died = true;
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out.failures.push_back("child status " + std::to_string(st));
  return out;
}

const char *kind_name(uint32_t k) {
  static const char *const n[] = {"modify", "rlock", "lock", "wait", "priolist", "ringe", "heap", "tlock", "brq"};
  return k < 9 ? n[k] : "?";
}

class RecoverInject : public ::testing::TestWithParam<int> {};

TEST_P(RecoverInject, EveryStepOfTheOperation) {
  const Op op = Op(GetParam());
  Outcome rec = fork_case(op, true, Step{}, 0);
  ASSERT_TRUE(rec.failures.empty()) << kOpName[op] << ": " << rec.failures.front();
  ASSERT_FALSE(rec.steps.empty());
  std::map<Step, uint32_t> count;
  for (const Step &s : rec.steps) count[s]++;
  uint32_t cases = 0, died = 0;
  for (auto &[s, n] : count) {
    // Every occurrence of a step (a reclaim frees, splits and merges many
    // chunks), up to a bound for steps a loop repeats.
    std::vector<uint32_t> nths;
    for (uint32_t i = 1; i <= n && i <= 8; i++) nths.push_back(i);
    if (n > 8) nths.push_back(n);
    for (uint32_t nth : nths) {
      Outcome o = fork_case(op, false, s, nth);
      cases++;
      died += o.died;
      EXPECT_TRUE(o.died) << kOpName[op] << ": the thread never reached " << kind_name(s.kind) << " "
                          << msgq_recovery_state_name(s.state) << (s.phase ? " (after)" : " (before)") << " #" << nth;
      for (auto &f : o.failures)
        ADD_FAILURE() << kOpName[op] << ": stopped " << (s.phase ? "after " : "before ") << kind_name(s.kind) << " "
                      << msgq_recovery_state_name(s.state) << " #" << nth << ": " << f;
    }
  }
  RecordProperty("cases", int(cases));
  EXPECT_EQ(died, cases);
}

std::string op_case_name(const ::testing::TestParamInfo<int> &i) {
  static const char *const n[kOps] = {"WriteSame", "WriteNew", "WriteReclaim", "Read",
                                      "ReadType",  "ReadWait", "ReadPast",     "Open"};
  return n[i.param];
}
INSTANTIATE_TEST_SUITE_P(Ops, RecoverInject, ::testing::Range(0, int(kOps)), op_case_name);

// The operations of the table reach every step a thread of a private queue
// writes.
TEST(RecoverInjectCoverage, TheTableHoldsEveryStep) {
  std::set<std::pair<uint32_t, uint32_t>> reached;
  for (int op = 0; op < kOps; op++) {
    Outcome rec = fork_case(Op(op), true, Step{}, 0);
    ASSERT_TRUE(rec.failures.empty()) << kOpName[op] << ": " << rec.failures.front();
    for (const Step &s : rec.steps) reached.insert({s.kind, s.state});
  }
  std::vector<std::pair<uint32_t, uint32_t>> want;
  for (uint32_t s : {1, 2, 3, 4, 5}) want.push_back({msgqjkTLOCK, s});
  for (uint32_t s : {7, 8, 9}) want.push_back({msgqjkRLOCK, s});
  for (uint32_t s : {45, 46}) want.push_back({msgqjkPRIOLIST, s});
  for (uint32_t s : {20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 31, 32}) want.push_back({msgqjkRINGE, s});
  for (uint32_t s = 33; s <= 44; s++) want.push_back({msgqjkHEAP, s});
  for (auto &w : want) EXPECT_TRUE(reached.count(w)) << kind_name(w.first) << " " << msgq_recovery_state_name(w.second);
}

}  // namespace
