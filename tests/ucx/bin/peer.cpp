// A peer process of the UCX node tests.
//
// ucx_peer: makes its node, prints its worker address in hex on one line of
// standard output, then answers every data frame that comes with the same
// frame (on the connection it came on, next number) and prints "got CONN
// SEQ" for it, and "lost" when a peer is lost.  It runs until it is killed or its standard input ends.
//
// ucx_peer send N HEXADDR: connects to the worker at HEXADDR and sends N
// data frames (N 0: until the peer is lost), printing "echo SEQ" for each
// answer that comes back in order ("order" and exit 1 for one out of
// order); when the peer is lost it prints "lost"; at the end "answered A of
// S ok K" (A: sends whose outcome came, S: sends taken, K: those that
// succeeded) and exits 0.
//
// ucx_peer me: as the first form, but prints "me PID INC HEXADDR" (this
// process as the host directory names it); TRELK_HOST must be set.
//
// ucx_peer reach IP PID INC N: reaches process PID, incarnation INC, of the
// host IP through its directory and sends N frames as the send form does;
// "refused REASON" and exit 3 when it cannot be reached.
//
// ucx_peer squat PID INC HEXADDR: takes the abstract directory socket of
// process PID and answers every question with HEXADDR as the worker address
// of (PID, INC); prints "ready" once it listens.
//
// ucx_peer silent IP N: opens N connections to the directory of host IP
// (TRELK_UCX_PORT); on every second one it sends half a question, on the
// others nothing; prints "ready" once all are open and holds them until
// its standard input ends.
//
// ucx_peer fakedir IP MODE: a directory on IP (TRELK_UCX_PORT) that
// answers every question with an answer broken as MODE says (see
// broken_answer); prints "ready" once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "transport/tk_hostdir.h"
#include "transport/tk_internal.h"
#include "ucx_util.h"

namespace {

class EchoSink : public tk::UcxSink {
 public:
  tk::UcxNode *node = nullptr;
  void deliver(uint64_t peer, const tk::AmView &v, const void *body, const tk::HelloView &) override {
    if (v.kind != tk::kAmFrame) return;
    std::lock_guard<std::mutex> g(mu_);
    tk::AmHeader h = tk::am_header(tk::kAmFrame, v.conn, ++sent_[{peer, v.conn}], v.len);
    node->send(peer, h, body, v.len, nullptr, nullptr);
    std::printf("got %llu %u\n", static_cast<unsigned long long>(v.conn), v.seq);
    std::fflush(stdout);
  }
  void lost(uint64_t) override {
    std::printf("lost\n");
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> sent_;  // by peer and connection
};

// The client side: counts outcomes and prints what comes back.
class ClientSink : public tk::UcxSink {
 public:
  void deliver(uint64_t, const tk::AmView &v, const void *, const tk::HelloView &) override {
    std::lock_guard<std::mutex> g(mu);
    if (v.kind != tk::kAmFrame) return;
    if (v.seq != ++echoed) {
      std::printf("order %u\n", v.seq);
      std::fflush(stdout);
      ::_exit(1);
    }
    std::printf("echo %u\n", v.seq);
    std::fflush(stdout);
    cv.notify_all();
  }
  void lost(uint64_t) override {
    std::lock_guard<std::mutex> g(mu);
    is_lost = true;
    std::printf("lost\n");
    std::fflush(stdout);
    cv.notify_all();
  }
  static void done(void *arg, bool ok) {
    auto *c = static_cast<ClientSink *>(arg);
    std::lock_guard<std::mutex> g(c->mu);
    c->answered++;
    if (ok) c->ok++;
    c->cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  uint32_t echoed = 0;
  bool is_lost = false;
  uint64_t answered = 0, ok = 0;
};

ClientSink g_client;

// Sends frames on connection conn of peer p.
int client(tk::UcxNode *n, unsigned long frames, uint64_t p, uint64_t conn) {
  ClientSink &sink = g_client;
  uint64_t sent = 0;
  for (uint32_t i = 1; frames == 0 || i <= frames; i++) {
    {
      // At most 64 frames ahead of the answers, so a lost peer is seen
      // before the sends pile up.
      std::unique_lock<std::mutex> g(sink.mu);
      sink.cv.wait(g, [&] { return sink.is_lost || sink.echoed + 64 >= i; });
      if (sink.is_lost) break;
    }
    std::vector<uint8_t> f = data_frame("frame " + std::to_string(i));
    if (!n->send(p, tk::am_header(tk::kAmFrame, conn, i, static_cast<uint32_t>(f.size())), f.data(), f.size(),
                 ClientSink::done, &sink))
      break;
    sent++;
  }
  std::unique_lock<std::mutex> g(sink.mu);
  if (frames != 0) sink.cv.wait(g, [&] { return sink.is_lost || sink.echoed == frames; });
  sink.cv.wait(g, [&] { return sink.answered == sent; });
  std::printf("answered %llu of %llu ok %llu\n", static_cast<unsigned long long>(sink.answered),
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sink.ok));
  std::fflush(stdout);
  ::_exit(0);  // at once: the node goes with the process
}

// The answer a broken directory gives to question q.
std::vector<uint8_t> broken_answer(const tk::DirAsk &q, const std::string &mode) {
  const std::string addr = "not a worker address";
  tk::DirAnswer a = tk::dir_answer(tk::kDirFound, q.pid, q.inc, static_cast<uint32_t>(addr.size()));
  size_t keep = sizeof a + addr.size();
  if (mode == "magic") a.magic ^= 1;
  if (mode == "version") a.version++;
  if (mode == "kind") a.kind = 9;
  if (mode == "pid") a.pid++;
  if (mode == "inc") a.inc++;
  if (mode == "huge") a.len = static_cast<uint32_t>(tk::kDirMaxAddr + 1);
  if (mode == "empty") a.len = 0;
  if (mode == "none-with-address") a.kind = tk::kDirNone;
  if (mode == "cut") a.len += 100;  // promises more than comes before the end
  if (mode == "short") keep = sizeof a - 1;
  std::vector<uint8_t> v(sizeof a + addr.size());
  std::memcpy(v.data(), &a, sizeof a);
  std::memcpy(v.data() + sizeof a, addr.data(), addr.size());
  v.resize(keep);
  return v;
}

// Serves listener lfd: each question gets answer(question) and the end.
template <class F>
int serve_answers(int lfd, F answer) {
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 1;
    tk::DirAsk q{};
    if (::recv(fd, &q, sizeof q, MSG_WAITALL) == static_cast<ssize_t>(sizeof q)) {
      std::vector<uint8_t> v = answer(q);
      ssize_t w = ::send(fd, v.data(), v.size(), MSG_NOSIGNAL);
      (void)w;
    }
    ::close(fd);
  }
}

int fakedir(const char *ip, const std::string &mode) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(tk::ucx_port());
  int one = 1;
  if (lfd < 0 || ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::inet_pton(AF_INET, ip, &a.sin_addr) != 1 || ::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(lfd, 16) != 0) {
    std::perror("ucx_peer fakedir");
    return 1;
  }
  return serve_answers(lfd, [&](const tk::DirAsk &q) { return broken_answer(q, mode); });
}

