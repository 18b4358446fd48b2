// A process of the one-sided tests over the UCX node.
//
// ucx_rma SIZE: makes its node, registers SIZE bytes of its own filled with
// a pattern (byte i is pattern(i)), prints "addr HEX" (its worker address)
// and "key ID GEN PID INC BASE" (its registration), then runs commands read from
// standard input, one a line, answering each with one line:
//   connect HEX            -> "peer N" (N: the peer id of that worker)
//   target ID GEN PID INC BASE -> "target ok" (the other side's registration)
//   write OFF LEN BYTE     -> LEN bytes BYTE to the target at OFF: "done E"
//   read OFF LEN           -> "done E match|differs" (against the pattern)
//   gather OFF LEN OFF LEN -> the same for two regions read as one
//   add OFF V / cas OFF C S-> "old X" (hexadecimal)
//   adds OFF N             -> N remote adds of 1, "adds done"
//   ladds OFF N            -> N adds of 1 to its own word through the host's
//                             lock table, "ladds done"
//   word OFF               -> "word X" (its own memory, hexadecimal)
//   check OFF LEN BYTE     -> "check ok|bad" (its own memory)
//   dereg / reg            -> "dereg ok|failed" / a new "key ..." line
//   held                   -> "held N" (remote keys it holds)
//   stream OFF LEN         -> writes, at most 8 in flight, printing
//                             "streamed K" every 20 ends, until one fails:
//                             "stream end posted P ended D err E"
// A failure to post prints "err E WHY".  Offsets are from the target's base.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "transport/tk_internal.h"
#include "transport/tk_ucx_rma.h"
#include "ucx_util.h"

namespace {

using ucxt::holds_pattern;
using ucxt::pattern;
using ucxt::say;

struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t ended = 0;
  uint32_t first_err = 0;
  static void done(void *arg, uint32_t err, int, const char *) {
    auto *e = static_cast<Ends *>(arg);
    std::lock_guard<std::mutex> g(e->mu);
    e->ended++;
    if (err != 0 && e->first_err == 0) e->first_err = err;
    e->cv.notify_all();
  }
  void wait_for(uint64_t n) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return ended >= n; });
  }
};

