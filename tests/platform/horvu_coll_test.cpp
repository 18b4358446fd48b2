// Collections of the core-services stand-in.
#include <gtest/gtest.h>

#include "platform/testing/stub_testing.h"

#include <cstring>
#include <string>

namespace {

// Shaped like a key tracker: four words for the collection, a key pointer
// and the key's length.  The order compares over the FIRST argument's
// length, as a probe carries length 0: it finds by content only when the
// collection passes the stored element first and the probe second.
struct Tracker {
  // tracker_cmp never reads these words. They only put key and keylen where a real tracker would
  // have them, after 32 bytes.
  uint64_t lead[4];
  const char *key;
  uint64_t keylen;
};

// With a stored "bbbb" first and a probe second, x->keylen is 4 and four bytes are compared. The
// other way round x->keylen is 0, memcmp returns 0 for zero bytes, and different keys would come
// out as equal.
uint32_t tracker_cmp(const void *a, const void *b) {
  auto *x = static_cast<const Tracker *>(a);
  auto *y = static_cast<const Tracker *>(b);
  // Two elements sharing one key pointer are equal without a look at the bytes. A test that wants
  // to prove matching by content must therefore keep its keys in separate buffers.
  if (x->key == y->key) return HORVU_CMP_EQUAL;
  int r = std::memcmp(x->key, y->key, x->keylen);
  return r < 0 ? HORVU_CMP_LESS : r > 0 ? HORVU_CMP_GREATER : HORVU_CMP_EQUAL;
}

// 7 is none of the three answers a compare function may give, so an operation that has to compare
// fails.
uint32_t broken_cmp(const void *, const void *) { return 7; }

// Owns one collection from construction to the end of the scope. c stays null when new_coll
// refuses, and add and find dereference it unchecked, so assert on c first wherever creation may
// fail. Don't copy a Coll: both destructors would destroy the same collection.
struct Coll {
  horvu_coll *c = nullptr;
  explicit Coll(horvu_coll_cmp_fn cmp = tracker_cmp, uint32_t max = HORVU_NO_LIMIT) {
    horvu_coll_parms parms{};
    parms.tag = HORVU_COLL_PARMS_TAG;
    parms.flags = 0x80000100;
    parms.memctx = stub::horvu_mem();
    parms.cmp = cmp;
    parms.kind = 1;
    parms.elem_size = sizeof(Tracker);
    parms.max_elems = max;
    parms.name = "TEST COLL";
    c = stub::horvu()->ops->new_coll(stub::horvu(), &parms);
  }
  ~Coll() {
    if (c != nullptr) c->ops->destroy(c);
  }
  // The key must be filled in before insert, because insert compares it with the stored ones. Only
  // the pointer is kept, so the string has to outlive the element. When insert refuses, the
  // element stays allocated until the collection is destroyed.
  Tracker *add(const char *key) {
    auto *t = static_cast<Tracker *>(c->ops->alloc(c, 0));
    if (t == nullptr) return nullptr;
    t->key = key;
    t->keylen = std::strlen(key);
    return c->ops->insert(c, t) != 0 ? t : nullptr;
  }
  Tracker *find(const char *key) {
    Tracker probe{};
    probe.key = key;  // length 0, like a lookup probe
    return static_cast<Tracker *>(c->ops->find(c, &probe));
  }
};

class CollTest : public ::testing::Test {
 protected:
  void SetUp() override { stub::reset(); }
};

TEST_F(CollTest, FindUsesTheOrderWithStoredElementFirst) {
  Coll coll;
  ASSERT_NE(coll.c, nullptr);
  // Keys in separate buffers, so that only the contents can match.
  static const char kB[] = "bbbb", kD[] = "dddd", kF[] = "ffff", kH[] = "hhhh";
  // Inserted out of order on purpose, so the collection has to sort by the compare function and
  // can't rely on arrival order.
  Tracker *d = coll.add(kD);
  Tracker *b = coll.add(kB);
  Tracker *h = coll.add(kH);
  Tracker *f = coll.add(kF);
  ASSERT_TRUE(b && d && f && h);
  struct Case {
    std::string probe;
    Tracker *want;
  } cases[] = {
      {"bbbb", b},       {"dddd", d},       {"ffff", f}, {"hhhh", h},  // equal
      {"aaaa", nullptr},                                               // before all
      {"cccc", nullptr}, {"eeee", nullptr},                            // between
      {"zzzz", nullptr},                                               // after all
  };
  // Each probe lives in its std::string's buffer, never in the static arrays, so a hit can't come
  // from the pointer shortcut in tracker_cmp.
  for (const Case &c : cases) EXPECT_EQ(coll.find(c.probe.c_str()), c.want) << c.probe;
  EXPECT_EQ(stub_horvu_coll_inserted(coll.c), 4);
}

TEST_F(CollTest, InsertRefusesDuplicatesAndForeignElements) {
  Coll one, two;
  ASSERT_NE(one.add("kkkk"), nullptr);
  // Allocated by hand because Coll::add would return null on refusal and lose the element that the
  // next steps go on using.
  auto *dup = static_cast<Tracker *>(one.c->ops->alloc(one.c, 0));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->key, nullptr) << "elements are zeroed";
  dup->key = "kkkk";
  dup->keylen = 4;
  EXPECT_EQ(one.c->ops->insert(one.c, dup), 0) << "equal key already there";
  // The second collection is empty, so an equal key can't be the reason for this refusal; only the
  // element's origin can.
  EXPECT_EQ(two.c->ops->insert(two.c, dup), 0) << "element of another collection";
  // The new key also has four characters, so keylen stays right. A refused insert leaves the
  // element usable for another try.
  dup->key = "llll";
  EXPECT_NE(one.c->ops->insert(one.c, dup), 0);
  EXPECT_EQ(one.c->ops->insert(one.c, dup), 0) << "already inserted";
  EXPECT_EQ(one.find("llll"), dup);
}

