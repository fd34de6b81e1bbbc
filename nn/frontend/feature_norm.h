// FeatureNorm layer (109): a warm-up block of N frames seeds the statistics, then exponentially
// smoothed statistics normalise each frame ((x - mean) / scale, the scale being the tracked range
// or the standard deviation, never below a floor) into a ring; one frame at a time leaves as the
// moving average of the last M normalised frames, the backlog after the warm-up in bursts
// (answer 3 while a burst lasts).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

#define FEATURE_NORM_RANGE 0     // mean and range
#define FEATURE_NORM_VARIANCE 1  // mean and variance

extern "C" {

typedef struct FeatureNorm_V2P1 {
  Layer_V2P1 layer;
  i32 kind;             // FEATURE_NORM_*
  i32 dim;              // features per frame
  i32 history;          // N: ring rows and warm-up frames
  i32 moving_avg_size;  // M: frames averaged at the output
  i32 first_burst;      // P: frames out at which the first burst ends
  i32 burst_limit;      // Q: frames per later burst, 0 for no limit
  float scale_floor;
  float decay;      // b: tracker decay (kind 0)
  float smoothing;  // a
  i32 warm;         // set once the warm-up is complete
  i32 frames_in;
  i32 frames_out;
  i32 read_row;
  i32 pending;      // output pending
  i32 burst_count;  // frames emitted in the current burst
  i32 write_row;
  u8 reserved[16];
  // Set by the loader to the arrays after the record header (kind 0: no second moment; kind 1:
  // no minimum, maximum or trackers).
  float* ring;
  float* sum;
  float* mean;
  float* scale;
  float* second_moment;
  float* minimum;
  float* maximum;
  float* max_tracker;
  float* min_tracker;
  float* accumulator;
  float* work;
} FeatureNorm_V2P1;

static_assert(sizeof(FeatureNorm_V2P1) == 264, "FeatureNorm_V2P1 size");
static_assert(offsetof(FeatureNorm_V2P1, kind) == 96, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, dim) == 100, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, history) == 104, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, moving_avg_size) == 108, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, first_burst) == 112, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, burst_limit) == 116, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, scale_floor) == 120, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, decay) == 124, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, smoothing) == 128, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, warm) == 132, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, frames_in) == 136, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, frames_out) == 140, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, read_row) == 144, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, pending) == 148, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, burst_count) == 152, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, write_row) == 156, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, reserved) == 160, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, ring) == 176, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, sum) == 184, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, mean) == 192, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, scale) == 200, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, second_moment) == 208, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, minimum) == 216, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, maximum) == 224, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, max_tracker) == 232, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, min_tracker) == 240, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, accumulator) == 248, "FeatureNorm_V2P1 layout");
static_assert(offsetof(FeatureNorm_V2P1, work) == 256, "FeatureNorm_V2P1 layout");

// Record builder (size query with a null buffer or a short size). The three floats are stored
// in record order: floor, then `a` into the decay field and `b` into the smoothing field.
// Refused (null): a kind other than 0 and 1, dim below 0, N or M below 1, a record over 2^31 bytes.
KENVAR_EXPORT void* normalizer_new_v2p1(void* buffer, u64* size, u32 flags, i32 kind, i32 dim, i32 N,
                                        i32 moving_avg_size, i32 P, i32 Q, float floor, float a, float b);
KENVAR_EXPORT i32 normalizer_init_v2p1(Layer_V2P1* layer);
// 0, 2 or 3; 1 when the input is narrower or the output smaller than dim. A row that answers 3
// ends the call and the rows after it are not read: a caller whose input rows must all count
// feeds one row per call.
KENVAR_EXPORT i32 normalizer_forward_v2p1(Layer_V2P1* layer);
// Emits one frame: 0 or 3 (1 when the output cannot take it).
KENVAR_EXPORT i32 normalizer_output_a_frame_v2p1(Layer_V2P1* layer);
// out[i] = (in[i] - mean[i]) / scale[i] for i < dim; returns out.
KENVAR_EXPORT float* normalize_v2p1(Layer_V2P1* layer, float* out, const float* in);

// Loader: the loader table's entry for type 109. Fails on an unknown kind, dim below 0, N or M
// below 1, or a record too small for its arrays.
KENVAR_EXPORT Layer_V2P1* normalizer_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
