// The built-in background model of user-defined keywords (64 Gaussians x 39 values).
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {
KENVAR_EXPORT extern const i32 ubm_weight_gconst[64];
KENVAR_EXPORT extern const i16 ubm_means[64 * 39];
KENVAR_EXPORT extern const i16 ubm_inverse_variances[64 * 39];
}
