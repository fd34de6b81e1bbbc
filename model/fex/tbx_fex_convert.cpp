// Conversion of a serialized version-5 keyword model into a new FEx buffer in one pass: the
// exact size first, one allocation, then every section written once in file order, integers
// copied and fixed-point values converted to floats in real units.
//
// The input is checked with the version-5 decoder first, so every offset and count the
// conversion reads lies inside the input; the decoded view only locates the arrays.
#include <cstdlib>
#include <cstring>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_layout.h"
#include "tbx/tbx_fex.h"

using namespace tbx_layout;

namespace {

// Conversion factors (exact powers of two).
constexpr float kQ31 = 1.0f / 2147483648.0f;
constexpr float kQ28 = 1.0f / 268435456.0f;
constexpr float kQ20 = 1.0f / 1048576.0f;
constexpr float kQ15 = 1.0f / 32768.0f;
constexpr float kQ11 = 1.0f / 2048.0f;
constexpr float kQ10 = 1.0f / 1024.0f;
constexpr float kQ7 = 1.0f / 128.0f;
constexpr float kQ6 = 1.0f / 64.0f;
constexpr float kQ4 = 1.0f / 16.0f;
constexpr float kQ3 = 1.0f / 8.0f;

// The integer rounded to the nearest float, then scaled.
inline float convert(i32 v, float factor) { return static_cast<float>(v) * factor; }

// Sections of the FEx buffer, in bytes.
struct FexSizes {
  u64 keyword_physical_states, user_physical_states, keyword_model, user_model, total;
};

FexSizes fex_sizes(const _TBX_ModelTypeV5& v) {
  const _TBX_KeywordPhysicalStateTypeV5& k = v.keyword_physical_state;
  const _TBX_UserPhysicalStateTypeV5& u = v.user_physical_state;
  FexSizes s;
  s.keyword_physical_states = keyword_physical_state_layout(k.num_keyword_physical_states,
                                                            k.num_keyword_physical_states_total_gaussian,
                                                            k.num_keyword_physical_states_dimension, kFormFEx)
                                  .end;
  s.user_physical_states = user_physical_state_layout(u.num_user_physical_states,
                                                      u.num_user_physical_states_total_gaussian,
                                                      u.num_user_physical_states_dimension, kFormFEx)
                               .end;
  s.keyword_model = keyword_model_layout(keyword_model_counts(&v), kFormFEx).size;
  s.user_model = user_model_layout(user_model_counts(&v), kFormFEx).size;
  s.total = TBX_GLOBAL_HEADER_BYTES + TBX_FEX_KEYWORD_PHYSICAL_STATE_OFFSET + s.keyword_physical_states +
            s.user_physical_states + s.keyword_model + s.user_model;
  return s;
}

// Checks the input and decodes its version-5 view (arrays located in place, nothing copied).
u32 decode_input(const u8* model, u32 size, _TBX_ModelType* decoded) {
  if (model == nullptr) return TBX_FAILURE;
  if (size < TBX_GLOBAL_HEADER_BYTES || kv::load_u32(model + 8) != 5) return TBX_BAD_MODEL;
  return tbx_model_decoder(model, size, decoded) == TBX_SUCCESS ? TBX_SUCCESS : TBX_BAD_MODEL;
}

// Writes forward from a position in a zero-filled buffer.
class Writer {
 public:
  explicit Writer(u8* out) : out_(out) {}

  u64 pos() const { return pos_; }
  void skip(u64 n) { pos_ += n; }
  void u16_(u16 v) {
    kv::store_u16(out_ + pos_, v);
    pos_ += 2;
  }
  void u32_(u32 v) {
    kv::store_u32(out_ + pos_, v);
    pos_ += 4;
  }
  void u64_(u64 v) {
    kv::store_u64(out_ + pos_, v);
    pos_ += 8;
  }
  void f32_(float v) {
    kv::store_f32(out_ + pos_, v);
    pos_ += 4;
  }
  void bytes(const void* src, u64 n) {
    if (n != 0) std::memcpy(out_ + pos_, src, n);
    pos_ += n;
  }
  // An array occupying align4 of its byte length, the rest zero.
  void padded(const void* src, u64 n) {
    bytes(src, n);
    skip(align4(n) - n);
  }
  template <typename T>
  void converted(const T* src, u64 n, float factor) {
    u8* p = out_ + pos_;
    for (u64 i = 0; i < n; ++i) kv::store_f32(p + 4 * i, convert(src[i], factor));
    pos_ += 4 * n;
  }
  // Zero bytes up to a multiple of 8 from the section start.
  void end_section(u64 start) { pos_ = start + align8(pos_ - start); }

