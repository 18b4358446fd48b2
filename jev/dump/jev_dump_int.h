/* jev state dump: the record printers and the dump's line writer, for the
 * dump folder itself (and its tests).
 *
 * Every line of the context dump is one trace line of the context at level
 * 255 with message id 0; list headings and the two "name" lines carry
 * class 7, every other line class 9. Each line begins with its indent in
 * blanks (one blank at indent 0). A record printer prints its own lines at
 * its indent and hands its part, lists or descriptor an indent 2 deeper; a
 * list printer prints its heading at its indent and each entry at indent
 * + 2, and nothing at all for an empty list. Without a trace sink nothing
 * is written, but the lists are walked all the same. Every printer answers
 * 0.
 */
#ifndef JEV_DUMP_JEV_DUMP_INT_H
#define JEV_DUMP_JEV_DUMP_INT_H

#include <stdint.h>

#include "dump/jev_dump.h"
#include "ops/jev_ops.h"
#include "queues/jev_queues.h"

/* Classes of the dump's trace lines: list headings and "name" lines, and
 * every other line. */
#define JEV_DUMP_CLASS_HEAD JEV_TRC_CLASS7
#define JEV_DUMP_CLASS_LINE JEV_TRC_CLASS9
/* Level of every dump line, and message id of the context dump's lines
 * and of the modify dump's lines. */
#define JEV_DUMP_LEVEL 255u
#define JEV_DUMP_MSGID 0u
#define JEV_DUMP_TRCFN_MSGID 0x22100019u

/* A list walk stops at its head, at a NULL link, or after this many
 * entries (a list whose links were overwritten cannot keep it walking);
 * a walk cut short says so in one line. */
#define JEV_DUMP_MAXWALK (1u << 20)

/* The links of receive buffers a buffer list is made of. */
enum jev_dump_qlink {
  JEV_DUMP_LNK,  /* lnk_jev_qbuf: qbufs_jev_lque */
  JEV_DUMP_GLNK, /* glnk_jev_qbuf: allbufs_jev_lque */
};

int jev_dump_ques(jev_ctx *ctx, jev_list *head, const char *title, uint32_t indent);
int jev_dump_que(jev_ctx *ctx, jev_que *que, uint32_t indent);
int jev_dump_lque(jev_ctx *ctx, jev_que *que, uint32_t indent);
int jev_dump_rque(jev_ctx *ctx, jev_que *que, uint32_t indent);
int jev_dump_qbufs(jev_ctx *ctx, jev_list *head, const char *title, uint32_t indent, enum jev_dump_qlink link);
int jev_dump_qbuf(jev_ctx *ctx, jev_qbuf *qbuf, uint32_t indent);
int jev_dump_iaops(jev_ctx *ctx, jev_list *head, const char *title, uint32_t indent);
int jev_dump_iaop(jev_ctx *ctx, jev_iaop *iaop, uint32_t indent);
int jev_dump_aop(jev_ctx *ctx, jev_aop *aop, uint32_t indent);
int jev_dump_rques_psends(jev_ctx *ctx, jev_list *head, const char *title, uint32_t indent);
int jev_dump_ports(jev_ctx *ctx, const char *title, uint32_t indent);

/* The modify dump's line writer: formats one line (cut to 1023
 * characters) and hands it to the control's line function, or else writes
 * a non-empty line through the context's trace sink (component
 * JEV_TRC_COMP_DUMP, message id JEV_DUMP_TRCFN_MSGID, class 9). Nothing
 * happens without a control, when its level is below level, or when its
 * level is 3. */
void jev_dump_trcfn(jev_ctx *ctx, const jev_dumpctl *ctl, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#endif /* JEV_DUMP_JEV_DUMP_INT_H */
