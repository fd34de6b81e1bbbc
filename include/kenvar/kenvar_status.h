/* Status codes of the exported functions (0 on success). Valid C (C11) and C++. */
#ifndef KENVAR_STATUS_H
#define KENVAR_STATUS_H

enum kenvar_status {
  KENVAR_SUCCESS = 0,
  KENVAR_FAILURE = 1,                  /* allocation, configuration decode, unsupported layout, ... */
  KENVAR_BAD_ARGUMENT = 2,             /* null pointer, zero size or count, missing entry, ... */
  KENVAR_UNKNOWN_KEYWORD = 3,
  KENVAR_UNKNOWN_USER = 4,
  KENVAR_PAIR_NOT_ACTIVE = 5,          /* the user/keyword pair is not active */
  KENVAR_UNSUPPORTED_MODEL = 6,        /* unsupported model, model version or model kind */
  KENVAR_PAIR_ALREADY_ACTIVE = 7,
  KENVAR_MERGE_CONFLICT = 8,           /* same name for different keywords, or nothing to merge */
  KENVAR_BAD_EVENT_PAYLOAD = 12,       /* payload size differs from keywords plus active pairs */
  KENVAR_LAST_KEYWORD = 13,            /* the only keyword of a model cannot be deleted */
  KENVAR_NO_SPEECH = 14,               /* no speech segment in a recording */
  KENVAR_LOW_SNR = 15,                 /* no speech segment above the SNR threshold */
  KENVAR_RECORDING_TOO_SHORT = 16,
  KENVAR_RECORDING_TOO_LONG = 17,
  KENVAR_RECORDINGS_INCONSISTENT = 18,
  KENVAR_USER_DEFINED_KEYWORD = 19,    /* the pair belongs to a user-defined keyword */
  KENVAR_UDK_TRAINING_REFUSED = 20,
  KENVAR_OUTPUT_TOO_SMALL = 21,
  KENVAR_ABNORMAL_USER_SCORES = 22,
  KENVAR_CORRUPT_MODEL = 23,           /* corrupt or unusable model or container */
  KENVAR_MODEL_TYPE_EXISTS = 25,       /* the container already holds a model of that type */
  KENVAR_KEYWORD_CUT_OFF = 26,         /* keyword cut off at an edge of the recording */
  KENVAR_KEYWORD_CLIPPED = 28
};

#endif
