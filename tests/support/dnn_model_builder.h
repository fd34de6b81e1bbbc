// DNN verifier models: start code, state (cohort, user vector, raw mode, margin, level, scratch
// size), an engine image, footer and optional appended scratch, with knobs for each word.
//
//   kvtest::DnnModelBuilder b;
//   b.setNetwork(kvtest::dnn_embedder_network());
//   b.setCohort(kvtest::dnn_cohort(7));
//   b.setScratch(4096);               // carried engine scratch (0: installed with set id 3)
//   std::vector<u8> buffer = b.write();
#pragma once

#include <string>
#include <vector>

#include "kenvar/kenvar_types.h"
#include "neural/dnnuv/dnnuv.h"

namespace kvtest {

class DnnModelBuilder {
 public:
  void setNetwork(std::vector<u8> image) { network_ = std::move(image); }
  // 1024 x 128 values, row by row (default zeros).
  void setCohort(std::vector<float> cohort) { cohort_ = std::move(cohort); }
  void setUser(std::vector<float> user) { user_ = std::move(user); }
  void setRawMode(u8 mode) { raw_mode_ = mode; }
  void setMargin(float margin) { margin_ = margin; }
  void setLevel(u32 level) { level_ = level; }
  // The state's scratch word and the bytes appended after the model (the same by default).
  void setScratch(u32 word) { setScratch(word, word); }
  void setScratch(u32 word, size_t appended) {
    scratch_word_ = word;
    appended_ = appended;
  }
  // Knobs for corrupt models.
  void setStartCode(u32 v) { start_code_ = v; }
  void setStateSize(u32 v) { state_size_ = v; }
  void setModelSizeDelta(i64 delta) { size_delta_ = delta; }  // added to the stored model size
  void setFooter(const std::string& eight) { footer_ = eight; }

  // Model size stored in the model (before the delta) and the whole buffer.
  u32 modelSize() const { return static_cast<u32>(DNNUV_MIN_MODEL_SIZE + network_.size()); }
  std::vector<u8> write() const;

 private:
  std::vector<u8> network_;
  std::vector<float> cohort_, user_;
  u8 raw_mode_ = 0;
  float margin_ = 0.0f;
  u32 level_ = 50;
  u32 scratch_word_ = 0;
  size_t appended_ = 0;
  u32 start_code_ = DNNUV_START_CODE;
  u32 state_size_ = DNNUV_STATE_SIZE;
  i64 size_delta_ = 0;
  std::string footer_ = DNNUV_FOOTER;
};

// Engine image of a probe embedder: input 32000 floats, output the 128 inputs at `positions`.
std::vector<u8> dnn_probe_network(const std::vector<i32>& positions);
// Engine image of a small frequency-bank embedder: the input as 125 frames of 256 samples, a Gemm with
// a bank of 64 cosines and 64 sines (bins 1 to 64), Relu, and the mean over frames.
std::vector<u8> dnn_embedder_network();
// 1024 x 128 non-negative values with a random tilt per row (seeded, the same on every host).
std::vector<float> dnn_cohort(u32 seed);
// 1024 embeddings shaped like the frequency-bank embedder's for two tones on distinct bins drawn from
// low_bin..high_bin (1-64), over a small noise floor.
std::vector<float> dnn_tone_cohort(u32 seed, i32 low_bin, i32 high_bin);
// The threshold table as a plain double loop over every ordered pair.
std::vector<float> dnn_plain_table(const float* cohort, const float* user);
// The cosine of the verifier as a plain loop.
float dnn_plain_cosine(const float* a, const float* b);

// The verifier's window (two seconds) of two tones at f1 and f2 Hz plus noise, phases from seed.
std::vector<i16> dnn_tones(double f1, double f2, u32 seed);

}  // namespace kvtest
