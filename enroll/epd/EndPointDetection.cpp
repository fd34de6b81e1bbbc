// Energy/SNR end-point detector.
#include "EndPointDetection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "ParamParser.h"
#include "core/dsp/dsp_kernels.h"
#include "kenvarsoundmodel2vendor.h"

// copyRecord and getParams move the parameters as raw bytes through void pointers, so a shifted
// field would silently change its meaning. The assertions hold both structures to one size and the
// same offsets.
#define KV_SAME_FIELD(f) \
  static_assert(offsetof(endpoint_detector_param_type, f) == offsetof(kenvar_epd_params, f), #f)
static_assert(sizeof(endpoint_detector_param_type) == sizeof(kenvar_epd_params));
KV_SAME_FIELD(minSnrOnset);
KV_SAME_FIELD(minSnrLeave);
KV_SAME_FIELD(snrFloor);
KV_SAME_FIELD(snrThresholds);
KV_SAME_FIELD(forgettingFactorNoise);
KV_SAME_FIELD(numFrameTransientFrame);
KV_SAME_FIELD(minEnergyFrameRatio);
KV_SAME_FIELD(minNoiseEnergy);
KV_SAME_FIELD(numMinFramesInPhrase);
KV_SAME_FIELD(reserved9);
KV_SAME_FIELD(numMaxFrameInSpeechGap);
KV_SAME_FIELD(numFramesInHead);
KV_SAME_FIELD(numFramesInTail);
KV_SAME_FIELD(preEmphasize);
KV_SAME_FIELD(numMaxFrames);
KV_SAME_FIELD(reserved15);
#undef KV_SAME_FIELD

namespace {

constexpr float kLargestFloat = 3.4028235e38f;
constexpr int kBlock = 256;  // filter outputs per pass over the work buffer (a multiple of 8)

// Fallbacks handed to the parameter store with each lookup. kBatch and kOnline fill the fields by
// position, so a reordered field needs both lists changed.
struct Defaults {
  const char* prefix;
  float onset, leave, floor, thresholds, forgetting;
  i32 transient;
  float ratio, minNoise;
  i32 minFrames, gap, head, tail, emphasis, maxFrames;
};
constexpr Defaults kBatch{"end_point_detection_param_for_batch_", 3.0f, 3.0f, -30.0f, 6.0f, 0.03f, 10, 0.05f, 10.0f,
                          15, 50, 0, 0, 1, 10000};
constexpr Defaults kOnline{"end_point_detection_param_for_online_", 6.0f, 3.0f, -30.0f, 16.0f, 0.1f, 10, 0.05f,
                           10.0f, 10, 50, 30, 30, 1, 10000};

// The caller owns the returned record and must delete it.
endpoint_detector_param_type* readDefaults(const Defaults& d) {
  const ParamParser* store = ParamParserSingleton::getInstance();
  // One buffer serves all lookups, so a name is valid only until the next one is built. The
  // longest key takes 37 characters of prefix, 22 of field name and a terminator, 60 bytes in all.
  char key[96];
  auto name = [&](const char* field) {
    std::strcpy(key, d.prefix);
    std::strcat(key, field);
    return key;
  };
  auto* p = new endpoint_detector_param_type{};
  p->minSnrOnset = store->getFloat(name("minSnrOnset"), d.onset);
  p->minSnrLeave = store->getFloat(name("minSnrLeave"), d.leave);
  p->snrFloor = store->getFloat(name("snrFloor"), d.floor);
  p->snrThresholds = store->getFloat(name("snrThresholds"), d.thresholds);
  p->forgettingFactorNoise = store->getFloat(name("forgettingFactorNoise"), d.forgetting);
  p->numFrameTransientFrame = store->getInt32(name("numFrameTransientFrame"), d.transient);
  p->minEnergyFrameRatio = store->getFloat(name("minEnergyFrameRatio"), d.ratio);
  p->minNoiseEnergy = store->getFloat(name("minNoiseEnergy"), d.minNoise);
  p->numMinFramesInPhrase = store->getInt32(name("numMinFramesInPhrase"), d.minFrames);
  p->numMaxFrameInSpeechGap = store->getInt32(name("numMaxFrameInSpeechGap"), d.gap);
  p->numFramesInHead = store->getInt32(name("numFramesInHead"), d.head);
  p->numFramesInTail = store->getInt32(name("numFramesInTail"), d.tail);
  p->preEmphasize = store->getInt32(name("preEmphasize"), d.emphasis);
  p->numMaxFrames = store->getInt32(name("numMaxFrames"), d.maxFrames);
  p->reserved15 = 0;
  return p;
}

endpoint_detector_param_type* copyRecord(const void* record) {
  // The record must hold at least sizeof *p readable bytes. The copy belongs to the caller, and
  // the source is not referenced afterwards.
  auto* p = new endpoint_detector_param_type;
  std::memcpy(p, record, sizeof *p);
  return p;
}

// Pre-emphasised sample m (1 <= m < n) of a frame: x[m] - c x[m-1] in float, truncated and
// saturated to 16 bits.
inline float emphasised(const short* x, int m, float c) {
  // With c = 0.97, a sample of 100 after one of 50 gives 100 - 48.5 = 51.5, truncated to 51. The
  // range tests come before the cast to keep it defined, and the negated one catches NaN.
  const float v = static_cast<float>(x[m]) - c * static_cast<float>(x[m - 1]);
  if (!(v > -32768.0f)) return -32768.0f;
  if (v > 32767.0f) return 32767.0f;
  return static_cast<float>(static_cast<i32>(v));
}

}  // namespace

EndPointDetection::EndPointDetection() {
  const ParamParser* store = ParamParserSingleton::getInstance();
  preEmphasis_ = store->getFloat("end_point_detection_pre_emphasis", 0.97f);
  // Holds only until ReInitialize replaces it with minNoiseEnergy from the parameters.
  noiseFloor_ = store->getFloat("end_point_detection_min_noise", 1.1920929e-7f);
}

EndPointDetection::~EndPointDetection() {
  cleanup();
  delete[] lowestEnergies_;
}

// Pointers are reset to null so that a second call does nothing and ReInitialize can tell that no
// buffers exist. The list of lowest energies is not covered here; ReInitialize and the destructor
// release it.
void EndPointDetection::cleanup() {
  delete[] history_;
  history_ = nullptr;
  delete[] work_;
  work_ = nullptr;
  if (filter_ != nullptr) {
    delete[] filter_->taps;
    delete filter_;
    filter_ = nullptr;
  }
}

endpoint_detector_param_type* EndPointDetection::createDefaultEpdParamsForBatch() { return readDefaults(kBatch); }

endpoint_detector_param_type* EndPointDetection::createDefaultEpdParamsForOnline() { return readDefaults(kOnline); }

// A null record selects the stored or built-in defaults. The result is a new object in both cases,
// owned by the caller.
endpoint_detector_param_type* EndPointDetection::createEpdParamsForBatch(void* record) {
  return record != nullptr ? copyRecord(record) : readDefaults(kBatch);
}

endpoint_detector_param_type* EndPointDetection::createEpdParamsForOnline(void* record) {
  return record != nullptr ? copyRecord(record) : readDefaults(kOnline);
}

endpoint_detector_fir_type* EndPointDetection::createDefaultLPFFIRCoeff() {
  const ParamParser* store = ParamParserSingleton::getInstance();
  i32 taps = store->getInt32("end_point_detection_fir_num_fir_filter_tab", 20);
  ParamArray<float> values{20, end_point_detection_fir_default};
  // A tap count outside 0..kMaxTaps also discards the stored coefficients, so the count and the
  // values fall back to the built-in filter together.
  if (taps < 0 || taps > kMaxTaps) {
    taps = 20;
  } else {
    values = store->getFloatArray("end_point_detection_fir", end_point_detection_fir_default, 20);
  }
  auto* filter = new endpoint_detector_fir_type{taps, new float[taps > 0 ? taps : 1]};
  // Missing coefficients become 0 and surplus ones are ignored: 24 taps with 20 values end in four
  // zeros.
  for (i32 i = 0; i < taps; ++i) filter->taps[i] = static_cast<u32>(i) < values.count ? values.data[i] : 0.0f;
  return filter;
}

// Must come before any batch run, since ReInitialize fails without the buffers allocated here. The
// parameters are copied, so the caller keeps ownership of params; null means the batch defaults.
int EndPointDetection::Initialize(endpoint_detector_param_type* params) {
  cleanup();
  endpoint_detector_param_type* defaults = params == nullptr ? createDefaultEpdParamsForBatch() : nullptr;
  params_ = params != nullptr ? *params : *defaults;
  delete defaults;
  params_.reserved9 = 0;
  params_.reserved15 = 0;
  filter_ = createDefaultLPFFIRCoeff();
  historyLength_ = filter_->numTaps;
  const i32 slots = historyLength_ > 0 ? historyLength_ : 1;
  history_ = new float[slots]();
  // A block needs kBlock outputs plus taps - 1 samples of context: 275 floats for 20 taps, within
  // the 276 allocated.
  work_ = new float[kBlock + slots]();
  return ReInitialize();
}

// Full reset for a new recording: on top of resetRun it clears the filter history, the speech sums
// and the noise estimates. Returns 0 before Initialize.
int EndPointDetection::ReInitialize() {
  if (history_ == nullptr) return 0;
  for (i32 i = 0; i < historyLength_; ++i) history_[i] = 0.0f;
  globalNoiseEnergy_ = 0.0f;
  speechEnergySum_ = 0.0f;
  speechFrameCount_ = 0;
  decideFromStart_ = 0;
  noiseFloor_ = params_.minNoiseEnergy;
  delete[] lowestEnergies_;
  lowestEnergies_ = nullptr;
  lowestEnergyCount_ = 0;
  resetRun();
  return 1;
}

// Resets the run but keeps the filter history, the speech sums and the global noise estimate.
// ProcessBatch relies on that between its two passes.
int EndPointDetection::PrepareOnline() {
  resetRun();
  return 1;
}

// State 1 is outside speech and 2 inside; -1 marks a frame position as not set. Clearing the queue
// drops segments that were not popped, and clearing finalised_ lets frames in again after
// Finalize.
void EndPointDetection::resetRun() {
  frameNumber_ = 0;
  frameEnergy_ = 0.0f;
  previousState_ = 1;
  state_ = 1;
  noiseEnergy_ = 0.0f;
  currentSnr_ = -30.0f;
  runSnrSum_ = -30.0f;
  runFrameCount_ = 0;
  segmentSnrSum_ = 0.0f;
  segmentFrameCount_ = 0;
  beginFrame_ = -1;
  endFrame_ = -1;
  lastEndFrame_ = -1;
  lastBeginFrame_ = -1;
  batchDone_ = 0;
  finalised_ = 0;
  queue_.Clear();
}

// The filter object stays but its taps become null, which sends filteredEnergy to its unfiltered
// branch until Initialize builds a new filter.
int EndPointDetection::DeactivateFilter() {
  if (filter_ != nullptr) {
    delete[] filter_->taps;
    filter_->taps = nullptr;
  }
  return 1;
}

// Mean energy of one frame after optional pre-emphasis and the low-pass filter. The history links
// successive frames, so frames must arrive in order and each call changes the state.
float EndPointDetection::filteredEnergy(const short* x, int n) {
  const bool emphasis = params_.preEmphasize != 0;
  const float c = preEmphasis_;
  // Sample 0 has no predecessor within the frame and is used as it is.
  auto sample = [&](int m) { return m == 0 || !emphasis ? static_cast<float>(x[m]) : emphasised(x, m, c); };

  if (filter_ == nullptr || filter_->taps == nullptr || history_ == nullptr) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
      const float s = sample(i);
      sum = sum + s * s;
    }
    return sum / static_cast<float>(n);
  }
  const int taps = filter_->numTaps;
  if (taps < 1) return 0.0f;

  // Outputs k < max(taps, n) over v: the history for m <= 0, the frame for 1 <= m < n, 0 after.
  const int outputs = taps > n ? taps : n;
  // The same eight partial sums go into each block, so the energy builds up over the frame and is
  // added together once at the end.
  float lanes[8] = {};
  for (int k0 = 0; k0 < outputs; k0 += kBlock) {
    const int count = outputs - k0 < kBlock ? outputs - k0 : kBlock;
    // For n = 160 and 20 taps, one block has count = 160, span = 179 and first = -19: 20 history
    // values fill m = -19..0, then x[1] to x[159] follow.
    const int span = count + taps - 1;
    // Positions t of the block: m = k0 + t - (taps - 1) is history up to 0, frame below n, 0 after.
    const int first = k0 - (taps - 1);
    int t = 0;
    for (; t < span && first + t <= 0; ++t) work_[t] = history_[taps - 1 + first + t];
    const int frameEnd = std::min(span, n - first);
    // The history loop has stopped at m >= 1, so the preceding sample that pre-emphasis needs lies
    // inside the frame.
    if (emphasis && t < frameEnd) {
      kv::dsp::preemphasis(x, static_cast<u32>(first + t), static_cast<u32>(first + frameEnd), c, work_ + t);
      t = frameEnd;
    } else {
      for (; t < frameEnd; ++t) work_[t] = static_cast<float>(x[first + t]);
    }
    for (; t < span; ++t) work_[t] = 0.0f;
    kv::dsp::fir_square_sums(work_, static_cast<u32>(count), filter_->taps, static_cast<u32>(taps), lanes);
  }
  float sum = 0.0f;
  for (float l : lanes) sum = sum + l;

  // The history becomes the last taps values of the old history followed by the frame.
  for (int i = 0; i < taps; ++i) {
    const int idx = n + i;
    history_[i] = idx < taps ? history_[idx] : sample(idx - taps);
  }
  return sum / static_cast<float>(n);
}

