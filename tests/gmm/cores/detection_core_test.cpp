// The detection cores over builder models: initialisation results for each cause, PCM through
// both cores, the threshold switch, the end tolerance, index checks and the record creators.
#include <gtest/gtest.h>

#include <malloc.h>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "KenvarSoundModel.h"
#include "KenvarSoundModel_FEx.h"
#include "RudirEredaz2Core.h"
#include "gmm/driver/engine_records.h"
#include "support/firing_model.h"
#include "support/gmm_engine_fixture.h"
#include "support/gmm_model_builder.h"
#include "support/model_builder.h"

namespace {

using Init = RudirEredaz2Core::_tag_InitializeParameters;
using FloatInit = fRudirEredaz2Core::_tag_InitializeParameters;
using Revised = RudirEredaz2Core::_tag_RevisiedInitializeParameters;
using Override = RudirEredaz2Core::_tag_KeywordSensitivity;

using kvtest::firing_model;

// Keyword 0 always beats its filler from the fifth search frame on (levels 0..49; none from 50),
// so with one frame per call and the start gate opening on the first loud block the decision is
// read on call 6 + 29 + 4 = 39: the front end's first row comes with the seventh block, the
// normaliser gives its first frame with its 30th row, and the fifth frame fires.
constexpr int kDecisionCall = 39;
std::vector<u8> deciding_model(int users = 0) {
  kvtest::ConstantScoreRecipe r;
  r.users = users;
  return kvtest::constant_score_model(r);
}

struct Input {
  explicit Input(std::vector<u8> model_bytes, u8 mode = 1) : bytes(std::move(model_bytes)) {
    enables.assign(16, 1);
    p.gain = 256;
    p.model = bytes.data();
    p.modelSize = static_cast<u32>(bytes.size());
    p.mode = mode;
    p.enables = enables.data();
    p.pairSensitivity = 30;
  }
  // The same choices in the float core's own record.
  FloatInit float_record() const {
    return {p.gain, p.model, p.modelSize, p.mode, p.overrideCount, p.overrides, p.pairSensitivity, p.keywordEndMask,
            p.enables};
  }
  std::vector<u8> bytes, enables;
  Init p{};
};

// Each core takes its own record, field for field alike.
static_assert(!std::is_same_v<Init, FloatInit>);
static_assert(sizeof(Init) == sizeof(FloatInit));
static_assert(offsetof(Init, model) == offsetof(FloatInit, model));
static_assert(offsetof(Init, overrides) == offsetof(FloatInit, overrides));
static_assert(offsetof(Init, enables) == offsetof(FloatInit, enables));

// Frames until the core reports a detection (status word 2), or -1.
int frames_to_detection(RudirEredaz2Core& core, const std::vector<i16>& pcm, int frames) {
  std::vector<i16> frame(160);
  short* ch[1] = {frame.data()};
  for (int f = 0; f < frames; ++f) {
    std::memcpy(frame.data(), pcm.data() + 160 * f, 320);
    core.processOneFrame(ch, 160);
    if (core.status == 2) return f;
  }
  return -1;
}

TEST(DetectionCore, FixedCoreDetectsAndFollowsTheKeywordThreshold) {
  Input in(deciding_model());
  RudirEredaz2Core core;
  ASSERT_EQ(core.initialize(in.p), 0u);
  EXPECT_EQ(core.param->entryCount, 1);
  EXPECT_EQ(core.param->sensitivity[0], 0);
  EXPECT_EQ(core.param->epdOnset, 40960000);
  EXPECT_EQ(core.param->epdOffset, -90472448);
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 400, 3);
  const int first = frames_to_detection(core, pcm, 400);
  ASSERT_EQ(first, kDecisionCall);
  EXPECT_EQ(core.getCurFrame(), static_cast<u32>(first + 1));
  EXPECT_EQ(core.getResult()->keywordIndex, 0);
  EXPECT_EQ(core.getKeywordLength(0), 5);  // the five one-frame states
  EXPECT_EQ(core.getDetectedKeywordLength(), 5);
  EXPECT_EQ(core.getLatestKeywordScore(0), 0.5f);  // (32 - 16) / 32 in Q15
  EXPECT_EQ(core.getLatestKeywordScore(1), -1.0f);
  EXPECT_EQ(core.getLatestKeywordScoreIndex(0), 49);
  EXPECT_EQ(core.getLatestKeywordScoreIndex(1), 0);

