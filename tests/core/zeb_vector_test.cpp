/*
 * Pins down the vector's memory layout, its growth steps and the rules for copying, assigning and
 * resizing. Raw words read straight from the object show size, capacity and data, while an element
 * type that counts its live payloads exposes leaks and double releases. That counter is shared by
 * the tests, so each one relies on the earlier ones having released their elements. Several rules
 * differ from std::vector, such as growth by a fixed 16 slots and an empty source being ignored on
 * assignment.
 */
#include "zeb/zeb_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Element with owned storage; an all-zero object is the empty value. Counts live payloads.
struct Tracked {
  static int live;
  int* p = nullptr;
  Tracked() = default;
  explicit Tracked(int v) : p(new int(v)) { ++live; }
  // Each copy owns its own int, so every payload is deleted once. Copying an empty object stays
  // empty and uncounted.
  Tracked(const Tracked& o) : p(o.p != nullptr ? new int(*o.p) : nullptr) {
    if (p != nullptr) ++live;
  }
  // With assignment deleted, vector code instantiated for this type has to construct elements in
  // place; assigning one would not compile.
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (p != nullptr) --live;
    delete p;
  }
};
int Tracked::live = 0;

struct Words {
  u64 size, capacity;
  const void* data;
};

template <typename V>
Words rawWords(const V& v) {
  Words w;
  // An added member would change the size and stop the build here, before the copy could read the
  // wrong words.
  static_assert(sizeof(V) == sizeof(Words));
  std::memcpy(&w, &v, sizeof(w));
  return w;
}

using IntVec = zeb::vector<int>;
using NestedVec = zeb::vector<zeb::vector<int>>;

TEST(ZebVector, LayoutIsSizeCapacityData) {
  zeb::vector<short> v;
  Words w = rawWords(v);
  EXPECT_EQ(w.size, 0u);
  EXPECT_EQ(w.capacity, 0u);
  EXPECT_EQ(w.data, nullptr);
  v.push_back(3);
  w = rawWords(v);
  EXPECT_EQ(w.size, 1u);
  EXPECT_EQ(w.capacity, 16u);
  EXPECT_EQ(w.data, v.data());
}

TEST(ZebVector, PushBackGrowsBySixteen) {
  IntVec v;
  // Growth happens only when the block is full: push 16 still fits, push 17 gives 32, and push 33
  // gives 48, where doubling would give 64.
  const u64 expectedCapacity[] = {16, 16, 32, 32, 48};
  const int pushes[] = {1, 16, 17, 32, 33};
  int pushed = 0;
  for (int step = 0; step < 5; ++step) {
    while (pushed < pushes[step]) v.push_back(pushed++);
    EXPECT_EQ(v.size(), static_cast<u64>(pushed));
    EXPECT_EQ(v.capacity(), expectedCapacity[step]) << "after " << pushed << " pushes";
  }
  for (int i = 0; i < pushed; ++i) EXPECT_EQ(v[i], i);
}

TEST(ZebVector, PushBackOfOwnElementAcrossGrowth) {
  zeb::vector<Tracked> v;
  for (int i = 0; i < 16; ++i) v.push_back(Tracked(i));
  ASSERT_EQ(v.capacity(), 16u);
  v.push_back(v[3]);  // the source lives in the block that growth replaces
  ASSERT_EQ(v.size(), 17u);
  EXPECT_EQ(*v[16].p, 3);
  // Sixteen originals plus the new copy: growth neither leaked a payload nor lost one.
  EXPECT_EQ(Tracked::live, 17);
}

