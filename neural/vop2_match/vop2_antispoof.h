// Replay detection: the long-term low-frequency power spectrum of an utterance against the one
// stored at enrollment, four features from the two, scored by a radial-basis support-vector
// machine.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/vop2_features/vop2_features.h"
#include "neural/vop2_format/vop2_format.h"

extern "C" {

#define VOP2_AS_STATE_BYTES 2120u
#define VOP2_AS_BAD_ARGUMENT 2u
#define VOP2_AS_BAD_MODEL 7u

// Working state for one verifier. `coefs` and `svs` point into the memory given to
// AntiSpoofing_init_vop2, which must outlive the state.
typedef struct AntiSpoofingDataType {
  u32 num_sv;
  float rho;
  float gamma;
  float* coefs;  // num_sv
  float* svs;    // num_sv x 4
  i32 frames;
  // Enrolled total over test total; at 5 or more the features are not computed.
  float energy_ratio;
  float flag_threshold;
  // Running sums until `averaged` is set, then the mean, later scaled by the check.
  float test_spectrum[VOP2_AS_SPECTRUM_BINS];
  float enroll_spectrum[VOP2_AS_SPECTRUM_BINS];
  // Each is -1e10 after a reinit, until a check computes them.
  float features[4];
  u32 averaged;
} AntiSpoofingDataType;

typedef struct AntiSpoofingResultType {
  // The kernel sum less rho, or -1 when the energy ratio rules out scoring.
  float score;
  // 1 only when a computed score is strictly above flag_threshold.
  u32 flag;
} AntiSpoofingResultType;

// With 8-byte pointers the state takes 2112 bytes, so 8 are spare.
static_assert(sizeof(AntiSpoofingDataType) <= VOP2_AS_STATE_BYTES, "the state fits its workspace slice");
static_assert(offsetof(AntiSpoofingDataType, coefs) == 16 && offsetof(AntiSpoofingDataType, test_spectrum) == 44);

KENVAR_EXPORT u32 AntiSpoofing_get_size(const AsModelType* model, u32* size);
KENVAR_EXPORT u32 AntiSpoofing_init_vop2(const AsModelType* model, AntiSpoofingDataType* st, void* memory);
KENVAR_EXPORT u32 AntiSpoofing_reinit(AntiSpoofingDataType* st);
KENVAR_EXPORT u32 AntiSpoofing_accumulate_power_spectrum_vop2(AntiSpoofingDataType* st,
                                                              const Vop2FeatureExtractionDataType* fe);
KENVAR_EXPORT u32 AntiSpoofing_get_averaged_power_spectrum(AntiSpoofingDataType* st);
KENVAR_EXPORT u32 AntiSpoofing_set_enroll_data_vop2(AntiSpoofingDataType* st, const float* spectrum);
KENVAR_EXPORT u32 AntiSpoofing_get_anti_spoofing_check_result(AntiSpoofingDataType* st, AntiSpoofingResultType* out);
KENVAR_EXPORT u32 AntiSpoofing_get_svm_score(AntiSpoofingDataType* st, AntiSpoofingResultType* out);

}  // extern "C"
