// Whole-recording features: the GMM engine's MFCC front end and feature normaliser wrapped so that
// a recording goes in and 39-value Q11 frames come out, in one of three modes:
//   0  normalised by mean and range (normaliser kind 0)
//   1  normalised by mean and variance (kind 1)
//   2  the front end's frames as the normaliser's ring stores them (not normalised)
// The normaliser delivers nothing before its 30th frame, then one frame per frame put; the
// extraction drains it after the last input frame, so a recording of N front-end frames gives N
// frames when N >= 30 and none otherwise. One object serves one recording between Init and
// Release. fRudirEredazFeatureExtraction is the float twin, giving the same Q11 frames.
//
//   RudirEredazFeatureExtraction fx;
//   fx.Init();
//   KenvarAudioFeatureBuffer frames = fx.ExtractionFeatures(recording, 1);
//   fx.Release();
#pragma once

#include "KenvarAudioFeatureBuffer.h"
#include "KenvarUserRecording.h"
#include "gmm/frontend/feature_norm.h"
#include "gmm/frontend/mfcc_front_end.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

class KENVAR_EXPORT RudirEredazFeatureExtraction {
 public:
  // Answers of ExtractFeature.
  enum : int { kFrame = 0, kNoFrameYet = 1, kNoMoreFrames = 2 };
  static constexpr int kFrameShift = 160;
  static constexpr int kDims = 39;
  static constexpr u32 kWorkBytes = 10840;

  RudirEredazFeatureExtraction();
  virtual ~RudirEredazFeatureExtraction();
  void Release();
  // Fresh front end and normaliser (a previous work area is freed first): 0, or 2 without memory.
  int Init();
  // One 160-sample frame in (null: drain), at most one frame out through *out (39 values, valid
  // until the next call): 0 a frame, 1 none yet, 2 none left, an error or a mode outside 0..2.
  int ExtractFeature(short* frame, int mode, short** out);
  // Every whole frame of samples, then the drain; 39 values per frame into out, which holds at
  // least 39 x (count / 160) values. 0.
  int ExtractionFeatures(short* samples, int count, int mode, short* out);
  // The same writing at most capacityFrames frames; answers the number written.
  KENVAR_HIDDEN u32 ExtractionFeatures(const short* samples, int count, int mode, short* out, u32 capacityFrames);
  KenvarAudioFeatureBuffer ExtractionFeatures(const KenvarUserRecording& recording, int mode);

  _FeatureExtractionDataType frontEnd;
  _MultipleFeatureNormalizerDataType normaliser;
  u8* work;
};

class KENVAR_EXPORT fRudirEredazFeatureExtraction {
 public:
  fRudirEredazFeatureExtraction();
  virtual ~fRudirEredazFeatureExtraction();
  void Release();
  void Init();
  // A frame of 160 float samples (already scaled by 8) in, 39 floats out.
  int ExtractFeature(float* frame, int mode, float** out);
  // 160 16-bit samples in, 39 Q11 values out (in this object's buffer).
  int ExtractFeature(short* frame, int mode, short** out);
  KenvarAudioFeatureBuffer ExtractionFeatures(const KenvarUserRecording& recording, int mode);

  _FeatureExtractionDataType_f frontEnd;
  _MultipleFeatureNormalizerDataType_f* normaliser;  // in its own block (record and arrays)
  u8* work;
  i16 out16[39];
};
