// The speech front end: every mode against a double-precision model of the same pipeline on a
// synthetic tone, the start gate and start-up frames, state that survives a move of the record,
// and the built-in tables against their rules.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "nn/frontend/mfcc.h"
#include "support/nn_log_capture.h"

namespace {

// Drives the mfcc_*_v2p1 functions block by block and compares what they return, write and count
// with independently computed values. Record owns the memory and leaves a built, initialised
// extractor in it; Reference takes its mode and PCEN parameters from that extractor and turns the
// same samples into the expected features. A Reference starts counting with the block that opens
// the gate, so blocks the gate discards must go to the extractor alone. Processing answers 2 while
// there is nothing to deliver and 0 when features were written. Reference uses the extractor's own
// window, filter and DCT tables, so their values are checked separately against formulas.
constexpr i32 kBlock = FRAME_SHIFT;

// Two tones with a little deterministic noise, so that no band is empty.
std::vector<i16> tone(i32 blocks, u32 seed = 1) {
  std::vector<i16> pcm(static_cast<size_t>(blocks) * kBlock);
  u32 s = seed;
  for (size_t i = 0; i < pcm.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits of s, scaled to [0, 1), give noise in [-100, 100). With amplitudes 3000 and
    // 1200 the sum stays within 4300, far inside the range of i16.
    const double noise = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 200.0;
    const double t = static_cast<double>(i) / 16000.0;
    pcm[i] = static_cast<i16>(std::lround(3000.0 * std::sin(2 * M_PI * 1000 * t) + 1200.0 * std::sin(2 * M_PI * 2630 * t) + noise));
  }
  return pcm;
}

// A record in its own storage, built and armed.
struct Record {
  // Words of u64 give the record 8-byte alignment. m points into this buffer, so a copied Record
  // would still refer to the storage of the original.
  std::vector<u64> storage = std::vector<u64>(sizeof(Mfcc_V2P1) / 8 + 1);
  Mfcc_V2P1* m = nullptr;
  explicit Record(i32 mode, i32 threshold = 100) {
    u64 size = sizeof(Mfcc_V2P1);
    m = mfcc_new_v2p1(storage.data(), &size, mode, threshold);
    if (mode == 2)
      for (i32 b = 0; b < N_CHANS_MEL; ++b) {
        // The PCEN parameters go in after the build and before the init. Alpha falls from 0.98 at
        // band 0 to 0.902 at band 39, so using another band's value changes the result. The offset
        // is delta to the power r, the square root of 2, which makes zero energy map to about 0.
        m->pcen_alpha[b] = 0.98f - 0.002f * b;
        m->pcen.delta[b] = 2.0f;
        m->pcen.r[b] = 0.5f;
        m->pcen.offset[b] = 1.41421356f;
      }
    mfcc_init_v2p1(m);
  }
};

// The pipeline in double precision: window, DFT, power or magnitude, mel bank, logarithm, DCT,
// lifter, c0 and the regression deltas with the first frame repeated at the start.
class Reference {
 public:
  // Only a reference to the parameters is kept, so the record must outlive this object.
  explicit Reference(const Mfcc_V2P1& params) : p_(params) {
    for (i32 k = 0; k < 512; ++k) w_[k] = std::polar(1.0, -2 * M_PI * k / 512.0);
  }

