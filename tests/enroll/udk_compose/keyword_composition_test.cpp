// Keyword composition: the written keyword decoded back with the model codec, the inner-product
// rows against a double-precision reference of the Gaussians, the background model, refusals,
// and the composed model scored by the detection engine's physical-state scorer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "KenvarSoundModel.h"
#include "ParamParser.h"
#include "RudirEredaz2Core.h"
#include "UserDefinedKeywordCreator.h"
#include "enroll/udk/udk_test_helpers.h"
#include "enroll/udk_compose/udk_ubm.h"
#include "gmm/search/physical_state_score.h"
#include "support/udk_lm_writer.h"
#include "tbx/tbx_model.h"

namespace {

using kvtest::UdkGaussian;

// Copies through a pointer range, so an empty input gives an empty label list, as the "no labels"
// refusal needs.
zeb::vector<int> zv(const std::vector<int>& v) {
  zeb::vector<int> out;
  out.assign(v.data(), v.data() + v.size());
  return out;
}

// A creator initialised over the model's blob.
struct Creator {
  // The record passed to init points into `blob`. Keeping the bytes as a member declared before
  // `c` means they outlive the constructor and are destroyed after the creator. `lm` keeps the
  // source Gaussians so the tests can compute expected rows and scores from them.
  explicit Creator(const kvtest::UdkLanguageModel& model) : lm(model), blob(kvtest::udk_write(model)) {
    kenvar_language_model_type rec{blob.data(), static_cast<u32>(blob.size())};
    ok = c.init(&rec, -5.0f, 1.0f, 12.0f);
  }
  kvtest::UdkLanguageModel lm;
  std::vector<u8> blob;
  UserDefinedKeywordCreator c;
  bool ok = false;
};

// Serialised and read back: what the codec makes of the composition.
struct Decoded {
  // `bytes` is sized before the body runs, so writeTo has the whole serialised length to fill. A
  // failed write skips the read, and `status` then carries the write's code; otherwise it is the
  // read's. Tests must check it before using v5().
  explicit Decoded(const KenvarSoundModel& m) : bytes(m.getBinaryModelSize()) {
    status = m.writeTo(bytes.data());
    if (status == 0) status = back.readFrom(bytes.data(), static_cast<u32>(bytes.size()));
  }
  // The reference points into `back`, so it is valid only while this Decoded lives.
  const _TBX_ModelTypeV5& v5() const { return back.model->v5; }
  std::vector<u8> bytes;
  KenvarSoundModel back;
  u32 status = 1;
};

// Set 1 of `states` states with small means (values near the frames used below).
kvtest::UdkLanguageModel smallModel(int states, int gaussians) {
  // The loop model adds state 0 to its units, hence `states - 1`: smallModel(10, g) has the set-1
  // states 0 to 9, and 10 is the first label out of range.
  kvtest::UdkLanguageModel lm = kvtest::udk_free_loop_model(states - 1, gaussians, false, 11);
  unsigned seed = 5;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // A value in [-1, 1] in steps of 0.001. The seed is fixed, so each call with the same
    // arguments builds the same Gaussians.
    return static_cast<float>((seed >> 8) % 2001) / 1000.0f - 1.0f;
  };
  for (auto& st : lm.set1.states) {
    for (UdkGaussian& g : st) {
      std::vector<float> mean(39), ivar(39);
      for (int d = 0; d < 39; ++d) {
        mean[static_cast<size_t>(d)] = 0.5f * next();
        // Means lie in [-0.5, 0.5] and inverse variances in [0.5, 2.5], so no variance is zero or
        // negative.
        ivar[static_cast<size_t>(d)] = 1.5f + next();
      }
      g = kvtest::udk_gaussian(mean, ivar);
    }
  }
  return lm;
}

