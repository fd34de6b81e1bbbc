// Whole-recording features over the fixed-point and float front ends.
#include "enroll/features/RudirEredazFeatureExtraction.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/fixed/q_round.h"
#include "enroll/features/feature_wrapper_state.h"
#include "gmm/frontend/mfcc_tables.h"

namespace {

using enroll_features::advance_read;
using enroll_features::restart_front_end;
using enroll_features::ring_frame;

constexpr int kShift = RudirEredazFeatureExtraction::kFrameShift;
constexpr int kDims = RudirEredazFeatureExtraction::kDims;
// The Q31 form of kRangeDecay: 8388608 / 2^31 = 0.00390625. Change both together to keep the two
// extractors alike.
constexpr u32 kRangeDecayQ31 = 8388608;  // 2^-8
constexpr float kRangeDecay = 0.00390625f;
constexpr float kInputGain = 8.0f;       // the float front end takes samples x 8

// Mode 1 selects MVA normalisation, 0 and 2 select MRA; 2 differs from 0 in which frame is handed
// out.
bool known_mode(int mode) { return mode >= 0 && mode <= 2; }

void fixed_params(_FeatureExtractionParamType* p) {
  p->shift = kShift;
  p->length = 480;
  p->features = kDims;
  p->window = aHammingTableL16Q13;
  p->deltaMode = 1;
  p->startLevel = 0;
}

void float_params(_FeatureExtractionParamType_f* p) {
  p->shift = kShift;
  p->length = 480;
  p->features = kDims;
  p->window = U32_RAW_Hamming480;
  p->deltaMode = 1;
}

// The normaliser's answer mapped to the wrapper's: 2 with a frame given means "not yet".
int map_answer(u32 got, bool frameGiven) {
  // Without a new frame the same answer means that the drain is complete, which ends the callers'
  // loops.
  if (got == gmm::norm::kNotAvailable && frameGiven) return RudirEredazFeatureExtraction::kNoFrameYet;
  return RudirEredazFeatureExtraction::kNoMoreFrames;
}

// value x 2048 rounded half away from zero, clamped to 16 bits.
void to_q11(const float* in, i16* out) {
  // For example 1.5 becomes 3072, and 16.0, which would be 32768, is held at 32767.
  for (int d = 0; d < kDims; ++d) out[d] = kv::fx::to_q16(in[d], 2048.0);
}

// The values are copied because the caller reuses its buffer for the next frame.
void append_frame(zeb::vector<zeb::vector<short>>& frames, const short* f) {
  zeb::vector<short> row;
  row.assign(f, f + kDims);
  frames.push_back(row);
}

}  // namespace

// ---- Fixed point -------------------------------------------------------------------------

RudirEredazFeatureExtraction::RudirEredazFeatureExtraction() : frontEnd{}, normaliser{}, work(nullptr) {}

RudirEredazFeatureExtraction::~RudirEredazFeatureExtraction() { Release(); }

// The null pointer also marks the object as not initialised: ExtractFeature then answers
// kNoMoreFrames.
void RudirEredazFeatureExtraction::Release() {
  std::free(work);
  work = nullptr;
}

// Needed before the first extraction and again before an unrelated recording, since the extraction
// methods do not reset the front end or normaliser themselves. Returns 0 on success and
// kNoMoreFrames without memory.
int RudirEredazFeatureExtraction::Init() {
  Release();
  _FeatureExtractionParamType p{};
  fixed_params(&p);
  work = static_cast<u8*>(std::calloc(kWorkBytes, 1));
  if (work == nullptr) return kNoMoreFrames;
  FeatureExtraction_init(&frontEnd, &p, work);
  restart_front_end(&frontEnd);
  MultipleFeatureNormalizer_init(&normaliser, &kRangeDecayQ31);
  MultipleFeatureNormalizer_reinit(&normaliser);
  MultipleFeatureNormalizer_reinit(&normaliser);
  return 0;
}

