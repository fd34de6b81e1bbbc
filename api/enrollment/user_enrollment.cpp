// Enrollment of a user into a keyword model or a container, and the size of its result.
#include <android/log.h>

#include <bit>
#include <vector>

#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "api/enrollment/keyword_source.h"
#include "api/overrides/settings_resolvers.h"
#include "api/reading/api_args.h"
#include "api/reading/container_types.h"
#include "enroll/scores/user_scores.h"
#include "enroll/stage2_user/stage2_user_model.h"
#include "enroll/training/user_training.h"
#include "kenvarsoundmodel2vendor.h"
#include "model/edit/tbx_register.h"
#include "xmo_api.h"

namespace {

constexpr u32 kContainerHeaderBytes = 424;
constexpr u32 kDirectoryEntryBytes = 16;
// As a signed short this is -32768. It marks a matching score that has not been computed, both
// inside the enrollment and in the caller's output.
constexpr u16 kNoScore = 0x8000;

// Codec result of a registration as a status; activating an active pair (15) is no failure.
u32 registration_status(u32 code, bool activation) {
  if (code == 0 || (activation && code == 15)) return KENVAR_SUCCESS;
  return convertErrorCode(static_cast<int>(code));
}

// Has to pass before the raw model pointer goes to a codec registration call.
u32 editable_version(const KenvarSoundModel& m) {
  if (m.model == nullptr) return KENVAR_BAD_ARGUMENT;
  return isInvalidModelVersion(m.model) ? u32{KENVAR_UNSUPPORTED_MODEL} : u32{KENVAR_SUCCESS};
}

// Size of the source's GMM model once the user is enrolled, computed on a copy.
u32 enrolled_gmm_size(kvapi::KeywordSource& src, char* user, u32* size) {
  // Sizing registers the user in the model it is given, so it works on a copy and leaves the
  // source's model unchanged.
  KenvarSoundModel copy;
  if (u32 rc = copy.assignFrom(*src.gmm()); rc != 0) return convertErrorCode(static_cast<int>(rc));
  return xmo::getUserKeywordModelSize(copy, src.phrase(), user, *size);
}

// ---- Second-stage user model -------------------------------------------------------------------

// What the container's type-4 entry is built with: the second-stage type (1 the speaker
// verifier's own enrollment, 2 a stage-2 core over the companion) and the entry's kind.
struct SecondStage {
  u32 type;
  u16 entryKind;
  bool overCompanion;  // extra input: the companion (type 2) or the enrolled GMM (type 1)
};

// The companion entry alone decides the plan. Sizing and enrollment both take it from here, which
// keeps the predicted second-stage size in step with the model that gets built.
u32 second_stage_plan(const kvapi::KeywordSource& src, SecondStage* plan) {
  if (!src.has_companion()) {
    *plan = SecondStage{1, KENVAR_ENTRY_GMM_KEYWORD, false};
  } else if (kvapi::is_gmm_entry(src.companion())) {
    *plan = SecondStage{1, KENVAR_ENTRY_GMM_KEYWORD, true};
  } else if (src.companion().kind == KENVAR_ENTRY_NEURAL_KEYWORD_B) {
    *plan = SecondStage{2, KENVAR_ENTRY_NEURAL_KEYWORD_B, true};
  } else {
    // Reached by a companion of neural kind A, or of the GMM kind with a non-zero second field.
    return KENVAR_CORRUPT_MODEL;
  }
  return KENVAR_SUCCESS;
}

// The second-stage model's size with its extra input's size.
u32 second_stage_size(const SecondStage& plan, u32 extra, u32* size) {
  unsigned n = 0;
  if (u32 rc = xmo::get2ndStageUserModelSize(plan.type, extra, &n); rc != KENVAR_SUCCESS) return rc;
  *size = n;
  return KENVAR_SUCCESS;
}

// Builds the second-stage model from the training set into `out` and, over a companion, replaces
// a still unknown matching score by the second-stage one.
u32 build_second_stage(const SecondStage& plan, kenvar_model_type* extra, zeb::vector<KenvarUserRecording>& set,
                       kvapi::EnrollmentSettings& s, std::vector<u8>* out, short* score) {
  // The size depends on the extra input, so it is asked for before the buffer is allocated.
  u32 size = 0;
  if (u32 rc = second_stage_size(plan, extra != nullptr ? extra->size : 0, &size); rc != KENVAR_SUCCESS) return rc;
  out->assign(size, 0);
  // Points into the output vector, which must not be resized while this view is in use.
  kenvar_model_type model{out->data(), size};
  if (u32 rc = xmo::create2ndStageUserModel(plan.type, extra, set.size(), set, 0, s.numCleanRecordings,
                                            s.hasAugmentation ? &s.augmentation : nullptr, &model);
      rc != KENVAR_SUCCESS)
    return rc;
  // A score from GMM training is kept. The second stage supplies one when none was computed, as
  // with a neural companion, where no GMM is trained.
  if (!plan.overCompanion || *score != static_cast<short>(kNoScore)) return KENVAR_SUCCESS;
  return xmo::getStage2UserMatchingScore(&model, set.size(), set, score);
}

// ---- Enrollment ----------------------------------------------------------------------------------

u32 select_training_set(kvapi::KeywordSource& src, const zeb::vector<KenvarUserRecording>& recordings,
                        const kvapi::EnrollmentSettings& s, zeb::vector<KenvarUserRecording>* set) {
  // One segment is kept per recording, in input order, so the first numCleanRecordings entries of
  // the set are still the clean ones; the training calls rely on that count. One unusable
  // recording ends the whole enrollment.
  for (u32 i = 0; i < recordings.size(); ++i) {
    const zeb::vector<KenvarUserRecordingSegment> segments =
        kvapi::split_recording(recordings[i], s.epd, s.splitMargin);
    if (segments.size() == 0) return KENVAR_NO_SPEECH;
    float threshold = s.epd.snrThresholds;
    // Recordings from this index on are the noisy ones: with 4 clean recordings, index 3 uses the
    // normal threshold and index 4 the noisy one.
    if (i >= s.numCleanRecordings) {
      __android_log_print(ANDROID_LOG_DEBUG, "JNILOG",
                          "_createUserKeywordModel - update SNR threshold for noisy samples\n");
      threshold = s.noisySnrThreshold;
    }
    kvapi::BestSegment best;
    if (u32 rc = kvapi::best_keyword_segment(src, segments, threshold,
                                             kvapi::ZeroFrames{s.zeroFramePadding, s.numZeroFrames}, &best);
        rc != KENVAR_SUCCESS)
      return rc;
    if (!best.found) return KENVAR_LOW_SNR;
    KenvarUserRecording kept = segments[best.index].recording;
    if (s.keywordEndTrimming != 0) {
      // The end frame counts from the start of the chosen segment, which matches the samples being
      // trimmed.
      const kvapi::SampleSpan span = kvapi::keyword_span(best.endFrame, best.length, s.guardFrames, kept.numSamples);
      // An empty span leaves the segment untrimmed instead of adding an empty recording to the
      // set.
      if (!span.empty()) kept.select(static_cast<u32>(span.first), static_cast<u32>(span.last));
    }
    set->push_back(kept);
  }
  return KENVAR_SUCCESS;
}

// The user's GMM data and threshold table trained into `enrolled`, and the matching score over the
// recordings as given.
u32 train_gmm(kvapi::KeywordSource& src, char* user, zeb::vector<KenvarUserRecording>& recordings,
              zeb::vector<KenvarUserRecording>& set, kvapi::EnrollmentSettings& s, KenvarSoundModel& enrolled,
              short* score) {
  zeb::vector<short> levels;
  zeb::vector<float> userScores;
  // The per-recording user scores collected here feed the threshold table next, and the matching
  // score is taken from the model once that table is filled, so the three calls keep this order.
  if (u32 rc = xmo::createUserKeywordModel(*src.gmm(), src.phrase(), user, set, enrolled, levels, userScores, 0,
                                           src.gmm_is_companion() ? 1 : 0, s.numCleanRecordings,
                                           s.hasAugmentation ? &s.augmentation : nullptr,
                                           xmo::KENVAR_NOISE_MIX_PREDEFINED_KEYWORD, zeb::vector<float>());
      rc != KENVAR_SUCCESS)
    return rc;
  if (u32 rc = xmo::fillLinearUserScoreV5(enrolled, src.phrase(), user, userScores); rc != KENVAR_SUCCESS) return rc;
  return xmo::getUserMatchingScore(enrolled, src.phrase(), user, recordings, 0, s.numCleanRecordings, *score);
}

template <typename Model>
u32 write_output(Model& m, kenvar_model_type* output) {
  // writeTo receives just a pointer and no capacity, so the size must be compared first.
  // output->size is left as the caller gave it.
  if (output->size < m.getBinaryModelSize()) return KENVAR_OUTPUT_TOO_SMALL;
  return m.writeTo(output->data);
}

// The new container: types 1, 2 and 8 of the input (the trained GMM in place of a GMM type 1),
// then the user's second-stage model as type 4.
u32 assemble_container(kvapi::KeywordSource& src, char* phrase, char* user, KenvarSoundModel* enrolled,
                       zeb::vector<KenvarUserRecording>& set, kvapi::EnrollmentSettings& s,
                       kenvar_model_type* output, short* score) {
  KenvarBigSoundModel& in = src.container();
  SecondStage plan{};
  if (u32 rc = second_stage_plan(src, &plan); rc != KENVAR_SUCCESS) return rc;
  // Stays empty when no GMM was trained. This buffer and the second-stage one live until the
  // function returns, so the entries that point into them remain valid while the output is
  // written.
  std::vector<u8> gmm;
  if (enrolled != nullptr) {
    gmm.resize(enrolled->getBinaryModelSize());
    if (u32 rc = enrolled->writeTo(gmm.data()); rc != KENVAR_SUCCESS) return rc;
  }
  KenvarBigSoundModel out(in.getBigSoundModelVersion());
  _IndividualSoundModelInfo e{};
  // A container without type 1 is accepted here, for example one whose keyword entry is type 32;
  // that entry is not carried over.
  if (in.getIndividualModelInfo(kvapi::kTypeKeywordModel, &e) == KENVAR_SUCCESS) {
    if (kvapi::is_gmm_entry(e)) {
      // Happens when the keyword runs from a neural type 32 entry with a neural companion: no GMM
      // was trained, so there is nothing to put in place of this one.
      if (gmm.empty()) return KENVAR_CORRUPT_MODEL;
      e = _IndividualSoundModelInfo{gmm.data(), static_cast<u32>(gmm.size()), kvapi::kTypeKeywordModel,
                                    KENVAR_ENTRY_GMM_KEYWORD, 0};
    } else if (!kvapi::is_neural_entry(e)) {
      return KENVAR_CORRUPT_MODEL;
    }
    if (u32 rc = out.mergeFrom(&e, phrase, user); rc != KENVAR_SUCCESS) return rc;
  }
  for (u16 type : {kvapi::kTypeCarried, kvapi::kTypeNeuralUserModel}) {
    // Both types are optional, and a lookup that fails counts as an absent entry.
    if (in.getIndividualModelInfo(type, &e) != KENVAR_SUCCESS) continue;
    if (u32 rc = out.mergeFrom(&e, phrase, user); rc != KENVAR_SUCCESS) return rc;
  }
  // A type 2 plan takes the companion's bytes as they are in the input, while type 1 over a
  // companion takes the GMM just enrolled. The GMM therefore has to be serialized before the
  // second stage is built.
  kenvar_model_type extra{};
  if (plan.overCompanion)
    extra = plan.type == 2 ? kenvar_model_type{src.companion().data, src.companion().size}
                           : kenvar_model_type{gmm.data(), static_cast<u32>(gmm.size())};
  std::vector<u8> stage2;
  if (u32 rc = build_second_stage(plan, plan.overCompanion ? &extra : nullptr, set, s, &stage2, score);
      rc != KENVAR_SUCCESS)
    return rc;
  e = _IndividualSoundModelInfo{stage2.data(), static_cast<u32>(stage2.size()), kvapi::kTypeUserModel,
                                plan.entryKind, 0};
  if (u32 rc = out.mergeFrom(&e, phrase, user); rc != KENVAR_SUCCESS) return rc;
  // The capacity is compared against the finished container, so a buffer that is too small is
  // noticed after all the training is done.
  return write_output(out, output);
}

// Opens the keyword, picks one segment per recording, trains the GMM if there is one, then writes
// either that model or a new container. The output buffer is written in the last step, so a
// failure before it leaves the buffer alone.
u32 enroll(kenvar_model_type* model, char* keyword, char* user, kenvar_epd_params* epd, u32 count,
           kenvar_user_recording** recordings, kenvar_model_type* output, u16* matchingScore) {
  // The copies live for the whole call, and a missing name stays null.
  kvapi::CallerName phrase(keyword), name(user);
  kvapi::KeywordSource src;
  if (u32 rc = src.open(model, phrase.get(), kvapi::KeywordUse::kEnrollment); rc != KENVAR_SUCCESS) return rc;
  zeb::vector<KenvarUserRecording> copies;
  for (u32 i = 0; i < count; ++i) copies.push_back(KenvarUserRecording(recordings[i]));
  kvapi::EnrollmentSettings s;
  if (u32 rc = kvapi::resolve_enrollment_settings(epd, &s); rc != KENVAR_SUCCESS) return rc;
  zeb::vector<KenvarUserRecording> set;
  if (u32 rc = select_training_set(src, copies, s, &set); rc != KENVAR_SUCCESS) return rc;

  short score = static_cast<short>(kNoScore);
  KenvarSoundModel enrolled;
  // Null when a neural keyword has a neural companion; the score then comes from the second stage.
  if (src.gmm() != nullptr) {
    if (u32 rc = train_gmm(src, name.get(), copies, set, s, enrolled, &score); rc != KENVAR_SUCCESS) return rc;
    *matchingScore = static_cast<u16>(score);
  }
  // For a plain keyword model the enrolled GMM is the whole result.
  if (!src.is_container()) return write_output(enrolled, output);
  // The score is handed out even if this step fails, so the caller must go by the status.
  const u32 rc = assemble_container(src, phrase.get(), name.get(), src.gmm() != nullptr ? &enrolled : nullptr, set, s,
                                    output, &score);
  *matchingScore = static_cast<u16>(score);
  return rc;
}

// Predicts the size that assemble_container needs without any recordings, by adding up the same
// entries. A change to what goes into the new container has to be made in both functions.
u32 container_size(kvapi::KeywordSource& src, char* user, u32* size) {
  KenvarBigSoundModel& in = src.container();
  _IndividualSoundModelInfo type1{};
  if (in.getIndividualModelInfo(kvapi::kTypeKeywordModel, &type1) != KENVAR_SUCCESS) return KENVAR_CORRUPT_MODEL;
  SecondStage plan{};
  if (u32 rc = second_stage_plan(src, &plan); rc != KENVAR_SUCCESS) return rc;
  u32 gmm = 0;
  if (src.gmm() != nullptr) {
    if (u32 rc = enrolled_gmm_size(src, user, &gmm); rc != KENVAR_SUCCESS) return rc;
  }
  u64 total = 0;
  // Collects the types of the entries in the result, one bit per type, for the directory size
  // below. The keyword and user entries are counted from the start.
  u32 types = kvapi::kTypeKeywordModel | kvapi::kTypeUserModel;
  if (kvapi::is_gmm_entry(type1)) {
    if (src.gmm() == nullptr) return KENVAR_CORRUPT_MODEL;
    // Enrollment puts the trained GMM in place of this entry, so the enrolled size counts and not
    // the input's.
    total += gmm;
  } else if (kvapi::is_neural_entry(type1)) {
    // A neural entry is carried over unchanged.
    total += type1.size;
  } else {
    return KENVAR_CORRUPT_MODEL;
  }
  for (u16 type : {kvapi::kTypeCarried, kvapi::kTypeNeuralUserModel}) {
    u32 n = 0;
    if (in.getIndividualModelSize(type, &n) != KENVAR_SUCCESS) continue;
    total += n;
    types |= type;
  }
  // Mirrors the extra input chosen at enrollment: the companion as it is, or the GMM at its
  // enrolled size.
  const u32 extra = !plan.overCompanion ? 0 : plan.type == 2 ? src.companion().size : gmm;
  u32 stage2 = 0;
  if (u32 rc = second_stage_size(plan, extra, &stage2); rc != KENVAR_SUCCESS) return rc;
  u32 header = 0;
  xmo::getBigSMUserKeywordModelHeaderSize(types, nullptr, nullptr, header);
  total += u64{stage2} + header;
  // The sum is kept in 64 bits so that a total above the 32-bit range is reported as a failure
  // instead of wrapping to a small size.
  if (total > 0xFFFFFFFFu) return KENVAR_FAILURE;
  *size = static_cast<u32>(total);
  return KENVAR_SUCCESS;
}

}  // namespace