  ASSERT_EQ(core.reinitialize(), 0u);
  EXPECT_EQ(core.getCurFrame(), 0u);
  EXPECT_EQ(frames_to_detection(core, pcm, 400), kDecisionCall);
  core.setCustomKeywordThreshold(50);
  EXPECT_EQ(core.param->sensitivity[0], 50);
  core.reinitialize();
  EXPECT_EQ(frames_to_detection(core, pcm, 400), -1);
  core.setCustomKeywordThreshold(49);
  core.reinitialize();
  EXPECT_EQ(frames_to_detection(core, pcm, 400), kDecisionCall);
}

TEST(DetectionCore, EndToleranceFreezesTheCoreUntilReset) {
  Input in(deciding_model());
  RudirEredaz2Core core;
  ASSERT_EQ(core.initialize(in.p), 0u);
  EXPECT_EQ(core.getEngineStatus(), 0u);  // no frame read yet
  core.setEndToleranceSize(10);
  EXPECT_EQ(core.getEngineStatus(), 5u);  // no detection yet
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 400, 3);
  const int first = frames_to_detection(core, pcm, 400);
  ASSERT_EQ(first, kDecisionCall);
  const u32 count = core.getEndCount();
  EXPECT_EQ(count, core.getResult()->endDelay + 1);
  std::vector<i16> silence(160, 0);
  short* ch[1] = {silence.data()};
  for (u32 n = count; n < 10; ++n) {
    EXPECT_EQ(core.getEngineStatus(), 5u);
    EXPECT_EQ(core.processOneFrame(ch, 160), 0u);
  }
  EXPECT_EQ(core.getEndCount(), 10u);
  EXPECT_EQ(core.getEngineStatus(), 2u);
  EXPECT_EQ(core.processOneFrame(nullptr, 7), 0u);  // not processed
  EXPECT_EQ(core.getEndCount(), 11u);
  core.reinitialize();
  EXPECT_EQ(core.getEndCount(), 0u);
  EXPECT_EQ(core.getEndToleranceSize(), 10u);
  EXPECT_EQ(core.processOneFrame(nullptr, 7), 5u);  // the engine sees the call again
}

