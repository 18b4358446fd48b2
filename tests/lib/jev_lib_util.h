// Helpers of the jev tests that use the public interface only (the tests in
// tests/lib and their peer programs in tests/lib/bin).
#ifndef TESTS_LIB_JEV_LIB_UTIL_H
#define TESTS_LIB_JEV_LIB_UTIL_H

#include <string.h>
#include <time.h>

#include <string>

#include "jev.h"

namespace jevl {

// The bytes of a received message (its vectors, without the header).
inline std::string payload(const jev_aop *aop) {
  std::string m;
  for (uint32_t i = 0; i < aop->icnt_regcnt_jev_aop; i++)
    m.append(reinterpret_cast<const char *>(static_cast<uintptr_t>(aop->ivec_jev_aop[i].addr_jev_vec)),
             aop->ivec_jev_aop[i].len_jev_vec);
  return m;
}

// The character c followed by tail, appended into a fresh string (g++ 12's
// -O3 warns wrongly about the concatenation operator).
inline std::string tagged(char c, const std::string &tail) {
  std::string s(1, c);
  s += tail;
  return s;
}

// Seconds of the monotonic clock.
inline double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A client-owned message send of the one vector v (asynchronous with ncb).
inline void msg_aop(jev_aop *d, jev_vec *v, jev_ncb_fn ncb) {
  memset(d, 0, sizeof *d);
  d->magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
  d->op_jev_aop = jevaopMsgSnd;
  d->icnt_regcnt_jev_aop = 1;
  d->ivec_jev_aop = v;
  d->ncb_jev_aop = ncb;
}

}  // namespace jevl

#endif  // TESTS_LIB_JEV_LIB_UTIL_H
