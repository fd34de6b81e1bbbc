// Neural keyword models of the four header forms around detector and bounder engine images:
//
//   kvtest::NeuralModelDesc d;            // generation 6, two keywords, ...
//   d.form = ZAD_FORM_ZAD5_PMODEL;
//   kvtest::NeuralModel m = kvtest::build_neural_model(d);
//   m.detector_image();                   // the bytes the host copies out for stage 1
//
// The detector network takes 40 int32 values (input 0) and a second input, and has two int32
// outputs; the bounder network has one input and one output. Knobs corrupt the layout.
#pragma once

#include <optional>
#include <vector>

#include "kenvar/kenvar_types.h"
#include "neural/zad_model/zad_model_parser.h"
#include "support/nri_image_writer.h"

namespace kvtest {

// An engine network with its ports (one per network input, then per output).
struct NeuralNetwork {
  std::vector<u8> network;
  std::vector<NriPort> inputs, outputs;
};

struct NeuralModelDesc {
  ZadModelForm form = ZAD_FORM_ZAD6_PMODEL;
  u32 n = 2;
  std::vector<i32> control_points;  // 3 per keyword; empty: {1000, 2000, 3000} + 100 k
  u32 Lb = 40, D = 8, Lp = 20;      // bounder window, bounder input dimension, detector window
  u32 bnd_offset = 3;
  std::vector<i32> inv_scales;  // per keyword; empty: 4096 + k
  u32 min_frames = 30, kpps = 700, process_blocks = 2, model_channels = 1;

  // Knobs.
  i16 align = 8;
  std::optional<i16> part_count;            // default: the parts written
  std::vector<u16> part_types = {1, 2};     // parts in order (others: 64-byte filler parts)
  std::optional<i16> detector_sections;     // default 2 (keyword and bounder sections)
  std::optional<i32> section_step;          // the size field of every section
  bool values_in_detector = true;           // false: the detector's sections (or header) hold zeros
  bool values_in_bounder = false;           // the bounder image carries the values as well
  std::optional<u32> stored_detector_size;  // size table entry / fixed header field
  std::optional<u32> stored_bounder_size;
  u32 bounder_pairs = 1;       // bounder inputs (and outputs)
  u32 bounder_words = 0;       // of each; 0: max(D, n) (generation 6) or max(n x D, n)
  u32 second_input_words = 0;  // detector input 1 words; 0: D (generation 6) or n x D (generation 5)
  // Networks in place of the relu pass-through ones (the knobs above then do not shape them).
  std::optional<NeuralNetwork> detector_network, bounder_network;
};

struct NeuralModel {
  std::vector<u8> bytes;
  u32 detector_offset = 0, detector_size = 0, bounder_offset = 0, bounder_size = 0;
  std::vector<u8> detector_image() const { return slice(detector_offset, detector_size); }
  std::vector<u8> bounder_image() const { return slice(bounder_offset, bounder_size); }

 private:
  std::vector<u8> slice(u32 offset, u32 size) const;
};

NeuralModel build_neural_model(const NeuralModelDesc& d);
// The control points and inverse scales the description stands for.
std::vector<i32> neural_control_points(const NeuralModelDesc& d);
std::vector<i32> neural_inv_scales(const NeuralModelDesc& d);
u32 neural_generation(ZadModelForm form);

// Silence with loud 47 Hz bursts of 20 frames of 160 samples, starting at the given frames
// (from 1): the builder's detector scores them on band 0 and never scores silence.
std::vector<i16> low_tone_bursts(u32 frames, std::vector<u32> starts);

}  // namespace kvtest
