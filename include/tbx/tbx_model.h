// Decoded keyword models: the records, the codec result codes and the format constants.
//
// A keyword model travels as one byte buffer: the 12-byte global header, then a versioned body.
// `_TBX_ModelType` is the decoded model (all versions); `_TBX_ModelTypeV5` is its version-5 view
// and `_TBX_ModelTypeV4` the view of versions 1 to 4. Decoding is in place: every array pointer
// of a view points into the decoded buffer (which must stay alive and unmoved) or into a block on
// the model's allocation list (tbx_memory.h).
//
// Alignment. The format puts arrays at any byte offset (an odd spell-area size shifts every
// later u16 array, the seed records need not be 4-aligned, and a reader accepts any section
// offsets), so the array pointers of a view use the one-byte-aligned little-endian element types
// of kenvar/unaligned.h (`kv::le_u16` and friends) and the record types below, whose members are
// all one-byte aligned. Indexing reads and writes through kv::load_le / kv::store_le; nothing is
// ever accessed misaligned, whatever the buffer's address. Scalars copied into a view (header,
// configuration, counts) are plain typed fields.
//
// Untrusted input. The decoders check every offset, array extent, spell walk and list entry they
// read against the body length they are given and refuse a model reaching outside it with
// TBX_BAD_MODEL (9). Beyond that they check only what the format's rules say; in particular a
// physical-state index equal to Nk passes. Every consumer that indexes an array with a value
// taken from a model checks that index where it uses it.
#pragma once

#include <cstddef>

#include "kenvar/unaligned.h"
#include "kenvar/kenvar_types.h"

// Codec result codes, returned by every codec function of the model subsystem.
enum tbx_result : u32 {
  TBX_SUCCESS = 0,
  TBX_FAILURE = 1,             // allocation failed, version outside 1..5, no UBM, index walk off its array
  TBX_WRONG_VERSION = 2,       // the operation needs a version-5 model
  TBX_UNKNOWN_ID = 3,          // unknown field id in a set-by-id call
  TBX_CODE_4 = 4,              // not produced
  TBX_COUNT_MISMATCH = 5,      // an array's element count does not fit the model's counts
  TBX_CODE_6 = 6,              // not produced
  TBX_NULL_ARGUMENT = 7,       // a required pointer or name is null
  TBX_OUT_OF_RANGE = 8,        // index out of range
  TBX_BAD_MODEL = 9,           // inconsistent model, or an edit refused for an ensemble model
  TBX_CODE_10 = 10,            // not produced
  TBX_LAST_KEYWORD = 11,       // the only keyword of a model cannot be deleted
  TBX_KEYWORD_NOT_FOUND = 12,
  TBX_USER_NOT_FOUND = 13,
  TBX_USER_EXISTS = 14,
  TBX_PAIR_ACTIVE = 15,
  TBX_PAIR_NOT_ACTIVE = 16,
  TBX_PAIR_USER_DEFINED = 17,
  TBX_MERGE_CONFLICT = 18,     // two different keywords of the same name
  TBX_NOTHING_TO_MERGE = 19,
};

inline constexpr u32 TBX_GLOBAL_HEADER_MAGIC = 0x54783601u;
inline constexpr u32 TBX_MAX_PAYLOAD_BYTES = 1000000u;
inline constexpr u32 TBX_GLOBAL_HEADER_BYTES = 12u;
inline constexpr u32 TBX_KEYWORD_PHYSICAL_STATE_MAGIC = 0x64159386u;
inline constexpr u32 TBX_USER_PHYSICAL_STATE_MAGIC = 0x64159387u;
inline constexpr u32 TBX_KEYWORD_MODEL_MAGIC = 0x64159388u;
inline constexpr u32 TBX_USER_MODEL_MAGIC = 0x64159389u;
inline constexpr u32 TBX_HEADER_BYTES_V5 = 28u;
inline constexpr u32 TBX_CONFIGURATION_BYTES_V5 = 40u;
inline constexpr u16 TBX_SENSITIVITY_LEVELS = 100u;
inline constexpr u16 TBX_MAX_DURATION_SCORE_INDEX = 16384u;  // state records keep it below this
inline constexpr u32 TBX_V4_KEYWORD_MODEL_MAGIC = 0x05399673u;
inline constexpr u32 TBX_V4_USER_MODEL_MAGIC = 0x8737u;
inline constexpr u32 TBX_V4_IMPOSTOR_MODEL_MAGIC = 0x8738u;

