// UserDefinedKeywordCreator: decoding recordings into phone-state labels, silence framing,
// alignment and MAP adaptation of set 1, keyword creation, mock keywords and the recording-length
// check.

#include <algorithm>
#include <cstring>

#include "enroll/features/RudirEredazFeatureExtraction.h"
#include "UserDefinedKeywordCreator.h"
#include "enroll/plan/noise_plan.h"

namespace {

// Builds a user-defined keyword from recordings. Each recording is decoded into phone-state
// labels, the longest sequence is framed with silence, and that sequence becomes an aligner that
// assigns the frames of the clean and noisy recordings to states of GMM set 1. After the
// adaptation the labels without their silence frame are written as a keyword model, and detection
// scores from that model set its thresholds. The methods share the member decoder, set 1 and the
// silence label ids, so a successful init has to come first. The mock variants write a keyword
// without adaptation or thresholds.
constexpr const char* kSilenceNames[3] = {"ST_sp_2_1", "ST_sp_3_1", "ST_sp_4_1"};
// Labels of the silence triplets that frame a keyword: three before, three after.
constexpr u64 kFrameLabels = 6;

// Frame t of the buffer as floats (value / 2048); values past the frame's length are 0.
void frameFloats(const KenvarAudioFeatureBuffer& features, u32 t, int dim, float* x) {
  const zeb::vector<short>& f = features.features[t];
  for (int d = 0; d < dim; ++d) x[d] = static_cast<u64>(d) < f.size() ? static_cast<float>(f[static_cast<u64>(d)]) / 2048.0f : 0.0f;
}

}  // namespace

KenvarAudioFeatureBuffer UserDefinedKeywordCreator::extract(const KenvarUserRecording& recording) {
  RudirEredazFeatureExtraction fx;
  // A failed start yields an empty buffer instead of an error; the callers see it as a recording
  // without labels.
  if (fx.Init() != 0) return KenvarAudioFeatureBuffer();
  // Mode 0, mean-and-range normalised frames: header_feature_kind 1 of the composed keyword
  // pairs this decoding with the training's mode 1 (mean and variance) adaptation.
  KenvarAudioFeatureBuffer features = fx.ExtractionFeatures(recording, 0);
  fx.Release();
  return features;
}

void UserDefinedKeywordCreator::getStateSequence(FstDecoder* dec, const KenvarAudioFeatureBuffer& features,
                                                 zeb::vector<int>& labels, zeb::vector<int>& frames) {
  const u32 T = features.getNumFrames();
  // Returns without touching the outputs, so callers pass fresh vectors and take empty labels as
  // failure.
  if (dec == nullptr || dec->scorer() == nullptr || T == 0) return;
  float x[64];
  const int dim = std::min(dec->scorer()->dim(), 64);
  // The same decoder serves one recording after another, so its state is reset before the first
  // frame. Frames then go in by rising index, and the result is read once after the last.
  dec->reinit();
  for (u32 t = 0; t < T; ++t) {
    frameFloats(features, t, dim, x);
    dec->process(static_cast<int>(t), x);
  }
  dec->computeResult(static_cast<int>(T), labels, frames);
}

void UserDefinedKeywordCreator::getStateSequence(const KenvarAudioFeatureBuffer& features, zeb::vector<int>& labels) {
  zeb::vector<int> frames;
  getStateSequence(decoder, features, labels, frames);
}

void UserDefinedKeywordCreator::getLongestStateSequence(const zeb::vector<KenvarUserRecording>& recordings,
                                                        zeb::vector<int>& labels) {
  labels.resize(0);
  for (u64 r = 0; r < recordings.size(); ++r) {
    const KenvarAudioFeatureBuffer features = extract(recordings[r]);
    zeb::vector<int> got;
    getStateSequence(features, got);
    // Strictly longer, so the first of equal lengths stays: lengths 12, 15, 15 keep the second
    // recording's labels. If nothing decodes, the result stays empty.
    if (got.size() > labels.size()) labels = got;
  }
}

