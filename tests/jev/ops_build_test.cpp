// The builders: every operation type becomes its transport request (bytes
// of the request, vectors, flag words, extension chain, byte count, cache
// hint), checked on the copy the recorder kept and on the stand-in's call
// log, and carried out by the stand-in between two contexts of this
// process; the transport's answers mapped into the status pair.
#include <gtest/gtest.h>

#include <numeric>

#include "ops_fixture.h"

namespace {

using opst::addr;
using opst::at;
using opst::got;
using opst::Inst;
using opst::pl;
using opst::rec;
using opst::tkey;

using Kinds = std::vector<std::pair<uint32_t, uint32_t>>;

// Reduces a chain to its pairs of type and rev1 in chain order, so comparing two lists checks the
// order of the records as well as their presence.
Kinds kinds(const std::vector<trelkext> &v) {
  Kinds k;
  for (const trelkext &e : v) k.emplace_back(e.type_trelkext, e.rev1_trelkext);
  return k;
}

// The header words every per-operation record carries.
void expect_record(const trelkext &e, const trelkext *where, uint32_t sub, uint32_t rev2) {
  EXPECT_EQ(e.version_trelkext, 1u);
  EXPECT_EQ(e.one_trelkext, 1u);
  EXPECT_EQ(e.type_trelkext, reservedTRELKEXTTYPE);
  EXPECT_EQ(e.pad0_trelkext, 0u);
  EXPECT_EQ(e.rev1_trelkext, sub);
  EXPECT_EQ(e.rev2_trelkext, rev2);
  EXPECT_EQ(e.pad1_trelkext, 0u);
  EXPECT_EQ(e.pad2_trelkext, 0u);
  // The record points into itself, at offsets 48 and 64. Those pointers refer to where it stood
  // when the transport saw it, not to the recorder's copy e, so the original address has to be
  // passed in. With nullptr the two pointers go unchecked.
  if (where != nullptr) {
    EXPECT_EQ(e.self_trelkext, reinterpret_cast<const uint8_t *>(where) + 48);
    EXPECT_EQ(e.payload_trelkext, reinterpret_cast<const uint8_t *>(where) + 64);
  }
}

// Payload bytes other than the ones named are zero.
void expect_payload_zero_but(const trelkext &e, size_t off, size_t len) {
  for (size_t i = 0; i < 64; i++) {
    // With offset 33 and length 1, for instance, bytes 0 to 32 and 34 to 63 must be zero, so a
    // stray field or a leftover from another record shows.
    if (i < off || i >= off + len) {
      EXPECT_EQ(e.data_trelkext[i], 0u) << "payload byte " << i;
    }
  }
}

class Build : public opst::OpsTest {};

// ------------------------------------------------------------------
// Sends
// ------------------------------------------------------------------

TEST_F(Build, SendRequests) {
  // The lengths, flags and target process go in, and the request flags and extension chain come
  // out. A synchronous send adds 0x40; all four plain client flags together, 0xf, become 0x8308.
  // If both checksum bits are given, a send takes kind 1. The target process record stands ahead
  // of the checksum record.
  struct Case {
    const char *what;
    std::vector<uint64_t> lens;
    bool async;
    uint32_t aflags;
    uint32_t rpid;
    uint32_t flags;  // request flags expected
    Kinds chain;
    uint8_t csum;  // kind in the checksum record, 0: none
  } const cases[] = {
      {"synchronous, one vector", {60}, false, 0, 0, 0x40, {}, 0},
      {"asynchronous 48, 100 and 0 bytes", {48, 100, 0}, true, 0, 0, 0, {}, 0},
      {"four vectors", {50, 1, 2, 3}, true, 0, 0, 0, {}, 0},
      {"every flag", {64}, true, 0x1 | 0x2 | 0x4 | 0x8, 0, 0x100 | 0x8 | 0x200 | 0x8000, {}, 0},
      {"silent synchronous", {64}, false, 0x8, 0, 0x8000 | 0x40, {}, 0},
      {"checksum kind 1 wins over 4", {64}, true, 0x30, 0, 0, {{1, 6}}, 1},
      {"checksum kind 4", {64}, true, 0x20, 0, 0, {{1, 6}}, 4},
      {"target process 7", {64}, true, 0, 7, 0, {{1, 32}}, 0},
      {"target process and checksum", {64}, false, 0x10, 9, 0x40, {{1, 32}, {1, 6}}, 1},
  };
  // Index 5 in the high word and a counter in the low one, which is raised for each asynchronous
  // case, so a completion left over from an earlier case would not match.
  uint64_t cookie = (uint64_t{5} << 32) | 2;
  // The receiver collects across all the cases, so this count runs on instead of starting again
  // with each one.
  size_t msgs = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rec().clear();
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<jev_vec> v;
    std::string want;
    for (size_t i = 0; i < c.lens.size(); i++) {
      // One byte more than needed keeps data() usable for the vector of length 0; an empty
      // std::vector may return null. Each buffer has its own letter, so vectors joined in the
      // wrong order would be seen.
      bufs.emplace_back(c.lens[i] + 1, static_cast<uint8_t>(0x41 + i));
      if (i == 0) memset(bufs[0].data() + 9, 0x5a, 39);  // header bytes the sender leaves alone
    }
    for (size_t i = 0; i < c.lens.size(); i++) {
      v.push_back(vec(bufs[i].data(), c.lens[i]));
      want.append(reinterpret_cast<const char *>(bufs[i].data()), c.lens[i]);
    }
    // The receiver doesn't see the 48 header bytes. Lengths 50, 1, 2 and 3 add up to 56 and leave
    // 8 bytes: two As, one B, two Cs and three Ds. As the header is cut away, it doesn't matter
    // that want was collected before the dispatch wrote into it.
    want.erase(0, 48);
    jev_aop d = aop(jevaopMsgSnd, c.async ? opst::ncb_keep : nullptr);
    d.icnt_regcnt_jev_aop = static_cast<uint32_t>(v.size());
    d.ivec_jev_aop = v.data();
    d.flags_jev_aop = c.aflags;
    uint64_t hint_word = 0, bytes = 99, before = sent();
    // A synchronous send has cookie 0, the value an internal operation can't have.
    uint64_t ck = c.async ? ++cookie : 0;
    uint32_t r = dispatch(&d, ck, &bytes, &hint_word, c.rpid);
    uint64_t total = std::accumulate(c.lens.begin(), c.lens.end(), uint64_t{0});
    EXPECT_EQ(r, c.async ? JEV_DISP_INPROG : JEV_DISP_DONE);
    // A send writes its result into the status pair even on success, unlike the one-sided
    // operations below. The err word still holds the 77 it had before the dispatch.
    EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, r);
    EXPECT_EQ(d.rqs_jev_aop.err_jev_rqs, 77u) << "the err word is kept";
    EXPECT_EQ(bytes, total);
    EXPECT_EQ(sent() - before, total);
    // The header: bytes 0 to 8 written, 9 to 47 as the client left them.
    EXPECT_EQ(at<uint32_t>(bufs[0], 0), JEV_BYTE_ORDER_WORD);
    EXPECT_EQ(at<uint32_t>(bufs[0], 4), JEV_HDR_MAGIC);
    EXPECT_EQ(bufs[0][8], jevaopMsgSnd);
    for (size_t i = 9; i < 48; i++) EXPECT_EQ(bufs[0][i], 0x5a) << i;

