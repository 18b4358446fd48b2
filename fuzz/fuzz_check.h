// What the fuzz targets check: a broken property ends the run (libFuzzer
// keeps the input) with a line naming it.
#ifndef FUZZ_FUZZ_CHECK_H
#define FUZZ_FUZZ_CHECK_H

#include <cstdarg>
#include <cstdio>
#include <cstring>

#define FUZZ_CHECK(cond, what)                                               \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, what); \
      __builtin_trap();                                                      \
    }                                                                        \
  } while (0)

// A client trace callback for targets that feed a peer's bytes to the
// library: none of them may be a broken invariant (an assertion line).
inline int fuzz_trace_no_assert(void *, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  FUZZ_CHECK(std::strstr(buf, "JEV ASSERT") == nullptr, "a peer's bytes reached an assertion");
  return 0;
}

#endif  // FUZZ_FUZZ_CHECK_H
