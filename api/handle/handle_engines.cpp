/*
 * Puts three detection engines behind the same operations, so the handle code can feed, read,
 * reset and retune whichever one it holds. Feeding cuts the caller's PCM into frames of 160
 * samples and passes each to the engine object, which keeps the detection state between calls.
 * Reading turns that state into an xmo_vad_result, starting from a not-detected record. The engine
 * objects signal success in different ways, which are mapped here onto the KENVAR status codes.
 */
#include "api/handle/handle_engines.h"

#include <cstring>
#include <new>

#include "gmm/driver/engine_records.h"
#include "neural/zad_stage1/zad_stage1_process.h"

namespace kvapi {
namespace {

// Callers' bytes may be misaligned and are only read: each frame is copied first.
template <typename Step>
void for_each_frame(const u8* pcm, u32 frames, Step step) {
  alignas(32) i16 frame[kFrameSamples];
  for (u32 f = 0; f < frames; ++f) {
    // The cast to u64 comes before the multiplication, so a large frame index cannot wrap the byte
    // offset at 32 bits.
    std::memcpy(frame, pcm + static_cast<u64>(f) * kFrameBytes, kFrameBytes);
    step(frame);
  }
}

xmo_vad_result not_detected() { return xmo_vad_result{0, 0, 0, -128.0f}; }

}  // namespace

u32 EndpointEngine::configure(const kenvar_epd_params& params) {
  endpoint_detector_param_type record;
  // The copy takes sizeof record bytes from params, so both structs must keep the same layout.
  std::memcpy(&record, &params, sizeof record);
  try {
    if (detector->Initialize(&record) == 1) return KENVAR_SUCCESS;
  } catch (const std::bad_alloc&) {
  }
  return KENVAR_FAILURE;
}

u32 EndpointEngine::feed(const u8* pcm, u32 frames) {
  try {
    for_each_frame(pcm, frames, [&](i16* frame) { detector->ProcessFrame(frame, kFrameSamples); });
  } catch (const std::bad_alloc&) {
    return KENVAR_FAILURE;  // a finished segment could not be queued
  }
  return KENVAR_SUCCESS;
}

u32 EndpointEngine::result(xmo_vad_result* out) {
  xmo_vad_result r = not_detected();
  int begin = 0, end = 0;
  float snr = r.score;
  // 3 means a finished segment was delivered. Its frames are reported even when its SNR is below
  // the threshold; only detected then stays 0.
  if (detector->PopSegmentPositionsOnline(&begin, &end, &snr) == 3) {
    endpoint_detector_param_type params;
    detector->getParams(&params);
    r.detected = snr >= params.snrThresholds ? 1 : 0;
    r.startFrame = begin;
    r.endFrame = end;
  }
  r.score = snr;
  *out = r;
  return KENVAR_SUCCESS;
}

u32 EndpointEngine::reset() { return detector->ReInitialize() == 1 ? KENVAR_SUCCESS : KENVAR_FAILURE; }

u32 EndpointEngine::set_params(const xmo_param_record& record) { return configure(record.epd); }

u32 GmmEngine::feed(const u8* pcm, u32 frames) {
  for_each_frame(pcm, frames, [&](i16* frame) {
    short* channels[1] = {frame};
    core->processOneFrame(channels, kFrameSamples);
  });
  return KENVAR_SUCCESS;
}

u32 GmmEngine::result(xmo_vad_result* out) {
  xmo_vad_result r = not_detected();
  // The keyword counts only once enough frames have passed since its end. With frameCounter 500,
  // endCount 30 and keywordLength 80, the end is frame 470 and the start frame 390.
  if (core->status == 2 && core->endCount >= core->endToleranceSize) {
    r.detected = 1;
    r.endFrame = static_cast<i32>(core->frameCounter - core->endCount);
    r.startFrame = r.endFrame - static_cast<i32>(core->report->keywordLength);
  }
  *out = r;
  return KENVAR_SUCCESS;
}

u32 GmmEngine::reset() {
  if (core->data == nullptr) return KENVAR_FAILURE;
  core->reinitialize();
  return KENVAR_SUCCESS;
}

// The levels reach the engine at the next reset.
u32 GmmEngine::set_params(const xmo_param_record& record) {
  if (core->param != nullptr) {
    // Only the low byte is kept, so 0x145 becomes 0x45, and every entry gets the same level.
    const u8 level = static_cast<u8>(record.detector.sensitivity & 0xFFu);
    for (u32 i = 0; i < core->param->entryCount; ++i) core->param->sensitivity[i] = level;
  }
  core->setEndToleranceSize(record.detector.endTolerance);
  return KENVAR_SUCCESS;
}

// Stage 1 works on the frame in place. After a detection (outside the EER mode) frames are
// only counted until a reset.
u32 NeuralEngine::feed(const u8* pcm, u32 frames) {
  u32 rc = KENVAR_SUCCESS;
  for_each_frame(pcm, frames, [&](i16* frame) {
    // for_each_frame has no early exit, so after a failure the remaining frames are skipped here.
    if (rc != KENVAR_SUCCESS) return;
    const bool eer = core->getState() == ZadXSCore::kEer;
    // A detection sets the end count to 1 and each later frame adds one: a hit on the third of
    // five frames leaves 3.
    if (core->getEndCount() != 0 && !eer) {
      core->setEndCount(core->getEndCount() + 1);
      return;
    }
    ZadStage1PcmBufferType block{};
    block.samples = kFrameSamples;
    block.channel[0] = frame;
    const u32 r = zad_stage1_process(core->getStage1Instance(), &block, &block, kFrameBytes, kFrameBytes);
    // 1 is a failure and 3 a detection. In the EER mode a detection is not latched, so stage 1
    // keeps getting frames.
    if (r == 1) {
      rc = KENVAR_FAILURE;
    } else if (r == 3 && !eer) {
      core->setState(ZadXSCore::kDetected);
      core->setEndCount(1);
    }
  });
  return rc;
}

u32 NeuralEngine::result(xmo_vad_result* out) {
  xmo_vad_result r = not_detected();
  i32 start = 0, end = 0, score = 0, index = 0;
  bool detected = false;
  if (const u32 rc = core->getResult(&start, &end, &score, &index, &detected); rc != KENVAR_SUCCESS) return rc;
  r.detected = detected ? 1 : 0;
  r.startFrame = start;
  r.endFrame = end;
  *out = r;
  return KENVAR_SUCCESS;
}

u32 NeuralEngine::reset() { return core->reinitialize(); }

u32 NeuralEngine::set_params(const xmo_param_record& record) {
  core->setEndToleranceSize(record.detector.endTolerance);
  return core->setCustomKeywordThreshold(0, static_cast<i32>(record.detector.sensitivity));
}

}  // namespace kvapi
