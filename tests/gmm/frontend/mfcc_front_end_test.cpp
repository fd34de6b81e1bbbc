// Fixed-point front end: parameter checks and work-area layout, the delta pipeline against a
// direct regression reference, the start gate, the mode without deltas and the 320-sample frame.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <vector>

#include "core/fixed/overflow.h"
#include "gmm/frontend/mfcc_front_end.h"
#include "support/gmm_frontend_fixtures.h"

namespace {

using gmmtest::FixedFrontEnd;
using gmmtest::kBlock;

using Row = std::array<i16, 39>;
using Statics = std::array<i16, 13>;

// Keeps the low 16 bits: 40000 becomes 40000 - 65536 = -25536. Passing through unsigned types
// makes the reduction modular.
i16 wrap16(i32 v) { return static_cast<i16>(static_cast<u16>(static_cast<u32>(v))); }

// The regression (2 s(t+2) + s(t+1) - s(t-1) - 2 s(t-2)) / 10 over 16-bit wrapped sums, the
// values before the first frame reading as the first frame.
std::vector<Statics> regression(const std::vector<Statics>& s) {
  // Needs at least two rows, since n - 2 sizes the result. Each pass drops the last two frames,
  // whose successors are not there yet.
  const int n = static_cast<int>(s.size());
  auto at = [&](int t) { return s[t < 0 ? 0 : t]; };
  std::vector<Statics> d(n - 2);
  // The bound t + 2 < n covers the look-ahead, so `at` clamps only the past. The sum wraps before
  // the division, and the division truncates toward zero: a sum of 40000 gives -25536 / 10 =
  // -2553, not 4000.
  for (int t = 0; t + 2 < n; ++t)
    for (int i = 0; i < 13; ++i)
      d[t][i] = static_cast<i16>(wrap16(2 * at(t + 2)[i] + at(t + 1)[i] - at(t - 1)[i] - 2 * at(t - 2)[i]) / 10);
  return d;
}

// Static values of the frame ending with each block, from a front end run without deltas.
std::vector<Statics> statics_per_block(const std::vector<i16>& x, i16 length = 480) {
  FixedFrontEnd fe(0, 1, length);
  std::vector<Statics> out;
  // Only whole blocks are fed; a shorter tail is ignored. One entry comes out per block, so the
  // first entries belong to frames that begin before the input does, and callers that want full
  // frames have to skip them.
  for (size_t b = 0; b + kBlock <= x.size(); b += kBlock) {
    i16* f = nullptr;
    EXPECT_EQ(FeatureExtraction_extract_feature_mfcc_only(&fe.state, &x[b], &f), 0u);
    Statics s;
    std::copy(f, f + 13, s.begin());
    out.push_back(s);
  }
  return out;
}

TEST(FixedFrontEnd, ParameterRecordIsCheckedBeforeUse) {
  struct Case {
    u16 shift;
    i16 length, features;
    u8 delta;
    u32 expected;
  };
  // The last three rows show that the feature count and the delta flag must agree: 39 goes with 1
  // and 13 with 0. The shift is accepted at both 1 and 160 and refused just outside, at 0 and 161.
  const Case cases[] = {
      {160, 480, 39, 1, 0}, {160, 320, 39, 1, 0}, {160, 480, 13, 0, 0}, {1, 480, 39, 1, 0},
      {0, 480, 39, 1, 5},   {161, 480, 39, 1, 5}, {160, 400, 39, 1, 5}, {160, 512, 39, 1, 5},
      {160, -480, 39, 1, 5}, {160, 480, 13, 1, 5}, {160, 480, 39, 0, 5}, {160, 480, 40, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shift << "/" << c.length << "/" << c.features << "/" << int(c.delta));
    const _FeatureExtractionParamType p{c.shift, c.length, c.features, aHammingTableL16Q13, c.delta, 8192};
    u32 size = 1;
    EXPECT_EQ(FeatureExtraction_getTotalBufferSize(&p, &size), c.expected);
    // Elements of u64 give the 8-byte alignment that init demands, and 11000 bytes exceed the
    // 10840 of the largest layout, so a refusal here can only come from the parameters.
    std::vector<u64> work(11000 / 8);
    _FeatureExtractionDataType st{};
    EXPECT_EQ(FeatureExtraction_init(&st, &p, reinterpret_cast<u8*>(work.data())), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, reinterpret_cast<u8*>(work.data()), 1), nullptr);
    }
  }
}

