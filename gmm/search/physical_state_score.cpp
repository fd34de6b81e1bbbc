/*
 * Scores physical states against one frame, in a fixed-point and a float build. An init call lays
 * first-Gaussian indices and a score cache into the caller's arena, whose size the matching
 * get_size gives. Keyword states take the largest dot product of their Gaussian rows with an
 * extended feature of squares, values and a constant; user states take minus half the smallest
 * diagonal distance. A score is computed on first request and then served from the cache, so a
 * reinit call must come between frames or old scores are returned.
 */
#include "gmm/search/physical_state_score.h"

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/fixed/fixed_basic.h"
#include "gmm/frontend/float_greater.h"
#include "gmm/search/diagonal_kernels.h"
#include "gmm/search/inner_product_kernels.h"
#include "gmm/search/model_check.h"

namespace gmm {

namespace {

constexpr u64 align8(u64 n) { return (n + 7) & ~u64{7}; }
// Parameter rows are padded to a multiple of four values, so a dimension of 79 has rows 80 apart.
constexpr u64 align4(u64 n) { return (n + 3) & ~u64{3}; }

// Memory position of term t in the exchanged order (the middle two of each four swapped).
constexpr u64 exchanged(u64 t) {
  // Term 5 sits at position 6 and term 6 at position 5, while 4 and 7 stay. The mapping is its own
  // inverse, so the same function serves for writing and for reading.
  const u64 r = t & 3;
  return (t & ~u64{3}) | (r == 1 ? 2 : r == 2 ? 1 : r);
}

// Returns kOk so that init and reinit can hand its result straight on.
template <typename Cache>
u32 fill_cache(Cache* cache, u64 n, Cache value) {
  for (u64 i = 0; i < n; ++i) cache[i] = value;
  return score::kOk;
}

bool aligned8(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

// First-Gaussian indices (running sums of the counts) and an empty cache, laid out from
// `arena`: align8(index bytes x P), then align8(cache bytes x P). 1 when the counts do not add
// up to the section's total, when `index` cannot hold the total, or for a bad arena.
template <typename Scorer, typename Index, typename Cache>
u32 init_scorer(Scorer* sc, const kv::le_u32* counts, u64 states, u64 total, bool dimension_ok, void* arena,
                Cache not_computed) {
  if (sc == nullptr || !dimension_ok) return score::kRefused;
  // A section without states needs no arena, so null is accepted then.
  if (states != 0 && (arena == nullptr || !aligned8(arena))) return score::kRefused;
  u8* base = static_cast<u8*>(arena);
  Index* first = reinterpret_cast<Index*>(base);
  Cache* cache = reinterpret_cast<Cache*>(base + align8(sizeof(Index) * states));
  u64 running = 0;
  for (u64 s = 0; s < states; ++s) {
    // The running sum is tested before it is narrowed, so a start too large for Index is refused
    // instead of wrapping. Counts of 3, 2 and 4 give starts 0, 3 and 5, and the final 9 is
    // compared with the total.
    if (running > std::numeric_limits<Index>::max()) return score::kRefused;
    first[s] = static_cast<Index>(running);
    running += counts[s];
  }
  if (running != total) return score::kRefused;
  // The record is changed only after the checks have passed; a refused call may have written part
  // of the arena but leaves the record as it was.
  sc->first_gaussian = first;
  sc->cache = cache;
  return fill_cache(cache, states, not_computed);
}

// The fixed inner-product score of a largest dot product m (22 more fractional bits than Q4).
i16 inner_product_value(i64 m) {
  // At 2^53 the shifted value reaches 2^31 and no longer fits 32 bits, so from there the result is
  // pinned and overflow raised. Inside the range, sat16 narrows the quotient: a dot product of 3 x
  // 2^22 scores 3.
  constexpr i64 k53 = i64{1} << 53;
  if (m >= k53) {
    kv::fx::raise_overflow();
    return 32767;
  }
  if (m < -k53) {
    kv::fx::raise_overflow();
    return -32768;
  }
  return kv::fx::detail::sat16(m >> 22);
}

// The fixed diagonal-GMM score of the smallest accumulator.
i16 diagonal_value(i32 best) {
  if (best == 0) return 0;
  // The score is minus half the distance, so a smaller distance scores higher: 1001 halves to 500
  // and scores -500.
  const i32 h = best >> 1;
  // The two limits differ by one because of the negation: h = 32768 still fits as -32768, but h =
  // -32768 would need 32768 and is pinned to 32767.
  if (h <= -32768) {
    kv::fx::raise_overflow();
    return 32767;
  }
  if (h > 32768) {
    kv::fx::raise_overflow();
    return -32768;
  }
  return static_cast<i16>(-h);
}

}  // namespace

// Puts the terms back in plain order and also splits each into 16-bit halves with v = hi x 65536 +
// lo.
void prepare_terms(const i32* exchanged_terms, PreparedFeature* out) {
  bool split = true;
  for (u64 t = 0; t < GMM_EXTENDED_TERMS; ++t) {
    const i32 v = exchanged_terms[exchanged(t)];
    out->terms[t] = v;
    const i16 lo = static_cast<i16>(static_cast<u16>(static_cast<u32>(v)));
    // Since lo is signed, hi takes up the difference: 40000 has lo = -25536 and hi = 1. Near the
    // top of the 32-bit range hi can become 32768, which 16 bits cannot hold; one such term clears
    // split for the whole feature, while terms keeps the full values.
    const i64 hi = (i64{v} - lo) / 65536;
    split = split && hi >= -32768 && hi <= 32767;
    out->lo[t] = lo;
    out->hi[t] = static_cast<i16>(hi);
  }
  out->split = split;
}

void prepare_frame(const i16* frame, PreparedFeature* out) {
  i32 t[GMM_EXTENDED_TERMS];
  InnerProductPhysicalState_compute_sqrfeature(frame, t);
  // The feature fills two terms per frame value plus the constant and leaves the last padding term
  // unset. It is zeroed here because prepare_terms reads the full array.
  t[exchanged(GMM_EXTENDED_TERMS - 1)] = 0;
  prepare_terms(t, out);
}

// The cache is keyed by state alone, so f matters only on a miss and must belong to the frame the
// cache was last cleared for.
u32 inner_product_score(_InnerProductPhysicalStateDataType* sc, i64 s, const PreparedFeature& f, i16* score) {
  const _TBX_KeywordPhysicalStateTypeV5& ps = *sc->section;
  if (s < 0 || s >= ps.num_keyword_physical_states) return score::kRefused;
  i16 v = sc->cache[s];
  if (v == GMM_SCORE_NOT_COMPUTED) {
    const u64 length = align4(ps.num_keyword_physical_states_dimension);
    // Rows of all states lie one after another. With a first Gaussian of 12 and a length of 80,
    // this state's parameters start at value 960. The fixed kernel gets the padded length, so
    // padding positions are part of its rows.
    const kv::le_i16* rows = ps.keyword_physical_state_inner_product_params + u64{sc->first_gaussian[s]} * length;
    v = inner_product_value(best_dot(rows, ps.keyword_physical_state_gauss_offset[s], length, f));
    sc->cache[s] = v;
  }
  *score = v;
  return score::kOk;
}

namespace {

// Dot products of N rows at once, each summed in term order from 0 (N independent chains).
template <int N>
void dot_group_f(const kv::le_f32* rows, u64 dim, u64 stride, const float* terms, float* out) {
  // The order of additions within a row does not depend on N, which matters because float sums
  // change with their order.
  float acc[N] = {};
  for (u64 t = 0; t < dim; ++t) {
    const float x = terms[t];
    for (int g = 0; g < N; ++g) acc[g] += rows[static_cast<u64>(g) * stride + t].get() * x;
  }
  for (int g = 0; g < N; ++g) out[g] = acc[g];
}

// Takes rows in fours and the rest in one smaller group: 7 rows run as 4 and 3. Parameter rows are
// stride apart, but only dim terms are read.
void dot_rows_f(const kv::le_f32* rows, u64 count, u64 dim, u64 stride, const float* terms, float* out) {
  u64 g = 0;
  for (; g + 4 <= count; g += 4) dot_group_f<4>(rows + g * stride, dim, stride, terms, out + g);
  switch (count - g) {
    case 3: dot_group_f<3>(rows + g * stride, dim, stride, terms, out + g); break;
    case 2: dot_group_f<2>(rows + g * stride, dim, stride, terms, out + g); break;
    case 1: dot_group_f<1>(rows + g * stride, dim, stride, terms, out + g); break;
    default: break;
  }
}

// The largest of the dot products, the first of equal ones kept.
float best_of(const float* dots, u64 count) {
  // Zero rows give -FLT_MAX, the lowest finite score.
  float v = -FLT_MAX;
  for (u64 g = 0; g < count; ++g) {
    if (float_greater(dots[g], v)) v = dots[g];
  }
  return v;
}

// Bounds the stack buffer of dot products; states with more rows are scored in several passes.
constexpr u64 kRowsPerBatch = 64;

}  // namespace

u32 inner_product_score_f(_InnerProductPhysicalStateDataType_f* sc, i64 s, const float* terms, float* score) {
  const _TBX_KeywordPhysicalStateType_FEx& ps = *sc->section;
  if (s < 0 || s >= ps.num_keyword_physical_states) return score::kRefused;
  float v = sc->cache[s];
  if (v == GMM_SCORE_NOT_COMPUTED_F) {
    const u64 dim = ps.num_keyword_physical_states_dimension;
    const u64 stride = align4(dim);
    const kv::le_f32* rows = ps.keyword_physical_state_inner_product_params + u64{sc->first_gaussian[s]} * stride;
    const u64 count = ps.keyword_physical_state_gauss_offset[s];
    v = -FLT_MAX;
    float dots[kRowsPerBatch];
    // 150 Gaussians run as batches of 64, 64 and 22. A later batch replaces the best only when
    // strictly greater, so the outcome matches one pass over all rows.
    for (u64 g = 0; g < count; g += kRowsPerBatch) {
      const u64 n = count - g < kRowsPerBatch ? count - g : kRowsPerBatch;
      dot_rows_f(rows + g * stride, n, dim, stride, terms, dots);
      const float b = best_of(dots, n);
      if (float_greater(b, v)) v = b;
    }
    sc->cache[s] = v;
  }
  *score = v;
  return score::kOk;
}

// Fills the cache for the states not yet scored, so that later requests in the frame are lookups.
// Small neighbouring states share a batch, which leaves fewer rows for the narrower groups of
// dot_rows_f.
void score_all_states_f(_InnerProductPhysicalStateDataType_f* sc, const float* terms) {
  const _TBX_KeywordPhysicalStateType_FEx& ps = *sc->section;
  const u64 states = ps.num_keyword_physical_states;
  const u64 dim = ps.num_keyword_physical_states_dimension, stride = align4(dim);
  const kv::le_u32* counts = ps.keyword_physical_state_gauss_offset;
  float dots[kRowsPerBatch];
  for (u64 p = 0; p < states;) {
    // The uncomputed states whose rows fit one batch, scored together.
    u64 q = p, rows = 0;
    while (q < states && sc->cache[q] == GMM_SCORE_NOT_COMPUTED_F && rows + counts[q] <= kRowsPerBatch) rows += counts[q++];
    // The state at p is either cached already or has more than 64 rows. The single-state function
    // handles both, and v is dropped because the cache entry is what counts.
    if (q == p) {
      float v;
      inner_product_score_f(sc, static_cast<i64>(p++), terms, &v);
      continue;
    }
    dot_rows_f(ps.keyword_physical_state_inner_product_params + u64{sc->first_gaussian[p]} * stride, rows, dim, stride,
               terms, dots);
    // at follows the rows: it grows by the count of the state just scored before p moves on, so
    // each state sees only its own dot products.
    for (u64 at = 0; p < q; at += counts[p++]) sc->cache[p] = best_of(dots + at, counts[p]);
  }
}

u32 diagonal_score(_PhysicalStateDataType* sc, i64 s, const i16* frame, i16* score) {
  const _TBX_UserPhysicalStateTypeV5& ps = *sc->section;
  if (s < 0 || s >= ps.num_user_physical_states) return score::kRefused;
  i16 v = sc->cache[s];
  if (v == GMM_SCORE_NOT_COMPUTED) {
    const u64 length = align4(ps.num_user_physical_states_dimension);
    const u64 first = sc->first_gaussian[s];
    const u64 count = ps.user_physical_state_gauss_offset[s];
    i32 halved[GMM_USER_FRAME_VALUES];
    // The loop runs to the padded length, so with a dimension of 38 the frame must have 40
    // readable values. Init limits the dimension to GMM_USER_FRAME_VALUES.
    for (u64 i = 0; i < length; ++i) halved[i] = frame[i] >> 1;
    u32 ov = 0;
    // Means and inverse variances have one padded row per Gaussian, the weight constant a single
    // value, hence the offsets first x length and first.
    const DiagonalGaussians gs{ps.user_physical_state_means + first * length,
                               ps.user_physical_state_invvar + first * length,
                               ps.user_physical_state_weight_gconst + first, count, length};
    const i32 best = best_diagonal_distance(gs, halved, ov);
    // Overflow is gathered in ov during the kernel and raised once afterwards.
    kv::fx::detail::raise_if(ov);
    v = diagonal_value(best);
    sc->cache[s] = v;
  }
  *score = v;
  return score::kOk;
}

// Unlike the fixed version, this passes the kernel the true dimension apart from the row stride
// and uses the frame unhalved; the halving is done on the distance, so 10 scores -5.
u32 diagonal_score_f(_PhysicalStateDataType_f* sc, i64 s, const float* frame, float* score) {
  const _TBX_UserPhysicalStateType_FEx& ps = *sc->section;
  if (s < 0 || s >= ps.num_user_physical_states) return score::kRefused;
  float v = sc->cache[s];
  if (v == GMM_SCORE_NOT_COMPUTED_F) {
    const u64 dim = ps.num_user_physical_states_dimension;
    const u64 stride = align4(dim);
    const u64 first = sc->first_gaussian[s];
    const u64 count = ps.user_physical_state_gauss_offset[s];
    const DiagonalGaussiansF gs{ps.user_physical_state_means + first * stride,
                                ps.user_physical_state_invvar + first * stride,
                                ps.user_physical_state_weight_gconst + first, count, dim, stride};
    const float best = best_diagonal_distance_f(gs, frame, 134217728.0f);  // from 2^27
    v = -0.5f * best;
    sc->cache[s] = v;
  }
  *score = v;
  return score::kOk;
}

}  // namespace gmm

using gmm::align8;

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

u32 InnerProductPhysicalState_get_size(const _TBX_KeywordPhysicalStateTypeV5* section) {
  // Must match the layout of init_scorer: 32-bit indices, then a 16-bit cache, each rounded up to
  // 8 bytes. Three states take 16 + 8 = 24 bytes.
  const u64 p = section->num_keyword_physical_states;
  return static_cast<u32>(align8(4 * p) + align8(2 * p));
}

u32 InnerProductPhysicalState_init(_InnerProductPhysicalStateDataType* sc,
                                   const _TBX_KeywordPhysicalStateTypeV5* section, void* arena) {
  // The section is tested here because its fields are read to build the arguments of init_scorer.
  if (section == nullptr) return gmm::score::kRefused;
  const u32 rc = gmm::init_scorer<_InnerProductPhysicalStateDataType, u32, i16>(
      sc, section->keyword_physical_state_gauss_offset, section->num_keyword_physical_states,
      section->num_keyword_physical_states_total_gaussian,
      section->num_keyword_physical_states_dimension <= GMM_EXTENDED_TERMS, arena, GMM_SCORE_NOT_COMPUTED);
  // The record keeps a pointer to the section, not a copy, so the section and the arena must
  // outlive it.
  if (rc == gmm::score::kOk) sc->section = section;
  return rc;
}

// One body for both fixed records (PhysicalState_reinit is the same function): read through
// the byte layout both records and both sections share.
u32 InnerProductPhysicalState_reinit(_InnerProductPhysicalStateDataType* sc) {
  // Members are copied out by offset, since the record may really be the user one. A change to the
  // position of section, cache or the state count in one type must be made in the other as well.
  const void* section = gmm::read_member<const void*>(sc, offsetof(_InnerProductPhysicalStateDataType, section));
  i16* cache = gmm::read_member<i16*>(sc, offsetof(_InnerProductPhysicalStateDataType, cache));
  const u16 states = gmm::read_member<u16>(section, offsetof(_TBX_KeywordPhysicalStateTypeV5, num_keyword_physical_states));
  return gmm::fill_cache(cache, states, GMM_SCORE_NOT_COMPUTED);
}
// The alias names the symbol as a string, which works because C linkage keeps the name unmangled
// and the target is defined above.
u32 PhysicalState_reinit(_PhysicalStateDataType* sc) __attribute__((alias("InnerProductPhysicalState_reinit")));

// Squares, values and the constant share one scale. If x counts units of 2^-11, its square has 22
// fractional bits, so x is shifted by 11 and the constant 1 is 1 << 22: x = 3 gives 9 and 6144.
// The final shift by 22 in inner_product_value removes this scale.
u32 InnerProductPhysicalState_compute_sqrfeature(const i16* frame, i32* terms) {
  for (u64 i = 0; i < GMM_FEATURE_COUNT; ++i) {
    const i32 x = frame[i];
    terms[gmm::exchanged(i)] = x * x;
    // The shift is done unsigned because x may be negative; the result still fits, as a 16-bit
    // value times 2^11 stays within 2^26.
    terms[gmm::exchanged(GMM_FEATURE_COUNT + i)] = static_cast<i32>(static_cast<u32>(x) << 11);
  }
  terms[gmm::exchanged(2 * GMM_FEATURE_COUNT)] = 1 << 22;
  return gmm::score::kOk;
}

// Terms come in exchanged order and are prepared only on a miss, so a cached state skips that
// work. On a miss GMM_EXTENDED_TERMS values are read, including the last one, which
// compute_sqrfeature does not set.
u32 InnerProductPhysicalState_process(_InnerProductPhysicalStateDataType* sc, i16 s, const i32* terms, i16* score) {
  if (s < 0 || s >= sc->section->num_keyword_physical_states) return gmm::score::kRefused;
  if (sc->cache[s] == GMM_SCORE_NOT_COMPUTED) {
    gmm::PreparedFeature f;
    gmm::prepare_terms(terms, &f);
    return gmm::inner_product_score(sc, s, f, score);
  }
  *score = sc->cache[s];
  return gmm::score::kOk;
}

// User scorers use 16-bit indices, so both arrays take 2 bytes per state: five states need 16 + 16
// bytes.
u32 PhysicalState_get_size(const _TBX_UserPhysicalStateTypeV5* section) {
  const u64 p = section->num_user_physical_states;
  return static_cast<u32>(align8(2 * p) + align8(2 * p));
}

u32 PhysicalState_init(_PhysicalStateDataType* sc, const _TBX_UserPhysicalStateTypeV5* section, void* arena) {
  if (section == nullptr) return gmm::score::kRefused;
  // The u16 index type makes init refuse a section in which a state would start beyond Gaussian
  // 65535.
  const u32 rc = gmm::init_scorer<_PhysicalStateDataType, u16, i16>(
      sc, section->user_physical_state_gauss_offset, section->num_user_physical_states,
      section->num_user_physical_states_total_gaussian,
      section->num_user_physical_states_dimension <= GMM_USER_FRAME_VALUES, arena, GMM_SCORE_NOT_COMPUTED);
  if (rc == gmm::score::kOk) sc->section = section;
  return rc;
}

u32 PhysicalState_process(_PhysicalStateDataType* sc, i16 s, const i16* frame, i16* score) {
  return gmm::diagonal_score(sc, s, frame, score);
}

// ---- Float build -------------------------------------------------------------------------

u32 InnerProductPhysicalState_get_size_f(const _TBX_KeywordPhysicalStateType_FEx* section) {
  const u64 p = section->num_keyword_physical_states;
  // Indices and float scores are both 4 bytes wide, hence twice the same rounded size.
  return static_cast<u32>(align8(4 * p) * 2);
}

u32 InnerProductPhysicalState_init_f(_InnerProductPhysicalStateDataType_f* sc,
                                     const _TBX_KeywordPhysicalStateType_FEx* section, void* arena) {
  if (section == nullptr) return gmm::score::kRefused;
  const u32 rc = gmm::init_scorer<_InnerProductPhysicalStateDataType_f, u32, float>(
      sc, section->keyword_physical_state_gauss_offset, section->num_keyword_physical_states,
      section->num_keyword_physical_states_total_gaussian,
      section->num_keyword_physical_states_dimension <= GMM_EXTENDED_TERMS_F, arena, GMM_SCORE_NOT_COMPUTED_F);
  if (rc == gmm::score::kOk) sc->section = section;
  return rc;
}

// Reads the state count through the section, so it may only follow a successful init.
u32 InnerProductPhysicalState_reinit_f(_InnerProductPhysicalStateDataType_f* sc) {
  return gmm::fill_cache(sc->cache, sc->section->num_keyword_physical_states, GMM_SCORE_NOT_COMPUTED_F);
}

// Float terms stay in plain order, with no exchange and no padding term. The closing 1.0f adds the
// last parameter of a full-length row unchanged, as the row's constant.
u32 InnerProductPhysicalState_compute_sqrfeature_f(const float* frame, float* terms) {
  for (u64 i = 0; i < GMM_FEATURE_COUNT; ++i) {
    terms[i] = frame[i] * frame[i];
    terms[GMM_FEATURE_COUNT + i] = frame[i];
  }
  terms[2 * GMM_FEATURE_COUNT] = 1.0f;
  return gmm::score::kOk;
}

u32 InnerProductPhysicalState_process_f(_InnerProductPhysicalStateDataType_f* sc, i16 s, const float* terms,
                                        float* score) {
  return gmm::inner_product_score_f(sc, s, terms, score);
}

u32 PhysicalState_get_size_f(const _TBX_UserPhysicalStateType_FEx* section) {
  const u64 p = section->num_user_physical_states;
  // The arrays differ in width here, 2-byte indices before 4-byte scores; rounding the first up to
  // 8 keeps the floats aligned. Three states take 8 + 16 bytes.
  return static_cast<u32>(align8(2 * p) + align8(4 * p));
}

u32 PhysicalState_init_f(_PhysicalStateDataType_f* sc, const _TBX_UserPhysicalStateType_FEx* section, void* arena) {
  if (section == nullptr) return gmm::score::kRefused;
  const u32 rc = gmm::init_scorer<_PhysicalStateDataType_f, u16, float>(
      sc, section->user_physical_state_gauss_offset, section->num_user_physical_states,
      section->num_user_physical_states_total_gaussian,
      section->num_user_physical_states_dimension <= GMM_USER_FRAME_VALUES, arena, GMM_SCORE_NOT_COMPUTED_F);
  if (rc == gmm::score::kOk) sc->section = section;
  return rc;
}

u32 PhysicalState_reinit_f(_PhysicalStateDataType_f* sc) {
  return gmm::fill_cache(sc->cache, sc->section->num_user_physical_states, GMM_SCORE_NOT_COMPUTED_F);
}

u32 PhysicalState_process_f(_PhysicalStateDataType_f* sc, i16 s, const float* frame, float* score) {
  return gmm::diagonal_score_f(sc, s, frame, score);
}

}  // extern "C"
