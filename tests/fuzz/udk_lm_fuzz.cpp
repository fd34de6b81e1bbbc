// Arbitrary bytes as a user-defined-keyword language model: whole-blob validation, then the
// laying overloads of both GMM sets and the decoder (safe on any bytes); when accepted, a free
// decode and a forced alignment of a few frames taken from the input. The keyword builder's init
// must agree with the validation; an initialised builder decodes a short recording made from
// the input and writes mock keywords, whose models must read back.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FstDecoder.h"
#include "Gmms.h"
#include "KenvarSoundModel.h"
#include "LanguageModelParser.h"
#include "UserDefinedKeywordCreator.h"
#include "support/fuzz_seeds.h"
#include "support/udk_lm_writer.h"

namespace {

void writeSeeds(const char* dir) {
  kvtest::write_seed(dir, "free_loop_silence", kvtest::udk_write(kvtest::udk_free_loop_model(4, 2, true, 1)));
  kvtest::write_seed(dir, "free_loop", kvtest::udk_write(kvtest::udk_free_loop_model(3, 1, false, 2)));
  kvtest::UdkLanguageModel lm = kvtest::udk_free_loop_model(3, 1, false, 3);
  lm.fst = kvtest::udk_linear_fst({1, 2, 3}, 4);
  kvtest::write_seed(dir, "linear", kvtest::udk_write(lm));
  for (kvtest::UdkCorruption c : kvtest::udk_all_corruptions()) {
    kvtest::write_seed(dir, std::string("broken_") + kvtest::udk_corruption_name(c),
                       kvtest::udk_write(kvtest::udk_free_loop_model(3, 1, true, 4), c));
  }
}

// A model written by the builder must read back with its one keyword.
void checkWritten(u32 status, const KenvarSoundModel& m) {
  if (status != 0) return;
  std::vector<u8> bytes(m.getBinaryModelSize());
  KenvarSoundModel back;
  if (m.writeTo(bytes.data()) != 0 || back.readFrom(bytes.data(), static_cast<u32>(bytes.size())) != 0 ||
      back.getNumKeywords() != 1) {
    std::abort();
  }
}

void builderSteps(UserDefinedKeywordCreator& creator, const uint8_t* data, size_t size) {
  // 40 frames of samples from the input: enough to leave the feature normaliser.
  std::vector<short> pcm(40 * 160);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>((data[i % size] - 128) * 64 + static_cast<int>(i % 97) * 8);
  zeb::vector<KenvarUserRecording> recordings;
  recordings.push_back(KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size())));
  zeb::vector<int> labels;
  creator.getLongestStateSequence(recordings, labels);
  for (int l : labels) {
    if (l <= 0 || l >= creator.gmms1->numStates()) std::abort();
  }
  char name[] = "hello there";
  KenvarSoundModel fromCount, fromRecordings;
  checkWritten(creator.createMockUserDefinedKeyword(1 + static_cast<unsigned>(size % 4), fromCount, name, nullptr), fromCount);
  checkWritten(creator.createMockUserDefinedKeyword(recordings, fromRecordings, name, nullptr), fromRecordings);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  std::vector<u32> words(size / 4 + 2, 0u);
  u8* blob = reinterpret_cast<u8*>(words.data());
  if (size != 0) std::memcpy(blob, data, size);
  const u8* end = blob + size;
  const bool accepted = LanguageModelParser::validate(blob, size);

  LanguageModelParser parser;
  if (size >= 8) parser.parsing(blob);
  if (size < 16) {
    if (accepted) std::abort();
    return 0;
  }
  Gmms set1, set2;
  u8* p = set1.init(blob + 16, end);
  u8* q = p != nullptr ? set2.init(p, end) : nullptr;
  FstDecoder decoder;
  decoder.setScorer(p != nullptr ? &set1 : nullptr);
  const int loaded = q != nullptr ? decoder.init(q, end, -5.0f, 1.0f) : 1;
  const bool magic = std::memcmp(blob, LanguageModelParser::MagicNumber, 8) == 0;
  if (accepted != (magic && loaded == 0 && set2.numStates() >= 2)) std::abort();
  UserDefinedKeywordCreator creator;
  kenvar_language_model_type record{const_cast<u8*>(data), static_cast<u32>(size)};
  if (creator.init(&record, -5.0f, 1.0f, 12.0f) != accepted) std::abort();
  if (!accepted) return 0;
  builderSteps(creator, data, size);

  // A few frames taken from the input bytes.
  const int frames = 1 + static_cast<int>(size % 6);
  std::vector<std::vector<float>> x(static_cast<size_t>(frames), std::vector<float>(39));
  for (int t = 0; t < frames; ++t) {
    for (int d = 0; d < 39; ++d) x[static_cast<size_t>(t)][static_cast<size_t>(d)] = static_cast<float>(data[(static_cast<size_t>(t) * 39 + static_cast<size_t>(d)) % size]) / 16.0f - 8.0f;
  }
  std::vector<int> labels, starts;
  kvtest::udk_decode(decoder, x, labels, starts);
  for (int l : labels) {
    if (l <= 0 || l >= set1.numStates() || decoder.getSpell(l) == nullptr) std::abort();
  }
  if (labels.empty() && set1.numStates() > 1) labels.push_back(1 + static_cast<int>(data[size - 1]) % (set1.numStates() - 1));
  zeb::vector<int> seq;
  seq.assign(labels.data(), labels.data() + labels.size());
  FstDecoder* aligner = FstDecoder::buildFstFromLabel(&decoder, seq);
  if (aligner != nullptr) {
    std::vector<int> got, at;
    kvtest::udk_decode(*aligner, x, got, at);
    if (got.size() > labels.size()) std::abort();
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != labels[i] || (i > 0 && at[i] <= at[i - 1])) std::abort();
    }
    delete aligner;
  }
  return 0;
}
