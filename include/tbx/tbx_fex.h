// FEx keyword models (version 501): the version-5 model with its fixed-point values held as
// 32-bit floats in real units and a few u16 arrays padded to 4-byte multiples. The float
// detector runs them; they are produced whole from a version-5 model by the conversion below and
// never edited.
//
// Layout (body offsets; every section a multiple of 8 bytes long as the conversion writes it):
// section header at 0 (as version 5), configuration at 28 (44 bytes, table below), 4 zero bytes,
// keyword physical states at 76, then user physical states, keyword model and user model back to
// back, found through the section header's offsets. The global header is version 5's with
// version 501; a converted model stores the size of the whole buffer, header included, in the
// payload field.
//
// Configuration (44 bytes): u16 K, U, Lk, Lu; f32 keyword gmap scale, keyword gmap ratio, user
// gmap scale, user gmap ratio, duration score scale; u16 frame skip rate, maximum number of
// processing frames, maximum SMM buffer size; 2 zero bytes; f32 forgetting factor; u16 A;
// 2 zero bytes.
//
// Floats sit at any alignment inside the buffer (an odd spell area shifts everything after it),
// so the view's arrays use kv::le_f32 and the other one-byte-aligned element types of
// kenvar/unaligned.h. The decoders are bounded like the version-5 ones: every section, array and
// list entry they read lies inside the bytes they are given, or the model is refused with 9.
//
//   u8* fex = nullptr; u32 fex_size = 0;
//   if (tbx_model_convert_v5_to_fex(v5_bytes, v5_size, &fex, &fex_size) == TBX_SUCCESS) {
//     _TBX_ModelType_FEx m{};
//     tbx_model_decoder_FEx_sized(fex, fex_size, &m);   // the view points into fex
//     ...
//     free(fex);
//   }
#pragma once

#include <cstddef>

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_model.h"

inline constexpr u32 TBX_FEX_VERSION = 501u;
inline constexpr u32 TBX_CONFIGURATION_BYTES_FEX = 44u;
inline constexpr u32 TBX_FEX_KEYWORD_PHYSICAL_STATE_OFFSET = 76u;  // body offset the conversion uses

// Configuration (44 bytes).
struct _TBX_ConfigurationType_FEx {
  u16 configuration_number_keywords;                    // K, not 0
  u16 configuration_number_users;                       // U
  u16 configuration_number_keyword_sensitivity_levels;  // Lk, 100
  u16 configuration_number_user_sensitivity_levels;     // Lu, 100
  float configuration_keyword_gmap_scale;               // not negative (-0.0 passes)
  float configuration_keyword_gmap_ratio;
  float configuration_user_gmap_scale;
  float configuration_user_gmap_ratio;
  float configuration_duration_score_scale;
  u16 configuration_frame_skip_rate;                    // at most the next field
  u16 configuration_max_number_of_processing_frame;     // at most 3
  u16 configuration_max_smm_buffer_size;
  u16 configuration_zero_34;
  float configuration_forgetting_factor;
  u16 configuration_number_active_user_models;          // A
  u16 configuration_zero_42;
};
static_assert(sizeof(_TBX_ConfigurationType_FEx) == TBX_CONFIGURATION_BYTES_FEX);
static_assert(offsetof(_TBX_ConfigurationType_FEx, configuration_keyword_gmap_scale) == 8);
static_assert(offsetof(_TBX_ConfigurationType_FEx, configuration_duration_score_scale) == 24);
static_assert(offsetof(_TBX_ConfigurationType_FEx, configuration_frame_skip_rate) == 28);
static_assert(offsetof(_TBX_ConfigurationType_FEx, configuration_forgetting_factor) == 36);
static_assert(offsetof(_TBX_ConfigurationType_FEx, configuration_number_active_user_models) == 40);

// Keyword physical states (magic 0x64159386).
struct _TBX_KeywordPhysicalStateType_FEx {
  u32 keyword_physical_state_magic_number;
  u16 num_keyword_physical_states;                 // Nk
  u16 num_keyword_physical_states_total_gaussian;  // Gk
  u16 num_keyword_physical_states_dimension;       // Dk
  u16 keyword_physical_state_reserved[3];          // the rest of the head
  kv::le_u32* keyword_physical_state_gauss_offset;            // Gaussians per state, Nk
  kv::le_f32* keyword_physical_state_inner_product_params;    // Gk rows of align4(Dk)
};

// User physical states (magic 0x64159387).
struct _TBX_UserPhysicalStateType_FEx {
  u32 user_physical_state_magic_number;
  u16 num_user_physical_states;                 // Nu
  u16 num_user_physical_states_total_gaussian;  // Gu
  u16 num_user_physical_states_dimension;       // Du
  u16 user_physical_state_reserved[3];
  kv::le_u32* user_physical_state_gauss_offset;   // Gaussians per state, Nu
  kv::le_f32* user_physical_state_weight_gconst;  // align4(Gu)
  kv::le_f32* user_physical_state_means;          // Gu rows of align4(Du)
  kv::le_f32* user_physical_state_invvar;         // Gu rows of align4(Du)
};

