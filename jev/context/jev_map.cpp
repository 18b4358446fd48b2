/* Status, error, transport-id and capability mappings between the jev
 * numbering and the transport's. */
#include "context/jev_context_int.h"

// Translates return codes, error numbers, transport ids and capability bits between the two
// numberings through fixed, stateless tables. Unknown statuses and errors fall back to JEV_FAIL
// and JEV_ERR_UNKNOWN, but the switches over transport ids call jev_abort on an id they do not
// list. Ids of uncertain origin must therefore pass jev_trans_known or jev_ltrans_known first.
uint32_t trelk2msqret(uint32_t status) {
  switch (status) {
    case TRELK_DONE: return JEV_SUCC;
    case TRELK_RETRY: return JEV_RETRY;
    case TRELK_INPROGRESS: return JEV_INPROGRESS;
    default: return JEV_FAIL; /* TRELK_ERROR and anything unknown */
  }
}

/* Transport error numbers to jev error numbers. The transport numbers 0 to
 * 6 keep their value; the jev side of the others has no name of its own
 * (an err value alone does not tell which side produced it). */
uint32_t jev_lerr2merr(const jev_ctx *ctx, uint32_t e) {
  switch (e) {
    case TRELK_EOK:
    case TRELK_EINVAL:
    case TRELK_ENOMEM:
    case TRELK_ENOENT:
    case TRELK_EBADKEY:
    case TRELK_EPERM:
    case TRELK_E2BIG: return e;
    case TRELK_EPEERDOWN: return 19;
    case TRELK_ECONNREFUSED: return 20;
    case TRELK_EINTR: return 7;
    case TRELK_EAGAIN: return 8;
    case TRELK_EFLUSHED: return 9;
    case TRELK_EIO: return 10;
    case TRELK_ETIMEDOUT: return 11;
    case TRELK_EINJECTED: return JEV_ERR_UNKNOWN; /* silently */
    case 22: return 13;
    case 25: return 23;
    case 26: return 25;
    case 27: return 26;
    case 28: return 27;
    case 64: return 21;
    case 65: return 22;
    default: break;
  }
  if (ctx != nullptr) JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "jev_lerr2merr: Unknown trelkerr (%d)\n", (int)e);
  return JEV_ERR_UNKNOWN;
}

// No context is passed on, so an unknown error number is mapped without a trace.
void jev_lrqs2mrqs(jev_rqs *rqs, const lrqs *l) {
  rqs->err_jev_rqs = jev_lerr2merr(nullptr, l->err);
  rqs->ret_jev_rqs = trelk2msqret(l->status);
}

int jev_trans_known(uint32_t trans) { return trans <= JEV_TRANS_MAX && trans != 6; }

// Accepts exactly the ids jevlwtrans2jev can map: 0 to 4, 6 and 8.
int jev_ltrans_known(uint32_t ltrans) { return ltrans <= 8 && ltrans != 5 && ltrans != 7; }

// Not reversible: 2 and 7 both give 1, and 8 to 12 all give 8.
uint32_t jevtrans2trelk(uint32_t trans) {
  switch (trans) {
    case 0: return 0;
    case 1: return 3;
    case 2: return 1;
    case 3: return 2;
    case 4: return 4;
    case 5: return 6;
    case 7: return 1;
    case 8:
    case 9:
    case 10:
    case 11:
    case 12: return 8;
    default: break;
  }
  jev_abort("FALSE", __LINE__, __func__);
}

uint32_t jevlwtrans2jev(uint32_t ltrans) {
  switch (ltrans) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 3;
    case 3: return 1;
    case 4: return 4;
    case 6: return 5;
    case 8: return 8;
    default: break;
  }
  jev_abort("FALSE", __LINE__, __func__);
}

uint32_t jevudtrans(uint32_t trans) {
  switch (trans) {
    case 8: return 0;
    case 9: return 2;
    case 10: return 1;
    case 11: return 3;
    case 12: return 4;
    default: break;
  }
  jev_abort("FALSE", __LINE__, __func__);
}

uint32_t jev_trans2capabilities(uint32_t requested, uint32_t trans) {
  switch (trans) {
    case 1:
    case 4: return jevfacilRDMA | jevfacilATOMIC | jevfacilZCOPY;
    case 2:
    case 7: return jevfacilRDMA | jevfacilATOMIC;
    // These two grant only what was asked for, so a request without RDMA or ATOMIC gets 0.
    case 3:
    case 5: return requested & (jevfacilRDMA | jevfacilATOMIC);
    case 8:
    case 9: return 0;
    case 10:
    case 11:
    case 12: return jevfacilZCOPY;
    default: break;
  }
  // Transport 0 ends here too, so callers must exclude it or resolve it first.
  jev_abort("0", __LINE__, __func__);
}

// Several transport bits may fold into one: 0x44 gives 0x1 for the 0x4 and 0x8 for the 0x40,
// together 0x9. Bits without a line here, such as 0x100, are dropped.
uint64_t jev_trelkcap2jevcap(uint64_t c) {
  uint64_t j = 0;
  if (c & 0x5) j |= 0x1;
  if (c & 0xa) j |= 0x2;
  if (c & 0x30) j |= 0x4;
  if (c & 0x40) j |= 0x8;
  if (c & 0x80) j |= 0x10;
  if (c & 0x400) j |= 0x20;
  if (c & 0x800) j |= 0x40;
  if (c & 0x1000) j |= 0x80;
  return j;
}
