// The per-generation modules of stage 1 (thresholds, network and result resets, the version and
// keyword queries) and the confidence mapping both generations share.
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/zad_stage1/zad_xs_records.h"

extern "C" {

// Module ids of the set and get functions.
#define ZAD_XS_ID_VERSION 1u
#define ZAD_XS_ID_FEATURE_MACS 2u
#define ZAD_XS_ID_NUM_KEYWORDS 4u
#define ZAD_XS_ID_SUSPEND 6u
#define ZAD_XS_ID_THRESHOLD 7u
#define ZAD_XS_ID_RESET 8u
#define ZAD_XS_ID_NETWORK_RESET 9u
#define ZAD_XS_ID_RESULT 10u
#define ZAD_XS_ID_MIN_DETECT_FRAMES 12u

#define ZAD6XS_VERSION 0x0600060000000000ull
#define ZAD5XS_VERSION 0x0503050300000000ull

// Results 0, 1 (unknown id or failure), 4 (bad argument).
KENVAR_EXPORT u32 zad6xs_set(ZadXsNetworkState* state, ZadXsModelParams* params, u32 id, void* record, u32 size);
KENVAR_EXPORT u32 zad5xs_set(ZadXsNetworkState* state, ZadXsModelParams* params, u32 id, void* record, u32 size);
KENVAR_EXPORT u32 zad6xs_get(ZadXsNetworkState* state, ZadXsModelParams* params, u32 id, void* record, u32 size,
                             u32* written);
KENVAR_EXPORT u32 zad5xs_get(ZadXsNetworkState* state, ZadXsModelParams* params, u32 id, void* record, u32 size,
                             u32* written);

// Result record arrays as after a reset; 4 for a null state or record.
KENVAR_EXPORT u32 zad6xs_result_reinit(ZadXsNetworkState* state, ZadXsModelParams* params, ZadXsResultRecord* result);
KENVAR_EXPORT u32 zad5xs_result_reinit(ZadXsNetworkState* state, ZadXsModelParams* params, ZadXsResultRecord* result);
// Frame counter 2, no detections, scores at the floor, bounder window zeroed.
KENVAR_EXPORT u32 zad6xs_network_reinit(ZadXsNetworkState* state, ZadXsModelParams* params);
KENVAR_EXPORT u32 zad5xs_network_reinit(ZadXsNetworkState* state, ZadXsModelParams* params);

// Confidence index (0 to 100, unclamped outside the control points) and score of a keyword.
KENVAR_EXPORT i32 zad5xs_map_index_to_score(const ZadXsModelParams* params, i32 keyword, i32 index);
KENVAR_EXPORT i32 zad5xs_map_score_to_index(const ZadXsModelParams* params, i32 keyword, i32 score);
// Threshold index 75 and its score for every keyword.
KENVAR_EXPORT void pdkxs_threshold_init_default(ZadXsModelParams* params, i32 repeat);

}  // extern "C"

// The keyword count in use (0 to 8).
u32 zad_xs_keywords(const ZadXsModelParams* params);
// Bytes of one channel's bounder window.
u64 zad_xs_window_bytes(const ZadXsModelParams* params);