// The 12-byte global header, as decoded.
struct _TBX_GlobalHeaderType {
  u32 global_header_magic_number;
  u32 global_header_payload_bytes;
  u32 global_header_model_version;
};
static_assert(sizeof(_TBX_GlobalHeaderType) == 12);

// ---- Version 5 ---------------------------------------------------------------------------

// Section header (28 bytes at body offset 0). Offsets count from the start of the body.
struct _TBX_HeaderTypeV5 {
  u32 header_feature_kind;  // value id 200
  u32 header_configuration_offset;
  u32 header_keyword_physical_state_offset;
  u32 header_user_physical_state_offset;
  u32 header_keyword_model_offset;
  u32 header_user_model_offset;
  u32 header_reserved;  // carried unchanged
};
static_assert(sizeof(_TBX_HeaderTypeV5) == 28);

// Configuration (40 bytes), the file's fields in the file's order and widths.
struct _TBX_ConfigurationTypeV5 {
  u16 configuration_number_keywords;                     // K (300)
  u16 configuration_number_users;                        // U (301)
  u16 configuration_number_keyword_sensitivity_levels;   // Lk (302), 100
  u16 configuration_number_user_sensitivity_levels;      // Lu (303), 100
  i32 configuration_keyword_gmap_scale;                  // 304
  i32 configuration_keyword_gmap_ratio;                  // 305
  i32 configuration_user_gmap_scale;                     // 306
  i32 configuration_user_gmap_ratio;                     // 307
  i16 configuration_duration_score_scale;                // 308
  u16 configuration_frame_skip_rate;                     // 309
  u16 configuration_max_number_of_processing_frame;      // 310, at most 3
  u16 configuration_max_smm_buffer_size;                 // 311
  u32 configuration_forgetting_factor;                   // 312
  u16 configuration_number_active_user_models;           // A, set by array id 703
  u8 configuration_is_ensemble;
  u8 configuration_reserved;                             // byte 39, carried
};
static_assert(sizeof(_TBX_ConfigurationTypeV5) == 40);
static_assert(offsetof(_TBX_ConfigurationTypeV5, configuration_keyword_gmap_scale) == 8);
static_assert(offsetof(_TBX_ConfigurationTypeV5, configuration_duration_score_scale) == 24);
static_assert(offsetof(_TBX_ConfigurationTypeV5, configuration_forgetting_factor) == 32);
static_assert(offsetof(_TBX_ConfigurationTypeV5, configuration_number_active_user_models) == 36);
static_assert(offsetof(_TBX_ConfigurationTypeV5, configuration_reserved) == 39);

// HMM state record (8 bytes, array id 612). Indexes are global over all keywords' states.
struct _TBX_KeywordStateTypeV5 {
  kv::le_i16 predecessor;           // >= 0: the single previous state; < 0: -v is the position of
                                    // a group {count, that many states} in the previous-state list
  i8 minimum_duration;              // magnitude: frames; negative marks an entry state
  u8 maximum_duration;              // frames
  kv::le_u16 first_duration_score;  // index into the duration scores, below 16384
  kv::le_u16 physical_state;        // keyword physical state (the decoder lets Nk pass)
};
static_assert(sizeof(_TBX_KeywordStateTypeV5) == 8 && alignof(_TBX_KeywordStateTypeV5) == 1);
static_assert(offsetof(_TBX_KeywordStateTypeV5, first_duration_score) == 4);
static_assert(offsetof(_TBX_KeywordStateTypeV5, physical_state) == 6);

