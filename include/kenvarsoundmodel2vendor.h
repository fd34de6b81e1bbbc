/* Public interface of libkenvarsoundmodel2vendor: the records exchanged with callers, the status
 * codes and the exported plain functions. Valid C (C11) and C++.
 *
 * Every function returns a u32 status, 0 on success (the kenvar_status values below), and writes
 * its outputs through pointers. Model buffers belong to the caller: the library reads input
 * models (it decodes private copies) and writes outputs only into the caller's output buffers,
 * and only when the whole operation has succeeded.
 *
 * Keyword phrases and user names are NUL-terminated strings of at most 199 characters. The
 * library reads at most 200 bytes of a caller's string: one without a NUL in its first 200 bytes
 * is taken as its first 199 characters. Phrases and names that the library hands out are copied
 * into caller buffers of KENVAR_MAX_STRING_BYTES bytes.
 *
 * The functions of the xmo namespace are declared in xmo_api.h (C++ only). */
#ifndef KENVARSOUNDMODEL2VENDOR_H
#define KENVARSOUNDMODEL2VENDOR_H

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_status.h"
#include "kenvar/kenvar_types.h"

#ifdef __cplusplus
#define KENVAR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define KENVAR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Size of every phrase or name buffer: 199 characters and the NUL. */
#define KENVAR_MAX_STRING_BYTES 200
/* Number of individual models a container holds at most. */
#define KENVAR_MAX_INDIVIDUAL_MODELS 5
/* Phrase and name of a detection event in which nothing was detected. */
#define KENVAR_NONE_STRING "#NONE#"

/* ---- Records ---------------------------------------------------------------------------- */

/* A model buffer. As input: data non-null, size non-zero; only read. As the output of a writer:
 * the caller's buffer and its capacity in bytes. As the output of an allocating operation: a
 * buffer allocated by the library with new[] that the caller owns and releases with delete[]. */
typedef struct kenvar_model_type {
  u8* data;
  u32 size;
} kenvar_model_type;

/* The parts of a merged language model have the same shape. */
typedef kenvar_model_type kenvar_language_model_type;
typedef kenvar_model_type kenvar_acoustic_model_type;
typedef kenvar_model_type kenvar_threshold_model_type;

/* 16-bit signed mono PCM at 16 kHz; frame index x 160 is a sample index. */
typedef struct kenvar_user_recording {
  i16* data;
  u32 numSamples;
} kenvar_user_recording;

/* End-point-detection parameters: sixteen four-byte fields, native byte order. */
typedef struct kenvar_epd_params {
  float minSnrOnset;          /* dB: a non-speech frame above it starts speech */
  float minSnrLeave;          /* dB: a speech frame below it ends speech */
  float snrFloor;             /* dB */
  float snrThresholds;        /* dB: the SNR a speech segment must exceed in the API's checks */
  float forgettingFactorNoise;
  i32 numFrameTransientFrame;
  float minEnergyFrameRatio;
  float minNoiseEnergy;
  i32 numMinFramesInPhrase;
  i32 reserved9;              /* not read */
  i32 numMaxFrameInSpeechGap;
  i32 numFramesInHead;
  i32 numFramesInTail;
  i32 preEmphasize;
  i32 numMaxFrames;
  i32 reserved15;             /* not read */
} kenvar_epd_params;

/* Answer of querySoundModel. type: 4 version-5 keyword model; 1 or 2 version-4 keyword model
 * (without or with a user model); for a container 1 keyword model only, 5 with a user's
 * second-stage model, 6 with a carried or user-defined-keyword model, 7 with both. */
typedef struct kenvar_sound_model_info {
  u32 type;
  u32 version;
  u32 size;   /* serialized size in bytes */
} kenvar_sound_model_info;

/* Keywords, users and their pairs, filled by getSoundModelHeader. The arrays are allocated by
 * the library and belong to the caller until releaseSoundModelHeader. */
typedef struct kenvar_sound_model_header {
  u16 numKeywords;
  u16 numUsers;
  u16 numActiveUserKeywordModels;
  u8 isStripped;                      /* 1 when the background models are gone */
  u16* langPerKw;                     /* locale id per keyword; null for a container */
  u16* numUsersSetPerKw;              /* users with an active pair, per keyword */
  u8* isUserDefinedKeyword;           /* per keyword, 0 or 1 */
  u16** userKeywordModelActiveMatrix; /* numUsers rows of numKeywords: 1 where the pair is active */
  u16 model_indicator;                /* 1 for a keyword model, else the container's set of types */
} kenvar_sound_model_header;

/* What the keyword detector delivers with an event: one confidence byte per keyword, then one
 * per active user/keyword pair (users in order, within a user keywords in order). */
typedef struct kenvar_event_payload {
  u32 status;
  u32 size;
  u8* data;
} kenvar_event_payload;

