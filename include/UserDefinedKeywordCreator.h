// Builds a keyword of a version-5 keyword model from a few recordings of a word the user chose.
//
// The builder owns a copy of a user-defined-keyword language model ("LMFORUDK"): GMM set 1 (phone
// states: the decoder's scorer, adapted to the user, the source of the keyword's physical
// states), GMM set 2 (its state 1 is the filler) and the FST decoder. It decodes recordings into
// phone-state labels, frames the longest sequence with the silence states, aligns every clean and
// noisy copy to it, adapts set 1 by MAP, writes the keyword (writeTBXModel) and derives its
// 100-level threshold table from keyword-only detection runs.
//
//   UserDefinedKeywordCreator c;
//   if (!c.init(&lm, -5.0f, 1.0f, 12.0f)) return 2;
//   KenvarSoundModel model;                                    // empty version-5 model
//   u32 st = c.createUserDefinedKeyword(recordings, model, name, nullptr, snrs, nullptr);
//
// Status codes: 0 success; 1 decoding, alignment or model writing failed; 2 not a user-defined
// keyword (or too few threshold levels); 3 keyword not found or no keyword state; 18 no usable
// detection score. A failed composition leaves part of a keyword in the model: discard it.
#pragma once

#include "FstDecoder.h"
#include "Gmms.h"
#include "KenvarAudioFeatureBuffer.h"
#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "LanguageModelParser.h"
#include "kenvarsoundmodel2vendor.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

struct ada_params;  // ada_params.h

class KENVAR_EXPORT UserDefinedKeywordCreator {
 public:
  UserDefinedKeywordCreator();
  ~UserDefinedKeywordCreator();
  UserDefinedKeywordCreator(const UserDefinedKeywordCreator&) = delete;
  UserDefinedKeywordCreator& operator=(const UserDefinedKeywordCreator&) = delete;

  // Copies and lays the language model: false for a null record or a blob that does not
  // validate (magic, both GMM sets, the FST). Releases what a previous init built.
  bool init(kenvar_language_model_type* lm, float scale, float penalty, float relevance);
  void release();

  // One decode: labels and the frames at which they were entered (outputs stay empty without
  // frames or a decoder).
  void getStateSequence(FstDecoder* decoder, const KenvarAudioFeatureBuffer& features, zeb::vector<int>& labels,
                        zeb::vector<int>& frames);
  void getStateSequence(const KenvarAudioFeatureBuffer& features, zeb::vector<int>& labels);
  // The longest decoded sequence over the recordings (ties keep the earlier one).
  void getLongestStateSequence(const zeb::vector<KenvarUserRecording>& recordings, zeb::vector<int>& labels);
  // The same framed by (sp2, sp3, sp4) where it does not already open / close with them; empty
  // when a silence symbol is missing. Stores the silence ids.
  void getLongestStateSequenceWithSlience(const zeb::vector<KenvarUserRecording>& recordings, zeb::vector<int>& labels);
  // Aligns one recording and adds its frames to set 1's accumulators: 1 for an empty alignment.
  int accumulate(const KenvarAudioFeatureBuffer& features, FstDecoder* aligner);

  u32 createUserDefinedKeyword(const zeb::vector<KenvarUserRecording>& recordings, KenvarSoundModel& model,
                               char* keyword, char* other, zeb::vector<float> snrs, ada_params* ada);
  // Threshold table of the target keyword from detection scores: 0, or 18 without a usable one.
  u32 writeThresholds(KenvarSoundModel& model, const zeb::vector<float>& scores);
  // Piecewise-linear table through a, b, c at levels i0 < i1 < i2 < Lk: 0; 2 otherwise.
  u32 writeThresholds(KenvarSoundModel& model, float a, float b, float c, unsigned i0, unsigned i1, unsigned i2);
  // Lowers the table of a user-defined keyword when the recording scores below it: 0; 3 keyword
  // not found; 2 not user-defined or fewer than 100 levels.
  u32 tuneThresholds(KenvarSoundModel& model, char* keyword, const KenvarUserRecording& recording);
  // A keyword of 3n set-1 states (labels 0 .. 3n - 1) for size estimates: writeTBXModel's
  // result; 1 when 3n is 0 or above set 1's state count.
  u32 createMockUserDefinedKeyword(unsigned n, KenvarSoundModel& model, char* keyword, char* other);
  // The keyword createUserDefinedKeyword would write, without adaptation: 3 when the recordings
  // give no keyword state, else writeTBXModel's result.
  u32 createMockUserDefinedKeyword(const zeb::vector<KenvarUserRecording>& recordings, KenvarSoundModel& model,
                                   char* keyword, char* other);
  // 1 when some earlier/later sample-count ratio is <= 0.6 or >= 1.6, else 0.
  u32 verifyMultipleUserRecordings(const zeb::vector<KenvarUserRecording>& recordings);

  // Writes the keyword of labels (set-1 states) into the empty version-5 model: 0, or 1 at the
  // first refused write or when the labels, the GMM sets or the stored background model do not
  // fit.
  u32 writeTBXModel(zeb::vector<int> labels, char* keyword, KenvarSoundModel& model);

  FstDecoder* decoder;
  Gmms* gmms1;
  Gmms* gmms2;
  LanguageModelParser* parser;
  u8* lmCopy;  // 4-byte aligned
  u32 lmCopySize;
  float alpha;
  float sScale;
  float nstScale;
  i32 silenceIds[3];
  float tuningWeight;
  float weightScale;
  float insertionPenalty;
  float relevanceFactor;

 private:
  KENVAR_HIDDEN void readThresholdKeys();
  // Validates the copy and lays both sets and the decoder over it.
  KENVAR_HIDDEN bool lay(float scale, float penalty, float relevance);
  // Features of one recording through a fresh extraction (mode 0).
  KENVAR_HIDDEN static KenvarAudioFeatureBuffer extract(const KenvarUserRecording& recording);
  // Keyword score of a keyword-only detection run; 0 when nothing is detected.
  KENVAR_HIDDEN static float keywordOnlyScore(const KenvarSoundModel& model, const KenvarUserRecording& recording,
                                              char* keyword);
  KENVAR_HIDDEN u32 writeTable(KenvarSoundModel& model, int keyword, float a, float b, float c, unsigned i0,
                               unsigned i1, unsigned i2);
  int target_ = 0;  // keyword whose thresholds writeThresholds replaces
};
