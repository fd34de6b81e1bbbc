// The streaming keyword detector the neural benchmarks run: the keyword recipe (two
// convolutions, a 128-unit GRU, two dense layers, about 150 k weights) over the 40 band
// energies (Q16 on the port), with posteriors (Q16) and 64 hidden values as its outputs, and a
// bounder of one dense layer from those 64 values to the two keywords.
#pragma once

#include "support/neural_model_builder.h"

namespace kvtest {

inline constexpr u32 kKeywordDetectorKeywords = 2, kKeywordDetectorBounderDim = 64;

// The model description; *weights receives the detector's weight count.
NeuralModelDesc keyword_detector_model(i64* weights);

}  // namespace kvtest
