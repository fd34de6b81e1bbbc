/*
 * Turns a chained description of keywords and users into serialized model bytes for tests. The
 * builders only record settings; ModelBuilder::flat resolves them into the parallel arrays of a
 * FlatModel, numbering states and physical states across the whole model and drawing parameters
 * from a seeded generator. write_model then checks the array lengths, points a version-5 model
 * struct at the arrays and runs the library's serializer. The decoding helpers go the other way,
 * and V4Fixture writes a version-4 image directly, with no builder involved.
 */
#include "support/model_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"

namespace kvtest {

namespace {

// Rounds up to a multiple of four: 5 becomes 8, while 0 and 4 stay as they are.
u64 align4(u64 d) { return (d + 3) & ~u64{3}; }

// Deterministic values for the generated parameters.
struct Rng {
  u32 s;
  u32 next() {
    // Unsigned arithmetic wraps, so a given seed yields the same sequence on every platform. The
    // low bits of such a generator repeat quickly, which is why the result drops eight of them.
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  // Both ends are included: range(0, 7) takes the value modulo 8. hi must not be below lo, since
  // hi == lo - 1 would make the divisor zero.
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<u32>(hi - lo + 1)); }
};

template <typename V>
void need(const V& v, u64 n, const char* what) {
  // Only a lower bound: longer arrays pass, so a test may hand in surplus entries.
  if (v.size() < n) throw std::logic_error(std::string("write_model: too few entries in ") + what);
}

template <typename T, typename V>
T* ptr(V& v) {
  // The pointer aims at the vector's own storage, so it is valid only until that vector is resized
  // or destroyed.
  return reinterpret_cast<T*>(v.data());
}

u64 sum(const std::vector<u16>& v, u64 n) {
  u64 s = 0;
  // Also stops at the end of v, so a count larger than the array can't cause a read beyond it.
  for (u64 i = 0; i < n && i < v.size(); ++i) s += v[i];
  return s;
}

_TBX_KeywordStateTypeV5 make_state(i16 pred, i8 min, u8 max, u16 first_score, u16 physical) {
  _TBX_KeywordStateTypeV5 s{};
  s.predecessor = pred;
  s.minimum_duration = min;
  s.maximum_duration = max;
  s.first_duration_score = first_score;
  s.physical_state = physical;
  return s;
}

}  // namespace

