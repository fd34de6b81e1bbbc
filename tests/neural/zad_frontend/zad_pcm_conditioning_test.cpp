/*
 * Tests the PCM conditioning ahead of the features: a per-channel gain followed by a cascade of
 * second-order filter sections. Parameter blocks are filled from defaults or from packed byte
 * records, and the tests write such records field by field, load them and write them back for
 * comparison. The filter and gain primitives are then checked alone, with small hand-computed
 * cases and a double-precision model. The last test composes the two by hand and expects the
 * combined call to agree, both into a separate buffer and in place. Filter history lives in a
 * state object the caller passes in, and saturation is reported through a global flag that stays
 * set until it is cleared.
 */
#include "neural/zad_frontend/zad_pcm_conditioning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/fixed/overflow.h"

namespace {

// A gain or filter record as the setter receives it, written field by field.
struct RecordWriter {
  // The bytes are packed without padding, and each field is as wide as the type passed to put. A
  // plain integer literal would take four bytes, so the 16-bit fields need an explicit type.
  std::vector<u8> bytes;
  template <class T>
  void put(T v) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof v);
    std::memcpy(bytes.data() + at, &v, sizeof v);
  }
};

// A record head with each count is refused with 4 and leaves the block as it was.
template <class Block>
void expect_counts_refused(Block& block, i32 (*update)(Block*, const void*), std::initializer_list<i16> counts) {
  for (i16 bad : counts) {
    // Only the four-byte head exists here, so the count has to be rejected before any entry behind
    // it is read.
    RecordWriter r;
    r.put<u16>(0);
    r.put<i16>(bad);
    const Block before = block;
    EXPECT_EQ(update(&block, r.bytes.data()), 4) << bad;
    EXPECT_EQ(std::memcmp(&before, &block, sizeof block), 0);
  }
}

TEST(ZadConditioningRecords, DefaultsAreUnityGainsAndTheTwoStageHighPass) {
  ZadGainParams g;
  // The non-zero fill exposes any checked field that the default initialiser fails to write.
  std::memset(&g, 0x5A, sizeof g);
  zad_gain_default_init(&g);
  EXPECT_EQ(g.enable, 0);
  EXPECT_EQ(g.count, 0);
  for (i16 v : g.gain) EXPECT_EQ(v, 8192);

  ZadHpfParams h;
  std::memset(&h, 0x5A, sizeof h);
  zad_hpf_default_init(&h);
  EXPECT_EQ(h.enable, 0);
  EXPECT_EQ(h.num_stages, 2);
  // The patterns are compared as unsigned because several have the top bit set. With 2^30 as 1.0,
  // the second numerator is close to 1, -2, 1. The three coefficients add up to -45 units in the
  // first stage and 52 in the second, so almost nothing of a constant input gets through.
  const u32 b[2][3] = {{0x392A8CBC, 0x8DAAE669, 0x392A8CAE}, {0x40000000, 0x80000024, 0x40000010}};
  const u32 a[2][2] = {{0x89E487A0, 0x368CA8C7}, {0x848DBB0F, 0x3BE8933A}};
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(h.input_shift[s], s < 2 ? 1 : 0);
    EXPECT_EQ(h.feedback_shift[s], s < 2 ? 1 : 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(static_cast<u32>(h.b[s][k]), s < 2 ? b[s][k] : 0u);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(static_cast<u32>(h.a[s][k]), s < 2 ? a[s][k] : 0u);
  }
}

TEST(ZadConditioningRecords, GainRecordRoundTripsAndABadCountChangesNothing) {
  RecordWriter w;
  w.put<u16>(1);
  w.put<i16>(3);
  // In this format 8192 is a gain of 1, so the record holds 2, -1 and 0.5. Its size is 4 + 3 * 2 =
  // 10 bytes.
  for (i16 v : {i16{16384}, i16{-8192}, i16{4096}}) w.put(v);
  ASSERT_EQ(w.bytes.size(), zad_gain_record_size(3));
  ZadGainParams g;
  zad_gain_default_init(&g);
  ASSERT_EQ(zad_gain_update_init(&g, w.bytes.data()), 0);
  EXPECT_EQ(g.enable, 1);
  EXPECT_EQ(g.count, 3);
  EXPECT_EQ(g.gain[0], 16384);
  EXPECT_EQ(g.gain[1], -8192);
  EXPECT_EQ(g.gain[2], 4096);
  EXPECT_EQ(g.gain[3], 8192);
  std::vector<u8> back(zad_gain_record_size(3));
  zad_gain_write_record(&g, back.data());
  EXPECT_EQ(back, w.bytes);

  expect_counts_refused(g, zad_gain_update_init, {-1, 10});
}

