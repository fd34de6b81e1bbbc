/*
 * Scores how much better each user model fits the recent frames than its impostor model, and
 * decides whether a detected keyword came from that user. One set of templates over the traits
 * Fixed and Float does the work; the exported functions only pick the build. process appends one
 * user-minus-impostor difference per enabled pair to that pair's ring, and get_result averages the
 * stretch of the ring that covers the keyword and compares it with the pair's threshold. The pairs
 * share one write position and one frame count. The order is get_size, init, process once per
 * frame, then get_result before is_verified.
 */
#include "gmm/search/user_verification.h"

#include <cstdint>
#include <cstring>

#include "core/fixed/fixed_approx.h"
#include "core/fixed/fixed_basic.h"
#include "gmm/frontend/float_greater.h"
#include "gmm/search/model_check.h"

namespace gmm {

namespace {

// Rounds up to a multiple of 8, so 6 becomes 8 while 0 and 8 stay as they are.
constexpr u64 align8(u64 n) { return (n + 7) & ~u64{7}; }

// Traits of the fixed-point build. The templates below reach scores, scorer calls and model types
// only through these names, so a change in behaviour here usually needs its counterpart in Float.
struct Fixed {
  using State = _MultipleUserVerificationDataType;
  using Configuration = _TBX_ConfigurationTypeV5;
  using KeywordModel = _TBX_KeywordModelTypeV5;
  using UserModel = _TBX_UserModelTypeV5;
  using PhysicalStates = _TBX_UserPhysicalStateTypeV5;
  using Parts = ModelPartsV5;
  using Score = i16;
  using Header = _MultipleUserVerificationResultType;
  using Frame = i16;
  // The lowest i16, which read in the Q6 of average is -512.0, the same value the float build
  // uses.
  static constexpr Score kUnavailable = -32768;
  // Sensitivity levels as integer quotients.
  static constexpr bool kFloatLevels = false;

  // Bytes of one ring element. It must equal sizeof(Score), because layout_of sizes the rings with
  // it and init casts that space to Score.
  static u64 ring_bytes() { return 2; }
  static u64 scorer_bytes(const PhysicalStates* ps) { return PhysicalState_get_size(ps); }
  static u32 init_scorer(State* st, const PhysicalStates* ps, void* arena) {
    return PhysicalState_init(&st->scorer, ps, arena);
  }
  static void reset_scorer(State* st) { PhysicalState_reinit(&st->scorer); }
  static u32 score(State* st, i64 s, const Frame* frame, Score* v) { return diagonal_score(&st->scorer, s, frame, v); }
  // Widened to 32 bits before subtracting, so a far-apart pair saturates and does not flip sign:
  // -32000 minus 1000 gives -32768.
  static Score difference(Score user, Score impostor) { return kv::fx::detail::sat16(i32{user} - impostor); }
  // The window's average in Q6: 4 x the Q4 sum over n frames (n <= W keeps it inside 32 bits),
  // kept as its low 16 bits.
  static Score average(const Score* ring, u64 ring_length, u64 start, u64 n) {
    // Differences of 16 and 32 (1.0 and 2.0 in Q4) sum to 48; 4 x 48 / 2 is 96, which is 1.5 in
    // Q6. n must not be 0, which get_result ensures before calling.
    i32 sum = 0;
    for (u64 i = 0; i < n; ++i) sum += ring[(start + i) % ring_length];
    return static_cast<i16>(static_cast<u16>(static_cast<u32>(divide_int32(sum * 4, static_cast<i32>(n)))));
  }
  static bool greater(Score a, Score b) { return a > b; }
};

// Traits of the float build, with the same member set as Fixed. Scores carry no scaling here, so
// difference and average need neither saturation nor a change of format.
struct Float {
  using State = _MultipleUserVerificationDataType_f;
  using Configuration = _TBX_ConfigurationType_FEx;
  using KeywordModel = _TBX_KeywordModelType_FEx;
  using UserModel = _TBX_UserModelType_FEx;
  using PhysicalStates = _TBX_UserPhysicalStateType_FEx;
  using Parts = ModelPartsFEx;
  using Score = float;
  using Header = _MultipleUserVerificationResultType_f;
  using Frame = float;
  static constexpr Score kUnavailable = -512.0f;
  // Sensitivity levels as truncated float quotients.
  static constexpr bool kFloatLevels = true;

