/*
 * Turns a stream of 16-bit samples into band energies, with a record per channel for what lasts
 * between calls and a work area that is needed for one frame only. Each process call tops up the
 * window and, once it is full, runs the spectrum step and then the mel step. That order matters
 * because the mel step overwrites the spectrum with its magnitudes. A call may take fewer samples
 * than offered, so the caller advances by feature->taken.
 */
#include "neural/zad_frontend/zad_feature.h"

#include <android/log.h>

#include <cstring>

#include "core/fixed/fixed_basic.h"
#include "core/signal/fft_32x16.h"
#include "neural/zad_frontend/zad_vector_kernels.h"

namespace {

using namespace kv::fx::detail;

ZadFeatureWork* as_work(void* work) { return static_cast<ZadFeatureWork*>(work); }

}  // namespace

extern "C" {

i32 zad_feature_init(Zad_feature** feature, void*, void*, void* memory, u32 size) {
  if (size != sizeof(Zad_feature) || memory == nullptr || feature == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, "ZAD_XS", "Static memory size(%d) is not matched to the size of Zad_feature(%zd)\n",
                        static_cast<int>(size), static_cast<ptrdiff_t>(sizeof(Zad_feature)));
    return ZAD_FEATURE_BAD_SIZE;
  }
  auto* f = static_cast<Zad_feature*>(memory);
  zad_feature_reinit(f);
  *feature = f;
  return 0;
}

void zad_feature_reinit(Zad_feature* feature) { std::memset(feature, 0, sizeof *feature); }

i32 zad_feature_process(Zad_feature* feature, void* work, const i16* samples, u32 count) {
  const u32 take = count < ZAD_FRAME_SHIFT ? count : ZAD_FRAME_SHIFT;
  u32 held = feature->held < ZAD_WINDOW_LEN ? feature->held : ZAD_WINDOW_LEN;
  // A full window drops its oldest 160 samples and keeps 320, so each later frame needs 160 new
  // ones. Without new samples the window is not shifted.
  if (take > 0 && held == ZAD_WINDOW_LEN) {
    std::memmove(feature->window, feature->window + ZAD_FRAME_SHIFT, 2 * (ZAD_WINDOW_LEN - ZAD_FRAME_SHIFT));
    held -= ZAD_FRAME_SHIFT;
  }
  const u32 room = ZAD_WINDOW_LEN - held;
  // With 400 held and 160 offered, room is 80: the frame becomes ready and 80 samples are left for
  // the next call.
  const u32 copy = take < room ? take : room;
  std::memcpy(feature->window + held, samples, 2 * static_cast<size_t>(copy));
  feature->held = held + copy;
  feature->taken = copy;
  if (take < room) return ZAD_FEATURE_NEED_MORE;
  zad_feature_spectrum(feature, work);
  zad_feature_mel(feature, work);
  return ZAD_FEATURE_FRAME_READY;
}

void zad_feature_spectrum(Zad_feature* feature, void* work) {
  ZadFeatureWork* w = as_work(work);
  // (hann x 4 x) >> 13: the product stays below 2^31, far inside the saturation bound 2^44.
  for (int i = 0; i < ZAD_WINDOW_LEN; ++i) w->fft_input[i] = (zad_hann_window[i] * (i32{feature->window[i]} * 4)) >> 13;
  std::memset(w->fft_input + ZAD_WINDOW_LEN, 0, 4 * (ZAD_FFT_LEN - ZAD_WINDOW_LEN));
  // Bin 256 lands on the first input pair, which the split step has read by then.
  kenvarLib_rfft_32x16(reinterpret_cast<const i64*>(w->fft_input), ZAD_FFT_LEN, KenvarLib_Wt1, KenvarLib_Wt2,
                       reinterpret_cast<i64*>(w->spectrum));
}

void zad_feature_mel(Zad_feature* feature, void* work) {
  ZadFeatureWork* w = as_work(work);
  i32* mag = w->spectrum;
  zad_complex_vector_mag_i(mag, w->spectrum, ZAD_FFT_BINS);
  u32 ov = 0;
  for (int b = 0; b < ZAD_MEL_BANDS; ++b) {
    const i32* wt = zad_mel_filter_40 + zad_mel_filter_offset_40[b];
    const i32* m = mag + zad_mel_filter_start_40[b];
    i64 acc = 0;
    for (int j = 0; j < zad_mel_filter_len_40[b]; ++j) acc += i64{wt[j]} * m[j];
    // The band is summed in 64 bits and narrowed once, so partial sums are not clipped to 32 bits.
    feature->mel[b] = sat32_into(acc >> 4, ov);
  }
  raise_if(ov);
}

u32 zad_feature_estimate_macs(void) {
  u32 bins = 0;
  for (int b = 0; b < ZAD_MEL_BANDS; ++b) bins += static_cast<u32>(zad_mel_filter_len_40[b]);
  // With the 493 weights in use this is (10208 + 493) x 100 = 1070100.
  return (10208 + bins) * 100;
}

}  // extern "C"
