// End-point detection and the noise mixer on arbitrary input: the first 64 bytes are the
// parameter record, the next 8 choose the detector's filter keys and the mixer's arguments, the
// rest is PCM. Nothing may touch memory outside the buffers it is given.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "EndPointDetection.h"
#include "NoiseMixer.h"
#include "ParamParser.h"
#include "support/fuzz_seeds.h"

namespace {

constexpr size_t kRecord = 64;
constexpr size_t kPrefix = 8;
// Caps the PCM at 64000 bytes, so whatever follows byte 64072 of an input has no effect.
constexpr u32 kMaxSamples = 32000;

// Pops after every full frame until the call stops returning 3, then again after Finalize, so
// results are taken both while audio arrives and at the end. The params must outlive the local
// detector, which is given the pointer.
void runOnline(endpoint_detector_param_type* params, std::vector<short>& pcm) {
  EndPointDetection d;
  d.Initialize(params);
  int b = 0, e = 0;
  float snr = 0.0f;
  for (size_t f = 0; f + 160 <= pcm.size(); f += 160) {
    d.ProcessFrame(pcm.data() + f, 160);
    while (d.PopSegmentPositionsOnline(&b, &e, &snr) == 3) {
    }
  }
  // One more frame of irregular length, 1 to 160 samples, from the start of the PCM: 500 samples
  // give 500 % 160 + 1 = 21. Under 160 samples that sum would run one past the end, so the whole
  // PCM is passed instead.
  if (!pcm.empty()) d.ProcessFrame(pcm.data(), static_cast<int>(pcm.size() % 160 + 1 < pcm.size() ? pcm.size() % 160 + 1 : pcm.size()));
  d.Finalize();
  while (d.PopSegmentPositionsOnline(&b, &e, &snr) == 3) {
  }
}

// Bits 1, 2, 4 and 8 of choice[4] set the last argument of the first mix, tempo, pitch and reverb
// calls independently.
void runMixer(const u8* choice, const KenvarUserRecording& rec) {
  const u32 n = rec.numSamples;
  const KenvarUserRecording speech(rec.samples.get(), n / 2);
  const KenvarUserRecording noise(n / 2 > 0 ? rec.samples.get() + n / 2 : nullptr, n - n / 2);
  // choice[3] is read as signed: byte 246 passes -10.
  NoiseMixer::MixNoise(speech, noise, static_cast<float>(static_cast<i8>(choice[3])), choice[4] & 1);
  NoiseMixer::MixNoise(rec, noise, 10.0f, 0);
  NoiseMixer::getTempoShiftedSample(rec, 0.5f + choice[5] / 255.0f, choice[4] & 2);
  const KenvarUserRecording head(rec.samples.get(), n < 4000 ? n : 4000);
  // choice[6] feeds two arguments: 200 gives 201 here and 200 % 17 = 13 further on.
  NoiseMixer::getPitchShiftedSample(head, const_cast<double*>(pitch_shift_filter_default),
                                    static_cast<unsigned short>(1 + choice[6] % 420),
                                    static_cast<unsigned short>(choice[7] % 17), static_cast<unsigned short>(choice[6] % 17),
                                    choice[4] & 4);
  NoiseMixer::getReverbSample(rec, choice[4] & 8);
  NoiseMixer::getLevelShiftedSample(rec);
  NoiseMixer::getNormalizedSample(rec);
  NoiseMixer::GetPowerSignal(rec);
  // n is unsigned, so without this guard n - 159 could wrap. The copy holds 1 sample at n = 160
  // and 80 from n = 239 on, and still fits at offset 159 of the recording.
  if (n >= 160) {
    std::vector<short> b(rec.samples.get(), rec.samples.get() + (n - 159 < 80 ? n - 159 : 80));
    NoiseMixer::GetBestIdx(rec.samples.get(), b.data(), static_cast<int>(b.size()));
  }
}

}  // namespace

