// A key names its owner's process and the descriptor of its registration
// table there.  Only a table that the owner's transport made is ever mapped
// to check a key: whatever else a process holds at that descriptor (a
// crafted file, a FIFO, a table-like memfd that can shrink) is refused at
// once, nothing is written into that process, and the initiator neither
// hangs nor faults.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "transport/tk_internal.h"
#include "trelk_util.h"

using namespace tkt;

namespace {

constexpr int kFd = 700;           // where the planted file sits in the holder
constexpr uint64_t kInc = 0x5151;  // the incarnation the planted header claims
alignas(64) char g_target[64];     // the memory the planted table names

// A table header and one registration naming g_target of process pid.
void fill_table(int fd, pid_t pid) {
  tk::SegHdr h{};
  h.magic = tk::kSegMagic;
  h.pid = static_cast<uint32_t>(pid);
  h.inc = kInc;
  h.nports = tk::kMaxPorts;
  h.nregs = tk::kMaxRegs;
  if (::ftruncate(fd, sizeof(tk::SegHdr)) != 0) std::abort();
  if (::pwrite(fd, &h, offsetof(tk::SegHdr, ports), 0) < 0) std::abort();
  struct {
    uint64_t gen, base, len;
    uint32_t ctx;
    uint16_t portno, pad;
  } r{1, reinterpret_cast<uintptr_t>(g_target), sizeof g_target, 1, 0, 0};
  static_assert(sizeof r == sizeof(tk::SegReg));
  if (::pwrite(fd, &r, sizeof r, offsetof(tk::SegHdr, regs)) < 0) std::abort();
}

int plant(const std::string &kind) {
  int fd = -1;
  if (kind == "file") {
    char path[] = "/tmp/trelk-planted-XXXXXX";
    fd = ::mkstemp(path);
    ::unlink(path);
    fill_table(fd, ::getpid());
  } else if (kind == "fifo") {
    char dir[] = "/tmp/trelk-fifo-XXXXXX";
    if (!::mkdtemp(dir)) return -1;
    std::string p = std::string(dir) + "/f";
    if (::mkfifo(p.c_str(), 0600) != 0) return -1;
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
    ::unlink(p.c_str());
    ::rmdir(dir);
  } else {
    bool named = kind != "sealed memfd of another name";
    fd = ::memfd_create(named ? "trelk1-seg" : "other", MFD_ALLOW_SEALING);
    fill_table(fd, ::getpid());
    if (kind != "memfd that can shrink") ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  }
  if (fd < 0 || ::dup2(fd, kFd) != kFd) return -1;
  ::close(fd);
  return 0;
}

trelk_key planted_key(pid_t holder) {
  trelk_key k{};
  k.magic_trelk_key = TRELK_KEY_MAGIC;
  k.pid_trelk_key = static_cast<uint32_t>(holder);
  k.id_trelk_key = 0;
  k.gen_trelk_key = 1;
  k.len_trelk_key = sizeof g_target;
  k.inc_trelk_key = kInc;
  k.seg_trelk_key = kFd;
  k.base_trelk_key = reinterpret_cast<uintptr_t>(g_target);
  k.ctx_trelk_key = 1;
  return k;
}

// An initiator in a process of its own (a hang or a fault shows as its
// death): writes 8 bytes with each key in turn, answering between the
// writes on fd.  Exit 0 when every write was refused, 1 when one went
// through.
int initiator(int fd, const trelk_key *keys, int n, uint32_t *errs) {
  ::alarm(30);  // a hang ends here instead of in the test's time-out
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ");
  Port p(x, scq, nullptr);
  if (!p.ok) return 10;
  char data[8] = "planted";
  int through = 0;
  for (int i = 0; i < n; i++) {
    lrqs r{};
    if (p.rdma(true, data, sizeof data, keys[i].base_trelk_key, &keys[i], 1, &r) != TRELK_ERROR) through = 1;
    errs[i] = r.err;
    put(fd, r.err);
    char go;
    if (i + 1 < n && !get(fd, &go)) return 11;
  }
  return through;
}

TEST(TrelkKeyTable, OnlyATableTheOwnersTransportMadeIsMapped) {
  const char *kinds[] = {"file", "fifo", "memfd that can shrink", "sealed memfd of another name"};
  for (const char *kind : kinds) {
    SCOPED_TRACE(kind);
    std::string k = kind;
    // The holder never uses the transport.
    Child holder([k](int fd) {
      std::memset(g_target, 0, sizeof g_target);
      if (plant(k) != 0) return 2;
      put(fd, char{'r'});
      char c;
      get(fd, &c);
      return g_target[0] == 0 ? 0 : 1;
    });
    char ready = 0;
    ASSERT_TRUE(get(holder.fd, &ready));
    trelk_key key = planted_key(holder.pid);
    Child init([key](int fd) {
      uint32_t err = 0;
      return initiator(fd, &key, 1, &err);
    });
    uint32_t err = 0;
    EXPECT_TRUE(get(init.fd, &err));
    EXPECT_EQ(init.join(), 0) << "the write was not refused (or the initiator hung or faulted)";
    EXPECT_EQ(err, TRELK_EBADKEY);
    put(holder.fd, char{'q'});
    EXPECT_EQ(holder.join(), 0) << "the holder was written into";
  }
}

// The owner's own table cannot shrink under a peer that has mapped it.
TEST(TrelkKeyTable, TheOwnersTableCannotShrinkUnderAPeer) {
  Child owner([](int fd) {
    Ctx x;
    Port p(x, nullptr, nullptr);
    static char mem[64];
    trelk_key k{};
    if (!p.ok || p.reg(mem, sizeof mem, &k) != TRELK_DONE) return 10;
    put(fd, k);
    char c;
    if (!get(fd, &c)) return 11;  // the peer has used the key
    int r = ::ftruncate(k.seg_trelk_key, 0);
    put(fd, char{'t'});
    get(fd, &c);
    return r == 0 ? 1 : 0;
  });
  trelk_key key{};
  ASSERT_TRUE(get(owner.fd, &key));
  trelk_key keys[2] = {key, key};
  // Between its two writes the owner tries to shrink its table.
  Child init([&keys](int fd) {
    uint32_t errs[2] = {9, 9};
    return initiator(fd, keys, 2, errs) == 1 && errs[0] == 0 && errs[1] == 0 ? 0 : 3;
  });
  uint32_t err = 9;
  ASSERT_TRUE(get(init.fd, &err));
  EXPECT_EQ(err, 0u);
  put(owner.fd, char{'u'});
  char t = 0;
  ASSERT_TRUE(get(owner.fd, &t));
  put(init.fd, char{'g'});
  EXPECT_TRUE(get(init.fd, &err)) << "the initiator died";
  EXPECT_EQ(init.join(), 0) << "the initiator faulted on the shrunk table";
  put(owner.fd, char{'q'});
  EXPECT_EQ(owner.join(), 0) << "the owner could shrink its table";
}

}  // namespace
