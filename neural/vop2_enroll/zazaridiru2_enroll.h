// Speaker-verifier enrollment: up to 11 recordings, each with up to six altered copies (noise,
// reverberation, two tempos, pitch, level), are scored against the background mixture; the
// pooled statistics adapt its means (MAP, relevance 1) and weights, and the result is written as
// a user model with the recordings' averaged low-band spectrum for the replay check.
//
//   Vop2EnrollParamType p; Zazaridiru2_enroll_load_default_param(&p);
//   i32 n; Zazaridiru2_enroll_init(&st, &p, nullptr, &n);   // st zeroed, then n workspace bytes
//   Zazaridiru2_enroll_init(&st, &p, ws, nullptr);
//   per recording: Zazaridiru2_enroll_process(&st, pcm, count); Zazaridiru2_enroll_finalize_one_recording(&st);
//   Zazaridiru2_enroll_model_get_buffersize(&st, &n); Zazaridiru2_enroll_model_serialize(&st, out);
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/vop2_features/vop2_features.h"
#include "neural/vop2_features/vop2_gmm.h"
#include "neural/vop2_format/vop2_format.h"
#include "neural/vop2_match/vop2_antispoof.h"
#include "neural/vop2_match/vop2_match.h"

extern "C" {

#define VOP2_ENROLL_MAX_RECORDINGS 11
#define VOP2_ENROLL_MAX_COPIES 77
#define VOP2_ENROLL_OK 0u
#define VOP2_ENROLL_EMPTY_NOISE 2u
#define VOP2_ENROLL_BAD_ARGUMENT 5u
#define VOP2_ENROLL_BAD_COUNT 100u
#define VOP2_ENROLL_NO_FRAME 101u
#define VOP2_ENROLL_FULL 102u
#define VOP2_ENROLL_BAD_MODEL 120u

// Augmentation settings of one recording.
typedef struct _Vop2AdaParamType {
  u32 last_noisy;   // recordings 1 to this one get a noise copy
  float snr;        // dB
  i16* noise;
  u32 noise_size;   // bytes
  u32 pitch;        // non-zero: pitched-up copy
  u32 tempo;        // non-zero: slowed and sped-up copies
  u32 level;        // non-zero: level-shifted copy (recordings not normalised)
} _Vop2AdaParamType;

typedef struct Vop2EnrollDataType {
  Vop2FeatureExtractionDataType fe;       // the recordings
  Vop2FeatureExtractionDataType fe_copy;  // the altered copies
  Vop2GlobalHeaderType ubm_header;
  u32 ubm_section[4];  // tag, GMM offset, two reserved words
  Vop2GmmType ubm;
  Vop2ImposterFeatureType imposters;  // kept, unused
  Vop2GmmComputeDataType gmm;
  AsModelType as_model;
  AntiSpoofingDataType* as_state;
  float* as_memory;
  i32 recordings;
  i32 copies;
  u32 adapted;
  float* zero_order;    // N[77][M]; after adaptation the first M are the adapted weights
  float** first_order;  // 77 arrays F[M x D]; after adaptation the first holds the adapted means
  float* posteriors;    // 400 x M
  u8* imposter_header;  // 48 bytes
  u8* imposter_region;  // 721600 bytes
  u32 normalised;
} Vop2EnrollDataType;

static_assert(sizeof(_Vop2AdaParamType) == 32 && offsetof(_Vop2AdaParamType, noise) == 8 &&
              offsetof(_Vop2AdaParamType, noise_size) == 16);
static_assert(offsetof(Vop2EnrollDataType, fe_copy) == 456 && offsetof(Vop2EnrollDataType, ubm) == 944);
static_assert(offsetof(Vop2EnrollDataType, recordings) == 1152 && sizeof(Vop2EnrollDataType) == 1216);

KENVAR_EXPORT u32 Zazaridiru2_enroll_load_default_param(Vop2EnrollParamType* param);
KENVAR_EXPORT u32 Zazaridiru2_enroll_init(Vop2EnrollDataType* st, const Vop2EnrollParamType* param, void* workspace,
                                         i32* size);
KENVAR_EXPORT u32 Zazaridiru2_enroll_reinit(Vop2EnrollDataType* st);
// Statistics of the given extractor's frames as copy number `copies` (the caller counts it).
KENVAR_EXPORT u32 Zazaridiru2_enroll_accumulate_stat(Vop2EnrollDataType* st, Vop2FeatureExtractionDataType fe);
KENVAR_EXPORT u32 Zazaridiru2_enroll_map_adaptation(Vop2EnrollDataType* st);
KENVAR_EXPORT u32 Zazaridiru2_enroll_model_get_buffersize(Vop2EnrollDataType* st, i32* size);
KENVAR_EXPORT u32 Zazaridiru2_enroll_model_serialize(Vop2EnrollDataType* st, u8* out);

// The user model of an adapted state (stores its size; writes only with a buffer).
KENVAR_EXPORT u32 Zazaridiru2_model_serialize(Vop2EnrollDataType* st, u8* out, u32* size);
// The 1024-byte averaged spectrum of the state.
KENVAR_EXPORT u32 vpt_model_anti_spoofing_information_serializer_vop2(Vop2EnrollDataType* st, u8* out);

}  // extern "C"

// Overloaded, so C++ linkage.
KENVAR_EXPORT u32 Zazaridiru2_enroll_process(Vop2EnrollDataType* st, i16* samples, i32 count);
KENVAR_EXPORT u32 Zazaridiru2_enroll_process(Vop2EnrollDataType* st, i16* samples, i32 count, i32 normalise);
KENVAR_EXPORT u32 Zazaridiru2_enroll_finalize_one_recording(Vop2EnrollDataType* st);
KENVAR_EXPORT u32 Zazaridiru2_enroll_finalize_one_recording(Vop2EnrollDataType* st, _Vop2AdaParamType* settings);