// Feeds one block of kShift samples and fetches at most one normalised frame. A null frame feeds
// nothing and drains what the normaliser still holds. Callers here copy the result before the next
// call.
int RudirEredazFeatureExtraction::ExtractFeature(short* frame, int mode, short** out) {
  if (!known_mode(mode) || out == nullptr || work == nullptr) return kNoMoreFrames;
  if (frame != nullptr) {
    i16* features = nullptr;
    // The front end does not deliver features for each block; only a kOk answer has something to
    // pass on.
    if (FeatureExtraction_extract_feature(&frontEnd, frame, &features) == gmm::mfcc::kOk) {
      (void)MultipleFeatureNormalizer_put(&normaliser, features);
    }
  }
  const u32 kind = mode == 1 ? gmm::norm::kModeMva : gmm::norm::kModeMra;
  i16* got = nullptr;
  const u32 r = MultipleFeatureNormalizer_get(&normaliser, kind, &got);
  if (r != gmm::norm::kOk) return map_answer(r, frame != nullptr);
  // The read position must move before ring_frame is called, or mode 2 would return a different
  // frame.
  advance_read(&normaliser);
  // Mode 2: the ring frame after the read position moved on (the normaliser's own order).
  *out = mode == 2 ? ring_frame(&normaliser) : got;
  return kFrame;
}

// Frames past the capacity are still extracted but not stored, so the drain runs to its end. The
// result is the number of frames stored in out.
u32 RudirEredazFeatureExtraction::ExtractionFeatures(const short* samples, int count, int mode, short* out,
                                                     u32 capacityFrames) {
  u32 written = 0;
  // An incomplete block at the end is dropped, and a null or too short input gives no blocks,
  // leaving only the drain.
  const int frames = samples == nullptr || count < kShift ? 0 : count / kShift;
  short block[kShift];
  short* f = nullptr;
  for (int i = 0; i < frames; ++i) {
    // ExtractFeature takes a writable block, so the const input is copied first.
    std::memcpy(block, samples + static_cast<long>(i) * kShift, sizeof block);
    if (ExtractFeature(block, mode, &f) != kFrame) continue;
    if (written < capacityFrames) std::memcpy(out + static_cast<u64>(written) * kDims, f, kDims * sizeof(short));
    ++written;
  }
  // The normaliser answers late, so the last frames appear only after the input has ended.
  while (ExtractFeature(nullptr, mode, &f) == kFrame) {
    if (written < capacityFrames) std::memcpy(out + static_cast<u64>(written) * kDims, f, kDims * sizeof(short));
    ++written;
  }
  return written < capacityFrames ? written : capacityFrames;
}

// The output needs room for count / kShift frames of kDims values. The return value is 0 however
// many frames were delivered.
int RudirEredazFeatureExtraction::ExtractionFeatures(short* samples, int count, int mode, short* out) {
  const u32 frames = count < kShift ? 0u : static_cast<u32>(count / kShift);
  [[maybe_unused]] const u32 n = ExtractionFeatures(samples, count, mode, out, frames);
  // The front end never delivers more frames than it is given.
  assert(n <= frames);
  return 0;
}

KenvarAudioFeatureBuffer RudirEredazFeatureExtraction::ExtractionFeatures(const KenvarUserRecording& recording,
                                                                          int mode) {
  // Frames go straight into the result, sized once for the most the front end can deliver.
  KenvarAudioFeatureBuffer result;
  zeb::vector<zeb::vector<short>>& frames = result.features;
  const short* samples = recording.samples.get();
  const u32 n = samples == nullptr ? 0u : recording.numSamples;
  const u32 capacity = n / kShift;
  frames.resize(capacity);
  u32 written = 0;
  auto take = [&](const short* f) {
    // Rows are filled in place and the guard stops writes past the reserved ones.
    if (written < capacity) frames[written++].assign(f, f + kDims);
  };
  short block[kShift];
  short* f = nullptr;
  for (u32 i = 0; i + kShift <= n; i += kShift) {
    std::memcpy(block, samples + i, sizeof block);
    if (ExtractFeature(block, mode, &f) == kFrame) take(f);
  }
  while (ExtractFeature(nullptr, mode, &f) == kFrame) take(f);
  // Removes the rows for which no frame was delivered.
  frames.resize(written);
  return result;
}

// ---- Float twin --------------------------------------------------------------------------

fRudirEredazFeatureExtraction::fRudirEredazFeatureExtraction()
    : frontEnd{}, normaliser(nullptr), work(nullptr), out16{} {}

fRudirEredazFeatureExtraction::~fRudirEredazFeatureExtraction() { Release(); }

// ExtractFeature tests only work, so the two buffers must exist or be absent together; this is why
// a half-failed Init also comes through here.
void fRudirEredazFeatureExtraction::Release() {
  std::free(work);
  work = nullptr;
  std::free(normaliser);
  normaliser = nullptr;
}