    ASSERT_EQ(rec().sends.size(), 1u);
    const opst::SendCall &s = rec().sends[0];
    EXPECT_EQ(s.port, a_->ctx->lpt_jev_ctx);
    EXPECT_EQ(s.peer, peer_);
    ASSERT_EQ(s.vec.size(), v.size());
    for (size_t i = 0; i < v.size(); i++) {
      // The transport gets the client's own addresses, so nothing was copied into a staging buffer
      // and the client's memory has to stay valid until the send is done.
      EXPECT_EQ(s.vec[i].addr_trelk_vec, v[i].addr_jev_vec);
      EXPECT_EQ(s.vec[i].len_trelk_vec, v[i].len_jev_vec);
      EXPECT_EQ(s.vec[i].key_trelk_vec, nullptr);
    }
    EXPECT_EQ(s.cookie, ck);
    EXPECT_EQ(s.signaled, c.async ? 1u : 0u);
    EXPECT_EQ(s.flags, c.flags);
    EXPECT_EQ(s.rsvd1, 0u);
    EXPECT_EQ(s.rsvd2, 0u);
    EXPECT_EQ(s.hint, &hint_word);
    ASSERT_EQ(kinds(s.chain), c.chain);
    for (size_t i = 0; i < s.chain.size(); i++) {
      const trelkext &e = s.chain[i];
      // Byte 33 of the payload holds the checksum kind, while the process record holds its id as a
      // 32-bit word from byte 32 on. The two ranges overlap, so the record must be told by its
      // rev1 before the payload is read.
      if (e.rev1_trelkext == 6) {
        expect_record(e, s.chain_addr[i], 6, 2);
        EXPECT_EQ(e.data_trelkext[33], c.csum);
        expect_payload_zero_but(e, 33, 1);
      } else {
        expect_record(e, s.chain_addr[i], 32, 3);
        EXPECT_EQ(pl<uint32_t>(e, 32), c.rpid);
        expect_payload_zero_but(e, 32, 4);
      }
    }
    // The stand-in delivered it: the target's read callback gets the
    // message without its header, as a received message.
    ASSERT_TRUE(receive(++msgs));
    EXPECT_EQ(got().back().msg, want);
    EXPECT_EQ(got().back().op, static_cast<uint32_t>(jevaopMsgRcv));
    // Asynchronous sends are the signaled ones, so there is one completion to fetch, and it must
    // be fetched here to leave the queue empty for the next case.
    if (c.async) {
      auto n = a_->completions(1);
      ASSERT_EQ(n.size(), 1u);
      EXPECT_EQ(n[0].opcookie_trelk_notify, ck);
      EXPECT_EQ(n[0].status_trelk_notify, TRELK_DONE);
    }
  }
}

// The stand-in's call log shows what reached the transport.
TEST_F(Build, SendCallLog) {
  uint8_t buf[64] = {};
  jev_vec v = vec(buf, sizeof buf);
  jev_aop d = aop(jevaopMsgSnd, nullptr);
  d.icnt_regcnt_jev_aop = 1;
  d.ivec_jev_aop = &v;
  d.flags_jev_aop = jevaopflgCSUM4 | jevaopflgX200;
  uint64_t bytes = 0;
  stub::ScopedLog log;
  // The flags in the log are 0x200 from the client's flag plus 0x40 for a synchronous send. The
  // ext list reads type/rev1/rev2: first the record for process 3, then the checksum's.
  ASSERT_EQ(dispatch(&d, 0, &bytes, nullptr, 3), JEV_DISP_DONE);
  std::vector<std::string> lines;
  for (auto &e : stub::log_entries())
    if (e.first == TRELK_OP_SEND) lines.push_back(e.second);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cnt=1 len0=64 cookie=0x0 signaled=0 flags=0x240 hint=(nil) ext=[1/32/3,1/6/2]"),
            std::string::npos)
      << lines[0];
}

