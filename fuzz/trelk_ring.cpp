// Rings of the shared-memory road filled by a hostile peer.  Each input is
// read twice: by the ring's checked reader alone (every record it answers
// must lie within what was published, every copy within the ring), and by
// a live transport context of this process, to which a raw peer connects
// with a ring of its own that holds the input.  The context must hand out
// at most what was published, drop the connection once the peer's end
// comes, leave no descriptor behind, and still serve a well-behaved peer.
//
// Input: one byte of flags, eight bytes of tail (little-endian), then the
// ring's bytes (at most its 4096 data bytes).
//   bit 0: the tail is the eight bytes as they are (else the number of
//          ring bytes given)
//   bit 1: the peer ends its socket before the tail is published
//   bit 2: a data frame of the first 64 ring bytes also goes on the socket
//          (what a record of a frame too big for the ring stands for)
//
// Runs in the tests: 20000
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "fuzz_fds.h"
#include "tests/platform/trelk_raw_ring.h"
#include "tests/platform/trelk_util.h"
#include "transport/tk_internal.h"
#include "transport/tk_ring.h"

namespace {

using tkt::Ctx;
using tkt::Port;
using tkt::RawRing;

constexpr uint64_t kRingBytes = 4096;

struct World {
  Ctx victim, sender;
  trelk_ncq *rcq = victim.ncq("RCQ");
  Port posted{victim, nullptr, rcq}, good{sender, nullptr, nullptr};
  char bufs[4][8192];
  std::string last;
  uint64_t got = 0;  // messages handed out (failed ones too)
  int fds = 0;       // descriptors of ours open once set up
  size_t in0 = 0;
};
World *w;

// Sockets, memfds and eventfds open in this process.
int open_fds() { return open_fds_of({"socket:", "/memfd:", "anon_inode:[eventfd]"}); }

void drive(int passes) {
  for (int i = 0; i < passes; i++) {
    w->victim.wait(0);
    trelk_notify n[16];
    while (uint32_t k = trelk_poll_ncq(w->victim.c, w->rcq, n, 16))
      for (uint32_t j = 0; j < k; j++) {
        uint64_t b = n[j].opcookie_trelk_notify % 4;
        w->got++;
        if (n[j].status_trelk_notify == TRELK_DONE) w->last.assign(w->bufs[b], n[j].bytes_trelk_notify);
        w->posted.post(w->bufs[b], sizeof w->bufs[b], b);
      }
    w->sender.wait(0);
  }
}

void served(const char *what) {
  uint32_t st = TRELK_RETRY;
  for (int i = 0; i < 1000 && st == TRELK_RETRY; i++) {
    st = w->good.send(w->posted.addr, what, std::strlen(what));
    drive(1);
  }
  for (int i = 0; i < 1000 && w->last != what; i++) drive(1);
  FUZZ_CHECK(st == TRELK_DONE && w->last == what, "a well-behaved peer is served");
}

size_t incoming() {
  tk::Ctx *c = static_cast<tk::Ctx *>(w->victim.c->impl_trelk_ctx);
  for (tk::Port *q : c->ports)
    if (static_cast<const void *>(q->obj) == w->posted.obj) return q->in.size();
  FUZZ_CHECK(false, "the victim's port stays");
  return 0;
}

// The checked reader alone: walks the records from 0 up to tail.
void read_alone(const uint8_t *ring, uint64_t tail) {
  uint64_t pos = 0;
  static uint8_t out[kRingBytes];
  for (int n = 0; n < 1024; n++) {
    tk::RingRecView v = tk::ring_next(ring, kRingBytes, pos, tail);
    if (v.what == tk::RingNext::kEmpty || v.what == tk::RingNext::kBroken) return;
    FUZZ_CHECK(v.bytes >= sizeof(tk::RingRec) && v.bytes <= tail - pos, "a record lies within what was published");
    if (v.what == tk::RingNext::kFrame) {
      FUZZ_CHECK(tk::ring_rec_bytes(v.len) == v.bytes, "a frame's record holds its bytes");
      iovec iov{out, sizeof out};
      FUZZ_CHECK(tk::ring_copy_out(ring, kRingBytes, pos, v.len, &iov, 1) == v.len, "a frame is copied whole");
    }
    pos += v.bytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  w = new World;
  FUZZ_CHECK(w->victim.c && w->sender.c && w->posted.ok && w->good.ok, "contexts and ports made");
  for (uint64_t b = 0; b < 4; b++) w->posted.post(w->bufs[b], sizeof w->bufs[b], b);
  served("ready");
  w->in0 = incoming();
  w->fds = open_fds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 9) return 0;
  static uint64_t n = 0;
  const uint8_t flags = data[0];
  uint64_t tail = 0;
  std::memcpy(&tail, data + 1, 8);
  const uint8_t *bytes = data + 9;
  const size_t len = size - 9 < kRingBytes ? size - 9 : kRingBytes;
  if (!(flags & 1)) tail = len;

  static uint8_t ring[kRingBytes];
  std::memset(ring, 0, sizeof ring);
  std::memcpy(ring, bytes, len);
  read_alone(ring, tail);

  const size_t in_before = incoming();
  RawRing r;
  FUZZ_CHECK(r.open(w->posted.addr, kRingBytes), "a raw peer connects with its ring");
  for (int i = 0; i < 2000 && incoming() == in_before; i++) drive(1);
  FUZZ_CHECK(incoming() == in_before + 1, "the hello with a good ring is taken");
  if (flags & 4) {
    std::string f = RawRing::data_frame(std::string(reinterpret_cast<const char *>(bytes), len < 64 ? len : 64));
    ::send(r.s, f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  r.raw(bytes, len);
  if (flags & 2) ::shutdown(r.s, SHUT_WR);
  const uint64_t got0 = w->got;
  r.publish(tail);
  drive(4);
  r.close_all();
  // A ring's end comes through the epoll set, which busy passes look at
  // every 256th time.
  for (int idle = 0; idle < 600 && incoming() != in_before; idle++) {
    uint64_t before = w->got;
    drive(1);
    if (w->got != before) idle = 0;
  }
  FUZZ_CHECK(incoming() == in_before, "a closed connection is dropped");
  // Every record takes at least 8 bytes of the ring.
  FUZZ_CHECK(w->got - got0 <= kRingBytes / 8, "no more is handed out than the ring held");
  if (++n % 64 == 0) {
    served("still served");
    FUZZ_CHECK(open_fds() == w->fds, "no descriptor is left behind");
  }
  return 0;
}
