// Recordings, segments and feature buffers.
#include <gtest/gtest.h>

#include <vector>

#include "KenvarAudioFeatureBuffer.h"
#include "KenvarUserRecording.h"
#include "kenvarsoundmodel2vendor.h"

namespace {

// Sample i holds i * 7 - 300, so neighbours differ and a slice taken at the wrong offset shows up:
// sample 0 is -300 and sample 10 is -230. The subtraction wraps in unsigned arithmetic for small
// i, and the cast to short brings the negative value back.
std::vector<short> ramp(u32 n) {
  std::vector<short> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<short>(i * 7 - 300);
  return v;
}

// The count is asserted first because the loop reads n values from both sides, and the null check
// comes before the first index. A failed ASSERT leaves only this helper; the calling test goes on.
void expectSamples(const KenvarUserRecording& r, const short* want, u32 n) {
  ASSERT_EQ(r.numSamples, n);
  ASSERT_NE(r.samples.get(), nullptr);
  for (u32 i = 0; i < n; ++i) ASSERT_EQ(r.samples[i], want[i]) << "sample " << i;
}

TEST(KenvarUserRecording, ConstructorsCopyOrStayEmpty) {
  std::vector<short> pcm = ramp(50);
  KenvarUserRecording fromSamples(pcm.data(), 50);
  pcm[0] = 999;  // the recording holds its own copy
  EXPECT_EQ(fromSamples.samples[0], -300);

  // pcm[0] is 999 by now, so this record carries the changed value. The contents must match while
  // the address must differ.
  kenvar_user_recording rec{pcm.data(), 50};
  KenvarUserRecording fromRecord(&rec);
  expectSamples(fromRecord, pcm.data(), 50);
  EXPECT_NE(fromRecord.samples.get(), pcm.data());

  // A count of 0 wins over a valid pointer: the recording stays empty with a null array, not one
  // of length zero.
  kenvar_user_recording none{pcm.data(), 0};
  const KenvarUserRecording empties[] = {KenvarUserRecording(), KenvarUserRecording(&none),
                                         KenvarUserRecording(pcm.data(), 0), KenvarUserRecording(nullptr, 0)};
  for (const KenvarUserRecording& e : empties) {
    EXPECT_EQ(e.numSamples, 0u);
    EXPECT_EQ(e.samples.get(), nullptr);
  }

  // A null pointer with a count gives zeros.
  kenvar_user_recording nullData{nullptr, 8};
  const short zeros[8] = {};
  expectSamples(KenvarUserRecording(&nullData), zeros, 8);
  expectSamples(KenvarUserRecording(nullptr, 8), zeros, 8);
}

TEST(KenvarUserRecording, CopiesShareCloneDoesNot) {
  const std::vector<short> pcm = ramp(30);
  KenvarUserRecording a(pcm.data(), 30);
  // Copy construction and assignment share one counted array, so the count rises by one for each
  // holder: a, b, then c.
  KenvarUserRecording b(a);
  EXPECT_EQ(b.samples.get(), a.samples.get());
  EXPECT_EQ(a.samples.use_count(), 2u);
  KenvarUserRecording c;
  c = a;
  EXPECT_EQ(a.samples.use_count(), 3u);
  KenvarUserRecording& self = c;
  c = self;  // self-assignment keeps the count
  EXPECT_EQ(a.samples.use_count(), 3u);
  // clone() allocates its own array with a count of 1 and leaves the count of a at 3.
  KenvarUserRecording d = a.clone();
  EXPECT_NE(d.samples.get(), a.samples.get());
  EXPECT_EQ(d.samples.use_count(), 1u);
  expectSamples(d, pcm.data(), 30);
  // Assigning an empty recording gives up the share c held, so the count falls from 3 to 2, for a
  // and b.
  c = KenvarUserRecording();
  EXPECT_EQ(a.samples.use_count(), 2u);
  EXPECT_EQ(c.numSamples, 0u);
}

TEST(KenvarUserRecording, SelectTable) {
  const u32 n = 40;
  const std::vector<short> pcm = ramp(n);
  struct Case {
    u32 first, last, answer, count;
  };
  // Both bounds are inclusive: 10..19 gives 10 samples and 0..39 gives all 40. With last at
  // 0xFFFFFFFF, last + 1 wraps to 0 in 32 bits, so a range check built on that sum would let the
  // row through.
  const Case cases[] = {
      {5, 5, 1, n},          // one sample is refused
      {6, 5, 1, n},          // reversed
      {0, n - 1, 0, n},      // everything, in a new array
      {0, n, 1, n},          // last past the end
      {10, 19, 0, 10},       // an inner piece
      {39, 0xFFFFFFFFu, 1, n},
  };
  for (const Case& c : cases) {
    // A fresh recording for each row keeps a successful select from shortening the input of the
    // next one.
    KenvarUserRecording r(pcm.data(), n);
    const short* before = r.samples.get();
    EXPECT_EQ(r.select(c.first, c.last), c.answer) << c.first << ".." << c.last;
    if (c.answer == 0) {
      // Only the addresses are compared, the old array is not read. The check needs the new array
      // to be allocated before the old one is released, or the same address could come back.
      EXPECT_NE(r.samples.get(), before);
      expectSamples(r, pcm.data() + c.first, c.count);
    } else {
      EXPECT_EQ(r.samples.get(), before);
      EXPECT_EQ(r.numSamples, n);
    }
  }
}

TEST(KenvarUserRecording, SelectOnACopyLeavesTheOriginalWhole) {
  const std::vector<short> pcm = ramp(40);
  KenvarUserRecording original(pcm.data(), 40);
  KenvarUserRecording copy = original;
  // The select gives the copy a new array and drops its share of the old one, so the original is
  // left as the sole holder with a count of 1.
  ASSERT_EQ(copy.select(10, 19), 0u);
  expectSamples(copy, pcm.data() + 10, 10);
  expectSamples(original, pcm.data(), 40);
  EXPECT_EQ(original.samples.use_count(), 1u);
}

TEST(KenvarUserRecordingSegment, ConstructorsAndSelect) {
  const std::vector<short> pcm = ramp(320);
  KenvarUserRecording r(pcm.data(), 320);
  const KenvarUserRecordingSegment plain;
  const KenvarUserRecordingSegment two(r, 12.5f);
  // Neither constructor takes frame bounds, so all four must read -1, the mark for not set.
  for (const KenvarUserRecordingSegment* s : {&plain, &two}) {
    EXPECT_EQ(s->beginFrame, -1);
    EXPECT_EQ(s->endFrame, -1);
    EXPECT_EQ(s->speechBeginFrame, -1);
    EXPECT_EQ(s->speechEndFrame, -1);
  }
  EXPECT_EQ(plain.snr, 0.0f);
  EXPECT_EQ(plain.recording.numSamples, 0u);
  EXPECT_EQ(two.snr, 12.5f);
  EXPECT_EQ(two.recording.samples.get(), r.samples.get());

  // Argument order: detector bounds, then the widened ones.
  KenvarUserRecordingSegment six(r, 3.0f, 50, 120, 20, 150);
  // Four different numbers are used so that any swapped pair of arguments fails here.
  EXPECT_EQ(six.speechBeginFrame, 50);
  EXPECT_EQ(six.speechEndFrame, 120);
  EXPECT_EQ(six.beginFrame, 20);
  EXPECT_EQ(six.endFrame, 150);
  // select counts samples, not frames: 100..199 keeps 100 samples and the frame bounds stay as
  // they were. r shared the array before the call and must still see all 320 samples.
  EXPECT_EQ(six.select(100, 199), 0u);
  expectSamples(six.recording, pcm.data() + 100, 100);
  EXPECT_EQ(six.beginFrame, 20);
  expectSamples(r, pcm.data(), 320);
  // Index 3 is inside the 100 samples left, so the refusal comes from the one-sample rule and not
  // from the range.
  EXPECT_EQ(six.select(3, 3), 1u);
}

TEST(KenvarUserRecording, VectorsShareSamples) {
  const std::vector<short> pcm = ramp(10);
  KenvarUserRecording r(pcm.data(), 10);
  zeb::vector<KenvarUserRecording> list;
  list.resize(20);  // zero-filled slots are empty recordings
  for (int i = 0; i < 20; ++i) list[i] = r;
  // Twenty slots plus r itself make 21 holders of one array.
  EXPECT_EQ(r.samples.use_count(), 21u);
  zeb::vector<KenvarUserRecordingSegment> segs;
  segs.push_back(KenvarUserRecordingSegment(r, 1.0f));
  zeb::vector<KenvarUserRecordingSegment> copy;
  copy = segs;
  EXPECT_EQ(copy[0].recording.samples.get(), r.samples.get());
}

// Rows may differ in length, which the getter tests use to reach a dimension that one frame has
// and another lacks.
zeb::vector<zeb::vector<short>> frames(std::initializer_list<std::initializer_list<short>> rows) {
  zeb::vector<zeb::vector<short>> out;
  for (auto row : rows) {
    zeb::vector<short> f;
    for (short v : row) f.push_back(v);
    out.push_back(f);
  }
  return out;
}

TEST(KenvarAudioFeatureBuffer, GettersTable) {
  const KenvarAudioFeatureBuffer empty;
  EXPECT_EQ(empty.getNumFrames(), 0u);
  EXPECT_EQ(empty.getDimension(), 0u);

  const KenvarAudioFeatureBuffer b(frames({{2048, -32768, 1}, {-2048, 1024}}));
  EXPECT_EQ(b.getNumFrames(), 2u);
  EXPECT_EQ(b.getDimension(), 3u);

  struct Case {
    u32 frame, dim;
    int answer;
    short value;
    float real;
  };
  // The float value is the stored short divided by 2048, so -32768 gives -16 and 1024 gives 0.5,
  // both exact. Frame 1 has two values, so (1, 2) is refused although getDimension() says 3.
  const Case cases[] = {
      {0, 0, 0, 2048, 1.0f}, {0, 1, 0, -32768, -16.0f}, {0, 2, 0, 1, 1.0f / 2048.0f},
      {1, 0, 0, -2048, -1.0f}, {1, 1, 0, 1024, 0.5f},  {1, 2, -1, 0, 0.0f},
      {2, 0, -1, 0, 0.0f},
  };
  for (const Case& c : cases) {
    // The 77 shows that a refused read leaves the caller's variable alone.
    short v = 77;
    float f = 77.0f;
    EXPECT_EQ(b.getFeature(c.frame, c.dim, v), c.answer);
    EXPECT_EQ(b.getFloatFeature(c.frame, c.dim, f), c.answer);
    EXPECT_EQ(v, c.answer == 0 ? c.value : 77);
    EXPECT_EQ(f, c.answer == 0 ? c.real : 77.0f);
  }
}

TEST(KenvarAudioFeatureBuffer, GetFeatureAppendsFloatFeatureResizes) {
  const KenvarAudioFeatureBuffer b(frames({{1, 2, 3}, {4096}}));
  zeb::vector<short> out;
  out.push_back(-5);
  ASSERT_EQ(b.getFeature(0, out), 0);
  ASSERT_EQ(b.getFeature(0, out), 0);
  const short want[] = {-5, 1, 2, 3, 1, 2, 3};
  ASSERT_EQ(out.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], want[i]);
  EXPECT_EQ(b.getFeature(2, out), -1);
  EXPECT_EQ(out.size(), 7u);

