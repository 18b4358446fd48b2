// Status, error, transport-id and capability mappings.
#include <gtest/gtest.h>

#include "jev_test_util.h"

namespace {

TEST(CtxMap, TransportStatus) {
  const struct {
    uint32_t in, out;
  } cases[] = {{0, 1}, {1, 0}, {2, 2}, {3, 1}, {4, 3}, {5, 1}, {0xffffffffu, 1}};
  for (auto c : cases) EXPECT_EQ(trelk2msqret(c.in), c.out) << c.in;
}

TEST(CtxMap, ErrorNumbers) {
  const struct {
    uint32_t in, out;
  } cases[] = {{0, 0},   {1, 1},   {6, 6},   {7, 19},  {8, 20},  {9, 12},  {15, 12}, {16, 7},
               {17, 8},  {18, 9},  {19, 10}, {20, 11}, {21, 12}, {22, 13}, {23, 12}, {24, 12},
               {25, 23}, {26, 25}, {27, 26}, {28, 27}, {29, 12}, {63, 12}, {64, 21}, {65, 22},
               {66, 12}, {0xffffffffu, 12}};
  for (auto c : cases) EXPECT_EQ(jev_lerr2merr(nullptr, c.in), c.out) << c.in;
}

TEST(CtxMap, StatusPairs) {
  const struct {
    lrqs in;
    uint32_t ret, err;
  } cases[] = {{{4, 0}, 3, 0}, {{2, 16}, 2, 7}, {{3, 8}, 1, 20}, {{1, 0}, 0, 0}, {{3, 99}, 1, 12}};
  for (auto c : cases) {
    jev_rqs r{77, 77};
    jev_lrqs2mrqs(&r, &c.in);
    EXPECT_EQ(r.ret_jev_rqs, c.ret);
    EXPECT_EQ(r.err_jev_rqs, c.err);
  }
}

TEST(CtxMap, TransportIds) {
  const uint32_t jev[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12};
  const uint32_t trelk[] = {0, 3, 1, 2, 4, 6, 1, 8, 8, 8, 8, 8};
  for (size_t i = 0; i < sizeof(jev) / sizeof(jev[0]); ++i) EXPECT_EQ(jevtrans2trelk(jev[i]), trelk[i]) << jev[i];
  const uint32_t lw[] = {0, 1, 2, 3, 4, 6, 8};
  const uint32_t back[] = {0, 2, 3, 1, 4, 5, 8};
  for (size_t i = 0; i < sizeof(lw) / sizeof(lw[0]); ++i) EXPECT_EQ(jevlwtrans2jev(lw[i]), back[i]) << lw[i];
  // the transport-8 family: one transport id, sub-ids keep them apart
  const uint32_t fam[] = {8, 9, 10, 11, 12};
  const uint32_t sub[] = {0, 2, 1, 3, 4};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(jevlwtrans2jev(jevtrans2trelk(fam[i])), 8u);
    EXPECT_EQ(jevudtrans(fam[i]), sub[i]);
  }
  for (uint32_t t = 0; t <= 13; ++t) EXPECT_EQ(jev_trans_known(t), t != 6 && t != 13) << t;
  for (uint32_t t = 0; t <= 9; ++t) EXPECT_EQ(jev_ltrans_known(t), t != 5 && t != 7 && t != 9) << t;
}

TEST(CtxMap, Capabilities) {
  const struct {
    uint32_t req, trans, out;
  } cases[] = {{0, 1, 7}, {7, 4, 7}, {0, 2, 3}, {7, 7, 3}, {7, 3, 3}, {1, 5, 1},
               {4, 3, 0}, {7, 8, 0}, {7, 9, 0}, {0, 10, 4}, {7, 12, 4}};
  for (auto c : cases) EXPECT_EQ(jev_trans2capabilities(c.req, c.trans), c.out) << c.req << "/" << c.trans;
  EXPECT_EQ(jev_trelkcap2jevcap(0x1fff), 0xffu);
  EXPECT_EQ(jev_trelkcap2jevcap(0x300), 0u);
  EXPECT_EQ(jev_trelkcap2jevcap(0x4), 0x1u);
  EXPECT_EQ(jev_trelkcap2jevcap(0x8 | 0x20), 0x6u);
  EXPECT_EQ(jev_trelkcap2jevcap(0x1000 | 0x2000), 0x80u);
}

// Values outside the tables are programming errors of the library: the
// process ends with the system assertion, no trace line.
TEST(CtxMapDeath, OutOfTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(jevtrans2trelk(6), "jev.c:[0-9]+: .*jevtrans2trelk.*Assertion `FALSE' failed");
  EXPECT_DEATH(jevtrans2trelk(13), "Assertion `FALSE' failed");
  EXPECT_DEATH(jevlwtrans2jev(5), "jevlwtrans2jev.*Assertion `FALSE' failed");
  EXPECT_DEATH(jevudtrans(7), "jevudtrans.*Assertion `FALSE' failed");
  EXPECT_DEATH(jev_trans2capabilities(7, 0), "jev_trans2capabilities.*Assertion `0' failed");
}

}  // namespace
