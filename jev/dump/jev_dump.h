/* jev state dump: what the dump folder offers the other jev folders.
 *
 * The context dump (query attribute jevAttrDump) prints the context's
 * fields and every list it holds as indented trace lines; the modify dump
 * (JEV_MOD_DUMP) prints a heading through the client's dump control and
 * has the transport dump its own state. The record printers and the dump's
 * line writer are declared in dump/jev_dump_int.h.
 */
#ifndef JEV_DUMP_JEV_DUMP_H
#define JEV_DUMP_JEV_DUMP_H

#include <stdint.h>

#include "context/jev_context.h"

/* Writes the dump of the context and everything it holds as indented
 * trace lines on the context's trace sink, the context's lines at indent 2
 * (the second argument is not read). Answers 0. */
int jev_dump_context(jev_ctx *ctx, uint32_t indent);
/* The modify request JEV_MOD_DUMP: the heading through the request's dump
 * control, then the transport's dump when the extensions ask for one.
 * Fills rqs and answers its ret. */
uint32_t jev_mod_dump(jev_ctx *ctx, jev_rqs *rqs, jev_modreq *req, trelkext *ext);
/* The name of an operation type (jev_aop_type), NULL for an unknown one. */
const char *jev_aopstr(uint32_t type);

#endif /* JEV_DUMP_JEV_DUMP_H */
