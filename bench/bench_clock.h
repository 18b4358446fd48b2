// Clock, pacing and CPU choice shared by the msgq benchmarks.
#pragma once

#include <sched.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// Nanoseconds of the monotonic clock (the same for every process of the host).
inline uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

inline void spin_until(uint64_t t) {
  while (now_ns() < t) {
  }
}

inline void sleep_ns(uint64_t ns) {
  timespec ts{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
  nanosleep(&ts, nullptr);
}

// CPUs of the reader and the writer (-1: not pinned). Default: the first two
// this process may run on; MSGQ_BENCH_CPUS="a,b" chooses, "none" leaves them
// to the scheduler. Every mechanism runs on the same two, so that the
// figures compare like with like.
inline int g_cpu[2] = {-1, -1};
inline void choose_cpus() {
  const char *env = getenv("MSGQ_BENCH_CPUS");
  if (env && strcmp(env, "none") == 0) return;
  if (env && sscanf(env, "%d,%d", &g_cpu[0], &g_cpu[1]) == 2) return;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE && n < 2; c++)
    if (CPU_ISSET(c, &set)) g_cpu[n++] = c;
  if (n < 2) g_cpu[0] = g_cpu[1] = -1;
}

}  // namespace bench