// Checkpoint record (16 bytes, array id 616): a state index and 14 carried bytes.
struct _TBX_CheckpointTypeV5 {
  kv::le_u16 state;  // at most Ss
  u8 carried[14];
};
static_assert(sizeof(_TBX_CheckpointTypeV5) == 16 && alignof(_TBX_CheckpointTypeV5) == 1);

// Keyword-end record (8 bytes, array id 620).
struct _TBX_KeywordEndTypeV5 {
  kv::le_i16 span;          // frames searched for the peak; as u16 above peak_position
  u8 level_column;          // sensitivity level whose keyword threshold the peak must exceed
  u8 peak_position;         // place of the peak inside the span
  kv::le_u16 extra_delay;   // frames added to the reported distance
  kv::le_u16 window;        // longest wait in frames; sizes the engine's buffers
};
static_assert(sizeof(_TBX_KeywordEndTypeV5) == 8 && alignof(_TBX_KeywordEndTypeV5) == 1);
static_assert(offsetof(_TBX_KeywordEndTypeV5, peak_position) == 3);
static_assert(offsetof(_TBX_KeywordEndTypeV5, window) == 6);

// User threshold seed (32 bytes per keyword, array id 621): eight 32-bit words; words 2 and 3
// are the Q20 mean and spread of the user score, the others are carried.
struct _UserThresholdSeedTypeV5 {
  kv::le_i32 words[8];
};
static_assert(sizeof(_UserThresholdSeedTypeV5) == 32 && alignof(_UserThresholdSeedTypeV5) == 1);
inline constexpr int TBX_SEED_MEAN_WORD = 2;
inline constexpr int TBX_SEED_SPREAD_WORD = 3;

// Keyword physical states (magic 0x64159386).
struct _TBX_KeywordPhysicalStateTypeV5 {
  u32 keyword_physical_state_magic_number;
  u16 num_keyword_physical_states;                 // Nk (400)
  u16 num_keyword_physical_states_total_gaussian;  // Gk (401)
  u16 num_keyword_physical_states_dimension;       // Dk (402)
  // Gaussians per state (403; counts, despite the name). Nk entries, stored padded to even.
  kv::le_u32* keyword_physical_state_gauss_offset;
  // Gk rows of align4(Dk) values, Dk coefficients then zeros (404).
  kv::le_i16* keyword_physical_state_inner_product_params;
};

// User physical states (magic 0x64159387): users' GMMs, impostor GMMs and keyword UBMs.
struct _TBX_UserPhysicalStateTypeV5 {
  u32 user_physical_state_magic_number;
  u16 num_user_physical_states;                 // Nu (500)
  u16 num_user_physical_states_total_gaussian;  // Gu (501)
  u16 num_user_physical_states_dimension;       // Du (502)
  kv::le_u32* user_physical_state_gauss_offset;  // Gaussians per state (503), padded to even
  kv::le_i32* user_physical_state_weight_gconst; // Gu values, Q4, padded to a multiple of 4 (504)
  kv::le_i16* user_physical_state_means;         // Gu rows of align4(Du), Q11 (505)
  kv::le_i16* user_physical_state_invvar;        // Gu rows of align4(Du), Q7 (506)
};

