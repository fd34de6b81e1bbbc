// The detector's model check: each case breaks one rule of an otherwise valid model (edited in
// its decoded view, where the format's decoder lets the value through) and the module that
// indexes with it refuses the model with 6, in both builds.
#include <gtest/gtest.h>

#include <memory>

#include "gmm/search/keyword_search.h"
#include "gmm/search/model_check.h"
#include "gmm/search/user_verification.h"
#include "support/gmm_model_builder.h"

namespace {

using kvtest::Arena;
using kvtest::DecodedFEx;
using kvtest::DecodedV5;

// The edits below depend on these shapes. Keyword 0 owns states 0 to 3 and keyword 1 states 4 to
// 6, so S is 7, and two users active on two keywords give four pairs. State 2 is the one given an
// explicit predecessor list, which edits 8 to 11 reach into.
std::vector<u8> base_model() {
  kvtest::ModelBuilder b;
  b.keyword("hello there").states(4).predecessors(2, {0, 1}).durations(1, 3);
  b.keyword("wake up").states(3).durations(2, 4);
  b.user("user 0").active_all();
  b.user("user 1").active_all();
  return b.build();
}

enum class Module { kSearch, kVerification };

// The edit number selects a branch of apply, and 0 leaves the model as built. The module matters
// because each one is handed only some of the sections, so a broken rule has to be tried on a
// module that receives the broken section.
struct Case {
  const char* name;
  Module module;
  int edit;
};

// One edit per rule; the same on both views (their members have the same names).
template <typename View>
void apply(int edit, View& v) {
  auto& c = v.configuration;
  auto& kp = v.keyword_physical_state;
  auto& up = v.user_physical_state;
  auto& km = v.keyword_model;
  auto& um = v.user_model;
  auto* st = km.keyword_model_states_per_keywords;
  // Valid indices run from 0 to nk - 1 and nu - 1, so storing the count itself is the smallest
  // value out of range and catches a check that is off by one.
  const u16 nk = kp.num_keyword_physical_states, nu = up.num_user_physical_states;
  switch (edit) {
    case 0: break;  // the valid model
    case 1: st[1].physical_state = nk; break;
    case 2: km.keyword_model_number_physical_states_index_for_filler[1] = nk; break;
    case 3: km.keyword_model_end_states[1] = 7; break;  // S = 7
    case 4: st[3].minimum_duration = 0; break;
    case 5: st[3].minimum_duration = -5; break;  // maximum 3
    // The start stays inside the array but leaves two scores up to its end. State 5 belongs to
    // keyword 1 with durations 2 to 4 and takes more than that, so it is the end of the range that
    // has to be checked.
    case 6: st[5].first_duration_score = static_cast<u16>(km.keyword_model_number_duration_scores_per_keywords[0] +
                                                          km.keyword_model_number_duration_scores_per_keywords[1] - 2);
      break;
    // A predecessor of 0 or more is a state number, here 3 as seen from state 1. A negative one
    // refers to the list array: its negation is the position of the entry count, and the entries
    // follow at +1 and +2.
    case 7: st[1].predecessor = 3; break;  // after the state itself
    case 8: km.keyword_model_prev_states_per_keywords[-st[2].predecessor + 2] = 3; break;
    case 9: km.keyword_model_prev_states_per_keywords[-st[2].predecessor + 1] = -1; break;
    // Negating the summed list sizes places the count itself one past the last element, so the
    // position must be checked before the count is read.
    case 10: st[2].predecessor = static_cast<i16>(-(km.keyword_model_number_prev_states_per_keywords[0] +
                                                    km.keyword_model_number_prev_states_per_keywords[1]));
      break;
    // Here the position of the count is valid and the count is what overruns the array.
    case 11: km.keyword_model_prev_states_per_keywords[-st[2].predecessor] = 40; break;
    case 12:
      // The minimum is cleared together with the maximum, otherwise the minimum would exceed the
      // maximum and the rule of edit 14 would be broken too.
      for (int k = 0; k < 2; ++k) km.keyword_model_minimum_decision_lengths[k] = km.keyword_model_maximum_decision_lengths[k] = 0;
      break;
    case 13: km.keyword_model_maximum_decision_lengths[1] = 32768; break;
    case 14: km.keyword_model_minimum_decision_lengths[0] = 201; break;  // maximum 200
    // The two counts still add up to 2, the number of keywords, so a check on the total alone
    // would let this pass.
    case 15: km.keyword_model_number_filler_state_per_keyword[0] = 2, km.keyword_model_number_filler_state_per_keyword[1] = 0; break;
    // Neither keyword exceeds the limit by itself; with keyword 0's four states the total is
    // 32771.
    case 16: km.keyword_model_number_states_per_keywords[1] = 32767; break;
    case 17: kp.num_keyword_physical_states_dimension = 81; break;
    case 18: kp.keyword_physical_state_gauss_offset[0] = kp.keyword_physical_state_gauss_offset[0] + 1; break;
    case 19: c.configuration_number_keyword_sensitivity_levels = 99; break;
    // The user ring counts the end window on top of the decision length: 16000 + 384 = 16384, one
    // above the limit.
    case 20: km.keyword_model_maximum_decision_lengths[0] = 16000, km.keyword_model_keyword_ends_per_keywords[0].window = 384; break;
    case 21: up.num_user_physical_states_dimension = 41; break;
    // Adding 65536 leaves the low 16 bits unchanged, so a sum narrowed to 16 bits would look
    // correct.
    case 22: up.user_physical_state_gauss_offset[1] = up.user_physical_state_gauss_offset[1] + 65536; break;
    case 23: um.user_model_user_physical_state_index_per_user[3] = nu; break;
    case 24: um.user_model_user_physical_state_index_per_impostor[2] = nu; break;
    case 25: um.user_model_num_user_state_per_keyword[1] = 2; break;
    case 26:  // impostor GMMs for two pairs only: fewer impostor entries than pairs
      um.user_model_num_impostor_state_per_keyword[0] = um.user_model_num_impostor_state_per_keyword[1] = 0;
      um.user_model_num_impostor_state_per_keyword[4] = um.user_model_num_impostor_state_per_keyword[5] = 0;
      break;
    case 27: c.configuration_number_user_sensitivity_levels = 101; break;
    case 28: c.configuration_number_active_user_models = 254; break;  // K + pairs = 256
    case 29:
      // Unlike edit 12, the end windows are cleared as well, since they also add to the length of
      // the user ring and would keep it above 0.
      for (int k = 0; k < 2; ++k) {
        km.keyword_model_maximum_decision_lengths[k] = 0;
        km.keyword_model_minimum_decision_lengths[k] = 0;
        km.keyword_model_keyword_ends_per_keywords[k].window = 0;
      }
      break;
    default: FAIL() << "no edit " << edit;
  }
}

const Case kCases[] = {
    {"the valid model (search)", Module::kSearch, 0},
    {"the valid model (verification)", Module::kVerification, 0},
    {"a state's physical state is Nk", Module::kSearch, 1},
    {"a filler physical state is Nk", Module::kSearch, 2},
    {"an end state is the state count", Module::kSearch, 3},
    {"a minimum duration of 0", Module::kSearch, 4},
    {"a minimum duration above maximum + 1", Module::kSearch, 5},
    {"a duration-score range past the array", Module::kSearch, 6},
    {"a predecessor after its state", Module::kSearch, 7},
    {"a predecessor-list entry after its state", Module::kSearch, 8},
    {"a negative predecessor-list entry", Module::kSearch, 9},
    {"a predecessor list past the array", Module::kSearch, 10},
    {"a predecessor-list count past the array", Module::kSearch, 11},
    {"a filler ring of length 0", Module::kSearch, 12},
    {"a filler ring longer than 32767", Module::kSearch, 13},
    {"a minimum decision length above the maximum", Module::kSearch, 14},
    {"a keyword with two fillers", Module::kSearch, 15},
    {"more than 32767 states", Module::kSearch, 16},
    {"a keyword dimension above the feature", Module::kSearch, 17},
    {"keyword Gaussian counts off their total", Module::kSearch, 18},
    {"keyword levels other than 100", Module::kSearch, 19},
    {"a user ring longer than 16383", Module::kVerification, 20},
    {"a user dimension above 40", Module::kVerification, 21},
    {"user Gaussian counts past 65535", Module::kVerification, 22},
    {"a pair's user state is Nu", Module::kVerification, 23},
    {"a pair's impostor state is Nu", Module::kVerification, 24},
    {"an association entry of 2", Module::kVerification, 25},
    {"fewer impostor entries than pairs", Module::kVerification, 26},
    {"user levels other than 100", Module::kVerification, 27},
    {"more than 255 keywords and pairs", Module::kVerification, 28},
    {"a user ring of length 0", Module::kVerification, 29},
};

template <typename View>
u32 check_view(View& v, Module m) {
  // One flag per keyword, so that no keyword escapes the check by being disabled. The vector must
  // outlive the check_model call, because parts holds only a pointer to it.
  const std::vector<u8> enable(v.configuration.configuration_number_keywords, 1);
  gmm::ModelParts<View> parts;
  parts.configuration = &v.configuration;
  // Each branch fills in the sections that the module's own size query and init take between them,
  // so the direct check and the module judge the same input.
  if (m == Module::kSearch) {
    parts.keyword_physical_states = &v.keyword_physical_state;
    parts.keyword_model = &v.keyword_model;
    parts.keyword_enable = enable.data();
  } else {
    parts.user_physical_states = &v.user_physical_state;
    parts.keyword_model = &v.keyword_model;
    parts.user_model = &v.user_model;
  }
  return gmm::check_model(parts);
}

// What the module itself answers: the size query, then init on an arena of that size.
u32 module_answer(_TBX_ModelTypeV5& v, Module m) {
  // The flag and sensitivity arrays are longer than the two-keyword model needs, so an edit that
  // raises a count does not make the test's own arrays the limit.
  std::vector<u8> enable(16, 1), sens(256, 10);
  u32 size = 0;
  if (m == Module::kSearch) {
    const u32 rc = MultipleKeywordDetection_get_size(&v.configuration, &v.keyword_model, &v.keyword_physical_state,
                                                     enable.data(), &size);
    // A refused model ends here, as no valid size exists to build an arena from. A search fault
    // therefore has to show up in the size query already.
    if (rc != 0) return rc;
    Arena arena(size);
    _MultipleKeywordDetectionDataType st{};
    return MultipleKeywordDetection_init(&st, &v.configuration, &v.keyword_model, &v.keyword_physical_state,
                                         enable.data(), sens.data(), arena.data());
  }
  std::vector<u8> pair_enable(256, 1);
  const u32 rc = MultipleUserVerification_get_size(&v.configuration, &v.keyword_model, &v.user_physical_state, &size);
  // The size query is not given the user model, so faults in it, such as edits 23 to 26, can only
  // be reported by init. Init therefore runs even after a refused query, on a 64-byte arena, which
  // relies on it refusing the model before it lays out its data; the query's code is still the one
  // returned.
  Arena arena(rc == 0 ? size : 64);
  _MultipleUserVerificationDataType st{};
  const u32 init = MultipleUserVerification_init(&st, &v.configuration, &v.keyword_model, &v.user_model,
                                                 &v.user_physical_state, pair_enable.data(), sens.data(), arena.data());
  return rc != 0 ? rc : init;
}

// The float twin follows the same steps. Sharing the name lets the test pick the build through the
// type of the view.
u32 module_answer(_TBX_ModelTypeV5_FEx& v, Module m) {
  std::vector<u8> enable(16, 1), sens(256, 10);
  u32 size = 0;
  if (m == Module::kSearch) {
    const u32 rc = MultipleKeywordDetection_get_size_f(&v.configuration, &v.keyword_model, &v.keyword_physical_state,
                                                       enable.data(), &size);
    if (rc != 0) return rc;
    Arena arena(size);
    _MultipleKeywordDetectionDataType_f st{};
    return MultipleKeywordDetection_init_f(&st, &v.configuration, &v.keyword_model, &v.keyword_physical_state,
                                           enable.data(), sens.data(), arena.data());
  }
  std::vector<u8> pair_enable(256, 1);
  const u32 rc = MultipleUserVerification_get_size_f(&v.configuration, &v.keyword_model, &v.user_physical_state, &size);
  Arena arena(rc == 0 ? size : 64);
  _MultipleUserVerificationDataType_f st{};
  const u32 init = MultipleUserVerification_init_f(&st, &v.configuration, &v.keyword_model, &v.user_model,
                                                   &v.user_physical_state, pair_enable.data(), sens.data(), arena.data());
  return rc != 0 ? rc : init;
}

TEST(ModelCheck, EachBrokenRuleIsRefusedWithTheBadModelCode) {
  const std::vector<u8> bytes = base_model();
  for (const Case& c : kCases) {
    const u32 want = c.edit == 0 ? 0 : GMM_BAD_MODEL;
    {
      // Decoding again for each case gives every edit an unmodified view, so changes cannot add up
      // from one case to the next. The return code is asserted before apply, which writes through
      // the view's arrays.
      DecodedV5 d(bytes);
      ASSERT_EQ(d.rc(), 0u);
      apply(c.edit, d.view());
      // The direct call tests the rule itself, and the call after it shows that the module really
      // applies the check and passes its code on.
      EXPECT_EQ(check_view(d.view(), c.module), want) << c.name;
      EXPECT_EQ(module_answer(d.view(), c.module), want) << c.name;
    }
    {
      DecodedFEx d(bytes);
      ASSERT_EQ(d.rc(), 0u);
      apply(c.edit, d.view());
      EXPECT_EQ(check_view(d.view(), c.module), want) << c.name << " (float)";
      EXPECT_EQ(module_answer(d.view(), c.module), want) << c.name << " (float)";
    }
  }
}

// Limits that take a whole model to reach.
TEST(ModelCheck, SlotTotalAndFloatKeywordDimension) {
  // 256 states of 256 slots each: 65536 slots, one more than the first-slot indices reach.
  kvtest::ModelBuilder b;
  b.keyword("hello there").states(256).durations(1, 1);
  DecodedV5 d(b.build());
  ASSERT_EQ(d.rc(), 0u);
  auto& v = d.view();
  auto* st = v.keyword_model.keyword_model_states_per_keywords;
  for (int s = 0; s < 256; ++s) {
    st[s].maximum_duration = 255;
    // Pointing each state at score 0 keeps the longer duration ranges inside the score array.
    // Without this the later states would overrun it and the refusal would not prove the slot
    // limit.
    st[s].first_duration_score = 0;
  }
  EXPECT_EQ(module_answer(v, Module::kSearch), GMM_BAD_MODEL);
  // A single flag is enough because the model has one keyword.
  const u8 none = 0;
  u32 size = 0;
  EXPECT_EQ(MultipleKeywordDetection_get_size(&v.configuration, &v.keyword_model, &v.keyword_physical_state, &none, &size),
            0u);  // nothing reachable: no slots
  // 255 states of 256 slots plus one of 255 make 65535, the largest total accepted.
  st[0].maximum_duration = 254;  // 65535 slots
  EXPECT_EQ(module_answer(v, Module::kSearch), 0u);

  // The float feature has 79 terms, the fixed one 80.
  DecodedFEx f(base_model());
  DecodedV5 x(base_model());
  // The same value goes into both views, so the differing answers come from the feature length of
  // each build alone.
  f.view().keyword_physical_state.num_keyword_physical_states_dimension = 80;
  x.view().keyword_physical_state.num_keyword_physical_states_dimension = 80;
  EXPECT_EQ(check_view(f.view(), Module::kSearch), GMM_BAD_MODEL);
  EXPECT_EQ(check_view(x.view(), Module::kSearch), 0u);
}

TEST(ModelCheck, AModelWithTooManyPairsFromTheBuilder) {
  kvtest::ModelBuilder b;
  b.keyword("hello there").keyword("wake up");
  // 127 users on 2 keywords give 254 pairs, and with the 2 keywords the sum is 256, one above the
  // limit. Edit 28 forces that sum in the view, while here it passes through the decoder.
  for (int u = 0; u < 127; ++u) b.user("user " + std::to_string(u)).active_all();  // 254 pairs
  DecodedV5 d(b.build());
  ASSERT_EQ(d.rc(), 0u);
  EXPECT_EQ(module_answer(d.view(), Module::kVerification), GMM_BAD_MODEL);
  // Search refuses the model too, although it receives no user sections: the pair count is in the
  // configuration, which both modules read.
  EXPECT_EQ(module_answer(d.view(), Module::kSearch), GMM_BAD_MODEL);
}

}  // namespace
