// The MFCC front ends' steps, written once over the build: the work-area layout, init and
// reset, the block shift, the delta pipeline and the extraction of one block. The builds differ
// in the members of their traits: the buffers, the spectral steps (the float ones are in
// mfcc_float_spectrum.cpp), the fixed build's start gate and two refusals of the float build.
#include "gmm/frontend/mfcc_front_end.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/fixed/fixed_approx.h"
#include "core/fixed/overflow.h"
#include "core/signal/fft_32x16.h"
#include "core/signal/frontend_kernels.h"
#include "gmm/frontend/mfcc_delta.h"

namespace gmm::mfcc {

namespace {

// Frame configurations the start-up and the buffers are built for: a 480- or 320-sample
// frame, 1..160 samples per block, 39 values with deltas and 13 without.
inline bool config_ok(u32 shift, i32 length, i32 features, u8 deltaMode) {
  return shift >= 1 && shift <= kMaxShift && (length == 480 || length == 320) &&
         features == (deltaMode != 0 ? kWithDeltas : kStatic);
}

// Byte sizes of the six work buffers, in carving order.
struct Layout {
  u32 size[kBuffers];
  u32 offset(i32 k) const {
    u32 o = 0;
    for (i32 i = 0; i < k && i < kBuffers; ++i) o += size[i];
    return o;
  }
  u32 total() const { return offset(kBuffers); }
};

// The pointer rule of both builds: work for k < 1, the buffer start for k <= 6, else null
// (and null without a work area).
inline u8* buffer_ptr(const Layout& l, u8* work, i32 k) {
  if (work == nullptr || k > kBuffers) return nullptr;
  return work + (k < 1 ? 0 : l.offset(k));
}

inline bool aligned(const void* p, std::uintptr_t a) { return (reinterpret_cast<std::uintptr_t>(p) & (a - 1)) == 0; }

// Shifts a block of `shift` samples into the frame: the frame moves left by shift samples and
// the block fills its end (the block is the frame when the two are equal); a frame shorter
// than the block is left alone.
template <typename T, typename S>
inline void shift_in(T* frame, i32 length, const S* block, i32 shift) {
  if (length < shift) return;
  const i32 keep = length - shift;
  if (keep > 0) std::memmove(frame, frame + shift, sizeof(T) * static_cast<std::size_t>(keep));
  for (i32 n = 0; n < shift; ++n) frame[keep + n] = static_cast<T>(block[n]);
}

template <class St>
auto* current_row(const St* st) {
  return ring_row(st->ring, st->rowStride, st->ringIndex);
}

// FFT input: the frame times 8, zero-padded to 512 samples (N a constant where it can be, so
// that the loops vectorise).
inline void load_frame(i32* __restrict in, const i16* __restrict frame, i32 n) {
  for (i32 i = 0; i < n; ++i) in[i] = frame[i] * 8;
  for (i32 i = n; i < kFftSize; ++i) in[i] = 0;
}
template <i32 N>
void load_frame(i32* __restrict in, const i16* __restrict frame) {
  load_frame(in, frame, N);
}

struct FixedFrontEnd {
  using State = _FeatureExtractionDataType;
  using Param = _FeatureExtractionParamType;
  using Sample = i16;
  using Delta = FixedDelta;
  static constexpr std::uintptr_t kWorkAlign = alignof(i64);
  static constexpr u32 kFftAreaBytes = 4096;
  static constexpr u32 kFftOutputBytes = 4112;
  static constexpr std::uintptr_t kFftInputAlign = 2048;
  // A frame shorter than the block is left alone.
  static constexpr bool kRefusesShortFrame = false;
  static constexpr bool kDeltasNeedDeltaMode = false;

