// Queue records (handles, validation, layout), network-name checks, and the
// receive buffers of local queues: library buffers of an ordinary queue,
// client buffers of a DRM queue, and the answers to refused posts.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "res_fixture.h"

namespace {

using jevt::ft;
using rest::Lazy;
using rest::rec;

// Builds local-queue records by hand on a real context and checks them against a scripted
// transport that records each receive post. The fixture brings one context through its second
// stage, and make_q lays out a queue record as creation would and remembers it in qs_. Tests then
// post buffers through the client path (jev_qrcvbuf) or the library path (jev_create_lque_bufs)
// and compare the queue's lists and count with what rec() saw. Teardown gives back the queues
// first and the context last, because descriptors return to a pool the context owns.
class Que : public rest::ResTest {
 protected:
  void SetUp() override {
    rest::ResTest::SetUp();
    // Transport kind 1 offers zero copy, which the keyed-buffer tests need. The immediate-message
    // count of 0 keeps the second stage from posting buffers of its own, so rec() starts each test
    // with no posts and the numbers checked below belong to the queues alone.
    z_ = std::make_unique<Lazy>(jevfacilRDMA | jevfacilZCOPY, 0, 1);
    ASSERT_NE(z_->ctx, nullptr);
    jev_rqs rs{0, 0};
    ASSERT_EQ(z_->stage(&rs), 0u);
    ctx_ = z_->ctx;
  }
  void TearDown() override {
    for (jev_que *q : qs_) release(q);
    qs_.clear();
    z_.reset();
    rest::ResTest::TearDown();
  }

  // A local-queue record as creation lays it out.
  jev_que *make_q(uint64_t maxmsg, bool drm, uint64_t overflow = 0, uint32_t lopt = 0, jev_ctx *owner = nullptr) {
    jev_ctx *c = owner ? owner : ctx_;
    jev_lque_layout lay = jev_lque_layout_of(c);
    // One zeroed block holds the common part, the local-queue part and the trailing port,
    // descriptor and process-id areas, whose sizes depend on the context. Zeroing also gives the
    // starting state the tests rely on: nothing queued and no buffer pool.
    jev_que *q = static_cast<jev_que *>(calloc(1, lay.total));
    q->magic_jev_que = JEV_QUE_MAGIC;
    q->type_jev_que = msgqitypLQUE;
    q->ctx_jev_que = c;
    // Fills the public part with the address of this record's magic word and its context; without
    // it jev_que_from_handle would turn the record away.
    jev_que_init_pub(c, q);
    jev_list_init(&q->link_jev_que);
    q->lport_jev_que = reinterpret_cast<uint8_t *>(q) + lay.port_off;
    q->lmd_jev_que = reinterpret_cast<uint8_t *>(q) + lay.md_off;
    jev_lque *lq = jev_que_lq(q);
    lq->maxmsg_jev_lque = maxmsg;
    lq->overflow_jev_lque = overflow;
    // 1024 bytes of message plus the 48-byte header make 1072, the element size and vector length
    // expected of library buffers below.
    lq->maxmsgsz_jev_lque = 1024 + 48;
    jev_list_init(&lq->qbufs_jev_lque);
    jev_list_init(&lq->allbufs_jev_lque);
    // This flag picks the receive path: jev_qrcvbuf takes client buffers just for a DRM queue and
    // refuses an ordinary one.
    lq->flags_jev_lque = drm ? jevlqDRM : 0;
    lq->cookie_jev_lque = 0xc00c1e;
    lq->lpid_jev_lque = reinterpret_cast<uint8_t *>(q) + lay.pid_off;
    lq->lopt_jev_lque = lopt;
    lq->icookie_jev_lque = {jev_icookie_QUE, q};
    // From here the fixture owns the record. A test that releases it early must also take it out
    // of qs_.
    qs_.push_back(q);
    return q;
  }

