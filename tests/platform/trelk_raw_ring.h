// A raw peer of the shared-memory road: a connection to a port whose
// hello hands over a ring the test (or fuzz target) made itself, so that it
// can write into the ring whatever it likes, well formed or not, and move
// the ring's tail as it pleases.
#ifndef TESTS_PLATFORM_TRELK_RAW_RING_H
#define TESTS_PLATFORM_TRELK_RAW_RING_H

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "transport/tk_frame.h"
#include "transport/tk_ring.h"
#include "transport/tk_wire.h"
#include "trelk/trelk.h"

namespace tkt {

struct RawRing {
  int s = -1;  // the connection's socket
  int memfd = -1, wake = -1, room = -1;
  tk::RingHdr *hdr = nullptr;
  uint8_t *data = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;  // bytes written (published or not)

  // How the ring handed over differs from a good one.
  enum Flaw { kNone, kUnsealed, kOtherName, kBadMagic, kNoEventfd };

  RawRing() = default;
  RawRing(const RawRing &) = delete;
  RawRing &operator=(const RawRing &) = delete;
  ~RawRing() { close_all(); }

  // Connects to port `to` and hands over a ring of size data bytes with
  // the hello (sent from port number srcport of this process).
  bool open(const trelk_pid &to, uint64_t data_bytes = 4096, Flaw flaw = kNone, uint16_t srcport = 40000) {
    size = data_bytes;
    s = tk::uds_wire().connect(to);
    if (s < 0) return false;
    memfd = ::memfd_create(flaw == kOtherName ? "not-a-ring" : tk::kRingName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    room = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (memfd < 0 || wake < 0 || room < 0) return false;
    if (::ftruncate(memfd, static_cast<off_t>(tk::kRingHdrBytes + size)) != 0) return false;
    void *p = ::mmap(nullptr, tk::kRingHdrBytes + size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) return false;
    if (flaw != kUnsealed && ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return false;
    hdr = new (p) tk::RingHdr();
    hdr->magic = flaw == kBadMagic ? 0 : tk::kRingMagic;
    hdr->version = tk::kRingVersion;
    data = static_cast<uint8_t *>(p) + tk::kRingHdrBytes;
    tk::Hello h{};
    h.f.magic = tk::kFrameMagic;
    h.f.type = tk::kFrameHello;
    h.from.magic_trelk_pid = TRELK_PID_MAGIC;
    h.from.pid_trelk_pid = static_cast<uint32_t>(::getpid());
    h.from.port_trelk_pid = srcport;
    h.from.inc_trelk_pid = 1;
    h.f.len = static_cast<uint32_t>(tk::kHelloMin - sizeof h.f);
    int fds[3] = {memfd, flaw == kNoEventfd ? memfd : wake, room};
    iovec v{&h, tk::kHelloMin};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof fds)] = {};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(cm), fds, sizeof fds);
    return ::sendmsg(s, &m, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(tk::kHelloMin);
  }

  // Writes n raw bytes at pos (wrapping), without publishing them.
  void raw(const void *bytes, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < n; i++) data[(pos + i) & (size - 1)] = b[i];
    pos += n;
  }
  // Makes everything up to tail visible (tail need not be pos: a hostile
  // peer moves it as it likes) and wakes the consumer.
  void publish(uint64_t tail) {
    hdr->tail.store(tail, std::memory_order_release);
    uint64_t one = 1;
    ssize_t r = ::write(wake, &one, sizeof one);
    (void)r;
  }
  void publish() { publish(pos); }
  // A well-formed data frame with payload text, published.
  void frame(const std::string &text) {
    std::string f = data_frame(text);
    tk::RingRec r{static_cast<uint32_t>(f.size()), tk::kRecFrame};
    raw(&r, sizeof r);
    raw(f.data(), f.size());
    static const uint8_t zero[tk::kRecAlign] = {};
    raw(zero, tk::ring_rec_bytes(f.size()) - sizeof r - f.size());
    publish();
  }
  static std::string data_frame(const std::string &text) {
    tk::Frame hdr{tk::kFrameMagic, tk::kFrameData, 7, static_cast<uint32_t>(text.size()), 0};
    std::string f(reinterpret_cast<const char *>(&hdr), sizeof hdr);
    return f + text;
  }
  void close_all() {
    if (hdr) ::munmap(hdr, tk::kRingHdrBytes + size);
    hdr = nullptr;
    for (int *fd : {&s, &memfd, &wake, &room})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }
};

}  // namespace tkt

#endif  // TESTS_PLATFORM_TRELK_RAW_RING_H