TEST(ZadConditioningRecords, FilterRecordRoundTripsWithItsPackedLayout) {
  // Three stages: shifts, then numerators and feedback, each array S entries long.
  RecordWriter w;
  w.put<u16>(1);
  w.put<i16>(3);
  // The loop variable's type fixes the width: each shift takes two bytes although the list holds
  // ints. The whole record is 4 + 12 + 36 + 24 = 76 bytes.
  for (u16 v : {2, 3, 4}) w.put(v);
  for (u16 v : {0xFFFF, 0, 5}) w.put(v);
  for (i32 v = 1; v <= 9; ++v) w.put(v * 1000);
  for (i32 v = 1; v <= 6; ++v) w.put(-v);
  ASSERT_EQ(w.bytes.size(), zad_hpf_record_size(3));
  ZadHpfParams h;
  zad_hpf_default_init(&h);
  ASSERT_EQ(zad_hpf_update_init(&h, w.bytes.data()), 0);
  EXPECT_EQ(h.enable, 1);
  EXPECT_EQ(h.num_stages, 3);
  EXPECT_EQ(h.input_shift[2], 4);
  // The shift is stored as its raw 16 bits; it counts as -1 only when the filter applies it.
  EXPECT_EQ(h.feedback_shift[0], 0xFFFF);
  // Numerators run stage by stage, three each, so b[1][2] is value 1 * 3 + 2 = 5 from zero, the
  // sixth one written. Likewise a[2][1] is the sixth feedback value.
  EXPECT_EQ(h.b[1][2], 6000);
  EXPECT_EQ(h.a[2][1], -6);
  EXPECT_EQ(h.b[3][0], 0);  // stages past the count are cleared
  std::vector<u8> back(zad_hpf_record_size(3));
  zad_hpf_write_record(&h, back.data());
  EXPECT_EQ(back, w.bytes);

  // The block has room for four stages, so 5 is the first count that does not fit.
  expect_counts_refused(h, zad_hpf_update_init, {-1, 5});
}

ZadHpfParams one_stage(u16 p, u16 q, std::array<i32, 3> b, std::array<i32, 2> a) {
  ZadHpfParams h{};
  h.enable = 1;
  h.num_stages = 1;
  h.input_shift[0] = p;
  h.feedback_shift[0] = q;
  for (int k = 0; k < 3; ++k) h.b[0][k] = b[k];
  for (int k = 0; k < 2; ++k) h.a[0][k] = a[k];
  return h;
}

std::vector<i16> run(const ZadHpfParams& h, const std::vector<i16>& x) {
  std::vector<i16> y(x.size());
  // Each run starts from zero history, so results do not depend on earlier calls.
  ZadBiquadState st{};
  zad_Sec_BiquadCascade(&h, x.data(), y.data(), &st, static_cast<u32>(x.size()));
  return y;
}

TEST(ZadBiquad, ShiftsScaleTheNumeratorAndTheFeedback) {
  // With 2^30 a unit coefficient at input shift 1 and feedback shift 1, input shift P scales
  // the numerator by 2^(P - 1) and feedback shift Q (signed) the feedback by 2^(Q - 1).
  constexpr i32 kOne = 1 << 30;
  struct Case {
    u16 p, q;
    std::array<i32, 3> b;
    std::array<i32, 2> a;
    std::vector<i16> want;  // response to 1000, 0, 0
  };
  // Feedback terms are subtracted, which is why -kOne adds the previous output. With feedback
  // shift 0xFFFF, that is -1, the feedback is scaled by 2^-2: 1000, then 250, then 62.5 rounded to
  // 63. With 0xFFFE the factor is 2^-3, giving 125 and then 15.625, rounded to 16.
  const Case cases[] = {
      {1, 1, {kOne, 0, 0}, {-kOne, 0}, {1000, 1000, 1000}},  // y = x + y[-1]
      {0, 1, {kOne, 0, 0}, {-kOne, 0}, {500, 500, 500}},
      {2, 1, {kOne, 0, 0}, {-kOne, 0}, {2000, 2000, 2000}},
      {3, 1, {kOne, 0, 0}, {-kOne, 0}, {4000, 4000, 4000}},
      {1, 0, {kOne, 0, 0}, {-kOne, 0}, {1000, 500, 250}},
      {1, 2, {kOne, 0, 0}, {-kOne, 0}, {1000, 2000, 4000}},
      {1, 0xFFFF, {kOne, 0, 0}, {-kOne, 0}, {1000, 250, 63}},  // 62.5 rounds up
      {1, 0xFFFE, {kOne, 0, 0}, {-kOne, 0}, {1000, 125, 16}},
      {1, 1, {0, kOne, kOne / 2}, {0, 0}, {0, 1000, 500}},
      {1, 1, {kOne, 0, 0}, {0, -kOne}, {1000, 0, 1000}},  // y = x + y[-2]
      {1, 1, {-kOne, 0, 0}, {kOne / 2, 0}, {-1000, 500, -250}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(one_stage(c.p, c.q, c.b, c.a), {1000, 0, 0}), c.want) << c.p << " " << c.q;
}

// The default cascade in double precision, each stage's output rounded to 16 bits as the
// next stage sees it.
std::vector<double> reference_cascade(const std::vector<i16>& x) {
  std::vector<double> v(x.begin(), x.end());
  for (int s = 0; s < 2; ++s) {
    const double b0 = zad_hpf_default_numerators[s][0] / 1073741824.0, b1 = zad_hpf_default_numerators[s][1] / 1073741824.0,
                 b2 = zad_hpf_default_numerators[s][2] / 1073741824.0;
    const double a1 = zad_hpf_default_feedback[s][0] / 1073741824.0, a2 = zad_hpf_default_feedback[s][1] / 1073741824.0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& e : v) {
      const double y = b0 * e + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      // The histories move oldest first, and x1 takes the input before e is overwritten with the
      // output. y1 keeps the unrounded value; only what the second stage receives is rounded.
      x2 = x1, x1 = e, y2 = y1, y1 = y;
      e = s == 0 ? std::round(y) : y;
    }
  }
  return v;
}

