/* The modify dump (JEV_MOD_DUMP): a heading through the client's dump
 * control and, when the request's extensions ask for it, the transport's
 * dump of its own state; the dump's line writer; the names of the
 * operation types. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "dump/jev_dump_int.h"

namespace {

/* The value word of a jevextMODE record: payload bytes 32 to 35; 1 and 2
 * are the transport dump levels, 0 lets the search go on. */
constexpr size_t kModeValueOff = 32;
/* A control of this level writes nothing. */
constexpr uint32_t kSilentLevel = 3;
/* Level of the heading. */
constexpr uint32_t kHeadingLevel = 1;
/* The dump's lines are formatted into this many bytes (cut beyond). */
constexpr size_t kLineBytes = 1024;
/* Blanks of indent per depth of the caller's output: the heading's and
 * the transport's lines. */
constexpr uint64_t kHeadingIndentPerDepth = 2;
constexpr uint32_t kTransportIndentPerDepth = 3;
/* The name record that limits the transport's dump to one port. */
constexpr uint32_t kNameRecRev2 = 3;
/* Size of the transport dump's scratch area (zeros). */
constexpr size_t kDumpAreaBytes = 32;

/* What the extensions ask of the dump. */
struct DumpAsk {
  uint32_t tlevel = 0; /* transport dump level, 0 for none */
  bool named = false;  /* a jevextNAME record was seen */
  const jev_name *name = nullptr;
};

/* Walks the chain: the first jevextMODE record with a non-zero value ends
 * the walk (1 and 2 give the transport dump level, any other value none);
 * every jevextNAME record before it replaces the name. */
DumpAsk read_exts(const trelkext *ext) {
  DumpAsk a;
  for (const trelkext *e = ext; e != nullptr; e = e->next_trelkext) {
    if (e->version_trelkext != 1 || e->type_trelkext != reservedTRELKEXTTYPE) continue;
    const uint8_t *p = static_cast<const uint8_t *>(e->payload_trelkext);
    if (e->rev1_trelkext == jevextMODE) {
      uint32_t v = 0;
      if (p != nullptr) memcpy(&v, p + kModeValueOff, sizeof v);
      if (v == 0) continue;
      a.tlevel = (v == 1 || v == 2) ? v : 0;
      break;
    }
    if (e->rev1_trelkext == jevextNAME) {
      a.named = true;
      a.name = nullptr;
      if (p != nullptr) memcpy(&a.name, p, sizeof a.name);
    }
  }
  return a;
}

uint32_t set_rs(jev_rqs *rs, uint32_t ret, uint32_t err) {
  jev_set_rs(rs, ret, err);
  return ret;
}

}  // namespace

const char *jev_aopstr(uint32_t type) { return type < JEV_AOP_NTYPES ? jev_aop_type_str[type] : nullptr; }

void jev_dump_trcfn(jev_ctx *ctx, const jev_dumpctl *ctl, uint32_t level, const char *format, ...) {
  if (ctl == nullptr || ctl->level_jev_dumpctl < level || ctl->level_jev_dumpctl == kSilentLevel) return;
  char line[kLineBytes];
  va_list ap;
  va_start(ap, format);
  if (vsnprintf(line, sizeof line, format, ap) < 0) line[0] = '\0';
  va_end(ap);
  if (ctl->linecb_jev_dumpctl != nullptr) {
    ctl->linecb_jev_dumpctl(line);
    return;
  }
  if (line[0] == '\0' || ctx == nullptr || !jev_trace_enabled(ctx, JEV_DUMP_LEVEL)) return;
  jev_trace_write(ctx, JEV_TRC_COMP_DUMP, __func__, __LINE__, JEV_DUMP_LEVEL, JEV_DUMP_TRCFN_MSGID, JEV_DUMP_CLASS_LINE,
                  "%s", line);
}

uint32_t jev_mod_dump(jev_ctx *ctx, jev_rqs *rqs, jev_modreq *req, trelkext *ext) {
  jev_rqs local;
  if (rqs == nullptr) rqs = &local;
  /* The dump control lies over the request from its argument word on. */
  jev_dumpctl ctl;
  memcpy(&ctl, reinterpret_cast<const uint8_t *>(req) + offsetof(jev_modreq, arg_jev_modreq), sizeof ctl);
  const DumpAsk ask = read_exts(ext);

  /* The heading: its indent in blanks, one blank at depth 0. The width
   * is held below the line's length (a wider field would be cut anyway). */
  uint64_t width = kHeadingIndentPerDepth * ctl.depth_jev_dumpctl;
  if (width > kLineBytes - 1) width = kLineBytes - 1;
  jev_dump_trcfn(ctx, &ctl, kHeadingLevel, "%*sJEV State Dump\n", static_cast<int>(width), " ");

  if (ask.tlevel == 0) return set_rs(rqs, JEV_SUCC, 0);

  /* A name limits the transport's dump to its port; the port id is found
   * only through the one name reader, so that the transport never reads
   * outside the client's name. */
  trelkext namerec;
  trelkext *nr = nullptr;
  if (ask.named) {
    jev_name_view v;
    if (!jev_check_name(ctx, ask.name) || !jev_name_read(ask.name, JEV_NAME_AVAIL_UNKNOWN, ctx->lpidsz_jev_ctx, &v)) {
      JEV_TRACE(ctx, 258, 0x2210001a, JEV_TRC_CLASS9, "jev_mod_dump: invalid name %p\n",
                static_cast<const void *>(ask.name));
      return set_rs(rqs, JEV_FAIL, JEV_ERR_INVAL);
    }
    jev_ext_build(&namerec, reservedTRELKEXTTYPE, TRELKEXT_SUB_TPID, kNameRecRev2);
    const void *pid = v.pid;
    memcpy(namerec.data_trelkext, &pid, sizeof pid);
    nr = &namerec;
  }
  if (!jev_lctx_ok(ctx->lctx_jev_ctx)) return set_rs(rqs, JEV_FAIL, JEV_ERR_TRANSINIT);

  uint8_t area[kDumpAreaBytes] = {};
  trelk_dumpreq d;
  memset(&d, 0, sizeof d);
  d.one_trelk_dumpreq = 1;
  d.code_trelk_dumpreq = TRELK_MOD_DUMP;
  d.one2_trelk_dumpreq = 1;
  d.level_trelk_dumpreq = ask.tlevel;
  d.indent_trelk_dumpreq = kTransportIndentPerDepth * ctl.depth_jev_dumpctl;
  d.area_trelk_dumpreq = area;
  d.linecb_trelk_dumpreq = ctl.linecb_jev_dumpctl;
  lrqs l = {0, 0};
  jev_clear_lerr(ctx);
  (void)ctx->lctx_jev_ctx->trelk_mod(ctx->lerr_jev_ctx, &l, ctx->lctx_jev_ctx, &d, nr);
  return set_rs(rqs, trelk2msqret(l.status), jev_lerr2merr(ctx, l.err));
}