TEST(FixedFrontEnd, WorkAreaLayout) {
  const _FeatureExtractionParamType p{160, 480, 39, aHammingTableL16Q13, 1, 8192};
  // Bytes per region in work-area order. The first is 480 samples of 2 bytes, the last 7 ring rows
  // of 40 values of 2 bytes. Together they make the 10840 expected below.
  const u32 sizes[] = {960, 4096, 4112, 1024, 88, 560};
  u32 size = 0, total = 0;
  for (i16 k = 0; k < 6; ++k) {
    ASSERT_EQ(FeatureExtraction_getBufferSize(&p, k, &size), 0u);
    EXPECT_EQ(size, sizes[k]) << k;
  }
  EXPECT_EQ(FeatureExtraction_getBufferSize(&p, 6, &size), 6u);
  EXPECT_EQ(FeatureExtraction_getBufferSize(&p, -1, &size), 6u);
  EXPECT_EQ(FeatureExtraction_getBufferSize(nullptr, 0, &size), 4u);
  EXPECT_EQ(FeatureExtraction_getBufferSize(&p, 0, nullptr), 4u);
  ASSERT_EQ(FeatureExtraction_getTotalBufferSize(&p, &total), 0u);
  EXPECT_EQ(total, 10840u);
  EXPECT_EQ(FeatureExtraction_getTotalBufferSize(nullptr, &total), 4u);

  std::vector<u64> work(total / 8);
  u8* w = reinterpret_cast<u8*>(work.data());
  // The pointer query is looser than the size query: a negative index reads as 0, and index 6,
  // which has no size, gives the end of the area. Otherwise the result is the base plus the sizes
  // of the regions before the index.
  EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, w, -5), w);
  EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, w, 0), w);
  EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, w, 2), w + 960 + 4096);
  EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, w, 6), w + total);
  EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, w, 7), nullptr);
  EXPECT_EQ(FeatureExtraction_getBufferPtr(nullptr, w, 1), nullptr);
  EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, nullptr, 3), nullptr);

  _FeatureExtractionDataType st{};
  EXPECT_EQ(FeatureExtraction_init(nullptr, &p, w), 4u);
  EXPECT_EQ(FeatureExtraction_init(&st, nullptr, w), 4u);
  EXPECT_EQ(FeatureExtraction_init(&st, &p, nullptr), 4u);
  EXPECT_EQ(FeatureExtraction_init(&st, &p, w + 4), 4u);  // not 8-byte aligned
  ASSERT_EQ(FeatureExtraction_init(&st, &p, w), 0u);
  // A row of 39 values occupies 40 places, so code that walks the ring must step by the stride and
  // not by the feature count.
  EXPECT_EQ(st.rowStride, 40);
  EXPECT_EQ(st.frameCounter, -2);
  EXPECT_EQ(st.gateArmed, 1);
  EXPECT_EQ(reinterpret_cast<u8*>(st.ring), w + 960 + 4096 + 4112 + 1024 + 88);
  // The 2048-byte FFT input must start on a 2048-byte boundary, while the work area is only 8-byte
  // aligned. The region is therefore twice as large: the first boundary lies less than 2048 bytes
  // in, so the input still ends inside the 4096 bytes.
  const u8* in = reinterpret_cast<const u8*>(st.fftInput);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(in) % 2048, 0u);
  EXPECT_GE(in, st.fftArea);
  EXPECT_LE(in + 2048, st.fftArea + 4096);

  // Frame and ring follow the frame length and the feature count.
  const _FeatureExtractionParamType q{160, 320, 13, aHammingTableL16Q13, 0, 8192};
  // 320 samples of 2 bytes make 640. The 13 values pad to a row of 16, and 7 rows of 16 values of
  // 2 bytes make 224.
  ASSERT_EQ(FeatureExtraction_getBufferSize(&q, 0, &size), 0u);
  EXPECT_EQ(size, 640u);
  ASSERT_EQ(FeatureExtraction_getBufferSize(&q, 5, &size), 0u);
  EXPECT_EQ(size, 224u);

  EXPECT_EQ(FeatureExtraction_reinit(nullptr), 4u);
  EXPECT_EQ(FeatureExtraction_stop(nullptr), 4u);
  EXPECT_EQ(FeatureExtraction_stop(&st), 0u);
  EXPECT_EQ(FeatureExtraction_first_cepstrum_ready(nullptr), 4u);
  i16* f = nullptr;
  EXPECT_EQ(FeatureExtraction_extract_feature(&st, nullptr, &f), 4u);
  EXPECT_EQ(FeatureExtraction_compute_feature(nullptr), 4u);
}

