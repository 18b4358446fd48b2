// The transport's interface as callers use it: sizes, queries, entry points
// by name, argument checks, notification queues and their iterator,
// options and the notification callback, port attributes, the modify
// request, the "...Msg" forms, and the test instrumentation.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/stub_testing.h"
#include "trelk_util.h"

using namespace tkt;

namespace {

TEST(TrelkApi, SizesQueriesAndEntryPointsByName) {
  trelk_err e{};
  // The context size is checked as a lower bound, because the transport may ask for more room than
  // the public struct takes; the pid and key sizes must match exactly.
  EXPECT_GE(trelk_sz(&e, nullptr, TRELK_SZ_CTX, 0), sizeof(trelk_ctx));
  EXPECT_EQ(trelk_sz(&e, nullptr, TRELK_SZ_PID, 0), 32u);
  EXPECT_EQ(trelk_sz(&e, nullptr, TRELK_SZ_KEY, 0), 64u);
  EXPECT_GT(trelk_sz(&e, nullptr, TRELK_SZ_PORT, 0), 0u);
  EXPECT_GT(trelk_sz(&e, nullptr, TRELK_SZ_PORTMD, 0), 0u);
  // An unknown size code has no status to return, so the answer is a size of 0.
  EXPECT_EQ(trelk_sz(&e, nullptr, 77, 0), 0u);
  Ctx x;
  ASSERT_TRUE(x.c);
  EXPECT_TRUE(trelk_ctx_ok(x.c));
  uint64_t v = 0;
  ASSERT_EQ(trelk_qry(&e, x.c, 0, TRELK_QRY_VERSION, &v, nullptr), TRELK_DONE);
  // Just the low 16 bits hold the number compared here; whatever the higher bits carry is masked
  // off.
  EXPECT_EQ(v & 0xffff, 0x0102u);
  // This query is answered without a context, unlike the port query further down, which gets both
  // a context and a record.
  ASSERT_EQ(trelk_qry(&e, nullptr, 3, TRELK_QRY_CONNDATA, &v, nullptr), TRELK_DONE);
  EXPECT_EQ(v, TRELK_MAX_CONNDATA);
  Port p(x, nullptr, nullptr);
  // The record names the port by address: its data area holds the 8-byte pointer to the port
  // object, not a copy of the object, and the payload pointer leads to that area inside the record
  // itself.
  trelkext rec{};
  rec.version_trelkext = 1;
  rec.type_trelkext = TRELKEXT_PORTATTR_TYPE;
  rec.rev2_trelkext = 1;
  rec.payload_trelkext = rec.data_trelkext;
  void *po = p.obj;
  std::memcpy(rec.data_trelkext, &po, 8);
  // v still holds the connection-data limit from the query before; clearing it keeps a call that
  // writes nothing from passing on an old value.
  v = 0;
  ASSERT_EQ(trelk_qry(&e, x.c, 9, TRELK_QRY_PORTTRANS, &v, &rec), TRELK_DONE);
  // This is the transport number that other tests here hand to trelk_pcreate; a 5 in that place is
  // refused.
  EXPECT_EQ(v, 3u);
  // Without the record there is no port to ask about, so the same query fails.
  EXPECT_EQ(trelk_qry(&e, x.c, 9, TRELK_QRY_PORTTRANS, &v, nullptr), TRELK_ERROR);
  EXPECT_EQ(trelk_qry(&e, x.c, 0, 99, &v, nullptr), TRELK_ERROR);
  EXPECT_EQ(trelk_qry(&e, x.c, 0, TRELK_QRY_VERSION, nullptr, nullptr), TRELK_ERROR);
  const char *names[] = {"trelk_get_horvu_ctxt",  "trelk_get_horvu_mem_ctxt",
                         "trelk_get_port_attr",   "trelk_set_port_attr",
                         "trelk_get_pid_for_bid", "trelk_alloc_ncq",
                         "trelk_dealloc_ncq",     "trelk_poll_ncq",
                         "trelk_iter_ncq",        "trelk_setopt",
                         "trelk_getopt"};
  for (const char *n : names) {
    void *fn = nullptr;
    EXPECT_EQ(trelk_dlsym(&e, x.c, n, &fn, 0), TRELK_DONE) << n;
    EXPECT_NE(fn, nullptr) << n;
  }
  void *fn = nullptr;
  ASSERT_EQ(trelk_dlsym(&e, x.c, "trelk_get_horvu_ctxt", &fn, 0), TRELK_DONE);
  // The lookup must give the very function the program is linked with, not a wrapper, and the
  // pointer must be callable through its typed form.
  EXPECT_EQ(fn, reinterpret_cast<void *>(&trelk_get_horvu_ctxt));
  EXPECT_NE(reinterpret_cast<trelk_get_horvu_ctxt_fn>(fn)(x.c), nullptr);
  // The flag is cleared first, so that the 1 found afterwards can come from nothing but the failed
  // lookup.
  e.set_trelk_err = 0;
  EXPECT_EQ(trelk_dlsym(&e, x.c, "trelk_nothing", &fn, 0), TRELK_ERROR);
  EXPECT_EQ(e.set_trelk_err, 1);
  EXPECT_EQ(e.errnum_trelk_err, TRELK_ENOENT);
}

TEST(TrelkApi, EveryCallRefusesBadArgumentsWithStatus3) {
  Ctx x;
  trelk_ncq *q = x.ncq("Q");
  Port p(x, q, q);
  ASSERT_TRUE(p.ok);
  trelk_ctx *c = x.c;
  // A context after deletion and a block that only carries the header.
  alignas(16) unsigned char dead[1024];
  {
    trelk_err e{};
    // The context is built in the caller's own array and deleted through its own entry point. The
    // array outlives the deletion, so the calls below look at memory that still exists but no
    // longer holds a live context.
    ASSERT_EQ(trelk_cini(&e, dead, nullptr, nullptr), TRELK_DONE);
    auto *d = reinterpret_cast<trelk_ctx *>(dead);
    ASSERT_EQ(d->trelk_cdel(&e, d, 0), TRELK_DONE);
  }
  // Magic and version are right and the rest is zero, so a check that stops at those two fields
  // would take this block for a context.
  trelk_ctx fake{};
  fake.magic_trelk_ctx = TRELK_CTX_MAGIC;
  fake.version_trelk_ctx = 1;
  trelk_ctx *bad[] = {reinterpret_cast<trelk_ctx *>(dead), &fake};
  unsigned char junk[TRELK_PORT_SIZE] = {};
  char buf[16];
  trelk_vec v{reinterpret_cast<uintptr_t>(buf), sizeof buf, nullptr};
  // A null address with a nonzero length; the length matters, since the vector then claims bytes
  // that it cannot supply.
  trelk_vec nullv{0, 8, nullptr};
  // Each of the five is a good vector by itself, so a refusal can rest on the count alone.
  trelk_vec five[5] = {v, v, v, v, v};
  trelk_err e{};
  lrqs r{};
  // The entry points are taken from the good context c and the bad one is passed as an argument.
  // Calling through the bad block would not work: in the zeroed one the function pointers are
  // null.
  for (trelk_ctx *b : bad) {
    EXPECT_EQ(c->trelk_cdel(&e, b, 0), TRELK_ERROR);
    EXPECT_EQ(c->trelk_send(&e, &r, b, p.obj, &p.addr, &v, 1, 0, 0, 0, 0, 0, nullptr, nullptr), TRELK_ERROR);
    // The outcome is reported twice, as the return value and in the request block together with
    // the reason, and both must agree.
    EXPECT_EQ(r.status, TRELK_ERROR);
    EXPECT_EQ(r.err, TRELK_EINVAL);
    EXPECT_EQ(c->trelk_wait(&e, &r, b, 0, nullptr, nullptr, 0), TRELK_ERROR);
    EXPECT_EQ(c->trelk_post_recv(&e, &r, b, p.obj, &v, 1, 0, 1, 0, 0, 0), TRELK_ERROR);
    EXPECT_EQ(c->trelk_pdel(&e, &r, b, p.obj, nullptr), TRELK_ERROR);
    // These calls return no status: a refusal shows as a null queue or a count of 0.
    EXPECT_EQ(trelk_alloc_ncq(b, &r, "x", 0, 0), nullptr);
    EXPECT_EQ(trelk_poll_ncq(b, q, nullptr, 1), 0u);
    EXPECT_EQ(c->trelk_sends_pending(b, nullptr), 0u);
  }
  // The calls run while this array is being initialised, in the order written, and they share e
  // and r. By the time the loop checks the statuses, r describes the last call only, so the table
  // can compare return values but not error codes.
  struct Case {
    const char *name;
    uint32_t st;
  } cases[] = {
      {"send bad port", c->trelk_send(&e, &r, c, junk, &p.addr, &v, 1, 0, 0, 0, 0, 0, nullptr, nullptr)},
      {"send no peer", c->trelk_send(&e, &r, c, p.obj, nullptr, &v, 1, 0, 0, 0, 0, 0, nullptr, nullptr)},
      {"send no vectors", c->trelk_send(&e, &r, c, p.obj, &p.addr, nullptr, 1, 0, 0, 0, 0, 0, nullptr, nullptr)},
      {"send 0 vectors", c->trelk_send(&e, &r, c, p.obj, &p.addr, &v, 0, 0, 0, 0, 0, 0, nullptr, nullptr)},
      {"send 5 vectors", c->trelk_send(&e, &r, c, p.obj, &p.addr, five, 5, 0, 0, 0, 0, 0, nullptr, nullptr)},
      {"send NULL vector", c->trelk_send(&e, &r, c, p.obj, &p.addr, &nullv, 1, 0, 0, 0, 0, 0, nullptr, nullptr)},
      {"post 0 vectors", c->trelk_post_recv(&e, &r, c, p.obj, &v, 0, 0, 1, 0, 0, 0)},
      {"post NULL vector", c->trelk_post_recv(&e, &r, c, p.obj, &nullv, 1, 0, 1, 0, 0, 0)},
      {"reg no address", c->trelk_reg(&e, &r, c, p.obj, nullptr, 8, buf, 0, 0)},
      {"reg no length", c->trelk_reg(&e, &r, c, p.obj, buf, 0, buf, 0, 0)},
      {"reg no key area", c->trelk_reg(&e, &r, c, p.obj, buf, 8, nullptr, 0, 0)},
      {"dereg junk key", c->trelk_dereg(&e, &r, c, p.obj, junk, 16, 0)},
      {"rdma no request", c->trelk_rdma(&e, &r, c, p.obj, nullptr, nullptr)},
      {"atomic no request", c->trelk_atomic(&e, &r, c, p.obj, nullptr, nullptr)},
      {"recv outside dispatch", c->trelk_recv(&e, &r, c, junk, nullptr, &v, 1, nullptr)},
      {"mod no request", c->trelk_mod(&e, &r, c, nullptr, nullptr)},
      {"disconnect bad port", c->trelk_disconnect(&e, &r, c, junk, &p.addr, nullptr)},
      {"pcreate no memory",
       c->trelk_pcreate(&e, &r, c, nullptr, buf, 0, nullptr, nullptr, nullptr, 3, 0, 0, 0, 0, 0, 0, nullptr)},
      {"pcreate bad transport",
       c->trelk_pcreate(&e, &r, c, junk, buf, 0, nullptr, nullptr, nullptr, 5, 0, 0, 0, 0, 0, 0, nullptr)},
      {"dealloc junk queue", trelk_dealloc_ncq(c, &r, reinterpret_cast<trelk_ncq *>(junk), 0)},
      {"setopt unknown", trelk_setopt(c, &r, 99, buf, 8)},
      {"setopt bad length", trelk_setopt(c, &r, TRELK_OPT_NFYCB, buf, 8)},
      {"setopt no value", trelk_setopt(c, &r, TRELK_OPT_METAFDS, nullptr, 8)},
      {"port attr junk", trelk_get_port_attr(&e, &r, junk, 1, reinterpret_cast<uintptr_t>(buf), 0, 0)},
      {"pid for junk key", trelk_get_pid_for_bid(&e, &r, c, junk, nullptr)},
  };
  for (const Case &k : cases) EXPECT_EQ(k.st, TRELK_ERROR) << k.name;
  uint64_t big = 0;
  // The vector claims one byte more than the limit while pointing at an 8-byte word. The size has
  // to be judged before the memory is touched, and the reason is E2BIG rather than the EINVAL
  // given for bad memory.
  trelk_vec huge{reinterpret_cast<uintptr_t>(&big), TRELK_MAX_MSG + 1, nullptr};
  EXPECT_EQ(c->trelk_send(&e, &r, c, p.obj, &p.addr, &huge, 1, 0, 0, 0, 0, 0, nullptr, nullptr), TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_E2BIG);
  // errno is set as well as the request block; it has to be read before another library call can
  // change it.
  EXPECT_EQ(errno, E2BIG);
}

// A registration names memory mapped in the caller, all of it: an absurd
// length, a hole or unmapped pages are refused; large mapped areas are not.
TEST(TrelkApi, RegistrationsMustNameMappedMemoryOfTheCaller) {
  Ctx x;
  Port p(x, nullptr, nullptr);
  ASSERT_TRUE(p.ok);
  const size_t pg = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  static char buf[64];
  char *two = static_cast<char *>(mmap(nullptr, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(two, MAP_FAILED);
  // Unmapping the second half of one mapping leaves a page with a hole right behind it, which two
  // separate mappings would not guarantee.
  ASSERT_EQ(munmap(two + pg, pg), 0);  // the second page is a hole now
  char *gone = static_cast<char *>(mmap(nullptr, pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(gone, MAP_FAILED);
  ASSERT_EQ(munmap(gone, pg), 0);
  const size_t gib = size_t{1} << 30;
  // This takes address space but hardly any memory: no page is touched and MAP_NORESERVE sets no
  // swap aside. The registration must therefore accept pages that are mapped but not yet backed.
  char *big = static_cast<char *>(
      mmap(nullptr, gib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(big, MAP_FAILED);
  // The limits are exact. The byte at two + pg - 1 with length 1 ends where the hole begins and is
  // accepted, while 2 * pg from the start reaches into the hole and is refused. The last case
  // starts at 2^64 - 8 with length 8, so start plus length wraps to 0, and a plain end-below-limit
  // comparison would let it through.
  struct Case {
    const char *name;
    void *addr;
    uint64_t len;
    bool accepted;
  } cases[] = {
      {"a buffer", buf, sizeof buf, true},
      {"2^63 bytes over a 64-byte buffer", buf, uint64_t{1} << 63, false},
      {"2^47 bytes over a 64-byte buffer", buf, uint64_t{1} << 47, false},
      {"unmapped memory", gone, pg, false},
      {"a mapping and the hole after it", two, 2 * pg, false},
      {"the last byte before the hole", two + pg - 1, 1, true},
      {"a large mapped area", big, gib, true},
      {"the highest address", reinterpret_cast<void *>(~uintptr_t{0} - 7), 8, false},
  };
  for (const Case &c : cases) {
    trelk_key k{};
    lrqs r{};
    uint32_t st = x.c->trelk_reg(&x.err, &r, x.c, p.obj, c.addr, c.len, &k, 0, 0);
    if (c.accepted) {
      EXPECT_EQ(st, TRELK_DONE) << c.name;
      // An accepted key is given back at once, before the memory it names is unmapped below.
      EXPECT_EQ(p.dereg(&k), TRELK_DONE) << c.name;
    } else {
      EXPECT_EQ(st, TRELK_ERROR) << c.name;
      EXPECT_EQ(r.err, TRELK_EINVAL) << c.name;
    }
  }
  // Only the first page is left to unmap here; the second one, and the whole of gone, went
  // earlier.
  munmap(two, pg);
  munmap(big, gib);
}

// The protection-domain record of a port (class 1 subtype 18): the
// transport writes a private domain handle where the record's second word
// points at 0, and fills the 32-byte shared part its first word points at
// when it is empty; a handle or shared part given back is kept, one the
// transport never made is refused.
TEST(TrelkApi, PortsShareProtectionDomainsTheTransportHandsOut) {
  Ctx x;
  // Creates a port with the given record, deletes it again if that worked, and returns the status
  // of the creation. After a refusal no further call touches r, so the caller finds the reason
  // there; after a success r has been reused by the deletion.
  auto make = [&x](uint64_t *priv, uint8_t *shared, lrqs *r) {
    trelkext rec;
    // A null pointer in either word leaves that part of the record out, so the private handle and
    // the shared part can be tested separately.
    ext_record(&rec, ibpiniTRELKEXTRESERVEDTYPES, reinterpret_cast<uintptr_t>(shared),
               reinterpret_cast<uintptr_t>(priv));
    // The caller owns the port's memory, so it is freed only after the transport has let go of the
    // port.
    auto *port = new unsigned char[TRELK_PORT_SIZE];
    trelk_pid addr{};
    uint32_t st = x.c->trelk_pcreate(&x.err, r, x.c, port, &addr, 0x7f000001, nullptr, nullptr, nullptr, 3, 0, 2048, 0,
                                     200, 200, 0, &rec);
    if (st == TRELK_DONE) x.c->trelk_pdel(&x.err, r, x.c, port, nullptr);
    delete[] port;
    return st;
  };
  lrqs r{};
  uint64_t priv = 0;
  ASSERT_EQ(make(&priv, nullptr, &r), TRELK_DONE);
  EXPECT_NE(priv, 0u);
  const uint64_t handle = priv;
  // The port that first got this handle is already deleted, so the handle has to outlive it.
  EXPECT_EQ(make(&priv, nullptr, &r), TRELK_DONE);
  EXPECT_EQ(priv, handle) << "a handle given back is kept";
  uint64_t other = 0;
  ASSERT_EQ(make(&other, nullptr, &r), TRELK_DONE);
  EXPECT_NE(other, handle) << "each allocation is a domain of its own";
  // Nonzero, so it reads as a handle given back and not as a request for a new one; no call handed
  // it out.
  uint64_t forged = 0x5eed;
  EXPECT_EQ(make(&forged, nullptr, &r), TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EINVAL);

  uint8_t shared[32] = {};
  ASSERT_EQ(make(nullptr, shared, &r), TRELK_DONE);
  uint8_t zero[32] = {};
  EXPECT_NE(std::memcmp(shared, zero, 32), 0) << "the shared part was not filled";
  // The copy lies at another address than the original, so a shared part is recognised by its
  // contents and not by where it is stored.
  uint8_t copy[32];
  std::memcpy(copy, shared, 32);
  EXPECT_EQ(make(nullptr, copy, &r), TRELK_DONE);
  EXPECT_EQ(std::memcmp(copy, shared, 32), 0) << "an attached shared part is kept";
  uint8_t junk[32];
  // Filled, and so not taken as empty, but with bytes that the transport did not write.
  std::memset(junk, 0x3c, sizeof junk);
  EXPECT_EQ(make(nullptr, junk, &r), TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EINVAL);
}

TEST(TrelkApi, VectorsNamingMissingMemoryFailOnlyTheirOperation) {
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ"), *rcq = x.ncq("RCQ");
  Port rx(x, nullptr, rcq), tx(x, scq, nullptr);
  const uint64_t nowhere = 0x10;  // never mapped
  lrqs r{};
  trelk_vec bad{nowhere, 8, nullptr};
  // Nothing is posted on rx yet, and that decides the result: the send is put off although its
  // vector is bad. The same call after the post fails with TRELK_EINVAL.
  EXPECT_EQ(x.c->trelk_send(&x.err, &r, x.c, tx.obj, &rx.addr, &bad, 1, 0, 0, 0, 0, 0, nullptr, nullptr), TRELK_RETRY);
  // A buffer that is not memory fails alone; the next one receives.
  ASSERT_EQ(rx.post(reinterpret_cast<void *>(nowhere), 8, 1), TRELK_DONE);
  EXPECT_EQ(x.c->trelk_send(&x.err, &r, x.c, tx.obj, &rx.addr, &bad, 1, 0, 0, 0, 0, 0, nullptr, nullptr), TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EINVAL);
  // The refused send did not use up buffer 1, so this message meets it. The sender is told
  // TRELK_DONE, and the bad buffer is reported on the receiver's queue under its own cookie.
  ASSERT_EQ(tx.send(rx.addr, "first", 5), TRELK_DONE);
  auto got = collect(x, rcq, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opcookie_trelk_notify, 1u);
  EXPECT_EQ(got[0].status_trelk_notify, TRELK_ERROR);
  EXPECT_EQ(got[0].err_trelk_notify, TRELK_EINVAL);
  // The connection carries on.
  char good[16] = {};
  ASSERT_EQ(rx.post(good, sizeof good, 2), TRELK_DONE);
  ASSERT_EQ(tx.send(rx.addr, "second", 6), TRELK_DONE);
  auto rest = collect(x, rcq, 1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].opcookie_trelk_notify, 2u);
  EXPECT_EQ(rest[0].status_trelk_notify, TRELK_DONE);
  std::string text(good, rest[0].bytes_trelk_notify);
  // Either text is accepted: the test does not fix whether the message that met the bad buffer is
  // dropped or goes to the next one.
  EXPECT_TRUE(text == "first" || text == "second") << text;
  // One-sided operations with a local vector that is not memory.
  static char mem[16];
  // The remote side is good, with registered memory and a valid key, so the local vector is the
  // one thing that can make the two calls fail.
  trelk_key k{};
  ASSERT_EQ(tx.reg(mem, sizeof mem, &k), TRELK_DONE);
  EXPECT_EQ(tx.rdma(true, reinterpret_cast<void *>(nowhere), 8, reinterpret_cast<uintptr_t>(mem), &k, 1, &r),
            TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EINVAL);
  EXPECT_EQ(tx.rdma(false, reinterpret_cast<void *>(nowhere), 8, reinterpret_cast<uintptr_t>(mem), &k, 1, &r),
            TRELK_ERROR);
  // The error came back from the call itself, so a completion must not be queued as well;
  // otherwise the caller would settle one operation twice.
  EXPECT_EQ(scq->count_trelk_ncq, 0u);
  // An atomic whose answer area is not memory fails before it changes the
  // target word.
  static uint64_t word = 7;
  trelk_key wk{};
  ASSERT_EQ(tx.reg(&word, sizeof word, &wk), TRELK_DONE);
  EXPECT_EQ(
      tx.atomic(false, reinterpret_cast<uintptr_t>(&word), &wk, 5, 0, reinterpret_cast<uint64_t *>(nowhere), 0, &r),
      TRELK_ERROR);
  EXPECT_EQ(r.err, TRELK_EINVAL);
  // The order matters: if the word were changed first, the caller would see an error for an
  // addition that took place.
  EXPECT_EQ(word, 7u);
  uint64_t old = 0;
  // The same request with a real answer area: 7 + 5 leaves 12 in the word and the former 7 in old.
  // Both are checked with no pass in between, so the work is done inside the call even though the
  // status is TRELK_INPROGRESS.
  EXPECT_EQ(tx.atomic(false, reinterpret_cast<uintptr_t>(&word), &wk, 5, 0, &old), TRELK_INPROGRESS);
  EXPECT_EQ(old, 7u);
  EXPECT_EQ(word, 12u);
}

// The script for iter_cb: the answers it gives, in order, and the cookies it was shown. A test
// sets both before starting a walk.
std::vector<uint32_t> g_answers;
std::vector<uint64_t> g_seen;
// Records the entry and returns the next scripted answer. Once the script has run out it returns
// 0, which consumes the entry, so a walk that goes on too long shows up in g_seen.
uint32_t iter_cb(void *, trelk_notify *n, void *) {
  g_seen.push_back(n->opcookie_trelk_notify);
  uint32_t a = g_answers.empty() ? 0 : g_answers.front();
  if (!g_answers.empty()) g_answers.erase(g_answers.begin());
  return a;
}

TEST(TrelkApi, NotificationQueuePollAndIterate) {
  Ctx x;
  trelk_ncq *rcq = x.ncq("RCQ");
  Port rx(x, nullptr, rcq), tx(x, nullptr, nullptr);
  // The vector gets its full size up front, since growing it later would move buffers that are
  // already posted.
  std::vector<std::array<char, 8>> bufs(20);
  // The cookie is the buffer's index, so cookies 0 to 19 also give the order of arrival.
  for (size_t i = 0; i < 20; i++) ASSERT_EQ(rx.post(bufs[i].data(), 8, i), TRELK_DONE);
  for (int i = 0; i < 20; i++) ASSERT_EQ(tx.send(rx.addr, "m", 1), TRELK_DONE);
  // Passes are run until the completions are in; the limit of 100 turns a lost message into a
  // failed test instead of a hang.
  for (int i = 0; i < 100 && rcq->count_trelk_ncq < 20; i++) x.wait(10);
  ASSERT_EQ(rcq->count_trelk_ncq, 20u);
  uint32_t count_at_4;
  // Pins the layout: the count must be readable as a 32-bit word 4 bytes into the queue, and not
  // just through the named field.
  std::memcpy(&count_at_4, reinterpret_cast<const char *>(rcq) + 4, 4);
  EXPECT_EQ(count_at_4, 20u);
  // Iterate: 0 consumed, 1 left in place, 2 stops after consuming.
  g_answers = {0, 1, 0, 1, 2};
  g_seen.clear();
  // The walk consumes 0, leaves 1, consumes 2, leaves 3, then consumes 4 and stops. That makes 3
  // consumed, which is the return value, and 20 - 3 = 17 still queued.
  EXPECT_EQ(trelk_iter_ncq(x.c, rcq, iter_cb, nullptr), 3u);
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3, 4}), g_seen);
  EXPECT_EQ(rcq->count_trelk_ncq, 17u);
  // Poll takes at most 16, in order: the two left ones come first.
  trelk_notify out[20];
  // There is room for 20 and 17 are queued, yet one call hands out 16. A caller that wants the
  // queue empty has to poll again.
  ASSERT_EQ(trelk_poll_ncq(x.c, rcq, out, 20), 16u);
  EXPECT_EQ(out[0].opcookie_trelk_notify, 1u);
  EXPECT_EQ(out[1].opcookie_trelk_notify, 3u);
  EXPECT_EQ(out[2].opcookie_trelk_notify, 5u);
  EXPECT_EQ(rcq->count_trelk_ncq, 1u);
  // An answer of 3 consumes the entry too: the one left, cookie 19, is counted and gone.
  g_answers = {3};
  g_seen.clear();
  EXPECT_EQ(trelk_iter_ncq(x.c, rcq, iter_cb, nullptr), 1u);
  EXPECT_EQ(rcq->count_trelk_ncq, 0u);
}

// A walk started from inside another walk's callback (a queue deleted from
// another queue's callback drains its own completions) sees the entries the
// outer walk has not handed out yet, and the outer walk does not hand them
// out again.
struct NestedWalk {
  trelk_ctx *c;
  trelk_ncq *q;
  // The cookies in the order in which each walk was shown them.
  std::vector<uint64_t> outer, inner;
};
uint32_t inner_cb(void *, trelk_notify *n, void *arg) {
  auto *w = static_cast<NestedWalk *>(arg);
  w->inner.push_back(n->opcookie_trelk_notify);
  return n->opcookie_trelk_notify % 2 == 1 ? 0u : 1u;  // takes the odd ones
}
uint32_t outer_cb(void *, trelk_notify *n, void *arg) {
  auto *w = static_cast<NestedWalk *>(arg);
  w->outer.push_back(n->opcookie_trelk_notify);
  // One cookie alone starts the inner walk, and inner_cb starts none, so the nesting is one level
  // deep. The outer walk still holds entry 2 at this moment.
  if (n->opcookie_trelk_notify == 2) trelk_iter_ncq(w->c, w->q, inner_cb, w);
  return n->opcookie_trelk_notify == 4 ? 1u : 0u;  // keeps 4 in place
}

TEST(TrelkApi, NestedWalkSeesWhatTheOuterWalkStillHolds) {
  Ctx x;
  trelk_ncq *rcq = x.ncq("RCQ");
  Port rx(x, nullptr, rcq), tx(x, nullptr, nullptr);
  std::vector<std::array<char, 8>> bufs(8);
  for (size_t i = 0; i < 8; i++) ASSERT_EQ(rx.post(bufs[i].data(), 8, i), TRELK_DONE);
  for (int i = 0; i < 8; i++) ASSERT_EQ(tx.send(rx.addr, "m", 1), TRELK_DONE);
  for (int i = 0; i < 100 && rcq->count_trelk_ncq < 8; i++) x.wait(10);
  ASSERT_EQ(rcq->count_trelk_ncq, 8u);
  NestedWalk w{x.c, rcq, {}, {}};
  trelk_iter_ncq(x.c, rcq, outer_cb, &w);
  // The inner walk ran while the outer one held 2: it saw the rest and took
  // the odd ones; the outer walk went on with what was left.
  EXPECT_EQ((std::vector<uint64_t>{3, 4, 5, 6, 7}), w.inner);
  // The outer walk takes 0 and 1 and holds 2 while the inner one removes 3, 5 and 7. It then goes
  // on to 4, which it leaves, and 6, which it takes. A walk that had saved its next entry before
  // the callback would step onto 3, already gone.
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 4, 6}), w.outer);
  ASSERT_EQ(rcq->count_trelk_ncq, 1u);
  trelk_notify out[4];
  ASSERT_EQ(trelk_poll_ncq(x.c, rcq, out, 4), 1u);
  EXPECT_EQ(out[0].opcookie_trelk_notify, 4u);
}

