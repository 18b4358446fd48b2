// The host directory's messages and the road's settings (tk_hostdir.h).
#include "tk_hostdir.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace tk {

// Builds and checks the fixed-size records of a directory exchange, and reads the road's settings
// from the environment. The parsers copy the bytes into a local record first and write *out only
// once every check has passed. An answer must repeat the pid and incarnation of its question, so a
// reply about another process is rejected.
DirAsk dir_ask(uint32_t host, uint32_t pid, uint64_t inc) {
  return DirAsk{kDirMagic, kDirVersion, kDirAsk, host, pid, inc};
}

DirAnswer dir_answer(uint16_t kind, uint32_t pid, uint64_t inc, uint32_t len) {
  return DirAnswer{kDirMagic, kDirVersion, kind, pid, len, inc};
}

bool dir_parse_ask(const void *p, size_t len, DirAsk *out) {
  if (p == nullptr || len != sizeof(DirAsk)) return false;
  DirAsk a;
  std::memcpy(&a, p, sizeof a);
  if (a.magic != kDirMagic || a.version != kDirVersion || a.kind != kDirAsk || a.pid == 0) return false;
  *out = a;
  return true;
}

// Bytes beyond the header are allowed and not compared with a.len; dir_parse_answer does that.
bool dir_parse_answer_header(const void *p, size_t len, uint32_t pid, uint64_t inc, DirAnswer *out) {
  if (p == nullptr || len < sizeof(DirAnswer)) return false;
  DirAnswer a;
  std::memcpy(&a, p, sizeof a);
  if (a.magic != kDirMagic || a.version != kDirVersion || a.pid != pid || a.inc != inc) return false;
  if (a.kind == kDirNone) {
    if (a.len != 0) return false;
  } else if (a.kind == kDirFound) {
    if (a.len == 0 || a.len > kDirMaxAddr) return false;
  } else {
    return false;
  }
  *out = a;
  return true;
}

bool dir_parse_answer(const void *p, size_t len, uint32_t pid, uint64_t inc, DirAnswer *out) {
  DirAnswer a;
  // The header check runs first and ensures len >= sizeof a, so the subtraction cannot wrap. An
  // address of 100 bytes needs len 124.
  if (!dir_parse_answer_header(p, len, pid, inc, &a) || len - sizeof a != a.len) return false;
  *out = a;
  return true;
}

std::string dir_local_name(uint32_t pid) { return "trelk1-ucx-" + std::to_string(pid); }

bool parse_ipv4(const char *s, size_t len, uint32_t *out) {
  char buf[INET_ADDRSTRLEN];
  // The longest dotted address has 15 characters, which leaves room for the NUL inet_pton needs; s
  // itself may be a slice of a longer list.
  if (s == nullptr || len == 0 || len >= sizeof buf) return false;
  std::memcpy(buf, s, len);
  buf[len] = '\0';
  in_addr a{};
  if (::inet_pton(AF_INET, buf, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

bool env_host(uint32_t *host) {
  const char *s = std::getenv("TRELK_HOST");
  return s != nullptr && parse_ipv4(s, std::strlen(s), host);
}

namespace {

// A decimal setting within [lo, hi], or dflt.
unsigned long env_number(const char *name, unsigned long lo, unsigned long hi, unsigned long dflt) {
  const char *s = std::getenv(name);
  // strtoul would skip blanks and accept a sign, turning "-1" into a huge value, so the first
  // character must be a digit.
  if (s == nullptr || *s < '0' || *s > '9') return dflt;
  char *end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  // Trailing text such as "80x" gives dflt, and so does an overflow, since strtoul then returns
  // ULONG_MAX, which is above hi.
  if (*end != '\0' || v < lo || v > hi) return dflt;
  return v;
}

}  // namespace

uint16_t ucx_port() { return static_cast<uint16_t>(env_number("TRELK_UCX_PORT", 1, 65535, kDirDefaultPort)); }

unsigned ucx_timeout_ms() {
  return static_cast<unsigned>(env_number("TRELK_UCX_TIMEOUT_MS", 1, 600000, kUcxDefaultTimeoutMs));
}

bool trusted_host(uint32_t host) {
  const char *s = std::getenv("TRELK_TRUSTED_HOSTS");
  if (s == nullptr) return false;
  while (*s != '\0') {
    const char *comma = std::strchr(s, ',');
    size_t n = comma != nullptr ? static_cast<size_t>(comma - s) : std::strlen(s);
    uint32_t h = 0;
    // An entry that does not parse is passed over and the search goes on with the next.
    if (parse_ipv4(s, n, &h) && h == host) return true;
    // s now stands on a comma or the final NUL; only a comma is stepped over, so the loop still
    // sees the end.
    s += n;
    if (*s == ',') s++;
  }
  return false;
}

}  // namespace tk