// The row of a Gaussian in Q4, in double: -0.5 ivar, mean ivar, -0.5 (gconst + sum ivar mean^2).
std::vector<double> referenceRow(const UdkGaussian& g) {
  // 39 square terms, 39 linear terms and one constant. With x^2 and x as inputs, the inner product
  // gives 16 times -0.5 (gconst + sum ivar (x - mean)^2). For mean 0.5 and ivar 2 the two
  // coefficients are -16 and 16, and 0.5 is added to the constant's sum.
  std::vector<double> row(79);
  double c = g.gconst;
  for (int d = 0; d < 39; ++d) {
    const double iv = g.ivar[static_cast<size_t>(d)], m = g.mean[static_cast<size_t>(d)];
    row[static_cast<size_t>(d)] = -0.5 * iv * 16.0;
    row[static_cast<size_t>(39 + d)] = m * iv * 16.0;
    c += iv * m * m;
  }
  row[78] = -0.5 * c * 16.0;
  return row;
}

// The label 7 occurs twice on purpose: the chain keeps four states, while the physical states are
// the distinct labels in ascending order, so both sevens share one.
TEST(KeywordComposition, FourLabelsDecodeToTheChainStatesAndRows) {
  udk_test::ParamsGuard guard;
  Creator cr(smallModel(10, 2));
  ASSERT_TRUE(cr.ok);
  KenvarSoundModel m;
  char name[] = "hello there";
  ASSERT_EQ(cr.c.writeTBXModel(zv({7, 3, 7, 9}), name, m), 0u);
  Decoded d(m);
  ASSERT_EQ(d.status, 0u);
  const _TBX_ModelTypeV5& v = d.v5();

  // A model that was never composed holds 0 here; the refusal tests below use that to tell that
  // nothing was written.
  EXPECT_EQ(v.header.header_feature_kind, 1u);
  const _TBX_ConfigurationTypeV5& cf = v.configuration;
  EXPECT_EQ(cf.configuration_number_keywords, 1);
  EXPECT_EQ(cf.configuration_number_users, 0);
  EXPECT_EQ(cf.configuration_number_keyword_sensitivity_levels, 100);
  EXPECT_EQ(cf.configuration_number_user_sensitivity_levels, 100);
  EXPECT_EQ(cf.configuration_keyword_gmap_scale, 0x0147AE14);
  EXPECT_EQ(cf.configuration_keyword_gmap_ratio, 0x10000000);
  EXPECT_EQ(cf.configuration_user_gmap_scale, 0x0147AE14);
  EXPECT_EQ(cf.configuration_user_gmap_ratio, 0x0E666666);
  EXPECT_EQ(cf.configuration_duration_score_scale, 1024);
  EXPECT_EQ(cf.configuration_frame_skip_rate, 1);
  EXPECT_EQ(cf.configuration_max_number_of_processing_frame, 2);
  EXPECT_EQ(cf.configuration_max_smm_buffer_size, 1);
  EXPECT_EQ(cf.configuration_forgetting_factor, 0x800000u);

  // Physical states 3, 7, 9 of set 1 and the filler; Gaussians 2 each.
  const _TBX_KeywordPhysicalStateTypeV5& ks = v.keyword_physical_state;
  ASSERT_EQ(ks.num_keyword_physical_states, 4);
  ASSERT_EQ(ks.num_keyword_physical_states_total_gaussian, 6 + cr.lm.set2.states[1].size());
  EXPECT_EQ(ks.num_keyword_physical_states_dimension, 79);
  // The order in which the rows must be stored: labels ascending, not in spoken order, then the
  // filler. The pointers refer to `cr.lm`, which outlives them.
  std::vector<const UdkGaussian*> gaussians;
  for (int u : {3, 7, 9}) {
    for (const UdkGaussian& g : cr.lm.set1.states[static_cast<size_t>(u)]) gaussians.push_back(&g);
  }
  for (const UdkGaussian& g : cr.lm.set2.states[1]) gaussians.push_back(&g);
  for (int j = 0; j < 4; ++j) {
    const size_t expect = j < 3 ? 2 : cr.lm.set2.states[1].size();
    // Despite its name, the field holds each state's own Gaussian count, not a running offset: 2,
    // 2, 2 and then the filler's count, where offsets would grow as 2, 4, 6.
    EXPECT_EQ(static_cast<u32>(ks.keyword_physical_state_gauss_offset[j]), expect);
  }
  for (size_t g = 0; g < gaussians.size(); ++g) {
    const std::vector<double> ref = referenceRow(*gaussians[g]);
    for (int k = 0; k < 79; ++k) {
      // Stored rows are 80 coefficients apart although only 79 are used, so Gaussian 1 starts at
      // index 80. The tolerance of one step covers values near a rounding tie, where single and
      // double precision can fall on different sides.
      const double got = static_cast<i16>(ks.keyword_physical_state_inner_product_params[g * 80 + static_cast<size_t>(k)]);
      ASSERT_NEAR(got, std::round(ref[static_cast<size_t>(k)]), 1.0) << "gaussian " << g << " coefficient " << k;
    }
  }

  const _TBX_KeywordModelTypeV5& km = v.keyword_model;
  EXPECT_STREQ(km.keyword_model_keyword_spells, "hello there");
  EXPECT_EQ(static_cast<u16>(km.keyword_model_locale_id_per_keywords[0]), cr.lm.localeId);
  EXPECT_EQ(km.keyword_model_check_point_unit_frame_length, 20);
  EXPECT_EQ(static_cast<u16>(km.keyword_model_minimum_decision_lengths[0]), 30);
  EXPECT_EQ(static_cast<u16>(km.keyword_model_maximum_decision_lengths[0]), 150);
  EXPECT_EQ(static_cast<i16>(km.keyword_model_rejection_confidence_thresholds[0]), 328);
  EXPECT_EQ(static_cast<u16>(km.keyword_model_number_states_per_keywords[0]), 4);
  EXPECT_EQ(static_cast<u16>(km.keyword_model_number_prev_states_per_keywords[0]), 10);
  EXPECT_EQ(static_cast<u16>(km.keyword_model_number_duration_scores_per_keywords[0]), 4);
  EXPECT_EQ(static_cast<u16>(km.keyword_model_number_end_states_per_keywords[0]), 1);
  EXPECT_EQ(static_cast<u16>(km.keyword_model_number_checkpoint_per_keywords[0]), 0);
  // Labels 7, 3, 7, 9 as indices into the sorted states {3, 7, 9}.
  const int phys[4] = {1, 0, 1, 2};
  // Negated start of each state's list in the predecessor array: the lists begin at entries 0, 1,
  // 4 and 7.
  const int pred[4] = {0, -1, -4, -7};
  for (int i = 0; i < 4; ++i) {
    const _TBX_KeywordStateTypeV5& s = km.keyword_model_states_per_keywords[i];
    EXPECT_EQ(static_cast<u16>(s.physical_state), phys[i]) << i;
    EXPECT_EQ(static_cast<i16>(s.predecessor), pred[i]) << i;
    EXPECT_EQ(s.minimum_duration, i < 2 ? -1 : 1) << i;  // nS = 4 / 2
    EXPECT_EQ(s.maximum_duration, 1);
    EXPECT_EQ(static_cast<u16>(s.first_duration_score), i);
    EXPECT_EQ(static_cast<i16>(km.keyword_model_duration_scores[i]), 0);
  }
  // Each list is a count followed by that many states: {0}, {2: 0, 1}, {2: 1, 2}, {2: 2, 3}. State
  // 0 has none; each later state i can be reached from i - 1 and from itself. That makes 1 + 3 x 3
  // = 10 entries, the total checked above.
  const int prev[10] = {0, 2, 0, 1, 2, 1, 2, 2, 2, 3};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<i16>(km.keyword_model_prev_states_per_keywords[i]), prev[i]) << i;
  EXPECT_EQ(static_cast<u16>(km.keyword_model_end_states[0]), 3);
  EXPECT_EQ(static_cast<i16>(km.keyword_model_rejection_filler_thresholds[0]), 32748);
  EXPECT_EQ(static_cast<u16>(km.keyword_model_number_filler_state_per_keyword[0]), 1);
  // The filler follows the three label states, so its physical index equals the number of distinct
  // labels.
  EXPECT_EQ(static_cast<u16>(km.keyword_model_number_physical_states_index_for_filler[0]), 3);
  const _TBX_KeywordEndTypeV5& e = km.keyword_model_keyword_ends_per_keywords[0];
  EXPECT_EQ(static_cast<i16>(e.span), 10);
  // One 16-bit value is read as two bytes: the low byte 0x14 is the 20 here, the high byte 0x01 is
  // the peak position on the next line.
  EXPECT_EQ(e.level_column, 20);  // 276 = 0x0114
  EXPECT_EQ(e.peak_position, 1);
  EXPECT_EQ(static_cast<u16>(e.extra_delay), 0);
  EXPECT_EQ(static_cast<u16>(e.window), 20);
  for (int w = 0; w < 8; ++w) EXPECT_EQ(static_cast<i32>(km.keyword_model_user_threshold_seeds_per_keywords[0].words[w]), 0);
  EXPECT_EQ(static_cast<u16>(km.keyword_model_rejection_window_size[0]), 50);
  EXPECT_EQ(km.keyword_model_user_defined_keyword_bit_flags, 0u);

  zeb::vector<float> t;
  ASSERT_EQ(d.back.getKeywordThresholds(0, t), 0u);
  ASSERT_EQ(t.size(), 100u);
  // Composition gives every level the lowest value the table can hold; real thresholds are set
  // afterwards by writeThresholds.
  for (float x : t) EXPECT_EQ(x, -1.0f);  // -32768 in Q15

  // The built-in background model, copied unchanged; one impostor state (state 0).
  const _TBX_UserPhysicalStateTypeV5& us = v.user_physical_state;
  ASSERT_EQ(us.num_user_physical_states, 1);
  ASSERT_EQ(us.num_user_physical_states_total_gaussian, 64);
  ASSERT_EQ(us.num_user_physical_states_dimension, 39);
  // Again a count per state: the single background state owns all 64 Gaussians.
  EXPECT_EQ(static_cast<u32>(us.user_physical_state_gauss_offset[0]), 64u);
  for (int g = 0; g < 64; ++g) {
    ASSERT_EQ(static_cast<i32>(us.user_physical_state_weight_gconst[g]), ubm_weight_gconst[g]);
    for (int k = 0; k < 39; ++k) {
      // The strides differ: the model pads each row to 40 values, while the built-in arrays are
      // packed at 39. The first value of Gaussian 1 is at 40 in the model and at 39 in the source.
      ASSERT_EQ(static_cast<i16>(us.user_physical_state_means[g * 40 + k]), ubm_means[g * 39 + k]);
      ASSERT_EQ(static_cast<i16>(us.user_physical_state_invvar[g * 40 + k]), ubm_inverse_variances[g * 39 + k]);
    }
  }
  EXPECT_EQ(static_cast<u16>(v.user_model.user_model_num_impostor_state_per_keyword[0]), 1);
  EXPECT_EQ(static_cast<u16>(v.user_model.user_model_user_physical_state_index_per_impostor[0]), 0);
}

