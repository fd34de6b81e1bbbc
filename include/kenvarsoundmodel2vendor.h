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

/* Augmentation settings: which built-in noises (0 car, 1 music, 2 party, 3 radio) are mixed at
 * which SNRs, the clean repeats, the pitch, tempo, level and reverberation copies, and the noise
 * and SNR of the second-stage enrollment. 548 bytes; the reserved ranges are never read. */
typedef struct ada_params {
  u8 noiseEnable[4];          /* noise i is mixed when byte i is non-zero */
  u8 reserved0[8];
  i32 numSnrPerNoise[4];      /* SNRs listed for noise i (0 to 10 are read) */
  u8 reserved1[24];
  i32 snrPerNoise[4][10];     /* dB */
  u8 reserved2[240];
  i32 numCleanRepeat;         /* clean copies of each augmented recording */
  u8 pitchUp;                 /* one pitch-raised copy per recording */
  u8 tempoChange;             /* a slower and a faster copy per recording */
  u8 levelShift;              /* one level-shifted copy (only without normalisation) */
  u8 reverb;                  /* one reverberated copy */
  i32 stage2NoiseIndex;       /* second-stage enrollment noise, 0 to 3 */
  float stage2Snr;            /* second-stage enrollment SNR, dB */
  u8 reserved3[80];
} ada_params;

/* Settings of the recording checks and of user enrollment, installed with xmoSet id 8. While
 * installed they replace the parameter store's values for those functions. */
typedef struct kenvar_training_overrides {
  u32 splitMargin;            /* frames, recording checks and enrollment */
  u32 keywordEndTrimming;     /* enrollment: cut the kept segment around the keyword */
  i32 guardFrames;            /* around the keyword: clipping span (checks), trimming (enrollment) */
  u32 choppingCheck;
  u32 choppingThreshold;      /* frames */
  float noisySnrThreshold;    /* dB, for noisy recordings */
  u8 reserved0[4];
  kenvar_epd_params epd;      /* checks: used for a null caller record; enrollment: always */
  u8 reserved1[16];
  u32 augmentationEnabled;    /* non-zero: the record below is passed to training */
  u32 numCleanRecordings;
  ada_params augmentation;
  u32 clippingCheck;
  u32 clippedCountThreshold;
  float clippedRatioThreshold;
  u32 zeroFramePadding;       /* neural detection runs */
  u32 numZeroFrames;
  u8 reserved2[76];
} kenvar_training_overrides;

/* Settings of the user-defined-keyword functions, installed with xmoSet id 9. */
typedef struct kenvar_udk_overrides {
  u32 checkSplitMargin;       /* frames, recording checks */
  u32 splitMargin;            /* frames, size and creation */
  u32 minPhonemes;
  u32 maxPhonemes;
  u32 recordingNormalisation; /* second-stage enrollment of the creation */
  kenvar_epd_params epd;      /* replaces the caller's record */
  u8 reserved0[16];
  u32 augmentationEnabled;    /* keyword creation */
  ada_params augmentation;
  u32 userAugmentationEnabled; /* user enrollment and second stage of the creation */
  ada_params userAugmentation;
  u8 reserved1[80];
} kenvar_udk_overrides;

/* Parameter record of xmoSet id 4. An end-point-detector handle takes the first 64 bytes as its
 * detector parameters; GMM and neural handles read only the end tolerance (frames) and the
 * sensitivity (GMM: the level of every keyword and pair; neural: keyword 0's threshold index).
 * With end tolerance 0 a GMM detection shows only in the read right after its frame: set one to
 * feed many frames per call. */
typedef union xmo_param_record {
  kenvar_epd_params epd;
  struct {
    u8 reserved0[40];
    u32 endTolerance;
    u8 reserved1[16];
    u32 sensitivity;
    u8 reserved2[16];
  } detector;
} xmo_param_record;

/* Library version, xmoGet id 0: the bytes 00 00 00 01 00 01 01 06. */
typedef struct xmo_version_record {
  u8 bytes[8];
} xmo_version_record;

/* Engine of a handle. */
enum kenvar_handle_kind {
  KENVAR_HANDLE_ENDPOINT = 1,
  KENVAR_HANDLE_GMM = 2,
  KENVAR_HANDLE_NEURAL = 3
};

