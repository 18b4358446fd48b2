// Helpers of the two-process jev tests and their peer programs: names and
// keys travel to the peer as hex on its command line; the peer is a child
// whose standard input keeps it alive and whose standard output says how
// far it got.
#ifndef TESTS_JEV_PEER_PROC_H
#define TESTS_JEV_PEER_PROC_H

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

extern char **environ;

namespace peerproc {

inline std::string hex_of(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  std::string hex;
  char t[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(t, sizeof t, "%02x", b[i]);
    hex += t;
  }
  return hex;
}

inline std::vector<uint8_t> unhex(const char *s) {
  std::vector<uint8_t> b;
  for (size_t i = 0; s[i] != '\0' && s[i + 1] != '\0'; i += 2) {
    char t[3] = {s[i], s[i + 1], 0};
    b.push_back(static_cast<uint8_t>(strtoul(t, nullptr, 16)));
  }
  return b;
}

#ifdef TEST_BIN_DIR
// A peer program of the test directory (TEST_BIN_DIR/<prog>).
struct Peer {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string said;  // what it wrote so far
  bool start(const char *prog_name, const std::vector<std::string> &args) {
    int i[2], o[2];
    if (pipe(i) != 0) return false;
    if (pipe(o) != 0) {
      close(i[0]);
      close(i[1]);
      return false;
    }
    fcntl(i[1], F_SETFD, FD_CLOEXEC);
    fcntl(o[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_addclose(&fa, i[0]);
    posix_spawn_file_actions_addclose(&fa, o[1]);
    std::string prog = std::string(TEST_BIN_DIR) + "/" + prog_name;
    std::vector<char *> argv = {const_cast<char *>(prog.c_str())};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int r = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
    return r == 0;
  }
  // The next line the peer writes (false when it ends first).
  bool next_line(std::string *line) {
    line->clear();
    char c;
    while (read(out, &c, 1) == 1) {
      said += c;
      if (c == '\n') return true;
      *line += c;
    }
    return false;
  }
  // Blocks until the peer has written the line word (false when it ends
  // first).
  bool wait_for(const std::string &word) {
    std::string line;
    while (next_line(&line))
      if (line == word) return true;
    return false;
  }
  // Blocks until the peer has written a line that begins with prefix and
  // answers the rest of it ("" when it ends first).
  std::string wait_prefix(const std::string &prefix) {
    std::string line;
    while (next_line(&line))
      if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    return "";
  }
  // Writes one line to its input.
  bool tell(const std::string &line) {
    std::string l = line + "\n";
    return write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Closes its input (it finishes) and answers its exit status.
  int finish() {
    close(in);
    int st = 0;
    waitpid(pid, &st, 0);
    close(out);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + st;
  }
};
#endif

}  // namespace peerproc

#endif  // TESTS_JEV_PEER_PROC_H
