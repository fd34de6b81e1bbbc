// Field setters by id, their id tables, and the getters of totals and offsets.
//
// Setters are the one way other subsystems put fields into a keyword model. A value setter copies
// one value of the field's width from the given address (any alignment). An array setter checks
// the element count against the model's counts as they stand now (so set count fields before
// their arrays, and per-keyword count arrays before the arrays they size), allocates the new
// array with tbx_malloc on the view (it lives until the model is destroyed), copies the data and
// points the field at it. Results: 0; 1 allocation failed; 5 count mismatch (the model is
// unchanged); 7 data null with a non-zero count, or keyword thresholds while Lk is 0; 9 an
// association or impostor matrix whose sum does not fit 16 bits.
//
// Install order: a setter cannot know how long the arrays already in the model are, so it takes
// each to hold what the counts say now. The arrays sized by a sum read one count array over the
// current counts: 612 to 616 sum their per-keyword count array (607 to 611) over K, 619 sums 618
// over K, 704 sums the association matrix (703) over U x K, 706 the impostor matrix (705) over
// (U + 1) x K. An edit that grows K or U must therefore install each of these count arrays with
// the new counts before the array it sizes (300, then 607 before 612, ..., 618 before 619; 301,
// then 703 before 704 and 705 before 706): run after the count grew, the setter would read the
// old, shorter count array past its end. No other setter reads an array of the model.
//
//   u16 k = 2;                       tbx_model_set_value(m, 300, &k);
//   u16 states[2] = {3, 4};          tbx_model_set_array(m, 607, states, 2);
//   _TBX_KeywordStateTypeV5 s[7];    tbx_model_set_array(m, 612, s, 7);   // 3 + 4 states
#pragma once

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_model.h"