TEST(ZadBiquad, DefaultCascadeIsTheDoublePrecisionHighPass) {
  ZadHpfParams h;
  zad_hpf_default_init(&h);
  std::vector<i16> x(4000);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<i16>(std::lround(9000 * std::sin(2 * M_PI * 60 * i / 16000.0) + 6000 * std::sin(2 * M_PI * 1800 * i / 16000.0)));
  const std::vector<i16> y = run(h, x);
  const std::vector<double> want = reference_cascade(x);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], want[i], 3.0) << i;
  // 60 Hz is cut, 1800 Hz passes: the last quarter keeps about 6000 of amplitude.
  i16 peak = 0;
  for (size_t i = 3000; i < x.size(); ++i) peak = std::max<i16>(peak, static_cast<i16>(std::abs(y[i])));
  EXPECT_GT(peak, 5600);
  EXPECT_LT(peak, 6600);
}

TEST(ZadBiquad, DcDecaysAndAFullScaleSquareWaveSaturates) {
  ZadHpfParams h;
  zad_hpf_default_init(&h);
  clearOverflow();
  const std::vector<i16> dc = run(h, std::vector<i16>(8000, 12000));
  // The first output is the input times the two leading numerators, about 0.893 * 12000 = 10719,
  // before the history pulls the constant level down.
  EXPECT_GT(dc[0], 9000);
  for (size_t i = 7900; i < dc.size(); ++i) ASSERT_LE(std::abs(dc[i]), 1) << i;
  EXPECT_EQ(giOverflow, 0u);

  std::vector<i16> square(1600);
  // The sign flips every 80 samples, so the filter meets steps of the full 16-bit range and its
  // output passes both limits. The flag was checked to be 0 just before, so it can only have been
  // set by this run.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 80) % 2 ? -32768 : 32767;
  const std::vector<i16> y = run(h, square);
  EXPECT_EQ(giOverflow, 1u);
  EXPECT_EQ(*std::max_element(y.begin(), y.end()), 32767);
  EXPECT_EQ(*std::min_element(y.begin(), y.end()), -32768);
}

TEST(ZadBiquad, SeparateBuffersCascadeAsInPlaceAndKeepTheInput) {
  ZadHpfParams h;
  zad_hpf_default_init(&h);
  std::vector<i16> x(700);
  // The subtraction is unsigned and wraps for remainders below 10000; narrowing to 16 bits brings
  // back the negative sample, so i = 0 gives -10000.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<i16>((i * 7919) % 20001 - 10000);
  const std::vector<i16> keep = x;
  // Two calls over halves continue the state as one call over the whole.
  std::vector<i16> y(x.size());
  ZadBiquadState st{};
  zad_Sec_BiquadCascade(&h, x.data(), y.data(), &st, 300);
  zad_Sec_BiquadCascade(&h, x.data() + 300, y.data() + 300, &st, 400);
  EXPECT_EQ(x, keep);
  std::vector<i16> inplace = x;
  ZadBiquadState st2{};
  // In place, each output overwrites the sample it came from, so the filter must keep past inputs
  // in its state. The final states have to match byte for byte as well.
  zad_Sec_BiquadCascade(&h, inplace.data(), inplace.data(), &st2, 700);
  EXPECT_EQ(y, inplace);
  EXPECT_EQ(std::memcmp(&st, &st2, sizeof st), 0);

  // No stage copies; no sample writes nothing.
  ZadHpfParams none = h;
  none.num_stages = 0;
  EXPECT_EQ(run(none, keep), keep);
  std::vector<i16> untouched(4, 77);
  zad_Sec_BiquadCascade(&h, x.data(), untouched.data(), &st, 0);
  EXPECT_EQ(untouched, std::vector<i16>(4, 77));
}

