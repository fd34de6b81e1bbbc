// writeTBXModel: one keyword of L phone-state labels written field by field into an empty
// version-5 model. Keyword physical states are the distinct labels (ascending) of GMM set 1 plus
// set 2's state 1 as the filler; states form a left-to-right chain; the background model comes
// from the parameter store or the built-in trained table.

#include <algorithm>
#include <cstring>

#include "ParamParser.h"
#include "UserDefinedKeywordCreator.h"
#include "core/fixed/q_round.h"
#include "enroll/udk_compose/udk_ubm.h"
#include "model/keyword/tbx_setters.h"
#include "tbx/tbx_model.h"

namespace {

// The chain's predecessor references are i16 (-(3i - 2)) and the previous-state count is u16.
constexpr u64 kMaxLabels = 10923;
// Largest value of the 16-bit count fields; larger counts are refused before the casts below could
// cut them.
constexpr u32 kMaxU16 = 65535;
constexpr u16 kEngineDim = 39;

// Failure sticks: after the first rejected field every later call does nothing, so a long run of
// writes needs one check at the end.
class Writer {
 public:
  explicit Writer(_TBX_ModelType* m) : m_(m) {}
  bool u16v(u32 id, u16 v) { return ok_ && (ok_ = tbx_model_set_value(m_, id, &v) == 0); }
  bool u32v(u32 id, u32 v) { return ok_ && (ok_ = tbx_model_set_value(m_, id, &v) == 0); }
  bool array(u32 id, const void* data, u64 count) {
    return ok_ && (ok_ = tbx_model_set_array(m_, id, data, static_cast<u32>(count)) == 0);
  }
  // For fields stored as arrays that have a single entry in this model.
  bool u16a(u32 id, u16 v) { return array(id, &v, 1); }
  bool ok() const { return ok_; }

 private:
  _TBX_ModelType* m_;
  bool ok_ = true;
};

}  // namespace

