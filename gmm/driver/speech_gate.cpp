/*
 * Scores a 16-value feature frame against a classifier's components and turns the score into pass
 * or reject. Each component's squared distance goes through an exponential and a weight, and the
 * saturating sum becomes the record's confidence. Init must run before process, because it
 * supplies the classifier and the threshold.
 */
#include "gmm/driver/speech_gate.h"

#include "core/base/bytes.h"
#include "core/fixed/fixed_approx.h"
#include "core/fixed/fixed_basic.h"

namespace {

using kv::fx::detail::sat32;

i16 rd16(const u8* p, u32 at) { return kv::load_le<i16>(p + at); }

}  // namespace

extern "C" {

u32 SwMad_init(_SwMadDataType* record, u32 threshold, const u8* classifier) {
  if (record == nullptr) return gmm::gate::kOk;
  record->threshold = static_cast<i32>(threshold);
  record->classifier = classifier;
  record->confidence = 0;
  return gmm::gate::kOk;
}

u32 SwMad_init_default(_SwMadDataType* record) {
  return SwMad_init(record, static_cast<u32>(gmm::kSwMadDefaultThreshold), binary_classifier_map);
}

u32 SwMad_reinit(_SwMadDataType*) { return gmm::gate::kOk; }

u32 SwMad_process(_SwMadDataType* record, const i16* features) {
  if (record == nullptr || features == nullptr) return gmm::gate::kPass;
  i32 score = 0;
  BinaryClassifier_compute_score(record->classifier, features, &score);
  record->confidence = score;
  return score < record->threshold ? gmm::gate::kReject : gmm::gate::kPass;
}

u32 SwMad_get_confidence(_SwMadDataType* record, u32* score) {
  if (record != nullptr && score != nullptr) *score = static_cast<u32>(record->confidence);
  return gmm::gate::kOk;
}

u32 BinaryClassifier_init(const u8*) { return gmm::gate::kOk; }
u32 BinaryClassifier_reinit(const u8*) { return gmm::gate::kOk; }

u32 BinaryClassifier_compute_score(const u8* c, const i16* x, i32* score) {
  if (score == nullptr) return gmm::gate::kOk;
  *score = 0;
  if (c == nullptr || x == nullptr) return gmm::gate::kOk;
  // No length is passed in, so the count is relied on: 20 components need 80 + 20 x 40 = 880
  // bytes. A count of zero or less scores 0.
  const i32 count = kv::load_le<i32>(c);
  const i32 gamma = rd16(c, 10);
  i32 total = 0;
  for (i32 n = 0; n < count; ++n) {
    const u32 comp = gmm::kClassifierHeaderBytes + static_cast<u32>(n) * gmm::kClassifierComponentBytes;
    i64 d = 0;
    for (u32 i = 0; i < 16; ++i) {
      const i16 u = static_cast<i16>(static_cast<u16>(x[i] - rd16(c, 48 + 2 * i)));
      const i32 centre = sat32(i64{rd16(c, comp + 8 + 2 * i)} * 4096);
      const i64 t = sat32(i64{u} * rd16(c, 16 + 2 * i) - centre);
      const i64 t2 = t * t;
      // 2^47 >> 16 is 2^31, one more than an i32 holds, so squares from there up are capped.
      const i64 q = t2 >= (i64{1} << 47) ? 0x7FFFFFFF : (t2 >> 16);
      d = d + q > 0x7FFFFFFF ? 0x7FFFFFFF : d + q;
    }
    const i64 a = (-(i64{gamma} * d)) >> 20;
    i32 e;
    // Exponents outside these two bounds never reach exp_compute. As d is not negative, only a
    // negative gamma can lead here.
    if (a > 363409) {
      e = 0x7FFFFFFF;
    } else if (a < -1090227) {
      e = 0;
    } else {
      e = exp_compute(static_cast<i32>(a), 15, 8, 11819);
    }
    // Weights are Q12: 4096 keeps e as it is, and -2048 subtracts half of it.
    const i32 contribution = sat32((i64{e} * rd16(c, comp)) >> 12);
    total = sat32(i64{total} + contribution);
  }
  *score = total;
  return gmm::gate::kOk;
}

}  // extern "C"
