// The float front end's spectral steps: pre-processing, its own 512-point FFT, magnitudes,
// the mel bank, the log and the cepstra, and the scaling of a row.
#include "gmm/frontend/mfcc_front_end.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "gmm/frontend/float_greater.h"
#include "gmm/frontend/mfcc_delta.h"
#include "gmm/frontend/mfcc_tables.h"

namespace {

using namespace gmm::mfcc;

constexpr float kPreEmphasis = 0.97f;
constexpr float kC0Scale = 0.30151135f;  // sqrt(2/22)

float* current_row(const _FeatureExtractionDataType_f* st) { return ring_row(st->ring, st->rowStride, st->ringIndex); }

// One radix-2 decimation-in-time stage of the 256-point FFT with half-size H: the pair (a, b)
// at distance H takes the twiddle (c, s) = U32_phase_S[j 256 / H] of its position j in the
// group; t = b (c + i s), a := (a + t) / 2, b := (a - t) / 2.
template <int H>
void fft_stage(float* __restrict re, float* __restrict im) {
  float c[H], s[H];
  for (int j = 0; j < H; ++j) {
    c[j] = U32_phase_S[2 * j * (256 / H)];
    s[j] = U32_phase_S[2 * j * (256 / H) + 1];
  }
  for (int g = 0; g < 256; g += 2 * H) {
    float* ar = re + g;
    float* ai = im + g;
    float* br = re + g + H;
    float* bi = im + g + H;
    for (int j = 0; j < H; ++j) {
      const float tr = br[j] * c[j] - bi[j] * s[j], ti = bi[j] * c[j] + br[j] * s[j];
      const float xr = ar[j], xi = ai[j];
      ar[j] = (xr + tr) * 0.5f;
      ai[j] = (xi + ti) * 0.5f;
      br[j] = (xr - tr) * 0.5f;
      bi[j] = (xi - ti) * 0.5f;
    }
  }
}

// Mean removal, pre-emphasis against the previous frame's last sample, and window, for a frame
// of N samples (a constant, so that the loops vectorise).
template <int N>
u32 preprocess(_FeatureExtractionDataType_f* state) {
  const float* __restrict frame = state->frame;
  const float* __restrict w = state->window;
  float* __restrict x = state->preprocessed;
  float* __restrict y = state->fft;
  // The sum in eight interleaved partial sums, added pairwise.
  float part[8] = {};
  for (int i = 0; i < N; i += 8)
    for (int j = 0; j < 8; ++j) part[j] += frame[i + j];
  const float sum = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
  const float mean = sum / static_cast<float>(N);
  for (int i = 0; i < N; ++i) x[i] = frame[i] - mean;
  y[0] = w[0] * (x[0] - kPreEmphasis * state->previousSample);
  for (int i = 1; i < N; ++i) y[i] = w[i] * (x[i] - kPreEmphasis * x[i - 1]);
  for (int i = N; i < kFftSize; ++i) y[i] = 0.0f;
  state->previousSample = x[N - 1];
  return kOk;
}

}  // namespace

