// Feature extraction of the speaker verifier.
#include "neural/vop2_features/vop2_features.h"

#include <cmath>
#include <cstring>

#include "core/signal/fft_32x16.h"

namespace {

// Turns 16-bit audio into normalised feature rows in two stages that share one state and its
// caller-supplied workspace. While audio arrives, process appends it and computes level, log
// energy and power spectrum for each newly completed frame. Finalize then labels speech, derives
// cepstra from the stored spectra, filters them over time, appends two orders of deltas and
// normalises the columns. Init lays out the buffers and reinit clears them, so both have to come
// before the first audio.
constexpr int kRowBytes = VOP2_FE_MAX_FRAMES * 8;  // a row table of 400 pointers

// Carves the next piece off the workspace by advancing p. It adds no alignment padding, so the
// order and sizes of the pieces decide how each one is aligned.
template <class T>
T* take(u8*& p, size_t bytes) {
  T* r = reinterpret_cast<T*>(p);
  p += bytes;
  return r;
}

// A row table and its rows.
float** take_rows(u8*& p, int width) {
  float** rows = take<float*>(p, kRowBytes);
  for (int t = 0; t < VOP2_FE_MAX_FRAMES; ++t) rows[t] = take<float>(p, sizeof(float) * width);
  return rows;
}

void clear_rows(float** rows, int width) {
  for (int t = 0; t < VOP2_FE_MAX_FRAMES; ++t) std::memset(rows[t], 0, sizeof(float) * width);
}

}  // namespace