  // Gives every buffer of the queue back, then the queue's pool.
  void release(jev_que *q) {
    jev_lque *lq = jev_que_lq(q);
    jev_list *h = &lq->allbufs_jev_lque;
    // The head is read afresh on each pass, since the body unlinks and frees the descriptor it has
    // just looked at.
    while (!jev_list_empty(h)) {
      jev_qbuf *b = jev_qbuf_of_glnk(h->wrplknxt);
      // Only library buffers have memory from the queue's pool. The memory of a client buffer
      // belongs to the test and is left alone.
      if ((b->flags_jev_qbuf & JEV_QBUF_POOLBUF) && lq->pool_jev_lque)
        lq->pool_jev_lque->ops->free(lq->pool_jev_lque, reinterpret_cast<void *>(b->lvec_jev_qbuf[0].addr_jev_vec));
      // A completed or refused buffer is on the list of all buffers but not on the posted one, so
      // the second link is removed only if it is in use.
      if (!jev_list_unlinked(&b->lnk_jev_qbuf)) jev_list_remove(&b->lnk_jev_qbuf);
      jev_list_remove(&b->glnk_jev_qbuf);
      // jev_dealloc_qbuf asserts on a descriptor that is still marked posted or still on the list
      // of all buffers, so both are undone first.
      b->flags_jev_qbuf &= ~JEV_QBUF_POSTED;
      jev_dealloc_qbuf(b);
    }
    // The pool goes after its last element has come back. It is null for a queue whose library
    // buffers were never created.
    if (lq->pool_jev_lque) jev_mpool_destroy(q->ctx_jev_que, lq->pool_jev_lque);
    jev_que_retire(q);
    free(q);
  }

  // What the transport does with a completed receive, as far as the count.
  static void complete(jev_que *q, jev_qbuf *b) {
    // The buffer leaves the posted list and the count, so a queue with 2 posted drops to 1, yet it
    // stays on allbufs and release still finds it.
    jev_list_remove(&b->lnk_jev_qbuf);
    b->flags_jev_qbuf = (b->flags_jev_qbuf & ~JEV_QBUF_POSTED) | JEV_QBUF_DATA;
    jev_que_lq(q)->queued_jev_lque -= 1;
  }

  static size_t count(jev_list *h) {
    size_t n = 0;
    // The list is circular with the head as its end mark, so an empty list, whose head points to
    // itself, gives 0.
    for (jev_list *l = h->wrplknxt; l != h; l = l->wrplknxt) ++n;
    return n;
  }

  std::unique_ptr<Lazy> z_;
  jev_ctx *ctx_ = nullptr;
  std::vector<jev_que *> qs_;
};

TEST_F(Que, HandlesAndValidation) {
  jev_que *q = make_q(2, true);
  EXPECT_EQ(q->pub_jev_que.chk_jev_que_pub, uint64_t(uintptr_t(&q->magic_jev_que)));
  EXPECT_EQ(q->pub_jev_que.ctx_jev_que_pub, ctx_);
  EXPECT_EQ(jev_que_from_handle(q), q);
  EXPECT_EQ(jev_que_from_handle(nullptr), nullptr);
  // The check word must equal the record's own address of its magic field; being off by 8 is
  // enough for the handle to be rejected.
  q->pub_jev_que.chk_jev_que_pub += 8;
  EXPECT_EQ(jev_que_from_handle(q), nullptr);
  jev_que_init_pub(ctx_, q);
  // The public part was just rebuilt, so this rejection comes from the foreign context pointer
  // alone.
  q->ctx_jev_que = reinterpret_cast<jev_ctx *>(uintptr_t(0x1000));
  EXPECT_EQ(jev_que_from_handle(q), nullptr);
  q->ctx_jev_que = ctx_;

  stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
  struct Case {
    uint64_t magic;
    uint32_t type, kind;
    int result;
    std::vector<std::string> lines;
  } const cases[] = {
      {JEV_QUE_MAGIC, msgqitypLQUE, msgqitypLQUE, 1, {}},
      {JEV_QUE_MAGIC, msgqitypLQUE, msgqitypRQUE, 0, {"VALIDATE_Q: Q->TYP: 0 expected 1", "COULD NOT VALIDATE QUEUE"}},
      {0, msgqitypLQUE, msgqitypLQUE, 0, {"VALIDATE_Q: Q->MAGIC: 0 expected 1432778632", "COULD NOT VALIDATE QUEUE"}},
      {0,
       msgqitypRQUE,
       msgqitypLQUE,
       0,
       {"Q->MAGIC: 0 expected 1432778632", "Q->TYP: 1 expected 0", "COULD NOT VALIDATE QUEUE"}},
      {JEV_QUE_MAGIC, msgqitypRQUE, msgqitypRQUE, 1, {}},
  };
  for (const Case &c : cases) {
    // Lines are cleared for each case because their exact number is compared. With both magic and
    // type wrong, three are expected: one for each failed check and the closing one, so the first
    // mismatch does not end the validation.
    stub_horvu_trc_clear();
    q->magic_jev_que = c.magic;
    q->type_jev_que = c.type;
    EXPECT_EQ(jev_validate_q(q, c.kind), c.result);
    std::vector<std::string> got;
    for (const std::string &l : stub::trc_lines())
      if (l.find("VALIDATE_Q") != std::string::npos) got.push_back(l);
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.lines[i]), std::string::npos) << got[i];
  }
  // The last case leaves the record typed as a remote queue; the checks that follow need a valid
  // local one.
  q->magic_jev_que = JEV_QUE_MAGIC;
  q->type_jev_que = msgqitypLQUE;
  ctx_->state_jev_ctx = CLOSINGjevstate;  // queues stay valid while the context closes
  EXPECT_EQ(jev_validate_q(q, msgqitypLQUE), 1);
  // jev_fini asserts this state, so teardown would end the process if the context were left
  // closing.
  ctx_->state_jev_ctx = FINITjevstate;

  // The record's layout: kind part right after the common part, trailing
  // areas each at a multiple of 8.
  jev_lque_layout lay = jev_lque_layout_of(ctx_);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(jev_que_lq(q)), reinterpret_cast<uint8_t *>(q) + sizeof(jev_que));
  EXPECT_EQ(jev_lq_que(jev_que_lq(q)), q);
  EXPECT_GE(lay.port_off, sizeof(jev_que) + sizeof(jev_lque));
  EXPECT_EQ(lay.port_off % 8, 0u);
  // Each size is rounded up to a multiple of 8 before the next area starts: 13 becomes 20 & ~7 =
  // 16, while 16 stays 16.
  EXPECT_EQ(lay.md_off, lay.port_off + ((ctx_->lptsz_jev_ctx + 7) & ~7ull));
  EXPECT_EQ(lay.pid_off, lay.md_off + ((ctx_->lmdsz_jev_ctx + 7) & ~7ull));
  EXPECT_EQ(lay.total, lay.pid_off + ((ctx_->lpidsz_jev_ctx + 7) & ~7ull));
}