// ------------------------------------------------------------------
// RDMA
// ------------------------------------------------------------------

TEST_F(Build, RdmaRequests) {
  // Neighbouring bytes differ, so data taken from an offset that is slightly wrong doesn't compare
  // equal.
  for (size_t i = 0; i < sizeof mem_; i++) mem_[i] = static_cast<uint8_t>(i * 7 + 1);
  // Reads and writes differ in the flag 0x2, and 0x20000 is in each row. The checksum choice
  // differs from a send's: bit 0x10 alone gives no record, and with both bits set the result is
  // kind 4, where a send would take kind 1.
  struct Case {
    const char *what;
    uint32_t op;
    std::vector<uint64_t> lens;   // local vectors
    std::vector<uint64_t> mlens;  // message vectors
    uint32_t aflags;
    uint32_t flags;  // request flags expected
    uint8_t csum;    // kind of the checksum record, 0: no chain
  } const cases[] = {
      {"read of two 4096-byte vectors", jevaopRdmaRead, {4096, 4096}, {}, 0, 0x20000, 0},
      {"read with a 100-byte message", jevaopRdmaReadMsg, {4096, 4096}, {100}, 0, 0x20000, 0},
      {"write", jevaopRdmaWrite, {100}, {}, 0, 0x20002, 0},
      {"write with a message of two vectors", jevaopRdmaWriteMsg, {10, 20, 30, 40}, {48, 12}, 0, 0x20002, 0},
      {"flags: 0x200 is a send's only",
       jevaopRdmaRead,
       {64},
       {},
       0x1 | 0x2 | 0x4 | 0x8,
       0x20000 | 0x100 | 0x8 | 0x8000,
       0},
      {"checksum kind 4", jevaopRdmaWrite, {64}, {}, 0x20, 0x20002, 4},
      {"checksum kind 1 is a send's only", jevaopRdmaWrite, {64}, {}, 0x10, 0x20002, 0},
      {"both checksum bits", jevaopRdmaReadMsg, {64}, {48}, 0x30, 0x20000, 4},
  };
  uint64_t cookie = uint64_t{9} << 32;
  size_t msgs = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rec().clear();
    const bool write = c.op == jevaopRdmaWrite || c.op == jevaopRdmaWriteMsg;
    // The remote address lies 512 bytes into the region, so a builder that used the start of the
    // region instead of the given address would move the wrong bytes.
    const uint64_t rva = addr(mem_) + 512;
    std::vector<std::vector<uint8_t>> lb, mb;
    std::vector<jev_vec> lv, mv;
    uint64_t L = 0, M = 0;
    for (uint64_t n : c.lens) {
      lb.emplace_back(n, static_cast<uint8_t>(0xc0 + lb.size()));
      L += n;
    }
    for (auto &b : lb) lv.push_back(vec(b.data(), b.size()));
    std::string want;
    for (uint64_t n : c.mlens) {
      mb.emplace_back(n, static_cast<uint8_t>(0x61 + mb.size()));
      M += n;
    }
    for (auto &b : mb) {
      mv.push_back(vec(b.data(), b.size()));
      want.append(reinterpret_cast<const char *>(b.data()), b.size());
    }
    // Lengths 48 and 12 leave the 12 bytes of the second vector, as the first is all header; a
    // single vector of 100 leaves 52. Without message vectors there is nothing to cut.
    if (!want.empty()) want.erase(0, 48);
    jev_aop d = aop(c.op);
    d.rva_jev_aop = rva;
    d.rkey_jev_aop = key_;
    d.lcnt_jev_aop = static_cast<uint32_t>(lv.size());
    d.lvec_jev_aop = lv.data();
    d.icnt_regcnt_jev_aop = static_cast<uint32_t>(mv.size());
    d.ivec_jev_aop = mv.empty() ? nullptr : mv.data();
    d.flags_jev_aop = c.aflags;
    // Taken anew for each case, since the writes change this range. After a read the local buffers
    // have to equal what was here before the dispatch.
    std::vector<uint8_t> before(mem_ + 512, mem_ + 512 + L);
    uint64_t hint_word = 0, bytes = 0, sent0 = sent();
    const uint64_t ck = ++cookie;
    EXPECT_EQ(dispatch(&d, ck, &bytes, &hint_word), JEV_DISP_INPROG);
    // The result is returned but not stored: the descriptor's status pair keeps its 77s until the
    // operation completes or fails, so a caller must not look there for success yet.
    EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, 77u) << "left alone when in progress";
    EXPECT_EQ(d.rqs_jev_aop.err_jev_rqs, 77u);
    EXPECT_EQ(bytes, L + M);
    EXPECT_EQ(sent() - sent0, L + M);

    ASSERT_EQ(rec().rdmas.size(), 1u);
    const opst::RdmaCall &x = rec().rdmas[0];
    EXPECT_EQ(x.port, a_->ctx->lpt_jev_ctx);
    // The request is read by byte offset and not by field name, so a shift in the struct's layout
    // is noticed even when both sides were compiled from the same header.
    EXPECT_EQ(at<uint64_t>(x.raw, 8), lv.size());
    EXPECT_EQ(at<uint64_t>(x.raw, 32), mv.size());
    EXPECT_EQ(at<uint64_t>(x.raw, 40), ck);
    EXPECT_EQ(at<uint32_t>(x.raw, 48), c.flags);
    EXPECT_EQ(at<uint64_t>(x.raw, 56), 1u);
    EXPECT_EQ(at<uint16_t>(x.raw, 64), 2u);
    EXPECT_EQ(at<uint64_t>(x.raw, 72), addr(&hint_word));
    ASSERT_EQ(x.lvec.size(), lv.size());
    for (size_t i = 0; i < lv.size(); i++) {
      EXPECT_EQ(x.lvec[i].addr_trelk_vec, lv[i].addr_jev_vec);
      EXPECT_EQ(x.lvec[i].len_trelk_vec, lv[i].len_jev_vec);
    }
    // There is one remote range however many local vectors there are. For locals of 10, 20, 30 and
    // 40 bytes its length is 100; message bytes don't count towards it, though they do count in
    // the bytes reported.
    ASSERT_EQ(x.rspec.size(), 1u);
    EXPECT_EQ(x.rspec[0].raddr_trelk_rspec, rva);
    EXPECT_EQ(x.rspec[0].len_trelk_rspec, L) << "the remote length is the local vectors' sum";
    EXPECT_EQ(x.rspec[0].key_trelk_rspec, tkey(key_));
    if (mv.empty()) {
      EXPECT_EQ(at<uint64_t>(x.raw, 24), 0u);
    } else {
      ASSERT_EQ(x.mvec.size(), mv.size());
      for (size_t i = 0; i < mv.size(); i++) EXPECT_EQ(x.mvec[i].len_trelk_vec, mv[i].len_jev_vec);
      EXPECT_EQ(at<uint32_t>(mb[0], 0), JEV_BYTE_ORDER_WORD);
      EXPECT_EQ(at<uint32_t>(mb[0], 4), JEV_HDR_MAGIC);
      // The message carries the RDMA type in byte 8, which is how the receiver further down gets
      // to see c.op and not the type of a plain receive.
      EXPECT_EQ(mb[0][8], c.op);
    }
    if (c.csum == 0) {
      EXPECT_TRUE(x.chain.empty());
    } else {
      ASSERT_EQ(kinds(x.chain), (Kinds{{1, 6}}));
      // No address is passed, so the record's pointers into itself are not checked here; its
      // header words and payload are.
      expect_record(x.chain[0], nullptr, 6, 2);
      EXPECT_EQ(x.chain[0].data_trelkext[33], c.csum);
      expect_payload_zero_but(x.chain[0], 33, 1);
    }
    // Carried out: the data moved, the message (when there is one) came
    // after it with its operation type, one completion with the cookie.
    std::vector<uint8_t> local;
    for (auto &b : lb) local.insert(local.end(), b.begin(), b.end());
    // For a write the remote memory must now equal the local buffers, for a read the local buffers
    // must equal the earlier snapshot. Both sides are joined over all the vectors, which checks
    // their order too.
    if (write) {
      EXPECT_TRUE(std::equal(local.begin(), local.end(), mem_ + 512));
    } else {
      EXPECT_EQ(local, before);
    }
    if (!mv.empty()) {
      ASSERT_TRUE(receive(++msgs));
      EXPECT_EQ(got().back().msg, want);
      EXPECT_EQ(got().back().op, c.op);
    }
    auto n = a_->completions(1);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].opcookie_trelk_notify, ck);
    EXPECT_EQ(n[0].status_trelk_notify, TRELK_DONE);
  }
}

