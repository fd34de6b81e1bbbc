// Every function that reads a caller's keyword model judges its payload field by the same bound:
// one that announces more payload than the caller's bytes hold is refused before anything is
// decoded and nothing is written; a body that needs more than its payload field is refused by
// every reader alike.
#include <cstdlib>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "kenvarsoundmodel2vendor.h"
#include "tbx/tbx_fex.h"
#include "support/api_fixtures.h"
#include "support/model_builder.h"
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

// The payload field cut below the body: every reader judges the model as querySoundModel does.
// A cut into the 6 bytes that pad the last section leaves a model every reader accepts; a cut
// into the arrays, one that all refuse.
TEST(UntrustedModel, PayloadFieldSmallerThanTheBody) {
  kvtest::ModelBuilder b;
  b.keyword("hey");
  b.user("al").active("hey");
  const std::vector<u8> good = b.build();
  char al[] = "al";
  for (u32 cut : {1u, 3u, 6u, 7u, 8u, 64u, 600u}) {
    std::vector<u8> model = good;
    kv::store_u32(model.data() + 4, kv::load_u32(good.data() + 4) - cut);
    kenvar_model_type m = kvtest::as_model(model);
    std::vector<u8> other = kvtest::ModelBuilder().keyword("yo").build();
    kenvar_model_type g = kvtest::as_model(other);
    kenvar_model_type* pair[] = {&g, &m};
    kenvar_sound_model_info info{};
    const bool accepted = querySoundModel(&m, &info) == KENVAR_SUCCESS;
    EXPECT_EQ(accepted, cut <= 6) << cut;
    u32 size = 0;
    struct Case {
      const char* name;
      std::function<u32()> call;
    } cases[] = {
        {"getSoundModelVersion", [&] { u8 k = 0; return xmo::getSoundModelVersion(&m, &k); }},
        {"getBinaryModelSize", [&] { return getBinaryModelSize(&m, &size); }},
        {"getSoundModelHeader",
         [&] {
           kenvar_sound_model_header h{};
           const u32 rc = getSoundModelHeader(&m, &h);
           releaseSoundModelHeader(&h);
           return rc;
         }},
        {"getKeywordPhrases", [&] { u32 rc = 0; kvtest::api_keyword_phrases(model, &rc); return rc; }},
        {"getUserNames", [&] { u32 rc = 0; kvtest::api_user_names(model, &rc); return rc; }},
        {"parseDetectionEventData",
         [&] {
           std::vector<u8> bytes(2, 1), levels(2);  // one keyword, one pair
           kenvar_event_payload p{0, 2, bytes.data()};
           kenvar_detection_event e{};
           e.levels = levels.data();
           return parseDetectionEventData(&m, &p, &e);
         }},
        {"getStrippedUserKeywordModelSize", [&] { return getStrippedUserKeywordModelSize(&m, &size); }},
        {"getSortedKeywordStatesUserKeywordModelSize", [&] { return getSortedKeywordStatesUserKeywordModelSize(&m, &size); }},
        {"getSizeAfterDeleting", [&] { return getSizeAfterDeleting(&m, nullptr, al, &size); }},
        {"getMergedModelSize", [&] { return getMergedModelSize(2, pair, &size); }},
    };
    for (const Case& c : cases) {
      const u32 rc = c.call();
      EXPECT_EQ(rc == KENVAR_SUCCESS, accepted) << c.name << " cut " << cut << " status " << rc;
    }
  }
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
