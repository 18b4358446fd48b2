/* msgq_demo: two threads of one process exchange typed messages through a
 * private msgq queue.
 *
 * The main thread creates the queue and reads; a second thread opens the
 * queue by its key and writes requests of type 1 (work) and 2 (urgent) and a
 * final type 9 (stop). The reader first takes the urgent messages (type 2),
 * then everything of type 1 or lower in write order (type -1), and finally
 * waits for the stop message. Both sides print what they do.
 *
 * The open record is given back by msgq_close, the queue by msgq_delete.
 * While msgq_delete answers that it is not available in this build, the
 * queue record stays allocated until the process exits: a leak checker
 * (ASan's LeakSanitizer) reports that one allocation, made in msgq_create,
 * and nothing else. */
#include <msgq.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PAYLOAD 64

struct shared {
  msgq_pctx *pctx;
  int32_t key;
  int failed;
};

static msgq_msg *new_msg(void) {
  msgq_msg *m = (msgq_msg *)calloc(1, sizeof(msgq_msg) + PAYLOAD);
  return m;
}

static int put(msgq_tctx *t, uint32_t h, msgq_msg *m, int64_t type, const char *text) {
  m->type = type;
  m->mhandle = 0;
  m->length = (uint32_t)strlen(text) + 1;
  memcpy(m->data, text, m->length);
  int rc = msgq_write(t, h, m, msgq_write_flag_SYNC, NULL, NULL, 1000);
  printf("writer: type %lld \"%s\" -> %d\n", (long long)type, text, rc);
  return rc;
}

static void *writer(void *arg) {
  struct shared *s = (struct shared *)arg;
  msgq_tctx *t = msgq_thread_begin(s->pctx, 0);
  uint32_t h = 0;
  msgq_msg *m = new_msg();
  if (!t || !m || msgq_open(t, (uint32_t)s->key, NULL, &h, 0, 1000, MSGQ_ACC_RDWR) != msgqerrNONE) {
    printf("writer: could not open queue %d\n", s->key);
    s->failed = 1;
  } else {
    printf("writer: opened queue key %d\n", s->key);
    const char *work[3] = {"work A", "work B", "work C"};
    for (int i = 0; i < 3 && !s->failed; i++) {
      if (put(t, h, m, 1, work[i]) != msgqerrNONE) s->failed = 1;
      if (i == 1 && put(t, h, m, 2, "urgent X") != msgqerrNONE) s->failed = 1;
    }
    if (put(t, h, m, 9, "stop") != msgqerrNONE) s->failed = 1;
    msgq_close(t, h, 0, 0);
  }
  free(m);
  if (t) msgq_thread_end(t, NULL);
  return NULL;
}

static int get(msgq_tctx *t, uint32_t h, msgq_msg *m, int64_t type, uint32_t flags, const char *what) {
  m->length = PAYLOAD;
  int rc = msgq_read(t, h, m, type, flags, NULL, 2000);
  if (rc == msgqerrNONE)
    printf("reader: %s (type %lld) -> type %lld \"%s\"\n", what, (long long)type, (long long)m->type,
           (const char *)m->data);
  else
    printf("reader: %s (type %lld) -> %d\n", what, (long long)type, rc);
  return rc;
}

int main(void) {
  struct shared s;
  memset(&s, 0, sizeof s);
  s.pctx = msgq_process_begin("127.0.0.1", NULL, NULL, NULL, MSGQ_PROCESS_FLAG_MULTITHREAD, 0, 0, 0, 0);
  if (!s.pctx) {
    printf("msgq_process_begin failed\n");
    return 1;
  }
  msgq_tctx *t = msgq_thread_begin(s.pctx, 0);
  msgq_msg *m = new_msg();
  msgq_name name;
  uint32_t h = 0;
  int rc = 1;
  if (!t || !m) goto out;
  if (msgq_create(t, 16 * 1024, 16, &s.key, &name, 0, 0600, 0) != msgqerrNONE) {
    printf("create failed\n");
    goto out;
  }
  printf("reader: created private queue, generated key %d (0x%x)\n", s.key, (unsigned)s.key);
  if (msgq_open(t, (uint32_t)s.key, NULL, &h, 0, 0, MSGQ_ACC_RDWR) != msgqerrNONE) {
    printf("open failed\n");
    goto out;
  }

  pthread_t w;
  if (pthread_create(&w, NULL, writer, &s) != 0) goto out;
  /* The urgent message first; the read waits until it has been written. */
  int ok = get(t, h, m, 2, 0, "urgent first") == msgqerrNONE;
  /* Then all work (type <= 1) in write order; the stop message stays. */
  for (int i = 0; i < 3 && ok; i++) ok = get(t, h, m, -1, 0, "work in order") == msgqerrNONE;
  /* Nothing of type 5 is there: a read that does not wait says so. */
  ok = ok && get(t, h, m, 5, msgq_read_flag_NOWAIT, "type 5, no wait") == msgqerrAGAIN;
  ok = ok && get(t, h, m, 9, 0, "stop") == msgqerrNONE;
  pthread_join(w, NULL);
  rc = ok && !s.failed ? 0 : 1;
  printf("demo %s\n", rc == 0 ? "finished" : "FAILED");
  msgq_delete(t, h, 0, 0);
  msgq_close(t, h, 0, 0);
out:
  free(m);
  if (t) msgq_thread_end(t, NULL);
  msgq_process_end(s.pctx, NULL);
  return rc;
}
