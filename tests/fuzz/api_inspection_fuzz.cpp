// The read-only API functions on arbitrary model bytes: querySoundModel, the container listing,
// the sound-model header (read and released) and the detection-event parser. Nothing may be
// read outside the input or leak; answers must be consistent with the input's size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KenvarSoundModel.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/container_builder.h"
#include "support/fuzz_seeds.h"
#include "support/model_builder.h"
#include "xmo_api.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  auto write = [dir](const std::string& name, const std::vector<u8>& bytes) {
    kvtest::write_seed(dir, "api_inspection_" + name, bytes);
  };
  kvtest::write_sample_seeds(dir, "api_inspection_");
  write("v4", kvtest::V4Fixture{}.build());
  kvtest::ModelBuilder b;
  b.keyword("hey");
  b.keyword("ok");
  b.user("alice").active_all();
  b.user("bob").active("ok");
  const std::vector<u8> users = b.build();
  write("users", users);
  write("container", kvtest::ContainerBuilder()
                                     .spell("hey")
                                     .user("alice")
                                     .add(1, users)
                                     .add(4, kvtest::opaque_blob(64), 0)
                                     .build());
  write("container_keyword_only", kvtest::ContainerBuilder().add(1, users).build());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 2 * 1000000) return 0;
  // An exact-size copy: any read past the input is caught.
  std::vector<u8> input(data, data + size);
  kenvar_model_type model{input.data(), static_cast<u32>(size)};

  kenvar_sound_model_info info{};
  if (querySoundModel(&model, &info) == KENVAR_SUCCESS && info.version != 4 && info.size > size) std::abort();

  xmo_parsed_info parsed{};
  if (xmo::parseIndividualModel(&model, &parsed) == KENVAR_SUCCESS) {
    if (parsed.numModels > KENVAR_MAX_INDIVIDUAL_MODELS) std::abort();
    for (u32 i = 0; i < parsed.numModels; ++i) {
      const xmo_parsed_entry& e = parsed.models[i];
      if (e.data < input.data() || e.data + e.size > input.data() + size) std::abort();
    }
  }

  kenvar_sound_model_header header{};
  if (getSoundModelHeader(&model, &header) == KENVAR_SUCCESS) {
    // Every cell of the arrays is read (ASan checks their extents), then everything is released.
    u32 sum = 0;
    for (u32 k = 0; k < header.numKeywords; ++k) {
      sum += header.numUsersSetPerKw[k] + header.isUserDefinedKeyword[k];
      if (header.langPerKw != nullptr) sum += header.langPerKw[k];
      for (u32 u = 0; u < header.numUsers; ++u) sum += header.userKeywordModelActiveMatrix[u][k];
    }
    if (releaseSoundModelHeader(&header) != KENVAR_SUCCESS || sum == 0xFFFFFFFFu) std::abort();
  }

  // An event payload of the size the model asks for, made of the input's own bytes.
  KenvarSoundModel decoded;
  if (decoded.readFrom(input.data(), static_cast<u32>(size)) == KENVAR_SUCCESS) {
    const size_t n = size_t{decoded.getNumKeywords()} + decoded.getNumActiveUserModels();
    std::vector<u8> bytes(n + 1, 0);
    for (size_t i = 0; i < n && i < size; ++i) bytes[i] = input[size - 1 - i];
    std::vector<u8> levels(n + 1, 0);
    kenvar_event_payload payload{input[0] & 1u, static_cast<u32>(n), bytes.data()};
    kenvar_detection_event event{};
    event.levels = levels.data();
    if (parseDetectionEventData(&model, &payload, &event) == KENVAR_SUCCESS) {
      if (event.numLevels != n || event.keywordPhrase[KENVAR_MAX_STRING_BYTES - 1] != '\0' ||
          event.userName[KENVAR_MAX_STRING_BYTES - 1] != '\0') {
        std::abort();
      }
    }
  }
  return 0;
}
