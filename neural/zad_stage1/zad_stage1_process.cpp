// The per-frame path: conditioning, framing, and the detector steps of both generations.
#include "neural/zad_stage1/zad_stage1_process.h"

#include <cstring>

#include "core/fixed/fixed_basic.h"
#include "neural/zad_stage1/zad_stage1_internal.h"

using namespace zad_stage1;
using namespace kv::fx::detail;

namespace {

// The wrong-length code lies outside the stage's own codes 0 to 4. The per-frame entry passes
// exactly four bytes per band, so only direct callers of the network steps can receive it.
constexpr u32 kNeedMore = ZAD_STAGE1_NEED_MORE, kDetected = ZAD_STAGE1_DETECTED, kWrongLength = 7;

// Limits the count to 0 up to the maximum, so the keyword loops never run on a negative or
// oversized value.
u32 keywords(const ZadXsModelParams* p) {
  return p->num_keywords < 0 ? 0 : static_cast<u32>(p->num_keywords > ZAD_XS_MAX_KEYWORDS ? ZAD_XS_MAX_KEYWORDS : p->num_keywords);
}
u64 nonneg(i32 v) { return v < 0 ? 0 : static_cast<u64>(v); }

// Steps 1 and 2 of both generations: the input length, the counter and the engine run.
u32 run_detector(NriUtilityTable* nri, u32 id, ZadXsNetworkState* state, NriExecRecord* exec, u32 bytes,
                 const char* tag, u32* engine) {
  // Counts whole 4-byte values, so up to three extra bytes go unnoticed: 163 bytes count as 40
  // values.
  if (bytes / 4 != ZAD_MEL_BANDS) {
    __android_log_print(ANDROID_LOG_ERROR, tag, "Input length(%d) is not matched to the feature dimension(%d)\n",
                        static_cast<int>(bytes / 4), ZAD_MEL_BANDS);
    return kWrongLength;
  }
  if (!nri || !exec) return kFail;
  // The counter rises before the engine runs, so a failed or incomplete run still counts as a
  // frame.
  ++state->frame_counter;
  *engine = nri->execute(nri->utility, id, exec, 1);
  return (*engine == 1 || *engine == NRI_UTIL_UNKNOWN_INSTANCE) ? kFail : kOk;
}

// The keyword's score against its threshold; true on a detection.
bool score_keyword(ZadXsNetworkState* state, const ZadXsModelParams* p, u32 k, i32 score, bool may_detect) {
  // The current and best scores are kept even while the model is suspended or still warming up;
  // only the detection is held back. A score equal to the threshold counts as a detection.
  state->current_score[k] = score;
  if (score > state->best_score[k]) state->best_score[k] = score;
  if (!may_detect || score < p->threshold_score[k] || p->suspended) return false;
  state->detection_frame[k] = static_cast<u32>(state->frame_counter);
  return true;
}

// Gives null for an output the engine does not have, which callers treat as nothing to read.
const i32* output_words(const NriExecRecord* exec, u32 i) {
  return i < exec->output_count ? static_cast<const i32*>(exec->outputs[i].data) : nullptr;
}

ZadStage1PcmBufferType* front_end_source(const ZadStage1Instance* s, ZadStage1PcmBufferType* out,
                                         ZadStage1PcmBufferType* in) {
  // Must use the same test as the conditioning step, since the output buffer holds samples only
  // when that step ran.
  return (s->gain.enable == 1 || s->hpf.enable == 1) ? out : in;
}

}  // namespace

