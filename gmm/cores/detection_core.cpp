// The fixed-point detection core: one channel of RudirEredazMultiKW over a version-5 model.
#include "RudirEredaz2Core.h"

#include <cstdio>
#include <cstring>

#include "KenvarSoundModel.h"
#include "gmm/cores/detection_core.h"
#include "gmm/driver/engine_driver.h"
#include "model/tbx_codec.h"

namespace {

constexpr u32 kOk = 0, kUndecodable = 1, kNoMemory = 2, kInitFailed = 3, kResetFailed = 4;
constexpr u16 kDetected = 2;

}  // namespace

RudirEredaz2Core::RudirEredaz2Core()
    : data(nullptr),
      param(nullptr),
      report(nullptr),
      keywordResults(nullptr),
      userResults(nullptr),
      scratch(nullptr),
      status(0),
      frameCounter(0),
      endToleranceSize(0),
      endCount(0) {
  std::memset(static_cast<void*>(&model), 0, sizeof model);
  model.global_header_model_version = 5;
}

RudirEredaz2Core::~RudirEredaz2Core() { cleanup(); }

void RudirEredaz2Core::cleanup() {
  xmo::releaseRudirEredazData(data);
  xmo::releaseRudirEredazParam(param);
  xmo::releaseRudirEredazReport(report);
  xmo::releaseKeywordDetectionResults(keywordResults);
  xmo::releaseUserVerificationResults(userResults);
  xmo::releaseScratchpadBuffer(scratch, 1);
  data = nullptr;
  param = nullptr;
  report = nullptr;
  keywordResults = nullptr;
  userResults = nullptr;
  scratch = nullptr;
}

u32 RudirEredaz2Core::keywordCount() const {
  return model.global_header_model_version == 5 ? model.v5.configuration.configuration_number_keywords : 0;
}

u32 RudirEredaz2Core::pairCount() const {
  return model.global_header_model_version == 5 ? model.v5.configuration.configuration_number_active_user_models : 0;
}

u32 RudirEredaz2Core::decodeModel(u8* bytes, u32 size, int tag) {
  std::memset(static_cast<void*>(&model), 0, sizeof model);
  u32 body = 0;
  if (!gmm::core::read_global_header(bytes, size, &model.global_header_magic_number, &body)) {
    model.global_header_model_version = 5;
    std::fprintf(stderr, "model decoding error: %d\n", tag);
    return kUndecodable;
  }
  const u32 version = model.global_header_model_version;
  u32 rc = 1;
  if (version >= 1 && version <= 4) {
    rc = tbx_model_decoder_v4(bytes + TBX_GLOBAL_HEADER_BYTES, body, &model.v4);
  } else if (version == 5) {
    rc = tbx_model_decoder_v5(bytes + TBX_GLOBAL_HEADER_BYTES, body, &model.v5);
  }
  if (rc != 0) {
    std::fprintf(stderr, "model decoding error: %d\n", tag);
    return kUndecodable;
  }
  return kOk;
}

u32 RudirEredaz2Core::createRecords(u8* bytes, u32 size, int tag) {
  data = xmo::createRudirEredazData(1);
  param = xmo::createRudirEredazParam(&model, bytes, size, 1);
  report = xmo::createRudirEredazReport(&model);
  if (model.global_header_model_version == 5) {
    keywordResults = xmo::createKeywordDetectionResults(&model);
    userResults = xmo::createUserVerificationResults(&model);
  }
  frameCounter = 0;
  endToleranceSize = 0;
  endCount = 0;
  status = 0;
  if (data == nullptr || param == nullptr || report == nullptr || keywordResults == nullptr || userResults == nullptr) {
    std::fprintf(stderr, "dynamic memory allocation failed: %d\n", tag);
    return kNoMemory;
  }
  param->epdOnset = 40960000;
  param->epdOffset = static_cast<i32>(0xFA9B8000u);
  param->switchOn = 0;
  param->switchLimit = 0x7FFFFFFF;
  param->secondThreshold = 75;
  param->agreementThreshold = 3276;
  return kOk;
}

