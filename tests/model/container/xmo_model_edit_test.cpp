#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "model/container/xmo_model.h"
#include "model/keyword/tbx_memory.h"
#include "support/container_builder.h"
#include "support/model_builder.h"
#include "tbx/tbx_model.h"

namespace {

using kvtest::ContainerBuilder;

class XmoModelEdit : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(tbx_allocation_list_owner_count(), 0u); }
};

struct ContainerDeleter {
  void operator()(_XMO_ModelType* m) const { xmo_model_destroy(m); }
};
using Container = std::unique_ptr<_XMO_ModelType, ContainerDeleter>;

std::vector<u8> write(_XMO_ModelType* model) {
  std::vector<u8> out(xmo_model_get_size(model), 0xEE);
  EXPECT_EQ(xmo_model_serializer(model, out.data()), TBX_SUCCESS);
  return out;
}

u32 append(_XMO_ModelType* c, const std::vector<u8>& data, u32 type) {
  return xmo_model_merger(data.data(), static_cast<u32>(data.size()), c, type);
}

// The container the reference entries describe, written by the test builder.
std::vector<u8> expected(u32 version, const std::string& spell, const std::string& user,
                         const std::vector<kvtest::ContainerEntry>& entries) {
  ContainerBuilder b;
  b.with_version(version).spell(spell).user(user);
  b.entries = entries;
  return b.build();
}

TEST_F(XmoModelEdit, AssembledContainerEqualsTheBuilderByteForByte) {
  const std::vector<u8> keyword = kvtest::ModelBuilder().keyword("hey there").build();
  const std::vector<u8> blob = kvtest::opaque_blob(37, 4);
  Container c(xmo_model_create(0x500));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->global_header_magic_number, XMO_MAGIC);
  // Spell and name need an entry first.
  EXPECT_EQ(xmo_model_set_keyword_spell(c.get(), "hey there"), TBX_BAD_MODEL);
  ASSERT_EQ(append(c.get(), keyword, 1), TBX_SUCCESS);
  ASSERT_EQ(append(c.get(), blob, 4), TBX_SUCCESS);
  ASSERT_EQ(xmo_model_set_keyword_spell(c.get(), "hey there"), TBX_SUCCESS);
  ASSERT_EQ(xmo_model_register_user(c.get(), "alice"), TBX_SUCCESS);
  const std::vector<u8> bytes = write(c.get());
  EXPECT_EQ(bytes, expected(0x500, "hey there", "alice", {{1, 0, 0, keyword}, {4, 0, 0, blob}}));
  EXPECT_EQ(c->global_header_payload_bytes, bytes.size() - 12);

  // Read back and append once more to the decoded container.
  std::vector<u8> copy = bytes;
  _XMO_ModelType* decoded = xmo_model_create(0);
  ASSERT_EQ(xmo_model_decoder_sized(copy.data(), static_cast<u32>(copy.size()), decoded), TBX_SUCCESS);
  const std::vector<u8> third = kvtest::opaque_blob(3, 9);
  ASSERT_EQ(append(decoded, third, 0x10008), TBX_SUCCESS);  // the type is cut to 16 bits
  EXPECT_EQ(write(decoded),
            expected(0x500, "hey there", "alice", {{1, 0, 0, keyword}, {4, 0, 0, blob}, {8, 0, 0, third}}));
  EXPECT_EQ(copy, bytes);  // the decoded buffer is not written by edits
  xmo_model_destroy(decoded);
}

TEST_F(XmoModelEdit, RemovingKeepsThePayloadsBackToBack) {
  const std::vector<kvtest::ContainerEntry> three = {
      {1, 3, 0, kvtest::opaque_blob(100, 1)}, {2, 5, 1, kvtest::opaque_blob(50, 2)}, {4, 6, 2, kvtest::opaque_blob(7, 3)}};
  struct Case {
    u32 type;
    std::vector<size_t> kept;
  } cases[] = {{1, {1, 2}}, {2, {0, 2}}, {4, {0, 1}}};
  for (const Case& c : cases) {
    std::vector<u8> bytes = expected(0x600, "hey", "alice", three);
    Container m(xmo_model_create(0));
    ASSERT_EQ(xmo_model_decoder_sized(bytes.data(), static_cast<u32>(bytes.size()), m.get()), TBX_SUCCESS);
    ASSERT_EQ(xmo_model_deleter(m.get(), c.type), TBX_SUCCESS);
    std::vector<kvtest::ContainerEntry> kept;
    for (size_t i : c.kept) kept.push_back(three[i]);
    // Kinds and second fields stay with their entries; every remaining set of types keeps both
    // strings.
    EXPECT_EQ(write(m.get()), expected(0x600, "hey", "alice", kept)) << c.type;
    EXPECT_EQ(m->v3.entries[1].offset, kept[0].data.size());
  }
}