struct NfyRec {
  int calls = 0;
  trelk_ctx *c = nullptr;
  uint32_t cdel_inside = 0;
};
uint32_t on_nfy(uint64_t, void *arg) {
  auto *n = static_cast<NfyRec *>(arg);
  n->calls++;
  trelk_err e{};
  // The status is kept for the test to check after the pass, because the callback itself has no
  // way to fail the test.
  n->cdel_inside = n->c->trelk_cdel(&e, n->c, 0);  // refused: the pass is still running
  return 0;
}

TEST(TrelkApi, NotificationCallbackRunsAtTheEndOfAPassThatQueued) {
  Ctx x;
  trelk_ncq *rcq = x.ncq("RCQ");
  Port rx(x, nullptr, rcq), tx(x, nullptr, nullptr);
  NfyRec rec;
  rec.c = x.c;
  // The option's value is two pointers side by side, function then argument, which is where the
  // length of 16 comes from.
  struct {
    trelk_nfy_fn fn;
    void *arg;
  } val{on_nfy, &rec};
  lrqs r{};
  ASSERT_EQ(trelk_setopt(x.c, &r, TRELK_OPT_NFYCB, &val, 16), TRELK_DONE);
  char buf[8];
  ASSERT_EQ(rx.post(buf, 8, 1), TRELK_DONE);
  ASSERT_EQ(tx.send(rx.addr, "m", 1), TRELK_DONE);
  EXPECT_EQ(rec.calls, 0);  // never inside a send
  for (int i = 0; i < 100 && !rec.calls; i++) x.wait(10);
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.cdel_inside, TRELK_ERROR);
  // The refused deletion must not have begun to take the context apart.
  EXPECT_TRUE(trelk_ctx_ok(x.c));
  x.wait(0);
  EXPECT_EQ(rec.calls, 1);  // nothing new queued
  // Removal: the registered argument, length given through its address.
  void *arg = &rec;
  uint32_t len = 8;
  // The last argument may be the length itself, as with the 16 above, or the address of a word
  // holding it. Removing the callback also matters for lifetime: rec is destroyed before x, so the
  // context must not keep calling on it.
  ASSERT_EQ(trelk_setopt(x.c, &r, TRELK_OPT_NFYCB_DEL, &arg, reinterpret_cast<uintptr_t>(&len)), TRELK_DONE);
  // The registration is already gone, so a second removal finds nothing to match; the length is
  // passed directly this time.
  EXPECT_EQ(trelk_setopt(x.c, &r, TRELK_OPT_NFYCB_DEL, &arg, 8), TRELK_ERROR);
  uint64_t mf = 1;
  // The length word is 64 bits wide here and 32 bits above; both must be read as 8.
  uint64_t len8 = 8;
  EXPECT_EQ(trelk_setopt(x.c, &r, TRELK_OPT_METAFDS, &mf, reinterpret_cast<uintptr_t>(&len8)), TRELK_DONE);
  mf = 3;
  EXPECT_EQ(trelk_setopt(x.c, &r, TRELK_OPT_METAFDS, &mf, 8), TRELK_ERROR);
}

