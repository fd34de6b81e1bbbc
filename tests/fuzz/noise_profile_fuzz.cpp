// Noise profiles and the augmentation plan on untrusted input: the bytes hold a parameter blob
// (decoded into the store), an augmentation record and a short recording. Every prefix goes
// through createNoiseProfiles and every purpose through mixNoise, with and without the record.
//
// Input: u8 flags (bit 0 normalise, bits 1-2 augment count), u16 blob length, the blob, 548
// record bytes (zero-filled when short), then 16-bit samples (at most 4000).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ParamParser.h"
#include "enroll/plan/noise_plan.h"
#include "support/fuzz_seeds.h"
#include "support/param_blob.h"

namespace {

// Samples beyond this count are ignored, which limits the cost of mixing both recordings for every
// purpose.
constexpr size_t kMaxSamples = 4000;
const char* const kPrefixes[] = {"NOISE_FOR_ZAD", "NOISE_FOR_UDK", "NOISE_FOR_UDK_KEYWORD"};

// Writes the layout that LLVMFuzzerTestOneInput reads back, so the two have to change together.
// The length is two bytes, low byte first, so a blob must not exceed 65535 bytes.
std::vector<u8> input(const std::vector<u8>& blob, const ada_params& ada, u8 flags, size_t samples) {
  std::vector<u8> in;
  in.push_back(flags);
  in.push_back(static_cast<u8>(blob.size()));
  in.push_back(static_cast<u8>(blob.size() >> 8));
  in.insert(in.end(), blob.begin(), blob.end());
  const u8* a = reinterpret_cast<const u8*>(&ada);
  in.insert(in.end(), a, a + sizeof ada);
  for (size_t i = 0; i < samples; ++i) {
    // The subtraction is unsigned and wraps for small remainders. Narrowing to short brings back
    // the intended value from -3000 to 3000, so i = 0 gives -3000 and i = 1 gives -2023.
    const short s = static_cast<short>((i * 977) % 6001 - 3000);
    in.push_back(static_cast<u8>(s));
    in.push_back(static_cast<u8>(static_cast<u16>(s) >> 8));
  }
  return in;
}

// Stores n noises under one prefix. Noise i has 600 + 300 * i samples and i + 1 SNR values, each 6
// + i, so n = 3 gives lengths 600, 900, 1200 and lists of 1, 2, 3.
void addProfiles(ParamParser& p, const char* prefix, int n, bool consistent) {
  std::vector<zeb::string_t> names;
  std::vector<int> counts;
  for (int i = 0; i < n; ++i) {
    names.emplace_back((std::string("hum_") + std::to_string(i)).c_str());
    counts.push_back(i + 1);
  }
  p.setStringArray(prefix, names.data(), static_cast<u32>(names.size()));
  // When consistent is false the last count is left out, so three names come with two counts.
  p.setInt32Array((std::string(prefix) + "_num_snr_per_noise").c_str(), counts.data(),
                  static_cast<u32>(counts.size() - (consistent ? 0 : 1)));
  for (int i = 0; i < n; ++i) {
    std::vector<short> noise(600 + 300 * static_cast<size_t>(i));
    for (size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<short>((k * 31 + static_cast<size_t>(i)) % 801 - 400);
    // Samples are keyed by the bare noise name, without the prefix. Prefixes therefore share
    // hum_0, which holds the same samples each time because they depend on i alone.
    p.setInt16Array(names[static_cast<size_t>(i)].c_str(), noise.data(), static_cast<u32>(noise.size()));
    std::vector<float> snrs(static_cast<size_t>(i) + 1, 6.0f + static_cast<float>(i));
    p.setFloatArray((std::string(prefix) + "_snr_per_noise_" + std::to_string(i)).c_str(), snrs.data(),
                    static_cast<u32>(snrs.size()));
  }
}

void writeSeeds(const char* dir) {
  ada_params none;
  // input() copies the record byte by byte, so everything starts at zero rather than at whatever
  // the stack held.
  std::memset(&none, 0, sizeof none);
  ada_params all = none;
  all.noiseEnable[0] = all.noiseEnable[2] = 1;
  all.numSnrPerNoise[0] = 2;
  all.snrPerNoise[0][0] = 5;
  all.snrPerNoise[0][1] = 15;
  // Entry 2 announces 11 SNRs without setting any of their values, unlike entry 0, whose count of
  // 2 matches the values given.
  all.numSnrPerNoise[2] = 11;
  all.numCleanRepeat = 1;
  all.pitchUp = all.tempoChange = all.levelShift = all.reverb = 1;

  ParamParser store;
  addProfiles(store, "NOISE_FOR_ZAD", 2, true);
  addProfiles(store, "NOISE_FOR_UDK", 1, true);
  addProfiles(store, "NOISE_FOR_UDK_KEYWORD", 3, false);
  store.setInt32("num_clean_repeat_zad", 2);
  const std::vector<u8> blob = kenvar_test::serializeParams(store);
  // The flag bytes cover the augment counts: 0x02 and 0x03 mean 1, 0x04 means 2 and 0x06 means 3.
  // Only 0x03 also turns normalising on.
  kvtest::write_seed(dir, "store_profiles", input(blob, none, 0x02, 1200));
  kvtest::write_seed(dir, "store_profiles_record", input(blob, all, 0x03, 1000));
  kvtest::write_seed(dir, "empty_store_record", input({}, all, 0x04, 900));
  kvtest::write_seed(dir, "no_samples", input(blob, none, 0x06, 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const u8 flags = data[0];
  size_t at = 3;
  // The stated length is cut to what is left after the three header bytes. A 10-byte input that
  // claims 500 gets a 7-byte blob and leaves nothing for the record or samples.
  const size_t blobSize = std::min<size_t>(static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8), size - at);
  std::vector<u8> blob(data + at, data + at + blobSize);
  at += blobSize;
  ada_params ada;
  // Cleared first so that a record cut short by the input keeps zeros in its remaining fields.
  std::memset(&ada, 0, sizeof ada);
  const size_t adaBytes = std::min(sizeof ada, size - at);
  std::memcpy(&ada, data + at, adaBytes);
  at += adaBytes;
  // Halving drops an odd last byte, so each sample copied has both its bytes.
  const size_t samples = std::min((size - at) / 2, kMaxSamples);
  std::vector<short> pcm(samples);
  if (samples != 0) std::memcpy(pcm.data(), data + at, samples * 2);

  // data() of an empty vector may be null, so an empty blob is passed as the address of this byte
  // with size 0.
  u8 none = 0;
  ParamParserSingleton::createInstance(blob.empty() ? &none : blob.data(), static_cast<u32>(blob.size()));
  // Clean repeats come from the store or the record: keep them small.
  if (ada.numCleanRepeat > 3) ada.numCleanRepeat = 3;
  for (const char* prefix : kPrefixes) {
    zeb::vector<KenvarNoiseProfile> profiles;
    const u32 r = xmo::createNoiseProfiles(prefix, profiles);
    // A failed call must leave the profile list empty, so no partly built profiles are handed
    // back.
    if (r != 0 && profiles.size() != 0) std::abort();
  }
  zeb::vector<KenvarUserRecording> recordings;
  recordings.resize(2);
  recordings[0] = KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));  // may be empty
  // Starts at the same sample as the first recording but has half its length. With 0 or 1 samples
  // it is empty.
  recordings[1] = KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size() / 2));
  zeb::vector<float> snrs;
  // The flag byte doubles as a signed SNR, so the upper bits change the level without touching the
  // mixing options. For example, 0xF6 becomes -10.
  snrs.push_back(static_cast<float>(static_cast<i8>(flags)));
  const ParamParser* store = ParamParserSingleton::getInstance();
  for (u32 purpose = 0; purpose <= 4; ++purpose) {
    for (ada_params* record : {static_cast<ada_params*>(nullptr), &ada}) {
      // Clean repeats from the store: skip inputs that ask for many.
      if (record == nullptr && (store->getInt32("num_clean_repeat_zad", 0) > 3 ||
                                store->getInt32("num_clean_repeat_udk", 1) > 3 ||
                                store->getInt32("num_clean_repeat_udk_keyword", 0) > 3)) {
        // Skips only the run without a record. The run with &ada follows, with its own repeat
        // count limited above.
        continue;
      }
      zeb::vector<KenvarUserRecording> out;
      const u32 r = xmo::mixNoise(static_cast<xmo::kenvar_noise_mix_purpose>(purpose), recordings, out, flags & 1u,
                                  (flags >> 1) & 3u, record, snrs);
      // A non-zero result is accepted in one case only: purpose 4, no record and an empty output
      // list. The same purpose with a record must succeed.
      if (r != 0 && (record != nullptr || purpose <= 3 || out.size() != 0)) std::abort();
      for (unsigned long i = 0; i < out.size(); ++i) {
        // An output recording that reports samples must own a buffer for them. One with zero
        // samples may have none.
        if (out[i].numSamples != 0 && out[i].samples.get() == nullptr) std::abort();
      }
    }
  }
  // Ends the store created for this input, so the next one starts from its own blob. There is no
  // return between the two calls that would leave it behind.
  ParamParserSingleton::destroyInstance();
  return 0;
}
