// The host directory's service and its asking side (tk_hostdir.h has the
// messages).  Built with the UCX node.
#ifndef PLATFORM_TRANSPORT_TK_UCX_DIR_H
#define PLATFORM_TRANSPORT_TK_UCX_DIR_H

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tk {

struct DirConn;

// The directory service of one process: a thread on its abstract socket
// (answers for this process only) and one on the host's TCP port (answers
// for this process or asks the one named); each serves its askers at once.
class UcxDir {
 public:
  // Starts both listeners and their threads; they end once stopfd (an
  // eventfd the caller signals and never reads) is readable.  False with
  // *err when a listener cannot be made.
  bool start(uint32_t host, uint32_t pid, uint64_t inc, std::vector<uint8_t> address, int stopfd, std::string *err);
  // Joins the threads (after stopfd was signalled) and closes the listeners.
  void stop();

 private:
  void serve(int lfd, bool tcp);
  bool advance(DirConn *c, bool tcp);
  bool ask_upstream(DirConn *c);
  bool upstream_failed(DirConn *c);

  uint32_t host_ = 0;
  uint32_t pid_ = 0;
  uint64_t inc_ = 0;
  std::vector<uint8_t> address_;
  int stopfd_ = -1;
  int tcp_ = -1;
  int local_ = -1;
  std::thread tcp_thread_;
  std::thread local_thread_;
};

// Asks the directory of host for the worker address of process pid,
// incarnation inc; false with *err when it cannot be learnt (no answer
// within the bound, no such process, a malformed answer).
bool dir_lookup(uint32_t host, uint32_t pid, uint64_t inc, std::vector<uint8_t> *address, std::string *err);

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_UCX_DIR_H
