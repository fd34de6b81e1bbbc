// The float detection core: RudirEredazMultiKW_*_f over an FEx model.
#include <cstdlib>
#include <cstring>

#include "KenvarSoundModel_FEx.h"
#include "RudirEredaz2Core.h"
#include "gmm/cores/detection_core.h"
#include "gmm/driver/engine_driver.h"
#include "tbx/tbx_fex.h"

namespace {

// Runs one float keyword engine over a decoded FEx model. The initialize call decodes the model
// with a local reader, keeps its header and counts, builds the data, param and report records, and
// sets up the engine on a zeroed scratch block. From then on processOneFrame feeds samples and
// copies the engine's outcome into the shared report and status, which the getters hand out.
// Methods that need data test it for null, so calls made before initialize return fallback values.
constexpr u32 kOk = 0, kUndecodable = 1, kNoMemory = 2, kInitFailed = 3, kResetFailed = 4;
constexpr u32 kFexVersion = 501;
// The size query's return value that initialize reports as kInitFailed; other non-zero values
// become kNoMemory.
constexpr u32 kEngineBadModel = 6;
constexpr u8 kKeywordSensitivity = 20;

}  // namespace

// The zeroed model makes both counts read 0 until a model is decoded.
fRudirEredaz2Core::fRudirEredaz2Core() : data(nullptr), param(nullptr), report(nullptr), scratch(nullptr), status(0) {
  std::memset(static_cast<void*>(&model), 0, sizeof model);
}

fRudirEredaz2Core::~fRudirEredaz2Core() { cleanup(); }

// The pointers are nulled after freeing, so cleanup can run again from a failed initialize, the
// next initialize or the destructor. The model counts and status are left as they were.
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

u32 fRudirEredaz2Core::keywordCount() const { return model.fex.configuration.configuration_number_keywords; }
u32 fRudirEredaz2Core::pairCount() const { return model.fex.configuration.configuration_number_active_user_models; }

u32 fRudirEredaz2Core::initialize(const _tag_InitializeParameters& p) {
  KenvarSoundModel_FEx reader;
  cleanup();
  const u32 read = reader.readFrom(p.model, p.modelSize);
  if (read != 0) return read;
  std::memset(static_cast<void*>(&model), 0, sizeof model);
  u32 body = 0;
  // The order matters: the header check proves at least 12 bytes are present, so the pointer
  // offset and the size subtraction behind it cannot run past the buffer or wrap. It also fills
  // the version tested next, as the three header words are written from the magic field onward.
  if (!gmm::core::read_global_header(reader.getBuffer(), reader.getBufferSize(), &model.global_header_magic_number,
                                     &body) ||
      model.global_header_model_version != kFexVersion ||
      tbx_model_decoder_top_FEx_sized(reader.getBuffer() + TBX_GLOBAL_HEADER_BYTES,
                                      reader.getBufferSize() - TBX_GLOBAL_HEADER_BYTES, &model.fex) != 0) {
    std::fprintf(stderr, "model_FEx decoding error: %d\n", 0);
    return kUndecodable;
  }
  // Only the counts are kept: the arrays of the view point into the reader's buffer.
  const _TBX_ConfigurationType_FEx configuration = model.fex.configuration;
  const _TBX_HeaderTypeV5 header = model.fex.header;
  std::memset(static_cast<void*>(&model.fex), 0, sizeof model.fex);
  model.fex.header = header;
  model.fex.configuration = configuration;

  // The creators read the version and counts from model, so they must run after decoding. The
  // param record keeps the caller's model pointer without copying, so that buffer has to outlive
  // the engine's use of it.
  data = xmo::createRudirEredazData_f();
  param = xmo::createRudirEredazParam_f(&model, p.model, p.modelSize);
  report = xmo::createRudirEredazReport_f(&model);
  status = 0;
  if (data == nullptr || param == nullptr || report == nullptr) {
    std::fprintf(stderr, "dynamic memory allocation failed: %d\n", 0);
    return kNoMemory;
  }
  param->keywordEndMask = p.keywordEndMask;
  param->mode = p.mode;
  param->gain = p.gain;
  param->epdOnset = 39.0625f;
  param->epdOffset = -86.28125f;
  // This is (K + P) mod 256, the real length of both arrays, so p.enables must supply at least
  // that many bytes.
  const u32 entries = param->entryCount;
  if (p.enables != nullptr) std::memcpy(param->enable, p.enables, entries);
  const u32 K = keywordCount();
  // Keywords come first, then user pairs: with K = 2 and P = 3 the array becomes 20, 20 and three
  // times pairSensitivity.
  for (u32 i = 0; i < entries; ++i) param->sensitivity[i] = i < K ? kKeywordSensitivity : p.pairSensitivity;
  // The smaller bound keeps overrides inside the array when the count wraps: K = 250 and P = 50
  // leave 44 entries, so indexes from 44 up are rejected.
  gmm::core::apply_overrides(p.overrides, p.overrideCount, entries < K ? entries : K, param->sensitivity,
                             [&](const char* spell) { return reader.findKeywordIdByName(spell); });

  u32 size = 0;
  const u32 sized = RudirEredazMultiKW_get_size_f(param, &size);
  if (sized == kEngineBadModel) {
    // The engine reads the caller's buffer, which must itself be an FEx model.
    std::fprintf(stderr, "Cannot initialize RudirEredaz\n");
    cleanup();
    return kInitFailed;
  }
  if (sized != 0) {
    std::fprintf(stderr, "Cannot calculate RudirEredaz buffer size\n");
    cleanup();
    return kNoMemory;
  }
  scratch = static_cast<u8*>(std::calloc(size == 0 ? 1 : size, 1));
  if (RudirEredazMultiKW_init_f(data, param, scratch) != 0) {
    std::fprintf(stderr, "Cannot initialize RudirEredaz\n");
    cleanup();
    return kInitFailed;
  }
  if (RudirEredazMultiKW_reinit_f(data, param) != 0) {
    std::fprintf(stderr, "Cannot reinitialize RudirEredaz\n");
    cleanup();
    return kResetFailed;
  }
  return kOk;
}

