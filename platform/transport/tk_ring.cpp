// The checked reader and the writer of a shared-memory ring (tk_ring.h).
#include "tk_ring.h"

#include <cstring>

namespace tk {

RingRecView ring_next(const uint8_t *data, uint64_t size, uint64_t pos, uint64_t tail) {
  const uint64_t avail = tail - pos;  // wraps to a huge value when tail < pos
  if (avail == 0) return {RingNext::kEmpty, 0, 0};
  if (avail > size || (avail & (kRecAlign - 1)) != 0 || (pos & (kRecAlign - 1)) != 0) return {RingNext::kBroken, 0, 0};
  RingRec r;
  // Records start at multiples of kRecAlign and the size is one too: the
  // header never wraps.  It is copied once; the producer may change the bytes in
  // the ring under us, but what is checked below is what is used.
  std::memcpy(&r, data + (pos & (size - 1)), sizeof r);
  if (r.kind == kRecFrame) {
    const uint64_t bytes = ring_rec_bytes(r.len);
    if (r.len == 0 || bytes > avail) return {RingNext::kBroken, 0, 0};
    return {RingNext::kFrame, r.len, bytes};
  }
  if (r.kind == kRecSocket) {
    if (r.len == 0 || r.len > kRingMaxSocketFrame) return {RingNext::kBroken, 0, 0};
    return {RingNext::kSocket, r.len, kRecSocketBytes};
  }
  return {RingNext::kBroken, 0, 0};
}

size_t ring_copy_out(const uint8_t *data, uint64_t size, uint64_t pos, uint32_t len, const iovec *iov, int n) {
  uint64_t off = (pos + sizeof(RingRec)) & (size - 1);
  size_t left = len, done = 0;
  for (int i = 0; i < n && left > 0; i++) {
    uint8_t *dst = static_cast<uint8_t *>(iov[i].iov_base);
    size_t want = iov[i].iov_len < left ? iov[i].iov_len : left;
    while (want > 0) {
      size_t run = size - off < want ? static_cast<size_t>(size - off) : want;
      std::memcpy(dst, data + off, run);
      dst += run;
      want -= run;
      left -= run;
      done += run;
      off = (off + run) & (size - 1);
    }
  }
  return done;
}

void ring_put(uint8_t *data, uint64_t size, uint64_t pos, uint32_t kind, uint32_t len, const iovec *iov, int n) {
  RingRec r{len, kind};
  std::memcpy(data + (pos & (size - 1)), &r, sizeof r);
  if (kind != kRecFrame) return;
  uint64_t off = (pos + sizeof r) & (size - 1);
  for (int i = 0; i < n; i++) {
    const uint8_t *src = static_cast<const uint8_t *>(iov[i].iov_base);
    size_t want = iov[i].iov_len;
    while (want > 0) {
      size_t run = size - off < want ? static_cast<size_t>(size - off) : want;
      std::memcpy(data + off, src, run);
      src += run;
      want -= run;
      off = (off + run) & (size - 1);
    }
  }
}

int64_t ring_room(uint64_t size, uint64_t pos, uint64_t head) {
  const uint64_t used = pos - head;
  if (used > size || (used & (kRecAlign - 1)) != 0) return -1;
  return static_cast<int64_t>(size - used);
}

}  // namespace tk
