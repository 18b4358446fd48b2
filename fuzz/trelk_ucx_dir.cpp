// The host directory's parsers: a question a process of another host sends
// to this host's directory port, and an answer a directory gives back.
// Input: one byte choosing the parser (its low bit), then the bytes.
//
// Runs in the tests: 200000
#include <cstdint>
#include <cstring>

#include "transport/tk_hostdir.h"
#include "fuzz_check.h"

namespace {
constexpr uint32_t kPid = 4242;
constexpr uint64_t kInc = 77;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t *p = data + 1;
  const size_t n = size - 1;
  if ((data[0] & 1) == 0) {
    tk::DirAsk q{};
    if (tk::dir_parse_ask(p, n, &q))
      FUZZ_CHECK(n == sizeof q && q.magic == tk::kDirMagic && q.kind == tk::kDirAsk && q.pid != 0,
                 "a question taken is whole and names a process");
    return 0;
  }
  tk::DirAnswer h{}, a{};
  const bool head = tk::dir_parse_answer_header(p, n, kPid, kInc, &h);
  if (tk::dir_parse_answer(p, n, kPid, kInc, &a)) {
    FUZZ_CHECK(head && a.pid == kPid && a.inc == kInc && n == sizeof a + a.len,
               "an answer taken names the question and carries exactly its address");
    FUZZ_CHECK(a.kind == tk::kDirFound ? a.len > 0 && a.len <= tk::kDirMaxAddr : a.kind == tk::kDirNone && a.len == 0,
               "an answer's address fits its kind");
  }
  return 0;
}