u32 UserDefinedKeywordCreator::writeTBXModel(zeb::vector<int> labels, char* keyword, KenvarSoundModel& model) {
  // All checks and tables come before the first write, so an early return leaves the model as it
  // was. Once writing has begun, a failure can leave it partly filled.
  if (gmms1 == nullptr || gmms2 == nullptr || parser == nullptr || keyword == nullptr || model.model == nullptr) return 1;
  const u64 L = labels.size();
  // At the upper limit the previous-state list has 3 x 10923 - 2 = 32767 entries and the last
  // reference is -32764, which i16 still holds.
  if (L == 0 || L > kMaxLabels) return 1;
  for (u64 i = 0; i < L; ++i) {
    if (labels[i] < 0 || labels[i] >= gmms1->numStates()) return 1;
  }
  // The filler is state 1 of set 2, so that state has to exist, and rows from both sets share one
  // row length.
  if (gmms2->numStates() < 2 || gmms1->dim() != gmms2->dim()) return 1;

  // Distinct labels, ascending: keyword physical states 0 .. U - 1; U is the filler.
  zeb::vector<int> units(labels);
  std::sort(units.begin(), units.end());
  // Labels 7, 3, 7, 5 give units 3, 5, 7: three physical states, with the filler as number 3.
  const u64 U = static_cast<u64>(std::unique(units.begin(), units.end()) - units.begin());
  units.resize(U);
  const u64 rowLen = 2u * static_cast<u64>(gmms1->dim()) + 1u;
  zeb::vector<u32> counts;
  counts.resize(U + 1);
  u64 gaussians = 0;
  // The round with j = U is the filler's, taken from set 2; the parameter loop further down uses
  // the same order, so counts and rows stay matched.
  for (u64 j = 0; j <= U; ++j) {
    counts[j] = static_cast<u32>(j < U ? gmms1->gaussianCount(units[j]) : gmms2->gaussianCount(1));
    gaussians += counts[j];
  }
  // The row length is 79 at dimension 39, so the parameter count allows at most 829 Gaussians (829
  // x 79 = 65491).
  if (U + 1 > kMaxU16 || gaussians > kMaxU16 || gaussians * rowLen > kMaxU16) return 1;
  // A model with fewer Gaussians than keyword physical states does not read back.
  if (gaussians < U + 1) return 1;

  const ParamParser* store = ParamParserSingleton::getInstance();
  const u16 n = store->getInt16U("udk_creator_udk_keyword_num_start_states", 9);
  const u16 S = store->getInt16U("udk_creator_udk_ubm_num_user_physical_state", 1);
  const u16 Du = store->getInt16U("udk_creator_udk_ubm_user_physical_state_dim", 39);
  const ParamArray<int> gconst = store->getInt32Array("udk_creator_udk_ubm_weight_gconst", ubm_weight_gconst, 64);
  const ParamArray<short> means = store->getInt16Array("udk_creator_udk_ubm_means", ubm_means, 64 * 39);
  const ParamArray<short> ivars =
      store->getInt16Array("udk_creator_udk_ubm_inverse_variances", ubm_inverse_variances, 64 * 39);
  const u16 Si = store->getInt16U("udk_creator_udk_ubm_num_imposter_states", 1);
  const u16 impostor = store->getInt16U("udk_creator_udk_ubm_user_physical_state_index_for_imposter", 0);
  // One per-state Gaussian count and one impostor index are supplied: one UBM state, one impostor.
  const u64 Gu = gconst.count;
  // The three tables can be replaced separately in the store, so their sizes are checked against
  // each other: one weight and 39 means and inverse variances per Gaussian.
  if (S != 1 || Si != 1 || Du != kEngineDim || Gu > kMaxU16 || means.count != Gu * Du || ivars.count != Gu * Du) {
    return 1;
  }

  zeb::vector<i16> params;
  params.resize(gaussians * rowLen);
  zeb::vector<float> w;
  u64 at = 0;
  for (u64 j = 0; j <= U; ++j) {
    Gmms* set = j < U ? gmms1 : gmms2;
    const int state = j < U ? units[j] : 1;
    // The buffer was sized as Gaussians x row length, so the weight sizes of the states must add
    // up to exactly that for the running index to stay inside it.
    w.resize(static_cast<u64>(set->getWeightSize(state)));
    set->getWeight(state, w.data());
    for (u64 k = 0; k < w.size(); ++k) params[at++] = kv::fx::to_q16(w[k], 16.0);
  }

  // The first nS states get a minimum duration of -1 and the rest 1. With n = 9, 30 labels give 9
  // such states, 12 labels give 6 and one label gives none.
  const u64 nS = L >= 2u * n ? n : L / 2;
  zeb::vector<_TBX_KeywordStateTypeV5> states;
  states.resize(L);
  zeb::vector<u16> prev;
  // One entry for the first state and three for every later one: 4 labels need 10.
  prev.resize(3 * L - 2);
  prev[0] = 0;
  for (u64 i = 0; i < L; ++i) {
    _TBX_KeywordStateTypeV5& s = states[i];
    // The negated position of the state's entry in the previous-state list: state 1 refers to
    // entry 1, state 2 to entry 4.
    s.predecessor = static_cast<i16>(i == 0 ? 0 : -static_cast<i64>(3 * i - 2));
    s.minimum_duration = static_cast<i8>(i < nS ? -1 : 1);
    s.maximum_duration = 1;
    s.first_duration_score = static_cast<u16>(i);
    // The search finds an exact match, since each label is in the sorted units. Repeated labels
    // share one physical state but remain separate states of the chain.
    const u64 phys = static_cast<u64>(std::lower_bound(units.begin(), units.end(), labels[i]) - units.begin());
    s.physical_state = static_cast<u16>(phys);
    if (i > 0) {
      // A count of 2, then the two states it can be reached from: its left neighbour and itself.
      // For state 2, entries 4 to 6 are 2, 1, 2.
      prev[3 * i - 2] = 2;
      prev[3 * i - 1] = static_cast<u16>(i - 1);
      prev[3 * i] = static_cast<u16>(i);
    }
  }
  zeb::vector<u16> zeros;
  zeros.resize(L);
  i16 thresholds[100];
  // Lowest i16 value as a start. createUserDefinedKeyword replaces the table afterwards from its
  // scores; mock keywords keep it.
  std::fill(thresholds, thresholds + 100, static_cast<i16>(-32768));
  const u16 ends[4] = {10, 276, 0, 20};
  const u8 seeds[32] = {};
  const u32 perState = static_cast<u32>(Gu / S);

  // header_feature_kind 1: the keyword is scored on mean-and-range normalised frames, the mode
  // the decoding above uses (0), while the user training adapts on mean-and-variance ones (1).
  Writer wr(model.model);
  wr.u32v(TBX_ID_FEATURE_KIND, 1);
  // Counts are written ahead of the arrays they describe, here and in the groups below; a new
  // field should keep to that order.
  wr.u16v(TBX_ID_NUMBER_KEYWORDS, 1);
  wr.u16v(TBX_ID_NUMBER_USERS, 0);
  wr.u16v(TBX_ID_KEYWORD_SENSITIVITY_LEVELS, 100);
  wr.u16v(TBX_ID_USER_SENSITIVITY_LEVELS, 100);
  wr.array(TBX_ID_KEYWORD_THRESHOLDS, thresholds, 100);
  wr.u32v(TBX_ID_KEYWORD_GMAP_SCALE, 21474836u);
  wr.u32v(TBX_ID_KEYWORD_GMAP_RATIO, 268435456u);
  wr.u32v(TBX_ID_USER_GMAP_SCALE, 21474836u);
  wr.u32v(TBX_ID_USER_GMAP_RATIO, 241591910u);
  wr.u16v(TBX_ID_DURATION_SCORE_SCALE, 1024);
  wr.u16v(TBX_ID_FRAME_SKIP_RATE, 1);
  wr.u16v(TBX_ID_MAX_PROCESSING_FRAMES, 2);
  wr.u16v(TBX_ID_MAX_SMM_BUFFER_SIZE, 1);
  wr.u32v(TBX_ID_FORGETTING_FACTOR, 8388608u);
  wr.u16v(TBX_ID_KEYWORD_STATES, static_cast<u16>(U + 1));
  wr.u16v(TBX_ID_KEYWORD_GAUSSIANS, static_cast<u16>(gaussians));
  wr.u16v(TBX_ID_KEYWORD_DIMENSION, static_cast<u16>(rowLen));
  wr.array(TBX_ID_KEYWORD_GAUSS_COUNTS, counts.data(), U + 1);
  wr.array(TBX_ID_KEYWORD_PARAMS, params.data(), params.size());
  wr.u16v(TBX_ID_USER_STATES, S);
  wr.u16v(TBX_ID_USER_GAUSSIANS, static_cast<u16>(Gu));
  wr.u16v(TBX_ID_USER_DIMENSION, Du);
  wr.array(TBX_ID_USER_GAUSS_COUNTS, &perState, S);
  wr.array(TBX_ID_USER_WEIGHTS, gconst.data, Gu);
  wr.array(TBX_ID_USER_MEANS, means.data, means.count);
  wr.array(TBX_ID_USER_INVVAR, ivars.data, ivars.count);
  // The length includes the terminating zero.
  wr.array(TBX_ID_KEYWORD_SPELLS, keyword, std::strlen(keyword) + 1);
  wr.u16a(TBX_ID_LOCALE_IDS, parser->localeId());
  wr.u16v(TBX_ID_CHECKPOINT_UNIT, 20);
  wr.u16a(TBX_ID_MIN_DECISION_LENGTHS, 30);
  wr.u16a(TBX_ID_MAX_DECISION_LENGTHS, 150);
  wr.u16a(TBX_ID_REJECTION_CONFIDENCE, 328);
  wr.u16a(TBX_ID_NUM_STATES, static_cast<u16>(L));
  wr.u16a(TBX_ID_NUM_PREV_STATES, static_cast<u16>(3 * L - 2));
  wr.u16a(TBX_ID_NUM_DURATION_SCORES, static_cast<u16>(L));
  wr.u16a(TBX_ID_NUM_END_STATES, 1);
  wr.u16a(TBX_ID_NUM_CHECKPOINTS, 0);
  wr.array(TBX_ID_STATES, states.data(), L);
  wr.array(TBX_ID_PREV_STATES, prev.data(), prev.size());
  // One zero score per state, matching the first_duration_score index i set above.
  wr.array(TBX_ID_DURATION_SCORES, zeros.data(), L);
  // Only the last label's state ends the keyword, so the whole chain has to be passed.
  wr.u16a(TBX_ID_END_STATES, static_cast<u16>(L - 1));
  wr.u16a(TBX_ID_REJECTION_FILLER, 32748);
  wr.u16a(TBX_ID_NUM_FILLER_STATES, 1);
  // The physical state right after the distinct labels, whose rows came from set 2.
  wr.u16a(TBX_ID_FILLER_STATES, static_cast<u16>(U));
  wr.array(TBX_ID_KEYWORD_ENDS, ends, 1);
  wr.array(TBX_ID_THRESHOLD_SEEDS, seeds, 1);
  wr.u16a(TBX_ID_REJECTION_WINDOW, 50);
  wr.u16a(TBX_ID_IMPOSTOR_MATRIX, Si);
  wr.array(TBX_ID_PER_IMPOSTOR_STATES, &impostor, Si);
  return wr.ok() ? 0 : 1;
}
