/* The "not available" entries of the jev interface: functions that other
 * parts of the library call and whose real definitions are not built yet.
 *
 * Each entry is an ordinary definition with a defined answer. When a real
 * function lands, its entry is deleted here in the same change; a real
 * definition beside its entry fails to link, so neither can hide the other.
 *
 *  - The state dump (jev_dump_context, jev_mod_dump): the query and the
 *    modify request that ask for it answer "invalid".
 */

#include "dump/jev_dump.h"

/* ------------------------------------------------------------------ */
/* State dump                                                          */
/* ------------------------------------------------------------------ */

int jev_dump_context(jev_ctx *ctx, uint32_t level) {
  (void)ctx;
  (void)level;
  return JEV_DUMP_NOT_AVAILABLE;
}

uint32_t jev_mod_dump(jev_ctx *ctx, jev_rqs *rqs, jev_modreq *req, trelkext *ext) {
  (void)ctx;
  (void)req;
  (void)ext;
  if (rqs != nullptr) jev_set_rs(rqs, JEV_FAIL, JEV_ERR_INVAL);
  return 1;
}
