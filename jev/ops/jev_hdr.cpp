/* The message header: written by the send and RDMA builders, checked by
 * the receive path (the one implementation of both); and the byte
 * counters. */
#include <stdlib.h>
#include <string.h>

#include "ops/jev_ops.h"

uint32_t jev_convert_hdr(const jev_hdr *hdr) {
  /* No byte swapping is done: a header written in the other byte order
   * is refused by the caller. */
  return hdr->estr_jev_hdr == JEV_BYTE_ORDER_WORD ? 1u : 0u;
}

int jev_validate_hdr(jev_ctx *ctx, const jev_hdr *hdr) {
  uint32_t magic = hdr->magic_jev_hdr;
  if (magic == JEV_HDR_MAGIC) return 1;
  if (magic == JEV_HDR_XMAGIC) {
    /* Read on every such header, never cached: the setting may change
     * while the process runs. An unset variable counts as an empty one. */
    const char *v = getenv("JEV_LIB_CROSSTALK");
    int c = (v != nullptr) ? (unsigned char)v[0] : 0;
    if (c == '1') return 1;
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "JEV_LIB_CROSSTALK: %d\n", c);
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "JEV_VALIDATE_HDR: LIBRARY CROSSTALK DISABLED, %u\n", magic);
    return 0;
  }
  JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "JEV_VALIDATE_HDR: INVALID MAGIC, %u\n", magic);
  return 0;
}

int jev_check_rcvd_hdr(jev_ctx *ctx, const jev_hdr *hdr) {
  if (!jev_convert_hdr(hdr)) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "jev_receive: header of the other byte order (0x%x), dropped\n",
              hdr->estr_jev_hdr);
    return 0;
  }
  return jev_validate_hdr(ctx, hdr);
}

void jev_init_aop_hdr(jev_ctx *ctx, jev_aop *aop) {
  if (aop->icnt_regcnt_jev_aop == 0) return;
  JEV_ASSERT(ctx, sizeof(jev_hdr) <= aop->ivec_jev_aop[0].len_jev_vec, "jev_op: invalid jev hdr");
  /* Bytes 0 to 8 only: the rest of the 48 is whatever the client's buffer
   * holds. Written on every dispatch, so a retried or reused descriptor
   * always sends a fresh header. */
  uint8_t *h = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(aop->ivec_jev_aop[0].addr_jev_vec));
  const uint32_t estr = JEV_BYTE_ORDER_WORD, magic = JEV_HDR_MAGIC;
  const uint8_t op = static_cast<uint8_t>(aop->op_jev_aop & 0xffu);
  memcpy(h + offsetof(jev_hdr, estr_jev_hdr), &estr, sizeof estr);
  memcpy(h + offsetof(jev_hdr, magic_jev_hdr), &magic, sizeof magic);
  memcpy(h + offsetof(jev_hdr, op_jev_hdr), &op, sizeof op);
}

void jev_add_stat(void *target, uint32_t selector, int64_t delta) {
  /* Counters are plain u64 that wrap; taking bytes back adds the two's
   * complement. */
  uint64_t d = static_cast<uint64_t>(delta);
  switch (selector) {
    case SENTjevstat: *static_cast<jev_ctx *>(target)->sentp_jev_ctx += d; break;
    case RCVDjevstat: *static_cast<jev_ctx *>(target)->rcvdp_jev_ctx += d; break;
    case TOTRCVDjevstat: static_cast<jev_lque *>(target)->totrcvd_jev_lque += d; break;
    case TOTSNDjevstat: static_cast<jev_rque *>(target)->totsnd_jev_rque += d; break;
    default: JEV_ASSERT(nullptr, 0, "jev_add_stat: invalid selector %u", selector);
  }
}

uint64_t jev_get_stat(jev_ctx *ctx, uint32_t selector) {
  (void)selector;
  return *ctx->rcvdp_jev_ctx;
}
