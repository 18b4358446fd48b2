// The transport's checks of what a peer sends on a connection: the hello a
// connecting peer starts with, and the kind of every later frame.  Input:
// one byte of flags (bit 0: the frame was longer than what was read), then
// the frame as read.
//
// Runs in the tests: 1000000
#include <cstdint>
#include <cstring>

#include "transport/tk_frame.h"
#include "transport/tk_internal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool trunc = (data[0] & 1) != 0;
  const uint8_t *buf = data + 1;
  const size_t len = size - 1;

  tk::HelloView hv;
  if (tk::hello_parse(buf, len, trunc, &hv)) {
    // A hello taken is whole, names a valid port and its connection data
    // lies inside the frame read, exactly.
    FUZZ_CHECK(!trunc && hv.cdlen <= TRELK_MAX_CONNDATA && tk::kHelloMin + hv.cdlen == len &&
                   hv.cd == buf + tk::kHelloMin && tk::pid_valid(&hv.from),
               "a hello taken is whole and names a valid port");
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < hv.cdlen; i++) sum = static_cast<uint8_t>(sum + hv.cd[i]);
  }

  if (len >= sizeof(tk::Frame)) {
    tk::Frame f;
    std::memcpy(&f, buf, sizeof f);
    switch (tk::frame_kind(f, len, trunc)) {
      case tk::FrameKind::kData:
        FUZZ_CHECK(f.magic == tk::kFrameMagic && (trunc || f.len == len - sizeof f), "a data frame gives its length");
        break;
      case tk::FrameKind::kRefused:
      case tk::FrameKind::kAccepted:
        FUZZ_CHECK(!trunc && len == sizeof f && f.len == 0, "a verdict is a bare header");
        break;
      case tk::FrameKind::kHello: FUZZ_CHECK(!trunc && f.type == tk::kFrameHello, "a hello is whole"); break;
      case tk::FrameKind::kGarbage: break;
    }
  }
  return 0;
}
