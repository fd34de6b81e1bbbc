// What differs between the fixed and the float engine driver. The driver's steps are written
// once (engine_driver.cpp) over a build: the records and value types, the model view, and a
// named member for every behaviour in which the builds differ. Each module's operations are
// overloaded on its record type, so one call serves both builds.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/fixed/fixed_basic.h"
#include "gmm/driver/engine_driver.h"
#include "gmm/driver/speech_gate.h"
#include "gmm/frontend/mfcc_tables.h"
#include "gmm/search/model_check.h"

namespace gmm::engine {

// ---- Modules by record type --------------------------------------------------------------

inline u32 front_end_size(const _FeatureExtractionParamType* p, u32* s) {
  return FeatureExtraction_getTotalBufferSize(p, s);
}
inline u32 front_end_size(const _FeatureExtractionParamType_f* p, u32* s) {
  return FeatureExtraction_getTotalBufferSize_f(p, s);
}
inline u32 front_end_init(_FeatureExtractionDataType* st, const _FeatureExtractionParamType* p, u8* work) {
  return FeatureExtraction_init(st, p, work);
}
inline u32 front_end_init(_FeatureExtractionDataType_f* st, const _FeatureExtractionParamType_f* p, u8* work) {
  return FeatureExtraction_init_f(st, p, work);
}
inline u32 front_end_reset(_FeatureExtractionDataType* st) { return FeatureExtraction_reinit(st); }
inline u32 front_end_reset(_FeatureExtractionDataType_f* st) { return FeatureExtraction_reinit_f(st); }
inline u32 extract(_FeatureExtractionDataType* st, const i16* block, i16** out) {
  return FeatureExtraction_extract_feature(st, block, out);
}
inline u32 extract(_FeatureExtractionDataType_f* st, const float* block, float** out) {
  return FeatureExtraction_extract_feature_f(st, block, out);
}

inline u32 normaliser_reset(_MultipleFeatureNormalizerDataType* st) { return MultipleFeatureNormalizer_reinit(st); }
inline u32 normaliser_reset(_MultipleFeatureNormalizerDataType_f* st) { return MultipleFeatureNormalizer_reinit_f(st); }
inline u32 normaliser_put(_MultipleFeatureNormalizerDataType* st, i16* f) {
  return MultipleFeatureNormalizer_put(st, f);
}
inline u32 normaliser_put(_MultipleFeatureNormalizerDataType_f* st, float* f) {
  return MultipleFeatureNormalizer_put_f(st, f);
}
inline u32 normaliser_available(const _MultipleFeatureNormalizerDataType* st) {
  return MultipleFeatureNormalizer_available(st);
}
inline u32 normaliser_available(const _MultipleFeatureNormalizerDataType_f* st) {
  return MultipleFeatureNormalizer_available_f(st);
}
inline u32 normaliser_pop(_MultipleFeatureNormalizerDataType* st) { return MultpleFeatureNormalizer_pop(st); }
inline u32 normaliser_pop(_MultipleFeatureNormalizerDataType_f* st) { return MultpleFeatureNormalizer_pop_f(st); }
inline u32 normalised(_MultipleFeatureNormalizerDataType* st, u32 mode, i16** out) {
  return MultipleFeatureNormalizer_get(st, mode, out);
}
inline u32 normalised(_MultipleFeatureNormalizerDataType_f* st, u32 mode, float** out) {
  return MultipleFeatureNormalizer_get_f(st, mode, out);
}

inline u32 search_size(const _TBX_ModelTypeV5& m, const u8* enable, u32* size) {
  return MultipleKeywordDetection_get_size(&m.configuration, &m.keyword_model, &m.keyword_physical_state, enable, size);
}
inline u32 search_size(const _TBX_ModelTypeV5_FEx& m, const u8* enable, u32* size) {
  return MultipleKeywordDetection_get_size_f(&m.configuration, &m.keyword_model, &m.keyword_physical_state, enable,
                                             size);
}
inline u32 search_init(_MultipleKeywordDetectionDataType* st, const _TBX_ModelTypeV5& m, const u8* enable,
                       u8* sensitivity, u8* arena) {
  return MultipleKeywordDetection_init(st, &m.configuration, &m.keyword_model, &m.keyword_physical_state, enable,
                                       sensitivity, arena);
}
inline u32 search_init(_MultipleKeywordDetectionDataType_f* st, const _TBX_ModelTypeV5_FEx& m, const u8* enable,
                       u8* sensitivity, u8* arena) {
  return MultipleKeywordDetection_init_f(st, &m.configuration, &m.keyword_model, &m.keyword_physical_state, enable,
                                         sensitivity, arena);
}
inline u32 search_reset(_MultipleKeywordDetectionDataType* st) { return MultipleKeywordDetection_reinit(st); }
inline u32 search_reset(_MultipleKeywordDetectionDataType_f* st) { return MultipleKeywordDetection_reinit_f(st); }
inline u32 search(_MultipleKeywordDetectionDataType* st, const i16* frame, i16 skip) {
  return MultipleKeywordDetection_process(st, frame, skip);
}
inline u32 search(_MultipleKeywordDetectionDataType_f* st, const float* frame, i16 skip) {
  return MultipleKeywordDetection_process_f(st, frame, skip);
}
inline u32 all_keywords_held(_MultipleKeywordDetectionDataType* st, u8* held) {
  return MultipleKeywordDetection_check_rejection(st, held);
}
inline u32 all_keywords_held(_MultipleKeywordDetectionDataType_f* st, u8* held) {
  return MultipleKeywordDetection_check_rejection_f(st, held);
}

inline u32 verify_size(const _TBX_ModelTypeV5& m, u32* size) {
  return MultipleUserVerification_get_size(&m.configuration, &m.keyword_model, &m.user_physical_state, size);
}
inline u32 verify_size(const _TBX_ModelTypeV5_FEx& m, u32* size) {
  return MultipleUserVerification_get_size_f(&m.configuration, &m.keyword_model, &m.user_physical_state, size);
}
inline u32 verify_init(_MultipleUserVerificationDataType* st, const _TBX_ModelTypeV5& m, const u8* enable,
                       u8* sensitivity, u8* arena) {
  return MultipleUserVerification_init(st, &m.configuration, &m.keyword_model, &m.user_model, &m.user_physical_state,
                                       enable, sensitivity, arena);
}
inline u32 verify_init(_MultipleUserVerificationDataType_f* st, const _TBX_ModelTypeV5_FEx& m, const u8* enable,
                       u8* sensitivity, u8* arena) {
  return MultipleUserVerification_init_f(st, &m.configuration, &m.keyword_model, &m.user_model,
                                         &m.user_physical_state, enable, sensitivity, arena);
}
inline u32 verify_reset(_MultipleUserVerificationDataType* st) { return MultipleUserVerification_reinit(st); }
inline u32 verify_reset(_MultipleUserVerificationDataType_f* st) { return MultipleUserVerification_reinit_f(st); }
inline u32 verify(_MultipleUserVerificationDataType* st, const i16* frame) {
  return MultipleUserVerification_process(st, frame);
}
inline u32 verify(_MultipleUserVerificationDataType_f* st, const float* frame) {
  return MultipleUserVerification_process_f(st, frame);
}
inline u32 verify_result(_MultipleUserVerificationDataType* st, u16 keyword, u32 length, u32 since_end,
                         _MultipleUserVerificationResultType* out) {
  return MultipleUserVerification_get_result(st, keyword, length, since_end, out);
}
inline u32 verify_result(_MultipleUserVerificationDataType_f* st, u16 keyword, u32 length, u32 since_end,
                         _MultipleUserVerificationResultType_f* out) {
  return MultipleUserVerification_get_result_f(st, keyword, length, since_end, out);
}
inline bool has_enabled_pair(_MultipleUserVerificationDataType* st, u16 keyword) {
  return MultipleUserVerification_is_enabled(st, keyword) != 0;
}
inline bool has_enabled_pair(_MultipleUserVerificationDataType_f* st, u16 keyword) {
  return MultipleUserVerification_is_enabled_f(st, keyword) != 0;
}
inline bool pair_verified(_MultipleUserVerificationDataType* st, const _MultipleUserVerificationResultType* r, i16 k) {
  return MultipleUserVerification_is_verified(st, r, k) != 0;
}
inline bool pair_verified(_MultipleUserVerificationDataType_f* st, const _MultipleUserVerificationResultType_f* r,
                          i16 k) {
  return MultipleUserVerification_is_verified_f(st, r, k) != 0;
}

inline u32 keyword_end_size(const _TBX_ModelTypeV5& m, u32* size) {
  return KeywordEndDetection_get_size(&m.configuration, &m.keyword_model, size);
}
inline u32 keyword_end_size(const _TBX_ModelTypeV5_FEx& m, u32* size) {
  return KeywordEndDetection_get_size_f(&m.configuration, &m.keyword_model, size);
}
inline u32 keyword_end_init(_KeywordEndDetectionDataType* st, const u32* mask, const _TBX_ModelTypeV5& m, u8* arena) {
  return KeywordEndDetection_init(st, mask, &m.configuration, &m.keyword_model, arena);
}
inline u32 keyword_end_init(_KeywordEndDetectionDataType_f* st, const u32* mask, const _TBX_ModelTypeV5_FEx& m,
                            u8* arena) {
  return KeywordEndDetection_init_f(st, mask, &m.configuration, &m.keyword_model, arena);
}
inline u32 keyword_end_reset(_KeywordEndDetectionDataType* st) { return KeywordEndDetection_reinit(st); }
inline u32 keyword_end_reset(_KeywordEndDetectionDataType_f* st) { return KeywordEndDetection_reinit_f(st); }
inline bool keyword_end_enabled(_KeywordEndDetectionDataType* st, i16 k) {
  return KeywordEndDetection_isEnabled(st, k) != 0;
}
inline bool keyword_end_enabled(_KeywordEndDetectionDataType_f* st, i16 k) {
  return KeywordEndDetection_isEnabled_f(st, k) != 0;
}
inline u32 keyword_end_frame(_KeywordEndDetectionDataType* st, u32 k, i16 score, u16 length) {
  return KeywordEndDetection_process(st, k, static_cast<u16>(score), length);
}
inline u32 keyword_end_frame(_KeywordEndDetectionDataType_f* st, u32 k, float score, u16 length) {
  return KeywordEndDetection_process_f(st, k, length, score);
}
inline u32 keyword_end_result(_KeywordEndDetectionDataType* st, _KeywordEndDetectionResultType* out) {
  return KeywordEndDetection_get_result(st, out);
}
inline u32 keyword_end_result(_KeywordEndDetectionDataType_f* st, _KeywordEndDetectionResultType_f* out) {
  return KeywordEndDetection_get_result_f(st, out);
}

// The thresholds arrive as the record's signed values; the fixed detector takes them unsigned.
inline u32 epd_init(_EpdDataType* st, i16 onset, i16 offset) {
  return Epd_init(st, static_cast<u16>(onset), static_cast<u16>(offset));
}
inline u32 epd_init(_EpdDataType_f* st, float onset, float offset) { return Epd_init_f(st, onset, offset); }
inline u32 epd_reset(_EpdDataType* st) { return Epd_reinit(st); }
inline u32 epd_reset(_EpdDataType_f* st) { return Epd_reinit_f(st); }
inline u32 epd_frame(_EpdDataType* st, i16 c0, u16* state) { return Epd_process(st, c0, state); }
inline u32 epd_frame(_EpdDataType_f* st, float c0, u16* state) { return Epd_process_f(st, state, c0); }

// ---- The builds --------------------------------------------------------------------------

// Cost figures of the peak-cycle estimate: X = F C1 + perFrame F + base + floor(F/2) C2 +
// ceil(F/2) C3 + perPair F P + (withPairs when P >= 1, else withoutPairs), with C1 = n N + d D +
// e E, C2 = g G + s (N - S + B), C3 = s (N + B).
struct CycleCosts {
  u32 n, d, e, g, s, perFrame, base, perPair, withPairs, withoutPairs;
};

struct FixedBuild {
  using Channel = _RudirEredazMultiKWDataType;
  using Param = _RudirEredazMultiKWParamType;
  using Model = _TBX_ModelType;
  using View = _TBX_ModelTypeV5;
  using FrontEndParam = _FeatureExtractionParamType;
  using Normaliser = _MultipleFeatureNormalizerDataType;
  using Sample = i16;   // what the front end takes
  using Feature = i16;  // front-end and normaliser values
  using Score = i16;    // keyword confidence and pair score
  using KeywordEntry = _MultipleKeywordDetectionResultEntryType;
  using PairEntry = _MultipleUserVerificationResultEntryType;
  static constexpr Score kNoKeywordScore = -32768;
  static constexpr Score kNoPairScore = -32768;

