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

namespace {

struct Port {
  alignas(16) unsigned char obj[TRELK_PORT_SIZE];
  trelk_pid addr{};
};

struct World {
  alignas(16) unsigned char vmem[1024], smem[1024];
  trelk_ctx *victim = nullptr, *sender = nullptr;
  trelk_ncq *rcq = nullptr;
  Port posted, disp, good;
  char bufs[4][512];
  std::string last;  // the last message served
  uint64_t got = 0;  // messages handed out (either port, failed ones too)
  int fds = 0;       // open sockets once set up
  size_t in0[2] = {0, 0};
};
World *w;

uint32_t refuse_some(uint64_t, uint64_t, uint64_t, void *, const void *cd, const uint16_t *len, uint64_t, uint64_t,
                     uint64_t, trelkext *) {
  return *len == 6 && std::memcmp(cd, "refuse", 6) == 0 ? TRELK_REFUSE : TRELK_ACCEPT;
}

uint32_t on_msg(trelk_ctx *c, void *msg, void *) {
  w->got++;
  char b[1200];
  trelk_vec v{reinterpret_cast<uintptr_t>(b), sizeof b, nullptr};
  uint32_t len = 0;
  lrqs r{};
  trelk_err e{};
  if (c->trelk_recv(&e, &r, c, msg, nullptr, &v, 1, &len) == TRELK_DONE) w->last.assign(b, len);
  return 1;
}

// Sockets open in this process (the fuzzer keeps descriptors of its own).
int open_sockets() {
  DIR *d = ::opendir("/proc/self/fd");
  int n = 0;
  while (dirent *e = ::readdir(d)) {
    char path[64], link[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t l = ::readlink(path, link, sizeof link - 1);
    if (l > 0 && std::strncmp(link, "socket:", 7) == 0) n++;
  }
  ::closedir(d);
  return n;
}

// Passes of both contexts, handing out what arrived.
void drive(int passes) {
  for (int i = 0; i < passes; i++) {
    lrqs r{};
    trelk_err e{};
    w->victim->trelk_wait(&e, &r, w->victim, 0, nullptr, nullptr, 0);
    w->victim->trelk_dispatch(&e, &r, w->victim, w->disp.obj, on_msg, 0);
    trelk_notify n[16];
    while (uint32_t k = trelk_poll_ncq(w->victim, w->rcq, n, 16))
      for (uint32_t j = 0; j < k; j++) {
        uint64_t b = n[j].opcookie_trelk_notify % 4;
        w->got++;
        if (n[j].status_trelk_notify == TRELK_DONE) w->last.assign(w->bufs[b], n[j].bytes_trelk_notify);
        trelk_vec v{reinterpret_cast<uintptr_t>(w->bufs[b]), sizeof w->bufs[b], nullptr};
        w->victim->trelk_post_recv(&e, &r, w->victim, w->posted.obj, &v, 1, 0, 1, b, 0, 0);
      }
    w->sender->trelk_wait(&e, &r, w->sender, 0, nullptr, nullptr, 0);
  }
}

// The well-behaved peer's message reaches port to.
void served(const trelk_pid &to, const char *what) {
  trelk_vec v{reinterpret_cast<uintptr_t>(what), std::strlen(what), nullptr};
  lrqs r{};
  trelk_err e{};
  uint32_t st = TRELK_RETRY;
  for (int i = 0; i < 1000 && st == TRELK_RETRY; i++) {
    st = w->sender->trelk_send(&e, &r, w->sender, w->good.obj, &to, &v, 1, 0, 0, 0, 0, 0, nullptr, nullptr);
    drive(1);
  }
  for (int i = 0; i < 100 && w->last != what; i++) drive(1);
  FUZZ_CHECK(st == TRELK_DONE && w->last == what, "a well-behaved peer is served");
}

size_t incoming(const Port &p) {
  tk::Ctx *c = static_cast<tk::Ctx *>(w->victim->impl_trelk_ctx);
  for (tk::Port *q : c->ports)
    if (q->obj == reinterpret_cast<const trelk_port *>(p.obj)) return q->in.size();
  FUZZ_CHECK(false, "the victim's ports stay");
  return 0;
}

bool make_port(trelk_ctx *c, Port *p, trelk_ncq *rcq) {
  trelkext rec{};
  rec.version_trelkext = 1;
  rec.one_trelkext = 1;
  rec.type_trelkext = reservedTRELKEXTTYPE;
  rec.rev1_trelkext = ncqTRELKEXTRESERVEDTYPES;
  rec.rev2_trelkext = 1;
  rec.payload_trelkext = rec.data_trelkext;
  std::memcpy(rec.data_trelkext + 8, &rcq, 8);
  lrqs r{};
  trelk_err e{};
  return c->trelk_pcreate(&e, &r, c, p->obj, &p->addr, 0x7f000001, nullptr, nullptr, nullptr, 3, 0, 2048, 0, 200, 200,
                          0, rcq ? &rec : nullptr) == TRELK_DONE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  w = new World;
  trelk_peeridopts po{};
  po.accept_trelk_peeridopts = refuse_some;
  trelk_cini_args a{};
  a.size_trelk_cini_args = sizeof a;
  a.peerid_trelk_cini_args = &po;
  trelk_err e{};
  lrqs r{};
  FUZZ_CHECK(trelk_cini(&e, w->vmem, &a, nullptr) == TRELK_DONE && trelk_cini(&e, w->smem, nullptr, nullptr) == TRELK_DONE,
             "contexts made");
  w->victim = reinterpret_cast<trelk_ctx *>(w->vmem);
  w->sender = reinterpret_cast<trelk_ctx *>(w->smem);
  w->rcq = trelk_alloc_ncq(w->victim, &r, "RCQ", 0, 0);
  FUZZ_CHECK(make_port(w->victim, &w->posted, w->rcq) && make_port(w->victim, &w->disp, nullptr) &&
                 make_port(w->sender, &w->good, nullptr),
             "ports made");
  for (uint64_t b = 0; b < 4; b++) {
    trelk_vec v{reinterpret_cast<uintptr_t>(w->bufs[b]), sizeof w->bufs[b], nullptr};
    w->victim->trelk_post_recv(&e, &r, w->victim, w->posted.obj, &v, 1, 0, 1, b, 0, 0);
  }
  served(w->posted.addr, "ready");
  served(w->disp.addr, "ready too");
  w->in0[0] = incoming(w->posted);
  w->in0[1] = incoming(w->disp);
  w->fds = open_sockets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static uint64_t n = 0;
  const uint8_t flags = data[0];
  const Port &to = (flags & 1) ? w->disp : w->posted;
  int s = tk::uds_wire().connect(to.addr);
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
  auto open = [] { return incoming(w->posted) != w->in0[0] || incoming(w->disp) != w->in0[1]; };
  for (int idle = 0; idle < 64 && (open() || (whole && w->got - got0 < sent)); idle++) {
    uint64_t before = w->got;
    drive(1);
    if (w->got != before) idle = 0;
  }
  FUZZ_CHECK(!open(), "a closed connection is dropped");
  FUZZ_CHECK(!whole || w->got - got0 == sent, "every message sent on an accepted connection is handed out");
  if (++n % 64 == 0) {
    served(to.addr, (flags & 1) ? "still served (dispatch)" : "still served (posted)");
    FUZZ_CHECK(open_sockets() == w->fds, "no descriptor is left behind");
  }
  return 0;
}
