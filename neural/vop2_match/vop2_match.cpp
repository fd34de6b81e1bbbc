/*
 * Scores one utterance against a decoded user model and turns the scores into an accept or reject
 * decision. Init lays every working buffer into one caller workspace, process feeds samples to
 * feature extraction, finalize derives loudness, speaker score and replay score, and getresult
 * adds the optional first-stage score and applies the thresholds. All of them share one state
 * struct. Speaker and imposter scoring write the same log-likelihood scratch, so one state must
 * not be scored from two threads at once. Reinit prepares the next utterance and drops the
 * first-stage score, which therefore has to be set after it.
 */
#include "neural/vop2_match/vop2_match.h"

#include <cmath>
#include <cstring>

#include "neural/vop2_data/vop2_data.h"

namespace {

// Rounds up to a multiple of 8 and leaves exact multiples alone: 484 becomes 488, 488 stays 488.
u64 round8(u64 n) { return (n + 7) & ~u64{7}; }

// Init raises initialised only when it was given a workspace, so a state used just to ask for the
// size is refused here.
bool ready(const Vop2MatchDataType* st) { return st && st->marker == VOP2_MATCH_MARKER && st->initialised; }

// Rereads the record through the stored pointer on init and on each reinit, so the caller must
// keep the record and its model bytes alive.
u32 decode_user(Vop2MatchDataType* st) {
  const u32 r = Zazaridiru2_model_decode_user_model_sized(st->record->model, st->record->size, &st->user);
  if (r != VOP2_OK) return r;
  // Frames and imposter vectors have 60 values.
  if (st->user.gmm.dim != VOP2_FE_DIM) return VOP2_BAD_MIXTURE;
  return VOP2_OK;
}

float loudness_factor(const Vop2MatchDataType* st) { return st->user.header.version == 200 ? 0.5f : 1.0f; }

// Mean of the 40 log band energies of frame t.
float mean_log_band(const Vop2FeatureExtractionDataType& fe, i32 t) {
  const float* p = fe.spectra[t];
  float s = 0.0f;
  for (int b = 0; b < VOP2_FE_BANDS; ++b) {
    const int first = vop2_band_bins[b][0];
    // The table gives the first bin and one past the last. Weights are indexed from the start of
    // the band, not by bin number.
    const int n = vop2_band_bins[b][1] - first;
    float e = 0.0f;
    for (int j = 0; j < n; ++j) e += vop2_band_weights[b][j] * p[first + j];
    // The small constant keeps the logarithm finite for a band without energy, which gives about
    // -11.5.
    s += std::log(e + 1e-5f);
  }
  return s / static_cast<float>(VOP2_FE_BANDS);
}

// LSE of the background and of the adapted log-likelihoods of n <= 8 frames, through 16 rows
// of the log-likelihood scratch.
void frame_scores(Vop2MatchDataType* st, const float* const* x, int n, float* background, float* adapted) {
  const size_t m = st->user.gmm.num_mixtures;
  float* bg[8] = {};
  float* ad[8] = {};
  for (int j = 0; j < n; ++j) {
    // Rows 0 to 7 take the background and rows 8 to 15 the adapted values, m floats each, so the
    // two sets stay apart even at n = 8.
    bg[j] = st->loglik + j * m;
    ad[j] = st->loglik + (8 + j) * m;
  }
  vop2::loglik_frames(&st->gmm, x, n, false, bg);
  vop2::loglik_frames(&st->gmm, x, n, true, ad);
  for (int j = 0; j < n; ++j) {
    Zazaridiru2_gmm_sum_log_prob_one_frame(&st->user.gmm, bg[j], nullptr, background + j);
    Zazaridiru2_gmm_sum_log_prob_one_frame(&st->user.gmm, ad[j], nullptr, adapted + j);
  }
}

}  // namespace

