// Keyword enrollment: each recording is decoded with the container's free grammar (FST 0) into
// acoustic labels, and the collapsed label sequence becomes a new command path of the command
// grammar (FST 1) emitting the keyword. The container comes out with the new commands in it.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "nn/decoders/fst.h"

extern "C" {

#define KWD_MAX_RECORDINGS 20
#define KWD_MIN_SAMPLES 16000
#define KWD_BLANK_LABEL 1u

typedef struct KwdEnrollRecord {
  u8* acoustic;  // AML container
  u32 acoustic_size;
  u32 reserved0;
  u8* thresholds;  // threshold container (optional)
  u32 thresholds_size;
  float threshold;   // out
  u32 level_index;   // out
  u32 reserved1;
} KwdEnrollRecord;

typedef struct KwdRecording {
  i16* samples;
  u32 count;
  u32 reserved;
} KwdRecording;

static_assert(sizeof(KwdEnrollRecord) == 40, "KwdEnrollRecord size");
static_assert(offsetof(KwdEnrollRecord, thresholds) == 16, "KwdEnrollRecord layout");
static_assert(offsetof(KwdEnrollRecord, threshold) == 28, "KwdEnrollRecord layout");
static_assert(offsetof(KwdEnrollRecord, level_index) == 32, "KwdEnrollRecord layout");
static_assert(sizeof(KwdRecording) == 16, "KwdRecording size");

// 0 success; 1 bad record, more than 20 recordings or a failing step; 2 a recording shorter
// than 16000 samples (the earlier ones stay added).
KENVAR_EXPORT u32 kwd_enroll(KwdEnrollRecord* record, KwdRecording** list, i32 count, const char* keyword);
// Adds the path state 0 -labels[0]-> ... -labels[n-1]:word/weight-> final; 1 added, 0 refused
// (a refusal inside the path leaves the arcs and states taken so far).
KENVAR_EXPORT u32 add_new_command(Fst_V2P1* fst, const u32* labels, i32 n, const char* word, float weight);
// Drops blanks (label 1) and repeats of the label read just before, in place.
KENVAR_EXPORT void remove_duplications_and_blanks(u32* labels, u32* n);
// scores holds (final states - 2) entries: entry j gets the length-normalised score of a token in
// the (j + 3)-th final state; entries without a token stay unchanged. 0.
KENVAR_EXPORT i32 get_final_scores(Fst_V2P1* fst, float* scores);
KENVAR_EXPORT void set_arc(FstArc_V2P1* arc, u32 input, u32 output, u32 next, i32 link, float weight);
KENVAR_EXPORT void state_add_arc_to_head(Fst_V2P1* fst, u32 state, i32 arc);

}  // extern "C"

// The scores of the commands 0 .. n - 1 (final states 2 .. n + 1) from the tokens of the last
// decoded frame, as get_final_scores reads them.
void kwd_command_scores(Fst_V2P1* fst, float* scores, i32 n);