  static Layout layout(const Param* p) {
    const u32 length = static_cast<u32>(p->length), features = static_cast<u32>(p->features);
    return {{(2 * length + 7) & ~7u, kFftAreaBytes, kFftOutputBytes, kBins * sizeof(u32), kBands * sizeof(i32),
             ((features + 3) & ~3u) * 2 * kRingRows}};
  }
  // The buffers, the FFT input on a 2048-byte boundary inside its area, and a frame and ring
  // that start defined: nothing reads values the work area happened to hold.
  static void place(State* st, const Param* p, u8* work, const Layout& l) {
    st->frame = reinterpret_cast<i16*>(work + l.offset(0));
    st->fftArea = work + l.offset(1);
    st->fftOutput = reinterpret_cast<i64*>(work + l.offset(2));
    st->power = reinterpret_cast<u32*>(work + l.offset(3));
    st->bands = reinterpret_cast<i32*>(work + l.offset(4));
    st->ring = reinterpret_cast<i16*>(work + l.offset(5));
    const std::uintptr_t area = reinterpret_cast<std::uintptr_t>(st->fftArea);
    st->fftInput = reinterpret_cast<i32*>(st->fftArea + (((area + kFftInputAlign - 1) & ~(kFftInputAlign - 1)) - area));
    st->rowStride = static_cast<u16>(static_cast<u32>((2 * p->features + 7) / 2) & ~3u);
    st->startLevel = p->startLevel;
    std::memset(st->frame, 0, l.size[0]);
    std::memset(st->ring, 0, l.size[5]);
  }
  static void reset(State* st) { st->gateArmed = 1; }

  // Start gate: rms of the block under every third window value (from the second), in the
  // window's Q13; the block passes when it reaches the start level.
  static bool loud_enough(const State* st, const Sample* block) {
    constexpr u64 kLimit = (u64{1} << 44) - 1;
    u64 energy = 0;
    for (u32 n = 0; n < st->shift && energy <= kLimit; ++n) {  // stops once saturated
      const i64 p = i64{st->window[1 + 3 * n]} * block[n];
      energy += static_cast<u64>(p * p);
    }
    i32 v;
    if (energy > kLimit) {
      kv::fx::raise_overflow();
      v = 0x7FFFFFFF;
    } else {
      v = static_cast<i32>(energy >> 13);
    }
    const i32 rms = sqrt_compute(divide_int32(v, st->shift), 18, 18);
    return i64{rms} >= i64{st->startLevel};
  }
  // True while the armed gate drops the block; the first loud block opens it.
  static bool gate_drops(State* st, const Sample* block) {
    if (!st->gateArmed) return false;
    if (!loud_enough(st, block)) return true;
    st->gateArmed = 0;
    return false;
  }

  // The 13 static values of the current frame into the current row.
  static u32 compute(State* st) {
    const i32 n = st->length;
    if (n < 1 || n > kFftSize) return kBadFrame;
    i32* in = st->fftInput;
    if (n == 480)
      load_frame<480>(in, st->frame);
    else if (n == 320)
      load_frame<320>(in, st->frame);
    else
      load_frame(in, st->frame, n);
    kenvarLib_preprocess(in, static_cast<i16>(n), st->window);
    // The 512 samples read as 256 complex pairs (sample 2i real, 2i + 1 imaginary).
    kenvarLib_rfft_32x16(reinterpret_cast<const i64*>(in), kFftSize, KenvarLib_Wt1, KenvarLib_Wt2, st->fftOutput);
    kenvarLib_get_power_spectrum(st->fftOutput, st->power);
    kenvarLib_get_filter_bank(st->power, st->bands);
    kenvarLib_log_filter_bank(st->bands);
    i16* row = current_row(st);
    kenvarLib_DCT(st->bands, row);
    kenvarLib_weight_cepstrum(row);
    row[kCepstra] = kenvarLib_get_c0(st->bands);
    return kOk;
  }
};

struct FloatFrontEnd {
  using State = _FeatureExtractionDataType_f;
  using Param = _FeatureExtractionParamType_f;
  using Sample = float;
  using Delta = FloatDelta;
  static constexpr std::uintptr_t kWorkAlign = alignof(float);
  // A frame shorter than the block is refused (kBadFrame).
  static constexpr bool kRefusesShortFrame = true;
  // Without deltas the ring has one row, so a delta update is refused (kBadIndex).
  static constexpr bool kDeltasNeedDeltaMode = true;

