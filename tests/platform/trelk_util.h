// Helpers of the transport tests: a context with ports and queues, and a
// forked peer process that talks to the test over a socket pair.
#ifndef TESTS_PLATFORM_TRELK_UTIL_H
#define TESTS_PLATFORM_TRELK_UTIL_H

#include "trelk/trelk.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace tkt {

struct Ctx {
  alignas(16) unsigned char mem[1024];
  trelk_ctx *c = nullptr;
  trelk_err err{};
  explicit Ctx(const trelk_cini_args *a = nullptr) {
    if (trelk_sz(&err, nullptr, TRELK_SZ_CTX, 0) > sizeof mem) std::abort();
    if (trelk_cini(&err, mem, a, nullptr) == TRELK_DONE) c = reinterpret_cast<trelk_ctx *>(mem);
  }
  ~Ctx() {
    if (c && trelk_ctx_ok(c)) c->trelk_cdel(&err, c, 0);
  }
  Ctx(const Ctx &) = delete;
  Ctx &operator=(const Ctx &) = delete;
  trelk_ncq *ncq(const char *name) {
    lrqs r{};
    return trelk_alloc_ncq(c, &r, name, 0, 0);
  }
  uint32_t wait(uint32_t ms, uint32_t *pending = nullptr) {
    lrqs r{};
    uint32_t other = 0;
    return c->trelk_wait(&err, &r, c, ms, pending, &other, 0);
  }
};

// Fills *rec as a class 1 extension record of subtype sub whose payload
// holds the words w0 and w1.
inline void ext_record(trelkext *rec, uint32_t sub, uint64_t w0, uint64_t w1) {
  std::memset(rec, 0, sizeof *rec);
  rec->version_trelkext = 1;
  rec->one_trelkext = 1;
  rec->type_trelkext = reservedTRELKEXTTYPE;
  rec->rev1_trelkext = sub;
  rec->rev2_trelkext = 1;
  rec->self_trelkext = reinterpret_cast<char *>(rec) + 48;
  rec->payload_trelkext = rec->data_trelkext;
  std::memcpy(rec->data_trelkext, &w0, 8);
  std::memcpy(rec->data_trelkext + 8, &w1, 8);
}

// Initialisation arguments of a context that asks cb about every incoming
// connection.
struct AcceptArgs {
  trelk_peeridopts po{};
  trelk_cini_args a{};
  explicit AcceptArgs(trelk_accept_cb cb) {
    po.accept_trelk_peeridopts = cb;
    a.size_trelk_cini_args = sizeof a;
    a.peerid_trelk_cini_args = &po;
  }
  AcceptArgs(const AcceptArgs &) = delete;
  AcceptArgs &operator=(const AcceptArgs &) = delete;
};

// An accept callback that refuses the connections whose connection data
// is "refuse" and takes all others.
inline uint32_t refuse_when_asked(uint64_t, uint64_t, uint64_t, void *, const void *cd, const uint16_t *len, uint64_t,
                                  uint64_t, uint64_t, trelkext *) {
  return *len == 6 && std::memcmp(cd, "refuse", 6) == 0 ? TRELK_REFUSE : TRELK_ACCEPT;
}

