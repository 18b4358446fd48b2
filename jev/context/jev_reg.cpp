/* Memory registration: jev_register / jev_unregister, the registration key
 * jev_key handed to peers, and the key trackers that keep every issued key
 * both in the context's collection (lookup by key) and on its list (release
 * at teardown). */
#include <string.h>

#include "context/jev_context_int.h"

// Callers may pass no status record, in which case the outcome shows just in their return value.
static void jev_rs_set(jev_rqs *rs, uint32_t ret, uint32_t err) {
  if (rs != nullptr) {
    rs->ret_jev_rqs = ret;
    rs->err_jev_rqs = err;
  }
}

/* ------------------------------------------------------------------ */
/* Keys and trackers                                                   */
/* ------------------------------------------------------------------ */

jev_key *jev_alloc_key(jev_ctx *ctx, uint64_t unused) {
  (void)unused;
  // Header and transport key form one block, so the whole key can be copied or compared as a
  // single run of bytes.
  uint64_t size = ctx->lkeysz_jev_ctx + JEV_KEY_HDRLEN;
  jev_key *k = (jev_key *)jev_ctx_malloc(ctx, size);
  if (k == nullptr) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "out of memory for keys\n%s", "");
    return nullptr;
  }
  // Comparisons run over the full key length, so bytes that the transport leaves unwritten need a
  // defined value too.
  memset(k, 0, size);
  // Stored in the writer's own byte order. A reader of the other order sees the bytes swapped, and
  // jev_convert_key then answers 0.
  k->estr_jev_key = JEV_BYTE_ORDER_WORD;
  k->magic_jev_key = JEV_KEY_MAGIC;
  k->version_jev_key = JEV_KEY_VERSION;
  k->hdrlen_jev_key = JEV_KEY_HDRLEN;
  // The total length, header included. jev_check_peer_key measures it against the length its own
  // context would write.
  k->len_jev_key = (uint32_t)size;
  k->flags_jev_key = 0;
  // Without this flag the identity fields stay 0 and the key's flags do not announce them.
  if (ctx->flags_jev_ctx & JEV_CTXF_INSTINFO) {
    k->flags_jev_key = jevkeyflgINST;
    k->instid_jev_key = ctx->instid_jev_ctx;
    k->grpid_jev_key = ctx->grpid_jev_ctx;
    k->grpser_jev_key = ctx->grpser_jev_ctx;
    k->rpid_jev_key = ctx->rpid_jev_ctx;
    k->rpser_jev_key = ctx->rpser_jev_ctx;
  }
  return k;
}

void jev_free_key(jev_ctx *ctx, jev_key *key) { jev_ctx_free(ctx, key); }

// Makes a key and a tracker that owns it, or nothing: if the tracker cannot be had, the key is
// freed again. The result is in neither the collection nor the list yet; jev_register_int puts it
// there after the transport has registered the memory.
jev_keytracker *jev_alloc_keywthtkr(jev_ctx *ctx, uint64_t unused) {
  horvu_coll *coll = ctx->keytkr_jev_ctx;
  if (coll == nullptr) return nullptr;
  jev_key *k = jev_alloc_key(ctx, unused);
  if (k == nullptr) return nullptr;
  jev_keytracker *t = (jev_keytracker *)coll->ops->alloc(coll, 0);
  if (t == nullptr) {
    jev_free_key(ctx, k);
    return nullptr;
  }
  t->key_jev_keytracker = k;
  t->keylen_jev_keytracker = ctx->lkeysz_jev_ctx + JEV_KEY_HDRLEN;
  t->flags_jev_keytracker = JEV_KEYTKR_OWNKEY;
  // A link that points to itself is how jev_free_keywthtkr recognises a tracker that never reached
  // the list.
  jev_list_init(&t->link_jev_keytracker);
  return t;
}

