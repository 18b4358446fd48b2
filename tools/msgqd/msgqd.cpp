// msgqd: the msgq daemon of a host. It owns the SysV segment that holds
// the host's shared queues and tells every starting process (its TCP
// service) where it is. A program of the public interface only: it runs
// msgq_process_begin with the daemon flag.
//
//   msgqd --port PORT --key KEY [--ip ADDRESS] [--size BYTES] [--mode MODE]
//
// Ready, it prints one line on standard output:
//   msgqd ready pid PID ip ADDRESS port PORT key KEY size BYTES
// SIGTERM and SIGINT stop it (exit status 0). When it cannot start it says
// why on standard error and exits with 1; bad options exit with 2.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgq.h"

namespace {

constexpr uint64_t kDefaultSize = 64ull << 20;
constexpr uint32_t kDefaultMode = 0600;
constexpr uint64_t kMaxSize = 1ull << 44;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Settings {
  const char *ip = "127.0.0.1";
  uint32_t port = 0;
  uint32_t key = 0;
  uint64_t size = kDefaultSize;
  uint32_t mode = kDefaultMode;
  bool ready = false;
};

void usage(FILE *f) {
  fprintf(f,
          "usage: msgqd --port PORT --key KEY [--ip ADDRESS] [--size BYTES] [--mode MODE]\n"
          "  --ip ADDRESS  IPv4 address of this host the daemon serves at (default 127.0.0.1)\n"
          "  --port PORT   TCP port of the daemon, 1 to 65535\n"
          "  --key KEY     SysV key of the daemon's segment (decimal or 0x hex), not 0\n"
          "  --size BYTES  bytes of the segment for queues (suffix K, M or G; default 64M)\n"
          "  --mode MODE   octal permission bits of the segment (default 0600; others may not write)\n"
          "Ready, it prints \"msgqd ready pid ... ip ... port ... key ... size ...\"; SIGTERM or SIGINT stops it.\n");
}

// A whole number of the given base (0: decimal, 0x hex or 0 octal) up to max.
bool parse_u64(const char *s, int base, uint64_t max, uint64_t *out, bool suffix = false) {
  if (!s || !*s || *s == '-') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(s, &end, base);
  if (errno != 0 || end == s) return false;
  if (suffix && *end) {
    unsigned shift = *end == 'K' || *end == 'k'   ? 10
                     : *end == 'M' || *end == 'm' ? 20
                     : *end == 'G' || *end == 'g' ? 30
                                                  : 0;
    if (shift == 0 || end[1] || v > (max >> shift)) return false;
    v <<= shift;
    end++;
  }
  if (*end || v > max) return false;
  *out = v;
  return true;
}

// Asked by the daemon between its spells of waiting: the first call comes
// once it serves.
int interrupted(void *cbctx) {
  auto *s = static_cast<Settings *>(cbctx);
  if (!s->ready) {
    s->ready = true;
    printf("msgqd ready pid %d ip %s port %u key 0x%x size %" PRIu64 "\n", int(getpid()), s->ip, s->port, s->key,
           s->size);
    fflush(stdout);
  }
  return g_stop ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  Settings s;
  const option opts[] = {{"ip", required_argument, nullptr, 'i'},
                         {"port", required_argument, nullptr, 'p'},
                         {"key", required_argument, nullptr, 'k'},
                         {"size", required_argument, nullptr, 's'},
                         {"mode", required_argument, nullptr, 'm'},
                         {"help", no_argument, nullptr, 'h'},
                         {nullptr, 0, nullptr, 0}};
  bool have_port = false, have_key = false;
  int c;
  while ((c = getopt_long(argc, argv, "i:p:k:s:m:h", opts, nullptr)) != -1) {
    uint64_t v = 0;
    switch (c) {
      case 'i': {
        in_addr a;
        if (inet_pton(AF_INET, optarg, &a) != 1) {
          fprintf(stderr, "msgqd: --ip %s is not a dotted IPv4 address\n", optarg);
          return 2;
        }
        s.ip = optarg;
        break;
      }
      case 'p':
        if (!parse_u64(optarg, 10, 65535, &v) || v == 0) {
          fprintf(stderr, "msgqd: --port %s is not a port between 1 and 65535\n", optarg);
          return 2;
        }
        s.port = uint32_t(v);
        have_port = true;
        break;
      case 'k':
        if (!parse_u64(optarg, 0, UINT32_MAX, &v) || v == 0) {
          fprintf(stderr, "msgqd: --key %s is not a SysV key between 1 and 0xffffffff\n", optarg);
          return 2;
        }
        s.key = uint32_t(v);
        have_key = true;
        break;
      case 's':
        if (!parse_u64(optarg, 10, kMaxSize, &v, true) || v == 0) {
          fprintf(stderr, "msgqd: --size %s is not a size between 1 byte and 16T\n", optarg);
          return 2;
        }
        s.size = v;
        break;
      case 'm':
        if (!parse_u64(optarg, 8, 0777, &v)) {
          fprintf(stderr, "msgqd: --mode %s is not an octal permission mode\n", optarg);
          return 2;
        }
        if (v & 0002) {
          fprintf(stderr, "msgqd: --mode %s would let every user write the segment\n", optarg);
          return 2;
        }
        s.mode = uint32_t(v);
        break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (optind != argc || !have_port || !have_key) {
    if (optind != argc) fprintf(stderr, "msgqd: unexpected argument %s\n", argv[optind]);
    if (!have_port) fprintf(stderr, "msgqd: --port is needed\n");
    if (!have_key) fprintf(stderr, "msgqd: --key is needed\n");
    usage(stderr);
    return 2;
  }

  // No SA_RESTART: a signal also ends the daemon's current wait.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  msgq_callbacks cb{};
  cb.intr_cb = &interrupted;
  msgq_pctx *p =
      msgq_process_begin(s.ip, &cb, &s, nullptr, MSGQ_PROCESS_FLAG_DAEMON, uint16_t(s.port), s.size, s.key, s.mode);
  if (!p) {
    fprintf(stderr, "msgqd: the daemon could not start at %s port %u with segment key 0x%x\n", s.ip, s.port, s.key);
    return 1;
  }
  msgq_process_end(p, nullptr);
  fprintf(stderr, "msgqd: stopped\n");
  return 0;
}
