/*
 * Checks the front end that turns 16 kHz PCM into 40 mel energies, both its sample bookkeeping and
 * its arithmetic. A small driver hands a block to the process step repeatedly, moving on by the
 * count the step reports as taken, and the window in the record carries samples over to the next
 * block. The framing cases follow frame counts and window fill; the tone cases compare the
 * energies with a direct double-precision DFT of the window the record still holds.
 */
#include "neural/zad_frontend/zad_feature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "core/fixed/overflow.h"
#include "tests/core/kernel_path_param.h"

namespace {

// A zeroed record is also what zad_feature_init leaves behind, so a Channel can be fed without
// calling it.
struct Channel {
  Zad_feature rec{};
  alignas(8) ZadFeatureWork work{};
  // Runs steps over a block as the stage-1 loop does; returns the frames produced.
  int feed(const std::vector<i16>& pcm, std::vector<std::vector<i32>>* mels = nullptr) {
    int frames = 0;
    u32 at = 0;
    // Result 2 means the block ran out before the window was full; 0 means a frame was computed,
    // perhaps with samples left over. A step that took nothing would loop here for ever, since the
    // expectations report it but do not leave the loop.
    while (at < pcm.size()) {
      const i32 r = zad_feature_process(&rec, &work, pcm.data() + at, static_cast<u32>(pcm.size() - at));
      EXPECT_TRUE(r == 0 || r == 2) << r;
      EXPECT_GT(rec.taken, 0u);
      at += rec.taken;
      if (r == 0) {
        ++frames;
        if (mels) mels->emplace_back(rec.mel, rec.mel + 40);
      }
    }
    return frames;
  }
};

// start is the index of the first sample, so blocks made one after another join without a phase
// jump.
std::vector<i16> tone(double hz, double amplitude, int n, int start = 0) {
  std::vector<i16> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<i16>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * (start + i) / 16000.0)));
  return v;
}

TEST(ZadFeature, InitChecksTheRecordSize) {
  alignas(8) unsigned char mem[1200];
  std::fill(std::begin(mem), std::end(mem), 0xAB);
  Zad_feature* f = nullptr;
  // The size must match exactly: one byte too many is refused just like one too few.
  for (u32 bad : {0u, 1127u, 1129u}) EXPECT_EQ(zad_feature_init(&f, nullptr, nullptr, mem, bad), 7) << bad;
  EXPECT_EQ(zad_feature_init(&f, nullptr, nullptr, nullptr, 1128), 7);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(zad_feature_init(&f, nullptr, nullptr, mem, 1128), 0);
  EXPECT_EQ(static_cast<void*>(f), mem);
  for (int i = 0; i < 1128; ++i) ASSERT_EQ(mem[i], 0) << i;
  // The byte after the record keeps its fill, so the clearing stops at 1128.
  EXPECT_EQ(mem[1128], 0xAB);
}

TEST(ZadFeature, FramingFollowsTheBlocks) {
  struct Case {
    std::vector<int> blocks;  // block sizes fed one after another
    std::vector<int> frames;  // frames after each block
    int held;                 // window fill at the end
  };
  // The first frame needs 480 samples and each later one 160 more. For 1000 samples, frames
  // complete at 480, 640, 800 and 960; the last 40 join the 320 kept samples, giving a fill of
  // 360. The fill stays at 480 after a frame, because the oldest 160 are dropped only when more
  // samples arrive.
  const Case cases[] = {
      {{480}, {1}, 480},
      {{320}, {0}, 320},
      {{480, 160, 160}, {1, 1, 1}, 480},
      {{800}, {3}, 480},
      {{320, 100, 100}, {0, 0, 1}, 360},  // the third block completes the frame with its first 60
      {{479, 1, 159, 1}, {0, 1, 0, 1}, 480},
      {{1000}, {4}, 360},
  };
  for (const Case& c : cases) {
    Channel ch;
    int at = 0;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(ch.feed(tone(440, 3000, c.blocks[i], at)), c.frames[i]) << i;
      at += c.blocks[i];
    }
    EXPECT_EQ(ch.rec.held, static_cast<u32>(c.held));
  }
  // The completing step takes exactly the missing samples and keeps the newest 480.
  Channel ch;
  // With 420 samples held, 60 are missing, so 40 of the next 100 stay with the caller. This is the
  // first frame, so nothing has been shifted out and pcm[0] is still at the front.
  const std::vector<i16> pcm = tone(440, 3000, 420);
  ch.feed({pcm.begin(), pcm.begin() + 320});
  ch.feed({pcm.begin() + 320, pcm.end()});
  const std::vector<i16> next = tone(440, 3000, 100, 420);
  EXPECT_EQ(zad_feature_process(&ch.rec, &ch.work, next.data(), 100), 0);
  EXPECT_EQ(ch.rec.taken, 60u);
  EXPECT_EQ(ch.rec.window[479], next[59]);
  EXPECT_EQ(ch.rec.window[0], pcm[0]);
  zad_feature_reinit(&ch.rec);
  EXPECT_EQ(ch.rec.held, 0u);
}

