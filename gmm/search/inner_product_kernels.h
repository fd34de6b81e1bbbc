// Row dot products of the inner-product scorer, the engine's hottest loop: exact 64-bit sums,
// with a baseline (SSE2) and an AVX2 path over the prepared feature.
#pragma once

#include "gmm/search/physical_state_score.h"
#include "kenvar/kenvar_types.h"
#include "kenvar/unaligned.h"

namespace gmm {

// The largest exact dot product of `count` rows (each `length` i16, length a multiple of 4 and
// at most 80) with the feature; INT64_MIN for no rows. best_dot runs the active kernel path
// (core/base/kernel_path.h): best_dot_sse2 on the baseline, best_dot_avx2 on AVX2. The bodies are
// exposed for benchmarks; best_dot_plain is the fallback of a feature without a split.
i64 best_dot(const kv::le_i16* rows, u64 count, u64 length, const PreparedFeature& f);
i64 best_dot_plain(const kv::le_i16* rows, u64 count, u64 length, const i32* terms);
i64 best_dot_sse2(const kv::le_i16* rows, u64 count, u64 length, const PreparedFeature& f);
i64 best_dot_avx2(const kv::le_i16* rows, u64 count, u64 length, const PreparedFeature& f);
// kv::kernel_path_supported(kv::KernelPath::kAvx2), for callers of best_dot_avx2.
bool cpu_has_avx2();

}  // namespace gmm