extern "C" {

u32 zad6xs_network_process(NriUtilityTable* nri, u32 id, ZadXsNetworkState* state, ZadXsModelParams* p,
                           NriExecRecord* exec, u32 bytes) {
  // A wrong length is let through here so that run_detector can log it and return its own code,
  // which it does before touching the state.
  if (bytes / 4 == ZAD_MEL_BANDS && (!state || !p)) return kFail;
  u32 engine = 0;
  if (u32 r = run_detector(nri, id, state, exec, bytes, kTag, &engine)) return r;
  const u64 D = nonneg(p->bnd_dim_input), Lb = nonneg(p->bnd_len_framer);
  const i32* scores = output_words(exec, 0);
  const i32* features = output_words(exec, 1);
  if (engine == 0 && Lb > 0 && D > 0 && features && state->bounder_window) {
    i32* w = static_cast<i32*>(state->bounder_window);
    // Drops the oldest frame and appends the newest at the end. With three frames of two words,
    // words 2 to 5 move to 0 to 3 and the new features fill 4 and 5. The ranges overlap, hence
    // memmove.
    std::memmove(w, w + D, 4 * (Lb - 1) * D);
    std::memcpy(w + (Lb - 1) * D, features, 4 * D);
  }
  // What to return without a detection, so that the engine's request for more input survives the
  // scoring.
  const u32 quiet = engine == kNeedMore ? kNeedMore : kOk;
  const u32 n = keywords(p);
  if (state->frame_counter < p->min_detect_frames || n == 0 || !scores) return quiet;
  bool detected = false;
  // The non-short-circuit |= keeps every keyword's scores up to date even after one has fired.
  for (u32 k = 0; k < n; ++k) detected |= score_keyword(state, p, k, scores[k], true);
  return detected ? kDetected : quiet;
}

u32 zad5xs_network_process(NriUtilityTable* nri, u32 id, ZadXsNetworkState* state, ZadXsModelParams* p,
                           NriExecRecord* exec, u32 bytes) {
  if (bytes / 4 == ZAD_MEL_BANDS && !state) return kFail;
  u32 engine = 0;
  if (u32 r = run_detector(nri, id, state, exec, bytes, "ZAD5_XS", &engine)) return r;
  if (engine != 0 || !p) return kNeedMore;
  const u64 D = nonneg(p->bnd_dim_input), Lp = nonneg(p->zad_len_framer);
  const u32 n = keywords(p);
  const i32* scores = output_words(exec, 0);
  const i32* features = output_words(exec, 1);
  if (Lp > 0 && D > 0 && features && state->bounder_window) {
    u32 ov = 0;
    for (u32 k = 0; k < n; ++k) {
      // Each keyword has its own window of Lp frames, D bytes each, because its features are
      // scaled differently.
      i8* w = static_cast<i8*>(state->bounder_window) + k * Lp * D;
      std::memmove(w, w + D, (Lp - 1) * D);
      i8* frame = w + (Lp - 1) * D;
      const i64 scale = p->bnd_inv_scale[k];
      for (u64 j = 0; j < D; ++j) {
        // The scale has 20 fraction bits, and adding half a unit rounds before the shift: a
        // feature of 3 with a scale of 524288 (0.5) gives 1.5 and is stored as 2. The byte is then
        // held to -127 to 127. Saturation is gathered in ov and raised once after all keywords.
        const i32 q = sat32_into((i64{features[k * D + j]} * scale + (i64{1} << 19)) >> 20, ov);
        frame[j] = static_cast<i8>(q > 127 ? 127 : (q < -127 ? -127 : q));
      }
    }
    raise_if(ov);
  }
  bool detected = false;
  if (scores)
    for (u32 k = 0; k < n; ++k) {
      // The network gives the negated score at every second output.
      const i32 score = static_cast<i32>(0u - static_cast<u32>(scores[2 * k]));
      detected |= score_keyword(state, p, k, score, state->frame_counter >= p->min_detect_frames);
    }
  return detected ? kDetected : kOk;
}

u32 zad_stage1_process(void* instance, ZadStage1PcmBufferType* out, ZadStage1PcmBufferType* in, u32 out_bytes,
                       u32 in_bytes) {
  // Samples are 16 bits wide, so 160 samples need 320 bytes. The product is made in 64 bits so
  // that a huge count cannot wrap round to a matching size.
  if (!instance || !in || u64{in_bytes} != 2 * u64{in->samples}) return kBad;
  auto* s = static_cast<ZadStage1Instance*>(instance);
  const bool conditioned = s->gain.enable == 1 || s->hpf.enable == 1;
  if (conditioned && (!out || out_bytes == 0)) return kBad;
  if (s->num_models == 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "No active models\n");
    return kFail;
  }
  // Nothing to run the front end in.
  if (!s->channels || !s->feature_work || !s->nri || s->num_channels == 0) return kBad;
  const u32 C = s->num_channels, samples = in->samples;
  // All channels are checked before any is conditioned, so a refused call leaves the filter states
  // as they were.
  for (u32 c = 0; c < C; ++c)
    if (samples > 0 && (!in->channel[c] || (conditioned && !out->channel[c]))) return kBad;
  if (conditioned)
    for (u32 c = 0; c < C; ++c)
      zad_pcm_condition(&s->gain, &s->hpf, c, in->channel[c], out->channel[c], &s->biquad_state[c], samples);
  if (samples < 1) return kNeedMore;

  ZadStage1PcmBufferType* src = front_end_source(s, out, in);
  auto* work = static_cast<ZadFeatureWork*>(s->feature_work);
  bool produced = false, detected = false;
  // Each pass consumes samples up to the next full frame or the end of the input, so one call can
  // run the models several times.
  for (u32 remaining = samples; remaining > 0;) {
    std::memset(work->fft_input, 0, sizeof work->fft_input);
    i32 frame = ZAD_FEATURE_NEED_MORE;
    u32 taken = 0;
    for (u32 c = 0; c < C; ++c) {
      frame = zad_feature_process(s->channels[c], work, src->channel[c], remaining);
      taken = s->channels[c]->taken;
      // This moves the caller's own channel pointers forward, so they have to be set again before
      // the next call. The count and frame status of the last channel stand for all, which relies
      // on the channels being framed in step.
      src->channel[c] += taken;
    }
    remaining -= taken;
    if (frame != ZAD_FEATURE_FRAME_READY) continue;
    for (int slot = 0; slot < static_cast<int>(ZAD_STAGE1_MAX_MODELS); ++slot) {
      // Loaded models without an init record are passed over, although they do count in num_models
      // above.
      if (!initialised(s, slot)) continue;
      ZadStage1ModelSlot& m = s->slot[slot];
      const u32 id = s->data[slot].init.model_id;
      for (u32 c = 0; c < C; ++c) {
        const NriExecEntry& input = m.detector_batches[c]->inputs[0];
        if (m.detector_batches[c]->input_count > 0 && input.data) {
          // Copies no more than the port can hold and no more than the mel frame has.
          const u32 bytes = input.size < 4 * ZAD_MEL_BANDS ? input.size : 4 * ZAD_MEL_BANDS;
          std::memcpy(input.data, s->channels[c]->mel, bytes);
        }
        const u32 r = generation6(s, slot)
                          ? zad6xs_network_process(s->nri, ZAD_STAGE1_DETECTOR_INSTANCE(id, c), m.states[c], m.params,
                                                   m.exec[c], 4 * ZAD_MEL_BANDS)
                          : zad5xs_network_process(s->nri, ZAD_STAGE1_DETECTOR_INSTANCE(id, c), m.states[c], m.params,
                                                   m.exec[c], 4 * ZAD_MEL_BANDS);
        // A failure ends the call at once, leaving later models and remaining samples unprocessed.
        // The two flags gather over all frames, so a detection in an early frame is still returned
        // after quiet ones.
        if (r == kFail) return kFail;
        if (r != kNeedMore) produced = true;
        if (r == kDetected) detected = true;
      }
    }
  }
  return detected ? kDetected : (produced ? kOk : kNeedMore);
}

}  // extern "C"
