// HMM and SMM keyword decoders. Both share one body; they differ in their header layout, their
// tokens and in how a repeated state continues a path.
#include "nn/decoders/hmm.h"

#include <cstring>
#include <type_traits>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"

namespace {

// Searches a stream of per-frame scores for a keyword, using working memory inside the decoder
// image itself. map_image checks an image, points its header at the arrays and resets it;
// forward_image then hands each score row to step. For each state, step finds the best path whose
// last segment ends at the current frame, building on tokens of earlier frames, and decide turns
// the best end-state score into a detection. Frame counter, rings and phase carry over between
// calls, so a keyword may span several tensors.
constexpr float kNoPath = -1e10f;

template <class Img>
constexpr bool kIsHmm = std::is_same_v<Img, Hmm_V2P1>;

template <class Img>
using TokenOf = std::conditional_t<kIsHmm<Img>, HmmToken_V2P1, SmmToken_V2P1>;

// x mod n in [0, n) for any x (n > 0).
inline i64 ring(i64 x, i64 n) {
  // A C++ remainder takes the sign of x, so negative results are shifted up: ring(-1, 5) gives 4.
  const i64 r = x % n;
  return r < 0 ? r + n : r;
}

inline i32 wrap_add(i32 a, i64 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }

inline i64 magnitude(i32 v) { return v < 0 ? -i64{v} : i64{v}; }

// ---- mapping ----

template <class Img>
void reset(Img* h) {
  // Each state owns history + 1 token slots, all marked as having no path. The garbage and score
  // rings need no clearing: with frame back at 0, step reads only slots it has written since.
  const i64 n = i64{h->num_states} * (i64{h->history} + 1);
  TokenOf<Img>* tok = h->tokens;
  for (i64 k = 0; k < n; ++k) {
    tok[k].score = kNoPath;
    tok[k].segments = -2000;
    tok[k].length = -1000;
  }
  h->detected = 0;
  h->start_frame = 0;
  h->best_frame = 0;
  h->phase = 0;
  h->frame = 0;
  h->best_score = kNoPath;
  h->end_score = kNoPath;
}

// The states' durations, predecessors and score indexes lie inside their arrays, and every
// duration fits the score history and the garbage ring.
template <class Img>
bool states_fit(const Img* h, const HmmState_V2P1* states, const i32* preds, const i32* ends) {
  const i64 n = h->num_states;
  for (i64 i = 0; i < n; ++i) {
    const HmmState_V2P1& s = states[i];
    const i64 m = magnitude(s.min_dur), M = s.max_dur;
    if (!nn_check(m >= 1 && m <= M, "1 <= min_dur <= max_dur")) return false;
    if (!nn_check(M <= h->history && M <= h->max_len, "max_dur <= history && max_dur <= max_len")) return false;
    if (!nn_check(s.num_preds >= 0 && s.first_pred >= 0 && i64{s.first_pred} + s.num_preds <= h->num_preds,
                  "first_pred + num_preds <= num_preds"))
      return false;
    // One duration score is read for each length from m to M: min_dur -3 with max_dur 5 needs the
    // entries first_dur to first_dur + 2.
    if (!nn_check(s.first_dur >= 0 && i64{s.first_dur} + (M - m) < h->num_durs, "first_dur + max - min < num_durs"))
      return false;
    for (i32 k = 0; k < s.num_preds; ++k) {
      const i32 j = preds[s.first_pred + k];
      if (!nn_check(j >= 0 && j < n, "pred < num_states")) return false;
    }
  }
  for (i64 k = 0; k < h->num_ends; ++k)
    if (!nn_check(ends[k] >= 0 && ends[k] < n, "end_state < num_states")) return false;
  return true;
}

// The checks run before any write, so a refused image keeps its bytes. Pointers already in the
// header are ignored and overwritten; the new ones point into the image, which must therefore stay
// in place.
template <class Img>
Img* map_image(u8** cursor, const u8* end, i64 width) {
  using Tok = TokenOf<Img>;
  if (!cursor || !*cursor) return nullptr;
  u8* base = *cursor;
  if (!nn_check(IS_ALIGNED(base, 8), "IS_ALIGNED(image, 8)")) return nullptr;
  if (end && (end < base || end - base < static_cast<i64>(sizeof(Img)))) return nullptr;
  Img* h = reinterpret_cast<Img*>(base);
  const i64 N = h->num_states, R = h->history, L = h->max_len;
  if (!nn_check(N >= 0 && h->num_preds >= 0 && h->num_durs >= 0 && h->num_ends >= 0 && h->num_first >= 0 && R >= 1 &&
                    L >= 0,
                "counts >= 0 && history >= 1"))
    return nullptr;
  if (width >= 0 && !nn_check(width >= N, "batch_inputs->dims[1] >= num_states")) return nullptr;

  // Array offsets from the image start, in slot order.
  i64 off[9];
  i64 at = sizeof(Img);
  const i64 sizes[8][2] = {{h->num_first, 4},
                           {N, sizeof(HmmState_V2P1)},
                           {h->num_preds, 4},
                           {h->num_durs, 4},
                           {h->num_ends, 4},
                           {N * (R + 1), sizeof(Tok)},
                           {L + 1, 4},
                           {N * R, 4}};
  for (int k = 0; k < 8; ++k) {
    off[k] = at;
    if (!nn_layer::add_span(&at, sizes[k][0], sizes[k][1])) return nullptr;
  }
  off[8] = at;
  const i64 avail = end ? end - base : INT64_MAX;
  if (!nn_check(at <= avail, "image arrays inside the tensor")) return nullptr;
  i64 stop = at;
  if constexpr (kIsHmm<Img>) {
    if (h->has_trailing) {
      i32 trailing = 0;
      if (!nn_check(avail - at >= 4, "trailing size inside the tensor")) return nullptr;
      std::memcpy(&trailing, base + at, 4);
      if (!nn_check(trailing >= 4 && trailing <= avail - at, "trailing area inside the tensor")) return nullptr;
      stop = at + trailing;
    }
  }
  const auto* states = reinterpret_cast<const HmmState_V2P1*>(base + off[1]);
  if (!states_fit(h, states, reinterpret_cast<const i32*>(base + off[2]), reinterpret_cast<const i32*>(base + off[4])))
    return nullptr;

  h->first = reinterpret_cast<i32*>(base + off[0]);
  h->states = reinterpret_cast<HmmState_V2P1*>(base + off[1]);
  h->preds = reinterpret_cast<i32*>(base + off[2]);
  h->durs = reinterpret_cast<float*>(base + off[3]);
  h->ends = reinterpret_cast<i32*>(base + off[4]);
  h->tokens = reinterpret_cast<Tok*>(base + off[5]);
  h->garbage = reinterpret_cast<float*>(base + off[6]);
  h->scores = reinterpret_cast<float*>(base + off[7]);
  if constexpr (kIsHmm<Img>) h->trailing = h->has_trailing ? base + off[8] : nullptr;
  reset(h);
  *cursor = base + stop;
  return h;
}

// ---- decoding ----

// Token of state i continuing path p with a new segment of d frames scoring q.
template <class Img>
TokenOf<Img> continued(const Img* h, bool same_state, const TokenOf<Img>& p, float q, i64 d) {
  const float segs = static_cast<float>(p.segments);
  if constexpr (kIsHmm<Img>) {
    if (same_state) {
      // A repeated HMM state extends its last segment: the new mean replaces the old one in the
      // path average and the segment count stays. With score 2 over 2 segments, mean 3, weight 1
      // and q 5, the mean becomes (5 + 3) / 2 = 4 and the score (4 + 4 - 3) / 2 = 2.5.
      const float mean = (q + p.mean * static_cast<float>(p.weight)) / static_cast<float>(i64{p.weight} + 1);
      float score = (mean + p.score * segs - p.mean) / segs;
      if (h->penalty) score *= 0.99f;
      return {score, mean, wrap_add(p.weight, 1), p.segments, wrap_add(p.length, d)};
    }
    // A new segment joins the average with equal weight, however many frames it has: score 2 over
    // 2 segments and q 5 give (5 + 4) / 3 = 3.
    const float score = (q + p.score * segs) / static_cast<float>(i64{p.segments} + 1);
    return {score, q, 1, wrap_add(p.segments, 1), wrap_add(p.length, d)};
  } else {
    (void)h;
    (void)same_state;
    const float score = (q + p.score * segs) / static_cast<float>(i64{p.segments} + 1);
    return {score, wrap_add(p.segments, 1), wrap_add(p.length, d)};
  }
}

// Starts a path. With segs at 2 the score already averages in the garbage before the keyword, yet
// length counts keyword frames only, which lets step find the start frame again.
template <class Img>
TokenOf<Img> entry(float cand, i32 segs, i64 d) {
  if constexpr (kIsHmm<Img>)
    return {cand, cand, static_cast<i32>(d), segs, static_cast<i32>(d)};
  else
    return {cand, segs, static_cast<i32>(d)};
}

// S is the frame's best end score, or kNoPath when no path ended. Crossing the threshold starts a
// hold, a lower score runs it down, and an equal or better one restarts it at the new peak. With
// hold_time 3, the third lower score in a row sets detected. Only a reset leaves phase 2.
template <class Img>
void decide(Img* h, float S, i32 start, i32 t) {
  switch (h->phase) {
    case 0:
      if (S > h->threshold) {
        h->start_frame = start;
        h->countdown = h->hold_time;
        h->best_frame = t;
        h->phase = 1;
      }
      if (S > h->best_score) h->best_score = S;
      break;
    case 1:
      if (S < h->best_score) {
        h->countdown = wrap_add(h->countdown, -1);
        if (h->countdown < 1) {
          h->detected = 1;
          h->phase = 2;
        }
      } else {
        h->best_score = S;
        h->countdown = h->hold_time;
        h->start_frame = start;
        h->best_frame = t;
        if (h->hold_time < 1) {
          h->detected = 1;
          h->phase = 2;
        }
      }
      break;
    case 2:
      if (S > h->best_score) {
        h->best_score = S;
        h->countdown = h->hold_time;
        h->start_frame = start;
        h->best_frame = t;
      }
      break;
    default:
      break;
  }
}

template <class Img>
void step(Img* h, const float* row, i64 W) {
  using Tok = TokenOf<Img>;
  // Ring sizes follow the furthest look-back: a segment of d frames reads scores up to d - 1
  // frames back, but tokens and garbage d frames back, at the frame before it starts. Hence R
  // score slots, R + 1 token slots and max_len + 1 garbage slots.
  const i64 N = h->num_states, R = h->history, GL = i64{h->max_len} + 1;
  const i64 t = h->frame;
  float* scores = h->scores;
  float* garbage = h->garbage;
  Tok* tokens = h->tokens;

  for (i64 i = 0; i < N; ++i) scores[i * R + ring(t, R)] = row[i];
  // Columns past the states score garbage, and the highest one counts. With no such column, g
  // stays at kNoPath.
  float g = kNoPath;
  for (i64 w = N; w < W; ++w)
    if (w == N || row[w] > g) g = row[w];
  // Running mean over frames 0 to t: best garbage scores 2, 4 and 6 give 2, 3 and (6 + 3 * 2) / 3
  // = 4.
  const float gt = t == 0 ? g : (g + garbage[ring(t - 1, GL)] * static_cast<float>(t)) / static_cast<float>(t + 1);
  garbage[ring(t, GL)] = gt;

  for (i64 i = 0; i < N; ++i) {
    const HmmState_V2P1& st = h->states[i];
    const i64 m = magnitude(st.min_dur), M = st.max_dur;
    Tok& cur = tokens[i * (R + 1) + ring(t, R + 1)];
    // Only the score is cleared; the other fields may be left from an earlier frame, so readers
    // must test the score first.
    cur.score = kNoPath;
    // Segment sums grow one frame backwards per duration.
    float sum = 0.0f;
    for (i64 d = 1; d <= M; ++d) {
      const i64 s = t - d + 1;
      if (s < 0) break;
      sum += scores[i * R + ring(s, R)];
      if (d < m) continue;
      const float q = sum / static_cast<float>(d) + h->durs[st.first_dur + (d - m)];
      if (st.min_dur < 0) {
        // An entry at frame 0 has no garbage before it and counts as one segment; a later one
        // averages q with the garbage mean up to the frame before it, as two segments.
        const float cand = s > 0 ? (q + garbage[ring(s - 1, GL)]) / 2.0f : q;
        if (cand > cur.score) cur = entry<Img>(cand, s > 0 ? 2 : 1, d);
      }
      if (s < 1) continue;
      for (i32 k = 0; k < st.num_preds; ++k) {
        const i64 j = h->preds[st.first_pred + k];
        // Reads an earlier frame's slot, never one being filled now, so the order of the states
        // does not matter.
        const Tok p = tokens[j * (R + 1) + ring(s - 1, R + 1)];
        if (p.score == kNoPath) continue;
        const Tok c = continued(h, j == i, p, q, d);
        if (c.score > cur.score) cur = c;
      }
    }
  }

  // Best keyword score over the end states, the garbage segment before the keyword taken out.
  float S = kNoPath;
  i64 B = -1;
  for (i64 k = 0; k < h->num_ends; ++k) {
    const Tok& e = tokens[i64{h->ends[k]} * (R + 1) + ring(t, R + 1)];
    if (e.score == kNoPath) continue;  // a slot without a path this frame
    if (e.length < h->min_len || e.length >= h->max_len) continue;
    const i64 s = t - e.length + 1;
    if (s < 0) continue;
    // Undoes the garbage share added at entry: q 4 with garbage 2 was stored as 3 over 2 segments,
    // and (3 * 2 - 2) / 1 gives back 4. A path from frame 0 has no such share.
    const float ks = s == 0 ? e.score
                            : (e.score * static_cast<float>(e.segments) - garbage[ring(s - 1, GL)]) /
                                  static_cast<float>(i64{e.segments} - 1);
    if (ks > S) {
      S = ks;
      B = s;
    }
  }
  h->end_score = S;
  decide(h, S, S == kNoPath ? -1 : static_cast<i32>(B), static_cast<i32>(t));
  h->frame = wrap_add(h->frame, 1);
}

template <class Img>
i32 forward_image(Img* h, const Tensor_V2P1* x) {
  if (!h || !x) return 1;
  nn_note(x->ndim == 2, "batch_inputs->ndim == 2");
  const i64 rows = x->dims[0], W = x->dims[1];
  i64 bytes = 0;
  if (!nn_check(rows >= 0 && W >= h->num_states && nn_layer::add_span(&bytes, rows * W, 4) &&
                    nn_layer::float_covers(x, bytes, true),
                "batch_inputs holds dims[0] x dims[1] >= num_states floats"))
    return 1;
  const float* data = static_cast<const float*>(x->data);
  // The checks come first, so a refused tensor leaves the decoder untouched; zero rows succeed
  // without a step.
  for (i64 r = 0; r < rows; ++r) step(h, data + r * W, W);
  return 0;
}

}  // namespace

namespace nn_hmm {

Hmm_V2P1* map_hmm(u8** cursor, const u8* end, i64 width) { return map_image<Hmm_V2P1>(cursor, end, width); }
Smm_V2P1* map_smm(u8** cursor, const u8* end, i64 width) { return map_image<Smm_V2P1>(cursor, end, width); }

}  // namespace nn_hmm

extern "C" {

Hmm_V2P1* hmm_load_v2p1(u8** cursor) { return map_image<Hmm_V2P1>(cursor, nullptr, -1); }
Smm_V2P1* smm_load_v2p1(u8** cursor) { return map_image<Smm_V2P1>(cursor, nullptr, -1); }
void hmm_init_v2p1(Hmm_V2P1* hmm) {
  if (hmm) reset(hmm);
}
void smm_init_v2p1(Smm_V2P1* smm) {
  if (smm) reset(smm);
}
i32 hmm_forward_v2p1(Hmm_V2P1* hmm, const Tensor_V2P1* scores) { return forward_image(hmm, scores); }
i32 smm_forward_v2p1(Smm_V2P1* smm, const Tensor_V2P1* scores) { return forward_image(smm, scores); }

}  // extern "C"
