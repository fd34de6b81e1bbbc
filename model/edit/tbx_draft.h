// A working copy of a version-5 keyword model, on which an edit is planned before anything of
// the model changes.
//
// The edits (merge with the copy of its first model, deletions, stripping, registration, the
// UBM copy) run their steps on a draft: the arrays a step changes are held in scoped vectors,
// and every physical state as a run of Gaussians in the model it comes from, so that a step
// costs what it moves. When all steps have succeeded, `install` checks the result as the decoder
// checks a model (an edit whose result no reader would accept is refused with 9) and hands each
// changed array once to its setter by id, counts before the arrays they size. Until then the
// model is untouched: a refused edit leaves it as it was. Nothing of the draft goes onto the
// allocation list.
//
//   tbx_draft::Draft d(model);
//   u32 rc = d.remove_ubm(k);
//   if (rc == TBX_SUCCESS) rc = d.install();
//
// The steps follow the edits' rules one by one, so a draft ends where the model would end had
// each step been installed at once; each step keeps the setters' own checks (a names area with
// the wrong number of NULs, a matrix whose sum does not fit 16 bits) as the point where it fails.
#pragma once

#include <new>
#include <vector>

#include "model/keyword/tbx_layout.h"
#include "model/keyword/tbx_lookup.h"
#include "model/keyword/tbx_setters.h"
#include "tbx/tbx_model.h"

#pragma GCC visibility push(hidden)  // internal to the library

namespace tbx_draft {

// The Gaussians of one physical state, in the arrays of the model they come from (rows of
// align4(dimension) values). Keyword states use `rows` only; user states the weights, `rows`
// for the means and the inverse variances.
struct Run {
  const kv::le_i32* weights;
  const kv::le_i16* rows;
  const kv::le_i16* invvar;
  u64 first, count;
};

// The runs of a model's physical states; false when the Gaussian counts pass the section's total.
bool keyword_runs(const _TBX_KeywordPhysicalStateTypeV5& s, std::vector<Run>* out);
bool user_runs(const _TBX_UserPhysicalStateTypeV5& s, std::vector<Run>* out);

// A model that steps copy physical states from, with its runs found once.
class Origin {
 public:
  explicit Origin(const _TBX_ModelTypeV5& view);
  const _TBX_ModelTypeV5& v;
  // 0 with state s's Gaussians; 9 when the state or its Gaussians lie outside the section.
  u32 keyword_run(u64 s, Run* out) const;
  u32 user_run(u64 s, Run* out) const;

 private:
  std::vector<Run> keyword_, user_;
};

// A names area as its setter leaves it: the bytes of the names (the setter pads them to a
// multiple of 4) and the length of each name, NUL included.
struct Names {
  std::vector<char> area;
  std::vector<kv::le_u16> lengths;

  tbx_lookup::NameArea view() const {
    return tbx_lookup::NameArea{area.data(), area.size(), lengths.data(), lengths.size()};
  }
  // What the spell setters do with `n` bytes holding `count` names: 5 when the NULs are not
  // `count` or the padded area would pass `max_area`; else the names and their new lengths.
  u32 assign(const char* text, u64 n, u64 count, u64 max_area);
};

struct KeywordArrays {
  Names names;
  std::vector<kv::le_u16> minimum, maximum, locale, num_states, num_prev, num_durations, num_ends, num_checkpoints,
      num_fillers, window;
  std::vector<kv::le_i16> rejection_confidence, rejection_filler, thresholds;
  std::vector<_TBX_KeywordStateTypeV5> states;
  std::vector<kv::le_i16> prev, durations;
  std::vector<kv::le_u16> end_states, fillers;
  std::vector<_TBX_CheckpointTypeV5> checkpoints;
  std::vector<_TBX_KeywordEndTypeV5> ends;
  std::vector<_UserThresholdSeedTypeV5> seeds;
};

struct UserArrays {
  Names names;
  std::vector<kv::le_u16> association, per_user, impostor, per_impostor, counters;
  std::vector<kv::le_i16> thresholds;
};

class Draft {
 public:
  // An edit of `model` (version 5) in place.
  explicit Draft(_TBX_ModelType* model);
  // A copy of `source` into `target`, an empty version-5 model: everything is installed.
  Draft(const _TBX_ModelType* source, _TBX_ModelType* target);
  Draft(const Draft&) = delete;
  Draft& operator=(const Draft&) = delete;

  // The checks of a deep copy, in its order, for a draft made with the copy constructor: 9 when
  // Gaussian counts pass their section's total or the names' stored lengths pass their area, 5
  // when the names do not hold one NUL per name, 9 when the association or impostor matrix sums
  // past 16 bits.
  u32 start_copy();

  // Installs every changed array. A result that the decoder would refuse (a rule of the format
  // broken, or a body past 1,000,000 bytes), or whose arrays do not fit their counts, gives 9
  // and nothing is installed; afterwards a setter fails only when memory runs out (1). A draft
  // that changed nothing installs nothing.
  u32 install();

