// Speech front end. Per block: start gate, sample history, FFT input (mean removal and
// pre-emphasis in mode 0, 2^-15 scaling in modes 2..4, Hamming window), 512-point FFT, then the
// mode's features; mode 0 adds deltas and delta-deltas over a 9-row cepstral ring and delivers
// the frame four blocks back.
#include "nn/frontend/mfcc.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/kernels/fft.h"
#include "nn/kernels/vector_ops.h"

namespace {

constexpr i32 kHistory = 480;
constexpr i32 kFftSize = 512;
constexpr i32 kBins = 256;
constexpr i32 kRingRows = 9;
constexpr i32 kStatics = 13;  // c1..c12, c0
constexpr i32 kFeatureDims[5] = {38, 40, 40, 40, 514};

inline bool valid_mode(i32 mode) { return mode >= 0 && mode <= 4; }

inline i32 wrapping_inc(i32 v) { return static_cast<i32>(static_cast<u32>(v) + 1u); }

inline i32 ring_row(i32 i) { return ((i % kRingRows) + kRingRows) % kRingRows; }

// The 512-float FFT input: the first 2048-byte boundary in the work area (never past its end,
// since the area is 4096 bytes long). Taken from the record itself, not from the stored pointer.
float* fft_input(Mfcc_V2P1* m) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(m->fft_area);
  return reinterpret_cast<float*>((p + 2047u) & ~uintptr_t{2047});
}

// Band energies over the first 256 bins; a run is cut at the last bin (the 40-band bank's last
// run lists bin 256 with weight 0).
void filter_bank(const float* power, const i32* start, const i32* len, const i32* offset, const float* w, i32 bands,
                 float* out) {
  for (i32 b = 0; b < bands; ++b) {
    i32 n = len[b];
    if (n > kBins - start[b]) n = kBins - start[b];
    float e = 0.0f;
    for (i32 j = 0; j < n; ++j) e += power[start[b] + j] * w[offset[b] + j];
    out[b] = e;
  }
}

// Regression over rows a, b (before) and c, d (after) of the ring, 13 columns from src to dst
// of row `row`: (-2 v[a] - v[b] + v[c] + 2 v[d]) x 0.1.
void delta_rows(Mfcc_V2P1* m, i32 row, i32 a, i32 b, i32 c, i32 d, i32 src, i32 dst) {
  float(*ring)[39] = m->ring;
  for (i32 k = 0; k < kStatics; ++k) {
    const i32 s = src + k;
    ring[row][dst + k] = ((((-2.0f * ring[a][s]) - ring[b][s]) + ring[c][s]) + 2.0f * ring[d][s]) * 0.1f;
  }
}

void compute_delta(Mfcc_V2P1* m, i32 row, i32 src, i32 dst) {
  delta_rows(m, row, ring_row(row - 2), ring_row(row - 1), ring_row(row + 1), ring_row(row + 2), src, dst);
}

// The same at the start of the stream: rows before the first are replaced by row 0.
void compute_delta_at_start(Mfcc_V2P1* m, i32 row, i32 src, i32 dst) {
  auto first = [](i32 i) { return i < 0 ? 0 : ring_row(i); };
  delta_rows(m, row, first(row - 2), first(row - 1), ring_row(row + 1), ring_row(row + 2), src, dst);
}

// The 480 history values become the windowed FFT input (then 32 zeros).
void frame_input(Mfcc_V2P1* m, float* in) {
  const i32 mode = m->mode;
  if (mode == 0) {
    const float mean = vector_sum_f_v2p1(m->history, kHistory) * (1.0f / 480.0f);
    vector_sub_scalar_f_v2p1(in, m->history, kHistory, mean);
    preemphasis_f_v2p1(in, kHistory);
  } else if (mode == 1) {
    vector_copy_f_v2p1(in, m->history, kHistory);
  } else {
    vector_mul_scalar_f_v2p1(in, m->history, kHistory, 1.0f / 32768.0f);
  }
  vector_mul_vector_inplace_f_v2p1(in, hamming_window_v2p1, kHistory);
  std::memset(in + kHistory, 0, sizeof(float) * (kFftSize - kHistory));
}

