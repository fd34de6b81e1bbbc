// The bytes that an edit leaves on the model's allocation list stay within a small multiple of
// the written size, on models large enough that rebuilding whole arrays step by step would hold
// many times more (each edit installs every replaced array once).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KenvarSoundModel.h"
#include "model/keyword/tbx_memory.h"
#include "support/model_builder.h"

namespace {

class TbxEditMemory : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(tbx_allocation_list_owner_count(), 0u); }
};

// Keywords of 8 states with UBMs (keyword Gaussians 4 x 39, user Gaussians 8 x 39), users paired
// with every keyword; one keyword of 64 states in the middle.
std::vector<u8> large_model(int keywords, int users, const std::string& prefix) {
  kvtest::ModelBuilder b;
  for (int k = 0; k < keywords; ++k) b.keyword(prefix + std::to_string(k)).states(k == keywords / 2 ? 64 : 8);
  for (int u = 0; u < users; ++u) b.user(prefix + "user" + std::to_string(u)).active_all();
  b.keyword_gaussians(4, 39).user_gaussians(8, 39);
  return b.build();
}

u32 read(KenvarSoundModel& m, std::vector<u8>& bytes) {
  return m.readFrom(bytes.data(), static_cast<u32>(bytes.size()));
}

// Bytes on the list for the object's model.
u64 held(const KenvarSoundModel& m) { return tbx_allocation_list_byte_count(&m.model->v5); }

TEST_F(TbxEditMemory, MergeHoldsAboutTheWrittenSize) {
  std::vector<u8> small = large_model(2, 1, "a"), large = large_model(40, 2, "b");
  KenvarSoundModel a, b, merged;
  ASSERT_EQ(read(a, small), 0u);
  ASSERT_EQ(read(b, large), 0u);
  ASSERT_EQ(merged.mergeFrom(a, b), 0u);
  const u64 written = merged.getBinaryModelSize();
  ASSERT_GT(written, 400000u);
  EXPECT_LE(held(merged), 2 * written);
}

// The bytes held for a model read from `bytes` after `edit`, and the size it writes.
template <typename Edit>
void held_after(std::vector<u8> bytes, Edit edit, u64* held_bytes, u64* written) {
  KenvarSoundModel m;
  ASSERT_EQ(read(m, bytes), 0u);
  ASSERT_EQ(edit(m), 0u);
  *held_bytes = held(m);
  *written = m.getBinaryModelSize();
}

TEST_F(TbxEditMemory, KeywordDeleteHoldsAboutTheWrittenSize) {
  u64 bytes = 0, written = 0;
  held_after(
      large_model(40, 2, "c"), [](KenvarSoundModel& m) { return m.removeKeyword("c20"); }, &bytes, &written);
  ASSERT_GT(written, 300000u);  // the keyword of 64 states is gone
  EXPECT_LE(bytes, 2 * written);
}

TEST_F(TbxEditMemory, StripHoldsLessThanTheWrittenSize) {
  u64 bytes = 0, written = 0;
  held_after(
      large_model(60, 1, "d"), [](KenvarSoundModel& m) { return m.strip(); }, &bytes, &written);
  ASSERT_GT(written, 300000u);
  EXPECT_LE(bytes, written);  // only the user states and the impostor lists are replaced
}

}  // namespace
