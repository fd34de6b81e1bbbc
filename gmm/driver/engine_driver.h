// Fixed-point GMM keyword-detection engine: one decoded version-5 keyword model run over 16 kHz
// PCM in 160-sample frames on 1 to 9 channels. Every record is the caller's (gmm/engine_records.h)
// and every array lives in the caller's per-channel scratch, carved once at init.
//
//   u32 size = 0;
//   RudirEredazMultiKW_get_size(&param, &size);            // scratch bytes of one channel
//   _RudirEredazMultiKWDataType* ch[1] = {&channel};        // channel.model -> a _TBX_ModelType
//   u8* scratch[1] = {block};                               // size bytes, 8-byte aligned
//   RudirEredazMultiKW_init(ch, &param, scratch);
//   per frame: RudirEredazMultiKW_process(ch, &samples, 160, &param);
//              RudirEredazMultiKW_get_result(ch, &report, &status, &param);  // 2 detected
//
// Codes: 0 ok, 1 refused, 2 more data, 4 null in a module, 5 bad sample count, 6 bad model,
// 7 counter overflow, 8 nothing enabled.
#pragma once

#include "gmm/driver/engine_records.h"
#include "kenvar/kenvar_export.h"

extern "C" {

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

}  // extern "C"

namespace gmm {
// The model check of every operation that decodes: 0, or 6 for anything but a decodable
// version-5 model (the record is zeroed first).
u32 decode_engine_model(const u8* model, u32 size, _TBX_ModelType* out);
inline constexpr u32 kMaxChannels = 9;
}  // namespace gmm
