// C++ conveniences over the stand-in's test control (stub_instrument.h).
// Only test programs link this (static library trelk1_testing).
#ifndef PLATFORM_TESTING_STUB_TESTING_H
#define PLATFORM_TESTING_STUB_TESTING_H

#include "stub_instrument.h"
#include "trelk/horvu.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace stub {

// stub_instr_reset().
void reset();

// The call log as lines "op(args)" and as (op, args) pairs.
std::vector<std::string> log_lines();
std::vector<std::pair<std::string, std::string>> log_entries();

// Logging on for the scope; off and cleared at its end.
class ScopedLog {
 public:
  ScopedLog();
  ~ScopedLog();
  ScopedLog(const ScopedLog &) = delete;
  ScopedLog &operator=(const ScopedLog &) = delete;
};

// An injection rule for the scope.
class Inject {
 public:
  Inject(const char *pattern, uint64_t nth, int status, uint32_t err = 0, int mode = STUB_INSTR_ONCE);
  ~Inject();
  Inject(const Inject &) = delete;
  Inject &operator=(const Inject &) = delete;
  int id() const { return id_; }
  uint64_t fired() const;

 private:
  int id_;
};

// A knob for the scope (cleared at its end).
class Knob {
 public:
  Knob(const char *name, int64_t value);
  ~Knob();
  Knob(const Knob &) = delete;
  Knob &operator=(const Knob &) = delete;

 private:
  std::string name_;
};

// Live counts of the core-services objects.
struct stub_horvu_counts horvu_counts();

// Remembers the live counts at construction; diff() names every count
// that differs now ("" when all balance), e.g. after a failed creation:
//   stub::HorvuBalance bal; ...; EXPECT_EQ(bal.diff(), "");
// Bad calls and derived memory contexts (which live to the end of the
// process) are not compared.
class HorvuBalance {
 public:
  HorvuBalance();
  std::string diff() const;

 private:
  struct stub_horvu_counts start_;
};

// Lines the trace object captured.
std::vector<std::string> trc_lines();

// For the scope: the trace object in the given mode with tracing switched
// on (mode 1) and every per-thread entry on, the capture cleared; at the end
// the trace object's defaults and an empty capture.
class TraceCapture {
 public:
  explicit TraceCapture(uint32_t mode = HORVU_TRC_MODE_TRACE, int event_answer = 0, int filter_answer = 1,
                        uint64_t adjust_or = 0);
  ~TraceCapture();
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;
  std::vector<std::string> lines() const { return trc_lines(); }
};

// A cache name space of this process for the scope ("t<pid>x<n>"); its
// segments are removed and the default restored at the end.
class CacheNamespace {
 public:
  CacheNamespace();
  ~CacheNamespace();
  CacheNamespace(const CacheNamespace &) = delete;
  CacheNamespace &operator=(const CacheNamespace &) = delete;
  const std::string &name() const { return name_; }

 private:
  std::string name_;
};

// A block that passes the core-services entry points' check of a transport
// context (magic and version), for tests of the core services alone.
void *probe_lctx();

// The core-services context and root memory context through probe_lctx().
horvu_ctx *horvu();
horvu_memctx *horvu_mem();

}  // namespace stub

#endif  // PLATFORM_TESTING_STUB_TESTING_H