u32 RudirEredaz2Core::startEngine() {
  u32 size = 0;
  if (RudirEredazMultiKW_get_size(param, &size) != 0) {
    std::fprintf(stderr, "Cannot calculate RudirEredaz buffer size\n");
    cleanup();
    return kNoMemory;
  }
  scratch = size <= 0x7FFFFFFFu ? xmo::createScratchpadBuffer(static_cast<int>(size), 1) : nullptr;
  if (scratch == nullptr) {
    std::fprintf(stderr, "Cannot allocate memory\n");
    return kNoMemory;
  }
  if (RudirEredazMultiKW_init(data, param, scratch) != 0) {
    std::fprintf(stderr, "Cannot initialize RudirEredaz\n");
    cleanup();
    return kInitFailed;
  }
  if (RudirEredazMultiKW_reinit(data, reinterpret_cast<u8*>(param)) != 0) {
    std::fprintf(stderr, "Cannot reinitialize RudirEredaz\n");
    cleanup();
    return kResetFailed;
  }
  return kOk;
}

u32 RudirEredaz2Core::initialize(const _tag_InitializeParameters& p) {
  cleanup();
  KenvarSoundModel reader;
  const u32 read = reader.readFrom(p.model, p.modelSize);
  if (read != 0) return read;
  u32 rc = decodeModel(p.model, p.modelSize, 0);
  if (rc != 0) return rc;
  rc = createRecords(p.model, p.modelSize, 0);
  if (rc != 0) return rc;
  param->keywordEndMask = p.keywordEndMask;
  param->mode = p.mode;
  param->gain = static_cast<i16>(p.gain);
  const u32 entries = param->entryCount;
  if (p.enables != nullptr) std::memcpy(param->enable, p.enables, entries);
  const u32 K = keywordCount();
  for (u32 i = 0; i < entries; ++i) param->sensitivity[i] = i < K ? 0 : p.pairSensitivity;
  gmm::core::apply_overrides(p.overrides, p.overrideCount, entries < K ? entries : K, param->sensitivity,
                             [&](const char* spell) { return reader.findKeywordIdByName(spell); });
  return startEngine();
}

u32 RudirEredaz2Core::initialize(const _tag_RevisiedInitializeParameters& p) {
  cleanup();
  u32 rc = decodeModel(p.model, p.modelSize, 1);
  if (rc != 0) return rc;
  rc = createRecords(p.model, p.modelSize, 1);
  if (rc != 0) return rc;
  param->mode = p.mode;
  param->gain = 256;
  const u32 entries = param->entryCount;
  std::memset(param->enable, 1, entries);
  const u64 copy = p.sensitivities == nullptr ? 0 : (p.sensitivityCount < entries ? p.sensitivityCount : entries);
  if (copy != 0) std::memcpy(param->sensitivity, p.sensitivities, copy);
  return startEngine();
}

u32 RudirEredaz2Core::processOneFrame(short** samples, unsigned long count) {
  ++frameCounter;
  if (endCount != 0) {
    ++endCount;
    return kOk;
  }
  if (data == nullptr || param == nullptr || report == nullptr) return 1;
  if (count > 0xFFFFFFFFul) return 5;
  const u32 rc = RudirEredazMultiKW_process(data, samples, static_cast<u32>(count), param);
  if (rc != 0) return rc;
  RudirEredazMultiKW_get_result(data, report, &status, param);
  if (status == kDetected) {
    if (endToleranceSize != 0) endCount += report->endDelay + 1;
    const _RudirEredazMultiKWDataType* ch = data[0];
    if (ch->keywordFrame.entries != nullptr)
      std::memcpy(keywordResults, ch->keywordFrame.entries, sizeof *keywordResults * keywordCount());
    if (ch->userFrame.entries != nullptr)
      std::memcpy(userResults, ch->userFrame.entries, sizeof *userResults * pairCount());
  }
  return kOk;
}

u32 RudirEredaz2Core::reinitialize() {
  if (data == nullptr) return 1;
  RudirEredazMultiKW_reinit(data, reinterpret_cast<u8*>(param));
  frameCounter = 0;
  endCount = 0;
  status = 0;
  return kOk;
}