void fRudirEredaz2Core::readResult() { RudirEredazMultiKW_get_result_f(data, report, &status); }

// When the engine fails, 1 is returned and the report and status keep the values of the previous
// successful call.
u32 fRudirEredaz2Core::processOneFrame(short* samples, unsigned long count) {
  if (data == nullptr || report == nullptr || count > 0xFFFFFFFFul) return 1;
  if (RudirEredazMultiKW_process_f(data, samples, static_cast<u32>(count)) != 0) return 1;
  readResult();
  return kOk;
}

u32 fRudirEredaz2Core::reinitialize() {
  if (data == nullptr) return 1;
  RudirEredazMultiKW_reinit_f(data, param);
  return kOk;
}

_RudirEredazMultiKWReportType_f* fRudirEredaz2Core::getResult() { return report; }

// If a decision can be forced, the user scores are recomputed over the detected keyword's length,
// then the status, the engine's report and this object's copy are refreshed in that order.
// Otherwise the last report is returned as it is.
_RudirEredazMultiKWReportType_f* fRudirEredaz2Core::getResultEnd() {
  if (data == nullptr || report == nullptr) return report;
  if (gmm::core::force_user_decision(data, keywordCount())) {
    MultipleUserVerification_get_result_f(&data->userVerification, static_cast<u16>(data->keywordIndex),
                                          data->keywordFrame.entries[data->keywordIndex].length, 0, &data->userFrame);
    RudirEredazMultiKW_status_update_f(data, 0, 2);
    RudirEredazMultiKW_generate_report_f(data);
    readResult();
  }
  return report;
}

u16 fRudirEredaz2Core::getKeywordLength(int keyword) {
  if (data == nullptr || data->keywordFrame.entries == nullptr || keyword < 0 ||
      static_cast<u32>(keyword) >= keywordCount())
    return 0;
  return data->keywordFrame.entries[keyword].length;
}

// Returns the confidence of the lowest-numbered detected keyword, not the most recent: if 1 and 3
// are both flagged, keyword 1 wins. No detection gives -1.
float fRudirEredaz2Core::getLatestKeywordScore() {
  if (data == nullptr || data->keywordFrame.entries == nullptr) return -1.0f;
  for (u32 k = 0; k < keywordCount(); ++k) {
    if (data->keywordFrame.entries[k].detected != 0) return data->keywordFrame.entries[k].confidence;
  }
  return -1.0f;
}

// Same scan over user pairs, with -512 when none is verified.
float fRudirEredaz2Core::getLatestUserScore() {
  if (data == nullptr || data->userFrame.entries == nullptr) return -512.0f;
  for (u32 j = 0; j < pairCount(); ++j) {
    if (data->userFrame.entries[j].verified != 0) return data->userFrame.entries[j].score;
  }
  return -512.0f;
}

// The value lives in the data record, so a call before initialize is ignored and a later
// initialize discards it.
void fRudirEredaz2Core::setMaxFastFollowSpeed(short speed) {
  if (data != nullptr) data->framesPerCall = speed;
}

u32 fRudirEredaz2Core::getEngineStatus() { return status; }

_MultipleFeatureNormalizerDataType_f* fRudirEredaz2Core::getFeatNormData() {
  return data != nullptr ? data->normalizer : nullptr;
}
