// Frames from a hostile peer into a live transport context of this
// process: a port receiving into posted buffers and a dispatch port, with an
// accept callback.  Each input is one connection: it is opened, fed, closed,
// and the context must then have dropped it (descriptor and record) and
// still serve a well-behaved peer.
//
// Input: one byte of flags, then frames, each a 2-byte little-endian length
// and that many bytes.
//   bit 0: to the dispatch port (else the posted-buffer port)
//   bit 1: a valid hello first (bit 2: whose connection data asks for a
//          refusal)
//   bit 3: each frame gets a valid data-frame header in front of its bytes
//          (with bit 1 and without bit 2, every frame sent must be handed
//          out, also those still unread when the connection closed)
//
// Runs in the tests: 20000
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "transport/tk_frame.h"
#include "transport/tk_internal.h"
#include "fuzz_check.h"
#include "fuzz_fds.h"
#include "tests/platform/trelk_util.h"

namespace {

using tkt::Ctx;
using tkt::DispPort;
using tkt::Port;

struct World {
  tkt::AcceptArgs args{tkt::refuse_when_asked};
  Ctx victim{&args.a}, sender;
  trelk_ncq *rcq = victim.ncq("RCQ");
  Port posted{victim, nullptr, rcq}, good{sender, nullptr, nullptr};
  DispPort disp{victim};
  char bufs[4][512];
  std::string last;  // the last message served
  uint64_t got = 0;  // messages handed out (either port, failed ones too)
  int fds = 0;       // open sockets once set up
  size_t in0[2] = {0, 0};
};
World *w;

int open_sockets() { return open_fds_of({"socket:"}); }

// Passes of both contexts, handing out what arrived.
void drive(int passes) {
  for (int i = 0; i < passes; i++) {
    w->victim.wait(0);
    w->disp.dispatch(w->victim);
    w->got += w->disp.d.msgs.size();
    if (!w->disp.d.msgs.empty()) w->last = w->disp.d.msgs.back();
    w->disp.d.msgs.clear();
    w->disp.d.from.clear();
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

// The well-behaved peer's message reaches port to.
void served(const trelk_pid &to, const char *what) {
  uint32_t st = TRELK_RETRY;
  for (int i = 0; i < 1000 && st == TRELK_RETRY; i++) {
    st = w->good.send(to, what, std::strlen(what));
    drive(1);
  }
  for (int i = 0; i < 100 && w->last != what; i++) drive(1);
  FUZZ_CHECK(st == TRELK_DONE && w->last == what, "a well-behaved peer is served");
}

size_t incoming(const void *port) {
  tk::Ctx *c = static_cast<tk::Ctx *>(w->victim.c->impl_trelk_ctx);
  for (tk::Port *q : c->ports)
    if (q->obj == port) return q->in.size();
  FUZZ_CHECK(false, "the victim's ports stay");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  w = new World;
  FUZZ_CHECK(w->victim.c && w->sender.c && w->posted.ok && w->disp.ok && w->good.ok, "contexts and ports made");
  for (uint64_t b = 0; b < 4; b++) w->posted.post(w->bufs[b], sizeof w->bufs[b], b);
  served(w->posted.addr, "ready");
  served(w->disp.addr, "ready too");
  w->in0[0] = incoming(w->posted.obj);
  w->in0[1] = incoming(w->disp.obj);
  w->fds = open_sockets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static uint64_t n = 0;
  const uint8_t flags = data[0];
  const trelk_pid &to = (flags & 1) ? w->disp.addr : w->posted.addr;
  int s = tk::uds_wire().connect(to);
  FUZZ_CHECK(s >= 0, "a connection can be made");
  if (flags & 2) {
    tk::Hello h{};
    h.f.magic = tk::kFrameMagic;
    h.f.type = tk::kFrameHello;
    h.from.magic_trelk_pid = TRELK_PID_MAGIC;
    h.from.pid_trelk_pid = static_cast<uint32_t>(::getpid());
    h.from.port_trelk_pid = 40000;
    h.from.inc_trelk_pid = 1;
    h.cdlen = (flags & 4) ? 6 : 0;
    std::memcpy(h.cd, "refuse", 6);
    size_t hl = tk::kHelloMin + h.cdlen;
    h.f.len = static_cast<uint32_t>(hl - sizeof h.f);
    ::send(s, &h, hl, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  // With a hello that is accepted and headers of ours, every frame that
  // went out is a message the context must hand out.
  const bool whole = (flags & 2) && !(flags & 4) && (flags & 8);
  uint64_t sent = 0, got0 = w->got;
  for (size_t i = 1; i + 2 <= size;) {
    size_t len = data[i] | (static_cast<size_t>(data[i + 1]) << 8);
    i += 2;
    if (len > size - i) len = size - i;
    std::string f;
    if (flags & 8) {
      tk::Frame hdr{tk::kFrameMagic, tk::kFrameData, 7, static_cast<uint32_t>(len), 0};
      f.assign(reinterpret_cast<const char *>(&hdr), sizeof hdr);
    }
    f.append(reinterpret_cast<const char *>(data + i), len);
    if (::send(s, f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) sent++;
    i += len;
  }
  drive(2);
  ::close(s);
  // The connection is dropped once what it still holds is read (passes
  // go on while they hand out messages; 64 in a row without are enough).
  auto still_open = [] { return incoming(w->posted.obj) != w->in0[0] || incoming(w->disp.obj) != w->in0[1]; };
  for (int idle = 0; idle < 64 && (still_open() || (whole && w->got - got0 < sent)); idle++) {
    uint64_t before = w->got;
    drive(1);
    if (w->got != before) idle = 0;
  }
  FUZZ_CHECK(!still_open(), "a closed connection is dropped");
  FUZZ_CHECK(!whole || w->got - got0 == sent, "every message sent on an accepted connection is handed out");
  if (++n % 64 == 0) {
    served(to, (flags & 1) ? "still served (dispatch)" : "still served (posted)");
    FUZZ_CHECK(open_sockets() == w->fds, "no descriptor is left behind");
  }
  return 0;
}
