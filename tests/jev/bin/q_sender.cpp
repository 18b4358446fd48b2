// Peer of the two-process local-queue test: opens its own jev context,
// reads the network name of the test's queue (hex, argv[1]), and sends to
// that queue's port through the transport directly on its own send port:
// first hostile messages (one shorter than the header, one with a bad
// magic, one of the other byte order), then argv[2] good messages
// "msg-<i>". With argv[3] its connections carry that text as connection
// data; with argv[4] "tolerant" a refused send is not an error (the
// receiver may refuse the connection). It then prints "sent", waits for
// its standard input to close (the test has seen the messages) and
// finishes its context.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "context/jev_context_int.h"
#include "ops/jev_ops.h"
#include "peer_proc.h"
#include "queues/jev_queues_int.h"

namespace {

using peerproc::unhex;

int die(const char *what) {
  fprintf(stderr, "q_sender: %s\n", what);
  return 2;
}

std::string message(uint32_t estr, uint32_t magic, uint8_t op, const std::string &payload) {
  std::string m(48, '\0');
  memcpy(&m[0], &estr, 4);
  memcpy(&m[4], &magic, 4);
  m[8] = static_cast<char>(op);
  return m + payload;
}

// One send, retried while the transport asks for it.
bool send(jev_ctx *ctx, const void *peer, const std::string &m) {
  trelk_ctx *l = ctx->lctx_jev_ctx;
  trelk_vec v = {reinterpret_cast<uint64_t>(m.data()), m.size(), nullptr};
  for (int tries = 0; tries < 100000; tries++) {
    lrqs r = {0, 0};
    trelk_err e;
    memset(&e, 0, sizeof e);
    uint32_t st = l->trelk_send(&e, &r, l, ctx->lpt_jev_ctx, peer, &v, 1, 0, 0, 0, 0, 0, nullptr, nullptr);
    if (st == TRELK_DONE) return true;
    if (st != TRELK_RETRY) {
      fprintf(stderr, "q_sender: send refused, status %u err %u: %s\n", st, r.err, e.text_trelk_err);
      return false;
    }
    uint32_t pend = 0, other = 0;
    l->trelk_wait(&e, &r, l, 10, &pend, &other, 0);
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return die("usage: q_sender <name-hex> <count> [<conndata> [tolerant]]");
  std::vector<uint8_t> name = unhex(argv[1]);
  int count = atoi(argv[2]);
  const char *cd = argc > 3 ? argv[3] : nullptr;
  bool tolerant = argc > 4 && strcmp(argv[4], "tolerant") == 0;

  jev_initargs a;
  memset(&a, 0, sizeof a);
  a.version_jev_initargs = 1;
  trelkext peer;
  if (cd != nullptr) {
    memset(&peer, 0, sizeof peer);
    peer.version_trelkext = 1;
    peer.one_trelkext = 1;
    peer.type_trelkext = reservedTRELKEXTTYPE;
    peer.rev1_trelkext = jevextPEERID;
    peer.self_trelkext = reinterpret_cast<uint8_t *>(&peer) + 48;
    peer.payload_trelkext = peer.data_trelkext;
    uint64_t len = strlen(cd);
    memcpy(peer.data_trelkext, &cd, sizeof cd);
    memcpy(peer.data_trelkext + 32, &len, sizeof len);
    a.ext_jev_initargs = &peer;
    a.flags_jev_initargs = jevinitCONCB;  // the connection data goes with the peer-id options
  }
  jev_rqs rs = {9, 9};
  jev_ctx *ctx = jev_init(&rs, &a);
  if (ctx == nullptr) return die("jev_init failed");

  jev_name_view v;
  if (!jev_name_read(name.data(), name.size(), ctx->lpidsz_jev_ctx, &v)) return die("name not usable");

  bool ok = send(ctx, v.pid, std::string("short"));
  ok = ok && send(ctx, v.pid, message(JEV_BYTE_ORDER_WORD, 0xdeadbeef, 6, "bad magic"));
  ok = ok && send(ctx, v.pid, message(0x04030201, 0xccdbbdcc, 6, "other order"));
  for (int i = 0; ok && i < count; i++)
    ok = send(ctx, v.pid, message(JEV_BYTE_ORDER_WORD, JEV_HDR_MAGIC, 6, "msg-" + std::to_string(i)));
  if (!ok && !tolerant) return die("sending failed");
  printf("sent\n");
  fflush(stdout);

  // Until the test closes our input: keep the connection (and our port)
  // alive while the receiver reads.
  char c;
  while (read(0, &c, 1) > 0) {
  }
  jev_ctx_ops(ctx)->fini_jev_ops(ctx, &rs, 0);
  return 0;
}
