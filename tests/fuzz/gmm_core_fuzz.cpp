// The detection cores on arbitrary keyword models: the input is the model for both forms of the
// fixed core's initialisation and for the float core (directly, and converted to FEx when it is a
// version-5 model). Where a core starts, a few hundred frames of PCM taken from the input bytes
// run through it, with the result readers after each frame.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KenvarSoundModel_FEx.h"
#include "RudirEredaz2Core.h"
#include "gmm/driver/engine_records.h"
#include "support/fuzz_seeds.h"
#include "support/gmm_model_builder.h"
#include "support/model_builder.h"

namespace {

constexpr int kFrames = 300;

// 160-sample frames cut cyclically from the input bytes.
struct Pcm {
  Pcm(const u8* data, size_t size) : samples(160 * kFrames) {
    for (size_t i = 0; i < samples.size(); ++i) {
      const size_t at = size == 0 ? 0 : (2 * i) % size;
      const u8 lo = size == 0 ? 0 : data[at];
      const u8 hi = size == 0 ? 0 : data[(at + 1) % size];
      samples[i] = static_cast<i16>(static_cast<u16>(lo | (hi << 8)));
    }
  }
  short* frame(int f) { return samples.data() + 160 * f; }
  std::vector<i16> samples;
};

void run_fixed(RudirEredaz2Core& core, Pcm& pcm) {
  const u32 K = core.model.v5.configuration.configuration_number_keywords;
  for (int f = 0; f < kFrames; ++f) {
    short* ch[1] = {pcm.frame(f)};
    core.processOneFrame(ch, 160);
    core.getResult();
    for (u32 k = 0; k <= K; ++k) {
      core.getLatestKeywordScore(static_cast<int>(k));
      core.getLatestKeywordScoreIndex(static_cast<int>(k));
      core.getKeywordLength(static_cast<int>(k));
    }
    core.getLatestUserScore(0);
    core.getDetectedKeywordLength();
    if (core.getEngineStatus() == 2) {
      core.getResultEnd();
      core.reinitialize();
    }
  }
  core.processOneFrame(nullptr, 0);
}

void run_float(fRudirEredaz2Core& core, Pcm& pcm) {
  for (int f = 0; f < kFrames; ++f) {
    core.processOneFrame(pcm.frame(f), 160);
    core.getLatestKeywordScore();
    core.getLatestUserScore();
    core.getKeywordLength(0);
    if (core.getEngineStatus() == 2 || core.getEngineStatus() == 4) {
      core.getResultEnd();
      core.reinitialize();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  kvtest::write_sample_seeds(dir, "gmm_core_");
  kvtest::GmmRecipe recipe;
  recipe.keywords = 2;
  recipe.states = 6;
  recipe.physical_states = 12;
  recipe.users = 1;
  const std::vector<u8> v5 = kvtest::gmm_model(recipe).bytes();
  kvtest::write_seed(dir, "gmm_core_users", v5);
  std::vector<u8> copy = v5;
  KenvarSoundModel_FEx fex;
  if (fex.readFrom(copy.data(), static_cast<u32>(copy.size())) == 0) {
    kvtest::write_seed(dir, "gmm_core_fex", std::vector<u8>(fex.getBuffer(), fex.getBuffer() + fex.getBufferSize()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * 1000000) return 0;
  std::vector<u8> input(data, data + size);  // exact size: any read past the input is caught
  const u32 n = static_cast<u32>(size);
  Pcm pcm(data, size);
  std::vector<u8> enables(512, 1);
  const RudirEredaz2Core::_tag_KeywordSensitivity overrides[] = {{"hello there", 150}, {"wake up", 10}};
  RudirEredaz2Core::_tag_InitializeParameters p{};
  p.gain = 256;
  p.model = input.data();
  p.modelSize = n;
  p.mode = size > 0 ? static_cast<u8>((data[size - 1] & 0x0B) | 1) : 3;
  p.overrideCount = 2;
  p.overrides = overrides;
  p.pairSensitivity = 40;
  p.enables = enables.data();

  bool fixed_ok = false;
  {
    RudirEredaz2Core core;
    if (core.initialize(p) == 0) {
      fixed_ok = true;
      run_fixed(core, pcm);
    }
    u8 sensitivities[4] = {10, 90, 50, 50};
    const RudirEredaz2Core::_tag_RevisiedInitializeParameters r{input.data(), n, p.mode, 4, sensitivities};
    if (core.initialize(r) == 0) run_fixed(core, pcm);
  }
  {
    // The same choices in the float core's own record.
    fRudirEredaz2Core::_tag_InitializeParameters f{p.gain,          p.model,           p.modelSize,
                                                   p.mode,          p.overrideCount,   p.overrides,
                                                   p.pairSensitivity, p.keywordEndMask, p.enables};
    fRudirEredaz2Core core;
    if (core.initialize(f) == 0) run_float(core, pcm);
    if (fixed_ok) {
      KenvarSoundModel_FEx fex;
      if (fex.readFrom(input.data(), n) == 0) {
        std::vector<u8> converted(fex.getBuffer(), fex.getBuffer() + fex.getBufferSize());
        f.model = converted.data();
        f.modelSize = static_cast<u32>(converted.size());
        if (core.initialize(f) == 0) run_float(core, pcm);
      }
    }
  }
  return 0;
}