  static u32 stride(const Param* p) { return (static_cast<u32>(p->features) + 1) & ~1u; }
  static Layout layout(const Param* p) {
    const u32 length = static_cast<u32>(p->length);
    const u32 frame = (4 * length + 7) & ~7u;
    return {{frame, frame, kFftSize * sizeof(float), kBins * sizeof(float), kBands * sizeof(float),
             (p->deltaMode != 0 ? kRingRows : 1) * stride(p) * static_cast<u32>(sizeof(float))}};
  }
  // The buffers in order; the whole work area starts cleared.
  static void place(State* st, const Param* p, u8* work, const Layout& l) {
    st->rowStride = static_cast<u16>(stride(p));
    float* buffers[kBuffers];
    for (int k = 0; k < kBuffers; ++k) buffers[k] = reinterpret_cast<float*>(work + l.offset(k));
    st->frame = buffers[0];
    st->preprocessed = buffers[1];
    st->fft = buffers[2];
    st->spectrum = buffers[3];
    st->bands = buffers[4];
    st->ring = buffers[5];
    std::memset(work, 0, l.total());
  }
  static void reset(State* st) { st->previousSample = 0.0f; }
  static bool gate_drops(State*, const Sample*) { return false; }
  // The spectral steps in order, then the scaling.
  static u32 compute(State* st) {
    const u32 r = fSP_PreProcessing(st);
    if (r != kOk) return r;
    fSP_FFT(st);
    fSP_GetPowerSpectrum(st);
    fSP_GetFilterBank(st);
    fSP_GetLogFilterBank(st);
    fSP_GetCepstrum(st);
    return FeatureExtraction_adjust_feature_f(st);
  }
};

template <class B>
bool params_ok(const typename B::Param* p) {
  return config_ok(p->shift, p->length, p->features, p->deltaMode);
}

template <class B>
u32 get_buffer_size(const typename B::Param* params, i16 k, u32* size) {
  if (params == nullptr || size == nullptr) return kNull;
  if (k < 0 || k >= kBuffers) return kBadIndex;
  if (!params_ok<B>(params)) return kBadFrame;
  *size = B::layout(params).size[k];
  return kOk;
}

template <class B>
u32 get_total_buffer_size(const typename B::Param* params, u32* size) {
  if (params == nullptr || size == nullptr) return kNull;
  if (!params_ok<B>(params)) return kBadFrame;
  *size = B::layout(params).total();
  return kOk;
}

template <class B>
u8* get_buffer_ptr(const typename B::Param* params, u8* work, i32 k) {
  if (params == nullptr || !params_ok<B>(params)) return nullptr;
  return buffer_ptr(B::layout(params), work, k);
}

template <class B>
u32 reinit(typename B::State* st) {
  if (st == nullptr) return kNull;
  st->ringIndex = 0;
  st->frameCounter = -2;
  B::reset(st);
  return kOk;
}

template <class B>
u32 init(typename B::State* st, const typename B::Param* params, u8* work) {
  if (st == nullptr || params == nullptr || work == nullptr || params->window == nullptr) return kNull;
  if (!aligned(work, B::kWorkAlign)) return kNull;
  if (!params_ok<B>(params)) return kBadFrame;
  st->shift = params->shift;
  st->length = params->length;
  st->features = params->features;
  st->window = params->window;
  st->deltaMode = params->deltaMode;
  B::place(st, params, work, B::layout(params));
  return reinit<B>(st);
}

template <class B>
u32 stop(const typename B::State* st) {
  return st == nullptr ? kNull : kOk;
}

template <class B>
u32 build_one_block(typename B::State* st, const typename B::Sample* block) {
  if (st == nullptr || block == nullptr) return kNull;
  if (B::kRefusesShortFrame && st->length < static_cast<i32>(st->shift)) return kBadFrame;
  shift_in(st->frame, st->length, block, st->shift);
  return kOk;
}

template <class B>
u32 compute_feature(typename B::State* st) {
  if (st == nullptr) return kNull;
  return B::compute(st);
}

template <class B>
u32 compute_delta(typename B::State* st, i32 row, i32 from, i32 to) {
  if (st == nullptr) return kNull;
  if ((B::kDeltasNeedDeltaMode && st->deltaMode == 0) || !delta_range_ok(st->features, from, to)) return kBadIndex;
  regression_update<typename B::Delta>(st->ring, st->rowStride, row, from, to);
  return kOk;
}

// The static values of one block, no deltas.
template <class B, typename Value>
u32 static_values(typename B::State* st, const typename B::Sample* block, Value** features) {
  if (st == nullptr || block == nullptr || features == nullptr) return kNull;
  build_one_block<B>(st, block);
  const u32 r = compute_feature<B>(st);
  if (r != kOk) return r;
  *features = current_row(st);
  return kOk;
}

template <class B>
auto pipeline_steps(typename B::State* st, const typename B::Sample* block) {
  return std::pair{[st, block] { build_one_block<B>(st, block); }, [st] { compute_feature<B>(st); }};
}

// One block of the delta pipeline.
template <class B, typename Value>
u32 with_deltas(typename B::State* st, const typename B::Sample* block, Value** features) {
  if (st == nullptr || block == nullptr || features == nullptr) return kNull;
  if (st->features != kWithDeltas) return kBadFrame;
  const auto [build, compute] = pipeline_steps<B>(st, block);
  return delta_block<typename B::Delta>(st, build, compute, features);
}

template <class B, typename Value>
u32 extract_feature(typename B::State* st, const typename B::Sample* block, Value** features) {
  if (st == nullptr || block == nullptr || features == nullptr) return kNull;
  if (B::gate_drops(st, block)) return kMoreData;
  if (st->length != 480 && st->length != 320) return kBadFrame;
  if (st->deltaMode == 0) return static_values<B>(st, block, features);
  return with_deltas<B>(st, block, features);
}

}  // namespace

}  // namespace gmm::mfcc

