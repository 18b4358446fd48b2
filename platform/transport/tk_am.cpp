// Checks of the active messages of the wire to other hosts (tk_am.h).
#include "tk_am.h"

#include <cstring>

namespace tk {

bool am_parse(const void *hdr, size_t hdrlen, size_t bodylen, AmView *out) {
  if (hdr == nullptr || hdrlen != sizeof(AmHeader)) return false;
  AmHeader h;
  std::memcpy(&h, hdr, sizeof h);
  if (h.magic != kAmMagic || h.version != kAmVersion || h.conn == 0 || h.len != bodylen) return false;
  switch (h.kind) {
    case kAmConnect:
      if (h.seq != 0 || h.len < kAmConnectMin || h.len > kAmConnectMax) return false;
      break;
    case kAmFrame:
      if (h.seq == 0 || h.len < sizeof(Frame) || h.len > kAmMaxBody) return false;
      break;
    case kAmClose:
      if (h.seq == 0 || h.len != 0) return false;
      break;
    case kAmPing:
      if (h.seq == 0 || h.len != sizeof(AmIdent)) return false;
      break;
    default: return false;
  }
  out->kind = h.kind;
  out->conn = h.conn;
  out->seq = h.seq;
  out->len = h.len;
  return true;
}

bool am_check(const void *hdr, size_t hdrlen, const void *body, size_t bodylen, AmView *out, HelloView *hello) {
  AmView v;
  if (!am_parse(hdr, hdrlen, bodylen, &v)) return false;
  if (v.len > 0 && body == nullptr) return false;
  if (v.kind == kAmConnect) {
    AmDial d;
    std::memcpy(&d, body, sizeof d);
    if (d.port == 0 || d.pad != 0) return false;
    if (!hello_parse(static_cast<const uint8_t *>(body) + sizeof d, bodylen - sizeof d, false, hello)) return false;
  } else if (v.kind == kAmPing) {
    AmIdent id;
    std::memcpy(&id, body, sizeof id);
    if (id.pid == 0) return false;
  } else if (v.kind == kAmFrame) {
    Frame f;
    std::memcpy(&f, body, sizeof f);
    FrameKind k = frame_kind(f, bodylen, false);
    if (k != FrameKind::kData && k != FrameKind::kRefused && k != FrameKind::kAccepted) return false;
  }
  *out = v;
  return true;
}

AmHeader am_header(uint16_t kind, uint64_t conn, uint32_t seq, uint32_t len) {
  AmHeader h{};
  h.magic = kAmMagic;
  h.version = kAmVersion;
  h.kind = kind;
  h.conn = conn;
  h.seq = seq;
  h.len = len;
  return h;
}

}  // namespace tk