// Reports no error itself: after a failed allocation each ExtractFeature call answers
// kNoMoreFrames.
void fRudirEredazFeatureExtraction::Init() {
  Release();
  _FeatureExtractionParamType_f p{};
  float_params(&p);
  u32 bytes = 0;
  // The front end's buffers share one zeroed allocation, so their sizes are added up first.
  for (i16 k = 0; k < gmm::mfcc::kBuffers; ++k) {
    u32 size = 0;
    FeatureExtraction_getBufferSize_f(&p, k, &size);
    bytes += size;
  }
  work = static_cast<u8*>(std::calloc(bytes, 1));
  normaliser = static_cast<_MultipleFeatureNormalizerDataType_f*>(std::calloc(MultipleFeatureNormalizer_get_size_f(), 1));
  if (work == nullptr || normaliser == nullptr) {
    Release();
    return;
  }
  FeatureExtraction_init_f(&frontEnd, &p, work);
  restart_front_end(&frontEnd);
  MultipleFeatureNormalizer_init_f(normaliser, &kRangeDecay);
  MultipleFeatureNormalizer_reinit_f(normaliser);
}

// Float counterpart of the fixed-point method, with the same modes and answers. The samples must
// already be multiplied by kInputGain, as both callers do.
int fRudirEredazFeatureExtraction::ExtractFeature(float* frame, int mode, float** out) {
  if (!known_mode(mode) || out == nullptr || work == nullptr) return RudirEredazFeatureExtraction::kNoMoreFrames;
  if (frame != nullptr) {
    float* features = nullptr;
    if (FeatureExtraction_extract_feature_f(&frontEnd, frame, &features) == gmm::mfcc::kOk) {
      (void)MultipleFeatureNormalizer_put_f(normaliser, features);
    }
  }
  float* got = nullptr;
  const u32 r = mode == 1 ? MultipleFeatureNormalizer_MVA_f(normaliser, &got)
                          : MultipleFeatureNormalizer_MRA_f(normaliser, &got);
  if (r != gmm::norm::kOk) return map_answer(r, frame != nullptr);
  advance_read(normaliser);
  *out = mode == 2 ? ring_frame(normaliser) : got;
  return RudirEredazFeatureExtraction::kFrame;
}

int fRudirEredazFeatureExtraction::ExtractFeature(short* frame, int mode, short** out) {
  float block[kShift];
  // Stays null for a null frame, so that the drain request reaches the float overload.
  float* in = nullptr;
  if (frame != nullptr) {
    for (int i = 0; i < kShift; ++i) block[i] = static_cast<float>(frame[i]) * kInputGain;
    in = block;
  }
  float* f = nullptr;
  const int r = ExtractFeature(in, mode, &f);
  if (r != RudirEredazFeatureExtraction::kFrame) return r;
  // The result lives in the member out16 and is overwritten by the next delivered frame.
  to_q11(f, out16);
  *out = out16;
  return r;
}

KenvarAudioFeatureBuffer fRudirEredazFeatureExtraction::ExtractionFeatures(const KenvarUserRecording& recording,
                                                                           int mode) {
  zeb::vector<zeb::vector<short>> frames;
  const short* samples = recording.samples.get();
  const u32 n = samples == nullptr ? 0u : recording.numSamples;
  // The whole recording is scaled once, so blocks can be passed as pointers into it. Without
  // memory an empty result is returned before any state changes.
  float* scaled = n == 0 ? nullptr : static_cast<float*>(std::malloc(sizeof(float) * n));
  if (n != 0 && scaled == nullptr) return KenvarAudioFeatureBuffer();
  for (u32 i = 0; i < n; ++i) scaled[i] = static_cast<float>(samples[i]) * kInputGain;
  float* f = nullptr;
  short q[kDims];
  for (u32 i = 0; i + kShift <= n; i += kShift) {
    if (ExtractFeature(scaled + i, mode, &f) != RudirEredazFeatureExtraction::kFrame) continue;
    to_q11(f, q);
    append_frame(frames, q);
  }
  // Drains the frames still held back once the input has ended.
  while (ExtractFeature(static_cast<float*>(nullptr), mode, &f) == RudirEredazFeatureExtraction::kFrame) {
    to_q11(f, q);
    append_frame(frames, q);
  }
  std::free(scaled);
  return KenvarAudioFeatureBuffer(frames);
}
