// Transport stand-in figures beside their floors.
//
//   trelk_bench [seconds-per-figure]   (default 0.8; the whole run stays
//                                        well under 20 s)
//
// Side by side, between two processes of this host:
//   - 64-byte send ping-pong, one-way latency (median of the round trips
//     / 2), busy polling and sleeping in the wait, against a raw
//     SOCK_SEQPACKET ping-pong of the same frames;
//   - 64-byte message rate, against a raw SOCK_SEQPACKET stream;
//   - 64-byte RDMA write latency (post to completion notification) and
//     64 KiB RDMA write bandwidth, against a raw process_vm_writev loop.
// The ratio column is stand-in / floor (for the rate and the bandwidth,
// floor / stand-in), so 1.00 is the floor and the target is 1.2 or less.
#include "trelk_bench.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace tbench;

struct Row {
  const char *what;
  double standin, floor;
  const char *unit;
  bool higher_better;
};
std::vector<Row> g_rows;

// ---- ping-pong ----------------------------------------------------------------

double raw_pingpong(bool busy) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return 0;
  char msg[64] = {};
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    for (;;) {
      ssize_t n;
      do n = recv(sv[1], msg, sizeof msg, busy ? MSG_DONTWAIT : 0);
      while (n < 0 && errno == EAGAIN);
      if (n <= 0) _exit(0);
      send(sv[1], msg, 64, 0);
    }
  }
  close(sv[1]);
  std::vector<double> rtt;
  double end = now() + g_secs;
  while (now() < end) {
    double t0 = now();
    send(sv[0], msg, 64, 0);
    ssize_t n;
    do n = recv(sv[0], msg, sizeof msg, busy ? MSG_DONTWAIT : 0);
    while (n < 0 && errno == EAGAIN);
    rtt.push_back(now() - t0);
  }
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return median(rtt) / 2 * 1e6;
}

// ---- message rate ---------------------------------------------------------------

double raw_rate() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return 0;
  pid_t pid = fork();
  char msg[64] = {};
  if (pid == 0) {
    close(sv[0]);
    long n = 0;
    while (recv(sv[1], msg, sizeof msg, 0) > 0) n++;
    put(sv[1], n);
    _exit(0);
  }
  long sent = 0;
  double t0 = now(), end = t0 + g_secs;
  while (now() < end)
    for (int i = 0; i < 256; i++, sent++) send(sv[0], msg, 64, 0);
  shutdown(sv[0], SHUT_WR);
  long got = 0;
  get(sv[0], &got);
  double t = now() - t0;
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(got) / t;
}

double trelk_rate() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    Ep ep;
    if (!ep.open()) _exit(2);
    put(sv[1], ep.addr);
    // Counts messages until one that starts with 1 (the end marker).
    long total = 0;
    trelk_notify n[16];
    for (bool end = false; !end;) {
      uint32_t k = trelk_poll_ncq(ep.c, ep.rcq, n, 16);
      for (uint32_t i = 0; i < k; i++) {
        uint64_t b = n[i].opcookie_trelk_notify;
        if (ep.bufs[b * Ep::kBufLen] == 1) end = true;
        total++;
        ep.post(b);
      }
      if (!k) ep.drive(false);
    }
    put(sv[1], total);
    _exit(0);
  }
  close(sv[1]);
  Ep ep;
  if (!ep.open()) return 0;
  trelk_pid peer;
  get(sv[0], &peer);
  char msg[64] = {};
  double t0 = now(), end = t0 + g_secs;
  while (now() < end)
    for (int i = 0; i < 64; i++) ep.send(peer, msg, 64);
  msg[0] = 1;
  ep.send(peer, msg, 64);
  long got = 0;
  get(sv[0], &got);
  double t = now() - t0;
  waitpid(pid, nullptr, 0);
  close(sv[0]);
  return static_cast<double>(got) / t;
}

double raw_write(const Target &t, size_t len, double *bw) {
  std::vector<char> src(len, 1);
  iovec l{src.data(), len}, r{reinterpret_cast<void *>(t.base), len};
  std::vector<double> lat;
  long n = 0;
  double t0 = now(), end = t0 + g_secs;
  while (now() < end) {
    double a = now();
    if (process_vm_writev(t.pid, &l, 1, &r, 1, 0) != static_cast<ssize_t>(len)) return 0;
    lat.push_back(now() - a);
    n++;
  }
  *bw = static_cast<double>(n) * static_cast<double>(len) / (now() - t0);
  return median(lat) * 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_secs = std::max(0.05, std::min(5.0, std::atof(argv[1])));
  std::printf("transport stand-in against its floors (%.2f s per figure)\n", g_secs);
  std::fflush(stdout);  // the figures fork
  g_rows.push_back({"64 B ping-pong one-way, busy", trelk_pingpong(true), raw_pingpong(true), "us", false});
  g_rows.push_back({"64 B ping-pong one-way, sleeping", trelk_pingpong(false), raw_pingpong(false), "us", false});
  g_rows.push_back({"64 B message rate", trelk_rate() / 1e6, raw_rate() / 1e6, "M msg/s", true});
  {
    Target t = start_target(64 * 1024);
    Ep ep;
    if (t.pid > 0 && ep.open()) {
      double bw1 = 0, bw2 = 0;
      double s = trelk_write(ep, t, 64, &bw1);
      double f = raw_write(t, 64, &bw2);
      g_rows.push_back({"64 B RDMA write latency", s, f, "us", false});
      s = trelk_write(ep, t, 64 * 1024, &bw1);
      raw_write(t, 64 * 1024, &bw2);
      g_rows.push_back({"64 KiB RDMA write bandwidth", bw1 / 1e9, bw2 / 1e9, "GB/s", true});
    }
    stop_target(t);
  }
  std::printf("%-36s %12s %12s %8s  %s\n", "figure", "stand-in", "floor", "ratio", "unit");
  for (const Row &r : g_rows) {
    double ratio =
        r.higher_better ? (r.standin > 0 ? r.floor / r.standin : 0) : (r.floor > 0 ? r.standin / r.floor : 0);
    std::printf("%-36s %12.3f %12.3f %8.2f  %s%s\n", r.what, r.standin, r.floor, ratio, r.unit,
                ratio > 1.2 ? "  (above 1.2x)" : "");
  }
  std::printf("UCX: skipped (not installed)\n");
  return 0;
}
