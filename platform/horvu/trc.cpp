// The trace object: one per process.  Its fields are read directly by the
// library's trace macro; its functions (event check, filter, writer, adjuster,
// entry-point name, log function) answer as a test configures them and
// capture every written line so that tests can read it back.

#include "horvu/horvu_internal.h"
#include "instrument/instrument.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace horvu {
namespace {

// Keeps one statically stored trace object whose function pointers lead back here, and records the
// text written through it. A log or write call is formatted, given a component and message prefix
// by add_line, and appended under a mutex to the capture, which the stub_horvu_trc functions read
// back as one string. The filter, event and adjust answers are atomics that tests set. trc_get
// fills in the object on first use; trc_reset restores the same defaults and empties the capture.
// Once kMaxLines lines are held, later ones are dropped.
constexpr size_t kMaxLines = 100000;

struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  char entrypt[64] = "";
};

Capture &capture() {
  // Allocated once and never deleted, so a thread still tracing while static objects are destroyed
  // at exit finds it alive.
  static Capture *c = new Capture;
  return *c;
}

std::atomic<int> g_event_answer{0};
std::atomic<int> g_filter_answer{1};
std::atomic<uint64_t> g_adjust_or{0};

void add_line(uint32_t comp, uint32_t msgid, const char *level, const std::string &text) {
  char head[64];
  std::snprintf(head, sizeof head, "0x%08x:0x%08x:%s:", comp, msgid, level);
  std::string line = head + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (stub_instr_knob("horvu.trc.echo", 0) != 0) std::fputs(line.c_str(), stderr);
  Capture &c = capture();
  std::lock_guard<std::mutex> g(c.mu);
  if (c.lines.size() < kMaxLines) c.lines.push_back(std::move(line));
}

const char *op_entrypt(horvu_trc *t) {
  (void)t;
  return capture().entrypt;  // written only by the test control, between runs
}

void op_log(horvu_trc *t, uint32_t comp, uint32_t msgid, uint32_t level, uint64_t a1, uint64_t a2, const char *fmt,
            va_list ap) {
  (void)a1;
  (void)a2;
  if (t != trc_get() || fmt == nullptr) {
    bad_call("horvu.trc.log", t, "not the trace object, or NULL format");
    return;
  }
  if (STUB_INSTR("horvu.trc.log", "comp=0x%x msgid=0x%x level=%u", comp, msgid, level)) return;
  try {
    char small[512];
    va_list cp;
    // Formatting consumes a va_list, and a message of 512 or more characters is formatted twice,
    // so each pass works on its own copy.
    va_copy(cp, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
      text.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
      text.resize(static_cast<size_t>(n) + 1);
      va_copy(cp, ap);
      std::vsnprintf(text.data(), text.size(), fmt, cp);
      va_end(cp);
      text.resize(static_cast<size_t>(n));
    }
    char lv[16];
    std::snprintf(lv, sizeof lv, "%u", level);
    add_line(comp, msgid, lv, text);
  } catch (...) {
  }
}

int op_event_check(horvu_trc_thread *e, horvu_trc_event *desc, uint32_t event_id, uint32_t comp, uint64_t *cookie,
                   const char *func, const char *file, uint32_t line, uint32_t rsvd) {
  (void)e;
  (void)desc;
  (void)event_id;
  (void)comp;
  (void)func;
  (void)file;
  (void)line;
  (void)rsvd;
  if (cookie != nullptr) *cookie = 0;
  return g_event_answer.load(std::memory_order_relaxed);
}

int op_filter(horvu_trc_thread *e, uint32_t rsvd, uint32_t comp, uint32_t msgid, uint32_t level, uint64_t attr,
              uint32_t one, const char *func, const char *file, uint32_t line) {
  (void)e;
  (void)rsvd;
  (void)comp;
  (void)msgid;
  (void)level;
  (void)attr;
  (void)one;
  (void)func;
  (void)file;
  (void)line;
  return g_filter_answer.load(std::memory_order_relaxed);
}

uint64_t op_adjust(horvu_trc_thread *e, uint32_t comp, uint32_t level, uint64_t attr, uint64_t cookie) {
  (void)e;
  (void)comp;
  (void)level;
  (void)cookie;
  // Configured bits can only be added: attr 0x5 with an OR value of 0x2 gives 0x7, and the default
  // 0 returns attr unchanged.
  return attr | g_adjust_or.load(std::memory_order_relaxed);
}