  static const View& view(const Model& m) { return m.v5; }
  static const View& view(const Channel* ch) { return ch->model->v5; }
  static u32 decode(const u8* bytes, u32 size, Model* out) { return decode_engine_model(bytes, size, out); }
  // The channels share one model record, decoded before them.
  static u32 take_model(Channel* ch, const Param*) { return ch->model == nullptr ? kRefused : kOk; }
  // Ensemble models fire all keywords together and have no user verification.
  static bool ensemble(const View& v) { return v.configuration.configuration_is_ensemble != 0; }

  static void front_end_params(FrontEndParam* p) {
    p->shift = 160;
    p->length = 480;
    p->features = 39;
    p->window = aHammingTableL16Q13;
    p->deltaMode = 1;
    p->startLevel = 8192;
  }

  // The normaliser sits in the channel record.
  static Normaliser* normaliser(Channel* ch) { return &ch->normalizer; }
  static u32 normaliser_arena_bytes() { return 0; }
  static u32 place_normaliser(Channel* ch, u8*, const View& m) {
    const u32 decay = m.configuration.configuration_forgetting_factor;
    MultipleFeatureNormalizer_init(&ch->normalizer, &decay);
    return 0;
  }

  // End-point thresholds arrive x 32768 and are kept as value >> 15, saturated (0 stays 0).
  static i16 epd_threshold(i32 v) { return v == 0 ? 0 : kv::fx::detail::sat16(v >> 15); }
  // The settings besides the mode bytes that every (re)initialisation takes from the record.
  static void take_settings(Channel* ch, const Param* p) {
    ch->reportRejection = p->reportRejection;
    ch->gateOn = p->gateOn;
    ch->epdOn = (p->reportRejection || p->gateOn) ? 1 : 0;
    ch->channels = p->channels;
    ch->callCounter = 0;
    ch->agreement = 0;
    ch->agreementThreshold = p->agreementThreshold;
  }
  // The speech gate needs its record whenever the parameters switch it on.
  static bool gate_missing(const Channel* ch) { return ch->gateOn && ch->gate == nullptr; }
  // Threshold switch: keyword 0's threshold as the search set it, and the record's second one.
  static void take_switch(Channel* ch, const Param* p) {
    ch->switchOn = p->switchOn;
    if (ch->switchOn) {
      const bool any = ch->keywordOn && view(ch).configuration.configuration_number_keywords >= 1;
      ch->firstThreshold = any ? ch->keywordSearch.threshold_levels[0] : 0;
      ch->secondThreshold = p->secondThreshold;
      ch->switchLimit = p->switchLimit;
    }
  }
  static void init_report_values(Channel* ch, const Param* p) {
    ch->firstThreshold = 0;
    ch->secondThreshold = 0;
    ch->switchLimit = 0;
    take_switch(ch, p);
    ch->keywordLength = 0;
    ch->reportedKeyword = 0xFF;
  }
  // A reset clears the saved copy of the keyword results.
  static void clear_results(Channel* ch) {
    std::memset(ch->savedResults, 0, sizeof(KeywordEntry) * view(ch).configuration.configuration_number_keywords);
  }
  // Sensitivity s of L levels as a level index: an integer quotient.
  static u32 level_index(u32 levels, u8 s) { return static_cast<u32>(divide_int32(static_cast<i32>(levels * s), 100)); }

