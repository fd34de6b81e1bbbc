// Detection cores over the GMM keyword-detection engine: RudirEredaz2Core (fixed point,
// version-5 models, one channel) and fRudirEredaz2Core (float, FEx models). A core reads a
// serialized model, creates every engine record with sizes from the decoded model, sets up the
// engine and then runs it one 160-sample frame at a time.
//
//   RudirEredaz2Core core;
//   RudirEredaz2Core::_tag_InitializeParameters p{};
//   p.gain = 256; p.model = bytes; p.modelSize = size; p.mode = 1; p.enables = enable;  // K + P bytes
//   if (core.initialize(p) != 0) return ...;   // 1 undecodable, 2 memory, 3 init, 4 reset
//   short* ch[1] = {frame};
//   core.processOneFrame(ch, 160);
//   if (core.getEngineStatus() == 2) ... core.getResult() ...;
//   core.reinitialize();
//
// The caller's model buffer must outlive the core's use of it: the engine reads it in place.
// Errors are written to standard error.
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "tbx/tbx_fex.h"
#include "tbx/tbx_model.h"

// Engine records, defined by the engine's own headers; the cores hold pointers to them.
struct _RudirEredazMultiKWDataType;
struct _RudirEredazMultiKWParamType;
struct _RudirEredazMultiKWReportType;
struct _RudirEredazMultiKWDataType_f;
struct _RudirEredazMultiKWParamType_f;
struct _RudirEredazMultiKWReportType_f;
struct _MultipleKeywordDetectionResultEntryType;
struct _MultipleUserVerificationResultEntryType;
struct _MultipleFeatureNormalizerDataType;
struct _MultipleFeatureNormalizerDataType_f;

class KENVAR_EXPORT RudirEredaz2Core {
 public:
  // A per-keyword sensitivity override by spell.
  struct _tag_KeywordSensitivity {
    const char* spell;
    u8 level;  // 100 or more counts as 99
  };
  struct _tag_InitializeParameters {
    u16 gain;  // Q8
    u8* model;
    u32 modelSize;
    u8 mode;
    u64 overrideCount;
    const _tag_KeywordSensitivity* overrides;
    u8 pairSensitivity;
    u8 keywordEndMask;
    u8* enables;  // keywords, then active pairs
  };
  struct _tag_RevisiedInitializeParameters {
    u8* model;
    u32 modelSize;
    u8 mode;
    u64 sensitivityCount;
    u8* sensitivities;
  };

  RudirEredaz2Core();
  virtual ~RudirEredaz2Core();
  RudirEredaz2Core(const RudirEredaz2Core&) = delete;
  RudirEredaz2Core& operator=(const RudirEredaz2Core&) = delete;

  // 0; the model object's status; 1 undecodable; 2 allocation or size query; 3 engine init;
  // 4 engine reset.
  u32 initialize(const _tag_InitializeParameters& p);
  // Every entry enabled, the given sensitivities (at most the record's entry count).
  u32 initialize(const _tag_RevisiedInitializeParameters& p);
  void cleanup();

  // The engine's processing status (0 ok). After a detection with an end tolerance, only counts.
  u32 processOneFrame(short** samples, unsigned long count);
  u32 reinitialize();  // 1 without engine data
  _RudirEredazMultiKWReportType* getResult();
  // Forces the pending user decision of a detected keyword, then the report.
  _RudirEredazMultiKWReportType* getResultEnd();

  // Index arguments outside the model's counts answer 0 (or -1.0 / -512.0 for scores).
  u16 getKeywordLength(int keyword);
  int getDetectedKeywordLength();
  float getLatestKeywordScore(int keyword);
  int getLatestKeywordScoreIndex(int keyword);
  float getLatestUserScore(int pair);
  // Sensitivity of every keyword; takes effect at the next reinitialize.
  void setCustomKeywordThreshold(u8 level);
  void setMaxFastFollowSpeed(short speed, u8 channels);
  u32 getEngineStatus();
  u32 getCurFrame();
  u32 getEndToleranceSize();
  u32 getEndCount();
  void setEndToleranceSize(unsigned int frames);
  // Channel numbers start at 1; null for a channel that does not exist.
  _MultipleFeatureNormalizerDataType* getFeatNormData(u8 channel);

  _RudirEredazMultiKWDataType** data;
  _RudirEredazMultiKWParamType* param;
  _RudirEredazMultiKWReportType* report;
  _MultipleKeywordDetectionResultEntryType* keywordResults;  // K
  _MultipleUserVerificationResultEntryType* userResults;     // P
  _TBX_ModelType model;  // decoded in place over the caller's buffer
  u8** scratch;
  u16 status;
  u32 frameCounter;
  u32 endToleranceSize;
  u32 endCount;

