#include <cstdlib>

#include <gtest/gtest.h>

#include "model/keyword/tbx_memory.h"

namespace {

class TbxMemory : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(tbx_allocation_list_owner_count(), 0u); }
};

TEST_F(TbxMemory, CreateGivesAZeroFilledModelOfTheVersion) {
  _TBX_ModelType* m = tbx_model_create(5);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->global_header_model_version, 5u);
  EXPECT_EQ(m->v5.configuration.configuration_number_keywords, 0);
  EXPECT_EQ(m->v5.keyword_model.keyword_model_keyword_spells, nullptr);
  // A model that never allocated has no header; destroying it frees only the model.
  EXPECT_EQ(findAllocatedList(&m->v5), nullptr);
  tbx_model_destroy(m);
  tbx_model_destroy(nullptr);
}

TEST_F(TbxMemory, BlocksLiveUntilTheirOwnerIsDestroyed) {
  _TBX_ModelType* a = tbx_model_create(5);
  _TBX_ModelType* b = tbx_model_create(4);
  void* a1 = tbx_malloc(&a->v5, 16);
  void* a2 = tbx_malloc(&a->v5, 0);
  void* b1 = tbx_malloc(&b->v4, 100);
  ASSERT_TRUE(a1 && a2 && b1);
  EXPECT_NE(a1, a2);
  EXPECT_EQ(tbx_allocation_list_owner_count(), 2u);
  EXPECT_EQ(tbx_allocation_list_block_count(&a->v5), 2u);
  EXPECT_EQ(tbx_allocation_list_byte_count(&a->v5), 16u);  // the bytes asked for
  EXPECT_EQ(tbx_allocation_list_byte_count(&b->v4), 100u);
  EXPECT_EQ(tbx_allocation_list_byte_count(&a->v4 + 1), 0u);  // no owner
  // The newest block is at the front of the owner's list, the newest owner at the list's front.
  ASSERT_NE(findAllocatedList(&a->v5), nullptr);
  EXPECT_EQ((*findAllocatedList(&a->v5))->block, a2);

  // Destroying one model (not the first header) leaves the other's blocks recorded.
  tbx_model_destroy(a);
  EXPECT_EQ(tbx_allocation_list_owner_count(), 1u);
  EXPECT_EQ(tbx_allocation_list_block_count(&b->v4), 1u);
  tbx_model_destroy(b);
}

TEST_F(TbxMemory, BlocksOfAModelWhoseVersionChangedAreStillFreed) {
  _TBX_ModelType* m = tbx_model_create(5);
  ASSERT_NE(tbx_malloc(&m->v5, 8), nullptr);
  m->global_header_model_version = 7;
  tbx_model_destroy(m);  // the fixture checks the list is empty; the sanitizer checks for leaks
}

TEST_F(TbxMemory, ListPrimitives) {
  int owner1 = 0, owner2 = 0;
  _TBX_AllocatedMemoryType** head = findOrInsertAllocatedList(&owner1);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(findOrInsertAllocatedList(&owner1), head);
  EXPECT_EQ(insertAllocatedMemory(nullptr, nullptr), 1u);
  EXPECT_EQ(insertAllocatedMemory(head, std::malloc(4)), 0u);
  EXPECT_EQ(insertAllocatedMemory(head, std::malloc(4)), 0u);
  EXPECT_NE(insertAllocatedHeader(&owner2), nullptr);
  _TBX_AllocatedHeaderType* lone = createAllocatedHeader(&owner2);
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(lone->owner, &owner2);
  EXPECT_EQ(lone->next, nullptr);
  std::free(lone);

  destoryAllocatedMemoryAll(*findAllocatedList(&owner1));
  destoryAllocatedMemoryHeader(&owner1);
  destoryAllocatedMemoryHeader(&owner2);
  EXPECT_EQ(findAllocatedList(&owner1), nullptr);

  // Releasing an owner frees its blocks and header and leaves other owners alone.
  ASSERT_NE(tbx_malloc(&owner1, 4), nullptr);
  ASSERT_NE(tbx_malloc(&owner1, 4), nullptr);
  ASSERT_NE(tbx_malloc(&owner2, 4), nullptr);
  tbx_release_owner(&owner1);
  tbx_release_owner(&owner1);  // no header any more: ignored
  EXPECT_EQ(findAllocatedList(&owner1), nullptr);
  EXPECT_EQ(tbx_allocation_list_block_count(&owner2), 1u);
  tbx_release_owner(&owner2);
}

}  // namespace
