// Records of the GMM keyword-detection engine that its callers fill and read field by field:
// the parameter record, the detection report and the per-channel state of the fixed build,
// their float twins, and the speech-gate record. The frame results and the front-end parameter
// records come from gmm/search/detection_result_types.h and
// gmm/frontend/feature_extraction_types.h, included here, so this header is the one to include
// for any of them.
#pragma once

#include <cstddef>

#include "gmm/frontend/epd.h"
#include "gmm/frontend/feature_extraction_types.h"
#include "gmm/frontend/feature_norm.h"
#include "gmm/frontend/mfcc_front_end.h"
#include "gmm/search/detection_result_types.h"
#include "gmm/search/keyword_end.h"
#include "gmm/search/keyword_search.h"
#include "gmm/search/user_verification.h"
#include "kenvar/kenvar_types.h"
#include "tbx/tbx_fex.h"
#include "tbx/tbx_model.h"

extern "C" {

// Mode bits of the parameter records.
enum : u8 {
  // The one-arena wrapper sets the keyword and verify bits, 0x01 | 0x02 = 0x03. The value 0x04 has
  // no name here, so the bits jump from 0x02 to 0x08.
  KENVAR_MODE_KEYWORD = 0x01,
  KENVAR_MODE_VERIFY = 0x02,
  KENVAR_MODE_KEEP_STATE = 0x08,
  KENVAR_MODE_PER_KEYWORD_RESET = 0x10,
};

// Enable, sensitivity, model and classifier are bare pointers, so the buffers behind them stay the
// caller's to keep alive. Start from a zeroed record, as createRudirEredazMultiKWParam2 does, so
// that switches left unset read as 0 and the classifier as null.
struct _RudirEredazMultiKWParamType {
  u8 mode;
  // createRudirEredazMultiKWParam2 writes 1 into each of these bytes and 0 into each sensitivity
  // byte. A model with 2 keywords and 3 active pairs needs 5 bytes in both arrays.
  u8* enable;           // entryCount bytes
  // In Q8 a gain of 1.0 is 256, the wrapper's default, and 1.5 is 384.
  i16 gain;             // Q8
  // A threshold of 0.5 is stored as 16384. The channel record holds both thresholds in i16, so
  // scaled values need to lie within -32768..32767 to survive the narrowing.
  i32 epdOnset;         // x 32768
  i32 epdOffset;
  u8 entryCount;        // keywords + active pairs
  u8* sensitivity;      // entryCount levels
  u8 reportRejection;
  u8 gateOn;
  u32 modelSize;
  u8* model;            // serialized keyword model, global header first
  const u8* classifier; // speech-gate classifier or null
  i32 gateThreshold;
  // Keywords 32 apart share a bit: keyword 33 uses bit 1 together with keyword 1. The wrapper's
  // default of 1 selects keyword 0.
  u32 keywordEndMask;   // bit k mod 32: keyword-end detection for keyword k
  u32 channels;         // 1..9
  u32 switchOn;
  // The wrapper leaves switchOn at 0 and puts 0x7FFFFFFF here.
  u32 switchLimit;
  u16 secondThreshold;
  // In Q14 1.0 is 16384, so the wrapper's default of 3276 is just under 0.2.
  u16 agreementThreshold;  // Q14
};

struct _RudirEredazMultiKWReportType {
  u8 entryCount;
  // The record holds only the pointer, so the caller has to set it to a large enough buffer before
  // asking for a report.
  u8* levels;           // caller buffer of keywords + active pairs bytes
  // The channel record marks "none" with -1 in an i16, while this byte uses 0xFF. Test for the
  // right marker before using either one as an index.
  u8 keywordIndex;      // 0xFF none
  u16 keywordLevel;
  u32 endDelay;
  u32 keywordLength;
  // With at most nine channels, 0xFF cannot collide with a real channel index.
  u8 channel;           // 0xFF none
};

// Speech gate: threshold, classifier, last score.
struct _SwMadDataType {
  // The comparison in SwMad_process is strict: with a threshold of -4500, a score of -4501 is
  // rejected and -4500 itself passes.
  i32 threshold;
  // SwMad_init stores the pointer without copying the bytes, so they must outlive the record. A
  // null classifier scores 0, which passes unless the threshold is positive.
  const u8* classifier;
  // SwMad_init clears it to 0. SwMad_process replaces it only when it gets both a record and
  // features, so the last real score stays readable.
  i32 confidence;
};

// The processing stages are embedded by value, but model, gate, savedResults, levels and
// keywordResults are pointers. A plain copy of the record would therefore share those buffers with
// the original instead of duplicating them.
struct _RudirEredazMultiKWDataType {
  u8 mode;
  u8 keywordOn;
  u8 verifyOn;
  u8 keepState;
  u8 frameSkipping;
  u8 reportRejection;
  u8 gateOn;
  u8 epdOn;
  i16 gain;
  i16 epdOnset;
  i16 epdOffset;
  // The one-arena wrapper points this at room for the model record before it calls init.
  _TBX_ModelType* model;  // shared by all channels
  _SwMadDataType* gate;   // caller's record, needed when the parameters carry a classifier
  _FeatureExtractionDataType frontEnd;
  _MultipleFeatureNormalizerDataType normalizer;
  _MultipleKeywordDetectionDataType keywordSearch;
  _MultipleUserVerificationDataType userVerification;
  _EpdDataType epd;
  _KeywordEndDetectionDataType keywordEnd;
  i16 keywordIndex;       // -1 none
  i16 userIndex;          // -1 none
  _MultipleKeywordDetectionResultType keywordFrame;
  _MultipleKeywordDetectionResultEntryType* savedResults;  // K entries
  _MultipleUserVerificationResultType userFrame;
  _KeywordEndDetectionResultType keywordEndCopy;  // value = keywordLength, offset = endDelay
  i16 samples[160];
  i16 buffered;
  // The wrapper gets the 0 by clearing the whole record before it calls init.
  u16 status;             // 1, 2, 4, 5; 0 before init
  u8 entryCount;
  u8* levels;
  u8 reportedKeyword;
  u32 endDelay;
  u32 keywordLength;
  i16 framesPerCall;
  u16 keywordSelector;
  u16 userSelector;
  u32 channels;
  u32 switchOn;
  u32 callCounter;
  u32 switchLimit;
  // Signed, while agreementThreshold is unsigned. Both are Q14, so they compare without a shift.
  i16 agreement;          // Q14
  u16 firstThreshold;
  u16 secondThreshold;
  u16 agreementThreshold;
  _MultipleKeywordDetectionResultEntryType* keywordResults;  // the channel's own K entries
};

// ---- Float build -------------------------------------------------------------------------

struct _RudirEredazMultiKWParamType_f {
  // The gate, channel-count and switching fields of the fixed record have no twin here, since this
  // engine runs one channel.
  u8 mode;
  u8* enable;
  // Still an integer in the float build, but unsigned where the fixed record has i16.
  u16 gain;
  // Plain floats: the factor of 32768 applies only to the fixed record, so 0.5 is passed as 0.5.
  float epdOnset;
  float epdOffset;
  u8 entryCount;
  u8* sensitivity;
  u32 modelSize;
  u8* model;            // serialized FEx model (version 501)
  u32 keywordEndMask;
};

// Carries no keyword index, level, length or channel, so code written for the fixed report cannot
// read those from this one.
struct _RudirEredazMultiKWReportType_f {
  u8 entryCount;
  u8* levels;
  u32 endDelay;
};

// Not layout-compatible with the fixed channel record: the stages are the float types, and several
// fields sit in a different order. Its pointers into the arena tie the record to that block, which
// must stay in place while the channel is used.
struct _RudirEredazMultiKWDataType_f {
  u8 mode;
  u8 keywordOn;
  u8 verifyOn;
  u8 keepState;
  u8 frameSkipping;
  u16 gain;
  float epdOnset;
  float epdOffset;
  // Embedded by value, unlike the fixed record's shared pointer, so no separate model record has
  // to be supplied.
  _TBX_ModelType_FEx model;  // global header copy and the FEx view
  _FeatureExtractionDataType_f frontEnd;
  _MultipleFeatureNormalizerDataType_f* normalizer;  // record and arrays in the arena
  _MultipleKeywordDetectionDataType_f keywordSearch;
  _MultipleUserVerificationDataType_f userVerification;
  _EpdDataType_f epd;
  _KeywordEndDetectionDataType_f keywordEnd;
  i16 keywordIndex;
  i16 userIndex;
  _MultipleKeywordDetectionResultType_f keywordFrame;
  _MultipleKeywordDetectionResultEntryType_f* keywordResults;
  _MultipleKeywordDetectionResultEntryType_f* savedResults;
  _MultipleUserVerificationResultType_f userFrame;
  _KeywordEndDetectionResultType_f keywordEndCopy;
  i16 samples[160];
  i16 buffered;
  u16 status;
  i16 framesPerCall;
  u16 keywordSelector;
  u16 userSelector;
  u8 entryCount;
  u32 endDelay;
  u8* levels;
};

}  // extern "C"