// The collection is ordered by the bytes of the key, so the key must be complete before this call
// and must not change while the tracker is in. Returns 1 when inserted and 0 otherwise.
uint32_t jev_insert_keytracker(jev_ctx *ctx, jev_keytracker *keytkr) {
  JEV_ASSERT(ctx, keytkr->key_jev_keytracker, "NULL key in keytracker");
  horvu_coll *coll = ctx->keytkr_jev_ctx;
  if (coll == nullptr || coll->ops->insert(coll, keytkr) == 0) return 0;
  // Tells jev_free_keywthtkr to name the tracker to the collection when freeing it.
  keytkr->flags_jev_keytracker |= JEV_KEYTKR_INCOLL;
  return 1;
}

// Looks the key up by content, so a copy of an issued key finds its tracker as well. The probe has
// length 0 and the comparison takes the stored length, so the caller's key must be readable over
// that many bytes.
jev_keytracker *jev_find_keytracker(jev_ctx *ctx, const jev_key *key) {
  horvu_coll *coll = ctx->keytkr_jev_ctx;
  if (coll == nullptr || key == nullptr) return nullptr;
  jev_keytracker probe;
  memset(&probe, 0, sizeof(probe));
  probe.key_jev_keytracker = (jev_key *)key;
  return (jev_keytracker *)coll->ops->find(coll, &probe);
}

/* Deregisters the transport registration the tracker's key names. */
static uint32_t jev_keytkr_dereg(jev_ctx *ctx, jev_keytracker *t, uint32_t flags, lrqs *l) {
  // Without a usable transport context there is nothing to call, and the caller sees an error with
  // code 0.
  if (!jev_lctx_ok(ctx->lctx_jev_ctx)) {
    l->status = TRELK_ERROR;
    l->err = 0;
    return TRELK_ERROR;
  }
  // The transport reports into the context's error record, which must not still hold an earlier
  // call's error.
  jev_clear_lerr(ctx);
  return ctx->lctx_jev_ctx->trelk_dereg(ctx->lerr_jev_ctx, l, ctx->lctx_jev_ctx, ctx->lpt_jev_ctx,
                                        t->key_jev_keytracker->tkey_jev_key, flags, 0);
}

// Undoes whatever the tracker has reached: list, registration, key, then the element itself. It
// therefore serves the half-built trackers of a failed registration as well as finished ones.
void jev_free_keywthtkr(jev_ctx *ctx, jev_keytracker *t) {
  if (!jev_list_unlinked(&t->link_jev_keytracker)) jev_list_remove(&t->link_jev_keytracker);
  /* A registration still alive is given back before its key goes, so the
   * transport holds no registration that nothing can name any more. */
  if ((t->flags_jev_keytracker & JEV_KEYTKR_REGD) && t->key_jev_keytracker != nullptr) {
    lrqs l = {0, 0};
    // The result is not looked at, because the key is freed next whatever the transport answers.
    jev_keytkr_dereg(ctx, t, 0x10u, &l);
    t->flags_jev_keytracker &= ~(uint64_t)JEV_KEYTKR_REGD;
  }
  if (t->key_jev_keytracker != nullptr) {
    jev_free_key(ctx, t->key_jev_keytracker);
    t->key_jev_keytracker = nullptr;
  }
  horvu_coll *coll = ctx->keytkr_jev_ctx;
  // The last argument is the tracker if it was inserted and null if it was just allocated.
  if (coll != nullptr) coll->ops->free(coll, t, (t->flags_jev_keytracker & JEV_KEYTKR_INCOLL) ? (void *)t : nullptr);
}

/* The order of the collection. The comparison covers the full key length
 * whichever argument is the stored tracker and whichever the probe (a
 * probe carries no length), so a lookup finds exactly the key it names. */