  static constexpr u32 kNullSamples = kBadCount;
  // The gain in place on the frame, saturated to 16 bits.
  static const Sample* gained_frame(Channel* ch, Sample*) {
    for (i16& s : ch->samples) s = kv::fx::detail::sat16((i32{ch->gain} * s) >> 8);
    return ch->samples;
  }
  // Speech gate, once per start of the front end: true when it decided the call (*result).
  static bool gate(Channel* ch, const Feature* features, u32* result);
  static bool epd_on(const Channel* ch) { return ch->epdOn != 0; }
  // The best keyword is picked again in every frame of a detection.
  static constexpr bool kRepicksWhileDetected = true;
  // A found keyword end clears the detector's progress at once.
  static constexpr bool kClearsKeywordEndOnDecision = true;
  static bool not_above(i16 entry, i16 score) { return entry <= score; }
  static void set_keyword_length(Channel* ch, bool keyword_end, i16 k) {
    if (keyword_end) {
      ch->keywordLength = ch->keywordEndCopy.value;
    } else if (k >= 0) {
      const i32 len = static_cast<i32>(ch->keywordFrame.entries[k].length) - static_cast<i32>(ch->endDelay);
      ch->keywordLength = len < 0 ? 0 : static_cast<u32>(len);
    } else {
      ch->keywordLength = 0;
    }
  }

