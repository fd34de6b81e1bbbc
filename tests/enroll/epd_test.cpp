// End-point detection and the recording split.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "EndPointDetection.h"
#include "ParamParser.h"
#include "kenvarsoundmodel2vendor.h"
#include "tests/enroll/epd_signals.h"

namespace {

using kenvar_test::Burst;
using kenvar_test::burstBegin;
using kenvar_test::burstEnd;
using kenvar_test::burstSignal;

// Checks the end-point detector, its queue, its parameter records and the recording splitter on
// generated noise with tone bursts. Samples go in either as one batch or frame by frame, segments
// are queued inside the detector, and the tests pop them until the answer changes from 3 to 2.
// Expected bounds are computed from the burst positions, and expected energies from a separate
// double-precision filter model. Defaults and filter taps come from a shared parameter store, so
// the store is reset around each fixture test and keys are set before the objects that read them
// are made.
struct Segment {
  int begin, end;
  float snr;
};

// Every segment of a batch run with the given record.
std::vector<Segment> batchSegments(std::vector<short>& pcm, endpoint_detector_param_type* params, int* frames = nullptr) {
  EndPointDetection d;
  EXPECT_EQ(d.Initialize(params), 1);
  EXPECT_EQ(d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 160), 1);
  // Finalize comes before the pops because a run still open at the end of the recording is queued
  // only there.
  EXPECT_EQ(d.Finalize(), 0);
  if (frames != nullptr) *frames = d.frameNumber();
  std::vector<Segment> out;
  Segment s{};
  while (d.PopSegmentPositionsBatch(&s.begin, &s.end, &s.snr) == 3) out.push_back(s);
  // The loop stops on any answer but 3, so one more pop pins down that an emptied queue answers 2.
  EXPECT_EQ(d.PopSegmentPositionsBatch(&s.begin, &s.end, &s.snr), 2);
  return out;
}

class EpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store outlives a test, and the default factories read it. It has to be emptied before
    // the two records are made, or keys set by another test would change their values.
    ParamParserSingleton::destroyInstance();
    batch_ = EndPointDetection::createDefaultEpdParamsForBatch();
    online_ = EndPointDetection::createDefaultEpdParamsForOnline();
  }
  void TearDown() override {
    // The factories return records made with new, and the fixture owns these two.
    delete batch_;
    delete online_;
    ParamParserSingleton::destroyInstance();
  }
  endpoint_detector_param_type* batch_ = nullptr;
  endpoint_detector_param_type* online_ = nullptr;
};

TEST_F(EpdTest, RecordFactoriesAndLayout) {
  static_assert(sizeof(endpoint_detector_param_type) == sizeof(kenvar_epd_params));
  EXPECT_EQ(batch_->minSnrOnset, 3.0f);
  EXPECT_EQ(batch_->forgettingFactorNoise, 0.03f);
  EXPECT_EQ(batch_->numMinFramesInPhrase, 15);
  EXPECT_EQ(batch_->numFramesInHead, 0);
  EXPECT_EQ(batch_->reserved15, 0);
  EXPECT_EQ(online_->minSnrOnset, 6.0f);
  EXPECT_EQ(online_->snrThresholds, 16.0f);
  EXPECT_EQ(online_->numMinFramesInPhrase, 10);
  EXPECT_EQ(online_->numFramesInTail, 30);

  endpoint_detector_param_type* fromNull = EndPointDetection::createEpdParamsForBatch(nullptr);
  // This field is made equal first, which takes it out of the byte comparison that follows. The
  // remaining bytes show that a null argument yields the batch defaults.
  fromNull->reserved9 = batch_->reserved9;
  EXPECT_EQ(std::memcmp(fromNull, batch_, 64), 0);
  delete fromNull;

  kenvar_epd_params caller{};
  caller.minSnrOnset = 9.5f;
  caller.numMaxFrames = 77;
  caller.reserved9 = 1234;
  endpoint_detector_param_type* copy = EndPointDetection::createEpdParamsForOnline(&caller);
  // The factory copies the caller's record as it is, including the 1234 in reserved9. That field
  // becomes 0 only in the detector's own copy, which getParams reads back below.
  EXPECT_EQ(std::memcmp(copy, &caller, 64), 0);

  // The detector holds fields 9 and 15 as 0.
  EndPointDetection d;
  d.Initialize(copy);
  kenvar_epd_params held{};
  EXPECT_EQ(d.getParams(nullptr), 0);
  EXPECT_EQ(d.getParams(&held), 1);
  EXPECT_EQ(held.minSnrOnset, 9.5f);
  EXPECT_EQ(held.numMaxFrames, 77);
  EXPECT_EQ(held.reserved9, 0);
  delete copy;

  // Store keys replace the defaults.
  ParamParserSingleton::getInstance()->setFloat("end_point_detection_param_for_batch_minSnrOnset", 4.5f);
  ParamParserSingleton::getInstance()->setInt32("end_point_detection_param_for_online_numFramesInHead", 7);
  // The fixture's records were filled before the keys were set, so new ones are needed to see the
  // replaced values.
  endpoint_detector_param_type* b = EndPointDetection::createDefaultEpdParamsForBatch();
  endpoint_detector_param_type* o = EndPointDetection::createDefaultEpdParamsForOnline();
  EXPECT_EQ(b->minSnrOnset, 4.5f);
  EXPECT_EQ(o->numFramesInHead, 7);
  delete b;
  delete o;
}

