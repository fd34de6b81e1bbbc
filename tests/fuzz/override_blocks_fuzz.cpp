// The override blocks on arbitrary input: the first 760 bytes are block 8, the next 1284 block 9
// (zero padded), the next 64 a caller's end-point-detection record, the rest PCM for an
// end-point-detector handle that runs with block 8's record. Every resolver reads both blocks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/overrides/override_blocks.h"
#include "api/overrides/settings_resolvers.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/fuzz_seeds.h"
#include "support/gmm_engine_fixture.h"
#include "support/override_fixtures.h"

namespace {

// 2108 bytes; PCM starts at this offset.
constexpr size_t kHead = 760 + 1284 + 64;
// 192000 bytes, or 96000 samples, which bounds the detector loop at 60 chunks of 3200 bytes.
constexpr size_t kMaxPcmBytes = 320 * 600;

// The resolved settings are discarded: the calls matter only for what they read from the installed
// blocks and the caller's record, which may be null.
void resolve_all(const kenvar_epd_params* caller) {
  kvapi::KeywordCheckSettings check;
  kvapi::EnrollmentSettings enroll;
  kvapi::UdkCheckSettings udk;
  kvapi::UdkBuildSettings build;
  kvapi::resolve_keyword_check_settings(caller, &check);
  kvapi::resolve_enrollment_settings(caller, &enroll);
  kvapi::resolve_udk_check_settings(kvapi::UdkCheck::kCheckUserRecording, caller, &udk);
  kvapi::resolve_udk_check_settings(kvapi::UdkCheck::kCheckRecordingsQuality, caller, &udk);
  kvapi::resolve_udk_build_settings(kvapi::UdkBuild::kSize, caller, &build);
  kvapi::resolve_udk_build_settings(kvapi::UdkBuild::kCreation, caller, &build);
  kvapi::resolve_phoneme_limits();
}

}  // namespace

// Seeds: the test blocks with a caller record and speech-like PCM, and an all-zero head.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 300, 5);
  // The pieces are appended in the order in which the target cuts its input: block 8, block 9,
  // caller record, PCM.
  std::vector<u8> seed = kvtest::training_block();
  const std::vector<u8> udk = kvtest::udk_block(1, 0);
  seed.insert(seed.end(), udk.begin(), udk.end());
  const kenvar_epd_params caller = kvtest::epd_record(1.0f);
  const u8* c = reinterpret_cast<const u8*>(&caller);
  seed.insert(seed.end(), c, c + sizeof caller);
  const u8* p = reinterpret_cast<const u8*>(pcm.data());
  seed.insert(seed.end(), p, p + 2 * pcm.size());
  kvtest::write_seed(dir, "blocks_0", seed);
  std::vector<u8> zero(kHead, 0);
  zero.insert(zero.end(), p, p + 2 * pcm.size());
  kvtest::write_seed(dir, "blocks_1", zero);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input shorter than the head leaves zeros behind it: 800 bytes fill block 8 and the first 40
  // bytes of block 9.
  std::vector<u8> head(kHead, 0);
  std::memcpy(head.data(), data, std::min(size, kHead));
  // Both blocks are installed without a handle and must be in place before the resolvers run and
  // before the detector's record is copied from block 8.
  xmoSet(nullptr, XMO_ID_TRAINING_OVERRIDES, head.data(), 760);
  xmoSet(nullptr, XMO_ID_UDK_OVERRIDES, head.data() + 760, 1284);
  kenvar_epd_params caller;
  // Copied into a real object, so the record's alignment does not depend on its offset in the byte
  // buffer.
  std::memcpy(&caller, head.data() + 760 + 1284, sizeof caller);
  // Without a caller record first, then with one, over the same installed blocks.
  resolve_all(nullptr);
  resolve_all(&caller);

  void* handle = nullptr;
  if (xmoInit(&handle, XMO_ID_INIT, nullptr, nullptr, nullptr, 0) == 0) {
    xmo_param_record record{};
    // The record comes from the installed block 8, not from the caller's bytes; the rest of the
    // parameter record stays zero.
    std::memcpy(&record.epd, &kvapi::training_overrides()->epd, sizeof record.epd);
    // The parameters are set even when the input has no PCM; the size test comes second and also
    // keeps the subtraction below from wrapping.
    if (xmoSet(handle, XMO_ID_PARAMS, &record, sizeof record) == 0 && size > kHead) {
      std::vector<u8> pcm(data + kHead, data + kHead + std::min(size - kHead, kMaxPcmBytes));
      xmo_vad_result result;
      u32 written = 0;
      // The last chunk may be short: 7000 bytes go in as 3200, 3200 and 600. The result is read
      // after each chunk, not just at the end.
      for (size_t at = 0; at < pcm.size(); at += 3200) {
        xmoProcess(handle, nullptr, reinterpret_cast<i8*>(pcm.data() + at), nullptr,
                   static_cast<u32>(std::min<size_t>(3200, pcm.size() - at)), nullptr, XMO_ID_PROCESS);
        xmoGet(handle, XMO_ID_RESULT, &result, sizeof result, &written);
      }
    }
    // Reached also when the parameters were refused, so an initialised handle is released on both
    // paths.
    xmoSet(handle, XMO_ID_DESTROY, nullptr, 0);
  }
  // The installed blocks outlive this call; resetting them keeps one input from affecting the
  // next, so a failure can be replayed from its input alone.
  kvtest::reset_override_state();
  return 0;
}