// A port with optional send and receive notification queues.
struct Port {
  alignas(16) unsigned char obj[TRELK_PORT_SIZE];
  trelk_pid addr{};
  Ctx *ctx;
  bool ok = false;
  int cookie_word = 0;  // the port's cookie points here
  Port(Ctx &x, trelk_ncq *scq, trelk_ncq *rcq, trelk_wscb_fn wscb = nullptr, void *wscb_arg = nullptr) : ctx(&x) {
    trelkext rec;
    ext_record(&rec, ncqTRELKEXTRESERVEDTYPES, reinterpret_cast<uintptr_t>(scq), reinterpret_cast<uintptr_t>(rcq));
    lrqs r{};
    ok = x.c->trelk_pcreate(&x.err, &r, x.c, obj, &addr, 0x7f000001, wscb, wscb_arg, &cookie_word, 3, 0, 2048, 0, 200,
                            200, 0, (scq || rcq) ? &rec : nullptr) == TRELK_DONE;
  }
  ~Port() {
    // The port memory goes with this object: delete the port first.
    if (ctx->c && trelk_ctx_ok(ctx->c)) {
      lrqs r{};
      ctx->c->trelk_pdel(&ctx->err, &r, ctx->c, obj, nullptr);
    }
  }
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;
  void *p() { return obj; }
  uint32_t post(void *buf, uint64_t len, uint64_t cookie) {
    trelk_vec v{reinterpret_cast<uintptr_t>(buf), len, nullptr};
    lrqs r{};
    return ctx->c->trelk_post_recv(&ctx->err, &r, ctx->c, obj, &v, 1, 0, 1, cookie, 0, 0);
  }
  uint32_t send(const trelk_pid &to, const void *buf, uint64_t len, uint64_t cookie = 0, uint32_t signaled = 0,
                lrqs *out = nullptr) {
    trelk_vec v{reinterpret_cast<uintptr_t>(buf), len, nullptr};
    lrqs r{};
    uint32_t st =
        ctx->c->trelk_send(&ctx->err, &r, ctx->c, obj, &to, &v, 1, cookie, signaled, 0, 0, 0, nullptr, nullptr);
    if (out) *out = r;
    return st;
  }
  uint32_t reg(void *addr, uint64_t len, trelk_key *key) {
    lrqs r{};
    return ctx->c->trelk_reg(&ctx->err, &r, ctx->c, obj, addr, len, key, 0, 0);
  }
  uint32_t dereg(trelk_key *key) {
    lrqs r{};
    return ctx->c->trelk_dereg(&ctx->err, &r, ctx->c, obj, key, 16, 0);
  }
  // jev-form one-sided request, completion on the send queue.
  uint32_t rdma(bool write, void *local, uint64_t len, uint64_t raddr, const trelk_key *key, uint64_t cookie,
                lrqs *out = nullptr) {
    trelk_vec lv{reinterpret_cast<uintptr_t>(local), len, nullptr};
    trelk_rspec rs{raddr, len, key};
    trelk_rdma_req rq{};
    rq.lvec_trelk_rdma_req = &lv;
    rq.lcnt_trelk_rdma_req = 1;
    rq.rspec_trelk_rdma_req = &rs;
    rq.cookie_trelk_rdma_req = cookie;
    rq.flags_trelk_rdma_req = TRELK_RQF_NCQ | (write ? TRELK_RQF_WRITE : 0u);
    rq.one_trelk_rdma_req = 1;
    rq.two_trelk_rdma_req = 2;
    lrqs r{};
    uint32_t st = ctx->c->trelk_rdma(&ctx->err, &r, ctx->c, obj, &rq, nullptr);
    if (out) *out = r;
    return st;
  }
  // jev-form write of [local, +len) to raddr followed by the message
  // [msg, +mlen) to the key's owner.
  uint32_t write_msg(const void *local, uint64_t len, uint64_t raddr, const trelk_key *key, const void *msg,
                     uint64_t mlen, uint64_t cookie, lrqs *out = nullptr) {
    trelk_vec lv{reinterpret_cast<uintptr_t>(local), len, nullptr};
    trelk_vec mv{reinterpret_cast<uintptr_t>(msg), mlen, nullptr};
    trelk_rspec rs{raddr, len, key};
    trelk_rdma_req rq{};
    rq.lvec_trelk_rdma_req = &lv;
    rq.lcnt_trelk_rdma_req = 1;
    rq.rspec_trelk_rdma_req = &rs;
    rq.mvec_trelk_rdma_req = &mv;
    rq.mcnt_trelk_rdma_req = 1;
    rq.cookie_trelk_rdma_req = cookie;
    rq.flags_trelk_rdma_req = TRELK_RQF_NCQ | TRELK_RQF_WRITE;
    lrqs r{};
    uint32_t st = ctx->c->trelk_rdma(&ctx->err, &r, ctx->c, obj, &rq, nullptr);
    if (out) *out = r;
    return st;
  }
  uint32_t atomic(bool cas, uint64_t raddr, const trelk_key *key, uint64_t o1, uint64_t o2, uint64_t *old,
                  uint64_t cookie = 0, lrqs *out = nullptr) {
    trelk_rspec rs{raddr, 8, key};
    trelk_atomic_req rq{};
    rq.opnd1_trelk_atomic_req = o1;
    rq.mask1_trelk_atomic_req = ~0ull;
    rq.opnd2_trelk_atomic_req = o2;
    rq.mask2_trelk_atomic_req = ~0ull;
    rq.result_trelk_atomic_req = reinterpret_cast<uintptr_t>(old);
    rq.rspec_trelk_atomic_req = &rs;
    rq.flags_trelk_atomic_req = TRELK_RQF_NCQ | (cas ? TRELK_RQF_CAS : 0u);
    rq.one_trelk_atomic_req = 1;
    rq.cookie_trelk_atomic_req = cookie;
    rq.two_trelk_atomic_req = 2;
    lrqs r{};
    uint32_t st = ctx->c->trelk_atomic(&ctx->err, &r, ctx->c, obj, &rq, nullptr);
    if (out) *out = r;
    return st;
  }
};