TEST(EndPointQueue, Operations) {
  EndPointQueue q;
  int b = 0, e = 0;
  float s = 0.0f;
  EXPECT_EQ(q.Pop(&b, &e, &s), 0);
  // With no entry there is no tail to move and nothing to wait for, so both this call and IsReady
  // answer 0.
  EXPECT_EQ(q.ModifyTailEndPosition(5, 1.0f), 0);
  EXPECT_EQ(q.IsReady(100, 1), 0);
  EXPECT_EQ(q.Push(1, 10, 2.0f), 1);
  EXPECT_EQ(q.Push(20, 30, 3.0f), 1);
  EXPECT_EQ(q.ModifyTailEndPosition(35, 4.0f), 1);
  // Readiness is measured from the end of the last entry, as changed by ModifyTailEndPosition: 84
  // - 35 = 49 is one frame short and 85 - 35 = 50 is enough. Measured from the first entry's end,
  // 10, frame 84 would already pass.
  EXPECT_EQ(q.IsReady(84, 50), 0);
  EXPECT_EQ(q.IsReady(85, 50), 1);
  EXPECT_EQ(q.Pop(&b, &e, &s), 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(e, 10);
  EXPECT_EQ(s, 2.0f);
  EXPECT_EQ(q.Pop(&b, &e, &s), 1);
  // The new end and SNR landed on the second entry; the first came out above with its original 10
  // and 2.0.
  EXPECT_EQ(e, 35);
  EXPECT_EQ(s, 4.0f);
  EXPECT_EQ(q.Pop(&b, &e, &s), 0);
  q.Push(1, 2, 0.0f);
  EXPECT_EQ(q.Clear(), 1);
  EXPECT_EQ(q.Pop(&b, &e, &s), 0);
}

TEST_F(EpdTest, BurstsAreFoundAtTheirFrames) {
  struct Case {
    const char* name;
    std::vector<Burst> bursts;
    // An empty list means that no segment may be found. A pair such as {0, 1} means one segment
    // that begins with burst 0 and ends with burst 1.
    std::vector<std::pair<int, int>> want;  // burst indices first..last per segment
  };
  const std::vector<Case> cases = {
      {"one burst", {{60, 40, 8000}}, {{0, 0}}},
      {"quiet burst", {{60, 40, 1000}}, {{0, 0}}},
      {"40 apart: merged", {{50, 30, 8000}, {120, 30, 8000}}, {{0, 1}}},
      {"60 apart: separate", {{50, 30, 8000}, {140, 30, 8000}}, {{0, 0}, {1, 1}}},
      {"run of 15 kept", {{80, 14, 8000}}, {{0, 0}}},
      {"run of 14 dropped", {{80, 13, 8000}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<short> pcm = burstSignal(300, c.bursts);
    const std::vector<Segment> got = batchSegments(pcm, batch_);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // For the merged case the bursts at 50 and 120 give begin 51 and end 120 + 30 + 2 = 152. The
      // first run ends at 82 and the second begins at 121, so 39 frames lie between them; in the
      // separate case it is 141 - 82 = 59. The tail frame explains the length cases: 14 frames of
      // tone make a run of 96 - 81 = 15, which just reaches the batch minimum.
      EXPECT_EQ(got[i].begin, burstBegin(c.bursts[c.want[i].first]));
      EXPECT_EQ(got[i].end, burstEnd(c.bursts[c.want[i].second]));
      EXPECT_GT(got[i].snr, 10.0f);
    }
  }
}

TEST_F(EpdTest, MergedSegmentAveragesBothRuns) {
  // Frame by frame, the SNR of every speech frame is taken from the noise before it and the
  // frame's energy; the merged segment's SNR is their mean with the -30 start of the first run.
  const std::vector<Burst> bursts = {{50, 30, 8000}, {120, 30, 2000}};
  std::vector<short> pcm = burstSignal(300, bursts);
  EndPointDetection d;
  d.Initialize(online_);
  double sum = -30.0;
  int speech = 0;
  for (size_t f = 0; f + 160 <= pcm.size(); f += 160) {
    // The noise estimate must be read before ProcessFrame, which may update it, while the frame's
    // energy and state are valid only after the call.
    const double noise = d.noiseEnergy();
    ASSERT_EQ(d.ProcessFrame(pcm.data() + f, 160), 1);
    // State 2 marks a speech frame. Frames in the gap between the two bursts add nothing to the
    // sum or the count, although they lie inside the merged segment.
    if (d.state() == 2) {
      const double e = d.frameEnergy();
      sum += 10.0 * std::log10((e - noise) / noise);
      ++speech;
    }
  }
  d.Finalize();
  Segment s{};
  ASSERT_EQ(d.PopSegmentPositionsOnline(&s.begin, &s.end, &s.snr), 3);
  EXPECT_EQ(d.PopSegmentPositionsOnline(&s.begin, &s.end, &s.snr), 2);
  // The online record adds 30 frames at the tail, so the end is 152 + 30 = 182.
  EXPECT_EQ(s.end, burstEnd(bursts[1]) + 30);
  // Each run has 31 speech frames, 82 - 51 and 152 - 121, so the mean divides by 62 and the start
  // value of -30 lowers it by about 0.48.
  EXPECT_EQ(speech, burstEnd(bursts[0]) - burstBegin(bursts[0]) + burstEnd(bursts[1]) - burstBegin(bursts[1]));
  EXPECT_NEAR(s.snr, sum / speech, 1e-3);
}

TEST_F(EpdTest, OpenRunIsQueuedByFinalize) {
  // 300 frames: 299 analysed, the tone runs to the end.
  std::vector<short> pcm = burstSignal(300, {{250, 50, 8000}});
  int frames = 0;
  const std::vector<Segment> got = batchSegments(pcm, batch_, &frames);
  // The batch loop leaves out the last whole frame, so 300 frames of samples give 299 analysed
  // ones.
  EXPECT_EQ(frames, 299);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].begin, 251);
  EXPECT_EQ(got[0].end, 298);  // frame number 299, clamped to the last analysed frame
}

