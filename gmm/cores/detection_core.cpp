// The detection cores: RudirEredaz2Core, one channel of the fixed engine over a version-5 model,
// and fRudirEredaz2Core, the float engine over an FEx model. Their shared steps (initialisation,
// the engine's start, the forced user decision, the keyword lengths) are written once over the
// core's build below; every difference is a named member of it.
#include "RudirEredaz2Core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KenvarSoundModel.h"
#include "kenvar/kenvar_status.h"
#include "KenvarSoundModel_FEx.h"
#include "gmm/cores/detection_core.h"
#include "gmm/driver/engine_builds.h"
#include "gmm/driver/engine_driver.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_lookup.h"
#include "tbx/tbx_fex.h"

namespace gmm::cores {

namespace {

struct FixedCore {
  using Core = RudirEredaz2Core;
  using Init = RudirEredaz2Core::_tag_InitializeParameters;
  // The fixed core reads the caller's buffer itself: no model object, no copy.
  struct Source {};
  using Channel = _RudirEredazMultiKWDataType;
  static constexpr u8 kKeywordSensitivity = 0;
  // The engine's own refusal of the model is a size-query failure.
  static constexpr bool kModelRefusalFailsInit = false;

  static u32 keywords(const Core& c) {
    return c.model.global_header_model_version == 5 ? c.model.v5.configuration.configuration_number_keywords : 0;
  }
  static u32 pairs(const Core& c) {
    return c.model.global_header_model_version == 5 ? c.model.v5.configuration.configuration_number_active_user_models
                                                    : 0;
  }

  // The caller's buffer decoded in place: versions 1 to 4 and 5 (the record creators take 5 only).
  static u32 decode(Core& c, u8* bytes, u32 size, int tag) {
    std::memset(static_cast<void*>(&c.model), 0, sizeof c.model);
    if (tbx_model_decode_buffer(bytes, size, tbx_body_rule::smaller, &c.model) != TBX_SUCCESS) {
      if (c.model.global_header_model_version < 1 || c.model.global_header_model_version > 5) {
        c.model.global_header_model_version = 5;
      }
      std::fprintf(stderr, "model decoding error: %d\n", tag);
      return kUndecodable;
    }
    return kOk;
  }
  // The record form: the caller's buffer decoded once, in place, bounded by the payload it
  // declares and the bytes present; a refusal answers as the model object would (2 unreadable,
  // 6 not version 5, else the codec's result as a status).
  static u32 read(Core& c, Source&, const Init& p) {
    std::memset(static_cast<void*>(&c.model), 0, sizeof c.model);
    c.model.global_header_model_version = 5;
    if (p.modelSize > TBX_MAX_PAYLOAD_BYTES || (p.model == nullptr && p.modelSize != 0)) return KENVAR_BAD_ARGUMENT;
    const u32 rc = tbx_model_decode_buffer(p.model, p.modelSize, tbx_body_rule::smaller, &c.model);
    if (c.model.global_header_model_version != 5) return KENVAR_UNSUPPORTED_MODEL;
    if (rc != TBX_SUCCESS) {
      std::memset(static_cast<void*>(&c.model.v5), 0, sizeof c.model.v5);
      return convertErrorCode(static_cast<int>(rc));
    }
    return kOk;
  }
  // Keyword index of a spell in the decoded view, or -1.
  static i32 find_keyword(const Core& c, const Source&, const char* spell) {
    if (spell == nullptr) return -1;
    const i64 r = tbx_lookup::find_name(tbx_lookup::keyword_names(c.model.v5), spell);
    return r < 0 ? -1 : static_cast<i32>(r);
  }