TEST(ZadGain, BlockScaleIsAQ13GainAtShiftTwoAndSaturates) {
  struct Case {
    i16 gain;
    i32 shift;
    std::vector<i16> in, want;
    bool flags;
  };
  // The result is in * gain * 2^(shift - 15), rounded down and then clamped. At shift 2 the
  // product is divided by 8192, so -3 at gain 4096 is -1.5 and becomes -2, while 3 becomes 1. At
  // shift -3 the division is by 2^18, and 1000 * 8192 gives 31. A shift of 40 drives any non-zero
  // sample to a limit but leaves 0 alone.
  const Case cases[] = {
      {8192, 2, {0, 1, -1, 32767, -32768, 1234}, {0, 1, -1, 32767, -32768, 1234}, false},
      {16384, 2, {100, -100, 16383, 16384, -16384, -16385}, {200, -200, 32766, 32767, -32768, -32768}, true},
      {4096, 2, {100, -3, 3, -32768}, {50, -2, 1, -16384}, false},
      {-8192, 2, {5, -32768}, {-5, 32767}, true},
      {8192, 3, {10, -20000}, {20, -32768}, true},
      {8192, -1, {1000}, {125}, false},  // (x g) >> 16
      {8192, -3, {1000}, {31}, false},
      {1, 40, {1, -1, 0}, {32767, -32768, 0}, true},
  };
  for (const Case& c : cases) {
    std::vector<i16> out(c.in.size(), 0x5555);
    clearOverflow();
    zad_pcm_BlockScale16(c.in.data(), out.data(), static_cast<u32>(c.in.size()), c.gain, c.shift);
    EXPECT_EQ(out, c.want) << c.gain << " " << c.shift;
    EXPECT_EQ(giOverflow, c.flags ? 1u : 0u) << c.gain << " " << c.shift;
  }
  std::vector<i16> same = {300, -300};
  zad_pcm_BlockScale16(same.data(), same.data(), 2, 16384, 2);
  EXPECT_EQ(same, (std::vector<i16>{600, -600}));
}

TEST(ZadCondition, CopiesThenScalesThenFiltersOnTheOutput) {
  std::vector<i16> x(400);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<i16>(std::lround(12000 * std::sin(0.05 * i) + 3000));
  ZadHpfParams hpf;
  zad_hpf_default_init(&hpf);
  struct Case {
    u16 gain_on, filter_on;
    i16 gain;
    u32 channel;
  };
  const Case cases[] = {
      {1, 0, 8192, 0},   // unity: the output is a copy
      {1, 0, 16384, 2},  // doubled, saturating
      {0, 1, 16384, 2},  // gain switch off: filter only
      {1, 1, 16384, 2},  // gain, then the cascade over the scaled samples
      {1, 1, 8192, 8},
      {0, 0, 16384, 0},  // nothing written
  };
  for (const Case& c : cases) {
    ZadGainParams gains;
    zad_gain_default_init(&gains);
    gains.enable = c.gain_on;
    // Only the tested channel's entry changes and the others stay at unity, so reading a wrong
    // index would show. The count is still 0 from the defaults, and the gain is expected to apply
    // all the same.
    gains.gain[c.channel] = c.gain;
    hpf.enable = c.filter_on;
    // Expected: the primitives composed by hand on a copy.
    std::vector<i16> want = x;
    if (c.gain_on) {
      // This is v * gain / 8192. Both gains used are multiples of 8192, so the division is exact
      // and truncation cannot differ from the primitive's rounding down.
      for (i16& v : want) v = static_cast<i16>(std::clamp(2 * v * c.gain / 16384, -32768, 32767));
    }
    if (c.filter_on) want = run(hpf, want);
    if (!c.gain_on && !c.filter_on) want.assign(x.size(), 0x1234);

    std::vector<i16> out(x.size(), 0x1234);
    ZadBiquadState st{};
    zad_pcm_condition(&gains, &hpf, c.channel, x.data(), out.data(), &st, static_cast<u32>(x.size()));
    EXPECT_EQ(out, want) << c.gain_on << c.filter_on << " " << c.gain;
    std::vector<i16> inplace = x;
    ZadBiquadState st2{};
    zad_pcm_condition(&gains, &hpf, c.channel, inplace.data(), inplace.data(), &st2, static_cast<u32>(x.size()));
    // With both switches off the call writes nothing, so the buffer still holds the input here,
    // while the separate output above keeps its fill.
    EXPECT_EQ(inplace, c.gain_on || c.filter_on ? want : x);
  }
}

}  // namespace