TEST_F(Que, NameMagicAndVersion) {
  EXPECT_EQ(jev_validate_name(nullptr), 0);
  struct {
    uint32_t estr, magic, version;
    int ok;
  } const cases[] = {{0x01020304, 0xccaddacc, 1, 1},
                     {0x04030201, 0xccaddacc, 2, 1},
                     {0x01020304, 0xccaddacc, 0, 0},
                     {0x01020304, 0xccaddacc, 3, 0},
                     {0x01020304, 0xccaddacd, 1, 0}};
  // The first word is accepted in either byte order while magic and version are given in host
  // order both times. Versions 1 and 2 pass, and their neighbours 0 and 3 mark the limits.
  for (auto c : cases) {
    uint32_t n[3] = {c.estr, c.magic, c.version};
    EXPECT_EQ(jev_validate_name(reinterpret_cast<const jev_name *>(n)), c.ok) << c.version;
  }
}

TEST_F(Que, DrmClientBuffers) {
  jev_que *q = make_q(2, true);
  jev_lque *lq = jev_que_lq(q);
  std::vector<uint8_t> mem(4096);
  jev_rqs rs{0, 0};
  // Both vectors lie in this one registered range, so they share a key.
  jev_key *key = jev_register(ctx_, &rs, mem.data(), mem.size(), 0, nullptr);
  ASSERT_NE(key, nullptr);
  jev_vec v[2] = {{uint64_t(uintptr_t(mem.data())), 48, key}, {uint64_t(uintptr_t(mem.data() + 64)), 100, key}};
  EXPECT_EQ(jev_qrcvbuf(ctx_, 0, q, v, 2, 0, 0xb0f1), 0u);  // a first vector of exactly the header
  EXPECT_EQ(jev_qrcvbuf(ctx_, 0, q, v, 1, 0, 0xb0f2), 0u);
  EXPECT_EQ(lq->queued_jev_lque, 2u);
  stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
  // The queue holds its maximum of 2, so the answer is 2, which asks for a later retry, and not 1,
  // which refuses the request itself.
  EXPECT_EQ(jev_qrcvbuf(ctx_, 0, q, v, 1, 0, 0xb0f3), 2u);
  EXPECT_EQ(rest::trace_count("maxed out capacity"), 1u);

  ASSERT_EQ(rec().posts.size(), 2u);
  const rest::Post &p = rec().posts[0];
  EXPECT_EQ(p.port, q->lport_jev_que);
  EXPECT_EQ(p.cnt, 2u);
  // Zero copy is chosen by the queue's own option, which make_q left at 0. The context's facility
  // and the keys do not switch it on, though the keys are still passed along.
  EXPECT_EQ(p.flags, 0u);  // the queue does not ask for zero copy
  EXPECT_EQ(p.vec[1].len_trelk_vec, 100u);
  EXPECT_EQ(p.vec[1].key_trelk_vec, static_cast<const void *>(key->tkey_jev_key));
  // Client buffers are linked at the tail of the queue's list.
  jev_qbuf *first = jev_qbuf_of_glnk(lq->allbufs_jev_lque.wrplknxt);
  EXPECT_EQ(p.cookie, first->cookie_jev_qbuf);
  EXPECT_EQ(first->flags_jev_qbuf, JEV_QBUF_POSTED);
  EXPECT_EQ(first->post_jev_qbuf, jev_qbuf_toq);
  const jev_aop &a = first->aop_jev_qbuf;
  EXPECT_EQ(a.magic_jev_aop, 0xaabbccddccbbaa02ull);
  EXPECT_EQ(a.opnd1_jev_aop, 0xb0f1u);
  EXPECT_EQ(a.q_jev_aop, q);
  EXPECT_EQ(a.ctx_jev_aop, ctx_);
  EXPECT_EQ(a.cookie_jev_aop, 0xc00c1eu);
  EXPECT_EQ(a.lcnt_jev_aop, 2u);
  EXPECT_EQ(a.icnt_regcnt_jev_aop, 2u);
  EXPECT_EQ(count(&lq->qbufs_jev_lque), 2u);

  // Once a completion has been counted, there is room again; the repost
  // of a descriptor carries an incarnation 3 lower.
  complete(q, first);
  uint32_t inc = first->inc_jev_qbuf;
  // The completion took the count from 2 to 1, and this buffer brings it back to 2.
  EXPECT_EQ(jev_qrcvbuf(ctx_, 0, q, v, 1, 0, 0xb0f4), 0u);
  // Reposting an existing descriptor goes straight to jev_qbuf_int, which posts it although the
  // queue is at its maximum again; the capacity check belongs to jev_qrcvbuf.
  jev_qbuf_int(first);
  // The subtraction is modulo 2^32, so an incarnation of 1 would become 0xfffffffe. It forms the
  // low half of the cookie, which therefore changes with the repost.
  EXPECT_EQ(first->inc_jev_qbuf, inc - 3u);
  EXPECT_EQ(rec().posts.back().cookie, first->cookie_jev_qbuf);
  EXPECT_EQ(uint32_t(rec().posts.back().cookie), first->inc_jev_qbuf);
  EXPECT_EQ(jev_unregister(ctx_, key, 0, 0), 0u);
}

