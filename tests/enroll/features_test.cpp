// Whole-recording features: frame counts, the mode-2 ring frames against a direct front-end run,
// the float twin's Q11 conversion and the rounding helper.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/fixed/q_round.h"
#include "enroll/features/RudirEredazFeatureExtraction.h"
#include "gmm/frontend/mfcc_tables.h"
#include "tests/support/gmm_frontend_fixtures.h"

namespace {

// Compares whole-recording feature extraction with independent runs of the same steps. A front end
// set up directly by the test supplies the expected frame counts and the mode-2 frames, while the
// float version is checked by feeding a second instance block by block and rounding its output
// here. Extractors keep state between blocks, so each recording gets a newly initialised one. The
// last test covers the shared rounding helper on its own.
constexpr int kDims = 39;

KenvarUserRecording recordingOf(const std::vector<i16>& v) {
  return KenvarUserRecording(v.data(), static_cast<u32>(v.size()));
}

// The front end run alone with the wrapper's settings: every delivered frame, in order.
std::vector<std::vector<i16>> directFrontEnd(const std::vector<i16>& pcm) {
  _FeatureExtractionParamType p{};
  p.shift = 160;
  p.length = 480;
  p.features = kDims;
  p.window = aHammingTableL16Q13;
  p.deltaMode = 1;
  p.startLevel = 0;
  u32 bytes = 0;
  FeatureExtraction_getTotalBufferSize(&p, &bytes);
  // The front end works in memory supplied by the caller, so its size is asked for first. Whole
  // 64-bit words give 8-byte alignment, and the division rounds up: 100 bytes need 13 words. The
  // vector must live as long as st is used.
  std::vector<u64> work((bytes + 7) / 8);
  _FeatureExtractionDataType st{};
  FeatureExtraction_init(&st, &p, reinterpret_cast<u8*>(work.data()));
  std::vector<std::vector<i16>> frames;
  for (size_t i = 0; i + 160 <= pcm.size(); i += 160) {
    i16* f = nullptr;
    // A return of 0 means that a frame was delivered; the first blocks only fill the window. The
    // values are copied at once because f points to storage handed out by the front end.
    if (FeatureExtraction_extract_feature(&st, pcm.data() + i, &f) == 0) frames.emplace_back(f, f + kDims);
  }
  return frames;
}

std::vector<i16> speechLike(int samples) { return gmmtest::chirp_with_noise(samples, 6000, 400); }

TEST(RecordingFeatures, ShortRecordingsGiveNoFrames) {
  for (int n : {0, 159, 160}) {
    for (int mode : {0, 1, 2}) {
      RudirEredazFeatureExtraction fx;
      ASSERT_EQ(fx.Init(), 0);
      // The 0 case is run with a single sample, so the vector behind the recording is never empty.
      const KenvarAudioFeatureBuffer b = fx.ExtractionFeatures(recordingOf(speechLike(n == 0 ? 1 : n)), mode);
      EXPECT_EQ(b.getNumFrames(), 0u) << n << " samples, mode " << mode;
    }
  }
}

TEST(RecordingFeatures, FrameCountFollowsTheFrontEnd) {
  // Lengths around the normaliser's 30-frame warm-up.
  for (int blocks : {20, 33, 34, 35, 60, 137}) {
    // The 77 extra samples do not fill a block and must not add a frame.
    const std::vector<i16> pcm = speechLike(blocks * 160 + 77);
    const size_t n = directFrontEnd(pcm).size();
    for (int mode : {0, 1, 2}) {
      RudirEredazFeatureExtraction fx;
      ASSERT_EQ(fx.Init(), 0);
      const KenvarAudioFeatureBuffer b = fx.ExtractionFeatures(recordingOf(pcm), mode);
      // With fewer than 30 front-end frames the normaliser never finishes its warm-up and nothing
      // is delivered. From 30 on, the frames held back are delivered too, so the count equals n
      // and not n - 29.
      EXPECT_EQ(b.getNumFrames(), n >= 30 ? n : 0u) << blocks << " blocks, mode " << mode;
      if (b.getNumFrames() > 0) {
        EXPECT_EQ(b.getDimension(), 39u);
      }
      fx.Release();
    }
  }
}

TEST(RecordingFeatures, ArrayFormMatchesTheRecordingForm) {
  std::vector<i16> pcm = speechLike(90 * 160);
  for (int mode : {0, 1, 2}) {
    RudirEredazFeatureExtraction a, b;
    ASSERT_EQ(a.Init(), 0);
    ASSERT_EQ(b.Init(), 0);
    const KenvarAudioFeatureBuffer ref = a.ExtractionFeatures(recordingOf(pcm), mode);
    // The buffer has one frame more than the stated capacity of 90, filled with a marker value, so
    // a write past the capacity shows up.
    std::vector<short> out(39 * 90 + 39, 0x5A5A);
    const u32 n = b.ExtractionFeatures(pcm.data(), static_cast<int>(pcm.size()), mode, out.data(), 90);
    ASSERT_EQ(n, ref.getNumFrames());
    for (u32 f = 0; f < n; ++f)
      for (u32 d = 0; d < 39; ++d) ASSERT_EQ(out[f * 39 + d], ref.features[f][d]) << f << " " << d;
    EXPECT_EQ(out[39 * 90], 0x5A5A);  // nothing past the capacity
  }
  // The capacity bounds what is written.
  RudirEredazFeatureExtraction c;
  ASSERT_EQ(c.Init(), 0);
  std::vector<short> small(39 * 5 + 1, 0x1234);
  // The answer is the number of frames written, 5, and not the number the recording could give.
  EXPECT_EQ(c.ExtractionFeatures(pcm.data(), static_cast<int>(pcm.size()), 0, small.data(), 5), 5u);
  EXPECT_EQ(small[39 * 5], 0x1234);
}

TEST(RecordingFeatures, ModeTwoHandsOutTheRingFrames) {
  // Frame j handed out is the ring slot after the read position moved on: the front end's frame
  // j + 1 while the ring holds it, and for the last one the oldest frame left in the ring. The
  // normaliser stores c0 divided by 4.
  const std::vector<i16> pcm = speechLike(80 * 160);
  const std::vector<std::vector<i16>> direct = directFrontEnd(pcm);
  const size_t n = direct.size();
  ASSERT_GE(n, 30u);
  RudirEredazFeatureExtraction fx;
  ASSERT_EQ(fx.Init(), 0);
  const KenvarAudioFeatureBuffer b = fx.ExtractionFeatures(recordingOf(pcm), 2);
  ASSERT_EQ(b.getNumFrames(), n);
  for (size_t j = 0; j < n; ++j) {
    // If n were 78, frames 0 to 76 would match front-end frames 1 to 77, and the last one, 77,
    // would match frame 48.
    const size_t k = j + 1 < n ? j + 1 : n - 30;
    std::vector<i16> expect = direct[k];
    // The shift rounds towards minus infinity, unlike a division: -5 >> 2 is -2, while -5 / 4 is
    // -1.
    expect[12] = static_cast<i16>(expect[12] >> 2);
    for (int d = 0; d < kDims; ++d) ASSERT_EQ(b.features[j][d], expect[d]) << "frame " << j << " dim " << d;
  }
}

TEST(RecordingFeatures, NormalisedModesDiffer) {
  const std::vector<i16> pcm = speechLike(70 * 160);
  KenvarAudioFeatureBuffer b[3];
  for (int mode = 0; mode < 3; ++mode) {
    RudirEredazFeatureExtraction fx;
    ASSERT_EQ(fx.Init(), 0);
    b[mode] = fx.ExtractionFeatures(recordingOf(pcm), mode);
  }
  auto same = [](const KenvarAudioFeatureBuffer& x, const KenvarAudioFeatureBuffer& y) {
    // Only the first buffer's frame count bounds the loop, so the second must have at least as
    // many. Two empty buffers count as the same, which makes the checks below fail if nothing was
    // extracted.
    for (u32 f = 0; f < x.getNumFrames(); ++f)
      for (u32 d = 0; d < 39; ++d)
        if (x.features[f][d] != y.features[f][d]) return false;
    return true;
  };
  EXPECT_FALSE(same(b[0], b[1]));
  EXPECT_FALSE(same(b[0], b[2]));
}

TEST(RecordingFeatures, ExtractFeatureAnswers) {
  RudirEredazFeatureExtraction fx;
  short* out = nullptr;
  short block[160] = {};
  // The answers are 0 for a delivered frame, 1 for none yet, and 2 for a refused call or nothing
  // left.
  EXPECT_EQ(fx.ExtractFeature(block, 0, &out), 2);  // before Init
  ASSERT_EQ(fx.Init(), 0);
  for (int mode : {-1, 3, 7}) EXPECT_EQ(fx.ExtractFeature(block, mode, &out), 2) << mode;
  EXPECT_EQ(fx.ExtractFeature(block, 0, &out), 1);    // nothing yet
  EXPECT_EQ(fx.ExtractFeature(nullptr, 0, &out), 2);  // nothing left
  fRudirEredazFeatureExtraction ff;
  ff.Init();
  for (int mode : {-1, 3}) EXPECT_EQ(ff.ExtractFeature(block, mode, &out), 2) << mode;
  EXPECT_EQ(ff.ExtractFeature(block, 1, &out), 1);
}

TEST(RecordingFeatures, FloatTwinDeliversRoundedFloatFrames) {
  const std::vector<i16> pcm = speechLike(75 * 160);
  for (int mode : {0, 1, 2}) {
    fRudirEredazFeatureExtraction a, b;
    a.Init();
    b.Init();
    const KenvarAudioFeatureBuffer whole = a.ExtractionFeatures(recordingOf(pcm), mode);
    std::vector<std::vector<short>> frames;
    std::vector<float> block(160);
    float* f = nullptr;
    auto take = [&](float* v) {
      std::vector<short> q(kDims);
      for (int d = 0; d < kDims; ++d) {
        // Independent rounding: half away from zero, clamped.
        const double x = std::trunc(double(v[d]) * 2048.0 + (v[d] >= 0 ? 0.5 : -0.5));
        q[d] = static_cast<short>(std::fmax(-32768.0, std::fmin(32767.0, x)));
      }
      frames.push_back(q);
    };
    for (size_t i = 0; i + 160 <= pcm.size(); i += 160) {
      // The float front end takes the samples scaled by 8, so the test must apply the same factor
      // as the whole-recording path or the frames would differ.
      for (int k = 0; k < 160; ++k) block[k] = float(pcm[i + k]) * 8.0f;
      if (b.ExtractFeature(block.data(), mode, &f) == 0) take(f);
    }
    while (b.ExtractFeature(static_cast<float*>(nullptr), mode, &f) == 0) take(f);
    ASSERT_GE(frames.size(), 30u);
    ASSERT_EQ(whole.getNumFrames(), frames.size()) << mode;
    for (size_t j = 0; j < frames.size(); ++j)
      for (int d = 0; d < kDims; ++d) ASSERT_EQ(whole.features[j][d], frames[j][d]) << mode << " " << j;
  }
}

struct RoundCase {
  double x, scale;
  i64 lo, hi, expect;
};

TEST(QRounding, HalfAwayFromZeroClampedNanToZero) {
  const RoundCase cases[] = {
      {1.00024, 2048, -32768, 32767, 2048},   // 2048.49 + 0.5 truncated
      {-0.00025, 2048, -32768, 32767, -1},    // -0.512 - 0.5 truncated
      {20.0, 2048, -32768, 32767, 32767},     // clamped
      {-20.0, 2048, -32768, 32767, -32768},
      {-1.25, 2048, -32768, 32767, -2560},    // exact
      {0.1f, 16, INT32_MIN, INT32_MAX, 2},    // 1.6
      {-0.1f, 16, INT32_MIN, INT32_MAX, -2},
      {0.5 / 2048, 2048, -32768, 32767, 1},   // a half goes away from zero
      {-0.5 / 2048, 2048, -32768, 32767, -1},
      {std::numeric_limits<double>::quiet_NaN(), 2048, -32768, 32767, 0},
      {std::numeric_limits<double>::infinity(), 128, -32768, 32767, 32767},
  };
  // The order is scale, round, clamp, so infinity ends at the upper bound, while NaN, which has no
  // place in the range, gives 0.
  for (const RoundCase& c : cases) EXPECT_EQ(kv::fx::to_fixed(c.x, c.scale, c.lo, c.hi), c.expect) << c.x;
  EXPECT_EQ(kv::fx::to_q16(1.00024f, 2048.0), 2048);
  // The 16-bit and 32-bit forms take no bounds and clamp to their own type's range, so 1e30 gives
  // INT32_MAX.
  EXPECT_EQ(kv::fx::to_q32(1e30f, 16.0), INT32_MAX);
}

}  // namespace
