// Second-stage verification recordings: construction, sharing, clone and select.
#include <gtest/gtest.h>

#include <vector>

#include "Zazaridiru2UserRecording.h"

namespace {

// Neighbours differ by 7, so a shifted or truncated copy compares unequal. With n = 50 the values
// run from -300 to 43, well inside short.
std::vector<short> ramp(u32 n) {
  std::vector<short> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<short>(i * 7 - 300);
  return v;
}

// An empty recording holds a null array, so the count is tested before a range is built from the
// pointer.
std::vector<short> contents(const Zazaridiru2UserRecording& r) {
  return r.numSamples == 0 ? std::vector<short>() : std::vector<short>(r.samples.get(), r.samples.get() + r.numSamples);
}

TEST(Zazaridiru2UserRecording, ConstructionCopiesAndShares) {
  std::vector<short> pcm = ramp(50);
  zazaridiru2_user_recording record{pcm.data(), 50};
  const Zazaridiru2UserRecording fromRecord(&record);
  const Zazaridiru2UserRecording fromSamples(pcm.data(), 50);
  pcm[3] = 1234;  // both hold their own copies
  EXPECT_EQ(contents(fromRecord), contents(fromSamples));
  // Still -279, the value from before the write of 1234 to the source.
  EXPECT_EQ(fromRecord.samples[3], static_cast<short>(3 * 7 - 300));
  EXPECT_NE(fromRecord.samples.get(), fromSamples.samples.get());

  // Empty ones: default, count 0, a null record; a null pointer with a count gives zeros.
  zazaridiru2_user_recording none{pcm.data(), 0};
  for (const Zazaridiru2UserRecording& e :
       {Zazaridiru2UserRecording(), Zazaridiru2UserRecording(&none), Zazaridiru2UserRecording(nullptr),
        Zazaridiru2UserRecording(pcm.data(), 0)}) {
    EXPECT_EQ(e.numSamples, 0u);
    EXPECT_EQ(e.samples.get(), nullptr);
  }
  // A count without a source still allocates: five samples, all zero.
  const Zazaridiru2UserRecording toFill(nullptr, 5);
  EXPECT_EQ(contents(toFill), std::vector<short>(5, 0));

  // Copies share the array; clone does not.
  Zazaridiru2UserRecording copy(fromSamples);
  Zazaridiru2UserRecording assigned;
  assigned = copy;
  EXPECT_EQ(copy.samples.get(), fromSamples.samples.get());
  EXPECT_EQ(assigned.samples.get(), fromSamples.samples.get());
  // The three owners are fromSamples, copy and assigned.
  EXPECT_EQ(fromSamples.samples.use_count(), 3u);
  // Self-assignment must neither drop the array nor add an owner, so the count stays at 3.
  Zazaridiru2UserRecording& self = assigned;
  assigned = self;
  EXPECT_EQ(fromSamples.samples.use_count(), 3u);
  const Zazaridiru2UserRecording cloned = fromSamples.clone();
  EXPECT_NE(cloned.samples.get(), fromSamples.samples.get());
  EXPECT_EQ(contents(cloned), contents(fromSamples));
  EXPECT_EQ(Zazaridiru2UserRecording().clone().numSamples, 0u);
}

TEST(Zazaridiru2UserRecording, SelectBounds) {
  const std::vector<short> pcm = ramp(40);
  // want is the return value of select, count the number of samples held afterwards.
  struct Case {
    u32 first, last, want, count;
  };
  // Both bounds are inclusive, so 3..12 keeps 10 samples. first must be below last and last below
  // the count: 10..10 and 0..40 are refused, and a refusal leaves all 40 samples in place.
  const Case cases[] = {
      {10, 10, 0xFFFFFFFFu, 40}, {11, 10, 0xFFFFFFFFu, 40}, {0, 40, 0xFFFFFFFFu, 40},
      {5, 41, 0xFFFFFFFFu, 40},  {0, 39, 0, 40},            {3, 12, 0, 10},
  };
  for (const Case& c : cases) {
    const Zazaridiru2UserRecording original(pcm.data(), 40);
    Zazaridiru2UserRecording r = original;
    EXPECT_EQ(r.select(c.first, c.last), c.want) << c.first << ".." << c.last;
    ASSERT_EQ(r.numSamples, c.count);
    const u32 from = c.want == 0 ? c.first : 0;
    EXPECT_EQ(contents(r), std::vector<short>(pcm.begin() + from, pcm.begin() + from + c.count));
    EXPECT_EQ(contents(original), pcm);  // the shared array is never changed
    if (c.want == 0) {
      // Even the full range 0..39 moves r to a new array, which is what keeps the other owner
      // unaffected.
      EXPECT_NE(r.samples.get(), original.samples.get());
    }
  }
  Zazaridiru2UserRecording empty;
  EXPECT_EQ(empty.select(0, 0), 0xFFFFFFFFu);
}

}  // namespace
