// A host of the neural detector's stage 1 for tests: the wrapper instance, channel memory,
// models loaded and initialised from the model builder, scratch and result memory.
//
//   kvtest::ZadStage1Host h(1);
//   ASSERT_EQ(h.add(0, desc), 0u);   // load, describe, size, initialise
//   ASSERT_EQ(h.finish(), 0u);       // scratch (tensor batches) and result memory
//   zad_stage1_process(h.inst(), ...);
#pragma once

#include <memory>
#include <vector>

#include "neural/zad_stage1/zad_stage1.h"
#include "support/neural_model_builder.h"

namespace kvtest {

class ZadStage1Host {
 public:
  explicit ZadStage1Host(u32 channels);
  ~ZadStage1Host();
  ZadStage1Host(const ZadStage1Host&) = delete;
  ZadStage1Host& operator=(const ZadStage1Host&) = delete;

  // 0, or 100 x the failing step (1 load, 2 model information, 3 runtime size, 4 init) + result.
  u32 add(u32 id, const NeuralModelDesc& d);
  // Scratch and result memory; 0 or the failing result.
  u32 finish();

  ZadStage1Instance* inst() const { return static_cast<ZadStage1Instance*>(w_.zad_stage1_lib_ptr); }
  ZadXsWrapperInstance& wrapper() { return w_; }
  u32 set(u32 id, void* record, u32 size) { return zad_xs_stage1_wrapper_set(&w_, id, record, size); }
  u32 get(u32 id, void* record, u32 size) {
    u32 written = 0;
    return zad_xs_stage1_wrapper_get(&w_, id, record, size, &written);
  }
  // The slot of a loaded id (-1 when none) and its records.
  int slot_of(u32 id) const;
  ZadStage1ModelSlot& slot(u32 id) const { return inst()->slot[slot_of(id)]; }
  ZadStage1ResultType* results() { return reinterpret_cast<ZadStage1ResultType*>(result_mem_.data()); }
  // The collection into the result memory.
  u32 collect() { return get(PARAM_ID_ZAD_STAGE1_RESULT, result_mem_.data(), static_cast<u32>(8 * result_mem_.size())); }

 private:
  struct Model {
    NeuralModel model;
    std::vector<u8> det, bnd, runtime;
  };
  ZadXsWrapperInstance w_{};
  std::vector<std::unique_ptr<Model>> models_;
  std::vector<u8> channel_mem_, scratch_;
  std::vector<u64> result_mem_;
};

}  // namespace kvtest
