/* jev_getopt and jev_setopt: options that need no context, and options
 * that change a running one; and the publication of the group serial. */
#include <string.h>

#include "context/jev_context_int.h"

namespace {

/* Option records (offsets are part of the interface). */
struct opt_transkey {
  uint32_t trans; /* 0 */
  uint32_t pad;
  jev_key *key; /* 8 */
  // Receives the 24-byte answer, and is written after the transport query has succeeded, so a
  // failed call leaves it alone.
  void *out;    /* 16 */
};
static_assert(sizeof(opt_transkey) == 24 && offsetof(opt_transkey, out) == 16, "transkey");

struct opt_transctx {
  uint32_t trans; /* 0 */
  uint32_t one;   /* 4: must be 1 */
  // The transport is given the address 16 bytes into this record, not the start of it.
  uint8_t *rec;   /* 8 */
  void *out;      /* 16 */
};
static_assert(sizeof(opt_transctx) == 24 && offsetof(opt_transctx, rec) == 8, "transctx");

struct opt_keycmp {
  // Bit 1 compares the keys with their headers, bit 2 just what follows the headers. Bit 1 wins
  // when both are set, and neither is refused.
  uint32_t flags; /* 0 */
  uint32_t pad;
  jev_key *a;      /* 8 */
  jev_key *b;      /* 16 */
  // 1 for equal keys, 0 for unequal ones. Keys of different length also end as a successful call
  // with 0 here.
  uint32_t result; /* 24 */
  uint32_t pad2;
};
static_assert(sizeof(opt_keycmp) == 32 && offsetof(opt_keycmp, result) == 24, "keycmp");

struct opt_ibdevctx {
  // Bits 1, 2 and 4 claim that ptr, val32 and val64 are given. A claimed field that is null or
  // zero is refused.
  uint32_t present; /* 0 */
  uint32_t pad;
  void *tctx;     /* 8 */
  uint32_t trans; /* 16 */
  uint32_t pad2;
  uint8_t *ptr;   /* 24 */
  uint32_t val32; /* 32 */
  uint32_t pad3;
  uint64_t val64; /* 40 */
  void *out;      /* 48 */
};
static_assert(sizeof(opt_ibdevctx) == 56 && offsetof(opt_ibdevctx, val64) == 40 && offsetof(opt_ibdevctx, out) == 48,
              "ibdevctx");

struct opt_memattrcb {
  jev_ctx *ctx;     /* 0 */
  jev_attrcb_fn cb; /* 8 */
  void *cbctx;      /* 16 */
};
static_assert(sizeof(opt_memattrcb) == 24, "memattrcb");

struct opt_grpser {
  jev_ctx *ctx;    /* 0 */
  uint32_t serial; /* 8 */
  uint32_t pad;
};
static_assert(sizeof(opt_grpser) == 16, "grpser");

struct opt_metafds {
  jev_ctx *ctx;   /* 0 */
  // Bit 1 is tested before bit 2, so flags 3 acts like flags 1.
  uint64_t flags; /* 8 */
};
static_assert(sizeof(opt_metafds) == 16, "metafds");

struct opt_keyattr {
  jev_ctx *ctx; /* 0 */
  jev_key *key; /* 8 */
  // Neither this nor v2 may be 0; a zero in either is refused before the context is looked up.
  uint64_t v1;  /* 16 */
  uint64_t v2;  /* 24 */
};
static_assert(sizeof(opt_keyattr) == 32, "keyattr");

/* Record of transport option 5. */
struct trelk_keyattr {
  void *port;
  const void *tkey;
  uint64_t v1;
  uint64_t v2;
};
static_assert(sizeof(trelk_keyattr) == 32, "trelk keyattr");

// The status record is optional: with a null rs the caller has just the return value to go by.
void set_rs(jev_rqs *rs, uint32_t ret, uint32_t err) {
  if (rs != nullptr) {
    rs->ret_jev_rqs = ret;
    rs->err_jev_rqs = err;
  }
}

// Gives back 1 so that a failed check can set the status and leave the function in one statement.
uint32_t fail_inval(jev_rqs *rs) {
  set_rs(rs, JEV_FAIL, JEV_ERR_INVAL);
  return 1;
}

/* A jev transport id the transport knows: below 14 and mapped. */
bool trans_known(uint32_t t) { return t < JEV_NTRANS && t != 6 && t != 13; }

// Ids 8 to 12 have a sub-id, which jevudtrans supplies; any other id gives 0. The result goes into
// the query record at offset 36.
uint32_t trans_subid(uint32_t t) { return (t >= 8 && t <= 12) ? jevudtrans(t) : 0; }

// Clears the whole record first, so payload bytes that no put call writes reach the transport as
// 0. The self and payload pointers point into the record itself: fill it where it will be used,
// because a copy would still point at the old one.
void init_attr(trelkext *rec, uint32_t type, uint32_t rev1) {
  memset(rec, 0, sizeof *rec);
  rec->version_trelkext = 1;
  rec->one_trelkext = 1;
  rec->type_trelkext = type;
  rec->rev1_trelkext = rev1;
  rec->rev2_trelkext = 0;
  rec->self_trelkext = reinterpret_cast<uint8_t *>(rec) + 48;
  rec->payload_trelkext = rec->data_trelkext;
}

// Stores v at a byte offset of the record's payload. The callers name T explicitly because it
// decides how many bytes are written, and off plus that size must stay within the payload.
template <typename T>
void put(trelkext *rec, uint32_t off, T v) {
  memcpy(rec->data_trelkext + off, &v, sizeof v);
}

/* One transport query through the process-wide entry table; 1 done. */
uint32_t query(void *tctx, uint32_t trans, uint32_t code, void *answer, trelkext *rec) {
  // The error record lives on the stack because these queries run without a jev context that could
  // hold one.
  trelk_err err;
  memset(&err, 0, sizeof err);
  jev_clear_err(&err);
  return jevextvec.trelk_qry(&err, static_cast<trelk_ctx *>(tctx), jevtrans2trelk(trans), code, answer, rec);
}

/* A transport option of the context through its resolved entry point. */
uint32_t ctx_setopt(jev_ctx *ctx, lrqs *l, uint32_t opt, const void *value, uint64_t len) {
  // The entry point may be unresolved. That case is reported through l and the return value just
  // as a failed transport call would be, so the callers convert both in the same way.
  auto fn = JEV_LSYM(ctx, JEV_LSYM_SETOPT, trelk_setopt_fn);
  if (fn == nullptr) {
    l->status = TRELK_ERROR;
    l->err = TRELK_EINVAL;
    return TRELK_ERROR;
  }
  return fn(ctx->lctx_jev_ctx, l, opt, value, len);
}

} /* namespace */