TEST(FixedFrontEnd, DeltaPipelineMatchesTheRegressionOfItsStatics) {
  const std::vector<i16> x = gmmtest::chirp_with_noise(70 * kBlock, 6000, 300);
  const std::vector<Statics> frame_end = statics_per_block(x);
  // Frame t of the pipeline spans blocks t..t+2.
  const std::vector<Statics> s(frame_end.begin() + 2, frame_end.end());
  const std::vector<Statics> d = regression(s);
  const std::vector<Statics> dd = regression(d);

  FixedFrontEnd fe(0);
  std::vector<Row> rows;
  for (int b = 0; b < 70; ++b) {
    i16* f = nullptr;
    const u32 r = fe.push(&x[b * kBlock], &f);
    // Ready is reported after block 2 alone, the block that completes frame 0; it is an event and
    // does not stay set.
    EXPECT_EQ(FeatureExtraction_first_cepstrum_ready(&fe.state), b == 2 ? 0u : 1u) << b;
    // A delta needs statics two frames ahead and a delta-delta needs deltas two frames ahead, so
    // the row of frame t waits for frame t + 4, which ends with block t + 6. Blocks 0 to 5
    // therefore give code 2 and block 6 gives row 0.
    if (b < 6) {
      EXPECT_EQ(r, 2u) << b;
      continue;
    }
    ASSERT_EQ(r, 0u) << b;
    Row row;
    std::copy(f, f + 39, row.begin());
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 64u);
  for (size_t t = 0; t < rows.size() && t < dd.size(); ++t)
    for (int i = 0; i < 13; ++i) {
      ASSERT_EQ(rows[t][i], s[t][i]) << "static " << i << " frame " << t;
      ASSERT_EQ(rows[t][13 + i], d[t][i]) << "delta " << i << " frame " << t;
      ASSERT_EQ(rows[t][26 + i], dd[t][i]) << "delta-delta " << i << " frame " << t;
    }
}

TEST(FixedFrontEnd, DeltaUpdateWrapsInSixteenBitsAndTruncates) {
  FixedFrontEnd fe(0);
  i16* ring = fe.state.ring;
  // The second modulo folds negative rows into the ring: -1 % 7 is -1, and (-1 + 7) % 7 is 6.
  auto row = [&](int r) { return ring + ((r % 7 + 7) % 7) * 40; };
  // Row 6 (taken as row -1) feeds rows 4, 5, 0 and 1 at positions 13..25.
  row(6)[0] = 20000;
  row(6)[1] = -7;
  row(4)[13] = 0;
  row(4)[14] = 0;
  row(5)[13] = 20000;
  row(0)[13] = -20000;
  // A stale value that must be overwritten. A new row r starts the sum of row r + 2 with -2 s(r),
  // subtracts s(r) from row r + 1, adds it to row r - 1, and adds 2 s(r) to row r - 2 before
  // dividing that finished sum by 10. If row 1 were added to instead, it would end at 25659 and
  // not 25536.
  row(1)[13] = 123;
  ASSERT_EQ(FeatureExtraction_compute_delta(&fe.state, -1, 0, 13), 0u);
  EXPECT_EQ(row(4)[13], -2553);  // 40000 wraps to -25536, truncated toward zero
  EXPECT_EQ(row(4)[14], -1);     // -14 / 10
  EXPECT_EQ(row(5)[13], -25536);
  EXPECT_EQ(row(0)[13], 25536);
  EXPECT_EQ(row(1)[13], 25536);  // -40000 wraps
  EXPECT_EQ(row(1)[14], 14);

  // Thirteen values from position 27 would end at 40, past the 39 features. Both the source and
  // the destination position are checked, and a negative one is refused too.
  EXPECT_EQ(FeatureExtraction_compute_delta(&fe.state, 0, 27, 13), 6u);
  EXPECT_EQ(FeatureExtraction_compute_delta(&fe.state, 0, 0, 27), 6u);
  EXPECT_EQ(FeatureExtraction_compute_delta(&fe.state, 0, -1, 13), 6u);
  EXPECT_EQ(FeatureExtraction_compute_delta(nullptr, 0, 0, 13), 4u);
}

