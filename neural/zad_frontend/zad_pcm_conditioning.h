// Gain and high-pass filter of the neural detector's PCM input: the two parameter blocks held
// in the stage-1 instance, their defaults, the setters' record readers and the kernels.
// Saturations raise giOverflow; nothing allocates.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

#define ZAD_MAX_CHANNELS 9
#define ZAD_HPF_MAX_STAGES 4
#define ZAD_HPF_DEFAULT_STAGES 2
#define ZAD_UNITY_GAIN 8192  // Q13

// Gain block: one Q13 gain per channel, applied when enable is 1.
typedef struct ZadGainParams {
  u16 enable;
  u16 count;
  i16 gain[ZAD_MAX_CHANNELS];
} ZadGainParams;

// High-pass block: a cascade of up to four biquads, applied when enable is 1. Stage s has the
// numerator b[s][0..2], the feedback a[s][0..1] (a1, a2) and its two shifts.
typedef struct ZadHpfParams {
  u16 enable;
  u16 num_stages;
  u16 input_shift[ZAD_HPF_MAX_STAGES];
  u16 feedback_shift[ZAD_HPF_MAX_STAGES];
  i32 b[ZAD_HPF_MAX_STAGES][3];
  i32 a[ZAD_HPF_MAX_STAGES][2];
} ZadHpfParams;

// Filter memory of one channel: two words per stage.
typedef struct ZadBiquadState {
  i32 s[ZAD_HPF_MAX_STAGES][2];
} ZadBiquadState;

// Head of the gain record {u16 switch; i16 count; i16 gains[count]} (2 count + 4 bytes).
typedef struct ZadGainRecordHead {
  u16 enable;
  i16 count;
} ZadGainRecordHead;

// Head of the filter record {u16 switch; i16 stages S; u16 input shifts[S]; u16 feedback
// shifts[S]; i32 numerators[S][3]; i32 feedback[S][2]} (24 S + 4 bytes).
typedef struct ZadHpfRecordHead {
  u16 enable;
  i16 num_stages;
} ZadHpfRecordHead;

// The default cascade: two stages, both shifts 1, stages 3 and 4 zero.
extern const i32 zad_hpf_default_numerators[ZAD_HPF_MAX_STAGES][3];
extern const i32 zad_hpf_default_feedback[ZAD_HPF_MAX_STAGES][2];
extern const u16 zad_hpf_default_shift;

// Byte sizes of the two records for a count.
u32 zad_gain_record_size(i32 count);
u32 zad_hpf_record_size(i32 num_stages);

// Switch off, count 0, all nine gains 8192.
KENVAR_EXPORT void zad_gain_default_init(ZadGainParams* gains);
// Copies switch, count and gains from a gain record whose size the caller checked against its
// count. A count outside 0..9 gives 4 and changes nothing; else 0.
KENVAR_EXPORT i32 zad_gain_update_init(ZadGainParams* gains, const void* record);
// Writes the block as a gain record (zad_gain_record_size(count) bytes).
void zad_gain_write_record(const ZadGainParams* gains, void* record);

// Switch off, the default cascade.
KENVAR_EXPORT void zad_hpf_default_init(ZadHpfParams* hpf);
// Copies switch, stages, shifts and coefficients from a filter record whose size the caller
// checked against its stage count; stages past the count are zeroed. A stage count outside
// 0..4 gives 4 and changes nothing; else 0.
KENVAR_EXPORT i32 zad_hpf_update_init(ZadHpfParams* hpf, const void* record);
// Writes the block as a filter record (zad_hpf_record_size(num_stages) bytes).
void zad_hpf_write_record(const ZadHpfParams* hpf, void* record);

// The biquad cascade over n samples: stage 0 reads input and writes output, every further
// stage runs in place on output, so separate and shared buffers give the same result. With no
// stage the output is a copy of the input. state holds two words per stage.
KENVAR_EXPORT void zad_Sec_BiquadCascade(const ZadHpfParams* hpf, const i16* input, i16* output, ZadBiquadState* state,
                                         u32 n);

// output = sat32((x gain) << (shift + 1)) >> 16 (a right shift when shift + 1 < 0); shift 2
// makes gain Q13. input and output may be the same buffer.
KENVAR_EXPORT void zad_pcm_BlockScale16(const i16* input, i16* output, u32 n, i16 gain, i32 shift);

// Gain and filter of one channel as the frame path applies them: when either switch is on,
// the input is copied to the output (unless they are the same buffer), then the channel's gain
// (when not 8192) and every filter stage run in place on the output. With both switches off
// nothing is written. In-place calls therefore change the caller's samples.
void zad_pcm_condition(const ZadGainParams* gains, const ZadHpfParams* hpf, u32 channel, const i16* input,
                                     i16* output, ZadBiquadState* state, u32 n);

}  // extern "C"

static_assert(sizeof(ZadGainParams) == 22 && alignof(ZadGainParams) == 2, "gain block layout");
static_assert(offsetof(ZadGainParams, count) == 2 && offsetof(ZadGainParams, gain) == 4, "gain block layout");
static_assert(sizeof(ZadHpfParams) == 100 && alignof(ZadHpfParams) == 4, "filter block layout");
static_assert(offsetof(ZadHpfParams, input_shift) == 4 && offsetof(ZadHpfParams, feedback_shift) == 12 &&
                  offsetof(ZadHpfParams, b) == 20 && offsetof(ZadHpfParams, a) == 68,
              "filter block layout");
static_assert(sizeof(ZadBiquadState) == 32, "biquad state layout");
static_assert(sizeof(ZadGainRecordHead) == 4 && sizeof(ZadHpfRecordHead) == 4, "record heads");
