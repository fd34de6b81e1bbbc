// The test model builder makes models that are valid beyond what the decoder checks: indexes that
// the search, verification and edits follow stay inside their keyword or array, and the names walk
// their areas exactly. A builder fault here would hide faults in every test built on it.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_builder.h"

namespace {

using kvtest::FlatModel;

void expect_valid(const FlatModel& f, const std::string& name) {
  SCOPED_TRACE(name);
  const _TBX_ConfigurationTypeV5& c = f.configuration;
  const size_t k_count = c.configuration_number_keywords, u_count = c.configuration_number_users;

  size_t state_base = 0, prev_base = 0, duration_base = 0, end_base = 0, checkpoint_base = 0;
  for (size_t k = 0; k < k_count; ++k) {
    const size_t n = f.num_states[k];
    const size_t prev_end = prev_base + f.num_prev[k], duration_end = duration_base + f.num_durations[k];
    ASSERT_GT(n, 0u);
    for (size_t s = state_base; s < state_base + n; ++s) {
      const _TBX_KeywordStateTypeV5& st = f.states[s];
      const int pred = st.predecessor;
      if (pred >= 0) {
        EXPECT_TRUE(static_cast<size_t>(pred) >= state_base && static_cast<size_t>(pred) < s) << "state " << s;
      } else {
        // A group of this keyword's list, whose members come before the state in this keyword.
        const size_t at = static_cast<size_t>(-pred);
        ASSERT_LT(at, prev_end) << "state " << s;
        EXPECT_GE(at, prev_base) << "state " << s;
        const size_t members = static_cast<u16>(f.prev_states[at]);
        ASSERT_LE(at + 1 + members, prev_end) << "state " << s;
        for (size_t i = 0; i < members; ++i) {
          const size_t m = static_cast<u16>(f.prev_states[at + 1 + i]);
          EXPECT_TRUE(m >= state_base && m < s) << "state " << s << " member " << m;
        }
      }
      const int min = st.minimum_duration < 0 ? -st.minimum_duration : st.minimum_duration;
      EXPECT_LE(min, st.maximum_duration) << "state " << s;
      EXPECT_GE(st.first_duration_score, duration_base) << "state " << s;
      EXPECT_LE(st.first_duration_score + (st.maximum_duration - min) + 1u, duration_end) << "state " << s;
      EXPECT_LT(st.physical_state, f.nk) << "state " << s;
    }
    EXPECT_LT(f.states[state_base].minimum_duration, 0) << "keyword " << k << " has no entry state";
    for (size_t e = end_base; e < end_base + f.num_end_states[k]; ++e) {
      EXPECT_TRUE(f.end_states[e] >= state_base && f.end_states[e] < state_base + n) << "end state " << e;
    }
    for (size_t p = checkpoint_base; p < checkpoint_base + f.num_checkpoints[k]; ++p) {
      EXPECT_TRUE(f.checkpoints[p].state >= state_base && f.checkpoints[p].state < state_base + n);
    }
    EXPECT_LT(f.filler_states[k], f.nk) << "keyword " << k;
    EXPECT_GT(static_cast<u16>(f.keyword_ends[k].span.get()), f.keyword_ends[k].peak_position);
    EXPECT_LE(f.min_lengths[k], f.max_lengths[k]);
    state_base += n, prev_base = prev_end, duration_base = duration_end;
    end_base += f.num_end_states[k], checkpoint_base += f.num_checkpoints[k];
  }
  EXPECT_EQ(state_base, f.states.size());
  EXPECT_EQ(prev_base, f.prev_states.size());
  EXPECT_EQ(duration_base, f.duration_scores.size());

  // Names: each length ends on its NUL, the rest of the area is zero.
  auto names = [](const std::vector<char>& area, size_t area_size, const std::vector<u16>& lengths, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_LE(at + lengths[i], area_size);
      ASSERT_GT(lengths[i], 1u);
      EXPECT_EQ(std::string(area.data() + at).size() + 1, lengths[i]) << "name " << i;
      at += lengths[i];
    }
    for (; at < area_size; ++at) EXPECT_EQ(area[at], 0) << "padding byte " << at;
  };
  names(f.spells, static_cast<u16>(f.spells_bytes), f.spell_lengths, k_count);
  names(f.user_spells, f.user_spells_bytes, f.user_spell_lengths, u_count);

  // Users: the impostor rows repeat the association; every GMM index is its own user state.
  for (size_t i = 0; i < u_count * k_count; ++i) EXPECT_EQ(f.impostor[i], f.association[i]) << "entry " << i;
  std::set<u16> gmms;
  for (u16 s : f.per_user_states) gmms.insert(s);
  for (u16 s : f.per_impostor_states) gmms.insert(s);
  EXPECT_EQ(gmms.size(), f.per_user_states.size() + f.per_impostor_states.size());
  if (!gmms.empty()) {
    EXPECT_LT(*gmms.rbegin(), f.nu);
  }
  u32 gaussians = 0;
  for (size_t s = 0; s < f.nu; ++s) gaussians += f.user_gauss_counts[s];
  EXPECT_EQ(gaussians, f.gu);
}

TEST(ModelBuilder, SampleAndDescribedModelsAreValid) {
  for (const kvtest::SampleModel& m : kvtest::sample_models()) {
    expect_valid(m.flat, m.name);
    EXPECT_EQ(kvtest::decode_model(m.bytes).rc, TBX_SUCCESS) << m.name;
  }
  kvtest::ModelBuilder b;
  b.keyword("one").states(4).predecessors(2, {0, 1}).predecessors(3, {}).entry(3).end_states({2, 3});
  b.keyword("two").states(3).physical_state(1, 0).filler(0).duration(2, 0, 9);
  b.user("u").active_all();
  expect_valid(b.flat(), "described");
  EXPECT_EQ(kvtest::decode_model(b.build()).rc, TBX_SUCCESS);
}

}  // namespace