// Every refusal leaves the queue, its counts and the descriptor pool as
// they were, and posts nothing.
TEST_F(Que, DrmRefusals) {
  // Room for 4 means that no case below is turned away for capacity, so a result of 2 has to come
  // from the descriptor pool or the transport.
  jev_que *drm = make_q(4, true);
  jev_que *zdrm = make_q(4, true, 0, jevfacilZCOPY);
  jev_que *plain = make_q(4, false);
  jev_que *gone = make_q(4, true);
  jev_que_lq(gone)->flags_jev_lque |= jevlqDELETING;
  Lazy other_ctx;
  std::vector<uint8_t> mem(256);
  jev_key fake{};
  jev_vec ok[5], shorter[1], nokey[3];
  // Vectors without a key are acceptable on a queue that does not ask for zero copy, so the cases
  // using them fail for their named reason only.
  for (auto &v : ok) v = {uint64_t(uintptr_t(mem.data())), 64, nullptr};
  shorter[0] = {uint64_t(uintptr_t(mem.data())), 47, nullptr};
  for (auto &v : nokey) v = {uint64_t(uintptr_t(mem.data())), 64, &fake};
  // Only the middle vector lacks a key, which shows that the check goes past the first one and
  // reports the right index.
  nokey[1].key_jev_vec = nullptr;
  // The copy's check word still holds the address of drm's magic field, so the copy is not a valid
  // handle even though its contents are identical.
  jev_que badh = *drm;
  struct Case {
    const char *name;
    jev_ctx *c;
    jev_que *q;
    jev_vec *v;
    uint32_t n;
    uint64_t result;
    const char *trace;
    // A plain function pointer takes only lambdas without captures, so a case can arm nothing but
    // global state such as rec() or the injection table.
    void (*arm)();
  } const cases[] = {
      {"bad context handle", reinterpret_cast<jev_ctx *>(&mem[0]), drm, ok, 1, 1, nullptr, nullptr},
      {"bad queue handle", ctx_, &badh, ok, 1, 1, "Cannot QRCVB to non Lque", nullptr},
      {"queue of another context", other_ctx.ctx, drm, ok, 1, 1, "Cannot QRCVB to non Lque", nullptr},
      {"ordinary queue", ctx_, plain, ok, 1, 1, "QRCVB:Cannot QRCVB to non DRM Q", nullptr},
      {"queue being deleted", ctx_, gone, ok, 1, 1, "QRCVB:LQUE Deletion in process", nullptr},
      {"no vectors", ctx_, drm, ok, 0, 1, nullptr, nullptr},
      {"first vector shorter than the header", ctx_, drm, shorter, 1, 1, nullptr, nullptr},
      {"more vectors than a descriptor holds", ctx_, drm, ok, 5, 1, nullptr, nullptr},
      {"zero copy, second vector without key", ctx_, zdrm, nokey, 3, 1, "QRCVB: Invalid or No key at buf index 1",
       nullptr},
      {"no descriptor", ctx_, drm, ok, 1, 2, "QRCVB:Unable to allocate qbuf descriptor",
       [] { stub_instr_inject("horvu.mpool.alloc", 1, 1, 0, STUB_INSTR_ONCE); }},
      {"post refused", ctx_, drm, ok, 1, 1, nullptr, [] { rec().post_status = TRELK_ERROR; }},
      {"post to retry", ctx_, drm, ok, 1, 2, nullptr, [] { rec().post_status = TRELK_RETRY; }},
  };
  stub::TraceCapture cap(HORVU_TRC_MODE_LOGCB);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    stub_horvu_trc_clear();
    rec().posts.clear();
    if (k.arm) k.arm();
    int64_t live = stub_horvu_mpool_live(ctx_->qbufpool_jev_ctx);
    EXPECT_EQ(jev_qrcvbuf(k.c, 0, k.q, k.v, k.n, 0, 1), k.result);
    // Both faults are disarmed after each call so that they cannot spill over into the next case.
    stub_instr_inject_clear();
    rec().post_status = TRELK_DONE;
    if (k.trace) {
      EXPECT_EQ(rest::trace_count(k.trace), 1u);
    }
    // For the two transport failures a descriptor had already been taken, so an equal live count
    // proves that it was given back.
    EXPECT_EQ(stub_horvu_mpool_live(ctx_->qbufpool_jev_ctx), live);
    // The recorder stores accepted posts only, so this holds for the two cases that did reach the
    // transport as well.
    EXPECT_TRUE(rec().posts.empty());
    for (jev_que *q : {drm, zdrm, plain, gone}) {
      EXPECT_EQ(jev_que_lq(q)->queued_jev_lque, 0u);
      EXPECT_TRUE(jev_list_empty(&jev_que_lq(q)->allbufs_jev_lque));
      EXPECT_TRUE(jev_list_empty(&jev_que_lq(q)->qbufs_jev_lque));
    }
  }
  // The one that was refused for a short first vector also wrote its reason
  // to the client's trace callback.
  EXPECT_NE(z_->cl.trace.find("CREATE: vec[0].len 47 should atleast hdr sz 48"), std::string::npos);
}