/* What a model buffer holds (xmo::getSoundModelVersion). */
enum kenvar_model_kind {
  KENVAR_MODEL_KEYWORD = 2,     /* a version-5 keyword model */
  KENVAR_MODEL_CONTAINER_V3 = 3, /* containers of version 0x300 .. 0x600 */
  KENVAR_MODEL_CONTAINER_V4 = 4,
  KENVAR_MODEL_CONTAINER_V5 = 5,
  KENVAR_MODEL_CONTAINER_V6 = 6
};

/* Kind of a container entry. */
enum kenvar_entry_kind {
  KENVAR_ENTRY_GMM_KEYWORD = 3,
  KENVAR_ENTRY_NEURAL_KEYWORD_A = 5,
  KENVAR_ENTRY_NEURAL_KEYWORD_B = 6
};

/* Ids of xmoInit (2), xmoProcess (5), xmoSet (3, 4, 7, 8, 9) and xmoGet (0, 1, 6). */
enum kenvar_xmo_id {
  XMO_ID_VERSION = 0,
  XMO_ID_DIRECTORY = 1,
  XMO_ID_INIT = 2,
  XMO_ID_RESET = 3,
  XMO_ID_PARAMS = 4,
  XMO_ID_PROCESS = 5,
  XMO_ID_RESULT = 6,
  XMO_ID_DESTROY = 7,
  XMO_ID_TRAINING_OVERRIDES = 8,
  XMO_ID_UDK_OVERRIDES = 9
};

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
KENVAR_STATIC_ASSERT(sizeof(ada_params) == 548, "ada_params is 548 bytes");
KENVAR_STATIC_ASSERT(offsetof(ada_params, numSnrPerNoise) == 12, "SNR counts at 12");
KENVAR_STATIC_ASSERT(offsetof(ada_params, reserved1) == 28, "reserved from 28");
KENVAR_STATIC_ASSERT(offsetof(ada_params, snrPerNoise) == 52, "SNRs at 52");
KENVAR_STATIC_ASSERT(offsetof(ada_params, reserved2) == 212, "reserved from 212");
KENVAR_STATIC_ASSERT(offsetof(ada_params, numCleanRepeat) == 452, "clean repeats at 452");
KENVAR_STATIC_ASSERT(offsetof(ada_params, pitchUp) == 456, "pitch flag at 456");
KENVAR_STATIC_ASSERT(offsetof(ada_params, tempoChange) == 457, "tempo flag at 457");
KENVAR_STATIC_ASSERT(offsetof(ada_params, levelShift) == 458, "level flag at 458");
KENVAR_STATIC_ASSERT(offsetof(ada_params, reverb) == 459, "reverberation flag at 459");
KENVAR_STATIC_ASSERT(offsetof(ada_params, stage2NoiseIndex) == 460, "second-stage noise at 460");
KENVAR_STATIC_ASSERT(offsetof(ada_params, stage2Snr) == 464, "second-stage SNR at 464");
KENVAR_STATIC_ASSERT(offsetof(ada_params, reserved3) == 468, "reserved from 468");
KENVAR_STATIC_ASSERT(sizeof(kenvar_training_overrides) == 760, "training block is 760 bytes");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, keywordEndTrimming) == 4, "trimming at 4");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, guardFrames) == 8, "guard frames at 8");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, choppingCheck) == 12, "chopping check at 12");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, choppingThreshold) == 16, "chopping threshold at 16");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, noisySnrThreshold) == 20, "noisy SNR at 20");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, epd) == 28, "EPD record at 28");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, reserved1) == 92, "reserved from 92");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, augmentationEnabled) == 108, "augmentation flag at 108");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, numCleanRecordings) == 112, "clean count at 112");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, augmentation) == 116, "augmentation at 116");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, clippingCheck) == 664, "clipping check at 664");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, clippedCountThreshold) == 668, "clipped count at 668");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, clippedRatioThreshold) == 672, "clipped ratio at 672");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, zeroFramePadding) == 676, "zero padding at 676");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, numZeroFrames) == 680, "zero frames at 680");
KENVAR_STATIC_ASSERT(offsetof(kenvar_training_overrides, reserved2) == 684, "reserved from 684");
KENVAR_STATIC_ASSERT(sizeof(kenvar_udk_overrides) == 1284, "user-defined-keyword block is 1284 bytes");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, splitMargin) == 4, "margin at 4");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, minPhonemes) == 8, "minimum phonemes at 8");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, maxPhonemes) == 12, "maximum phonemes at 12");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, recordingNormalisation) == 16, "normalisation at 16");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, epd) == 20, "EPD record at 20");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, reserved0) == 84, "reserved from 84");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, augmentationEnabled) == 100, "first flag at 100");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, augmentation) == 104, "first augmentation at 104");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, userAugmentationEnabled) == 652, "second flag at 652");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, userAugmentation) == 656, "second augmentation at 656");
KENVAR_STATIC_ASSERT(offsetof(kenvar_udk_overrides, reserved1) == 1204, "reserved from 1204");
KENVAR_STATIC_ASSERT(sizeof(xmo_param_record) == 80, "parameter record is 80 bytes");
KENVAR_STATIC_ASSERT(offsetof(xmo_param_record, detector.endTolerance) == 40, "end tolerance at 40");
KENVAR_STATIC_ASSERT(offsetof(xmo_param_record, detector.sensitivity) == 60, "sensitivity at 60");
KENVAR_STATIC_ASSERT(sizeof(xmo_version_record) == 8, "version record is 8 bytes");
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