uint32_t jev_keytkr_cmpfn(const jev_keytracker *a, const jev_keytracker *b) {
  const jev_key *ka = a->key_jev_keytracker;
  const jev_key *kb = b->key_jev_keytracker;
  // Also covers two null keys. The results are 0 for equal, 1 when a sorts first and 2 when b
  // does, and a null key sorts before any other.
  if (ka == kb) return 0;
  if (ka == nullptr) return 1;
  if (kb == nullptr) return 2;
  // With a stored length of 100 and a probe length of 0 this gives 100, in either argument order.
  // Taking the smaller would compare nothing and make any probe match.
  uint64_t len =
      a->keylen_jev_keytracker >= b->keylen_jev_keytracker ? a->keylen_jev_keytracker : b->keylen_jev_keytracker;
  int c = memcmp(ka, kb, (size_t)len);
  if (c < 0) return 1;
  if (c > 0) return 2;
  return 0;
}

uint32_t jev_keytkr_cmp_coll(const void *stored, const void *probe) {
  return jev_keytkr_cmpfn((const jev_keytracker *)stored, (const jev_keytracker *)probe);
}

// Converts nothing: it tells whether the key was written in this machine's byte order.
int jev_convert_key(const jev_key *key) { return key != nullptr && key->estr_jev_key == JEV_BYTE_ORDER_WORD; }

/* The longest key there is: the header and the transport's key. */
static uint64_t jev_key_maxlen(void) {
  // Asked without a transport context, so the bound is available even when the caller has no jev
  // context.
  trelk_err err;
  memset(&err, 0, sizeof err);
  return JEV_KEY_HDRLEN + jevextvec.trelk_sz(&err, nullptr, TRELK_SZ_KEY, 0);
}

// Returns 1 if the key may be used and 0 if not. The byte order is tested first because the later
// fields can be read as numbers just when it matches. ctx may be null, as in the key comparison of
// jev_getopt.
int jev_check_peer_key(const jev_ctx *ctx, const jev_key *key) {
  if (key == nullptr) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "jev_convert_key: no remote key\n%s", "");
    return 0;
  }
  if (!jev_convert_key(key)) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9,
              "jev_convert_key: remote key %p in another byte order (0x%08x), not served\n", (const void *)key,
              key->estr_jev_key);
    return 0;
  }
  // The header length must match exactly, since the transport key is looked for at that fixed
  // offset.
  if (key->magic_jev_key != JEV_KEY_MAGIC || key->version_jev_key != JEV_KEY_VERSION ||
      key->hdrlen_jev_key != JEV_KEY_HDRLEN) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9,
              "jev_check_peer_key: remote key %p with magic 0x%08x version %u header %u, not served\n",
              (const void *)key, key->magic_jev_key, key->version_jev_key, key->hdrlen_jev_key);
    return 0;
  }
  /* A key that a context of this transport wrote carries the whole
   * transport key, which operations hand on: a context takes no other
   * length. Without one, any length up to a whole key bounds what is read. */
  const bool exact = ctx != nullptr && ctx->lkeysz_jev_ctx != 0;
  const uint64_t len = key->len_jev_key;
  const uint64_t maxlen = exact ? JEV_KEY_HDRLEN + ctx->lkeysz_jev_ctx : jev_key_maxlen();
  // With lkeysz_jev_ctx at 64 the one accepted length is the header plus 64. Without a context,
  // anything from a bare header up to the longest key passes.
  const uint64_t minlen = exact ? maxlen : JEV_KEY_HDRLEN;
  if (len < minlen || len > maxlen) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9,
              "jev_check_peer_key: remote key %p of %llu bytes (%llu to %llu), not served\n", (const void *)key,
              (unsigned long long)len, (unsigned long long)minlen, (unsigned long long)maxlen);
    return 0;
  }
  return 1;
}

/* ------------------------------------------------------------------ */
/* Registration                                                        */
/* ------------------------------------------------------------------ */

