// End-point detector on c0: a 25-tap edge filter over the last 25 values and a five-state
// machine (silence, speech, falling, hangover, and end after 50 quiet frames). Fixed build on
// 16-bit c0, float twin on f32.
#pragma once

#include <cstddef>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

namespace gmm::epd {

// The detector's states (the values the engine reads).
enum State : u16 { kSilence = 1, kSpeech = 2, kEnd = 3, kFalling = 4, kHangover = 5 };

// Results of both builds: kWarming during the 24 warm-up frames after a reset (out not written).
enum Result : u32 { kOk = 0, kWarming = 2, kNull = 4 };

}  // namespace gmm::epd

extern "C" {

struct _EpdDataType {
  i16 onset;      // edge at or above which speech starts
  i16 offset;     // edge at or below which a falling edge is marked
  i16 state;
  u16 warm;       // 0 until the ring has been filled once
  u16 ringIndex;  // next slot, the oldest value once warm
  u16 hangover;   // frames counted in state 5
  i16 ring[25];
};

struct _EpdDataType_f {
  float onset;
  float offset;
  u16 state;
  u16 warm;
  u16 ringIndex;
  u16 hangover;
  float ring[25];
};

// The thresholds arrive through unsigned parameters and are kept as signed 16-bit values
// (an offset of -2761 is passed as 62775).
KENVAR_EXPORT u32 Epd_init(_EpdDataType* state, u16 onset, u16 offset);
KENVAR_EXPORT u32 Epd_init_f(_EpdDataType_f* state, float onset, float offset);
// State 1, warm-up restarted, ring cleared; thresholds kept.
KENVAR_EXPORT u32 Epd_reinit(_EpdDataType* state);
KENVAR_EXPORT u32 Epd_reinit_f(_EpdDataType_f* state);
// One frame's c0; on 0 *out is the state after this frame.
KENVAR_EXPORT u32 Epd_process(_EpdDataType* state, i16 c0, u16* out);
KENVAR_EXPORT u32 Epd_process_f(_EpdDataType_f* state, u16* out, float c0);
// Edge value of the ring as it stands, from ringIndex round the ring.
KENVAR_EXPORT u32 Epd_compute_edge(const _EpdDataType* state, i16* edge);
KENVAR_EXPORT u32 Epd_compute_edge_f(const _EpdDataType_f* state, float* edge);

}  // extern "C"

static_assert(sizeof(_EpdDataType) == 62);
static_assert(offsetof(_EpdDataType, state) == 4);
static_assert(offsetof(_EpdDataType, ringIndex) == 8);
static_assert(offsetof(_EpdDataType, hangover) == 10);
static_assert(offsetof(_EpdDataType, ring) == 12);
static_assert(sizeof(_EpdDataType_f) == 116);
static_assert(offsetof(_EpdDataType_f, state) == 8);
static_assert(offsetof(_EpdDataType_f, hangover) == 14);
static_assert(offsetof(_EpdDataType_f, ring) == 16);