TEST_F(EpdTest, ShortOpenRunIsQueuedToo) {
  // Only frame numbers 296 to 299 of this tone are analysed. Four frames are far below the batch
  // minimum of 15, yet the run is queued, because the minimum does not apply to a run that
  // Finalize closes.
  std::vector<short> pcm = burstSignal(300, {{295, 5, 8000}});
  const std::vector<Segment> got = batchSegments(pcm, batch_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].begin, 296);
}

TEST_F(EpdTest, NothingInSilenceOrTinyRecordings) {
  std::vector<short> silence(48000, 0);
  EXPECT_TRUE(batchSegments(silence, batch_).empty());
  std::vector<short> lowNoise = burstSignal(300, {}, 30);
  EXPECT_TRUE(batchSegments(lowNoise, batch_).empty());
  for (u32 n : {0u, 1u, 160u}) {
    // The extra element gives the vector a valid pointer even for n = 0. The samples are loud, so
    // an empty result is due to the length and not to the level; 160 samples are one whole frame,
    // which the batch leaves out.
    std::vector<short> tiny(n + 1, 8000);
    const KenvarUserRecording r(tiny.data(), n);
    EXPECT_EQ(KenvarUserRecordingSpliter::split(r, batch_, 30).size(), 0u) << n;
  }
}