// The 24 bytes match the answer buffer of jev_getopt. A null on either side makes the copy a
// no-op.
void jev_trelk2jevtranskey(const void *answer, void *out) {
  if (answer != nullptr && out != nullptr) memcpy(out, answer, 24);
}
void jev_trelk2jevtransctx(const void *answer, void *out) {
  if (answer != nullptr && out != nullptr) memcpy(out, answer, 24);
}
void jev_trelk2jevibdevctx(const void *answer, void *out) {
  if (answer != nullptr && out != nullptr) memcpy(out, answer, 24);
}

void jev_publish_lque(jev_ctx *ctx, jev_rqs *rs) {
  (void)ctx;
  set_rs(rs, JEV_SUCC, JEV_ERR_NONE);
}

// Each option checks the record size, then the fields, and then does its work. The three transport
// options build a trelkext record, run query into a local answer and copy that answer out once it
// is complete. Returns 0 when done and 1 on failure.
extern "C" uint32_t jev_getopt(jev_rqs *rs, uint32_t option, void *value, uint64_t *len) {
  uint8_t answer[24] = {};
  trelkext rec;
  switch (option) {
    case JEV_OPT_TRANSKEY: {
      // The size must match exactly, and it is checked before any field of the caller's record is
      // read.
      if (value == nullptr || len == nullptr || *len != 24) return fail_inval(rs);
      auto *r = static_cast<opt_transkey *>(value);
      if (!trans_known(r->trans) || r->key == nullptr || r->out == nullptr) return fail_inval(rs);
      init_attr(&rec, 15, 22);
      // The transport knows nothing of the jev header, so it gets the address of its own key right
      // behind it.
      put<uint64_t>(&rec, 0, reinterpret_cast<uint64_t>(r->key) + JEV_KEY_HDRLEN);
      put<uint32_t>(&rec, 36, trans_subid(r->trans));
      if (query(nullptr, r->trans, TRELK_QRY_TRANSKEY, answer, &rec) != TRELK_DONE) return fail_inval(rs);
      jev_trelk2jevtranskey(answer, r->out);
      set_rs(rs, JEV_SUCC, JEV_ERR_NONE);
      return 0;
    }
    case JEV_OPT_TRANSCTX: {
      if (value == nullptr || len == nullptr || *len != 24) return fail_inval(rs);
      auto *r = static_cast<opt_transctx *>(value);
      if (!trans_known(r->trans) || r->out == nullptr || r->one != 1 || r->rec == nullptr) return fail_inval(rs);
      init_attr(&rec, 14, 21);
      put<uint64_t>(&rec, 0, reinterpret_cast<uint64_t>(r->rec + 16));
      put<uint32_t>(&rec, 36, trans_subid(r->trans));
      if (query(nullptr, r->trans, TRELK_QRY_TRANSCTX, answer, &rec) != TRELK_DONE) return fail_inval(rs);
      jev_trelk2jevtransctx(answer, r->out);
      set_rs(rs, JEV_SUCC, JEV_ERR_NONE);
      return 0;
    }
    case JEV_OPT_KEYCMP: {
      if (value == nullptr || len == nullptr || *len != 32) return fail_inval(rs);
      auto *r = static_cast<opt_keycmp *>(value);
      if (r->a == nullptr || r->b == nullptr || (r->flags & 3u) == 0) return fail_inval(rs);
      /* Both keys may come from a peer: their headers are checked and
       * their lengths bounded before a byte past the header is read. */
      if (!jev_check_peer_key(nullptr, r->a) || !jev_check_peer_key(nullptr, r->b)) return fail_inval(rs);
      // The checks above have bounded both lengths, so they can serve as byte counts from here on.
      uint32_t la = r->a->len_jev_key, lb = r->b->len_jev_key;
      // Set before the comparison because unequal keys are an answer, not a failure; the outcome
      // is in result.
      set_rs(rs, JEV_SUCC, JEV_ERR_NONE);
      r->result = 0;
      // Besides being unequal, keys of different length could not be compared over one length
      // without reading past the shorter one.
      if (la != lb) return 0;
      if (r->flags & 1u) {
        if (memcmp(r->a, r->b, la) == 0) r->result = 1;
      } else {
        // The check has made sure that the length is at least the header, so the subtraction
        // cannot wrap. A key that is just a header compares zero bytes and counts as equal to
        // another such key.
        if (memcmp(reinterpret_cast<const uint8_t *>(r->a) + JEV_KEY_HDRLEN,
                   reinterpret_cast<const uint8_t *>(r->b) + JEV_KEY_HDRLEN, la - JEV_KEY_HDRLEN) == 0)
          r->result = 1;
      }
      return 0;
    }
    case JEV_OPT_IBDEVCTX: {
      if (value == nullptr || len == nullptr || *len != 56) return fail_inval(rs);
      auto *r = static_cast<opt_ibdevctx *>(value);
      if (!trans_known(r->trans) || r->out == nullptr) return fail_inval(rs);
      if ((r->present & 1u) && r->ptr == nullptr) return fail_inval(rs);
      if ((r->present & 2u) && r->val32 == 0) return fail_inval(rs);
      if ((r->present & 4u) && r->val64 == 0) return fail_inval(rs);
      init_attr(&rec, 24, 34);
      /* The record carries what is actually given, whatever the presence
       * flags say. */
      uint32_t bits = 0;
      if (r->ptr != nullptr) {
        put<uint64_t>(&rec, 0, reinterpret_cast<uint64_t>(r->ptr + 16));
        bits |= 1u;
      }
      if (r->val32 != 0) {
        put<uint32_t>(&rec, 40, r->val32);
        bits |= 2u;
      }
      if (r->val64 != 0) {
        put<uint64_t>(&rec, 8, r->val64);
        bits |= 4u;
      }
      // With ptr set, val32 7 and val64 0, bits becomes 1 + 2 = 3, even if present was just 1.
      put<uint32_t>(&rec, 32, bits);
      // This query passes the caller's transport context on; the other two pass null.
      if (query(r->tctx, r->trans, TRELK_QRY_IBDEVCTX, answer, &rec) != TRELK_DONE) return fail_inval(rs);
      jev_trelk2jevibdevctx(answer, r->out);
      set_rs(rs, JEV_SUCC, JEV_ERR_NONE);
      return 0;
    }
    // An unknown option returns 1 without touching rs, whereas jev_setopt also sets the status
    // there.
    default: return 1;
  }
}