 private:
  u8* out_;
  u64 pos_ = 0;
};

void write_configuration(Writer& w, const _TBX_ConfigurationTypeV5& c) {
  w.u16_(c.configuration_number_keywords);
  w.u16_(c.configuration_number_users);
  w.u16_(c.configuration_number_keyword_sensitivity_levels);
  w.u16_(c.configuration_number_user_sensitivity_levels);
  w.f32_(convert(c.configuration_keyword_gmap_scale, kQ31));
  w.f32_(convert(c.configuration_keyword_gmap_ratio, kQ28));
  w.f32_(convert(c.configuration_user_gmap_scale, kQ31));
  w.f32_(convert(c.configuration_user_gmap_ratio, kQ28));
  w.f32_(convert(c.configuration_duration_score_scale, kQ10));
  w.u16_(c.configuration_frame_skip_rate);
  w.u16_(c.configuration_max_number_of_processing_frame);
  w.u16_(c.configuration_max_smm_buffer_size);
  w.skip(2);
  w.f32_(convert(static_cast<i32>(c.configuration_forgetting_factor), kQ31));
  w.u16_(c.configuration_number_active_user_models);
  w.skip(2);  // the ensemble flag and the reserved byte are not carried
}

void write_keyword_physical_states(Writer& w, const _TBX_KeywordPhysicalStateTypeV5& s) {
  const u64 start = w.pos();
  w.u32_(s.keyword_physical_state_magic_number);
  w.u16_(s.num_keyword_physical_states);
  w.u16_(s.num_keyword_physical_states_total_gaussian);
  w.u16_(s.num_keyword_physical_states_dimension);
  w.skip(6);
  w.bytes(s.keyword_physical_state_gauss_offset, align8(4 * u64{s.num_keyword_physical_states}));
  w.converted(s.keyword_physical_state_inner_product_params,
              u64{s.num_keyword_physical_states_total_gaussian} * align4(s.num_keyword_physical_states_dimension), kQ4);
  w.end_section(start);
}

void write_user_physical_states(Writer& w, const _TBX_UserPhysicalStateTypeV5& s) {
  const u64 start = w.pos();
  const u64 gu = s.num_user_physical_states_total_gaussian;
  const u64 rows = gu * align4(s.num_user_physical_states_dimension);
  w.u32_(s.user_physical_state_magic_number);
  w.u16_(s.num_user_physical_states);
  w.u16_(s.num_user_physical_states_total_gaussian);
  w.u16_(s.num_user_physical_states_dimension);
  w.skip(6);
  w.bytes(s.user_physical_state_gauss_offset, align8(4 * u64{s.num_user_physical_states}));
  w.converted(s.user_physical_state_weight_gconst, align4(gu), kQ4);  // the padding values too
  w.converted(s.user_physical_state_means, rows, kQ11);
  w.converted(s.user_physical_state_invvar, rows, kQ7);
  w.end_section(start);
}

void write_keyword_model(Writer& w, const _TBX_ModelTypeV5& v) {
  const _TBX_KeywordModelTypeV5& m = v.keyword_model;
  const KeywordModelCounts c = keyword_model_counts(&v);
  const u64 start = w.pos();
  w.u32_(m.keyword_model_magic_number);
  w.u16_(static_cast<u16>(m.keyword_model_keyword_spells_bytes));
  w.u16_(m.keyword_model_check_point_unit_frame_length);
  w.u64_(m.keyword_model_user_defined_keyword_bit_flags);
  w.bytes(m.keyword_model_minimum_decision_lengths, 2 * c.k);
  w.bytes(m.keyword_model_maximum_decision_lengths, 2 * c.k);
  w.bytes(m.keyword_model_keyword_spell_lengths, 2 * c.k);
  w.bytes(m.keyword_model_keyword_spells, c.s);
  w.bytes(m.keyword_model_locale_id_per_keywords, 2 * c.k);
  w.converted(m.keyword_model_keyword_thresholds, c.k * c.lk, kQ15);
  w.converted(m.keyword_model_rejection_confidence_thresholds, c.k, kQ15);
  w.bytes(m.keyword_model_number_states_per_keywords, 2 * c.k);
  w.bytes(m.keyword_model_number_prev_states_per_keywords, 2 * c.k);
  w.bytes(m.keyword_model_number_duration_scores_per_keywords, 2 * c.k);
  w.bytes(m.keyword_model_number_end_states_per_keywords, 2 * c.k);
  w.padded(m.keyword_model_number_checkpoint_per_keywords, 2 * c.k);
  w.bytes(m.keyword_model_states_per_keywords, 8 * c.ss);
  w.padded(m.keyword_model_prev_states_per_keywords, 2 * c.sp);
  w.converted(m.keyword_model_duration_scores, c.sd, kQ3);
  w.padded(m.keyword_model_end_states, 2 * c.se);
  w.bytes(m.keyword_model_checkpoints, 16 * c.sc);
  w.converted(m.keyword_model_rejection_filler_thresholds, c.k, kQ11);
  w.padded(m.keyword_model_number_filler_state_per_keyword, 2 * c.k);
  w.padded(m.keyword_model_number_physical_states_index_for_filler, 2 * c.sf);
  w.bytes(m.keyword_model_keyword_ends_per_keywords, 8 * c.k);
  w.padded(m.keyword_model_rejection_window_size, 2 * c.k);
  for (u64 k = 0; k < c.k; ++k) w.converted(m.keyword_model_user_threshold_seeds_per_keywords[k].words, 8, kQ20);
  w.end_section(start);
}

void write_user_model(Writer& w, const _TBX_ModelTypeV5& v) {
  const _TBX_UserModelTypeV5& m = v.user_model;
  const UserModelCounts c = user_model_counts(&v);
  const u64 start = w.pos();
  w.u32_(m.user_model_magic_number);
  w.u16_(m.user_model_keyword_spells_bytes);
  w.skip(2);
  w.padded(m.user_model_keyword_spell_lengths, 2 * c.u);
  w.bytes(m.user_model_keyword_spells, c.su);
  w.padded(m.user_model_num_user_state_per_keyword, 2 * c.u * c.k);
  w.padded(m.user_model_user_physical_state_index_per_user, 2 * c.a);
  w.padded(m.user_model_num_impostor_state_per_keyword, 2 * (c.u + 1) * c.k);
  w.padded(m.user_model_user_physical_state_index_per_impostor, 2 * c.i);
  w.padded(m.user_model_update_counters, 2 * c.a);
  w.converted(m.user_model_thresholds, c.a * c.lu, kQ6);
  w.end_section(start);
}

// The bounded conversion; `model` is an accepted version-5 model decoded in `decoded`.
u32 convert_decoded(const _TBX_ModelType& decoded, u8** out, u32* outSize) {
  const _TBX_ModelTypeV5& v = decoded.v5;
  const FexSizes sizes = fex_sizes(v);
  // The FEx payload field holds the whole buffer: a larger model could not be read back.
  if (sizes.total > TBX_MAX_PAYLOAD_BYTES) return TBX_BAD_MODEL;
  const u32 size = static_cast<u32>(sizes.total);
  auto* buffer = static_cast<u8*>(std::calloc(size, 1));
  if (buffer == nullptr) return TBX_FAILURE;

  Writer w(buffer);
  w.u32_(decoded.global_header_magic_number);
  w.u32_(size);  // the whole buffer, header included
  w.u32_(TBX_FEX_VERSION);

  // Section header: offsets from the body start.
  const u64 kp = TBX_FEX_KEYWORD_PHYSICAL_STATE_OFFSET;
  const u64 up = kp + sizes.keyword_physical_states;
  const u64 km = up + sizes.user_physical_states;
  const u64 um = km + sizes.keyword_model;
  w.u32_(v.header.header_feature_kind);
  w.u32_(TBX_HEADER_BYTES_V5);
  w.u32_(static_cast<u32>(kp));
  w.u32_(static_cast<u32>(up));
  w.u32_(static_cast<u32>(km));
  w.u32_(static_cast<u32>(um));
  w.u32_(0);  // header_reserved

  write_configuration(w, v.configuration);
  w.skip(4);
  write_keyword_physical_states(w, v.keyword_physical_state);
  write_user_physical_states(w, v.user_physical_state);
  write_keyword_model(w, v);
  write_user_model(w, v);

  const u64 layout_end = align8(TBX_GLOBAL_HEADER_BYTES + um + sizes.user_model);
  if (w.pos() != size || layout_end != size) {
    std::free(buffer);
    return TBX_OUT_OF_RANGE;  // the buffer written does not have the estimated size
  }
  *out = buffer;
  *outSize = size;
  return TBX_SUCCESS;
}

// Size of the input a buffer without a size claims to be: 12 + payload, 0 when the header does
// not open a version-5 keyword model.
u32 claimed_size(const u8* model) {
  _TBX_GlobalHeaderType h{};
  if (tbx_model_global_header_decoder(model, TBX_GLOBAL_HEADER_BYTES, &h) != TBX_SUCCESS) return 0;
  if (h.global_header_model_version != 5) return 0;
  return TBX_GLOBAL_HEADER_BYTES + h.global_header_payload_bytes;
}

}  // namespace

