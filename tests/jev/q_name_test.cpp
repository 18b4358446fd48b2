// Network names: the bounds-checked reader against hostile input, the dbq
// accessor, the name check and its rate-limited diagnostic; message header
// checks.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "context/jev_context_int.h"
#include "ops/jev_ops.h"
#include "queues/jev_queues_int.h"

namespace {

// Not a multiple of 8, so the rounding that v2_name does to the port id has an effect: 20 bytes
// take up 24.
constexpr uint64_t kPidsz = 20;

// Callers name T explicitly because it fixes how many bytes are written: put<uint16_t> at 12
// leaves byte 14 alone. memcpy allows any offset whatever the alignment and writes in host byte
// order. The offset is not checked against the vector, so the caller keeps off + sizeof v within
// it.
template <typename T>
void put(std::vector<uint8_t> &b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}

// A well-formed version 1 name: 40 fixed bytes with the port id straight after them, 60 bytes for
// a 20-byte id. Bytes that no put reaches (12 to 15, 33 to 39) keep the 0xee fill, so a reader
// that used them would see garbage and not a convenient zero.
std::vector<uint8_t> v1_name(uint64_t pidsz = kPidsz) {
  std::vector<uint8_t> b(pidsz + 40, 0xee);
  put<uint32_t>(b, 0, JEV_BYTE_ORDER_WORD);
  put<uint32_t>(b, 4, JEV_NAME_MAGIC);
  put<uint32_t>(b, 8, 1);
  put<uint64_t>(b, 16, pidsz + 40);
  put<uint32_t>(b, 24, 8);
  put<uint32_t>(b, 28, 1072);
  b[32] = 0;
  for (uint64_t i = 0; i < pidsz; i++) b[40 + i] = static_cast<uint8_t>(i + 1);
  return b;
}

// A well-formed version 2 name. Unlike version 1 its length and port id offset are 16-bit fields,
// and the name states where its port id starts.
std::vector<uint8_t> v2_name(uint64_t pidsz = kPidsz) {
  // The port id is padded to a multiple of 8 behind 48 fixed bytes: (20 + 7) & ~7 = 24, and 24 +
  // 48 = 72. The last four bytes stay 0xee.
  uint64_t len = ((pidsz + 7) & ~7ull) + 48;
  std::vector<uint8_t> b(len, 0xee);
  put<uint32_t>(b, 0, JEV_BYTE_ORDER_WORD);
  put<uint32_t>(b, 4, JEV_NAME_MAGIC);
  put<uint32_t>(b, 8, 2);
  put<uint16_t>(b, 12, static_cast<uint16_t>(len));
  put<uint16_t>(b, 14, 48);
  put<uint16_t>(b, 16, 0);
  put<uint16_t>(b, 18, 7);
  put<uint32_t>(b, 20, 16);
  put<uint32_t>(b, 24, 2096);
  put<uint32_t>(b, 28, 11);
  put<uint32_t>(b, 32, 12);
  put<uint32_t>(b, 36, 13);
  put<uint32_t>(b, 40, 14);
  for (uint64_t i = 0; i < pidsz; i++) b[48 + i] = static_cast<uint8_t>(0x80 + i);
  return b;
}

// avail goes to the reader unchanged as its second argument. It is kept apart from bytes.size() so
// that a case can claim fewer readable bytes than the vector holds.
struct HostileCase {
  const char *what;
  std::vector<uint8_t> bytes;
  uint64_t avail;
};

// Each case starts from a well-formed name and spoils one thing, either a field or avail, so a
// refusal points at the check for that one thing.
std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> c;
  auto swapped = v1_name();
  put<uint32_t>(swapped, 0, 0x04030201u);
  c.push_back({"other byte order", swapped, 0});
  auto magic = v1_name();
  put<uint32_t>(magic, 4, 0xccaddacd);
  c.push_back({"wrong magic", magic, 0});
  for (uint32_t v : {0u, 3u, 0xffffffffu}) {
    auto n = v1_name();
    put<uint32_t>(n, 8, v);
    c.push_back({"unknown version", n, 0});
  }
  auto shortlen = v1_name();
  // 59 declared bytes against the 60 needed: the last byte of the port id falls outside.
  put<uint64_t>(shortlen, 16, 40 + kPidsz - 1);
  c.push_back({"v1 length cuts the port id", shortlen, 0});
  auto hugelen = v1_name();
  put<uint64_t>(hugelen, 16, ~0ull);
  // Adding anything to this length wraps round in 64 bits, so a check that adds before it compares
  // could be passed by mistake.
  c.push_back({"v1 length all ones", hugelen, 0});
  auto biglen = v1_name();
  put<uint64_t>(biglen, 16, 1ull << 40);
  c.push_back({"v1 length past any name", biglen, 0});
  auto lowoff = v2_name();
  put<uint16_t>(lowoff, 14, 8);
  c.push_back({"v2 port id inside the fixed fields", lowoff, 0});
  auto zerooff = v2_name();
  put<uint16_t>(zerooff, 14, 0);
  c.push_back({"v2 port id offset 0", zerooff, 0});
  auto pastoff = v2_name();
  // 60 + 20 = 80, past the declared 72, although the offset itself is still inside the name.
  put<uint16_t>(pastoff, 14, 60);
  c.push_back({"v2 port id past the length", pastoff, 0});
  auto farofff = v2_name();
  // 65520 + 20 = 65540, which would wrap to 4 if the sum were kept in 16 bits.
  put<uint16_t>(farofff, 14, 0xfff0);
  c.push_back({"v2 port id offset far out", farofff, 0});
  auto v2big = v2_name();
  put<uint16_t>(v2big, 12, 0xffff);
  c.push_back({"v2 length past any name", v2big, 0});
  auto v2small = v2_name();
  put<uint16_t>(v2small, 12, 20);
  c.push_back({"v2 length below the fixed fields", v2small, 0});
  // The name itself is good here; 59 readable bytes are one short of its 60.
  c.push_back({"buffer shorter than the name", v1_name(), 40 + kPidsz - 1});
  // 16 bytes end just before the version 1 length field, so the reader must refuse without loading
  // that field.
  c.push_back({"buffer shorter than any name", v1_name(), 16});
  return c;
}

