// A peer process of the UCX node tests.  It makes its node, prints its worker
// address in hex on one line of standard output, then answers every data
// frame that comes with the same frame (on the connection it came on, next
// number) and prints "got CONN SEQ" for it.  It runs until it is killed or
// its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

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

}  // namespace

int main() {
  std::string err;
  tk::UcxNode *n = tk::ucx_node(&err);
  if (n == nullptr) {
    std::fprintf(stderr, "ucx_peer: %s\n", err.c_str());
    return 1;
  }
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
