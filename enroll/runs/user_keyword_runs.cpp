// Detection runs over recordings on the fixed-point detection core.
#include "enroll/runs/user_keyword_runs.h"

#include <cstring>
#include <memory>
#include <new>

#include "RudirEredaz2Core.h"
#include "gmm/driver/engine_records.h"

namespace xmo {
namespace {

// Runs one recording through a newly built detection core in 160-sample frames and keeps the
// highest level and score seen. The longest overload does the work: it resolves names to indices,
// serialises the model, enables the wanted entries, feeds the frames and then flushes the core.
// Frames must all be fed before the flush, because the flush only raises levels and scores and
// leaves the end frame and length alone. The shorter overloads supply local variables for the
// results their callers do not ask for.
constexpr u32 kFrame = 160;
constexpr u8 kModeKeyword = 13;      // keyword search, kept state
constexpr u8 kModeKeywordUser = 15;  // and user verification
constexpr u8 kUserSensitivity = 69;

// The report's level byte at `index`, when the report holds it.
u8 report_level(const _RudirEredazMultiKWReportType& report, u32 index) {
  // Best levels start at 0 and need a strictly higher value, so the 0 given for an absent entry
  // changes nothing.
  return report.levels != nullptr && index < report.entryCount ? report.levels[index] : 0;
}

// The scores start far below the detection range so that the first one read replaces them. Levels
// start at 0, so a negative level is not returned.
struct Best {
  float keywordScore = -1e10f;
  float userScore = -1e10f;
  short keywordLevel = 0;
  short userLevel = 0;
};

// Level and score are maximised separately and may come from different frames. The level is
// indexed by levelIndex (keywords first), the score by the bare pair index.
void update_user(RudirEredaz2Core& core, const _RudirEredazMultiKWReportType& report, u32 levelIndex, int pair,
                 Best& best) {
  const short l = report_level(report, levelIndex);
  if (l > best.userLevel) best.userLevel = l;
  const float s = core.getLatestUserScore(pair);
  if (s > best.userScore) best.userScore = s;
}

}  // namespace

// Level and score are written only on success, whereas endFrame and length are updated during the
// run and have already changed if the flush returns 1.
u32 runsUserKeywordDetection(kenvar_running_mode_type mode, const KenvarSoundModel& model,
                             const KenvarUserRecording& recording, char* keyword, char* user, short* level,
                             float* score, int* endFrame, short* length, unsigned char keywordEndFlag) {
  if (keyword == nullptr || level == nullptr || score == nullptr) return 2;
  const i32 k = model.findKeywordIdByName(keyword);
  if (k < 0) return 3;
  const bool withUser = mode == KENVAR_RUN_KEYWORD_USER;
  i32 pair = -1;
  if (withUser) {
    const i32 u = model.findUserIdByName(user);
    if (u < 0) return 4;
    pair = model.findActiveUserId(static_cast<i16>(k), static_cast<u16>(u));
    if (pair < 0) return 7;
  } else if (mode != KENVAR_RUN_KEYWORD) {
    // The keyword is looked up first, so an unknown mode together with an unknown keyword gives 3.
    return 2;
  }

  const u32 K = model.getNumKeywords();
  const u32 P = model.getNumActiveUserModels();
  const u32 size = model.getBinaryModelSize();
  // Both buffers are declared before the core and so are destroyed after it; the pointers put in
  // the parameters stay valid for its whole life.
  std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[size]);
  std::unique_ptr<u8[]> enables(new (std::nothrow) u8[K + P]());
  std::unique_ptr<RudirEredaz2Core> core(new (std::nothrow) RudirEredaz2Core);
  if (!bytes || !enables || !core || model.writeTo(bytes.get()) != 0) return 1;
  enables[k] = 1;
  // Pair entries follow the K keyword entries: with K = 2 and pair 1, byte 3 is set. The keyword's
  // own byte stays set too.
  if (withUser) enables[K + static_cast<u32>(pair)] = 1;

  RudirEredaz2Core::_tag_InitializeParameters p{};
  p.gain = 256;
  p.model = bytes.get();
  p.modelSize = size;
  p.mode = withUser ? kModeKeywordUser : kModeKeyword;
  p.overrideCount = 0;
  p.overrides = nullptr;
  p.pairSensitivity = kUserSensitivity;
  p.keywordEndMask = keywordEndFlag;
  p.enables = enables.get();
  if (core->initialize(p) != 0) return 1;
  if (withUser) core->setMaxFastFollowSpeed(1, 1);