int silent(const char *ip, int n) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(tk::ucx_port());
  if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) return 2;
  std::vector<int> fds;
  const tk::DirAsk q = tk::dir_ask(a.sin_addr.s_addr, 1, 1);
  for (int i = 0; i < n; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      std::perror("ucx_peer silent");
      return 1;
    }
    if (i % 2 == 1 && ::send(fd, &q, sizeof q / 2, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof q / 2)) return 1;
    fds.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

int squat(uint32_t pid, uint64_t inc, const std::string &hex) {
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = tk::dir_local_name(pid);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(lfd, 16) != 0) {
    std::perror("ucx_peer squat");
    return 1;
  }
  const std::vector<uint8_t> addr = from_hex(hex);
  return serve_answers(lfd, [&](const tk::DirAsk &) {
    tk::DirAnswer h = tk::dir_answer(tk::kDirFound, pid, inc, static_cast<uint32_t>(addr.size()));
    std::vector<uint8_t> v(sizeof h);
    std::memcpy(v.data(), &h, sizeof h);
    v.insert(v.end(), addr.begin(), addr.end());
    return v;
  });
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "squat") == 0)
    return squat(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), std::strtoull(argv[3], nullptr, 10),
                 argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "fakedir") == 0) return fakedir(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "silent") == 0) return silent(argv[2], std::atoi(argv[3]));
  std::string err;
  tk::UcxNode *n = tk::ucx_node(&err);
  if (n == nullptr) {
    std::fprintf(stderr, "ucx_peer: %s\n", err.c_str());
    return 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) {
    n->set_sink(&g_client);
    std::vector<uint8_t> a = from_hex(argv[3]);
    uint64_t p = n->connect(a.data(), a.size(), &err);
    if (p == 0) {
      std::fprintf(stderr, "ucx_peer: %s\n", err.c_str());
      return 2;
    }
    return client(n, std::strtoul(argv[2], nullptr, 10), p, 1);
  }
  if (argc == 6 && std::strcmp(argv[1], "reach") == 0) {
    n->set_sink(&g_client);
    uint32_t host = 0;
    if (!tk::parse_ipv4(argv[2], std::strlen(argv[2]), &host)) return 2;
    uint64_t p = n->reach(host, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                          std::strtoull(argv[4], nullptr, 10), &err);
    if (p == 0) {
      std::printf("refused %s\n", err.c_str());
      std::fflush(stdout);
      ::_exit(3);
    }
    // A connection id of this process's own: the echoing peer numbers its
    // answers per connection and may see one client's endpoint again.
    return client(n, std::strtoul(argv[5], nullptr, 10), p, static_cast<uint64_t>(::getpid()));
  }
  static EchoSink sink;
  sink.node = n;
  n->set_sink(&sink);
  if (argc == 2 && std::strcmp(argv[1], "me") == 0) {
    tk::Proc &me = tk::proc();
    std::printf("me %d %llu %s\n", static_cast<int>(me.pid), static_cast<unsigned long long>(me.inc),
                to_hex(n->address()).c_str());
  } else {
    std::printf("%s\n", to_hex(n->address()).c_str());
  }
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  n->set_sink(nullptr);
  return 0;
}
