// FEx decoder and version-5 conversion on arbitrary bytes. A version-5 model that the version-5
// decoder accepts must convert, and the converted buffer must decode as FEx; any FEx model the
// decoder accepts is walked through its lookups and read by KenvarSoundModel_FEx.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KenvarSoundModel_FEx.h"
#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "tbx/tbx_fex.h"
#include "support/fuzz_seeds.h"
#include "support/model_builder.h"

namespace {

void walk(const _TBX_ModelType_FEx* m) {
  char name[200];
  u16 index = 0;
  const u16 k = m->fex.configuration.configuration_number_keywords;
  const u16 u = m->fex.configuration.configuration_number_users;
  for (u16 i = 0; i < k && i < 64; ++i) {
    if (tbx_model_get_keyword_spell_v5_FEx(m, static_cast<i16>(i), name) == TBX_SUCCESS) {
      tbx_model_get_keyword_index_v5_FEx(m, name, &index);
    }
  }
  for (u16 i = 0; i < u && i < 64; ++i) {
    if (tbx_model_get_user_spell_v5_FEx(m, static_cast<i16>(i), name) == TBX_SUCCESS) {
      tbx_model_get_user_index_v5_FEx(m, name, &index);
    }
    tbx_model_get_active_user_index_v5_FEx(m, 0, static_cast<i16>(i), &index);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  int i = 0;
  for (const kvtest::SampleModel& m : kvtest::sample_models()) {
    kvtest::write_seed(dir, "v5_" + std::to_string(i), m.bytes);
    u8* out = nullptr;
    u32 size = 0;
    if (tbx_model_convert_v5_to_fex(m.bytes.data(), static_cast<u32>(m.bytes.size()), &out, &size) == TBX_SUCCESS) {
      kvtest::write_seed(dir, "fex_" + std::to_string(i), std::vector<u8>(out, out + size));
      std::free(out);
    }
    ++i;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * 1000000) return 0;
  // An exact-size copy: any read past the input is caught.
  std::vector<u8> input(data, data + size);
  const u32 n = static_cast<u32>(size);

  if (size >= 12 && kv::load_u32(input.data() + 8) == 5) {
    auto v5 = std::make_unique<_TBX_ModelType>();
    const bool valid = tbx_model_decoder(input.data(), n, v5.get()) == TBX_SUCCESS;
    u8* out = nullptr;
    u32 out_size = 0;
    const u32 rc = tbx_model_convert_v5_to_fex(input.data(), n, &out, &out_size);
    // A valid model is converted unless its float form passes the FEx payload limit.
    const bool too_big = tbx_model_convert_v5_to_fex_get_size(input.data(), n) > TBX_MAX_PAYLOAD_BYTES;
    if (valid != (rc == TBX_SUCCESS) && !(valid && too_big && rc == TBX_BAD_MODEL)) std::abort();
    if (rc != TBX_SUCCESS) {
      if (out != nullptr) std::abort();
      return 0;
    }
    if (out_size != tbx_model_convert_v5_to_fex_get_size(input.data(), n)) std::abort();
    std::vector<u8> fex(out, out + out_size);
    std::free(out);
    auto m = std::make_unique<_TBX_ModelType_FEx>();
    const u32 drc = tbx_model_decoder_FEx_sized(fex.data(), out_size, m.get());
    if (drc != TBX_SUCCESS) std::abort();  // every conversion decodes
    walk(m.get());
    return 0;
  }

  auto m = std::make_unique<_TBX_ModelType_FEx>();
  if (tbx_model_decoder_FEx_sized(input.data(), n, m.get()) != TBX_SUCCESS) return 0;
  walk(m.get());
  KenvarSoundModel_FEx holder;
  if (holder.readFrom(input.data(), n) != 0) std::abort();
  char spell[200];
  for (u16 i = 0; i < holder.getNumKeywords() && i < 64; ++i) {
    if (holder.getKeywordSpell(static_cast<short>(i), spell) == 0) holder.findKeywordIdByName(spell);
  }
  return 0;
}
