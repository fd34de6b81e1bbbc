// HMM and SMM keyword decoders: a segment-level search over a keyword's states, fed one row of
// per-frame state scores at a time. A decoder image holds the topology and the working memory in
// one.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// One state of either decoder image.
typedef struct HmmState_V2P1 {
  i32 num_preds;   // predecessor entries
  i32 first_pred;  // index of the first entry in the predecessor array
  i32 min_dur;     // frames; negative marks an entry state (magnitude = minimum)
  i32 max_dur;     // frames
  i32 first_dur;   // index of the minimum duration's score; longer durations follow
} HmmState_V2P1;

typedef struct HmmToken_V2P1 {
  float score;  // -1e10: no path
  float mean;   // mean of the last segment
  i32 weight;   // weight of the last segment
  i32 segments;
  i32 length;  // frames
} HmmToken_V2P1;

typedef struct SmmToken_V2P1 {
  float score;
  i32 segments;
  i32 length;
} SmmToken_V2P1;

// The HMM image: this header, then its arrays in slot order.
typedef struct Hmm_V2P1 {
  u32 unused0;
  u32 has_trailing;  // a trailing area follows the arrays
  u32 penalty;       // merged self-transition scores times 0.99
  i32 history;       // R
  i32 min_len;       // keyword length bounds (frames; the maximum is exclusive)
  i32 max_len;
  i32 num_states;  // N
  i32 num_preds;
  i32 num_durs;
  i32 num_ends;  // E
  float threshold;
  float best_score;
  i32 detected;
  i32 start_frame;
  i32 best_frame;
  i32 phase;  // 0 idle, 1 holding, 2 decided
  i32 hold_time;
  i32 countdown;
  i32 frame;  // t
  float end_score;
  i32 num_first;
  u8 unused1[20];
  i32* first;
  HmmState_V2P1* states;
  i32* preds;
  float* durs;
  i32* ends;
  HmmToken_V2P1* tokens;  // N x (R + 1)
  float* garbage;         // max_len + 1
  float* scores;          // N x R
  void* trailing;
} Hmm_V2P1;

// The SMM image: this header, then its arrays in slot order (no trailing area).
typedef struct Smm_V2P1 {
  i32 history;
  i32 min_len;
  i32 max_len;
  i32 num_states;
  i32 num_preds;
  i32 num_durs;
  i32 num_ends;
  float threshold;
  float best_score;
  i32 detected;
  i32 start_frame;
  i32 best_frame;
  i32 phase;
  i32 hold_time;
  i32 countdown;
  i32 frame;
  float end_score;
  i32 num_first;
  i32* first;
  HmmState_V2P1* states;
  i32* preds;
  float* durs;
  i32* ends;
  SmmToken_V2P1* tokens;
  float* garbage;
  float* scores;
} Smm_V2P1;

static_assert(sizeof(HmmState_V2P1) == 20, "HmmState_V2P1 size");
static_assert(offsetof(HmmState_V2P1, first_pred) == 4, "HmmState_V2P1 layout");
static_assert(offsetof(HmmState_V2P1, min_dur) == 8, "HmmState_V2P1 layout");
static_assert(offsetof(HmmState_V2P1, max_dur) == 12, "HmmState_V2P1 layout");
static_assert(offsetof(HmmState_V2P1, first_dur) == 16, "HmmState_V2P1 layout");
static_assert(sizeof(HmmToken_V2P1) == 20, "HmmToken_V2P1 size");
static_assert(offsetof(HmmToken_V2P1, mean) == 4, "HmmToken_V2P1 layout");
static_assert(offsetof(HmmToken_V2P1, weight) == 8, "HmmToken_V2P1 layout");
static_assert(offsetof(HmmToken_V2P1, segments) == 12, "HmmToken_V2P1 layout");
static_assert(offsetof(HmmToken_V2P1, length) == 16, "HmmToken_V2P1 layout");
static_assert(sizeof(SmmToken_V2P1) == 12, "SmmToken_V2P1 size");
static_assert(offsetof(SmmToken_V2P1, segments) == 4, "SmmToken_V2P1 layout");
static_assert(offsetof(SmmToken_V2P1, length) == 8, "SmmToken_V2P1 layout");

static_assert(sizeof(Hmm_V2P1) == 176, "Hmm_V2P1 size");
static_assert(offsetof(Hmm_V2P1, has_trailing) == 4, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, penalty) == 8, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, history) == 12, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, min_len) == 16, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, max_len) == 20, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, num_states) == 24, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, num_preds) == 28, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, num_durs) == 32, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, num_ends) == 36, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, threshold) == 40, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, best_score) == 44, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, detected) == 48, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, start_frame) == 52, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, best_frame) == 56, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, phase) == 60, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, hold_time) == 64, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, countdown) == 68, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, frame) == 72, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, end_score) == 76, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, num_first) == 80, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, first) == 104, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, states) == 112, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, preds) == 120, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, durs) == 128, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, ends) == 136, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, tokens) == 144, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, garbage) == 152, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, scores) == 160, "Hmm_V2P1 layout");
static_assert(offsetof(Hmm_V2P1, trailing) == 168, "Hmm_V2P1 layout");

static_assert(sizeof(Smm_V2P1) == 136, "Smm_V2P1 size");
static_assert(offsetof(Smm_V2P1, min_len) == 4, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, max_len) == 8, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, num_states) == 12, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, num_preds) == 16, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, num_durs) == 20, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, num_ends) == 24, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, threshold) == 28, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, best_score) == 32, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, detected) == 36, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, start_frame) == 40, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, best_frame) == 44, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, phase) == 48, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, hold_time) == 52, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, countdown) == 56, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, frame) == 60, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, end_score) == 64, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, num_first) == 68, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, first) == 72, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, states) == 80, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, preds) == 88, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, durs) == 96, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, ends) == 104, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, tokens) == 112, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, garbage) == 120, "Smm_V2P1 layout");
static_assert(offsetof(Smm_V2P1, scores) == 128, "Smm_V2P1 layout");

// Decoder images. The loaders map the image at the cursor in place (pointer slots written),
// reset it and leave the cursor after its last array; null when the header's counts and indices
// do not describe a consistent image. The caller vouches that the bytes the counts span exist
// (the layers map through bounded internal forms).
KENVAR_EXPORT Hmm_V2P1* hmm_load_v2p1(u8** cursor);
KENVAR_EXPORT Smm_V2P1* smm_load_v2p1(u8** cursor);
KENVAR_EXPORT void hmm_init_v2p1(Hmm_V2P1* hmm);
KENVAR_EXPORT void smm_init_v2p1(Smm_V2P1* smm);
// One decoder step per row of the score tensor (dims[0] rows of dims[1] floats, contiguous); 1
// when the tensor is narrower than the states or holds fewer floats than it claims, else 0.
KENVAR_EXPORT i32 hmm_forward_v2p1(Hmm_V2P1* hmm, const Tensor_V2P1* scores);
KENVAR_EXPORT i32 smm_forward_v2p1(Smm_V2P1* smm, const Tensor_V2P1* scores);

}  // extern "C"

namespace nn_hmm {

// The bounded forms behind the loaders: the image must lie in [*cursor, end) (8-aligned), and it
// describes a decoder for score rows at least `width` floats wide (a negative width skips that
// check). Null when refused; the cursor is left unchanged then.
Hmm_V2P1* map_hmm(u8** cursor, const u8* end, i64 width);
Smm_V2P1* map_smm(u8** cursor, const u8* end, i64 width);

}  // namespace nn_hmm