// Seeds: the batch and online default records, a few filter and mixer choices, and a second of
// low noise with a tone burst in the middle.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  std::vector<short> pcm(16000);
  u32 noise = 12345;
  for (size_t i = 0; i < pcm.size(); ++i) {
    // A fixed start value makes the noise, -32 to 31, identical on every run.
    noise = noise * 1103515245u + 12345u;
    const double tone = i >= 5000 && i < 11000 ? 8000.0 * std::sin(0.2 * static_cast<double>(i)) : 0.0;
    pcm[i] = static_cast<short>(tone + static_cast<double>(static_cast<i32>(noise >> 16) % 64 - 32));
  }
  endpoint_detector_param_type* records[2] = {EndPointDetection::createDefaultEpdParamsForBatch(),
                                               EndPointDetection::createDefaultEpdParamsForOnline()};
  // The second row stores count 20 (0x85 % 7 = 0) and four taps; the third stores count 0 and no
  // taps.
  static const u8 kChoices[3][kPrefix] = {{0, 0, 0, 0, 0, 0, 0, 0}, {0x85, 3, 30, 10, 15, 128, 7, 3}, {0x80, 0, 0, 246, 8, 40, 200, 16}};
  int n = 0;
  for (endpoint_detector_param_type* r : records) {
    for (const u8* choice : kChoices) {
      std::vector<u8> bytes(kRecord + kPrefix + pcm.size() * 2);
      if (r != nullptr) std::memcpy(bytes.data(), r, kRecord);
      std::memcpy(bytes.data() + kRecord, choice, kPrefix);
      std::memcpy(bytes.data() + kRecord + kPrefix, pcm.data(), pcm.size() * 2);
      kvtest::write_seed(dir, "epd_" + std::to_string(n++), bytes);
    }
    delete r;
  }
  ParamParserSingleton::destroyInstance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  u8 record[kRecord] = {};
  if (size > 0) std::memcpy(record, data, size < kRecord ? size : kRecord);
  u8 choice[kPrefix] = {};
  if (size > kRecord) std::memcpy(choice, data + kRecord, size - kRecord < kPrefix ? size - kRecord : kPrefix);
  const size_t head = kRecord + kPrefix;
  std::vector<short> pcm;
  if (size > head) {
    // An odd last byte is dropped, so 73 bytes of input still give empty PCM.
    pcm.resize(std::min<size_t>((size - head) / 2, kMaxSamples));
    if (!pcm.empty()) std::memcpy(pcm.data(), data + head, pcm.size() * 2);
  }

  // Filter keys: a tap count (built-in, negative, over the limit, or small) and a short array.
  ParamParser* store = ParamParserSingleton::getInstance();
  static const int kCounts[] = {20, -3, 0, 1, 5, 33, 2000};
  // The count is independent of the array length below, so 2000 can meet an array of one to eight
  // taps.
  if (choice[0] & 0x80) store->setInt32("end_point_detection_fir_num_fir_filter_tab", kCounts[choice[0] % 7]);
  if (choice[1] != 0) {
    float taps[8];
    for (int i = 0; i < 8; ++i) taps[i] = static_cast<float>(static_cast<i8>(choice[(i + 2) % kPrefix])) / 64.0f;
    store->setFloatArray("end_point_detection_fir", taps, 1 + choice[1] % 8);
  }

  endpoint_detector_param_type* batch = EndPointDetection::createEpdParamsForBatch(record);
  const KenvarUserRecording rec(pcm.empty() ? nullptr : pcm.data(), static_cast<u32>(pcm.size()));
  // The same record serves the splitter and then the online detector, so it is deleted only after
  // both.
  KenvarUserRecordingSpliter::split(rec, batch, static_cast<i8>(choice[2]));
  runOnline(batch, pcm);
  delete batch;
  runMixer(choice, rec);
  // Drops the keys stored above; left in place, they would carry into the next input and make its
  // result depend on run order.
  ParamParserSingleton::destroyInstance();
  return 0;
}
