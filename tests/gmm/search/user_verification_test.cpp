// User verification on builder models with two users: the rings hold user - impostor scores,
// the averages cover exactly the asked frames, the decisions compare with the pair thresholds;
// refused models and the edge cases of windows, disabled pairs and levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "gmm/search/user_verification.h"
#include "support/gmm_model_builder.h"

namespace {

using kvtest::Arena;
using kvtest::DecodedFEx;
using kvtest::DecodedV5;
using kvtest::FlatModel;
using Frames = std::vector<std::vector<i16>>;

// Two users times two keywords give four pairs, indexed below as user * 2 + keyword. The longest
// keyword of 50 frames leads to a ring of 80, and the windows worked out by hand in the tests
// depend on both numbers.
kvtest::GmmModel two_users() {
  kvtest::GmmRecipe recipe;
  recipe.keywords = 2;
  recipe.states = 4;
  recipe.physical_states = 10;
  recipe.users = 2;
  recipe.max_decision = 50;
  return kvtest::gmm_model(recipe);
}

// Runs the size query, the arena allocation and init in that order, as init needs a buffer of the
// reported size. Return codes are stored instead of asserted, so that a test can expect a refusal.
// The state works on the arena and the model view, so they all live here together.
struct Fixed {
  explicit Fixed(const std::vector<u8>& bytes, std::vector<u8> en = {}, std::vector<u8> sens = {}) : d(bytes) {
    auto& v = d.view();
    const u64 pairs = v.configuration.configuration_number_active_user_models;
    // An empty list means the default for every pair. Both vectors are members because init also
    // writes limited levels back into the caller's array, which a test reads.
    enable = en.empty() ? std::vector<u8>(pairs, 1) : en;
    sensitivity = sens.empty() ? std::vector<u8>(pairs, 40) : sens;
    size_rc = MultipleUserVerification_get_size(&v.configuration, &v.keyword_model, &v.user_physical_state, &size);
    arena = std::make_unique<Arena>(size);
    init_rc = MultipleUserVerification_init(&st, &v.configuration, &v.keyword_model, &v.user_model, &v.user_physical_state,
                                            enable.data(), sensitivity.data(), arena->data());
    // Entries start with 1234 and 7 and the header with 9, values the checks can tell from a
    // written result.
    entries.assign(pairs, {1234, 7});
    header = {9, entries.data()};
  }
  // user - impostor of every pair for one frame, from a scorer of its own.
  std::vector<i16> differences(const std::vector<i16>& frame39) {
    auto& v = d.view();
    Arena a(PhysicalState_get_size(&v.user_physical_state));
    _PhysicalStateDataType sc{};
    PhysicalState_init(&sc, &v.user_physical_state, a.data());
    std::vector<i16> frame = frame39;
    frame.push_back(0);
    std::vector<i16> out;
    for (u64 p = 0; p < v.configuration.configuration_number_active_user_models; ++p) {
      i16 u = 0, i = 0;
      PhysicalState_process(&sc, static_cast<i16>(v.user_model.user_model_user_physical_state_index_per_user[p].get()),
                            frame.data(), &u);
      PhysicalState_process(&sc, static_cast<i16>(v.user_model.user_model_user_physical_state_index_per_impostor[p].get()),
                            frame.data(), &i);
      // The subtraction is done in int and then limited to the i16 range: 20000 - (-20000) = 40000
      // becomes 32767 instead of wrapping to a negative number.
      out.push_back(static_cast<i16>(std::clamp(u - i, -32768, 32767)));
    }
    return out;
  }
  DecodedV5 d;
  std::vector<u8> enable, sensitivity;
  u32 size = 0, size_rc = 0, init_rc = 0;
  std::unique_ptr<Arena> arena;
  _MultipleUserVerificationDataType st{};
  std::vector<_MultipleUserVerificationResultEntryType> entries;
  _MultipleUserVerificationResultType header{};
};

TEST(UserVerification, RingAveragesAndPairDecisionsWithTwoUsers) {
  kvtest::GmmModel m = two_users();
  // Thresholds 0 at every level: a pair passes when its user explains the frames better.
  for (auto& t : m.flat.user_thresholds) t = 0;
  // bytes() must come after the threshold edit, since it builds the model that Fixed decodes.
  Fixed f(m.bytes());
  ASSERT_EQ(f.size_rc, 0u);
  ASSERT_EQ(f.init_rc, 0u);
  const u64 W = 50 + 30;  // longest keyword plus its keyword-end window
  EXPECT_EQ(f.st.ring_length, W);
  auto al = [](u64 n) { return (n + 7) & ~u64{7}; };
  const u64 A = 4, nu = f.d.view().user_physical_state.num_user_physical_states;
  // Each block is rounded up to 8 bytes on its own. With A = 4 and W = 80 the first three take 8,
  // 8 and 640 bytes: one byte and one u16 per pair, then an i16 per pair for each frame of the
  // ring.
  EXPECT_EQ(f.size, al(A) + al(2 * A) + al(2 * W * A) + 2 * al(2 * nu));

  // 30 frames of user 1, then 25 of user 0; pairs are user-major: 0 = (u0, k0), 1 = (u0, k1),
  // 2 = (u1, k0), 3 = (u1, k1).
  Frames frames = m.user_frames(1, 30, 2);
  const Frames u0 = m.user_frames(0, 25, 3);
  // Indexes 0 to 29 are user 1 and 30 to 54 are user 0, oldest first. With 55 frames the ring of
  // 80 does not wrap.
  frames.insert(frames.end(), u0.begin(), u0.end());
  std::vector<std::vector<i16>> diffs;
  for (const auto& x : frames) {
    ASSERT_EQ(MultipleUserVerification_process(&f.st, x.data()), 0u);
    diffs.push_back(f.differences(x));
  }
  auto average = [&](u64 pair, u64 n, u64 d) {
    i64 sum = 0;
    // The window covers n frames and ends d frames before the newest: n = 20 and d = 5 out of 55
    // gives indexes 30 to 49.
    for (u64 i = frames.size() - d - n; i < frames.size() - d; ++i) sum += diffs[i][pair];
    // Multiplying by 4 before dividing keeps part of the fraction. n is cast to i64 because
    // dividing by a u64 would turn a negative sum into a huge positive one. A sum of -5 over 8
    // frames gives -20 / 8 = -2.
    return static_cast<i16>(sum * 4 / static_cast<i64>(n));  // truncated toward zero
  };
  struct Case {
    u32 length, since_end;
    // Length 200 is cut to the 55 stored frames, and length 60 ending 10 frames ago to the 45
    // older ones. Length 1 with since_end 54 picks the very first frame, index 0.
    u64 n, d;  // the window that must be averaged
  } cases[] = {{25, 0, 25, 0}, {20, 5, 20, 5}, {10, 25, 10, 25}, {200, 0, 55, 0}, {60, 10, 45, 10}, {1, 54, 1, 54}};
  for (const Case& c : cases) {
    for (u16 k = 0; k < 2; ++k) {
      // Refilled before each query, otherwise the results of the previous keyword would hide a
      // write to the wrong entries.
      f.entries.assign(4, {1234, 7});
      ASSERT_EQ(MultipleUserVerification_get_result(&f.st, k, c.length, c.since_end, &f.header), 0u);
      bool any = false;
      for (u64 a = 0; a < 4; ++a) {
        // Pairs are user-major, so a % 2 is the keyword of pair a; for k = 1 only pairs 1 and 3
        // may change.
        if (a % 2 != k) {
          EXPECT_EQ(f.entries[a].score, 1234);  // other keywords' entries untouched
          EXPECT_EQ(f.entries[a].verified, 7);
          continue;
        }
        const i16 want = average(a, c.n, c.d);
        EXPECT_EQ(f.entries[a].score, want) << "pair " << a << " length " << c.length;
        EXPECT_EQ(f.entries[a].verified, want > 0 ? 1 : 0);
        any = any || want > 0;
      }
      // One passing pair is enough for the keyword, and the header is set to 0 when none passes.
      EXPECT_EQ(f.header.verified, any ? 1 : 0);
    }
  }
  // The last 25 frames are user 0's: user 0's pair of the keyword scores higher than user 1's.
  ASSERT_EQ(MultipleUserVerification_get_result(&f.st, 0, 25, 0, &f.header), 0u);
  EXPECT_GT(f.entries[0].score, f.entries[2].score);
  EXPECT_EQ(f.entries[0].verified, 1);
  EXPECT_EQ(MultipleUserVerification_is_verified(&f.st, &f.header, 0), 1u);
  // An index of -1 gets the answer 0 even though the header itself is verified.
  EXPECT_EQ(MultipleUserVerification_is_verified(&f.st, &f.header, -1), 0u);
  // ... and the 25 frames before the last 30 are user 1's.
  ASSERT_EQ(MultipleUserVerification_get_result(&f.st, 0, 25, 30, &f.header), 0u);
  EXPECT_GT(f.entries[2].score, f.entries[0].score);
  EXPECT_EQ(f.entries[2].verified, 1);

  // A pair disabled after its ring was filled is not available.
  f.st.enable[0] = 0;
  // The enable flag is read at query time: pair 0 reports -32768 although its frames were scored,
  // and pair 2 is averaged as before.
  ASSERT_EQ(MultipleUserVerification_get_result(&f.st, 0, 25, 0, &f.header), 0u);
  EXPECT_EQ(f.entries[0].score, -32768);
  EXPECT_EQ(f.entries[0].verified, 0);
  EXPECT_EQ(f.entries[2].score, average(2, 25, 0));

  // No stored frame in the window.
  ASSERT_EQ(MultipleUserVerification_get_result(&f.st, 1, 10, 55, &f.header), 0u);
  // Only 55 frames are stored, so a window that ends 55 frames ago has nothing to average. The
  // score -32768 is the lowest i16 and can exceed no threshold.
  EXPECT_EQ(f.entries[1].score, -32768);
  EXPECT_EQ(f.entries[3].verified, 0);
  EXPECT_EQ(f.header.verified, 0);
  EXPECT_TRUE(f.arena->guard_intact());
}

TEST(UserVerification, RingsWrapAndResetEmptiesThem) {
  kvtest::GmmModel m = two_users();
  Fixed f(m.bytes());
  const Frames frames = m.user_frames(0, 200, 4);  // more than W = 80
  std::vector<std::vector<i16>> diffs;
  for (const auto& x : frames) {
    MultipleUserVerification_process(&f.st, x.data());
    diffs.push_back(f.differences(x));
  }
  EXPECT_EQ(f.st.frames_stored, 80);
  ASSERT_EQ(MultipleUserVerification_get_result(&f.st, 1, 1000, 0, &f.header), 0u);
  i64 sum = 0;
  // The length of 1000 is cut to the 80 frames still held, which are 120 to 199. Pair 1 is user 0
  // with keyword 1.
  for (u64 i = 120; i < 200; ++i) sum += diffs[i][1];
  EXPECT_EQ(f.entries[1].score, static_cast<i16>(sum * 4 / 80));
  ASSERT_EQ(MultipleUserVerification_reinit(&f.st), 0u);
  ASSERT_EQ(MultipleUserVerification_get_result(&f.st, 1, 10, 0, &f.header), 0u);
  EXPECT_EQ(f.entries[1].score, -32768);
}

TEST(UserVerification, DisabledPairsLevelsAndThresholdTies) {
  kvtest::GmmModel m = two_users();
  Fixed f(m.bytes(), {1, 1, 0, 1}, {99, 255, 0, 12});
  ASSERT_EQ(f.init_rc, 0u);
  // Levels run from 0 to 99, so init lowers 255 to 99, both in the caller's array and in the
  // state's own copy.
  EXPECT_EQ(f.sensitivity, (std::vector<u8>{99, 99, 0, 12}));
  EXPECT_EQ(std::vector<u16>(f.st.threshold_levels, f.st.threshold_levels + 4), (std::vector<u16>{99, 99, 0, 12}));
  u16 t = 0;
  ASSERT_EQ(MultipleUserVerification_extract_target_threshold(&f.st, 3, &t), 0u);
  // Each pair has 100 consecutive thresholds, so pair 3 at level 12 reads index 312. The value
  // comes back as u16 and the cast restores its sign: 65535 is -1.
  EXPECT_EQ(static_cast<i16>(t), m.flat.user_thresholds[3 * 100 + 12]);
  EXPECT_EQ(MultipleUserVerification_extract_target_threshold(&f.st, 4, &t), 1u);

  for (const auto& x : m.user_frames(1, 20, 5)) MultipleUserVerification_process(&f.st, x.data());
  ASSERT_EQ(MultipleUserVerification_get_result(&f.st, 0, 20, 0, &f.header), 0u);
  EXPECT_EQ(f.entries[2].score, -32768);  // disabled
  EXPECT_EQ(f.entries[2].verified, 0);
  // Pair 2 is disabled but pair 0 is not, and one enabled pair is enough for keyword 0.
  EXPECT_EQ(MultipleUserVerification_is_enabled(&f.st, 0), 1u);
  EXPECT_EQ(MultipleUserVerification_is_enabled(&f.st, 1), 1u);

  // A score equal to its threshold does not pass; one above does.
  const i16 score = f.entries[0].score;
  DecodedV5& d = f.d;
  kv::le_i16* thresholds = d.view().user_model.user_model_thresholds;
  // Pair 0 uses level 99. The table is changed after init and the next query already follows it,
  // so the state reads the thresholds from the model, which has to outlive it.
  thresholds[0 * 100 + 99] = score;
  ASSERT_EQ(MultipleUserVerification_get_result(&f.st, 0, 20, 0, &f.header), 0u);
  EXPECT_EQ(f.entries[0].verified, 0);
  thresholds[0 * 100 + 99] = static_cast<i16>(score - 1);
  ASSERT_EQ(MultipleUserVerification_get_result(&f.st, 0, 20, 0, &f.header), 0u);
  EXPECT_EQ(f.entries[0].verified, 1);

  // Only keyword 1's pairs disabled: is_enabled follows the enable copy.
  Fixed g(m.bytes(), {1, 0, 1, 0});
  EXPECT_EQ(MultipleUserVerification_is_enabled(&g.st, 1), 0u);
  EXPECT_EQ(MultipleUserVerification_is_enabled(&g.st, 0), 1u);
}

TEST(UserVerification, AModelWithoutPairsOnlyAdvances) {
  kvtest::GmmRecipe recipe;
  recipe.keywords = 2;
  recipe.states = 3;
  recipe.physical_states = 8;
  kvtest::GmmModel m = kvtest::gmm_model(recipe);
  Fixed f(m.bytes());
  ASSERT_EQ(f.init_rc, 0u);
  for (const auto& x : m.background_frames(5, 1)) ASSERT_EQ(MultipleUserVerification_process(&f.st, x.data()), 0u);
  EXPECT_EQ(f.st.ring_position, 5);
  EXPECT_EQ(f.st.frames_stored, 5);
  // The entry pointer may be null here because there is no pair to write; only the header changes,
  // from 3 to 0.
  _MultipleUserVerificationResultType header{3, nullptr};
  ASSERT_EQ(MultipleUserVerification_get_result(&f.st, 0, 5, 0, &header), 0u);
  EXPECT_EQ(header.verified, 0);
  EXPECT_EQ(MultipleUserVerification_is_enabled(&f.st, 0), 0u);
}

TEST(UserVerification, InitRefusesPairsWhoseGmmsAreNotUserStates) {
  kvtest::GmmModel m = two_users();
  // User states are numbered 0 to nu - 1, so nu is the first index out of range.
  const u16 nu = m.flat.nu;
  struct Case {
    const char* name;
    std::function<void(FlatModel&)> edit;
  } cases[] = {
      {"user state index Nu", [&](FlatModel& f) { f.per_user_states[1] = nu; }},
      {"impostor state index Nu", [&](FlatModel& f) { f.per_impostor_states[3] = nu; }},
  };
  for (const Case& c : cases) {
    FlatModel f = m.flat;
    c.edit(f);
    Fixed bad(kvtest::write_model(f));
    ASSERT_EQ(bad.d.rc(), 0u) << c.name;  // the format lets it pass
    EXPECT_EQ(bad.size_rc, 0u) << c.name;  // the size query has no user model
    EXPECT_EQ(bad.init_rc, 6u) << c.name;
  }
  DecodedV5 d(m.bytes());
  auto& v = d.view();
  u32 size = 0;
  EXPECT_EQ(MultipleUserVerification_get_size(&v.configuration, nullptr, &v.user_physical_state, &size), 4u);
  _MultipleUserVerificationDataType st{};
  Arena arena(4096);
  u8 en[4] = {1, 1, 1, 1}, sens[4] = {};
  EXPECT_EQ(MultipleUserVerification_init(&st, &v.configuration, &v.keyword_model, nullptr, &v.user_physical_state, en,
                                          sens, arena.data()),
            4u);
  // Two bytes into the arena the work buffer is no longer aligned, which init reports as 1, while
  // a missing model gives 4.
  EXPECT_EQ(MultipleUserVerification_init(&st, &v.configuration, &v.keyword_model, &v.user_model,
                                          &v.user_physical_state, en, sens, static_cast<u8*>(arena.data()) + 2),
            1u);
}

// ---- Float build -------------------------------------------------------------------------

TEST(UserVerification, FloatAveragesDecisionsAndTheTimeoutOffset) {
  kvtest::GmmModel m = two_users();
  for (auto& t : m.flat.user_thresholds) t = 0;
  DecodedFEx d(m.bytes());
  ASSERT_EQ(d.rc(), 0u);
  auto& v = d.view();
  u32 size = 0;
  ASSERT_EQ(MultipleUserVerification_get_size_f(&v.configuration, &v.keyword_model, &v.user_physical_state, &size), 0u);
  auto al = [](u64 n) { return (n + 7) & ~u64{7}; };
  const u64 nu = v.user_physical_state.num_user_physical_states;
  // A float ring needs 4 bytes per score: 4 * 80 * 4 = 1280. Of the two blocks sized by user
  // states, only one has 4-byte elements.
  EXPECT_EQ(size, al(4) + al(8) + al(4 * 80 * 4) + al(2 * nu) + al(4 * nu));
  Arena arena(size);
  std::vector<u8> en = {1, 0, 1, 1}, sens = {50, 50, 200, 50};
  _MultipleUserVerificationDataType_f st{};
  ASSERT_EQ(MultipleUserVerification_init_f(&st, &v.configuration, &v.keyword_model, &v.user_model,
                                            &v.user_physical_state, en.data(), sens.data(), arena.data()),
            0u);
  EXPECT_EQ(sens[2], 99);

  // Reference differences from a scorer of its own.
  Arena sa(PhysicalState_get_size_f(&v.user_physical_state));
  _PhysicalStateDataType_f sc{};
  ASSERT_EQ(PhysicalState_init_f(&sc, &v.user_physical_state, sa.data()), 0u);
  const Frames frames = m.user_frames(0, 12, 8);
  std::vector<std::vector<float>> diffs;
  for (const auto& q : frames) {
    std::vector<float> x = kvtest::to_float(q);
    ASSERT_EQ(MultipleUserVerification_process_f(&st, x.data()), 0u);
    x.push_back(0.0f);
    // The scorer is reset for each frame, so that nothing cached for the previous one is reused.
    PhysicalState_reinit_f(&sc);
    std::vector<float> row;
    for (u64 a = 0; a < 4; ++a) {
      float u = 0, i = 0;
      PhysicalState_process_f(&sc, static_cast<i16>(v.user_model.user_model_user_physical_state_index_per_user[a].get()), x.data(), &u);
      PhysicalState_process_f(&sc, static_cast<i16>(v.user_model.user_model_user_physical_state_index_per_impostor[a].get()), x.data(), &i);
      row.push_back(u - i);
    }
    diffs.push_back(row);
  }
  std::vector<_MultipleUserVerificationResultEntryType_f> entries(4, {5.0f, 7});
  _MultipleUserVerificationResultType_f header{9, entries.data()};
  // The float timeout reports the end at the current frame as -1: the window ends now.
  for (u32 since_end : {0u, 0xFFFFFFFFu}) {
    ASSERT_EQ(MultipleUserVerification_get_result_f(&st, 0, 8, since_end, &header), 0u);
    float sum = 0.0f;
    // Of 12 frames the last 8 are 4 to 11. They are added from oldest to newest, since the
    // comparison is exact and a float sum depends on the order. The float average has no factor 4.
    for (u64 i = 4; i < 12; ++i) sum += diffs[i][0];
    EXPECT_EQ(entries[0].score, sum / 8.0f);
    EXPECT_EQ(entries[0].verified, sum > 0 ? 1 : 0);
    EXPECT_EQ(entries[2].score, [&] {
      float s2 = 0.0f;
      for (u64 i = 4; i < 12; ++i) s2 += diffs[i][2];
      return s2 / 8.0f;
    }());
    EXPECT_EQ(entries[1].score, 5.0f);  // keyword 1's entries untouched
  }
  ASSERT_EQ(MultipleUserVerification_get_result_f(&st, 1, 8, 0, &header), 0u);
  EXPECT_EQ(entries[1].score, -512.0f);  // disabled
  // since_end 12 equals the number of stored frames, so even the enabled pair 3 gets the
  // unavailable score of -512.
  ASSERT_EQ(MultipleUserVerification_get_result_f(&st, 1, 8, 12, &header), 0u);
  EXPECT_EQ(entries[3].score, -512.0f);  // no stored frame in the window
  EXPECT_EQ(MultipleUserVerification_is_enabled_f(&st, 1), 1u);
  EXPECT_EQ(MultipleUserVerification_is_verified_f(&st, &header, 1), 0u);
  float t = 0;
  ASSERT_EQ(MultipleUserVerification_extract_target_threshold_f(&st, 2, &t), 0u);
  EXPECT_EQ(t, v.user_model.user_model_thresholds[2 * 100 + 99].get());
  ASSERT_EQ(MultipleUserVerification_reinit_f(&st), 0u);
  EXPECT_EQ(st.frames_stored, 0);
  u32 bits = 0;
  // Copied as raw bits, so that the reset value of the cache is compared exactly.
  std::memcpy(&bits, &st.scorer.cache[0], 4);
  EXPECT_EQ(bits, 0x44FFFE00u);
}

}  // namespace