TEST(DetectionCore, SensitivitiesOverridesAndEnables) {
  Input in(firing_model(2));  // K = 2, P = 4
  const Override overrides[] = {{"lights on", 150}, {"hello there", 99}, {"no such keyword", 5}, {nullptr, 5}};
  in.p.overrides = overrides;
  in.p.overrideCount = 4;
  testing::internal::CaptureStderr();
  RudirEredaz2Core core;
  ASSERT_EQ(core.initialize(in.p), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid keyword spell no such keyword\n"), std::string::npos);
  ASSERT_EQ(core.param->entryCount, 6);
  EXPECT_EQ(std::vector<u8>(core.param->sensitivity, core.param->sensitivity + 6),
            (std::vector<u8>{99, 99, 30, 30, 30, 30}));
  EXPECT_EQ(std::vector<u8>(core.param->enable, core.param->enable + 6), std::vector<u8>(6, 1));
  EXPECT_EQ(core.report->entryCount, 6);

  fRudirEredaz2Core fcore;
  in.p.overrideCount = 0;
  ASSERT_EQ(fcore.initialize(in.float_record()), 3u);  // a version-5 buffer: the float engine refuses it
  KenvarSoundModel_FEx fex;
  ASSERT_EQ(fex.readFrom(in.bytes.data(), static_cast<u32>(in.bytes.size())), 0u);
  std::vector<u8> converted(fex.getBuffer(), fex.getBuffer() + fex.getBufferSize());
  in.p.model = converted.data();
  in.p.modelSize = static_cast<u32>(converted.size());
  ASSERT_EQ(fcore.initialize(in.float_record()), 0u);
  EXPECT_EQ(std::vector<u8>(fcore.param->sensitivity, fcore.param->sensitivity + 6),
            (std::vector<u8>{20, 20, 30, 30, 30, 30}));
}

TEST(DetectionCore, InitialisationResults) {
  // Size query refused: a keyword state naming the physical state one past the last.
  kvtest::ModelBuilder b;
  b.keyword("hello there");
  kvtest::FlatModel flat = b.flat();
  flat.states[0].physical_state = flat.nk;
  std::vector<u8> bad_state = kvtest::write_model(flat);
  std::vector<u8> v4 = kvtest::V4Fixture().build();
  std::vector<u8> junk(40, 0x5A);
  std::vector<u8> good = firing_model();
  std::vector<u8> no_enable(16, 0);

  constexpr u32 kReader = 1000;  // the model object's own status
  struct Case {
    const char* name;
    std::vector<u8>* bytes;
    u32 size;
    u8 mode;
    u8* enables;
    u32 want;
    const char* message;
  };
  const Case cases[] = {
      {"junk", &junk, 40, 1, nullptr, kReader, ""},
      {"short", &good, 8, 1, nullptr, kReader, ""},
      {"version 4", &v4, 0, 1, nullptr, 6, ""},
      {"nothing enabled", &good, 0, 1, no_enable.data(), 3, "Cannot initialize RudirEredaz\n"},
      {"mode 0", &good, 0, 0, nullptr, 3, "Cannot initialize RudirEredaz\n"},
      // Keep-state alone: the engine's init passes, its reset finds nothing to run.
      {"mode 8", &good, 0, 8, nullptr, 4, "Cannot reinitialize RudirEredaz\n"},
  };
  for (const Case& c : cases) {
    Input in(*c.bytes, c.mode);
    if (c.size != 0) in.p.modelSize = c.size;
    if (c.enables != nullptr) in.p.enables = c.enables;
    RudirEredaz2Core core;
    KenvarSoundModel reader;
    const u32 want = c.want == kReader ? reader.readFrom(in.p.model, in.p.modelSize) : c.want;
    EXPECT_NE(want, 0u) << c.name;
    testing::internal::CaptureStderr();
    EXPECT_EQ(core.initialize(in.p), want) << c.name;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.name;
    if (c.want == 3 || c.want == 4) {
      EXPECT_EQ(core.data, nullptr) << c.name;  // cleaned up
    }
  }

  struct RevisedCase {
    const char* name;
    std::vector<u8>* bytes;
    u32 size;
    u32 want;
    const char* message;
  };
  std::vector<u8> bad_magic = good;
  bad_magic[0] ^= 1;
  const RevisedCase revised[] = {
      {"short", &good, 11, 1, "model decoding error: 1\n"},
      {"magic", &bad_magic, 0, 1, "model decoding error: 1\n"},
      {"cut body", &good, 200, 1, "model decoding error: 1\n"},
      {"version 4", &v4, 0, 2, "dynamic memory allocation failed: 1\n"},
      {"bad state", &bad_state, 0, 2, "Cannot calculate RudirEredaz buffer size\n"},
      {"good", &good, 0, 0, ""},
  };
  for (const RevisedCase& c : revised) {
    RudirEredaz2Core core;
    const u8 sens[8] = {40, 40, 40, 40, 40, 40, 40, 40};
    Revised r{c.bytes->data(), c.size != 0 ? c.size : static_cast<u32>(c.bytes->size()), 1, 8, const_cast<u8*>(sens)};
    testing::internal::CaptureStderr();
    EXPECT_EQ(core.initialize(r), c.want) << c.name;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.name;
    if (c.want == 0) {
      // Every entry enabled, the sensitivities cut to the record's two entries.
      EXPECT_EQ(core.param->enable[0], 1);
      EXPECT_EQ(core.param->enable[1], 1);
      EXPECT_EQ(core.param->sensitivity[1], 40);
      EXPECT_EQ(core.param->gain, 256);
    }
  }
  RudirEredaz2Core core;
  EXPECT_EQ(core.initialize(Revised{nullptr, 0, 1, 0, nullptr}), 1u);

  fRudirEredaz2Core fcore;
  Input fin(junk);
  EXPECT_EQ(fcore.initialize(fin.float_record()), 1u);  // the FEx reader's status for a bad header
}

TEST(DetectionCore, FloatCoreRunsPcmAndKeepsTheDecision) {
  std::vector<u8> source = deciding_model(1);
  KenvarSoundModel_FEx fex;
  ASSERT_EQ(fex.readFrom(source.data(), static_cast<u32>(source.size())), 0u);
  Input in(std::vector<u8>(fex.getBuffer(), fex.getBuffer() + fex.getBufferSize()));
  in.p.pairSensitivity = 0;
  fRudirEredaz2Core core;
  ASSERT_EQ(core.initialize(in.float_record()), 0u);
  ASSERT_NE(core.getFeatNormData(), nullptr);
  EXPECT_EQ(core.getLatestKeywordScore(), -1.0f);
  EXPECT_EQ(core.getLatestUserScore(), -512.0f);
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 400, 3);
  std::vector<i16> frame(160);
  int first = -1;
  for (int f = 0; f < 400 && first < 0; ++f) {
    std::memcpy(frame.data(), pcm.data() + 160 * f, 320);
    const u32 rc = core.processOneFrame(frame.data(), 160);
    EXPECT_TRUE(rc == 0 || rc == 1);
    if (core.getEngineStatus() == 2) first = f;
  }
  // Sensitivity 20 is below the split at 50, so keyword 0 fires; the float front end has no
  // start gate, and the queue is the fixed one's.
  ASSERT_EQ(first, kDecisionCall);
  EXPECT_EQ(core.getKeywordLength(0), 5);
  EXPECT_EQ(core.getKeywordLength(7), 0);
  EXPECT_EQ(core.getLatestKeywordScore(), 0.5f);
  EXPECT_EQ(core.getResult()->entryCount, 2);
  core.processOneFrame(frame.data(), 160);
  EXPECT_EQ(core.getEngineStatus(), 2u);  // kept until reset
  EXPECT_EQ(core.reinitialize(), 0u);
  EXPECT_EQ(core.data->status, 1);
  EXPECT_EQ(core.getEngineStatus(), 0u);  // the old decision is not read again
  core.setMaxFastFollowSpeed(2);
  EXPECT_EQ(core.data->framesPerCall, 2);
  core.cleanup();
  EXPECT_EQ(core.reinitialize(), 1u);
  EXPECT_EQ(core.processOneFrame(frame.data(), 160), 1u);
  EXPECT_EQ(core.getFeatNormData(), nullptr);
}