TEST(TrelkApi, PortAttributesModifyAndDump) {
  Ctx x;
  trelk_ncq *q = x.ncq("JEV SCQ");
  Port p(x, q, nullptr);
  lrqs r{};
  trelk_err e{};
  uint64_t v = 0;
  ASSERT_EQ(trelk_set_port_attr(&e, &r, p.obj, TRELK_PATTR_USER, 42, 0, 0, 0), TRELK_DONE);
  ASSERT_EQ(trelk_get_port_attr(&e, &r, p.obj, TRELK_PATTR_USER, reinterpret_cast<uintptr_t>(&v), 0, 0), TRELK_DONE);
  EXPECT_EQ(v, 42u);
  ASSERT_EQ(trelk_get_port_attr(&e, &r, p.obj, TRELK_PATTR_COOKIE, reinterpret_cast<uintptr_t>(&v), 0, 0), TRELK_DONE);
  // The cookie is the address of a word in the helper object, so a caller can get from a port back
  // to its own data.
  EXPECT_EQ(v, reinterpret_cast<uintptr_t>(&p.cookie_word));
  // This attribute cannot be set by the caller.
  EXPECT_EQ(trelk_set_port_attr(&e, &r, p.obj, TRELK_PATTR_POSTED, 1, 0, 0, 0), TRELK_ERROR);
  // Setting the same attribute worked above with 0 in the next-to-last argument; the 8 there is
  // what gets it refused.
  EXPECT_EQ(trelk_set_port_attr(&e, &r, p.obj, TRELK_PATTR_USER, 1, 0, 8, 0), TRELK_ERROR);
  // The line callback is a plain function pointer, so its lambda cannot capture a local; a static
  // is reachable without capture. It keeps its contents between runs in one process, hence the
  // clear.
  static std::vector<std::string> lines;
  lines.clear();
  trelk_dumpreq d{};
  d.one_trelk_dumpreq = 1;
  d.code_trelk_dumpreq = TRELK_MOD_DUMP;
  d.one2_trelk_dumpreq = 1;
  d.level_trelk_dumpreq = 2;
  d.indent_trelk_dumpreq = 3;
  char area[32] = {};
  d.area_trelk_dumpreq = area;
  d.linecb_trelk_dumpreq = [](const char *l) { lines.emplace_back(l); };
  ASSERT_EQ(x.c->trelk_mod(&e, &r, x.c, &d, nullptr), TRELK_DONE);
  ASSERT_GE(lines.size(), 3u);
  // Searching backwards from position 0 tests for a prefix: the line has to begin with the three
  // spaces asked for by the indent.
  EXPECT_EQ(lines[0].rfind("   TRELK context", 0), 0u) << lines[0];
  bool queue_line = false;
  for (auto &l : lines) queue_line |= l.find("\"JEV SCQ\"") != std::string::npos;
  EXPECT_TRUE(queue_line);
  trelk_modreq m{};
  m.one_trelk_modreq = 1;
  m.code_trelk_modreq = TRELK_MOD_CONNDATA;
  m.one2_trelk_modreq = 1;
  static const char cd[] = "abc";
  m.op1_trelk_modreq = reinterpret_cast<uintptr_t>(cd);
  // The first operand is the address and the second the length, so the terminating zero of "abc"
  // is not part of the data.
  m.op2_trelk_modreq = 3;
  EXPECT_EQ(x.c->trelk_mod(&e, &r, x.c, &m, nullptr), TRELK_DONE);
  // One byte over the limit that TRELK_QRY_CONNDATA reports; the address and the code are
  // unchanged.
  m.op2_trelk_modreq = TRELK_MAX_CONNDATA + 1;
  EXPECT_EQ(x.c->trelk_mod(&e, &r, x.c, &m, nullptr), TRELK_ERROR);
  m.code_trelk_modreq = 3;
  EXPECT_EQ(x.c->trelk_mod(&e, &r, x.c, &m, nullptr), TRELK_ERROR);
}

