// Sizing and creating the container of a user-defined keyword: the keyword model built from the
// recordings with the user enrolled on it, and the neural user model when the language container
// carries an acoustic and a threshold model.

#include <android/log.h>

#include <cstdint>
#include <vector>

#include "KenvarBigSoundModel.h"
#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "UserDefinedKeywordCreator.h"
#include "api/overrides/settings_resolvers.h"
#include "api/reading/api_args.h"
#include "api/udk/merged_container.h"
#include "api/udk/udk_segments.h"
#include "enroll/rnn_user/rnn_user_model.h"
#include "enroll/stage2_user/stage2_user_model.h"
#include "enroll/training/user_training.h"
#include "kenvarsoundmodel2vendor.h"
#include "model/container/xmo_model.h"
#include "model/edit/tbx_sort.h"
#include "xmo_api.h"

namespace {

// Answers how large a user-defined keyword container will be, and builds it. Both the
// recording-based size query and creation go through prepare, which resolves settings, cuts the
// recordings to their kept segments, reads the merged container and sets up the keyword creator.
// The approximate query skips the audio and mocks a keyword from a phoneme count. Both queries
// strip the mock model before container_size adds up the parts, while creation trains the real
// parts, merges them one by one and writes to the caller's buffer last.
constexpr u32 kMinKeptSamples = 5441;
constexpr u32 kContainerHeaderBytes = 424;
constexpr u32 kDirectoryEntryBytes = 16;
constexpr u64 kMaxKeywordStates = 16383;
constexpr u32 kTypeKeywordModel = 1, kTypeUserModel = 4, kTypeAcousticModel = 8;
constexpr u16 kKindUser = 3;

// The longest segment of each recording (the first of equal sample count) with at least 5441
// samples: 14 for a recording without a segment, 16 when every recording is dropped.
u32 keep_segments(u32 n, kenvar_user_recording** recordings, kvapi::UdkBuildSettings& s,
                  zeb::vector<KenvarUserRecording>& kept, zeb::vector<float>& snrs, bool logSnr) {
  // One recording without speech fails the whole call, while one that is merely short is skipped.
  // Longest segments of 6000, 5440 and 5441 samples therefore leave two kept entries, so later
  // code must count with kept.size() and not n. The two vectors are pushed together, so snrs[k]
  // belongs to kept[k].
  for (u32 i = 0; i < n; ++i) {
    const zeb::vector<KenvarUserRecordingSegment> segments = kvapi::split_recording(recordings[i], s.epd, s.splitMargin);
    if (segments.size() == 0) return KENVAR_NO_SPEECH;
    const u64 best = kvapi::longest_segment(segments);
    if (segments[best].recording.numSamples < kMinKeptSamples) continue;
    if (logSnr) __android_log_print(ANDROID_LOG_DEBUG, "JNILOG", "UDK keyword snr: %f\n", segments[best].snr);
    kept.push_back(segments[best].recording);
    snrs.push_back(segments[best].snr);
  }
  return kept.size() == 0 ? KENVAR_RECORDING_TOO_SHORT : KENVAR_SUCCESS;
}

// The container size of a keyword model whose user is registered: header, one directory entry
// per part, the model, the second-stage user model (and the acoustic model).
u32 container_size(KenvarSoundModel& model, u32 acousticSize, u32* size) {
  // The second-stage size is asked for with the same arguments that creation uses, so the query
  // and the built part agree. On failure *size is left unwritten.
  unsigned stage2 = 0;
  if (u32 rc = xmo::get2ndStageUserModelSize(xmo::kStage2SpeakerEnrollment, 0, &stage2); rc != KENVAR_SUCCESS) return rc;
  const u32 entries = acousticSize != 0 ? 3 : 2;
  // Widening the first operand makes the whole sum 64-bit, so large parts cannot wrap before the
  // check below. The fixed overhead is 424 + 2 * 16 = 456 bytes without an acoustic model and 424
  // + 3 * 16 = 472 with one.
  const u64 total = u64{model.getBinaryModelSize()} + stage2 + acousticSize + kContainerHeaderBytes +
                    kDirectoryEntryBytes * entries;
  if (total > UINT32_MAX) return KENVAR_BAD_ARGUMENT;
  *size = static_cast<u32>(total);
  return KENVAR_SUCCESS;
}

// Reduces the check's status to yes or no: both callers answer KENVAR_BAD_ARGUMENT whichever code
// the check gave.
bool recordings_ok(u32 n, kenvar_user_recording** recordings) {
  return kvapi::check_recordings(recordings, n) == KENVAR_SUCCESS;
}

// What the size and creation functions share: the settings, the kept segments with their SNRs,
// the container's parts and the creator laid over the language part.
struct Prepared {
  // The parts point into the caller's container, so that container has to stay alive and unchanged
  // for as long as this is used.
  kvapi::UdkBuildSettings settings;
  zeb::vector<KenvarUserRecording> kept;
  zeb::vector<float> snrs;
  kvapi::MergedParts parts;
  UserDefinedKeywordCreator creator;
};

// Settings come first because splitting needs the endpoint parameters and margin. Recordings are
// judged before the container is read, so when both are bad the caller sees the recording's error.
// Only creation logs the SNRs; the size query stays silent.
u32 prepare(kvapi::UdkBuild reader, kenvar_epd_params* epd, u32 n, kenvar_user_recording** recordings,
            kenvar_language_model_type* container, Prepared& p) {
  if (u32 rc = kvapi::resolve_udk_build_settings(reader, epd, &p.settings); rc != KENVAR_SUCCESS) return rc;
  if (u32 rc = keep_segments(n, recordings, p.settings, p.kept, p.snrs, reader == kvapi::UdkBuild::kCreation);
      rc != KENVAR_SUCCESS) {
    return rc;
  }
  if (u32 rc = kvapi::read_merged_container(container, &p.parts); rc != KENVAR_SUCCESS) return rc;
  return kvapi::init_keyword_creator(p.creator, &p.parts.language) ? KENVAR_SUCCESS : KENVAR_BAD_ARGUMENT;
}

}  // namespace

