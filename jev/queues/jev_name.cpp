/* Network names of local queues: writer, accessors, the bounds-checked
 * reader and the rate-limited diagnostic of bad names.
 *
 * A name crosses process and host boundaries, so it is read only through
 * jev_name_read, which never looks past what the name itself declares (and
 * never past what the caller says is readable). Fields are accessed with
 * memcpy: a name handed in by a client need not be aligned.
 */
#include <execinfo.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "queues/jev_queues_int.h"

namespace {

/* Offsets of the wire format. */
constexpr uint32_t kEstrOff = 0;
constexpr uint32_t kMagicOff = 4;
constexpr uint32_t kVersionOff = 8;
/* version 1 */
constexpr uint32_t kV1LenOff = 16; /* u64 */
constexpr uint32_t kV1NmsgsOff = 24;
constexpr uint32_t kV1MaxszOff = 28;
constexpr uint32_t kV1DbqOff = 32; /* u8 */
/* version 2 */
constexpr uint32_t kV2LenOff = 12;    /* u16 */
constexpr uint32_t kV2PidoffOff = 14; /* u16 */
constexpr uint32_t kV2FlagsOff = 16;  /* u16 */
constexpr uint32_t kV2InstidOff = 18; /* u16 */
constexpr uint32_t kV2NmsgsOff = 20;
constexpr uint32_t kV2MaxszOff = 24;
constexpr uint32_t kV2GrpidOff = 28;
constexpr uint32_t kV2GrpserOff = 32;
constexpr uint32_t kV2RpidOff = 36;
constexpr uint32_t kV2RpserOff = 40;

/* The smallest prefix every reader looks at before it trusts a declared
 * length: the head and the version-1 length word. */
constexpr uint64_t kNamePrefix = 24;

/* A name dump within 100 s of the last one is skipped. */
constexpr uint64_t kNameDumpInterval = 100000000ull;

template <typename T>
T rd(const void *base, uint32_t off) {
  T v;
  memcpy(&v, static_cast<const uint8_t *>(base) + off, sizeof v);
  return v;
}

template <typename T>
void wr(void *base, uint32_t off, T v) {
  memcpy(static_cast<uint8_t *>(base) + off, &v, sizeof v);
}

uint64_t round8(uint64_t v) { return (v + 7) & ~7ull; }

} /* namespace */

uint64_t jev_name_maxsz(uint64_t pidsz) { return round8(pidsz) + JEV_NAME_V2_PIDOFF; }

int jev_name_read(const void *name, uint64_t avail, uint64_t pidsz, jev_name_view *out) {
  if (name == nullptr) return 0;
  /* A caller that knows fewer bytes than the fixed prefix has no name. */
  if (avail != JEV_NAME_AVAIL_UNKNOWN && avail < kNamePrefix) return 0;
  /* pidsz comes from the transport; anything near the top of the range
   * would wrap the bounds arithmetic below. */
  if (pidsz > 0xffffu) return 0;
  /* Without a port id to read (pidsz 0) only the fixed fields are looked
   * at, and any declared length that holds them will do. */
  uint64_t cap = avail != JEV_NAME_AVAIL_UNKNOWN ? avail : pidsz != 0 ? jev_name_maxsz(pidsz) : UINT64_MAX;

  if (rd<uint32_t>(name, kEstrOff) != JEV_BYTE_ORDER_WORD) return 0;
  if (rd<uint32_t>(name, kMagicOff) != JEV_NAME_MAGIC) return 0;
  uint32_t version = rd<uint32_t>(name, kVersionOff);

  jev_name_view v{};
  v.version = version;
  if (version == JEV_NAME_V1) {
    uint64_t len = rd<uint64_t>(name, kV1LenOff);
    uint64_t need = JEV_NAME_V1_PIDOFF + pidsz;
    if (len < need || len > cap) return 0;
    v.len = len;
    v.pidoff = JEV_NAME_V1_PIDOFF;
    v.nmsgs = rd<uint32_t>(name, kV1NmsgsOff);
    v.maxsz = rd<uint32_t>(name, kV1MaxszOff);
    v.dbq = rd<uint8_t>(name, kV1DbqOff) != 0 ? 1u : 0u;
    v.grpid = JEV_GRPSER_INVALID;
    v.grpser = JEV_GRPSER_INVALID;
    v.rpid = 0;
    v.rpser = 0;
  } else if (version == JEV_NAME_V2) {
    uint64_t len = rd<uint16_t>(name, kV2LenOff);
    uint64_t pidoff = rd<uint16_t>(name, kV2PidoffOff);
    /* The port id must lie behind the fixed fields and inside the name. */
    if (pidoff < JEV_NAME_V2_PIDOFF || len < JEV_NAME_V2_PIDOFF) return 0;
    if (pidoff + pidsz > len || len > cap) return 0;
    v.len = len;
    v.pidoff = static_cast<uint32_t>(pidoff);
    v.dbq = (rd<uint16_t>(name, kV2FlagsOff) & JEV_NAME_DBQ) != 0 ? 1u : 0u;
    v.instid = rd<uint16_t>(name, kV2InstidOff);
    v.nmsgs = rd<uint32_t>(name, kV2NmsgsOff);
    v.maxsz = rd<uint32_t>(name, kV2MaxszOff);
    v.grpid = rd<uint32_t>(name, kV2GrpidOff);
    v.grpser = rd<uint32_t>(name, kV2GrpserOff);
    v.rpid = rd<uint32_t>(name, kV2RpidOff);
    v.rpser = rd<uint32_t>(name, kV2RpserOff);
  } else {
    return 0;
  }
  v.pid = static_cast<const uint8_t *>(name) + v.pidoff;
  if (out != nullptr) *out = v;
  return 1;
}

