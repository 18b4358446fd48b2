/* jev demo: build a context, create a local queue and export its network
 * name, register memory for one-sided access, then tear everything down.
 * Uses only the public interface. */
#include <jev.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int on_read(jev_aop *aop) {
  (void)aop;
  return 1; /* post the buffer again */
}

static int fail(const char *what, const jev_rqs *rs) {
  fprintf(stderr, "jev_demo: %s failed: ret %u err %u\n", what, rs->ret_jev_rqs, rs->err_jev_rqs);
  return 1;
}

int main(void) {
  jev_initargs args;
  memset(&args, 0, sizeof args);
  args.version_jev_initargs = 1;
  args.flags_jev_initargs = jevfacilRDMA; /* memory may be registered */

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
  return rs.ret_jev_rqs == 0 ? 0 : 1;
}