TEST_F(EpdTest, SplitOfSixteenThousandSamplesStopsBeforeTheLastFrame) {
  std::vector<short> pcm = burstSignal(100, {{40, 60, 8000}});
  ASSERT_EQ(pcm.size(), 16000u);
  int frames = 0;
  const std::vector<Segment> raw = batchSegments(pcm, batch_, &frames);
  EXPECT_EQ(frames, 99);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_LE(raw[0].end, 98);
  const KenvarUserRecording r(pcm.data(), 16000);
  const zeb::vector<KenvarUserRecordingSegment> segs = KenvarUserRecordingSpliter::split(r, batch_, 30);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].speechEndFrame, 98);
  // The end 98 plus the margin of 30 would be 128, which is cut to the 99 analysed frames. The
  // begin, 41 - 30 = 11, needs no cut.
  EXPECT_EQ(segs[0].endFrame, 99);
  EXPECT_EQ(segs[0].beginFrame, 11);
  // The bounds are half open: frames 11 to 98 are copied, 88 frames or 14080 samples.
  EXPECT_EQ(segs[0].recording.numSamples, (99u - 11u) * 160u);
}

TEST_F(EpdTest, SplitWidensByTheMargin) {
  const Burst burst{49, 69, 8000};  // detector bounds 50 and 120
  ASSERT_EQ(burstBegin(burst), 50);
  ASSERT_EQ(burstEnd(burst), 120);
  std::vector<short> pcm = burstSignal(300, {burst});
  const KenvarUserRecording r(pcm.data(), static_cast<u32>(pcm.size()));
  const zeb::vector<KenvarUserRecordingSegment> segs = KenvarUserRecordingSpliter::split(r, batch_, 30);
  ASSERT_EQ(segs.size(), 1u);
  const KenvarUserRecordingSegment& s = segs[0];
  EXPECT_EQ(s.beginFrame, 20);
  EXPECT_EQ(s.endFrame, 150);
  EXPECT_EQ(s.speechBeginFrame, 50);
  EXPECT_EQ(s.speechEndFrame, 120);
  ASSERT_EQ(s.recording.numSamples, 130u * 160u);
  // The segment holds its own copy of the samples, not a pointer into the recording. It starts at
  // frame 20, which is sample 20 * 160 = 3200.
  EXPECT_NE(s.recording.samples.get(), r.samples.get());
  EXPECT_EQ(std::memcmp(s.recording.samples.get(), pcm.data() + 3200, 130 * 160 * sizeof(short)), 0);

  // Without a margin the copy is the detector's bounds; two segments come in time order.
  std::vector<short> two = burstSignal(300, {{30, 30, 8000}, {150, 40, 8000}});
  const KenvarUserRecording r2(two.data(), static_cast<u32>(two.size()));
  const zeb::vector<KenvarUserRecordingSegment> s2 = KenvarUserRecordingSpliter::split(r2, batch_, 0);
  ASSERT_EQ(s2.size(), 2u);
  EXPECT_EQ(s2[0].beginFrame, 31);
  EXPECT_EQ(s2[1].beginFrame, 151);
  // The second burst ends at 150 + 40 + 2 = 192, and a margin of 0 adds nothing.
  EXPECT_EQ(s2[1].endFrame, 192);
}

