// Transport behaviour at the edges of the process's resources: running out
// of descriptors, many short-lived peers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <vector>

#include "trelk_util.h"

using namespace tkt;

namespace {

// A process out of descriptors cannot take a waiting connection; the
// listener must not stay readable for ever (every wait would then return at
// once and the caller spin): the connection is closed and the wait sleeps.
TEST(TrelkReview, ListenerOutOfDescriptorsDoesNotSpin) {
  Child ch([](int fd) {
    Ctx x;
    Port p(x, nullptr, nullptr);
    if (!p.ok) return 2;
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
    std::vector<int> fill;
    for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(f);
    put(fd, p.addr);
    char go = 0;
    if (!get(fd, &go)) return 4;
    // Some waits may find work (the connection being shed); a time-out
    // must come soon after.
    int rc = 1;
    for (int i = 0; i < 20; i++) {
      if (x.wait(20) == TRELK_RETRY && x.err.syserr_trelk_err == ETIMEDOUT) {
        rc = 0;
        break;
      }
    }
    for (int f : fill) ::close(f);
    return rc;
  });
  trelk_pid addr{};
  ASSERT_TRUE(get(ch.fd, &addr));
  Ctx x;
  Port tx(x, nullptr, nullptr);
  ASSERT_EQ(tx.send(addr, "x", 1), TRELK_DONE);
  ASSERT_TRUE(put(ch.fd, char{1}));
  EXPECT_EQ(ch.join(), 0);
}

}  // namespace
