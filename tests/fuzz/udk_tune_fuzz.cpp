// Arbitrary bytes as a keyword model plus a short recording, through the re-tuning of a
// user-defined keyword's threshold table. Input: u16 sample count n (at most 4800), n samples,
// then the model bytes. The keyword is the model's first, or a fixed name. The exported re-tuning
// runs on the same input.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KenvarSoundModel.h"
#include "UserDefinedKeywordCreator.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/fuzz_seeds.h"
#include "support/udk_lm_writer.h"

namespace {

std::vector<u8> input(const std::vector<short>& pcm, const std::vector<u8>& model) {
  std::vector<u8> out(2 + 2 * pcm.size());
  const u16 n = static_cast<u16>(pcm.size());
  std::memcpy(out.data(), &n, 2);
  if (!pcm.empty()) std::memcpy(out.data() + 2, pcm.data(), 2 * pcm.size());
  out.insert(out.end(), model.begin(), model.end());
  return out;
}

// A mock keyword, flagged as user-defined, with a table through three points.
std::vector<u8> tunedModel(int phonemes, float a, float b, float c, bool flagged) {
  const std::vector<u8> blob = kvtest::udk_write(kvtest::udk_free_loop_model(8, 2, true, 5));
  kenvar_language_model_type lm{const_cast<u8*>(blob.data()), static_cast<u32>(blob.size())};
  UserDefinedKeywordCreator creator;
  KenvarSoundModel m;
  char name[] = "hello there";
  if (!creator.init(&lm, -5.0f, 1.0f, 12.0f) || creator.createMockUserDefinedKeyword(static_cast<unsigned>(phonemes), m, name, nullptr) != 0) return {};
  creator.writeThresholds(m, a, b, c, 0, 69, 99);
  if (flagged) m.setUserDefinedKeywords(0);
  std::vector<u8> out(m.getBinaryModelSize());
  m.writeTo(out.data());
  return out;
}

void writeSeeds(const char* dir) {
  std::vector<short> tone(3200);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<short>((i % 40) * 400 - 8000);
  kvtest::write_seed(dir, "lowers", input(tone, tunedModel(2, -0.1f, 0.05f, 0.3f, true)));
  kvtest::write_seed(dir, "keeps", input(std::vector<short>(800, 0), tunedModel(3, -0.1f, 0.0f, 0.3f, true)));
  kvtest::write_seed(dir, "not_flagged", input(tone, tunedModel(2, -0.1f, 0.05f, 0.3f, false)));
  kvtest::write_seed(dir, "empty_recording", input({}, tunedModel(1, -0.2f, 0.1f, 0.5f, true)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1u << 20) return 0;
  u16 n = 0;
  std::memcpy(&n, data, 2);
  n = static_cast<u16>(std::min<size_t>({n, 4800, (size - 2) / 2}));
  std::vector<short> pcm(n);
  if (n != 0) std::memcpy(pcm.data(), data + 2, 2u * n);
  std::vector<u8> bytes(data + 2 + 2u * n, data + size);
  KenvarSoundModel model;
  if (model.readFrom(bytes.data(), static_cast<u32>(bytes.size())) != 0) return 0;
  char name[200] = "hello there";
  if (model.getNumKeywords() > 0) model.getKeywordSpell(0, name);
  const i32 k = model.findKeywordIdByName(name);
  zeb::vector<float> before;
  if (k >= 0) model.getKeywordThresholds(k, before);
  UserDefinedKeywordCreator tuner;
  const u32 st = tuner.tuneThresholds(model, name, KenvarUserRecording(pcm.data(), n));
  if (st != 0 && st != 2 && st != 3) std::abort();
  if (st == 3 && k >= 0) std::abort();
  // Refused: the table is as it was.
  if (st != 0 && k >= 0) {
    zeb::vector<float> after;
    model.getKeywordThresholds(k, after);
    if (after.size() != before.size() || (!after.empty() && std::memcmp(after.data(), before.data(), 4 * after.size()) != 0)) {
      std::abort();
    }
  }
  // The tuned model still writes and reads back.
  std::vector<u8> out(model.getBinaryModelSize());
  KenvarSoundModel back;
  if (model.writeTo(out.data()) != 0 || back.readFrom(out.data(), static_cast<u32>(out.size())) != 0) std::abort();

  // The same through the exported function, into a capacity taken from the input around the
  // tuned size: the builder's answer and bytes, 21 when short, the buffer untouched on failure.
  const std::vector<u8> modelInput(data + 2 + 2u * n, data + size);
  std::vector<u8> modelBytes = modelInput;
  const i64 capacity = std::max<i64>(1, static_cast<i64>(out.size()) + static_cast<i64>(n % 9) - 4);
  std::vector<u8> apiOut(static_cast<size_t>(capacity), 0xC3);
  kenvar_model_type in{modelBytes.data(), static_cast<u32>(modelBytes.size())};
  kenvar_model_type o{apiOut.data(), static_cast<u32>(apiOut.size())};
  kenvar_user_recording rec{pcm.data(), n};
  const u32 api = tuneUserDefinedKeywordModelThreshold(&in, name, &rec, &o);
  u32 expected = n == 0 ? 2u : st;
  if (expected == 0 && apiOut.size() < out.size()) expected = 21;
  if (api != expected || modelBytes != modelInput) std::abort();
  if (api == 0 ? std::memcmp(apiOut.data(), out.data(), out.size()) != 0
               : apiOut != std::vector<u8>(apiOut.size(), 0xC3)) {
    std::abort();
  }
  return 0;
}