  int localEnd = 0;
  short localLength = 0;
  int& end = endFrame != nullptr ? *endFrame : localEnd;
  short& len = length != nullptr ? *length : localLength;
  // A trailing partial frame is not fed: 16100 samples give 100 frames and leave out the last 100
  // samples.
  const u32 frames = recording.numSamples / kFrame;
  end = static_cast<int>(frames);
  len = static_cast<short>(frames);
  Best best;
  // In keyword mode pair is -1 and this value means nothing; it is read only under withUser.
  const u32 levelIndex = K + static_cast<u32>(pair);

  short frame[kFrame];
  short* channels[1] = {frame};
  const short* pcm = recording.samples.get();
  for (u32 f = 0; f < frames; ++f) {
    std::memcpy(frame, pcm + u64{f} * kFrame, sizeof frame);
    // A non-zero status here skips just this frame, while in the flush below it ends the loop.
    if (core->processOneFrame(channels, kFrame) != 0) continue;
    const _RudirEredazMultiKWReportType* report = core->getResult();
    if (report == nullptr) continue;
    const float s = core->getLatestKeywordScore(k);
    // The strict comparison keeps the earliest of equal scores. Level, length and end frame are
    // looked at only when the score improves.
    if (s > best.keywordScore) {
      best.keywordScore = s;
      len = static_cast<short>(core->getKeywordLength(k));
      end = static_cast<int>(f);
      const short l = static_cast<short>(core->getLatestKeywordScoreIndex(k));
      if (l > best.keywordLevel) best.keywordLevel = l;
    }
    if (withUser) update_user(*core, *report, levelIndex, pair, best);
    const u32 d = report->endDelay;
    // A reported delay overrides the end even if this frame did not improve the score: frame 80
    // with delay 12 gives 68.
    if (d != 0) end = delayedKeywordEnd(f, d);
  }

  // Null input drains what the core still holds. Here the level comes from the report and counts
  // without a better score.
  while (core->processOneFrame(nullptr, 0) == 0) {
    const _RudirEredazMultiKWReportType* report = core->getResult();
    if (report == nullptr) return 1;
    const short l = report_level(*report, static_cast<u32>(k));
    if (l > best.keywordLevel) best.keywordLevel = l;
    const float s = core->getLatestKeywordScore(k);
    if (s > best.keywordScore) best.keywordScore = s;
    if (withUser) update_user(*core, *report, levelIndex, pair, best);
  }

  *level = withUser ? best.userLevel : best.keywordLevel;
  *score = withUser ? best.userScore : best.keywordScore;
  return 0;
}

u32 runsUserKeywordDetection(kenvar_running_mode_type mode, kenvar_model_type* model, kenvar_user_recording* recording,
                             char* keyword, char* user, short* level) {
  KenvarSoundModel m;
  // After a failed read the model is emptied, so the name lookup does not work on partly read
  // contents.
  if (model != nullptr && model->data != nullptr && m.readFrom(model->data, model->size) != 0) m.dealloc();
  const KenvarUserRecording r = recording != nullptr ? KenvarUserRecording(recording) : KenvarUserRecording();
  float score = 0;
  int end = 0;
  short length = 0;
  return runsUserKeywordDetection(mode, m, r, keyword, user, level, &score, &end, &length, 0);
}

u32 runsUserKeywordDetection(kenvar_running_mode_type mode, const KenvarSoundModel& model,
                             const KenvarUserRecording& recording, char* keyword, char* user, short* level,
                             float* score, int* endFrame) {
  short length = 0;
  return runsUserKeywordDetection(mode, model, recording, keyword, user, level, score, endFrame, &length, 0);
}

u32 runsUserKeywordDetection(kenvar_running_mode_type mode, const KenvarSoundModel& model,
                             const KenvarUserRecording& recording, char* keyword, char* user, short* level) {
  float score = 0;
  int end = 0;
  short length = 0;
  return runsUserKeywordDetection(mode, model, recording, keyword, user, level, &score, &end, &length, 0);
}

}  // namespace xmo
