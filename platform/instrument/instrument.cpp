// Call log, status injection and knobs of the platform stand-in.
//
// One process-wide state under one mutex.  The state is made on first use and
// never destroyed, so operations that run during process exit (static
// destructors of other parts) still find it.

#include "instrument/instrument.h"

#include "stub_instrument.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
unsigned stub_instr_active = 0;
}

namespace {

struct LogEntry {
  std::string op;
  std::string args;
  bool injected;
};

// seen counts the matching calls since the rule was set and is compared with nth. fired grows only
// when this rule supplied the status of a call.
struct Rule {
  int id;
  std::string pattern;   // name part
  std::string args_sub;  // "" or a text the formatted arguments must contain
  uint64_t nth;
  int status;
  uint32_t err;
  int mode;
  uint64_t seen;
  uint64_t fired;
};

constexpr size_t kMaxRules = 64;
constexpr size_t kMaxHooks = 16;

struct State {
  std::mutex mu;
  bool log_on = false;
  std::vector<LogEntry> log;
  size_t dropped = 0;
  std::vector<Rule> rules;
  int next_rule = 1;
  // The transparent comparator lets find take a string_view, so looking up a knob builds no
  // std::string.
  std::map<std::string, int64_t, std::less<>> knobs;
  std::map<std::string, uint64_t, std::less<>> calls;
  // Entries are only ever appended, and nhooks is raised after the slot is filled, so the first
  // nhooks slots stay valid without the mutex.
  void (*hooks[kMaxHooks])(void) = {};
  std::atomic<size_t> nhooks{0};
  std::atomic<int> forking{0};  // forks waiting for mu
};

State *make_state();

State &state() {
  static State *s = make_state();  // never destroyed on purpose
  return *s;
}

// A fork while another thread holds the mutex would leave the child's copy
// locked for ever: fork waits for it and both sides release it afterwards.
// The mutex is not fair: threads logging in a tight loop could keep taking
// it before the waiting fork does, so while a fork waits the hot paths
// step aside (lock_hot) until it has the mutex.  The child has no other
// thread and no fork waiting.
void fork_prepare() {
  State &s = state();
  s.forking.fetch_add(1);
  s.mu.lock();
}
void fork_parent() {
  State &s = state();
  s.forking.fetch_sub(1);
  s.mu.unlock();
}
void fork_child() {
  State &s = state();
  // Set to zero, not decremented: the copied count may include forks of other threads, which do
  // not exist in the child. A leftover 1 would keep lock_hot spinning for ever.
  s.forking.store(0);
  s.mu.unlock();
}

State *make_state() {
  State *s = new State;
  pthread_atfork(fork_prepare, fork_parent, fork_child);
  return s;
}

// For the paths that operations take. The check and the lock are separate steps, so a thread may
// still get the mutex once after a fork starts waiting; that only delays the fork.
std::unique_lock<std::mutex> lock_hot(State &s) {
  while (s.forking.load(std::memory_order_acquire) != 0) sched_yield();
  return std::unique_lock<std::mutex>(s.mu);
}

// "trelk.*" compares the first 6 characters, so "trelk.send" matches. The test for an empty
// pattern comes first because pattern[n - 1] needs at least one character.
bool matches(const char *pattern, const std::string &name) {
  if (pattern == nullptr || pattern[0] == '\0' || std::strcmp(pattern, "*") == 0) return true;
  size_t n = std::strlen(pattern);
  if (pattern[n - 1] == '*') return name.compare(0, n - 1, pattern, n - 1) == 0;
  return name == pattern;
}

// Caller holds the mutex.
void publish(State &s) {
  // The word is rebuilt from the state each time, so a bit drops out when its last rule or knob
  // goes. Log on with one knob set gives 1 | 4 = 5.
  unsigned bits = (s.log_on ? STUB_INSTR_ACT_LOG : 0u) | (s.rules.empty() ? 0u : STUB_INSTR_ACT_RULES) |
                  (s.knobs.empty() ? 0u : STUB_INSTR_ACT_KNOBS);
  __atomic_store_n(&stub_instr_active, bits, __ATOMIC_RELEASE);
}

// Returns the full length even when the text is cut: "abcdef" with len 4 stores "abc" and a NUL
// and returns 6.
size_t copy_out(const std::string &src, char *buf, size_t len) {
  if (buf != nullptr && len > 0) {
    size_t n = src.size() < len - 1 ? src.size() : len - 1;
    std::memcpy(buf, src.data(), n);
    buf[n] = '\0';
  }
  return src.size();
}

std::string format_args(const char *fmt, va_list ap) {
  std::string args;
  if (fmt == nullptr) return args;
  char small[256];
  va_list cp;
  // vsnprintf uses up the list it is given, so each pass works on its own copy.
  va_copy(cp, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, cp);
  va_end(cp);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    args.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    // One byte more for the NUL: a text of 300 characters needs 301 here and is trimmed back to
    // 300 below.
    args.resize(static_cast<size_t>(n) + 1);
    va_copy(cp, ap);
    std::vsnprintf(args.data(), args.size(), fmt, cp);
    va_end(cp);
    args.resize(static_cast<size_t>(n));
  }
  return args;
}

