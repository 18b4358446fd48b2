/* jev ping-pong between two processes of this host, through the public
 * operations table only.
 *
 * The parent creates a local queue and hands its network name to a child
 * through a pipe. The child creates a queue of its own, registers a memory
 * region for one-sided access, opens a remote queue from the parent's name
 * and sends a hello that carries its own name and its registration key.
 * The parent opens a remote queue from the child's name and sends pings
 * with a completion callback; the child answers each with a pong. Then the
 * parent writes into the child's region by RDMA (completion callback), asks
 * the child what its region holds, and tells it to stop.
 *
 * Both sides lend their thread to their context with jev_wait and its
 * drive call, which sleeps in the transport until something arrives. */
#include <jev.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define ROUNDS 5
#define MSG_MAX 512       /* largest message, header included */
#define REGION_SIZE 4096u /* the child's region for RDMA */
#define WAIT_SECONDS 10   /* a side that hears nothing for this long gives up */

typedef struct side {
  const char *who;
  jev_ctx *ctx;
  jev_ops *ops;
  jev_que *lq, *rq;
  unsigned char *name;
  uint64_t namesz, keysz;
  /* the last message received (without its header) */
  char in[MSG_MAX];
  uint64_t inlen;
  int got;
} side;

static side me;

static int on_read(jev_aop *aop) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < aop->icnt_regcnt_jev_aop; i++) {
    const jev_vec *v = &aop->ivec_jev_aop[i];
    uint64_t k = v->len_jev_vec < sizeof me.in - n ? v->len_jev_vec : sizeof me.in - n;
    memcpy(me.in + n, (const void *)(uintptr_t)v->addr_jev_vec, k);
    n += k;
  }
  me.inlen = n;
  me.got++;
  return 1; /* post the buffer again */
}

static int g_sent, g_written;
static int on_sent(jev_aop *aop) {
  if (aop->rqs_jev_aop.ret_jev_rqs != JEV_SUCC)
    printf("%s: send failed, err %u\n", me.who, aop->rqs_jev_aop.err_jev_rqs);
  g_sent++;
  return 1;
}
static int on_written(jev_aop *aop) {
  printf("%s: RDMA write completed: ret %u err %u\n", me.who, aop->rqs_jev_aop.ret_jev_rqs,
         aop->rqs_jev_aop.err_jev_rqs);
  g_written++;
  return 1;
}

