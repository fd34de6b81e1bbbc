/*
 * Sizes, lays out and starts a one-channel engine inside one caller block. The sizing query builds
 * a temporary parameter record from the model, refuses an entry count of zero or above two, and
 * asks the engine for its scratch size. Init repeats that query, so the arena must have been sized
 * for the same model, then builds the real records at the computed offsets. The output points into
 * the arena, which must stay in place while the engine is used.
 */
#include "gmm/driver/one_arena_wrapper.h"

#include <cstdint>
#include <cstring>

#include "gmm/driver/engine_driver.h"

namespace {

constexpr u32 kEntries = 2;

u64 align8(u64 n) { return (n + 7u) & ~u64{7}; }

// Offsets of the parts from the first 8-byte boundary of the arena.
struct Layout {
  u64 enable, param, scratch, model, channel, end;
};

// With 1001 scratch bytes, param lands at 8, scratch at 8 + 88 = 96 and the model at 96 + 1008 =
// 1104.
Layout layout(u32 scratch) {
  Layout l;
  l.enable = kEntries;
  l.param = align8(2 * kEntries);
  l.scratch = l.param + align8(sizeof(_RudirEredazMultiKWParamType));
  l.model = l.scratch + align8(scratch);
  l.channel = l.model + align8(sizeof(_TBX_ModelType));
  l.end = l.channel + sizeof(_RudirEredazMultiKWDataType);
  return l;
}

u32 query(const u8* model, u32 size, u32* sizes) {
  sizes[0] = kEntries;
  sizes[1] = kEntries;
  sizes[2] = sizeof(_RudirEredazMultiKWParamType);
  _RudirEredazMultiKWParamType param;
  // Room for any entry count: the count is checked after the record is filled.
  u8 sensitivity[256], enable[256];
  createRudirEredazMultiKWParam2(model, size, &param, sensitivity, enable);
  // The two-byte arrays hold two entries; a larger model is refused here.
  if (param.entryCount == 0 || param.entryCount > kEntries) return gmm::wrapper::kRefused;
  if (RudirEredazMultiKW_get_size(&param, &sizes[3]) != gmm::engine::kOk) return gmm::wrapper::kRefused;
  sizes[4] = sizeof(_TBX_ModelType);
  sizes[5] = sizeof(_RudirEredazMultiKWDataType);
  // The 7 covers the worst-case shift to the first boundary. Summing in 64 bits lets the next test
  // see a total that would wrap in u32.
  const u64 total = 7 + layout(sizes[3]).end;
  if (total > 0xFFFFFFFFu) return gmm::wrapper::kRefused;
  sizes[6] = static_cast<u32>(total);
  return gmm::wrapper::kOk;
}

}  // namespace

extern "C" {

u32 RudirEredazMultiKW_gmm_get_size_req_wrapper(const u8* model, u32 size, u32* sizes) {
  // The query writes the first three sizes before it checks the model, so sizes[6] is meaningful
  // only after kOk.
  if (sizes == nullptr) return gmm::wrapper::kRefused;
  return query(model, size, sizes);
}

u32 createRudirEredazMultiKWParam2(const u8* model, u32 size, _RudirEredazMultiKWParamType* param, u8* sensitivity,
                                   u8* enable) {
  if (param == nullptr) return gmm::wrapper::kRefused;
  std::memset(static_cast<void*>(param), 0, sizeof *param);
  param->model = const_cast<u8*>(model);
  param->modelSize = size;
  _TBX_ModelType m;
  u32 n = 0;
  if (gmm::decode_engine_model(model, size, &m) == gmm::engine::kOk) {
    n = u32{m.v5.configuration.configuration_number_keywords} + m.v5.configuration.configuration_number_active_user_models;
  }
  // A model that does not decode leaves 0 here and the function still returns kOk, so callers must
  // check the count.
  param->entryCount = static_cast<u8>(n);
  param->sensitivity = sensitivity;
  param->enable = enable;
  // The arrays hold the model's entries; for a model that does not decode, the wrapper's own
  // two entries are cleared.
  if (sensitivity != nullptr) std::memset(sensitivity, 0, param->entryCount != 0 ? param->entryCount : 2u);
  if (enable != nullptr) std::memset(enable, 1, param->entryCount);
  param->mode = KENVAR_MODE_KEYWORD | KENVAR_MODE_VERIFY;
  param->gain = 256;
  param->keywordEndMask = 1;
  param->channels = 1;
  param->switchLimit = 0x7FFFFFFF;
  param->secondThreshold = 75;
  param->agreementThreshold = 3276;
  return gmm::wrapper::kOk;
}

u32 RudirEredazMultiKW_gmm_init(u8* arena, const u8* model, u32 size, _RudirEredazMultiKWGmmOutputType* output) {
  if (arena == nullptr || output == nullptr) return gmm::wrapper::kRefused;
  u32 sizes[7];
  if (query(model, size, sizes) != gmm::wrapper::kOk) return gmm::wrapper::kRefused;
  const Layout l = layout(sizes[3]);
  // An address 3 past a boundary skips (8 - 3) & 7 = 5 bytes. The outer mask turns 8 into 0 for an
  // aligned arena.
  u8* base = arena + ((8u - (reinterpret_cast<uintptr_t>(arena) & 7u)) & 7u);
  u8* sensitivity = base;
  u8* enable = base + l.enable;
  auto* param = reinterpret_cast<_RudirEredazMultiKWParamType*>(base + l.param);
  createRudirEredazMultiKWParam2(model, size, param, sensitivity, enable);
  u8* scratch = base + l.scratch;
  std::memset(scratch, 0, sizes[3]);
  auto* m = reinterpret_cast<_TBX_ModelType*>(base + l.model);
  auto* channel = reinterpret_cast<_RudirEredazMultiKWDataType*>(base + l.channel);
  std::memset(static_cast<void*>(channel), 0, sizeof *channel);
  channel->model = m;
  _RudirEredazMultiKWDataType* channels[1] = {channel};
  u8* scratches[1] = {scratch};
  if (RudirEredazMultiKW_init(channels, param, scratches) != gmm::engine::kOk) return gmm::wrapper::kRefused;
  // Written only after init succeeds, so a refusal leaves the caller's output unchanged.
  output->channel = channel;
  output->param = param;
  output->scratch = scratch;
  return gmm::wrapper::kOk;
}

}  // extern "C"
