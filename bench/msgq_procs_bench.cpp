// msgq_procs_bench: two processes exchange messages, side by side in one
// run: a private msgq queue of the reading process, opened by its name by
// the writing process and written by RDMA (its instance queue); a shared
// msgq queue in the segment of a daemon this program starts (a child
// process on a free loopback port with a segment key of its own), opened by
// its key by both processes and written and read in the segment; and a SysV
// message queue (msgsnd in one process, msgrcv in the other).
//
// Figures, at 64 B and 8 KiB of payload:
//   - streaming throughput (the writer sends as fast as the queue takes
//     them, synchronous writes);
//   - one-way latency with a sleeping reader (the writer paces its messages
//     so that the reader sleeps in a blocking read when each arrives);
//   - one-way latency with a reader that keeps reading (non-blocking reads
//     in a loop).
// Beside the streaming rows, the time of one cache-line transfer between
// the two CPUs (the figures move with it). Each row prints msgq, SysV and
// their ratio (for latency msgq/SysV, lower is better; for throughput
// msgq/SysV, higher is better). Last, the calls
// each side makes into the transport per message (a separate, counted run).
//
// Usage: msgq_procs_bench [scale [private|shared]]   (scale multiplies the
// sample counts; a kind runs that queue's rows alone, e.g. for a profile)
// The writer and the daemon are this program again: msgq_procs_bench
// --writer ... and msgq_procs_bench --daemon <port> <segment key>.
#include <msgq.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_proc.h"
#include "bench_line.h"
#include "stub_instrument.h"