TEST(KeywordComposition, StartStatesFollowTheLength) {
  struct Case {
    // `n` is the stored limit on start states, with -1 leaving the default in place. The expected
    // count is the smaller of the limit and length / 2 rounded down. By default the limit is 9, so
    // 17 labels give 8, 18 give 9 and 20 still give 9; a single label gives no start state at all.
    int length, n, starts;
  } cases[] = {{10, -1, 5}, {20, -1, 9}, {18, -1, 9}, {17, -1, 8}, {7, 3, 3}, {6, 3, 3}, {1, -1, 0}};
  for (const Case& k : cases) {
    udk_test::ParamsGuard guard;
    if (k.n >= 0) ParamParserSingleton::getInstance()->setInt16U("udk_creator_udk_keyword_num_start_states", static_cast<u16>(k.n));
    Creator cr(smallModel(10, 1));
    ASSERT_TRUE(cr.ok);
    std::vector<int> labels;
    // Labels cycle through 1 to 9, so they stay inside set 1 and repeat from the tenth on. Repeats
    // must not change the chain, whose length is that of the label list.
    for (int i = 0; i < k.length; ++i) labels.push_back(1 + i % 9);
    KenvarSoundModel m;
    char name[] = "wake up";
    ASSERT_EQ(cr.c.writeTBXModel(zv(labels), name, m), 0u) << k.length;
    Decoded d(m);
    ASSERT_EQ(d.status, 0u);
    const _TBX_KeywordModelTypeV5& km = d.v5().keyword_model;
    EXPECT_EQ(static_cast<u16>(km.keyword_model_end_states[0]), k.length - 1);
    for (int i = 0; i < k.length; ++i) {
      // A minimum duration of -1 marks a start state; the remaining states hold 1.
      EXPECT_EQ(km.keyword_model_states_per_keywords[i].minimum_duration, i < k.starts ? -1 : 1) << k.length << " " << i;
    }
  }
}

