/* Message header checks on the receive side, and the byte counters. */
#include <stdlib.h>

#include "ops/jev_ops.h"
#include "queues/jev_queues.h"

uint32_t jev_convert_hdr(jev_hdr *hdr) {
  /* No byte swapping is done: a header written in the other byte order
   * is refused by the caller. */
  return hdr->estr_jev_hdr == JEV_BYTE_ORDER_WORD ? 1u : 0u;
}

int jev_validate_hdr(jev_ctx *ctx, jev_hdr *hdr) {
  uint32_t magic = hdr->magic_jev_hdr;
  if (magic == JEV_HDR_MAGIC) return 1;
  if (magic == JEV_HDR_XMAGIC) {
    /* Read on every such header, never cached: the setting may change
     * while the process runs. */
    const char *v = getenv("JEV_LIB_CROSSTALK");
    int c = (v != nullptr) ? (unsigned char)v[0] : 0;
    if (c == '1') return 1;
    JEV_TRACE(ctx, 256, 0, 9, "JEV_LIB_CROSSTALK: %d\n", c);
    JEV_TRACE(ctx, 256, 0, 9, "JEV_VALIDATE_HDR: LIBRARY CROSSTALK DISABLED, %u\n", magic);
  } else {
    JEV_TRACE(ctx, 256, 0, 9, "JEV_VALIDATE_HDR: INVALID MAGIC, %u\n", magic);
  }
  jev_trace_fn fn = ctx->cb_jev_ctx.trace_jev_ccb;
  if (fn != nullptr)
    fn(ctx->cb_jev_ctx.tracectx_jev_ccb,
       "JEV:JEV ASSERT:jev_validate_hdr: Incorrect header magic value (%d)\n:", (int)magic);
  return 0;
}

void jev_add_stat(void *target, uint32_t selector, int64_t delta) {
  /* Counters are plain u64 that wrap; taking bytes back adds the two's
   * complement. */
  uint64_t d = static_cast<uint64_t>(delta);
  switch (selector) {
    case SENTjevstat: *static_cast<jev_ctx *>(target)->sentp_jev_ctx += d; break;
    case RCVDjevstat: *static_cast<jev_ctx *>(target)->rcvdp_jev_ctx += d; break;
    case TOTRCVDjevstat: static_cast<jev_lque *>(target)->totrcvd_jev_lque += d; break;
    case TOTSNDjevstat:
      /* The sent-bytes counter of a remote queue lives in the remote-queue
       * part, which the remote-queue code owns. */
      *jev_rque_totsnd(target) += d;
      break;
    default: JEV_ASSERT(nullptr, 0, "jev_add_stat: invalid selector %u", selector);
  }
}

uint64_t jev_get_stat(jev_ctx *ctx, uint32_t selector) {
  (void)selector;
  return *ctx->rcvdp_jev_ctx;
}
