// A client process of the shared-queue tests: begun with the daemon's TCP
// port (argv[1]; "multi" as argv[2] begins it multi-threaded), it reads
// commands, one per line, from its standard input and answers each with one
// line on its standard output:
//
//   create <key> <entries> <msgsize> <flags> <mode>  -> "create <rc> <key> <name hex>"
//   open <key> <flags> <access> <timeout>            -> "open <rc> <handle>"
//   openname <name hex> <flags> <access> <timeout>   -> "openname <rc> <handle>"
//   write <h> <type> <text> <timeout> [nowait]       -> "write <rc>"
//   writen <h> <count> <type> <timeout>  "m<i>"      -> "writen <rc> <written>"
//   stream <h> <base> <count> <timeout>  "m<k>", k from base, type 1 + k % 3
//                                 -> "wrote <k>" after each, then "stream <rc>"
//   read <h> <type> <flags> <timeout> [cap]          -> "read <rc> <type> <text>"
//   readn <h> <count> <timeout>   any type, in order -> "readn <rc> <read> <last text>"
//   qoff <h>       segment offset of the open's queue -> "qoff <offset>"
//   tid            the thread's id and whether the daemon gave it -> "tid <id> <0|1>"
//   enum <gen> <timeout>   the enumeration exchange  -> "enum <rc>"
//   daemon         what the process knows of its daemon -> "daemon <pid> <seg attached 0|1>"
//   endthread      ends the thread's context without thread end's
//                  release being skipped, and begins a new one -> "endthread <id>"
//   die            ends the process at once (nothing cleaned up)
//   exit / end of input: ends the thread and the process   -> "exit 0"
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "msgq_shared.h"
#include "peer_cmds.h"

