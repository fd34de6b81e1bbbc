/*
 * Scales 16-bit samples by a per-channel gain and then runs them through a cascade of second-order
 * filters, all in integer arithmetic. The parameter blocks are filled from built-in defaults or
 * from packed records, and the write functions produce the same record layout again.
 * zad_pcm_condition applies both kernels to one channel, gain first. The filter state carries over
 * between calls, so each channel needs its own and its blocks must come in order.
 */
#include "neural/zad_frontend/zad_pcm_conditioning.h"

#include <cstring>

#include "core/fixed/fixed_basic.h"

namespace {

using namespace kv::fx::detail;

// The record's arrays behind its 4-byte head (the head has no padding, the i32 arrays follow
// 4 + 4 S bytes in, a multiple of 4).
const u8* after_head(const void* record) { return static_cast<const u8*>(record) + 4; }

}  // namespace

extern "C" {

const i32 zad_hpf_default_numerators[ZAD_HPF_MAX_STAGES][3] = {
    {0x392A8CBC, static_cast<i32>(0x8DAAE669u), 0x392A8CAE},
    {0x40000000, static_cast<i32>(0x80000024u), 0x40000010},
    {0, 0, 0},
    {0, 0, 0},
};
const i32 zad_hpf_default_feedback[ZAD_HPF_MAX_STAGES][2] = {
    {static_cast<i32>(0x89E487A0u), 0x368CA8C7},
    {static_cast<i32>(0x848DBB0Fu), 0x3BE8933A},
    {0, 0},
    {0, 0},
};
const u16 zad_hpf_default_shift = 1;

u32 zad_gain_record_size(i32 count) { return static_cast<u32>(2 * count + 4); }
u32 zad_hpf_record_size(i32 num_stages) { return static_cast<u32>(24 * num_stages + 4); }

void zad_gain_default_init(ZadGainParams* gains) {
  gains->enable = 0;
  gains->count = 0;
  for (i16& g : gains->gain) g = ZAD_UNITY_GAIN;
}

i32 zad_gain_update_init(ZadGainParams* gains, const void* record) {
  ZadGainRecordHead head;
  std::memcpy(&head, record, sizeof head);
  if (head.count < 0 || head.count > ZAD_MAX_CHANNELS) return 4;
  gains->enable = head.enable;
  gains->count = static_cast<u16>(head.count);
  // Only count gains are overwritten; later entries keep their earlier values. zad_pcm_condition
  // indexes by channel and does not look at count.
  std::memcpy(gains->gain, after_head(record), 2 * static_cast<size_t>(head.count));
  return 0;
}

void zad_gain_write_record(const ZadGainParams* gains, void* record) {
  const u32 count = gains->count > ZAD_MAX_CHANNELS ? ZAD_MAX_CHANNELS : gains->count;
  const ZadGainRecordHead head{gains->enable, static_cast<i16>(count)};
  std::memcpy(record, &head, sizeof head);
  std::memcpy(static_cast<u8*>(record) + 4, gains->gain, 2 * count);
}

void zad_hpf_default_init(ZadHpfParams* hpf) {
  std::memset(hpf, 0, sizeof *hpf);
  hpf->num_stages = ZAD_HPF_DEFAULT_STAGES;
  for (int s = 0; s < ZAD_HPF_DEFAULT_STAGES; ++s) {
    hpf->input_shift[s] = zad_hpf_default_shift;
    hpf->feedback_shift[s] = zad_hpf_default_shift;
  }
  std::memcpy(hpf->b, zad_hpf_default_numerators, sizeof hpf->b);
  std::memcpy(hpf->a, zad_hpf_default_feedback, sizeof hpf->a);
}

i32 zad_hpf_update_init(ZadHpfParams* hpf, const void* record) {
  ZadHpfRecordHead head;
  std::memcpy(&head, record, sizeof head);
  if (head.num_stages < 0 || head.num_stages > ZAD_HPF_MAX_STAGES) return 4;
  const size_t n = static_cast<size_t>(head.num_stages);
  const u8* p = after_head(record);
  std::memset(hpf, 0, sizeof *hpf);
  hpf->enable = head.enable;
  hpf->num_stages = static_cast<u16>(n);
  // The arrays are packed for n stages, not for four. With n = 2 the shifts start at bytes 0 and 4
  // after the head, the numerators at 8 and the feedback at 32, and the record ends at 48.
  std::memcpy(hpf->input_shift, p, 2 * n);
  std::memcpy(hpf->feedback_shift, p + 2 * n, 2 * n);
  std::memcpy(hpf->b, p + 4 * n, 12 * n);
  std::memcpy(hpf->a, p + 16 * n, 8 * n);
  return 0;
}

void zad_hpf_write_record(const ZadHpfParams* hpf, void* record) {
  const size_t n = hpf->num_stages > ZAD_HPF_MAX_STAGES ? ZAD_HPF_MAX_STAGES : hpf->num_stages;
  const ZadHpfRecordHead head{hpf->enable, static_cast<i16>(n)};
  u8* p = static_cast<u8*>(record);
  std::memcpy(p, &head, sizeof head);
  std::memcpy(p + 4, hpf->input_shift, 2 * n);
  std::memcpy(p + 4 + 2 * n, hpf->feedback_shift, 2 * n);
  std::memcpy(p + 4 + 4 * n, hpf->b, 12 * n);
  std::memcpy(p + 4 + 16 * n, hpf->a, 8 * n);
}

void zad_Sec_BiquadCascade(const ZadHpfParams* hpf, const i16* input, i16* output, ZadBiquadState* state, u32 n) {
  if (n == 0) return;
  const u32 stages = hpf->num_stages < ZAD_HPF_MAX_STAGES ? hpf->num_stages : ZAD_HPF_MAX_STAGES;
  if (stages == 0) {
    if (output != input) std::memmove(output, input, 2 * static_cast<size_t>(n));
    return;
  }
  u32 ov = 0;
  for (u32 s = 0; s < stages; ++s) {
    const i16* in = s == 0 ? input : output;
    const int l = static_cast<int>(hpf->input_shift[s]) - 2;           // L: left by P - 2, else right
    const int f = static_cast<int>(static_cast<i16>(hpf->feedback_shift[s])) + 1;  // F: left by Q + 1
    const i64 b0 = hpf->b[s][0], b1 = hpf->b[s][1], b2 = hpf->b[s][2];
    const i64 a1 = hpf->a[s][0], a2 = hpf->a[s][1];
    i32 s0 = state->s[s][0], s1 = state->s[s][1];
    for (u32 i = 0; i < n; ++i) {
      const i64 x = in[i];
      // At input shift 1 a numerator of 0x40000000 acts as 1.0: x = 1000 gives 16384000, halved to
      // 8192000. The output step makes that 65536000, adds 32768 to round, and >> 16 gives 1000
      // again.
      const i64 acc = add64w(sh64((b0 * x) >> 16, l), s0);
      output[i] = sat16_into(add64w(lsl64(acc, 3), 32768) >> 16, ov);
      // The feedback uses the sum before the 16-bit rounding and clipping, so a clipped output
      // sample does not enter the filter memory.
      const i64 y = wrap32(acc);
      // This is the transposed direct form II: n0 needs the old s1, so both new words are computed
      // before either is stored.
      const i64 n0 = add64w(sub64w(sh64((b1 * x) >> 16, l), sh64((y * a1) >> 32, f)), s1);
      const i64 n1 = sub64w(sh64((b2 * x) >> 16, l), sh64((y * a2) >> 32, f));
      s0 = sat32_into(n0, ov);
      s1 = sat32_into(n1, ov);
    }
    state->s[s][0] = s0;
    state->s[s][1] = s1;
  }
  raise_if(ov);
}

void zad_pcm_BlockScale16(const i16* input, i16* output, u32 n, i16 gain, i32 shift) {
  u32 ov = 0;
  const i64 up = i64{shift} + 1;
  for (u32 i = 0; i < n; ++i) {
    const i64 p = i64{input[i]} * gain;  // |p| <= 2^30
    i64 v;
    if (up <= 0) {
      // At 63 places the product is already 0 or -1; shifting a 64-bit value by 64 or more would
      // be undefined.
      v = asr64(p, static_cast<int>(up < -63 ? 63 : -up));
    } else if (up >= 33) {
      // Any non-zero product shifted left by 33 or more leaves the 32-bit range, and the shift
      // itself could overflow 64 bits. A value one past the limit gives the same clamped result
      // and still raises the flag.
      v = p > 0 ? kS32Max + 1 : p < 0 ? kS32Min - 1 : 0;
    } else {
      v = p * (i64{1} << up);
    }
    output[i] = static_cast<i16>(sat32_into(v, ov) >> 16);
  }
  raise_if(ov);
}

void zad_pcm_condition(const ZadGainParams* gains, const ZadHpfParams* hpf, u32 channel, const i16* input,
                       i16* output, ZadBiquadState* state, u32 n) {
  const bool gain_on = gains->enable == 1, filter_on = hpf->enable == 1;
  if (!gain_on && !filter_on) return;
  if (output != input) std::memmove(output, input, 2 * static_cast<size_t>(n));
  // A gain of 8192 would return each sample unchanged (x * 8192 * 8 >> 16 = x), so the pass is
  // skipped. A channel past the nine gains gets no gain but still goes through the filter.
  if (gain_on && channel < ZAD_MAX_CHANNELS && gains->gain[channel] != ZAD_UNITY_GAIN)
    zad_pcm_BlockScale16(output, output, n, gains->gain[channel], 2);
  if (filter_on) zad_Sec_BiquadCascade(hpf, output, output, state, n);
}

}  // extern "C"
