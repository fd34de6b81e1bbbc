// Float front end: its FFTs against a double-precision DFT, the cepstra against a double
// reference of the whole chain, its tables against the fixed build's, the delta pipeline, the
// log floor and the Nyquist value, and the work-area layout.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "core/signal/frontend_kernels.h"
#include "gmm/frontend/mfcc_tables.h"
#include "support/gmm_frontend_fixtures.h"

namespace {

using gmmtest::FloatFrontEnd;
using gmmtest::kBlock;
constexpr double kPi = std::numbers::pi;
using cd = std::complex<double>;

// Evaluates the sum directly and leaves it unscaled, so callers divide by 256 themselves. Reducing
// k * i modulo n keeps the angle within one turn without changing its value: for n = 512, k = 3, i
// = 200 the product 600 becomes 88.
std::vector<cd> dft(const std::vector<cd>& x) {
  const size_t n = x.size();
  std::vector<cd> out(n);
  for (size_t k = 0; k < n; ++k) {
    cd s = 0;
    for (size_t i = 0; i < n; ++i) s += x[i] * std::polar(1.0, -2 * kPi * double(k * i % n) / double(n));
    out[k] = s;
  }
  return out;
}

double mel(double f) { return 2595 * std::log10(1 + f / 700); }

// The float chain in double precision from the definitions: mean removal, pre-emphasis 0.97
// (against the previous frame's last sample), Hamming window, 512-point DFT / 256 without the
// Nyquist value, triangular mel bands, floor at 1, log10, DCT with lifter; c1..c12 doubled,
// c0 = 4 sqrt(2/22) sum of the log bands.
struct ReferenceChain {
  // Last sample of the preceding frame with that frame's own mean removed, before pre-emphasis. It
  // makes frame() stateful: frames must be passed in signal order, and a new signal needs a new
  // object or a reset to 0.
  double previous = 0;
  std::array<double, 13> frame(const std::vector<double>& s) {
    const int n = static_cast<int>(s.size());
    double mean = 0;
    for (double v : s) mean += v;
    mean /= n;
    std::vector<cd> in(512, 0.0);
    // Only the first 480 entries are written, so the last 32 stay zero and pad the frame to the
    // 512-point transform. The preceding sample is read from s, which is never modified, so the
    // filter works on unfiltered values.
    for (int i = 0; i < n; ++i) {
      const double x = s[i] - mean, before = i == 0 ? previous : s[i - 1] - mean;
      in[i] = (0.54 - 0.46 * std::cos(2 * kPi * i / 479)) * (x - 0.97 * before);
    }
    previous = s[n - 1] - mean;
    const std::vector<cd> X = dft(in);
    std::vector<double> mag(256);
    for (int k = 0; k < 256; ++k) mag[k] = std::abs(X[k]) / 256;
    // The 22 triangles share 24 edges spaced d = 2840.0 / 23 = 123.5 mel apart. Band b rises from
    // edge b, peaks at edge b + 1 and ends at edge b + 2. Bin 3 (93.75 Hz, 141.7 mel) therefore
    // gives 0.85 of its magnitude to band 0, on the falling side, and 0.15 to band 1.
    const double d = mel(8000) / 23;
    std::array<double, 22> band{};
    for (int b = 0; b < 22; ++b)
      for (int k = 0; k < 256; ++k) {
        const double m = mel(k * 31.25);
        if (m > b * d && m < (b + 2) * d) band[b] += mag[k] * (m <= (b + 1) * d ? m - b * d : (b + 2) * d - m) / d;
      }
    std::array<double, 13> c{};
    for (int b = 0; b < 22; ++b) {
      // The floor keeps every log at or above zero and avoids the log of an empty band, so a
      // silent frame gives thirteen zeros.
      const double lb = std::log10(band[b] < 1 ? 1 : band[b]);
      for (int i = 0; i < 12; ++i) c[i] += lb * std::sqrt(2.0 / 22) * std::cos(kPi * (i + 1) * (b + 0.5) / 22);
      c[12] += lb;
    }
    // The lifter peaks at i = 10, where the sine is 1 and the factor is 12. c[12] holds the plain
    // sum of the logs and takes no lifter, only its own scale.
    for (int i = 0; i < 12; ++i) c[i] *= 2 * (1 + 11 * std::sin(kPi * (i + 1) / 22));
    c[12] *= 4 * std::sqrt(2.0 / 22);
    return c;
  }
};

// Both transforms work in place, so each gets its own copy of the data. Both scale by 1/256,
// including the real one over 512 samples. The real transform packs two purely real values into
// the first pair, DC in r[0] and Nyquist in r[1], which is why its pair loop starts at k = 1.
TEST(FloatFrontEnd, FftsMatchTheDft) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1000, 1000);
  std::vector<float> data(512);
  for (float& v : data) v = u(rng);

  std::vector<cd> z(256);
  for (int i = 0; i < 256; ++i) z[i] = cd(data[2 * i], data[2 * i + 1]);
  const std::vector<cd> Z = dft(z);
  std::vector<float> c = data;
  F32_c_fft(c.data());
  for (int k = 0; k < 256; ++k) {
    EXPECT_NEAR(c[2 * k], Z[k].real() / 256, 2e-3) << k;
    EXPECT_NEAR(c[2 * k + 1], Z[k].imag() / 256, 2e-3) << k;
  }

  std::vector<cd> x(512);
  for (int i = 0; i < 512; ++i) x[i] = data[i];
  const std::vector<cd> X = dft(x);
  std::vector<float> r = data;
  F32_r_fft(r.data());
  EXPECT_NEAR(r[0], X[0].real() / 256, 2e-3);
  EXPECT_NEAR(r[1], X[256].real() / 256, 2e-3);
  for (int k = 1; k < 256; ++k) {
    EXPECT_NEAR(r[2 * k], X[k].real() / 256, 2e-3) << k;
    EXPECT_NEAR(r[2 * k + 1], X[k].imag() / 256, 2e-3) << k;
  }
}