namespace {

using namespace peer_cmds;

msgqerr read_one(uint32_t h, int64_t type, uint32_t flags, uint32_t timeout, uint32_t cap, int64_t *got,
                 std::string *text) {
  std::vector<unsigned char> mem(sizeof(msgq_msg) + cap + 1, 0);
  auto *m = reinterpret_cast<msgq_msg *>(mem.data());
  m->length = cap;
  msgqerr r = msgq_read(g_t, h, m, type, flags, nullptr, timeout);
  if (r == msgqerrNONE) {
    *got = m->type;
    *text = std::string(reinterpret_cast<const char *>(m->data), strnlen(reinterpret_cast<const char *>(m->data), cap));
  }
  return r;
}

// Writes of the thread still on their way (a reader's release of a
// writer's slot) end first, within a bound; thread end then closes what
// the thread still holds.
void settle_writes() {
  for (unsigned n = 0; n < 500; n++) {
    bool pending = false;
    for (uint32_t i = 0; i < MSGQ_HTAB_SLOTS; i++) pending |= g_t->throp[i].rdma_ops_pending != 0;
    if (!pending) break;
    msgq_rwait(g_t, 10);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const uint16_t port = argc > 1 ? uint16_t(atoi(argv[1])) : 0;
  const uint32_t flags = argc > 2 && std::strcmp(argv[2], "multi") == 0 ? MSGQ_PROCESS_FLAG_MULTITHREAD : 0;
  g_p = msgq_process_begin("127.0.0.1", nullptr, nullptr, nullptr, flags, port, 0, 0, 0);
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
    if (cmd == "create") {
      int32_t key = 0;
      uint64_t entries = 0, msgsize = 0;
      uint32_t fl = 0, mode = 0;
      in >> key >> entries >> msgsize >> fl >> std::oct >> mode;
      msgq_name name{};
      msgqerr r = msgq_create(g_t, msgsize, entries, &key, &name, fl, mode, 10000);
      reply("create %u %d %s", r, key, hex(&name, sizeof name).c_str());
    } else if (cmd == "open") {
      uint32_t key = 0, fl = 0, access = 0, timeout = 0;
      in >> key >> fl >> access >> timeout;
      uint32_t h = 0;
      msgqerr r = msgq_open(g_t, key, nullptr, &h, fl, timeout, access);
      reply("open %u %u", r, h);
    } else if (cmd == "openname") {
      std::string hx;
      uint32_t fl = 0, access = 0, timeout = 0;
      in >> hx >> fl >> access >> timeout;
      msgq_name name{};
      uint32_t h = 0;
      msgqerr r =
          unhex(hx, &name, sizeof name) ? msgq_open(g_t, 0, &name, &h, fl, timeout, access) : msgqerr(msgqerrINVAL);
      reply("openname %u %u", r, h);
    } else if (cmd == "write") {
      uint32_t h = 0, timeout = 0;
      int64_t type = 0;
      std::string text, flag;
      in >> h >> type >> text >> timeout >> flag;
      reply("write %u", write_one(h, type, text, flag == "nowait" ? msgq_write_flag_NOWAIT : 0, timeout));
    } else if (cmd == "writen") {
      uint32_t h = 0, count = 0, timeout = 0;
      int64_t type = 0;
      in >> h >> count >> type >> timeout;
      msgqerr r = msgqerrNONE;
      uint32_t done = 0;
      for (; done < count; done++) {
        // Appended into a fresh string: g++ 12's -O3 warns wrongly about
        // the concatenation operator here.
        std::string text(1, 'm');
        text += std::to_string(done);
        r = write_one(h, type, text, 0, timeout);
        if (r != msgqerrNONE) break;
      }
      reply("writen %u %u", r, done);
    } else if (cmd == "stream") {
      uint32_t h = 0, base = 0, count = 0, timeout = 0;
      in >> h >> base >> count >> timeout;
      stream_writes(h, base, count, timeout);
    } else if (cmd == "read") {
      uint32_t h = 0, fl = 0, timeout = 0, cap = 256;
      int64_t type = 0;
      in >> h >> type >> fl >> timeout;
      if (!(in >> cap)) cap = 256;
      int64_t got = 0;
      std::string text;
      msgqerr r = read_one(h, type, fl, timeout, cap, &got, &text);
      reply("read %u %lld %s", r, static_cast<long long>(got), text.empty() ? "-" : text.c_str());
    } else if (cmd == "readn") {
      uint32_t h = 0, count = 0, timeout = 0;
      in >> h >> count >> timeout;
      msgqerr r = msgqerrNONE;
      uint32_t done = 0;
      std::string last = "-";
      for (; done < count; done++) {
        int64_t got = 0;
        std::string text;
        r = read_one(h, 0, 0, timeout, 256, &got, &text);
        if (r != msgqerrNONE) break;
        last = text;
      }
      reply("readn %u %u %s", r, done, last.c_str());
    } else if (cmd == "qoff") {
      uint32_t h = 0;
      in >> h;
      msgq_op *op = op_of(h);
      reply("qoff %llu", static_cast<unsigned long long>(op && op->que_addr ? msgq_q2off(g_t, op->que_addr) : 0));
    } else if (cmd == "tid") {
      reply("tid %llu %u", static_cast<unsigned long long>(g_t->id), g_t->id_from_daemon);
    } else if (cmd == "enum") {
      uint32_t gen = 0, timeout = 0;
      in >> gen >> timeout;
      msgq_enum_args a{gen, 0, 0, 0};
      reply("enum %u", msgq_enum_exchange(g_t, &a, timeout));
    } else if (cmd == "close") {
      uint32_t h = 0, fl = 0, timeout = 0;
      in >> h >> fl >> timeout;
      reply("close %u", msgq_close(g_t, h, fl, timeout));
    } else if (cmd == "delete") {
      uint32_t key = 0, fl = 0, timeout = 0;
      in >> key >> fl >> timeout;
      reply("delete %u", msgq_delete(g_t, key, timeout, fl));
    } else if (cmd == "ctlenum") {
      uint32_t timeout = 0;
      in >> timeout;
      msgq_stat st{};
      reply("ctlenum %u", msgq_ctl(g_t, 0, MSGQ_CTL_ENUM, &st, timeout));
    } else if (cmd == "daemon") {
      reply("daemon %u %d", msgq_aload32(g_p->daemon_pid), g_p->seg ? 1 : 0);
    } else if (cmd == "endthread") {
      settle_writes();
      msgq_thread_end(g_t, nullptr);
      g_t = msgq_thread_begin(g_p, 0);
      if (!g_t) return 3;
      reply("endthread %llu", static_cast<unsigned long long>(g_t->id));
    } else if (cmd == "die") {
      _exit(0);
    } else if (cmd == "exit") {
      break;
    } else {
      reply("unknown %s", cmd.c_str());
    }
  }
  settle_writes();
  msgq_thread_end(g_t, nullptr);
  reply("exit 0");
  msgq_process_end(g_p, nullptr);
  return 0;
}
