// xmo::parseIndividualModel over serialized containers, valid and broken: it lists what the
// container decoder accepts.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/container_builder.h"
#include "xmo_api.h"

namespace {

// Feeds small containers to xmo::parseIndividualModel and checks either the listing or the
// refusal. The tests start from the container that three_models builds; the broken ones overwrite
// one u32 in a copy or claim a shorter size. Listed entries point into the caller's bytes, so the
// vector must outlive the listing. Unusable arguments and broken content give different statuses,
// KENVAR_BAD_ARGUMENT and KENVAR_CORRUPT_MODEL.
u32 parse(std::vector<u8>& bytes, xmo_parsed_info* info, size_t size) {
  kenvar_model_type model{bytes.data(), static_cast<u32>(size)};
  return xmo::parseIndividualModel(&model, info);
}
u32 parse(std::vector<u8>& bytes, xmo_parsed_info* info) { return parse(bytes, info, bytes.size()); }

// The blobs lie back to back at offsets 0, 100 and 150 and end at 157; the broken cases are worked
// out from these numbers.
std::vector<u8> three_models() {
  return kvtest::ContainerBuilder()
      .spell("hey")
      .add(1, kvtest::opaque_blob(100, 1), 3)
      .add(4, kvtest::opaque_blob(50, 2), 0)
      .add(16, kvtest::opaque_blob(7, 3), 6, 9)
      .build();
}

TEST(ParseIndividualModel, ListsTheEntriesInPlace) {
  std::vector<u8> bytes = three_models();
  xmo_parsed_info info;
  // Filled with junk so that the null data and zero size of the unused slots must have been
  // written by the call.
  std::memset(&info, 0xA5, sizeof info);
  ASSERT_EQ(parse(bytes, &info), 0u);
  ASSERT_EQ(info.numModels, 3u);
  // The blobs start after the 424-byte header and three directory rows of 16 bytes, at byte 472.
  const u8* area = bytes.data() + 424 + 3 * 16;
  struct Want {
    u32 type, size;
    u16 kind, second;
    size_t offset;
    u8 seed;
  } want[] = {{1, 100, 3, 0, 0, 1}, {4, 50, 0, 0, 100, 2}, {16, 7, 6, 9, 150, 3}};
  for (int i = 0; i < 3; ++i) {
    const xmo_parsed_entry& e = info.models[i];
    EXPECT_EQ(e.type, want[i].type);
    EXPECT_EQ(e.size, want[i].size);
    EXPECT_EQ(e.kind, want[i].kind);
    EXPECT_EQ(e.second, want[i].second);
    EXPECT_EQ(e.data, area + want[i].offset);
    EXPECT_EQ(std::vector<u8>(e.data, e.data + e.size), kvtest::opaque_blob(e.size, want[i].seed));
  }
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(info.models[i].data, nullptr);
    EXPECT_EQ(info.models[i].size, 0u);
  }
}

TEST(ParseIndividualModel, RefusesBrokenContainersAndLeavesTheAnswerAlone) {
  const std::vector<u8> good = three_models();
  struct Case {
    const char* name;
    size_t at;
    u32 value;  // stored as u32 at `at`
    // Bytes withheld from the size passed in; the vector itself stays whole.
    size_t size_cut = 0;
  } cases[] = {
      {"magic", 0, 0x180CC9u},
      {"payload above the limit", 4, 100000001u},
      {"payload past the buffer", 4, static_cast<u32>(good.size() - 12 + 1)},
      {"version", 8, 0x301u},
      {"six entries", kvtest::kContainerCountOffset, 6},
      {"directory past the payload", kvtest::kContainerCountOffset, 5},
      {"entry offset past the end", kvtest::entry_field_offset(2, 4), 151},
      {"entry size past the end", kvtest::entry_field_offset(0, 8), 158},
      {"entry offset wraps", kvtest::entry_field_offset(1, 4), 0xFFFFFFF0u},
      {"entries not back to back", kvtest::entry_field_offset(1, 4), 99},
      {"entry of size 0", kvtest::entry_field_offset(2, 8), 0},
      {"entry of type 0", kvtest::entry_field_offset(1, 12), 0},
      {"no entries", kvtest::kContainerCountOffset, 0},
      {"buffer shorter than its payload", 0, 0x180CC8u, 1},
      {"buffer shorter than the header", 0, 0x180CC8u, good.size() - 423},
  };
  for (const Case& c : cases) {
    std::vector<u8> bad = good;
    // Field offsets 4, 8 and 12 in a directory row are the entry's offset, size and type. Offset
    // 151 plus 7 bytes ends at 158, one past the area, and 0xFFFFFFF0 plus 50 wraps to 34 in 32
    // bits. The two short-buffer cases write the normal magic, so the size is their only defect;
    // the last leaves 423 bytes.
    kv::store_u32(bad.data() + c.at, c.value);
    xmo_parsed_info info;
    std::memset(&info, 0x5A, sizeof info);
    xmo_parsed_info before = info;
    EXPECT_EQ(parse(bad, &info, bad.size() - c.size_cut), u32{KENVAR_CORRUPT_MODEL}) << c.name;
    // Holds only if the whole container is checked before the first write to the answer.
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << c.name;
  }
}

TEST(ParseIndividualModel, NullArguments) {
  std::vector<u8> bytes = three_models();
  kenvar_model_type model{bytes.data(), static_cast<u32>(bytes.size())};
  // A null pointer with a size and a valid pointer with size 0 are each refused as arguments,
  // before any content is judged.
  kenvar_model_type no_data{nullptr, 100};
  kenvar_model_type empty{bytes.data(), 0};
  xmo_parsed_info info{};
  EXPECT_EQ(xmo::parseIndividualModel(nullptr, &info), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(xmo::parseIndividualModel(&model, nullptr), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(xmo::parseIndividualModel(&no_data, &info), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(xmo::parseIndividualModel(&empty, &info), u32{KENVAR_BAD_ARGUMENT});
}

}  // namespace
