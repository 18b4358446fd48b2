// What the helper programs of the tests between hosts (and the benchmark
// between them) share: the hex form of records on their command lines, their
// one-line answers, and the pattern their registered memory is filled with.
#ifndef TESTS_UCX_UCX_TEXT_H
#define TESTS_UCX_UCX_TEXT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

namespace ucxt {

inline std::string hex_of(const void *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    auto b = static_cast<const uint8_t *>(p)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// The bytes of a hex text (its lower-case digits in pairs).
inline std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> v;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return v;
}

// Fills the record *rec from its hex text; false when the sizes differ.
template <class T>
bool record_of_hex(const std::string &s, T *rec) {
  std::vector<uint8_t> v = unhex(s);
  if (v.size() != sizeof *rec) return false;
  std::memcpy(rec, v.data(), sizeof *rec);
  return true;
}

inline void say(const std::string &s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Byte i of a helper's registered memory.
inline uint8_t pattern(uint64_t i) { return static_cast<uint8_t>(i * 7 + 3); }

// Whether got holds the pattern at [off, off + len) then at [off2, off2 + len2).
inline bool holds_pattern(const std::vector<uint8_t> &got, uint64_t off, uint64_t len, uint64_t off2 = 0,
                          uint64_t len2 = 0) {
  if (got.size() < len + len2) return false;
  for (uint64_t i = 0; i < len; i++)
    if (got[i] != pattern(off + i)) return false;
  for (uint64_t i = 0; i < len2; i++)
    if (got[len + i] != pattern(off2 + i)) return false;
  return true;
}

// Whether [p + off, + len) is all byte b.
inline bool all_bytes(const uint8_t *p, uint64_t off, uint64_t len, unsigned b) {
  for (uint64_t i = 0; i < len; i++)
    if (p[off + i] != b) return false;
  return true;
}

// The answers the helpers give about their own memory: "word <off>" (the
// 8 bytes there, in hex) and "check <off> <len> <byte>" (whether that range
// is all that byte).  Empty for any other command.
inline std::string memory_answer(const std::string &cmd, std::istream &in, const uint8_t *mem) {
  uint64_t off = 0, len = 0;
  unsigned byte = 0;
  if (cmd == "word") {
    in >> off;
    uint64_t v = 0;
    std::memcpy(&v, mem + off, 8);
    char o[64];
    std::snprintf(o, sizeof o, "word %llx", static_cast<unsigned long long>(v));
    return o;
  }
  if (cmd == "check") {
    in >> off >> len >> byte;
    return all_bytes(mem, off, len, byte) ? "check ok" : "check bad";
  }
  return "";
}

}  // namespace ucxt

#endif  // TESTS_UCX_UCX_TEXT_H
