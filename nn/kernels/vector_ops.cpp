// Element loops are plain counted loops over independent elements, which the compiler
// vectorises (with its own overlap checks) without changing any result; the two sums stay
// sequential in index order.
#include "nn/kernels/vector_ops.h"

#include <cmath>
#include <limits>

namespace {

// Reads in[i] before writing out[i], so out may be in itself. An n of zero or less runs no pass,
// and out is still returned.
template <class F>
inline float* map1(float* out, const float* in, i32 n, F f) {
  for (i32 i = 0; i < n; ++i) out[i] = f(in[i]);
  return out;
}

// The two-input form of map1; the order of a and b matters for differences, quotients, powers and
// the choice between operands.
template <class F>
inline float* map2(float* out, const float* a, const float* b, i32 n, F f) {
  for (i32 i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
  return out;
}

// Far below zero exp(-x) overflows to infinity and the quotient becomes 0, so no range check is
// needed; x = 0 gives 1 / (1 + 1) = 0.5.
inline float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

// x * 2^shift for every element. Shifts 0..30 scale by the exact float of 1 << shift, as a
// plain multiply; other counts (where 1 << shift is no power of two) scale exactly by ldexpf.
float* scale_pow2(float* x, i32 n, i32 shift, bool up) {
  // The limit is 30 because 2^31 does not fit an int. With shift 3, s is 8: 1.5 becomes 12 going
  // up and 0.1875 going down.
  if (shift >= 0 && shift <= 30) {
    const float s = static_cast<float>(1 << shift);
    return up ? map1(x, x, n, [s](float v) { return v * s; }) : map1(x, x, n, [s](float v) { return v / s; });
  }
  // Beyond +-300 every finite value has already reached 0 or infinity.
  const i32 e = shift < -300 ? -300 : (shift > 300 ? 300 : shift);
  // The clamp has to come before this negation, because the lowest i32 has no positive
  // counterpart. Shifting down by -2 gives by = 2, so 3 becomes 12.
  const i32 by = up ? e : -e;
  return map1(x, x, n, [by](float v) { return std::ldexp(v, by); });
}

// Follows a running extreme with a strict comparison: a tie or a NaN input takes the decay branch.
// For a maximum with factor 0.9 and bound 10, an input of 8 lowers that bound to 9 and leaves its
// out element alone.
template <class Better>
float* update_boundary(float* out, float* bound, const float* in, i32 n, float factor, Better better) {
  // Without this a negative n would return a pointer before out.
  if (n < 1) return out;
  for (i32 i = 0; i < n; ++i) {
    if (better(in[i], bound[i])) {
      bound[i] = in[i];
      out[i] = in[i];
    } else {
      // A factor below 1 pulls the bound towards zero, so a positive minimum needs a factor above
      // 1 to creep up again.
      bound[i] *= factor;
    }
  }
  return out + n;
}

}  // namespace

extern "C" {

float tanh_compute_f_v2p1(float x) { return std::tanh(x); }
float* vector_tanh_f_v2p1(float* out, const float* in, i32 n) {
  return map1(out, in, n, [](float v) { return std::tanh(v); });
}
float* vector_tanh_i_v2p1nplace_f_v2p1(float* x, i32 n) { return vector_tanh_f_v2p1(x, x, n); }

float sigmoid_compute_f_v2p1(float x) { return sigmoid(x); }
float* vector_sigmoid_f_v2p1(float* out, const float* in, i32 n) { return map1(out, in, n, sigmoid); }
float* vector_sigmoid_inplace_f_v2p1(float* x, i32 n) { return vector_sigmoid_f_v2p1(x, x, n); }

// The shift comes before the length here, while scale_pow2 takes the length first; both are i32,
// so a swap would compile unnoticed.
float* vector_shl_inplace_f_v2p1(float* x, i32 shift, i32 n) { return scale_pow2(x, n, shift, true); }
float* vector_shr_inplace_f_v2p1(float* x, i32 shift, i32 n) { return scale_pow2(x, n, shift, false); }

float sqrt_compute_f_v2p1(float x) { return std::sqrt(x); }
float* vector_sqrt_f_v2p1(float* out, const float* in, i32 n) {
  return map1(out, in, n, [](float v) { return std::sqrt(v); });
}
float* vector_sqrt_inplace_f_v2p1(float* x, i32 n) { return vector_sqrt_f_v2p1(x, x, n); }

// The order is part of the result, since float addition rounds at each step: 1e8, -1e8, 1 sums to
// 1, but 1, 1e8, -1e8 sums to 0.
float vector_sum_f_v2p1(const float* x, i32 n) {
  float s = 0.0f;
  for (i32 i = 0; i < n; ++i) s += x[i];
  return s;
}
float vector_dot_f_v2p1(const float* a, const float* b, i32 n) {
  float s = 0.0f;
  for (i32 i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float divide_compute_f_v2p1(float a, float b) { return a / b; }
float multiply_compute_f_v2p1(float a, float b) { return a * b; }

float* vector_add_scalar_f_v2p1(float* out, const float* in, i32 n, float s) {
  return map1(out, in, n, [s](float v) { return v + s; });
}
float* vector_add_scalar_inplace_f_v2p1(float* x, i32 n, float s) { return vector_add_scalar_f_v2p1(x, x, n, s); }
float* vector_sub_scalar_f_v2p1(float* out, const float* in, i32 n, float s) {
  return map1(out, in, n, [s](float v) { return v - s; });
}
float* vector_sub_scalar_inplace_f_v2p1(float* x, i32 n, float s) { return vector_sub_scalar_f_v2p1(x, x, n, s); }
float* vector_mul_scalar_f_v2p1(float* out, const float* in, i32 n, float s) {
  return map1(out, in, n, [s](float v) { return v * s; });
}
float* vector_mul_scalar_inplace_f_v2p1(float* x, i32 n, float s) { return vector_mul_scalar_f_v2p1(x, x, n, s); }
// Divides each element instead of multiplying by 1 / s, which would round twice and could change
// the last bit.
float* vector_div_scalar_f_v2p1(float* out, const float* in, i32 n, float s) {
  return map1(out, in, n, [s](float v) { return v / s; });
}
float* vector_div_scalar_inplace_f_v2p1(float* x, i32 n, float s) { return vector_div_scalar_f_v2p1(x, x, n, s); }

float* vector_add_vector_f_v2p1(float* out, const float* a, const float* b, i32 n) {
  return map2(out, a, b, n, [](float x, float y) { return x + y; });
}
float* vector_sub_vector_f_v2p1(float* out, const float* a, const float* b, i32 n) {
  return map2(out, a, b, n, [](float x, float y) { return x - y; });
}
float* vector_mul_vector_f_v2p1(float* out, const float* a, const float* b, i32 n) {
  return map2(out, a, b, n, [](float x, float y) { return x * y; });
}
float* vector_add_vector_inplace_f_v2p1(float* a, const float* b, i32 n) { return vector_add_vector_f_v2p1(a, a, b, n); }
float* vector_sub_vector_inplace_f_v2p1(float* a, const float* b, i32 n) { return vector_sub_vector_f_v2p1(a, a, b, n); }
float* vector_mul_vector_inplace_f_v2p1(float* a, const float* b, i32 n) { return vector_mul_vector_f_v2p1(a, a, b, n); }
float* vector_div_vector_inplace_f_v2p1(float* a, const float* b, i32 n) {
  return map2(a, a, b, n, [](float x, float y) { return x / y; });
}
float* vector_pow_vector_f_v2p1(float* out, const float* base, const float* exponent, i32 n) {
  return map2(out, base, exponent, n, [](float x, float y) { return std::pow(x, y); });
}

float* vector_square_f_v2p1(float* out, const float* in, i32 n) {
  return map1(out, in, n, [](float v) { return v * v; });
}
float* vector_square_inplace_f_v2p1(float* x, i32 n) { return vector_square_f_v2p1(x, x, n); }
// Zero gives minus infinity and a negative input gives NaN; no floor is applied here.
float* vector_log_f_v2p1(float* out, const float* in, i32 n) {
  return map1(out, in, n, [](float v) { return std::log(v); });
}
float* vector_log_inplace_f_v2p1(float* x, i32 n) { return vector_log_f_v2p1(x, x, n); }
float* vector_exp_f_v2p1(float* out, const float* in, i32 n) {
  return map1(out, in, n, [](float v) { return std::exp(v); });
}
float* vector_exp_inplace_f_v2p1(float* x, i32 n) { return vector_exp_f_v2p1(x, x, n); }
float* vector_copy_f_v2p1(float* out, const float* in, i32 n) {
  return map1(out, in, n, [](float v) { return v; });
}

// A NaN fails the comparison and stays, whereas vector_max_scalar_inplace_f_v2p1 replaces it with
// s.
float* vector_flooring_inplace_f_v2p1(float* x, i32 n, float floor) {
  return map1(x, x, n, [floor](float v) { return v < floor ? floor : v; });
}
float* vector_max_scalar_inplace_f_v2p1(float* x, i32 n, float s) {
  return map1(x, x, n, [s](float v) { return v > s ? v : s; });
}
// Ties and NaNs select the element of b, so a NaN in a disappears while one in b gets through.
float* vector_min_vector_inplace_f_v2p1(float* a, const float* b, i32 n) {
  return map2(a, a, b, n, [](float x, float y) { return x < y ? x : y; });
}
float* vector_max_vector_inplace_f_v2p1(float* a, const float* b, i32 n) {
  return map2(a, a, b, n, [](float x, float y) { return x > y ? x : y; });
}

// Reads 2n floats and writes n. Working in place holds up because out[i] never lies beyond in[2 *
// i], which has been read by then. The pair 3, 4 gives 5.
float* complex_vector_mag_f_v2p1(float* out, const float* in, i32 n) {
  for (i32 i = 0; i < n; ++i) out[i] = std::sqrt(in[2 * i] * in[2 * i] + in[2 * i + 1] * in[2 * i + 1]);
  return out;
}
float* complex_vector_power_f_v2p1(float* out, const float* in, i32 n) {
  for (i32 i = 0; i < n; ++i) out[i] = in[2 * i] * in[2 * i] + in[2 * i + 1] * in[2 * i + 1];
  return out;
}

// Runs backwards so that x[i - 1] is still the old value, and scales x[0] last because the step
// for i = 1 reads it. For 1, 2, 3 the results are 0.03, 1.03 and 1.06; the 0.03 is what x[0] would
// give with itself as its predecessor.
float* preemphasis_f_v2p1(float* x, i32 n) {
  if (n < 1) return x;
  for (i32 i = n - 1; i >= 1; --i) x[i] -= 0.97f * x[i - 1];
  x[0] *= 0.03f;
  return x;
}

// Eight ones give sqrt(2 / 8) * 8 = 4. The guard keeps a zero or negative n out of the division
// and the root.
float get_c0_f_v2p1(const float* x, i32 n) {
  if (n < 1) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(std::sqrt(2.0 / n) * static_cast<double>(vector_sum_f_v2p1(x, n)));
}

// The result is not rounded to a whole number: value 5, scale 0.5 and offset 1 give 1.5. A NaN
// fails both comparisons and is returned as it is.
float scalar_quantize_f_v2p1(i32 offset, i32 value, i32 lower, i32 upper, float scale) {
  const float v = static_cast<float>(value) * scale - static_cast<float>(offset);
  if (v < static_cast<float>(lower)) return static_cast<float>(lower);
  if (v > static_cast<float>(upper)) return static_cast<float>(upper);
  return v;
}

// The caller's in is left holding the scaled values before truncation. With multiplier 2 and
// offset 0, -1.3 becomes -2.6 in in and -2 in out, as truncation goes towards zero.
float* vector_quantize_f_v2p1(float* out, float* in, i32 offset, i32 multiplier, i32 lower, i32 upper, i32 n) {
  const float mul = static_cast<float>(multiplier), off = static_cast<float>(offset);
  for (i32 i = 0; i < n; ++i) in[i] = in[i] * mul - off;
  // Truncation and bounds in double: exact for every float and every i32, and no conversion of
  // an out-of-range float to an integer.
  for (i32 i = 0; i < n; ++i) {
    double t = std::trunc(static_cast<double>(in[i]));
    if (t > upper) t = upper;
    if (t < lower) t = lower;
    // Going back to float can round a large bound: an upper of 2147483647 is stored as 2147483648.
    out[i] = static_cast<float>(t);
  }
  return out;
}

float* update_min_and_boundary_f_v2p1(float* out, float* bound, const float* in, i32 n, float factor) {
  return update_boundary(out, bound, in, n, factor, [](float x, float b) { return x < b; });
}
float* update_max_and_boundary_f_v2p1(float* out, float* bound, const float* in, i32 n, float factor) {
  return update_boundary(out, bound, in, n, factor, [](float x, float b) { return x > b; });
}

}  // extern "C"