// Feeds frames online and answers the frame number at which each segment is given out.
struct OnlineRelease {
  // Frame number at the time of the pop, or -1 for a segment that came out only after Finalize.
  int atFrame;
  Segment seg;
};
std::vector<OnlineRelease> runOnline(std::vector<short>& pcm, endpoint_detector_param_type* params, bool finalize) {
  EndPointDetection d;
  d.Initialize(params);
  std::vector<OnlineRelease> out;
  Segment s{};
  for (size_t f = 0; f + 160 <= pcm.size(); f += 160) {
    EXPECT_EQ(d.ProcessFrame(pcm.data() + f, 160), 1);
    while (d.PopSegmentPositionsOnline(&s.begin, &s.end, &s.snr) == 3) out.push_back({d.frameNumber(), s});
  }
  if (finalize) {
    d.Finalize();
    // A finalized detector refuses further frames, while the segments it has queued can still be
    // popped.
    EXPECT_EQ(d.ProcessFrame(pcm.data(), 160), 0);
    while (d.PopSegmentPositionsOnline(&s.begin, &s.end, &s.snr) == 3) out.push_back({-1, s});
  }
  return out;
}

TEST_F(EpdTest, OnlineReleaseAfterTheGap) {
  const Burst burst{100, 98, 8000};  // ends at frame number 200
  ASSERT_EQ(burstEnd(burst), 200);
  std::vector<short> pcm = burstSignal(400, {burst});
  const std::vector<OnlineRelease> got = runOnline(pcm, online_, false);
  ASSERT_EQ(got.size(), 1u);
  // The segment is held back until 50 frames after the detected end at 200. By then the widened
  // end of 230 has been passed, so it needs no clamp.
  EXPECT_EQ(got[0].atFrame, 250);
  EXPECT_EQ(got[0].seg.begin, burstBegin(burst) - 30);
  EXPECT_EQ(got[0].seg.end, 230);

  // Clamped to the frames seen when the stream ends early.
  std::vector<short> shortStream = burstSignal(215, {burst});
  const std::vector<OnlineRelease> fin = runOnline(shortStream, online_, true);
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].atFrame, -1);
  // With 215 frames the stream stops before frame 250, so Finalize has to release the segment. Its
  // widened end of 230 is cut to 214, one below the number of frames seen.
  EXPECT_EQ(fin[0].seg.end, 214);
}

TEST_F(EpdTest, FourteenFramesDroppedInBatchKeptOnline) {
  const Burst burst{120, 13, 8000};  // a run of 14 frames
  ASSERT_EQ(burstEnd(burst) - burstBegin(burst), 14);
  std::vector<short> pcm = burstSignal(300, {burst});
  // A run of 14 frames fails the batch minimum of 15 but passes the online minimum of 10.
  EXPECT_TRUE(batchSegments(pcm, batch_).empty());
  const std::vector<OnlineRelease> got = runOnline(pcm, online_, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seg.begin, burstBegin(burst) - 30);
  EXPECT_EQ(got[0].seg.end, burstEnd(burst) + 30);
}

// Independent energy model: pre-emphasis, then the FIR over the history and the frame in double.
struct ReferenceFir {
  std::vector<double> taps;
  // Holds the last taps.size() pre-emphasised samples, oldest first. The caller must give it that
  // size before the first frame, since energy() indexes it without a check.
  std::vector<double> history;
  double emphasis = 0.97;
  double floor = 10.0;

  double energy(const short* x, int n) {
    const int t = static_cast<int>(taps.size());
    std::vector<double> s(n);
    // Pre-emphasis starts afresh in each frame: the first sample has no predecessor here and is
    // taken unchanged.
    s[0] = x[0];
    for (int i = 1; i < n; ++i) {
      // The product is formed in float and then truncated, because the model has to arrive at the
      // detector's integer samples. Double arithmetic could truncate to a neighbouring value.
      const double v = std::trunc(static_cast<float>(x[i]) - static_cast<float>(emphasis) * static_cast<float>(x[i - 1]));
      s[i] = std::min(32767.0, std::max(-32768.0, v));
    }
    // A frame shorter than the filter still gives one output per tap. With 20 taps and 7 samples
    // there are 20 outputs, positions past the frame count as 0, and the energy is still divided
    // by 7.
    const int outputs = std::max(t, n);
    double sum = 0.0;
    for (int k = 0; k < outputs; ++k) {
      double y = 0.0;
      for (int j = 0; j < t; ++j) {
        const int m = k - j;
        // For m from -(t - 1) to 0 the index t - 1 + m runs over the whole history, from 0 to t -
        // 1.
        const double v = m <= 0 ? history[t - 1 + m] : (m < n ? s[m] : 0.0);
        y += taps[j] * v;
      }
      sum += y * y;
    }
    std::vector<double> seq(history);
    seq.insert(seq.end(), s.begin(), s.end());
    // Taking the tail of the old history plus the frame also works for short frames: with 20 taps
    // and 7 samples, 13 old values stay and 7 new ones follow.
    history.assign(seq.end() - t, seq.end());
    return std::max(sum / n, floor);
  }
};

