// The host directory's service and its asking side (tk_ucx_dir.h).
//
// Every exchange is bounded by ucx_timeout_ms(): a peer that does not ask
// or answer in time is dropped.  Each listener's thread serves all its
// askers at once in one poll loop, so a stuck or hostile asker holds only
// its own place (of kDirMaxConns), never the directory.
#include "tk_ucx_dir.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tk_hostdir.h"

namespace tk {
namespace {

constexpr int kDirBacklog = 64;
// Askers one listener serves at once.
constexpr size_t kDirMaxConns = 256;

int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for events on fd until deadline (ms of now_ms()); false on timeout
// or error.
bool wait_fd(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads exactly n bytes from the non-blocking fd before deadline.
bool read_full(int fd, void *buf, size_t n, int64_t deadline) {
  auto *p = static_cast<uint8_t *>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_fd(fd, POLLIN, deadline)) return false;
  }
  return true;
}

bool write_full(int fd, const void *buf, size_t n, int64_t deadline) {
  const auto *p = static_cast<const uint8_t *>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r >= 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_fd(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

int64_t deadline_ms() { return now_ms() + ucx_timeout_ms(); }

// Sends q on fd and takes a checked answer: the whole answer's bytes in
// *bytes, its header in *a.
bool ask_over(int fd, const DirAsk &q, std::vector<uint8_t> *bytes, DirAnswer *a, int64_t deadline, std::string *err) {
  if (!write_full(fd, &q, sizeof q, deadline)) {
    *err = "the directory took no question";
    return false;
  }
  uint8_t hdr[sizeof(DirAnswer)];
  if (!read_full(fd, hdr, sizeof hdr, deadline)) {
    *err = "the directory gave no answer";
    return false;
  }
  if (!dir_parse_answer_header(hdr, sizeof hdr, q.pid, q.inc, a)) {
    *err = "malformed directory answer";
    return false;
  }
  bytes->assign(hdr, hdr + sizeof hdr);
  bytes->resize(sizeof hdr + a->len);
  if (a->len > 0 && !read_full(fd, bytes->data() + sizeof hdr, a->len, deadline)) {
    *err = "the directory's answer was cut short";
    return false;
  }
  return true;
}

sockaddr_un local_addr(uint32_t pid, socklen_t *len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = dir_local_name(pid);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

sockaddr_in tcp_addr(uint32_t host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ucx_port());
  a.sin_addr.s_addr = host;
  return a;
}

}  // namespace

bool UcxDir::start(uint32_t host, uint32_t pid, uint64_t inc, std::vector<uint8_t> address, int stopfd,
                   std::string *err) {
  host_ = host;
  pid_ = pid;
  inc_ = inc;
  address_ = std::move(address);
  stopfd_ = stopfd;
  if (address_.empty() || address_.size() > kDirMaxAddr) {
    *err = "the worker address does not fit a directory answer";
    return false;
  }
  local_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  socklen_t llen = 0;
  sockaddr_un la = local_addr(pid, &llen);
  if (local_ < 0 || ::bind(local_, reinterpret_cast<sockaddr *>(&la), llen) != 0 ||
      ::listen(local_, kDirBacklog) != 0) {
    *err = std::string("directory socket ") + dir_local_name(pid) + ": " + std::strerror(errno);
    stop();
    return false;
  }
  tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  sockaddr_in ta = tcp_addr(host);
  if (tcp_ < 0 || ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::bind(tcp_, reinterpret_cast<sockaddr *>(&ta), sizeof ta) != 0 || ::listen(tcp_, kDirBacklog) != 0) {
    *err = std::string("directory port ") + std::to_string(ucx_port()) + ": " + std::strerror(errno);
    stop();
    return false;
  }
  local_thread_ = std::thread([this] { serve(local_, false); });
  tcp_thread_ = std::thread([this] { serve(tcp_, true); });
  return true;
}

void UcxDir::stop() {
  if (local_thread_.joinable()) local_thread_.join();
  if (tcp_thread_.joinable()) tcp_thread_.join();
  if (local_ >= 0) ::close(local_);
  if (tcp_ >= 0) ::close(tcp_);
  local_ = tcp_ = -1;
}

// One asker being served: its question is read, answered from this
// process or by asking the process named (tcp only), and the answer
// written, each step as its socket allows, all within the asker's deadline.
struct DirConn {
  enum class Step { kQuestion, kUpstream, kAnswer };
  int fd = -1;
  int up = -1;  // the socket to the process asked for the answer
  int64_t deadline = 0;
  Step step = Step::kQuestion;
  uint8_t in[sizeof(DirAsk)] = {};
  size_t got = 0;
  DirAsk q{};
  std::vector<uint8_t> out;  // the question upstream, then the answer to the asker
  size_t sent = 0;
  std::vector<uint8_t> upin;  // the answer coming from upstream
  size_t upgot = 0;
  DirAnswer upa{};
};

namespace {

void close_conn(DirConn *c) {
  if (c->up >= 0) ::close(c->up);
  if (c->fd >= 0) ::close(c->fd);
  c->up = c->fd = -1;
}

std::vector<uint8_t> answer_bytes(uint16_t kind, uint32_t pid, uint64_t inc, const std::vector<uint8_t> &addr) {
  DirAnswer a = dir_answer(kind, pid, inc, static_cast<uint32_t>(addr.size()));
  std::vector<uint8_t> v(sizeof a + addr.size());
  std::memcpy(v.data(), &a, sizeof a);
  if (!addr.empty()) std::memcpy(v.data() + sizeof a, addr.data(), addr.size());
  return v;
}

// Writes what is left of out on fd; true when all of it went, false with
// *fail when the socket failed.
bool write_some(int fd, const std::vector<uint8_t> &out, size_t *sent, bool *fail) {
  while (*sent < out.size()) {
    ssize_t r = ::send(fd, out.data() + *sent, out.size() - *sent, MSG_NOSIGNAL);
    if (r >= 0) {
      *sent += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    *fail = errno != EAGAIN;
    return false;
  }
  return true;
}

// Reads into buf up to want bytes in all; true when they are there, false
// with *fail at the end of the stream or a failure.
bool read_some(int fd, uint8_t *buf, size_t want, size_t *got, bool *fail) {
  while (*got < want) {
    ssize_t r = ::recv(fd, buf + *got, want - *got, 0);
    if (r > 0) {
      *got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    *fail = r == 0 || errno != EAGAIN;
    return false;
  }
  return true;
}

}  // namespace

// Moves c on as far as its sockets allow; false when it is done (answered
// or dropped).
bool UcxDir::advance(DirConn *c, bool tcp) {
  bool fail = false;
  if (c->step == DirConn::Step::kQuestion) {
    if (!read_some(c->fd, c->in, sizeof c->in, &c->got, &fail)) return !fail;
    if (!dir_parse_ask(c->in, sizeof c->in, &c->q)) return false;
    const DirAsk &q = c->q;
    static const std::vector<uint8_t> kNoAddr;
    c->step = DirConn::Step::kAnswer;
    if (!tcp || q.pid == pid_ || q.host != host_) {
      const bool me = q.pid == pid_ && q.inc == inc_ && (!tcp || q.host == host_);
      c->out = me ? answer_bytes(kDirFound, q.pid, q.inc, address_) : answer_bytes(kDirNone, q.pid, q.inc, kNoAddr);
    } else if (!ask_upstream(c)) {
      c->out = answer_bytes(kDirNone, q.pid, q.inc, kNoAddr);
    }
  }
  if (c->step == DirConn::Step::kUpstream) {
    if (c->sent < c->out.size()) {
      if (!write_some(c->up, c->out, &c->sent, &fail)) return fail ? upstream_failed(c) : true;
    }
    const size_t want = c->upin.size();
    if (!read_some(c->up, c->upin.data(), want, &c->upgot, &fail)) return fail ? upstream_failed(c) : true;
    if (want == sizeof(DirAnswer)) {
      if (!dir_parse_answer_header(c->upin.data(), want, c->q.pid, c->q.inc, &c->upa)) return upstream_failed(c);
      c->upin.resize(want + c->upa.len);
      if (c->upa.len > 0) return advance(c, tcp);  // its worker address follows
    }
    ::close(c->up);
    c->up = -1;
    c->out = std::move(c->upin);
    c->sent = 0;
    c->step = DirConn::Step::kAnswer;
  }
  return write_some(c->fd, c->out, &c->sent, &fail) ? false : !fail;
}

// Another process of this host is asked over its abstract socket, whose
// listener must be that very process (a squatter on the name is not).
bool UcxDir::ask_upstream(DirConn *c) {
  c->up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  socklen_t llen = 0;
  sockaddr_un la = local_addr(c->q.pid, &llen);
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (c->up < 0 || ::connect(c->up, reinterpret_cast<sockaddr *>(&la), llen) != 0 ||
      ::getsockopt(c->up, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || clen != sizeof cred ||
      cred.pid != static_cast<pid_t>(c->q.pid)) {
    if (c->up >= 0) ::close(c->up);
    c->up = -1;
    return false;
  }
  c->out.assign(reinterpret_cast<const uint8_t *>(&c->q), reinterpret_cast<const uint8_t *>(&c->q) + sizeof c->q);
  c->sent = 0;
  c->upin.assign(sizeof(DirAnswer), 0);
  c->upgot = 0;
  c->step = DirConn::Step::kUpstream;
  return true;
}

// The process asked did not answer well: the asker is told there is none.
bool UcxDir::upstream_failed(DirConn *c) {
  ::close(c->up);
  c->up = -1;
  c->out = answer_bytes(kDirNone, c->q.pid, c->q.inc, {});
  c->sent = 0;
  c->step = DirConn::Step::kAnswer;
  bool fail = false;
  return write_some(c->fd, c->out, &c->sent, &fail) ? false : !fail;
}

// One poll loop serves every asker of the listener at once (at most
// kDirMaxConns; more wait in the listener's backlog), each dropped at its
// deadline: a silent or slow asker holds only its own place.
void UcxDir::serve(int lfd, bool tcp) {
  std::vector<DirConn> conns;
  std::vector<pollfd> p;
  for (;;) {
    p.clear();
    p.push_back({stopfd_, POLLIN, 0});
    p.push_back({lfd, static_cast<short>(conns.size() < kDirMaxConns ? POLLIN : 0), 0});
    int64_t next = -1;
    for (const DirConn &c : conns) {
      if (c.step == DirConn::Step::kUpstream)
        p.push_back({c.up, static_cast<short>(c.sent < c.out.size() ? POLLOUT : POLLIN), 0});
      else
        p.push_back({c.fd, static_cast<short>(c.step == DirConn::Step::kQuestion ? POLLIN : POLLOUT), 0});
      if (next < 0 || c.deadline < next) next = c.deadline;
    }
    const int64_t wait = next < 0 ? -1 : std::max<int64_t>(next - now_ms(), 0);
    int r = ::poll(p.data(), p.size(), static_cast<int>(wait));
    if (r < 0 && errno != EINTR) break;
    if (p[0].revents != 0) break;
    const int64_t now = now_ms();
    for (size_t i = 0; i < conns.size();) {
      DirConn &c = conns[i];
      const bool ready = r > 0 && p[i + 2].revents != 0;
      const bool keep = (!ready || advance(&c, tcp)) && now < c.deadline;
      if (keep) {
        i++;
        continue;
      }
      close_conn(&c);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      p.erase(p.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    if ((p[1].revents & POLLIN) == 0) continue;
    while (conns.size() < kDirMaxConns) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      DirConn c;
      c.fd = fd;
      c.deadline = now_ms() + ucx_timeout_ms();
      conns.push_back(std::move(c));
      // A question often waits already.
      if (!advance(&conns.back(), tcp)) {
        close_conn(&conns.back());
        conns.pop_back();
      }
    }
  }
  for (DirConn &c : conns) close_conn(&c);
}

bool dir_lookup(uint32_t host, uint32_t pid, uint64_t inc, std::vector<uint8_t> *address, std::string *err) {
  int64_t deadline = deadline_ms();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    *err = std::string("directory socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in ta = tcp_addr(host);
  bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&ta), sizeof ta) == 0;
  if (!ok && errno == EINPROGRESS && wait_fd(s, POLLOUT, deadline)) {
    int e = 0;
    socklen_t elen = sizeof e;
    ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &elen) == 0 && e == 0;
    if (!ok) errno = e;
  }
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &ta.sin_addr, ip, sizeof ip);
  if (!ok) {
    *err = std::string("no directory at ") + ip + ":" + std::to_string(ucx_port());
    ::close(s);
    return false;
  }
  std::vector<uint8_t> bytes;
  DirAnswer a{};
  ok = ask_over(s, dir_ask(host, pid, inc), &bytes, &a, deadline, err);
  ::close(s);
  if (!ok) return false;
  if (a.kind != kDirFound) {
    *err = "no process " + std::to_string(pid) + " of that incarnation on host " + ip;
    return false;
  }
  address->assign(bytes.begin() + sizeof a, bytes.end());
  return true;
}

}  // namespace tk
