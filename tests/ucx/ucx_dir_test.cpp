// The host directory's messages and the settings of the road to other
// hosts: what is taken from a question or an answer, and what is refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "transport/tk_hostdir.h"

namespace {

// The identity the tests ask about; answers are parsed against this pair. The incarnation has bits
// set in both 32-bit halves, so a parser that cut it to 32 bits would fail the comparison of
// out.inc.
constexpr uint32_t kPid = 4242;
constexpr uint64_t kInc = 0x1234567890abcdefull;

// Lays out an answer as it is received: the header, then addrlen filler bytes. The filler count is
// independent of a.len, so a case can claim 9 address bytes and carry only 8.
std::vector<uint8_t> answer_bytes(const tk::DirAnswer &a, size_t addrlen) {
  std::vector<uint8_t> v(sizeof a + addrlen, 0x5a);
  std::memcpy(v.data(), &a, sizeof a);
  return v;
}

TEST(UcxDirMessages, QuestionsAreTakenOnlyWhole) {
  // The host is in network byte order: on a little-endian machine 0x0100000a is stored as 0a 00 00
  // 01, which is 10.0.0.1.
  tk::DirAsk q = tk::dir_ask(0x0100000a, kPid, kInc);
  tk::DirAsk out{};
  ASSERT_TRUE(tk::dir_parse_ask(&q, sizeof q, &out));
  EXPECT_EQ(out.pid, kPid);
  EXPECT_EQ(out.inc, kInc);
  EXPECT_EQ(out.host, 0x0100000au);
  EXPECT_FALSE(tk::dir_parse_ask(&q, sizeof q - 1, &out));
  EXPECT_FALSE(tk::dir_parse_ask(nullptr, sizeof q, &out));
  struct Case {
    const char *what;
    void (*spoil)(tk::DirAsk *);
  };
  const Case cases[] = {
      {"magic", [](tk::DirAsk *a) { a->magic ^= 1; }},
      {"version", [](tk::DirAsk *a) { a->version++; }},
      {"kind", [](tk::DirAsk *a) { a->kind = tk::kDirFound; }},
      {"pid 0", [](tk::DirAsk *a) { a->pid = 0; }},
  };
  for (const Case &c : cases) {
    // Each case spoils a fresh copy of the good question, so exactly one field is wrong and a
    // refusal can only come from that field.
    tk::DirAsk b = q;
    c.spoil(&b);
    EXPECT_FALSE(tk::dir_parse_ask(&b, sizeof b, &out)) << c.what;
  }
}

TEST(UcxDirMessages, AnswersMustNameTheQuestionAndCarryExactlyTheirAddress) {
  struct Case {
    const char *what;
    tk::DirAnswer a;
    size_t addrlen;  // address bytes that follow
    bool taken;
  };
  const Case cases[] = {
      {"found", tk::dir_answer(tk::kDirFound, kPid, kInc, 100), 100, true},
      {"none", tk::dir_answer(tk::kDirNone, kPid, kInc, 0), 0, true},
      {"largest address", tk::dir_answer(tk::kDirFound, kPid, kInc, tk::kDirMaxAddr), tk::kDirMaxAddr, true},
      {"address too large", tk::dir_answer(tk::kDirFound, kPid, kInc, tk::kDirMaxAddr + 1), tk::kDirMaxAddr + 1, false},
      {"found without address", tk::dir_answer(tk::kDirFound, kPid, kInc, 0), 0, false},
      {"none with address", tk::dir_answer(tk::kDirNone, kPid, kInc, 8), 8, false},
      {"other pid", tk::dir_answer(tk::kDirFound, kPid + 1, kInc, 8), 8, false},
      {"other incarnation", tk::dir_answer(tk::kDirFound, kPid, kInc + 1, 8), 8, false},
      {"a question", tk::dir_answer(tk::kDirAsk, kPid, kInc, 0), 0, false},
      {"fewer bytes than said", tk::dir_answer(tk::kDirFound, kPid, kInc, 9), 8, false},
      {"more bytes than said", tk::dir_answer(tk::kDirFound, kPid, kInc, 7), 8, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> v = answer_bytes(c.a, c.addrlen);
    tk::DirAnswer out{};
    // The parser gets the total size, so the length in the header must match what follows it
    // exactly: with 8 bytes present, both 7 and 9 are refused.
    EXPECT_EQ(tk::dir_parse_answer(v.data(), v.size(), kPid, kInc, &out), c.taken);
    if (c.taken) {
      EXPECT_EQ(out.len, c.addrlen);
    }
  }
  // dir_answer takes no magic, so it is flipped afterwards in an answer that otherwise matches the
  // question and its own length.
  tk::DirAnswer bad = tk::dir_answer(tk::kDirFound, kPid, kInc, 8);
  bad.magic ^= 1;
  std::vector<uint8_t> v = answer_bytes(bad, 8);
  tk::DirAnswer out{};
  EXPECT_FALSE(tk::dir_parse_answer(v.data(), v.size(), kPid, kInc, &out));
  EXPECT_FALSE(tk::dir_parse_answer_header(v.data(), sizeof(tk::DirAnswer) - 1, kPid, kInc, &out));
}

// Sets one environment variable for the scope.
struct EnvVar {
  // A null value unsets the variable for the scope. The destructor unsets it too and does not
  // bring back an earlier value. Only the pointer to the name is kept, so the name must outlive
  // the object, as the literals used here do.
  EnvVar(const char *n, const char *v) : name(n) {
    if (v != nullptr)
      ::setenv(n, v, 1);
    else
      ::unsetenv(n);
  }
  ~EnvVar() { ::unsetenv(name); }
  const char *name;
};

uint32_t ip(const char *s) {
  in_addr a{};
  ::inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

TEST(UcxSettings, HostAddressPortTimeoutAndTrustedHosts) {
  uint32_t h = 0;
  {
    EnvVar e("TRELK_HOST", "10.250.3.1");
    ASSERT_TRUE(tk::env_host(&h));
    EXPECT_EQ(h, ip("10.250.3.1"));
  }
  // The list type is spelled out because nullptr next to string literals leaves nothing to deduce.
  // A single trailing space is enough for refusal.
  for (const char *bad :
       std::initializer_list<const char *>{"", "10.250.3", "10.250.3.1 ", "host", "10.250.3.256", nullptr}) {
    EnvVar e("TRELK_HOST", bad);
    EXPECT_FALSE(tk::env_host(&h)) << (bad ? bad : "(unset)");
  }
  {
    EnvVar e("TRELK_UCX_PORT", "9000");
    EXPECT_EQ(tk::ucx_port(), 9000);
  }
  // 65536 is one past the largest 16-bit port; cut to 16 bits it would turn into 0.
  for (const char *bad : std::initializer_list<const char *>{"0", "65536", "-1", "12x", "", nullptr}) {
    EnvVar e("TRELK_UCX_PORT", bad);
    EXPECT_EQ(tk::ucx_port(), tk::kDirDefaultPort) << (bad ? bad : "(unset)");
  }
  {
    EnvVar e("TRELK_UCX_TIMEOUT_MS", "500");
    EXPECT_EQ(tk::ucx_timeout_ms(), 500u);
  }
  {
    // Zero selects the default, not an endless or immediate timeout.
    EnvVar e("TRELK_UCX_TIMEOUT_MS", "0");
    EXPECT_EQ(tk::ucx_timeout_ms(), tk::kUcxDefaultTimeoutMs);
  }
  {
    EnvVar e("TRELK_TRUSTED_HOSTS", "10.250.3.1,10.250.3.2");
    EXPECT_TRUE(tk::trusted_host(ip("10.250.3.1")));
    EXPECT_TRUE(tk::trusted_host(ip("10.250.3.2")));
    EXPECT_FALSE(tk::trusted_host(ip("10.250.3.3")));
  }
  {
    // An entry must match as a whole: the first one merely begins with the address asked about,
    // and the empty and three-part entries must not match it either.
    EnvVar e("TRELK_TRUSTED_HOSTS", "10.250.3.1x,,10.250.3");
    EXPECT_FALSE(tk::trusted_host(ip("10.250.3.1")));
  }
  EnvVar e("TRELK_TRUSTED_HOSTS", nullptr);
  EXPECT_FALSE(tk::trusted_host(ip("10.250.3.1")));
}

}  // namespace