int enter_v(const char *op, uint32_t *err, const char *fmt, va_list ap) {
  if (op == nullptr) return 0;
  State &s = state();
  std::unique_lock<std::mutex> g = lock_hot(s);
  std::string name(op);
  ++s.calls[name];
  // Formatting is skipped when only counts, plain rules or knobs are in use.
  bool need_args = s.log_on;
  for (const Rule &r : s.rules)
    if (!r.args_sub.empty()) need_args = true;
  std::string args;
  if (need_args) args = format_args(fmt, ap);
  int status = 0;
  uint32_t error = 0;
  // The loop goes on after a rule has fired so that the later rules still count this call. The
  // earliest rule that is due supplies the status; a STUB_INSTR_ONCE rule that is due on the same
  // call has its turn passed and does not fire later.
  for (Rule &r : s.rules) {
    if (!matches(r.pattern.c_str(), name)) continue;
    if (!r.args_sub.empty() && args.find(r.args_sub) == std::string::npos) continue;
    ++r.seen;
    // With nth 2, STUB_INSTR_ONCE fires when seen is 2, STUB_INSTR_FROM_NTH at 2, 3 and so on.
    bool fire = r.mode == STUB_INSTR_FROM_NTH ? r.seen >= r.nth : r.seen == r.nth;
    if (fire && status == 0) {
      status = r.status;
      error = r.err;
      ++r.fired;
    }
  }
  // Logged after the rules because the entry records whether one fired. name and args are moved
  // from here, so nothing below may use them.
  if (s.log_on) {
    if (s.log.size() >= STUB_INSTR_LOG_MAX)
      ++s.dropped;
    else
      s.log.push_back(LogEntry{std::move(name), std::move(args), status != 0});
  }
  if (status != 0 && err != nullptr) *err = error;
  return status;
}

}  // namespace

extern "C" {

int stub_instr_enter(const char *op, const char *fmt, ...) {
  if (stub_instr_state() == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = 0;
  // No exception may leave a function that C code can call. If memory runs out, the operation goes
  // on as if no rule had fired.
  try {
    r = enter_v(op, nullptr, fmt, ap);
  } catch (...) {
    r = 0;
  }
  va_end(ap);
  return r;
}

int stub_instr_enter_e(const char *op, uint32_t *err, const char *fmt, ...) {
  if (stub_instr_state() == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = 0;
  try {
    r = enter_v(op, err, fmt, ap);
  } catch (...) {
    r = 0;
  }
  va_end(ap);
  return r;
}

int64_t stub_instr_knob_slow(const char *name, int64_t dflt) { return stub_instr_knob_get(name, dflt); }

// Adding the same function twice keeps one entry, so a part may register again without being run
// twice per reset.
void stub_instr_add_reset_hook(void (*fn)(void)) {
  if (fn == nullptr) return;
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  size_t n = s.nhooks.load();
  for (size_t i = 0; i < n; ++i)
    if (s.hooks[i] == fn) return;
  if (n < kMaxHooks) {
    s.hooks[n] = fn;
    s.nhooks.store(n + 1);
  }
}

// next_rule is left alone, so an id from before the reset cannot name a rule set after it.
void stub_instr_reset(void) {
  State &s = state();
  size_t n;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.log_on = false;
    s.log.clear();
    // clear keeps the capacity, which a long log can make large.
    s.log.shrink_to_fit();
    s.dropped = 0;
    s.rules.clear();
    s.knobs.clear();
    s.calls.clear();
    publish(s);
    n = s.nhooks.load();
  }
  // The hooks run after the mutex is released, since it is not recursive and a hook may call
  // functions of this API.
  for (size_t i = 0; i < n; ++i) s.hooks[i]();
}

void stub_instr_log_enable(int on) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.log_on = on != 0;
  publish(s);
}

int stub_instr_log_enabled(void) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.log_on ? 1 : 0;
}

