/*
 * Exercises the conversion of version-5 models to the float FEx form and the decoder and lookups
 * that read it back. Model bytes from the builders go through convert, then decode_fex, and
 * expect_converted compares the resulting view field by field with the decoded version-5 view.
 * Integer arrays must survive byte for byte, while fixed-point values must equal the source times
 * a power of two. The remaining tests cover sizes, unaligned buffers, refused or truncated input,
 * and single patched fields. Views must not outlive the byte buffers they were decoded from.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "support/model_builder.h"
#include "tbx/tbx_fex.h"

namespace {

using kvtest::FlatModel;
using kvtest::ModelBuilder;

// The three helpers round a byte or element count up to the next multiple of 4, 8 or 16. a4(79) is
// 80 and a4(80) stays 80, since adding n - 1 before masking only carries when there is a
// remainder.
u64 a4(u64 n) { return (n + 3) & ~u64{3}; }
u64 a8(u64 n) { return (n + 7) & ~u64{7}; }
u64 a16(u64 n) { return (n + 15) & ~u64{15}; }

struct Converted {
  std::vector<u8> bytes;  // the FEx buffer (copied out of the C heap)
  u32 rc = 0;
};

Converted convert(const std::vector<u8>& v5) {
  Converted c;
  // A non-null starting value makes the failure branch meaningful: the converter itself has to
  // write null to out, as a pointer left alone would still be 1.
  u8* out = reinterpret_cast<u8*>(1);
  u32 size = 0;
  c.rc = tbx_model_convert_v5_to_fex(v5.data(), static_cast<u32>(v5.size()), &out, &size);
  if (c.rc == TBX_SUCCESS) {
    c.bytes.assign(out, out + size);
    // On success the caller owns the buffer and must release it with free. The bytes are copied
    // first, so Converted has no tie to the C heap afterwards.
    std::free(out);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  return c;
}

// Keeps the buffer and the view decoded from it together, because the view's arrays are read in
// place through pointers. The unique_ptr makes the struct move-only, so a copy cannot end up
// pointing into another object's bytes.
struct DecodedFex {
  std::vector<u8> bytes;
  std::unique_ptr<_TBX_ModelType_FEx> model = std::make_unique<_TBX_ModelType_FEx>();
  u32 rc = 0;
  const _TBX_ModelTypeV5_FEx& fex() const { return model->fex; }
};

DecodedFex decode_fex(std::vector<u8> bytes) {
  DecodedFex d;
  // The bytes must reach their final owner before decoding, since the decoder is given this
  // address. Returning d is harmless to the view because moving a vector keeps its heap storage.
  d.bytes = std::move(bytes);
  d.rc = tbx_model_decoder_FEx_sized(d.bytes.data(), static_cast<u32>(d.bytes.size()), d.model.get());
  return d;
}

// The section sizes of an FEx model, computed from the version-5 counts by the format's formulas.
u64 expected_fex_size(const _TBX_ModelTypeV5& v) {
  // Works from the version-5 counts alone, so the result is independent of the converter's own
  // size functions. Values are widened to 64 bits before multiplying, which keeps large products
  // from wrapping.
  const u64 k = v.configuration.configuration_number_keywords, u = v.configuration.configuration_number_users;
  const u64 lk = v.configuration.configuration_number_keyword_sensitivity_levels;
  const u64 lu = v.configuration.configuration_number_user_sensitivity_levels;
  const u64 a = v.configuration.configuration_number_active_user_models;
  const auto& kp = v.keyword_physical_state;
  const auto& up = v.user_physical_state;
  const auto& km = v.keyword_model;
  const auto& um = v.user_model;
  // Totals a per-keyword count array. The variable-length arrays are stored back to back across
  // keywords, so their sizes depend on these sums and not on the keyword count.
  auto sum = [](const kv::le_u16* p, u64 n) {
    u64 s = 0;
    for (u64 i = 0; i < n; ++i) s += p[i];
    return s;
  };
  const u64 ss = sum(km.keyword_model_number_states_per_keywords, k);
  const u64 sp = sum(km.keyword_model_number_prev_states_per_keywords, k);
  const u64 sd = sum(km.keyword_model_number_duration_scores_per_keywords, k);
  const u64 se = sum(km.keyword_model_number_end_states_per_keywords, k);
  const u64 sc = sum(km.keyword_model_number_checkpoint_per_keywords, k);
  const u64 sf = sum(km.keyword_model_number_filler_state_per_keyword, k);
  const u64 i = sum(um.user_model_num_impostor_state_per_keyword, (u + 1) * k);
  const u64 s = static_cast<u64>(km.keyword_model_keyword_spells_bytes), su = um.user_model_keyword_spells_bytes;
  // Sixteen bytes of fixed fields, one 4-byte count per state, then float rows padded to a
  // multiple of four values. With 2 states, 3110 Gaussians in total and dimension 79 this is 16 +
  // 8 + 4 * 3110 * 80 = 995,224.
  const u64 KP = 16 + a8(4 * kp.num_keyword_physical_states) +
                 4 * u64{kp.num_keyword_physical_states_total_gaussian} * a4(kp.num_keyword_physical_states_dimension);
  const u64 gu = up.num_user_physical_states_total_gaussian;
  // The factor 8 covers two float arrays of equal shape, means and inverse variances. The weights
  // are padded to whole groups of four floats: 5 Gaussians take a16(20) = 32 bytes, which is the
  // same as a4(5) = 8 values.
  const u64 UP = 16 + a8(4 * u64{up.num_user_physical_states}) + a16(4 * gu) + 8 * gu * a4(up.num_user_physical_states_dimension);
  // The 16-bit arrays are each padded to 4 bytes, but the spell area s is added as it is, so an
  // odd s shifts everything behind it. Only the section's total is rounded to 8. The last term, 32
  // * k, is eight 4-byte seed words per keyword.
  const u64 KM = a8(16 + 16 * k + s + 4 * k * lk + 4 * k + a4(2 * k) + 8 * ss + a4(2 * sp) + 4 * sd + a4(2 * se) +
                    16 * sc + 4 * k + a4(2 * k) + a4(2 * sf) + 8 * k + a4(2 * k) + 32 * k);
  // The term a4(2 * a) occurs twice, once for the per-user state indices and once for the update
  // counters. Impostor counts use u + 1 rows of k entries, one row more than there are users.
  const u64 UM = a8(8 + a4(2 * u) + su + a4(2 * u * k) + a4(2 * a) + a4(2 * (u + 1) * k) + a4(2 * i) + a4(2 * a) + 4 * a * lu);
  // The fixed part is a 12-byte global header, a 28-byte section header, a 44-byte configuration
  // and 4 more bytes. Without the global header that is 28 + 44 + 4 = 76, the body offset at which
  // the first section starts.
  return 12 + 28 + 44 + 4 + KP + UP + KM + UM;
}

template <typename Fixed>
void expect_floats(const char* what, const Fixed* v5, const kv::le_f32* fex, u64 n, double factor) {
  for (u64 i = 0; i < n; ++i) {
    // The source is turned into a float before it is scaled, so a wide integer that needs rounding
    // is rounded there. The factors passed in are powers of two, exactly representable as floats,
    // which is why exact equality can be demanded instead of a tolerance.
    const float want = static_cast<float>(static_cast<float>(v5[i]) * static_cast<float>(factor));
    // A fatal assertion leaves only this helper, not the function that called it, so the caller
    // goes on to its next array. The what label and index then tell the failures apart.
    ASSERT_EQ(fex[i].get(), want) << what << " [" << i << "]";
  }
}

void expect_bytes(const char* what, const void* v5, const void* fex, u64 n) {
  ASSERT_EQ(std::memcmp(v5, fex, n), 0) << what;
}

// Every field of the FEx view against the version-5 view it was converted from.
void expect_converted(const _TBX_ModelTypeV5& v, const _TBX_ModelTypeV5_FEx& f) {
  // Configuration fields are compared one at a time because each fixed-point field has its own
  // scale, while the counts and frame limits must be unchanged.
  const auto& vc = v.configuration;
  const auto& fc = f.configuration;
  EXPECT_EQ(f.header.header_feature_kind, v.header.header_feature_kind);
  EXPECT_EQ(f.header.header_reserved, 0u);
  // Section offsets count from the start of the body, which follows the 12-byte global header.
  // Offset 28 is therefore byte 40 of the buffer and 76 is byte 88.
  EXPECT_EQ(f.header.header_configuration_offset, 28u);
  EXPECT_EQ(f.header.header_keyword_physical_state_offset, 76u);
  EXPECT_EQ(fc.configuration_number_keywords, vc.configuration_number_keywords);
  EXPECT_EQ(fc.configuration_number_users, vc.configuration_number_users);
  EXPECT_EQ(fc.configuration_number_active_user_models, vc.configuration_number_active_user_models);
  // Scale and ratio fields have different binary points. A stored 2^30 becomes 0.5 as a gmap scale
  // (2^-31) but would be 4.0 as a gmap ratio (2^-28), so swapping the factors changes the value
  // eightfold.
  EXPECT_EQ(fc.configuration_keyword_gmap_scale, static_cast<float>(vc.configuration_keyword_gmap_scale) * 0x1p-31f);
  EXPECT_EQ(fc.configuration_keyword_gmap_ratio, static_cast<float>(vc.configuration_keyword_gmap_ratio) * 0x1p-28f);
  EXPECT_EQ(fc.configuration_user_gmap_scale, static_cast<float>(vc.configuration_user_gmap_scale) * 0x1p-31f);
  EXPECT_EQ(fc.configuration_user_gmap_ratio, static_cast<float>(vc.configuration_user_gmap_ratio) * 0x1p-28f);
  EXPECT_EQ(fc.configuration_duration_score_scale, static_cast<float>(vc.configuration_duration_score_scale) * 0x1p-10f);
  // The inner cast reinterprets the unsigned field as signed before scaling. Without it 0xC0000000
  // would convert to 1.5 instead of -0.5.
  EXPECT_EQ(fc.configuration_forgetting_factor,
            static_cast<float>(static_cast<i32>(vc.configuration_forgetting_factor)) * 0x1p-31f);
  EXPECT_EQ(fc.configuration_frame_skip_rate, vc.configuration_frame_skip_rate);
  EXPECT_EQ(fc.configuration_max_number_of_processing_frame, vc.configuration_max_number_of_processing_frame);
  EXPECT_EQ(fc.configuration_max_smm_buffer_size, vc.configuration_max_smm_buffer_size);
  EXPECT_EQ(fc.configuration_zero_42, 0);

  const auto& vk = v.keyword_physical_state;
  const auto& fk = f.keyword_physical_state;
  // These counts bound the array comparisons below, so a mismatch has to stop the function before
  // either view is read with the wrong length.
  ASSERT_EQ(fk.num_keyword_physical_states, vk.num_keyword_physical_states);
  ASSERT_EQ(fk.num_keyword_physical_states_total_gaussian, vk.num_keyword_physical_states_total_gaussian);
  ASSERT_EQ(fk.num_keyword_physical_states_dimension, vk.num_keyword_physical_states_dimension);
  expect_bytes("keyword counts", vk.keyword_physical_state_gauss_offset, fk.keyword_physical_state_gauss_offset,
               4 * u64{vk.num_keyword_physical_states});
  // The length uses the padded dimension, so the filler values at the end of each row are compared
  // too. Dimension 79 gives 80 values per row.
  expect_floats("inner products", vk.keyword_physical_state_inner_product_params,
                fk.keyword_physical_state_inner_product_params,
                vk.num_keyword_physical_states_total_gaussian * a4(vk.num_keyword_physical_states_dimension), 1.0 / 16);

  const auto& vu = v.user_physical_state;
  const auto& fu = f.user_physical_state;
  ASSERT_EQ(fu.num_user_physical_states, vu.num_user_physical_states);
  ASSERT_EQ(fu.num_user_physical_states_total_gaussian, vu.num_user_physical_states_total_gaussian);
  ASSERT_EQ(fu.num_user_physical_states_dimension, vu.num_user_physical_states_dimension);
  const u64 gu = vu.num_user_physical_states_total_gaussian, rows = gu * a4(vu.num_user_physical_states_dimension);
  expect_bytes("user counts", vu.user_physical_state_gauss_offset, fu.user_physical_state_gauss_offset,
               4 * u64{vu.num_user_physical_states});
  // The count is rounded up to a multiple of four, so the padding entries after the last weight
  // must be converted like real ones.
  expect_floats("weights", vu.user_physical_state_weight_gconst, fu.user_physical_state_weight_gconst, a4(gu), 1.0 / 16);
  expect_floats("means", vu.user_physical_state_means, fu.user_physical_state_means, rows, 1.0 / 2048);
  expect_floats("invvar", vu.user_physical_state_invvar, fu.user_physical_state_invvar, rows, 1.0 / 128);

  const auto& vm = v.keyword_model;
  const auto& fm = f.keyword_model;
  const u64 k = vc.configuration_number_keywords, lk = vc.configuration_number_keyword_sensitivity_levels;
  // Entry totals over the keywords, taken from the version-5 view. They give the lengths of the
  // concatenated arrays compared further down.
  u64 ss = 0, sp = 0, sd = 0, se = 0, sc = 0;
  for (u64 i = 0; i < k; ++i) {
    ss += vm.keyword_model_number_states_per_keywords[i];
    sp += vm.keyword_model_number_prev_states_per_keywords[i];
    sd += vm.keyword_model_number_duration_scores_per_keywords[i];
    se += vm.keyword_model_number_end_states_per_keywords[i];
    sc += vm.keyword_model_number_checkpoint_per_keywords[i];
  }
  EXPECT_EQ(fm.keyword_model_keyword_spells_bytes, vm.keyword_model_keyword_spells_bytes);
  EXPECT_EQ(fm.keyword_model_check_point_unit_frame_length, vm.keyword_model_check_point_unit_frame_length);
  EXPECT_EQ(fm.keyword_model_user_defined_keyword_bit_flags, vm.keyword_model_user_defined_keyword_bit_flags);
  expect_bytes("minimum", vm.keyword_model_minimum_decision_lengths, fm.keyword_model_minimum_decision_lengths, 2 * k);
  expect_bytes("maximum", vm.keyword_model_maximum_decision_lengths, fm.keyword_model_maximum_decision_lengths, 2 * k);
  expect_bytes("spell lengths", vm.keyword_model_keyword_spell_lengths, fm.keyword_model_keyword_spell_lengths, 2 * k);
  expect_bytes("spells", vm.keyword_model_keyword_spells, fm.keyword_model_keyword_spells,
               static_cast<u64>(vm.keyword_model_keyword_spells_bytes));
  expect_bytes("locales", vm.keyword_model_locale_id_per_keywords, fm.keyword_model_locale_id_per_keywords, 2 * k);
  expect_floats("keyword thresholds", vm.keyword_model_keyword_thresholds, fm.keyword_model_keyword_thresholds, k * lk,
                1.0 / 32768);
  expect_floats("rejection confidence", vm.keyword_model_rejection_confidence_thresholds,
                fm.keyword_model_rejection_confidence_thresholds, k, 1.0 / 32768);
  expect_bytes("states per keyword", vm.keyword_model_number_states_per_keywords,
               fm.keyword_model_number_states_per_keywords, 2 * k);
  expect_bytes("checkpoints per keyword", vm.keyword_model_number_checkpoint_per_keywords,
               fm.keyword_model_number_checkpoint_per_keywords, 2 * k);
  // The multiplier is the size of one entry: 8 bytes for a state here, 2 for a previous or end
  // state and 16 for a checkpoint. These records hold no scaled values and are copied unchanged.
  expect_bytes("states", vm.keyword_model_states_per_keywords, fm.keyword_model_states_per_keywords, 8 * ss);
  expect_bytes("previous states", vm.keyword_model_prev_states_per_keywords, fm.keyword_model_prev_states_per_keywords,
               2 * sp);
  expect_floats("duration scores", vm.keyword_model_duration_scores, fm.keyword_model_duration_scores, sd, 1.0 / 8);
  expect_bytes("end states", vm.keyword_model_end_states, fm.keyword_model_end_states, 2 * se);
  expect_bytes("checkpoints", vm.keyword_model_checkpoints, fm.keyword_model_checkpoints, 16 * sc);
  expect_floats("rejection filler", vm.keyword_model_rejection_filler_thresholds,
                fm.keyword_model_rejection_filler_thresholds, k, 1.0 / 2048);
  expect_bytes("fillers", vm.keyword_model_number_physical_states_index_for_filler,
               fm.keyword_model_number_physical_states_index_for_filler, 2 * k);
  expect_bytes("keyword ends", vm.keyword_model_keyword_ends_per_keywords, fm.keyword_model_keyword_ends_per_keywords,
               8 * k);
  expect_bytes("windows", vm.keyword_model_rejection_window_size, fm.keyword_model_rejection_window_size, 2 * k);
  // Each keyword has eight seed words that keep their 4-byte width and are scaled by 2^-20, so a
  // stored 524,288 reads back as 0.5.
  for (u64 i = 0; i < k; ++i) {
    expect_floats("seeds", vm.keyword_model_user_threshold_seeds_per_keywords[i].words,
                  fm.keyword_model_user_threshold_seeds_per_keywords[i].words, 8, 1.0 / 1048576);
  }

  const auto& vum = v.user_model;
  const auto& fum = f.user_model;
  const u64 u = vc.configuration_number_users, a = vc.configuration_number_active_user_models;
  // The impostor index array has no length of its own in the comparison. It is the sum of all (u +
  // 1) * k counts.
  u64 imp = 0;
  for (u64 i = 0; i < (u + 1) * k; ++i) imp += vum.user_model_num_impostor_state_per_keyword[i];
  EXPECT_EQ(fum.user_model_keyword_spells_bytes, vum.user_model_keyword_spells_bytes);
  expect_bytes("name lengths", vum.user_model_keyword_spell_lengths, fum.user_model_keyword_spell_lengths, 2 * u);
  expect_bytes("names", vum.user_model_keyword_spells, fum.user_model_keyword_spells, vum.user_model_keyword_spells_bytes);
  expect_bytes("association", vum.user_model_num_user_state_per_keyword, fum.user_model_num_user_state_per_keyword,
               2 * u * k);
  expect_bytes("per user", vum.user_model_user_physical_state_index_per_user,
               fum.user_model_user_physical_state_index_per_user, 2 * a);
  expect_bytes("impostors", vum.user_model_num_impostor_state_per_keyword, fum.user_model_num_impostor_state_per_keyword,
               2 * (u + 1) * k);
  expect_bytes("per impostor", vum.user_model_user_physical_state_index_per_impostor,
               fum.user_model_user_physical_state_index_per_impostor, 2 * imp);
  expect_bytes("update counters", vum.user_model_update_counters, fum.user_model_update_counters, 2 * a);
  // There is one row of thresholds per active keyword and user pair, hence a rows and not u * k.
  expect_floats("user thresholds", vum.user_model_thresholds, fum.user_model_thresholds,
                a * vc.configuration_number_user_sensitivity_levels, 1.0 / 64);
}

TEST(TbxFex, ConvertedSampleModelsDecodeWithEveryValueConverted) {
  for (const kvtest::SampleModel& m : kvtest::sample_models()) {
    kvtest::DecodedModel v5 = kvtest::decode_model(m.bytes);
    ASSERT_EQ(v5.rc, TBX_SUCCESS) << m.name;
    Converted c = convert(m.bytes);
    ASSERT_EQ(c.rc, TBX_SUCCESS) << m.name;
    // The size is checked against the formulas above, the sized query, the estimator and the
    // buffer's own header, so a layout change has to be made in all of them together.
    EXPECT_EQ(c.bytes.size(), expected_fex_size(v5.v5())) << m.name;
    EXPECT_EQ(c.bytes.size(), tbx_model_convert_v5_to_fex_get_size(m.bytes.data(), static_cast<u32>(m.bytes.size())));
    EXPECT_EQ(c.bytes.size(), EstimateConvertedModelMemorySize(m.bytes.data()));
    // In this form the size field counts the 12-byte global header as well, unlike version 5,
    // where the total is 12 plus the field.
    EXPECT_EQ(kv::load_u32(c.bytes.data() + 4), c.bytes.size()) << m.name;  // the whole buffer
    DecodedFex f = decode_fex(c.bytes);
    ASSERT_EQ(f.rc, TBX_SUCCESS) << m.name;
    EXPECT_EQ(f.model->global_header_model_version, 501u);
    EXPECT_EQ(f.model->global_header_magic_number, TBX_GLOBAL_HEADER_MAGIC);
    // The helpers report only array names and indices, so the trace adds which sample model was
    // being compared.
    SCOPED_TRACE(m.name);
    expect_converted(v5.v5(), f.fex());
    // Each section is a multiple of 8 bytes, the first one at body offset 76.
    const _TBX_HeaderTypeV5& h = f.fex().header;
    for (u32 off : {h.header_keyword_physical_state_offset, h.header_user_physical_state_offset,
                    h.header_keyword_model_offset, h.header_user_model_offset}) {
      EXPECT_EQ((off - 76) % 8, 0u) << off;
    }
  }
}

TEST(TbxFex, StatedValuesConvertAsTheFormatSays) {
  ModelBuilder b;
  // Inputs are chosen to give exact results at the ends of the range: 16384 / 32768 = 0.5, -32768
  // / 32768 = -1, and 0xF800 read as signed is -2048, which over 2048 is -1.
  b.keyword("hey").thresholds({16384, -32768, 32767}).rejection(-16384, static_cast<i16>(0xF800), 5).seed(1 << 20, -(1 << 19));
  b.user("alice").active("hey").thresholds("hey", {64, -64, 1});
  FlatModel flat = b.flat();
  // The raw fields are set after the builder has run and before write_model serialises them. Each
  // is picked to land on a simple value, for example 2048 / 2048 = 1 for the mean and 8 / 16 = 0.5
  // for the keyword parameter.
  flat.user_means[0] = 2048;
  flat.user_invvar[0] = 128;
  flat.user_weights[0] = -16;
  flat.duration_scores[0] = -8;
  flat.keyword_params[0] = 8;
  flat.configuration.configuration_keyword_gmap_ratio = 1 << 28;
  flat.configuration.configuration_keyword_gmap_scale = 1 << 30;
  flat.configuration.configuration_duration_score_scale = 512;
  flat.configuration.configuration_forgetting_factor = 0xC0000000u;  // read as signed: -2^30
  flat.configuration.configuration_is_ensemble = 0;
  // A non-zero byte is planted here so that the zero expected in the output shows it was dropped,
  // and not that it was zero all along.
  flat.configuration.configuration_reserved = 0x5A;
  Converted c = convert(kvtest::write_model(flat));
  ASSERT_EQ(c.rc, TBX_SUCCESS);
  DecodedFex f = decode_fex(c.bytes);
  ASSERT_EQ(f.rc, TBX_SUCCESS);
  const _TBX_ModelTypeV5_FEx& v = f.fex();
  EXPECT_EQ(v.keyword_model.keyword_model_keyword_thresholds[0].get(), 0.5f);
  EXPECT_EQ(v.keyword_model.keyword_model_keyword_thresholds[1].get(), -1.0f);
  // The largest 16-bit value does not reach 1.0. 32767 / 32768 fits in a float exactly, so no
  // rounding up to 1 is tolerated.
  EXPECT_EQ(v.keyword_model.keyword_model_keyword_thresholds[2].get(), 32767.0f / 32768.0f);
  EXPECT_EQ(v.keyword_model.keyword_model_rejection_confidence_thresholds[0].get(), -0.5f);
  EXPECT_EQ(v.keyword_model.keyword_model_rejection_filler_thresholds[0].get(), -1.0f);
  EXPECT_EQ(v.keyword_model.keyword_model_duration_scores[0].get(), -1.0f);
  EXPECT_EQ(v.keyword_model.keyword_model_user_threshold_seeds_per_keywords[0].words[TBX_SEED_MEAN_WORD].get(), 1.0f);
  EXPECT_EQ(v.keyword_model.keyword_model_user_threshold_seeds_per_keywords[0].words[TBX_SEED_SPREAD_WORD].get(), -0.5f);
  EXPECT_EQ(v.keyword_physical_state.keyword_physical_state_inner_product_params[0].get(), 0.5f);
  EXPECT_EQ(v.user_physical_state.user_physical_state_means[0].get(), 1.0f);
  EXPECT_EQ(v.user_physical_state.user_physical_state_invvar[0].get(), 1.0f);
  EXPECT_EQ(v.user_physical_state.user_physical_state_weight_gconst[0].get(), -1.0f);
  EXPECT_EQ(v.user_model.user_model_thresholds[0].get(), 1.0f);
  EXPECT_EQ(v.user_model.user_model_thresholds[1].get(), -1.0f);
  EXPECT_EQ(v.user_model.user_model_thresholds[2].get(), 1.0f / 64);
  EXPECT_EQ(v.configuration.configuration_keyword_gmap_ratio, 1.0f);
  EXPECT_EQ(v.configuration.configuration_keyword_gmap_scale, 0.5f);
  EXPECT_EQ(v.configuration.configuration_duration_score_scale, 0.5f);
  EXPECT_EQ(v.configuration.configuration_forgetting_factor, -0.5f);
  // Configuration bytes 42 and 43 (body 70, 71) are zero: the reserved byte is not carried.
  EXPECT_EQ(c.bytes[12 + 28 + 42], 0);
  EXPECT_EQ(c.bytes[12 + 28 + 43], 0);
}

TEST(TbxFex, EnsembleFlagIsNotCarried) {
  const kvtest::SampleModel ensemble = kvtest::sample_models()[3];
  // The sample is fetched by position, so the name is checked first. If the list is reordered the
  // test stops here instead of passing on a model without the flag.
  ASSERT_EQ(ensemble.name, "ensemble");
  Converted c = convert(ensemble.bytes);
  ASSERT_EQ(c.rc, TBX_SUCCESS);
  EXPECT_EQ(c.bytes[12 + 28 + 42], 0);
  EXPECT_EQ(c.bytes[12 + 28 + 43], 0);
  EXPECT_EQ(kv::load_u32(c.bytes.data() + 12 + 24), 0u);  // header_reserved
}

TEST(TbxFex, FloatsAtOddAddressesAreReadSafely) {
  // An odd spell-area size puts every later array of the keyword model at odd addresses.
  ModelBuilder b;
  b.keyword("hey");
  FlatModel flat = b.flat();
  flat.spells.push_back('\0');
  flat.spells_bytes = static_cast<i16>(flat.spells.size());
  // The extra byte makes the size odd only if the builder produced an even one. This stops the
  // test if that ceases to hold, as the unaligned case would no longer be covered.
  ASSERT_EQ(flat.spells_bytes % 2, 1);
  const std::vector<u8> v5 = kvtest::write_model(flat);
  Converted c = convert(v5);
  ASSERT_EQ(c.rc, TBX_SUCCESS);
  kvtest::DecodedModel d = kvtest::decode_model(v5);
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  // Shifts 0 to 3 cover every remainder modulo 4, so each 4-byte field is met at each possible
  // alignment.
  for (size_t shift = 0; shift < 4; ++shift) {
    std::vector<u8> buf(c.bytes.size() + shift);
    std::memcpy(buf.data() + shift, c.bytes.data(), c.bytes.size());
    _TBX_ModelType_FEx m{};
    // The size passed is that of the model, not of buf, which is longer by shift. The view m
    // points into buf, so the comparison has to happen inside the same iteration.
    ASSERT_EQ(tbx_model_decoder_FEx_sized(buf.data() + shift, static_cast<u32>(c.bytes.size()), &m), TBX_SUCCESS);
    expect_converted(d.v5(), m.fex);
  }
}

TEST(TbxFex, BadVersion5InputIsRefused) {
  const std::vector<u8> good = ModelBuilder().keyword("hey").build();
  u8* out = reinterpret_cast<u8*>(1);
  u32 size = 0;
  // A null model gives TBX_FAILURE even with a non-zero size, whereas bytes that are present but
  // unacceptable give TBX_BAD_MODEL. The estimator has no status to return and answers 0 in both
  // cases.
  EXPECT_EQ(tbx_model_convert_v5_to_fex(nullptr, 100, &out, &size), TBX_FAILURE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tbx_model_convert_v5_to_fex_direct(nullptr, 0, &out, &size), TBX_FAILURE);
  EXPECT_EQ(EstimateConvertedModelMemorySize(nullptr), 0u);

  const std::vector<u8> v4 = kvtest::V4Fixture{}.build();
  // The earlier calls left out null, so it is made non-null again. Otherwise the next null check
  // would hold even if the call never touched it.
  out = reinterpret_cast<u8*>(1);
  EXPECT_EQ(tbx_model_convert_v5_to_fex_direct(v4.data(), 0, &out, &size), TBX_BAD_MODEL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tbx_model_convert_v5_to_fex(v4.data(), static_cast<u32>(v4.size()), &out, &size), TBX_BAD_MODEL);
  EXPECT_EQ(EstimateConvertedModelMemorySize(v4.data()), 0u);

  // A version-5 model the version-5 decoder refuses: a section offset past the payload.
  std::vector<u8> bad = good;
  // Byte 20 of the body is the last section offset in the header, the one for the user model, and
  // 12 skips the global header.
  kv::store_u32(bad.data() + 12 + 20, 0x7FFFFFFF);
  EXPECT_EQ(convert(bad).rc, TBX_BAD_MODEL);
  EXPECT_EQ(EstimateConvertedModelMemorySize(bad.data()), 0u);
  EXPECT_EQ(tbx_model_convert_v5_to_fex_direct(bad.data(), 0, &out, &size), TBX_BAD_MODEL);
  EXPECT_EQ(out, nullptr);

  // The form without a size reads only the 12 + payload bytes the header announces.
  std::unique_ptr<u8[]> exact(new u8[good.size()]);
  std::memcpy(exact.get(), good.data(), good.size());
  ASSERT_EQ(tbx_model_convert_v5_to_fex_direct(exact.get(), 0, &out, &size), TBX_SUCCESS);
  EXPECT_EQ(size, EstimateConvertedModelMemorySize(exact.get()));
  std::free(out);
}

// The FEx payload field holds the whole buffer and may not pass 1,000,000: a version-5 model
// whose float form would be larger is refused (it stays within the version-5 limit itself).
TEST(TbxFex, ConversionPastTheFexPayloadLimitIsRefused) {
  // One keyword of one state: two keyword physical states of n Gaussians, rows of 80 values
  // (320 bytes per Gaussian pair in version 5, 640 as floats).
  auto model = [](int n) {
    ModelBuilder b;
    b.keyword("hey").states(1);
    b.keyword_gaussians(n, 79);
    return b.build();
  };
  // At 640 bytes of floats per step of n, 1555 gives 995,200 bytes and leaves 4,800 for everything
  // else, while 1565 gives 1,001,600 and passes the limit on the rows alone.
  const std::vector<u8> fits = model(1555), too_big = model(1565);
  const u32 fits_size = EstimateConvertedModelMemorySize(fits.data());
  ASSERT_LE(fits_size, 1000000u);
  // The estimator still reports the true size above the limit, so a non-zero estimate does not
  // promise that the conversion will succeed.
  ASSERT_GT(EstimateConvertedModelMemorySize(too_big.data()), 1000000u);
  ASSERT_LT(too_big.size(), 1000000u);
  const Converted ok = convert(fits);
  ASSERT_EQ(ok.rc, TBX_SUCCESS);
  EXPECT_EQ(ok.bytes.size(), fits_size);
  EXPECT_EQ(decode_fex(ok.bytes).rc, TBX_SUCCESS);
  EXPECT_EQ(convert(too_big).rc, TBX_BAD_MODEL);
}

TEST(TbxFex, InputCutAtEveryLengthIsRefused) {
  const std::vector<u8> good = kvtest::sample_models()[1].bytes;
  for (size_t n = 0; n < good.size(); ++n) {
    // At least one byte is allocated, so length 0 is tested with a real pointer and must give
    // TBX_BAD_MODEL, not the null-pointer result. Every other copy is exactly n bytes long.
    std::unique_ptr<u8[]> cut(new u8[n == 0 ? 1 : n]);
    std::memcpy(cut.get(), good.data(), n);
    u8* out = nullptr;
    u32 size = 0;
    ASSERT_EQ(tbx_model_convert_v5_to_fex(cut.get(), static_cast<u32>(n), &out, &size), TBX_BAD_MODEL) << n;
    ASSERT_EQ(out, nullptr);
  }
}

TEST(TbxFex, FexBodyCutAtEveryLengthIsRefused) {
  const Converted c = convert(kvtest::sample_models()[2].bytes);
  ASSERT_EQ(c.rc, TBX_SUCCESS);
  // Only the zero padding that ends the last section may be cut.
  bool accepted = false;
  // The upper bound is inclusive so that the uncut buffer is tried last. The header's size field
  // still states the full length in every cut copy, so acceptance depends on whether the sections
  // fit in n.
  for (size_t n = 0; n <= c.bytes.size(); ++n) {
    std::unique_ptr<u8[]> cut(new u8[n == 0 ? 1 : n]);
    std::memcpy(cut.get(), c.bytes.data(), n);
    _TBX_ModelType_FEx m{};
    const bool ok = tbx_model_decoder_FEx_sized(cut.get(), static_cast<u32>(n), &m) == TBX_SUCCESS;
    // Checked only at the first accepted length, which must lack fewer than 8 bytes. For a
    // 1000-byte buffer the earliest allowed is 993, because the last section is padded to a
    // multiple of 8.
    if (ok && !accepted) {
      EXPECT_GT(n + 8, c.bytes.size()) << n;
    }
    // Acceptance may switch on once and never off again: a longer prefix cannot be refused after a
    // shorter one has decoded.
    ASSERT_TRUE(ok || !accepted) << n;
    accepted = ok;
  }
  EXPECT_TRUE(accepted);
}

// A converted one-keyword model with one field patched (body offsets).
u32 decode_patched(void (*patch)(std::vector<u8>&)) {
  // Each call converts a fresh model, so patches from different cases never add up.
  Converted c = convert(ModelBuilder().keyword("hey").build());
  // The non-fatal form is needed because fatal GoogleTest assertions can only be used in functions
  // returning void.
  EXPECT_EQ(c.rc, TBX_SUCCESS);
  patch(c.bytes);
  return decode_fex(c.bytes).rc;
}

TEST(TbxFex, DecoderAppliesTheFormatRules) {
  // Buffer offset of the configuration, byte 40. The cases patch one rule at a time and probe both
  // sides of a limit where there is one: -0.0 passes because it compares equal to zero, while
  // -1e-30 is refused.
  constexpr size_t kConfig = 12 + 28;
  struct Case {
    const char* name;
    void (*patch)(std::vector<u8>&);
    u32 rc;
  } cases[] = {
      {"as converted", [](std::vector<u8>&) {}, TBX_SUCCESS},
      {"duration score scale -0.5", [](std::vector<u8>& b) { kv::store_f32(b.data() + kConfig + 24, -0.5f); }, TBX_BAD_MODEL},
      {"duration score scale -0.0", [](std::vector<u8>& b) { kv::store_f32(b.data() + kConfig + 24, -0.0f); }, TBX_SUCCESS},
      {"negative user gmap ratio", [](std::vector<u8>& b) { kv::store_f32(b.data() + kConfig + 20, -1e-30f); }, TBX_BAD_MODEL},
      {"skip 3 of at most 3",
       [](std::vector<u8>& b) {
         // Both fields are written so that the case does not depend on the builder's defaults. A
         // skip equal to the maximum is allowed, and 3 is the highest maximum accepted, as the
         // next case shows with 4.
         kv::store_u16(b.data() + kConfig + 28, 3);
         kv::store_u16(b.data() + kConfig + 30, 3);
       },
       TBX_SUCCESS},
      {"at most 4 frames", [](std::vector<u8>& b) { kv::store_u16(b.data() + kConfig + 30, 4); }, TBX_BAD_MODEL},
      {"skip above the maximum", [](std::vector<u8>& b) { kv::store_u16(b.data() + kConfig + 28, 4); }, TBX_BAD_MODEL},
      {"K = 0", [](std::vector<u8>& b) { kv::store_u16(b.data() + kConfig, 0); }, TBX_BAD_MODEL},
      {"Lu = 99", [](std::vector<u8>& b) { kv::store_u16(b.data() + kConfig + 6, 99); }, TBX_BAD_MODEL},
      {"version 500", [](std::vector<u8>& b) { kv::store_u32(b.data() + 8, 500); }, TBX_FAILURE},
      {"version 5", [](std::vector<u8>& b) { kv::store_u32(b.data() + 8, 5); }, TBX_FAILURE},
      {"payload 1,000,001", [](std::vector<u8>& b) { kv::store_u32(b.data() + 4, 1000001); }, TBX_BAD_MODEL},
      {"payload 1,000,000", [](std::vector<u8>& b) { kv::store_u32(b.data() + 4, 1000000); }, TBX_SUCCESS},
      {"magic", [](std::vector<u8>& b) { kv::store_u32(b.data(), 0x54783602); }, TBX_BAD_MODEL},
      {"decreasing offsets", [](std::vector<u8>& b) { kv::store_u32(b.data() + 12 + 8, 20); }, TBX_BAD_MODEL},
      {"user model offset past the end", [](std::vector<u8>& b) { kv::store_u32(b.data() + 12 + 20, 0xFFFFFFF0u); }, TBX_BAD_MODEL},
      {"K = 2 with a spell area of 1",
       [](std::vector<u8>& b) {
         kv::store_u16(b.data() + kConfig, 2);
         // The section's place is read from the header instead of being hard-coded. It is a body
         // offset, so 12 is added, and the spell area size sits 4 bytes into the section.
         const u32 km = kv::load_u32(b.data() + 12 + 16);
         kv::store_i16(b.data() + 12 + km + 4, 1);
       },
       TBX_BAD_MODEL},
  };
  // A non-fatal check lets the remaining cases run after a failure, with the case name identifying
  // each one.
  for (const Case& c : cases) EXPECT_EQ(decode_patched(c.patch), c.rc) << c.name;
}

TEST(TbxFex, LookupsWorkOnTheFexView) {
  ModelBuilder b;
  b.keyword("hey").keyword("hello");
  // The users differ on purpose: alice has only the second keyword and bob has both, so a pair's
  // index differs from what a full keyword by user grid would give.
  b.user("alice").active("hello");
  b.user("bob").active_all();
  Converted c = convert(b.build());
  ASSERT_EQ(c.rc, TBX_SUCCESS);
  DecodedFex f = decode_fex(c.bytes);
  ASSERT_EQ(f.rc, TBX_SUCCESS);
  const _TBX_ModelType_FEx* m = f.model.get();
  char name[200];
  ASSERT_EQ(tbx_model_get_keyword_spell_v5_FEx(m, 1, name), TBX_SUCCESS);
  EXPECT_STREQ(name, "hello");
  // With two keywords the valid indices are 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(tbx_model_get_keyword_spell_v5_FEx(m, 2, name), TBX_OUT_OF_RANGE);
  ASSERT_EQ(tbx_model_get_user_spell_v5_FEx(m, 1, name), TBX_SUCCESS);
  EXPECT_STREQ(name, "bob");
  u16 index = 0;
  ASSERT_EQ(tbx_model_get_keyword_index_v5_FEx(m, "hello", &index), TBX_SUCCESS);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(tbx_model_get_keyword_index_v5_FEx(m, "nope", &index), TBX_KEYWORD_NOT_FOUND);
  // A failed search also overwrites the output, with 0xFFFF, so the index 1 from the previous
  // lookup does not linger.
  EXPECT_EQ(index, 0xFFFF);
  ASSERT_EQ(tbx_model_get_user_index_v5_FEx(m, "bob", &index), TBX_SUCCESS);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(tbx_model_get_user_index_v5_FEx(m, "carol", &index), TBX_USER_NOT_FOUND);
  // Active pairs in user-major order: (hello, alice) 0, (hey, bob) 1, (hello, bob) 2.
  ASSERT_EQ(tbx_model_get_active_user_index_v5_FEx(m, 1, 1, &index), TBX_SUCCESS);
  EXPECT_EQ(index, 2);
  // Keyword comes before user in the arguments. Here both indices are valid but alice is not
  // active for hey, which is reported separately from an index outside the range such as -1.
  EXPECT_EQ(tbx_model_get_active_user_index_v5_FEx(m, 0, 0, &index), TBX_PAIR_NOT_ACTIVE);
  EXPECT_EQ(tbx_model_get_active_user_index_v5_FEx(m, -1, 0, &index), TBX_OUT_OF_RANGE);
}

}  // namespace