TEST_F(Build, GatherRequest) {
  for (size_t i = 0; i < sizeof mem_; i++) mem_[i] = static_cast<uint8_t>(i * 13 + 5);
  const uint64_t base = addr(mem_);
  // Three separate ranges of different lengths, 100 + 200 + 300 = 600, the exact size of the local
  // buffer. The gaps between them show that each region's own address is used.
  struct Region {
    uint64_t off, len;
  } const regions[] = {{0, 100}, {1000, 200}, {5000, 300}};
  jev_aop d = aop(jevaopRdmaReadGather);
  for (int i = 0; i < 3; i++) d.rvec_jev_aop[i] = {base + regions[i].off, regions[i].len, key_};
  d.icnt_regcnt_jev_aop = 3;
  d.rkey_jev_aop = nullptr;  // not used by a gather
  uint8_t msgbuf[64];
  memset(msgbuf, 0x33, sizeof msgbuf);
  jev_vec m = vec(msgbuf, sizeof msgbuf);
  d.ivec_jev_aop = &m;  // not used either: no header is written
  std::vector<uint8_t> local(600, 0);
  jev_vec lv = vec(local.data(), local.size());
  d.lcnt_jev_aop = 1;
  d.lvec_jev_aop = &lv;
  d.flags_jev_aop = jevaopflgCSUM4;
  uint64_t bytes = 0, hint_word = 0;
  stub::ScopedLog log;
  ASSERT_EQ(dispatch(&d, 0x700000001ull, &bytes, &hint_word), JEV_DISP_INPROG);
  EXPECT_EQ(bytes, 600u) << "the local room, no message part";
  ASSERT_EQ(rec().rdmas.size(), 1u);
  const opst::RdmaCall &x = rec().rdmas[0];
  // The bit 0x10000 comes on top of the 0x20000 of a plain read and marks the gather.
  EXPECT_EQ(at<uint32_t>(x.raw, 48), 0x30000u);
  EXPECT_EQ(at<uint64_t>(x.raw, 16), at<uint64_t>(x.raw, 24)) << "the regions stand at both offsets";
  // A gather keeps its region count at offset 32, where other RDMA requests keep the number of
  // message vectors. That is why the log below reports mcnt=3 though no message is sent.
  EXPECT_EQ(at<uint64_t>(x.raw, 32), 3u);
  ASSERT_EQ(x.rspec.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(x.rspec[i].raddr_trelk_rspec, base + regions[i].off);
    EXPECT_EQ(x.rspec[i].len_trelk_rspec, regions[i].len);
    EXPECT_EQ(x.rspec[i].key_trelk_rspec, tkey(key_));
  }
  ASSERT_EQ(kinds(x.chain), (Kinds{{1, 6}}));
  EXPECT_EQ(x.chain[0].data_trelkext[33], 4u);
  for (uint8_t b : msgbuf) EXPECT_EQ(b, 0x33);
  // The regions must arrive packed in their order: local bytes 0 to 99 from region 0, 100 to 299
  // from region 1 and 300 to 599 from region 2.
  std::vector<uint8_t> want;
  for (const Region &r : regions) want.insert(want.end(), mem_ + r.off, mem_ + r.off + r.len);
  EXPECT_EQ(local, want);
  size_t logged = 0;
  for (auto &e : stub::log_entries())
    if (e.first == TRELK_OP_RDMA) {
      // Counted because the two checks beneath would pass unnoticed if the log held no RDMA entry
      // at all.
      ++logged;
      EXPECT_NE(e.second.find("flags=0x30000 lcnt=1 mcnt=3"), std::string::npos) << e.second;
      EXPECT_NE(e.second.find("cookie=0x700000001 tag=0 ext=[1/6/2]"), std::string::npos) << e.second;
    }
  EXPECT_EQ(logged, 1u);
  auto n = a_->completions(1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].opcookie_trelk_notify, 0x700000001ull);
}