  // One channel's records, the result copies, and the core's fixed settings.
  static u32 create_records(Core& c, u8* bytes, u32 size, int tag) {
    c.data = xmo::createRudirEredazData(1);
    c.param = xmo::createRudirEredazParam(&c.model, bytes, size, 1);
    c.report = xmo::createRudirEredazReport(&c.model);
    if (c.model.global_header_model_version == 5) {
      c.keywordResults = xmo::createKeywordDetectionResults(&c.model);
      c.userResults = xmo::createUserVerificationResults(&c.model);
    }
    c.frameCounter = 0;
    c.endToleranceSize = 0;
    c.endCount = 0;
    c.status = 0;
    if (c.data == nullptr || c.param == nullptr || c.report == nullptr || c.keywordResults == nullptr ||
        c.userResults == nullptr) {
      std::fprintf(stderr, "dynamic memory allocation failed: %d\n", tag);
      return kNoMemory;
    }
    c.param->epdOnset = 40960000;                          // 39.0625 x 2^20
    c.param->epdOffset = static_cast<i32>(0xFA9B8000u);  // -86.28125 x 2^20
    c.param->switchOn = 0;
    c.param->switchLimit = 0x7FFFFFFF;
    c.param->secondThreshold = 75;
    c.param->agreementThreshold = 3276;
    return kOk;
  }
  static u32 create_records(Core& c, const Init& p) { return create_records(c, p.model, p.modelSize, 0); }

  static u32 engine_size(const Core& c, u32* size) { return RudirEredazMultiKW_get_size(c.param, size); }
  static bool allocate_scratch(Core& c, u32 size) {
    c.scratch = size <= 0x7FFFFFFFu ? xmo::createScratchpadBuffer(static_cast<int>(size), 1) : nullptr;
    return c.scratch != nullptr;
  }
  static u32 engine_init(Core& c) { return RudirEredazMultiKW_init(c.data, c.param, c.scratch); }
  static u32 engine_reset(Core& c) { return RudirEredazMultiKW_reinit(c.data, reinterpret_cast<u8*>(c.param)); }

  static Channel* channel(Core& c) { return c.data != nullptr && c.report != nullptr ? c.data[0] : nullptr; }
  static void reread(Core& c) { RudirEredazMultiKW_get_result(c.data, c.report, &c.status, c.param); }
  // The core's own copy of the keyword results, taken at each detection.
  static const _MultipleKeywordDetectionResultEntryType* keyword_results(const Core& c) { return c.keywordResults; }
};

struct FloatCore {
  using Core = fRudirEredaz2Core;
  using Init = fRudirEredaz2Core::_tag_InitializeParameters;
  // The model object reads and checks the caller's buffer (converting version 5 to FEx).
  using Source = KenvarSoundModel_FEx;
  using Channel = _RudirEredazMultiKWDataType_f;
  static constexpr u8 kKeywordSensitivity = 20;
  // The engine reads the caller's buffer, which must itself be an FEx model: its refusal of
  // that model is an initialisation failure.
  static constexpr bool kModelRefusalFailsInit = true;
  static constexpr u32 kFexVersion = 501;

  static u32 keywords(const Core& c) { return c.model.fex.configuration.configuration_number_keywords; }
  static u32 pairs(const Core& c) { return c.model.fex.configuration.configuration_number_active_user_models; }

  // The reader's FEx buffer (the caller's model, converted when it was version 5); only the
  // header and the configuration are kept, the arrays of the view point into the reader.
  static u32 decode(Core& c, Source& reader) {
    std::memset(static_cast<void*>(&c.model), 0, sizeof c.model);
    u32 body = 0;
    const u8* bytes = reader.getBuffer();
    const u32 size = reader.getBufferSize();
    if (!read_global_header(bytes, size, &c.model.global_header_magic_number, &body) ||
        c.model.global_header_model_version != kFexVersion ||
        tbx_model_decoder_top_FEx_sized(bytes + TBX_GLOBAL_HEADER_BYTES, size - TBX_GLOBAL_HEADER_BYTES, &c.model.fex) !=
            TBX_SUCCESS) {
      std::fprintf(stderr, "model_FEx decoding error: %d\n", 0);
      return kUndecodable;
    }
    const _TBX_ConfigurationType_FEx configuration = c.model.fex.configuration;
    const _TBX_HeaderTypeV5 header = c.model.fex.header;
    std::memset(static_cast<void*>(&c.model.fex), 0, sizeof c.model.fex);
    c.model.fex.header = header;
    c.model.fex.configuration = configuration;
    return kOk;
  }

  static u32 read(Core& c, Source& reader, const Init& p) {
    const u32 read = reader.readFrom(p.model, p.modelSize);
    return read != 0 ? read : decode(c, reader);
  }
  static i32 find_keyword(const Core&, Source& reader, const char* spell) {
    return reader.findKeywordIdByName(spell);
  }

