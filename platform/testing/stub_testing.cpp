// C++ conveniences over the stand-in's test control.
#include "platform/testing/stub_testing.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace stub {

void reset() { stub_instr_reset(); }

std::vector<std::pair<std::string, std::string>> log_entries() {
  std::vector<std::pair<std::string, std::string>> out;
  size_t n = stub_instr_log_size();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char op[128];
    char args[1024];
    // Each call locks anew, so the log may have been cleared since its size was read; the loop
    // then ends early. Longer texts are cut to 127 and 1023 characters.
    if (stub_instr_log_entry(i, op, sizeof op, args, sizeof args, nullptr) != 0) break;
    out.emplace_back(op, args);
  }
  return out;
}

std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  for (auto &e : log_entries()) out.push_back(e.first + "(" + e.second + ")");
  return out;
}

ScopedLog::ScopedLog() {
  stub_instr_log_clear();
  stub_instr_log_enable(1);
}

ScopedLog::~ScopedLog() {
  stub_instr_log_enable(0);
  stub_instr_log_clear();
}

// A refused rule leaves id_ at -1; fired() then answers 0 and the destructor removes nothing.
Inject::Inject(const char *pattern, uint64_t nth, int status, uint32_t err, int mode)
    : id_(stub_instr_inject(pattern, nth, status, err, mode)) {}

Inject::~Inject() {
  if (id_ > 0) stub_instr_inject_remove(id_);
}

uint64_t Inject::fired() const { return stub_instr_inject_fired(id_); }

// The name is copied because the destructor needs it again. The destructor clears the knob and
// does not bring back a value set before.
Knob::Knob(const char *name, int64_t value) : name_(name) { stub_instr_knob_set(name, value); }
Knob::~Knob() { stub_instr_knob_clear(name_.c_str()); }

struct stub_horvu_counts horvu_counts() {
  struct stub_horvu_counts c {};
  stub_horvu_counts(&c);
  return c;
}

HorvuBalance::HorvuBalance() { stub_horvu_counts(&start_); }

std::string HorvuBalance::diff() const {
  struct stub_horvu_counts now {};
  stub_horvu_counts(&now);
  std::string out;
  // Adds only counts that differ, with a space between them, as in "mpools 1->2 colls 0->1".
  auto cmp = [&](const char *name, int64_t a, int64_t b) {
    if (a != b) out += std::string(out.empty() ? "" : " ") + name + " " + std::to_string(a) + "->" + std::to_string(b);
  };
  cmp("mem_blocks", start_.mem_blocks, now.mem_blocks);
  cmp("mem_bytes", start_.mem_bytes, now.mem_bytes);
  cmp("mpools", start_.mpools, now.mpools);
  cmp("mpool_elems", start_.mpool_elems, now.mpool_elems);
  cmp("mpool_chunks", start_.mpool_chunks, now.mpool_chunks);
  cmp("colls", start_.colls, now.colls);
  cmp("coll_elems", start_.coll_elems, now.coll_elems);
  cmp("caches", start_.caches, now.caches);
  return out;
}

TraceCapture::TraceCapture(uint32_t mode, int event_answer, int filter_answer, uint64_t adjust_or) {
  stub_horvu_trc_clear();
  stub_horvu_trc_hooks(event_answer, filter_answer, adjust_or);
  stub_horvu_trc_config(mode, 1, 1);
}

TraceCapture::~TraceCapture() {
  stub_horvu_trc_config(HORVU_TRC_MODE_TRACE, 0, 1);
  stub_horvu_trc_hooks(0, 1, 0);
  stub_horvu_trc_clear();
}

std::vector<std::string> trc_lines() {
  std::string all(stub_horvu_trc_text(nullptr, 0), '\0');
  // The first call only measured. The extra byte is the string's own terminator, where the NUL
  // goes.
  stub_horvu_trc_text(all.data(), all.size() + 1);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    out.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

CacheNamespace::CacheNamespace() {
  static std::atomic<unsigned> seq{0};
  char buf[32];
  // The process id keeps parallel test programs apart, and seq the scopes within one process.
  std::snprintf(buf, sizeof buf, "t%dx%u", static_cast<int>(getpid()), seq.fetch_add(1));
  name_ = std::string(buf);
  stub_horvu_cache_namespace(name_.c_str());
}

CacheNamespace::~CacheNamespace() {
  // Segments still in use are not removed, so users of the name space should be gone before the
  // scope ends.
  stub_horvu_cache_cleanup(name_.c_str());
  stub_horvu_cache_namespace(nullptr);
}

void *probe_lctx() {
  alignas(16) static unsigned char block[64];
  // A static initialiser runs once even with several threads, so the block is filled before anyone
  // gets its address.
  static bool init = [] {
    const uint64_t magic = 0xffeeeeddaabbccddull;
    const uint16_t version = 1;
    std::memcpy(block, &magic, sizeof magic);
    std::memcpy(block + 8, &version, sizeof version);
    return true;
  }();
  (void)init;
  return block;
}

horvu_ctx *horvu() { return trelk_get_horvu_ctxt(probe_lctx()); }
horvu_memctx *horvu_mem() { return trelk_get_horvu_mem_ctxt(probe_lctx()); }

}  // namespace stub
