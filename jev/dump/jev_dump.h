/* jev state dump: what the dump folder offers the other jev folders.
 * The dump is not built yet; its functions answer "not available"
 * (ops/jev_not_available.cpp). */
#ifndef JEV_DUMP_JEV_DUMP_H
#define JEV_DUMP_JEV_DUMP_H

#include <stdint.h>

#include "context/jev_context.h"

/* The answer of jev_dump_context while the state dump is not available:
 * the query that asked for it answers "invalid". */
#define JEV_DUMP_NOT_AVAILABLE (-1)

/* Writes the dump of the context and everything it holds as indented trace
 * lines (indentation level given). */
int jev_dump_context(jev_ctx *ctx, uint32_t level);
/* The modify request JEV_MOD_DUMP: the u32 status value of the request. */
uint32_t jev_mod_dump(jev_ctx *ctx, jev_rqs *rqs, jev_modreq *req, trelkext *ext);

#endif /* JEV_DUMP_JEV_DUMP_H */