std::vector<u8> write_model(const FlatModel& in) {
  // Works on a copy because the arrays get padded below and the model struct takes non-const
  // pointers, while the caller's FlatModel must stay as it was.
  FlatModel f = in;
  const _TBX_ConfigurationTypeV5& c = f.configuration;
  const u64 k = c.configuration_number_keywords, u = c.configuration_number_users;
  const u64 lk = c.configuration_number_keyword_sensitivity_levels;
  const u64 lu = c.configuration_number_user_sensitivity_levels;
  const u64 a = c.configuration_number_active_user_models;

  // The checks up to the resizes must run first: padding would fill a short array with zeros and
  // hide the missing entries. Rows of parameters are stored at the aligned width, so 5 dimensions
  // need 8 entries per Gaussian.
  need(f.keyword_gauss_counts, f.nk, "keyword_gauss_counts");
  need(f.keyword_params, u64{f.gk} * align4(f.dk), "keyword_params");
  need(f.user_gauss_counts, f.nu, "user_gauss_counts");
  need(f.user_weights, f.gu, "user_weights");
  need(f.user_means, u64{f.gu} * align4(f.du), "user_means");
  need(f.user_invvar, u64{f.gu} * align4(f.du), "user_invvar");
  // Pads the counts to an even number of entries, for example 3 to 4, and the weights below to a
  // multiple of four. Taking the maximum with the current size keeps surplus entries, which a
  // plain resize would cut off. The unsigned literal makes the sum 32-bit, so 65535 rounds to
  // 65536 and not to 0.
  f.keyword_gauss_counts.resize(std::max<size_t>(f.keyword_gauss_counts.size(), (f.nk + 1u) & ~1u), 0);
  f.user_gauss_counts.resize(std::max<size_t>(f.user_gauss_counts.size(), (f.nu + 1u) & ~1u), 0);
  f.user_weights.resize(std::max<size_t>(f.user_weights.size(), (f.gu + 3u) & ~3u), 0);

  // spells_bytes is signed, so a block above 32767 bytes is held as a negative number. The cast
  // reads it back as unsigned: -25536 becomes 40000, where direct widening to u64 would give a
  // huge size.
  need(f.spells, static_cast<u16>(f.spells_bytes), "spells");
  // These lengths come before the sums below, which add up the first k entries of several of these
  // arrays to find how long the joined arrays must be.
  for (auto* v : {&f.min_lengths, &f.max_lengths, &f.spell_lengths, &f.locales, &f.num_states, &f.num_prev,
                  &f.num_durations, &f.num_end_states, &f.num_checkpoints, &f.num_fillers, &f.rejection_window}) {
    need(*v, k, "a per-keyword array");
  }
  need(f.rejection_confidence, k, "rejection_confidence");
  need(f.rejection_filler, k, "rejection_filler");
  need(f.keyword_thresholds, k * lk, "keyword_thresholds");
  need(f.states, sum(f.num_states, k), "states");
  need(f.prev_states, sum(f.num_prev, k), "prev_states");
  need(f.duration_scores, sum(f.num_durations, k), "duration_scores");
  need(f.end_states, sum(f.num_end_states, k), "end_states");
  need(f.checkpoints, sum(f.num_checkpoints, k), "checkpoints");
  need(f.filler_states, sum(f.num_fillers, k), "filler_states");
  need(f.keyword_ends, k, "keyword_ends");
  need(f.seeds, k, "seeds");

  need(f.user_spell_lengths, u, "user_spell_lengths");
  need(f.user_spells, f.user_spells_bytes, "user_spells");
  // One row of k entries per user. The impostor matrix has an extra row after the users, hence (u
  // + 1) * k.
  need(f.association, u * k, "association");
  need(f.per_user_states, a, "per_user_states");
  need(f.impostor, (u + 1) * k, "impostor");
  need(f.per_impostor_states, sum(f.impostor, (u + 1) * k), "per_impostor_states");
  need(f.update_counters, a, "update_counters");
  need(f.user_thresholds, a * lu, "user_thresholds");

  auto m = std::make_unique<_TBX_ModelType>();
  m->global_header_model_version = 5;
  _TBX_ModelTypeV5& v = m->v5;
  v.header = f.header;
  v.configuration = f.configuration;

  _TBX_KeywordPhysicalStateTypeV5& kp = v.keyword_physical_state;
  kp.num_keyword_physical_states = f.nk;
  kp.num_keyword_physical_states_total_gaussian = f.gk;
  kp.num_keyword_physical_states_dimension = f.dk;
  // Despite the field's name, the entries are Gaussian counts per physical state. From here on the
  // model points into f's vectors, so none of them may be resized until the serializer has run.
  kp.keyword_physical_state_gauss_offset = ptr<kv::le_u32>(f.keyword_gauss_counts);
  kp.keyword_physical_state_inner_product_params = ptr<kv::le_i16>(f.keyword_params);

  _TBX_UserPhysicalStateTypeV5& up = v.user_physical_state;
  up.num_user_physical_states = f.nu;
  up.num_user_physical_states_total_gaussian = f.gu;
  up.num_user_physical_states_dimension = f.du;
  up.user_physical_state_gauss_offset = ptr<kv::le_u32>(f.user_gauss_counts);
  up.user_physical_state_weight_gconst = ptr<kv::le_i32>(f.user_weights);
  up.user_physical_state_means = ptr<kv::le_i16>(f.user_means);
  up.user_physical_state_invvar = ptr<kv::le_i16>(f.user_invvar);

  _TBX_KeywordModelTypeV5& km = v.keyword_model;
  km.keyword_model_keyword_spells_bytes = f.spells_bytes;
  km.keyword_model_check_point_unit_frame_length = f.checkpoint_unit;
  km.keyword_model_user_defined_keyword_bit_flags = f.user_defined_flags;
  km.keyword_model_minimum_decision_lengths = ptr<kv::le_u16>(f.min_lengths);
  km.keyword_model_maximum_decision_lengths = ptr<kv::le_u16>(f.max_lengths);
  km.keyword_model_keyword_spell_lengths = ptr<kv::le_u16>(f.spell_lengths);
  km.keyword_model_keyword_spells = f.spells.data();
  km.keyword_model_locale_id_per_keywords = ptr<kv::le_u16>(f.locales);
  km.keyword_model_keyword_thresholds = ptr<kv::le_i16>(f.keyword_thresholds);
  km.keyword_model_rejection_confidence_thresholds = ptr<kv::le_i16>(f.rejection_confidence);
  km.keyword_model_number_states_per_keywords = ptr<kv::le_u16>(f.num_states);
  km.keyword_model_number_prev_states_per_keywords = ptr<kv::le_u16>(f.num_prev);
  km.keyword_model_number_duration_scores_per_keywords = ptr<kv::le_u16>(f.num_durations);
  km.keyword_model_number_end_states_per_keywords = ptr<kv::le_u16>(f.num_end_states);
  km.keyword_model_number_checkpoint_per_keywords = ptr<kv::le_u16>(f.num_checkpoints);
  km.keyword_model_states_per_keywords = f.states.data();
  km.keyword_model_prev_states_per_keywords = ptr<kv::le_i16>(f.prev_states);
  km.keyword_model_duration_scores = ptr<kv::le_i16>(f.duration_scores);
  km.keyword_model_end_states = ptr<kv::le_u16>(f.end_states);
  km.keyword_model_checkpoints = f.checkpoints.data();
  km.keyword_model_rejection_filler_thresholds = ptr<kv::le_i16>(f.rejection_filler);
  km.keyword_model_number_filler_state_per_keyword = ptr<kv::le_u16>(f.num_fillers);
  km.keyword_model_number_physical_states_index_for_filler = ptr<kv::le_u16>(f.filler_states);
  km.keyword_model_keyword_ends_per_keywords = f.keyword_ends.data();
  km.keyword_model_user_threshold_seeds_per_keywords = f.seeds.data();
  km.keyword_model_rejection_window_size = ptr<kv::le_u16>(f.rejection_window);

  _TBX_UserModelTypeV5& um = v.user_model;
  um.user_model_keyword_spells_bytes = f.user_spells_bytes;
  um.user_model_update_counters = ptr<kv::le_u16>(f.update_counters);
  um.user_model_thresholds = ptr<kv::le_i16>(f.user_thresholds);
  um.user_model_keyword_spell_lengths = ptr<kv::le_u16>(f.user_spell_lengths);
  um.user_model_keyword_spells = f.user_spells.data();
  um.user_model_num_user_state_per_keyword = ptr<kv::le_u16>(f.association);
  um.user_model_user_physical_state_index_per_user = ptr<kv::le_u16>(f.per_user_states);
  um.user_model_num_impostor_state_per_keyword = ptr<kv::le_u16>(f.impostor);
  um.user_model_user_physical_state_index_per_impostor = ptr<kv::le_u16>(f.per_impostor_states);

  // The size is computed from the model, so all counts and pointers have to be set before this
  // call.
  std::vector<u8> out(tbx_model_get_size(m.get()));
  if (tbx_model_serializer(m.get(), out.data()) != TBX_SUCCESS) throw std::logic_error("write_model: writer failed");
  return out;
}