/* ---- Recording checks and user enrollment ---------------------------------------------
 * A null end-point-detection record selects the batch defaults (or an installed override
 * block's record, see xmoSet id 8). */

/* Is the keyword detected in a loud enough speech segment of the recording, not clipped and not
 * cut off at an edge? confidence: 0 to 100. */
KENVAR_EXPORT u32 verifyUserRecording(kenvar_model_type* model, char* keyword, kenvar_epd_params* epd,
                                      kenvar_user_recording* recording, u16* confidence);
/* The same with the quality record (filled as far as the check got); noisy non-zero judges the
 * segments against the noisy-recording SNR threshold. */
KENVAR_EXPORT u32 verifyUserRecordingExt(kenvar_model_type* model, char* keyword, kenvar_epd_params* epd,
                                         kenvar_user_recording* recording, u32 noisy, qualityCheckResult_t* quality);
/* Sample where the keyword ends in the recording (a keyword model only); 3 when not detected. */
KENVAR_EXPORT u32 findKeywordEndPosition(kenvar_model_type* model, char* keyword, kenvar_user_recording* recording,
                                         u32* endSample);
/* Fills the default quality record and returns its argument (null for null). */
KENVAR_EXPORT qualityCheckResult_t* setDefaultQualityCheckResult(qualityCheckResult_t* quality);
/* Enrolls the user for the keyword from count recordings into output (the caller's buffer of at
 * least getUserKeywordModelSize bytes). The matching score is a signed 16-bit value stored in a
 * u16: it starts at 0x8000 (-32768, no score) and is stored once known, also when a later step
 * fails. */
KENVAR_EXPORT u32 createUserKeywordModel(kenvar_model_type* model, char* keyword, char* user, kenvar_epd_params* epd,
                                         u32 count, kenvar_user_recording** recordings, kenvar_model_type* output,
                                         u16* matchingScore);
/* Bytes createUserKeywordModel needs for its output (set to 0 first). */
KENVAR_EXPORT u32 getUserKeywordModelSize(kenvar_model_type* model, char* keyword, char* user, u32* size);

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


/* ---- Handle interface --------------------------------------------------------------------
 * A handle (void* here, xmo::kenvar_epd_module inside) owns one engine: an end-point detector
 * when xmoInit gets no model, else the GMM or neural detection core of the container's keyword
 * entry. Arguments marked unused are not read. */

/* id must be XMO_ID_INIT; a null model (size 0) makes an end-point-detector handle. */
KENVAR_EXPORT u32 xmoInit(void** handle, i32 id, void* unused0, void* unused1, u8* model, u32 size);
/* XMO_ID_RESET (record unused), XMO_ID_PARAMS (xmo_param_record, 80 bytes), XMO_ID_DESTROY, and
 * the override blocks XMO_ID_TRAINING_OVERRIDES (760 bytes) and XMO_ID_UDK_OVERRIDES (1284
 * bytes), which need no handle, stay in force until the process ends, and are replaced whole by
 * a later install. */
KENVAR_EXPORT u32 xmoSet(void* handle, i32 id, void* record, u32 size);
/* XMO_ID_VERSION (8 bytes, no handle), XMO_ID_DIRECTORY (handle: a kenvar_model_type*; record:
 * xmo_parsed_info, 128 bytes), XMO_ID_RESULT (xmo_vad_result, 16 bytes). *written gets the record
 * size, for ids 1 and 6 also when the operation fails; a wrong size writes nothing. */