// Waits until process pid sits in a system call that pred(number,
// arguments) accepts, as its /proc/<pid>/syscall shows; false when that
// is not seen within 20 s.
inline bool wait_in_syscall(pid_t pid, const std::function<bool(long, const unsigned long *)> &pred) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    if (FILE *f = std::fopen(path, "r")) {
      long nr = -1;
      unsigned long a[6] = {};
      int n = std::fscanf(f, "%ld %lx %lx %lx %lx %lx %lx", &nr, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
      std::fclose(f);
      if (n >= 1 && pred(nr, a)) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// Collects notifications of a queue, driving the context until n arrived
// or about 10 s passed.
inline std::vector<trelk_notify> collect(Ctx &x, trelk_ncq *q, size_t n, int max_ms = 10000) {
  std::vector<trelk_notify> out;
  for (int i = 0; i < max_ms / 10 + 1 && out.size() < n; i++) {
    trelk_notify buf[16];
    uint32_t k = trelk_poll_ncq(x.c, q, buf, 16);
    out.insert(out.end(), buf, buf + k);
    if (out.size() >= n) break;
    x.wait(10);
  }
  return out;
}

// Messages handed out by a dispatch port, with their senders.
struct Disp {
  trelk_ctx *c;
  std::vector<std::string> msgs;
  std::vector<trelk_pid> from;
};

inline uint32_t on_msg(trelk_ctx *c, void *msg, void *cookie) {
  Disp *d = *static_cast<Disp **>(cookie);
  char buf[1200];
  trelk_vec v{reinterpret_cast<uintptr_t>(buf), sizeof buf, nullptr};
  trelk_pid from{};
  uint32_t len = 0;
  lrqs r{};
  trelk_err e{};
  if (c->trelk_recv(&e, &r, c, msg, &from, &v, 1, &len) != TRELK_DONE) return 0;
  d->msgs.emplace_back(buf, len);
  d->from.push_back(from);
  return 1;
}

// Dispatch-model port (no queues); the port cookie points at a Disp *.
struct DispPort {
  Disp d;
  Disp *dp = &d;
  alignas(16) unsigned char obj[TRELK_PORT_SIZE];
  trelk_pid addr{};
  bool ok;
  Ctx *ctx;
  explicit DispPort(Ctx &x) : ctx(&x) {
    d.c = x.c;
    lrqs r{};
    ok = x.c->trelk_pcreate(&x.err, &r, x.c, obj, &addr, 0, nullptr, nullptr, &dp, 3, 0x21, 2048, 0, 200, 200, 0,
                            nullptr) == TRELK_DONE;
  }
  ~DispPort() {
    if (trelk_ctx_ok(ctx->c)) {
      lrqs r{};
      ctx->c->trelk_pdel(&ctx->err, &r, ctx->c, obj, nullptr);
    }
  }
  DispPort(const DispPort &) = delete;
  DispPort &operator=(const DispPort &) = delete;
  // Hands the messages waiting now to d.
  void dispatch(Ctx &x) {
    lrqs r{};
    x.c->trelk_dispatch(&x.err, &r, x.c, obj, on_msg, 0);
  }
  // Drives until n messages were dispatched.
  bool drain(Ctx &x, size_t n) {
    for (int i = 0; i < 1000 && d.msgs.size() < n; i++) {
      uint32_t pending = 0;
      x.wait(10, &pending);
      if (pending) {
        lrqs r{};
        x.c->trelk_dispatch(&x.err, &r, x.c, nullptr, on_msg, 0);
      }
    }
    return d.msgs.size() >= n;
  }
};

// A forked peer: body(fd) runs in the child with one end of a socket pair
// and its result is the exit status.
struct Child {
  pid_t pid = -1;
  int fd = -1;
  explicit Child(const std::function<int(int)> &body) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      int rc = body(sv[1]);
      ::_exit(rc);
    }
    ::close(sv[1]);
    fd = sv[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
  }
  // Exit status of the child (-1 if it did not exit normally).
  int join() {
    int st = 0;
    if (pid <= 0 || ::waitpid(pid, &st, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void kill9() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

template <class T>
bool put(int fd, const T &v) {
  return ::send(fd, &v, sizeof v, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof v);
}
template <class T>
bool get(int fd, T *v) {
  return ::recv(fd, v, sizeof *v, 0) == static_cast<ssize_t>(sizeof *v);
}

// What a child publishes: its port address, a key and the address of the
// registered memory.
struct Offer {
  trelk_pid addr;
  trelk_key key;
  uint64_t base;
};

}  // namespace tkt

#endif  // TESTS_PLATFORM_TRELK_UTIL_H
