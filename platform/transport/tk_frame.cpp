// Checks of the frames a connection carries (tk_frame.h).
#include "tk_frame.h"

#include <cstring>

#include "tk_internal.h"

namespace tk {

// Both functions compare the length a header claims with the bytes actually read. frame_kind goes
// by the header alone, so a frame it calls kHello still has to pass hello_parse, which checks the
// sender and the connection data.
bool hello_parse(const void *buf, size_t len, bool trunc, HelloView *out) {
  if (trunc || len < kHelloMin || len > sizeof(Hello)) return false;
  Hello h;
  std::memcpy(&h, buf, len);
  if (h.f.magic != kFrameMagic || h.f.type != kFrameHello || h.f.len != len - sizeof(Frame)) return false;
  // With 10 bytes of connection data, len must be 60 (50 + 10) and the header's length 44.
  if (!pid_valid(&h.from) || h.cdlen > TRELK_MAX_CONNDATA || kHelloMin + h.cdlen != len) return false;
  out->from = h.from;
  out->cdlen = h.cdlen;
  // Points into buf, so the view lasts only as long as that buffer.
  out->cd = static_cast<const uint8_t *>(buf) + kHelloMin;
  return true;
}

FrameKind frame_kind(const Frame &hdr, size_t len, bool trunc) {
  if (len < sizeof(Frame) || hdr.magic != kFrameMagic) return FrameKind::kGarbage;
  switch (hdr.type) {
    case kFrameData: return trunc || hdr.len == len - sizeof(Frame) ? FrameKind::kData : FrameKind::kGarbage;
    case kFrameHello: return trunc ? FrameKind::kGarbage : FrameKind::kHello;
    case kFrameRefused:
    case kFrameAccepted:
      if (trunc || len != sizeof(Frame) || hdr.len != 0) return FrameKind::kGarbage;
      return hdr.type == kFrameRefused ? FrameKind::kRefused : FrameKind::kAccepted;
    default: return FrameKind::kGarbage;
  }
}

}  // namespace tk
