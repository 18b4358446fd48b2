// The daemon's TCP service and its client: a starting process sends one
// 80-byte request, the daemon answers with the same record carrying its
// transport address, pid, SHPD information and segment key.
//
// The service runs on a thread of its own and never blocks on one peer:
// every connection is non-blocking, has a deadline for its whole exchange
// and may send and receive its record in pieces; at most
// MSGQ_DAEMON_CONNS are served at once. A connection that fails in any way
// is closed and the service goes on; writes never raise SIGPIPE. Only
// peers of this host are served (loopback, or one of the host's addresses).
//
// The client has a deadline for its whole exchange as well, so that a
// daemon that does not answer cannot hold a starting thread (or the
// process lock some callers hold) for long.
#include "msgq_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// A host address beyond this count is left out of the list, so same_host does not recognise a peer
// that uses it.
constexpr uint32_t kLocalAddrs = 32;  // IPv4 addresses of the host kept
}  // namespace

// Made by msgq_tcp_listen, handed to the thread by msgq_spawn_tcp_listener and freed by
// msgq_tcp_stop. While the thread runs, the connections, the address list and accept_after are its
// own and need no lock; from outside only stop and wakefd are touched until the join.
struct msgq_tcp_service {
  int lfd;
  int wakefd;  // written to stop the service
  pthread_t thread;
  // Set once thread holds a real thread; msgq_tcp_stop joins only then, so a service that listened
  // but was never spawned can be torn down too.
  uint32_t started;
  uint32_t stop;  // atomic
  msgq_tctx *tctx;
  // Filled before pthread_create and not written afterwards, so the thread reads it without a
  // lock.
  msgq_daemon_reply_src src;
  uint64_t accept_after;  // accepting pauses after a failure (timecb us)
  uint64_t ifaddrs_at;    // when the host's addresses were last read
  uint32_t nlocal;
  // In network byte order, as same_host compares them with the peer's raw address.
  uint32_t local[kLocalAddrs];
  msgq_tcp_conn conns[MSGQ_DAEMON_CONNS];
};