  static u64 ring_bytes() { return 4; }
  static u64 scorer_bytes(const PhysicalStates* ps) { return PhysicalState_get_size_f(ps); }
  static u32 init_scorer(State* st, const PhysicalStates* ps, void* arena) {
    return PhysicalState_init_f(&st->scorer, ps, arena);
  }
  static void reset_scorer(State* st) { PhysicalState_reinit_f(&st->scorer); }
  static u32 score(State* st, i64 s, const Frame* frame, Score* v) { return diagonal_score_f(&st->scorer, s, frame, v); }
  static Score difference(Score user, Score impostor) { return user - impostor; }
  static Score average(const Score* ring, u64 ring_length, u64 start, u64 n) {
    float sum = 0.0f;
    for (u64 i = 0; i < n; ++i) sum += ring[(start + i) % ring_length];
    return sum / static_cast<float>(n);
  }
  static bool greater(Score a, Score b) { return float_greater(a, b); }
};

// The two numbers that fix the arena's size: active user pairs, and frames kept per pair.
struct Counts {
  u64 pairs = 0, ring = 0;
};

// Checks the model and derives the counts. Both get_size and init go through it, so the arena the
// caller allocates and the offsets init uses come from the same numbers.
template <typename B>
u32 count_model(const typename B::Configuration* c, const typename B::KeywordModel* km,
                const typename B::PhysicalStates* ps, const typename B::UserModel* um, Counts* out) {
  if (c == nullptr || km == nullptr || ps == nullptr) return verify::kNullArgument;
  typename B::Parts parts;
  parts.configuration = c;
  parts.keyword_model = km;
  parts.user_physical_states = ps;
  parts.user_model = um;
  // The check comes before the loop below, which indexes the keyword tables by the configuration's
  // keyword count.
  if (check_model(parts) != model_check::kOk) return verify::kBadModel;
  Counts n;
  n.pairs = c->configuration_number_active_user_models;
  for (u64 k = 0; k < c->configuration_number_keywords; ++k) {
    // The decision may be this long and the result may be asked for up to window frames after the
    // keyword's end, so the ring has to hold both. Lengths 90 and 70 with windows 20 and 60 need
    // 110 and 130 frames, and every pair gets 130.
    const u64 w = u64{km->keyword_model_maximum_decision_lengths[k]} + km->keyword_model_keyword_ends_per_keywords[k].window;
    n.ring = w > n.ring ? w : n.ring;
  }
  *out = n;
  return verify::kOk;
}

struct Layout {
  u64 enable, levels, rings, scorer, total;
};

// Byte offsets of the arena's blocks, each start rounded to 8. With 3 pairs and 50 frames in the
// fixed build, enable is at 0, levels at 8, rings at 16 (300 bytes, rounded to 304) and the scorer
// at 320.
template <typename B>
Layout layout_of(const Counts& n, const typename B::PhysicalStates* ps) {
  Layout l;
  l.enable = 0;
  l.levels = align8(n.pairs);
  l.rings = l.levels + align8(2 * n.pairs);
  l.scorer = l.rings + align8(B::ring_bytes() * n.pairs * n.ring);
  l.total = l.scorer + B::scorer_bytes(ps);
  return l;
}

// Arena size in bytes. The result is zeroed first, so a failed call leaves 0 and not a stale size.
template <typename B>
u32 get_size(const typename B::Configuration* c, const typename B::KeywordModel* km,
             const typename B::PhysicalStates* ps, u32* size) {
  if (size == nullptr) return verify::kNullArgument;
  *size = 0;
  Counts n;
  // No user model is given at this stage, so the check runs without one; init repeats it with the
  // user model included.
  const u32 rc = count_model<B>(c, km, ps, nullptr, &n);
  if (rc != verify::kOk) return rc;
  *size = static_cast<u32>(layout_of<B>(n, ps).total);
  return verify::kOk;
}

// Starts a new stream without touching levels or enable flags. The ring contents stay as they are,
// because a frame count of 0 keeps get_result from reading them.
template <typename B>
u32 reinit(typename B::State* st) {
  st->ring_position = 0;
  st->frames_stored = 0;
  B::reset_scorer(st);
  return verify::kOk;
}

// Builds the state inside the caller's arena. The configuration and user model are kept by pointer
// and must outlive the state, while the enable flags are copied, so later changes to the caller's
// array have no effect.
template <typename B>
u32 init(typename B::State* st, const typename B::Configuration* c, const typename B::KeywordModel* km,
         const typename B::UserModel* um, const typename B::PhysicalStates* ps, const u8* enable, u8* sensitivity,
         void* arena) {
  // Tested here because count_model accepts a null user model for get_size.
  if (um == nullptr) return verify::kNullArgument;
  Counts n;
  const u32 rc = count_model<B>(c, km, ps, um, &n);
  if (rc != verify::kOk) return rc;
  // The blocks are aligned only relative to the base, so the arena itself must start on an 8-byte
  // boundary.
  if (st == nullptr || arena == nullptr || (reinterpret_cast<uintptr_t>(arena) & 7) != 0) return verify::kRefused;
  // With no active pairs neither array is read, so null is accepted for both.
  if (n.pairs != 0 && (enable == nullptr || sensitivity == nullptr)) return verify::kRefused;
  const Layout l = layout_of<B>(n, ps);
  u8* base = static_cast<u8*>(arena);
  st->configuration = c;
  st->user_model = um;
  st->enable = base + l.enable;
  if (n.pairs != 0) std::memcpy(st->enable, enable, n.pairs);
  st->threshold_levels = reinterpret_cast<u16*>(base + l.levels);
  set_levels<B::kFloatLevels>(sensitivity, st->threshold_levels, n.pairs,
                                       c->configuration_number_user_sensitivity_levels);
  st->ring_length = static_cast<u16>(n.ring);
  st->rings = reinterpret_cast<typename B::Score*>(base + l.rings);
  // On a refusal the record is already partly filled and its ring position and frame count are not
  // set, so it must not be used.
  if (B::init_scorer(st, ps, base + l.scorer) != score::kOk) return verify::kRefused;
  return reinit<B>(st);
}

// Adds one frame to the rings. Scores are taken per state, so pairs that name the same state share
// one computation within the frame.
template <typename B>
u32 process(typename B::State* st, const typename B::Frame* features) {
  using Score = typename B::Score;
  // The cache is keyed by state alone. Without this reset the lookups below would return the
  // previous frame's scores.
  B::reset_scorer(st);
  typename B::Frame frame[GMM_USER_FRAME_VALUES];
  for (int i = 0; i < GMM_FEATURE_COUNT; ++i) frame[i] = features[i];
  // The scorers read 40 values while the caller supplies 39, hence the local copy with a closing
  // 0.
  frame[GMM_FEATURE_COUNT] = 0;
  const u64 pairs = st->configuration->configuration_number_active_user_models;
  const u64 ring_length = st->ring_length;
  const u64 position = static_cast<u64>(st->ring_position);
  const auto& um = *st->user_model;
  // A refused lookup keeps the previous lookup's score (the model check leaves none).
  Score user{}, impostor{};
  for (u64 a = 0; a < pairs; ++a) {
    // A disabled pair's slot keeps its old content, which get_result never averages because it
    // tests the same flag.
    if (st->enable[a] == 0) continue;
    B::score(st, um.user_model_user_physical_state_index_per_user[a].get(), frame, &user);
    B::score(st, um.user_model_user_physical_state_index_per_impostor[a].get(), frame, &impostor);
    // Rings lie one after another: with 50 frames per ring, pair 2 at position 7 writes element
    // 107.
    st->rings[a * ring_length + position] = B::difference(user, impostor);
  }
  // The position moves once per frame, after the pairs have written, and wraps to 0. The count
  // stops at the ring length, when the oldest frame starts being overwritten. The guard avoids a
  // modulo by 0.
  if (ring_length != 0) {
    st->ring_position = static_cast<i16>((position + 1) % ring_length);
    if (static_cast<u64>(st->frames_stored) < ring_length) ++st->frames_stored;
  }
  return verify::kOk;
}

// Index of the pair's threshold at its current sensitivity level. get_result and
// extract_target_threshold both use it, so the reported threshold is the one applied.
template <typename B>
u64 threshold_column(const typename B::State* st, u64 a) {
  return threshold_index(a, st->threshold_levels[a], st->configuration->configuration_number_user_sensitivity_levels);
}

// Fills the entries of the given keyword's pairs and leaves those of other keywords untouched.
// header->verified becomes 1 if at least one of the filled entries passes.
template <typename B>
u32 get_result(typename B::State* st, u64 keyword, u32 length, u32 since_end, typename B::Header* header) {
  header->verified = 0;
  const auto& c = *st->configuration;
  const auto& um = *st->user_model;
  const i64 stored = st->frames_stored;
  const i64 ring_length = st->ring_length;
  // Frame counts in 64 bits; a negative distance to the end (the float timeout's -1) counts as
  // 0, so the window never reaches past the newest frame.
  const i64 d = static_cast<i32>(since_end) < 0 ? 0 : static_cast<i64>(static_cast<i32>(since_end));
  // Shared by the pairs of the loop. Clamping it once is enough, since a second pass finds d + n
  // equal to stored and changes nothing.
  i64 n = length;
  for_each_active_pair(um.user_model_num_user_state_per_keyword, c.configuration_number_keywords,
                       c.configuration_number_users, [&](u64 a, u64 k) {
                         if (k != keyword) return;
                         auto& entry = header->entries[a];
                         entry.score = B::kUnavailable;
                         entry.verified = 0;
                         if (st->enable[a] == 0) return;
                         // Too little history shortens the window at its old end: with 12 frames
                         // stored, d 5 and length 20, n becomes 7. If the keyword's end lies
                         // before the stored frames, n is 0 or less and the entry stays
                         // unavailable.
                         if (d + n > stored) n = stored - d;
                         if (n <= 0) return;
                         // ring_position is the next slot to write, so counting back n + d lands
                         // on the window's oldest frame. With ring length 50, position 10, n 20
                         // and d 5, start is -15, then 35; the average covers 35 to 49 and 0 to 4
                         // and skips the 5 newest. One addition suffices because n + d is at most
                         // the ring length.
                         i64 start = st->ring_position - (n + d);
                         if (start < 0) start += ring_length;
                         entry.score = B::average(st->rings + a * static_cast<u64>(ring_length),
                                                  static_cast<u64>(ring_length), static_cast<u64>(start),
                                                  static_cast<u64>(n));
                         const auto threshold = um.user_model_thresholds[threshold_column<B>(st, a)].get();
                         // The comparison is strict in the fixed build: a score equal to the
                         // threshold does not verify.
                         if (B::greater(entry.score, threshold)) {
                           entry.verified = 1;
                           header->verified = 1;
                         }
                       });
  return verify::kOk;
}

// 1 at the first active pair of the keyword for which test(a) holds.
template <typename State, typename Test>
u32 any_pair_of(const State* st, i64 keyword, Test test) {
  // Rejected before the cast to unsigned below; the caller gets 0, the same as for a keyword
  // without pairs.
  if (keyword < 0) return 0;
  const auto& c = *st->configuration;
  u32 found = 0;
  for_each_active_pair(st->user_model->user_model_num_user_state_per_keyword, c.configuration_number_keywords,
                       c.configuration_number_users, [&](u64 a, u64 k) {
                         // The walk goes on after a hit, but found keeps test from being called
                         // again.
                         if (found == 0 && k == static_cast<u64>(keyword) && test(a)) found = 1;
                       });
  return found;
}

// Reports the threshold in force for a pair, whether or not the pair is enabled. A pair outside
// the active range is refused and *out is left unwritten.
template <typename B, typename Out>
u32 extract_target_threshold(const typename B::State* st, i64 pair, Out* out) {
  if (pair < 0 || pair >= st->configuration->configuration_number_active_user_models) return verify::kRefused;
  *out = static_cast<Out>(st->user_model->user_model_thresholds[threshold_column<B>(st, static_cast<u64>(pair))].get());
  return verify::kOk;
}

}  // namespace

}  // namespace gmm