TEST(QName, ReaderRefusesHostileNames) {
  for (const auto &hc : hostile_cases()) {
    // Give the reader exactly the bytes of the case: AddressSanitizer
    // catches any read past them.
    std::vector<uint8_t> exact(hc.bytes);
    // Spare capacity would belong to the same heap block, and a read running into it could go
    // unnoticed.
    exact.shrink_to_fit();
    jev_name_view v;
    EXPECT_EQ(0, jev_name_read(exact.data(), hc.avail, kPidsz, &v)) << hc.what;
  }
  EXPECT_EQ(0, jev_name_read(nullptr, 0, kPidsz, nullptr));
}

TEST(QName, ReaderTakesBothVersions) {
  auto n1 = v1_name();
  jev_name_view v;
  ASSERT_EQ(1, jev_name_read(n1.data(), n1.size(), kPidsz, &v));
  EXPECT_EQ(1u, v.version);
  EXPECT_EQ(60u, v.len);
  EXPECT_EQ(40u, v.pidoff);
  // The view points into the caller's buffer and holds no copy of the port id, so it is good only
  // while that buffer lives.
  EXPECT_EQ(n1.data() + 40, v.pid);
  EXPECT_EQ(8u, v.nmsgs);
  EXPECT_EQ(1072u, v.maxsz);
  // The version 1 layout has no group fields, so the reader has to fill these in itself.
  EXPECT_EQ(JEV_GRPSER_INVALID, v.grpid);
  EXPECT_EQ(JEV_GRPSER_INVALID, v.grpser);
  EXPECT_EQ(0u, v.rpid);

  auto n2 = v2_name();
  ASSERT_EQ(1, jev_name_read(n2.data(), JEV_NAME_AVAIL_UNKNOWN, kPidsz, &v));
  EXPECT_EQ(2u, v.version);
  EXPECT_EQ(72u, v.len);
  EXPECT_EQ(n2.data() + 48, v.pid);
  EXPECT_EQ(7u, v.instid);
  EXPECT_EQ(16u, v.nmsgs);
  EXPECT_EQ(11u, v.grpid);
  EXPECT_EQ(12u, v.grpser);
  EXPECT_EQ(13u, v.rpid);
  EXPECT_EQ(14u, v.rpser);

  // A port id at a later offset, still inside the declared length.
  auto n3 = v2_name();
  // The port id now ends at 56 + 20 = 76, inside the declared 80 but beyond the 72 readable bytes
  // that the last call allows.
  n3.resize(80, 0);
  put<uint16_t>(n3, 12, 80);
  put<uint16_t>(n3, 14, 56);
  ASSERT_EQ(1, jev_name_read(n3.data(), n3.size(), kPidsz, &v));
  EXPECT_EQ(n3.data() + 56, v.pid);
  // ... but not when it reaches past what the caller can read.
  EXPECT_EQ(0, jev_name_read(n3.data(), 72, kPidsz, &v));
}