// ------------------------------------------------------------------
// Atomics
// ------------------------------------------------------------------

TEST_F(Build, AtomicRequests) {
  uint64_t *word = reinterpret_cast<uint64_t *>(mem_ + 8192);
  // start is the word before the operation and after the word behind it. In the second row 6 isn't
  // the expected 5, so the swap doesn't happen and 6 stays; the operation still counts as done.
  // Compare and swap is told from fetch and add by the flag 0x4.
  struct Case {
    const char *what;
    uint32_t op;
    uint64_t start, opnd1, opnd2;
    uint32_t aflags;
    uint32_t flags;
    uint64_t after;
  } const cases[] = {
      {"compare and swap", jevaopAtomCas, 5, 5, 9, 0, 0x20004, 9},
      {"compare and swap that does not match", jevaopAtomCas, 6, 5, 9, 0, 0x20004, 6},
      {"fetch and add", jevaopAtomFadd, 40, 2, 0, 0, 0x20000, 42},
      {"flags: 0x100 and 0x200 are not an atomic's", jevaopAtomFadd, 1, 1, 0, 0xf, 0x20000 | 0x8 | 0x8000, 2},
  };
  uint64_t cookie = uint64_t{3} << 32;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rec().clear();
    *word = c.start;
    // A value no row starts with, so finding the start value here proves that the old word was
    // delivered, also when the compare failed.
    uint64_t old = 0xdead;
    jev_aop d = aop(c.op);
    d.rva_jev_aop = addr(word);
    d.rkey_jev_aop = key_;
    d.opnd1_jev_aop = c.opnd1;
    d.opnd2_jev_aop = c.opnd2;
    d.arva_jev_aop = addr(&old);
    d.flags_jev_aop = c.aflags;
    uint64_t bytes = 0, hint_word = 0, sent0 = sent();
    const uint64_t ck = ++cookie;
    EXPECT_EQ(dispatch(&d, ck, &bytes, &hint_word), JEV_DISP_INPROG);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(sent() - sent0, 8u);
    EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, 77u);
    ASSERT_EQ(rec().atomics.size(), 1u);
    const opst::AtomicCall &x = rec().atomics[0];
    EXPECT_EQ(x.port, a_->ctx->lpt_jev_ctx);
    // For compare and swap the first operand is the value to compare and the second the one to
    // store; fetch and add puts its summand first. The words at offsets 8 and 24 are all ones for
    // both operations.
    EXPECT_EQ(at<uint64_t>(x.raw, 0), c.opnd1);
    EXPECT_EQ(at<uint64_t>(x.raw, 8), ~0ull);
    EXPECT_EQ(at<uint64_t>(x.raw, 16), c.opnd2);
    EXPECT_EQ(at<uint64_t>(x.raw, 24), ~0ull);
    EXPECT_EQ(at<uint64_t>(x.raw, 32), addr(&old));
    EXPECT_EQ(at<uint32_t>(x.raw, 48), c.flags);
    EXPECT_EQ(at<uint64_t>(x.raw, 56), 1u);
    EXPECT_EQ(at<uint64_t>(x.raw, 64), ck);
    EXPECT_EQ(at<uint16_t>(x.raw, 72), 2u);
    EXPECT_EQ(at<uint64_t>(x.raw, 80), addr(&hint_word));
    EXPECT_EQ(x.rspec.raddr_trelk_rspec, addr(word));
    EXPECT_EQ(x.rspec.len_trelk_rspec, 8u);
    EXPECT_EQ(x.rspec.key_trelk_rspec, tkey(key_));
    // Atomics carry no extension records, so this form has no checksum or target process to pass
    // on.
    EXPECT_FALSE(x.had_ext);
    EXPECT_EQ(*word, c.after);
    EXPECT_EQ(old, c.start);
    auto n = a_->completions(1);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].opcookie_trelk_notify, ck);
  }
}