using gmm::Fixed;
using gmm::Float;

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

u32 MultipleUserVerification_get_size(const _TBX_ConfigurationTypeV5* c, const _TBX_KeywordModelTypeV5* km,
                                      const _TBX_UserPhysicalStateTypeV5* ps, u32* size) {
  return gmm::get_size<Fixed>(c, km, ps, size);
}

u32 MultipleUserVerification_init(_MultipleUserVerificationDataType* st, const _TBX_ConfigurationTypeV5* c,
                                  const _TBX_KeywordModelTypeV5* km, const _TBX_UserModelTypeV5* um,
                                  const _TBX_UserPhysicalStateTypeV5* ps, const u8* enable, u8* sensitivity,
                                  void* arena) {
  return gmm::init<Fixed>(st, c, km, um, ps, enable, sensitivity, arena);
}

u32 MultipleUserVerification_reinit(_MultipleUserVerificationDataType* st) { return gmm::reinit<Fixed>(st); }

u32 MultipleUserVerification_process(_MultipleUserVerificationDataType* st, const i16* frame) {
  return gmm::process<Fixed>(st, frame);
}

u32 MultipleUserVerification_get_result(_MultipleUserVerificationDataType* st, u16 keyword, u32 length, u32 since_end,
                                        _MultipleUserVerificationResultType* header) {
  return gmm::get_result<Fixed>(st, keyword, length, since_end, header);
}