TEST(QName, ValidationTable) {
  // Magic and version decide validity; the byte-order word is the reader's
  // separate test.
  struct Case {
    // valid is the answer of jev_validate_name and usable that of jev_name_read. They differ in
    // the row with the swapped byte-order word, which passes the first and fails the second.
    uint32_t estr, magic, version;
    int valid, usable;
  } cases[] = {
      {JEV_BYTE_ORDER_WORD, JEV_NAME_MAGIC, 1, 1, 1}, {JEV_BYTE_ORDER_WORD, JEV_NAME_MAGIC, 2, 1, 1},
      {0x04030201, JEV_NAME_MAGIC, 1, 1, 0},          {JEV_BYTE_ORDER_WORD, JEV_NAME_MAGIC, 0, 0, 0},
      {JEV_BYTE_ORDER_WORD, JEV_NAME_MAGIC, 3, 0, 0}, {JEV_BYTE_ORDER_WORD, 0xccaddacd, 1, 0, 0},
  };
  for (const auto &c : cases) {
    // Versions 0 and 3 have no layout of their own here; they borrow the version 1 bytes and get
    // their number written over.
    auto n = c.version == 2 ? v2_name() : v1_name();
    put<uint32_t>(n, 0, c.estr);
    put<uint32_t>(n, 4, c.magic);
    put<uint32_t>(n, 8, c.version);
    const jev_name *jn = reinterpret_cast<const jev_name *>(n.data());
    EXPECT_EQ(c.valid, jev_validate_name(jn)) << c.version;
    EXPECT_EQ(c.estr == JEV_BYTE_ORDER_WORD ? 1 : 0, jev_convert_name(jn));
    // A null view is allowed: the good rows still return 1.
    EXPECT_EQ(c.usable, jev_name_read(n.data(), n.size(), kPidsz, nullptr)) << c.version;
  }
  EXPECT_EQ(0, jev_validate_name(nullptr));
}

TEST(QName, DbqFlagOfBothVersions) {
  auto n1 = v1_name();
  // In version 1 the value 2 counts as set, while in version 2 bit 0 alone decides, as the same
  // value shows below.
  n1[32] = 2;
  EXPECT_EQ(1u, jev_is_dbq(reinterpret_cast<const jev_name *>(n1.data())));
  n1[32] = 0;
  EXPECT_EQ(0u, jev_is_dbq(reinterpret_cast<const jev_name *>(n1.data())));
  auto n2 = v2_name();
  put<uint16_t>(n2, 16, 2);  // bit 1 set, bit 0 clear
  EXPECT_EQ(0u, jev_is_dbq(reinterpret_cast<const jev_name *>(n2.data())));
  put<uint16_t>(n2, 16, 1);
  EXPECT_EQ(1u, jev_is_dbq(reinterpret_cast<const jev_name *>(n2.data())));
  // An unusable name has no dbq flag.
  put<uint32_t>(n2, 4, 0);
  // The flag word still holds 1 from the step before, so the 0 comes from the spoiled magic alone.
  EXPECT_EQ(0u, jev_is_dbq(reinterpret_cast<const jev_name *>(n2.data())));
  EXPECT_EQ(0u, jev_is_dbq(nullptr));
}

// A bare context record: enough for the name check and its diagnostic
// (no trace sink; the hex dump goes to the client's trace callback).
std::string g_dump;
// Appends each piece to g_dump. A piece is cut at 63 characters, so the 95-character dump expected
// below can arrive whole only if it is split over several calls.
int capture(void *, const char *fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_dump += buf;
  return 0;
}

// calloc leaves every field zero, including the time of the last dump, and clearing g_dump keeps
// one test's output out of the next.
struct BareCtx {
  jev_ctx *ctx;
  BareCtx() {
    ctx = static_cast<jev_ctx *>(calloc(1, sizeof(jev_ctx)));
    ctx->lpidsz_jev_ctx = kPidsz;
    ctx->cb_jev_ctx.trace_jev_ccb = capture;
    g_dump.clear();
  }
  ~BareCtx() { free(ctx); }
};

TEST(QName, CheckNameDumpsBadNamesRateLimited) {
  BareCtx b;
  auto good = v2_name();
  EXPECT_EQ(1, jev_check_name(b.ctx, reinterpret_cast<const jev_name *>(good.data())));
  EXPECT_EQ(0, jev_check_name(b.ctx, nullptr));
  EXPECT_EQ("", g_dump);
  EXPECT_EQ(0u, b.ctx->namedump_jev_ctx);

  // Right byte order, wrong magic: dumped, 44 bytes in six groups.
  auto bad = v1_name();
  put<uint32_t>(bad, 4, 0x11223344);
  EXPECT_EQ(0, jev_check_name(b.ctx, reinterpret_cast<const jev_name *>(bad.data())));
  // The bytes appear in memory order, so the text holds for a little-endian host: length 60 shows
  // as 3c and 1072 (0x430) as 30040000. Five groups of 8 bytes and one of 4 make the 44.
  EXPECT_EQ(
      " 0403020144332211 01000000eeeeeeee 3c00000000000000 0800000030040000"
      " 00eeeeeeeeeeeeee 01020304\n",
      g_dump);
  EXPECT_NE(0u, b.ctx->namedump_jev_ctx);

  // Within 100 s of that dump: nothing more.
  g_dump.clear();
  EXPECT_EQ(0, jev_check_name(b.ctx, reinterpret_cast<const jev_name *>(bad.data())));
  EXPECT_EQ("", g_dump);
}