TEST(TrelkApi, WriteWithMessageDeliversTheMessageAfterTheData) {
  Ctx x;
  trelk_ncq *scq = x.ncq("SCQ"), *rcq = x.ncq("RCQ");
  Port owner(x, nullptr, rcq), tx(x, scq, nullptr);
  static char mem[64];
  trelk_key k{};
  ASSERT_EQ(owner.reg(mem, sizeof mem, &k), TRELK_DONE);
  char msgbuf[32] = {};
  ASSERT_EQ(owner.post(msgbuf, sizeof msgbuf, 77), TRELK_DONE);
  char data[16] = "the data";
  // The array is longer than its text, so the 16 bytes written include the terminating zero that
  // the string comparison on mem relies on.
  trelk_vec lv{reinterpret_cast<uintptr_t>(data), sizeof data, nullptr};
  trelk_vec mv{reinterpret_cast<uintptr_t>("after"), 5, nullptr};
  // The target is named by address and by the key that owner's registration filled in; tx itself
  // registers nothing.
  trelk_rspec rs{reinterpret_cast<uintptr_t>(mem), sizeof data, &k};
  trelk_rdma_req rq{};
  rq.lvec_trelk_rdma_req = &lv;
  rq.lcnt_trelk_rdma_req = 1;
  rq.rspec_trelk_rdma_req = &rs;
  rq.mvec_trelk_rdma_req = &mv;
  rq.mcnt_trelk_rdma_req = 1;
  rq.cookie_trelk_rdma_req = 5;
  rq.flags_trelk_rdma_req = TRELK_RQF_NCQ | TRELK_RQF_WRITE;
  lrqs r{};
  ASSERT_EQ(x.c->trelk_rdma(&x.err, &r, x.c, tx.obj, &rq, nullptr), TRELK_INPROGRESS);
  // Once the message is visible to the receiver the data must already be in place, which is why
  // mem is checked after this and without another pass in between.
  auto got = collect(x, rcq, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opcookie_trelk_notify, 77u);
  EXPECT_EQ(std::string(msgbuf, got[0].bytes_trelk_notify), "after");
  EXPECT_STREQ(mem, "the data");
  auto done = collect(x, scq, 1);
  ASSERT_EQ(done.size(), 1u);
  // One completion stands for both parts, and its count is their sum: 16 bytes of data and 5 of
  // message make 21.
  EXPECT_EQ(done[0].bytes_trelk_notify, sizeof data + 5);
}