// The options here name their context inside the record, and the handle must resolve before the
// context is touched. Local options return 0 when done; the two transport options return the
// converted transport status, which rs carries as well.
extern "C" uint32_t jev_setopt(jev_rqs *rs, uint32_t option, void *value, uint64_t *len) {
  if (value == nullptr) return fail_inval(rs);
  switch (option) {
    case JEV_OPT_MEMATTRCB: {
      if (len == nullptr || *len != 24) return fail_inval(rs);
      auto *r = static_cast<opt_memattrcb *>(value);
      if (!(jev_ctx_from_handle(r->ctx) != nullptr) || r->cb == nullptr) return fail_inval(rs);
      jev_ctx *ctx = r->ctx;
      // The callback can be set once, since a second call finds fn filled and is refused. The
      // context must also have ownlctx_jev_ctx set.
      if (ctx->attrcb_jev_ctx.fn != nullptr || !ctx->ownlctx_jev_ctx) return fail_inval(rs);
      ctx->attrcb_jev_ctx.fn = r->cb;
      ctx->attrcb_jev_ctx.ctx = r->cbctx;
      set_rs(rs, JEV_SUCC, JEV_ERR_NONE);
      return 0;
    }
    case JEV_OPT_GRPSER: {
      if (len == nullptr || *len != 16) return fail_inval(rs);
      auto *r = static_cast<opt_grpser *>(value);
      if (!(jev_ctx_from_handle(r->ctx) != nullptr)) return fail_inval(rs);
      jev_ctx *ctx = r->ctx;
      // jev_alloc_key copies this serial into new keys when the context has JEV_CTXF_INSTINFO.
      // Keys issued earlier keep the serial they were made with.
      ctx->grpser_jev_ctx = r->serial;
      JEV_TRACE(ctx, 3, 0x22100002, 9, "Updating Group Serial Number %u into ctx\n", r->serial);
      jev_publish_lque(ctx, rs);
      return 0;
    }
    case JEV_OPT_METAFDS: {
      auto *r = static_cast<opt_metafds *>(value);
      if (!(jev_ctx_from_handle(r->ctx) != nullptr)) return fail_inval(rs);
      jev_ctx *ctx = r->ctx;
      uint64_t v;
      if (r->flags & 1u) {
        v = 1;
      } else if (r->flags & 2u) {
        v = 2;
      } else {
        /* Neither bit: refused, the process goes on. */
        JEV_TRACE(ctx, 256, 0, 9, "jev_setopt:METAFDS: Invalid flag 0x%llx\n", (unsigned long long)r->flags);
        return fail_inval(rs);
      }
      // Starts at zero so that the error conversion below has a defined value even if the
      // transport writes nothing into it.
      lrqs l = {0, 0};
      uint32_t st = ctx_setopt(ctx, &l, TRELK_OPT_METAFDS, &v, 8);
      set_rs(rs, trelk2msqret(st), jev_lerr2merr(ctx, l.err));
      return trelk2msqret(st);
    }
    case JEV_OPT_KEYATTR: {
      if (len == nullptr || *len != 32) return fail_inval(rs);
      auto *r = static_cast<opt_keyattr *>(value);
      if (r->key == nullptr || r->v1 == 0 || r->v2 == 0) return fail_inval(rs);
      if (!(jev_ctx_from_handle(r->ctx) != nullptr)) return fail_inval(rs);
      jev_ctx *ctx = r->ctx;
      // The transport gets its own port and its own part of the key, found behind the jev header,
      // together with the caller's two values.
      trelk_keyattr ka = {ctx->lpt_jev_ctx, reinterpret_cast<const uint8_t *>(r->key) + JEV_KEY_HDRLEN, r->v1, r->v2};
      lrqs l = {0, 0};
      uint32_t st = ctx_setopt(ctx, &l, TRELK_OPT_KEYATTR, &ka, sizeof ka);
      set_rs(rs, trelk2msqret(st), jev_lerr2merr(ctx, l.err));
      return trelk2msqret(st);
    }
    default: return fail_inval(rs);
  }
}