  // One block after the gate opened; the features this block delivers (empty when none).
  std::vector<double> block(const i16* pcm) {
    // The oldest block drops out and the new one goes to the end, keeping the 480 samples of one
    // window.
    history_.erase(history_.begin(), history_.begin() + kBlock);
    history_.insert(history_.end(), pcm, pcm + kBlock);
    // The history starts as zeros and takes three blocks to fill; n then numbers the full windows
    // from 0.
    if (++blocks_ < 3) return {};
    const i32 n = blocks_ - 3;
    const std::vector<std::complex<double>> X = spectrum();
    if (p_.mode == 4) {
      std::vector<double> out;
      for (const auto& x : X) {
        out.push_back(x.real());
        out.push_back(x.imag());
      }
      // The 256 computed bins give 512 values. The last pair, in the place of bin 256, is zero,
      // which makes 514.
      out.push_back(0);
      out.push_back(0);
      return out;
    }
    if (p_.mode != 0) return mel40(X, n == 0);
    statics_.push_back(cepstra(X));
    // The two newest delta rows stay empty for now, because a delta needs two later static rows.
    deltas_.resize(statics_.size());
    // Must run before the second regression below: dd at n - 4 reads delta rows up to n - 2, which
    // is the row filled here.
    if (n >= 2) deltas_[n - 2] = regression(statics_, n - 2);
    // Two frames of lookahead for the deltas and two more for their deltas make n = 4 the first
    // delivery. That is the seventh block, hence an initial delay of 6.
    if (n < 4) return {};
    const i32 t = n - 4;
    const std::vector<double> dd = regression(deltas_, t);
    // Only 12 of the 13 static values are delivered; c0 at index 12 is left out, but its delta and
    // second delta stay. The total is 12 + 13 + 13 = 38.
    std::vector<double> out(statics_[t].begin(), statics_[t].begin() + 12);
    out.insert(out.end(), deltas_[t].begin(), deltas_[t].end());
    out.insert(out.end(), dd.begin(), dd.end());
    return out;
  }

 private:
  std::vector<std::complex<double>> spectrum() const {
    std::vector<double> x(history_.begin(), history_.end());
    if (p_.mode == 0) {
      double mean = 0;
      for (double v : x) mean += v;
      mean /= 480;
      for (double& v : x) v -= mean;
      // Runs from the end so that x[i - 1] is still the unfiltered sample when it is used.
      for (i32 i = 479; i >= 1; --i) x[i] -= 0.97 * x[i - 1];
      // The first sample has no predecessor and is treated as its own: 1 - 0.97 = 0.03.
      x[0] *= 0.03;
    } else if (p_.mode != 1) {
      // Modes 2, 3 and 4 work on samples scaled to [-1, 1), while mode 1 keeps the integer scale.
      for (double& v : x) v /= 32768.0;
    }
    for (i32 i = 0; i < 480; ++i) x[i] *= hamming_window_v2p1[i];
    // The 480 samples count as zero-padded to 512 points. The twiddle factors repeat every 512
    // steps, so the index j * k can be reduced modulo 512.
    std::vector<std::complex<double>> X(256);
    for (i32 k = 0; k < 256; ++k)
      for (i32 j = 0; j < 480; ++j) X[k] += x[j] * w_[(j * k) % 512];
    return X;
  }

  static std::vector<double> bank(const std::vector<double>& power, const i32* start, const i32* len, const i32* offset,
                                  const float* weights, i32 bands) {
    // power holds bins 0 to 255 only. The 40-band table's last run reaches bin 256, so the bound
    // check skips that entry; its weight is 0 and nothing is lost.
    std::vector<double> e(bands, 0.0);
    for (i32 b = 0; b < bands; ++b)
      for (i32 j = 0; j < len[b]; ++j)
        if (start[b] + j < 256) e[b] += power[start[b] + j] * weights[offset[b] + j];
    return e;
  }

  std::vector<double> mel40(const std::vector<std::complex<double>>& X, bool first) {
    std::vector<double> power(256);
    for (i32 k = 0; k < 256; ++k) power[k] = std::norm(X[k]);
    std::vector<double> e =
        bank(power, mel_filter_start_40_v2p1, mel_filter_len_40_v2p1, mel_filter_offset_40_v2p1, mel_filter_40_v2p1, 40);
    // Mode 1 takes the logarithm, mode 2 applies PCEN, and mode 3 returns the plain band energies.
    if (p_.mode == 1)
      for (double& v : e) v = std::log(v);
    if (p_.mode == 2) {
      smoother_.resize(40);
      for (i32 b = 0; b < 40; ++b) {
        // The first frame seeds the smoother with its own energy, so there is no ramp up from
        // zero. Later frames move it by 2.5 percent of the difference.
        smoother_[b] = first ? e[b] : 0.975 * smoother_[b] + 0.025 * e[b];
        // The 1e-6 keeps the logarithm finite when a band has been silent.
        const double g = std::exp(p_.pcen_alpha[b] * std::log(smoother_[b] + 1e-6));
        e[b] = std::exp(p_.pcen.r[b] * std::log(e[b] / g + p_.pcen.delta[b])) - p_.pcen.offset[b];
      }
    }
    return e;
  }