TEST(QName, DumpIntervalBoundaries) {
  BareCtx b;
  auto bad = v1_name();
  put<uint32_t>(bad, 0, 0x04030201);
  const jev_name *n = reinterpret_cast<const jev_name *>(bad.data());
  const uint64_t t0 = 5000000000ull;
  // The time is passed in, in microseconds, so the limits can be tested without waiting.
  dump_name_at(b.ctx, n, t0);
  EXPECT_EQ(t0, b.ctx->namedump_jev_ctx);
  g_dump.clear();
  dump_name_at(b.ctx, n, t0 + 50000000ull);   // 50 s later
  dump_name_at(b.ctx, n, t0 + 100000000ull);  // exactly 100 s later
  EXPECT_EQ("", g_dump);
  // One microsecond past the limit counts from t0. Had the two suppressed calls moved the stored
  // time, this one would be suppressed as well.
  dump_name_at(b.ctx, n, t0 + 100000001ull);
  EXPECT_FALSE(g_dump.empty());
  EXPECT_EQ(t0 + 100000001ull, b.ctx->namedump_jev_ctx);
  // The clock set back: the unsigned difference is large, dumped at once.
  g_dump.clear();
  // The stored time is now t0 + 100000001, so the difference wraps to 2^64 - 100000002, far over
  // the limit.
  dump_name_at(b.ctx, n, t0 - 1);
  EXPECT_FALSE(g_dump.empty());
}

TEST(QHdr, HeaderChecks) {
  BareCtx b;
  jev_hdr h;
  memset(&h, 0x5a, sizeof h);  // bytes 9 to 47 may hold anything
  h.estr_jev_hdr = JEV_BYTE_ORDER_WORD;
  h.magic_jev_hdr = JEV_HDR_MAGIC;
  h.op_jev_hdr = 6;
  EXPECT_EQ(1u, jev_convert_hdr(&h));
  EXPECT_EQ(1, jev_validate_hdr(b.ctx, &h));
  h.estr_jev_hdr = 0x04030201;
  EXPECT_EQ(0u, jev_convert_hdr(&h));

  h.magic_jev_hdr = JEV_HDR_XMAGIC;
  struct Env {
    const char *value;
    int valid;
  } envs[] = {{"1", 1}, {"1abc", 1}, {"0", 0}, {"", 0}, {nullptr, 0}};
  // The variable changes between calls on one context and the answer follows, so it must be read
  // at each check and not cached. The byte-order word is still the swapped one from above:
  // jev_validate_hdr does not look at it.
  for (const auto &e : envs) {
    if (e.value != nullptr)
      setenv("JEV_LIB_CROSSTALK", e.value, 1);
    else
      unsetenv("JEV_LIB_CROSSTALK");
    g_dump.clear();
    EXPECT_EQ(e.valid, jev_validate_hdr(b.ctx, &h)) << (e.value ? e.value : "(unset)");
    // A peer's header is no broken invariant: the client's trace callback
    // gets no assertion line for it.
    EXPECT_EQ(std::string::npos, g_dump.find("JEV ASSERT")) << g_dump;
  }
  unsetenv("JEV_LIB_CROSSTALK");
  h.magic_jev_hdr = 0x12345678;
  EXPECT_EQ(0, jev_validate_hdr(b.ctx, &h));
}

TEST(QHdr, CountersWrap) {
  BareCtx b;
  // The counters are reached through these pointers, which are null in a bare context, so they are
  // aimed at the context's own fields before any count.
  b.ctx->rcvdp_jev_ctx = &b.ctx->rcvd_jev_ctx;
  b.ctx->sentp_jev_ctx = &b.ctx->sent_jev_ctx;
  jev_add_stat(b.ctx, RCVDjevstat, 100);
  jev_add_stat(b.ctx, RCVDjevstat, -148);
  // 100 - 148 = -48, held as 2^64 - 48: the unsigned counter wraps and does not stop at zero.
  EXPECT_EQ(static_cast<uint64_t>(-48), jev_get_stat(b.ctx, RCVDjevstat));
  jev_add_stat(b.ctx, SENTjevstat, 7);
  EXPECT_EQ(7u, b.ctx->sent_jev_ctx);
  EXPECT_EQ(static_cast<uint64_t>(-48), jev_get_stat(b.ctx, SENTjevstat));  // always the received counter
}

}  // namespace