// Detector and model both carry history from frame to frame, so they are passed by reference and
// must see the same frames in the same order. Samples that do not fill a last frame are skipped.
// The function returns void because ASSERT_EQ requires it.
void expectEnergies(EndPointDetection& d, ReferenceFir& ref, const std::vector<short>& pcm, int frameLength) {
  for (size_t f = 0; f + frameLength <= pcm.size(); f += frameLength) {
    std::vector<short> frame(pcm.begin() + f, pcm.begin() + f + frameLength);
    ASSERT_EQ(d.UpdateFrame(frame.data(), frameLength), 1);
    const double want = ref.energy(frame.data(), frameLength);
    EXPECT_NEAR(d.frameEnergy(), want, want * 2e-5 + 1e-3) << "frame at " << f;
  }
}

TEST_F(EpdTest, FrameEnergyMatchesADoubleFir) {
  std::vector<short> pcm = burstSignal(12, {{3, 4, 12000}}, 200);
  // Alternating extremes push pre-emphasis out of range: -32768 - 0.97 * 32767 is about -64552,
  // which must be clamped to -32768.
  for (int i = 0; i < 160; ++i) pcm[8 * 160 + i] = (i % 2 == 0) ? 32767 : -32768;  // saturating pre-emphasis
  EndPointDetection d;
  d.Initialize(batch_);
  ReferenceFir ref;
  ref.taps.assign(end_point_detection_fir_default, end_point_detection_fir_default + 20);
  ref.history.assign(20, 0.0);
  expectEnergies(d, ref, pcm, 160);
  // Frames shorter than the taps: the history keeps its own tail.
  expectEnergies(d, ref, pcm, 7);

  // Without the filter: the pre-emphasised frame's own energy.
  EXPECT_EQ(d.DeactivateFilter(), 1);
  EXPECT_EQ(d.ReInitialize(), 1);
  std::vector<short> frame(pcm.begin() + 480, pcm.begin() + 640);
  ASSERT_EQ(d.UpdateFrame(frame.data(), 160), 1);
  double sum = frame[0] * static_cast<double>(frame[0]);
  for (int i = 1; i < 160; ++i) {
    const double v = std::trunc(static_cast<float>(frame[i]) - 0.97f * static_cast<float>(frame[i - 1]));
    sum += v * v;
  }
  EXPECT_NEAR(d.frameEnergy(), sum / 160, sum / 160 * 1e-5);
  EXPECT_EQ(d.UpdateFrame(nullptr, 160), 0);
  EXPECT_EQ(d.UpdateFrame(frame.data(), 0), 0);
  // A refused frame sets the energy to 0, so neither the previous frame's value nor the floor of
  // 10 remains.
  EXPECT_EQ(d.frameEnergy(), 0.0f);
}

