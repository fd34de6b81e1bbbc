/*
 * Hands out the default models and tables built into the binary as typed pointers, without copying
 * them, so callers share one storage and free nothing.
 */
#include "neural/vop2_data/vop2_data.h"

#include "core/dsp/pitch_shift_filter.h"

// Embedded by the build from the generator's .bin files (8-byte aligned).
extern "C" {
extern const unsigned char vop2_blob_ubm[VOP2_UBM_BYTES];
extern const unsigned char vop2_blob_imposters[VOP2_IMPOSTER_BYTES];
extern const unsigned char vop2_blob_antispoof[VOP2_AS_MODEL_BYTES];
extern const unsigned char vop2_blob_noise[2 * VOP2_NOISE_SAMPLES];
extern const unsigned char vop2_blob_reverb[4 * VOP2_REVERB_TAPS];
}

namespace vop2 {

// The cast only drops const for decoders that take a mutable pointer; the array is constant, so
// writing through it is undefined.
u8* default_ubm() { return const_cast<u8*>(vop2_blob_ubm); }
u8* default_imposters() { return const_cast<u8*>(vop2_blob_imposters); }
u8* default_anti_spoofing() { return const_cast<u8*>(vop2_blob_antispoof); }
const i16* default_noise() { return reinterpret_cast<const i16*>(vop2_blob_noise); }
const float* default_reverb() { return reinterpret_cast<const float*>(vop2_blob_reverb); }
const double* default_pitch_filter() { return pitch_shift_filter_default; }

}  // namespace vop2
