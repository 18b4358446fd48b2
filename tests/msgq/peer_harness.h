// The test side of the cross-process msgq tests: a serving process (this
// one) with a thread that creates and serves private queues, and peer
// processes (tests/msgq/bin/peer.cpp) driven one command at a time.
#pragma once

#include "msgq_ctl_proto.h"
#include "path_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace peer_test {

inline std::string hex_of(const void *p, size_t n) {
  std::string s;
  char t[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(t, sizeof t, "%02x", static_cast<const uint8_t *>(p)[i]);
    s += t;
  }
  return s;
}

// The messages "m<k>" of a peer's stream of writes (type 1 + k % 3) as a
// reader saw them: how often each k was read, and what was read that no
// stream writes (or a type that does not go with k).
struct StreamTally {
  std::map<uint32_t, int> got;
  std::vector<std::string> bad;
  // One read's "type:text".
  void add(const std::string &s) {
    size_t sep = s.find(":m");
    if (sep == std::string::npos) {
      bad.push_back(s);
      return;
    }
    uint32_t k = uint32_t(std::stoul(s.substr(sep + 2)));
    if (s.substr(0, sep) != std::to_string(1 + k % 3)) bad.push_back(s);
    got[k]++;
  }
  // Every reported write read once, nothing read twice or never written
  // (the stream wrote from base, count messages at most).
  void check(const std::set<uint32_t> &acked, uint32_t base, uint32_t count) const {
    EXPECT_TRUE(bad.empty()) << bad.front();
    for (uint32_t k : acked) EXPECT_EQ(got.count(k), 1u) << "m" << k << " reported written, not read";
    for (auto &[k, c] : got) {
      EXPECT_EQ(c, 1) << "m" << k << " read " << c << " times";
      EXPECT_TRUE(k >= base && k < base + count) << "m" << k << " never written";
    }
  }
};

// A peer process and its command line: the program (tests/msgq/bin/<name>)
// and its arguments.
struct Peer {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;
  std::string program = "msgq_peer";
  std::vector<std::string> args;

  bool start() {
    int i[2], o[2];
    if (pipe(i) != 0 || pipe(o) != 0) return false;
    fcntl(i[1], F_SETFD, FD_CLOEXEC);
    fcntl(o[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_addclose(&fa, i[0]);
    posix_spawn_file_actions_addclose(&fa, o[1]);
    std::string prog = std::string(TEST_BIN_DIR) + "/" + program;
    std::vector<char *> argv{const_cast<char *>(prog.c_str())};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int r = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
    return r == 0 && line() == "begin 0";
  }
  // Sends a command without waiting for its answer.
  void send(const std::string &cmd) {
    std::string l = cmd + "\n";
    ssize_t n = write(in, l.data(), l.size());
    (void)n;
  }
  // The next answer line ("" at end of file).
  std::string line() {
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return "";
      pending.append(buf, size_t(n));
    }
  }
  // Whether a whole answer line has come (without waiting).
  bool has_line() {
    if (pending.find('\n') != std::string::npos) return true;
    pollfd pf{out, POLLIN, 0};
    if (poll(&pf, 1, 0) <= 0) return false;
    char buf[512];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) return true;  // end of file: line() answers ""
    pending.append(buf, size_t(n));
    return pending.find('\n') != std::string::npos;
  }
  std::string cmd(const std::string &c) {
    send(c);
    return line();
  }
  // The words of an answer.
  static std::vector<std::string> words(const std::string &l) {
    std::istringstream s(l);
    std::vector<std::string> w;
    for (std::string x; s >> x;) w.push_back(x);
    return w;
  }
  // "open <rc> <handle>": the result code, the handle into *h.
  uint32_t open(const msgq_name &name, uint32_t access, uint32_t timeout, uint32_t *h) {
    auto w =
        words(cmd("open " + hex_of(&name, sizeof name) + " " + std::to_string(access) + " " + std::to_string(timeout)));
    if (w.size() != 3 || w[0] != "open") return 999;
    *h = uint32_t(std::stoul(w[2]));
    return uint32_t(std::stoul(w[1]));
  }
  uint32_t result(const std::string &c) {
    auto w = words(cmd(c));
    return w.size() >= 2 ? uint32_t(std::stoul(w[1])) : 999;
  }
  void kill9() {
    if (pid > 0) kill(pid, SIGKILL);
  }
  // Ends the peer: its exit status (100 + signal when it was killed).
  int finish() {
    if (pid <= 0) return -1;
    if (in >= 0) close(in);
    in = -1;
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    if (out >= 0) close(out);
    out = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
  }
  ~Peer() {
    if (pid > 0) {
      kill9();
      finish();
    }
  }
};