void stub_instr_log_clear(void) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.log.clear();
  s.dropped = 0;
}

size_t stub_instr_log_size(void) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.log.size();
}

size_t stub_instr_log_dropped(void) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.dropped;
}

int stub_instr_log_entry(size_t i, char *op, size_t oplen, char *args, size_t argslen, int *injected) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (i >= s.log.size()) return -1;
  copy_out(s.log[i].op, op, oplen);
  copy_out(s.log[i].args, args, argslen);
  if (injected != nullptr) *injected = s.log[i].injected ? 1 : 0;
  return 0;
}

size_t stub_instr_log_text(char *buf, size_t len) {
  State &s = state();
  try {
    // The text is put together under the mutex as one snapshot and copied out after its release.
    // When memory runs out the answer is an empty text of length 0.
    std::string text;
    {
      std::lock_guard<std::mutex> g(s.mu);
      for (const LogEntry &e : s.log) {
        text += e.op;
        text += '(';
        text += e.args;
        text += ")\n";
      }
    }
    return copy_out(text, buf, len);
  } catch (...) {
    if (buf != nullptr && len > 0) buf[0] = '\0';
    return 0;
  }
}

size_t stub_instr_log_count(const char *pattern) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  size_t n = 0;
  for (const LogEntry &e : s.log)
    if (matches(pattern, e.op)) ++n;
  return n;
}

// Counts are kept apart from the log: clearing the log or reaching its limit leaves them as they
// are.
uint64_t stub_instr_calls(const char *pattern) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  uint64_t n = 0;
  for (const auto &kv : s.calls)
    if (matches(pattern, kv.first)) n += kv.second;
  return n;
}

int stub_instr_inject(const char *pattern, uint64_t nth, int status, uint32_t err, int mode) {
  if (pattern == nullptr || nth == 0 || status == 0) return -1;
  if (mode != STUB_INSTR_ONCE && mode != STUB_INSTR_FROM_NTH) return -1;
  State &s = state();
  try {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.rules.size() >= kMaxRules) return -1;
    std::string pat(pattern), sub;
    // Splits at the first bar, so later bars belong to the argument text. "|text" leaves an empty
    // name, which matches every operation.
    size_t bar = pat.find('|');
    if (bar != std::string::npos) {
      sub = pat.substr(bar + 1);
      pat.resize(bar);
    }
    int id = s.next_rule++;
    s.rules.push_back(Rule{id, pat, sub, nth, status, err, mode, 0, 0});
    publish(s);
    return id;
  } catch (...) {
    return -1;
  }
}

int stub_instr_inject_remove(int id) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  for (auto it = s.rules.begin(); it != s.rules.end(); ++it) {
    if (it->id == id) {
      // erase keeps the order of the remaining rules, and with it which one wins when several are
      // due.
      s.rules.erase(it);
      publish(s);
      return 0;
    }
  }
  return -1;
}

void stub_instr_inject_clear(void) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.rules.clear();
  publish(s);
}

// The count goes away with its rule, so read it before removing the rule.
uint64_t stub_instr_inject_fired(int id) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  for (const Rule &r : s.rules)
    if (r.id == id) return r.fired;
  return 0;
}

void stub_instr_knob_set(const char *name, int64_t value) {
  if (name == nullptr) return;
  State &s = state();
  try {
    std::lock_guard<std::mutex> g(s.mu);
    // A knob set to its default value still counts as set and keeps the knob bit on until it is
    // cleared.
    s.knobs[std::string(name)] = value;
    publish(s);
  } catch (...) {
  }
}

int64_t stub_instr_knob_get(const char *name, int64_t dflt) {
  if (name == nullptr) return dflt;
  State &s = state();
  std::unique_lock<std::mutex> g = lock_hot(s);
  auto it = s.knobs.find(std::string_view(name));
  return it == s.knobs.end() ? dflt : it->second;
}

void stub_instr_knob_clear(const char *name) {
  if (name == nullptr) return;
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.knobs.find(std::string_view(name));
  if (it != s.knobs.end()) s.knobs.erase(it);
  publish(s);
}

}  // extern "C"
