// A process of the one-sided tests of the public transport between two
// hosts: one port with a send queue and 1 MiB of its memory registered
// (byte i is pattern(i)).
//
// ucx_trelk_rma: prints "key HEX" (its registration's key), then runs
// commands read from standard input, one a line, answering each with one
// line; it sleeps in that read between commands (its transport is never
// driven then):
//   target HEX             -> "target ok" (the other side's key)
//   write OFF LEN BYTE     -> "done STATUS ERR" (its completion)
//   read OFF LEN           -> "done STATUS ERR match|differs"
//   gather OFF LEN OFF LEN -> the same for two regions read as one
//   add OFF V              -> "old X STATUS" (hexadecimal, its completion)
//   word OFF               -> "word X"; check OFF LEN BYTE -> "check ok|bad"
//   dereg                  -> "dereg STATUS"
//   held                   -> "held N" (remote keys its transport holds)
//   stream OFF LEN         -> writes, at most 8 in flight, printing
//                             "streamed K" every 20 completions, until one
//                             fails: "stream end posted P ended C"
//   drop N LEN             -> N writes of LEN bytes (of the owner's own
//                             pattern, at its start): the port's pending
//                             sends right after posting them and after their
//                             completions; then N reads of LEN bytes in a
//                             context of its own deleted at once, and whether
//                             every buffer holds the owner's bytes when the
//                             delete returns: "drop P Q match|differs"
//   abandon N LEN          -> the reads of drop alone: "abandoned"
// A request refused at once prints "err ERR".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ucx_text.h"

#include "platform/trelk_util.h"
#include "transport/tk_ucx_rma.h"

namespace {

using ucxt::holds_pattern;
using ucxt::pattern;
using ucxt::say;

constexpr size_t kSize = 1 << 20;

// N reads of len bytes from the start of target, each into a buffer of its
// own, in a context deleted right after posting them; whether each buffer
// holds the owner's bytes once the delete returned (the buffers are freed
// then).
bool reads_then_delete(const trelk_key &target, uint64_t n, uint64_t len) {
  auto *y = new tkt::Ctx;
  trelk_ncq *q = y->c != nullptr ? y->ncq("SCQ") : nullptr;
  auto *yp = new tkt::Port(*y, q, nullptr);
  std::vector<std::vector<uint8_t>> bufs(n, std::vector<uint8_t>(len, 0));
  bool ok = yp->ok;
  for (uint64_t i = 0; ok && i < n; i++) {
    lrqs r{};
    ok = yp->rdma(false, bufs[i].data(), len, target.base_trelk_key, &target, i + 1, &r) == TRELK_INPROGRESS;
  }
  if (y->c != nullptr) y->c->trelk_cdel(&y->err, y->c, 0);
  for (const std::vector<uint8_t> &b : bufs) ok = ok && holds_pattern(b, 0, len, 0, 0);
  delete yp;  // after the delete: its port went with the context
  delete y;
  return ok;
}

}  // namespace

