#include "gmm/driver/engine_driver.h"

#include <cstring>

#include "core/fixed/fixed_approx.h"
#include "core/fixed/fixed_basic.h"
#include "gmm/frontend/mfcc_tables.h"
#include "gmm/search/model_check.h"
#include "gmm/driver/speech_gate.h"
#include "model/tbx_codec.h"

namespace {

using Channel = _RudirEredazMultiKWDataType;
using Param = _RudirEredazMultiKWParamType;
using kv::fx::detail::sat16;

constexpr u32 kOk = 0, kRefused = 1, kMoreData = 2, kBadCount = 5, kBadModel = 6, kNothingOn = 8;
constexpr u32 kFrontEndBytes = 10840;
constexpr u16 kSearching = 1, kDetected = 2, kRejected = 4, kWaitingEnd = 5;

u32 align8(u32 n) { return (n + 7u) & ~7u; }

const _TBX_ModelTypeV5& view(const Channel* ch) { return ch->model->v5; }
u32 keywords(const Channel* ch) { return view(ch).configuration.configuration_number_keywords; }
u32 pairs(const Channel* ch) { return view(ch).configuration.configuration_number_active_user_models; }

i16 epd_threshold(i32 v) { return v == 0 ? 0 : sat16(v >> 15); }

void front_end_params(_FeatureExtractionParamType* p) {
  p->shift = 160;
  p->length = 480;
  p->features = 39;
  p->window = aHammingTableL16Q13;
  p->deltaMode = 1;
  p->startLevel = 8192;
}

// Mode bytes and the fields of the parameter record every (re)initialisation applies.
void apply_mode(Channel* ch, const Param* p) {
  u8 mode = p->mode;
  if (view(ch).configuration.configuration_is_ensemble) mode = static_cast<u8>(mode & ~KENVAR_MODE_VERIFY);
  ch->mode = mode;
  ch->keywordOn = mode & KENVAR_MODE_KEYWORD;
  ch->verifyOn = (mode & KENVAR_MODE_VERIFY) ? 1 : 0;
  ch->keepState = (mode & KENVAR_MODE_KEEP_STATE) ? 1 : 0;
  ch->gain = p->gain;
  ch->epdOnset = epd_threshold(p->epdOnset);
  ch->epdOffset = epd_threshold(p->epdOffset);
  ch->reportRejection = p->reportRejection;
  ch->gateOn = p->gateOn;
  ch->epdOn = (p->reportRejection || p->gateOn) ? 1 : 0;
  ch->channels = p->channels;
  ch->callCounter = 0;
  ch->agreement = 0;
  ch->agreementThreshold = p->agreementThreshold;
}

void apply_switch(Channel* ch, const Param* p) {
  ch->switchOn = p->switchOn;
  if (ch->switchOn) {
    ch->firstThreshold = (ch->keywordOn && keywords(ch) >= 1) ? ch->keywordSearch.threshold_levels[0] : 0;
    ch->secondThreshold = p->secondThreshold;
    ch->switchLimit = p->switchLimit;
  }
}

// At least one keyword enabled, and no enabled pair under a disabled keyword.
bool enable_rule(const _TBX_ModelTypeV5& m, const u8* enable) {
  const u32 K = m.configuration.configuration_number_keywords;
  bool any = false;
  for (u32 k = 0; k < K; ++k) any = any || enable[k] != 0;
  if (!any) return false;
  bool ok = true;
  gmm::for_each_active_pair(m.user_model.user_model_num_user_state_per_keyword, K,
                            m.configuration.configuration_number_users, [&](u64 a, u64 k) {
                              if (enable[k] == 0 && enable[K + a] != 0) ok = false;
                            });
  return ok;
}

// Every physical state a module scores has a Gaussian (else each frame would fail).
bool states_have_gaussians(const kv::le_u32* counts, u32 states) {
  for (u32 s = 0; s < states; ++s) {
    if (counts[s] == 0u) return false;
  }
  return true;
}

void clear_keyword_end_progress(Channel* ch) { KeywordEndDetection_reinit(&ch->keywordEnd); }

u8 level_of(i16 score, const kv::le_i16* row, u32 count) {
  u8 level = 0;
  const u32 n = count < 256 ? count : 256;
  for (u32 i = 0; i < n; ++i) {
    if (row[i] <= score) level = static_cast<u8>(i);
  }
  return level;
}

u8 keyword_level(const Channel* ch, u32 k, i16 score) {
  const auto& m = view(ch);
  const u32 L = m.configuration.configuration_number_keyword_sensitivity_levels;
  return level_of(score, m.keyword_model.keyword_model_keyword_thresholds + u64{k} * L, L);
}

u8 pair_level(const Channel* ch, u32 j, i16 score) {
  const auto& m = view(ch);
  const u32 L = m.configuration.configuration_number_user_sensitivity_levels;
  return level_of(score, m.user_model.user_model_thresholds + u64{j} * L, L);
}

u32 all_held(Channel* ch) {
  if (!ch->epdOn) return 0;
  if (keywords(ch) == 0 || !ch->keywordOn) return 1;
  u8 held = 0;
  MultipleKeywordDetection_check_rejection(&ch->keywordSearch, &held);
  return held;
}

bool keyword_end_on(Channel* ch, i16 k) { return k >= 0 && KeywordEndDetection_isEnabled(&ch->keywordEnd, k) != 0; }

void per_keyword_reset(Channel* ch, u8 keyword) {
  if (keyword == 0xFF) {
    ch->keywordIndex = -1;
    ch->userIndex = -1;
    clear_keyword_end_progress(ch);
    return;
  }
  RudirEredazMultiKW_reinit_channel_perKW(ch, static_cast<i16>(keyword));
}

// The one-channel copy into the report (also the first step of every channel of several).
void copy_report(const Channel* ch, _RudirEredazMultiKWReportType* report, bool floor50) {
  report->entryCount = ch->entryCount;
  if (report->levels != nullptr && ch->levels != nullptr) std::memcpy(report->levels, ch->levels, ch->entryCount);
  report->keywordIndex = static_cast<u8>(ch->keywordIndex);
  report->keywordLevel = ch->keywordIndex >= 0 ? ch->levels[ch->keywordIndex] : 0;
  report->endDelay = ch->endDelay;
  report->keywordLength = floor50 && ch->keywordLength < 50 ? 50 : ch->keywordLength;
  report->channel = 0;
}

u32 flush(Channel* ch) {
  for (i32 i = 0; i < ch->framesPerCall; ++i) {
    if (MultipleFeatureNormalizer_available(&ch->normalizer) != 0) return kRefused;
    RudirEredazMultiKW_process_feature(ch, 0);
    MultpleFeatureNormalizer_pop(&ch->normalizer);
  }
  RudirEredazMultiKW_status_update(ch, static_cast<u8>(all_held(ch)), 0);
  RudirEredazMultiKW_generate_report(ch);
  return kOk;
}

void apply_gain(Channel* ch) {
  for (i16& s : ch->samples) s = sat16((i32{ch->gain} * s) >> 8);
}

void set_thresholds(_RudirEredazMultiKWDataType** channels, u32 n, u16 threshold) {
  for (u32 c = 0; c < n; ++c) {
    Channel* ch = channels[c];
    if (!ch->keywordOn) continue;
    for (u32 k = 0; k < keywords(ch); ++k) ch->keywordSearch.threshold_levels[k] = threshold;
  }
}

const i16 kAgreementTable[10] = {0, 16384, 8192, 5461, 4096, 3276, 2730, 2340, 2048, 1820};

u32 get_result_several(_RudirEredazMultiKWDataType** channels, _RudirEredazMultiKWReportType* report, u16* status) {
  Channel* ch0 = channels[0];
  const u32 n = ch0->channels;
  const bool verify = ch0->verifyOn != 0;
  u16 out = kSearching;
  Channel* best = ch0;
  Channel* scoreBest = ch0;
  i32 bestLevel = verify ? -512 : -32767;
  i32 bestScore = -32767;
  i32 agree = 0;
  bool detected = false;
  auto reset_after = [&](Channel* ch) {
    if (ch->keepState) return;
    if (ch0->mode & KENVAR_MODE_PER_KEYWORD_RESET) {
      per_keyword_reset(ch, best->reportedKeyword);
    } else {
      RudirEredazMultiKW_reinit_channel(ch, nullptr);
    }
  };
  for (u32 c = 0; c < n; ++c) {
    Channel* ch = channels[c];
    copy_report(ch, report, true);
    ch->reportedKeyword = static_cast<u8>(ch->keywordIndex);
    u16 st = ch->status == kRejected ? kSearching : ch->status;
    if (st == kDetected) detected = true;
    const i16 k = ch->keywordIndex;
    const u32 K = keywords(ch);
    if (verify) {
      // A detecting channel without a verified pair reads the last keyword's level.
      const i32 at = static_cast<i32>(K) + ch->userIndex;
      const i32 lvl = (at >= 0 && at < ch->entryCount) ? ch->levels[at] : 0;
      if (ch->userIndex >= 0) {
        if (lvl > bestLevel) {
          best = ch;
          bestLevel = lvl;
        }
      } else if (st == kDetected) {
        best = ch;
        bestLevel = lvl;
      }
    } else if (k >= 0) {
      // A channel without a keyword takes no part in the choice.
      if ((st == kDetected || st == kWaitingEnd) && ch->keywordFrame.entries[k].confidence > bestScore) {
        bestScore = ch->keywordFrame.entries[k].confidence;
        scoreBest = ch;
      }
      const i32 lvl = ch->levels[k];
      if (lvl >= ch->keywordSearch.threshold_levels[k]) ++agree;
      if (!keyword_end_on(ch, k)) {
        if (lvl > bestLevel) {
          best = ch;
          bestLevel = lvl;
        }
      } else if (st == kDetected) {
        clear_keyword_end_progress(ch);
        if (lvl > bestLevel) {
          best = ch;
          bestLevel = lvl;
        }
        reset_after(ch);
        ch->status = kSearching;
      }
    }
    if (ch->status == kRejected) {
      clear_keyword_end_progress(ch);
      if (!ch->keepState) RudirEredazMultiKW_reinit_channel(ch, nullptr);
      ch->status = kSearching;
    }
  }
  if (verify) {
    if (detected) {
      scoreBest = best;
      out = kDetected;
      ch0->callCounter = 0;
    }
  } else {
    const i16 share = sat16(i32{kAgreementTable[n]} * agree);
    const i16 gap = sat16(i32{share} - ch0->agreement);
    const i16 step = sat16((i32{gap} * 6553) >> 14);
    ch0->agreement = static_cast<i16>(static_cast<u16>(ch0->agreement + step));
    if (detected && ch0->agreement >= static_cast<i32>(ch0->agreementThreshold)) {
      out = kDetected;
      ch0->callCounter = 0;
    }
  }
  report->entryCount = best->entryCount;
  const u32 copy = best->entryCount < scoreBest->entryCount ? best->entryCount : scoreBest->entryCount;
  if (report->levels != nullptr) std::memcpy(report->levels, scoreBest->levels, copy);
  report->endDelay = best->endDelay;
  report->keywordLength = best->keywordLength;
  u32 scoreIndex = 0;
  for (u32 c = 0; c < n; ++c) {
    if (channels[c] == scoreBest) scoreIndex = c;
  }
  report->channel = static_cast<u8>(scoreIndex);
  if (out == kDetected) {
    for (u32 c = 0; c < n; ++c) {
      Channel* ch = channels[c];
      clear_keyword_end_progress(ch);
      reset_after(ch);
      ch->status = kSearching;
    }
    ch0->agreement = 0;
  }
  if (ch0->callCounter != 0xFFFFFFFFu) ++ch0->callCounter;
  *status = out;
  return kOk;
}

}  // namespace