TEST_F(Que, OrdinaryQueueBuffers) {
  struct Case {
    uint64_t maxmsg, overflow;
    uint32_t perchunk;
  } const cases[] = {{8, 0, 8}, {8, 2, 4}, {256, 2, 32}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxmsg << "+" << c.overflow);
    rec().posts.clear();
    jev_que *q = make_q(c.maxmsg, false, c.overflow);
    jev_lque *lq = jev_que_lq(q);
    std::string pool;
    {
      // The log covers just this creation, so the pool entry found belongs to this queue and not
      // to one from an earlier pass.
      stub::ScopedLog log;
      ASSERT_EQ(jev_create_lque_bufs(q), 1);
      for (auto &e : stub::log_entries())
        if (e.first == "horvu.ctx.new_mpool") pool = e.second;
    }
    EXPECT_NE(pool.find("name=JEV LQ BUFPOOL elem=1072 per_chunk=" + std::to_string(c.perchunk) + " max=4294967295"),
              std::string::npos)
        << pool;
    uint64_t n = c.maxmsg + c.overflow;
    EXPECT_EQ(lq->queued_jev_lque, n);
    EXPECT_EQ(rec().posts.size(), n);
    EXPECT_EQ(count(&lq->allbufs_jev_lque), n);
    EXPECT_EQ(count(&lq->qbufs_jev_lque), n);
    // The buffer made last is first on the list.
    jev_qbuf *head = jev_qbuf_of_glnk(lq->allbufs_jev_lque.wrplknxt);
    // Library buffers are linked at the head, unlike client buffers, so the head matches the
    // latest post.
    EXPECT_EQ(head->cookie_jev_qbuf, rec().posts.back().cookie);
    EXPECT_EQ(head->flags_jev_qbuf, JEV_QBUF_POSTED | JEV_QBUF_POOLBUF);
    EXPECT_EQ(head->aop_jev_qbuf.lcnt_jev_aop, 1u);
    EXPECT_EQ(head->aop_jev_qbuf.q_jev_aop, q);
    for (const rest::Post &p : rec().posts) {
      EXPECT_EQ(p.port, q->lport_jev_que);
      EXPECT_EQ(p.vec[0].len_trelk_vec, 1072u);
      EXPECT_EQ(p.flags, 0u);
    }
  }
}