// ------------------------------------------------------------------
// The transport's answers
// ------------------------------------------------------------------

TEST_F(Build, TransportAnswersMapped) {
  uint8_t buf[64] = {};
  jev_vec v = vec(buf, sizeof buf);
  uint8_t local[32] = {};
  jev_vec lv = vec(local, sizeof local);
  uint64_t old = 0;
  // One descriptor is filled in for sends, reads and atomics alike, since each builder takes the
  // fields of its own type. The message count is the exception: on a read it would matter, so it
  // is set for sends alone.
  auto make = [&](uint32_t op, bool async) {
    jev_aop d = aop(op, async ? opst::ncb_keep : nullptr);
    d.icnt_regcnt_jev_aop = op == jevaopMsgSnd ? 1 : 0;
    d.ivec_jev_aop = &v;
    d.lcnt_jev_aop = 1;
    d.lvec_jev_aop = &lv;
    d.rva_jev_aop = addr(mem_) + 64;
    d.rkey_jev_aop = key_;
    d.arva_jev_aop = addr(&old);
    return d;
  };
  // Each row is one answer and what must become of it. A retry returns 2 and an error 1. A status
  // outside the named ones, like 7, is treated as an error and its err is still mapped. An err
  // without a mapping, like 99, becomes 12 and leaves a trace line.
  struct Answer {
    uint32_t status, err;
    uint32_t ret;        // what every builder returns
    uint32_t mapped;     // err after a failure or retry
    bool counted;        // bytes go to SENTjevstat
    bool unknown_trace;  // the mapping traces an unknown number
  } const answers[] = {
      {TRELK_DONE, 0, 0, 0, true, false},
      {TRELK_INPROGRESS, 0, 3, 0, true, false},
      {TRELK_RETRY, TRELK_EAGAIN, 2, 8, false, false},
      {TRELK_ERROR, TRELK_EBADKEY, 1, 4, false, false},
      {TRELK_ERROR, TRELK_EPEERDOWN, 1, 19, false, false},
      {TRELK_ERROR, 99, 1, 12, false, true},
      {7, TRELK_EIO, 1, 10, false, false},
  };
  struct Op {
    const char *what;
    uint32_t op;
    bool async;
    uint64_t bytes;
  } const ops[] = {
      {"synchronous send", jevaopMsgSnd, false, 64},
      {"asynchronous send", jevaopMsgSnd, true, 64},
      {"RDMA read", jevaopRdmaRead, true, 32},
      {"atomic", jevaopAtomFadd, true, 8},
  };
  // Each of the 4 operations meets each of the 7 answers, as the return value and mapping must be
  // the same whichever builder was at work.
  for (const Op &o : ops) {
    for (const Answer &a : answers) {
      SCOPED_TRACE(std::string(o.what) + " answered " + std::to_string(a.status) + "/" + std::to_string(a.err));
      rec().clear();
      rec().status = a.status;
      rec().err = a.err;
      jev_aop d = make(o.op, o.async);
      uint64_t bytes = 0, sent0 = sent();
      stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
      uint32_t r = dispatch(&d, o.async ? 0x100000002ull : 0, &bytes, nullptr);
      EXPECT_EQ(r, a.ret);
      EXPECT_EQ(rec().calls(), 1u);
      // The byte count and the counter part ways after a failure: a send of 64 bytes answered with
      // a retry reports 64 but adds nothing to the sent counter. A caller that undoes its own
      // accounting can rely on the first; the second holds what the transport accepted.
      EXPECT_EQ(bytes, o.bytes) << "reported whatever the answer";
      EXPECT_EQ(sent() - sent0, a.counted ? o.bytes : 0u);
      const bool failed = a.status != TRELK_DONE && a.status != TRELK_INPROGRESS;
      if (o.op == jevaopMsgSnd) {
        // A send writes its ret always, its err only after a failure.
        EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, a.ret);
        EXPECT_EQ(d.rqs_jev_aop.err_jev_rqs, failed ? a.mapped : 77u);
      } else if (failed) {
        EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, a.ret);
        EXPECT_EQ(d.rqs_jev_aop.err_jev_rqs, a.mapped);
      } else {
        EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, 77u) << "a one-sided request leaves it alone";
        EXPECT_EQ(d.rqs_jev_aop.err_jev_rqs, 77u);
      }
      bool traced = false;
      for (auto &l : cap.lines()) traced |= l.find("jev_lerr2merr: Unknown trelkerr (99)") != std::string::npos;
      EXPECT_EQ(traced, a.unknown_trace);
    }
  }
}