extern "C" {

// The pieces add up to exactly VOP2_FE_WORKSPACE_BYTES; the spectra, for instance, take 3200 bytes
// of row pointers plus 400 * 256 * 4 = 409600 of data. Every row table starts at a multiple of 8,
// so an 8-byte aligned workspace keeps the pointers aligned. Nothing is cleared here.
u32 Zazaridiru2_feature_extraction_init(Vop2FeatureExtractionDataType* st, void* workspace, u32* size) {
  if (size) *size = VOP2_FE_WORKSPACE_BYTES;
  if (!st || !workspace) return VOP2_FE_OK;
  u8* p = static_cast<u8*>(workspace);
  st->samples = take<i16>(p, 2 * VOP2_FE_MAX_SAMPLES);
  st->preemph = take<float>(p, 4 * VOP2_FE_FRAME);
  st->fft_in = take<i32>(p, 4 * VOP2_FE_FRAME);
  st->fft_out = take<i32>(p, 4 * 1028);
  st->spectra = take_rows(p, VOP2_FE_BINS);
  st->band_energies = take<float>(p, 4 * VOP2_FE_BANDS);
  st->cepstra = take_rows(p, VOP2_FE_CEPS);
  st->levels = take<float>(p, 4 * VOP2_FE_MAX_FRAMES);
  st->sort_buffer = take<float>(p, 4 * VOP2_FE_MAX_FRAMES);
  st->speech = take<u16>(p, 2 * VOP2_FE_MAX_FRAMES);
  st->features = take_rows(p, VOP2_FE_DIM);
  st->normalised = take_rows(p, VOP2_FE_DIM);
  return VOP2_FE_OK;
}

u32 Zazaridiru2_feature_extraction_reinit(Vop2FeatureExtractionDataType* st, i32 mode) {
  st->buffered_samples = 0;
  st->available_frames = 0;
  st->spectrum_frames = 0;
  st->finalised_frames = 0;
  std::memset(st->samples, 0, 2 * VOP2_FE_MAX_SAMPLES);
  std::memset(st->fft_in, 0, 4 * VOP2_FE_FRAME);
  std::memset(st->fft_out, 0, 4 * 1028);
  clear_rows(st->spectra, VOP2_FE_BINS);
  clear_rows(st->cepstra, VOP2_FE_CEPS);
  clear_rows(st->features, VOP2_FE_DIM);
  clear_rows(st->normalised, VOP2_FE_DIM);
  std::memset(st->band_energies, 0, 4 * VOP2_FE_BANDS);
  std::memset(st->levels, 0, 4 * VOP2_FE_MAX_FRAMES);
  std::memset(st->speech, 0, 2 * VOP2_FE_MAX_FRAMES);
  std::memset(st->rasta, 0, sizeof st->rasta);
  st->mode = static_cast<u32>(mode);
  st->max_speech_frames = VOP2_FE_MAX_SPEECH;
  // Mode 0 demands more non-speech frames and keeps leading silence; other modes drop silence
  // until the first audible block.
  st->min_nonspeech_frames = mode == 0 ? 10 : 5;
  st->nonspeech_fraction = mode == 0 ? 0.6f : 0.4f;
  st->skip_silence = mode != 0 ? 1u : 0u;
  return VOP2_FE_OK;
}

u32 Zazaridiru2_check_rms(const i16* samples, i32 count) {
  if (count <= 0) return 0;
  float sum = 0.0f;
  for (i32 i = 0; i < count; ++i) sum += static_cast<float>(samples[i]) * static_cast<float>(samples[i]);
  // The conversion truncates, so an RMS below 1 counts as silence: 159 samples of magnitude 1 and
  // one zero give 0.997, hence 0.
  return static_cast<u32>(std::sqrt(sum / static_cast<float>(count)));
}

u32 Zazaridiru2_copyBuffer(Vop2FeatureExtractionDataType* st, const i16* samples, i32 count) {
  if (count < 0 || !samples) count = 0;
  const i32 room = VOP2_FE_MAX_SAMPLES - st->buffered_samples;
  // Audio beyond the buffer's room is dropped without a distinct return code.
  if (count > room) count = room;
  if (st->skip_silence) {
    i32 from = -1;
    // Only whole blocks of 160 samples are tested. If none is audible the entire call is
    // discarded, including a shorter tail; otherwise copying starts at the first audible block and
    // later silence is kept.
    for (i32 b = 0; b + 160 <= count; b += 160) {
      if (Zazaridiru2_check_rms(samples + b, 160) > 0) {
        from = b;
        break;
      }
    }
    if (from < 0) return VOP2_FE_SKIPPED;
    st->skip_silence = 0;
    samples += from;
    count -= from;
  }
  if (count > 0) std::memcpy(st->samples + st->buffered_samples, samples, sizeof(i16) * static_cast<size_t>(count));
  st->buffered_samples += count;
  // Each frame spans two hops, hence the minus 1: 1000 samples give 1000 / 256 - 1 = 2 frames, the
  // last ending at sample 768. The full buffer gives 399, within the 400 rows.
  st->available_frames = st->buffered_samples < VOP2_FE_HOP ? 0 : st->buffered_samples / VOP2_FE_HOP - 1;
  return VOP2_FE_OK;
}

void Zazaridiru2_prepareOneFrame(Vop2FeatureExtractionDataType* st, i32 frame) {
  const i16* x = st->samples + VOP2_FE_HOP * frame;
  for (int n = 0; n < VOP2_FE_FRAME; ++n) st->preemph[n] = static_cast<float>(x[n]);
}

void Zazaridiru2_preemphasis(Vop2FeatureExtractionDataType* st, i32 frame) {
  float* y = st->preemph;
  float m1 = 0.0f, m2 = 0.0f;
  for (int n = 0; n < VOP2_FE_FRAME; ++n) {
    const float q = y[n] / 4.0f;
    m1 += q;
    m2 += q * q;
  }
  m1 /= 512.0f;
  m2 /= 512.0f;
  // The level is the variance of the raw frame in dB, so a constant offset does not count. It has
  // to be taken before the samples are overwritten below.
  st->levels[frame] = 10.0f * std::log10(std::fmax(m2 - m1 * m1, 1e-5f));
  // Running from the end down keeps y[n - 1] unfiltered when y[n] needs it.
  for (int n = VOP2_FE_FRAME - 1; n >= 1; --n) y[n] = 8.0f * y[n] - 0.97f * 8.0f * y[n - 1];
  y[0] = 0.03f * (8192.0f * y[0]);
  float e = 0.0f;
  for (int n = 0; n < VOP2_FE_FRAME; ++n) e += y[n] * y[n];
  // Slot 0 of the cepstra holds the log energy, taken before windowing; the DCT later fills slots
  // 1 to 19.
  st->cepstra[frame][0] = std::log(std::fmax(e, 1e-5f));
  for (int n = 0; n < VOP2_FE_FRAME; ++n) st->fft_in[n] = static_cast<i32>(4.0f * y[n] * vop2_hann_window[n]);
}

void Zazaridiru2_fft(Vop2FeatureExtractionDataType* st) {
  kenvarLib_rfft_32x16(reinterpret_cast<const i64*>(st->fft_in), VOP2_FE_FRAME, KenvarLib_Wt1, KenvarLib_Wt2,
                       reinterpret_cast<i64*>(st->fft_out));
}

void Zazaridiru2_powerSpectrum(Vop2FeatureExtractionDataType* st, i32 frame) {
  float* p = st->spectra[frame];
  for (int k = 0; k < VOP2_FE_BINS; ++k) {
    // The shift takes out the factor 4 applied to the FFT input. Bins are 16000 / 512 = 31.25 Hz
    // apart, and the one at 8 kHz is not stored.
    const float re = static_cast<float>(st->fft_out[2 * k] >> 2);
    const float im = static_cast<float>(st->fft_out[2 * k + 1] >> 2);
    p[k] = re * re + im * im;
  }
}

u32 Zazaridiru2_feature_extraction_process(Vop2FeatureExtractionDataType* st, const i16* samples, i32 count) {
  const u32 r = Zazaridiru2_copyBuffer(st, samples, count);
  // spectrum_frames persists between calls, so each frame is computed once, as soon as its 512
  // samples are present.
  for (; st->spectrum_frames < st->available_frames; ++st->spectrum_frames) {
    const i32 t = st->spectrum_frames;
    Zazaridiru2_prepareOneFrame(st, t);
    Zazaridiru2_preemphasis(st, t);
    Zazaridiru2_fft(st);
    Zazaridiru2_powerSpectrum(st, t);
  }
  return r;
}

void swap(float* a, float* b) {
  const float t = *a;
  *a = *b;
  *b = t;
}

// An insertion sort that reorders the caller's array, so callers pass a copy if the order matters.
// k counts from 1.
float kthSmallest(float* values, i32, u32 last, i32 k) {
  for (u32 i = 1; i <= last; ++i) {
    for (u32 j = i; j > 0 && values[j - 1] > values[j]; --j) ::swap(&values[j - 1], &values[j]);
  }
  return values[k - 1];
}

void Zazaridiru2_feature_extraction_calculateVadBatch(Vop2FeatureExtractionDataType* st) {
  const i32 f = st->spectrum_frames;
  if (f <= 0) return;
  // Starting at 0 means the relative threshold never falls below -25 dB, however quiet the
  // utterance is.
  float top = 0.0f;
  for (i32 t = 0; t < f; ++t) {
    st->sort_buffer[t] = st->levels[t];
    top = std::fmax(top, st->levels[t]);
  }
  i32 speech = 0;
  for (i32 t = 0; t < f; ++t) {
    const float l = st->levels[t];
    st->speech[t] = (l > -75.0f && l >= top - 25.0f) ? 1 : 0;
    speech += st->speech[t];
  }
  // The first labelling stands if it leaves enough non-speech frames and not too much speech.
  // Otherwise a rank-based threshold replaces it.
  if (f - speech >= st->min_nonspeech_frames && speech <= st->max_speech_frames) return;
  i32 k = static_cast<i32>(st->nonspeech_fraction * static_cast<float>(f));
  if (k < st->min_nonspeech_frames) k = st->min_nonspeech_frames;
  // Raises k until at most max_speech_frames lie above the threshold. Outside mode 0, 399 frames
  // first give k = 159, which would leave 240, so k becomes 199.
  if (f - k > st->max_speech_frames) k = f - st->max_speech_frames;
  if (k > f) k = f;  // a short utterance takes its threshold from its own levels
  const float threshold = ::kthSmallest(st->sort_buffer, 0, static_cast<u32>(f - 1), k);
  for (i32 t = 0; t < f; ++t) {
    const float l = st->levels[t];
    // The strict comparison excludes frames equal to the threshold. When k equals f the threshold
    // is the loudest level and no frame is speech, which CMVN then reports.
    st->speech[t] = (l > -75.0f && l > threshold) ? 1 : 0;
  }
}

void Zazaridiru2_log_filterbank(Vop2FeatureExtractionDataType* st, i32 frame) {
  const float* p = st->spectra[frame];
  for (int b = 0; b < VOP2_FE_BANDS; ++b) {
    const int first = vop2_band_bins[b][0];
    const int n = vop2_band_bins[b][1] - first;
    float s = 0.0f;
    for (int j = 0; j < n; ++j) s += vop2_band_weights[b][j] * p[first + j];
    st->band_energies[b] = std::log(s + 1e-5f);
  }
}

void Zazaridiru2_orthogonal_dct(Vop2FeatureExtractionDataType* st, i32 frame) {
  float* c = st->cepstra[frame];
  for (int i = 1; i < VOP2_FE_CEPS; ++i) {
    float s = 0.0f;
    for (int n = 0; n < VOP2_FE_BANDS; ++n) s += st->band_energies[n] * vop2_dct_cos[i][n];
    // 2 * 0.1118034 is sqrt(2 / 40), the orthonormal scale for 40 bands.
    c[i] = 2.0f * 0.1118034f * s;
  }
}

// Filters each cepstral column over time with taps 0.2, 0.1, 0, -0.1, -0.2 and feedback 0.94. The
// taps sum to 0, so a constant offset in a column, such as a fixed channel, fades out.
void Zazaridiru2_feature_extraction_applyRastaFilterBatch(Vop2FeatureExtractionDataType* st) {
  const i32 f = st->spectrum_frames;
  float** x = st->cepstra;
  for (int c = 0; c < VOP2_FE_CEPS; ++c) {
    float* s = st->rasta[c];
    // Loads the delay line with the first four frames, on top of the zeros left by reinit. Frame 4
    // then yields 0.2 x4 + 0.1 x3 - 0.1 x1 - 0.2 x0.
    s[0] += -0.2f * x[0][c] - 0.1f * x[1][c] + 0.1f * x[3][c];
    s[1] += -0.2f * x[1][c] - 0.1f * x[2][c];
    s[2] += -0.2f * x[2][c] - 0.1f * x[3][c];
    s[3] += -0.2f * x[3][c];
    for (i32 t = 0; t < 4 && t < f; ++t) st->features[t][c] = 0.0f;
    const i32 from = st->finalised_frames > 4 ? st->finalised_frames : 4;
    for (i32 t = from; t < f; ++t) {
      const float v = x[t][c];
      const float y = s[0] + 0.2f * v;
      // The four updates depend on their order, since each reads the next slot before that slot is
      // overwritten.
      s[0] = 0.1f * v + s[1] + 0.94f * y;
      s[1] = s[2];
      s[2] = s[3] - 0.1f * v;
      s[3] = -0.2f * v;
      st->features[t][c] = y;
    }
  }
}

// Pass 0 reads columns 0-19 and writes 20-39; pass 1 reads those and writes 40-59. Input and
// output columns never overlap, so src and dst may be the same rows. Frames past either end repeat
// the edge frame. The result is not scaled to a slope: a rise of 1 per frame gives 4.
void Zazaridiru2_calculateDeltaCore(float** src, float** dst, i32 frames, i32 pass) {
  const int in = pass == 0 ? 0 : VOP2_FE_CEPS;
  const int out = in + VOP2_FE_CEPS;
  auto at = [frames](i32 t) { return t < 0 ? 0 : (t >= frames ? frames - 1 : t); };
  for (i32 t = 0; t < frames; ++t) {
    const float* p1 = src[at(t + 1)];
    const float* p2 = src[at(t + 2)];
    const float* p3 = src[at(t + 3)];
    const float* m1 = src[at(t - 1)];
    const float* m2 = src[at(t - 2)];
    const float* m3 = src[at(t - 3)];
    for (int c = 0; c < VOP2_FE_CEPS; ++c) {
      dst[t][out + c] = 0.25f * p3[in + c] + 0.5f * p2[in + c] + 0.25f * p1[in + c] - 0.25f * m1[in + c] -
                        0.5f * m2[in + c] - 0.25f * m3[in + c];
    }
  }
}

void Zazaridiru2_feature_extraction_calculateDeltaDelta2(Vop2FeatureExtractionDataType* st) {
  Zazaridiru2_calculateDeltaCore(st->features, st->features, st->spectrum_frames, 0);
  Zazaridiru2_calculateDeltaCore(st->features, st->features, st->spectrum_frames, 1);
}

u32 Zazaridiru2_feature_extraction_calculateCMVN(Vop2FeatureExtractionDataType* st) {
  const i32 f = st->spectrum_frames;
  if (f == 0) return VOP2_FE_NO_FRAME;
  i32 speech = 0;
  for (i32 t = 0; t < f; ++t) speech += st->speech[t] ? 1 : 0;
  if (speech == 0) return VOP2_FE_NO_SPEECH;
  for (int c = 0; c < VOP2_FE_DIM; ++c) {
    float s1 = 0.0f, s2 = 0.0f;
    for (i32 t = 0; t < f; ++t) {
      if (!st->speech[t]) continue;
      const float v = st->features[t][c];
      s1 += v;
      s2 += v * v;
    }
    const float mean = s1 / static_cast<float>(speech);
    const float var = s2 / static_cast<float>(speech) - mean * mean;
    // Rounding can leave a constant column slightly negative: that is a deviation of 0 too.
    const float dev = var > 0.0f ? std::sqrt(var) : 0.0f;
    const float div = dev == 0.0f ? 1.0f : dev;
    // Mean and deviation come from speech frames alone, but every frame is normalised with them.
    for (i32 t = 0; t < f; ++t) st->normalised[t][c] = (st->features[t][c] - mean) / div;
  }
  return VOP2_FE_OK;
}

u32 Zazaridiru2_feature_extraction_finalize(Vop2FeatureExtractionDataType* st) {
  const i32 f = st->spectrum_frames;
  if (f == 0) return VOP2_FE_NO_FRAME;
  Zazaridiru2_feature_extraction_calculateVadBatch(st);
  for (i32 t = st->finalised_frames; t < f; ++t) {
    Zazaridiru2_log_filterbank(st, t);
    Zazaridiru2_orthogonal_dct(st, t);
  }
  Zazaridiru2_feature_extraction_applyRastaFilterBatch(st);
  Zazaridiru2_feature_extraction_calculateDeltaDelta2(st);
  const u32 r = Zazaridiru2_feature_extraction_calculateCMVN(st);
  if (r != VOP2_FE_OK) return r;
  st->finalised_frames = f;
  return VOP2_FE_OK;
}

u32 Zazaridiru2_feature_extraction_destroy(Vop2FeatureExtractionDataType*) { return VOP2_FE_OK; }

}  // extern "C"