int jev_convert_name(const jev_name *name) { return rd<uint32_t>(name, kEstrOff) == JEV_BYTE_ORDER_WORD ? 1 : 0; }

uint32_t jev_is_dbq(const jev_name *name) {
  /* Only the fixed fields are needed; a name that is not usable has no
   * dbq flag. */
  jev_name_view v;
  if (!jev_name_read(name, JEV_NAME_AVAIL_UNKNOWN, 0, &v)) return 0;
  return v.dbq;
}

int jev_check_name(jev_ctx *ctx, const jev_name *name) {
  if (name == nullptr) return 0;
  if (jev_name_read(name, JEV_NAME_AVAIL_UNKNOWN, ctx->lpidsz_jev_ctx, nullptr)) return 1;
  dump_name(ctx, name);
  return 0;
}

uint64_t jev_gettimeofday(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000ull + static_cast<uint64_t>(tv.tv_usec);
}

void dump_btrace(jev_ctx *ctx) {
  void *frames[32];
  int n = backtrace(frames, 32);
  if (n < 1) return;
  char **syms = backtrace_symbols(frames, n);
  if (syms == nullptr) return;
  for (int i = 0; i < n; i++) JEV_TRACE(ctx, 255, 0, 9, "%s\n", syms[i]);
  free(syms);
}

void dump_name(jev_ctx *ctx, const jev_name *name) { dump_name_at(ctx, name, jev_gettimeofday()); }

void dump_name_at(jev_ctx *ctx, const jev_name *name, uint64_t now) {
  if (now - ctx->namedump_jev_ctx <= kNameDumpInterval) return;
  ctx->namedump_jev_ctx = now;
  dump_btrace(ctx);
  JEV_TRACE(ctx, 255, 0, 9, "name estr 0x%x doesn't match 0x%x, dump %d bytes\n", rd<uint32_t>(name, kEstrOff),
            JEV_BYTE_ORDER_WORD, (int)JEV_NAME_DUMPSZ);
  /* The hex dump goes to the client's trace callback directly. The 44
   * bytes lie inside the smallest name there is (40 bytes and a port id). */
  jev_trace_fn fn = ctx->cb_jev_ctx.trace_jev_ccb;
  void *fctx = ctx->cb_jev_ctx.tracectx_jev_ccb;
  if (fn == nullptr) return;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(name);
  for (uint32_t i = 0; i < JEV_NAME_DUMPSZ; i++) {
    if (i % 8 == 0) fn(fctx, " ");
    fn(fctx, "%02x", b[i]);
  }
  fn(fctx, "\n");
}

void *jev_getname(jev_que *h, void *name) {
  jev_que *q = jev_que_from_handle(h);
  if (q == nullptr || name == nullptr) return nullptr;
  JEV_ASSERT(q->ctx_jev_que, jev_validate_q(q, msgqitypLQUE), "jev_getname: remote queue:%p", (void *)q);
  jev_ctx *ctx = q->ctx_jev_que;
  jev_lque *lq = jev_que_lq(q);
  uint64_t pidsz = ctx->lpidsz_jev_ctx;
  uint32_t pidoff;
  wr<uint32_t>(name, kEstrOff, JEV_BYTE_ORDER_WORD);
  wr<uint32_t>(name, kMagicOff, JEV_NAME_MAGIC);
  if (ctx->flags_jev_ctx & JEV_CTXF_INSTINFO) {
    wr<uint32_t>(name, kVersionOff, JEV_NAME_V2);
    wr<uint16_t>(name, kV2LenOff, static_cast<uint16_t>(jev_name_maxsz(pidsz)));
    wr<uint16_t>(name, kV2PidoffOff, static_cast<uint16_t>(JEV_NAME_V2_PIDOFF));
    wr<uint16_t>(name, kV2FlagsOff, static_cast<uint16_t>(q->dbq_jev_que != 0 ? JEV_NAME_DBQ : 0));
    wr<uint16_t>(name, kV2InstidOff, ctx->instid_jev_ctx);
    wr<uint32_t>(name, kV2NmsgsOff, static_cast<uint32_t>(lq->maxmsg_jev_lque));
    wr<uint32_t>(name, kV2MaxszOff, static_cast<uint32_t>(lq->maxmsgsz_jev_lque));
    wr<uint32_t>(name, kV2GrpidOff, ctx->grpid_jev_ctx);
    wr<uint32_t>(name, kV2GrpserOff, ctx->grpser_jev_ctx);
    wr<uint32_t>(name, kV2RpidOff, ctx->rpid_jev_ctx);
    wr<uint32_t>(name, kV2RpserOff, ctx->rpser_jev_ctx);
    pidoff = JEV_NAME_V2_PIDOFF;
  } else {
    wr<uint32_t>(name, kVersionOff, JEV_NAME_V1);
    wr<uint64_t>(name, kV1LenOff, pidsz + JEV_NAME_V1_PIDOFF);
    wr<uint32_t>(name, kV1NmsgsOff, static_cast<uint32_t>(lq->maxmsg_jev_lque));
    wr<uint32_t>(name, kV1MaxszOff, static_cast<uint32_t>(lq->maxmsgsz_jev_lque));
    wr<uint8_t>(name, kV1DbqOff, static_cast<uint8_t>(q->dbq_jev_que));
    pidoff = JEV_NAME_V1_PIDOFF;
  }
  uint8_t *dst = static_cast<uint8_t *>(name) + pidoff;
  memcpy(dst, lq->lpid_jev_lque, pidsz);
  return dst;
}

char *jev_getnamestr(jev_que *h) {
  jev_que *q = jev_que_from_handle(h);
  if (q == nullptr || !jev_validate_q(q, msgqitypLQUE)) return nullptr;
  return jev_que_lq(q)->uname_jev_lque;
}