// The input's real values through the 512-point complex FFT; bins 0..255 to the spectrum.
void realfft(const float* frame, float* spectrum) {
  alignas(32) float x[2 * kFftSize];
  alignas(32) float work[2 * kFftSize];
  for (i32 i = 0; i < kFftSize; ++i) {
    x[2 * i] = frame[i];
    x[2 * i + 1] = 0.0f;
  }
  fft_v2p1(x, kFftSize, work);
  std::memcpy(spectrum, x, sizeof(float) * 2 * kBins);
}

// Mode 0 after the FFT: statics into ring row r, then the delta stage. Answers 0 with the 38
// features of the frame four blocks back in out, or 2.
i32 mfcc_frame(Mfcc_V2P1* m, float* out) {
  complex_vector_mag_f_v2p1(m->power, m->spectrum, kBins);
  filter_bank(m->power, mel_filter_start_v2p1, mel_filter_len_v2p1, mel_filter_offset_v2p1, mel_filter_v2p1, 22,
              m->log_bands);
  vector_log_inplace_f_v2p1(m->log_bands, 22);

  const i32 r = ring_row(m->ring_index);
  float* row = m->ring[r];
  for (i32 i = 0; i < 12; ++i) row[i] = vector_dot_f_v2p1(m->log_bands, dct_table_v2p1[i], 22) * cepstrum_weights_v2p1[i];
  row[12] = get_c0_f_v2p1(m->log_bands, 22);

  const i32 n = m->frame_counter;
  i32 answer = LAYER_NEEDS_INPUT;
  if (n == 2 || n == 3) {
    compute_delta_at_start(m, ring_row(r - 2), 0, kStatics);
  } else if (n >= 4) {
    compute_delta(m, ring_row(r - 2), 0, kStatics);
    const i32 t = ring_row(r - 4);
    if (n <= 5)
      compute_delta_at_start(m, t, kStatics, 2 * kStatics);
    else
      compute_delta(m, t, kStatics, 2 * kStatics);
    std::memcpy(out, m->ring[t], sizeof(float) * 12);
    std::memcpy(out + 12, m->ring[t] + kStatics, sizeof(float) * 2 * kStatics);
    answer = LAYER_DONE;
  }
  m->ring_index = ring_row(r + 1);
  return answer;
}

}  // namespace

namespace nn_fe {

i32 feature_dim(i32 mode) { return valid_mode(mode) ? kFeatureDims[mode] : 0; }

void pcen(const float* E, const float* alpha, const float* delta, const float* r, const float* offset, float* M,
          float* T, float* out, bool first) {
  if (out != E) vector_copy_f_v2p1(out, E, N_CHANS_MEL);
  for (i32 b = 0; b < N_CHANS_MEL; ++b) M[b] = first ? E[b] : 0.975f * M[b] + 0.025f * E[b];
  for (i32 b = 0; b < N_CHANS_MEL; ++b) T[b] = std::exp(alpha[b] * std::log(M[b] + 1e-6f));
  for (i32 b = 0; b < N_CHANS_MEL; ++b) {
    const float v = out[b] / T[b] + delta[b];
    out[b] = std::exp(r[b] * std::log(v)) - offset[b];
  }
}

}  // namespace nn_fe