jev_key *jev_register_int(jev_ctx *ctx, jev_rqs *rqs, void *addr, uint64_t len, uint32_t f, trelkext *ext) {
  uint32_t extra = 0;
  // Bit 0x10 asks for extra transport flags, and 0x20 widens them. Both are then removed from f;
  // 0x20 without 0x10 stays in and is refused below as 16 or more.
  if (f & 0x10u) extra = (f & 0x20u) ? 0xC0u : 0x40u;
  if (f & 0x10u) f &= ~0x30u;

  if (!(ctx->facil_jev_ctx & (jevfacilRDMA | jevfacilATOMIC | jevfacilZCOPY))) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS10, "MSGQ NOT INIT for REGISTRATION\n%s", "");
    jev_rs_set(rqs, JEV_FAIL, JEV_ERR_INVAL);
    return nullptr;
  }
  if (f >= 16u) {
    jev_rs_set(rqs, JEV_FAIL, JEV_ERR_INVAL);
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "REGISTER: Invalid Registration flag 0x%x\n", f);
    return nullptr;
  }
  // Just the exact values 1 and 4 add a flag; combinations such as 5 or 15 add none. Example: f
  // 0x31 gives extra 0xC0 and leaves f 1, so tflags is 0xC4.
  uint32_t tflags = extra + (f == 1u ? 4u : 0u) + (f == 4u ? 1u : 0u);

  jev_keytracker *t = jev_alloc_keywthtkr(ctx, f);
  if (t == nullptr) {
    jev_rs_set(rqs, JEV_RETRY, JEV_ERR_NOMEM);
    return nullptr;
  }
  jev_key *key = t->key_jev_keytracker;

  lrqs l = {0, 0};
  uint32_t rc;
  if (jev_lctx_ok(ctx->lctx_jev_ctx)) {
    jev_clear_lerr(ctx);
    rc = ctx->lctx_jev_ctx->trelk_reg(ctx->lerr_jev_ctx, &l, ctx->lctx_jev_ctx, ctx->lpt_jev_ctx, addr, len,
                                      key->tkey_jev_key, tflags, 0);
  } else {
    rc = TRELK_ERROR;
    l.err = 0;
  }

  if (rc == TRELK_DONE) {
    // Set before anything else can fail, so that the tracker records a live registration from this
    // point.
    t->flags_jev_keytracker |= JEV_KEYTKR_REGD;
    // These fields belong to the bytes the collection compares, so they are filled in before the
    // insert.
    key->addr_jev_key = (uint64_t)(uintptr_t)addr;
    key->rlen_jev_key = len;
    if (jev_insert_keytracker(ctx, t)) {
      jev_list_insert_head(&ctx->keytkrs_jev_ctx, &t->link_jev_keytracker);
      // The first matching extension gets the address of the transport key at payload offset 0 and
      // the size 64 at offset 32. The address points into the issued key and is valid as long as
      // that key is.
      for (trelkext *e = ext; e != nullptr; e = e->next_trelkext) {
        if (e->version_trelkext == 1 && e->type_trelkext == reservedTRELKEXTTYPE && e->rev1_trelkext == jevextREGKEY) {
          if (e->payload_trelkext != nullptr) {
            uint64_t p = (uint64_t)(uintptr_t)key->tkey_jev_key;
            uint32_t sz = 64;
            memcpy(e->payload_trelkext, &p, sizeof(p));
            memcpy((uint8_t *)e->payload_trelkext + 32, &sz, sizeof(sz));
          }
          break;
        }
      }
      JEV_TRACE(ctx, 4, 0x22100006, JEV_TRC_CLASS9, "JEV_REGISTER_INT: ADDR %p, LEN %lld, SUCC, key = %p\n", addr,
                (long long)len, (void *)key);
      return key;
    }
    jev_rs_set(rqs, JEV_RETRY, JEV_ERR_KEYTKR);
    // The memory is registered but the key could not be tracked, so the registration is undone
    // here. Clearing the flag keeps jev_free_keywthtkr from doing it a second time.
    lrqs dl = {0, 0};
    jev_keytkr_dereg(ctx, t, 16u, &dl);
    t->flags_jev_keytracker &= ~(uint64_t)JEV_KEYTKR_REGD;
    JEV_TRACE(ctx, 258, 0x22100006, JEV_TRC_CLASS9,
              "JEV_REGISTER_INT: ADDR %p, LEN %d, RETRY, failed to insert to key tracker collection!!\n", addr,
              (int)len);
    jev_free_keywthtkr(ctx, t);
    return nullptr;
  }
  uint32_t merr = jev_lerr2merr(ctx, l.err);
  if (rc == TRELK_RETRY) {
    JEV_TRACE(ctx, 258, 0x22100006, JEV_TRC_CLASS9, "JEV_REGISTER_INT: ADDR %p, LEN %d, RETRY, err = %d\n", addr,
              (int)len, (int)merr);
    jev_rs_set(rqs, JEV_RETRY, merr);
  } else {
    JEV_TRACE(ctx, 1, 0x22100002, JEV_TRC_CLASS9, "JEV_REGISTER_INT: ADDR %p, LEN %d, FAIL, err = %d\n", addr, (int)len,
              (int)merr);
    jev_rs_set(rqs, JEV_FAIL, merr);
  }
  // The registration flag was never set on this path, so this frees the key and tracker without
  // calling the transport.
  jev_free_keywthtkr(ctx, t);
  return nullptr;
}

