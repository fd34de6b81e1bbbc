// FST decoder: token passing with hash recombination and beam pruning over a weighted transducer
// whose arcs consume class labels and emit word labels, a small detection state machine and dynamic
// slots for words added at run time.
//
// The whole decoder lives in one FST image in the caller's writable buffer, patched in place by
// fst_load_v2p1, which checks everything the decoder will index. Labels: input 0 is epsilon,
// input c + 1 consumes one frame of class c (class 0 is the blank/pause class); output 0 emits
// nothing, others are ids of the output symbol table.
//
// Callers may read and write the header words, the arcs and the state heads; the words that size
// the arrays (capacities, the class count, the list counts, the hash mask) stay as loaded. Counts
// in use, labels, states and links are checked again where the decoder uses them.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "nn/decoders/symbol_table.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

#define FST_HEADER_SIZE_V2P1 416
#define FST_MARKER_SCRAMBLED_V2P1 0xC001A5u
#define FST_MARKER_PLAIN_V2P1 0xC00134u
#define FST_MODE_TWO_CLASS_PAUSE_V2P1 1033
#define FST_NO_SCORE_V2P1 (-1e10f)

// Detection states.
#define FST_STATE_SEARCHING 1
#define FST_STATE_ABOVE_THRESHOLD 2
#define FST_STATE_ENDED 3
#define FST_STATE_DETECTED 4

typedef struct FstArc_V2P1 {
  u32 input;
  u32 output;
  float weight;
  u32 next_state;
  i32 next_arc;  // next arc of the same state, -1 ends
} FstArc_V2P1;

// One node of the tree of output-label sequences; record 0 is the root.
typedef struct FstPath_V2P1 {
  i32 parent;
  i32 output;
  i32 next_sibling;  // -1 ends
  i32 first_child;   // -1 none
} FstPath_V2P1;

typedef struct FstToken_V2P1 {
  i32 state;
  float score;
  float prior_score;  // score with the class priors added back
  i32 start_frame;
  i32 length;  // frames of labels 2 and above consumed
  i32 path_index;
  i32 next;  // next token of the same hash chain, -1 ends
  i32 last_label;
} FstToken_V2P1;

typedef struct FstSlot_V2P1 {
  u32 id;
  u32 start_state;
  u32 end_state;
  u32 reserved;
} FstSlot_V2P1;

typedef struct Fst_V2P1 {
  i32 arc_capacity;
  i32 state_capacity;
  i32 num_finals;
  i32 final_capacity;
  i32 reserved16;
  i32 initial_states;  // static part
  i32 initial_arcs;
  i32 num_states;  // in use
  i32 num_arcs;
  i32 start_state;  // current
  i32 root_state;
  i32 num_start_states;  // allowed start states
  i32 path_capacity;
  i32 num_paths;
  i32 token_capacity;  // of each pool
  i32 num_tokens;      // current pool
  i32 num_next_tokens;
  i32 hash_mask;  // mask + 1 heads per table
  float threshold;
  float best_score;  // best token of the frame being built
  float beam;
  float initial_beam;
  i32 reserved88;
  i32 frame;  // frames are skipped while negative
  i32 result_capacity;
  i32 result_length;
  i32 result_buffer_size;
  float confidence_threshold;  // kept for callers, not read here
  float best_final_score;      // best length-normalised final score of the last frame
  i32 ended;
  float detection_score;
  i32 pause_count;
  i32 ring_capacity;
  i32 ring_read;
  i32 ring_write;
  u32 marker;  // FST_MARKER_*
  i32 best_class;
  i32 reserved148;
  u32 end_time_limit;  // ms
  i32 detection_state;  // FST_STATE_*
  i32 restart_token;
  float frame_score;  // smoothed blank score
  i32 detection_frame;
  i32 detected_path;
  i32 hold_frames;
  i32 reserved180;
  float unused_score;
  i32 detection_start;
  float peak_score;
  i32 restart_factor;
  i32 mode;
  i32 reserved204;
  i32 detection_duration;
  i32 reserved212;
  i32 num_classes;
  i32 num_slots;
  i32 extra_count;
  i32 best_length;  // length of the best token of the frame being built
  i32 frame_mark_capacity;
  float detection_threshold;
  FstArc_V2P1* arcs;
  i32* states;  // first arc of each state, -1 none
  i32* start_states;
  i32* finals;
  FstSlot_V2P1* slots;
  FstPath_V2P1* paths;
  FstToken_V2P1* pool_a;
  FstToken_V2P1* pool_b;
  FstToken_V2P1* current_pool;
  FstToken_V2P1* next_pool;
  i32* heads_a;
  i32* heads_b;
  i32* next_heads;
  i32* result_labels;
  i32* result_frames;
  char* result_buffer;
  SymbolTable_V2P1* input_symbols;  // right after the result buffer: may sit off 8 bytes
  SymbolTable_V2P1* output_symbols;
  char* ring;  // input characters
  float* priors;  // right after the ring: may sit off 4 bytes, read through byte copies
  i32* extra;  // not read by the decoder
  i32* frame_marks;  // path records in use at the start of each frame
} Fst_V2P1;

