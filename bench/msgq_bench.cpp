// msgq_bench: two threads of one process exchange messages through a private
// msgq queue, through a SysV message queue (msgsnd/msgrcv) and through a POSIX
// message queue (mq_send/mq_receive), side by side in one run.
//
// Figures, at 64 B and 8 KiB of payload:
//   - one-way latency with a sleeping reader (the writer paces its messages so
//     that the reader is asleep in a blocking receive when each one arrives);
//   - one-way latency with a reader that keeps reading (non-blocking receive
//     in a loop);
//   - streaming throughput (writer sends as fast as the queue takes them).
// Each row prints the three mechanisms and the ratios msgq/SysV, msgq/POSIX;
// beside the sleeping-reader and streaming rows, the time of one cache-line
// transfer between the two CPUs (the figures move with it). Last, the
// resident memory one small private queue costs.
//
// Usage: msgq_bench [scale]   (scale multiplies the sample counts, default 1)

#include <msgq.h>

#include "bench_clock.h"
#include "bench_line.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <mqueue.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A queue's per-thread journal records (one per thread id, 464 bytes each).
constexpr size_t kJournalBytes = 464;
constexpr size_t kJournalArrayBytes = 1024 * kJournalBytes;

using bench::g_cpu;
using bench::now_ns;
using bench::sleep_ns;
using bench::spin_until;

// A one-way channel between the writer and the reader thread.
struct Channel {
  virtual ~Channel() = default;
  virtual const char *name() const = 0;
  virtual bool open(size_t payload) = 0;
  virtual void close() = 0;
  // Writer side (blocking when the queue is full).
  virtual bool send(const void *data, size_t len) = 0;
  // Reader side: returns bytes received, 0 when nothing (non-blocking only),
  // -1 on failure.
  virtual long recv(void *data, size_t cap, bool wait) = 0;
  // Called once on each thread before it uses the channel.
  virtual bool thread_begin() { return true; }
  virtual void thread_end() {}
};

