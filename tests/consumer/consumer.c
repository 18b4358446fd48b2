/* An outside program built against an installed jevmsgq (through pkg-config
 * or find_package): it builds and finishes a jev context, and sends one typed
 * message to itself through a private msgq queue. Exits 0 when all worked. */
#include <jev.h>
#include <msgq.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int check_jev(void) {
  jev_initargs args;
  memset(&args, 0, sizeof args);
  args.version_jev_initargs = 1;
  jev_rqs rs = {0, 0};
  jev_ctx *ctx = jev_init(&rs, &args);
  if (ctx == NULL) {
    fprintf(stderr, "consumer: jev_init: ret %u err %u\n", rs.ret_jev_rqs, rs.err_jev_rqs);
    return 1;
  }
  jev_ops *ops = jev_ctx_ops(ctx);
  uint64_t namesz = ops->sz_jev_ops(ctx, 0);
  ops->fini_jev_ops(ctx, &rs, 0);
  if (namesz == 0 || rs.ret_jev_rqs != JEV_SUCC) {
    fprintf(stderr, "consumer: jev: name size %llu, fini ret %u err %u\n", (unsigned long long)namesz, rs.ret_jev_rqs,
            rs.err_jev_rqs);
    return 1;
  }
  return 0;
}

static int check_msgq(void) {
  static const char text[] = "hello from outside";
  int bad = 1;
  msgq_pctx *pctx = msgq_process_begin("127.0.0.1", NULL, NULL, NULL, 0, 0, 0, 0, 0);
  msgq_tctx *t = pctx != NULL ? msgq_thread_begin(pctx, 0) : NULL;
  msgq_msg *m = (msgq_msg *)calloc(1, sizeof(msgq_msg) + sizeof text);
  int32_t key = 0;
  msgq_name name;
  uint32_t h = 0;
  msgqerr rc = msgqerrFAIL;
  if (t == NULL || m == NULL) goto out;
  if ((rc = msgq_create(t, 256, 4, &key, &name, 0, 0600, 0)) != msgqerrNONE) goto out;
  if ((rc = msgq_open(t, (uint32_t)key, NULL, &h, 0, 0, MSGQ_ACC_RDWR)) != msgqerrNONE) goto out;
  m->type = 7;
  m->length = sizeof text;
  memcpy(m->data, text, sizeof text);
  if ((rc = msgq_write(t, h, m, msgq_write_flag_SYNC, NULL, NULL, 1000)) != msgqerrNONE) goto out;
  memset(m->data, 0, sizeof text);
  m->type = 0;
  m->length = sizeof text;
  if ((rc = msgq_read(t, h, m, 0, msgq_read_flag_NOWAIT, NULL, 0)) != msgqerrNONE) goto out;
  bad = m->type != 7 || m->length != sizeof text || memcmp(m->data, text, sizeof text) != 0;
out:
  if (bad) fprintf(stderr, "consumer: msgq: last result %u\n", (unsigned)rc);
  free(m);
  if (t != NULL) msgq_thread_end(t, NULL);
  if (pctx != NULL) msgq_process_end(pctx, NULL);
  return bad;
}

int main(void) {
  int bad = check_jev() | check_msgq();
  printf("consumer: %s\n", bad ? "FAILED" : "jev and msgq work");
  return bad;
}