using gmm::mfcc::FixedFrontEnd;
using gmm::mfcc::FloatFrontEnd;
namespace mfcc = gmm::mfcc;

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

u32 FeatureExtraction_getBufferSize(const _FeatureExtractionParamType* params, i16 k, u32* size) {
  return mfcc::get_buffer_size<FixedFrontEnd>(params, k, size);
}

u32 FeatureExtraction_getTotalBufferSize(const _FeatureExtractionParamType* params, u32* size) {
  return mfcc::get_total_buffer_size<FixedFrontEnd>(params, size);
}

u8* FeatureExtraction_getBufferPtr(const _FeatureExtractionParamType* params, u8* work, i32 k) {
  return mfcc::get_buffer_ptr<FixedFrontEnd>(params, work, k);
}

u32 FeatureExtraction_init(_FeatureExtractionDataType* state, const _FeatureExtractionParamType* params, u8* work) {
  return mfcc::init<FixedFrontEnd>(state, params, work);
}

u32 FeatureExtraction_reinit(_FeatureExtractionDataType* state) { return mfcc::reinit<FixedFrontEnd>(state); }

u32 FeatureExtraction_stop(_FeatureExtractionDataType* state) { return mfcc::stop<FixedFrontEnd>(state); }

u32 FeatureExtraction_build_one_block(_FeatureExtractionDataType* state, const i16* block) {
  return mfcc::build_one_block<FixedFrontEnd>(state, block);
}

