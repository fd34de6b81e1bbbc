// Float GMM keyword-detection engine: the fixed engine's design on one channel over an FEx model
// (version 501), in f32. The front end, normaliser, search, verification and keyword-end
// detector are the float modules; the arena (RudirEredazMultiKW_get_size_f bytes, 8-byte
// aligned) holds their arrays. After a decision the channel stays in status 2 or 4 until
// RudirEredazMultiKW_reinit_f.
#pragma once

#include "gmm/driver/engine_records.h"
#include "kenvar/kenvar_export.h"

extern "C" {

KENVAR_EXPORT u32 RudirEredazMultiKW_get_feature_extraction_param_f(_FeatureExtractionParamType_f* p);
KENVAR_EXPORT u32 RudirEredazMultiKW_get_size_f(_RudirEredazMultiKWParamType_f* param, u32* size);
KENVAR_EXPORT u32 RudirEredazMultiKW_init_f(_RudirEredazMultiKWDataType_f* data, _RudirEredazMultiKWParamType_f* param,
                                            u8* arena);
KENVAR_EXPORT u32 RudirEredazMultiKW_reinit_f(_RudirEredazMultiKWDataType_f* data,
                                              _RudirEredazMultiKWParamType_f* param);
KENVAR_EXPORT u32 RudirEredazMultiKW_process_f(_RudirEredazMultiKWDataType_f* data, i16* samples, u32 count);
KENVAR_EXPORT u32 RudirEredazMultiKW_process_feature_f(_RudirEredazMultiKWDataType_f* data, u32 skip);
KENVAR_EXPORT u32 RudirEredazMultiKW_status_update_f(_RudirEredazMultiKWDataType_f* data, u8 allHeld, u16 epdState);
KENVAR_EXPORT u32 RudirEredazMultiKW_generate_report_f(_RudirEredazMultiKWDataType_f* data);
KENVAR_EXPORT u32 RudirEredazMultiKW_get_result_f(_RudirEredazMultiKWDataType_f* data,
                                                  _RudirEredazMultiKWReportType_f* report, u16* status);
KENVAR_EXPORT u32 RudirEredazMultiKW_isDetected_f(_RudirEredazMultiKWDataType_f* data);
KENVAR_EXPORT u32 RudirEredazMultiKW_find_best_keywordIdx_f(_RudirEredazMultiKWDataType_f* data, u16* index);
KENVAR_EXPORT u32 RudirEredazMultiKW_find_best_activeUserIdx_f(_RudirEredazMultiKWDataType_f* data, u16* index);
KENVAR_EXPORT u32 RudirEredazMultiKW_convert_confidence_level_f(float* table, i32 count, u8* level, float score);
KENVAR_EXPORT u32 RudirEredazMultiKW_get_num_models_f(_RudirEredazMultiKWParamType_f* param, u16* keywords,
                                                      u16* pairs);
KENVAR_EXPORT u32 RudirEredazMultiKW_get_max_num_frame_delays_in_keyword_end_discovery_f(
    _RudirEredazMultiKWParamType_f* param, u16* frames);
KENVAR_EXPORT u32 RudirEredazMultiKW_compute_peak_cycles_per_frame_f(_RudirEredazMultiKWParamType_f* param,
                                                                     u32* cycles);

}  // extern "C"
