// The ring of the shared-memory road: one single-producer single-consumer
// ring of frames per connection, in a memfd the connecting side (the
// producer) makes and hands to the listening side (the consumer) with its
// hello.
//
// Layout of the memfd: a header page (RingHdr), then the data area of a
// power-of-two size.  Records start at multiples of a cache line (kRecAlign),
// so that the line a consumer reads is never one the producer writes next:
// an 8-byte RingRec, then (kRecFrame) the frame's bytes, padded to the next
// record; a record may wrap around the end of the data area.  A kRecSocket record carries no
// frame bytes: the frame it stands for was sent on the connection's socket just
// before, so the consumer reads it there when it meets the record, and the
// frames of a connection keep their order whichever way each went.
//
// tail and head count bytes ever written and consumed.  The producer
// publishes a record with a release store of tail; the consumer frees it
// with a release store of head.  Both sides only trust their own position:
// everything read from the other side (tail, head, record headers) is
// checked before it is used, and a check that fails ends the connection.
//
// Sleep and wake: a consumer that may sleep sets rx_sleeping and looks at
// tail again; a producer that published sets nothing but, after a full
// fence, looks at rx_sleeping and, when it takes the word back from 1,
// writes the consumer's wake eventfd.  tx_waiting is the same handshake the
// other way, for a producer that waits for room.
#ifndef PLATFORM_TRANSPORT_TK_RING_H
#define PLATFORM_TRANSPORT_TK_RING_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <atomic>

namespace tk {

constexpr uint32_t kRingMagic = 0x47524b54u;  // "TKRG"
constexpr uint32_t kRingVersion = 2;
constexpr const char *kRingName = "trelk1-ring";  // the memfd's name
constexpr uint64_t kRingHdrBytes = 4096;
constexpr uint64_t kRingMinData = 4096;
constexpr uint64_t kRingMaxData = uint64_t{1} << 20;
constexpr uint64_t kRingDefaultData = uint64_t{1} << 16;
// Largest frame a kRecSocket record may announce (frames on the socket
// are bounded by the socket's own limits long before).
constexpr uint32_t kRingMaxSocketFrame = 1u << 22;

constexpr uint32_t kRecFrame = 1;
constexpr uint32_t kRecSocket = 2;

struct RingRec {
  uint32_t len;   // bytes of the frame
  uint32_t kind;  // kRecFrame or kRecSocket
};
static_assert(sizeof(RingRec) == 8, "ring record header");

// Each word sits on a cache line of its own, apart from the lines the
// other side writes.
struct RingHdr {
  uint32_t magic;  // kRingMagic
  uint32_t version;
  alignas(64) std::atomic<uint64_t> tail;         // producer: bytes published
  alignas(64) std::atomic<uint64_t> head;         // consumer: bytes consumed
  alignas(64) std::atomic<uint32_t> rx_sleeping;  // consumer: it may sleep; wake it
  std::atomic<uint32_t> closed;                   // consumer: it reads no more
  alignas(64) std::atomic<uint32_t> tx_waiting;   // producer: it waits for room; wake it
};
static_assert(sizeof(RingHdr) <= kRingHdrBytes, "ring header fits its page");
static_assert(offsetof(RingHdr, tail) == 64 && offsetof(RingHdr, head) == 128 &&
                  offsetof(RingHdr, rx_sleeping) == 192 && offsetof(RingHdr, tx_waiting) == 256,
              "ring header layout");
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "ring words are shared between processes");

// Bytes a record of a frame of len bytes takes.
constexpr uint64_t kRecAlign = 64;
inline uint64_t ring_rec_bytes(uint64_t len) { return (sizeof(RingRec) + len + kRecAlign - 1) & ~(kRecAlign - 1); }
// Bytes a kRecSocket record takes.
constexpr uint64_t kRecSocketBytes = kRecAlign;

// Whether the memfd's data size is one a ring may have.
inline bool ring_size_ok(uint64_t size) {
  return size >= kRingMinData && size <= kRingMaxData && (size & (size - 1)) == 0;
}

// What the consumer finds at pos.
enum class RingNext { kEmpty, kFrame, kSocket, kBroken };
struct RingRecView {
  RingNext what;
  uint32_t len;    // kFrame, kSocket: the frame's bytes
  uint64_t bytes;  // bytes of the record (kFrame, kSocket)
};

// The record at pos of a data area of size bytes (ring_size_ok) that the
// producer filled up to tail (as read from the header).  pos is the
// consumer's own position (a multiple of kRecAlign).  kBroken: tail or the record
// header break the rules (the connection is done).
RingRecView ring_next(const uint8_t *data, uint64_t size, uint64_t pos, uint64_t tail);

// Copies the first len bytes of the frame of the record at pos into iov (n
// vectors; a frame longer than they are is cut).  Answers the bytes copied.
size_t ring_copy_out(const uint8_t *data, uint64_t size, uint64_t pos, uint32_t len, const iovec *iov, int n);

// Producer: writes a record of kind with the bytes of iov (n vectors, len
// bytes in all; none for kRecSocket) at pos.  The caller has checked the
// room (ring_rec_bytes) and publishes tail afterwards.
void ring_put(uint8_t *data, uint64_t size, uint64_t pos, uint32_t kind, uint32_t len, const iovec *iov, int n);

// Producer: the room left when the consumer is at head and the producer at
// pos, or -1 when head breaks the rules.
int64_t ring_room(uint64_t size, uint64_t pos, uint64_t head);

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_RING_H
