// Merging and state sorting on arbitrary keyword models. An accepted version-5 model is merged
// with a fixed model in both orders and with itself: a merge either fails before C holds
// anything, or C writes without touching memory it does not own and the written model decodes
// again. The state sort either reorders the model into an order that passes the order test or
// leaves every byte as it was.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_memory.h"
#include "model/edit/tbx_merge.h"
#include "model/edit/tbx_sort.h"
#include "support/fuzz_seeds.h"
#include "support/model_builder.h"

namespace {

std::vector<u8> fixed_model() {
  kvtest::ModelBuilder b;
  b.keyword("hey").states(4).predecessors(2, {0, 1}).checkpoint(1);
  b.keyword("yo").states(2).ubm(false);
  b.user("alice").active("hey");
  b.user("bob").active_all();
  return b.build();
}

void merge_and_write(const _TBX_ModelType* a, const _TBX_ModelType* b) {
  _TBX_ModelType* c = tbx_model_create(5);
  if (c == nullptr) return;
  if (tbx_model_merger(a, b, c) == TBX_SUCCESS) {
    std::vector<u8> out(tbx_model_get_size(c));
    if (tbx_model_serializer(c, out.data()) != TBX_SUCCESS) std::abort();
    auto again = std::make_unique<_TBX_ModelType>();
    if (tbx_model_decoder(out.data(), static_cast<u32>(out.size()), again.get()) != TBX_SUCCESS) std::abort();
  } else if (tbx_allocation_list_block_count(&c->v5) != 0) {
    std::abort();  // a refused merge installs nothing
  }
  tbx_model_destroy(c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  std::vector<std::vector<u8>> seeds = {fixed_model()};
  kvtest::ModelBuilder b;
  b.keyword("hey").states(4).predecessors(2, {0, 1}).checkpoint(1);
  b.keyword("hello").states(3).predecessor(0, 2).predecessors(2, {}).user_defined();  // out of order
  b.user("bob").active("hey");
  b.user("dave").active_all();
  seeds.push_back(b.build());
  for (const kvtest::SampleModel& m : kvtest::sample_models()) seeds.push_back(m.bytes);
  for (size_t i = 0; i < seeds.size(); ++i) kvtest::write_seed(dir, "keyword_merge_" + std::to_string(i), seeds[i]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * 1000000) return 0;
  static const std::vector<u8> fixed_bytes = fixed_model();
  static std::vector<u8> fixed_copy = fixed_bytes;
  static std::unique_ptr<_TBX_ModelType> fixed = [] {
    auto m = std::make_unique<_TBX_ModelType>();
    if (tbx_model_decoder(fixed_copy.data(), static_cast<u32>(fixed_copy.size()), m.get()) != TBX_SUCCESS) std::abort();
    return m;
  }();

  // An exact-size copy: any read past the input is caught.
  std::vector<u8> input(data, data + size);
  auto model = std::make_unique<_TBX_ModelType>();
  if (tbx_model_decoder(input.data(), static_cast<u32>(size), model.get()) != TBX_SUCCESS) return 0;
  if (model->global_header_model_version != 5) return 0;

  merge_and_write(fixed.get(), model.get());
  merge_and_write(model.get(), fixed.get());
  merge_and_write(model.get(), model.get());
  if (tbx_allocation_list_owner_count() != 0) std::abort();

  const std::vector<u8> before = input;
  is_keyword_model_states_sorted(&model->v5);
  if (sort_keyword_model_states(&model->v5)) {
    if (!is_keyword_model_states_sorted(&model->v5)) std::abort();
  } else if (input != before) {
    std::abort();
  }
  return 0;
}
