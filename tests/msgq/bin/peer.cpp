// The other process of the cross-process msgq tests. It reads commands,
// one per line, from its standard input and answers each with one line on
// its standard output, so the test decides every step and sees its result:
//
//   open <name hex> <access> <timeout>     open by name   -> "open <rc> <handle>"
//   write <h> <type> <text> <timeout> [nowait]             -> "write <rc> <depth>"
//   writen <h> <count> <type> <timeout>    "m<i>" messages -> "writen <rc> <written>"
//   stream <h> <base> <count> <timeout>  "m<k>", k from base, type 1 + k % 3
//                                 -> "wrote <k>" after each, then "stream <rc>"
//   close <h> <timeout>                                    -> "close <rc>"
//   wait <ms>                              one msgq_wait   -> "wait 0"
//   pass <ms>                 msgq_wait passes that long   -> "pass 0"
//   rdreg <h>       a reader registered in the shadow      -> "rdreg <0|1>"
//   shadows         writer's shadows and open records left -> "shadows <queues> <opens>"
//   rawopen <name hex> <access>  an open request sent from this thread's port, nothing awaited
//                                                          -> "rawopen <rc>"
//   roads           one-sided operations of this process since its first
//                   roads (which starts the counting): all of them, and
//                   those copied through a mapping of their owner's
//                   shareable arena               -> "roads <all> <arena>"
//   stopwrite <h> <k> <kind> <state> <phase> <nth>
//                   a thread of its own writes "m<k>" (type 1 + k % 3) and is
//                   stopped for good (its kernel thread ends on the spot,
//                   holding what it held) at the nth time it comes to that
//                   journal step, before (phase 0) or after (1) it; kind
//                   "rec" records the steps instead
//                      -> "stopwrite <died 0|1> <rc> <thread id> [kind:state:phase ...]"
//   recovered <id>  waits until the helper thread has given id back -> "recovered <0|1>"
//   die             ends the process at once (nothing cleaned up)
//   exit / end of input: ends the thread and the process   -> "exit <leftover records>"
//
// With "multi" as its argument the process is begun multi-threaded (for
// stopwrite).
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <cstdarg>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "msgq_ctl_proto.h"
#include "msgq_daemon.h"
#include "peer_cmds.h"
#include "trelk_testing.h"