namespace xmo {

// Changes the model it is given: the user is registered and made active for the keyword, and the
// size is measured afterwards. Callers who need the model unchanged pass a copy.
u32 getUserKeywordModelSize(KenvarSoundModel& model, char* keyword, char* user, u32& size) {
  if (keyword == nullptr || user == nullptr) return KENVAR_BAD_ARGUMENT;
  kvapi::CallerName phrase(keyword), name(user);
  const i32 k = model.findKeywordIdByName(phrase.get());
  if (k < 0) return KENVAR_UNKNOWN_KEYWORD;
  if (model.isUserDefinedKeyword(k)) return KENVAR_BAD_ARGUMENT;
  // A user the model already knows is not registered again; just the activation below remains.
  if (model.findUserIdByName(name.get()) < 0) {
    if (u32 rc = editable_version(model); rc != KENVAR_SUCCESS) return rc;
    if (u32 rc = registration_status(tbx_model_register_user_v5(model.model, name.get()), false); rc != KENVAR_SUCCESS)
      return rc;
  }
  // Repeated because the check above is skipped for a known user.
  if (u32 rc = editable_version(model); rc != KENVAR_SUCCESS) return rc;
  // Passing true lets a pair that is already active count as success, so sizing works for a user
  // enrolled before.
  if (u32 rc = registration_status(tbx_model_register_active_user_v5(model.model, phrase.get(), name.get()), true);
      rc != KENVAR_SUCCESS)
    return rc;
  // Read after both registrations so that what they add is included. A binary size of 5000 is
  // returned as 5012.
  size = model.getBinaryModelSize() + 12;
  return KENVAR_SUCCESS;
}

// Neither name affects the result, so null is fine for both.
u32 getBigSMUserKeywordModelHeaderSize(u32 types, char* keyword, char* user, u32& size) {
  static_cast<void>(keyword);
  static_cast<void>(user);
  // One directory entry per set bit among the lowest five, so type 32 adds nothing. Types 1, 2 and
  // 4 give 424 + 3 * 16 = 472.
  size = kContainerHeaderBytes + kDirectoryEntryBytes * static_cast<u32>(std::popcount(types & 31u));
  return KENVAR_SUCCESS;
}

}  // namespace xmo