// This process's side: one serving thread, its queue and views of what the
// serving side keeps for remote openers.
struct Server : ::testing::Test {
  path_test::Process proc;
  // callbacks: the process gives the library its allocation callbacks.
  explicit Server(bool callbacks = true) : proc(MSGQ_PROCESS_FLAG_MULTITHREAD, callbacks) {}
  msgq_tctx *t = nullptr;
  int32_t key = 0;
  msgq_name name{};
  uint32_t h = 0;  // the serving thread's own open (read and write)
  msgque *root = nullptr;

  void SetUp() override {
    ASSERT_NE(proc.p, nullptr);
    t = proc.thread();
    ASSERT_NE(t, nullptr);
    if (proc.is_bare(t)) GTEST_SKIP() << "no transport port for this thread";
  }
  // The serving thread's opens are closed (their releases of remote slots
  // finish first); the fixture gives back the rest.
  void TearDown() override {
    if (t && !proc.is_bare(t))
      for (uint32_t i = 0; i < 4 && t->throp[h >> 16].open_ref; i++) msgq_close(t, h, msgq_close_flag_ALL, 5000);
  }
  // Creates the served queue (flags include MULTI so that other processes
  // may open it while this thread has it open) and opens it for reading
  // (not at all with access 0).
  void make(uint64_t msgsize = 4096, uint64_t entries = 8, uint32_t mode = 0600,
            uint32_t flags = msgq_create_flag_MULTI, uint32_t access = MSGQ_ACC_READ) {
    key = 0;
    h = 0;
    ASSERT_EQ(msgq_create(t, msgsize, entries, &key, &name, flags, mode, 0), msgqerrNONE);
    if (access) {
      ASSERT_EQ(msgq_open(t, uint32_t(key), nullptr, &h, 0, 0, access), msgqerrNONE);
      root = path_test::op_of(t, h)->que_addr;
    } else {
      msgq_pvt_lock(t);
      root = msgq_search_q(t, 1, msgq_qinst{0, 0}, name.key);
      msgq_pvt_unlock(t);
    }
  }
  // The serving side's records of opens by other processes.
  uint32_t server_opens() {
    uint32_t n = 0;
    msgq_pvt_lock(t);
    for (msgq_list *e = proc.p->oplist.next; e != &proc.p->oplist; e = e->next)
      if (MSGQ_CONTAINER(e, msgq_op, link)->server_side) n++;
    msgq_pvt_unlock(t);
    return n;
  }
  // Instance queues in the root's slots, in slot order.
  std::vector<msgque *> instances() {
    std::vector<msgque *> v;
    for (uint32_t i = 0; i < MSGQ_MAX_INSTANCE_SLOTS; i++)
      if (msgque *qi = msgq_inst_q(t, root->msgq_instab[i])) v.push_back(qi);
    return v;
  }
  // Runs the serving thread's passes until cond holds (at most about
  // `ms` milliseconds); whether it held.
  template <class F>
  bool serve_until(F cond, uint32_t ms = 10000) {
    const uint64_t until = timecb() + uint64_t(ms) * 1000u;
    while (timecb() < until) {
      if (cond()) return true;
      msgq_wait(t, 10, nullptr);
    }
    return cond();
  }
  // The answer to a command the peer runs while this thread serves.
  std::string await(Peer &p, const std::string &c) {
    p.send(c);
    serve_until([&] { return p.has_line(); });
    return p.line();
  }
  uint32_t await_result(Peer &p, const std::string &c) {
    auto w = Peer::words(await(p, c));
    return w.size() >= 2 ? uint32_t(std::stoul(w[1])) : 999;
  }
  // An open by name the peer makes while this thread serves; the handle
  // into *ph.
  uint32_t peer_open(Peer &p, const msgq_name &n, uint32_t *ph, uint32_t access = MSGQ_ACC_RDWR,
                     uint32_t timeout = 10000) {
    auto w = Peer::words(
        await(p, "open " + hex_of(&n, sizeof n) + " " + std::to_string(access) + " " + std::to_string(timeout)));
    if (w.size() != 3 || w[0] != "open") return 999;
    *ph = uint32_t(std::stoul(w[2]));
    return uint32_t(std::stoul(w[1]));
  }
  // The serving side's instance queue of a private opener (by its pid), or
  // null.
  msgque *instance_of(const Peer &p) {
    for (msgque *qi : instances())
      if (qi->msgq_instance.shm == uint32_t(p.pid)) return qi;
    return nullptr;
  }
  // Whether the serving thread has taken the peer's open release. Until
  // then the peer's instance queue is reserved and readers pass over what
  // the peer writes into it.
  bool released(const Peer &p) {
    const msgque *qi = instance_of(p);
    if (!qi) return false;
    const uint32_t st = msgq_aload32(qi->msgq_state);
    return st != msgqstPRIVATE_RSV && st != msgqstSHARED_RSV;
  }
  // A peer process that has the queue open by its name (read and write),
  // its release taken: what it writes from now on is read at the first look.
  // (The peer's open ends once it has sent the release, which the serving
  // thread takes in a later pass.)
  void open_peer(Peer &p, uint32_t *ph) {
    ASSERT_TRUE(p.start());
    ASSERT_EQ(peer_open(p, name, ph), msgqerrNONE);
    ASSERT_TRUE(serve_until([&] { return released(p); }));
  }
  // Transport passes of the serving thread that take connections and push
  // out what the thread has queued, until cond holds. With `dispatch` each
  // pass also hands the protocol the messages it took in (handling one never
  // takes in another: what comes meanwhile waits for a later pass); without,
  // none.
  template <class F>
  bool pass_until(F cond, bool dispatch, uint32_t ms = 10000) {
    const uint64_t until = timecb() + uint64_t(ms) * 1000u;
    while (timecb() < until) {
      if (cond()) return true;
      trelk_err e;
      trelk_err_clear(&e);
      lrqs rq{0, 0};
      uint32_t pending = 0, other = 0;
      t->lctx->trelk_wait(&e, &rq, t->lctx, 10, &pending, &other, 0);
      msgq_submit_trelk_work(t);
      if (dispatch) msgq_dispatch_pending(t);
    }
    return cond();
  }
  // Transport passes that hand no message to the protocol, until cond holds.
  template <class F>
  bool transport_until(F cond, uint32_t ms = 10000) {
    return pass_until(cond, false, ms);
  }
  // Reads one message (data as text) with the given type and flags.
  std::string get(int64_t type = 0, uint32_t flags = msgq_read_flag_NOWAIT, uint32_t timeout = 0, uint32_t cap = 256) {
    path_test::Msg m(cap);
    msgqerr r = msgq_read(t, h, m.rx(), type, flags, nullptr, timeout);
    if (r != msgqerrNONE) return "rc=" + std::to_string(r);
    return std::to_string(m->type) + ":" + std::string(m.text());
  }
};

}  // namespace peer_test
