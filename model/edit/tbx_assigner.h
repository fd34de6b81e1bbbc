// Deep copy of one version-5 keyword model into another. Every array of the destination is
// handed over through the array setters, so the destination owns its own copies (on its
// allocation list) and never points into the source's buffer.
//
//   _TBX_ModelType* copy = tbx_model_create(5);
//   u32 rc = tbx_model_assigner(source, copy);   // 0, or the first failing step's code
#pragma once

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_model.h"

extern "C" {

// 1 unless both models are version 5; else tbx_model_assigner_v5.
KENVAR_EXPORT u32 tbx_model_assigner(const _TBX_ModelType* src, _TBX_ModelType* dst);
// The copy, in the steps below; the first non-zero result ends it.
KENVAR_EXPORT u32 tbx_model_assigner_v5(const _TBX_ModelType* src, _TBX_ModelType* dst);
KENVAR_EXPORT u32 tbx_model_assigner_header_v5(const _TBX_ModelType* src, _TBX_ModelType* dst);         // 28-byte header
KENVAR_EXPORT u32 tbx_model_assigner_configuration_v5(const _TBX_ModelType* src, _TBX_ModelType* dst);  // 40-byte configuration
KENVAR_EXPORT u32 tbx_model_assigner_keyword_physical_state_v5(const _TBX_ModelType* src, _TBX_ModelType* dst);
KENVAR_EXPORT u32 tbx_model_assigner_user_physical_state_v5(const _TBX_ModelType* src, _TBX_ModelType* dst);
// Rebuilds the spell area from the spell lengths: 9 when they walk past the source's area.
KENVAR_EXPORT u32 tbx_model_assigner_keywrod_model_v5(const _TBX_ModelType* src, _TBX_ModelType* dst);
// Rebuilds the user-name area from the name lengths: 9 when they walk past the source's area.
KENVAR_EXPORT u32 tbx_model_assigner_user_model_v5(const _TBX_ModelType* src, _TBX_ModelType* dst);

}  // extern "C"
