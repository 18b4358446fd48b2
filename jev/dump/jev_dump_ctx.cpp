/* The context dump (query attribute jevAttrDump) and its record printers:
 * the context's fields, then its local and remote queues with their parts,
 * receive buffers and internal operations, the remote queues with queued
 * operations, the direct operations in flight, the completions queued
 * inside the library and the ports, as indented trace lines.
 *
 * The printers only read. Every argument is passed with the width its
 * conversion names; character arrays of the records are copied out with a
 * terminator before they are printed; vectors are printed only from the
 * arrays a descriptor's type uses, at most as many as a descriptor may
 * carry. */
#include <string.h>

#include "dump/jev_dump_int.h"

namespace {

/* One dump line: its indent in blanks (at least one), then the rest of the
 * format. Every dump format begins with "%*s". */
#define JEV_DUMP_LINE(ctx, cls, indent, fmt, ...) \
  JEV_TRACE((ctx), JEV_DUMP_LEVEL, JEV_DUMP_MSGID, (cls), fmt, static_cast<int>(indent), " " __VA_OPT__(, ) __VA_ARGS__)
#define JEV_DUMP_HEAD(ctx, indent, fmt, ...) \
  JEV_DUMP_LINE(ctx, JEV_DUMP_CLASS_HEAD, indent, fmt __VA_OPT__(, ) __VA_ARGS__)
#define JEV_DUMP_FIELD(ctx, indent, fmt, ...) \
  JEV_DUMP_LINE(ctx, JEV_DUMP_CLASS_LINE, indent, fmt __VA_OPT__(, ) __VA_ARGS__)

inline void *addr_ptr(uint64_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

/* A character array of a record as a terminated string. */
template <size_t N>
struct Text {
  char s[N + 1];
  explicit Text(const char (&src)[N]) {
    memcpy(s, src, N);
    s[N] = '\0';
  }
};

/* Calls each(link) for the entries of the list at head, from its first:
 * the walk stops at the head, at a NULL link, or after JEV_DUMP_MAXWALK
 * entries (then with a line at indent). */
template <typename F>
void walk(jev_ctx *ctx, jev_list *head, uint32_t indent, F each) {
  uint32_t n = 0;
  for (jev_list *l = head->wrplknxt; l != nullptr && l != head; l = l->wrplknxt) {
    if (n == JEV_DUMP_MAXWALK) {
      JEV_DUMP_FIELD(ctx, indent, "%*s   list walk stopped after %u entries\n", n);
      return;
    }
    each(l);
    n++;
  }
}

/* The vector lines of count vectors of vec (at most JEV_AOP_MAXVEC, none
 * without an array); the count is read again before each line. */
void vec_lines(jev_ctx *ctx, uint32_t indent, const uint32_t *count, const jev_vec *vec) {
  if (vec == nullptr) return;
  for (uint32_t i = 0; i < *count && i < JEV_AOP_MAXVEC; i++)
    JEV_DUMP_FIELD(ctx, indent, "%*s   vec[%d] %p:%llu\n", static_cast<int>(i), addr_ptr(vec[i].addr_jev_vec),
                   static_cast<unsigned long long>(vec[i].len_jev_vec));
}

/* The arrays behind the two counts of a descriptor, by its type: local
 * vectors for the RDMA types; the gather regions (held in the descriptor)
 * for a gather, message vectors for the other RDMA types and for sends.
 * An array the type does not use is not read. */
const jev_vec *local_vecs(const jev_aop *aop) { return jev_aop_is_rdma(aop->op_jev_aop) ? aop->lvec_jev_aop : nullptr; }
const jev_vec *second_vecs(const jev_aop *aop) {
  const uint32_t op = aop->op_jev_aop;
  if (op == jevaopRdmaReadGather) return aop->rvec_jev_aop;
  if (op <= jevaopRdmaWriteMsg || op == jevaopMsgSnd) return aop->ivec_jev_aop;
  return nullptr;
}

const char *que_type_str(uint32_t type) {
  switch (type) {
    case msgqitypLQUE: return "LQUE";
    case msgqitypRQUE: return "RQUE";
    default: return "Unknown";
  }
}

}  // namespace

/* ------------------------------------------------------------------ */
/* List printers                                                       */
/* ------------------------------------------------------------------ */

int jev_dump_ques(jev_ctx *ctx, jev_list *head, const char *title, uint32_t indent) {
  if (jev_list_empty(head)) return 0;
  JEV_DUMP_HEAD(ctx, indent, "%*s JEV ques dump for %s\n", title);
  walk(ctx, head, indent + 2, [&](jev_list *l) { (void)jev_dump_que(ctx, jev_que_of_link(l), indent + 2); });
  return 0;
}

int jev_dump_qbufs(jev_ctx *ctx, jev_list *head, const char *title, uint32_t indent, enum jev_dump_qlink link) {
  if (jev_list_empty(head)) return 0;
  JEV_DUMP_HEAD(ctx, indent, "%*s JEV Qbufs dump for %s\n", title);
  walk(ctx, head, indent + 2, [&](jev_list *l) {
    (void)jev_dump_qbuf(ctx, link == JEV_DUMP_GLNK ? jev_qbuf_of_glnk(l) : jev_qbuf_of_lnk(l), indent + 2);
  });
  return 0;
}

int jev_dump_iaops(jev_ctx *ctx, jev_list *head, const char *title, uint32_t indent) {
  if (jev_list_empty(head)) return 0;
  JEV_DUMP_HEAD(ctx, indent, "%*s JEV iaops dump for %s\n", title);
  walk(ctx, head, indent + 2, [&](jev_list *l) { (void)jev_dump_iaop(ctx, jev_iaop_of_link(l), indent + 2); });
  return 0;
}

int jev_dump_rques_psends(jev_ctx *ctx, jev_list *head, const char *title, uint32_t indent) {
  if (jev_list_empty(head)) return 0;
  JEV_DUMP_HEAD(ctx, indent, "%*s JEV rques dump for %s\n", title);
  walk(ctx, head, indent,
       [&](jev_list *l) { JEV_DUMP_FIELD(ctx, indent, "%*s   rq %p\n", static_cast<void *>(jev_rque_of_plink(l))); });
  return 0;
}

int jev_dump_ports(jev_ctx *ctx, const char *title, uint32_t indent) {
  JEV_DUMP_HEAD(ctx, indent, "%*s JEV dump for %s\n", title);
  return 0;
}

/* ------------------------------------------------------------------ */
/* Record printers                                                     */
/* ------------------------------------------------------------------ */

int jev_dump_que(jev_ctx *ctx, jev_que *que, uint32_t indent) {
  const Text<sizeof que->name_jev_que> name(que->name_jev_que);
  JEV_DUMP_FIELD(ctx, indent, "%*s JEV Queue dump for %p\n", static_cast<void *>(que));
  JEV_DUMP_FIELD(ctx, indent, "%*s   magic %llx\n", static_cast<unsigned long long>(que->magic_jev_que));
  JEV_DUMP_FIELD(ctx, indent, "%*s   type %s\n", que_type_str(que->type_jev_que));
  JEV_DUMP_FIELD(ctx, indent, "%*s   ctx %p\n", static_cast<void *>(que->ctx_jev_que));
  JEV_DUMP_HEAD(ctx, indent, "%*s   name %s\n", name.s);
  JEV_DUMP_FIELD(ctx, indent, "%*s   lport %p\n", que->lport_jev_que);
  JEV_DUMP_FIELD(ctx, indent, "%*s   dbq %d\n", static_cast<int>(que->dbq_jev_que));
  if (que->type_jev_que == msgqitypLQUE)
    (void)jev_dump_lque(ctx, que, indent + 2);
  else if (que->type_jev_que == msgqitypRQUE)
    (void)jev_dump_rque(ctx, que, indent + 2);
  return 0;
}

int jev_dump_lque(jev_ctx *ctx, jev_que *que, uint32_t indent) {
  jev_lque *lq = jev_que_lq(que);
  const Text<sizeof lq->uname_jev_lque> uname(lq->uname_jev_lque);
  JEV_DUMP_FIELD(ctx, indent, "%*s   maxmsg %u\n", static_cast<unsigned>(lq->maxmsg_jev_lque));
  JEV_DUMP_FIELD(ctx, indent, "%*s   maxmsgsz %u\n", static_cast<unsigned>(lq->maxmsgsz_jev_lque));
  JEV_DUMP_FIELD(ctx, indent, "%*s   queued %u\n", static_cast<unsigned>(lq->queued_jev_lque));
  JEV_DUMP_FIELD(ctx, indent, "%*s   cookie %llx\n", static_cast<unsigned long long>(lq->cookie_jev_lque));
  JEV_DUMP_FIELD(ctx, indent, "%*s   uctx %llx\n", static_cast<unsigned long long>(lq->uctx_jev_lque));
  JEV_DUMP_FIELD(ctx, indent, "%*s   flags %x\n", static_cast<unsigned>(lq->flags_jev_lque));
  JEV_DUMP_HEAD(ctx, indent, "%*s   name %s\n", uname.s);
  JEV_DUMP_FIELD(ctx, indent, "%*s   totrcvd %llu\n", static_cast<unsigned long long>(lq->totrcvd_jev_lque));
  JEV_DUMP_FIELD(ctx, indent, "%*s   trans %d\n", static_cast<int>(lq->trans_jev_lque));
  JEV_DUMP_FIELD(ctx, indent, "%*s   lopt\n");
  (void)jev_dump_qbufs(ctx, &lq->qbufs_jev_lque, "Queued buffers:", indent + 2, JEV_DUMP_LNK);
  (void)jev_dump_qbufs(ctx, &lq->allbufs_jev_lque, "All lque buffers:", indent + 2, JEV_DUMP_GLNK);
  return 0;
}

int jev_dump_rque(jev_ctx *ctx, jev_que *que, uint32_t indent) {
  jev_rque *rq = jev_que_rque(que);
  JEV_DUMP_FIELD(ctx, indent, "%*s   rhint %llx\n", static_cast<unsigned long long>(rq->rhint_jev_rque));
  JEV_DUMP_FIELD(ctx, indent, "%*s   flags %x\n", static_cast<unsigned>(rq->flags_jev_rque));
  JEV_DUMP_FIELD(ctx, indent, "%*s   totsnd %llu\n", static_cast<unsigned long long>(rq->totsnd_jev_rque));
  (void)jev_dump_iaops(ctx, &rq->iaop_jev_rque, "Submitted iaops:", indent + 2);
  (void)jev_dump_iaops(ctx, &rq->piaop_jev_rque, "Non-submitted iaops:", indent + 2);
  return 0;
}

int jev_dump_qbuf(jev_ctx *ctx, jev_qbuf *qbuf, uint32_t indent) {
  const jev_aop *a = &qbuf->aop_jev_qbuf;
  JEV_DUMP_FIELD(ctx, indent, "%*s JEV Qbuf dump for %p\n", static_cast<void *>(qbuf));
  JEV_DUMP_FIELD(ctx, indent, "%*s   ctx %p\n", static_cast<void *>(qbuf->ctx_jev_qbuf));
  JEV_DUMP_FIELD(ctx, indent, "%*s   que %p\n", static_cast<void *>(a->q_jev_aop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   bytes %llu\n", static_cast<unsigned long long>(qbuf->bytes_jev_qbuf));
  JEV_DUMP_FIELD(ctx, indent, "%*s   flag %x\n", static_cast<unsigned>(qbuf->flags_jev_qbuf));
  JEV_DUMP_FIELD(ctx, indent, "%*s   cookie %llx\n", static_cast<unsigned long long>(a->cookie_jev_aop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   rqs %d:%d\n", static_cast<int>(a->rqs_jev_aop.ret_jev_rqs),
                 static_cast<int>(a->rqs_jev_aop.err_jev_rqs));
  JEV_DUMP_FIELD(ctx, indent, "%*s   num %u\n", static_cast<unsigned>(a->lcnt_jev_aop));
  static_assert(JEV_QBUF_NVEC == JEV_AOP_MAXVEC, "a buffer holds as many vectors as a descriptor carries");
  vec_lines(ctx, indent, &a->lcnt_jev_aop, qbuf->lvec_jev_qbuf);
  return 0;
}

int jev_dump_iaop(jev_ctx *ctx, jev_iaop *iaop, uint32_t indent) {
  JEV_DUMP_FIELD(ctx, indent, "%*s JEV iaop dump for  %p\n", static_cast<void *>(iaop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   stat %u\n", static_cast<unsigned>(iaop->stat_jev_iaop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   q %p\n", static_cast<void *>(iaop->q_jev_iaop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   bytes pending %llu\n", static_cast<unsigned long long>(iaop->bytes_jev_iaop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   aop %p\n", static_cast<void *>(iaop->aop_jev_iaop));
  if (iaop->aop_jev_iaop != nullptr) (void)jev_dump_aop(ctx, iaop->aop_jev_iaop, indent + 2);
  return 0;
}

int jev_dump_aop(jev_ctx *ctx, jev_aop *aop, uint32_t indent) {
  const char *op = jev_aopstr(aop->op_jev_aop);
  JEV_DUMP_FIELD(ctx, indent, "%*s JEV aop dump for  %p\n", static_cast<void *>(aop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   op %s\n", op != nullptr ? op : "unknown");
  JEV_DUMP_FIELD(ctx, indent, "%*s   flag %x\n", static_cast<unsigned>(aop->flags_jev_aop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   ctx %p\n", static_cast<void *>(aop->ctx_jev_aop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   que %p\n", static_cast<void *>(aop->q_jev_aop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   cookie %llx\n", static_cast<unsigned long long>(aop->cookie_jev_aop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   rqs %d:%d\n", static_cast<int>(aop->rqs_jev_aop.ret_jev_rqs),
                 static_cast<int>(aop->rqs_jev_aop.err_jev_rqs));
  JEV_DUMP_FIELD(ctx, indent, "%*s   rva %p\n", addr_ptr(aop->rva_jev_aop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   lcnt %u\n", static_cast<unsigned>(aop->lcnt_jev_aop));
  vec_lines(ctx, indent, &aop->lcnt_jev_aop, local_vecs(aop));
  JEV_DUMP_FIELD(ctx, indent, "%*s   icnt %u\n", static_cast<unsigned>(aop->icnt_regcnt_jev_aop));
  vec_lines(ctx, indent, &aop->icnt_regcnt_jev_aop, second_vecs(aop));
  return 0;
}

/* ------------------------------------------------------------------ */
/* The context                                                         */
/* ------------------------------------------------------------------ */

int jev_dump_context(jev_ctx *ctx, uint32_t indent) {
  (void)indent; /* the context's lines stand at indent 2 whatever the caller's */
  if (ctx == nullptr) return 0;
  constexpr uint32_t in = 2;
  constexpr uint32_t lists = 4;
  JEV_DUMP_FIELD(ctx, in, "%*s JEV Context dump for %p\n", static_cast<void *>(ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   state %d\n", static_cast<int>(ctx->state_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   ip %x\n", static_cast<unsigned>(ctx->ip_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   pending %x\n", static_cast<unsigned>(ctx->pending_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   lctx %p\n", static_cast<void *>(ctx->lctx_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   lpt %p\n", ctx->lpt_jev_ctx);
  JEV_DUMP_FIELD(ctx, in, "%*s   lptsz %u\n", static_cast<unsigned>(ctx->lptsz_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   lpidsz %u\n", static_cast<unsigned>(ctx->lpidsz_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   ltrans %u\n", static_cast<unsigned>(ctx->ltrans_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   mtrans %u\n", static_cast<unsigned>(ctx->mtrans_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   cookie %llx\n", static_cast<unsigned long long>(ctx->cookie_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   maxmno %u\n", static_cast<unsigned>(ctx->maxmno_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   maximdmno %u\n", static_cast<unsigned>(ctx->maximdmno_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   maxsz %u\n", static_cast<unsigned>(ctx->maxsz_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   maxwrtspc %u\n", static_cast<unsigned>(ctx->maxwrtspc_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   tracel %u\n", static_cast<unsigned>(ctx->tracel_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   tracef %x\n", static_cast<unsigned>(ctx->tracef_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   lopt\n");
  JEV_DUMP_FIELD(ctx, in, "%*s   flags %x\n", static_cast<unsigned>(ctx->flags_jev_ctx));
  JEV_DUMP_FIELD(ctx, in, "%*s   initflg %x\n", static_cast<unsigned>(ctx->initflg_jev_ctx));
  (void)jev_dump_ques(ctx, &ctx->lque_jev_ctx, "Local Queues:", lists);
  (void)jev_dump_ques(ctx, &ctx->rque_jev_ctx, "Remote Queues:", lists);
  /* Remote queues whose close failed are still open: they are listed
   * after the others (nothing is printed while there are none). */
  (void)jev_dump_ques(ctx, &ctx->rqdet_jev_ctx, "Detached Remote Queues:", lists);
  (void)jev_dump_rques_psends(ctx, &ctx->psend_jev_ctx, "Pending sends on RQs:", lists);
  (void)jev_dump_iaops(ctx, &ctx->iaop_jev_ctx, "iaops:", lists);
  (void)jev_dump_iaops(ctx, &ctx->icmpl_jev_ctx, "Completions queued internally:", lists);
  (void)jev_dump_ports(ctx, "Ports:", lists);
  return 0;
}
