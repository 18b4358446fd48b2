// A msgq process of the tests between two hosts (public interface only; no
// daemon: private queues).  Its host address is TRELK_HOST.
//
// ucx_msgq owner: creates a private queue others may open, prints "name HEX", then reads
// messages until it has N of them, for each line "read N" of its standard
// input, printing "got TYPE TEXT" for each and "read done" (or "read RC"
// when a read fails).  Its msgq calls answer the writer's open; the writes
// land by RDMA.
//
// ucx_msgq write HEX N: opens the queue named HEX, prints "open RC", writes
// "m1".."mN" (type 1 + i % 3, each synchronous) and prints "wrote N RC".
#include <msgq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ucx_text.h"

namespace {

msgq_tctx *begin() {
  const char *ip = std::getenv("TRELK_HOST");
  msgq_pctx *p = msgq_process_begin(ip ? ip : "127.0.0.1", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0);
  return p ? msgq_thread_begin(p, 0) : nullptr;
}

int owner() {
  msgq_tctx *t = begin();
  if (!t) return 1;
  int32_t key = 0;
  msgq_name name{};
  if (msgq_create(t, 1 << 16, 64, &key, &name, msgq_create_flag_MULTI, 0600, 0) != msgqerrNONE) return 1;
  uint32_t h = 0;
  if (msgq_open(t, static_cast<uint32_t>(key), nullptr, &h, 0, 0, MSGQ_ACC_RDWR) != msgqerrNONE) return 1;
  std::printf("name %s\n", ucxt::hex_of(&name, sizeof name).c_str());
  std::fflush(stdout);
  char line[64];
  std::vector<unsigned char> mem(sizeof(msgq_msg) + 256);
  while (std::fgets(line, sizeof line, stdin)) {
    unsigned n = 0;
    if (std::sscanf(line, "read %u", &n) != 1) continue;
    msgqerr r = msgqerrNONE;
    for (unsigned i = 0; i < n && r == msgqerrNONE; i++) {
      auto *m = reinterpret_cast<msgq_msg *>(mem.data());
      m->length = 256;
      r = msgq_read(t, h, m, 0, 0, nullptr, 60000);
      if (r == msgqerrNONE)
        std::printf("got %lld %.*s\n", static_cast<long long>(m->type),
                    static_cast<int>(::strnlen(reinterpret_cast<char *>(m->data), 256)),
                    reinterpret_cast<char *>(m->data));
    }
    if (r == msgqerrNONE)
      std::printf("read done\n");
    else
      std::printf("read %u\n", r);
    std::fflush(stdout);
  }
  return 0;
}

int writer(const std::string &namehex, unsigned n) {
  msgq_tctx *t = begin();
  if (!t) return 1;
  msgq_name name{};
  if (namehex.size() != 2 * sizeof name) return 2;
  auto *b = reinterpret_cast<uint8_t *>(&name);
  for (size_t i = 0; i < sizeof name; i++)
    b[i] = static_cast<uint8_t>(std::stoul(namehex.substr(2 * i, 2), nullptr, 16));
  uint32_t h = 0;
  msgqerr r = msgq_open(t, 0, &name, &h, 0, 20000, MSGQ_ACC_RDWR);
  std::printf("open %u\n", r);
  std::fflush(stdout);
  if (r != msgqerrNONE) return 1;
  std::vector<unsigned char> mem(sizeof(msgq_msg) + 32);
  unsigned i = 1;
  for (; i <= n && r == msgqerrNONE; i++) {
    auto *m = reinterpret_cast<msgq_msg *>(mem.data());
    std::string text = "m";
    text += std::to_string(i);
    m->type = 1 + i % 3;
    m->mhandle = 0;
    m->length = static_cast<uint32_t>(text.size() + 1);
    std::memcpy(m->data, text.c_str(), text.size() + 1);
    r = msgq_write(t, h, m, msgq_write_flag_SYNC, nullptr, nullptr, 20000);
  }
  std::printf("wrote %u %u\n", r == msgqerrNONE ? n : i - 2, r);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "owner") == 0) return owner();
  if (argc == 4 && std::strcmp(argv[1], "write") == 0)
    return writer(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
  return 2;
}
