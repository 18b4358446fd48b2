// What the fuzz targets check: a broken property ends the run (libFuzzer
// keeps the input) with a line naming it.
#ifndef FUZZ_FUZZ_CHECK_H
#define FUZZ_FUZZ_CHECK_H

#include <cstdio>

#define FUZZ_CHECK(cond, what)                                               \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, what); \
      __builtin_trap();                                                      \
    }                                                                        \
  } while (0)

#endif  // FUZZ_FUZZ_CHECK_H