  // The sections, read from the source on first use. The physical states give 9 when their
  // Gaussian counts pass their section's total.
  KeywordArrays& keywords();
  UserArrays& users();
  u32 keyword_states(std::vector<Run>** out);
  u32 user_states(std::vector<Run>** out);
  void mark(tbx_field_id id) { dirty_[id] = true; }

  // The draft as a view: the configuration, the counts and every keyword-model and user-model
  // array (the physical-state sections hold their counts only). Valid until the next change.
  _TBX_ModelTypeV5 view();

  _TBX_ConfigurationTypeV5 config;
  u64 flags;  // user-defined-keyword flags (623)
  u64 keyword_dim, user_dim;

  u64 k() const { return config.configuration_number_keywords; }
  u64 u() const { return config.configuration_number_users; }

  // ---- Steps shared by the edits (in tbx_draft.cpp) ----------------------------------------

  // Where the inactive pair at entry p of the association matrix goes: *a = its active index.
  // 15 when the pair is active; 9 when its impostor flag is set already, a lies past the lists
  // or the active count is full.
  u32 pair_slot(u64 p, u64* a);
  // Enters the pair at entry p with active index a: its flags, its entries in the per-user and
  // per-impostor lists, its update counter and threshold row (zeros for null).
  void activate_pair(u64 p, u64 a, u16 user_state, u16 impostor_state, const kv::le_u16* counter,
                     const kv::le_i16* thresholds);
  // Inserts the two runs as user states x and x + 1 after the states that the pairs and UBMs of
  // keywords up to kc use, and moves every list entry of x or more up by 2. 9 for a list entry
  // outside the states, 5 when a count would pass 65535.
  u32 insert_user_states(u64 kc, const Run& user, const Run& impostor, u16* x);
  // Appends a keyword (user) physical state; 5 when a count would pass 65535.
  u32 append_state(bool keyword, const Run& run, u16* index);
  u32 append_user_state(const Run& run, u16* index) { return append_state(false, run, index); }
  u32 append_keyword_state(const Run& run, u16* index) { return append_state(true, run, index); }
  // True when a user state is named by an entry of the per-user list other than skip_user or of
  // the per-impostor list other than skip_impostor.
  bool user_state_named(u64 state, u64 skip_user, u64 skip_impostor);

  // ---- The edits' steps (tbx_delete*.cpp, tbx_merge.cpp, tbx_register.cpp), with the results
  // of the exported functions that run them (tbx_delete.h, tbx_merge.h, tbx_lookup.h) -------

  u32 remove_user_state(u64 state);
  u32 remove_keyword_state(u64 state);
  u32 deactivate_pair(u64 keyword, u64 user);
  u32 remove_user(u64 user);
  u32 remove_ubm(u64 keyword);
  u32 remove_keyword(u64 keyword);
  // Every user-defined keyword that has an active pair with the user, lowest first.
  u32 remove_user_defined_keywords(u64 user);
  u32 register_user(const char* name);
  u32 copy_ubm(u64 keyword, u16* user_state, u16* impostor_state);
  u32 append_keyword(const Origin& b, u64 j);
  u32 add_pair(u64 kc, u64 uc, const Origin& b, u64 b_active);

 private:
  u32 check_result();
  bool counts_fit();
  void mark_consequences();

  _TBX_ModelType* target_;
  const _TBX_ModelTypeV5* source_;
  bool copy_;
  _TBX_HeaderTypeV5 header_;
  u64 flags_at_start_;
  _TBX_ConfigurationTypeV5 config_at_start_;
  bool have_keywords_ = false, have_users_ = false, have_keyword_states_ = false, have_user_states_ = false;
  bool bad_keyword_states_ = false, bad_user_states_ = false;
  KeywordArrays keywords_;
  UserArrays users_;
  std::vector<Run> keyword_states_, user_states_;
  bool dirty_[TBX_ID_PER_IMPOSTOR_STATES + 1] = {};
};

// Runs a planned edit: memory that runs out on the way (the draft's buffers throw) gives 1, and
// every buffer of the draft is released.
template <typename Plan>
u32 guarded(Plan plan) {
  try {
    return plan();
  } catch (const std::bad_alloc&) {
    return TBX_FAILURE;
  }
}

// An edit in place: the steps on the model's draft, then the install. The steps' first failing
// code, else the install's.
template <typename Steps>
u32 edit(_TBX_ModelType* model, Steps steps) {
  return guarded([&] {
    Draft d(model);
    const u32 rc = steps(d);
    return rc != TBX_SUCCESS ? rc : d.install();
  });
}

// The same for the edits that refuse an ensemble model (9) before anything.
template <typename Steps>
u32 edit_unless_ensemble(_TBX_ModelType* model, Steps steps) {
  if (model->v5.configuration.configuration_is_ensemble != 0) return TBX_BAD_MODEL;
  return edit(model, steps);
}

}  // namespace tbx_draft

#pragma GCC visibility pop
