// Local queue creation: refusals, undo of failed creations (nothing left
// behind), and the network names a queue writes (byte-exact, both versions).
#include "q_lq_fixture.h"

namespace {

using qlq::LqTest;
using qlq::tp;

int rd_keep(jev_aop *) { return 1; }
int drm_keep(jev_aop *, jev_vec *, uint32_t, uint32_t *, uint64_t) { return 1; }

TEST_F(LqTest, CreationRefusals) {
  trelkext ev;
  jev_evspec spec{};
  jevt::make_ext(&ev, jevextEVSPEC);
  jevt::put<void *>(&ev, 0, &spec);
  trelkext mixed;
  jevt::make_ext(&mixed, jevextMIXED);

  struct Case {
    const char *what;
    uint64_t size, nmsgs;
    bool noname, nocb;
    uint32_t flags;
    jev_evspec spec;
    trelkext *ext;
  } cases[] = {
      {"no read callback", 1024, 4, false, true, 0, {}, nullptr},
      {"nmsgs 0", 1024, 0, false, false, 0, {}, nullptr},
      {"nmsgs 3", 1024, 3, false, false, 0, {}, nullptr},
      {"nmsgs past 32 bits", 1024, 1ull << 32, false, false, 0, {}, nullptr},
      {"nmsgs that would wrap", 1024, 1ull << 63, false, false, 0, {}, nullptr},
      {"size one above the largest", 1048529, 4, false, false, 0, {}, nullptr},
      {"size that wraps with the header", ~0ull - 10, 4, false, false, 0, {}, nullptr},
      {"no name buffer", 1024, 4, true, false, 0, {}, nullptr},
      {"event record version 2", 1024, 4, false, false, 0, {2, 1, nullptr}, &ev},
      {"event record without events", 1024, 4, false, false, 0, {1, 0, nullptr}, &ev},
      {"secure without connect callbacks", 1024, 4, false, false, jevlqflgSECURE, {}, nullptr},
      {"mixed transports", 1024, 4, false, false, 0, {}, &mixed},
  };
  jev_accept_fn cb = [](jev_ctx *, jev_que *, uint64_t, uint32_t, jev_accept_info *, uint64_t) -> uint32_t {
    return 1;
  };
  stub::HorvuBalance bal;
  size_t live = client_.live_blocks();
  for (auto &c : cases) {
    spec = c.spec;
    if (c.ext == &ev) spec.cb_jev_evspec = cb;
    name_.assign(jev_sz(ctx_, 0), 0);
    rs_ = {9, 9};
    jev_que *q = jev_ctx_ops(ctx_)->create_jev_ops(ctx_, &rs_, c.noname ? nullptr : name_.data(), "x", c.size, c.nmsgs,
                                                   c.nocb ? nullptr : rd_keep, c.flags, 0, nullptr, 0, c.ext);
    EXPECT_EQ(nullptr, q) << c.what;
    EXPECT_EQ(JEV_FAIL, rs_.ret_jev_rqs) << c.what;
    EXPECT_EQ(JEV_ERR_INVAL, rs_.err_jev_rqs) << c.what;
  }
  EXPECT_EQ(live, client_.live_blocks());
  EXPECT_EQ("", bal.diff());
  EXPECT_TRUE(jev_list_empty(&ctx_->lque_jev_ctx));
  EXPECT_EQ(jevt::ft().count("pcreate"), tp().pdel_ports.size() + 1);  // only the send port remains

  // A DRM queue takes any non-zero count; an extension of another version
  // is not read (a mixed record of version 2 refuses nothing).
  mixed.version_trelkext = 2;
  jev_que *d = create_drm(drm_keep, 3, 1024, nullptr, &mixed);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(3u, jev_que_lq(d)->maxmsg_jev_lque);
  EXPECT_EQ(0u, del(d));
}

TEST_F(LqTest, FailedCreationsLeaveNothingBehind) {
  // The context's descriptor pool keeps the chunks it grew: grow it first.
  jev_que *warm = create(rd_keep, 8);
  ASSERT_NE(nullptr, warm);
  ASSERT_EQ(0u, del(warm));
  stub::HorvuBalance bal;
  size_t live = client_.live_blocks();
  size_t ports = jevt::ft().ports.size();

  // The record cannot be allocated.
  client_.fail_at = client_.mallocs + 1;
  EXPECT_EQ(nullptr, create(rd_keep));
  EXPECT_EQ(JEV_RETRY, rs_.ret_jev_rqs);
  EXPECT_EQ(JEV_ERR_NOMEM, rs_.err_jev_rqs);
  client_.fail_at = 0;

  // The transport refuses the port.
  jevt::ft().pcreate_status = TRELK_ERROR;
  jevt::ft().pcreate_err = TRELK_ENOMEM;
  EXPECT_EQ(nullptr, create(rd_keep));
  EXPECT_EQ(JEV_FAIL, rs_.ret_jev_rqs);
  EXPECT_EQ(2u, rs_.err_jev_rqs);
  jevt::ft().pcreate_status = TRELK_DONE;

  // The transport refuses the third receive post: the buffers made so far
  // and the port go again.
  tp().post_fail_at = tp().post_count + 3;
  EXPECT_EQ(nullptr, create(rd_keep, 8));
  EXPECT_EQ(JEV_RETRY, rs_.ret_jev_rqs);
  EXPECT_EQ(JEV_ERR_NOMEM, rs_.err_jev_rqs);
  tp().post_fail_at = 0;

  // The queue callback refuses the creation with its own status.
  jev_qcb_fn refuse = [](uint64_t uctx, jev_que *, uint32_t ev, jev_rqs *rs) -> int {
    if (uctx != 0) *reinterpret_cast<uint32_t *>(uctx) = ev;
    rs->ret_jev_rqs = 1;
    rs->err_jev_rqs = 9;
    return 1;
  };
  uint32_t seen = 99;
  EXPECT_EQ(nullptr, create(rd_keep, 4, 1024, refuse, reinterpret_cast<uint64_t>(&seen)));
  EXPECT_EQ(JEV_QCB_CREATE, seen);
  EXPECT_EQ(1u, rs_.ret_jev_rqs);
  EXPECT_EQ(9u, rs_.err_jev_rqs);
  EXPECT_EQ(nullptr, create_drm(drm_keep, 2, 1024, refuse));
  EXPECT_EQ(9u, rs_.err_jev_rqs);

  EXPECT_EQ(live, client_.live_blocks());
  EXPECT_EQ(0u, client_.bad_frees);
  EXPECT_EQ("", bal.diff());
  EXPECT_EQ(ports, jevt::ft().ports.size());
  EXPECT_TRUE(jev_list_empty(&ctx_->lque_jev_ctx));
}

TEST_F(LqTest, CreationBuildsTheQueue) {
  jev_que *q = create(rd_keep, 8, 1048528, nullptr, 0, nullptr, "a-name-of-twenty-chars");
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(0u, rs_.ret_jev_rqs);
  EXPECT_EQ(0u, rs_.err_jev_rqs);
  jev_lque *lq = jev_que_lq(q);
  EXPECT_EQ(1048576u, lq->maxmsgsz_jev_lque);
  EXPECT_EQ(8u, lq->queued_jev_lque);
  EXPECT_EQ(8u, posts_of(q));
  EXPECT_STREQ("a-name-of-twen", jev_ctx_ops(ctx_)->getnamestr_jev_ops(q));
  EXPECT_EQ(&q->link_jev_que, ctx_->lque_jev_ctx.wrplkprv);  // the last of the list
  EXPECT_NE(0, lq->flags_jev_lque & jevlqLIBBUF);

  // Sizes at the edges, a queue without printable name, the overflow slots
  // of transport 4.
  jev_que *q0 = create(rd_keep, 1, 0, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(nullptr, q0);
  EXPECT_EQ(48u, jev_que_lq(q0)->maxmsgsz_jev_lque);
  EXPECT_STREQ("", jev_ctx_ops(ctx_)->getnamestr_jev_ops(q0));
  jev_que *qm = create(rd_keep, 1, 1048576);
  ASSERT_NE(nullptr, qm);
  EXPECT_EQ(1048576u, jev_que_lq(qm)->maxmsgsz_jev_lque);
  uint32_t lt = ctx_->ltrans_jev_ctx;
  ctx_->ltrans_jev_ctx = 4;
  jev_que *qo = create(rd_keep, 8, 64);
  jev_que *qd = create_drm(drm_keep, 8, 64);
  ctx_->ltrans_jev_ctx = lt;
  ASSERT_NE(nullptr, qo);
  ASSERT_NE(nullptr, qd);
  EXPECT_EQ(2u, jev_que_lq(qo)->overflow_jev_lque);
  EXPECT_EQ(10u, posts_of(qo));
  EXPECT_EQ(0u, jev_que_lq(qd)->overflow_jev_lque);
  for (jev_que *x : {q, q0, qm, qo, qd}) EXPECT_EQ(0u, del(x));
  EXPECT_TRUE(jev_list_empty(&ctx_->lque_jev_ctx));
}

TEST_F(LqTest, PortRecordsSecureQueuesAndGroupSerial) {
  // Flags 0x8 | 0x10 (and the forced 0x1): port-init bits 0x29 in the pini
  // record, and the ncq record naming the receive queue.
  size_t n0 = jevt::ft().pcreate_recs.size();
  jev_que *q = create(rd_keep, 2, 64, nullptr, 0, nullptr, "p", 0x18);
  ASSERT_NE(nullptr, q);
  ASSERT_EQ(n0 + 1, jevt::ft().pcreate_recs.size());
  const auto &recs = jevt::ft().pcreate_recs.back();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(ncqTRELKEXTRESERVEDTYPES, recs[0].rev1_trelkext);  // built last, at the head
  trelk_ncq *rcq;
  memcpy(&rcq, recs[0].data_trelkext + 8, sizeof rcq);
  EXPECT_EQ(ctx_->rcq_jev_ctx, rcq);
  EXPECT_EQ(8u, recs[1].rev1_trelkext);
  uint32_t mode;
  memcpy(&mode, recs[1].data_trelkext + 32, sizeof mode);
  EXPECT_EQ(0x29u, mode);
  EXPECT_EQ(0u, del(q));

  // A receive queue of the client's (jevextRCQ) goes to the port instead.
  uint64_t own_rcq[8] = {};
  trelkext rx;
  jevt::make_ext(&rx, jevextRCQ);
  jevt::put<void *>(&rx, 0, own_rcq);
  jev_que *qr = create(rd_keep, 1, 64, nullptr, 0, &rx);
  ASSERT_NE(nullptr, qr);
  EXPECT_EQ(reinterpret_cast<trelk_ncq *>(own_rcq), jev_que_lq(qr)->rcq_jev_lque);
  memcpy(&rcq, jevt::ft().pcreate_recs.back()[0].data_trelkext + 8, sizeof rcq);
  EXPECT_EQ(reinterpret_cast<trelk_ncq *>(own_rcq), rcq);
  EXPECT_EQ(0u, del(qr));

  // The group serial is published by the first creation only.
  ctx_->grpser_jev_ctx = 5;
  ctx_->flags_jev_ctx &= ~JEV_CTXF_GRPSER;
  jev_que *a = create(rd_keep, 1, 64);
  ASSERT_NE(nullptr, a);
  EXPECT_NE(0u, ctx_->flags_jev_ctx & JEV_CTXF_GRPSER);
  EXPECT_EQ(0u, del(a));

  // Secure queues need a context with the connect callback and an event
  // record with a callback and the connect event.
  jevt::Client *c = new jevt::Client();
  clients_.push_back(c);
  jevt::Init *in;
  jev_ctx *sx = open_ctx(c, &in, jevinitCONCB);
  ASSERT_NE(nullptr, sx);
  extra_.push_back(sx);
  jev_evspec spec = {
      1, 0x2, [](jev_ctx *, jev_que *, uint64_t, uint32_t, jev_accept_info *, uint64_t) -> uint32_t { return 1; }};
  trelkext ev;
  jevt::make_ext(&ev, jevextEVSPEC);
  jevt::put<void *>(&ev, 0, &spec);
  std::vector<uint8_t> nm(jev_sz(sx, 0));
  jev_rqs rs{9, 9};
  auto ops = jev_ctx_ops(sx);
  EXPECT_EQ(nullptr, ops->create_jev_ops(sx, &rs, nm.data(), "s", 64, 1, rd_keep, jevlqflgSECURE, 0, nullptr, 0, &ev));
  EXPECT_EQ(JEV_ERR_INVAL, rs.err_jev_rqs);
  spec.events_jev_evspec = jevevCONNECT;
  jev_que *s = ops->create_jev_ops(sx, &rs, nm.data(), "s", 64, 1, rd_keep, jevlqflgSECURE, 0, nullptr, 0, &ev);
  ASSERT_NE(nullptr, s);
  EXPECT_NE(0, jev_que_lq(s)->flags_jev_lque & jevlqSECURE);
  EXPECT_EQ(0u, ops->delete_jev_ops(s, &rs, 0, nullptr));
}

TEST_F(LqTest, NameVectors) {
  jev_que *q = create(rd_keep, 16, 1000);
  ASSERT_NE(nullptr, q);
  const uint64_t pidsz = ctx_->lpidsz_jev_ctx;
  ASSERT_EQ(32u, pidsz);
  // Version 1, as creation wrote it.
  ASSERT_EQ(72u, name_.size());
  std::vector<uint8_t> want(72, 0);
  uint32_t w[] = {JEV_BYTE_ORDER_WORD, JEV_NAME_MAGIC, 1};
  memcpy(want.data(), w, 12);
  uint64_t len = 72;
  memcpy(want.data() + 16, &len, 8);
  uint32_t nm[] = {16, 1048};
  memcpy(want.data() + 24, nm, 8);
  memcpy(want.data() + 40, jev_que_lq(q)->lpid_jev_lque, pidsz);
  EXPECT_EQ(std::vector<uint8_t>(want.begin() + 40, want.end()), std::vector<uint8_t>(72 - 40, 0xa5));
  EXPECT_EQ(want, name_);

  // The dbq flag of version 1 is the low byte of the queue's flag.
  q->dbq_jev_que = 0x102;
  std::vector<uint8_t> n(72, 0xff);
  EXPECT_EQ(n.data() + 40, jev_ctx_ops(ctx_)->getname_jev_ops(q, n.data()));
  EXPECT_EQ(2u, n[32]);
  EXPECT_EQ(1u, jev_ctx_ops(ctx_)->is_dbq_jev_ops(reinterpret_cast<jev_name *>(n.data())));

  // Version 2 with instance information; port ids of 20 bytes leave 4
  // bytes of padding that are not written, nor are the reserved words.
  ctx_->flags_jev_ctx |= JEV_CTXF_INSTINFO;
  ctx_->instid_jev_ctx = 0x1234;
  ctx_->grpid_jev_ctx = 21;
  ctx_->grpser_jev_ctx = 22;
  ctx_->rpid_jev_ctx = 23;
  ctx_->rpser_jev_ctx = 24;
  ctx_->lpidsz_jev_ctx = 20;
  EXPECT_EQ(72u, jev_sz(ctx_, 0));
  q->dbq_jev_que = 0;
  n.assign(72, 0xff);
  EXPECT_EQ(n.data() + 48, jev_ctx_ops(ctx_)->getname_jev_ops(q, n.data()));
  std::vector<uint8_t> v2(72, 0xff);
  uint32_t h2[] = {JEV_BYTE_ORDER_WORD, JEV_NAME_MAGIC, 2};
  memcpy(v2.data(), h2, 12);
  uint16_t s2[] = {72, 48, 0, 0x1234};
  memcpy(v2.data() + 12, s2, 8);
  uint32_t b2[] = {16, 1048, 21, 22, 23, 24};
  memcpy(v2.data() + 20, b2, 24);
  memset(v2.data() + 48, 0xa5, 20);
  EXPECT_EQ(v2, n);
  q->dbq_jev_que = 1;
  n.assign(72, 0xff);
  jev_ctx_ops(ctx_)->getname_jev_ops(q, n.data());
  EXPECT_EQ(1u, n[16]);
  EXPECT_EQ(0u, n[17]);
  // Every name the context writes is usable by its reader.
  jev_name_view v;
  EXPECT_EQ(1, jev_name_read(n.data(), n.size(), ctx_->lpidsz_jev_ctx, &v));
  EXPECT_EQ(23u, v.rpid);
  ctx_->lpidsz_jev_ctx = pidsz;
  EXPECT_EQ(80u, jev_sz(ctx_, 0));
  ctx_->flags_jev_ctx &= ~JEV_CTXF_INSTINFO;
  EXPECT_EQ(0u, del(q));
}

}  // namespace
