// The detector modules on arbitrary keyword models: a model the decoder accepts is sized, laid
// out and run for a few frames through the keyword search, user verification and keyword-end
// detection, fixed and (after conversion to FEx) float. A model the modules accept must never
// make them touch memory outside the model and their arenas.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gmm/search/keyword_end.h"
#include "gmm/search/keyword_search.h"
#include "gmm/search/user_verification.h"
#include "model/keyword/tbx_codec.h"
#include "support/fuzz_seeds.h"
#include "support/gmm_model_builder.h"
#include "tbx/tbx_fex.h"

namespace {

// 16 << 20 is 16,777,216 bytes. A keyword search or user verification whose reported size is
// larger is skipped, so a model with huge counts costs no huge allocation.
constexpr u32 kMaxArena = 16u << 20;
constexpr int kFrames = 12;

// One set of pseudo-random frames in both number formats, so the fixed and float runs see the same
// signal. The seed alone determines every value, which keeps a failing input reproducible.
struct Frames {
  explicit Frames(u32 seed) {
    u32 s = seed * 2654435761u + 1;
    for (int f = 0; f < kFrames; ++f) {
      std::vector<i16> frame(39);
      for (i16& v : frame) {
        s = s * 1664525u + 1013904223u;
        // Takes the upper half of the state and maps it to -4096..4095. For example, an upper half
        // of 10000 gives 10000 % 8192 = 1808, then -2288.
        v = static_cast<i16>((s >> 16) % 8192) - 4096;
      }
      fixed.push_back(frame);
      floats.push_back(kvtest::to_float(frame));
    }
  }
  std::vector<std::vector<i16>> fixed;
  std::vector<std::vector<float>> floats;
};

void run_fixed(_TBX_ModelTypeV5& v, const Frames& frames) {
  const u64 K = v.configuration.configuration_number_keywords;
  const u64 A = v.configuration.configuration_number_active_user_models;
  // Both arrays hold the K keyword entries first and the A active user entries after them, so user
  // verification is handed the pointer at offset K. The extra element keeps the arrays non-empty
  // when the model has neither.
  std::vector<u8> enable(K + A + 1, 1), sens(K + A + 1, 60);
  u32 size = 0;
  _MultipleKeywordDetectionDataType ks{};
  std::unique_ptr<kvtest::Arena> ka;
  // The size is compared only after the call returns 0. On a refusal or an oversized request ka
  // stays null, and that null is what later switches the keyword search off.
  if (MultipleKeywordDetection_get_size(&v.configuration, &v.keyword_model, &v.keyword_physical_state, enable.data(),
                                        &size) == 0 &&
      size <= kMaxArena) {
    ka = std::make_unique<kvtest::Arena>(size);
    if (MultipleKeywordDetection_init(&ks, &v.configuration, &v.keyword_model, &v.keyword_physical_state, enable.data(),
                                      sens.data(), ka->data()) != 0) {
      // A refused init drops the arena, so the frame loop never runs the search on a half-built
      // state.
      ka.reset();
    }
  }
  _MultipleUserVerificationDataType uv{};
  std::unique_ptr<kvtest::Arena> ua;
  std::vector<_MultipleUserVerificationResultEntryType> entries(A + 1);
  if (MultipleUserVerification_get_size(&v.configuration, &v.keyword_model, &v.user_physical_state, &size) == 0 &&
      size <= kMaxArena) {
    ua = std::make_unique<kvtest::Arena>(size);
    if (MultipleUserVerification_init(&uv, &v.configuration, &v.keyword_model, &v.user_model, &v.user_physical_state,
                                      enable.data() + K, sens.data() + K, ua->data()) != 0) {
      ua.reset();
    }
  }
  _KeywordEndDetectionDataType ke{};
  const u32 mask = 0xFFFFFFFFu;
  KeywordEndDetection_get_size(&v.configuration, &v.keyword_model, &size);
  // Unlike the other two arenas, this one exists on every run, so its guard is checked
  // unconditionally at the end.
  kvtest::Arena ea(size);
  KeywordEndDetection_init(&ke, &mask, &v.configuration, &v.keyword_model, ea.data());

  for (int f = 0; f < kFrames; ++f) {
    // The last argument alternates 0, 1, 0, 1 over the frames, so both values are exercised. The
    // search runs before the inner loop because that loop reads the result entries it leaves in
    // ks.
    if (ka) MultipleKeywordDetection_process(&ks, frames.fixed[f].data(), static_cast<i16>(f & 1));
    if (ua) MultipleUserVerification_process(&uv, frames.fixed[f].data());
    // At most four keywords are queried per frame, which bounds the work for models that declare
    // many.
    for (u64 k = 0; k < K && k < 4; ++k) {
      if (ka) {
        const auto& e = ks.result.entries[k];
        KeywordEndDetection_process(&ke, static_cast<u32>(k), static_cast<u16>(e.confidence), e.length);
      }
      if (ua) {
        // A new header for each query starts the count at zero again, while the entry storage is
        // shared and overwritten.
        _MultipleUserVerificationResultType header{0, entries.data()};
        MultipleUserVerification_get_result(&uv, static_cast<u16>(k), static_cast<u32>(f * 3), static_cast<u32>(f), &header);
      }
    }
  }
  if (ka) {
    // These calls come before the guard check so that anything they write outside the arena is
    // caught too.
    u8 held = 0;
    MultipleKeywordDetection_check_rejection(&ks, &held);
    MultipleKeywordDetection_rebase(&ks);
    // Keyword 0 exists only if the model has at least one keyword.
    if (K != 0) MultipleKeywordDetection_reinit_perKW(&ks, 0);
    if (!ka->guard_intact()) std::abort();
  }
  if (ua && !ua->guard_intact()) std::abort();
  if (!ea.guard_intact()) std::abort();
}

// Follows the same steps as run_fixed with the _f functions, but after the loop it only rebases:
// there is no rejection check or per-keyword reinit.
void run_float(_TBX_ModelTypeV5_FEx& v, const Frames& frames) {
  const u64 K = v.configuration.configuration_number_keywords;
  const u64 A = v.configuration.configuration_number_active_user_models;
  std::vector<u8> enable(K + A + 1, 1), sens(K + A + 1, 60);
  u32 size = 0;
  _MultipleKeywordDetectionDataType_f ks{};
  std::unique_ptr<kvtest::Arena> ka;
  if (MultipleKeywordDetection_get_size_f(&v.configuration, &v.keyword_model, &v.keyword_physical_state, enable.data(),
                                          &size) == 0 &&
      size <= kMaxArena) {
    ka = std::make_unique<kvtest::Arena>(size);
    if (MultipleKeywordDetection_init_f(&ks, &v.configuration, &v.keyword_model, &v.keyword_physical_state,
                                        enable.data(), sens.data(), ka->data()) != 0) {
      ka.reset();
    }
  }
  _MultipleUserVerificationDataType_f uv{};
  std::unique_ptr<kvtest::Arena> ua;
  std::vector<_MultipleUserVerificationResultEntryType_f> entries(A + 1);
  if (MultipleUserVerification_get_size_f(&v.configuration, &v.keyword_model, &v.user_physical_state, &size) == 0 &&
      size <= kMaxArena) {
    ua = std::make_unique<kvtest::Arena>(size);
    if (MultipleUserVerification_init_f(&uv, &v.configuration, &v.keyword_model, &v.user_model, &v.user_physical_state,
                                        enable.data() + K, sens.data() + K, ua->data()) != 0) {
      ua.reset();
    }
  }
  _KeywordEndDetectionDataType_f ke{};
  const u32 mask = 0xFFFFFFFFu;
  KeywordEndDetection_get_size_f(&v.configuration, &v.keyword_model, &size);
  kvtest::Arena ea(size);
  KeywordEndDetection_init_f(&ke, &mask, &v.configuration, &v.keyword_model, ea.data());

  for (int f = 0; f < kFrames; ++f) {
    if (ka) MultipleKeywordDetection_process_f(&ks, frames.floats[f].data(), static_cast<i16>(f & 1));
    if (ua) MultipleUserVerification_process_f(&uv, frames.floats[f].data());
    for (u64 k = 0; k < K && k < 4; ++k) {
      if (ka) {
        const auto& e = ks.result.entries[k];
        // The float version takes the length before the confidence, the reverse of the fixed call,
        // and the confidence is passed without a cast.
        KeywordEndDetection_process_f(&ke, static_cast<u32>(k), e.length, e.confidence);
      }
      if (ua) {
        _MultipleUserVerificationResultType_f header{0, entries.data()};
        // The fourth argument is the largest u32 here, where the fixed run passes the frame
        // number, so the two runs cover different values.
        MultipleUserVerification_get_result_f(&uv, static_cast<u16>(k), static_cast<u32>(f * 3), 0xFFFFFFFFu, &header);
      }
    }
  }
  if (ka) MultipleKeywordDetection_rebase_f(&ks);
  if ((ka && !ka->guard_intact()) || (ua && !ua->guard_intact()) || !ea.guard_intact()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  kvtest::write_sample_seeds(dir, "gmm_search_");
  // Two users are requested so that the corpus also holds a model that gives user verification
  // some work.
  kvtest::GmmRecipe recipe;
  recipe.keywords = 2;
  recipe.states = 6;
  recipe.physical_states = 12;
  recipe.users = 2;
  kvtest::write_seed(dir, "gmm_search_users", kvtest::gmm_model(recipe).bytes());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * 1000000) return 0;
  std::vector<u8> input(data, data + size);  // exact size: any read past the input is caught
  auto model = std::make_unique<_TBX_ModelType>();
  if (tbx_model_decoder(input.data(), static_cast<u32>(size), model.get()) != TBX_SUCCESS) return 0;
  // Only version 5 models go on, since everything below reads the v5 member.
  if (model->global_header_model_version != 5) return 0;
  // Seeded from the input length, so inputs of equal length get identical frames.
  const Frames frames(static_cast<u32>(size));
  run_fixed(model->v5, frames);

  u8* fex = nullptr;
  u32 fex_size = 0;
  if (tbx_model_convert_v5_to_fex(input.data(), static_cast<u32>(size), &fex, &fex_size) != TBX_SUCCESS) return 0;
  // The converted model moves to a buffer of exactly fex_size bytes, so an overread is caught
  // there as well. The converter's block can then be released at once.
  std::vector<u8> copy(fex, fex + fex_size);
  std::free(fex);
  auto fm = std::make_unique<_TBX_ModelType_FEx>();
  if (tbx_model_decoder_FEx_sized(copy.data(), fex_size, fm.get()) == TBX_SUCCESS) run_float(fm->fex, frames);
  return 0;
}