  static std::vector<double> cepstra(const std::vector<std::complex<double>>& X) {
    std::vector<double> mag(256);
    for (i32 k = 0; k < 256; ++k) mag[k] = std::abs(X[k]);
    // The 22-band path sums magnitudes, whereas mel40 sums squared magnitudes.
    std::vector<double> e = bank(mag, mel_filter_start_v2p1, mel_filter_len_v2p1, mel_filter_offset_v2p1, mel_filter_v2p1, 22);
    double c0 = 0;
    for (double& v : e) {
      v = std::log(v);
      c0 += v;
    }
    std::vector<double> c(13);
    for (i32 i = 0; i < 12; ++i) {
      for (i32 m = 0; m < 22; ++m) c[i] += e[m] * dct_table_v2p1[i][m];
      c[i] *= cepstrum_weights_v2p1[i];
    }
    // c0 is the plain sum of the log energies with the same sqrt(2/22) scale as the DCT rows, and
    // it is not liftered.
    c[12] = c0 * std::sqrt(2.0 / 22.0);
    return c;
  }

  static std::vector<double> regression(const std::vector<std::vector<double>>& rows, i32 t) {
    // Only the start is clamped; the caller must make sure that row t + 2 exists.
    auto at = [&](i32 i) -> const std::vector<double>& { return rows[i < 0 ? 0 : i]; };
    std::vector<double> d(13);
    // The factor 0.1 is 1 / (2 * (1 + 4)), so a ramp of 1 per frame gives exactly slope 1. At t =
    // 0 the repeated first row reduces that to (0 - 0 + 1 + 4) * 0.1 = 0.5.
    for (i32 k = 0; k < 13; ++k) d[k] = (-2 * at(t - 2)[k] - at(t - 1)[k] + at(t + 1)[k] + 2 * at(t + 2)[k]) * 0.1;
    return d;
  }

