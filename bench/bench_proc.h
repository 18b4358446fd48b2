// Child processes of the msgq benchmarks: spawning one with its standard
// input and output on pipes, and the hex form in which records (queue
// names) travel on its command line.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace bench {

inline std::string hex_of(const void *p, size_t n) {
  std::string s;
  char t[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(t, sizeof t, "%02x", static_cast<const uint8_t *>(p)[i]);
    s += t;
  }
  return s;
}

inline bool unhex(const char *s, void *out, size_t n) {
  if (strlen(s) != 2 * n) return false;
  for (size_t i = 0; i < n; i++) {
    char t[3] = {s[2 * i], s[2 * i + 1], 0};
    static_cast<uint8_t *>(out)[i] = uint8_t(strtoul(t, nullptr, 16));
  }
  return true;
}

// Starts prog with argv (NULL-terminated), its standard input from *in and
// its standard output into *out; false when it could not be started.
inline bool spawn_piped(const char *prog, char *const argv[], pid_t *pid, int *in, int *out) {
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
  int r = posix_spawn(pid, prog, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(i[0]);
  close(o[1]);
  *in = i[1];
  *out = o[0];
  return r == 0;
}

}  // namespace bench