TEST_F(Que, ZeroCopyQueueBuffersCarryKeys) {
  jev_que *q = make_q(4, false, 0, jevfacilZCOPY);
  // A baseline is taken so that only registrations caused by this queue are counted.
  size_t regs = ft().regs.size();
  ASSERT_EQ(jev_create_lque_bufs(q), 1);
  EXPECT_EQ(ft().regs.size(), regs + 1);  // one chunk, one registration
  horvu_mpool *pool = jev_que_lq(q)->pool_jev_lque;
  for (const rest::Post &p : rec().posts) EXPECT_EQ(p.flags, 0x100u);
  for (jev_list *l = jev_que_lq(q)->allbufs_jev_lque.wrplknxt; l != &jev_que_lq(q)->allbufs_jev_lque; l = l->wrplknxt) {
    jev_qbuf *b = jev_qbuf_of_glnk(l);
    EXPECT_EQ(b->flags_jev_qbuf, JEV_QBUF_POSTED | JEV_QBUF_POOLBUF | JEV_QBUF_KEYED);
    EXPECT_EQ(uint64_t(uintptr_t(b->lvec_jev_qbuf[0].key_jev_vec)),
              pool->ops->key_of(pool, reinterpret_cast<void *>(b->lvec_jev_qbuf[0].addr_jev_vec)));
    EXPECT_EQ(b->tvec_jev_qbuf[0].key_trelk_vec,
              static_cast<const void *>(b->lvec_jev_qbuf[0].key_jev_vec->tkey_jev_key));
  }
  release(q);  // the pool goes: its chunk's registration with it
  // The record is already freed; leaving it in qs_ would make TearDown release it a second time.
  qs_.clear();
  EXPECT_EQ(ft().regs.size(), regs);
}