// ---- KeywordBuilder ----------------------------------------------------------------------

KeywordBuilder::KeywordBuilder(ModelBuilder* owner, std::string spell) : owner_(owner), spell_(std::move(spell)) {
  // A keyword that never calls states() therefore has three states.
  states_.resize(3);
  keyword_end_.span = 10;
  keyword_end_.level_column = 20;
  keyword_end_.peak_position = 1;
  keyword_end_.extra_delay = 0;
  keyword_end_.window = 20;
  // In Q20, as the parameters of seed() are named, these defaults are 1.0 and 0.25.
  seed_[TBX_SEED_MEAN_WORD] = 1 << 20;
  seed_[TBX_SEED_SPREAD_WORD] = 1 << 18;
}

void KeywordBuilder::ensure_state(int s) {
  if (s < 0) throw std::logic_error("KeywordBuilder: negative state index");
  // Setters may name a state beyond the current end. The keyword grows to include it and any
  // states in between get default values: entry(6, true) on a three-state keyword leaves seven
  // states.
  if (static_cast<size_t>(s) >= states_.size()) states_.resize(static_cast<size_t>(s) + 1);
}

KeywordBuilder& KeywordBuilder::states(int n) {
  if (n < 1) throw std::logic_error("KeywordBuilder: a keyword needs a state");
  // Added states copy only the durations of the last state, so durations(2, 6) followed by
  // states(5) still gives 2 to 6 everywhere. Predecessor, group, physical state and entry mark are
  // reset to their automatic values, because copying them would link or share states unasked. A
  // smaller n drops states from the end and leaves the rest unchanged.
  State proto = states_.empty() ? State{} : states_.back();
  proto.predecessor = -2;
  proto.has_group = false;
  proto.group.clear();
  proto.physical = -1;
  proto.entry = -1;
  states_.resize(static_cast<size_t>(n), proto);
  return *this;
}
KeywordBuilder& KeywordBuilder::durations(int min, int max) {
  // Touches only the states that exist now; one that a later setter adds through ensure_state has
  // default durations.
  for (State& s : states_) {
    s.min = min;
    s.max = max;
  }
  return *this;
}
KeywordBuilder& KeywordBuilder::duration(int state, int min, int max) {
  ensure_state(state);
  states_[state].min = min;
  states_[state].max = max;
  return *this;
}
KeywordBuilder& KeywordBuilder::entry(int state, bool is_entry) {
  ensure_state(state);
  // Storing 0 differs from the unset -1: an unset first state counts as an entry, a 0 never does.
  states_[state].entry = is_entry ? 1 : 0;
  return *this;
}
KeywordBuilder& KeywordBuilder::predecessor(int state, int pred) {
  ensure_state(state);
  // The last call wins between this and predecessors(). A pred of -2 restores the automatic link
  // to the state before; the range of other values is checked only in flat().
  states_[state].predecessor = pred;
  states_[state].has_group = false;
  return *this;
}
KeywordBuilder& KeywordBuilder::predecessors(int state, std::vector<int> group) {
  ensure_state(state);
  // An empty group is allowed and gives the state no predecessors at all.
  states_[state].has_group = true;
  states_[state].group = std::move(group);
  return *this;
}
KeywordBuilder& KeywordBuilder::physical_state(int state, int ps) {
  ensure_state(state);
  states_[state].physical = ps;
  return *this;
}
KeywordBuilder& KeywordBuilder::filler(int ps) {
  // A negative number leaves the choice to flat(), which then hands out a fresh physical state.
  filler_ = ps;
  return *this;
}
KeywordBuilder& KeywordBuilder::end_states(std::vector<int> s) {
  // Local to this keyword; an empty list makes flat() use the last state.
  end_states_ = std::move(s);
  return *this;
}
KeywordBuilder& KeywordBuilder::checkpoint(int state) {
  checkpoints_.push_back(state);
  return *this;
}
KeywordBuilder& KeywordBuilder::keyword_end(i16 span, u8 level_column, u8 peak_position, u16 extra_delay,
                                            u16 window) {
  keyword_end_.span = span;
  keyword_end_.level_column = level_column;
  keyword_end_.peak_position = peak_position;
  keyword_end_.extra_delay = extra_delay;
  keyword_end_.window = window;
  return *this;
}
KeywordBuilder& KeywordBuilder::thresholds(std::vector<i16> per_level) {
  // May hold fewer values than there are levels: flat() repeats the last one, and an empty list
  // selects its default ramp.
  thresholds_ = std::move(per_level);
  return *this;
}
KeywordBuilder& KeywordBuilder::decision_lengths(u16 min, u16 max) {
  min_len_ = min;
  max_len_ = max;
  return *this;
}
KeywordBuilder& KeywordBuilder::locale(u16 id) {
  locale_ = id;
  return *this;
}
KeywordBuilder& KeywordBuilder::rejection(i16 confidence_threshold, i16 filler_threshold, u16 window) {
  rejection_confidence_ = confidence_threshold;
  rejection_filler_ = filler_threshold;
  rejection_window_ = window;
  return *this;
}
KeywordBuilder& KeywordBuilder::seed(i32 mean_q20, i32 spread_q20) {
  seed_[TBX_SEED_MEAN_WORD] = mean_q20;
  seed_[TBX_SEED_SPREAD_WORD] = spread_q20;
  return *this;
}
KeywordBuilder& KeywordBuilder::user_defined(bool on) {
  user_defined_ = on;
  return *this;
}
KeywordBuilder& KeywordBuilder::ubm(bool has_ubm) {
  ubm_ = has_ubm;
  return *this;
}
// Hands the chain back to the model, so later setters apply to the new keyword and no longer to
// this one.
KeywordBuilder& KeywordBuilder::keyword(const std::string& spell) { return owner_->keyword(spell); }
UserBuilder& KeywordBuilder::user(const std::string& name) { return owner_->user(name); }
std::vector<u8> KeywordBuilder::build() const { return owner_->build(); }