// Exponential average: with a factor of 0.1, noise 100 and energy 200 give 20 + 90 = 110. The
// floor limits how small the divisor of the SNR in UpdateFrame can become.
int EndPointDetection::UpdateNoiseEnergy(float energy) {
  const float f = params_.forgettingFactorNoise;
  noiseEnergy_ = f * energy + (1.0f - f) * noiseEnergy_;
  if (noiseEnergy_ < noiseFloor_) noiseEnergy_ = noiseFloor_;
  return 1;
}

int EndPointDetection::UpdateEstimateNoiseEnergyGlobal() {
  // Slots beyond the number of frames seen still hold the filler value, so they are left out. This
  // needs frameNumber_ from the first pass and must run before PrepareOnline clears it.
  const i32 count = std::min(lowestEnergyCount_, frameNumber_);
  if (count < 1 || lowestEnergies_ == nullptr) {
    globalNoiseEnergy_ = noiseFloor_;
    return 1;
  }
  float sum = 0.0f;
  for (i32 i = 0; i < count; ++i) sum = sum + lowestEnergies_[i];
  globalNoiseEnergy_ = sum / static_cast<float>(count);
  return 1;
}

// Measures one frame and moves the speech state; ProcessFrame derives segments from the change
// between previousState_ and state_. Returns 0 for a null or empty frame without counting it.
int EndPointDetection::UpdateFrame(short* frame, int n) {
  frameEnergy_ = 0.0f;
  if (frame == nullptr || n <= 0) return 0;
  float energy = filteredEnergy(frame, n);
  if (energy < noiseFloor_) energy = noiseFloor_;
  frameEnergy_ = energy;

  // The list is ascending and keeps the smallest energies; an insertion pushes out the largest.
  // {20, 30, 50} with 25 becomes {20, 25, 30}.
  if (lowestEnergies_ != nullptr && lowestEnergyCount_ >= 1 && energy > params_.minNoiseEnergy) {
    float* end = lowestEnergies_ + lowestEnergyCount_;
    float* at = std::upper_bound(lowestEnergies_, end, energy);
    if (at != end) {
      std::memmove(at + 1, at, static_cast<size_t>(end - at - 1) * sizeof(float));
      *at = energy;
    }
  }

  ++frameNumber_;
  previousState_ = state_;
  // Early frames only train the noise estimate: with a setting of 10, frames 1 to 9 do so and
  // frame 10 is the first to be classified. The second batch pass skips this because its noise
  // level is already set.
  if (frameNumber_ < params_.numFrameTransientFrame && decideFromStart_ == 0) {
    UpdateNoiseEnergy(energy);
    return 1;
  }

  const float noise = noiseEnergy_;
  // Noise 100 and energy 1100 give 10 log10(10) = 10 dB. At or below the noise the logarithm has
  // no finite value, so snrFloor stands in.
  const float snr = energy > noise ? 10.0f * std::log10((energy - noise) / noise) : params_.snrFloor;
  bool speech;
  // Two thresholds stop flicker: with onset 6 and leave 3, an SNR of 4 continues speech but cannot
  // start it.
  if (state_ == 1) {
    speech = snr > params_.minSnrOnset;
    if (speech) state_ = 2;
  } else {
    speech = !(snr < params_.minSnrLeave);
    if (!speech) state_ = 1;
  }
  if (speech) {
    currentSnr_ = snr;
    ++runFrameCount_;
    runSnrSum_ = runSnrSum_ + snr;
    speechEnergySum_ = speechEnergySum_ + energy;
    ++speechFrameCount_;
  } else {
    currentSnr_ = params_.snrFloor;
    // Noise follows non-speech frames only; otherwise long speech would raise the estimate and end
    // its own segment.
    UpdateNoiseEnergy(energy);
  }
  return 1;
}