  static u32 create_records(Core& c, const Init& p) {
    c.data = xmo::createRudirEredazData_f();
    c.param = xmo::createRudirEredazParam_f(&c.model, p.model, p.modelSize);
    c.report = xmo::createRudirEredazReport_f(&c.model);
    c.status = 0;
    if (c.data == nullptr || c.param == nullptr || c.report == nullptr) {
      std::fprintf(stderr, "dynamic memory allocation failed: %d\n", 0);
      return kNoMemory;
    }
    c.param->epdOnset = 39.0625f;
    c.param->epdOffset = -86.28125f;
    return kOk;
  }

  static u32 engine_size(const Core& c, u32* size) { return RudirEredazMultiKW_get_size_f(c.param, size); }
  // One block, never refused here: the engine refuses a missing one.
  static bool allocate_scratch(Core& c, u32 size) {
    c.scratch = static_cast<u8*>(std::calloc(size == 0 ? 1 : size, 1));
    return true;
  }
  static u32 engine_init(Core& c) { return RudirEredazMultiKW_init_f(c.data, c.param, c.scratch); }
  static u32 engine_reset(Core& c) { return RudirEredazMultiKW_reinit_f(c.data, c.param); }

  static Channel* channel(Core& c) { return c.report != nullptr ? c.data : nullptr; }
  static void reread(Core& c) { RudirEredazMultiKW_get_result_f(c.data, c.report, &c.status); }
  // The engine's own keyword results.
  static const _MultipleKeywordDetectionResultEntryType_f* keyword_results(const Core& c) {
    return c.data != nullptr ? c.data->keywordFrame.entries : nullptr;
  }
};

// The driver's steps by channel type.
u32 status_update(_RudirEredazMultiKWDataType* ch, u16 epd) { return RudirEredazMultiKW_status_update(ch, 0, epd); }
u32 status_update(_RudirEredazMultiKWDataType_f* d, u16 epd) { return RudirEredazMultiKW_status_update_f(d, 0, epd); }
u32 generate_report(_RudirEredazMultiKWDataType* ch) { return RudirEredazMultiKW_generate_report(ch); }
u32 generate_report(_RudirEredazMultiKWDataType_f* d) { return RudirEredazMultiKW_generate_report_f(d); }

// Size query, scratch, engine init and reset; every failure but the scratch's releases all.
template <class B>
u32 start_engine(typename B::Core& c) {
  u32 size = 0;
  const u32 sized = B::engine_size(c, &size);
  if (sized != engine::kOk) {
    const bool init_failure = B::kModelRefusalFailsInit && sized == engine::kBadModel;
    std::fputs(init_failure ? "Cannot initialize RudirEredaz\n" : "Cannot calculate RudirEredaz buffer size\n", stderr);
    c.cleanup();
    return init_failure ? kInitFailed : kNoMemory;
  }
  if (!B::allocate_scratch(c, size)) {
    std::fprintf(stderr, "Cannot allocate memory\n");
    return kNoMemory;
  }
  if (B::engine_init(c) != engine::kOk) {
    std::fprintf(stderr, "Cannot initialize RudirEredaz\n");
    c.cleanup();
    return kInitFailed;
  }
  if (B::engine_reset(c) != engine::kOk) {
    std::fprintf(stderr, "Cannot reinitialize RudirEredaz\n");
    c.cleanup();
    return kResetFailed;
  }
  return kOk;
}

// The record form: the model is read and decoded once, the core creates the records, the
// caller's choices fill the parameter record, the engine starts.
template <class B>
u32 initialize(typename B::Core& c, const typename B::Init& p) {
  c.cleanup();
  typename B::Source source;
  u32 rc = B::read(c, source, p);
  if (rc != kOk) return rc;
  rc = B::create_records(c, p);
  if (rc != kOk) return rc;
  auto* param = c.param;
  param->keywordEndMask = p.keywordEndMask;
  param->mode = p.mode;
  param->gain = static_cast<decltype(param->gain)>(p.gain);
  const u32 entries = param->entryCount;
  if (p.enables != nullptr) std::memcpy(param->enable, p.enables, entries);
  const u32 K = B::keywords(c);
  for (u32 i = 0; i < entries; ++i) param->sensitivity[i] = i < K ? B::kKeywordSensitivity : p.pairSensitivity;
  apply_overrides(p.overrides, p.overrideCount, entries < K ? entries : K, param->sensitivity,
                  [&](const char* spell) { return B::find_keyword(c, source, spell); });
  return start_engine<B>(c);
}

// Forces the pending user decision of a detected keyword: verification over the keyword's
// detected length, a status update as if speech went on, the report, and the result again.
template <class B>
auto* force_result(typename B::Core& c) {
  auto* ch = B::channel(c);
  if (ch == nullptr || !force_user_decision(ch, B::keywords(c))) return c.report;
  engine::verify_result(&ch->userVerification, static_cast<u16>(ch->keywordIndex),
                        ch->keywordFrame.entries[ch->keywordIndex].length, 0, &ch->userFrame);
  status_update(ch, epd::kSpeech);
  generate_report(ch);
  B::reread(c);
  return c.report;
}

template <class B>
u16 keyword_length(const typename B::Core& c, int keyword) {
  const auto* results = B::keyword_results(c);
  if (results == nullptr || keyword < 0 || static_cast<u32>(keyword) >= B::keywords(c)) return 0;
  return results[keyword].length;
}

}  // namespace

}  // namespace gmm::cores