extern "C" {

u32 tbx_model_convert_v5_to_fex_get_size(const u8* model, u32 size) {
  _TBX_ModelType decoded{};
  if (decode_input(model, size, &decoded) != TBX_SUCCESS) return 0;
  const u64 total = fex_sizes(decoded.v5).total;
  return total > 0xFFFFFFFFull ? 0 : static_cast<u32>(total);
}

u32 tbx_model_convert_v5_to_fex(const u8* model, u32 size, u8** out, u32* outSize) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || outSize == nullptr) return TBX_FAILURE;
  _TBX_ModelType decoded{};
  const u32 rc = decode_input(model, size, &decoded);
  if (rc != TBX_SUCCESS) return rc;
  return convert_decoded(decoded, out, outSize);
}

u32 EstimateConvertedModelMemorySize(const u8* model) {
  if (model == nullptr) return 0;
  return tbx_model_convert_v5_to_fex_get_size(model, claimed_size(model));
}

u32 tbx_model_convert_v5_to_fex_direct(const u8* model, u32 /*second*/, u8** out, u32* outSize) {
  if (out != nullptr) *out = nullptr;
  if (model == nullptr) return TBX_FAILURE;
  if (kv::load_u32(model + 8) != 5) return TBX_BAD_MODEL;
  const u32 size = claimed_size(model);
  if (size == 0) return TBX_BAD_MODEL;
  return tbx_model_convert_v5_to_fex(model, size, out, outSize);
}

}  // extern "C"