int EndPointDetection::ProcessFrame(short* frame, int n) {
  if (finalised_ != 0) return 0;
  if (UpdateFrame(frame, n) == 0) return 0;
  // A run begins at its first speech frame and ends at the first frame after it, so end minus
  // begin is the number of speech frames. Frame numbers start at 1.
  if (previousState_ == 1 && state_ == 2) beginFrame_ = frameNumber_;
  endFrame_ = previousState_ == 2 && state_ == 1 ? frameNumber_ : -1;
  if (beginFrame_ == -1 || endFrame_ == -1) return 1;

  if (static_cast<long long>(endFrame_) - beginFrame_ < params_.numMinFramesInPhrase) {
    beginFrame_ = -1;  // too short: dropped
    return 1;
  }
  // A short pause joins two runs: with a gap limit of 50 and a last end at 100, a run from 130
  // extends the old segment, while one from 150 starts a new one.
  if (lastEndFrame_ != -1 && static_cast<long long>(beginFrame_) - lastEndFrame_ < params_.numMaxFrameInSpeechGap) {
    lastEndFrame_ = endFrame_;
    // Sums and counts are kept apart so that the joined SNR weighs each frame equally: 100 over 10
    // frames and 320 over 20 give 420 / 30 = 14.
    segmentSnrSum_ = segmentSnrSum_ + runSnrSum_;
    segmentFrameCount_ += runFrameCount_;
    if (!queue_.empty())
      queue_.ModifyTailEndPosition(endFrame_, segmentSnrSum_ / static_cast<float>(segmentFrameCount_));
  } else {
    lastEndFrame_ = endFrame_;
    lastBeginFrame_ = beginFrame_;
    queue_.Push(beginFrame_, endFrame_, runSnrSum_ / static_cast<float>(runFrameCount_));
    segmentSnrSum_ = runSnrSum_;
    segmentFrameCount_ = runFrameCount_;
  }
  runSnrSum_ = 0.0f;
  runFrameCount_ = 0;
  beginFrame_ = -1;
  endFrame_ = -1;
  return 1;
}