jev_key *jev_register(jev_ctx *handle, jev_rqs *rqs, void *addr, uint64_t len, uint32_t access, trelkext *ext) {
  jev_ctx *ctx = nullptr;
  if (!jev_gate(handle, rqs, &ctx)) return nullptr;
  // A caller who names no access right gets all four: 0 becomes 0x0F, and 0x10 becomes 0x1F.
  if (!(access & ~0x30u)) access |= 0xFu;
  jev_key *key = jev_register_int(ctx, rqs, addr, len, access, ext);
  if (key != nullptr)
    JEV_TRACE(ctx, 3, 0x22100006, JEV_TRC_CLASS9, "REGISTER: Registering %p length %d key %p\n", addr, (int)len,
              (void *)key);
  else
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "REGISTER: Failed addr %p length %d\n", addr, (int)len);
  return key;
}

// Takes the registration back first and frees the key just when that is done. On any other answer
// the tracker stays findable and still marked as registered, so the caller can try again with the
// same key.
uint32_t jev_unregister_int(jev_ctx *ctx, jev_key *key, uint32_t flags) {
  jev_keytracker *t = jev_find_keytracker(ctx, key);
  if (t == nullptr) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "jev_unregister: Failed to find key tracker for key %p\n", (void *)key);
    return 1;
  }
  lrqs l = {0, 0};
  uint32_t rc = jev_keytkr_dereg(ctx, t, flags | 0x10u, &l);
  if (rc == TRELK_DONE) {
    // Cleared first, or jev_free_keywthtkr would deregister the memory again.
    t->flags_jev_keytracker &= ~(uint64_t)JEV_KEYTKR_REGD;
    jev_free_keywthtkr(ctx, t);
  }
  return trelk2msqret(rc);
}

uint32_t jev_unregister(jev_ctx *handle, jev_key *key, uint32_t flags, uint64_t unused) {
  (void)unused;
  jev_ctx *ctx = nullptr;
  if (!jev_gate_unregister(handle, &ctx)) return 1;
  if (key == nullptr) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "jev_unregister: key = %p, ctx = %p\n", (void *)key, (void *)ctx);
    return 1;
  }
  JEV_TRACE(ctx, 3, 0x22100006, JEV_TRC_CLASS9, "UNREGISTER: Freeing key %p\n", (void *)key);
  // On success the issued key has been freed, and the caller must not use its pointer any more.
  return jev_unregister_int(ctx, key, flags);
}
