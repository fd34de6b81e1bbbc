/*
 * Follows reference counts through copying, assignment, decref and scope exit, for handles to a
 * single object and for handles to an array. A counter raised by the destructor of the test object
 * shows when, and how often, that object is destroyed. The array handle copies its input once on
 * construction, and later copies of the handle share that block.
 */
#include "zeb/zeb_shared_ptr.h"

#include <gtest/gtest.h>

namespace {

struct Base {
  virtual ~Base() = default;
};

struct Counted : Base {
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  // The counter belongs to the test and must outlive the object.
  ~Counted() override { ++*destroyed_; }
  int* destroyed_;
};

TEST(ZebSharedPtr, LastReleaseDestroysOnceAndEmptiesHandle) {
  int destroyed = 0;
  {
    zeb::shared_ptr<Base> a(new Counted(&destroyed));
    EXPECT_EQ(a.use_count(), 1u);
    zeb::shared_ptr<Base> b(a);
    zeb::shared_ptr<Base> c;
    c = b;
    EXPECT_EQ(a.use_count(), 3u);
    b.decref();  // not the last: the object stays, b is empty
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(a.use_count(), 2u);
    b = zeb::shared_ptr<Base>();  // no second release
    EXPECT_EQ(a.use_count(), 2u);
    c = a;  // same target: count unchanged
    EXPECT_EQ(a.use_count(), 2u);
    c.decref();
    a.decref();  // last reference: destroyed through the virtual destructor
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(a.use_count(), 0u);
    // c was emptied by its own decref. Had it kept its pointer, this assignment would reach an
    // object already destroyed.
    c = zeb::shared_ptr<Base>();
  }
  // Leaving the scope destroyed three empty handles, which must not add to the count.
  EXPECT_EQ(destroyed, 1);
}

TEST(ZebSharedPtr, ConvertsToBaseAndShares) {
  int destroyed = 0;
  zeb::shared_ptr<Counted> derived(new Counted(&destroyed));
  {
    zeb::shared_ptr<Base> base(derived);
    EXPECT_EQ(derived.use_count(), 2u);
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(derived.use_count(), 1u);
  zeb::shared_ptr<Counted> empty(nullptr);
  EXPECT_EQ(empty.use_count(), 0u);
}

TEST(ZebArraySharedPtr, DeepCopyOfSamplesAndSharing) {
  short samples[] = {1, -2, 3};
  zeb::array_shared_ptr<short> a(samples, 3);
  // Changing the source afterwards shows that the handle owns its own copy.
  samples[0] = 100;
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a.use_count(), 1u);
  zeb::array_shared_ptr<short> b(a);
  EXPECT_EQ(b.get(), a.get());
  EXPECT_EQ(a.use_count(), 2u);

  // Length 0 gives an empty handle even though the source pointer is valid.
  zeb::array_shared_ptr<short> none(samples, 0);
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_EQ(none.use_count(), 0u);
}

TEST(ZebArraySharedPtr, SelfAssignAndLastRelease) {
  short samples[] = {5, 6};
  zeb::array_shared_ptr<short> a(samples, 2);
  const zeb::array_shared_ptr<short>& alias = a;
  // a is the sole owner here, so an assignment that released the old array first would free the
  // one it is about to keep.
  a = alias;
  EXPECT_EQ(a.use_count(), 1u);
  EXPECT_EQ(a[1], 6);

  zeb::array_shared_ptr<short> b(a);
  b = zeb::array_shared_ptr<short>();  // not the last: a keeps the array
  EXPECT_EQ(a.use_count(), 1u);
  EXPECT_EQ(b.get(), nullptr);
  a = zeb::array_shared_ptr<short>();  // the last: freed (the leak checker sees the rest)
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(a.use_count(), 0u);
}

}  // namespace
