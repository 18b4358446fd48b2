// The host directory's service and its asking side (tk_ucx_dir.h).
//
// Every exchange is bounded by ucx_timeout_ms(): a peer that does not ask
// or answer in time is dropped, so a stuck or hostile peer holds a
// directory thread for that long at most.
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

#include <cstddef>
#include <cstring>

#include "tk_hostdir.h"

namespace tk {
namespace {

constexpr int kDirBacklog = 64;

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

bool send_none(int fd, uint32_t pid, uint64_t inc, int64_t deadline) {
  DirAnswer a = dir_answer(kDirNone, pid, inc, 0);
  return write_full(fd, &a, sizeof a, deadline);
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

void UcxDir::serve(int lfd, bool tcp) {
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {stopfd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    if (tcp)
      answer_tcp(fd);
    else
      answer_local(fd);
    ::close(fd);
  }
}

bool UcxDir::answer_self(int fd, uint32_t pid, uint64_t inc) {
  int64_t deadline = deadline_ms();
  if (pid != pid_ || inc != inc_) return send_none(fd, pid, inc, deadline);
  DirAnswer a = dir_answer(kDirFound, pid, inc, static_cast<uint32_t>(address_.size()));
  return write_full(fd, &a, sizeof a, deadline) && write_full(fd, address_.data(), address_.size(), deadline);
}

void UcxDir::answer_local(int fd) {
  uint8_t buf[sizeof(DirAsk)];
  DirAsk q;
  if (!read_full(fd, buf, sizeof buf, deadline_ms()) || !dir_parse_ask(buf, sizeof buf, &q)) return;
  answer_self(fd, q.pid, q.inc);
}

void UcxDir::answer_tcp(int fd) {
  uint8_t buf[sizeof(DirAsk)];
  DirAsk q;
  int64_t deadline = deadline_ms();
  if (!read_full(fd, buf, sizeof buf, deadline) || !dir_parse_ask(buf, sizeof buf, &q)) return;
  if (q.host != host_) {
    send_none(fd, q.pid, q.inc, deadline);
    return;
  }
  if (q.pid == pid_) {
    answer_self(fd, q.pid, q.inc);
    return;
  }
  // Another process of this host: asked over its abstract socket, whose
  // listener must be that very process (a squatter on the name is not).
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  socklen_t llen = 0;
  sockaddr_un la = local_addr(q.pid, &llen);
  ucred cred{};
  socklen_t clen = sizeof cred;
  std::vector<uint8_t> bytes;
  DirAnswer a{};
  std::string err;
  bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr *>(&la), llen) == 0 &&
            ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 && clen == sizeof cred &&
            cred.pid == static_cast<pid_t>(q.pid) && ask_over(s, q, &bytes, &a, deadline, &err);
  if (s >= 0) ::close(s);
  if (ok)
    write_full(fd, bytes.data(), bytes.size(), deadline);
  else
    send_none(fd, q.pid, q.inc, deadline);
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
