// Second-stage verification recordings: 16 kHz mono 16-bit PCM held by a reference-counted
// sample array. Copies share the array; construction from samples, clone and select copy sample
// data, and a shared array is never changed in place. The count is plain (not atomic): a
// recording and its copies belong to one thread.
//
//   Zazaridiru2UserRecording r(pcm, n);          // own copy of n samples
//   Zazaridiru2UserRecording alias = r;          // shares them
//   alias.select(10, 19);                        // alias: 10 samples in a new array; r unchanged
#pragma once

#include <stddef.h>

#include "zeb/zeb_shared_ptr.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

// The plain record a caller hands in: count samples at data.
extern "C" {
typedef struct zazaridiru2_user_recording {
  i16* data;
  u32 count;
} zazaridiru2_user_recording;
}

static_assert(sizeof(zazaridiru2_user_recording) == 16);
static_assert(offsetof(zazaridiru2_user_recording, data) == 0);
static_assert(offsetof(zazaridiru2_user_recording, count) == 8);

class KENVAR_EXPORT Zazaridiru2UserRecording {
 public:
  // Empty: no array, 0 samples.
  Zazaridiru2UserRecording();
  // Own copy of the record's samples; a null record or count 0 gives an empty recording, a null
  // data pointer with a non-zero count a zero-filled array.
  explicit Zazaridiru2UserRecording(zazaridiru2_user_recording* record);
  // A new array of count samples, copied from samples, or zero-filled for the caller to fill when
  // samples is null; count 0 gives an empty recording.
  Zazaridiru2UserRecording(const i16* samples, u32 count);
  Zazaridiru2UserRecording(const Zazaridiru2UserRecording& other);
  Zazaridiru2UserRecording& operator=(const Zazaridiru2UserRecording& other);
  ~Zazaridiru2UserRecording();

  // A new recording with its own copy of the samples.
  Zazaridiru2UserRecording clone() const;
  // Keeps samples first to last inclusive in a new array and answers 0; answers 0xFFFFFFFF and
  // changes nothing when last <= first or last >= numSamples. Recordings sharing the old array
  // keep it.
  u32 select(u32 first, u32 last);

  zeb::array_shared_ptr<short> samples;
  u32 numSamples;
};

static_assert(sizeof(Zazaridiru2UserRecording) == 24);