TEST(DetectionCore, IndexChecksAndEmptyCore) {
  RudirEredaz2Core empty;
  EXPECT_EQ(empty.reinitialize(), 1u);
  EXPECT_EQ(empty.getKeywordLength(0), 0);
  EXPECT_EQ(empty.getFeatNormData(1), nullptr);
  EXPECT_EQ(empty.getResultEnd(), nullptr);
  empty.cleanup();

  Input in(firing_model(1), 3);
  RudirEredaz2Core core;
  ASSERT_EQ(core.initialize(in.p), 0u);
  for (int bad : {-1, 2, 1000}) {
    EXPECT_EQ(core.getKeywordLength(bad), 0);
    EXPECT_EQ(core.getLatestKeywordScore(bad), -1.0f);
    EXPECT_EQ(core.getLatestKeywordScoreIndex(bad), 0);
  }
  EXPECT_EQ(core.getLatestUserScore(2), -512.0f);
  EXPECT_EQ(core.getLatestUserScore(-1), -512.0f);
  // Scores read from the result copies.
  core.keywordResults[1] = {16384, 70, 70, 0, 1};
  core.userResults[1] = {320, 1};
  EXPECT_EQ(core.getLatestKeywordScore(1), 0.5f);
  EXPECT_EQ(core.getLatestUserScore(1), 5.0f);
  EXPECT_EQ(core.getLatestKeywordScoreIndex(1), 0);  // every threshold of keyword 1 is 32767
  EXPECT_EQ(core.getDetectedKeywordLength(), 70);
  EXPECT_EQ(core.getFeatNormData(0), nullptr);
  EXPECT_EQ(core.getFeatNormData(1), &core.data[0]->normalizer);
  EXPECT_EQ(core.getFeatNormData(2), nullptr);
  core.setMaxFastFollowSpeed(1, 4);  // only the channel that exists
  EXPECT_EQ(core.data[0]->framesPerCall, 1);
  core.setMaxFastFollowSpeed(3, 0);
  EXPECT_EQ(core.data[0]->framesPerCall, 1);
  EXPECT_EQ(core.getResultEnd(), core.report);  // nothing detected: the report as it is
}

// The forced decision sets the forced-decision flag and nothing else of the keyword-end copy:
// the report takes the copy's length and distance as they were (while waiting for the end) or
// the keyword's own length (without keyword end).
TEST(DetectionCore, ForcedUserDecisionAtTheResultEnd) {
  struct Case {
    const char* name;
    u8 mask;
    u16 status;
    u16 copy_value, copy_offset;  // the keyword-end copy before the call
    u32 length, delay;
  };
  const Case cases[] = {
      {"searching, no keyword end", 0, 1, 0, 0, 60, 0},
      {"waiting for the keyword end", 1, 5, 77, 4, 77, 4},
  };
  for (const Case& c : cases) {
    Input in(firing_model(1), 3);
    in.p.keywordEndMask = c.mask;
    RudirEredaz2Core core;
    ASSERT_EQ(core.initialize(in.p), 0u) << c.name;
    _RudirEredazMultiKWDataType& ch = *core.data[0];
    ch.keywordFrame.detected = 1;
    ch.keywordFrame.entries[0].detected = 1;
    ch.keywordFrame.entries[0].length = 60;
    ch.keywordIndex = 0;
    ch.status = c.status;
    ch.keywordEndCopy = {0, 0, c.copy_value, c.copy_offset};
    // The pair of keyword 0 has no frames: not verified, so the forced decision rejects.
    core.getResultEnd();
    EXPECT_EQ(core.report->keywordLength, c.length) << c.name;
    EXPECT_EQ(core.report->endDelay, c.delay) << c.name;
    EXPECT_EQ(ch.status, 1) << c.name;  // rejected, read and reset
    EXPECT_EQ(ch.keywordIndex, -1) << c.name;
  }
}

