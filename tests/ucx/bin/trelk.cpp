// A process of the transport tests between two hosts: one port of the
// public transport (trelk_*), receiving into posted buffers.
//
// ucx_trelk N [CD]: prints "addr HEX" (its port's address), then reads one
// line from standard input: "to HEX" (the port to send to) or "none".  It
// sends N messages "m1".."mN" there (N 0: until a send fails), with
// connection data CD when given, retrying while the transport says so, and
// prints "sent N" when all went, or "send error ERR at K" for the first
// that failed.  Every message that comes is printed "got PAYLOAD" (in
// arrival order).  Its port asks an accept callback about every incoming
// connection: one with connection data "refuse" is refused; it prints
// "accept cred PID" (the credentials the transport gives for the connecting
// side) or "accept nocred".  With TKT_SAY_RETRY set, the first time
// a send after the first is told to retry it prints "retry at K".  Later bytes of standard input: "s" stops giving
// its port buffers back after the messages that come (it prints
// "stopped"), "r" gives back all it kept ("resumed").  It runs until its
// standard input ends.  TKT_INBOX_MAX=n sets the port's inbox bound
// (trelk.inbox_max).
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/trelk_util.h"
#include "stub_instrument.h"
#include "ucx_text.h"

namespace {

uint32_t on_accept(uint64_t, uint64_t, uint64_t, void *, const void *cd, const uint16_t *len, uint64_t, uint64_t,
                   uint64_t, trelkext *ext) {
  bool cred = false;
  for (; ext; ext = ext->next_trelkext)
    if (ext->type_trelkext == 1 && ext->rev1_trelkext == TRELKEXT_SUB_SECDATA) {
      const trelk_secdata *s;
      std::memcpy(&s, ext->payload_trelkext, sizeof s);
      const auto *cr = static_cast<const trelk_peercred *>(s->data_trelk_secdata);
      std::printf("accept cred %u\n", cr->pid_trelk_peercred);
      cred = true;
    }
  if (!cred) std::printf("accept nocred\n");
  std::fflush(stdout);
  return *len == 6 && std::memcmp(cd, "refuse", 6) == 0 ? TRELK_REFUSE : TRELK_ACCEPT;
}

constexpr int kPosted = 64;
constexpr size_t kBuf = 256;

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const unsigned long n = std::strtoul(argv[1], nullptr, 10);
  if (const char *im = std::getenv("TKT_INBOX_MAX")) stub_instr_knob_set("trelk.inbox_max", std::atoll(im));
  tkt::AcceptArgs a(on_accept);
  if (argc > 2) {
    a.po.cd_trelk_peeridopts = argv[2];
    a.po.len_trelk_peeridopts = static_cast<uint16_t>(std::strlen(argv[2]));
  }
  tkt::Ctx x(&a.a);
  if (x.c == nullptr) return 1;
  trelk_ncq *rcq = x.ncq("RCQ");
  tkt::Port port(x, nullptr, rcq);
  if (!port.ok) return 1;
  static char bufs[kPosted][kBuf];
  for (int i = 0; i < kPosted; i++) port.post(bufs[i], kBuf, static_cast<uint64_t>(i));
  std::printf("addr %s\n", ucxt::hex_of(&port.addr, sizeof port.addr).c_str());
  std::fflush(stdout);
  // The first line, read without stdio's buffer: the bytes after it are
  // read one by one below.
  std::string l;
  for (char ch;;) {
    if (::read(0, &ch, 1) != 1) return 1;
    if (ch == '\n') break;
    l += ch;
  }
  trelk_pid to{};
  bool sending = l.rfind("to ", 0) == 0 && ucxt::record_of_hex(l.substr(3), &to);
  unsigned long next = 1;
  bool retried = std::getenv("TKT_SAY_RETRY") == nullptr, stopped = false;
  std::vector<int> kept;  // buffers not given back while stopped
  for (;;) {
    if (sending) {
      std::string m = "m";
      m += std::to_string(next);
      lrqs r{};
      uint32_t st = port.send(to, m.data(), m.size(), 0, 0, &r);
      if (st == TRELK_DONE) {
        if (n != 0 && next == n) {
          std::printf("sent %lu\n", n);
          std::fflush(stdout);
          sending = false;
        }
        next++;
      } else if (st == TRELK_RETRY) {
        if (!retried && next > 1) {  // (the first waits for its connection's verdict)
          std::printf("retry at %lu\n", next);
          std::fflush(stdout);
        }
        retried = retried || next > 1;
      } else {
        std::printf("send error %u at %lu\n", r.err, next);
        std::fflush(stdout);
        sending = false;
      }
    }
    x.wait(sending ? 0 : 10);
    trelk_notify nt[16];
    uint32_t got = trelk_poll_ncq(x.c, rcq, nt, 16);
    for (uint32_t i = 0; i < got; i++) {
      auto k = static_cast<int>(nt[i].opcookie_trelk_notify);
      if (nt[i].status_trelk_notify == TRELK_DONE)
        std::printf("got %.*s\n", static_cast<int>(nt[i].bytes_trelk_notify), bufs[k]);
      if (stopped)
        kept.push_back(k);
      else
        port.post(bufs[k], kBuf, static_cast<uint64_t>(k));
    }
    if (got > 0) std::fflush(stdout);
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      if (::read(0, &c, 1) <= 0) return 0;
      if (c == 's') {
        stopped = true;
        std::printf("stopped\n");
      } else if (c == 'r') {
        stopped = false;
        for (int k : kept) port.post(bufs[k], kBuf, static_cast<uint64_t>(k));
        kept.clear();
        std::printf("resumed\n");
      }
      std::fflush(stdout);
    }
  }
}
