// Frames of the transport: what travels on a connection between two ports.
//
// Every frame starts with a 16-byte header.  The connecting side sends a
// hello first (its address and the connection data); the listening side
// answers it with its verdict (accepted or refused); data frames follow
// from the connecting side.
#ifndef PLATFORM_TRANSPORT_TK_FRAME_H
#define PLATFORM_TRANSPORT_TK_FRAME_H

#include "trelk/trelk.h"

#include <cstddef>
#include <cstdint>

namespace tk {

constexpr uint32_t kFrameMagic = 0x4d52464bu;  // "KFRM"
constexpr uint16_t kFrameHello = 1;
constexpr uint16_t kFrameData = 2;
constexpr uint16_t kFrameRefused = 3;   // the accept callback refused the connection
constexpr uint16_t kFrameAccepted = 4;  // the connection was accepted

struct Frame {  // 16 bytes before every payload
  uint32_t magic;
  uint16_t type;
  uint16_t srcport;
  uint32_t len;  // payload bytes after the header
  uint32_t rsvd;
};
static_assert(sizeof(Frame) == 16, "frame header");
static_assert(offsetof(Frame, type) == 4 && offsetof(Frame, srcport) == 6 && offsetof(Frame, len) == 8,
              "frame header offsets");

struct Hello {
  Frame f;
  trelk_pid from;
  uint16_t cdlen;
  uint8_t cd[TRELK_MAX_CONNDATA];
};
static_assert(offsetof(Hello, from) == 16 && offsetof(Hello, cdlen) == 48 && offsetof(Hello, cd) == 50,
              "hello offsets");
constexpr size_t kHelloMin = offsetof(Hello, cd);

// What a checked hello says.
struct HelloView {
  trelk_pid from;     // a valid port address (not yet proven to be the sender's)
  uint16_t cdlen;     // at most TRELK_MAX_CONNDATA
  const uint8_t *cd;  // the cdlen bytes of connection data, inside the frame read
};

// Checks the hello of len bytes at buf (trunc: the frame was longer than
// what was read).  True and *out filled when it is well formed: the
// header's magic, type and length, a valid sender address, and connection
// data that fills the rest of the frame exactly.
bool hello_parse(const void *buf, size_t len, bool trunc, HelloView *out);

// What a frame read on a connection is.
enum class FrameKind { kGarbage, kHello, kData, kRefused, kAccepted };

// Classifies a frame of len bytes (header included) whose header is hdr
// (trunc: the frame was longer than what was read; only a data frame may
// be, and its header's length is then not compared).  A data frame's
// header must give its payload length; a verdict is a bare header.
FrameKind frame_kind(const Frame &hdr, size_t len, bool trunc);

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_FRAME_H
