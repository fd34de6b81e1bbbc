// Delete operations on arbitrary decoded keyword models. The input is a keyword model followed
// by two control bytes (the decoder ignores bytes past the payload); each control byte picks one
// operation and its indices, and the two run in turn on the same model. Every edit either fails
// before any change (the model writes the same bytes as before it) or leaves a model whose
// written bytes decode again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/keyword/tbx_codec.h"
#include "model/edit/tbx_delete.h"
#include "model/keyword/tbx_lookup.h"
#include "model/keyword/tbx_memory.h"
#include "support/fuzz_seeds.h"
#include "support/model_builder.h"

namespace {

// Runs the operation that `control` selects: the low 3 bits pick it, the rest the indices.
u32 run(_TBX_ModelType* m, u8 control) {
  const _TBX_ModelTypeV5& v = m->v5;
  const u16 keywords = v.configuration.configuration_number_keywords;
  const u16 users = v.configuration.configuration_number_users;
  const u16 k = keywords == 0 ? 0 : static_cast<u16>((control >> 3) % keywords);
  const u16 u = users == 0 ? 0 : static_cast<u16>((control >> 3) % users);
  char keyword[200] = "", user[200] = "";
  tbx_model_get_keyword_spell_v5(m, static_cast<i16>(k), keyword);
  tbx_model_get_user_spell_v5(m, static_cast<i16>(u), user);
  u8 stripped = 0;
  switch (control & 7u) {
    case 0: return tbx_model_deleter(m, keyword, nullptr);
    case 1: return tbx_model_deleter(m, nullptr, user);
    case 2: return tbx_model_deleter(m, keyword, user);
    case 3: return tbx_model_stripper(m);
    case 4: return tbx_model_delete_ubm_v5(m, k);
    case 5: return tbx_model_active_user_delete_v5(m, static_cast<i16>(k), static_cast<i16>(u));
    case 6: return tbx_model_user_physical_state_deleter_v5(m, static_cast<i16>(control >> 3));
    default:
      tbx_model_is_stripped(m, &stripped);
      return tbx_model_keyword_physical_state_deleter_v5(m, static_cast<u16>(control >> 3));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  int i = 0;
  for (const kvtest::SampleModel& m : kvtest::sample_models()) {
    for (const u8 control : {0x00, 0x09, 0x12, 0x0A, 0x03, 0x15}) {
      std::vector<u8> seed = m.bytes;
      seed.push_back(control);
      seed.push_back(static_cast<u8>(control ^ 0x0D));
      kvtest::write_seed(dir, "keyword_model_delete_" + std::to_string(i++), seed);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 2 * 1000000) return 0;
  // An exact-size copy: any read past the input is caught. The edits write into it in place.
  std::vector<u8> input(data, data + size);
  _TBX_ModelType* m = tbx_model_create(5);
  if (m == nullptr) return 0;
  const u32 rc = tbx_model_decoder(input.data(), static_cast<u32>(size), m);
  auto written = [m] {
    std::vector<u8> out(tbx_model_get_size(m));
    if (tbx_model_serializer(m, out.data()) != TBX_SUCCESS) std::abort();
    return out;
  };
  if (rc == TBX_SUCCESS && m->global_header_model_version == 5) {
    for (size_t step = 0; step < 2; ++step) {
      const std::vector<u8> before = written();
      if (run(m, data[size - 2 + step]) != TBX_SUCCESS) {
        if (written() != before) std::abort();
        break;
      }
      std::vector<u8> out = written();
      _TBX_ModelType* check = tbx_model_create(5);
      if (check == nullptr) break;
      if (tbx_model_decoder(out.data(), static_cast<u32>(out.size()), check) != TBX_SUCCESS) std::abort();
      tbx_model_destroy(check);
    }
  }
  tbx_model_destroy(m);
  if (tbx_allocation_list_owner_count() != 0) std::abort();  // every block went with its model
  return 0;
}
