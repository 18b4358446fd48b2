// Two test hosts on this machine: network namespaces joined by a veth pair,
// with addresses given here, made and removed by their owner (root only).
// Programs run in either of them with UCX held to TCP on its veth device,
// so that all their traffic crosses the pair and goes nowhere else.
#ifndef TESTS_UCX_UCX_HOSTS_H
#define TESTS_UCX_UCX_HOSTS_H

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ucxt {

// Runs a shell command quietly; its exit status (-1: it did not exit).
inline int sh(const std::string &cmd) {
  int r = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

struct TwoHosts {
  std::string a, b, va, vb, ipa, ipb;
  bool made = false;
  // Makes them, named after tag and this process (so that runs side by side
  // do not meet), addressed net.N.1 and net.N.2 (a /30 of their own); false
  // with *why when they cannot be made.
  bool make(const std::string &tag, const std::string &net, std::string *why) {
    const unsigned id = static_cast<unsigned>(::getpid()) % 100000;
    a = tag + "a" + std::to_string(id);
    b = tag + "b" + std::to_string(id);
    va = tag + "va" + std::to_string(id);
    vb = tag + "vb" + std::to_string(id);
    ipa = net + "." + std::to_string(id % 250) + ".1";
    ipb = net + "." + std::to_string(id % 250) + ".2";
    if (sh("ip netns add " + a) != 0) {
      *why = "network namespaces cannot be made here (ip netns add)";
      return false;
    }
    made = true;
    if (sh("ip netns add " + b) != 0 ||
        sh("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b) != 0 ||
        sh("ip -n " + a + " addr add " + ipa + "/30 dev " + va) != 0 ||
        sh("ip -n " + b + " addr add " + ipb + "/30 dev " + vb) != 0 ||
        sh("ip -n " + a + " link set " + va + " up") != 0 || sh("ip -n " + b + " link set " + vb + " up") != 0 ||
        sh("ip -n " + a + " link set lo up") != 0 || sh("ip -n " + b + " link set lo up") != 0) {
      *why = "the veth pair between the test hosts cannot be made";
      return false;
    }
    // UCX takes a device only once it is running (carrier on both ends).
    while (sh("ip -n " + a + " link show dev " + va + " | grep -q LOWER_UP") != 0 ||
           sh("ip -n " + b + " link show dev " + vb + " | grep -q LOWER_UP") != 0)
      ::sched_yield();
    return true;
  }
  ~TwoHosts() {
    if (made) {
      sh("ip netns del " + a);
      sh("ip netns del " + b);
    }
  }
  // The start of a command line that runs a program in host a or b; with
  // named, the program has the host's address (TRELK_HOST).
  std::vector<std::string> in(bool on_a, bool named = true) const {
    std::vector<std::string> v{"ip",
                               "netns",
                               "exec",
                               on_a ? a : b,
                               "env",
                               "UCX_TLS=tcp",
                               "UCX_NET_DEVICES=" + (on_a ? va : vb),
                               "UCX_LOG_FILE=stderr"};
    if (named) v.push_back("TRELK_HOST=" + (on_a ? ipa : ipb));
    return v;
  }
};

}  // namespace ucxt

#endif  // TESTS_UCX_UCX_HOSTS_H