// A post the transport refuses is neither counted nor linked as posted,
// and the queue's creation is told.
TEST_F(Que, RefusedPostIsNotCountedAsPosted) {
  jev_que *q = make_q(8, false);
  jev_lque *lq = jev_que_lq(q);
  // No post has been made before in this test, so the third call is the third buffer of this
  // queue.
  rec().post_fail_at = 3;
  EXPECT_EQ(jev_create_lque_bufs(q), 0);
  EXPECT_EQ(lq->queued_jev_lque, 2u);
  EXPECT_EQ(count(&lq->qbufs_jev_lque), 2u);
  // A buffer joins the list of all buffers before it is posted. Creation stops at the failure,
  // leaving 2 posted and 3 in all, with the refused one at the head.
  EXPECT_EQ(count(&lq->allbufs_jev_lque), 3u);
  jev_qbuf *refused = jev_qbuf_of_glnk(lq->allbufs_jev_lque.wrplknxt);
  EXPECT_EQ(refused->flags_jev_qbuf & JEV_QBUF_POSTED, 0u);
  EXPECT_TRUE(jev_list_unlinked(&refused->lnk_jev_qbuf));
  // The same for an immediate-message buffer on the context's port.
  jev_qbuf *b = jev_alloc_qbuf(ctx_);
  ASSERT_NE(b, nullptr);
  b->post_jev_qbuf = jev_qbuf_ctx;
  // A nonzero post_fail_at overrides post_status in the recorder, so it must be cleared for every
  // post to fail.
  rec().post_fail_at = 0;
  rec().post_status = TRELK_ERROR;
  EXPECT_EQ(jev_qbuf_int(b), JEV_FAIL);
  EXPECT_EQ(b->flags_jev_qbuf & JEV_QBUF_POSTED, 0u);
  EXPECT_TRUE(jev_list_unlinked(&b->lnk_jev_qbuf));
  // Giving the descriptor back passes the posted and on-a-list assertions only because the refused
  // post left neither mark behind.
  jev_dealloc_qbuf(b);
}

// Queue validation warns with the queue-validation id; posting lines carry
// the receive-buffer id; the client-buffer refusals are class 10 (empty
// "%s") or carry the client-buffer id.
TEST_F(Que, TraceSitesOfValidationAndReceiveBuffers) {
  jev_que *drm = make_q(1, true);
  jev_que *plain = make_q(1, false);
  static uint8_t data[2][128];
  jev_vec v{reinterpret_cast<uint64_t>(data[0]), sizeof(data[0]), nullptr};
  {
    rest::RecordingSink s(ctx_);
    EXPECT_EQ(jev_validate_q(drm, msgqitypRQUE), 0);
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, plain, &v, 1, 0, 1), 1u);
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, nullptr, &v, 1, 0, 1), 1u);
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, drm, &v, 1, 0, 1), 0u);
    jev_vec w{reinterpret_cast<uint64_t>(data[1]), sizeof(data[1]), nullptr};
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, drm, &w, 1, 0, 2), 2u);
    jev_que_lq(drm)->flags_jev_lque |= jevlqDELETING;
    // The queue is still full with its 1 buffer, yet the answer is 1 and not 2: deletion is
    // checked before capacity.
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, drm, &w, 1, 0, 2), 1u);
    jev_que_lq(drm)->flags_jev_lque &= ~jevlqDELETING;
  }
  // Captured lines outlive the sink, so they can be checked after the context has its own trace
  // back. The last argument is the level at the site, the third the converted one: 258 arrives as
  // 2 and 256 as 255.
  rest::expect_site("VALIDATE_Q: Q->TYP: 0 expected 1", 0x22100002, 2, 9, 258);
  rest::expect_site("VALIDATE_Q: COULD NOT VALIDATE QUEUE", 0x22100002, 2, 9, 258);
  rest::expect_site("QRCVB:Cannot QRCVB to non DRM Q\n", 0, 255, 10, 256);
  rest::expect_site("Cannot QRCVB to non Lque\n", 0, 255, 10, 256);
  rest::expect_site("QBUF_q: ", 0x22100024, 4, 9, 4);
  rest::expect_site("QRCVB:DRM LQ ", 0x2210000f, 2, 9, 258);
  rest::expect_site("QRCVB:LQUE Deletion in process\n", 0, 255, 10, 256);

  // no descriptor free: the retry line
  jev_que *drm2 = make_q(4, true);
  horvu_mpool *pool = ctx_->qbufpool_jev_ctx;
  // Without a pool no descriptor can be had. The queue has room for 4, so the result of 2 comes
  // from this and not from capacity.
  ctx_->qbufpool_jev_ctx = nullptr;
  {
    rest::RecordingSink s(ctx_);
    EXPECT_EQ(jev_qrcvbuf(ctx_, 0, drm2, &v, 1, 0, 3), 2u);
  }
  // Must be back before TearDown, which returns the posted descriptor of drm to this pool.
  ctx_->qbufpool_jev_ctx = pool;
  rest::expect_site("QRCVB:Unable to allocate qbuf descriptor.\n", 0x2210000f, 2, 10, 258);
}

}  // namespace