// Reads only the header, not the rings, so get_result must have filled it for this same keyword;
// otherwise the entries tested are stale or unset.
u32 MultipleUserVerification_is_verified(_MultipleUserVerificationDataType* st,
                                         const _MultipleUserVerificationResultType* header, i16 keyword) {
  return gmm::any_pair_of(st, keyword, [&](u64 a) { return header->entries[a].verified != 0; });
}

// One body for both builds: the configuration's counts, the user model's matrix and the enable
// copy sit at the same places.
u32 MultipleUserVerification_is_enabled(_MultipleUserVerificationDataType* st, u16 keyword) {
  using S = _MultipleUserVerificationDataType;
  // Members are fetched by byte offset and not through the struct types, because the alias below
  // passes a float record to this same body.
  const void* c = gmm::read_member<const void*>(st, offsetof(S, configuration));
  const void* um = gmm::read_member<const void*>(st, offsetof(S, user_model));
  const u8* enable = gmm::read_member<const u8*>(st, offsetof(S, enable));
  const auto* matrix =
      gmm::read_member<const kv::le_u16*>(um, offsetof(_TBX_UserModelTypeV5, user_model_num_user_state_per_keyword));
  u32 found = 0;
  gmm::for_each_active_pair(
      matrix, gmm::read_member<u16>(c, offsetof(_TBX_ConfigurationTypeV5, configuration_number_keywords)),
      gmm::read_member<u16>(c, offsetof(_TBX_ConfigurationTypeV5, configuration_number_users)), [&](u64 a, u64 k) {
        if (k == keyword && enable[a] != 0) found = 1;
      });
  return found;
}
// The alias shares the machine code, so moving one of the members read above in just one build's
// structs would break this entry point.
u32 MultipleUserVerification_is_enabled_f(_MultipleUserVerificationDataType_f*, u16)
    __attribute__((alias("MultipleUserVerification_is_enabled")));