TEST(FloatFrontEnd, CepstraMatchTheDoubleChain) {
  const std::vector<i16> x = gmmtest::chirp_with_noise(14 * kBlock, 6000, 400);
  FloatFrontEnd fe(0);
  ASSERT_EQ(fe.init_result, 0u);
  ReferenceChain ref;
  std::vector<double> frame(480, 0.0);
  for (int b = 0; b < 14; ++b) {
    float* f = nullptr;
    ASSERT_EQ(fe.push(&x[b * kBlock], &f), 0u);
    frame.erase(frame.begin(), frame.begin() + kBlock);
    // The reference needs the samples times 8 to reach the front end's level. The factor adds
    // log10(8) = 0.903 to every band above the floor: c0 rises by about 24, while c1 to c12 stay
    // put because their cosines sum to zero over the bands.
    for (int i = 0; i < kBlock; ++i) frame.push_back(8.0 * x[b * kBlock + i]);
    const std::array<double, 13> c = ref.frame(frame);
    for (int i = 0; i < 13; ++i) EXPECT_NEAR(f[i], c[i], 1e-4 + 1e-5 * std::fabs(c[i])) << "block " << b << " value " << i;
  }
}

TEST(FloatFrontEnd, MelBandsAreTheFixedBuildsBands) {
  // First and last bin of every band.
  const int bins[22][2] = {{1, 5},    {3, 8},    {6, 12},   {9, 16},   {13, 20},   {17, 25},   {21, 31},   {26, 37},
                           {32, 44},  {38, 52},  {45, 61},  {53, 70},  {62, 81},   {71, 93},   {82, 106},  {94, 121},
                           {107, 138}, {122, 157}, {139, 178}, {158, 201}, {179, 227}, {202, 255}};
  // Indexed by bin, then band. The coefficients are stored as consecutive runs without gaps, so w
  // must advance through the bands in order; bins outside a band's run keep weight 0.
  std::vector<std::array<double, 22>> weight(256);
  const float* w = U32_RAW_MelFBCoef;
  for (int b = 0; b < 22; ++b) {
    EXPECT_EQ(MelFBIndex_f[b][0], bins[b][0]) << b;
    EXPECT_EQ(MelFBIndex_f[b][1], bins[b][1]) << b;
    for (int k = MelFBIndex_f[b][0]; k <= MelFBIndex_f[b][1]; ++k) weight[k][b] = *w++;
  }
  EXPECT_EQ(w, U32_RAW_MelFBCoef + 480);
  // Each bin splits between the band whose falling side holds it (the fixed build's index and
  // Q15 weight) and the next band.
  for (int k = 1; k < 256; ++k) {
    // Index -1 means the bin lies only on band 0's rising side, and index 21 has no next band,
    // hence the two guards. Bin 0 is left out because its index is -2, which would make b + 1
    // negative.
    const int b = aMelIndex[k];
    const double falling = aMelWeightL16Q15[k] / 32768.0;
    if (b >= 0) {
      EXPECT_NEAR(weight[k][b], falling, 1e-4) << k;
    }
    if (b <= 20) {
      EXPECT_NEAR(weight[k][b + 1], 1 - falling, 1e-4) << k;
    }
  }
}