  // The float form replaces the content: five values shrink to the one of frame 1, and 4096 / 2048
  // is 2. The refused call for frame 9 neither clears nor resizes.
  zeb::vector<float> real(5, 9.0f);
  ASSERT_EQ(b.getFloatFeature(1, real), 0);
  ASSERT_EQ(real.size(), 1u);
  EXPECT_EQ(real[0], 2.0f);
  EXPECT_EQ(b.getFloatFeature(9, real), -1);
  EXPECT_EQ(real.size(), 1u);
}

TEST(KenvarAudioFeatureBuffer, CopiesAreDeepAndEmptyAssignmentKeepsTheTarget) {
  KenvarAudioFeatureBuffer a(frames({{1, 2}, {3, 4}}));
  KenvarAudioFeatureBuffer b(a);
  // The source is changed after b was copied and before c is assigned, so b must keep 1 and c must
  // take 100.
  a.features[0][0] = 100;
  EXPECT_EQ(b.features[0][0], 1);
  KenvarAudioFeatureBuffer c(frames({{9}}));
  c = a;
  EXPECT_EQ(c.getNumFrames(), 2u);
  EXPECT_EQ(c.features[0][0], 100);
  EXPECT_NE(c.features[0].data(), a.features[0].data());

  // The trap: reusing one buffer for the next recording keeps the old frames when the next one
  // has none. Callers build a fresh buffer per recording.
  KenvarAudioFeatureBuffer reused(frames({{5, 6}}));
  reused = KenvarAudioFeatureBuffer();
  EXPECT_EQ(reused.getNumFrames(), 1u);
  KenvarAudioFeatureBuffer fresh;
  EXPECT_EQ(fresh.getNumFrames(), 0u);

  zeb::vector<KenvarAudioFeatureBuffer> list;
  list.push_back(b);
  list.push_back(c);
  EXPECT_EQ(list[1].features[1][1], 4);
  list.resize(1);
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
