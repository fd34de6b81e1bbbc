// Test fixtures: version-5 keyword models built from a short description, written through the
// library's own writer, and a version-4 fixture.
//
//   std::vector<u8> one = kvtest::ModelBuilder().keyword("hey").build();   // one keyword
//
//   kvtest::ModelBuilder b;
//   b.keyword("hey").states(5).durations(2, 6).end_states({3, 4}).checkpoint(2);
//   b.keyword("lights on").states(3).predecessors(2, {0, 1}).user_defined();
//   b.user("alice").active("hey");
//   b.user("bob").active_all();
//   std::vector<u8> bytes = b.build();
//
// Defaults: every keyword is a left-to-right chain (3 states unless `states` says otherwise)
// whose first state is an entry state with an empty predecessor group, whose other states each
// follow the state before, and whose last state is the end state; each state and each keyword's filler get their own keyword physical state
// (2 Gaussians of dimension 79); each keyword has a UBM; each active pair gets a user GMM and an
// impostor GMM (2 Gaussians of dimension 39). Values (parameters, thresholds, scores) are
// deterministic and non-trivial. Indexes given to the builder are keyword-local; the builder
// turns them into the model's global indexes.
//
// For models the description cannot express, take `flat()`, edit any field (also into an
// invalid model) and write it with `write_model`.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tbx/tbx_model.h"

namespace kvtest {

// Every field of a version-5 model as plain arrays, in the file's units. Counts come from the
// configuration and the section heads; write_model() checks that each array holds at least what
// the writer reads for those counts.
struct FlatModel {
  _TBX_HeaderTypeV5 header{};  // feature kind and reserved word; offsets are the writer's
  _TBX_ConfigurationTypeV5 configuration{};

  u16 nk = 0, gk = 0, dk = 0;
  std::vector<u32> keyword_gauss_counts;  // Nk (padded to even by write_model)
  std::vector<i16> keyword_params;        // Gk rows of align4(Dk)

  u16 nu = 0, gu = 0, du = 0;
  std::vector<u32> user_gauss_counts;  // Nu
  std::vector<i32> user_weights;       // Gu (padded to a multiple of 4 by write_model)
  std::vector<i16> user_means;         // Gu rows of align4(Du)
  std::vector<i16> user_invvar;        // Gu rows of align4(Du)

  i16 spells_bytes = 0;  // S
  u16 checkpoint_unit = 0;
  u64 user_defined_flags = 0;
  std::vector<u16> min_lengths, max_lengths, spell_lengths;
  std::vector<char> spells;  // S bytes
  std::vector<u16> locales;
  std::vector<i16> keyword_thresholds;  // K x Lk
  std::vector<i16> rejection_confidence;
  std::vector<u16> num_states, num_prev, num_durations, num_end_states, num_checkpoints;
  std::vector<_TBX_KeywordStateTypeV5> states;
  std::vector<i16> prev_states;
  std::vector<i16> duration_scores;
  std::vector<u16> end_states;
  std::vector<_TBX_CheckpointTypeV5> checkpoints;
  std::vector<i16> rejection_filler;
  std::vector<u16> num_fillers, filler_states;
  std::vector<_TBX_KeywordEndTypeV5> keyword_ends;
  std::vector<u16> rejection_window;
  std::vector<_UserThresholdSeedTypeV5> seeds;

  u16 user_spells_bytes = 0;  // Su
  std::vector<u16> user_spell_lengths;
  std::vector<char> user_spells;  // Su bytes
  std::vector<u16> association;   // U x K
  std::vector<u16> per_user_states;  // A
  std::vector<u16> impostor;      // (U+1) x K
  std::vector<u16> per_impostor_states;  // I
  std::vector<u16> update_counters;      // A
  std::vector<i16> user_thresholds;      // A x Lu
};

// Writes a flat model through tbx_model_serializer. Throws std::logic_error when an array is
// shorter than its counts say.
std::vector<u8> write_model(const FlatModel& flat);

class ModelBuilder;

class KeywordBuilder {
 public:
  KeywordBuilder(ModelBuilder* owner, std::string spell);

  KeywordBuilder& states(int n);                     // a chain of n states (default 3)
  KeywordBuilder& durations(int min, int max);       // every state: min..max frames (default 1..3)
  KeywordBuilder& duration(int state, int min, int max);
  KeywordBuilder& entry(int state, bool is_entry = true);  // negative minimum duration
  KeywordBuilder& predecessor(int state, int pred);  // single previous state
  KeywordBuilder& predecessors(int state, std::vector<int> group);  // a group (any size, also 0)
  KeywordBuilder& physical_state(int state, int keyword_physical_state);
  KeywordBuilder& filler(int keyword_physical_state);
  KeywordBuilder& end_states(std::vector<int> states);
  KeywordBuilder& checkpoint(int state);
  KeywordBuilder& keyword_end(i16 span, u8 level_column, u8 peak_position, u16 extra_delay, u16 window);
  KeywordBuilder& thresholds(std::vector<i16> per_level);  // Lk values
  KeywordBuilder& decision_lengths(u16 min, u16 max);
  KeywordBuilder& locale(u16 id);
  KeywordBuilder& rejection(i16 confidence_threshold, i16 filler_threshold, u16 window);
  KeywordBuilder& seed(i32 mean_q20, i32 spread_q20);
  KeywordBuilder& user_defined(bool on = true);
  KeywordBuilder& ubm(bool has_ubm = true);

