// Active messages of the wire to other hosts: what one UCX active message
// between two processes carries.
//
// Each message has a 24-byte header (the active message's header) naming
// the connection and its place in it, and a body: for a connect, the hello
// frame the connecting port sends first, behind the dial record naming the
// port it is for and the user the connecting process runs as; for a frame,
// one frame of the connection (a data frame or a verdict, tk_frame.h); a
// close has none; a ping names the process that sends it (its host, pid and
// incarnation).  A node sends a ping first on every endpoint it makes and
// then now and then, so that the other side knows which process an
// endpoint leads to and a quiet peer is not taken for lost (tk_ucx.h).
// Connection ids are chosen by the connecting side and are unique among its
// connections to the peer; the messages of one connection are numbered from
// 0 (the connect) so that a loss or a duplicate is seen.  Everything in a
// header comes from another host and is checked before it is used.
#ifndef PLATFORM_TRANSPORT_TK_AM_H
#define PLATFORM_TRANSPORT_TK_AM_H

#include <cstddef>
#include <cstdint>

#include "tk_frame.h"

namespace tk {

constexpr uint32_t kAmMagic = 0x4d41554bu;  // "KUAM"
constexpr uint16_t kAmVersion = 1;
constexpr uint16_t kAmConnect = 1;  // body: the hello of a new connection
constexpr uint16_t kAmFrame = 2;    // body: one frame of the connection
constexpr uint16_t kAmClose = 3;    // no body: the sending side closed the connection
constexpr uint16_t kAmPing = 4;     // body: an AmIdent; the sending process is alive (no connection of its own)
constexpr uint16_t kAmCredit = 5;   // no body: the reader took seq messages of the connection so far (not numbered)
// The one-sided operations and atomics of a process on another host
// (tk_ucx_rma.h).  Their conn is the asking side's request id (never 0),
// answered under the same id; they are not numbered (seq 0).  Bodies are
// the fixed records below.
constexpr uint16_t kAmRkeyAsk = 16;    // body: AmRkeyAsk: a registration's remote key, please
constexpr uint16_t kAmRkeyAns = 17;    // body: AmRkeyAns and its packed remote key
constexpr uint16_t kAmAtomAsk = 18;    // body: AmAtomAsk: run an atomic on a registered word
constexpr uint16_t kAmAtomAns = 19;    // body: AmAtomAns: its outcome and the old value
constexpr uint16_t kAmRevoke = 20;     // body: AmRevoke: a registration handed out is gone
constexpr uint16_t kAmRevokeAck = 21;  // body: AmRevoke: nothing more comes for it from here
// The largest packed remote key taken.
constexpr uint32_t kAmMaxRkey = 4096;
// Answers carry a transport error number (TRELK_E*) no larger than this.
constexpr uint32_t kAmMaxErr = 64;
// The UCX active message id the wire registers its handler under.
constexpr unsigned kAmId = 17;
// What a connect carries before its hello: the listening port it is for
// (its context serial and port number, as in its address) and the user and
// group of the connecting process as it states them.
struct AmDial {
  uint32_t ctx;
  uint16_t port;  // never 0
  uint16_t pad;   // 0
  uint32_t uid;
  uint32_t gid;
};
static_assert(sizeof(AmDial) == 16 && offsetof(AmDial, port) == 4 && offsetof(AmDial, uid) == 8, "dial record");
// Who sends a ping.
struct AmIdent {
  uint32_t host;
  uint32_t pid;  // never 0
  uint64_t inc;
};
static_assert(sizeof(AmIdent) == 16 && offsetof(AmIdent, pid) == 4 && offsetof(AmIdent, inc) == 8, "ping body");
// The bounds of a connect's body.
constexpr size_t kAmConnectMin = sizeof(AmDial) + kHelloMin;
constexpr size_t kAmConnectMax = sizeof(AmDial) + sizeof(Hello);
// The largest body: a connect, or a data frame of the largest message.
constexpr size_t kAmMaxBody = sizeof(Frame) + TRELK_MAX_MSG;
static_assert(kAmConnectMax <= kAmMaxBody, "a connect fits a body");

struct AmHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t kind;
  uint64_t conn;  // the connection, as the connecting side numbers it (never 0)
  uint32_t seq;   // place of this message in its connection (the connect is 0; a credit: its count)
  uint32_t len;   // body bytes
};
static_assert(sizeof(AmHeader) == 24, "active message header");
static_assert(offsetof(AmHeader, kind) == 6 && offsetof(AmHeader, conn) == 8 && offsetof(AmHeader, seq) == 16 &&
                  offsetof(AmHeader, len) == 20,
              "active message header offsets");

