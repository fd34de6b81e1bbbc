// Keyword-end detection: after the keyword search fires, watch the keyword's confidence frame
// by frame until it peaks. The end is the peak frame, accepted when the peak sits at the
// keyword's peak position inside a span of the newest frames and exceeds the keyword's
// threshold at the record's level column; without such a peak within the keyword's window of
// frames the wait ends anyway (timeout). Keyword k is enabled by bit k mod 32 of a mask.
//
// Fixed build (no suffix), float build (_f). The arena holds the score buffer, then the value
// (keyword length) buffer, each on an 8-byte boundary, sized by the longest window Wk.
//
//   KeywordEndDetection_init(&ke, &mask, &v5.configuration, &v5.keyword_model, arena);
//   while waiting: rc = KeywordEndDetection_process(&ke, k, confidence, length);  // 0 end, 2 wait
//   KeywordEndDetection_get_result(&ke, &result);
#pragma once

#include <cstddef>

#include "gmm/search/detection_result_types.h"
#include "kenvar/kenvar_export.h"
#include "tbx/tbx_fex.h"
#include "tbx/tbx_model.h"

namespace gmm::keyword_end {
// Results of keyword-end detection, both builds: a frame of the wait ends it (kEndFound), finds
// the keyword not enabled, keeps waiting, or reaches the frame counter's limit.
enum Result : u32 {
  kOk = 0,
  kEndFound = 0,
  kRefused = 1,
  kNotEnabled = 1,
  kWaiting = 2,
  kNullArgument = 4,
  kCounterOverflow = 7,
};
}  // namespace gmm::keyword_end

struct _KeywordEndDetectionDataType {
  const _TBX_ConfigurationTypeV5* configuration;
  const _TBX_KeywordModelTypeV5* keyword_model;
  u32 mask;             // bit k mod 32 enables keyword k
  u16 buffer_length;    // Wk
  u16 frames_buffered;  // since the detection
  i16* scores;          // [Wk]
  u16* values;          // [Wk]
  u16 fill;
  _KeywordEndDetectionResultType result;
};

struct _KeywordEndDetectionDataType_f {
  const _TBX_ConfigurationType_FEx* configuration;
  const _TBX_KeywordModelType_FEx* keyword_model;
  u32 mask;
  u16 buffer_length;
  u16 frames_buffered;
  float* scores;
  u16* values;
  u16 fill;
  _KeywordEndDetectionResultType_f result;
};

#define GMM_END_OFFSET(member, at)                                      \
  static_assert(offsetof(_KeywordEndDetectionDataType, member) == at && \
                offsetof(_KeywordEndDetectionDataType_f, member) == at)
GMM_END_OFFSET(mask, 16);
GMM_END_OFFSET(buffer_length, 20);
GMM_END_OFFSET(frames_buffered, 22);
GMM_END_OFFSET(scores, 24);
GMM_END_OFFSET(values, 32);
GMM_END_OFFSET(fill, 40);
#undef GMM_END_OFFSET
static_assert(offsetof(_KeywordEndDetectionDataType, result) == 42 && sizeof(_KeywordEndDetectionDataType) == 56);
static_assert(offsetof(_KeywordEndDetectionDataType_f, result) == 44 && sizeof(_KeywordEndDetectionDataType_f) == 56);

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

// align8(2 Wk) x 2, 0 without keywords: 0, or 4 for a null pointer.
KENVAR_EXPORT u32 KeywordEndDetection_get_size(const _TBX_ConfigurationTypeV5* configuration,
                                               const _TBX_KeywordModelTypeV5* keyword_model, u32* size);
// Stores the mask, places the buffers in the arena (8-byte aligned) and clears the progress:
// 0, or 1 for a null pointer.
KENVAR_EXPORT u32 KeywordEndDetection_init(_KeywordEndDetectionDataType* state, const u32* mask,
                                           const _TBX_ConfigurationTypeV5* configuration,
                                           const _TBX_KeywordModelTypeV5* keyword_model, void* arena);
// Frames buffered, fill and found cleared; 0.
KENVAR_EXPORT u32 KeywordEndDetection_reinit(_KeywordEndDetectionDataType* state);
// Non-zero when keyword-end detection is enabled for the keyword (0 for a negative one).
// Shared with the float build.
KENVAR_EXPORT u32 KeywordEndDetection_isEnabled(_KeywordEndDetectionDataType* state, i16 keyword);
// One frame of the wait: 0 end decided (found 1), 1 keyword not enabled (also a keyword
// outside the model), 2 keep waiting, 7 frame counter overflow.
KENVAR_EXPORT u32 KeywordEndDetection_process(_KeywordEndDetectionDataType* state, u32 keyword, u16 score, u16 value);
KENVAR_EXPORT u32 KeywordEndDetection_get_result(_KeywordEndDetectionDataType* state,
                                                 _KeywordEndDetectionResultType* out);

// ---- Float build -------------------------------------------------------------------------

// align8(4 Wk) + align8(2 Wk).
KENVAR_EXPORT u32 KeywordEndDetection_get_size_f(const _TBX_ConfigurationType_FEx* configuration,
                                                 const _TBX_KeywordModelType_FEx* keyword_model, u32* size);
KENVAR_EXPORT u32 KeywordEndDetection_init_f(_KeywordEndDetectionDataType_f* state, const u32* mask,
                                             const _TBX_ConfigurationType_FEx* configuration,
                                             const _TBX_KeywordModelType_FEx* keyword_model, void* arena);
// Frames buffered and fill cleared; 0.
KENVAR_EXPORT u32 KeywordEndDetection_reinit_f(_KeywordEndDetectionDataType_f* state);
KENVAR_EXPORT u32 KeywordEndDetection_isEnabled_f(_KeywordEndDetectionDataType_f* state, i16 keyword);
// As the fixed build, with the frame buffered before the timeout test; a wait whose buffer
// already holds the keyword's window (no reset in between) ends by timeout without buffering.
KENVAR_EXPORT u32 KeywordEndDetection_process_f(_KeywordEndDetectionDataType_f* state, u32 keyword, u16 value,
                                                float score);
KENVAR_EXPORT u32 KeywordEndDetection_get_result_f(_KeywordEndDetectionDataType_f* state,
                                                   _KeywordEndDetectionResultType_f* out);

}  // extern "C"