TEST(FloatFrontEnd, TablesFollowTheirDefinitions) {
  EXPECT_NEAR(U32_RAW_Lifter[0], 2.5655, 1e-4);
  EXPECT_FLOAT_EQ(U32_RAW_Lifter[10], 12.0f);
  EXPECT_NEAR(U32_RAW_Lifter[11], 11.888, 1e-3);
  EXPECT_FLOAT_EQ(U32_RAW_Hamming480[0], 0.08f);
  // The symmetry is checked bit for bit. The fixed table truncates instead of rounding: 8192 *
  // 0.08 = 655.36 is stored as 655.
  for (int n = 0; n < 480; ++n) {
    EXPECT_EQ(U32_RAW_Hamming480[n], U32_RAW_Hamming480[479 - n]);
    EXPECT_EQ(aHammingTableL16Q13[n], static_cast<i16>(8192 * static_cast<double>(U32_RAW_Hamming480[n]))) << n;
  }
  for (int i = 0; i < 12; ++i)
    for (int b = 0; b < 22; ++b) EXPECT_NEAR(U32_RAW_DCTCoef[i][b], aDctTableL16Q15[i][b] / 32768.0, 1.0 / 32768);
  // Swap pairs are offsets into interleaved floats, twice the complex index. Index 1 reversed in 8
  // bits is 128, giving 2 and 256; index 3 gives 192, hence 6 and 384.
  const int first[3][2] = {{2, 256}, {4, 128}, {6, 384}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TblBitRev[i][0], first[i][0]);
    EXPECT_EQ(TblBitRev[i][1], first[i][1]);
  }
  EXPECT_FLOAT_EQ(U32_phase_S[0], 1.0f);
  EXPECT_FLOAT_EQ(U32_phase_S[2 * 128 + 1], -1.0f);
}

TEST(FloatFrontEnd, DeltaPipelineMatchesTheRegressionOfItsStatics) {
  const std::vector<i16> x = gmmtest::chirp_with_noise(40 * kBlock, 6000, 300);
  FloatFrontEnd statics_fe(0);
  std::vector<std::array<float, 13>> s;
  for (int b = 0; b < 40; ++b) {
    float* f = nullptr;
    // The pipeline's first frame (block 2) is its first pre-emphasis: nothing came before.
    if (b == 2) statics_fe.state.previousSample = 0;
    ASSERT_EQ(statics_fe.push(&x[b * kBlock], &f), 0u);
    if (b >= 2) s.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12]});
  }
  // Slope over five frames, divided by 2 * (1 + 4) = 10, so a value rising by 1 a frame gives
  // exactly 1. Frames before the start repeat the first one. The end is not padded, so each pass
  // is two frames shorter: 38 statics give 36 deltas and 34 delta-deltas.
  auto regression = [](const std::vector<std::array<float, 13>>& v) {
    auto at = [&](int t) { return v[t < 0 ? 0 : t]; };
    std::vector<std::array<float, 13>> d(v.size() - 2);
    for (int t = 0; t + 2 < static_cast<int>(v.size()); ++t)
      for (int i = 0; i < 13; ++i) d[t][i] = (2 * at(t + 2)[i] + at(t + 1)[i] - at(t - 1)[i] - 2 * at(t - 2)[i]) / 10;
    return d;
  };
  const auto d = regression(s);
  const auto dd = regression(d);

  FloatFrontEnd fe;
  for (int b = 0; b < 40; ++b) {
    float* f = nullptr;
    const u32 r = fe.push(&x[b * kBlock], &f);
    // A delta-delta at frame t needs statics up to t + 4, and static frame t comes from block t +
    // 2. Frame 0 is therefore complete at block 6, and the blocks before it return 2.
    ASSERT_EQ(r, b < 6 ? 2u : 0u) << b;
    if (r != 0) continue;
    const size_t t = b - 6;
    if (t >= dd.size()) break;
    for (int i = 0; i < 13; ++i) {
      EXPECT_FLOAT_EQ(f[i], s[t][i]);
      EXPECT_NEAR(f[13 + i], d[t][i], 1e-4 * (1 + std::fabs(d[t][i])));
      EXPECT_NEAR(f[26 + i], dd[t][i], 1e-4 * (1 + std::fabs(dd[t][i])));
    }
  }
}

