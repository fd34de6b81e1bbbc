// Speech gate: a radial-basis classifier over the first feature frame after the front end's
// start gate opens; a score below the threshold rejects the start.
//
// Classifier bytes (880 for the built-in one): i32 component count, 4 zero bytes, i16 unused,
// i16 gamma, 4 zero bytes, i16 scale[16], i16 offset[16], then per component (40 bytes) i16
// weight (Q12), 3 reserved i16 and i16 centre[16].
#pragma once

#include "gmm/driver/engine_records.h"
#include "kenvar/kenvar_export.h"

namespace gmm::gate {
// SwMad_process decides: speech passes, no speech rejects the start; the other operations
// answer kOk.
enum Result : u32 { kOk = 0, kPass = 0, kReject = 1 };
}  // namespace gmm::gate

extern "C" {

KENVAR_EXPORT extern const u8 binary_classifier_map[880];

KENVAR_EXPORT u32 SwMad_init(_SwMadDataType* record, u32 threshold, const u8* classifier);
KENVAR_EXPORT u32 SwMad_init_default(_SwMadDataType* record);
KENVAR_EXPORT u32 SwMad_reinit(_SwMadDataType* record);
// kReject when the score is below the threshold (no speech), else kPass.
KENVAR_EXPORT u32 SwMad_process(_SwMadDataType* record, const i16* features);
KENVAR_EXPORT u32 SwMad_get_confidence(_SwMadDataType* record, u32* score);

KENVAR_EXPORT u32 BinaryClassifier_init(const u8* classifier);
KENVAR_EXPORT u32 BinaryClassifier_reinit(const u8* classifier);
KENVAR_EXPORT u32 BinaryClassifier_compute_score(const u8* classifier, const i16* features, i32* score);

}  // extern "C"

namespace gmm {
inline constexpr i32 kSwMadDefaultThreshold = -4500;
inline constexpr u32 kClassifierHeaderBytes = 80, kClassifierComponentBytes = 40;
}  // namespace gmm
