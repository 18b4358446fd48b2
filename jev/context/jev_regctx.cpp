/* Registration contexts: the private one shared by the contexts of one
 * process (REG_ALLOC / REG_USE) and the shared one that describes a
 * protection domain shared between processes (REG_ALLOC_SHPD,
 * REG_ATTACH_SHPD, REG_COPY_SHPD). The library never looks into the
 * domain: it hands the transport, with the send port, a registration-context
 * record that points at the private context's transport value and at the
 * transport part of the shared descriptor. */
#include <string.h>

#include "context/jev_context_int.h"

// These layouts are fixed at compile time: a field added in front of the magic or the body
// pointer, or a change in the descriptor's size, stops the build.
static_assert(offsetof(jev_private_regctx, magic_jev_private_regctx) == 0, "pregctx magic first");
static_assert(offsetof(jev_shared_regctx, body_jev_shared_regctx) == 0, "shregctx body pointer first");
static_assert(sizeof(jev_shared_regctx) == 56, "shregctx: pointer and 48-byte descriptor");

/* Magic and version 1 read as one 64-bit word. */
#define JEV_SHREGDESC_HEAD 0x00000001abbaabbaull

// Returns 0 for failure so that callers can set both status words and leave in one statement.
// Neither pointer may be null.
static int jev_reg_fail(uint32_t *ret, uint32_t *err, uint32_t r, uint32_t e) {
  *ret = r;
  *err = e;
  return 0;
}

static int jev_reg_ok(uint32_t *ret, uint32_t *err) {
  *ret = JEV_SUCC;
  *err = 0;
  return 1;
}

// Writes an address as a 64-bit value at a byte offset of the payload: 0 for the shared domain, 8
// for the private context. The payload must already be there.
static void jev_rcext_put(trelkext *ext, size_t off, const void *p) {
  uint64_t v = (uint64_t)(uintptr_t)p;
  memcpy((uint8_t *)ext->payload_trelkext + off, &v, sizeof(v));
}

// REG_ALLOC is tested before REG_USE, so it wins when both are set. With neither, the call
// succeeds and changes nothing.
int jev_set_private_regctx(jev_ctx *ctx, jev_initargs *margs, trelkext *ext, uint32_t *ret, uint32_t *err,
                           jev_initargs *omargs) {
  uint32_t rf = margs->regflags_jev_initargs;
  if (rf & REG_ALLOC) {
    if (omargs == nullptr) {
      /* Only an initialisation inside jev_init can hand the block back. */
      jev_assert_report(ctx, "JEV:JEV ASSERT:REG_ALLOC:Should have client provided margs\n:");
      return jev_reg_fail(ret, err, JEV_FAIL, JEV_ERR_INVAL);
    }
    // The field is about to receive the new block, so a pointer already in it is refused instead
    // of being overwritten.
    if (margs->private_regctx_jev_initargs != nullptr) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "INIT: private_regctx_jev_initargs MUST be NULL\n%s", "");
      return jev_reg_fail(ret, err, JEV_FAIL, JEV_ERR_INVAL);
    }
    jev_private_regctx *p = (jev_private_regctx *)jev_ctx_malloc(ctx, sizeof(jev_private_regctx));
    if (p == nullptr) return jev_reg_fail(ret, err, JEV_RETRY, JEV_ERR_NOMEM);
    memset(p, 0, sizeof(*p));
    p->magic_jev_private_regctx = JEV_PREGCTX_MAGIC;
    p->shpd_jev_private_regctx = 0;
    // Kept so that a later REG_USE can be held to the same address.
    p->ip_jev_private_regctx = margs->ip_jev_initargs;
    omargs->private_regctx_jev_initargs = p;
    margs->private_regctx_jev_initargs = p;
    // Marks this context as the one that allocated the block; REG_USE stores 0 here.
    ctx->pregown_jev_ctx = 1;
    ctx->pregctx_jev_ctx = p;
    // The transport gets the address of the value, not the value. Contexts that use the same block
    // therefore hand over the same location.
    jev_rcext_put(ext, 8, &p->shpd_jev_private_regctx);
    return jev_reg_ok(ret, err);
  }
  if (rf & REG_USE) {
    if (omargs == nullptr) {
      jev_assert_report(ctx, "JEV:JEV ASSERT:REG_USE:Should have client provided margs\n:");
      return jev_reg_fail(ret, err, JEV_FAIL, JEV_ERR_INVAL);
    }
    jev_private_regctx *p = margs->private_regctx_jev_initargs;
    if (p == nullptr) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "INIT: private_regctx_jev_initargs NOT SET\n%s", "");
      return jev_reg_fail(ret, err, JEV_FAIL, JEV_ERR_INVAL);
    }
    // Checked before any other field of the caller's block is relied on.
    if (p->magic_jev_private_regctx != JEV_PREGCTX_MAGIC) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "INIT: private_regctx_jev_initargs: INVALID MAGIC\n%s", "");
      return jev_reg_fail(ret, err, JEV_FAIL, JEV_ERR_INVAL);
    }
    if (p->ip_jev_private_regctx != margs->ip_jev_initargs) {
      JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "INIT: sharing regs across context with diff IPs\n%s", "");
      return jev_reg_fail(ret, err, JEV_FAIL, JEV_ERR_INVAL);
    }
    jev_rcext_put(ext, 8, &p->shpd_jev_private_regctx);
    ctx->pregown_jev_ctx = 0;
    // Just the pointer is kept, so the block must stay valid for as long as this context uses it.
    ctx->pregctx_jev_ctx = p;
    return jev_reg_ok(ret, err);
  }
  return jev_reg_ok(ret, err);
}