// User threshold seed (32 bytes per keyword): the eight words of the version-5 record, each
// converted from Q20; words 2 and 3 are the mean and spread of the user score.
struct _UserThresholdSeedType_FEx {
  kv::le_f32 words[8];
};
static_assert(sizeof(_UserThresholdSeedType_FEx) == 32 && alignof(_UserThresholdSeedType_FEx) == 1);

// Keyword model (magic 0x64159388); the pointers in the file's order.
struct _TBX_KeywordModelType_FEx {
  u32 keyword_model_magic_number;
  i16 keyword_model_keyword_spells_bytes;  // S
  u16 keyword_model_check_point_unit_frame_length;
  u64 keyword_model_user_defined_keyword_bit_flags;
  kv::le_u16* keyword_model_minimum_decision_lengths;             // K
  kv::le_u16* keyword_model_maximum_decision_lengths;             // K
  kv::le_u16* keyword_model_keyword_spell_lengths;                // K
  char* keyword_model_keyword_spells;                             // S bytes
  kv::le_u16* keyword_model_locale_id_per_keywords;               // K
  kv::le_f32* keyword_model_keyword_thresholds;                   // K x Lk
  kv::le_f32* keyword_model_rejection_confidence_thresholds;      // K
  kv::le_u16* keyword_model_number_states_per_keywords;           // K
  kv::le_u16* keyword_model_number_prev_states_per_keywords;      // K
  kv::le_u16* keyword_model_number_duration_scores_per_keywords;  // K
  kv::le_u16* keyword_model_number_end_states_per_keywords;       // K
  kv::le_u16* keyword_model_number_checkpoint_per_keywords;       // K, padded
  _TBX_KeywordStateTypeV5* keyword_model_states_per_keywords;     // Ss
  kv::le_i16* keyword_model_prev_states_per_keywords;             // Sp, padded
  kv::le_f32* keyword_model_duration_scores;                      // Sd
  kv::le_u16* keyword_model_end_states;                           // Se, padded
  _TBX_CheckpointTypeV5* keyword_model_checkpoints;               // Sc
  kv::le_f32* keyword_model_rejection_filler_thresholds;          // K
  kv::le_u16* keyword_model_number_filler_state_per_keyword;      // K, padded
  kv::le_u16* keyword_model_number_physical_states_index_for_filler;  // Sf, padded
  _TBX_KeywordEndTypeV5* keyword_model_keyword_ends_per_keywords;     // K
  kv::le_u16* keyword_model_rejection_window_size;                    // K, padded
  _UserThresholdSeedType_FEx* keyword_model_user_threshold_seeds_per_keywords;  // K
};

// User model (magic 0x64159389).
struct _TBX_UserModelType_FEx {
  u32 user_model_magic_number;
  u16 user_model_keyword_spells_bytes;  // Su
  u16 user_model_reserved;              // the u16 after Su
  kv::le_u16* user_model_update_counters;                        // A, padded
  kv::le_f32* user_model_thresholds;                             // A x Lu
  kv::le_u16* user_model_keyword_spell_lengths;                  // U, padded
  char* user_model_keyword_spells;                               // Su bytes
  kv::le_u16* user_model_num_user_state_per_keyword;             // U x K, padded
  kv::le_u16* user_model_user_physical_state_index_per_user;     // A, padded
  kv::le_u16* user_model_num_impostor_state_per_keyword;         // (U+1) x K, padded
  kv::le_u16* user_model_user_physical_state_index_per_impostor; // I, padded
};

// The FEx view: the version-5 view's members under the same names.
struct _TBX_ModelTypeV5_FEx {
  _TBX_HeaderTypeV5 header;
  _TBX_ConfigurationType_FEx configuration;
  _TBX_KeywordPhysicalStateType_FEx keyword_physical_state;
  _TBX_UserPhysicalStateType_FEx user_physical_state;
  _TBX_KeywordModelType_FEx keyword_model;
  _TBX_UserModelType_FEx user_model;
};
static_assert(offsetof(_TBX_ModelTypeV5_FEx, configuration) == 28);

// The decoded FEx model, zero-filled at creation.
struct _TBX_ModelType_FEx {
  u32 global_header_magic_number;
  u32 global_header_payload_bytes;
  u32 global_header_model_version;
  _TBX_ModelTypeV5_FEx fex;
};

