// Process and thread contexts: begin and end, the allocation defaults and
// the transport binding of each thread.
#include "msgqbase.h"

#include <cerrno>
#include <cstdlib>

void *msgq_default_malloc(msgq_pctx *pctx, uint64_t size) {
  if (pctx && pctx->malloc_cb) return pctx->malloc_cb(pctx->cbctx, size);
  return malloc(size_t(size));
}

void msgq_default_free(msgq_pctx *pctx, void *mem) {
  if (!mem) return;
  if (pctx && pctx->free_cb)
    pctx->free_cb(pctx->cbctx, mem);
  else
    free(mem);
}

msgqerr trelk2msgqerr(uint32_t status) {
  switch (status) {
  case 1: return msgqerrNONE;
  case 2: return msgqerrAGAIN;
  case 3: return errno == E2BIG ? msgqerr2BIG : msgqerrFAIL;
  case 20: return msgqerrTIMEDOUT;
  default: return msgqerrFAIL;
  }
}
