// AML command recogniser: 16 kHz PCM through the network engine's front end and an acoustic
// network into per-row class scores, decoded by an FST command grammar and confirmed against a
// confidence threshold, optionally after a second pass over the stored scores with two auxiliary
// grammars. Everything lives in one caller container, used in place and patched by the loaders,
// so it must stay alive and writable while the module is used. Nothing allocates after load.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "nn/decoders/fst.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/frontend/mfcc.h"

extern "C" {

#define AML_START_CODE 0x304c4d41u  // "AML0"
#define AML_INSTANCE_SIZE 11184
#define AML_INSTANCE_OFFSET 16
#define AML_NETWORK_OFFSET 11200
#define AML_FOOTER "AML0MODE"
#define AML_FRAME_SAMPLES 160
#define AML_HISTORY_LEAD_ROWS 100

// Results.
#define AML_OK 0
#define AML_FAILED 1
#define AML_DETECTED 3
#define AML_BAD_RECORD 4
#define AML_BAD_CONTAINER 7
#define AML_BAD_IMAGE 8
#define AML_ENDED 12

// Configuration block, in the container and copied into the instance.
typedef struct AmlConfig {
  i32 max_duration;  // ms
  i32 warm_up_blocks;
  i32 grammar_mode;  // 3: second pass with FST 2 and FST 3
  i32 table_size;    // T
  i32 detection_index;
  i32 level_index;
} AmlConfig;

// The instance, at container + 16; the handle is its address.
typedef struct Aml {
  i32 size;  // 11184
  i32 status;
  AmlConfig config;
  i32 samples_waiting;
  i32 frames_written;
  u32 expected_mode;  // FST mode word a reloaded command grammar must carry
  i32 history_floats;  // floats the history area holds, fixed when it is mapped
  i32 input_rows;     // feature rows the network input holds, fixed at load
  u32 tables_offset;  // where the reloadable part may start (end of FST 0)
  u32 container_size;
  u32 config_offset;
  i16 frame[AML_FRAME_SAMPLES];
  float* table;
  Tensor_V2P1* input1;
  Mfcc_V2P1* frontend;
  Tensor_V2P1* input0;
  Network_V2P1* net;
  Fst_V2P1* fst0;
  Fst_V2P1* fst1;  // the active grammar
  Fst_V2P1* fst2;  // second-pass backward grammar
  Fst_V2P1* fst3;  // second-pass forward grammar
  float* history;
  Mfcc_V2P1 frontend_state;
} Aml;

static_assert(sizeof(AmlConfig) == 24, "AmlConfig size");
static_assert(sizeof(Aml) == AML_INSTANCE_SIZE, "Aml size");
#define AML_AT(field, offset) static_assert(offsetof(Aml, field) + AML_INSTANCE_OFFSET == (offset), "Aml layout")
AML_AT(size, 16);
AML_AT(status, 20);
AML_AT(config, 24);
AML_AT(samples_waiting, 48);
AML_AT(frames_written, 52);
AML_AT(expected_mode, 56);
AML_AT(config_offset, 76);
AML_AT(frame, 80);
AML_AT(table, 400);
AML_AT(input1, 408);
AML_AT(frontend, 416);
AML_AT(input0, 424);
AML_AT(net, 432);
AML_AT(fst0, 440);
AML_AT(fst1, 448);
AML_AT(fst2, 456);
AML_AT(fst3, 464);
AML_AT(history, 472);
AML_AT(frontend_state, 480);
#undef AML_AT

// Set id 3 record.
typedef struct AmlScratchRecord {
  i32 size;  // 16
  i32 reserved;
  u8* memory;
} AmlScratchRecord;

// Set id 12 record.
typedef struct AmlSlotRecord {
  i32 slot;
  i32 reserved;
  const char* characters;
  const char* word;
  i32 characters_length;
  i32 word_length;
} AmlSlotRecord;

// Get id 6 record.
typedef struct AmlResult {
  u32 detected;
  u32 detection_level;
  u32 start;  // 10 ms frames
  u32 end;
  u32 current_level;
  char text[512];
} AmlResult;

// Get id 9 record.
typedef struct AmlThresholdsRecord {
  u32 level_index;
  i32 capacity;  // in; T out
  float* buffer;
} AmlThresholdsRecord;

static_assert(sizeof(AmlScratchRecord) == 16, "AmlScratchRecord size");
static_assert(sizeof(AmlSlotRecord) == 32, "AmlSlotRecord size");
static_assert(sizeof(AmlResult) == 532, "AmlResult size");
static_assert(sizeof(AmlThresholdsRecord) == 16, "AmlThresholdsRecord size");

KENVAR_EXPORT u32 aml_init(void** handle, u64 unused1, u64 unused2, u64 unused3, u8* container, u32 size);
KENVAR_EXPORT u32 aml_init_internal(void* handle);
KENVAR_EXPORT u32 aml_process(void* handle, u64 unused1, i16* pcm, u64 unused2, u32 bytes);
KENVAR_EXPORT u32 aml_set(void* handle, i32 id, void* record, u32 size);
KENVAR_EXPORT u32 aml_get(void* handle, i32 id, void* record, i32 size, u32* written);
KENVAR_EXPORT u32 aml_get_req(i32 a, void* out, i32 out_size, i32 c, u32* in, i32 in_size);
// Entries of the ascending table that are <= score.
KENVAR_EXPORT i32 aml_map_score_to_index(const float* table, i32 n, float score);
KENVAR_EXPORT float aml_map_confidence_index_to_float(const float* table, i32 index);

}  // extern "C"

// Rules of the second pass and of the result, apart from the module state.
namespace aml_rules {

// True when the second pass withdraws a detection whose backward and forward path scores are b, f.
bool withdraws(float b, float f);

// Rows of the second pass for start row s, length L, frame counter `frame`.
struct SecondPassRows {
  i64 a;           // first kept row (before the 100-row lead)
  i64 e;           // last kept row
  i64 backward;    // first row of the backward walk (Sb)
  i64 backward_end;  // last row of the backward walk
  i64 limit;       // min(maxDuration x 50 / 1000, 600)
  i32 min_duration;  // ms, for FST 2 and FST 3
};
SecondPassRows second_pass_rows(i32 s, i32 L, i32 frame, i32 warm_up_blocks, i32 max_duration);

// History row and float count of the first pass for decoded frame t (-1 row: nothing stored).
struct HistoryWrite {
  i64 row;
  i64 floats;
};
HistoryWrite first_pass_history(i32 t, i32 K, i32 max_duration);

// Start and end of a detection in 10 ms frames.
struct FrameSpan {
  u32 start, end;
};
FrameSpan detection_frames(i32 s, i32 L, i32 warm_up_blocks);

// Rows of the history area for a duration (ms).
i64 history_rows(i32 max_duration);

}  // namespace aml_rules
