/*
 * Drives the setters that fill a model by numeric id, first by rebuilding whole sample models and
 * comparing their bytes, then by probing the checks one at a time. A scalar goes through
 * tbx_model_set_value, whose id fixes the width read, and an array through tbx_model_set_array,
 * which compares the element count with the counts the model holds at that moment. Counts
 * therefore have to be set before the arrays they size. Array storage is recorded under the
 * model's v5 part and stays until tbx_model_destroy, so a replaced array adds blocks rather than
 * reusing them.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_memory.h"
#include "model/keyword/tbx_setters.h"
#include "support/model_builder.h"

namespace {

// Owns the models that its tests create, so a test never destroys one itself and a failed ASSERT
// still leads to cleanup in TearDown. The owner count is checked after the last destroy, as the
// allocation list is shared by the models and any header left in it would show there.
class TbxSetters : public ::testing::Test {
 protected:
  void TearDown() override {
    for (_TBX_ModelType* m : models_) tbx_model_destroy(m);
    EXPECT_EQ(tbx_allocation_list_owner_count(), 0u);
  }
  _TBX_ModelType* model(u32 version = 5) {
    models_.push_back(tbx_model_create(version));
    return models_.back();
  }
  std::vector<_TBX_ModelType*> models_;
};

// v is a local 16-bit copy whose address is passed on, so the id must name a 16-bit field. A wider
// one, such as 304 with its 32 bits, would read beyond v.
u32 set16(_TBX_ModelType* m, u32 id, u16 v) { return tbx_model_set_value(m, id, &v); }

// The count passed on is in elements, not bytes. The setter sees an untyped pointer, so T has to
// be the element type that the id takes. Callers spell T out when they pass a braced list, because
// it cannot be deduced from one.
template <typename T>
u32 set_array(_TBX_ModelType* m, u32 id, const std::vector<T>& v) {
  return tbx_model_set_array(m, id, v.data(), static_cast<u32>(v.size()));
}

// Builds a model from nothing through the setters, in an order in which every count check sees
// its counts (the way model-building code uses them).
_TBX_ModelType* build_by_setters(const kvtest::FlatModel& f, _TBX_ModelType* m) {
  const _TBX_ConfigurationTypeV5& c = f.configuration;
  // A failed expectation prints the id and the build goes on, so one run shows each id that was
  // refused.
  auto value = [&](u32 id, const void* p) { EXPECT_EQ(tbx_model_set_value(m, id, p), TBX_SUCCESS) << id; };
  auto array = [&](u32 id, const void* p, size_t n) {
    EXPECT_EQ(tbx_model_set_array(m, id, p, static_cast<u32>(n)), TBX_SUCCESS) << id;
  };
  value(200, &f.header.header_feature_kind);
  // The keyword and user counts and the two level counts come ahead of the arrays because they are
  // factors in the array sizes: 2 keywords with 100 levels need 200 thresholds.
  value(300, &c.configuration_number_keywords);
  value(301, &c.configuration_number_users);
  value(302, &c.configuration_number_keyword_sensitivity_levels);
  value(303, &c.configuration_number_user_sensitivity_levels);
  value(304, &c.configuration_keyword_gmap_scale);
  value(305, &c.configuration_keyword_gmap_ratio);
  value(306, &c.configuration_user_gmap_scale);
  value(307, &c.configuration_user_gmap_ratio);
  value(308, &c.configuration_duration_score_scale);
  value(309, &c.configuration_frame_skip_rate);
  value(310, &c.configuration_max_number_of_processing_frame);
  value(311, &c.configuration_max_smm_buffer_size);
  value(312, &c.configuration_forgetting_factor);
  value(400, &f.nk);
  value(401, &f.gk);
  value(402, &f.dk);
  value(500, &f.nu);
  value(501, &f.gu);
  value(502, &f.du);
  value(600, &f.checkpoint_unit);
  value(623, &f.user_defined_flags);
  // Fields without a setter.
  m->v5.header.header_reserved = f.header.header_reserved;
  m->v5.configuration.configuration_is_ensemble = c.configuration_is_ensemble;
  m->v5.configuration.configuration_reserved = c.configuration_reserved;

  // Passes nk rather than the vector's size. With an odd nk the setter adds the zero pad entry
  // itself, and the weights below rely on the same treatment with gu rounded up to a multiple of
  // 8.
  array(403, f.keyword_gauss_counts.data(), f.nk);
  array(404, f.keyword_params.data(), f.keyword_params.size());
  array(503, f.user_gauss_counts.data(), f.nu);
  array(504, f.user_weights.data(), f.gu);
  array(505, f.user_means.data(), f.user_means.size());
  array(506, f.user_invvar.data(), f.user_invvar.size());
  // Spells as the bytes of the names proper (the setter pads the area).
  size_t spell_bytes = 0;
  // The stored lengths include each name's NUL, so hey adds 4. Their sum leaves out the area's
  // padding, and the setter finds the separate lengths again from the NULs, which is why no id is
  // used for them here.
  for (u16 l : f.spell_lengths) spell_bytes += l;
  array(603, f.spells.data(), spell_bytes);
  array(601, f.min_lengths.data(), f.min_lengths.size());
  array(602, f.max_lengths.data(), f.max_lengths.size());
  array(604, f.locales.data(), f.locales.size());
  array(605, f.keyword_thresholds.data(), f.keyword_thresholds.size());
  array(606, f.rejection_confidence.data(), f.rejection_confidence.size());
  // The per-keyword counts of 607 to 611 go in before the arrays of 612 to 616, whose sizes are
  // sums over them. State counts of 3 and 4, for example, make 612 expect 7 states.
  array(607, f.num_states.data(), f.num_states.size());
  array(608, f.num_prev.data(), f.num_prev.size());
  array(609, f.num_durations.data(), f.num_durations.size());
  array(610, f.num_end_states.data(), f.num_end_states.size());
  array(611, f.num_checkpoints.data(), f.num_checkpoints.size());
  array(612, f.states.data(), f.states.size());
  array(613, f.prev_states.data(), f.prev_states.size());
  array(614, f.duration_scores.data(), f.duration_scores.size());
  array(615, f.end_states.data(), f.end_states.size());
  array(616, f.checkpoints.data(), f.checkpoints.size());
  array(617, f.rejection_filler.data(), f.rejection_filler.size());
  // The filler counts have to precede 619, which is sized by their sum.
  array(618, f.num_fillers.data(), f.num_fillers.size());
  array(619, f.filler_states.data(), f.filler_states.size());
  array(620, f.keyword_ends.data(), f.keyword_ends.size());
  array(621, f.seeds.data(), f.seeds.size());
  array(622, f.rejection_window.data(), f.rejection_window.size());
  size_t name_bytes = 0;
  for (u16 l : f.user_spell_lengths) name_bytes += l;
  array(702, f.user_spells.data(), name_bytes);
  // The association goes first among the user arrays because setting it also derives the active
  // count, which sizes the arrays after it. That is why 700 and 701 come last in spite of their
  // lower ids. In the same way 705 precedes 706, which needs one entry for each 1 in the impostor
  // matrix.
  array(703, f.association.data(), f.association.size());
  array(704, f.per_user_states.data(), f.per_user_states.size());
  array(705, f.impostor.data(), f.impostor.size());
  array(706, f.per_impostor_states.data(), f.per_impostor_states.size());
  array(700, f.update_counters.data(), f.update_counters.size());
  array(701, f.user_thresholds.data(), f.user_thresholds.size());
  return m;
}

TEST_F(TbxSetters, AModelBuiltBySettersWritesAsTheBuilderDoes) {
  for (const kvtest::SampleModel& sample : kvtest::sample_models()) {
    _TBX_ModelType* m = build_by_setters(sample.flat, model());
    // Comparing the written bytes covers padding as well as values, so the setters have to pad and
    // zero-fill just as the builder does.
    const std::vector<u8> bytes = kvtest::write_decoded(m);
    EXPECT_EQ(bytes, sample.bytes) << sample.name;
    EXPECT_EQ(kvtest::decode_model(bytes).rc, TBX_SUCCESS) << sample.name;
  }
}

TEST_F(TbxSetters, DispatchByIdAndVersion) {
  _TBX_ModelType* v4 = model(4);
  _TBX_ModelType* v5 = model(5);
  const u32 payload = 1234;
  EXPECT_EQ(tbx_model_set_value(v4, 101, &payload), TBX_SUCCESS);
  EXPECT_EQ(v4->global_header_payload_bytes, payload);
  // A known id on a model of the wrong version is told apart from an id that is in no table. The
  // payload field above belongs to the common header and so can be set on version 4.
  EXPECT_EQ(set16(v4, 300, 1), TBX_WRONG_VERSION);
  EXPECT_EQ(set16(v5, 999, 1), TBX_UNKNOWN_ID);
  EXPECT_EQ(tbx_model_set_array(v5, 100, &payload, 1), TBX_UNKNOWN_ID);
  EXPECT_EQ(tbx_model_set_array(v4, 601, &payload, 1), TBX_WRONG_VERSION);
  EXPECT_EQ(tbx_model_set_array(v5, 999, &payload, 1), TBX_UNKNOWN_ID);
  // Widths: 304 takes 32 bits, 308 16 bits, 623 64 bits.
  const u32 scale = 0x80000001u;
  // The top bit is set and the low half is 1, so a setter that copied only 16 bits would store 1.
  // The field is signed, hence the cast before the compare.
  EXPECT_EQ(tbx_model_set_value(v5, 304, &scale), TBX_SUCCESS);
  EXPECT_EQ(static_cast<u32>(v5->v5.configuration.configuration_keyword_gmap_scale), scale);
  // Reading from unaligned + 1 gives the setter a source with no alignment promise. The first two
  // bytes, FE FF, are 0xFFFE in little-endian order, which is -2 as a signed 16-bit value. The
  // 64-bit read takes the same two bytes and the six after them.
  const u8 unaligned[9] = {0, 0xFE, 0xFF, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(tbx_model_set_value(v5, 308, unaligned + 1), TBX_SUCCESS);
  EXPECT_EQ(v5->v5.configuration.configuration_duration_score_scale, -2);
  EXPECT_EQ(tbx_model_set_value(v5, 623, unaligned + 1), TBX_SUCCESS);
  EXPECT_EQ(v5->v5.keyword_model.keyword_model_user_defined_keyword_bit_flags, 0x080706050403FFFEull);
  // The entries' layout {u64 id, setter} (the order is checked through the shared library).
  EXPECT_EQ(sizeof(encode_set_array_func_table_v5[0]), 16u);
}

TEST_F(TbxSetters, CountChecksFollowTheCountsAsTheyStand) {
  _TBX_ModelType* m = model();
  ASSERT_EQ(set16(m, 300, 2), TBX_SUCCESS);
  EXPECT_EQ(set_array<u16>(m, 607, {3}), TBX_COUNT_MISMATCH);  // K - 1 entries
  // States before the state counts: checked against the current (no) counts.
  std::vector<_TBX_KeywordStateTypeV5> states(7);
  EXPECT_EQ(set_array(m, 612, states), TBX_COUNT_MISMATCH);
  // With no state counts yet the expected total is 0, so a null pointer with a count of 0 is
  // accepted.
  EXPECT_EQ(tbx_model_set_array(m, 612, nullptr, 0), TBX_SUCCESS);
  EXPECT_EQ(set_array<u16>(m, 607, {3, 4}), TBX_SUCCESS);
  // The same 7 states that were refused above now match 3 + 4.
  EXPECT_EQ(set_array(m, 612, states), TBX_SUCCESS);
  // The predecessor counts of 608 are still unset, so the expected total is 0 and one entry is too
  // many.
  EXPECT_EQ(set_array<u16>(m, 613, {1}), TBX_COUNT_MISMATCH);
  EXPECT_EQ(set_array<i16>(m, 605, std::vector<i16>(200)), TBX_NULL_ARGUMENT);  // Lk is 0
  // With 100 levels and 2 keywords the array needs exactly 200 entries.
  ASSERT_EQ(set16(m, 302, 100), TBX_SUCCESS);
  EXPECT_EQ(set_array<i16>(m, 605, std::vector<i16>(199)), TBX_COUNT_MISMATCH);
  EXPECT_EQ(set_array<i16>(m, 605, std::vector<i16>(200)), TBX_SUCCESS);
  // The count is right for 2 keywords, so the null pointer is the reason for the refusal.
  EXPECT_EQ(tbx_model_set_array(m, 601, nullptr, 2), TBX_NULL_ARGUMENT);

  // Setters in no table store nothing.
  EXPECT_EQ(set_keyword_model_number_inital_score_per_keywords_v5(&m->v5, nullptr, 2), TBX_FAILURE);
  // The count is checked first: 2 keywords accept a count of 2 and reach TBX_FAILURE, while 3
  // stops at the mismatch. The state-sized setters below do likewise with the total of 7, where 6
  // is the mismatch.
  EXPECT_EQ(set_keyword_model_number_inital_score_per_keywords_v5(&m->v5, nullptr, 3), TBX_COUNT_MISMATCH);
  EXPECT_EQ(set_keyword_model_duration_ranges_v5(&m->v5, nullptr, 7), TBX_FAILURE);
  EXPECT_EQ(set_keyword_model_initial_probabilities_v5(&m->v5, nullptr, 6), TBX_COUNT_MISMATCH);
}

// When the keyword count grows, each array sized by a sum needs only its own count array to be
// replaced first: the others still hold the old count of entries and must not be read (the
// sanitizer build sees a read past their blocks).
TEST_F(TbxSetters, ASumReadsOnlyItsOwnCountArray) {
  _TBX_ModelType* m = model();
  ASSERT_EQ(set16(m, 300, 1), TBX_SUCCESS);
  // Each of these count arrays now owns a block with a single 16-bit entry. Once the keyword count
  // is 2, summing an array that has not been replaced would read a second entry outside its block.
  for (u32 id : {607u, 608u, 609u, 610u, 611u, 618u}) ASSERT_EQ(set_array<u16>(m, id, {1}), TBX_SUCCESS) << id;
  ASSERT_EQ(set16(m, 300, 2), TBX_SUCCESS);
  EXPECT_EQ(set_array<u16>(m, 607, {3, 4}), TBX_SUCCESS);
  EXPECT_EQ(set_array(m, 612, std::vector<_TBX_KeywordStateTypeV5>(7)), TBX_SUCCESS);
  EXPECT_EQ(set_array<u16>(m, 608, {1, 2}), TBX_SUCCESS);
  // The predecessor counts 1 + 2 ask for 3 entries, although 609, 610, 611 and 618 still hold one
  // entry each at this point.
  EXPECT_EQ(set_array<i16>(m, 613, {0, 0, 0}), TBX_SUCCESS);
  EXPECT_EQ(set_array<u16>(m, 618, {1, 1}), TBX_SUCCESS);
  EXPECT_EQ(set_array<u16>(m, 619, {5, 6}), TBX_SUCCESS);
}

TEST_F(TbxSetters, PaddedArrays) {
  _TBX_ModelType* m = model();
  ASSERT_EQ(set16(m, 400, 3), TBX_SUCCESS);
  // With Nk = 3 the setter takes either 3 entries or the padded 4, and refuses other counts such
  // as 5.
  EXPECT_EQ(set_array<u32>(m, 403, {1, 2, 3, 4, 5}), TBX_COUNT_MISMATCH);
  ASSERT_EQ(set_array<u32>(m, 403, {7, 8, 9}), TBX_SUCCESS);
  // Replacing an array puts a new block in the field and leaves the old one recorded, so this
  // pointer goes stale at the next set of 403. The check after that set reads through the field
  // again for this reason.
  const kv::le_u32* counts = m->v5.keyword_physical_state.keyword_physical_state_gauss_offset;
  EXPECT_EQ(counts[2], 9u);
  EXPECT_EQ(counts[3], 0u);  // stored with Nk rounded up to even
  ASSERT_EQ(set_array<u32>(m, 403, {7, 8, 9, 10}), TBX_SUCCESS);
  EXPECT_EQ(m->v5.keyword_physical_state.keyword_physical_state_gauss_offset[3], 10u);

  ASSERT_EQ(set16(m, 401, 2), TBX_SUCCESS);
  ASSERT_EQ(set16(m, 402, 39), TBX_SUCCESS);
  // Two rows of 39 values are 78 in compact form, and 80 with each row padded to 40. 79 fits
  // neither form.
  EXPECT_EQ(set_array(m, 404, std::vector<i16>(79)), TBX_COUNT_MISMATCH);
  std::vector<i16> compact(78);
  // Values run from 1 to 78, so a misplaced row shows up: row 0 ends with 39 at index 38, index 39
  // is padding, and row 1 starts with 40 at index 40.
  for (size_t i = 0; i < compact.size(); ++i) compact[i] = static_cast<i16>(i + 1);
  ASSERT_EQ(set_array(m, 404, compact), TBX_SUCCESS);
  const kv::le_i16* rows = m->v5.keyword_physical_state.keyword_physical_state_inner_product_params;
  EXPECT_EQ(rows[38], 39);
  EXPECT_EQ(rows[39], 0);  // padding of row 0
  EXPECT_EQ(rows[40], 40);
  EXPECT_EQ(rows[79], 0);
  // The padded form is stored as given, so the pad entry keeps the caller's 5 and is not cleared.
  ASSERT_EQ(set_array(m, 404, std::vector<i16>(80, 5)), TBX_SUCCESS);
  EXPECT_EQ(m->v5.keyword_physical_state.keyword_physical_state_inner_product_params[79], 5);

  ASSERT_EQ(set16(m, 501, 5), TBX_SUCCESS);
  // With Gu = 5 the accepted counts are 5 and the padded 8, so 7 is refused.
  EXPECT_EQ(set_array<i32>(m, 504, {1, 2, 3, 4, 5, 6, 7}), TBX_COUNT_MISMATCH);
  ASSERT_EQ(set_array<i32>(m, 504, {1, 2, 3, 4, 5}), TBX_SUCCESS);
  EXPECT_EQ(m->v5.user_physical_state.user_physical_state_weight_gconst[7], 0);  // Gu rounded up to 8
  ASSERT_EQ(set_array<i32>(m, 504, std::vector<i32>(8, -1)), TBX_SUCCESS);
}

TEST_F(TbxSetters, SpellAreas) {
  _TBX_ModelType* m = model();
  ASSERT_EQ(set16(m, 300, 2), TBX_SUCCESS);
  // The embedded NUL ends the first name and the literal's own NUL the second. The lengths come
  // out as 3 and 4, and the 7 bytes are padded to an area of 8.
  const char two[] = "ab\0cde";  // 7 bytes with the final NUL
  ASSERT_EQ(tbx_model_set_array(m, 603, two, 7), TBX_SUCCESS);
  const _TBX_KeywordModelTypeV5& km = m->v5.keyword_model;
  EXPECT_EQ(km.keyword_model_keyword_spell_lengths[0], 3);
  EXPECT_EQ(km.keyword_model_keyword_spell_lengths[1], 4);
  EXPECT_EQ(km.keyword_model_keyword_spells_bytes, 8);
  EXPECT_STREQ(km.keyword_model_keyword_spells + 3, "cde");
  EXPECT_EQ(km.keyword_model_keyword_spells[7], 0);

  // Both are noted before the failing call, to show that it leaves the spell pointer alone but
  // still adds one block.
  const char* before = km.keyword_model_keyword_spells;
  const u32 blocks = tbx_allocation_list_block_count(&m->v5);
  // These 6 bytes hold three names while the model has two keywords, so the mismatch appears only
  // once the NULs are counted.
  const char three[] = "a\0b\0c";
  EXPECT_EQ(tbx_model_set_array(m, 603, three, 6), TBX_COUNT_MISMATCH);
  EXPECT_EQ(km.keyword_model_keyword_spells, before);  // fields unchanged
  EXPECT_EQ(km.keyword_model_keyword_spells_bytes, 8);
  EXPECT_EQ(tbx_allocation_list_block_count(&m->v5), blocks + 1);  // the length array stays recorded

  // An area whose size does not fit the field is refused.
  std::vector<char> huge(40000, 'x');
  // The two NULs split the area into names of 101 and 39899 bytes. The name count thus agrees with
  // the 2 keywords, and the size alone is left as the cause of the refusal.
  huge[100] = 0;
  huge.back() = 0;
  EXPECT_EQ(set_array(m, 603, huge), TBX_COUNT_MISMATCH);

  ASSERT_EQ(set16(m, 301, 1), TBX_SUCCESS);
  ASSERT_EQ(tbx_model_set_array(m, 702, "alice", 6), TBX_SUCCESS);
  EXPECT_EQ(m->v5.user_model.user_model_keyword_spells_bytes, 8);
  EXPECT_EQ(m->v5.user_model.user_model_keyword_spell_lengths[0], 6);
}

TEST_F(TbxSetters, AssociationSetsTheActiveCount) {
  _TBX_ModelType* m = model();
  ASSERT_EQ(set16(m, 300, 2), TBX_SUCCESS);
  ASSERT_EQ(set16(m, 301, 2), TBX_SUCCESS);
  ASSERT_EQ(set16(m, 303, 100), TBX_SUCCESS);
  // The matrix has one row per user: user 0 has only keyword 0 active and user 1 has both, which
  // makes 3 active pairs.
  ASSERT_EQ(set_array<u16>(m, 703, {1, 0, 1, 1}), TBX_SUCCESS);
  EXPECT_EQ(m->v5.configuration.configuration_number_active_user_models, 3);
  EXPECT_EQ(set_array<u16>(m, 704, {0, 1}), TBX_COUNT_MISMATCH);
  EXPECT_EQ(set_array<u16>(m, 704, {0, 1, 2}), TBX_SUCCESS);
  EXPECT_EQ(set_array<u16>(m, 700, {5, 5, 5}), TBX_SUCCESS);
  // Three active pairs with 100 levels each need 300 thresholds.
  EXPECT_EQ(set_array(m, 701, std::vector<i16>(300)), TBX_SUCCESS);
  // The impostor matrix needs 3 active pairs times 2, or 6 entries, so 5 are refused. The accepted
  // one holds four 1s, and 706 then takes exactly 4 entries.
  EXPECT_EQ(set_array<u16>(m, 705, {1, 0, 1, 1, 1}), TBX_COUNT_MISMATCH);
  ASSERT_EQ(set_array<u16>(m, 705, {1, 0, 1, 1, 1, 0}), TBX_SUCCESS);
  EXPECT_EQ(set_array<u16>(m, 706, {3, 4, 5, 6}), TBX_SUCCESS);
  // A matrix whose sum does not fit the 16-bit active count is refused.
  EXPECT_EQ(set_array<u16>(m, 703, {0xFFFF, 0xFFFF, 1, 1}), TBX_BAD_MODEL);
  // The refused entries add up to 131072, whose low 16 bits are 0, so a sum cut to the field's
  // width would have passed for no active pairs. The earlier count has to survive the refusal.
  EXPECT_EQ(m->v5.configuration.configuration_number_active_user_models, 3);

  EXPECT_EQ(tbx_model_get_keyword_user_association(m, 0, 0), 1u);
  // The arguments are keyword, then user, so this reads the second entry of the matrix, at u * 2 +
  // k = 1.
  EXPECT_EQ(tbx_model_get_keyword_user_association(m, 1, 0), 0u);
  EXPECT_EQ(tbx_model_get_keyword_user_association(m, 2, 0), 0xFFFFFFFFu);  // k = K
  EXPECT_EQ(tbx_model_get_keyword_user_association(m, 0, 2), 0xFFFFFFFFu);
  EXPECT_EQ(tbx_model_get_user_model_total_num_user_physical_states(m), 3u);
  EXPECT_EQ(tbx_model_get_user_model_total_num_impostor_physical_states(m), 4u);
}

TEST_F(TbxSetters, EveryReplacedArrayIsRecordedAndFreedWithTheModel) {
  _TBX_ModelType* m = model();
  ASSERT_EQ(set16(m, 300, 1), TBX_SUCCESS);
  u32 blocks = tbx_allocation_list_block_count(&m->v5);
  // Each round replaces the same three arrays, and the block count still grows by 3, from the
  // starting value to 9 more. Repeated sets on a long-lived model therefore keep using more memory
  // until it is destroyed.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(set_array<u16>(m, 607, {2}), TBX_SUCCESS);
    ASSERT_EQ(tbx_model_set_array(m, 603, "hey", 4), TBX_SUCCESS);
    blocks += 3;  // state counts, then spell lengths and the spell area
    EXPECT_EQ(tbx_allocation_list_block_count(&m->v5), blocks);
  }
  // The blocks are freed with the model (the fixture checks the list, the sanitizer for leaks).
}

TEST_F(TbxSetters, GettersOfTotalsAndOffsets) {
  kvtest::ModelBuilder b;
  // The keywords differ in shape so that offsets cannot agree by chance: they have 2, 3 and 1
  // states, which puts their first states at 0, 2 and 5.
  b.keyword("a").states(2).checkpoint(0).checkpoint(1);
  b.keyword("b").states(3).durations(1, 4).end_states({1, 2});
  b.keyword("c").states(1).predecessors(0, {});
  b.user("u").active("b");
  b.keyword_gaussians(3, 7);
  kvtest::DecodedModel d = kvtest::decode_model(b.build());
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  const _TBX_ModelType* m = d.model.get();
  EXPECT_EQ(tbx_model_get_keyword_model_total_num_states(m), 6u);
  EXPECT_EQ(tbx_model_get_keyword_model_states_offset(m, 0), 0u);
  EXPECT_EQ(tbx_model_get_keyword_model_states_offset(m, 2), 5u);
  EXPECT_EQ(tbx_model_get_keyword_model_states_offset(m, 60000), 6u);  // clamped to K
  EXPECT_EQ(tbx_model_get_keyword_model_total_num_end_states(m), 4u);
  // Keyword a has one end state and b has two, so c starts at 3, and its single one makes the
  // total 4.
  EXPECT_EQ(tbx_model_get_keyword_model_end_states_offset(m, 2), 3u);
  EXPECT_EQ(tbx_model_get_keyword_model_total_num_checkpoints(m), 2u);
  // Both checkpoints belong to keyword a, so the offset of b already equals the total.
  EXPECT_EQ(tbx_model_get_keyword_model_checkpoints_offset(m, 1), 2u);
  // Scores are states times durations: keyword b has 4 durations per state and the other two have
  // 3, which gives 6 + 12 + 3 = 21.
  EXPECT_EQ(tbx_model_get_keyword_model_total_num_duration_scores(m), 2u * 3 + 3 * 4 + 3);
  EXPECT_EQ(tbx_model_get_keyword_model_duration_scores_offset(m, 1), 6u);
  // Keyword a: a pad entry and an empty group; b: an empty group; c: an empty group.
  EXPECT_EQ(tbx_model_get_keyword_model_total_num_prev_states(m), 4u);
  EXPECT_EQ(tbx_model_get_keyword_model_prev_states_offset(m, 1), 2u);
  EXPECT_EQ(tbx_model_keyword_physical_state_get_gauss_offset(m, 0), 0u);
  EXPECT_EQ(tbx_model_keyword_physical_state_get_gauss_offset(m, 4), 12u);
  const u16 nk = m->v5.keyword_physical_state.num_keyword_physical_states;
  // The field holds a count per state, and the getter adds up those before the index, giving 0 for
  // state 0. Unlike the state offset, which clamps a large index to the total, this getter answers
  // an index equal to the state count with 0xFFFFFFFF.
  EXPECT_EQ(tbx_model_keyword_physical_state_get_gauss_offset(m, nk), 0xFFFFFFFFu);
  EXPECT_EQ(tbx_model_user_physical_state_get_gauss_offset(m, 1), 2u);
  EXPECT_EQ(tbx_model_user_physical_state_get_gauss_offset(m, 60000), 0xFFFFFFFFu);
  EXPECT_EQ(tbx_model_get_user_model_total_num_user_physical_states(m), 1u);
  EXPECT_EQ(tbx_model_get_user_model_total_num_impostor_physical_states(m), 4u);
}

}  // namespace