static_assert(sizeof(FstArc_V2P1) == 20, "FstArc_V2P1 size");
static_assert(offsetof(FstArc_V2P1, input) == 0, "FstArc_V2P1 layout");
static_assert(offsetof(FstArc_V2P1, output) == 4, "FstArc_V2P1 layout");
static_assert(offsetof(FstArc_V2P1, weight) == 8, "FstArc_V2P1 layout");
static_assert(offsetof(FstArc_V2P1, next_state) == 12, "FstArc_V2P1 layout");
static_assert(offsetof(FstArc_V2P1, next_arc) == 16, "FstArc_V2P1 layout");

static_assert(sizeof(FstPath_V2P1) == 16, "FstPath_V2P1 size");
static_assert(offsetof(FstPath_V2P1, parent) == 0, "FstPath_V2P1 layout");
static_assert(offsetof(FstPath_V2P1, output) == 4, "FstPath_V2P1 layout");
static_assert(offsetof(FstPath_V2P1, next_sibling) == 8, "FstPath_V2P1 layout");
static_assert(offsetof(FstPath_V2P1, first_child) == 12, "FstPath_V2P1 layout");

static_assert(sizeof(FstToken_V2P1) == 32, "FstToken_V2P1 size");
static_assert(offsetof(FstToken_V2P1, state) == 0, "FstToken_V2P1 layout");
static_assert(offsetof(FstToken_V2P1, score) == 4, "FstToken_V2P1 layout");
static_assert(offsetof(FstToken_V2P1, prior_score) == 8, "FstToken_V2P1 layout");
static_assert(offsetof(FstToken_V2P1, start_frame) == 12, "FstToken_V2P1 layout");
static_assert(offsetof(FstToken_V2P1, length) == 16, "FstToken_V2P1 layout");
static_assert(offsetof(FstToken_V2P1, path_index) == 20, "FstToken_V2P1 layout");
static_assert(offsetof(FstToken_V2P1, next) == 24, "FstToken_V2P1 layout");
static_assert(offsetof(FstToken_V2P1, last_label) == 28, "FstToken_V2P1 layout");

static_assert(sizeof(FstSlot_V2P1) == 16, "FstSlot_V2P1 size");
static_assert(offsetof(FstSlot_V2P1, id) == 0, "FstSlot_V2P1 layout");
static_assert(offsetof(FstSlot_V2P1, start_state) == 4, "FstSlot_V2P1 layout");
static_assert(offsetof(FstSlot_V2P1, end_state) == 8, "FstSlot_V2P1 layout");

