// A caller of the shared library finds the C functions and tables by their plain names and calls
// them with their documented signatures. The decoders without a size read what the model's own global
// header announces and nothing beyond it (each buffer below is exactly the model's size).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "kenvarsoundmodel2vendor.h"
#include "model/container/xmo_model.h"
#include "support/container_builder.h"
#include "support/model_builder.h"
#include "tbx/tbx_fex.h"

namespace {

// Loads the shared library at run time and reaches its functions and tables through dlsym, as an
// outside program would. The library is opened before each test and closed after it, so a pointer
// obtained from it is valid only within that test. The decoder tests build a model in memory,
// decode it, then change one header field in a copy and check the status. The last test compares
// the setter tables, entry by entry, with the setters exported under the expected names.
class SharedLibraryCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the library's function references at load, so a missing one fails here
    // with a dlerror text instead of at a later call. RTLD_LOCAL keeps its names out of the global
    // lookup, so the tests get them through lib_.
    lib_ = dlopen(KENVAR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs when the ASSERT in SetUp fails, and lib_ is still null then.
    if (lib_ != nullptr) dlclose(lib_);
  }
  // The function of that name, typed as the caller declares it.
  template <typename F>
  F* fn(const char* name) {
    void* p = dlsym(lib_, name);
    // An ASSERT cannot be used in a function that returns a value, so a missing name comes back as
    // null and callers check for it before the call.
    EXPECT_NE(p, nullptr) << name;
    // Nothing compares F with the real function. When a signature changes in the library, the
    // types written out in these tests have to be changed by hand.
    return reinterpret_cast<F*>(p);
  }
  void* lib_ = nullptr;
};

TEST_F(SharedLibraryCaller, QueriesAKeywordModel) {
  std::vector<u8> model = kvtest::ModelBuilder().keyword("hello there").build();
  // Only borrows the bytes, so model has to outlive m.
  kenvar_model_type m{model.data(), static_cast<u32>(model.size())};
  kenvar_sound_model_info info{};
  auto* query = fn<u32(kenvar_model_type*, kenvar_sound_model_info*)>("querySoundModel");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query(&m, &info), 0u);
  EXPECT_EQ(info.type, 4u);
  EXPECT_EQ(info.version, 5u);
  EXPECT_EQ(info.size, model.size());
}

TEST_F(SharedLibraryCaller, DecodesAContainerByItsHeader) {
  auto* decode = fn<u32(const u8*, _XMO_ModelType*)>("xmo_model_decoder");
  auto* header = fn<u32(const u8*, _XMO_ModelType*)>("xmo_model_global_header_decoder");
  auto* body = fn<u32(const u8*, _XMO_ModelTypeV3*)>("xmo_model_decoder_v3");
  ASSERT_TRUE(decode != nullptr && header != nullptr && body != nullptr);

  const std::vector<u8> good = kvtest::sample_container().build();
  _XMO_ModelType m{};
  EXPECT_EQ(header(good.data(), &m), 0u);
  // The field counts what follows the 12-byte global header, unlike the FEx header below, whose
  // count includes it.
  EXPECT_EQ(m.global_header_payload_bytes, good.size() - 12);

  m = {};
  std::vector<u8> bytes = good;
  EXPECT_EQ(decode(bytes.data(), &m), 0u);
  EXPECT_EQ(m.v3.number_models, 3u);
  // The decoded payload pointer leads into the caller's own buffer, not to a copy, so bytes has to
  // stay alive and unmoved while m is used. The sum also shows that the entries end exactly where
  // the buffer does.
  EXPECT_EQ(m.v3.payload + xmo_layout::payload_bytes(&m.v3), bytes.data() + bytes.size());

  _XMO_ModelTypeV3 v{};
  // The body decoder starts behind the global header, hence the 12.
  EXPECT_EQ(body(bytes.data() + 12, &v), 0u);
  EXPECT_EQ(v.number_models, 3u);

  // A payload field one byte short of the entries: the last one reaches past the body.
  std::vector<u8> shorter = good;
  // The payload field is at offset 4 and its right value is size - 12, so size - 13 is one short.
  // The buffer keeps its full length; only the announced size bounds the decoder.
  kv::store_u32(shorter.data() + 4, static_cast<u32>(good.size() - 13));
  m = {};
  EXPECT_EQ(decode(shorter.data(), &m), 1u);
  // Header rules first: another magic 9, then an invalid version 1.
  std::vector<u8> magic = good;
  magic[0] ^= 1;
  EXPECT_EQ(decode(magic.data(), &m), 9u);
  std::vector<u8> version = good;
  // The version is the third header word, at offset 8 after magic and payload size. The copy
  // starts from good again, so the magic is valid and only the version can be refused.
  kv::store_u32(version.data() + 8, 0x700);
  EXPECT_EQ(decode(version.data(), &m), 1u);
}

