/*
 * Sums the power spectra of an utterance's speech frames, averages them, and compares the result
 * with an enrolled spectrum through four features and a support-vector score. Initialise the state
 * and load the enrolled spectrum first, then accumulate as often as needed and ask for the check
 * result last. The check averages, scales and offsets the spectra in place, so reinitialise before
 * accumulating another utterance.
 */
#include "neural/vop2_match/vop2_antispoof.h"

#include <cmath>
#include <cstring>

namespace {

u32 round8(u32 n) { return (n + 7u) & ~7u; }

// Copies bytes, so the model's integers need not be aligned.
i32 rdi(const i32* p) {
  i32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// Mean position over bins 0 to 36, counted from 1: energy in bin 4 alone gives 5. The small offset
// added by the check keeps an all-zero spectrum from dividing by zero.
float centroid(const float* x) {
  float num = 0.0f, den = 0.0f;
  for (int k = 0; k <= 36; ++k) {
    num += static_cast<float>(k + 1) * x[k];
    den += x[k];
  }
  return num / den;
}

// Both ends are included: 0 to 9 sums ten bins.
float band(const float* x, int a, int b) {
  float s = 0.0f;
  for (int k = a; k <= b; ++k) s += x[k];
  return s;
}

}  // namespace

extern "C" {

u32 AntiSpoofing_get_size(const AsModelType* model, u32* size) {
  if (!size) return VOP2_AS_BAD_ARGUMENT;
  *size = model ? round8(4u * model->dim * model->num_sv) + round8(4u * model->num_sv) : 0;
  return 0;
}

// Clears what belongs to one utterance; the model, the threshold and the enrolled spectrum stay.
u32 AntiSpoofing_reinit(AntiSpoofingDataType* st) {
  if (!st) return VOP2_AS_BAD_ARGUMENT;
  st->frames = 0;
  st->averaged = 0;
  std::memset(st->test_spectrum, 0, sizeof st->test_spectrum);
  st->energy_ratio = 0.0f;
  for (float& f : st->features) f = -1e10f;
  return 0;
}

u32 AntiSpoofing_init_vop2(const AsModelType* model, AntiSpoofingDataType* st, void* memory) {
  if (!st || !memory) return VOP2_AS_BAD_ARGUMENT;
  if (model) {
    // The score compares four features and steps through the vectors by four.
    if (model->dim != 4) return VOP2_AS_BAD_MODEL;
    const u32 n = model->num_sv;
    st->num_sv = n;
    // Q16 to float: 32768 becomes 0.5.
    st->rho = static_cast<float>(model->rho) / 65536.0f;
    st->gamma = static_cast<float>(model->gamma) / 65536.0f;
    st->coefs = static_cast<float*>(memory);
    // Same padding as in AntiSpoofing_get_size: 3 coefficients take 16 bytes, so svs start at
    // float 4.
    st->svs = st->coefs + round8(4u * n) / 4u;
    for (u32 i = 0; i < n; ++i) st->coefs[i] = static_cast<float>(rdi(model->coefs + i)) / 65536.0f;
    for (u32 i = 0; i < 4 * n; ++i) st->svs[i] = static_cast<float>(rdi(model->svs + i)) / 65536.0f;
  }
  st->flag_threshold = 0.0f;
  return AntiSpoofing_reinit(st);
}

u32 AntiSpoofing_accumulate_power_spectrum_vop2(AntiSpoofingDataType* st, const Vop2FeatureExtractionDataType* fe) {
  if (!st || !fe) return VOP2_AS_BAD_ARGUMENT;
  for (i32 t = 0; t < fe->spectrum_frames; ++t) {
    if (!fe->speech[t]) continue;
    const float* p = fe->spectra[t];
    for (u32 k = 0; k < VOP2_AS_SPECTRUM_BINS; ++k) st->test_spectrum[k] += p[k];
    ++st->frames;
  }
  return 0;
}

u32 AntiSpoofing_get_averaged_power_spectrum(AntiSpoofingDataType* st) {
  if (!st) return VOP2_AS_BAD_ARGUMENT;
  // Without this flag a second call would divide the mean by the frame count again.
  if (st->averaged) return 0;
  if (st->frames > 0) {  // nothing to average over no frame
    for (float& v : st->test_spectrum) v /= static_cast<float>(st->frames);
  }
  st->averaged = 1;
  return 0;
}

u32 AntiSpoofing_set_enroll_data_vop2(AntiSpoofingDataType* st, const float* spectrum) {
  if (!st || !spectrum) return VOP2_AS_BAD_ARGUMENT;
  std::memcpy(st->enroll_spectrum, spectrum, sizeof st->enroll_spectrum);
  return 0;
}

u32 AntiSpoofing_get_svm_score(AntiSpoofingDataType* st, AntiSpoofingResultType* out) {
  if (!st || !out) return VOP2_AS_BAD_ARGUMENT;
  // Written as a negation so that a NaN ratio is turned away too.
  if (!(st->energy_ratio < 5.0f)) {
    out->score = -1.0f;
    out->flag = 0;
    return 0;
  }
  float score = 0.0f;
  for (u32 i = 0; i < st->num_sv; ++i) {
    float d2 = 0.0f;
    for (int j = 0; j < 4; ++j) {
      const float d = st->features[j] - st->svs[4 * i + j];
      d2 += d * d;
    }
    score += st->coefs[i] * std::exp(-st->gamma * d2);
  }
  score -= st->rho;
  out->score = score;
  out->flag = score > st->flag_threshold ? 1u : 0u;
  return 0;
}

u32 AntiSpoofing_get_anti_spoofing_check_result(AntiSpoofingDataType* st, AntiSpoofingResultType* out) {
  if (!st || !out) return VOP2_AS_BAD_ARGUMENT;
  AntiSpoofing_get_averaged_power_spectrum(st);
  float* t = st->test_spectrum;
  float* e = st->enroll_spectrum;
  float se = 0.0f, stt = 0.0f;
  for (u32 k = 0; k < VOP2_AS_SPECTRUM_BINS; ++k) {
    t[k] += 1e-5f;
    e[k] += 1e-5f;
    se += e[k];
    stt += t[k];
  }
  const float ratio = se / stt;
  st->energy_ratio = ratio;
  if (ratio < 5.0f) {
    // Brings the test spectrum to the enrolled total, so the features compare shape, not loudness:
    // totals of 10 enrolled and 4 tested give a factor of 2.5.
    for (u32 k = 0; k < VOP2_AS_SPECTRUM_BINS; ++k) t[k] *= ratio;
    st->features[0] = centroid(t) - centroid(e);
    st->features[1] = std::log10(band(e, 0, 9) / band(t, 0, 9));
    st->features[2] = std::log10((band(e, 0, 9) / band(e, 10, 15)) / (band(t, 0, 9) / band(t, 10, 15)));
    int peak = -1;
    // Takes the lowest strict local peak of the enrolled spectrum.
    for (int k = 3; k <= 10; ++k) {
      if (e[k] > e[k - 1] && e[k] > e[k + 1]) {
        peak = k;
        break;
      }
    }
    // With no peak, uses the log ratio of the eight-bin sums, scaled by one eighth.
    st->features[3] = peak >= 0 ? std::log10(e[peak] / t[peak]) : 0.125f * std::log10(band(e, 3, 10) / band(t, 3, 10));
  }
  return AntiSpoofing_get_svm_score(st, out);
}

}  // extern "C"
