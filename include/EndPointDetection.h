// Energy/SNR end-point detection over 16-bit PCM frames, and the split of a recording into speech
// segments by a two-pass batch run of the detector.
//
// Batch:  d.Initialize(params); d.ProcessBatch(pcm, n, 160); d.Finalize();
//         while (d.PopSegmentPositionsBatch(&b, &e, &snr) == 3) ...
// Online: d.Initialize(params); per frame d.ProcessFrame(frame, 160), then
//         PopSegmentPositionsOnline until it answers 2; Finalize at the end of the stream.
//
// The parameter record is the 64-byte kenvar_epd_params of the public interface. The detector
// works in float; no frame allocates (the lowest-energy list of a batch run is sized once).
#pragma once

#include "KenvarUserRecording.h"
#include "zeb/zeb_shared_ptr.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

// The end-point-detection parameters, field for field the layout of kenvar_epd_params.
struct endpoint_detector_param_type {
  float minSnrOnset;
  float minSnrLeave;
  float snrFloor;
  float snrThresholds;  // not read by the detector
  float forgettingFactorNoise;
  i32 numFrameTransientFrame;
  float minEnergyFrameRatio;
  float minNoiseEnergy;
  i32 numMinFramesInPhrase;
  i32 reserved9;
  i32 numMaxFrameInSpeechGap;
  i32 numFramesInHead;
  i32 numFramesInTail;
  i32 preEmphasize;
  i32 numMaxFrames;
  i32 reserved15;
};
static_assert(sizeof(endpoint_detector_param_type) == 64);

// The detector's low-pass filter: numTaps taps.
struct endpoint_detector_fir_type {
  i32 numTaps;
  float* taps;
};

// The built-in 20-tap low-pass filter.
extern "C" KENVAR_EXPORT const float end_point_detection_fir_default[20];

// FIFO of finished segments {begin frame, end frame, mean SNR}.
class KENVAR_EXPORT EndPointQueue {
 public:
  EndPointQueue();
  ~EndPointQueue();
  EndPointQueue(const EndPointQueue&) = delete;
  EndPointQueue& operator=(const EndPointQueue&) = delete;

  int Push(int begin, int end, float snr);                  // 1
  int Pop(int* begin, int* end, float* snr);                // 1, or 0 when empty
  int ModifyTailEndPosition(int end, float snr);            // 1, or 0 when empty
  int IsReady(int frame, int gap) const;                    // frame - newest end >= gap; 0 when empty
  int Clear();                                              // 1
  bool empty() const { return head_ == nullptr; }

 private:
  struct Node {
    int begin;
    int end;
    float snr;
    Node* next;
  };
  Node* head_;
  Node* tail_;
};

class KENVAR_EXPORT EndPointDetection {
 public:
  EndPointDetection();
  virtual ~EndPointDetection();
  EndPointDetection(const EndPointDetection&) = delete;
  EndPointDetection& operator=(const EndPointDetection&) = delete;

  // Frees the filter and its history.
  void cleanup();

  // New records (delete them): the store's batch or online defaults, or a copy of the caller's
  // 64 bytes (the defaults when record is null).
  static endpoint_detector_param_type* createDefaultEpdParamsForBatch();
  static endpoint_detector_param_type* createDefaultEpdParamsForOnline();
  static endpoint_detector_param_type* createEpdParamsForBatch(void* record);
  static endpoint_detector_param_type* createEpdParamsForOnline(void* record);
  // New filter (delete[] taps, then delete): tap count and taps from the store. Taps past a
  // shorter configured array are 0; a count below 0 or above kMaxTaps gives the built-in filter.
  static endpoint_detector_fir_type* createDefaultLPFFIRCoeff();
  static constexpr int kMaxTaps = 1024;

  int Initialize(endpoint_detector_param_type* params);
  int ReInitialize();
  int PrepareOnline();
  int DeactivateFilter();
  int UpdateFrame(short* frame, int n);
  int UpdateNoiseEnergy(float energy);
  int UpdateEstimateNoiseEnergyGlobal();
  int ProcessFrame(short* frame, int n);
  int ProcessBatch(short* samples, int count, int frameLength);
  int Finalize();
  int AdjustBeginEndPosition(int* begin, int* end);
  int PopSegmentPositionsBatch(int* begin, int* end, float* snr);
  int PopSegmentPositionsOnline(int* begin, int* end, float* snr);
  int getParams(void* out);

  // Inspection.
  int frameNumber() const { return frameNumber_; }
  float frameEnergy() const { return frameEnergy_; }
  float noiseEnergy() const { return noiseEnergy_; }
  float globalNoiseEnergy() const { return globalNoiseEnergy_; }
  int state() const { return state_; }

 private:
  KENVAR_HIDDEN float filteredEnergy(const short* frame, int n);
  KENVAR_HIDDEN void resetRun();

  float speechEnergySum_ = 0.0f;
  i32 speechFrameCount_ = 0;
  i32 previousState_ = 1;
  i32 state_ = 1;
  endpoint_detector_param_type params_{};
  endpoint_detector_fir_type* filter_ = nullptr;
  float* history_ = nullptr;
  i32 historyLength_ = 0;  // the tap count, kept when the taps are released
  float preEmphasis_ = 0.97f;
  i32 frameNumber_ = 0;
  float frameEnergy_ = 0.0f;
  float noiseEnergy_ = 0.0f;
  float currentSnr_ = -30.0f;
  float globalNoiseEnergy_ = 0.0f;
  float noiseFloor_ = 0.0f;
  i32 runFrameCount_ = 0;
  float runSnrSum_ = -30.0f;
  float segmentSnrSum_ = 0.0f;
  i32 segmentFrameCount_ = 0;
  float* lowestEnergies_ = nullptr;
  i32 beginFrame_ = -1;
  i32 endFrame_ = -1;
  i32 lastEndFrame_ = -1;
  i32 lastBeginFrame_ = -1;
  u8 decideFromStart_ = 0;
  u8 batchDone_ = 0;
  u8 finalised_ = 0;
  i32 lowestEnergyCount_ = 0;
  EndPointQueue queue_;
  float* work_ = nullptr;  // history followed by one block of the frame, for the filter
};

class KENVAR_EXPORT KenvarUserRecordingSpliter {
 public:
  // Speech segments of the recording in time order, each widened by margin frames (clamped to
  // frame 0 and to the last whole frame). params must not be null.
  static zeb::vector<KenvarUserRecordingSegment> split(const KenvarUserRecording& recording,
                                                       endpoint_detector_param_type* params, int margin);
};