// Formats one conversion of a typed write.  spec is the conversion without
// length modifiers, e.g. "%-8" (flags, width, precision) and conv its letter.
void format_one(std::string &out, std::string spec, char conv, uint32_t type, va_list *ap) {
  // Numbers and pointers are built in this buffer, so a conversion such as %600d is cut to 511
  // characters by the append at the end; strings bypass it.
  char buf[512];
  int n = -1;
  switch (type) {
    case HORVU_TRC_ARG_CHAR:
    case HORVU_TRC_ARG_I32: {
      int v = va_arg(*ap, int);
      // The argument's type wins over the letter: handing an int to %s or %p would make snprintf
      // take the number for an address, so it is printed in plain decimal, without the width and
      // flags.
      if (conv == 's' || conv == 'p') {
        n = std::snprintf(buf, sizeof buf, "%d", v);
      } else {
        spec += conv;
        n = std::snprintf(buf, sizeof buf, spec.c_str(), v);
      }
      break;
    }
    case HORVU_TRC_ARG_I64: {
      long long v = va_arg(*ap, long long);
      if (conv == 'c' || conv == 's' || conv == 'p') {
        n = std::snprintf(buf, sizeof buf, "%lld", v);
      } else {
        // The caller's length modifiers were stripped, so ll is put in to match the long long:
        // spec %-8 with letter u becomes %-8llu.
        spec += "ll";
        spec += conv;
        n = std::snprintf(buf, sizeof buf, spec.c_str(), v);
      }
      break;
    }
    case HORVU_TRC_ARG_PTR: {
      void *v = va_arg(*ap, void *);
      n = std::snprintf(buf, sizeof buf, "%p", v);
      break;
    }
    case HORVU_TRC_ARG_STR: {
      const char *v = va_arg(*ap, const char *);
      if (v == nullptr) v = "(null)";
      if (conv == 's') {
        spec += 's';
        // The first call only measures, so a long string is not cut. The second may write size() +
        // 1 bytes because the terminator lands on the string's own closing null.
        std::string r(static_cast<size_t>(std::snprintf(nullptr, 0, spec.c_str(), v)), '\0');
        std::snprintf(r.data(), r.size() + 1, spec.c_str(), v);
        out += r;
        return;
      }
      out += v;
      return;
    }
    default: return;
  }
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Formats fmt with nargs (type, value) pairs.
std::string format_typed(const char *fmt, uint32_t nargs, va_list *ap) {
  // Each conversion takes one (type, value) pair, and used counts the pairs read so that va_arg
  // does not go past nargs. format_one reads through the same ap pointer, so a value taken there
  // also moves the list on here.
  std::string out;
  uint32_t used = 0;
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    std::string spec = "%";
    const char *q = p + 1;
    while (*q != '\0' && std::strchr("-+ #0", *q) != nullptr) spec += *q++;
    auto take_star = [&]() {
      // A star uses a pair of its own: %*d with (I32, 6) and (I32, 42) builds %6, then prints 42
      // padded to six columns. With no pair left the star is dropped, and the conversion itself
      // then yields <?>.
      if (used < nargs) {
        uint32_t t = va_arg(*ap, uint32_t);
        ++used;
        long long v = t == HORVU_TRC_ARG_I64 ? va_arg(*ap, long long) : va_arg(*ap, int);
        spec += std::to_string(v);
      }
      ++q;
    };
    if (*q == '*') take_star();
    while (*q >= '0' && *q <= '9') spec += *q++;
    if (*q == '.') {
      spec += *q++;
      if (*q == '*') take_star();
      while (*q >= '0' && *q <= '9') spec += *q++;
    }
    while (*q != '\0' && std::strchr("hlLqjzt", *q) != nullptr) ++q;
    if (*q == '\0') break;
    char conv = *q;
    p = q;
    if (used >= nargs) {
      out += "<?>";
      continue;
    }
    uint32_t type = va_arg(*ap, uint32_t);
    ++used;
    if (type != HORVU_TRC_ARG_CHAR && type != HORVU_TRC_ARG_I32 && type != HORVU_TRC_ARG_I64 &&
        type != HORVU_TRC_ARG_PTR && type != HORVU_TRC_ARG_STR) {
      out += "<bad argument type>";
      break;  // the size of the value is unknown: nothing after it can be read
    }
    format_one(out, spec, conv, type, ap);
  }
  return out;
}

void op_write(horvu_trc_thread *e, uint32_t comp, uint32_t msgid, uint64_t attr, const char *func, uint32_t one,
              const char *loc_fmt, uint32_t nargs, ...) {
  (void)e;
  (void)attr;
  (void)func;
  (void)one;
  if (loc_fmt == nullptr) {
    bad_call("horvu.trc.write", e, "NULL format");
    return;
  }
  if (STUB_INSTR("horvu.trc.write", "comp=0x%x msgid=0x%x attr=0x%llx", comp, msgid,
                 static_cast<unsigned long long>(attr)))
    return;
  // Whatever stands before the first \x01 byte is skipped: from "a.c\x01n=%u" only "n=%u" is
  // formatted. Without that byte the whole string is the format.
  const char *fmt = std::strchr(loc_fmt, '\x01');
  fmt = fmt != nullptr ? fmt + 1 : loc_fmt;
  try {
    va_list ap;
    va_start(ap, nargs);
    std::string text = format_typed(fmt, nargs, &ap);
    va_end(ap);
    add_line(comp, msgid, "-", text);
  } catch (...) {
  }
}