// ---- UserBuilder -------------------------------------------------------------------------

UserBuilder::UserBuilder(ModelBuilder* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
UserBuilder& UserBuilder::active(const std::string& keyword) {
  // Stored as a name and looked up in flat(), so a user may refer to a keyword that is described
  // later. An unknown name throws there, not here.
  active_.push_back(keyword);
  return *this;
}
UserBuilder& UserBuilder::active_all() {
  all_ = true;
  return *this;
}
UserBuilder& UserBuilder::thresholds(const std::string& keyword, std::vector<i16> per_level) {
  // Only looked up when the user has active pairs, and values for an inactive pair are not
  // written. When a keyword is given twice, the later values are used.
  thresholds_.emplace_back(keyword, std::move(per_level));
  return *this;
}
KeywordBuilder& UserBuilder::keyword(const std::string& spell) { return owner_->keyword(spell); }
UserBuilder& UserBuilder::user(const std::string& name) { return owner_->user(name); }
std::vector<u8> UserBuilder::build() const { return owner_->build(); }

// ---- ModelBuilder ------------------------------------------------------------------------

ModelBuilder::ModelBuilder() = default;

KeywordBuilder& ModelBuilder::keyword(const std::string& spell) {
  // Each builder is its own heap object, so references returned earlier stay valid while the list
  // grows. It keeps a pointer to this ModelBuilder, which must therefore stay at its address while
  // the builders are in use.
  keywords_.push_back(std::make_unique<KeywordBuilder>(this, spell));
  return *keywords_.back();
}
UserBuilder& ModelBuilder::user(const std::string& name) {
  users_.push_back(std::make_unique<UserBuilder>(this, name));
  return *users_.back();
}
ModelBuilder& ModelBuilder::ensemble(bool on) {
  ensemble_ = on;
  return *this;
}
ModelBuilder& ModelBuilder::ensemble_variant(const std::string& suffix) {
  // Adding a variant also turns the ensemble mark on. A later ensemble(false) clears the mark but
  // keeps the variants.
  ensemble_ = true;
  variants_.push_back(suffix);
  return *this;
}
ModelBuilder& ModelBuilder::keyword_gaussians(int per_state, int dimension) {
  keyword_gaussians_ = per_state;
  keyword_dim_ = dimension;
  return *this;
}
ModelBuilder& ModelBuilder::user_gaussians(int per_state, int dimension) {
  user_gaussians_ = per_state;
  user_dim_ = dimension;
  return *this;
}
ModelBuilder& ModelBuilder::min_keyword_physical_states(int n) {
  // A lower limit only: flat() uses more when the keywords need more.
  min_nk_ = n;
  return *this;
}
ModelBuilder& ModelBuilder::feature_kind(u32 kind) {
  feature_kind_ = kind;
  return *this;
}
ModelBuilder& ModelBuilder::header_reserved(u32 word) {
  header_reserved_ = word;
  return *this;
}
ModelBuilder& ModelBuilder::configuration_reserved(u8 byte) {
  configuration_reserved_ = byte;
  return *this;
}
ModelBuilder& ModelBuilder::max_processing_frames(u16 frames, u16 skip_rate) {
  max_frames_ = frames;
  skip_rate_ = skip_rate;
  return *this;
}
ModelBuilder& ModelBuilder::seed(u32 value_seed) {
  value_seed_ = value_seed;
  return *this;
}

FlatModel ModelBuilder::flat() const {
  if (keywords_.empty()) throw std::logic_error("ModelBuilder: a model needs a keyword");
  // A fresh generator per call makes repeated calls give equal models. All parameters share this
  // one sequence, so adding or moving a draw changes every value drawn after it.
  Rng rng{value_seed_};
  FlatModel f;

  // Keywords in model order: the described ones, then the ensemble variants of keyword 0.
  struct Kw {
    // Borrowed from keywords_. Variants point to keyword 0's builder, so they repeat its settings
    // under another spelling, such as "hey#ESB#01", but get their own automatic physical states.
    const KeywordBuilder* b;
    std::string spell;
  };
  std::vector<Kw> kws;
  for (const auto& k : keywords_) kws.push_back({k.get(), k->spell_});
  for (const std::string& s : variants_) kws.push_back({keywords_[0].get(), keywords_[0]->spell_ + "#ESB#" + s});
  const size_t K = kws.size();
  const size_t U = users_.size();
  const int Lk = TBX_SENSITIVITY_LEVELS, Lu = TBX_SENSITIVITY_LEVELS;

  // next_ps hands out physical states across all keywords, while state_base is the number of
  // states in the keywords already done.
  int next_ps = 0, max_ps = -1;
  size_t state_base = 0;
  for (size_t k = 0; k < K; ++k) {
    const KeywordBuilder& b = *kws[k].b;
    const size_t n = b.states_.size();
    // Taken before anything is appended, so that the difference at the end of the loop is this
    // keyword's share, including the filler entry at position 0 when the first keyword adds it.
    const size_t prev_before = f.prev_states.size();
    const size_t dur_before = f.duration_scores.size();
    auto global = [&](int local) {
      // Builders number states from 0 within a keyword, but the arrays use numbers across the
      // model. With state_base 5, local state 1 becomes 6; a state outside this keyword throws.
      if (local < 0 || static_cast<size_t>(local) >= n) throw std::logic_error("KeywordBuilder: state out of range");
      return static_cast<i16>(state_base + static_cast<size_t>(local));
    };
    auto emit_group = [&](const std::vector<int>& members) {
      // A group is stored as its member count followed by the members, and is referred to by its
      // negated position. Position 0 has to be skipped because -0 would look like plain state 0.
      // In the "several keywords" sample, group {1, 2} of "lights on" has state_base 5, is written
      // at position 3 as 2, 6, 7 and yields -3.
      if (f.prev_states.empty()) f.prev_states.push_back(0);  // position 0 cannot be referenced
      const size_t pos = f.prev_states.size();
      f.prev_states.push_back(static_cast<i16>(members.size()));
      for (int m : members) f.prev_states.push_back(global(m));
      return static_cast<i16>(-static_cast<int>(pos));
    };
    for (size_t i = 0; i < n; ++i) {
      const KeywordBuilder::State& s = b.states_[i];
      i16 pred;
      if (s.has_group) {
        pred = emit_group(s.group);
      } else if (s.predecessor == -2) {
        // The automatic chain: each state follows the one before it. The first has none, which is
        // written as an empty group since a plain index would name a real state.
        pred = (i == 0) ? emit_group({}) : global(static_cast<int>(i) - 1);
      } else {
        pred = global(s.predecessor);
      }
      const bool entry = s.entry >= 0 ? s.entry == 1 : i == 0;
      int ps = s.physical;
      // An explicit number does not advance next_ps, so an automatic state may get the same number
      // and share its parameters.
      if (ps < 0) ps = next_ps++;
      // Tracks explicit numbers as well, so that nk is later large enough for the highest one in
      // use.
      max_ps = std::max(max_ps, ps);
      // The index must be taken before the scores are appended; it counts from the start of the
      // model, not of the keyword.
      const u16 first = static_cast<u16>(f.duration_scores.size());
      // One score per length from min to max. The random part is at most 7 and the step is 8, so
      // scores strictly fall: the first lies in -7..0, the second in -15..-8.
      for (int j = s.min; j <= s.max; ++j) f.duration_scores.push_back(static_cast<i16>(-8 * (j - s.min) - rng.range(0, 7)));
      // An entry state is marked by the sign of its minimum duration: a minimum of 2 is stored as
      // -2.
      f.states.push_back(make_state(pred, static_cast<i8>(entry ? -s.min : s.min), static_cast<u8>(s.max), first,
                                    static_cast<u16>(ps)));
    }
    int filler = b.filler_ >= 0 ? b.filler_ : next_ps++;
    max_ps = std::max(max_ps, filler);

    // The length includes the terminating zero, so "hey" counts 4.
    f.spell_lengths.push_back(static_cast<u16>(kws[k].spell.size() + 1));
    f.spells.insert(f.spells.end(), kws[k].spell.begin(), kws[k].spell.end());
    f.spells.push_back('\0');
    f.min_lengths.push_back(b.min_len_);
    f.max_lengths.push_back(b.max_len_);
    f.locales.push_back(b.locale_);
    for (int l = 0; l < Lk; ++l) {
      i16 t = static_cast<i16>(20000 - 150 * l);
      // With {1, 2, 3} the levels get 1, 2, 3 and then 3 for all that remain.
      if (!b.thresholds_.empty()) t = b.thresholds_[std::min<size_t>(static_cast<size_t>(l), b.thresholds_.size() - 1)];
      f.keyword_thresholds.push_back(t);
    }
    f.rejection_confidence.push_back(b.rejection_confidence_);
    f.num_states.push_back(static_cast<u16>(n));
    f.num_prev.push_back(static_cast<u16>(f.prev_states.size() - prev_before));
    f.num_durations.push_back(static_cast<u16>(f.duration_scores.size() - dur_before));
    std::vector<int> ends = b.end_states_;
    if (ends.empty()) ends.push_back(static_cast<int>(n) - 1);
    for (int e : ends) f.end_states.push_back(static_cast<u16>(global(e)));
    f.num_end_states.push_back(static_cast<u16>(ends.size()));
    for (int cp : b.checkpoints_) {
      _TBX_CheckpointTypeV5 r{};
      r.state = static_cast<u16>(global(cp));
      for (u8& byte : r.carried) byte = static_cast<u8>(rng.next());
      f.checkpoints.push_back(r);
    }
    f.num_checkpoints.push_back(static_cast<u16>(b.checkpoints_.size()));
    f.rejection_filler.push_back(b.rejection_filler_);
    f.num_fillers.push_back(1);
    f.filler_states.push_back(static_cast<u16>(filler));
    f.keyword_ends.push_back(b.keyword_end_);
    f.rejection_window.push_back(b.rejection_window_);
    _UserThresholdSeedTypeV5 seed{};
    for (int w = 0; w < 8; ++w) seed.words[w] = b.seed_[static_cast<size_t>(w)];
    f.seeds.push_back(seed);
    // One bit per keyword index. The bound keeps the shift below 64, where it would be undefined,
    // so keywords from index 64 on get no bit.
    if (b.user_defined_ && k < 64) f.user_defined_flags |= u64{1} << k;
    state_base += n;
  }
  // Only the whole block is padded, not the single strings: "a", "bb" and "ccc" take 2 + 3 + 4 = 9
  // bytes and become 12.
  f.spells.resize(align4(f.spells.size()), '\0');
  f.spells_bytes = static_cast<i16>(f.spells.size());
  f.checkpoint_unit = 10;

  // Keyword physical states.
  f.nk = static_cast<u16>(std::max({next_ps, max_ps + 1, min_nk_}));
  f.dk = static_cast<u16>(keyword_dim_);
  f.keyword_gauss_counts.assign(f.nk, static_cast<u32>(keyword_gaussians_));
  f.gk = static_cast<u16>(f.nk * keyword_gaussians_);
  const size_t kpad = align4(f.dk);
  // Zeroes whole aligned rows first; the loop then fills only the real dimensions, so with
  // dimension 5 the last three entries of a row stay zero.
  f.keyword_params.assign(f.gk * kpad, 0);
  for (size_t g = 0; g < f.gk; ++g) {
    for (size_t d = 0; d < f.dk; ++d) f.keyword_params[g * kpad + d] = static_cast<i16>(rng.range(-3000, 3000));
  }

  // Users: association, impostor matrix (pairs, then row U for the UBMs), GMM state indexes.
  auto keyword_index = [&](const std::string& spell) {
    // Compares full spellings, so a variant is found only with its suffix. If two keywords share a
    // spelling, the first is taken.
    for (size_t k = 0; k < K; ++k) {
      if (kws[k].spell == spell) return k;
    }
    throw std::logic_error("UserBuilder: no keyword " + spell);
  };
  f.association.assign(U * K, 0);
  for (size_t u = 0; u < U; ++u) {
    const UserBuilder& ub = *users_[u];
    for (size_t k = 0; k < K; ++k) {
      // Covers the ensemble variants too, because K includes them: in the "ensemble" sample the
      // one user gets three pairs.
      if (ub.all_) f.association[u * K + k] = 1;
    }
    // Assigns rather than adds, so naming a keyword twice, or together with active_all(), still
    // makes one pair.
    for (const std::string& s : ub.active_) f.association[u * K + keyword_index(s)] = 1;
    f.user_spell_lengths.push_back(static_cast<u16>(ub.name_.size() + 1));
    f.user_spells.insert(f.user_spells.end(), ub.name_.begin(), ub.name_.end());
    f.user_spells.push_back('\0');
  }
  f.user_spells.resize(align4(f.user_spells.size()), '\0');
  f.user_spells_bytes = static_cast<u16>(f.user_spells.size());
  // The impostor matrix repeats the pairs and gains one row for the UBMs, which gives (U + 1) * K
  // entries.
  f.impostor = f.association;
  for (size_t k = 0; k < K; ++k) f.impostor.push_back(kws[k].b->ubm_ ? 1 : 0);

  size_t active = 0, impostors = 0;
  // Entries are 0 or 1, so the sums are the numbers of user states. In "users and pairs", three
  // pairs are active and one of the two keywords has a UBM: 3 active, 4 impostors.
  for (u16 e : f.association) active += e;
  for (u16 e : f.impostor) impostors += e;
  for (size_t i = 0; i < active; ++i) f.per_user_states.push_back(static_cast<u16>(i));
  // Impostor states are numbered after those of the pairs. With 3 and 4 of them, the pairs use 0
  // to 2 and the impostors 3 to 6, so no two entries share a GMM.
  for (size_t i = 0; i < impostors; ++i) f.per_impostor_states.push_back(static_cast<u16>(active + i));
  f.update_counters.assign(active, 1);
  for (size_t u = 0; u < U; ++u) {
    for (size_t k = 0; k < K; ++k) {
      // Inactive pairs take no space. The rows run by user, then keyword, and must keep this order
      // to match the active pairs one for one.
      if (f.association[u * K + k] == 0) continue;
      std::vector<i16> row;
      for (const auto& [spell, values] : users_[u]->thresholds_) {
        // The search runs on after a match, which is how later values replace earlier ones.
        if (keyword_index(spell) == k) row = values;
      }
      for (int l = 0; l < Lu; ++l) {
        i16 t = static_cast<i16>(400 - 3 * l);
        if (!row.empty()) t = row[std::min<size_t>(static_cast<size_t>(l), row.size() - 1)];
        f.user_thresholds.push_back(t);
      }
    }
  }

  // User physical states: one GMM per active pair, then one per impostor entry.
  f.nu = static_cast<u16>(active + impostors);
  f.du = static_cast<u16>(user_dim_);
  f.user_gauss_counts.assign(f.nu, static_cast<u32>(user_gaussians_));
  f.gu = static_cast<u16>(f.nu * user_gaussians_);
  const size_t upad = align4(f.du);
  f.user_weights.resize(f.gu);
  for (i32& w : f.user_weights) w = rng.range(-4000, -100);
  // Means and inverse variances share the padded row layout of the keyword parameters.
  f.user_means.assign(f.gu * upad, 0);
  f.user_invvar.assign(f.gu * upad, 0);
  for (size_t g = 0; g < f.gu; ++g) {
    for (size_t d = 0; d < f.du; ++d) {
      f.user_means[g * upad + d] = static_cast<i16>(rng.range(-4096, 4096));
      // The lower limit keeps each real inverse variance positive; only the padding is zero.
      f.user_invvar[g * upad + d] = static_cast<i16>(rng.range(16, 1024));
    }
  }

  f.header.header_feature_kind = feature_kind_;
  f.header.header_reserved = header_reserved_;
  _TBX_ConfigurationTypeV5& c = f.configuration;
  c.configuration_number_keywords = static_cast<u16>(K);
  c.configuration_number_users = static_cast<u16>(U);
  c.configuration_number_keyword_sensitivity_levels = TBX_SENSITIVITY_LEVELS;
  c.configuration_number_user_sensitivity_levels = TBX_SENSITIVITY_LEVELS;
  c.configuration_keyword_gmap_scale = 1 << 30;
  c.configuration_keyword_gmap_ratio = 1 << 28;
  c.configuration_user_gmap_scale = 1 << 30;
  c.configuration_user_gmap_ratio = 1 << 28;
  c.configuration_duration_score_scale = 1024;
  c.configuration_frame_skip_rate = skip_rate_;
  c.configuration_max_number_of_processing_frame = max_frames_;
  c.configuration_max_smm_buffer_size = 100;
  c.configuration_forgetting_factor = 0x7EB851ECu;
  // Must equal the number of ones in the association matrix, as write_model sizes the per-pair
  // arrays by it.
  c.configuration_number_active_user_models = static_cast<u16>(active);
  c.configuration_is_ensemble = ensemble_ ? 1 : 0;
  c.configuration_reserved = configuration_reserved_;
  return f;
}

// ---- Samples -----------------------------------------------------------------------------

std::vector<SampleModel> sample_models() {
  std::vector<SampleModel> out;
  auto add = [&out](const char* name, const ModelBuilder& b) {
    // The flat form is kept beside its bytes so that tests can compare the two. It is moved away
    // only after write_model has read it.
    FlatModel f = b.flat();
    std::vector<u8> bytes = write_model(f);
    out.push_back({name, std::move(f), std::move(bytes)});
  };
  {
    ModelBuilder b;
    b.keyword("hey");
    add("one keyword", b);
  }
  {
    ModelBuilder b;
    b.keyword("hey").states(5).durations(2, 6).end_states({3, 4}).checkpoint(2).checkpoint(4);
    b.keyword("lights on").states(4).predecessors(3, {1, 2}).locale(0x0407).rejection(9000, -300, 25);
    // A single state is both entry and end state here, and three thresholds cover all levels by
    // repetition.
    b.keyword("x").states(1).keyword_end(30, 99, 5, 3, 40).thresholds({1, 2, 3});
    add("several keywords", b);
  }
  {
    ModelBuilder b;
    b.keyword("hey").keyword("hello").states(4).ubm(false);
    b.user("alice").active("hey").thresholds("hey", {100, 90, 80});
    b.user("bob").active_all();
    // A user without any keyword: a row of zeros in the association matrix, but still a stored
    // name.
    b.user("carol");
    add("users and pairs", b);
  }
  {
    ModelBuilder b;
    b.keyword("hey").states(4);
    b.ensemble_variant("01").ensemble_variant("zz");
    b.user("al").active_all();
    add("ensemble", b);
  }
  {
    ModelBuilder b;
    b.keyword("a").user_defined().keyword("bb").keyword("ccc").user_defined();
    b.feature_kind(0x00010001).header_reserved(0xDEADBEEF).configuration_reserved(7).max_processing_frames(2, 1);
    // The three keywords need 3 * 3 states plus 3 fillers, 12 in all, so the minimum of 20 leaves
    // 8 that no state refers to. Dimensions 5 and 6 both get padded to 8.
    b.keyword_gaussians(3, 5).user_gaussians(1, 6).min_keyword_physical_states(20);
    b.user("u").active("bb");
    add("user-defined flags and carried words", b);
  }
  return out;
}

// ---- Decoding helpers --------------------------------------------------------------------

DecodedModel decode_model(std::vector<u8> bytes) {
  DecodedModel d;
  // The buffer moves into the result before decoding, so the decoder works on the very storage
  // that is returned along with the model.
  d.bytes = std::move(bytes);
  d.model = std::make_unique<_TBX_ModelType>();
  // A failure is kept in rc and not thrown, so that tests can decode damaged input; check rc
  // before using the model.
  d.rc = tbx_model_decoder(d.bytes.data(), static_cast<u32>(d.bytes.size()), d.model.get());
  return d;
}

std::vector<u8> write_decoded(_TBX_ModelType* model) {
  std::vector<u8> out(tbx_model_get_size(model));
  // Unlike write_model, failure gives an empty vector, which the caller has to tell apart from
  // output.
  if (tbx_model_serializer(model, out.data()) != TBX_SUCCESS) return {};
  return out;
}

// ---- Version-4 fixture -------------------------------------------------------------------

std::vector<u8> V4Fixture::build() const {
  std::vector<u8> body;
  auto put16 = [&](u16 v) {
    // Low byte first; put32 builds on this with the low half first, so 0x01020304 is stored as 04
    // 03 02 01.
    body.push_back(static_cast<u8>(v));
    body.push_back(static_cast<u8>(v >> 8));
  };
  auto put32 = [&](u32 v) {
    put16(static_cast<u16>(v));
    put16(static_cast<u16>(v >> 16));
  };
  auto fill = [&](size_t n, u8 seed) {
    // Bytes count up from the seed and wrap after 255, so each block has recognisable contents.
    for (size_t i = 0; i < n; ++i) body.push_back(static_cast<u8>(seed + i));
  };
  auto mixture = [&](u16 m0, u16 m1, i16 d) {
    // The fixed fields take 16 bytes and the carried block 80. The data block rounds d + 8 up to a
    // multiple of 8 for each m1 and adds 8 bytes for each m0: mixture(2, 1, 5) gives 16 + 16 = 32
    // bytes.
    put16(m0);
    put16(m1);
    put16(7);
    put16(static_cast<u16>(d));
    put16(8);
    put32(0x01020304u);
    put16(9);
    fill(80, 0x40);                                            // carried block
    fill(2 * align4(static_cast<u64>(d)), 0x50);               // first vector
    fill(2 * align4(static_cast<u64>(d)), 0x60);               // second vector
    fill(m1 * ((static_cast<size_t>(d) + 8 + 7) & ~size_t{7}) + 8u * m0, 0x70);  // data block
  };

  // The space must be reserved now because the offsets are measured from its end, byte 40, and are
  // known only once the sections have been written. The first offset is thus 0 and the second 48,
  // the size of the keyword configuration.
  body.resize(12 + 28);  // global header and section header, filled in below
  u32 offsets[6];
  // Keyword configuration: a = 2, b = 2.
  offsets[0] = static_cast<u32>(body.size() - 40);
  put16(2), put16(1), put16(1), put16(2), put16(1), put16(1), put32(5);
  fill(8, 0x10);
  put16(1), put16(2);
  for (int i = 0; i < 5; ++i) put32(static_cast<u32>(100 + i));
  // User configuration: c = 1, e = 2.
  offsets[1] = static_cast<u32>(body.size() - 40);
  put16(1), put16(0), put16(2), put16(0);
  fill(8, 0x20);
  put32(11), put32(12);
  // Keyword model: c1 = 2, c2 = 1, c3 = 3, c4 = 1, c5 = 5.
  offsets[2] = static_cast<u32>(body.size() - 40);
  put32(keyword_model_magic);
  put32(1);
  put16(2), put16(0), put16(1), put16(3), put16(1);
  put32(2), put16(3), put16(5), put32(4), put16(6);
  fill(2 * align4(2), 0x30), fill(8, 0x31), fill(16, 0x32), fill(8, 0x33), fill(2 * align4(3), 0x34);
  fill(16, 0x35), fill(2 * align4(2), 0x36), fill(2 * align4(1), 0x37), fill(2 * align4(1), 0x38);
  mixture(1, 1, 3);
  // Filler model.
  offsets[3] = static_cast<u32>(body.size() - 40);
  mixture(2, 1, 5);
  // User and impostor models.
  offsets[4] = static_cast<u32>(body.size() - 40);
  // The count is written as set in the fixture, while the 8 bytes that follow keep their length
  // whatever it is; the same holds for impostors.
  put32(user_model_magic), put32(users), put32(0), put32(0);
  fill(8, 0x80);
  offsets[5] = static_cast<u32>(body.size() - 40);
  put32(impostor_model_magic), put32(impostors), put32(0), put32(0);
  fill(8, 0x90);

  // Filled in last, when the body no longer grows and its data pointer stays put.
  kv::store_u32(body.data(), TBX_GLOBAL_HEADER_MAGIC);
  // The stored length leaves out the 12 bytes of the global header: 576 bytes in all give 564.
  kv::store_u32(body.data() + 4, static_cast<u32>(body.size() - 12));
  kv::store_u32(body.data() + 8, version);
  kv::store_u32(body.data() + 12, header_word0);
  // The six offsets fill bytes 16 to 39, right up to the first section.
  for (int i = 0; i < 6; ++i) kv::store_u32(body.data() + 16 + 4 * i, offsets[i]);
  return body;
}

}  // namespace kvtest