  static constexpr CycleCosts kCycles{63, 84, 60, 243, 66, 2860, 23377, 19721, 12000, 10000};
  static u32 duration_term(const _TBX_KeywordStateTypeV5& r) { return r.maximum_duration; }
};

struct FloatBuild {
  using Channel = _RudirEredazMultiKWDataType_f;
  using Param = _RudirEredazMultiKWParamType_f;
  using Model = _TBX_ModelType_FEx;
  using View = _TBX_ModelTypeV5_FEx;
  using FrontEndParam = _FeatureExtractionParamType_f;
  using Normaliser = _MultipleFeatureNormalizerDataType_f;
  using Sample = float;
  using Feature = float;
  using Score = float;
  using KeywordEntry = _MultipleKeywordDetectionResultEntryType_f;
  using PairEntry = _MultipleUserVerificationResultEntryType_f;
  static constexpr Score kNoKeywordScore = -1.0f;
  static constexpr Score kNoPairScore = -512.0f;

  static const View& view(const Model& m) { return m.fex; }
  static const View& view(const Channel* ch) { return ch->model.fex; }
  static u32 decode(const u8* bytes, u32 size, Model* out) {
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    if (bytes == nullptr) return kBadModel;
    return tbx_model_decoder_FEx_sized(bytes, size, out) == TBX_SUCCESS ? kOk : kBadModel;
  }
  // The one channel decodes the model into its own record.
  static u32 take_model(Channel* ch, const Param* p) { return decode(p->model, p->modelSize, &ch->model); }
  static bool ensemble(const View&) { return false; }