extern "C" {

// The output is zeroed once the arguments are accepted and set again on success, so a later
// failure leaves 0 there.
u32 getUserKeywordModelSize(kenvar_model_type* model, char* keyword, char* user, u32* size) {
  if (!kvapi::model_ok(model) || size == nullptr || user == nullptr || keyword == nullptr) return KENVAR_BAD_ARGUMENT;
  *size = 0;
  kvapi::CallerName phrase(keyword), name(user);
  kvapi::KeywordSource src;
  if (u32 rc = src.open(model, phrase.get(), kvapi::KeywordUse::kSize); rc != KENVAR_SUCCESS) return rc;
  u32 n = 0;
  const u32 rc = src.is_container() ? container_size(src, name.get(), &n) : enrolled_gmm_size(src, name.get(), &n);
  if (rc == KENVAR_SUCCESS) *size = n;
  return rc;
}

// The score is preset to the no-score mark before the work starts, so a failure ahead of training
// returns that mark. Refused arguments leave it untouched.
u32 createUserKeywordModel(kenvar_model_type* model, char* keyword, char* user, kenvar_epd_params* epd, u32 count,
                           kenvar_user_recording** recordings, kenvar_model_type* output, u16* matchingScore) {
  if (!kvapi::model_ok(model) || matchingScore == nullptr || output == nullptr || output->data == nullptr ||
      keyword == nullptr ||
      user == nullptr || kvapi::check_recordings(recordings, count) != KENVAR_SUCCESS)
    return KENVAR_BAD_ARGUMENT;
  *matchingScore = kNoScore;
  return enroll(model, keyword, user, epd, count, recordings, output, matchingScore);
}

}  // extern "C"