namespace {

using bench::g_cpu;
using bench::now_ns;
using bench::sleep_ns;
using bench::spin_until;

void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

using bench::hex_of;
using bench::unhex;

// What a run does: how the writer paces and how the reader reads.
enum Mode { kStream = 0, kSleeping = 1, kBusy = 2 };
// The queue a run goes through.
enum Kind { kPrivate = 0, kShared = 1, kSysv = 2 };
const char *const kKindArg[] = {"msgq", "shared", "sysv"};
// The daemon's segment: room for the shared queues of every run.
constexpr uint64_t kSegBytes = 64ull << 20;
// The shared queue's key (one at a time; each run deletes nothing, so each
// takes the next number).
int32_t g_shared_key = 100;
uint16_t g_daemon_port;
constexpr uint64_t kSleepGapNs = 150000;
constexpr uint64_t kBusyGapNs = 5000;

// Transport calls counted in a process while counting is on; arena: the
// one-sided operations that were plain copies through a mapping of their
// owner's shareable arena (a road taken, not a call of its own).
struct Calls {
  uint64_t total = 0, rdma = 0, arena = 0, send = 0, wait = 0, dispatch = 0;
  void take() {
    arena = stub_instr_calls("trelk.road.arena");
    total = stub_instr_calls("trelk.*") - stub_instr_calls("trelk.road.*");
    rdma = stub_instr_calls("trelk.rdma");
    send = stub_instr_calls("trelk.send");
    wait = stub_instr_calls("trelk.wait*");
    dispatch = stub_instr_calls("trelk.dispatch");
  }
};
void count_on() {
  stub_instr_reset();
  stub_instr_knob_set("bench.count", 1);  // any knob: every call is counted
}

// ---------------------------------------------------------------- writer
int writer_main(int argc, char **argv) {
  // --writer <msgq|shared|sysv> <payload> <count> <mode> <name hex | key:daemon port | sysv id> <cpu> <counted>
  if (argc < 9) return 2;
  const bool shared = strcmp(argv[2], "shared") == 0;
  const bool use_msgq = shared || strcmp(argv[2], "msgq") == 0;
  const size_t payload = size_t(atol(argv[3]));
  const int n = atoi(argv[4]);
  const int mode = atoi(argv[5]);
  pin(atoi(argv[7]));
  const bool counted = atoi(argv[8]) != 0;
  std::vector<char> data(payload, 'w');
  msgq_pctx *p = nullptr;
  msgq_tctx *t = nullptr;
  uint32_t h = 0;
  msgq_msg *m = nullptr;
  int qid = -1;
  std::vector<char> sbuf(sizeof(long) + payload);
  if (use_msgq) {
    msgq_name name;
    unsigned key = 0, port = 0;
    if (shared ? sscanf(argv[6], "%u:%u", &key, &port) != 2 : !unhex(argv[6], &name, sizeof name)) return 2;
    p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, 0, uint16_t(port), 0, 0, 0);
    t = p ? msgq_thread_begin(p, 0) : nullptr;
    msgqerr r = msgqerrFAIL;
    if (t)
      r = shared ? msgq_open(t, key, nullptr, &h, msgq_create_flag_SHARED, 10000, MSGQ_ACC_RDWR)
                 : msgq_open(t, 0, &name, &h, 0, 10000, MSGQ_ACC_RDWR);
    if (r != msgqerrNONE) {
      printf("fail open\n");
      fflush(stdout);
      return 1;
    }
    m = static_cast<msgq_msg *>(calloc(1, sizeof(msgq_msg) + payload));
  } else {
    qid = atoi(argv[6]);
  }
  printf("ready\n");
  fflush(stdout);
  char go[16];
  if (!fgets(go, sizeof go, stdin)) return 1;
  if (counted) count_on();
  bool ok = true;
  for (int i = 0; i < n && ok; i++) {
    if (mode == kSleeping)
      sleep_ns(kSleepGapNs);
    else if (mode == kBusy)
      spin_until(now_ns() + kBusyGapNs);
    uint64_t stamp = now_ns();
    std::memcpy(data.data(), &stamp, sizeof stamp);
    std::memcpy(data.data() + 8, &i, sizeof i);
    if (use_msgq) {
      m->type = 1;
      m->mhandle = 0;
      m->length = uint32_t(payload);
      std::memcpy(m->data, data.data(), payload);
      ok = msgq_write(t, h, m, msgq_write_flag_SYNC, nullptr, nullptr, 10000) == msgqerrNONE;
    } else {
      long one = 1;
      std::memcpy(sbuf.data(), &one, sizeof one);
      std::memcpy(sbuf.data() + sizeof(long), data.data(), payload);
      while (msgsnd(qid, sbuf.data(), payload, 0) != 0)
        if (errno != EINTR) {
          ok = false;
          break;
        }
    }
  }
  Calls c;
  if (counted) c.take();
  printf("done %d %llu %llu %llu %llu %llu %llu\n", ok ? 0 : 1, (unsigned long long)c.total, (unsigned long long)c.rdma,
         (unsigned long long)c.arena, (unsigned long long)c.send, (unsigned long long)c.wait,
         (unsigned long long)c.dispatch);
  fflush(stdout);
  if (use_msgq) {
    // Stays until the reader has taken everything (its input closes).
    while (fgets(go, sizeof go, stdin)) {
    }
    msgq_close(t, h, 0, 5000);
    msgq_thread_end(t, nullptr);
    msgq_process_end(p, nullptr);
    free(m);
  }
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------- reader
struct Writer {
  pid_t pid = -1;
  int in = -1, out = -1;
  FILE *fout = nullptr;
  bool start(const char *self, const std::vector<std::string> &args, const char *role = "--writer") {
    std::vector<char *> argv = {const_cast<char *>(self), const_cast<char *>(role)};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (!bench::spawn_piped(self, argv.data(), &pid, &in, &out)) return false;
    fout = fdopen(out, "r");
    return true;
  }
  std::string line() {
    char buf[256];
    if (!fout || !fgets(buf, sizeof buf, fout)) return "";
    return buf;
  }
  void say(const char *s) {
    ssize_t n = write(in, s, strlen(s));
    (void)n;
  }
  int finish() {
    if (in >= 0) close(in);
    in = -1;
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    pid = -1;
    if (fout) fclose(fout);
    fout = nullptr;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }
};

struct Result {
  bool ok = false;
  double per_s = 0;      // streaming: messages per second
  double median_us = 0;  // latency
  double p99_us = 0;
  Calls writer, reader;
};

const char *g_self;

// The reading process's msgq side, kept for the whole program.
msgq_pctx *g_p;
msgq_tctx *g_t;

Result run(Kind kind, size_t payload, int n, int mode, bool counted) {
  const bool use_msgq = kind != kSysv;
  Result res;
  std::string target;
  uint32_t h = 0;
  int qid = -1;
  msgq_msg *m = nullptr;
  std::vector<char> rbuf(sizeof(long) + payload);
  if (use_msgq) {
    // Room like the SysV queue's default (16 KiB): 256 small messages or
    // 64 large ones, header and heap pages included.
    uint64_t per = ((payload + 20 + 63) / 64) * 64;
    uint64_t entries = payload <= 256 ? 256 : 64;
    int32_t key = kind == kShared ? g_shared_key++ : 0;
    msgq_name name;
    const uint32_t flags = kind == kShared ? msgq_create_flag_SHARED : msgq_create_flag_MULTI;
    if (msgq_create(g_t, entries * per * 2, entries, &key, &name, flags, 0600, 10000) != msgqerrNONE ||
        msgq_open(g_t, uint32_t(key), nullptr, &h, kind == kShared ? msgq_create_flag_SHARED : 0, 10000,
                  MSGQ_ACC_READ) != msgqerrNONE)
      return res;
    target = kind == kShared ? std::to_string(key) + ":" + std::to_string(g_daemon_port) : hex_of(&name, sizeof name);
    m = static_cast<msgq_msg *>(calloc(1, sizeof(msgq_msg) + payload));
  } else {
    qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (qid < 0) return res;
    target = std::to_string(qid);
  }
  Writer w;
  bool started = w.start(g_self, {kKindArg[kind], std::to_string(payload), std::to_string(n), std::to_string(mode),
                                  target, std::to_string(g_cpu[1]), counted ? "1" : "0"});
  // The open by name is served by this thread while the writer waits.
  if (started && kind == kPrivate) {
    for (int i = 0; i < 2000; i++) {
      pollfd pf{w.out, POLLIN, 0};
      if (poll(&pf, 1, 0) > 0) break;
      msgq_wait(g_t, 5, nullptr);
    }
  }
  std::string ready = started ? w.line() : "";
  std::vector<uint64_t> lat;
  lat.reserve(size_t(n));
  bool ok = ready == "ready\n";
  uint64_t t0 = 0, t1 = 0;
  if (ok) {
    if (counted) count_on();
    w.say("go\n");
    t0 = now_ns();
    for (int i = 0; i < n && ok;) {
      long got;
      if (use_msgq) {
        m->length = uint32_t(payload);
        msgqerr rc = msgq_read(g_t, h, m, 0, mode == kBusy ? msgq_read_flag_NOWAIT : 0, nullptr, 10000);
        if (rc == msgqerrAGAIN && mode == kBusy) continue;
        if (rc != msgqerrNONE) {
          fprintf(stderr, "msgq read failed %u\n", rc);
          ok = false;
          break;
        }
        got = long(m->length);
        std::memcpy(rbuf.data() + sizeof(long), m->data, payload);
      } else {
        ssize_t r = msgrcv(qid, rbuf.data(), payload, 0, mode == kBusy ? IPC_NOWAIT : 0);
        if (r < 0 && errno == ENOMSG && mode == kBusy) continue;
        if (r < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        got = long(r);
      }
      uint64_t stamp;
      int seq;
      std::memcpy(&stamp, rbuf.data() + sizeof(long), sizeof stamp);
      std::memcpy(&seq, rbuf.data() + sizeof(long) + 8, sizeof seq);
      if (got != long(payload) || seq != i) {
        fprintf(stderr, "%s: message %d arrived as %d (%ld bytes)\n", kKindArg[kind], i, seq, got);
        ok = false;
        break;
      }
      if (mode != kStream) lat.push_back(now_ns() - stamp);
      i++;
    }
    t1 = now_ns();
    if (counted) res.reader.take();
  }
  std::string done = w.line();
  unsigned wok = 1;
  unsigned long long c[6] = {};
  if (sscanf(done.c_str(), "done %u %llu %llu %llu %llu %llu %llu", &wok, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5]) !=
      7)
    wok = 1;
  res.writer.total = c[0];
  res.writer.rdma = c[1];
  res.writer.arena = c[2];
  res.writer.send = c[3];
  res.writer.wait = c[4];
  res.writer.dispatch = c[5];
  int st = w.finish();
  ok = ok && wok == 0 && st == 0;
  if (kind == kPrivate) {
    // The writer's close reaches this thread's passes.
    for (int i = 0; i < 50; i++) msgq_wait(g_t, 2, nullptr);
    msgq_close(g_t, h, 0, 5000);
    free(m);
  } else if (kind == kShared) {
    // A shared open stays (and with it the queue) until the daemon goes.
    free(m);
  } else {
    msgctl(qid, IPC_RMID, nullptr);
  }
  if (counted) stub_instr_reset();
  res.ok = ok;
  if (ok && mode == kStream && t1 > t0) res.per_s = double(n) * 1e9 / double(t1 - t0);
  if (ok && !lat.empty()) {
    std::sort(lat.begin(), lat.end());
    res.median_us = double(lat[lat.size() / 2]) / 1000.0;
    res.p99_us = double(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1000.0;
  }
  return res;
}

// ---------------------------------------------------------------- daemon
volatile sig_atomic_t g_daemon_stop;

int daemon_intr(void *) {
  // The first call comes once the daemon serves.
  static bool told = false;
  if (!told) {
    printf("ready\n");
    fflush(stdout);
    told = true;
  }
  return g_daemon_stop;
}

int daemon_main(int argc, char **argv) {
  // --daemon <port> <segment key>
  if (argc < 4) return 2;
  signal(SIGTERM, [](int) { g_daemon_stop = 1; });
  msgq_callbacks cb{};
  cb.intr_cb = daemon_intr;
  msgq_pctx *p = msgq_process_begin("127.0.0.1", &cb, nullptr, nullptr, MSGQ_PROCESS_FLAG_DAEMON,
                                    uint16_t(atoi(argv[2])), kSegBytes, uint32_t(strtoul(argv[3], nullptr, 0)), 0600);
  if (!p) return 1;
  msgq_process_end(p, nullptr);
  return 0;
}

// A loopback port nobody listens at right now.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

void remove_segment(uint32_t key) {
  int id = shmget(key_t(key), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--writer") == 0) return writer_main(argc, argv);
  if (argc > 1 && strcmp(argv[1], "--daemon") == 0) return daemon_main(argc, argv);
  g_self = argv[0];
  double scale = argc > 1 ? atof(argv[1]) : 1.0;
  if (scale <= 0) scale = 1.0;
  auto cnt = [&](int base) { return std::max(20, int(base * scale)); };
  bench::choose_cpus();
  // The daemon of the shared queues, on CPUs of its own choice.
  const uint32_t seg_key = 0x6d420000u | (uint32_t(getpid()) & 0xffffu);
  remove_segment(seg_key);
  g_daemon_port = free_port();
  Writer daemon;
  if (!daemon.start(g_self, {std::to_string(g_daemon_port), std::to_string(seg_key)}, "--daemon") ||
      daemon.line() != "ready\n") {
    fprintf(stderr, "the daemon did not start\n");
    remove_segment(seg_key);
    return 1;
  }
  pin(g_cpu[0]);
  g_p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, 0, g_daemon_port, 0, 0, 0);
  g_t = g_p ? msgq_thread_begin(g_p, 0) : nullptr;
  if (!g_t) {
    fprintf(stderr, "msgq_thread_begin failed\n");
    kill(daemon.pid, SIGTERM);
    daemon.finish();
    remove_segment(seg_key);
    return 1;
  }
  printf(
      "two processes: a private msgq queue written by RDMA from the other process, a shared msgq queue in the "
      "daemon's segment, and SysV msgsnd/msgrcv");
  if (g_cpu[0] >= 0) printf(" (reader on CPU %d, writer on CPU %d)", g_cpu[0], g_cpu[1]);
  printf("\nthroughput in messages/s, latency in microseconds (median, p99 in brackets)\n");
  printf("%-30s %6s %11s %11s %8s\n", "figure", "bytes", "msgq", "SysV", "ratio");
  bool all_ok = true;
  double tput64 = 0, sleep64 = 0, shared_tput64 = 0, shared_sleep64 = 0;
  const char *only = argc > 2 ? argv[2] : "";
  for (Kind kind : {kPrivate, kShared}) {
    if (*only && strcmp(only, kind == kPrivate ? "private" : "shared") != 0) continue;
    printf("%s\n", kind == kPrivate ? "-- private queue (RDMA into the reader's process)"
                                    : "-- shared queue (in the daemon's segment)");
    for (size_t sz : {size_t(64), size_t(8192)}) {
      int n = sz == 64 ? cnt(100000) : cnt(30000);
      Result a = run(kind, sz, n, kStream, false), b = run(kSysv, sz, n, kStream, false);
      all_ok = all_ok && a.ok && b.ok;
      double r = b.per_s > 0 ? a.per_s / b.per_s : 0;
      printf("%-30s %6zu %11.0f %11.0f %7.2fx   (MB/s %.0f / %.0f)\n", "throughput, streaming", sz, a.per_s, b.per_s, r,
             a.per_s * double(sz) / 1e6, b.per_s * double(sz) / 1e6);
      printf("%-30s %6s %11.0f\n", "  line ns (reader-writer)", "", bench::line_ns(g_cpu[0], g_cpu[1]));
      if (sz == 64) (kind == kPrivate ? tput64 : shared_tput64) = r;
      for (int mode : {kSleeping, kBusy}) {
        int k = mode == kSleeping ? cnt(2000) : cnt(20000);
        a = run(kind, sz, k, mode, false);
        b = run(kSysv, sz, k, mode, false);
        all_ok = all_ok && a.ok && b.ok;
        r = b.median_us > 0 ? a.median_us / b.median_us : 0;
        printf("%-30s %6zu %11.2f %11.2f %7.2fx   (p99 %.1f / %.1f)\n",
               mode == kSleeping ? "latency, sleeping reader" : "latency, reader keeps reading", sz, a.median_us,
               b.median_us, r, a.p99_us, b.p99_us);
        if (sz == 64 && mode == kSleeping) (kind == kPrivate ? sleep64 : shared_sleep64) = r;
      }
    }
  }
  // Transport calls per message, each mode counted in its own run.
  printf(
      "\ntransport calls per message (private msgq; writer / reader): all, RDMA (of them copies through the "
      "arena), send, wait, dispatch\n");
  for (int mode : {kStream, kSleeping, kBusy}) {
    if (*only && strcmp(only, "private") != 0) break;
    const int k = cnt(2000);
    Result c = run(kPrivate, 64, k, mode, true);
    all_ok = all_ok && c.ok;
    auto per = [&](uint64_t v) { return double(v) / double(k); };
    printf("%-22s writer %5.2f %5.2f (%4.2f) %5.2f %5.2f %5.2f / reader %5.2f %5.2f (%4.2f) %5.2f %5.2f %5.2f\n",
           mode == kStream     ? "streaming, 64 B"
           : mode == kSleeping ? "sleeping reader, 64 B"
                               : "busy reader, 64 B",
           per(c.writer.total), per(c.writer.rdma), per(c.writer.arena), per(c.writer.send), per(c.writer.wait),
           per(c.writer.dispatch), per(c.reader.total), per(c.reader.rdma), per(c.reader.arena), per(c.reader.send),
           per(c.reader.wait), per(c.reader.dispatch));
  }
  if (!*only || strcmp(only, "private") == 0)
    printf(
        "\ntargets: streaming at 64 B >= 0.5x SysV: %.2fx (%s); sleeping-reader latency at 64 B <= 1.5x SysV: %.2fx "
        "(%s)\n",
        tput64, tput64 >= 0.5 ? "met" : "not met", sleep64, sleep64 > 0 && sleep64 <= 1.5 ? "met" : "not met");
  if (!*only || strcmp(only, "shared") == 0)
    printf(
        "shared targets: streaming at 64 B >= 5x SysV: %.2fx (%s); sleeping-reader latency at 64 B <= 1.5x SysV: "
        "%.2fx (%s)\n",
        shared_tput64, shared_tput64 >= 5 ? "met" : "not met", shared_sleep64,
        shared_sleep64 > 0 && shared_sleep64 <= 1.5 ? "met" : "not met");
  msgq_thread_end(g_t, nullptr);
  msgq_process_end(g_p, nullptr);
  kill(daemon.pid, SIGTERM);
  daemon.finish();
  remove_segment(seg_key);
  return all_ok ? 0 : 1;
}