extern "C" {

// Needs no recordings: a mock keyword of the given phoneme count stands in for the decoded one,
// and a count of 0 takes the configured maximum, which gives the largest estimate within the
// limits.
u32 getUserDefinedKeywordApproxSize(char* keyword, char* user, kenvar_language_model_type* container, u32* size,
                                    u32 numPhonemes) {
  if (keyword == nullptr || user == nullptr || container == nullptr || size == nullptr || container->data == nullptr ||
      container->size == 0) {
    return KENVAR_BAD_ARGUMENT;
  }
  kvapi::MergedParts parts;
  if (u32 rc = kvapi::read_merged_container(container, &parts); rc != KENVAR_SUCCESS) return rc;
  UserDefinedKeywordCreator creator;
  if (!kvapi::init_keyword_creator(creator, &parts.language)) return KENVAR_BAD_ARGUMENT;
  const kvapi::PhonemeLimits limits = kvapi::resolve_phoneme_limits();
  const u32 n = numPhonemes == 0 ? limits.maxPhonemes : numPhonemes;
  // Each phoneme counts as three states, so 5461 phonemes (16383 states) pass and 5462 are
  // refused. The product is 64-bit because in 32 bits a count of 1431655766 would wrap to 2 and
  // slip through.
  if (n < limits.minPhonemes || 3 * u64{n} > kMaxKeywordStates) return KENVAR_BAD_ARGUMENT;
  kvapi::CallerName phrase(keyword), name(user);
  KenvarSoundModel model;
  if (creator.createMockUserDefinedKeyword(n, model, phrase.get(), nullptr) != KENVAR_SUCCESS) return KENVAR_FAILURE;
  u32 registered = 0;
  if (u32 rc = xmo::getUserKeywordModelSize(model, phrase.get(), name.get(), registered); rc != KENVAR_SUCCESS) return rc;
  // Creation strips its model before writing it, so the mock has to be stripped before it is
  // measured as well.
  if (u32 rc = model.strip(); rc != KENVAR_SUCCESS) return rc;
  return container_size(model, parts.acoustic.size, size);
}

u32 getUserDefinedKeywordSize(void* unread, char* keyword, char* user, kenvar_epd_params* epd, u32 numRecordings,
                              kenvar_user_recording** recordings, kenvar_language_model_type* container, u32* size) {
  static_cast<void>(unread);
  if (keyword == nullptr || user == nullptr || !recordings_ok(numRecordings, recordings) || container == nullptr ||
      container->data == nullptr || container->size == 0 || size == nullptr) {
    return KENVAR_BAD_ARGUMENT;
  }
  Prepared p;
  if (u32 rc = prepare(kvapi::UdkBuild::kSize, epd, numRecordings, recordings, container, p); rc != KENVAR_SUCCESS) {
    return rc;
  }
  kvapi::CallerName phrase(keyword), name(user);
  KenvarSoundModel model;
  // The mock is built from the kept segments instead of a phoneme count, so the estimate follows
  // what was actually spoken.
  if (u32 rc = p.creator.createMockUserDefinedKeyword(p.kept, model, phrase.get(), name.get()); rc != KENVAR_SUCCESS) {
    return rc;
  }
  u32 registered = 0;
  static_cast<void>(xmo::getUserKeywordModelSize(model, phrase.get(), name.get(), registered));
  if (u32 rc = model.strip(); rc != KENVAR_SUCCESS) return rc;
  return container_size(model, p.parts.acoustic.size, size);
}

// Builds the keyword model from the kept segments, enrols the user on it, then merges the keyword
// model, the optional neural model and the second-stage model into one container. The output
// buffer and the score are written only at the end, so an earlier failure leaves both as they
// were.
u32 createUserDefinedKeywordModel(void* unread, char* keyword, char* user, kenvar_epd_params* epd, u32 numRecordings,
                                  kenvar_user_recording** recordings, kenvar_language_model_type* container,
                                  kenvar_model_type* output, u16* matchingScore) {
  static_cast<void>(unread);
  if (keyword == nullptr || user == nullptr || !recordings_ok(numRecordings, recordings) || container == nullptr ||
      container->data == nullptr || container->size == 0 || !kvapi::model_ok(output) || matchingScore == nullptr) {
    return KENVAR_BAD_ARGUMENT;
  }
  zeb::vector<KenvarUserRecording> copies;
  // User enrollment below gets every recording in full, including those that keep_segments drops;
  // the other training steps work on the kept segments.
  for (u32 i = 0; i < numRecordings; ++i) copies.push_back(KenvarUserRecording(recordings[i]));
  Prepared p;
  if (u32 rc = prepare(kvapi::UdkBuild::kCreation, epd, numRecordings, recordings, container, p);
      rc != KENVAR_SUCCESS) {
    return rc;
  }
  kvapi::UdkBuildSettings& s = p.settings;
  const zeb::vector<KenvarUserRecording>& kept = p.kept;
  const kvapi::MergedParts& parts = p.parts;
  kvapi::CallerName phrase(keyword), name(user);

  KenvarSoundModel keywordModel;
  if (u32 rc = p.creator.createUserDefinedKeyword(kept, keywordModel, phrase.get(), nullptr, p.snrs,
                                                s.hasKeywordAugmentation ? &s.keywordAugmentation : nullptr);
      rc != KENVAR_SUCCESS) {
    return rc;
  }
  u32 registered = 0;
  if (u32 rc = xmo::getUserKeywordModelSize(keywordModel, phrase.get(), name.get(), registered); rc != KENVAR_SUCCESS) {
    return rc;
  }
  // The registered model still has its background models: only the final container's size is
  // held against the capacity, so a buffer of the exact size is enough.

  KenvarSoundModel enrolled;
  // Held locally until the container has been written, so the caller never receives a score for a
  // failed build.
  short score = 0;
  if (u32 rc = xmo::createUserKeywordModelForUserDefinedKeyword(keywordModel, phrase.get(), name.get(), &s.epd, copies,
                                                                s.hasUserAugmentation ? &s.userAugmentation : nullptr,
                                                                enrolled, score);
      rc != KENVAR_SUCCESS) {
    return rc;
  }
  if (u32 rc = enrolled.setUserDefinedKeywords(0); rc != KENVAR_SUCCESS) return rc;
  if (u32 rc = enrolled.strip(); rc != KENVAR_SUCCESS) return rc;
  // The version has to be accepted before the v5 view of the model is touched below.
  if (isInvalidModelVersion(enrolled.model)) return KENVAR_UNSUPPORTED_MODEL;
  // Sorting has to happen before the model is serialised, since the bytes merged into the
  // container are taken right after it. A model already in order is left alone.
  if (!is_keyword_model_states_sorted(&enrolled.model->v5) && !sort_keyword_model_states(&enrolled.model->v5)) {
    return KENVAR_FAILURE;
  }
  std::vector<u8> keywordBytes(enrolled.getBinaryModelSize());
  if (u32 rc = enrolled.writeTo(keywordBytes.data()); rc != KENVAR_SUCCESS) return rc;

  const bool neural = parts.acoustic.data != nullptr && parts.acoustic.size != 0;
  // The constructor's value depends on the acoustic part alone; the neural entry below needs the
  // threshold part too.
  KenvarBigSoundModel out(neural ? 0x400u : 0x300u);
  _IndividualSoundModelInfo entry{keywordBytes.data(), static_cast<u32>(keywordBytes.size()), kTypeKeywordModel, kKindUser, 0};
  if (u32 rc = out.mergeFrom(&entry, phrase.get(), name.get()); rc != KENVAR_SUCCESS) return rc;
  if (neural && parts.threshold.data != nullptr && parts.threshold.size != 0) {
    // Training works on these buffers and its result is read back from the acoustic one. The parts
    // point into the caller's container, so copies keep that input unchanged.
    std::vector<u8> acoustic(parts.acoustic.data, parts.acoustic.data + parts.acoustic.size);
    std::vector<u8> threshold(parts.threshold.data, parts.threshold.data + parts.threshold.size);
    kenvar_acoustic_model_type am{acoustic.data(), parts.acoustic.size};
    kenvar_threshold_model_type tm{threshold.data(), parts.threshold.size};
    if (u32 rc = xmo::createRnnUserModel(&am, &tm, static_cast<unsigned>(kept.size()), kept, phrase.get(), 1);
        rc != KENVAR_SUCCESS) {
      return rc;
    }
    // The size is taken from am after training, not from the original part, so it matches what the
    // call left there.
    _IndividualSoundModelInfo nn{acoustic.data(), am.size, kTypeAcousticModel, kKindUser, 0};
    if (u32 rc = out.mergeFrom(&nn, phrase.get(), name.get()); rc != KENVAR_SUCCESS) return rc;
  }
  unsigned stage2Size = 0;
  if (u32 rc = xmo::get2ndStageUserModelSize(xmo::kStage2SpeakerEnrollment, 0, &stage2Size); rc != KENVAR_SUCCESS)
    return rc;
  // An early refusal before the second-stage training: a buffer smaller than this one part cannot
  // hold the container. Passing here is not enough, and the full size is checked after the last
  // merge.
  if (output->size < stage2Size) return KENVAR_OUTPUT_TOO_SMALL;
  std::vector<u8> stage2(stage2Size);
  kenvar_model_type stage2Model{stage2.data(), stage2Size};
  const unsigned count = static_cast<unsigned>(kept.size());
  if (u32 rc = xmo::create2ndStageUserModel(xmo::kStage2SpeakerEnrollment, nullptr, count, kept,
                                            s.recordingNormalisation, count,
                                            s.hasUserAugmentation ? &s.userAugmentation : nullptr, &stage2Model);
      rc != KENVAR_SUCCESS) {
    return rc;
  }
  _IndividualSoundModelInfo stage2Entry{stage2.data(), stage2Size, kTypeUserModel, kKindUser, 0};
  if (u32 rc = out.mergeFrom(&stage2Entry, phrase.get(), name.get()); rc != KENVAR_SUCCESS) return rc;
  // writeTo receives only a pointer and no capacity, so this comparison has to come first. An
  // exactly sized buffer passes.
  if (output->size < out.getBinaryModelSize()) return KENVAR_OUTPUT_TOO_SMALL;
  if (u32 rc = out.writeTo(output->data); rc != KENVAR_SUCCESS) return rc;
  *matchingScore = static_cast<u16>(score);
  return KENVAR_SUCCESS;
}

}  // extern "C"