namespace gmm {

u32 decode_engine_model(const u8* model, u32 size, _TBX_ModelType* out) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  if (model == nullptr) return kBadModel;
  if (tbx_model_decoder(model, size, out) != 0) return kBadModel;
  return out->global_header_model_version == 5 ? kOk : kBadModel;
}

}  // namespace gmm

extern "C" {

u32 RudirEredazMultiKW_get_feature_extraction_param(_FeatureExtractionParamType* p) {
  if (p == nullptr) return kRefused;
  front_end_params(p);
  return kOk;
}

u32 RudirEredazMultiKW_get_size(_RudirEredazMultiKWParamType* param, u32* size) {
  if (param == nullptr || size == nullptr) return kRefused;
  *size = 0;
  _TBX_ModelType m;
  if (gmm::decode_engine_model(param->model, param->modelSize, &m) != 0) return kBadModel;
  const auto& v = m.v5;
  const u32 K = v.configuration.configuration_number_keywords;
  const u32 P = v.configuration.configuration_number_active_user_models;
  u64 total = kFrontEndBytes;
  if (param->mode & KENVAR_MODE_KEYWORD) {
    u32 s = 0;
    const u32 rc = MultipleKeywordDetection_get_size(&v.configuration, &v.keyword_model, &v.keyword_physical_state,
                                                     param->enable, &s);
    if (rc != 0) return rc;
    total += align8(s);
  }
  total += 32u * K;
  if ((param->mode & KENVAR_MODE_VERIFY) && !v.configuration.configuration_is_ensemble) {
    u32 s = 0;
    const u32 rc = MultipleUserVerification_get_size(&v.configuration, &v.keyword_model, &v.user_physical_state, &s);
    if (rc != 0) return rc;
    total += align8(s);
  }
  total += align8(4u * P);
  u32 ring = 0;
  KeywordEndDetection_get_size(&v.configuration, &v.keyword_model, &ring);
  total += align8(ring) + align8(K + P);
  if (total > 0xFFFFFFFFu) return kBadModel;
  *size = static_cast<u32>(total);
  return kOk;
}

u32 RudirEredazMultiKW_init(_RudirEredazMultiKWDataType** channels, _RudirEredazMultiKWParamType* param, u8** scratch) {
  if (channels == nullptr || param == nullptr || scratch == nullptr || channels[0] == nullptr) return kRefused;
  _TBX_ModelType* model = channels[0]->model;
  if (model == nullptr) return kRefused;
  if (gmm::decode_engine_model(param->model, param->modelSize, model) != 0) return kBadModel;
  if (param->channels == 0 || param->channels > gmm::kMaxChannels) return kRefused;
  for (u32 c = 0; c < param->channels; ++c) {
    if (channels[c] == nullptr || scratch[c] == nullptr) return kRefused;
    if (param->classifier != nullptr && channels[c]->gate == nullptr) return kRefused;
  }
  if (param->classifier != nullptr) {
    SwMad_init(channels[0]->gate, static_cast<u32>(param->gateThreshold), param->classifier);
  } else {
    param->gateOn = 0;
  }
  for (u32 c = 0; c < param->channels; ++c) {
    channels[c]->model = model;
    const u32 rc = RudirEredazMultiKW_init_channel(channels[c], param, scratch[c]);
    if (rc != 0) return rc;
  }
  return kOk;
}

u32 RudirEredazMultiKW_init_channel(_RudirEredazMultiKWDataType* ch, _RudirEredazMultiKWParamType* p, u8* scratch) {
  if (ch == nullptr || p == nullptr || scratch == nullptr || ch->model == nullptr) return kRefused;
  if (p->enable == nullptr || p->sensitivity == nullptr || p->mode == 0) return kRefused;
  if ((reinterpret_cast<uintptr_t>(scratch) & 7u) != 0) return kRefused;
  auto& m = ch->model->v5;
  const u32 K = m.configuration.configuration_number_keywords;
  const u32 P = m.configuration.configuration_number_active_user_models;
  if (K == 0 || K + P > gmm::kMaxEntries || p->entryCount < K + P) return kRefused;
  apply_mode(ch, p);
  ch->frameSkipping = m.configuration.configuration_frame_skip_rate != 0 ? 1 : 0;
  if (!enable_rule(m, p->enable)) return kRefused;
  if (ch->keywordOn && !states_have_gaussians(m.keyword_physical_state.keyword_physical_state_gauss_offset,
                                              m.keyword_physical_state.num_keyword_physical_states))
    return kBadModel;
  if (ch->verifyOn && !states_have_gaussians(m.user_physical_state.user_physical_state_gauss_offset,
                                             m.user_physical_state.num_user_physical_states))
    return kBadModel;
  if (ch->gateOn && ch->gate == nullptr) return kRefused;
  u8* at = scratch;
  _FeatureExtractionParamType fp;
  front_end_params(&fp);
  u32 rc = FeatureExtraction_init(&ch->frontEnd, &fp, at);
  if (rc != 0) return rc;
  u32 bytes = 0;
  FeatureExtraction_getTotalBufferSize(&fp, &bytes);
  at += align8(bytes);
  const u32 decay = m.configuration.configuration_forgetting_factor;
  MultipleFeatureNormalizer_init(&ch->normalizer, &decay);
  MultipleFeatureNormalizer_reinit(&ch->normalizer);
  std::memset(static_cast<void*>(&ch->keywordSearch), 0, sizeof ch->keywordSearch);
  std::memset(static_cast<void*>(&ch->userVerification), 0, sizeof ch->userVerification);
  if (ch->keywordOn) {
    rc = MultipleKeywordDetection_get_size(&m.configuration, &m.keyword_model, &m.keyword_physical_state, p->enable,
                                           &bytes);
    if (rc != 0) return rc;
    rc = MultipleKeywordDetection_init(&ch->keywordSearch, &m.configuration, &m.keyword_model,
                                       &m.keyword_physical_state, p->enable, p->sensitivity, at);
    if (rc != 0) return rc;
    at += align8(bytes);
  }
  ch->keywordResults = reinterpret_cast<_MultipleKeywordDetectionResultEntryType*>(at);
  at += 16u * K;
  ch->savedResults = reinterpret_cast<_MultipleKeywordDetectionResultEntryType*>(at);
  at += 16u * K;
  std::memset(ch->keywordResults, 0, 32u * K);
  ch->keywordFrame.detected = 0;
  ch->keywordFrame.entries = ch->keywordResults;
  if (ch->verifyOn) {
    rc = MultipleUserVerification_get_size(&m.configuration, &m.keyword_model, &m.user_physical_state, &bytes);
    if (rc != 0) return rc;
    rc = MultipleUserVerification_init(&ch->userVerification, &m.configuration, &m.keyword_model, &m.user_model,
                                       &m.user_physical_state, p->enable + K, p->sensitivity + K, at);
    if (rc != 0) return rc;
    at += align8(bytes);
  }
  ch->userFrame.verified = 0;
  ch->userFrame.entries = reinterpret_cast<_MultipleUserVerificationResultEntryType*>(at);
  std::memset(at, 0, align8(4u * P));
  at += align8(4u * P);
  rc = KeywordEndDetection_init(&ch->keywordEnd, &p->keywordEndMask, &m.configuration, &m.keyword_model, at);
  if (rc != 0) return rc;
  KeywordEndDetection_get_size(&m.configuration, &m.keyword_model, &bytes);
  at += align8(bytes);
  ch->levels = at;
  std::memset(ch->levels, 0, align8(K + P));
  Epd_init(&ch->epd, static_cast<u16>(ch->epdOnset), static_cast<u16>(ch->epdOffset));
  ch->framesPerCall = static_cast<i16>(m.configuration.configuration_max_number_of_processing_frame);
  ch->keywordSelector = static_cast<u16>(m.header.header_feature_kind & 0xFFFFu);
  ch->userSelector = static_cast<u16>(m.header.header_feature_kind >> 16);
  ch->firstThreshold = 0;
  ch->secondThreshold = 0;
  ch->switchLimit = 0;
  apply_switch(ch, p);
  std::memset(&ch->keywordEndCopy, 0, sizeof ch->keywordEndCopy);
  ch->endDelay = 0;
  ch->keywordLength = 0;
  ch->reportedKeyword = 0xFF;
  rc = RudirEredazMultiKW_reinit_channel(ch, p);
  if (rc != 0) return rc;
  ch->status = kSearching;
  ch->entryCount = static_cast<u8>(K + P);
  return kOk;
}

u32 RudirEredazMultiKW_reinit_channel(_RudirEredazMultiKWDataType* ch, _RudirEredazMultiKWParamType* p) {
  if (ch == nullptr || ch->model == nullptr) return kRefused;
  if (!ch->keywordOn && !ch->verifyOn) return kRefused;
  if (p != nullptr) {
    if (p->classifier != nullptr && p->gateOn && ch->gate != nullptr) {
      ch->gate->classifier = p->classifier;
      ch->gate->threshold = p->gateThreshold;
    }
    ch->epdOnset = epd_threshold(p->epdOnset);
    ch->epdOffset = epd_threshold(p->epdOffset);
  }
  if (ch->keywordOn) MultipleKeywordDetection_reinit(&ch->keywordSearch);
  if (ch->verifyOn) MultipleUserVerification_reinit(&ch->userVerification);
  FeatureExtraction_reinit(&ch->frontEnd);
  KeywordEndDetection_reinit(&ch->keywordEnd);
  ch->keywordIndex = -1;
  ch->userIndex = -1;
  std::memset(ch->savedResults, 0, 16u * keywords(ch));
  Epd_init(&ch->epd, static_cast<u16>(ch->epdOnset), static_cast<u16>(ch->epdOffset));
  MultipleFeatureNormalizer_reinit(&ch->normalizer);
  std::memset(ch->samples, 0, sizeof ch->samples);
  ch->buffered = 0;
  return kOk;
}

u32 RudirEredazMultiKW_reinit_channel_perKW(_RudirEredazMultiKWDataType* ch, i16 keyword) {
  if (ch == nullptr) return kRefused;
  if (ch->keywordOn && keyword >= 0) MultipleKeywordDetection_reinit_perKW(&ch->keywordSearch, static_cast<u16>(keyword));
  KeywordEndDetection_reinit(&ch->keywordEnd);
  ch->keywordIndex = -1;
  ch->userIndex = -1;
  return kOk;
}

u32 RudirEredazMultiKW_reinit(_RudirEredazMultiKWDataType** channels, u8* raw) {
  if (channels == nullptr || channels[0] == nullptr) return kRefused;
  Channel* ch0 = channels[0];
  const u32 n = ch0->channels;
  if (n < 1 || n > gmm::kMaxChannels) return kRefused;
  if (ch0->mode & KENVAR_MODE_PER_KEYWORD_RESET) {
    for (u32 c = 0; c < n; ++c) per_keyword_reset(channels[c], ch0->reportedKeyword);
    return kOk;
  }
  auto* p = reinterpret_cast<Param*>(raw);
  if (p == nullptr || p->mode == 0) return kRefused;
  // A part that was not set up at init is never switched on.
  for (u32 c = 0; c < n; ++c) {
    const Channel* ch = channels[c];
    if ((p->mode & KENVAR_MODE_KEYWORD) && ch->keywordSearch.configuration == nullptr) return kRefused;
    if ((p->mode & KENVAR_MODE_VERIFY) && !view(ch).configuration.configuration_is_ensemble &&
        ch->userVerification.configuration == nullptr)
      return kRefused;
  }
  for (u32 c = 0; c < n; ++c) {
    Channel* ch = channels[c];
    const u32 rc = RudirEredazMultiKW_reinit_channel(ch, p);
    if (rc != 0) return rc;
    apply_mode(ch, p);
    const u32 K = keywords(ch);
    if (ch0->keywordOn && ch->keywordOn && K >= 1 && p->sensitivity != nullptr) {
      const u32 L = view(ch).configuration.configuration_number_keyword_sensitivity_levels;
      for (u32 k = 0; k < K; ++k) {
        const i32 level = divide_int32(static_cast<i32>(L * p->sensitivity[k]), 100);
        ch->keywordSearch.threshold_levels[k] = gmm::clamp_level(static_cast<u32>(level), L);
      }
    }
    apply_switch(ch, p);
  }
  return kOk;
}

u32 RudirEredazMultiKW_process(_RudirEredazMultiKWDataType** channels, i16** samples, u32 count,
                               _RudirEredazMultiKWParamType* param) {
  if (channels == nullptr || channels[0] == nullptr) return kRefused;
  Channel* ch0 = channels[0];
  const u32 n = ch0->channels;
  if (n < 1 || n > gmm::kMaxChannels) return kRefused;
  if (ch0->switchOn) {
    if (static_cast<i32>(ch0->switchLimit) <= static_cast<i32>(ch0->callCounter)) {
      set_thresholds(channels, n, ch0->secondThreshold);
    } else {
      set_thresholds(channels, n, ch0->firstThreshold);
      ++ch0->callCounter;
    }
  }
  bool anyZero = false;
  u32 worst = 0;
  for (u32 c = 0; c < n; ++c) {
    const u32 rc = RudirEredazMultiKW_process_channel(channels[c], samples ? samples[c] : nullptr, count, param);
    if (rc == 0) anyZero = true;
    if (rc > worst) worst = rc;
  }
  return anyZero ? 0 : worst;
}

u32 RudirEredazMultiKW_process_channel(_RudirEredazMultiKWDataType* ch, i16* samples, u32 count,
                                       _RudirEredazMultiKWParamType*) {
  if (ch == nullptr || ch->status == 0) return kRefused;
  if (!ch->keywordOn && !ch->verifyOn) return kNothingOn;
  if (samples == nullptr && (count & 0xFFFFu) == 0) return flush(ch);
  if (samples == nullptr || static_cast<i16>(count) < 1) return kBadCount;
  if (ch->buffered > 159 || ch->buffered < 0) return kBadCount;
  const u32 held = static_cast<u32>(ch->buffered);
  if (u64{held} + count < 160) {
    std::memcpy(ch->samples + held, samples, count * sizeof(i16));
    ch->buffered = static_cast<i16>(held + count);
    return kMoreData;
  }
  std::memcpy(ch->samples + held, samples, (160 - held) * sizeof(i16));
  ch->buffered = 0;
  apply_gain(ch);
  i16* features = nullptr;
  u32 r = FeatureExtraction_extract_feature(&ch->frontEnd, ch->samples, &features);
  if (ch->gateOn && ch->gate != nullptr && FeatureExtraction_first_cepstrum_ready(&ch->frontEnd) == 0) {
    const i16* row = features != nullptr ? features : ch->frontEnd.ring;
    const u32 g = SwMad_process(ch->gate, row);
    if (g == 0) return kMoreData;
    if (g != 1) return kRefused;
    ch->entryCount = static_cast<u8>(keywords(ch) + pairs(ch));
    std::memset(ch->levels, 0, ch->entryCount);
    if (ch->channels < 2) ch->status = kRejected;
    if (!ch->keepState) RudirEredazMultiKW_reinit_channel(ch, nullptr);
    return kOk;
  }
  if (r != 0) return r;
  u16 epdState = 0;
  if (ch->epdOn) Epd_process(&ch->epd, features[12], &epdState);
  r = MultipleFeatureNormalizer_put(&ch->normalizer, features);
  if (r != 0) return r;
  if (ch->framesPerCall < 1) return kMoreData;
  u32 processed = 0;
  u32 previousSkip = 1;
  for (i32 i = 0; i < ch->framesPerCall; ++i) {
    if (MultipleFeatureNormalizer_available(&ch->normalizer) != 0) break;
    const u32 skip = (ch->frameSkipping && i > 0 && previousSkip == 0) ? 1 : 0;
    r = RudirEredazMultiKW_process_feature(ch, skip);
    // A failed frame leaves the queue too, so one bad frame cannot stall the engine.
    MultpleFeatureNormalizer_pop(&ch->normalizer);
    if (r != 0) return r;
    previousSkip = skip;
    ++processed;
  }
  if (processed == 0) return kMoreData;
  RudirEredazMultiKW_status_update(ch, static_cast<u8>(all_held(ch)), epdState);
  RudirEredazMultiKW_generate_report(ch);
  return kOk;
}

u32 RudirEredazMultiKW_process_feature(_RudirEredazMultiKWDataType* ch, u32 skip) {
  if (ch == nullptr) return kRefused;
  const u32 K = keywords(ch), P = pairs(ch);
  auto* kr = ch->keywordFrame.entries;
  if (K > 0) std::memset(&kr[0], 0, sizeof kr[0]);
  for (u32 k = 0; k < K; ++k) kr[k].confidence = -32768;
  auto* ur = ch->userFrame.entries;
  if (P > 0) std::memset(&ur[0], 0, 4);
  for (u32 j = 0; j < P; ++j) ur[j].score = -32768;
  ch->keywordFrame.detected = 0;
  ch->userFrame.verified = 0;
  std::memset(&ch->keywordEndCopy, 0, sizeof ch->keywordEndCopy);
  i16* mva = nullptr;
  i16* mra = nullptr;
  const bool v = ch->verifyOn != 0;
  if (ch->keywordSelector == 0 || (ch->userSelector == 0 && v)) {
    const u32 rc = MultipleFeatureNormalizer_get(&ch->normalizer, 1, &mva);
    if (rc != 0) return rc;
  }
  if (ch->keywordSelector == 1 || (ch->userSelector == 1 && v)) {
    const u32 rc = MultipleFeatureNormalizer_get(&ch->normalizer, 0, &mra);
    if (rc != 0) return rc;
  }
  if (ch->keywordOn) {
    const i16* frame = ch->keywordSelector == 0 ? mva : ch->keywordSelector == 1 ? mra : nullptr;
    if (frame == nullptr) return kRefused;
    const u32 rc = MultipleKeywordDetection_process(&ch->keywordSearch, frame, static_cast<i16>(skip));
    if (rc != 0) return rc;
    ch->keywordFrame = ch->keywordSearch.result;
  }
  if (v) {
    const i16* frame = ch->userSelector == 0 ? mva : ch->userSelector == 1 ? mra : nullptr;
    if (frame == nullptr) return kRefused;
    MultipleUserVerification_process(&ch->userVerification, frame);
  }
  kr = ch->keywordFrame.entries;
  if (ch->keywordIndex < 0 || ch->status == kDetected) {
    std::memcpy(ch->savedResults, kr, 16u * K);
    if (ch->keywordFrame.detected) {
      u16 best = 0;
      if (!view(ch).configuration.configuration_is_ensemble && K > 0) RudirEredazMultiKW_find_best_keywordIdx(ch, &best);
      ch->keywordIndex = static_cast<i16>(best);
    }
  }
  const i16 k = ch->keywordIndex;
  if (ch->status == kWaitingEnd && k >= 0) {
    KeywordEndDetection_process(&ch->keywordEnd, static_cast<u32>(k), static_cast<u16>(kr[k].confidence), kr[k].length);
    KeywordEndDetection_get_result(&ch->keywordEnd, &ch->keywordEndCopy);
  }
  if (ch->status == kSearching && ch->keywordFrame.detected && v && k >= 0 && !keyword_end_on(ch, k)) {
    MultipleUserVerification_get_result(&ch->userVerification, static_cast<u16>(k), kr[k].length, 0, &ch->userFrame);
  }
  if (ch->status == kWaitingEnd && ch->keywordEndCopy.found && v && k >= 0) {
    MultipleUserVerification_get_result(&ch->userVerification, static_cast<u16>(k), ch->keywordEndCopy.value,
                                        ch->keywordEndCopy.offset, &ch->userFrame);
  }
  return kOk;
}

u32 RudirEredazMultiKW_status_update(_RudirEredazMultiKWDataType* ch, u8 allHeld, u16 epdState) {
  if (ch == nullptr) return kRefused;
  ch->userIndex = -1;
  const auto& m = view(ch);
  const i16 k = ch->keywordIndex;
  auto verified_pair = [&]() {
    bool any = false;
    gmm::for_each_active_pair(m.user_model.user_model_num_user_state_per_keyword, keywords(ch),
                              m.configuration.configuration_number_users, [&](u64 a, u64 kk) {
                                if (static_cast<i16>(kk) == k && ch->userFrame.entries[a].verified) any = true;
                              });
    return any;
  };
  auto best_pair = [&]() {
    u16 j = 0;
    RudirEredazMultiKW_find_best_activeUserIdx(ch, &j);
    ch->userIndex = static_cast<i16>(j);
  };
  switch (ch->status) {
    case kWaitingEnd:
      if (!ch->keywordEndCopy.found) return kOk;
      clear_keyword_end_progress(ch);
      if (!ch->verifyOn || m.configuration.configuration_number_users == 0 ||
          k < 0 || !MultipleUserVerification_is_enabled(&ch->userVerification, static_cast<u16>(k))) {
        ch->status = kDetected;
      } else if (verified_pair()) {
        best_pair();
        ch->status = kDetected;
      } else {
        ch->status = kRejected;
      }
      return kOk;
    case kSearching:
      if (!ch->keywordOn || !ch->keywordFrame.detected) {
        if (allHeld) {
          ch->status = kRejected;
        } else if (epdState == 3) {
          Epd_reinit(&ch->epd);
          ch->status = kRejected;
        }
        return kOk;
      }
      if (k < 0) return kRefused;
      if (keyword_end_on(ch, k)) {
        ch->status = kWaitingEnd;
        return kOk;
      }
      if (!ch->keywordFrame.entries[k].detected) return kRefused;
      if (!ch->verifyOn) {
        ch->status = kDetected;
        return kOk;
      }
      if (MultipleUserVerification_is_enabled(&ch->userVerification, static_cast<u16>(k))) {
        if (MultipleUserVerification_is_verified(&ch->userVerification, &ch->userFrame, k)) {
          best_pair();
          ch->status = kDetected;
        } else {
          ch->status = kRejected;
        }
        return kOk;
      }
      ch->status = kDetected;
      return kOk;
    default:
      return kRefused;
  }
}

u32 RudirEredazMultiKW_generate_report(_RudirEredazMultiKWDataType* ch) {
  if (ch == nullptr) return kRefused;
  const u32 K = keywords(ch), P = pairs(ch);
  ch->entryCount = static_cast<u8>(K + P);
  u8* lv = ch->levels;
  for (u32 k = 0; k < K; ++k) lv[k] = keyword_level(ch, k, ch->savedResults[k].confidence);
  if (view(ch).configuration.configuration_is_ensemble && K > 0) {
    u8 low = 127;
    for (u32 k = 0; k < K; ++k) low = lv[k] < low ? lv[k] : low;
    lv[0] = low;
    for (u32 k = 1; k < K; ++k) lv[k] = 0;
  }
  for (u32 j = 0; j < P; ++j) lv[K + j] = pair_level(ch, j, ch->userFrame.entries[j].score);
  const i16 k = ch->keywordIndex;
  if (ch->status == kDetected) {
    const bool keepKeyword = ch->keywordOn && k >= 0;
    const bool keepPair = ch->verifyOn && ch->userIndex >= 0;
    const u8 kl = keepKeyword ? lv[k] : 0;
    const u8 pl = keepPair ? lv[K + static_cast<u32>(ch->userIndex)] : 0;
    std::memset(lv, 0, K + P);
    if (keepKeyword) lv[k] = kl;
    if (keepPair) lv[K + static_cast<u32>(ch->userIndex)] = pl;
  }
  ch->endDelay = ch->keywordEndCopy.offset;
  if (keyword_end_on(ch, k)) {
    ch->keywordLength = ch->keywordEndCopy.value;
  } else if (k >= 0) {
    const i32 len = static_cast<i32>(ch->keywordFrame.entries[k].length) - static_cast<i32>(ch->endDelay);
    ch->keywordLength = len < 0 ? 0 : static_cast<u32>(len);
  } else {
    ch->keywordLength = 0;
  }
  return kOk;
}

u32 RudirEredazMultiKW_get_result_channel(_RudirEredazMultiKWDataType* ch, _RudirEredazMultiKWReportType* report,
                                          u16* status) {
  if (ch == nullptr || report == nullptr || status == nullptr) return kRefused;
  copy_report(ch, report, true);
  ch->reportedKeyword = static_cast<u8>(ch->keywordIndex);
  *status = (ch->status == kRejected && !(ch->reportRejection && ch->channels < 2)) ? kSearching : ch->status;
  return kOk;
}

u32 RudirEredazMultiKW_get_result(_RudirEredazMultiKWDataType** channels, _RudirEredazMultiKWReportType* report,
                                  u16* status, _RudirEredazMultiKWParamType*) {
  if (channels == nullptr || channels[0] == nullptr || report == nullptr || status == nullptr) return kRefused;
  Channel* ch = channels[0];
  if (ch->channels < 1 || ch->channels > gmm::kMaxChannels) return kRefused;
  if (ch->channels >= 2) return get_result_several(channels, report, status);
  RudirEredazMultiKW_get_result_channel(ch, report, status);
  const u16 st = ch->status;
  if (st == kDetected || st == kRejected) {
    clear_keyword_end_progress(ch);
    if (!ch->keepState) {
      if (st == kDetected && ch->switchOn) {
        set_thresholds(channels, 1, ch->firstThreshold);
        ch->callCounter = 0;
      }
      if (st == kRejected) {
        RudirEredazMultiKW_reinit_channel(ch, nullptr);
      } else if (ch->mode & KENVAR_MODE_PER_KEYWORD_RESET) {
        per_keyword_reset(ch, ch->reportedKeyword);
      } else {
        RudirEredazMultiKW_reinit_channel(ch, nullptr);
      }
    }
    ch->status = kSearching;
  }
  if (ch->callCounter != 0xFFFFFFFFu) ++ch->callCounter;
  return kOk;
}

u32 RudirEredazMultiKW_isDetected(_RudirEredazMultiKWDataType* ch) {
  if (ch == nullptr || !ch->keywordOn || !ch->keywordFrame.detected) return 0;
  return (!ch->verifyOn || ch->userFrame.verified) ? 1 : 0;
}

u32 RudirEredazMultiKW_find_best_keywordIdx(_RudirEredazMultiKWDataType* ch, u16* index) {
  if (ch == nullptr || index == nullptr) return 1;
  *index = 0;
  const u32 K = keywords(ch);
  if (view(ch).configuration.configuration_is_ensemble || K == 0) return 1;
  i32 best = -1;
  for (u32 k = 0; k < K; ++k) {
    const auto& e = ch->keywordFrame.entries[k];
    if (!e.detected) continue;
    const i32 l = keyword_level(ch, k, e.confidence);
    if (l > best) {
      best = l;
      *index = static_cast<u16>(k);
    }
  }
  return 1;
}

u32 RudirEredazMultiKW_find_best_activeUserIdx(_RudirEredazMultiKWDataType* ch, u16* index) {
  if (ch == nullptr || index == nullptr) return 1;
  *index = 0;
  i32 best = -1;
  for (u32 j = 0; j < pairs(ch); ++j) {
    const auto& e = ch->userFrame.entries[j];
    if (!e.verified) continue;
    const i32 l = pair_level(ch, j, e.score);
    if (l > best) {
      best = l;
      *index = static_cast<u16>(j);
    }
  }
  return 1;
}

u32 RudirEredazMultiKW_convert_confidence_level(i16 score, i16* table, i32 count, u8* level) {
  if (level == nullptr) return 0;
  *level = 0;
  if (table == nullptr || count <= 0) return 0;
  const i32 n = count < 256 ? count : 256;
  for (i32 i = 0; i < n; ++i) {
    if (table[i] <= score) *level = static_cast<u8>(i);
  }
  return 0;
}

u32 RudirEredazMultiKW_frame_skipping_available(_RudirEredazMultiKWDataType* ch, u16* phase) {
  if (ch == nullptr || phase == nullptr) return 0;
  if (!ch->frameSkipping) {
    *phase = 0;
    return 0;
  }
  *phase = *phase == 0 ? 1 : 0;
  return *phase;
}

u32 RudirEredazMultiKW_get_num_models(_RudirEredazMultiKWParamType* param, u16* keywords, u16* pairs) {
  if (keywords == nullptr || pairs == nullptr) return kRefused;
  *keywords = 0;
  *pairs = 0;
  _TBX_ModelType m;
  if (param == nullptr || gmm::decode_engine_model(param->model, param->modelSize, &m) != 0) return kBadModel;
  *keywords = m.v5.configuration.configuration_number_keywords;
  *pairs = m.v5.configuration.configuration_number_active_user_models;
  return kOk;
}

u32 RudirEredazMultiKW_get_max_num_frame_delays_in_keyword_end_discovery(_RudirEredazMultiKWParamType* param,
                                                                         u16* frames) {
  if (frames == nullptr) return kRefused;
  *frames = 0;
  _TBX_ModelType m;
  if (param == nullptr || gmm::decode_engine_model(param->model, param->modelSize, &m) != 0) return kBadModel;
  const u32 K = m.v5.configuration.configuration_number_keywords;
  i16 best = 0;
  bool any = false;
  for (u32 k = 0; k < K; ++k) {
    if (!((param->keywordEndMask >> (k % 32)) & 1u)) continue;
    const auto& e = m.v5.keyword_model.keyword_model_keyword_ends_per_keywords[k];
    const i16 d = static_cast<i16>(static_cast<u16>(static_cast<i32>(e.span) - e.peak_position + e.extra_delay + 4));
    if (!any || d > best) best = d;
    any = true;
  }
  *frames = static_cast<u16>(best);
  return kOk;
}

u32 RudirEredazMultiKW_compute_peak_cycles_per_frame(_RudirEredazMultiKWParamType* param, u32* cycles) {
  if (cycles == nullptr) return 1;
  _TBX_ModelType m;
  if (param == nullptr || gmm::decode_engine_model(param->model, param->modelSize, &m) != 0) {
    *cycles = 0xFFFFFFFFu;
    return 1;
  }
  const auto& v = m.v5;
  const gmm::KeywordGraph g = gmm::keyword_graph(&v.configuration, &v.keyword_model);
  const u32 F = v.configuration.configuration_max_number_of_processing_frame;
  const u32 P = v.configuration.configuration_number_active_user_models;
  const u32 S = v.keyword_physical_state.num_keyword_physical_states;
  u32 G = 0, B = 0, D = 0, E = 0;
  for (u32 s = 0; s < S; ++s) G += v.keyword_physical_state.keyword_physical_state_gauss_offset[s];
  for (u64 k = 0; k < g.keywords; ++k) B += v.keyword_model.keyword_model_number_filler_state_per_keyword[k];
  const u32 N = static_cast<u32>(g.states);
  for (u32 s = 0; s < N; ++s) {
    const auto& r = g.records[s];
    D += r.maximum_duration;
    const i32 pred = r.predecessor;
    if (pred >= 0) {
      E += 1;
    } else {
      // The count stored at the list entry the negative predecessor names.
      const u64 at = static_cast<u64>(-static_cast<i64>(pred));
      if (at < g.prev_entries) E += static_cast<u32>(static_cast<i32>(g.prev[at]));
    }
  }
  // Wrapping 32-bit arithmetic, read as signed at the end.
  const u32 c1 = 63u * N + 84u * D + 60u * E;
  const u32 c2 = 243u * G + 66u * (N - S + B);
  const u32 c3 = 66u * (N + B);
  const u32 x = F * c1 + 2860u * F + 23377u + (F / 2) * c2 + ((F + 1) / 2) * c3 + 19721u * F * P +
                (P >= 1 ? 12000u : 10000u);
  *cycles = x + static_cast<u32>(static_cast<i32>(x) / 10);
  return kOk;
}

}  // extern "C"
