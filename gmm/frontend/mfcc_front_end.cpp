#include "gmm/frontend/mfcc_front_end.h"

#include <cstring>

#include "core/signal/fft_32x16.h"
#include "core/fixed/fixed_approx.h"
#include "core/signal/frontend_kernels.h"
#include "core/fixed/overflow.h"
#include "gmm/frontend/mfcc_delta.h"

namespace {

using namespace gmm::mfcc;

constexpr u32 kFftAreaBytes = 4096;
constexpr u32 kFftOutputBytes = 4112;
constexpr std::uintptr_t kFftInputAlign = 2048;

bool params_ok(const _FeatureExtractionParamType* p) {
  return config_ok(p->shift, p->length, p->features, p->deltaMode);
}

u32 row_stride(i32 features) { return static_cast<u32>((2 * features + 7) / 2) & ~3u; }

Layout layout(const _FeatureExtractionParamType* p) {
  const u32 length = static_cast<u32>(p->length), features = static_cast<u32>(p->features);
  return {{(2 * length + 7) & ~7u, kFftAreaBytes, kFftOutputBytes, kBins * sizeof(u32), kBands * sizeof(i32),
           ((features + 3) & ~3u) * 2 * kRingRows}};
}

i16* current_row(const _FeatureExtractionDataType* st) {
  return ring_row(st->ring, st->rowStride, st->ringIndex);
}

// Start gate: rms of the block under every third window value (from the second), in the
// window's Q13; the block passes when it reaches the start level.
bool loud_enough(const _FeatureExtractionDataType* st, const i16* block) {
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

}  // namespace

extern "C" {

u32 FeatureExtraction_getBufferSize(const _FeatureExtractionParamType* params, i16 k, u32* size) {
  if (params == nullptr || size == nullptr) return kNull;
  if (k < 0 || k >= kBuffers) return kBadIndex;
  if (!params_ok(params)) return kBadFrame;
  *size = layout(params).size[k];
  return kOk;
}

u32 FeatureExtraction_getTotalBufferSize(const _FeatureExtractionParamType* params, u32* size) {
  if (params == nullptr || size == nullptr) return kNull;
  if (!params_ok(params)) return kBadFrame;
  *size = layout(params).total();
  return kOk;
}

u8* FeatureExtraction_getBufferPtr(const _FeatureExtractionParamType* params, u8* work, i32 k) {
  if (params == nullptr || !params_ok(params)) return nullptr;
  return buffer_ptr(layout(params), work, k);
}

u32 FeatureExtraction_init(_FeatureExtractionDataType* state, const _FeatureExtractionParamType* params, u8* work) {
  if (state == nullptr || params == nullptr || work == nullptr || params->window == nullptr) return kNull;
  if (!aligned(work, alignof(i64))) return kNull;
  if (!params_ok(params)) return kBadFrame;
  const Layout l = layout(params);
  state->shift = params->shift;
  state->length = params->length;
  state->features = params->features;
  state->window = params->window;
  state->deltaMode = params->deltaMode;
  state->frame = reinterpret_cast<i16*>(work + l.offset(0));
  state->fftArea = work + l.offset(1);
  state->fftOutput = reinterpret_cast<i64*>(work + l.offset(2));
  state->power = reinterpret_cast<u32*>(work + l.offset(3));
  state->bands = reinterpret_cast<i32*>(work + l.offset(4));
  state->ring = reinterpret_cast<i16*>(work + l.offset(5));
  const std::uintptr_t area = reinterpret_cast<std::uintptr_t>(state->fftArea);
  state->fftInput = reinterpret_cast<i32*>(state->fftArea + (((area + kFftInputAlign - 1) & ~(kFftInputAlign - 1)) - area));
  state->rowStride = static_cast<u16>(row_stride(params->features));
  state->startLevel = params->startLevel;
  // The frame and the ring start defined: nothing reads values the work area happened to hold.
  std::memset(state->frame, 0, l.size[0]);
  std::memset(state->ring, 0, l.size[5]);
  return FeatureExtraction_reinit(state);
}

u32 FeatureExtraction_reinit(_FeatureExtractionDataType* state) {
  if (state == nullptr) return kNull;
  state->ringIndex = 0;
  state->frameCounter = -2;
  state->gateArmed = 1;
  return kOk;
}

u32 FeatureExtraction_stop(_FeatureExtractionDataType* state) { return state == nullptr ? kNull : kOk; }

u32 FeatureExtraction_build_one_block(_FeatureExtractionDataType* state, const i16* block) {
  if (state == nullptr || block == nullptr) return kNull;
  shift_in(state->frame, state->length, block, state->shift);
  return kOk;
}

u32 FeatureExtraction_compute_feature(_FeatureExtractionDataType* state) {
  if (state == nullptr) return kNull;
  const i32 n = state->length;
  if (n < 1 || n > kFftSize) return kBadFrame;
  i32* in = state->fftInput;
  if (n == 480)
    load_frame<480>(in, state->frame);
  else if (n == 320)
    load_frame<320>(in, state->frame);
  else
    load_frame(in, state->frame, n);
  kenvarLib_preprocess(in, static_cast<i16>(n), state->window);
  // The 512 samples read as 256 complex pairs (sample 2i real, 2i + 1 imaginary).
  kenvarLib_rfft_32x16(reinterpret_cast<const i64*>(in), kFftSize, KenvarLib_Wt1, KenvarLib_Wt2, state->fftOutput);
  kenvarLib_get_power_spectrum(state->fftOutput, state->power);
  kenvarLib_get_filter_bank(state->power, state->bands);
  kenvarLib_log_filter_bank(state->bands);
  i16* row = current_row(state);
  kenvarLib_DCT(state->bands, row);
  kenvarLib_weight_cepstrum(row);
  row[kCepstra] = kenvarLib_get_c0(state->bands);
  return kOk;
}

u32 FeatureExtraction_compute_delta(_FeatureExtractionDataType* state, i32 row, i32 from, i32 to) {
  if (state == nullptr) return kNull;
  if (!delta_range_ok(state->features, from, to)) return kBadIndex;
  regression_update<FixedDelta>(state->ring, state->rowStride, row, from, to);
  return kOk;
}

u32 FeatureExtraction_extract_feature_with_delta_delta(_FeatureExtractionDataType* state, const i16* block,
                                                       i16** features) {
  if (state == nullptr || block == nullptr || features == nullptr) return kNull;
  if (state->features != kWithDeltas) return kBadFrame;
  return delta_block<FixedDelta>(
      state, [&] { FeatureExtraction_build_one_block(state, block); },
      [&] { FeatureExtraction_compute_feature(state); }, features);
}

u32 FeatureExtraction_extract_feature_mfcc_only(_FeatureExtractionDataType* state, const i16* block,
                                                i16** features) {
  if (state == nullptr || block == nullptr || features == nullptr) return kNull;
  FeatureExtraction_build_one_block(state, block);
  const u32 r = FeatureExtraction_compute_feature(state);
  if (r != kOk) return r;
  *features = current_row(state);
  return kOk;
}

u32 FeatureExtraction_extract_feature(_FeatureExtractionDataType* state, const i16* block, i16** features) {
  if (state == nullptr || block == nullptr || features == nullptr) return kNull;
  if (state->gateArmed) {
    if (!loud_enough(state, block)) return kMoreData;
    state->gateArmed = 0;
  }
  if (state->length != 480 && state->length != 320) return kBadFrame;
  if (state->deltaMode == 0) return FeatureExtraction_extract_feature_mfcc_only(state, block, features);
  return FeatureExtraction_extract_feature_with_delta_delta(state, block, features);
}

u32 FeatureExtraction_first_cepstrum_ready(const _FeatureExtractionDataType* state) {
  if (state == nullptr) return kNull;
  if (state->gateArmed) return 1;
  return state->frameCounter == 1 ? 0 : 1;
}

}  // extern "C"