namespace {

using namespace peer_cmds;

uint32_t count_list(msgq_list *head) {
  uint32_t n = 0;
  msgq_pvt_lock(g_t);
  for (msgq_list *e = head->next; e != head; e = e->next) n++;
  msgq_pvt_unlock(g_t);
  return n;
}

// An open request as an opener sends it, from this thread's port, with a
// handle no open record of this process has.
msgqerr raw_open(const msgq_name &name, uint32_t access) {
  msgq_workentry *we = msgq_new_ctlmsg(g_t, msgqmsgOPENREQ, name.owner_msgq_name);
  if (!we) return msgqerrNOMEM;
  msgq_ctlmsg *m = msgq_we_msg(we);
  m->req_msgq_ctlmsg = 1;
  m->key = name.key;
  m->key.local = 1;
  m->qinstance = msgq_qinst{g_t->ip, 0};
  m->access_msgq_ctlmsg = access;
  m->handle_msgq_ctlmsg = 0xfff0fff0u;
  m->private_msgq_ctlmsg = 1;
  msgqerr r = msgq_post_work(g_t, we);
  // The request must leave before the command is answered; what comes back
  // is not taken (transport passes without dispatch).
  for (int n = 0; n < 1000 && !msgq_list_empty(&g_t->outgoing); n++) {
    trelk_err e;
    trelk_err_clear(&e);
    lrqs rq{0, 0};
    uint32_t pending = 0, other = 0;
    g_t->lctx->trelk_wait(&e, &rq, g_t->lctx, 10, &pending, &other, 0);
    msgq_submit_trelk_work(g_t);
  }
  return msgq_list_empty(&g_t->outgoing) ? r : msgqerr(msgqerrTIMEDOUT);
}

// A writer thread stopped for good at one journal step of its write, or
// one that records the steps.
struct StopWrite {
  std::atomic<msgq_tctx *> armed{nullptr};
  bool record = false;
  uint32_t kind = 0, state = 0, phase = 0, nth = 0;
  uint32_t h = 0, k = 0;
  std::atomic<uint32_t> seen{0};
  std::atomic<int> died{0}, done{0};
  std::atomic<uint32_t> rc{0}, id{0};
  std::string steps;
};
StopWrite *g_stop;

void stop_hook(msgq_tctx *t, msgque *, uint32_t kind, uint32_t state, uint32_t phase) {
  StopWrite *s = g_stop;
  if (!s || t != s->armed.load(std::memory_order_acquire)) return;
  if (s->record) {
    // Formatted into a buffer: g++ 12's -O3 warns wrongly about the
    // concatenation operator here.
    char step[40];
    snprintf(step, sizeof step, " %u:%u:%u", kind, state, phase);
    s->steps.append(step);
    return;
  }
  if (kind == s->kind && state == s->state && phase == s->phase && ++s->seen == s->nth) {
    s->died.store(1, std::memory_order_release);
    // No unwinding, nothing given back.
    syscall(SYS_exit, 0);
  }
}

void *stop_writer(void *arg) {
  auto *s = static_cast<StopWrite *>(arg);
  msgq_tctx *t = msgq_thread_begin(g_p, 0);
  if (!t) {
    s->rc = msgqerrFAIL;
    s->done.store(1, std::memory_order_release);
    return nullptr;
  }
  s->id = uint32_t(t->id);
  // On the stack: a thread stopped for good leaves nothing on the heap.
  alignas(8) unsigned char mem[sizeof(msgq_msg) + 16];
  auto *m = reinterpret_cast<msgq_msg *>(mem);
  m->type = 1 + s->k % 3;
  m->mhandle = 0;
  m->length = uint32_t(snprintf(reinterpret_cast<char *>(m->data), 16, "m%u", s->k) + 1);
  s->armed.store(t, std::memory_order_release);
  msgqerr r = msgq_write(t, s->h, m, msgq_write_flag_SYNC, nullptr, nullptr, 5000);
  s->armed.store(nullptr, std::memory_order_release);
  s->rc = r;
  msgq_thread_end(t, nullptr);
  s->done.store(1, std::memory_order_release);
  return nullptr;
}

// Runs stopwrite; the answer line.
std::string stop_write(std::istringstream &in) {
  auto *s = new StopWrite;  // a stopped thread may still name it: never freed
  std::string kind;
  in >> s->h >> s->k >> kind >> s->state >> s->phase >> s->nth;
  s->record = kind == "rec";
  if (!s->record) s->kind = uint32_t(std::stoul(kind));
  g_stop = s;
  __atomic_store_n(&msgq_journal_hook, &stop_hook, __ATOMIC_RELEASE);
  pthread_t th;
  if (pthread_create(&th, nullptr, stop_writer, s) != 0) return "stopwrite 0 999 0";
  pthread_detach(th);
  for (int i = 0; i < 20000 && !s->done.load() && !s->died.load(); i++) usleep(1000);
  char head[64];
  snprintf(head, sizeof head, "stopwrite %d %u %u", s->died.load(), s->rc.load(), s->id.load());
  return head + (s->record ? s->steps : std::string());
}

// Waits (bounded) until the helper thread has given thread id back.
int recovered(uint32_t id) {
  if (id == 0 || id > MSGQ_MAX_TID) return 0;
  for (int i = 0; i < 20000; i++) {
    if (msgq_aload32(g_p->tid_table[id - 1].os_pid) == 0) return 1;
    if (i % 10 == 0) msgq_helper_wake(g_p);
    usleep(1000);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const uint32_t flags = argc > 1 && std::strcmp(argv[1], "multi") == 0 ? MSGQ_PROCESS_FLAG_MULTITHREAD : 0;
  g_p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, flags, 0, 0, 0, 0);
  g_t = g_p ? msgq_thread_begin(g_p, 0) : nullptr;
  if (!g_t) {
    reply("begin 1");
    return 2;
  }
  reply("begin 0");
  char buf[4096];
  while (fgets(buf, sizeof buf, stdin)) {
    std::istringstream in(buf);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
      std::string hex;
      uint32_t access = 0, timeout = 0;
      in >> hex >> access >> timeout;
      msgq_name name{};
      uint32_t h = 0;
      msgqerr r =
          unhex(hex, &name, sizeof name) ? msgq_open(g_t, 0, &name, &h, 0, timeout, access) : msgqerr(msgqerrINVAL);
      reply("open %u %u", r, h);
    } else if (cmd == "write") {
      uint32_t h = 0, timeout = 0;
      int64_t type = 0;
      std::string text, flag;
      in >> h >> type >> text >> timeout >> flag;
      uint64_t depth = 0;
      msgqerr r = write_one(h, type, text, flag == "nowait" ? msgq_write_flag_NOWAIT : 0, timeout, &depth);
      reply("write %u %llu", r, static_cast<unsigned long long>(depth));
    } else if (cmd == "writen") {
      uint32_t h = 0, count = 0, timeout = 0;
      int64_t type = 0;
      in >> h >> count >> type >> timeout;
      msgqerr r = msgqerrNONE;
      uint32_t done = 0;
      for (; done < count && r == msgqerrNONE; done++) {
        char text[32];
        snprintf(text, sizeof text, "m%u", done);
        r = write_one(h, type, text, 0, timeout, nullptr);
        if (r != msgqerrNONE) break;
      }
      reply("writen %u %u", r, done);
    } else if (cmd == "stream") {
      uint32_t h = 0, base = 0, count = 0, timeout = 0;
      in >> h >> base >> count >> timeout;
      stream_writes(h, base, count, timeout);
    } else if (cmd == "close") {
      uint32_t h = 0, timeout = 0;
      in >> h >> timeout;
      reply("close %u", msgq_close(g_t, h, 0, timeout));
    } else if (cmd == "wait") {
      uint32_t ms = 0;
      in >> ms;
      reply("wait %u", msgq_wait(g_t, ms, nullptr));
    } else if (cmd == "pass") {
      // msgq_wait passes for that long.
      uint32_t ms = 0;
      in >> ms;
      const uint64_t until = timecb() + uint64_t(ms) * 1000u;
      while (timecb() < until) msgq_wait(g_t, 10, nullptr);
      reply("pass 0");
    } else if (cmd == "rdreg") {
      uint32_t h = 0;
      in >> h;
      msgq_op *op = op_of(h);
      int set = op && op->que_addr ? is_pid_set(&op->que_addr->msgq_rpid) : 0;
      reply("rdreg %d", set);
    } else if (cmd == "shadows") {
      reply("shadows %u %u", count_list(&g_p->qlist), count_list(&g_p->oplist));
    } else if (cmd == "rawopen") {
      std::string hex;
      uint32_t access = 0;
      in >> hex >> access;
      msgq_name name{};
      msgqerr r = unhex(hex, &name, sizeof name) ? raw_open(name, access) : msgqerr(msgqerrINVAL);
      reply("rawopen %u", r);
    } else if (cmd == "roads") {
      stub_instr_knob_set("peer.count", 1);  // any knob: every call is counted
      reply("roads %llu %llu", static_cast<unsigned long long>(stub_instr_calls(TRELK_OP_RDMA)),
            static_cast<unsigned long long>(stub_instr_calls(TRELK_OP_ROAD_ARENA)));
    } else if (cmd == "stopwrite") {
      reply("%s", stop_write(in).c_str());
    } else if (cmd == "recovered") {
      uint32_t id = 0;
      in >> id;
      reply("recovered %d", recovered(id));
    } else if (cmd == "die") {
      _exit(0);
    } else if (cmd == "exit") {
      break;
    } else {
      reply("unknown %s", cmd.c_str());
    }
  }
  msgq_thread_end(g_t, nullptr);
  uint32_t left = 0;
  for (msgq_list *e = g_p->qlist.next; e != &g_p->qlist; e = e->next) left++;
  for (msgq_list *e = g_p->oplist.next; e != &g_p->oplist; e = e->next) left++;
  reply("exit %u", left);
  msgq_process_end(g_p, nullptr);
  // A thread stopped for good keeps the references it held (the open record
  // it was writing through stays until the process ends): the process ends
  // without the leak check at exit.
  if (g_stop && g_stop->died.load()) _exit(0);
  return 0;
}
