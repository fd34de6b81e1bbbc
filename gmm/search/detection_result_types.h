// Frame results of the keyword search, user verification and keyword-end detection, in both
// builds. The engine driver copies and reads them, and the detection cores allocate arrays of
// the entry records, so their layouts are fixed (checked below).
#pragma once

#include <cstddef>

#include "kenvar/kenvar_types.h"

// One per keyword, 16 bytes.
struct _MultipleKeywordDetectionResultEntryType {
  i16 confidence;      // Q15; -32768 when no path ends this frame
  u16 length;          // frames of the best path
  u16 clamped_length;  // length clamped to the filler ring length - 1
  i32 filler_score;    // filler score over the path's frames
  u8 detected;         // non-zero: this keyword fired in this frame
};
static_assert(sizeof(_MultipleKeywordDetectionResultEntryType) == 16);
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType, clamped_length) == 4);
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType, filler_score) == 8);
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType, detected) == 12);

struct _MultipleKeywordDetectionResultEntryType_f {
  float confidence;  // -1.0 when no path ends this frame
  u16 length;
  u16 clamped_length;
  float filler_score;
  u8 detected;
};
static_assert(sizeof(_MultipleKeywordDetectionResultEntryType_f) == 16);
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType_f, length) == 4);
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType_f, filler_score) == 8);
static_assert(offsetof(_MultipleKeywordDetectionResultEntryType_f, detected) == 12);

struct _MultipleKeywordDetectionResultType {
  u16 detected;  // 1 when some keyword fired in this frame
  _MultipleKeywordDetectionResultEntryType* entries;  // K entries
};
static_assert(sizeof(_MultipleKeywordDetectionResultType) == 16);
static_assert(offsetof(_MultipleKeywordDetectionResultType, entries) == 8);

struct _MultipleKeywordDetectionResultType_f {
  u16 detected;
  _MultipleKeywordDetectionResultEntryType_f* entries;
};
static_assert(sizeof(_MultipleKeywordDetectionResultType_f) == 16);
static_assert(offsetof(_MultipleKeywordDetectionResultType_f, entries) == 8);

// One per active (keyword, user) pair, 4 bytes.
struct _MultipleUserVerificationResultEntryType {
  i16 score;    // average user - impostor score in Q6; -32768 when not available
  u8 verified;
};
static_assert(sizeof(_MultipleUserVerificationResultEntryType) == 4);
static_assert(offsetof(_MultipleUserVerificationResultEntryType, verified) == 2);

struct _MultipleUserVerificationResultEntryType_f {
  float score;  // -512.0 when not available
  u8 verified;
};
static_assert(sizeof(_MultipleUserVerificationResultEntryType_f) == 8);
static_assert(offsetof(_MultipleUserVerificationResultEntryType_f, verified) == 4);

struct _MultipleUserVerificationResultType {
  u16 verified;  // 1 when some pair of the asked keyword passed
  _MultipleUserVerificationResultEntryType* entries;  // the caller's A entries
};
static_assert(sizeof(_MultipleUserVerificationResultType) == 16);
static_assert(offsetof(_MultipleUserVerificationResultType, entries) == 8);

struct _MultipleUserVerificationResultType_f {
  u16 verified;
  _MultipleUserVerificationResultEntryType_f* entries;
};
static_assert(sizeof(_MultipleUserVerificationResultType_f) == 16);
static_assert(offsetof(_MultipleUserVerificationResultType_f, entries) == 8);

// Keyword end: found, the peak confidence, the keyword length at the peak and the frames from
// the peak to now.
struct _KeywordEndDetectionResultType {
  u8 found;
  u16 score;
  u16 value;
  u16 offset;
};
static_assert(sizeof(_KeywordEndDetectionResultType) == 8);
static_assert(offsetof(_KeywordEndDetectionResultType, score) == 2);
static_assert(offsetof(_KeywordEndDetectionResultType, offset) == 6);

// The float offset is -1 after a timeout (the end is the current frame).
struct _KeywordEndDetectionResultType_f {
  u8 found;
  float score;
  u16 value;
  i16 offset;
};
static_assert(sizeof(_KeywordEndDetectionResultType_f) == 12);
static_assert(offsetof(_KeywordEndDetectionResultType_f, score) == 4);
static_assert(offsetof(_KeywordEndDetectionResultType_f, value) == 8);
static_assert(offsetof(_KeywordEndDetectionResultType_f, offset) == 10);