/* Filled by parseDetectionEventData. */
typedef struct kenvar_detection_event {
  u32 type;                                 /* 2 */
  char keywordPhrase[KENVAR_MAX_STRING_BYTES]; /* or "#NONE#" */
  char userName[KENVAR_MAX_STRING_BYTES];   /* or "#NONE#" */
  u8 keywordConfidenceLevel;
  u8 userConfidenceLevel;
  u8 numLevels;                             /* payload size */
  u8* levels;                               /* caller's array; receives the payload bytes */
} kenvar_detection_event;

/* Result of the extended recording check. */
typedef struct qualityCheckResult_t {
  u8 isSpeechFound;
  u8 isSnrBelowThreshold;   /* no segment above the SNR threshold */
  float snr;                /* dB, of the best segment */
  i32 beginFrame;           /* best segment, with margin */
  i32 endFrame;
  i32 speechBeginFrame;     /* best segment, as the end-point detector found it */
  i32 speechEndFrame;
  u16 keywordConfidenceLevel; /* 0 to 100 */
  float peakLevel;          /* dBFS */
  float rmsLevel;           /* dBFS */
  u32 numClippedSamples;
  float clippedPercentage;
  i32 keywordStartFrame;
  i32 keywordEndFrame;
} qualityCheckResult_t;

/* Level statistics of a recording segment. */
typedef struct segmentedRecordingStats_t {
  float peakLevel;   /* dBFS */
  float rmsLevel;    /* dBFS */
  u32 numClippedSamples;
  float clippedPercentage;
} segmentedRecordingStats_t;

/* One individual model of a container. */
typedef struct xmo_parsed_entry {
  u8* data;      /* into the caller's container */
  u32 type;      /* single indicator bit */
  u16 kind;      /* 3 GMM keyword model, 5 and 6 neural keyword models */
  u16 second;
  u32 size;
} xmo_parsed_entry;

/* The directory of a container. */
typedef struct xmo_parsed_info {
  u32 numModels;
  xmo_parsed_entry models[KENVAR_MAX_INDIVIDUAL_MODELS];
} xmo_parsed_info;

/* Online detection result. */
typedef struct xmo_vad_result {
  u32 detected;    /* 0 or 1 */
  i32 startFrame;
  i32 endFrame;
  float score;
} xmo_vad_result;

KENVAR_STATIC_ASSERT(sizeof(kenvar_epd_params) == 64, "kenvar_epd_params is 64 bytes");
KENVAR_STATIC_ASSERT(offsetof(kenvar_epd_params, snrThresholds) == 12, "snrThresholds is field 3");
KENVAR_STATIC_ASSERT(offsetof(kenvar_epd_params, numMaxFrameInSpeechGap) == 40, "field 10 at byte 40");
KENVAR_STATIC_ASSERT(offsetof(kenvar_epd_params, reserved15) == 60, "field 15 at byte 60");
KENVAR_STATIC_ASSERT(sizeof(kenvar_sound_model_info) == 12, "kenvar_sound_model_info is 12 bytes");
KENVAR_STATIC_ASSERT(sizeof(qualityCheckResult_t) == 52, "qualityCheckResult_t is 52 bytes");
KENVAR_STATIC_ASSERT(offsetof(qualityCheckResult_t, snr) == 4, "snr at byte 4");
KENVAR_STATIC_ASSERT(offsetof(qualityCheckResult_t, keywordConfidenceLevel) == 24, "confidence at 24");
KENVAR_STATIC_ASSERT(offsetof(qualityCheckResult_t, peakLevel) == 28, "statistics from byte 28");
KENVAR_STATIC_ASSERT(offsetof(qualityCheckResult_t, keywordEndFrame) == 48, "keyword end at 48");
KENVAR_STATIC_ASSERT(sizeof(segmentedRecordingStats_t) == 16, "segmentedRecordingStats_t is 16 bytes");
KENVAR_STATIC_ASSERT(sizeof(xmo_vad_result) == 16, "xmo_vad_result is 16 bytes");
KENVAR_STATIC_ASSERT(offsetof(kenvar_detection_event, keywordPhrase) == 4, "phrase at byte 4");
KENVAR_STATIC_ASSERT(offsetof(kenvar_detection_event, userName) == 204, "user name at byte 204");
KENVAR_STATIC_ASSERT(offsetof(kenvar_detection_event, numLevels) == 406, "level count at byte 406");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* Records with pointers: the 64-bit layouts. */
KENVAR_STATIC_ASSERT(sizeof(kenvar_model_type) == 16, "kenvar_model_type is 16 bytes");
KENVAR_STATIC_ASSERT(sizeof(kenvar_user_recording) == 16, "kenvar_user_recording is 16 bytes");
KENVAR_STATIC_ASSERT(sizeof(kenvar_event_payload) == 16, "kenvar_event_payload is 16 bytes");
KENVAR_STATIC_ASSERT(offsetof(kenvar_event_payload, data) == 8, "payload data at byte 8");
KENVAR_STATIC_ASSERT(offsetof(kenvar_sound_model_header, isStripped) == 6, "stripped flag at byte 6");
KENVAR_STATIC_ASSERT(offsetof(kenvar_sound_model_header, langPerKw) == 8, "arrays from byte 8");
KENVAR_STATIC_ASSERT(offsetof(kenvar_sound_model_header, model_indicator) == 40, "indicator at 40");
KENVAR_STATIC_ASSERT(sizeof(kenvar_sound_model_header) == 48, "kenvar_sound_model_header is 48 bytes");
KENVAR_STATIC_ASSERT(offsetof(kenvar_detection_event, levels) == 408, "levels at byte 408");
KENVAR_STATIC_ASSERT(sizeof(kenvar_detection_event) == 416, "kenvar_detection_event is 416 bytes");
KENVAR_STATIC_ASSERT(sizeof(xmo_parsed_entry) == 24, "xmo_parsed_entry is 24 bytes");
KENVAR_STATIC_ASSERT(offsetof(xmo_parsed_entry, size) == 16, "entry size at byte 16");
KENVAR_STATIC_ASSERT(offsetof(xmo_parsed_info, models) == 8, "entries from byte 8");
KENVAR_STATIC_ASSERT(sizeof(xmo_parsed_info) == 128, "xmo_parsed_info is 128 bytes");
#endif