  // Continue with the model.
  KeywordBuilder& keyword(const std::string& spell);
  class UserBuilder& user(const std::string& name);
  std::vector<u8> build() const;

 private:
  friend class ModelBuilder;
  struct State {
    int predecessor = -2;  // -2: previous state of the chain (empty group for state 0)
    bool has_group = false;
    std::vector<int> group;
    int min = 1, max = 3;
    int entry = -1;     // -1: state 0 only
    int physical = -1;  // -1: its own new physical state
  };
  void ensure_state(int s);

  ModelBuilder* owner_;
  std::string spell_;
  std::vector<State> states_;
  std::vector<int> end_states_;  // empty: the last state
  std::vector<int> checkpoints_;
  int filler_ = -1;
  _TBX_KeywordEndTypeV5 keyword_end_{};
  std::vector<i16> thresholds_;
  u16 min_len_ = 20, max_len_ = 200;
  u16 locale_ = 0x0409;
  i16 rejection_confidence_ = -32768, rejection_filler_ = 0;
  u16 rejection_window_ = 0;
  std::array<i32, 8> seed_{};
  bool user_defined_ = false;
  bool ubm_ = true;
};

class UserBuilder {
 public:
  UserBuilder(ModelBuilder* owner, std::string name);
  UserBuilder& active(const std::string& keyword);  // make the pair (keyword, this user) active
  UserBuilder& active_all();
  UserBuilder& thresholds(const std::string& keyword, std::vector<i16> per_level);  // Lu values, Q6

  KeywordBuilder& keyword(const std::string& spell);
  UserBuilder& user(const std::string& name);
  std::vector<u8> build() const;

 private:
  friend class ModelBuilder;
  ModelBuilder* owner_;
  std::string name_;
  bool all_ = false;
  std::vector<std::string> active_;
  std::vector<std::pair<std::string, std::vector<i16>>> thresholds_;
};

class ModelBuilder {
 public:
  ModelBuilder();
  ModelBuilder(const ModelBuilder&) = delete;
  ModelBuilder& operator=(const ModelBuilder&) = delete;

  KeywordBuilder& keyword(const std::string& spell);
  UserBuilder& user(const std::string& name);
  // Ensemble: sets the flag; each variant is keyword 0's description under the spell
  // keyword0 + "#ESB#" + suffix (suffix of two characters for a valid model).
  ModelBuilder& ensemble(bool on = true);
  ModelBuilder& ensemble_variant(const std::string& suffix);

  ModelBuilder& keyword_gaussians(int per_state, int dimension = 79);
  ModelBuilder& user_gaussians(int per_state, int dimension = 39);
  ModelBuilder& min_keyword_physical_states(int n);  // Nk at least n (extra unused states)
  ModelBuilder& feature_kind(u32 kind);
  ModelBuilder& header_reserved(u32 word);
  ModelBuilder& configuration_reserved(u8 byte);
  ModelBuilder& max_processing_frames(u16 frames, u16 skip_rate = 0);
  ModelBuilder& seed(u32 value_seed);  // changes the generated parameter values

  FlatModel flat() const;
  std::vector<u8> build() const { return write_model(flat()); }

 private:
  friend class KeywordBuilder;
  friend class UserBuilder;
  std::vector<std::unique_ptr<KeywordBuilder>> keywords_;
  std::vector<std::unique_ptr<UserBuilder>> users_;
  std::vector<std::string> variants_;
  bool ensemble_ = false;
  int keyword_gaussians_ = 2, keyword_dim_ = 79;
  int user_gaussians_ = 2, user_dim_ = 39;
  int min_nk_ = 0;
  u32 feature_kind_ = 1;
  u32 header_reserved_ = 0;
  u8 configuration_reserved_ = 0;
  u16 max_frames_ = 3, skip_rate_ = 0;
  u32 value_seed_ = 12345;
};

// A small set of valid models covering the format's features, by stable name: "one keyword";
// "several keywords" (durations, predecessor group, several end states, checkpoints, locale,
// rejection, keyword-end record, thresholds); "users and pairs" (three users, one without pairs,
// a keyword without UBM); "ensemble" (keyword 0 and two variants); "user-defined flags and
// carried words" (flags, feature kind, reserved words, other Gaussian shapes, unused states).
struct SampleModel {
  std::string name;
  FlatModel flat;
  std::vector<u8> bytes;  // write_model(flat)
};
std::vector<SampleModel> sample_models();

// A decoded model with its own copy of the bytes (the view points into `bytes`).
struct DecodedModel {
  std::vector<u8> bytes;
  std::unique_ptr<_TBX_ModelType> model;
  u32 rc = 0;
  _TBX_ModelTypeV5& v5() { return model->v5; }
};
DecodedModel decode_model(std::vector<u8> bytes);
// Writes a decoded model with tbx_model_serializer (empty on failure).
std::vector<u8> write_decoded(_TBX_ModelType* model);

// Version-4 fixture: a body the version 1..4 decoder accepts, with small non-zero counts.
struct V4Fixture {
  u32 version = 4;
  u32 header_word0 = 3;
  u32 users = 1;      // the user model's count
  u32 impostors = 1;  // the impostor model's count
  u32 keyword_model_magic = 0x05399673u;
  u32 user_model_magic = 0x8737u;
  u32 impostor_model_magic = 0x8738u;
  std::vector<u8> build() const;
};

}  // namespace kvtest