// ---------------------------------------------------------------- SysV
struct SysvChannel : Channel {
  int id = -1;
  std::vector<char> sbuf, rbuf;
  const char *name() const override { return "SysV"; }
  bool open(size_t payload) override {
    id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (id < 0) {
      perror("msgget");
      return false;
    }
    sbuf.assign(sizeof(long) + payload, 0);
    rbuf.assign(sizeof(long) + payload, 0);
    return true;
  }
  void close() override {
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
    id = -1;
  }
  bool send(const void *data, size_t len) override {
    long one = 1;
    memcpy(sbuf.data(), &one, sizeof one);
    memcpy(sbuf.data() + sizeof(long), data, len);
    while (msgsnd(id, sbuf.data(), len, 0) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  long recv(void *data, size_t cap, bool wait) override {
    for (;;) {
      ssize_t n = msgrcv(id, rbuf.data(), cap, 0, wait ? 0 : IPC_NOWAIT);
      if (n >= 0) {
        memcpy(data, rbuf.data() + sizeof(long), size_t(n));
        return long(n);
      }
      if (errno == ENOMSG && !wait) return 0;
      if (errno != EINTR) return -1;
    }
  }
};

// ---------------------------------------------------------------- POSIX mq
struct PosixChannel : Channel {
  mqd_t wq = (mqd_t)-1, rq = (mqd_t)-1, rnq = (mqd_t)-1;
  std::string qname;
  size_t msgsize = 0;
  std::vector<char> rbuf;
  const char *name() const override { return "POSIX"; }
  bool open(size_t payload) override {
    qname = "/msgq_bench_" + std::to_string(getpid());
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = long(payload);
    mq_unlink(qname.c_str());
    wq = mq_open(qname.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, &attr);
    if (wq == (mqd_t)-1) {
      perror("mq_open");
      return false;
    }
    rq = mq_open(qname.c_str(), O_RDONLY);
    rnq = mq_open(qname.c_str(), O_RDONLY | O_NONBLOCK);
    if (rq == (mqd_t)-1 || rnq == (mqd_t)-1) {
      perror("mq_open");
      return false;
    }
    msgsize = payload;
    rbuf.assign(payload, 0);
    return true;
  }
  void close() override {
    if (wq != (mqd_t)-1) mq_close(wq);
    if (rq != (mqd_t)-1) mq_close(rq);
    if (rnq != (mqd_t)-1) mq_close(rnq);
    wq = rq = rnq = (mqd_t)-1;
    mq_unlink(qname.c_str());
  }
  bool send(const void *data, size_t len) override {
    while (mq_send(wq, static_cast<const char *>(data), len, 0) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  long recv(void *data, size_t cap, bool wait) override {
    for (;;) {
      ssize_t n = mq_receive(wait ? rq : rnq, rbuf.data(), msgsize, nullptr);
      if (n >= 0) {
        memcpy(data, rbuf.data(), std::min(size_t(n), cap));
        return long(n);
      }
      if (errno == EAGAIN && !wait) return 0;
      if (errno != EINTR) return -1;
    }
  }
};

// ---------------------------------------------------------------- msgq
// A private queue of this process: the reader thread creates it, the writer
// thread opens it by key. Each thread has its own thread context.
struct MsgqChannel : Channel {
  msgq_pctx *pctx = nullptr;
  int32_t key = 0;
  size_t payload = 0;
  std::atomic<int> ready{0};
  // Per thread state.
  static thread_local msgq_tctx *tctx;
  static thread_local uint32_t handle;
  static thread_local msgq_msg *buf;
  static thread_local bool creator;

  const char *name() const override { return "msgq"; }
  bool open(size_t pl) override {
    payload = pl;
    key = 0;
    ready = 0;
    if (!pctx) pctx = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, 0x40, 0, 0, 0, 0);
    return pctx != nullptr;
  }
  void close() override {}
  void finish() {
    if (pctx) msgq_process_end(pctx, nullptr);
    pctx = nullptr;
  }
  // The first thread to call creates the queue; the second opens it.
  bool thread_begin() override {
    tctx = msgq_thread_begin(pctx, 0);
    if (!tctx) return false;
    buf = static_cast<msgq_msg *>(calloc(1, sizeof(msgq_msg) + payload));
    int expected = 0;
    creator = ready.compare_exchange_strong(expected, 1);
    if (creator) {
      msgq_name qn;
      int32_t k = 0;
      // Room for 256 small messages (what a SysV queue's default 16 KiB holds
      // at 64 B) or 64 large ones, header and heap pages included.
      uint64_t per = ((payload + 20 + 63) / 64) * 64;
      uint64_t entries = payload <= 256 ? 256 : 64;
      if (msgq_create(tctx, entries * per * 2, entries, &k, &qn, 0, 0600, 0) != msgqerrNONE) return false;
      key = k;
      ready = 2;
    } else {
      while (ready.load() != 2) std::this_thread::yield();
    }
    return msgq_open(tctx, uint32_t(key), nullptr, &handle, 0, 0, MSGQ_ACC_RDWR) == msgqerrNONE;
  }
  // Resident memory one private queue of entries x payload bytes costs: the
  // growth of the process's resident set over n such queues, per queue.
  double resident_per_queue(uint64_t entries, uint64_t pl, int n) {
    msgq_tctx *t = msgq_thread_begin(pctx, 0);
    if (!t) return 0;
    std::vector<uint32_t> handles;
    const long before = resident_bytes();
    for (int i = 0; i < n; i++) {
      msgq_name qn;
      int32_t k = 0;
      uint32_t h = 0;
      if (msgq_create(t, entries * ((pl + 20 + 63) / 64) * 64 * 2, entries, &k, &qn, 0, 0600, 0) != msgqerrNONE) break;
      if (msgq_open(t, uint32_t(k), nullptr, &h, 0, 0, MSGQ_ACC_RDWR) != msgqerrNONE) break;
      handles.push_back(h);
    }
    const long after = resident_bytes();
    for (uint32_t h : handles) {
      msgq_delete(t, h, 0, 0);
      msgq_close(t, h, 0, 0);
    }
    msgq_thread_end(t, nullptr);
    return handles.empty() ? 0 : double(after - before) / double(handles.size());
  }
  static long resident_bytes() {
    long pages = 0, res = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &res) != 2) res = 0;
    fclose(f);
    return res * sysconf(_SC_PAGESIZE);
  }
  void thread_end() override {
    if (creator) {
      msgq_delete(tctx, handle, 0, 0);
    }
    msgq_close(tctx, handle, 0, 0);
    msgq_thread_end(tctx, nullptr);
    free(buf);
    tctx = nullptr;
  }
  bool send(const void *data, size_t len) override {
    buf->type = 1;
    buf->mhandle = 0;
    buf->length = uint32_t(len);
    memcpy(buf->data, data, len);
    return msgq_write(tctx, handle, buf, 0x8, nullptr, nullptr, 0) == msgqerrNONE;
  }
  long recv(void *data, size_t cap, bool wait) override {
    buf->length = uint32_t(cap);
    int rc = msgq_read(tctx, handle, buf, 0, wait ? 0 : 0x10, nullptr, 0);
    if (rc == msgqerrAGAIN && !wait) return 0;
    if (rc != msgqerrNONE) return -1;
    size_t n = std::min<size_t>(buf->length, cap);
    memcpy(data, buf->data, n);
    return long(n);
  }
};
thread_local msgq_tctx *MsgqChannel::tctx = nullptr;
thread_local uint32_t MsgqChannel::handle = 0;
thread_local msgq_msg *MsgqChannel::buf = nullptr;
thread_local bool MsgqChannel::creator = false;

// ---------------------------------------------------------------- runs
struct Lat {
  double median_us = 0, p99_us = 0;
  bool ok = false;
};

Lat summarize(std::vector<uint64_t> &v) {
  Lat l;
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  l.median_us = double(v[v.size() / 2]) / 1000.0;
  l.p99_us = double(v[std::min(v.size() - 1, v.size() * 99 / 100)]) / 1000.0;
  l.ok = true;
  return l;
}

void pin(int which) {
  if (g_cpu[which] < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(g_cpu[which], &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Runs the writer on a new thread and the reader on another one.
template <class W, class R>
bool run_pair(Channel &ch, W writer, R reader) {
  std::atomic<bool> wok{false}, rok{false};
  std::atomic<int> started{0};
  std::thread rt([&] {
    pin(0);
    if (!ch.thread_begin()) {
      started++;
      return;
    }
    started++;
    while (started.load() < 2) std::this_thread::yield();
    rok = reader();
    ch.thread_end();
  });
  std::thread wt([&] {
    pin(1);
    // The reader thread begins first (it creates the msgq queue).
    while (started.load() < 1) std::this_thread::yield();
    if (!ch.thread_begin()) {
      started++;
      return;
    }
    started++;
    wok = writer();
    ch.thread_end();
  });
  wt.join();
  rt.join();
  return wok && rok;
}

// One-way latency: each message carries its send time; the reader takes the
// difference on arrival. gap_ns paces the writer.
Lat latency(Channel &ch, size_t payload, int n, uint64_t gap_ns, bool sleeping_reader) {
  Lat res;
  if (!ch.open(payload)) return res;
  std::vector<uint64_t> samples;
  samples.reserve(size_t(n));
  bool ok = run_pair(
      ch,
      [&] {
        std::vector<char> m(payload, 'w');
        for (int i = 0; i < n; i++) {
          if (sleeping_reader)
            sleep_ns(gap_ns);
          else
            spin_until(now_ns() + gap_ns);
          uint64_t t = now_ns();
          memcpy(m.data(), &t, sizeof t);
          if (!ch.send(m.data(), payload)) return false;
        }
        return true;
      },
      [&] {
        std::vector<char> m(payload);
        for (int i = 0; i < n;) {
          long r = ch.recv(m.data(), payload, sleeping_reader);
          if (r < 0) return false;
          if (r == 0) continue;
          uint64_t t;
          memcpy(&t, m.data(), sizeof t);
          samples.push_back(now_ns() - t);
          i++;
        }
        return true;
      });
  ch.close();
  if (ok) res = summarize(samples);
  return res;
}

// Streaming throughput in messages per second.
double throughput(Channel &ch, size_t payload, int n) {
  if (!ch.open(payload)) return 0;
  uint64_t t0 = 0, t1 = 0;
  std::atomic<bool> go{false};
  bool ok = run_pair(
      ch,
      [&] {
        std::vector<char> m(payload, 'w');
        go = true;
        t0 = now_ns();
        for (int i = 0; i < n; i++) {
          memcpy(m.data(), &i, sizeof i);
          if (!ch.send(m.data(), payload)) return false;
        }
        return true;
      },
      [&] {
        std::vector<char> m(payload);
        for (int i = 0; i < n; i++) {
          long r = ch.recv(m.data(), payload, true);
          if (r < 0) return false;
          int seq;
          memcpy(&seq, m.data(), sizeof seq);
          if (seq != i) {
            fprintf(stderr, "%s: message %d arrived as %d\n", ch.name(), i, seq);
            return false;
          }
        }
        t1 = now_ns();
        return true;
      });
  ch.close();
  if (!ok || t1 <= t0) return 0;
  return double(n) * 1e9 / double(t1 - t0);
}

void print_lat_row(const char *what, size_t payload, const Lat &m, const Lat &s, const Lat &p) {
  printf("%-28s %6zu  %9.2f %9.2f %9.2f   %6.2f   %6.2f   (p99 %.1f/%.1f/%.1f)\n", what, payload, m.median_us,
         s.median_us, p.median_us, s.ok && s.median_us > 0 ? m.median_us / s.median_us : 0,
         p.ok && p.median_us > 0 ? m.median_us / p.median_us : 0, m.p99_us, s.p99_us, p.p99_us);
}

}  // namespace

int main(int argc, char **argv) {
  double scale = argc > 1 ? atof(argv[1]) : 1.0;
  if (scale <= 0) scale = 1.0;
  auto cnt = [&](int base) { return std::max(10, int(base * scale)); };

  MsgqChannel mq;
  SysvChannel sv;
  PosixChannel px;
  Channel *chans[3] = {&mq, &sv, &px};
  const size_t sizes[2] = {64, 8192};
  bool all_ok = true;

  bench::choose_cpus();
  printf("two threads of one process");
  if (g_cpu[0] >= 0) printf(" (reader on CPU %d, writer on CPU %d)", g_cpu[0], g_cpu[1]);
  printf("; latency in microseconds (median), throughput in messages/s\n");
  printf("%-28s %6s  %9s %9s %9s   %6s   %6s\n", "figure", "bytes", "msgq", "SysV", "POSIX", "m/SysV", "m/POSIX");

  double tput_ratio64 = 0, sleep_ratio64 = 0, tput_line64 = 0;
  for (size_t sz : sizes) {
    Lat l[3];
    for (int i = 0; i < 3; i++) {
      l[i] = latency(*chans[i], sz, cnt(1500), 150000, true);
      if (!l[i].ok) {
        fprintf(stderr, "%s: sleeping-reader latency run failed\n", chans[i]->name());
        all_ok = false;
      }
    }
    print_lat_row("latency, sleeping reader", sz, l[0], l[1], l[2]);
    printf("%-28s %6s  %9.0f\n", "  line ns (reader-writer)", "", bench::line_ns(g_cpu[0], g_cpu[1]));
    if (sz == 64 && l[1].median_us > 0) sleep_ratio64 = l[0].median_us / l[1].median_us;

    for (int i = 0; i < 3; i++) {
      l[i] = latency(*chans[i], sz, cnt(20000), 5000, false);
      if (!l[i].ok) {
        fprintf(stderr, "%s: busy-reader latency run failed\n", chans[i]->name());
        all_ok = false;
      }
    }
    print_lat_row("latency, reader keeps reading", sz, l[0], l[1], l[2]);

    double t[3];
    int n = sz == 64 ? cnt(300000) : cnt(60000);
    const double line = bench::line_ns(g_cpu[0], g_cpu[1]);
    for (int i = 0; i < 3; i++) {
      t[i] = throughput(*chans[i], sz, n);
      if (t[i] <= 0) {
        fprintf(stderr, "%s: throughput run failed\n", chans[i]->name());
        all_ok = false;
      }
    }
    printf("%-28s %6zu  %9.0f %9.0f %9.0f   %6.2f   %6.2f   (MB/s %.0f/%.0f/%.0f)\n", "throughput, streaming", sz, t[0],
           t[1], t[2], t[1] > 0 ? t[0] / t[1] : 0, t[2] > 0 ? t[0] / t[2] : 0, t[0] * double(sz) / 1e6,
           t[1] * double(sz) / 1e6, t[2] * double(sz) / 1e6);
    printf("%-28s %6s  %9.0f\n", "  line ns (reader-writer)", "", line);
    if (sz == 64 && t[1] > 0) {
      tput_ratio64 = t[0] / t[1];
      tput_line64 = line;
    }
  }
  const double qmem = mq.resident_per_queue(64, 64, 32);
  printf(
      "\nresident memory of a private queue of 64 entries of 64 B: %.0f KiB (%.0f KiB of it the journal array's "
      "address space, %zu B per thread id)\n",
      qmem / 1024.0, double(kJournalArrayBytes) / 1024.0, kJournalBytes);
  mq.finish();

  // Near CPUs (a line transfer of at most bench::kNearLineNs) must reach 5x,
  // far ones 2x.
  const bool near = tput_line64 > 0 && tput_line64 <= bench::kNearLineNs;
  const double tput_target = near ? 5.0 : 2.0;
  printf(
      "\ntargets: throughput at 64 B >= %.0fx SysV (%s CPUs, line %.0f ns): %.2fx (%s); sleeping-reader latency at "
      "64 B <= 1.2x SysV: %.2fx (%s)\n",
      tput_target, near ? "near" : "far", tput_line64, tput_ratio64, tput_ratio64 >= tput_target ? "met" : "not met",
      sleep_ratio64, sleep_ratio64 > 0 && sleep_ratio64 <= 1.2 ? "met" : "not met");
  return all_ok ? 0 : 1;
}