TEST_F(SharedLibraryCaller, ConvertsAndDecodesAnFExModelByItsHeader) {
  auto* estimate = fn<u32(const u8*)>("EstimateConvertedModelMemorySize");
  auto* convert = fn<u32(const u8*, u32, u8**, u32*)>("tbx_model_convert_v5_to_fex_direct");
  auto* decode = fn<u32(const u8*, _TBX_ModelType_FEx*)>("tbx_model_decoder_FEx");
  auto* header = fn<u32(const u8*, _TBX_GlobalHeaderType*)>("tbx_model_global_header_decoder_FEx");
  auto* top = fn<u32(const u8*, _TBX_ModelTypeV5_FEx*)>("tbx_model_decoder_top_FEx");
  auto* section_header = fn<u32(const u8*, _TBX_ModelTypeV5_FEx*)>("tbx_model_header_decoder_FEx");
  auto* configuration = fn<u32(const u8*, _TBX_ModelTypeV5_FEx*)>("tbx_model_configuration_decoder_FEx");
  ASSERT_TRUE(estimate && convert && decode && header && top && section_header && configuration);

  const std::vector<u8> v5 =
      kvtest::ModelBuilder().keyword("wake up").keyword("lights on").user("sam").active("wake up").build();
  u8* out = nullptr;
  u32 size = 0;
  ASSERT_EQ(convert(v5.data(), 0, &out, &size), 0u);
  // Copied into a vector of exactly size bytes, so the library's buffer can be freed at once and
  // the decoders work on memory the test owns.
  std::vector<u8> fex(out, out + size);
  std::free(out);
  // The estimate is the exact size here, not just an upper bound.
  EXPECT_EQ(estimate(v5.data()), size);

  _TBX_GlobalHeaderType h{};
  EXPECT_EQ(header(fex.data(), &h), 0u);
  EXPECT_EQ(h.global_header_payload_bytes, size);  // the whole buffer, header included

  _TBX_ModelType_FEx m{};
  EXPECT_EQ(decode(fex.data(), &m), 0u);
  EXPECT_EQ(m.fex.configuration.configuration_number_keywords, 2u);
  _TBX_ModelTypeV5_FEx view{};
  EXPECT_EQ(top(fex.data() + 12, &view), 0u);
  // Cleared so that nothing the top decoder stored can pass for a result of the two section
  // decoders.
  view = {};
  // Has to run before the configuration decoder, because it supplies the offset where that section
  // starts. The offset counts from the body, so the address is fex.data() + 12 + offset. ASSERT
  // stops the test here, as a bad offset would send the next read to a wrong place.
  ASSERT_EQ(section_header(fex.data() + 12, &view), 0u);
  EXPECT_EQ(configuration(fex.data() + 12 + view.header.header_configuration_offset, &view), 0u);
  EXPECT_EQ(view.configuration.configuration_number_keywords, 2u);

  // The body is bounded by the payload field: 8 bytes less cuts off the user model's end.
  std::vector<u8> shorter = fex;
  kv::store_u32(shorter.data() + 4, size - 8);
  m = {};
  EXPECT_EQ(decode(shorter.data(), &m), 9u);
  // A version-5 model is no FEx model.
  std::vector<u8> v5_copy = v5;
  m = {};
  EXPECT_EQ(decode(v5_copy.data(), &m), 1u);
}

// The setter tables hold their ids in the order callers search them, each with the exported
// setter of that name.
TEST_F(SharedLibraryCaller, SetterTablesHoldTheirIdsInOrderWithTheNamedSetters) {
  using Row = std::pair<u64, const char*>;
  // Row i is compared with table entry i, so a new setter needs its row at the same position as in
  // the table.
  const Row global[] = {
      {100, "set_global_header_magic_number"},
      {101, "set_global_header_payload_bytes"},
      {102, "set_global_header_model_version"},
  };
  // The ids have gaps because the rest sit in the array table: 601 to 622 are there, while 600 and
  // 623 are here.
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
  // Not in ascending order: 701 is followed by 703, and 702 comes last, after 706. Sorting these
  // rows would break the match.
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
  // An entry of the setter tables: {u64 id, setter}.
  struct Entry {
    u64 id;
    void* set;
  };
  // The table is raw memory indexed as Entry, so with any other size every entry after the first
  // would be read from the wrong address.
  static_assert(sizeof(Entry) == 16);
  // The lambda returns void, so a failed ASSERT inside ends only the check of that table and the
  // next ones still run.
  auto check = [&](const char* table, const Row* rows, size_t n) {
    const auto* entries = static_cast<const Entry*>(dlsym(lib_, table));
    ASSERT_NE(entries, nullptr) << table;
    // dlsym gives an address without a length, so n is the number of expected rows.
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(static_cast<u32>(entries[i].id), rows[i].first) << table << " entry " << i;
      // Compares addresses without calling the setter: the entry must hold the same function that
      // the exported name resolves to.
      EXPECT_EQ(entries[i].set, dlsym(lib_, rows[i].second)) << table << " entry " << i << " " << rows[i].second;
    }
  };
  check("encode_set_value_func_table_global", global, std::size(global));
  check("encode_set_value_func_table_v5", values, std::size(values));
  check("encode_set_array_func_table_v5", arrays, std::size(arrays));
}

}  // namespace
