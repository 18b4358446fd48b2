// Checks of the active messages of the wire to other hosts (tk_am.h).
#include "tk_am.h"

#include <cstring>

namespace tk {

namespace {

// The body length a one-sided kind must have (for an answer with a key:
// len itself when it lies in bounds, else anything but len).
uint32_t am_rma_len(uint16_t kind, uint32_t len) {
  switch (kind) {
    case kAmRkeyAsk: return sizeof(AmRkeyAsk);
    // The lower bound is tested first, so the subtraction cannot wrap. With a 32-byte record, 32
    // to 4128 come back unchanged. For 31 or 4129 the result is ~len, which never equals len, so
    // the comparison in am_parse fails.
    case kAmRkeyAns: return len >= sizeof(AmRkeyAns) && len - sizeof(AmRkeyAns) <= kAmMaxRkey ? len : ~len;
    case kAmAtomAsk: return sizeof(AmAtomAsk);
    case kAmAtomAns: return sizeof(AmAtomAns);
    // am_parse asks only for one-sided kinds, so what is left here is kAmRevoke and kAmRevokeAck,
    // which share one record.
    default: return sizeof(AmRevoke);
  }
}

// The record of a one-sided kind, its header checked.
bool am_rma_body(uint16_t kind, const void *body, size_t len) {
  // am_parse must have accepted the length first, because the copies below read a full record
  // without looking at len. They go to locals so that body needs no alignment.
  switch (kind) {
    case kAmRkeyAsk: {
      AmRkeyAsk a;
      std::memcpy(&a, body, sizeof a);
      // The sum must not wrap: addr 0xfffffffffffffff0 with len 0x20 gives 0x10, which is below
      // addr and is refused. A range ending exactly at 2^64 wraps to 0 and is refused too.
      return a.ref.len != 0 && a.ref.addr + a.ref.len >= a.ref.addr && a.from.pid != 0;
    }
    case kAmRkeyAns: {
      AmRkeyAns a;
      std::memcpy(&a, body, sizeof a);
      if (a.err > kAmMaxErr || a.rkeylen != len - sizeof a) return false;
      return a.err != 0 ? a.rkeylen == 0 : a.rkeylen != 0 && a.len != 0 && a.base + a.len >= a.base;
    }
    case kAmAtomAsk: {
      AmAtomAsk a;
      std::memcpy(&a, body, sizeof a);
      return (a.op == kAmAtomAdd || a.op == kAmAtomCas) && a.ref.len == 8 && (a.ref.addr & 7) == 0 && a.from.pid != 0;
    }
    case kAmAtomAns: {
      AmAtomAns a;
      std::memcpy(&a, body, sizeof a);
      return a.err <= kAmMaxErr;
    }
    default: return true;
  }
}

}  // namespace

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
    case kAmCredit:
      // Here seq is a count and not a place in the connection, so any value passes, 0 included.
      if (h.len != 0) return false;
      break;
    case kAmRkeyAsk:
    case kAmRkeyAns:
    case kAmAtomAsk:
    case kAmAtomAns:
    case kAmRevoke:
    case kAmRevokeAck:
      if (h.seq != 0 || h.len != am_rma_len(h.kind, h.len)) return false;
      break;
    default: return false;
  }
  // Written only after every check has passed, so a refused header leaves *out as it was.
  out->kind = h.kind;
  out->conn = h.conn;
  out->seq = h.seq;
  out->len = h.len;
  return true;
}

bool am_check(const void *hdr, size_t hdrlen, const void *body, size_t bodylen, AmView *out, HelloView *hello) {
  // The header goes into a local first, so *out stays untouched when the body is refused.
  AmView v;
  if (!am_parse(hdr, hdrlen, bodylen, &v)) return false;
  if (v.len > 0 && body == nullptr) return false;
  if (v.kind == kAmConnect) {
    AmDial d;
    // am_parse has held the body to at least kAmConnectMin, so the dial record is there in full
    // and the length left for hello_parse cannot go below zero.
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
  } else if (am_rma_kind(v.kind)) {
    if (!am_rma_body(v.kind, body, bodylen)) return false;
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