// Builds the context's own descriptor and hands the transport its domain part. With several flags
// set, REG_ALLOC_SHPD goes before REG_ATTACH_SHPD, and that before REG_COPY_SHPD; with none, the
// call succeeds at once.
int jev_set_shared_regctx(jev_ctx *ctx, jev_initargs *margs, trelkext *ext, uint32_t *ret, uint32_t *err,
                          jev_initargs *omargs) {
  (void)omargs;
  uint32_t rf = margs->regflags_jev_initargs;
  if (!(rf & (REG_ALLOC_SHPD | REG_ATTACH_SHPD | REG_COPY_SHPD))) return jev_reg_ok(ret, err);

  /* Broken preconditions of the caller fail the initialisation instead of
   * ending the process. */
  if (margs->ccb_jev_initargs == nullptr) {
    jev_assert_report(ctx, "JEV:JEV ASSERT:jev_set_shared:Should have client callbacks\n:");
    return jev_reg_fail(ret, err, JEV_FAIL, JEV_ERR_INVAL);
  }
  if (margs->shared_regctx_jev_initargs == nullptr) {
    jev_assert_report(ctx, "JEV:JEV ASSERT:jev_set_shared:shared_regctx_jev_initargs must not be NULL\n:");
    return jev_reg_fail(ret, err, JEV_FAIL, JEV_ERR_INVAL);
  }
  // The address of the domain part is written into this payload at the end, so a record of another
  // kind must not get that far.
  if (ext == nullptr || ext->version_trelkext == 0 || ext->type_trelkext != reservedTRELKEXTTYPE ||
      ext->rev1_trelkext != ibpiniTRELKEXTRESERVEDTYPES || ext->payload_trelkext == nullptr) {
    jev_assert_report(ctx, "JEV:JEV ASSERT:jev_set_shared: Need RC Ext\n:");
    return jev_reg_fail(ret, err, JEV_FAIL, JEV_ERR_INVAL);
  }

  JEV_TRACE(ctx, 3, 0x22100014, JEV_TRC_CLASS9, "INIT: jev_set_shared_regctx flag (0x%x)\n", rf);

  jev_shared_regctx *s = (jev_shared_regctx *)jev_ctx_malloc(ctx, sizeof(jev_shared_regctx));
  if (s == nullptr) return jev_reg_fail(ret, err, JEV_RETRY, JEV_ERR_NOMEM);
  memset(s, 0, sizeof(*s));
  // Points into the same block, so a plain copy of the structure would still refer to the
  // original's descriptor.
  s->body_jev_shared_regctx = &s->desc_jev_shared_regctx;
  s->desc_jev_shared_regctx.magic_jev_shared_regdesc = JEV_SHREGDESC_MAGIC;
  s->desc_jev_shared_regctx.version_jev_shared_regdesc = 1;
  s->desc_jev_shared_regctx.len_jev_shared_regdesc = sizeof(jev_shared_regdesc);
  ctx->shregctx_jev_ctx = s;

  if (rf & REG_ALLOC_SHPD) {
    // A new domain starts from the zeroed bytes of the descriptor; nothing is read from the
    // caller's buffer.
    ctx->shregalloc_jev_ctx = 1;
  } else {
    const uint8_t *desc = (const uint8_t *)margs->shared_regctx_jev_initargs;
    if (rf & REG_ATTACH_SHPD) {
      uint64_t head;
      uint32_t len;
      // Copied out byte by byte because the caller's buffer need not be aligned. Magic and version
      // fill the first 8 bytes: on a little-endian machine, magic 0xabbaabba and version 1 read as
      // 0x00000001abbaabba. The length follows at offset 8 and must be 48.
      memcpy(&head, desc, sizeof(head));
      memcpy(&len, desc + 8, sizeof(len));
      if (head != JEV_SHREGDESC_HEAD || len != sizeof(jev_shared_regdesc)) {
        jev_ctx_free(ctx, s);
        // The context already holds the pointer, so it is cleared along with the block; otherwise
        // it would refer to freed memory.
        ctx->shregctx_jev_ctx = nullptr;
        return jev_reg_fail(ret, err, JEV_FAIL, JEV_ERR_INVAL);
      }
      memcpy(&s->desc_jev_shared_regctx, desc, sizeof(jev_shared_regdesc));
    } else {
      // Here the caller's buffer is the bare domain part without a header, so the magic, version
      // and length set above stay in place.
      memcpy(s->desc_jev_shared_regctx.shpd_jev_shared_regdesc, desc,
             sizeof(s->desc_jev_shared_regctx.shpd_jev_shared_regdesc));
    }
    ctx->shregalloc_jev_ctx = 0;
  }
  // The address lies in the context's own copy, so the transport does not depend on the caller's
  // buffer.
  jev_rcext_put(ext, 0, s->desc_jev_shared_regctx.shpd_jev_shared_regdesc);
  return jev_reg_ok(ret, err);
}
