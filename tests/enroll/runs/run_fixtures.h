// Fixtures of the run, table and training tests: a model object over builder bytes, a cleared
// parameter store for a test's duration and speech-like recordings.
#pragma once

#include <utility>
#include <vector>

#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "ParamParser.h"
#include "support/gmm_engine_fixture.h"

namespace runtest {

struct Loaded {
  explicit Loaded(std::vector<u8> b) : bytes(std::move(b)) { rc = m.readFrom(bytes.data(), static_cast<u32>(bytes.size())); }
  std::vector<u8> bytes;
  KenvarSoundModel m;
  u32 rc;
};

struct StoreGuard {
  StoreGuard() { ParamParserSingleton::destroyInstance(); }
  ~StoreGuard() { ParamParserSingleton::destroyInstance(); }
  ParamParser* store() { return ParamParserSingleton::getInstance(); }
};

inline KenvarUserRecording speech(u32 frames, u32 seed = 3) {
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * frames, seed);
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

}  // namespace runtest
