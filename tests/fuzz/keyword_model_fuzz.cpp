// Keyword model decoder on arbitrary bytes. An accepted version-5 model is written back; the
// written model must decode again and write the same bytes. The accepted model is also
// deep-copied (the copy is written and decoded) and queried through the getters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/edit/tbx_assigner.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_memory.h"
#include "model/keyword/tbx_setters.h"
#include "support/fuzz_seeds.h"
#include "support/model_builder.h"

namespace {

std::vector<u8> write(_TBX_ModelType* model) {
  std::vector<u8> out(tbx_model_get_size(model));
  if (tbx_model_serializer(model, out.data()) != TBX_SUCCESS) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  kvtest::write_sample_seeds(dir, "keyword_model_");
  kvtest::write_seed(dir, "keyword_model_v4", kvtest::V4Fixture{}.build());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * 1000000) return 0;
  // An exact-size copy: any read past the input is caught.
  std::vector<u8> input(data, data + size);
  auto model = std::make_unique<_TBX_ModelType>();
  if (tbx_model_decoder(input.data(), static_cast<u32>(size), model.get()) != TBX_SUCCESS) return 0;
  if (model->global_header_model_version != 5) return 0;

  const std::vector<u8> first = write(model.get());
  // Overlapping sections can make the compact layout longer than the input; beyond the payload
  // limit the written model is not decodable by definition.
  if (first.size() - 12 > TBX_MAX_PAYLOAD_BYTES) return 0;
  auto again = std::make_unique<_TBX_ModelType>();
  if (tbx_model_decoder(first.data(), static_cast<u32>(first.size()), again.get()) != TBX_SUCCESS) std::abort();
  const std::vector<u8> second = write(again.get());
  if (second != first) std::abort();

  // The deep copy rebuilds the name areas from the NUL-terminated names, so a source whose name
  // lengths disagree with its NULs may be refused or copied differently; the copy must write and
  // decode without touching memory it does not own.
  _TBX_ModelType* copy = tbx_model_create(5);
  if (copy == nullptr) return 0;
  if (tbx_model_assigner(model.get(), copy) == TBX_SUCCESS) {
    const std::vector<u8> copied = write(copy);
    auto check = std::make_unique<_TBX_ModelType>();
    tbx_model_decoder(copied.data(), static_cast<u32>(copied.size()), check.get());
  }
  tbx_model_destroy(copy);

  const u16 k = size > 0 ? data[size - 1] : 0;
  u32 sink = tbx_model_get_keyword_model_total_num_states(model.get());
  sink += tbx_model_get_keyword_model_states_offset(model.get(), k);
  sink += tbx_model_get_keyword_model_checkpoints_offset(model.get(), k);
  sink += tbx_model_get_user_model_total_num_impostor_physical_states(model.get());
  sink += tbx_model_get_keyword_user_association(model.get(), k, static_cast<u16>(k >> 1));
  sink += tbx_model_keyword_physical_state_get_gauss_offset(model.get(), k);
  sink += tbx_model_user_physical_state_get_gauss_offset(model.get(), k);
  return sink == 0x12345678u ? 0 : 0;
}
