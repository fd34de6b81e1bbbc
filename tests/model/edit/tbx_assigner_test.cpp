#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "model/edit/tbx_assigner.h"
#include "model/keyword/tbx_memory.h"
#include "support/model_builder.h"

namespace {

class TbxAssigner : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(tbx_allocation_list_owner_count(), 0u); }
};

TEST_F(TbxAssigner, DeepCopyWritesTheSameBytesAndOwnsItsArrays) {
  for (const kvtest::SampleModel& s : kvtest::sample_models()) {
    kvtest::DecodedModel src = kvtest::decode_model(s.bytes);
    ASSERT_EQ(src.rc, TBX_SUCCESS);
    _TBX_ModelType* copy = tbx_model_create(5);
    ASSERT_EQ(tbx_model_assigner(src.model.get(), copy), TBX_SUCCESS) << s.name;
    // The copy does not point into the source's buffer.
    std::fill(src.bytes.begin(), src.bytes.end(), 0xEE);
    src.model.reset();
    EXPECT_EQ(kvtest::write_decoded(copy), s.bytes) << s.name;

    _TBX_ModelType* second = tbx_model_create(5);
    ASSERT_EQ(tbx_model_assigner(copy, second), TBX_SUCCESS);
    tbx_model_destroy(copy);
    EXPECT_EQ(kvtest::write_decoded(second), s.bytes) << s.name;
    tbx_model_destroy(second);
  }
}

TEST_F(TbxAssigner, RefusesOtherVersionsAndBrokenNameWalks) {
  kvtest::DecodedModel src = kvtest::decode_model(kvtest::sample_models()[2].bytes);
  ASSERT_EQ(src.rc, TBX_SUCCESS);
  _TBX_ModelType* v4 = tbx_model_create(4);
  _TBX_ModelType* dst = tbx_model_create(5);
  EXPECT_EQ(tbx_model_assigner(src.model.get(), v4), TBX_FAILURE);
  EXPECT_EQ(tbx_model_assigner(v4, dst), TBX_FAILURE);

  // Spell or name lengths that walk past their area are refused before anything is read there.
  kv::le_u16* lengths = src.v5().keyword_model.keyword_model_keyword_spell_lengths;
  const u16 saved = lengths[0];
  lengths[0] = 0x7FFF;
  EXPECT_EQ(tbx_model_assigner(src.model.get(), dst), TBX_BAD_MODEL);
  lengths[0] = saved;
  src.v5().user_model.user_model_keyword_spell_lengths[2] = 0xFFFF;
  EXPECT_EQ(tbx_model_assigner(src.model.get(), dst), TBX_BAD_MODEL);
  tbx_model_destroy(v4);
  tbx_model_destroy(dst);
}

}  // namespace