using gmm::cores::FixedCore;
using gmm::cores::FloatCore;
namespace cores = gmm::cores;
namespace engine = gmm::engine;

// ---- RudirEredaz2Core --------------------------------------------------------------------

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

u32 RudirEredaz2Core::keywordCount() const { return FixedCore::keywords(*this); }
u32 RudirEredaz2Core::pairCount() const { return FixedCore::pairs(*this); }
u32 RudirEredaz2Core::decodeModel(u8* bytes, u32 size, int tag) { return FixedCore::decode(*this, bytes, size, tag); }
u32 RudirEredaz2Core::createRecords(u8* bytes, u32 size, int tag) {
  return FixedCore::create_records(*this, bytes, size, tag);
}
u32 RudirEredaz2Core::startEngine() { return cores::start_engine<FixedCore>(*this); }

u32 RudirEredaz2Core::initialize(const _tag_InitializeParameters& p) {
  return cores::initialize<FixedCore>(*this, p);
}

// No model object; every entry enabled and the given sensitivities (argument 1 in messages).
u32 RudirEredaz2Core::initialize(const _tag_RevisiedInitializeParameters& p) {
  cleanup();
  u32 rc = decodeModel(p.model, p.modelSize, 1);
  if (rc != cores::kOk) return rc;
  rc = createRecords(p.model, p.modelSize, 1);
  if (rc != cores::kOk) return rc;
  param->mode = p.mode;
  param->gain = 256;
  const u32 entries = param->entryCount;
  std::memset(param->enable, 1, entries);
  const u64 copy = p.sensitivities == nullptr ? 0 : (p.sensitivityCount < entries ? p.sensitivityCount : entries);
  if (copy != 0) std::memcpy(param->sensitivity, p.sensitivities, copy);
  return startEngine();
}

// With an end tolerance, a detection freezes the core: later calls only count.
u32 RudirEredaz2Core::processOneFrame(short** samples, unsigned long count) {
  ++frameCounter;
  if (endCount != 0) {
    ++endCount;
    return engine::kOk;
  }
  if (data == nullptr || param == nullptr || report == nullptr) return engine::kRefused;
  if (count > 0xFFFFFFFFul) return engine::kBadCount;
  const u32 rc = RudirEredazMultiKW_process(data, samples, static_cast<u32>(count), param);
  if (rc != engine::kOk) return rc;
  RudirEredazMultiKW_get_result(data, report, &status, param);
  if (status == engine::kDetected) {
    if (endToleranceSize != 0) endCount += report->endDelay + 1;
    const _RudirEredazMultiKWDataType* ch = data[0];
    if (ch->keywordFrame.entries != nullptr)
      std::memcpy(keywordResults, ch->keywordFrame.entries, sizeof *keywordResults * keywordCount());
    if (ch->userFrame.entries != nullptr)
      std::memcpy(userResults, ch->userFrame.entries, sizeof *userResults * pairCount());
  }
  return engine::kOk;
}

