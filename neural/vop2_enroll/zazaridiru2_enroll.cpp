/*
 * Builds a speaker model by adapting a background Gaussian mixture to a few recordings. Audio
 * passed to the process calls gathers in st->fe; finalizing a recording turns it into one set of
 * statistics and adds sets for altered versions of it, made through st->fe_copy. Adaptation merges
 * the sets into weights and means, and serialization writes the model, adapting first if that is
 * still due. The working arrays lie in one workspace that init carves up, and the later steps take
 * a non-null st->posteriors as the sign that this has happened.
 */
#include "neural/vop2_enroll/zazaridiru2_enroll.h"

#include <android/log.h>

#include <cstring>

#include "neural/vop2_data/vop2_data.h"
#include "neural/vop2_recording/zazaridiru2_noise_mixer.h"

namespace {

u64 round8(u64 n) { return (n + 7) & ~u64{7}; }

// Loads through memcpy because the model tables lie in a byte buffer and may not be aligned for
// float.
float ld(const float* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// A single integer is passed on, so fmt must hold exactly one %d.
void log_step(const char* fmt, i32 n) { __android_log_print(ANDROID_LOG_ERROR, "JNILOG", fmt, n); }

// Bounds the dimensions before sizes, offsets and loop limits are computed from them.
bool in_range(const Vop2GmmType& g) {
  return g.num_mixtures >= 1 && g.num_mixtures <= VOP2_MAX_MIXTURES && g.dim >= 1 && g.dim <= VOP2_MAX_DIM;
}

// Workspace bytes for M mixtures of D values, and the anti-spoofing float memory.
u64 workspace_bytes(u64 m, u64 d, u64 as_bytes) {
  // The terms follow the order in which Zazaridiru2_enroll_init carves the workspace, so both must
  // change together. 64-bit arithmetic lets init compare the total with the 32-bit limit before
  // narrowing it. The term 1600 * m is room for 400 rows of m floats, which the frame cap
  // VOP2_FE_MAX_FRAMES must not exceed.
  return 2 * u64{VOP2_FE_WORKSPACE_BYTES} + round8(4 * m + 8 * m * d) + as_bytes + VOP2_AS_STATE_BYTES +
         round8(VOP2_ENROLL_MAX_COPIES * 4 * m) + 8 * VOP2_ENROLL_MAX_COPIES +
         VOP2_ENROLL_MAX_COPIES * round8(4 * m * d) + 1600 * m + VOP2_IMPOSTER_REGION_HEADER +
         VOP2_IMPOSTER_REGION_DATA;
}

// The background mixture: a whole model when it is one, else a bare GMM section.
u32 decode_background(u8* model, Vop2EnrollDataType* st) {
  Vop2UbmType ubm{};
  if (Zazaridiru2_model_decode_ubm(model, &ubm) == VOP2_OK && in_range(ubm.gmm)) {
    st->ubm_header = ubm.header;
    st->ubm_section[0] = ubm.tag;
    st->ubm_section[1] = ubm.gmm_offset;
    st->ubm_section[2] = ubm.reserved0;
    st->ubm_section[3] = ubm.reserved1;
    st->ubm = ubm.gmm;
  } else {
    // Also reached when the whole-model decoding succeeds but gives dimensions out of range.
    Vop2GmmType g{};
    Zazaridiru2_model_decode_gmm_container(model, &g);
    if (!in_range(g)) return VOP2_ENROLL_BAD_MODEL;
    st->ubm = g;
  }
  // Statistics read D values of the 60-value feature rows.
  return st->ubm.dim == VOP2_FE_DIM ? VOP2_ENROLL_OK : VOP2_ENROLL_BAD_MODEL;
}

// One altered copy: its features from the copies' extractor, its statistics as a new copy.
void add_copy(Vop2EnrollDataType* st, const Zazaridiru2UserRecording& r) {
  // The extractor is reset for each copy, so no samples or frames of the previous one mix into
  // this one.
  Zazaridiru2_feature_extraction_reinit(&st->fe_copy, 0);
  Zazaridiru2_feature_extraction_process(&st->fe_copy, r.samples.get(), static_cast<i32>(r.numSamples));
  Zazaridiru2_feature_extraction_finalize(&st->fe_copy);
  // The count moves on only when the statistics were stored. Once all slots are taken, the
  // accumulation refuses and the copy is dropped without an error to the caller.
  if (Zazaridiru2_enroll_accumulate_stat(st, st->fe_copy) == VOP2_ENROLL_OK) ++st->copies;
}

}  // namespace

extern "C" {

u32 Zazaridiru2_enroll_load_default_param(Vop2EnrollParamType* param) {
  if (!param) return VOP2_ENROLL_BAD_ARGUMENT;
  *param = {1, vop2::default_ubm(), vop2::default_imposters()};
  return VOP2_ENROLL_OK;
}

// Meant to be called twice: with a null workspace to learn the size, then with memory of that
// size. The sizing call already decodes the models into st, which is enough for
// Zazaridiru2_enroll_model_get_buffersize but not for the steps that need the workspace.
u32 Zazaridiru2_enroll_init(Vop2EnrollDataType* st, const Vop2EnrollParamType* param, void* workspace, i32* size) {
  if (!st || !param || !param->ubm || !param->imposters) return VOP2_ENROLL_BAD_ARGUMENT;
  const u32 r = decode_background(param->ubm, st);
  if (r != VOP2_ENROLL_OK) return r;
  Vop2GlobalHeaderType h;
  // Imposter data without a readable header does not stop the initialisation; st->imposters is
  // then left as it was.
  if (Zazaridiru2_model_decode_header(param->imposters, &h) == VOP2_OK) {
    Zazaridiru2_model_decode_imposter_feature(param->imposters, &st->imposters);
  }
  as_model_decoder_sized(vop2::default_anti_spoofing(), VOP2_AS_MODEL_BYTES, &st->as_model);
  u32 as_bytes = 0;
  AntiSpoofing_get_size(&st->as_model, &as_bytes);
  const u64 m = st->ubm.num_mixtures, d = st->ubm.dim;
  const u64 total = workspace_bytes(m, d, as_bytes);
  // The size is reported as a signed 32-bit value, so a larger total is refused instead of being
  // cut off.
  if (total > 0x7FFFFFFFu) return VOP2_ENROLL_BAD_MODEL;
  if (workspace) {
    u8* p = static_cast<u8*>(workspace);
    Zazaridiru2_feature_extraction_init(&st->fe, p, nullptr);
    p += VOP2_FE_WORKSPACE_BYTES;
    Zazaridiru2_feature_extraction_init(&st->fe_copy, p, nullptr);
    p += VOP2_FE_WORKSPACE_BYTES;
    Zazaridiru2_gmm_compute_init(&st->gmm, &st->ubm, p, nullptr);
    p += round8(4 * m + 8 * m * d);
    st->as_memory = reinterpret_cast<float*>(p);
    p += as_bytes;
    st->as_state = reinterpret_cast<AntiSpoofingDataType*>(p);
    std::memset(st->as_state, 0, sizeof *st->as_state);
    p += VOP2_AS_STATE_BYTES;
    st->zero_order = reinterpret_cast<float*>(p);
    p += round8(VOP2_ENROLL_MAX_COPIES * 4 * m);
    // A table of pointers comes first, then the blocks it points to, one m by d block per copy.
    st->first_order = reinterpret_cast<float**>(p);
    p += 8 * VOP2_ENROLL_MAX_COPIES;
    for (int c = 0; c < VOP2_ENROLL_MAX_COPIES; ++c) {
      st->first_order[c] = reinterpret_cast<float*>(p);
      p += round8(4 * m * d);
    }
    st->posteriors = reinterpret_cast<float*>(p);
    p += 1600 * m;
    st->imposter_header = p;
    p += VOP2_IMPOSTER_REGION_HEADER;
    st->imposter_region = p;
    // One call clears both regions, which works only because the data directly follows the header.
    std::memset(st->imposter_header, 0, VOP2_IMPOSTER_REGION_HEADER + VOP2_IMPOSTER_REGION_DATA);
    AntiSpoofing_init_vop2(&st->as_model, st->as_state, st->as_memory);
    Zazaridiru2_feature_extraction_reinit(&st->fe, 0);
    Zazaridiru2_feature_extraction_reinit(&st->fe_copy, 0);
    Zazaridiru2_gmm_compute_reinit(&st->gmm, nullptr);
    st->recordings = 0;
    st->copies = 0;
    st->adapted = 0;
  }
  if (size) *size = static_cast<i32>(total);
  return VOP2_ENROLL_OK;
}

// Starts a new speaker on the same workspace and models. The statistics need no clearing here: a
// slot is zeroed when it is filled, and adaptation clears slot 0 itself when no copy was counted.
u32 Zazaridiru2_enroll_reinit(Vop2EnrollDataType* st) {
  if (!st || !st->posteriors) return VOP2_ENROLL_BAD_ARGUMENT;
  Zazaridiru2_feature_extraction_reinit(&st->fe, 0);
  Zazaridiru2_feature_extraction_reinit(&st->fe_copy, 0);
  Zazaridiru2_gmm_compute_reinit(&st->gmm, nullptr);
  st->recordings = 0;
  st->copies = 0;
  st->adapted = 0;
  st->normalised = 0;
  return VOP2_ENROLL_OK;
}

// Fills slot st->copies but leaves the count alone; the caller raises it on success. Per mixture,
// n sums the frame posteriors and f sums the feature rows weighted by them. An input without
// frames still succeeds and stores zeros.
u32 Zazaridiru2_enroll_accumulate_stat(Vop2EnrollDataType* st, Vop2FeatureExtractionDataType fe) {
  if (!st || !st->posteriors || st->copies < 0 || st->copies >= VOP2_ENROLL_MAX_COPIES) return VOP2_ENROLL_BAD_ARGUMENT;
  const size_t m = st->ubm.num_mixtures, d = st->ubm.dim;
  float* n = st->zero_order + static_cast<size_t>(st->copies) * m;
  float* f = st->first_order[st->copies];
  std::memset(n, 0, 4 * m);
  std::memset(f, 0, 4 * m * d);
  const i32 frames = fe.spectrum_frames < VOP2_FE_MAX_FRAMES ? fe.spectrum_frames : VOP2_FE_MAX_FRAMES;
  float* rows[8];
  // Frames are scored in batches of up to eight, each writing its own row: 20 frames go as 8, 8
  // and 4.
  for (i32 t = 0; t < frames; t += 8) {
    const int k = frames - t < 8 ? frames - t : 8;
    for (int j = 0; j < k; ++j) rows[j] = st->posteriors + static_cast<size_t>(t + j) * m;
    vop2::loglik_frames(&st->gmm, fe.normalised + t, k, false, rows);
  }
  for (i32 t = 0; t < frames; ++t) {
    float* g = st->posteriors + static_cast<size_t>(t) * m;
    // Works in place: the row enters with the log-likelihoods from above and is used below as the
    // weight of each mixture for this frame.
    Zazaridiru2_gmm_sum_log_prob_one_frame(&st->ubm, g, g, nullptr);
    const float* x = fe.normalised[t];
    for (size_t i = 0; i < m; ++i) {
      n[i] += g[i];
      float* fi = f + i * d;
      for (size_t j = 0; j < d; ++j) fi[j] += g[i] * x[j];
    }
  }
  return VOP2_ENROLL_OK;
}

// Merges the copies into slot 0 and overwrites it, so that afterwards zero_order holds the new
// weights and first_order[0] the new means. Running it again would treat those as statistics,
// which the adapted flag prevents. Recordings finished later are not merged in; a new model needs
// a reinit first.
u32 Zazaridiru2_enroll_map_adaptation(Vop2EnrollDataType* st) {
  if (!st || !st->posteriors) return VOP2_ENROLL_BAD_ARGUMENT;
  if (st->adapted) return VOP2_ENROLL_OK;
  const size_t m = st->ubm.num_mixtures, d = st->ubm.dim;
  float* n = st->zero_order;
  float* f = st->first_order[0];
  for (i32 c = 1; c < st->copies; ++c) {
    const float* nc = st->zero_order + static_cast<size_t>(c) * m;
    const float* fc = st->first_order[c];
    for (size_t i = 0; i < m; ++i) n[i] += nc[i];
    for (size_t i = 0; i < m * d; ++i) f[i] += fc[i];
  }
  if (st->copies == 0) {  // nothing counted: copy 0 holds no statistics yet
    std::memset(n, 0, 4 * m);
    std::memset(f, 0, 4 * m * d);
  }
  float total = 0.0f;
  for (size_t i = 0; i < m; ++i) {
    const float occ = n[i];
    // Only the divisor is raised; occ keeps its value. A mixture that no frame touched thus gets
    // alpha 0 and keeps its background mean, without a division of zero by zero.
    if (occ < 1e-8f) n[i] = 1e-8f;
    // The more frames a mixture has seen, the more its own mean counts. With occ 3, alpha is 0.75;
    // a sum of 6 gives a mean of 2, and a background mean of 1 yields 0.75 * 2 + 0.25 * 1 = 1.75.
    const float alpha = occ / (occ + 1.0f);
    for (size_t j = 0; j < d; ++j) {
      const size_t k = i * d + j;
      f[k] = alpha * (f[k] / n[i]) + (1.0f - alpha) * ld(st->ubm.means + k);
    }
    total += occ;
  }
  float sum = 0.0f;
  for (size_t i = 0; i < m; ++i) {
    // With no frame at all the background weights stay.
    n[i] = ld(st->ubm.weights + i) + (total > 0.0f ? 2.0f * (n[i] / total) : 0.0f);
    sum += n[i];
  }
  // Rescales the weights to sum to one. A background weight of 0.25 and half of all frames give
  // 0.25 + 2 * 0.5 = 1.25; if the background weights sum to 1, the divisor is about 3 and the
  // result about 0.417.
  for (size_t i = 0; i < m; ++i) n[i] /= sum;
  st->adapted = 1;
  return VOP2_ENROLL_OK;
}

// Depends only on the background mixture's dimensions, so the answer is the same before and after
// recordings are added.
u32 Zazaridiru2_enroll_model_get_buffersize(Vop2EnrollDataType* st, i32* size) {
  if (!st || !size) return VOP2_ENROLL_BAD_ARGUMENT;
  *size = static_cast<i32>(vop2_user_model_bytes(st->ubm.num_mixtures, st->ubm.dim));
  return VOP2_ENROLL_OK;
}

// No capacity is passed for out, so the caller must size it with
// Zazaridiru2_enroll_model_get_buffersize.
u32 Zazaridiru2_enroll_model_serialize(Vop2EnrollDataType* st, u8* out) {
  if (!st || !st->posteriors) return VOP2_ENROLL_BAD_ARGUMENT;
  if (!st->adapted) {
    Zazaridiru2_enroll_map_adaptation(st);
    AntiSpoofing_get_averaged_power_spectrum(st->as_state);
  }
  u32 size = 0;
  return Zazaridiru2_model_serialize(st, out, &size);
}

}  // extern "C"

// Stands outside the extern "C" block because overloads of one name cannot both have C linkage.
u32 Zazaridiru2_enroll_process(Vop2EnrollDataType* st, i16* samples, i32 count) {
  if (!st || !st->posteriors) return VOP2_ENROLL_BAD_ARGUMENT;
  if (count < 0) return VOP2_ENROLL_BAD_COUNT;
  Zazaridiru2_feature_extraction_process(&st->fe, samples, count);
  return VOP2_ENROLL_OK;
}

u32 Zazaridiru2_enroll_process(Vop2EnrollDataType* st, i16* samples, i32 count, i32 normalise) {
  if (!normalise) return Zazaridiru2_enroll_process(st, samples, count);
  if (!st || !st->posteriors) return VOP2_ENROLL_BAD_ARGUMENT;
  if (count < 0) return VOP2_ENROLL_BAD_COUNT;
  // Normalises the samples of this call on their own, so audio passed in several pieces is scaled
  // piece by piece.
  const Zazaridiru2UserRecording r =
      Zazaridiru2NoiseMixer::getNormalizedSample(Zazaridiru2UserRecording(samples, static_cast<u32>(count)));
  // Stays set until a reinit. Finalizing hands it on to the altered copies and leaves out the
  // level-shifted one.
  st->normalised = 1;
  Zazaridiru2_feature_extraction_process(&st->fe, r.samples.get(), static_cast<i32>(r.numSamples));
  return VOP2_ENROLL_OK;
}

u32 Zazaridiru2_enroll_finalize_one_recording(Vop2EnrollDataType* st) {
  return Zazaridiru2_enroll_finalize_one_recording(st, nullptr);
}

// Yields up to seven statistics sets per recording: the plain one, noise, reverberation, two
// tempos, pitch and level. Without settings there are three. VOP2_ENROLL_MAX_COPIES has to cover
// this number times the recordings, or the later copies are dropped.
u32 Zazaridiru2_enroll_finalize_one_recording(Vop2EnrollDataType* st, _Vop2AdaParamType* settings) {
  if (!st || !st->posteriors) return VOP2_ENROLL_BAD_ARGUMENT;
  if (st->fe.spectrum_frames == 0) return VOP2_ENROLL_NO_FRAME;
  if (st->recordings >= VOP2_ENROLL_MAX_RECORDINGS) return VOP2_ENROLL_FULL;
  log_step("_Stage2UV_%d_ADA_type_C\n", st->recordings);
  if (Zazaridiru2_feature_extraction_finalize(&st->fe) != VOP2_FE_OK || st->fe.buffered_samples == 0) {
    return VOP2_ENROLL_NO_FRAME;
  }
  ++st->recordings;
  if (Zazaridiru2_enroll_accumulate_stat(st, st->fe) == VOP2_ENROLL_OK) ++st->copies;
  AntiSpoofing_accumulate_power_spectrum_vop2(st->as_state, &st->fe);

  // Taken from the buffer of st->fe, which is why the copies run through st->fe_copy and st->fe is
  // reset only at the end.
  const Zazaridiru2UserRecording rec(st->fe.samples, static_cast<u32>(st->fe.buffered_samples));
  const u32 norm = st->normalised;
  // The recording count was raised above, so it starts at 1 here: last_noisy 2 gives noise to the
  // first two recordings. Without settings the limit is the maximum, so no recording is left out.
  const u32 last_noisy = settings ? settings->last_noisy : VOP2_ENROLL_MAX_RECORDINGS;
  if (static_cast<u32>(st->recordings) <= last_noisy) {
    log_step("_Stage2UV_%d_ADA_type_N1\n", st->recordings);
    const Zazaridiru2UserRecording noise =
        settings ? Zazaridiru2UserRecording(settings->noise, settings->noise ? settings->noise_size / 2 : 0)
                 : Zazaridiru2UserRecording(vop2::default_noise(), VOP2_NOISE_SAMPLES);
    const Zazaridiru2UserRecording mix = Zazaridiru2NoiseMixer::MixNoise(rec, noise, settings ? settings->snr : 6.0f, norm);
    if (mix.numSamples == 0) return VOP2_ENROLL_EMPTY_NOISE;
    add_copy(st, mix);
  }
  log_step("_Stage2UV_%d_ADA_type_R\n", st->recordings);
  // The level option has no effect on normalised audio.
  const u32 level = settings && settings->level && !norm ? 1u : 0u;
  add_copy(st, Zazaridiru2NoiseMixer::zazaridiru2_conv(rec, vop2::default_reverb(), VOP2_REVERB_TAPS, level, norm));
  if (settings) {
    if (settings->tempo) {
      log_step("_Stage2UV_%d_ADA_type_TS\n", st->recordings);
      add_copy(st, Zazaridiru2NoiseMixer::getTempoShiftedSample(rec, 0.7f, norm));
      log_step("_Stage2UV_%d_ADA_type_TF\n", st->recordings);
      add_copy(st, Zazaridiru2NoiseMixer::getTempoShiftedSample(rec, 1.3f, norm));
    }
    if (settings->pitch) {
      log_step("_Stage2UV_%d_ADA_type_PU\n", st->recordings);
      add_copy(st, Zazaridiru2NoiseMixer::getPitchShiftedSample(rec, const_cast<double*>(vop2::default_pitch_filter()),
                                                                VOP2_PITCH_TAPS, 13, 14, norm));
    }
    if (level) {
      log_step("_Stage2UV_%d_ADA_type_L\n", st->recordings);
      add_copy(st, Zazaridiru2NoiseMixer::getLevelShiftedSample(rec));
    }
  }
  Zazaridiru2_feature_extraction_reinit(&st->fe, 0);
  return VOP2_ENROLL_OK;
}
