// Keyword recording checks on tone-burst recordings with the firing model: segment selection and
// the quality record, the confidence clamp, the clipping and chopping rules through block 8, the
// level statistics, the keyword end and the argument checks.
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ParamParser.h"
#include "api/enrollment/enrollment_fixtures.h"
#include "enroll/runs/user_keyword_runs.h"
#include "enroll/zad_runs/zad_runs.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/api_fixtures.h"
#include "support/container_builder.h"
#include "support/firing_model.h"
#include "support/model_builder.h"
#include "support/neural_model_builder.h"
#include "support/override_state_test.h"
#include "xmo_api.h"

namespace {

using enrolltest::batch_epd;
using enrolltest::bursts;
using enrolltest::Pcm;

// The array is not const because the entry points take the phrase as a plain char pointer. The
// firing model knows this phrase, while "good night" is a phrase it does not hold, which gives
// code 3.
char kPhrase[] = "hello there";

// Level statistics worked out in double precision.
segmentedRecordingStats_t reference_stats(const i16* x, u32 n) {
  // The sums are kept in double so that the rounding of the reference stays far below the 1e-4 dB
  // tolerance of the comparisons. The count n must be above 0, since both the mean and the
  // percentage divide by it.
  double sum = 0, peak = 0;
  u32 clipped = 0;
  for (u32 i = 0; i < n; ++i) {
    // Each sign has its own divisor, so 32767 and -32768 both count as a full 1.0 in the RMS. The
    // peak below is divided by 32768 for both signs: a peak of 32767 gives about -0.00027 dB and a
    // peak of -32768 exactly 0 dB. That gap is wider than the 1e-4 tolerance, so the two scalings
    // cannot be swapped unnoticed.
    const double v = x[i] >= 0 ? x[i] / 32767.0 : x[i] / 32768.0;
    sum += v * v;
    peak = std::max(peak, std::fabs(static_cast<double>(x[i])));
    clipped += (x[i] == 32767 || x[i] == -32768) ? 1 : 0;
  }
  // The last field is a percentage, not a fraction: 2 clipped samples of 1000 give 0.2.
  return {static_cast<float>(20 * std::log10(peak / 32768.0)), static_cast<float>(20 * std::log10(std::sqrt(sum / n))),
          clipped, static_cast<float>(100.0 * clipped / n)};
}

// The return code travels with the record because a refused recording still fills the record, and
// the tests look at both.
struct Check {
  u32 rc;
  qualityCheckResult_t q;
};
// The record starts as all zeros, so the -1 and -32768 values seen after a refusal must have been
// written by the call. The caller's buffers are wrapped, not copied, and have to outlive the call.
Check check_ext(std::vector<u8>& model, Pcm& pcm, kenvar_epd_params* epd, u32 noisy, char* phrase = kPhrase) {
  kenvar_model_type m = kvtest::as_model(model);
  kenvar_user_recording r = pcm.record();
  Check c{};
  c.rc = verifyUserRecordingExt(&m, phrase, epd, &r, noisy, &c.q);
  return c;
}

// Each case is checked once through the entry point. For an accepted case the expected record is
// then rebuilt from the splitter and the keyword run. Code 14 means that no segment was found, and
// 15 that segments were found but none was above the SNR threshold.
TEST(RecordingChecks, SegmentSelectionAndTheQualityRecord) {
  std::vector<u8> model = kvtest::firing_model();
  struct Case {
    const char* name;
    Pcm pcm;
    float threshold;
    u32 noisy;
    u32 rc;
  };
  // Burst SNRs (from the splitter): amplitude 300 about 14.3 dB, 100 about 4.7 dB.
  std::vector<Case> cases = {
      {"digital silence", bursts(200, {}, 0), 0.0f, 0, 14},
      {"noise only", bursts(200, {}, 30), 0.0f, 0, 14},
      {"below the record's threshold", bursts(200, {{60, 60, 300}}), 20.0f, 0, 15},
      {"noisy flag: 6 dB instead", bursts(200, {{60, 60, 300}}), 20.0f, 1, 0},
      {"noisy flag, still below 6 dB", bursts(200, {{60, 60, 100}}), 20.0f, 1, 15},
      {"just above", bursts(200, {{60, 60, 300}}), 14.0f, 0, 0},
      {"two bursts, the louder one above", bursts(300, {{30, 40, 100}, {150, 60, 3000}}), 10.0f, 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    kenvar_epd_params epd = batch_epd(c.threshold);
    const Check got = check_ext(model, c.pcm, &epd, c.noisy);
    ASSERT_EQ(got.rc, c.rc);
    // The two flags tell the refusals apart: 14 leaves "speech found" at 0, while 15 sets it to 1.
    // Both keep the "SNR below threshold" flag at 1, which is also its default.
    EXPECT_EQ(got.q.isSpeechFound, c.rc == 14 ? 0 : 1);
    EXPECT_EQ(got.q.isSnrBelowThreshold, c.rc == 0 ? 0 : 1);
    // A refused recording keeps the default frames and SNR, even for code 15, where a segment with
    // a measured SNR did exist. There is then no segment to compare with, so the case ends here.
    if (c.rc != 0) {
      EXPECT_EQ(got.q.beginFrame, -1);
      EXPECT_EQ(got.q.keywordEndFrame, -1);
      EXPECT_EQ(got.q.snr, -32768.0f);
      continue;
    }
    // The reference: the segments above the threshold and the best keyword run among them.
    const float used = c.noisy != 0 ? 6.0f : c.threshold;
    // The splitter gets the caller's record even when the noisy flag is set, because the 6 dB
    // limit replaces only the later comparison. A burst below the record's threshold still comes
    // back as a segment, so the filtering has to be done in the loop.
    const auto segs = enrolltest::segments(c.pcm, epd, 30);
    KenvarSoundModel km;
    ASSERT_EQ(km.readFrom(model.data(), static_cast<u32>(model.size())), 0u);
    int bestIndex = -1, bestEnd = 0;
    short bestLevel = 0, bestLength = 0;
    float bestScore = 0;
    for (u32 s = 0; s < segs.size(); ++s) {
      // A segment exactly at the threshold is skipped as well. In the two-burst case the first
      // burst, at about 4.7 dB, falls out here against 10 dB and only the louder one reaches the
      // keyword run.
      if (!(segs[s].snr > used)) continue;
      short level = 0, length = 0;
      float score = 0;
      int end = 0;
      ASSERT_EQ(xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD, km, segs[s].recording, kPhrase, nullptr, &level,
                                              &score, &end, &length, 0),
                0u);
      // The first candidate is taken whatever its score, so a negative score can win when it
      // stands alone. On equal scores the earlier segment stays.
      if (bestIndex < 0 || score > bestScore) {
        bestIndex = static_cast<int>(s);
        bestScore = score;
        bestEnd = end;
        bestLevel = level;
        bestLength = length;
      }
    }
    // Without a candidate the index would still be -1, and the cast in the next line would turn it
    // into a huge unsigned subscript.
    ASSERT_GE(bestIndex, 0);
    const KenvarUserRecordingSegment& seg = segs[static_cast<u32>(bestIndex)];
    EXPECT_EQ(got.q.snr, seg.snr);
    EXPECT_EQ(got.q.beginFrame, seg.beginFrame);
    EXPECT_EQ(got.q.endFrame, seg.endFrame);
    EXPECT_EQ(got.q.speechBeginFrame, seg.speechBeginFrame);
    EXPECT_EQ(got.q.speechEndFrame, seg.speechEndFrame);
    EXPECT_EQ(got.q.keywordConfidenceLevel, std::min<int>(bestLevel, 100));
    // The run counts frames from the start of the segment, while the record counts them from the
    // start of the recording. With a segment beginning at frame 27, a run end of 90 and a length
    // of 50, the end is 117 and the start is 117 - 50 + 1 = 68, both ends included.
    EXPECT_EQ(got.q.keywordEndFrame, bestEnd + seg.beginFrame);
    EXPECT_EQ(got.q.keywordStartFrame, bestEnd + seg.beginFrame - bestLength + 1);
    // The levels are measured over the chosen segment, margin included, and not over the whole
    // recording. The silence outside the segment would otherwise pull the RMS down.
    const segmentedRecordingStats_t want = reference_stats(seg.recording.samples.get(), seg.recording.numSamples);
    EXPECT_NEAR(got.q.peakLevel, want.peakLevel, 1e-4);
    EXPECT_NEAR(got.q.rmsLevel, want.rmsLevel, 1e-4);
    EXPECT_EQ(got.q.numClippedSamples, 0u);
  }
}

TEST(RecordingChecks, ContainerKeywordEntries) {
  // The type-32 entry, when present, is the one that runs: an unusable one is refused.
  std::vector<u8> firing = kvtest::firing_model();
  // The burst is loud enough to pass the 10 dB threshold easily, so the codes below come from the
  // container and its entries and not from the recording.
  Pcm pcm = bursts(200, {{60, 60, 3000}});
  kenvar_epd_params epd = batch_epd(10.0f);
  char phrase[] = "wake up";
  struct Case {
    const char* name;
    std::vector<u8> container;
    char* phrase;
    u32 rc;
  };
  // An entry added without a kind gets kind 3, the GMM kind. The last row shows that the spelled
  // phrase of the container decides: the embedded model does know "hello there", but asking for it
  // gives 3.
  std::vector<Case> cases = {
      {"type 1", kvtest::ContainerBuilder().spell("wake up").add(1, firing).build(), phrase, 0},
      {"type 32 first", kvtest::ContainerBuilder().spell("wake up").add(1, firing).add(32, firing).build(), phrase, 0},
      {"unusable type 32", kvtest::ContainerBuilder().spell("wake up").add(1, firing).add(32, firing, 7).build(), phrase, 23},
      {"GMM with a second field", kvtest::ContainerBuilder().spell("wake up").add(1, firing, 3, 1).build(), phrase, 23},
      {"no keyword entry", kvtest::ContainerBuilder().spell("wake up").add(2, firing).build(), phrase, 23},
      {"not the container's phrase", kvtest::ContainerBuilder().spell("wake up").add(1, firing).build(), kPhrase, 3},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Check got = check_ext(c.container, pcm, &epd, 0, c.phrase);
    EXPECT_EQ(got.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(got.q.keywordConfidenceLevel, 99);
    }
  }
}

// These tests install block 8 without a model handle, and later checks read it without being
// passed it. They therefore run on the override-state fixture and not as plain tests.
class ClippingAndChopping : public kvtest::OverrideStateTest {};

// A first run on the clean recording locates the keyword. Full-scale samples are then planted
// inside it, and the limits are placed just above and just below what the rule has to count.
TEST_F(ClippingAndChopping, ClippedSamplesInTheKeywordSpan) {
  std::vector<u8> model = kvtest::firing_model();
  kenvar_epd_params epd = batch_epd(10.0f);
  Pcm clean = bursts(200, {{60, 60, 3000}});
  enrolltest::CheckBlock block;
  ASSERT_EQ(block.install(), 0u);
  const Check base = check_ext(model, clean, &epd, 0);
  ASSERT_EQ(base.rc, 0u);
  const int begin = base.q.beginFrame;
  // From here on the keyword is expressed in frames of its segment, because the clipping rule
  // works on the segment's samples. The length is recovered from two inclusive ends, hence the +
  // 1, while the segment's end frame is exclusive and needs none.
  const i64 e = base.q.keywordEndFrame - begin;  // a frame of the segment
  const i64 L = base.q.keywordEndFrame - base.q.keywordStartFrame + 1;
  const u32 segSamples = static_cast<u32>(base.q.endFrame - begin) * 160;

  // n full-scale samples, every other sample over the keyword's last frames.
  auto spiked = [&](int n) {
    Pcm p = clean;
    // With 161 spikes the offsets run from 0 to 320, which is two whole frames and the first
    // sample of a third. Starting three frames before the keyword's end, they all stay inside the
    // keyword.
    for (int k = 0; k < n; ++k) p.samples[static_cast<size_t>((base.q.keywordEndFrame - 3) * 160 + 2 * k)] = 32767;
    return p;
  };
  // This gives the number of samples the ratio is taken over: the keyword widened by the guard on
  // both sides and cut to the segment. With e = 90, L = 50 and a guard of 30 it runs from 1600 to
  // 19199, so 17600 samples if the segment is that long. A guard of -1000 puts the end before the
  // start and gives 0.
  auto span_samples = [&](i64 guard) {
    const i64 first = std::max<i64>(0, (e - L - guard) * 160);
    const i64 last = std::min<i64>((e + guard) * 160 - 1, i64{segSamples} - 1);
    return last < first ? i64{0} : last - first + 1;
  };
  struct Case {
    const char* name;
    int spikes;
    i32 guard;
    u32 count;
    float ratio;
    u32 rc;
  };
  // The configured ratio is a plain fraction, unlike the percentage in the quality record. Ten
  // spikes in 17600 samples make about 0.00057. The factors 0.99 and 1.01 below keep float
  // rounding away from the limit itself.
  const float spanRatio10 = 10.0f / static_cast<float>(span_samples(30));
  // Each row disables one limit to test the other: a ratio of 1.0 cannot be exceeded, and a count
  // of 100000 is far above the spikes. The count limit is exclusive, so 160 spikes against 160
  // pass and 161 are refused with 28. An empty span counts nothing, and an oversized guard is cut
  // to the segment and still sees the spikes.
  const Case cases[] = {
      {"161 samples over the count", 161, 30, 160, 1.0f, 28},
      {"160 samples at the count", 160, 30, 160, 1.0f, 0},
      {"ratio alone, above", 10, 30, 100000, spanRatio10 * 0.99f, 28},
      {"ratio alone, below", 10, 30, 100000, spanRatio10 * 1.01f, 0},
      {"negative guard: empty span", 161, -1000, 160, 1.0f, 0},
      {"span past the segment's end", 161, 100000, 160, 1.0f, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pcm p = spiked(c.spikes);
    // The block is shared by all cases, so the rule left on by the previous one is switched off
    // first. This run proves that the spikes alone cause no refusal and do not move the keyword
    // end, without which the span worked out from the clean run would not apply.
    block.clipping = 0;
    ASSERT_EQ(block.install(), 0u);
    const Check off = check_ext(model, p, &epd, 0);
    ASSERT_EQ(off.rc, 0u);
    ASSERT_EQ(off.q.keywordEndFrame, base.q.keywordEndFrame);  // the spikes move nothing
    ASSERT_EQ(off.q.numClippedSamples, static_cast<u32>(c.spikes));
    block.clipping = 1;
    block.guard = c.guard;
    block.clippedCount = c.count;
    block.clippedRatio = c.ratio;
    ASSERT_EQ(block.install(), 0u);
    EXPECT_EQ(check_ext(model, p, &epd, 0).rc, c.rc);
  }
}

TEST_F(ClippingAndChopping, KeywordTooCloseToAnEdge) {
  std::vector<u8> model = kvtest::firing_model();
  kenvar_epd_params epd = batch_epd(10.0f);
  enrolltest::CheckBlock block;
  // The first burst starts at frame 4, close to the beginning, and the second fills frames 130 to
  // 195 of 200, close to the end. Between them both edges are tried as the nearer one.
  Pcm recordings[] = {bursts(200, {{4, 60, 3000}}), bursts(200, {{130, 66, 3000}})};
  for (Pcm& pcm : recordings) {
    block.chopping = 0;
    ASSERT_EQ(block.install(), 0u);
    const Check base = check_ext(model, pcm, &epd, 0);
    ASSERT_EQ(base.rc, 0u);
    // Both gaps are measured against the whole recording, not the segment. A keyword starting at
    // frame 6 has a start gap of 5, and one ending at frame 190 of 200 has an end gap of 10.
    const i64 startGap = base.q.keywordStartFrame - 1;  // end frame - length
    const i64 endGap = static_cast<i64>(pcm.samples.size() / 160) - base.q.keywordEndFrame;
    const i64 nearest = std::min(startGap, endGap);
    ASSERT_GE(nearest, 0);
    // A gap equal to the threshold passes and a smaller one is refused. With a nearest gap of 5, a
    // threshold of 5 gives 0 and a threshold of 6 gives 26.
    for (i64 threshold : {nearest, nearest + 1}) {
      SCOPED_TRACE(threshold);
      block.chopping = 1;
      block.choppingThreshold = static_cast<u32>(threshold);
      ASSERT_EQ(block.install(), 0u);
      EXPECT_EQ(check_ext(model, pcm, &epd, 0).rc, threshold > nearest ? 26u : 0u);
    }
  }
}

TEST(RecordingChecks, SegmentStats) {
  struct Case {
    const char* name;
    std::vector<i16> pcm;
  };
  std::vector<i16> sine(16000);
  // The period is 80 samples, so the buffer holds exactly 200 periods and the RMS is that of an
  // ideal sine. Each period touches 32767 once, while its low point is -32767 and does not count
  // as clipped: 200 of 16000 samples, or 1.25 percent.
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<i16>(std::lround(32767 * std::sin(2 * M_PI * i / 80.0)));
  std::vector<i16> one(100, 0);
  one[50] = -32768;
  std::vector<i16> mixed(1000, 1000);
  mixed[3] = 32767;
  mixed[9] = -32768;
  for (const Case& c : {Case{"single -32768", one}, Case{"full-scale sine", sine}, Case{"two clipped", mixed}}) {
    SCOPED_TRACE(c.name);
    const KenvarUserRecording r(c.pcm.data(), static_cast<u32>(c.pcm.size()));
    segmentedRecordingStats_t got{};
    getSegmentStats(r, &got);
    const segmentedRecordingStats_t want = reference_stats(c.pcm.data(), static_cast<u32>(c.pcm.size()));
    EXPECT_NEAR(got.peakLevel, want.peakLevel, 1e-4);
    EXPECT_NEAR(got.rmsLevel, want.rmsLevel, 1e-4);
    EXPECT_EQ(got.numClippedSamples, want.numClippedSamples);
    EXPECT_NEAR(got.clippedPercentage, want.clippedPercentage, 1e-5);
  }
  segmentedRecordingStats_t s{};
  getSegmentStats(KenvarUserRecording(one.data(), 100), &s);
  // The fixed answers that follow do not depend on the reference function, so an error shared by
  // both calculations would still show.
  EXPECT_EQ(s.peakLevel, 0.0f);
  EXPECT_EQ(s.numClippedSamples, 1u);
  getSegmentStats(KenvarUserRecording(sine.data(), 16000), &s);
  // A full-scale sine has an RMS of 1 over the square root of 2, which is -3.0103 dB. The wider
  // tolerance leaves room for the rounding to 16 bits and for the slightly smaller negative half.
  EXPECT_NEAR(s.rmsLevel, -3.0103, 2e-3);
  std::vector<i16> zeros(50, 0);
  getSegmentStats(KenvarUserRecording(zeros.data(), 50), &s);
  // All-zero samples give the logarithm of 0, and the result is passed on as minus infinity and
  // not replaced by a floor value.
  EXPECT_EQ(s.rmsLevel, -std::numeric_limits<float>::infinity());
  // Nothing is written for an empty recording or a null output.
  segmentedRecordingStats_t untouched{1.0f, 2.0f, 3, 4.0f};
  getSegmentStats(KenvarUserRecording(), &untouched);
  EXPECT_EQ(untouched.peakLevel, 1.0f);
  EXPECT_EQ(untouched.numClippedSamples, 3u);
  getSegmentStats(KenvarUserRecording(one.data(), 100), nullptr);
}

TEST(RecordingChecks, DefaultQualityRecord) {
  qualityCheckResult_t q;
  // The record is first filled with a pattern that matches none of the defaults, so a field the
  // function forgot to set would be noticed.
  std::memset(&q, 0x5A, sizeof q);
  EXPECT_EQ(setDefaultQualityCheckResult(&q), &q);
  EXPECT_EQ(q.isSpeechFound, 0);
  EXPECT_EQ(q.isSnrBelowThreshold, 1);
  EXPECT_EQ(q.snr, -32768.0f);
  for (i32 f : {q.beginFrame, q.endFrame, q.speechBeginFrame, q.speechEndFrame, q.keywordStartFrame, q.keywordEndFrame})
    EXPECT_EQ(f, -1);
  EXPECT_EQ(q.keywordConfidenceLevel, 0);
  EXPECT_EQ(q.peakLevel, -32768.0f);
  EXPECT_EQ(q.rmsLevel, -32768.0f);
  EXPECT_EQ(q.numClippedSamples, 0u);
  EXPECT_EQ(q.clippedPercentage, 0.0f);
  EXPECT_EQ(setDefaultQualityCheckResult(nullptr), nullptr);
}

class KeywordEndPosition : public kvtest::OverrideStateTest {};

TEST_F(KeywordEndPosition, EndFrameTimes160OrNotDetected) {
  std::vector<u8> model = kvtest::firing_model();
  kenvar_model_type m = kvtest::as_model(model);
  Pcm pcm = bursts(200, {{60, 60, 3000}});
  kenvar_user_recording r = pcm.record();
  KenvarSoundModel km;
  ASSERT_EQ(km.readFrom(model.data(), static_cast<u32>(model.size())), 0u);
  short level = 0, length = 0;
  float score = 0;
  int end = 0;
  // The reference run takes the whole recording without splitting it, as the function under test
  // does. Its end frame therefore needs no segment offset before it is multiplied by 160: frame
  // 117 would become sample 18720.
  const KenvarUserRecording whole(pcm.samples.data(), static_cast<u32>(pcm.samples.size()));
  ASSERT_EQ(xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD, km, whole, kPhrase, nullptr, &level, &score, &end,
                                          &length, 0),
            0u);
  ASSERT_GT(level, 0);
  u32 at = 7;
  ASSERT_EQ(findKeywordEndPosition(&m, kPhrase, &r, &at), 0u);
  EXPECT_EQ(at, static_cast<u32>(end) * 160);

  // Digital silence: nothing is processed, no confidence.
  Pcm silence = bursts(200, {}, 0);
  kenvar_user_recording s = silence.record();
  EXPECT_EQ(findKeywordEndPosition(&m, kPhrase, &s, &at), 3u);
  char unknown[] = "good night";
  EXPECT_EQ(findKeywordEndPosition(&m, unknown, &r, &at), 3u);
  // A confidence below the floor (the engine's reports stop at 99).
  ASSERT_EQ(level, 99);
  // A floor of 100 lies above the 99 the engine reports, so the same detection now counts as none.
  // The preset 7 shows that the position is not written in that case.
  ParamParserSingleton::getInstance()->setInt8U("RudirEredazMultiKWParamSensitivity", 100);
  at = 7;
  EXPECT_EQ(findKeywordEndPosition(&m, kPhrase, &r, &at), 3u);
  EXPECT_EQ(at, 7u);
  // The parser is destroyed first so that the second floor goes into a fresh instance. With 40 the
  // confidence of 99 is enough again.
  ParamParserSingleton::destroyInstance();
  ParamParserSingleton::getInstance()->setInt8U("RudirEredazMultiKWParamSensitivity", 40);
  EXPECT_EQ(findKeywordEndPosition(&m, kPhrase, &r, &at), 0u);
  // A container is refused by the keyword-model decoder.
  std::vector<u8> c = kvtest::ContainerBuilder().spell("hello there").add(1, model).build();
  kenvar_model_type cm = kvtest::as_model(c);
  KenvarSoundModel probe;
  EXPECT_EQ(findKeywordEndPosition(&cm, kPhrase, &r, &at), probe.readFrom(c.data(), static_cast<u32>(c.size())));
}

// The blob is not a usable model, so the neural run fails with a code of its own. Getting that
// same code from the check shows that kinds 5 and 6 reach the neural run, while kind 7 is refused
// with 23.
TEST(RecordingChecks, NeuralKeywordEntriesTakeTheNeuralRun) {
  std::vector<u8> blob = kvtest::opaque_blob(64);
  std::vector<u8> c5 = kvtest::ContainerBuilder().spell("hello there").add(1, blob, 5).build();
  std::vector<u8> c6 = kvtest::ContainerBuilder().spell("hello there").add(1, blob, 6).build();
  std::vector<u8> other = kvtest::ContainerBuilder().spell("hello there").add(1, blob, 7).build();
  kenvar_epd_params epd = batch_epd(10.0f);
  Pcm speech = bursts(200, {{60, 60, 3000}});
  Pcm silence = bursts(200, {}, 0);
  // The neural run's own answer for these bytes.
  kenvar_model_type m = kvtest::as_model(blob);
  float score = 0;
  short confidence = 0, length = 0;
  int end = 0;
  const u32 runRc = xmo::runZadXs(&m, KenvarUserRecording(speech.samples.data(), 16000), 0, 1, 1, 180, &score,
                                  &confidence, &end, &length);
  ASSERT_NE(runRc, 0u);
  EXPECT_EQ(check_ext(c5, speech, &epd, 0).rc, runRc);
  EXPECT_EQ(check_ext(c6, speech, &epd, 0).rc, runRc);
  EXPECT_EQ(check_ext(c6, silence, &epd, 0).rc, 14u);  // the split comes first
  EXPECT_EQ(check_ext(other, speech, &epd, 0).rc, 23u);
}

// A neural keyword entry with a companion: the check takes the neural run (threshold 0, EER
// mode) over the segment with the zero-frame settings, 1 and 180, or block 8's.
class NeuralRun : public kvtest::OverrideStateTest {};

TEST_F(NeuralRun, TheZeroFrameSettingsOrBlock8s) {
  kvtest::NeuralModelDesc d;
  d.n = 1;
  d.min_frames = 3;
  const kvtest::NeuralModel neural = kvtest::build_neural_model(d);
  std::vector<u8> c = kvtest::ContainerBuilder().spell("hello there").add(1, neural.bytes, 6)
                          .add(16, kvtest::firing_model()).build();
  Pcm pcm{kvtest::low_tone_bursts(200, {80})};
  Pcm noise = bursts(200, {}, 30);
  // The tone alone has no noise under it, so the noise is added sample by sample. Both signals
  // cover 200 frames, which lets one index serve both.
  for (size_t i = 0; i < pcm.samples.size(); ++i) pcm.samples[i] = static_cast<i16>(pcm.samples[i] + noise.samples[i]);
  kenvar_epd_params epd = batch_epd(10.0f);
  const auto segs = enrolltest::segments(pcm, epd, 30);
  // With a single segment there is no choice by score, and the direct run below can use segment 0
  // as its reference.
  ASSERT_EQ(segs.size(), 1u);
  // (confidence, end frame in the recording, length) of the run over the segment.
  using Run = std::tuple<u16, i32, i32>;
  auto direct = [&](unsigned zeros, unsigned count) {
    kenvar_model_type m{const_cast<u8*>(neural.bytes.data()), static_cast<u32>(neural.bytes.size())};
    float score = 0;
    short confidence = -1, length = 0;
    int end = 0;
    EXPECT_EQ(xmo::runZadXs(&m, segs[0].recording, 0, 1, zeros, count, &score, &confidence, &end, &length), 0u);
    // The confidence is limited on both sides before the cast, because a negative one would wrap
    // to a large unsigned value. The end frame is moved from the segment to the recording, as the
    // check does.
    return Run{static_cast<u16>(confidence < 0 ? 0 : confidence > 100 ? 100 : confidence), end + segs[0].beginFrame,
               length};
  };
  auto reported = [](const Check& k) {
    return Run{k.q.keywordConfidenceLevel, k.q.keywordEndFrame, k.q.keywordEndFrame - k.q.keywordStartFrame + 1};
  };
  // The EER run ends at the segment's last frame; the burst is found (confidence above 0).
  ASSERT_GT(std::get<0>(direct(1, 180)), 0u);
  const Check got = check_ext(c, pcm, &epd, 0);
  ASSERT_EQ(got.rc, 0u);
  EXPECT_EQ(reported(got), direct(1, 180));
  std::vector<u8> block = enrolltest::CheckBlock{}.bytes();
  // These two settings have no field in the block helper, so they are written into its bytes at
  // their offsets. The block is then set directly, since install() would build the bytes anew and
  // lose them.
  kvtest::put<u32>(block, 676, 0);
  kvtest::put<u32>(block, 680, 7);
  ASSERT_EQ(xmoSet(nullptr, XMO_ID_TRAINING_OVERRIDES, block.data(), static_cast<u32>(block.size())), 0u);
  const Check blocked = check_ext(c, pcm, &epd, 0);
  ASSERT_EQ(blocked.rc, 0u);
  EXPECT_EQ(reported(blocked), direct(0, 7));
}

TEST(RecordingChecks, ArgumentsAndModels) {
  std::vector<u8> model = kvtest::firing_model();
  Pcm pcm = bursts(200, {{60, 60, 3000}});
  kenvar_model_type m = kvtest::as_model(model);
  kenvar_model_type no_data{nullptr, 10}, no_size{model.data(), 0};
  kenvar_user_recording r = pcm.record(), r_no_data{nullptr, 100}, r_empty{pcm.samples.data(), 0};
  std::vector<u8> junk = kvtest::opaque_blob(200);
  kenvar_model_type j = kvtest::as_model(junk);
  u16 conf = 0;
  qualityCheckResult_t q{};
  u32 at = 0;
  struct Case {
    kenvar_model_type* model;
    char* phrase;
    kenvar_user_recording* rec;
    bool out;
    u32 rc;
  };
  // Code 2 covers missing or empty arguments, and 6 a model that is present but cannot be decoded.
  // The null end-point record passed in the loop is not an error: the last call of this test also
  // passes null and gets as far as the phrase, code 3.
  const Case cases[] = {
      {nullptr, kPhrase, &r, true, 2},  {&no_data, kPhrase, &r, true, 2}, {&no_size, kPhrase, &r, true, 2},
      {&m, nullptr, &r, true, 2},       {&m, kPhrase, nullptr, true, 2},  {&m, kPhrase, &r_no_data, true, 2},
      {&m, kPhrase, &r_empty, true, 2}, {&m, kPhrase, &r, false, 2},      {&j, kPhrase, &r, true, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyUserRecording(c.model, c.phrase, nullptr, c.rec, c.out ? &conf : nullptr), c.rc);
    EXPECT_EQ(verifyUserRecordingExt(c.model, c.phrase, nullptr, c.rec, 0, c.out ? &q : nullptr), c.rc);
    // The undecodable model is left out here, so only the argument rows are checked for the
    // keyword end.
    if (c.rc == 2) {
      EXPECT_EQ(findKeywordEndPosition(c.model, c.phrase, c.rec, c.out ? &at : nullptr), 2u);
    }
  }
  char unknown[] = "good night";
  EXPECT_EQ(verifyUserRecording(&m, unknown, nullptr, &r, &conf), 3u);
}

}  // namespace
