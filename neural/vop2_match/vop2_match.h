// Speaker-verifier matcher: scores one utterance's feature frames against the user model's
// adapted mixture and the background mixture, normalises the ratio by the built-in imposter
// cohort and the utterance's loudness, runs the replay check and combines both with an optional
// first-stage score. State and workspace are caller memory.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/vop2_features/vop2_features.h"
#include "neural/vop2_features/vop2_gmm.h"
#include "neural/vop2_format/vop2_format.h"
#include "neural/vop2_match/vop2_antispoof.h"

extern "C" {

// Serves both as the tag init writes into the state and as the required size of the state in
// bytes, so changing the struct's size means changing the tag.
#define VOP2_MATCH_MARKER 3744u
#define VOP2_MATCH_OK 0u
#define VOP2_MATCH_NOT_READY 2u
#define VOP2_MATCH_BAD_ARGUMENT 5u
#define VOP2_MATCH_NO_FRAME 6u
#define VOP2_MATCH_MAX_IMPOSTERS 500u

// Model record {sample rate; model size; model}.
typedef struct Vop2ModelRecordType {
  // The matcher stores a pointer to this record and does not copy the model, so both must outlive
  // the state's use.
  u32 sample_rate;
  u32 size;
  u8* model;
} Vop2ModelRecordType;

// Reinit and getresult put -1024 in combined_score when there is no first-stage score; it is a
// marker, not a measured value.
typedef struct Vop2MatchResultType {
  u32 decision;
  float speaker_score;
  float combined_score;
  float as_score;
  i32 as_decision;       // -1 when not evaluated
  i32 speaker_decision;  // -1 until computed
} Vop2MatchResultType;

typedef struct Vop2ThresholdConfigType {
  float speaker_threshold;
  // When 0, as_threshold is ignored and the replay decision is reported as -1.
  u32 as_enable;
  float as_threshold;
} Vop2ThresholdConfigType;

typedef struct Vop2EnrollParamType {
  u32 one;
  u8* ubm;
  u8* imposters;
} Vop2EnrollParamType;

// Holds pointers into the caller's workspace, into the model record and into itself, so it must
// stay at one address between init and the last call.
typedef struct Vop2MatchDataType {
  u32 marker;
  Vop2FeatureExtractionDataType fe;
  Vop2UserModelType user;
  Vop2ImposterFeatureType imposters;
  Vop2GmmComputeDataType gmm;
  AsModelType as_model;
  AntiSpoofingDataType* as_state;
  float* as_memory;
  AntiSpoofingResultType as_output;
  // Carved from the workspace at 1600 bytes per mixture; the scoring in the matcher uses the first
  // 16 rows.
  float* loglik;  // M x 400
  float loudness;
  // Cached cohort score, where 0 means that it still has to be computed.
  float imposter_score;
  Vop2MatchResultType result;
  Vop2EnrollParamType enroll;
  Vop2ModelRecordType* record;
  u32 model_size;
  // Equal to frames once the current audio has been scored; finalize uses the pair to skip
  // repeated work.
  u32 finalised_frames;
  u32 frames;
  u32 initialised;
  u32 workspace_size;
  float tbx_score;
  u32 tbx_present;
  Vop2ThresholdConfigType thresholds;
  float speaker_weight;
  float offset;
  float scale;
  float tbx_weight;
  // Pads the state to its fixed size. A new field has to take its bytes, and any alignment gap,
  // from here.
  u8 reserved[2848];
} Vop2MatchDataType;

static_assert(sizeof(Vop2MatchResultType) == 24 && sizeof(Vop2ThresholdConfigType) == 12);
static_assert(sizeof(Vop2MatchDataType) == VOP2_MATCH_MARKER, "matcher state size");
// These offsets pin the layout, so nothing may be inserted before user without breaking the build.
static_assert(offsetof(Vop2MatchDataType, fe) == 8 && offsetof(Vop2MatchDataType, user) == 464);

KENVAR_EXPORT u32 Zazaridiru2_match_init(Vop2MatchDataType* st, Vop2ModelRecordType* record, void* workspace,
                                        u32* workspace_size);
KENVAR_EXPORT u32 Zazaridiru2_match_reinit(Vop2MatchDataType* st);
KENVAR_EXPORT u32 Zazaridiru2_match_process(Vop2MatchDataType* st, const i16* samples, i32 count);
KENVAR_EXPORT u32 Zazaridiru2_match_finalize(Vop2MatchDataType* st);
KENVAR_EXPORT u32 Zazaridiru2_match_getresult(Vop2MatchDataType* st, Vop2MatchResultType* out);
KENVAR_EXPORT u32 Zazaridiru2_match_update_decision(Vop2MatchDataType* st);
KENVAR_EXPORT u32 Zazaridiru2_match_set_param(Vop2MatchDataType* st, i32 id, float value);
KENVAR_EXPORT u32 Zazaridiru2_match_set_tbx_uv_score(Vop2MatchDataType* st, float score);
KENVAR_EXPORT u32 Zazaridiru2_match_get_tbx_uv_score(Vop2MatchDataType* st, float* score);
KENVAR_EXPORT u32 Zazaridiru2_match_set_threshold_config(Vop2MatchDataType* st, const Vop2ThresholdConfigType* cfg);
KENVAR_EXPORT u32 Zazaridiru2_match_calculate_sv_score(Vop2MatchDataType* st);
KENVAR_EXPORT float Zazaridiru2_match_calculate_imposter_score(Vop2MatchDataType* st);
KENVAR_EXPORT u32 Zazaridiru2_match_calculate_antispoofing(Vop2MatchDataType* st);

}  // extern "C"