static int die(const char *what, const jev_rqs *rs) {
  fprintf(stderr, "%s: %s failed: ret %u err %u\n", me.who, what, rs->ret_jev_rqs, rs->err_jev_rqs);
  exit(1);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Lends the thread to the context until *counter reaches want: each wait
 * runs a progress pass, looks for completions, then drives the transport
 * for up to 100 ms (it returns as soon as something arrives). */
static void wait_for(const int *counter, int want) {
  const double end = now() + WAIT_SECONDS;
  while (*counter < want) {
    jev_rqs rs = {0, 0};
    uint32_t r = me.ops->wait_jev_ops(me.ctx, &rs, 0, 0, 100, NULL, NULL, NULL, 1, NULL);
    if (r == JEV_FAIL) die("jev_wait", &rs);
    if (now() > end) {
      fprintf(stderr, "%s: nothing arrived for %d s\n", me.who, WAIT_SECONDS);
      exit(1);
    }
  }
}

/* Sends len bytes of data on the remote queue; with a callback the send
 * completes later through it, else at once (a busy transport answers
 * "retry": wait and send again). */
static void send_msg(const void *data, uint64_t len, jev_ncb_fn ncb) {
  static char buf[MSG_MAX];
  static jev_vec v;
  static jev_aop aop;
  if (len > MSG_MAX - JEV_HDR_SIZE) len = MSG_MAX - JEV_HDR_SIZE;
  memcpy(buf + JEV_HDR_SIZE, data, len); /* the library writes the header */
  v.addr_jev_vec = (uint64_t)(uintptr_t)buf;
  v.len_jev_vec = JEV_HDR_SIZE + len;
  v.key_jev_vec = NULL;
  for (;;) {
    memset(&aop, 0, sizeof aop);
    aop.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
    aop.op_jev_aop = jevaopMsgSnd;
    aop.icnt_regcnt_jev_aop = 1;
    aop.ivec_jev_aop = &v;
    aop.ncb_jev_aop = ncb;
    uint32_t r = me.ops->op_jev_ops(me.rq, &aop);
    if (r == JEV_SUCC || r == JEV_INPROGRESS) return;
    if (r != JEV_RETRY) die("send", &aop.rqs_jev_aop);
    jev_rqs rs = {0, 0};
    (void)me.ops->wait_jev_ops(me.ctx, &rs, 0, 0, 1, NULL, NULL, NULL, 1, NULL);
  }
}

static void start(const char *who) {
  me.who = who;
  jev_initargs args;
  memset(&args, 0, sizeof args);
  args.version_jev_initargs = 1;
  args.flags_jev_initargs = jevfacilRDMA;
  jev_rqs rs = {0, 0};
  me.ctx = jev_init(&rs, &args);
  if (me.ctx == NULL) die("jev_init", &rs);
  me.ops = jev_ctx_ops(me.ctx);
  me.namesz = me.ops->sz_jev_ops(me.ctx, 0);
  me.keysz = me.ops->sz_jev_ops(me.ctx, 1);
  me.name = calloc(1, me.namesz);
  if (me.name == NULL) exit(1);
  me.lq = me.ops->create_jev_ops(me.ctx, &rs, me.name, who, MSG_MAX, 16, on_read, 0, 1, NULL, 0, NULL);
  if (me.lq == NULL) die("create", &rs);
}

static void open_peer(const void *name) {
  jev_rqs rs = {0, 0};
  me.rq = me.ops->open_jev_ops(me.ctx, (const jev_name *)name, &rs, 0, 0);
  if (me.rq == NULL) die("open", &rs);
}

static void finish(void) {
  jev_rqs rs = {0, 0};
  if (me.ops->close_jev_ops(me.rq, &rs, 0, NULL) != 0) die("close", &rs);
  if (me.ops->delete_jev_ops(me.lq, &rs, 0, NULL) != 0) die("delete", &rs);
  free(me.name);
  me.ops->fini_jev_ops(me.ctx, &rs, 0);
  if (rs.ret_jev_rqs != JEV_SUCC) die("fini", &rs);
}

/* The child: answers pings, shows its region, stops on 'Q'. */
static int pong(int rd) {
  uint64_t namesz = 0;
  if (read(rd, &namesz, sizeof namesz) != (ssize_t)sizeof namesz) return 1;
  unsigned char *parent = calloc(1, namesz);
  if (parent == NULL || read(rd, parent, namesz) != (ssize_t)namesz) return 1;
  close(rd);
  start("pong");
  static char region[REGION_SIZE];
  jev_rqs rs = {0, 0};
  jev_key *key = me.ops->register_jev_ops(me.ctx, &rs, region, sizeof region, 0, NULL);
  if (key == NULL) die("register", &rs);
  open_peer(parent);
  free(parent);

  /* hello: 'H', then the name, then the key */
  char hello[MSG_MAX];
  hello[0] = 'H';
  memcpy(hello + 1, me.name, me.namesz);
  memcpy(hello + 1 + me.namesz, key, me.keysz);
  send_msg(hello, 1 + me.namesz + me.keysz, NULL);

  for (int seen = 0;;) {
    wait_for(&me.got, seen + 1);
    seen = me.got;
    char reply[MSG_MAX];
    if (me.in[0] == 'P') {
      memcpy(reply, me.in, me.inlen);
      reply[0] = 'p';
      send_msg(reply, me.inlen, NULL);
    } else if (me.in[0] == 'R') {
      reply[0] = 'r';
      memcpy(reply + 1, region, 64);
      send_msg(reply, 65, NULL);
    } else if (me.in[0] == 'Q') {
      break;
    }
  }
  if (me.ops->unregister_jev_ops(me.ctx, key, 0, 0) != 0) return 1;
  finish();
  return 0;
}

/* The parent: pings, writes by RDMA, stops the child. */
static int ping(int wr, pid_t child) {
  start("ping");
  if (write(wr, &me.namesz, sizeof me.namesz) != (ssize_t)sizeof me.namesz ||
      write(wr, me.name, me.namesz) != (ssize_t)me.namesz)
    return 1;
  close(wr);
  wait_for(&me.got, 1);
  if (me.in[0] != 'H' || me.inlen != 1 + me.namesz + me.keysz) {
    fprintf(stderr, "ping: no hello from the child\n");
    return 1;
  }
  jev_key *key = malloc(me.keysz);
  if (key == NULL) return 1;
  memcpy(key, me.in + 1 + me.namesz, me.keysz);
  open_peer(me.in + 1);
  printf("ping: child %d says hello; remote queue opened from its name\n", (int)child);

  for (int i = 0; i < ROUNDS; i++) {
    char msg[32];
    int len = snprintf(msg, sizeof msg, "P%d", i);
    const int sent = g_sent, got = me.got;
    const double t0 = now();
    send_msg(msg, (uint64_t)len, on_sent);
    wait_for(&g_sent, sent + 1);
    wait_for(&me.got, got + 1);
    printf("ping: sent %s (completion callback ran), got %.*s back in %.1f us\n", msg, (int)me.inlen, me.in,
           (now() - t0) * 1e6);
  }

  /* RDMA write into the child's region, completed through a callback */
  static char data[64];
  snprintf(data, sizeof data, "written by RDMA from process %d", (int)getpid());
  jev_vec lv = {(uint64_t)(uintptr_t)data, sizeof data, NULL};
  jev_aop w;
  memset(&w, 0, sizeof w);
  w.magic_jev_aop = JEV_AOP_CLIENT_MAGIC | JEV_AOP_VERSION1;
  w.op_jev_aop = jevaopRdmaWrite;
  w.lcnt_jev_aop = 1;
  w.lvec_jev_aop = &lv;
  w.rkey_jev_aop = key;
  w.rva_jev_aop = key->addr_jev_key;
  w.ncb_jev_aop = on_written;
  uint32_t r = me.ops->op_jev_ops(me.rq, &w);
  if (r != JEV_INPROGRESS && r != JEV_SUCC) die("RDMA write", &w.rqs_jev_aop);
  if (r == JEV_INPROGRESS) wait_for(&g_written, 1);
  const int got = me.got;
  send_msg("R", 1, NULL);
  wait_for(&me.got, got + 1);
  printf("ping: the child's region now holds \"%.*s\"\n", (int)strnlen(me.in + 1, 63), me.in + 1);

  send_msg("Q", 1, NULL);
  free(key);
  finish();
  int st = 0;
  if (waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    fprintf(stderr, "ping: the child failed\n");
    return 1;
  }
  printf("ping: %d rounds and one RDMA write done, child ended\n", ROUNDS);
  return 0;
}

int main(void) {
  int p[2];
  if (pipe(p) != 0) return 1;
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(p[1]);
    _exit(pong(p[0]));
  }
  close(p[0]);
  return ping(p[1], child);
}
