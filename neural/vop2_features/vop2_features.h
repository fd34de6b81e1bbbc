// Speaker-verifier features: 512-sample frames (hop 256) of 16 kHz audio get their power
// spectrum, level and log energy as audio arrives; at the end of the utterance the frames are
// labelled speech or not in one batch and turned into 60 normalised values (19 cepstra and log
// energy, RASTA-filtered, with deltas and delta-deltas). Everything lives in caller memory.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

#define VOP2_FE_WORKSPACE_BYTES 863568u
#define VOP2_FE_MAX_SAMPLES 102400
#define VOP2_FE_MAX_FRAMES 400
#define VOP2_FE_FRAME 512
#define VOP2_FE_HOP 256
#define VOP2_FE_BINS 256
#define VOP2_FE_BANDS 40
#define VOP2_FE_CEPS 20
#define VOP2_FE_DIM 60
#define VOP2_FE_MAX_SPEECH 200
#define VOP2_FE_BAND_TAPS 25

#define VOP2_FE_OK 0u
#define VOP2_FE_SKIPPED 1u
#define VOP2_FE_NO_FRAME 6u
#define VOP2_FE_NO_SPEECH 0xFFFFFFFFu

typedef struct Vop2FeatureExtractionDataType {
  i32 buffered_samples;
  i32 available_frames;
  i32 spectrum_frames;
  i32 finalised_frames;
  u32 mode;  // 0 enrollment, else matching
  i16* samples;
  float* preemph;
  i32* fft_in;
  i32* fft_out;  // 1028 words
  float** spectra;
  float* band_energies;
  float** cepstra;
  float* levels;
  float* sort_buffer;
  u16* speech;
  float** features;
  float** normalised;
  float rasta[VOP2_FE_CEPS][4];
  i32 max_speech_frames;
  i32 min_nonspeech_frames;
  float nonspeech_fraction;
  u32 skip_silence;
} Vop2FeatureExtractionDataType;

static_assert(sizeof(Vop2FeatureExtractionDataType) == 456);
static_assert(offsetof(Vop2FeatureExtractionDataType, samples) == 24);
static_assert(offsetof(Vop2FeatureExtractionDataType, rasta) == 120);

// Built-in tables.
extern const float vop2_hann_window[VOP2_FE_FRAME];
extern const u16 vop2_band_bins[VOP2_FE_BANDS][2];  // first bin, end bin
extern const float vop2_band_weights[VOP2_FE_BANDS][VOP2_FE_BAND_TAPS];
extern const float vop2_dct_cos[VOP2_FE_CEPS][VOP2_FE_BANDS];  // row 0 unused

KENVAR_EXPORT u32 Zazaridiru2_feature_extraction_init(Vop2FeatureExtractionDataType* st, void* workspace, u32* size);
KENVAR_EXPORT u32 Zazaridiru2_feature_extraction_reinit(Vop2FeatureExtractionDataType* st, i32 mode);
KENVAR_EXPORT u32 Zazaridiru2_feature_extraction_process(Vop2FeatureExtractionDataType* st, const i16* samples, i32 count);
KENVAR_EXPORT u32 Zazaridiru2_feature_extraction_finalize(Vop2FeatureExtractionDataType* st);
KENVAR_EXPORT u32 Zazaridiru2_feature_extraction_destroy(Vop2FeatureExtractionDataType* st);
KENVAR_EXPORT u32 Zazaridiru2_copyBuffer(Vop2FeatureExtractionDataType* st, const i16* samples, i32 count);
KENVAR_EXPORT void Zazaridiru2_prepareOneFrame(Vop2FeatureExtractionDataType* st, i32 frame);
KENVAR_EXPORT void Zazaridiru2_preemphasis(Vop2FeatureExtractionDataType* st, i32 frame);
KENVAR_EXPORT void Zazaridiru2_fft(Vop2FeatureExtractionDataType* st);
KENVAR_EXPORT void Zazaridiru2_powerSpectrum(Vop2FeatureExtractionDataType* st, i32 frame);
KENVAR_EXPORT void Zazaridiru2_log_filterbank(Vop2FeatureExtractionDataType* st, i32 frame);
KENVAR_EXPORT void Zazaridiru2_orthogonal_dct(Vop2FeatureExtractionDataType* st, i32 frame);
KENVAR_EXPORT void Zazaridiru2_feature_extraction_calculateVadBatch(Vop2FeatureExtractionDataType* st);
KENVAR_EXPORT void Zazaridiru2_feature_extraction_applyRastaFilterBatch(Vop2FeatureExtractionDataType* st);
KENVAR_EXPORT u32 Zazaridiru2_feature_extraction_calculateCMVN(Vop2FeatureExtractionDataType* st);
KENVAR_EXPORT void Zazaridiru2_feature_extraction_calculateDeltaDelta2(Vop2FeatureExtractionDataType* st);
KENVAR_EXPORT void Zazaridiru2_calculateDeltaCore(float** src, float** dst, i32 frames, i32 pass);
KENVAR_EXPORT u32 Zazaridiru2_check_rms(const i16* samples, i32 count);
// Sorts values[0..last] ascending and returns values[k - 1]. Call as ::kthSmallest / ::swap.
KENVAR_EXPORT float kthSmallest(float* values, i32 ignored, u32 last, i32 k);
KENVAR_EXPORT void swap(float* a, float* b);

}  // extern "C"
