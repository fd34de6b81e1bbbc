/*
 * Provides the C entry points of the front-end kernels. Most hand their buffers to an AVX2 or
 * 16-byte body chosen by KV_DISPATCH and raise the overflow flag once from its result; the lifter
 * and c0 are scalar loops kept here. Data passes between the steps only through the caller's
 * buffers.
 */
#include "core/signal/frontend_kernels.h"

#include "core/fixed/fixed_basic.h"
#include "core/signal/frontend_kernels_avx2.h"

#define KV_LANES_TARGET
#define KV_LANES_BYTES 16
#include "core/signal/frontend_kernels_lanes.h"

namespace {

using namespace kv::fx;

constexpr int kBands = 22;
constexpr int kCepstra = 12;

using detail::raise_if;
inline i16 sat16(i64 v, u32& ov) { return detail::sat16_into(v, ov); }

}  // namespace

extern "C" {

i32 kenvarLib_preprocess(i32* frame, i16 n, const i16* window) {
  if (n < 1) return 0;
  // The return value carries the mean, so saturation comes back through this reference.
  bool ov = false;
  const i32 mean = KV_DISPATCH(kv::avx2::preprocess(frame, n, window, ov), fe::preprocess_entry(frame, n, window, ov));
  raise_if(ov);
  return mean;
}

void kenvarLib_get_power_spectrum(const i64* bins, u32* power) {
  raise_if(KV_DISPATCH(kv::avx2::power_spectrum(bins, power), fe::power_spectrum_entry(bins, power)));
}

void kenvarLib_get_filter_bank(const u32* power, i32* bands) {
  raise_if(KV_DISPATCH(kv::avx2::filter_bank(power, bands), fe::filter_bank_entry(power, bands)));
}

void kenvarLib_log_filter_bank(i32* bands) {
  raise_if(KV_DISPATCH(kv::avx2::log_filter_bank(bands), fe::log_bank_entry(bands)));
}

void kenvarLib_DCT(const i32* logbands, i16* cepstra) {
  raise_if(KV_DISPATCH(kv::avx2::dct(logbands, cepstra), fe::dct_entry(logbands, cepstra)));
}

void kenvarLib_weight_cepstrum(i16* cepstra) {
  u32 ov = 0;
  // The product of two 16-bit values fits in 32 bits; a weight of 3072 (1.5 in Q11) turns 100 into
  // 150.
  for (int i = 0; i < kCepstra; ++i) cepstra[i] = sat16((i32{aCepsWindowL16Q11[i]} * cepstra[i]) >> 11, ov);
  raise_if(ov);
}

i16 kenvarLib_get_c0(const i32* logbands) {
  u32 ov = 0;
  i16 s = 0;  // 16-bit sum, wrapping
  // Terms saturate but their sum does not: 20000 + 20000 becomes -25536 without raising the flag.
  for (int b = 0; b < kBands; ++b) s = static_cast<i16>(static_cast<u16>(s + sat16(logbands[b] >> 5, ov)));
  // s = 1000 gives 1206; s = 32767 gives 39518, which saturates to 32767.
  const i16 c0 = sat16((i32{s} * 9880) >> 13, ov);
  raise_if(ov);
  return c0;
}

}  // extern "C"