TEST_F(CollTest, FreeingAnInsertedElementTakesItOutOfTheOrder) {
  Coll coll;
  Tracker *a = coll.add("aaaa");
  Tracker *b = coll.add("bbbb");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(coll.c->ops->free(coll.c, a, a), HORVU_OK);        // asked to remove it
  EXPECT_EQ(coll.c->ops->free(coll.c, b, nullptr), HORVU_OK);  // not asked: removed all the same
  EXPECT_EQ(coll.find("aaaa"), nullptr);
  EXPECT_EQ(coll.find("bbbb"), nullptr);
  EXPECT_EQ(stub_horvu_coll_inserted(coll.c), 0);
  // The inserted count covers elements in the order, the live count those allocated and not yet
  // freed. Both must fall to 0 here.
  EXPECT_EQ(stub_horvu_coll_live(coll.c), 0);
  EXPECT_NE(coll.add("aaaa"), nullptr);
}

TEST_F(CollTest, BadInputAndBrokenOrder) {
  Coll coll, broken(broken_cmp), capped(tracker_cmp, 1);
  Tracker *a = coll.add("aaaa");
  ASSERT_NE(a, nullptr);
  Tracker *loose = static_cast<Tracker *>(coll.c->ops->alloc(coll.c, 0));
  const horvu_coll_ops *ops = coll.c->ops;
  Tracker stack{};
  // The calls run while the array is being initialised, in the order written; the loop below only
  // reports the stored results.
  struct Case {
    const char *what;
    bool ok;
  } cases[] = {
      {"alloc on NULL", ops->alloc(nullptr, 0) == nullptr},
      {"insert on NULL", ops->insert(nullptr, a) == 0},
      {"insert a stack record", ops->insert(coll.c, &stack) == 0},
      {"find on NULL", ops->find(nullptr, &stack) == nullptr},
      {"find NULL probe", ops->find(coll.c, nullptr) == nullptr},
      {"free NULL element", ops->free(coll.c, nullptr, nullptr) == HORVU_EINVAL},
      {"free a stack record", ops->free(coll.c, &stack, nullptr) == HORVU_EINVAL},
      {"free with another element to remove", ops->free(coll.c, loose, a) == HORVU_EINVAL},
      {"destroy NULL", ops->destroy(nullptr) == HORVU_EINVAL},
      {"reserved slot", ops->rsvd3(coll.c) == nullptr},
  };
  for (const Case &c : cases) EXPECT_TRUE(c.ok) << c.what;
  EXPECT_EQ(coll.find("aaaa"), a) << "nothing disturbed";
  EXPECT_EQ(ops->free(coll.c, loose, nullptr), HORVU_OK);
  EXPECT_EQ(ops->free(coll.c, loose, nullptr), HORVU_EINVAL) << "freed twice";

  // A compare answer outside {0, 1, 2} fails the operation instead of
  // guessing an order.
  ASSERT_NE(broken.add("xxxx"), nullptr);  // the first needs no comparison
  // The second insert has to compare with "xxxx", gets 7 and is refused. The lookup after it fails
  // the same way, although "xxxx" is stored.
  EXPECT_EQ(broken.add("yyyy"), nullptr);
  EXPECT_EQ(broken.find("xxxx"), nullptr);

  ASSERT_NE(capped.add("one"), nullptr);
  // The limit of 1 already applies at alloc, before any insert.
  EXPECT_EQ(capped.c->ops->alloc(capped.c, 0), nullptr) << "element limit";

  horvu_ctx *h = stub::horvu();
  horvu_coll_parms parms{};
  EXPECT_EQ(h->ops->new_coll(h, nullptr), nullptr);
  EXPECT_EQ(h->ops->new_coll(h, &parms), nullptr) << "no tag";
  parms.tag = HORVU_COLL_PARMS_TAG;
  parms.elem_size = 8;
  EXPECT_EQ(h->ops->new_coll(h, &parms), nullptr) << "no compare function";
}

TEST_F(CollTest, DestroyReleasesEveryElement) {
  // Compared as differences, so the test doesn't depend on what else is counted at its start.
  struct stub_horvu_counts before = stub::horvu_counts();
  {
    Coll coll;
    coll.add("aaaa");
    coll.add("bbbb");
    // The returned pointer is dropped, so only the collection itself can still release this
    // element when coll goes out of scope.
    coll.c->ops->alloc(coll.c, 0);  // allocated, never inserted
    EXPECT_EQ(stub::horvu_counts().coll_elems, before.coll_elems + 3);
  }
  struct stub_horvu_counts after = stub::horvu_counts();
  EXPECT_EQ(after.coll_elems, before.coll_elems);
  EXPECT_EQ(after.colls, before.colls);
}

}  // namespace