TEST_F(XmoModelEdit, SpellAndNameGoWithTheTypesThatCarryThem) {
  Container c(xmo_model_create(0x600));
  for (u32 type : {1u, 2u, 4u}) ASSERT_EQ(append(c.get(), kvtest::opaque_blob(10, static_cast<u8>(type)), type), TBX_SUCCESS);
  ASSERT_EQ(xmo_model_set_keyword_spell(c.get(), "hey"), TBX_SUCCESS);
  ASSERT_EQ(xmo_model_register_user(c.get(), "alice"), TBX_SUCCESS);
  ASSERT_EQ(xmo_model_deleter(c.get(), 1), TBX_SUCCESS);  // 2 + 4 left: both kept
  EXPECT_STREQ(c->v3.keyword_spell, "hey");
  EXPECT_STREQ(c->v3.user_name, "alice");
  ASSERT_EQ(xmo_model_deleter(c.get(), 2), TBX_SUCCESS);  // 4 left: the spell goes
  EXPECT_EQ(c->v3.keyword_spell_length, 0u);
  EXPECT_STREQ(c->v3.keyword_spell, "");
  EXPECT_STREQ(c->v3.user_name, "alice");
  ASSERT_EQ(xmo_model_deleter(c.get(), 4), TBX_SUCCESS);  // nothing left: both go
  EXPECT_EQ(c->v3.user_name_length, 0u);
  EXPECT_EQ(c->v3.number_models, 0u);
  EXPECT_EQ(xmo_model_deleter(c.get(), 4), TBX_FAILURE);
  EXPECT_EQ(xmo_model_get_size(c.get()), 424u);
}

TEST_F(XmoModelEdit, RandomEditsMatchAReferenceList) {
  Container c(xmo_model_create(0x300));
  std::vector<kvtest::ContainerEntry> ref;
  std::string spell, user;
  u32 x = 7;
  auto next = [&x](u32 n) {
    x = x * 1103515245u + 12345u;
    return (x >> 16) % n;
  };
  for (int step = 0; step < 400; ++step) {
    const u32 type = 1u << next(4);
    bool present = false;
    for (const auto& e : ref) present = present || e.type == type;
    if (!present && ref.size() < XMO_MAX_MODELS) {
      std::vector<u8> data = kvtest::opaque_blob(1 + next(60), static_cast<u8>(step));
      ASSERT_EQ(append(c.get(), data, type), TBX_SUCCESS);
      ref.push_back({type, 0, 0, data});
      if (next(3) == 0) {
        spell = "kw" + std::to_string(step);
        ASSERT_EQ(xmo_model_set_keyword_spell(c.get(), spell.c_str()), TBX_SUCCESS);
      }
      if (next(3) == 0) {
        user = "user" + std::to_string(step);
        ASSERT_EQ(xmo_model_register_user(c.get(), user.c_str()), TBX_SUCCESS);
      }
    } else if (present) {
      ASSERT_EQ(xmo_model_deleter(c.get(), type), TBX_SUCCESS);
      u8 sum = 0;
      for (size_t i = 0; i < ref.size(); ++i) {
        if (ref[i].type == type) {
          ref.erase(ref.begin() + static_cast<long>(i));
          break;
        }
      }
      for (const auto& e : ref) sum = static_cast<u8>(sum + e.type);
      if ((sum & 3) == 0) spell.clear();
      if ((sum & 5) == 0) user.clear();
    }
    const std::vector<u8> bytes = write(c.get());
    ASSERT_EQ(bytes, expected(0x300, spell, user, ref)) << "step " << step;
    if (!ref.empty()) {
      _XMO_ModelType back{};
      ASSERT_EQ(xmo_model_decoder_sized(bytes.data(), static_cast<u32>(bytes.size()), &back), TBX_SUCCESS);
    }
  }
}

TEST_F(XmoModelEdit, AppendsThatNoReaderWouldAcceptAreRefused) {
  Container c(xmo_model_create(0x600));
  const std::vector<u8> blob = kvtest::opaque_blob(4);
  EXPECT_EQ(xmo_model_merger_v3(1, nullptr, 4, &c->v3), TBX_FAILURE);
  EXPECT_EQ(xmo_model_merger_v3(1, blob.data(), 0, &c->v3), TBX_FAILURE);
  for (u32 type : {0u, 3u, 64u, 0x10000u}) EXPECT_EQ(xmo_model_merger_v3(type, blob.data(), 4, &c->v3), TBX_FAILURE);
  for (u32 i = 0; i < XMO_MAX_MODELS; ++i) ASSERT_EQ(append(c.get(), blob, 1u << i), TBX_SUCCESS);
  EXPECT_EQ(append(c.get(), blob, 64), TBX_FAILURE);
  EXPECT_EQ(c->v3.number_models, XMO_MAX_MODELS);

  // Offsets that would pass 32 bits: refused before anything is allocated.
  _XMO_DirectoryEntryType big{};
  big.size = 0xFFFFFFF0u;
  big.type = 1;
  _XMO_ModelTypeV3 view{};
  view.number_models = 1;
  view.entries = &big;
  EXPECT_EQ(xmo_model_merger_v3(2, blob.data(), 0x20, &view), TBX_FAILURE);
  EXPECT_EQ(findAllocatedList(&view), nullptr);

  c->global_header_model_version = 0x601;
  EXPECT_EQ(append(c.get(), blob, 64), TBX_FAILURE);
  EXPECT_EQ(xmo_model_deleter(c.get(), 1), TBX_FAILURE);
  EXPECT_EQ(xmo_model_deleter(nullptr, 1), TBX_BAD_MODEL);
}

TEST_F(XmoModelEdit, DeleterRemovesTheLastEntryOfTheType) {
  // Duplicate types only arise through the codec's own appends.
  Container c(xmo_model_create(0x600));
  const std::vector<u8> a = kvtest::opaque_blob(5, 1), b = kvtest::opaque_blob(6, 2);
  ASSERT_EQ(append(c.get(), a, 2), TBX_SUCCESS);
  ASSERT_EQ(append(c.get(), b, 2), TBX_SUCCESS);
  ASSERT_EQ(xmo_model_deleter(c.get(), 2), TBX_SUCCESS);
  EXPECT_EQ(write(c.get()), expected(0x600, "", "", {{2, 0, 0, a}}));
}

}  // namespace
