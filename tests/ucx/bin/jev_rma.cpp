// A jev process of the one-sided tests between two hosts, through the
// public operations table only.
//
// ucx_jev_rma owner: a context with RDMA and atomics, a local queue and 64
// KiB of memory registered (byte i is pattern(i)); prints "name HEX" and
// "key HEX", then answers commands on standard input, sleeping in that read
// between them (its context is never driven): "check OFF LEN BYTE" ->
// "check ok|bad", "word OFF" -> "word X", "unreg" -> "unreg RET".
//
// ucx_jev_rma init NAMEHEX KEYHEX: opens the owner's queue from its name
// and runs one-sided operations with its key, each waited for through its
// completion callback: "write OFF LEN BYTE" -> "done RET ERR", "read OFF
// LEN" and "gather OFF LEN OFF LEN" -> "done RET ERR match|differs", "add
// OFF V" -> "old X RET ERR", "stream OFF LEN" (writes, 8 in flight, until
// one fails; "streamed K" every 20) -> "stream end posted P ended E".
// A descriptor refused at once prints "refused RET ERR".
#include <jev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ucx_text.h"

namespace {

using ucxt::holds_pattern;
using ucxt::pattern;
using ucxt::say;
using ucxt::unhex;

constexpr size_t kSize = 64 * 1024;

jev_ctx *g_ctx;
jev_ops *g_ops;
jev_que *g_lq, *g_rq;
int g_ended;
jev_rqs g_last;
bool g_failed;

int on_read(jev_aop *) { return 1; }

int on_done(jev_aop *aop) {
  g_ended++;
  g_last = aop->rqs_jev_aop;
  if (aop->rqs_jev_aop.ret_jev_rqs != JEV_SUCC) g_failed = true;
  return 1;
}

bool start() {
  jev_initargs args;
  std::memset(&args, 0, sizeof args);
  args.version_jev_initargs = 1;
  args.flags_jev_initargs = jevfacilRDMA | jevfacilATOMIC;
  jev_rqs rs{0, 0};
  g_ctx = jev_init(&rs, &args);
  if (g_ctx == nullptr) return false;
  g_ops = jev_ctx_ops(g_ctx);
  std::vector<uint8_t> name(g_ops->sz_jev_ops(g_ctx, 0));
  g_lq = g_ops->create_jev_ops(g_ctx, &rs, name.data(), "q", 256, 16, on_read, 0, 1, nullptr, 0, nullptr);
  if (g_lq == nullptr) return false;
  say("name " + ucxt::hex_of(name.data(), name.size()));
  return true;
}

void wait_ended(int want) {
  while (g_ended < want) {
    jev_rqs rs{0, 0};
    g_ops->wait_jev_ops(g_ctx, &rs, 0, 0, 100, nullptr, nullptr, nullptr, 1, nullptr);
  }
}

int owner() {
  if (!start()) return 1;
  static std::vector<uint8_t> mem(kSize);
  for (size_t i = 0; i < kSize; i++) mem[i] = pattern(i);
  jev_rqs rs{0, 0};
  jev_key *key = g_ops->register_jev_ops(g_ctx, &rs, mem.data(), kSize, 0, nullptr);
  if (key == nullptr) return 1;
  say("key " + ucxt::hex_of(key, g_ops->sz_jev_ops(g_ctx, 1)));
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    std::istringstream in(buf);
    std::string cmd;
    in >> cmd;
    if (cmd == "check" || cmd == "word") {
      say(ucxt::memory_answer(cmd, in, mem.data()));
    } else if (cmd == "unreg") {
      say("unreg " + std::to_string(g_ops->unregister_jev_ops(g_ctx, key, 0, 0)));
    }
  }
  return 0;
}

jev_aop one_sided(uint32_t op, jev_key *key, uint64_t rva, jev_vec *lv) {
  jev_aop d;
  std::memset(&d, 0, sizeof d);
  d.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
  d.op_jev_aop = op;
  d.ncb_jev_aop = on_done;
  d.rkey_jev_aop = key;
  d.rva_jev_aop = rva;
  d.lcnt_jev_aop = lv != nullptr ? 1 : 0;
  d.lvec_jev_aop = lv;
  return d;
}