// Layouts that callers read.
static_assert(sizeof(_RudirEredazMultiKWParamType) == 88);
// These offsets need 8-byte pointers with 8-byte alignment: mode takes byte 0, seven padding bytes
// follow, and enable starts at 8. A target with 4-byte pointers stops compiling here instead of
// reading fields from the wrong places.
static_assert(offsetof(_RudirEredazMultiKWParamType, enable) == 8);
static_assert(offsetof(_RudirEredazMultiKWParamType, gain) == 16);
static_assert(offsetof(_RudirEredazMultiKWParamType, epdOnset) == 20);
static_assert(offsetof(_RudirEredazMultiKWParamType, epdOffset) == 24);
static_assert(offsetof(_RudirEredazMultiKWParamType, entryCount) == 28);
static_assert(offsetof(_RudirEredazMultiKWParamType, sensitivity) == 32);
static_assert(offsetof(_RudirEredazMultiKWParamType, reportRejection) == 40);
static_assert(offsetof(_RudirEredazMultiKWParamType, gateOn) == 41);
// The two flags fill bytes 40 and 41, and two padding bytes bring the u32 to its 4-byte boundary
// at 44.
static_assert(offsetof(_RudirEredazMultiKWParamType, modelSize) == 44);
static_assert(offsetof(_RudirEredazMultiKWParamType, model) == 48);
static_assert(offsetof(_RudirEredazMultiKWParamType, classifier) == 56);
static_assert(offsetof(_RudirEredazMultiKWParamType, gateThreshold) == 64);
static_assert(offsetof(_RudirEredazMultiKWParamType, keywordEndMask) == 68);
static_assert(offsetof(_RudirEredazMultiKWParamType, channels) == 72);
static_assert(offsetof(_RudirEredazMultiKWParamType, switchOn) == 76);
static_assert(offsetof(_RudirEredazMultiKWParamType, switchLimit) == 80);
static_assert(offsetof(_RudirEredazMultiKWParamType, secondThreshold) == 84);
static_assert(offsetof(_RudirEredazMultiKWParamType, agreementThreshold) == 86);
static_assert(sizeof(_RudirEredazMultiKWReportType) == 32);
static_assert(offsetof(_RudirEredazMultiKWReportType, levels) == 8);
static_assert(offsetof(_RudirEredazMultiKWReportType, keywordIndex) == 16);
static_assert(offsetof(_RudirEredazMultiKWReportType, keywordLevel) == 18);
static_assert(offsetof(_RudirEredazMultiKWReportType, endDelay) == 20);
static_assert(offsetof(_RudirEredazMultiKWReportType, keywordLength) == 24);
static_assert(offsetof(_RudirEredazMultiKWReportType, channel) == 28);
static_assert(sizeof(_SwMadDataType) == 24);
static_assert(offsetof(_SwMadDataType, classifier) == 8);
static_assert(offsetof(_SwMadDataType, confidence) == 16);
// 5992 is a multiple of 8, so the wrapper can place this record last in its arena without rounding
// up the end.
static_assert(sizeof(_RudirEredazMultiKWDataType) == 5992);
static_assert(offsetof(_RudirEredazMultiKWDataType, gain) == 8);
static_assert(offsetof(_RudirEredazMultiKWDataType, epdOnset) == 10);
static_assert(offsetof(_RudirEredazMultiKWDataType, epdOffset) == 12);
static_assert(offsetof(_RudirEredazMultiKWDataType, model) == 16);
static_assert(offsetof(_RudirEredazMultiKWDataType, gate) == 24);
static_assert(offsetof(_RudirEredazMultiKWDataType, frontEnd) == 32);
static_assert(offsetof(_RudirEredazMultiKWDataType, normalizer) == 128);
// The embedded normaliser spans 5152 - 128 = 5024 bytes, most of the record. A change to its size
// moves each later offset, and the checks from here on would fail.
static_assert(offsetof(_RudirEredazMultiKWDataType, keywordSearch) == 5152);
static_assert(offsetof(_RudirEredazMultiKWDataType, userVerification) == 5344);
static_assert(offsetof(_RudirEredazMultiKWDataType, epd) == 5424);
static_assert(offsetof(_RudirEredazMultiKWDataType, keywordEnd) == 5488);
static_assert(offsetof(_RudirEredazMultiKWDataType, keywordIndex) == 5544);
static_assert(offsetof(_RudirEredazMultiKWDataType, userIndex) == 5546);
static_assert(offsetof(_RudirEredazMultiKWDataType, keywordFrame) == 5552);
static_assert(offsetof(_RudirEredazMultiKWDataType, savedResults) == 5568);
static_assert(offsetof(_RudirEredazMultiKWDataType, userFrame) == 5576);
static_assert(offsetof(_RudirEredazMultiKWDataType, keywordEndCopy) == 5592);
static_assert(offsetof(_RudirEredazMultiKWDataType, samples) == 5600);
// 160 samples of 2 bytes take 320, and 5600 + 320 = 5920, so no padding separates the buffer from
// its counter.
static_assert(offsetof(_RudirEredazMultiKWDataType, buffered) == 5920);
static_assert(offsetof(_RudirEredazMultiKWDataType, status) == 5922);
static_assert(offsetof(_RudirEredazMultiKWDataType, entryCount) == 5924);
static_assert(offsetof(_RudirEredazMultiKWDataType, levels) == 5928);
static_assert(offsetof(_RudirEredazMultiKWDataType, reportedKeyword) == 5936);
static_assert(offsetof(_RudirEredazMultiKWDataType, endDelay) == 5940);
static_assert(offsetof(_RudirEredazMultiKWDataType, keywordLength) == 5944);
static_assert(offsetof(_RudirEredazMultiKWDataType, framesPerCall) == 5948);
static_assert(offsetof(_RudirEredazMultiKWDataType, keywordSelector) == 5950);
static_assert(offsetof(_RudirEredazMultiKWDataType, userSelector) == 5952);
static_assert(offsetof(_RudirEredazMultiKWDataType, channels) == 5956);
static_assert(offsetof(_RudirEredazMultiKWDataType, switchOn) == 5960);
static_assert(offsetof(_RudirEredazMultiKWDataType, callCounter) == 5964);
static_assert(offsetof(_RudirEredazMultiKWDataType, switchLimit) == 5968);
static_assert(offsetof(_RudirEredazMultiKWDataType, agreement) == 5972);
static_assert(offsetof(_RudirEredazMultiKWDataType, firstThreshold) == 5974);
static_assert(offsetof(_RudirEredazMultiKWDataType, secondThreshold) == 5976);
static_assert(offsetof(_RudirEredazMultiKWDataType, agreementThreshold) == 5978);
// agreementThreshold ends at 5980, and four padding bytes align this pointer.
static_assert(offsetof(_RudirEredazMultiKWDataType, keywordResults) == 5984);
static_assert(sizeof(_RudirEredazMultiKWParamType_f) == 64);
static_assert(offsetof(_RudirEredazMultiKWParamType_f, enable) == 8);
static_assert(offsetof(_RudirEredazMultiKWParamType_f, gain) == 16);
static_assert(offsetof(_RudirEredazMultiKWParamType_f, epdOnset) == 20);
static_assert(offsetof(_RudirEredazMultiKWParamType_f, epdOffset) == 24);
static_assert(offsetof(_RudirEredazMultiKWParamType_f, entryCount) == 28);
static_assert(offsetof(_RudirEredazMultiKWParamType_f, sensitivity) == 32);
static_assert(offsetof(_RudirEredazMultiKWParamType_f, modelSize) == 40);
static_assert(offsetof(_RudirEredazMultiKWParamType_f, model) == 48);
// The fixed record has this mask at 68, so a pointer to one parameter record must not be passed as
// the other.
static_assert(offsetof(_RudirEredazMultiKWParamType_f, keywordEndMask) == 56);
static_assert(sizeof(_RudirEredazMultiKWReportType_f) == 24);
static_assert(offsetof(_RudirEredazMultiKWReportType_f, levels) == 8);
static_assert(offsetof(_RudirEredazMultiKWReportType_f, endDelay) == 16);
static_assert(sizeof(_RudirEredazMultiKWDataType_f) == 1416);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, gain) == 6);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, epdOnset) == 8);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, model) == 16);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, frontEnd) == 456);
// Only a pointer is stored here, 8 bytes against the 5024 of the fixed build, which explains much
// of the difference in record size.
static_assert(offsetof(_RudirEredazMultiKWDataType_f, normalizer) == 544);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, keywordSearch) == 552);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, userVerification) == 744);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, epd) == 824);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, keywordEnd) == 944);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, keywordIndex) == 1000);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, keywordFrame) == 1008);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, keywordResults) == 1024);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, savedResults) == 1032);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, userFrame) == 1040);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, keywordEndCopy) == 1056);
// keywordEndCopy takes 12 bytes here (1056 to 1068) but 8 in the fixed record, so the samples do
// not start on an 8-byte boundary.
static_assert(offsetof(_RudirEredazMultiKWDataType_f, samples) == 1068);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, buffered) == 1388);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, status) == 1390);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, framesPerCall) == 1392);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, entryCount) == 1398);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, endDelay) == 1400);
static_assert(offsetof(_RudirEredazMultiKWDataType_f, levels) == 1408);