extern "C" {

void F32_c_fft(float* data) {
  for (const auto& p : TblBitRev) {
    float* a = data + p[0];
    float* b = data + p[1];
    const float re = a[0], im = a[1];
    a[0] = b[0];
    a[1] = b[1];
    b[0] = re;
    b[1] = im;
  }
  // The stages run on split real and imaginary parts (the same butterflies, vectorisable).
  alignas(16) float re[256], im[256];
  for (int i = 0; i < 256; ++i) {
    re[i] = data[2 * i];
    im[i] = data[2 * i + 1];
  }
  fft_stage<1>(re, im);
  fft_stage<2>(re, im);
  fft_stage<4>(re, im);
  fft_stage<8>(re, im);
  fft_stage<16>(re, im);
  fft_stage<32>(re, im);
  fft_stage<64>(re, im);
  fft_stage<128>(re, im);
  for (int i = 0; i < 256; ++i) {
    data[2 * i] = re[i];
    data[2 * i + 1] = im[i];
  }
}

void F32_r_fft(float* data) {
  F32_c_fft(data);
  const float z0r = data[0], z0i = data[1];
  data[0] = z0r + z0i;
  data[1] = z0r - z0i;
  // Bins k and 256 - k from Z[k] and Z[256 - k]: X[k] = E + T, X[256 - k] = conj(E - T) with
  // E = (Z[k] + conj Z[256-k]) / 2 and T = -i W^k (Z[k] - conj Z[256-k]) / 2.
  for (int k = 1; k <= 128; ++k) {
    const int m = 256 - k;
    const float ar = data[2 * k], ai = data[2 * k + 1], br = data[2 * m], bi = data[2 * m + 1];
    const float c = U32_phase_S[2 * k], s = U32_phase_S[2 * k + 1];
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
    const float dr = ar - br, di = ai + bi;
    const float tr = 0.5f * (c * di + s * dr), ti = -0.5f * (c * dr - s * di);
    data[2 * k] = er + tr;
    data[2 * k + 1] = ei + ti;
    if (k != m) {
      data[2 * m] = er - tr;
      data[2 * m + 1] = ti - ei;
    }
  }
}

u32 fSP_PreProcessing(_FeatureExtractionDataType_f* state) {
  if (state == nullptr) return kNull;
  if (state->length == 480) return preprocess<480>(state);
  if (state->length == 320) return preprocess<320>(state);
  return kBadFrame;
}

u32 fSP_FFT(_FeatureExtractionDataType_f* state) {
  if (state == nullptr) return kNull;
  F32_r_fft(state->fft);
  state->fft[1] = 0.0f;  // the Nyquist value is not used
  return kOk;
}

u32 fSP_GetPowerSpectrum(_FeatureExtractionDataType_f* state) {
  if (state == nullptr) return kNull;
  const float* __restrict f = state->fft;
  float* __restrict mag = state->spectrum;
  for (int k = 0; k < kBins; ++k) mag[k] = std::sqrt(f[2 * k] * f[2 * k] + f[2 * k + 1] * f[2 * k + 1]);
  return kOk;
}

u32 fSP_GetFilterBank(_FeatureExtractionDataType_f* state) {
  if (state == nullptr) return kNull;
  const float* w = U32_RAW_MelFBCoef;
  for (int b = 0; b < kBands; ++b) {
    float acc = 0.0f;
    for (int k = MelFBIndex_f[b][0]; k <= MelFBIndex_f[b][1]; ++k) acc += state->spectrum[k] * *w++;
    state->bands[b] = acc;
  }
  return kOk;
}

u32 fSP_GetLogFilterBank(_FeatureExtractionDataType_f* state) {
  if (state == nullptr) return kNull;
  for (int b = 0; b < kBands; ++b) {
    const float v = gmm::float_greater(1.0f, state->bands[b]) ? 1.0f : state->bands[b];
    state->bands[b] = std::log10(v);
  }
  return kOk;
}

u32 fSP_GetCepstrum(_FeatureExtractionDataType_f* state) {
  if (state == nullptr) return kNull;
  const float* band = state->bands;
  float c[kCepstra] = {};
  // Each sum runs over the bands in order; the cepstra advance side by side.
  for (int b = 0; b < kBands; ++b)
    for (int i = 0; i < kCepstra; ++i) c[i] += band[b] * U32_RAW_DCTCoef[i][b];
  float s = 0.0f;
  for (int b = 0; b < kBands; ++b) s += band[b];
  float* row = current_row(state);
  for (int i = 0; i < kCepstra; ++i) row[i] = c[i] * U32_RAW_Lifter[i];
  row[kCepstra] = kC0Scale * s;
  return kOk;
}

u32 FeatureExtraction_adjust_feature_f(_FeatureExtractionDataType_f* state) {
  if (state == nullptr) return kNull;
  float* row = current_row(state);
  for (int i = 0; i < kCepstra; ++i) row[i] *= 2.0f;
  row[kCepstra] *= 4.0f;
  return kOk;
}

}  // extern "C"