 private:
  KENVAR_HIDDEN u32 keywordCount() const;
  KENVAR_HIDDEN u32 pairCount() const;
  // Header check and in-place decode of the caller's buffer: 0 or 1.
  KENVAR_HIDDEN u32 decodeModel(u8* bytes, u32 size, int tag);
  KENVAR_HIDDEN u32 createRecords(u8* bytes, u32 size, int tag);
  KENVAR_HIDDEN u32 startEngine();
};

class KENVAR_EXPORT fRudirEredaz2Core {
 public:
  using _tag_KeywordSensitivity = RudirEredaz2Core::_tag_KeywordSensitivity;
  // The float core's own record, laid out as the fixed core's.
  struct _tag_InitializeParameters {
    u16 gain;  // Q8
    u8* model;
    u32 modelSize;
    u8 mode;
    u64 overrideCount;
    const _tag_KeywordSensitivity* overrides;
    u8 pairSensitivity;
    u8 keywordEndMask;
    u8* enables;  // keywords, then active pairs
  };

  fRudirEredaz2Core();
  virtual ~fRudirEredaz2Core();
  fRudirEredaz2Core(const fRudirEredaz2Core&) = delete;
  fRudirEredaz2Core& operator=(const fRudirEredaz2Core&) = delete;

  // Codes as RudirEredaz2Core; the model must be an FEx model (a version-5 one gives 3).
  u32 initialize(const _tag_InitializeParameters& p);
  void cleanup();
  u32 processOneFrame(short* samples, unsigned long count);  // 1 unless the engine gave 0
  u32 reinitialize();
  _RudirEredazMultiKWReportType_f* getResult();
  _RudirEredazMultiKWReportType_f* getResultEnd();
  u16 getKeywordLength(int keyword);
  float getLatestKeywordScore();  // first detected keyword, else -1.0
  float getLatestUserScore();     // first verified pair, else -512.0
  void setMaxFastFollowSpeed(short speed);
  u32 getEngineStatus();
  _MultipleFeatureNormalizerDataType_f* getFeatNormData();

  _RudirEredazMultiKWDataType_f* data;
  _RudirEredazMultiKWParamType_f* param;
  _RudirEredazMultiKWReportType_f* report;
  // Header and configuration of the model read at initialize (its arrays are not kept).
  _TBX_ModelType_FEx model;
  u8* scratch;
  u16 status;

 private:
  KENVAR_HIDDEN u32 keywordCount() const;
  KENVAR_HIDDEN u32 pairCount() const;
  KENVAR_HIDDEN void readResult();
};

namespace xmo {

// Records of the fixed engine sized from a decoded model (null on failure; what was allocated
// is released). The data array holds `channels` blocks and a null after them.
KENVAR_EXPORT _RudirEredazMultiKWDataType** createRudirEredazData(unsigned char channels);
KENVAR_EXPORT _RudirEredazMultiKWParamType* createRudirEredazParam(_TBX_ModelType* model, unsigned char* bytes,
                                                                   unsigned int size, unsigned char channels);
KENVAR_EXPORT _RudirEredazMultiKWReportType* createRudirEredazReport(_TBX_ModelType* model);
KENVAR_EXPORT _MultipleKeywordDetectionResultEntryType* createKeywordDetectionResults(_TBX_ModelType* model);
KENVAR_EXPORT _MultipleUserVerificationResultEntryType* createUserVerificationResults(_TBX_ModelType* model);
KENVAR_EXPORT unsigned char** createScratchpadBuffer(int size, unsigned char channels);
// Float engine.
KENVAR_EXPORT _RudirEredazMultiKWParamType_f* createRudirEredazParam_f(_TBX_ModelType_FEx* model, unsigned char* bytes,
                                                                       unsigned int size);
KENVAR_EXPORT _RudirEredazMultiKWReportType_f* createRudirEredazReport_f(_TBX_ModelType_FEx* model);
KENVAR_EXPORT _RudirEredazMultiKWDataType_f* createRudirEredazData_f();

// Each accepts null.
KENVAR_EXPORT void releaseRudirEredazData(_RudirEredazMultiKWDataType** data);
KENVAR_EXPORT void releaseScratchpadBuffer(unsigned char** blocks, unsigned char channels);
KENVAR_EXPORT void releaseRudirEredazParam(_RudirEredazMultiKWParamType* param);
KENVAR_EXPORT void releaseRudirEredazParam_f(_RudirEredazMultiKWParamType_f* param);
KENVAR_EXPORT void releaseRudirEredazReport(_RudirEredazMultiKWReportType* report);
KENVAR_EXPORT void releaseRudirEredazReport_f(_RudirEredazMultiKWReportType_f* report);
KENVAR_EXPORT void releaseRudirEredazData_f(_RudirEredazMultiKWDataType_f* data);
KENVAR_EXPORT void releaseKeywordDetectionResults(_MultipleKeywordDetectionResultEntryType* results);
KENVAR_EXPORT void releaseUserVerificationResults(_MultipleUserVerificationResultEntryType* results);

}  // namespace xmo