void UserDefinedKeywordCreator::getLongestStateSequenceWithSlience(const zeb::vector<KenvarUserRecording>& recordings,
                                                                   zeb::vector<int>& labels) {
  zeb::vector<int> seq;
  getLongestStateSequence(recordings, seq);
  labels.resize(0);
  // Cleared first, so ids found with an earlier decoder cannot pass for names the present one
  // lacks.
  for (i32& id : silenceIds) id = -1;
  const int names = decoder != nullptr ? decoder->numSpellOffsetSize() : 0;
  for (int i = 0; i < names; ++i) {
    const char* name = decoder->getSpell(i);
    for (int k = 0; k < 3; ++k) {
      // The position in the decoder's name table is itself the label id used in the sequences.
      if (name != nullptr && std::strcmp(name, kSilenceNames[k]) == 0) silenceIds[k] = i;
    }
  }
  // Without all three silence names the labels stay empty, which the callers' length test turns
  // into a failure.
  if (names == 0 || silenceIds[0] < 0 || silenceIds[1] < 0 || silenceIds[2] < 0) return;
  const u64 n = seq.size();
  auto triplet = [&](u64 at) {
    return seq[at] == silenceIds[0] && seq[at + 1] == silenceIds[1] && seq[at + 2] == silenceIds[2];
  };
  // The length test comes first, as n - 3 is unsigned and would wrap for shorter sequences. A
  // sequence of just the silence triplet both opens and closes, and stays at 3 labels.
  const bool opens = n >= 3 && triplet(0);
  const bool closes = n >= 3 && triplet(n - 3);
  // Silence is added only at an end that lacks it, so callers can cut three labels from both ends.
  // Five keyword labels without silence become 11; an empty sequence becomes 6, which callers
  // reject.
  if (!opens) {
    for (i32 id : silenceIds) labels.push_back(id);
  }
  for (u64 i = 0; i < n; ++i) labels.push_back(seq[i]);
  if (!closes) {
    for (i32 id : silenceIds) labels.push_back(id);
  }
}

int UserDefinedKeywordCreator::accumulate(const KenvarAudioFeatureBuffer& features, FstDecoder* aligner) {
  zeb::vector<int> labels, starts;
  getStateSequence(aligner, features, labels, starts);
  if (labels.empty() || starts.size() != labels.size() || gmms1 == nullptr) return 1;
  const u32 T = features.getNumFrames();
  const int dim = gmms1->dim();
  zeb::vector<float> x;
  x.resize(static_cast<u64>(dim));
  for (u64 k = 0; k < labels.size(); ++k) {
    // Label k owns the frames from its start up to the next label's start, and the last one runs
    // to the end. Starts 0, 12, 30 with 50 frames give 0-11, 12-29 and 30-49. Clamping keeps the
    // frame index inside the buffer.
    const i64 from = std::max<i64>(starts[k], 0);
    const i64 to = k + 1 < labels.size() ? std::min<i64>(starts[k + 1], T) : static_cast<i64>(T);
    for (i64 t = from; t < to; ++t) {
      frameFloats(features, static_cast<u32>(t), dim, x.data());
      gmms1->accumulateFeature(labels[k], x);
    }
  }
  return 0;
}