u32 MultipleUserVerification_extract_target_threshold(_MultipleUserVerificationDataType* st, i16 pair, u16* threshold) {
  return gmm::extract_target_threshold<Fixed>(st, pair, threshold);
}

// ---- Float build -------------------------------------------------------------------------

u32 MultipleUserVerification_get_size_f(const _TBX_ConfigurationType_FEx* c, const _TBX_KeywordModelType_FEx* km,
                                        const _TBX_UserPhysicalStateType_FEx* ps, u32* size) {
  return gmm::get_size<Float>(c, km, ps, size);
}

u32 MultipleUserVerification_init_f(_MultipleUserVerificationDataType_f* st, const _TBX_ConfigurationType_FEx* c,
                                    const _TBX_KeywordModelType_FEx* km, const _TBX_UserModelType_FEx* um,
                                    const _TBX_UserPhysicalStateType_FEx* ps, const u8* enable, u8* sensitivity,
                                    void* arena) {
  return gmm::init<Float>(st, c, km, um, ps, enable, sensitivity, arena);
}

u32 MultipleUserVerification_reinit_f(_MultipleUserVerificationDataType_f* st) { return gmm::reinit<Float>(st); }

u32 MultipleUserVerification_process_f(_MultipleUserVerificationDataType_f* st, const float* frame) {
  return gmm::process<Float>(st, frame);
}

u32 MultipleUserVerification_get_result_f(_MultipleUserVerificationDataType_f* st, u16 keyword, u32 length,
                                          u32 since_end, _MultipleUserVerificationResultType_f* header) {
  return gmm::get_result<Float>(st, keyword, length, since_end, header);
}

u32 MultipleUserVerification_is_verified_f(_MultipleUserVerificationDataType_f* st,
                                           const _MultipleUserVerificationResultType_f* header, i16 keyword) {
  return gmm::any_pair_of(st, keyword, [&](u64 a) { return header->entries[a].verified != 0; });
}

u32 MultipleUserVerification_extract_target_threshold_f(_MultipleUserVerificationDataType_f* st, i16 pair,
                                                        float* threshold) {
  return gmm::extract_target_threshold<Float>(st, pair, threshold);
}

}  // extern "C"