// Keyword model (magic 0x64159388). Pointers in the order the view keeps them; the file order
// differs only in that the rejection window sizes come before the seeds.
struct _TBX_KeywordModelTypeV5 {
  u32 keyword_model_magic_number;
  i16 keyword_model_keyword_spells_bytes;            // S, size of the spell area (>= K)
  u16 keyword_model_check_point_unit_frame_length;   // 600
  u64 keyword_model_user_defined_keyword_bit_flags;  // 623, bit k for keyword k < 64
  kv::le_u16* keyword_model_minimum_decision_lengths;          // K (601)
  kv::le_u16* keyword_model_maximum_decision_lengths;          // K (602)
  kv::le_u16* keyword_model_keyword_spell_lengths;             // K, bytes incl. NUL
  char* keyword_model_keyword_spells;                          // S bytes (603)
  kv::le_u16* keyword_model_locale_id_per_keywords;            // K (604)
  kv::le_i16* keyword_model_keyword_thresholds;                // K x Lk, Q15 (605)
  kv::le_i16* keyword_model_rejection_confidence_thresholds;   // K, Q15 (606)
  kv::le_u16* keyword_model_number_states_per_keywords;        // K (607)
  kv::le_u16* keyword_model_number_prev_states_per_keywords;   // K (608)
  kv::le_u16* keyword_model_number_duration_scores_per_keywords;  // K (609)
  kv::le_u16* keyword_model_number_end_states_per_keywords;    // K (610), none 0
  kv::le_u16* keyword_model_number_checkpoint_per_keywords;    // K (611)
  _TBX_KeywordStateTypeV5* keyword_model_states_per_keywords;  // Ss (612)
  kv::le_i16* keyword_model_prev_states_per_keywords;          // Sp (613)
  kv::le_i16* keyword_model_duration_scores;                   // Sd, Q3 (614)
  kv::le_u16* keyword_model_end_states;                        // Se (615), each <= Ss
  _TBX_CheckpointTypeV5* keyword_model_checkpoints;            // Sc (616)
  kv::le_i16* keyword_model_rejection_filler_thresholds;       // K, Q11 (617)
  kv::le_u16* keyword_model_number_filler_state_per_keyword;   // K (618), each 1
  kv::le_u16* keyword_model_number_physical_states_index_for_filler;  // Sf (619)
  _TBX_KeywordEndTypeV5* keyword_model_keyword_ends_per_keywords;     // K (620)
  _UserThresholdSeedTypeV5* keyword_model_user_threshold_seeds_per_keywords;  // K (621)
  kv::le_u16* keyword_model_rejection_window_size;             // K (622)
};

// User model (magic 0x64159389). Matrices are user-major: entry u x K + k.
struct _TBX_UserModelTypeV5 {
  u32 user_model_magic_number;
  u16 user_model_keyword_spells_bytes;                     // Su, size of the user-name area (>= U)
  kv::le_u16* user_model_update_counters;                  // A (700)
  kv::le_i16* user_model_thresholds;                       // A x Lu, Q6 (701)
  kv::le_u16* user_model_keyword_spell_lengths;            // U, bytes incl. NUL
  char* user_model_keyword_spells;                         // Su bytes (702)
  kv::le_u16* user_model_num_user_state_per_keyword;       // U x K association matrix (703)
  kv::le_u16* user_model_user_physical_state_index_per_user;   // A (704)
  kv::le_u16* user_model_num_impostor_state_per_keyword;   // (U+1) x K impostor matrix (705)
  kv::le_u16* user_model_user_physical_state_index_per_impostor;  // I (706); row U = UBMs
};

struct _TBX_ModelTypeV5 {
  _TBX_HeaderTypeV5 header;
  _TBX_ConfigurationTypeV5 configuration;
  _TBX_KeywordPhysicalStateTypeV5 keyword_physical_state;
  _TBX_UserPhysicalStateTypeV5 user_physical_state;
  _TBX_KeywordModelTypeV5 keyword_model;
  _TBX_UserModelTypeV5 user_model;
};
static_assert(offsetof(_TBX_ModelTypeV5, configuration) == 28);

// ---- Versions 1 to 4 ---------------------------------------------------------------------
// Located only; the fields are carried without interpretation. Offsets in the section header
// count from the end of the section header (body offset 28).

// A mixture block (keyword model tail and the filler model).
struct _TBX_MixtureTypeV4 {
  u16 mixture_count_m0;
  u16 mixture_count_m1;
  u16 mixture_field_4;
  i16 mixture_dimension;  // D
  u16 mixture_field_8;
  u32 mixture_field_10;
  u16 mixture_field_14;
  u8* mixture_block;    // 80 carried bytes
  u8* mixture_vector0;  // 2 x align4(D) bytes
  u8* mixture_vector1;  // 2 x align4(D) bytes
  u8* mixture_data;     // m1 x align8(D + 8) + 8 x m0 bytes
  u8* mixture_end;      // the byte after the data block
};