// A registration of the answering process, named as its key names it, and
// the range of it an operation touches.
struct AmRegRef {
  uint32_t pid;  // the owner, as the key says
  uint32_t id;   // registration id
  uint64_t inc;  // the owner's incarnation
  uint64_t gen;  // the registration's generation
  uint64_t addr;
  uint64_t len;
};
static_assert(sizeof(AmRegRef) == 40, "registration reference");
static_assert(offsetof(AmRegRef, inc) == 8 && offsetof(AmRegRef, gen) == 16 && offsetof(AmRegRef, addr) == 24 &&
                  offsetof(AmRegRef, len) == 32,
              "registration reference offsets");
// The asking process names itself (from), so that the owner reaches it
// back on an endpoint of its own.
struct AmRkeyAsk {
  AmRegRef ref;
  AmIdent from;
};
static_assert(sizeof(AmRkeyAsk) == 56 && offsetof(AmRkeyAsk, from) == 40, "remote key request");
// Followed by rkeylen bytes of packed key (none when err is set).  base and
// len are the whole registration as the owner holds it.
struct AmRkeyAns {
  uint32_t err;    // 0 or TRELK_E*
  int32_t syserr;  // errno of the owner's check
  uint32_t rkeylen;
  uint32_t pad;
  uint64_t base;
  uint64_t len;
};
static_assert(sizeof(AmRkeyAns) == 32, "remote key answer");
static_assert(offsetof(AmRkeyAns, rkeylen) == 8 && offsetof(AmRkeyAns, base) == 16 && offsetof(AmRkeyAns, len) == 24,
              "remote key answer offsets");
constexpr uint32_t kAmAtomAdd = 1;
constexpr uint32_t kAmAtomCas = 2;
struct AmAtomAsk {
  AmRegRef ref;  // len is 8
  uint32_t op;   // kAmAtomAdd or kAmAtomCas
  uint32_t pad;
  uint64_t opnd1;  // the addend, or the value compared
  uint64_t opnd2;  // the value swapped in
  AmIdent from;
};
static_assert(sizeof(AmAtomAsk) == 80 && offsetof(AmAtomAsk, from) == 64, "atomic request");
static_assert(offsetof(AmAtomAsk, op) == 40 && offsetof(AmAtomAsk, opnd1) == 48 && offsetof(AmAtomAsk, opnd2) == 56,
              "atomic request offsets");
struct AmAtomAns {
  uint32_t err;  // 0 or TRELK_E*
  int32_t syserr;
  uint64_t old;
};
static_assert(sizeof(AmAtomAns) == 16, "atomic answer");
struct AmRevoke {
  uint32_t id;
  uint32_t pad;
  uint64_t gen;
};
static_assert(sizeof(AmRevoke) == 16, "revoke");

// Whether kind is one of the one-sided kinds above.
inline bool am_rma_kind(uint16_t kind) { return kind >= kAmRkeyAsk && kind <= kAmRevokeAck; }

// What a checked header says.
struct AmView {
  uint16_t kind;  // kAmConnect, kAmFrame, kAmClose, kAmPing or kAmCredit
  uint64_t conn;
  uint32_t seq;
  uint32_t len;
};

// Checks the header of hdrlen bytes at hdr of a message whose body has
// bodylen bytes.  True and *out filled when it is well formed: exactly a
// header, its magic and version, a known kind, a connection id, a connect
// numbered 0 and nothing else, a length that is the body's and within the
// kind's bounds (a connect: a dial record and a hello; a frame: a frame
// header at least and kAmMaxBody at most; a close: none; a ping: an
// AmIdent; a credit: none, its count in seq).
bool am_parse(const void *hdr, size_t hdrlen, size_t bodylen, AmView *out);

// Checks a whole message as the receiving side takes it: its header (as
// am_parse), then its body: a connect must carry a dial record naming a
// port and a well-formed hello, a frame a data frame or a verdict; a
// one-sided kind's record must be consistent (a known atomic, an aligned
// word, an error number in range, a key's length that is the rest of the
// body and only with success).  A hello's view is put in *hello (for a
// connect only; its dial record is the body's first bytes), a ping a pid.
bool am_check(const void *hdr, size_t hdrlen, const void *body, size_t bodylen, AmView *out, HelloView *hello);

// Fills a header.
AmHeader am_header(uint16_t kind, uint64_t conn, uint32_t seq, uint32_t len);

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_AM_H