TEST_F(EpdTest, ConfiguredFilters) {
  struct Case {
    const char* name;
    int count;
    std::vector<float> taps;  // configured array (empty: none)
    size_t wantTaps;
    bool builtIn;
  };
  const std::vector<Case> cases = {
      {"200 taps from a short array", 200, {0.5f, -0.25f, 0.125f, 0.1f, 0.05f}, 200, false},
      {"long array cut to the count", 3, {0.2f, 0.3f, 0.4f, 9.0f, 9.0f}, 3, false},
      {"count over 1024: built-in", 5000, {0.5f}, 20, true},
      {"negative count: built-in", -4, {0.5f}, 20, true},
      {"no array: built-in taps, then zeros", 30, {}, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys persist between cases. Without the reset, the last case would find the array set by an
    // earlier one instead of none.
    ParamParserSingleton::destroyInstance();
    ParamParser* store = ParamParserSingleton::getInstance();
    store->setInt32("end_point_detection_fir_num_fir_filter_tab", c.count);
    if (!c.taps.empty()) store->setFloatArray("end_point_detection_fir", c.taps.data(), static_cast<u32>(c.taps.size()));
    ReferenceFir ref;
    const float* src = c.builtIn || c.taps.empty() ? end_point_detection_fir_default : c.taps.data();
    const size_t have = c.builtIn || c.taps.empty() ? 20 : c.taps.size();
    // Builds the expected taps: configured or built-in values first, then zeros up to the wanted
    // count. The first case takes 5 values and 195 zeros, the last one the 20 built-in taps and 10
    // zeros.
    for (size_t i = 0; i < c.wantTaps; ++i) ref.taps.push_back(i < have ? src[i] : 0.0);
    ref.history.assign(c.wantTaps, 0.0);

    endpoint_detector_fir_type* f = EndPointDetection::createDefaultLPFFIRCoeff();
    ASSERT_EQ(f->numTaps, static_cast<i32>(c.wantTaps));
    // The caller owns both the record and its tap array, and the array has to go first, while the
    // record still holds its pointer.
    delete[] f->taps;
    delete f;

    EndPointDetection d;
    d.Initialize(batch_);
    std::vector<short> pcm = burstSignal(6, {{2, 2, 9000}}, 100);
    // In the 200-tap case the filter is longer than the 160-sample frame, so this also reaches the
    // short-frame path of the model.
    expectEnergies(d, ref, pcm, 160);
    std::vector<short> longer = burstSignal(300, {{100, 40, 8000}});
    EXPECT_EQ(d.ProcessBatch(longer.data(), static_cast<int>(longer.size()), 160), 1);
  }
}

TEST_F(EpdTest, OddRecordsRunClean) {
  std::vector<short> pcm = burstSignal(300, {{100, 40, 8000}});
  for (float ratio : {std::numeric_limits<float>::quiet_NaN(), -1.0f, 5.0f, std::numeric_limits<float>::infinity()}) {
    endpoint_detector_param_type p = *batch_;
    p.minEnergyFrameRatio = ratio;
    EndPointDetection d;
    d.Initialize(&p);
    // Only completion is checked here; which segments such a ratio produces is left open.
    EXPECT_EQ(d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 160), 1) << ratio;
  }
  EndPointDetection d;
  EXPECT_EQ(d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 160), 0);  // never initialised
  EXPECT_EQ(d.ReInitialize(), 0);
  d.Initialize(nullptr);  // the batch defaults
  EXPECT_EQ(d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 0), 0);
  EXPECT_EQ(d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), -160), 0);
  EXPECT_EQ(d.ProcessBatch(nullptr, 1000, 160), 0);
  EXPECT_EQ(d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 160), 1);
  int b = 0, e = 0;
  float s = 0.0f;
  EXPECT_EQ(d.PopSegmentPositionsBatch(&b, &e, &s), 3);
  // The burst at index 100 is found at its usual number 101, so the refused calls above did not
  // advance the frame count.
  EXPECT_EQ(b, 101);
  EXPECT_EQ(d.Finalize(), 0);
  // After Finalize the detector refuses samples until ReInitialize opens it again.
  EXPECT_EQ(d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 160), 0);
  EXPECT_EQ(d.ReInitialize(), 1);
  EXPECT_EQ(d.PopSegmentPositionsBatch(&b, &e, &s), 2);
  EXPECT_EQ(d.DeactivateFilter(), 1);
  EXPECT_EQ(d.ReInitialize(), 1);  // the history outlives the taps
  EXPECT_EQ(d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 160), 1);
}

}  // namespace