constexpr horvu_trc_ops kOps = {rsvd_slot, rsvd_slot, op_entrypt, op_log};

struct TrcStorage {
  horvu_trc trc;
  horvu_trc_event event;
  horvu_trc_thread entries[HORVU_MAX_THREADS];
  horvu_trc_thread *ptrs[HORVU_MAX_THREADS];
};

TrcStorage g_trc;

void set_defaults() {
  horvu_trc &t = g_trc.trc;
  t.magic = HORVU_TRC_MAGIC;
  t.ops = &kOps;
  t.mode = HORVU_TRC_MODE_TRACE;
  t.enabled = 0;
  t.event_check = op_event_check;
  t.filter = op_filter;
  t.write = op_write;
  t.adjust = op_adjust;
  t.threads = g_trc.ptrs;
  t.thread_flags = 0x1;
  g_trc.event.bits0 = 0x4;
  g_trc.event.bits8 = 0x1;
  g_trc.event.bits16 = 0x1;
  g_trc.event.bits24 = 0x1;
  for (uint32_t i = 0; i < HORVU_MAX_THREADS; ++i) {
    horvu_trc_thread &en = g_trc.entries[i];
    en.trc = &t;
    en.event = &g_trc.event;
    en.flags = 0;
    en.on = 1;
    en.index = i;
    g_trc.ptrs[i] = &en;
  }
  g_event_answer.store(0);
  g_filter_answer.store(1);
  g_adjust_or.store(0);
}

std::once_flag g_once;

}  // namespace

horvu_trc *trc_get() {
  // call_once makes concurrent first callers wait until the fields are filled in, and later calls
  // leave a test's configuration alone.
  std::call_once(g_once, set_defaults);
  return &g_trc.trc;
}

void trc_reset() {
  // Uses up g_once first; otherwise the first trc_get after a reset would run set_defaults again
  // and wipe what a test had configured in between.
  trc_get();
  set_defaults();
  Capture &c = capture();
  std::lock_guard<std::mutex> g(c.mu);
  c.lines.clear();
  c.entrypt[0] = '\0';
}

}  // namespace horvu

extern "C" {

void stub_horvu_trc_config(uint32_t mode, int enabled, int thread_switch) {
  horvu_trc *t = horvu::trc_get();
  __atomic_store_n(&t->mode, mode, __ATOMIC_RELAXED);
  __atomic_store_n(&t->enabled, static_cast<uint8_t>(enabled ? 1 : 0), __ATOMIC_RELAXED);
  for (uint32_t i = 0; i < HORVU_MAX_THREADS; ++i)
    __atomic_store_n(&t->threads[i]->on, static_cast<uint32_t>(thread_switch ? 1 : 0), __ATOMIC_RELAXED);
}

void stub_horvu_trc_hooks(int event_answer, int filter_answer, uint64_t adjust_or) {
  // Call this once the trace object exists: the first trc_get, like each trc_reset, sets these
  // answers back to 0, 1 and 0.
  horvu::g_event_answer.store(event_answer);
  horvu::g_filter_answer.store(filter_answer);
  horvu::g_adjust_or.store(adjust_or);
}

void stub_horvu_trc_entrypt(const char *name) {
  horvu::Capture &c = horvu::capture();
  std::lock_guard<std::mutex> g(c.mu);
  std::snprintf(c.entrypt, sizeof c.entrypt, "%s", name != nullptr ? name : "");
}

size_t stub_horvu_trc_text(char *buf, size_t len) {
  horvu::Capture &c = horvu::capture();
  try {
    std::string all;
    {
      std::lock_guard<std::mutex> g(c.mu);
      for (const std::string &l : c.lines) all += l;
    }
    if (buf != nullptr && len > 0) {
      // One byte is kept for the terminator. With 10 bytes captured and len 8, 7 are copied and
      // the return value is still 10, so a caller can pass a NULL buf to learn the size and then
      // provide one byte more.
      size_t n = all.size() < len - 1 ? all.size() : len - 1;
      std::memcpy(buf, all.data(), n);
      buf[n] = '\0';
    }
    return all.size();
  } catch (...) {
    if (buf != nullptr && len > 0) buf[0] = '\0';
    return 0;
  }
}

size_t stub_horvu_trc_lines(void) {
  horvu::Capture &c = horvu::capture();
  std::lock_guard<std::mutex> g(c.mu);
  return c.lines.size();
}

void stub_horvu_trc_clear(void) {
  horvu::Capture &c = horvu::capture();
  std::lock_guard<std::mutex> g(c.mu);
  c.lines.clear();
}

}  // extern "C"
