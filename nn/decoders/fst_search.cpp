// FST decoding: pause bookkeeping, token passing with recombination and pruning, the detection
// state machine and the results. Nothing here allocates; every index read from the image or the
// pools is checked against its array where it is used.
#include <cstring>
#include <limits>
#include <utility>

#include "nn/decoders/fst.h"
#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"

extern "C" {
i32 len_pause_v2p1 = 0;
}

namespace {

constexpr float kNone = FST_NO_SCORE_V2P1;

inline bool in_range(i64 v, i64 n) { return v >= 0 && v < n; }
inline i32 clamp_count(i32 v, i32 cap) { return v < 0 ? 0 : (v > cap ? cap : v); }
inline i32 inc(i32 v) { return static_cast<i32>(static_cast<u32>(v) + 1u); }

// a (length la) is length-normalised better than b (length lb).
inline bool better(float a, i32 la, float b, i32 lb) {
  return a * static_cast<float>(lb) > b * static_cast<float>(la);
}

bool is_final(const Fst_V2P1* f, i32 state) { return fst_is_final_state_v2p1(f, state) != 0; }

// Prior of class c: the priors follow the ring directly, so they may sit off their alignment.
inline float prior_of(const Fst_V2P1* f, i64 c) {
  float v;
  std::memcpy(&v, reinterpret_cast<const u8*>(f->priors) + 4 * c, sizeof v);
  return v;
}

// Hash heads of the pool being built. The image's heads serve when there are at least half as
// many as the pool's capacity rounded down to a power of two; with fewer (a mask of 0 chains every
// token together) the link words of the pool being read serve instead, that many of them: that
// pool is linked again only when it is rebuilt as a next pool, so they are free during a step.
struct Heads {
  i32* image;
  FstToken_V2P1* pool;
  i32 mask;
  i32& at(i32 state) const {
    const i32 h = state & mask;
    return image ? image[h] : pool[h].next;
  }
  void clear() const {
    for (i64 h = 0; h <= mask; ++h) at(static_cast<i32>(h)) = -1;
  }
};

Heads heads_for(Fst_V2P1* f, FstToken_V2P1* reading) {
  i32 n = 1;
  while (n <= f->token_capacity / 2) n *= 2;
  if (f->hash_mask + 1 >= n / 2) return Heads{f->next_heads, nullptr, f->hash_mask};
  return Heads{nullptr, reading, n - 1};
}

// Work units a frame may take (arcs followed, chain and sibling steps, tokens expanded, placed
// and pruned): a multiple of what a transducer of these sizes needs when every token's state has
// its own arcs, so that no image costs much more per frame than an honest one of its size.
i64 frame_budget(const Fst_V2P1* f) {
  return 16 * (i64{f->arc_capacity} + f->state_capacity + 2 * i64{f->token_capacity}) + 4096;
}

// States reached through epsilon arcs from the token being expanded, each with the best score and
// path found so far, and a queue of those whose arcs are still to be followed. A state is followed
// again only when a better score reaches it, so lattices cost their arcs once per improvement and
// epsilon cycles end unless they gain score; relaxations per token are bounded by live states x
// live arcs, which no lattice without a gaining cycle reaches.
struct Closure {
  static constexpr i32 kStates = 512;
  static constexpr i32 kSlots = 1024;  // open-addressed index, a power of two
  struct Entry {
    i32 state;
    float score;
    i32 path;
    i16 slot;
    u8 queued;
    u8 unused;
  };
  Entry entries[kStates];
  i16 slots[kSlots];
  i16 queue[kStates];
  i32 used = 0;
  i32 head = 0;
  i32 pending = 0;
  i64 relax_left = 0;

  Closure() { std::memset(slots, 0xFF, sizeof slots); }