// Runs d; false (and says so) when it was refused at once.
bool post(jev_aop *d) {
  const uint32_t r = g_ops->op_jev_ops(g_rq, d);
  if (r == JEV_SUCC || r == JEV_INPROGRESS) return true;
  say("refused " + std::to_string(r) + " " + std::to_string(d->rqs_jev_aop.err_jev_rqs));
  return false;
}

int init(const std::string &namehex, const std::string &keyhex) {
  if (!start()) return 1;
  std::vector<uint8_t> name = unhex(namehex), kb = unhex(keyhex);
  jev_rqs rs{0, 0};
  g_rq = g_ops->open_jev_ops(g_ctx, reinterpret_cast<const jev_name *>(name.data()), &rs, 0, 0);
  if (g_rq == nullptr) {
    say("open failed " + std::to_string(rs.err_jev_rqs));
    return 1;
  }
  auto *key = reinterpret_cast<jev_key *>(kb.data());
  const uint64_t base = key->addr_jev_key;
  say("open ok");
  std::vector<uint8_t> scratch;
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    std::istringstream in(buf);
    std::string cmd;
    in >> cmd;
    if (cmd == "write" || cmd == "read" || cmd == "gather") {
      uint64_t off = 0, len = 0, off2 = 0, len2 = 0;
      unsigned byte = 0;
      in >> off >> len;
      if (cmd == "write") in >> byte;
      if (cmd == "gather") in >> off2 >> len2;
      scratch.assign(len + len2, static_cast<uint8_t>(byte));
      jev_vec lv{reinterpret_cast<uintptr_t>(scratch.data()), scratch.size(), nullptr};
      jev_aop d = one_sided(cmd == "write"  ? jevaopRdmaWrite
                            : cmd == "read" ? jevaopRdmaRead
                                            : jevaopRdmaReadGather,
                            key, base + off, &lv);
      if (cmd == "gather") {
        d.rkey_jev_aop = nullptr;
        d.rva_jev_aop = 0;
        d.rvec_jev_aop[0] = jev_vec{base + off, len, key};
        d.rvec_jev_aop[1] = jev_vec{base + off2, len2, key};
        d.icnt_regcnt_jev_aop = 2;
      }
      const int want = g_ended + 1;
      if (!post(&d)) continue;
      wait_ended(want);
      std::string line = "done " + std::to_string(g_last.ret_jev_rqs) + " " + std::to_string(g_last.err_jev_rqs);
      if (cmd != "write") {
        line += holds_pattern(scratch, off, len, off2, len2) ? " match" : " differs";
      }
      say(line);
    } else if (cmd == "add") {
      uint64_t off = 0, v = 0, old = 0;
      in >> off >> v;
      jev_aop d = one_sided(jevaopAtomFadd, key, base + off, nullptr);
      d.opnd1_jev_aop = v;
      d.arva_jev_aop = reinterpret_cast<uintptr_t>(&old);
      const int want = g_ended + 1;
      if (!post(&d)) continue;
      wait_ended(want);
      char o[96];
      std::snprintf(o, sizeof o, "old %llx %u %u", static_cast<unsigned long long>(old), g_last.ret_jev_rqs,
                    g_last.err_jev_rqs);
      say(o);
    } else if (cmd == "stream") {
      uint64_t off = 0, len = 0;
      in >> off >> len;
      scratch.assign(len, 0x5a);
      jev_vec lv{reinterpret_cast<uintptr_t>(scratch.data()), len, nullptr};
      static jev_aop ring[8];
      int posted = 0;
      const int first = g_ended;
      g_failed = false;
      while (!g_failed) {
        while (posted - (g_ended - first) < 8 && !g_failed) {
          jev_aop &d = ring[posted % 8];
          d = one_sided(jevaopRdmaWrite, key, base + off, &lv);
          if (!post(&d)) {
            g_failed = true;
            break;
          }
          posted++;
        }
        const int before = g_ended;
        jev_rqs rs2{0, 0};
        g_ops->wait_jev_ops(g_ctx, &rs2, 0, 0, 100, nullptr, nullptr, nullptr, 1, nullptr);
        for (int k = before + 1; k <= g_ended; k++)
          if ((k - first) % 20 == 0) say("streamed " + std::to_string(k - first));
      }
      wait_ended(first + posted);
      say("stream end posted " + std::to_string(posted) + " ended " + std::to_string(g_ended - first));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "owner") == 0) return owner();
  if (argc == 4 && std::strcmp(argv[1], "init") == 0) return init(argv[2], argv[3]);
  return 2;
}
