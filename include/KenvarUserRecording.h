// Recordings and recording segments: 16 kHz mono 16-bit PCM held by a reference-counted sample
// array. Copies share the array (constant time); only construction from samples, clone and
// select copy sample data, and a shared array is never changed in place.
//
//   KenvarUserRecording r(pcm, n);              // own copy of n samples
//   KenvarUserRecording alias = r;              // shares them
//   alias.select(10, 19);                       // alias: 10 samples in a new array; r unchanged
//
// A frame is 160 samples; frame index x 160 is a sample index of the recording a segment was
// cut from.
#pragma once

#include "zeb/zeb_shared_ptr.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

struct kenvar_user_recording;  // kenvarsoundmodel2vendor.h

class KENVAR_EXPORT KenvarUserRecording {
 public:
  // Empty: no array, 0 samples.
  KenvarUserRecording();
  // Own copy of the record's samples; 0 samples give an empty recording, a null data pointer
  // with a non-zero count a zero-filled array.
  explicit KenvarUserRecording(kenvar_user_recording* record);
  // Own copy of count samples (zero-filled when samples is null); count 0 gives an empty one.
  KenvarUserRecording(const short* samples, u32 count);
  KenvarUserRecording(const KenvarUserRecording& other);
  KenvarUserRecording& operator=(const KenvarUserRecording& other);
  ~KenvarUserRecording();

  // A new recording with its own copy of the samples.
  KenvarUserRecording clone() const;
  // Keeps samples first to last inclusive in a new array and answers 0; answers 1 and changes
  // nothing when last <= first or last >= numSamples. Recordings sharing the old array keep it.
  u32 select(u32 first, u32 last);

  zeb::array_shared_ptr<short> samples;
  u32 numSamples;
};

class KENVAR_EXPORT KenvarUserRecordingSegment {
 public:
  // Empty recording, snr 0, every frame field -1.
  KenvarUserRecordingSegment();
  // Shares the recording; frame fields -1.
  KenvarUserRecordingSegment(KenvarUserRecording recording, float snr);
  // Shares the recording. The detector's bounds come first, then the widened ones.
  KenvarUserRecordingSegment(KenvarUserRecording recording, float snr, int speechBegin, int speechEnd, int begin,
                             int end);
  ~KenvarUserRecordingSegment();

  // select of the segment's recording (sample indices within the segment); frame fields kept.
  u32 select(u32 first, u32 last);

  KenvarUserRecording recording;
  float snr;
  i32 beginFrame;        // first copied frame (detector's begin less the margin, at least 0)
  i32 endFrame;          // end (exclusive) of the copied frames, at most the last whole frame
  i32 speechBeginFrame;  // the detector's begin
  i32 speechEndFrame;    // the detector's end
};
