// Thresholds, resets and queries of the generation modules.
#include "neural/zad_stage1/zad_xs_module.h"

#include <cstring>

#include "neural/zad_frontend/zad_feature.h"

namespace {

// Serves set, get and reset calls of both generations through shared helpers; the exported
// functions differ in the generation flag they pass. Thresholds and settings live in the model
// parameters, scores and detection frames in the per-channel network state. A result query reads
// both and fills the caller's record with indexes, scores and detected flags. The two mapping
// functions convert between confidence index and score, so the control points have to be in place
// before thresholds are set or results are read.
constexpr u32 kOk = 0, kFail = 1, kBad = 4;

// Bounds every per-keyword loop here: a count of -1 gives no passes, 12 gives 8.
i32 keywords(const ZadXsModelParams* p) {
  return p->num_keywords < 0 ? 0 : (p->num_keywords > ZAD_XS_MAX_KEYWORDS ? ZAD_XS_MAX_KEYWORDS : p->num_keywords);
}

u32 network_reinit(ZadXsNetworkState* s, ZadXsModelParams* p) {
  if (!s || !p) return kFail;
  s->frame_counter = 2;
  for (i32 k = 0; k < keywords(p); ++k) {
    s->detection_frame[k] = ZAD_XS_NO_FRAME;
    s->best_score[k] = ZAD_XS_SCORE_FLOOR;
    s->current_score[k] = ZAD_XS_SCORE_FLOOR;
  }
  // The size comes from the current parameters, so these must still match the ones the window was
  // allocated for.
  if (s->bounder_window) std::memset(s->bounder_window, 0, zad_xs_window_bytes(p));
  return kOk;
}

// The two threshold arrays are left alone; the next result step rewrites them.
u32 result_reinit(ZadXsNetworkState* s, ZadXsModelParams* p, ZadXsResultRecord* r, bool clear_unused) {
  if (!s || !r || !p) return kBad;
  for (i32 k = 0; k < keywords(p); ++k) {
    r->detected[k] = 0;
    r->start_frame[k] = ZAD_XS_NO_FRAME;
    r->end_frame[k] = ZAD_XS_NO_FRAME;
    r->current_index[k] = 0;
    r->current_score[k] = ZAD_XS_SCORE_FLOOR;
    r->best_index[k] = 0;
    r->best_score[k] = ZAD_XS_SCORE_FLOOR;
    if (clear_unused) r->unused10[k] = 0;
  }
  return kOk;
}

// Thresholds: keyword positions below the keyword count; a refused position leaves the earlier
// ones set. A keyword index must name one of the model's keywords.
u32 set_thresholds(ZadXsModelParams* p, const ZadStage1ThresholdParamType* t) {
  // Position k only orders the request; the keyword index picks the target. With two keywords,
  // indexes {1, 0} and thresholds {80, 60} give keyword 1 the 80. If a keyword is named twice, the
  // later position wins.
  for (i32 k = 0; k < keywords(p); ++k) {
    const u32 kw = t->keyword_index[k], idx = t->threshold_index[k];
    if (static_cast<i32>(kw) < 0 || kw >= static_cast<u32>(keywords(p)) || idx > 100) return kBad;
    p->threshold_index[kw] = static_cast<i32>(idx);
    p->threshold_score[kw] = zad5xs_map_index_to_score(p, static_cast<i32>(kw), static_cast<i32>(idx));
  }
  return kOk;
}

u32 get_thresholds(const ZadXsModelParams* p, ZadStage1ThresholdParamType* t) {
  for (i32 k = 0; k < keywords(p); ++k) {
    const u32 kw = t->keyword_index[k];
    // The record is input as well as output: the caller's threshold fields are overwritten below,
    // yet must hold 0 to 100 on entry.
    if (static_cast<i32>(kw) < 0 || kw >= static_cast<u32>(keywords(p)) || t->threshold_index[k] > 100) return kBad;
    t->threshold_index[k] = static_cast<u32>(p->threshold_index[kw]);
  }
  return kOk;
}

u32 module_set(ZadXsNetworkState* s, ZadXsModelParams* p, u32 id, void* record, u32 size, bool g6) {
  if (!p) return kBad;
  switch (id) {
    case ZAD_XS_ID_SUSPEND:
      if (size != 0) return kBad;
      // No id of this function clears the flag again; collect_results skips a model while it is
      // set.
      p->suspended = 1;
      return kOk;
    case ZAD_XS_ID_THRESHOLD:
      if (size != sizeof(ZadStage1ThresholdParamType) || !record) return kBad;
      return set_thresholds(p, static_cast<const ZadStage1ThresholdParamType*>(record));
    case ZAD_XS_ID_RESET:
    case ZAD_XS_ID_NETWORK_RESET: {
      if (size != 0) return kBad;
      if (!s) return kFail;
      if (u32 r = network_reinit(s, p)) return r;
      // The result record is optional and comes with size 0, unlike the other records. A plain
      // network reset ignores it.
      if (id == ZAD_XS_ID_RESET && record)
        return result_reinit(s, p, static_cast<ZadXsResultRecord*>(record), g6);
      return kOk;
    }
    case ZAD_XS_ID_MIN_DETECT_FRAMES: {
      if (size != 8 || !record) return kBad;
      i32 frames;
      // The value is the second word of the 8-byte record; the first is not read.
      std::memcpy(&frames, static_cast<const u8*>(record) + 4, 4);
      if (frames < 0) return kBad;
      p->min_detect_frames = static_cast<u32>(frames);
      return kOk;
    }
    default: return kFail;
  }
}

// The result step: thresholds, end frames, current and best scores with their indexes.
u32 result_step(const ZadXsNetworkState* s, const ZadXsModelParams* p, ZadXsResultRecord* r) {
  if (!s) return kBad;
  for (i32 k = 0; k < keywords(p); ++k) {
    const i32 threshold = p->threshold_index[k];
    // Recomputed from the index, so the index decides detection and a change to the stored
    // threshold score alone has no effect here.
    const i32 threshold_score = zad5xs_map_index_to_score(p, k, threshold);
    r->threshold_index[k] = threshold;
    r->threshold_score[k] = threshold_score;
    // The start frame is not touched here; locate_start fills it later, for the chosen keyword and
    // channel only.
    r->end_frame[k] = s->detection_frame[k];
    r->current_score[k] = s->current_score[k];
    r->current_index[k] = zad5xs_map_score_to_index(p, k, s->current_score[k]);
    r->best_score[k] = s->best_score[k];
    r->best_index[k] = zad5xs_map_score_to_index(p, k, s->best_score[k]);
    // Judged on the best score, so a current score that has dropped again does not undo a
    // detection.
    r->detected[k] = s->best_score[k] >= threshold_score ? 1 : 0;
  }
  return kOk;
}

u32 module_get(const ZadXsNetworkState* s, ZadXsModelParams* p, u32 id, void* record, u32 size, u32* written,
               bool g6) {
  // Cleared first, so a refused query reports 0 bytes.
  if (written) *written = 0;
  if (!p || !record) return kBad;
  u8* out = static_cast<u8*>(record);
  switch (id) {
    case ZAD_XS_ID_VERSION: {
      if (size != 16) return kBad;
      const u64 v = g6 ? ZAD6XS_VERSION : ZAD5XS_VERSION;
      // The version fills bytes 8 to 15; the first 8 bytes keep what the caller put there.
      std::memcpy(out + 8, &v, 8);
      break;
    }
    case ZAD_XS_ID_FEATURE_MACS: {
      if (size != 8) return kBad;
      const u32 v[2] = {zad_feature_estimate_macs(), 0};
      std::memcpy(out, v, 8);
      break;
    }
    case ZAD_XS_ID_NUM_KEYWORDS:
      if (size != 8) return kBad;
      // The stored count, not the one limited to 0 to 8.
      std::memcpy(out + 4, &p->num_keywords, 4);
      break;
    case ZAD_XS_ID_THRESHOLD:
      if (size != sizeof(ZadStage1ThresholdParamType)) return kBad;
      if (u32 r = get_thresholds(p, static_cast<ZadStage1ThresholdParamType*>(record))) return r;
      break;
    case ZAD_XS_ID_RESULT:
      if (size != sizeof(ZadXsResultRecord)) return kBad;
      if (u32 r = result_step(s, p, static_cast<ZadXsResultRecord*>(record))) return r;
      break;
    default: return kFail;
  }
  if (written) *written = size;
  return kOk;
}

// (a / b) x c in 64 bits, as 32 bits.
i32 to32(i64 v) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(v))); }

}  // namespace