struct Self {
  std::vector<uint8_t> mem;
  uint32_t id = 0;
  uint64_t gen = 0;
  bool reg() {
    int id_ = tk::reg_alloc(reinterpret_cast<uintptr_t>(mem.data()), mem.size(), 0, 0, 0, &gen);
    if (id_ < 0) return false;
    id = static_cast<uint32_t>(id_);
    tk::Proc &p = tk::proc();
    say("key " + std::to_string(id) + " " + std::to_string(gen) + " " + std::to_string(p.pid) + " " +
        std::to_string(p.inc) + " " + std::to_string(reinterpret_cast<uintptr_t>(mem.data())));
    return true;
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  std::string err;
  tk::UcxNode *n = tk::ucx_node(&err);
  if (n == nullptr) {
    std::fprintf(stderr, "ucx_rma: %s\n", err.c_str());
    return 1;
  }
  Self me;
  me.mem.resize(std::strtoull(argv[1], nullptr, 10));
  for (size_t i = 0; i < me.mem.size(); i++) me.mem[i] = pattern(i);
  say("addr " + to_hex(n->address()));
  if (!me.reg()) return 1;
  uint64_t peer = 0;
  tk::RmaTarget t{};
  uint64_t tbase = 0;
  std::vector<uint8_t> scratch;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    std::istringstream in(buf);
    std::string cmd;
    in >> cmd;
    int se = 0;
    const char *why = "";
    if (cmd == "connect") {
      std::string hex;
      in >> hex;
      std::vector<uint8_t> a = from_hex(hex);
      peer = n->connect(a.data(), a.size(), &err);
      say("peer " + std::to_string(peer));
    } else if (cmd == "target") {
      in >> t.id >> t.gen >> t.pid >> t.inc >> tbase;
      say("target ok");
    } else if (cmd == "write" || cmd == "read" || cmd == "gather") {
      uint64_t off = 0, len = 0, off2 = 0, len2 = 0;
      unsigned byte = 0;
      in >> off >> len;
      if (cmd == "write") in >> byte;
      if (cmd == "gather") in >> off2 >> len2;
      scratch.assign(len + len2, static_cast<uint8_t>(cmd == "write" ? byte : 0));
      iovec lv{scratch.data(), scratch.size()};
      tk::RmaRegion r[2] = {{t, tbase + off, len}, {t, tbase + off2, len2}};
      Ends e;
      uint32_t st = tk::rma_post(peer, cmd == "write", &lv, 1, r, cmd == "gather" ? 2 : 1, Ends::done, &e, &se, &why);
      if (st != 0) {
        say("err " + std::to_string(st) + " " + why);
        continue;
      }
      e.wait_for(1);
      std::string line = "done " + std::to_string(e.first_err);
      if (cmd != "write") {
        line += holds_pattern(scratch, off, len, off2, len2) ? " match" : " differs";
      }
      say(line);
    } else if (cmd == "add" || cmd == "cas" || cmd == "adds") {
      uint64_t off = 0, a = 0, b = 0, old = 0;
      in >> off >> a;
      if (cmd == "cas") in >> b;
      uint64_t times = cmd == "adds" ? a : 1;
      uint32_t st = 0;
      for (uint64_t i = 0; i < times && st == 0; i++)
        st = tk::rma_atomic(peer, t, tbase + off, cmd == "cas", cmd == "adds" ? 1 : a, b, &old, &se, &why);
      char o[64];
      std::snprintf(o, sizeof o, "old %llx", static_cast<unsigned long long>(old));
      say(st != 0 ? "err " + std::to_string(st) + " " + why : cmd == "adds" ? std::string("adds done") : o);
    } else if (cmd == "ladds") {
      uint64_t off = 0, times = 0, old = 0;
      in >> off >> times;
      tk::Proc &p = tk::proc();
      const char *tw = nullptr;
      for (uint64_t i = 0; i < times; i++)
        tk::atomic_op(p.pid, p.inc, reinterpret_cast<uintptr_t>(me.mem.data() + off), false, 1, 0, &old, &tw);
      say("ladds done");
    } else if (cmd == "word" || cmd == "check") {
      say(ucxt::memory_answer(cmd, in, me.mem.data()));
    } else if (cmd == "dereg") {
      say(tk::reg_free(me.id, me.gen) ? "dereg ok" : "dereg failed");
    } else if (cmd == "reg") {
      if (!me.reg()) say("reg failed");
    } else if (cmd == "held") {
      say("held " + std::to_string(tk::rma_rkeys_held()));
    } else if (cmd == "stream") {
      uint64_t off = 0, len = 0;
      in >> off >> len;
      scratch.assign(len, 0x5a);
      iovec lv{scratch.data(), scratch.size()};
      tk::RmaRegion r{t, tbase + off, len};
      Ends e;
      uint64_t posted = 0;
      uint32_t st = 0;
      for (;;) {
        {
          std::unique_lock<std::mutex> g(e.mu);
          e.cv.wait(g, [&] { return e.first_err != 0 || e.ended + 8 > posted; });
          if (e.first_err != 0) break;
        }
        st = tk::rma_post(peer, true, &lv, 1, &r, 1, Ends::done, &e, &se, &why);
        if (st != 0) break;
        posted++;
        if (posted % 20 == 0) {
          e.wait_for(posted - 8);
          say("streamed " + std::to_string(posted));
        }
      }
      e.wait_for(posted);
      say("stream end posted " + std::to_string(posted) + " ended " + std::to_string(e.ended) + " err " +
          std::to_string(st != 0 ? st : e.first_err));
    } else {
      say("unknown " + cmd);
    }
  }
  return 0;
}