extern "C" {

Mfcc_V2P1* mfcc_new_v2p1(void* buffer, u64* size, i32 mode, i32 energy_threshold) {
  if (!nn_check(size != nullptr, "size")) return nullptr;
  const u64 given = *size;
  *size = sizeof(Mfcc_V2P1);
  if (!buffer || given < sizeof(Mfcc_V2P1)) return nullptr;
  std::memset(buffer, 0, sizeof(Mfcc_V2P1));
  Mfcc_V2P1* m = static_cast<Mfcc_V2P1*>(buffer);
  m->mode = mode;
  m->energy_threshold = energy_threshold;
  return m;
}

Mfcc_V2P1* mfcc_load_v2p1(u8** cursor) {
  if (!cursor || !*cursor) return nullptr;
  Mfcc_V2P1* m = reinterpret_cast<Mfcc_V2P1*>(*cursor);
  *cursor += sizeof(Mfcc_V2P1);
  return m;
}

i32 mfcc_init_v2p1(Mfcc_V2P1* m) {
  if (!m) return 1;
  m->gate_armed = 1;
  m->band_count = m->mode >= 1 && m->mode <= 3 ? 40 : (m->mode == 4 ? 514 : 22);
  m->ring_index = 0;
  m->frame_counter = -3;
  m->discarded_frames = 0;
  m->fft_input = fft_input(m);
  return valid_mode(m->mode) ? 0 : 1;
}

i32 mfcc_process_v2p1(Mfcc_V2P1* m, const i16* pcm, float* out) {
  if (!m || !pcm || !out || !valid_mode(m->mode)) return LAYER_NEEDS_INPUT;

  if (m->gate_armed) {
    float energy = 0.0f;
    for (i32 i = 0; i < FRAME_SHIFT; ++i) energy += static_cast<float>(pcm[i] * pcm[i]);
    const i32 rms = static_cast<i32>(std::sqrt(energy * 0.00625f));
    if (rms <= m->energy_threshold) {
      m->discarded_frames = wrapping_inc(m->discarded_frames);
      return LAYER_NEEDS_INPUT;
    }
    m->gate_armed = 0;
  }

  std::memmove(m->history, m->history + FRAME_SHIFT, sizeof(float) * (kHistory - FRAME_SHIFT));
  for (i32 i = 0; i < FRAME_SHIFT; ++i) m->history[kHistory - FRAME_SHIFT + i] = static_cast<float>(pcm[i]);

  m->frame_counter = wrapping_inc(m->frame_counter);
  if (m->frame_counter < 0) return LAYER_NEEDS_INPUT;

  float* in = fft_input(m);
  frame_input(m, in);
  realfft(in, m->spectrum);

  switch (m->mode) {
    case 4:
      std::memcpy(out, m->spectrum, sizeof(float) * 2 * kBins);
      out[2 * kBins] = 0.0f;
      out[2 * kBins + 1] = 0.0f;
      return LAYER_DONE;
    case 0:
      return mfcc_frame(m, out);
    default:
      break;
  }
  complex_vector_power_f_v2p1(m->power, m->spectrum, kBins);
  filter_bank(m->power, mel_filter_start_40_v2p1, mel_filter_len_40_v2p1, mel_filter_offset_40_v2p1,
              mel_filter_40_v2p1, N_CHANS_MEL, out);
  if (m->mode == 1) {
    vector_log_inplace_f_v2p1(out, N_CHANS_MEL);
  } else if (m->mode == 2) {
    nn_fe::pcen(out, m->pcen_alpha, m->pcen.delta, m->pcen.r, m->pcen.offset, m->pcen.smoother, m->pcen.work, out,
                m->frame_counter == 0);
  }
  return LAYER_DONE;
}

i32 mfcc_get_discarded_frames_v2p1(const Mfcc_V2P1* m) { return m ? m->discarded_frames : 0; }

i32 mfcc_get_initial_delay_v2p1(const Mfcc_V2P1* m) { return m && m->mode == 0 ? 6 : 2; }

i32 mfcc_get_duration_v2p1(const Mfcc_V2P1* m) {
  if (!m) return 0;
  const u32 frames = static_cast<u32>(m->frame_counter) + 1u + static_cast<u32>(m->discarded_frames) +
                     static_cast<u32>(mfcc_get_initial_delay_v2p1(m));
  return static_cast<i32>(frames * 10u);
}

i32 mfcc_get_feature_dim_v2p1(const Mfcc_V2P1* m) {
  if (m && valid_mode(m->mode)) return kFeatureDims[m->mode];
  nn_log_assert_failed("0");
  return 0;
}

}  // extern "C"