// Runs the recording twice: the first pass gathers the lowest frame energies and the mean speech
// energy, the second decides the segments with a noise level derived from them. After Finalize it
// returns 0 until the detector is reset.
int EndPointDetection::ProcessBatch(short* samples, int count, int frameLength) {
  if (finalised_ != 0 || frameLength <= 0) return 0;
  if (ReInitialize() == 0) return 0;
  float ratio = params_.minEnergyFrameRatio;
  if (!(ratio > 0.0f)) ratio = 0.0f;  // NaN too
  if (ratio > 1.0f) ratio = 1.0f;
  // 17600 samples in frames of 160 with a ratio of 0.05 give 5.5, hence 5 slots. The limit
  // 2147483520 is the largest float below 2^31, which keeps the cast in range.
  const float slots = ratio * static_cast<float>(count) / static_cast<float>(frameLength);
  lowestEnergyCount_ = slots >= 1.0f ? static_cast<i32>(std::min(slots, 2147483520.0f)) : 0;
  if (lowestEnergyCount_ > 0) {
    lowestEnergies_ = new float[lowestEnergyCount_];
    for (i32 i = 0; i < lowestEnergyCount_; ++i) lowestEnergies_[i] = kLargestFloat;
  }
  decideFromStart_ = 0;

  const long long last = static_cast<long long>(count) - frameLength;  // frames start strictly below
  if (last > 0 && samples == nullptr) return 0;
  auto pass = [&]() {
    for (long long start = 0; start < last; start += frameLength)
      if (ProcessFrame(samples + start, frameLength) == 0) return false;
    return true;
  };
  if (!pass()) return 0;
  UpdateEstimateNoiseEnergyGlobal();
  // Discards the first pass's segments and running noise, so it must precede the assignment of
  // noiseEnergy_ below.
  PrepareOnline();
  const float meanSpeech = speechEnergySum_ / static_cast<float>(speechFrameCount_);
  // Keeps the noise from falling too far below speech: a floor of -30 dB and a mean speech energy
  // of 1000000 give a bound of 1000.
  const float bound = std::pow(10.0f, params_.snrFloor / 10.0f) * meanSpeech;
  // With NaN each energy comparison in UpdateFrame fails and the frame gets snrFloor, so no speech
  // starts while that lies at or below minSnrOnset.
  noiseEnergy_ = globalNoiseEnergy_ > bound ? globalNoiseEnergy_ : bound;  // NaN when no speech
  decideFromStart_ = 1;
  if (!pass()) return 0;

  batchDone_ = 1;
  delete[] lowestEnergies_;
  lowestEnergies_ = nullptr;
  lowestEnergyCount_ = 0;
  return 1;
}

