// Feature normaliser, both builds: warm-up and take order, statistics and outputs against double
// references (first 30 frames, then the running update), the five-frame average, the held
// extremes of the range mode, the edge cases of c0, constant dimensions and counters, and the
// float record's layout behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "gmm/frontend/feature_norm.h"

namespace {

constexpr int kDims = 39;
using Frame = std::vector<i16>;

// Frames with a different mean, swing and noise per dimension (c0, value 12, is divided by 4
// on put; dimension 5 is constant).
std::vector<Frame> frames(int n, unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  std::vector<Frame> out(n, Frame(kDims));
  for (int t = 0; t < n; ++t)
    for (int k = 0; k < kDims; ++k) {
      const double v = k == 5 ? 100 : (k - 19) * 90 + (200 + 30 * k) * std::sin(0.21 * t + k) + 60 * g(rng);
      out[t][k] = static_cast<i16>(std::lround(k == 12 ? 4 * v + 8000 : v));
    }
  return out;
}

struct Fixed {
  _MultipleFeatureNormalizerDataType st{};
  explicit Fixed(u32 decay = 0) { EXPECT_EQ(MultipleFeatureNormalizer_init(&st, &decay), 0u); }
};

// The statistics of one dimension as the fixed build keeps them, in double.
struct RunningStats {
  double mean = 0, second = 0;
  void first(const std::vector<double>& x) {
    double s = 0, q = 0;
    for (double v : x) {
      s += v;
      q += v * v;
    }
    mean = std::trunc(s / 30);
    second = std::trunc(q / 30);
  }
  void update(double x) {
    mean = 31129.0 / 32768 * mean + 3276.0 / 65536 * x;
    second = 31129.0 / 32768 * second + 1638.0 / 32768 * x * x;
  }
  // The variance takes the mean's integer part, as the Q16 mean shifted down.
  double std_floored() const {
    const double m = std::floor(mean);
    return std::max(std::sqrt(std::max(0.0, second - m * m)), 6553.0 / 256);
  }
};

TEST(FeatureNormalizer, WarmsUpForThirtyFramesThenTakesInOrder) {
  const std::vector<Frame> x = frames(40);
  Fixed n;
  i16* out = nullptr;
  for (int t = 0; t < 29; ++t) {
    Frame f = x[t];
    ASSERT_EQ(MultipleFeatureNormalizer_put(&n.st, f.data()), 0u);
    EXPECT_EQ(MultipleFeatureNormalizer_available(&n.st), 2u);
    EXPECT_EQ(MultipleFeatureNormalizer_get(&n.st, 1, &out), 2u);
    EXPECT_EQ(MultipleFeatureNormalizer_get(&n.st, 0, &out), 2u);
    EXPECT_EQ(MultpleFeatureNormalizer_pop(&n.st), 2u);
  }
  Frame f = x[29];
  ASSERT_EQ(MultipleFeatureNormalizer_put(&n.st, f.data()), 0u);
  EXPECT_EQ(MultipleFeatureNormalizer_available(&n.st), 0u);
  // Until popped, every get normalises the first frame stored.
  ASSERT_EQ(MultipleFeatureNormalizer_get(&n.st, 1, &out), 0u);
  const Frame first(out, out + kDims);
  ASSERT_EQ(MultipleFeatureNormalizer_get(&n.st, 1, &out), 0u);
  EXPECT_EQ(Frame(out, out + kDims), first);
  EXPECT_EQ(n.st.popIndex, 0);
  ASSERT_EQ(MultpleFeatureNormalizer_pop(&n.st), 0u);
  EXPECT_EQ(n.st.popIndex, 1);
  // Every stored frame can be taken, then nothing is left.
  for (int t = 1; t < 30; ++t) ASSERT_EQ(MultpleFeatureNormalizer_pop(&n.st), 0u);
  EXPECT_EQ(n.st.updating, 1);
  EXPECT_EQ(MultipleFeatureNormalizer_available(&n.st), 2u);
  EXPECT_EQ(MultipleFeatureNormalizer_get(&n.st, 1, &out), 2u);

  EXPECT_EQ(MultipleFeatureNormalizer_get(&n.st, 2, &out), 1u);
  EXPECT_EQ(MultipleFeatureNormalizer_get(nullptr, 1, &out), 4u);
  EXPECT_EQ(MultipleFeatureNormalizer_put(&n.st, nullptr), 4u);
  EXPECT_EQ(MultipleFeatureNormalizer_init(&n.st, nullptr), 4u);
}

TEST(FeatureNormalizer, MeanVarianceOutputsAgainstDouble) {
  const std::vector<Frame> x = frames(130);
  Fixed n;
  std::vector<RunningStats> stats(kDims);
  std::vector<std::vector<double>> singles;  // reference normalised frames, taken in order
  for (int t = 0; t < 130; ++t) {
    Frame f = x[t];
    ASSERT_EQ(MultipleFeatureNormalizer_put(&n.st, f.data()), 0u);
    if (t == 29)
      for (int k = 0; k < kDims; ++k) {
        std::vector<double> col;
        for (int s = 0; s < 30; ++s) col.push_back(k == 12 ? x[s][k] >> 2 : x[s][k]);
        stats[k].first(col);
      }
    if (t < 29) continue;
    const int taken = t - 29;  // frame being taken
    i16* out = nullptr;
    ASSERT_EQ(MultipleFeatureNormalizer_get(&n.st, 1, &out), 0u);
    std::vector<double> y(kDims);
    for (int k = 0; k < kDims; ++k) {
      const double v = k == 12 ? x[taken][k] >> 2 : x[taken][k];
      if (taken >= 30) stats[k].update(v);
      y[k] = (v - std::floor(stats[k].mean)) / stats[k].std_floored() * 2048;
    }
    singles.push_back(y);
    for (int k = 0; k < kDims; ++k) {
      double expected = y[k];
      if (taken >= 4) {
        expected = 0;
        for (int s = taken - 4; s <= taken; ++s) expected += singles[s][k] / 5;
      }
      ASSERT_NEAR(out[k], expected, 3 + 2e-3 * std::fabs(expected)) << "take " << taken << " dim " << k;
    }
    ASSERT_EQ(MultpleFeatureNormalizer_pop(&n.st), 0u);
  }
  EXPECT_EQ(n.st.std[5], 6553);  // a constant dimension takes the floor
}

TEST(FeatureNormalizer, FifthTakeAveragesTheLastFiveNormalisedFrames) {
  const std::vector<Frame> x = frames(40);
  for (u32 mode : {0u, 1u}) {
    Fixed n(1u << 27);
    for (int t = 0; t < 30; ++t) {
      Frame f = x[t];
      MultipleFeatureNormalizer_put(&n.st, f.data());
    }
    std::vector<Frame> singles;
    for (int take = 0; take < 5; ++take) {
      i16* out = nullptr;
      ASSERT_EQ(MultipleFeatureNormalizer_get(&n.st, mode, &out), 0u);
      const i16(*ring)[kDims] = mode == 1 ? n.st.mvaOut : n.st.mraOut;
      if (take < 4) {
        EXPECT_EQ(out, ring[take]);  // the single frame itself
        singles.emplace_back(out, out + kDims);
      } else {
        singles.emplace_back(ring[4], ring[4] + kDims);
        for (int k = 0; k < kDims; ++k) {
          i32 sum = 0;
          for (const Frame& s : singles) sum += s[k];
          EXPECT_EQ(out[k], sum / 5) << "mode " << mode << " dim " << k;
        }
      }
      MultpleFeatureNormalizer_pop(&n.st);
    }
  }
}

TEST(FeatureNormalizer, RangeModeUsesHeldExtremesOfDecayingTrackers) {
  const std::vector<Frame> x = frames(60);
  const u32 decay = 107374182;  // 0.05 in Q31
  Fixed n(decay);
  for (int t = 0; t < 30; ++t) {
    Frame f = x[t];
    MultipleFeatureNormalizer_put(&n.st, f.data());
  }
  // First 30 takes: (x - mean) / (max - min) in Q11 with the extremes of the first 30 frames.
  for (int take = 0; take < 4; ++take) {
    i16* out = nullptr;
    ASSERT_EQ(MultipleFeatureNormalizer_get(&n.st, 0, &out), 0u);
    for (int k = 0; k < kDims; ++k) {
      double s = 0, lo = 1e9, hi = -1e9;
      for (int r = 0; r < 30; ++r) {
        const double v = k == 12 ? x[r][k] >> 2 : x[r][k];
        s += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      const double v = k == 12 ? x[take][k] >> 2 : x[take][k];
      const double expected = hi == lo ? 0 : (v - std::trunc(s / 30)) / (hi - lo) * 2048;
      EXPECT_NEAR(out[k], expected, 2 + 1e-3 * std::fabs(expected)) << take << " " << k;
    }
    MultpleFeatureNormalizer_pop(&n.st);
  }
  for (int take = 4; take < 30; ++take) MultpleFeatureNormalizer_pop(&n.st);

  // Running: a value above the max tracker becomes the held max at once; below it the tracker
  // falls by 5% a frame and the held max stays until a value passes the tracker.
  const int k = 20;
  const i16 peak = 3000, low = 1000;
  std::vector<i16> seq = {peak};
  for (int i = 0; i < 30; ++i) seq.push_back(low);
  double tracker = peak * 65536.0;
  bool passed = false;
  for (size_t i = 0; i < seq.size() && !passed; ++i) {
    Frame f = x[30 + i % 30];
    f[k] = seq[i];
    MultipleFeatureNormalizer_put(&n.st, f.data());
    n.st.ring[n.st.popIndex][k] = seq[i];  // take the frame just put
    n.st.popIndex = static_cast<u16>((n.st.writeIndex + 29) % 30);
    i16* out = nullptr;
    ASSERT_EQ(MultipleFeatureNormalizer_get(&n.st, 0, &out), 0u);
    if (i == 0) {
      EXPECT_EQ(n.st.max[k], peak);
      EXPECT_EQ(n.st.maxTracker[k], peak * 65536);
    } else if (tracker >= low * 65536.0) {
      tracker *= 0.95;
      EXPECT_EQ(n.st.max[k], peak) << i;
      EXPECT_NEAR(n.st.maxTracker[k], tracker, 1e-6 * tracker + 4 * i) << i;
    } else {
      EXPECT_EQ(n.st.max[k], low) << i;  // passed the tracker: a new held max
      passed = true;
    }
    MultpleFeatureNormalizer_pop(&n.st);
  }
  EXPECT_TRUE(passed);
}

TEST(FeatureNormalizer, EdgeCasesOfPut) {
  Fixed n;
  Frame f(kDims, 0);
  f[12] = 6;
  ASSERT_EQ(MultipleFeatureNormalizer_put(&n.st, f.data()), 0u);
  EXPECT_EQ(f[12], 1);  // divided in the caller's frame
  EXPECT_EQ(n.st.ring[0][12], 1);
  f[12] = -6;
  MultipleFeatureNormalizer_put(&n.st, f.data());
  EXPECT_EQ(f[12], -2);

  // The put counter stops at its maximum: the frame is stored, not counted.
  n.st.put = 0x7FFFFFFF;
  n.st.writeIndex = 3;
  f.assign(kDims, 77);
  EXPECT_EQ(MultipleFeatureNormalizer_put(&n.st, f.data()), 7u);
  EXPECT_EQ(n.st.put, 0x7FFFFFFF);
  EXPECT_EQ(n.st.writeIndex, 4);
  EXPECT_EQ(n.st.ring[3][0], 77);
  // More taken than put: refused.
  n.st.put = 40;
  n.st.popped = 41;
  EXPECT_EQ(MultipleFeatureNormalizer_put(&n.st, f.data()), 2u);
  EXPECT_EQ(MultpleFeatureNormalizer_pop(&n.st), 2u);

  // A constant dimension: the std floor, a zero range, and zero outputs; a zero range with a
  // value away from the mean gives the saturated quotient.
  Fixed c;
  for (int t = 0; t < 30; ++t) {
    Frame g(kDims, 100);
    g[0] = static_cast<i16>(t);
    MultipleFeatureNormalizer_put(&c.st, g.data());
  }
  EXPECT_EQ(c.st.std[3], 6553);
  EXPECT_EQ(c.st.min[3], c.st.max[3]);
  i16* out = nullptr;
  ASSERT_EQ(MultipleFeatureNormalizer_get(&c.st, 1, &out), 0u);
  EXPECT_EQ(out[3], 0);
  ASSERT_EQ(MultipleFeatureNormalizer_get(&c.st, 0, &out), 0u);
  EXPECT_EQ(out[3], 0);
  c.st.rangeMean[3] = 50 * 65536;
  c.st.mraIndex = 0;
  ASSERT_EQ(MultipleFeatureNormalizer_get(&c.st, 0, &out), 0u);
  EXPECT_EQ(out[3], 32767);

  // reinit keeps only the range decay.
  Fixed r(12345);
  MultipleFeatureNormalizer_put(&r.st, f.data());
  ASSERT_EQ(MultipleFeatureNormalizer_reinit(&r.st), 0u);
  EXPECT_EQ(r.st.rangeDecay, 12345u);
  EXPECT_EQ(r.st.put, 0);
  EXPECT_EQ(r.st.writeIndex, 0);
  EXPECT_EQ(r.st.minTracker[7], 0x7FFFFFFF);
  EXPECT_EQ(r.st.maxTracker[7], static_cast<i32>(0x80000000u));
}

// The float record with its arrays in a block of exactly the reported size.
struct Float {
  std::vector<u64> block = std::vector<u64>(MultipleFeatureNormalizer_get_size_f() / 8);
  _MultipleFeatureNormalizerDataType_f* st = reinterpret_cast<_MultipleFeatureNormalizerDataType_f*>(block.data());
  explicit Float(float decay = 0.05f) { EXPECT_EQ(MultipleFeatureNormalizer_init_f(st, &decay), 0u); }
};

TEST(FloatFeatureNormalizer, ArraysLieBehindTheRecordWithinItsSize) {
  Float n;
  const u8* begin = reinterpret_cast<const u8*>(n.st);
  const u8* end = begin + MultipleFeatureNormalizer_get_size_f();
  struct Array {
    const float* p;
    size_t values;
  };
  const Array arrays[] = {{n.st->ring, 30 * 39}, {n.st->sums, 39},      {n.st->min, 39},        {n.st->max, 39},
                          {n.st->maxTracker, 39}, {n.st->minTracker, 39}, {n.st->rangeMean, 39}, {n.st->mraOut, 5 * 39},
                          {n.st->mraAverage, 39}, {n.st->mraSums, 39},  {n.st->sumSquares, 39}, {n.st->secondMoment, 39},
                          {n.st->std, 39},        {n.st->mean, 39},     {n.st->mvaOut, 5 * 39}, {n.st->mvaAverage, 39},
                          {n.st->mvaSums, 39}};
  const u8* next = begin + sizeof(_MultipleFeatureNormalizerDataType_f);
  for (const Array& a : arrays) {
    const u8* p = reinterpret_cast<const u8*>(a.p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_GE(p, next);  // in order, no overlap
    EXPECT_LT(p - next, 8);
    next = p + a.values * sizeof(float);
  }
  EXPECT_LE(next, end);
  EXPECT_GT(next + 8, end);
  EXPECT_EQ(n.st->min[0], FLT_MAX);
  EXPECT_EQ(n.st->max[0], -FLT_MAX);
}

TEST(FloatFeatureNormalizer, OutputsAgainstDouble) {
  const std::vector<Frame> x = frames(100);
  Float n;
  std::vector<double> mean(kDims), second(kDims), lo(kDims), hi(kDims), rmean(kDims);
  std::vector<std::vector<double>> mva, mra;
  auto value = [&](int t, int k) { return k == 12 ? x[t][k] * 0.25 : double(x[t][k]); };
  for (int t = 0; t < 100; ++t) {
    std::vector<float> f(x[t].begin(), x[t].end());
    ASSERT_EQ(MultipleFeatureNormalizer_put_f(n.st, f.data()), 0u);
    EXPECT_EQ(f[12], x[t][12] * 0.25f);
    if (t < 29) {
      float* out = nullptr;
      EXPECT_EQ(MultipleFeatureNormalizer_available_f(n.st), 2u);
      EXPECT_EQ(MultipleFeatureNormalizer_get_f(n.st, 1, &out), 2u);
      continue;
    }
    if (t == 29)
      for (int k = 0; k < kDims; ++k) {
        double s = 0, q = 0;
        lo[k] = 1e9;
        hi[k] = -1e9;
        for (int r = 0; r < 30; ++r) {
          s += value(r, k);
          q += value(r, k) * value(r, k);
          lo[k] = std::min(lo[k], value(r, k));
          hi[k] = std::max(hi[k], value(r, k));
        }
        mean[k] = rmean[k] = s / 30;
        second[k] = q / 30;
      }
    const int taken = t - 29;
    std::vector<double> yv(kDims), yr(kDims);
    for (int k = 0; k < kDims; ++k) {
      const double v = value(taken, k);
      if (taken >= 30) {
        mean[k] = 0.95 * mean[k] + 0.05 * v;
        second[k] = 0.95 * second[k] + 0.05 * v * v;
        rmean[k] = 0.95 * rmean[k] + 0.05 * v;
      }
      const double sd = std::max(std::sqrt(std::max(0.0, second[k] - mean[k] * mean[k])), 0.099990845);
      yv[k] = (v - mean[k]) / sd;
      yr[k] = hi[k] == lo[k] ? 0 : (v - rmean[k]) / (hi[k] - lo[k]);
    }
    mva.push_back(yv);
    mra.push_back(yr);
    float *ov = nullptr, *orr = nullptr;
    ASSERT_EQ(MultipleFeatureNormalizer_MVA_f(n.st, &ov), 0u);
    ASSERT_EQ(MultipleFeatureNormalizer_get_f(n.st, 0, &orr), 0u);
    for (int k = 0; k < kDims; ++k) {
      double ev = yv[k], er = yr[k];
      if (taken >= 4) {
        ev = er = 0;
        for (int s = taken - 4; s <= taken; ++s) {
          ev += mva[s][k] / 5;
          er += mra[s][k] / 5;
        }
      }
      ASSERT_NEAR(ov[k], ev, 2e-3 * (1 + std::fabs(ev))) << "take " << taken << " dim " << k;
      // Only the first 30 takes: afterwards the trackers move the extremes.
      if (taken < 30) {
        ASSERT_NEAR(orr[k], er, 1e-4 * (1 + std::fabs(er))) << "take " << taken << " dim " << k;
      }
    }
    ASSERT_EQ(MultpleFeatureNormalizer_pop_f(n.st), 0u);
  }
  float* out = nullptr;
  EXPECT_EQ(MultipleFeatureNormalizer_get_f(n.st, 3, &out), 1u);
  EXPECT_EQ(n.st->std[5], 0.099990845f);  // constant dimension: the floor
  ASSERT_EQ(MultipleFeatureNormalizer_reinit_f(n.st), 0u);
  EXPECT_EQ(n.st->put, 0);
  EXPECT_EQ(n.st->rangeDecay, 0.05f);
  EXPECT_EQ(n.st->mvaSums[3], 0.0f);
}

}  // namespace
