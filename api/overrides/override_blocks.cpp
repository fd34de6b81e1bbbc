/*
 * Keeps one training block and one udk block in static storage, each with a flag that decides
 * whether its getter returns the block or null.
 */
#include "api/overrides/override_blocks.h"

#include <cstring>

namespace kvapi {
namespace {

kenvar_training_overrides g_training{};
u32 g_training_flag = 0;
kenvar_udk_overrides g_udk{};
u32 g_udk_flag = 0;

template <typename Block>
u32 install(Block& block, u32& flag, const void* record, u32 size) {
  // The exact size match keeps the copy below within both the record and the block.
  if (record == nullptr || size != sizeof(Block)) return KENVAR_BAD_ARGUMENT;
  std::memcpy(&block, record, sizeof(Block));
  flag = 1;
  return KENVAR_SUCCESS;
}

}  // namespace

u32 install_training_overrides(const void* record, u32 size) {
  return install(g_training, g_training_flag, record, size);
}
u32 install_udk_overrides(const void* record, u32 size) { return install(g_udk, g_udk_flag, record, size); }

// Points at the live block, so a later install changes what an earlier pointer shows.
const kenvar_training_overrides* training_overrides() { return g_training_flag != 0 ? &g_training : nullptr; }
const kenvar_udk_overrides* udk_overrides() { return g_udk_flag != 0 ? &g_udk : nullptr; }

void reset_override_blocks() {
  g_training_flag = 0;
  g_udk_flag = 0;
  std::memset(&g_training, 0, sizeof g_training);
  std::memset(&g_udk, 0, sizeof g_udk);
}

}  // namespace kvapi
