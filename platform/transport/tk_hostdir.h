// The host directory: how a process on another host learns the UCX worker
// address of a process of this host, and the settings of the road to other
// hosts.
//
// Every process with a UCX node listens on TCP port ucx_port() of its host
// address (TRELK_HOST) together with the other processes of its user on the
// host (SO_REUSEPORT), and on an abstract Unix socket "trelk1-ucx-<pid>" of
// its network namespace.  An asker sends one DirAsk naming the host, pid and
// incarnation it wants; the process that took the TCP connection answers for
// itself, or asks the named process over its abstract socket (whose listener
// must be that pid) and hands its answer on.  The answer is one DirAnswer
// header and, when found, the worker address.  Everything here comes from
// another process or host and is checked before it is used.
#ifndef PLATFORM_TRANSPORT_TK_HOSTDIR_H
#define PLATFORM_TRANSPORT_TK_HOSTDIR_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tk {

constexpr uint32_t kDirMagic = 0x5249444bu;  // "KDIR"
constexpr uint16_t kDirVersion = 1;
constexpr uint16_t kDirAsk = 1;    // a question: the worker address of (host, pid, inc)
constexpr uint16_t kDirFound = 2;  // the answer: the address follows
constexpr uint16_t kDirNone = 3;   // the answer: no such process (or it cannot be asked)
// The largest worker address an answer may carry.
constexpr size_t kDirMaxAddr = 16384;
// The TCP port of the directory when TRELK_UCX_PORT does not name one.
constexpr uint16_t kDirDefaultPort = 7471;
// The bound on a directory exchange and on silence from a peer on another
// host when TRELK_UCX_TIMEOUT_MS does not name one.
constexpr unsigned kUcxDefaultTimeoutMs = 3000;

struct DirAsk {
  uint32_t magic;
  uint16_t version;
  uint16_t kind;  // kDirAsk
  uint32_t host;  // the host asked (its address, as stored in s_addr)
  uint32_t pid;
  uint64_t inc;
};
static_assert(sizeof(DirAsk) == 24, "directory question");
static_assert(offsetof(DirAsk, host) == 8 && offsetof(DirAsk, pid) == 12 && offsetof(DirAsk, inc) == 16,
              "directory question offsets");

struct DirAnswer {
  uint32_t magic;
  uint16_t version;
  uint16_t kind;  // kDirFound or kDirNone
  uint32_t pid;   // the process asked
  uint32_t len;   // address bytes after the header (0 for kDirNone)
  uint64_t inc;   // the incarnation asked
};
static_assert(sizeof(DirAnswer) == 24, "directory answer");
static_assert(offsetof(DirAnswer, pid) == 8 && offsetof(DirAnswer, len) == 12 && offsetof(DirAnswer, inc) == 16,
              "directory answer offsets");

DirAsk dir_ask(uint32_t host, uint32_t pid, uint64_t inc);
DirAnswer dir_answer(uint16_t kind, uint32_t pid, uint64_t inc, uint32_t len);

// A question of len bytes at p: exactly one DirAsk, its magic, version and
// kind, a pid.  True with *out filled.
bool dir_parse_ask(const void *p, size_t len, DirAsk *out);
// The header of an answer to the question (pid, inc): its magic, version,
// a known kind, the pid and incarnation asked, a length that fits the kind
// (none for kDirNone, 1..kDirMaxAddr for kDirFound).  True with *out.
bool dir_parse_answer_header(const void *p, size_t len, uint32_t pid, uint64_t inc, DirAnswer *out);
// A whole answer of len bytes: a header as above and exactly its address.
bool dir_parse_answer(const void *p, size_t len, uint32_t pid, uint64_t inc, DirAnswer *out);

// The abstract socket name of process pid (without its leading NUL).
std::string dir_local_name(uint32_t pid);

// ---- settings (read from the environment each call) ----
// TRELK_HOST: this host's IPv4 address; true with *host (s_addr as stored)
// when it is set and is an address.
bool env_host(uint32_t *host);
// TRELK_UCX_PORT (1..65535) or kDirDefaultPort.
uint16_t ucx_port();
// TRELK_UCX_TIMEOUT_MS (1..600000) or kUcxDefaultTimeoutMs.
unsigned ucx_timeout_ms();
// Whether host is listed in TRELK_TRUSTED_HOSTS (comma-separated IPv4
// addresses): only then do the credentials a peer of that host states count.
bool trusted_host(uint32_t host);
// Parses an IPv4 address of exactly len characters at s.
bool parse_ipv4(const char *s, size_t len, uint32_t *out);

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_HOSTDIR_H
