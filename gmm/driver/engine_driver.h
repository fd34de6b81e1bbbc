// GMM keyword-detection engine driver, in two builds of one design. The fixed-point build runs
// one decoded version-5 keyword model over 16 kHz PCM in 160-sample frames on 1 to 9 channels;
// the float build (_f) runs one channel over an FEx model (version 501) in f32. Every record is
// the caller's (gmm/driver/engine_records.h) and every array lives in the caller's scratch,
// carved once at init.
//
//   u32 size = 0;
//   RudirEredazMultiKW_get_size(&param, &size);            // scratch bytes of one channel
//   _RudirEredazMultiKWDataType* ch[1] = {&channel};        // channel.model -> a _TBX_ModelType
//   u8* scratch[1] = {block};                               // size bytes, 8-byte aligned
//   RudirEredazMultiKW_init(ch, &param, scratch);
//   per frame: RudirEredazMultiKW_process(ch, &samples, 160, &param);
//              RudirEredazMultiKW_get_result(ch, &report, &status, &param);  // kDetected
//
// The float build keeps a decision (status 2 or 4) until RudirEredazMultiKW_reinit_f; its
// arena (RudirEredazMultiKW_get_size_f bytes, 8-byte aligned) also holds the normaliser.
#pragma once

#include "gmm/driver/engine_records.h"
#include "kenvar/kenvar_export.h"

namespace gmm::engine {

// Results of the engine operations, both builds.
enum Result : u32 {
  kOk = 0,
  kRefused = 1,  // a null argument or refused configuration, nothing to flush, a status update that does not apply
  kPicked = 1,   // the answer of the best-pick queries
  kMoreData = 2,
  kNullInModule = 4,  // null handed to a front-end or normaliser operation
  kBadCount = 5,      // bad sample count, or more than 159 samples held
  kBadModel = 6,
  kCounterOverflow = 7,
  kNothingEnabled = 8,  // neither keyword detection nor verification on at processing time
};

// Status of a channel.
enum Status : u16 {
  kNotInitialised = 0,
  kSearching = 1,
  kDetected = 2,
  kRejected = 4,
  kWaitingEnd = 5,
};

}  // namespace gmm::engine

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

KENVAR_EXPORT u32 RudirEredazMultiKW_get_feature_extraction_param(_FeatureExtractionParamType* p);
KENVAR_EXPORT u32 RudirEredazMultiKW_get_size(_RudirEredazMultiKWParamType* param, u32* size);
KENVAR_EXPORT u32 RudirEredazMultiKW_init(_RudirEredazMultiKWDataType** channels, _RudirEredazMultiKWParamType* param,
                                          u8** scratch);
KENVAR_EXPORT u32 RudirEredazMultiKW_init_channel(_RudirEredazMultiKWDataType* channel,
                                                  _RudirEredazMultiKWParamType* param, u8* scratch);
KENVAR_EXPORT u32 RudirEredazMultiKW_reinit(_RudirEredazMultiKWDataType** channels, u8* param);
KENVAR_EXPORT u32 RudirEredazMultiKW_reinit_channel(_RudirEredazMultiKWDataType* channel,
                                                    _RudirEredazMultiKWParamType* param);
KENVAR_EXPORT u32 RudirEredazMultiKW_reinit_channel_perKW(_RudirEredazMultiKWDataType* channel, i16 keyword);
KENVAR_EXPORT u32 RudirEredazMultiKW_process(_RudirEredazMultiKWDataType** channels, i16** samples, u32 count,
                                             _RudirEredazMultiKWParamType* param);
KENVAR_EXPORT u32 RudirEredazMultiKW_process_channel(_RudirEredazMultiKWDataType* channel, i16* samples, u32 count,
                                                     _RudirEredazMultiKWParamType* param);
KENVAR_EXPORT u32 RudirEredazMultiKW_process_feature(_RudirEredazMultiKWDataType* channel, u32 skip);
KENVAR_EXPORT u32 RudirEredazMultiKW_status_update(_RudirEredazMultiKWDataType* channel, u8 allHeld, u16 epdState);
KENVAR_EXPORT u32 RudirEredazMultiKW_generate_report(_RudirEredazMultiKWDataType* channel);
KENVAR_EXPORT u32 RudirEredazMultiKW_get_result(_RudirEredazMultiKWDataType** channels,
                                                _RudirEredazMultiKWReportType* report, u16* status,
                                                _RudirEredazMultiKWParamType* param);
KENVAR_EXPORT u32 RudirEredazMultiKW_get_result_channel(_RudirEredazMultiKWDataType* channel,
                                                        _RudirEredazMultiKWReportType* report, u16* status);
KENVAR_EXPORT u32 RudirEredazMultiKW_isDetected(_RudirEredazMultiKWDataType* channel);
KENVAR_EXPORT u32 RudirEredazMultiKW_find_best_keywordIdx(_RudirEredazMultiKWDataType* channel, u16* index);
KENVAR_EXPORT u32 RudirEredazMultiKW_find_best_activeUserIdx(_RudirEredazMultiKWDataType* channel, u16* index);
KENVAR_EXPORT u32 RudirEredazMultiKW_convert_confidence_level(i16 score, i16* table, i32 count, u8* level);
// One operation for both builds: the frame-skipping phase toggle.
KENVAR_EXPORT u32 RudirEredazMultiKW_frame_skipping_available(_RudirEredazMultiKWDataType* channel, u16* phase);
KENVAR_EXPORT u32 RudirEredazMultiKW_get_num_models(_RudirEredazMultiKWParamType* param, u16* keywords, u16* pairs);
KENVAR_EXPORT u32 RudirEredazMultiKW_get_max_num_frame_delays_in_keyword_end_discovery(
    _RudirEredazMultiKWParamType* param, u16* frames);
KENVAR_EXPORT u32 RudirEredazMultiKW_compute_peak_cycles_per_frame(_RudirEredazMultiKWParamType* param, u32* cycles);

// ---- Float build -------------------------------------------------------------------------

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

namespace gmm {
// The model check of every fixed operation that decodes: engine::kOk, or engine::kBadModel for
// anything but a decodable version-5 model (the record is zeroed first).
u32 decode_engine_model(const u8* model, u32 size, _TBX_ModelType* out);
inline constexpr u32 kMaxChannels = 9;
}  // namespace gmm
