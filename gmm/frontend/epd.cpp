/*
 * Finds the start and end of speech from the slope of a per-frame value. Each process call stores
 * the value in a 25-entry ring, correlates the ring with antisymmetric taps to get an edge, and
 * feeds that edge to a state machine shared by the fixed and float builds. Rising values give a
 * positive edge and falling ones a negative edge. Init sets the thresholds and must come first;
 * reinit clears the history but keeps them.
 */
#include "gmm/frontend/epd.h"

#include "core/fixed/fixed_basic.h"
#include "gmm/frontend/float_greater.h"

namespace {

using namespace gmm::epd;

constexpr int kTaps = 25;
constexpr u16 kHangoverFrames = 50;

// Antisymmetric edge taps (sum 0), oldest value first; Q13 in the float build.
constexpr i16 kEdgeTaps[kTaps] = {-774,   -2889,  -5702,  -8749,  -11649, -14088, -15786, -16491, -15973,
                                  -14048, -10624, -5794,  0,      5794,   10624,  14048,  15973,  16491,
                                  15786,  14088,  11649,  8749,   5702,   2889,   774};

struct FloatTaps {
  float v[kTaps];
  constexpr FloatTaps() : v() {
    for (int j = 0; j < kTaps; ++j) v[j] = static_cast<float>(kEdgeTaps[j]) / 8192.0f;
  }
};
constexpr FloatTaps kEdgeTapsF;

// Threshold tests of each build: exact in the fixed build, relative to FLT_EPSILON in the float
// build (below(e, t): e < t; above(e, t): e > t).
struct FixedCmp {
  static bool below(i32 e, i32 t) { return e < t; }
  static bool above(i32 e, i32 t) { return e > t; }
};
struct FloatCmp {
  static bool below(float e, float t) { return gmm::float_greater(t, e); }
  static bool above(float e, float t) { return gmm::float_greater(e, t); }
};

// One step of the state machine (A onset, B offset).
template <class Cmp, class St, typename V>
void step(St* st, V e) {
  const V a = st->onset, b = st->offset;
  switch (st->state) {
    case kSilence:
      // An edge equal to the onset already counts as speech.
      if (!Cmp::below(e, a)) st->state = kSpeech;
      break;
    case kSpeech:
      if (!Cmp::above(e, b)) st->state = kFalling;
      break;
    case kFalling:
      // An edge equal to the offset stays in falling, and only a larger one starts the hangover.
      if (Cmp::above(e, b)) {
        st->state = kHangover;
        st->hangover = 0;
      }
      break;
    case kHangover:
      if (!Cmp::below(e, a)) {
        // A new onset during the hangover resumes the same speech instead of ending it.
        st->state = kSpeech;
      } else if (Cmp::below(e, b)) {
        st->state = kFalling;
      } else {
        // The frame that entered the hangover is not counted, so the end comes on the 50th frame
        // after it with edges from the offset up to just below the onset.
        ++st->hangover;
        if (st->hangover >= kHangoverFrames) st->state = kEnd;
      }
      break;
    default:  // kEnd (or any other value): held until a reset
      break;
  }
}

// Stores one value; false while the ring fills for the first time after a reset.
template <class St, typename V>
bool push(St* st, V c0) {
  const u16 i = st->ringIndex < kTaps ? st->ringIndex : 0;
  st->ring[i] = c0;
  // Once the ring is full this is the slot of the oldest value, where the edge sums start with tap
  // 0. The first 24 calls after a reset return false, and the 25th wraps to 0 and sets warm.
  st->ringIndex = static_cast<u16>(i + 1);
  if (st->ringIndex == kTaps) {
    st->ringIndex = 0;
    st->warm = 1;
    return true;
  }
  return st->warm != 0;
}

i16 edge_fixed(const _EpdDataType* st) {
  i32 e = 0;
  int i = st->ringIndex < kTaps ? st->ringIndex : 0;
  u32 ov = 0;
  for (int j = 0; j < kTaps; ++j) {
    // The shift rounds each product down, so a constant input need not give exactly 0: with 1 in
    // each slot, the twelve negative taps give -1 apiece and the edge is -12.
    const i32 t = kv::fx::detail::sat16_into((i32{st->ring[i]} * kEdgeTaps[j]) >> 16, ov);
    e = kv::fx::detail::sat16_into(i64{e} + t, ov);
    i = i + 1 == kTaps ? 0 : i + 1;
  }
  // Saturation from the whole sum is gathered in ov and raised once.
  kv::fx::detail::raise_if(ov);
  return static_cast<i16>(e);
}

float edge_float(const _EpdDataType_f* st) {
  float e = 0.0f;
  int i = st->ringIndex < kTaps ? st->ringIndex : 0;
  for (int j = 0; j < kTaps; ++j) {
    e += kEdgeTapsF.v[j] * st->ring[i];
    i = i + 1 == kTaps ? 0 : i + 1;
  }
  return e;
}

template <class St>
u32 reset(St* st) {
  if (st == nullptr) return kNull;
  st->state = kSilence;
  st->warm = 0;
  st->ringIndex = 0;
  st->hangover = 0;
  for (auto& v : st->ring) v = 0;
  return kOk;
}

}  // namespace

extern "C" {

u32 Epd_init(_EpdDataType* state, u16 onset, u16 offset) {
  if (state == nullptr) return kNull;
  // Negative thresholds arrive as their 16-bit pattern: 0xFF9C becomes -100.
  state->onset = static_cast<i16>(onset);
  state->offset = static_cast<i16>(offset);
  return reset(state);
}

u32 Epd_init_f(_EpdDataType_f* state, float onset, float offset) {
  if (state == nullptr) return kNull;
  state->onset = onset;
  state->offset = offset;
  return reset(state);
}

u32 Epd_reinit(_EpdDataType* state) { return reset(state); }
u32 Epd_reinit_f(_EpdDataType_f* state) { return reset(state); }

u32 Epd_compute_edge(const _EpdDataType* state, i16* edge) {
  // Does not check warm, so before the ring has filled the edge includes the zeros left by the
  // reset.
  if (state == nullptr || edge == nullptr) return kNull;
  *edge = edge_fixed(state);
  return kOk;
}

u32 Epd_compute_edge_f(const _EpdDataType_f* state, float* edge) {
  if (state == nullptr || edge == nullptr) return kNull;
  *edge = edge_float(state);
  return kOk;
}

u32 Epd_process(_EpdDataType* state, i16 c0, u16* out) {
  if (state == nullptr || out == nullptr) return kNull;
  // On kWarming the output is left unwritten, so callers must check the result before reading it.
  if (!push(state, c0)) return kWarming;
  step<FixedCmp>(state, i32{edge_fixed(state)});
  *out = static_cast<u16>(state->state);
  return kOk;
}

u32 Epd_process_f(_EpdDataType_f* state, u16* out, float c0) {
  if (state == nullptr || out == nullptr) return kNull;
  // The value is stored before the state machine runs, so the edge includes the current frame.
  if (!push(state, c0)) return kWarming;
  step<FloatCmp>(state, edge_float(state));
  *out = state->state;
  return kOk;
}

}  // extern "C"