// Rounding half away from zero and clamping: mean x ivar of 0.5/16, -0.5/16 and 3000.
TEST(KeywordComposition, CoefficientsRoundHalfAwayAndClamp) {
  udk_test::ParamsGuard guard;
  kvtest::UdkLanguageModel lm = smallModel(4, 1);
  std::vector<float> mean(39, 0.0f), ivar(39, 1.0f);
  // With ivar 1 the scaled products are exactly 0.5, -0.5 and 48000. 0.5 / 16 is exact in binary,
  // so the first two are true ties and show the rounding direction, while the third exceeds 16
  // bits.
  mean[0] = 0.5f / 16.0f;
  mean[1] = -0.5f / 16.0f;
  mean[2] = 3000.0f;
  UdkGaussian g = kvtest::udk_gaussian(mean, ivar);
  lm.set1.states[2] = {g};
  Creator cr(lm);
  ASSERT_TRUE(cr.ok);
  KenvarSoundModel m;
  char name[] = "hello";
  ASSERT_EQ(cr.c.writeTBXModel(zv({2}), name, m), 0u);
  // State 2 is the only label and has one Gaussian, so its row is the first. Entries 39 to 41 are
  // the linear terms of dimensions 0 to 2.
  const kv::le_i16* row = m.model->v5.keyword_physical_state.keyword_physical_state_inner_product_params;
  EXPECT_EQ(static_cast<i16>(row[39]), 1);
  EXPECT_EQ(static_cast<i16>(row[40]), -1);
  EXPECT_EQ(static_cast<i16>(row[41]), 32767);
  EXPECT_EQ(static_cast<i16>(row[0]), -8);     // -0.5 x 16
  EXPECT_EQ(static_cast<i16>(row[78]), -32768);  // -0.5 (gconst + 3000^2) x 16
}