  static void front_end_params(FrontEndParam* p) {
    p->shift = 160;
    p->length = 480;
    p->features = 39;
    p->window = U32_RAW_Hamming480;
    p->deltaMode = 1;
  }

  // The normaliser and its arrays sit in the arena.
  static Normaliser* normaliser(Channel* ch) { return ch->normalizer; }
  static u32 normaliser_arena_bytes() { return MultipleFeatureNormalizer_get_size_f(); }
  static u32 place_normaliser(Channel* ch, u8* at, const View& m) {
    ch->normalizer = reinterpret_cast<Normaliser*>(at);
    const float decay = m.configuration.configuration_forgetting_factor;
    MultipleFeatureNormalizer_init_f(ch->normalizer, &decay);
    return normaliser_arena_bytes();
  }

  // End-point thresholds as given.
  static float epd_threshold(float v) { return v; }
  static void take_settings(Channel*, const Param*) {}
  static bool gate_missing(const Channel*) { return false; }
  static void init_report_values(Channel*, const Param*) {}
  // A reset clears the keyword results and their saved copy.
  static void clear_results(Channel* ch) {
    std::memset(ch->keywordResults, 0, 2 * sizeof(KeywordEntry) * view(ch).configuration.configuration_number_keywords);
  }
  // Sensitivity s of L levels as a level index: a truncated float quotient.
  static u32 level_index(u32 levels, u8 s) { return static_cast<u32>(static_cast<float>(levels) * s / 100.0f); }

  static constexpr u32 kNullSamples = kRefused;
  // The gain, then x 8 with 32-bit saturation, into the float block.
  static const Sample* gained_frame(Channel* ch, Sample* block) {
    for (u32 n = 0; n < 160; ++n) {
      const i32 s = (i32{ch->gain} * ch->samples[n]) >> 8;
      block[n] = static_cast<float>(kv::fx::detail::sat32(i64{s} * 8));
    }
    return block;
  }
  static bool gate(Channel*, const Feature*, u32*) { return false; }
  static bool epd_on(const Channel*) { return true; }
  // The best keyword is picked once, at the first frame that fires.
  static constexpr bool kRepicksWhileDetected = false;
  // A found keyword end leaves the detector's progress to the next reset.
  static constexpr bool kClearsKeywordEndOnDecision = false;
  // table[i] not above the score, within the relative tolerance.
  static bool not_above(float entry, float score) {
    return entry - score <= FLT_EPSILON * std::fmax(std::fabs(entry), std::fabs(score));
  }
  static void set_keyword_length(Channel*, bool, i16) {}

  static constexpr CycleCosts kCycles{19, 24, 6, 186, 12, 23170, 0, 19734, 12000, 10000};
  // Maximum duration less the magnitude of the signed minimum.
  static u32 duration_term(const _TBX_KeywordStateTypeV5& r) {
    const i32 minimum = static_cast<i8>(r.minimum_duration);
    return static_cast<u32>(static_cast<i32>(r.maximum_duration) - (minimum < 0 ? -minimum : minimum));
  }
};

// ---- The fixed build's channel steps, for the operations over channel arrays -------------

void take_mode(_RudirEredazMultiKWDataType* ch, const _RudirEredazMultiKWParamType* p);
void take_keyword_thresholds(_RudirEredazMultiKWDataType* ch, const u8* sensitivity);
// False when the mode switches on a part that was not set up at init.
bool parts_set_up(const _RudirEredazMultiKWDataType* ch, u8 mode);
u32 keyword_count(const _RudirEredazMultiKWDataType* ch);

}  // namespace gmm::engine
