// The checks of what a peer on another host sends in one active message:
// its header and its body (a hello for a connect, a frame of the
// connection, or the record of a one-sided operation or atomic).  Input: one byte giving the header's length (its
// low five bits), that many header bytes, then the body.
//
// Runs in the tests: 1000000
#include <cstdint>
#include <cstring>

#include "transport/tk_am.h"
#include "transport/tk_internal.h"
#include "fuzz_check.h"

// Gives the same bytes to am_parse, which sees the header and the body's length, and to am_check,
// which also reads the body. A message that am_check refuses ends the run with nothing to verify.
// One that it takes must also have passed am_parse, and must then meet the rules of its kind in
// the switch. Last, its whole body is read once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The mask gives 0 to 31, so wrong header lengths are tried too: a first byte of 0x30 gives 16,
  // and a 20-byte input then leaves a 3-byte body.
  const size_t hdrlen = data[0] & 31u;
  // Without this return the subtraction for bodylen would wrap to a huge length.
  if (size - 1 < hdrlen) return 0;
  const uint8_t *hdr = data + 1;
  const uint8_t *body = hdr + hdrlen;
  const size_t bodylen = size - 1 - hdrlen;

  tk::AmView v{};
  tk::HelloView hv{};
  const bool parsed = tk::am_parse(hdr, hdrlen, bodylen, &v);
  tk::AmView cv{};
  if (tk::am_check(hdr, hdrlen, body, bodylen, &cv, &hv)) {
    FUZZ_CHECK(parsed && hdrlen == sizeof(tk::AmHeader) && cv.conn != 0 && cv.len == bodylen,
               "a message taken has a whole header that gives its body's length");
    switch (cv.kind) {
      case tk::kAmConnect:
        FUZZ_CHECK(cv.seq == 0 && hv.cdlen <= TRELK_MAX_CONNDATA && tk::kAmConnectMin + hv.cdlen == bodylen &&
                       hv.cd == body + tk::kAmConnectMin && tk::pid_valid(&hv.from),
                   "a connect carries a whole hello");
        break;
      case tk::kAmFrame: {
        FUZZ_CHECK(cv.seq != 0 && bodylen >= sizeof(tk::Frame) && bodylen <= tk::kAmMaxBody,
                   "a frame lies within the bounds");
        // Copied out because body may start at an address not aligned for a Frame.
        tk::Frame f;
        std::memcpy(&f, body, sizeof f);
        // A hello or garbage kind fails here, since a hello travels only as a connect.
        tk::FrameKind k = tk::frame_kind(f, bodylen, false);
        FUZZ_CHECK(k == tk::FrameKind::kData || k == tk::FrameKind::kAccepted || k == tk::FrameKind::kRefused,
                   "a frame is data or a verdict");
        break;
      }
      case tk::kAmClose: FUZZ_CHECK(cv.seq != 0 && bodylen == 0, "a close has no body"); break;
      case tk::kAmCredit: FUZZ_CHECK(bodylen == 0, "a credit has no body"); break;
      case tk::kAmPing: {
        tk::AmIdent id;
        FUZZ_CHECK(cv.seq != 0 && bodylen == sizeof id, "a ping names its sender");
        std::memcpy(&id, body, sizeof id);
        FUZZ_CHECK(id.pid != 0, "a ping's sender has a pid");
        break;
      }
      case tk::kAmRkeyAns: {
        tk::AmRkeyAns a;
        FUZZ_CHECK(cv.seq == 0 && bodylen >= sizeof a, "a key answer holds its record");
        std::memcpy(&a, body, sizeof a);
        // The last comparison works both ways: success with an empty key fails, and so does an
        // error that carries one.
        FUZZ_CHECK(a.rkeylen == bodylen - sizeof a && a.rkeylen <= tk::kAmMaxRkey && (a.err == 0) == (a.rkeylen != 0),
                   "a key answer's key is the rest of its body, and only with success");
        break;
      }
      case tk::kAmAtomAsk: {
        tk::AmAtomAsk a;
        FUZZ_CHECK(cv.seq == 0 && bodylen == sizeof a, "an atomic is its record");
        std::memcpy(&a, body, sizeof a);
        FUZZ_CHECK((a.op == tk::kAmAtomAdd || a.op == tk::kAmAtomCas) && a.ref.len == 8 && (a.ref.addr & 7) == 0,
                   "an atomic is a known one on an aligned word");
        break;
      }
      case tk::kAmRkeyAsk: {
        tk::AmRkeyAsk a;
        FUZZ_CHECK(cv.seq == 0 && bodylen == sizeof a, "a key request is its record");
        std::memcpy(&a, body, sizeof a);
        // A sum that wraps comes out below addr: in 64 bits, 0xfffffffffffffff0 plus 0x20 gives
        // 0x10.
        FUZZ_CHECK(a.ref.len != 0 && a.ref.addr + a.ref.len >= a.ref.addr && a.from.pid != 0,
                   "a key request names a range and its asker");
        break;
      }
      case tk::kAmAtomAns:
      case tk::kAmRevoke:
      case tk::kAmRevokeAck: FUZZ_CHECK(cv.seq == 0 && bodylen == 16, "a one-sided answer or revocation"); break;
      // A kind newly taken by am_check needs its own case above, or it fails here.
      default: FUZZ_CHECK(false, "a known kind");
    }
    // volatile keeps the reads from being optimised away, so a memory checker can notice a body
    // that runs past the input.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < bodylen; i++) sum = static_cast<uint8_t>(sum + body[i]);
  }
  return 0;
}
