// A scriptable fake layer for executor and planner tests, and a loader table that reaches it
// under every type id 100..155.
//
// Each forward answers the next value of its script (the last value repeats, or with kFakeCycle
// the script starts over; init restarts it), counts its calls and, with kFakeCopy, copies its
// first input's bytes to its first output.
#pragma once

#include <vector>

#include "kenvar/kenvar_types.h"
#include "nn/engine/nn_v2p1.h"

namespace kvtest {

constexpr u32 kFakeLayerType = LAYER_TYPE_NO_OP;
constexpr int kFakeScriptMax = 8;
// Options.
constexpr u32 kFakeCopy = 0x1;        // forward copies input 0 to output 0 (the bytes both hold)
constexpr u32 kFakeSameShape = 0x2;   // init gives a scratch output the input's shape
constexpr u32 kFakeCycle = 0x4;       // the script repeats as a whole
// A forward called more often than this answers 0, so that no script runs forever.
constexpr i32 kFakeCallLimit = 4096;

struct FakeLayerRecord {
  Layer_V2P1 base;
  i32 script_count;  // 0..8 (0 answers 0)
  i32 script_pos;
  i32 script[kFakeScriptMax];
  i32 init_result;
  u32 options;
  i32 forward_calls;
  i32 init_calls;
  i32 reserved[4];
};
static_assert(sizeof(FakeLayerRecord) == 168, "fake layer record");

// A fake layer record answering `script` (at most 8 values), type kFakeLayerType unless given.
std::vector<u8> nn_fake_layer(const std::vector<i32>& script, u32 options = 0, i32 init_result = 0,
                              u32 type = kFakeLayerType);

Layer_V2P1* fake_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
// The loader table of 56 entries, every id 100..155 loading a fake layer.
const LayerLoader_V2P1* nn_fake_loaders();
constexpr i32 kFakeLoaderCount = LAYER_TYPE_COUNT_V2P1;

}  // namespace kvtest
