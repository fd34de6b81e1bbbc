// Building, reading and sizing the merged language/acoustic/threshold container.

#include "api/udk/merged_container.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace kvapi {

namespace {

// Goes through memcpy because the size fields sit in a caller's buffer of any alignment; the value
// is taken in the machine's own byte order, as write_u32 stores it.
u32 read_u32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

void write_u32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

bool part_ok(const kenvar_model_type* part) { return part != nullptr && part->data != nullptr && part->size != 0; }

// 20 + the three sizes, when the parts are usable and the sum stays within 32 bits.
bool merged_size(const kenvar_model_type* lm, const kenvar_model_type* am, const kenvar_model_type* tm, u32* size) {
  if (!part_ok(lm) || !part_ok(am) || !part_ok(tm)) return false;
  // The first operand makes the whole sum 64-bit. Three parts of 0x60000000 bytes give
  // 0x120000014, which is refused here; in 32 bits it would wrap to 0x20000014 and pass for a
  // small total.
  const u64 total = u64{kMergedHeaderBytes} + lm->size + am->size + tm->size;
  if (total > UINT32_MAX) return false;
  *size = static_cast<u32>(total);
  return true;
}

}  // namespace

// Splits without copying: the parts point into the container's bytes and are valid only as long as
// those are. The result is written only on success.
u32 read_merged_container(const kenvar_language_model_type* container, MergedParts* out) {
  if (container == nullptr || container->data == nullptr || container->size == 0) return KENVAR_BAD_ARGUMENT;
  if (container->size < 8) return KENVAR_BAD_ARGUMENT;
  MergedParts parts{};
  const u8* d = container->data;
  // A bare language model is its own single part, magic included; the acoustic and threshold parts
  // stay null with size 0.
  if (std::memcmp(d, kBareLanguageModelMagic, 8) == 0) {
    parts.language = *container;
  } else if (std::memcmp(d, kMergedMagic, 8) == 0) {
    if (container->size < kMergedHeaderBytes) return KENVAR_BAD_ARGUMENT;
    const u32 lm = read_u32(d + 8), am = read_u32(d + 12), tm = read_u32(d + 16);
    // Bytes beyond the parts are accepted, since a merged buffer may be larger than its contents.
    // With sizes 100, 50 and 8 the container needs 178 bytes, and the parts start at offsets 20,
    // 120 and 170.
    if (u64{kMergedHeaderBytes} + lm + am + tm > container->size) return KENVAR_BAD_ARGUMENT;
    u8* p = container->data + kMergedHeaderBytes;
    parts.language = {p, lm};
    parts.acoustic = {p + lm, am};
    parts.threshold = {p + lm + am, tm};
    // Without this an empty part would carry the address where the next one starts.
    if (lm == 0) parts.language.data = nullptr;
    if (am == 0) parts.acoustic.data = nullptr;
    if (tm == 0) parts.threshold.data = nullptr;
  } else {
    return KENVAR_BAD_ARGUMENT;
  }
  *out = parts;
  return KENVAR_SUCCESS;
}

bool init_keyword_creator(UserDefinedKeywordCreator& creator, kenvar_language_model_type* language) {
  return creator.init(language, -5.0f, 1.0f, 12.0f);
}

}  // namespace kvapi

extern "C" {

u32 getMergedLanguageAcousticThresholdModelSize(kenvar_language_model_type* lm, kenvar_acoustic_model_type* am,
                                                kenvar_threshold_model_type* tm, u32* size) {
  if (size == nullptr) return KENVAR_BAD_ARGUMENT;
  u32 total = 0;
  if (!kvapi::merged_size(lm, am, tm, &total)) return KENVAR_BAD_ARGUMENT;
  *size = total;
  return KENVAR_SUCCESS;
}

// The merged bytes go into a new array that replaces out->data and belongs to the caller; the
// buffer passed in is neither written nor freed. out->size stays the given capacity, even when the
// total is smaller.
u32 mergeLanguageAcousticThresholdModels(kenvar_language_model_type* lm, kenvar_acoustic_model_type* am,
                                         kenvar_threshold_model_type* tm, kenvar_language_model_type* out) {
  if (out == nullptr || out->data == nullptr || out->size == 0) return KENVAR_BAD_ARGUMENT;
  u32 total = 0;
  if (!kvapi::merged_size(lm, am, tm, &total)) return KENVAR_BAD_ARGUMENT;
  if (out->size < total) return KENVAR_OUTPUT_TOO_SMALL;
  u8* buffer = new (std::nothrow) u8[out->size];
  if (buffer == nullptr) return KENVAR_FAILURE;
  // The array spans the full capacity, so this clears the tail after the threshold part.
  std::memset(buffer, 0, out->size);
  std::memcpy(buffer, kvapi::kMergedMagic, 8);
  kvapi::write_u32(buffer + 8, lm->size);
  kvapi::write_u32(buffer + 12, am->size);
  kvapi::write_u32(buffer + 16, tm->size);
  u8* p = buffer + kvapi::kMergedHeaderBytes;
  std::memcpy(p, lm->data, lm->size);
  std::memcpy(p + lm->size, am->data, am->size);
  std::memcpy(p + lm->size + am->size, tm->data, tm->size);
  out->data = buffer;
  return KENVAR_SUCCESS;
}

u32 parseMergedLanguageModel(kenvar_language_model_type* container, kenvar_language_model_type* lm,
                             kenvar_acoustic_model_type* am, kenvar_threshold_model_type* tm) {
  if (lm == nullptr || am == nullptr || tm == nullptr) return KENVAR_BAD_ARGUMENT;
  // Cleared before reading, so a failure leaves three zero sizes. The container must therefore be
  // a separate record from the outputs, or its own size would be lost here.
  lm->size = am->size = tm->size = 0;
  kvapi::MergedParts parts;
  if (u32 rc = kvapi::read_merged_container(container, &parts); rc != KENVAR_SUCCESS) return rc;
  *lm = parts.language;
  *am = parts.acoustic;
  *tm = parts.threshold;
  return KENVAR_SUCCESS;
}

u32 getIndividualLanguageModelsizes(kenvar_language_model_type* container, u32* lmSize, u32* amSize, u32* tmSize) {
  if (lmSize == nullptr || amSize == nullptr || tmSize == nullptr) return KENVAR_BAD_ARGUMENT;
  *lmSize = *amSize = *tmSize = 0;
  kvapi::MergedParts parts;
  if (u32 rc = kvapi::read_merged_container(container, &parts); rc != KENVAR_SUCCESS) return rc;
  *lmSize = parts.language.size;
  *amSize = parts.acoustic.size;
  *tmSize = parts.threshold.size;
  return KENVAR_SUCCESS;
}

}  // extern "C"
