// Row dot products of the inner-product scorer, the engine's hottest loop.
//
// Every product of an i16 coefficient and a 32-bit term is exact and the sums are exact 64-bit
// integers, so any order of summation gives the same score. The vector paths split each term
// into hi x 65536 + lo (both 16-bit) and run two 16-bit multiply-add streams (pmaddwd), whose
// pair sums are widened to 64 bits before they are added up. A pair sum lies in
// [-2^31 + 2^16, 2^31]; only +2^31 (two products (-32768) x (-32768)) wraps, to INT32_MIN, which
// no true pair sum can be, so the widening reads INT32_MIN as +2^31.
#include <cstring>
#include <limits>

#include "core/base/kernel_path.h"
#include "gmm/search/inner_product_kernels.h"

#if KV_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

namespace gmm {

namespace {
constexpr i64 kNoRow = std::numeric_limits<i64>::min();

// hi x 65536 + lo, in 64 bits without overflow.
inline i64 combine(i64 hi, i64 lo) { return static_cast<i64>(static_cast<u64>(hi) * 65536u) + lo; }
}  // namespace

i64 best_dot_plain(const kv::le_i16* rows, u64 count, u64 length, const i32* terms) {
  i64 best = kNoRow;
  for (u64 g = 0; g < count; ++g) {
    const kv::le_i16* row = rows + g * length;
    i64 acc = 0;
    for (u64 t = 0; t < length; ++t) acc += i64{row[t].get()} * terms[t];
    if (acc > best) best = acc;
  }
  return best;
}

#if KV_HAVE_AVX2_PATH

namespace {

// Pair sums (four i32) widened and added to two i64 lanes.
inline __m128i widen_add(__m128i acc, __m128i v) {
  const __m128i negative = _mm_andnot_si128(_mm_cmpeq_epi32(v, _mm_set1_epi32(std::numeric_limits<i32>::min())),
                                            _mm_cmplt_epi32(v, _mm_setzero_si128()));
  acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(v, negative));
  return _mm_add_epi64(acc, _mm_unpackhi_epi32(v, negative));
}

inline i64 lanes_sum(__m128i v) {
  i64 l[2];
  std::memcpy(l, &v, sizeof l);
  return static_cast<i64>(static_cast<u64>(l[0]) + static_cast<u64>(l[1]));
}

inline __m128i load8(const kv::le_i16* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load4(const kv::le_i16* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load8(const i16* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load4(const i16* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

i64 best_dot_sse2(const kv::le_i16* rows, u64 count, u64 length, const PreparedFeature& f) {
  if (!f.split) return best_dot_plain(rows, count, length, f.terms);
  i64 best = kNoRow;
  for (u64 g = 0; g < count; ++g) {
    const kv::le_i16* row = rows + g * length;
    __m128i ah = _mm_setzero_si128(), al = _mm_setzero_si128();
    u64 t = 0;
    for (; t + 8 <= length; t += 8) {
      const __m128i r = load8(row + t);
      ah = widen_add(ah, _mm_madd_epi16(r, load8(f.hi + t)));
      al = widen_add(al, _mm_madd_epi16(r, load8(f.lo + t)));
    }
    if (t < length) {  // four terms left
      const __m128i r = load4(row + t);
      ah = widen_add(ah, _mm_madd_epi16(r, load4(f.hi + t)));
      al = widen_add(al, _mm_madd_epi16(r, load4(f.lo + t)));
    }
    const i64 acc = combine(lanes_sum(ah), lanes_sum(al));
    if (acc > best) best = acc;
  }
  return best;
}

namespace {

__attribute__((target("avx2"))) inline __m256i widen_add256(__m256i acc, __m256i v) {
  const __m256i negative =
      _mm256_andnot_si256(_mm256_cmpeq_epi32(v, _mm256_set1_epi32(std::numeric_limits<i32>::min())),
                          _mm256_cmpgt_epi32(_mm256_setzero_si256(), v));
  acc = _mm256_add_epi64(acc, _mm256_unpacklo_epi32(v, negative));
  return _mm256_add_epi64(acc, _mm256_unpackhi_epi32(v, negative));
}

__attribute__((target("avx2"))) inline i64 lanes_sum256(__m256i v) {
  return lanes_sum(_mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// The 16-bit lanes of a 128-bit pair sum block placed in the low half, the high half zero.
__attribute__((target("avx2"))) inline __m256i low128(__m128i v) { return _mm256_zextsi128_si256(v); }

}  // namespace

__attribute__((target("avx2"))) i64 best_dot_avx2(const kv::le_i16* rows, u64 count, u64 length,
                                                  const PreparedFeature& f) {
  if (!f.split) return best_dot_plain(rows, count, length, f.terms);
  i64 best = kNoRow;
  for (u64 g = 0; g < count; ++g) {
    const kv::le_i16* row = rows + g * length;
    __m256i ah = _mm256_setzero_si256(), al = _mm256_setzero_si256();
    u64 t = 0;
    for (; t + 16 <= length; t += 16) {
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + t));
      ah = widen_add256(ah, _mm256_madd_epi16(r, _mm256_load_si256(reinterpret_cast<const __m256i*>(f.hi + t))));
      al = widen_add256(al, _mm256_madd_epi16(r, _mm256_load_si256(reinterpret_cast<const __m256i*>(f.lo + t))));
    }
    for (; t < length; t += 4) {  // 4, 8 or 12 terms left, four at a time
      const __m256i r = low128(load4(row + t));
      ah = widen_add256(ah, _mm256_madd_epi16(r, low128(load4(f.hi + t))));
      al = widen_add256(al, _mm256_madd_epi16(r, low128(load4(f.lo + t))));
    }
    const i64 acc = combine(lanes_sum256(ah), lanes_sum256(al));
    if (acc > best) best = acc;
  }
  return best;
}

#else  // no vector paths

i64 best_dot_sse2(const kv::le_i16* rows, u64 count, u64 length, const PreparedFeature& f) {
  return best_dot_plain(rows, count, length, f.terms);
}
i64 best_dot_avx2(const kv::le_i16* rows, u64 count, u64 length, const PreparedFeature& f) {
  return best_dot_plain(rows, count, length, f.terms);
}

#endif

// The baseline path is SSE2, part of every x86-64 processor.
i64 best_dot(const kv::le_i16* rows, u64 count, u64 length, const PreparedFeature& f) {
  return KV_DISPATCH(best_dot_avx2(rows, count, length, f), best_dot_sse2(rows, count, length, f));
}

bool cpu_has_avx2() { return kv::kernel_path_supported(kv::KernelPath::kAvx2); }

}  // namespace gmm