TEST(FixedFrontEnd, StartGateDropsQuietBlocks) {
  const std::vector<i16> loud = gmmtest::chirp_with_noise(20 * kBlock, 4000, 200);
  const std::vector<i16> quiet(kBlock, 1);
  FixedFrontEnd gated;
  i16* f = nullptr;
  for (int b = 0; b < 10; ++b) {
    EXPECT_EQ(gated.push(quiet.data(), &f), 2u);
    // A dropped block leaves the counter at its initial value, so silence before speech does not
    // use up the start-up blocks.
    EXPECT_EQ(gated.state.frameCounter, -2);
    EXPECT_EQ(gated.state.gateArmed, 1);
    EXPECT_EQ(FeatureExtraction_first_cepstrum_ready(&gated.state), 1u);
  }
  // The first loud block is the first third of frame 0: the output equals that of a front end
  // that saw only the loud blocks.
  FixedFrontEnd open(0);
  for (int b = 0; b < 20; ++b) {
    i16* g = nullptr;
    const u32 r1 = gated.push(&loud[b * kBlock], &f);
    const u32 r2 = open.push(&loud[b * kBlock], &g);
    // Equal codes show that the ten quiet blocks did not shift the start-up; the equal rows below
    // show that they left nothing in the frame or the delta history.
    ASSERT_EQ(r1, r2) << b;
    EXPECT_EQ(r1, b < 6 ? 2u : 0u);
    if (r1 == 0) {
      EXPECT_TRUE(std::equal(f, f + 39, g)) << b;
    }
  }
  // Once open, the gate stays open for quiet blocks; reinit arms it again.
  EXPECT_EQ(gated.push(quiet.data(), &f), 0u);
  ASSERT_EQ(FeatureExtraction_reinit(&gated.state), 0u);
  EXPECT_EQ(gated.push(quiet.data(), &f), 2u);
  EXPECT_EQ(gated.state.gateArmed, 1);

  // Start level 0 passes everything, silence included.
  FixedFrontEnd zero(0);
  const std::vector<i16> silence(kBlock, 0);
  for (int b = 0; b < 7; ++b) EXPECT_EQ(zero.push(silence.data(), &f), b < 6 ? 2u : 0u);
}

TEST(FixedFrontEnd, StartGateLevelIsTheWindowedRms) {
  // rms of window[1 + 3n] x block[n] with the window read as a fraction; the start level 8192
  // is one sample unit in the window's Q13.
  auto windowed_rms = [](const std::vector<i16>& b) {
    double e = 0;
    // Only every third window value is used, starting at 1, so the 160 samples of a block span the
    // whole 480-value window: the last index is 1 + 3 * 159 = 478.
    for (int n = 0; n < kBlock; ++n) {
      const double v = aHammingTableL16Q13[1 + 3 * n] / 8192.0 * b[n];
      e += v * v;
    }
    return std::sqrt(e / kBlock);
  };
  for (int amp : {0, 1, 2, 3, 50}) {
    std::vector<i16> b(kBlock);
    // The alternating sign does not matter to the energy, because each product is squared.
    for (int n = 0; n < kBlock; ++n) b[n] = static_cast<i16>(n % 2 ? amp : -amp);
    const double rms = windowed_rms(b);
    // The reference is floating point and the gate is fixed point, so a level too close to 1.0
    // could be decided differently by rounding alone.
    ASSERT_GT(std::fabs(rms - 1.0), 0.05) << "the case must be clear of the level";
    FixedFrontEnd fe;
    i16* f = nullptr;
    fe.push(b.data(), &f);
    EXPECT_EQ(fe.state.gateArmed == 0, rms >= 1.0) << amp << " rms " << rms;
  }
  // A full-scale block saturates the energy (with the flag) and passes.
  std::vector<i16> full(kBlock);
  for (int n = 0; n < kBlock; ++n) full[n] = static_cast<i16>(n % 2 ? 32767 : -32768);
  FixedFrontEnd fe;
  // The overflow flag is shared state that outlives a call, so it is cleared right before the push
  // whose saturation it has to show.
  clearOverflow();
  i16* f = nullptr;
  fe.push(full.data(), &f);
  EXPECT_EQ(fe.state.gateArmed, 0);
  EXPECT_EQ(isOverflow(), 1u);
}