// Field ids of the setters (value ids 100 to 623, array ids 403 to 706), by the field they set.
enum tbx_field_id : u32 {
  TBX_ID_GLOBAL_MAGIC_NUMBER = 100,         // global_header_magic_number
  TBX_ID_GLOBAL_PAYLOAD_BYTES = 101,        // global_header_payload_bytes
  TBX_ID_GLOBAL_MODEL_VERSION = 102,        // global_header_model_version
  TBX_ID_FEATURE_KIND = 200,                // header_feature_kind
  TBX_ID_NUMBER_KEYWORDS = 300,             // configuration_number_keywords (K)
  TBX_ID_NUMBER_USERS = 301,                // configuration_number_users (U)
  TBX_ID_KEYWORD_SENSITIVITY_LEVELS = 302,  // configuration_number_keyword_sensitivity_levels (Lk)
  TBX_ID_USER_SENSITIVITY_LEVELS = 303,     // configuration_number_user_sensitivity_levels (Lu)
  TBX_ID_KEYWORD_GMAP_SCALE = 304,          // configuration_keyword_gmap_scale
  TBX_ID_KEYWORD_GMAP_RATIO = 305,          // configuration_keyword_gmap_ratio
  TBX_ID_USER_GMAP_SCALE = 306,             // configuration_user_gmap_scale
  TBX_ID_USER_GMAP_RATIO = 307,             // configuration_user_gmap_ratio
  TBX_ID_DURATION_SCORE_SCALE = 308,        // configuration_duration_score_scale
  TBX_ID_FRAME_SKIP_RATE = 309,             // configuration_frame_skip_rate
  TBX_ID_MAX_PROCESSING_FRAMES = 310,       // configuration_max_number_of_processing_frame
  TBX_ID_MAX_SMM_BUFFER_SIZE = 311,         // configuration_max_smm_buffer_size
  TBX_ID_FORGETTING_FACTOR = 312,           // configuration_forgetting_factor
  TBX_ID_KEYWORD_STATES = 400,              // num_keyword_physical_states (Nk)
  TBX_ID_KEYWORD_GAUSSIANS = 401,           // num_keyword_physical_states_total_gaussian (Gk)
  TBX_ID_KEYWORD_DIMENSION = 402,           // num_keyword_physical_states_dimension (Dk)
  TBX_ID_KEYWORD_GAUSS_COUNTS = 403,        // keyword_physical_state_gauss_offset
  TBX_ID_KEYWORD_PARAMS = 404,              // keyword_physical_state_inner_product_params
  TBX_ID_USER_STATES = 500,                 // num_user_physical_states (Nu)
  TBX_ID_USER_GAUSSIANS = 501,              // num_user_physical_states_total_gaussian (Gu)
  TBX_ID_USER_DIMENSION = 502,              // num_user_physical_states_dimension (Du)
  TBX_ID_USER_GAUSS_COUNTS = 503,           // user_physical_state_gauss_offset
  TBX_ID_USER_WEIGHTS = 504,                // user_physical_state_weight_gconst
  TBX_ID_USER_MEANS = 505,                  // user_physical_state_means
  TBX_ID_USER_INVVAR = 506,                 // user_physical_state_invvar
  TBX_ID_CHECKPOINT_UNIT = 600,             // keyword_model_check_point_unit_frame_length
  TBX_ID_MIN_DECISION_LENGTHS = 601,        // keyword_model_minimum_decision_lengths
  TBX_ID_MAX_DECISION_LENGTHS = 602,        // keyword_model_maximum_decision_lengths
  TBX_ID_KEYWORD_SPELLS = 603,              // keyword_model_keyword_spells
  TBX_ID_LOCALE_IDS = 604,                  // keyword_model_locale_id_per_keywords
  TBX_ID_KEYWORD_THRESHOLDS = 605,          // keyword_model_keyword_thresholds
  TBX_ID_REJECTION_CONFIDENCE = 606,        // keyword_model_rejection_confidence_thresholds
  TBX_ID_NUM_STATES = 607,                  // keyword_model_number_states_per_keywords
  TBX_ID_NUM_PREV_STATES = 608,             // keyword_model_number_prev_states_per_keywords
  TBX_ID_NUM_DURATION_SCORES = 609,         // keyword_model_number_duration_scores_per_keywords
  TBX_ID_NUM_END_STATES = 610,              // keyword_model_number_end_states_per_keywords
  TBX_ID_NUM_CHECKPOINTS = 611,             // keyword_model_number_checkpoint_per_keywords
  TBX_ID_STATES = 612,                      // keyword_model_states_per_keywords
  TBX_ID_PREV_STATES = 613,                 // keyword_model_prev_states_per_keywords
  TBX_ID_DURATION_SCORES = 614,             // keyword_model_duration_scores
  TBX_ID_END_STATES = 615,                  // keyword_model_end_states
  TBX_ID_CHECKPOINTS = 616,                 // keyword_model_checkpoints
  TBX_ID_REJECTION_FILLER = 617,            // keyword_model_rejection_filler_thresholds
  TBX_ID_NUM_FILLER_STATES = 618,           // keyword_model_number_filler_state_per_keyword
  TBX_ID_FILLER_STATES = 619,               // keyword_model_number_physical_states_index_for_filler
  TBX_ID_KEYWORD_ENDS = 620,                // keyword_model_keyword_ends_per_keywords
  TBX_ID_THRESHOLD_SEEDS = 621,             // keyword_model_user_threshold_seeds_per_keywords
  TBX_ID_REJECTION_WINDOW = 622,            // keyword_model_rejection_window_size
  TBX_ID_USER_DEFINED_FLAGS = 623,          // keyword_model_user_defined_keyword_bit_flags
  TBX_ID_UPDATE_COUNTERS = 700,             // user_model_update_counters
  TBX_ID_USER_THRESHOLDS = 701,             // user_model_thresholds
  TBX_ID_USER_NAMES = 702,                  // user_model_keyword_spells
  TBX_ID_ASSOCIATION = 703,                 // user_model_num_user_state_per_keyword (sets A)
  TBX_ID_PER_USER_STATES = 704,             // user_model_user_physical_state_index_per_user
  TBX_ID_IMPOSTOR_MATRIX = 705,             // user_model_num_impostor_state_per_keyword
  TBX_ID_PER_IMPOSTOR_STATES = 706,         // user_model_user_physical_state_index_per_impostor
};

