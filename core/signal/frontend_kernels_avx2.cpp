/*
 * Builds the shared front-end bodies with 32-byte vectors and forwards to them from kv::avx2,
 * where the dispatching entry points call them.
 */
#include "core/signal/frontend_kernels_avx2.h"

#if KV_HAVE_AVX2_PATH

// Enables AVX2 only for functions carrying this attribute, so the file needs no AVX2 build option.
#define KV_LANES_TARGET __attribute__((target("avx2")))
#define KV_LANES_BYTES 32
#include "core/signal/frontend_kernels_lanes.h"

namespace kv::avx2 {

i32 preprocess(i32* frame, int n, const i16* window, bool& flag) { return fe::preprocess_entry(frame, n, window, flag); }
bool power_spectrum(const i64* bins, u32* power) { return fe::power_spectrum_entry(bins, power); }
bool filter_bank(const u32* power, i32* bands) { return fe::filter_bank_entry(power, bands); }
bool log_filter_bank(i32* bands) { return fe::log_bank_entry(bands); }
bool dct(const i32* logbands, i16* cepstra) { return fe::dct_entry(logbands, cepstra); }

}  // namespace kv::avx2

#endif