TEST(FixedFrontEnd, WithoutDeltasEveryBlockGivesItsStatics) {
  const std::vector<i16> x = gmmtest::chirp_with_noise(12 * kBlock, 5000, 300);
  const std::vector<Statics> expected = statics_per_block(x);
  FixedFrontEnd fe(0, 0);
  ASSERT_EQ(fe.init_result, 0u);
  for (int b = 0; b < 12; ++b) {
    i16* f = nullptr;
    ASSERT_EQ(fe.push(&x[b * kBlock], &f), 0u);
    // No delta history is kept in this mode, so the ring position does not advance and even the
    // first block returns a result.
    EXPECT_EQ(fe.state.ringIndex, 0);
    EXPECT_TRUE(std::equal(f, f + 13, expected[b].begin())) << b;
  }
  // The null output pointer is reported as 4 before the mode is looked at; with a valid pointer
  // the same call fails with 5, because the front end was set up without deltas.
  EXPECT_EQ(FeatureExtraction_extract_feature_with_delta_delta(&fe.state, x.data(), nullptr), 4u);
  i16* f = nullptr;
  EXPECT_EQ(FeatureExtraction_extract_feature_with_delta_delta(&fe.state, x.data(), &f), 5u);
}

TEST(FixedFrontEnd, ShorterFrameStartsUpInsideItsBuffer) {
  const std::vector<i16> x = gmmtest::chirp_with_noise(12 * kBlock, 5000, 300);
  const std::vector<Statics> frame_end = statics_per_block(x, 320);
  FixedFrontEnd fe(0, 1, 320);
  ASSERT_EQ(fe.init_result, 0u);
  for (int b = 0; b < 12; ++b) {
    i16* f = nullptr;
    const u32 r = fe.push(&x[b * kBlock], &f);
    ASSERT_EQ(r, b < 6 ? 2u : 0u) << b;
    // Frame t of the pipeline ends with block t + 2.
    if (r == 0) {
      // Block 6 returns frame 0, which ends with block 2, hence the index b - 4. A 320-sample
      // frame spans only two blocks, yet the start-up still takes as many blocks as with 480
      // samples.
      EXPECT_TRUE(std::equal(f, f + 13, frame_end[b - 4].begin())) << b;
    }
  }
}

TEST(FixedFrontEnd, FrameCounterStopsAtItsMaximum) {
  const std::vector<i16> x = gmmtest::chirp_with_noise(12 * kBlock, 5000, 300);
  FixedFrontEnd fe(0);
  i16* f = nullptr;
  for (int b = 0; b < 8; ++b) fe.push(&x[b * kBlock], &f);
  // The eight pushes before this get past the start-up. Of the four that follow, the first brings
  // the counter to INT_MAX and the others must hold it there, since one more increment would
  // overflow a signed int. Rows keep coming out meanwhile.
  fe.state.frameCounter = INT_MAX - 1;
  for (int b = 8; b < 12; ++b) EXPECT_EQ(fe.push(&x[b * kBlock], &f), 0u);
  EXPECT_EQ(fe.state.frameCounter, INT_MAX);
}

}  // namespace