  static i32 hash(i32 state) { return static_cast<i32>((static_cast<u32>(state) * 2654435761u) >> 22); }
  // The entry of `state`, or -1.
  i32 find(i32 state) const {
    for (i32 h = hash(state);; h = (h + 1) & (kSlots - 1)) {
      const i32 e = slots[h];
      if (e < 0) return -1;
      if (entries[e].state == state) return e;
    }
  }
  // A new entry for `state` (known absent); -1 when the closure is full.
  i32 insert(i32 state, float score, i32 path) {
    if (used >= kStates) return -1;
    i32 h = hash(state);
    while (slots[h] >= 0) h = (h + 1) & (kSlots - 1);
    const i32 e = used++;
    slots[h] = static_cast<i16>(e);
    entries[e] = Entry{state, score, path, static_cast<i16>(h), 0, 0};
    return e;
  }
  void push(i32 e) {
    entries[e].queued = 1;
    queue[(head + pending) % kStates] = static_cast<i16>(e);
    ++pending;
  }
  i32 pop() {
    const i32 e = queue[head];
    head = (head + 1) % kStates;
    --pending;
    entries[e].queued = 0;
    return e;
  }
  void clear() {
    for (i32 i = 0; i < used; ++i) slots[entries[i].slot] = -1;
    used = head = pending = 0;
  }
};

// One frame's token passing: the pools and arrays it touches, with their validated sizes.
struct Step {
  Fst_V2P1* f;
  const float* scores;
  u32 classes;
  i32 states;
  i32 arcs;
  FstToken_V2P1* next;
  Heads heads;
  i32 tokens;           // token capacity
  i64 relax_limit;      // epsilon relaxations allowed per token
  i64 work_left;        // of the frame's budget
  Closure* closure;
  const FstToken_V2P1* source;  // the token being expanded
  bool failed;          // the budget ran out
  bool closure_logged;
  bool relax_logged;
  bool paths_logged;  // the full path area, logged once per frame
};

// Takes `n` units of the frame's work; false, logged once, when the budget has run out.
void budget_spent(Step& s) {
  if (!s.failed) nn_log_assert_failed("work <= frame budget");
  s.failed = true;
}

inline __attribute__((always_inline)) bool spend(Step& s, i64 n) {
  s.work_left -= n;
  if (__builtin_expect(s.work_left >= 0, 1)) return true;
  budget_spent(s);
  return false;
}

// Links every token of the next pool into its hash chain, in pool order (the heads of their
// states are clear).
void rebuild_chains(Step& s) {
  for (i32 i = 0; i < s.f->num_next_tokens; ++i) {
    i32& head = s.heads.at(s.next[i].state);
    s.next[i].next = head;
    head = i;
  }
  spend(s, s.f->num_next_tokens);
}

// Drops the worst token (the latest among equals, a NaN score first), keeping the others in order.
void drop_worst(Step& s) {
  const i32 n = s.f->num_next_tokens;
  i32 worst = 0;
  for (i32 i = 1; i < n; ++i) {
    const float a = s.next[i].score, b = s.next[worst].score;
    if (a != a || (b == b && a <= b)) worst = i;
  }
  std::memmove(s.next + worst, s.next + worst + 1, static_cast<size_t>(n - worst - 1) * sizeof(FstToken_V2P1));
  s.f->num_next_tokens = n - 1;
}

// A full pool: the beam tightens by a fifth, raising the threshold, until tokens below it free a
// place. The threshold rises no higher than the best token in the pool, so the best survives;
// when it stops moving the worst token goes instead, so room is always made.
void prune_full_pool(Step& s) {
  Fst_V2P1* f = s.f;
  // The heads in use are those of the tokens' states: cleared here, relinked after.
  for (i32 i = 0; i < f->num_next_tokens; ++i) s.heads.at(s.next[i].state) = -1;
  while (f->num_next_tokens >= s.tokens) {
    spend(s, 2 * i64{f->num_next_tokens});
    float top = -std::numeric_limits<float>::infinity();
    for (i32 i = 0; i < f->num_next_tokens; ++i)
      if (s.next[i].score > top) top = s.next[i].score;
    const float t = static_cast<float>(static_cast<double>(f->beam) * 0.2);
    float threshold = f->threshold + t;
    if (threshold > top) threshold = top;
    if (!(threshold > f->threshold)) {
      drop_worst(s);
      break;
    }
    f->threshold = threshold;
    f->beam -= t;
    i32 kept = 0;
    for (i32 i = 0; i < f->num_next_tokens; ++i)
      if (!(s.next[i].score < threshold)) s.next[kept++] = s.next[i];
    f->num_next_tokens = kept;
  }
  rebuild_chains(s);
}

inline __attribute__((always_inline)) void add_to_tokens_v2p1(Step& s, const FstToken_V2P1& t) {
  Fst_V2P1* f = s.f;
  if (!nn_check(t.path_index >= 0, "path_index >= 0")) return;
  const i32 count = f->num_next_tokens;
  if (t.state < 0 || count >= s.tokens) return;
  i32& head = s.heads.at(t.state);
  i32 steps = 0;
  for (i32 i = head; in_range(i, count) && steps < count; i = s.next[i].next) {
    ++steps;
    FstToken_V2P1& e = s.next[i];
    if (e.state != t.state) continue;
    spend(s, steps);
    // Recombination: the length-normalised better token takes the place (selects, not branches:
    // the outcome is data-dependent).
    const bool take = better(t.score, t.length, e.score, e.length);
    const bool best = take && better(t.score, t.length, f->best_score, f->best_length);
    e.score = take ? t.score : e.score;
    e.prior_score = take ? t.prior_score : e.prior_score;
    e.length = take ? t.length : e.length;
    e.path_index = take ? t.path_index : e.path_index;
    e.last_label = take ? t.last_label : e.last_label;
    e.start_frame = take ? t.start_frame : e.start_frame;
    f->best_score = best ? t.score : f->best_score;
    f->best_length = best ? t.length : f->best_length;
    return;
  }
  spend(s, steps + 1);
  FstToken_V2P1& e = s.next[count];
  e = t;
  e.next = head;
  head = count;
  if (t.score > f->best_score) {
    f->best_score = t.score;
    f->best_length = t.length;
  }
  f->num_next_tokens = count + 1;
  if (count + 1 < s.tokens) {
    if (0.8 * static_cast<double>(f->initial_beam) > static_cast<double>(f->beam))
      f->beam = static_cast<float>(static_cast<double>(f->beam) * 1.2);
    return;
  }
  prune_full_pool(s);
}

// The child of path record `parent` with `output`, created when absent; -1 when the parent is
// not a record in use or the area is full (the token is then dropped).
i32 child_path(Step& s, i32 parent, u32 output) {
  Fst_V2P1* f = s.f;
  const i32 used = clamp_count(f->num_paths, f->path_capacity);
  if (!in_range(parent, used)) return -1;
  FstPath_V2P1* paths = f->paths;
  i32 steps = 0;
  for (i32 i = paths[parent].first_child; in_range(i, used) && steps < used; i = paths[i].next_sibling) {
    ++steps;
    if (paths[i].output == static_cast<i32>(output)) {
      spend(s, steps);
      return i;
    }
  }
  spend(s, steps + 1);
  if (used >= f->path_capacity) {
    if (!s.paths_logged) nn_log_assert_failed("0");
    s.paths_logged = true;
    return -1;
  }
  paths[used] = FstPath_V2P1{parent, static_cast<i32>(output), paths[parent].first_child, -1};
  paths[parent].first_child = used;
  f->num_paths = used + 1;
  return used;
}

void forward_arcs(Step& s, i32 state, float score, i32 path);

// Epsilon arc into a non-final state: the state joins the closure, or is followed again, when
// this is the best score that reached it.
void relax(Step& s, u32 output, i32 state, float score, i32 parent) {
  Closure& c = *s.closure;
  const FstToken_V2P1& t = *s.source;
  if (c.used == 0) c.insert(t.state, t.score, t.path_index);
  i32 e = c.find(state);
  if (e >= 0 && !(score > c.entries[e].score)) return;
  if (c.relax_left-- <= 0) {
    if (!s.relax_logged) nn_log_assert_failed("epsilon relaxations <= states * arcs");
    s.relax_logged = true;
    return;
  }
  i32 path = parent;
  if (output != 0 && (path = child_path(s, parent, output)) < 0) return;
  if (e < 0 && (e = c.insert(state, score, path)) < 0) {
    if (!s.closure_logged) nn_log_assert_failed("epsilon closure <= 512 states");
    s.closure_logged = true;
    return;
  }
  c.entries[e].score = score;
  c.entries[e].path = path;
  if (!c.entries[e].queued) c.push(e);
}

// Follows one arc from a state reached with `score` and `path` (the source token's other fields).
inline __attribute__((always_inline)) void forward_an_arc_v2p1(Step& s, const FstArc_V2P1& arc, float base, i32 path) {
  Fst_V2P1* f = s.f;
  const FstToken_V2P1& t = *s.source;
  const u32 input = arc.input;
  float score = base;
  float prior = t.prior_score;
  i32 length = t.length;
  if (input == 1) {
    score += s.scores[0];
  } else if (input >= 2) {
    if (input > s.classes) return;
    length = inc(length);
    const float x = s.scores[input - 1];
    score += x;
    prior = t.prior_score + (x + prior_of(f, input - 1));
  }
  score += arc.weight;
  if (!(score > f->threshold)) return;
  if (arc.next_state >= static_cast<u32>(s.states)) return;
  const i32 next = static_cast<i32>(arc.next_state);
  if (input == 0 && !is_final(f, next)) {
    relax(s, arc.output, next, score, path);
    return;
  }
  if (arc.output != 0 && (path = child_path(s, path, arc.output)) < 0) return;
  add_to_tokens_v2p1(s, FstToken_V2P1{next, score, prior, t.start_frame, length, path, -1, static_cast<i32>(input)});
}

void forward_arcs(Step& s, i32 state, float score, i32 path) {
  Fst_V2P1* f = s.f;
  i32 a = f->states[state];
  for (i32 steps = 0; in_range(a, s.arcs) && steps < s.arcs; ++steps) {
    if (!spend(s, 1)) return;
    const FstArc_V2P1 arc = f->arcs[a];
    forward_an_arc_v2p1(s, arc, score, path);
    a = arc.next_arc;
  }
}

// Expands a token of the current pool: the arcs of its state, the states its epsilon arcs reach
// (each with the best score that reached it), then the self-loop on its last label and the blank
// continuation.
void forward_a_state_v2p1(Step& s, const FstToken_V2P1& token) {
  Fst_V2P1* f = s.f;
  if (!in_range(token.state, s.states)) return;
  if (!nn_check(token.path_index >= 0, "token->path_index>=0")) return;
  s.source = &token;
  Closure& c = *s.closure;
  c.relax_left = s.relax_limit;
  forward_arcs(s, token.state, token.score, token.path_index);
  while (c.pending > 0 && !s.failed) {
    const Closure::Entry e = c.entries[c.pop()];
    forward_arcs(s, e.state, e.score, e.path);
  }
  c.clear();
  const i32 last = token.last_label;
  if (last != 0) {
    forward_an_arc_v2p1(s, FstArc_V2P1{static_cast<u32>(last), 0, 0.0f, static_cast<u32>(token.state), -1}, token.score, token.path_index);
    if (last != 1) {
      const float score = token.score + s.scores[0] + 0.0f;
      if (score > f->threshold)
        add_to_tokens_v2p1(s, FstToken_V2P1{token.state, score, token.prior_score, token.start_frame, token.length,
                                            token.path_index, -1, 1});
    }
  }
}

// The detection follows a best path newly.
void take_detection(Fst_V2P1* f, float s, i32 start, i32 path) {
  f->detection_score = s;
  f->peak_score = s;
  f->detection_frame = f->frame;
  f->detection_start = start;
  f->detected_path = path;
}

}  // namespace

