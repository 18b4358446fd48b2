// What the two-process jev tests share on this side: a read callback that
// keeps every message (without its header) and its operation type, and one
// progress pass of a context (its transport's, then its receive
// notifications).
#ifndef TESTS_JEV_TWOPROC_FIXTURE_H
#define TESTS_JEV_TWOPROC_FIXTURE_H

#include <string.h>

#include <string>
#include <vector>

#include "peer_proc.h"
#include "queues/jev_queues_int.h"

namespace twoproc {

inline std::vector<std::string> &got() {
  static std::vector<std::string> g;
  return g;
}
inline std::vector<uint32_t> &ops() {
  static std::vector<uint32_t> o;
  return o;
}
inline void clear() {
  got().clear();
  ops().clear();
}

inline int rd(jev_aop *aop) {
  std::string s;
  for (uint32_t i = 0; i < aop->icnt_regcnt_jev_aop; i++)
    s.append(reinterpret_cast<const char *>(aop->ivec_jev_aop[i].addr_jev_vec), aop->ivec_jev_aop[i].len_jev_vec);
  got().push_back(s);
  ops().push_back(aop->op_jev_aop);
  return 1;
}

inline void progress(jev_ctx *ctx) {
  trelk_ctx *l = ctx->lctx_jev_ctx;
  trelk_err e;
  memset(&e, 0, sizeof e);
  lrqs r = {0, 0};
  uint32_t pend = 0, other = 0;
  l->trelk_wait(&e, &r, l, 20, &pend, &other, 0);
  uint8_t stop = 0;
  jev_process_rcq(ctx, ctx->rcq_jev_ctx, &stop);
}

}  // namespace twoproc

#endif  // TESTS_JEV_TWOPROC_FIXTURE_H
