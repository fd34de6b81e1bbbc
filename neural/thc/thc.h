// THC threshold network: a small network over one caller container (used in place) that maps the
// four statistics of a keyword's enrollment scores to its confidence threshold, and the
// computation of those statistics on the AML command recogniser.
#pragma once

#include <stddef.h>

#include <vector>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/kwd_enroll/kwd_enroll.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

#define THC_START_CODE 0x5f434854u  // "THC_"
#define THC_INSTANCE_SIZE 48
#define THC_INSTANCE_OFFSET 16
#define THC_NETWORK_OFFSET 64
#define THC_FOOTER "THC_MODE"
#define THC_UNSET (-1e9f)

typedef struct Thc {
  i32 size;  // 48
  float threshold;
  u8 reserved[8];
  Tensor_V2P1* info;  // input "__info__"
  Tensor_V2P1* pcm;   // input "pcm"
  Tensor_V2P1* mean;  // output "Mean"
  Network_V2P1* net;
} Thc;

static_assert(sizeof(Thc) == THC_INSTANCE_SIZE, "Thc size");
static_assert(offsetof(Thc, threshold) + THC_INSTANCE_OFFSET == 20, "Thc layout");
static_assert(offsetof(Thc, info) + THC_INSTANCE_OFFSET == 32, "Thc layout");
static_assert(offsetof(Thc, pcm) + THC_INSTANCE_OFFSET == 40, "Thc layout");
static_assert(offsetof(Thc, mean) + THC_INSTANCE_OFFSET == 48, "Thc layout");
static_assert(offsetof(Thc, net) + THC_INSTANCE_OFFSET == 56, "Thc layout");

// Set id 3 record (the size is the second word, unlike the AML record).
typedef struct ThcScratchRecord {
  i32 reserved;
  i32 size;
  u8* memory;
} ThcScratchRecord;

// Get id 10 record.
typedef struct ThcInfoRecord {
  u8 reserved0[8];
  u8* buffer;
  i32 capacity;
  i32 reserved1;
} ThcInfoRecord;

static_assert(sizeof(ThcScratchRecord) == 16, "ThcScratchRecord size");
static_assert(sizeof(ThcInfoRecord) == 24, "ThcInfoRecord size");

KENVAR_EXPORT u32 thc_init(void** handle, u64 unused1, u64 unused2, u8* container, u32 size);
KENVAR_EXPORT u32 thc_set(void* handle, u32 id, void* record, u32 size);
KENVAR_EXPORT u32 thc_get(void* handle, i32 id, void* record, i32 size, u32* written);
// Runs the network on four floats; 0, 1 null handle, 2 no output.
KENVAR_EXPORT u32 thc_process(void* handle, u64 unused, void* input);
KENVAR_EXPORT u32 udk_compute_threshold(void* aml, void* thc, KwdRecording** list, i32 count);
// input = {genuine mean, genuine variance, shuffled mean, shuffled variance}; 0, or 1 (more than
// 20 recordings, no grammar, no memory).
KENVAR_EXPORT u32 compute_threshold_input(void* aml, KwdRecording** list, i32 count, float* input);

}  // extern "C"

namespace thc_rules {

constexpr i32 kLead = 4800;
constexpr i32 kTail = 11200;
constexpr i32 kMaxGenuine = 380;
constexpr i32 kMaxShuffled = 1900;
constexpr i32 kOrders[5][3] = {{0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

// The three pieces of the speech part of an n-sample recording: starts and lengths.
struct Pieces {
  i64 start[3];
  i64 length[3];
};
// False when the recording has no speech part (n < 16000).
bool pieces(i64 n, Pieces* out);
// dst (n samples): silence, the lead and tail of src, the pieces in `order` after the lead.
void shuffled(const i16* src, i64 n, const Pieces& p, const i32 order[3], i16* dst);
// The genuine and shuffled score lists of compute_threshold_input (capacities kMaxGenuine and
// kMaxShuffled); false when the handle has no grammar or a buffer cannot be allocated.
bool collect(void* aml, KwdRecording** list, i32 count, float* genuine, i32* genuine_count, float* shuffled,
             i32* shuffled_count);
// Mean and variance (over the count) of the values >= -100; false (outputs untouched) when none.
bool stats(const float* values, i32 n, float* mean, float* variance);

}  // namespace thc_rules
