// Time from the sudden death of a writer to a private msgq queue being
// usable again by the others: a message written by another writer after
// the death is read.
//
//  - thread: a writer thread of the reading process ends at a random point
//    of its stream of writes (a signal handler ends its kernel thread on the
//    spot, as SIGKILL would end a process); the process's helper thread
//    finds it dead and recovers what it held.
//  - thread in a commit: the same, the writer stopped with its slot
//    numbered and not yet marked (through the journal writer's test hook),
//    so that the readers need recovery to get past its number.
//  - process: a writer process is killed with SIGKILL at a random point of
//    its stream of writes into the queue by RDMA; the serving side finds it
//    gone and recovers its instance queue.
//
// For the thread, also the time until every slot of the ring is usable
// again ("ring": one message after another round the whole ring; a slot the
// dead thread held comes back only by recovery). Prints each case's
// minimum, median and maximum over the trials and their ratio to the 1.2 s
// target. MSGQ_BENCH_TRIALS sets the trials (default 8).
#include <msgq.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "msgqbase.h"
#include "bench_proc.h"

namespace {

constexpr double kTargetS = 1.2;
constexpr uint32_t kWait = 10000;  // ms, for writes and reads that must succeed
constexpr int64_t kMarker = 9;     // the type of the message written after a death

// Messages of the stream are large, so that a death often falls inside a
// commit (the slot numbered, its payload being copied): the case recovery
// must repair before the readers get past the number.
constexpr uint32_t kPayload = 16384;
constexpr uint64_t kStore = 1u << 20;
constexpr uint32_t kEntries = 32;

struct Msg {
  std::vector<unsigned char> mem = std::vector<unsigned char>(sizeof(msgq_msg) + kPayload);
  msgq_msg *m() { return reinterpret_cast<msgq_msg *>(mem.data()); }
  msgq_msg *rx() {
    m()->length = kPayload;
    return m();
  }
  msgq_msg *set(int64_t type, uint32_t k, uint32_t len = kPayload) {
    m()->type = type;
    m()->mhandle = 0;
    m()->length = len;
    std::memset(m()->data, int(k & 0xff), len);
    return m();
  }
};

uint32_t trials() {
  const char *e = getenv("MSGQ_BENCH_TRIALS");
  long n = e ? strtol(e, nullptr, 10) : 0;
  return n > 0 ? uint32_t(n) : 8;
}

// Reads until a message of the marker type comes (the others are drained);
// false at the deadline.
bool read_marker(msgq_tctx *t, uint32_t h, uint64_t deadline_ns) {
  Msg b;
  while (bench::now_ns() < deadline_ns) {
    if (msgq_read(t, h, b.rx(), 0, 0, nullptr, 20) == msgqerrNONE && b.m()->type == kMarker) return true;
  }
  return false;
}

void report(const char *what, std::vector<double> &s) {
  if (s.empty()) {
    printf("%-18s no trial completed\n", what);
    return;
  }
  std::sort(s.begin(), s.end());
  const double med = s[s.size() / 2];
  printf("%-18s trials %zu  min %.3f s  median %.3f s  max %.3f s  max/target %.2f (target %.1f s)\n", what, s.size(),
         s.front(), med, s.back(), s.back() / kTargetS, kTargetS);
}

// ---------------------------------------------------------------- threads

struct Writer {
  msgq_pctx *p;
  int32_t key;
  std::atomic<msgq_tctx *> t{nullptr};
  std::atomic<int> opened{0}, stop{0};
  std::atomic<uint32_t> written{0};
};

void die_here(int) { syscall(SYS_exit, 0); }

// A writer stopped inside a commit: its slot numbered, about to be marked
// (the journal writer's test hook ends its kernel thread there).
std::atomic<msgq_tctx *> g_armed{nullptr};
std::atomic<uint64_t> g_death_ns{0};
void die_in_commit(msgq_tctx *t, msgque *, uint32_t kind, uint32_t state, uint32_t phase) {
  if (t != g_armed.load(std::memory_order_acquire) || kind != msgqjkRINGE || state != state_own_ringe ||
      phase != msgqjhBEFORE)
    return;
  g_armed = nullptr;
  g_death_ns = bench::now_ns();
  syscall(SYS_exit, 0);
}

// A thread context of this thread with the queue of key open (read and
// write); opened says how that went (1, or -1 and NULL).
msgq_tctx *begin_open(msgq_pctx *p, int32_t key, uint32_t *h, std::atomic<int> &opened) {
  msgq_tctx *t = msgq_thread_begin(p, 0);
  if (!t || msgq_open(t, uint32_t(key), nullptr, h, 0, 0, MSGQ_ACC_RDWR) != msgqerrNONE) {
    opened = -1;
    return nullptr;
  }
  opened = 1;
  return t;
}

void *stream_writer(void *arg) {
  auto *w = static_cast<Writer *>(arg);
  uint32_t h = 0;
  msgq_tctx *t = begin_open(w->p, w->key, &h, w->opened);
  if (!t) return nullptr;
  w->t = t;
  Msg b;
  for (uint32_t k = 0; !w->stop.load(); k++)
    if (msgq_write(t, h, b.set(1 + k % 3, k), msgq_write_flag_SYNC, nullptr, nullptr, kWait) == msgqerrNONE)
      w->written++;
  msgq_thread_end(t, nullptr);
  return nullptr;
}

// The other writer: one message of the marker type per go.
struct Marker {
  msgq_pctx *p;
  int32_t key;
  std::atomic<int> opened{0}, stop{0};
  std::atomic<uint32_t> go{0};
};

void *marker_writer(void *arg) {
  auto *w = static_cast<Marker *>(arg);
  uint32_t h = 0;
  msgq_tctx *t = begin_open(w->p, w->key, &h, w->opened);
  if (!t) return nullptr;
  Msg b;
  for (uint32_t done = 0; !w->stop.load();) {
    if (w->go.load() == done) {
      sched_yield();
      continue;
    }
    if (msgq_write(t, h, b.set(kMarker, 0, 64), msgq_write_flag_SYNC, nullptr, nullptr, kWait) == msgqerrNONE) done++;
  }
  msgq_thread_end(t, nullptr);
  return nullptr;
}

std::vector<double> thread_case(uint32_t n, bool in_commit, std::vector<double> &whole) {
  std::vector<double> out;
  struct sigaction sa {};
  sa.sa_handler = die_here;
  sigaction(SIGUSR1, &sa, nullptr);
  msgq_pctx *p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, MSGQ_PROCESS_FLAG_MULTITHREAD, 0, 0, 0, 0);
  msgq_tctx *t = p ? msgq_thread_begin(p, 0) : nullptr;
  int32_t key = 0;
  msgq_name name;
  uint32_t h = 0;
  if (!t || msgq_create(t, kStore, kEntries, &key, &name, 0, 0600, 0) != msgqerrNONE ||
      msgq_open(t, uint32_t(key), nullptr, &h, 0, 0, MSGQ_ACC_RDWR) != msgqerrNONE) {
    fprintf(stderr, "thread case: setup failed\n");
    return out;
  }
  Marker other{p, key};
  pthread_t oth;
  if (pthread_create(&oth, nullptr, marker_writer, &other) != 0) return out;
  while (other.opened.load() == 0) msgq_wait(t, 1, nullptr);
  std::mt19937 rnd(18);
  Msg b;
  for (uint32_t i = 0; i < n; i++) {
    Writer w{p, key};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    if (pthread_create(&th, &attr, stream_writer, &w) != 0) break;
    pthread_attr_destroy(&attr);
    while (w.opened.load() == 0) sched_yield();
    if (w.opened.load() < 0) break;
    // Reads while the writer writes, then the writer dies anywhere.
    const uint64_t until = bench::now_ns() + (1 + rnd() % 5) * 1000000ull;
    while (bench::now_ns() < until) {
      msgq_read(t, h, b.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0);
    }
    uint64_t t0;
    if (in_commit) {
      g_death_ns = 0;
      g_armed = w.t.load();
      while (g_death_ns.load() == 0) {
        msgq_read(t, h, b.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0);
      }
      t0 = g_death_ns.load();
    } else {
      pthread_kill(th, SIGUSR1);
      t0 = bench::now_ns();
    }
    // Another writer writes one message; this thread reads until it comes:
    // the queue is usable. Then one message after another round the whole
    // ring: every slot is usable again (a slot the dead thread held comes
    // back only by recovery).
    other.go.fetch_add(1);
    if (!read_marker(t, h, t0 + 10'000'000'000ull)) {
      fprintf(stderr, "thread case: queue not usable within 10 s\n");
      break;
    }
    out.push_back(double(bench::now_ns() - t0) / 1e9);
    bool round = true;
    for (uint32_t k = 0; k <= kEntries && round; k++) {
      other.go.fetch_add(1);
      round = read_marker(t, h, t0 + 10'000'000'000ull);
    }
    if (!round) {
      fprintf(stderr, "thread case: ring not whole again within 10 s\n");
      break;
    }
    whole.push_back(double(bench::now_ns() - t0) / 1e9);
    // The thread is gone before the next trial's writer begins.
    bench::sleep_ns(1'500'000'000ull);
  }
  other.stop = 1;
  pthread_join(oth, nullptr);
  msgq_close(t, h, msgq_close_flag_ALL, 5000);
  msgq_thread_end(t, nullptr);
  msgq_process_end(p, nullptr);
  return out;
}

// --------------------------------------------------------------- processes

// The writing process: opens the queue by its name, says "open", then
// writes a stream ("stream" on its input) or one marker per "marker" line.
int writer_main(const char *hexname) {
  msgq_name name;
  if (!bench::unhex(hexname, &name, sizeof name)) return 2;
  msgq_pctx *p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
  msgq_tctx *t = p ? msgq_thread_begin(p, 0) : nullptr;
  uint32_t h = 0;
  if (!t || msgq_open(t, 0, &name, &h, 0, kWait, MSGQ_ACC_RDWR) != msgqerrNONE) {
    printf("fail\n");
    fflush(stdout);
    return 1;
  }
  printf("open\n");
  fflush(stdout);
  Msg b;
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    if (strncmp(line, "stream", 6) == 0) {
      for (uint32_t k = 0;; k++) msgq_write(t, h, b.set(1 + k % 3, k), msgq_write_flag_SYNC, nullptr, nullptr, kWait);
    }
    msgqerr r = msgq_write(t, h, b.set(kMarker, 0, 64), msgq_write_flag_SYNC, nullptr, nullptr, kWait);
    printf("marker %d\n", int(r));
    fflush(stdout);
  }
  msgq_close(t, h, 0, 5000);
  msgq_thread_end(t, nullptr);
  msgq_process_end(p, nullptr);
  return 0;
}

struct Child {
  pid_t pid = -1;
  int in = -1;
  FILE *out = nullptr;
  bool start(const char *self, const std::string &hexname) {
    char *argv[] = {const_cast<char *>(self), const_cast<char *>("--writer"), const_cast<char *>(hexname.c_str()),
                    nullptr};
    int o = -1;
    if (!bench::spawn_piped(self, argv, &pid, &in, &o)) return false;
    out = fdopen(o, "r");
    return out != nullptr;
  }
  bool ready() {
    pollfd pf{fileno(out), POLLIN, 0};
    return poll(&pf, 1, 0) > 0;
  }
  void say(const char *s) {
    ssize_t n = write(in, s, strlen(s));
    (void)n;
  }
  void end(bool kill9) {
    if (pid > 0 && kill9) kill(pid, SIGKILL);
    if (in >= 0) close(in);
    in = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
    if (out) fclose(out);
    out = nullptr;
  }
};

// Serves (the reader's calls answer the opens) until the child said a line.
bool serve_line(msgq_tctx *t, Child &c, char *line, size_t n) {
  const uint64_t deadline = bench::now_ns() + 10'000'000'000ull;
  while (!c.ready()) {
    if (bench::now_ns() > deadline) return false;
    msgq_wait(t, 10, nullptr);
  }
  return fgets(line, int(n), c.out) != nullptr;
}

std::vector<double> process_case(const char *self, uint32_t n) {
  std::vector<double> out;
  msgq_pctx *p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
  msgq_tctx *t = p ? msgq_thread_begin(p, 0) : nullptr;
  int32_t key = 0;
  msgq_name name;
  uint32_t h = 0;
  if (!t || msgq_create(t, kStore, kEntries, &key, &name, msgq_create_flag_MULTI, 0600, 0) != msgqerrNONE ||
      msgq_open(t, uint32_t(key), nullptr, &h, 0, 0, MSGQ_ACC_READ) != msgqerrNONE) {
    fprintf(stderr, "process case: setup failed\n");
    return out;
  }
  const std::string hexname = bench::hex_of(&name, sizeof name);
  std::mt19937 rnd(18);
  char line[64];
  Child other;
  if (!other.start(self, hexname) || !serve_line(t, other, line, sizeof line) || strncmp(line, "open", 4) != 0) {
    fprintf(stderr, "process case: the other writer did not open\n");
    return out;
  }
  Msg b;
  for (uint32_t i = 0; i < n; i++) {
    Child w;
    if (!w.start(self, hexname) || !serve_line(t, w, line, sizeof line) || strncmp(line, "open", 4) != 0) {
      fprintf(stderr, "process case: a writer did not open\n");
      break;
    }
    w.say("stream\n");
    const uint64_t until = bench::now_ns() + (2 + rnd() % 8) * 1000000ull;
    while (bench::now_ns() < until) {
      msgq_read(t, h, b.rx(), 0, msgq_read_flag_NOWAIT, nullptr, 0);
    }
    w.end(true);
    const uint64_t t0 = bench::now_ns();
    other.say("marker\n");
    if (!read_marker(t, h, t0 + 10'000'000'000ull)) {
      fprintf(stderr, "process case: queue not usable within 10 s\n");
      break;
    }
    out.push_back(double(bench::now_ns() - t0) / 1e9);
    serve_line(t, other, line, sizeof line);
    // The dead writer's open ends at the serving side's next look.
    const uint64_t settle = bench::now_ns() + 1'500'000'000ull;
    while (bench::now_ns() < settle) {
      msgq_read(t, h, b.rx(), 0, 0, nullptr, 20);
    }
  }
  other.end(false);
  msgq_close(t, h, msgq_close_flag_ALL, 5000);
  msgq_thread_end(t, nullptr);
  msgq_process_end(p, nullptr);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--writer") == 0) return writer_main(argv[2]);
  const uint32_t n = trials();
  printf("msgq recovery: time from the death of a writer to a message of another writer read\n");
  std::vector<double> whole, whole2;
  std::vector<double> th = thread_case(n, false, whole);
  report("thread", th);
  report("  ring", whole);
  __atomic_store_n(&msgq_journal_hook, &die_in_commit, __ATOMIC_RELEASE);
  std::vector<double> tc = thread_case(n, true, whole2);
  __atomic_store_n(&msgq_journal_hook, nullptr, __ATOMIC_RELEASE);
  report("thread in a commit", tc);
  report("  ring", whole2);
  std::vector<double> pr = process_case(argv[0], n);
  report("process", pr);
  return th.empty() || tc.empty() || pr.empty() ? 1 : 0;
}