// User model (magic 0x8737) or impostor model (magic 0x8738).
struct _TBX_SpeakerModelTypeV4 {
  u32 magic;
  u32 count;  // the model's count (users, impostors)
  u32 word_8;
  u32 word_12;
  u8* data;   // from offset 16
};

struct _TBX_ModelTypeV4 {
  // Section header: word 0, then six offsets from body offset 28.
  u32 header_word0;
  u32 header_keyword_configuration_offset;
  u32 header_user_configuration_offset;
  u32 header_keyword_model_offset;
  u32 header_filler_model_offset;
  u32 header_user_model_offset;
  u32 header_impostor_model_offset;

  // Keyword configuration.
  u16 keyword_configuration_count_a;
  u16 keyword_configuration_field_2;
  u16 keyword_configuration_field_4;
  u16 keyword_configuration_count_b;
  u16 keyword_configuration_field_8;
  u16 keyword_configuration_field_10;
  u32 keyword_configuration_field_12;
  kv::le_u16* keyword_configuration_array;  // a x b entries, padded to 8 bytes
  u16 keyword_configuration_tail_u16[2];
  u32 keyword_configuration_tail_u32[5];
  u8* keyword_configuration_end;

  // User configuration.
  u16 user_configuration_count_c;
  u16 user_configuration_field_2;
  u16 user_configuration_count_e;
  u16 user_configuration_field_6;
  kv::le_u16* user_configuration_array;  // c x e entries, padded to 8 bytes
  u32 user_configuration_tail_u32[2];

  // Keyword model (magic 0x05399673).
  u32 keyword_model_magic_number;
  u32 keyword_model_field_4;
  u16 keyword_model_count_c1;
  u16 keyword_model_field_10;
  u16 keyword_model_count_c2;
  u16 keyword_model_count_c3;
  u16 keyword_model_count_c4;
  u32 keyword_model_field_18;
  u16 keyword_model_field_22;
  u16 keyword_model_count_c5;
  u32 keyword_model_field_26;
  u16 keyword_model_field_30;
  kv::le_u16* keyword_model_array_a;    // a u16 in 2 x align4(a) bytes
  u8* keyword_model_bytes_c5;           // c5 bytes in align8(c5)
  u8* keyword_model_records_c1_first;   // c1 x 8 bytes
  u8* keyword_model_entries_c2;         // c2 x 4 bytes, padded to 8
  kv::le_u16* keyword_model_array_c3;   // c3 u16 in 2 x align4(c3)
  u8* keyword_model_records_c1_second;  // c1 x 8 bytes
  kv::le_u16* keyword_model_array_c1;   // c1 u16 in 2 x align4(c1)
  kv::le_u16* keyword_model_array_c4_first;
  kv::le_u16* keyword_model_array_c4_second;
  _TBX_MixtureTypeV4 keyword_model_mixture;

  _TBX_MixtureTypeV4 filler_model;
  _TBX_SpeakerModelTypeV4 user_model;
  _TBX_SpeakerModelTypeV4 impostor_model;
};

// ---- The decoded model -------------------------------------------------------------------

// One per model, zero-filled at creation. The address of the view (v5 or v4, the same address)
// is the model's key on the allocation list, so a model must not be moved or copied bytewise
// while blocks are recorded for it.
struct _TBX_ModelType {
  u32 global_header_magic_number;
  u32 global_header_payload_bytes;
  u32 global_header_model_version;
  union {
    _TBX_ModelTypeV5 v5;
    _TBX_ModelTypeV4 v4;
  };
};
static_assert(offsetof(_TBX_ModelType, global_header_model_version) == 8);