extern "C" {

void fst_check_pause_v2p1(Fst_V2P1* f, const float* scores, i32 n) {
  if (!f || (!scores && n > 0)) return;
  i32 best = -1;
  float top = kNone;
  for (i32 i = 0; i < n; ++i)
    if (scores[i] > top) {
      top = scores[i];
      best = i;
    }
  f->best_class = best;
  const bool pause = f->mode == FST_MODE_TWO_CLASS_PAUSE_V2P1 ? (best == 0 || best == 1) : best == 0;
  if (pause) {
    if (f->pause_count < 0x7FFFFFFF) f->pause_count += 1;
    if (f->pause_count >= 3) return;
  } else {
    f->pause_count = 0;
  }
  const i32 cap = f->ring_capacity;
  const char* chars = symboltable_spell_v2p1(f->input_symbols, best + 1);
  if (cap < 1 || !chars) return;
  i32 w = in_range(f->ring_write, cap) ? f->ring_write : 0;
  i32 r = in_range(f->ring_read, cap) ? f->ring_read : 0;
  for (; *chars; ++chars) {
    f->ring[w] = *chars;
    w = w + 1 == cap ? 0 : w + 1;
    if (w == r) r = r + 1 == cap ? 0 : r + 1;
  }
  f->ring_write = w;
  f->ring_read = r;
}

i32 fst_forward_once_v2p1(Fst_V2P1* f, const float* scores, u32 flags) {
  if (!f || !scores) return 0;
  const i32 frame = f->frame;
  if (in_range(frame, f->frame_mark_capacity)) f->frame_marks[frame] = f->num_paths;
  const bool odd = (static_cast<u32>(frame) & 1u) != 0;
  FstToken_V2P1* current = odd ? f->pool_b : f->pool_a;
  f->current_pool = current;
  f->next_pool = odd ? f->pool_a : f->pool_b;
  f->next_heads = odd ? f->heads_a : f->heads_b;
  clear_hashes_v2p1(f, f->next_heads);
  f->num_next_tokens = 0;
  f->best_score = kNone;

  // Relaxations of epsilon arcs per token: more than any lattice needs without a cycle that gains.
  const i64 live = clamp_count(f->num_states, f->state_capacity);
  const i64 live_arcs = clamp_count(f->num_arcs, f->arc_capacity);
  const Heads heads = heads_for(f, current);
  if (!heads.image) heads.clear();
  Closure closure;
  Step s{f,        scores, static_cast<u32>(f->num_classes), f->state_capacity, f->arc_capacity, f->next_pool, heads,
         f->token_capacity, live * live_arcs + 1, frame_budget(f), &closure, nullptr, false, false, false, false};

  if ((flags & 1u) && f->restart_token != 0) {
    const float score = static_cast<float>(static_cast<double>(f->frame_score) * static_cast<double>(f->restart_factor));
    add_to_tokens_v2p1(s, FstToken_V2P1{0, score, 0.0f, frame, 0, 0, -1, 1});
  }
  float x = scores[0];
  if (f->mode == FST_MODE_TWO_CLASS_PAUSE_V2P1 && f->num_classes >= 2 && scores[1] > x) x = scores[1];
  f->frame_score = frame == 0 ? x
                              : static_cast<float>(0.8 * static_cast<double>(f->frame_score) +
                                                   (1.0 - 0.8) * static_cast<double>(x));

  const i32 count = clamp_count(f->num_tokens, f->token_capacity);
  for (i32 i = 0; i < count && spend(s, 1); ++i)
    if (current[i].score > f->threshold) forward_a_state_v2p1(s, current[i]);

  compute_result_v2p1(f);
  len_pause_v2p1 = f->pause_count;
  f->num_tokens = f->num_next_tokens;
  f->threshold = f->best_score - f->beam;
  f->frame = inc(frame);
  return s.failed ? 1 : 0;
}

i32 fst_forward_score_v2p1(Fst_V2P1* f, const float* scores) {
  if (!f) return 1;
  if (f->detection_state == FST_STATE_ENDED || f->detection_state == FST_STATE_DETECTED) return 1;
  if (!scores) return 0;
  if (f->frame < 0) {
    f->frame += 1;
    return 0;
  }
  fst_check_pause_v2p1(f, scores, f->num_classes);
  return fst_forward_once_v2p1(f, scores, 1);
}

i32 fst_forward_v2p1(Fst_V2P1* f, Tensor_V2P1* scores) {
  if (!f || f->detection_state == FST_STATE_ENDED || f->detection_state == FST_STATE_DETECTED) return 1;
  if (!scores) return 1;
  nn_note(scores->ndim == 2, "input->ndim == 2");
  const i32 rows = scores->new_rows;
  if (!fst_rows_readable(f, scores, rows)) return 1;
  scores->new_rows = 0;
  return fst_decode_rows(f, scores, rows);
}

float compute_result_v2p1(Fst_V2P1* f) {
  if (!f) return kNone;
  const i32 state = f->detection_state;
  if (f->ended || state == FST_STATE_ENDED || state == FST_STATE_DETECTED) return f->detection_score;
  float s = kNone;
  i32 start = -1, duration = -1, path = -1;
  const i32 count = clamp_count(f->num_next_tokens, f->token_capacity);
  for (i32 i = 0; i < count; ++i) {
    const FstToken_V2P1& t = f->next_pool[i];
    // A token that consumed no frame of a label has no normalised score.
    if (t.length == 0 || !is_final(f, t.state)) continue;
    const float v = t.score / static_cast<float>(t.length) + static_cast<float>(t.length) * 0.0f;
    if (v > s) {
      s = v;
      start = t.start_frame;
      duration = static_cast<i32>(static_cast<u32>(f->frame) - static_cast<u32>(t.start_frame));
      path = t.path_index;
    }
  }
  f->best_final_score = s;
  const float thr = f->detection_threshold;
  if (state == FST_STATE_SEARCHING) {
    if (s > thr) {
      f->detection_state = FST_STATE_ABOVE_THRESHOLD;
      take_detection(f, s, start, path);
      f->detection_duration = duration;
    }
  } else if (state == FST_STATE_ABOVE_THRESHOLD && f->hold_frames < 1) {
    f->detection_score = s;
    if (s > f->peak_score) f->peak_score = s;
    f->detection_frame = f->frame;
    f->detection_duration = duration;
    f->detection_start = start;
    if (i64{f->frame} * 20 > i64{f->end_time_limit} && s > thr) {
      f->detection_state = FST_STATE_DETECTED;
      f->ended = 1;
    }
  } else if (state == FST_STATE_ABOVE_THRESHOLD) {
    const i64 hold = f->hold_frames;
    const i64 elapsed = i64{f->frame} - f->detection_frame;
    if (path != f->detected_path) {
      if (s > thr && (elapsed <= hold || s > f->detection_score)) take_detection(f, s, start, path);
    } else if (elapsed <= hold) {
      f->detection_score = s;
      f->detection_start = start;
      if (s > f->peak_score) {
        f->peak_score = s;
        f->detection_duration = duration;
      }
    }
    const i64 limit = f->detection_score > -1.3f ? hold * 20 : i64{f->end_time_limit};
    if ((i64{f->frame} - f->detection_frame) * 20 > limit && f->detection_score > thr) {
      f->detection_score = f->peak_score;
      f->detection_state = FST_STATE_DETECTED;
      f->ended = 1;
      build_recognition_result_v2p1(f, f->detected_path);
    }
  }
  return f->detection_score;
}

Fst_V2P1* build_recognition_result_v2p1(Fst_V2P1* f, i32 path) {
  if (!f) return f;
  f->result_length = 0;
  if (path < 1) return f;
  const i32 used = clamp_count(f->num_paths, f->path_capacity);
  i32 n = 0;
  for (i32 p = path; p > 0 && p < used && n < f->result_capacity; p = f->paths[p].parent) {
    f->result_labels[n] = f->paths[p].output;
    f->result_frames[n] = find_frame_index_v2p1(f, p);
    ++n;
  }
  for (i32 i = 0, j = n - 1; i < j; ++i, --j) {
    std::swap(f->result_labels[i], f->result_labels[j]);
    std::swap(f->result_frames[i], f->result_frames[j]);
  }
  f->result_length = n;
  return f;
}

i32 find_frame_index_v2p1(const Fst_V2P1* f, i32 path) {
  if (!f) return 0;
  const i64 last = f->frame < f->frame_mark_capacity ? f->frame : i64{f->frame_mark_capacity} - 1;
  for (i64 i = 0; i <= last; ++i)
    if (f->frame_marks[i] > path) return static_cast<i32>(i);
  return inc(f->frame);
}

char* fst_build_result_in_json_v2p1(Fst_V2P1* f) {
  if (!f) return nullptr;
  char* buf = f->result_buffer;
  const i64 size = f->result_buffer_size;
  if (!buf || size < 1) return buf;
  buf[0] = '\0';
  if (f->detected_path < 0) return buf;
  const i32 n = clamp_count(f->result_length, f->result_capacity);
  i64 used = 0;
  for (i32 i = 0; i < n; ++i) {
    const char* word = symboltable_spell_v2p1(f->output_symbols, f->result_labels[i]);
    if (!word) continue;
    const i64 len = static_cast<i64>(std::strlen(word));
    if (len + 1 > size - used) break;
    std::memcpy(buf + used, word, static_cast<size_t>(len) + 1);
    used += len;
  }
  return buf;
}

i32 fst_get_pause_duration_v2p1(const Fst_V2P1* f) {
  return f ? static_cast<i32>(static_cast<u32>(f->pause_count) * 20u) : 0;
}

char* fst_get_in_chars_v2p1(const Fst_V2P1* f, char* out, u32 max) {
  if (!out) return out;
  u64 k = 0;
  if (f && f->ring_capacity > 0 && in_range(f->ring_read, f->ring_capacity) &&
      in_range(f->ring_write, f->ring_capacity)) {
    const i32 r = f->ring_read, w = f->ring_write;
    if (w < r)
      for (i32 i = r; i < f->ring_capacity && k < max; ++i) out[k++] = f->ring[i];
    for (i32 i = 0; i < w && k < max; ++i) out[k++] = f->ring[i];
  }
  out[k] = '\0';
  return out;
}

Fst_V2P1* normilze_by_priors_v2p1(Fst_V2P1* f, float* scores) {
  if (!f || !scores) return f;
  for (i32 c = 0; c < f->num_classes; ++c) scores[c] -= prior_of(f, c);
  scores[0] = 0.0f;
  return f;
}

FstToken_V2P1* token_copy_v2p1(FstToken_V2P1* dst, const FstToken_V2P1* src) {
  if (dst && src) std::memcpy(dst, src, sizeof *dst);
  return dst;
}

}  // extern "C"

bool fst_rows_readable(const Fst_V2P1* f, const Tensor_V2P1* t, i64 rows) {
  return f && t && t->ndim == 2 && rows >= 0 && rows <= t->dims[0] && t->dims[1] >= f->num_classes &&
         t->strides[1] == 4 && nn_layer::float_covers(t, 0, true);
}

i32 fst_decode_rows(Fst_V2P1* f, const Tensor_V2P1* t, i32 rows) {
  const u8* base = static_cast<const u8*>(t->data);
  for (i32 r = 0; r < rows; ++r) {
    const float* row = reinterpret_cast<const float*>(base + static_cast<i64>(r) * t->strides[0]);
    if (f->frame < 0) {
      f->frame += 1;
      continue;
    }
    fst_check_pause_v2p1(f, row, t->dims[1]);
    if (fst_forward_once_v2p1(f, row, 1) != 0) return 1;
  }
  return 0;
}