// Refusals before any write: the model stays as constructed.
TEST(KeywordComposition, RefusalsLeaveTheModelUntouched) {
  // `store` is a plain function pointer that puts one bad parameter in place, or null when the
  // labels alone cause the refusal. Its lambdas cannot capture, which is why the arrays they use
  // are static.
  struct Case {
    const char* what;
    std::vector<int> labels;
    void (*store)(ParamParser*);
  };
  // One value short of 64 Gaussians x 39 dimensions, the size that matches the built-in weights.
  static const std::vector<short> shortMeans(64 * 39 - 1, 0);
  // One more than a 16-bit count can hold.
  static const std::vector<int> bigGconst(65536, 0);
  static const std::vector<short> bigMeans(65536 * 39, 0);
  const Case cases[] = {
      {"no labels", {}, nullptr},
      {"label past set 1", {1, 10}, nullptr},
      {"negative label", {-1}, nullptr},
      {"two background states", {1, 2}, [](ParamParser* p) { p->setInt16U("udk_creator_udk_ubm_num_user_physical_state", 2); }},
      {"two impostor states", {1, 2}, [](ParamParser* p) { p->setInt16U("udk_creator_udk_ubm_num_imposter_states", 2); }},
      {"dimension 38", {1}, [](ParamParser* p) { p->setInt16U("udk_creator_udk_ubm_user_physical_state_dim", 38); }},
      {"short means", {1}, [](ParamParser* p) { p->setInt16Array("udk_creator_udk_ubm_means", shortMeans.data(), static_cast<u32>(shortMeans.size())); }},
      {"short inverse variances", {1}, [](ParamParser* p) { p->setInt16Array("udk_creator_udk_ubm_inverse_variances", shortMeans.data(), static_cast<u32>(shortMeans.size())); }},
      {"65536 background Gaussians", {1}, [](ParamParser* p) {
         // All three arrays agree on 65536 Gaussians, so a length mismatch cannot be the cause and
         // the count itself must be refused.
         p->setInt32Array("udk_creator_udk_ubm_weight_gconst", bigGconst.data(), static_cast<u32>(bigGconst.size()));
         p->setInt16Array("udk_creator_udk_ubm_means", bigMeans.data(), static_cast<u32>(bigMeans.size()));
         p->setInt16Array("udk_creator_udk_ubm_inverse_variances", bigMeans.data(), static_cast<u32>(bigMeans.size()));
       }},
  };
  for (const Case& k : cases) {
    udk_test::ParamsGuard guard;
    if (k.store != nullptr) k.store(ParamParserSingleton::getInstance());
    Creator cr(smallModel(10, 1));
    // Initialisation must succeed even with the bad parameter stored, so that the refusal comes
    // from writeTBXModel.
    ASSERT_TRUE(cr.ok);
    KenvarSoundModel m;
    // A copy of the whole structure, so that a change to any field shows up and not only to those
    // a test names. Memory behind pointers is not compared.
    const _TBX_ModelType before = *m.model;
    char name[] = "hello";
    EXPECT_EQ(cr.c.writeTBXModel(zv(k.labels), name, m), 1u) << k.what;
    EXPECT_EQ(std::memcmp(&before, m.model, sizeof before), 0) << k.what;
  }
}

