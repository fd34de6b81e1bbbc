// In-place complex FFT of power-of-two length: a self-sorting decimation-in-frequency radix-2
// scheme on interleaved (real, imaginary) floats, unscaled, with the upper half of the result
// mirrored as the conjugate of the lower half (exact for real input).
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

// data: n complex values; work: room for n complex values, overwritten. n not a power of two,
// or below 2, leaves data unchanged.
KENVAR_EXPORT void fft_v2p1(float* data, i32 n, float* work);

}  // extern "C"

namespace nn_fft {

// Twiddles of the stages with half-block h = 2 .. 256: entry (h, j) sits at h - 2 + j, as the
// pairs (cos, cos) in kTwiddleCos2 and (sin, -sin) in kTwiddleSin2. Each value is the float of
// the double cosine or sine of the stage's single-precision angle; larger stages compute theirs.
constexpr i32 kTwiddleMaxHalf = 256;
constexpr i32 kTwiddleEntries = 2 * kTwiddleMaxHalf - 2;
extern const float kTwiddleCos2[2 * kTwiddleEntries];
extern const float kTwiddleSin2[2 * kTwiddleEntries];

// Instruction-set paths; all give the same bits. fft_v2p1 picks the best one the processor has.
enum class Path { kScalar, kSse2, kAvx2 };
bool path_available(Path path);
void fft(Path path, float* data, i32 n, float* work);

}  // namespace nn_fft