TEST(DetectionCore, RecordCreators) {
  EXPECT_EQ(xmo::createRudirEredazData(0), nullptr);
  _RudirEredazMultiKWDataType** data = xmo::createRudirEredazData(3);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[0]->model, data[2]->model);
  EXPECT_EQ(data[0]->model->global_header_model_version, 0u);
  EXPECT_EQ(data[1]->channels, 3u);
  EXPECT_EQ(data[1]->gate, nullptr);
  EXPECT_EQ(data[3], nullptr);
  xmo::releaseRudirEredazData(data);
  xmo::releaseRudirEredazData(nullptr);

  // Three blocks whose first says one channel (the count a one-channel parameter record gives
  // at init): every block is released all the same.
  const size_t before = mallinfo2().uordblks;
  data = xmo::createRudirEredazData(3);
  ASSERT_NE(data, nullptr);
  data[0]->channels = 1;
  xmo::releaseRudirEredazData(data);
  // Small freed chunks may stay counted in the allocator's caches; a channel block may not.
  const long grown = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(before);
  EXPECT_LT(grown, static_cast<long>(sizeof(_RudirEredazMultiKWDataType)));

  kvtest::ModelBuilder b;
  b.keyword("hello there");
  b.keyword("wake up");
  b.keyword("lights on");
  b.user("alice").active_all();
  b.user("bob").active("wake up");
  std::vector<u8> bytes = b.build();
  RudirEredaz2Core holder;  // decodes the model for the creators
  ASSERT_EQ(holder.initialize(Revised{bytes.data(), static_cast<u32>(bytes.size()), 1, 0, nullptr}), 0u);
  _TBX_ModelType* m = &holder.model;
  _RudirEredazMultiKWParamType* p = xmo::createRudirEredazParam(m, bytes.data(), 99, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->entryCount, 7);
  EXPECT_EQ(p->modelSize, 99u);
  EXPECT_EQ(p->channels, 2u);
  EXPECT_EQ(p->enable[6], 0);
  xmo::releaseRudirEredazParam(p);
  _RudirEredazMultiKWReportType* r = xmo::createRudirEredazReport(m);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->entryCount, 7);
  EXPECT_EQ(r->keywordIndex, 0xFF);
  EXPECT_EQ(r->channel, 0xFF);
  xmo::releaseRudirEredazReport(r);
  _TBX_ModelType v4{};
  v4.global_header_model_version = 4;
  EXPECT_EQ(xmo::createRudirEredazParam(&v4, bytes.data(), 1, 1), nullptr);
  EXPECT_EQ(xmo::createRudirEredazReport(&v4), nullptr);
  EXPECT_EQ(xmo::createScratchpadBuffer(64, 0), nullptr);
  EXPECT_EQ(xmo::createScratchpadBuffer(-1, 1), nullptr);
  u8** blocks = xmo::createScratchpadBuffer(64, 2);
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks[1][63], 0);
  xmo::releaseScratchpadBuffer(blocks, 2);
  _TBX_ModelType_FEx fex{};
  EXPECT_EQ(xmo::createRudirEredazParam_f(&fex, nullptr, 0), nullptr);
  EXPECT_EQ(xmo::createRudirEredazReport_f(&fex), nullptr);
}

TEST(DetectionCore, FramesAllocateNothing) {
  Input in(firing_model(1), 3);
  RudirEredaz2Core core;
  ASSERT_EQ(core.initialize(in.p), 0u);
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 300, 5);
  std::vector<i16> frame(160);
  short* ch[1] = {frame.data()};
  const size_t before = mallinfo2().uordblks;
  for (int f = 0; f < 300; ++f) {
    std::memcpy(frame.data(), pcm.data() + 160 * f, 320);
    core.processOneFrame(ch, 160);
    if (core.getEngineStatus() == 2) core.reinitialize();
  }
  EXPECT_EQ(mallinfo2().uordblks, before);
}

}  // namespace