TEST(KeywordComposition, TooManyGaussiansOrAnotherVersionIsRefused) {
  udk_test::ParamsGuard guard;
  // 830 Gaussians x 79 coefficients do not fit 16 bits.
  kvtest::UdkLanguageModel lm = smallModel(4, 1);
  lm.set1.states[3].assign(830, lm.set1.states[3][0]);
  Creator big(lm);
  ASSERT_TRUE(big.ok);
  char name[] = "hello";
  {
    KenvarSoundModel m;
    // 830 x 79 = 65570 is above 65535, whereas 829 x 79 = 65491 would still be below it.
    EXPECT_EQ(big.c.writeTBXModel(zv({3}), name, m), 1u);
    EXPECT_EQ(m.model->v5.header.header_feature_kind, 0u);
    // The same creator and model are used again, which shows that a refusal leaves both usable.
    EXPECT_EQ(big.c.writeTBXModel(zv({2}), name, m), 0u);  // the others still fit
  }
  // Units without Gaussians: fewer Gaussians than states would not read back, so nothing is
  // written; next to a unit with two Gaussians the model reads back.
  {
    kvtest::UdkLanguageModel sparse = smallModel(4, 1);
    sparse.set1.states[2].clear();
    sparse.set1.states[3].clear();
    sparse.set1.states[1].push_back(sparse.set1.states[1][0]);
    Creator cr(sparse);
    ASSERT_TRUE(cr.ok);
    KenvarSoundModel m;
    // Three physical states, the two labels and the filler, but only the filler brings Gaussians.
    EXPECT_EQ(cr.c.writeTBXModel(zv({2, 3}), name, m), 1u);
    EXPECT_EQ(m.model->v5.header.header_feature_kind, 0u);
    // Still three states, with two Gaussians from state 1, none from state 2 and the filler's own,
    // which brings the total up to the number of states.
    EXPECT_EQ(cr.c.writeTBXModel(zv({1, 2}), name, m), 0u);
    std::vector<u8> bytes(m.getBinaryModelSize());
    KenvarSoundModel back;
    ASSERT_EQ(m.writeTo(bytes.data()), 0u);
    EXPECT_EQ(back.readFrom(bytes.data(), static_cast<u32>(bytes.size())), 0u);
  }
  // A model of version 4: the first write fails and nothing is written.
  Creator cr(smallModel(4, 1));
  ASSERT_TRUE(cr.ok);
  KenvarSoundModel m;
  // The version is changed before the snapshot is taken, so the comparison sees only what the
  // write does.
  m.model->global_header_model_version = 4;
  const _TBX_ModelType before = *m.model;
  EXPECT_EQ(cr.c.writeTBXModel(zv({1, 2}), name, m), 1u);
  EXPECT_EQ(std::memcmp(&before, m.model, sizeof before), 0);
  // Without a language model nothing can be composed.
  UserDefinedKeywordCreator empty;
  KenvarSoundModel m2;
  EXPECT_EQ(empty.writeTBXModel(zv({1}), name, m2), 1u);
}