TEST(FloatFrontEnd, LogFloorAndNyquist) {
  FloatFrontEnd fe;
  // The second value is the largest float below 1. It keeps its tiny negative log while 0.5 is
  // floored, so the front end's threshold lies between them, slightly under the reference chain's
  // 1.
  const float in[] = {0.5f, 0.99999995f, 1.0f, 0.0f, 100.0f};
  for (int b = 0; b < 22; ++b) fe.state.bands[b] = in[b % 5];
  ASSERT_EQ(fSP_GetLogFilterBank(&fe.state), 0u);
  EXPECT_EQ(fe.state.bands[0], 0.0f);                           // floored to 1.0
  EXPECT_FLOAT_EQ(fe.state.bands[1], std::log10(0.99999995f));  // kept
  EXPECT_LT(fe.state.bands[1], 0.0f);
  EXPECT_EQ(fe.state.bands[2], 0.0f);
  EXPECT_EQ(fe.state.bands[3], 0.0f);
  EXPECT_FLOAT_EQ(fe.state.bands[4], 2.0f);

  // A pure Nyquist input: its whole value lands in data[1], which never reaches the magnitudes.
  for (int n = 0; n < 512; ++n) fe.state.fft[n] = n % 2 ? -1.0f : 1.0f;
  // The transform must run before the spectrum is taken from its result. Here it leaves 512 / 256
  // = 2 in data[1]; a bin 0 magnitude that included it would read 2 instead of 0.
  ASSERT_EQ(fSP_FFT(&fe.state), 0u);
  ASSERT_EQ(fSP_GetPowerSpectrum(&fe.state), 0u);
  for (int k = 0; k < 256; ++k) EXPECT_NEAR(fe.state.spectrum[k], 0.0f, 1e-5) << k;
}

TEST(FloatFrontEnd, WorkAreaLayoutAndChecks) {
  const _FeatureExtractionParamType_f p{160, 480, 39, U32_RAW_Hamming480, 1};
  // Bytes per buffer, four to a float: 480, 480, 512, 256 and 22 values, then seven rows of 40. A
  // row of 39 is padded to 40 to keep it 8-byte aligned, just as 13 becomes 14 (56 bytes) below.
  const u32 sizes[] = {1920, 1920, 2048, 1024, 88, 1120};
  u32 size = 0;
  for (i16 k = 0; k < 6; ++k) {
    ASSERT_EQ(FeatureExtraction_getBufferSize_f(&p, k, &size), 0u);
    EXPECT_EQ(size, sizes[k]) << k;
  }
  EXPECT_EQ(FeatureExtraction_getBufferSize_f(&p, 6, &size), 6u);
  ASSERT_EQ(FeatureExtraction_getTotalBufferSize_f(&p, &size), 0u);
  EXPECT_EQ(size, 8120u);
  const _FeatureExtractionParamType_f q{160, 480, 13, U32_RAW_Hamming480, 0};
  ASSERT_EQ(FeatureExtraction_getBufferSize_f(&q, 5, &size), 0u);
  EXPECT_EQ(size, 56u);  // one row without deltas
  const _FeatureExtractionParamType_f bad{160, 480, 13, U32_RAW_Hamming480, 1};
  EXPECT_EQ(FeatureExtraction_getTotalBufferSize_f(&bad, &size), 5u);

  std::vector<u64> work(8120 / 8);
  u8* w = reinterpret_cast<u8*>(work.data());
  // Index 6 has no size but does have a pointer, the end of the area, which equals the total size.
  // Index 7 is the first one refused.
  EXPECT_EQ(FeatureExtraction_getBufferPtr_f(&p, w, 6), w + 8120);
  EXPECT_EQ(FeatureExtraction_getBufferPtr_f(&p, w, 7), nullptr);
  _FeatureExtractionDataType_f st{};
  EXPECT_EQ(FeatureExtraction_init_f(&st, &bad, w), 5u);
  // The u64 vector gives w its 8-byte alignment; an offset of 2 breaks it and is refused.
  EXPECT_EQ(FeatureExtraction_init_f(&st, &p, w + 2), 4u);
  ASSERT_EQ(FeatureExtraction_init_f(&st, &p, w), 0u);
  EXPECT_EQ(st.rowStride, 40);
  EXPECT_EQ(reinterpret_cast<u8*>(st.ring), w + 8120 - 1120);

  const float block[kBlock] = {};
  float* f = nullptr;
  EXPECT_EQ(FeatureExtraction_prologue_f(&st, block, &f), 2u);
  st.shift = 481;  // a frame shorter than the block
  EXPECT_EQ(FeatureExtraction_build_one_block_f(&st, block), 5u);
  st.length = 400;
  EXPECT_EQ(FeatureExtraction_extract_feature_f(&st, block, &f), 5u);
  EXPECT_EQ(FeatureExtraction_extract_feature_f(nullptr, block, &f), 4u);
  EXPECT_EQ(FeatureExtraction_compute_delta_f(&st, 0, 0, 27), 6u);
  EXPECT_EQ(FeatureExtraction_stop_f(nullptr), 4u);
  EXPECT_EQ(FeatureExtraction_reinit_f(&st), 0u);
  // The count starts at -2 because a 480-sample frame spans three blocks of 160, so two blocks
  // pass before the first full one.
  EXPECT_EQ(st.frameCounter, -2);
  EXPECT_EQ(st.previousSample, 0.0f);
}

}  // namespace
