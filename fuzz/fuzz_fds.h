// Descriptors of given kinds open in this process, by the start of what
// /proc/self/fd links to ("socket:", "/memfd:", "anon_inode:[eventfd]"):
// the fuzzer keeps descriptors of its own, so targets count only theirs.
#ifndef FUZZ_FUZZ_FDS_H
#define FUZZ_FUZZ_FDS_H

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

inline int open_fds_of(std::initializer_list<const char *> kinds) {
  DIR *d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent *e = ::readdir(d)) {
    char path[300], link[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t l = ::readlink(path, link, sizeof link - 1);
    if (l <= 0) continue;
    link[l] = 0;
    for (const char *k : kinds)
      if (std::strncmp(link, k, std::strlen(k)) == 0) {
        n++;
        break;
      }
  }
  ::closedir(d);
  return n;
}

#endif  // FUZZ_FUZZ_FDS_H