namespace {

constexpr uint32_t kProtocolTcp = 6;
constexpr uint32_t kAcceptPauseMs = 100;  // after accept itself fails
constexpr uint32_t kIfaddrsEveryMs = 1000;
constexpr uint32_t kIdleWaitMs = 1000;  // poll time-out without connections
constexpr uint32_t kMaxPid = 4194304;
constexpr size_t kSpillBytes = 512;
constexpr int kSpillReads = 8;  // at most 4 KiB taken

// Trace of the client exchange: through the thread context when there is
// one, else (process begin) as an alert when tracing is on.
#define XTRC(p, t, ...)                         \
  do {                                          \
    if (t)                                      \
      MSGQ_TRC((t), 1, nullptr, __VA_ARGS__);   \
    else if ((p)->trc_on)                       \
      msgq_default_alert(nullptr, __VA_ARGS__); \
  } while (0)

// Returns buf so that a call can stand inside a trace's argument list; INET_ADDRSTRLEN bytes hold
// every IPv4 address.
const char *ip_text(uint32_t ip_net, char *buf, size_t len) {
  in_addr a{ip_net};
  if (!inet_ntop(AF_INET, &a, buf, socklen_t(len))) snprintf(buf, len, "?");
  return buf;
}

bool set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

uint32_t ms_until(uint64_t deadline) {
  uint64_t now = timecb();
  // Rounded up, so 0 means the deadline is reached: 1 us left gives 1 ms, 2500 us give 3 ms.
  // Rounding down would make wait_fd give up early and the service's poll spin through the last
  // millisecond.
  return deadline > now ? uint32_t((deadline - now + 999) / 1000) : 0;
}

// Waits until fd is ready for events or the deadline passes.
bool wait_fd(int fd, short events, uint64_t deadline) {
  for (;;) {
    // Taken afresh on each pass, so interrupted polls cannot stretch the wait beyond the deadline.
    uint32_t ms = ms_until(deadline);
    if (ms == 0) return false;
    pollfd pfd{fd, events, 0};
    int rc = poll(&pfd, 1, int(ms));
    // An error or hang-up on the socket counts as ready too; the caller's next socket call then
    // reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// ---- the service -----------------------------------------------------------

void refresh_local(msgq_tcp_service *s) {
  // Cleared first: if getifaddrs fails the list stays empty and ifaddrs_at keeps its old value, so
  // only loopback and the context's own address pass until a later read succeeds.
  s->nlocal = 0;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return;
  // An interface without an address has a null ifa_addr, hence the test before its family is read.
  for (ifaddrs *a = list; a && s->nlocal < kLocalAddrs; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
      s->local[s->nlocal++] = reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr;
  freeifaddrs(list);
  s->ifaddrs_at = timecb();
}

bool same_host(msgq_tcp_service *s, uint32_t ip_net) {
  if ((ntohl(ip_net) >> 24) == 127 || ip_net == s->tctx->ip) return true;
  // The first pass uses the list as it stands. Only if that misses and the list is at least a
  // second old is it read again and searched once more; otherwise the peer is refused without
  // another getifaddrs call.
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t i = 0; i < s->nlocal; i++)
      if (s->local[i] == ip_net) return true;
    // The host's addresses may have changed: read them again, at most once
    // a second.
    if (pass == 0 && timecb() - s->ifaddrs_at >= uint64_t(kIfaddrsEveryMs) * 1000u)
      refresh_local(s);
    else
      break;
  }
  return false;
}

void conn_close(msgq_tcp_conn *c) {
  // Tests the descriptor and not the state, because msgq_tcp_conn_took sets a connection to
  // msgqcnFREE while its socket is still open.
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  c->state = msgqcnFREE;
}

void accept_all(msgq_tcp_service *s) {
  msgq_tctx *t = s->tctx;
  char ip[INET_ADDRSTRLEN];
  // Refused and busy connections count towards the bound as well, so a flood of connects cannot
  // keep the thread from the connections it serves; poll reports what is still queued on the next
  // pass.
  for (uint32_t n = 0; n < MSGQ_DAEMON_CONNS; n++) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // The flags are given here because on Linux an accepted socket does not inherit O_NONBLOCK
    // from the listening one.
    int fd = accept4(s->lfd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
      MSGQ_TRC(t, 1, nullptr, "accept() failed\n");
      // After an error such as running out of descriptors the connection stays queued and lfd
      // stays readable. Leaving lfd out of the poll set for a while keeps the loop from spinning
      // on it.
      s->accept_after = timecb() + uint64_t(kAcceptPauseMs) * 1000u;
      return;
    }
    const uint16_t port = ntohs(sa.sin_port);
    if (sa.sin_family != AF_INET || !same_host(s, sa.sin_addr.s_addr)) {
      MSGQ_TRC(t, 1, nullptr, "daemon refused connection from %s:%u (not this host)\n",
               ip_text(sa.sin_addr.s_addr, ip, sizeof ip), port);
      close(fd);
      continue;
    }
    msgq_tcp_conn *c = nullptr;
    for (auto &x : s->conns)
      if (x.state == msgqcnFREE) {
        c = &x;
        break;
      }
    // Closing at once tells the peer there is no room, where leaving it unserved would let it wait
    // out its own deadline.
    if (!c) {
      MSGQ_TRC(t, 1, nullptr, "daemon busy: connection from %s:%u closed\n", ip_text(sa.sin_addr.s_addr, ip, sizeof ip),
               port);
      close(fd);
      continue;
    }
    MSGQ_TRC(t, 1, nullptr, "daemon accepted connection from %s:%u\n", ip_text(sa.sin_addr.s_addr, ip, sizeof ip),
             port);
    c->fd = fd;
    c->state = msgqcnREAD;
    c->done = 0;
    c->peer_ip = sa.sin_addr.s_addr;
    c->peer_port = port;
    // Set once and not moved by progress, so a peer that trickles single bytes is still cut off in
    // time.
    c->deadline = timecb() + uint64_t(MSGQ_DAEMON_CONN_TIMEOUT_MS) * 1000u;
  }
}

// Moves one connection on as far as its socket lets it.
void conn_step(msgq_tcp_service *s, msgq_tcp_conn *c) {
  msgq_tctx *t = s->tctx;
  char ip[INET_ADDRSTRLEN];
  // A whole request turns the state to msgqcnWRITE, which ends this loop and enters the next one,
  // so the reply is tried in the same call without another poll.
  while (c->state == msgqcnREAD) {
    // While reading, done is below the record size, so the length asked for is never 0 and a
    // result of 0 can only mean end of file.
    ssize_t n = recv(c->fd, c->rec + c->done, MSGQ_DAEMON_INFO_BYTES - c->done, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      MSGQ_TRC(t, 1, nullptr, "daemon remote read returned %zd\n", n);
      conn_close(c);
      return;
    }
    if (msgq_tcp_conn_took(t, &s->src, c, size_t(n)) == msgqcsFAILED) {
      conn_close(c);
      return;
    }
    if (c->state == msgqcnFREE) {  // answered without a reply
      conn_close(c);
      return;
    }
  }
  while (c->state == msgqcnWRITE) {
    ssize_t n = send(c->fd, c->rec + c->done, MSGQ_DAEMON_INFO_BYTES - c->done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      MSGQ_TRC(t, 1, nullptr, "msg write returned %zd to %s:%u\n", n, ip_text(c->peer_ip, ip, sizeof ip), c->peer_port);
      conn_close(c);
      return;
    }
    c->done += uint32_t(n);
    if (c->done == MSGQ_DAEMON_INFO_BYTES) {
      // Bytes the peer sent beyond its record are taken first: closing with
      // them unread would reset the connection and could lose the reply.
      char spill[kSpillBytes];
      // Bounded, so a peer that keeps sending cannot hold the thread here; an empty socket, end of
      // file or an error ends it sooner.
      for (int i = 0; i < kSpillReads && recv(c->fd, spill, sizeof spill, MSG_DONTWAIT) > 0; i++) {
      }
      conn_close(c);
    }
  }
}

void *listener_main(void *arg) {
  auto *s = static_cast<msgq_tcp_service *>(arg);
  msgq_tctx *t = s->tctx;
  char ip[INET_ADDRSTRLEN];
  pollfd fds[2 + MSGQ_DAEMON_CONNS];
  // Runs parallel to fds: the connection behind each entry, or null for the wake and listening
  // descriptors.
  msgq_tcp_conn *owner[2 + MSGQ_DAEMON_CONNS];
  while (!msgq_aload32(s->stop)) {
    uint64_t now = timecb();
    uint32_t n = 0;
    fds[n] = {s->wakefd, POLLIN, 0};
    owner[n++] = nullptr;
    const bool accepting = now >= s->accept_after;
    if (accepting) {
      fds[n] = {s->lfd, POLLIN, 0};
      owner[n++] = nullptr;
    }
    // Becomes the earliest moment something is due. With nothing but a connection that has 300 ms
    // left, poll waits 300 ms and not the idle second; during an accept pause it waits 100 ms at
    // most, so accepting resumes on time.
    uint64_t next = now + uint64_t(accepting ? kIdleWaitMs : kAcceptPauseMs) * 1000u;
    for (auto &c : s->conns) {
      if (c.state == msgqcnFREE) continue;
      if (now >= c.deadline) {
        MSGQ_TRC(t, 1, nullptr, "connection from %s:%u timed out\n", ip_text(c.peer_ip, ip, sizeof ip), c.peer_port);
        conn_close(&c);
        continue;
      }
      if (c.deadline < next) next = c.deadline;
      fds[n] = {c.fd, short(c.state == msgqcnREAD ? POLLIN : POLLOUT), 0};
      owner[n++] = &c;
    }
    int rc = poll(fds, n, int(ms_until(next)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      MSGQ_TRC(t, 1, nullptr, "daemon poll failed errno %u\n", unsigned(errno));
      continue;
    }
    // The eventfd is written only to stop the service, so it is left unread.
    if (fds[0].revents) break;
    // Starts past the entries whose owner is null: two when lfd is polled, one during a pause.
    // Stepping connections before accepting lets accept_all reuse the slots they free in this same
    // pass.
    for (uint32_t i = accepting ? 2 : 1; i < n; i++)
      if (fds[i].revents && owner[i]->state != msgqcnFREE) conn_step(s, owner[i]);
    if (accepting && fds[1].revents) accept_all(s);
  }
  for (auto &c : s->conns)
    if (c.state != msgqcnFREE) conn_close(&c);
  return nullptr;
}

}  // namespace

// Turns the request into the reply in place. The type stays msgqdrqINFO, which
// msgq_daemon_reply_check insists on, and fields not set here go back as the peer sent them.
uint32_t msgq_daemon_answer(const msgq_daemon_reply_src *src, msgq_daemon_info *rec) {
  switch (rec->type_msgq_daemon_info) {
    case msgqdrqINFO:
      memcpy(rec->addr_msgq_daemon_info, src->addr, sizeof rec->addr_msgq_daemon_info);
      rec->pid_msgq_daemon_info = src->pid;
      rec->shpd_msgq_daemon_info = src->shpd_enabled;
      rec->start_msgq_daemon_info = src->start;
      rec->shpdinfo_msgq_daemon_info = src->shpd_info;
      rec->shmkey_msgq_daemon_info = src->shm_key;
      return msgqdaREPLY;
    case msgqdrqCLOSE: return msgqdaCLOSE;
    default: return msgqdaINVALID;
  }
}

// Accounts for n bytes the caller has already put at rec + done. It does no socket work and closes
// nothing: on msgqcsFAILED, or on msgqcsDONE with state msgqcnFREE, the caller must call
// conn_close.
uint32_t msgq_tcp_conn_took(msgq_tctx *tctx, const msgq_daemon_reply_src *src, msgq_tcp_conn *c, size_t n) {
  if (n == 0) {
    // The peer closed before its record was whole.
    MSGQ_TRC(tctx, 1, nullptr, "daemon remote read returned %zd\n", ssize_t(c->done));
    return msgqcsFAILED;
  }
  // Keeps done within the record: with 50 of 80 bytes held, 30 more complete it and 31 fail.
  if (n > MSGQ_DAEMON_INFO_BYTES - c->done) return msgqcsFAILED;
  c->done += uint32_t(n);
  if (c->done < MSGQ_DAEMON_INFO_BYTES) return msgqcsMORE;
  auto *rec = reinterpret_cast<msgq_daemon_info *>(c->rec);
  switch (msgq_daemon_answer(src, rec)) {
    case msgqdaREPLY:
      c->state = msgqcnWRITE;
      // From here done counts the bytes sent, no longer those received.
      c->done = 0;
      break;
    case msgqdaCLOSE: c->state = msgqcnFREE; break;
    default:
      MSGQ_TRC(tctx, 1, nullptr, "invalid daemon msg\n");
      c->state = msgqcnFREE;
      break;
  }
  return msgqcsDONE;
}

// Shared by the service and the client. Returns a descriptor the caller owns, or -1 with nothing
// left open; addr must point to a sockaddr_in whatever the domain, as its size is passed to bind.
int bound_socket(msgq_pctx *pctx, int domain, int type, int protocol, const void *addr) {
  int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    if (pctx->trc_on) msgq_default_alert(nullptr, "socket(%d, %d, %d) failed\n", domain, type, protocol);
    return -1;
  }
  int one = 1;
  // Must come before bind: it lets a restarted daemon take its port while old connections linger
  // in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    if (pctx->trc_on) msgq_default_alert(nullptr, "setsockopt(SO_REUSEADDR) failed\n");
    close(fd);
    return -1;
  }
  if (bind(fd, static_cast<const sockaddr *>(addr), sizeof(sockaddr_in)) != 0) {
    // Tracing and close may change errno, and msgq_tcp_listen prints it.
    int e = errno;
    if (pctx->trc_on) msgq_default_alert(nullptr, "bind() failed\n");
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

msgqerr msgq_tcp_listen(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  char ip[INET_ADDRSTRLEN];
  auto *s = static_cast<msgq_tcp_service *>(msgq_default_malloc(p, sizeof(msgq_tcp_service)));
  if (!s) {
    MSGQ_FAIL(tctx, "no memory for the TCP service\n");
    return msgqerrNOMEM;
  }
  memset(static_cast<void *>(s), 0, sizeof *s);
  // Zero is a valid descriptor, so the zeroed fields need a value that means none.
  s->lfd = s->wakefd = -1;
  s->tctx = tctx;
  for (auto &c : s->conns) c.fd = -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(p->daemon_port);
  addr.sin_addr.s_addr = p->ip;
  s->lfd = bound_socket(p, AF_INET, SOCK_STREAM, kProtocolTcp, &addr);
  // The eventfd is made last, so whichever step fails, lfd is the only descriptor to close.
  if (s->lfd < 0 || !set_nonblocking(s->lfd) || listen(s->lfd, MSGQ_DAEMON_BACKLOG) != 0 ||
      (s->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    MSGQ_FAIL(tctx, "cannot listen on %s:%u: %s\n", ip_text(p->ip, ip, sizeof ip), unsigned(p->daemon_port),
              strerror(errno));
    if (s->lfd >= 0) close(s->lfd);
    msgq_default_free(p, s);
    return msgqerrFAIL;
  }
  refresh_local(s);
  // Published only when everything worked; after a failure msgq_tcp_stop finds no new service.
  // Peers may already connect and wait in the backlog until the thread is spawned.
  p->tcp = s;
  return msgqerrNONE;
}

msgqerr msgq_spawn_tcp_listener(msgq_tctx *tctx) {
  msgq_pctx *p = tctx->pctx;
  // Needs an earlier msgq_tcp_listen that succeeded. The values below are copied, so they must be
  // final by now: later changes in the process context do not reach the replies.
  msgq_tcp_service *s = p->tcp;
  memcpy(s->src.addr, tctx->port_addr, sizeof s->src.addr);
  s->src.pid = p->pid;
  s->src.start = p->start_time;
  s->src.shpd_enabled = p->shpd_enabled;
  s->src.shpd_info = p->shpd_info;
  s->src.shm_key = p->shm_key;
  if (pthread_create(&s->thread, nullptr, &listener_main, s) != 0) {
    MSGQ_FAIL(tctx, "thread create failed\n");
    // The service stays in p->tcp with started at 0, and msgq_tcp_stop still releases it.
    return msgqerrFAIL;
  }
  s->started = 1;
  return msgqerrNONE;
}

void msgq_tcp_stop(msgq_pctx *pctx) {
  msgq_tcp_service *s = pctx->tcp;
  if (!s) return;
  if (s->started) {
    // Set before the wake-up write, so the thread stops even if that write fails.
    msgq_astore32(s->stop, 1);
    uint64_t one = 1;
    if (write(s->wakefd, &one, sizeof one) < 0) {
      // The stop word is set: the service sees it within its poll time-out.
    }
    // The thread uses s and both descriptors until it returns, so closing and freeing have to wait
    // for the join.
    pthread_join(s->thread, nullptr);
  }
  close(s->lfd);
  close(s->wakefd);
  pctx->tcp = nullptr;
  msgq_default_free(pctx, s);
}

// ---------------------------------------------------------------------------
// Client side.

msgqerr msgq_daemon_reply_check(const uint8_t *buf, size_t n, msgq_daemon_info *out, const char **why) {
  if (n != MSGQ_DAEMON_INFO_BYTES) {
    *why = "short reply";
    return msgqerrFAIL;
  }
  // Copied before the content is checked, so after a failure out may hold a refused reply; use it
  // only on msgqerrNONE.
  memcpy(out, buf, sizeof *out);
  if (out->type_msgq_daemon_info != msgqdrqINFO) {
    *why = "reply of another type";
    return msgqerrFAIL;
  }
  // Zero in daemon_pid means no daemon is known, so a reply carrying it could not be told from no
  // answer.
  if (out->pid_msgq_daemon_info == 0 || out->pid_msgq_daemon_info > kMaxPid) {
    *why = "reply without a daemon pid";
    return msgqerrFAIL;
  }
  if (out->shmkey_msgq_daemon_info == 0) {
    *why = "reply without a segment key";
    return msgqerrFAIL;
  }
  *why = nullptr;
  return msgqerrNONE;
}

void msgq_daemon_exchange(msgq_pctx *p, msgq_tctx *t) {
  // Nothing is returned: success shows as a non-zero daemon_pid, and every failure leaves it 0, so
  // a later call asks again.
  if (p->daemon || p->daemon_port == 0) return;
  pthread_mutex_lock(&p->exchange_lock);
  if (msgq_aload32(p->daemon_pid) != 0) {  // another thread has just asked
    pthread_mutex_unlock(&p->exchange_lock);
    return;
  }
  // One deadline covers connecting, sending and receiving together; time spent in one step is gone
  // for the next.
  const uint64_t deadline = timecb() + uint64_t(MSGQ_DAEMON_CLIENT_TIMEOUT_MS) * 1000u;
  char ip[INET_ADDRSTRLEN];
  ip_text(p->ip, ip, sizeof ip);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = p->ip;
  // The port is left 0, so the kernel picks one, while the fixed address makes the daemon see
  // p->ip as the peer.
  int fd = bound_socket(p, AF_INET, SOCK_STREAM, kProtocolTcp, &self);
  if (fd < 0 || !set_nonblocking(fd)) {
    if (fd >= 0) close(fd);
    pthread_mutex_unlock(&p->exchange_lock);
    return;
  }
  sockaddr_in daemon{};
  daemon.sin_family = AF_INET;
  daemon.sin_port = htons(p->daemon_port);
  daemon.sin_addr.s_addr = p->ip;
  XTRC(p, t, "connecting to %s:%u\n", ip, unsigned(p->daemon_port));
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&daemon), sizeof daemon) == 0;
  if (!ok && errno == EINPROGRESS && wait_fd(fd, POLLOUT, deadline)) {
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only says that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!ok) {
    XTRC(p, t, "connect() to daemon failed\n");
    close(fd);
    pthread_mutex_unlock(&p->exchange_lock);
    return;
  }
  XTRC(p, t, "connected to %s:%u\n", ip, unsigned(p->daemon_port));

  msgq_daemon_info req{};
  req.type_msgq_daemon_info = msgqdrqINFO;
  const auto *out = reinterpret_cast<const uint8_t *>(&req);
  size_t sent = 0;
  while (sent < sizeof req) {
    ssize_t n = send(fd, out + sent, sizeof req - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    // Only an interrupted call or a full buffer that drains in time is tried again; when wait_fd
    // reaches the deadline the condition is false and the exchange is given up.
    if (n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, deadline))))
      continue;
    XTRC(p, t, "msg write returned %zd\n", n);
    close(fd);
    pthread_mutex_unlock(&p->exchange_lock);
    return;
  }
  alignas(8) uint8_t buf[MSGQ_DAEMON_INFO_BYTES];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = recv(fd, buf + got, sizeof buf - got, MSG_DONTWAIT);
    if (n > 0) {
      got += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLIN, deadline))))
      continue;
    // No error path of its own: msgq_daemon_reply_check refuses whatever is incomplete as a short
    // reply.
    break;  // end of file, an error or the deadline
  }
  close(fd);
  msgq_daemon_info rep;
  const char *why = nullptr;
  if (msgq_daemon_reply_check(buf, got, &rep, &why) != msgqerrNONE) {
    XTRC(p, t, "read from daemon returned %zd\n", ssize_t(got));
    XTRC(p, t, "daemon reply refused: %s\n", why);
    pthread_mutex_unlock(&p->exchange_lock);
    return;
  }
  memcpy(p->daemon_addr, rep.addr_msgq_daemon_info, sizeof p->daemon_addr);
  p->shpd_enabled = rep.shpd_msgq_daemon_info;
  p->shpd_info = rep.shpdinfo_msgq_daemon_info;
  p->shm_key = rep.shmkey_msgq_daemon_info;
  p->daemon_start = rep.start_msgq_daemon_info;
  // Stored last, after the fields it vouches for, because a non-zero pid is what marks the daemon
  // as known.
  msgq_astore32(p->daemon_pid, rep.pid_msgq_daemon_info);
  if (p->shpd_enabled && p->trc_on) msgq_default_alert(nullptr, "MSGQ enabled with SHPD support\n");
  pthread_mutex_unlock(&p->exchange_lock);
}

uint32_t msgq_get_daemon_pid(msgq_tctx *tctx) {
  // Returns at once when the pid is known, after taking the exchange lock; otherwise it may block
  // for the client time-out, and the result is 0 if no daemon answered.
  msgq_daemon_exchange(tctx->pctx, tctx);
  return msgq_aload32(tctx->pctx->daemon_pid);
}