static_assert(sizeof(Fst_V2P1) == FST_HEADER_SIZE_V2P1, "Fst_V2P1 size");
static_assert(offsetof(Fst_V2P1, arc_capacity) == 0, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, state_capacity) == 4, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, num_finals) == 8, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, final_capacity) == 12, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, initial_states) == 20, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, initial_arcs) == 24, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, num_states) == 28, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, num_arcs) == 32, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, start_state) == 36, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, root_state) == 40, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, num_start_states) == 44, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, path_capacity) == 48, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, num_paths) == 52, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, token_capacity) == 56, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, num_tokens) == 60, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, num_next_tokens) == 64, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, hash_mask) == 68, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, threshold) == 72, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, best_score) == 76, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, beam) == 80, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, initial_beam) == 84, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, frame) == 92, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, result_capacity) == 96, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, result_length) == 100, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, result_buffer_size) == 104, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, confidence_threshold) == 108, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, best_final_score) == 112, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, ended) == 116, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, detection_score) == 120, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, pause_count) == 124, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, ring_capacity) == 128, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, ring_read) == 132, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, ring_write) == 136, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, marker) == 140, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, best_class) == 144, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, end_time_limit) == 152, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, detection_state) == 156, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, restart_token) == 160, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, frame_score) == 164, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, detection_frame) == 168, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, detected_path) == 172, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, hold_frames) == 176, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, unused_score) == 184, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, detection_start) == 188, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, peak_score) == 192, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, restart_factor) == 196, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, mode) == 200, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, detection_duration) == 208, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, num_classes) == 216, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, num_slots) == 220, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, extra_count) == 224, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, best_length) == 228, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, frame_mark_capacity) == 232, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, detection_threshold) == 236, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, arcs) == 240, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, states) == 248, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, start_states) == 256, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, finals) == 264, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, slots) == 272, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, paths) == 280, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, pool_a) == 288, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, pool_b) == 296, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, current_pool) == 304, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, next_pool) == 312, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, heads_a) == 320, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, heads_b) == 328, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, next_heads) == 336, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, result_labels) == 344, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, result_frames) == 352, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, result_buffer) == 360, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, input_symbols) == 368, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, output_symbols) == 376, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, ring) == 384, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, priors) == 392, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, extra) == 400, "Fst_V2P1 layout");
static_assert(offsetof(Fst_V2P1, frame_marks) == 408, "Fst_V2P1 layout");

// ---------------------------------------------------------------------------------------------
// Image, reset and queries

KENVAR_EXPORT i32 fst_struct_size_v2p1(void);
// Maps the image at *cursor (8-aligned) in place and advances the cursor past it. `size` is the
// bytes available from the cursor (the enclosing tensor's). A result buffer or ring whose end is
// not on 8 bytes is logged and the layout goes on from there. Null, with the buffer unchanged,
// when an array does not fit or the image is inconsistent (labels, states, arc chains, hash mask,
// symbol tables).
KENVAR_EXPORT Fst_V2P1* fst_load_v2p1(u8** cursor, u64 size);
// Starts a new utterance; the dynamic part stays.
KENVAR_EXPORT void fst_init_v2p1(Fst_V2P1* fst);
// Drops every arc, state and output symbol added since the image was written.
KENVAR_EXPORT void fst_reset_to_initial_v2p1(Fst_V2P1* fst);
KENVAR_EXPORT i32 fst_set_starting_state_v2p1(Fst_V2P1* fst, i32 state);
KENVAR_EXPORT i32 fst_set_starting_state_to_root_v2p1(Fst_V2P1* fst);
KENVAR_EXPORT i32 fst_is_final_state_v2p1(const Fst_V2P1* fst, i32 state);
// Arc `arc` = {input, output, weight 0, next, no next arc}; 1, or 0 (nothing written) for an arc
// outside the arc array.
KENVAR_EXPORT i32 fst_set_arc_v2p1(Fst_V2P1* fst, i32 arc, u32 input, u32 output, u32 next);
KENVAR_EXPORT i32 fst_get_dynamic_start_state_v2p1(const Fst_V2P1* fst, i32 slot_id);
KENVAR_EXPORT i32 fst_get_dynamic_end_state_v2p1(const Fst_V2P1* fst, i32 slot_id);
// Adds `word`, spelled by `characters`, to the slot; 1, or 0 for an unknown slot, an unknown
// character, a full output symbol table or no room for the arcs and states.
KENVAR_EXPORT i32 fst_add_dynamic_slot_v2p1(Fst_V2P1* fst, i32 slot_id, const char* characters, const char* word);
// Builds the character path from `start` to `end` emitting `word_id` (`slot` is not read); 1 or 0.
KENVAR_EXPORT i32 fst_add_dynamic_arc_v2p1(Fst_V2P1* fst, i32 slot, i32 start, i32 end, const char* characters,
                                           i32 word_id);
