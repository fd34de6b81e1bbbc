// Recording checks, keyword end, enrollment size and enrollment on arbitrary recordings.
// Input: u8 model (mod 4: keyword model, GMM container, neural container, model bytes from the
// input after a u32 length), u8 flags (bit 0 install block 8 from the next 760 bytes, bit 1 noisy,
// bit 2 a null end-point record, bits 3-7 its SNR threshold), u8 count (mod 5), then per recording a u16 sample count
// (0xFFFF: a null entry) and the rest of the input as PCM, shared in order and zero-padded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ParamParser.h"
#include "api/enrollment/enrollment_fixtures.h"
#include "enroll/epd_signals.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/container_builder.h"
#include "support/firing_model.h"
#include "support/fuzz_seeds.h"
#include "support/override_fixtures.h"

namespace {

constexpr u32 kMaxSamples = 24000;
constexpr u16 kNullEntry = 0xFFFF;

std::vector<u8> keyword_model() { return kvtest::firing_model(1); }
std::vector<u8> gmm_container() {
  return kvtest::ContainerBuilder().spell("hello there").add(1, kvtest::firing_model()).add(2, kvtest::opaque_blob(20)).build();
}
std::vector<u8> neural_container() {
  return kvtest::ContainerBuilder().spell("hello there").add(1, kvtest::opaque_blob(64), 5).add(16, kvtest::firing_model()).build();
}

struct Reader {
  const u8* p;
  size_t n;
  size_t at = 0;
  u32 take(size_t bytes) {
    u32 v = 0;
    for (size_t i = 0; i < bytes && at < n; ++i, ++at) v |= static_cast<u32>(p[at]) << (8 * i);
    return v;
  }
};

void append_u16(std::vector<u8>& out, u32 v) {
  out.push_back(static_cast<u8>(v));
  out.push_back(static_cast<u8>(v >> 8));
}

std::vector<u8> seed(u8 model, u8 flags, const std::vector<std::vector<i16>>& recordings, bool nullEntry) {
  std::vector<u8> s = {model, flags, static_cast<u8>(recordings.size() + (nullEntry ? 1 : 0))};
  if ((flags & 1) != 0) {
    std::vector<u8> block = kvtest::training_block(0);
    kvtest::put<u32>(block, 0, 30);
    kvtest::put<u32>(block, 12, 1);
    kvtest::put<u32>(block, 112, 1);
    kvtest::put<float>(block, 28 + 12, 10.0f);
    s.insert(s.end(), block.begin(), block.end());
  }
  for (const auto& r : recordings) append_u16(s, static_cast<u32>(r.size()));
  if (nullEntry) append_u16(s, kNullEntry);
  for (const auto& r : recordings) {
    const u8* b = reinterpret_cast<const u8*>(r.data());
    s.insert(s.end(), b, b + 2 * r.size());
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  std::vector<std::vector<i16>> three;
  for (int i = 0; i < 3; ++i) three.push_back(kenvar_test::burstSignal(120, {{30 + 5 * i, 50, 3000.0}}));
  int n = 0;
  for (u8 model : {0, 1, 2})
    for (u8 flags : {0, 1, 6}) kvtest::write_seed(dir, "recordings_" + std::to_string(n++), seed(model, flags, three, false));
  kvtest::write_seed(dir, "recordings_" + std::to_string(n++), seed(0, 0, three, true));
  std::vector<u8> m = keyword_model();
  std::vector<u8> own = {3};
  for (int i = 0; i < 4; ++i) own.push_back(static_cast<u8>(m.size() >> (8 * i)));
  own.insert(own.end(), m.begin(), m.end());
  const std::vector<u8> rest = seed(0, 2, {three[0]}, false);
  own.insert(own.end(), rest.begin() + 1, rest.end());
  kvtest::write_seed(dir, "recordings_" + std::to_string(n++), own);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvtest::reset_override_state();
  ParamParserSingleton::getInstance()->setFloat("xmo_zad_abnormal_user_score_ratio_threshold", 10.0f);
  Reader in{data, size};
  std::vector<u8> model;
  switch (in.take(1) % 4) {
    case 0: model = keyword_model(); break;
    case 1: model = gmm_container(); break;
    case 2: model = neural_container(); break;
    default: {
      const u32 len = std::min<u32>(in.take(4), static_cast<u32>(size - std::min(size, in.at)));
      model.assign(data + in.at, data + in.at + len);
      in.at += len;
    }
  }
  const u32 flags = in.take(1);
  const u32 count = in.take(1) % 5;
  if ((flags & 1) != 0) {
    std::vector<u8> block(kvtest::kTrainingBlockBytes, 0);
    for (u8& b : block) b = static_cast<u8>(in.take(1));
    // The detector's own settings stay the defaults; the SNR threshold comes from the input.
    kenvar_epd_params blockEpd = enrolltest::batch_epd(0.0f);
    std::memcpy(&blockEpd.snrThresholds, block.data() + 28 + 12, sizeof(float));
    std::memcpy(block.data() + 28, &blockEpd, sizeof blockEpd);
    // Each clean repeat is a whole copy of every recording, as many as the caller asks for: a few
    // suffice here (the input could ask for 2^31).
    const size_t repeats = offsetof(kenvar_training_overrides, augmentation) + offsetof(ada_params, numCleanRepeat);
    i32 n = 0;
    std::memcpy(&n, block.data() + repeats, 4);
    n %= 4;
    std::memcpy(block.data() + repeats, &n, 4);
    xmoSet(nullptr, XMO_ID_TRAINING_OVERRIDES, block.data(), static_cast<u32>(block.size()));
  }
  std::vector<u32> lengths;
  for (u32 i = 0; i < count; ++i) lengths.push_back(in.take(2));
  std::vector<std::vector<i16>> pcm;
  std::vector<kenvar_user_recording> records(count);
  std::vector<kenvar_user_recording*> ptrs;
  for (u32 i = 0; i < count; ++i) {
    if (lengths[i] == kNullEntry) {
      ptrs.push_back(nullptr);
      continue;
    }
    std::vector<i16> r(std::min(lengths[i], kMaxSamples), 0);
    for (i16& s : r) s = static_cast<i16>(in.take(2));
    pcm.push_back(std::move(r));
    records[i] = kenvar_user_recording{pcm.back().empty() ? nullptr : pcm.back().data(),
                                       static_cast<u32>(pcm.back().size())};
    ptrs.push_back(&records[i]);
  }

  char phrase[] = "hello there";
  char user[] = "carol";
  kenvar_model_type m{model.empty() ? nullptr : model.data(), static_cast<u32>(model.size())};
  kenvar_epd_params epd = enrolltest::batch_epd(0.0f);
  epd.snrThresholds = static_cast<float>(flags >> 3);
  kenvar_epd_params* epdArg = (flags & 4) != 0 ? nullptr : &epd;
  for (kenvar_user_recording* r : ptrs) {
    qualityCheckResult_t q;
    verifyUserRecordingExt(&m, phrase, epdArg, r, (flags >> 1) & 1, &q);
    u32 end = 0;
    findKeywordEndPosition(&m, phrase, r, &end);
  }
  u32 needed = 0;
  if (getUserKeywordModelSize(&m, phrase, user, &needed) != 0 || needed > (1u << 22)) needed = 1 << 16;
  std::vector<u8> out(needed);
  kenvar_model_type output{out.data(), needed};
  u16 score = 0;
  createUserKeywordModel(&m, phrase, user, epdArg, count, ptrs.empty() ? nullptr : ptrs.data(), &output, &score);
  return 0;
}
