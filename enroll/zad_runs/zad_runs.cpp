// Neural detection run over a recording on a heap detection core.
#include "enroll/zad_runs/zad_runs.h"

#include <cstring>
#include <memory>
#include <new>

#include "ZadXSCore.h"
#include "neural/zad_stage1/zad_stage1.h"
#include "neural/zad_stage1/zad_stage1_process.h"

namespace xmo {
namespace {

// Runs a neural keyword model over one recording on a detection core that lives for a single call.
// The core is initialised, given its threshold and, on request, fed zero frames before any audio
// goes in. The audio then goes in as 160-sample frames until a detection, or as one block in EER
// mode. Both paths fill the same Result, and its score decides whether the caller's outputs are
// written.
constexpr u32 kFrame = 160;
// Start value of score and confidence, about -953.7 when read as Q20. A score still at this value
// means there is nothing to report.
constexpr i32 kNoScore = -1000000000;

struct Result {
  i32 start = -1, end = -1, score = kNoScore, confidence = kNoScore;
  bool detected = false;
};

// Stage-1 threshold of the core's model: 0, 2 and 3 go on (kept as 0), 4 is 2, others 1.
u32 send_threshold(ZadXSCore& core, unsigned threshold) {
  ZadStage1ThresholdParamType record{};
  record.model_id = core.modelId;
  record.threshold_index[0] = threshold;
  const u32 r = zad_stage1_set(core.getStage1Instance(), PARAM_ID_ZAD_STAGE1_THRESHOLD, &record, sizeof record);
  if (r == 0 || r == 2 || r == 3) return 0;
  return r == 4 ? 2 : 1;
}

// Frame by frame until the core delivers a detection; 1 on a processing failure, else the
// status of the last result request.
u32 run_frames(ZadXSCore& core, const KenvarUserRecording& recording, Result* res) {
  // Whole frames only: 1000 samples give 6 frames, and the last 40 samples are not read.
  const u32 frames = recording.numSamples / kFrame;
  i16 frame[kFrame];
  u32 status = 0;
  for (u32 i = 0; i < frames; ++i) {
    // Once the end count has started, frames outside the EER state are counted but not processed.
    // The result is still requested after each of them, so the core can deliver the detection
    // later.
    if (core.getEndCount() != 0 && core.getState() != ZadXSCore::kEer) {
      core.setEndCount(core.getEndCount() + 1);
    } else {
      // The output descriptor below shares this buffer with the input, so stage 1 works on a copy
      // and the const recording stays as it was.
      std::memcpy(frame, recording.samples.get() + size_t{kFrame} * i, sizeof frame);
      ZadStage1PcmBufferType in{};
      in.samples = kFrame;
      in.channel[0] = frame;
      ZadStage1PcmBufferType out = in;
      const u32 r = zad_stage1_process(core.getStage1Instance(), &out, &in, sizeof frame, sizeof frame);
      if (r == 1) return 1;
      if (r == 3 && core.getState() != ZadXSCore::kEer) {
        core.setState(ZadXSCore::kDetected);
        core.setEndCount(core.getEndCount() + 1);
      }
    }
    status = core.getResult(&res->start, &res->end, &res->score, &res->confidence, &res->detected);
    if (res->detected) break;
  }
  return status;
}

// The whole recording in EER mode in one block.
u32 run_eer(ZadXSCore& core, const KenvarUserRecording& recording, Result* res) {
  // The mode has to be on before the block goes in, because the whole recording is processed in a
  // single call.
  const u32 r = core.enableEerMode();
  if (r != 0) return r;
  const u32 samples = recording.numSamples / kFrame * kFrame;
  std::unique_ptr<i16[]> copy(new (std::nothrow) i16[samples == 0 ? 1 : samples]);
  if (!copy) return 1;
  std::memcpy(copy.get(), recording.samples.get(), size_t{samples} * sizeof(i16));
  short* channels[1] = {copy.get()};
  if (core.processOneFrame(channels, samples) == 1) return 1;
  return core.getResult(&res->start, &res->end, &res->score, &res->confidence, &res->detected);
}

}  // namespace

u32 runZadXs(const kenvar_model_type* model, const KenvarUserRecording& recording, unsigned keywordThreshold,
             unsigned eerMode, unsigned runZeroFrames, unsigned zeroFrameCount, float* score, short* confidence,
             int* endFrame, short* length) {
  if (model == nullptr || model->data == nullptr || model->size == 0 || recording.samples.get() == nullptr ||
      recording.numSamples == 0 || score == nullptr || confidence == nullptr || endFrame == nullptr ||
      length == nullptr) {
    return 2;
  }
  std::unique_ptr<ZadXSCore> core(new (std::nothrow) ZadXSCore);
  if (!core) return 1;
  u32 status = core->initialize(model->data, model->size);
  if (status != 0) return status;

  Result res;
  core->customThresholdIndex = static_cast<i32>(keywordThreshold);
  status = send_threshold(*core, keywordThreshold);
  if (status != 0) return status;
  if (runZeroFrames != 0) {
    core->_enableRunZerosFrames(0, zeroFrameCount);
    core->processZeroFrames();
  }
  if (eerMode == 0) {
    if (recording.numSamples < kFrame) return 0;
    status = run_frames(*core, recording, &res);
    // Frame mode needs the detected flag as well as a score. EER mode has no such gate and relies
    // on the score check alone.
    if (!res.detected) return status;
  } else {
    status = run_eer(*core, recording, &res);
  }
  // A score of 1572864 becomes 1.5, and frames 40 to 99 give a length of 60, as both ends count.
  if (res.score > kNoScore) {
    *score = static_cast<float>(res.score) / 1048576.0f;
    *confidence = static_cast<short>(res.confidence);
    *endFrame = res.end;
    *length = static_cast<short>(res.end - res.start + 1);
  }
  return status;
}

}  // namespace xmo
