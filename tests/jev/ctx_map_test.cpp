// Status, error, transport-id and capability mappings.
#include <gtest/gtest.h>

#include "jev_test_util.h"

namespace {

// The raw values 0, 5 and 0xffffffff are there beside the named states: each must come out as
// JEV_FAIL, so a status the mapping does not know cannot pass for success or for a retry.
TEST(CtxMap, TransportStatus) {
  const struct {
    uint32_t in, out;
  } cases[] = {{0, JEV_FAIL},
               {TRELK_DONE, JEV_SUCC},
               {TRELK_RETRY, JEV_RETRY},
               {TRELK_ERROR, JEV_FAIL},
               {TRELK_INPROGRESS, JEV_INPROGRESS},
               {5, JEV_FAIL},
               {0xffffffffu, JEV_FAIL}};
  for (auto c : cases) EXPECT_EQ(trelk2msqret(c.in), c.out) << c.in;
}

// The two numberings do not differ by a fixed offset: 25 becomes 23, 26 becomes 25 and 64 becomes
// 21. Gaps such as 23, 29 and 66 give JEV_ERR_UNKNOWN. The null first argument means that the
// lookup has to work without a context.
TEST(CtxMap, ErrorNumbers) {
  const struct {
    uint32_t in, out;
  } cases[] = {{TRELK_EOK, JEV_ERR_NONE},
               {TRELK_EINVAL, 1},
               {TRELK_E2BIG, 6},
               {TRELK_EPEERDOWN, 19},
               {TRELK_ECONNREFUSED, 20},
               {9, JEV_ERR_UNKNOWN},
               {15, JEV_ERR_UNKNOWN},
               {TRELK_EINTR, 7},
               {TRELK_EAGAIN, 8},
               {TRELK_EFLUSHED, 9},
               {TRELK_EIO, 10},
               {TRELK_ETIMEDOUT, 11},
               {TRELK_EINJECTED, JEV_ERR_UNKNOWN},
               {22, 13},
               {23, JEV_ERR_UNKNOWN},
               {24, JEV_ERR_UNKNOWN},
               {25, 23},
               {26, 25},
               {27, 26},
               {28, 27},
               {29, JEV_ERR_UNKNOWN},
               {63, JEV_ERR_UNKNOWN},
               {64, 21},
               {65, 22},
               {66, JEV_ERR_UNKNOWN},
               {0xffffffffu, JEV_ERR_UNKNOWN}};
  for (auto c : cases) EXPECT_EQ(jev_lerr2merr(nullptr, c.in), c.out) << c.in;
}

TEST(CtxMap, StatusPairs) {
  const struct {
    lrqs in;
    uint32_t ret, err;
  } cases[] = {{{TRELK_INPROGRESS, TRELK_EOK}, JEV_INPROGRESS, JEV_ERR_NONE},
               {{TRELK_RETRY, TRELK_EINTR}, JEV_RETRY, 7},
               {{TRELK_ERROR, TRELK_ECONNREFUSED}, JEV_FAIL, 20},
               {{TRELK_DONE, TRELK_EOK}, JEV_SUCC, JEV_ERR_NONE},
               {{TRELK_ERROR, 99}, JEV_FAIL, JEV_ERR_UNKNOWN}};
  for (auto c : cases) {
    // Both fields start at 77, which no row expects, so a field that the conversion leaves
    // unwritten shows up as a mismatch.
    jev_rqs r{77, 77};
    jev_lrqs2mrqs(&r, &c.in);
    EXPECT_EQ(r.ret_jev_rqs, c.ret);
    EXPECT_EQ(r.err_jev_rqs, c.err);
  }
}

TEST(CtxMap, TransportIds) {
  // Id 6 is left out because jevtrans2trelk asserts on it. The mapping is many to one: 2 and 7
  // both give transport id 1, and 8 to 12 all give 8.
  const uint32_t jev[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12};
  const uint32_t trelk[] = {0, 3, 1, 2, 4, 6, 1, 8, 8, 8, 8, 8};
  for (size_t i = 0; i < sizeof(jev) / sizeof(jev[0]); ++i) EXPECT_EQ(jevtrans2trelk(jev[i]), trelk[i]) << jev[i];
  const uint32_t lw[] = {0, 1, 2, 3, 4, 6, 8};
  // The way back yields one representative. Transport id 1 returns 2, so a context that started
  // from 7 cannot recover its id from the transport id alone.
  const uint32_t back[] = {0, 2, 3, 1, 4, 5, 8};
  for (size_t i = 0; i < sizeof(lw) / sizeof(lw[0]); ++i) EXPECT_EQ(jevlwtrans2jev(lw[i]), back[i]) << lw[i];
  // the transport-8 family: one transport id, sub-ids keep them apart
  const uint32_t fam[] = {8, 9, 10, 11, 12};
  // The sub-ids do not follow the order of the ids: 9 has 2 and 10 has 1.
  const uint32_t sub[] = {0, 2, 1, 3, 4};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(jevlwtrans2jev(jevtrans2trelk(fam[i])), 8u);
    EXPECT_EQ(jevudtrans(fam[i]), sub[i]);
  }
  for (uint32_t t = 0; t <= 13; ++t) EXPECT_EQ(jev_trans_known(t), t != 6 && t != 13) << t;
  for (uint32_t t = 0; t <= 9; ++t) EXPECT_EQ(jev_ltrans_known(t), t != 5 && t != 7 && t != 9) << t;
}