int main() {
  tkt::Ctx x;
  if (x.c == nullptr) return 1;
  trelk_ncq *scq = x.ncq("SCQ");
  tkt::Port port(x, scq, nullptr);
  if (!port.ok) return 1;
  static std::vector<uint8_t> mem(kSize);
  for (size_t i = 0; i < kSize; i++) mem[i] = pattern(i);
  trelk_key key{}, target{};
  if (port.reg(mem.data(), kSize, &key) != TRELK_DONE) return 1;
  say("key " + ucxt::hex_of(&key, sizeof key));
  std::vector<uint8_t> scratch;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    std::istringstream in(buf);
    std::string cmd;
    in >> cmd;
    lrqs r{};
    if (cmd == "target") {
      std::string h;
      in >> h;
      say(ucxt::record_of_hex(h, &target) ? "target ok" : "target bad");
    } else if (cmd == "write" || cmd == "read" || cmd == "gather") {
      uint64_t off = 0, len = 0, off2 = 0, len2 = 0;
      unsigned byte = 0;
      in >> off >> len;
      if (cmd == "write") in >> byte;
      if (cmd == "gather") in >> off2 >> len2;
      scratch.assign(len + len2, static_cast<uint8_t>(byte));
      uint32_t st;
      if (cmd == "gather") {
        trelk_vec lv{reinterpret_cast<uintptr_t>(scratch.data()), len + len2, nullptr};
        trelk_rspec rs[2] = {{target.base_trelk_key + off, len, &target},
                             {target.base_trelk_key + off2, len2, &target}};
        trelk_rdma_req rq{};
        rq.lvec_trelk_rdma_req = &lv;
        rq.lcnt_trelk_rdma_req = 1;
        rq.rspec_trelk_rdma_req = rs;
        rq.mcnt_trelk_rdma_req = 2;
        rq.cookie_trelk_rdma_req = 7;
        rq.flags_trelk_rdma_req = TRELK_RQF_NCQ | TRELK_RQF_GATHER;
        st = x.c->trelk_rdma(&x.err, &r, x.c, port.p(), &rq, nullptr);
      } else {
        st = port.rdma(cmd == "write", scratch.data(), len, target.base_trelk_key + off, &target, 7, &r);
      }
      if (st != TRELK_INPROGRESS) {
        say("err " + std::to_string(r.err));
        continue;
      }
      std::vector<trelk_notify> n = tkt::collect(x, scq, 1, 60000);
      if (n.size() != 1) {
        say("no completion");
        continue;
      }
      std::string line =
          "done " + std::to_string(n[0].status_trelk_notify) + " " + std::to_string(n[0].err_trelk_notify);
      if (cmd != "write") {
        line += holds_pattern(scratch, off, len, off2, len2) ? " match" : " differs";
      }
      say(line);
    } else if (cmd == "add") {
      uint64_t off = 0, v = 0, old = 0;
      in >> off >> v;
      uint32_t st = port.atomic(false, target.base_trelk_key + off, &target, v, 0, &old, 9, &r);
      if (st != TRELK_INPROGRESS) {
        say("err " + std::to_string(r.err));
        continue;
      }
      std::vector<trelk_notify> n = tkt::collect(x, scq, 1, 60000);
      char o[96];
      std::snprintf(o, sizeof o, "old %llx %u", static_cast<unsigned long long>(old),
                    n.size() == 1 ? n[0].status_trelk_notify : 0u);
      say(o);
    } else if (cmd == "word" || cmd == "check") {
      say(ucxt::memory_answer(cmd, in, mem.data()));
    } else if (cmd == "held") {
      say("held " + std::to_string(tk::rma_rkeys_held()));
    } else if (cmd == "dereg") {
      say("dereg " + std::to_string(port.dereg(&key)));
    } else if (cmd == "stream") {
      uint64_t off = 0, len = 0;
      in >> off >> len;
      scratch.assign(len, 0x5a);
      uint64_t posted = 0, completed = 0;
      bool failed = false;
      while (!failed) {
        while (posted - completed < 8) {
          if (port.rdma(true, scratch.data(), len, target.base_trelk_key + off, &target, posted + 1, &r) !=
              TRELK_INPROGRESS) {
            failed = true;
            break;
          }
          posted++;
        }
        trelk_notify nt[16];
        x.wait(10);
        uint32_t k = trelk_poll_ncq(x.c, scq, nt, 16);
        for (uint32_t i = 0; i < k; i++) {
          completed++;
          if (nt[i].status_trelk_notify != TRELK_DONE) failed = true;
          if (completed % 20 == 0) say("streamed " + std::to_string(completed));
        }
      }
      while (completed < posted) {
        trelk_notify nt[16];
        x.wait(10);
        completed += trelk_poll_ncq(x.c, scq, nt, 16);
      }
      say("stream end posted " + std::to_string(posted) + " ended " + std::to_string(completed));
    } else if (cmd == "drop" || cmd == "abandon") {
      uint64_t n = 0, len = 0;
      in >> n >> len;
      if (cmd == "abandon") {
        reads_then_delete(target, n, len);
        say("abandoned");
        continue;
      }
      scratch.resize(len);  // the owner's own bytes: its memory stays as it was
      for (uint64_t i = 0; i < len; i++) scratch[i] = pattern(i);
      for (uint64_t i = 0; i < n; i++)
        if (port.rdma(true, scratch.data(), len, target.base_trelk_key, &target, i + 1, &r) != TRELK_INPROGRESS) break;
      const uint32_t posted = x.c->trelk_sends_pending(x.c, port.p());
      tkt::collect(x, scq, n, 60000);
      const uint32_t after = x.c->trelk_sends_pending(x.c, port.p());
      say("drop " + std::to_string(posted) + " " + std::to_string(after) +
          (reads_then_delete(target, n, len) ? " match" : " differs"));
    } else {
      say("unknown " + cmd);
    }
  }
  return 0;
}