// The frame in double precision: window, 512-point DFT, magnitudes, triangular bands, on the
// front end's scale (samples x 4, bins / 256, Q15 weights, sum / 16).
std::vector<double> reference_mel(const i16* window) {
  const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  std::vector<double> e(42);
  // Forty bands need 42 edges: band b rises from e[b], peaks at e[b + 1] and ends at e[b + 2].
  for (int j = 0; j <= 41; ++j) e[j] = 700.0 * (std::pow(10.0, j * mel(8000.0) / 41.0 / 2595.0) - 1.0);
  std::vector<double> mag(256);
  for (int k = 0; k < 256; ++k) {
    std::complex<double> s = 0;
    // Only 480 samples are summed against a period of 512, which equals padding the window with 32
    // zeros.
    for (int n = 0; n < 480; ++n) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / 480.0);
      s += 4.0 * window[n] * w * std::polar(1.0, -2.0 * M_PI * k * n / 512.0);
    }
    mag[k] = std::abs(s) / 256.0;
  }
  std::vector<double> bands(40, 0.0);
  for (int b = 0; b < 40; ++b)
    for (int k = 1; k < 256; ++k) {
      const double f = 31.25 * k;
      if (f <= e[b] || f >= e[b + 2]) continue;
      const double x = f <= e[b + 1] ? (f - e[b]) / (e[b + 1] - e[b]) : (e[b + 2] - f) / (e[b + 2] - e[b + 1]);
      bands[b] += 32768.0 * x * mag[k] / 16.0;
    }
  return bands;
}

// The band whose triangle weighs the frequency most.
int band_of(double hz) {
  const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  const double m = mel(hz) / (mel(8000.0) / 41.0);  // position in edge steps
  // Band b peaks at edge b + 1, hence the minus one. For 1000 Hz the position is about 14.4, which
  // rounds to edge 14 and so gives band 13.
  const int b = static_cast<int>(std::lround(m)) - 1;
  return std::clamp(b, 0, 39);
}

// The test bodies never read the parameter, so their expectations must hold for every value the
// fixture is instantiated with.
class ZadFeatureTones : public KernelPathTest {};
KV_INSTANTIATE_KERNEL_PATHS(ZadFeatureTones);

TEST_P(ZadFeatureTones, MelEnergiesMatchADoublePipelineWithThePeakAtTheTone) {
  struct Case {
    double hz, amplitude;
  };
  const Case cases[] = {{250, 12000}, {1000, 3000}, {2700, 20000}, {5000, 800}, {7200, 16000}};
  for (const Case& c : cases) {
    Channel ch;
    std::vector<std::vector<i32>> mels;
    // 800 samples end exactly on the third frame. Any remainder would shift the window, and the
    // reference would then be computed from other samples than mels.back().
    ASSERT_EQ(ch.feed(tone(c.hz, c.amplitude, 800), &mels), 3);
    const std::vector<double> want = reference_mel(ch.rec.window);
    const std::vector<i32>& got = mels.back();
    const double peak = *std::max_element(want.begin(), want.end());
    for (int b = 0; b < 40; ++b) {
      if (want[b] < 0.05 * peak) continue;  // leakage bands carry the quantisation noise
      EXPECT_NEAR(got[b], want[b], 0.02 * want[b]) << c.hz << " Hz band " << b;
    }
    EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(), band_of(c.hz)) << c.hz;
  }
}

TEST_P(ZadFeatureTones, SilenceGivesZerosAndTheStepsSplitAsTheWholeFrame) {
  Channel quiet;
  std::vector<std::vector<i32>> mels;
  quiet.feed(std::vector<i16>(480, 0), &mels);
  EXPECT_EQ(mels.back(), std::vector<i32>(40, 0));

  Channel a, b;
  const std::vector<i16> pcm = tone(1500, 9000, 480);
  std::vector<std::vector<i32>> whole;
  a.feed(pcm, &whole);
  // Filling the window by hand bypasses the framing. The spectrum step must run before the mel
  // step, and the result has to equal the process path exactly, not within a tolerance.
  std::copy(pcm.begin(), pcm.end(), b.rec.window);
  b.rec.held = 480;
  zad_feature_spectrum(&b.rec, &b.work);
  zad_feature_mel(&b.rec, &b.work);
  EXPECT_EQ(std::vector<i32>(b.rec.mel, b.rec.mel + 40), whole.back());
}

}  // namespace
