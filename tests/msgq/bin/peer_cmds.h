// What the command-driven peer programs of the msgq tests share: their
// process and thread, the hex form of records on their command lines, the
// one-line answers and the writes and lookups their commands make.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msgq_ctl_proto.h"

namespace peer_cmds {

inline msgq_pctx *g_p;
inline msgq_tctx *g_t;

inline std::string hex(const void *p, size_t n) {
  std::string s;
  char t[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(t, sizeof t, "%02x", static_cast<const uint8_t *>(p)[i]);
    s += t;
  }
  return s;
}

inline bool unhex(const std::string &s, void *out, size_t n) {
  if (s.size() != 2 * n) return false;
  auto *b = static_cast<uint8_t *>(out);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(strtoul(s.substr(2 * i, 2).c_str(), nullptr, 16));
  return true;
}

// One answer line.
inline void reply(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void reply(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fputc('\n', stdout);
  fflush(stdout);
}

// The open record of a handle (its reference dropped again), or NULL.
inline msgq_op *op_of(uint32_t h) {
  msgq_pvt_lock(g_t);
  msgq_op *op = msgq_lookup_open(g_t, msgq_handle_swap(h), "peer");
  msgq_pvt_unlock(g_t);
  if (op) msgq_putref_op(g_t, op);
  return op;
}

// A synchronous write of the text (with its terminating zero).
inline msgqerr write_one(uint32_t h, int64_t type, const std::string &text, uint32_t flags, uint32_t timeout,
                         uint64_t *depth = nullptr) {
  std::vector<unsigned char> mem(sizeof(msgq_msg) + text.size() + 1);
  auto *m = reinterpret_cast<msgq_msg *>(mem.data());
  m->type = type;
  m->mhandle = 0;
  m->length = uint32_t(text.size() + 1);
  std::memcpy(m->data, text.c_str(), text.size() + 1);
  return msgq_write(g_t, h, m, msgq_write_flag_SYNC | flags, nullptr, depth, timeout);
}

// Writes "m<k>" of type 1 + k % 3 for k from base on, saying "wrote k"
// after each write that succeeded (a test kills the peer somewhere in it),
// then "stream <rc>".
inline void stream_writes(uint32_t h, uint32_t base, uint32_t count, uint32_t timeout) {
  msgqerr r = msgqerrNONE;
  for (uint32_t k = base; k < base + count && r == msgqerrNONE; k++) {
    std::string text = "m";
    text += std::to_string(k);
    r = write_one(h, 1 + k % 3, text, 0, timeout, nullptr);
    if (r == msgqerrNONE) reply("wrote %u", k);
  }
  reply("stream %u", r);
}

}  // namespace peer_cmds
