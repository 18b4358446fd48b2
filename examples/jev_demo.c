/* jev demo: build a context that is member 1 (serial 7) of a host group,
 * create a local queue and export its network name, open a remote queue
 * from that name, send to it and wait until the message arrives, watch the
 * host's group table decide that the target restarted, register memory for
 * one-sided access, then tear everything down. Uses the public interface, and the host's group state
 * as a host application would build it (host_grpstate.h). */
#include <jev.h>

#include "host_grpstate.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int g_received;
static int on_read(jev_aop *aop) {
  const jev_vec *v = &aop->ivec_jev_aop[0];
  printf("read callback: \"%.*s\"\n", (int)v->len_jev_vec, (const char *)(uintptr_t)v->addr_jev_vec);
  g_received++;
  return 1; /* post the buffer again */
}

static int fail(const char *what, const jev_rqs *rs) {
  fprintf(stderr, "jev_demo: %s failed: ret %u err %u\n", what, rs->ret_jev_rqs, rs->err_jev_rqs);
  return 1;
}

int main(void) {
  /* The host's group: this process is member 1 with serial 7. */
  qev_grp_table *group = host_grptable_create(4);
  if (group == NULL) return 1;
  host_grptable_set(group, 1, QEVGRPACTIVE, 7);
  trelkext grpstate, inst;
  host_grpstate_ext(&grpstate, group, NULL);
  host_grpinst_ext(&inst, 1, 7, 1, 1, &grpstate);

  jev_initargs args;
  memset(&args, 0, sizeof args);
  args.version_jev_initargs = 1;
  args.flags_jev_initargs = jevfacilRDMA; /* memory may be registered */
  args.ext_jev_initargs = &inst;

  jev_rqs rs = {0, 0};
  jev_ctx *ctx = jev_init(&rs, &args);
  if (ctx == NULL) return fail("jev_init", &rs);
  jev_ops *ops = jev_ctx_ops(ctx);
  printf("context %p ready\n", (void *)ctx);

  uint64_t namesz = ops->sz_jev_ops(ctx, 0);
  unsigned char *name = calloc(1, namesz);
  if (name == NULL) return 1;
  jev_que *q = ops->create_jev_ops(ctx, &rs, name, "demo-queue", 256, 8, on_read, 0, 1, NULL, 0, NULL);
  if (q == NULL) return fail("create", &rs);
  printf("local queue created, network name of %llu bytes: %s\n", (unsigned long long)namesz,
         ops->getnamestr_jev_ops(q));
  printf("name is %sa dbq name\n", ops->is_dbq_jev_ops((const jev_name *)name) ? "" : "not ");

  /* A remote queue from the name (here the process's own queue). */
  jev_que *rq = ops->open_jev_ops(ctx, (const jev_name *)name, &rs, 0, 0);
  if (rq == NULL) return fail("open", &rs);
  char msg[JEV_HDR_SIZE + 16] = {0}; /* the library writes the header */
  strcpy(msg + JEV_HDR_SIZE, "hello");
  jev_vec v = {(uint64_t)(uintptr_t)msg, JEV_HDR_SIZE + 6, NULL};
  jev_aop aop;
  memset(&aop, 0, sizeof aop);
  aop.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
  aop.op_jev_aop = jevaopMsgSnd;
  aop.icnt_regcnt_jev_aop = 1;
  aop.ivec_jev_aop = &v;
  uint32_t r = ops->op_jev_ops(rq, &aop); /* no callback: synchronous */
  printf("synchronous send: ret %u err %u\n", r, aop.rqs_jev_aop.err_jev_rqs);
  printf("sends pending: %u\n", ops->sends_pending_jev_ops(ctx, rq, 0, 0));
  /* The message reaches the queue's read callback once the context is
   * given the thread: each wait drives the transport for up to 100 ms. */
  for (int i = 0; i < 100 && g_received == 0; i++)
    (void)ops->wait_jev_ops(ctx, &rs, 0, 0, 100, NULL, NULL, NULL, 1, NULL);
  if (g_received == 0) {
    fprintf(stderr, "jev_demo: the message did not arrive\n");
    return 1;
  }
  /* The host sees member 1 come back as serial 8: the name's target is gone. */
  host_grptable_set(group, 1, QEVGRPACTIVE, 8);
  r = ops->op_jev_ops(rq, &aop);
  printf("send after the target restarted: ret %u err %u (group not active)\n", r, aop.rqs_jev_aop.err_jev_rqs);
  if (ops->close_jev_ops(rq, &rs, 0, NULL) != 0) return fail("close", &rs);
  printf("remote queue closed\n");

  static char region[4096];
  jev_key *key = ops->register_jev_ops(ctx, &rs, region, sizeof region, 0, NULL);
  if (key == NULL) return fail("register", &rs);
  printf("registered %zu bytes for remote access\n", sizeof region);
  if (ops->unregister_jev_ops(ctx, key, 0, 0) != 0) return fail("unregister", &rs);
  printf("unregistered\n");

  if (ops->delete_jev_ops(q, &rs, 0, NULL) != 0) return fail("delete", &rs);
  printf("local queue deleted\n");
  free(name);
  ops->fini_jev_ops(ctx, &rs, 0);
  printf("context finished: ret %u err %u\n", rs.ret_jev_rqs, rs.err_jev_rqs);
  host_grptable_destroy(group);
  return rs.ret_jev_rqs == 0 ? 0 : 1;
}