// The stand-in's own injected answer reaches the status pair the same way.
TEST_F(Build, InjectedTransportAnswers) {
  uint8_t local[16] = {};
  jev_vec lv = vec(local, sizeof local);
  jev_aop d = aop(jevaopRdmaWrite);
  d.lcnt_jev_aop = 1;
  d.lvec_jev_aop = &lv;
  d.rva_jev_aop = addr(mem_);
  d.rkey_jev_aop = key_;
  uint64_t bytes = 0;
  {
    stub::Inject inj(TRELK_OP_RDMA, 1, TRELK_RETRY, TRELK_EAGAIN);
    EXPECT_EQ(dispatch(&d, 0x200000001ull, &bytes), JEV_DISP_RETRY);
    EXPECT_EQ(inj.fired(), 1u);
  }
  EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, JEV_RETRY);
  EXPECT_EQ(d.rqs_jev_aop.err_jev_rqs, JEV_ERR_NOMEM);
  // A key the owner no longer has: the stand-in refuses it.
  jev_key *gone = jev_register(b_->ctx, &d.rqs_jev_aop, mem_ + 8192, 64, 0, nullptr);
  ASSERT_NE(gone, nullptr);
  // Copied ahead of the unregister, after which the key itself may not be read any more. The
  // copy's header still passes the library's checks, so the request goes out and it is the
  // transport that turns it down. The caller sees the same pair as for a key refused up front.
  std::vector<uint8_t> copy(reinterpret_cast<uint8_t *>(gone),
                            reinterpret_cast<uint8_t *>(gone) + JEV_KEY_HDRLEN + b_->ctx->lkeysz_jev_ctx);
  ASSERT_EQ(jev_unregister(b_->ctx, gone, 0, 0), 0u);
  d.rkey_jev_aop = reinterpret_cast<jev_key *>(copy.data());
  d.rva_jev_aop = addr(mem_ + 8192);
  EXPECT_EQ(dispatch(&d, 0x200000002ull, &bytes), JEV_DISP_FAILED);
  EXPECT_EQ(d.rqs_jev_aop.ret_jev_rqs, JEV_FAIL);
  EXPECT_EQ(d.rqs_jev_aop.err_jev_rqs, JEV_ERR_INVAL);  // the transport's EBADKEY
}

// ------------------------------------------------------------------
// Cache hints
// ------------------------------------------------------------------

