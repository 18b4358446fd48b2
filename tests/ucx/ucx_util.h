// Helpers of the UCX node tests: a sink that records what the node hands
// over, and the hex form of a worker address handed between processes.
#ifndef TESTS_UCX_UCX_UTIL_H
#define TESTS_UCX_UCX_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "child_proc.h"
#include "transport/tk_ucx.h"
#include "ucx_text.h"

struct Got {
  uint64_t peer;
  uint16_t kind;
  uint64_t conn;
  uint32_t seq;
  std::vector<uint8_t> body;
};

class RecordingSink : public tk::UcxSink {
 public:
  void deliver(uint64_t peer, const tk::AmView &v, const void *body, const tk::HelloView &) override {
    std::lock_guard<std::mutex> g(mu);
    const auto *b = static_cast<const uint8_t *>(body);
    got.push_back(Got{peer, v.kind, v.conn, v.seq, std::vector<uint8_t>(b, b + v.len)});
    cv.notify_all();
  }
  void lost(uint64_t peer) override {
    std::lock_guard<std::mutex> g(mu);
    lost_peers.push_back(peer);
    cv.notify_all();
  }
  // Waits until pred() holds (under the lock).
  template <class P>
  void wait(P pred) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, pred);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  std::vector<uint64_t> lost_peers;
};

inline std::string to_hex(const std::vector<uint8_t> &v) { return ucxt::hex_of(v.data(), v.size()); }

inline std::vector<uint8_t> from_hex(const std::string &s) { return ucxt::unhex(s); }

// A data frame of the transport carrying payload.
inline std::vector<uint8_t> data_frame(const std::string &payload) {
  tk::Frame f{tk::kFrameMagic, tk::kFrameData, 1, static_cast<uint32_t>(payload.size()), 0};
  std::vector<uint8_t> v(sizeof f + payload.size());
  std::memcpy(v.data(), &f, sizeof f);
  std::memcpy(v.data() + sizeof f, payload.data(), payload.size());
  return v;
}

#endif  // TESTS_UCX_UCX_UTIL_H
