// Runs in the tests: 200000
// libFuzzer target: the registration-key comparison of jev_getopt
// (JEV_OPT_KEYCMP) on keys a peer may have sent.
//
// A receiver takes a peer's key into a buffer of the key size (jev_sz kind
// 1: the 80-byte header and the transport's key); each key here is such a
// buffer, exactly sized, so a read past it is caught. Input layout:
//   byte 0: bits 0-1 compare flags; bit 2 key A gets the fixed header
//           words, bit 3 key B does; bit 4 key B is a copy of key A;
//           bit 5 both pointers name key A
//   then the bytes of key A, then those of key B (zero when short).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "context/jev_context_int.h"

namespace {

struct KeyCmp {
  uint32_t flags, pad;
  jev_key *a, *b;
  uint32_t result, pad2;
};
static_assert(sizeof(KeyCmp) == 32, "option record");

uint64_t key_size() {
  trelk_err err;
  memset(&err, 0, sizeof err);
  return JEV_KEY_HDRLEN + trelk_sz(&err, nullptr, TRELK_SZ_KEY, 0);
}

void fixed_header(jev_key *k) {
  k->estr_jev_key = JEV_BYTE_ORDER_WORD;
  k->magic_jev_key = JEV_KEY_MAGIC;
  k->version_jev_key = JEV_KEY_VERSION;
  k->hdrlen_jev_key = JEV_KEY_HDRLEN;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const uint64_t ksz = key_size();
  const uint8_t ctl = data[0];
  data++;
  size--;
  uint8_t *a = static_cast<uint8_t *>(calloc(1, ksz));
  uint8_t *b = static_cast<uint8_t *>(calloc(1, ksz));
  if (a == nullptr || b == nullptr) {
    free(a);
    free(b);
    return 0;
  }
  size_t na = size < ksz ? size : ksz;
  memcpy(a, data, na);
  size_t nb = size - na < ksz ? size - na : ksz;
  memcpy(b, data + na, nb);
  if (ctl & 0x4) fixed_header(reinterpret_cast<jev_key *>(a));
  if (ctl & 0x10) memcpy(b, a, ksz);
  if (ctl & 0x8) fixed_header(reinterpret_cast<jev_key *>(b));
  KeyCmp rec = {ctl & 3u, 0, reinterpret_cast<jev_key *>(a), reinterpret_cast<jev_key *>((ctl & 0x20) ? a : b), 0, 0};
  uint64_t len = sizeof rec;
  jev_rqs rs = {0, 0};
  uint32_t r = jev_getopt(&rs, JEV_OPT_KEYCMP, &rec, &len);
  // Refused keys leave the result alone; a compared pair answers 0 or 1.
  if (r == 0 && rec.result > 1) abort();
  if (r != 0 && (rs.ret_jev_rqs != JEV_FAIL || rs.err_jev_rqs != JEV_ERR_INVAL)) abort();
  free(a);
  free(b);
  return 0;
}
