// Container decoder on arbitrary bytes. An accepted container is written back; the written
// container must decode again and write the same bytes, and every entry's payload must read the
// same through both views. Then the first entry's type is removed and appended again: the result must
// decode and hold it last.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KenvarBigSoundModel.h"
#include "model/container/xmo_model.h"
#include "support/container_builder.h"
#include "support/fuzz_seeds.h"
#include "support/model_builder.h"

namespace {

std::vector<u8> write(_XMO_ModelType* model) {
  std::vector<u8> out(xmo_model_get_size(model));
  if (xmo_model_serializer(model, out.data()) != 0) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  std::vector<std::vector<u8>> seeds;
  seeds.push_back(kvtest::ContainerBuilder().add(1, kvtest::opaque_blob(16)).build());
  seeds.push_back(kvtest::ContainerBuilder()
                      .with_version(0x400)
                      .spell("hey there")
                      .user("alice")
                      .add(1, kvtest::ModelBuilder().keyword("hey there").build())
                      .add(4, kvtest::opaque_blob(40, 2), 0)
                      .add(16, kvtest::opaque_blob(3, 3), 6, 1)
                      .build());
  kvtest::ContainerBuilder five;
  for (u32 i = 0; i < 5; ++i) five.add(1u << i, kvtest::opaque_blob(1 + 7 * i, static_cast<u8>(i)), static_cast<u16>(i));
  seeds.push_back(five.spell(std::string(199, 's')).build());
  for (size_t i = 0; i < seeds.size(); ++i) kvtest::write_seed(dir, "container_" + std::to_string(i), seeds[i]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * 1000000) return 0;
  // An exact-size copy: any read past the input is caught.
  std::vector<u8> input(data, data + size);
  auto model = std::make_unique<_XMO_ModelType>();
  if (xmo_model_decoder_sized(input.data(), static_cast<u32>(size), model.get()) != 0) return 0;

  const std::vector<u8> first = write(model.get());
  auto again = std::make_unique<_XMO_ModelType>();
  if (xmo_model_decoder_sized(first.data(), static_cast<u32>(first.size()), again.get()) != 0) std::abort();
  if (write(again.get()) != first) std::abort();
  const _XMO_ModelTypeV3& a = model->v3;
  const _XMO_ModelTypeV3& b = again->v3;
  if (a.number_models != b.number_models) std::abort();
  for (u32 i = 0; i < a.number_models; ++i) {
    const u32 n = a.entries[i].size;
    if (b.entries[i].size != n) std::abort();
    if (std::memcmp(a.payload + a.entries[i].offset, b.payload + b.entries[i].offset, n) != 0) std::abort();
  }

  // The holder class reads what the codec accepts and answers for every entry.
  KenvarBigSoundModel holder;
  if (holder.readFrom(input.data(), static_cast<u32>(size)) != 0) std::abort();
  for (u32 i = 0; i < a.number_models; ++i) {
    const u32 t = a.entries[i].type;
    if (t > 0xFFFF) continue;
    unsigned int n = 0;
    if (holder.getIndividualModelSize(static_cast<unsigned short>(t), &n) != 0) std::abort();
    std::vector<u8> copy(n);
    if (holder.parseTo(static_cast<unsigned short>(t), n, copy.data()) != 0) std::abort();
  }
  char text[200];
  holder.getKeywordSpell(text);
  holder.getUserSpell(text);

  _XMO_ModelType* edited = xmo_model_create(0);
  if (edited == nullptr) return 0;
  if (xmo_model_decoder_sized(first.data(), static_cast<u32>(first.size()), edited) != 0) std::abort();
  // The deleter removes the last entry of a type.
  const u32 type = edited->v3.entries[0].type;
  u32 removed = 0;
  for (u32 i = 0; i < edited->v3.number_models; ++i) {
    if (edited->v3.entries[i].type == type) removed = i;
  }
  const u8* from = edited->v3.payload + edited->v3.entries[removed].offset;
  const std::vector<u8> payload(from, from + edited->v3.entries[removed].size);
  if (xmo_model_deleter(edited, type) != 0) std::abort();
  if (xmo_model_merger_v3(type, payload.data(), static_cast<u32>(payload.size()), &edited->v3) != 0) std::abort();
  const std::vector<u8> moved = write(edited);
  xmo_model_destroy(edited);
  if (moved.size() != first.size()) std::abort();
  auto last = std::make_unique<_XMO_ModelType>();
  if (xmo_model_decoder_sized(moved.data(), static_cast<u32>(moved.size()), last.get()) != 0) std::abort();
  const _XMO_DirectoryEntryType& e = last->v3.entries[last->v3.number_models - 1];
  if (e.type != type || std::memcmp(last->v3.payload + e.offset, payload.data(), payload.size()) != 0) std::abort();
  return 0;
}