// Closes a run still open at the last frame, by the same joining rule as ProcessFrame. Afterwards
// frames are refused and online pops no longer wait for the gap.
int EndPointDetection::Finalize() {
  finalised_ = 1;
  if (beginFrame_ != -1) {
    if (lastEndFrame_ != -1 && static_cast<long long>(beginFrame_) - lastEndFrame_ < params_.numMaxFrameInSpeechGap) {
      if (!queue_.empty())
        queue_.ModifyTailEndPosition(frameNumber_, (segmentSnrSum_ + runSnrSum_) /
                                                       static_cast<float>(segmentFrameCount_ + runFrameCount_));
    } else {
      // Queued whatever its length, also past numMaxFrames.
      queue_.Push(beginFrame_, frameNumber_, runSnrSum_ / static_cast<float>(runFrameCount_));
    }
  }
  state_ = 1;
  beginFrame_ = -1;
  return 0;
}

int EndPointDetection::AdjustBeginEndPosition(int* begin, int* end) {
  // Limits both ends to 0..frameNumber_ - 1: with 200 frames and 30 frames of margin, 20..180
  // becomes 0..199.
  const long long top = static_cast<long long>(frameNumber_) - 1;
  auto widen = [top](long long v) { return static_cast<int>(std::min(std::max(v, 0LL), top)); };
  *begin = widen(static_cast<long long>(*begin) - params_.numFramesInHead);
  *end = widen(static_cast<long long>(*end) + params_.numFramesInTail);
  return 1;
}

