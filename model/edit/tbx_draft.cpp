// The working copy of a keyword model that the edits plan on: reading the sections from the
// source, the view of the result, its check as a reader would check it, the one install, and the
// steps that several edits share (pairs, user and keyword physical states).
#include "model/edit/tbx_draft.h"

#include <cstring>

#include "model/edit/tbx_edit_util.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_decode_sections.h"

using namespace tbx_layout;

namespace tbx_draft {

namespace {

// A null pointer with a count above 0 gives n zero entries instead of a failure, so the vector's
// size still agrees with the count that describes it.
template <typename T>
std::vector<T> take(const T* p, u64 n) {
  if (n == 0 || p == nullptr) return std::vector<T>(n);
  return std::vector<T>(p, p + n);
}

// data() of an empty vector may be a non-null pointer, so an empty array is turned into null
// explicitly for the view.
template <typename T>
T* data_or_null(std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

// Runs of a physical-state section, one per state, from its per-state Gaussian counts.
template <typename Make>
bool runs_of(const kv::le_u32* counts, u64 states, u64 gaussians, Make make, std::vector<Run>* out) {
  out->clear();
  out->reserve(states);
  // The start of a state is the running sum of the counts before it: counts 2, 3 and 1 give starts
  // 0, 2 and 5. The sum is 64-bit, so large 32-bit counts do not wrap past the test against the
  // section's total.
  u64 first = 0;
  bool inside = true;
  for (u64 s = 0; s < states; ++s) {
    const u64 n = counts[s];
    out->push_back(make(first, n));
    // A run beyond the section is still recorded and the loop goes on, so the list keeps one run
    // per state and a state's number stays its index. The caller learns of the overrun from the
    // result.
    if (first + n > gaussians) inside = false;
    first += n;
  }
  return inside;
}

// The sum stays 64-bit so that callers can compare it with 0xFFFF before it is narrowed to the
// 16-bit total.
u64 total_gaussians(const std::vector<Run>& runs) {
  u64 g = 0;
  for (const Run& r : runs) g += r.count;
  return g;
}

// Rows of the runs, dim values each in rows of align4(dim), the padding zero.
std::vector<kv::le_i16> gather_rows(const std::vector<Run>& runs, u64 dim, bool invvar) {
  // The same stride is used for reading and writing: with dim 13, a row takes 16 values in both.
  // Runs taken from another model must therefore have the draft's dimension.
  const u64 pad = align4(dim);
  std::vector<kv::le_i16> out(total_gaussians(runs) * pad);
  kv::le_i16* dst = out.data();
  for (const Run& r : runs) {
    const kv::le_i16* rows = invvar ? r.invvar : r.rows;
    // Just dim values are copied, so the padding keeps the zeros the vector was created with,
    // whatever the source rows hold there.
    for (u64 g = 0; g < r.count; ++g, dst += pad) copy_bytes(dst, rows + (r.first + g) * pad, dim * sizeof(kv::le_i16));
  }
  return out;
}

std::vector<kv::le_u32> gauss_counts(const std::vector<Run>& runs) {
  std::vector<kv::le_u32> out(runs.size());
  for (u64 s = 0; s < runs.size(); ++s) out[s] = static_cast<u32>(runs[s].count);
  return out;
}

// Moves every entry of list that is `from` or more by `delta` (+2 or -1).
void shift_from(std::vector<kv::le_u16>& list, u64 from, int delta) {
  for (kv::le_u16& e : list) {
    if (e >= from) e = static_cast<u16>(e + delta);
  }
}

}  // namespace

// The runs point into the section and copy no Gaussians, so the section has to outlive them. A
// keyword state has one kind of row; its weights and invvar pointers stay null and must not be
// read.
bool keyword_runs(const _TBX_KeywordPhysicalStateTypeV5& s, std::vector<Run>* out) {
  return runs_of(
      s.keyword_physical_state_gauss_offset, s.num_keyword_physical_states,
      s.num_keyword_physical_states_total_gaussian,
      [&](u64 first, u64 n) {
        return Run{nullptr, s.keyword_physical_state_inner_product_params, nullptr, first, n};
      },
      out);
}

// The means take the place of the rows, which lets gather_rows serve both sections: its invvar
// switch selects the second matrix that a keyword run lacks.
bool user_runs(const _TBX_UserPhysicalStateTypeV5& s, std::vector<Run>* out) {
  return runs_of(
      s.user_physical_state_gauss_offset, s.num_user_physical_states, s.num_user_physical_states_total_gaussian,
      [&](u64 first, u64 n) {
        return Run{s.user_physical_state_weight_gconst, s.user_physical_state_means, s.user_physical_state_invvar,
                   first, n};
      },
      out);
}

namespace {

u32 pick(const std::vector<Run>& runs, u64 gaussians, u64 s, Run* out) {
  if (s >= runs.size()) return TBX_BAD_MODEL;
  const Run& r = runs[s];
  // The bound is tested per state, so a section with one run past its end can still supply the
  // states that lie inside it.
  if (r.first + r.count > gaussians) return TBX_BAD_MODEL;
  *out = r;
  return TBX_SUCCESS;
}

}  // namespace

// The results of both calls are dropped on purpose: a section that overruns does not refuse the
// whole source, because pick tests the run that is asked for.
Origin::Origin(const _TBX_ModelTypeV5& view) : v(view) {
  keyword_runs(v.keyword_physical_state, &keyword_);
  user_runs(v.user_physical_state, &user_);
}

u32 Origin::keyword_run(u64 s, Run* out) const {
  return pick(keyword_, v.keyword_physical_state.num_keyword_physical_states_total_gaussian, s, out);
}

u32 Origin::user_run(u64 s, Run* out) const {
  return pick(user_, v.user_physical_state.num_user_physical_states_total_gaussian, s, out);
}

// Splits the text at its NULs and replaces both the area and the lengths, or neither when it
// refuses. The two names "hi" and "you" with their NULs are 7 bytes: the lengths become 3 and 4,
// and the area is padded to 8.
u32 Names::assign(const char* text, u64 n, u64 count, u64 max_area) {
  // The limit applies to the padded size: 0xFFFD bytes pad to 0x10000 and are refused under a
  // limit of 0xFFFF.
  if (align4(n) > max_area) return TBX_COUNT_MISMATCH;
  std::vector<kv::le_u16> lens;
  u64 start = 0, nuls = 0;
  for (u64 i = 0; i < n; ++i) {
    if (text[i] != '\0') continue;
    // NULs past the expected count are still counted, so that the mismatch shows below, but they
    // add no length.
    if (nuls < count) {
      kv::le_u16 l{};
      l = static_cast<u16>(i + 1 - start);
      lens.push_back(l);
    }
    ++nuls;
    start = i + 1;
  }
  if (nuls != count) return TBX_COUNT_MISMATCH;
  // The new area is filled before the old one is replaced, so text may point into the current
  // area.
  std::vector<char> padded(align4(n), '\0');
  copy_bytes(padded.data(), text, n);
  area = std::move(padded);
  lengths = std::move(lens);
  return TBX_SUCCESS;
}

// ---- The draft -------------------------------------------------------------------------------

Draft::Draft(_TBX_ModelType* model)
    : config(model->v5.configuration),
      flags(model->v5.keyword_model.keyword_model_user_defined_keyword_bit_flags),
      keyword_dim(model->v5.keyword_physical_state.num_keyword_physical_states_dimension),
      user_dim(model->v5.user_physical_state.num_user_physical_states_dimension),
      target_(model),
      source_(&model->v5),
      copy_(false),
      header_(model->v5.header),
      flags_at_start_(flags),
      config_at_start_(config) {}

// A copy draft reads from source and installs into target, so the source is left as it is. The
// other constructor uses one model for both roles.
Draft::Draft(const _TBX_ModelType* source, _TBX_ModelType* target)
    : config(source->v5.configuration),
      flags(source->v5.keyword_model.keyword_model_user_defined_keyword_bit_flags),
      keyword_dim(source->v5.keyword_physical_state.num_keyword_physical_states_dimension),
      user_dim(source->v5.user_physical_state.num_user_physical_states_dimension),
      target_(target),
      source_(&source->v5),
      copy_(true),
      header_(source->v5.header),
      flags_at_start_(flags),
      config_at_start_(config) {
  // With every field marked from the start, install hands over every array and not just the edited
  // ones, since the target cannot be assumed to hold any of them.
  std::memset(dirty_, 1, sizeof dirty_);
}

KeywordArrays& Draft::keywords() {
  // The source is read once. Later calls return the same arrays with the edits made so far, and
  // the flag also tells view() and install() to use them in place of the source's.
  if (have_keywords_) return keywords_;
  have_keywords_ = true;
  const _TBX_KeywordModelTypeV5& m = source_->keyword_model;
  // The sizes come from the source and not from config, which an edit may already have changed
  // before the arrays are first read.
  const KeywordModelCounts c = keyword_model_counts(source_);
  KeywordArrays& a = keywords_;
  const tbx_lookup::NameArea names = tbx_lookup::keyword_names(*source_);
  a.names.area = take(names.area, names.area_bytes);
  a.names.lengths = take(m.keyword_model_keyword_spell_lengths, c.k);
  a.minimum = take(m.keyword_model_minimum_decision_lengths, c.k);
  a.maximum = take(m.keyword_model_maximum_decision_lengths, c.k);
  a.locale = take(m.keyword_model_locale_id_per_keywords, c.k);
  a.thresholds = take(m.keyword_model_keyword_thresholds, c.k * c.lk);
  a.rejection_confidence = take(m.keyword_model_rejection_confidence_thresholds, c.k);
  a.num_states = take(m.keyword_model_number_states_per_keywords, c.k);
  a.num_prev = take(m.keyword_model_number_prev_states_per_keywords, c.k);
  a.num_durations = take(m.keyword_model_number_duration_scores_per_keywords, c.k);
  a.num_ends = take(m.keyword_model_number_end_states_per_keywords, c.k);
  a.num_checkpoints = take(m.keyword_model_number_checkpoint_per_keywords, c.k);
  // From here some arrays are flat lists over all keywords, sized by the sum of a per-keyword
  // count array: state counts 4 and 6 mean 10 state records, keyword 1 starting at record 4.
  a.states = take(m.keyword_model_states_per_keywords, c.ss);
  a.prev = take(m.keyword_model_prev_states_per_keywords, c.sp);
  a.durations = take(m.keyword_model_duration_scores, c.sd);
  a.end_states = take(m.keyword_model_end_states, c.se);
  a.checkpoints = take(m.keyword_model_checkpoints, c.sc);
  a.rejection_filler = take(m.keyword_model_rejection_filler_thresholds, c.k);
  a.num_fillers = take(m.keyword_model_number_filler_state_per_keyword, c.k);
  a.fillers = take(m.keyword_model_number_physical_states_index_for_filler, c.sf);
  a.ends = take(m.keyword_model_keyword_ends_per_keywords, c.k);
  a.seeds = take(m.keyword_model_user_threshold_seeds_per_keywords, c.k);
  a.window = take(m.keyword_model_rejection_window_size, c.k);
  return a;
}

// Works like keywords(): the first call copies the source's user arrays, later ones return the
// edited copy.
UserArrays& Draft::users() {
  if (have_users_) return users_;
  have_users_ = true;
  const _TBX_UserModelTypeV5& m = source_->user_model;
  const UserModelCounts c = user_model_counts(source_);
  UserArrays& a = users_;
  const tbx_lookup::NameArea names = tbx_lookup::user_names(*source_);
  a.names.area = take(names.area, names.area_bytes);
  a.names.lengths = take(m.user_model_keyword_spell_lengths, c.u);
  a.association = take(m.user_model_num_user_state_per_keyword, c.u * c.k);
  a.per_user = take(m.user_model_user_physical_state_index_per_user, c.a);
  // The matrix has one row more than there are users; the last row flags the keywords that have a
  // UBM. That is why the impostor list has its own count, while the user list, counters and
  // thresholds share the number of active pairs.
  a.impostor = take(m.user_model_num_impostor_state_per_keyword, (c.u + 1) * c.k);
  a.per_impostor = take(m.user_model_user_physical_state_index_per_impostor, c.i);
  a.counters = take(m.user_model_update_counters, c.a);
  a.thresholds = take(m.user_model_thresholds, c.a * c.lu);
  return a;
}

// A section whose runs overrun its total is remembered as bad, so later calls refuse it just as
// the first did. The pointer is set even then, so callers must test the result before using the
// runs.
u32 Draft::keyword_states(std::vector<Run>** out) {
  if (!have_keyword_states_) {
    have_keyword_states_ = true;
    bad_keyword_states_ = !keyword_runs(source_->keyword_physical_state, &keyword_states_);
  }
  *out = &keyword_states_;
  return bad_keyword_states_ ? TBX_BAD_MODEL : TBX_SUCCESS;
}

// Keeps the user runs under the same rule as keyword_states(). An edit of the runs moves small
// descriptors; the Gaussians are first copied in install().
u32 Draft::user_states(std::vector<Run>** out) {
  if (!have_user_states_) {
    have_user_states_ = true;
    bad_user_states_ = !user_runs(source_->user_physical_state, &user_states_);
  }
  *out = &user_states_;
  return bad_user_states_ ? TBX_BAD_MODEL : TBX_SUCCESS;
}

// Builds a shallow model: its pointers lead into the draft's vectors where those are loaded and
// into the source otherwise. An edit that resizes a vector can leave the view dangling, so it is
// built afresh when needed.
_TBX_ModelTypeV5 Draft::view() {
  _TBX_ModelTypeV5 v = *source_;
  v.header = header_;
  v.configuration = config;
  _TBX_KeywordPhysicalStateTypeV5& kp = v.keyword_physical_state;
  kp.num_keyword_physical_states_dimension = static_cast<u16>(keyword_dim);
  // The edited runs are not contiguous, so the view gives their counts and sets the data pointers
  // to null. A copy draft has this mark from the start, so its runs must be loaded before the view
  // shows the right counts; install() does so before its check.
  if (dirty_[TBX_ID_KEYWORD_GAUSS_COUNTS]) {
    kp.num_keyword_physical_states = static_cast<u16>(keyword_states_.size());
    kp.num_keyword_physical_states_total_gaussian = static_cast<u16>(total_gaussians(keyword_states_));
    kp.keyword_physical_state_gauss_offset = nullptr;
    kp.keyword_physical_state_inner_product_params = nullptr;
  }
  _TBX_UserPhysicalStateTypeV5& up = v.user_physical_state;
  up.num_user_physical_states_dimension = static_cast<u16>(user_dim);
  // The user section follows the same rule, with its three data arrays null until install()
  // gathers them.
  if (dirty_[TBX_ID_USER_GAUSS_COUNTS]) {
    up.num_user_physical_states = static_cast<u16>(user_states_.size());
    up.num_user_physical_states_total_gaussian = static_cast<u16>(total_gaussians(user_states_));
    up.user_physical_state_gauss_offset = nullptr;
    up.user_physical_state_weight_gconst = nullptr;
    up.user_physical_state_means = nullptr;
    up.user_physical_state_invvar = nullptr;
  }
  _TBX_KeywordModelTypeV5& km = v.keyword_model;
  km.keyword_model_user_defined_keyword_bit_flags = flags;
  if (have_keywords_) {
    KeywordArrays& a = keywords_;
    // This size field is signed 16-bit, while the one for the user names is unsigned. Hence
    // start_copy limits the keyword names to 0x7FFF bytes and the user names to 0xFFFF.
    km.keyword_model_keyword_spells_bytes = static_cast<i16>(a.names.area.size());
    km.keyword_model_keyword_spells = data_or_null(a.names.area);
    km.keyword_model_keyword_spell_lengths = data_or_null(a.names.lengths);
    km.keyword_model_minimum_decision_lengths = data_or_null(a.minimum);
    km.keyword_model_maximum_decision_lengths = data_or_null(a.maximum);
    km.keyword_model_locale_id_per_keywords = data_or_null(a.locale);
    km.keyword_model_keyword_thresholds = data_or_null(a.thresholds);
    km.keyword_model_rejection_confidence_thresholds = data_or_null(a.rejection_confidence);
    km.keyword_model_number_states_per_keywords = data_or_null(a.num_states);
    km.keyword_model_number_prev_states_per_keywords = data_or_null(a.num_prev);
    km.keyword_model_number_duration_scores_per_keywords = data_or_null(a.num_durations);
    km.keyword_model_number_end_states_per_keywords = data_or_null(a.num_ends);
    km.keyword_model_number_checkpoint_per_keywords = data_or_null(a.num_checkpoints);
    km.keyword_model_states_per_keywords = data_or_null(a.states);
    km.keyword_model_prev_states_per_keywords = data_or_null(a.prev);
    km.keyword_model_duration_scores = data_or_null(a.durations);
    km.keyword_model_end_states = data_or_null(a.end_states);
    km.keyword_model_checkpoints = data_or_null(a.checkpoints);
    km.keyword_model_rejection_filler_thresholds = data_or_null(a.rejection_filler);
    km.keyword_model_number_filler_state_per_keyword = data_or_null(a.num_fillers);
    km.keyword_model_number_physical_states_index_for_filler = data_or_null(a.fillers);
    km.keyword_model_keyword_ends_per_keywords = data_or_null(a.ends);
    km.keyword_model_user_threshold_seeds_per_keywords = data_or_null(a.seeds);
    km.keyword_model_rejection_window_size = data_or_null(a.window);
  }
  _TBX_UserModelTypeV5& um = v.user_model;
  if (have_users_) {
    UserArrays& a = users_;
    um.user_model_keyword_spells_bytes = static_cast<u16>(a.names.area.size());
    um.user_model_keyword_spells = data_or_null(a.names.area);
    um.user_model_keyword_spell_lengths = data_or_null(a.names.lengths);
    um.user_model_num_user_state_per_keyword = data_or_null(a.association);
    um.user_model_user_physical_state_index_per_user = data_or_null(a.per_user);
    um.user_model_num_impostor_state_per_keyword = data_or_null(a.impostor);
    um.user_model_user_physical_state_index_per_impostor = data_or_null(a.per_impostor);
    um.user_model_update_counters = data_or_null(a.counters);
    um.user_model_thresholds = data_or_null(a.thresholds);
  }
  return v;
}

// Arrays whose counts changed are replaced with them; so are the arrays sized by a replaced
// count array.
void Draft::mark_consequences() {
  static constexpr tbx_field_id kPerKeyword[] = {
      TBX_ID_KEYWORD_SPELLS,      TBX_ID_MIN_DECISION_LENGTHS, TBX_ID_MAX_DECISION_LENGTHS, TBX_ID_LOCALE_IDS,
      TBX_ID_KEYWORD_THRESHOLDS,  TBX_ID_REJECTION_CONFIDENCE, TBX_ID_NUM_STATES,           TBX_ID_NUM_PREV_STATES,
      TBX_ID_NUM_DURATION_SCORES, TBX_ID_NUM_END_STATES,       TBX_ID_NUM_CHECKPOINTS,      TBX_ID_REJECTION_FILLER,
      TBX_ID_NUM_FILLER_STATES,   TBX_ID_KEYWORD_ENDS,         TBX_ID_THRESHOLD_SEEDS,      TBX_ID_REJECTION_WINDOW,
      TBX_ID_ASSOCIATION,         TBX_ID_IMPOSTOR_MATRIX};
  // Removing a keyword shortens every array with one entry or row per keyword, including the two
  // user matrices, whose rows become one entry shorter.
  if (config.configuration_number_keywords != config_at_start_.configuration_number_keywords) {
    for (tbx_field_id id : kPerKeyword) mark(id);
  }
  // Comparing with the starting count lets steps such as remove_user change the count without
  // marking these fields themselves.
  if (config.configuration_number_users != config_at_start_.configuration_number_users) {
    mark(TBX_ID_USER_NAMES);
    mark(TBX_ID_ASSOCIATION);
    mark(TBX_ID_IMPOSTOR_MATRIX);
  }
  static constexpr tbx_field_id kSized[][2] = {{TBX_ID_NUM_STATES, TBX_ID_STATES},
                                               {TBX_ID_NUM_PREV_STATES, TBX_ID_PREV_STATES},
                                               {TBX_ID_NUM_DURATION_SCORES, TBX_ID_DURATION_SCORES},
                                               {TBX_ID_NUM_END_STATES, TBX_ID_END_STATES},
                                               {TBX_ID_NUM_CHECKPOINTS, TBX_ID_CHECKPOINTS},
                                               {TBX_ID_NUM_FILLER_STATES, TBX_ID_FILLER_STATES},
                                               {TBX_ID_ASSOCIATION, TBX_ID_PER_USER_STATES},
                                               {TBX_ID_IMPOSTOR_MATRIX, TBX_ID_PER_IMPOSTOR_STATES},
                                               {TBX_ID_ASSOCIATION, TBX_ID_UPDATE_COUNTERS},
                                               {TBX_ID_ASSOCIATION, TBX_ID_USER_THRESHOLDS}};
  // This runs last because it reads the marks set above. A changed user count, for example, marks
  // the association matrix there, and that in turn marks the user states, the counters and the
  // thresholds here.
  for (const auto& [counts, sized] : kSized) {
    if (dirty_[counts]) mark(sized);
  }
}

// True when every array the install hands over holds as many entries as its setter checks for
// (the setters would refuse it half-way through the install).
bool Draft::counts_fit() {
  const u64 kk = k(), uu = u();
  // Arrays that were not loaded are not handed over, so they need no test here.
  if (have_keywords_) {
    const KeywordArrays& a = keywords_;
    for (const std::vector<kv::le_u16>* v :
         {&a.minimum, &a.maximum, &a.locale, &a.num_states, &a.num_prev, &a.num_durations, &a.num_ends,
          &a.num_checkpoints, &a.num_fillers, &a.window}) {
      if (v->size() != kk) return false;
    }
    if (a.rejection_confidence.size() != kk || a.rejection_filler.size() != kk || a.ends.size() != kk ||
        a.seeds.size() != kk || a.names.lengths.size() != kk ||
        a.thresholds.size() != kk * config.configuration_number_keyword_sensitivity_levels) {
      return false;
    }
    // The flat lists are compared with the sum of their counts: counts 4 and 6 require exactly 10
    // records, neither more nor fewer.
    auto total = [](const std::vector<kv::le_u16>& counts) { return sum_u16(counts.data(), counts.size()); };
    if (a.states.size() != total(a.num_states) || a.prev.size() != total(a.num_prev) ||
        a.durations.size() != total(a.num_durations) || a.end_states.size() != total(a.num_ends) ||
        a.checkpoints.size() != total(a.num_checkpoints) || a.fillers.size() != total(a.num_fillers)) {
      return false;
    }
  }
  if (have_users_) {
    const UserArrays& a = users_;
    // The flags are added up, not merely counted as set, so the list lengths fit when an active
    // pair's flag is exactly 1, as activate_pair writes it.
    const u64 active = sum_u16(a.association.data(), a.association.size());
    if (a.names.lengths.size() != uu || a.association.size() != uu * kk || a.impostor.size() != (uu + 1) * kk ||
        a.per_user.size() != active || a.per_impostor.size() != sum_u16(a.impostor.data(), a.impostor.size()) ||
        a.counters.size() != active ||
        a.thresholds.size() != active * config.configuration_number_user_sensitivity_levels) {
      return false;
    }
  }
  return true;
}

// Runs before the first setter, so that a result that would be refused leaves the target
// unwritten. The different causes are all reported as TBX_BAD_MODEL.
u32 Draft::check_result() {
  if (!counts_fit()) return TBX_BAD_MODEL;
  const _TBX_ModelTypeV5 v = view();
  if (tbx_decode::check_configuration(v.configuration) != TBX_SUCCESS) return TBX_BAD_MODEL;
  // Physical states: at least as many Gaussians as states, the counts adding up to the total.
  const _TBX_KeywordPhysicalStateTypeV5& kp = v.keyword_physical_state;
  const _TBX_UserPhysicalStateTypeV5& up = v.user_physical_state;
  if (kp.num_keyword_physical_states_total_gaussian < kp.num_keyword_physical_states ||
      up.num_user_physical_states_total_gaussian < up.num_user_physical_states) {
    return TBX_BAD_MODEL;
  }
  // An edited section is skipped: its count pointer is null in the view, and its total was just
  // computed from the same runs, so the two cannot differ.
  if (!dirty_[TBX_ID_KEYWORD_GAUSS_COUNTS] &&
      sum_u32(kp.keyword_physical_state_gauss_offset, kp.num_keyword_physical_states) !=
          kp.num_keyword_physical_states_total_gaussian) {
    return TBX_BAD_MODEL;
  }
  if (!dirty_[TBX_ID_USER_GAUSS_COUNTS] && sum_u32(up.user_physical_state_gauss_offset, up.num_user_physical_states) !=
                                               up.num_user_physical_states_total_gaussian) {
    return TBX_BAD_MODEL;
  }
  // Keyword model: the spell area, the 16-bit totals, then the decoder's rules.
  const KeywordModelCounts c = keyword_model_counts(&v);
  // Each name needs at least one byte, its NUL. The comparison is signed, so a negative area size
  // is refused as well.
  if (v.keyword_model.keyword_model_keyword_spells_bytes < static_cast<i32>(c.k)) return TBX_BAD_MODEL;
  if (c.ss > 0xFFFF || c.sp > 0xFFFF || c.sd > 0xFFFF || c.se > 0xFFFF || c.sc > 0xFFFF) return TBX_BAD_MODEL;
  if (tbx_decode::check_keyword_model(v, c, kp.num_keyword_physical_states) != TBX_SUCCESS) return TBX_BAD_MODEL;
  // User model.
  if (v.user_model.user_model_keyword_spells_bytes < v.configuration.configuration_number_users) return TBX_BAD_MODEL;
  u64 impostors = 0;
  if (tbx_decode::check_user_matrices(v, &impostors) != TBX_SUCCESS) return TBX_BAD_MODEL;
  if (tbx_model_ensemble_check_v5(&v) != TBX_SUCCESS) return TBX_BAD_MODEL;
  // The payload limit of the global header.
  if (tbx_model_get_size_v5(&v) > TBX_MAX_PAYLOAD_BYTES) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

// Settles what has to be written, checks the whole result, and just then starts on the target.
// Edits therefore need not keep the draft consistent between their steps, provided it is
// consistent by the time this is called.
u32 Draft::install() {
  mark_consequences();
  // Changed keyword and user counts are not tested here, as mark_consequences has already turned
  // them into marks.
  bool changed = copy_ || flags != flags_at_start_ ||
                 config.configuration_max_smm_buffer_size != config_at_start_.configuration_max_smm_buffer_size;
  for (bool d : dirty_) changed = changed || d;
  if (!changed) return TBX_SUCCESS;  // the model stays as it was
  // A bad section that no edit touched does not matter here, since its Gaussians are not moved.
  if ((dirty_[TBX_ID_KEYWORD_GAUSS_COUNTS] && bad_keyword_states_) ||
      (dirty_[TBX_ID_USER_GAUSS_COUNTS] && bad_user_states_)) {
    return TBX_BAD_MODEL;  // Gaussians outside their section cannot be copied
  }
  // Everything installed is read from the draft: a copy reads every section first.
  if (copy_) {
    // The calls are made for their loading alone: the blocks below hand over arrays under the have
    // flags, so a section left unread would be missing from the target.
    keywords();
    users();
    std::vector<Run>* runs = nullptr;
    if (keyword_states(&runs) != TBX_SUCCESS || user_states(&runs) != TBX_SUCCESS) return TBX_BAD_MODEL;
  }
  const u32 rc = check_result();
  if (rc != TBX_SUCCESS) return rc;

  // The names are handed over as the names proper (the setters pad them again).
  const i64 keyword_name_bytes = have_keywords_ ? tbx_lookup::names_bytes(keywords_.names.view()) : 0;
  const i64 user_name_bytes = have_users_ ? tbx_lookup::names_bytes(users_.names.view()) : 0;
  // A negative size means that the names do not fit their area. It matters just for names that are
  // to be written, because it would otherwise be cast to a huge unsigned length.
  if ((dirty_[TBX_ID_KEYWORD_SPELLS] && keyword_name_bytes < 0) || (dirty_[TBX_ID_USER_NAMES] && user_name_bytes < 0)) {
    return TBX_BAD_MODEL;
  }

  _TBX_ModelTypeV5& t = target_->v5;
  if (copy_) {
    // The parts that have no setter, as the source holds them.
    t.header = header_;
    t.configuration = config;
    t.keyword_physical_state.keyword_physical_state_magic_number =
        source_->keyword_physical_state.keyword_physical_state_magic_number;
    t.user_physical_state.user_physical_state_magic_number =
        source_->user_physical_state.user_physical_state_magic_number;
    t.keyword_model.keyword_model_magic_number = source_->keyword_model.keyword_model_magic_number;
    t.keyword_model.keyword_model_check_point_unit_frame_length =
        source_->keyword_model.keyword_model_check_point_unit_frame_length;
    t.user_model.user_model_magic_number = source_->user_model.user_model_magic_number;
  }
  tbx_edit::SetterRun in{target_};
  const u16 k16 = static_cast<u16>(k()), u16_ = static_cast<u16>(u());
  // The two counts go first, because the setters check the length of an array against the counts
  // already in the target.
  in.value(TBX_ID_NUMBER_KEYWORDS, &k16).value(TBX_ID_NUMBER_USERS, &u16_);
  if (config.configuration_max_smm_buffer_size != config_at_start_.configuration_max_smm_buffer_size) {
    in.value(TBX_ID_MAX_SMM_BUFFER_SIZE, &config.configuration_max_smm_buffer_size);
  }
  // A copy needs the flags even when they are unchanged: they belong to the keyword model section,
  // of which just two fields were assigned above.
  if (copy_ || flags != flags_at_start_) in.value(TBX_ID_USER_DEFINED_FLAGS, &flags);

  if (dirty_[TBX_ID_KEYWORD_GAUSS_COUNTS]) {
    const u16 n = static_cast<u16>(keyword_states_.size()), g = static_cast<u16>(total_gaussians(keyword_states_));
    const u16 d = static_cast<u16>(keyword_dim);
    // In an edit in place the runs point into the model being written, so the counts and rows are
    // gathered before the setters of this section are called.
    const std::vector<kv::le_u32> counts = gauss_counts(keyword_states_);
    const std::vector<kv::le_i16> rows = gather_rows(keyword_states_, keyword_dim, false);
    in.value(TBX_ID_KEYWORD_STATES, &n).value(TBX_ID_KEYWORD_GAUSSIANS, &g).value(TBX_ID_KEYWORD_DIMENSION, &d);
    in.array(TBX_ID_KEYWORD_GAUSS_COUNTS, counts.data(), counts.size())
        .array(TBX_ID_KEYWORD_PARAMS, rows.data(), rows.size());
  }
  if (dirty_[TBX_ID_USER_GAUSS_COUNTS]) {
    const u16 n = static_cast<u16>(user_states_.size()), g = static_cast<u16>(total_gaussians(user_states_));
    const u16 d = static_cast<u16>(user_dim);
    const std::vector<kv::le_u32> counts = gauss_counts(user_states_);
    // The weights have no row padding, so the runs' slices are laid end to end: with counts 2 and
    // 3, the second state's weights start at entry 2.
    std::vector<kv::le_i32> weights(g);
    kv::le_i32* w = weights.data();
    for (const Run& r : user_states_) {
      copy_bytes(w, r.weights + r.first, r.count * sizeof(kv::le_i32));
      w += r.count;
    }
    in.value(TBX_ID_USER_STATES, &n).value(TBX_ID_USER_GAUSSIANS, &g).value(TBX_ID_USER_DIMENSION, &d);
    in.array(TBX_ID_USER_GAUSS_COUNTS, counts.data(), counts.size()).array(TBX_ID_USER_WEIGHTS, weights.data(), g);
    {
      // The inner block frees the gathered means before the invvar rows are built, so the two
      // large copies are not held at the same time.
      const std::vector<kv::le_i16> means = gather_rows(user_states_, user_dim, false);
      in.array(TBX_ID_USER_MEANS, means.data(), means.size());
    }
    const std::vector<kv::le_i16> invvar = gather_rows(user_states_, user_dim, true);
    in.array(TBX_ID_USER_INVVAR, invvar.data(), invvar.size());
  }

  // An array that was loaded but not marked is skipped, as the target already holds the same
  // values.
  auto put = [&](tbx_field_id id, const auto& v) {
    if (dirty_[id]) in.array(id, v.data(), v.size());
  };
  auto put_names = [&](tbx_field_id id, const Names& names, i64 bytes) {
    // The length passed is that of the names without padding, not the size of the padded area.
    if (dirty_[id]) in.array(id, names.area.data(), static_cast<u64>(bytes));
  };
  if (have_keywords_) {
    const KeywordArrays& a = keywords_;
    // Counts before the arrays they size.
    put_names(TBX_ID_KEYWORD_SPELLS, a.names, keyword_name_bytes);
    put(TBX_ID_MIN_DECISION_LENGTHS, a.minimum);
    put(TBX_ID_MAX_DECISION_LENGTHS, a.maximum);
    put(TBX_ID_LOCALE_IDS, a.locale);
    put(TBX_ID_KEYWORD_THRESHOLDS, a.thresholds);
    put(TBX_ID_REJECTION_CONFIDENCE, a.rejection_confidence);
    put(TBX_ID_NUM_STATES, a.num_states);
    put(TBX_ID_STATES, a.states);
    put(TBX_ID_NUM_PREV_STATES, a.num_prev);
    put(TBX_ID_PREV_STATES, a.prev);
    put(TBX_ID_NUM_DURATION_SCORES, a.num_durations);
    put(TBX_ID_DURATION_SCORES, a.durations);
    put(TBX_ID_NUM_END_STATES, a.num_ends);
    put(TBX_ID_END_STATES, a.end_states);
    put(TBX_ID_NUM_CHECKPOINTS, a.num_checkpoints);
    put(TBX_ID_CHECKPOINTS, a.checkpoints);
    put(TBX_ID_REJECTION_FILLER, a.rejection_filler);
    put(TBX_ID_NUM_FILLER_STATES, a.num_fillers);
    put(TBX_ID_FILLER_STATES, a.fillers);
    put(TBX_ID_KEYWORD_ENDS, a.ends);
    put(TBX_ID_THRESHOLD_SEEDS, a.seeds);
    put(TBX_ID_REJECTION_WINDOW, a.window);
  }
  if (have_users_) {
    const UserArrays& a = users_;
    put_names(TBX_ID_USER_NAMES, a.names, user_name_bytes);
    // Each matrix goes before the lists it sizes: the association before the user states, the
    // impostor matrix before the impostor states.
    put(TBX_ID_ASSOCIATION, a.association);
    put(TBX_ID_PER_USER_STATES, a.per_user);
    put(TBX_ID_IMPOSTOR_MATRIX, a.impostor);
    put(TBX_ID_PER_IMPOSTOR_STATES, a.per_impostor);
    put(TBX_ID_UPDATE_COUNTERS, a.counters);
    put(TBX_ID_USER_THRESHOLDS, a.thresholds);
  }
  return in.rc;
}

// Reads every section at once and refuses a source that cannot be copied before any edit is
// planned on it. It must run first, as the names are rebuilt from the source's own counts and
// sizes.
u32 Draft::start_copy() {
  KeywordArrays& kw = keywords();
  UserArrays& us = users();
  std::vector<Run>* runs = nullptr;
  if (keyword_states(&runs) != TBX_SUCCESS || user_states(&runs) != TBX_SUCCESS) return TBX_BAD_MODEL;
  auto rebuild = [](Names& names, u64 count, u64 area_limit, u64 max_area) {
    // The area is rebuilt from the names proper, which must lie inside it.
    const u64 bytes = sum_u16(names.lengths.data(), count);
    // Both bounds are needed: one is the size the source declares, the other the bytes actually
    // loaded, and the iterator below must not pass the latter.
    if (bytes > area_limit || bytes > names.area.size()) return static_cast<u32>(TBX_BAD_MODEL);
    const std::vector<char> text(names.area.begin(), names.area.begin() + static_cast<std::ptrdiff_t>(bytes));
    // assign finds the lengths again from the NULs. A stray NUL inside a name therefore gives one
    // name too many and is refused.
    return names.assign(text.data(), bytes, count, max_area);
  };
  u32 rc = rebuild(kw.names, k(), keyword_model_counts(source_).s, 0x7FFF);
  if (rc == TBX_SUCCESS) rc = rebuild(us.names, u(), source_->user_model.user_model_keyword_spells_bytes, 0xFFFF);
  if (rc != TBX_SUCCESS) return rc;
  // The sums are the numbers of active pairs and of impostor entries, which have to fit in 16
  // bits.
  if (sum_u16(us.association.data(), us.association.size()) > 0xFFFF ||
      sum_u16(us.impostor.data(), us.impostor.size()) > 0xFFFF) {
    return TBX_BAD_MODEL;
  }
  return TBX_SUCCESS;
}

// ---- Shared steps ----------------------------------------------------------------------------

u32 Draft::pair_slot(u64 p, u64* a) {
  // Loading the arrays first makes the view show the draft's matrix, so the slot counts pairs
  // activated or removed earlier in the same edit.
  users();
  const _TBX_ModelTypeV5 v = view();
  return tbx_edit::pair_slot(v, p, a);
}

// The reverse of deactivate_pair. The pair at p must not be active yet, and a must be its slot in
// the current lists; the state numbers must already allow for any insertion, since nothing is
// renumbered here. Without a counter the pair starts at 0, and without thresholds at a row of
// zeros.
void Draft::activate_pair(u64 p, u64 a, u16 user_state, u16 impostor_state, const kv::le_u16* counter,
                          const kv::le_i16* thresholds) {
  UserArrays& us = users();
  const u64 lu = config.configuration_number_user_sensitivity_levels;
  kv::le_u16 e{};
  e = user_state;
  us.per_user.insert(us.per_user.begin() + static_cast<std::ptrdiff_t>(a), e);
  e = impostor_state;
  // The pair's slot is valid here too, because UBM entries come after those of the pairs;
  // inserting pushes them back by one.
  us.per_impostor.insert(us.per_impostor.begin() + static_cast<std::ptrdiff_t>(a), e);
  e = 0;
  us.counters.insert(us.counters.begin() + static_cast<std::ptrdiff_t>(a), counter != nullptr ? *counter : e);
  // A row has lu values: with 3 levels, slot 2 starts at value 6.
  const auto row = us.thresholds.begin() + static_cast<std::ptrdiff_t>(a * lu);
  if (thresholds != nullptr) {
    // The thresholds must not point into the draft's own list, as inserting a vector's own range
    // into itself is not allowed.
    us.thresholds.insert(row, thresholds, thresholds + lu);
  } else {
    us.thresholds.insert(row, lu, kv::le_i16{});
  }
  config.configuration_number_active_user_models = static_cast<u16>(config.configuration_number_active_user_models + 1);
  us.association[p] = 1;
  us.impostor[p] = 1;
  for (tbx_field_id id : {TBX_ID_ASSOCIATION, TBX_ID_PER_USER_STATES, TBX_ID_IMPOSTOR_MATRIX,
                          TBX_ID_PER_IMPOSTOR_STATES, TBX_ID_UPDATE_COUNTERS, TBX_ID_USER_THRESHOLDS}) {
    mark(id);
  }
}

// Places the two GMMs next to each other, the user's at x and the impostor's at x + 1, and moves
// the existing references out of their way. The new states are not referenced yet; the caller has
// to name them, for example through activate_pair.
u32 Draft::insert_user_states(u64 kc, const Run& user, const Run& impostor, u16* x_out) {
  std::vector<Run>* runs = nullptr;
  u32 rc = user_states(&runs);
  if (rc != TBX_SUCCESS) return rc;
  UserArrays& us = users();
  const u64 k_count = k(), u_count = u();
  if (kc >= k_count) return TBX_OUT_OF_RANGE;
  // Position x: one past the largest state that a pair or UBM of a keyword up to kc uses (the
  // search starts from 0), or 0 in a model without user states.
  const u64 m = runs->size();
  u64 largest = 0;
  auto scan = [&](const std::vector<kv::le_u16>& matrix, u64 rows, const std::vector<kv::le_u16>& list) {
    // n follows the list in matrix order, so it advances for keywords after kc too, although their
    // states do not count towards the largest.
    u64 n = 0;
    for (u64 r = 0; r < rows; ++r) {
      for (u64 kk = 0; kk < k_count; ++kk) {
        if (matrix[r * k_count + kk] == 0) continue;
        // A list shorter than its flags, or a state number outside the section, ends the scan and
        // refuses the model.
        if (n >= list.size() || list[n] >= m) return false;
        if (kk <= kc && list[n] > largest) largest = list[n];
        ++n;
      }
    }
    return true;
  };
  if (!scan(us.association, u_count, us.per_user) || !scan(us.impostor, u_count + 1, us.per_impostor)) {
    return TBX_BAD_MODEL;
  }
  // With 6 states and 3 the largest in use, x is 4: the new states become 4 and 5, and the old 4
  // and 5 become 6 and 7. With no states, x would be 1, past the end, and is set to 0.
  u64 x = largest + 1;
  if (x > m) x = 0;
  // Both limits are tested before the insertion, so a refusal leaves the states and references
  // unchanged. Two more states and their Gaussians must still fit the 16-bit counts.
  if (m + 2 > 0xFFFF || total_gaussians(*runs) + user.count + impostor.count > 0xFFFF) return TBX_COUNT_MISMATCH;
  runs->insert(runs->begin() + static_cast<std::ptrdiff_t>(x), {user, impostor});
  // The state at x itself moves as well, since the new user GMM takes its number.
  shift_from(us.per_user, x, 2);
  shift_from(us.per_impostor, x, 2);
  mark(TBX_ID_USER_GAUSS_COUNTS);
  mark(TBX_ID_PER_USER_STATES);
  mark(TBX_ID_PER_IMPOSTOR_STATES);
  *x_out = static_cast<u16>(x);
  return TBX_SUCCESS;
}

// Adding at the end leaves the existing state numbers valid, so no reference list is changed or
// marked. The run is stored as pointers, so the Gaussians it points to must stay in place until
// install() has copied them.
u32 Draft::append_state(bool keyword, const Run& run, u16* index) {
  std::vector<Run>* runs = nullptr;
  const u32 rc = keyword ? keyword_states(&runs) : user_states(&runs);
  if (rc != TBX_SUCCESS) return rc;
  if (runs->size() + 1 > 0xFFFF || total_gaussians(*runs) + run.count > 0xFFFF) return TBX_COUNT_MISMATCH;
  *index = static_cast<u16>(runs->size());
  runs->push_back(run);
  mark(keyword ? TBX_ID_KEYWORD_GAUSS_COUNTS : TBX_ID_USER_GAUSS_COUNTS);
  return TBX_SUCCESS;
}

// Tells whether a state is still in use apart from one entry in each list, which callers set to
// the entries they are about to erase. A skip position at or past a list's end skips nothing
// there.
bool Draft::user_state_named(u64 state, u64 skip_user, u64 skip_impostor) {
  const UserArrays& us = users();
  for (u64 i = 0; i < us.per_user.size(); ++i) {
    if (i != skip_user && us.per_user[i] == state) return true;
  }
  for (u64 i = 0; i < us.per_impostor.size(); ++i) {
    if (i != skip_impostor && us.per_impostor[i] == state) return true;
  }
  return false;
}

}  // namespace tbx_draft
