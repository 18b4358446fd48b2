// The time of one cache-line transfer between two CPUs, shared by the
// benchmarks: figures between two CPUs move with it, so every benchmark
// prints it beside its figures, measured in the same run.
#pragma once

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace bench {

// A word handed back and forth between a process pinned to cpu_a (the
// calling thread, for the measurement only) and a child pinned to cpu_b:
// the median of batches of round trips, halved, in nanoseconds (0 when it
// cannot be measured). secs bounds the measurement.
inline double line_ns(int cpu_a, int cpu_b, double secs = 0.2) {
  if (cpu_a < 0 || cpu_b < 0) return 0;
  auto mono = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  cpu_set_t old, set;
  if (sched_getaffinity(0, sizeof old, &old) != 0) return 0;
  void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 0;
  auto *w = new (m) std::atomic<uint64_t>(0);
  constexpr uint64_t kStop = ~uint64_t{0};
  pid_t pid = fork();
  if (pid < 0) {
    munmap(m, 4096);
    return 0;
  }
  if (pid == 0) {
    CPU_ZERO(&set);
    CPU_SET(cpu_b, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(4);
    for (uint64_t v = 1;; v += 2) {
      uint64_t x;
      while ((x = w->load(std::memory_order_acquire)) < v) {
      }
      if (x == kStop) _exit(0);
      w->store(v + 1, std::memory_order_release);
    }
  }
  CPU_ZERO(&set);
  CPU_SET(cpu_a, &set);
  const bool pinned = sched_setaffinity(0, sizeof set, &set) == 0;
  constexpr int kBatch = 1000;
  std::vector<double> per;
  uint64_t v = 0;
  const double end = mono() + std::min(secs, 0.2);
  while (pinned && mono() < end) {
    const double a = mono();
    for (int i = 0; i < kBatch; i++, v += 2) {
      w->store(v + 1, std::memory_order_release);
      while (w->load(std::memory_order_acquire) != v + 2) {
      }
    }
    per.push_back((mono() - a) / (2.0 * kBatch));
  }
  w->store(kStop, std::memory_order_release);
  waitpid(pid, nullptr, 0);
  munmap(m, 4096);
  sched_setaffinity(0, sizeof old, &old);
  if (per.empty()) return 0;
  std::sort(per.begin(), per.end());
  return per[per.size() / 2] * 1e9;
}

// CPUs whose line transfer takes at most this long count as near.
constexpr double kNearLineNs = 120.0;

}  // namespace bench