// A background model from the store (two Gaussians) is copied as given.
TEST(KeywordComposition, StoredBackgroundModelIsCopied) {
  udk_test::ParamsGuard guard;
  ParamParser* p = ParamParserSingleton::getInstance();
  // The two weights set the number of Gaussians; both other arrays must then hold 2 x 39 = 78
  // values.
  const int gc[2] = {100, -7};
  std::vector<short> means(78), ivars(78);
  for (int i = 0; i < 78; ++i) {
    // Every mean differs from the others (-500 to 501 in steps of 13), as does every inverse
    // variance (1 to 78), so a swapped row, column or array would be noticed.
    means[static_cast<size_t>(i)] = static_cast<short>(i * 13 - 500);
    ivars[static_cast<size_t>(i)] = static_cast<short>(i + 1);
  }
  p->setInt32Array("udk_creator_udk_ubm_weight_gconst", gc, 2);
  p->setInt16Array("udk_creator_udk_ubm_means", means.data(), 78);
  p->setInt16Array("udk_creator_udk_ubm_inverse_variances", ivars.data(), 78);
  p->setInt16U("udk_creator_udk_ubm_user_physical_state_index_for_imposter", 0);
  Creator cr(smallModel(4, 1));
  ASSERT_TRUE(cr.ok);
  KenvarSoundModel m;
  char name[] = "hello";
  ASSERT_EQ(cr.c.writeTBXModel(zv({1, 2, 3}), name, m), 0u);
  Decoded d(m);
  ASSERT_EQ(d.status, 0u);
  const _TBX_UserPhysicalStateTypeV5& us = d.v5().user_physical_state;
  ASSERT_EQ(us.num_user_physical_states_total_gaussian, 2);
  EXPECT_EQ(static_cast<u32>(us.user_physical_state_gauss_offset[0]), 2u);
  for (int g = 0; g < 2; ++g) {
    EXPECT_EQ(static_cast<i32>(us.user_physical_state_weight_gconst[g]), gc[g]);
    for (int k = 0; k < 39; ++k) {
      EXPECT_EQ(static_cast<i16>(us.user_physical_state_means[g * 40 + k]), means[static_cast<size_t>(g * 39 + k)]);
      EXPECT_EQ(static_cast<i16>(us.user_physical_state_invvar[g * 40 + k]), ivars[static_cast<size_t>(g * 39 + k)]);
    }
  }
}