TEST(TrelkApi, CallLogAndStatusInjection) {
  Ctx x;
  Port rx(x, nullptr, nullptr), tx(x, nullptr, nullptr);
  {
    stub::ScopedLog log;
    // The 2 selects the second matching call: "a" goes through, "b" gets the injected status and
    // "c" goes through again, so the injection fires once.
    stub::Inject inj("trelk.send", 2, TRELK_RETRY, TRELK_EINJECTED);
    lrqs r{};
    EXPECT_EQ(tx.send(rx.addr, "a", 1, 0, 0, &r), TRELK_DONE);
    EXPECT_EQ(tx.send(rx.addr, "b", 1, 0, 0, &r), TRELK_RETRY);
    // The error code tells the injected retry from a real one, which has the same status.
    EXPECT_EQ(r.err, TRELK_EINJECTED);
    EXPECT_EQ(tx.send(rx.addr, "c", 1, 0, 0, &r), TRELK_DONE);
    EXPECT_EQ(inj.fired(), 1u);
    bool seen = false;
    // A line counts when it begins with the call's name and shows an empty extension list, as
    // these sends pass none.
    for (auto &l : stub::log_lines()) seen |= l.rfind("trelk.send(", 0) == 0 && l.find("ext=[]") != std::string::npos;
    EXPECT_TRUE(seen);
  }
  {
    // With the limit lowered to 4 bytes, a 5-byte message is enough to reach the size check.
    stub::Knob k("trelk.max_msg", 4);
    lrqs r{};
    EXPECT_EQ(tx.send(rx.addr, "12345", 5, 0, 0, &r), TRELK_ERROR);
    EXPECT_EQ(r.err, TRELK_E2BIG);
  }
  {
    stub::Knob k("trelk.umode", 1);
    // This port is made while the knob is set, whereas tx was made before it; the two answers
    // differ within one context.
    Port um(x, nullptr, nullptr);
    EXPECT_EQ(x.c->trelk_port_umode(x.c, um.obj), 1u);
    EXPECT_EQ(x.c->trelk_port_umode(x.c, tx.obj), 0u);  // fixed when the port was made
  }
  EXPECT_EQ(x.c->trelk_port_umode(x.c, tx.obj), 0u);
}

}  // namespace
