// AML containers for tests: the instance with its front-end record, a network image, the free
// grammar, the configuration block, the threshold table, the command grammar and (mode 3) the
// two second-pass grammars and the history, then the footer, with a knob for every word and size.
//
//   kvtest::AmlParts p = kvtest::aml_small_parts();       // Gemm + LogSoftmax, two commands
//   kvtest::AmlLoaded aml(kvtest::aml_container(p).bytes);
//   ASSERT_EQ(aml.result(), 0u);
//   aml_process(aml.handle(), 0, pcm, 0, bytes);
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kenvar/kenvar_types.h"
#include "neural/aml/aml.h"
#include "neural/kwd_enroll/kwd_enroll.h"
#include "support/fst_image_writer.h"
#include "support/nn_image_writer.h"

namespace kvtest {

// Gemm (features x W + b) then LogSoftmax, one feature row per pass: input [rows, F], output
// [rows, K]. W is F x K row-major.
struct AmlGemmNet {
  i32 rows = 1, features = 40, classes = 3;
  std::vector<float> weights, bias;
  float feature_floor = 0.0f;  // with has_floor, a Clip raises the features to it first
  bool has_floor = false;      // (digital silence gives -inf log-mel features)
};
std::vector<u8> aml_gemm_network(const AmlGemmNet& net);

// A command grammar over `classes` classes: a blank loop on state 0 and, for each word w, an
// arc 0 -(class c_w : w / weight)-> s_w with s_w final (its repeats are the decoder's own);
// hold frames 1, so a detection comes two rows after the first row above the threshold.
struct AmlCommand {
  std::string word;
  i32 cls;  // class consumed (label cls + 1)
  float weight = 0.0f;
};
FstImageWriter aml_command_grammar(i32 classes, const std::vector<AmlCommand>& commands, i32 free_arcs = 0,
                                   i32 free_states = 0, i32 free_finals = 0, i32 free_symbols = 0);

struct AmlParts {
  std::vector<u8> network;
  std::vector<u8> fst0;
  bool optional = true;  // configuration block and what follows
  AmlConfig config{2000, 0, 0, 3, 0, 1};
  std::vector<float> table{-1.0f, 0.3f, 0.5f};
  std::vector<u8> fst1, fst2, fst3;
  i32 history_classes = 3;  // K of the history area (mode 3)
  i64 history_bytes = -1;   // -1: 4 K (maxDuration x 50 / 1000 + 100)
  i32 frontend_mode = 1;
  // Knobs on the written words.
  u32 start_code = AML_START_CODE;
  i64 stored_size = -1;  // -1: the real size
  i32 instance_size = AML_INSTANCE_SIZE;
  std::string footer = AML_FOOTER;
  i32 extra_tail = 0;  // bytes between the last part and the footer
};

struct AmlContainer {
  std::vector<u8> bytes;
  size_t network = 0, fst0 = 0, config = 0, table = 0, fst1 = 0, fst2 = 0, fst3 = 0, history = 0, footer = 0;
};
AmlContainer aml_container(const AmlParts& parts);

// Weights for aml_gemm_network: class 1 wins on loud frames, class 0 on quiet ones, class 2
// never; `split` is the mean feature value between the two.
AmlGemmNet aml_loudness_net(float split, i32 features = 40);
// The mean front-end feature (mode 1) of aml_pcm's signal with a tone of `amplitude` (0: noise only).
float aml_mean_feature(i32 amplitude);
// The small container: the loudness net, FST 0 and FST 1 the two-command grammar "go" (class 1,
// weight 0.4) and "stop" (class 2).
AmlParts aml_small_parts();
// 16 kHz samples: low noise (|x| <= 16) throughout, with a 1 kHz tone added after `quiet_ms`.
std::vector<i16> aml_pcm(i32 quiet_ms, i32 loud_ms, i32 amplitude = 8000);

// A PCM recording with its enrollment entry pointing into it.
struct KwdPcmRecording {
  std::vector<i16> pcm;
  KwdRecording entry{};
  explicit KwdPcmRecording(std::vector<i16> p) : pcm(std::move(p)) {
    entry.samples = pcm.data();
    entry.count = static_cast<u32>(pcm.size());
  }
};

// A container copied to an 8-aligned writable place and given to aml_init.
class AmlLoaded {
 public:
  explicit AmlLoaded(const std::vector<u8>& bytes) : placed_(bytes, 0) {
    result_ = aml_init(&handle_, 0, 0, 0, placed_.data(), static_cast<u32>(placed_.size()));
  }
  u32 result() const { return result_; }
  void* handle() const { return handle_; }
  Aml* aml() const { return static_cast<Aml*>(handle_); }
  u8* data() { return placed_.data(); }
  i32 size() const { return placed_.size(); }

 private:
  NnPlacedImage placed_;
  void* handle_ = nullptr;
  u32 result_ = 0;
};

}  // namespace kvtest

namespace kvtest {

// A free grammar over `classes` classes: state 0 and one state per class; from every state an
// arc to state c + 1 consuming and emitting label c + 1 for each class c other than the state's
// own (repeats are the decoder's own), every state final. The best path's outputs are the label
// changes; long hold, so the detected path follows the best one.
FstImageWriter aml_free_grammar(i32 classes);
// The small container for enrollment: FST 0 the free grammar, FST 1 only "stop" (class 2) with
// room for `free` more arcs, states and finals and 4 symbols; detection and confidence
// thresholds both -1.
AmlParts aml_enroll_parts(i32 free = 32);

}  // namespace kvtest