u32 RudirEredaz2Core::reinitialize() {
  if (data == nullptr) return engine::kRefused;
  RudirEredazMultiKW_reinit(data, reinterpret_cast<u8*>(param));
  frameCounter = 0;
  endCount = 0;
  status = 0;
  return engine::kOk;
}

_RudirEredazMultiKWReportType* RudirEredaz2Core::getResult() { return report; }

_RudirEredazMultiKWReportType* RudirEredaz2Core::getResultEnd() { return cores::force_result<FixedCore>(*this); }

u16 RudirEredaz2Core::getKeywordLength(int keyword) { return cores::keyword_length<FixedCore>(*this, keyword); }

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

// The highest level whose threshold the confidence exceeds.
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

u32 RudirEredaz2Core::getEngineStatus() { return endCount < endToleranceSize ? u32{engine::kWaitingEnd} : status; }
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

// ---- fRudirEredaz2Core -------------------------------------------------------------------

fRudirEredaz2Core::fRudirEredaz2Core() : data(nullptr), param(nullptr), report(nullptr), scratch(nullptr), status(0) {
  std::memset(static_cast<void*>(&model), 0, sizeof model);
}

fRudirEredaz2Core::~fRudirEredaz2Core() { cleanup(); }

void fRudirEredaz2Core::cleanup() {
  xmo::releaseRudirEredazData_f(data);
  xmo::releaseRudirEredazParam_f(param);
  xmo::releaseRudirEredazReport_f(report);
  std::free(scratch);
  data = nullptr;
  param = nullptr;
  report = nullptr;
  scratch = nullptr;
}

u32 fRudirEredaz2Core::keywordCount() const { return FloatCore::keywords(*this); }
u32 fRudirEredaz2Core::pairCount() const { return FloatCore::pairs(*this); }

u32 fRudirEredaz2Core::initialize(const _tag_InitializeParameters& p) { return cores::initialize<FloatCore>(*this, p); }

void fRudirEredaz2Core::readResult() { FloatCore::reread(*this); }

u32 fRudirEredaz2Core::processOneFrame(short* samples, unsigned long count) {
  if (data == nullptr || report == nullptr || count > 0xFFFFFFFFul) return engine::kRefused;
  if (RudirEredazMultiKW_process_f(data, samples, static_cast<u32>(count)) != engine::kOk) return engine::kRefused;
  readResult();
  return engine::kOk;
}

u32 fRudirEredaz2Core::reinitialize() {
  if (data == nullptr) return engine::kRefused;
  RudirEredazMultiKW_reinit_f(data, param);
  // The status word starts over, as the fixed core's does: a caller that resets on a
  // decision must not read the old one again.
  status = 0;
  return engine::kOk;
}

_RudirEredazMultiKWReportType_f* fRudirEredaz2Core::getResult() { return report; }

_RudirEredazMultiKWReportType_f* fRudirEredaz2Core::getResultEnd() { return cores::force_result<FloatCore>(*this); }

u16 fRudirEredaz2Core::getKeywordLength(int keyword) { return cores::keyword_length<FloatCore>(*this, keyword); }

// The first keyword, in keyword order, that the engine flags detected.
float fRudirEredaz2Core::getLatestKeywordScore() {
  if (data == nullptr || data->keywordFrame.entries == nullptr) return -1.0f;
  for (u32 k = 0; k < keywordCount(); ++k) {
    if (data->keywordFrame.entries[k].detected != 0) return data->keywordFrame.entries[k].confidence;
  }
  return -1.0f;
}

float fRudirEredaz2Core::getLatestUserScore() {
  if (data == nullptr || data->userFrame.entries == nullptr) return -512.0f;
  for (u32 j = 0; j < pairCount(); ++j) {
    if (data->userFrame.entries[j].verified != 0) return data->userFrame.entries[j].score;
  }
  return -512.0f;
}

void fRudirEredaz2Core::setMaxFastFollowSpeed(short speed) {
  if (data != nullptr) data->framesPerCall = speed;
}

u32 fRudirEredaz2Core::getEngineStatus() { return status; }

_MultipleFeatureNormalizerDataType_f* fRudirEredaz2Core::getFeatNormData() {
  return data != nullptr ? data->normalizer : nullptr;
}
