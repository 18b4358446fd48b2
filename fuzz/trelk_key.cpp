// The transport's check of a key against its owner's registration table
// (the check every one-sided operation and atomic makes first).  The owners
// a key may name are fixed: this process, a transport peer with a
// registration, a process that never used the transport but holds planted
// files (a file with a table's header, a FIFO, table-like memfds) at
// descriptors 700 to 703, and a pid that names no process.  A key is only
// ever accepted for a live registration of this process or of the peer, and
// only for a range inside it.
//
// Input: owner (1 byte, modulo 4), flags (1 byte), the 64-byte key, then
// u64 address and u64 length (missing bytes are 0).  Flags fill in what a
// fuzzer cannot guess:
//   bit 0: the owner's real incarnation      bit 1: a real registration id and generation
//   bit 2: the owner's real table descriptor bit 3: address relative to the registration's base
//   bit 4: the key's magic                   bit 5: check through a held owner segment
//
// Runs in the tests: 300000
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "transport/tk_internal.h"
#include "fuzz_check.h"
#include "tests/platform/trelk_util.h"

namespace {

constexpr int kPlanted = 700;
constexpr uint64_t kPlantedInc = 0x5151;
constexpr pid_t kNoPid = 0x7ffffff0;  // above any pid_max

alignas(64) char g_mine[2][256];
alignas(64) char g_peer[128];  // the peer registers its copy (same address)

// What the flags fill in comes from keys[]: real keys of this process and
// of the peer, the key the planted tables look right for, a key of the
// pid that names no process.  Only owners that accept have registrations.
struct Owner {
  pid_t pid = 0;
  int nkeys = 0;
  bool accepts = false;
  trelk_key keys[2]{};
};
Owner g_owner[4];
tk::SegHeld g_held;

void die_with_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(0);
}

void plant_table(int fd, pid_t pid) {
  tk::SegHdr h{};
  h.magic = tk::kSegMagic;
  h.pid = static_cast<uint32_t>(pid);
  h.inc = kPlantedInc;
  if (::ftruncate(fd, sizeof(tk::SegHdr)) != 0 || ::pwrite(fd, &h, 64, 0) != 64) ::_exit(3);
  uint64_t reg[3] = {1, reinterpret_cast<uintptr_t>(g_peer), sizeof g_peer};
  if (::pwrite(fd, reg, sizeof reg, offsetof(tk::SegHdr, regs)) != sizeof reg) ::_exit(3);
}

void plant_all() {
  char path[] = "/tmp/trelk-fuzz-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  plant_table(fd, ::getpid());
  ::dup2(fd, kPlanted);
  char dir[] = "/tmp/trelk-fuzz-fifo-XXXXXX";
  if (!::mkdtemp(dir)) ::_exit(3);
  std::string fifo = std::string(dir) + "/f";
  if (::mkfifo(fifo.c_str(), 0600) != 0) ::_exit(3);
  ::dup2(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK), kPlanted + 1);
  ::unlink(fifo.c_str());
  ::rmdir(dir);
  int m = ::memfd_create("trelk1-seg", MFD_ALLOW_SEALING);
  plant_table(m, ::getpid());
  ::dup2(m, kPlanted + 2);
  int o = ::memfd_create("other", MFD_ALLOW_SEALING);
  plant_table(o, ::getpid());
  ::fcntl(o, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  ::dup2(o, kPlanted + 3);
}

// Starts a child running body, which reports on the pipe; returns its pid.
template <class Body>
pid_t spawn(int *rd, Body body) {
  int p[2];
  FUZZ_CHECK(::pipe(p) == 0, "a pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    die_with_parent();
    ::close(p[0]);
    body(p[1]);
    for (;;) ::pause();
  }
  ::close(p[1]);
  *rd = p[0];
  return pid;
}