u32 UserDefinedKeywordCreator::createUserDefinedKeyword(const zeb::vector<KenvarUserRecording>& recordings,
                                                        KenvarSoundModel& model, char* keyword, char* /*other*/,
                                                        zeb::vector<float> snrs, ada_params* ada) {
  if (decoder == nullptr || gmms1 == nullptr) return 1;
  zeb::vector<int> seq;
  getLongestStateSequenceWithSlience(recordings, seq);
  // Six labels or fewer frame no keyword state.
  if (seq.size() <= kFrameLabels) return 1;
  // Owned by this method. Failures in the loops below therefore set a flag instead of returning,
  // so that the delete is reached.
  FstDecoder* aligner = FstDecoder::buildFstFromLabel(decoder, seq);
  if (aligner == nullptr) return 1;
  zeb::vector<KenvarUserRecording> noisy;
  xmo::mixNoise(xmo::KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD_MODEL, recordings, noisy, 0,
                static_cast<unsigned>(recordings.size()), ada, snrs);
  const zeb::vector<KenvarUserRecording>* lists[2] = {&recordings, &noisy};
  // Statistics are reset before the first recording and turned into a model once, after both lists
  // have been accumulated.
  gmms1->initAdaptation();
  bool failed = false;
  for (const zeb::vector<KenvarUserRecording>* list : lists) {
    for (u64 r = 0; r < list->size() && !failed; ++r) {
      const KenvarAudioFeatureBuffer features = extract((*list)[r]);
      failed = accumulate(features, aligner) != 0;
    }
  }
  gmms1->updateModel();
  delete aligner;
  if (failed) return 1;

  zeb::vector<int> labels;
  // Cuts the silence frame. The length test above leaves at least one label: 11 labels become 5.
  labels.assign(seq.data() + 3, seq.data() + seq.size() - 3);
  if (writeTBXModel(labels, keyword, model) != 0) return 1;

  zeb::vector<float> scores;
  for (const zeb::vector<KenvarUserRecording>* list : lists) {
    for (u64 r = 0; r < list->size(); ++r) scores.push_back(keywordOnlyScore(model, (*list)[r], keyword));
  }
  // The model just written holds a single keyword, so its table is the one at index 0.
  target_ = 0;
  return writeThresholds(model, scores);
}

// Needs no recordings: n = 4 uses labels 0 to 11. No thresholds are computed, so the table keeps
// the values writeTBXModel puts there.
u32 UserDefinedKeywordCreator::createMockUserDefinedKeyword(unsigned n, KenvarSoundModel& model, char* keyword,
                                                            char* /*other*/) {
  // Three set-1 states per phoneme, labels 0 .. 3n - 1.
  if (gmms1 == nullptr || n == 0 || static_cast<u64>(n) * 3u > static_cast<u64>(gmms1->numStates())) return 1;
  zeb::vector<int> labels;
  labels.resize(static_cast<u64>(n) * 3u);
  for (u64 i = 0; i < labels.size(); ++i) labels[i] = static_cast<int>(i);
  return writeTBXModel(labels, keyword, model);
}

u32 UserDefinedKeywordCreator::createMockUserDefinedKeyword(const zeb::vector<KenvarUserRecording>& recordings,
                                                            KenvarSoundModel& model, char* keyword, char* /*other*/) {
  zeb::vector<int> seq;
  getLongestStateSequenceWithSlience(recordings, seq);
  // Too short a sequence gives 3 here, where createUserDefinedKeyword gives 1.
  if (seq.size() <= kFrameLabels) return 3;
  zeb::vector<int> labels;
  labels.assign(seq.data() + 3, seq.data() + seq.size() - 3);
  return writeTBXModel(labels, keyword, model);
}

u32 UserDefinedKeywordCreator::verifyMultipleUserRecordings(const zeb::vector<KenvarUserRecording>& recordings) {
  for (u64 i = 0; i < recordings.size(); ++i) {
    for (u64 j = i + 1; j < recordings.size(); ++j) {
      // Every pair is compared once, the earlier recording over the later. Lengths 16000 and 24000
      // give 0.67 and pass; 30000 and 16000 give 1.875 and fail. Fewer than two recordings pass
      // with no comparison.
      const float ratio = static_cast<float>(recordings[i].numSamples) / static_cast<float>(recordings[j].numSamples);
      if (ratio <= 0.6f || ratio >= 1.6f) return 1;
    }
  }
  return 0;
}