u32 FeatureExtraction_compute_feature(_FeatureExtractionDataType* state) {
  return mfcc::compute_feature<FixedFrontEnd>(state);
}

u32 FeatureExtraction_compute_delta(_FeatureExtractionDataType* state, i32 row, i32 from, i32 to) {
  return mfcc::compute_delta<FixedFrontEnd>(state, row, from, to);
}

u32 FeatureExtraction_extract_feature_with_delta_delta(_FeatureExtractionDataType* state, const i16* block,
                                                       i16** features) {
  return mfcc::with_deltas<FixedFrontEnd>(state, block, features);
}

u32 FeatureExtraction_extract_feature_mfcc_only(_FeatureExtractionDataType* state, const i16* block,
                                                i16** features) {
  return mfcc::static_values<FixedFrontEnd>(state, block, features);
}

u32 FeatureExtraction_extract_feature(_FeatureExtractionDataType* state, const i16* block, i16** features) {
  return mfcc::extract_feature<FixedFrontEnd>(state, block, features);
}

u32 FeatureExtraction_first_cepstrum_ready(const _FeatureExtractionDataType* state) {
  if (state == nullptr) return mfcc::kNull;
  if (state->gateArmed) return mfcc::kNotFirstCepstrum;
  return state->frameCounter == 1 ? mfcc::kFirstCepstrum : mfcc::kNotFirstCepstrum;
}

// ---- Float build -------------------------------------------------------------------------

u32 FeatureExtraction_getBufferSize_f(const _FeatureExtractionParamType_f* params, i16 k, u32* size) {
  return mfcc::get_buffer_size<FloatFrontEnd>(params, k, size);
}

u32 FeatureExtraction_getTotalBufferSize_f(const _FeatureExtractionParamType_f* params, u32* size) {
  return mfcc::get_total_buffer_size<FloatFrontEnd>(params, size);
}

u8* FeatureExtraction_getBufferPtr_f(const _FeatureExtractionParamType_f* params, u8* work, i32 k) {
  return mfcc::get_buffer_ptr<FloatFrontEnd>(params, work, k);
}

u32 FeatureExtraction_init_f(_FeatureExtractionDataType_f* state, const _FeatureExtractionParamType_f* params,
                             u8* work) {
  return mfcc::init<FloatFrontEnd>(state, params, work);
}

u32 FeatureExtraction_reinit_f(_FeatureExtractionDataType_f* state) { return mfcc::reinit<FloatFrontEnd>(state); }

u32 FeatureExtraction_stop_f(_FeatureExtractionDataType_f* state) { return mfcc::stop<FloatFrontEnd>(state); }

u32 FeatureExtraction_build_one_block_f(_FeatureExtractionDataType_f* state, const float* block) {
  return mfcc::build_one_block<FloatFrontEnd>(state, block);
}

u32 FeatureExtraction_compute_feature_f(_FeatureExtractionDataType_f* state) {
  return mfcc::compute_feature<FloatFrontEnd>(state);
}

u32 FeatureExtraction_compute_delta_f(_FeatureExtractionDataType_f* state, i32 row, i32 from, i32 to) {
  return mfcc::compute_delta<FloatFrontEnd>(state, row, from, to);
}

u32 FeatureExtraction_prologue_f(_FeatureExtractionDataType_f* state, const float* block, float** features) {
  if (state == nullptr || block == nullptr || features == nullptr) return mfcc::kNull;
  if (state->deltaMode == 0 || state->features != mfcc::kWithDeltas) return mfcc::kBadFrame;
  const auto [build, compute] = mfcc::pipeline_steps<FloatFrontEnd>(state, block);
  return mfcc::startup_block<mfcc::FloatDelta>(state, build, compute, features);
}

u32 FeatureExtraction_extract_feature_f(_FeatureExtractionDataType_f* state, const float* block,
                                        float** features) {
  return mfcc::extract_feature<FloatFrontEnd>(state, block, features);
}

}  // extern "C"
