// Second-stage user verification core: recognises the verifier kind of a model (a Zazaridiru2 /
// Revavovevi3 model or a DNN verifier model) through the stage-2 wrapper, keeps its own copy of
// the model, the wrapper's memory and the DNN verifier's engine scratch, processes recordings and
// answers in the library's status numbering (0 success, 1 failure, 2 bad argument, 23 corrupt or
// unusable model). Messages go to standard error.
//
//   Stage2UVCore* core = new Stage2UVCore;
//   core->initialize(model, size);
//   core->processBuffer(samples, count, 1);      // DNN verifier: last = 1 enrols the recording
//   core->setThresholdTable();
//   core->getBinarizedModel(size, out);          // the model with what enrollment wrote into it
//   ... or core->processBuffer(samples, count, 0); core->getResult(&score, &decision);
//   delete core;
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

// Result record of wrapper get id 12 (bytes 0-31 are not written).
typedef struct Stage2UvResultType {
  u8 reserved[32];
  u32 decision;
  i32 spoof_decision;  // -1 when anti-spoofing is disabled; DNN: 0
  i32 score;           // combined score rounded; DNN: level 0-99
  float speaker_score;
  float first_stage_score;
  float spoof_score;
} Stage2UvResultType;

static_assert(sizeof(Stage2UvResultType) == 56, "Stage2UvResultType size");
static_assert(offsetof(Stage2UvResultType, decision) == 32 && offsetof(Stage2UvResultType, score) == 40 &&
                  offsetof(Stage2UvResultType, spoof_score) == 52,
              "Stage2UvResultType layout");

class KENVAR_EXPORT Stage2UVCore {
 public:
  // {u32 rate; u32 size; u8* data}, the wrapper's model record.
  struct ModelRecord {
    u32 sampleRate;
    u32 size;
    u8* data;
  };
  // {u32 0; u32 size; u8* memory}, the DNN verifier's engine scratch.
  struct ScratchRecord {
    u32 reserved;
    u32 size;
    u8* memory;
  };

  Stage2UVCore();
  virtual ~Stage2UVCore();
  void cleanup();
  i32 initialize(u8* model, u32 size);
  i32 reinitialize();
  i32 setThresholdTable();
  i32 setCustomKeywordThreshold(i32 value);
  i32 processBuffer(i16* samples, u32 count, u32 last);
  i32 getResult(i32* score, i32* decision);
  i32 getBinarizedModel(u32 size, u8* out);

  Stage2UVCore(const Stage2UVCore&) = delete;
  Stage2UVCore& operator=(const Stage2UVCore&) = delete;

 private:
  i32 setUp(u8* model, u32 size);

  void* instance_;
  ModelRecord model_;
  ScratchRecord scratch_;
  Stage2UvResultType result_;
  u8* memory_;
};