u64 zad_xs_window_bytes(const ZadXsModelParams* p) {
  const u64 D = p->bnd_dim_input < 0 ? 0 : static_cast<u64>(p->bnd_dim_input);
  if (p->generation == 6) return 4 * static_cast<u64>(p->bnd_len_framer < 0 ? 0 : p->bnd_len_framer) * D;
  const u64 Lp = p->zad_len_framer < 0 ? 0 : static_cast<u64>(p->zad_len_framer);
  // Frames are rounded up to a multiple of 8: 2 keywords, 157 frames and 16 dimensions take 2 *
  // 160 * 16 = 5120 bytes. zad5xs_bounder_process steps by the unrounded length, so the spare
  // bytes lie at the end.
  return static_cast<u64>(keywords(p)) * ((Lp + 7) & ~u64{7}) * D;
}

extern "C" {

// The flag follows the function called, but the window size follows the generation in the
// parameters, so the caller has to pick the matching function.
u32 zad6xs_set(ZadXsNetworkState* s, ZadXsModelParams* p, u32 id, void* record, u32 size) {
  return module_set(s, p, id, record, size, true);
}
u32 zad5xs_set(ZadXsNetworkState* s, ZadXsModelParams* p, u32 id, void* record, u32 size) {
  return module_set(s, p, id, record, size, false);
}
u32 zad6xs_get(ZadXsNetworkState* s, ZadXsModelParams* p, u32 id, void* record, u32 size, u32* written) {
  return module_get(s, p, id, record, size, written, true);
}
u32 zad5xs_get(ZadXsNetworkState* s, ZadXsModelParams* p, u32 id, void* record, u32 size, u32* written) {
  return module_get(s, p, id, record, size, written, false);
}

u32 zad6xs_result_reinit(ZadXsNetworkState* s, ZadXsModelParams* p, ZadXsResultRecord* r) {
  return result_reinit(s, p, r, true);
}
u32 zad5xs_result_reinit(ZadXsNetworkState* s, ZadXsModelParams* p, ZadXsResultRecord* r) {
  return result_reinit(s, p, r, false);
}
u32 zad6xs_network_reinit(ZadXsNetworkState* s, ZadXsModelParams* p) { return network_reinit(s, p); }
u32 zad5xs_network_reinit(ZadXsNetworkState* s, ZadXsModelParams* p) { return network_reinit(s, p); }

i32 zad5xs_map_index_to_score(const ZadXsModelParams* p, i32 keyword, i32 index) {
  const i32* cp = p->control_points + 3 * keyword;
  const i64 c0 = cp[0], c1 = cp[1], c2 = cp[2], i = index;
  // With control points 1000, 2000 and 3000, index 10 gives 40 * 10 = 400 and index 49 gives 1000
  // + 40 * 25 = 2000. Dividing first drops the remainder: a first point of 1010 also steps by 40.
  if (i < 25) return to32((c0 / 25) * i);
  if (i < 50) return to32(c0 + ((c1 - c0) / 25) * (i - 24));
  if (i < 75) return to32(c1 + ((c2 - c1) / 25) * (i - 49));
  // Steps are twice as wide above the last point: index 75 gives 3000 + 80 = 3080 with the points
  // above. There is no cap at 100.
  return to32(c2 + ((2 * (c2 - c1)) / 25) * (i - 74));
}

i32 zad5xs_map_score_to_index(const ZadXsModelParams* p, i32 keyword, i32 score) {
  const i32* cp = p->control_points + 3 * keyword;
  const i64 c0 = cp[0], c1 = cp[1], c2 = cp[2], s = score;
  // Scores below zero give negative indexes: the floor of -1000000000 with a first point of 1000
  // gives -25000000. The product 25 * s needs the 64 bits. The zero tests here and below avoid
  // dividing by an empty segment.
  if (s <= c0) return c0 == 0 ? 0 : to32(25 * s / c0);
  if (s <= c1) return c1 == c0 ? 24 : to32(24 + 25 * (s - c0) / (c1 - c0));
  if (s <= c2) return c2 == c1 ? 49 : to32(49 + 25 * (s - c1) / (c2 - c1));
  // The halving mirrors the double step of the other mapping: 3080 gives 74 + (25 * 80 / 1000) / 2
  // = 75.
  return c2 == c1 ? 74 : to32(74 + (25 * (s - c2) / (c2 - c1)) / 2);
}

// Needs the keyword count and control points in place, since the scores are derived from them. The
// second argument is ignored.
void pdkxs_threshold_init_default(ZadXsModelParams* p, i32) {
  if (!p) return;
  for (i32 k = 0; k < keywords(p); ++k) {
    p->threshold_index[k] = ZAD_XS_DEFAULT_THRESHOLD_INDEX;
    p->threshold_score[k] = zad5xs_map_index_to_score(p, k, ZAD_XS_DEFAULT_THRESHOLD_INDEX);
  }
}

}  // extern "C"