// The engine takes the composed model, and its inner-product scorer gives set 1's state scores
// x 16 within what the quantised coefficients allow.
TEST(KeywordComposition, EngineScoresMatchTheLanguageModelGaussians) {
  udk_test::ParamsGuard guard;
  Creator cr(smallModel(10, 2));
  ASSERT_TRUE(cr.ok);
  KenvarSoundModel m;
  char name[] = "hello there";
  // Unsorted, with 8 doubled and 5 at both ends. The physical states become 1, 2, 5, 8, so a
  // scorer index is not a position in the word.
  const std::vector<int> labels = {5, 2, 8, 8, 1, 5};
  ASSERT_EQ(cr.c.writeTBXModel(zv(labels), name, m), 0u);
  Decoded d(m);
  ASSERT_EQ(d.status, 0u);

  RudirEredaz2Core core;
  u8 enables[1] = {1};
  RudirEredaz2Core::_tag_InitializeParameters p{};
  p.gain = 256;
  // The engine gets a pointer to the serialised bytes; `d` is declared before `core` and so is
  // destroyed after it.
  p.model = d.bytes.data();
  p.modelSize = static_cast<u32>(d.bytes.size());
  p.mode = 13;
  p.pairSensitivity = 69;
  p.enables = enables;
  EXPECT_EQ(core.initialize(p), 0u);

  const _TBX_KeywordPhysicalStateTypeV5* section = &d.v5().keyword_physical_state;
  _InnerProductPhysicalStateDataType sc{};
  // Allocated as 64-bit words to give the scorer 8-byte alignment; the extra word covers a size
  // that is not a multiple of 8.
  std::vector<u64> arena(InnerProductPhysicalState_get_size(section) / 8 + 1);
  ASSERT_EQ(InnerProductPhysicalState_init(&sc, section, arena.data()), 0u);
  const int units[4] = {1, 2, 5, 8};  // then the filler, state 1 of set 2
  const std::vector<std::vector<float>> frames = kvtest::udk_frames(cr.lm.set1, {2, 8, 5}, {1, 1, 1}, 0.3f, 9);
  for (const std::vector<float>& x : frames) {
    i16 q[39];
    std::vector<float> xf(39);
    for (int k = 0; k < 39; ++k) {
      // The frame is rounded to the engine's Q11 input and converted back, so both scorers see the
      // same values and the input's rounding stays out of the comparison. For example 0.3 becomes
      // 614, which is 0.2998.
      q[k] = static_cast<i16>(std::lround(x[static_cast<size_t>(k)] * 2048.0f));
      xf[static_cast<size_t>(k)] = q[k] / 2048.0f;
    }
    i32 terms[80];
    InnerProductPhysicalState_compute_sqrfeature(q, terms);
    // Rows are 80 wide with 79 coefficients in use; a zero in the last term keeps the padding out
    // of the sum.
    terms[79] = 0;
    // Bound: half a Q4 step on each coefficient times |x^2| and |x|, half a step on the constant,
    // and a step of the engine's own shifts.
    double bound = 1.5;
    // The allowance grows with the frame: a coordinate of 1 adds 0.5 x (1 + 1) = 1, one of 0.5
    // adds 0.375. With all 39 at 0.5 the bound is about 16, or one unit of the unscaled score.
    for (int k = 0; k < 39; ++k) bound += 0.5 * (xf[static_cast<size_t>(k)] * xf[static_cast<size_t>(k)] + std::fabs(xf[static_cast<size_t>(k)]));
    InnerProductPhysicalState_reinit(&sc);
    // Indices 0 to 3 are the distinct labels in `units`; index 4 is the filler, whose reference
    // comes from the second scorer.
    for (int j = 0; j < 5; ++j) {
      i16 got = 0;
      ASSERT_EQ(InnerProductPhysicalState_process(&sc, static_cast<i16>(j), terms, &got), 0u);
      const double want =
          16.0 * (j < 4 ? cr.c.gmms1->computeScore(units[j], xf.data()) : cr.c.gmms2->computeScore(1, xf.data()));
      EXPECT_NEAR(got, want, bound) << "state " << j;
    }
  }
}

}  // namespace
