// Neural detection core: one neural keyword model on one channel over a stage-1 instance that
// owns all the memory stage 1 asks for. PCM goes in one frame at a time; after a detection the
// core counts frames (the end tolerance) before the result is read. Optional zero-frame padding
// and an EER mode in which detections never latch.
//
//   ZadXSCore core;
//   if (core.initialize(bytes, size) != 0) return ...;   // API status
//   short* ch[1] = {frame};
//   core.processOneFrame(ch, 160);
//   i32 start, end, score, index; bool detected = false;
//   core.getResult(&start, &end, &score, &index, &detected);
//
// States: 0 idle, 1 detected, 2 waiting for the end tolerance, 3 EER mode. Hosts that drive
// stage 1 themselves read and move the state and the end counter through the accessors.
// Log lines go out with the tag "JNILOG".
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "zad/zad_xs_wrapper.h"

class KENVAR_EXPORT ZadXSCore {
 public:
  static constexpr u32 kIdle = 0, kDetected = 1, kWaiting = 2, kEer = 3;

  ZadXSCore();
  virtual ~ZadXSCore();
  ZadXSCore(const ZadXSCore&) = delete;
  ZadXSCore& operator=(const ZadXSCore&) = delete;

  // Copies the model and sets up stage 1 with it (model id 0, threshold index 20); an API status.
  u32 initialize(const u8* model, u32 size);
  // Keyword 0's threshold index (0 to 100); the other keywords keep theirs. A core status.
  u32 setCustomKeywordThreshold(u32 unused, i32 threshold);
  // State idle, end counter 0, zero-frame padding re-armed, every model reset. A core status.
  u32 reinitialize();
  u32 enableEerMode(u32 unused = 0);
  u32 disableEerMode(u32 unused = 0);
  // 0, or 2 for negative frames or a model id not loaded.
  u32 setMinRequiredFrames(u32 model_id, i32 frames);
  // Pads `frames` zero frames at the next processZeroFrames (and after every reinitialize).
  u32 _enableRunZerosFrames(u32 model_id, u32 frames);
  // One block of `samples` samples from pcm[0] (processed in place): 0, 1 stage-1 failure,
  // 2 for a null array or no samples. After a detection (outside EER mode) only counts.
  u32 processOneFrame(short** pcm, u32 samples);
  // 0 (written only once a result is delivered), 2, 23 or 1. Frames are reduced by the padding.
  u32 getResult(i32* start, i32* end, i32* score, i32* index, bool* detected);
  u32 processZeroFrames();
  u32 getEndToleranceSize() const { return endToleranceSize; }
  void setEndToleranceSize(u32 frames) { endToleranceSize = frames; }
  u32 getZeroPaddingFrames() const { return zeroFrameCount; }
  // Frames counted since the last detection (1 at the detecting frame, 0 without one).
  u32 getEndCount() const { return endCount; }
  void setEndCount(u32 frames) { endCount = frames; }
  u32 getState() const { return state; }
  void setState(u32 s) { state = s; }
  // The stage-1 instance (null before initialize) for hosts that call stage 1 directly.
  void* getStage1Instance() const { return _zadXsWrapperInstance.zad_stage1_lib_ptr; }
  void cleanup();

  // Status of the threshold, reset and EER operations for a stage-1 result.
  static u32 coreStatus(u32 stage1_result);

  u32 modelId;
  u32 state;
  ZadXsWrapperInstance _zadXsWrapperInstance;
  u32 channelMemorySize;
  void* channelMemory;
  ZadStage1InitModel initRecord;
  ZadStage1MemParam scratch;
  void* resultMemory;
  u32 endToleranceSize;
  u32 endCount;
  u32 channelCount;
  u32 zeroPaddingEnabled;
  u32 zeroFramesPending;
  u32 zeroFrameCount;
  i32 customThresholdIndex;

 private:
  KENVAR_HIDDEN u32 sendThreshold(i32 threshold);
  u32 resultMemorySize = 0;
};

namespace xmo {
// API status of a stage-1 result and of a stage-2 wrapper result.
KENVAR_EXPORT u32 convertZadXsErrorCode(u32 code);
KENVAR_EXPORT u32 convertStage2UvWrapperErrorCode(u32 code);
}  // namespace xmo