KENVAR_EXPORT void clear_hashes_v2p1(const Fst_V2P1* fst, i32* heads);

// ---------------------------------------------------------------------------------------------
// Decoding

// One token-passing step over one frame of num_classes scores (bit 0 of flags: add the restart
// token when enabled); 0. The step's work is bounded by a budget from the image's sizes (a
// multiple of what an honest transducer of those sizes needs); a step that runs out of it stops
// expanding, logs "work <= frame budget" once, keeps the tokens it has and answers 1. Hash chains
// stay short whatever the image's mask: with fewer heads than about the pool's capacity the step
// links its tokens through heads kept in the pool being read.
KENVAR_EXPORT i32 fst_forward_once_v2p1(Fst_V2P1* fst, const float* scores, u32 flags);
// 1 when decoding has ended; else one frame (pause check and step, or a skipped frame); 0, or 1
// when the step failed.
KENVAR_EXPORT i32 fst_forward_score_v2p1(Fst_V2P1* fst, const float* scores);
// 1 when decoding has ended or the tensor cannot be read as rows of num_classes floats; else
// decodes its new rows; 0, or 1 when a step failed (the later rows are left).
KENVAR_EXPORT i32 fst_forward_v2p1(Fst_V2P1* fst, Tensor_V2P1* scores);
// Per-frame detection decision; the detection score.
KENVAR_EXPORT float compute_result_v2p1(Fst_V2P1* fst);
// Fills the result arrays from path record `path`, in time order; the FST.
KENVAR_EXPORT Fst_V2P1* build_recognition_result_v2p1(Fst_V2P1* fst, i32 path);
KENVAR_EXPORT i32 find_frame_index_v2p1(const Fst_V2P1* fst, i32 path);
// The result words, concatenated into the result buffer as far as they fit; the buffer.
KENVAR_EXPORT char* fst_build_result_in_json_v2p1(Fst_V2P1* fst);
KENVAR_EXPORT i32 fst_get_pause_duration_v2p1(const Fst_V2P1* fst);
// Copies at most `max` characters of the input-character ring and a NUL (out holds max + 1).
KENVAR_EXPORT char* fst_get_in_chars_v2p1(const Fst_V2P1* fst, char* out, u32 max);
KENVAR_EXPORT Fst_V2P1* normilze_by_priors_v2p1(Fst_V2P1* fst, float* scores);
KENVAR_EXPORT FstToken_V2P1* token_copy_v2p1(FstToken_V2P1* dst, const FstToken_V2P1* src);

// ---------------------------------------------------------------------------------------------
// Not exported

// Best class of the frame, pause counting and the input-character ring.
void fst_check_pause_v2p1(Fst_V2P1* fst, const float* scores, i32 n);
// The consecutive-pause count of the last decoded frame (last decoder wins).
extern i32 len_pause_v2p1;

}  // extern "C"

// True when `rows` rows of the tensor can be read as num_classes floats each (2-D float rows).
bool fst_rows_readable(const Fst_V2P1* fst, const Tensor_V2P1* scores, i64 rows);
// Decodes `rows` rows of a tensor that fst_rows_readable accepted; 1, from the row on, when a
// frame failed.
i32 fst_decode_rows(Fst_V2P1* fst, const Tensor_V2P1* scores, i32 rows);
