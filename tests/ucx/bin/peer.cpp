// A peer process of the UCX node tests.
//
// ucx_peer: makes its node, prints its worker address in hex on one line of
// standard output, then answers every data frame that comes with the same
// frame (on the connection it came on, next number) and prints "got CONN
// SEQ" for it.  It runs until it is killed or its standard input ends.
//
// ucx_peer send N HEXADDR: connects to the worker at HEXADDR and sends N
// data frames (N 0: until the peer is lost), printing "echo SEQ" for each
// answer that comes back in order ("order" and exit 1 for one out of
// order); when the peer is lost it prints "lost"; at the end "answered A of
// S ok K" (A: sends whose outcome came, S: sends taken, K: those that
// succeeded) and exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "ucx_util.h"

namespace {

class EchoSink : public tk::UcxSink {
 public:
  tk::UcxNode *node = nullptr;
  void deliver(uint64_t peer, const tk::AmView &v, const void *body, const tk::HelloView &) override {
    if (v.kind != tk::kAmFrame) return;
    std::lock_guard<std::mutex> g(mu_);
    tk::AmHeader h = tk::am_header(tk::kAmFrame, v.conn, ++sent_[v.conn], v.len);
    node->send(peer, h, body, v.len, nullptr, nullptr);
    std::printf("got %llu %u\n", static_cast<unsigned long long>(v.conn), v.seq);
    std::fflush(stdout);
  }
  void lost(uint64_t) override {}

 private:
  std::mutex mu_;
  std::map<uint64_t, uint32_t> sent_;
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

int client(tk::UcxNode *n, unsigned long frames, const std::string &hex) {
  static ClientSink sink;
  n->set_sink(&sink);
  std::vector<uint8_t> a = from_hex(hex);
  std::string err;
  uint64_t p = n->connect(a.data(), a.size(), &err);
  if (p == 0) {
    std::fprintf(stderr, "ucx_peer: %s\n", err.c_str());
    return 2;
  }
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
    if (!n->send(p, tk::am_header(tk::kAmFrame, 1, i, static_cast<uint32_t>(f.size())), f.data(), f.size(),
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

}  // namespace

int main(int argc, char **argv) {
  std::string err;
  tk::UcxNode *n = tk::ucx_node(&err);
  if (n == nullptr) {
    std::fprintf(stderr, "ucx_peer: %s\n", err.c_str());
    return 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) return client(n, std::strtoul(argv[2], nullptr, 10), argv[3]);
  static EchoSink sink;
  sink.node = n;
  n->set_sink(&sink);
  std::printf("%s\n", to_hex(n->address()).c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  n->set_sink(nullptr);
  return 0;
}
