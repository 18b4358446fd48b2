// The daemon's TCP exchange: a request record as a peer sends it (in any
// pieces), and a reply as a daemon sends it back to a starting process.
// Input: one byte of mode (bit 0: reply, else request), then for a request
// one byte per piece giving its length (0 ends the pieces, then the bytes),
// for a reply the bytes of the reply.
//
// Runs in the tests: 200000
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "msgq/msgq_daemon.h"

namespace {

msgq_tctx *tctx() {
  static msgq_tctx *t = [] {
    auto *p = static_cast<msgq_pctx *>(calloc(1, sizeof(msgq_pctx)));
    auto *x = static_cast<msgq_tctx *>(calloc(1, sizeof(msgq_tctx)));
    x->pctx = p;
    return x;
  }();
  return t;
}

void request(const uint8_t *data, size_t size) {
  msgq_daemon_reply_src src{};
  memset(src.addr, 0x5a, sizeof src.addr);
  src.pid = 4321;
  src.start = 77;
  src.shpd_info.flags = 2;
  src.shm_key = 0x6d00beef;
  // The pieces' lengths, then the bytes.
  size_t npieces = 0;
  while (npieces < size && data[npieces] != 0) npieces++;
  const uint8_t *bytes = data + npieces + (npieces < size ? 1 : 0);
  size_t left = size - size_t(bytes - data);

  msgq_tcp_conn c{};
  c.state = msgqcnREAD;
  uint8_t sent[MSGQ_DAEMON_INFO_BYTES] = {};
  uint32_t r = msgqcsMORE;
  for (size_t i = 0; r == msgqcsMORE; i++) {
    size_t want = i < npieces ? data[i] : left;
    size_t room = MSGQ_DAEMON_INFO_BYTES - c.done;
    size_t n = want < left ? want : left;
    if (n > room) n = room;
    // What a read into the connection's buffer would have placed there.
    memcpy(c.rec + c.done, bytes, n);
    memcpy(sent + c.done, bytes, n);
    bytes += n;
    left -= n;
    r = msgq_tcp_conn_took(tctx(), &src, &c, n);
    FUZZ_CHECK(c.done <= MSGQ_DAEMON_INFO_BYTES, "a connection never holds more than one record");
  }
  if (r == msgqcsFAILED) {
    FUZZ_CHECK(c.done < MSGQ_DAEMON_INFO_BYTES, "only an unfinished record fails");
    return;
  }
  msgq_daemon_info in, out;
  memcpy(&in, sent, sizeof in);
  memcpy(&out, c.rec, sizeof out);
  if (in.type_msgq_daemon_info != msgqdrqINFO) {
    FUZZ_CHECK(c.state == msgqcnFREE, "only an information request is answered");
    return;
  }
  FUZZ_CHECK(c.state == msgqcnWRITE && c.done == 0, "an information request is answered");
  FUZZ_CHECK(memcmp(out.addr_msgq_daemon_info, src.addr, sizeof src.addr) == 0 && out.pid_msgq_daemon_info == src.pid &&
                 out.start_msgq_daemon_info == src.start && out.shmkey_msgq_daemon_info == src.shm_key &&
                 out.shpdinfo_msgq_daemon_info.flags == src.shpd_info.flags,
             "the reply carries the daemon's fields");
  FUZZ_CHECK(out.type_msgq_daemon_info == in.type_msgq_daemon_info &&
                 out.reserved2_msgq_daemon_info == in.reserved2_msgq_daemon_info,
             "the rest of the record goes back as received");
}

void reply(const uint8_t *data, size_t size) {
  msgq_daemon_info out;
  const char *why = nullptr;
  if (msgq_daemon_reply_check(data, size, &out, &why) == msgqerrNONE) {
    FUZZ_CHECK(size == MSGQ_DAEMON_INFO_BYTES && out.type_msgq_daemon_info == msgqdrqINFO &&
                   out.pid_msgq_daemon_info != 0 && out.shmkey_msgq_daemon_info != 0,
               "a reply taken is whole and names a daemon and its segment");
  } else {
    FUZZ_CHECK(why != nullptr, "a refused reply says why");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    reply(data + 1, size - 1);
  else
    request(data + 1, size - 1);
  return 0;
}