_RudirEredazMultiKWReportType* RudirEredaz2Core::getResult() { return report; }

_RudirEredazMultiKWReportType* RudirEredaz2Core::getResultEnd() {
  if (data == nullptr || data[0] == nullptr || report == nullptr) return report;
  _RudirEredazMultiKWDataType* ch = data[0];
  if (gmm::core::force_user_decision(ch, keywordCount())) {
    MultipleUserVerification_get_result(&ch->userVerification, static_cast<u16>(ch->keywordIndex),
                                        ch->keywordFrame.entries[ch->keywordIndex].length, 0, &ch->userFrame);
    RudirEredazMultiKW_status_update(ch, 0, 2);
    RudirEredazMultiKW_generate_report(ch);
    RudirEredazMultiKW_get_result(data, report, &status, param);
  }
  return report;
}

u16 RudirEredaz2Core::getKeywordLength(int keyword) {
  if (keywordResults == nullptr || keyword < 0 || static_cast<u32>(keyword) >= keywordCount()) return 0;
  return keywordResults[keyword].length;
}

int RudirEredaz2Core::getDetectedKeywordLength() {
  if (keywordResults == nullptr) return 0;
  for (u32 k = 0; k < keywordCount(); ++k) {
    if (keywordResults[k].detected == 1) return static_cast<i16>(keywordResults[k].length);
  }
  return 0;
}

float RudirEredaz2Core::getLatestKeywordScore(int keyword) {
  if (keywordResults == nullptr || keyword < 0 || static_cast<u32>(keyword) >= keywordCount()) return -1.0f;
  const auto& e = keywordResults[keyword];
  return e.detected == 1 ? static_cast<float>(e.confidence) / 32768.0f : -1.0f;
}

int RudirEredaz2Core::getLatestKeywordScoreIndex(int keyword) {
  if (keywordResults == nullptr || keyword < 0 || static_cast<u32>(keyword) >= keywordCount()) return 0;
  const auto& e = keywordResults[keyword];
  if (e.detected != 1) return 0;
  const u32 L = model.v5.configuration.configuration_number_keyword_sensitivity_levels;
  const kv::le_i16* row = model.v5.keyword_model.keyword_model_keyword_thresholds + u64{static_cast<u32>(keyword)} * L;
  for (u32 j = L; j-- > 0;) {
    if (e.confidence > row[j].get()) return static_cast<int>(j);
  }
  return 0;
}

float RudirEredaz2Core::getLatestUserScore(int pair) {
  if (userResults == nullptr || pair < 0 || static_cast<u32>(pair) >= pairCount()) return -512.0f;
  const auto& e = userResults[pair];
  return e.verified == 1 ? static_cast<float>(e.score) / 64.0f : -512.0f;
}

void RudirEredaz2Core::setCustomKeywordThreshold(u8 level) {
  if (param == nullptr) return;
  const u32 K = keywordCount();
  for (u32 k = 0; k < K && k < param->entryCount; ++k) param->sensitivity[k] = level;
}

void RudirEredaz2Core::setMaxFastFollowSpeed(short speed, u8 channels) {
  if (data == nullptr) return;
  for (u32 c = 0; c < channels && data[c] != nullptr; ++c) data[c]->framesPerCall = speed;
}

u32 RudirEredaz2Core::getEngineStatus() { return endCount < endToleranceSize ? 5u : status; }
u32 RudirEredaz2Core::getCurFrame() { return frameCounter; }
u32 RudirEredaz2Core::getEndToleranceSize() { return endToleranceSize; }
u32 RudirEredaz2Core::getEndCount() { return endCount; }
void RudirEredaz2Core::setEndToleranceSize(unsigned int frames) { endToleranceSize = frames; }

_MultipleFeatureNormalizerDataType* RudirEredaz2Core::getFeatNormData(u8 channel) {
  if (data == nullptr || channel == 0) return nullptr;
  for (u32 c = 0; c + 1 < channel; ++c) {
    if (data[c] == nullptr) return nullptr;
  }
  return data[channel - 1] != nullptr ? &data[channel - 1]->normalizer : nullptr;
}