extern "C" {

typedef u32 (*tbx_set_value_global_func)(_TBX_ModelType* model, const void* value);
typedef u32 (*tbx_set_value_func_v5)(_TBX_ModelTypeV5* view, const void* value);
typedef u32 (*tbx_set_array_func_v5)(_TBX_ModelTypeV5* view, const void* data, u32 count);

// Table entries: {id (the low 32 bits are compared), setter}, 16 bytes each.
struct _TBX_SetValueGlobalEntryType {
  u64 id;
  tbx_set_value_global_func set;
};
struct _TBX_SetValueEntryTypeV5 {
  u64 id;
  tbx_set_value_func_v5 set;
};
struct _TBX_SetArrayEntryTypeV5 {
  u64 id;
  tbx_set_array_func_v5 set;
};

KENVAR_EXPORT extern const _TBX_SetValueGlobalEntryType encode_set_value_func_table_global[3];  // ids 100..102
KENVAR_EXPORT extern const _TBX_SetValueEntryTypeV5 encode_set_value_func_table_v5[22];
KENVAR_EXPORT extern const _TBX_SetArrayEntryTypeV5 encode_set_array_func_table_v5[35];

// Dispatch by id. set_value: ids 100..102 on any version; other ids 2 unless version 5, 3 when
// unknown. set_array: ids 100..102 give 3; 2 unless version 5; 3 when unknown.
KENVAR_EXPORT u32 tbx_model_set_value(_TBX_ModelType* model, u32 id, const void* value);
KENVAR_EXPORT u32 tbx_model_set_array(_TBX_ModelType* model, u32 id, const void* data, u32 count);

// Value setters.
KENVAR_EXPORT u32 set_global_header_magic_number(_TBX_ModelType* model, const void* value);      // 100, u32
KENVAR_EXPORT u32 set_global_header_payload_bytes(_TBX_ModelType* model, const void* value);     // 101, u32
KENVAR_EXPORT u32 set_global_header_model_version(_TBX_ModelType* model, const void* value);     // 102, u32
KENVAR_EXPORT u32 set_header_feature_kind_v5(_TBX_ModelTypeV5* view, const void* value);          // 200, u32
KENVAR_EXPORT u32 set_configuration_number_keywords_v5(_TBX_ModelTypeV5* view, const void* value);  // 300, u16
KENVAR_EXPORT u32 set_configuration_number_users_v5(_TBX_ModelTypeV5* view, const void* value);     // 301, u16
KENVAR_EXPORT u32 set_configuration_number_keyword_sensitivity_levels_v5(_TBX_ModelTypeV5* view, const void* value);  // 302
KENVAR_EXPORT u32 set_configuration_number_user_sensitivity_levels_v5(_TBX_ModelTypeV5* view, const void* value);     // 303
KENVAR_EXPORT u32 set_configuration_keyword_gmap_scale_v5(_TBX_ModelTypeV5* view, const void* value);  // 304, 32 bits
KENVAR_EXPORT u32 set_configuration_keyword_gmap_ratio_v5(_TBX_ModelTypeV5* view, const void* value);  // 305, 32 bits
KENVAR_EXPORT u32 set_configuration_user_gmap_scale_v5(_TBX_ModelTypeV5* view, const void* value);     // 306, 32 bits
KENVAR_EXPORT u32 set_configuration_user_gmap_ratio_v5(_TBX_ModelTypeV5* view, const void* value);     // 307, 32 bits
KENVAR_EXPORT u32 set_configuration_duration_score_scale_v5(_TBX_ModelTypeV5* view, const void* value);  // 308, 16 bits
KENVAR_EXPORT u32 set_configuration_frame_skip_rate_v5(_TBX_ModelTypeV5* view, const void* value);       // 309, u16
KENVAR_EXPORT u32 set_configuration_max_number_of_processing_frame_v5(_TBX_ModelTypeV5* view, const void* value);  // 310
KENVAR_EXPORT u32 set_configuration_max_smm_buffer_size_v5(_TBX_ModelTypeV5* view, const void* value);   // 311, u16
KENVAR_EXPORT u32 set_configuration_forgetting_factor_v5(_TBX_ModelTypeV5* view, const void* value);     // 312, u32
KENVAR_EXPORT u32 set_num_keyword_physical_states_v5(_TBX_ModelTypeV5* view, const void* value);         // 400, u16
KENVAR_EXPORT u32 set_num_keyword_physical_states_total_gaussian_v5(_TBX_ModelTypeV5* view, const void* value);  // 401
KENVAR_EXPORT u32 set_num_keyword_physical_states_dimension_v5(_TBX_ModelTypeV5* view, const void* value);       // 402
KENVAR_EXPORT u32 set_num_user_physical_states_v5(_TBX_ModelTypeV5* view, const void* value);            // 500, u16
KENVAR_EXPORT u32 set_num_user_physical_states_total_gaussian_v5(_TBX_ModelTypeV5* view, const void* value);     // 501
KENVAR_EXPORT u32 set_num_user_physical_states_dimension_v5(_TBX_ModelTypeV5* view, const void* value);          // 502
KENVAR_EXPORT u32 set_keyword_model_check_point_unit_frame_length_v5(_TBX_ModelTypeV5* view, const void* value);  // 600
KENVAR_EXPORT u32 set_keyword_model_user_defined_keyword_bit_flags_v5(_TBX_ModelTypeV5* view, const void* value);  // 623, u64

// Array setters (element type and count rule in brackets).
KENVAR_EXPORT u32 set_keyword_physical_state_gauss_offset_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 403 [u32; Nk or Nk rounded to even]
KENVAR_EXPORT u32 set_keyword_physical_state_inner_product_params_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 404 [i16; Gk x align4(Dk) or Gk x Dk]
KENVAR_EXPORT u32 set_user_physical_state_gauss_offset_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);     // 503 [u32; Nu or even]
KENVAR_EXPORT u32 set_user_physical_state_weight_gconst_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);    // 504 [i32; Gu or Gu rounded to 4]
KENVAR_EXPORT u32 set_user_physical_state_means_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);            // 505 [i16; Gu x align4(Du) or Gu x Du]
KENVAR_EXPORT u32 set_user_physical_state_invvar_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);           // 506
KENVAR_EXPORT u32 set_keyword_model_minimum_decision_lengths_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 601 [u16; K]
KENVAR_EXPORT u32 set_keyword_model_maximum_decision_lengths_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 602
KENVAR_EXPORT u32 set_keyword_model_keyword_spells_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 603 [bytes; exactly K NULs]
KENVAR_EXPORT u32 set_keyword_model_locale_id_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 604 [u16; K]
KENVAR_EXPORT u32 set_keyword_model_keyword_thresholds_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);      // 605 [i16; K x Lk]
KENVAR_EXPORT u32 set_keyword_model_rejection_confidence_thresholds_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 606
KENVAR_EXPORT u32 set_keyword_model_number_states_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 607
KENVAR_EXPORT u32 set_keyword_model_number_prev_states_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 608
KENVAR_EXPORT u32 set_keyword_model_number_duration_scores_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 609
KENVAR_EXPORT u32 set_keyword_model_number_end_states_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 610
KENVAR_EXPORT u32 set_keyword_model_number_checkpoint_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 611
KENVAR_EXPORT u32 set_keyword_model_states_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 612 [8-byte records; Ss]
KENVAR_EXPORT u32 set_keyword_model_prev_states_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 613 [i16; Sp]
KENVAR_EXPORT u32 set_keyword_model_duration_scores_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 614 [i16; Sd]
KENVAR_EXPORT u32 set_keyword_model_end_states_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);       // 615 [u16; Se]
KENVAR_EXPORT u32 set_keyword_model_checkpoints_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);      // 616 [16-byte records; Sc]
KENVAR_EXPORT u32 set_keyword_model_rejection_filler_thresholds_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 617 [K]
KENVAR_EXPORT u32 set_keyword_model_number_filler_state_per_keyword_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 618 [K]
KENVAR_EXPORT u32 set_keyword_model_number_physical_states_index_for_filler_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 619 [Sf]
KENVAR_EXPORT u32 set_keyword_model_keyword_ends_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 620 [8-byte records; K]
KENVAR_EXPORT u32 set_keyword_model_user_threshold_seeds_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 621 [32-byte; K]
KENVAR_EXPORT u32 set_keyword_model_rejection_window_size_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 622 [u16; K]
KENVAR_EXPORT u32 set_user_model_update_counters_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 700 [u16; A]
KENVAR_EXPORT u32 set_user_model_thresholds_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);       // 701 [i16; A x Lu]
KENVAR_EXPORT u32 set_user_model_keyword_spells_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);   // 702 [bytes; exactly U NULs]
KENVAR_EXPORT u32 set_user_model_num_user_state_per_keyword_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 703 [u16; U x K], sets A
KENVAR_EXPORT u32 set_user_model_user_physical_state_index_per_user_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 704 [sum of 703]
KENVAR_EXPORT u32 set_user_model_num_impostor_state_per_keyword_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 705 [(U+1) x K]
KENVAR_EXPORT u32 set_user_model_user_physical_state_index_per_impostor_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);  // 706 [sum of 705]