bool inside(const char *base, size_t blen, uint64_t addr, uint64_t len) {
  uint64_t b = reinterpret_cast<uintptr_t>(base);
  return addr >= b && len <= blen && addr - b <= blen - len;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static tkt::Ctx me;
  static tkt::Port mine(me, nullptr, nullptr);
  FUZZ_CHECK(mine.ok && mine.reg(g_mine[0], sizeof g_mine[0], &g_owner[0].keys[0]) == TRELK_DONE &&
                 mine.reg(g_mine[1], sizeof g_mine[1], &g_owner[0].keys[1]) == TRELK_DONE,
             "this process registers");
  g_owner[0].pid = ::getpid();
  g_owner[0].nkeys = 2;
  g_owner[0].accepts = true;
  int rd = -1;
  g_owner[1].pid = spawn(&rd, [](int wr) {
    static tkt::Ctx peer;
    static tkt::Port port(peer, nullptr, nullptr);
    trelk_key k{};
    if (!port.ok || port.reg(g_peer, sizeof g_peer, &k) != TRELK_DONE) ::_exit(2);
    if (::write(wr, &k, sizeof k) != sizeof k) ::_exit(2);
  });
  FUZZ_CHECK(::read(rd, &g_owner[1].keys[0], sizeof(trelk_key)) == sizeof(trelk_key), "the peer registers");
  ::close(rd);
  g_owner[1].nkeys = 1;
  g_owner[1].accepts = true;
  g_owner[2].pid = spawn(&rd, [](int wr) {
    plant_all();
    if (::write(wr, "r", 1) != 1) ::_exit(2);
  });
  char c;
  FUZZ_CHECK(::read(rd, &c, 1) == 1, "the holder plants its files");
  ::close(rd);
  for (int i = 2; i < 4; i++) {
    trelk_key &k = g_owner[i].keys[0];
    k.magic_trelk_key = TRELK_KEY_MAGIC;
    k.gen_trelk_key = 1;
    k.len_trelk_key = sizeof g_peer;
    k.inc_trelk_key = kPlantedInc;
    k.seg_trelk_key = kPlanted;
    k.base_trelk_key = reinterpret_cast<uintptr_t>(g_peer);
    g_owner[i].nkeys = 1;
  }
  g_owner[3].pid = kNoPid;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t in[2 + 64 + 16] = {};
  std::memcpy(in, data, size < sizeof in ? size : sizeof in);
  const int who = in[0] % 4;
  const uint8_t flags = in[1];
  const Owner &o = g_owner[who];
  trelk_key k;
  std::memcpy(&k, in + 2, sizeof k);
  uint64_t addr, len;
  std::memcpy(&addr, in + 66, 8);
  std::memcpy(&len, in + 74, 8);
  k.pid_trelk_key = static_cast<uint32_t>(o.pid);
  const trelk_key &real = o.keys[k.id_trelk_key % static_cast<uint32_t>(o.nkeys)];
  if (flags & 1) k.inc_trelk_key = real.inc_trelk_key;
  if (flags & 2) {
    k.id_trelk_key = real.id_trelk_key;
    k.gen_trelk_key = real.gen_trelk_key;
  }
  if (flags & 4)
    k.seg_trelk_key = who == 2 ? static_cast<uint16_t>(kPlanted + k.seg_trelk_key % 4) : real.seg_trelk_key;
  if (flags & 8) addr += real.base_trelk_key;
  if (flags & 16) k.magic_trelk_key = TRELK_KEY_MAGIC;

  int se = 0;
  const char *why = "";
  if (tk::key_check(&k, addr, len, &se, &why, (flags & 32) ? &g_held : nullptr) != 0) return 0;
  // Accepted: a live registration of this process or of the peer, and a
  // range inside it.
  bool ok = false;
  for (int i = 0; o.accepts && i < o.nkeys && !ok; i++) {
    const trelk_key &r = o.keys[i];
    ok = r.id_trelk_key == k.id_trelk_key && r.gen_trelk_key == k.gen_trelk_key && r.inc_trelk_key == k.inc_trelk_key &&
         inside(reinterpret_cast<const char *>(static_cast<uintptr_t>(r.base_trelk_key)), r.len_trelk_key, addr, len);
  }
  FUZZ_CHECK(ok, "a key is accepted only inside a live registration of a transport owner");
  return 0;
}