extern "C" {

// ---- Decoding (codec codes; the view may be partly filled after a failure) ----------------

// Global header, then the body through tbx_model_decoder_top_FEx_sized, bounded by size - 12
// bytes. 9 for size < 12, a wrong magic or a payload above 1,000,000 (the payload field is not
// compared with size: a converted model counts the header in it); 1 for a version other than 501.
u32 tbx_model_decoder_FEx_sized(const u8* buffer, u32 size, _TBX_ModelType_FEx* model);
// A whole FEx body of `size` bytes: the version-5 checks on the FEx widths, no ensemble rule.
u32 tbx_model_decoder_top_FEx_sized(const u8* body, u32 size, _TBX_ModelTypeV5_FEx* view);

// The forms without a size trust the buffer to hold what the model announces, and check
// everything within it as the sized forms do. tbx_model_decoder_FEx reads the global header
// first and bounds the body by its payload field, which for an FEx model counts the whole
// buffer, header included. A body or section decoder is bounded by the format's limit of
// 1,000,000 bytes; the section header and the configuration by their own 28 and 44 bytes.
KENVAR_EXPORT u32 tbx_model_decoder_FEx(const u8* buffer, _TBX_ModelType_FEx* model);
// tbx_model_global_header_decoder on the 12 header bytes.
KENVAR_EXPORT u32 tbx_model_global_header_decoder_FEx(const u8* buffer, _TBX_GlobalHeaderType* header);
// The section header with the version-5 checks.
KENVAR_EXPORT u32 tbx_model_header_decoder_FEx(const u8* body, _TBX_ModelTypeV5_FEx* view);
KENVAR_EXPORT u32 tbx_model_decoder_top_FEx(const u8* body, _TBX_ModelTypeV5_FEx* view);
// One section each. The keyword-model and user-model decoders read K, U, Lk, Lu, A and Nk from
// the view: decode the configuration and the keyword physical states first.
KENVAR_EXPORT u32 tbx_model_configuration_decoder_FEx(const u8* configuration, _TBX_ModelTypeV5_FEx* view);
KENVAR_EXPORT u32 tbx_model_keyword_physical_state_decoder_FEx(const u8* section, _TBX_ModelTypeV5_FEx* view);
KENVAR_EXPORT u32 tbx_model_user_physical_state_decoder_FEx(const u8* section, _TBX_ModelTypeV5_FEx* view);
KENVAR_EXPORT u32 tbx_model_keyword_model_decoder_FEx(const u8* section, _TBX_ModelTypeV5_FEx* view);
KENVAR_EXPORT u32 tbx_model_user_model_decoder_FEx(const u8* section, _TBX_ModelTypeV5_FEx* view);

// ---- Lookups (the common work of the tbx_lookup.h forms, on an FEx model) -----------------

KENVAR_EXPORT u32 tbx_model_get_keyword_spell_v5_FEx(const _TBX_ModelType_FEx* model, i16 index, char* out);
KENVAR_EXPORT u32 tbx_model_get_user_spell_v5_FEx(const _TBX_ModelType_FEx* model, i16 index, char* out);
KENVAR_EXPORT u32 tbx_model_get_keyword_index_v5_FEx(const _TBX_ModelType_FEx* model, const char* name, u16* index);
KENVAR_EXPORT u32 tbx_model_get_user_index_v5_FEx(const _TBX_ModelType_FEx* model, const char* name, u16* index);
KENVAR_EXPORT u32 tbx_model_get_active_user_index_v5_FEx(const _TBX_ModelType_FEx* model, i16 keyword, i16 user, u16* index);

// ---- Conversion from version 5 ------------------------------------------------------------
//
// The version-5 input is checked with the version-5 decoder first; a model it refuses is
// refused with 9. The result is one C-heap buffer (release it with free) of exactly the
// estimated size, whose payload field holds that size.

// Size of the FEx buffer the conversion makes of the version-5 model in the `size` bytes at
// `model`; 0 for a null model or one the conversion refuses.
u32 tbx_model_convert_v5_to_fex_get_size(const u8* model, u32 size);
// Converts the version-5 model in the `size` bytes at `model`. 0 with *out and *outSize set;
// 1 null argument, allocation failure; 9 not a valid version-5 model (also size < 12 or
// 12 + payload > size), or one whose FEx form would pass the 1,000,000-byte payload limit; 8 the
// written buffer does not have the estimated size. *out is set to
// null first and stays null on failure.
u32 tbx_model_convert_v5_to_fex(const u8* model, u32 size, u8** out, u32* outSize);

// The forms without a size: the buffer is trusted to hold the 12 + payload bytes its global
// header announces (the global header is checked first), and everything is bounded by them.
KENVAR_EXPORT u32 EstimateConvertedModelMemorySize(const u8* model);
// `second` is accepted and not read.
KENVAR_EXPORT u32 tbx_model_convert_v5_to_fex_direct(const u8* model, u32 second, u8** out, u32* outSize);

}  // extern "C"