// In no table; they store nothing. 1 when n is K (Ss), else 5.
KENVAR_EXPORT u32 set_keyword_model_number_inital_score_per_keywords_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);
KENVAR_EXPORT u32 set_keyword_model_duration_ranges_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);
KENVAR_EXPORT u32 set_keyword_model_initial_probabilities_v5(_TBX_ModelTypeV5* view, const void* data, u32 n);

// Getters (no version check). Sums are taken over the count arrays in the model.
KENVAR_EXPORT u32 tbx_model_keyword_physical_state_get_gauss_offset(const _TBX_ModelType* model, u16 s);  // 0xFFFFFFFF when s >= Nk
KENVAR_EXPORT u32 tbx_model_user_physical_state_get_gauss_offset(const _TBX_ModelType* model, u16 s);     // 0xFFFFFFFF when s >= Nu
KENVAR_EXPORT u32 tbx_model_get_keyword_model_total_num_states(const _TBX_ModelType* model);
KENVAR_EXPORT u32 tbx_model_get_keyword_model_states_offset(const _TBX_ModelType* model, u16 k);  // sum over keywords before min(k, K)
KENVAR_EXPORT u32 tbx_model_get_keyword_model_total_num_prev_states(const _TBX_ModelType* model);
KENVAR_EXPORT u32 tbx_model_get_keyword_model_prev_states_offset(const _TBX_ModelType* model, u16 k);
KENVAR_EXPORT u32 tbx_model_get_keyword_model_total_num_duration_scores(const _TBX_ModelType* model);
KENVAR_EXPORT u32 tbx_model_get_keyword_model_duration_scores_offset(const _TBX_ModelType* model, u16 k);
KENVAR_EXPORT u32 tbx_model_get_keyword_model_total_num_end_states(const _TBX_ModelType* model);
KENVAR_EXPORT u32 tbx_model_get_keyword_model_end_states_offset(const _TBX_ModelType* model, u16 k);
KENVAR_EXPORT u32 tbx_model_get_keyword_model_total_num_checkpoints(const _TBX_ModelType* model);
KENVAR_EXPORT u32 tbx_model_get_keyword_model_checkpoints_offset(const _TBX_ModelType* model, u16 k);
KENVAR_EXPORT u32 tbx_model_get_user_model_total_num_user_physical_states(const _TBX_ModelType* model);      // sum of U x K
KENVAR_EXPORT u32 tbx_model_get_user_model_total_num_impostor_physical_states(const _TBX_ModelType* model);  // sum of (U+1) x K
// 1 when the pair (keyword k, user u) is active, 0 when not; 0xFFFFFFFF when k >= K or u >= U.
KENVAR_EXPORT u32 tbx_model_get_keyword_user_association(const _TBX_ModelType* model, u16 k, u16 u);

}  // extern "C"