KENVAR_EXPORT u32 xmoGet(void* handle, i32 id, void* record, u32 size, u32* written);
/* Feeds whole 320-byte frames of 16-bit PCM (any alignment; only read); a remainder is dropped.
 * id must be XMO_ID_PROCESS. */
KENVAR_EXPORT u32 xmoProcess(void* handle, void* unused0, i8* pcm, void* unused1, u32 bytes, void* unused2, i32 id);

/* ---- User-defined keywords and the merged language-model container -----------------------
 * The container: the bytes 54 5B 62 65 56 5F 5C 5D, the u32 sizes of the language, acoustic and
 * threshold models, then the three models back to back. A bare language model (first bytes
 * "LMFORUDK") stands for a container with only the language part. */

KENVAR_EXPORT u32 getMergedLanguageAcousticThresholdModelSize(kenvar_language_model_type* lm, kenvar_acoustic_model_type* am,
                                                              kenvar_threshold_model_type* tm, u32* size);
/* out->size is the capacity asked for (at least the merged size). A buffer of out->size bytes is
 * allocated with new[] and replaces out->data; the placeholder the caller passed in out->data is
 * not freed. The caller owns the new buffer and releases it with delete[]. */
KENVAR_EXPORT u32 mergeLanguageAcousticThresholdModels(kenvar_language_model_type* lm, kenvar_acoustic_model_type* am,
                                                       kenvar_threshold_model_type* tm, kenvar_language_model_type* out);
/* The three records point into the container (an absent part has null data and size 0). */
KENVAR_EXPORT u32 parseMergedLanguageModel(kenvar_language_model_type* container, kenvar_language_model_type* lm,
                                           kenvar_acoustic_model_type* am, kenvar_threshold_model_type* tm);
KENVAR_EXPORT u32 getIndividualLanguageModelsizes(kenvar_language_model_type* container, u32* lmSize, u32* amSize,
                                                  u32* tmSize);
/* The container a keyword of the user's own will take: approximately, from a phoneme count (0: the
 * configured maximum), or exactly, from the recordings createUserDefinedKeywordModel will get.
 * The first argument of the size and creation functions is not read. */
KENVAR_EXPORT u32 getUserDefinedKeywordApproxSize(char* keyword, char* user, kenvar_language_model_type* container,
                                                  u32* size, u32 numPhonemes);
KENVAR_EXPORT u32 getUserDefinedKeywordSize(void* unread, char* keyword, char* user, kenvar_epd_params* epd,
                                            u32 numRecordings, kenvar_user_recording** recordings,
                                            kenvar_language_model_type* container, u32* size);
/* Builds the keyword from the recordings, enrolls the user on it (and the neural user model when
 * the container has an acoustic and a threshold model) and writes the container into output
 * (capacity: output->size), with the matching score. */
KENVAR_EXPORT u32 createUserDefinedKeywordModel(void* unread, char* keyword, char* user, kenvar_epd_params* epd,
                                                u32 numRecordings, kenvar_user_recording** recordings,
                                                kenvar_language_model_type* container, kenvar_model_type* output,
                                                u16* matchingScore);
/* Re-tunes the threshold table of a user-defined keyword (keyword model, version 5) from one more
 * recording; the result goes into output (capacity: output->size). */
KENVAR_EXPORT u32 tuneUserDefinedKeywordModelThreshold(kenvar_model_type* model, char* keyword,
                                                       kenvar_user_recording* recording, kenvar_model_type* output);

/* ---- Recording checks of user-defined keywords --------------------------------------------
 * The language model may be a merged container or a bare language model. */

/* One recording against the segment-length and phoneme limits; maxPhonemes 0 keeps the
 * configured maximum. */
KENVAR_EXPORT u32 checkUserRecording(kenvar_language_model_type* lm, kenvar_epd_params* epd, kenvar_user_recording* recording,
                                     float* snr, u32 maxPhonemes);
/* The last recording is checked fully, then all of them for consistency with it. */
KENVAR_EXPORT u32 checkRecordingsQuality(kenvar_language_model_type* lm, kenvar_epd_params* epd, u32 numRecordings,
                                         kenvar_user_recording** recordings, float* snr);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* KENVARSOUNDMODEL2VENDOR_H */