TEST(ZebVector, ResizeIsExactAndZeroFills) {
  IntVec v;
  for (int i = 1; i <= 20; ++i) v.push_back(i);
  ASSERT_EQ(v.capacity(), 32u);
  v.resize(40);  // beyond the capacity: exactly 40 slots
  EXPECT_EQ(v.capacity(), 40u);
  EXPECT_EQ(v.size(), 40u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(v[i], i + 1);
  for (int i = 20; i < 40; ++i) EXPECT_EQ(v[i], 0);
  v.resize(5);  // shrinking keeps the capacity
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(v.capacity(), 40u);
  // Slots 5 to 7 held 6, 7 and 8 before the shrink, so the zeros checked below must be written
  // during this call.
  v.resize(8);  // regrown slots are zero again
  EXPECT_EQ(v[4], 5);
  for (int i = 5; i < 8; ++i) EXPECT_EQ(v[i], 0);

  NestedVec nested;
  nested.resize(3);
  for (u64 i = 0; i < 3; ++i) {
    Words w = rawWords(nested[i]);
    EXPECT_EQ(w.size, 0u);
    EXPECT_EQ(w.capacity, 0u);
    EXPECT_EQ(w.data, nullptr);
  }
  // A zero-filled slot is already a usable empty vector.
  nested[1].push_back(9);
  EXPECT_EQ(nested[1][0], 9);
}

TEST(ZebVector, AdjustBlockBelowSizeDestroysTailOnly) {
  {
    zeb::vector<Tracked> v;
    for (int i = 0; i < 3; ++i) v.push_back(Tracked(i));
    EXPECT_EQ(Tracked::live, 3);
    // Elements 1 and 2 are destroyed, but size stays 3 and the block stays at 16 slots, so a
    // caller that wants a shorter vector must still change the size.
    v.adjustBlock(1);
    EXPECT_EQ(Tracked::live, 1);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.capacity(), 16u);
    EXPECT_EQ(v[1].p, nullptr);  // destroyed slots are left empty
    EXPECT_EQ(*v[0].p, 0);
    v.adjustBlock(10);  // within the capacity: nothing happens
    EXPECT_EQ(v.capacity(), 16u);
  }
  EXPECT_EQ(Tracked::live, 0);  // destruction released the rest exactly once
}

TEST(ZebVector, AssignIsExactAndHandlesOwnRange) {
  const int src[] = {4, 5, 6, 7, 8};
  IntVec v;
  v.assign(src, src + 5);
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(v.capacity(), 5u);
  EXPECT_EQ(v[4], 8);
  // An empty range sets the size to 0 and keeps the block, unlike assignment from an empty vector,
  // which changes nothing.
  v.assign(src, src);
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.capacity(), 5u);

  zeb::vector<Tracked> t;
  for (int i = 0; i < 4; ++i) t.push_back(Tracked(i * 10));
  // The sources 10 and 20 must be copied before the old elements are destroyed. The live count of
  // 2 below shows that all four old ones were released.
  t.assign(t.data() + 1, t.data() + 3);  // a range inside the vector itself
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(*t[0].p, 10);
  EXPECT_EQ(*t[1].p, 20);
  EXPECT_EQ(Tracked::live, 2);
}

TEST(ZebVector, FillConstructorIsExact) {
  zeb::vector<Tracked> v(5, Tracked(42));
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(v.capacity(), 5u);
  EXPECT_EQ(*v[4].p, 42);
  IntVec empty(0, 1);
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(ZebVector, CopyOfNestedVectorIsDeepWithExactCapacities) {
  NestedVec src;
  // Pushing grows the inner vectors to capacities 16, 0 and 32, so copies with 3, 0 and 17 are
  // sized by element count.
  const u64 innerSizes[] = {3, 0, 17};
  for (u64 n : innerSizes) {
    zeb::vector<int> inner;
    for (u64 i = 0; i < n; ++i) inner.push_back(static_cast<int>(i * 2));
    src.push_back(inner);
  }
  NestedVec copy(src);
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.capacity(), 3u);
  for (u64 k = 0; k < 3; ++k) {
    EXPECT_EQ(copy[k].size(), innerSizes[k]);
    EXPECT_EQ(copy[k].capacity(), innerSizes[k]);
    // The empty case is split off because innerSizes[k] - 1 would wrap around at 0.
    if (innerSizes[k] == 0) {
      EXPECT_EQ(copy[k].data(), nullptr);
    } else {
      EXPECT_NE(copy[k].data(), src[k].data());
      EXPECT_EQ(copy[k][innerSizes[k] - 1], static_cast<int>((innerSizes[k] - 1) * 2));
    }
  }
  src[0][0] = 99;
  EXPECT_EQ(copy[0][0], 0);
}

TEST(ZebVector, AssignmentRules) {
  IntVec target;
  for (int i = 0; i < 3; ++i) target.push_back(i + 1);
  const IntVec empty;
  target = empty;  // an empty source leaves the target as it was
  ASSERT_EQ(target.size(), 3u);
  EXPECT_EQ(target[2], 3);
  const IntVec& alias = target;
  target = alias;  // self-assignment
  ASSERT_EQ(target.size(), 3u);
  // Still the first block of 16: a self-assignment that copied would risk releasing its own
  // source.
  EXPECT_EQ(target.capacity(), 16u);

  IntVec small;
  small.push_back(7);
  target = small;  // fits: the capacity stays
  EXPECT_EQ(target.size(), 1u);
  EXPECT_EQ(target.capacity(), 16u);
  EXPECT_EQ(target[0], 7);

}

}  // namespace