  const Mfcc_V2P1& p_;
  std::complex<double> w_[512];
  std::vector<double> history_ = std::vector<double>(480, 0.0);
  i32 blocks_ = 0;
  std::vector<std::vector<double>> statics_, deltas_;
  std::vector<double> smoother_;
};

TEST(NnMfcc, EveryModeFollowsTheDoublePrecisionPipeline) {
  // Tolerance by mode, against the largest magnitude of the reference's features.
  const double tolerance[5] = {8e-6, 2e-6, 1.5e-5, 1e-6, 5e-7};
  for (i32 mode = 0; mode <= 4; ++mode) {
    Record rec(mode);
    Reference ref(*rec.m);
    const i32 dim = mfcc_get_feature_dim_v2p1(rec.m);
    // A constant 3 has RMS 3, below the default threshold of 100, so both blocks are discarded
    // before the reference starts.
    const std::vector<i16> silence(2 * kBlock, 3);
    // The extra last element is a guard: it must still be 77 after each call, which shows that no
    // more than dim values were written.
    std::vector<float> out(dim + 1, 77.0f);
    for (i32 b = 0; b < 2; ++b) EXPECT_EQ(mfcc_process_v2p1(rec.m, silence.data() + b * kBlock, out.data()), 2);
    EXPECT_EQ(mfcc_get_discarded_frames_v2p1(rec.m), 2);
    const std::vector<i16> pcm = tone(24, 7 + mode);
    i32 delivered = 0;
    double worst = 0, scale = 0;
    for (i32 b = 0; b < 24; ++b) {
      const std::vector<double> want = ref.block(pcm.data() + b * kBlock);
      const i32 answer = mfcc_process_v2p1(rec.m, pcm.data() + b * kBlock, out.data());
      ASSERT_EQ(answer, want.empty() ? 2 : 0) << "mode " << mode << " block " << b;
      EXPECT_EQ(b < mfcc_get_initial_delay_v2p1(rec.m), want.empty()) << "mode " << mode << " block " << b;
      EXPECT_EQ(out[dim], 77.0f);
      if (answer != 0) continue;
      ++delivered;
      for (i32 i = 0; i < dim; ++i) {
        scale = std::max(scale, std::fabs(want[i]));
        worst = std::max(worst, std::fabs(out[i] - want[i]));
      }
      if (mode == 4) {
        EXPECT_EQ(out[512], 0.0f);
        EXPECT_EQ(out[513], 0.0f);
      }
    }
    EXPECT_EQ(delivered, 24 - mfcc_get_initial_delay_v2p1(rec.m)) << mode;
    // The error is measured against the largest feature of the whole run, not per element, so
    // values near zero do not dominate.
    EXPECT_LT(worst, tolerance[mode] * scale) << "mode " << mode << " worst " << worst << " scale " << scale;
    // 24 blocks after 2 discarded ones: frame counter 21.
    EXPECT_EQ(mfcc_get_duration_v2p1(rec.m), (21 + 1 + 2 + mfcc_get_initial_delay_v2p1(rec.m)) * 10);
  }
}

TEST(NnMfcc, StartGate) {
  struct Case {
    i32 threshold;
    i32 ones;   // samples of value `value` in the block, the rest 0
    i16 value;
    bool opens;
  };
  // The gate opens when the integer RMS over the block is strictly greater than the threshold: 159
  // / 160 truncates to 0, and 5 is not above 5. In the last case the sum of squares is 160 * 2^30,
  // beyond 32 bits, and the RMS of 32768 just exceeds 32767.
  const Case cases[] = {
      {0, 0, 0, false},     // all zero: discarded and counted
      {0, 159, 1, false},   // sum of squares 159: RMS 0
      {0, 160, 1, true},    // sum of squares 160: RMS 1
      {5, 160, 5, false},   // RMS equal to the threshold
      {4, 160, 5, true},
      {-1, 0, 0, true},     // a negative threshold opens on silence
      {32767, 160, -32768, true},
  };
  for (const Case& c : cases) {
    Record rec(1, c.threshold);
    std::vector<i16> block(kBlock, 0);
    for (i32 i = 0; i < c.ones; ++i) block[i] = c.value;
    float out[40];
    EXPECT_EQ(mfcc_process_v2p1(rec.m, block.data(), out), 2);
    EXPECT_EQ(rec.m->gate_armed == 0, c.opens) << c.threshold << " " << c.ones;
    EXPECT_EQ(mfcc_get_discarded_frames_v2p1(rec.m), c.opens ? 0 : 1);
    // The counter starts at -3. The block that opens the gate already counts as the first of the
    // window, while a discarded block leaves the counter alone.
    EXPECT_EQ(rec.m->frame_counter, c.opens ? -2 : -3);
  }
  // Once open the gate stays open, silence included.
  Record rec(1, 10);
  const std::vector<i16> pcm = tone(1);
  const std::vector<i16> zero(kBlock, 0);
  float out[40];
  EXPECT_EQ(mfcc_process_v2p1(rec.m, pcm.data(), out), 2);
  EXPECT_EQ(mfcc_process_v2p1(rec.m, zero.data(), out), 2);
  // The opening block and the two silent ones fill the first window, so the third call delivers.
  EXPECT_EQ(mfcc_process_v2p1(rec.m, zero.data(), out), 0);
  EXPECT_EQ(mfcc_get_discarded_frames_v2p1(rec.m), 0);
}

TEST(NnMfcc, DurationAndDelays) {
  for (i32 mode = 0; mode <= 4; ++mode) {
    Record rec(mode);
    EXPECT_EQ(mfcc_get_initial_delay_v2p1(rec.m), mode == 0 ? 6 : 2);
    // Duration is (frame counter + 1 + discarded blocks + initial delay) * 10. Before any block
    // that is (-3 + 1 + 0 + 6) * 10 = 40 for mode 0 and (-3 + 1 + 0 + 2) * 10 = 0 for the others.
    EXPECT_EQ(mfcc_get_duration_v2p1(rec.m), mode == 0 ? 40 : 0);
    EXPECT_EQ(rec.m->band_count, mode == 0 ? 22 : (mode == 4 ? 514 : 40));
    EXPECT_EQ(rec.m->frame_counter, -3);
    EXPECT_EQ(rec.m->gate_armed, 1u);
    // The FFT buffer is aligned by absolute address within fft_area, so its position inside the
    // record depends on where the record lies.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rec.m->fft_input) % 2048, 0u);
    EXPECT_GE(reinterpret_cast<u8*>(rec.m->fft_input), rec.m->fft_area);
    EXPECT_LE(reinterpret_cast<u8*>(rec.m->fft_input + 512), rec.m->fft_area + sizeof rec.m->fft_area);
  }
}

// Modes 0 and 2 carry values from frame to frame: the static and delta rows in one, the energy
// smoother in the other.
TEST(NnMfcc, StateSurvivesAMoveOfTheRecord) {
  // The record is used in place inside images; moving it between blocks changes nothing.
  for (i32 mode : {0, 2}) {
    Record a(mode), b(mode);
    std::vector<u64> other(sizeof(Mfcc_V2P1) / 8 + 300);
    const std::vector<i16> pcm = tone(20, 3);
    std::vector<float> fa(38 + 2), fb(38 + 2);
    Mfcc_V2P1* moved = nullptr;
    for (i32 k = 0; k < 20; ++k) {
      // By block 9 both modes have delivered frames, so the copy has to carry live history and not
      // just start-up values.
      if (k == 9) {
        moved = reinterpret_cast<Mfcc_V2P1*>(other.data() + 37);  // another 2048-byte phase
        std::memcpy(moved, b.m, sizeof(Mfcc_V2P1));
      }
      const i32 ra = mfcc_process_v2p1(a.m, pcm.data() + k * kBlock, fa.data());
      const i32 rb = mfcc_process_v2p1(moved ? moved : b.m, pcm.data() + k * kBlock, fb.data());
      ASSERT_EQ(ra, rb) << k;
      // Exact equality is intended, since both records do the same arithmetic. The buffers start
      // equal, so elements beyond the mode's dimension compare equal too.
      if (ra == 0) { EXPECT_EQ(fa, fb) << "mode " << mode << " block " << k; }
    }
  }
}

TEST(NnMfcc, ModeOutsideTheKnownOnesIsRefused) {
  kvtest::NnLogCapture log;
  for (i32 mode : {-1, 5, 1000}) {
    std::vector<u64> storage(sizeof(Mfcc_V2P1) / 8);
    u64 size = sizeof(Mfcc_V2P1);
    // A threshold of -1 opens the gate on any block, so the missing output below comes from the
    // mode and not from the gate.
    Mfcc_V2P1* m = mfcc_new_v2p1(storage.data(), &size, mode, -1);
    EXPECT_EQ(mfcc_init_v2p1(m), 1);
    EXPECT_EQ(m->band_count, 22);
    const std::vector<i16> pcm = tone(8);
    float out[4] = {5, 5, 5, 5};
    // Eight blocks are one more than mode 0, the slowest to start, needs for its first delivery.
    for (i32 k = 0; k < 8; ++k) EXPECT_EQ(mfcc_process_v2p1(m, pcm.data() + k * kBlock, out), 2);
    EXPECT_EQ(out[0], 5.0f);
    // Cleared so that the assertion found below can only come from the dimension query.
    log.clear();
    EXPECT_EQ(mfcc_get_feature_dim_v2p1(m), 0);
    EXPECT_TRUE(log.hasAssert("0"));
    EXPECT_EQ(mfcc_get_initial_delay_v2p1(m), 2);
  }
}

TEST(NnMfcc, BuilderAnswersSizeQueries) {
  // Filled with ones so that the zero gate_armed and null fft_input checked below must have been
  // written by the builder, and an untouched buffer can be recognised.
  std::vector<u64> storage(sizeof(Mfcc_V2P1) / 8, ~u64{0});
  u64 size = 0;
  EXPECT_EQ(mfcc_new_v2p1(nullptr, &size, 1, 5), nullptr);
  EXPECT_EQ(size, 10720u);
  // One byte too few: the call must report the needed size and leave the storage alone. That
  // reported size then serves as the capacity for the successful build.
  size = 10719;
  EXPECT_EQ(mfcc_new_v2p1(storage.data(), &size, 1, 5), nullptr);
  EXPECT_EQ(size, 10720u);
  EXPECT_EQ(storage[0], ~u64{0});
  Mfcc_V2P1* m = mfcc_new_v2p1(storage.data(), &size, 3, 9);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->mode, 3);
  EXPECT_EQ(m->energy_threshold, 9);
  EXPECT_EQ(m->gate_armed, 0u);
  EXPECT_EQ(m->fft_input, nullptr);
  kvtest::NnLogCapture log;
  EXPECT_EQ(mfcc_new_v2p1(storage.data(), nullptr, 1, 0), nullptr);
  EXPECT_TRUE(log.hasAssert("size"));
  u8* cursor = reinterpret_cast<u8*>(storage.data());
  // Loading returns the record in place and moves the cursor just past it.
  EXPECT_EQ(mfcc_load_v2p1(&cursor), m);
  EXPECT_EQ(cursor, reinterpret_cast<u8*>(storage.data()) + 10720);
}

double mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

TEST(NnMfcc, TablesFollowTheirRules) {
  // The window is rounded down to multiples of 1/8192: 0.54 - 0.46 = 0.08, times 8192 is 655.36,
  // stored as 655.
  EXPECT_EQ(hamming_window_v2p1[0], 655.0f / 8192.0f);
  float peak = 0;
  for (i32 n = 0; n < 480; ++n) {
    const double w = 0.54 - 0.46 * std::cos(2 * M_PI * n / 479);
    EXPECT_LE(hamming_window_v2p1[n], w);
    EXPECT_GT(hamming_window_v2p1[n], w - 1.0 / 8192);
    EXPECT_EQ(hamming_window_v2p1[n] * 8192.0f, std::floor(hamming_window_v2p1[n] * 8192.0f));
    peak = std::max(peak, hamming_window_v2p1[n]);
  }
  // With 480 points the centre falls between samples 239 and 240, so the formula stays just below
  // 1 and rounds down to 8191.
  EXPECT_EQ(peak, 8191.0f / 8192.0f);

  // 22 bands: mel-domain triangles over 24 evenly spaced points; a run is its nonzero bins.
  double m[24];
  for (i32 i = 0; i < 24; ++i) m[i] = i * mel(8000) / 23;
  i32 offset = 0;
  for (i32 b = 0; b < 22; ++b) {
    EXPECT_EQ(mel_filter_offset_v2p1[b], offset);
    // Bins are 16000 / 512 = 31.25 Hz apart, and bin 256 is 8000 Hz. Bin 0 lies exactly on the
    // lower edge of band 0 and, by the strict comparison, belongs to no band.
    for (i32 k = 0; k < 257; ++k) {
      const double mk = mel(31.25 * k);
      double w = 0;
      if (m[b] < mk && mk <= m[b + 1]) w = (mk - m[b]) / (m[b + 1] - m[b]);
      if (m[b + 1] < mk && mk < m[b + 2]) w = (m[b + 2] - mk) / (m[b + 2] - m[b + 1]);
      const i32 j = k - mel_filter_start_v2p1[b];
      const bool in_run = j >= 0 && j < mel_filter_len_v2p1[b];
      EXPECT_EQ(in_run, w > 0) << b << " " << k;
      if (in_run) { EXPECT_NEAR(mel_filter_v2p1[offset + j], w, 3e-5) << b << " " << k; }
    }
    offset += mel_filter_len_v2p1[b];
  }
  EXPECT_EQ(offset, 480);

  // 40 bands: frequency-domain triangles between mel-spaced edges; the last run ends at bin 256
  // with weight 0.
  double f[42];
  // The inverse of mel() gives the edges in Hz; unlike the 22 bands, these triangles are linear in
  // frequency.
  for (i32 i = 0; i < 42; ++i) f[i] = 700.0 * (std::exp(i * mel(8000) / 41 / 1127.0) - 1.0);
  offset = 0;
  for (i32 b = 0; b < 40; ++b) {
    EXPECT_EQ(mel_filter_offset_40_v2p1[b], offset);
    for (i32 j = 0; j < mel_filter_len_40_v2p1[b]; ++j) {
      const double fk = 31.25 * (mel_filter_start_40_v2p1[b] + j);
      double w = 0;
      if (f[b] < fk && fk <= f[b + 1]) w = (fk - f[b]) / (f[b + 1] - f[b]);
      if (f[b + 1] < fk && fk < f[b + 2]) w = (f[b + 2] - fk) / (f[b + 2] - f[b + 1]);
      EXPECT_NEAR(mel_filter_40_v2p1[offset + j], w, 3e-5) << b << " " << j;
      // The final entry sits on the upper edge at 8000 Hz, where the triangle has reached zero, so
      // it is exempt from the positive-weight rule.
      if (!(b == 39 && j == mel_filter_len_40_v2p1[b] - 1)) { EXPECT_GT(w, 0) << b << " " << j; }
    }
    offset += mel_filter_len_40_v2p1[b];
  }
  EXPECT_EQ(offset, 494);
  EXPECT_EQ(mel_filter_start_40_v2p1[39] + mel_filter_len_40_v2p1[39], 257);
  EXPECT_EQ(mel_filter_40_v2p1[493], 0.0f);

  for (i32 i = 0; i < 12; ++i)
    for (i32 k = 0; k < 22; ++k) {
      // Row i holds cosine order i + 1; order 0 is missing because c0 is summed separately.
      // Entries are multiples of 1/32768 and may differ from the formula by one step.
      const double want = std::sqrt(2.0 / 22) * std::cos(M_PI * (i + 1) * (k + 0.5) / 22);
      EXPECT_NEAR(dct_table_v2p1[i][k], want, 1.0 / 32768) << i << " " << k;
      EXPECT_EQ(dct_table_v2p1[i][k] * 32768.0f, std::round(dct_table_v2p1[i][k] * 32768.0f));
    }
  const double lifter[12] = {2.565430, 4.098633, 5.569336, 6.946777, 8.203125, 9.312988,
                             10.25342, 11.00586, 11.55420, 11.88770, 12.0, 11.88770};
  for (i32 n = 0; n < 12; ++n) {
    EXPECT_NEAR(cepstrum_weights_v2p1[n], lifter[n], 5e-6) << n;
    EXPECT_NEAR(cepstrum_weights_v2p1[n], 1 + 11 * std::sin(M_PI * (n + 1) / 22), 0.05) << n;
  }

  // Per-bin form: the band with the falling edge and its weight; the next band gets the rest.
  EXPECT_EQ(filter_bank_indices_v2p1[0], -2);
  for (i32 k = 1; k < 256; ++k) {
    // An index of -1 marks bins below the first band's peak, where only band 0 rises. Bin 1 is at
    // about 0.40 of that rise, so its stored weight is about 0.60.
    const i32 b = filter_bank_indices_v2p1[k];
    ASSERT_GE(b, -1) << k;
    ASSERT_LT(b, 22) << k;
    auto weight = [k](i32 band) {
      const i32 j = k - mel_filter_start_v2p1[band];
      return j >= 0 && j < mel_filter_len_v2p1[band] ? mel_filter_v2p1[mel_filter_offset_v2p1[band] + j] : 0.0f;
    };
    if (b >= 0) { EXPECT_NEAR(weight(b), mel_weights_v2p1[k], 1e-6) << k; }
    // The falling edge of one band and the rising edge of the next span the same mel interval, so
    // their weights add up to 1. Band 21 has no successor.
    if (b + 1 < 22) { EXPECT_NEAR(weight(b + 1), 1.0f - mel_weights_v2p1[k], 1e-6) << k; }
  }
}

}  // namespace
