// Every function that reads a caller's keyword model refuses one whose global header announces
// more payload than the caller's bytes hold, before anything is decoded, and writes nothing.
#include <cstdlib>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "kenvarsoundmodel2vendor.h"
#include "model/tbx_fex.h"
#include "support/api_fixtures.h"
#include "xmo_api.h"

namespace {

TEST(UntrustedModel, PayloadMustFitTheCallerBytes) {
  std::vector<u8> good = kvtest::two_users_model();
  std::vector<u8> model = good;
  kv::store_u32(model.data() + 4, kv::load_u32(model.data() + 4) + 1);
  kenvar_model_type m = kvtest::as_model(model);
  std::vector<u8> out_bytes(good.size() * 2, 0xC3);
  kenvar_model_type out{out_bytes.data(), static_cast<u32>(out_bytes.size())};
  u32 size = 0;
  struct Case {
    const char* name;
    std::function<u32()> call;
    u32 rc;
  } cases[] = {
      {"querySoundModel", [&] { kenvar_sound_model_info i{}; return querySoundModel(&m, &i); }, KENVAR_UNSUPPORTED_MODEL},
      {"getSoundModelVersion", [&] { u8 k = 0; return xmo::getSoundModelVersion(&m, &k); }, KENVAR_UNSUPPORTED_MODEL},
      {"getBinaryModelSize", [&] { return getBinaryModelSize(&m, &size); }, KENVAR_UNSUPPORTED_MODEL},
      {"getSoundModelHeader", [&] { kenvar_sound_model_header h{}; return getSoundModelHeader(&m, &h); },
       KENVAR_UNSUPPORTED_MODEL},
      {"parseDetectionEventData",
       [&] {
         std::vector<u8> bytes(5, 1), levels(5);
         kenvar_event_payload p{0, 5, bytes.data()};
         kenvar_detection_event e{};
         e.levels = levels.data();
         return parseDetectionEventData(&m, &p, &e);
       },
       KENVAR_CORRUPT_MODEL},
      {"stripUserKeywordModel", [&] { return stripUserKeywordModel(&m, &out); }, KENVAR_CORRUPT_MODEL},
      {"sortKeywordStatesOfUserKeywordModel", [&] { return sortKeywordStatesOfUserKeywordModel(&m, &out); },
       KENVAR_CORRUPT_MODEL},
      {"deleteFromModel", [&] { return deleteFromModel(&m, nullptr, const_cast<char*>("bob"), &out); },
       KENVAR_UNSUPPORTED_MODEL},
      {"deleteFromModelWithAllocation",
       [&] {
         kenvar_model_type r{};
         return xmo::deleteFromModelWithAllocation(&m, nullptr, const_cast<char*>("bob"), &r);
       },
       KENVAR_CORRUPT_MODEL},
      {"mergeModels",
       [&] {
         kenvar_model_type g = kvtest::as_model(good);
         kenvar_model_type* models[] = {&g, &m};
         return mergeModels(2, models, &out);
       },
       KENVAR_UNSUPPORTED_MODEL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.rc) << c.name;
  for (u8 b : out_bytes) ASSERT_EQ(b, 0xC3);
  // With the true payload size every one of them reads the model.
  kv::store_u32(model.data() + 4, kv::load_u32(good.data() + 4));
  kenvar_sound_model_header h{};
  ASSERT_EQ(getSoundModelHeader(&m, &h), 0u);
  releaseSoundModelHeader(&h);
}

// A model of another version is refused for its version, whatever its payload field says: an
// FEx model counts its global header in that field, so it announces 12 bytes more than follow.
TEST(UntrustedModel, OtherVersionsKeepTheirStatusWhateverThePayloadField) {
  std::vector<u8> v5 = kvtest::two_users_model();
  u8* converted = nullptr;
  u32 converted_size = 0;
  ASSERT_EQ(tbx_model_convert_v5_to_fex(v5.data(), static_cast<u32>(v5.size()), &converted, &converted_size), 0u);
  std::vector<u8> fex(converted, converted + converted_size);
  std::free(converted);
  ASSERT_EQ(kv::load_u32(fex.data() + 4), fex.size());
  kenvar_model_type m = kvtest::as_model(fex);
  std::vector<u8> out_bytes(fex.size() * 2, 0xC3);
  kenvar_model_type out{out_bytes.data(), static_cast<u32>(out_bytes.size())};
  std::vector<u8> payload(5, 1), levels(5);
  kenvar_event_payload p{0, 5, payload.data()};
  kenvar_detection_event e{};
  e.levels = levels.data();
  kenvar_model_type r{};
  EXPECT_EQ(parseDetectionEventData(&m, &p, &e), u32{KENVAR_UNSUPPORTED_MODEL});
  EXPECT_EQ(stripUserKeywordModel(&m, &out), u32{KENVAR_UNSUPPORTED_MODEL});
  EXPECT_EQ(sortKeywordStatesOfUserKeywordModel(&m, &out), u32{KENVAR_UNSUPPORTED_MODEL});
  EXPECT_EQ(xmo::deleteFromModelWithAllocation(&m, nullptr, const_cast<char*>("bob"), &r), u32{KENVAR_UNSUPPORTED_MODEL});
  EXPECT_EQ(r.data, nullptr);
  for (u8 b : out_bytes) ASSERT_EQ(b, 0xC3);
}

}  // namespace