/* ---- Model inspection and detection events ---------------------------------------------- */

/* Type, version and serialized size of a keyword model (versions 4 and 5) or a container. */
KENVAR_EXPORT u32 querySoundModel(kenvar_model_type* model, kenvar_sound_model_info* info);
/* Serialized size of a version-5 keyword model or a container as it stands. */
KENVAR_EXPORT u32 getBinaryModelSize(kenvar_model_type* model, u32* size);
/* Fills the header and allocates its arrays; release with releaseSoundModelHeader. The header is
   zeroed first: on failure it holds no arrays (nothing is allocated). */
KENVAR_EXPORT u32 getSoundModelHeader(kenvar_model_type* model, kenvar_sound_model_header* header);
KENVAR_EXPORT u32 releaseSoundModelHeader(kenvar_sound_model_header* header);
/* count: in, the number of buffers (each KENVAR_MAX_STRING_BYTES bytes, null ones skipped);
 * out, the number of phrases (names). */
KENVAR_EXPORT u32 getKeywordPhrases(kenvar_model_type* model, u16* count, char** phrases);
KENVAR_EXPORT u32 getUserNames(kenvar_model_type* model, u16* count, char** names);
/* Which keyword and which user fired, with their confidences; event->levels must hold
 * payload->size bytes. */
KENVAR_EXPORT u32 parseDetectionEventData(kenvar_model_type* model, kenvar_event_payload* payload, kenvar_detection_event* event);
/* Replaces the process-wide parameter store by the blob's contents. */
KENVAR_EXPORT u32 loadConfParams(u8* blob, u32 size);

/* ---- Model maintenance -------------------------------------------------------------------
 * Each edit comes with a size function that reports the size of its result. An output record
 * carries the caller's buffer and its capacity; deleteFromModel and mergeModels set its size to
 * the bytes written. */

KENVAR_EXPORT u32 getStrippedUserKeywordModelSize(kenvar_model_type* model, u32* size);
KENVAR_EXPORT u32 stripUserKeywordModel(kenvar_model_type* model, kenvar_model_type* output);
/* Keyword and user given: the pair; keyword only: the keyword; user only: the user. From a
 * container (versions 0x300 and 0x400) the enrolled user is removed. deleteFromModel needs an
 * output capacity of exactly the new size. */
KENVAR_EXPORT u32 getSizeAfterDeleting(kenvar_model_type* model, char* keyword, char* user, u32* size);
KENVAR_EXPORT u32 deleteFromModel(kenvar_model_type* model, char* keyword, char* user, kenvar_model_type* output);
/* At least two version-5 keyword models. */
KENVAR_EXPORT u32 getMergedModelSize(u16 numModels, kenvar_model_type** models, u32* size);
KENVAR_EXPORT u32 mergeModels(u16 numModels, kenvar_model_type** models, kenvar_model_type* output);
KENVAR_EXPORT u32 getSortedKeywordStatesUserKeywordModelSize(kenvar_model_type* model, u32* size);
KENVAR_EXPORT u32 sortKeywordStatesOfUserKeywordModel(kenvar_model_type* model, kenvar_model_type* output);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* KENVARSOUNDMODEL2VENDOR_H */