// A request of 0 stands for the full set of the transport; another request is cut down to what the
// transport offers. Asking transport 3 for jevfacilZCOPY alone therefore leaves 0.
TEST(CtxMap, Capabilities) {
  constexpr uint32_t kRdmaAtomic = jevfacilRDMA | jevfacilATOMIC;
  constexpr uint32_t kAll = kRdmaAtomic | jevfacilZCOPY;
  const struct {
    uint32_t req, trans, out;
  } cases[] = {{0, 1, kAll},
               {kAll, 4, kAll},
               {0, 2, kRdmaAtomic},
               {kAll, 7, kRdmaAtomic},
               {kAll, 3, kRdmaAtomic},
               {jevfacilRDMA, 5, jevfacilRDMA},
               {jevfacilZCOPY, 3, 0},
               {kAll, 8, 0},
               {kAll, 9, 0},
               {0, 10, jevfacilZCOPY},
               {kAll, 12, jevfacilZCOPY}};
  for (auto c : cases) EXPECT_EQ(jev_trans2capabilities(c.req, c.trans), c.out) << c.req << "/" << c.trans;
  // The bits are translated one by one, not shifted: 0x4 becomes 0x1, while 0x300 has no
  // counterpart and drops out.
  EXPECT_EQ(jev_trelkcap2jevcap(0x1fff), 0xffu);
  EXPECT_EQ(jev_trelkcap2jevcap(0x300), 0u);
  EXPECT_EQ(jev_trelkcap2jevcap(0x4), 0x1u);
  EXPECT_EQ(jev_trelkcap2jevcap(0x8 | 0x20), 0x6u);
  EXPECT_EQ(jev_trelkcap2jevcap(0x1000 | 0x2000), 0x80u);
}

// Values outside the tables are programming errors of the library: the
// process ends with the system assertion, no trace line.
TEST(CtxMapDeath, OutOfTable) {
  // The threadsafe style runs the test binary again for each death statement instead of continuing
  // in a bare fork, which matters once the process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(jevtrans2trelk(6), "jev.c:[0-9]+: .*jevtrans2trelk.*Assertion `FALSE' failed");
  EXPECT_DEATH(jevtrans2trelk(13), "Assertion `FALSE' failed");
  EXPECT_DEATH(jevlwtrans2jev(5), "jevlwtrans2jev.*Assertion `FALSE' failed");
  EXPECT_DEATH(jevudtrans(7), "jevudtrans.*Assertion `FALSE' failed");
  // Transport 0 has a mapping in jevtrans2trelk but no capability set, so here it ends in the
  // assertion.
  EXPECT_DEATH(jev_trans2capabilities(7, 0), "jev_trans2capabilities.*Assertion `0' failed");
}

}  // namespace
