// Capture of the dump's trace lines: a trace object in the log-callback
// mode put in place of a context's trace sink for the scope, which keeps
// every line with its component, message id, level and attribute words;
// and the masking of addresses in captured text, naming the ones a test
// knows.
#ifndef TESTS_JEV_DUMP_FIXTURE_H
#define TESTS_JEV_DUMP_FIXTURE_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "context/jev_context.h"

namespace dumpt {

struct Line {
  uint32_t comp, msgid, level;
  uint64_t a1, a2;
  std::string text;
};

class Sink {
 public:
  explicit Sink(jev_ctx *ctx) : ctx_(ctx), saved_(ctx->trc_jev_ctx) {
    memset(&trc_, 0, sizeof trc_);
    memset(&ops_, 0, sizeof ops_);
    ops_.entrypt = &Sink::entrypt;
    ops_.log = &Sink::log;
    trc_.magic = HORVU_TRC_MAGIC;
    trc_.ops = &ops_;
    trc_.mode = HORVU_TRC_MODE_LOGCB;
    cur() = this;
    ctx->trc_jev_ctx = &trc_;
  }
  ~Sink() {
    ctx_->trc_jev_ctx = saved_;
    cur() = nullptr;
  }
  Sink(const Sink &) = delete;
  Sink &operator=(const Sink &) = delete;

  // Only lines whose format contains this text are kept (the others are
  // counted): a long walk without formatting every line.
  void only(const char *fmt_part) { only_ = fmt_part; }
  size_t skipped() const { return skipped_; }

  const std::vector<Line> &lines() const { return lines_; }
  std::string text() const {
    std::string s;
    for (const Line &l : lines_) s += l.text;
    return s;
  }
  void clear() { lines_.clear(); }

 private:
  static Sink *&cur() {
    static Sink *s = nullptr;
    return s;
  }
  static const char *entrypt(horvu_trc *) { return ""; }
  static void log(horvu_trc *, uint32_t comp, uint32_t msgid, uint32_t level, uint64_t a1, uint64_t a2, const char *fmt,
                  va_list ap) {
    Sink *s = cur();
    if (s == nullptr) return;
    if (s->only_ != nullptr && strstr(fmt, s->only_) == nullptr) {
      s->skipped_++;
      return;
    }
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    s->lines_.push_back({comp, msgid, level, a1, a2, buf});
  }

  jev_ctx *ctx_;
  horvu_trc *saved_;
  horvu_trc trc_;
  horvu_trc_ops ops_;
  std::vector<Line> lines_;
  const char *only_ = nullptr;
  size_t skipped_ = 0;
};

// The text with every "0x..." replaced by its name in names, or by
// "<addr>" when it has none.
inline std::string mask(const std::string &text, const std::map<const void *, std::string> &names) {
  static const std::regex hex("0x[0-9a-f]+");
  std::string out;
  auto it = std::sregex_iterator(text.begin(), text.end(), hex);
  size_t pos = 0;
  for (; it != std::sregex_iterator(); ++it) {
    out.append(text, pos, static_cast<size_t>(it->position()) - pos);
    const void *p = reinterpret_cast<const void *>(static_cast<uintptr_t>(std::stoull(it->str(), nullptr, 16)));
    auto n = names.find(p);
    out += n != names.end() ? n->second : "<addr>";
    pos = static_cast<size_t>(it->position() + it->length());
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace dumpt

#endif  // TESTS_JEV_DUMP_FIXTURE_H
