// The setter tables of the shared library hold their ids in the order callers search them, each
// with the exported setter of that name.
#include <dlfcn.h>

#include <iterator>
#include <utility>

#include <gtest/gtest.h>

#include "kenvar_types.h"

namespace {

// An entry of the setter tables: {u64 id, setter}.
struct Entry {
  // Wider than the ids need: the check narrows it to 32 bits, so the upper half takes no part in
  // the comparison.
  u64 id;
  // Kept as an untyped address because the setters are compared by address and not called, so
  // their signatures don't matter here.
  void* set;
};
// The tables are read in place through this struct, so its size is the stride: entry 3 must start
// at byte 48. A different layout would make every entry after the first read from the wrong
// offset.
static_assert(sizeof(Entry) == 16);

class TbxExportedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW binds all undefined functions here, so an unresolved one fails the load and not a
    // later call. RTLD_LOCAL keeps the library's symbols out of the global scope, so they are
    // looked up through this handle.
    lib_ = dlopen(KENVAR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    // A fatal failure in SetUp makes gtest skip the test body, so the body can rely on a loaded
    // library.
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, hence the null check. Addresses obtained from the
    // handle must not be used after this point.
    if (lib_ != nullptr) dlclose(lib_);
  }
  void* lib_ = nullptr;
};

TEST_F(TbxExportedNames, SetterTablesHoldTheirIdsInOrderWithTheNamedSetters) {
  using Row = std::pair<u64, const char*>;
  // Row order is part of the expectation: row i is compared with table entry i, not looked up by
  // id.
  const Row global[] = {
      {100, "set_global_header_magic_number"},
      {101, "set_global_header_payload_bytes"},
      {102, "set_global_header_model_version"},
  };
  // Ids rise but have gaps: 600 is entry 20 and 623 is entry 21, since 601 to 622 belong to the
  // array table.
  const Row values[] = {
      {200, "set_header_feature_kind_v5"},
      {300, "set_configuration_number_keywords_v5"},
      {301, "set_configuration_number_users_v5"},
      {302, "set_configuration_number_keyword_sensitivity_levels_v5"},
      {303, "set_configuration_number_user_sensitivity_levels_v5"},
      {304, "set_configuration_keyword_gmap_scale_v5"},
      {305, "set_configuration_keyword_gmap_ratio_v5"},
      {306, "set_configuration_user_gmap_scale_v5"},
      {307, "set_configuration_user_gmap_ratio_v5"},
      {308, "set_configuration_duration_score_scale_v5"},
      {309, "set_configuration_frame_skip_rate_v5"},
      {310, "set_configuration_max_number_of_processing_frame_v5"},
      {311, "set_configuration_max_smm_buffer_size_v5"},
      {312, "set_configuration_forgetting_factor_v5"},
      {400, "set_num_keyword_physical_states_v5"},
      {401, "set_num_keyword_physical_states_total_gaussian_v5"},
      {402, "set_num_keyword_physical_states_dimension_v5"},
      {500, "set_num_user_physical_states_v5"},
      {501, "set_num_user_physical_states_total_gaussian_v5"},
      {502, "set_num_user_physical_states_dimension_v5"},
      {600, "set_keyword_model_check_point_unit_frame_length_v5"},
      {623, "set_keyword_model_user_defined_keyword_bit_flags_v5"},
  };
  // Not fully sorted: 702 stands last, after 706, at entry 34. Sorting these rows by id would
  // shift 702 to entry 30 and make entries 30 to 34 mismatch.
  const Row arrays[] = {
      {403, "set_keyword_physical_state_gauss_offset_v5"},
      {404, "set_keyword_physical_state_inner_product_params_v5"},
      {503, "set_user_physical_state_gauss_offset_v5"},
      {504, "set_user_physical_state_weight_gconst_v5"},
      {505, "set_user_physical_state_means_v5"},
      {506, "set_user_physical_state_invvar_v5"},
      {601, "set_keyword_model_minimum_decision_lengths_v5"},
      {602, "set_keyword_model_maximum_decision_lengths_v5"},
      {603, "set_keyword_model_keyword_spells_v5"},
      {604, "set_keyword_model_locale_id_per_keywords_v5"},
      {605, "set_keyword_model_keyword_thresholds_v5"},
      {606, "set_keyword_model_rejection_confidence_thresholds_v5"},
      {607, "set_keyword_model_number_states_per_keywords_v5"},
      {608, "set_keyword_model_number_prev_states_per_keywords_v5"},
      {609, "set_keyword_model_number_duration_scores_per_keywords_v5"},
      {610, "set_keyword_model_number_end_states_per_keywords_v5"},
      {611, "set_keyword_model_number_checkpoint_per_keywords_v5"},
      {612, "set_keyword_model_states_per_keywords_v5"},
      {613, "set_keyword_model_prev_states_per_keywords_v5"},
      {614, "set_keyword_model_duration_scores_v5"},
      {615, "set_keyword_model_end_states_v5"},
      {616, "set_keyword_model_checkpoints_v5"},
      {617, "set_keyword_model_rejection_filler_thresholds_v5"},
      {618, "set_keyword_model_number_filler_state_per_keyword_v5"},
      {619, "set_keyword_model_number_physical_states_index_for_filler_v5"},
      {620, "set_keyword_model_keyword_ends_per_keywords_v5"},
      {621, "set_keyword_model_user_threshold_seeds_per_keywords_v5"},
      {622, "set_keyword_model_rejection_window_size_v5"},
      {700, "set_user_model_update_counters_v5"},
      {701, "set_user_model_thresholds_v5"},
      {703, "set_user_model_num_user_state_per_keyword_v5"},
      {704, "set_user_model_user_physical_state_index_per_user_v5"},
      {705, "set_user_model_num_impostor_state_per_keyword_v5"},
      {706, "set_user_model_user_physical_state_index_per_impostor_v5"},
      {702, "set_user_model_keyword_spells_v5"},
  };
  auto check = [&](const char* table, const Row* rows, size_t n) {
    // For a data symbol dlsym returns the address of the object itself, so the result is the first
    // entry, with no further dereference.
    const auto* entries = static_cast<const Entry*>(dlsym(lib_, table));
    // The fatal assertion returns from the lambda alone, so the remaining tables are still
    // checked.
    ASSERT_NE(entries, nullptr) << table;
    // The bound is the number of expected rows, so an entry added to a library table needs its row
    // here to be compared.
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(static_cast<u32>(entries[i].id), rows[i].first) << table << " entry " << i;
      // Both addresses come from the same loaded library, so equality proves that this slot holds
      // the named setter and not a neighbour of the same signature.
      EXPECT_EQ(entries[i].set, dlsym(lib_, rows[i].second)) << table << " entry " << i << " " << rows[i].second;
    }
  };
  check("encode_set_value_func_table_global", global, std::size(global));
  check("encode_set_value_func_table_v5", values, std::size(values));
  check("encode_set_array_func_table_v5", arrays, std::size(arrays));
}

}  // namespace
