/* jev client with descriptor-driven waiting: the client's own poll() loop
 * sleeps on the transport's file descriptors beside a descriptor of its
 * own, and has the transport process them when they are ready.
 *
 * The parent creates a local queue and hands its network name to a child
 * through a pipe; the child opens a remote queue from it, sends messages
 * (each with a completion callback) and closes the pipe when it is done.
 * The parent never blocks inside the library: jev_wait_fds either runs the
 * callbacks that are due or answers with the descriptors to poll; poll()
 * waits on them and on the pipe; jev_procfds processes what became ready
 * (the read callback runs inside it). */
#include <jev.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define MESSAGES 8
#define MSG_MAX 256
#define MAX_FDS 8

static int g_read, g_sent;

static int on_read(jev_aop *aop) {
  const jev_vec *v = &aop->ivec_jev_aop[0];
  printf("poll: received \"%.*s\"\n", (int)v->len_jev_vec, (const char *)(uintptr_t)v->addr_jev_vec);
  g_read++;
  return 1;
}

static int on_sent(jev_aop *aop) {
  (void)aop;
  g_sent++;
  return 1;
}

static jev_ctx *make_ctx(jev_ops **ops) {
  jev_initargs args;
  memset(&args, 0, sizeof args);
  args.version_jev_initargs = 1;
  jev_rqs rs = {0, 0};
  jev_ctx *ctx = jev_init(&rs, &args);
  if (ctx == NULL) {
    fprintf(stderr, "jev_init failed: ret %u err %u\n", rs.ret_jev_rqs, rs.err_jev_rqs);
    exit(1);
  }
  *ops = jev_ctx_ops(ctx);
  return ctx;
}

/* The child: sends MESSAGES messages, each completed through on_sent. */
static int sender(int rd, int done_wr) {
  uint64_t namesz = 0;
  if (read(rd, &namesz, sizeof namesz) != (ssize_t)sizeof namesz) return 1;
  unsigned char *name = calloc(1, namesz);
  if (name == NULL || read(rd, name, namesz) != (ssize_t)namesz) return 1;
  jev_ops *ops;
  jev_ctx *ctx = make_ctx(&ops);
  jev_rqs rs = {0, 0};
  jev_que *rq = ops->open_jev_ops(ctx, (const jev_name *)name, &rs, 0, 0);
  if (rq == NULL) return 1;
  static char buf[JEV_HDR_SIZE + 32];
  jev_vec v = {(uint64_t)(uintptr_t)buf, 0, NULL};
  jev_aop aop;
  for (int i = 0; i < MESSAGES;) {
    int len = snprintf(buf + JEV_HDR_SIZE, 32, "message %d of %d", i + 1, MESSAGES);
    v.len_jev_vec = JEV_HDR_SIZE + (uint64_t)len;
    memset(&aop, 0, sizeof aop);
    aop.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
    aop.op_jev_aop = jevaopMsgSnd;
    aop.icnt_regcnt_jev_aop = 1;
    aop.ivec_jev_aop = &v;
    aop.ncb_jev_aop = on_sent;
    const int before = g_sent;
    uint32_t r = ops->op_jev_ops(rq, &aop);
    if (r == JEV_FAIL) return 1;
    /* Until its completion the descriptor is the library's. */
    while (r == JEV_INPROGRESS && g_sent == before)
      (void)ops->wait_jev_ops(ctx, &rs, 0, 0, 100, NULL, NULL, NULL, 1, NULL);
    if (r != JEV_RETRY) i++;
  }
  close(done_wr); /* the parent's poll() sees the end */
  ops->close_jev_ops(rq, &rs, 0, NULL);
  ops->fini_jev_ops(ctx, &rs, 0);
  free(name);
  return 0;
}

int main(void) {
  int p[2], done[2];
  if (pipe(p) != 0 || pipe(done) != 0) return 1;
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(p[1]);
    close(done[0]);
    _exit(sender(p[0], done[1]));
  }
  close(p[0]);
  close(done[1]);

  jev_ops *ops;
  jev_ctx *ctx = make_ctx(&ops);
  jev_rqs rs = {0, 0};
  uint64_t namesz = ops->sz_jev_ops(ctx, 0);
  unsigned char *name = calloc(1, namesz);
  if (name == NULL) return 1;
  jev_que *q = ops->create_jev_ops(ctx, &rs, name, "polled", MSG_MAX, 16, on_read, 0, 1, NULL, 0, NULL);
  if (q == NULL) return 1;
  if (write(p[1], &namesz, sizeof namesz) != (ssize_t)sizeof namesz || write(p[1], name, namesz) != (ssize_t)namesz)
    return 1;
  close(p[1]);

  int sender_done = 0, polls = 0;
  while (!sender_done || g_read < MESSAGES) {
    int fds[MAX_FDS];
    uint32_t nfds = 0;
    uint32_t r = ops->wait_fds_jev_ops(ctx, &rs, 0, 0, 0, NULL, NULL, NULL, 0, 0, 0, fds, MAX_FDS, &nfds);
    if (r == JEV_FAIL) {
      fprintf(stderr, "poll: jev_wait_fds failed: err %u\n", rs.err_jev_rqs);
      return 1;
    }
    if (r == JEV_SUCC || nfds == 0) continue; /* callbacks ran: ask again */
    /* Nothing due: sleep on the transport's descriptors and our own. */
    struct pollfd pf[MAX_FDS + 1];
    for (uint32_t i = 0; i < nfds; i++) pf[i] = (struct pollfd){fds[i], POLLIN, 0};
    pf[nfds] = (struct pollfd){sender_done ? -1 : done[0], POLLIN, 0};
    if (poll(pf, nfds + 1, 10000) <= 0) {
      fprintf(stderr, "poll: nothing for 10 s\n");
      return 1;
    }
    polls++;
    if (pf[nfds].revents != 0) sender_done = 1;
    (void)ops->procfds_jev_ops(ctx, (uint64_t)(uintptr_t)fds, nfds, 0);
  }
  printf("poll: %d messages read through %d poll() wake-ups; the sender is done\n", g_read, polls);
  close(done[0]);
  ops->delete_jev_ops(q, &rs, 0, NULL);
  free(name);
  ops->fini_jev_ops(ctx, &rs, 0);
  int st = 0;
  if (waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 1;
  return 0;
}