TEST_F(Build, CacheHintsOfOneSidedOperations) {
  stub::CacheNamespace ns;
  const Inst ia{5, 1, 2, 3, 9, 100, 100};
  const Inst ib{5, 1, 7, 11, 9, 100, 100};
  // Both contexts are started again with identities. They share 5 and 1 and differ in process id,
  // 2 and 7, and in serial, 3 and 11. The checks below confirm that the target's key now carries
  // its identity; without that no hint would be looked up.
  restart(jevfacilRDMA | jevfacilATOMIC | jevinitCACHE, &ia, &ib);
  ASSERT_NE(a_->ctx->cachesvc_jev_ctx, nullptr);
  ASSERT_EQ(key_->flags_jev_key, jevkeyflgINST);
  ASSERT_EQ(key_->rpid_jev_key, 7u);
  const size_t ksz = JEV_KEY_HDRLEN + b_->ctx->lkeysz_jev_ctx;
  auto key_copy = [&](void (*edit)(jev_key *)) {
    std::vector<uint8_t> k(reinterpret_cast<uint8_t *>(key_), reinterpret_cast<uint8_t *>(key_) + ksz);
    edit(reinterpret_cast<jev_key *>(k.data()));
    return k;
  };
  // The slot is fetched beforehand with the target's group 5, process 7 and serial 11. The cases
  // compare addresses, so a lookup during a dispatch must lead to this very slot.
  jev_hint_slot *slot = jev_get_cachehint(a_->ctx, JEV_HINT_ONESIDED, 5, 7, 11);
  ASSERT_NE(slot, nullptr);
  uint8_t local[8] = {};
  jev_vec lv = vec(local, sizeof local);
  uint64_t mine = 0;
  // The hint the transport got for an operation with key k.
  auto hint_for = [&](uint32_t op, jev_key *k) -> const void * {
    rec().clear();
    jev_aop d = aop(op);
    d.lcnt_jev_aop = 1;
    d.lvec_jev_aop = &lv;
    d.rva_jev_aop = addr(mem_);
    d.rkey_jev_aop = k;
    d.arva_jev_aop = addr(local);
    uint64_t bytes = 0;
    dispatch(&d, 0x400000001ull, &bytes, &mine);
    if (!rec().rdmas.empty()) return rec().rdmas[0].req.hint_trelk_rdma_req;
    if (!rec().atomics.empty()) return rec().atomics[0].req.hint_trelk_atomic_req;
    return "none";
  };
  // The cache serves targets of the same instance. A different instance id, or a key without the
  // instance flag, must lead back to the caller's hint word, as a process id alone would name the
  // wrong target there.
  auto other_inst = key_copy([](jev_key *k) { k->instid_jev_key = 8; });
  auto no_inst = key_copy([](jev_key *k) { k->flags_jev_key = 0; });
  struct Case {
    const char *what;
    uint32_t op;
    jev_key *key;
    const void *hint;
  } const cases[] = {
      {"RDMA to this instance: the cache slot", jevaopRdmaRead, key_, slot},
      {"atomic to this instance: the cache slot", jevaopAtomCas, key_, slot},
      {"another instance: the caller's", jevaopRdmaWrite, reinterpret_cast<jev_key *>(other_inst.data()), &mine},
      {"no instance information: the caller's", jevaopAtomFadd, reinterpret_cast<jev_key *>(no_inst.data()), &mine},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hint_for(c.op, c.key), c.hint);
  }
  // A gather takes region 0's key.
  {
    rec().clear();
    jev_aop d = aop(jevaopRdmaReadGather);
    // The rkey field is left out of it: a gather's target is named by its regions, so the slot has
    // to be found through the first one.
    d.rvec_jev_aop[0] = {addr(mem_), 8, key_};
    d.icnt_regcnt_jev_aop = 1;
    d.lcnt_jev_aop = 1;
    d.lvec_jev_aop = &lv;
    uint64_t bytes = 0;
    dispatch(&d, 0x400000002ull, &bytes, &mine);
    ASSERT_EQ(rec().rdmas.size(), 1u);
    EXPECT_EQ(rec().rdmas[0].req.hint_trelk_rdma_req, slot);
  }
  // The serial of the target decides whether the transport's hint stays.
  slot->hint_jev_hint_slot = 0xabc;
  // The slot already holds serial 11, the key's own, so the next dispatch finds a match and leaves
  // the planted value standing.
  EXPECT_EQ(slot->serial_jev_hint_slot, 11u);
  EXPECT_EQ(hint_for(jevaopRdmaRead, key_), slot);
  EXPECT_EQ(slot->hint_jev_hint_slot, 0xabcu) << "same serial: kept";
  // Serial 12 against the stored 11 means another life of the same process. The slot stays the
  // same, but its hint is cleared and 12 is stored, so the second dispatch with this key matches
  // again and keeps 0xdef.
  auto restarted = key_copy([](jev_key *k) { k->rpser_jev_key = 12; });
  EXPECT_EQ(hint_for(jevaopRdmaRead, reinterpret_cast<jev_key *>(restarted.data())), slot);
  EXPECT_EQ(slot->hint_jev_hint_slot, 0u) << "the target restarted: cleared";
  EXPECT_EQ(slot->serial_jev_hint_slot, 12u);
  slot->hint_jev_hint_slot = 0xdef;
  EXPECT_EQ(hint_for(jevaopRdmaRead, reinterpret_cast<jev_key *>(restarted.data())), slot);
  EXPECT_EQ(slot->hint_jev_hint_slot, 0xdefu);
  // No slot: the process id above the cache's dimension (no line), or a
  // failed lookup (a line); the operation goes on without a hint.
  auto far = key_copy([](jev_key *k) { k->rpid_jev_key = 101; });
  {
    stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
    // Process id 101 lies above the 100 the contexts were started with. The result is null and not
    // the caller's hint: once the key belongs to this instance, the caller's word is no longer a
    // fallback.
    EXPECT_EQ(hint_for(jevaopRdmaRead, reinterpret_cast<jev_key *>(far.data())), nullptr);
    for (auto &l : cap.lines()) EXPECT_EQ(l.find("Failed to get cache value ref"), std::string::npos) << l;
  }
  {
    stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
    // Here the key is a good one and the lookup itself fails. The outcome for the request is the
    // same, a null hint, but this time it is traced, with the group and process it was looking
    // for.
    stub::Inject inj("horvu.cache.lookup", 1, 1);
    EXPECT_EQ(hint_for(jevaopRdmaRead, key_), nullptr);
    bool line = false;
    for (auto &l : cap.lines())
      line |=
          l.find("jev_get_cachehint: Failed to get cache value ref - group id: 5\tprocess id: 7") != std::string::npos;
    EXPECT_TRUE(line);
  }
  // Sends keep the caller's hint.
  uint8_t buf[48] = {};
  // A message of exactly 48 bytes, all header, is enough to get a request out.
  jev_vec v = vec(buf, sizeof buf);
  jev_aop d = aop(jevaopMsgSnd, nullptr);
  d.icnt_regcnt_jev_aop = 1;
  d.ivec_jev_aop = &v;
  rec().clear();
  uint64_t bytes = 0;
  EXPECT_EQ(dispatch(&d, 0, &bytes, &mine), JEV_DISP_DONE);
  ASSERT_EQ(rec().sends.size(), 1u);
  EXPECT_EQ(rec().sends[0].hint, &mine);
}

// A context without a cache service hands the caller's hint on.
TEST_F(Build, NoCacheServiceKeepsTheCallersHint) {
  // States the condition the test depends on: with a cache service the key could lead to a slot,
  // and the comparison at the end would mean something else.
  ASSERT_EQ(a_->ctx->cachesvc_jev_ctx, nullptr);
  uint8_t local[8] = {};
  jev_vec lv = vec(local, sizeof local);
  jev_aop d = aop(jevaopRdmaRead);
  d.lcnt_jev_aop = 1;
  d.lvec_jev_aop = &lv;
  d.rva_jev_aop = addr(mem_);
  d.rkey_jev_aop = key_;
  uint64_t mine = 0, bytes = 0;
  EXPECT_EQ(dispatch(&d, 0x500000001ull, &bytes, &mine), JEV_DISP_INPROG);
  ASSERT_EQ(rec().rdmas.size(), 1u);
  EXPECT_EQ(rec().rdmas[0].req.hint_trelk_rdma_req, &mine);
}

}  // namespace