extern "C" {

// With a null workspace this is a size query: it returns OK with workspace_size filled but leaves
// the state not ready. A second call with memory clears the state and starts over, so parameters
// and thresholds must be set after that call.
u32 Zazaridiru2_match_init(Vop2MatchDataType* st, Vop2ModelRecordType* record, void* workspace, u32* workspace_size) {
  if (!st) return VOP2_MATCH_BAD_ARGUMENT;
  std::memset(st, 0, sizeof *st);
  st->marker = VOP2_MATCH_MARKER;
  st->enroll = {1, vop2::default_ubm(), vop2::default_imposters()};
  if (!record || !record->model) return VOP2_MATCH_BAD_ARGUMENT;
  st->record = record;
  const u32 r = decode_user(st);
  if (r != VOP2_OK) return r;
  st->enroll.ubm = record->model + st->user.gmm_offset;
  st->model_size = record->size;
  as_model_decoder_sized(vop2::default_anti_spoofing(), VOP2_AS_MODEL_BYTES, &st->as_model);

  const u64 m = st->user.gmm.num_mixtures, d = st->user.gmm.dim;
  u32 as_bytes = 0;
  AntiSpoofing_get_size(&st->as_model, &as_bytes);
  // One float per mixture plus two per mixture and dimension. One mixture of 60 values needs 4 +
  // 480 = 484 bytes, rounded to 488.
  const u64 gmm_bytes = round8(4 * m + 8 * m * d);
  // Summed in 64 bits so that a total too large for u32 is caught below instead of wrapping. The
  // 1600 is 400 floats per mixture.
  const u64 total = VOP2_FE_WORKSPACE_BYTES + gmm_bytes + 1600 * m + as_bytes + VOP2_AS_STATE_BYTES + record->size;
  if (total > 0xFFFFFFFFu) return VOP2_BAD_MIXTURE;
  st->workspace_size = static_cast<u32>(total);
  if (workspace_size) *workspace_size = st->workspace_size;
  const bool v200 = st->user.header.version == 200;
  st->speaker_weight = v200 ? 0.5f : 1.0f;
  st->offset = v200 ? -3.0f : -2.5f;
  st->scale = v200 ? 30.0f : 20.0f;
  st->tbx_weight = 0.1f;
  if (!workspace) return VOP2_MATCH_OK;

  u8* p = static_cast<u8*>(workspace);
  // The pointer steps from here on must follow the same order and sizes as the sum above.
  Zazaridiru2_feature_extraction_init(&st->fe, p, nullptr);
  p += VOP2_FE_WORKSPACE_BYTES;
  Zazaridiru2_gmm_compute_init(&st->gmm, &st->user.gmm, p, nullptr);
  p += gmm_bytes;
  st->loglik = reinterpret_cast<float*>(p);
  p += 1600 * m;
  st->as_memory = reinterpret_cast<float*>(p);
  p += as_bytes;
  st->as_state = reinterpret_cast<AntiSpoofingDataType*>(p);
  std::memset(st->as_state, 0, sizeof *st->as_state);
  AntiSpoofing_init_vop2(&st->as_model, st->as_state, st->as_memory);
  // Must come before the reinit call, which refuses a state that is not initialised.
  st->initialised = 1;
  const u32 rr = Zazaridiru2_match_reinit(st);
  st->thresholds = {50.0f, 1, 0.0f};
  return rr;
}

u32 Zazaridiru2_match_reinit(Vop2MatchDataType* st) {
  if (!ready(st)) return VOP2_MATCH_NOT_READY;
  Zazaridiru2_feature_extraction_reinit(&st->fe, 1);
  const u32 r = decode_user(st);
  if (r != VOP2_OK) return r;
  // Points into the state itself, so a byte copy of the state would still refer to the original's
  // mixture.
  st->gmm.gmm = &st->user.gmm;
  Zazaridiru2_gmm_compute_reinit(&st->gmm, st->user.adapted_means);
  Vop2GlobalHeaderType h;
  // If the header does not decode, the imposter set stays as it was; after init it is zeroed,
  // which makes the imposter score 0.
  if (Zazaridiru2_model_decode_header_sized(vop2::default_imposters(), VOP2_IMPOSTER_BYTES, &h) == VOP2_OK) {
    Zazaridiru2_model_decode_imposter_feature_sized(vop2::default_imposters(), VOP2_IMPOSTER_BYTES, &st->imposters);
  }
  AntiSpoofing_reinit(st->as_state);
  AntiSpoofing_set_enroll_data_vop2(st->as_state, st->user.as_spectrum);
  st->loudness = 0.0f;
  st->imposter_score = 0.0f;
  st->result = {0, 0.0f, -1024.0f, 0.0f, -1, -1};
  st->tbx_score = 0.0f;
  st->tbx_present = 0;
  st->finalised_frames = 0;
  st->frames = 0;
  return VOP2_MATCH_OK;
}

u32 Zazaridiru2_match_process(Vop2MatchDataType* st, const i16* samples, i32 count) {
  if (!ready(st)) return VOP2_MATCH_NOT_READY;
  Zazaridiru2_feature_extraction_process(&st->fe, samples, count);
  st->frames = static_cast<u32>(st->fe.spectrum_frames);
  return VOP2_MATCH_OK;
}

float Zazaridiru2_match_calculate_imposter_score(Vop2MatchDataType* st) {
  const Vop2ImposterFeatureType& imp = st->imposters;
  // The cap matches the stack array d below.
  u32 count = imp.count < VOP2_MATCH_MAX_IMPOSTERS ? imp.count : VOP2_MATCH_MAX_IMPOSTERS;
  if (!imp.data || imp.dim != st->user.gmm.dim) count = 0;
  if (count == 0) return 0.0f;
  float d[VOP2_MATCH_MAX_IMPOSTERS];
  float x[8][VOP2_FE_DIM];
  const float* rows[8];
  for (u32 k = 0; k < count; k += 8) {
    const int n = count - k < 8 ? static_cast<int>(count - k) : 8;
    for (int j = 0; j < n; ++j) {
      std::memcpy(x[j], imp.data + static_cast<size_t>(k + j) * VOP2_FE_DIM, sizeof x[j]);
      rows[j] = x[j];
    }
    float bg[8], ad[8];
    frame_scores(st, rows, n, bg, ad);
    for (int j = 0; j < n; ++j) d[k + j] = bg[j] - ad[j];
  }
  // Zero-based rank of the cut-off, passed on as at + 1: 250 imposters give the 100th smallest, 40
  // give the 40th, the largest.
  const u32 at = count - 1 < 99 ? count - 1 : 99;
  const float t = ::kthSmallest(d, 0, count - 1, static_cast<i32>(at + 1));
  float s = 0.0f;
  for (u32 k = 0; k < count; ++k) {
    // Strictly below the cut-off, so the cut-off value and its ties are left out. The sum does not
    // depend on the order of d, and the divisor stays 100 for small cohorts too.
    if (d[k] < t) s += d[k];
  }
  return -s / 100.0f;
}

u32 Zazaridiru2_match_calculate_sv_score(Vop2MatchDataType* st) {
  const i32 f = st->fe.spectrum_frames;
  float sum = 0.0f;
  i32 speech = 0;
  const float* rows[8];
  int n = 0;
  // Runs one step past the last frame so that t == f flushes the partial batch: 19 speech frames
  // are scored as 8, 8 and 3.
  for (i32 t = 0; t <= f; ++t) {
    if (t < f && st->fe.speech[t]) rows[n++] = st->fe.normalised[t];
    if (n == 8 || (t == f && n > 0)) {
      float bg[8], ad[8];
      frame_scores(st, rows, n, bg, ad);
      for (int j = 0; j < n; ++j) sum += ad[j] - bg[j];
      speech += n;
      n = 0;
    }
  }
  // The extra 1 avoids a division by zero without speech; a sum of 20 over 9 frames gives 2.0.
  const float ratio = sum / static_cast<float>(speech + 1);
  // Zero means not computed yet. The cohort is scored once and kept until reinit, as it depends on
  // the model and not on the utterance.
  if (st->imposter_score == 0.0f) st->imposter_score = Zazaridiru2_match_calculate_imposter_score(st);
  // With ratio 2, loudness 1.5, factor 0.5 and imposter score 1.5 this is 2 - 0.75 - 1.5 + 3 =
  // 2.75.
  st->result.speaker_score = ratio - loudness_factor(st) * st->loudness - st->imposter_score + 3.0f;
  return VOP2_MATCH_OK;
}

u32 Zazaridiru2_match_calculate_antispoofing(Vop2MatchDataType* st) {
  AntiSpoofing_reinit(st->as_state);
  AntiSpoofing_accumulate_power_spectrum_vop2(st->as_state, &st->fe);
  AntiSpoofing_get_anti_spoofing_check_result(st->as_state, &st->as_output);
  st->result.as_score = st->as_output.score;
  return VOP2_MATCH_OK;
}

u32 Zazaridiru2_match_finalize(Vop2MatchDataType* st) {
  if (!ready(st)) return VOP2_MATCH_NOT_READY;
  if (st->frames == 0) return VOP2_MATCH_NO_FRAME;
  // Without new frames the stored scores stand. The mark is set only at the end, so a failed
  // extraction is tried again on the next call.
  if (st->finalised_frames == st->frames) return VOP2_MATCH_OK;
  const u32 r = Zazaridiru2_feature_extraction_finalize(&st->fe);
  if (r != VOP2_FE_OK) return r;
  float s_on = 0.0f, s_off = 0.0f;
  i32 n_on = 0, n_off = 0;
  for (i32 t = 0; t < st->fe.spectrum_frames; ++t) {
    const float v = mean_log_band(st->fe, t);
    if (st->fe.speech[t]) {
      s_on += v;
      ++n_on;
    } else {
      s_off += v;
      ++n_off;
    }
  }
  // A side without frames counts as 0.
  st->loudness = (n_on ? s_on / static_cast<float>(n_on) : 0.0f) - (n_off ? s_off / static_cast<float>(n_off) : 0.0f);
  // Needs the loudness computed just above, which it subtracts from the ratio.
  Zazaridiru2_match_calculate_sv_score(st);
  Zazaridiru2_match_calculate_antispoofing(st);
  st->finalised_frames = st->frames;
  return VOP2_MATCH_OK;
}

// Reads combined_score as stored; getresult computes it first and then calls this. Both thresholds
// are inclusive, and a disabled replay check cannot block acceptance.
u32 Zazaridiru2_match_update_decision(Vop2MatchDataType* st) {
  if (!ready(st)) return VOP2_MATCH_NOT_READY;
  Vop2MatchResultType& r = st->result;
  bool as_ok = true;
  if (st->thresholds.as_enable) {
    r.as_decision = r.as_score >= st->thresholds.as_threshold ? 1 : 0;
    as_ok = r.as_decision == 1;
  } else {
    r.as_decision = -1;
  }
  const float s = st->tbx_present ? r.combined_score : r.speaker_score;
  r.speaker_decision = s >= st->thresholds.speaker_threshold ? 1 : 0;
  r.decision = (as_ok && r.speaker_decision == 1) ? 1u : 0u;
  return VOP2_MATCH_OK;
}

u32 Zazaridiru2_match_getresult(Vop2MatchDataType* st, Vop2MatchResultType* out) {
  if (!ready(st)) return VOP2_MATCH_NOT_READY;
  if (!out) return VOP2_MATCH_BAD_ARGUMENT;
  Vop2MatchResultType& r = st->result;
  // Version 200 example: speaker score 16 and first-stage score 20 give 30 * (-3 + (8 + 2) * 0.5)
  // = 60, above the default threshold of 50.
  r.combined_score = st->tbx_present
                         ? st->scale * (st->offset + (r.speaker_score * st->speaker_weight + st->tbx_score * st->tbx_weight) * 0.5f)
                         : -1024.0f;
  Zazaridiru2_match_update_decision(st);
  *out = r;
  return VOP2_MATCH_OK;
}

u32 Zazaridiru2_match_set_param(Vop2MatchDataType* st, i32 id, float value) {
  if (!st) return VOP2_MATCH_BAD_ARGUMENT;
  switch (id) {
    case 8: st->speaker_weight = value; break;
    case 9: st->offset = value; break;
    case 10: st->scale = value; break;
    case 11: st->tbx_weight = value; break;
    default: return VOP2_MATCH_BAD_ARGUMENT;
  }
  return VOP2_MATCH_OK;
}

u32 Zazaridiru2_match_set_tbx_uv_score(Vop2MatchDataType* st, float score) {
  if (!st) return VOP2_MATCH_BAD_ARGUMENT;
  st->tbx_score = score;
  // A separate flag lets 0 count as a real score.
  st->tbx_present = 1;
  return VOP2_MATCH_OK;
}

u32 Zazaridiru2_match_get_tbx_uv_score(Vop2MatchDataType* st, float* score) {
  if (!st || !score) return VOP2_MATCH_BAD_ARGUMENT;
  *score = st->tbx_score;
  return VOP2_MATCH_OK;
}

u32 Zazaridiru2_match_set_threshold_config(Vop2MatchDataType* st, const Vop2ThresholdConfigType* cfg) {
  if (!st || !cfg) return VOP2_MATCH_BAD_ARGUMENT;
  // An out-of-range value returns before the copy, so the old thresholds stay in force.
  if (cfg->speaker_threshold < -32768.0f || cfg->speaker_threshold > 32767.0f) return VOP2_MATCH_NOT_READY;
  st->thresholds = *cfg;
  return VOP2_MATCH_OK;
}

}  // extern "C"
