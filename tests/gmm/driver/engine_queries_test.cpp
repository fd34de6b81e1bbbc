// The fixed and float engines' queries against their definitions: the scratch size of one
// channel and the peak cycle estimate, computed here from the model's own fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KenvarSoundModel_FEx.h"
#include "gmm/driver/engine_driver.h"
#include "gmm/search/keyword_search.h"
#include "gmm/search/user_verification.h"
#include "support/gmm_engine_fixture.h"
#include "support/gmm_model_builder.h"
#include "support/model_builder.h"

namespace {

// Rounds up to the next multiple of 8: 13 gives 16, while 16 stays 16 and 0 stays 0.
u32 align8(u32 n) { return (n + 7u) & ~7u; }

struct Counts {
  // The fields are 64-bit so that the products and sums of the estimates are formed at full width;
  // only the final result is narrowed to u32. D and Dfloat both come from the state durations, one
  // for each build's formula.
  i64 F, P, S, G, N, B, D, Dfloat, E;
};

// The estimate's quantities from the flat model: a state record counts 1 in E when its
// predecessor is positive, else the predecessor-list entry at minus the predecessor.
Counts counts(const kvtest::FlatModel& f) {
  // Every sum below adds onto its field, so all of them have to start at zero.
  Counts c{};
  c.F = f.configuration.configuration_max_number_of_processing_frame;
  c.P = f.configuration.configuration_number_active_user_models;
  c.S = f.nk;
  for (u32 g : f.keyword_gauss_counts) c.G += g;
  for (u16 n : f.num_states) c.N += n;
  for (u16 b : f.num_fillers) c.B += b;
  for (const auto& s : f.states) {
    // The minimum duration is read as a signed byte and only its magnitude counts. With a maximum
    // of 10 and a stored 0xFE, read as -2, D grows by 10 and Dfloat by 8.
    const i64 minimum = static_cast<i8>(s.minimum_duration);
    c.D += s.maximum_duration;
    c.Dfloat += s.maximum_duration - (minimum < 0 ? -minimum : minimum);
    const i64 pred = static_cast<i16>(s.predecessor);
    // A predecessor of -3 adds prev_states[3]. Zero takes the list branch too and adds
    // prev_states[0].
    c.E += pred > 0 ? 1 : f.prev_states[static_cast<size_t>(-pred)];
  }
  return c;
}

u32 fixed_cycles(const Counts& c) {
  // c1 is charged on every frame. c2, which carries the Gaussian count G, and c3, which does not,
  // share the frames between them: F / 2 take c2 and (F + 1) / 2 take c3, so F = 3 means one and
  // two.
  const i64 c1 = 63 * c.N + 84 * c.D + 60 * c.E, c2 = 243 * c.G + 66 * (c.N - c.S + c.B), c3 = 66 * (c.N + c.B);
  const i64 x = c.F * c1 + 2860 * c.F + 23377 + (c.F / 2) * c2 + ((c.F + 1) / 2) * c3 + 19721 * c.F * c.P +
                (c.P >= 1 ? 12000 : 10000);
  // A tenth is added on top, truncated by the integer division: 12345 becomes 12345 + 1234 =
  // 13579. The order matters for an exact match, since scaling the terms one by one would truncate
  // differently.
  return static_cast<u32>(x + x / 10);
}

u32 float_cycles(const Counts& c) {
  // Same split of the frames as in fixed_cycles, but the duration term uses Dfloat, the span
  // between minimum and maximum, instead of the whole maximum.
  const i64 c1 = 19 * c.N + 24 * c.Dfloat + 6 * c.E, c2 = 186 * c.G + 12 * (c.N - c.S + c.B), c3 = 12 * (c.N + c.B);
  const i64 x = c.F * c1 + 23170 * c.F + (c.F / 2) * c2 + ((c.F + 1) / 2) * c3 + 19734 * c.F * c.P +
                (c.P >= 1 ? 12000 : 10000);
  return static_cast<u32>(x + x / 10);
}

TEST(EngineQueries, PeakCyclesCountPredecessorsAsDefined) {
  for (const kvtest::SampleModel& m : kvtest::sample_models()) {
    const Counts c = counts(m.flat);
    kvtest::FixedEngine e(m.bytes, 1);
    u32 cycles = 0;
    ASSERT_EQ(RudirEredazMultiKW_compute_peak_cycles_per_frame(&e.param, &cycles), 0u) << m.name;
    EXPECT_EQ(cycles, fixed_cycles(c)) << m.name;

    KenvarSoundModel_FEx fex;
    // The sample is const, so the converter is handed a mutable copy.
    std::vector<u8> copy = m.bytes;
    ASSERT_EQ(fex.readFrom(copy.data(), static_cast<u32>(copy.size())), 0u) << m.name;
    std::vector<u8> converted(fex.getBuffer(), fex.getBuffer() + fex.getBufferSize());
    _RudirEredazMultiKWParamType_f fp{};
    // fp only borrows the converted bytes, so the vector has to outlive the query.
    fp.model = converted.data();
    fp.modelSize = static_cast<u32>(converted.size());
    ASSERT_EQ(RudirEredazMultiKW_compute_peak_cycles_per_frame_f(&fp, &cycles), 0u) << m.name;
    EXPECT_EQ(cycles, float_cycles(c)) << m.name;
  }
}

// 10840 front-end bytes, the keyword-search arena (keyword detection), two keyword result
// arrays, the verification arena (verification asked for, whatever the model), the pair
// results, the keyword-end rings and the levels.
TEST(EngineQueries, ScratchSizeHoldsEveryPartTheModeAsksFor) {
  // Bit 0 of the mode asks for keyword detection and bit 1 for verification, so the three modes
  // cover each part alone and both together.
  for (const kvtest::SampleModel& m : kvtest::sample_models()) {
    for (u8 mode : {1, 2, 3}) {
      kvtest::FixedEngine e(m.bytes, 1, mode);
      kvtest::DecodedV5 d(m.bytes);
      ASSERT_EQ(d.rc(), 0u) << m.name;
      auto& v = d.view();
      const u32 K = v.configuration.configuration_number_keywords;
      const u32 P = v.configuration.configuration_number_active_user_models;
      u32 search = 0, verify = 0, W = 0;
      // Both arena sizes are computed in every mode; the mode bits decide further down whether
      // they enter the sum.
      ASSERT_EQ(MultipleKeywordDetection_get_size(&v.configuration, &v.keyword_model, &v.keyword_physical_state,
                                                  e.enable.data(), &search),
                0u);
      ASSERT_EQ(MultipleUserVerification_get_size(&v.configuration, &v.keyword_model, &v.user_physical_state, &verify),
                0u);
      // The rings are sized by the widest keyword-end window of the model, so W stays 0 when no
      // keyword has one.
      for (u32 k = 0; k < K; ++k) {
        W = std::max<u32>(W, v.keyword_model.keyword_model_keyword_ends_per_keywords[k].window);
      }
      // The ring term rounds down to a multiple of 16 after adding 14: W = 20 gives 94 and then
      // 80, W = 21 gives 98 and then 96, and W = 0 gives nothing. The 32 * K term is already a
      // multiple of 8 and needs no rounding.
      const u32 want = 10840 + ((mode & 1) ? align8(search) : 0) + 32 * K + ((mode & 2) ? align8(verify) : 0) +
                       align8(4 * P) + ((4 * W + 14) & ~15u) + align8(K + P);
      u32 size = 0;
      ASSERT_EQ(RudirEredazMultiKW_get_size(&e.param, &size), 0u) << m.name;
      EXPECT_EQ(size, want) << m.name << " mode " << int{mode};
      // For mode 2 only the size is compared; the other modes must also initialise.
      if (mode != 2) {
        EXPECT_EQ(e.init(), 0u) << m.name << " mode " << int{mode};
      }
    }
  }
}

}  // namespace