// Returns 3 with a segment and 2 without one. Reaching the empty queue also ends the batch, and
// the three pointers must not be null.
int EndPointDetection::PopSegmentPositionsBatch(int* begin, int* end, float* snr) {
  if (batchDone_ == 0) return 2;
  if (queue_.empty()) {
    batchDone_ = 0;
    return 2;
  }
  int b = 0, e = 0;
  float s = 0.0f;
  queue_.Pop(&b, &e, &s);
  AdjustBeginEndPosition(&b, &e);
  *begin = b;
  *end = e;
  *snr = s;
  return 3;
}

int EndPointDetection::PopSegmentPositionsOnline(int* begin, int* end, float* snr) {
  if (queue_.empty()) return 2;
  // Until the gap after the newest segment has passed, a further run could still extend it, so
  // nothing is handed out.
  if (finalised_ == 0 && queue_.IsReady(frameNumber_, params_.numMaxFrameInSpeechGap) == 0) return 2;
  int b = 0, e = 0;
  float s = 0.0f;
  queue_.Pop(&b, &e, &s);
  AdjustBeginEndPosition(&b, &e);
  *begin = b;
  *end = e;
  *snr = s;
  return 3;
}

int EndPointDetection::getParams(void* out) {
  if (out == nullptr) return 0;
  std::memcpy(out, &params_, sizeof params_);
  return 1;
}

// Records of the detector's parameters shared between owners.
template class zeb::shared_ptr<endpoint_detector_param_type>;
