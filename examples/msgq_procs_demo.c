/* msgq_procs_demo: two processes exchange typed messages through a private
 * msgq queue.
 *
 * The server process creates the queue (with msgq_create_flag_MULTI, so that
 * another process may open it while the server has it open itself) and hands
 * its 72-byte name to a second process through a pipe. That process opens
 * the queue by its name: the server's thread makes it an instance queue of
 * its own, which the writer fills by RDMA. It writes work of types 3 and 1,
 * then one urgent message of type 2 and a final stop of type 9, and closes
 * the queue. The server reads the urgent message first (type 2), then the work
 * up to type 3 in type order (type -3), and last the stop message (type 9);
 * each read waits until a message of its kind has come. Both sides print
 * what they do.
 *
 * The queue record itself stays allocated until the server exits, since
 * msgq_delete answers that it is not available in this build. */
#include <msgq.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAYLOAD 64

static msgq_msg *new_msg(void) { return (msgq_msg *)calloc(1, sizeof(msgq_msg) + PAYLOAD); }

static int put(msgq_tctx *t, uint32_t h, msgq_msg *m, int64_t type, const char *text) {
  m->type = type;
  m->mhandle = 0;
  m->length = (uint32_t)strlen(text) + 1;
  memcpy(m->data, text, m->length);
  int rc = msgq_write(t, h, m, msgq_write_flag_SYNC, NULL, NULL, 5000);
  printf("writer %d: type %lld \"%s\" -> %d\n", (int)getpid(), (long long)type, text, rc);
  fflush(stdout);
  return rc;
}

static int get(msgq_tctx *t, uint32_t h, msgq_msg *m, int64_t type, const char *what) {
  m->length = PAYLOAD;
  int rc = msgq_read(t, h, m, type, 0, NULL, 10000);
  if (rc == msgqerrNONE)
    printf("server: %s (type %lld) -> type %lld \"%s\"\n", what, (long long)type, (long long)m->type,
           (const char *)m->data);
  else
    printf("server: %s (type %lld) -> %d\n", what, (long long)type, rc);
  fflush(stdout);
  return rc;
}

/* The writing process: opens the queue by the name read from fd. */
static int writer(int fd) {
  msgq_name name;
  size_t got = 0;
  while (got < sizeof name) {
    ssize_t n = read(fd, (char *)&name + got, sizeof name - got);
    if (n <= 0) return 1;
    got += (size_t)n;
  }
  close(fd);
  msgq_pctx *p = msgq_process_begin("127.0.0.1", NULL, NULL, NULL, 0, 0, 0, 0, 0);
  msgq_tctx *t = p ? msgq_thread_begin(p, 0) : NULL;
  msgq_msg *m = new_msg();
  uint32_t h = 0;
  int rc = 1;
  if (!t || !m) goto out;
  int orc = msgq_open(t, 0, &name, &h, 0, 10000, MSGQ_ACC_RDWR);
  printf("writer %d: opened queue key 0x%x by name -> %d\n", (int)getpid(), (unsigned)name.key.key, orc);
  fflush(stdout);
  if (orc != msgqerrNONE) goto out;
  rc = put(t, h, m, 3, "work C") != msgqerrNONE;
  rc |= put(t, h, m, 1, "work A") != msgqerrNONE;
  rc |= put(t, h, m, 1, "work B") != msgqerrNONE;
  rc |= put(t, h, m, 2, "urgent X") != msgqerrNONE;
  rc |= put(t, h, m, 9, "stop") != msgqerrNONE;
  if (msgq_close(t, h, 0, 5000) != msgqerrNONE) rc = 1;
out:
  free(m);
  if (t) msgq_thread_end(t, NULL);
  if (p) msgq_process_end(p, NULL);
  return rc;
}

int main(void) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(fds[1]);
    _exit(writer(fds[0]));
  }
  close(fds[0]);

  msgq_pctx *p = msgq_process_begin("127.0.0.1", NULL, NULL, NULL, 0, 0, 0, 0, 0);
  msgq_tctx *t = p ? msgq_thread_begin(p, 0) : NULL;
  msgq_msg *m = new_msg();
  msgq_name name;
  int32_t key = 0;
  uint32_t h = 0;
  int ok = 0;
  if (t && m && msgq_create(t, 16 * 1024, 16, &key, &name, msgq_create_flag_MULTI, 0600, 0) == msgqerrNONE &&
      msgq_open(t, (uint32_t)key, NULL, &h, 0, 0, MSGQ_ACC_READ) == msgqerrNONE) {
    printf("server: created private queue key 0x%x and opened it for reading\n", (unsigned)key);
    fflush(stdout);
    ok = write(fds[1], &name, sizeof name) == (ssize_t)sizeof name;
  }
  close(fds[1]);
  ok = ok && get(t, h, m, 2, "urgent first") == msgqerrNONE;
  for (int i = 0; i < 3 && ok; i++) ok = get(t, h, m, -3, "work in type order") == msgqerrNONE;
  ok = ok && get(t, h, m, 9, "stop") == msgqerrNONE;
  int status = 1;
  waitpid(pid, &status, 0);
  ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  printf("demo %s\n", ok ? "finished" : "FAILED");
  if (h) msgq_close(t, h, 0, 0);
  free(m);
  if (t) msgq_thread_end(t, NULL);
  if (p) msgq_process_end(p, NULL);
  return ok ? 0 : 1;
}
